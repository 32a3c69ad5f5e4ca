// The audio send chain: how its flags, DTMF mode and sources build the
// pipeline, how updates replace sources, redundancy requests, the private
// transport's reference and adaptation state, and capture threads pushing
// while the owner updates.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzudp/include/DBARecords.h"
#include "kzudp/src/IKZUDP.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IExStreamHost.h"
#include "media_engine/include/IProcChainCallbacks.h"
#include "media_engine/include/IRTCPSession.h"
#include "media_engine/src/Audio/AudioEnhancement/EmptyAEProcessor.h"
#include "media_engine/src/Audio/AudioSendProcChain.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/tests/AudioSendTestSupport.h"
#include "vesksdk/include/VeskSDK.h"
#include "media_engine/src/Network/IPacketSendProcessor.h"
#include "media_engine/src/Transport/KZNetworkProcessor.h"
#include "media_engine/tests/AudioSendTestSupport.h"
#include "media_engine/tests/SendRoadTestSupport.h"

namespace {

// Records the redundancy acknowledgements; every other call does nothing.
class AckRecordingRtcpSession : public KZNW::IRTCPSession {
 public:
  struct Ack {
    uint32_t ssrc;
    uint8_t main, redundant, count, max, ptime;
    uint16_t extra;
  };
  void resetStat() override {}
  void update(const KZNW::RTCPSessionParam&) override {}
  uint64_t getRecvPacketCount() override { return 0; }
  void addObserver(KZNW::IRTCPSessionObserver* o) override {
    std::lock_guard<std::mutex> lock(_lock);
    observers.push_back(o);
  }
  void removeObserver(KZNW::IRTCPSessionObserver* o) override {
    std::lock_guard<std::mutex> lock(_lock);
    observers.erase(std::remove(observers.begin(), observers.end(), o), observers.end());
  }
  void sendReport(const KZNW::RtpStatisticsMap&, const KZNW::RtpStatisticsMap&) override {}
  void sendNACKFeedback(uint32_t, const std::vector<uint16_t>&) override {}
  void sendRetransReq(uint32_t, const std::vector<uint16_t>&) override {}
  void sendTMMBRFeedback(uint32_t, uint32_t, uint16_t) override {}
  void sendFIRFeedback(const std::vector<uint32_t>&) override {}
  void sendARRFeedback(uint32_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint16_t) override {}
  void sendARRAckFeedback(uint32_t ssrc, uint8_t main, uint8_t redundant, uint8_t count, uint8_t max, uint8_t ptime,
                          uint16_t extra) override {
    std::lock_guard<std::mutex> lock(_lock);
    acks.push_back({ssrc, main, redundant, count, max, ptime, extra});
  }
  void sendDBRRequest(uint8_t, uint16_t, uint16_t, uint16_t, bool) override {}
  void sendTimeSyncRequest(uint16_t, uint32_t) override {}
  void sendAudioSyncMap(uint16_t, uint32_t, const std::map<uint32_t, uint32_t>&) override {}
  void sendMediaSync(uint32_t, uint32_t, uint8_t) override {}
  void sendKeepaliveMessagePacket() override {}
  uint64_t getSessionHandle() override { return 1; }
  void setUseTcp(bool) override {}

  std::vector<Ack> ackList() {
    std::lock_guard<std::mutex> lock(_lock);
    return acks;
  }

