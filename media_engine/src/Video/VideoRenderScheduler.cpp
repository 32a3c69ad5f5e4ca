/*
 * Releases queued pictures on its own thread so that the gaps between draws follow the gaps
 * between presentation times. pushFrame queues on the owner's thread and wakes run, which may hold
 * back for a small reserve, pops one picture, re-estimates the frame interval, asks the owner for
 * its backlog, sleeps for a scaled part of the remaining gap and hands the picture back. The
 * backlog and sleep of one picture decide whether the next must wait for a reserve. The thread's
 * timed waits share one mutex and condition variable, so the destructor can cut them short before
 * it joins.
 */
#include "media_engine/src/Video/VideoRenderScheduler.h"

#include <algorithm>

#include "compat/src/Avrt.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"

namespace KZVF {

namespace {

using SchedulerLogValue = unsigned long long;

// Used until two presentation times are known. It must be positive, because run casts the interval
// to an unsigned integer.
constexpr float kStartFrameInterval = 33.333332f;
// Pictures after a (re)configuration that leave without a queue reserve.
constexpr uint64_t kUngatedPictures = 4;

struct BehindRow {
  float intervalBelow;
  uint64_t delayAbove;
};
// Rows are read top down and the first bound above the interval decides. At 33 ms the 40 row
// applies, so a delay of 168 counts as behind and 167 does not; from 150 ms up no row matches.
constexpr BehindRow kBehindRows[] = {{20.f, 84}, {40.f, 167}, {70.f, 201}, {150.f, 267}};

struct ScalerRow {
  uint64_t delayFrom;
  float normal;  // frame interval of 20 ms or more
  float fast;    // below 20 ms
};
// Ordered by falling delay, because the first row reached wins. A delay of 150 ms at a 33 ms
// interval lands on the 135 row and gives 0.9; from 335 ms the factor is 0 and the pacing sleep
// vanishes.
constexpr ScalerRow kScalerRows[] = {{335, 0.0f, 0.0f},  {201, 0.5f, 0.25f}, {168, 0.8f, 0.7f}, {135, 0.9f, 0.7f},
                                     {102, 0.95f, 0.9f}, {68, 0.98f, 0.95f}, {35, 1.0f, 0.98f}};

bool schedulerLogsPicture(uint64_t count) { return count < 10 || count % 60 == 0; }

}  // namespace

uint64_t VideoRenderScheduler::minQueueFor(float frameInterval) { return frameInterval < 37.f ? 3 : 1; }

bool VideoRenderScheduler::isBehind(float frameInterval, uint64_t delay) {
  for (const BehindRow& row : kBehindRows) {
    if (frameInterval < row.intervalBelow) return delay > row.delayAbove;
  }
  return false;
}

float VideoRenderScheduler::scalerFor(float frameInterval, uint64_t delay) {
  for (const ScalerRow& row : kScalerRows) {
    if (delay >= row.delayFrom) return frameInterval >= 20.f ? row.normal : row.fast;
  }
  return 1.0f;
}

VideoRenderScheduler::VideoRenderScheduler(IVidRenderSchedulerCallbacks* callbacks) : _callbacks(callbacks) {
  // Started in the body, once every member is initialised, since run uses fields declared after
  // the thread.
  _thread.start("VideoRenderScheduler", this, &VideoRenderScheduler::run);
}

VideoRenderScheduler::~VideoRenderScheduler() {
  _thread.requestStop();
  {
    std::lock_guard<std::mutex> lock(_waitMutex);
    // Set under the wait mutex, so a thread about to sleep either sees the flag or gets the
    // notification; otherwise the join could sit out a whole wait.
    _stopping = true;
    _waitCv.notify_all();
  }
  _queue.close();
  _thread.join();
}

void VideoRenderScheduler::pushFrame(uint64_t frame, uint64_t pts) {
  // Queued before the notification, because waitForPicture's condition looks at the queue size.
  _queue.push(SchedFrame{frame, pts});
  {
    // Under the lock: a waiting thread either sees the picture before it
    // sleeps or is asleep when notified.
    std::lock_guard<std::mutex> lock(_waitMutex);
    _waitCv.notify_all();
  }
  ++_inCount;
  const uint64_t now = KZPLAT::currentTimeMs();
  if (schedulerLogsPicture(_inCount)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "[FR]IN: now=%llu lastInput=%llu diff=%llu. sample=%llu lastSample=%llu diff=%llu",
                SchedulerLogValue(now), SchedulerLogValue(_lastInTimeMs), SchedulerLogValue(now - _lastInTimeMs),
                SchedulerLogValue(pts), SchedulerLogValue(_lastInPts), SchedulerLogValue(pts - _lastInPts));
  }
  _lastInTimeMs = now;
  _lastInPts = pts;
}

