#pragma once

// The encoder context: every buffer and working record of one initialised
// encoder, created from validated coding parameters and released as a
// whole. All buffers come from the context's aligned allocator; created and
// destroyed on the encoder's caller thread.

#include <cstdint>
#include <memory>
#include <vector>

#include "h264enc/common/RivuMemoryAlign.h"
#include "h264enc/encoder/RivuCodecApi.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuNalUnit.h"
#include "h264enc/encoder/RivuParametersetStrategy.h"
#include "h264enc/encoder/RivuPreProcess.h"
#include "h264enc/encoder/RivuReferenceList.h"
#include "h264enc/encoder/RivuReferenceStrategy.h"
#include "h264enc/processing/RivuComplexityAnalysis.h"
#include "h264enc/processing/RivuVaaCalculation.h"
#include "h264enc/wrapper/RivuEncoderLog.h"
// Screen-content reference candidates.
#include "h264enc/encoder/RivuRefCandidate.h"
#include "h264enc/processing/RivuScrollControl.h"
#include "h264enc/processing/RivuComplexityAnalysisScreen.h"
// Adaptive quantisation.
#include "h264enc/processing/RivuAdaptiveQuantization.h"

namespace RivuEnc {

constexpr int32_t MAX_NAL_UNITS_IN_LAYER = 128;
constexpr int32_t DYNAMIC_SLICE_BS_COUNT = 4;
// Block-feature request of the top layer's reference pictures in screen
// content.
constexpr int32_t SCREEN_BLOCK_FEATURE_FLAGS = 775;

struct SSliceThreading;
class IRivuTaskManage;

// Spatial layer -> its parameter sets.
struct SDqIdc {
  uint16_t iPpsId;
  uint16_t iSpsId;
  int8_t uiSpatialId;
};

// Byte offsets of the 24 4x4 blocks of a macroblock (16 luma in 8x8
// quadrant order, then 4 Cb and 4 Cr) for each layer's picture strides.
struct SStrideTables {
  int32_t iBlockOffsets[MAX_SPATIAL_LAYER_NUM][24];
};

// The analysis record. The screen form carries one block-static map per
// reference picture (one byte per 8x8 block of the top layer); the
// analysis methods add their own buffers.
struct SVAAFrameInfo {
  bool bScreenForm;
  uint8_t uiPrevLtrIdx;
  uint8_t uiCurrentLtrIdx;
  int32_t iVaaFrameSceneChangeIdc;
  bool bSceneChangeFlag;
  bool bIdrPeriodFlag;  // the intra period asks for an IDR picture now
  uint8_t* pVaaBlockStaticIdc[MAX_REF_PIC_COUNT];
  // One byte per macroblock of the top layer, 1 = background; zero until
  // background detection runs.
  uint8_t* pVaaBackgroundMbFlag;
  // Camera analysis, filled per coded layer by the preprocessing: the
  // statistics of the last analysed picture pair (arrays for the top
  // layer's macroblocks, owned by the preprocessing) and the complexity
  // record whose frame value the rate control reads.
  RivuVP::SVaaStatistics sVaaCalcInfo;
  RivuVP::SComplexityControl sComplexityParam;
  // Screen content: the scroll against the first candidate and the best
  // candidates of the last detection (entry 0 is the one used).
  RivuVP::SScrollControl sScrollInfo;
  SRefCandidate sBestRefCandidates[MAX_REF_PIC_COUNT];
  SRefCandidate sBestSceneLtrCandidates[MAX_REF_PIC_COUNT];
  int32_t iNumBestRefs;
  int32_t iBestRefFrameNum;
  uint8_t* pBestRefStaticIdc;
  // Screen content: the complexity the rate control reads.
  RivuVP::SScreenComplexityControl sScreenComplexityParam;
  // Adaptive quantisation: per-macroblock delta QPs and their average
  // (arrays owned by the preprocessing, with the statistics).
  RivuVP::SAdaptiveQuantControl sAdaptiveQuantParam;
};

// A spatial picture to code for the current input.
struct SLayerPicture {
  SEncPicture* pPicture;
  int32_t iDid;
};

struct SRivuEncoderContext {
  SRivuLogSink sLogSink;
  SRivuSvcCodingParam* pSvcParam = nullptr;
  SRivuFuncPtrList* pFuncList = nullptr;
  uint32_t uiCpuFlags = 0;