  std::mutex _lock;
  std::vector<KZNW::IRTCPSessionObserver*> observers;
  std::vector<Ack> acks;
};

// Sent and received bytes the scripted transport reports for every socket.
std::atomic<uint64_t> dbaFigureTransportBytes{0};

// A private transport that answers the adaptation state with fixed figures
// and its counters with dbaFigureTransportBytes.
class DbaFigureTransport : public KZUDP::IKZUDP {
 public:
  void onTimer(uint64_t) override {}
  void onRecvData(const std::shared_ptr<KZPLAT::Sample>&, uint64_t, const char*, uint16_t) override {}
  int32_t createSocket(const KZUDP::KZUDPSocketParam*) override { return ++_sockets; }
  void deleteSocket(int32_t) override {}
  void sendData(int32_t, const std::shared_ptr<KZPLAT::Sample>&, uint16_t, uint16_t) override {}
  void registerReceiver(int32_t, KZUDP::IKZDataReceiver*, uint16_t) override {}
  void unRegisterReceiver(int32_t, KZUDP::IKZDataReceiver*, uint16_t) override {}
  void setAuthMode(const std::vector<uint8_t>&, const int32_t*) override {}
  void resetRecvProcChain() override {}
  bool getStatistics(int32_t, KZUDP::KZUDPStatistics* statistics) override {
    statistics->sentBytes = dbaFigureTransportBytes.load();
    statistics->recvBytes = dbaFigureTransportBytes.load();
    return true;
  }
  void updateDbaParam(KZUDP::KZUDPDBAParam) override {}
  void onDbaTimer(const KZUDP::KZUDPDBAInput*) override {}
  void getDbaStatus(KZSERVICE::DBAStatusEx* status) override {
    status->hasSendBitrate = 1;
    status->sendBitrate = 640000;
    status->recvBitrate = 1280000;
    status->lastMaxUplink = 2000000;
  }
  void setBitrate(int32_t, uint32_t) override {}
  void setFecNum(int32_t, uint16_t) override {}

 private:
  int32_t _sockets = 0;
};

class NullChainCallbacks : public KZME::IAudioSendProcChainCallbacks {
 public:
  void onHowlingDetected(bool) override {}
  void onMicClippingDetected() override {}
  void onSetMicVolumeRequest(float) override {}
  void onBestMicChangeRequest(uint32_t) override {}
  void onAudioInputException(uint8_t) override {}
  void onMicOutEnergyReport(uint32_t) override {}
  void onActiveAudioDeviceSrcChanged(const KZME::AudioDeviceSource&, uint32_t) override {}
  void onUpLinkBandwidthChange(uint32_t) override {}
  void onDownLinkBandwidthChange(uint32_t) override {}
};

KZME::AudioDeviceSource source(const std::string& di, int aeCase = 1, bool local = true, int weight = 1) {
  KZME::AudioDeviceSource s;
  s.di = di;
  s.aeCase = aeCase;
  s.local = local;
  s.weight = weight;
  return s;
}

class AudioSendChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KZME::EngineConfig::resetForTest();
    KZME::EngineConfig::getInstance().setAECMode(0);
    KZME::EngineConfig::getInstance().setAEFeatures(0);
  }
  void TearDown() override { KZME::EngineConfig::resetForTest(); }

  KZME::AudioSendParam param(int flags, std::vector<KZME::AudioDeviceSource> sources, int dtmfMode = 0) {
    KZME::AudioSendParam p;
    p.basic = roadtest::loopbackSocketParam(KZPLAT::test::freeUdpPort());
    p.basic.name = "c";
    p.basic.sessionID = 7;
    p.basic.localPayloadType = 99;
    p.basic.remotePayloadType = 99;
    p.audioCodec.ssrc = 0x1234;
    p.flags = flags;
    p.dtmfMode = dtmfMode;
    p.audioDeviceSources = std::move(sources);
    return p;
  }
  std::unique_ptr<KZAF::AudioSendProcChain> make(const KZME::AudioSendParam& p) {
    return std::make_unique<KZAF::AudioSendProcChain>(p, &_callbacks, &_rtcp);
  }

  NullChainCallbacks _callbacks;
  AckRecordingRtcpSession _rtcp;
};

