#pragma once
// Learns the network delay variation from the unwrapped send and receive
// times of a stream's packets and proposes a target buffer delay: an
// inter-arrival histogram whose quantile gives the level, and a delay
// tracker that follows the accumulated relative delay and its peaks.
// Used on the owning audio process's getData thread only.

#include <array>
#include <cstddef>
#include <cstdint>

namespace ANA {

class IatHistogram {
 public:
  static constexpr int kMaxIndex = 128;
  static constexpr int kBins = kMaxIndex + 1;

  // Per packet while the road is quiet (see JitterEstimator): the tail a
  // spell of delay left halves in about 0.7 s of 20 ms packets.
  static constexpr float kQuietForget = 0.98f;

  IatHistogram() { reset(); }
  void reset();
  // quiet: forget at kQuietForget at least.
  void update(int value, bool quiet = false);
  int level() const { return _level; }
  float bin(int index) const { return _bins[size_t(index)]; }
  float forgettingFactor() const { return _forget; }
  float quantile() const { return _quantile; }

 private:
  std::array<float, kBins> _bins{};
  float _forget = 0.99f;
  float _quantile = 0.7f;
  float _quantileGoal = 0.985f;
  int32_t _maxIndex = kMaxIndex;
  int32_t _level = 1;
};

class DelayTracker {
 public:
  // How far a packet's stamp may step back behind the previous packet's
  // beyond its arrival step: as far as a packet overtaken in the network
  // can be late and still be played.
  static constexpr int64_t kMaxStampStepBackMs = 500;

  void reset();
  void update(uint64_t sendTime, uint64_t recvTime, int32_t packetMs);
  float relativeDelay() const { return _r; }
  float accumulated() const { return _acc; }
  float peak() const { return _peak; }

 private:
  uint64_t _lastSend = 0;
  uint64_t _lastRecv = 0;
  float _r = 0;
  float _acc = 0;
  float _peak = 0;
  float _timeSincePeak = 0;
  uint64_t _timeAbove = 0;
  int32_t _packetMs = 20;
  bool _first = true;
  uint64_t _firstRecv = 0;
};

class JitterEstimator {
 public:
  static constexpr int32_t kDefaultMaxDelay = 1000;
  // A spell of delay (a second's queue standing for 7 s behind a link that
  // narrowed, or seconds of heavy jitter) leaves the histogram a tail that
  // the slow forgetting steady jitter needs keeps for a minute: the target,
  // and the sound, stayed 300-400 ms later than the road asked long after
  // it was clear again. Once no packet for kQuietMs of packet time has come
  // within a kQuietBelowDivisor-th of the level, the histogram forgets
  // quickly, until a packet comes within a kForgetDownToDivisor-th of the
  // level or the level is down to kQuietFloorMs; from there the slow rule
  // goes on. Steady jitter, however rare its spikes, keeps packets near its
  // level; the margin and the floor keep cover for the small jitter a
  // quiet road still has (forgotten down to it, 20-40 ms, the playout ran
  // dry now and then on a clean downlink). The buffer thins some 3 s after
  // the forgetting begins; behind a link narrowed for 20 s the queue came
  // back 4.5 s after the road cleared on most downlinks and 8.7 s on one,
  // and with a 5 s quiet that ramp met a thin buffer (2 s concealed on
  // three streams at once). 6.5 s holds the buffer through 9 s of clear
  // road, and the audio is still back within 12 s of the last queue.
  static constexpr int32_t kQuietMs = 6500;
  static constexpr int64_t kQuietBelowDivisor = 3;
  static constexpr int64_t kForgetDownToDivisor = 2;
  static constexpr int64_t kQuietFloorMs = 100;
  // A spell that comes back (the level three times what it was forgotten
  // down to) within kRecurWithinMs of a quick forgetting doubles the quiet
  // needed for the next one, up to kMaxQuietMs: behind a narrow link queues
  // came back every 8-10 s, and each met a buffer forgotten down in between
  // (1.5 s concealed where the grown buffer held). kCalmAfterMs without a
  // quick forgetting takes it back to kQuietMs.
  static constexpr int64_t kRecurWithinMs = 30000;
  static constexpr int64_t kMaxQuietMs = 40000;
  static constexpr int64_t kCalmAfterMs = 60000;

  JitterEstimator() { reset(); }
  virtual ~JitterEstimator() = default;

  // One packet; times in ms. A packet duration that is not positive is
  // ignored (it would divide by zero).
  virtual void update(uint64_t sendTime, int32_t packetMs, uint64_t recvTime);
  // Histogram level × packet duration.
  virtual int32_t levelMs() const { return _histogram.level() * _packetMs; }
  // The value window is only ever reset, so this is always 40.
  virtual int32_t windowMs() const { return 20 * _windowLevel; }
  // Proposed delay in ms, 20 .. maxDelay.
  virtual uint32_t target(int mode) const;

  void reset();
  void setMaxDelay(int32_t ms) { _maxDelay = ms; }
  int32_t packetMs() const { return _packetMs; }
  const IatHistogram& histogram() const { return _histogram; }
  const DelayTracker& tracker() const { return _tracker; }

 private:
  int32_t _maxDelay = kDefaultMaxDelay;
  int32_t _packetMs = 20;
  IatHistogram _histogram;
  std::array<int32_t, 1500> _window{};
  int32_t _windowLevel = 2;
  DelayTracker _tracker;
  // Packet time since a value last came within a kQuietBelowDivisor-th of
  // the level; forgetting quickly since the road was found quiet.
  int64_t _quietMs = 0;
  bool _forgetting = false;
  // The quiet needed now, packet time since the last quick forgetting
  // began, whether a spell coming back after it is still watched for, and
  // the lowest level since.
  int64_t _quietNeededMs = kQuietMs;
  int64_t _sinceForgetMs = kCalmAfterMs;
  bool _watchRecurrence = false;
  int64_t _lowestLevel = 0;
};

}  // namespace ANA
