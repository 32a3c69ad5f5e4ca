/*
 * Scales a planar 4:2:0 picture down, treating luma and the two half-size chroma planes
 * separately. Process checks both pictures, then takes one of two routes: repeated halving, whose
 * results pass between two sets of temporary planes until a last step writes the destination, or
 * one kernel straight from source to destination. The temporary planes belong to the object and
 * are reused from call to call, so two Process calls on one object must not overlap in time.
 */
#include "h264enc/processing/RivuDownsampling.h"

#include <algorithm>

namespace RivuVP {

namespace {

constexpr int32_t kTempLumaWidth = 1920;
constexpr int32_t kTempLumaHeight = 1088;
// Room for one halved picture: a width of at most 1920 rounded up to 32 stays within 1920, and a
// chroma width of at most 960 stays within 960, so the strides StepwiseDownsample picks fit.
constexpr size_t kTempLumaBytes = static_cast<size_t>(kTempLumaWidth) * kTempLumaHeight;
constexpr size_t kTempChromaBytes = kTempLumaBytes / 4;

// Rounds up twice, first within each pair and then between the pairs, so the result can exceed a
// single rounded average: 0, 1, 0, 0 gives 1 and 0, then 1, where (sum + 2) >> 2 would give 0.
inline uint8_t Average4(uint32_t uiA, uint32_t uiB, uint32_t uiC, uint32_t uiD) {
  return static_cast<uint8_t>((((uiA + uiB + 1) >> 1) + ((uiC + uiD + 1) >> 1) + 1) >> 1);
}

// Output (x, y) averages the 2x2 block at (iStep * x, iStep * y).
void AverageBlocks(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride, int32_t iDstWidth,
                   int32_t iDstHeight, int32_t iStep) {
  for (int32_t y = 0; y < iDstHeight; ++y) {
    const uint8_t* pRow0 = pSrc + static_cast<ptrdiff_t>(y) * iStep * iSrcStride;
    const uint8_t* pRow1 = pRow0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<ptrdiff_t>(y) * iDstStride;
    for (int32_t x = 0; x < iDstWidth; ++x) {
      // With a step of 3 or 4 the columns and rows beyond the first two of each block are skipped,
      // not averaged: at step 4, output 5 reads columns 20 and 21.
      const int32_t iCol = x * iStep;
      pOut[x] = Average4(pRow0[iCol], pRow0[iCol + 1], pRow1[iCol], pRow1[iCol + 1]);
    }
  }
}

// Fixed-point step of a source/destination ratio with iFracBits fraction bits.
inline uint32_t ScaleStep(int32_t iSrcSize, int32_t iDstSize, int32_t iFracBits) {
  // Callers return early on a destination size of zero or less, so the divisor is positive. 1920
  // to 1280 with 16 fraction bits gives 1.5 * 65536 = 98304.
  const float fRatio = static_cast<float>(iSrcSize) / static_cast<float>(iDstSize);
  const float fScaled = fRatio * static_cast<float>(1 << iFracBits);
  return static_cast<uint32_t>(static_cast<double>(fScaled) + 0.5);
}

}  // namespace

void DownsampleHalfRef(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth,
                       int32_t iSrcHeight) {
  AverageBlocks(pDst, iDstStride, pSrc, iSrcStride, iSrcWidth >> 1, iSrcHeight >> 1, 2);
}

void DownsampleQuarterRef(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                          int32_t iSrcWidth, int32_t iSrcHeight) {
  AverageBlocks(pDst, iDstStride, pSrc, iSrcStride, iSrcWidth >> 2, iSrcHeight >> 2, 4);
}

void DownsampleOneThirdRef(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                           int32_t iSrcWidth, int32_t iDstHeight) {
  AverageBlocks(pDst, iDstStride, pSrc, iSrcStride, iSrcWidth / 3, iDstHeight, 3);
}

// Walks source positions in fixed point, 16 fraction bits across and 15 down, and cuts each of the
// four weights to 15 bits so that the weighted sum fits in 32 bits. The right column and bottom
// row are copied from a single sample instead of being blended.
void GeneralBilinearFastDownsampleRef(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                      const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth,
                                      int32_t iSrcHeight) {
  if (iDstWidth <= 0 || iDstHeight <= 0) return;
  const uint32_t uiStepX = ScaleStep(iSrcWidth, iDstWidth, 16);
  const uint32_t uiStepY = ScaleStep(iSrcHeight, iDstHeight, 15);
  uint32_t uiY = 1u << 14;
  for (int32_t i = 0; i < iDstHeight - 1; ++i) {
    const uint32_t uiFv = uiY & 0x7FFF;
    const uint8_t* pRow0 = pSrc + static_cast<ptrdiff_t>(uiY >> 15) * iSrcStride;
    const uint8_t* pRow1 = pRow0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<ptrdiff_t>(i) * iDstStride;
    uint32_t uiX = 1u << 15;
    for (int32_t j = 0; j < iDstWidth - 1; ++j) {
      const uint32_t uiFu = uiX & 0xFFFF;
      const uint32_t uiCol = uiX >> 16;
      const uint32_t uiWa = ((32767 - uiFv) * (65535 - uiFu)) >> 16;
      const uint32_t uiWb = ((32767 - uiFv) * uiFu) >> 16;
      const uint32_t uiWc = (uiFv * (65535 - uiFu)) >> 16;
      const uint32_t uiWd = (uiFv * uiFu) >> 16;
      const uint32_t uiSum = pRow0[uiCol] * uiWa + pRow0[uiCol + 1] * uiWb + pRow1[uiCol] * uiWc +
                             pRow1[uiCol + 1] * uiWd;
      // Drops 15 fraction bits with rounding. With both fractions at one half the weights are
      // 8191, 8191, 8191 and 8192; four samples of 200 sum to 6553000, which becomes 399, then 400
      // >> 1 = 200.
      pOut[j] = static_cast<uint8_t>(std::min<uint32_t>(((uiSum >> 14) + 1) >> 1, 255));
      uiX += uiStepX;
    }
    // The right neighbour may lie outside the row here: from 10 to 9 samples the last position is
    // about 9.39, so blending would need column 10. The vertical fraction is ignored as well.
    pOut[iDstWidth - 1] = pRow0[uiX >> 16];
    uiY += uiStepY;
  }
  const uint8_t* pLastRow = pSrc + static_cast<ptrdiff_t>(uiY >> 15) * iSrcStride;
  uint8_t* pOut = pDst + static_cast<ptrdiff_t>(iDstHeight - 1) * iDstStride;
  uint32_t uiX = 1u << 15;
  for (int32_t j = 0; j < iDstWidth; ++j) {
    pOut[j] = pLastRow[uiX >> 16];
    uiX += uiStepX;
  }
}

// Differs from the fast form in keeping 15 fraction bits on both axes and the full 30-bit weight
// products, rounding just once at the end; the sum can approach 255 * 2^30, hence the 64-bit
// fractions.
void GeneralBilinearAccurateDownsampleRef(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                          const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth,
                                          int32_t iSrcHeight) {
  if (iDstWidth <= 0 || iDstHeight <= 0) return;
  const uint32_t uiStepX = ScaleStep(iSrcWidth, iDstWidth, 15);
  const uint32_t uiStepY = ScaleStep(iSrcHeight, iDstHeight, 15);
  uint32_t uiY = 1u << 14;
  for (int32_t i = 0; i < iDstHeight - 1; ++i) {
    const uint64_t uiFv = uiY & 0x7FFF;
    const uint8_t* pRow0 = pSrc + static_cast<ptrdiff_t>(uiY >> 15) * iSrcStride;
    const uint8_t* pRow1 = pRow0 + iSrcStride;
    uint8_t* pOut = pDst + static_cast<ptrdiff_t>(i) * iDstStride;
    uint32_t uiX = 1u << 14;
    for (int32_t j = 0; j < iDstWidth - 1; ++j) {
      const uint64_t uiFu = uiX & 0x7FFF;
      const uint32_t uiCol = uiX >> 15;
      const uint64_t uiSum = pRow0[uiCol] * (32767 - uiFv) * (32767 - uiFu) + pRow0[uiCol + 1] * (32767 - uiFv) * uiFu +
                             pRow1[uiCol] * uiFv * (32767 - uiFu) + pRow1[uiCol + 1] * uiFv * uiFu;
      pOut[j] = static_cast<uint8_t>(std::min<uint64_t>((uiSum + (1u << 29)) >> 30, 255));
      uiX += uiStepX;
    }
    pOut[iDstWidth - 1] = pRow0[uiX >> 15];
    uiY += uiStepY;
  }
  const uint8_t* pLastRow = pSrc + static_cast<ptrdiff_t>(uiY >> 15) * iSrcStride;
  uint8_t* pOut = pDst + static_cast<ptrdiff_t>(iDstHeight - 1) * iDstStride;
  uint32_t uiX = 1u << 14;
  for (int32_t j = 0; j < iDstWidth; ++j) {
    pOut[j] = pLastRow[uiX >> 15];
    uiX += uiStepX;
  }
}

void InitDownsampleKernels(SDownsampleKernels* pKernels, uint32_t /*uiCpuFlags*/) {
  pKernels->pfHalf32 = DownsampleHalfRef;
  pKernels->pfHalf16 = DownsampleHalfRef;
  pKernels->pfOneThird = DownsampleOneThirdRef;
  pKernels->pfQuarter = DownsampleQuarterRef;
  pKernels->pfGeneralLuma = GeneralBilinearFastDownsampleRef;
  pKernels->pfGeneralChroma = GeneralBilinearAccurateDownsampleRef;
}

CDownsampling::CDownsampling(uint32_t uiCpuFlags) : m_uiCpuFlags(uiCpuFlags) {
  m_iMethodId = METHOD_DOWNSAMPLE;
  InitDownsampleKernels(&m_sKernels, uiCpuFlags);
  for (auto& pSet : m_pTempPlanes) {
    pSet[0] = static_cast<uint8_t*>(VpAlignedAlloc(kTempLumaBytes));
    pSet[1] = static_cast<uint8_t*>(VpAlignedAlloc(kTempChromaBytes));
    pSet[2] = static_cast<uint8_t*>(VpAlignedAlloc(kTempChromaBytes));
    m_bNoTempPlanes = m_bNoTempPlanes || pSet[0] == nullptr || pSet[1] == nullptr || pSet[2] == nullptr;
  }
  // All or nothing: whatever was allocated is released, and Process then takes the direct route
  // for every size.
  if (m_bNoTempPlanes) {
    for (auto& pSet : m_pTempPlanes) {
      for (uint8_t*& pPlane : pSet) {
        VpAlignedFree(pPlane);
        pPlane = nullptr;
      }
    }
  }
}

CDownsampling::~CDownsampling() {
  for (auto& pSet : m_pTempPlanes) {
    for (uint8_t*& pPlane : pSet) {
      VpAlignedFree(pPlane);
      pPlane = nullptr;
    }
  }
}

// The grouped kernels produce whole groups of 32 (or 16) outputs per row and
// read the matching source columns. A caller's plane whose stride has no
// room for the rounded width gets the exact width instead, so no row
// overruns its stride and the last row never reads past the plane.
void CDownsampling::DownsampleHalfPlane(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                                        int32_t iWidth, int32_t iHeight) const {
  iWidth &= ~1;
  const bool bStride32 = (iSrcStride & 31) == 0;
  const int32_t iRounded = bStride32 ? ((iWidth + 30) & ~31) : ((iWidth + 14) & ~15);
  // Source width 100 with stride 128 rounds to 128 and yields 64 outputs, the surplus landing in
  // the padding of the destination row. With a destination stride of 50 those 64 would run into
  // the next row, so 100 is used.
  const int32_t iKernelWidth = (iRounded <= iSrcStride && (iRounded >> 1) <= iDstStride) ? iRounded : iWidth;
  (bStride32 ? m_sKernels.pfHalf32 : m_sKernels.pfHalf16)(pDst, iDstStride, pSrc, iSrcStride, iKernelWidth, iHeight);
}

int32_t CDownsampling::Process(int32_t, SPixelMap* pSrc, SPixelMap* pDst) {
  if (pSrc == nullptr || pDst == nullptr) return RET_INVALIDPARAM;
  const int32_t iSrcWidth = pSrc->sRect.iWidth;
  const int32_t iSrcHeight = pSrc->sRect.iHeight;
  const int32_t iDstWidth = pDst->sRect.iWidth;
  const int32_t iDstHeight = pDst->sRect.iHeight;
  if (iDstWidth >= iSrcWidth || iDstHeight >= iSrcHeight) return RET_INVALIDPARAM;
  if (iDstWidth <= 0 || iDstHeight <= 0) return RET_INVALIDPARAM;
  for (int32_t i = 0; i < 3; ++i) {
    if (pSrc->pPlane[i] == nullptr || pDst->pPlane[i] == nullptr) return RET_INVALIDPARAM;
  }
  // The first halved picture must fit the temporary planes: 3840x2160 gives 1920x1080 and goes
  // stepwise, while 2160x3840 gives 1920 rows, more than 1088, and goes direct.
  if ((iSrcWidth >> 1) <= kTempLumaWidth && (iSrcHeight >> 1) <= kTempLumaHeight && !m_bNoTempPlanes) {
    StepwiseDownsample(*pSrc, *pDst);
  } else {
    DirectDownsample(*pSrc, *pDst);
  }
  return RET_SUCCESS;
}

// Halves while the result stays larger than the destination on both axes, then finishes with an
// exact halving or a bilinear pass. 1920x1080 to 480x270 takes two halvings; 1280x720 to 400x225
// halves once to 640x360 and is then interpolated, as 320 would be too narrow.
void CDownsampling::StepwiseDownsample(const SPixelMap& kSrc, const SPixelMap& kDst) {
  const int32_t iDstWidth = kDst.sRect.iWidth;
  const int32_t iDstHeight = kDst.sRect.iHeight;
  const uint8_t* pCur[3] = {kSrc.pPlane[0], kSrc.pPlane[1], kSrc.pPlane[2]};
  int32_t iCurStride[3] = {kSrc.iStride[0], kSrc.iStride[1], kSrc.iStride[2]};
  int32_t iCurWidth = kSrc.sRect.iWidth;
  int32_t iCurHeight = kSrc.sRect.iHeight;
  int32_t iHalfWidth = iCurWidth >> 1;
  int32_t iHalfHeight = iCurHeight >> 1;
  int32_t iNextSet = 0;
  for (;;) {
    // Only the caller's strides can fail this, since the temporary strides are multiples of 32. If
    // they do, the first pass goes straight to the bilinear kernels at the full ratio.
    const bool bChromaAligned = (iCurStride[1] & 15) == 0 && (iCurStride[2] & 15) == 0;
    if (bChromaAligned && iHalfWidth == iDstWidth && iHalfHeight == iDstHeight) {
      DownsampleHalfPlane(kDst.pPlane[0], kDst.iStride[0], pCur[0], iCurStride[0], iCurWidth, iCurHeight);
      for (int32_t i = 1; i < 3; ++i) {
        DownsampleHalfPlane(kDst.pPlane[i], kDst.iStride[i], pCur[i], iCurStride[i], iCurWidth >> 1,
                            iCurHeight >> 1);
      }
      return;
    }
    if (bChromaAligned && iHalfWidth > iDstWidth && iHalfHeight > iDstHeight) {
      // The set being written is never the one pCur points into, because iNextSet flips after each
      // halving.
      uint8_t* const* pSet = m_pTempPlanes[iNextSet];
      // Rounded so that DownsampleHalfPlane has room for its widened rows; a half width of 500
      // gets a stride of 512.
      const int32_t iLumaStride = (iHalfWidth + 31) & ~31;
      const int32_t iChromaStride = ((iHalfWidth >> 1) + 31) & ~31;
      DownsampleHalfPlane(pSet[0], iLumaStride, pCur[0], iCurStride[0], iCurWidth, iCurHeight);
      for (int32_t i = 1; i < 3; ++i) {
        DownsampleHalfPlane(pSet[i], iChromaStride, pCur[i], iCurStride[i], iCurWidth >> 1, iCurHeight >> 1);
      }
      for (int32_t i = 0; i < 3; ++i) pCur[i] = pSet[i];
      iCurStride[0] = iLumaStride;
      iCurStride[1] = iCurStride[2] = iChromaStride;
      iCurWidth = iHalfWidth;
      iCurHeight = iHalfHeight;
      iHalfWidth >>= 1;
      iHalfHeight >>= 1;
      iNextSet ^= 1;
      continue;
    }
    m_sKernels.pfGeneralLuma(kDst.pPlane[0], kDst.iStride[0], iDstWidth, iDstHeight, pCur[0], iCurStride[0],
                             iCurWidth, iCurHeight);
    for (int32_t i = 1; i < 3; ++i) {
      m_sKernels.pfGeneralChroma(kDst.pPlane[i], kDst.iStride[i], iDstWidth >> 1, iDstHeight >> 1, pCur[i],
                                 iCurStride[i], iCurWidth >> 1, iCurHeight >> 1);
    }
    return;
  }
}

// Makes the reduction in a single pass. The exact ratios are compared on truncated sizes and tried
// before the bilinear kernels, which take any remaining ratio, including a halving whose chroma
// strides are not multiples of 16.
void CDownsampling::DirectDownsample(const SPixelMap& kSrc, const SPixelMap& kDst) {
  const int32_t iSrcWidth = kSrc.sRect.iWidth;
  const int32_t iSrcHeight = kSrc.sRect.iHeight;
  const int32_t iDstWidth = kDst.sRect.iWidth;
  const int32_t iDstHeight = kDst.sRect.iHeight;
  const bool bChromaAligned = (kSrc.iStride[1] & 15) == 0 && (kSrc.iStride[2] & 15) == 0;
  if (bChromaAligned && (iSrcWidth >> 1) == iDstWidth && (iSrcHeight >> 1) == iDstHeight) {
    DownsampleHalfPlane(kDst.pPlane[0], kDst.iStride[0], kSrc.pPlane[0], kSrc.iStride[0], iSrcWidth, iSrcHeight);
    for (int32_t i = 1; i < 3; ++i) {
      DownsampleHalfPlane(kDst.pPlane[i], kDst.iStride[i], kSrc.pPlane[i], kSrc.iStride[i], iSrcWidth >> 1,
                          iSrcHeight >> 1);
    }
  } else if ((iSrcWidth >> 2) == iDstWidth && (iSrcHeight >> 2) == iDstHeight) {
    m_sKernels.pfQuarter(kDst.pPlane[0], kDst.iStride[0], kSrc.pPlane[0], kSrc.iStride[0], iSrcWidth, iSrcHeight);
    for (int32_t i = 1; i < 3; ++i) {
      m_sKernels.pfQuarter(kDst.pPlane[i], kDst.iStride[i], kSrc.pPlane[i], kSrc.iStride[i], iSrcWidth >> 1,
                           iSrcHeight >> 1);
    }
  } else if (iSrcWidth / 3 == iDstWidth && iSrcHeight / 3 == iDstHeight) {
    m_sKernels.pfOneThird(kDst.pPlane[0], kDst.iStride[0], kSrc.pPlane[0], kSrc.iStride[0], iSrcWidth, iDstHeight);
    // The kernel's own division by 3 agrees with the halved destination width: a source width of
    // 7690 gives 2563 luma outputs, and 3845 / 3 = 1281 equals 2563 >> 1.
    for (int32_t i = 1; i < 3; ++i) {
      m_sKernels.pfOneThird(kDst.pPlane[i], kDst.iStride[i], kSrc.pPlane[i], kSrc.iStride[i], iSrcWidth >> 1,
                            iDstHeight >> 1);
    }
  } else {
    m_sKernels.pfGeneralLuma(kDst.pPlane[0], kDst.iStride[0], iDstWidth, iDstHeight, kSrc.pPlane[0], kSrc.iStride[0],
                             iSrcWidth, iSrcHeight);
    for (int32_t i = 1; i < 3; ++i) {
      m_sKernels.pfGeneralChroma(kDst.pPlane[i], kDst.iStride[i], iDstWidth >> 1, iDstHeight >> 1, kSrc.pPlane[i],
                                 kSrc.iStride[i], iSrcWidth >> 1, iSrcHeight >> 1);
    }
  }
}

}  // namespace RivuVP
