#pragma once

// The frame encoding driver: one input picture into one output record
// (preprocessing, frame type, parameter sets before an IDR picture,
// reference list, slices, reference update), and forced IDR requests.
// Runs on the encoder's caller thread.

#include <cstdint>

namespace RivuEnc {

struct SRivuEncoderContext;
struct SFrameOutputInfo;
struct SLayerOutputInfo;
struct SInputPicture;

// 0, or a coding-core result: 1 memory or no context, 2 an unsupported
// setting, 4 unexpected state, 8 corrected (an IDR picture follows), 0x20
// and 0x40 a bitstream buffer too small. `iExtra` non-zero skips the
// picture as the rate control would.
int32_t RivuEncoderEncodeExt(SRivuEncoderContext* pCtx, SFrameOutputInfo* pInfo, const SInputPicture* pSrcPic,
                             int32_t iExtra);
// The next picture of layer `iDid` (with simulcast; else of every layer)
// is an IDR picture. 0, or 1 without a context.
int32_t ForceCodingIDR(SRivuEncoderContext* pCtx, int32_t iDid);
// Only the parameter sets, as one layer record of `pInfo`.
int32_t EncodeParameterSets(SRivuEncoderContext* pCtx, SFrameOutputInfo* pInfo);

}  // namespace RivuEnc