TEST_F(AudioSendChainTest, FlagsAndDtmfModePlaceTheLinearStages) {
  const std::string decision = "AudioDecisionProcessor7";
  struct Case {
    int flags;
    int dtmfMode;
    bool sources;
    std::vector<std::string> stages;
  } cases[] = {
      {0x47, 0, true, {decision, "c_aEnc", "c_rtp", "c_asskt"}},
      {0x67, 0, true, {decision, "Processor", "c_aEnc", "c_rtp", "c_asskt"}},
      {0x67, 1, true, {decision, "c_aEnc", "Processor", "c_rtp", "c_asskt"}},
      {0x67, 2, true, {decision, "c_aEnc", "c_rtp", "c_asskt"}},
      {0x47, 0, false, {"c_aEnc", "c_rtp", "c_asskt"}},
      {0x22, 0, false, {"Processor", "c_aEnc"}},
  };
  for (const Case& c : cases) {
    auto chain = make(param(c.flags, c.sources ? std::vector<KZME::AudioDeviceSource>{source("mic")}
                                               : std::vector<KZME::AudioDeviceSource>{},
                            c.dtmfMode));
    EXPECT_EQ(chain->stageNamesForTest(), c.stages) << std::hex << c.flags << " mode " << c.dtmfMode;
    EXPECT_EQ(chain->decisionForTest() != nullptr, c.sources);
  }
}

// The packets leave on a thread scheduled as the decision stage's, which
// feeds it: in the real-time class where the system grants it (at an ordinary
// priority a busy machine held the sound back 50-130 ms), in the ordinary one
// where it does not.
TEST_F(AudioSendChainTest, PacketsLeaveOnAThreadScheduledAsTheDecisionStages) {
  struct SchedulingReader {
    void read() {
      policy = sched_getscheduler(0);
      sched_param param{};
      sched_getparam(0, &param);
      priority = param.sched_priority;
    }
    int policy = -1;
    int priority = -1;
  };
  auto chain = make(param(0x07, {source("mic")}));
  ASSERT_NE(chain->packetSenderForTest(), nullptr);
  ASSERT_NE(chain->decisionForTest(), nullptr);
  chain->start();
  SchedulingReader decision;
  SchedulingReader sender;
  ASSERT_GE(KZPLAT_POST_AND_WAIT(*chain->decisionForTest()->getWorkQueue(), false, &decision, &SchedulingReader::read),
            0);
  ASSERT_GE(KZPLAT_POST_AND_WAIT(*chain->packetSenderForTest()->getWorkQueue(), false, &sender, &SchedulingReader::read),
            0);
  EXPECT_EQ(sender.policy, decision.policy);
  EXPECT_EQ(sender.priority, decision.priority);
  // And again after a stop, which leaves the class.
  chain->stop();
  chain->start();
  ASSERT_GE(KZPLAT_POST_AND_WAIT(*chain->packetSenderForTest()->getWorkQueue(), false, &sender, &SchedulingReader::read),
            0);
  EXPECT_EQ(sender.policy, decision.policy);
  chain->stop();
}

TEST_F(AudioSendChainTest, SourcesGetTheirKindOfCaptureStageFeedingTheDecisionStage) {
  auto chain = make(param(0x02, {source("mic", 1), source("file", 0), source("remote", 1, false)}));
  EXPECT_EQ(chain->sourceIdsForTest(), std::vector<std::string>({"file", "mic"}));
  KZME::Processor* mic = chain->sourceStageForTest("mic");
  KZME::Processor* file = chain->sourceStageForTest("file");
  ASSERT_TRUE(mic && file);
  EXPECT_NE(dynamic_cast<KZAF::AudioEnhancementProcessor*>(mic), nullptr);
  EXPECT_NE(dynamic_cast<KZAF::EmptyAEProcessor*>(file), nullptr);
  for (KZME::Processor* stage : {mic, file}) {
    EXPECT_EQ(stage->getDownstreams(), std::vector<KZME::Processor*>({chain->decisionForTest()}));
  }
}

