#pragma once

// The records that carry the state of coding a picture: one per spatial
// layer, one per slice, one per macroblock, and the slice's macroblock
// working cache through which mode decision, residual coding and the
// entropy writers exchange data. Plain records: the encoder context's
// allocator owns their memory.

#include <cstdint>

#include "h264enc/encoder/RivuCabacEngine.h"
#include "h264enc/encoder/RivuEncoderDefs.h"
#include "h264enc/encoder/RivuNalUnit.h"
#include "h264enc/encoder/RivuParameterSets.h"
#include "h264enc/encoder/RivuPicture.h"
#include "h264enc/encoder/RivuRateControl.h"
#include "h264enc/encoder/RivuSliceSegment.h"

namespace RivuEnc {

// Macroblock type bits.
enum : uint32_t {
  MB_TYPE_INTRA4x4 = 0x00000001,
  MB_TYPE_INTRA16x16 = 0x00000002,
  MB_TYPE_16x16 = 0x00000008,
  MB_TYPE_16x8 = 0x00000010,
  MB_TYPE_8x16 = 0x00000020,
  MB_TYPE_8x8 = 0x00000040,
  MB_TYPE_8x8_REF0 = 0x00000080,
  MB_TYPE_SKIP = 0x00000100,
  MB_TYPE_INTRA_PCM = 0x00000200,
  MB_TYPE_INTRA_BL = 0x00000400,
  MB_TYPE_INTRA = 0x00000207,
  MB_TYPE_INTER = 0x000001F8,
  // Set by mode decision, turned into MB_TYPE_SKIP by the macroblock update.
  MB_TYPE_BACKGROUND = 0x00010000,
};

// Sub-macroblock types of an 8x8 block.
enum : uint8_t { SUB_MB_TYPE_8x8 = 0x01, SUB_MB_TYPE_8x4 = 0x02, SUB_MB_TYPE_4x8 = 0x04, SUB_MB_TYPE_4x4 = 0x08 };

// Neighbour availability bits.
enum : uint8_t { LEFT_MB_POS = 0x01, TOP_MB_POS = 0x02, TOPRIGHT_MB_POS = 0x04, TOPLEFT_MB_POS = 0x08 };

struct SMacroblock {
  uint32_t uiMbType;
  uint8_t uiSubMbType[4];
  int32_t iMbXY;
  int16_t iMbX;
  int16_t iMbY;
  uint8_t uiNeighborAvail;
  uint8_t uiCbp;  // bits 0-3 luma quadrants, chroma 0/1/2 in bits 4-5
  // Into the context's per-macroblock arrays.
  SMotionVector* sMv;          // 16, one per 4x4 block, quarter samples
  int8_t* pRefIndex;           // 4, one per 8x8 block
  int32_t* pSadCost;
  int8_t* pIntra4x4PredMode;   // 8
  int8_t* pNonZeroCount;       // 24: 16 luma in raster order, 4 Cb, 4 Cr
  int32_t iSadPredMb;
  int32_t iCostLuma;
  uint8_t uiLumaQp;
  uint8_t uiChromaQp;
  uint16_t uiSliceIdc;
  int32_t iChromaPredMode;
  int32_t iLumaDQp;
  SMotionVector sMvd[16];
  uint16_t uiCbfDc;  // bit 0 luma DC, 1 Cb DC, 2 Cr DC
};

constexpr int32_t MV_CACHE_WIDTH = 6;
constexpr int32_t MV_CACHE_ENTRIES = 30;      // 6 x 5 grid
constexpr int32_t NZC_CACHE_ENTRIES = 48;     // 8 x 6 grid
constexpr int32_t INTRA_MODE_CACHE_ENTRIES = 40;  // 8 x 5 grid

// Layout of the non-zero-count cache (8 wide). Luma block (x, y) of the
// macroblock, raster position, sits at (1 + y) * 8 + 1 + x, so that its left
// neighbour is one entry before it and its top neighbour 8 entries before;
// row 0 holds the top macroblock's bottom row, column 0 the left
// macroblock's right column. The chroma blocks sit in columns 5..7 with the
// same rule: Cb (x, y) at (1 + y) * 8 + 6 + x, Cr (x, y) at (4 + y) * 8 + 6 + x.
// A neighbour outside the slice or the picture is 0xFF. The intra 4x4 mode
// cache uses the luma positions of the same grid.
constexpr int32_t NzcCacheLuma(int32_t iX, int32_t iY) { return (1 + iY) * 8 + 1 + iX; }
constexpr int32_t NzcCacheCb(int32_t iX, int32_t iY) { return (1 + iY) * 8 + 6 + iX; }
constexpr int32_t NzcCacheCr(int32_t iX, int32_t iY) { return (4 + iY) * 8 + 6 + iX; }
constexpr uint8_t NZC_NOT_AVAIL = 0xFF;

// The level store the entropy writers read (int16 entries): 16 luma blocks
// of 16 scanned levels in coding order (8x8 quadrants, raster inside), the
// 16 Intra16x16 DC levels, 4 x 16 Cb AC, 4 x 16 Cr AC (15 levels each in
// entries 0..14), then the 4 Cb DC and the 4 Cr DC levels.
constexpr int32_t LEVEL_STORE_LUMA_DC = 256;
constexpr int32_t LEVEL_STORE_CB_AC = 272;
constexpr int32_t LEVEL_STORE_CR_AC = 336;
constexpr int32_t LEVEL_STORE_CB_DC = 400;
constexpr int32_t LEVEL_STORE_CR_DC = 404;
constexpr int32_t LEVEL_STORE_ENTRIES = 408;
// Raster position of luma block k of the coding order.
constexpr uint8_t kLumaBlockRaster[16] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};

