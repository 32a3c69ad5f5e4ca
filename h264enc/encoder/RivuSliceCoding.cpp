/*
 * Codes one slice of the current layer into the slice's bit writer. CodeSlice sets up and writes
 * the header, opens the CABAC engine where the PPS asks for it, then picks a macroblock loop by
 * the layer's IDR flag and slice mode, and closes the slice if that loop succeeds. The two loops
 * here handle slices that are not size-limited: each macroblock is decided, written and reported
 * to rate control before the slice map gives the next. With CAVLC, a macroblock that overflows is
 * rolled back and coded again at a higher QP. Slices may run on several threads and share the
 * layer and its macroblock records, while the mode decision state and the rollback snapshot are
 * local to each call.
 */
#include "h264enc/encoder/RivuSliceCoding.h"

#include "h264enc/encoder/RivuCabacWriter.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuModeDecision.h"
#include "h264enc/encoder/RivuQuantTables.h"
#include "h264enc/encoder/RivuSliceHeader.h"

namespace RivuEnc {

namespace {

using PSliceCoderFunc = int32_t (*)(SRivuEncoderContext* pCtx, SCodedSlice* pSlice);
// [IDR flag of the layer][size-limited slice mode]
constexpr PSliceCoderFunc kSliceCoders[2][2] = {{&CodePSlice, &CodePSliceSizeLimited},
                                                {&CodeISlice, &CodeISliceSizeLimited}};

// Highest luma QP that may still be raised: 49 becomes 51, the top of the H.264 range, while 50 or
// 51 gives up with the overflow code. A macroblock starting at 46 is therefore tried at 46, 48 and
// 50.
constexpr int32_t kMaxRecodeQp = 49;
constexpr int32_t kRecodeQpStep = 2;

}  // namespace

// Intra loop. The slice header must already be written and its PPS set, because the entropy mode
// and chroma offset are read from it. A first macroblock outside the picture is refused before
// anything is written.
int32_t CodeISlice(SRivuEncoderContext* pCtx, SCodedSlice* pSlice) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SRivuFuncPtrList* pFuncs = pCtx->pFuncList;
  const SCavlcFuncs& kEntropy = pFuncs->sCavlc;
  const SRateControlFuncs& kRc = pFuncs->sRateControl;
  SMbWorkCache* pCache = &pSlice->sMbCacheInfo;
  const SPicParamSet* pPps = pSlice->sSliceHeader.pPps;
  const int32_t iChromaOffset = pPps->iChromaQpIndexOffset;
  const bool bCavlc = !pPps->bEntropyCodingModeFlag;
  const int32_t iTotalMbs = pLayer->iMbWidth * pLayer->iMbHeight;
  const int32_t iFirstMb = pSlice->sSliceHeader.iFirstMbInSlice;
  SMbModeDecision sMd{};
  // True only in the highest spatial layer: with 3 layers, dependency id 2 gives 2 + 1 == 3.
  sMd.bDecideBySad = pLayer->sLayerInfo.uiDependencyId + 1 == pCtx->pSvcParam->iSpatialLayerNum;
  SDynamicSlicingStack sStack{};
  int32_t iCurMb = iFirstMb;
  int32_t iCoded = 0;
  if (iCurMb < 0 || iCurMb >= iTotalMbs) return ENC_RETURN_UNEXPECTED;

  for (;;) {
    SMacroblock* pMb = &pLayer->sMbDataP[iCurMb];
    // The snapshot is taken once, before the first attempt, so every retry returns to the same
    // writer position and skip run.
    if (bCavlc) kEntropy.pfStackStore(&sStack, pSlice, pSlice->iMbSkipRun);
    // Stays outside the retry loop, since running it again could undo the QP raised by a retry.
    if (kRc.pfRcMbInit != nullptr) kRc.pfRcMbInit(pCtx, pMb, pSlice);
    int32_t iResult = 0;
    for (;;) {
      RivuMbIntraInit(pCtx, pMb, pSlice, iCurMb == iFirstMb);
      RivuMdSetupRecord(pCtx, &sMd, pMb, pMb->uiLumaQp);
      RivuMdIntraSliceMb(pCtx, &sMd, pSlice, pMb, pCache);
      pFuncs->sBackgroundCheck.pfMdBackgroundInfoUpdate(pCtx, &sMd, pSlice, pMb, pCache);
      iResult = kEntropy.pfWriteMbSyntax(pCtx, pSlice, pMb);
      // With CABAC there is no snapshot to return to, so its first result is final and an error
      // leaves through the check below the loop.
      if (!bCavlc || iResult != ENC_RETURN_VLCOVERFLOWFOUND) break;
      // The macroblock does not fit (a level beyond the escape range, or
      // the buffer is nearly full): take it out and code it coarser.
      if (pMb->uiLumaQp > kMaxRecodeQp) return ENC_RETURN_VLCOVERFLOWFOUND;
      pSlice->iMbSkipRun = kEntropy.pfStackRestore(&sStack, pSlice);
      pMb->uiLumaQp = static_cast<uint8_t>(pMb->uiLumaQp + kRecodeQpStep);
      // The chroma QP follows from the luma QP and the PPS offset, so it must be derived again
      // whenever luma changes.
      pMb->uiChromaQp = static_cast<uint8_t>(RivuChromaQp(pMb->uiLumaQp, iChromaOffset));
    }
    if (iResult != 0) return iResult;
    // Slices on other threads read this record's neighbours: write only a change.
    const uint16_t uiSliceIdc = static_cast<uint16_t>(pSlice->iSliceIdx);
    if (pMb->uiSliceIdc != uiSliceIdc) pMb->uiSliceIdc = uiSliceIdc;
    if (kRc.pfRcMbUpdate != nullptr) kRc.pfRcMbUpdate(pCtx, pMb, sMd.iLumaCost, pSlice);
    ++iCoded;
    const int32_t iNextMb = NextMbInSlice(&pLayer->sSliceSeg, iCurMb);
    // The count ends the loop after as many macroblocks as the picture holds, even if the slice
    // map never returned -1.
    if (iNextMb == -1 || iNextMb >= iTotalMbs || iCoded >= iTotalMbs) break;
    iCurMb = iNextMb;
  }
  return 0;
}

