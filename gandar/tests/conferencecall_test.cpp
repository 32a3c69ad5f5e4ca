// A conference call end to end: placed through the controller, answered,
// muted, reconnected, timed out and torn down by a scripted far end, with
// the host's chain callbacks and state reports checked, on the test clock.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "GanProto/Gandar.pb.h"
#include "gandar/source/CapsSet.h"
#include "gandar/source/ConfigManager.h"
#include "gandar/source/GanCall.h"
#include "gandar/source/GanCallManager.h"
#include "gandar/source/GanCallParams.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/Sdp.h"
#include "gandar/tests/ConferenceCallFixture.h"
#include "gandar/tests/ControllerFixture.h"
#include "gandar/tests/FakeCalls.h"
#include "gandar/tests/FakeHost.h"
#include "gandar/tests/GanProtoc.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/WorkQueue.h"
#include "testbed/signalling/ScriptedPeer.h"

namespace conferencecalltest {

using Gandar::GanMsg;
using gandartest::ChainHost;
using gandartest::ChainSeen;
using gandartest::confCallAlice;
using gandartest::confCallBob;
using gandartest::confCallIndex;
using gandartest::FakeHostEvent;
using ConferenceCallTest = gandartest::ConferenceCallFixture;

TEST_F(ConferenceCallTest, OfferAsTheIndependentDecoderReadsIt) {
  place();
  std::vector<std::unique_ptr<GanMsg>> offers = sentOf(Gandar::SUB_INVITE);
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0]->getMethod(), Gandar::OFFER);
  // The first call frame is the offer; its message after the frame header.
  const std::vector<uint8_t>* frame = nullptr;
  for (const gandartest::FakeHostFrame& one : host.frames) {
    if (testbed::messageOf(one.bytes) != nullptr) {
      frame = &one.bytes;
      break;
    }
  }
  ASSERT_NE(frame, nullptr);
  GanProto::GanMsg parsed;
  ASSERT_TRUE(parsed.ParseFromArray(frame->data() + 5, static_cast<int>(frame->size() - 5)));
  const auto [msgStatus, msgText] =
      gandartest::ganProtoc("--decode=GanProto.GanMsg Gandar.proto", std::string(frame->begin() + 5, frame->end()));
  ASSERT_EQ(msgStatus, 0) << msgText;
  EXPECT_NE(msgText.find("type.googleapis.com/GanProto.GanBody.SdpBody"), std::string::npos) << msgText;
  const auto [status, body] =
      gandartest::ganProtoc("--decode=GanProto.GanBody.SdpBody Gandar.proto", parsed.contentbody().value());
  ASSERT_EQ(status, 0) << body;
  // protoc prints every field it knows by name: a number at the start of a
  // line would be a tag the schema does not have.
  for (size_t at = 0; at < body.size(); at = body.find('\n', at) + 1) {
    size_t first = body.find_first_not_of(' ', at);
    ASSERT_FALSE(first != std::string::npos && body[first] >= '0' && body[first] <= '9') << body;
    if (body.find('\n', at) == std::string::npos) break;
  }
  for (const char* expected : {"v: \"2\"", "c: \"10.0.0.5\"", "append: \"room=5\"", "key: 99", "key: 106", "key: 100",
                               "codecName: OPUS", "codecName: H264SVC", "codecName: FECC",
                               "channelList {\n  id: 3\n  name: \"main\"\n}", "id: 4"}) {
    EXPECT_NE(body.find(expected), std::string::npos) << expected << "\n" << body;
  }
  // The offer announces no ports (the channel ids carry the media), and crypto
  // type 0 (AES128) is the proto3 default, which travels as no field.
  EXPECT_EQ(body.find("rtpPort"), std::string::npos) << body;
  EXPECT_EQ(body.find("cryptoKey"), std::string::npos) << body;
  Gandar::Sdp sdp;
  ASSERT_TRUE(sdp.sdpParseSdpBody(parsed.contentbody()));
  EXPECT_EQ(sdp.getCryptoType(), Gandar::AES128);
}

