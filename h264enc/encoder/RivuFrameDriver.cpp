#include "h264enc/encoder/RivuFrameDriver.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "h264enc/encoder/RivuCodecApi.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuDeblocking.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuLevelLimits.h"
#include "h264enc/encoder/RivuModeDecision.h"
#include "h264enc/encoder/RivuScreenFeatureSearch.h"
#include "h264enc/encoder/RivuSliceBuffers.h"
#include "h264enc/encoder/RivuSliceCoding.h"
#include "h264enc/encoder/RivuSliceHeader.h"
#include "h264enc/encoder/RivuSliceThreading.h"
#include "h264enc/encoder/RivuTaskManage.h"

namespace RivuEnc {

namespace {

// Where the frame's NAL units go: the frame bitstream buffer, the layer
// records of the output and the running NAL length list.
struct SFrameWriter {
  SFrameOutputInfo* pInfo;
  int32_t iLayerNum;
  int32_t iNalTotal;  // entries used in the context's NAL length list
};

void ResetFrameWriter(SRivuEncoderContext* pCtx, SFrameWriter* pWriter) {
  SRivuEncoderOutput* pOut = pCtx->pOut;
  pCtx->iPosBsBuffer = 0;
  pOut->iNalIndex = 0;
  BitWriterInit(&pOut->sBsWrite, pOut->pBsBuffer, pOut->uiSize);
  pWriter->iLayerNum = 0;
  pWriter->iNalTotal = 0;
  SLayerOutputInfo& sFirst = pWriter->pInfo->sLayerInfo[0];
  sFirst.pBsBuf = pCtx->pFrameBs;
  sFirst.pNalLengthInByte = pOut->pNalLen;
}

// Where the frame's output stood before a layer's slices: coding the
// layer again starts from here.
struct SWriterMark {
  int32_t iPosBsBuffer;
  int32_t iNalIndex;
  SBitWriter sBsWrite;
  SFrameWriter sWriter;
  SLayerOutputInfo sRecord;
};

// A picture above its ceiling is coded at most this many more times: at
// higher QPs, then from a smoother source, smoothed more the second time
// (one pass leaves about 0.38 of the pixel noise, four about 0.2).
constexpr int32_t kRecodeLimit = 5;
constexpr int32_t kSmoothingPasses[] = {1, 4};

// `iPasses` [1 2 1] / 4 passes across and down the plane, in place; the
// borders repeat their samples. pLine holds a row.
void SmoothPlane(uint8_t* pPlane, int32_t iStride, int32_t iWidth, int32_t iHeight, int32_t iPasses,
                 uint8_t* pLine) {
  for (int32_t k = 0; k < iPasses; ++k) {
    for (int32_t y = 0; y < iHeight; ++y) {
      uint8_t* pRow = pPlane + static_cast<ptrdiff_t>(y) * iStride;
      int32_t iLeft = pRow[0];
      for (int32_t x = 0; x < iWidth; ++x) {
        const int32_t iHere = pRow[x];
        const int32_t iRight = x + 1 < iWidth ? pRow[x + 1] : iHere;
        pRow[x] = static_cast<uint8_t>((iLeft + 2 * iHere + iRight + 2) >> 2);
        iLeft = iHere;
      }
    }
    // pLine keeps the row above as it was before this pass.
    std::memcpy(pLine, pPlane, static_cast<size_t>(iWidth));
    for (int32_t y = 0; y < iHeight; ++y) {
      uint8_t* pRow = pPlane + static_cast<ptrdiff_t>(y) * iStride;
      const uint8_t* pBelow = y + 1 < iHeight ? pRow + iStride : pRow;
      for (int32_t x = 0; x < iWidth; ++x) {
        const int32_t iHere = pRow[x];
        pRow[x] = static_cast<uint8_t>((pLine[x] + 2 * iHere + pBelow[x] + 2) >> 2);
        pLine[x] = static_cast<uint8_t>(iHere);
      }
    }
  }
}

// Points the layer's source planes at a copy of `pSrc`'s coded area smoothed
// by `iPasses` passes; false (the layer keeps its source) when the copy
// cannot be made. The copy keeps the source's strides, each plane aligned
// as the coding kernels read it.
bool SmoothLayerSource(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, const SEncPicture* pSrc, int32_t iPasses) {
  constexpr size_t kAlign = 64;
  const int32_t iWidth = pLayer->iMbWidth * 16;
  const int32_t iHeight = pLayer->iMbHeight * 16;
  size_t uiBytes = 0;
  size_t uiOffsets[3] = {};
  for (int32_t p = 0; p < 3; ++p) {
    uiOffsets[p] = uiBytes;
    const int32_t iRows = p == 0 ? iHeight : iHeight / 2;
    uiBytes += (static_cast<size_t>(pSrc->iStrides[p]) * iRows + kAlign - 1) / kAlign * kAlign;
  }
  const size_t uiLine = uiBytes;
  uiBytes += static_cast<size_t>(iWidth);
  std::vector<uint8_t>& vBuffer = pCtx->vSmoothedSource;
  if (vBuffer.size() < uiBytes + kAlign) {
    try {
      vBuffer.resize(uiBytes + kAlign);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  uint8_t* pBase = vBuffer.data();
  pBase += (kAlign - reinterpret_cast<uintptr_t>(pBase) % kAlign) % kAlign;
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t iStride = pSrc->iStrides[p];
    const int32_t iW = p == 0 ? iWidth : iWidth / 2;
    const int32_t iH = p == 0 ? iHeight : iHeight / 2;
    uint8_t* pPlane = pBase + uiOffsets[p];
    for (int32_t y = 0; y < iH; ++y) {
      const ptrdiff_t iRow = static_cast<ptrdiff_t>(y) * iStride;
      std::memcpy(pPlane + iRow, pSrc->pPlanes[p] + iRow, static_cast<size_t>(iW));
    }
    SmoothPlane(pPlane, iStride, iW, iH, iPasses, pBase + uiLine);
    pLayer->pEncData[p] = pPlane;
  }
  return true;
}

SWriterMark MarkWriter(const SRivuEncoderContext* pCtx, const SFrameWriter& kWriter) {
  return SWriterMark{pCtx->iPosBsBuffer, pCtx->pOut->iNalIndex, pCtx->pOut->sBsWrite, kWriter,
                     kWriter.pInfo->sLayerInfo[kWriter.iLayerNum]};
}

void RewindWriter(SRivuEncoderContext* pCtx, SFrameWriter* pWriter, const SWriterMark& kMark) {
  pCtx->iPosBsBuffer = kMark.iPosBsBuffer;
  pCtx->pOut->iNalIndex = kMark.iNalIndex;
  pCtx->pOut->sBsWrite = kMark.sBsWrite;
  *pWriter = kMark.sWriter;
  pWriter->pInfo->sLayerInfo[pWriter->iLayerNum] = kMark.sRecord;
}

void ClearOutput(SFrameOutputInfo* pInfo) {
  pInfo->eFrameType = videoFrameTypeSkip;
  pInfo->iLayerNum = 0;
  pInfo->iFrameSizeInBytes = 0;
  for (SLayerOutputInfo& sLayer : pInfo->sLayerInfo) {
    sLayer.eFrameType = videoFrameTypeSkip;
    sLayer.iNalCount = 0;
  }
}

// The layer record that receives the next NAL units.
SLayerOutputInfo* CurrentRecord(SRivuEncoderContext* pCtx, SFrameWriter* pWriter) {
  SLayerOutputInfo* pRecord = &pWriter->pInfo->sLayerInfo[pWriter->iLayerNum];
  if (pRecord->iNalCount == 0) {
    pRecord->pBsBuf = pCtx->pFrameBs + pCtx->iPosBsBuffer;
    pRecord->pNalLengthInByte = pCtx->pOut->pNalLen + pWriter->iNalTotal;
  }
  return pRecord;
}

// Encapsulates raw record `iRawIdx` of the frame list into the frame
// bitstream buffer and appends its length to the current layer record.
int32_t AppendNal(SRivuEncoderContext* pCtx, SFrameWriter* pWriter, int32_t iRawIdx, const SNalUnitHeaderExt* pExt) {
  SRivuEncoderOutput* pOut = pCtx->pOut;
  if (pWriter->iNalTotal >= pOut->iCountNals) return ENC_RETURN_MEMOVERFLOWFOUND;
  SLayerOutputInfo* pRecord = CurrentRecord(pCtx, pWriter);
  int32_t iLength = 0;
  const int32_t iResult = NalEncapsulate(&pOut->sNalList[iRawIdx], pExt, pCtx->iFrameBsSize - pCtx->iPosBsBuffer,
                                         pCtx->pFrameBs + pCtx->iPosBsBuffer, &iLength);
  if (iResult != 0) return iResult;
  pOut->pNalLen[pWriter->iNalTotal++] = iLength;
  ++pRecord->iNalCount;
  pCtx->iPosBsBuffer += iLength;
  return 0;
}

void FinishRecord(SFrameWriter* pWriter) {
  if (pWriter->pInfo->sLayerInfo[pWriter->iLayerNum].iNalCount > 0) ++pWriter->iLayerNum;
}

// One parameter-set NAL unit: raw record, then encapsulation.
template <class TWrite>
int32_t WriteParasetNal(SRivuEncoderContext* pCtx, SFrameWriter* pWriter, int32_t eType, TWrite fnWrite) {
  SRivuEncoderOutput* pOut = pCtx->pOut;
  const int32_t iRawIdx = pOut->iNalIndex;
  int32_t iResult = NalListOpen(pOut, eType, NRI_PRI_HIGHEST);
  if (iResult != 0) return iResult;
  fnWrite(&pOut->sBsWrite);
  iResult = NalListClose(pOut);
  if (iResult != 0) return iResult;
  if (pOut->sBsWrite.bOverflow) return ENC_RETURN_MEMOVERFLOWFOUND;
  return AppendNal(pCtx, pWriter, iRawIdx, nullptr);
}

// The IDR round that picks a layer's PPS identifier, from the layer's
// idr_pic_id counter as it stands once the round's parameter sets are out.
int32_t PpsIdrRound(uint16_t uiIdrPicId) { return (uiIdrPicId >= 1 ? uiIdrPicId - 1 : 1) % MAX_PPS_COUNT; }

int32_t WriteLayerParasets(SRivuEncoderContext* pCtx, SFrameWriter* pWriter, int32_t iDid) {
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  IRivuParametersetStrategy* pStrategy = pCtx->pParametersetStrategy.get();
  SCodingLayer* pLayer = pCtx->ppDqLayerList[iDid];
  const bool bSubset = !pParam->bSimulcastAVC && iDid > 0 && pLayer->pSubsetSps != nullptr;
  int32_t iResult = 0;
  if (bSubset) {
    pStrategy->Update(static_cast<uint32_t>(pLayer->pSubsetSps->sSps.iSpsId), PARASET_TYPE_SUBSETSPS);
    iResult = WriteParasetNal(pCtx, pWriter, NAL_UNIT_SUBSET_SPS, [&](SBitWriter* pBs) {
      WriteSubsetSeqParamSet(pLayer->pSubsetSps, pBs, pStrategy->GetParaSetOffsetVariable(PARASET_TYPE_SUBSETSPS));
    });
  } else {
    pStrategy->Update(static_cast<uint32_t>(pLayer->pSps->iSpsId), PARASET_TYPE_SPS);
    iResult = WriteParasetNal(pCtx, pWriter, NAL_UNIT_SPS, [&](SBitWriter* pBs) {
      WriteSeqParamSet(pLayer->pSps, pBs, pStrategy->GetParaSetOffsetVariable(PARASET_TYPE_SPS));
    });
  }
  if (iResult != 0) return iResult;
  pStrategy->Update(static_cast<uint32_t>(pLayer->pPps->iPpsId), PARASET_TYPE_PPS);
  // The layer's PPS under the identifier its slices take in this IDR round
  // (another one per round with SPS-PPS listing).
  SPicParamSet sPps = *pLayer->pPps;
  const uint16_t uiNextIdrPicId = static_cast<uint16_t>(pParam->sLayerInternals[iDid].uiIdrPicId + 1);
  sPps.iPpsId = pStrategy->GetCurrentPpsId(pCtx->pDqIdcMap[iDid].iPpsId, PpsIdrRound(uiNextIdrPicId));
  return WriteParasetNal(pCtx, pWriter, NAL_UNIT_PPS, [&](SBitWriter* pBs) { WritePicParamSet(&sPps, pBs, pStrategy); });
}

// The parameter sets before an IDR picture, as one record of layer type 0.
// Every strategy writes the coded layers' own sets; the listing ones differ
// only in the identifiers, which the strategy supplies.
int32_t WriteSavcParaset(SRivuEncoderContext* pCtx, SFrameWriter* pWriter, int32_t iDid) {
  SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  if (pWriter->iLayerNum >= MAX_LAYER_NUM_OF_FRAME) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "WriteSavcParaset(), iLayerNum(%d) > MAX_LAYER_NUM_OF_FRAME(%d)!",
                       pWriter->iLayerNum, MAX_LAYER_NUM_OF_FRAME);
    return ENC_RETURN_UNEXPECTED;
  }
  const int32_t iFirst = pParam->bSimulcastAVC ? iDid : 0;
  const int32_t iLast = pParam->bSimulcastAVC ? iDid : pParam->iSpatialLayerNum - 1;
  for (int32_t d = iFirst; d <= iLast; ++d) {
    const int32_t iResult = WriteLayerParasets(pCtx, pWriter, d);
    if (iResult != 0) return iResult;
    // Consecutive IDR pictures need different idr_pic_id values.
    ++pParam->sLayerInternals[d].uiIdrPicId;
  }
  SLayerOutputInfo& sRecord = pWriter->pInfo->sLayerInfo[pWriter->iLayerNum];
  sRecord.uiLayerType = 0;
  sRecord.uiSpatialId = 0;
  sRecord.uiTemporalId = 0;
  sRecord.uiQualityId = 0;
  sRecord.eFrameType = videoFrameTypeIDR;
  sRecord.iSubSeqId = 0;
  FinishRecord(pWriter);
  return 0;
}

int32_t SubSeqId(int32_t eFrameType, int32_t iTid, bool bSceneLtr) {
  switch (eFrameType) {
    case videoFrameTypeIDR:
      return 0;
    case videoFrameTypeI:
      return 1;
    case videoFrameTypeP:
      return bSceneLtr ? 2 : 3 + iTid;
    default:
      return 7;
  }
}

// The layer's parameter sets, NAL header and planes for this picture.
void SetupLayerForFrame(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, int32_t iDid, SEncPicture* pSrc,
                        SEncPicture* pRecon, bool bPrefix) {
  if (pLayer->ppSliceInLayer == nullptr || pLayer->ppSliceInLayer[0] == nullptr) return;
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const SSpatialLayerInternal& kState = pParam->sLayerInternals[iDid];
  pLayer->pDecPic = pRecon;
  pLayer->pEncPic = pSrc;
  const SDqIdc& kMap = pCtx->pDqIdcMap[iDid];
  const int32_t iPpsId = pCtx->pParametersetStrategy->GetCurrentPpsId(kMap.iPpsId, PpsIdrRound(kState.uiIdrPicId));
  // The layer's own PPS: the record filed under a rotated identifier may be
  // another listed PPS's copy, while the decoder got this one's content
  // under that identifier.
  SPicParamSet* pPps = &pCtx->pPPSArray[kMap.iPpsId];
  const bool bSubset = !pParam->bSimulcastAVC && iDid > 0;
  SSeqParamSet* pSps = bSubset ? &pCtx->pSubsetArray[kMap.iSpsId].sSps : &pCtx->pSpsArray[kMap.iSpsId];
  pLayer->pSubsetSps = bSubset ? &pCtx->pSubsetArray[kMap.iSpsId] : nullptr;
  pLayer->pSps = pSps;
  pLayer->pPps = pPps;
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    SCodedSlice* pSlice = pLayer->ppSliceInLayer[i];
    SSliceHeader& sHeader = pSlice->sSliceHeader;
    sHeader.iPpsId = iPpsId;
    sHeader.pPps = pPps;
    sHeader.iSpsId = kMap.iSpsId;
    sHeader.pSps = pSps;
    pSlice->bSliceHeaderExtFlag = pCtx->eNalType == NAL_UNIT_CODED_SLICE_EXT;
  }
  SNalUnitHeaderExt& sInfo = pLayer->sLayerInfo;
  sInfo = SNalUnitHeaderExt{};
  sInfo.uiNalRefIdc = static_cast<uint8_t>(pCtx->eNalPriority);
  sInfo.eNalUnitType = pCtx->eNalType;
  sInfo.uiDependencyId = static_cast<uint8_t>(iDid);
  sInfo.uiTemporalId = pCtx->uiTemporalId;
  sInfo.bIdrFlag = kState.iFrameNum == 0 && (pCtx->eNalType == NAL_UNIT_CODED_SLICE_IDR || pCtx->eSliceType == I_SLICE);
  sInfo.bDiscardableFlag = bPrefix && pCtx->eNalPriority == NRI_PRI_LOWEST;
  for (int32_t p = 0; p < 3; ++p) {
    pLayer->pEncData[p] = pSrc->pPlanes[p];
    pLayer->iEncStride[p] = pSrc->iStrides[p];
    pLayer->pCsData[p] = pRecon->pPlanes[p];
    pLayer->iCsStride[p] = pRecon->iStrides[p];
  }
  pLayer->bBaseLayerAvailableFlag = pLayer->pRefLayer != nullptr;
  pCtx->bNeedPrefixNal = bPrefix;
  if (pCtx->pTaskManage != nullptr) pCtx->pTaskManage->PrepareLayer(iDid);
}

