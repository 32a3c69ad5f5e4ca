/*
 * Builds the encoder context and takes it down again. InitEncoderExt settles the caller's
 * parameters and thread count, copies them into a new context and has RequestMemorySvc fill it
 * with buffers, parameter sets, layer records and macroblock records, after which rate control,
 * reference strategy and preprocessing are attached. Allocations here come from the context's own
 * pMemAlign, and a failing step leaves whatever it already stored in the context. UninitEncoderExt
 * and FreeMemorySvc therefore accept a half-built context and tell from null pointers how far it
 * got. The order of steps matters, since later ones read counts, sizes and pointers that earlier
 * ones stored.
 */
#include "h264enc/encoder/RivuEncoderContext.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/common/RivuThreadLib.h"
#include "h264enc/encoder/RivuCabacEngine.h"
#include "h264enc/encoder/RivuLevelLimits.h"
#include "h264enc/encoder/RivuMotionEstimation.h"
#include "h264enc/encoder/RivuParamValidation.h"
#include "h264enc/encoder/RivuRateControl.h"
#include "h264enc/encoder/RivuSliceBuffers.h"
#include "h264enc/encoder/RivuSliceThreading.h"
#include "h264enc/encoder/RivuTaskManage.h"
#include "h264enc/encoder/RivuSliceSegment.h"