void VideoRenderScheduler::pause(uint64_t ms) {
  std::unique_lock<std::mutex> lock(_waitMutex);
  const uint64_t deadline = KZPLAT::currentTimeMs() + ms;
  _waitDeadline = deadline;
  _waitState = kPausing;
  // Pushes notify the same variable, but this condition looks only at the stop flag, so a new
  // picture does not shorten a pacing sleep.
  KZPLAT::waitUntilClock(lock, _waitCv, deadline, [this] { return _stopping; });
  _waitState = kRunning;
}

bool VideoRenderScheduler::waitForPicture(uint64_t ms) {
  std::unique_lock<std::mutex> lock(_waitMutex);
  const uint64_t deadline = KZPLAT::currentTimeMs() + ms;
  _waitDeadline = deadline;
  _waitState = kPopping;
  const bool ready = KZPLAT::waitUntilClock(lock, _waitCv, deadline, [this] { return _stopping || _queue.size() > 0; });
  _waitState = kRunning;
  return ready && !_stopping;
}

bool VideoRenderScheduler::isIdleForTest() const {
  // The deadline is fixed before the wait begins and the wait reads the clock
  // after registering with it, so a clock move at any point is seen.
  std::lock_guard<std::mutex> lock(_waitMutex);
  if (_waitState == kRunning || KZPLAT::currentTimeMs() >= _waitDeadline) return false;
  return _waitState == kPausing || _queue.size() == 0;
}

float VideoRenderScheduler::robustInterval(float previous) const {
  std::array<double, kPtsHistory> diffs{};
  // Needs at least two entries in the history; with none the subtraction would wrap. run checks
  // this before the call.
  const size_t count = _ptsHistorySize - 1;
  for (size_t i = 0; i < count; ++i) {
    // Signed: a presentation time that went back is an outlier, not a huge gap.
    diffs[i] = double(int64_t(_ptsHistory[i + 1] - _ptsHistory[i]));
  }
  std::sort(diffs.begin(), diffs.begin() + count);
  const double median = diffs[count / 2];
  double sum = 0;
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    // Sorted differences 33, 33, 34, 200 have median 34 and bounds 13.6 to 85, so the 200 is left
    // out. A zero or negative median lets nothing through, which keeps the returned interval
    // positive.
    if (diffs[i] > median / 2.5 && diffs[i] < median * 2.5) {
      sum += diffs[i];
      ++used;
    }
  }
  return used == 0 ? previous : float(sum / double(used));
}

