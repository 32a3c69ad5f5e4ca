/*
 * Maintains the short-term and long-term reference lists of a spatial layer and writes the
 * reordering and marking syntax that keeps the decoder's lists in step. For camera video a
 * reference is chosen before coding, the marking is decided, and after coding the reconstruction
 * enters the short list, long-term marks and receiver feedback are applied, old entries are pruned
 * and a free pool buffer is picked for the next picture. Receiver messages mostly leave a note in
 * the layer's long-term state, which the build and update of a temporal id 0 picture act on later.
 * The marking decision has to come before the update, which clears it again.
 */
#include "h264enc/encoder/RivuReferenceStrategy.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuExpandPicture.h"
#include "h264enc/encoder/RivuReferenceScreen.h"
#include "h264enc/encoder/RivuScreenFeatureSearch.h"
#include "h264enc/encoder/RivuSliceHeader.h"

namespace RivuEnc {

namespace {

// Removes entry i of the short list, keeping the order. The count is
// read once and held to the array: a count past it (or an index outside
// the list) moves nothing outside the list's storage.
void RemoveShortRef(SLayerRefList* pList, int32_t i) {
  const int32_t iCount = std::min<int32_t>(pList->uiShortCount, MAX_SHORT_REF_COUNT);
  if (i < 0 || i >= iCount) return;
  // The entries behind i move up by one and the freed last slot becomes null: removing entry 1 of
  // A, B, C leaves A, C, null. The picture itself stays marked as a reference, so callers that
  // discard it call MakeUnreferenced first.
  std::copy(pList->pShortRefs + i + 1, pList->pShortRefs + iCount, pList->pShortRefs + i);
  pList->pShortRefs[iCount - 1] = nullptr;
  pList->uiShortCount = static_cast<uint8_t>(iCount - 1);
}

// Puts the newest reconstruction at the head of the short list; a full
// list gives up its oldest entry first.
void PushShortRef(SLayerRefList* pList, SEncPicture* pRecon) {
  // The evicted picture is unmarked before it leaves the list; otherwise its pool buffer would
  // look occupied to PickNextReconBuffer with no list entry left to release it.
  if (pList->uiShortCount >= MAX_SHORT_REF_COUNT) {
    MakeUnreferenced(pList->pShortRefs[MAX_SHORT_REF_COUNT - 1]);
    RemoveShortRef(pList, MAX_SHORT_REF_COUNT - 1);
  }
  const int32_t iCount = pList->uiShortCount;
  // Source and destination overlap with the destination further right, so the copy has to run from
  // the back. The eviction above guarantees that slot iCount exists.
  std::copy_backward(pList->pShortRefs, pList->pShortRefs + iCount, pList->pShortRefs + iCount + 1);
  pList->pShortRefs[0] = pRecon;
  pList->uiShortCount = static_cast<uint8_t>(iCount + 1);
}

// The store is allocated by the picture set-up with a size of its own.
static_assert(sizeof(SScreenBlockFeatureStorage) <= static_cast<size_t>(SCREEN_BLOCK_FEATURE_STORAGE_BYTES),
              "a picture's block-feature store is smaller than the record kept in it");

// The short-term camera picture given up when the pool has no free
// picture: the oldest one, unless that is the newest picture of temporal id
// 0 (after skipped base pictures it may be), which the next base picture
// needs; then the oldest of the others. -1 when there is no other one.
int32_t ShortRefToGiveUp(const SLayerRefList* pList) {
  // The list is ordered newest first, so the last usable index met is the oldest picture and the
  // first one with temporal id 0 is the newest base picture.
  int32_t iOldest = -1;
  int32_t iNewestBase = -1;
  for (int32_t i = 0; i < pList->uiShortCount; ++i) {
    const SEncPicture* pRef = pList->pShortRefs[i];
    if (pRef == nullptr || !pRef->bUsedAsRef) continue;
    if (iNewestBase < 0 && pRef->uiTemporalId == 0) iNewestBase = i;
    iOldest = i;
  }
  // With temporal ids 1, 0, 0 the oldest is entry 2 and the newest base is entry 1, so 2 is
  // returned. With 2, 1, 0 both are entry 2, and the loop below returns entry 1 instead. A list
  // without usable pictures returns -1 here.
  if (iOldest < 0 || iOldest != iNewestBase) return iOldest;
  for (int32_t i = iOldest - 1; i >= 0; --i) {
    const SEncPicture* pRef = pList->pShortRefs[i];
    if (pRef != nullptr && pRef->bUsedAsRef) return i;
  }
  return -1;
}

}  // namespace

// Frame numbers wrap at this value, which comes from the sequence parameter set of the current
// layer. Without a layer or parameter set it is 16, the smallest range H.264 allows.
int32_t LayerMaxFrameNum(const SRivuEncoderContext* pCtx) {
  const SSeqParamSet* pSps = pCtx->pCurDqLayer != nullptr ? pCtx->pCurDqLayer->pSps : nullptr;
  return 1 << (pSps != nullptr ? pSps->uiLog2MaxFrameNum : 4);
}

// Unmarks the picture and closes the gap, keeping the order; an index outside the list is ignored.
// Entries behind i move down by one, which is why ApplyLtrFeedback walks from the end when it may
// remove several.
void RemoveLongRef(SLayerRefList* pList, int32_t i) {
  if (i < 0 || i >= pList->uiLongCount) return;
  MakeUnreferenced(pList->pLongRefs[i]);
  for (int32_t k = i; k + 1 < pList->uiLongCount; ++k) pList->pLongRefs[k] = pList->pLongRefs[k + 1];
  --pList->uiLongCount;
  pList->pLongRefs[pList->uiLongCount] = nullptr;
}

// Orders two frame numbers on a circle of iMaxFrameNum by taking the shorter way round. With a
// maximum of 16, 1 against 15 is 14 apart directly but 2 apart as 17 against 15, so 1 is the
// bigger, later one. At exactly half the circle, such as 12 against 4, neither wrapped distance is
// shorter and the plain comparison decides. The sums use 64 bits so that they cannot overflow.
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
  // State 3 matches neither branch of ApplyLtrFeedback, so nothing is applied until
  // AcceptLtrMarkingFeedback stores a 4 or a 5.
  pLtr->uiLtrMarkState = 3;
  pLtr->iLtrMarkFbFrameNum = -1;
  pLtr->iLastRecoverFrameNum = 0;
  pLtr->iDecoderLastGoodFrameNum = -1;
  pLtr->iDecoderCurFrameNum = -1;
}