// A prefix NAL unit (type 14) before a base-layer slice.
int32_t WritePrefixNal(SRivuEncoderContext* pCtx, SFrameWriter* pWriter) {
  SRivuEncoderOutput* pOut = pCtx->pOut;
  const int32_t iRawIdx = pOut->iNalIndex;
  int32_t iResult = NalListOpen(pOut, NAL_UNIT_PREFIX, pCtx->eNalPriority);
  if (iResult != 0) return iResult;
  WritePrefixNalPayload(&pOut->sBsWrite, pCtx->eNalPriority);
  iResult = NalListClose(pOut);
  if (iResult != 0) return iResult;
  return AppendNal(pCtx, pWriter, iRawIdx, &pCtx->pCurDqLayer->sLayerInfo);
}

// Grows the frame's NAL lists by iSliceCapacity slices' worth of units; the
// layer records' NAL length pointers follow the new list.
int32_t FrameBsRealloc(SRivuEncoderContext* pCtx, SFrameWriter* pWriter, int32_t iSliceCapacity) {
  SRivuEncoderOutput* pOut = pCtx->pOut;
  RivuCommon::CMemoryAlign* pMa = pCtx->pMemAlign.get();
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const bool bPrefix = !pParam->bSimulcastAVC && (pParam->bPrefixNalAddingCtrl || pParam->iSpatialLayerNum > 1);
  const int32_t iNew = pOut->iCountNals + iSliceCapacity * (pParam->iSpatialLayerNum + (bPrefix ? 1 : 0));
  SRivuNalRaw* pNalList =
      static_cast<SRivuNalRaw*>(pMa->AllocAlignedZero(sizeof(SRivuNalRaw) * static_cast<size_t>(iNew), "pOut->sNalList"));
  if (pNalList == nullptr) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "FrameBsRealloc: pNalList is NULL");
    return ENC_RETURN_MEMALLOCERR;
  }
  int32_t* pNalLen = static_cast<int32_t*>(pMa->AllocAlignedZero(sizeof(int32_t) * static_cast<size_t>(iNew), "pOut->pNalLen"));
  if (pNalLen == nullptr) {
    pMa->FreeAligned(pNalList, "pOut->sNalList");
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "FrameBsRealloc: pNalLen is NULL");
    return ENC_RETURN_MEMALLOCERR;
  }
  for (int32_t i = 0; i < pOut->iCountNals; ++i) {
    pNalList[i] = pOut->sNalList[i];
    pNalLen[i] = pOut->pNalLen[i];
  }
  pMa->FreeAligned(pOut->sNalList, "pOut->sNalList");
  pMa->FreeAligned(pOut->pNalLen, "pOut->pNalLen");
  pOut->sNalList = pNalList;
  pOut->pNalLen = pNalLen;
  pOut->iCountNals = iNew;
  int32_t iOffset = 0;
  for (int32_t i = 0; i <= pWriter->iLayerNum && i < MAX_LAYER_NUM_OF_FRAME; ++i) {
    SLayerOutputInfo& sRecord = pWriter->pInfo->sLayerInfo[i];
    sRecord.pNalLengthInByte = pNalLen + iOffset;
    iOffset += sRecord.iNalCount;
  }
  return 0;
}

