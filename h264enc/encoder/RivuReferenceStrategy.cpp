#include "h264enc/encoder/RivuReferenceStrategy.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuExpandPicture.h"
#include "h264enc/encoder/RivuSliceHeader.h"

namespace RivuEnc {

namespace {

int32_t MaxFrameNum(const SRivuEncoderContext* pCtx) {
  const SSeqParamSet* pSps = pCtx->pCurDqLayer->pSps;
  return 1 << (pSps != nullptr ? pSps->uiLog2MaxFrameNum : 4);
}

// Removes entry i of the short list, keeping the order.
void RemoveShortRef(SLayerRefList* pList, int32_t i) {
  for (int32_t k = i; k + 1 < pList->uiShortCount; ++k) pList->pShortRefs[k] = pList->pShortRefs[k + 1];
  --pList->uiShortCount;
  pList->pShortRefs[pList->uiShortCount] = nullptr;
}

}  // namespace

int32_t CompareFrameNumbers(int32_t iA, int32_t iB, int32_t iMaxFrameNum) {
  if (iA > iMaxFrameNum || iB > iMaxFrameNum) return FRAME_NUM_INVALID;
  const int64_t a = iA;
  const int64_t b = iB;
  const int64_t m = iMaxFrameNum;
  if (a == b || a + m == b || a == b + m) return FRAME_NUM_EQUAL;
  const int64_t d = std::llabs(a - b);
  if (std::llabs(a + m - b) < d) return FRAME_NUM_BIGGER;
  if (std::llabs(a - (b + m)) < d) return FRAME_NUM_SMALLER;
  return a > b ? FRAME_NUM_BIGGER : FRAME_NUM_SMALLER;
}

void ResetLtrState(SLTRState* pLtr) {
  *pLtr = SLTRState{};
  pLtr->uiLtrMarkState = 3;
  pLtr->iLtrMarkFbFrameNum = -1;
  pLtr->iLastRecoverFrameNum = 0;
  pLtr->iDecoderLastGoodFrameNum = -1;
  pLtr->iDecoderCurFrameNum = -1;
}

void MakeUnreferenced(SEncPicture* pPic) {
  if (pPic == nullptr) return;
  pPic->iPoc = -1;
  pPic->iFrameNum = -1;
  pPic->iLongTermPicNum = -1;
  pPic->iMarkFrameNum = -1;
  pPic->uiTemporalId = 255;
  pPic->uiSpatialId = 255;
  pPic->bUsedAsRef = false;
  pPic->bIsLongRef = false;
  pPic->uiRecieveConfirmed = RECIEVE_FAILED;
  // The block-feature store's valid flag is cleared here with the
  // screen-content search.
}

void ResetLayerRefList(SRivuEncoderContext* pCtx) {
  SLayerRefList* pList = pCtx->ppRefPicListExt[pCtx->uiDependencyId];
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  for (int32_t i = 0; i < MAX_SHORT_REF_COUNT - 1; ++i) pList->pShortRefs[i] = nullptr;
  for (int32_t i = 0; i <= std::min(pParam->iLTRRefNum, MAX_REF_PIC_COUNT); ++i) pList->pLongRefs[i] = nullptr;
  for (int32_t i = 0; i <= std::min(pParam->iNumRefFrame, MAX_REF_PIC_COUNT); ++i) MakeUnreferenced(pList->pPool[i]);
  pList->uiShortCount = 0;
  pList->uiLongCount = 0;
  pList->pNextRecon = pList->pPool[0];
}

bool CRivuReference_TemporalLayer::BuildReferenceList(int32_t /*iPoc*/) {
  SRivuEncoderContext* pCtx = m_pCtx;
  const int32_t iDid = pCtx->uiDependencyId;
  SLayerRefList* pList = pCtx->ppRefPicListExt[iDid];
  pCtx->iNumRef0 = 0;
  SEncPicture* pChosen = nullptr;
  if (pCtx->eSliceType == I_SLICE) {
    ResetLayerRefList(pCtx);
    ResetLtrState(&pCtx->pLtr[iDid]);
    for (bool& bFlag : pCtx->bRefIsLtr[iDid]) bFlag = false;
    for (SEncPicture*& pRef : pCtx->pRefPicList0) pRef = nullptr;
  } else {
    for (int32_t i = 0; i < pList->uiShortCount; ++i) {
      SEncPicture* pRef = pList->pShortRefs[i];
      if (pRef != nullptr && pRef->bUsedAsRef && pRef->iPoc >= 0 && pRef->uiTemporalId <= pCtx->uiTemporalId) {
        pChosen = pRef;
        pCtx->pRefPicList0[pCtx->iNumRef0++] = pRef;
        lumo_encoder_trace(&pCtx->sLogSink, 16,
                           "RivuBuildRefList pCtx->uiTemporalId = %d,pRef->iFrameNum = %d,pRef->uiTemporalId = %d",
                           pCtx->uiTemporalId, pRef->iFrameNum, pRef->uiTemporalId);
        break;
      }
    }
  }
  pCtx->iNumRef0 = std::min(pCtx->iNumRef0, static_cast<int32_t>(pCtx->pSvcParam->iNumRefFrame));
  pCtx->pCurDqLayer->pRefPic = pChosen;
  return pCtx->iNumRef0 > 0 || pCtx->eSliceType == I_SLICE;
}

// Long-term marking joins with long-term references; without them the
// marking operations stay empty.
void CRivuReference_TemporalLayer::MarkCurrentPicture() {
  SCodingLayer* pLayer = m_pCtx->pCurDqLayer;
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    SRefPicMarking& sMarking = pLayer->ppSliceInLayer[i]->sSliceHeader.sRefMarking;
    for (SMmco& sOp : sMarking.sMmcoRef) sOp = SMmco{};
    sMarking.uiMmcoCount = 0;
  }
}

