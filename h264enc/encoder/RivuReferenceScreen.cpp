/*
 * Builds reference list 0 for screen content and keeps the source pictures in step with the
 * reconstructed ones. CRivuReference_Screen takes its list from the temporal-layer base class and
 * adds the source handling, while CRivuReference_LosslessWithLtr fills its list from the long-term
 * slots, guided by the reference candidates in pVaa. After a picture is coded, its source picture
 * takes over the reconstruction's frame number, POC and reference flags. Later pictures find the
 * source copy of a reference by exactly those values, so the stamping has to come before the
 * lookup. The layer's long-term state and uiCurrentLtrIdx carry the slot choice from the list
 * update to the source list.
 */
#include "h264enc/encoder/RivuReferenceScreen.h"

#include <algorithm>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuPreProcess.h"
#include "h264enc/encoder/RivuReferenceList.h"
#include "h264enc/encoder/RivuScreenReference.h"
#include "h264enc/encoder/RivuSliceHeader.h"

namespace RivuEnc {

namespace {

SEncPicture* ScreenCurrentSource(SRivuEncoderContext* pCtx) {
  return pCtx->pVPP != nullptr ? pCtx->pVPP->CurrentSourcePicture(pCtx->uiDependencyId) : nullptr;
}

// The current source picture and the source copies of reference list 0.
void KeepScreenSources(SRivuEncoderContext* pCtx) {
  pCtx->pCurSrc = ScreenCurrentSource(pCtx);
  for (int32_t i = 0; i < MAX_REF_PIC_COUNT; ++i) {
    // Entries past iNumRef0 are set to null, so no source copy of an earlier picture's longer list
    // stays behind.
    pCtx->pRefSrcList0[i] = i < pCtx->iNumRef0 ? RivuFindSourceCopy(pCtx, pCtx->pRefPicList0[i]) : nullptr;
  }
}

// A full list ignores further pictures, so iNumRef0 never passes 16 here.
void AppendScreenReference(SRivuEncoderContext* pCtx, SEncPicture* pRef) {
  if (pCtx->iNumRef0 < MAX_REF_PIC_COUNT) pCtx->pRefPicList0[pCtx->iNumRef0++] = pRef;
}

void LogScreenLongList(SRivuEncoderContext* pCtx, const SLayerRefList* pList, int32_t iPoc) {
  SRivuLogSink* pSink = &pCtx->sLogSink;
  lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_DEBUG, "RivuBuildRefListScreen(), CurrentFramePoc=%d, isLTR=%d", iPoc,
                     pCtx->pSvcParam->bEnableLongTermReference ? 1 : 0);
  // pLongRefs has one slot more than MAX_REF_PIC_COUNT, so up to 17 slots may be read.
  const int32_t iSlots = std::min(pCtx->pSvcParam->iNumRefFrame, MAX_REF_PIC_COUNT + 1);
  for (int32_t i = 0; i < iSlots; ++i) {
    const SEncPicture* p = pList->pLongRefs[i];
    if (p == nullptr) {
      lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_DEBUG, "RivuBuildRefListScreen()\tRefLot[%d]: NULL", i);
      continue;
    }
    lumo_encoder_trace(pSink, RIVU_LOG_LEVEL_DEBUG,
                       "RivuBuildRefListScreen()\tRefLot[%d]: iPoc=%d, iPictureType=%d, bUsedAsRef=%d, bIsLongRef=%d, "
                       "bIsSceneLTR=%d, uiTemporalId=%d, iFrameNum=%d, iMarkFrameNum=%d, iLongTermPicNum=%d, "
                       "uiRecieveConfirmed=%d",
                       i, p->iPoc, p->iPictureType, p->bUsedAsRef ? 1 : 0, p->bIsLongRef ? 1 : 0,
                       p->bIsSceneLTR ? 1 : 0, p->uiTemporalId, p->iFrameNum, p->iMarkFrameNum, p->iLongTermPicNum,
                       p->uiRecieveConfirmed);
  }
}

}  // namespace