// Room in the frame's NAL lists for iUnits more units, grown when short.
int32_t EnsureNalRoom(SRivuEncoderContext* pCtx, SFrameWriter* pWriter, int32_t iUnits) {
  const SRivuEncoderOutput* pOut = pCtx->pOut;
  const int32_t iUsed = std::max(pOut->iNalIndex, pWriter->iNalTotal);
  if (pOut->iCountNals - iUsed >= iUnits) return 0;
  return FrameBsRealloc(pCtx, pWriter, std::max(pCtx->pCurDqLayer->iMaxSliceNum, iUnits));
}

// One thread, size-limited slices: the picture's one partition as a run of
// slices, each closed before it passes the size constraint.
int32_t CodeOnePicPartition(SRivuEncoderContext* pCtx, SFrameWriter* pWriter, bool bPrefix) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  SRivuEncoderOutput* pOut = pCtx->pOut;
  const int32_t iDid = pLayer->sLayerInfo.uiDependencyId;
  const int32_t iStep = std::max(pCtx->iActiveThreadsNum, 1);
  const int32_t iFirst = pLayer->iFirstMbIdxOfPartition[0];
  const int32_t iEnd = pLayer->iEndMbIdxOfPartition[0];
  const SNalUnitHeaderExt* pExt = pCtx->eNalType == NAL_UNIT_CODED_SLICE_EXT ? &pLayer->sLayerInfo : nullptr;
  int32_t iSliceIdx = 0;
  pLayer->sSliceThreadInfo[0].pSliceBuffer[iSliceIdx].sSliceHeader.iFirstMbInSlice = iFirst;
  int32_t iLeft = iEnd - iFirst + 1;
  while (iLeft > 0) {
    if (iSliceIdx >= pLayer->sSliceThreadInfo[0].iMaxSliceNum - iStep) {
      int32_t iResult = FrameBsRealloc(pCtx, pWriter, pLayer->iMaxSliceNum);
      if (iResult == 0) iResult = GrowLayerSliceLists(pCtx, iDid);
      if (iResult != 0) {
        lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "CodeOnePicPartition: DynSliceRealloc not successful");
        return ENC_RETURN_MEMALLOCERR;
      }
    }
    int32_t iResult = EnsureNalRoom(pCtx, pWriter, bPrefix ? 2 : 1);
    if (iResult == 0 && bPrefix) iResult = WritePrefixNal(pCtx, pWriter);
    if (iResult != 0) return iResult;
    SCodedSlice* pSlice = &pLayer->sSliceThreadInfo[0].pSliceBuffer[iSliceIdx];
    pSlice->iSliceIdx = iSliceIdx;
    pSlice->iThreadIdx = 0;
    const int32_t iRawIdx = pOut->iNalIndex;
    iResult = NalListOpen(pOut, pCtx->eNalType, pCtx->eNalPriority);
    if (iResult == 0) iResult = CodeSlice(pCtx, pSlice, pCtx->eNalType);
    if (iResult == 0) pCtx->pFuncList->sDeblocking.pfFilterSlice(pLayer, pCtx->pFuncList, pSlice);
    if (iResult == 0) iResult = NalListClose(pOut);
    if (iResult == 0) iResult = AppendNal(pCtx, pWriter, iRawIdx, pExt);
    if (iResult != 0) return iResult;
    iSliceIdx += iStep;
    iLeft = iEnd - pLayer->iLastCodedMbIdxOfPartition[0];
  }
  return 0;
}

