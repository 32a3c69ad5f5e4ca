// The render scheduler on the manual clock with an owner that records every
// picture: when its delay was asked (before pacing), when it was drawn, the
// frame interval the scheduler had and whether it came late. The time
// between the ask and the draw is the pacing sleep, since nothing else moves
// the manual clock on the scheduler thread.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/Video/VideoRenderScheduler.h"

namespace {

struct ScheduledPicture {
  uint64_t frame = 0;
  uint64_t askedAt = 0;
  uint64_t drawAt = 0;
  uint64_t interval = 0;
  bool late = false;
  // Holds only for a picture that has been drawn: until then drawAt is 0 and the unsigned
  // difference wraps to a huge number.
  uint64_t sleep() const { return drawAt - askedAt; }
};

class RecordingOwner : public KZVF::IVidRenderSchedulerCallbacks {
 public:
  explicit RecordingOwner(KZPLAT::ManualClock& clock) : _clock(clock) {}

  // Opens the record that drawAndReleaseFrame completes, so the size of pictures() counts asks,
  // not draws. A picture still in its pacing sleep is already included.
  uint64_t getRenderDelay(uint64_t pts, uint64_t frameIntervalMs) override {
    (void)pts;
    std::lock_guard<std::mutex> lock(_mutex);
    ScheduledPicture picture;
    picture.askedAt = _clock.nowMs();
    picture.interval = frameIntervalMs;
    _pictures.push_back(picture);
    return delay;
  }

  // Fills in the newest record, so an ask must come before each draw: with no record at all,
  // back() would be undefined.
  void drawAndReleaseFrame(uint64_t frame, bool late) override {
    // Taken before the slow draw moves the clock, so drawAt is the start of a draw and the 40 ms
    // never count as pacing sleep.
    const uint64_t now = _clock.nowMs();
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _pictures.back().frame = frame;
      _pictures.back().drawAt = now;
      _pictures.back().late = late;
    }
    if (!late && frame == slowFrame) _clock.advanceMs(40);  // a slow draw
  }

  // Returns a copy made under the lock, so a check can walk it while the scheduler thread goes on
  // recording.
  std::vector<ScheduledPicture> pictures() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _pictures;
  }

  // This and slowFrame are read on the scheduler thread, delay under the lock and slowFrame
  // without it. The tests set them before the first push, while that thread is parked.
  uint64_t delay = 0;
  // Frames are numbered from 1, so 0 slows none of them.
  uint64_t slowFrame = 0;

 private:
  KZPLAT::ManualClock& _clock;
  mutable std::mutex _mutex;
  std::vector<ScheduledPicture> _pictures;
};

// A scheduler whose thread the test drives one manual millisecond at a time,
// each move made only while the thread waits for a time still ahead.
struct SchedulerRig {
  KZPLAT::ManualClock clock;
  KZPLAT::LogCapture logs;
  RecordingOwner owner{clock};
  // Declared last so that it is destroyed first: its thread still uses the owner, which in turn
  // reads the clock.
  std::unique_ptr<KZVF::VideoRenderScheduler> scheduler;

  SchedulerRig() : scheduler(new KZVF::VideoRenderScheduler(&owner)) { settle(); }

  // An ASSERT leaves only the function it stands in, so after a timeout the failure is recorded
  // but the caller carries on.
  void settle() {
    ASSERT_TRUE(KZPLAT::test::waitUntil([this] { return scheduler->isIdleForTest(); }));
  }
  // Settling before each step lets the thread act on every millisecond, so recorded times are
  // exact; one big jump would carry it past its deadline. With 0 this just settles.
  void advance(uint64_t ms) {
    for (uint64_t i = 0; i < ms; ++i) {
      settle();
      clock.advanceMs(1);
    }
    settle();
  }
  void push(uint64_t frame, uint64_t pts) {
    scheduler->pushFrame(frame, pts);
    settle();
  }
};

// steadyPts(20, 33) runs from 1000 to 1000 + 33 * 19 = 1627.
std::vector<uint64_t> steadyPts(size_t count, uint64_t step, uint64_t first = 1000) {
  std::vector<uint64_t> pts;
  for (size_t i = 0; i < count; ++i) pts.push_back(first + step * i);
  return pts;
}

struct SchedulerCase {
  const char* name;
  std::vector<uint64_t> pts;  // frame i + 1 has pts[i]
  uint64_t pushEveryMs;       // 0: all pushed at once
  uint64_t delay;
  uint64_t slowFrame;  // drawn in 40 ms
  std::function<void(const std::vector<ScheduledPicture>&, size_t queued, const KZPLAT::LogCapture&)> check;
};