// The answer's description opens one chain per negotiated capability, each
// record filled from the answer.
TEST_F(ConferenceCallTest, AnswerOpensEveryNegotiatedChain) {
  struct Case {
    bool withContent;
    std::vector<uint32_t> opened;
  } cases[] = {
      // Content FECC survives negotiation without the peer's content media.
      {false, {0, 1, 2, 3, 6, 7, 10, 11}},
      {true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.withContent ? "with content" : "without content");
    TearDown();
    host = ChainHost();
    SetUp();
    testbed::ServerMedia media;
    media.withContent = c.withContent;
    media.cryptoType = Gandar::AES256;
    media.cryptoValue = std::string(44, 'k');
    connect(media);
    const std::map<uint32_t, ChainSeen> opened = host.byId("procChainOpen");
    std::vector<uint32_t> ids;
    for (const auto& entry : opened) ids.push_back(entry.first);
    EXPECT_EQ(ids, c.opened);
    EXPECT_EQ(host.seen("procChainOpen").size(), c.opened.size());
    for (const auto& [id, seen] : opened) {
      SCOPED_TRACE(id);
      EXPECT_EQ(seen.tokenTx, callId);
      EXPECT_EQ(seen.tokenRx, callId);
      EXPECT_EQ(seen.srtp.srtpProfile, Gandar::AES256);
      EXPECT_EQ(seen.srtp.key, media.cryptoValue);
      EXPECT_EQ(seen.srtp.keyLen, 44);
      EXPECT_EQ(seen.network._localIP, "10.0.0.5");
      EXPECT_EQ(seen.network._localPort, 5000);
      EXPECT_EQ(seen.network._localRTCPPort, 5000);
      EXPECT_FALSE(seen.mute);
      EXPECT_FALSE(seen.needReset);
    }
    // Addresses of the answer: media type m on ports 6000 + 10m, channel 20 + m.
    const std::map<uint32_t, int32_t> mediaOf = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {6, 2}, {7, 2},
                                                 {8, 3}, {9, 3}, {4, 4}, {5, 4}};
    for (const auto& [id, mediaType] : mediaOf) {
      if (opened.count(id) == 0) continue;
      SCOPED_TRACE(id);
      const Gandar::NetworkParams& network = opened.at(id).network;
      EXPECT_EQ(network._remoteIP, "192.0.2.8");
      EXPECT_EQ(network._remotePort, 6000 + 10 * mediaType);
      EXPECT_EQ(network._remoteRTCPPort, 6001 + 10 * mediaType);
      EXPECT_EQ(network._rtpChannelID, 20 + mediaType);
      EXPECT_EQ(network._rtcpChannelID, 21 + mediaType);
      EXPECT_EQ(network._localRtcpChannelID, mediaType == 2 ? 0 : 21 + mediaType);
    }
    // Payload types and the media's own fields.
    const ChainSeen& atx = opened.at(0);
    EXPECT_EQ(std::vector<int32_t>({atx.localPayload, atx.codecPayload, atx.remotePayload}),
              std::vector<int32_t>({99, 99, 99}));
    EXPECT_EQ(atx.sendStreamSsrc, media.audioSsrc);
    EXPECT_EQ(atx.bitRate, 48);
    const ChainSeen& arx = opened.at(1);
    EXPECT_EQ(arx.localPayload, 99);
    EXPECT_EQ(arx.recvStreamCount, 3);
    EXPECT_NE(arx.streamSsrcStart, 0);
    const ChainSeen& pvrx = opened.at(3);
    EXPECT_EQ(std::vector<int32_t>({pvrx.localPayload, pvrx.codecPayload, pvrx.remotePayload}),
              std::vector<int32_t>({106, 106, 106}));
    ASSERT_EQ(pvrx.svc.size(), 1u);
    EXPECT_EQ(pvrx.svc[0].width, 0);
    EXPECT_EQ(pvrx.svc[0].height, 0);
    EXPECT_NE(pvrx.svc[0].ssrc, 0);
    const ChainSeen& pvtx = opened.at(2);
    EXPECT_EQ(pvtx.remotePayload, 106);
    ASSERT_EQ(pvtx.svc.size(), 2u);
    EXPECT_EQ(std::vector<int32_t>({pvtx.svc[0].width, pvtx.svc[0].height, pvtx.svc[0].ssrc, pvtx.svc[1].width,
                                    pvtx.svc[1].height, pvtx.svc[1].ssrc}),
              std::vector<int32_t>({1280, 720, 8001, 640, 360, 8002}));
    EXPECT_EQ(opened.at(6).localPayload, 100);
    EXPECT_EQ(opened.at(6).remotePayload, 100);
    EXPECT_EQ(opened.at(7).localPayload, 100);
    if (c.withContent) {
      ASSERT_EQ(opened.at(4).svc.size(), 1u);
      EXPECT_EQ(opened.at(4).svc[0].width, 1920);
      EXPECT_EQ(opened.at(4).svc[0].ssrc, 8101);
      EXPECT_EQ(opened.at(8).sendStreamSsrc, media.contentAudioSsrc);
    }
    const std::vector<std::pair<std::string, std::string>> states = reports();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), std::make_pair(std::string("4"), std::string("STATE:200")));
  }
}

