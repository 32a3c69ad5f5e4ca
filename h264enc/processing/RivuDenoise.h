#pragma once

// Denoising (method 2): smooths the picture about to be encoded in place,
// before any analysis. Luma gets an edge-preserving 3x3 filter whose
// neighbour weights fall with their difference to the centre; each chroma
// plane a fixed 5x5 weighted average. Both filter groups of eight samples,
// row by row from the top: a group reads the rows above as already
// filtered, the samples left of it as filtered by the group before, and
// computes its own eight from their values before the call.

#include <cstdint>

#include "h264enc/processing/RivuVpInterface.h"

namespace RivuVP {

// Filters the eight samples pSample[0..7] in place; the 3x3 (luma) or 5x5
// (chroma) windows around them must be readable.
using PDenoiseGroupFunc = void (*)(uint8_t* pSample, int32_t iStride);

void DenoiseLumaFilter8Ref(uint8_t* pSample, int32_t iStride);
void DenoiseChromaFilter8Ref(uint8_t* pSample, int32_t iStride);
// One sample: (4 centre + 2 (up + down + left + right) + corners) >> 4.
void DenoiseGaussian3x3(uint8_t* pSample, int32_t iStride);

struct SDenoiseKernels {
  PDenoiseGroupFunc pfLumaFilter8;
  PDenoiseGroupFunc pfChromaFilter8;
};

// The kernels for a CPU feature word: the SSE2 forms when it has SSE2.
void InitDenoiseKernels(SDenoiseKernels* pKernels, uint32_t uiCpuFlags);

// Whole planes: luma keeps `iMargin` rows and columns at each border,
// chroma two; a chroma plane of height 4 or less is left alone.
void DenoiseLumaPlane(const SDenoiseKernels& kKernels, uint8_t* pPlane, int32_t iWidth, int32_t iHeight,
                      int32_t iStride, int32_t iMargin);
void DenoiseChromaPlane(const SDenoiseKernels& kKernels, uint8_t* pPlane, int32_t iWidth, int32_t iHeight,
                        int32_t iStride);

class CDenoiser : public IStrategy {
 public:
  explicit CDenoiser(uint32_t uiCpuFlags);

  // Filters the source's three planes in place (the destination is not
  // used): -2 with nothing changed when a plane pointer is null, else 0.
  int32_t Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pDst) override;

 private:
  uint16_t m_uiMargin = 1;
  uint8_t m_uiPlaneMask = 7;  // bit 0 luma, bits 1 and 2 the chroma planes
  SDenoiseKernels m_sKernels{};
  uint32_t m_uiCpuFlags;
};

}  // namespace RivuVP
