#pragma once

// Checks and corrections of the coding parameters. Problems with a safe
// correction are corrected in place with a Warning (or Info); the others are
// refused with an Error and a result code. A refusal may leave corrections
// made before it in the record.

#include <cstdint>

#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/wrapper/RivuEncoderLog.h"

namespace RivuEnc {

// The full check: 0, ENC_RETURN_UNSUPPORTED_PARA or ENC_RETURN_INVALIDINPUT.
int32_t ParamValidationExt(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pCodingParam);
// The usage, layer-size, loop-filter, frame-rate, bitrate, QP and
// reference-count part of ParamValidationExt.
int32_t ParamValidation(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pCodingParam);

// Bitrate and level check of spatial layer `iLayer`: may raise its level or
// set its maximum bitrate; 0 or ENC_RETURN_UNSUPPORTED_PARA.
int32_t RivuCheckLayerBitrate(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pCodingParam, int32_t iLayer);
// Stores `iProfile` for the layer, replaced by a profile the layer supports.
void RivuCheckProfileSetting(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pCodingParam, int32_t iLayer,
                             int32_t iProfile);
// Stores `iLevel` for the layer, level 5.2 when it is no level of the table.
void RivuCheckLevelSetting(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pCodingParam, int32_t iLayer,
                           int32_t iLevel);

// Settles a fixed-slice-number argument for a picture of the given
// macroblock size (falling back to a single slice where it must); 0, or
// ENC_RETURN_UNSUPPORTED_PARA when rate control is on (`iRCMode` not -1)
// and the slices cannot be laid out in whole GOMs.
int32_t SliceArgumentValidationFixedSliceMode(SRivuLogSink* pLogSink, SSliceArgument* pSliceArg,
                                              int32_t iRCMode, int32_t iMbWidth, int32_t iMbHeight);

}  // namespace RivuEnc