// Matches on both frame number and POC, values the source got from RivuSourceTakesReconAttributes.
// Returns null without a preprocessor, for a null reference, or when no slot still marked as a
// reference matches.
SEncPicture* RivuFindSourceCopy(SRivuEncoderContext* pCtx, const SEncPicture* pRef) {
  if (pCtx->pVPP == nullptr || pRef == nullptr) return nullptr;
  SEncPicture* const* pSlots = pCtx->pVPP->pLayerPictures[pCtx->uiDependencyId];
  // Slot 0 is the picture being coded.
  for (int32_t i = 1; i < MAX_LAYER_SOURCE_PICTURES; ++i) {
    SEncPicture* p = pSlots[i];
    if (p != nullptr && p != pRef && p->bUsedAsRef && p->iFrameNum == pRef->iFrameNum && p->iPoc == pRef->iPoc) {
      return p;
    }
  }
  return nullptr;
}

// Copies only the bookkeeping fields; the source keeps its own samples. Without a current
// reconstruction the source is returned unchanged, and the result is null only when there is no
// source picture.
SEncPicture* RivuSourceTakesReconAttributes(SRivuEncoderContext* pCtx) {
  SEncPicture* pSrc = ScreenCurrentSource(pCtx);
  const SEncPicture* pRecon = pCtx->pCurDqLayer != nullptr ? pCtx->pCurDqLayer->pDecPic : nullptr;
  if (pSrc == nullptr || pRecon == nullptr) return pSrc;
  pSrc->iPictureType = pRecon->iPictureType;
  pSrc->iPoc = pRecon->iPoc;
  pSrc->iFrameNum = pRecon->iFrameNum;
  pSrc->uiSpatialId = pRecon->uiSpatialId;
  pSrc->uiTemporalId = pRecon->uiTemporalId;
  pSrc->iLongTermPicNum = pRecon->iLongTermPicNum;
  pSrc->bUsedAsRef = pRecon->bUsedAsRef;
  pSrc->bIsLongRef = pRecon->bIsLongRef;
  pSrc->bIsSceneLTR = pRecon->bIsSceneLTR;
  pSrc->iFrameAverageQp = pRecon->iFrameAverageQp;
  return pSrc;
}

void RivuScreenBlockUpdate(SRivuEncoderContext* pCtx) {
  SVAAFrameInfo* pVaa = pCtx->pVaa;
  if (pVaa == nullptr || pVaa->pBestRefStaticIdc == nullptr || pCtx->pVPP == nullptr || pCtx->pCurSrc == nullptr) {
    return;
  }
  for (int32_t i = 0; i < pCtx->iNumRef0; ++i) {
    SEncPicture* pRef = pCtx->pRefPicList0[i];
    // The map is recomputed only for a reference whose frame number differs from that of the best
    // reference, since the map in pVaa already belongs to that one.
    if (pRef != nullptr && pRef->iFrameNum != pVaa->iBestRefFrameNum) {
      RivuRecomputeStaticBlockMap(pCtx->pVPP.get(), pVaa->pBestRefStaticIdc, pRef, pCtx->pCurSrc);
    }
  }
}

bool CRivuReference_Screen::BuildReferenceList(int32_t iPoc) {
  const bool bBuilt = CRivuReference_TemporalLayer::BuildReferenceList(iPoc);
  KeepScreenSources(m_pCtx);
  // The sources are refreshed even when the list could not be built, so pCurSrc is current either
  // way.
  return bBuilt;
}

void CRivuReference_Screen::PrepareNextPicture() {
  SRivuEncoderContext* pCtx = m_pCtx;
  SEncPicture* pSrc = RivuSourceTakesReconAttributes(pCtx);
  PickNextReconBuffer(pCtx);
  // A null source also covers a missing preprocessor, which keeps pVPP from being used below. The
  // next reconstruction buffer has been picked by then in either case.
  if (pSrc == nullptr) return;
  const int32_t iDid = pCtx->uiDependencyId;
  const bool bKeepOlder = pCtx->eSliceType == P_SLICE && pCtx->uiTemporalId != 0;
  RivuUpdateScreenSourceList(pCtx->pVPP.get(), pSrc, iDid, bKeepOlder, pCtx->ppRefPicListExt[iDid]->uiShortCount);
}

// Reads pCurSrc and list 0, both set by BuildReferenceList, so it has to run after it.
void CRivuReference_Screen::AfterListBuilt() { RivuScreenBlockUpdate(m_pCtx); }

