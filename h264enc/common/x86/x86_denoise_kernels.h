#pragma once

// The x86 SIMD forms of the denoiser's group kernels (denoise_sse2.cpp),
// compiled for their set through function attributes. Each filters the
// eight samples at pSample in place and equals its portable form in
// processing/RivuDenoise.h bit for bit; it reads only the samples its
// portable form reads.

#include <cstdint>

namespace RivuCommon {

void DenoiseLumaFilter8_sse2(uint8_t* pSample, int32_t iStride);
void DenoiseChromaFilter8_sse2(uint8_t* pSample, int32_t iStride);

}  // namespace RivuCommon