bool CRivuReference_TemporalLayer::UpdateReferenceList() {
  SRivuEncoderContext* pCtx = m_pCtx;
  const int32_t iDid = pCtx->uiDependencyId;
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  SLayerRefList* pList = pCtx->ppRefPicListExt != nullptr ? pCtx->ppRefPicListExt[iDid] : nullptr;
  if (pLayer == nullptr || pList == nullptr || pList->pPool[0] == nullptr) return false;
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const SSpatialLayerInternal& kState = pParam->sLayerInternals[iDid];
  SEncPicture* pRecon = pLayer->pDecPic;
  const bool bTopLayerPicture = pParam->iTemporalLayerNum > 1 && pCtx->uiTemporalId == kState.iTopTemporalId;
  if (pRecon != nullptr && !bTopLayerPicture) {
    const SRivuFuncPtrList* pFuncs = pCtx->pFuncList;
    RivuExpandRefPicture(pRecon->pPlanes, pRecon->iPixelWidth, pRecon->iPixelHeight, pRecon->iStrides,
                         pFuncs->sExpandPic.pfExpandLuma, pFuncs->sExpandPic.pfExpandChroma);
    pRecon->uiTemporalId = pCtx->uiTemporalId;
    pRecon->uiSpatialId = static_cast<uint8_t>(iDid);
    pRecon->iFrameNum = kState.iFrameNum;
    pRecon->iPoc = kState.iPoc;
    pRecon->uiRecieveConfirmed = RECIEVE_UNKOWN;
    pRecon->bUsedAsRef = true;
    if (pList->uiShortCount == MAX_SHORT_REF_COUNT) {
      MakeUnreferenced(pList->pShortRefs[MAX_SHORT_REF_COUNT - 1]);
      RemoveShortRef(pList, MAX_SHORT_REF_COUNT - 1);
    }
    for (int32_t k = pList->uiShortCount; k > 0; --k) pList->pShortRefs[k] = pList->pShortRefs[k - 1];
    pList->pShortRefs[0] = pRecon;
    ++pList->uiShortCount;
  }
  SLTRState* pLtr = &pCtx->pLtr[iDid];
  if (pCtx->eSliceType == I_SLICE) {
    pLtr->iCurLtrIdx = (pLtr->iCurLtrIdx + 1) % 2;
    pLtr->iLtrConfirmedCount = 1;
    pLtr->bMarkAllowed = true;
    pLtr->uiSinceLtrMark = 0;
  } else if (pCtx->uiTemporalId == 0) {
    pLtr->bT0LossReported = false;
    ++pLtr->uiSinceLtrMark;
    pLtr->bMarkCurrent = false;
    while (pList->uiShortCount > 1) {
      MakeUnreferenced(pList->pShortRefs[pList->uiShortCount - 1]);
      RemoveShortRef(pList, pList->uiShortCount - 1);
    }
    SEncPicture* pNewest = pList->uiShortCount > 0 ? pList->pShortRefs[0] : nullptr;
    if (pNewest != nullptr && (pNewest->uiTemporalId != 0 || pNewest->iFrameNum != kState.iFrameNum)) {
      MakeUnreferenced(pNewest);
      RemoveShortRef(pList, 0);
    }
  }
  PrepareNextPicture();
  return true;
}

