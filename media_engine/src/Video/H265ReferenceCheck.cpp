/*
 * Judges access units by the arithmetic of their picture order counts, without decoding pixels.
 * accessUnit splits the bytes into NAL units, parseSps and parsePps store the fields that decide
 * how a slice header is laid out, and checkSlice reads the first slice header, works out the
 * picture's order count and its reference set, and compares that set with the held counts. The
 * held list and the last anchor count carry over between calls, so units must come in decoding
 * order. Data that cannot be read gives the answer true.
 */
#include "media_engine/src/Video/H265ReferenceCheck.h"

#include <cstddef>
#include <cstdint>

namespace KZVF {

namespace {

// Reads an RBSP straight from the NAL unit's bytes, passing over the
// emulation-prevention bytes; past the end every read fails.
class RbspReader {
 public:
  RbspReader(const uint8_t* data, uint32_t size) : _data(data), _size(size) {}

  // Most significant bit first; a count of 0 reads nothing and gives 0, which checkSlice needs
  // when there is a single reference set.
  uint32_t bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | bit();
    return value;
  }
  bool flag() { return bit() != 0; }
  // Exp-Golomb; values past 32 bits fail.
  uint32_t ue() {
    // The bits 00101 have two leading zeros, so the value is 3 plus the next two bits (01), which
    // is 4. A failed read returns 0 bits, so the loop tests _failed to stop at the end of the
    // data.
    int zeros = 0;
    while (bit() == 0) {
      if (_failed || ++zeros > 31) {
        _failed = true;
        return 0;
      }
    }
    return (zeros == 0 ? 0u : ((1u << zeros) - 1u + bits(zeros)));
  }
  int32_t se() {
    // Odd codes are positive and even ones negative: 1, 2, 3, 4 give 1, -1, 2, -2.
    const uint32_t k = ue();
    return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
  }
  void skip(int count) {
    for (int i = 0; i < count; ++i) bit();
  }
  bool failed() const { return _failed; }

 private:
  uint32_t bit() {
    // Loads the next byte once the previous one is used up; _zeros counts zero bytes in a row
    // across loads, which is how the 03 is recognised.
    if (_bit == 0) {
      if (_at >= _size) {
        _failed = true;
        return 0;
      }
      // 00 00 03: the 03 is not part of the payload.
      if (_zeros >= 2 && _data[_at] == 3) {
        _zeros = 0;
        if (++_at >= _size) {
          _failed = true;
          return 0;
        }
      }
      _current = _data[_at];
      _zeros = _current == 0 ? _zeros + 1 : 0;
      ++_at;
      _bit = 8;
    }
    --_bit;
    return (_current >> _bit) & 1u;
  }

  const uint8_t* _data;
  uint32_t _size;
  uint32_t _at = 0;
  int _bit = 0;
  uint8_t _current = 0;
  int _zeros = 0;
  bool _failed = false;
};

// Skips profile_tier_level(1, maxSubLayersMinus1).
void skipProfileTierLevel(RbspReader& r, uint32_t maxSubLayersMinus1) {
  r.skip(2 + 1 + 5 + 32 + 4 + 43 + 1 + 8);
  bool profilePresent[8] = {};
  bool levelPresent[8] = {};
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = r.flag();
    levelPresent[i] = r.flag();
  }
  if (maxSubLayersMinus1 > 0) {
    for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) r.skip(2);
  }
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) r.skip(88);
    if (levelPresent[i]) r.skip(8);
  }
}

void skipScalingListData(RbspReader& r) {
  for (int sizeId = 0; sizeId < 4 && !r.failed(); ++sizeId) {
    for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
      if (!r.flag()) {
        r.ue();  // scaling_list_pred_matrix_id_delta
        continue;
      }
      const int coefficients = sizeId == 0 ? 16 : 64;
      // From sizeId 2 on, a separate DC value comes before the coefficients.
      if (sizeId > 1) r.se();
      for (int i = 0; i < coefficients && !r.failed(); ++i) r.se();
    }
  }
}

