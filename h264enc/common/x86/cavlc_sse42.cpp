// SSE4.2 level collection of the CAVLC writer: the non-zero mask from a
// saturating pack, the order of the levels from a table of bit positions
// per half, the levels gathered by byte shuffles and the runs as the
// differences of neighbouring positions, all in registers (a position list
// pieced together in memory would stall the load that reads it back).

#include "h264enc/common/x86/x86_coding_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_CAVLC_SSE42 __attribute__((target("sse4.2,popcnt")))

namespace RivuCommon {

namespace {

// For each 8-bit mask of non-zero levels: the positions + 1 of its set bits
// from the highest down, one per byte from the lowest byte up, 0 past the
// last. The + 1 keeps the padding zero, so that a byte shuffle can move a
// list and fill behind it.
struct SCavlcSse42PositionTable {
  uint64_t uiEntry[256];
  constexpr SCavlcSse42PositionTable() : uiEntry() {
    for (int iMask = 0; iMask < 256; ++iMask) {
      uint64_t uiEntryValue = 0;
      int iByte = 0;
      for (int iBit = 7; iBit >= 0; --iBit) {
        if ((iMask >> iBit) & 1) uiEntryValue |= static_cast<uint64_t>(iBit + 1) << (8 * iByte++);
      }
      uiEntry[iMask] = uiEntryValue;
    }
  }
};
constexpr SCavlcSse42PositionTable kCavlcSse42Positions;

// Read 16 bytes from 16 - n: a shuffle control that moves a list n bytes up
// and zeroes the n bytes below it.
alignas(16) const int8_t kCavlcSse42Slide[32] = {-128, -128, -128, -128, -128, -128, -128, -128,
                                                 -128, -128, -128, -128, -128, -128, -128, -128,
                                                 0,    1,    2,    3,    4,    5,    6,    7,
                                                 8,    9,    10,   11,   12,   13,   14,   15};

// The levels of one half in the order of its position list (zero past the
// list's end: position 0 - 1 selects nothing).
RIVU_CAVLC_SSE42 inline __m128i CavlcSse42Gather(__m128i half, __m128i positions) {
  const __m128i index = _mm_sub_epi8(positions, _mm_set1_epi8(1));
  const __m128i twice = _mm_add_epi8(index, index);
  const __m128i control = _mm_unpacklo_epi8(twice, _mm_add_epi8(twice, _mm_set1_epi8(1)));
  return _mm_shuffle_epi8(half, control);
}

}  // namespace

RIVU_CAVLC_SSE42 int32_t CavlcCollectLevels_sse42(const int16_t* pScanned, uint8_t* pRuns, int16_t* pLevels,
                                                  int32_t* pCount, int32_t iLastIndex) {
  // Chroma DC blocks (last index 3) hold four levels, 8-byte aligned; the
  // others sixteen, 16-byte aligned.
  __m128i lo, hi;
  if (iLastIndex < 4) {
    lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pScanned));
    hi = _mm_setzero_si128();
  } else {
    lo = _mm_load_si128(reinterpret_cast<const __m128i*>(pScanned));
    hi = _mm_load_si128(reinterpret_cast<const __m128i*>(pScanned + 8));
  }
  const __m128i zeroLevels = _mm_cmpeq_epi8(_mm_packs_epi16(lo, hi), _mm_setzero_si128());
  const uint32_t uiMask = ~static_cast<uint32_t>(_mm_movemask_epi8(zeroLevels)) & ((2u << iLastIndex) - 1);
  const uint32_t uiHigh = uiMask >> 8, uiLow = uiMask & 0xFFu;
  const int32_t iHighCount = _mm_popcnt_u32(uiHigh);
  const int32_t iCount = iHighCount + _mm_popcnt_u32(uiLow);
  *reinterpret_cast<uint8_t*>(pCount) = static_cast<uint8_t>(iCount);
  if (iCount == 0) return 0;

  // Positions + 1 of the whole block from the highest down, 0 after the
  // last, built in a register: the high half's list (8 more than its table
  // entry) with the low half's moved in behind it.
  const __m128i zero = _mm_setzero_si128();
  const __m128i highList = _mm_cvtsi64_si128(static_cast<int64_t>(kCavlcSse42Positions.uiEntry[uiHigh]));
  const __m128i lowList = _mm_cvtsi64_si128(static_cast<int64_t>(kCavlcSse42Positions.uiEntry[uiLow]));
  const __m128i highPos = _mm_add_epi8(highList, _mm_and_si128(_mm_cmpgt_epi8(highList, zero), _mm_set1_epi8(8)));
  const __m128i slide = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kCavlcSse42Slide + 16 - iHighCount));
  const __m128i pos = _mm_or_si128(highPos, _mm_shuffle_epi8(lowList, slide));

  // Levels: the high half's first, the low half's stored over the tail.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pLevels), CavlcSse42Gather(hi, highList));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pLevels + iHighCount), CavlcSse42Gather(lo, lowList));

  // run[k] = pos[k] - pos[k + 1] - 1; the lowest level's run reaches index 0.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(pRuns),
                   _mm_sub_epi8(_mm_sub_epi8(pos, _mm_srli_si128(pos, 1)), _mm_set1_epi8(1)));
  // The highest non-zero position + 1, less the levels: the zeros below it.
  return 32 - __builtin_clz(uiMask) - iCount;
}

}  // namespace RivuCommon

#endif
