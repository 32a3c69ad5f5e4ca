#pragma once

// The jitter stage of a received video stream ("_vJit"): sits between the
// receive stage and the decoding stage, holds encoded frames and releases
// them to the decoder paced by their RTP timestamps. With lip sync on and an
// audio clock bound (the paired audio receive chain's KZME::IPtsSource), the
// pacing speeds up or slows down so that video follows the audio play time;
// the other way round it tells the audio side how much extra delay audio
// needs for this video (queueing, decoding, rendering and key-frame queue
// time). It keeps the stream's jitter statistics.
//
// Every frame is a task on the stage's own queue and the pacing wait is a
// sleep on that queue's thread (KZPLAT::sleepMs, so it follows a test's
// manual clock): it delays later frames of this stream and of no other.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kzplat/src/CircularQueue.h"
#include "kzplat/src/Mutex.h"
#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/Common/TimestampConverter.h"
#include "media_engine/src/Video/FrameIntervalEstimator.h"
#include "media_engine/src/Video/VideoRenderProcessor.h"

namespace KZME {
class IPtsSource;
}

namespace KZVF {

// How long the jitter stage holds frames when it has no audio clock to
// follow: the spread of the frames' arrival times (arrival minus video
// time) over the last kWindow frames plus a margin, within kMinMs..kMaxMs.
// A wider spread is taken at once, so that the next late frame still finds
// frames queued; a narrower one over about a second. One thread (the
// stage's queue); allocates nothing.
class QueueTimeTarget {
 public:
  static constexpr int kMinMs = 50;
  static constexpr int kMaxMs = 150;
  static constexpr int kMarginMs = 20;
  static constexpr int kWindow = 150;

  // One frame in release order: its video time (ms, wrapping) and the
  // local time it reached the stage.
  void add(uint32_t videoMs, uint64_t arrivalMs);
  double ms() const { return _targetMs; }

 private:
  int64_t _transits[kWindow] = {};
  int _count = 0;
  int _next = 0;
  int64_t _unwrappedVideoMs = 0;
  uint32_t _lastVideoMs = 0;
  double _targetMs = kMaxMs;
};

class VideoJitterProc : public KZME::ThreadedProcessor, public IPictureOutputObserver {
 public:
  // The sub-pipeline's limit: frames held at most (queued here plus waiting
  // as tasks on the stage's queue).
  static constexpr int kDefaultLimit = 45;
  // Upper bound of the decoder and render delays taken into account (ms).
  static constexpr int kMaxStageDelayMs = 400;
  // Range of the extra audio delay this stage asks for (ms).
  static constexpr int kMaxAudioDelayMs = 400;
  // Pictures within this much (ms) behind their sound count as in step.
  static constexpr int kInStepBehindMs = 20;
  // The audio delay changes by at least this much (ms).
  static constexpr int kAudioDelayStepMs = 10;
  // Released frames whose distance from their sound gives the lateness
  // the audio delay rises for (their median: a frame that came seconds
  // late after a stall says nothing of the rest), and the fewest measured
  // since the last raise that do: frames measured before it say nothing of
  // what it changed.
  static constexpr int kLatenessWindow = 15;
  static constexpr int kLatenessMinFrames = 5;
  // Pacing waits remembered, to tell the time a frame was held by choice
  // from the time its task waited for a core.
  static constexpr int kPacingLog = 64;
  // How long (ms) a raise of the audio delay counts as on its way (a
  // sound's buffer stretching its playout by 15 % grows by the whole range
  // in under 3 s): past it, lateness that stays is asked for again.
  static constexpr int kRaiseSettleMs = 3000;
  // The sound's wait comes down only where the stage holds its frames for
  // it longer than this many frame intervals (at most kMaxHeldCoverMs):
  // that much hold is the cover for the frames' arrival jitter, which the
  // wait keeps. A lowering goes at most kMaxLowerStepMs at a time, at most
  // one every kLowerEveryMs, and never within kRaiseSettleMs of a raise.
  // The sound's buffer takes a lowering in by compressing its playout a
  // few ms a frame (about 60 ms a second), which the ear does not hear;
  // each next step is judged by frames measured since the last, net of
  // what of it the sound has not yet taken in, so the steps do not run
  // past the hold they remove.
  static constexpr int kHeldCoverFrames = 2;
  static constexpr int kMaxHeldCoverMs = 150;
  static constexpr int kMaxLowerStepMs = 60;
  static constexpr int kLowerEveryMs = 500;
  // A frame further (ms) behind its sound than the pacing's dead band is
  // released without a pacing wait. Just past the band the pacing table
  // gains one ms a frame, which the wait's own overshoot on a busy machine
  // takes back: paced, such frames stayed 15-30 ms behind for good.
  static constexpr int kCatchUpBehindMs = 15;
  // Upper bound of the measured lateness of the stage's thread after a
  // pacing wait (ms), and how that lateness fades with each wait skipped
  // for it.
  static constexpr int kMaxWakeLateMs = 1000;
  static constexpr double kWakeLateFade = 0.95;
  // Upper bound of the measured time from a frame's release to its
  // picture's output taken into account (ms).
  static constexpr int kMaxOutputDelayMs = 1000;
  // Released frames remembered for that measure.
  static constexpr size_t kReleaseLog = 64;

