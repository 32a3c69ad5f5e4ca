// The motion chain's stages: the camera input check, the inert exposure
// object and the motion detector with its background learning, hold-back,
// log line and diagnosis thumbnail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIAutoExploure.h"
#include "media_engine/src/AI/AIMotionDetectionProcessor.h"
#include "media_engine/src/AI/AIVideoProcessorCallbacks.h"
#include "media_engine/src/AI/VideoInputCheck.h"

namespace {

// A picture's luma by position, and its chroma (a constant).
using MotionPicture = uint8_t (*)(int x, int y, int seed);

// One flat value, so a frame of it counts as pure colour at once and as frozen once a second one
// follows.
uint8_t motionGrey(int, int, int) { return 128; }
// Textured but the same every time: a still scene.
uint8_t motionStill(int x, int y, int) { return uint8_t(40 + (x * 7 + y * 3) % 150); }
// Different for every seed: a live scene.
uint8_t motionNoise(int x, int y, int seed) {
  // The seed is raised by one so that seed 0 still adds a term. The multiply and shifts below
  // carry high bits down into the low byte, the only part returned, so neighbouring samples and
  // seeds differ there too.
  uint32_t v = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(seed + 1) * 83492791u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  v ^= v >> 15;
  return uint8_t(v);
}

// Builds a packed I420 frame: rows follow each other without padding, and two quarter-size chroma
// planes follow the luma. At 320 by 180 that is 57600 luma bytes and 28800 chroma bytes, 86400 in
// all.
std::shared_ptr<KZPLAT::Sample> motionFrame(MotionPicture picture, int seed = 0, int width = 320, int height = 180) {
  const int size = width * height * 3 / 2;
  auto frame = std::make_shared<KZPLAT::Sample>(uint32_t(size), uint32_t(sizeof(KZME::VideoSampleParam)), 0);
  auto* param = frame->emplaceParam<KZME::VideoSampleParam>();
  param->w = uint16_t(width);
  param->h = uint16_t(height);
  param->fmt = KZME::kPixelFormatI420;
  uint8_t* data = frame->getData();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) data[y * width + x] = picture(x, y, seed);
  }
  // 128 is neutral chroma, so the frames differ in luma alone.
  for (int i = width * height; i < size; ++i) data[i] = 128;
  return frame;
}

struct MotionReport {
  bool motion;
  int32_t lumaLevel;
  // Kept for comparing identity only. The pointer does not hold the frame alive, so a test that
  // compares it must keep its own reference, or a later frame could reuse the address.
  const KZPLAT::Sample* frame;
};

// Keeps the reports of both stages. The lock is needed because a started processor reports from
// its work queue while the test thread reads, and the getters return copies so that no caller
// walks a vector that is still growing.
class MotionRecorder : public KZAI::AIMotionDetectionProcessorCallback {
 public:
  void onMotionResult(bool motion, int32_t lumaLevel, const std::shared_ptr<KZPLAT::Sample>& frame) override {
    std::lock_guard<std::mutex> lock(_lock);
    _motion.push_back({motion, lumaLevel, frame.get()});
  }
  void onVideoInputAbnormal(bool frozen, bool pureColor) override {
    std::lock_guard<std::mutex> lock(_lock);
    _abnormal.push_back(std::string(frozen ? "T" : "F") + (pureColor ? "T" : "F"));
  }
  std::vector<MotionReport> motion() {
    std::lock_guard<std::mutex> lock(_lock);
    return _motion;
  }
  std::vector<std::string> abnormal() {
    std::lock_guard<std::mutex> lock(_lock);
    return _abnormal;
  }

 private:
  std::mutex _lock;
  std::vector<MotionReport> _motion;
  std::vector<std::string> _abnormal;
};

// ---- input check ----

struct InputCheckStep {
  MotionPicture picture;
  int seed;
  uint64_t advanceMs;  // before the frame
  const char* report;  // "" none, else frozen and pure colour as "T"/"F"
  int width = 320;
  int height = 180;
};

