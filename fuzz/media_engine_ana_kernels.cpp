// Arbitrary 16-bit signals through the expand, merge and time-stretch
// kernels: no overflow or out-of-range access, and every output length is
// what the operation promises.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "media_engine/src/ana/Expand.h"
#include "media_engine/src/ana/Merge.h"
#include "media_engine/src/ana/PcmBuffer.h"
#include "media_engine/src/ana/SignalKernels.h"
#include "media_engine/src/ana/TimeStretch.h"

namespace {

// Two leading bytes act as settings and the rest become samples. The first part is a chain over
// one shared buffer: history is filled, expand adds to it, and merge, built on that same expander,
// joins the samples not yet played. The two stretches then run apart from that chain, on the full
// signal and into a buffer of their own.
void anaKernelsCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 16384) return 0;
  const uint8_t control = data[0];
  const uint8_t split = data[1];
  std::vector<int16_t> signal((size - 2) / 2);
  // Samples are big-endian, so 0x12 0x34 reads as 0x1234; an odd last byte is dropped.
  for (size_t i = 0; i < signal.size(); ++i) signal[i] = int16_t(uint16_t(data[2 + 2 * i] << 8 | data[3 + 2 * i]));
  if (signal.empty()) return 0;

  // Played history, then expansion and a merge of the rest.
  const size_t playedLength = std::min(signal.size(), size_t(split) * 32);
  ANA::PcmBuffer history(9600, 4800);
  history.appendTyped(signal.data(), uint32_t(playedLength), ANA::kSegmentDecoded);
  // Drops all but at most 127 samples: with 320 played and control 0x45, 251 go and 69 stay.
  history.dropHead(uint32_t(playedLength - std::min<size_t>(playedLength, control & 0x7f)));
  ANA::Expand expand(history);
  const int expansions = 1 + (control & 7);
  for (int i = 0; i < expansions; ++i) {
    const uint32_t before = history.available();
    const int produced = expand.process(history);
    anaKernelsCheck(produced >= 0 && history.available() == before + uint32_t(produced));
  }
  anaKernelsCheck(expand.muteFactor() >= 0 && expand.muteFactor() <= 16384);
  ANA::Merge merge(expand, history);
  const size_t mergeLength = std::min(signal.size() - playedLength, ANA::Merge::kMaxInput);
  if (mergeLength > 0) {
    // The largest start value is 255 << 6 = 16320, inside the 0 to 16384 range checked after the
    // merge.
    int16_t mute = int16_t(control << 6);
    if (mute < 0) mute = 0;
    // The merge first trims a long expansion to 1260 samples.
    const int64_t before = std::min<int64_t>(history.available(), 1260);
    const int growth = merge.process(signal.data() + playedLength, mergeLength, &mute);
    anaKernelsCheck(int64_t(history.available()) == before + growth);
    anaKernelsCheck(mute >= 0 && mute <= 16384);
  }

  // Both stretches over the whole signal.
  std::vector<int16_t> out(signal.size() + 720);
  size_t outLength = 0;
  ANA::Accelerate accelerate;
  int result = accelerate.process(signal.data(), signal.size(), 0, out.data(), &outLength);
  anaKernelsCheck(result >= -1 && result <= 2);
  // Results 0 and 1 go with a shortened signal; -1 and 2 must leave the length as it was.
  anaKernelsCheck(result == 0 || result == 1 ? outLength < signal.size() : outLength == signal.size());
  ANA::PreemptiveExpand preemptive;
  const size_t oldLength = std::min<size_t>(signal.size(), size_t(split) * 4);
  // The call passes no capacity for out, so the growth has to fit in its 720 spare samples.
  result = preemptive.process(signal.data(), signal.size(), oldLength, out.data(), &outLength);
  anaKernelsCheck(result >= -1 && result <= 2);
  anaKernelsCheck(result == 0 || result == 1 ? outLength > signal.size() : outLength == signal.size());
  return 0;
}