TEST_F(ConferenceCallTest, EarlyMediaOpensOnceAndConnectionAppliesACachedMode) {
  place();
  deliver(*bob->trying("m-1"));
  // Audio only, asked while the call is still being set up.
  run([&] { manager->callModeChanged(confCallIndex, Gandar::CALL_MODE_AUDIO_ONLY, false, false); });
  deliver(*bob->earlyMedia(testbed::serverMedia(testbed::ServerMedia())));
  EXPECT_EQ(state(), Gandar::CALL_STATE_EARLY_MEDIA);
  EXPECT_EQ(host.seen("procChainOpen").size(), 8u);
  const std::vector<FakeHostEvent> started = host.named("procChainStart");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].args, std::vector<std::string>{"1"});

  const size_t sent = host.frames.size();
  deliver(*bob->answerWith("STATE:200", testbed::serverMedia(testbed::ServerMedia())));
  EXPECT_EQ(state(), Gandar::CALL_STATE_CONNECTED);
  // No second negotiation: the chains stay open as they were.
  EXPECT_EQ(host.seen("procChainOpen").size(), 8u);
  // The cached mode mutes the video chains and tells the peer.
  const std::map<uint32_t, ChainSeen> updated = host.byId("procChainUpdate");
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_TRUE(updated.at(2).mute);
  EXPECT_TRUE(updated.at(3).mute);
  EXPECT_EQ(updated.at(2).record, host.byId("procChainOpen").at(2).record);
  EXPECT_EQ(sentOf(Gandar::SUB_INFO, sent).size(), 1u);
  run([&] {
    EXPECT_EQ(call()->getCallMode(), Gandar::CALL_MODE_AUDIO_ONLY);
    // The request is applied once.
    call()->allConnected(nullptr);
  });
  EXPECT_EQ(host.seen("procChainUpdate").size(), 2u);
}