void CRivuReference_TemporalLayer::PrepareNextPicture() {
  SRivuEncoderContext* pCtx = m_pCtx;
  SLayerRefList* pList = pCtx->ppRefPicListExt[pCtx->uiDependencyId];
  const int32_t iPoolSize = std::min(pCtx->pSvcParam->iNumRefFrame, MAX_REF_PIC_COUNT) + 1;
  pList->pNextRecon = nullptr;
  for (int32_t i = 0; i < iPoolSize; ++i) {
    if (pList->pPool[i] != nullptr && !pList->pPool[i]->bUsedAsRef) {
      pList->pNextRecon = pList->pPool[i];
      break;
    }
  }
  if (pList->pNextRecon == nullptr && pList->uiShortCount > 0) {
    // The oldest short-term picture is given up; it stays listed.
    pList->pNextRecon = pList->pShortRefs[pList->uiShortCount - 1];
    MakeUnreferenced(pList->pNextRecon);
  }
  pCtx->pCurRecon = pList->pNextRecon;
}

IRivuReferenceStrategy* NewReferenceStrategy(SRivuEncoderContext* pCtx) {
  // Screen content gets its own strategies with the screen-content
  // references; until then every usage takes the temporal-layer one.
  IRivuReferenceStrategy* pStrategy = new (std::nothrow) CRivuReference_TemporalLayer();
  if (pStrategy != nullptr) pStrategy->Attach(pCtx);
  return pStrategy;
}

void RivuUpdateRefSyntax(SRivuEncoderContext* pCtx, int32_t /*iPoc*/, int32_t eFrameType) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const int32_t iFrameNum = pParam->sLayerInternals[pCtx->uiDependencyId].iFrameNum;
  int32_t iAbsDiff = -1;
  if (pCtx->iNumRef0 > 0) {
    iAbsDiff = iFrameNum - pCtx->pRefPicList0[0]->iFrameNum - 1;
    if (iAbsDiff < 0) {
      lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_INFO, "RivuUpdateRefSyntax():::uiAbsDiffPicNumMinus1:%d",
                         iAbsDiff);
      iAbsDiff += MaxFrameNum(pCtx);
      lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_INFO,
                         "RivuUpdateRefSyntax():::uiAbsDiffPicNumMinus1< 0, update as:%d", iAbsDiff);
    }
  }
  const bool bLtrOn = pParam->bEnableLongTermReference;
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    SSliceHeader& sHeader = pLayer->ppSliceInLayer[i]->sSliceHeader;
    sHeader.uiNumRefIdxL0Active = static_cast<uint8_t>(pCtx->iNumRef0);
    sHeader.iNumRefFrames = pCtx->iNumRef0;
    if (pCtx->iNumRef0 > 0) {
      const SEncPicture* pRef0 = pCtx->pRefPicList0[0];
      if (pRef0->bIsLongRef && bLtrOn) {
        int32_t k = 0;
        for (; k < pCtx->iNumRef0 && k < 1; ++k) {
          sHeader.sRefReordering[k].uiReorderingOfPicNumsIdc = 2;
          sHeader.sRefReordering[k].iLongTermPicNum = pCtx->pRefPicList0[k]->iLongTermPicNum;
        }
        sHeader.sRefReordering[k].uiReorderingOfPicNumsIdc = 3;
      } else {
        sHeader.sRefReordering[0].uiReorderingOfPicNumsIdc = 0;
        sHeader.sRefReordering[0].uiAbsDiffPicNumMinus1 = static_cast<uint32_t>(iAbsDiff);
        sHeader.sRefReordering[1].uiReorderingOfPicNumsIdc = 3;
      }
    }
    SRefPicMarking& sMarking = sHeader.sRefMarking;
    if (eFrameType == 1) {
      sMarking.bNoOutputOfPriorPicsFlag = false;
      sMarking.bLongTermRefFlag = bLtrOn;
    } else {
      const bool bScreen = pParam->iUsageType == SCREEN_CONTENT_REAL_TIME;
      sMarking.bAdaptiveRefPicMarkingModeFlag = bScreen ? bLtrOn : (bLtrOn && pCtx->pLtr[pCtx->uiDependencyId].bMarkCurrent);
    }
  }
}

}  // namespace RivuEnc

