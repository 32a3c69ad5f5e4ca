/*
 * Picks the kept source picture that a new screen-content picture is compared with, and maintains
 * the slots holding those pictures. Detection lists candidates from layer 0's slots, compares them
 * in turn and leaves the winner, its static map and the scroll in pVaa; two lookup functions later
 * turn the stored slot index back into a picture. After coding, an update function moves the
 * source out of slot 0 and sets iRefScanCount, which bounds the next listing. Stored indices
 * describe the slot order before that update, so lookups must come first.
 */
#include "h264enc/encoder/RivuScreenReference.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuPreProcess.h"
#include "h264enc/encoder/RivuRateControl.h"
#include "h264enc/encoder/RivuSliceHeader.h"
#include "h264enc/encoder/RivuReferenceList.h"
#include "h264enc/encoder/RivuReferenceStrategy.h"
#include "h264enc/processing/RivuSceneChangeDetection.h"
#include "h264enc/processing/RivuVpInterface.h"

namespace RivuEnc {

namespace {

// The value fits in 32 bits, so the cast for iBestQp keeps it. On a cleared tracker a complexity
// below it is accepted at once, whatever the QP.
constexpr int64_t kTrackerCleared = 0x7FFFFFFF;
// Slot 0 holds the picture being coded, so it is never a candidate.
constexpr int32_t kMaxCandidateSlots = MAX_LAYER_SOURCE_PICTURES - 1;

// The map borrows the picture's plane pointers without copying samples, so it must not outlive the
// picture's buffers.
RivuVP::SPixelMap ScreenPictureMap(SEncPicture* pPic) {
  RivuVP::SPixelMap sMap{};
  for (int32_t p = 0; p < 3; ++p) {
    sMap.pPlane[p] = pPic->pPlanes[p];
    sMap.iStride[p] = pPic->iStrides[p];
  }
  sMap.iBitsPerSample = 8;
  sMap.sRect.iWidth = pPic->iPixelWidth;
  sMap.sRect.iHeight = pPic->iPixelHeight;
  sMap.iFormat = RivuVP::VIDEO_FORMAT_I420;
  return sMap;
}

// Releasing a picture leaves its pointer in the slot, so a non-null entry is not enough; the
// reference flag has to be set too.
bool CandidatePresent(const SEncPicture* pPic) { return pPic != nullptr && pPic->bUsedAsRef; }

}  // namespace

void ResetBestRefTracker(SBestRefTracker* pTracker) {
  pTracker->iBestComplexity = kTrackerCleared;
  pTracker->iMinComplexity = kTrackerCleared;
  pTracker->iMaxComplexity = kTrackerCleared;
  pTracker->iBestQp = static_cast<int32_t>(kTrackerCleared);
}

// With a recorded complexity of 1000 the bounds are 800 and 1100. Another candidate wins at 799,
// loses at 1101, and from 800 to 1100 wins only with a lower average QP than the recorded one. The
// closest candidate wins up to 1099 and its QP is not looked at.
bool IsBetterReference(const SEncPicture* pPic, const SBestRefTracker& kTracker, int64_t iComplexity, bool bClosest) {
  if (bClosest) return iComplexity < kTracker.iMaxComplexity;
  if (iComplexity < kTracker.iMinComplexity) return true;
  if (iComplexity > kTracker.iMaxComplexity) return false;
  return pPic->iFrameAverageQp < kTracker.iBestQp;
}

void RecordBestReference(const SEncPicture* pPic, SBestRefTracker* pTracker, int64_t iComplexity) {
  pTracker->iBestQp = pPic->iFrameAverageQp;
  pTracker->iBestComplexity = iComplexity;
  const double x = static_cast<double>(iComplexity);
  pTracker->iMinComplexity = static_cast<int32_t>(std::trunc(x * 0.8));
  pTracker->iMaxComplexity = static_cast<int32_t>(std::trunc(x * 1.1));
}

// A 1280x720 picture has 160 x 90 = 14400 blocks and a limit of 144. Below 100 blocks the limit
// truncates to 0, so only a comparison without moving blocks ends the scan.
int32_t ScreenUnchangedBlockLimit(int32_t iWidth, int32_t iHeight) {
  return static_cast<int32_t>(static_cast<float>((iHeight >> 3) * (iWidth >> 3)) * 0.01f);
}

int32_t ListScreenRefCandidates(SEncPicture* const* pSlots, int32_t iScanCount, uint8_t uiTid, SRefCandidate* pOut,
                                int32_t* pSceneLtrCount) {
  int32_t iCount = 0;
  // Slots are visited from the highest down to slot 1: a scan count of 3 gives slots 3, 2, 1. A
  // count of 0 lists nothing.
  for (int32_t i = std::min(iScanCount, kMaxCandidateSlots) - 1; i >= 0; --i) {
    SEncPicture* pPic = pSlots[i + 1];
    // A picture of a higher temporal id than the current one must not be referenced; an equal id
    // is accepted here.
    if (!CandidatePresent(pPic) || pPic->uiTemporalId > uiTid) continue;
    pOut[iCount++] = SRefCandidate{pPic, i + 1, nullptr};
  }
  *pSceneLtrCount = 0;
  return iCount;
}

int32_t ListScreenLtrCandidates(SEncPicture* const* pSlots, int32_t iScanCount, uint8_t uiTid, int32_t iKey,
                                SRefCandidate* pOut, int32_t* pSceneLtrCount) {
  int32_t iCount = 1;  // position 0 waits for the key picture
  bool bKeyFound = false;
  for (int32_t i = std::min(iScanCount, kMaxCandidateSlots) - 1; i >= 0; --i) {
    SEncPicture* pPic = pSlots[i + 1];
    if (!CandidatePresent(pPic) || !pPic->bIsLongRef) continue;
    if (!pPic->bIsSceneLTR) {
      // Scene long-term pictures skip this test. Others need a strictly lower temporal id, except
      // at id 0, where nothing is lower and id 0 itself is accepted.
      const bool bLower = uiTid == 0 ? pPic->uiTemporalId == 0 : pPic->uiTemporalId < uiTid;
      if (!bLower) continue;
    }
    // Only the first match takes position 0; a further picture with the same number is listed like
    // the others.
    if (!bKeyFound && pPic->iLongTermPicNum == iKey) {
      pOut[0] = SRefCandidate{pPic, i + 1, nullptr};
      bKeyFound = true;
    } else {
      pOut[iCount++] = SRefCandidate{pPic, i + 1, nullptr};
    }
  }
  if (!bKeyFound) {
    // The reserved position stayed empty, so the entries move down by one. The ranges overlap,
    // hence memmove. With nothing listed iCount is 1, zero bytes move and the result is 0.
    std::memmove(pOut, pOut + 1, sizeof(SRefCandidate) * static_cast<size_t>(iCount - 1));
    --iCount;
  }
  int32_t iSceneLtrs = 0;
  for (int32_t i = 0; i < iCount; ++i) iSceneLtrs += pOut[i].pSrcPicture->bIsSceneLTR ? 1 : 0;
  *pSceneLtrCount = iSceneLtrs;
  return iCount;
}

int32_t RivuScreenSceneChangeDetect(SRivuEncoderContext* pCtx, CRivuPreProcess* pPre, SEncPicture* pSrc) {
  SVAAFrameInfo* pVaa = pCtx->pVaa;
  SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  // Without the state needed for a comparison the picture is reported as a large change, as if no
  // kept picture resembled it.
  if (pVaa == nullptr || pSrc == nullptr || pParam->iSpatialLayerNum != 1 || pPre->pVp == nullptr) {
    return SCENE_CHANGE_LARGE;
  }
  const SSpatialLayerInternal& kState = pParam->sLayerInternals[0];
  // The mask equals a modulo only for a GOP size that is a power of two: coding index 5 with size
  // 4 reads entry 1.
  const uint8_t uiTid = kState.uiTemporalIdByCodingIdx[kState.iCodingIdx & (pParam->uiGopSize - 1)];
  if (uiTid >= MAX_TEMPORAL_LEVEL) return SCENE_CHANGE_LARGE;
  const int32_t iKey = pCtx->pLtr[0].iLtrIdxPerTemporal[uiTid];
  const int32_t iLimit = ScreenUnchangedBlockLimit(pSrc->iPixelWidth, pSrc->iPixelHeight);

  SRefCandidate sCandidates[kMaxCandidateSlots];
  int32_t iSceneLtrCount = 0;
  SEncPicture* const* pSlots = pPre->pLayerPictures[0];
  const int32_t iAvailable =
      pParam->bEnableLongTermReference
          ? ListScreenLtrCandidates(pSlots, pPre->iRefScanCount, uiTid, iKey, sCandidates, &iSceneLtrCount)
          : ListScreenRefCandidates(pSlots, pPre->iRefScanCount, uiTid, sCandidates, &iSceneLtrCount);
  if (iAvailable == 0) {
    lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR, "SceneChangeDetect() iAvailableRefNum=0 but not I.");
    return SCENE_CHANGE_LARGE;
  }