// With the enhancement settings every SDK call starts with, the chain's
// microphone runs an instance of the linked library with echo
// cancellation, suppression with double-talk detection at its lightest
// level, noise suppression and gain control; switched off, it runs none and
// the microphone passes through.
TEST_F(AudioSendChainTest, TheSdksDefaultsRunAnEnhancementInstanceOnTheMicrophone) {
  struct Case {
    uint32_t aecMode;
    uint32_t features;
    int32_t echoSuppressLevel;
    bool instance;
  } cases[] = {
      {VeskSDK::SDK_AEC_MODE_DEFAULT, VeskSDK::SDK_AUDIO_FEATURES_DEFAULT, VeskSDK::SDK_ECHO_SUPPRESS_LEVEL_DEFAULT,
       true},
      {0, 0, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aecMode);
    KZME::EngineConfig& ec = KZME::EngineConfig::getInstance();
    ec.setAECMode(static_cast<int32_t>(c.aecMode));
    ec.setAEFeatures(static_cast<int32_t>(c.features));
    ec.setAudioEnhancementConfig("{\"echoSuppressLevel\":" + std::to_string(c.echoSuppressLevel) + "}");
    auto chain = make(param(0x02, {source("mic")}));
    auto* stage = dynamic_cast<KZAF::AudioEnhancementProcessor*>(chain->sourceStageForTest("mic"));
    ASSERT_NE(stage, nullptr);
    stage->onProcessData(aetest::pcmSample(aetest::tone(480, 500, 3000), 48000, 1000), KZAF::kSpeakerProducerName);
    stage->onProcessData(aetest::pcmSample(aetest::tone(480, 700, 3000), 48000, 1000), "mic");
    EXPECT_EQ(stage->hasInstanceForTest(), c.instance);
    if (!c.instance) continue;
    const AudioEnhancementConfig config = stage->buildConfig();
    EXPECT_EQ(config.echoCancellation, 1);
    EXPECT_TRUE(config.echoSuppression && config.esDtMode && config.noiseSuppression && config.digitalAgc);
    EXPECT_EQ(ec.getEchoSuppressLevel(), 0);
  }
}

TEST_F(AudioSendChainTest, UpdatesReplaceOnlyChangedSourcesOrRebuildAcrossEmptyLists) {
  auto chain = make(param(0x02, {source("a", 0), source("b", 0)}));
  chain->start();
  KZME::Processor* a = chain->sourceStageForTest("a");
  KZME::Processor* b = chain->sourceStageForTest("b");
  chain->update(param(0x02, {source("a", 0), source("b", 0, true, 3), source("c", 1)}));
  EXPECT_EQ(chain->sourceIdsForTest(), std::vector<std::string>({"a", "b", "c"}));
  EXPECT_EQ(chain->sourceStageForTest("a"), a);
  EXPECT_NE(chain->sourceStageForTest("b"), b);
  KZAF::AudioDecisionProcessor* decision = chain->decisionForTest();

  chain->update(param(0x02, {}));
  EXPECT_TRUE(chain->sourceIdsForTest().empty());
  EXPECT_EQ(chain->decisionForTest(), nullptr);
  EXPECT_EQ(chain->stageNamesForTest(), std::vector<std::string>({"c_aEnc"}));
  chain->update(param(0x02, {source("a", 0)}));
  EXPECT_NE(chain->decisionForTest(), nullptr);
  EXPECT_EQ(chain->stageNamesForTest(), std::vector<std::string>({"AudioDecisionProcessor7", "c_aEnc"}));
  (void)decision;
  chain->stop();
}