// st_ref_pic_set(index): `sets` holds the SPS's sets before `index` (the
// ones a predicted set may refer to). False for a set out of bounds.
bool readRefSet(RbspReader& r, int index, int setCount, const H265ReferenceCheck::RefSet* sets,
                H265ReferenceCheck::RefSet* out) {
  constexpr int kMax = H265ReferenceCheck::kMaxRefs;
  // The first set has nothing before it to predict from, so it carries no prediction flag.
  const bool predicted = index != 0 && r.flag();
  H265ReferenceCheck::RefSet set;
  if (predicted) {
    uint32_t deltaIndex = 1;
    // An SPS set predicts from the one directly before it; the slice header's own set, numbered
    // setCount, says how far back to go.
    if (index == setCount) deltaIndex = r.ue() + 1;
    if (deltaIndex > uint32_t(index)) return false;
    const H265ReferenceCheck::RefSet& ref = sets[index - int(deltaIndex)];
    const int sign = r.flag() ? -1 : 1;
    const uint32_t absDelta = r.ue() + 1;
    if (absDelta > (1u << 15)) return false;
    const int32_t deltaRps = sign * int32_t(absDelta);
    const int refCount = ref.negative + ref.positive;
    bool usedByCurr[kMax + 1] = {};
    bool useDelta[kMax + 1] = {};
    // One entry more than the reference set has: the last stands for the reference set's own
    // picture, at distance deltaRps.
    for (int j = 0; j <= refCount; ++j) {
      usedByCurr[j] = r.flag();
      useDelta[j] = usedByCurr[j] || r.flag();
    }
    // Shifts the reference set by deltaRps and sorts the results by sign. From deltas -1 and -2
    // with deltaRps -1 and all flags set, the own entry gives -1 and the others -2 and -3, so the
    // new set is -1, -2, -3.
    int n = 0;
    auto add = [&](int32_t delta, bool used) {
      if (n >= kMax) return false;
      set.deltas[n] = delta;
      set.used[n] = used;
      ++n;
      return true;
    };
    // Negative deltas, nearest first.
    for (int j = ref.positive - 1; j >= 0; --j) {
      const int32_t d = ref.deltas[ref.negative + j] + deltaRps;
      if (d < 0 && useDelta[ref.negative + j] && !add(d, usedByCurr[ref.negative + j])) return false;
    }
    if (deltaRps < 0 && useDelta[refCount] && !add(deltaRps, usedByCurr[refCount])) return false;
    for (int j = 0; j < ref.negative; ++j) {
      const int32_t d = ref.deltas[j] + deltaRps;
      if (d < 0 && useDelta[j] && !add(d, usedByCurr[j])) return false;
    }
    set.negative = uint8_t(n);
    // Positive ones.
    for (int j = ref.negative - 1; j >= 0; --j) {
      const int32_t d = ref.deltas[j] + deltaRps;
      if (d > 0 && useDelta[j] && !add(d, usedByCurr[j])) return false;
    }
    if (deltaRps > 0 && useDelta[refCount] && !add(deltaRps, usedByCurr[refCount])) return false;
    for (int j = 0; j < ref.positive; ++j) {
      const int32_t d = ref.deltas[ref.negative + j] + deltaRps;
      if (d > 0 && useDelta[ref.negative + j] && !add(d, usedByCurr[ref.negative + j])) return false;
    }
    set.positive = uint8_t(n - set.negative);
  } else {
    const uint32_t negative = r.ue();
    const uint32_t positive = r.ue();
    // Testing negative first keeps the subtraction from wrapping, and the sum stays within the 16
    // entries of the arrays.
    if (negative > uint32_t(kMax) || positive > uint32_t(kMax) - negative) return false;
    int32_t poc = 0;
    for (uint32_t i = 0; i < negative; ++i) {
      // Each entry is coded as the distance to the one before, less 1: codes 0 and 1 give -1 and
      // -3. The mask bounds a step to 32768, so 16 of them fit easily in 32 bits.
      poc -= int32_t(r.ue() & 0x7FFF) + 1;
      set.deltas[i] = poc;
      set.used[i] = r.flag();
    }
    poc = 0;
    for (uint32_t i = 0; i < positive; ++i) {
      poc += int32_t(r.ue() & 0x7FFF) + 1;
      set.deltas[negative + i] = poc;
      set.used[negative + i] = r.flag();
    }
    set.negative = uint8_t(negative);
    set.positive = uint8_t(positive);
  }
  // Checked before the copy, so out keeps its old contents when the data ran out.
  if (r.failed()) return false;
  *out = set;
  return true;
}

bool isIrap(int type) { return type >= 16 && type <= 23; }
bool isIdr(int type) { return type == 19 || type == 20; }
bool isRasl(int type) { return type == 8 || type == 9; }
bool isRadl(int type) { return type == 6 || type == 7; }
// Sub-layer non-reference pictures: even types up to 14.
bool isSubLayerNonReference(int type) { return type <= 14 && (type & 1) == 0; }

}  // namespace

H265ReferenceCheck::H265ReferenceCheck() = default;

// With _started cleared, checkSlice answers true until the next IRAP picture, as nothing is held
// to compare with.
void H265ReferenceCheck::reset() {
  _heldCount = 0;
  _started = false;
  _prevTid0Poc = 0;
}