TEST(VideoInputCheckTest, ReportsChangesOfTheFaultPairAtMostEveryThirdCheck) {
  struct Row {
    const char* what;
    std::vector<InputCheckStep> steps;
  };
  // Each row starts with a fresh checker. The live row runs to a sixth check to show that an
  // unchanged pair is not reported twice. In the early-frame row the counted frames fall at 200,
  // 400 and 600 ms and all show the still scene, so the third reports frozen; had the noise at 300
  // or 599 ms been kept for comparison, it would not. In the last row the first 160 by 90 frame
  // has nothing of its size to be compared with, so the report waits for the next one.
  const Row rows[] = {
      {"constant grey",
       {{motionGrey, 0, 200, ""}, {motionGrey, 0, 200, ""}, {motionGrey, 0, 200, "TT"}, {motionGrey, 0, 200, ""},
        {motionGrey, 0, 200, ""}}},
      {"live",
       {{motionNoise, 1, 200, ""}, {motionNoise, 2, 200, ""}, {motionNoise, 3, 200, "FF"}, {motionNoise, 4, 200, ""},
        {motionNoise, 5, 200, ""}, {motionNoise, 6, 200, ""}}},
      {"freeze, then live again",
       {{motionNoise, 1, 200, ""}, {motionNoise, 2, 200, ""}, {motionNoise, 3, 200, "FF"}, {motionStill, 0, 200, ""},
        {motionStill, 0, 200, ""}, {motionStill, 0, 200, "TF"}, {motionNoise, 4, 200, ""},
        {motionNoise, 5, 200, ""}, {motionNoise, 6, 200, "FF"}, {motionNoise, 7, 200, ""}}},
      // Frames within 200 ms of the last check neither count nor become the
      // picture compared with.
      {"early frames ignored",
       {{motionStill, 0, 200, ""}, {motionNoise, 1, 100, ""}, {motionStill, 0, 100, ""}, {motionNoise, 2, 199, ""},
        {motionStill, 0, 1, "TF"}}},
      {"a new size is not compared",
       {{motionGrey, 0, 200, ""}, {motionGrey, 0, 200, ""}, {motionGrey, 0, 200, "", 160, 90},
        {motionGrey, 0, 200, "TT", 160, 90}}},
  };
  // The checker is given no clock. It reads the process time, which stands still here except for
  // the advances below.
  KZPLAT::ManualClock clock;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MotionRecorder recorder;
    KZAI::VideoInputCheck check;
    check.setCallback(&recorder);
    for (size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const InputCheckStep& step = row.steps[i];
      clock.advanceMs(step.advanceMs);
      const size_t before = recorder.abnormal().size();
      check.process(motionFrame(step.picture, step.seed, step.width, step.height));
      const std::vector<std::string> reports = recorder.abnormal();
      if (*step.report == '\0') {
        EXPECT_EQ(reports.size(), before);
      } else {
        // Asserted, not merely expected, because back() on an empty vector is undefined.
        ASSERT_EQ(reports.size(), before + 1);
        EXPECT_EQ(reports.back(), step.report);
      }
    }
    // A reset starts over: the next report comes at the third check.
    check.Reset();
    // In the constant grey row the pair TT was already reported before the reset. Its coming again
    // shows that the reset forgets the last reported pair as well as the count.
    for (int i = 0; i < 3; ++i) {
      clock.advanceMs(200);
      const size_t before = recorder.abnormal().size();
      check.process(motionFrame(motionGrey));
      EXPECT_EQ(recorder.abnormal().size(), before + (i == 2 ? 1u : 0u));
    }
  }
  // Nothing to read: no check at all.
  KZAI::VideoInputCheck check;
  MotionRecorder recorder;
  check.setCallback(&recorder);
  // A sample with parameters but no data bytes, the second kind of unreadable input next to a null
  // pointer.
  auto empty = std::make_shared<KZPLAT::Sample>(0u, uint32_t(sizeof(KZME::VideoSampleParam)), 0);
  empty->emplaceParam<KZME::VideoSampleParam>();
  check.process(nullptr);
  check.process(empty);
  for (int i = 0; i < 3; ++i) {
    clock.advanceMs(200);
    check.process(motionFrame(motionGrey));
  }
  EXPECT_EQ(recorder.abnormal(), std::vector<std::string>{"TT"});
}

// ---- exposure object ----

TEST(AIAutoExploureTest, LogsItsLifeAndTakesNoFrame) {
  KZPLAT::LogCapture log;
  {
    // The inner scope ends the object's life before the log is read, so that the destructor's line
    // is among those compared.
    KZAI::AIAutoExploure exposure(std::make_unique<KZME::AIAutoExploureProcessorParam>(), "AIAutoExp");
    EXPECT_EQ(exposure.getName(), "AIAutoExp");
    EXPECT_FALSE(exposure.putData(motionFrame(motionGrey), "AI_video_resampler"));
    exposure.start();
    exposure.setMotion(true);
    EXPECT_TRUE(exposure.getMotion());
    exposure.stop();
  }
  std::vector<std::string> texts;
  for (const KZPLAT::LogCapture::Line& line : log.lines()) {
    // Other code may log meanwhile; only this object's lines count towards the exact sequence
    // below.
    if (line.text.find("autoexp::") == std::string::npos) continue;
    EXPECT_EQ(line.tag, "ME");
    EXPECT_EQ(line.level, KZPLAT::kLogInfo);
    texts.push_back(line.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"autoexp::construct", "autoexp::start", "autoexp::stop",
                                             "autoexp::destruct"}));
}