  SLayerRefList** ppRefPicListExt = nullptr;
  SLTRState* pLtr = nullptr;

  // Per-macroblock arrays for the top layer's macroblock count M.
  int8_t* pIntra4x4PredModeBlocks = nullptr;  // 8 per macroblock
  int8_t* pNonZeroCountBlocks = nullptr;      // 24 per macroblock
  SMotionVector* pMvUnitBlock4x4 = nullptr;   // two halves of M x 16
  int8_t* pRefIndexBlock4x4 = nullptr;        // two halves of M x 4
  int32_t* pSadCostMb = nullptr;              // M

  int32_t iMvRange = 0;   // whole samples
  int32_t iMvdRange = 0;  // the MVD cost rows have 8 x iMvdRange + 1 entries
  SStrideTables* pStrideTab = nullptr;
  uint16_t* pMvdCostTable = nullptr;
  SMacroblock** ppMbListD = nullptr;

  SVAAFrameInfo* pVaa = nullptr;
  std::unique_ptr<CRivuPreProcess> pVPP;
  SLayerPicture sLayerPicList[MAX_SPATIAL_LAYER_NUM] = {};

  std::unique_ptr<IRivuReferenceStrategy> pRefStrategy;
  SEncPicture* pCurRecon = nullptr;
  SEncPicture* pRefPicList0[MAX_REF_PIC_COUNT] = {};
  int32_t iNumRef0 = 0;
  bool bSceneLtrFrame = false;
  bool bRefIsLtr[MAX_SPATIAL_LAYER_NUM][MAX_TEMPORAL_LEVEL] = {};
  // Screen content: the layer's current source picture, and the source
  // copy (input samples) of each picture of reference list 0, null where
  // none is kept.
  SEncPicture* pCurSrc = nullptr;
  SEncPicture* pRefSrcList0[MAX_REF_PIC_COUNT] = {};
  SRcLayerState* pRivuSvcRc = nullptr;  // MAX_SPATIAL_LAYER_NUM records

  // The picture being coded.
  uint8_t uiDependencyId = 0;
  uint8_t uiTemporalId = 0;
  int32_t eSliceType = 2;
  int32_t iGlobalQp = 26;
  int32_t eNalType = 0;
  int32_t eNalPriority = 0;
  bool bPrevRefFlag[MAX_SPATIAL_LAYER_NUM] = {};  // the layer's previous frame was a reference
  int32_t iEncoderError = 0;  // of the current frame
  bool bLastFrameSkipped = false;

  SCodingLayer** ppDqLayerList = nullptr;
  SCodingLayer* pCurDqLayer = nullptr;

  SSeqParamSet* pSpsArray = nullptr;
  SSubsetSeqParamSet* pSubsetArray = nullptr;
  SPicParamSet* pPPSArray = nullptr;
  SDqIdc* pDqIdcMap = nullptr;
  int32_t iSpsNum = 0;
  int32_t iSubsetSpsNum = 0;
  int32_t iPpsNum = 0;
  std::unique_ptr<IRivuParametersetStrategy> pParametersetStrategy;

  SRivuEncoderOutput* pOut = nullptr;
  uint8_t* pFrameBs = nullptr;
  int32_t iFrameBsSize = 0;
  int32_t iPosBsBuffer = 0;
  uint8_t* pDynamicBsBuffer[DYNAMIC_SLICE_BS_COUNT] = {};
  int32_t iSliceBufferSize[MAX_SPATIAL_LAYER_NUM] = {};

  int32_t iMaxSliceCount = 0;
  int32_t iActiveThreadsNum = 1;

