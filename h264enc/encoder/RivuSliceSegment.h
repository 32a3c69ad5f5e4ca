#pragma once

// Slice segmentation: the routines that make fixed-count and raster slice
// settings consistent with the picture and with the rate control's groups of
// macroblock rows (GOMs).

#include <cstdint>

#include "h264enc/encoder/RivuEncoderParams.h"

namespace RivuEnc {

// Macroblock rows per GOM of the rate control for a picture `iMbWidth` wide.
inline int32_t GomRowsOfWidth(int32_t iMbWidth) { return iMbWidth <= 30 ? 2 : 4; }

// `uiSliceNum` slices of equal size, the last taking the remainder; false
// when a share or the remainder is not positive (or the count is unusable).
bool SplitSliceMbsEvenly(int32_t iMbTotal, SSliceArgument* pSliceArg);

// Makes the positive leading `uiSliceMbNum` entries cover exactly
// `iMbTotal` macroblocks (shortening the last one taken, or appending the
// rest as one more slice) and sets `uiSliceNum`; false when the rest needs
// a 36th slice.
bool CompleteRasterSliceMbs(int32_t iMbTotal, SSliceArgument* pSliceArg);

// Entries 0 .. uiSliceNum - 1 become `uiValue`.
void SetAllSliceMbs(uint32_t uiValue, SSliceArgument* pSliceArg);

// Lowers *pSliceNum until every slice can hold at least one GOM; true when
// it stays, false when it was changed (1 when no count fits).
bool FitSliceNumToGoms(int32_t iMbWidth, int32_t iMbHeight, uint32_t* pSliceNum);

// Lays `uiSliceNum` slices out in whole GOMs; false when no such layout
// leaves the last slice at least one GOM.
bool SplitSliceMbsByGom(int32_t iMbWidth, int32_t iMbHeight, SSliceArgument* pSliceArg);

}  // namespace RivuEnc

namespace RivuCommon {
class CMemoryAlign;
}

namespace RivuEnc {

// The slice map of one layer.
struct SSliceSegment {
  int32_t uiSliceMode;
  int16_t iMbWidth;
  int16_t iMbHeight;
  int32_t iSliceCount;
  int32_t iMbCount;
  int16_t* pOverallMbMap;  // slice index per macroblock, raster order
  int32_t uiSliceSizeConstraint;
  int32_t iMaxSliceCount;
};

// Builds the map for the slice argument; 0, or 1 for a missing record or
// argument, a zero size, an unknown mode, a size-limited argument without
// a size, or no memory.
int32_t InitSlicePEncCtx(SSliceSegment* pSliceSeg, RivuCommon::CMemoryAlign* pMa, const SSliceArgument* pSliceArg,
                         int32_t iMbWidth, int32_t iMbHeight);
// Frees the map and clears the record.
void UninitSliceSegment(SSliceSegment* pSliceSeg, RivuCommon::CMemoryAlign* pMa);

struct SCodingLayer;

// The layer's map from its slice argument; 1 for a missing layer, else the
// result of InitSlicePEncCtx.
int32_t InitLayerSliceSegment(SCodingLayer* pDqLayer, RivuCommon::CMemoryAlign* pMa, const SSliceArgument* pSliceArg);

// Lays the layer's slices out again with iCountMbNumInSlice[i] macroblocks
// each (one entry per slice of the map): first macroblocks and counts of
// the layer's slices, and the map. 0 when it was rebuilt, 1 when every count
// was already so.
int32_t UpdateSliceMbCounts(SCodingLayer* pDqLayer, const int32_t* iCountMbNumInSlice);

// Slices of the map; -1 without one.
int32_t SliceCount(const SSliceSegment* pSliceSeg);
// The next macroblock of iMbIndex's slice in raster order, or -1 at the
// slice's end and for an index outside the picture.
int32_t NextMbInSlice(const SSliceSegment* pSliceSeg, int32_t iMbIndex);
// The slice of a macroblock; 0xffff for an index outside the picture.
uint16_t SliceOfMb(const SSliceSegment* pSliceSeg, int32_t iMbIndex);

}  // namespace RivuEnc
