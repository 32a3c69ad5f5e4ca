// The statistics road of a live call: a call set up through the conference
// manager with a scripted signalling peer, its chains replaced by recording
// fakes whose records grow pass by pass, and the collector on the manual
// clock with the conference and the codec resource manager as observers.
// Every consumer of the pass acts on the scripted figures.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gandar/source/ConfigManager.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "kzplat/src/SysResMonitor.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/conference/Conference.h"
#include "service/src/statistics/NetworkIndicator.h"
#include "service/src/statistics/StatisticsCollector.h"
#include "service/src/util/KZServiceTypeConverter.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/tests/ConferenceManagerTestSupport.h"
#include "service/tests/MediaKeyTestSupport.h"
#include "service/tests/ProcChainFakes.h"
#include "testbed/signalling/ScriptedPeer.h"

namespace KZSERVICE {
namespace {

const char* const statsCallAlice = "alice@vesk";

void statsCallResetSignalling() {
  Gandar::ConfigManager::resetProcessValuesForTest();
  Gandar::GanRetransmitMgr::resetConfigForTest();
  Gandar::GanController::resetCallIndexForTest(0);
}

// A machine that is always 50 % busy.
class StatsCallResources : public KZPLAT::SysResSource {
 public:
  bool readSystemTimes(KZPLAT::SysCpuTimes* out) override {
    _user += 500;
    _idle += 500;
    out->user = _user;
    out->idle = _idle;
    out->kernel = _idle;
    return true;
  }
  bool readProcessTimes(uint64_t* out100ns) override {
    _process += 100;
    *out100ns = _process;
    return true;
  }
  bool readWorkingSetBytes(uint64_t* outBytes) override {
    *outBytes = 64ull << 20;
    return true;
  }

 private:
  uint64_t _user = 0;
  uint64_t _idle = 0;
  uint64_t _process = 0;
};

class StatsCallObserver : public StatisticsCollectorObserver {
 public:
  void onStatisticsUpdated(const CollectedStatistics* statistics) override {
    ++updates;
    sessions = statistics->sessionCache.size();
  }
  int updates = 0;
  size_t sessions = 0;
};

class StatisticsCallTest : public confmgrtest::ConfMgrFixture {
 protected:
  void SetUp() override {
    statsCallResetSignalling();
    ConfMgrFixture::SetUp();
    fakechains::world() = &fakes;
    // A system type whose codec resource manager follows the load.
    SDKSettingsManager::getInstance().settings().set(SettingsKey::KEY_SYS_TYPE, 6);
    CodecResourceManager::resetForTest();
    CodecResourceManager::initInstance(nullptr, probe, [](int, int, int) {})->reloadSettings(true);
    monitor = std::make_unique<KZPLAT::SysResMonitor>(std::make_unique<StatsCallResources>());
    statistics = std::make_unique<StatisticsCollector>(processor.get(), 6, monitor.get());
    onService([&] {
      statistics->addObserver(CodecResourceManager::getInstance());
      statistics->addObserver(&observer);
      manager = std::make_unique<ConferenceManager>(processor.get(), &listener, &provider, nullptr, statistics.get());
      manager->setConfigure(R"({"uri":"alice@vesk","displayName":"Alice"})");
      manager->networkStateChanged("10.0.0.5", static_cast<NetWorkType>(1), "lan");
    });
  }
  void TearDown() override {
    onService([&] {
      manager.reset();
      statistics->removeObserver(CodecResourceManager::getInstance());
    });
    statistics.reset();
    monitor.reset();
    ConfMgrFixture::TearDown();
    fakechains::world() = nullptr;
    statsCallResetSignalling();
  }