TEST(VideoRenderSchedulerTest, PacesByPresentationTime) {
  std::vector<uint64_t> gap = steadyPts(20, 33);
  // The last two pts are 1627 and 2627.
  gap.push_back(gap.back() + 1000);
  std::vector<uint64_t> backward = steadyPts(20, 33);
  // The last pts is 1577, after 1627.
  backward.push_back(backward.back() - 50);
  std::vector<uint64_t> jitter = steadyPts(20, 33);
  // pts[11] stays at 1363 while pts[12] moves from 1396 to 1462; later gaps are 33 again.
  for (size_t i = 12; i < jitter.size(); ++i) jitter[i] += 66;  // one gap of 99 ms
  const std::vector<uint64_t> repeated(12, 5000);

  const SchedulerCase cases[] = {
      {"30 fps converges to 33 ms with a reserve of three", steadyPts(40, 33), 33, 0, 0,
       [](const std::vector<ScheduledPicture>& p, size_t, const KZPLAT::LogCapture& logs) {
         // The reserve may keep two of the 40 pictures back for good, as no further picture comes
         // to push them out.
         ASSERT_GE(p.size(), 38u);
         EXPECT_EQ(p.back().interval, 33u);
         EXPECT_TRUE(logs.contains("minQsize=3"));
         EXPECT_FALSE(logs.contains("minQsize=1"));
         // Held pictures are looked at every 5 ms.
         for (size_t i = 10; i < p.size(); ++i) EXPECT_NEAR(double(p[i].drawAt - p[i - 1].drawAt), 33.0, 5.0) << i;
       }},
      {"a 1000 ms pts gap sleeps the 133 ms cap", gap, 0, 0, 0,
       [](const std::vector<ScheduledPicture>& p, size_t, const KZPLAT::LogCapture&) {
         ASSERT_EQ(p.size(), 21u);
         // p[20] is the picture behind the gap; p[19], the last regular one, shows that the normal
         // pace held until then.
         EXPECT_EQ(p[20].sleep(), 133u);
         EXPECT_EQ(p[19].sleep(), 33u);
       }},
      {"a pts going back sleeps the 133 ms cap", backward, 0, 0, 0,
       [](const std::vector<ScheduledPicture>& p, size_t, const KZPLAT::LogCapture&) {
         ASSERT_EQ(p.size(), 21u);
         EXPECT_EQ(p[20].sleep(), 133u);
         EXPECT_EQ(p[20].interval, 33u);
       }},
      {"10 fps is not paced and keeps no reserve", steadyPts(12, 100), 100, 0, 0,
       [](const std::vector<ScheduledPicture>& p, size_t queued, const KZPLAT::LogCapture& logs) {
         ASSERT_EQ(p.size(), 12u);
         EXPECT_EQ(queued, 0u);
         EXPECT_TRUE(logs.contains("minQsize=1"));
         EXPECT_EQ(p.back().interval, 100u);
         for (const ScheduledPicture& picture : p) EXPECT_EQ(picture.sleep(), 0u);
       }},
      {"without delay a burst is paced", steadyPts(10, 33), 0, 0, 0,
       [](const std::vector<ScheduledPicture>& p, size_t, const KZPLAT::LogCapture&) {
         ASSERT_EQ(p.size(), 10u);
         // Starts at 1 because the first picture has no earlier pts to be paced from.
         for (size_t i = 1; i < p.size(); ++i) EXPECT_EQ(p[i].sleep(), 33u) << i;
       }},
      {"a 400 ms delay lets a burst leave back to back", steadyPts(10, 33), 0, 400, 0,
       [](const std::vector<ScheduledPicture>& p, size_t, const KZPLAT::LogCapture&) {
         ASSERT_EQ(p.size(), 10u);
         // The whole burst leaves within one manual millisecond, where the case without delay
         // needs 33 ms for each picture.
         EXPECT_EQ(p.back().drawAt, p.front().drawAt);
       }},
      {"a 40 ms draw releases the next picture undrawn", steadyPts(14, 33), 33, 0, 8,
       [](const std::vector<ScheduledPicture>& p, size_t, const KZPLAT::LogCapture& logs) {
         // Ten records reach past frame 9, so the loop below does meet the picture that has to be
         // late.
         ASSERT_GE(p.size(), 10u);
         // Frame 8 moves the clock by 40 ms while it is drawn, more than the 33 ms interval, so
         // frame 9 is overdue. Frame 10 must be on time again.
         for (const ScheduledPicture& picture : p) EXPECT_EQ(picture.late, picture.frame == 9) << picture.frame;
         EXPECT_EQ(logs.count("[FR]OUT DELAYED"), 1u);
       }},
      {"one 3x gap leaves the interval", jitter, 0, 0, 0,
       [](const std::vector<ScheduledPicture>& p, size_t, const KZPLAT::LogCapture&) {
         ASSERT_EQ(p.size(), 20u);
         EXPECT_EQ(p.back().interval, 33u);
       }},
      {"repeated pts keep the previous interval", repeated, 0, 0, 0,
       [](const std::vector<ScheduledPicture>& p, size_t, const KZPLAT::LogCapture&) {
         ASSERT_EQ(p.size(), 10u);  // unpaced, so two stay as the reserve
         // Every pts gap here is 0, so the 33 cannot have been measured: it is the value the
         // scheduler starts with.
         for (const ScheduledPicture& picture : p) EXPECT_EQ(picture.interval, 33u);
       }},
  };
  for (const SchedulerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so that the frame counter, the interval and the captured log start
    // afresh.
    SchedulerRig rig;
    rig.owner.delay = c.delay;
    rig.owner.slowFrame = c.slowFrame;
    for (size_t i = 0; i < c.pts.size(); ++i) {
      rig.push(i + 1, c.pts[i]);
      // With pushEveryMs 0 the clock stands still here, so the whole burst arrives at one manual
      // time.
      rig.advance(c.pushEveryMs);
    }
    // Long enough for the slowest burst to drain: the gap case needs about 19 * 33 + 133 = 760 ms.
    rig.advance(1500);
    // Has to run before the reset below, since the queue size is read from the live scheduler.
    c.check(rig.owner.pictures(), rig.scheduler->queueSize(), rig.logs);
    rig.scheduler.reset();
    EXPECT_EQ(rig.logs.count("VideoRenderScheduler: thread exit"), 1u);
  }
}

