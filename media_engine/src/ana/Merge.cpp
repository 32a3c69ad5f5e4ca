#include "media_engine/src/ana/Merge.h"

#include <algorithm>
#include <cstring>

#include "media_engine/src/ana/Expand.h"
#include "media_engine/src/ana/SignalKernels.h"

namespace ANA {

Merge::Merge(Expand& expand, PcmBuffer& buffer, int32_t fs)
    : _fs(fs),
      _fsMult(std::clamp(int(fs / 8000), 1, 6)),
      _timestampsPerCall(fs / 100),
      _expand(expand),
      _buffer(buffer),
      _expandedBuffer(5760, 0) {}

int Merge::process(const int16_t* input, size_t n, int16_t* muteFactor) {
  n = std::min(n, kMaxInput);
  const int fsMult = _fsMult;
  const int overlap = _expand.overlapLength();

  // 1. The expanded signal: what is buffered, continued period by period.
  size_t old = _buffer.available();
  _expand.setForMergeAfterExpand();
  const size_t cut = size_t(210 * fsMult);
  if (old > cut) {
    _buffer.dropTail(uint32_t(old - cut));
    old = cut;
  }
  _expandedBuffer.clear();
  const int period = _expand.process(_expandedBuffer);
  int16_t periodSamples[960];
  const uint32_t periodLength = _expandedBuffer.readHead(periodSamples, uint32_t(std::min(period, 960)));
  for (size_t i = 0; i < old; ++i) _expanded[i] = _buffer.at(int64_t(i));
  size_t expandedLength = old;
  const size_t target = std::max(old, size_t(202 * fsMult));
  // Continued beyond the nominal length as far as the search below may reach.
  while (periodLength > 0 && expandedLength < kExpandedCapacity) {
    const size_t take = std::min<size_t>(periodLength, kExpandedCapacity - expandedLength);
    std::memcpy(_expanded + expandedLength, periodSamples, take * sizeof(int16_t));
    expandedLength += take;
  }
  if (periodLength == 0) std::fill(_expanded + old, _expanded + kExpandedCapacity, int16_t(0));
  const size_t nominalLength = target;

  // 2. Level of the expansion against the new audio.
  const size_t m = std::min(n, size_t(64 * fsMult));
  const int16_t expandedMax = maxAbs16(_expanded, m);
  const int16_t inputMax = maxAbs16(input, m);
  const int expandedShift =
      std::max(0, 30 - normBits32(fsMult) - normBits32(int32_t(expandedMax) * expandedMax) + 6);
  const int inputShift = std::max(0, 30 - normBits32(fsMult) - normBits32(int32_t(inputMax) * inputMax) + 6);
  int64_t expandedEnergy = dotScaled(_expanded, _expanded, m, expandedShift);
  int64_t inputEnergy = dotScaled(input, input, m, inputShift);
  if (expandedShift > inputShift) {
    inputEnergy >>= (expandedShift - inputShift);
  } else {
    expandedEnergy >>= (inputShift - expandedShift);
  }
  int32_t newFactor = 16384;
  if (expandedEnergy < inputEnergy && inputEnergy > 0) {
    newFactor = int32_t(std::min<uint64_t>(16384, isqrt64(uint64_t((expandedEnergy << 28) / inputEnergy))));
  }

  // 3. Carried gain.
  int32_t mute = (int32_t(*muteFactor) * _expand.muteFactor()) >> 14;
  if (newFactor > mute) mute = std::min(newFactor, 16384);

  // 4. Both signals at 4 kHz.
  downsampleTo4k(_expanded, nominalLength, 100, _fs, false, _downsampledExpanded);
  const DownsampleTable* table = downsampleTableFor(_fs);
  const int taps = table ? table->taps : 1;
  const int factor = table ? table->factor : 1;
  std::fill(_downsampledInput, _downsampledInput + 40, int16_t(0));
  size_t inputDown = 40;
  if (n <= size_t(_fs / 100)) inputDown = n > size_t(taps - 1) ? std::min<size_t>(40, (n - size_t(taps) + 1) / size_t(factor)) : 0;
  if (inputDown > 0) downsampleTo4k(input, n, inputDown, _fs, false, _downsampledInput);

  // 5. Best alignment of the new audio within the expansion.
  const int stop = std::min(60, _expand.maxLag() / (2 * fsMult) + 1);
  const int16_t dsExpMax = maxAbs16(_downsampledExpanded, 100);
  const int16_t dsInMax = maxAbs16(_downsampledInput, 40);
  const int corrShift = int32_t(dsExpMax) * dsInMax >= 26843547 ? 3 : 0;
  int32_t corr32[60];
  crossCorr(corr32, _downsampledInput, _downsampledExpanded, 40, size_t(stop), corrShift, 1);
  int16_t corr16[128] = {};
  shiftVector32To16(corr16, size_t(stop), corr32, std::max(0, 17 - normBits32(maxAbs32(corr32, size_t(stop)))));
  const int64_t startSigned = std::max<int64_t>(overlap + _timestampsPerCall, int64_t(old)) - int64_t(n);
  const size_t start = size_t(std::max<int64_t>(0, startSigned));
  const int startDown = int(start / size_t(2 * fsMult));
  int searchLength = std::min(stop, 59 + overlap - startDown);
  searchLength = std::clamp(searchLength, 0, 126 - std::min(startDown, 126));
  int peak = 0;
  int16_t peakValue = 0;
  if (searchLength > 0 && startDown < 127) peakDetect(corr16 + startDown, size_t(searchLength), 1, fsMult, &peak, &peakValue);
  size_t best = size_t(peak) + start;
  while (periodLength > 0 && (best + n < size_t(overlap + _timestampsPerCall) || best + n < old)) best += periodLength;
  best = std::min(best, kExpandedCapacity);

  // 6-7. Cross-fade length and the gain on the new audio.
  const size_t k = std::min({size_t(60 * fsMult), nominalLength > best ? nominalLength - best : 0, n});
  std::memcpy(_input, input, n * sizeof(int16_t));
  if (mute < 16384) {
    const int16_t step = int16_t(4194 / fsMult);
    int16_t gain = rampGain(_input, k, int16_t(mute), step, _input);
    unmute(_input + k, n - k, &gain, step, _input + k);
    mute = gain;
  }
  *muteFactor = int16_t(mute);

  // 8. Expanded audio up to the seam, the cross-fade, then the new audio.
  std::memcpy(_output, _expanded, best * sizeof(int16_t));
  const int16_t fadeStep = int16_t(16384 / int32_t(k + 1));
  crossFade(_expanded + best, _input, k, int16_t(16384 - fadeStep), fadeStep, _output + best);
  std::memcpy(_output + best + k, _input + k, (n - k) * sizeof(int16_t));

  // 9. Replace the buffered audio from the seam on. What stays before it
  // keeps its labels; the expansion continued up to the seam is expanded
  // audio, the cross-fade merged, the rest the new packet's decoded audio:
  // labelled all as merged, G.711 under 5 % loss reported a third of the
  // expansion it played.
  const size_t keep = std::min(best, old);
  _buffer.dropTail(uint32_t(old - keep));
  _buffer.appendTyped(_output + keep, uint32_t(best - keep), kSegmentExpanded);
  _buffer.appendTyped(_output + best, uint32_t(k), kSegmentMerged);
  _buffer.appendTyped(_output + best + k, uint32_t(n - k), kSegmentDecoded);
  return int(int64_t(best + n) - int64_t(old));
}

}  // namespace ANA