namespace RivuEnc {

namespace {

constexpr uint32_t LTR_MARK_CONFIRMED = 4;
constexpr uint32_t LTR_MARK_FAILED = 5;
constexpr uint32_t LTR_RECOVERY_REQUEST = 1;
constexpr int32_t kFrameNumLimit = 1 << 30;

bool LayerInRange(const SRivuEncoderContext* pCtx, int32_t iLayer) {
  return iLayer >= 0 && iLayer < pCtx->pSvcParam->iSpatialLayerNum;
}

void LogRecoveryRequest(SRivuEncoderContext* pCtx, const char* pFormat, const SLTRRecoverRequest& kRequest) {
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_INFO, pFormat, kRequest.uiFeedbackType, kRequest.uiIdrPicId,
                     kRequest.iCurrentFrameNum, kRequest.iLastCorrectFrameNum);
}

constexpr const char* kValidRecoveryText =
    "Receive valid LTR recovery pRequest,feedback_type = %d ,uiIdrPicId = %d , current_frame_num = %d , "
    "last correct frame num = %d";
constexpr const char* kRecoveryText =
    "Receive LTR recovery pRequest,feedback_type = %d ,uiIdrPicId = %d , current_frame_num = %d , "
    "last correct frame num = %d";

}  // namespace

void AcceptLtrMarkingFeedback(SRivuEncoderContext* pCtx, const SLTRMarkingFeedback& kFeedback) {
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  if (!LayerInRange(pCtx, kFeedback.iLayerId) || !pParam->bEnableLongTermReference) return;
  const uint32_t uiCurIdr = pParam->sLayerInternals[kFeedback.iLayerId].uiIdrPicId;
  if (kFeedback.uiIdrPicId == uiCurIdr &&
      (kFeedback.uiFeedbackType == LTR_MARK_CONFIRMED || kFeedback.uiFeedbackType == LTR_MARK_FAILED)) {
    SLTRState& sLtr = pCtx->pLtr[kFeedback.iLayerId];
    sLtr.uiLtrMarkState = kFeedback.uiFeedbackType;
    sLtr.iLtrMarkFbFrameNum = kFeedback.iLTRFrameNum;
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_INFO,
                       "Receive valid LTR marking feedback, feedback_type = %d , uiIdrPicId = %d , LTR_frame_num = %d , "
                       "cur_idr_pic_id = %d",
                       kFeedback.uiFeedbackType, kFeedback.uiIdrPicId, kFeedback.iLTRFrameNum, uiCurIdr);
  } else {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_INFO,
                       "Receive LTR marking feedback, feedback_type = %d , uiIdrPicId = %d , LTR_frame_num = %d , "
                       "cur_idr_pic_id = %d",
                       kFeedback.uiFeedbackType, kFeedback.uiIdrPicId, kFeedback.iLTRFrameNum, uiCurIdr);
  }
}