// ---- motion detection ----

TEST(MotionArithmeticTest, ChangeRatioCountsDifferencesOfSixteenOrMore) {
  struct Row {
    int before, after;
    bool counted;
  };
  // The pairs sit on both sides of the limit in both directions: 100 to 85 differs by 15 and is
  // ignored, 100 to 84 differs by 16 and counts. 255 to 0 catches a difference taken in eight
  // bits, which would wrap to 1.
  const Row rows[] = {{0, 15, false}, {0, 16, true}, {16, 0, true}, {100, 85, false}, {100, 84, true},
                      {255, 0, true}, {7, 7, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.before) + " -> " + std::to_string(row.after));
    // Four samples of which one changes.
    const uint8_t a[4] = {uint8_t(row.before), 9, 9, 9};
    const uint8_t b[4] = {uint8_t(row.after), 9, 9, 9};
    // One changed sample in a 2 by 2 picture gives 1/4, which a float holds exactly.
    EXPECT_FLOAT_EQ(KZAI::motionChangeRatio(a, b, 2, 2), row.counted ? 0.25f : 0.0f);
  }
}

TEST(MotionArithmeticTest, LumaLevelAveragesEvenSamplesOfEvenRowsInTheUpperHalf) {
  struct Row {
    const char* what;
    int width, height;
    uint8_t (*sample)(int x, int y);
    int32_t level;
  };
  // The second row puts 200 in the lower half and 255 on odd rows and columns, so reading any of
  // them would lift the level above 100. In the third, exact averaging would give 3; the expected
  // 2 holds only if each row mean and the final mean are cut to integers. The 1 by 1 picture has
  // no sample to average and must give 0.
  const Row rows[] = {
      {"uniform", 320, 180, [](int, int) -> uint8_t { return 77; }, 77},
      {"lower half, odd rows and odd columns unseen", 320, 180,
       [](int x, int y) -> uint8_t { return y >= 90 ? 200 : (y % 2 || x % 2) ? 255 : 100; }, 100},
      // Rows 0 and 2: row means 3/2 -> 1 and 9/2 -> 4, then (1 + 4) / 2 -> 2.
      {"integer means", 4, 8, [](int x, int y) -> uint8_t { return uint8_t(y == 0 ? x / 2 + 1 : y == 2 ? x / 2 + 4 : 99); }, 2},
      {"too small to sample", 1, 1, [](int, int) -> uint8_t { return 50; }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<uint8_t> luma(size_t(row.width) * size_t(row.height));
    for (int y = 0; y < row.height; ++y) {
      for (int x = 0; x < row.width; ++x) luma[size_t(y) * size_t(row.width) + size_t(x)] = row.sample(x, y);
    }
    EXPECT_EQ(KZAI::motionLumaLevel(luma.data(), row.width, row.height), row.level);
  }
}

// The picture of motionStill with a share of its samples moved by `delta`.
std::shared_ptr<KZPLAT::Sample> changedStill(double share, int delta) {
  auto frame = motionFrame(motionStill);
  uint8_t* luma = frame->getData();
  // Adding 0.5 rounds to the nearest count, so a product just below a whole number does not lose a
  // sample. A share of 0.15 gives 8640 of 57600 samples and 0.16 gives 9216, taken from the top
  // row downwards.
  const int changed = int(share * 320 * 180 + 0.5);
  // The still picture lies between 40 and 189, so the deltas used here, from -20 to 40, stay
  // within a byte. No sample wraps, and each one changes by exactly the delta.
  for (int i = 0; i < changed; ++i) luma[i] = uint8_t(luma[i] + delta);
  return frame;
}

// Drives the processor mostly without starting it: feed() calls the processing step on the test
// thread, so reports are there when it returns. Tests about the queue start the stage themselves.
class MotionProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine configuration is shared by the whole process. The debug folder is cleared before
    // and after each test so that a thumbnail folder set by one cannot reach another.
    KZME::EngineConfig::getInstance().setMediaDebugFolder("");
    _processor.setCallback(&_recorder);
    _processor.setMotionEnabled(true);
  }
  void TearDown() override { KZME::EngineConfig::getInstance().setMediaDebugFolder(""); }

  // Feeds a frame 200 ms after the last; the number of reports it made.
  size_t feed(const std::shared_ptr<KZPLAT::Sample>& frame, bool* answer = nullptr) {
    _clock.advanceMs(200);
    const size_t before = _recorder.motion().size();
    const bool answered = _processor.onProcessData(frame, "AI_video_resampler");
    if (answer) *answer = answered;
    return _recorder.motion().size() - before;
  }
  // Feeds the still scene until it has become the background and the
  // hold-back after the motion seen meanwhile has passed: the index (from 1)
  // of the frame of the first no-motion report.
  int learnStillScene() {
    // The limit of 200 frames is well above the 77 that learning takes, so a scene that is never
    // learned ends in -1 instead of an endless loop.
    for (int i = 1; i <= 200; ++i) {
      if (feed(motionFrame(motionStill)) == 1 && !_recorder.motion().back().motion) return i;
    }
    return -1;
  }

  // The order of these members matters. The clock is in place before the processor is built, and
  // the processor is destroyed first, while the recorder it calls still exists.
  KZPLAT::ManualClock _clock;
  MotionRecorder _recorder;
  KZAI::AIMotionDetectionProcessor _processor{std::make_unique<KZME::AIMotionDetectionProcessorParam>()};
};