  // Two records run side by side: one over all candidates, one over scene long-term pictures
  // alone, so that a better ordinary picture does not hide the best scene picture.
  SBestRefTracker sAll{};
  SBestRefTracker sSceneLtr{};
  ResetBestRefTracker(&sAll);
  ResetBestRefTracker(&sSceneLtr);
  SRefCandidate sBest{nullptr, 0, nullptr};
  SRefCandidate sBestSceneLtr{nullptr, 0, nullptr};
  int32_t iLarge = 0;
  int32_t iChangedLtr = 0;
  RivuVP::IRivuVP* pVp = pPre->pVp;
  RivuVP::SPixelMap sSrcMap = ScreenPictureMap(pSrc);
  RivuVP::SSceneChangeResult sResult{};
  for (int32_t i = 0; i < iAvailable; ++i) {
    SEncPicture* pCand = sCandidates[i].pSrcPicture;
    // Maps are assigned by position in the candidate list, not by slot. The pointer travels with
    // the chosen candidate, so the winner keeps the map computed against it. Positions from
    // MAX_REF_PIC_COUNT on get no map.
    sResult.pStaticBlockIdc = i < MAX_REF_PIC_COUNT ? pVaa->pVaaBlockStaticIdc[i] : nullptr;
    // sResult is reused for each candidate, so the class and scroll flag of the previous one must
    // be cleared before Set.
    sResult.iSceneChangeIdc = 0;
    sResult.sScrollResult.bScrollDetected = false;
    const bool bClosest = pCand->iLongTermPicNum == iKey;
    RivuVP::SPixelMap sRefMap = ScreenPictureMap(pCand);
    // Scroll is measured once, against list position 0, which is the key picture when the
    // long-term listing found it. Clearing first keeps the previous picture's scroll from
    // surviving a failed detection. Later candidates are compared with no scroll detected.
    if (i == 0) {
      std::memset(&pVaa->sScrollInfo, 0, sizeof(pVaa->sScrollInfo));
      pVp->Set(RivuVP::METHOD_SCROLL_DETECTION, &pVaa->sScrollInfo);
      if (pVp->Process(RivuVP::METHOD_SCROLL_DETECTION, &sSrcMap, &sRefMap) == RivuVP::RET_SUCCESS) {
        pVp->Get(RivuVP::METHOD_SCROLL_DETECTION, &pVaa->sScrollInfo);
      }
      sResult.sScrollResult = pVaa->sScrollInfo;
    }
    pVp->Set(RivuVP::METHOD_SCENE_CHANGE_DETECTION_SCREEN, &sResult);
    // A failed comparison still counts in iAvailable but not in iLarge. With three candidates, two
    // large and one failed, 2 != 3 and the class cannot be large.
    if (pVp->Process(RivuVP::METHOD_SCENE_CHANGE_DETECTION_SCREEN, &sSrcMap, &sRefMap) != RivuVP::RET_SUCCESS) {
      continue;
    }
    pVp->Get(RivuVP::METHOD_SCENE_CHANGE_DETECTION_SCREEN, &sResult);
    iLarge += sResult.iSceneChangeIdc == SCENE_CHANGE_LARGE ? 1 : 0;
    iChangedLtr += pCand->bIsSceneLTR && sResult.iSceneChangeIdc != SCENE_CHANGE_NONE ? 1 : 0;
    if (IsBetterReference(pCand, sAll, sResult.iFrameComplexity, bClosest)) {
      RecordBestReference(pCand, &sAll, sResult.iFrameComplexity);
      sBest = SRefCandidate{pCand, sCandidates[i].iListIndex, sResult.pStaticBlockIdc};
    }
    if (pCand->bIsSceneLTR && IsBetterReference(pCand, sSceneLtr, sResult.iFrameComplexity, bClosest)) {
      RecordBestReference(pCand, &sSceneLtr, sResult.iFrameComplexity);
      sBestSceneLtr = SRefCandidate{pCand, sCandidates[i].iListIndex, sResult.pStaticBlockIdc};
    }
    // This candidate is already recorded above, so stopping here loses nothing of it. Candidates
    // left unvisited also keep iLarge below iAvailable.
    if (sResult.iMotionBlockNum <= iLimit) break;
  }
  int32_t iClass = SCENE_CHANGE_NONE;
  // Large requires that every listed candidate differed strongly, and is tested before medium.
  // Medium requires that all scene long-term candidates changed; the count check stops 0 == 0 from
  // qualifying.
  if (iLarge == iAvailable) {
    iClass = SCENE_CHANGE_LARGE;
  } else if (iSceneLtrCount != 0 && iChangedLtr == iSceneLtrCount) {
    iClass = SCENE_CHANGE_MEDIUM;
  }
  lumo_encoder_trace(&pCtx->sLogSink, RIVU_LOG_LEVEL_DEBUG, "iVaaFrameSceneChangeIdc = %d,codingIdx = %d", iClass,
                     kState.iCodingIdx);
  // With no candidate accepted (every comparison failed) the first listed
  // one stands, so the reference build always names a kept picture.
  if (sBest.pSrcPicture == nullptr) {
    sBest = SRefCandidate{sCandidates[0].pSrcPicture, sCandidates[0].iListIndex, pVaa->pVaaBlockStaticIdc[0]};
  }
  pVaa->sBestRefCandidates[0] = sBest;
  pVaa->iBestRefFrameNum = sBest.pSrcPicture->iFrameNum;
  pVaa->pBestRefStaticIdc = sBest.pStaticBlockIdc;
  // When no scene candidate was accepted, the entry keeps its earlier content.
  if (iSceneLtrCount > 0 && sBestSceneLtr.pSrcPicture != nullptr) pVaa->sBestSceneLtrCandidates[0] = sBestSceneLtr;
  pVaa->iNumBestRefs = 1;
  return iClass;
}