// Call-mode changes of a connected call: the chains that change, the status
// the peer is told, and the same record objects updated.
TEST_F(ConferenceCallTest, CallModeChangesMuteTheChainsThatChange) {
  struct Step {
    const char* name;
    int32_t mode;
    bool audioMute;
    bool videoMute;
    std::map<uint32_t, bool> updates;  // chains updated, with their mute
    int32_t mr;                        // -1: no NOTIFY
  };
  const Step steps[] = {
      {"audio only", 1, false, false, {{2, true}, {3, true}}, 0},
      // Back from audio only: the audio mute argument is not applied.
      {"back to audio video", 0, true, true, {{3, false}}, 0},
      {"device detection", 8, false, false, {{0, true}, {1, true}, {3, true}, {6, true}, {7, true},
                                              {10, true}, {11, true}}, 4},
      {"inactive", 7, false, false, {{6, false}, {7, false}}, 0},
      {"audio only from inactive", 1, true, false, {{1, false}, {10, false}, {11, false}}, 0},
      {"emergency", 5, false, false, {}, -1},
  };
  connect();
  const std::map<uint32_t, ChainSeen> opened = host.byId("procChainOpen");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    host.chains.clear();
    const size_t sent = host.frames.size();
    run([&] { manager->callModeChanged(confCallIndex, step.mode, step.audioMute, step.videoMute); });
    std::map<uint32_t, bool> updates;
    for (const ChainSeen& seen : host.seen("procChainUpdate")) {
      updates[seen.id] = seen.mute;
      EXPECT_EQ(seen.record, opened.at(seen.id).record);
    }
    EXPECT_EQ(updates, step.updates);
    std::vector<std::unique_ptr<GanMsg>> notifies = sentOf(Gandar::SUB_INFO, sent);
    if (step.mr < 0) {
      EXPECT_TRUE(notifies.empty());
    } else {
      ASSERT_EQ(notifies.size(), 1u);
      EXPECT_EQ(notifies[0]->getMethod(), Gandar::NOTIFY);
      Gandar::CommonInfo info;
      ASSERT_TRUE(notifies[0]->getCommonInfo(info));
      EXPECT_EQ(info.key, "mute");
      KZPLAT::GenericMap json = KZPLAT::jsonToGenericMap(info.value);
      EXPECT_EQ(json.getInteger("mr"), step.mr) << info.value;
    }
    run([&] { EXPECT_EQ(call()->getCallMode(), step.mode); });
  }
  run([&] {
    // The full status after the steps: only the people audio send chain
    // stays muted (audio only from inactive took the caller's audio mute).
    const std::map<int32_t, bool>& status = call()->getMediaStatus();
    EXPECT_TRUE(status.at(0));
    EXPECT_TRUE(status.at(2));
    EXPECT_TRUE(status.at(3));
    EXPECT_FALSE(status.at(1));
  });
}

TEST_F(ConferenceCallTest, ManagerMuteNotifiesUnlessTheReasonIsSilent) {
  struct Case {
    const char* name;
    int32_t procId;
    bool mute;
    int32_t mr;
    bool notify;
    bool update;
  } cases[] = {
      {"to the current value", 0, false, 1, true, false},
      {"silent reason", 0, false, 3, false, false},
      {"a change", 0, true, 1, true, true},
      {"a silent change", 0, false, 3, false, true},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.chains.clear();
    const size_t sent = host.frames.size();
    run([&] { manager->mute(confCallIndex, c.procId, c.mute, c.mr, true); });
    EXPECT_EQ(sentOf(Gandar::SUB_INFO, sent).size(), c.notify ? 1u : 0u);
    EXPECT_EQ(host.seen("procChainUpdate").size(), c.update ? 1u : 0u);
  }
}

TEST_F(ConferenceCallTest, ResponseTimeoutAndRefusedIncomingCalls) {
  place();
  deliver(*bob->trying("m-1"));
  // The stack's own set-up guard is due at the same instant and was armed
  // first (it would end the call with "SIG:487"); out of its way the call's
  // response timeout ends it.
  run([&] { manager->getGanStack()->cancelTimer(call()->getStackCallHandle(), 1); });
  advance(59999);
  EXPECT_EQ(state(), Gandar::CALL_STATE_PROCESSING);
  advance(1);
  const std::vector<std::pair<std::string, std::string>> states = reports();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), std::make_pair(std::string("5"), std::string("SIG:408")));
  run([&] { EXPECT_EQ(manager->getCallCount(), 0u); });

  // An incoming call the user refuses ends normally.
  host.events.clear();
  testbed::NewCallNotice notice;
  notice.callId = "srv-in";
  notice.self = confCallAlice;
  notice.caller = "carol@SOFT";
  notice.meetingId = "m-2";
  deliver(*testbed::newCallNotify(notice));
  ASSERT_EQ(host.named("onCallIncoming").size(), 1u);
  const int32_t incoming = host.named("onCallIncoming")[0].callIndex;
  run([&] { controller->callDrop(incoming, "", "STATE:200"); });
  // So does one nobody answers before the stack's ringing guard expires.
  notice.callId = "srv-in-2";
  notice.meetingId = "m-3";
  deliver(*testbed::newCallNotify(notice));
  ASSERT_EQ(host.named("onCallIncoming").size(), 2u);
  advance(55000);
  std::vector<FakeHostEvent> ended = host.named("onCallStateUpdated");
  ASSERT_EQ(ended.size(), 2u);
  for (const FakeHostEvent& event : ended) {
    EXPECT_EQ(event.args[0], "5");
    EXPECT_EQ(event.args[1], "STATE:200");
  }
  run([&] { EXPECT_EQ(manager->getCallCount(), 0u); });
}