TEST_F(AudioSendChainTest, RedundancyRequestRaisesTheSendersLevelAndIsAcknowledged) {
  KZPLAT::ManualClock clock;
  KZME::AudioSendParam p = param(0x06, {});
  p.audioCodec.maxRedundant = 2;
  auto chain = make(p);
  chain->start();
  struct Case {
    uint8_t count;
    uint8_t level;
    uint8_t exceeded;
  } cases[] = {{1, 1, 0}, {2, 2, 0}, {3, 2, 1}, {0, 0, 0}};
  for (const Case& c : cases) {
    clock.advanceMs(3000);
    chain->onARRReqReceived(&_rtcp, 0x1234, 1, 2, c.count, 4, 5);
    const KZME::RtpSendProcessorParam rtp = chain->rtpSendParamForTest();
    EXPECT_EQ(rtp.redundancyLevel, c.level) << int(c.count);
    EXPECT_EQ(rtp.redundancySpacing, c.exceeded) << int(c.count);
  }
  const auto acks = _rtcp.ackList();
  ASSERT_EQ(acks.size(), 4u);
  EXPECT_EQ(acks[2].ssrc, 0x1234u);
  EXPECT_EQ(acks[2].count, 3);
  EXPECT_EQ(acks[2].max, 4);
  EXPECT_EQ(acks[2].ptime, 5);
  EXPECT_EQ(acks[2].extra, 1);
  chain->stop();
  EXPECT_TRUE(_rtcp.observers.empty());
}

// Receivers with different loss ask the one sender, through the server, for
// different counts many times a second: the largest recent one holds, and a
// lower one takes over only once nobody asked for more for a while.
TEST_F(AudioSendChainTest, RedundancyFollowsTheNeediestRecentRequest) {
  KZPLAT::ManualClock clock;
  KZME::AudioSendParam p = param(0x06, {});
  p.audioCodec.maxRedundant = 4;
  auto chain = make(p);
  chain->start();
  int changes = 0;
  uint8_t level = 0;
  for (int i = 0; i < 40; ++i) {  // 1 and 3 alternating, ten a second
    clock.advanceMs(100);
    chain->onARRReqReceived(&_rtcp, 0x1234, 1, 2, i % 2 ? 3 : 1, 4, 0);
    const uint8_t now = chain->rtpSendParamForTest().redundancyLevel;
    if (now != level) ++changes;
    level = now;
  }
  EXPECT_EQ(level, 3);
  EXPECT_EQ(changes, 2);  // 1 at first, then 3 for good
  for (const auto& ack : _rtcp.ackList()) EXPECT_GE(ack.count, 1);
  EXPECT_EQ(_rtcp.ackList().back().count, 3);
  // Only 1 asked for: 3 holds for three seconds, then 1.
  for (int i = 0; i < 29; ++i) {
    clock.advanceMs(100);
    chain->onARRReqReceived(&_rtcp, 0x1234, 1, 2, 1, 4, 0);
    EXPECT_EQ(chain->rtpSendParamForTest().redundancyLevel, 3);
  }
  clock.advanceMs(100);
  chain->onARRReqReceived(&_rtcp, 0x1234, 1, 2, 1, 4, 0);
  EXPECT_EQ(chain->rtpSendParamForTest().redundancyLevel, 1);
  EXPECT_EQ(_rtcp.ackList().back().count, 1);
  chain->stop();
}

