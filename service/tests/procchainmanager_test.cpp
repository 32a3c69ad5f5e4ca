// The processing-chain manager with recording fake chains and real RTCP
// sessions on loopback, everything on "KZSRV_PROC" under a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/EventReport.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/EngineDeviceRecords.h"
#include "media_engine/include/IRTCPSession.h"
#include "media_engine/include/RtcpWorkQueue.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/conference/AVSessionProxy.h"
#include "service/src/conference/ProcChainManager.h"
#include "service/src/util/ParamEx.h"
#include "service/tests/ProcChainFakes.h"

namespace KZSERVICE {
namespace {

using Calls = std::vector<std::string>;

constexpr int chainTestCall = 7;
constexpr int chainTestSession = 3;

struct ChainTestQueueCall {
  void run(std::function<void()>* f) { (*f)(); }
};

// The loopback ports of one medium: ours and the peer session's.
struct ChainTestPorts {
  uint16_t local = KZPLAT::test::freeUdpPort();
  uint16_t peer = KZPLAT::test::freeUdpPort();
};

KZME::BasicParam chainTestBasic(const ChainTestPorts& ports, int rate) {
  KZME::BasicParam basic;
  basic.name = "npXX";
  basic.localIp = "127.0.0.1";
  basic.localRtcpPort = ports.local;
  basic.remoteIp = "127.0.0.1";
  basic.remoteRtcpPort = ports.peer;
  basic.cidEnable = false;
  basic.rtpSampleRate = rate;
  return basic;
}

std::shared_ptr<KZME::ProcChainParam> chainTestAtxRecord(const ChainTestPorts& ports, bool mute = false) {
  auto p = std::make_shared<AudioSendParamEx>();
  p->basic = chainTestBasic(ports, 48000);
  p->mute = mute;
  return p;
}
std::shared_ptr<KZME::ProcChainParam> chainTestArxRecord(const ChainTestPorts& ports, int rate = 48000,
                                                         int payloadType = 99) {
  auto p = std::make_shared<AudioRecvParamEx>();
  p->basic = chainTestBasic(ports, rate);
  p->basic.localPayloadType = payloadType;
  return p;
}
std::shared_ptr<KZME::ProcChainParam> chainTestVtxRecord(const ChainTestPorts& ports) {
  auto p = std::make_shared<VideoSendParamEx>();
  p->basic = chainTestBasic(ports, 90000);
  return p;
}
std::shared_ptr<KZME::ProcChainParam> chainTestVrxRecord(const ChainTestPorts& ports, int rate = 90000) {
  auto p = std::make_shared<VideoRecvParamEx>();
  p->basic = chainTestBasic(ports, rate);
  return p;
}
std::shared_ptr<KZME::ProcChainParam> chainTestH224Record() { return std::make_shared<H224ParamEx>(); }

// Counts the reports a peer session receives and keeps the last one.
class ChainTestPeerObserver : public KZNW::IRTCPSessionObserver {
 public:
  void onRtcpReportReceived(KZNW::IRTCPSession*, const KZNW::RtpStatisticsMap&,
                            const KZNW::RtpStatisticsMap& recv) override {
    std::lock_guard<std::mutex> lock(_m);
    ++_reports;
    _lastRecv = recv;
    _cv.notify_all();
  }
  bool waitReports(int count) {
    std::unique_lock<std::mutex> lock(_m);
    return _cv.wait_for(lock, std::chrono::seconds(10), [&] { return _reports >= count; });
  }
  int reports() {
    std::lock_guard<std::mutex> lock(_m);
    return _reports;
  }
  KZNW::RtpStatisticsMap lastRecv() {
    std::lock_guard<std::mutex> lock(_m);
    return _lastRecv;
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  int _reports = 0;
  KZNW::RtpStatisticsMap _lastRecv;
};

class ProcChainManagerTest : public ::testing::Test {
 public:
  ProcChainManagerTest() {
    // The RTCP queue runs on the manual clock too.
    KZNW::RtcpWorkQueue::getInstance().stop();
    clock.emplace();
    KZNW::RtcpWorkQueue::getInstance().start();
    fakechains::world() = &fakes;
    processor = std::make_unique<KZMessageProcessor>();
  }
  ~ProcChainManagerTest() override {
    destroyManager();
    proxy.reset();
    processor.reset();
    fakechains::world() = nullptr;
    KZNW::RtcpWorkQueue::getInstance().stop();
    clock.reset();
    KZNW::RtcpWorkQueue::getInstance().start();
  }