namespace RivuEnc {

namespace {

using RivuCommon::CMemoryAlign;

// Size-limited slicing may code this many NAL units in the base layer.
constexpr int32_t MAX_NAL_UNITS_SIZE_LIMITED_BASE = 70;

// Rounds both dimensions up to whole macroblocks, so a partly covered row or column counts in
// full: 1920x1080 gives 120 * 68 = 8160.
int32_t MbCount(int32_t iWidth, int32_t iHeight) { return ((iWidth + 15) >> 4) * ((iHeight + 15) >> 4); }

// Returns zeroed memory or null and runs no constructor. A type whose default member values differ
// from zero has to be built in place afterwards, as InitParameterSets does.
template <class T>
T* AllocArray(CMemoryAlign* pMa, size_t uiCount, const char* pTag) {
  return static_cast<T*>(pMa->AllocAlignedZero(uiCount * sizeof(T), pTag));
}

// One such layer is enough to answer true, because the slice limit, thread set-up and dynamic
// buffers that depend on it are shared by the whole context.
bool AnyLayerSizeLimited(const SRivuSvcCodingParam* pParam) {
  for (int32_t i = 0; i < pParam->iSpatialLayerNum; ++i) {
    if (pParam->sSpatialLayers[i].sSliceArgument.uiSliceMode == SM_SIZELIMITED_SLICE) return true;
  }
  return false;
}

void FillStrideTable(int32_t* pOffsets, int32_t iLuma, int32_t iChroma) {
  const int32_t kLuma[16][2] = {{0, 0}, {4, 0}, {0, 4}, {4, 4}, {8, 0}, {12, 0}, {8, 4}, {12, 4},
                                {0, 8}, {4, 8}, {0, 12}, {4, 12}, {8, 8}, {12, 8}, {8, 12}, {12, 12}};
  for (int32_t i = 0; i < 16; ++i) pOffsets[i] = kLuma[i][0] + kLuma[i][1] * iLuma;
  for (int32_t c = 0; c < 2; ++c) {
    int32_t* pChroma = pOffsets + 16 + 4 * c;
    pChroma[0] = 0;
    pChroma[1] = 4;
    pChroma[2] = 4 * iChroma;
    pChroma[3] = 4 * iChroma + 4;
  }
}

// Walks the whole pool, including entries that are still null when InitRefList gives up halfway.
// pNextRecon points at one of the pool's pictures, so it needs no release of its own.
void ReleaseRefList(CMemoryAlign* pMa, SLayerRefList** ppRefList) {
  if (ppRefList == nullptr || *ppRefList == nullptr) return;
  SLayerRefList* pRefList = *ppRefList;
  for (SEncPicture*& pPic : pRefList->pPool) DestroyPicture(pMa, &pPic);
  pMa->FreeAligned(pRefList, "pRefList");
  *ppRefList = nullptr;
}

// Slices and slice segment hang off the layer record, so they are released before the record
// itself. A null slot returns at once, which lets FreeMemorySvc loop over layers that were not
// created.
void ReleaseDqLayer(CMemoryAlign* pMa, SCodingLayer** ppDqLayer) {
  if (ppDqLayer == nullptr || *ppDqLayer == nullptr) return;
  SCodingLayer* pDqLayer = *ppDqLayer;
  // The feature-search preparation record joins here with the feature
  // search.
  ReleaseLayerSlices(pDqLayer, pMa);
  UninitSliceSegment(&pDqLayer->sSliceSeg, pMa);
  pDqLayer->iMaxSliceNum = 0;
  pMa->FreeAligned(pDqLayer, "pDqLayer");
  *ppDqLayer = nullptr;
}

// Creates the layer's reference pool; 0 or 1.
int32_t InitRefList(SRivuEncoderContext* pCtx, int32_t iLayer) {
  CMemoryAlign* pMa = pCtx->pMemAlign.get();
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const SSpatialLayerParam& kLayer = pParam->sSpatialLayers[iLayer];
  // Bound by reference to the context's slot, so the assignment below is visible to FreeMemorySvc,
  // and ReleaseRefList clears the slot itself on failure.
  SLayerRefList*& pRefList = pCtx->ppRefPicListExt[iLayer];
  pRefList = static_cast<SLayerRefList*>(pMa->AllocAlignedZero(sizeof(SLayerRefList), "pRefList"));
  if (pRefList == nullptr) return 1;
  const bool bTopScreenLayer =
      pParam->iUsageType == SCREEN_CONTENT_REAL_TIME && iLayer == pParam->iSpatialLayerNum - 1;
  const int32_t iFeatureFlags = bTopScreenLayer ? SCREEN_BLOCK_FEATURE_FLAGS : 0;
  // One picture more than the reference limit, so that there is still a picture to reconstruct
  // into while the permitted references are all held. A limit of 1 gives a pool of 2.
  const int32_t iPoolSize = std::min(pParam->iMaxNumRefFrame, MAX_REF_PIC_COUNT) + 1;
  for (int32_t i = 0; i < iPoolSize; ++i) {
    pRefList->pPool[i] = CreatePicture(pMa, kLayer.iVideoWidth, kLayer.iVideoHeight, true, iFeatureFlags);
    if (pRefList->pPool[i] == nullptr) {
      ReleaseRefList(pMa, &pRefList);
      return 1;
    }
  }
  // The pool entry that serves as the first reconstruction target.
  pRefList->pNextRecon = pRefList->pPool[0];
  return 0;
}

// The parameter sets of every layer through the ID strategy; 0, 1 or 2.
int32_t InitParameterSets(SRivuEncoderContext* pCtx, SExistingParasetList* pExisting) {
  CMemoryAlign* pMa = pCtx->pMemAlign.get();
  SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  IRivuParametersetStrategy* pStrategy = pCtx->pParametersetStrategy.get();
  // The ID strategy decides how many sets are needed, and these counts serve both as array sizes
  // and as the index limits in the loop below.
  const uint32_t uiSps = pStrategy->GetNeededSpsNum();
  const uint32_t uiSubset = pStrategy->GetNeededSubsetSpsNum();
  const uint32_t uiPps = pStrategy->GetNeededPpsNum();
  pCtx->pSpsArray = AllocArray<SSeqParamSet>(pMa, uiSps, "pSpsArray");
  // Without subset sets the pointer stays null, which the check below accepts for a count of zero.
  if (uiSubset > 0) pCtx->pSubsetArray = AllocArray<SSubsetSeqParamSet>(pMa, uiSubset, "pSubsetArray");
  pCtx->pPPSArray = AllocArray<SPicParamSet>(pMa, uiPps, "pPPSArray");
  pCtx->pDqIdcMap = AllocArray<SDqIdc>(pMa, MAX_SPATIAL_LAYER_NUM, "pDqIdcMap");
  if (pCtx->pSpsArray == nullptr || (uiSubset > 0 && pCtx->pSubsetArray == nullptr) || pCtx->pPPSArray == nullptr ||
      pCtx->pDqIdcMap == nullptr) {
    return 1;
  }
  // Zeroed memory does not carry the types' default member values, so each set is constructed in
  // place before anything is loaded or generated into it.
  for (uint32_t i = 0; i < uiSps; ++i) new (&pCtx->pSpsArray[i]) SSeqParamSet();
  for (uint32_t i = 0; i < uiSubset; ++i) new (&pCtx->pSubsetArray[i]) SSubsetSeqParamSet();
  for (uint32_t i = 0; i < uiPps; ++i) new (&pCtx->pPPSArray[i]) SPicParamSet();
  // Earlier sets have to be in the arrays before the loop below, which hands the same arrays to
  // GenerateNewSps and InitPps.
  if (pExisting != nullptr) pStrategy->LoadPrevious(pExisting, pCtx->pSpsArray, pCtx->pSubsetArray, pCtx->pPPSArray);

  const int32_t iLayers = pParam->iSpatialLayerNum;
  int32_t iSpsIdx = 0;
  uint32_t uiPpsIdx = 0;
  for (int32_t i = 0; i < iLayers; ++i) {
    // In a scalable stream the layers above the base use subset SPSs. In simulcast each layer is
    // an AVC stream of its own, so each uses a plain SPS.
    const bool bUseSubsetSps = !pParam->bSimulcastAVC && i > 0;
    const bool bBaseLayer = !pParam->bSimulcastAVC && iLayers > 0 && i == 0;
    iSpsIdx = pStrategy->GenerateNewSps(pParam, bUseSubsetSps, i, iLayers, iSpsIdx, pCtx->pSpsArray,
                                        pCtx->pSubsetArray, bBaseLayer);
    const uint32_t uiSpsLimit = bUseSubsetSps ? uiSubset : uiSps;
    // The index is checked against the array this layer will use, as the two arrays differ in
    // length. A negative index from the strategy fails here too, and the result 2 tells this case
    // from a failed allocation.
    if (iSpsIdx < 0 || static_cast<uint32_t>(iSpsIdx) >= uiSpsLimit || uiPpsIdx >= uiPps) return 2;
    SSeqParamSet* pSps = bUseSubsetSps ? &pCtx->pSubsetArray[iSpsIdx].sSps : &pCtx->pSpsArray[iSpsIdx];
    SSubsetSeqParamSet* pSubset = bUseSubsetSps ? &pCtx->pSubsetArray[iSpsIdx] : nullptr;
    uiPpsIdx = pStrategy->InitPps(bUseSubsetSps ? nullptr : pSps, pSubset, uiPpsIdx, true, bUseSubsetSps,
                                  pParam->iEntropyCodingFlag != 0, pCtx->pPPSArray);
    SDqIdc& sMap = pCtx->pDqIdcMap[i];
    sMap.iPpsId = static_cast<uint16_t>(uiPpsIdx);
    sMap.iSpsId = static_cast<uint16_t>(iSpsIdx);
    sMap.uiSpatialId = static_cast<int8_t>(i);
    // The layer record must exist by now. It receives pointers into the context's arrays and does
    // not own them, so the arrays may not be moved or reallocated while layers are in use.
    SCodingLayer* pDqLayer = pCtx->ppDqLayerList[i];
    pDqLayer->pSps = pSps;
    pDqLayer->pSubsetSps = pSubset;
    pDqLayer->pPps = &pCtx->pPPSArray[uiPpsIdx];
    if (bUseSubsetSps) {
      ++pCtx->iSubsetSpsNum;
    } else {
      ++pCtx->iSpsNum;
    }
    // A scalable base layer leaves the index alone because the next layer counts in the subset
    // array, which starts at 0 as well. If GenerateNewSps returns the index it is given, three
    // scalable layers use SPS 0, subset 0 and subset 1, while three simulcast layers use SPS 0, 1
    // and 2.
    if (pParam->bSimulcastAVC || bUseSubsetSps) ++iSpsIdx;
    ++uiPpsIdx;
    ++pCtx->iPpsNum;
  }
  pStrategy->UpdateParaSetNum(static_cast<uint32_t>(pCtx->iSpsNum), static_cast<uint32_t>(pCtx->iSubsetSpsNum),
                              static_cast<uint32_t>(pCtx->iPpsNum));
  // SPS-PPS listing: every identifier gets a PPS, so IDR rounds can rotate.
  pStrategy->UpdatePpsList(pCtx->pPPSArray, nullptr);
  return 0;
}

// Works in passes over the layers: reference pools, layer records, parameter sets, then slices.
// All records must exist before InitParameterSets, which stores set pointers in them. Nothing is
// undone here on failure, as pools and records are already reachable from the context. Any
// non-zero result means failure.
int32_t InitDqLayers(SRivuEncoderContext* pCtx, SExistingParasetList* pExisting) {
  CMemoryAlign* pMa = pCtx->pMemAlign.get();
  SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const int32_t iLayers = pParam->iSpatialLayerNum;
  for (int32_t i = 0; i < iLayers; ++i) {
    if (InitRefList(pCtx, i) != 0) return 1;
  }
  for (int32_t i = 0; i < iLayers; ++i) {
    const SSpatialLayerParam& kLayer = pParam->sSpatialLayers[i];
    SCodingLayer* pDqLayer = static_cast<SCodingLayer*>(pMa->AllocAlignedZero(sizeof(SCodingLayer), "pDqLayer"));
    if (pDqLayer == nullptr) return 1;
    // Stored in the context before anything else can fail, so that FreeMemorySvc finds the record.
    pCtx->ppDqLayerList[i] = pDqLayer;
    pDqLayer->iMbWidth = static_cast<int16_t>((kLayer.iVideoWidth + 15) >> 4);
    pDqLayer->iMbHeight = static_cast<int16_t>((kLayer.iVideoHeight + 15) >> 4);
    pDqLayer->iLoopFilterDisableIdc = static_cast<int8_t>(pParam->iLoopFilterDisableIdc);
    // The H.264 slice header carries these offsets halved, and the parameters use that form. The
    // layer keeps the doubled value that the filter works with: 3 becomes 6.
    pDqLayer->iLoopFilterAlphac0Offset = static_cast<int8_t>(pParam->iLoopFilterAlphaC0Offset * 2);
    pDqLayer->iLoopFilterBetaOffset = static_cast<int8_t>(pParam->iLoopFilterBetaOffset * 2);
    // For the top layer of screen content the feature-search preparation
    // record is created here by the feature search.
  }
  const int32_t iParamSetResult = InitParameterSets(pCtx, pExisting);
  if (iParamSetResult != 0) return iParamSetResult;
  for (int32_t i = 0; i < iLayers; ++i) {
    SCodingLayer* pDqLayer = pCtx->ppDqLayerList[i];
    const int32_t iResult = InitLayerSliceSegment(pDqLayer, pMa, &pParam->sSpatialLayers[i].sSliceArgument);
    if (iResult != 0) {
      lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_WARNING, "InitDqLayers(), InitSlicePEncCtx failed(%d)!",
                         iResult);
      return iResult;
    }
    // With a size limit the number of slices is known only once the picture is coded, so the layer
    // takes the context's largest count. SizeSliceBuffers must have raised that count before this
    // point.
    pDqLayer->iMaxSliceNum = pParam->sSpatialLayers[i].sSliceArgument.uiSliceMode == SM_SIZELIMITED_SLICE
                                 ? pCtx->iMaxSliceCount
                                 : pDqLayer->sSliceSeg.iSliceCount;
    if (InitSliceInLayer(pCtx, pDqLayer, i, pMa) != 0) return 1;
  }
  return 0;
}

// Puts the macroblock records of all layers end to end in one allocation, so only ppMbListD[0] may
// be freed. Layers of 320x180 and 640x360 need 240 + 920 = 1160 records, and ppMbListD[1] points
// at record 240. Needs the layer sizes from InitDqLayers and the per-macroblock arrays from
// RequestMemorySvc.
int32_t InitMbListD(SRivuEncoderContext* pCtx) {
  CMemoryAlign* pMa = pCtx->pMemAlign.get();
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const int32_t iLayers = pParam->iSpatialLayerNum;
  if (iLayers > MAX_SPATIAL_LAYER_NUM) return 1;
  const SSpatialLayerParam& kTop = pParam->sSpatialLayers[iLayers - 1];
  const int32_t iTopMbs = MbCount(kTop.iVideoWidth, kTop.iVideoHeight);
  int32_t iTotalMbs = 0;
  for (int32_t d = 0; d < iLayers; ++d) iTotalMbs += pCtx->ppDqLayerList[d]->iMbWidth * pCtx->ppDqLayerList[d]->iMbHeight;
  pCtx->ppMbListD = AllocArray<SMacroblock*>(pMa, MAX_SPATIAL_LAYER_NUM, "ppMbListD");
  if (pCtx->ppMbListD == nullptr) return 1;
  pCtx->ppMbListD[0] = AllocArray<SMacroblock>(pMa, static_cast<size_t>(iTotalMbs), "ppMbListD[0]");
  if (pCtx->ppMbListD[0] == nullptr) return 1;

  SMacroblock* pNext = pCtx->ppMbListD[0];
  for (int32_t d = 0; d < iLayers; ++d) {
    SCodingLayer* pDqLayer = pCtx->ppDqLayerList[d];
    const int32_t iW = pDqLayer->iMbWidth;
    const int32_t iCount = iW * pDqLayer->iMbHeight;
    pCtx->ppMbListD[d] = pNext;
    pDqLayer->sMbDataP = pNext;
    // Alternating halves keep the vectors and reference indices of a layer apart from those of the
    // layer directly below it.
    const int32_t iHalf = d & 1;  // layers 0 and 2 share the first half
    for (int32_t i = 0; i < iCount; ++i) {
      SMacroblock& sMb = pNext[i];
      const int32_t iX = i % iW;
      const int32_t iY = i / iW;
      sMb.iMbXY = i;
      sMb.iMbX = static_cast<int16_t>(iX);
      sMb.iMbY = static_cast<int16_t>(iY);
      UpdateMbNeighbours(pDqLayer, i);
      // The second half starts iTopMbs units in. With 920 top-layer macroblocks, macroblock 5 of
      // layer 1 is unit 925, so its vectors start at 14800 and its reference indices at 3700.
      const int64_t iUnit = static_cast<int64_t>(iHalf) * iTopMbs + i;
      sMb.sMv = pCtx->pMvUnitBlock4x4 + iUnit * 16;
      sMb.pRefIndex = pCtx->pRefIndexBlock4x4 + iUnit * 4;
      // Costs, intra modes and coefficient counts are indexed without a layer offset, so the
      // layers overwrite one another's values. The arrays are sized from the top layer, which must
      // therefore have at least as many macroblocks as any layer below it.
      sMb.pSadCost = pCtx->pSadCostMb + i;
      sMb.pIntra4x4PredMode = pCtx->pIntra4x4PredModeBlocks + static_cast<int64_t>(i) * 8;
      sMb.pNonZeroCount = pCtx->pNonZeroCountBlocks + static_cast<int64_t>(i) * 24;
    }
    pNext += iCount;
  }
  return 0;
}

// Derives one vector range and one cost table for the whole context, which is why the lowest level
// among the layers sets the limit. The level's vertical limits are in quarter samples, hence the
// shifts by 2.
int32_t InitMvRanges(SRivuEncoderContext* pCtx) {
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const bool bScreen = pParam->iUsageType == SCREEN_CONTENT_REAL_TIME;
  int32_t iMinLevel = LEVEL_5_2;
  for (int32_t i = 0; i < pParam->iSpatialLayerNum; ++i) {
    iMinLevel = std::min(iMinLevel, pParam->sSpatialLayers[i].uiLevelIdc);
  }
  const SLevelLimits& kLevel = LevelLimitsOrTop(iMinLevel);
  pCtx->iMvRange = std::min({std::abs(kLevel.iMinVmv >> 2), kLevel.iMaxVmv >> 2, bScreen ? 504 : 64});
  // Two vectors at opposite ends of the range differ by twice the range, and 2 is added as a
  // margin before the cap applies. A camera range of 64 gives 2 * 64 + 2 = 130, below both the 162
  // and the 243 cap.
  const int32_t iMvdLimit = bScreen ? 1010 : (pParam->iSpatialLayerNum == 1 ? 162 : 243);
  pCtx->iMvdRange = std::min(2 * pCtx->iMvRange + 2, iMvdLimit);
  // Four quarter-sample steps per whole sample in both directions, plus one entry for zero: a
  // range of 130 gives 8 * 130 + 1 = 1041 entries for each QP.
  const int32_t iRowLength = 8 * pCtx->iMvdRange + 1;
  pCtx->pMvdCostTable =
      AllocArray<uint16_t>(pCtx->pMemAlign.get(), static_cast<size_t>(QP_COUNT) * iRowLength, "pMvdCostTable");
  if (pCtx->pMvdCostTable == nullptr) return 1;
  RivuBuildMvdCostTable(pCtx->pMvdCostTable, iRowLength);
  return 0;
}

// Cuts a single allocation into one map per reference, with four bytes per macroblock. For 8160
// macroblocks a map takes 32640 bytes, so map 1 begins at that offset. Only entry 0 may be passed
// to FreeAligned.
int32_t RequestMemoryVaaScreen(SRivuEncoderContext* pCtx, int32_t iTopMbs) {
  const int32_t iMaps = std::max(0, std::min(pCtx->pSvcParam->iMaxNumRefFrame, MAX_REF_PIC_COUNT));
  const size_t uiMapBytes = static_cast<size_t>(iTopMbs) * 4;
  uint8_t* pBlock = AllocArray<uint8_t>(pCtx->pMemAlign.get(), uiMapBytes * iMaps, "pVaa->pVaaBlockStaticIdc[0]");
  if (pBlock == nullptr) return 1;
  for (int32_t i = 0; i < iMaps; ++i) pCtx->pVaa->pVaaBlockStaticIdc[i] = pBlock + uiMapBytes * i;
  return 0;
}

// The slice buffer size of each layer; may raise the largest slice count.
void SizeSliceBuffers(SRivuEncoderContext* pCtx) {
  // Each layer gets twice its expected share of a frame per slice, plus 800 bytes. A 1280x720
  // layer in four fixed slices has a share of 1383200 / 4 = 345800 bytes and a buffer of 692400.
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  for (int32_t i = 0; i < pParam->iSpatialLayerNum; ++i) {
    const SSpatialLayerParam& kLayer = pParam->sSpatialLayers[i];
    const SSliceArgument& kSlices = kLayer.sSliceArgument;
    const int64_t iFrameBytes = FrameBsEstimate(kLayer.iVideoWidth, kLayer.iVideoHeight);
    int64_t iShare = 0;
    if (kSlices.uiSliceMode == SM_SIZELIMITED_SLICE) {
      // A constraint of 0 is taken as 1, because it divides the frame estimate on the next line.
      const int64_t iConstraint = std::max<uint32_t>(kSlices.uiSliceSizeConstraint, 1);
      const int32_t iSlices = static_cast<int32_t>(std::min<int64_t>(iFrameBytes / iConstraint + 1, MAX_SLICES_NUM));
      pCtx->iMaxSliceCount = std::max(pCtx->iMaxSliceCount, iSlices);
      // Once the slice count is capped, an equal share can exceed the constraint, and with few
      // slices it can fall below it. The larger of the two is used, so a slice of the permitted
      // size fits.
      iShare = std::max(iFrameBytes / iSlices, iConstraint);
    } else {
      // A slice count of 0 is treated as one slice, which also keeps the division below valid.
      const int32_t iSlices = static_cast<int32_t>(std::max<uint32_t>(std::min<uint32_t>(kSlices.uiSliceNum, MAX_SLICES_NUM), 1));
      pCtx->iMaxSliceCount = std::max(pCtx->iMaxSliceCount, iSlices);
      iShare = iFrameBytes / iSlices;
    }
    // The sum is formed in 64 bits and capped, since the field holds 32.
    pCtx->iSliceBufferSize[i] = static_cast<int32_t>(std::min<int64_t>(2 * iShare + 800, INT32_MAX));
  }
}

// Releases the memory without running destructors, so the parameter-set types must not own
// resources. Clearing the pointers stops a later release from freeing them twice.
void FreeParameterSets(SRivuEncoderContext* pCtx) {
  CMemoryAlign* pMa = pCtx->pMemAlign.get();
  pMa->FreeAligned(pCtx->pSpsArray, "pSpsArray");
  pMa->FreeAligned(pCtx->pSubsetArray, "pSubsetArray");
  pMa->FreeAligned(pCtx->pPPSArray, "pPPSArray");
  pMa->FreeAligned(pCtx->pDqIdcMap, "pDqIdcMap");
  pCtx->pSpsArray = nullptr;
  pCtx->pSubsetArray = nullptr;
  pCtx->pPPSArray = nullptr;
  pCtx->pDqIdcMap = nullptr;
}

}  // namespace