// The picture is fetched through the slot index, not through the stored pointer, so the result is
// whatever occupies that slot at the time of the call.
SEncPicture* RivuScreenAnalysisReference(SRivuEncoderContext* pCtx, CRivuPreProcess* pPre, bool bSceneLtrFrame) {
  const SRefCandidate& kCand =
      bSceneLtrFrame ? pCtx->pVaa->sBestSceneLtrCandidates[0] : pCtx->pVaa->sBestRefCandidates[0];
  const int32_t iIndex = std::clamp(kCand.iListIndex, 0, MAX_LAYER_SOURCE_PICTURES - 1);
  return pPre->pLayerPictures[0][iIndex];
}

int32_t RivuRefCandidateLtrIndex(SRivuEncoderContext* pCtx, CRivuPreProcess* pPre, int32_t i, bool bSceneLtrFrame,
                                 SEncPicture** ppOut) {
  const SRefCandidate& kCand =
      bSceneLtrFrame ? pCtx->pVaa->sBestSceneLtrCandidates[i] : pCtx->pVaa->sBestRefCandidates[i];
  // The index was found in layer 0. Detection compares pictures only with a single spatial layer,
  // where the top layer is layer 0 as well.
  const int32_t iTop = pCtx->pSvcParam->iSpatialLayerNum - 1;
  const int32_t iIndex = std::clamp(kCand.iListIndex, 0, MAX_LAYER_SOURCE_PICTURES - 1);
  SEncPicture* pPic = pPre->pLayerPictures[iTop][iIndex];
  *ppOut = pPic;
  return pPic != nullptr ? pPic->iLongTermPicNum : -1;
}

