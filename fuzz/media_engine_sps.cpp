// Both SPS readers and the NAL search helpers on arbitrary bytes: a size
// that comes back is inside the cap, and every found unit lies inside the
// input.
#include <cstdint>
#include <cstdlib>

#include "media_engine/src/Video/BitstreamUtil.h"

namespace {

// Aborts rather than using assert, so a broken rule still stops the run when NDEBUG is defined.
void spsCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The cap also keeps the narrowing to 32 bits below lossless.
  if (size > 65536) return 0;
  const uint32_t length = static_cast<uint32_t>(size);
  int w = 0, h = 0;
  // The sizes are checked only on success; a refusal makes no promise about w and h.
  if (KZVF::parseH264Sps(data, length, false, &w, &h)) {
    spsCheck(w > 0 && h > 0 && w <= KZVF::kMaxSpsPictureSide && h <= KZVF::kMaxSpsPictureSide);
  }
  if (KZVF::parseH265Sps(data, length, false, &w, &h)) {
    spsCheck(w > 0 && h > 0 && w <= KZVF::kMaxSpsPictureSide && h <= KZVF::kMaxSpsPictureSide);
  }
  const uint8_t* nal = nullptr;
  uint32_t nalSize = 0;
  // The end bound is inclusive because a unit may run up to the last input byte.
  if (KZVF::findNextNal(data, length, &nal, &nalSize)) spsCheck(nal >= data && nal + nalSize <= data + size);
  if (KZVF::findNextNalWhthoutStartCodePrefix(data, length, &nal, &nalSize)) {
    spsCheck(nal >= data && nal + nalSize <= data + size);
  }
  // In H.264 these are the IDR slice, SPS and PPS.
  for (int type : {5, 7, 8}) {
    if (KZVF::findH264NalOfType(type, data, length, &nal, &nalSize)) {
      spsCheck(nal >= data && nal + nalSize <= data + size);
    }
  }
  for (const KZVF::NalUnit& unit : KZVF::splitH265NalUnits(data, length)) {
    spsCheck(unit.start >= data && unit.start + unit.size <= data + size);
    // A negative id aborts, so every unit from the split must yield one from the bytes behind its
    // start code.
    spsCheck(KZVF::getH265TemporalId(unit.start + unit.startCodeLength,
                                     static_cast<uint32_t>(unit.size - unit.startCodeLength)) >= 0);
  }
  // Results are dropped, as these calls only exercise the reads; unlike the calls above, they are
  // skipped on empty input.
  if (size > 0) {
    KZVF::getFirstH265NalType(data, length);
    KZVF::isH264KeyFrame(data, length);
    KZVF::isH265KeyFrame(data, length);
    KZVF::getSvcPrefixTemporalId(data, length);
  }
  return 0;
}
