// The video jitter stage on the manual clock with a fake audio clock: pacing
// against the audio play time (factors, wrap, capped stage delays, the
// measured time from release to output), the
// extra audio delay it asks for (steps, limits, key-frame queue time), the
// abnormal-difference event, a fast sender whose timestamps claim a slower
// rate, and its setters called while frames flow.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/EventReport.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Nullable.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/IPtsSource.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/Video/VideoJitterProc.h"

namespace {

constexpr uint32_t kJitterStreamSsrc = 0x5000;
constexpr uint32_t kJitterSourceCsrc = 0x7040;

// Records what the stage delivers, and wakes a test waiting for it.
class JitterSink : public KZME::NoneThreadProcessor {
 public:
  JitterSink() : KZME::NoneThreadProcessor("vrx_vDec") {}
  bool onProcessData(const KZME::SamplePtr& sample, const std::string&) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _frames.push_back(sample);
    _cv.notify_all();
    return true;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _frames.size();
  }
  bool waitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, std::chrono::seconds(10), [&] { return _frames.size() >= n; });
  }
  std::vector<KZME::SamplePtr> frames() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _frames;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  std::vector<KZME::SamplePtr> _frames;
};

// The audio receive chain's clock as the stage sees it.
class JitterFakeAudioClock : public KZME::IPtsSource {
 public:
  struct DelayRequest {
    uint32_t csrc;
    int ms;
    uint64_t atMs;
  };
  void setAudioTime(KZPLAT::Nullable<uint32_t> t) {
    std::lock_guard<std::mutex> lock(_mutex);
    _audio = t;
  }
  KZPLAT::Nullable<uint32_t> getTimeStamp(uint32_t csrc, bool) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _askedFor.push_back(csrc);
    return _audio;
  }
  void setLipSyncDelay(uint32_t csrc, int ms) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _requests.push_back({csrc, ms, KZPLAT::currentTimeMs()});
  }
  std::vector<DelayRequest> requests() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _requests;
  }
  void clearRequests() {
    std::lock_guard<std::mutex> lock(_mutex);
    _requests.clear();
  }
  size_t timesAsked() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _askedFor.size();
  }

 private:
  std::mutex _mutex;
  KZPLAT::Nullable<uint32_t> _audio;
  std::vector<uint32_t> _askedFor;
  std::vector<DelayRequest> _requests;
};

struct JitterFrameSpec {
  uint64_t ts = 0;
  uint32_t csrc = kJitterSourceCsrc;
  bool key = false;
  uint32_t idrQueueTime = 0;
  bool idrQueueTimeValid = false;
  uint32_t counter = 0;
};

KZME::SamplePtr makeJitterFrame(const JitterFrameSpec& f) {
  static const uint8_t bytes[] = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03};
  auto sample = KZME::createVideoSample(sizeof(bytes));
  sample->writeData(bytes, sizeof(bytes));
  auto* p = sample->getParam<KZME::VideoSampleParam>();
  p->type = 98;
  p->pts_ms = f.ts;
  p->ssrc = kJitterStreamSsrc;
  p->csrc.clear();
  if (f.csrc) p->csrc.push_back(f.csrc);
  p->rxTs = static_cast<uint32_t>(KZPLAT::currentTimeMs());
  p->isKeyFrame = f.key ? 1 : 0;
  p->idrQueueTime = f.idrQueueTime;
  p->idrQueueTimeValid = f.idrQueueTimeValid ? 1 : 0;
  p->frameIndex = f.counter;
  p->fmt = KZME::kPixelFormatH264;
  return sample;
}

class VideoJitterProcTest : public ::testing::Test {
 protected:
  void SetUp() override { clock.advanceMs(100000); }
  void TearDown() override {
    if (stage) {
      stage->stop();
      sink.detachFrom(stage.get());
    }
  }

  void makeStage(int limit = KZVF::VideoJitterProc::kDefaultLimit) {
    stage = std::make_unique<KZVF::VideoJitterProc>("vrx_vJit", kJitterStreamSsrc, limit);
    sink.attachTo(stage.get());
  }

  // Releases the pacing wait in progress: advances the manual clock by it
  // and waits for `deliveries` frames in all. The wait is read before its
  // deadline is taken from the clock; should the advance come first, the
  // wait ends at the next advance, and the released frame is what the
  // caller then sees.
  void releaseWait(uint32_t waitMs, size_t deliveries) {
    for (int attempt = 0; attempt < 5 && sink.count() < deliveries; ++attempt) {
      clock.advanceMs(waitMs);
      if (KZPLAT::test::waitUntil([&] { return sink.count() >= deliveries; }, std::chrono::seconds(2))) return;
    }
    ASSERT_TRUE(sink.waitForCount(deliveries));
  }

  // Hands one frame in and returns the pacing wait its release took (0
  // when released at once). The clock moves only by that wait.
  int feed(const JitterFrameSpec& f) {
    const size_t before = sink.count();
    stage->putData(makeJitterFrame(f), "vrx_Rtp");
    uint32_t wait = 0;
    const bool settled = KZPLAT::test::waitUntil([&] {
      wait = stage->getPacingWaitMs();
      return sink.count() > before || wait > 0;
    });
    EXPECT_TRUE(settled);
    if (sink.count() > before) return 0;
    releaseWait(wait, before + 1);
    return static_cast<int>(wait);
  }

  // Hands one frame in while the stage's queue is held by another task for
  // `busyMs` of the clock (its turn comes late, as on a machine short of
  // cores), and waits for its release.
  void feedBehindBusyStage(const JitterFrameSpec& f, uint32_t busyMs) {
    KZPLAT::test::Gate gate;
    stage->getWorkQueue()->post("gate", false, &gate, &KZPLAT::test::Gate::pass);
    ASSERT_TRUE(gate.waitEntered());
    const size_t before = sink.count();
    stage->putData(makeJitterFrame(f), "vrx_Rtp");
    clock.advanceMs(busyMs);
    gate.open();
    ASSERT_TRUE(sink.waitForCount(before + 1)) << f.counter;
  }