  SLayerEncoderStatistics sEncoderStatistics[MAX_SPATIAL_LAYER_NUM] = {};
  int64_t iTotalEncodedBytes[MAX_SPATIAL_LAYER_NUM] = {};
  int64_t iLastStatisticsBytes[MAX_SPATIAL_LAYER_NUM] = {};
  int64_t iLastStatisticsFrameCount[MAX_SPATIAL_LAYER_NUM] = {};
  int64_t iStartTimestamp = 0;
  int32_t iStatisticsLogInterval = 0;
  int64_t iLastStatisticsLogTs = 0;
  int64_t uiLastTimestamp = 0;
  bool bDeliveryFlag = false;

  // The maximum-bitrate windows every layer shares: the even window starts
  // at iWindowStartTs, the odd one 2500 ms later.
  int64_t iWindowStartTs = 0;
  int64_t iWindowCurrentTs = 0;
  int32_t iWindowElapsed = 0;
  int32_t iOddWindowElapsed = 0;
  bool bWindowShifted = false;

  std::unique_ptr<RivuCommon::CMemoryAlign> pMemAlign;
  // A smoothed copy of the layer's source, for a picture too large at the
  // largest QP; sized at its first use and kept. Per layer: how strongly
  // its pictures are smoothed now (0: not at all), and the P pictures
  // coded smoothed since the last one tried from the source as it came.
  std::vector<uint8_t> vSmoothedSource;
  int32_t iSmoothingLevel[MAX_SPATIAL_LAYER_NUM] = {};
  int32_t iSmoothedPictures[MAX_SPATIAL_LAYER_NUM] = {};

  // Slice threads (more than one thread): the threading record with its
  // thread buffers and locks, and the slice-task manager. The driver sets
  // the prefix flag of the layer being coded for the tasks.
  SSliceThreading* pSliceThreading = nullptr;
  IRivuTaskManage* pTaskManage = nullptr;
  bool bNeedPrefixNal = false;
  int32_t iDynamicBsBufferSize = 0;  // each of pDynamicBsBuffer
};

// Creates a context from `pCodingParam` (validated and settled on the way,
// in the copy the context keeps); 0 or a coding-core result. `pExisting`
// carries listed parameter sets over a re-initialisation (may be null).
int32_t InitEncoderExt(SRivuEncoderContext** ppCtx, SRivuSvcCodingParam* pCodingParam, SRivuLogSink* pLogSink,
                       SExistingParasetList* pExisting);
// Destroys *ppCtx and clears it; null is ignored.
void UninitEncoderExt(SRivuEncoderContext** ppCtx);

// Applies `pNewParam` (checked on the way) to the running encoder: in place
// when the context still fits it, else by re-creating *ppCtx, keeping the
// IDR numbering and parameter-set identifiers (the next picture is an IDR
// picture). 0, or a check's result, or 1 when re-creation failed (*ppCtx is
// then null).
int32_t RivuEncoderParamAdjust(SRivuEncoderContext** ppCtx, SRivuSvcCodingParam* pNewParam);

// Settles the thread count and the slices; *pMaxSliceCount = the largest
// slice count of any layer, *pCacheLineSize and *pCpuFlags from the CPU.
// 0, or 1 when a fixed-slice setting cannot be laid out.
int32_t GetMultipleThreadIdc(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pCodingParam, int32_t* pMaxSliceCount,
                             int32_t* pCacheLineSize, uint32_t* pCpuFlags);
// Layers of a frame and the NAL units the frame lists must hold; 0 or 1.
int32_t AcquireLayersNals(SRivuEncoderContext** ppCtx, SRivuSvcCodingParam* pParam, int32_t* pCountLayers,
                          int32_t* pCountNals);
int32_t RequestMemorySvc(SRivuEncoderContext** ppCtx, SExistingParasetList* pExisting);
void FreeMemorySvc(SRivuEncoderContext** ppCtx);

// The frame-size estimate the bitstream buffers are sized with.
int32_t FrameBsEstimate(int32_t iWidth, int32_t iHeight);

}  // namespace RivuEnc