// A fired call timer leaves the call's list before the call ends, so no later
// cancel hands its spent task back to the queue.
TEST_F(ConferenceCallTest, FiredTimerLeavesTheListBeforeTheEnd) {
  std::unique_ptr<gandartest::RecordingCall> timed;
  run([&] {
    timed = std::make_unique<gandartest::RecordingCall>(9, Gandar::CALL_STATE_OFFERING);
    timed->on(manager->getGanStack());
    EXPECT_TRUE(timed->scheduleTimer(1, 60000, &Gandar::GanBasicCall::timeoutCallBack));
    EXPECT_TRUE(timed->scheduleTimer(2, 120000, &Gandar::GanBasicCall::timeoutCallBack));
  });
  advance(60000);
  run([&] {
    EXPECT_EQ(timed->endReasons, std::vector<std::string>{"STATE:200"});
    EXPECT_EQ(timed->getEndReason(), "SIG:408");
    EXPECT_EQ(timed->getTimerCount(), 1u);
    // Cancelling the response timeout now finds nothing; the wait stays.
    timed->cancelTimer(1);
    EXPECT_EQ(timed->getTimerCount(), 1u);
  });
  advance(60000);
  run([&] {
    EXPECT_EQ(timed->endReasons, (std::vector<std::string>{"STATE:200", "SIG:499"}));
    EXPECT_EQ(timed->getTimerCount(), 0u);
    // Without a work queue nothing is armed.
    timed->on(nullptr);
    EXPECT_FALSE(timed->scheduleTimer(1, 10, &Gandar::GanBasicCall::timeoutCallBack));
    timed.reset();
  });
}

TEST_F(ConferenceCallTest, NetworkLossAndRecovery) {
  connect();
  const std::map<uint32_t, ChainSeen> opened = host.byId("procChainOpen");
  run([&] { controller->networkChanged(""); });
  // A second loss while the call waits arms nothing more.
  run([&] { manager->networkDisProcess(); });
  run([&] { EXPECT_EQ(call()->getTimerCount(), 1u); });
  std::vector<FakeHostEvent> events = host.named("onCallEventReport");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].args, (std::vector<std::string>{"5", ""}));

  // Back on a new address: the re-offer carries it.
  const size_t sent = host.frames.size();
  run([&] { controller->networkChanged("10.0.0.9"); });
  std::vector<std::unique_ptr<GanMsg>> reoffers = sentOf(Gandar::SUB_REINVITE, sent);
  ASSERT_EQ(reoffers.size(), 1u);
  EXPECT_EQ(reoffers[0]->getMethod(), Gandar::OFFER);
  ASSERT_NE(reoffers[0]->getSdp(), nullptr);
  EXPECT_EQ(reoffers[0]->getSdp()->getConnection(), "10.0.0.9");

  // The server's answer moved the audio to a new key: the same records are
  // updated, with a media reset.
  testbed::ServerMedia moved;
  moved.audioKey = 97;
  moved.connection = "192.0.2.9";
  const Gandar::Sdp answer = testbed::serverMedia(moved);
  deliver(*bob->reinviteAnswer("STATE:200", &answer));
  const std::map<uint32_t, ChainSeen> updated = host.byId("procChainUpdate");
  EXPECT_EQ(updated.size(), opened.size());
  for (const auto& [id, seen] : updated) {
    SCOPED_TRACE(id);
    EXPECT_EQ(seen.record, opened.at(id).record);
    EXPECT_TRUE(seen.needReset);
    EXPECT_EQ(seen.network._localIP, "10.0.0.9");
  }
  EXPECT_EQ(updated.at(1).localPayload, 97);
  EXPECT_EQ(updated.at(1).remotePayload, 97);
  EXPECT_EQ(updated.at(0).remotePayload, 97);
  EXPECT_EQ(updated.at(0).network._remoteIP, "192.0.2.9");
  EXPECT_EQ(state(), Gandar::CALL_STATE_CONNECTED);

  // Lost again and never back: the call ends after two minutes.
  run([&] { controller->networkChanged(""); });
  advance(119999);
  EXPECT_EQ(state(), Gandar::CALL_STATE_CONNECTED);
  advance(1);
  const std::vector<std::pair<std::string, std::string>> states = reports();
  EXPECT_EQ(states.back(), std::make_pair(std::string("5"), std::string("SIG:499")));
}