// The size of a raw 4:2:0 picture, one and a half bytes per luma sample, plus 800 bytes and
// rounded up to a multiple of four. 1280x720 gives 1382400 + 800 = 1383200. The product is formed
// in 64 bits so that large pictures do not overflow before the division.
int32_t FrameBsEstimate(int32_t iWidth, int32_t iHeight) {
  const int64_t iSamples = static_cast<int64_t>(iWidth) * iHeight * 3;
  return static_cast<int32_t>(((iSamples + 1) / 2 + 803) & ~int64_t{3});
}

// Reports the CPU features and cache line size, and settles the thread count, which it writes back
// into pParam together with a possible change of the loop-filter mode. InitEncoderExt must call it
// before copying the parameters into the context. A fixed-slice layer that fails validation makes
// it return 1, with pMaxSliceCount left unwritten.
int32_t GetMultipleThreadIdc(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam, int32_t* pMaxSliceCount,
                             int32_t* pCacheLineSize, uint32_t* pCpuFlags) {
  int32_t iLogicalProcessors = 0;
  const uint32_t uiFlags = RivuCommon::RivuCpuFeatureDetect(&iLogicalProcessors);
  *pCpuFlags = uiFlags;
  *pCacheLineSize = RivuCommon::RivuCacheLineSize(uiFlags);
  RivuCommon::RivuLogCpuFeatures(pLogSink, uiFlags, iLogicalProcessors);

  int32_t iThreads = pParam->iMultipleThreadIdc;
  // Zero asks for an automatic count: the detected number of logical processors, or a system query
  // when detection reports none.
  if (iThreads == 0) {
    iThreads = iLogicalProcessors != 0 ? iLogicalProcessors : RivuCommon::QueryProcessorCount();
    iThreads = std::max(iThreads, 1);
  }
  iThreads = std::max(1, std::min(iThreads, MAX_THREADS_NUM));

  int32_t iMaxSlices = 1;
  for (int32_t i = 0; i < pParam->iSpatialLayerNum; ++i) {
    SSpatialLayerParam& sLayer = pParam->sSpatialLayers[i];
    SSliceArgument& sSlices = sLayer.sSliceArgument;
    if (sSlices.uiSliceMode == SM_FIXEDSLCNUM_SLICE &&
        SliceArgumentValidationFixedSliceMode(pLogSink, &sSlices, pParam->iRCMode, sLayer.iVideoWidth >> 4,
                                              sLayer.iVideoHeight >> 4) != ENC_RETURN_SUCCESS) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR, "GetMultipleThreadIdc(), InitSliceSettings failed.");
      return 1;
    }
    // Read after the validation above, which receives the slice argument through a non-const
    // pointer and may adjust it.
    iMaxSlices = std::max(iMaxSlices, static_cast<int32_t>(sSlices.uiSliceNum));
  }
  // How many slices a size limit will produce is not known in advance, so the upper bound stands
  // in.
  if (AnyLayerSizeLimited(pParam)) iMaxSlices = MAX_SLICES_NUM;
  *pMaxSliceCount = iMaxSlices;

  // Slices are the unit of parallel work, so threads beyond the slice count would have nothing to
  // do. Eight processors with at most four slices give four threads.
  iThreads = std::min(iThreads, iMaxSlices);
  pParam->iMultipleThreadIdc = static_cast<uint16_t>(iThreads);
  // Filtering across slice edges would make slice threads wait on each other.
  if (pParam->iLoopFilterDisableIdc == 0 && iThreads > 1) pParam->iLoopFilterDisableIdc = 2;
  return 0;
}