  void onService(std::function<void()> f) {
    ChainTestQueueCall call;
    KZPLAT_POST_AND_WAIT(*processor->getWorkQueue(), false, &call, &ChainTestQueueCall::run, &f);
  }
  void makeManager(bool withProxy = false, bool statisticsFlag = false) {
    destroyManager();
    if (withProxy && !proxy) proxy = std::make_unique<AVSessionProxy>(processor.get(), chainTestCall, chainTestSession, 0);
    onService([&] {
      manager = std::make_unique<ProcChainManager>(chainTestCall, chainTestSession, processor.get(), proxy.get(),
                                                   statisticsFlag);
      manager->setFactoriesForTest(fakechains::fakeFactories());
    });
  }
  void destroyManager() {
    if (manager) onService([&] { manager.reset(); });
  }
  void open(std::shared_ptr<KZME::ProcChainParam> param, int procId) {
    onService([&] { manager->openProcChain(param, procId); });
  }
  void update(std::shared_ptr<KZME::ProcChainParam> param, int procId) {
    onService([&] { manager->updateProcChain(param, procId); });
  }
  void openAll() {
    open(chainTestArxRecord(audio), PROCID_ARX);
    open(chainTestAtxRecord(audio), PROCID_ATX);
    open(chainTestVtxRecord(video), PROCID_VTX);
    open(chainTestVrxRecord(video), PROCID_VRX);
  }
  // Moves the clock; the timers due by then run before it returns.
  void advance(uint64_t ms) {
    clock->advanceMs(ms);
    processor->getWorkQueue()->settleTimersForTest();
    onService([] {});
  }
  void postReport(int kind, const KZNW::RtpStatisticsMap& recv, const KZNW::RtpStatisticsMap& send = {},
                  int callId = chainTestCall, int sessionId = chainTestSession) {
    RtcpReportReceivedParam report;
    report.confId = callId;
    report.sessionId = sessionId;
    onService([&] {
      KZNW::IRTCPSession* session = kind == 0 ? manager->getAudioRtcpSession() : manager->getVideoRtcpSession();
      report.rtcpSession = reinterpret_cast<KZNW::IRTCPSession*>(static_cast<uintptr_t>(session->getSessionHandle()));
    });
    report.sendStatistics = send;
    report.recvStatistics = recv;
    processor->postSync(makeServiceEvent(kMsgRtcpReportReceived, report), nullptr);
  }

