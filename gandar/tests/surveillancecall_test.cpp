// A surveillance (watch) call end to end: placed through the controller,
// answered, given cameras, reconnected and torn down by a scripted server,
// with the host's surveillance callbacks checked, on the test clock.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "GanProto/Gandar.pb.h"
#include "gandar/source/CapsSet.h"
#include "gandar/source/GanCallManager.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanMsg.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/GanSurCall.h"
#include "gandar/source/GanstkCall.h"
#include "gandar/source/IUICallBack.h"
#include "gandar/source/Sdp.h"
#include "gandar/source/Transformer.h"
#include "gandar/source/UserInfo.h"
#include "gandar/tests/ConferenceCallFixture.h"
#include "gandar/tests/FakeCalls.h"
#include "gandar/tests/FakeHost.h"
#include "gandar/tests/GanProtoc.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/LogCapture.h"
#include "testbed/signalling/ScriptedPeer.h"

namespace surveillancecalltest {

using Gandar::GanMsg;
using Gandar::SurvTarget;
using gandartest::ChainSeen;
using gandartest::FakeHostEvent;

const int32_t watchIndex = 12;
const char* const watchServer = "watch@vesk";

// Camera n of enterprise "ent" on platform "plat", shown as "Cam n".
SurvTarget watchCamera(int n, const std::string& displayName = "") {
  SurvTarget target;
  target.enterpriseID = "ent";
  target.platformID = "plat";
  target.deviceID = "dev" + std::to_string(n);
  target.quorlanID = "q" + std::to_string(n);
  target.playbackID = "pb";
  target.displayName = displayName.empty() ? "Cam " + std::to_string(n) : displayName;
  return target;
}
std::string watchCameraUri(int n) { return Gandar::Transformer::buildSurveillanceUri(watchCamera(n)); }

// The media of a watch server's answer: the basic codecs.
testbed::ServerMedia watchMedia() {
  testbed::ServerMedia media;
  media.audioKey = 8;
  media.audioCodec = Gandar::PT_PCMA;
  media.videoKey = 109;
  media.videoCodec = Gandar::PT_H264_109;
  media.videoLayers.clear();
  return media;
}

class SurveillanceCallTest : public gandartest::ConferenceCallFixture {
 protected:
  // Starts the watch of `cameras` under watchIndex; the scripted server of
  // the call is `server`.
  void startWatch(const std::vector<SurvTarget>& cameras) {
    const size_t sent = host.frames.size();
    run([&] { controller->startWatch(watchIndex, cameras); });
    std::vector<std::unique_ptr<GanMsg>> offers = sentOf(Gandar::SUB_SUR_INVITE, sent);
    ASSERT_EQ(offers.size(), 1u);
    watchId = offers[0]->getCallId();
    server = std::make_unique<testbed::SignalPeer>(watchId, watchServer, gandartest::confCallAlice);
  }
  // Started, answered with `media` and connected, vc "vc-7".
  void connectWatch(const std::vector<SurvTarget>& cameras, const testbed::ServerMedia& media = watchMedia()) {
    startWatch(cameras);
    deliverWatch(*server->trying("m-w"));
    const Gandar::Sdp answer = testbed::serverMedia(media);
    deliverWatch(*server->watchAnswer("STATE:200", &answer, "vc-7"));
    ASSERT_EQ(watchState(), Gandar::CALL_STATE_CONNECTED);
  }
  void deliverWatch(const GanMsg& msg) {
    run([&] { testbed::deliver(*controller, msg, 1); });
  }
  int32_t watchState() {
    int32_t now = -1;
    run([&] { now = manager->getCallState(watchIndex); });
    return now;
  }
  Gandar::GanSurCall* watch() { return dynamic_cast<Gandar::GanSurCall*>(manager->getCallByIndex(watchIndex)); }
  bool watchGone() {
    bool gone = false;
    run([&] { gone = manager->getCallByIndex(watchIndex) == nullptr; });
    return gone;
  }
  // The host's watch reports: {vc, state, reason}.
  std::vector<std::vector<std::string>> watchReports() const {
    std::vector<std::vector<std::string>> out;
    for (const FakeHostEvent& event : host.named("onWatchConfStateChanged")) out.push_back(event.args);
    return out;
  }
  // The host's camera reports: {vc, entry text, state, reason}.
  std::vector<std::vector<std::string>> cameraReports() const {
    std::vector<std::vector<std::string>> out;
    for (const FakeHostEvent& event : host.named("onWatchIPCStateChanged")) out.push_back(event.args);
    return out;
  }
  std::vector<std::string> closedChains() const {
    std::vector<std::string> out;
    for (const FakeHostEvent& event : host.named("procSurvChainClose")) out.push_back(event.args[0]);
    return out;
  }
  // Every frame of the watch went to the surveillance callback with
  // sigflag 4, and that callback carried nothing else.
  void expectWatchFramesApart() const {
    for (const gandartest::FakeHostFrame& frame : host.frames) {
      ASSERT_GT(frame.bytes.size(), 5u);
      std::unique_ptr<GanMsg> msg = testbed::messageOf(frame.bytes);
      ASSERT_NE(msg, nullptr);
      const bool ofWatch = msg->getCallId() == watchId;
      EXPECT_EQ(frame.surveillance, ofWatch) << msg->toString();
      EXPECT_EQ(frame.bytes[3], ofWatch ? 4 : 1) << msg->toString();
    }
  }
  // The BYEs this side sent from frame `from` on: "<sub-type> <to> <status>".
  std::vector<std::string> byesFrom(size_t from) const {
    std::vector<std::string> out;
    for (const std::unique_ptr<GanMsg>& msg : sentFrom(from)) {
      if (msg->getMethod() != Gandar::BYE) continue;
      out.push_back(std::string(msg->getSubType() == Gandar::SUB_SUR_BYE ? "camera " : "call ") + msg->getTo().uri +
                    " " + msg->getStatusStr());
    }
    return out;
  }