// The slices of the current layer on the slice tasks, then their bytes
// in slice order into the frame.
int32_t CodeLayerSlicesThreaded(SRivuEncoderContext* pCtx, SFrameWriter* pWriter) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  SRivuLogSink* pSink = &pCtx->sLogSink;
  const int32_t iMode = pLayer->sSliceSeg.uiSliceMode;
  const int32_t iDid = pLayer->sLayerInfo.uiDependencyId;
  ResetSliceListForFrame(pLayer, pCtx->iActiveThreadsNum);
  if (pCtx->eSliceType == P_SLICE) pCtx->pFuncList->sMd.pfInterMd = &RivuMdInterMbBase;
  pCtx->pTaskManage->RunTasks(RIVU_TASK_SLICE_CODING);
  // Also after a failed task: the tasks may have grown their slice arrays,
  // and the layer's list must follow before anything reads it again.
  const int32_t iRelisted = iMode == SM_SIZELIMITED_SLICE ? SliceLayerInfoUpdate(pCtx, iDid) : 0;
  if (pCtx->iEncoderError != 0) {
    if (iMode == SM_SIZELIMITED_SLICE) {
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR, "RivuEncoderEncodeExt(), multi-slice (mode %d) encoding error = %d!",
                         iMode, pCtx->iEncoderError);
    } else {
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR, "RivuEncoderEncodeExt(), multi-slice (mode %d) encoding error!",
                         iMode);
    }
    return pCtx->iEncoderError;
  }
  if (iRelisted != 0) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR,
                       "RivuEncoderEncodeExt(), multi-slice (mode %d) InitAllSlicesInThread() error!", iMode);
    return ENC_RETURN_UNEXPECTED;
  }
  const int32_t iSlices = SliceCount(&pLayer->sSliceSeg);
  // What each slice task would do last: filter its slice. Every slice
  // stands alone (no filtering across slice edges), so the order does not
  // change the result.
  const SRivuFuncPtrList* pFuncs = pCtx->pFuncList;
  for (int32_t i = 0; i < iSlices && i < pLayer->iMaxSliceNum; ++i) {
    SCodedSlice* pSlice = pLayer->ppSliceInLayer[i];
    if (pSlice->iSliceIdx >= 0) pFuncs->sDeblocking.pfFilterSlice(pLayer, pFuncs, pSlice);
  }
  const int32_t iNals = CountLayerNals(pLayer, iSlices);
  int32_t iResult = EnsureNalRoom(pCtx, pWriter, iNals);
  if (iResult != 0) return iResult;
  SLayerOutputInfo* pRecord = CurrentRecord(pCtx, pWriter);
  const int32_t iBefore = pRecord->iNalCount;
  const int32_t iBytes = GatherSliceBitstreams(pCtx, pRecord, iSlices, pCtx->pOut->iCountNals - pWriter->iNalTotal);
  if (iBytes < 0) return ENC_RETURN_MEMOVERFLOWFOUND;
  pWriter->iNalTotal += pRecord->iNalCount - iBefore;
  return 0;
}

// Codes every slice of the current layer, each as one NAL unit: on this
// thread, or with several threads on the slice tasks.
int32_t CodeLayerSlices(SRivuEncoderContext* pCtx, SFrameWriter* pWriter, bool bPrefix) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  SRivuEncoderOutput* pOut = pCtx->pOut;
  const bool bThreaded = pCtx->pTaskManage != nullptr && pLayer->bSliceBsBufferFlag;
  if (bThreaded) return CodeLayerSlicesThreaded(pCtx, pWriter);
  if (pLayer->sSliceSeg.uiSliceMode == SM_SIZELIMITED_SLICE) {
    ResetSliceListForFrame(pLayer, 1);
    return CodeOnePicPartition(pCtx, pWriter, bPrefix);
  }
  ResetSliceListForFrame(pLayer, 1);
  const int32_t iSlices = SliceCount(&pLayer->sSliceSeg);
  if (iSlices < 1 || iSlices > pLayer->iMaxSliceNum) return ENC_RETURN_UNEXPECTED;
  const SNalUnitHeaderExt* pExt = pCtx->eNalType == NAL_UNIT_CODED_SLICE_EXT ? &pLayer->sLayerInfo : nullptr;
  for (int32_t i = 0; i < iSlices; ++i) {
    SCodedSlice* pSlice = pLayer->ppSliceInLayer[i];
    pSlice->iSliceIdx = i;
    SetSliceMbRange(pLayer, pSlice, i);
    if (bPrefix) {
      const int32_t iResult = WritePrefixNal(pCtx, pWriter);
      if (iResult != 0) return iResult;
    }
    const int32_t iRawIdx = pOut->iNalIndex;
    int32_t iResult = NalListOpen(pOut, pCtx->eNalType, pCtx->eNalPriority);
    if (iResult == 0) iResult = CodeSlice(pCtx, pSlice, pCtx->eNalType);
    // What a slice task does after its slice; empty unless the layer
    // filters slice by slice.
    if (iResult == 0) pCtx->pFuncList->sDeblocking.pfFilterSlice(pLayer, pCtx->pFuncList, pSlice);
    if (iResult == 0) iResult = NalListClose(pOut);
    if (iResult == 0) iResult = AppendNal(pCtx, pWriter, iRawIdx, pExt);
    if (iResult != 0) return iResult;
  }
  return 0;
}