TEST_F(MotionProcessorTest, SwitchOffAnswersFalseWhileTheInputCheckRuns) {
  KZPLAT::test::TempDir debug("motion-off");
  std::filesystem::create_directories(debug.file("aifeature"));
  KZME::EngineConfig::getInstance().setMediaDebugFolder(debug.path());
  // With the marker folder present and the interval over, a thumbnail would be due. Only the
  // motion switch is left to prevent it, which gives the later check for the folder its meaning.
  _clock.advanceMs(KZAI::AIMotionDetectionProcessor::kThumbnailIntervalMs + 1);
  _processor.setMotionEnabled(false);
  _processor.setVideoInputCheckEnabled(true);
  // Both start at the opposite of the expected value, so the test fails if getSwitches leaves
  // either one unwritten.
  bool motion = true, inputCheck = false;
  _processor.getSwitches(motion, inputCheck);
  EXPECT_FALSE(motion);
  EXPECT_TRUE(inputCheck);
  for (int i = 0; i < 3; ++i) {
    bool answer = true;
    EXPECT_EQ(feed(motionFrame(motionGrey), &answer), 0u);
    EXPECT_FALSE(answer);
  }
  EXPECT_EQ(_recorder.abnormal(), std::vector<std::string>{"TT"});
  EXPECT_FALSE(std::filesystem::exists(debug.file("localcamera")));

  // Switching the check on again starts it over (the stage is stopped, so at once).
  _processor.setVideoInputCheckEnabled(true);
  // The input is as grey as before, and an unchanged pair is not reported twice. The second TT can
  // therefore come only from the restart.
  for (int i = 0; i < 3; ++i) feed(motionFrame(motionGrey));
  EXPECT_EQ(_recorder.abnormal(), (std::vector<std::string>{"TT", "TT"}));
}