  std::string watchId;
  std::unique_ptr<testbed::SignalPeer> server;
};

TEST_F(SurveillanceCallTest, WatchOfferAsTheIndependentDecoderReadsIt) {
  startWatch({watchCamera(1), watchCamera(2)});
  expectWatchFramesApart();
  ASSERT_EQ(host.frames.size(), 1u);
  const std::vector<uint8_t>& frame = host.frames[0].bytes;
  const auto [msgStatus, msgText] =
      gandartest::ganProtoc("--decode=GanProto.GanMsg Gandar.proto", std::string(frame.begin() + 5, frame.end()));
  ASSERT_EQ(msgStatus, 0) << msgText;
  EXPECT_NE(msgText.find("subType: SUB_SUR_INVITE"), std::string::npos) << msgText;
  // The user's uri and display name, each in its own field.
  const std::string from =
      "uri: \"alice@vesk\"\n    displayname: \"" + Gandar::GanstkCall::encodeDisplayName("Alice") + "\"";
  EXPECT_NE(msgText.find(from), std::string::npos) << msgText;
  GanProto::GanMsg parsed;
  ASSERT_TRUE(parsed.ParseFromArray(frame.data() + 5, static_cast<int>(frame.size() - 5)));
  const auto [status, body] =
      gandartest::ganProtoc("--decode=GanProto.GanBody.SdpBody Gandar.proto", parsed.contentbody().value());
  ASSERT_EQ(status, 0) << body;
  // protoc prints every field it knows by name: a number at the start of a
  // line would be a tag the schema does not have.
  for (size_t at = 0; at < body.size(); at = body.find('\n', at) + 1) {
    const size_t first = body.find_first_not_of(' ', at);
    ASSERT_FALSE(first != std::string::npos && body[first] >= '0' && body[first] <= '9') << body;
    if (body.find('\n', at) == std::string::npos) break;
  }
  // The basic set only: G.711, the three H.264 keys and FECC; no content.
  for (const char* expected : {"key: 0\n", "key: 8\n", "key: 109\n", "key: 110\n", "key: 111\n", "key: 100\n",
                               "c: \"10.0.0.5\"", "append: \"room=5\""}) {
    EXPECT_NE(body.find(expected), std::string::npos) << expected << "\n" << body;
  }
  for (const char* absent : {"key: 99\n", "key: 106\n", "Content", "SendOnly", "Inactive"}) {
    EXPECT_EQ(body.find(absent), std::string::npos) << absent << "\n" << body;
  }
  // An observer: people audio and video only received, FECC both ways.
  GanProto::GanBody_SdpBody sdpBody;
  ASSERT_TRUE(parsed.contentbody().UnpackTo(&sdpBody));
  std::map<int32_t, int32_t> attrs;
  for (const GanProto::GanBody_SdpMedia& media : sdpBody.medias()) attrs[media.mediatype()] = media.mediaattr();
  EXPECT_EQ(attrs, (std::map<int32_t, int32_t>{{GanProto::PeopleAudio, GanProto::RecvOnly},
                                               {GanProto::PeopleVideo, GanProto::RecvOnly},
                                               {GanProto::PeopleFecc, GanProto::SendRecv}}));
  // The cameras wait for the connection; nothing reached the conference
  // callback.
  EXPECT_TRUE(sentOf(Gandar::SUB_SUR_ADD).empty());
  run([&] { EXPECT_EQ(watch()->getPendingTargets().size(), 2u); });
  EXPECT_TRUE(host.named("onCallStateUpdated").empty());
}

TEST_F(SurveillanceCallTest, AnswerHandsSixRecordsOnceThenAddsTheQueuedCameras) {
  connectWatch({watchCamera(1), watchCamera(2, "Gate")});
  expectWatchFramesApart();
  ASSERT_EQ(host.named("onSurvMediaParamReady").size(), 1u);
  EXPECT_TRUE(host.named("procChainOpen").empty());
  const std::map<uint32_t, ChainSeen> records = host.byId("onSurvMediaParamReady");
  std::vector<uint32_t> ids;
  for (const auto& entry : records) ids.push_back(entry.first);
  EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 3, 6, 7}));
  // Media type of each chain: audio on 6000, video on 6010, FECC on 6020.
  const std::map<uint32_t, int32_t> mediaOf = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {6, 2}, {7, 2}};
  for (const auto& [id, seen] : records) {
    SCOPED_TRACE(id);
    ASSERT_NE(seen.record, nullptr);
    EXPECT_EQ(seen.tokenTx, watchId);
    EXPECT_EQ(seen.tokenRx, watchId);
    EXPECT_EQ(seen.network._localIP, "10.0.0.5");
    EXPECT_EQ(seen.network._localPort, 5000);
    EXPECT_EQ(seen.network._remoteIP, "192.0.2.8");
    EXPECT_EQ(seen.network._remotePort, 6000 + 10 * mediaOf.at(id));
    EXPECT_EQ(seen.network._remoteRTCPPort, 6001 + 10 * mediaOf.at(id));
    EXPECT_EQ(seen.network._rtpChannelID, 20 + mediaOf.at(id));
    // An observer sends nothing of its own.
    EXPECT_EQ(seen.mute, id == 0 || id == 2);
  }
  EXPECT_EQ(std::vector<int32_t>({records.at(0).localPayload, records.at(0).remotePayload,
                                  records.at(1).localPayload}),
            std::vector<int32_t>({8, 8, 8}));
  EXPECT_EQ(records.at(0).sendStreamSsrc, 7001);
  EXPECT_EQ(records.at(2).localPayload, 109);
  EXPECT_EQ(records.at(6).localPayload, 100);
  EXPECT_EQ(records.at(7).remotePayload, 100);

  // Then one add per queued camera, in order, with its display name.
  std::vector<std::unique_ptr<GanMsg>> adds = sentOf(Gandar::SUB_SUR_ADD);
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0]->getMethod(), Gandar::OFFER);
  EXPECT_EQ(adds[0]->getTo().uri, watchCameraUri(1));
  EXPECT_EQ(adds[0]->getTo().displayname, Gandar::GanstkCall::encodeDisplayName("Cam 1"));
  EXPECT_EQ(adds[1]->getTo().uri, watchCameraUri(2));
  EXPECT_EQ(adds[1]->getTo().displayname, Gandar::GanstkCall::encodeDisplayName("Gate"));
  run([&] { EXPECT_TRUE(watch()->getPendingTargets().empty()); });
  ASSERT_FALSE(watchReports().empty());
  EXPECT_EQ(watchReports().back(), (std::vector<std::string>{"vc-7", "4", "STATE:200"}));
}

