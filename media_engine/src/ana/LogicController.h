#pragma once
// Decides the next playout operation of an audio process each time its
// getData loop asks, by comparing the current buffer level (decoded PCM plus
// the jitter buffer's span) with the estimator's target adjusted by the
// caller's control parameters. Used on the getData thread only.

#include <cstdint>
#include <climits>

#include "kzplat/src/NoCopy.h"
#include "media_engine/src/ana/JitterEstimator.h"

namespace ANA {

class JitterBuffer;
class PcmBuffer;

// Playout status codes, executed by the audio process.
enum PlayoutStatus : int32_t {
  kStatusOutput = 1,
  kStatusDecode = 2,
  kStatusCng = 3,
  kStatusStretch = 4,
  kStatusCompress = 5,
  kStatusPlc = 6,
  kStatusExpand = 7,
  kStatusExpandReset = 8,
  kStatusTransition = 9,
  kStatusDrop = 10,
};

// What the controller reads of the two buffers; tests fill their own.
class BufferView {
 public:
  virtual ~BufferView() = default;
  virtual uint32_t pcmSamples() const = 0;      // decoded samples waiting
  virtual int jitterTimeMs() const = 0;         // JitterBuffer::getTime
  virtual int jitterState() const = 0;          // JitterBuffer::state
  virtual bool jitterEmpty() const = 0;
  virtual int vacantTimeMs() const = 0;         // JitterBuffer::getVacantTime
  virtual uint32_t expandedTailRun() const = 0; // PcmBuffer::tailRun(expanded), samples
  virtual int32_t newestLiveType() const = 0;   // PcmBuffer::newestLive().type
  // JitterBuffer::storedTime.
  virtual int storedTimeMs() const { return jitterTimeMs(); }
  // Samples played or waiting that were synthesised (expanded or comfort
  // noise) since the last packet was decoded.
  virtual uint32_t synthesizedTailRun() const { return expandedTailRun(); }
};

// The view over an audio process's real buffers.
class ProcessBufferView : public BufferView {
 public:
  ProcessBufferView(const JitterBuffer& jitter, const PcmBuffer& pcm) : _jitter(jitter), _pcm(pcm) {}
  uint32_t pcmSamples() const override;
  int jitterTimeMs() const override;
  int jitterState() const override;
  bool jitterEmpty() const override;
  int vacantTimeMs() const override;
  uint32_t expandedTailRun() const override;
  int32_t newestLiveType() const override;
  int storedTimeMs() const override;
  uint32_t synthesizedTailRun() const override;

 private:
  const JitterBuffer& _jitter;
  const PcmBuffer& _pcm;
};

class LogicController : public KZPLAT::NoCopy {
 public:
  // Decoded samples that must wait before a frame goes out: the frame and
  // what the splicing modules look ahead into.
  static constexpr uint32_t kReadySamples = 1440;
  // Packets waiting beyond a gap, none before it, that show the stream's
  // numbers jumped (see gapOverdue).
  static constexpr int64_t kJumpRunPackets = 3;

