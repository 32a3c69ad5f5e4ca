#pragma once

// CABAC slice data: the slice start on the slice writer, the position query
// and the engine-state save and restore the macroblock loops use.

#include <cstdint>

#include "h264enc/encoder/RivuCavlcWriter.h"

namespace RivuEnc {

// cabac_alignment_one_bit and flush of the slice writer, contexts loaded
// for the slice type (cabac_init_idc 0 in P slices) at the slice QP, and
// the engine opened on the rest of the writer's buffer.
void CabacSliceStart(SRivuEncoderContext* pCtx, SCodedSlice* pSlice);
// Terminates the data and hands the end position back to the slice writer;
// the writer is marked overflowed when the engine ran out of buffer.
void CabacSliceEnd(SCodedSlice* pSlice);
int64_t GetBitPositionCabac(const SCodedSlice* pSlice);
// Saves the engine and, with a backup buffer of enough room, the bytes
// written since the slice data start.
void SaveCoderStateCabac(SDynamicSlicingStack* pState, const SCodedSlice* pSlice, int32_t iSkipRun);
// Puts the engine (and the saved bytes) back; the saved skip run.
int32_t RestoreCoderStateCabac(const SDynamicSlicingStack* pState, SCodedSlice* pSlice);

}  // namespace RivuEnc