  // limit: frames held before the oldest is pushed on marked as a jitter
  // drop; one that is not positive is a programming error (asserted, and 1
  // is used).
  VideoJitterProc(std::string name, uint32_t ssrc, int limit);
  // Stops the stage first, then releases the statistics, the queue and the lock.
  ~VideoJitterProc() override;

  // The upstream stage's thread: stamps the frame's stage time (jitterInTime)
  // and queues it as every threaded stage does.
  void putData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  // The stage's queue: enqueue, maybe wait, release one frame downstream.
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  // The stage's queue: applies a sample rate set while stopped.
  void onStart() override;
  // The stage's queue: frames still held are dropped, not delivered.
  void onStop() override;

  // Control thread. Null unbinds; the audio side is called under the same
  // lock, so once this returns the old source is no longer called.
  virtual void bindAudioPtsSource(KZME::IPtsSource* source);

  // Control thread; read on the stage's queue. false: every frame is
  // released at once (no pacing, no lip sync).
  void setLipSyncEnabled(bool enabled);
  // Control thread; read on the stage's queue: lip sync wanted for this stream.
  void enableLipsync(bool enable);
  // Control thread. The timestamp converter belongs to the stage's queue:
  // while started the new rate is posted there (and applied before the next
  // frame at the latest); while the queue does not run it is set at once,
  // else at the next start.
  void updateRtpSampleRate(uint32_t hz);
  // Control thread; read on the stage's queue: offset (ms) added to the
  // video time for lip sync.
  void updateAudioVideoTimstampDelta(int deltaMs);
  // The decoding stage's thread: its delay (ms), taken within 0..kMaxStageDelayMs.
  void updateDecoderDelay(int delayMs);
  // The render stage's thread: its delay (ms), taken within 0..kMaxStageDelayMs.
  void updateRenderDelay(int delayMs);

  // The output stage's thread: the picture of the released frame with this
  // presentation time left the output now. The time since its release
  // (the decoding stage's queue and the decode itself, which a machine
  // short of cores stretches to hundreds of ms) then stands for the
  // decoder's delay in lip sync: frames are released that much ahead of
  // their sound, and where they cannot be, the sound waits for them.
  void onPictureOutput(uint64_t pts, uint64_t nowMs) override;
  // Any thread: the render delay taken into account (ms).
  int getRenderDelay() const { return _renderDelay.load(); }
  // Any thread: the smoothed release-to-output time (ms), -1 before the
  // first picture.
  int getOutputDelay() const { return _outputDelay.load(std::memory_order_relaxed); }