int32_t AcceptLtrRecoveryRequest(SRivuEncoderContext* pCtx, const SLTRRecoverRequest& kRequest) {
  SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  if (!pParam->bEnableLongTermReference) {
    for (int32_t d = 0; d < pParam->iSpatialLayerNum; ++d) pParam->sLayerInternals[d].bForceIdr = true;
    return 1;
  }
  if (!LayerInRange(pCtx, kRequest.iLayerId)) return 0;
  SSpatialLayerInternal& sState = pParam->sLayerInternals[kRequest.iLayerId];
  if (kRequest.uiFeedbackType != LTR_RECOVERY_REQUEST || kRequest.uiIdrPicId != sState.uiIdrPicId) return 1;
  SLTRState& sLtr = pCtx->pLtr[kRequest.iLayerId];
  if (kRequest.iLastCorrectFrameNum == -1) {
    sState.bForceIdr = true;
    return 1;
  }
  if (kRequest.iCurrentFrameNum == -1) {
    sLtr.bT0LossReported = true;
    return 1;
  }
  const int32_t iMaxFrameNum = pCtx->pCurDqLayer != nullptr ? MaxFrameNum(pCtx) : 1 << 4;
  const bool bStale =
      CompareFrameNumbers(sLtr.iLastRecoverFrameNum, kRequest.iLastCorrectFrameNum, iMaxFrameNum) == FRAME_NUM_BIGGER &&
      CompareFrameNumbers(sLtr.iLastRecoverFrameNum, kRequest.iCurrentFrameNum, iMaxFrameNum) == FRAME_NUM_BIGGER;
  if (bStale) {
    LogRecoveryRequest(pCtx, kRecoveryText, kRequest);
    return 1;
  }
  sLtr.bT0LossReported = true;
  sLtr.iDecoderLastGoodFrameNum = kRequest.iLastCorrectFrameNum;
  sLtr.iDecoderCurFrameNum = kRequest.iCurrentFrameNum;
  LogRecoveryRequest(pCtx, kValidRecoveryText, kRequest);
  LogRecoveryRequest(pCtx, kRecoveryText, kRequest);
  return 1;
}

bool LtrMarkAllowedForFrameNum(const SLayerRefList* pList, const SLTRState& kLtr, int32_t iFrameNum,
                               uint32_t uiGopSize, int32_t iMaxFrameNum) {
  const int32_t iAhead = iFrameNum + std::max<int32_t>(1, static_cast<int32_t>(uiGopSize / 2));
  for (int32_t i = 0; i < pList->uiLongCount && i <= MAX_REF_PIC_COUNT; ++i) {
    const SEncPicture* pLong = pList->pLongRefs[i];
    if (pLong == nullptr) continue;
    if (kLtr.iLtrMarkMode == 0 && pLong->iFrameNum == iFrameNum) return false;
    if (kLtr.iLtrMarkMode == 1 && CompareFrameNumbers(iAhead, pLong->iFrameNum, iMaxFrameNum) == FRAME_NUM_EQUAL) {
      return false;
    }
  }
  return true;
}