// Computes an upper bound for the NAL units of one frame, from which RequestMemorySvc sizes its
// NAL lists. One layer of four slices counts 8 for slices and prefixes, 1 for the layer and 4
// spare, so 13 plus the parameter sets. The outputs are written only on success.
int32_t AcquireLayersNals(SRivuEncoderContext** ppCtx, SRivuSvcCodingParam* pParam, int32_t* pCountLayers,
                          int32_t* pCountNals) {
  SRivuEncoderContext* pCtx = ppCtx != nullptr ? *ppCtx : nullptr;
  if (pCtx == nullptr || pParam == nullptr || pCountLayers == nullptr || pCountNals == nullptr) return 1;
  const int32_t iLayers = pParam->iSpatialLayerNum;
  int32_t iNals = 0;
  for (int32_t d = 0; d < iLayers; ++d) {
    const SSliceArgument& kSlices = pParam->sSpatialLayers[d].sSliceArgument;
    int32_t iLayerNals = 0;
    if (kSlices.uiSliceMode == SM_SIZELIMITED_SLICE) {
      iLayerNals = d == 0 ? MAX_NAL_UNITS_SIZE_LIMITED_BASE : MAX_SLICES_NUM;
    } else {
      // Capped while still unsigned: a count of 3000000000 would turn negative as int32_t and slip
      // past the limit check below.
      const int32_t iSlices = static_cast<int32_t>(std::min<uint32_t>(kSlices.uiSliceNum, INT32_MAX / 2));
      if (iSlices > MAX_SLICES_NUM) {
        lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR,
                           "AcquireLayersNals(), num_of_slice(%d) > MAX_SLICES_NUM(%d) per (iDid= %d, qid= %d) settings!",
                           iSlices, MAX_SLICES_NUM, d, 0);
        return 1;
      }
      // The base layer may precede each slice with a prefix NAL unit.
      iLayerNals = iSlices * (d == 0 ? 2 : 1);
    }
    if (iLayerNals > MAX_NAL_UNITS_IN_LAYER) {
      lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR,
                         "AcquireLayersNals(), num_of_nals(%d) > MAX_NAL_UNITS_IN_LAYER(%d) per (iDid= %d, qid= %d) settings!",
                         iLayerNals, MAX_NAL_UNITS_IN_LAYER, d, 0);
      return 1;
    }
    iNals += iLayerNals;
  }
  // The parameter-set strategy is called for its count below, so RequestMemorySvc creates it
  // before calling this method. This check also catches a strategy that could not be created.
  if (pCtx->pFuncList == nullptr || pCtx->pParametersetStrategy == nullptr) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR,
                       "AcquireLayersNals(), pFuncList and pParametersetStrategy needed to be initialized first!");
    return 1;
  }
  if (iLayers > MAX_LAYER_NUM_OF_FRAME) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "AcquireLayersNals(), iCountNumLayers(%d) > MAX_LAYER_NUM_OF_FRAME(%d)!",
                       iLayers, MAX_LAYER_NUM_OF_FRAME);
    return 1;
  }
  *pCountLayers = iLayers;
  *pCountNals = iNals + 3 * (iLayers - 1) + iLayers +
                static_cast<int32_t>(pCtx->pParametersetStrategy->GetAllNeededParasetNum()) + 4;
  return 0;
}