// Reference-index cache values of neighbours.
enum : int8_t { REF_NOT_AVAIL = -2, REF_NOT_IN_LIST = -1 };

struct SMbWorkCache {
  SMotionVector sMvCache[MV_CACHE_ENTRIES];
  int8_t iRefIndexCache[MV_CACHE_ENTRIES];
  int32_t iSadCostCache[4];  // top-left, top, top-right, left
  uint8_t uiNonZeroCountCache[NZC_CACHE_ENTRIES];
  int8_t iIntraPredModeCache[INTRA_MODE_CACHE_ENTRIES];
  uint8_t uiNeighborIntra;
  int32_t iSadCostSkip[4];
  bool bMbTypeSkip[4];
  int32_t* pSkipSadEntry;
  uint32_t uiRefMbType;
  bool bZeroMvPrediction;
  // Working buffers.
  uint8_t* pMemPredMb;      // two 16x16 luma predictions
  uint8_t* pMemPredLuma;
  uint8_t* pMemPredChroma;
  uint8_t* pSkipMb;         // 256 + 64 + 64 bytes
  uint8_t* pMemPredBlk4;    // two 4x4 buffers
  uint8_t* pBestPredI4x4Blk4;
  uint8_t* pBufferInterPredMe;
  int16_t* pCoeffLevel;     // 384
  int16_t* pDct;            // 408: the level store
  // Plane pointers of the macroblock: coded picture, reconstruction,
  // decoded-picture copy, reference.
  uint8_t* pEncMb[3];
  uint8_t* pDecMb[3];
  uint8_t* pCsMb[3];
  uint8_t* pRefMb[3];
  uint8_t uiLumaI16x16Mode;
  uint8_t uiChmaI8x8Mode;
  int8_t pPrevIntra4x4PredModeFlag[16];
  int8_t pRemIntra4x4PredModeFlag[16];
  SMotionVector sMbMvp[4];
};

// Decoded reference picture marking: four operations.
constexpr int32_t MAX_MMCO_COUNT = 4;
struct SMmco {
  int32_t iMmcoType;
  int32_t iShortFrameNum;
  int32_t iDiffOfPicNum;
  int32_t iLongTermPicNum;
  int32_t iLongTermFrameIdx;
  int32_t iMaxLongTermFrameIdx;
};
struct SRefPicMarking {
  SMmco sMmcoRef[MAX_MMCO_COUNT];
  int32_t uiMmcoCount;
  bool bNoOutputOfPriorPicsFlag;
  bool bLongTermRefFlag;
  bool bAdaptiveRefPicMarkingModeFlag;
};
struct SReorderingSyntax {
  uint32_t uiReorderingOfPicNumsIdc;
  uint32_t uiAbsDiffPicNumMinus1;
  int32_t iLongTermPicNum;
};

