// AVX2 bilinear downsampler kernels, 16 outputs per step: the luma (fast)
// form with 16-bit weights from unsigned high products and 32-bit
// multiply-add sums, the chroma (accurate) form with 32-bit row blends and
// 64-bit vertical products; both exact as their references.

#include "h264enc/common/x86/x86_downsample_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#define RIVU_DS_AVX2 __attribute__((target("avx2")))

namespace RivuVP {

namespace {

// (p[c], p[c + 1]) of 16 columns as 16-bit pairs; in-lane halves as the
// 256-bit unpacks order them.
RIVU_DS_AVX2 inline void DsAvx2GatherPairs(const uint8_t* p, const uint32_t* pCol, __m256i* pLo, __m256i* pHi) {
  alignas(32) uint16_t a[16];
  for (int32_t k = 0; k < 16; ++k) a[k] = static_cast<uint16_t>(p[pCol[k]] | (p[pCol[k] + 1] << 8));
  const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(a));
  *pLo = _mm256_unpacklo_epi8(v, _mm256_setzero_si256());
  *pHi = _mm256_unpackhi_epi8(v, _mm256_setzero_si256());
}

RIVU_DS_AVX2 inline __m256i DsAvx2RowBlend(const uint8_t* p, const uint32_t* pCol, __m256i wu) {
  alignas(32) int32_t a[8];
  for (int32_t k = 0; k < 8; ++k) a[k] = p[pCol[k]] | (p[pCol[k] + 1] << 16);
  return _mm256_madd_epi16(_mm256_load_si256(reinterpret_cast<const __m256i*>(a)), wu);
}

RIVU_DS_AVX2 inline __m256i DsAvx2Vertical(__m256i h0, __m256i h1, __m256i fvInv, __m256i fv) {
  const __m256i kRound = _mm256_set1_epi64x(1 << 29);
  __m256i even = _mm256_add_epi64(_mm256_mul_epu32(h0, fvInv), _mm256_mul_epu32(h1, fv));
  __m256i odd = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(h0, 32), fvInv),
                                 _mm256_mul_epu32(_mm256_srli_epi64(h1, 32), fv));
  even = _mm256_srli_epi64(_mm256_add_epi64(even, kRound), 30);
  odd = _mm256_srli_epi64(_mm256_add_epi64(odd, kRound), 30);
  return _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
}

}  // namespace

RIVU_DS_AVX2 void BilinearLuma_avx2(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                    const uint8_t* pSrc, int32_t iSrcStride, uint32_t uiStepX, uint32_t uiStepY) {
  if (iDstWidth <= 0 || iDstHeight <= 0) return;
  const __m256i kMax16 = _mm256_set1_epi16(-1);
  const __m256i kOne = _mm256_set1_epi32(1);
  uint32_t uiY = 1u << 14;
  for (int32_t i = 0; i < iDstHeight - 1; ++i) {
    const uint32_t uiFv = uiY & 0x7FFF;
    const __m256i fv = _mm256_set1_epi16(static_cast<int16_t>(uiFv));
    const __m256i fvInv = _mm256_set1_epi16(static_cast<int16_t>(32767 - uiFv));
    const uint8_t* pRow0 = pSrc + static_cast<intptr_t>(uiY >> 15) * iSrcStride;
    const uint8_t* pRow1 = pRow0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(i) * iDstStride;
    uint32_t uiX = 1u << 15;
    int32_t j = 0;
    for (; j + 16 <= iDstWidth - 1; j += 16) {
      alignas(32) uint32_t aCol[16];
      alignas(32) uint16_t aFu[16];
      for (int32_t k = 0; k < 16; ++k, uiX += uiStepX) {
        aCol[k] = uiX >> 16;
        aFu[k] = static_cast<uint16_t>(uiX & 0xFFFF);
      }
      const __m256i fu = _mm256_load_si256(reinterpret_cast<const __m256i*>(aFu));
      const __m256i fuInv = _mm256_sub_epi16(kMax16, fu);
      const __m256i wa = _mm256_mulhi_epu16(fvInv, fuInv), wb = _mm256_mulhi_epu16(fvInv, fu);
      const __m256i wc = _mm256_mulhi_epu16(fv, fuInv), wd = _mm256_mulhi_epu16(fv, fu);
      __m256i ab0, ab1, cd0, cd1;
      DsAvx2GatherPairs(pRow0, aCol, &ab0, &ab1);
      DsAvx2GatherPairs(pRow1, aCol, &cd0, &cd1);
      __m256i s0 = _mm256_add_epi32(_mm256_madd_epi16(ab0, _mm256_unpacklo_epi16(wa, wb)),
                                    _mm256_madd_epi16(cd0, _mm256_unpacklo_epi16(wc, wd)));
      __m256i s1 = _mm256_add_epi32(_mm256_madd_epi16(ab1, _mm256_unpackhi_epi16(wa, wb)),
                                    _mm256_madd_epi16(cd1, _mm256_unpackhi_epi16(wc, wd)));
      s0 = _mm256_srli_epi32(_mm256_add_epi32(_mm256_srli_epi32(s0, 14), kOne), 1);
      s1 = _mm256_srli_epi32(_mm256_add_epi32(_mm256_srli_epi32(s1, 14), kOne), 1);
      const __m256i v = _mm256_packs_epi32(s0, s1);
      const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + j), _mm256_castsi256_si128(b));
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
    pOut[iDstWidth - 1] = pRow0[uiX >> 16];
    uiY += uiStepY;
  }
  const uint8_t* pLastRow = pSrc + static_cast<intptr_t>(uiY >> 15) * iSrcStride;
  uint8_t* pOut = pDst + static_cast<intptr_t>(iDstHeight - 1) * iDstStride;
  uint32_t uiX = 1u << 15;
  for (int32_t j = 0; j < iDstWidth; ++j, uiX += uiStepX) pOut[j] = pLastRow[uiX >> 16];
}