bool RivuMarkPicScreen(SRivuEncoderContext* pCtx, int32_t iDid, uint8_t uiTid, int32_t iFrameNum, int32_t iMaxFrameNum) {
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  SLTRState& sLtr = pCtx->pLtr[iDid];
  const SLayerRefList* pList = pCtx->ppRefPicListExt[iDid];
  const int32_t n = pParam->uiGopSize > 1 ? 31 - __builtin_clz(pParam->uiGopSize) : 0;
  const bool bLtrOn = pParam->bEnableLongTermReference;
  const int32_t iLimit = bLtrOn ? pParam->iNumRefFrame - std::max(n, 1) - 2 : -1;
  if (!bLtrOn) {
    sLtr.iCurLtrIdx = uiTid;
  } else if (iLimit != -1 && uiTid == 0 && pCtx->bSceneLtrFrame) {
    sLtr.bMarkCurrent = true;
    sLtr.uiSinceLtrMark = 0;
    // A limit below -1 would divide by zero or less; no index can be kept.
    sLtr.iCurLtrIdx = iLimit >= 0 ? sLtr.iSceneLtrCount % (iLimit + 1) : 0;
    ++sLtr.iSceneLtrCount;
  } else {
    sLtr.bMarkCurrent = false;
    const int32_t iLongSlots = std::min<int32_t>(pParam->iNumRefFrame - 1, MAX_REF_PIC_COUNT);
    if (pList->uiLongCount < pParam->iNumRefFrame - 1) {
      for (int32_t i = 0; i < iLongSlots; ++i) {
        if (pList->pLongRefs[i] == nullptr) {
          sLtr.iCurLtrIdx = i;
          break;
        }
      }
    } else {
      int32_t iCount[MAX_TEMPORAL_LEVEL] = {};
      for (int32_t i = 0; i <= MAX_REF_PIC_COUNT; ++i) {
        const SEncPicture* pLong = pList->pLongRefs[i];
        if (pLong != nullptr && pLong->bUsedAsRef && !pLong->bIsSceneLTR && pLong->uiTemporalId < MAX_TEMPORAL_LEVEL) {
          ++iCount[pLong->uiTemporalId];
        }
      }
      int32_t iReplace = -1;
      for (int32_t t = MAX_TEMPORAL_LEVEL - 1; t >= 1 && iReplace < 0; --t) {
        if (iCount[t] > 1) iReplace = t;
      }
      if (iReplace < 0) iReplace = iCount[0] > 1 ? 0 : std::max(n - 1, 0);
      if (iFrameNum >= kFrameNumLimit) {
        lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "RivuMarkPicScreen, Invalid Frame Number");
        return false;
      }
      int32_t iBestDistance = -1;
      for (int32_t i = 0; i <= MAX_REF_PIC_COUNT; ++i) {
        const SEncPicture* pLong = pList->pLongRefs[i];
        if (pLong == nullptr || !pLong->bUsedAsRef || pLong->bIsSceneLTR || pLong->uiTemporalId != iReplace) continue;
        int32_t iDistance = iFrameNum - pLong->iFrameNum;
        if (iDistance < 0) iDistance += iMaxFrameNum;
        if (iDistance > iBestDistance) {
          iBestDistance = iDistance;
          sLtr.iCurLtrIdx = pLong->iLongTermPicNum;
        }
      }
    }
  }
  for (int32_t k = 0; k < MAX_TEMPORAL_LEVEL; ++k) {
    if (k > uiTid || uiTid == 0) sLtr.iLtrIdxPerTemporal[k] = sLtr.iCurLtrIdx;
  }
  return true;
}

void RivuLtrMarkingOps(const SRivuEncoderContext* pCtx, int32_t iDid, SRefPicMarking* pMarking) {
  for (SMmco& sOp : pMarking->sMmcoRef) sOp = SMmco{};
  pMarking->uiMmcoCount = 0;
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  if (!pParam->bEnableLongTermReference) return;
  const SLTRState& kLtr = pCtx->pLtr[iDid];
  auto add = [pMarking](const SMmco& kOp) { pMarking->sMmcoRef[pMarking->uiMmcoCount++] = kOp; };
  if (pParam->iUsageType == SCREEN_CONTENT_REAL_TIME) {
    add(SMmco{4, 0, 0, 0, 0, pParam->iNumRefFrame - 2});
    add(SMmco{6, 0, 0, 0, kLtr.iCurLtrIdx, 0});
    return;
  }
  if (!kLtr.bMarkCurrent) return;
  const int32_t d = pParam->uiGopSize > 3 ? static_cast<int32_t>(pParam->uiGopSize / 2) : 1;
  if (kLtr.iLtrMarkMode == 0) {
    add(SMmco{4, 0, 0, 0, 0, 0});
    add(SMmco{1, 0, d, 0, 0, 0});
    add(SMmco{6, 0, 0, 0, kLtr.iCurLtrIdx, 0});
  } else {
    add(SMmco{3, 0, d, 0, kLtr.iCurLtrIdx, 0});
  }
}

}  // namespace RivuEnc
