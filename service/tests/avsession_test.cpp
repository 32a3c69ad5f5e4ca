// One AV session over the processing-chain manager with recording fake
// chains, on "KZSRV_PROC" under a manual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "media_engine/include/IExStreamHost.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/common/NetworkMonitor.h"
#include "service/src/conference/FECCManager.h"
#include "service/src/exstream/ExstreamManager.h"
#include "service/src/layout/LayoutManager.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/AVSessionTestSupport.h"

namespace KZSERVICE {
namespace {

using avstest::Calls;
using avstest::inOrder;

constexpr int sessionTestCall = 5;

class SessionTestAudioHost : public KZME::IExStreamAudioHost {
 public:
  void setCallback(KZME::IExStreamAudioHostCallback*) override {}
  void start(const KZME::BasicParam&) override {}
  void update(const KZME::BasicParam&) override {}
  void stop() override {}
  void updatePreview(KZME::IAudioPutHandler*) override {}
  void updateSender(KZME::IAudioPutHandler*) override {}
};

class AVSessionTest : public avstest::ServiceFixture {
 public:
  ~AVSessionTest() override {
    destroy();
    ExstreamManager::getInstance().setActiveSession(nullptr);
  }

  void make(int sid = 0, int sType = 0, bool vrxMute = false) {
    onService([&] {
      session = std::make_unique<AVSession>(sessionTestCall, processor.get(), &listener,
                                            avstest::sessionParam(sid, sType, vrxMute), &owner, sid == 0, false);
      session->procChainManager().setFactoriesForTest(fakechains::fakeFactories());
    });
  }
  void destroy() {
    if (session) onService([&] { session.reset(); });
  }
  // Active, with one other participant who sends and wants video.
  void activate() {
    onService([&] {
      ParticipantMap participants;
      participants[1].pid = 1;
      session->updateParticipants(participants, SelfParticipantInfo());
      session->changeInactive(false);
    });
  }
  void open(std::shared_ptr<KZME::ProcChainParam> param, int procId) {
    onService([&] { session->createProcChain(param, procId); });
  }
  void update(std::shared_ptr<KZME::ProcChainParam> param, int procId) {
    onService([&] { session->updateProcChain(param, procId); });
  }
  void run(std::function<void(AVSession&)> f) {
    onService([&] { f(*session); });
  }
  KZME::AudioSendParam atxParam() {
    auto* chain = dynamic_cast<fakechains::FakeAudioSend*>(fakes.chain("ATX"));
    return chain ? chain->param : KZME::AudioSendParam();
  }
  KZME::VideoSendParam vtxParam() {
    auto* chain = dynamic_cast<fakechains::FakeVideoSend*>(fakes.chain("VTX"));
    return chain ? chain->param : KZME::VideoSendParam();
  }