  std::optional<KZPLAT::ManualClock> clock;
  KZPLAT::LogCapture logs;
  fakechains::World fakes;
  ChainTestPorts audio;
  ChainTestPorts video;
  std::unique_ptr<KZMessageProcessor> processor;
  std::unique_ptr<AVSessionProxy> proxy;
  std::unique_ptr<ProcChainManager> manager;
};

// One RTCP session per medium, shared by its send and receive chains; the
// chains are linked after every open; a second open of a chain keeps it.
TEST_F(ProcChainManagerTest, OpensLinksAndSharesOneRtcpSessionPerMedium) {
  makeManager(true);
  open(chainTestArxRecord(audio), PROCID_ARX);
  EXPECT_EQ(fakes.take(), Calls({"ARX.create"}));
  EXPECT_EQ(logs.count("reuse rtcp session with PVRX (session: 3)"), 0u);

  open(chainTestAtxRecord(audio), PROCID_ATX);
  EXPECT_EQ(fakes.take(), Calls({"ATX.create", "ARX.update(localSendMute=0)", "ARX.setPeerProcChain(ATX)",
                                 "ATX.setPeerProcChain(ARX)"}));
  EXPECT_EQ(logs.count("reuse rtcp session with PVRX (session: 3)"), 1u);
  EXPECT_TRUE(logs.contains("=====> ProcChainManager::openATX enter (session: 3)"));
  EXPECT_TRUE(logs.contains("=====> ProcChainManager::openATX exit (session: 3)"));

  KZNW::IRTCPSession* audioSession = nullptr;
  KZNW::IRTCPSession* videoSession = nullptr;
  onService([&] {
    audioSession = manager->getAudioRtcpSession();
    videoSession = manager->getVideoRtcpSession();
  });
  ASSERT_NE(audioSession, nullptr);
  EXPECT_EQ(videoSession, nullptr);
  EXPECT_TRUE(logs.contains("not find rtcp video session in call 7!"));
  EXPECT_EQ(fakes.sessionsGiven["ATX"], audioSession);
  EXPECT_EQ(fakes.sessionsGiven["ARX"], audioSession);
  EXPECT_EQ(fakes.callbacksGiven["ATX"], static_cast<KZME::IAudioSendProcChainCallbacks*>(proxy.get()));
  EXPECT_EQ(fakes.callbacksGiven["ARX"], static_cast<KZME::IAudioRecvProcChainCallbacks*>(proxy.get()));
  EXPECT_EQ(static_cast<fakechains::FakeAudioSend*>(fakes.chain("ATX"))->param.basic.sessionID, chainTestSession);

  open(chainTestVrxRecord(video), PROCID_VRX);
  EXPECT_EQ(fakes.take(), Calls({"VRX.create", "VRX.setAudioRecvProcChain(ARX)", "ARX.setPeerProcChain(ATX)",
                                 "ATX.setPeerProcChain(ARX)"}));
  open(chainTestVtxRecord(video), PROCID_VTX);
  EXPECT_EQ(fakes.take(), Calls({"VTX.create", "VRX.setVideoSendProcChain(VTX)", "VRX.setAudioRecvProcChain(ARX)",
                                 "ARX.setPeerProcChain(ATX)", "ATX.setPeerProcChain(ARX)"}));
  onService([&] { EXPECT_NE(manager->getVideoRtcpSession(), audioSession); });
  EXPECT_EQ(fakes.sessionsGiven["VTX"], fakes.sessionsGiven["VRX"]);

  // A second open keeps the first chain; the shared session still takes the record.
  fakechains::FakeChain* first = fakes.chain("ATX");
  open(chainTestAtxRecord(audio), PROCID_ATX);
  EXPECT_EQ(fakes.chain("ATX"), first);
  EXPECT_TRUE(logs.contains("ATX procChain alreay opened (session: 3)"));
  EXPECT_EQ(logs.count("reuse rtcp session with PVRX (session: 3)"), 3u);
}

// The far-end camera chain lives under PROCID_FECCTX whichever of its two ids
// opened it; a second open updates it.
TEST_F(ProcChainManagerTest, FarEndCameraChainIsKeptUnderItsSendId) {
  makeManager();
  open(chainTestH224Record(), PROCID_FECCRX);
  EXPECT_EQ(fakes.take(), Calls({"H224.create"}));
  onService([&] {
    EXPECT_NE(manager->getProcChain(PROCID_FECCTX), nullptr);
    EXPECT_EQ(manager->getProcChain(PROCID_FECCRX), nullptr);
    manager->startProcChain(PROCID_FECCRX);
  });
  EXPECT_TRUE(logs.contains("procChain is not opened (session: 3, procChain: PROCID_FECCRX)"));
  EXPECT_TRUE(fakes.take().empty());

  open(chainTestH224Record(), PROCID_FECCTX);
  update(chainTestH224Record(), PROCID_FECCRX);
  EXPECT_EQ(fakes.take(), Calls({"H224.update", "H224.update"}));
  EXPECT_TRUE(logs.contains("H224TX procChain alreay opened (session: 3), updata param."));

  onService([&] { manager->closeProcChain(PROCID_FECCRX); });
  EXPECT_TRUE(logs.contains("call 7 procChain PROCID_FECCRX is not opened"));
  onService([&] { manager->closeProcChain(PROCID_FECCTX); });
  EXPECT_EQ(fakes.take(), Calls({"H224.stop", "H224.~"}));
  update(chainTestH224Record(), PROCID_FECCTX);
  EXPECT_TRUE(logs.contains("h224 procChain is not opened (session: 3)"));
}

// A missing record (what the converter gives for ids 5 and 6) or one of
// another chain's kind opens and updates nothing.
TEST_F(ProcChainManagerTest, MissingOrForeignRecordsAreIgnored) {
  makeManager();
  const struct {
    int procId;
    std::shared_ptr<KZME::ProcChainParam> param;
  } cases[] = {
      {PROCID_ATX, nullptr},           {PROCID_ATX, chainTestVtxRecord(video)}, {PROCID_ARX, chainTestAtxRecord(audio)},
      {PROCID_VTX, nullptr},           {PROCID_VRX, chainTestH224Record()},     {PROCID_FECCTX, chainTestArxRecord(audio)},
      {PROCID_FECCRX, nullptr},        {PROCID_ALL, chainTestAtxRecord(audio)}, {9, chainTestAtxRecord(audio)},
  };
  for (const auto& c : cases) {
    open(c.param, c.procId);
    update(c.param, c.procId);
  }
  EXPECT_TRUE(fakes.take().empty());
  onService([&] {
    for (int id = 0; id <= PROCID_ALL; ++id) EXPECT_EQ(manager->getProcChain(id), nullptr) << id;
    EXPECT_EQ(manager->getAudioRtcpSession(), nullptr);
  });
  EXPECT_EQ(logs.count("ignored, no matching record"), 14u);
}

// Start and stop by id; the started flags follow the id even for chains
// that are not open.
TEST_F(ProcChainManagerTest, StartAndStopSetTheFlagsOfTheirIds) {
  makeManager();
  open(chainTestVrxRecord(video), PROCID_VRX);
  fakes.take();
  onService([&] { manager->startProcChain(PROCID_ALL); });
  EXPECT_EQ(fakes.take(), Calls({"VRX.start"}));
  onService([&] {
    EXPECT_TRUE(manager->isATXStarted() && manager->isARXStarted() && manager->isVTXStarted() &&
                manager->isVRXStarted());
    manager->stopProcChain(PROCID_VTX);
    EXPECT_FALSE(manager->isVTXStarted());
    EXPECT_TRUE(manager->isATXStarted() && manager->isARXStarted() && manager->isVRXStarted());
  });
  EXPECT_TRUE(logs.contains("procChain is not opened (session: 3, procChain: PROCID_VTX)"));
  onService([&] { manager->stopProcChain(PROCID_ALL); });
  EXPECT_EQ(fakes.take(), Calls({"VRX.stop"}));
  onService([&] {
    EXPECT_FALSE(manager->isATXStarted() || manager->isARXStarted() || manager->isVTXStarted() ||
                 manager->isVRXStarted());
  });
  EXPECT_TRUE(logs.contains("=====> ProcChainManager::stopProcChain exit (session: 3, procChain: PROCID_ALL)"));
}

// Closing drops exactly the links to and from the closed chain before it
// goes; closing all and destroying the manager unlink everything first.
TEST_F(ProcChainManagerTest, ClosingUnlinksBeforeDeleting) {
  const struct {
    int procId;  // -1: destroy the manager
    Calls calls;
  } cases[] = {
      {PROCID_ATX, {"ARX.setPeerProcChain(null)", "ATX.setPeerProcChain(null)", "ATX.stop", "ATX.~"}},
      {PROCID_ARX,
       {"VRX.setAudioRecvProcChain(null)", "ATX.setPeerProcChain(null)", "ARX.setPeerProcChain(null)", "ARX.stop",
        "ARX.~"}},
      {PROCID_VTX, {"VRX.setVideoSendProcChain(null)", "VTX.stop", "VTX.~"}},
      {PROCID_VRX, {"VRX.setAudioRecvProcChain(null)", "VRX.setVideoSendProcChain(null)", "VRX.stop", "VRX.~"}},
      {PROCID_ALL,
       {"VRX.setAudioRecvProcChain(null)", "VRX.setVideoSendProcChain(null)", "ARX.setPeerProcChain(null)",
        "ATX.setPeerProcChain(null)", "ATX.stop", "ATX.~", "ARX.stop", "ARX.~", "VTX.stop", "VTX.~", "VRX.stop",
        "VRX.~"}},
      {-1,
       {"VRX.setAudioRecvProcChain(null)", "VRX.setVideoSendProcChain(null)", "ARX.setPeerProcChain(null)",
        "ATX.setPeerProcChain(null)", "ATX.stop", "ATX.~", "ARX.stop", "ARX.~", "VTX.stop", "VTX.~", "VRX.stop",
        "VRX.~"}},
  };
  for (const auto& c : cases) {
    audio = ChainTestPorts();
    video = ChainTestPorts();
    makeManager();
    openAll();
    onService([&] { manager->startProcChain(PROCID_ALL); });
    fakes.take();
    if (c.procId < 0) {
      destroyManager();
    } else {
      onService([&] {
        manager->closeProcChain(c.procId);
        EXPECT_FALSE(c.procId == PROCID_ALL && manager->isVRXStarted());
      });
    }
    EXPECT_EQ(fakes.take(), c.calls) << c.procId;
  }
  EXPECT_TRUE(logs.contains("ProcChainManager::closeAllProcChains"));
}

// Started chains whose threads keep calling their linked siblings: the
// manager's destruction must not delete a chain a running sibling still
// calls (ASan) nor race with the threads (TSan).
TEST_F(ProcChainManagerTest, DestructionWithRunningLinkedChains) {
  fakes.threaded = true;
  makeManager();
  openAll();
  onService([&] { manager->startProcChain(PROCID_ALL); });
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    std::lock_guard<std::mutex> lock(fakes.m);
    return fakes.chains.size() == 4 && fakes.chains["ATX"]->pokes() > 0 && fakes.chains["ARX"]->pokes() > 0 &&
           fakes.chains["VTX"]->pokes() > 0;
  }));
  destroyManager();
  EXPECT_TRUE(fakes.chains.empty());
}

