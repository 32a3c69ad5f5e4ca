#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "media_engine/include/MEStatistics.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/tests/CapabilityTestSupport.h"

namespace KZSERVICE {
namespace {

using captest::settings;

// Counts the two resource events as the conference would hear them.
struct ResourceEventRecorder {
  std::atomic<int> encoder{0};
  std::atomic<int> decoder{0};
  void onEncoder(const KZPLAT::Event&, KZPLAT::EvtArgument*) { ++encoder; }
  void onDecoder(const KZPLAT::Event&, KZPLAT::EvtArgument*) { ++decoder; }
};

class CodecResourceManagerTest : public captest::CapabilityTest {
 protected:
  void SetUp() override {
    captest::CapabilityTest::SetUp();
    BandwidthTableSet::createInstance();
    _probe.namePiece = "3.20GHz";  // x 4 = 12800: level 1 with AVX2
  }
  void TearDown() override {
    _manager.reset();
    if (_processor) _processor->unregisterHandlers(&_events);
    _processor.reset();
    captest::CapabilityTest::TearDown();
  }

  void startProcessor() {
    _processor = std::make_unique<KZMessageProcessor>();
    _processor->registerHandler(&_events, kMsgEncoderResourceChagned, &ResourceEventRecorder::onEncoder);
    _processor->registerHandler(&_events, kMsgDecoderResourceChagned, &ResourceEventRecorder::onDecoder);
  }
  CodecResourceManager& build(int systemType) {
    settings().set(SettingsKey::KEY_SYS_TYPE, systemType);
    _manager = std::make_unique<CodecResourceManager>(_processor.get(), _probe, _capture.setter());
    settle();
    return *_manager;
  }
  // Runs on the service queue as the service's own calls do; the events the
  // work posted have been handled when it returns.
  void onQueue(std::function<void()> work) {
    if (!_processor) {
      work();
      return;
    }
    captest::runOnServiceQueue(*_processor, std::move(work));
    settle();
  }
  void settle() {
    if (_processor) captest::runOnServiceQueue(*_processor, [] {});
  }
  void resetEvents() {
    _events.encoder = 0;
    _events.decoder = 0;
  }

