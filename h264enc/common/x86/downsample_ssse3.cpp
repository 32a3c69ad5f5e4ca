// SSSE3 downsampler kernels: byte shuffles gather the left and right
// samples of every 2x2 block, rounding byte averages form
// avg(avg(a, b), avg(c, d)); the bilinear luma form computes 8 outputs per
// step with 16-bit weights ((p * q) >> 16 is the unsigned high product) and
// 32-bit multiply-add sums, exact as the reference.

#include "h264enc/common/x86/x86_downsample_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Shrinks an 8-bit plane by four, by three, or by arbitrary fixed-point steps. The two fixed-ratio
// functions average the top-left 2x2 samples of each 4x4 or 3x3 cell and ignore the rest of the
// cell. The bilinear function walks 32-bit source positions and blends four neighbours, except in
// the last row and column, which copy one sample. Each row runs in vector steps while a full step
// fits, then a scalar loop with the same rounding finishes it, so the two paths must be changed
// together.
#define RIVU_DS_SSSE3 __attribute__((target("ssse3")))

namespace RivuVP {

namespace {

// Rounds up at both stages, as the byte-average instruction does, so tail pixels match vector
// pixels. For 0, 1, 0, 0 the pair averages are 1 and 0 and the result is 1, where a single (sum +
// 2) >> 2 would give 0.
RIVU_DS_SSSE3 inline uint8_t DsSsse3Avg4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return static_cast<uint8_t>((((a + b + 1) >> 1) + ((c + d + 1) >> 1) + 1) >> 1);
}

RIVU_DS_SSSE3 inline __m128i DsSsse3Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Bytes 4x and 4x + 1 (x = 0..7) of 32 samples, as two 8-byte halves.
RIVU_DS_SSSE3 inline __m128i DsSsse3QuarterPairs(const uint8_t* p) {
  // An index of -1 makes the shuffle write zero, so the two results can be merged with OR. The low
  // half then holds the eight left samples and the high half the eight right ones.
  const __m128i kFirst = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, 1, 5, 9, 13, -1, -1, -1, -1);
  const __m128i kSecond = _mm_setr_epi8(-1, -1, -1, -1, 0, 4, 8, 12, -1, -1, -1, -1, 1, 5, 9, 13);
  return _mm_or_si128(_mm_shuffle_epi8(DsSsse3Load(p), kFirst), _mm_shuffle_epi8(DsSsse3Load(p + 16), kSecond));
}

// Bytes 3x (or 3x + 1) of 48 samples, x = 0..15.
RIVU_DS_SSSE3 inline __m128i DsSsse3ThirdGather(__m128i a, __m128i b, __m128i c, bool bRight) {
  // Indices are relative to each register, so b starts at sample 16 and c at 32. Output 6 needs
  // sample 18, which is index 2 of b, and output 11 needs sample 33, which is index 1 of c.
  const __m128i kLeftA = _mm_setr_epi8(0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i kLeftB = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14, -1, -1, -1, -1, -1);
  const __m128i kLeftC = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 4, 7, 10, 13);
  const __m128i kRightA = _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i kRightB = _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1);
  const __m128i kRightC = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14);
  return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, bRight ? kRightA : kLeftA),
                                   _mm_shuffle_epi8(b, bRight ? kRightB : kLeftB)),
                      _mm_shuffle_epi8(c, bRight ? kRightC : kLeftC));
}

// (p[c], p[c + 1]) of 8 columns as 16-bit lane pairs: outputs 0..3 in lo,
// 4..7 in hi.
RIVU_DS_SSSE3 inline void DsSsse3GatherPairs(const uint8_t* p, const uint32_t* pCol, __m128i* pLo, __m128i* pHi) {
  __m128i v = _mm_setzero_si128();
  // The left sample goes in the low byte, so widening puts it in the even lane, where the
  // multiply-add expects it. Each column must have a readable right neighbour.
  v = _mm_insert_epi16(v, p[pCol[0]] | (p[pCol[0] + 1] << 8), 0);
  v = _mm_insert_epi16(v, p[pCol[1]] | (p[pCol[1] + 1] << 8), 1);
  v = _mm_insert_epi16(v, p[pCol[2]] | (p[pCol[2] + 1] << 8), 2);
  v = _mm_insert_epi16(v, p[pCol[3]] | (p[pCol[3] + 1] << 8), 3);
  v = _mm_insert_epi16(v, p[pCol[4]] | (p[pCol[4] + 1] << 8), 4);
  v = _mm_insert_epi16(v, p[pCol[5]] | (p[pCol[5] + 1] << 8), 5);
  v = _mm_insert_epi16(v, p[pCol[6]] | (p[pCol[6] + 1] << 8), 6);
  v = _mm_insert_epi16(v, p[pCol[7]] | (p[pCol[7] + 1] << 8), 7);
  *pLo = _mm_unpacklo_epi8(v, _mm_setzero_si128());
  *pHi = _mm_unpackhi_epi8(v, _mm_setzero_si128());
}

}  // namespace