TEST_F(MotionProcessorTest, StillSceneBecomesTheBackgroundThenLargeChangesAreMotion) {
  // The zero background makes every early frame motion. The first frame's
  // change from the zero previous picture stays in the 50-value window
  // (which holds up to 51) until frame 52, which becomes the background;
  // its stillness is held back for 25 frames.
  EXPECT_EQ(learnStillScene(), 52 + 25);
  // Frames 1 to 51 each report motion, frames 52 to 76 are held back and frame 77 reports
  // stillness, which makes 52 reports, the last of them without motion.
  const std::vector<MotionReport> early = _recorder.motion();
  ASSERT_EQ(early.size(), 52u);
  for (size_t i = 0; i + 1 < early.size(); ++i) EXPECT_TRUE(early[i].motion) << i;
  EXPECT_EQ(early.back().lumaLevel, KZAI::motionLumaLevel(motionFrame(motionStill)->getData(), 320, 180));

  struct Row {
    const char* what;
    double share;
    int delta;
    bool motion;
  };
  // A change must pass two limits: 16 or more in a sample, and more than 15 % of the samples.
  // Exactly 15 % is not motion, nor is half the picture changed by 15. The negative delta shows
  // that darkening counts like brightening.
  const Row rows[] = {{"15 % by 16", 0.15, 16, false},
                      {"half by 15", 0.5, 15, false},
                      {"16 % by 16", 0.16, 16, true},
                      {"16 % by -20", 0.16, -20, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(feed(changedStill(row.share, row.delta)), 1u);
    EXPECT_EQ(_recorder.motion().back().motion, row.motion);
    if (row.motion) {
      // Back to still: held back for 25 frames.
      for (int i = 0; i < 25; ++i) ASSERT_EQ(feed(motionFrame(motionStill)), 0u) << i;
    }
    // After a row without motion there is nothing to hold back, so the very next still frame is
    // reported. After a motion row this is the 26th still frame.
    ASSERT_EQ(feed(motionFrame(motionStill)), 1u);
    EXPECT_FALSE(_recorder.motion().back().motion);
  }
}

TEST_F(MotionProcessorTest, MotionWithinTheHoldBackRestartsIt) {
  ASSERT_GT(learnStillScene(), 0);
  const auto moved = changedStill(0.5, 40);
  ASSERT_EQ(feed(moved), 1u);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(feed(motionFrame(motionStill)), 0u);
  ASSERT_EQ(feed(moved), 1u);
  EXPECT_TRUE(_recorder.motion().back().motion);
  EXPECT_EQ(_recorder.motion().back().frame, moved.get());
  // Had the hold-back gone on from the first motion, only 15 of these frames would be left to
  // wait. All 25 are silent because the second motion started it afresh.
  for (int i = 0; i < 25; ++i) ASSERT_EQ(feed(motionFrame(motionStill)), 0u) << i;
  ASSERT_EQ(feed(motionFrame(motionStill)), 1u);
  EXPECT_FALSE(_recorder.motion().back().motion);
}

TEST_F(MotionProcessorTest, ANewSizeDropsTheBackground) {
  ASSERT_GT(learnStillScene(), 0);
  // The scene is still the same pattern, but the learned background has another size and cannot be
  // compared with it, so the frame is motion as at the very start.
  ASSERT_EQ(feed(motionFrame(motionStill, 0, 160, 90)), 1u);
  EXPECT_TRUE(_recorder.motion().back().motion);
}

TEST_F(MotionProcessorTest, FirstReportIsLoggedAtOnceThenEverySixtieth) {
  const int level = KZPLAT::getLogLevel();
  // The summary line is logged at debug level, so the level is lowered for this test and the
  // earlier one put back at the end.
  KZPLAT::setLogLevel(KZPLAT::kLogDebug);
  KZPLAT::LogCapture log;
  // A live scene never becomes the background: every frame is reported.
  for (int i = 0; i < 61; ++i) {
    ASSERT_EQ(feed(motionFrame(motionNoise, i)), 1u);
    // Frame 1 writes the first line by itself. Frames 2 to 61 are gathered and written with the
    // 61st, index 60, so the second line holds 60 entries.
    EXPECT_EQ(log.count("MD: "), i < 60 ? 1u : 2u) << i;
  }
  std::vector<std::string> lines;
  for (const KZPLAT::LogCapture::Line& line : log.lines()) {
    if (line.text.find("MD: ") != std::string::npos) {
      EXPECT_EQ(line.level, KZPLAT::kLogDebug);
      lines.push_back(line.text.substr(line.text.find("MD: ")));
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  const std::vector<MotionReport> reports = _recorder.motion();
  EXPECT_EQ(lines[0], "MD: 1 " + std::to_string(reports[0].lumaLevel) + ";");
  EXPECT_EQ(std::count(lines[1].begin(), lines[1].end(), ';'), 60);
  const std::string last = ";1 " + std::to_string(reports[60].lumaLevel) + ";";
  // Both sizes are unsigned, so a line shorter than the expected ending would make the subtraction
  // below wrap.
  ASSERT_GT(lines[1].size(), last.size());
  EXPECT_EQ(lines[1].substr(lines[1].size() - last.size()), last);
  KZPLAT::setLogLevel(level);
}

TEST_F(MotionProcessorTest, AFrameIsSkippedWhileMoreThanOneWaits) {
  _processor.start();
  KZPLAT::test::Gate gate;
  KZPLAT_POST(*_processor.getWorkQueue(), false, &gate, &KZPLAT::test::Gate::pass);
  // The gate must already occupy the work queue before frames are put. Otherwise the first could
  // be processed before the others are waiting.
  ASSERT_TRUE(gate.waitEntered());
  std::vector<std::shared_ptr<KZPLAT::Sample>> frames;
  for (int i = 0; i < 3; ++i) {
    frames.push_back(motionFrame(motionNoise, i));
    _processor.putData(frames.back(), "AI_video_resampler");
  }
  gate.open();
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return _recorder.motion().size() >= 2; }));
  _processor.stop();
  const std::vector<MotionReport> reports = _recorder.motion();
  ASSERT_EQ(reports.size(), 2u);
  // When the queue reaches frame 0, two more are waiting, so it is skipped. Frame 1 has one behind
  // it and frame 2 none, so both are processed.
  EXPECT_EQ(reports[0].frame, frames[1].get());
  EXPECT_EQ(reports[1].frame, frames[2].get());
}