  // Any thread: a copy taken under the statistics lock.
  KZME::VideoJitterStatistics getStatistics();

  // Any thread: the extra audio delay (ms) this stage currently asks for,
  // before the key-frame part is added.
  int getAudioDelay() const { return _audioDelayShared.load(std::memory_order_relaxed); }
  // Any thread: frames held in the stage's own queue (not counting tasks
  // that have not run yet).
  int getQueuedFrameCount() const { return _queuedShared.load(std::memory_order_relaxed); }
  // Any thread: the pacing wait (ms) the stage's queue is in, 0 when it is
  // not waiting. Set just before the wait begins, so a test on the manual
  // clock knows how far to advance it.
  uint32_t getPacingWaitMs() const { return _pacingWaitMs.load(std::memory_order_acquire); }
  // Any thread: pacing waits begun so far, counted once the wait's length
  // is readable: a test whose frames come on their own schedule tells a
  // new wait from one it has already seen.
  uint32_t getPacingWaitsBegun() const { return _pacingWaitsBegun.load(std::memory_order_acquire); }

  // The pacing factor for a smoothed audio-video difference x (ms): the
  // target interval is the timestamp step divided by it; -1 and -2 mean one
  // ms earlier and later.
  static double paceFactor(int x);

 private:
  // Frames and pacing, on the stage's queue only.
  void enqueue(const KZME::SamplePtr& frame);
  KZME::SamplePtr dequeue();
  // May sleep (the pacing wait); false only for an empty queue.
  bool releaseRule(const KZME::SamplePtr& frame, uint32_t videoMs);
  void pushOutOldest();
  void controlAudioDelay();
  // The median distance (ms) of the last released frames from their sound;
  // false before any was measured.
  bool recentLateness(int* lateness) const;
  // The part of the last raise of the audio delay not yet in the sound (ms).
  int raiseOnItsWay(uint64_t nowMs) const;
  // The part of the last lowering not yet out of the sound (ms).
  int lowerOnItsWay(uint64_t nowMs) const;
  // How much sooner (ms) the sound of nearly every frame released since the
  // last change could have come (the second least of their pacing holds
  // less how late each left), once the lowering on its way is out; false
  // while too few were measured.
  bool recentHold(int* held) const;
  // Of the time since `sinceMs`, what the stage spent in pacing waits (ms).
  int64_t pacedSince(uint64_t sinceMs) const;
  void pushLipSyncDelay();
  void applyRequestedRate();
  // Frames queued here plus tasks waiting on the stage's queue.
  int heldFrameCount();
  int processingDelay() const;
  // The signed difference into `difference`; false (reported, nothing
  // written) when it is too large to be a real one.
  bool audioVideoDifference(uint32_t audioMs, uint32_t videoMs, int* difference);
  bool _abnormalDelayReported = false;  // since the last usable difference; on the stage's queue


  template <class Fn>
  void withStatistics(Fn fn) {
    KZPLAT::AutoLock lock(&_statisticsLock);
    fn(_statistics);
  }

