/*
 * Codes slice data with the arithmetic-coding engine kept in the slice. The start aligns the
 * slice's bit writer and opens the engine on the rest of its buffer; from then until the end hands
 * the position back, the bit writer's own position is out of date. The save and restore in between
 * let a caller take macroblocks back.
 */
#include "h264enc/encoder/RivuCabacWriter.h"

#include <cstring>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuSliceHeader.h"

namespace RivuEnc {

int32_t CabacSliceStart(SRivuEncoderContext* /*pCtx*/, SCodedSlice* pSlice) {
  const SSliceHeader& kHeader = pSlice->sSliceHeader;
  // The header carries the idc as it is: a P slice whose idc has no table
  // here would be decoded with contexts other than the ones coded with.
  const bool bInterSlice = kHeader.eSliceType != I_SLICE;
  if (bInterSlice && (pSlice->iCabacInitIdc < 0 || pSlice->iCabacInitIdc > kCabacInitTableCount - 2)) {
    return ENC_RETURN_UNEXPECTED;
  }
  SBitWriter* pWriter = pSlice->pSliceBsa;
  BitWriterCabacAlignment(pWriter);
  const int32_t iTable = bInterSlice ? 1 + pSlice->iCabacInitIdc : 0;
  // The QP picks the context row, so it is held to 0..51: 26 with a delta of 30 gives 51, not 56.
  int32_t iQp = (kHeader.pPps != nullptr ? kHeader.pPps->iPicInitQp : 26) + kHeader.iSliceQpDelta;
  iQp = iQp < 0 ? 0 : (iQp > 51 ? 51 : iQp);
  SCabacSliceState* pEngine = &pSlice->sCabacCtx;
  std::memcpy(pEngine->uiStates, CabacContextRow(iTable, iQp), kCabacContextCount);
  CabacEngineInit(pEngine, pWriter->pCurBuf, pWriter->pEndBuf);
  if (pWriter->bOverflow) pEngine->bOverflow = true;
  return ENC_RETURN_SUCCESS;
}

void CabacSliceEnd(SCodedSlice* pSlice) {
  SCabacSliceState* pEngine = &pSlice->sCabacCtx;
  CabacFlush(pEngine);
  SBitWriter* pWriter = pSlice->pSliceBsa;
  pWriter->pCurBuf = CabacGetWritePosition(pEngine);
  // The engine ends on a whole byte, so the writer resumes with an empty register.
  pWriter->uiCurBits = 0;
  pWriter->iLeftBits = 32;
  if (pEngine->bOverflow) pWriter->bOverflow = true;
}

int64_t GetBitPositionCabac(const SCodedSlice* pSlice) { return CabacBitPosition(&pSlice->sCabacCtx); }

void SaveCoderStateCabac(SDynamicSlicingStack* pState, const SCodedSlice* pSlice, int32_t iSkipRun) {
  const SCabacSliceState& kEngine = pSlice->sCabacCtx;
  pState->sCabacEngine = kEngine;
  pState->iCurrentPos = CabacBitPosition(&kEngine);
  if (pState->pBackupBuf != nullptr) {
    const int64_t iBytes = kEngine.pBufCur - kEngine.pBufStart;
    // The carry of a later bin can only reach bytes already written, so
    // these are all that may change.
    if (iBytes <= pState->iBackupSize) {
      std::memcpy(pState->pBackupBuf, kEngine.pBufStart, static_cast<size_t>(iBytes));
    }
  }
  pState->uiLastMbQp = pSlice->uiLastMbQp;
  pState->iMbSkipRunStack = iSkipRun;
}

int32_t RestoreCoderStateCabac(const SDynamicSlicingStack* pState, SCodedSlice* pSlice) {
  SCabacSliceState& sEngine = pSlice->sCabacCtx;
  sEngine = pState->sCabacEngine;
  if (pState->pBackupBuf != nullptr) {
    // Measured on the engine just put back, so the size test gives the save's answer: bytes that
    // did not fit then are not copied now.
    const int64_t iBytes = sEngine.pBufCur - sEngine.pBufStart;
    if (iBytes <= pState->iBackupSize) {
      std::memcpy(sEngine.pBufStart, pState->pBackupBuf, static_cast<size_t>(iBytes));
    }
  }
  pSlice->uiLastMbQp = pState->uiLastMbQp;
  return pState->iMbSkipRunStack;
}

// These are the slots RivuInitCavlcFuncs fills too, so the later call decides; pfCavlcParamCal is
// left alone.
void RivuInitCabacFuncs(SRivuFuncPtrList* pFuncList) {
  SCavlcFuncs& sEntropy = pFuncList->sCavlc;
  sEntropy.pfWriteMbSyntax = &WriteMbSyntaxCabac;
  sEntropy.pfGetBsPosition = &GetBitPositionCabac;
  sEntropy.pfStackStore = &SaveCoderStateCabac;
  sEntropy.pfStackRestore = &RestoreCoderStateCabac;
}

}  // namespace RivuEnc