void RivuScreenRcComplexity(SRivuEncoderContext* pCtx, CRivuPreProcess* pPre, SEncPicture* pCur, SEncPicture* pRef,
                            int32_t iDid) {
  if (pPre->pVp == nullptr || pCur == nullptr || pCtx->pRivuSvcRc == nullptr) return;
  const bool bIntra = pCtx->eSliceType == I_SLICE;
  if (!bIntra && pCtx->eSliceType != P_SLICE) return;
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[iDid];
  if (pRc->pGomSad == nullptr || pRc->pGomForeground == nullptr || pRc->iNumMbInEachGom < 1) return;
  const int32_t iMbCols = std::max(1, (pCur->iPixelWidth + 15) >> 4);
  // At 1280 pixels there are 80 macroblock columns, so 240 macroblocks per GOM give 3 rows. A
  // height of 720 has 45 macroblock rows and yields (45 + 2) / 3 = 15 bands.
  const int32_t iGomMbRows = std::clamp(pRc->iNumMbInEachGom / iMbCols, 1, 4);
  // The analysis writes one entry per band of rows: never more than the
  // rate control holds.
  const int32_t iBands = ((pCur->iPixelHeight >> 4) + iGomMbRows - 1) / iGomMbRows;
  if (iBands > pRc->iGomCount) return;
  const size_t uiGoms = static_cast<size_t>(pRc->iGomCount);
  // Both arrays are cleared over the full GOM count, so entries the analysis does not fill read as
  // 0, also when it fails.
  std::memset(pRc->pGomForeground, 0, sizeof(int32_t) * uiGoms);
  std::memset(pRc->pGomSad, 0, sizeof(int32_t) * uiGoms);
  RivuVP::SScreenComplexityControl& sParam = pCtx->pVaa->sScreenComplexityParam;
  sParam = RivuVP::SScreenComplexityControl{};
  sParam.iGomMbRows = iGomMbRows;
  // The analysis gets the rate control's own array as its output, so no copy follows.
  sParam.pGomComplexity = pRc->pGomSad;
  sParam.iGomCount = pRc->iGomCount;
  sParam.bIntraAnalysis = bIntra ? 1 : 0;
  pPre->pVp->Set(RivuVP::METHOD_COMPLEXITY_ANALYSIS_SCREEN, &sParam);
  RivuVP::SPixelMap sCur = ScreenPictureMap(pCur);
  RivuVP::SPixelMap sRef = pRef != nullptr ? ScreenPictureMap(pRef) : RivuVP::SPixelMap{};
  if (pPre->pVp->Process(RivuVP::METHOD_COMPLEXITY_ANALYSIS_SCREEN, &sCur, &sRef) == RivuVP::RET_SUCCESS) {
    pPre->pVp->Get(RivuVP::METHOD_COMPLEXITY_ANALYSIS_SCREEN, &sParam);
  }
}