  KZME::IPtsSource* _ptsSource = nullptr;  // guarded by _mutex
  uint64_t _lastReleaseTime = 0;
  uint32_t _lastReleasedVideoMs = 0;
  KZPLAT::Mutex _mutex;
  // Oldest first; made once with room for one past the limit, so that
  // steady pacing allocates nothing.
  KZPLAT::CircularQueue<KZME::SamplePtr> _queue;
  const int _limit;
  KZPLAT::Mutex _statisticsLock;
  KZME::VideoJitterStatistics _statistics;  // guarded by _statisticsLock
  std::atomic<bool> _avSyncDisabled{false};
  const uint32_t _ssrc;
  KZME::TimestampConverter _tsConverter;
  std::atomic<int> _avTsDelta{0};
  std::atomic<bool> _lipSync{true};
  uint32_t _enqueuedCount = 0;
  uint32_t _releasedCount = 0;
  std::atomic<int> _renderDelay{0};
  std::atomic<int> _decoderDelay{0};
  int _lastDiff = 0;
  int _lastQueueDelay = 0;
  double _delay = 0;
  double _allQt = 0;
  double _selfQt = 0;
  // The pacing wait of the last release, and its average as _selfQt's:
  // the part of the queue time the stage holds frames by choice.
  int _lastPacingWait = 0;
  double _pacedQt = 0;
  // The pacing waits the last released frame spent in the stage, smoothed
  // as _selfQt: the frames' queue time the stage chose, without the time
  // their tasks waited for a core.
  int _lastHeldQueueDelay = 0;
  double _heldQt = 0;
  struct PacingWait {
    uint64_t fromMs = 0;
    uint64_t toMs = 0;
  };
  PacingWait _pacingLog[kPacingLog];  // newest at _pacingLogNext - 1
  size_t _pacingLogNext = 0;
  // The sound's lead over the local clock (its play time less now, ms) at
  // the last frame measured, and the last raise of the audio delay not yet
  // seen in it: the sound's buffer grows into a raise over a while, and
  // the lateness meanwhile still holds what is on its way.
  int32_t _audioLead = 0;
  bool _audioLeadKnown = false;
  int _raiseAsked = 0;
  int32_t _raiseLeadRef = 0;
  uint64_t _raiseAt = 0;
  int _recentDiffs[kLatenessWindow] = {};
  int _recentDiffCount = 0;
  int _recentDiffNext = 0;
  // The last lowering of the audio delay and the sound's lead when it was
  // asked (the lead grows as the sound takes it in), and the pacing holds
  // of the frames released in step with their sound since the last change.
  bool _lastReleaseInStep = false;
  int _lowerAsked = 0;
  int32_t _lowerLeadRef = 0;
  uint64_t _lowerAt = 0;
  uint64_t _lastRaiseAt = 0;
  int _recentHolds[kLatenessWindow] = {};
  int _recentHoldCount = 0;
  int _recentHoldNext = 0;
  // How much later than asked the stage's thread wakes from a pacing wait
  // (ms, smoothed); a wait is asked that much shorter.
  double _wakeLateMs = 0;
  int _audioDelay = 0;
  uint64_t _lastAudioDelayChange = 0;
  double _syncD = 0;
  uint32_t _lastSyncVideoMs = 0;
  uint64_t _lastStatsTime = 0;
  std::atomic<uint32_t> _csrc{0};  // written on the queue, read by the control thread's log lines
  double _frameDuration = 0;
  const int _videoJitterSetting;
  double _idrQueueTimeAvg = 0;
  double _idrIntervalAvg = 0;
  int _syncIdrDelay = 0;
  uint64_t _lastIdrTime = 0;
  FrameIntervalEstimator _intervalEstimator;
  QueueTimeTarget _queueTarget;

  // Frames released (presentation time and release time), newest at
  // _releaseLogNext - 1; written on the stage's queue, read by the output's.
  struct ReleasedFrame {
    uint64_t pts = 0;
    uint64_t releasedMs = 0;
    bool output = true;  // matched already, or never used
  };
  void logRelease(uint64_t pts, uint64_t nowMs);
  KZPLAT::Mutex _releaseLogLock;
  ReleasedFrame _releaseLog[kReleaseLog];  // under _releaseLogLock
  size_t _releaseLogNext = 0;              // under _releaseLogLock
  double _outputDelaySmoothed = -1;        // under _releaseLogLock
  std::atomic<int> _outputDelay{-1};

  // updateRtpSampleRate's rate, applied on the stage's queue.
  std::atomic<uint32_t> _requestedRate{1000};
  std::atomic<bool> _rateChanged{false};
  std::atomic<int> _audioDelayShared{0};
  std::atomic<int> _queuedShared{0};
  std::atomic<uint32_t> _pacingWaitMs{0};
  std::atomic<uint32_t> _pacingWaitsBegun{0};
};

}  // namespace KZVF