RIVU_DS_AVX2 void BilinearChroma_avx2(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                      const uint8_t* pSrc, int32_t iSrcStride, uint32_t uiStepX, uint32_t uiStepY) {
  if (iDstWidth <= 0 || iDstHeight <= 0) return;
  const __m256i kOrder = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  uint32_t uiY = 1u << 14;
  for (int32_t i = 0; i < iDstHeight - 1; ++i) {
    const uint32_t uiFv = uiY & 0x7FFF;
    const __m256i fv = _mm256_set1_epi32(static_cast<int32_t>(uiFv));
    const __m256i fvInv = _mm256_set1_epi32(static_cast<int32_t>(32767 - uiFv));
    const uint8_t* pRow0 = pSrc + static_cast<intptr_t>(uiY >> 15) * iSrcStride;
    const uint8_t* pRow1 = pRow0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<intptr_t>(i) * iDstStride;
    uint32_t uiX = 1u << 14;
    int32_t j = 0;
    for (; j + 16 <= iDstWidth - 1; j += 16) {
      alignas(32) uint32_t aCol[16];
      alignas(32) uint32_t aWu[16];
      for (int32_t k = 0; k < 16; ++k, uiX += uiStepX) {
        const uint32_t uiFu = uiX & 0x7FFF;
        aCol[k] = uiX >> 15;
        aWu[k] = (32767 - uiFu) | (uiFu << 16);
      }
      const __m256i wu0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(aWu));
      const __m256i wu1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(aWu + 8));
      const __m256i v0 = DsAvx2Vertical(DsAvx2RowBlend(pRow0, aCol, wu0), DsAvx2RowBlend(pRow1, aCol, wu0), fvInv, fv);
      const __m256i v1 =
          DsAvx2Vertical(DsAvx2RowBlend(pRow0, aCol + 8, wu1), DsAvx2RowBlend(pRow1, aCol + 8, wu1), fvInv, fv);
      const __m256i w = _mm256_packus_epi32(v0, v1);
      const __m256i b = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w, w), kOrder);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(pOut + j), _mm256_castsi256_si128(b));
    }
    for (; j < iDstWidth - 1; ++j, uiX += uiStepX) {
      const uint64_t uiFu = uiX & 0x7FFF;
      const uint32_t uiCol = uiX >> 15;
      const uint64_t uiSum = pRow0[uiCol] * (32767 - uiFv) * (32767 - uiFu) + pRow0[uiCol + 1] * (32767 - uiFv) * uiFu +
                             pRow1[uiCol] * uiFv * (32767 - uiFu) + pRow1[uiCol + 1] * uiFv * uiFu;
      const uint64_t uiOut = (uiSum + (1u << 29)) >> 30;
      pOut[j] = static_cast<uint8_t>(uiOut > 255 ? 255 : uiOut);
    }
    pOut[iDstWidth - 1] = pRow0[uiX >> 15];
    uiY += uiStepY;
  }
  const uint8_t* pLastRow = pSrc + static_cast<intptr_t>(uiY >> 15) * iSrcStride;
  uint8_t* pOut = pDst + static_cast<intptr_t>(iDstHeight - 1) * iDstStride;
  uint32_t uiX = 1u << 14;
  for (int32_t j = 0; j < iDstWidth; ++j, uiX += uiStepX) pOut[j] = pLastRow[uiX >> 15];
}

}  // namespace RivuVP

#undef RIVU_DS_AVX2

#endif