// Allocates what coding needs and stores it in the context, in order of dependence: counts and
// sizes, output buffers, per-macroblock arrays, then the layers that point into them. It releases
// nothing when it fails, so the caller has to pass the context to UninitEncoderExt.
int32_t RequestMemorySvc(SRivuEncoderContext** ppCtx, SExistingParasetList* pExisting) {
  SRivuEncoderContext* pCtx = *ppCtx;
  SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  CMemoryAlign* pMa = pCtx->pMemAlign.get();
  SRivuLogSink* pSink = &pCtx->sLogSink;
  const int32_t iLayers = pParam->iSpatialLayerNum;
  if (iLayers < 1 || iLayers > MAX_SPATIAL_LAYER_NUM) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_WARNING, "RequestMemorySvc() failed due to invalid iNumDependencyLayers(%d)!",
                       iLayers);
    return 1;
  }
  // The zero test comes first because the GOP size is the divisor. An intra period of 0 passes,
  // and any other must cover whole GOPs.
  if (pParam->uiGopSize == 0 || pParam->uiIntraPeriod % pParam->uiGopSize != 0) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_WARNING,
                       "RequestMemorySvc() failed due to invalid uiIntraPeriod(%d) (=multipler of uiGopSize(%d)!",
                       pParam->uiIntraPeriod, pParam->uiGopSize);
    return 1;
  }
  const SSpatialLayerParam& kTop = pParam->sSpatialLayers[iLayers - 1];
  const int32_t iTopMbs = MbCount(kTop.iVideoWidth, kTop.iVideoHeight);

  pCtx->pParametersetStrategy = NewParametersetStrategy(pParam->eSpsPpsIdStrategy, pParam->bSimulcastAVC, iLayers);
  int32_t iCountLayers = 0;
  int32_t iCountNals = 0;
  const int32_t iNalResult = AcquireLayersNals(ppCtx, pParam, &iCountLayers, &iCountNals);
  if (iNalResult != 0) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_WARNING, "RequestMemorySvc(), AcquireLayersNals failed(%d)!", iNalResult);
    return 1;
  }

  IRivuParametersetStrategy* pStrategy = pCtx->pParametersetStrategy.get();
  // Allows 32 bytes for each SPS or subset SPS, 16 for each PPS and 128 more, before the picture
  // data is added.
  int64_t iTotalBytes = 32 * static_cast<int64_t>(pStrategy->GetNeededSpsNum() + pStrategy->GetNeededSubsetSpsNum()) +
                        16 * static_cast<int64_t>(pStrategy->GetNeededPpsNum()) + 128;
  // Summed over the layers so that there is room for all of them. At 1280x720 the second bound
  // decides: 3600 macroblocks at 1024 bytes make 3686400, against an estimate of 1383200.
  for (int32_t i = 0; i < iLayers; ++i) {
    const int32_t iWidth = pParam->sSpatialLayers[i].iVideoWidth;
    const int32_t iHeight = pParam->sSpatialLayers[i].iVideoHeight;
    // An I picture of textured content at a low QP takes far more than the
    // estimate (noise at QP 0 about four bytes per luma sample); a picture
    // that does not fit is lost, so the buffer takes such a picture whole.
    iTotalBytes += std::max<int64_t>(FrameBsEstimate(iWidth, iHeight), int64_t{4} * 256 * MbCount(iWidth, iHeight));
  }
  // Has to precede the slice threading and InitDqLayers, which use the buffer sizes and the
  // largest slice count set here.
  SizeSliceBuffers(pCtx);
  // An unset reference count becomes 1 and a larger one is held to the limit of the usage type.
  // InitRefList sizes its pool from iMaxNumRefFrame, not from this field.
  const int32_t iRefLimit = pParam->iUsageType == CAMERA_VIDEO_REAL_TIME ? MAX_REF_FRAMES_CAMERA : MAX_REF_FRAMES_SCREEN;
  pParam->iNumRefFrame = pParam->iNumRefFrame > 0 ? std::min(pParam->iNumRefFrame, iRefLimit) : 1;

  pCtx->pOut = AllocArray<SRivuEncoderOutput>(pMa, 1, "SRivuEncoderOutput");
  if (pCtx->pOut == nullptr) return 1;
  SRivuEncoderOutput* pOut = pCtx->pOut;
  pOut->pBsBuffer = AllocArray<uint8_t>(pMa, static_cast<size_t>(iTotalBytes), "pOut->pBsBuffer");
  if (pOut->pBsBuffer == nullptr) return 1;
  pOut->uiSize = static_cast<uint32_t>(iTotalBytes);
  pOut->sNalList = AllocArray<SRivuNalRaw>(pMa, static_cast<size_t>(iCountNals), "pOut->sNalList");
  if (pOut->sNalList == nullptr) return 1;
  pOut->pNalLen = AllocArray<int32_t>(pMa, static_cast<size_t>(iCountNals), "pOut->pNalLen");
  if (pOut->pNalLen == nullptr) return 1;
  pOut->iCountNals = iCountNals;
  pOut->iNalIndex = 0;
  // The writer works directly on pBsBuffer, so buffer and size must be in place first.
  BitWriterInit(&pOut->sBsWrite, pOut->pBsBuffer, pOut->uiSize);

  // Every payload that fits the payload buffer must also fit here once
  // encapsulated: the encapsulation asks for room for an emulation
  // prevention byte after every second byte, header included.
  const int64_t iFrameBsBytes = (iTotalBytes + int64_t{8} * iCountNals) * 3 / 2 + 16;
  // For 1000000 payload bytes and 20 NAL units this gives (1000000 + 160) * 3 / 2 + 16 = 1500256
  // bytes.
  pCtx->pFrameBs = AllocArray<uint8_t>(pMa, static_cast<size_t>(iFrameBsBytes), "pFrameBs");
  if (pCtx->pFrameBs == nullptr) return 1;
  pCtx->iFrameBsSize = static_cast<int32_t>(std::min<int64_t>(iFrameBsBytes, INT32_MAX));
  pCtx->iPosBsBuffer = 0;

  if (AnyLayerSizeLimited(pParam) && pParam->iEntropyCodingFlag != 0) {
    int32_t iLargestSlice = 0;
    for (int32_t i = 0; i < iLayers; ++i) iLargestSlice = std::max(iLargestSlice, pCtx->iSliceBufferSize[i]);
    // Each buffer holds the largest slice buffer of any layer, but no more than one estimated
    // frame of the top layer, since slice buffers are sized at twice the expected share.
    const int32_t iDynamicBytes =
        std::min(iLargestSlice, FrameBsEstimate(kTop.iVideoWidth, kTop.iVideoHeight));
    for (uint8_t*& pBuffer : pCtx->pDynamicBsBuffer) {
      pBuffer = AllocArray<uint8_t>(pMa, static_cast<size_t>(iDynamicBytes), "DynamicSliceBs");
      if (pBuffer == nullptr) return 1;
    }
    pCtx->iDynamicBsBufferSize = iDynamicBytes;
  }
  if (pParam->iMultipleThreadIdc > 1 &&
      AllocateSliceThreading(pCtx, pParam, LargestSliceBufferSize(pCtx), AnyLayerSizeLimited(pParam)) != 0) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_WARNING, "RequestMemorySvc(), RequestMtResource failed!");
    return 1;
  }

  // One set of arrays sized for the top layer serves all layers. Only vectors and reference
  // indices are doubled, for the two halves InitMbListD hands out: 8160 macroblocks need 8160 * 2
  // * 16 = 261120 vectors.
  const size_t uiMbs = static_cast<size_t>(iTopMbs);
  pCtx->pIntra4x4PredModeBlocks = AllocArray<int8_t>(pMa, uiMbs * 8, "pIntra4x4PredModeBlocks");
  pCtx->pNonZeroCountBlocks = AllocArray<int8_t>(pMa, uiMbs * 24, "pNonZeroCountBlocks");
  pCtx->pMvUnitBlock4x4 = AllocArray<SMotionVector>(pMa, uiMbs * 2 * 16, "pMvUnitBlock4x4");
  pCtx->pRefIndexBlock4x4 = AllocArray<int8_t>(pMa, uiMbs * 2 * 4, "pRefIndexBlock4x4");
  pCtx->pSadCostMb = AllocArray<int32_t>(pMa, uiMbs, "pSadCostMb");
  if (pCtx->pIntra4x4PredModeBlocks == nullptr || pCtx->pNonZeroCountBlocks == nullptr ||
      pCtx->pMvUnitBlock4x4 == nullptr || pCtx->pRefIndexBlock4x4 == nullptr || pCtx->pSadCostMb == nullptr) {
    return 1;
  }
  pCtx->pLtr = AllocArray<SLTRState>(pMa, MAX_SPATIAL_LAYER_NUM, "SLTRState");
  if (pCtx->pLtr == nullptr) return 1;

  pCtx->pStrideTab = AllocArray<SStrideTables>(pMa, 1, "SStrideTables");
  if (pCtx->pStrideTab == nullptr) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_WARNING, "RequestMemorySvc(), AllocStrideTables failed!");
    return 1;
  }
  // The strides follow from the layer size alone, so the offsets can be computed before any
  // picture exists. They hold only for pictures with the layout PictureLayout gives.
  for (int32_t i = 0; i < iLayers; ++i) {
    const SPictureLayout kLayout =
        PictureLayout(pParam->sSpatialLayers[i].iVideoWidth, pParam->sSpatialLayers[i].iVideoHeight);
    FillStrideTable(pCtx->pStrideTab->iBlockOffsets[i], kLayout.iLumaStride, kLayout.iChromaStride);
  }
  pCtx->pRivuSvcRc = AllocArray<SRcLayerState>(pMa, MAX_SPATIAL_LAYER_NUM, "pRivuSvcRc");
  if (pCtx->pRivuSvcRc == nullptr) return 1;

  pCtx->pVaa = AllocArray<SVAAFrameInfo>(pMa, 1, "pVaa");
  if (pCtx->pVaa == nullptr) return 1;
  if (pParam->iUsageType == SCREEN_CONTENT_REAL_TIME) {
    pCtx->pVaa->bScreenForm = true;
    if (RequestMemoryVaaScreen(pCtx, iTopMbs) != 0) {
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_WARNING, "RequestMemorySvc(), RequestMemoryVaaScreen failed!");
      return 1;
    }
  }
  pCtx->pVaa->pVaaBackgroundMbFlag = AllocArray<uint8_t>(pMa, static_cast<size_t>(iTopMbs), "pVaa->pVaaBackgroundMbFlag");
  if (pCtx->pVaa->pVaaBackgroundMbFlag == nullptr) return 1;
  // The adaptive-quantisation buffers of the analysis join here with that
  // analysis.

  pCtx->ppRefPicListExt = AllocArray<SLayerRefList*>(pMa, MAX_SPATIAL_LAYER_NUM, "ppRefPicListExt");
  if (pCtx->ppRefPicListExt == nullptr) return 1;
  // Allocated for the maximum number of layers, not the configured one, and zeroed: FreeMemorySvc
  // visits every slot and skips those that are null.
  pCtx->ppDqLayerList = AllocArray<SCodingLayer*>(pMa, MAX_SPATIAL_LAYER_NUM, "ppDqLayerList");
  if (pCtx->ppDqLayerList == nullptr) return 1;
  // The particular result appears only in the log, as every failure here is returned as 1.
  const int32_t iDqResult = InitDqLayers(pCtx, pExisting);
  if (iDqResult != 0) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_WARNING, "RequestMemorySvc(), InitDqLayers failed(%d)!", iDqResult);
    return 1;
  }
  // Comes after InitDqLayers because it reads the macroblock dimensions from the layer records.
  if (InitMbListD(pCtx) != 0) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_WARNING, "RequestMemorySvc(), InitMbListD failed!");
    return 1;
  }
  return InitMvRanges(pCtx);
}