// The switch to TCP reaches the control chain first, then each medium's
// receive and send chains in the order of the RTCP sessions.
TEST_F(ProcChainManagerTest, NoMediaSwitchesTheChainsToTcpInOrder) {
  makeManager();
  openAll();
  open(chainTestH224Record(), PROCID_FECCTX);
  fakes.take();
  kMsgNoMediaUseTcpParam param;
  param.useTcp = true;
  processor->postSync(makeServiceEvent(kMsgNoMediaUseTcp, param), nullptr);
  EXPECT_EQ(fakes.take(),
            Calls({"H224.useTcp(1)", "ARX.setTcp(1)", "ATX.setTcp(1)", "VRX.setTcp(1)", "VTX.setTcp(1)"}));

  processor->postSync(KZPLAT::Event(kMsgNoMediaUseTcp), nullptr);
  EXPECT_TRUE(fakes.take().empty());
  EXPECT_TRUE(logs.contains("handleNoMediaUseTcp get kMsgNoMediaUseTcp param failed"));
}

// Each forwarding operation reaches its chain with the caller's arguments
// and logs; without the chain it logs its failure line (where it has one).
TEST_F(ProcChainManagerTest, ForwardingOperationsReachTheirChains) {
  const struct {
    std::function<void(ProcChainManager&)> call;
    Calls calls;
    const char* openLog;
    const char* closedLog;
  } cases[] = {
      {[](ProcChainManager& m) { m.setAudioEvent("ring"); }, {"ATX.setAudioEvent(ring)"},
       "setAudioEvent succeed (event: ring)", "setAudioEvent failed (event: ring)"},
      {[](ProcChainManager& m) { m.setAudioFeature(1, 0x1f, 40); }, {"ATX.setAudioFeature(1,31,40)"},
       "setAudioFeature succeed (aecMode: 1, audioFeature: 0x1f, initDelay 40)",
       "setAudioFeature failed (aecMode: 1, audioFeature: 0x1f, initDelay 40)"},
      {[](ProcChainManager& m) { m.setAudioInDRCParam(6); }, {"ATX.setAudioInDRCParam(6)"},
       "ProcChainManager::setAudioInDRCParam succeed", nullptr},
      {[](ProcChainManager& m) { m.enableAEDumper("/tmp/ae", 20); }, {"ATX.enableAEDumper(/tmp/ae,20)"},
       "ProcChainManager::enableAEDumper path(/tmp/ae) capacity(20MB) succeed", nullptr},
      {[](ProcChainManager& m) { m.disableAEDumper(); }, {"ATX.disableAEDumper"},
       "ProcChainManager::disableAEDumper succeed", nullptr},
      {[](ProcChainManager& m) { m.markAEDumper(); }, {"ATX.markAEDumper"}, "ProcChainManager::markAEDumper succeed",
       nullptr},
      {[](ProcChainManager& m) { m.enableAudioDecisionDump(true, false); }, {"ATX.enableAudioDecisionDump(1,0)"},
       "ProcChainManager::enableAudioDecisionDump succeed enabled 1 enableTerminalLifeCycleLoop 0", nullptr},
      {[](ProcChainManager& m) { m.audioConfigUpdate(); }, {"ATX.audioConfigUpdate"}, nullptr,
       "audioConfigUpdate failed."},
      {[](ProcChainManager& m) { m.setAudioDeviceEvent(2, KZME::AudioDeviceEvent()); },
       {"ATX.notifyAudioDeviceEvent(2)"}, "set audio device evnet, type(2) succeed (session: 3)", nullptr},
      {[](ProcChainManager& m) { m.resetRecvProcChain(); }, {"ATX.resetRecvProcChain"}, nullptr, nullptr},
      {[](ProcChainManager& m) { m.forwardAudioSendValue(9); }, {"ATX.setAudioSendValue(9)"}, nullptr, nullptr},
      {[](ProcChainManager& m) { m.startPlaySound("a.wav"); }, {"ARX.startPlaySound(a.wav)"},
       "startPlaySound succeed (file: a.wav)", "startPlaySound failed (file: a.wav)"},
      {[](ProcChainManager& m) { m.stopPlaySound("a.wav"); }, {"ARX.stopPlaySound(a.wav)"},
       "stopPlaySound succeed (file: a.wav)", "stopPlaySound failed (file: a.wav)"},
      {[](ProcChainManager& m) { m.setMediaFileShareOnlyMode(true); }, {"ARX.setMediaFileShareOnlyMode(1)"},
       "setMediaFileShareOnlyMode", "setMediaFileShareOnlyMode failed, ARX not found (session: 3)"},
      {[](ProcChainManager& m) { m.setLipSyncEnabled(true); }, {"VRX.setLipSyncEnabled(1)"},
       "set LipSyncEnabled = 1 succeed (session: 3)", "set LipSyncEnabled = 1 failed (session: 3)"},
      {[](ProcChainManager& m) { m.setRateDistortionEnabled(false); }, {"VTX.enableVidEncRD(0)"},
       "set RateDistortionEnabled = 0 succeed (session: 3)", "set RateDistortionEnabled = 0 failed (session: 3)"},
      {[](ProcChainManager& m) { m.sendFecPkt(false, 3); }, {"VTX.update(fecOnRetrans=0,fecNum=3)"}, nullptr,
       "ProcChainManager::sendFecPkt null vtx"},
      {[](ProcChainManager& m) { m.sendBroadcastMsg(2, "hi"); }, {"H224.sendBroadcast(2,hi)"}, nullptr,
       "sendBroadcastMsg not find proc"},
      // Fields wider than the message's are sent at their largest value.
      {[](ProcChainManager& m) {
         m.sendEntryList({{7, 3, 2, "lost"}, {70000, 300, 1, ""}, {12, 80000, 300, "x"}});
       },
       {"H224.sendEventReport(7:2:3:lost,65535:1:300:,12:255:65535:x)"}, nullptr, nullptr},
      {[](ProcChainManager& m) {
         m.forceSendAllIDR(static_cast<KZME::IVideoSendProcChain*>(m.getProcChain(PROCID_VTX)));
         m.requestAllIDR(static_cast<KZME::IVideoRecvProcChain*>(m.getProcChain(PROCID_VRX)));
       },
       {"VTX.forceSendAllIDR", "VRX.requestAllIDR"}, nullptr, nullptr},
      {[](ProcChainManager& m) { m.mediaFileStart(); },
       {"VTX.changedDataSource(1)", "ATX.enableMediaFileDataSource(1)", "ARX.enableMediaFilePlay(1)"},
       "mediaFileStart ARX enableMediaFilaPlay 1", "mediaFileStart PVTX data source (session: 3) not found"},
      {[](ProcChainManager& m) { m.mediaFileStop(); },
       {"VTX.changedDataSource(0)", "ATX.enableMediaFileDataSource(0)", "ARX.enableMediaFilePlay(0)"},
       "mediaFileStop ATX disable media file data source 0", "mediaFileStop ARX (session: 3) not found"},
  };
  makeManager();
  for (const auto& c : cases) {
    logs.clear();
    onService([&] { c.call(*manager); });
    EXPECT_TRUE(fakes.take().empty());
    if (c.closedLog) {
      EXPECT_TRUE(logs.contains(c.closedLog)) << c.closedLog;
    }
  }
  openAll();
  open(chainTestH224Record(), PROCID_FECCTX);
  fakes.take();
  for (const auto& c : cases) {
    logs.clear();
    onService([&] { c.call(*manager); });
    EXPECT_EQ(fakes.take(), c.calls);
    if (c.openLog) {
      EXPECT_TRUE(logs.contains(c.openLog)) << c.openLog;
    }
  }
}