// The next picture order count of the layer: + 2, wrapping to 0 where
// the SPS's POC lsb would reach its last even value.
void AdvancePoc(const SCodingLayer* pLayer, SSpatialLayerInternal* pState) {
  const int32_t iLog2 = pLayer->pSps != nullptr ? pLayer->pSps->iLog2MaxPocLsb : 16;
  pState->iPoc += 2;
  if (pState->iPoc >= (1 << iLog2) - 2) pState->iPoc = 0;
}

// frame_num steps only after a reference picture of the layer.
void AdvanceFrameNum(SRivuEncoderContext* pCtx, const SCodingLayer* pLayer, int32_t iDid,
                     SSpatialLayerInternal* pState) {
  if (!pCtx->bPrevRefFlag[iDid]) return;
  const int32_t iLog2 = pLayer->pSps != nullptr ? pLayer->pSps->uiLog2MaxFrameNum : 16;
  ++pState->iFrameNum;
  if (pState->iFrameNum > (1 << iLog2) - 1) pState->iFrameNum = 0;
  pCtx->bPrevRefFlag[iDid] = false;
}

int32_t DecideFrameType(SRivuEncoderContext* pCtx, int32_t iSpatialNum, int32_t iDid, bool bSkip) {
  SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  SSpatialLayerInternal& sState = pParam->sLayerInternals[iDid];
  const SVAAFrameInfo* pVaa = pCtx->pVaa;
  bool bIdr = pVaa->bIdrPeriodFlag || sState.bForceIdr;
  if (pParam->iUsageType != SCREEN_CONTENT_REAL_TIME) {
    const bool bSceneChange = pParam->bEnableSceneChangeDetect && !pVaa->bIdrPeriodFlag &&
                              iSpatialNum == pParam->iSpatialLayerNum && sState.iFrameIdx >= 16 &&
                              pVaa->bSceneChangeFlag;
    bIdr = bIdr || bSceneChange;
  }
  // A screen picture of a large scene change becomes a scene long-term
  // reference.
  pCtx->bSceneLtrFrame = pParam->iUsageType == SCREEN_CONTENT_REAL_TIME && pParam->bEnableLongTermReference &&
                         !bIdr && pVaa->iVaaFrameSceneChangeIdc == 2;
  if (bIdr) {
    sState.iCodingIdx = 0;
    return videoFrameTypeIDR;
  }
  return bSkip ? videoFrameTypeSkip : videoFrameTypeP;
}

// The slices' feature-search gains count from zero for each picture.
void ClearFeatureCostDown(SCodingLayer* pLayer) {
  if (pLayer->ppSliceInLayer == nullptr) return;
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    if (pLayer->ppSliceInLayer[i] != nullptr) pLayer->ppSliceInLayer[i]->uiFeatureCostDown = 0;
  }
}

// After a screen P picture whose feature search was on: the gain per
// macroblock moves the switch's count of good pictures.
void UpdateScreenFeatureSwitch(const SRivuEncoderContext* pCtx, SCodingLayer* pLayer) {
  auto* pPrep = static_cast<SFeatureSearchPreparation*>(pLayer->pFeatureSearchPreparation);
  if (pPrep == nullptr || pCtx->eSliceType != P_SLICE || !pPrep->bFeatureSearchOn) return;
  if (pLayer->ppSliceInLayer == nullptr) return;
  uint64_t uiSum = 0;
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    if (pLayer->ppSliceInLayer[i] != nullptr) uiSum += pLayer->ppSliceInLayer[i]->uiFeatureCostDown;
  }
  RivuUpdateFeatureSwitch(pPrep, uiSum, pLayer->iMbWidth * pLayer->iMbHeight);
}

void AccountSkippedLayers(SRivuEncoderContext* pCtx, int32_t iSpatialNum, int32_t iDid, int64_t iTimeStamp) {
  const SRateControlFuncs& kRc = pCtx->pFuncList->sRateControl;
  const bool bSimulcast = pCtx->pSvcParam->bSimulcastAVC;
  for (int32_t i = 0; i < iSpatialNum; ++i) {
    const int32_t d = pCtx->sLayerPicList[i].iDid;
    if (bSimulcast && d != iDid) continue;
    if (kRc.pfRcAccountSkippedFrame != nullptr) kRc.pfRcAccountSkippedFrame(pCtx, d);
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG,
                       "[Rc] Frame timestamp = %lld, iDid = %d,skip one frame due to target_br, continual skipped %d "
                       "frames",
                       static_cast<long long>(iTimeStamp), d, pCtx->pRivuSvcRc[d].iContinualSkipFrames);
  }
}

// A filler-data NAL unit of `iBytes` 0xFF bytes; *pWritten = its
// encapsulated length (0 when nothing was written).
int32_t WritePaddingNal(SRivuEncoderContext* pCtx, SFrameWriter* pWriter, int32_t iBytes, int32_t* pWritten) {
  *pWritten = 0;
  SRivuEncoderOutput* pOut = pCtx->pOut;
  const SBitWriter& kBs = pOut->sBsWrite;
  const int64_t iLeft = (kBs.pEndBuf - kBs.pStartBuf) - (BitWriterPosition(&kBs) + 7) / 8;
  if (iLeft < iBytes || pOut->iNalIndex >= pOut->iCountNals) return ENC_RETURN_MEMOVERFLOWFOUND;
  const int32_t iRawIdx = pOut->iNalIndex;
  int32_t iResult = NalListOpen(pOut, NAL_UNIT_FILLER_DATA, NRI_PRI_LOWEST);
  if (iResult != 0) return iResult;
  WriteFillerPayload(&pOut->sBsWrite, iBytes);
  iResult = NalListClose(pOut);
  if (iResult != 0) return iResult;
  if (pOut->sBsWrite.bOverflow) return ENC_RETURN_MEMOVERFLOWFOUND;
  const int32_t iBefore = pCtx->iPosBsBuffer;
  iResult = AppendNal(pCtx, pWriter, iRawIdx, nullptr);
  if (iResult != 0) return iResult;
  *pWritten = pCtx->iPosBsBuffer - iBefore;
  return 0;
}

// Takes back the counters of a layer whose coded picture the rate control
// dropped: the next picture of the layer reuses its frame_num, POC and
// index, and a dropped IDR picture is coded again as an IDR picture.
void RollBackDroppedLayer(SRivuEncoderContext* pCtx, int32_t iDid, int32_t eFrameType) {
  SSpatialLayerInternal& sState = pCtx->pSvcParam->sLayerInternals[iDid];
  const SCodingLayer* pLayer = pCtx->ppDqLayerList[iDid];
  if (eFrameType == videoFrameTypeIDR) {
    --sState.uiIdrPicId;
    ForceCodingIDR(pCtx, iDid);
    return;
  }
  --sState.iFrameIdx;
  const int32_t iLog2Poc = pLayer->pSps != nullptr ? pLayer->pSps->iLog2MaxPocLsb : 16;
  sState.iPoc = sState.iPoc == 0 ? (1 << iLog2Poc) - 2 : sState.iPoc - 2;
  // The frame_num rule cleared the flag for the dropped picture, so a
  // frame_num it stepped stays for the next picture.
  if (pCtx->bPrevRefFlag[iDid]) {
    const int32_t iLog2 = pLayer->pSps != nullptr ? pLayer->pSps->uiLog2MaxFrameNum : 16;
    sState.iFrameNum = sState.iFrameNum == 0 ? (1 << iLog2) - 1 : sState.iFrameNum - 1;
  }
  pCtx->eNalType = NAL_UNIT_CODED_SLICE;
  pCtx->eSliceType = P_SLICE;
}

}  // namespace