TEST_F(SurveillanceCallTest, CameraResultsReachTheHostWithTheirEntries) {
  // A camera that never answers: its offer times out, and the server is
  // told to give it up.
  connectWatch({watchCamera(3)});
  size_t sent = host.frames.size();
  advance(60000);
  EXPECT_EQ(byesFrom(sent), std::vector<std::string>{"call " + watchCameraUri(3) + " SIG:487"});
  EXPECT_EQ(watchState(), Gandar::CALL_STATE_CONNECTED);

  // Cameras requested while connected are offered at once.
  sent = host.frames.size();
  run([&] { controller->startWatch(watchIndex, {watchCamera(1), watchCamera(2)}); });
  std::vector<std::unique_ptr<GanMsg>> adds = sentOf(Gandar::SUB_SUR_ADD, sent);
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0]->getTo().uri, watchCameraUri(1));
  EXPECT_EQ(adds[1]->getTo().uri, watchCameraUri(2));
  deliverWatch(*server->featureAnswer(Gandar::SUB_SUR_ADD, watchCameraUri(1), "STATE:200"));
  deliverWatch(*server->featureAnswer(Gandar::SUB_SUR_ADD, watchCameraUri(2), "SIG:404"));
  deliverWatch(*server->cameraLeft(watchCameraUri(1), "STATE:200"));

  // The entry comes back from the URI: the playback id and display name do
  // not travel in it.
  std::vector<SurvTarget> entries;
  for (int n : {3, 1, 2}) {
    entries.push_back(watchCamera(n));
    entries.back().playbackID.clear();
    entries.back().displayName.clear();
  }
  EXPECT_EQ(cameraReports(), (std::vector<std::vector<std::string>>{
                                 {"vc-7", entries[0].toString(), "4", "SIG:408"},
                                 {"vc-7", entries[1].toString(), "3", "STATE:200"},
                                 {"vc-7", entries[2].toString(), "4", "SIG:404"},
                                 {"vc-7", entries[1].toString(), "4", "STATE:200"},
                             }));
  ASSERT_EQ(host.survTargets.size(), 4u);
  EXPECT_TRUE(host.survTargets[1] == entries[1]);
  for (const FakeHostEvent& event : host.named("onWatchIPCStateChanged")) EXPECT_EQ(event.callIndex, watchIndex);
  EXPECT_EQ(watchState(), Gandar::CALL_STATE_CONNECTED);
  expectWatchFramesApart();
}

