#pragma once

// Coding one slice of the current layer: its header, the macroblock loop
// that decides, codes and writes each macroblock, and the end of the slice
// data. One slice is coded by one thread; slices of a frame may be coded at
// the same time, each into its own slice record and writer.

#include <cstdint>

namespace RivuEnc {

struct SRivuEncoderContext;
struct SCodedSlice;

// Codes pSlice of pCtx->pCurDqLayer for the picture pCtx describes; 0 or
// the macroblock loop's result (ENC_RETURN_VLCOVERFLOWFOUND when a
// macroblock cannot be written even above QP 49), or
// ENC_RETURN_MEMOVERFLOWFOUND when the slice's writer ran out of room.
int32_t CodeSlice(SRivuEncoderContext* pCtx, SCodedSlice* pSlice, int32_t eNalType);

// The macroblock loops of an I slice and of a P slice (the latter adds each
// inter macroblock's residual into the reconstruction once it is written,
// and ends with the pending skip run).
int32_t CodeISlice(SRivuEncoderContext* pCtx, SCodedSlice* pSlice);
int32_t CodePSlice(SRivuEncoderContext* pCtx, SCodedSlice* pSlice);

// The size-limited loops: each macroblock is written only while the slice
// stays under its byte constraint; the slice ends before the one that would
// not fit.
int32_t CodeISliceSizeLimited(SRivuEncoderContext* pCtx, SCodedSlice* pSlice);
int32_t CodePSliceSizeLimited(SRivuEncoderContext* pCtx, SCodedSlice* pSlice);

}  // namespace RivuEnc
