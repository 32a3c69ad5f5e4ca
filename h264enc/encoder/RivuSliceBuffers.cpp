#include "h264enc/encoder/RivuSliceBuffers.h"

#include <new>

#include "h264enc/common/RivuMemoryAlign.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"

namespace RivuEnc {

using RivuCommon::CMemoryAlign;

int32_t InitSliceBsBuffer(SCodedSlice* pSlice, SBitWriter* pFrameWriter, bool bSliceBsBuffer, int32_t iSize,
                          CMemoryAlign* pMa) {
  SSliceBs& sBs = pSlice->sSliceBs;
  sBs.uiSize = static_cast<uint32_t>(iSize);
  sBs.uiBsPos = 0;
  if (bSliceBsBuffer) {
    pSlice->pSliceBsa = &sBs.sBsWrite;
    sBs.pBs = static_cast<uint8_t*>(pMa->AllocAlignedZero(static_cast<size_t>(iSize), "sSliceBs.pBs"));
    return sBs.pBs == nullptr ? 1 : 0;
  }
  pSlice->pSliceBsa = pFrameWriter;
  sBs.pBs = nullptr;
  return 0;
}

int32_t AllocSliceMbCache(SCodedSlice* pSlice, CMemoryAlign* pMa) {
  SMbWorkCache& c = pSlice->sMbCacheInfo;
  c.pMemPredMb = static_cast<uint8_t*>(pMa->AllocAlignedZero(512, "pMbCache->pMemPredMb"));
  c.pCoeffLevel = static_cast<int16_t*>(pMa->AllocAlignedZero(768, "pMbCache->pCoeffLevel"));
  c.pSkipMb = static_cast<uint8_t*>(pMa->AllocAlignedZero(384, "pMbCache->pSkipMb"));
  c.pMemPredBlk4 = static_cast<uint8_t*>(pMa->AllocAlignedZero(32, "pMbCache->pMemPredBlk4"));
  c.pBufferInterPredMe = static_cast<uint8_t*>(pMa->AllocAlignedZero(2560, "pMbCache->pBufferInterPredMe"));
  c.pDct = static_cast<int16_t*>(pMa->AllocAlignedZero(816, "pMbCache->pDct"));
  const bool bOk = c.pMemPredMb != nullptr && c.pCoeffLevel != nullptr && c.pSkipMb != nullptr &&
                   c.pMemPredBlk4 != nullptr && c.pBufferInterPredMe != nullptr && c.pDct != nullptr;
  return bOk ? 0 : 1;
}

void FreeSliceMbCache(SCodedSlice* pSlice, CMemoryAlign* pMa) {
  SMbWorkCache& c = pSlice->sMbCacheInfo;
  pMa->FreeAligned(c.pMemPredMb, "pMbCache->pMemPredMb");
  pMa->FreeAligned(c.pCoeffLevel, "pMbCache->pCoeffLevel");
  pMa->FreeAligned(c.pSkipMb, "pMbCache->pSkipMb");
  pMa->FreeAligned(c.pMemPredBlk4, "pMbCache->pMemPredBlk4");
  pMa->FreeAligned(c.pBufferInterPredMe, "pMbCache->pBufferInterPredMe");
  pMa->FreeAligned(c.pDct, "pMbCache->pDct");
  c.pMemPredMb = c.pSkipMb = c.pMemPredBlk4 = c.pBufferInterPredMe = nullptr;
  c.pCoeffLevel = c.pDct = nullptr;
}

int32_t PrepareSliceArray(SCodedSlice* pSlices, SBitWriter* pFrameWriter, int32_t iCount, int32_t iSliceBufferSize,
                          bool bSliceBsBuffer, CMemoryAlign* pMa) {
  if (iSliceBufferSize <= 0) return ENC_RETURN_UNEXPECTED;
  for (int32_t i = 0; i < iCount; ++i) {
    SCodedSlice* pSlice = new (&pSlices[i]) SCodedSlice();
    pSlice->iSliceIdx = i;
    pSlice->iThreadIdx = 0;
    pSlice->iCountMbNumInSlice = 0;
    pSlice->sSliceHeader.iFirstMbInSlice = 0;
    if (InitSliceBsBuffer(pSlice, pFrameWriter, bSliceBsBuffer, iSliceBufferSize, pMa) != 0) return 1;
    if (AllocSliceMbCache(pSlice, pMa) != 0) return 1;
  }
  return 0;
}

void FreeSliceList(SCodedSlice* pSlices, int32_t iCount, CMemoryAlign* pMa, const char* pTag) {
  if (pSlices == nullptr) return;
  for (int32_t i = 0; i < iCount; ++i) {
    FreeSliceMbCache(&pSlices[i], pMa);
    pMa->FreeAligned(pSlices[i].sSliceBs.pBs, "sSliceBs.pBs");
    pSlices[i].sSliceBs.pBs = nullptr;
  }
  pMa->FreeAligned(pSlices, pTag);
}

int32_t InitSliceThreadInfo(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, int32_t iDid, CMemoryAlign* pMa) {
  const int32_t iThreadIdc = pCtx->pSvcParam->iMultipleThreadIdc;
  const int32_t iThreads = pLayer->bThreadSlcBufferFlag ? iThreadIdc : 1;
  for (int32_t t = 0; t < MAX_THREADS_NUM; ++t) {
    SSliceThreadInfo& sInfo = pLayer->sSliceThreadInfo[t];
    if (t >= iThreads) {
      sInfo = SSliceThreadInfo{};
      continue;
    }
    sInfo.iMaxSliceNum = pLayer->bThreadSlcBufferFlag ? pLayer->iMaxSliceNum / iThreads + 1 : pLayer->iMaxSliceNum;
    sInfo.iCodedSliceNum = 0;
    sInfo.pSliceBuffer = static_cast<SCodedSlice*>(
        pMa->AllocAlignedZero(sizeof(SCodedSlice) * static_cast<size_t>(sInfo.iMaxSliceNum), "pSliceBuffer"));
    if (sInfo.pSliceBuffer == nullptr) {
      lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR,
                         "InitSliceThreadInfo: pSliceThreadInfo->pSliceBuffer[iIdx] is NULL");
      return 1;
    }
    const int32_t iResult = PrepareSliceArray(sInfo.pSliceBuffer, &pCtx->pOut->sBsWrite, sInfo.iMaxSliceNum,
                                              pCtx->iSliceBufferSize[iDid], pLayer->bSliceBsBufferFlag, pMa);
    if (iResult != 0) return iResult;
  }
  return 0;
}