// Clearing bUsedAsRef is what returns the buffer to the pool, since PickNextReconBuffer looks at
// that flag alone. The lists are not touched: a caller that wants the entry gone removes it as
// well. The identifying numbers are lost, so anything needed from them has to be read beforehand.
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
  // The features describe the samples of the picture being released and must not count as ready
  // once the buffer holds another picture.
  if (pPic->pScreenBlockFeatureStorage != nullptr) {
    static_cast<SScreenBlockFeatureStorage*>(pPic->pScreenBlockFeatureStorage)->bFeaturesReady = false;
  }
}

// Empties both lists and frees the layer's pool, so nothing coded earlier can be referenced. The
// pool holds one picture more than iNumRefFrame, the extra one being the picture in work: with 3
// reference frames, entries 0 to 3 are released.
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
  } else if (pCtx->pSvcParam->bEnableLongTermReference && pCtx->pLtr[iDid].bT0LossReported &&
             pCtx->uiTemporalId == 0) {
    // The receiver lost a picture: recover from a long-term picture it
    // confirmed.
    SLTRState& sLtr = pCtx->pLtr[iDid];
    // ApplyLtrMarking inserts at the head, so the first confirmed entry is the one most recently
    // moved into the long list. When none is confirmed, list 0 stays empty and the function
    // returns false for this P picture.
    for (int32_t i = 0; i < pList->uiLongCount; ++i) {
      SEncPicture* pRef = pList->pLongRefs[i];
      if (pRef == nullptr || pRef->uiRecieveConfirmed != RECIEVE_SUCCESS) continue;
      pChosen = pRef;
      pCtx->pRefPicList0[pCtx->iNumRef0++] = pRef;
      // AcceptLtrRecoveryRequest compares later requests with this number and ignores those about
      // frames from before this recovery.
      sLtr.iLastRecoverFrameNum = pCtx->pSvcParam->sLayerInternals[iDid].iFrameNum;
      lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_INFO,
                         "pRef is int32_t !iLastRecoverFrameNum = %d, pRef iFrameNum = %d,LTR number = %d,",
                         sLtr.iLastRecoverFrameNum, pRef->iFrameNum, pList->uiLongCount);
      break;
    }
  } else {
    // The newest usable picture whose temporal id is not above the current one wins. At temporal
    // id 1, a list with ids 2, 1, 0 yields the second entry; predicting from the first would break
    // a decoder that drops the highest layer.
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

void CRivuReference_TemporalLayer::MarkCurrentPicture() { MarkPicTemporal(m_pCtx); }

namespace {

// A camera picture of a middle temporal layer that will leave the pool
// without a free picture, while the oldest reference is the newest base
// picture: the pool then gives up another one (ShortRefToGiveUp), and the
// decoder's sliding window, which would drop the oldest, is replaced by
// unmarking that same picture. False when the window agrees with the pool.
bool KeepBaseMarking(const SRivuEncoderContext* pCtx, SMmco* pOp) {
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const int32_t iDid = pCtx->uiDependencyId;
  // Base pictures are left out because UpdateReferenceList prunes the short list for them anyway,
  // and top-layer pictures because they never enter it. That leaves the middle layers, which need
  // at least two temporal layers to exist.
  if (pCtx->eSliceType != P_SLICE || pParam->iTemporalLayerNum < 2 || pCtx->uiTemporalId == 0 ||
      pCtx->uiTemporalId == pParam->sLayerInternals[iDid].iTopTemporalId || pCtx->ppRefPicListExt == nullptr) {
    return false;
  }
  const SLayerRefList* pList = pCtx->ppRefPicListExt[iDid];
  if (pList == nullptr) return false;
  const int32_t iPoolSize = std::min(pParam->iNumRefFrame, MAX_REF_PIC_COUNT) + 1;
  // Looks ahead to what PickNextReconBuffer will find after this picture. The current
  // reconstruction is still unmarked but is about to become a reference, so it does not count as
  // free; any other free picture means nothing has to be given up.
  for (int32_t i = 0; i < iPoolSize; ++i) {
    const SEncPicture* pPic = pList->pPool[i];
    if (pPic != nullptr && !pPic->bUsedAsRef && pPic != pCtx->pCurRecon) return false;
  }
  int32_t iOldest = -1;
  for (int32_t i = 0; i < pList->uiShortCount; ++i) {
    if (pList->pShortRefs[i] != nullptr && pList->pShortRefs[i]->bUsedAsRef) iOldest = i;
  }
  const int32_t iGiveUp = ShortRefToGiveUp(pList);
  // When the oldest picture is the one given up, the decoder's sliding window drops the same one
  // and no explicit operation is needed.
  if (iGiveUp < 0 || iGiveUp == iOldest) return false;
  const int32_t iMaxFrameNum = LayerMaxFrameNum(pCtx);
  const int32_t iCurrent = pParam->sLayerInternals[iDid].iFrameNum;
  *pOp = SMmco{};
  // Memory management operation 1 of H.264 marks one short-term picture as unused for reference,
  // addressed by its distance from the current picture.
  pOp->iMmcoType = 1;
  // The second modulo lifts negative remainders into range. With frame 1 current, frame 14 given
  // up and a maximum of 16, the difference -13 becomes 3.
  pOp->iDiffOfPicNum = ((iCurrent - pList->pShortRefs[iGiveUp]->iFrameNum) % iMaxFrameNum + iMaxFrameNum) % iMaxFrameNum;
  return pOp->iDiffOfPicNum > 0;
}

}  // namespace

// Writes the same marking into each slice header of the layer, as H.264 requires for the slices of
// one picture. It reads bMarkCurrent, iCurLtrIdx and iLtrMarkMode, so those must be settled before
// the call.
void RivuWriteMarkingSyntax(SRivuEncoderContext* pCtx) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const bool bLtrOn = pParam->bEnableLongTermReference;
  const bool bScreen = pParam->iUsageType == SCREEN_CONTENT_REAL_TIME;
  const bool bAdaptive = bScreen ? bLtrOn : bLtrOn && pCtx->pLtr[pCtx->uiDependencyId].bMarkCurrent;
  SMmco sKeepBase{};
  const bool bKeepBase = !bScreen && !bLtrOn && KeepBaseMarking(pCtx, &sKeepBase);
  for (int32_t i = 0; i < pLayer->iMaxSliceNum; ++i) {
    SRefPicMarking& sMarking = pLayer->ppSliceInLayer[i]->sSliceHeader.sRefMarking;
    RivuLtrMarkingOps(pCtx, pCtx->uiDependencyId, &sMarking);
    // The reference syntax ran before the marking was decided: without
    // this the operations of a newly marked picture were never signalled,
    // and the decoder's long-term pictures drifted from ours.
    sMarking.bAdaptiveRefPicMarkingModeFlag = bAdaptive;
    // bKeepBase implies that long-term references are off, in which case RivuLtrMarkingOps has
    // left the operation list empty and slot 0 is free.
    if (bKeepBase) {
      sMarking.sMmcoRef[0] = sKeepBase;
      sMarking.uiMmcoCount = 1;
      sMarking.bAdaptiveRefPicMarkingModeFlag = true;
    }
  }
}

