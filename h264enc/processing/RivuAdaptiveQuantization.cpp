/*
 * Derives a QP offset for each 16x16 macroblock from how its motion and texture compare with the
 * frame averages. Set copies the control data, Process measures, averages and writes the offsets
 * into the caller's array, and Get returns the frame's mean offset. Set must come first, since the
 * arrays that Process fills are known only from there; both need an entry per macroblock. The
 * arithmetic is scaled integer throughout.
 */
#include "h264enc/processing/RivuAdaptiveQuantization.h"

#include <cstdlib>

namespace RivuVP {

namespace {

constexpr int64_t kAqAverageScale = 10000000;      // 10^7
constexpr int64_t kAqRatioScale = 100000000000;    // 10^11: ratio in units of 10^-4
constexpr int64_t kAqUnitRatio = 10000;
constexpr int64_t kAqRatioBias = 9910;
constexpr int64_t kAqDeltaScale = 58185;
constexpr int64_t kAqMotionWeight = 3000;           // the motion average counts 0.3
constexpr int64_t kAqTextureWeightMode0 = 10000;
constexpr int64_t kAqTextureWeightOther = 8750;

// Rounded division; a zero divisor divides by one.
int64_t AqRoundedDiv(int64_t x, int64_t y) { return y == 0 ? x / (y + 1) : (x + y / 2) / y; }

// 100 (r - 1) / (r + 0.991) in hundredths for a ratio r in units of 10^-4.
int64_t AqRatioToQp(int64_t iRatio) { return AqRoundedDiv((iRatio - kAqUnitRatio) * 100, iRatio + kAqRatioBias); }

// n must be above 0. A sum of 1 over 8160 macroblocks still gives 1225, so at ordinary sizes only
// a zero sum falls into the range replaced below; that replacement keeps the later divisors away
// from zero.
int64_t AqFrameAverage(int64_t iSum, int64_t n) {
  const int64_t iAverage = (iSum * kAqAverageScale + n / 2) / n;
  // An all-flat or all-still frame averages to one.
  return iAverage >= -10 && iAverage <= 10 ? kAqAverageScale : iAverage;
}

// Mean of squares minus squared mean over 256 samples. With half of them 10 and half 20, the sum
// is 3840 and the mean 15, the squares give 250, and the result is 250 - 225 = 25. For 8-bit
// samples it stays within 0 to 65025, so the cast loses nothing.
uint16_t AqVariance(int64_t iSquares, int64_t iSum) {
  const int64_t iMean = iSum >> 8;
  return static_cast<uint16_t>((iSquares >> 8) - iMean * iMean);
}

}  // namespace

// Motion is the variance of the absolute differences, not their size: if every pixel differs by 5,
// it is 0. The 16-bit sums suffice, as 256 * 255 is 65280.
void MotionTexture16x16Ref(const uint8_t* pRef, int32_t iRefStride, const uint8_t* pCur, int32_t iCurStride,
                           SMotionTexture* pOut) {
  uint16_t uiSumDiff = 0;
  uint16_t uiSumCur = 0;
  uint32_t uiSquareDiff = 0;
  uint32_t uiSquareCur = 0;
  for (int32_t y = 0; y < 16; ++y) {
    for (int32_t x = 0; x < 16; ++x) {
      const int32_t c = pCur[y * iCurStride + x];
      const int32_t d = std::abs(pRef[y * iRefStride + x] - c);
      uiSumDiff = static_cast<uint16_t>(uiSumDiff + d);
      uiSumCur = static_cast<uint16_t>(uiSumCur + c);
      uiSquareDiff += static_cast<uint32_t>(d * d);
      uiSquareCur += static_cast<uint32_t>(c * c);
    }
  }
  pOut->uiMotion = AqVariance(uiSquareDiff, uiSumDiff);
  pOut->uiTexture = AqVariance(uiSquareCur, uiSumCur);
}

PMotionTextureFunc SelectMotionTextureKernel(uint32_t) {
  // The SIMD measure kernel joins here with the other analysis kernels.
  return &MotionTexture16x16Ref;
}

CAdaptiveQuantization::CAdaptiveQuantization(uint32_t uiCpuFlags) : m_uiCpuFlags(uiCpuFlags) {
  m_iMethodId = METHOD_ADAPTIVE_QUANT;
  m_pfMotionTexture = SelectMotionTextureKernel(m_uiCpuFlags);
}

int32_t CAdaptiveQuantization::Set(int32_t, void* pParam) {
  if (pParam == nullptr) return RET_INVALIDPARAM;
  // Only the pointers are copied, so the caller's arrays must stay alive until Process is done.
  m_sControl = *static_cast<const SAdaptiveQuantControl*>(pParam);
  m_iAverageDeltaQp = m_sControl.iAverageDeltaQp;
  return RET_SUCCESS;
}

// Writes just the mean offset and leaves the other fields alone. Before a Process it is the value
// passed to Set, afterwards a mean in hundredths of a QP step.
int32_t CAdaptiveQuantization::Get(int32_t, void* pParam) {
  if (pParam == nullptr) return RET_INVALIDPARAM;
  static_cast<SAdaptiveQuantControl*>(pParam)->iAverageDeltaQp = m_iAverageDeltaQp;
  return RET_SUCCESS;
}

int32_t CAdaptiveQuantization::Process(int32_t, SPixelMap* pSrc, SPixelMap* pRef) {
  SMotionTexture* pMeasures = m_sControl.pMotionTextureUnit;
  int8_t* pDeltaQp = m_sControl.pMotionTextureIndexToDeltaQp;
  // Without the arrays of a Set or a picture there is nothing safe to do.
  if (pSrc == nullptr || pRef == nullptr || pSrc->pPlane[0] == nullptr || pRef->pPlane[0] == nullptr ||
      pMeasures == nullptr || pDeltaQp == nullptr) {
    return RET_INVALIDPARAM;
  }
  // Incomplete macroblocks at the right and bottom edges are left out: a height of 1080 gives 67
  // rows.
  const int32_t iMbCols = pSrc->sRect.iWidth >> 4;
  const int32_t iMbRows = pSrc->sRect.iHeight >> 4;
  if (iMbCols <= 0 || iMbRows <= 0) return RET_INVALIDPARAM;
  const uint8_t* pCur = pSrc->pPlane[0];
  const uint8_t* pRefLuma = pRef->pPlane[0];
  const int32_t iCurStride = pSrc->iStride[0];
  const int32_t iRefStride = pRef->iStride[0];
  const int64_t n = static_cast<int64_t>(iMbCols) * iMbRows;

  // Step 1: the measures, from the variance analysis when it compared
  // exactly these two pictures.
  const SVaaStatistics* pStat = m_sControl.pStatistics;
  const bool bFromStatistics = pStat != nullptr && pStat->pCurLuma == pCur && pStat->pRefLuma == pRefLuma &&
                               pStat->sad8x8 != nullptr && pStat->pSsd16x16 != nullptr &&
                               pStat->pSum16x16 != nullptr && pStat->pSumOfSquare16x16 != nullptr;
  int64_t iSumMotion = 0;
  int64_t iSumTexture = 0;
  for (int32_t y = 0; y < iMbRows; ++y) {
    for (int32_t x = 0; x < iMbCols; ++x) {
      const int32_t k = y * iMbCols + x;
      SMotionTexture& sUnit = pMeasures[k];
      if (bFromStatistics) {
        // The four 8x8 SADs add up to the sum of absolute differences that the kernel would
        // compute for the macroblock.
        const int64_t iSad = static_cast<int64_t>(pStat->sad8x8[k][0]) + pStat->sad8x8[k][1] + pStat->sad8x8[k][2] +
                             pStat->sad8x8[k][3];
        sUnit.uiMotion = AqVariance(pStat->pSsd16x16[k], iSad);
        sUnit.uiTexture = AqVariance(pStat->pSumOfSquare16x16[k], pStat->pSum16x16[k]);
      } else {
        const intptr_t iCurOffset = static_cast<intptr_t>(16 * y) * iCurStride + 16 * x;
        const intptr_t iRefOffset = static_cast<intptr_t>(16 * y) * iRefStride + 16 * x;
        m_pfMotionTexture(pRefLuma + iRefOffset, iRefStride, pCur + iCurOffset, iCurStride, &sUnit);
      }
      iSumMotion += sUnit.uiMotion;
      iSumTexture += sUnit.uiTexture;
    }
  }

  // Step 2: frame averages (scale 10^7), the motion one weighted by 0.3.
  const bool bMode0 = m_sControl.iAqMode == 0;
  // The smaller average raises every motion ratio: a macroblock of average motion gets about 3.33,
  // and only one below 0.3 of the average gets a negative motion term.
  const int64_t iAvgMotion = (AqFrameAverage(iSumMotion, n) * kAqMotionWeight + 5000) / 10000;
  const int64_t iTextureWeight = bMode0 ? kAqTextureWeightMode0 : kAqTextureWeightOther;
  const int64_t iAvgTexture = (AqFrameAverage(iSumTexture, n) * iTextureWeight + 5000) / 10000;

  // Step 3: the per-macroblock deltas in hundredths.
  int64_t iTotal = 0;
  for (int64_t k = 0; k < n; ++k) {
    // A value at 10^11 over an average at 10^7 gives the ratio in units of 10^-4.
    const int64_t iTextureRatio = AqRoundedDiv(pMeasures[k].uiTexture * kAqRatioScale, iAvgTexture);
    // Twice the weighted average texture is ratio 20000, which gives 33 and then 192 hundredths. A
    // flat macroblock has ratio 0, which gives -100 and then -581.
    int64_t iDelta = AqRatioToQp(iTextureRatio) * kAqDeltaScale / 10000;
    const int64_t iMotionRatio = AqRoundedDiv(pMeasures[k].uiMotion * kAqRatioScale, iAvgMotion);
    // Mode 1 adds this term with either sign, mode 0 only when negative, and other modes go by
    // texture alone.
    const int64_t iMotion = AqRatioToQp(iMotionRatio) * kAqDeltaScale;
    // Mode 0 only ever lowers the QP for motion.
    if (m_sControl.iAqMode == 1 || (bMode0 && iMotion < -1)) iDelta += iMotion / 10000;
    // Truncates towards zero, so 192 becomes 1 and -581 becomes -5. Each term stays within 581
    // either way, so the sum fits in 8 bits.
    pDeltaQp[k] = static_cast<int8_t>(iDelta / 100);
    // Summed before the truncation, so the mean keeps the fractions that the stored offsets lose.
    iTotal += iDelta;
  }
  m_iAverageDeltaQp = static_cast<int32_t>(iTotal / n);
  return RET_SUCCESS;
}

}  // namespace RivuVP