  void deliver(const Gandar::GanMsg& msg) {
    const std::vector<uint8_t> frame = testbed::frameOf(msg);
    auto bytes = std::make_shared<std::vector<uint8_t>>(frame);
    onService([&] { manager->callMessageReceived(bytes, static_cast<int32_t>(frame.size())); });
  }
  // One 500 ms pass of the collector (and whatever else falls due).
  void pass() {
    clock->advanceMs(500);
    processor->getWorkQueue()->settleTimersForTest();
    settle();
  }
  // The call's chains of both media sessions are closed and opened again
  // with the recording fakes, with the records signalling gave them.
  void replaceChainsWithFakes(Conference* conference) {
    for (int32_t sid : conference->getSessionIds()) {
      AVSession* session = conference->findAVSession(sid);
      session->procChainManager().setFactoriesForTest(fakechains::fakeFactories());
      for (int procId : {PROCID_ATX, PROCID_ARX, PROCID_VTX, PROCID_VRX, PROCID_FECCTX}) {
        const Gandar::ProcChainParams* kept = conference->getKeptChainParams(sid, procId);
        if (!kept || !session->isProcChainOpen(procId)) continue;
        conference->closeProcChain(sid, procId);
        conference->openProcChain(sid, procId,
                                  KZServiceTypeConverter::toEngineParam(*kept, procId, sid, 0, sid == 1 ? "nc" : "np",
                                                                        nullptr, nullptr));
        conference->startProcChain(sid, procId);
        ++replaced;
      }
    }
  }
  // Receive counters that grow while `flowing`, and one sending stream.
  void grow(bool flowing) {
    onService([&] {
      if (flowing) ++step;
      KZME::AudioRxStreamStatistics& audio = fakes.arxStreams[11];
      audio.rtp.r_packets = 50u * step;
      audio.rtp.r_bytes = 8000u * step;
      audio.flowControl.outputCount = 1000u + 25u * step;
      KZME::VideoRxStreamStatistics& video = fakes.vrxStreams[21];
      video.rtp.r_packets = 100u * step;
      video.rtp.r_bytes = 100000u * step;
      video.decoder.inputCount = 15u * step;
      KZME::VideoTxStreamStatistics& sent = fakes.vtxStreams[31];
      sent.capture.processCount = 15u * step;
      sent.encoder.processCount = 15u * step;
      sent.rtp.s_bytes = 60000u * step;
    });
  }
  size_t calls(const std::string& prefix) {
    size_t n = 0;
    std::lock_guard<std::mutex> lock(fakes.m);
    for (const std::string& call : fakes.calls) n += call.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }

  fakechains::World fakes;
  std::unique_ptr<KZPLAT::SysResMonitor> monitor;
  std::unique_ptr<StatisticsCollector> statistics;
  StatsCallObserver observer;
  uint64_t step = 0;
  int replaced = 0;
};

TEST_F(StatisticsCallTest, EveryConsumerActsOnTheScriptedFigures) {
  const int32_t index = manager->generateCallIndex();
  Gandar::MakeCallParams params;
  params.callIndex = index;
  params.calleeUri = "bob@SOFT";
  params.requestText = R"({"callee_uri":"bob@SOFT"})";
  onService([&] { manager->startCall(params); });
  std::string callId;
  onService([&] {
    if (Conference* conference = manager->findConference(index)) callId = conference->getCDRReport().callId;
  });
  ASSERT_FALSE(callId.empty());
  testbed::SignalPeer bob(callId, "bob@SOFT", statsCallAlice);
  deliver(*bob.trying("m-1"));
  testbed::ServerMedia media;
  media.cryptoValue = mediakeytest::keyText();
  deliver(*bob.answerWith("STATE:200", testbed::serverMedia(media)));

  Conference* conference = nullptr;
  onService([&] {
    conference = manager->getActiveConference();
    ASSERT_NE(conference, nullptr);
    replaceChainsWithFakes(conference);
  });
  ASSERT_NE(conference, nullptr);
  ASSERT_GE(replaced, 4);
  ASSERT_EQ(statistics->getActiveConference(), conference);
  ASSERT_TRUE(statistics->hasObserver(conference));

  logs.clear();
  fakes.take();
  for (int i = 0; i < 8; ++i) {
    grow(true);
    pass();
  }
  onService([&] {
    const CollectedStatistics& record = statistics->collected();
    ASSERT_EQ(record.sessionCache.count("0"), 1u);
    EXPECT_EQ(record.sessionCache.at("0").audioRxStreams.at(11).rtp.r_packets, 50u * step);
    // The adaptation's statistics step, the bandwidth manager and the
    // network indicator took this pass's figures.
    EXPECT_GT(conference->lastCallStatsSummary().rxPackets, 0u);
    EXPECT_GE(conference->networkIndicator()->inputs().updates, 8u);
    EXPECT_EQ(conference->networkIndicator()->inputs().recvPackets, conference->lastCallStatsSummary().rxPackets);
  });
  // The summary goes to the server every fourth pass.
  EXPECT_GE(calls("H224.sendStatistics(people"), 2u);
  EXPECT_LE(calls("H224.sendStatistics(people"), 3u);
  // The codec resource manager counted the scripted send and receive
  // streams (the content session opened no chain).
  EXPECT_TRUE(logs.contains("CRM: codec usage: proc_cnt=2,")) << "no codec usage line";

  // Media keeps flowing: the no-media check stays quiet.
  for (int i = 0; i < 40; ++i) {
    grow(true);
    pass();
  }
  EXPECT_FALSE(logs.contains("no media exception"));
  // Media stops (RTCP never came): after about 16 s the session reports it
  // and the conference manager ends the media flow.
  int quietPasses = 0;
  while (!logs.contains("ConfMgr: handle msg: kMsgNoMediaException") && quietPasses < 60) {
    grow(false);
    pass();
    ++quietPasses;
  }
  EXPECT_TRUE(logs.contains("AVS_0: no media exception, dur:16000"));
  EXPECT_GE(quietPasses, 30);
  EXPECT_LE(quietPasses, 36);

  // The call ends: the record empties and the observers are still called.
  deliver(*bob.bye("STATE:200"));
  EXPECT_EQ(statistics->getActiveConference(), nullptr);
  const int before = observer.updates;
  pass();
  pass();
  EXPECT_EQ(observer.updates, before + 2);
  EXPECT_EQ(observer.sessions, 0u);
}

// The resource text walks the send-stream tables; after the codec framework
// rebuilt them (and freed the old ones) it must read the new ones (ASan).
TEST_F(StatisticsCallTest, ResourceTextAfterACodecFrameworkChange) {
  const int32_t index = manager->generateCallIndex();
  Gandar::MakeCallParams params;
  params.callIndex = index;
  params.calleeUri = "bob@SOFT";
  params.requestText = R"({"callee_uri":"bob@SOFT"})";
  onService([&] { manager->startCall(params); });
  std::string callId;
  onService([&] {
    if (Conference* conference = manager->findConference(index)) callId = conference->getCDRReport().callId;
  });
  testbed::SignalPeer bob(callId, "bob@SOFT", statsCallAlice);
  testbed::ServerMedia media;
  media.cryptoValue = mediakeytest::keyText();
  deliver(*bob.answerWith("STATE:200", testbed::serverMedia(media)));
  onService([&] {
    Conference* conference = manager->getActiveConference();
    ASSERT_NE(conference, nullptr);
    replaceChainsWithFakes(conference);
  });
  grow(true);
  pass();
  GeneralStatistics general;
  onService([&] { statistics->getStatistics(&general); });
  ASSERT_TRUE(general.valid);
  const std::string first = general.resourceInfo;
  EXPECT_FALSE(first.empty());
  onService([&] { BandwidthTableSet::getInstance()->rebuildAll(); });
  onService([&] { statistics->getStatistics(&general); });
  EXPECT_TRUE(general.valid);
  EXPECT_FALSE(general.resourceInfo.empty());
  deliver(*bob.bye("STATE:200"));
}

}  // namespace
}  // namespace KZSERVICE