RIVU_DS_SSSE3 void DownsampleQuarter_ssse3(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                                           int32_t iSrcWidth, int32_t iSrcHeight) {
  const int32_t iDstWidth = iSrcWidth >> 2;
  for (int32_t y = 0; y < (iSrcHeight >> 2); ++y) {
    const uint8_t* p0 = pSrc + 4 * static_cast<intptr_t>(y) * iSrcStride;
    const uint8_t* p1 = p0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(y) * iDstStride;
    int32_t x = 0;
    // Eight outputs load 32 source bytes per row, so this bound keeps loads within the width. At
    // width 40 one step gives outputs 0 to 7 and the scalar loop gives 8 and 9.
    for (; 4 * x + 32 <= iSrcWidth; x += 8) {
      const __m128i t = DsSsse3QuarterPairs(p0 + 4 * x);
      const __m128i b = DsSsse3QuarterPairs(p1 + 4 * x);
      // Regrouping puts all left samples in one register and all right ones in the other. One
      // average then yields the top-row pairs in the low half and the bottom-row pairs in the high
      // half.
      const __m128i h = _mm_avg_epu8(_mm_unpacklo_epi64(t, b), _mm_unpackhi_epi64(t, b));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut + x), _mm_avg_epu8(h, _mm_srli_si128(h, 8)));
    }
    for (; x < iDstWidth; ++x) pOut[x] = DsSsse3Avg4(p0[4 * x], p0[4 * x + 1], p1[4 * x], p1[4 * x + 1]);
  }
}

// The height is given in output rows here, so the source must hold row 3 * (iDstHeight - 1) + 1.
RIVU_DS_SSSE3 void DownsampleOneThird_ssse3(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc,
                                            int32_t iSrcStride, int32_t iSrcWidth, int32_t iDstHeight) {
  const int32_t iDstWidth = iSrcWidth / 3;
  for (int32_t y = 0; y < iDstHeight; ++y) {
    const uint8_t* p0 = pSrc + 3 * static_cast<intptr_t>(y) * iSrcStride;
    const uint8_t* p1 = p0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(y) * iDstStride;
    int32_t x = 0;
    // Sixteen outputs consume 48 source bytes. At width 100 there are 33 outputs: two vector steps
    // give 32, and the scalar loop reads samples 96 and 97 for the last.
    for (; 3 * x + 48 <= iSrcWidth; x += 16) {
      const uint8_t* q0 = p0 + 3 * x;
      const uint8_t* q1 = p1 + 3 * x;
      const __m128i a0 = DsSsse3Load(q0), b0 = DsSsse3Load(q0 + 16), c0 = DsSsse3Load(q0 + 32);
      const __m128i a1 = DsSsse3Load(q1), b1 = DsSsse3Load(q1 + 16), c1 = DsSsse3Load(q1 + 32);
      const __m128i top = _mm_avg_epu8(DsSsse3ThirdGather(a0, b0, c0, false), DsSsse3ThirdGather(a0, b0, c0, true));
      const __m128i bottom =
          _mm_avg_epu8(DsSsse3ThirdGather(a1, b1, c1, false), DsSsse3ThirdGather(a1, b1, c1, true));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + x), _mm_avg_epu8(top, bottom));
    }
    for (; x < iDstWidth; ++x) pOut[x] = DsSsse3Avg4(p0[3 * x], p0[3 * x + 1], p1[3 * x], p1[3 * x + 1]);
  }
}