bool H265ReferenceCheck::holds(int32_t poc) const {
  for (int i = 0; i < _heldCount; ++i) {
    if (_held[i] == poc) return true;
  }
  return false;
}

void H265ReferenceCheck::hold(int32_t poc) {
  if (holds(poc)) return;
  if (_heldCount == kHeld) {
    for (int i = 1; i < kHeld; ++i) _held[i - 1] = _held[i];
    --_heldCount;
  }
  _held[_heldCount++] = poc;
}

void H265ReferenceCheck::parseSps(const uint8_t* nal, uint32_t size) {
  RbspReader r(nal + 2, size - 2);
  r.skip(4);  // sps_video_parameter_set_id
  const uint32_t maxSubLayersMinus1 = r.bits(3);
  r.skip(1);
  if (maxSubLayersMinus1 > 6) return;
  skipProfileTierLevel(r, maxSubLayersMinus1);
  const uint32_t id = r.ue();
  if (r.failed() || id >= uint32_t(kSpsCount)) return;
  Sps& sps = _sps[id];
  // Cleared before the parse, so that a return halfway leaves a record checkSlice ignores rather
  // than a mix of two parameter sets.
  sps.valid = false;
  const uint32_t chromaFormat = r.ue();
  sps.separateColourPlane = chromaFormat == 3 && r.flag();
  r.ue();
  r.ue();  // picture size
  if (r.flag()) {
    for (int i = 0; i < 4; ++i) r.ue();  // conformance window
  }
  r.ue();
  r.ue();  // bit depths
  const uint32_t log2MaxPocLsb = r.ue() + 4;
  if (log2MaxPocLsb > 16) return;
  sps.log2MaxPocLsb = uint8_t(log2MaxPocLsb);
  const bool orderingInfo = r.flag();
  for (uint32_t i = orderingInfo ? 0 : maxSubLayersMinus1; i <= maxSubLayersMinus1; ++i) {
    r.ue();
    r.ue();
    r.ue();
  }
  for (int i = 0; i < 6; ++i) r.ue();  // block sizes and transform depths
  // The second flag is in the stream only when the first is set, which the short-circuit follows.
  if (r.flag() && r.flag()) skipScalingListData(r);
  r.skip(2);  // amp, sao
  if (r.flag()) {  // pcm
    r.skip(8);
    r.ue();
    r.ue();
    r.skip(1);
  }
  const uint32_t setCount = r.ue();
  if (r.failed() || setCount > uint32_t(kMaxSets)) return;
  for (uint32_t i = 0; i < setCount; ++i) {
    if (!readRefSet(r, int(i), int(setCount), sps.sets, &sps.sets[i])) return;
  }
  sps.setCount = uint8_t(setCount);
  sps.longTermRefs = r.flag();
  sps.valid = !r.failed();
}

void H265ReferenceCheck::parsePps(const uint8_t* nal, uint32_t size) {
  RbspReader r(nal + 2, size - 2);
  const uint32_t id = r.ue();
  const uint32_t spsId = r.ue();
  // The stored SPS id is bounded here, so checkSlice can index _sps with it directly.
  if (r.failed() || id >= uint32_t(kPpsCount) || spsId >= uint32_t(kSpsCount)) return;
  Pps& pps = _pps[id];
  pps.spsId = uint8_t(spsId);
  r.skip(1);  // dependent_slice_segments_enabled_flag
  pps.outputFlagPresent = r.flag();
  pps.extraSliceHeaderBits = uint8_t(r.bits(3));
  pps.valid = !r.failed();
}