// Inter loop, with the same retry scheme as CodeISlice. It also needs a reference picture, keeps
// the macroblock types in the reconstructed picture, and adds the inter residual after the retries
// are over.
int32_t CodePSlice(SRivuEncoderContext* pCtx, SCodedSlice* pSlice) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SRivuFuncPtrList* pFuncs = pCtx->pFuncList;
  const SCavlcFuncs& kEntropy = pFuncs->sCavlc;
  const SRateControlFuncs& kRc = pFuncs->sRateControl;
  SMbWorkCache* pCache = &pSlice->sMbCacheInfo;
  const SPicParamSet* pPps = pSlice->sSliceHeader.pPps;
  const int32_t iChromaOffset = pPps->iChromaQpIndexOffset;
  const bool bCavlc = !pPps->bEntropyCodingModeFlag;
  const int32_t iTotalMbs = pLayer->iMbWidth * pLayer->iMbHeight;
  const int32_t iFirstMb = pSlice->sSliceHeader.iFirstMbInSlice;
  if (iFirstMb < 0 || iFirstMb >= iTotalMbs || pLayer->pRefPic == nullptr) return ENC_RETURN_UNEXPECTED;
  // Chosen per layer and kept local: the slices of a layer may run on
  // several threads. The search records start cleared either way.
  const PInterMdFunc pfInterMd = RivuSelectInterMd(pCtx, pLayer, pFuncs->sMd.pfInterMd);
  SMbModeDecision sMd{};
  sMd.uiRefIdx = 0;
  sMd.bDecideBySad = pLayer->sLayerInfo.uiDependencyId + 1 == pCtx->pSvcParam->iSpatialLayerNum;
  SDynamicSlicingStack sStack{};
  uint32_t* pRefMbTypes = pLayer->pDecPic->uiRefMbType;
  int32_t iCurMb = iFirstMb;
  int32_t iCoded = 0;

  for (;;) {
    SMacroblock* pMb = &pLayer->sMbDataP[iCurMb];
    if (bCavlc) kEntropy.pfStackStore(&sStack, pSlice, pSlice->iMbSkipRun);
    if (kRc.pfRcMbInit != nullptr) kRc.pfRcMbInit(pCtx, pMb, pSlice);
    int32_t iResult = 0;
    for (;;) {
      RivuMbIntraInit(pCtx, pMb, pSlice, iCurMb == iFirstMb);
      RivuMbInterInit(pCtx, pSlice, pMb, iCurMb == iFirstMb);
      RivuMdSetupRecord(pCtx, &sMd, pMb, pMb->uiLumaQp);
      pfInterMd(pCtx, &sMd, pSlice, pMb, pCache);
      // Repeated on each attempt, because a coarser QP can lead to another decision; the state of
      // the last attempt is what remains.
      RivuMdSaveMbState(pRefMbTypes, pCache, pMb, &sMd);
      pFuncs->sBackgroundCheck.pfMdBackgroundInfoUpdate(pCtx, &sMd, pSlice, pMb, pCache);
      iResult = kEntropy.pfWriteMbSyntax(pCtx, pSlice, pMb);
      if (!bCavlc || iResult != ENC_RETURN_VLCOVERFLOWFOUND) break;
      if (pMb->uiLumaQp > kMaxRecodeQp) return ENC_RETURN_VLCOVERFLOWFOUND;
      // The skip run has to go back together with the writer, or the next attempt would start from
      // a run changed by the failed one.
      pSlice->iMbSkipRun = kEntropy.pfStackRestore(&sStack, pSlice);
      pMb->uiLumaQp = static_cast<uint8_t>(pMb->uiLumaQp + kRecodeQpStep);
      pMb->uiChromaQp = static_cast<uint8_t>(RivuChromaQp(pMb->uiLumaQp, iChromaOffset));
    }
    if (iResult != 0) return iResult;
    // Slices on other threads read this record's neighbours: write only a change.
    const uint16_t uiSliceIdc = static_cast<uint16_t>(pSlice->iSliceIdx);
    if (pMb->uiSliceIdc != uiSliceIdc) pMb->uiSliceIdc = uiSliceIdc;
    // The residual joins the prediction the decision left in the
    // reconstruction only now, once the macroblock is final.
    if ((pMb->uiMbType & MB_TYPE_INTER) != 0 && pMb->uiMbType != MB_TYPE_SKIP) {
      RivuAddInterResidual(pCtx, pMb, pCache);
    }
    if (kRc.pfRcMbUpdate != nullptr) kRc.pfRcMbUpdate(pCtx, pMb, sMd.iLumaCost, pSlice);
    ++iCoded;
    const int32_t iNextMb = NextMbInSlice(&pLayer->sSliceSeg, iCurMb);
    if (iNextMb == -1 || iNextMb >= iTotalMbs || iCoded >= iTotalMbs) break;
    iCurMb = iNextMb;
  }
  // A slice that ends in skipped macroblocks still signals their run.
  if (bCavlc && pSlice->iMbSkipRun > 0) {
    // No later macroblock carries this run, so it is written here, before CodeSlice ends the
    // slice: five trailing skips give ue(5). CABAC does not use such a run.
    BitWriterWriteUe(pSlice->pSliceBsa, static_cast<uint32_t>(pSlice->iMbSkipRun));
    pSlice->iMbSkipRun = 0;
  }
  return 0;
}