int32_t AssignSliceMbRanges(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, int32_t iDid) {
  const SSliceArgument& kArg = pCtx->pSvcParam->sSpatialLayers[iDid].sSliceArgument;
  const int32_t iW = pLayer->iMbWidth;
  const int32_t iMbs = iW * pLayer->iMbHeight;
  int32_t iFirst = 0;
  int32_t iCount = 0;
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    switch (kArg.uiSliceMode) {
      case SM_SINGLE_SLICE:
      case SM_SIZELIMITED_SLICE:
        iFirst = 0;
        iCount = iMbs;
        break;
      case SM_RASTER_SLICE:
        if (kArg.uiSliceMbNum[0] == 0) {
          iFirst = i * iW;
          iCount = iW;
          break;
        }
        [[fallthrough]];
      case SM_FIXEDSLCNUM_SLICE:
        if (i >= MAX_SLICES_NUM) break;
        iFirst = 0;
        for (int32_t j = 0; j < i; ++j) iFirst += static_cast<int32_t>(kArg.uiSliceMbNum[j]);
        if (iFirst >= iMbs) return ENC_RETURN_UNEXPECTED;
        iCount = static_cast<int32_t>(kArg.uiSliceMbNum[i]);
        break;
      default:
        break;
    }
    pLayer->pFirstMbIdxOfSlice[i] = iFirst;
    pLayer->pCountMbNumInSlice[i] = iCount;
  }
  return 0;
}

