#pragma once
// The playout modules of an audio process: one interface per playout
// operation, each filling or shortening the process's PCM buffer and
// labelling what it adds with a segment type. Every module keeps a pointer
// to its audio process and runs on that process's getData thread only.

#include <cstdint>

#include "kzplat/src/NoCopy.h"
#include "media_engine/src/ana/Expand.h"
#include "media_engine/src/ana/JitterBuffer.h"
#include "media_engine/src/ana/Merge.h"
#include "media_engine/src/ana/PcmBuffer.h"
#include "media_engine/src/ana/TimeStretch.h"

namespace ANA {

class AudioProcess;

class IModule : public KZPLAT::NoCopy {
 public:
  virtual ~IModule() = default;
};

class IConcealmentModule : public IModule {
 public:
  // samples: the controller's concealment length.
  virtual bool process(int32_t samples) = 0;
};

class IExpandModule : public IModule {
 public:
  virtual bool process() = 0;
  virtual bool merge() = 0;
};

class IStretchModule : public IModule {
 public:
  // mode 1 rate-limits by the buffered time; mode 0 stretches every time.
  virtual bool doStretch(int32_t mode) = 0;
};

class ICompressModule : public IModule {
 public:
  virtual bool doCompress() = 0;
  virtual bool setRate(double rate) = 0;
  virtual bool setAutoRate(bool on) = 0;
};

class IDataDropperModule : public IModule {
 public:
  // dropped: samples dropped (half the popped payload bytes).
  virtual bool doDrop(int32_t limitMs, int32_t& dropped) = 0;
};

class ITransitionModule : public IModule {
 public:
  virtual bool putCacheDataBack() = 0;
  virtual bool onTransition(int32_t from, int32_t to) = 0;
};

class ICNGModule : public IModule {
 public:
  virtual bool process() = 0;
  virtual bool leave() = 0;
};

// Appends one frame of silence labelled comfort noise; the background-noise
// model it carries is not used by its output.
class CNGModule : public ICNGModule {
 public:
  explicit CNGModule(AudioProcess& process) : _process(process) {}
  bool process() override;
  bool leave() override { return true; }

 private:
  AudioProcess& _process;
};

// Skips the gap: plays the next packet that arrived; synthesises nothing.
class ConcealmentModule : public IConcealmentModule {
 public:
  explicit ConcealmentModule(AudioProcess& process) : _process(process) {}
  bool process(int32_t samples) override;

 private:
  AudioProcess& _process;
};

// Synthesises audio from the recent signal and merges the next packet into
// the end of the synthesis.
class ExpandModule : public IExpandModule {
 public:
  explicit ExpandModule(AudioProcess& process);
  bool process() override;
  bool merge() override;
  // A new stream: the next expansion analyses afresh.
  void reset();

 private:
  AudioProcess& _process;
  Expand _expand;
  Merge _merge;
  PcmBuffer _out{2048, 0};
  int16_t _decoded[1920] = {};
};

// Lengthens the waiting audio by one pitch period. The output array bounds
// the block: only the newest samples whose stretch fits are stretched, the
// older ones stay as they were.
class StretchModule : public IStretchModule {
 public:
  static constexpr int32_t kMinSamples = 1440;
  static constexpr int32_t kArraySamples = 9600;
  // Room the stretch may add beyond its input.
  static constexpr int32_t kMaxGrowth = 120 * 6;

  explicit StretchModule(AudioProcess& process) : _process(process) {}
  bool doStretch(int32_t mode) override;
  // A new stream: no stretch rate-limits the next.
  void reset() { _stretched = false; }

 private:
  AudioProcess& _process;
  PreemptiveExpand _stretch{48000};
  bool _stretched = false;
  uint64_t _lastFrame = 0;
  int16_t _in[kArraySamples] = {};
  int16_t _out[kArraySamples] = {};
};

// Shortens the waiting audio by one pitch period, at most once every 1/rate
// frames. As with stretching, only the newest samples that fit the output
// array are compressed. While the controller drains a standing excess
// (LogicController::fastDrainMs), it cuts once a frame instead, as many
// whole periods as the excess and its budget allow.
class CompressModule : public ICompressModule {
 public:
  static constexpr int32_t kMinSamples = 1440;
  static constexpr int32_t kArraySamples = 9600;
  // A fast drain takes at most kDrainSpeechPercent of the time played out
  // of speech (a quarter faster: heard as brisker talk, not as cuts), in
  // whole periods of at most kDrainSpeechCutSamples at once (enough for the
  // longest period the pitch search finds); audio too quiet to be speech
  // goes faster, up to kDrainQuietCutSamples a frame.
  static constexpr int64_t kDrainSpeechPercent = 25;
  static constexpr uint32_t kDrainSpeechCutSamples = 720;
  static constexpr uint32_t kDrainQuietCutSamples = 480;