void RivuReleaseSourcePicture(SEncPicture* pPic) {
  MakeUnreferenced(pPic);
}

void RivuUpdateScreenSourceList(CRivuPreProcess* pPre, SEncPicture* pSrc, int32_t iDid, bool bKeepOlder,
                                int32_t iShortCount) {
  SEncPicture** pSlots = pPre->pLayerPictures[iDid];
  if (pSrc != nullptr && pSrc->bUsedAsRef) {
    if (bKeepOlder) {
      // With n = 2 the slots S, A, B become B, S, A: the oldest kept picture drops to slot 0 for
      // reuse and the scan covers slots 1 and 2. With n = 0 nothing moves and S itself is released
      // below.
      const int32_t n = std::clamp(iShortCount, 0, MAX_LAYER_SOURCE_PICTURES - 1);
      SEncPicture* pLast = pSlots[n];
      for (int32_t k = n; k >= 1; --k) pSlots[k] = pSlots[k - 1];
      pSlots[0] = pLast;
      pPre->iRefScanCount = n;
    } else {
      // Only S stays: it moves to slot 1, the former slot 1 is released from slot 0 below, and
      // slots 2 to 4 are released here.
      std::swap(pSlots[0], pSlots[1]);
      for (int32_t k = 2; k <= 4; ++k) RivuReleaseSourcePicture(pSlots[k]);
      pPre->iRefScanCount = 1;
    }
  }
  // This must follow the reordering, or S would be released instead of the picture it replaces. A
  // source that is not a reference was not moved, so it is the one released.
  RivuReleaseSourcePicture(pSlots[0]);
}

