#include "media_engine/src/Network/LossPattern.h"

namespace KZNW {

namespace {
// Loss weight (percent) per tenth of a burst window.
constexpr int32_t kLossBurstWeights[10] = {10, 20, 40, 80, 100, 100, 80, 40, 20, 10};
constexpr uint32_t kLossWindow = 100;
}  // namespace

LossPattern::LossPattern()
    : _mode(kModeOff), _skip(0), _rate(0), _counter(0), _burstUnit(0), _burstPos(0), _burstCount(0) {
  configure(kModeOff, 10, 10);
}

void LossPattern::configure(int32_t mode, uint32_t skip, uint32_t rate) {
  // A rate above 100 would fold to a negative rate (and a zero divisor
  // while the intervals are built).
  if (rate > 100) rate = 100;
  _mode = rate != 0 ? mode : kModeOff;
  _rate = rate;
  _skip = skip;
  _counter = 0;
  _burstUnit = 1;
  _burstPos = 1;
  _burstCount = 0;
  _intervals.clear();
  const uint32_t r = foldedRate();
  buildIntervals(r, kLossWindow);
  _burstUnit = static_cast<int32_t>(r / 5);
}

void LossPattern::buildIntervals(uint32_t r, uint32_t n) {
  // r only shrinks towards 0 and n stays at least r, so this ends.
  while (r > 1 && n >= r) {
    if (n % r == 0) {
      _intervals.push_back(static_cast<int32_t>(n / r));
      return;
    }
    const uint32_t c = (n + r) / r;
    const uint32_t d = n / c;
    _intervals.push_back(static_cast<int32_t>(c));
    r -= d;
    n -= d;
  }
}

uint32_t LossPattern::draw() { return static_cast<uint32_t>(_random()) % 100u; }

bool LossPattern::uniformValue() const {
  // One loss per window: the interval list is empty for it. The folded rate
  // is what counts here, so that 99 % drops 99 packets of 100, not all.
  if (foldedRate() == 1) return _counter % kLossWindow == 0;
  int64_t offset = 0;
  for (int32_t v : _intervals) {
    if (v <= 0) continue;
    const int64_t pos = int64_t(_counter) - offset;
    if (pos >= 0 && pos % v == 0) return true;
    offset += _counter / uint32_t(v);
  }
  return false;
}

bool LossPattern::burstValue() {
  const int32_t r = static_cast<int32_t>(foldedRate());
  if ((_counter - _skip) % kLossWindow == 0) {
    _burstPos = 0;
    _burstCount = 0;
  }
  if (_burstUnit == 0) return _burstCount++ < r;
  if (_burstPos == _burstUnit * 10) return _burstCount++ < r - _burstUnit * 5;
  const uint32_t d = draw();
  const int32_t index = _burstPos / _burstUnit;
  ++_burstPos;
  return index >= 0 && index < 10 && int32_t(d) < kLossBurstWeights[index];
}

bool LossPattern::shouldDrop() {
  const uint32_t old = _counter++;
  if (old < _skip) return false;
  switch (_mode) {
    case kModeRandom:
      return draw() < _rate;
    case kModeUniform: {
      const bool u = uniformValue();
      return _rate <= 50 ? u : !u;
    }
    case kModeBurst: {
      const bool b = burstValue();
      return _rate <= 50 ? b : !b;
    }
    default:
      return false;
  }
}

}  // namespace KZNW