// Each camera being added keeps its own time-out: the answer for one ends
// only that camera's wait.
TEST_F(SurveillanceCallTest, ACameraAnswerEndsOnlyItsOwnWait) {
  connectWatch({watchCamera(1), watchCamera(2)});
  advance(30000);
  deliverWatch(*server->featureAnswer(Gandar::SUB_SUR_ADD, watchCameraUri(1), "STATE:200"));
  const size_t sent = host.frames.size();
  advance(30000);
  EXPECT_EQ(byesFrom(sent), std::vector<std::string>{"call " + watchCameraUri(2) + " SIG:487"});
  // The entry comes back from the URI alone.
  std::vector<SurvTarget> entries;
  for (int n : {1, 2}) {
    entries.push_back(watchCamera(n));
    entries.back().playbackID.clear();
    entries.back().displayName.clear();
  }
  EXPECT_EQ(cameraReports(), (std::vector<std::vector<std::string>>{
                                 {"vc-7", entries[0].toString(), "3", "STATE:200"},
                                 {"vc-7", entries[1].toString(), "4", "SIG:408"},
                             }));
  EXPECT_EQ(watchState(), Gandar::CALL_STATE_CONNECTED);
}

TEST_F(SurveillanceCallTest, StoppingCamerasThenTheLastEndsTheWatch) {
  connectWatch({watchCamera(1), watchCamera(2)});
  deliverWatch(*server->featureAnswer(Gandar::SUB_SUR_ADD, watchCameraUri(1), "STATE:200"));
  deliverWatch(*server->featureAnswer(Gandar::SUB_SUR_ADD, watchCameraUri(2), "STATE:200"));
  size_t sent = host.frames.size();
  run([&] { controller->stopWatch(watchIndex, {watchCamera(1)}); });
  EXPECT_EQ(byesFrom(sent), std::vector<std::string>{"camera " + watchCameraUri(1) + " STATE:200"});
  EXPECT_EQ(watchState(), Gandar::CALL_STATE_CONNECTED);
  EXPECT_TRUE(closedChains().empty());

  // The last camera: the whole watch is dropped, its six chains closed,
  // and the call leaves the table.
  sent = host.frames.size();
  run([&] { controller->stopWatch(watchIndex, {watchCamera(2)}); });
  EXPECT_EQ(byesFrom(sent), std::vector<std::string>{"call alice@vesk STATE:200"});
  EXPECT_EQ(closedChains(), (std::vector<std::string>{"6", "0", "2", "7", "1", "3"}));
  EXPECT_EQ(watchReports().back(), (std::vector<std::string>{"vc-7", "5", "STATE:200"}));
  EXPECT_TRUE(watchGone());
  expectWatchFramesApart();
}