  avstest::RecordingOwner owner;
  avstest::RecordingListener listener;
  std::unique_ptr<AVSession> session;
};

// Open, update and close of each media chain: what the chain manager and,
// through the media controller, the owner receive.
TEST_F(AVSessionTest, MediaChainsOpenUpdateClose) {
  struct Case {
    int procId;
    std::function<std::shared_ptr<KZME::ProcChainParam>(AVSessionTest&)> record;
    std::string name;
    std::string updateCall;
  };
  const std::vector<Case> cases = {
      {PROCID_ATX, [](AVSessionTest& t) { return avstest::atxRecord(t.audio); }, "ATX", "ATX.update(mute=0)"},
      {PROCID_ARX, [](AVSessionTest& t) { return avstest::arxRecord(t.audio); }, "ARX", "ARX.update(localSendMute=0)"},
      {PROCID_VTX, [](AVSessionTest& t) { return avstest::vtxRecord(t.video, {11}); }, "VTX",
       "VTX.update(fecOnRetrans=1,fecNum=0)"},
      {PROCID_VRX, [](AVSessionTest& t) { return avstest::vrxRecord(t.video); }, "VRX", "VRX.update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    activate();
    fakes.take();
    owner.events.clear();
    open(c.record(*this), c.procId);
    EXPECT_TRUE(inOrder(fakes.take(), {c.name + ".create", c.name + ".start"}));
    EXPECT_EQ(owner.events, std::vector<std::string>({std::to_string(c.procId) + "+"}));
    run([&](AVSession& s) {
      EXPECT_TRUE(s.isProcChainOpen(c.procId));
      EXPECT_TRUE(s.hasActiveProcChain());
      EXPECT_EQ(s.isAtxRunning(), c.procId == PROCID_ATX);
    });
    update(c.record(*this), c.procId);
    EXPECT_TRUE(inOrder(fakes.take(), {c.updateCall}));
    owner.events.clear();
    run([&](AVSession& s) { s.closeProcChain(c.procId); });
    EXPECT_TRUE(inOrder(fakes.take(), {c.name + ".stop", c.name + ".~"}));
    EXPECT_EQ(owner.events, std::vector<std::string>({std::to_string(c.procId) + "-"}));
    run([&](AVSession& s) {
      EXPECT_FALSE(s.isProcChainOpen(c.procId));
      EXPECT_FALSE(s.hasActiveProcChain());
    });
    destroy();
  }
}

// A locally muted video receive record keeps its chain stopped; nothing
// runs before the session leaves the inactive state.
TEST_F(AVSessionTest, MediaControllerDecidesWhatRuns) {
  make();
  open(avstest::vrxRecord(video, true), PROCID_VRX);
  open(avstest::atxRecord(audio), PROCID_ATX);
  EXPECT_TRUE(inOrder(fakes.take(), {"VRX.create", "ATX.create"}));
  activate();
  const Calls calls = fakes.take();
  EXPECT_EQ(avstest::countOf(calls, "ATX.start"), 1u);
  EXPECT_EQ(avstest::countOf(calls, "VRX.start"), 0u);
}

// The control chain starts as soon as it opens and goes to the camera
// control; the far-end receive chain is refused.
TEST_F(AVSessionTest, ControlChainStartsAtOnceAndFarEndReceiveIsRefused) {
  make();
  open(avstest::h224Record(), PROCID_FECCTX);
  EXPECT_EQ(fakes.take(), Calls({"H224.create", "H224.start"}));
  EXPECT_EQ(owner.events, std::vector<std::string>({"4+"}));
  run([](AVSession& s) {
    ASSERT_NE(s.feccManager(), nullptr);
    EXPECT_NE(s.feccManager()->getMessageChain(), nullptr);
    EXPECT_EQ(s.feccManager()->getMessageChain(), s.procChainManager().getProcChain(PROCID_FECCTX));
  });

  open(avstest::h224Record(), PROCID_FECCRX);
  update(avstest::h224Record(), PROCID_FECCRX);
  EXPECT_TRUE(fakes.take().empty());
  EXPECT_EQ(logs.count("AVS_0: not support openProcChain PROCID_FECCRX"), 1u);
  EXPECT_EQ(logs.count("AVS_0: not support updateProcChain PROCID_FECCRX"), 1u);
}

// The audio send chain's sources: the configured ones; one default (for
// content: no enhancement, the media-file id while that flag is set); none
// while an external-stream audio host is present, which also keeps
// setAudioDeviceSources from updating the chain.
TEST_F(AVSessionTest, AudioSendSources) {
  KZME::AudioDeviceSource configured;
  configured.di = "mic-7";
  configured.cid = 3;
  SDKSettingsManager::getInstance().setAudioDeviceSources({configured}, 0);
  make(0, 0);
  open(avstest::atxRecord(audio), PROCID_ATX);
  ASSERT_EQ(atxParam().audioDeviceSources.size(), 1u);
  EXPECT_EQ(atxParam().audioDeviceSources[0], configured);
  destroy();

  make(1, 1);
  open(avstest::atxRecord(audio), PROCID_ATX);
  ASSERT_EQ(atxParam().audioDeviceSources.size(), 1u);
  KZME::AudioDeviceSource contentDefault;
  contentDefault.aeCase = 0;
  EXPECT_EQ(atxParam().audioDeviceSources[0], contentDefault);
  run([](AVSession& s) { s.setMediaFileContent(true); });
  ASSERT_EQ(atxParam().audioDeviceSources.size(), 1u);
  EXPECT_EQ(atxParam().audioDeviceSources[0].di, "media_file_audio_source_id");
  EXPECT_EQ(atxParam().audioDeviceSources[0].aeCase, 0);

  auto exs = std::make_shared<ExstreamSession>(1);
  auto host = std::make_shared<SessionTestAudioHost>();
  exs->setAudioHost(host);
  ExstreamManager::getInstance().setActiveSession(exs);
  run([](AVSession& s) { s.updateExsAudioHost(); });
  EXPECT_EQ(atxParam().externalAudioHost, host);
  EXPECT_TRUE(atxParam().audioDeviceSources.empty());
  fakes.take();
  run([&](AVSession& s) { s.setAudioDeviceSources({configured}); });
  EXPECT_TRUE(fakes.take().empty());
  // A later open of the chain carries the host as well.
  update(avstest::atxRecord(audio), PROCID_ATX);
  EXPECT_EQ(atxParam().externalAudioHost, host);
  EXPECT_TRUE(atxParam().audioDeviceSources.empty());

  ExstreamManager::getInstance().setActiveSession(nullptr);
  run([](AVSession& s) { s.updateExsAudioHost(); });
  EXPECT_EQ(atxParam().externalAudioHost, nullptr);
  EXPECT_EQ(atxParam().audioDeviceSources.size(), 1u);
}

// Bitrate blocks and device records go into the session's copy and reach
// the chain; the receive update leaves the copy alone.
TEST_F(AVSessionTest, AudioSendCopyUpdates) {
  make();
  open(avstest::atxRecord(audio), PROCID_ATX);
  KZME::AudioSendParam bw;
  bw.audioCodec.bitrate = 32000;
  bw.sendControl.repeatNum = 2;
  bw.basic.remotePort = 9999;
  run([&](AVSession& s) { s.updateAudioSendBw(bw); });
  EXPECT_EQ(atxParam().audioCodec.bitrate, 32000);
  EXPECT_EQ(atxParam().sendControl.repeatNum, 2);
  EXPECT_NE(atxParam().basic.remotePort, 9999);

  KZME::AudioDeviceInfo speaker;
  speaker.name = "spk";
  run([&](AVSession& s) {
    s.setAudioDeviceParam(1, speaker);
    s.setAudioDeviceParam(7, speaker);
  });
  EXPECT_EQ(atxParam().speakerDevice, speaker);
  EXPECT_NE(atxParam().micDevice, speaker);

  open(avstest::arxRecord(audio), PROCID_ARX);
  AudioRecvParamEx changed = *avstest::arxRecord(audio);
  changed.extraDelay = 40;
  run([&](AVSession& s) {
    s.updateAudioRecvParam(changed);
    EXPECT_EQ(s.audioRecvParam().extraDelay, 0);
  });
  auto* arx = dynamic_cast<fakechains::FakeAudioRecv*>(fakes.chain("ARX"));
  ASSERT_NE(arx, nullptr);
  EXPECT_EQ(arx->param.extraDelay, 40);
}

// One reset of both RTCP sessions (one log line) per change of the ICE flag.
TEST_F(AVSessionTest, IceChangeResetsRtcpOnce) {
  make();
  open(avstest::arxRecord(audio, false), PROCID_ARX);
  EXPECT_EQ(logs.count("AVS_0: ICE state"), 0u);
  update(avstest::arxRecord(audio, true), PROCID_ARX);
  update(avstest::arxRecord(audio, true), PROCID_ARX);
  EXPECT_EQ(logs.count("AVS_0: ICE state 0 -> 1"), 1u);
  update(avstest::arxRecord(audio, false), PROCID_ARX);
  EXPECT_EQ(logs.count("AVS_0: ICE state 1 -> 0"), 1u);
  EXPECT_EQ(logs.count("AVS_0: ICE state"), 2u);
}

// Send-stream identifiers: a probe retry only on a change; under ICE every
// stream takes the ICE id and keeps its own in the next field.
TEST_F(AVSessionTest, SendStreamIdentifiers) {
  make();
  open(avstest::vtxRecord(video, {1, 2}), PROCID_VTX);
  EXPECT_EQ(owner.retries, 1);
  update(avstest::vtxRecord(video, {2, 1}), PROCID_VTX);
  EXPECT_EQ(owner.retries, 1);
  update(avstest::vtxRecord(video, {1, 2, 3}), PROCID_VTX);
  EXPECT_EQ(owner.retries, 2);
  update(avstest::vtxRecord(video, {1, 2}), PROCID_VTX);
  EXPECT_EQ(owner.retries, 3);
  run([&](AVSession& s) { s.onVtxParamChanged(*avstest::vtxRecord(video, {1, 2})); });
  EXPECT_EQ(owner.retries, 3);

  auto ice = avstest::vtxRecord(video, {1, 2}, true);
  ice->iceStreamId = 77;
  update(ice, PROCID_VTX);
  const KZME::VideoSendParam sent = vtxParam();
  ASSERT_EQ(sent.streams.size(), 2u);
  EXPECT_EQ(sent.streams.front().streamId, 77);
  EXPECT_EQ(sent.streams.front().secondId, 1);
  EXPECT_EQ(sent.streams.back().secondId, 2);
  EXPECT_EQ(owner.retries, 4);
}

// kMsgVTXStatusChange on start (the running streams), on stop (none) and on
// every new send record, changed or not.
TEST_F(AVSessionTest, VideoSendStatusEvents) {
  make(0);
  activate();
  // The controller's first decision stops the chain that is not open yet.
  settle();
  EXPECT_EQ(vtxStatus.take(), std::vector<std::string>({"2/0:"}));
  open(avstest::vtxRecord(video, {1, 2}), PROCID_VTX);
  settle();
  EXPECT_EQ(vtxStatus.take(), std::vector<std::string>({"2/0:[320x180@15][640x360@15]"}));
  run([](AVSession& s) { s.stopProcChain(PROCID_VTX); });
  settle();
  EXPECT_EQ(vtxStatus.take(), std::vector<std::string>({"2/0:"}));
  auto same = avstest::vtxRecord(video, {1, 2});
  run([&](AVSession& s) {
    s.onVtxParamChanged(*same);
    s.onVtxParamChanged(*same);
    EXPECT_EQ(s.getVtxStreamCount(), 2);
  });
  settle();
  EXPECT_EQ(vtxStatus.take(), std::vector<std::string>(2, "2/0:[320x180@15][640x360@15]"));
}

// FEC settings: the send ones always stored and applied to later VTX
// records; the receive ones only when the request could be sent.
TEST_F(AVSessionTest, FecSettings) {
  make();
  open(avstest::vtxRecord(video, {1}), PROCID_VTX);
  open(avstest::vrxRecord(video), PROCID_VRX);
  run([](AVSession& s) {
    s.setSendFec(false, 3);
    s.sendFecReq(false, 4);  // no control chain: not stored
  });
  fakes.take();
  update(avstest::vtxRecord(video, {1}), PROCID_VTX);
  EXPECT_TRUE(inOrder(fakes.take(), {"VTX.update(fecOnRetrans=0,fecNum=3)"}));
  run([&](AVSession& s) { s.onVrxParamChanged(*avstest::vrxRecord(video)); });
  auto* vrx = dynamic_cast<fakechains::FakeVideoRecv*>(fakes.chain("VRX"));
  ASSERT_NE(vrx, nullptr);
  EXPECT_EQ(vrx->param.basic.fecNum, 0);
  EXPECT_TRUE(vrx->param.basic.fecOnRetrans);

  open(avstest::h224Record(), PROCID_FECCTX);
  run([&](AVSession& s) {
    s.sendFecReq(false, 4);
    s.onVrxParamChanged(*avstest::vrxRecord(video));
  });
  EXPECT_EQ(vrx->param.basic.fecNum, 4);
  EXPECT_FALSE(vrx->param.basic.fecOnRetrans);
}

// Each control operation and the exact call it makes on the control chain.
TEST_F(AVSessionTest, ControlMessages) {
  struct Case {
    std::string name;
    std::function<void(AVSession&)> op;
    Calls expected;
  };
  McuRosterReq roster;
  roster.start = 2;
  roster.length = 6;
  roster.forced = {9, 4};
  roster.sequence = 12;
  roster.subscribed = {"31", "32"};
  StreamRequest req;
  req.pid = 8;
  const std::vector<Case> cases = {
      {"roster range", [&](AVSession& s) { s.sendMcuRosterReq(roster, true, false, false); },
       {"H224.sendLayoutPollingReq(2,6)"}},
      {"roster force", [&](AVSession& s) { s.sendMcuRosterReq(roster, false, true, false); },
       {"H224.sendForceLayoutReq(4,9)"}},
      {"roster subscribe", [&](AVSession& s) { s.sendMcuRosterReq(roster, false, false, true); },
       {"H224.sendForceRosterReq(31,32;seq=12)"}},
      {"stream request", [&](AVSession& s) { s.sendStreamReq({req}); }, {"H224.sendUdpStreamRequest(8)"}},
      {"stream info", [](AVSession& s) { s.sendVtxStreamInfo(std::vector<StreamAssignment>(2)); },
       {"H224.sendUdpStreamAssignment(2)"}},
      {"conf param", [](AVSession& s) { s.sendUdpConfParam(9, 40000, 5); }, {"H224.sendUdpConfParam(9,40000,5)"}},
      {"conf param low bits", [](AVSession& s) { s.sendUdpConfParam(0x10003, 0x2FFFF, 1); },
       {"H224.sendUdpConfParam(3,65535,1)"}},
      {"start", [](AVSession& s) { s.sendStartMediaSession(avstest::sessionParam(2, 0, true)); },
       {"H224.sendStartMediaSession(2,0001)"}},
      {"update", [](AVSession& s) { s.sendUpdateMediaSession(avstest::sessionParam(3, 0)); },
       {"H224.sendUpdateMediaSession(3,0000)"}},
      {"stop", [](AVSession& s) { s.sendStopMediaSession(2); }, {"H224.sendStopMediaSession(2)"}},
      {"fec", [](AVSession& s) { s.sendFecReq(true, 2); }, {"H224.sendFecReq(1,2)"}},
      {"session param", [](AVSession& s) { s.updateSessionParam(avstest::sessionParam(0, 0, true)); },
       {"H224.sendUpdateMediaSession(0,0001)"}},
      {"language", [](AVSession& s) { s.sendLanguage("u@x", "en"); },
       {"H224.sendBroadcast(0,{\"AudioLanguage\":\"en\",\"callUri\":\"u@x\"})"}},
  };
  make();
  open(avstest::h224Record(), PROCID_FECCTX);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.take();
    run(c.op);
    EXPECT_EQ(fakes.take(), c.expected);
  }
}

// Without a control chain: one level-0 line each and no state change but
// the solo id and the session record.
TEST_F(AVSessionTest, ControlMessagesWithoutChain) {
  make(1, 1);
  run([](AVSession& s) { s.setStreamReqTracking(true); });
  McuRosterReq roster;
  roster.subscribed = {"5"};
  roster.sequence = 3;
  StreamRequest req;
  req.pid = 8;
  run([&](AVSession& s) {
    s.sendMcuRosterReq(roster, true, true, true);
    s.sendStreamReq({req});
    s.sendVtxStreamInfo({});
    s.sendUdpConfParam(1, 2, 3);
    s.sendStartMediaSession(avstest::sessionParam(2, 0));
    s.sendStopMediaSession(2);
    s.sendFecReq(true, 1);
    s.setForceAudioSolo(8);
    s.updateSessionParam(avstest::sessionParam(1, 1, true));
    s.farEndHardwareControl(1, 2, 3);
  });
  for (const char* line :
       {"AVS_1: send mcu reoster req failed, invalied procChain", "AVS_1: send stream req failed, invalied procChain",
        "AVS_1: send vtx stream info failed, invalied procChain", "AVS_1: send dba param failed, invalied procChain",
        "AVS_1: send fec req failed, invalied procChain", "AVS_1: setFoceAudioSoloPid failed, invalied procChain",
        "AVSession feccPipline is closed, farEndHardwareControl failed"}) {
    EXPECT_EQ(logs.count(line), 1u) << line;
  }
  for (const KZPLAT::LogCapture::Line& line : logs.lines()) {
    if (line.text.find("invalied procChain") != std::string::npos) {
      EXPECT_EQ(line.level, 0) << line.text;
    }
  }
  run([](AVSession& s) { EXPECT_TRUE(s.getSessionParam().isVrxMute); });

  // Once the chain is there: no subscription was stored, the requested
  // participants were not recorded, but the solo id was.
  open(avstest::h224Record(), PROCID_FECCTX);
  fakes.take();
  update(avstest::h224Record(), PROCID_FECCTX);
  EXPECT_TRUE(inOrder(fakes.take(), {"H224.sendForceRosterReq(;seq=0)"}));
  run([&](AVSession& s) { s.sendStreamReq({req}); });
  EXPECT_EQ(fakes.take(), Calls({"H224.sendAudioRequest(8:1,8:1;0)", "H224.sendUdpStreamRequest(8)"}));
}

// The stored subscription is sent again after the control chain was
// renegotiated.
TEST_F(AVSessionTest, RosterSubscriptionResentAfterControlChainUpdate) {
  make();
  open(avstest::h224Record(), PROCID_FECCTX);
  McuRosterReq roster;
  roster.subscribed = {"41", "x", "42"};
  roster.sequence = 6;
  fakes.take();
  run([&](AVSession& s) { s.sendMcuRosterReq(roster, false, false, true); });
  EXPECT_EQ(fakes.take(), Calls({"H224.sendForceRosterReq(41,42;seq=6)"}));
  update(avstest::h224Record(), PROCID_FECCTX);
  EXPECT_EQ(fakes.take(), Calls({"H224.update", "H224.sendForceRosterReq(41,42;seq=6)"}));
}

// Content sessions follow the requested participants with an audio request:
// not for the same participants in another order, again for one more; the
// forced solo participant is added while it is among them.
TEST_F(AVSessionTest, ContentAudioRequestsAndForcedSolo) {
  make(1, 1);
  run([](AVSession& s) { s.setStreamReqTracking(true); });
  open(avstest::h224Record(), PROCID_FECCTX);
  fakes.take();
  auto requests = [](std::vector<uint32_t> pids) {
    std::vector<StreamRequest> list;
    for (uint32_t pid : pids) {
      StreamRequest r;
      r.pid = pid;
      list.push_back(r);
    }
    return list;
  };
  run([&](AVSession& s) { s.sendStreamReq(requests({5, 7})); });
  EXPECT_EQ(fakes.take(), Calls({"H224.sendAudioRequest(5:1,7:1;0)", "H224.sendUdpStreamRequest(5,7)"}));
  run([&](AVSession& s) { s.sendStreamReq(requests({7, 5})); });
  EXPECT_EQ(fakes.take(), Calls({"H224.sendUdpStreamRequest(7,5)"}));
  run([&](AVSession& s) { s.sendStreamReq(requests({7, 5, 9})); });
  EXPECT_EQ(fakes.take(), Calls({"H224.sendAudioRequest(7:1,5:1,9:1;0)", "H224.sendUdpStreamRequest(7,5,9)"}));

  run([](AVSession& s) { s.setForceAudioSolo(4); });
  EXPECT_EQ(fakes.take(), Calls({"H224.sendAudioRequest(5:1,7:1,9:1;0)"}));
  run([](AVSession& s) { s.setForceAudioSolo(4); });
  EXPECT_TRUE(fakes.take().empty());
  run([](AVSession& s) { s.setForceAudioSolo(9); });
  EXPECT_EQ(fakes.take(), Calls({"H224.sendAudioRequest(5:1,7:1,9:1,9:1;0)"}));
  run([&](AVSession& s) { s.sendStreamReq({}); });
  EXPECT_EQ(fakes.take(), Calls({"H224.sendAudioRequest(;0)", "H224.sendUdpStreamRequest()"}));
  run([](AVSession& s) { s.setForceAudioSolo(3); });
  EXPECT_EQ(fakes.take(), Calls({"H224.sendAudioRequest(;1)"}));
}

// A people session does not follow its stream requests with audio requests.
TEST_F(AVSessionTest, PeopleSessionSendsNoAudioRequest) {
  make(0, 0);
  open(avstest::h224Record(), PROCID_FECCTX);
  fakes.take();
  StreamRequest req;
  req.pid = 3;
  run([&](AVSession& s) { s.sendStreamReq({req}); });
  EXPECT_EQ(fakes.take(), Calls({"H224.sendUdpStreamRequest(3)"}));
}

// The video monitor: registered with the network monitor on the first chain
// and left by the destructor; its status changes reach the listener.
TEST_F(AVSessionTest, VideoMonitorWiring) {
  make();
  const VideoMonitor* monitor = nullptr;
  run([&](AVSession& s) { monitor = &s.videoMonitor(); });
  EXPECT_FALSE(NetworkMonitor::getInstance()->isRegistered(monitor));
  open(avstest::vrxRecord(video), PROCID_VRX);
  EXPECT_TRUE(NetworkMonitor::getInstance()->isRegistered(monitor));

  SDKLayoutResult layout;
  SDKLayoutElement entry;
  entry.layoutState = kLayoutStateNoBandwidth;
  layout.participants.push_back(entry);
  run([&](AVSession& s) { s.updateLayoutInfo(layout); });
  EXPECT_EQ(listener.statuses, std::vector<int32_t>({1}));
  EXPECT_EQ(logs.count("AVS_0: video status changed to 1"), 1u);
  run([&](AVSession& s) {
    s.setMonitorOnHold(true);
    s.updateLayoutInfo(layout);
  });
  EXPECT_EQ(listener.statuses, std::vector<int32_t>({1, 0}));

  destroy();
  EXPECT_FALSE(NetworkMonitor::getInstance()->isRegistered(monitor));
}

// Event arguments that cannot be read are logged and dropped; a payload
// change of another session is only logged.
TEST_F(AVSessionTest, EventHandlers) {
  make(0);
  processor->post(KZPLAT::Event(kMsgAudioPaylaodChanged), nullptr);
  processor->post(KZPLAT::Event(kMsgVideoSinkRequested), nullptr);
  KZPLAT::Event payload(kMsgAudioPaylaodChanged);
  AudioPayloadChangedParam record;
  record.sessionId = 1;
  record.payloadType = 99;
  payload.args.setParam(kMsgAudioPaylaodChanged, record);
  processor->post(payload, nullptr);
  settle();
  EXPECT_EQ(logs.count("get kMsgAudioPaylaodChanged param failed"), 1u);
  EXPECT_EQ(logs.count("get kMsgVideoSinkRequested param failed"), 1u);
  EXPECT_EQ(logs.count("AVS_0: audo payload changed to 99"), 1u);
}

// Teardown with started chains, queued events and a pending monitor task;
// the live count follows the sessions.
TEST_F(AVSessionTest, TeardownWithWorkPending) {
  const int32_t before = AVSession::liveCount();
  make(0);
  fakes.threaded = true;
  activate();
  open(avstest::arxRecord(audio), PROCID_ARX);
  open(avstest::atxRecord(audio), PROCID_ATX);
  open(avstest::vtxRecord(video, {1}), PROCID_VTX);
  open(avstest::vrxRecord(video), PROCID_VRX);
  open(avstest::h224Record(), PROCID_FECCTX);
  EXPECT_EQ(AVSession::liveCount(), before + 1);
  onService([&] {
    session->videoMonitor().onLocalNetworkStatusChanged(true);
    processor->post(KZPLAT::Event(kMsgVideoSinkRequested), nullptr);
    session.reset();
  });
  settle();
  EXPECT_EQ(AVSession::liveCount(), before);
  EXPECT_EQ(logs.count("get kMsgVideoSinkRequested param failed"), 0u);
  const Calls calls = fakes.take();
  for (const char* chain : {"ATX", "ARX", "VTX", "VRX", "H224"}) {
    EXPECT_EQ(avstest::countOf(calls, std::string(chain) + ".~"), 1u) << chain;
  }
}

}  // namespace
}  // namespace KZSERVICE