  // Hands `count` frames of 33 ms steps in at once (a backlog) and returns
  // the pacing waits their release took, each released as it comes, and
  // those of `held` frames handed in before and not yet released.
  std::vector<uint32_t> feedBacklog(uint32_t firstTs, uint32_t count, size_t held = 0) {
    const size_t before = sink.count() + held;
    for (uint32_t k = 0; k < count; ++k) {
      JitterFrameSpec f;
      f.ts = firstTs + 33 * k;
      f.counter = k;
      stage->putData(makeJitterFrame(f), "vrx_Rtp");
    }
    std::vector<uint32_t> waits;
    while (sink.count() < before + count) {
      uint32_t wait = 0;
      const bool settled = KZPLAT::test::waitUntil([&] {
        wait = stage->getPacingWaitMs();
        return sink.count() >= before + count || wait > 0;
      });
      EXPECT_TRUE(settled);
      if (!settled) break;
      if (wait == 0) continue;
      waits.push_back(wait);
      releaseWait(wait, sink.count() + 1);
    }
    return waits;
  }

  KZPLAT::ManualClock clock;
  JitterSink sink;
  JitterFakeAudioClock audio;
  std::unique_ptr<KZVF::VideoJitterProc> stage;
};

TEST(VideoJitterPaceFactorTest, ThresholdsInTableOrder) {
  const struct {
    int x;
    double factor;
  } cases[] = {{-100000, 0.5}, {-500, 0.5}, {-499, 0.7}, {-200, 0.7}, {-199, 0.8}, {-90, 0.8}, {-89, 0.85},
               {-30, 0.85},    {-29, -2},   {-15, -2},   {-14, 1.0},  {0, 1.0},    {14, 1.0},  {15, -1},
               {29, -1},       {30, 1.1},   {89, 1.1},   {90, 1.2},   {199, 1.2},  {200, 1.5}, {499, 1.5},
               {500, 3.0},     {100000, 3.0}};
  for (const auto& c : cases) EXPECT_EQ(KZVF::VideoJitterProc::paceFactor(c.x), c.factor) << c.x;
}

// A 33 ms timestamp step paced against an audio clock that runs a fixed
// offset ahead of (positive) or behind the video as each frame leaves, once
// the smoothed difference has settled; also across a wrap of the 32-bit
// timestamps, and with a decoder delay above the cap. The fake clock stands
// still while a frame waits: it reads 33 ms less when the frame comes up.
TEST_F(VideoJitterProcTest, PacesTheTimestampStepByTheAudioDifference) {
  const struct Case {
    const char* name;
    int audioOffset;
    int decoderDelay;
    uint32_t rate;
    uint32_t firstTs;
    int lastWait;
  } cases[] = {
      {"in sync", 0, 0, 90000, 900000, 33},
      // Behind its sound (by 67 ms) as it comes up: nothing to wait for.
      {"audio 100 ms ahead", 100, 0, 90000, 900000, 0},
      {"audio 100 ms behind", -100, 0, 90000, 900000, 41},
      // Within the dead band (7 ms behind) as it comes up: paced, a tenth faster.
      {"audio 40 ms ahead", 40, 0, 90000, 900000, 29},  // 33 / 1.1 truncated
      {"audio 20 ms ahead", 20, 0, 90000, 900000, 32},
      {"audio 20 ms behind", -20, 0, 90000, 900000, 34},
      {"ahead, 90 kHz timestamps wrap", 100, 0, 90000, 0xFFFFC000u, 0},
      {"behind, ms timestamps wrap", -100, 0, 1000, 0xFFFFFF00u, 41},
      // 1000 ms of decoder delay counts as 400: audio 400 ms behind the
      // frame's time is then in sync.
      {"decoder delay capped", -400, 1000, 90000, 900000, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeStage();
    stage->updateRtpSampleRate(c.rate);
    stage->updateDecoderDelay(c.decoderDelay);
    stage->bindAudioPtsSource(&audio);
    stage->start();
    const uint32_t stepTicks = c.rate / 1000 * 33;
    // The stage's video time: the first timestamp converted whole, then
    // 33 ms per step.
    const uint32_t firstMs = c.rate == 1000 ? c.firstTs : c.firstTs / (c.rate / 1000);
    std::vector<int> waits;
    for (uint32_t k = 0; k < 20; ++k) {
      const uint32_t videoMs = firstMs + 33 * k;
      audio.setAudioTime(KZPLAT::Nullable<uint32_t>(static_cast<uint32_t>(videoMs + c.audioOffset - 33)));
      JitterFrameSpec f;
      f.ts = static_cast<uint32_t>(c.firstTs + stepTicks * k);
      f.counter = k;
      waits.push_back(feed(f));
    }
    EXPECT_EQ(waits.front(), 0) << "the first frame of a source goes at once";
    EXPECT_EQ(waits.back(), c.lastWait);
    EXPECT_EQ(stage->getStatistics().outputCount, 20u);
    stage->stop();
    sink.detachFrom(stage.get());
    stage.reset();
  }
}

TEST_F(VideoJitterProcTest, WithoutLipSyncEveryFrameGoesAtOnceInOrder) {
  makeStage();
  stage->setLipSyncEnabled(false);
  stage->bindAudioPtsSource(&audio);
  audio.setAudioTime(KZPLAT::Nullable<uint32_t>(5000));
  stage->start();
  for (uint32_t k = 0; k < 10; ++k) {
    JitterFrameSpec f;
    f.ts = 1000 + 33 * k;
    f.counter = k;
    EXPECT_EQ(feed(f), 0) << k;
  }
  const auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 10u);
  for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(frames[k]->getParam<KZME::VideoSampleParam>()->pts_ms, 1000 + 33 * k);
  EXPECT_EQ(audio.timesAsked(), 0u);
  EXPECT_TRUE(audio.requests().empty());
}