// Copied whole when a slice is split.
struct SSliceHeader {
  int32_t iFirstMbInSlice;
  int32_t iFrameNum;
  int32_t iPicOrderCntLsb;
  int32_t eSliceType;
  uint8_t uiNumRefIdxL0Active;
  int32_t iNumRefFrames;
  int32_t iSliceQpDelta;
  uint8_t uiDisableDeblockingFilterIdc;
  int8_t iSliceAlphaC0Offset;
  int8_t iSliceBetaOffset;
  int32_t iPpsId;
  SPicParamSet* pPps;
  int32_t iSpsId;
  SSeqParamSet* pSps;
  uint16_t uiIdrPicId;
  bool bNumRefIdxActiveOverrideFlag;
  SRefPicMarking sRefMarking;
  SReorderingSyntax sRefReordering[2];
  bool bStoreRefBasePicFlag;
};

struct SCodedSlice {
  SMbWorkCache sMbCacheInfo;
  SBitWriter* pSliceBsa;  // the slice's own writer, or the frame's
  SSliceBs sSliceBs;
  SSliceHeader sSliceHeader;
  SMotionVector sMvWindowMin;  // whole samples
  SMotionVector sMvWindowMax;
  SMotionVector sMvCandidates[5];
  uint8_t uiMvCandidateCount;
  uint8_t uiMvScaleShift;
  int32_t iSliceIdx;  // -1 while unused
  int32_t iThreadIdx;
  bool bSliceHeaderExtFlag;
  uint8_t uiLastMbQp;
  uint32_t uiFeatureCostDown;
  SCabacSliceState sCabacCtx;
  int32_t iCabacInitIdc;
  int32_t iMbSkipRun;
  int32_t iCountMbNumInSlice;
  SRcSliceState sSlicingOverRc;
  // Load balancing of fixed slices on several threads: the slice's coding
  // time (microseconds) and its share of the layer's coding speed (%).
  uint32_t uiSliceConsumeTime;
  int32_t iSliceSpeedShare;
};

struct SSliceThreadInfo {
  SCodedSlice* pSliceBuffer;
  int32_t iMaxSliceNum;
  int32_t iCodedSliceNum;
};

// One per spatial layer ("pDqLayer").
struct SCodingLayer {
  SNalUnitHeaderExt sLayerInfo;
  SSeqParamSet* pSps;
  SSubsetSeqParamSet* pSubsetSps;
  SPicParamSet* pPps;
  SSliceThreadInfo sSliceThreadInfo[MAX_THREADS_NUM];
  SCodedSlice** ppSliceInLayer;
  SSliceSegment sSliceSeg;
  int32_t iEncStride[3];
  int32_t iCsStride[3];
  uint8_t* pEncData[3];
  uint8_t* pCsData[3];
  SMacroblock* sMbDataP;
  int16_t iMbWidth;
  int16_t iMbHeight;
  bool bBaseLayerAvailableFlag;
  int8_t iLoopFilterDisableIdc;
  int8_t iLoopFilterAlphac0Offset;  // twice the configured offset
  int8_t iLoopFilterBetaOffset;
  // The picture decides and refines by SATD: the sub-sample refinement
  // starts from the SATD the whole-sample search left behind.
  bool bSatdInMdAndRefine;
  SEncPicture* pEncPic;
  SEncPicture* pDecPic;
  SEncPicture* pRefPic;  // list-0 reference of the picture being coded; null for I pictures
  SCodingLayer* pRefLayer;  // base layer coded before it in the frame
  bool bThreadSlcBufferFlag;
  bool bSliceBsBufferFlag;
  int32_t iMaxSliceNum;
  int32_t iCodedSliceNumInPartition[MAX_THREADS_NUM];
  int32_t iLastCodedMbIdxOfPartition[MAX_THREADS_NUM];
  int32_t iFirstMbIdxOfPartition[MAX_THREADS_NUM];
  int32_t iEndMbIdxOfPartition[MAX_THREADS_NUM];
  int32_t* pFirstMbIdxOfSlice;
  int32_t* pCountMbNumInSlice;
  void* pFeatureSearchPreparation;  // top layer of screen content only
  // The load balancing moved slice boundaries: the neighbour data of the
  // macroblocks is refreshed before the layer is coded again.
  bool bNeedAdjustSlicing;
};

}  // namespace RivuEnc
