#pragma once

// The budget-based rate-control model: the quantiser ranges and choices of
// the bitrate modes.

#include <cstdint>

namespace RivuEnc {

struct SRivuEncoderContext;

// The P-picture QP range of the current layer from its bits per pixel at
// its configured frame rate; replaces *pMinQp and *pMaxQp.
void RcCalculatePQpRange(SRivuEncoderContext* pCtx, int32_t* pMinQp, int32_t* pMaxQp);

}  // namespace RivuEnc