TEST(VideoRenderSchedulerTest, FirstFivePicturesAfterResetLeaveWithoutReserve) {
  SchedulerRig rig;
  for (uint64_t frame = 1; frame <= 8; ++frame) {
    rig.push(frame, 1000 + 33 * frame);
    // Five leave on arrival; then a picture waits until three are queued.
    if (frame <= 5) {
      EXPECT_EQ(rig.owner.pictures().size(), frame);
    }
    rig.advance(33);
    // Frames 6 and 7 stay queued, so the count holds at 5. Frame 8 makes three, which lets frame 6
    // go: 6 drawn, 7 and 8 left.
    EXPECT_EQ(rig.owner.pictures().size(), frame <= 5 ? frame : frame < 8 ? 5 : 6) << frame;
  }
  ASSERT_EQ(rig.scheduler->queueSize(), 2u);
  // The two held pictures now count among the first five again, so they leave without a third one
  // arriving.
  rig.scheduler->resetFrameCounter();
  rig.advance(100);
  EXPECT_EQ(rig.scheduler->queueSize(), 0u);
  EXPECT_EQ(rig.owner.pictures().size(), 8u);
}

TEST(VideoRenderSchedulerTest, DestructionWithQueuedPicturesJoins) {
  SchedulerRig rig;
  // Pushed without settling or moving the clock, so the queue is still well filled when the
  // scheduler is destroyed.
  for (uint64_t frame = 1; frame <= 10; ++frame) rig.scheduler->pushFrame(frame, 1000 + 33 * frame);
  rig.settle();  // the second picture in its 33 ms pacing sleep, which only the clock or the stop ends
  // The first picture was drawn; the second has been asked for its delay, which is enough to be
  // recorded.
  ASSERT_EQ(rig.owner.pictures().size(), 2u);
  // Nothing moves the clock any more, so the stop itself has to end the pacing sleep, or the join
  // would hang.
  rig.scheduler.reset();
  // The eight pictures still queued were not even asked for their delay.
  EXPECT_EQ(rig.owner.pictures().size(), 2u);
  EXPECT_TRUE(rig.logs.contains("VideoRenderScheduler: thread running..."));
  EXPECT_EQ(rig.logs.count("VideoRenderScheduler: thread exit"), 1u);
}

}  // namespace