// One receiver on a wide link loses packets and asks for three levels; the
// server forwards the stream with them to a receiver whose downlink carries
// fewer beside the other speakers, which states its cap in its own
// (loss-free) requests. The stream carries no more than the least cap heard
// recently, whichever receiver asks after, and says so in its answers; a
// cap nobody restated for the hold time gives way to the next one stated.
TEST_F(AudioSendChainTest, RedundancyStaysWithinTheNarrowestReceiversCap) {
  KZPLAT::ManualClock clock;
  KZME::AudioSendParam p = param(0x06, {});
  p.audioCodec.maxRedundant = 4;
  auto chain = make(p);
  chain->start();
  struct Step {
    uint64_t afterMs;
    uint8_t count, cap;  // the request
    uint8_t level;       // the stream's levels after it
  };
  const Step steps[] = {
      {100, 3, 4, 3},     // the lossy wide receiver
      {100, 0, 1, 1},     // the narrow one: one level is what its link takes
      {400, 3, 4, 1},     // the wide one again: still one
      {9000, 3, 4, 1},
      {9000, 0, 1, 0},    // the narrow one restates its cap; nobody asked for more in 9 s
      {29000, 3, 4, 1},   // 29 s after it
      {1100, 3, 4, 3},    // 30.1 s: not restated, the wide one's cap holds
      {200, 0, 0, 0},     // a receiver that takes no copies at all
      {30000, 2, 4, 2},
  };
  int i = 0;
  for (const Step& s : steps) {
    clock.advanceMs(s.afterMs);
    chain->onARRReqReceived(&_rtcp, 0x1234, 1, 2, s.count, s.cap, 0);
    EXPECT_EQ(chain->rtpSendParamForTest().redundancyLevel, s.level) << "step " << i;
    EXPECT_EQ(_rtcp.ackList().back().count, s.level) << "step " << i;
    ++i;
  }
  chain->stop();
}

TEST_F(AudioSendChainTest, PrivateTransportReferenceIsReleasedOnlyByChainsThatTookIt) {
  KZNW::KZNetworkProcessor::setTransportFactoryForTest(
      [](const KZUDP::KZUDPCreateParam*) -> KZUDP::IKZUDP* { return new DbaFigureTransport; });
  {
    KZME::AudioSendParam p = param(0x0A, {});
    p.basic.txAuthKey = {1, 2, 3, 4, 5, 6, 7, 8};
    auto privateChain = make(p);
    ASSERT_TRUE(privateChain->hasNetworkProcessorForTest());
    // A chain without the private transport comes and goes, also through a
    // rebuild; the shared processor must survive it.
    auto rtpChain = make(param(0x02, {}));
    rtpChain->update(param(0x02, {source("a", 0)}));
    rtpChain.reset();

    KZSERVICE::DBAStatusEx status;
    EXPECT_TRUE(KZME::getAudioSendChainDbaState(privateChain.get(), &status));
    EXPECT_EQ(status.sendBitrate, 640000u);
    EXPECT_EQ(status.recvBitrate, 1280000u);
    EXPECT_EQ(status.lastMaxUplink, 2000000u);
    privateChain->resetRecvProcChain();
    (void)privateChain->getKzRtpStatistics();

    KZSERVICE::DBAStatusEx untouched;
    untouched.sendBitrate = 5;
    auto plain = make(param(0x02, {}));
    EXPECT_FALSE(KZME::getAudioSendChainDbaState(plain.get(), &untouched));
    EXPECT_EQ(untouched.sendBitrate, 5u);
  }
  KZNW::KZNetworkProcessor::setTransportFactoryForTest({});
}

TEST_F(AudioSendChainTest, FallingTransportCountersGiveNoRate) {
  KZPLAT::ManualClock clock;
  KZNW::KZNetworkProcessor::setTransportFactoryForTest(
      [](const KZUDP::KZUDPCreateParam*) -> KZUDP::IKZUDP* { return new DbaFigureTransport; });
  {
    KZME::AudioSendParam p = param(0x0A, {});
    p.basic.txAuthKey = {1, 2, 3, 4, 5, 6, 7, 8};
    auto chain = make(p);
    struct Step {
      uint64_t bytes;
      uint32_t bitrate;
    } steps[] = {{100000, 800000}, {1000, 0}, {2000, 8000}};
    for (const Step& step : steps) {
      dbaFigureTransportBytes = step.bytes;
      clock.advanceMs(1000);
      const KZME::ReportKZUDPStatistics r = chain->getActualBitrate();
      EXPECT_EQ(r.sendBitrate, step.bitrate) << step.bytes;
      EXPECT_EQ(r.recvBitrate, step.bitrate) << step.bytes;
    }
  }
  KZNW::KZNetworkProcessor::setTransportFactoryForTest({});
}