void MarkPicTemporal(SRivuEncoderContext* pCtx) {
  const int32_t iDid = pCtx->uiDependencyId;
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  SLTRState& sLtr = pCtx->pLtr[iDid];
  if (pParam->bEnableLongTermReference && sLtr.bMarkAllowed && pCtx->uiTemporalId == 0) {
    const int32_t iFrameNum = pParam->sLayerInternals[iDid].iFrameNum;
    // The comparison is strict: with a period of 30 the counter must have reached 31.
    // UpdateReferenceList advances it once per P picture of temporal id 0. While a loss is
    // reported no new mark is made, so the recovery picture carries none.
    if (!sLtr.bT0LossReported && sLtr.uiSinceLtrMark > pParam->iLtrMarkPeriod &&
        LtrMarkAllowedForFrameNum(pCtx->ppRefPicListExt[iDid], sLtr, iFrameNum, pParam->uiGopSize,
                                  LayerMaxFrameNum(pCtx))) {
      sLtr.bMarkCurrent = true;
      sLtr.bMarkAllowed = false;
      sLtr.uiSinceLtrMark = 0;
      for (int32_t& iIdx : sLtr.iLtrIdxPerTemporal) iIdx = sLtr.iCurLtrIdx;
    } else {
      sLtr.bMarkCurrent = false;
    }
  }
  RivuWriteMarkingSyntax(pCtx);
}

namespace {

// Frames between a picture and the one that marks it in delayed marking.
int32_t LtrMarkDistance(const SRivuSvcCodingParam* pParam) {
  // A GOP of 8 gives 4, a GOP of 4 gives 2 and anything up to 3 gives 1. RivuLtrMarkingOps
  // computes the same distance for the bitstream; the two must stay equal, or encoder and decoder
  // would mark different pictures.
  return pParam->uiGopSize > 3 ? static_cast<int32_t>(pParam->uiGopSize / 2) : 1;
}

void ForceLayerIdr(SRivuEncoderContext* pCtx, int32_t iDid) { pCtx->pSvcParam->sLayerInternals[iDid].bForceIdr = true; }

}  // namespace