TEST_F(VideoJitterProcTest, ANewSourceIsReleasedAtOnce) {
  makeStage();
  stage->start();
  KZPLAT::LogCapture log;
  JitterFrameSpec f;
  f.ts = 1000;
  EXPECT_EQ(feed(f), 0);
  f.ts += 33;
  EXPECT_EQ(feed(f), 33);
  f.ts += 33;
  f.csrc = kJitterSourceCsrc + 1;
  EXPECT_EQ(feed(f), 0);
  EXPECT_EQ(log.count("deque first"), 2u);
}

TEST_F(VideoJitterProcTest, AnAbsurdAudioDifferenceIsReportedAndTakenAsNone) {
  makeStage();
  stage->bindAudioPtsSource(&audio);
  stage->start();
  KZPLAT::LogCapture log;
  JitterFrameSpec f;
  f.ts = 1000;
  EXPECT_EQ(feed(f), 0);
  audio.setAudioTime(KZPLAT::Nullable<uint32_t>(1033 + 2000000));
  f.ts = 1033;
  f.counter = 1;
  EXPECT_EQ(feed(f), 33) << "paced by its timestamps";
  EXPECT_TRUE(log.contains("report event name=JITTER_ABNORMAL_VIDEO_DELAY, details=2001033:1033:2000000"));
  // Reported under its own id: under 0 it came to the service as the send
  // side's latency event a second time in the same report.
  int32_t eventId = -1;
  EXPECT_TRUE(KZPLAT::lookupEventId("JITTER_ABNORMAL_VIDEO_DELAY", &eventId));
  EXPECT_EQ(eventId, 17);
  EXPECT_EQ(stage->getStatistics().syncReleaseCount, 0u);
  EXPECT_EQ(stage->getStatistics().missSyncDuration, 0u);
  // Further frames without a common time base are not reported again; once
  // a usable difference was seen, a new loss of the base is.
  for (uint32_t k = 2; k < 6; ++k) {
    f.ts = 1000 + 33 * k;
    f.counter = k;
    audio.setAudioTime(KZPLAT::Nullable<uint32_t>(f.ts + 2000000));
    feed(f);
  }
  EXPECT_EQ(log.count("report event name=JITTER_ABNORMAL_VIDEO_DELAY"), 1u);
  f.ts += 33;
  f.counter += 1;
  audio.setAudioTime(KZPLAT::Nullable<uint32_t>(f.ts));
  feed(f);
  f.ts += 33;
  f.counter += 1;
  audio.setAudioTime(KZPLAT::Nullable<uint32_t>(f.ts + 2000000));
  feed(f);
  EXPECT_EQ(log.count("report event name=JITTER_ABNORMAL_VIDEO_DELAY"), 2u);
}

// The first frame after a gap longer than any pacing wait (an outage) goes
// at once, with the audio clock in step or without one: paced against the
// frame released before the gap, it waited two frame intervals and 50 ms
// more (81 ms here, 116 ms in a 30 frame/s call) while the picture stood
// frozen. The frames after it are paced as before.
TEST_F(VideoJitterProcTest, TheFirstFrameAfterAGapGoesAtOnce) {
  for (bool withAudio : {true, false}) {
    SCOPED_TRACE(withAudio ? "audio clock in step" : "no audio clock");
    makeStage();
    if (withAudio) stage->bindAudioPtsSource(&audio);
    stage->start();
    JitterFrameSpec f;
    uint32_t k = 0;
    // In step as each frame leaves after its 33 ms wait.
    const auto next = [&](uint32_t stepMs) {
      f.ts += stepMs;
      f.counter = k++;
      if (withAudio) audio.setAudioTime(KZPLAT::Nullable<uint32_t>(static_cast<uint32_t>(f.ts - 33)));
      return feed(f);
    };
    f.ts = 1000 - 33;
    for (int i = 0; i < 10; ++i) next(33);
    EXPECT_EQ(next(33), 33);
    // 3 s without a frame; the next one is 3.8 s of video time later (the
    // pictures sent as the outage began were lost too).
    clock.advanceMs(3000);
    EXPECT_EQ(next(3800), 0);
    EXPECT_GE(next(33), 33) << "paced again";
    stage->stop();
    sink.detachFrom(stage.get());
    stage.reset();
  }
}