bool RivuBuildRefListScreen(SRivuEncoderContext* pCtx) {
  const int32_t iDid = pCtx->uiDependencyId;
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  SLayerRefList* pList = pCtx->ppRefPicListExt[iDid];
  const int32_t iFrameNum = pParam->sLayerInternals[iDid].iFrameNum;
  const uint8_t uiTid = pCtx->uiTemporalId;
  pCtx->iNumRef0 = 0;
  if (pCtx->eSliceType == I_SLICE) {
    ResetLayerRefList(pCtx);
    ResetLtrState(&pCtx->pLtr[iDid]);
    for (SEncPicture*& pRef : pCtx->pRefPicList0) pRef = nullptr;
  } else if (pCtx->pVaa != nullptr && pCtx->pVPP != nullptr) {
    const int32_t iCandidates = std::min(pCtx->pVaa->iNumBestRefs, MAX_REF_PIC_COUNT);
    const int32_t iTopSlot = std::min(pParam->iNumRefFrame, MAX_REF_PIC_COUNT);
    for (int32_t i = 0; i < iCandidates; ++i) {
      SEncPicture* pCandSrc = nullptr;
      const int32_t iIdx = RivuRefCandidateLtrIndex(pCtx, pCtx->pVPP.get(), i, pCtx->bSceneLtrFrame, &pCandSrc);
      // Index 16 is still valid, because pLongRefs has 17 slots.
      if (iIdx < 0 || iIdx > pParam->iLTRRefNum || iIdx > MAX_REF_PIC_COUNT) {
        // The candidate is no long-term picture: the newest-indexed one
        // this picture may reference stands in.
        for (int32_t j = iTopSlot; j >= 0; --j) {
          SEncPicture* pRef = pList->pLongRefs[j];
          if (pRef == nullptr || (pRef->uiTemporalId != 0 && pRef->uiTemporalId >= uiTid)) continue;
          AppendScreenReference(pCtx, pRef);
          lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_INFO,
                             "RivuBuildRefListScreen(), ref !current iFrameNum = %d, ref iFrameNum = %d,LTR number = %d",
                             iFrameNum, pRef->iFrameNum, pList->uiLongCount);
          break;
        }
        continue;
      }
      SEncPicture* pRef = pList->pLongRefs[iIdx];
      // A picture coded as a scene long-term reference may itself refer only to scene long-term
      // references.
      if (pRef == nullptr || !pRef->bUsedAsRef || !pRef->bIsLongRef || pRef->uiTemporalId > uiTid ||
          (pCtx->bSceneLtrFrame && !pRef->bIsSceneLTR)) {
        continue;
      }
      AppendScreenReference(pCtx, pRef);
      lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_INFO,
                         "RivuBuildRefListScreen(), current iFrameNum = %d, current Tid = %d, ref iFrameNum = %d, ref "
                         "uiTemporalId = %d, ref is Scene LTR = %d, LTR count = %d,iNumRef = %d",
                         iFrameNum, uiTid, pRef->iFrameNum, pRef->uiTemporalId, pRef->bIsSceneLTR ? 1 : 0,
                         pList->uiLongCount, pCtx->iNumRef0);
    }
  }
  LogScreenLongList(pCtx, pList, pParam->sLayerInternals[iDid].iPoc);
  // Candidates can add more pictures than the stream may reference. With iNumRefFrame 1 and two
  // pictures added, the count becomes 1 and only the first is used; KeepScreenSources runs later
  // and follows this reduced count.
  pCtx->iNumRef0 = std::min(pCtx->iNumRef0, static_cast<int32_t>(pParam->iNumRefFrame));
  pCtx->pCurDqLayer->pRefPic = pCtx->iNumRef0 > 0 ? pCtx->pRefPicList0[0] : nullptr;
  return pCtx->iNumRef0 > 0 || pCtx->eSliceType == I_SLICE;
}

namespace {

// Puts the picture into slot k and releases the one it replaces. The count grows only when the
// slot was empty, so a replacement leaves it unchanged. An index outside 0 to 16 changes nothing.
void StoreLongTermAt(SRivuEncoderContext* pCtx, SLayerRefList* pList, SEncPicture* pPic, int32_t k) {
  if (k < 0 || k > MAX_REF_PIC_COUNT) return;
  // PrepareNextPicture reads this index back, so that the source goes into the source list under
  // the same one.
  if (pCtx->pVaa != nullptr) pCtx->pVaa->uiCurrentLtrIdx = static_cast<uint8_t>(k);
  if (pList->pLongRefs[k] != nullptr) {
    MakeUnreferenced(pList->pLongRefs[k]);
  } else {
    ++pList->uiLongCount;
  }
  pList->pLongRefs[k] = pPic;
}

}  // namespace