TEST_F(SurveillanceCallTest, ServersByeClosesEveryChainThenRemovesTheWatch) {
  connectWatch({watchCamera(1)});
  deliverWatch(*server->bye("STATE:200"));
  EXPECT_EQ(closedChains(), (std::vector<std::string>{"6", "0", "2", "7", "1", "3"}));
  EXPECT_EQ(watchReports().back(), (std::vector<std::string>{"vc-7", "5", "STATE:200"}));
  EXPECT_TRUE(watchGone());
  // The watch's conference and its records went with it: a later watch
  // under the same index starts afresh.
  host.events.clear();
  connectWatch({watchCamera(2)});
  EXPECT_EQ(host.named("onSurvMediaParamReady").size(), 1u);
  EXPECT_EQ(sentOf(Gandar::SUB_SUR_ADD).back()->getTo().uri, watchCameraUri(2));
}

TEST_F(SurveillanceCallTest, CamerasChangedBeforeConnection) {
  startWatch({watchCamera(1), watchCamera(2), watchCamera(3)});
  const size_t sent = host.frames.size();
  run([&] {
    // A queued camera is removed; one never queued, or differing from a
    // queued one in any text, changes nothing.
    controller->stopWatch(watchIndex, {watchCamera(2)});
    controller->stopWatch(watchIndex, {watchCamera(9)});
    controller->stopWatch(watchIndex, {watchCamera(1, "Renamed")});
    SurvTarget otherPlayback = watchCamera(3);
    otherPlayback.playbackID = "pb2";
    controller->stopWatch(watchIndex, {otherPlayback});
    // A later request queues behind the others.
    controller->startWatch(watchIndex, {watchCamera(4)});
    const std::vector<SurvTarget>& pending = watch()->getPendingTargets();
    ASSERT_EQ(pending.size(), 3u);
    EXPECT_TRUE(pending[0] == watchCamera(1));
    EXPECT_TRUE(pending[1] == watchCamera(3));
    EXPECT_TRUE(pending[2] == watchCamera(4));
  });
  EXPECT_EQ(host.frames.size(), sent);
  deliverWatch(*server->watchAnswer("STATE:200", nullptr, "vc-8"));
  EXPECT_EQ(watchState(), Gandar::CALL_STATE_CONNECTED);
  std::vector<std::string> added;
  for (const std::unique_ptr<GanMsg>& msg : sentOf(Gandar::SUB_SUR_ADD)) added.push_back(msg->getTo().uri);
  EXPECT_EQ(added, (std::vector<std::string>{watchCameraUri(1), watchCameraUri(3), watchCameraUri(4)}));
  // Connected without a description: no media yet, but the report.
  EXPECT_TRUE(host.named("onSurvMediaParamReady").empty());
  EXPECT_EQ(watchReports().back(), (std::vector<std::string>{"vc-8", "4", "STATE:200"}));
}