// A backlog (frames that arrived at once, as after an outage) drains faster
// than real time by its queue time, whether there is no audio clock or one
// too far off to follow.
TEST_F(VideoJitterProcTest, ABacklogDrainsByItsQueueTimeWithoutAUsableAudioClock) {
  struct Case {
    const char* name;
    KZPLAT::Nullable<uint32_t> audio;
  } cases[] = {{"no audio clock", KZPLAT::Nullable<uint32_t>()},
               {"an absurd audio clock", KZPLAT::Nullable<uint32_t>(5000000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeStage();
    stage->bindAudioPtsSource(&audio);
    audio.setAudioTime(c.audio);
    stage->start();
    const std::vector<uint32_t> waits = feedBacklog(3000, 40);
    ASSERT_GE(waits.size(), 20u);
    EXPECT_LT(waits.back(), 33u) << "still held to real time";
    stage->stop();
    sink.detachFrom(stage.get());
    stage.reset();
  }
}

// Frames that pile up behind a stall while their sound plays on: a frame
// 90 ms or more behind its sound with later ones waiting goes without a
// pacing wait. Each wait (a third of the step at most) cost the stage its
// turn on a busy machine's cores, so the backlog drained no faster than
// frames came, and the pictures stayed 300-800 ms behind their sound. The
// newest frame, with none behind it, is paced as before; so is a backlog
// within the bound or ahead of its sound, and a lone frame behind it (the
// pacing test).
TEST_F(VideoJitterProcTest, ABacklogBehindItsSoundGoesWithoutPacingWaits) {
  constexpr uint32_t kFirst = 5000;
  constexpr uint32_t kFrames = 12;
  constexpr uint32_t kNewest = kFirst + 33 * (kFrames - 1);
  // The sound stands still while the backlog drains: frame k is
  // audio - (kFirst + 33 k) behind it.
  const struct Case {
    const char* name;
    uint32_t audio;
    size_t minWaits;
    size_t maxWaits;
  } cases[] = {{"every frame 300 ms or more behind", kNewest + 300, 0, 1},
               {"every frame 90 ms or more behind", kNewest + 90, 0, 1},
               // Paced, each wait's overshoot on a busy machine kept such
               // frames behind for good.
               {"every frame 20 ms or more behind", kNewest + 20, 0, 1},
               {"the oldest two behind (60 and 27 ms), the rest paced", kFirst + 60, kFrames - 2, kFrames - 2},
               {"the oldest within the dead band (10 ms behind)", kFirst + 10, kFrames - 1, kFrames},
               {"ahead of its sound", kFirst - 300, kFrames - 1, kFrames}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeStage();
    stage->bindAudioPtsSource(&audio);
    stage->start();
    const size_t before = sink.count();
    // The first frame of a source goes at once; the next, in step with its
    // sound, holds the stage in its pacing wait while the backlog comes.
    JitterFrameSpec f;
    f.ts = kFirst - 66;
    audio.setAudioTime(KZPLAT::Nullable<uint32_t>(static_cast<uint32_t>(f.ts)));
    EXPECT_EQ(feed(f), 0);
    f.ts = kFirst - 33;
    f.counter = 1;
    audio.setAudioTime(KZPLAT::Nullable<uint32_t>(static_cast<uint32_t>(f.ts)));
    stage->putData(makeJitterFrame(f), "vrx_Rtp");
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return stage->getPacingWaitMs() > 0; }));
    audio.setAudioTime(KZPLAT::Nullable<uint32_t>(c.audio));
    std::vector<uint32_t> waits = feedBacklog(kFirst, kFrames, 1);
    ASSERT_FALSE(waits.empty());
    waits.erase(waits.begin());  // the held frame's
    EXPECT_GE(waits.size(), c.minWaits);
    EXPECT_LE(waits.size(), c.maxWaits) << "the first wait " << (waits.empty() ? 0 : waits.front()) << " ms";
    EXPECT_EQ(sink.count(), before + kFrames + 2);
    stage->stop();
    sink.detachFrom(stage.get());
    stage.reset();
  }
}

// The queue time held without an audio clock follows the arrival spread:
// a steady stream settles at the floor rather than a fixed 150 ms; frames
// that came late raise it at once, for as long as they are in the window;
// a video-time jump (a new stream, or a wrap) starts it anew.
TEST(VideoJitterQueueTimeTargetTest, FollowsTheArrivalSpread) {
  using KZVF::QueueTimeTarget;
  QueueTimeTarget target;
  EXPECT_EQ(target.ms(), QueueTimeTarget::kMaxMs);
  uint64_t arrival = 100000;
  uint32_t video = 0xFFFFF000u;  // wraps on the way
  auto frames = [&](int count, int jitterMs) {
    for (int i = 0; i < count; ++i) {
      video += 33;
      arrival += 33;
      target.add(video, arrival + uint64_t((i % 3) * jitterMs));
    }
  };
  frames(300, 0);
  EXPECT_NEAR(target.ms(), QueueTimeTarget::kMinMs, 1.0) << "steady arrivals";
  frames(30, 20);  // 0, 20 and 40 ms late in turn
  EXPECT_NEAR(target.ms(), 40 + QueueTimeTarget::kMarginMs, 1.0);
  video += 33;
  arrival += 33;
  target.add(video, arrival + 110);  // one frame 110 ms late: up at once
  EXPECT_EQ(target.ms(), 110 + QueueTimeTarget::kMarginMs);
  frames(QueueTimeTarget::kWindow - 1, 0);
  EXPECT_GT(target.ms(), 110) << "still in the window";
  frames(QueueTimeTarget::kWindow, 0);
  EXPECT_NEAR(target.ms(), QueueTimeTarget::kMinMs, 1.0) << "out of the window";
  target.add(video + 600000, arrival + 33);  // a new stream
  frames(10, 0);
  EXPECT_NEAR(target.ms(), QueueTimeTarget::kMinMs, 1.0);
  video += 33;
  target.add(video, arrival + 400);  // far late: the ceiling
  EXPECT_EQ(target.ms(), QueueTimeTarget::kMaxMs);
}

// Audio steadily 500 ms ahead: the stage asks for more audio delay, up to
// 400 ms. Then frames in step with their sound that each wait 200 ms for the
// stage's turn on a core: that time is no choice of the stage's, and the
// delay stays (lowered for it, the pictures fell behind their sound again).
// Then frames the stage holds to meet a sound 300 ms behind them: it asks
// for less, in steps of 10-60 ms at least 500 ms apart.
TEST_F(VideoJitterProcTest, AudioDelayMovesWithinItsLimits) {
  makeStage();
  stage->bindAudioPtsSource(&audio);
  stage->start();
  uint32_t k = 0;
  for (; k < 300; ++k) {
    // Frames arrive on time: nothing waits, nothing queues.
    clock.advanceMs(33);
    audio.setAudioTime(KZPLAT::Nullable<uint32_t>(10000 + 33 * k + 500));
    JitterFrameSpec f;
    f.ts = 10000 + 33 * k;
    f.counter = k;
    ASSERT_EQ(feed(f), 0) << k;
  }
  const size_t raises = audio.requests().size();
  EXPECT_EQ(stage->getAudioDelay(), 400);
  EXPECT_EQ(stage->getStatistics().forceAudioDelay, 400u);
  int previous = 0;
  uint64_t previousAt = 0;
  for (const auto& r : audio.requests()) {
    EXPECT_EQ(r.csrc, kJitterSourceCsrc);
    EXPECT_GE(r.ms, previous + 10);
    EXPECT_LE(r.ms, 400);
    if (previousAt) {
      EXPECT_GT(r.atMs - previousAt, 500u);
    }
    previous = r.ms;
    previousAt = r.atMs;
  }

  for (const uint32_t end = k + 300; k < end; ++k) {
    audio.setAudioTime(KZPLAT::Nullable<uint32_t>(10000 + 33 * k));
    JitterFrameSpec f;
    f.ts = 10000 + 33 * k;
    f.counter = k;
    // The frame's task waits behind a held one while the clock moves on.
    ASSERT_NO_FATAL_FAILURE(feedBehindBusyStage(f, 200));
  }
  EXPECT_EQ(audio.requests().size(), raises);
  EXPECT_EQ(stage->getAudioDelay(), 400);

  // Backlogs of frames 300 ms and more ahead of their sound, paced out.
  const uint64_t lowering = KZPLAT::currentTimeMs();
  while (KZPLAT::currentTimeMs() - lowering < 10000) {
    audio.setAudioTime(KZPLAT::Nullable<uint32_t>(10000 + 33 * k - 300));
    feedBacklog(10000 + 33 * k, 30);
    k += 30;
  }
  const auto requests = audio.requests();
  ASSERT_GE(requests.size(), raises + 2);
  for (size_t i = raises; i < requests.size(); ++i) {
    EXPECT_LE(requests[i].ms, requests[i - 1].ms - 10) << i;
    EXPECT_GE(requests[i].ms, requests[i - 1].ms - 60) << i;
    EXPECT_GE(requests[i].ms, 0) << i;
    if (i > raises) {
      EXPECT_GT(requests[i].atMs - requests[i - 1].atMs, 500u) << i;
    }
  }
}