// A probe needs its chain open: without it the request is dropped after
// the assertion's report.
TEST_F(ProcChainManagerTest, ProbeRequestsNeedTheirChain) {
  makeManager();
  onService([&] {
    manager->sendProbe(true, true, 300000, 5, false, 77);
    manager->sendProbe(false, true, 300000, 5, false, 77);
  });
  EXPECT_TRUE(logs.contains("ATX is not opened (session: 3)"));
  EXPECT_TRUE(logs.contains("VTX is not opened (session: 3)"));
  openAll();
  fakes.take();
  onService([&] {
    manager->sendProbe(true, true, 300000, 70000, false, 77);
    manager->sendProbe(false, false, 200000, 70000, true, 78);
  });
  EXPECT_EQ(fakes.take(), Calls({"ATX.onProbeRequestMessage(1,300000,4464,0,77)",
                                 "VTX.onProbeRequestMessage(0,200000,70000,1,78)"}));
  EXPECT_TRUE(logs.contains("ProcChainManager send probe a=1, br=300000"));
}

// The microphone mute of the audio send record reaches the audio receive
// chain once per change, also through its own later updates.
TEST_F(ProcChainManagerTest, SendMuteReachesTheAudioReceiveChain) {
  makeManager();
  open(chainTestAtxRecord(audio, true), PROCID_ATX);
  EXPECT_TRUE(logs.contains("ARX procChain is not opened (session: 3)"));
  open(chainTestArxRecord(audio), PROCID_ARX);
  fakes.take();
  update(chainTestArxRecord(audio), PROCID_ARX);
  EXPECT_EQ(fakes.take(), Calls({"ARX.update(localSendMute=1)"}));
  update(chainTestAtxRecord(audio, true), PROCID_ATX);
  EXPECT_EQ(fakes.take(), Calls({"ATX.update(mute=1)"}));
  update(chainTestAtxRecord(audio, false), PROCID_ATX);
  EXPECT_EQ(fakes.take(), Calls({"ATX.update(mute=0)", "ARX.update(localSendMute=0)"}));
}