class RecordingAudioHost : public KZME::IExStreamAudioHost {
 public:
  void setCallback(KZME::IExStreamAudioHostCallback*) override {}
  void start(const KZME::BasicParam&) override {}
  void update(const KZME::BasicParam&) override {}
  void stop() override {}
  void updatePreview(KZME::IAudioPutHandler*) override {}
  void updateSender(KZME::IAudioPutHandler* sender) override { senders.push_back(sender); }
  std::vector<KZME::IAudioPutHandler*> senders;
};

TEST_F(AudioSendChainTest, ExternalEncodedAudioWithoutPacketSenderIsDropped) {
  KZME::AudioSendParam p = param(0x02, {});
  auto host = std::make_shared<RecordingAudioHost>();
  p.externalAudioHost = host;
  auto chain = make(p);
  chain->start();
  chain->stop();
  EXPECT_EQ(host->senders, std::vector<KZME::IAudioPutHandler*>({chain.get(), nullptr}));
  chain->onPutData(KZAF::AudioSendProcChain::kExternalEncodedSourceId, aetest::pcmSample(std::vector<int16_t>(960)));
  chain->onPutData("unknown", aetest::pcmSample(std::vector<int16_t>(960)));
  chain->onPutData("unknown", nullptr);
  SUCCEED();
}

// Lets everything queued on a started threaded stage run.
void drainStage(KZME::Processor* stage) {
  struct Noop {
    void run() {}
  } noop;
  auto* threaded = dynamic_cast<KZME::ThreadedProcessor*>(stage);
  if (threaded && threaded->isStarted()) threaded->getWorkQueue()->postAndWait("noop", false, &noop, &Noop::run);
}

// Steady state of the capture path with the sample pool on, as the service
// runs it: buffers at the chain's rate and ones that need resampling (with
// and without enhancement) reach the decision stage without a heap
// allocation per buffer.
TEST_F(AudioSendChainTest, CapturedBuffersAllocateNothingPerBuffer) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "no allocation hook in this build";
  KZPLAT::setSamplePoolEnabled(true);
  {
    auto chain = make(param(0x00, {source("s16", 0), source("s48", 0), source("e16", 1)}));
    chain->start();
    struct Input {
      const char* id;
      uint32_t rate;
      KZME::SamplePtr sample;
    } inputs[] = {{"s16", 16000, nullptr}, {"s48", 48000, nullptr}, {"e16", 16000, nullptr}};
    for (Input& in : inputs) in.sample = aetest::pcmSample(aetest::tone(in.rate / 100, 1000, 8000, in.rate), in.rate);
    auto push = [&](int buffers) {
      for (int i = 0; i < buffers; ++i) {
        for (const Input& in : inputs) chain->onPutData(in.id, in.sample);
      }
    };
    auto settle = [&] {
      drainStage(chain->sourceStageForTest("e16"));
      drainStage(chain->decisionForTest());
    };
    // The pool's lists, the stages' buffers and the task storage the stage
    // queues hand back fill up: warm up until 30 rounds in a row take
    // nothing from the heap on this thread (how long that takes depends on
    // the build and the machine), or for at most 3000 rounds.
    int quiet = 0;
    for (int i = 0; i < 3000 && quiet < 30; ++i) {
      quiet = KZPLAT::test::allocationsOnThisThreadDuring([&] { push(1); }) == 0 ? quiet + 1 : 0;
      settle();
    }
    // Each round drained, so that the queues' own storage stays as it is.
    // A call slower than 10 ms (a busy machine) logs its step times, and
    // that line's text is built on this thread: a round with such a call
    // says nothing about the steady state and is not counted.
    uint64_t captureThread = 0;
    int counted = 0;
    for (int i = 0; i < 100; ++i) {
      std::chrono::steady_clock::duration slowest{};
      const uint64_t allocations = KZPLAT::test::allocationsOnThisThreadDuring([&] {
        for (const Input& in : inputs) {
          const auto start = std::chrono::steady_clock::now();
          chain->onPutData(in.id, in.sample);
          slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        }
      });
      settle();
      if (slowest >= std::chrono::milliseconds(10)) continue;
      captureThread += allocations;
      ++counted;
    }
    EXPECT_GE(counted, 20) << "too few rounds ran at speed to judge";
    // A post whose thread's task storage is empty while the stages' released
    // blocks are still on their way back takes a block from the heap; on a
    // loaded machine that happens now and then (seen: 1 or 2 in 300 buffers
    // with six sanitizer runs at once). A buffer that needs an allocation
    // would make it one or more for each of them.
    EXPECT_LT(captureThread, uint64_t(counted) / 10) << "allocations on the capturing thread";
    // The enhancement stage works on its own queue: with it drained, the
    // whole process allocated hardly more than the drains alone do.
    uint64_t drainsAlone = 0;
    uint64_t process = 0;
    for (int i = 0; i < 100; ++i) {
      drainsAlone += KZPLAT::test::allocationsDuring(settle);
      process += KZPLAT::test::allocationsDuring([&] {
        push(1);
        settle();
      });
    }
    EXPECT_LT(process, drainsAlone + 20);
    chain->stop();
  }
  KZPLAT::setSamplePoolEnabled(false);
}