// Video 200 ms behind its sound whose frames each wait 100 ms for the
// stage's turn (a machine short of cores) and are never held by pacing: the
// stage asks for audio delay. Taken by the queue time alone it
// asked for none, and the sound stayed ahead of the pictures.
TEST_F(VideoJitterProcTest, VideoBehindItsSoundThatTheStageDoesNotHoldDelaysTheAudio) {
  makeStage();
  stage->bindAudioPtsSource(&audio);
  stage->start();
  for (uint32_t k = 0; k < 100; ++k) {
    JitterFrameSpec f;
    f.ts = 10000 + 33 * k;
    f.counter = k;
    audio.setAudioTime(KZPLAT::Nullable<uint32_t>(static_cast<uint32_t>(f.ts + 200)));
    ASSERT_NO_FATAL_FAILURE(feedBehindBusyStage(f, 100));
  }
  ASSERT_FALSE(audio.requests().empty());
  EXPECT_GE(stage->getAudioDelay(), 180);
}

// The sound of a stream whose play time follows the manual clock, held back
// by the lip-sync delay last asked for: applied at once, or grown into at a
// rate (as the sound's buffer grows by stretching what it plays).
class JitterPlayingAudio : public KZME::IPtsSource {
 public:
  // The play time is `at` when the clock reads `when`; growMsPerS 0: a
  // delay asked is applied at once.
  JitterPlayingAudio(uint32_t at, uint64_t when, int growMsPerS = 0) : _at(at), _when(when), _growMsPerS(growMsPerS) {}
  uint32_t playTimeAt(uint64_t clockMs) {
    std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<uint32_t>(_at + (clockMs - _when) - static_cast<uint64_t>(heldAt(clockMs)));
  }
  KZPLAT::Nullable<uint32_t> getTimeStamp(uint32_t, bool) override {
    return KZPLAT::Nullable<uint32_t>(playTimeAt(KZPLAT::currentTimeMs()));
  }
  void setLipSyncDelay(uint32_t, int ms) override {
    const uint64_t now = KZPLAT::currentTimeMs();
    std::lock_guard<std::mutex> lock(_mutex);
    _from = heldAt(now);
    _setAt = now;
    _delay = ms;
    _asked.push_back({ms, now});
  }
  int delay() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _delay;
  }
  struct Asked {
    int ms;
    uint64_t atMs;
  };
  std::vector<Asked> asked() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _asked;
  }

 private:
  // The delay in effect at clockMs (not before the last request).
  int heldAt(uint64_t clockMs) const {
    if (_growMsPerS == 0) return _delay;
    const int64_t moved = static_cast<int64_t>(clockMs > _setAt ? clockMs - _setAt : 0) * _growMsPerS / 1000;
    return _delay > _from ? static_cast<int>(std::min<int64_t>(_delay, _from + moved))
                          : static_cast<int>(std::max<int64_t>(_delay, _from - moved));
  }
  std::mutex _mutex;
  const uint32_t _at;
  const uint64_t _when;
  const int _growMsPerS;
  int _delay = 0;
  int _from = 0;
  uint64_t _setAt = 0;
  std::vector<Asked> _asked;
};

// Stands for the decoding stage and the output: each frame's picture leaves
// `outputMs` after the stage released it, and the stage is told so. Keeps
// how far the sound playing then is from the picture's time.
class JitterOutputAfterDelay : public KZME::NoneThreadProcessor {
 public:
  JitterOutputAfterDelay(KZVF::VideoJitterProc* stage, JitterPlayingAudio* audio, uint32_t outputMs)
      : KZME::NoneThreadProcessor("vrx_vDec"), _stage(stage), _audio(audio), _outputMs(outputMs) {}
  bool onProcessData(const KZME::SamplePtr& sample, const std::string&) override {
    const auto* p = sample->getParam<KZME::VideoSampleParam>();
    const uint64_t out = KZPLAT::currentTimeMs() + _outputMs;
    _stage->onPictureOutput(p->pts_ms, out);
    std::lock_guard<std::mutex> lock(_mutex);
    _offsets.push_back(static_cast<int32_t>(_audio->playTimeAt(out) - static_cast<uint32_t>(p->pts_ms)));
    return true;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _offsets.size();
  }
  // The median of the last n offsets (sound minus picture time, ms).
  int medianOfLast(size_t n) {
    std::lock_guard<std::mutex> lock(_mutex);
    std::vector<int32_t> last(_offsets.end() - static_cast<std::ptrdiff_t>(std::min(n, _offsets.size())),
                              _offsets.end());
    std::sort(last.begin(), last.end());
    return last.empty() ? 0 : last[last.size() / 2];
  }