int32_t ForceCodingIDR(SRivuEncoderContext* pCtx, int32_t iDid) {
  if (pCtx == nullptr) return 1;
  SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  auto force = [pParam](int32_t d) {
    SSpatialLayerInternal& sState = pParam->sLayerInternals[d];
    sState.iCodingIdx = 0;
    sState.iFrameIdx = 0;
    sState.iFrameNum = 0;
    sState.iPoc = 0;
    sState.bForceIdr = true;
  };
  if (pParam->bSimulcastAVC && iDid >= 0 && iDid < MAX_SPATIAL_LAYER_NUM) {
    force(iDid);
    ++pCtx->sEncoderStatistics[iDid].uIDRReqNum;
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_INFO, "ForceCodingIDR(iDid %d)at InputFrameCount=%d\n", iDid,
                       pCtx->sEncoderStatistics[iDid].uiInputFrameCount);
  } else {
    for (int32_t d = 0; d < pParam->iSpatialLayerNum; ++d) {
      force(d);
      ++pCtx->sEncoderStatistics[0].uIDRReqNum;
    }
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_INFO, "ForceCodingIDR(iDid 0-%d)at InputFrameCount=%d\n",
                       pParam->iSpatialLayerNum - 1, pCtx->sEncoderStatistics[0].uiInputFrameCount);
  }
  for (int32_t d = 0; d < MAX_SPATIAL_LAYER_NUM; ++d) pCtx->pRivuSvcRc[d].iContinualSkipFrames = 0;
  return 0;
}

int32_t EncodeParameterSets(SRivuEncoderContext* pCtx, SFrameOutputInfo* pInfo) {
  SFrameWriter sWriter{pInfo, 0, 0};
  ClearOutput(pInfo);
  ResetFrameWriter(pCtx, &sWriter);
  SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  int32_t iResult = 0;
  for (int32_t d = 0; d < pParam->iSpatialLayerNum && iResult == 0; ++d) {
    iResult = WriteLayerParasets(pCtx, &sWriter, d);
    if (!pParam->bSimulcastAVC) break;
  }
  if (iResult == 0 && !pParam->bSimulcastAVC) {
    for (int32_t d = 1; d < pParam->iSpatialLayerNum && iResult == 0; ++d) iResult = WriteLayerParasets(pCtx, &sWriter, d);
  }
  SLayerOutputInfo& sRecord = pInfo->sLayerInfo[0];
  sRecord.uiLayerType = 0;
  sRecord.uiSpatialId = sRecord.uiTemporalId = sRecord.uiQualityId = 0;
  sRecord.eFrameType = videoFrameTypeInvalid;
  pInfo->iLayerNum = 1;
  pInfo->eFrameType = videoFrameTypeInvalid;
  pInfo->iFrameSizeInBytes = pCtx->iPosBsBuffer;
  return iResult;
}