// Releases a complete or partly built context and clears the caller's pointer. Structures that own
// other blocks are tested for null before they are followed, and their contents go before the
// structure. Every allocation added to the set-up needs its counterpart here.
void FreeMemorySvc(SRivuEncoderContext** ppCtx) {
  if (ppCtx == nullptr || *ppCtx == nullptr) return;
  SRivuEncoderContext* pCtx = *ppCtx;
  CMemoryAlign* pMa = pCtx->pMemAlign.get();
  if (pMa != nullptr) {
    // No slice task may run while the slices and pictures go.
    FreeSliceThreading(pCtx);
    // The source pictures are released through pVPP, so this has to happen before it is reset.
    // Both objects were created from the context and go while its parameters and function list
    // still exist.
    if (pCtx->pVPP != nullptr) pCtx->pVPP->ReleaseLayerSourcePictures(pCtx);
    pCtx->pVPP.reset();
    pCtx->pRefStrategy.reset();
    pMa->FreeAligned(pCtx->pMvdCostTable, "pMvdCostTable");
    if (pCtx->ppMbListD != nullptr) {
      // Frees the one block behind all layers. The other entries point into it and must not be
      // freed.
      pMa->FreeAligned(pCtx->ppMbListD[0], "ppMbListD[0]");
      pMa->FreeAligned(pCtx->ppMbListD, "ppMbListD");
    }
    // The layer records released next still hold pointers into these arrays, so their release must
    // not follow pSps, pSubsetSps or pPps.
    FreeParameterSets(pCtx);
    if (pCtx->ppDqLayerList != nullptr) {
      for (int32_t i = 0; i < MAX_SPATIAL_LAYER_NUM; ++i) ReleaseDqLayer(pMa, &pCtx->ppDqLayerList[i]);
      pMa->FreeAligned(pCtx->ppDqLayerList, "ppDqLayerList");
    }
    if (pCtx->ppRefPicListExt != nullptr) {
      for (int32_t i = 0; i < MAX_SPATIAL_LAYER_NUM; ++i) ReleaseRefList(pMa, &pCtx->ppRefPicListExt[i]);
      pMa->FreeAligned(pCtx->ppRefPicListExt, "ppRefPicListExt");
    }
    // What rate control holds per layer is reached through this array, so it is released first.
    if (pCtx->pRivuSvcRc != nullptr) {
      RcReleaseMemory(pCtx);
      pMa->FreeAligned(pCtx->pRivuSvcRc, "pRivuSvcRc");
    }
    if (pCtx->pVaa != nullptr) {
      // Entry 0 is the start of the block shared by all maps, and the rest are merely cleared.
      pMa->FreeAligned(pCtx->pVaa->pVaaBlockStaticIdc[0], "pVaa->pVaaBlockStaticIdc[0]");
      for (uint8_t*& pMap : pCtx->pVaa->pVaaBlockStaticIdc) pMap = nullptr;
      pMa->FreeAligned(pCtx->pVaa->pVaaBackgroundMbFlag, "pVaa->pVaaBackgroundMbFlag");
      pMa->FreeAligned(pCtx->pVaa, "pVaa");
    }
    pMa->FreeAligned(pCtx->pStrideTab, "SStrideTables");
    pMa->FreeAligned(pCtx->pLtr, "SLTRState");
    pMa->FreeAligned(pCtx->pIntra4x4PredModeBlocks, "pIntra4x4PredModeBlocks");
    pMa->FreeAligned(pCtx->pNonZeroCountBlocks, "pNonZeroCountBlocks");
    pMa->FreeAligned(pCtx->pMvUnitBlock4x4, "pMvUnitBlock4x4");
    pMa->FreeAligned(pCtx->pRefIndexBlock4x4, "pRefIndexBlock4x4");
    pMa->FreeAligned(pCtx->pSadCostMb, "pSadCostMb");
    for (uint8_t* pBuffer : pCtx->pDynamicBsBuffer) pMa->FreeAligned(pBuffer, "DynamicSliceBs");
    pMa->FreeAligned(pCtx->pFrameBs, "pFrameBs");
    if (pCtx->pOut != nullptr) {
      pMa->FreeAligned(pCtx->pOut->pNalLen, "pOut->pNalLen");
      pMa->FreeAligned(pCtx->pOut->sNalList, "pOut->sNalList");
      pMa->FreeAligned(pCtx->pOut->pBsBuffer, "pOut->pBsBuffer");
      pMa->FreeAligned(pCtx->pOut, "SRivuEncoderOutput");
    }
    pCtx->pParametersetStrategy.reset();
    // Function list and parameters were constructed in place and are freed without a destructor
    // call, so neither type may own resources. They go late because the releases above are handed
    // the context and may still read them.
    pMa->FreeAligned(pCtx->pFuncList, "SRivuFuncPtrList");
    pMa->FreeAligned(pCtx->pSvcParam, "SRivuSvcCodingParam");
    // Comes after the last release, so any remaining count means a block was allocated without
    // being freed above.
    if (pMa->GetMemoryUsage() != 0) {
      lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "FreeMemorySvc(), %zu bytes still allocated",
                         pMa->GetMemoryUsage());
    }
  }
  // Also reached when the allocator could not be created, in which case the context itself is all
  // there is to delete. The allocator goes last, since every block above was returned to it.
  pCtx->pMemAlign.reset();
  delete pCtx;
  *ppCtx = nullptr;
}