 private:
  KZVF::VideoJitterProc* const _stage;
  JitterPlayingAudio* const _audio;
  const uint32_t _outputMs;
  std::mutex _mutex;
  std::vector<int32_t> _offsets;
};

// Pictures leave the output well after the stage released their frames (the
// decoding stage's queue and the decode: hundreds of ms on a machine short
// of cores). Frames that come early enough are released that much ahead of
// their sound; frames that cannot be are released as they come and the
// sound waits for them. Either way picture and sound meet; counted from the
// release alone, every picture came that much after its sound.
TEST_F(VideoJitterProcTest, PicturesMeetTheirSoundAfterTheTimeTheyTakeToTheOutput) {
  const struct Case {
    const char* name;
    uint32_t stepMs;    // frame interval
    int aheadMs;        // how long before its sound a frame comes (under 0: after)
    uint32_t outputMs;  // release to output
    uint32_t wakeLateMs;  // how late the stage's thread wakes from each wait
    int audioDelayMin;
    int audioDelayMax;
  } cases[] = {
      {"frames 400 ms ahead, 300 ms to the output: released ahead", 33, 400, 300, 0, 0, 0},
      {"frames 100 ms ahead, 300 ms to the output: the sound waits", 33, 100, 300, 0, 150, 260},
      // Each frame waits for its sound: its difference from it counts where
      // it leaves, after the wait (taken before, every picture came one
      // frame interval late: 100 ms here).
      {"10 frames/s, 200 ms ahead, shown as released: held to meet their sound", 100, 200, 0, 0, 0, 0},
      // A machine short of cores: the waits are asked that much shorter
      // (asked in full, every picture came 60 ms late).
      {"10 frames/s, 200 ms ahead, each wait ending 60 ms late", 100, 200, 0, 60, 0, 0},
      {"frames 150 ms after their sound: the sound waits", 33, -150, 0, 0, 120, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t start = KZPLAT::currentTimeMs();
    JitterPlayingAudio playing(static_cast<uint32_t>(10000 - c.aheadMs), start);
    stage = std::make_unique<KZVF::VideoJitterProc>("vrx_vJit", kJitterStreamSsrc,
                                                    KZVF::VideoJitterProc::kDefaultLimit);
    JitterOutputAfterDelay output(stage.get(), &playing, c.outputMs);
    output.attachTo(stage.get());
    stage->bindAudioPtsSource(&playing);
    stage->start();
    constexpr uint32_t kFrames = 600;
    for (uint32_t k = 0; k < kFrames; ++k) {
      const uint64_t arrival = start + uint64_t(c.stepMs) * k;
      const uint64_t now = KZPLAT::currentTimeMs();
      if (now < arrival) clock.advanceMs(arrival - now);
      JitterFrameSpec f;
      f.ts = 10000 + uint64_t(c.stepMs) * k;
      f.counter = k;
      stage->putData(makeJitterFrame(f), "vrx_Rtp");
      // Each frame is released (after its pacing wait) before the next comes.
      uint32_t wait = 0;
      ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
        wait = stage->getPacingWaitMs();
        return output.count() > k || wait > 0;
      })) << k;
      for (int attempt = 0; attempt < 5 && output.count() <= k; ++attempt) {
        // The clock passes the wait's end by the thread's lateness before
        // the stage runs again.
        if (wait > 0) clock.advanceMs(wait + (attempt == 0 ? c.wakeLateMs : 0));
        KZPLAT::test::waitUntil([&] { return output.count() > k; }, std::chrono::seconds(2));
      }
      ASSERT_GT(output.count(), k);
    }
    EXPECT_LE(std::abs(output.medianOfLast(150)), 20);
    EXPECT_GE(playing.delay(), c.audioDelayMin);
    EXPECT_LE(playing.delay(), c.audioDelayMax);
    EXPECT_NEAR(stage->getOutputDelay(), static_cast<int>(c.outputMs), 5);
    stage->stop();
    output.detachFrom(stage.get());
    stage.reset();
  }
}

// Pictures that come late from their sender (its encoder short of a core)
// and leave the stage as they come: the sound waits for them, and meets
// them within a few seconds, also where its buffer grows by what is asked
// only over a second or more. In 10 ms steps every 500 ms the sound met
// pictures 300 ms late only after 15 s.
TEST_F(VideoJitterProcTest, TheSoundMeetsLatePicturesWithinSeconds) {
  const struct Case {
    const char* name;
    uint32_t stepMs;  // frame interval
    int lateMs;       // how long after its sound a frame comes
    int growMsPerS;   // how fast the sound's delay follows a request (0: at once)
    bool meets;       // false: beyond any wait the sound may make
  } cases[] = {
      {"30 frames/s, 300 ms late", 33, 300, 0, true},
      {"15 frames/s, 300 ms late, the sound's delay growing 150 ms/s", 66, 300, 150, true},
      {"10 frames/s, 380 ms late", 100, 380, 0, true},
      {"30 frames/s, 120 ms late, the sound's delay growing 100 ms/s", 33, 120, 100, true},
      // Pictures whose times fell seconds behind their sender's clock (its
      // camera stalled): the sound waits for nothing.
      {"15 frames/s, 5 s late", 66, 5000, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t start = KZPLAT::currentTimeMs();
    JitterPlayingAudio playing(static_cast<uint32_t>(10000 + c.lateMs), start, c.growMsPerS);
    stage = std::make_unique<KZVF::VideoJitterProc>("vrx_vJit", kJitterStreamSsrc,
                                                    KZVF::VideoJitterProc::kDefaultLimit);
    JitterOutputAfterDelay output(stage.get(), &playing, 0);
    output.attachTo(stage.get());
    stage->bindAudioPtsSource(&playing);
    stage->start();
    const uint32_t perSecond = 1000 / c.stepMs;
    auto run = [&](uint32_t from, uint32_t to) {
      for (uint32_t k = from; k < to; ++k) {
        const uint64_t arrival = start + uint64_t(c.stepMs) * k;
        const uint64_t now = KZPLAT::currentTimeMs();
        if (now < arrival) clock.advanceMs(arrival - now);
        JitterFrameSpec f;
        f.ts = 10000 + uint64_t(c.stepMs) * k;
        f.counter = k;
        stage->putData(makeJitterFrame(f), "vrx_Rtp");
        uint32_t wait = 0;
        ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
          wait = stage->getPacingWaitMs();
          return output.count() > k || wait > 0;
        })) << k;
        for (int attempt = 0; attempt < 5 && output.count() <= k; ++attempt) {
          if (wait > 0) clock.advanceMs(wait);
          KZPLAT::test::waitUntil([&] { return output.count() > k; }, std::chrono::seconds(2));
        }
        ASSERT_GT(output.count(), k);
      }
    };
    // Five seconds in, the last second's pictures meet their sound.
    ASSERT_NO_FATAL_FAILURE(run(0, 5 * perSecond));
    if (c.meets) {
      EXPECT_LE(std::abs(output.medianOfLast(perSecond)), 45);
    }
    ASSERT_NO_FATAL_FAILURE(run(5 * perSecond, 20 * perSecond));
    if (c.meets) {
      EXPECT_LE(std::abs(output.medianOfLast(5 * perSecond)), 20);
    }
    // The sound waits no more than the pictures need.
    EXPECT_LE(playing.delay(), c.meets ? c.lateMs + 30 : 0);
    stage->stop();
    output.detachFrom(stage.get());
    stage.reset();
  }
}