RIVU_DS_SSSE3 void BilinearLuma_ssse3(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                      const uint8_t* pSrc, int32_t iSrcStride, uint32_t uiStepX, uint32_t uiStepY) {
  if (iDstWidth <= 0 || iDstHeight <= 0) return;
  const __m128i kMax16 = _mm_set1_epi16(-1);
  const __m128i kOne = _mm_set1_epi32(1);
  // Vertical positions have 15 fraction bits and horizontal ones 16, so both walks start at half a
  // sample.
  uint32_t uiY = 1u << 14;
  for (int32_t i = 0; i < iDstHeight - 1; ++i) {
    const uint32_t uiFv = uiY & 0x7FFF;
    const __m128i fv = _mm_set1_epi16(static_cast<int16_t>(uiFv));
    // With a 15-bit vertical fraction no weight product exceeds 32766 after the shift, so the
    // weights stay positive in the signed multiply-add below.
    const __m128i fvInv = _mm_set1_epi16(static_cast<int16_t>(32767 - uiFv));
    const uint8_t* pRow0 = pSrc + static_cast<intptr_t>(uiY >> 15) * iSrcStride;
    const uint8_t* pRow1 = pRow0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(i) * iDstStride;
    uint32_t uiX = 1u << 15;
    int32_t j = 0;
    // The last column is left out because it is copied without reading a right neighbour.
    for (; j + 8 <= iDstWidth - 1; j += 8) {
      alignas(16) uint32_t aCol[8];
      alignas(16) uint16_t aFu[8];
      // uiX advances here, so the scalar loop and the last column continue from the right
      // position.
      for (int32_t k = 0; k < 8; ++k, uiX += uiStepX) {
        aCol[k] = uiX >> 16;
        aFu[k] = static_cast<uint16_t>(uiX & 0xFFFF);
      }
      const __m128i fu = _mm_load_si128(reinterpret_cast<const __m128i*>(aFu));
      const __m128i fuInv = _mm_sub_epi16(kMax16, fu);
      const __m128i wa = _mm_mulhi_epu16(fvInv, fuInv), wb = _mm_mulhi_epu16(fvInv, fu);
      const __m128i wc = _mm_mulhi_epu16(fv, fuInv), wd = _mm_mulhi_epu16(fv, fu);
      __m128i ab0, ab1, cd0, cd1;
      DsSsse3GatherPairs(pRow0, aCol, &ab0, &ab1);
      DsSsse3GatherPairs(pRow1, aCol, &cd0, &cd1);
      // Interleaving the weights lines them up with the sample pairs, so each 32-bit lane gets a *
      // wa + b * wb from the upper row plus c * wc + d * wd from the lower.
      __m128i s0 = _mm_add_epi32(_mm_madd_epi16(ab0, _mm_unpacklo_epi16(wa, wb)),
                                 _mm_madd_epi16(cd0, _mm_unpacklo_epi16(wc, wd)));
      __m128i s1 = _mm_add_epi32(_mm_madd_epi16(ab1, _mm_unpackhi_epi16(wa, wb)),
                                 _mm_madd_epi16(cd1, _mm_unpackhi_epi16(wc, wd)));
      // Rounds to nearest at 15 bits. With both fractions at one half the weights are 8191, 8191,
      // 8191 and 8192; samples 10, 20, 30 and 40 sum to 819140, which shifts to 49 and rounds to
      // 25.
      s0 = _mm_srli_epi32(_mm_add_epi32(_mm_srli_epi32(s0, 14), kOne), 1);
      s1 = _mm_srli_epi32(_mm_add_epi32(_mm_srli_epi32(s1, 14), kOne), 1);
      const __m128i v = _mm_packs_epi32(s0, s1);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(pOut + j), _mm_packus_epi16(v, v));
    }
    for (; j < iDstWidth - 1; ++j, uiX += uiStepX) {
      const uint32_t uiFu = uiX & 0xFFFF;
      const uint32_t uiCol = uiX >> 16;
      const uint32_t uiSum = pRow0[uiCol] * (((32767 - uiFv) * (65535 - uiFu)) >> 16) +
                             pRow0[uiCol + 1] * (((32767 - uiFv) * uiFu) >> 16) +
                             pRow1[uiCol] * ((uiFv * (65535 - uiFu)) >> 16) + pRow1[uiCol + 1] * ((uiFv * uiFu) >> 16);
      const uint32_t uiOut = ((uiSum >> 14) + 1) >> 1;
      pOut[j] = static_cast<uint8_t>(uiOut > 255 ? 255 : uiOut);
    }
    // Takes the nearest sample of the upper row, with no blending. At width 1 neither loop runs
    // and uiX still selects column 0.
    pOut[iDstWidth - 1] = pRow0[uiX >> 16];
    uiY += uiStepY;
  }
  // uiY has advanced iDstHeight - 1 times, so it points at the last output row, which is copied
  // without reading a row below. At height 1 this selects source row 0.
  const uint8_t* pLastRow = pSrc + static_cast<intptr_t>(uiY >> 15) * iSrcStride;
  uint8_t* pOut = pDst + static_cast<intptr_t>(iDstHeight - 1) * iDstStride;
  uint32_t uiX = 1u << 15;
  for (int32_t j = 0; j < iDstWidth; ++j, uiX += uiStepX) pOut[j] = pLastRow[uiX >> 16];
}

}  // namespace RivuVP

#undef RIVU_DS_SSSE3

#endif