// Runs the set-up from validation to a context ready for its first picture. The caller's pointer
// is written only at the very end, so it keeps its old value on failure. The caller's parameters,
// however, may already have been changed, because the thread settings are written into them.
int32_t InitEncoderExt(SRivuEncoderContext** ppCtx, SRivuSvcCodingParam* pCodingParam, SRivuLogSink* pLogSink,
                       SExistingParasetList* pExisting) {
  if (ppCtx == nullptr || pCodingParam == nullptr) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                       "InitEncoderExt(), NULL == ppCtx(0x%" PRIxPTR ") or NULL == pCodingParam(0x%" PRIxPTR ").",
                       reinterpret_cast<uintptr_t>(ppCtx), reinterpret_cast<uintptr_t>(pCodingParam));
    return 1;
  }
  int32_t iResult = ParamValidationExt(pLogSink, pCodingParam);
  if (iResult != 0) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR, "InitEncoderExt(), ParamValidationExt failed return %d.", iResult);
    return iResult;
  }
  iResult = DetermineTemporalSettings(pCodingParam);
  if (iResult != 0) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR,
                       "InitEncoderExt(), DetermineTemporalSettings failed return %d (check in/out frame rate and "
                       "temporal layer setting! -- in/out = 2^x, x <= temppral_layer_num)",
                       iResult);
    return iResult;
  }
  int32_t iMaxSliceCount = 1;
  int32_t iCacheLineSize = 16;
  uint32_t uiCpuFlags = 0;
  iResult = GetMultipleThreadIdc(pLogSink, pCodingParam, &iMaxSliceCount, &iCacheLineSize, &uiCpuFlags);
  if (iResult != 0) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR, "InitEncoderExt(), GetMultipleThreadIdc failed return %d.", iResult);
    return iResult;
  }

  SRivuEncoderContext* pCtx = new (std::nothrow) SRivuEncoderContext();
  if (pCtx == nullptr) return 1;
  // The context keeps its own copy of the sink, which the set-up and release methods log through.
  if (pLogSink != nullptr) pCtx->sLogSink = *pLogSink;
  // Created before anything else in the context, since every later block comes from it. The
  // detected cache line size becomes its alignment.
  pCtx->pMemAlign.reset(new (std::nothrow) CMemoryAlign(static_cast<uint32_t>(iCacheLineSize)));
  if (pCtx->pMemAlign == nullptr) {
    FreeMemorySvc(&pCtx);
    return 1;
  }
  CMemoryAlign* pMa = pCtx->pMemAlign.get();
  // This block need not be zeroed, as the copy constructor fills it from the caller's parameters,
  // by now with the thread count and loop-filter mode settled.
  void* pParamBlock = pMa->AllocAligned(sizeof(SRivuSvcCodingParam), "SRivuSvcCodingParam");
  void* pFuncBlock = pMa->AllocAlignedZero(sizeof(SRivuFuncPtrList), "SRivuFuncPtrList");
  if (pParamBlock != nullptr) pCtx->pSvcParam = new (pParamBlock) SRivuSvcCodingParam(*pCodingParam);
  if (pFuncBlock != nullptr) pCtx->pFuncList = new (pFuncBlock) SRivuFuncPtrList();
  if (pCtx->pSvcParam == nullptr || pCtx->pFuncList == nullptr) {
    // Clearing the pointer after this release keeps FreeMemorySvc from freeing the same block
    // again.
    pMa->FreeAligned(pFuncBlock, "SRivuFuncPtrList");
    pCtx->pFuncList = nullptr;
    UninitEncoderExt(&pCtx);
    return 1;
  }
  pCtx->uiCpuFlags = uiCpuFlags;
  RivuInitFunctionList(pCtx->pFuncList, pCtx->pSvcParam, uiCpuFlags);
  pCtx->iActiveThreadsNum = pCtx->pSvcParam->iMultipleThreadIdc;
  // A starting value from the configured slices, which SizeSliceBuffers can raise but not lower.
  pCtx->iMaxSliceCount = iMaxSliceCount;

  iResult = RequestMemorySvc(&pCtx, pExisting);
  if (iResult != 0) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR, "InitEncoderExt(), RequestMemorySvc failed return %d.", iResult);
    UninitEncoderExt(&pCtx);
    return iResult;
  }
  // Built once per process; later encoders find them ready.
  if (pCtx->pSvcParam->iEntropyCodingFlag != 0) CabacBuildContextTable();
  // A layer without its rate-control block could not code a picture.
  if (RcInitialise(pCtx, pCtx->pSvcParam->iRCMode) != 0) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR, "InitEncoderExt(), RcInitialise failed.");
    UninitEncoderExt(&pCtx);
    return 1;
  }
  // Both are built from the context, so they come after its memory and rate control are set up. A
  // failure of either, or of the source pictures, ends in the shared release path.
  pCtx->pRefStrategy.reset(NewReferenceStrategy(pCtx));
  pCtx->pVPP.reset(NewPreProcess(pCtx));
  if (pCtx->pRefStrategy == nullptr || pCtx->pVPP == nullptr ||
      pCtx->pVPP->CreateLayerSourcePictures(pCtx, pCtx->pSvcParam) != 0) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_ERROR, "InitEncoderExt(), preprocessing set-up failed.");
    UninitEncoderExt(&pCtx);
    return 1;
  }
  // The flags are set in the context's copy of the parameters and do not reach the caller's.
  for (int32_t d = 0; d < pCtx->pSvcParam->iSpatialLayerNum; ++d) {
    ResetLtrState(&pCtx->pLtr[d]);
    // The first picture of every layer is an IDR picture.
    pCtx->pSvcParam->sLayerInternals[d].bForceIdr = true;
  }

  pCtx->iStatisticsLogInterval = 5000;
  pCtx->uiLastTimestamp = -1;
  pCtx->bDeliveryFlag = true;
  *ppCtx = pCtx;
  lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_INFO, "InitEncoderExt(), pCtx= 0x%" PRIxPTR ".",
                     reinterpret_cast<uintptr_t>(pCtx));
  return 0;
}

// Logs while the context still exists, and allows for pSvcParam being null when its allocation was
// what failed. FreeMemorySvc clears the caller's pointer, so a second call on the same variable
// returns at once.
void UninitEncoderExt(SRivuEncoderContext** ppCtx) {
  if (ppCtx == nullptr || *ppCtx == nullptr) return;
  SRivuEncoderContext* pCtx = *ppCtx;
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_INFO, "UninitEncoderExt(), pCtx= %p, iMultipleThreadIdc= %d.",
                     static_cast<void*>(pCtx), pCtx->pSvcParam != nullptr ? pCtx->pSvcParam->iMultipleThreadIdc : 0);
  // The slice threads belong to the shared pool: FreeMemorySvc first gives
  // it back, the last holder stopping and joining its workers.
  FreeMemorySvc(ppCtx);
}

}  // namespace RivuEnc