TEST_F(SurveillanceCallTest, StatesOutsideTheWatchTable) {
  // Refused while offering: no chain to close, the destruction still runs.
  startWatch({watchCamera(1)});
  deliverWatch(*server->watchAnswer("SIG:403", nullptr));
  EXPECT_TRUE(closedChains().empty());
  ASSERT_FALSE(watchReports().empty());
  EXPECT_EQ(watchReports().back()[1], "5");
  EXPECT_TRUE(watchGone());

  // Ringing, incoming and early media are no watch states: logged, yet
  // stored and reported.
  startWatch({watchCamera(1)});
  for (int32_t state : {Gandar::CALL_STATE_RINGBACK, Gandar::CALL_STATE_INCOMING, Gandar::CALL_STATE_EARLY_MEDIA}) {
    SCOPED_TRACE(state);
    KZPLAT::LogCapture log;
    run([&] { watch()->onCallStateUpdated(state, nullptr, "STATE:200", "", "", "vc-9", "", ""); });
    EXPECT_TRUE(log.contains("state:" + std::to_string(state) + " is not valid"));
    EXPECT_EQ(watchState(), state);
    EXPECT_EQ(watchReports().back(), (std::vector<std::string>{"", std::to_string(state), "STATE:200"}));
  }
  // Ending from early media cancels rather than hangs up.
  const size_t sent = host.frames.size();
  run([&] { watch()->endCall("STATE:200"); });
  EXPECT_EQ(byesFrom(sent), std::vector<std::string>{"call alice@vesk SIG:487"});
}

TEST_F(SurveillanceCallTest, ReconnectionTellsTheMuteStatusAndReopensWithADescription) {
  connectWatch({watchCamera(1)});
  const std::map<uint32_t, ChainSeen> first = host.byId("onSurvMediaParamReady");
  // The status an observer sends: its send chains muted.
  const auto expectMuteInfo = [&](size_t from) {
    std::vector<std::unique_ptr<GanMsg>> infos = sentOf(Gandar::SUB_INFO, from);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0]->getMethod(), Gandar::NOTIFY);
    Gandar::CommonInfo info;
    ASSERT_TRUE(infos[0]->getCommonInfo(info));
    EXPECT_EQ(info.key, "mute");
    ASSERT_TRUE(KZPLAT::isJsonObjectText(info.value)) << info.value;
    EXPECT_EQ(KZPLAT::jsonToGenericMap(info.value).getInteger("mr"), 0) << info.value;
  };

  // Back on a new address; the answer carries no description.
  run([&] { controller->networkChanged(""); });
  size_t sent = host.frames.size();
  run([&] { controller->networkChanged("10.0.0.9"); });
  ASSERT_EQ(sentOf(Gandar::SUB_REINVITE, sent).size(), 1u);
  deliverWatch(*server->reinviteAnswer("STATE:200", nullptr));
  expectMuteInfo(sent);
  EXPECT_EQ(host.named("onSurvMediaParamReady").size(), 1u);

  // With a description: the six records again, the same objects, refilled.
  run([&] { controller->networkChanged(""); });
  sent = host.frames.size();
  run([&] { controller->networkChanged("10.0.0.11"); });
  testbed::ServerMedia moved = watchMedia();
  moved.connection = "192.0.2.9";
  const Gandar::Sdp answer = testbed::serverMedia(moved);
  host.chains.clear();
  deliverWatch(*server->reinviteAnswer("STATE:200", &answer));
  expectMuteInfo(sent);
  EXPECT_EQ(host.named("onSurvMediaParamReady").size(), 2u);
  const std::map<uint32_t, ChainSeen> again = host.byId("onSurvMediaParamReady");
  ASSERT_EQ(again.size(), first.size());
  for (const auto& [id, seen] : again) {
    SCOPED_TRACE(id);
    EXPECT_EQ(seen.record, first.at(id).record);
    EXPECT_EQ(seen.network._remoteIP, "192.0.2.9");
    EXPECT_EQ(seen.network._localIP, "10.0.0.11");
  }
  EXPECT_EQ(watchState(), Gandar::CALL_STATE_CONNECTED);

  // A refused reconnection ends the watch.
  run([&] { controller->networkChanged(""); });
  run([&] { controller->networkChanged("10.0.0.12"); });
  sent = host.frames.size();
  deliverWatch(*server->reinviteAnswer("SIG:500", nullptr));
  EXPECT_EQ(byesFrom(sent), std::vector<std::string>{"call alice@vesk SIG:499"});
  EXPECT_EQ(watchReports().back()[1], "5");
  EXPECT_EQ(closedChains().size(), 6u);
  EXPECT_TRUE(watchGone());
  expectWatchFramesApart();
}

