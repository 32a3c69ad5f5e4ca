#pragma once

// Downsampling (method 5): scales a 4:2:0 picture to a smaller size. Exact
// halves, quarters and thirds average 2x2 blocks; any other ratio is
// bilinear in fixed point. Large reductions halve step by step through two
// sets of intermediate planes allocated once at construction.

#include <cstdint>

#include "h264enc/processing/RivuVpInterface.h"

namespace RivuVP {

// Half and quarter: (dst, dst stride, src, src stride, src width, src height).
using PHalfDownsampleFunc = void (*)(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                                     int32_t iSrcWidth, int32_t iSrcHeight);
// One third: (dst, dst stride, src, src stride, src width, dst height).
using POneThirdDownsampleFunc = void (*)(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                                         int32_t iSrcWidth, int32_t iDstHeight);
using PGeneralDownsampleFunc = void (*)(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                        const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth,
                                        int32_t iSrcHeight);

struct SDownsampleKernels {
  PHalfDownsampleFunc pfHalf32;
  PHalfDownsampleFunc pfHalf16;
  POneThirdDownsampleFunc pfOneThird;
  PHalfDownsampleFunc pfQuarter;
  PGeneralDownsampleFunc pfGeneralLuma;
  PGeneralDownsampleFunc pfGeneralChroma;
};

// Reference kernels. The half forms produce whole groups of 32 (or 16)
// outputs per row: callers size rows for the rounded width.
void DownsampleHalfRef(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth,
                       int32_t iSrcHeight);
void DownsampleQuarterRef(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                          int32_t iSrcWidth, int32_t iSrcHeight);
void DownsampleOneThirdRef(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride,
                           int32_t iSrcWidth, int32_t iDstHeight);
void GeneralBilinearFastDownsampleRef(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                      const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth,
                                      int32_t iSrcHeight);
void GeneralBilinearAccurateDownsampleRef(uint8_t* pDst, int32_t iDstStride, int32_t iDstWidth, int32_t iDstHeight,
                                          const uint8_t* pSrc, int32_t iSrcStride, int32_t iSrcWidth,
                                          int32_t iSrcHeight);

// The kernels for a CPU feature word (portable forms until SIMD ones exist).
void InitDownsampleKernels(SDownsampleKernels* pKernels, uint32_t uiCpuFlags);

class CDownsampling : public IStrategy {
 public:
  explicit CDownsampling(uint32_t uiCpuFlags);
  ~CDownsampling() override;
  CDownsampling(const CDownsampling&) = delete;
  CDownsampling& operator=(const CDownsampling&) = delete;

  // -2 unless the destination is smaller in both directions; else 0.
  int32_t Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pDst) override;

 private:
  void DownsampleHalfPlane(uint8_t* pDst, int32_t iDstStride, const uint8_t* pSrc, int32_t iSrcStride, int32_t iWidth,
                           int32_t iHeight) const;
  void StepwiseDownsample(const SPixelMap& kSrc, const SPixelMap& kDst);
  void DirectDownsample(const SPixelMap& kSrc, const SPixelMap& kDst);

  SDownsampleKernels m_sKernels{};
  [[maybe_unused]] uint32_t m_uiCpuFlags;
  uint8_t* m_pTempPlanes[2][3] = {};
  bool m_bNoTempPlanes = false;
};

}  // namespace RivuVP
