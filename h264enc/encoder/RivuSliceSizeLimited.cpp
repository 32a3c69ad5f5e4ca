#include "h264enc/encoder/RivuSliceCoding.h"

#include "h264enc/encoder/RivuEncoderDefs.h"

namespace RivuEnc {

// Not built yet: size-limited slicing is refused.
int32_t CodeISliceSizeLimited(SRivuEncoderContext*, SCodedSlice*) { return ENC_RETURN_UNSUPPORTED_PARA; }
int32_t CodePSliceSizeLimited(SRivuEncoderContext*, SCodedSlice*) { return ENC_RETURN_UNSUPPORTED_PARA; }

}  // namespace RivuEnc