// Works in two steps: first a picture in the short list is flagged as long-term, then a flagged
// picture moves to the head of the long list. In mode 0 these happen at different pictures, the
// current one being flagged now and moved at a later base picture that marks nothing. In mode 1 an
// earlier picture is flagged and moved at once.
void ApplyLtrMarking(SRivuEncoderContext* pCtx) {
  const int32_t iDid = pCtx->uiDependencyId;
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  SLayerRefList* pList = pCtx->ppRefPicListExt[iDid];
  SLTRState& sLtr = pCtx->pLtr[iDid];
  const int32_t iFrameNum = pParam->sLayerInternals[iDid].iFrameNum;
  const bool bIntra = pCtx->eSliceType == I_SLICE;
  const int32_t iMaxFrameNum = LayerMaxFrameNum(pCtx);
  int32_t iMarkIdx = -1;  // in the short list
  if (bIntra) {
    if (pList->uiShortCount > 0) {
      iMarkIdx = 0;
      pList->pShortRefs[0]->uiRecieveConfirmed = RECIEVE_SUCCESS;
    }
  } else if (sLtr.bMarkCurrent) {
    if (pCtx->pVaa != nullptr) pCtx->pVaa->uiCurrentLtrIdx = static_cast<uint8_t>(sLtr.iCurLtrIdx);
    if (sLtr.iLtrMarkMode == 1) {
      const int32_t d = LtrMarkDistance(pParam);
      for (int32_t i = 0; i < pList->uiShortCount; ++i) {
        // Finds the picture coded d frames ago, across the wrap: with d = 2, a maximum of 16 and
        // current frame 1, frame 15 matches because 17 % 16 is 1. Without a match nothing is
        // flagged or moved.
        if ((pList->pShortRefs[i]->iFrameNum + d) % iMaxFrameNum == iFrameNum) {
          iMarkIdx = i;
          break;
        }
      }
    } else if (pList->uiShortCount > 0) {
      iMarkIdx = 0;
    }
  }
  if (iMarkIdx >= 0) {
    SEncPicture* pMark = pList->pShortRefs[iMarkIdx];
    pMark->bIsLongRef = true;
    pMark->iLongTermPicNum = sLtr.iCurLtrIdx;
    // Remembers the frame that carried the marking command. In mode 1 this differs from the
    // picture's own frame number, and DropUndecodableLtrs has to check both.
    pMark->iMarkFrameNum = iFrameNum;
  }
  int32_t iMoveIdx = -1;
  if (sLtr.iLtrMarkMode == 1 && sLtr.bMarkCurrent) {
    iMoveIdx = iMarkIdx;
  } else if (sLtr.iLtrMarkMode == 0 && !bIntra && !sLtr.bMarkCurrent) {
    // This has to happen before UpdateReferenceList cuts the short list to one entry, or the
    // flagged picture would be discarded by that pruning.
    for (int32_t i = 0; i < pList->uiShortCount && iMoveIdx < 0; ++i) {
      if (pList->pShortRefs[i]->bIsLongRef) iMoveIdx = i;
    }
  }
  if (iMoveIdx < 0) return;
  pCtx->bRefIsLtr[iDid][std::min<int32_t>(pCtx->uiTemporalId, MAX_TEMPORAL_LEVEL - 1)] = true;
  SEncPicture* pMove = pList->pShortRefs[iMoveIdx];
  RemoveShortRef(pList, iMoveIdx);
  // Keeps the shift below from writing past index MAX_REF_PIC_COUNT.
  if (pList->uiLongCount > MAX_REF_PIC_COUNT) RemoveLongRef(pList, pList->uiLongCount - 1);
  for (int32_t k = pList->uiLongCount; k > 0; --k) pList->pLongRefs[k] = pList->pLongRefs[k - 1];
  pList->pLongRefs[0] = pMove;
  ++pList->uiLongCount;
  // The list may exceed its limit by one during the insertion, then the entry at the end goes.
  // With a limit of 2, moving C into B, A gives C, B, A and releases A.
  if (pList->uiLongCount > pParam->iLTRRefNum) RemoveLongRef(pList, pList->uiLongCount - 1);
}

void DropUndecodableLtrs(SRivuEncoderContext* pCtx) {
  const int32_t iDid = pCtx->uiDependencyId;
  SLayerRefList* pList = pCtx->ppRefPicListExt[iDid];
  SLTRState& sLtr = pCtx->pLtr[iDid];
  const int32_t iMaxFrameNum = LayerMaxFrameNum(pCtx);
  // Coded after the last picture the receiver decoded and no later than
  // where it stood: it never reached the receiver.
  auto undecodable = [&](int32_t iFrameNum) {
    // With 10 as the last good frame and 13 as the decoder's current one, frames 11, 12 and 13 are
    // undecodable, while 10 and 14 are not.
    const int32_t iToGood = CompareFrameNumbers(iFrameNum, sLtr.iDecoderLastGoodFrameNum, iMaxFrameNum);
    const int32_t iToCur = CompareFrameNumbers(iFrameNum, sLtr.iDecoderCurFrameNum, iMaxFrameNum);
    return iToGood == FRAME_NUM_BIGGER && (iToCur == FRAME_NUM_SMALLER || iToCur == FRAME_NUM_EQUAL);
  };
  // The pointers are copied first because removing entry 0 moves entry 1 into its place, and a
  // walk over the live list would then skip it.
  SEncPicture* pFirstTwo[2] = {pList->uiLongCount > 0 ? pList->pLongRefs[0] : nullptr,
                               pList->uiLongCount > 1 ? pList->pLongRefs[1] : nullptr};
  for (SEncPicture* pLong : pFirstTwo) {
    if (pLong == nullptr) continue;
    const int32_t iLongIdx = pLong->iLongTermPicNum;
    const int32_t iFrameNum = pLong->iFrameNum;
    if (undecodable(iFrameNum)) {
      lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_WARNING,
                         "LTR ,invalid LTR delete ,long_term_idx = %d , iFrameNum =%d ", iLongIdx, iFrameNum);
    } else if (undecodable(pLong->iMarkFrameNum) && sLtr.iLtrMarkMode == 1) {
      lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_WARNING,
                         "LTR ,iMarkFrameNum invalid LTR delete ,long_term_idx = %d , iFrameNum =%d ", iLongIdx,
                         iFrameNum);
    } else {
      continue;
    }
    for (int32_t i = 0; i < pList->uiLongCount; ++i) {
      if (pList->pLongRefs[i] == pLong) RemoveLongRef(pList, i);
    }
    // A lost mark will not be confirmed, so waiting for feedback would block marking; a new one is
    // allowed at once. If this was the last long-term picture, no recovery point is left and an
    // IDR is forced.
    sLtr.bMarkAllowed = true;
    if (pList->uiLongCount == 0) ForceLayerIdr(pCtx, iDid);
  }
}

