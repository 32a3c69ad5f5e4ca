/*
 * Lengthens or shortens a block by its pitch period. process() picks the lag on a 4 kHz copy, then
 * compares at full rate the periods on either side of the point 120 * _fsMult samples in, and
 * leaves the results in _peak and _bestCorrelation. The subclass hooks work from them:
 * setPassiveSpeech() first, for low-energy input, then checkAndStretch(). However a call ends, out
 * and *outLength are filled, with a plain copy of the input when nothing was stretched.
 */
#include "media_engine/src/ana/TimeStretch.h"

#include <algorithm>
#include <cstring>

#include "media_engine/src/ana/SignalKernels.h"

namespace ANA {
namespace {

constexpr int16_t kCorrelationThreshold = 14746;  // 0.9 in Q14

}  // namespace

TimeStretch::TimeStretch(int32_t fs) : _fs(fs), _fsMult(std::clamp(int(fs / 8000), 1, 6)) {}

bool TimeStretch::inputTooShort(size_t n, size_t) const { return n < size_t(239 * _fsMult); }

int TimeStretch::process(const int16_t* input, size_t n, size_t oldLength, int16_t* out, size_t* outLength) {
  if (inputTooShort(n, oldLength)) {
    std::memcpy(out, input, n * sizeof(int16_t));
    *outLength = n;
    return kError;
  }
  _maxInputValue = maxAbs16(input, n);
  if (downsampleTo4k(input, n, 110, _fs, true, _downsampled) != 0) {
    std::memcpy(out, input, n * sizeof(int16_t));
    *outLength = n;
    return kError;
  }

  const int32_t maxSquared = int32_t(_maxInputValue) * _maxInputValue;
  int32_t corr32[50];
  // With step -1 and y starting 10 samples before x, corr32[k] holds lag 10 + k, so lags 10 to 59
  // are searched. The furthest sample read back is _downsampled[1].
  crossCorr(corr32, _downsampled + 60, _downsampled + 50, 50, 50, std::max(0, 6 - normBits32(maxSquared)), -1);
  std::fill(_autoCorrelation, _autoCorrelation + 51, int16_t(0));
  shiftVector32To16(_autoCorrelation, 50, corr32, std::max(0, 17 - normBits32(maxAbs32(corr32, 50))));
  int peakIndex = 0;
  int16_t peakValue = 0;
  peakDetect(_autoCorrelation, 50, 1, _fsMult, &peakIndex, &peakValue);
  // Bin 0 stands for lag 10 at 4 kHz, which is 20 * _fsMult samples at the input rate.
  _peak = peakIndex + 20 * _fsMult;

  const size_t mid = size_t(120 * _fsMult);
  const int scale = std::max(0, 31 - normBits32(maxSquared) - normBits32(_peak));
  const int16_t* vec1 = input + mid - size_t(_peak);
  const int16_t* vec2 = input + mid;
  const int32_t e1 = dotScaled(vec1, vec1, size_t(_peak), scale);
  const int32_t e2 = dotScaled(vec2, vec2, size_t(_peak), scale);
  const int32_t c = dotScaled(vec1, vec2, size_t(_peak), scale);

  // Speech is active when its energy per sample clears a fixed floor.
  const int rs = std::max(0, 16 - normBits32(75000));
  const int64_t left = (int64_t((int64_t(e1) + e2) / 16)) >> rs;
  const int64_t right = int64_t(_peak) * (75000 >> rs);
  const bool active = (left << std::min(2 * scale, 30)) > right;

  if (active) {
    const int64_t num = std::max<int64_t>(0, c);
    const uint64_t root = isqrt64(uint64_t(int64_t(e1)) * uint64_t(int64_t(e2)));
    // Normalised correlation c / sqrt(e1 * e2) in Q14. With e1 = e2 = 1000 and c = 950 it is
    // 15564, just over the threshold. A negative c and silence both give 0.
    _bestCorrelation = int16_t(root ? std::min<int64_t>(16384, (num << 14) / int64_t(root)) : 0);
  } else {
    setPassiveSpeech(n, oldLength);
  }
  const int result = checkAndStretch(input, n, oldLength, active, out, outLength);
  return result;
}

bool PreemptiveExpand::inputTooShort(size_t n, size_t oldLength) const {
  return TimeStretch::inputTooShort(n, oldLength) || oldLength + size_t(_overlapSamples) >= n;
}

void PreemptiveExpand::setPassiveSpeech(size_t n, size_t oldLength) {
  _bestCorrelation = 0;
  // Keeps the repeated stretch inside the samples not yet played. inputTooShort() has already made
  // sure that oldLength is below n, so the subtraction can't wrap.
  _peak = int(std::min<size_t>(size_t(_peak), n - oldLength));
}

int PreemptiveExpand::checkAndStretch(const int16_t* input, size_t n, size_t oldLength, bool active, int16_t* out,
                                      size_t* outLength) {
  _oldDataLength = oldLength;
  const size_t mid = size_t(120 * _fsMult);
  if (active && (_bestCorrelation <= kCorrelationThreshold || oldLength > mid)) {
    std::memcpy(out, input, n * sizeof(int16_t));
    *outLength = n;
    return kNoStretch;
  }
  const size_t peak = size_t(_peak);
  const size_t u = std::max(oldLength, mid);
  if (u + peak > n || peak > u) {
    std::memcpy(out, input, n * sizeof(int16_t));
    *outLength = n;
    return kNoStretch;
  }
  std::memcpy(out, input, (u + peak) * sizeof(int16_t));
  // The period after u fades into the one before it, so the join starts as input[u] would and ends
  // where input[u] follows naturally. With n = 240, u = 120 and peak = 80 the output is 320
  // samples.
  crossFadeTail(out, u + peak, input + u - peak, peak, peak);
  std::memcpy(out + u + peak, input + u, (n - u) * sizeof(int16_t));
  *outLength = n + peak;
  return active ? kSuccess : kSuccessLowEnergy;
}

void Accelerate::setPassiveSpeech(size_t, size_t) { _bestCorrelation = 0; }

size_t Accelerate::furtherPeriods(const int16_t* input, size_t n, bool active, size_t limit) const {
  const size_t mid = size_t(120 * _fsMult);
  const size_t peak = size_t(_peak);
  const int16_t* before = input + mid - peak;
  int64_t beforeEnergy = 0;
  for (size_t i = 0; i < peak; ++i) beforeEnergy += int64_t(before[i]) * before[i];
  size_t further = 0;
  // Starts at 2 because the caller always cuts the first period. The loop stops at the first
  // period that fails, so the cut never spans a mismatch. With peak = 100 and limit = 350 at most
  // two further periods are returned.
  for (size_t m = 2; m * peak <= limit && mid + m * peak <= n; ++m) {
    // The period that would follow the seam.
    const int16_t* next = input + mid + (m - 1) * peak;
    int64_t energy = 0, cross = 0;
    for (size_t i = 0; i < peak; ++i) {
      energy += int64_t(next[i]) * next[i];
      cross += int64_t(before[i]) * next[i];
    }
    if (active) {
      // The same match one period needs (0.9), on every period joined.
      const double c = double(cross);
      // Compares squares to avoid a root, 0.81 being 0.9 squared. The sign is tested first because
      // squaring would let an inverted match through.
      if (c <= 0 || c * c <= 0.81 * double(beforeEnergy) * double(energy)) break;
    } else if (energy > 2 * beforeEnergy + int64_t(peak) * 64) {
      // Louder than the quiet the seam is in: an onset, which must stay.
      break;
    }
    further = m - 1;
  }
  return further;
}

int Accelerate::checkAndStretch(const int16_t* input, size_t n, size_t, bool active, int16_t* out,
                                size_t* outLength) {
  const size_t mid = size_t(120 * _fsMult);
  const size_t peak = size_t(_peak);
  const size_t limit = active ? _speechLimit : _quietLimit;
  const bool limited = _speechLimit != 0 || _quietLimit != 0;
  if ((active && _bestCorrelation <= kCorrelationThreshold) || mid + peak > n || peak > mid ||
      (limited && active && peak > limit)) {
    std::memcpy(out, input, n * sizeof(int16_t));
    *outLength = n;
    return kNoStretch;
  }
  const size_t cut = peak * (1 + (limited ? furtherPeriods(input, n, active, limit) : 0));
  std::memcpy(out, input, mid * sizeof(int16_t));
  // The last period before mid fades into the last period of the cut, so the audio runs on
  // smoothly from input[mid + cut].
  crossFadeTail(out, mid, input + mid + cut - peak, peak, peak);
  std::memcpy(out + mid, input + mid + cut, (n - mid - cut) * sizeof(int16_t));
  *outLength = n - cut;
  return active ? kSuccess : kSuccessLowEnergy;
}

}  // namespace ANA