TEST_F(ConferenceCallTest, RecoveryReoffersOnlyAConnectedCall) {
  // Connected: a re-offer on the same address, the wait's timer gone.
  connect();
  run([&] { manager->networkDisProcess(); });
  size_t sent = host.frames.size();
  run([&] {
    EXPECT_TRUE(call()->recovery(""));
    EXPECT_EQ(call()->getTimerCount(), 0u);
    EXPECT_FALSE(call()->isWaitingReconnect());
  });
  std::vector<std::unique_ptr<GanMsg>> reoffers = sentOf(Gandar::SUB_REINVITE, sent);
  ASSERT_EQ(reoffers.size(), 1u);
  ASSERT_NE(reoffers[0]->getSdp(), nullptr);
  EXPECT_EQ(reoffers[0]->getSdp()->getConnection(), "10.0.0.5");

  // In early media the call is dropped instead.
  TearDown();
  host = ChainHost();
  SetUp();
  place();
  deliver(*bob->trying("m-1"));
  deliver(*bob->earlyMedia(testbed::serverMedia(testbed::ServerMedia())));
  sent = host.frames.size();
  run([&] { EXPECT_FALSE(call()->recovery("10.0.0.9")); });
  EXPECT_TRUE(sentOf(Gandar::SUB_REINVITE, sent).empty());
  std::vector<std::string> byes;
  for (const std::unique_ptr<GanMsg>& msg : sentFrom(sent)) {
    if (msg->getMethod() == Gandar::BYE) byes.push_back(msg->getStatusStr());
  }
  EXPECT_EQ(byes, std::vector<std::string>{"SIG:499"});
}

TEST_F(ConferenceCallTest, ByeClosesEveryChainAndRemovesTheCall) {
  connect();
  // A configuration that arrives during the call is parked.
  run([&] { controller->setConfigContent(R"({"uri":"alice@vesk","displayName":"Alice B"})"); });
  const size_t opened = host.seen("procChainOpen").size();
  deliver(*bob->bye("STATE:200"));
  std::vector<std::string> closed;
  for (const FakeHostEvent& event : host.named("procChainClose")) closed.push_back(event.args[0]);
  EXPECT_EQ(closed.size(), opened);
  const std::vector<FakeHostEvent> states = host.named("onCallStateUpdated");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().args[0], "5");
  EXPECT_EQ(states.back().args[3], "");  // the local uri is cleared first
  run([&] {
    EXPECT_EQ(manager->getCallCount(), 0u);
    EXPECT_EQ(controller->getConfigManager()->getDisplayName(), "Alice B");
  });
}