// Acts on the feedback stored by AcceptLtrMarkingFeedback: state 4 confirms a mark, state 5
// reports that it failed. Both end in state 3, so a report is applied once.
void ApplyLtrFeedback(SRivuEncoderContext* pCtx) {
  const int32_t iDid = pCtx->uiDependencyId;
  SLayerRefList* pList = pCtx->ppRefPicListExt[iDid];
  SLTRState& sLtr = pCtx->pLtr[iDid];
  if (sLtr.uiLtrMarkState == 4) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_WARNING,
                       "pLtr->uiLtrMarkState = %d, pLtr.iCurLtrIdx = %d , pLtr->iLtrMarkFbFrameNum = %d ,pCtx->iFrameNum = %d ",
                       sLtr.uiLtrMarkState, sLtr.iCurLtrIdx, sLtr.iLtrMarkFbFrameNum,
                       pCtx->pSvcParam->sLayerInternals[iDid].iFrameNum);
    for (int32_t i = 0; i < pList->uiLongCount; ++i) {
      SEncPicture* pLong = pList->pLongRefs[i];
      if (pLong->iFrameNum != sLtr.iLtrMarkFbFrameNum || pLong->uiRecieveConfirmed == RECIEVE_SUCCESS) continue;
      pLong->uiRecieveConfirmed = RECIEVE_SUCCESS;
      if (pCtx->pVaa != nullptr) pCtx->pVaa->uiPrevLtrIdx = static_cast<uint8_t>(pLong->iLongTermPicNum);
      break;
    }
    // Setting both ends to the confirmed frame empties the range DropUndecodableLtrs tests, since
    // no frame is later than this one and yet no later than it.
    sLtr.iLastRecoverFrameNum = sLtr.iLtrMarkFbFrameNum;
    sLtr.iDecoderLastGoodFrameNum = sLtr.iLtrMarkFbFrameNum;
    sLtr.iDecoderCurFrameNum = sLtr.iLtrMarkFbFrameNum;
    // Keeps the pictures at the index just confirmed and releases the others. It must run before
    // iCurLtrIdx changes below, or it would remove the confirmed picture.
    for (int32_t i = pList->uiLongCount - 1; i >= 0; --i) {
      if (pList->pLongRefs[i]->iLongTermPicNum != sLtr.iCurLtrIdx) RemoveLongRef(pList, i);
    }
    ++sLtr.iLtrConfirmedCount;
    // The indices 0 and 1 alternate, so the next mark is written beside the confirmed picture and
    // not over it.
    sLtr.iCurLtrIdx = (sLtr.iCurLtrIdx + 1) % 2;
    sLtr.iLtrMarkMode = sLtr.iLtrConfirmedCount > 1 ? 1 : 0;
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_WARNING, "LTR mark mode =%d", sLtr.iLtrMarkMode);
    sLtr.bMarkAllowed = true;
    sLtr.uiLtrMarkState = 3;
  } else if (sLtr.uiLtrMarkState == 5) {
    // The failed picture is released while iCurLtrIdx stays as it is, so the next mark tries the
    // same index again.
    for (int32_t i = pList->uiLongCount - 1; i >= 0; --i) {
      if (pList->pLongRefs[i]->iFrameNum == sLtr.iLtrMarkFbFrameNum) RemoveLongRef(pList, i);
    }
    sLtr.uiLtrMarkState = 3;
    sLtr.bMarkAllowed = true;
    if (sLtr.iLtrConfirmedCount == 0) ForceLayerIdr(pCtx, iDid);
  }
}

// Extends the borders, so that motion vectors may point outside the picture, and stamps the
// frame's identity on it. Setting bUsedAsRef keeps PickNextReconBuffer from handing out the
// buffer.
void RivuStampReconAsReference(SRivuEncoderContext* pCtx, SEncPicture* pRecon) {
  const int32_t iDid = pCtx->uiDependencyId;
  const SSpatialLayerInternal& kState = pCtx->pSvcParam->sLayerInternals[iDid];
  const SRivuFuncPtrList* pFuncs = pCtx->pFuncList;
  RivuExpandRefPicture(pRecon->pPlanes, pRecon->iPixelWidth, pRecon->iPixelHeight, pRecon->iStrides,
                       pFuncs->sExpandPic.pfExpandLuma, pFuncs->sExpandPic.pfExpandChroma);
  pRecon->uiTemporalId = pCtx->uiTemporalId;
  pRecon->uiSpatialId = static_cast<uint8_t>(iDid);
  pRecon->iFrameNum = kState.iFrameNum;
  pRecon->iPoc = kState.iPoc;
  pRecon->bUsedAsRef = true;
}