int32_t RivuEncoderEncodeExt(SRivuEncoderContext* pCtx, SFrameOutputInfo* pInfo, const SInputPicture* pSrcPic,
                             int32_t iExtra) {
  if (pCtx == nullptr || pInfo == nullptr || pSrcPic == nullptr) return ENC_RETURN_MEMALLOCERR;
  SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  SRivuLogSink* pSink = &pCtx->sLogSink;
  const SRateControlFuncs& kRc = pCtx->pFuncList->sRateControl;
  pCtx->iEncoderError = 0;
  ClearOutput(pInfo);
  const int32_t iTop = pParam->iSpatialLayerNum - 1;
  const int64_t iTimeStamp =
      RcFrameTimestamp(pSrcPic->uiTimeStamp, pCtx->uiLastTimestamp, pParam->sSpatialLayers[iTop].fFrameRate);
  pInfo->uiTimeStamp = iTimeStamp;

  const int32_t iSpatialNum = pCtx->pVPP->BuildSpatialPicList(pCtx, pSrcPic);
  if (iSpatialNum < 0) {
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR, "Failed in allocating memory in BuildSpatialPicList");
    return ENC_RETURN_MEMALLOCERR;
  }
  if (kRc.pfRcAdvanceMaxRateWindows != nullptr) kRc.pfRcAdvanceMaxRateWindows(pCtx, iSpatialNum, iTimeStamp);
  if (iSpatialNum == 0) {
    for (int32_t d = 0; d <= iTop; ++d) ++pParam->sLayerInternals[d].iCodingIdx;
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_DEBUG,
                       "[Rc] Frame timestamp = %lld, skip one frame due to preprocessing return (temporal layer "
                       "settings or else)",
                       static_cast<long long>(iTimeStamp));
    return 0;
  }

  SFrameWriter sWriter{pInfo, 0, 0};
  ResetFrameWriter(pCtx, &sWriter);
  const bool bSimulcast = pParam->bSimulcastAVC;
  int32_t eFrameType = videoFrameTypeSkip;
  auto decide = [&](int32_t iDid) {
    const bool bSkip = RcDecideFrameSkip(pCtx, iTimeStamp, iSpatialNum, iDid) || iExtra != 0;
    return DecideFrameType(pCtx, iSpatialNum, iDid, bSkip);
  };
  auto startFrame = [&](int32_t iDid) -> int32_t {
    SSpatialLayerInternal& sState = pParam->sLayerInternals[iDid];
    pCtx->uiTemporalId = sState.uiTemporalIdByCodingIdx[sState.iCodingIdx & (pParam->uiGopSize - 1)];
    if (eFrameType != videoFrameTypeIDR) return 0;
    const int32_t iResult = WriteSavcParaset(pCtx, &sWriter, iDid);
    if (iResult != 0) pCtx->iEncoderError = iResult;
    return iResult;
  };
  if (!bSimulcast) {
    eFrameType = decide(pCtx->sLayerPicList[0].iDid);
    if (eFrameType == videoFrameTypeSkip) {
      AccountSkippedLayers(pCtx, iSpatialNum, -1, iTimeStamp);
      pCtx->uiLastTimestamp = iTimeStamp;
      return 0;
    }
    if (startFrame(pCtx->sLayerPicList[0].iDid) != 0) return pCtx->iEncoderError;
  }

  SCodingLayer* pPrevLayer = nullptr;
  for (int32_t i = 0; i < iSpatialNum; ++i) {
    const int32_t iDid = pCtx->sLayerPicList[i].iDid;
    SSpatialLayerInternal& sState = pParam->sLayerInternals[iDid];
    SCodingLayer* pLayer = pCtx->ppDqLayerList[iDid];
    if (bSimulcast) {
      eFrameType = decide(iDid);
      if (eFrameType == videoFrameTypeSkip) {
        AccountSkippedLayers(pCtx, iSpatialNum, iDid, iTimeStamp);
        ++sState.iCodingIdx;
        continue;
      }
      if (startFrame(iDid) != 0) return pCtx->iEncoderError;
    }
    pCtx->uiDependencyId = static_cast<uint8_t>(iDid);
    pCtx->pCurDqLayer = pLayer;
    if (i == 0) pLayer->pRefLayer = nullptr;
    if (eFrameType == videoFrameTypeIDR) {
      // An IDR picture restarts the layer's counters.
      sState.iFrameNum = 0;
      sState.iPoc = 0;
      sState.iFrameIdx = 0;
      sState.iInputSinceIdr = 0;
      sState.iCodingIdx = 0;
      sState.bForceIdr = false;
      pCtx->eSliceType = I_SLICE;
      pCtx->bPrevRefFlag[iDid] = false;
    } else {
      ++sState.iFrameIdx;
      AdvancePoc(pLayer, &sState);
      pCtx->eSliceType = P_SLICE;
      AdvanceFrameNum(pCtx, pLayer, iDid, &sState);
    }
    pCtx->pVPP->AnalyzeLayerPicture(pCtx, iDid);

    const SSliceArgument& kSliceArg = pParam->sSpatialLayers[iDid].sSliceArgument;
    const int32_t iThreads = pParam->iMultipleThreadIdc;
    const bool bBalanced = kSliceArg.uiSliceMode == SM_FIXEDSLCNUM_SLICE && pParam->bLoadBalancing && iThreads > 1 &&
                           static_cast<uint32_t>(iThreads) >= kSliceArg.uiSliceNum;
    if (bBalanced) {
      if (iDid == 0) {
        AdjustBaseLayerSlicing(pCtx);
      } else {
        AdjustLayerSlicing(pCtx, iDid);
      }
    } else if (kSliceArg.uiSliceMode == SM_SIZELIMITED_SLICE) {
      pCtx->iActiveThreadsNum = std::max<int32_t>(iThreads, 1);
      PrepareSizeLimitedLayer(pCtx, pCtx->iActiveThreadsNum);
    }

    if (sWriter.iLayerNum >= MAX_LAYER_NUM_OF_FRAME) {
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR, "RivuEncoderEncodeExt(), iLayerNum(%d) overflow(max:%d)!",
                         sWriter.iLayerNum, MAX_LAYER_NUM_OF_FRAME);
      return ENC_RETURN_UNSUPPORTED_PARA;
    }
    if (iDid == 0 || bSimulcast) {
      pCtx->eNalType = eFrameType == videoFrameTypeIDR ? NAL_UNIT_CODED_SLICE_IDR : NAL_UNIT_CODED_SLICE;
    } else {
      pCtx->eNalType = NAL_UNIT_CODED_SLICE_EXT;
    }
    const bool bPrefix = !bSimulcast && iDid == 0 && (pParam->bPrefixNalAddingCtrl || pParam->iSpatialLayerNum > 1);
    const int32_t iTid = pCtx->uiTemporalId;
    if (iTid == 0 || pCtx->eSliceType == I_SLICE) {
      pCtx->eNalPriority = NRI_PRI_HIGHEST;
    } else if (iTid == sState.iGopStagesOfLayer) {
      pCtx->eNalPriority = NRI_PRI_LOWEST;
    } else {
      pCtx->eNalPriority = iTid + 1 == sState.iGopStagesOfLayer ? NRI_PRI_LOW : NRI_PRI_HIGHEST;
    }

    SEncPicture* pSrc = pCtx->sLayerPicList[i].pPicture;
    SEncPicture* pRecon = pCtx->ppRefPicListExt[iDid]->pNextRecon;
    pCtx->pCurRecon = pRecon;
    // The target's samples change: an index built for its last content no
    // longer holds.
    if (pRecon->pScreenBlockFeatureStorage != nullptr) {
      static_cast<SScreenBlockFeatureStorage*>(pRecon->pScreenBlockFeatureStorage)->bFeaturesReady = false;
    }
    SetupLayerForFrame(pCtx, pLayer, iDid, pSrc, pRecon, bPrefix);
    if (!pCtx->pRefStrategy->BuildReferenceList(sState.iPoc)) {
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_WARNING,
                         "RivuEncoderEncodeExt(), RivuBuildRefList failed for P frames, pCtx->iNumRef0= %d. "
                         "ForceCodingIDR!",
                         pCtx->iNumRef0);
      pCtx->iEncoderError = ENC_RETURN_CORRECTED;
      break;
    }
    // After the list: an I picture's list reset marks the whole pool,
    // the target included, unreferenced.
    pSrc->iPictureType = pRecon->iPictureType = pCtx->eSliceType;
    pSrc->iPoc = pRecon->iPoc = sState.iPoc;
    RivuComputeLayerComplexity(pCtx, pSrc, iDid);
    pCtx->pRefStrategy->AfterListBuilt();
    RivuUpdateRefSyntax(pCtx, sState.iPoc, eFrameType);
    pCtx->pRefStrategy->MarkCurrentPicture();
    const int32_t iBytesBefore = pCtx->iPosBsBuffer;
    const SWriterMark sMark = MarkWriter(pCtx, sWriter);
    int32_t iResult = 0;
    // Once a picture of the layer needed smoothing, its P pictures are
    // coded from a source smoothed alike: coded from the source as it came,
    // each would carry all the detail its smoothed reference lacks. About
    // once a second one tries the source as it came again; a key frame
    // always does.
    int32_t& iLevel = pCtx->iSmoothingLevel[iDid];
    int32_t& iSmoothed = pCtx->iSmoothedPictures[iDid];
    const int32_t iRetryPictures = std::max(1, static_cast<int32_t>(pParam->sSpatialLayers[iDid].fFrameRate + 0.5f));
    size_t uiSmoothings = 0;
    if (pCtx->eSliceType == I_SLICE) {
      iLevel = 0;
    } else if (iLevel > 0 && iSmoothed < iRetryPictures &&
               SmoothLayerSource(pCtx, pLayer, pSrc, kSmoothingPasses[iLevel - 1])) {
      uiSmoothings = static_cast<size_t>(iLevel);
    }
    ERcRecode eRecode = RC_RECODE_NEW_QP;
    for (int32_t iAttempt = 0;; ++iAttempt) {
      if (eRecode == RC_RECODE_NEW_QP && kRc.pfRcPicInit != nullptr) kRc.pfRcPicInit(pCtx, iTimeStamp);
      RivuConfigurePictureMd(pCtx);
      ClearFeatureCostDown(pLayer);
      iResult = CodeLayerSlices(pCtx, &sWriter, bPrefix);
      if (iResult != 0) break;
      // A picture far above the channel's share (a key frame coded from a
      // table or on hard content, a scene cut) is coded again at once from
      // what it cost: dropping it would hold the picture back a frame
      // interval, and a receiver waiting for it would wait as long.
      if (iAttempt >= kRecodeLimit || kRc.pfRcRecodeOversized == nullptr) break;
      eRecode = kRc.pfRcRecodeOversized(pCtx);
      if (eRecode == RC_RECODE_NONE) break;
      if (eRecode == RC_RECODE_SMOOTHER) {
        if (uiSmoothings == std::size(kSmoothingPasses)) break;
        if (!SmoothLayerSource(pCtx, pLayer, pSrc, kSmoothingPasses[uiSmoothings])) break;
        ++uiSmoothings;
      }
      RewindWriter(pCtx, &sWriter, sMark);
    }
    // Later pictures (and the analysis of the next one) see the source as
    // it came.
    for (int32_t p = 0; p < 3; ++p) pLayer->pEncData[p] = pSrc->pPlanes[p];
    const int32_t iNewLevel = static_cast<int32_t>(uiSmoothings);
    iSmoothed = iNewLevel > 0 && iLevel > 0 && iSmoothed < iRetryPictures ? iSmoothed + 1 : 0;
    iLevel = iNewLevel;
    if (iResult != 0) return iResult;
    UpdateScreenFeatureSwitch(pCtx, pLayer);
    SLayerOutputInfo& sRecord = pInfo->sLayerInfo[sWriter.iLayerNum];
    sRecord.uiLayerType = 1;
    sRecord.uiSpatialId = static_cast<uint8_t>(iDid);
    sRecord.uiTemporalId = static_cast<uint8_t>(iTid);
    sRecord.uiQualityId = 0;
    sRecord.eFrameType = eFrameType;
    sRecord.iSubSeqId = SubSeqId(eFrameType, iTid, pCtx->bSceneLtrFrame);

    if (kRc.pfRcPostSkipDecision != nullptr && kRc.pfRcPostSkipDecision(pCtx)) {
      ResetFrameWriter(pCtx, &sWriter);
      RollBackDroppedLayer(pCtx, iDid, eFrameType);
      ClearOutput(pInfo);
      if (kRc.pfRcAccountSkippedFrame != nullptr) kRc.pfRcAccountSkippedFrame(pCtx, iDid);
      return 0;
    }

    if (RivuLayerFilteredAfterCoding(pCtx)) RivuLoopFilterLayer(pCtx);
    const int32_t iLayerBytes = pCtx->iPosBsBuffer - iBytesBefore;
    if (kRc.pfRcPicUpdate != nullptr) kRc.pfRcPicUpdate(pCtx, iLayerBytes);
    // Read when the picture serves as reference (screen reference choice,
    // feature-search levels).
    pRecon->iFrameAverageQp = pCtx->pRivuSvcRc != nullptr ? pCtx->pRivuSvcRc[iDid].iFrameAvgQp : pCtx->iGlobalQp;
    RcLogFrame(pCtx, iTimeStamp);
    if (pCtx->eNalPriority != NRI_PRI_LOWEST && !pCtx->pRefStrategy->UpdateReferenceList()) {
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_WARNING, "RivuEncoderEncodeExt(), RivuUpdateRefList failed. ForceCodingIDR!");
      pCtx->iEncoderError = ENC_RETURN_CORRECTED;
      break;
    }
    const uint32_t uiLevel = static_cast<uint32_t>(pParam->sSpatialLayers[iDid].uiLevelIdc);
    int64_t iLimit = static_cast<int64_t>(pParam->sSpatialLayers[iDid].iVideoWidth) *
                     pParam->sSpatialLayers[iDid].iVideoHeight * 3 / 4;
    if (uiLevel == 31 || uiLevel == 32 || uiLevel == 40) iLimit /= 2;
    if (pCtx->iPosBsBuffer > iLimit) {
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_WARNING,
                         "RivuEncoderEncodeExt()MinCr Checking,codec bitstream size is larger than Level limitation");
    }
    FinishRecord(&sWriter);
    SRcLayerState& sRc = pCtx->pRivuSvcRc[iDid];
    if (pParam->iPaddingFlag != 0 && sRc.iPaddingBytes > 0) {
      if (sWriter.iLayerNum >= MAX_LAYER_NUM_OF_FRAME) return ENC_RETURN_UNSUPPORTED_PARA;
      int32_t iWritten = 0;
      iResult = WritePaddingNal(pCtx, &sWriter, sRc.iPaddingBytes, &iWritten);
      if (iResult != 0) return iResult;
      if (iWritten == 0) return ENC_RETURN_UNEXPECTED;
      SLayerOutputInfo& sFiller = pInfo->sLayerInfo[sWriter.iLayerNum];
      sFiller.uiLayerType = 0;
      sFiller.uiSpatialId = sFiller.uiTemporalId = sFiller.uiQualityId = 0;
      sFiller.eFrameType = eFrameType;
      sFiller.iSubSeqId = SubSeqId(eFrameType, iTid, pCtx->bSceneLtrFrame);
      FinishRecord(&sWriter);
      sRc.iPaddingTotal += sRc.iPaddingBytes;
      sRc.iPaddingBytes = 0;
    }
    // The coding times of this picture's slices balance the next one.
    if (bBalanced) ComputeSliceSpeedShares(pLayer);
    pCtx->bPrevRefFlag[iDid] = pCtx->eNalPriority != NRI_PRI_LOWEST;
    if (pPrevLayer != nullptr) pLayer->pRefLayer = pPrevLayer;
    pPrevLayer = pLayer;
    if (pCtx->pVPP->RotateLayerPictures(pCtx, pParam, iTid, iDid) != 0) {
      ForceCodingIDR(pCtx, iDid);
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_WARNING,
                         "RivuEncoderEncodeExt(), Logic Error Found in Preprocess updating. ForceCodingIDR!");
      pInfo->eFrameType = eFrameType;
      return ENC_RETURN_CORRECTED;
    }
    // The temporal layer's reference is (or becomes) long-term: a picture
    // that marks itself, or an IDR, whose source the preprocessing keeps.
    if (pParam->bEnableLongTermReference && pCtx->pLtr != nullptr) {
      const SLTRState& kLtr = pCtx->pLtr[iDid];
      if ((kLtr.bMarkCurrent && kLtr.iLtrMarkMode == 0) || eFrameType == videoFrameTypeIDR) {
        pCtx->bRefIsLtr[iDid][iTid] = true;
      }
    }
    if (bSimulcast) ++sState.iCodingIdx;
  }
  if (!bSimulcast) {
    for (int32_t d = 0; d <= iTop; ++d) ++pParam->sLayerInternals[d].iCodingIdx;
  }
  pCtx->uiLastTimestamp = iTimeStamp;
  if (pCtx->iEncoderError == ENC_RETURN_CORRECTED) {
    const int32_t iDid = pCtx->uiDependencyId;
    pCtx->pVPP->RotateLayerPictures(pCtx, pParam, pCtx->uiTemporalId, iDid);
    ForceCodingIDR(pCtx, iDid);
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_ERROR, "RivuEncoderEncodeExt(), Logic Error Found in temporal level. ForceCodingIDR!");
    pInfo->eFrameType = eFrameType;
    return ENC_RETURN_CORRECTED;
  }
  pInfo->iLayerNum = sWriter.iLayerNum;
  lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_DEBUG, "RivuEncoderEncodeExt() OutputInfo iLayerNum = %d,iFrameSize = %d",
                     sWriter.iLayerNum, pCtx->iPosBsBuffer);
  for (int32_t i = 0; i < sWriter.iLayerNum; ++i) {
    const SLayerOutputInfo& kRecord = pInfo->sLayerInfo[i];
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_DEBUG,
                       "RivuEncoderEncodeExt() OutputInfo iLayerId = %d,iNalType = %d,iNalCount = %d, first Nal "
                       "Length=%d,uiSpatialId = %d,uiTemporalId = %d,iSubSeqId = %d",
                       i, kRecord.uiLayerType, kRecord.iNalCount,
                       kRecord.iNalCount > 0 ? kRecord.pNalLengthInByte[0] : 0, kRecord.uiSpatialId,
                       kRecord.uiTemporalId, kRecord.iSubSeqId);
  }
  pInfo->iFrameSizeInBytes = pCtx->iPosBsBuffer;
  pInfo->eFrameType = eFrameType;
  for (int32_t i = 0; i < sWriter.iLayerNum; ++i) {
    if (pInfo->sLayerInfo[i].eFrameType != eFrameType) pInfo->eFrameType = videoFrameTypeIPMixed;
  }
  return 0;
}

}  // namespace RivuEnc