  explicit CompressModule(AudioProcess& process) : _process(process) {}
  bool doCompress() override;
  bool setRate(double rate) override {
    _rate = rate;
    return true;
  }
  bool setAutoRate(bool on) override {
    _autoRate = on ? 1 : 0;
    return true;
  }
  double rate() const { return _rate; }
  // A new stream: the rate and its pacing start over.
  void reset() {
    _rate = 1.0;
    _autoRate = 1;
    _lastFrame = 0;
    _fraction = 0;
    _budget = 0;
    _budgetFrame = 0;
    _lastDrainCutFrame = 0;
  }

 private:
  // One cut of a fast drain with `excessMs` left.
  void drainCut(int32_t excessMs);
  // Runs the accelerate on the waiting audio and keeps what it shortened;
  // its result (kNoStretch when nothing was cut) and, in `removed`, the
  // samples it took out.
  int cut(uint32_t* removed);

  AudioProcess& _process;
  Accelerate _accelerate{48000};
  // A fast drain's speech budget (samples), the frame it was last added
  // to, and the frame of its last cut.
  uint32_t _budget = 0;
  uint64_t _budgetFrame = 0;
  uint64_t _lastDrainCutFrame = 0;
  double _rate = 1.0;
  int32_t _autoRate = 1;
  uint64_t _lastFrame = 0;
  double _fraction = 0;
  int16_t _in[kArraySamples] = {};
  int16_t _out[kArraySamples] = {};
};

// Throws away buffered packets until the buffer is back under a limit.
class DataDropperModule : public IDataDropperModule {
 public:
  explicit DataDropperModule(AudioProcess& process) : _process(process) {}
  bool doDrop(int32_t limitMs, int32_t& dropped) override;

 private:
  AudioProcess& _process;
};

// After a long silence holds newly arriving packets back so that playout
// resumes with a fuller buffer, where a talk spurt starts (the sender
// paused); packets that continue the speech the silence stood in for are
// played at once.
class TransitionModule : public ITransitionModule {
 public:
  // Sender time beyond the packets' numbering that marks a pause.
  static constexpr int32_t kTalkSpurtPauseMs = 60;
  // Played time without a packet arriving after which a talk spurt held
  // back has ended (or its road stalled): what is held is played. Released
  // only at the transitions new packets bring, a short spurt waited in the
  // cache, under comfort noise, until the next one began.
  static constexpr int32_t kHoldStallMs = 100;

  explicit TransitionModule(AudioProcess& process) : _process(process) {}
  bool putCacheDataBack() override;
  bool onTransition(int32_t from, int32_t to) override;
  const JitterBuffer& cache() const { return _cache; }
  // Once per output frame, before its decisions: ends a hold whose packets
  // stopped coming (see kHoldStallMs).
  void releaseStalledHold();
  // A late packet among those held (see JitterBuffer::inTakenRange) joins
  // them; false when the cache refuses it.
  bool holdLate(const PacketRef& packet);
  // A new stream: nothing held back, no release remembered. The caller has
  // put what the cache held back first (putCacheDataBack).
  void reset() {
    _cache.clearDataStatus();
    _lastPutBackMs = 0;
    _putBackOnce = false;
    _lastHeldFrame = 0;
    _stalledRelease = false;
  }

 private:
  void cacheRule(int32_t limitMs);
  bool cacheWithLimit(int32_t limitMs);

  AudioProcess& _process;
  JitterBuffer _cache;
  uint64_t _lastPutBackMs = 0;  // played time (frames x 20 ms) of the last release
  bool _putBackOnce = false;
  uint64_t _lastHeldFrame = 0;  // frame counter when packets last joined the hold
  // The newest packet a stalled hold released: it and those before it are
  // not held again (the transition their release brings would).
  bool _stalledRelease = false;
  uint16_t _stalledReleaseUpTo = 0;
};

}  // namespace ANA
