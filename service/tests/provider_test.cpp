/*
 * Builds the service provider around recording components and a recording listener, and checks its
 * start, its shutdown and the way it passes callbacks on. Calls on the components and the listener
 * become lines of text in one log, so a test can compare which calls came and in what order;
 * engine steps go to a second log through a hook. The lifecycle tests build their own provider,
 * while the relay tests inherit that fixture and get one that is already running. Much of the
 * state checked lives in process-wide singletons, which is why it is reset around each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Logger.h"
#include "kzplat/src/Sample.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/AI/AIParam.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/common/NetworkMonitor.h"
#include "service/tests/ProviderTestSupport.h"

namespace KZSERVICE {
namespace {

using providertest::CallLog;
using providertest::RecordingComponents;
using providertest::RecordingListener;

class ProviderLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    providertest::resetProviderProcessState();
    // Every engine step passes through the hook and is answered with true, but only one kind is
    // recorded. That gives a single "start" and a single "stop" for each engine run.
    KZME::EngineConfig::setEngineStepHookForTest([this](KZME::EngineConfig::EngineStep step, bool starting) {
      if (step == KZME::EngineConfig::kStepDumperVesk) engineLog.add(starting ? "start" : "stop");
      return true;
    });
  }
  void TearDown() override { providertest::resetProviderProcessState(); }

  // Keeps the log file and the network monitor out of a test. A test that needs one of them
  // changes the returned copy.
  static KZServiceConfig quietConfig(int32_t sysType) {
    KZServiceConfig config;
    config.sysType = sysType;
    config.noLogFile = true;
    config.enableNetworkMonitor = false;
    return config;
  }

  CallLog log;
  // Kept apart from the other log, whose contents some tests compare as a complete list.
  CallLog engineLog;
};

// One device to construct. A captureMode of 0 leaves the choice to the device type, so expectMode
// then depends on sysType alone.
struct ProvConstructionCase {
  int32_t sysType;
  int32_t captureMode;
  int32_t expectMode;
  // In the table this is true for the sink modes 2, 3 and 4 and false for mode 1.
  bool expectFrameworks;
  bool expectTsDeltaLog;
  int32_t expectJitter;
  bool expectDiscard;
};

TEST_F(ProviderLifecycleTest, ConstructionFollowsDeviceTypeAndCaptureMode) {
  // Device type 10 appears twice to separate the two inputs. With mode 0 it ends in sink mode 1
  // without frameworks, and with an explicit mode 4 it ends in mode 4 with them, so the configured
  // mode overrides the type's own.
  const ProvConstructionCase cases[] = {
      {5, 0, 3, true, false, 0, true},   {7, 0, 1, false, true, 40, false}, {10, 0, 1, false, false, 0, false},
      {12, 0, 1, false, false, 0, false}, {14, 0, 2, true, false, 0, false}, {10, 4, 4, true, false, 0, false},
  };
  for (const ProvConstructionCase& c : cases) {
    SCOPED_TRACE("sysType " + std::to_string(c.sysType) + " mode " + std::to_string(c.captureMode));
    providertest::resetProviderProcessState();
    // Installed again after the reset, as in SetUp, so that the steps of this row are recorded
    // whatever the reset did to the hook.
    KZME::EngineConfig::setEngineStepHookForTest([this](KZME::EngineConfig::EngineStep step, bool starting) {
      if (step == KZME::EngineConfig::kStepDumperVesk) engineLog.add(starting ? "start" : "stop");
      return true;
    });
    engineLog.clear();
    // Created before the provider and still alive after it, so it sees the lines of both start and
    // stop.
    KZPLAT::LogCapture capture;
    KZServiceConfig config = quietConfig(c.sysType);
    config.videoCaptureMode = c.captureMode;
    // Switched on here, against the quiet default, because one check is that device type 12 gets
    // no monitor even when the configuration asks for it.
    config.enableNetworkMonitor = true;
    RecordingComponents components(&log);
    RecordingListener listener(&log);
    {
      // The inner block ends the provider's life before the checks below it, which look at what
      // the destructor left behind.
      KZServiceProvider provider(config, &listener, &components);
      KZME::EngineConfig& engine = KZME::EngineConfig::getInstance();
      EXPECT_EQ(KZME::getVideoCaptureSink(0, 0)->getMode(), c.expectMode);
      int32_t decoder264 = 0, decoder265 = 0;
      KZME::EncoderFramework encoder264, encoder265;
      engine.getDecoderFramework(264, decoder264);
      engine.getDecoderFramework(265, decoder265);
      engine.getEncoderFramework(264, encoder264);
      engine.getEncoderFramework(265, encoder265);
      EXPECT_EQ(decoder264, c.expectFrameworks ? 1 : 0);
      EXPECT_EQ(decoder265, c.expectFrameworks ? 1 : 0);
      EXPECT_EQ(encoder264.value, c.expectFrameworks ? 1 : 0);
      // The frameworks are not set alike for both codecs: the decoder value becomes 1 for 264 and
      // 265, but the encoder value for 265 stays 0 in all rows.
      EXPECT_EQ(encoder265.value, 0);
      EXPECT_EQ(engine.getVideoJitterSetting(), c.expectJitter);
      EXPECT_EQ(KZPLAT::Logger::getInstance().isDiscard(), c.expectDiscard);
      EXPECT_EQ(NetworkMonitor::getInstance()->isStarted(), c.sysType != 12);
      // The provider serves as the engine's callback. Comparing it as the base type matters
      // because a base part can have a different address from the whole object.
      EXPECT_EQ(engine.getCallback(), static_cast<KZME::EngineConfigCallback*>(&provider));
      EXPECT_EQ(components.collector_->observers().size(), 1u);
      EXPECT_EQ(engineLog.calls(), std::vector<std::string>{"start"});
      EXPECT_EQ(SDKSettingsManager::getInstance().settings().get<int>("KEY_SYS_TYPE"), c.sysType);
    }
    // Device type 5 leaves the logger discarding its lines. The switch belongs to the whole
    // process, so it is set back by hand before the next row counts log lines.
    KZPLAT::Logger::getInstance().setDiscard(false);
    EXPECT_EQ(engineLog.calls(), (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(capture.count("UI config set external camera veskType="), c.expectTsDeltaLog ? 1u : 0u);
    EXPECT_EQ(capture.count("UI config video capture mode to: 4"), c.captureMode == 4 ? 1u : 0u);
    // Both callbacks must be gone with the provider, or the engine and the SDK utilities would
    // still point at a destroyed object.
    EXPECT_EQ(KZME::EngineConfig::getInstance().getCallback(), nullptr);
    EXPECT_EQ(getSDKUtilCallback(), nullptr);
  }
}

TEST_F(ProviderLifecycleTest, StressTestSwitchComparesExactly) {
  // The second and third names differ from the switch by letter case and by one trailing blank, so
  // neither may turn the stress test on.
  for (const char* model : {"stresstest", "StressTest", "stresstest "}) {
    // The flag outlives a provider. Without this line the true set by the first model would still
    // be there for the second.
    KZME::EngineConfig::getInstance().setStressTest(false);
    KZServiceConfig config = quietConfig(10);
    config.deviceModel = model;
    RecordingComponents components(&log);
    RecordingListener listener(&log);
    KZServiceProvider provider(config, &listener, &components);
    EXPECT_EQ(KZME::EngineConfig::getInstance().isStressTest(), std::string(model) == "stresstest") << model;
  }
}

TEST_F(ProviderLifecycleTest, StartAndStopLinesAndFactoryPair) {
  KZPLAT::LogCapture capture;
  RecordingListener listener(&log);
  // Destroying a null provider must do nothing, so hosts need no check of their own.
  destroyKZServiceProvider(nullptr);
  RecordingComponents components(&log);
  // Created with a plain new because destroyKZServiceProvider takes over the ownership and deletes
  // it.
  auto* provider = new KZServiceProvider(quietConfig(10), &listener, &components);
  char expected[64];
  snprintf(expected, sizeof(expected), "SProvider: service %p started", static_cast<void*>(provider));
  EXPECT_TRUE(capture.contains(expected));
  // An empty debug folder is merely logged; the provider starts all the same.
  EXPECT_TRUE(capture.contains("media debug folder is empty"));
  IKZServiceProvider* asInterface = provider;
  // The deletion goes through the interface pointer. The stop line with the address of the full
  // object shows that the provider's own destructor ran.
  destroyKZServiceProvider(asInterface);
  // The object is gone by now; the old pointer serves only to print the address expected in the
  // line.
  snprintf(expected, sizeof(expected), "SProvider: service %p stop", static_cast<void*>(provider));
  EXPECT_TRUE(capture.contains(expected));
}

// The factory pair with the production components.
TEST_F(ProviderLifecycleTest, RealComponentsStartAndStop) {
  RecordingListener listener(&log);
  IKZServiceProvider* provider = createKZServiceProvider(quietConfig(10), &listener);
  ASSERT_NE(provider, nullptr);
  EXPECT_NE(CodecResourceManager::getInstance(), nullptr);
  // With no call present the index is -1, so 0 remains usable as a real call index.
  EXPECT_EQ(provider->getActiveCallIndex(), -1);
  destroyKZServiceProvider(provider);
}

// The codec resource manager reads the bandwidth tables while it is built:
// with capability settings present, start-up must not reach for tables that
// do not exist yet.
TEST_F(ProviderLifecycleTest, StartUpWithCapabilitySettingsFindsTheBandwidthTables) {
  // Replaces one creation step of the recording components with the real one and counts the
  // assertion lines logged meanwhile.
  struct RealCapabilities : RecordingComponents {
    using RecordingComponents::RecordingComponents;
    CodecResourceManager* initCodecResourceManager(KZMessageProcessor* processor) override {
      // Limited to this function, so lines logged earlier or later during start-up do not count.
      KZPLAT::LogCapture capture;
      CodecResourceManager* manager = CodecResourceManager::initInstance(processor, probe, [](int, int, int) {});
      assertionsWhileBuilt = capture.count("assert at file");
      return manager;
    }
    // A member instead of a local because the manager is built with it; the components are
    // declared before the provider and so outlast it.
    captest::FakeCapabilityProbe probe;
    // Starts at a value the test rejects. If the provider never called the creation step, the
    // check for 0 would fail instead of passing unnoticed.
    size_t assertionsWhileBuilt = 99;
  };
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  // Stored before the provider exists, since the manager reads its capability settings during
  // construction.
  settings.set(SettingsKey::KEY_SYS_TYPE, 10);
  settings.set(SettingsKey::pvrxResolution, "1280_720");
  settings.set(SettingsKey::pvrxFrameRate, "30");
  RecordingListener listener(&log);
  RealCapabilities components(&log);
  auto provider = std::make_unique<KZServiceProvider>(quietConfig(10), &listener, &components);
  EXPECT_EQ(components.assertionsWhileBuilt, 0u);
  // Ends the provider at a known point, while the components, the listener and the probe are all
  // still there.
  provider.reset();
}

// Engines, analysis chains and the media-file source keep reporting while
// the provider goes; under ASan and TSan nothing destroyed may run or be
// called, and no report may reach the listener once destruction returned.
TEST_F(ProviderLifecycleTest, ShutdownWhileEverythingPublishes) {
  // Shutdown against running threads depends on timing, so it is tried several times with fresh
  // objects.
  for (int round = 0; round < 3; ++round) {
    RecordingComponents components(&log, true);
    RecordingListener listener(&log);
    auto provider = std::make_unique<KZServiceProvider>(quietConfig(10), &listener, &components);
    // The chain thread calls the provider through this pointer, which is valid until the reset
    // below. That thread is therefore joined first.
    KZServiceProvider* raw = provider.get();
    std::atomic<bool> stop{false};
    // Counts the publisher threads that are really running, so the test does not go on while one
    // is still waiting to be scheduled.
    std::atomic<int> started{0};
    std::vector<std::thread> publishers;
    // Device threads reach the provider only through the device proxy.
    publishers.emplace_back([&] {
      started.fetch_add(1);
      KZME::VideoCaptureSink* sink = KZME::getVideoCaptureSink(0, 0);
      KZME::AudioCaptureSink* audio = KZME::getAudioCaptureSink(0, 1);
      // Each pass registers and unregisters under the same name, so the handler tables do not grow
      // however often the loop runs.
      while (!stop.load()) {
        sink->registerHandler("provtest", nullptr, 640, 360, 15.0f);
        sink->unregisterHandler("provtest");
        audio->registerHandler("provtest", nullptr);
        audio->unregisterHandler("provtest");
      }
    });
    publishers.emplace_back([&] {
      started.fetch_add(1);
      KZME::VideoRenderSource* render = KZME::getVideoRenderSource(0, 2);
      while (!stop.load()) {
        render->registerHandler("provtest", nullptr, 1, 2, 3, 4, 5, 6);
        render->unRegisterHandler("provtest");
      }
    });
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return started.load() == 2; }));
    // Waiting for several ticks makes sure the regular work of the service is under way, not
    // merely set up.
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return components.conferenceManager_->ticks > 5; }));
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return log.count("ConferenceManager::mediaFileStart(1,0)") > 2; }));
    // The analysis chains' own thread calls the provider until the AI
    // module (their owner) is gone; here the test stops it just before.
    std::thread chain([&] {
      KZME::AIParam face;
      while (!stop.load()) {
        raw->onAIFaceDetectionResult(true, face);
        raw->onSilenceSignPhotoTaken();
        raw->onEVBiasReset();
      }
    });
    // Three calls must have reached the log before the chain is stopped, which proves that its
    // loop got through to the listener more than once.
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return log.count("onEVBiasReset()") > 2; }));
    stop.store(true);
    chain.join();
    stop.store(false);
    provider.reset();
    // Taken once the destructor has returned. The comparison after the joins fails if any
    // component or listener call was logged later than that.
    const size_t callsAfter = log.calls().size();
    stop.store(true);
    for (std::thread& t : publishers) t.join();
    EXPECT_EQ(log.calls().size(), callsAfter);
  }
}

// ---- Relay --------------------------------------------------------------------

class ProviderRelayTest : public ProviderLifecycleTest {
 protected:
  void SetUp() override {
    ProviderLifecycleTest::SetUp();
    provider = std::make_unique<KZServiceProvider>(quietConfig(10), &listener, &components);
    // Drops the calls made during construction, so that tests can compare the log as a complete
    // list from its first line.
    log.clear();
  }
  void TearDown() override {
    // The provider must be gone before the inherited step resets the process state it relies on.
    provider.reset();
    ProviderLifecycleTest::TearDown();
  }
  // Runs a no-op on "KZSRV_PROC" so that every earlier post has run.
  void drainService() {
    provider->getMessageProcessor()->getWorkQueue()->postAndWait("&provtest::drain", false, this,
                                                                  &ProviderRelayTest::noop);
  }
  void noop() {}

  // The log belongs to the base fixture, which is constructed before these members, so its address
  // can already be used here.
  RecordingComponents components{&log};
  RecordingListener listener{&log};
  std::unique_ptr<KZServiceProvider> provider;
};

TEST_F(ProviderRelayTest, CpuLoadSkipsAndResumesFaceDetection) {
  KZPLAT::WorkQueue* queue = provider->getMessageProcessor()->getWorkQueue();
  // Delivers a reading the way the collector would: on the service thread and through the observer
  // interface. Since the post waits, the log is up to date when the call returns.
  auto reading = [&](int cpu) {
    queue->postAndWait("&provtest::cpu", true, static_cast<StatisticsCollectorObserver*>(provider.get()),
                       &StatisticsCollectorObserver::onCpuUsageUpdated, cpu);
  };
  // Low readings act from the fifth in a row. These four do nothing, and the two after them each
  // log skipFD(0), which makes 2.
  for (int cpu : {80, 80, 80, 80}) reading(cpu);
  EXPECT_TRUE(log.calls().empty());
  reading(80);
  reading(80);
  EXPECT_EQ(log.count("AIModule::skipFD(0)"), 2u);
  // One reading above 85 is enough to skip face detection at once, and it starts the count of low
  // readings again.
  reading(86);
  EXPECT_EQ(log.count("AIModule::skipFD(1)"), 1u);
  // 85 still counts as low. Four such readings leave the count at 2 and the fifth raises it to 3,
  // so resuming takes five in a row after each peak.
  for (int i = 0; i < 4; ++i) reading(85);
  EXPECT_EQ(log.count("AIModule::skipFD(0)"), 2u);
  reading(85);
  EXPECT_EQ(log.count("AIModule::skipFD(0)"), 3u);
}

// The test providers' collector takes no readings of the machine's own CPU:
// on a busy machine they skipped face detection in tests that never asked
// for it. Its only timer is the scripted one.
TEST_F(ProviderRelayTest, TestCollectorReadsNotTheMachine) {
  KZPLAT::WorkQueue* queue = provider->getMessageProcessor()->getWorkQueue();
  // A start value of -1 makes the check fail if the job never runs.
  int added = -1;
  // On the service thread, where the queue's timers fire: none comes or goes
  // in between.
  providertest::runOnServiceThread(*provider, [&] {
    // The provider's own timers are in this queue too, so the test compares before and after
    // instead of expecting an absolute number. The second reading is taken while the extra
    // collector is still alive.
    const int before = queue->getTimerCount();
    providertest::TickingCollector collector(provider->getMessageProcessor(), 10, false);
    added = queue->getTimerCount() - before;
  });
  EXPECT_EQ(added, 0);
}

// A recording handler of the provider's published events.
struct ProvEventTap {
  void onSink(const KZPLAT::Event& event, KZPLAT::EvtArgument*) { readEventParam(event, &sink); }
  void onMotion(const KZPLAT::Event& event, KZPLAT::EvtArgument*) { readEventParam(event, &motion); }
  void onFace(const KZPLAT::Event& event, KZPLAT::EvtArgument*) { readEventParam(event, &face); }
  VideoSinkRequestedParam sink;
  AI_MotionDetectionResult motion;
  AI_FaceDetectionResult face;
};

TEST_F(ProviderRelayTest, PublishedRecordsCarryTheCallbackArguments) {
  ProvEventTap tap;
  KZMessageProcessor* processor = provider->getMessageProcessor();
  processor->registerHandler(&tap, kMsgVideoSinkRequested, &ProvEventTap::onSink);
  processor->registerHandler(&tap, kMsgAIMotionDetectionResult, &ProvEventTap::onMotion);
  processor->registerHandler(&tap, kMsgAIFaceDetectionResult, &ProvEventTap::onFace);

  // A receive stream registers as (participant, width, height, original
  // width, original height, SSRC); the render source adds its own key.
  KZME::getVideoRenderSource(0, 2)->registerHandler("sink-a", nullptr, 11, 12, 13, 14, 15, 16);
  // Shared ownership lets the record hold the frame itself. The later comparison of pointers
  // demands the same object, not an equal copy.
  auto frame = std::make_shared<KZPLAT::Sample>(16, 0, 0);
  provider->onAIMotionDetectionResult(true, 117, frame);
  KZME::AIParam face;
  face.tag = "t";
  face.tagIndex = 9;
  face.type = 1;
  face.seq = 200;
  face.faces.resize(2);
  // A track result is expected under the same message as a detection result, which is why onFace
  // receives it.
  provider->onAIFaceTrackResult(true, face);
  // The events travel through the service queue, so without this wait the tap might still be empty
  // when it is read.
  drainService();
  // The tap is a local of this test and is destroyed before the provider, so it must not stay
  // registered.
  processor->unregisterHandlers(&tap);

  EXPECT_EQ(tap.sink.id, "sink-a");
  EXPECT_EQ((std::vector<int32_t>{tap.sink.key, tap.sink.pid, tap.sink.width, tap.sink.height, tap.sink.sinkWidth,
                                  tap.sink.sinkHeight}),
            (std::vector<int32_t>{2, 11, 12, 13, 14, 15}));
  EXPECT_TRUE(tap.motion.motion);
  EXPECT_EQ(tap.motion.lumaLevel, 117);
  EXPECT_EQ(tap.motion.frame, frame);
  EXPECT_EQ(tap.face.tagIndex, 9);
  EXPECT_EQ(tap.face.seq, 200);
  EXPECT_EQ(tap.face.faces.size(), 2u);
}

TEST_F(ProviderRelayTest, DirectRelaysRunOnTheCallingThread) {
  const std::thread::id caller = std::this_thread::get_id();
  provider->onEVBiasChange(-3);
  provider->onVideoInputAbnormalDetected(true, false);
  // The provider inherits upload functions from several callback interfaces, and two of them are
  // named uploadLog. Each cast picks the one to call. In the log a dump arrives as type 1 and both
  // log uploads arrive as type 0.
  EXPECT_TRUE(static_cast<SDKUtilCallback*>(provider.get())->uploadDump("/tmp/d.dmp"));
  EXPECT_TRUE(static_cast<KZME::EngineConfigCallback*>(provider.get())->uploadLog("/tmp/a.log"));
  static_cast<KZPLAT::IEventReportManagerCallback*>(provider.get())->uploadLog("reason");
  MediaFileEventInfo info;
  info.code = 2;
  info.positionMs = 1500;
  info.hasVideo = true;
  info.hasAudio = true;
  provider->onMediaFileEvent(kMediaFileEventPosition, info);
  auto sample = std::make_shared<KZPLAT::Sample>(16, 0, 0);
  // A frame leaves no line in the call log; the listener counts it and keeps its arguments apart.
  // The exact list below therefore holds events and requests alone.
  provider->onVideoFrameReady("render-1", 2, sample, 640, 360, 99, 7);
  EXPECT_EQ(std::this_thread::get_id(), caller);
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"onEVBiasChange(-3)", "onVideoInputAbnormalDetected(1,0)",
                                                   "onUploadFileRequest(1,/tmp/d.dmp)",
                                                   "onUploadFileRequest(0,/tmp/a.log)", "onUploadFileRequest(0,reason)",
                                                   "onMediaFileEvent(5:2,1500,0,0,0,0,0,257)"}));
  EXPECT_EQ(listener.frames.load(), 1);
  EXPECT_EQ(listener.lastFrameArgs, "render-1,2,1,640x360,99,7");
}

TEST_F(ProviderRelayTest, CallEndOnlyForTheActiveCall) {
  KZPLAT::WorkQueue* queue = provider->getMessageProcessor()->getWorkQueue();
  // The callbacks are reached through the interface that the conference manager uses.
  ConferenceManagerCallback* callback = provider.get();
  queue->postAndWait("&provtest::start", true, callback, &ConferenceManagerCallback::onCallStart, 3,
                     std::string("m-1"));
  // The provider decides by the manager's active index, which the recording manager lets the test
  // set directly.
  components.conferenceManager_->activeIndex = 3;
  // Call 4 ends while call 3 is active. Leaving call mode here would disturb the call that is
  // still running, so nothing may be logged.
  queue->postAndWait("&provtest::end", true, callback, &ConferenceManagerCallback::onCallEnd, 4, std::string("m-1"));
  EXPECT_EQ(log.count("AIModule::exitCallMode()"), 0u);
  queue->postAndWait("&provtest::end", true, callback, &ConferenceManagerCallback::onCallEnd, 3, std::string("m-1"));
  // The whole list is compared, so a second exit or any other call would fail the test too.
  EXPECT_EQ(log.calls(), (std::vector<std::string>{"AIModule::enterCallMode()", "AIModule::exitCallMode()"}));
}

}  // namespace
}  // namespace KZSERVICE
