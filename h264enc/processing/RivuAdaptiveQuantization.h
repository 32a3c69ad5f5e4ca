#pragma once

// Adaptive quantisation (method 8): one QP offset per 16x16 macroblock of a
// camera picture from how textured it is (variance of its samples) and how
// much it moved (variance of its absolute differences to the reference).
// Busier macroblocks than the frame average get a higher QP, flatter ones
// a lower one; in mode 0 a macroblock that moves well below the average
// motion gets a further reduction, mode 1 also raises fast movers. All in
// 64-bit fixed point. Called through the framework, which serialises the
// calls.

#include <cstdint>

#include "h264enc/processing/RivuVaaCalculation.h"
#include "h264enc/processing/RivuVpInterface.h"

namespace RivuVP {

struct SMotionTexture {
  uint16_t uiMotion;
  uint16_t uiTexture;
};

// Per-macroblock arrays hold (width >> 4) * (height >> 4) entries in raster
// order; partial macroblocks at the right and bottom edges have none.
struct SAdaptiveQuantControl {
  int32_t iAqMode;                        // 0 or 1
  SVaaStatistics* pStatistics;            // used when computed for the same pair
  SMotionTexture* pMotionTextureUnit;     // written by Process
  int8_t* pMotionTextureIndexToDeltaQp;   // written by Process
  int32_t iAverageDeltaQp;                // hundredths of a QP step; Get returns it
};

// One macroblock's measures: (reference, its stride, current, its stride).
using PMotionTextureFunc = void (*)(const uint8_t* pRef, int32_t iRefStride, const uint8_t* pCur, int32_t iCurStride,
                                    SMotionTexture* pOut);
void MotionTexture16x16Ref(const uint8_t* pRef, int32_t iRefStride, const uint8_t* pCur, int32_t iCurStride,
                           SMotionTexture* pOut);
// The measure kernel for a CPU feature word.
PMotionTextureFunc SelectMotionTextureKernel(uint32_t uiCpuFlags);

class CAdaptiveQuantization : public IStrategy {
 public:
  explicit CAdaptiveQuantization(uint32_t uiCpuFlags);

  // pSrc: current picture, pRef: reference (luma planes and strides; the
  // current picture's size). 0; -2 with nothing written when the arrays of
  // the last Set or a luma plane are missing or the picture holds no whole
  // macroblock.
  int32_t Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pRef) override;
  // Get writes only iAverageDeltaQp; both -2 for null.
  int32_t Get(int32_t iType, void* pParam) override;
  int32_t Set(int32_t iType, void* pParam) override;

 private:
  PMotionTextureFunc m_pfMotionTexture;
  uint32_t m_uiCpuFlags;
  SAdaptiveQuantControl m_sControl{};
  int32_t m_iAverageDeltaQp = 0;
};

}  // namespace RivuVP
