#pragma once

// Paces decoded pictures to the display. The owner (the hardware decoder or
// the render processor) pushes each picture with its presentation time; the
// scheduler's thread "VideoRenderScheduler" hands them back one by one,
// spaced like their presentation times and less so while the owner reports
// that it has fallen behind its input.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "kzplat/src/MsgQueue.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Thread.h"

namespace KZVF {

// One queued picture: `frame` is the owner's opaque handle (a surface record
// or a pending-picture key); frame 0 with pts 0 means nothing.
struct SchedFrame {
  uint64_t frame = 0;
  uint64_t pts = 0;  // ms
};

// Implemented by the scheduler's owner; both run on the scheduler thread and
// take the owner's own lock.
class IVidRenderSchedulerCallbacks {
 public:
  // How far (ms of presentation time) the owner's newest input is ahead of
  // the picture with `pts`.
  virtual uint64_t getRenderDelay(uint64_t pts, uint64_t frameIntervalMs) = 0;
  // Draws the picture unless `late`, then releases it.
  virtual void drawAndReleaseFrame(uint64_t frame, bool late) = 0;

 protected:
  ~IVidRenderSchedulerCallbacks() = default;
};

class VideoRenderScheduler : public KZPLAT::NoCopy {
 public:
  // Starts the thread. The callbacks must outlive the scheduler.
  explicit VideoRenderScheduler(IVidRenderSchedulerCallbacks* callbacks);
  // Stops and joins the thread (a pacing sleep or a wait is cut short);
  // pictures still queued are not handed back. Not on the scheduler thread.
  ~VideoRenderScheduler();

  // Owner's thread.
  void pushFrame(uint64_t frame, uint64_t pts);
  // Owner's thread: after each (re)configuration the first five pictures
  // leave without waiting for a reserve in the queue.
  void resetFrameCounter() { _framesSinceReset.store(0); }
  size_t queueSize() const { return _queue.size(); }

  // Test hook for a manual clock: true while the thread sleeps or waits for
  // a picture until a time still ahead, with nothing queued to wake it, so
  // that only a clock move (or a push) lets it go on.
  bool isIdleForTest() const;

  // The tables the loop reads (interval and delay in ms).
  static uint64_t minQueueFor(float frameInterval);
  static bool isBehind(float frameInterval, uint64_t delay);
  static float scalerFor(float frameInterval, uint64_t delay);

 private:
  static constexpr size_t kPtsHistory = 15;
  static constexpr uint64_t kMaxSleepMs = 133;

  void run();
  // Waits `ms` on the platform clock unless a stop comes first.
  void pause(uint64_t ms);
  // Waits at most `ms` for a queued picture; false on time-out or stop.
  bool waitForPicture(uint64_t ms);
  // The mean of the pts differences near their median; `previous` when no
  // difference qualifies (repeated presentation times).
  float robustInterval(float previous) const;

  IVidRenderSchedulerCallbacks* const _callbacks;
  KZPLAT::MsgQueue<SchedFrame> _queue;
  KZPLAT::Thread _thread;

  // Guards the thread's waits: the stop flag and, for the test hook, what
  // the thread waits for and until when.
  mutable std::mutex _waitMutex;
  std::condition_variable _waitCv;
  bool _stopping = false;
  enum WaitState { kRunning, kPausing, kPopping };
  WaitState _waitState = kRunning;
  uint64_t _waitDeadline = 0;

  // Scheduler thread only.
  uint64_t _lastOutTimeMs = 0;
  uint64_t _lastOutPts = 0;
  uint64_t _outCount = 0;
  std::array<uint64_t, kPtsHistory> _ptsHistory{};
  size_t _ptsHistorySize = 0;

  // Owner's thread only.
  uint64_t _lastInTimeMs = 0;
  uint64_t _lastInPts = 0;
  uint64_t _inCount = 0;

  std::atomic<uint64_t> _framesSinceReset{0};
};

}  // namespace KZVF