// The service flips the switches and the chain reads them on other threads
// while the stage's queue works.
TEST_F(MotionProcessorTest, SwitchesMayChangeWhileFramesFlow) {
  _processor.start();
  const auto frame = motionFrame(motionNoise, 1);
  for (int i = 0; i < 40; ++i) {
    _processor.setMotionEnabled(i % 2 == 0);
    _processor.setVideoInputCheckEnabled(i % 3 != 0);
    bool motion = false, inputCheck = false;
    _processor.getSwitches(motion, inputCheck);
    // Only this thread sets the switches, so the value read back must be the one just set,
    // whatever the queue is doing.
    EXPECT_EQ(motion, i % 2 == 0);
    _processor.putData(frame, "AI_video_resampler");
  }
  // The loop ends at i = 39 with motion off, and earlier frames may have been skipped or met the
  // switch off. This last frame, with the switch on and none behind it, makes sure of a report.
  _processor.setMotionEnabled(true);
  _processor.putData(frame, "AI_video_resampler");
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return !_recorder.motion().empty(); }));
  _processor.stop();
}

TEST_F(MotionProcessorTest, ThumbnailIsKeptOnlyUnderTheMarkerAtMostEveryFiveMinutes) {
  ASSERT_EQ(KZPLAT::test::runCommand("command -v djpeg >/dev/null"), 0) << "djpeg (libjpeg-turbo-progs) is needed";
  struct Row {
    const char* what;
    bool debugFolder;
    bool marker;
    bool folder;
    bool thumbnail;
  };
  // The folder and the thumbnail have separate conditions: a debug folder alone is enough for
  // localcamera to be created, while the picture also needs the aifeature marker.
  const Row rows[] = {{"no debug folder", false, true, false, false},
                      {"no marker", true, false, true, false},
                      {"marker", true, true, true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KZPLAT::test::TempDir debug("motion-thumb");
    if (row.marker) std::filesystem::create_directories(debug.file("aifeature"));
    KZME::EngineConfig::getInstance().setMediaDebugFolder(row.debugFolder ? debug.path() : "");
    // Makes a thumbnail due again in each row, so that a missing file comes from the row's
    // settings and not from the interval.
    _clock.advanceMs(KZAI::AIMotionDetectionProcessor::kThumbnailIntervalMs + 1);
    feed(motionFrame(motionStill));
    const std::string thumbnail = debug.file("localcamera/thumbnail.jpg");
    EXPECT_EQ(std::filesystem::is_directory(debug.file("localcamera")), row.folder);
    EXPECT_EQ(std::filesystem::exists(thumbnail), row.thumbnail);
    if (!row.thumbnail) continue;
    // Decoding proves that the file is a readable JPEG. The first 11 bytes of the output are the
    // colour PNM mark P6 and the size line, which show that the thumbnail has colour and keeps the
    // frame's full size.
    EXPECT_EQ(KZPLAT::test::commandOutput("djpeg -pnm " + thumbnail + " | head -c 11"), "P6\n320 180\n");

    // Not again within five minutes, and again after them.
    std::filesystem::remove(thumbnail);
    // feed() itself adds 200 ms, so this frame comes 800 ms before the interval is over. The next
    // one, 1200 ms later, comes 400 ms after it.
    _clock.advanceMs(KZAI::AIMotionDetectionProcessor::kThumbnailIntervalMs - 1000);
    feed(motionFrame(motionStill));
    EXPECT_FALSE(std::filesystem::exists(thumbnail));
    _clock.advanceMs(1000);
    feed(motionFrame(motionStill));
    EXPECT_TRUE(std::filesystem::exists(thumbnail));
  }
}

}  // namespace