TEST_F(ConferenceCallTest, NoMediaFlowRule) {
  struct Case {
    const char* name;
    int32_t users;
    const char* deviceType;
    std::string vc;
    bool udpBlocked;
    bool localDisconnect;
    bool networkGone;
    const char* reason;  // "" when the call stays
  } cases[] = {
      {"empty conference", 0, "SOFT", "", true, true, false, ""},
      {"udp blocked wins", 2, "SOFT", "", true, true, false, "SIG:498"},
      {"network gone", 2, "SOFT", "", false, true, true, "SIG:499"},
      {"local disconnect", 2, "SOFT", "", false, true, false, "SIG:496"},
      {"muted by the server", 2, "SOFT", "vc-1", false, false, false, ""},
      {"desk user", 2, "DESK", "", false, false, false, ""},
      {"nobody sends", 2, "SOFT", "", false, false, false, "SIG:403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    host = ChainHost();
    SetUp();
    place();
    deliver(*bob->trying("m-1", c.vc));
    deliver(*bob->answerWith("STATE:200", testbed::serverMedia(testbed::ServerMedia())));
    run([&] {
      std::map<std::string, std::string> roster;
      for (int32_t i = 0; i < c.users; ++i) roster["p" + std::to_string(i)] = c.deviceType;
      manager->updateRoster(confCallIndex, roster);
      if (c.networkGone) controller->getConfigManager()->setLocalIpAddr("");
    });
    const size_t sent = host.frames.size();
    run([&] { manager->noMediaFlowTimeout(confCallIndex, c.udpBlocked ? 1 : 0, c.localDisconnect); });
    std::vector<std::unique_ptr<GanMsg>> byes;
    for (std::unique_ptr<GanMsg>& msg : sentFrom(sent)) {
      if (msg->getMethod() == Gandar::BYE) byes.push_back(std::move(msg));
    }
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(byes.empty());
    } else {
      ASSERT_EQ(byes.size(), 1u);
      EXPECT_EQ(byes[0]->getStatusStr(), c.reason);
    }
  }
}

TEST_F(ConferenceCallTest, MonitorAndLiveRequests) {
  place(0, "MONITOR");
  deliver(*bob->trying("m-1"));
  deliver(*bob->answerWith("STATE:200", testbed::serverMedia(testbed::ServerMedia())));
  size_t sent = host.frames.size();
  run([&] {
    controller->startMonitor(confCallIndex, {"cam1", "cam1", "cam2"});
    EXPECT_EQ(call()->getMonitorUris(), (std::set<std::string>{"cam1", "cam2"}));
    controller->stopMonitor(confCallIndex, {"cam9"});
    EXPECT_EQ(call()->getMonitorUris(), (std::set<std::string>{"cam1", "cam2"}));
  });
  // Each request sends the whole set, the absent stop too.
  EXPECT_EQ(sentOf(Gandar::SUB_MONITOR, sent).size(), 2u);

  sent = host.frames.size();
  KZPLAT::LogCapture log;
  run([&] {
    call()->liveStart("");
    call()->liveStop();
    call()->liveStart("live-1");
    call()->liveStart("live-2");
  });
  EXPECT_TRUE(log.contains("liveId is empty!"));
  EXPECT_TRUE(log.contains("No live exist."));
  EXPECT_TRUE(log.contains("Live already exist!"));
  EXPECT_EQ(sentOf(Gandar::SUB_START_LIVE, sent).size(), 1u);
  run([&] { call()->liveStop(); });
  EXPECT_EQ(sentOf(Gandar::SUB_STOP_LIVE, sent).size(), 1u);
}

TEST_F(ConferenceCallTest, RefusedDialIsAFailedDial) {
  std::string result;
  run([&] {
    // A stack that lost its set-up refuses the offer.
    manager->getGanStack()->deinit();
    Gandar::MakeCallParams params;
    params.callIndex = confCallIndex;
    params.calleeUri = confCallBob;
    result = controller->callMake(params, "");
  });
  EXPECT_TRUE(result.empty());
  // Reported as a refusal, never as a call that was placed.
  const std::vector<FakeHostEvent> refusals = host.named("onExceptionReport");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].args[0], "SIG:4458");
  EXPECT_TRUE(host.named("onCallStateUpdated").empty());
  run([&] { EXPECT_EQ(manager->getCallCount(), 0u); });
}

}  // namespace conferencecalltest