// Runs after the picture is coded and turns its reconstruction into a reference. It returns false,
// with nothing changed, when the layer, its list or its pool is missing.
bool CRivuReference_TemporalLayer::UpdateReferenceList() {
  SRivuEncoderContext* pCtx = m_pCtx;
  const int32_t iDid = pCtx->uiDependencyId;
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  SLayerRefList* pList = pCtx->ppRefPicListExt != nullptr ? pCtx->ppRefPicListExt[iDid] : nullptr;
  if (pLayer == nullptr || pList == nullptr || pList->pPool[0] == nullptr) return false;
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const SSpatialLayerInternal& kState = pParam->sLayerInternals[iDid];
  SEncPicture* pRecon = pLayer->pDecPic;
  // With several temporal layers, nothing predicts from the highest one. Its reconstruction is
  // neither stamped nor listed, so its buffer stays free for reuse. With a single layer every
  // picture counts as a reference.
  const bool bTopLayerPicture = pParam->iTemporalLayerNum > 1 && pCtx->uiTemporalId == kState.iTopTemporalId;
  if (pRecon != nullptr && !bTopLayerPicture) {
    RivuStampReconAsReference(pCtx, pRecon);
    pRecon->uiRecieveConfirmed = RECIEVE_UNKOWN;
    PushShortRef(pList, pRecon);
  }
  SLTRState* pLtr = &pCtx->pLtr[iDid];
  const bool bLtrOn = pParam->bEnableLongTermReference;
  if (pCtx->eSliceType == I_SLICE) {
    if (bLtrOn) ApplyLtrMarking(pCtx);
    pLtr->iCurLtrIdx = (pLtr->iCurLtrIdx + 1) % 2;
    pLtr->iLtrConfirmedCount = 1;
    pLtr->bMarkAllowed = true;
    pLtr->uiSinceLtrMark = 0;
    if (pCtx->pVaa != nullptr) pCtx->pVaa->uiPrevLtrIdx = pCtx->pVaa->uiCurrentLtrIdx = 0;
  } else if (pCtx->uiTemporalId == 0) {
    if (bLtrOn) {
      // The order matters. Marking comes first because this picture's syntax was written under the
      // present mode and index, both of which feedback may change. It also brings a flagged
      // picture into the long list, where the two later steps search.
      ApplyLtrMarking(pCtx);
      DropUndecodableLtrs(pCtx);
      ApplyLtrFeedback(pCtx);
    }
    pLtr->bT0LossReported = false;
    ++pLtr->uiSinceLtrMark;
    pLtr->bMarkCurrent = false;
    // A base picture ends the prediction period before it: the older short-term pictures are
    // released and just the newest stays.
    while (pList->uiShortCount > 1) {
      MakeUnreferenced(pList->pShortRefs[pList->uiShortCount - 1]);
      RemoveShortRef(pList, pList->uiShortCount - 1);
    }
    SEncPicture* pNewest = pList->uiShortCount > 0 ? pList->pShortRefs[0] : nullptr;
    // The remaining entry must be the picture just coded. If that one was not pushed, the head is
    // an older picture and is released too.
    if (pNewest != nullptr && (pNewest->uiTemporalId != 0 || pNewest->iFrameNum != kState.iFrameNum)) {
      MakeUnreferenced(pNewest);
      RemoveShortRef(pList, 0);
    }
  }
  // Comes last, so that buffers released by the pruning above can be picked. The call is virtual,
  // and the screen strategies prepare the next picture in their own way.
  PrepareNextPicture();
  return true;
}

void CRivuReference_TemporalLayer::PrepareNextPicture() { PickNextReconBuffer(m_pCtx); }

// Takes the first unmarked buffer of the pool. If none is free a short-term picture is sacrificed,
// and if the short list is empty too, pCurRecon ends up null.
void PickNextReconBuffer(SRivuEncoderContext* pCtx) {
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
    // A short-term picture is given up (for camera video without
    // long-term references the marking of the current picture told the
    // decoder when it is not the oldest). Such a picture leaves the list:
    // its buffer is coded into next, and listed twice a later pruning of
    // the stale entry would take the new picture with it. Otherwise the
    // oldest is given up and stays listed.
    const bool bCamera = pCtx->pSvcParam->iUsageType != SCREEN_CONTENT_REAL_TIME &&
                         !pCtx->pSvcParam->bEnableLongTermReference;
    const int32_t iGiveUp = bCamera ? ShortRefToGiveUp(pList) : -1;
    const int32_t iIndex = iGiveUp >= 0 ? iGiveUp : pList->uiShortCount - 1;
    pList->pNextRecon = pList->pShortRefs[iIndex];
    MakeUnreferenced(pList->pNextRecon);
    if (bCamera) RemoveShortRef(pList, iIndex);
  }
  pCtx->pCurRecon = pList->pNextRecon;
}

// Screen content gets its own strategies, split by whether long-term references are on. The result
// is allocated with new and handed to the caller; it is null when the allocation fails. Attach
// supplies the context the methods work on.
IRivuReferenceStrategy* NewReferenceStrategy(SRivuEncoderContext* pCtx) {
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  IRivuReferenceStrategy* pStrategy = nullptr;
  if (pParam->iUsageType != SCREEN_CONTENT_REAL_TIME) {
    pStrategy = new (std::nothrow) CRivuReference_TemporalLayer();
  } else if (pParam->bEnableLongTermReference) {
    pStrategy = new (std::nothrow) CRivuReference_LosslessWithLtr();
  } else {
    pStrategy = new (std::nothrow) CRivuReference_Screen();
  }
  if (pStrategy != nullptr) pStrategy->Attach(pCtx);
  return pStrategy;
}

