/*
 * Smooths the planes of a picture in place: luma with a 3x3 filter that spares edges, chroma with
 * a fixed 5x5 window. The plane functions walk the rows in groups of eight samples through the
 * selected kernels and finish each row with a plain 3x3 Gaussian. Because the output replaces the
 * input, later rows and groups read samples that are already filtered. A border is left untouched
 * so that the windows stay inside the plane.
 */
#include "h264enc/processing/RivuDenoise.h"

#include <cstdlib>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/common/x86/x86_denoise_kernels.h"

namespace RivuVP {

namespace {

// Equals the reach of the 5x5 window, so its outermost taps still fall on plane samples.
constexpr int32_t kChromaMargin = 2;

// Rows -2..+2 of the chroma window, columns -2..+2; the weights sum to 64.
constexpr int32_t kChromaWeights[5][5] = {
    {1, 1, 2, 1, 1}, {1, 2, 4, 2, 1}, {2, 4, 20, 4, 2}, {1, 2, 4, 2, 1}, {1, 1, 2, 1, 1},
};

}  // namespace

// Neighbours weigh less the more they differ from the centre, and the centre takes what is left of
// 256. Eight equal neighbours weigh 32 each and leave it nothing. For a centre of 100 and
// neighbours of 116 each weight is 8, so the result is (192 * 100 + 64 * 116) >> 8 = 104.
void DenoiseLumaFilter8Ref(uint8_t* pSample, int32_t iStride) {
  uint8_t aOut[8];
  for (int32_t i = 0; i < 8; ++i) {
    const uint8_t* pCentre = pSample + i;
    const int32_t c = *pCentre;
    int32_t iWeights = 0;
    int32_t iWeighted = 0;
    for (int32_t dy = -1; dy <= 1; ++dy) {
      for (int32_t dx = -1; dx <= 1; ++dx) {
        if (dx == 0 && dy == 0) continue;
        const int32_t n = pCentre[dy * iStride + dx];
        const int32_t d = 32 - std::abs(n - c);
        // Squaring would turn a large negative value into a large weight, so differences above 32
        // are dropped first.
        if (d < 0) continue;
        const int32_t w = (d * d) >> 5;
        iWeights += w;
        iWeighted += w * n;
      }
    }
    aOut[i] = static_cast<uint8_t>(((256 - iWeights) * c + iWeighted) >> 8);
  }
  // Written back only after all eight are computed, so that samples of one group do not see each
  // other's filtered values.
  for (int32_t i = 0; i < 8; ++i) pSample[i] = aOut[i];
}

void DenoiseChromaFilter8Ref(uint8_t* pSample, int32_t iStride) {
  uint8_t aOut[8];
  for (int32_t i = 0; i < 8; ++i) {
    int32_t iSum = 0;
    for (int32_t dy = -2; dy <= 2; ++dy) {
      const uint8_t* pRow = pSample + i + dy * iStride;
      for (int32_t dx = -2; dx <= 2; ++dx) iSum += kChromaWeights[dy + 2][dx + 2] * pRow[dx];
    }
    aOut[i] = static_cast<uint8_t>(iSum >> 6);
  }
  for (int32_t i = 0; i < 8; ++i) pSample[i] = aOut[i];
}

void DenoiseGaussian3x3(uint8_t* pSample, int32_t iStride) {
  const uint8_t* pUp = pSample - iStride;
  const uint8_t* pDown = pSample + iStride;
  const int32_t iCross = pUp[0] + pDown[0] + pSample[-1] + pSample[1];
  const int32_t iCorners = pUp[-1] + pUp[1] + pDown[-1] + pDown[1];
  *pSample = static_cast<uint8_t>((4 * pSample[0] + 2 * iCross + iCorners) >> 4);
}

// The portable kernels are set first, so both pointers are valid whatever the feature word says.
void InitDenoiseKernels(SDenoiseKernels* pKernels, uint32_t uiCpuFlags) {
  pKernels->pfLumaFilter8 = &DenoiseLumaFilter8Ref;
  pKernels->pfChromaFilter8 = &DenoiseChromaFilter8Ref;
#if defined(__x86_64__) || defined(__i386__)
  if ((uiCpuFlags & RivuCommon::RIVU_CPU_SSE2) != 0) {
    pKernels->pfLumaFilter8 = &RivuCommon::DenoiseLumaFilter8_sse2;
    pKernels->pfChromaFilter8 = &RivuCommon::DenoiseChromaFilter8_sse2;
  }
#else
  (void)uiCpuFlags;
#endif
}

// iMargin must be at least 1, because both filters read one sample beyond the position on every
// side.
void DenoiseLumaPlane(const SDenoiseKernels& kKernels, uint8_t* pPlane, int32_t iWidth, int32_t iHeight,
                      int32_t iStride, int32_t iMargin) {
  for (int32_t y = iMargin; y < iHeight - iMargin; ++y) {
    uint8_t* pRow = pPlane + static_cast<intptr_t>(y) * iStride;
    int32_t x = iMargin;
    for (; x < iWidth - iMargin - 7; x += 8) kKernels.pfLumaFilter8(pRow + x, iStride);
    for (; x < iWidth - iMargin; ++x) DenoiseGaussian3x3(pRow + x, iStride);
  }
}

void DenoiseChromaPlane(const SDenoiseKernels& kKernels, uint8_t* pPlane, int32_t iWidth, int32_t iHeight,
                        int32_t iStride) {
  for (int32_t y = kChromaMargin; y < iHeight - kChromaMargin; ++y) {
    uint8_t* pRow = pPlane + static_cast<intptr_t>(y) * iStride;
    int32_t x = kChromaMargin;
    // The 9 is 7 further samples of the group plus the margin of 2: at width 20 the groups start
    // at 2 and 10, and the last one reads up to column 19.
    for (; x < iWidth - 9; x += 8) kKernels.pfChromaFilter8(pRow + x, iStride);
    for (; x < iWidth - kChromaMargin; ++x) DenoiseGaussian3x3(pRow + x, iStride);
  }
}

CDenoiser::CDenoiser(uint32_t uiCpuFlags) : m_uiCpuFlags(uiCpuFlags) {
  m_iMethodId = METHOD_DENOISE;
  InitDenoiseKernels(&m_sKernels, m_uiCpuFlags);
}

int32_t CDenoiser::Process(int32_t, SPixelMap* pSrc, SPixelMap*) {
  // All three planes are required, even those whose mask bit is clear.
  if (pSrc == nullptr || pSrc->pPlane[0] == nullptr || pSrc->pPlane[1] == nullptr || pSrc->pPlane[2] == nullptr) {
    return RET_INVALIDPARAM;
  }
  const int32_t iWidth = pSrc->sRect.iWidth;
  const int32_t iHeight = pSrc->sRect.iHeight;
  if ((m_uiPlaneMask & 1) != 0) {
    DenoiseLumaPlane(m_sKernels, pSrc->pPlane[0], iWidth, iHeight, pSrc->iStride[0], m_uiMargin);
  }
  // Bit p of the mask enables plane p; the chroma planes have half the luma width and height.
  for (int32_t p = 1; p < 3; ++p) {
    if ((m_uiPlaneMask & (1 << p)) == 0) continue;
    DenoiseChromaPlane(m_sKernels, pSrc->pPlane[p], iWidth >> 1, iHeight >> 1, pSrc->iStride[p]);
  }
  return RET_SUCCESS;
}

}  // namespace RivuVP