void VideoRenderScheduler::run() {
  DWORD taskIndex = 0;
  // Asks Windows multimedia scheduling for playback priority; if that fails, the thread runs on at
  // its normal priority.
  HANDLE task = AvSetMmThreadCharacteristicsW(L"Playback", &taskIndex);
  if (task) AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoRenderScheduler: thread running...");

  float frameInterval = kStartFrameInterval;
  uint64_t minQueue = 1;
  uint64_t lastDelay = 0;
  uint64_t lastSleep = 0;
  bool late = false;
  while (!_thread.isStopRequested()) {
    // The reserve is asked for only when the owner keeps up and the last picture left without a
    // sleep. The interval, delay and reserve size tested here come from the previous picture.
    if (!isBehind(frameInterval, lastDelay) && lastSleep == 0 && _queue.size() < minQueue &&
        _framesSinceReset.load() > kUngatedPictures) {
      pause(5);
      continue;
    }
    const uint64_t queueLength = _queue.size();
    SchedFrame item;
    // The wait is bounded at 10 ms so that the loop gets back to its stop check. Skipping here
    // leaves the history and pacing state untouched.
    if (!waitForPicture(10) || !_queue.pop(0, item) || (item.frame == 0 && item.pts == 0)) continue;
    ++_framesSinceReset;

    if (_ptsHistorySize == kPtsHistory) {
      std::copy(_ptsHistory.begin() + 1, _ptsHistory.end(), _ptsHistory.begin());
      --_ptsHistorySize;
    }
    _ptsHistory[_ptsHistorySize++] = item.pts;
    if (_ptsHistorySize >= 2) frameInterval = robustInterval(frameInterval);

    const uint64_t delay = _callbacks->getRenderDelay(item.pts, uint64_t(frameInterval));
    minQueue = minQueueFor(frameInterval);
    const float scaler = scalerFor(frameInterval, delay);

    uint64_t pDiff = 0;
    uint64_t sDiff = 0;
    uint64_t sleep = 0;
    // Pacing needs an earlier picture and an interval under 50 ms; slower streams go out as they
    // arrive. With a pts gap of 33, 10 ms already passed and a scaler of 0.9, the sleep is 23 *
    // 0.9, cut to 20 ms.
    if (_lastOutPts != 0 && frameInterval < 50.f) {
      pDiff = KZPLAT::currentTimeMs() - _lastOutTimeMs;
      sDiff = item.pts - _lastOutPts;
      if (sDiff > pDiff) {
        // In double: a pts that went back is a gap near 2^64, beyond what a
        // float-to-integer conversion may take.
        const double scaled = double(sDiff - pDiff) * double(scaler);
        sleep = scaled >= double(kMaxSleepMs) ? kMaxSleepMs : uint64_t(scaled);
        if (sleep > 0) pause(sleep);
      }
    }
    lastDelay = delay;
    lastSleep = sleep;

    // Taken after the sleep and before the draw, so the next picture's elapsed time includes this
    // draw and its sleep shrinks by as much.
    const uint64_t outTime = KZPLAT::currentTimeMs();
    ++_outCount;
    if (schedulerLogsPicture(_outCount)) {
      KZPLAT::log("ME", KZPLAT::kLogInfo,
                  "[FR]OUT: P_diff(W/O sleep)=%llu PTS=%llu lastPTS=%llu P_diff=%llu. sample=%llu lastSample=%llu "
                  "S_diff=%llu frInterval=%llu sleep=%llu scaler=%f minQsize=%llu Qlen=%llu, delay=%llu",
                  SchedulerLogValue(pDiff), SchedulerLogValue(outTime), SchedulerLogValue(_lastOutTimeMs),
                  SchedulerLogValue(outTime - _lastOutTimeMs), SchedulerLogValue(item.pts),
                  SchedulerLogValue(_lastOutPts), SchedulerLogValue(item.pts - _lastOutPts),
                  SchedulerLogValue(frameInterval), SchedulerLogValue(sleep), double(scaler),
                  SchedulerLogValue(minQueue), SchedulerLogValue(queueLength), SchedulerLogValue(delay));
      if (_outCount > 3000) _outCount = 0;
    }
    _lastOutPts = item.pts;
    _lastOutTimeMs = outTime;

    const uint64_t drawStart = KZPLAT::currentTimeMs();
    // The flag describes the previous draw, not this one: a draw that used up its interval makes
    // the next picture late.
    _callbacks->drawAndReleaseFrame(item.frame, late);
    const uint64_t drawEnd = KZPLAT::currentTimeMs();
    // At an interval of 33.3 ms a draw of 32 ms or more counts as late. The flag is worked out
    // anew after each hand-back, so a quick one clears it.
    late = double(drawEnd - drawStart) > double(frameInterval) - 2.0;
    if (late) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "[FR]OUT DELAYED: s=%llu e=%llu diff=%llu. outCnt=%llu",
                  SchedulerLogValue(drawStart), SchedulerLogValue(drawEnd), SchedulerLogValue(drawEnd - drawStart),
                  SchedulerLogValue(_outCount));
    }
  }

  // The handle belongs to this thread's registration, so it is given back here, before the thread
  // ends.
  if (task) AvRevertMmThreadCharacteristics(task);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoRenderScheduler: thread exit");
}

}  // namespace KZVF