void RivuUpdateRefSyntax(SRivuEncoderContext* pCtx, int32_t /*iPoc*/, int32_t eFrameType) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const int32_t iFrameNum = pParam->sLayerInternals[pCtx->uiDependencyId].iFrameNum;
  int32_t iAbsDiff = -1;
  if (pCtx->iNumRef0 > 0) {
    // H.264 codes the distance to the reference minus one. For frame 2 referring to frame 15 with
    // a maximum of 16 this gives -14, and adding 16 yields 2, a distance of 3 frames.
    iAbsDiff = iFrameNum - pCtx->pRefPicList0[0]->iFrameNum - 1;
    if (iAbsDiff < 0) {
      lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_INFO, "RivuUpdateRefSyntax():::uiAbsDiffPicNumMinus1:%d",
                         iAbsDiff);
      iAbsDiff += LayerMaxFrameNum(pCtx);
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
      // Command 2 names the reference by its long-term number, command 0 by its distance back from
      // the current picture, and 3 ends the list. One reference is signalled, so the terminator
      // sits in entry 1 in both branches.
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
    // These two flags belong to the marking syntax of IDR pictures. With long-term references on,
    // the decoder stores the picture at long-term index 0, which matches the index ApplyLtrMarking
    // gives it after the reset.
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

// The feedback types 4 and 5 are stored unchanged in uiLtrMarkState, and ApplyLtrFeedback compares
// with the bare numbers, so both places have to change together.
constexpr uint32_t LTR_MARK_CONFIRMED = 4;
constexpr uint32_t LTR_MARK_FAILED = 5;
constexpr uint32_t LTR_RECOVERY_REQUEST = 1;
constexpr int32_t kFrameNumLimit = 1 << 30;

// The layer id arrives in the receiver's message and indexes the per-layer arrays, so it has to
// pass this check first.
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

// Stores the report without touching the lists; ApplyLtrFeedback uses it after the next P picture
// of temporal id 0. A second valid report before then replaces the first.
void AcceptLtrMarkingFeedback(SRivuEncoderContext* pCtx, const SLTRMarkingFeedback& kFeedback) {
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  if (!LayerInRange(pCtx, kFeedback.iLayerId) || !pParam->bEnableLongTermReference) return;
  const uint32_t uiCurIdr = pParam->sLayerInternals[kFeedback.iLayerId].uiIdrPicId;
  // Frame numbers restart at an IDR, so a report from an earlier IDR period could name an
  // unrelated picture. Such reports are logged and otherwise ignored.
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

// Returns 0 for a layer id out of range when long-term references are on, and 1 in all other
// cases, including requests that are ignored.
int32_t AcceptLtrRecoveryRequest(SRivuEncoderContext* pCtx, const SLTRRecoverRequest& kRequest) {
  SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  if (!pParam->bEnableLongTermReference) {
    // Without long-term pictures there is nothing to recover from, so every spatial layer restarts
    // with an IDR.
    for (int32_t d = 0; d < pParam->iSpatialLayerNum; ++d) pParam->sLayerInternals[d].bForceIdr = true;
    return 1;
  }
  if (!LayerInRange(pCtx, kRequest.iLayerId)) return 0;
  SSpatialLayerInternal& sState = pParam->sLayerInternals[kRequest.iLayerId];
  if (kRequest.uiFeedbackType != LTR_RECOVERY_REQUEST || kRequest.uiIdrPicId != sState.uiIdrPicId) return 1;
  SLTRState& sLtr = pCtx->pLtr[kRequest.iLayerId];
  // A value of -1 says the receiver has no correct frame at all, so no long-term picture can help
  // and an IDR is needed.
  if (kRequest.iLastCorrectFrameNum == -1) {
    sState.bForceIdr = true;
    return 1;
  }
  // The end of the damaged range is unknown here. The loss is flagged, but the range
  // DropUndecodableLtrs works with stays as it was.
  if (kRequest.iCurrentFrameNum == -1) {
    sLtr.bT0LossReported = true;
    return 1;
  }
  const int32_t iMaxFrameNum = pCtx->pCurDqLayer != nullptr ? LayerMaxFrameNum(pCtx) : 1 << 4;
  // A request is stale when the last recovery is later than both of its frames. After a recovery
  // at frame 9, a request for 5 to 7 is ignored, while one for 5 to 10 is acted on.
  const bool bStale =
      CompareFrameNumbers(sLtr.iLastRecoverFrameNum, kRequest.iLastCorrectFrameNum, iMaxFrameNum) == FRAME_NUM_BIGGER &&
      CompareFrameNumbers(sLtr.iLastRecoverFrameNum, kRequest.iCurrentFrameNum, iMaxFrameNum) == FRAME_NUM_BIGGER;
  if (bStale) {
    LogRecoveryRequest(pCtx, kRecoveryText, kRequest);
    return 1;
  }
  // The flag makes the next base picture predict from a confirmed long-term picture, and the two
  // frame numbers bound the range DropUndecodableLtrs removes.
  sLtr.bT0LossReported = true;
  sLtr.iDecoderLastGoodFrameNum = kRequest.iLastCorrectFrameNum;
  sLtr.iDecoderCurFrameNum = kRequest.iCurrentFrameNum;
  LogRecoveryRequest(pCtx, kValidRecoveryText, kRequest);
  LogRecoveryRequest(pCtx, kRecoveryText, kRequest);
  return 1;
}

// Refuses a mark that would share its frame number with a held long-term picture, because receiver
// feedback identifies pictures by frame number alone. Mode 0 tests the current frame; mode 1 tests
// the frame half a GOP ahead, at least one.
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

// Chooses the long-term index a screen picture is stored at. Scene pictures cycle through the low
// indices, others take a free slot, and when the list is full an older picture that is not a scene
// picture is replaced.
bool RivuMarkPicScreen(SRivuEncoderContext* pCtx, int32_t iDid, uint8_t uiTid, int32_t iFrameNum, int32_t iMaxFrameNum) {
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  SLTRState& sLtr = pCtx->pLtr[iDid];
  const SLayerRefList* pList = pCtx->ppRefPicListExt[iDid];
  // The logarithm of the GOP size, rounded down: 8 gives 3, and 0 or 1 gives 0, which also keeps
  // the zero count from being taken of 0.
  const int32_t n = pParam->uiGopSize > 1 ? 31 - __builtin_clz(pParam->uiGopSize) : 0;
  const bool bLtrOn = pParam->bEnableLongTermReference;
  // The highest index scene pictures may use. With 8 reference frames and a GOP of 4 it is 8 - 2 -
  // 2 = 4, so successive scene pictures take 0 to 4 and then start again at 0.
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
      // Prefers the highest temporal id holding more than one picture, so that a layer is not
      // emptied while another has a spare. Counts of 2, 1, 2 select id 2, and 2, 1, 1 select id 0.
      // If no layer has a spare, n - 1 is used, which is 2 for a GOP of 8.
      int32_t iReplace = -1;
      for (int32_t t = MAX_TEMPORAL_LEVEL - 1; t >= 1 && iReplace < 0; --t) {
        if (iCount[t] > 1) iReplace = t;
      }
      if (iReplace < 0) iReplace = iCount[0] > 1 ? 0 : std::max(n - 1, 0);
      if (iFrameNum >= kFrameNumLimit) {
        lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "RivuMarkPicScreen, Invalid Frame Number");
        // The index and the per-temporal table keep their previous values in this case;
        // bMarkCurrent is already false.
        return false;
      }
      int32_t iBestDistance = -1;
      for (int32_t i = 0; i <= MAX_REF_PIC_COUNT; ++i) {
        const SEncPicture* pLong = pList->pLongRefs[i];
        if (pLong == nullptr || !pLong->bUsedAsRef || pLong->bIsSceneLTR || pLong->uiTemporalId != iReplace) continue;
        // The oldest picture of the chosen temporal id is replaced, measured across the wrap. At
        // frame 2 with a maximum of 16, frame 14 is 4 away and frame 1 is 1 away, so the index of
        // frame 14 is taken.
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
    // A base picture sets the index for all temporal levels. A picture of temporal id 1 sets just
    // the levels from 2 upwards and leaves 0 and 1 alone.
    if (k > uiTid || uiTid == 0) sLtr.iLtrIdxPerTemporal[k] = sLtr.iCurLtrIdx;
  }
  return true;
}

// Builds the H.264 memory management operations for the current picture, starting from an empty
// list so that none survive from an earlier call. With long-term references off the list stays
// empty.
void RivuLtrMarkingOps(const SRivuEncoderContext* pCtx, int32_t iDid, SRefPicMarking* pMarking) {
  for (SMmco& sOp : pMarking->sMmcoRef) sOp = SMmco{};
  pMarking->uiMmcoCount = 0;
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  if (!pParam->bEnableLongTermReference) return;
  const SLTRState& kLtr = pCtx->pLtr[iDid];
  auto add = [pMarking](const SMmco& kOp) { pMarking->sMmcoRef[pMarking->uiMmcoCount++] = kOp; };
  if (pParam->iUsageType == SCREEN_CONTENT_REAL_TIME) {
    // Operation 4 sets the highest long-term index allowed and has to come before operation 6,
    // which stores the current picture at one. With 4 reference frames the highest index is 2,
    // matching the three slots RivuMarkPicScreen fills.
    add(SMmco{4, 0, 0, 0, 0, pParam->iNumRefFrame - 2});
    add(SMmco{6, 0, 0, 0, kLtr.iCurLtrIdx, 0});
    return;
  }
  if (!kLtr.bMarkCurrent) return;
  const int32_t d = pParam->uiGopSize > 3 ? static_cast<int32_t>(pParam->uiGopSize / 2) : 1;
  if (kLtr.iLtrMarkMode == 0) {
    // Long-term indices 0 and 1 alternate: both must stay allowed.
    add(SMmco{4, 0, 0, 0, 0, 1});
    // In mode 0 the short-term picture d frames back is unmarked, and the current picture itself
    // becomes long-term through operation 6. ApplyLtrMarking mirrors this by flagging the head of
    // the short list.
    add(SMmco{1, 0, d, 0, 0, 0});
    add(SMmco{6, 0, 0, 0, kLtr.iCurLtrIdx, 0});
  } else {
    // Operation 3 turns the short-term picture d frames back into a long-term one, the same
    // picture ApplyLtrMarking looks for in mode 1.
    add(SMmco{3, 0, d, 0, kLtr.iCurLtrIdx, 0});
  }
}

}  // namespace RivuEnc
