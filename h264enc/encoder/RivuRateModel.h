#pragma once

// The budget-based rate-control model: the quantiser ranges and choices of
// the bitrate modes.

#include <cstdint>

namespace RivuEnc {

struct SRivuEncoderContext;

// The P-picture QP range of the current layer from its bits per pixel at
// its configured frame rate; replaces *pMinQp and *pMaxQp.
void RcCalculatePQpRange(SRivuEncoderContext* pCtx, int32_t* pMinQp, int32_t* pMaxQp);

// Quantiser step times 100 of a QP (0..51), and the QP of a step (a
// non-positive step gives a value below every QP range).
int32_t RcQStep(int32_t iQp);
int32_t RcQpOfQStep(int64_t iQStep);

// The I-picture QP of the current layer from the frame complexity of the
// analysis: sets the layer's start, last and frame QP range, its QStep and
// the context's global QP. The target's products are formed in 64 bits.
void RcComputeIntraQp(SRivuEncoderContext* pCtx, int64_t iFrameComplexity);

// The P-picture QP of the current layer and temporal layer from the frame
// complexity and, with adaptive quantisation, the picture's average delta
// QP in hundredths; sets the layer's last QP, frame QP range and QStep and
// the context's global QP.
void RcComputeInterQp(SRivuEncoderContext* pCtx, int64_t iFrameComplexity, int32_t iAverageDeltaQp);

}  // namespace RivuEnc