  captest::FakeCapabilityProbe _probe;
  captest::CaptureSizeRecorder _capture;
  ResourceEventRecorder _events;
  std::unique_ptr<KZMessageProcessor> _processor;
  std::unique_ptr<CodecResourceManager> _manager;
};

std::string text(const VideoCapability& cap) { return cap.toString(); }

TEST_F(CodecResourceManagerTest, ExternalEncoderCapabilityMergesIntoTheDefaults) {
  CodecResourceManager& manager = build(10);
  EXPECT_EQ(text(manager.getMaxEncCap(0)), "{1920x1080, 30.00fps}");

  KZPLAT::LogCapture log;
  manager.setExDeviceEncCap({{264, VideoCapability(3840, 2160, 30)}});
  EXPECT_EQ(text(manager.getMaxEncCap(0)), "{3840x2160, 30.00fps}");
  EXPECT_EQ(groupsToString(manager.getEncGroups(0)), "{2160P, 30.00fps},{1080P, 60.00fps},{360P, 30.00fps}");
  EXPECT_TRUE(log.contains("CRM: mergeExEncCapToDefault for H264 ex enc greater than default 1080."));

  log.clear();
  manager.setExDeviceEncCap({{264, VideoCapability(3840, 2160, 30)}});
  EXPECT_TRUE(log.contains("CRM: setExDeviceEncCap cap not changed."));
  EXPECT_FALSE(log.contains("CRM: reloadSettings"));

  manager.setExDeviceEncCap({{264, VideoCapability(1280, 720, 30)}});
  EXPECT_EQ(text(manager.getMaxEncCap(0)), "{1920x1080, 30.00fps}");
  EXPECT_EQ(groupsToString(manager.getEncGroups(0)), "{1080P, 30.00fps},{360P, 30.00fps},{180P, 30.00fps}");

  manager.setExDeviceEncCap({});
  log.clear();
  manager.setExDeviceEncCap({});
  EXPECT_TRUE(log.contains("CRM: setExDeviceEncCap size = 0 return."));
}

TEST_F(CodecResourceManagerTest, ExternalH265CapabilityAndClamping) {
  settings().set(SettingsKey::enableCodec265V2, true);
  CodecResourceManager& manager = build(12);  // people H.265 default 1280x720 at 30
  EXPECT_EQ(text(manager.getMaxEncCap265(0)), "{1280x720, 30.00fps}");

  KZPLAT::LogCapture log;
  manager.setExDeviceEncCap({{264, VideoCapability(1920, 1080, 30)}, {265, VideoCapability(1920, 1080, 30)}});
  EXPECT_EQ(text(manager.getMaxEncCap265(0)), "{1920x1080, 30.00fps}");
  // The added 1920x1080 at 60 comes down to the maximum.
  EXPECT_EQ(groupsToString(manager.getEncGroups265(0)), "{1080P, 30.00fps},{1080P, 30.00fps},{360P, 30.00fps}");
  EXPECT_TRUE(log.contains("CRM: mergeExEncCapToDefault for H265 ex enc greater than default 1080."));
  EXPECT_EQ(text(manager.getMaxEncCap(0)), "{1920x1080, 30.00fps}");  // H.264 not larger

  manager.setExDeviceEncCap({{264, VideoCapability(1920, 1080, 30)}});
  EXPECT_TRUE(log.contains("CRM: mergeExEncCapToDefault exdevice not has 265 capbility, clear 265 cap."));
  EXPECT_TRUE(manager.getEncGroups265(0).empty());
  EXPECT_EQ(text(manager.getMaxDecCap265(0)), "{1920x1080, 30.00fps}");
}

TEST_F(CodecResourceManagerTest, H265FollowsTheSettingAndThePlatform) {
  struct Case {
    int systemType;
    bool enabled;
    bool encodes;
    bool decodes;
  } cases[] = {{12, false, false, false}, {12, true, true, true}, {2, true, false, true}, {10, true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.systemType) + (c.enabled ? " on" : " off"));
    settings().set(SettingsKey::enableCodec265V2, c.enabled);
    CodecResourceManager& manager = build(c.systemType);
    EXPECT_EQ(!manager.getMaxEncCap265(0).isEmpty(), c.encodes);
    EXPECT_EQ(!manager.getEncGroups265(0).empty(), c.encodes);
    EXPECT_EQ(!manager.getMaxDecCap265(0).isEmpty(), c.decodes);
    if (!c.enabled) {
      EXPECT_TRUE(manager.getMaxEncCap265(1).isEmpty() && manager.getMaxDecCap265(1).isEmpty());
      EXPECT_TRUE(manager.getEncGroups265(1).empty());
    }
  }
}

TEST_F(CodecResourceManagerTest, LevelFunctions) {
  struct CapCase {
    bool people;
    int level;
    VideoCapability in;
    const char* out;
  } caps[] = {
      {true, 1, {1920, 1080, 30}, "{1280x720, 30.00fps}"}, {true, 2, {1280, 720, 15}, "{320x180, 15.00fps}"},
      {true, 3, {640, 360, 30}, "{320x180, 30.00fps}"},    {true, 0, {640, 360, 30}, "{640x360, 30.00fps}"},
      {true, 2, {0, 0, 0}, "{0x0, 0.00fps}"},             {true, 1, {3840, 2160, 60}, "{1280x720, 60.00fps}"},
      {false, 1, {1920, 1080, 30}, "{1920x1080, 15.00fps}"}, {false, 1, {1920, 1080, 15}, "{1280x720, 5.00fps}"},
      {false, 1, {1280, 720, 30}, "{1280x720, 5.00fps}"},   {false, 2, {3840, 2160, 60}, "{1280x720, 5.00fps}"},
      {false, 3, {1920, 1080, 30}, "{0x0, 0.00fps}"},       {false, 0, {1920, 1080, 30}, "{1920x1080, 30.00fps}"},
  };
  for (const CapCase& c : caps) {
    const VideoCapability out = c.people ? CodecResourceManager::peopleCapForLevel(c.level, c.in)
                                         : CodecResourceManager::contentCapForLevel(c.level, c.in);
    EXPECT_EQ(text(out), c.out) << (c.people ? "people " : "content ") << c.level << " " << text(c.in);
  }
  EXPECT_EQ(groupsToString(CodecResourceManager::peopleGroupsFor({1280, 720, 30})), "{180P, 30.00fps},{720P, 30.00fps}");
  EXPECT_EQ(groupsToString(CodecResourceManager::peopleGroupsFor({320, 180, 15})), "{180P, 15.00fps}");
  EXPECT_TRUE(CodecResourceManager::peopleGroupsFor({160, 90, 15}).empty());
  EXPECT_TRUE(CodecResourceManager::peopleGroupsFor({}).empty());
  EXPECT_EQ(groupsToString(CodecResourceManager::contentGroupsFor({1280, 720, 5})), "{720P, 5.00fps}");
  EXPECT_TRUE(CodecResourceManager::contentGroupsFor({}).empty());
  const int received[] = {9, 4, 2, 1};
  const int receivedPicturesFirst[] = {9, 9, 9, 4};
  for (int level = 0; level <= 3; ++level) {
    EXPECT_EQ(CodecResourceManager::maxVideoRecvForLevel(level, 9), received[level]);
    EXPECT_EQ(CodecResourceManager::maxVideoRecvForLevel(level, 9, true), receivedPicturesFirst[level]);
  }
  EXPECT_EQ(CodecResourceManager::maxVideoRecvForLevel(3, 2, true), 2);
}

TEST_F(CodecResourceManagerTest, EventsTellWhatConsumersMustRereadOnly) {
  startProcessor();
  KZPLAT::LogCapture log;
  CodecResourceManager& manager = build(10);
  // The published table starts empty, so construction tells both.
  EXPECT_EQ(_events.encoder, 1);
  EXPECT_EQ(_events.decoder, 1);
  EXPECT_EQ(manager.getMaxVideoRecvNumber(), 5);

  resetEvents();
  log.clear();
  onQueue([&manager] { manager.reloadSettings(true); });
  EXPECT_EQ(_events.encoder + _events.decoder, 0);
  EXPECT_TRUE(log.contains("CRM: max video recv number changed to 5."));
  onQueue([&manager] { manager.reloadSettings(false); });
  EXPECT_TRUE(log.contains("CRM: reloadSettings - nothing changed"));

  settings().set(SettingsKey::maxRecvVideo, 9);
  onQueue([&manager] { manager.reloadSettings(false); });
  EXPECT_EQ(manager.getMaxVideoRecvNumber(), 9);
  EXPECT_EQ(_events.encoder, 1);
  EXPECT_EQ(_events.decoder, 0);

  settings().set(SettingsKey::pvrxResolution, "1280_720");
  settings().set(SettingsKey::pvrxFrameRate, "30");
  onQueue([&manager] { manager.reloadSettings(false); });
  EXPECT_EQ(text(manager.getMaxDecCap(0)), "{1280x720, 30.00fps}");
  EXPECT_EQ(_events.encoder, 1);
  EXPECT_EQ(_events.decoder, 1);

  // H.265 changes publish nothing.
  settings().set(SettingsKey::enableCodec265V2, true);
  onQueue([&manager] { manager.reloadSettings(false); });
  EXPECT_FALSE(manager.getMaxEncCap265(0).isEmpty());
  EXPECT_EQ(_events.encoder + _events.decoder, 2);

  onQueue([&manager] { manager.setContentState(1); });
  EXPECT_EQ(_events.encoder + _events.decoder, 2);

  // The capture sinks heard the encode maxima of every reload.
  ASSERT_GE(_capture.sizes.size(), 2u);
  EXPECT_EQ(_capture.sizes.back().source, 2);
  EXPECT_EQ(_capture.sizes.back().width, 1920);

  const std::string dump = manager.dumpCapabilities(0);
  EXPECT_EQ(dump.rfind("0:\n\tmaxDecCap:  {720P, 30.00fps}-->{720P, 30.00fps}\n", 0), 0u) << dump;
  EXPECT_NE(dump.find("\tencGroups:  {1080P, 30.00fps},{360P, 30.00fps},{180P, 30.00fps}-->"), std::string::npos);
  CAP_EXPECT_ASSERT(EXPECT_TRUE(manager.getMaxEncCap(2).isEmpty()));
}

TEST_F(CodecResourceManagerTest, ProcessWideInstance) {
  settings().set(SettingsKey::KEY_SYS_TYPE, 10);
  std::unique_ptr<KZPLAT::LogCapture> logHolder = std::make_unique<KZPLAT::LogCapture>();
  KZPLAT::LogCapture& log = *logHolder;
  CodecResourceManager* manager = CodecResourceManager::initInstance(nullptr, _probe, nullptr);
  EXPECT_TRUE(log.contains("CRM: initInstance()"));
  EXPECT_TRUE(log.contains("version: 1.0.3"));
  EXPECT_EQ(CodecResourceManager::getInstance(), manager);
  CodecResourceManager::releaseInstance();
  EXPECT_TRUE(log.contains("CRM: releaseInstance()"));
  log.clear();
  manager = CodecResourceManager::initInstance(nullptr, _probe, nullptr);
  logHolder.reset();  // one capture at a time
  CAP_EXPECT_ASSERT(EXPECT_EQ(CodecResourceManager::initInstance(nullptr, _probe, nullptr), manager));
  CodecResourceManager::releaseInstance();
  CAP_EXPECT_ASSERT(EXPECT_EQ(CodecResourceManager::getInstance(), nullptr));
  CAP_EXPECT_ASSERT(CodecResourceManager::releaseInstance());
}

// --- Load-driven level ---------------------------------------------------------

// An encoder whose histories hold `records` records: inputs every 33 or 34 ms
// (average 33.25) and steps of `duration` ms.
void fillHistories(KZME::ProcessorStatistics& stats, uint64_t duration, uint32_t records = 5) {
  const uint64_t inputs[] = {100, 133, 166, 200, 233};
  for (uint32_t i = 0; i < records; ++i) {
    stats.inputHistory[i] = {inputs[i], inputs[i]};
    stats.processHistory[i] = {inputs[i], inputs[i] + duration};
  }
  stats.inputHistoryCount = stats.processHistoryCount = records;
}

CollectedStatistics loadStatistics(int processors, int overrunning) {
  CollectedStatistics statistics;
  for (int i = 0; i < processors; ++i) {
    KZME::VideoTxStreamStatistics stream;
    fillHistories(stream.encoder, i < overrunning ? 50 : 10);
    statistics.sessionCache["0"].videoTxStreams[static_cast<uint32_t>(i)] = stream;
  }
  return statistics;
}

class LoadLevelTest : public CodecResourceManagerTest {
 protected:
  void SetUp() override {
    _clock = std::make_unique<KZPLAT::ManualClock>();
    CodecResourceManagerTest::SetUp();
  }
  void TearDown() override {
    CodecResourceManagerTest::TearDown();
    _clock.reset();
  }
  // One collector pass: the CPU figure, then the statistics.
  void pass(CodecResourceManager& manager, int cpu, const CollectedStatistics& statistics) {
    onQueue([&] {
      manager.onCpuUsageUpdated(cpu);
      manager.onStatisticsUpdated(&statistics);
    });
  }
  // `count` passes 500 ms apart.
  void passes(CodecResourceManager& manager, int count, int cpu, const CollectedStatistics& statistics) {
    for (int i = 0; i < count; ++i) {
      _clock->advanceMs(500);
      pass(manager, cpu, statistics);
    }
  }
  std::unique_ptr<KZPLAT::ManualClock> _clock;
};

TEST_F(LoadLevelTest, RisesUnderLoadAndHoldsForThreeSeconds) {
  startProcessor();
  CodecResourceManager& manager = build(6);
  resetEvents();
  const CollectedStatistics loaded = loadStatistics(4, 1);  // ratio 0.25

  KZPLAT::LogCapture log;
  pass(manager, 80, loaded);
  EXPECT_EQ(manager.getCapabilityLevel(), 0);  // an average of exactly 80 is not above it
  pass(manager, 90, loaded);                   // samples 80, 90: average 85
  EXPECT_EQ(manager.getCapabilityLevel(), 1);
  EXPECT_TRUE(log.contains("CRM: dynamic cap adjust: level=1 oscillation=0"));
  EXPECT_TRUE(log.contains("CRM: codec usage: proc_cnt=4, proc_overrun_cnt=1 avg_cpu_usage=85"));
  EXPECT_EQ(text(manager.getMaxEncCap(0)), "{1280x720, 30.00fps}");
  EXPECT_EQ(groupsToString(manager.getEncGroups(0)), "{720P, 30.00fps},{180P, 30.00fps}");
  EXPECT_EQ(text(manager.getMaxEncCap(1)), "{1920x1080, 15.00fps}");
  EXPECT_EQ(manager.getMaxVideoRecvNumber(), 4);
  EXPECT_EQ(_events.encoder, 1);  // groups and received videos changed
  EXPECT_EQ(_events.decoder, 1);

  _clock->advanceMs(3000);
  pass(manager, 90, loaded);
  EXPECT_EQ(manager.getCapabilityLevel(), 1);  // not more than 3000 ms since the change
  _clock->advanceMs(1);
  pass(manager, 90, loaded);
  EXPECT_EQ(manager.getCapabilityLevel(), 2);
  EXPECT_EQ(manager.getMaxVideoRecvNumber(), 2);
  _clock->advanceMs(3001);
  pass(manager, 90, loaded);
  EXPECT_EQ(manager.getCapabilityLevel(), 3);
  EXPECT_TRUE(manager.getMaxEncCap(1).isEmpty());

  log.clear();
  _clock->advanceMs(3001);
  pass(manager, 90, loaded);
  EXPECT_EQ(manager.getCapabilityLevel(), 3);
  EXPECT_FALSE(log.contains("dynamic cap adjust"));
}

TEST_F(LoadLevelTest, OscillationStopsTheFallUntilReload) {
  CodecResourceManager& manager = build(6);
  const CollectedStatistics loaded = loadStatistics(4, 1);
  const CollectedStatistics idle = loadStatistics(4, 0);
  for (uint32_t cycle = 1; cycle <= 3; ++cycle) {
    _clock->advanceMs(3001);
    pass(manager, 90, loaded);
    ASSERT_EQ(manager.getCapabilityLevel(), 1);
    _clock->advanceMs(3001);
    pass(manager, 90, idle);
    ASSERT_EQ(manager.getCapabilityLevel(), 0);
    EXPECT_EQ(manager.getOscillationTimes(), cycle);
  }
  _clock->advanceMs(3001);
  pass(manager, 90, loaded);
  _clock->advanceMs(3001);
  pass(manager, 90, idle);
  EXPECT_EQ(manager.getCapabilityLevel(), 1);  // held up

  onQueue([&manager] { manager.reloadSettings(false); });
  EXPECT_EQ(manager.getOscillationTimes(), 0u);
  _clock->advanceMs(3001);
  pass(manager, 90, idle);
  EXPECT_EQ(manager.getCapabilityLevel(), 0);

  // Two rises in a row, then two falls: the count starts again.
  for (int rise = 0; rise < 2; ++rise) {
    _clock->advanceMs(3001);
    pass(manager, 90, loaded);
  }
  EXPECT_EQ(manager.getCapabilityLevel(), 2);
  EXPECT_EQ(manager.getOscillationTimes(), 0u);
  _clock->advanceMs(3001);
  pass(manager, 90, idle);
  EXPECT_EQ(manager.getOscillationTimes(), 1u);
  _clock->advanceMs(3001);
  pass(manager, 90, idle);
  EXPECT_EQ(manager.getOscillationTimes(), 0u);
  EXPECT_EQ(manager.getCapabilityLevel(), 0);
}

TEST_F(LoadLevelTest, OtherSystemTypesStayAtLevelZero) {
  CodecResourceManager& manager = build(5);
  const CollectedStatistics loaded = loadStatistics(1, 1);
  for (int i = 0; i < 6; ++i) {
    _clock->advanceMs(3001);
    pass(manager, 100, loaded);
  }
  EXPECT_EQ(manager.getCapabilityLevel(), 0);
  EXPECT_EQ(manager.getCpuSampleCount(), 1u);  // the samples fill anyway; 3 s apart, each starts anew
}

// The desktop client's level rises only on an overload that lasts 4 s, pass
// after pass, and falls only once the processors are no longer full.
TEST_F(LoadLevelTest, TheDesktopLevelFollowsALastingOverload) {
  CodecResourceManager& manager = build(10);
  const CollectedStatistics loaded = loadStatistics(4, 1);
  const CollectedStatistics idle = loadStatistics(4, 0);
  auto passes = [&](int count, int cpu, const CollectedStatistics& statistics) {
    LoadLevelTest::passes(manager, count, cpu, statistics);
  };
  _clock->advanceMs(3001);
  passes(7, 95, loaded);  // 3 s of overload
  passes(1, 95, idle);    // one pass keeps up: the overload starts again
  passes(8, 95, loaded);
  EXPECT_EQ(manager.getCapabilityLevel(), 0);
  passes(1, 95, loaded);  // 4 s
  EXPECT_EQ(manager.getCapabilityLevel(), 1);
  // Smaller pictures of every stream first; fewer streams only at the last level.
  const int configured = manager.getMaxVideoRecvNumber();
  EXPECT_GT(configured, 4);
  EXPECT_EQ(text(manager.getMaxDecCap(0)), "{1280x720, 30.00fps}");

  // Fewer streams keep up, but the processors stay full: the level holds.
  passes(12, 95, idle);
  EXPECT_EQ(manager.getCapabilityLevel(), 1);
  passes(5, 81, idle);
  EXPECT_EQ(manager.getCapabilityLevel(), 1);
  passes(5, 80, idle);  // the mean of the last five samples
  EXPECT_EQ(manager.getCapabilityLevel(), 0);

  passes(9, 95, loaded);
  ASSERT_EQ(manager.getCapabilityLevel(), 1);
  passes(8, 95, loaded);
  ASSERT_EQ(manager.getCapabilityLevel(), 2);
  EXPECT_EQ(text(manager.getMaxDecCap(0)), "{640x360, 30.00fps}");
  EXPECT_EQ(manager.getMaxVideoRecvNumber(), configured);
  passes(8, 95, loaded);
  ASSERT_EQ(manager.getCapabilityLevel(), 3);
  EXPECT_EQ(text(manager.getMaxDecCap(0)), "{320x180, 30.00fps}");
  EXPECT_EQ(manager.getMaxVideoRecvNumber(), 4);
}

// A full machine on which the video it receives freezes while its pictures
// still reach the decoder, both for as long as a codec overload must last
// on the desktop (4 s), is an overload there though every codec keeps pace
// with what reaches it: its pictures get smaller, but no stream goes for it.
// A full machine whose call keeps up is none, nor video held up before the
// decoder (a network gap, and the outputs' catch-up after it); the room
// systems wait for their codecs.
TEST_F(LoadLevelTest, TheDesktopTakesAFullMachineWithFrozenVideoAsAnOverload) {
  CollectedStatistics keepingUp = loadStatistics(4, 0);
  KZME::VideoRxStreamStatistics smooth;
  fillHistories(smooth.decoder, 10);
  smooth.decoder.maxFreezeTime = 1000;
  keepingUp.sessionCache["0"].videoRxStreams[21] = smooth;
  CollectedStatistics frozen = keepingUp;
  frozen.sessionCache["0"].videoRxStreams[21].decoder.maxFreezeTime = 1001;
  // `count` passes 500 ms apart whose newest picture reached the decoder
  // `sinceArrivalMs` before the pass.
  auto run = [&](CodecResourceManager& manager, int count, int cpu, CollectedStatistics statistics,
                 uint64_t sinceArrivalMs = 0) {
    for (int i = 0; i < count; ++i) {
      _clock->advanceMs(500);
      KZME::VideoDecoderStatistics& decoder = statistics.sessionCache["0"].videoRxStreams[21].decoder;
      decoder.inputHistory[decoder.inputHistoryCount - 1].arrivalTime = KZPLAT::currentTimeMs() - sinceArrivalMs;
      pass(manager, cpu, statistics);
    }
  };

  {
    CodecResourceManager& manager = build(10);
    _clock->advanceMs(3001);
    run(manager, 40, 99, keepingUp);
    // A network gap: nothing reaches the decoder, whose figures show the
    // gap; then pictures reach it again and its figures still show the gap
    // for a while.
    run(manager, 20, 99, frozen, 2001);
    run(manager, 7, 99, frozen);
    run(manager, 20, 99, keepingUp);
    EXPECT_EQ(manager.getCapabilityLevel(), 0);
  }
  {
    // Streams starved by turns: passes between freezes do not end the span.
    _manager.reset();
    CodecResourceManager& manager = build(10);
    _clock->advanceMs(3001);
    for (int i = 0; i < 4; ++i) {
      run(manager, 2, 99, frozen);
      run(manager, 1, 99, keepingUp);
    }
    EXPECT_EQ(manager.getCapabilityLevel(), 2);
  }

  _manager.reset();
  CodecResourceManager& manager = build(10);
  const int configured = manager.getMaxVideoRecvNumber();
  KZPLAT::LogCapture log;
  _clock->advanceMs(3001);
  run(manager, 1, 94, frozen);  // under the alarm's figure: the full span starts at the next pass
  run(manager, 9, 99, frozen);  // 4 s since the first of them is not more than 4 s
  EXPECT_EQ(manager.getCapabilityLevel(), 0);
  // Straight to the smaller pictures: level 1's 1280x720 is what the views
  // ask for already.
  run(manager, 1, 99, frozen);
  EXPECT_EQ(manager.getCapabilityLevel(), 2);
  EXPECT_TRUE(log.contains("CRM: dynamic cap adjust: level=2 oscillation=0 (the machine is full)"));
  EXPECT_EQ(text(manager.getMaxDecCap(0)), "{640x360, 30.00fps}");
  EXPECT_EQ(manager.getMaxVideoRecvNumber(), configured);
  run(manager, 40, 99, frozen);
  EXPECT_EQ(manager.getCapabilityLevel(), 2);
  // Codecs that fall behind still take it to fewer streams.
  passes(manager, 9, 99, loadStatistics(4, 1));
  EXPECT_EQ(manager.getCapabilityLevel(), 3);
  {
    // A fall right after the jump counts as an oscillation, as one after a
    // rise of one level does.
    _manager.reset();
    CodecResourceManager& jumped = build(10);
    _clock->advanceMs(3001);
    run(jumped, 10, 99, frozen);
    ASSERT_EQ(jumped.getCapabilityLevel(), 2);
    passes(jumped, 7, 50, loadStatistics(4, 0));
    EXPECT_EQ(jumped.getCapabilityLevel(), 1);
    EXPECT_EQ(jumped.getOscillationTimes(), 1u);
  }

  _manager.reset();
  CodecResourceManager& room = build(6);
  run(room, 40, 99, frozen);
  EXPECT_EQ(room.getCapabilityLevel(), 0);

  // From a 1280x720 decode cap level 1 gives smaller pictures already: no
  // jump past it (the next full-machine rise still comes a hold later).
  _manager.reset();
  settings().set(SettingsKey::pvrxResolution, "1280_720");
  settings().set(SettingsKey::pvrxFrameRate, "30");
  CodecResourceManager& smaller = build(10);
  ASSERT_EQ(text(smaller.getMaxDecCap(0)), "{1280x720, 30.00fps}");
  _clock->advanceMs(3001);
  run(smaller, 10, 99, frozen);
  EXPECT_EQ(smaller.getCapabilityLevel(), 1);
  EXPECT_EQ(text(smaller.getMaxDecCap(0)), "{640x360, 30.00fps}");
  run(smaller, 7, 99, frozen);
  EXPECT_EQ(smaller.getCapabilityLevel(), 2);
}

// A stream that pictures still reach but whose decoder has put out nothing
// for over a second, or whose outputs came over a second apart, is frozen;
// one nothing has reached for two seconds is not.
TEST(DecoderFrozeTest, OutputsFarApartOrNoneWhilePicturesArrive) {
  KZME::VideoDecoderStatistics decoder;
  EXPECT_FALSE(CodecResourceManager::decoderFroze(decoder, 6000));
  decoder.lastGoodFrameTS = 5000;
  decoder.inputHistory[0] = {100, 5900};
  decoder.inputHistory[1] = {133, 6000};
  decoder.inputHistoryCount = 2;
  EXPECT_FALSE(CodecResourceManager::decoderFroze(decoder, 6000));
  decoder.inputHistory[1].arrivalTime = 6001;
  EXPECT_TRUE(CodecResourceManager::decoderFroze(decoder, 6001));
  EXPECT_TRUE(CodecResourceManager::decoderFroze(decoder, 8001));
  EXPECT_FALSE(CodecResourceManager::decoderFroze(decoder, 8002));
  decoder.inputHistory[1].arrivalTime = 6000;
  decoder.maxFreezeTime = 1001;
  EXPECT_TRUE(CodecResourceManager::decoderFroze(decoder, 6000));
  EXPECT_FALSE(CodecResourceManager::decoderFroze(decoder, 8001));
  decoder.inputHistoryCount = 0;
  EXPECT_FALSE(CodecResourceManager::decoderFroze(decoder, 6000));
}

// The usage line every fourth pass (two seconds); every processor's figures
// every twentieth (ten seconds); an overrunning processor's at every pass.
TEST_F(LoadLevelTest, ProcessorFiguresEveryTenSecondsUnlessOverrunning) {
  CodecResourceManager& manager = build(6);
  const CollectedStatistics statistics = loadStatistics(3, 1);
  KZPLAT::LogCapture log;
  passes(manager, 40, 50, statistics);
  EXPECT_EQ(log.count("CRM: codec usage: proc_cnt=3"), 40u) << "each pass has an overrun";
  EXPECT_EQ(log.count("CRM: proc stat[vtx_0]: task_queue_len="), 40u);
  EXPECT_EQ(log.count("CRM: proc stat[vtx_1]: task_queue_len="), 2u);
  EXPECT_EQ(log.count("CRM: proc stat[vtx_2]: avg_duration="), 2u);

  log.clear();
  passes(manager, 40, 50, loadStatistics(3, 0));
  EXPECT_EQ(log.count("CRM: codec usage: proc_cnt=3, proc_overrun_cnt=0"), 10u);
  EXPECT_EQ(log.count("CRM: proc stat[vtx_0]: task_queue_len="), 2u);
}

TEST_F(LoadLevelTest, CpuSamplesKeepTheLastFiveWithinTwoSeconds) {
  CodecResourceManager& manager = build(7);
  for (int i = 0; i < 6; ++i) {
    _clock->advanceMs(500);
    manager.onCpuUsageUpdated(10 * i);
  }
  EXPECT_EQ(manager.getCpuSampleCount(), 5u);
  _clock->advanceMs(2000);
  manager.onCpuUsageUpdated(50);
  EXPECT_EQ(manager.getCpuSampleCount(), 5u);  // 2000 ms is not more than 2000
  _clock->advanceMs(2001);
  manager.onCpuUsageUpdated(90);
  EXPECT_EQ(manager.getCpuSampleCount(), 1u);
}

TEST_F(LoadLevelTest, ProcessorsWithShortHistoriesCountButNeverOverrun) {
  CodecResourceManager& manager = build(6);
  CollectedStatistics statistics;
  KZME::VideoRxStreamStatistics shortStream;
  fillHistories(shortStream.decoder, 500, 4);
  statistics.sessionCache["1"].videoRxStreams[7] = shortStream;
  KZME::VideoTxStreamStatistics overrunning;
  fillHistories(overrunning.encoder, 500);
  statistics.sessionCache["1"].videoTxStreams[3] = overrunning;
  statistics.sessionCache["2"].videoTxStreams[9] = overrunning;  // not a media session

  KZPLAT::LogCapture log;
  _clock->advanceMs(3001);
  pass(manager, 95, statistics);
  EXPECT_TRUE(log.contains("CRM: codec usage: proc_cnt=2, proc_overrun_cnt=1 avg_cpu_usage=95"));
  EXPECT_TRUE(log.contains("proc stat[vtx_3]"));
  EXPECT_FALSE(log.contains("proc stat[vrx_7]"));
  EXPECT_EQ(manager.getCapabilityLevel(), 1);  // ratio 0.5
}

TEST(CheckProcOverrunTest, WorkedNumbers) {
  struct Case {
    uint64_t durations[5];
    uint64_t newestArrival;
    bool receive;
    bool overrun;
    const char* processing;
    const char* averages;
  } cases[] = {
      {{10, 10, 10, 50, 10}, 233, false, false, "10 10 10 50(abnormal) 10 ", "avg_duration=33.250000, avg_processing_time=10.000000 delay=0"},
      {{10, 10, 10, 40, 10}, 233, false, false, "10 10 10 40 10 ", "avg_processing_time=16.000000"},
      // The newest input waits 166 ms after the last step ended, then 167.
      {{10, 10, 10, 50, 10}, 243 + 166, false, false, "", "delay=166"},
      {{10, 10, 10, 50, 10}, 243 + 167, false, true, "", "delay=167"},
      {{10, 10, 10, 50, 10}, 243 + 665, true, false, "", "delay=665"},
      {{10, 10, 10, 50, 10}, 243 + 666, true, true, "", "delay=666"},
      {{40, 40, 40, 40, 40}, 233, true, true, "40 40 40 40 40 ", "avg_processing_time=40.000000"},
  };
  for (const Case& c : cases) {
    KZME::ProcessorStatistics stats;
    const uint64_t inputs[] = {100, 133, 166, 200, 233};
    for (int i = 0; i < 5; ++i) {
      stats.inputHistory[i] = {inputs[i], inputs[i]};
      stats.processHistory[i] = {inputs[i], inputs[i] + c.durations[i]};
    }
    stats.inputHistory[4].arrivalTime = c.newestArrival;
    stats.inputHistoryCount = stats.processHistoryCount = 5;
    stats.taskQueueLen = 2;
    KZPLAT::LogCapture log;
    EXPECT_EQ(CodecResourceManager::checkProcOverrun(stats, "vtx_1", true, c.receive), c.overrun) << c.averages;
    EXPECT_TRUE(log.contains("CRM: proc stat[vtx_1] dump last five sample diffs:33 33 34 33 "));
    EXPECT_TRUE(log.contains(std::string("CRM: proc stat[vtx_1] dump last five processing time:") + c.processing));
    EXPECT_TRUE(log.contains(c.averages)) << c.averages;
  }
  // Quiet unless verbose or overrunning; nothing without five records.
  KZME::ProcessorStatistics stats;
  KZPLAT::LogCapture log;
  EXPECT_FALSE(CodecResourceManager::checkProcOverrun(stats, "vrx_2", true, true));
  EXPECT_FALSE(log.contains("proc stat"));
}

}  // namespace
}  // namespace KZSERVICE