bool UpdateLongTermListScreen(SRivuEncoderContext* pCtx) {
  const int32_t iDid = pCtx->uiDependencyId;
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  SLayerRefList* pList = pCtx->ppRefPicListExt != nullptr ? pCtx->ppRefPicListExt[iDid] : nullptr;
  // Nothing has been changed yet at this point, so a false return leaves the lists and the
  // long-term state as they were.
  if (pLayer == nullptr || pList == nullptr || pList->pPool[0] == nullptr || pLayer->pDecPic == nullptr) return false;
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  SLTRState& sLtr = pCtx->pLtr[iDid];
  const bool bIntra = pCtx->eSliceType == I_SLICE;
  SEncPicture* pRecon = pLayer->pDecPic;
  RivuStampReconAsReference(pCtx, pRecon);
  pRecon->bIsLongRef = true;
  pRecon->bIsSceneLTR = sLtr.bMarkCurrent || (pParam->bEnableLongTermReference && bIntra);
  pRecon->iLongTermPicNum = sLtr.iCurLtrIdx;
  if (bIntra) {
    StoreLongTermAt(pCtx, pList, pRecon, sLtr.iCurLtrIdx);
    sLtr.iCurLtrIdx = 1;
    sLtr.iSceneLtrCount = 1;
    sLtr.uiSinceLtrMark = 0;
    if (pCtx->pVaa != nullptr) pCtx->pVaa->uiPrevLtrIdx = 0;
  } else {
    for (int32_t k = 0; k <= MAX_REF_PIC_COUNT; ++k) {
      SEncPicture* pLong = pList->pLongRefs[k];
      if (pLong == nullptr || !pLong->bUsedAsRef || pLong->bIsSceneLTR) continue;
      // Scene references survive this loop. Other pictures go when they belong to a higher
      // temporal layer than the current one, or all together at a scene long-term picture. For
      // example, a picture of layer 0 drops those of layers 1 and 2 but keeps those of layer 0.
      if (pLong->uiTemporalId > pCtx->uiTemporalId || pCtx->bSceneLtrFrame) {
        MakeUnreferenced(pLong);
        pList->pLongRefs[k] = nullptr;
        --pList->uiLongCount;
      }
    }
    // Storing comes after the clean-up: a slot just emptied has already lowered uiLongCount, and
    // filling it raises the count again.
    StoreLongTermAt(pCtx, pList, pRecon, sLtr.iCurLtrIdx);
    ++sLtr.uiSinceLtrMark;
    sLtr.bMarkCurrent = false;
  }
  return true;
}

bool CRivuReference_LosslessWithLtr::BuildReferenceList(int32_t /*iPoc*/) {
  const bool bBuilt = RivuBuildRefListScreen(m_pCtx);
  // Has to follow the list building, as it looks up a source for each of the iNumRef0 entries.
  KeepScreenSources(m_pCtx);
  return bBuilt;
}

void CRivuReference_LosslessWithLtr::MarkCurrentPicture() {
  SRivuEncoderContext* pCtx = m_pCtx;
  const int32_t iDid = pCtx->uiDependencyId;
  const int32_t iFrameNum = pCtx->pSvcParam->sLayerInternals[iDid].iFrameNum;
  // The marking syntax is written only when the marking step reports success.
  if (RivuMarkPicScreen(pCtx, iDid, pCtx->uiTemporalId, iFrameNum, LayerMaxFrameNum(pCtx))) {
    RivuWriteMarkingSyntax(pCtx);
  }
}

bool CRivuReference_LosslessWithLtr::UpdateReferenceList() {
  // When the list update fails, neither a new reconstruction buffer is picked nor the source list
  // touched.
  if (!UpdateLongTermListScreen(m_pCtx)) return false;
  PrepareNextPicture();
  return true;
}

void CRivuReference_LosslessWithLtr::PrepareNextPicture() {
  SRivuEncoderContext* pCtx = m_pCtx;
  SEncPicture* pSrc = RivuSourceTakesReconAttributes(pCtx);
  PickNextReconBuffer(pCtx);
  if (pSrc == nullptr) return;
  const int32_t iDid = pCtx->uiDependencyId;
  const int32_t iLtrIdx = pCtx->pVaa != nullptr ? pCtx->pVaa->uiCurrentLtrIdx : 0;
  RivuUpdateLtrSourceList(pCtx->pVPP.get(), pSrc, iDid, iLtrIdx, pCtx->ppRefPicListExt[iDid]);
}

}  // namespace RivuEnc
