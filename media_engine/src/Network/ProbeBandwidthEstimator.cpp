#include "media_engine/src/Network/ProbeBandwidthEstimator.h"

namespace KZNW {

namespace {
// Per packet beyond its used size: the lower layers' headers.
constexpr uint64_t kProbePacketOverhead = 4 + 32;
}  // namespace

ProbeBandwidthEstimator& ProbeBandwidthEstimator::getInstance() {
  static ProbeBandwidthEstimator estimator;
  return estimator;
}

void ProbeBandwidthEstimator::resetForTest() {
  std::lock_guard<std::mutex> lock(_lock);
  _probeBytes = _trainStart = _trainStartSize = _lastProbe = 0;
  _result = 0;
}

int64_t ProbeBandwidthEstimator::onPacket(uint32_t size, uint64_t timeMs, bool probe) {
  std::lock_guard<std::mutex> lock(_lock);
  if (probe) {
    if (_result > 0) return _result;
    if (_probeBytes == 0 || timeMs < _trainStart) {
      _trainStart = timeMs;
      _trainStartSize = size;
    }
    _probeBytes += size + kProbePacketOverhead;
    _lastProbe = timeMs;
    return _result;
  }
  if (_probeBytes > 0 && _result == 0) {
    if (timeMs < _trainStart) return 0;
    const uint64_t span = _lastProbe - _trainStart;
    if (span <= kMinTrainMs) {
      _probeBytes = _trainStart = _trainStartSize = _lastProbe = 0;
      return 0;
    }
    // The first packet's own bytes arrived before the span began: the rate
    // over the span overstates the train unless its transfer time is added.
    const uint64_t rate = _probeBytes * 8 * 1000 / span;
    _result = rate == 0 ? 0 : static_cast<int64_t>(_probeBytes * 8 * 1000 / (span + _trainStartSize * 8 * 1000 / rate));
    _probeBytes = _trainStart = _trainStartSize = 0;
  } else if (timeMs >= _lastProbe + kResultLifetimeMs) {
    _result = 0;
  }
  return _result;
}

}  // namespace KZNW
