/*
 * Gathers block statistics of the current luma plane against a reference in a single walk over the
 * macroblocks. One template holds the portable arithmetic and is instantiated for five sets of
 * outputs; the constructor picks the portable, SSE2 or AVX2 variant of the five. Set must come
 * first, as it supplies the flags and the caller's statistics record; Process then maps the flags
 * to one kernel, which writes straight into the arrays of that record.
 */
#include "h264enc/processing/RivuVaaCalculation.h"

#include <cstdlib>

#include "h264enc/common/RivuCpu.h"

namespace RivuVP {

namespace {

// What one pass over a macroblock computes; the kernels differ only in
// which of these they ask for.
enum : uint32_t { VAA_SUMS = 1, VAA_SSD = 2, VAA_BACKGROUND = 4 };

// One pass per kernel, instantiated per set so a kernel does only its work.
template <uint32_t uiWhat>
void VaaMacroblockPass(const SVaaKernelArgs& kArgs) {
  *kArgs.pFrameSadTotal = 0;
  // The shifts drop partial macroblocks: 1920x1080 gives 120 columns and 67 rows, so the last 8
  // rows add nothing, not even to the frame total.
  const int32_t iMbCols = kArgs.iWidth >> 4;
  const int32_t iMbRows = kArgs.iHeight >> 4;
  // Unsigned so the total wraps like the 32-bit sum it stands for.
  uint32_t uiFrameSad = 0;
  int32_t k = 0;
  for (int32_t iMbY = 0; iMbY < iMbRows; ++iMbY) {
    for (int32_t iMbX = 0; iMbX < iMbCols; ++iMbX, ++k) {
      const intptr_t iOrigin = static_cast<intptr_t>(16 * iMbY) * kArgs.iStride + 16 * iMbX;
      int32_t iSum = 0;
      int32_t iSquare = 0;
      int32_t iSsd = 0;
      for (int32_t q = 0; q < 4; ++q) {
        // Bit 1 of q selects the lower half and bit 0 the right half, so q = 2 starts 8 rows down
        // in column 0.
        const intptr_t iQuadrant = iOrigin + static_cast<intptr_t>(8 * (q >> 1)) * kArgs.iStride + 8 * (q & 1);
        int32_t iSad = 0;
        int32_t iDiff = 0;
        int32_t iMad = 0;
        for (int32_t y = 0; y < 8; ++y) {
          const uint8_t* pC = kArgs.pCur + iQuadrant + static_cast<intptr_t>(y) * kArgs.iStride;
          const uint8_t* pR = kArgs.pRef + iQuadrant + static_cast<intptr_t>(y) * kArgs.iStride;
          for (int32_t x = 0; x < 8; ++x) {
            const int32_t c = pC[x];
            const int32_t d = c - pR[x];
            const int32_t a = std::abs(d);
            iSad += a;
            if (uiWhat & VAA_BACKGROUND) {
              iDiff += d;
              if (a > iMad) iMad = a;
            }
            // Both sums fit 32 bits: 256 samples of 255 give 65,280 and, squared, 16,646,400.
            if (uiWhat & VAA_SUMS) {
              iSum += c;
              iSquare += c * c;
            }
            if (uiWhat & VAA_SSD) iSsd += d * d;
          }
        }
        kArgs.pSad8x8[k][q] = iSad;
        uiFrameSad += static_cast<uint32_t>(iSad);
        if (uiWhat & VAA_BACKGROUND) {
          kArgs.pSumOfDiff8x8[k][q] = iDiff;
          // The largest absolute difference of two 8-bit samples is 255, so the narrowing loses
          // nothing.
          kArgs.pMad8x8[k][q] = static_cast<uint8_t>(iMad);
        }
      }
      if (uiWhat & VAA_SUMS) {
        kArgs.pSum16x16[k] = iSum;
        kArgs.pSumOfSquare16x16[k] = iSquare;
      }
      if (uiWhat & VAA_SSD) kArgs.pSsd16x16[k] = iSsd;
    }
  }
  *kArgs.pFrameSadTotal = static_cast<int32_t>(uiFrameSad);
}

}  // namespace

// With no bit set the pass still writes the quadrant SADs and the frame total, which every set
// shares.
void VaaSad(const SVaaKernelArgs& kArgs) { VaaMacroblockPass<0>(kArgs); }
void VaaSadVariance(const SVaaKernelArgs& kArgs) { VaaMacroblockPass<VAA_SUMS>(kArgs); }
void VaaSadSsd(const SVaaKernelArgs& kArgs) { VaaMacroblockPass<VAA_SUMS | VAA_SSD>(kArgs); }
void VaaSadBackground(const SVaaKernelArgs& kArgs) { VaaMacroblockPass<VAA_BACKGROUND>(kArgs); }
void VaaSadSsdBackground(const SVaaKernelArgs& kArgs) { VaaMacroblockPass<VAA_SUMS | VAA_SSD | VAA_BACKGROUND>(kArgs); }

CVAACalculation::CVAACalculation(uint32_t uiCpuFlags)
    : m_pfVaaSadBackground(&VaaSadBackground),
      m_pfVaaSadSsdBackground(&VaaSadSsdBackground),
      m_pfVaaSad(&VaaSad),
      m_pfVaaSadVariance(&VaaSadVariance),
      m_pfVaaSadSsd(&VaaSadSsd),
      m_uiCpuFlags(uiCpuFlags) {
#if defined(__x86_64__) || defined(__i386__)
  // The five switch together, so one analysis never mixes levels.
  if (uiCpuFlags & RivuCommon::RIVU_CPU_SSE2) {
    m_pfVaaSadBackground = &VaaSadBackground_sse2;
    m_pfVaaSadSsdBackground = &VaaSadSsdBackground_sse2;
    m_pfVaaSad = &VaaSad_sse2;
    m_pfVaaSadVariance = &VaaSadVariance_sse2;
    m_pfVaaSadSsd = &VaaSadSsd_sse2;
  }
  // Tested after SSE2 so that on a CPU reporting both, the AVX2 kernels overwrite the earlier
  // choice.
  if (uiCpuFlags & RivuCommon::RIVU_CPU_AVX2) {
    m_pfVaaSadBackground = &VaaSadBackground_avx2;
    m_pfVaaSadSsdBackground = &VaaSadSsdBackground_avx2;
    m_pfVaaSad = &VaaSad_avx2;
    m_pfVaaSadVariance = &VaaSadVariance_avx2;
    m_pfVaaSadSsd = &VaaSadSsd_avx2;
  }
#endif
}

int32_t CVAACalculation::Set(int32_t, void* pParam) {
  const SVaaControl* pControl = static_cast<const SVaaControl*>(pParam);
  if (pControl == nullptr || pControl->pStatistics == nullptr) return RET_INVALIDPARAM;
  // The flags are copied but the statistics record is only pointed to, so it must outlive the
  // Process calls that follow.
  m_sControl = *pControl;
  return RET_SUCCESS;
}

int32_t CVAACalculation::Process(int32_t, SPixelMap* pSrc, SPixelMap* pRef) {
  if (pSrc == nullptr || pRef == nullptr || pSrc->pPlane[0] == nullptr || pRef->pPlane[0] == nullptr) {
    return RET_INVALIDPARAM;
  }
  SVaaStatistics* pStat = m_sControl.pStatistics;
  if (pStat == nullptr) return RET_INVALIDPARAM;
  // Later readers get the plane addresses, not the samples, so the planes must still be there when
  // they read.
  pStat->pCurLuma = pSrc->pPlane[0];
  pStat->pRefLuma = pRef->pPlane[0];
  SVaaKernelArgs sArgs{};
  sArgs.pCur = pSrc->pPlane[0];
  sArgs.pRef = pRef->pPlane[0];
  sArgs.iWidth = pSrc->sRect.iWidth;
  sArgs.iHeight = pSrc->sRect.iHeight;
  sArgs.iStride = pSrc->iStride[0];
  sArgs.pFrameSadTotal = &pStat->iFrameSadTotal;
  sArgs.pSad8x8 = pStat->sad8x8;
  sArgs.pSum16x16 = pStat->pSum16x16;
  sArgs.pSumOfSquare16x16 = pStat->pSumOfSquare16x16;
  sArgs.pSsd16x16 = pStat->pSsd16x16;
  sArgs.pSumOfDiff8x8 = pStat->pSumOfDiff8x8;
  sArgs.pMad8x8 = pStat->pMad8x8;
  // The order of the tests matters: bCalcVariance counts only when the other two flags are clear.
  // SSD alone already brings the two sums, because its kernel includes them. Arrays outside the
  // chosen set are left untouched by the portable kernels, while those inside it are written
  // without a null check.
  if (m_sControl.bCalcBackground && m_sControl.bCalcSsd) {
    m_pfVaaSadSsdBackground(sArgs);
  } else if (m_sControl.bCalcBackground) {
    m_pfVaaSadBackground(sArgs);
  } else if (m_sControl.bCalcSsd) {
    m_pfVaaSadSsd(sArgs);
  } else if (m_sControl.bCalcVariance) {
    m_pfVaaSadVariance(sArgs);
  } else {
    m_pfVaaSad(sArgs);
  }
  return RET_SUCCESS;
}

}  // namespace RivuVP
