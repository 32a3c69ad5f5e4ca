#include "media_engine/src/ana/LogicController.h"

#include <algorithm>

#include "media_engine/src/ana/AnaLogger.h"
#include "media_engine/src/ana/JitterBuffer.h"
#include "media_engine/src/ana/PcmBuffer.h"

namespace ANA {
namespace {
constexpr uint32_t kControllerSampleRate = 48000;
constexpr int64_t kDropLevelMs = 3000;
constexpr uint32_t kExpandLimitMs = 100;

int32_t controllerSamplesToMs(uint32_t samples) { return int32_t(uint64_t(samples) * 1000u / kControllerSampleRate); }
}  // namespace

uint32_t ProcessBufferView::pcmSamples() const { return _pcm.available(); }
int ProcessBufferView::jitterTimeMs() const { return _jitter.getTime(); }
int ProcessBufferView::jitterState() const { return _jitter.state(); }
bool ProcessBufferView::jitterEmpty() const { return _jitter.empty(); }
int ProcessBufferView::vacantTimeMs() const { return _jitter.getVacantTime(); }
uint32_t ProcessBufferView::expandedTailRun() const { return _pcm.tailRun(kSegmentExpanded); }
int32_t ProcessBufferView::newestLiveType() const { return _pcm.newestLive().type; }
int ProcessBufferView::storedTimeMs() const { return _jitter.storedTime(); }
uint32_t ProcessBufferView::synthesizedTailRun() const {
  return _pcm.tailRun(kSegmentExpanded, kSegmentComfortNoise);
}

LogicController::LogicController(const BufferView& buffers) : _buffers(buffers) {
  _estimator.setMaxDelay(JitterEstimator::kDefaultMaxDelay);
}

void LogicController::setControl(int32_t comM, int32_t comF, uint8_t mode, uint8_t flag) {
  _comM = comM;
  _comF = comF;
  _mode = mode;
  _flag = flag;
}

int32_t LogicController::target() const {
  const int64_t estimated = int64_t(_estimator.target(_mode));
  int64_t t = std::max<int64_t>(estimated, _comM) + _comF;
  if (_flag) t += 30;
  return int32_t(std::clamp<int64_t>(t, INT32_MIN, INT32_MAX));
}

int32_t LogicController::levelMs() const {
  return int32_t(std::min<int64_t>(int64_t(controllerSamplesToMs(_buffers.pcmSamples())) + _buffers.jitterTimeMs(), INT32_MAX));
}

int32_t LogicController::highMargin(int32_t t) const {
  if (_flag) return std::max<int32_t>(120, int32_t(std::min(200.0, t * 0.5)));
  if (_mode == 1) return 80;
  if (t <= 100) return 40;
  if (t <= 200) return 20;
  return 0;
}

int32_t LogicController::lowMargin(int32_t t) const {
  if (_flag) return std::max<int32_t>(120, int32_t(std::min(200.0, t * 0.7)));
  if (_mode == 1) return 80;
  if (t <= 200) return 0;
  if (t < 400) return 40;
  return 80;
}

int32_t LogicController::rawDecision() {
  const uint32_t pcm = _buffers.pcmSamples();
  if (pcm >= kReadySamples) return kStatusOutput;
  const int64_t level = int64_t(_buffers.jitterTimeMs()) + controllerSamplesToMs(pcm);
  if (level > kDropLevelMs) return kStatusDrop;
  const int state = _buffers.jitterState();
  // A packet ahead of a gap whose packets are still due (a stray one some
  // numbers ahead, or the first of a stream that jumped) is not played
  // before them: the playout expands and waits, as on an empty buffer.
  if (state == JitterBuffer::kStateGap && gapOverdue()) return kStatusPlc;
  const int64_t t = target();
  if (level > t + highMargin(int32_t(t))) return kStatusCompress;
  if (_drainMs > 0 && level > t + kDrainMarginMs) return kStatusCompress;
  const int64_t low = lowMargin(int32_t(t));
  if (t > low && level > 30 && level < t - low) return kStatusStretch;
  if (state == JitterBuffer::kStateExpected) return kStatusDecode;
  const uint32_t expandedMs = uint32_t(controllerSamplesToMs(_buffers.expandedTailRun()));
  if (expandedMs < kExpandLimitMs) {
    ANA_LOG(3, "LogicController decide expand, history time=%u", expandedMs);
    return kStatusExpand;
  }
  if (_mode == 0) ANA_LOG(3, "LogicController decide cng as expand time=%u", expandedMs);
  return kStatusCng;
}

bool LogicController::gapOverdue() const {
  // Over a real loss the packets after the gap, and the audio synthesised
  // in its place, come to the gap's length at once or within a frame or two
  // (they arrived at their times while its packets did not). A stray packet
  // ahead stands alone before a gap its distance long. A stream whose
  // numbers jumped goes on beyond its gap: once kJumpRunPackets wait there
  // and none before it, the gap is gone for good.
  const int64_t gap = _buffers.vacantTimeMs();
  const int64_t stored = _buffers.storedTimeMs();
  const int64_t synthesized = controllerSamplesToMs(_buffers.synthesizedTailRun());
  const int64_t packet = _estimator.packetMs();
  return gap <= stored + synthesized + packet || stored >= kJumpRunPackets * packet;
}

bool LogicController::timeScaleSettled(int32_t decision) const {
  const int64_t t = target();
  if (t < kSettleFromTargetMs) return true;
  const int64_t level = levelMs();
  if (decision == kStatusStretch) {
    return _framesBelow >= kStretchAfterFrames || level * 100 < t * kStretchAtOncePercent;
  }
  const int64_t threshold = t + highMargin(int32_t(t));
  return _framesAbove >= kCompressAfterFrames || level * 100 > threshold * (100 + kCompressAtOncePercent);
}

void LogicController::countFrameSide() {
  const int64_t level = levelMs();
  const int64_t t = target();
  const int64_t low = lowMargin(int32_t(t));
  constexpr int kEnough = std::max(kStretchAfterFrames, kCompressAfterFrames);
  _framesAbove = level > t + highMargin(int32_t(t)) ? std::min(_framesAbove + 1, kEnough) : 0;
  _framesBelow = t > low && level < t - low ? std::min(_framesBelow + 1, kEnough) : 0;
  _drainLowest = std::min(_drainLowest, level);
  if (++_drainFrames >= kDrainWindowFrames) {
    _drainMs = _drainWindowClean ? std::max<int64_t>(0, _drainLowest - (t + kDrainMarginMs)) : 0;
    _drainFrames = 0;
    _drainLowest = INT64_MAX;
    _drainWindowClean = true;
  }
}

int64_t LogicController::compressExcess() const {
  // A delay compensation below zero takes the target under any level the
  // playout can hold: that is no excess to drain.
  const int64_t t = std::max<int64_t>(target(), kLeastTargetMs);
  const int64_t threshold = _drainMs > 0 ? t + kDrainMarginMs : t + highMargin(int32_t(t));
  return int64_t(levelMs()) - threshold;
}

void LogicController::settleDrain() {
  if (_levelAtCompress < 0) return;
  const int64_t removed = _levelAtCompress - levelMs();
  if (removed > 0) _drainMs = std::max<int64_t>(0, _drainMs - removed);
  _levelAtCompress = -1;
}

int32_t LogicController::decide() {
  settleDrain();
  _fastDrainMs = 0;
  int32_t d = rawDecision();
  if (d == kStatusOutput) {
    countFrameSide();
    return kStatusOutput;
  }
  const int64_t excess = compressExcess();
  if (excess >= kFastDrainFromMs) _fastDraining = true;
  if (excess <= kFastDrainToMs) _fastDraining = false;
  // Decoding is always possible in place of either: both need a level above
  // the 30 ms of decoded audio there can be, so a packet is waiting. A drain
  // is not jitter swinging the level across the band: it needs no settling.
  const bool draining = d == kStatusCompress && (_drainMs > 0 || _fastDraining);
  if ((d == kStatusStretch || d == kStatusCompress) && !draining && !timeScaleSettled(d)) d = kStatusDecode;
  if (_lastDecision == kStatusCng && d == kStatusExpand) d = kStatusCng;
  if (_lastDecision == kStatusExpandReset && d == kStatusExpand && _buffers.newestLiveType() == kSegmentExpanded) {
    d = kStatusCng;
  }
  if (_lastDecision == kStatusExpand || _lastDecision == kStatusExpandReset) {
    if (d == kStatusStretch || d == kStatusCompress) d = kStatusDecode;
  }
  if (_lastDecision == kStatusExpand && d != kStatusExpand) d = kStatusExpandReset;
  if (d != _lastDecision && !_transitionPending) {
    _transitionPending = true;
    return kStatusTransition;
  }
  if (d == kStatusPlc || d == kStatusExpand || d == kStatusExpandReset || d == kStatusCng || d == kStatusStretch) {
    _drainWindowClean = false;
    _drainMs = 0;
    _fastDraining = false;
  }
  _lastDecision = d;
  _transitionPending = (d == kStatusTransition);
  if (d == kStatusCompress && _drainMs > 0) _levelAtCompress = levelMs();
  if (d == kStatusCompress && _fastDraining) {
    _fastDrainMs = int32_t(std::min<int64_t>(excess, INT32_MAX));
  }
  return d;
}

int32_t LogicController::concealLength() const {
  const int64_t vacant = _buffers.vacantTimeMs();
  if (vacant <= 0) {
    if (Logger* logger = getLogger()) logger->flush();
  }
  // The audio synthesised while the gap's packets were waited for has
  // played part of it already (at least one packet's time stays).
  const int64_t synthesized = controllerSamplesToMs(_buffers.synthesizedTailRun());
  const int64_t packet = _estimator.packetMs();
  int64_t v = vacant > 0 && synthesized > 0 ? std::max<int64_t>(packet, vacant - synthesized) : vacant;
  // A gap longer than the packets after it and the synthesised audio can
  // account for is a jump in the numbers, not time to fill.
  if (vacant > _buffers.storedTimeMs() + synthesized + packet) v = std::min<int64_t>(v, packet);
  // A stream that jumped waits beyond its gap: what waits is the level.
  const int64_t level = std::max<int64_t>(
      levelMs(), int64_t(controllerSamplesToMs(_buffers.pcmSamples())) + _buffers.storedTimeMs());
  const int64_t t = target();
  const int64_t limit = t + highMargin(int32_t(t));
  int64_t length;
  if (level > limit) {
    length = v != 0 ? 960 : 0;
  } else if (level + v > limit) {
    length = (level + v - limit) * 48;
  } else {
    length = v * 48;
  }
  return int32_t(std::clamp<int64_t>(length, INT32_MIN, INT32_MAX));
}

}  // namespace ANA