class CaptureSinkService : public KZME::IAudioCaptureSourceCallback {
 public:
  void onAudioSourceRequested(const std::string&, int32_t) override {}
  void onAudioSourceReleased(const std::string&, int32_t) override {}
  void onAudioInputException(int32_t, bool) override {}
};

// Its own suite, so that the thread sanitizer can run it alone.
class AudioSendChainThreadsTest : public AudioSendChainTest {};

// Capture threads push through the capture sink (which calls the chain under
// its lock) into every source while the owner adds and removes sources and
// redundancy requests arrive from the RTCP queue.
TEST_F(AudioSendChainThreadsTest, CaptureThreadsPushWhileSourcesChangeAndRequestsArrive) {
  const std::vector<std::string> ids = {"a", "b", "c"};
  CaptureSinkService service;
  KZME::AudioCaptureSinkImp sink(0);
  sink.setCallback(&service);
  auto withSink = [&](std::vector<KZME::AudioDeviceSource> sources) {
    KZME::AudioSendParam p = param(0x06, std::move(sources));
    p.captureSink = &sink;
    return p;
  };
  auto chain = make(withSink({source("a", 0), source("b", 0), source("c", 0)}));
  chain->start();
  std::atomic<bool> done{false};
  std::vector<std::thread> capture;
  for (const std::string& id : ids) {
    capture.emplace_back([&, id] {
      const std::vector<int16_t> pcm(480, 100);
      const PCMFormat format = PcmFormat_Make(PCM_FORMAT_PCM, 48000, 1);
      const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
      while (!done.load()) {
        sink.putMicData(id, bytes, 960, format, 0, -1, -1);
        sink.putLoopbackData(id, bytes, 960, format, 0);
      }
    });
  }
  std::thread rtcp([&] {
    for (int i = 0; i < 200 && !done.load(); ++i) chain->onARRReqReceived(&_rtcp, 0x1234, 1, 1, uint8_t(i % 4), 4, 1);
  });
  for (int round = 0; round < 20; ++round) {
    std::vector<KZME::AudioDeviceSource> next;
    for (size_t i = 0; i < ids.size(); ++i) {
      if ((round + i) % 3 != 0) next.push_back(source(ids[i], (round % 2) ? 0 : 1));
    }
    chain->update(withSink(next));
    (void)chain->getParam();
  }
  done = true;
  for (auto& t : capture) t.join();
  rtcp.join();
  chain->stop();
  chain.reset();
  sink.setCallback(nullptr);
}

}  // namespace