int32_t InitSliceInLayer(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, int32_t iDid, CMemoryAlign* pMa) {
  const int32_t iThreadIdc = pCtx->pSvcParam->iMultipleThreadIdc;
  const uint32_t uiMode = pCtx->pSvcParam->sSpatialLayers[iDid].sSliceArgument.uiSliceMode;
  pLayer->bSliceBsBufferFlag = iThreadIdc > 1 && uiMode != SM_SINGLE_SLICE;
  pLayer->bThreadSlcBufferFlag = iThreadIdc > 1 && uiMode == SM_SIZELIMITED_SLICE;
  if (InitSliceThreadInfo(pCtx, pLayer, iDid, pMa) != 0) return 1;
  const int32_t iPrevious = pLayer->iMaxSliceNum;
  int32_t iTotal = 0;
  const int32_t iThreads = pLayer->bThreadSlcBufferFlag ? iThreadIdc : 1;
  for (int32_t t = 0; t < iThreads; ++t) iTotal += pLayer->sSliceThreadInfo[t].iMaxSliceNum;
  pLayer->ppSliceInLayer =
      static_cast<SCodedSlice**>(pMa->AllocAlignedZero(sizeof(SCodedSlice*) * static_cast<size_t>(iTotal), "ppSliceInLayer"));
  if (pLayer->ppSliceInLayer == nullptr) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "InitSliceInLayer() pDqLayer->ppSliceInLayer is NULL");
    return 1;
  }
  pLayer->pFirstMbIdxOfSlice =
      static_cast<int32_t*>(pMa->AllocAlignedZero(sizeof(int32_t) * static_cast<size_t>(iTotal), "pFirstMbIdxOfSlice"));
  if (pLayer->pFirstMbIdxOfSlice == nullptr) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "InitSliceInLayer() pDqLayer->pFirstMbIdxOfSlice is NULL");
    return 1;
  }
  pLayer->pCountMbNumInSlice =
      static_cast<int32_t*>(pMa->AllocAlignedZero(sizeof(int32_t) * static_cast<size_t>(iTotal), "pCountMbNumInSlice"));
  if (pLayer->pCountMbNumInSlice == nullptr) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "InitSliceInLayer() pDqLayer->pCountMbNumInSlice is NULL");
    return 1;
  }
  // The ranges cover the capacity the slice map asked for; the entries a
  // per-thread rounding adds stay zero.
  pLayer->iMaxSliceNum = iPrevious;
  const int32_t iRanges = AssignSliceMbRanges(pCtx, pLayer, iDid);
  pLayer->iMaxSliceNum = iTotal;
  if (iRanges != 0) return iRanges;
  int32_t iIndex = 0;
  for (int32_t t = 0; t < iThreads; ++t) {
    const SSliceThreadInfo& kInfo = pLayer->sSliceThreadInfo[t];
    for (int32_t i = 0; i < kInfo.iMaxSliceNum; ++i) pLayer->ppSliceInLayer[iIndex++] = &kInfo.pSliceBuffer[i];
  }
  return 0;
}

void ReleaseLayerSlices(SCodingLayer* pLayer, CMemoryAlign* pMa) {
  for (SSliceThreadInfo& sInfo : pLayer->sSliceThreadInfo) {
    FreeSliceList(sInfo.pSliceBuffer, sInfo.iMaxSliceNum, pMa, "pSliceBuffer");
    sInfo = SSliceThreadInfo{};
  }
  pMa->FreeAligned(pLayer->ppSliceInLayer, "ppSliceInLayer");
  pMa->FreeAligned(pLayer->pFirstMbIdxOfSlice, "pFirstMbIdxOfSlice");
  pMa->FreeAligned(pLayer->pCountMbNumInSlice, "pCountMbNumInSlice");
  pLayer->ppSliceInLayer = nullptr;
  pLayer->pFirstMbIdxOfSlice = nullptr;
  pLayer->pCountMbNumInSlice = nullptr;
}

int32_t ResetSliceListForFrame(SCodingLayer* pLayer, int32_t iThreadCount) {
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    SCodedSlice* pSlice = pLayer->ppSliceInLayer != nullptr ? pLayer->ppSliceInLayer[i] : nullptr;
    if (pSlice == nullptr) return ENC_RETURN_UNEXPECTED;
    pSlice->iSliceIdx = -1;
    pSlice->uiFeatureCostDown = 0;
  }
  const int32_t iThreads = pLayer->bThreadSlcBufferFlag ? iThreadCount : 1;
  for (int32_t t = 0; t < iThreads && t < MAX_THREADS_NUM; ++t) pLayer->sSliceThreadInfo[t].iCodedSliceNum = 0;
  return 0;
}

int32_t SetSliceMbRange(const SCodingLayer* pLayer, SCodedSlice* pSlice, int32_t iSliceIdx) {
  if (pLayer->pFirstMbIdxOfSlice == nullptr || pLayer->pCountMbNumInSlice == nullptr) return ENC_RETURN_UNEXPECTED;
  pSlice->sSliceHeader.iFirstMbInSlice = pLayer->pFirstMbIdxOfSlice[iSliceIdx];
  pSlice->iCountMbNumInSlice = pLayer->pCountMbNumInSlice[iSliceIdx];
  return 0;
}

}  // namespace RivuEnc
