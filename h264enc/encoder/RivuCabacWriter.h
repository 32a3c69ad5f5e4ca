#pragma once

// CABAC slice data: the slice start on the slice writer, the macroblock
// writer, the position query and the engine-state save and restore the
// macroblock loops use. They sit in the entropy slots of the function table
// (`SCavlcFuncs`) when the encoder codes CABAC, so every macroblock loop
// reaches them the same way as the CAVLC ones.

#include <cstdint>

#include "h264enc/encoder/RivuCavlcWriter.h"

namespace RivuEnc {

// cabac_alignment_one_bit and flush of the slice writer, contexts loaded
// for the slice type and the slice's cabac_init_idc at the slice QP, and
// the engine opened on the rest of the writer's buffer. 0, or
// ENC_RETURN_UNEXPECTED with nothing written for a P slice whose idc has
// no context table here (0 and 1 have one).
int32_t CabacSliceStart(SRivuEncoderContext* pCtx, SCodedSlice* pSlice);
// Terminates the data and hands the end position back to the slice writer;
// the writer is marked overflowed when the engine ran out of buffer.
void CabacSliceEnd(SCodedSlice* pSlice);
// Writes one macroblock: end_of_slice_flag 0 of the previous one (except
// before the slice's first), then its syntax. 0, or
// ENC_RETURN_VLCOVERFLOWFOUND once the engine has reached the end of the
// slice buffer (nothing is written past it; the slice is unusable unless
// the caller restores a state saved with a backup buffer).
int32_t WriteMbSyntaxCabac(SRivuEncoderContext* pCtx, SCodedSlice* pSlice, SMacroblock* pMb);
int64_t GetBitPositionCabac(const SCodedSlice* pSlice);
// Saves the engine and, with a backup buffer of enough room, the bytes
// written since the slice data start.
void SaveCoderStateCabac(SDynamicSlicingStack* pState, const SCodedSlice* pSlice, int32_t iSkipRun);
// Puts the engine (and the saved bytes) back; the saved skip run.
int32_t RestoreCoderStateCabac(const SDynamicSlicingStack* pState, SCodedSlice* pSlice);

// Puts the CABAC routines into the entropy slots.
void RivuInitCabacFuncs(SRivuFuncPtrList* pFuncList);

}  // namespace RivuEnc