void RivuUpdateLtrSourceList(CRivuPreProcess* pPre, SEncPicture* /*pSrc*/, int32_t iDid, int32_t iLtrIdx,
                             const SLayerRefList* pList) {
  SEncPicture** pSlots = pPre->pLayerPictures[iDid];
  // Slot j + 1 mirrors long-term entry j. Stale slots are released before the swap, while S is
  // still in slot 0 and out of this loop's reach.
  for (int32_t j = 0; j < MAX_REF_PIC_COUNT; ++j) {
    if (pSlots[j + 1] == nullptr) continue;
    const SEncPicture* pLong = pList->pLongRefs[j];
    if (pLong == nullptr || !pLong->bUsedAsRef || !pLong->bIsLongRef) RivuReleaseSourcePicture(pSlots[j + 1]);
  }
  // For index 2, S goes to slot 3 and the picture it replaces lands in slot 0 to be released. An
  // index out of range skips the swap, so S is released.
  if (iLtrIdx >= 0 && iLtrIdx < MAX_REF_PIC_COUNT) std::swap(pSlots[0], pSlots[1 + iLtrIdx]);
  // Long-term slots can have gaps, so the next scan covers all of them and the listing skips the
  // empty or unreferenced ones.
  pPre->iRefScanCount = MAX_REF_PIC_COUNT;
  RivuReleaseSourcePicture(pSlots[0]);
}

int32_t RivuRecomputeStaticBlockMap(CRivuPreProcess* pPre, uint8_t* pMap, SEncPicture* pRef, SEncPicture* pCur) {
  if (pPre->pVp == nullptr || pRef == nullptr || pCur == nullptr) return RivuVP::RET_INVALIDPARAM;
  // The zeroed result means no scroll is reported to the comparison, which writes its map through
  // pMap into the caller's buffer.
  RivuVP::SSceneChangeResult sResult{};
  sResult.pStaticBlockIdc = pMap;
  pPre->pVp->Set(RivuVP::METHOD_SCENE_CHANGE_DETECTION_SCREEN, &sResult);
  RivuVP::SPixelMap sCur = ScreenPictureMap(pCur);
  RivuVP::SPixelMap sRef = ScreenPictureMap(pRef);
  const int32_t iRet = pPre->pVp->Process(RivuVP::METHOD_SCENE_CHANGE_DETECTION_SCREEN, &sCur, &sRef);
  pPre->pVp->Get(RivuVP::METHOD_SCENE_CHANGE_DETECTION_SCREEN, &sResult);
  return iRet != RivuVP::RET_SUCCESS ? iRet : 0;
}

}  // namespace RivuEnc