// The video send extra value is kept for a chain opened later.
TEST_F(ProcChainManagerTest, VideoSendExtraValueReachesALaterChain) {
  makeManager();
  onService([&] { manager->setVTXExtraParam(5); });
  open(chainTestVtxRecord(video), PROCID_VTX);
  EXPECT_EQ(fakes.take(), Calls({"VTX.create", "VTX.updateEx(5,1)"}));
  onService([&] { manager->setVTXExtraParam(6); });
  EXPECT_EQ(fakes.take(), Calls({"VTX.updateEx(6,1)"}));
}

// The queries: statistics marked with the flag and logged at most every
// 10 s, the chains' records, and the send reports of started chains only.
TEST_F(ProcChainManagerTest, Queries) {
  makeManager(false, true);
  open(chainTestAtxRecord(audio), PROCID_ATX);
  open(chainTestArxRecord(audio), PROCID_ARX);
  auto vrx = std::make_shared<VideoRecvParamEx>();
  vrx->basic = chainTestBasic(video, 90000);
  vrx->flags = 99;
  open(vrx, PROCID_VRX);
  open(chainTestVtxRecord(video), PROCID_VTX);

  clock->advanceMs(10000);
  for (int round = 0; round < 2; ++round) {
    onService([&] {
      ProcChainReportStatistics s = manager->dumpStatistics();
      ASSERT_EQ(s.audioSend.size(), 1u);
      ASSERT_EQ(s.audioRecv.size(), 2u);
      ASSERT_EQ(s.videoSend.size(), 1u);
      ASSERT_EQ(s.videoRecv.size(), 1u);
      EXPECT_TRUE(s.audioSend[0].isFirst && s.audioRecv[1].isFirst && s.videoSend[0].isFirst &&
                  s.videoRecv[0].isFirst);
    });
  }
  EXPECT_EQ(logs.count("Stat for session 3\n"), 1u);
  advance(10000);
  onService([&] { manager->dumpStatistics(); });
  EXPECT_EQ(logs.count("Stat for session 3\n"), 2u);
  // The chains' rates run from one query to the next: a reader within a
  // second of the last one gets that one's figures, not the rates of the
  // moment between.
  const int queries = fakes.vtxReportQueries;
  advance(999);
  onService([&] { manager->dumpStatistics(); });
  EXPECT_EQ(fakes.vtxReportQueries, queries);
  advance(1);
  onService([&] { manager->dumpStatistics(); });
  EXPECT_EQ(fakes.vtxReportQueries, queries + 1);

  onService([&] {
    EXPECT_EQ(manager->getProcChainParams().videoRecv.flags, 99);
    EXPECT_EQ(manager->getProcChainParams().videoRecv.basic.sessionID, chainTestSession);
    SendReportStatistics none = manager->getSendReportStatistics();
    EXPECT_EQ(none.audio.sendBitrate, 0u);
    EXPECT_EQ(none.video.sendBitrate, 0u);
    manager->startProcChain(PROCID_ATX);
    EXPECT_EQ(manager->getSendReportStatistics().audio.sendBitrate, 64000u);
    EXPECT_EQ(manager->getSendReportStatistics().video.sendBitrate, 0u);
    manager->startProcChain(PROCID_VTX);
    EXPECT_EQ(manager->getSendReportStatistics().video.sendBitrate, 1500000u);
  });
}