// Pictures 300 ms late for 8 s (their sender's encoder short of a core),
// then on time again: the sound, which waited for them, now waits for
// nothing and the stage holds every frame that long to meet it. Within 15 s
// the wait comes down to the hold that covers two frame intervals, in
// steps of at most 60 ms that the sound's buffer takes in by compressing
// its playout, without swinging back up, also where the buffer follows at
// half the pace the steps are spaced for. Lowered 10 ms every 3 s it stayed
// for over a minute.
TEST_F(VideoJitterProcTest, TheSoundStopsWaitingWithinSecondsOncePicturesAreOnTime) {
  const struct Case {
    const char* name;
    uint32_t stepMs;  // frame interval
    int growMsPerS;   // how fast the sound's delay follows a request (0: at once)
  } cases[] = {
      {"30 frames/s, the sound's delay following at once", 33, 0},
      {"30 frames/s, following 60 ms/s", 33, 60},
      {"15 frames/s, following 30 ms/s", 66, 30},
      {"7 frames/s, following 60 ms/s", 140, 60},
  };
  constexpr int kLateMs = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t start = KZPLAT::currentTimeMs();
    JitterPlayingAudio playing(static_cast<uint32_t>(10000 + kLateMs), start, c.growMsPerS);
    stage = std::make_unique<KZVF::VideoJitterProc>("vrx_vJit", kJitterStreamSsrc,
                                                    KZVF::VideoJitterProc::kDefaultLimit);
    JitterOutputAfterDelay output(stage.get(), &playing, 0);
    output.attachTo(stage.get());
    stage->bindAudioPtsSource(&playing);
    stage->start();
    const uint32_t perSecond = 1000 / c.stepMs;
    // Frames come on their own schedule, whatever the stage holds: those
    // from `from` on `earlyMs` sooner than in the spell. The clock moves to
    // the next arrival or the end of the pacing wait in progress, whichever
    // comes first, once the stage is idle or in a wait it has begun.
    size_t put = 0;
    uint32_t waitsSeen = stage->getPacingWaitsBegun();
    uint64_t waitEnd = 0;  // 0: no wait in progress
    auto settle = [&] {
      ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
        return stage->getPacingWaitsBegun() != waitsSeen || (waitEnd && KZPLAT::currentTimeMs() < waitEnd) ||
               output.count() == put;
      }));
      if (stage->getPacingWaitsBegun() != waitsSeen) {
        waitsSeen = stage->getPacingWaitsBegun();
        waitEnd = KZPLAT::currentTimeMs() + stage->getPacingWaitMs();
      }
    };
    auto run = [&](uint32_t from, uint32_t to, int earlyMs) {
      for (uint32_t k = from; k < to; ++k) {
        const uint64_t arrival = start + uint64_t(c.stepMs) * k - static_cast<uint64_t>(earlyMs);
        for (;;) {
          ASSERT_NO_FATAL_FAILURE(settle());
          const uint64_t now = KZPLAT::currentTimeMs();
          if (waitEnd && waitEnd <= std::max(arrival, now)) {
            if (waitEnd > now) clock.advanceMs(waitEnd - now);
            waitEnd = 0;
            continue;
          }
          if (now < arrival) clock.advanceMs(arrival - now);
          break;
        }
        JitterFrameSpec f;
        f.ts = 10000 + uint64_t(c.stepMs) * k;
        f.counter = k;
        stage->putData(makeJitterFrame(f), "vrx_Rtp");
        ++put;
      }
    };
    // A stage left in a pacing wait on the manual clock would never stop.
    struct EndsWaits {
      KZPLAT::ManualClock& clock;
      ~EndsWaits() { clock.advanceMs(60000); }
    } endsWaits{clock};
    ASSERT_NO_FATAL_FAILURE(run(0, 8 * perSecond, 0));
    ASSERT_GE(playing.delay(), kLateMs - 30);
    const size_t raised = playing.asked().size();
    ASSERT_NO_FATAL_FAILURE(run(8 * perSecond, 23 * perSecond, kLateMs));
    // 15 s on: no more wait than two frame intervals of hold cover.
    const int cover = std::min<int>(2 * static_cast<int>(c.stepMs), 150);
    while (output.count() < put) {
      ASSERT_NO_FATAL_FAILURE(settle());
      if (waitEnd) {
        clock.advanceMs(waitEnd - KZPLAT::currentTimeMs());
        waitEnd = 0;
      }
    }
    EXPECT_LE(playing.delay(), cover + 30);
    EXPECT_LE(std::abs(output.medianOfLast(3 * perSecond)), 20);
    const auto asked = playing.asked();
    for (size_t i = raised; i < asked.size(); ++i) {
      const int before = i ? asked[i - 1].ms : 0;
      EXPECT_LT(asked[i].ms, before) << "raised again " << i;
      EXPECT_LE(before - asked[i].ms, 60) << i;
    }
    stage->stop();
    output.detachFrom(stage.get());
    stage.reset();
  }
}