  // From this target on, the jitter that raised it swings the level across
  // the band between stretching and compressing every few frames: a stretch
  // then waits until the level was below the band for kStretchAfterFrames
  // frames in a row, a compress until it was above it for
  // kCompressAfterFrames, unless the level is already far out (below
  // kStretchAtOncePercent of the target, or above the compress threshold by
  // kCompressAtOncePercent). Stretching only to compress a frame later adds
  // artefacts and no safety; the stretch waits longer so that the mean delay
  // does not rise.
  static constexpr int32_t kSettleFromTargetMs = 100;
  static constexpr int kStretchAfterFrames = 2;
  static constexpr int kCompressAfterFrames = 1;
  static constexpr int64_t kStretchAtOncePercent = 70;
  static constexpr int64_t kCompressAtOncePercent = 30;
  // Between the target and the compress threshold the level stays wherever
  // it was raised to: by the start-up wait's three packets, or by one burst
  // long past. Once the lowest level over kDrainWindowFrames output frames
  // has stayed above the target by more than kDrainMarginMs, that excess is
  // compressed away (the level not going under the target plus the margin
  // meanwhile), and the next window measures afresh. A window in which the
  // jitter took the level down to the target drains nothing, nor one with a
  // loss concealed or the playout stretched: a buffer drained there goes
  // under the target at the next loss and is stretched back, every loss.
  static constexpr int kDrainWindowFrames = 100;
  static constexpr int64_t kDrainMarginMs = 10;
  // A level past the compress threshold by kFastDrainFromMs or more holds a
  // standing excess, not the jitter's swing: a queue that drained into the
  // buffer (its packets came all at once after the audio in their place was
  // concealed), or a target let go once the road cleared. One pitch period
  // every third frame took it out at 50-70 ms a second: the sound stayed
  // that much later for seconds after the road was back. Until the excess
  // is gone (or a loss, stretch or expansion ends it), the compress module
  // takes it out as fast as time-scaling hides (see CompressModule) and
  // fastDrainMs() tells it how much is left (the drain ends at
  // kFastDrainToMs).
  static constexpr int64_t kFastDrainFromMs = 100;
  // The excess left that the ordinary pacing takes out: the longest pitch
  // period and more, so that a fast drain's cut always fits what is left.
  static constexpr int64_t kFastDrainToMs = 20;
  // The least target the estimator proposes.
  static constexpr int64_t kLeastTargetMs = 20;

  // The view must outlive the controller.
  explicit LogicController(const BufferView& buffers);

  // The next playout status (1 to 10).
  int32_t decide();
  // The decision before post-processing.
  int32_t rawDecision();
  void update(uint64_t sendTime, int32_t packetMs, uint64_t recvTime) { _estimator.update(sendTime, packetMs, recvTime); }
  void setControl(int32_t comM, int32_t comF, uint8_t mode, uint8_t flag);
  // max(estimator target, comM) + comF, + 30 when the flag is set.
  int32_t target() const;
  // Decoded ms plus jitter buffer ms.
  int32_t levelMs() const;
  // Samples the concealment module should produce.
  int32_t concealLength() const;
  int32_t highMargin(int32_t target) const;
  int32_t lowMargin(int32_t target) const;

  uint8_t mode() const { return _mode; }
  uint8_t flag() const { return _flag; }
  int32_t comM() const { return _comM; }
  int32_t comF() const { return _comF; }
  // The excess a fast drain still has to take out (ms) when the decision
  // just made was that compress; 0 otherwise (see kFastDrainFromMs).
  int32_t fastDrainMs() const { return _fastDrainMs; }
  int32_t lastDecision() const { return _lastDecision; }
  JitterEstimator& estimator() { return _estimator; }
  const JitterEstimator& estimator() const { return _estimator; }

 private:
  // A raw stretch or compress acted on now (see kSettleFromTargetMs).
  bool timeScaleSettled(int32_t decision) const;
  // The packets missing before the front packet are no longer due: the
  // playout may go over them to it (see rawDecision).
  bool gapOverdue() const;
  void countFrameSide();
  // Takes what the compress decided last removed off the drain still due.
  void settleDrain();
  // How far the level lies above the level compressing takes it to.
  int64_t compressExcess() const;

  const BufferView& _buffers;
  int32_t _lastDecision = kStatusOutput;
  JitterEstimator _estimator;
  bool _transitionPending = false;
  // Frames in a row that ended with the level above / below the band.
  int _framesAbove = 0;
  int _framesBelow = 0;
  // The drain window: frames counted, the lowest level at their outputs.
  int _drainFrames = 0;
  int64_t _drainLowest = INT64_MAX;
  bool _drainWindowClean = true;
  // Excess level still to compress away, and the level when the last
  // compress was decided while it was due (-1: none pending).
  int64_t _drainMs = 0;
  int64_t _levelAtCompress = -1;
  // Draining a standing excess (see kFastDrainFromMs), and what is left of
  // it at the compress just decided.
  bool _fastDraining = false;
  int32_t _fastDrainMs = 0;
  int32_t _comM = 0;
  int32_t _comF = 0;
  uint8_t _mode = 0;
  uint8_t _flag = 0;
};

}  // namespace ANA