// Every 2000 ms each RTCP session sends one report built from its chains'
// statistics, which the peer session receives; a report from the peer comes
// back through the proxy's event into the chains.
TEST_F(ProcChainManagerTest, ReportTimerSendsOneReportPerSessionToThePeer) {
  const uint64_t ntp = KZME::EngineConfig::getInstance().getNtpTime();
  fakes.atxStreams[0x1000].rtp.s_packets = 10;
  fakes.atxStreams[0x1000].rtp.s_bytes = 1000;
  fakes.atxStreams[0x1000].rtp.s_ntpTimestamp = ntp;
  fakes.vtxStreams[0x2000].rtp.s_packets = 30;
  fakes.vtxStreams[0x2000].rtp.s_bytes = 30000;
  fakes.vtxStreams[0x2000].rtp.s_ntpTimestamp = ntp;
  fakes.arxStreams[0x5000].rtp.r_packets = 95;

  auto peerParam = [](const ChainTestPorts& ports, int kind) {
    KZNW::RTCPSessionParam p;
    p.name = "peer" + std::to_string(kind);
    p.mediaType = kind;
    p.keepaliveInterval = 0;
    p.localAddr = "127.0.0.1";
    p.localPort = ports.peer;
    p.remoteAddr = "127.0.0.1";
    p.remotePort = ports.local;
    p.channelIdEnabled = false;
    return p;
  };
  ChainTestPeerObserver audioPeer;
  ChainTestPeerObserver videoPeer;
  std::unique_ptr<KZNW::IRTCPSession> audioPeerSession = KZNW::createRTCPSession(peerParam(audio, 0), true);
  std::unique_ptr<KZNW::IRTCPSession> videoPeerSession = KZNW::createRTCPSession(peerParam(video, 1), true);
  audioPeerSession->addObserver(&audioPeer);
  videoPeerSession->addObserver(&videoPeer);

  makeManager(true);
  advance(2000);  // no session yet: nothing to send
  openAll();
  fakes.take();
  for (int tick = 1; tick <= 2; ++tick) {
    advance(2000);
    ASSERT_TRUE(audioPeer.waitReports(tick));
    ASSERT_TRUE(videoPeer.waitReports(tick));
  }
  EXPECT_EQ(audioPeer.reports(), 2);
  EXPECT_EQ(videoPeer.reports(), 2);
  const KZNW::RtpStatisticsMap audioSeen = audioPeer.lastRecv();
  ASSERT_EQ(audioSeen.count(0x1000), 1u);
  EXPECT_EQ(audioSeen.at(0x1000).s_packets, 10u);
  EXPECT_EQ(audioSeen.at(0x1000).s_bytes, 1000u);
  const KZNW::RtpStatisticsMap videoSeen = videoPeer.lastRecv();
  ASSERT_EQ(videoSeen.count(0x2000), 1u);
  EXPECT_EQ(videoSeen.at(0x2000).s_packets, 30u);

  // The peer's sender report reaches the receive chain of its medium.
  KZME::RTPStreamStatistics peerStream;
  peerStream.s_packets = 1;
  peerStream.s_ntpTimestamp = ntp;
  videoPeerSession->sendReport({{0x9000, peerStream}}, {});
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    std::lock_guard<std::mutex> lock(fakes.m);
    for (const std::string& call : fakes.calls) {
      if (call == "VRX.onRtcpReport(1)") return true;
    }
    return false;
  }));
  onService([] {});
  Calls calls = fakes.take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ARX.onRtcpReport(1)"), 0);

  audioPeerSession->removeObserver(&audioPeer);
  videoPeerSession->removeObserver(&videoPeer);
  destroyManager();
}

KZNW::RtpStatisticsMap chainTestSenderReport(uint64_t ntpMs, uint32_t rtp) {
  KZME::RTPStreamStatistics s;
  s.s_ntpTimestamp = ntpMs * KZME::EngineConfig::kNtpUnitsPerMs;
  s.s_rtpTimestamp = rtp;
  return {{0x4242, s}};
}

// The audio/video offset from the two media's sender reports, stamped on the
// codec clocks (Opus 48 kHz, video 90 kHz) while the records give the media
// packets' millisecond rate: only changes beyond 10 ms reach the video
// receive chain, both signs count, and reports of other calls, sessions or
// media are ignored.
TEST_F(ProcChainManagerTest, AvSyncOffsetFromSenderReports) {
  makeManager();
  open(chainTestArxRecord(audio, 1000, 99), PROCID_ARX);
  open(chainTestVrxRecord(video, 1000), PROCID_VRX);
  fakes.take();
  const uint64_t base = 3600000;
  const auto a = [](uint32_t ms) { return ms * 48; };
  const auto v = [](uint32_t ms) { return ms * 90; };

  postReport(0, chainTestSenderReport(base, a(50000)), chainTestSenderReport(base, 1));
  EXPECT_EQ(fakes.take(), Calls({"ARX.onRtcpReport(1)"}));
  postReport(1, chainTestSenderReport(base, v(50000 - 8)));
  EXPECT_EQ(fakes.take(), Calls({"VRX.onRtcpReport(1)"}));
  postReport(1, chainTestSenderReport(base, v(50000 - 15)));
  EXPECT_EQ(fakes.take(), Calls({"VRX.onRtcpReport(1)", "VRX.setAvSyncOffset(15)"}));
  postReport(1, chainTestSenderReport(base, v(50000 - 20)));
  EXPECT_EQ(fakes.take(), Calls({"VRX.onRtcpReport(1)"}));

  // Audio sent earlier than video by the NTP clock, and audio's RTP time
  // behind video's: both give signed offsets.
  postReport(0, chainTestSenderReport(base - 100, a(50000)));
  postReport(1, chainTestSenderReport(base, v(50000)));
  EXPECT_EQ(fakes.take(), Calls({"ARX.onRtcpReport(1)", "VRX.onRtcpReport(1)", "VRX.setAvSyncOffset(100)"}));
  postReport(0, chainTestSenderReport(base, a(50000)));
  postReport(1, chainTestSenderReport(base, v(50030)));
  EXPECT_EQ(fakes.take(), Calls({"ARX.onRtcpReport(1)", "VRX.onRtcpReport(1)", "VRX.setAvSyncOffset(-30)"}));

  // A video stream without a sender report yet (NTP time 0): no offset.
  postReport(0, chainTestSenderReport(base, a(50000)));
  postReport(1, chainTestSenderReport(0, 0));
  EXPECT_EQ(fakes.take(), Calls({"ARX.onRtcpReport(1)", "VRX.onRtcpReport(1)"}));

  // Foreign call or session: ignored.
  postReport(1, chainTestSenderReport(base, 40000), {}, chainTestCall + 1);
  postReport(1, chainTestSenderReport(base, 40000), {}, chainTestCall, chainTestSession + 1);
  EXPECT_TRUE(fakes.take().empty());
  // A session that is none of ours: ignored, and never called.
  RtcpReportReceivedParam stranger;
  stranger.confId = chainTestCall;
  stranger.sessionId = chainTestSession;
  stranger.rtcpSession = reinterpret_cast<KZNW::IRTCPSession*>(uintptr_t{0x10});
  stranger.recvStatistics = chainTestSenderReport(base, 1);
  processor->postSync(makeServiceEvent(kMsgRtcpReportReceived, stranger), nullptr);
  processor->postSync(KZPLAT::Event(kMsgRtcpReportReceived), nullptr);
  EXPECT_TRUE(fakes.take().empty());
  EXPECT_TRUE(logs.contains("get kMsgRtcpReportReceived param failed"));
}