// Codes a whole slice, from header to end. The slice needs its PPS and its bit writer beforehand.
// Any error from the engine start or the macroblock loop is returned at once, leaving the slice
// without its end.
int32_t CodeSlice(SRivuEncoderContext* pCtx, SCodedSlice* pSlice, int32_t /*eNalType*/) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  SSliceHeader& sHeader = pSlice->sSliceHeader;
  if (sHeader.pPps == nullptr) return ENC_RETURN_UNEXPECTED;
  if (pCtx->eSliceType == I_SLICE) {
    // Set before the header and the coder choice, which both work from the layer. It is written
    // only when it changes, as the layer is shared by its slices.
    if (!pLayer->sLayerInfo.bIdrFlag) pLayer->sLayerInfo.bIdrFlag = true;
    pSlice->uiMvScaleShift = 0;
  } else {
    const int32_t iTid = pLayer->sLayerInfo.uiTemporalId;
    const int32_t iRefTid = pLayer->pRefPic != nullptr ? pLayer->pRefPic->uiTemporalId : 0;
    // Temporal distance to the reference: layer 2 predicting from layer 0 gives 2. Temporal layer
    // 0 gives 0, and a missing reference counts as layer 0.
    pSlice->uiMvScaleShift = static_cast<uint8_t>(iTid == 0 ? 0 : iTid - iRefTid);
  }
  InitSliceHeader(pCtx, pLayer, pSlice);
  if (pCtx->pRivuSvcRc != nullptr) {
    const SRcLayerState& kRc = pCtx->pRivuSvcRc[pLayer->sLayerInfo.uiDependencyId];
    // Applies only when rate control state exists and this layer budgets by slice; it runs between
    // header setup and header writing.
    if (kRc.bSliceBudget) RcPrepareSlice(pSlice, kRc.iMbBudgetX100);
  }
  SBitWriter* pWriter = pSlice->pSliceBsa;
  if (pSlice->bSliceHeaderExtFlag) {
    WriteSliceHeaderExt(pCtx, pWriter, pLayer, pSlice, pCtx->pParametersetStrategy.get());
  } else {
    WriteSliceHeader(pCtx, pWriter, pLayer, pSlice, pCtx->pParametersetStrategy.get());
  }
  // QP the first macroblock's delta is measured against: an initial QP of 26 and a slice delta of
  // 4 give 30.
  pSlice->uiLastMbQp = static_cast<uint8_t>(sHeader.pPps->iPicInitQp + sHeader.iSliceQpDelta);
  // A run left from earlier use of this slice record would otherwise be counted into the first run
  // of this one.
  pSlice->iMbSkipRun = 0;
  // CABAC data starts aligned, with the contexts of the slice QP; every
  // macroblock loop, the size-limited ones included, finds the engine open.
  if (sHeader.pPps->bEntropyCodingModeFlag) {
    const int32_t iStart = CabacSliceStart(pCtx, pSlice);
    if (iStart != 0) return iStart;
  }
  const bool bSizeLimited = pLayer->sSliceSeg.uiSliceMode == SM_SIZELIMITED_SLICE;
  const int32_t iResult = kSliceCoders[pLayer->sLayerInfo.bIdrFlag ? 1 : 0][bSizeLimited ? 1 : 0](pCtx, pSlice);
  if (iResult != 0) return iResult;
  WriteSliceEnd(pSlice);
  // An overflow noted in the writer is reported here even when the macroblock loop returned 0.
  return pWriter->bOverflow ? ENC_RETURN_MEMOVERFLOWFOUND : 0;
}

}  // namespace RivuEnc
