#include <algorithm>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuModeDecision.h"
#include "h264enc/encoder/RivuQuantTables.h"
#include "h264enc/encoder/RivuSliceBuffers.h"
#include "h264enc/encoder/RivuSliceCoding.h"
#include "h264enc/encoder/RivuSliceHeader.h"

namespace RivuEnc {

namespace {

constexpr int32_t kSizeLimitedMaxRecodeQp = 49;
constexpr int32_t kSizeLimitedRecodeQpStep = 2;

// The macroblock loop of a size-limited slice: after each macroblock the
// slice's bytes are checked against the constraint, and the slice closes
// before the macroblock that would pass it, which then starts the next
// slice of the partition. Every macroblock is taken back and coded two QP
// steps coarser while the writer cannot take it.
int32_t CodeSliceSizeLimited(SRivuEncoderContext* pCtx, SCodedSlice* pSlice, bool bInter) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  SRivuFuncPtrList* pFuncs = pCtx->pFuncList;
  const SCavlcFuncs& kEntropy = pFuncs->sCavlc;
  const SRateControlFuncs& kRc = pFuncs->sRateControl;
  SMbWorkCache* pCache = &pSlice->sMbCacheInfo;
  const SPicParamSet* pPps = pSlice->sSliceHeader.pPps;
  const int32_t iChromaOffset = pPps->iChromaQpIndexOffset;
  const bool bCabac = pPps->bEntropyCodingModeFlag;
  const int32_t iTotalMbs = pLayer->iMbWidth * pLayer->iMbHeight;
  const int32_t iFirstMb = pSlice->sSliceHeader.iFirstMbInSlice;
  const int32_t iPartition = pSlice->iSliceIdx % std::max(pCtx->iActiveThreadsNum, 1);
  if (iFirstMb < 0 || iFirstMb >= iTotalMbs || (bInter && pLayer->pRefPic == nullptr)) return ENC_RETURN_UNEXPECTED;
  // The driver's inter decision, or the enhancement-layer one for the top
  // layer above a coded base layer; local, as slices may run on threads.
  const PInterMdFunc pfInterMd = RivuSelectInterMd(pCtx, pLayer, pFuncs->sMd.pfInterMd);
  SMbModeDecision sMd{};
  sMd.uiRefIdx = 0;
  sMd.bDecideBySad = pLayer->sLayerInfo.uiDependencyId + 1 == pCtx->pSvcParam->iSpatialLayerNum;
  SDynamicSlicingStack sStack{};
  if (bCabac) {
    // A carry may still change bytes already written; the backup takes
    // them back with the engine (which CodeSlice opened).
    const int32_t iThread = std::min(std::max(pSlice->iThreadIdx, 0), DYNAMIC_SLICE_BS_COUNT - 1);
    sStack.pBackupBuf = pCtx->pDynamicBsBuffer[iThread];
    sStack.iBackupSize = pCtx->iDynamicBsBufferSize;
  }
  sStack.iStartPos = kEntropy.pfGetBsPosition(pSlice);
  uint32_t* pRefMbTypes = bInter ? pLayer->pDecPic->uiRefMbType : nullptr;
  int32_t iCurMb = iFirstMb;
  int32_t iCoded = 0;
  bool bClosedEarly = false;

  for (;;) {
    SMacroblock* pMb = &pLayer->sMbDataP[iCurMb];
    kEntropy.pfStackStore(&sStack, pSlice, pSlice->iMbSkipRun);
    if (kRc.pfRcMbInit != nullptr) kRc.pfRcMbInit(pCtx, pMb, pSlice);
    int32_t iResult = 0;
    for (;;) {
      RivuMbIntraInit(pCtx, pMb, pSlice, iCurMb == iFirstMb);
      if (bInter) RivuMbInterInit(pCtx, pSlice, pMb, iCurMb == iFirstMb);
      RivuMdSetupRecord(pCtx, &sMd, pMb, pMb->uiLumaQp);
      if (bInter) {
        pfInterMd(pCtx, &sMd, pSlice, pMb, pCache);
        RivuMdSaveMbState(pRefMbTypes, pCache, pMb, &sMd);
      } else {
        RivuMdIntraSliceMb(pCtx, &sMd, pSlice, pMb, pCache);
      }
      pFuncs->sBackgroundCheck.pfMdBackgroundInfoUpdate(pCtx, &sMd, pSlice, pMb, pCache);
      iResult = kEntropy.pfWriteMbSyntax(pCtx, pSlice, pMb);
      if (iResult != ENC_RETURN_VLCOVERFLOWFOUND) break;
      if (pMb->uiLumaQp > kSizeLimitedMaxRecodeQp) return ENC_RETURN_VLCOVERFLOWFOUND;
      pSlice->iMbSkipRun = kEntropy.pfStackRestore(&sStack, pSlice);
      pMb->uiLumaQp = static_cast<uint8_t>(pMb->uiLumaQp + kSizeLimitedRecodeQpStep);
      pMb->uiChromaQp = static_cast<uint8_t>(RivuChromaQp(pMb->uiLumaQp, iChromaOffset));
    }
    if (iResult != 0) return iResult;
    const int64_t iCurPos = kEntropy.pfGetBsPosition(pSlice);
    if (DynSlcJudgeSliceBoundaryStepBack(pCtx, pSlice, sStack.iStartPos, iCurPos, iCurMb)) {
      pSlice->iMbSkipRun = kEntropy.pfStackRestore(&sStack, pSlice);
      pLayer->iLastCodedMbIdxOfPartition[iPartition] = iCurMb - 1;
      ++pLayer->iCodedSliceNumInPartition[iPartition];
      bClosedEarly = true;
      break;
    }
    pMb->uiSliceIdc = static_cast<uint16_t>(pSlice->iSliceIdx);
    if (bInter && (pMb->uiMbType & MB_TYPE_INTER) != 0 && pMb->uiMbType != MB_TYPE_SKIP) {
      RivuAddInterResidual(pCtx, pMb, pCache);
    }
    if (kRc.pfRcMbUpdate != nullptr) kRc.pfRcMbUpdate(pCtx, pMb, sMd.iLumaCost, pSlice);
    ++iCoded;
    const int32_t iNextMb = NextMbInSlice(&pLayer->sSliceSeg, iCurMb);
    if (iNextMb == -1 || iNextMb >= iTotalMbs || iCoded >= iTotalMbs) break;
    iCurMb = iNextMb;
  }
  if (!bClosedEarly) {
    const int32_t iPrevLast = pLayer->iLastCodedMbIdxOfPartition[iPartition];
    pLayer->iLastCodedMbIdxOfPartition[iPartition] = iCurMb;
    ++pLayer->iCodedSliceNumInPartition[iPartition];
    if (!bInter) pSlice->iCountMbNumInSlice = iCurMb - iPrevLast;
  }
  if (bInter && !bCabac && pSlice->iMbSkipRun > 0) {
    BitWriterWriteUe(pSlice->pSliceBsa, static_cast<uint32_t>(pSlice->iMbSkipRun));
    pSlice->iMbSkipRun = 0;
  }
  return 0;
}

}  // namespace

int32_t CodeISliceSizeLimited(SRivuEncoderContext* pCtx, SCodedSlice* pSlice) {
  return CodeSliceSizeLimited(pCtx, pSlice, false);
}

int32_t CodePSliceSizeLimited(SRivuEncoderContext* pCtx, SCodedSlice* pSlice) {
  return CodeSliceSizeLimited(pCtx, pSlice, true);
}

}  // namespace RivuEnc