// Each audio codec's report clock, whatever rate the receive records give:
// audio 100 ms ahead of video at the same NTP time is an offset of 100.
TEST_F(ProcChainManagerTest, AvSyncOffsetOnEachCodecClock) {
  struct Clock {
    int payloadType;
    uint32_t kHz;
  };
  for (const int recordRate : {1000, 48000}) {
    for (const Clock clock : {Clock{0, 8}, Clock{9, 16}, Clock{113, 32}, Clock{99, 48}}) {
      audio = ChainTestPorts();
      video = ChainTestPorts();
      makeManager();
      open(chainTestArxRecord(audio, recordRate, clock.payloadType), PROCID_ARX);
      open(chainTestVrxRecord(video, recordRate == 1000 ? 1000 : 90000), PROCID_VRX);
      fakes.take();
      postReport(0, chainTestSenderReport(7200000, 60100 * clock.kHz));
      postReport(1, chainTestSenderReport(7200000, 60000 * 90));
      EXPECT_EQ(fakes.take(), Calls({"ARX.onRtcpReport(1)", "VRX.onRtcpReport(1)", "VRX.setAvSyncOffset(100)"}))
          << "pt " << clock.payloadType << ", record rate " << recordRate;
    }
  }
}

// Senders stamp their reports with their clock's milliseconds times the
// codec's kHz, which wraps at 2^32 every 13 h at 90 kHz and 25 h at 48 kHz:
// after days of uptime the two reports have wrapped different numbers of
// times, and one may wrap between two reports. Audio played 100 ms ahead of
// video at the same NTP time still gives an offset of 100 whatever the
// wraps, on each codec clock.
TEST_F(ProcChainManagerTest, AvSyncOffsetAcrossTheReportClocksWraps) {
  struct Clock {
    int payloadType;
    uint32_t kHz;
  };
  const uint64_t dayMs = 86400000;
  // Sender uptimes: 3 days; just before the video clock wraps (2^32 / 90
  // ms, the audio report just after); just before the audio clock wraps
  // (the video report after).
  const uint64_t videoWrapMs = (uint64_t(1) << 32) / 90;
  for (const Clock clock : {Clock{0, 8}, Clock{9, 16}, Clock{113, 32}, Clock{99, 48}}) {
    const uint64_t audioWrapMs = (uint64_t(1) << 32) / clock.kHz;
    for (const uint64_t uptimeMs : {3 * dayMs, 20 * videoWrapMs - 50, 7 * audioWrapMs - 50}) {
      audio = ChainTestPorts();
      video = ChainTestPorts();
      makeManager();
      open(chainTestArxRecord(audio, 1000, clock.payloadType), PROCID_ARX);
      open(chainTestVrxRecord(video, 1000), PROCID_VRX);
      fakes.take();
      const uint64_t ntpMs = 7200000;
      postReport(0, chainTestSenderReport(ntpMs, static_cast<uint32_t>((uptimeMs + 100) * clock.kHz)));
      postReport(1, chainTestSenderReport(ntpMs, static_cast<uint32_t>(uptimeMs * 90)));
      EXPECT_EQ(fakes.take(), Calls({"ARX.onRtcpReport(1)", "VRX.onRtcpReport(1)", "VRX.setAvSyncOffset(100)"}))
          << "pt " << clock.payloadType << ", uptime " << uptimeMs;
      // Both clocks on by 100 ms, across the wrap where there is one: the
      // same offset again (an audio report restarts the comparison).
      postReport(0, chainTestSenderReport(ntpMs + 100, static_cast<uint32_t>((uptimeMs + 200) * clock.kHz)));
      postReport(1, chainTestSenderReport(ntpMs + 100, static_cast<uint32_t>((uptimeMs + 100) * 90)));
      EXPECT_EQ(fakes.take(), Calls({"ARX.onRtcpReport(1)", "VRX.onRtcpReport(1)", "VRX.setAvSyncOffset(100)"}))
          << "pt " << clock.payloadType << ", uptime " << uptimeMs;
    }
  }
}

}  // namespace
}  // namespace KZSERVICE