bool H265ReferenceCheck::checkSlice(const uint8_t* nal, uint32_t size) {
  const int type = (nal[0] >> 1) & 0x3F;
  const int temporalId = (nal[1] & 7) - 1;
  RbspReader r(nal + 2, size - 2);
  if (!r.flag()) return true;  // not the picture's first slice segment
  if (isIrap(type)) r.skip(1);
  const uint32_t ppsId = r.ue();
  if (r.failed() || ppsId >= uint32_t(kPpsCount) || !_pps[ppsId].valid) return true;
  const Pps& pps = _pps[ppsId];
  const Sps& sps = _sps[pps.spsId];
  if (!sps.valid) return true;
  r.skip(pps.extraSliceHeaderBits);
  r.ue();  // slice_type
  if (pps.outputFlagPresent) r.skip(1);
  if (sps.separateColourPlane) r.skip(2);
  const int32_t maxLsb = int32_t(1) << sps.log2MaxPocLsb;
  int32_t poc = 0;
  RefSet set;
  if (!isIdr(type)) {
    const int32_t lsb = int32_t(r.bits(sps.log2MaxPocLsb));
    if (r.failed()) return true;
    if (r.flag()) {
      // Enough bits to number the sets: 5 sets take 3 bits, 1 set takes none.
      int indexBits = 0;
      while ((1 << indexBits) < sps.setCount) ++indexBits;
      const uint32_t index = r.bits(indexBits);
      if (r.failed() || index >= sps.setCount) return true;
      set = sps.sets[index];
    } else if (!readRefSet(r, sps.setCount, sps.setCount, sps.sets, &set)) {
      return true;
    }
    int32_t msb = 0;
    if (!isIrap(type)) {
      // The slice sends the low bits alone; the high part is the one that lands nearest to the
      // anchor. With 16 low values and an anchor of 30 (16 + 14), a 1 is 13 below 14, at least
      // half the range, so the count is 32 + 1 = 33.
      const int32_t prevLsb = _prevTid0Poc & (maxLsb - 1);
      const int32_t prevMsb = _prevTid0Poc - prevLsb;
      msb = prevMsb;
      if (lsb < prevLsb && prevLsb - lsb >= maxLsb / 2) {
        msb = prevMsb + maxLsb;
      } else if (lsb > prevLsb && lsb - prevLsb > maxLsb / 2) {
        msb = prevMsb - maxLsb;
      }
    }
    poc = msb + lsb;
  }
  // The anchor moves with lowest-layer pictures that others may reference and that are not leading
  // pictures, so losing a droppable one does not upset the next count.
  if (temporalId == 0 && !isRasl(type) && !isRadl(type) && !isSubLayerNonReference(type)) _prevTid0Poc = poc;

  if (isIrap(type)) {
    // Decoding can start here: what came before is no longer needed by
    // anything but the leading pictures that may be skipped.
    _heldCount = 0;
    _started = true;
  }
  if (!_started) return true;
  bool complete = true;
  // RASL pictures may use pictures from before the random-access point
  // that a joining decoder never had; the decoder drops those itself.
  if (!isRasl(type)) {
    for (int i = 0; i < set.negative + set.positive; ++i) {
      // Entries not used by this picture are kept for later ones, so their absence is not judged
      // here.
      if (set.used[i] && !holds(poc + set.deltas[i])) complete = false;
    }
  }
  // The pictures kept for later are the set's (long-term ones aside: with
  // them in the stream nothing is let go).
  if (!sps.longTermRefs) {
    // Compacts in place, keeping the order of arrival that hold relies on to drop the oldest.
    int kept = 0;
    for (int i = 0; i < _heldCount; ++i) {
      bool inSet = false;
      for (int k = 0; k < set.negative + set.positive; ++k) inSet |= _held[i] == poc + set.deltas[k];
      if (inSet) _held[kept++] = _held[i];
    }
    _heldCount = kept;
  }
  // A missing picture is stood in by the decoder and counts as held from
  // here: one loss, one answer.
  for (int i = 0; i < set.negative + set.positive; ++i) hold(poc + set.deltas[i]);
  hold(poc);
  return complete;
}

bool H265ReferenceCheck::accessUnit(const uint8_t* data, uint32_t length) {
  if (data == nullptr) return true;
  bool complete = true;
  _sliceSeen = false;
  // Walks the start codes; each unit runs to the next one.
  uint32_t at = 0;
  auto nextStart = [&](uint32_t from) {
    for (uint32_t i = from; i + 3 <= length; ++i) {
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    }
    return length;
  };
  at = nextStart(0);
  while (at < length) {
    const uint32_t begin = at + 3;
    uint32_t end = nextStart(begin);
    at = end;
    // A four-byte start code leaves its leading zero behind the unit.
    while (end > begin && data[end - 1] == 0) --end;
    // Two header bytes and one of payload are the least the parsers take, as they subtract 2 from
    // the size.
    if (end - begin < 3) continue;
    const uint8_t* nal = data + begin;
    const uint32_t size = end - begin;
    const int type = (nal[0] >> 1) & 0x3F;
    if ((nal[1] >> 3) != 0 || (nal[0] & 1) != 0) continue;  // only the base layer
    if (type == 33) {
      parseSps(nal, size);
    } else if (type == 34) {
      parsePps(nal, size);
    } else if (type < 32 && !_sliceSeen) {
      _sliceSeen = true;
      // checkSlice stands first so that it runs, and updates the held list, whatever the earlier
      // result.
      complete = checkSlice(nal, size) && complete;
    }
  }
  return complete;
}

}  // namespace KZVF