// Key frames that waited 300 ms in the sender's queue: the audio side is
// asked for that much delay although the stage's own audio delay is 0; 10 s
// of frames without such key frames drop it again. The queue time comes in
// the sender's packets: one of 6 s asks no more than the stage's own bound
// (before, the sound was asked to wait the whole 6 s).
TEST_F(VideoJitterProcTest, KeyFrameQueueTimeRaisesTheLipSyncDelayUntilItExpires) {
  for (const uint32_t queueMs : {300u, 6000u}) {
    SCOPED_TRACE(queueMs);
    const int asked = std::min<int>(int(queueMs), KZVF::VideoJitterProc::kMaxAudioDelayMs);
    if (stage) {
      stage->stop();
      sink.detachFrom(stage.get());
    }
    makeStage();
    audio.clearRequests();
    stage->bindAudioPtsSource(&audio);
    stage->start();
    uint32_t ts = 1000;
    uint32_t counter = 0;
    for (int i = 0; i < 15; ++i) {
      JitterFrameSpec f;
      f.ts = ts;
      f.counter = counter++;
      f.key = true;
      f.idrQueueTime = queueMs;
      f.idrQueueTimeValid = true;
      feed(f);
      clock.advanceMs(1000);
      ts += 1000;
    }
    auto requests = audio.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_GE(requests.back().ms, asked - 30);
    EXPECT_LE(requests.back().ms, asked);
    for (const auto& r : requests) EXPECT_LE(r.ms, KZVF::VideoJitterProc::kMaxAudioDelayMs);
    EXPECT_EQ(stage->getAudioDelay(), 0);
    EXPECT_EQ(static_cast<int>(stage->getStatistics().idrAudioDelay), requests.back().ms);

    const size_t before = requests.size();
    clock.advanceMs(9001);
    JitterFrameSpec late;
    late.ts = ts + 9000;
    late.counter = counter++;
    feed(late);
    requests = audio.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().ms, 0);
  }
}

// A sender whose timestamps claim 100 ms per frame sends 200 at once. Frames
// waiting as tasks count toward the limit: beyond it the oldest go on at
// once with their jitter-drop mark, so no more than the limit are paced.
TEST_F(VideoJitterProcTest, AFastSenderWithSlowTimestampsIsHeldAtTheLimit) {
  makeStage();
  stage->start();
  for (uint32_t k = 0; k < 200; ++k) {
    JitterFrameSpec f;
    f.ts = 1000 + 100 * k;
    f.counter = k;
    stage->putData(makeJitterFrame(f), "vrx_Rtp");
  }
  int waits = 0;
  while (sink.count() < 200) {
    uint32_t wait = 0;
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
      wait = stage->getPacingWaitMs();
      return sink.count() >= 200 || wait > 0;
    }));
    if (wait == 0) break;
    ++waits;
    const size_t before = sink.count();
    releaseWait(wait, before + 1);
  }
  ASSERT_TRUE(sink.waitForCount(200));
  size_t marked = 0;
  uint64_t lastTs = 0;
  for (const auto& frame : sink.frames()) {
    const auto* p = frame->getParam<KZME::VideoSampleParam>();
    if (p->jitterDrop) ++marked;
    EXPECT_GT(p->pts_ms, lastTs) << "delivered in order";
    lastTs = p->pts_ms;
  }
  EXPECT_GE(marked, 200u - 47u);
  EXPECT_LE(waits, 46);
  EXPECT_EQ(stage->getStatistics().dropCount, marked);
  EXPECT_EQ(stage->getStatistics().inputCount, 200u);
}

// The setters run on the control thread while the stage's queue reads what
// they set (run under ThreadSanitizer), on the real clock with 1 ms steps.
TEST(VideoJitterProcThreadsTest, SettersRaceNothingWhileFramesFlow) {
  JitterSink sink;
  JitterFakeAudioClock audio;
  audio.setAudioTime(KZPLAT::Nullable<uint32_t>(0));
  KZVF::VideoJitterProc stage("vrx_vJit", kJitterStreamSsrc, KZVF::VideoJitterProc::kDefaultLimit);
  sink.attachTo(&stage);
  stage.bindAudioPtsSource(&audio);
  stage.start();
  std::atomic<bool> done{false};
  std::thread control([&] {
    // Only the stage's own fields tie the two threads: no statistics copy
    // here, and the setters that log run now and then.
    for (int i = 0; !done.load(); ++i) {
      stage.setLipSyncEnabled(i % 3 != 0);
      if (i % 16 == 0) {
        stage.enableLipsync(i % 32 == 0);
        stage.updateAudioVideoTimstampDelta(i % 50);
        stage.updateRtpSampleRate(1000);
        stage.updateDecoderDelay(i % 500);
        stage.updateRenderDelay(i % 500);
      }
      std::this_thread::yield();
    }
  });
  for (uint32_t k = 0; k < 1000; ++k) {
    JitterFrameSpec f;
    f.ts = k;
    f.counter = k;
    stage.putData(makeJitterFrame(f), "vrx_Rtp");
  }
  const bool all = sink.waitForCount(1000);
  done.store(true);
  control.join();
  stage.bindAudioPtsSource(nullptr);
  stage.stop();
  sink.detachFrom(&stage);
  EXPECT_TRUE(all);
}

}  // namespace