TEST_F(SurveillanceCallTest, DialsThatPlaceNothing) {
  // A refusal that leaves a stack call: the drop ends it, and the ended
  // call removes itself.
  gandartest::RecordingSurCall* refused = nullptr;
  int32_t result = 0;
  size_t sent = host.frames.size();
  run([&] {
    Gandar::GanStack* stack = manager->getGanStack();
    int32_t handle = -1;
    Gandar::GanstkCall* busy = stack->ganCallNew(1, handle);
    ASSERT_NE(busy, nullptr);
    busy->setRemoteUri(Gandar::GanUriHeader(gandartest::confCallAlice));
    // A stack call already offering refuses a second offer.
    busy->setState(Gandar::STK_OFFERING);
    auto made = std::make_unique<gandartest::RecordingSurCall>(watchIndex, 0, handle);
    made->on(stack);
    refused = made.get();
    manager->addCall(std::move(made));
    result = refused->dialSurCall(controller->getUserInfo(), {watchCamera(1)});
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(byesFrom(sent), std::vector<std::string>{"call alice@vesk SIG:487"});
  EXPECT_TRUE(watchGone());

  // No local address: nothing is sent and the manager removes the watch.
  sent = host.frames.size();
  run([&] {
    Gandar::UserInfo noAddress;
    noAddress.setUri(gandartest::confCallAlice);
    Gandar::GanSurCall direct(watchIndex + 1, manager->getGanStack());
    EXPECT_EQ(direct.dialSurCall(&noAddress, {watchCamera(1)}), -1);
    EXPECT_EQ(direct.dialSurCall(nullptr, {watchCamera(1)}), -1);
    manager->startWatch(watchIndex, &noAddress, {watchCamera(1)});
    EXPECT_EQ(manager->getCallByIndex(watchIndex), nullptr);
  });
  EXPECT_EQ(host.frames.size(), sent);

  // A refusal that made no stack call: nothing would ever end the watch, so
  // it leaves the table at once.
  run([&] {
    manager->getGanStack()->deinit();
    Gandar::GanSurCall direct(watchIndex + 1, manager->getGanStack());
    EXPECT_EQ(direct.dialSurCall(controller->getUserInfo(), {watchCamera(1)}), -1);
    controller->startWatch(watchIndex, {watchCamera(1)});
    EXPECT_EQ(manager->getCallByIndex(watchIndex), nullptr);
    EXPECT_EQ(manager->getCallCount(), 0u);
  });
  EXPECT_EQ(host.frames.size(), sent);
}

TEST_F(SurveillanceCallTest, WatchAndConferenceCallEndEachOther) {
  connect();
  const size_t opened = host.seen("procChainOpen").size();
  // A watch ends the running conference call first.
  startWatch({watchCamera(1)});
  EXPECT_EQ(host.named("procChainClose").size(), opened);
  ASSERT_FALSE(reports().empty());
  EXPECT_EQ(reports().back().first, "5");
  run([&] {
    EXPECT_EQ(manager->getCallByIndex(gandartest::confCallIndex), nullptr);
    EXPECT_EQ(manager->getCallCount(), 1u);
  });
  deliverWatch(*server->trying("m-w"));
  const Gandar::Sdp answer = testbed::serverMedia(watchMedia());
  deliverWatch(*server->watchAnswer("STATE:200", &answer, "vc-7"));
  ASSERT_EQ(watchState(), Gandar::CALL_STATE_CONNECTED);

  // Placing a conference call ends the watch.
  const size_t sent = host.frames.size();
  place();
  EXPECT_EQ(byesFrom(sent), std::vector<std::string>{"call alice@vesk STATE:200"});
  EXPECT_EQ(closedChains().size(), 6u);
  EXPECT_EQ(watchReports().back()[1], "5");
  EXPECT_TRUE(watchGone());
  EXPECT_EQ(sentOf(Gandar::SUB_INVITE, sent).size(), 1u);
  run([&] { EXPECT_EQ(manager->getCallCount(), 1u); });
  expectWatchFramesApart();
}

}  // namespace surveillancecalltest
