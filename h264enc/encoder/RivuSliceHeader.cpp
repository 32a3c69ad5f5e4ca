/*
 * Fills a slice's header record, writes it bit by bit in the element order H.264 lays down, and
 * closes the slice data. InitSliceHeader has to run before either header writer, since both read
 * back what it stored, and the header's parameter set pointers must be in place before that. The
 * plain and the extension form share their opening part; they differ in the parameter set that
 * gives the field widths, in how the loop-filter idc is coded and in a few extra bits. Reordering
 * these writes, or changing a width, makes a decoder misread the rest of the slice.
 */
#include "h264enc/encoder/RivuSliceHeader.h"

#include <algorithm>

#include "h264enc/encoder/RivuCabacWriter.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuParametersetStrategy.h"

namespace RivuEnc {

// The bound check keeps the table index in range; WriteQpAndDeblocking takes -1 as the sign to log
// an error instead of writing a code.
int32_t DeblockingIdcCode(uint32_t uiIdc) {
  static constexpr int8_t kCode[7] = {0, 1, 2, 0, 0, 2, 0};
  return uiIdc < 7 ? kCode[uiIdc] : -1;
}

void WriteRefReorderingSyntax(SBitWriter* pWriter, const SSliceHeader* pHeader) {
  if (pHeader->eSliceType % 5 == 2 || pHeader->eSliceType % 5 == 4) return;
  // The flag is written as 1 without a condition, so the list must hold an entry with idc 3: that
  // entry is written too, ends the loop and tells the decoder where the commands stop.
  BitWriterWriteBits(pWriter, 1, 1);
  for (const SReorderingSyntax& kCommand : pHeader->sRefReordering) {
    const uint32_t uiIdc = kCommand.uiReorderingOfPicNumsIdc;
    BitWriterWriteUe(pWriter, uiIdc);
    if (uiIdc == 0 || uiIdc == 1) {
      BitWriterWriteUe(pWriter, kCommand.uiAbsDiffPicNumMinus1);
    } else if (uiIdc == 2) {
      BitWriterWriteUe(pWriter, static_cast<uint32_t>(kCommand.iLongTermPicNum));
    }
    if (uiIdc == 3) return;
  }
}

// An IDR picture gets two flags and no operations; any other picture gets the adaptive flag and,
// when it is set, the operation list. A single operation 1 with iDiffOfPicNum 3 comes out as the
// codes 1, 2 and the closing 0.
void WriteRefMarkingSyntax(SBitWriter* pWriter, const SSliceHeader* pHeader, const SCodingLayer* pLayer) {
  const SRefPicMarking& kMarking = pHeader->sRefMarking;
  if (pLayer->sLayerInfo.bIdrFlag) {
    BitWriterWriteBits(pWriter, 1, kMarking.bNoOutputOfPriorPicsFlag ? 1 : 0);
    BitWriterWriteBits(pWriter, 1, kMarking.bLongTermRefFlag ? 1 : 0);
    return;
  }
  BitWriterWriteBits(pWriter, 1, kMarking.bAdaptiveRefPicMarkingModeFlag ? 1 : 0);
  if (!kMarking.bAdaptiveRefPicMarkingModeFlag) return;
  // The list always ends with operation 0, also when all entries are set.
  const int32_t iCount = std::clamp<int32_t>(kMarking.uiMmcoCount, 0, MAX_MMCO_COUNT);
  for (int32_t i = 0; i < iCount; ++i) {
    const SMmco& kOp = kMarking.sMmcoRef[i];
    const int32_t iMmco = kOp.iMmcoType;
    if (iMmco == 0) break;
    BitWriterWriteUe(pWriter, static_cast<uint32_t>(iMmco));
    // The syntax carries the difference minus one, so iDiffOfPicNum must be at least 1; a 0 would
    // wrap to a huge unsigned value.
    if (iMmco == 1 || iMmco == 3) BitWriterWriteUe(pWriter, static_cast<uint32_t>(kOp.iDiffOfPicNum - 1));
    if (iMmco == 2) BitWriterWriteUe(pWriter, static_cast<uint32_t>(kOp.iLongTermPicNum));
    if (iMmco == 3 || iMmco == 6) BitWriterWriteUe(pWriter, static_cast<uint32_t>(kOp.iLongTermFrameIdx));
    // Coded plus one, so that -1, meaning no long-term index is allowed, becomes 0.
    if (iMmco == 4) BitWriterWriteUe(pWriter, static_cast<uint32_t>(kOp.iMaxLongTermFrameIdx + 1));
  }
  BitWriterWriteUe(pWriter, 0);
}

void InitSliceHeader(SRivuEncoderContext* pCtx, SCodingLayer* pLayer, SCodedSlice* pSlice) {
  SSliceHeader& sHeader = pSlice->sSliceHeader;
  const SSpatialLayerInternal& kState = pCtx->pSvcParam->sLayerInternals[pLayer->sLayerInfo.uiDependencyId];
  sHeader.eSliceType = pCtx->eSliceType;
  sHeader.bStoreRefBasePicFlag = false;
  sHeader.iFrameNum = kState.iFrameNum;
  sHeader.uiIdrPicId = kState.uiIdrPicId;
  // The layer state's POC is the fallback for a layer without a reconstruction picture.
  sHeader.iPicOrderCntLsb = pLayer->pDecPic != nullptr ? pLayer->pDecPic->iPoc : kState.iPoc;
  if (sHeader.eSliceType == P_SLICE) {
    sHeader.uiNumRefIdxL0Active = 1;
    const SSeqParamSet* pSps = sHeader.pSps;
    // With 4 reference frames in the SPS and iNumRefFrames 2, the override flag is set and the
    // active count becomes 2. With iNumRefFrames 0 or 4 the flag is cleared and the count stays 1.
    if (sHeader.iNumRefFrames != 0 && pSps != nullptr && sHeader.iNumRefFrames < pSps->iNumRefFrames) {
      sHeader.bNumRefIdxActiveOverrideFlag = true;
      sHeader.uiNumRefIdxL0Active = static_cast<uint8_t>(sHeader.iNumRefFrames);
    } else {
      sHeader.bNumRefIdxActiveOverrideFlag = false;
    }
  }
  // The decoder adds this delta to the PPS's initial QP, so it must be taken against the same PPS
  // the header names: a frame QP of 30 over an initial 26 gives 4.
  sHeader.iSliceQpDelta = pCtx->iGlobalQp - (sHeader.pPps != nullptr ? sHeader.pPps->iPicInitQp : 26);
  sHeader.uiDisableDeblockingFilterIdc = static_cast<uint8_t>(pLayer->iLoopFilterDisableIdc);
  sHeader.iSliceAlphaC0Offset = pLayer->iLoopFilterAlphac0Offset;
  sHeader.iSliceBetaOffset = pLayer->iLoopFilterBetaOffset;
}

namespace {

// The parts both header forms share, up to and including the marking.
void WriteHeaderStart(SBitWriter* pWriter, const SCodingLayer* pLayer, const SCodedSlice* pSlice,
                      const SSeqParamSet* pSps, IRivuParametersetStrategy* pStrategy) {
  const SSliceHeader& kHeader = pSlice->sSliceHeader;
  BitWriterWriteUe(pWriter, static_cast<uint32_t>(kHeader.iFirstMbInSlice));
  BitWriterWriteUe(pWriter, static_cast<uint32_t>(kHeader.eSliceType));
  // The offset goes into the written id only; the header record keeps the plain iPpsId.
  const int32_t iOffset = pStrategy != nullptr ? pStrategy->GetPpsIdOffset(kHeader.iPpsId) : 0;
  BitWriterWriteUe(pWriter, static_cast<uint32_t>(kHeader.iPpsId + iOffset));
  // Only the low bits of the frame number are sent, as the decoder tracks the wrap: with a width
  // of 4 bits, frame 18 is written as 2. The POC below is cut the same way.
  BitWriterWriteBits(pWriter, pSps->uiLog2MaxFrameNum,
                     static_cast<uint32_t>(kHeader.iFrameNum) & ((1u << pSps->uiLog2MaxFrameNum) - 1));
  if (pLayer->sLayerInfo.bIdrFlag) BitWriterWriteUe(pWriter, kHeader.uiIdrPicId);
  BitWriterWriteBits(pWriter, pSps->iLog2MaxPocLsb,
                     static_cast<uint32_t>(kHeader.iPicOrderCntLsb) & ((1u << pSps->iLog2MaxPocLsb) - 1));
  if (kHeader.eSliceType == P_SLICE) {
    BitWriterWriteBits(pWriter, 1, kHeader.bNumRefIdxActiveOverrideFlag ? 1 : 0);
    if (kHeader.bNumRefIdxActiveOverrideFlag) {
      // The syntax holds the count minus one, so 2 is written as 1; the bounds keep the code
      // between 0 and 16.
      const int32_t n = std::min<int32_t>(kHeader.uiNumRefIdxL0Active, 17);
      BitWriterWriteUe(pWriter, static_cast<uint32_t>(n > 0 ? n - 1 : 0));
    }
  }
  if (!pLayer->sLayerInfo.bIdrFlag) WriteRefReorderingSyntax(pWriter, &kHeader);
  // Marking is present for reference pictures alone, and a decoder expects it exactly when the
  // NAL's reference idc is not 0.
  if (pLayer->sLayerInfo.uiNalRefIdc != 0) WriteRefMarkingSyntax(pWriter, &kHeader, pLayer);
}

// bMapIdc is true for the plain header, whose syntax knows just the codes 0 to 2; the extension
// form writes the layer's idc unchanged.
void WriteQpAndDeblocking(SRivuEncoderContext* pCtx, SBitWriter* pWriter, const SCodedSlice* pSlice, bool bMapIdc) {
  const SSliceHeader& kHeader = pSlice->sSliceHeader;
  const SPicParamSet* pPps = kHeader.pPps;
  if (pPps->bEntropyCodingModeFlag && kHeader.eSliceType != I_SLICE) {
    BitWriterWriteUe(pWriter, static_cast<uint32_t>(pSlice->iCabacInitIdc));
  }
  BitWriterWriteSe(pWriter, kHeader.iSliceQpDelta);
  if (!pPps->bDeblockingFilterControlPresent) return;
  const uint32_t uiIdc = kHeader.uiDisableDeblockingFilterIdc;
  if (!bMapIdc) {
    BitWriterWriteUe(pWriter, uiIdc);
  } else if (DeblockingIdcCode(uiIdc) >= 0) {
    BitWriterWriteUe(pWriter, static_cast<uint32_t>(DeblockingIdcCode(uiIdc)));
  } else {
    lumo_encoder_trace(pCtx != nullptr ? &pCtx->sLogSink : nullptr, RIVU_LOG_LEVEL_ERROR,
                       "Invalid uiDisableDeblockingFilterIdc %d", uiIdc);
  }
  // Idc 1 turns the filter off, so no offsets follow. The syntax carries them halved: 6 is written
  // as 3 and -4 as -2.
  if (uiIdc != 1) {
    BitWriterWriteSe(pWriter, kHeader.iSliceAlphaC0Offset >> 1);
    BitWriterWriteSe(pWriter, kHeader.iSliceBetaOffset >> 1);
  }
}

}  // namespace

void WriteSliceHeader(SRivuEncoderContext* pCtx, SBitWriter* pWriter, const SCodingLayer* pLayer,
                      const SCodedSlice* pSlice, IRivuParametersetStrategy* pStrategy) {
  WriteHeaderStart(pWriter, pLayer, pSlice, pSlice->sSliceHeader.pSps, pStrategy);
  WriteQpAndDeblocking(pCtx, pWriter, pSlice, true);
}

// Field widths come from the SPS inside the layer's subset SPS, not from the header's pSps, so
// pSubsetSps must be set.
void WriteSliceHeaderExt(SRivuEncoderContext* pCtx, SBitWriter* pWriter, const SCodingLayer* pLayer,
                         const SCodedSlice* pSlice, IRivuParametersetStrategy* pStrategy) {
  const SSubsetSeqParamSet* pSubset = pLayer->pSubsetSps;
  WriteHeaderStart(pWriter, pLayer, pSlice, &pSubset->sSps, pStrategy);
  if (!pSubset->bSliceHeaderRestriction) {
    BitWriterWriteBits(pWriter, 1, pSlice->sSliceHeader.bStoreRefBasePicFlag ? 1 : 0);
  }
  WriteQpAndDeblocking(pCtx, pWriter, pSlice, false);
  if (!pSubset->bSliceHeaderRestriction) {
    // First and last scan position: 0 to 15 covers all 16 coefficients of a block.
    BitWriterWriteBits(pWriter, 4, 0);
    BitWriterWriteBits(pWriter, 4, 15);
  }
}

// A slice without a PPS is ended the CAVLC way.
void WriteSliceEnd(SCodedSlice* pSlice) {
  const SPicParamSet* pPps = pSlice->sSliceHeader.pPps;
  if (pPps != nullptr && pPps->bEntropyCodingModeFlag) {
    CabacSliceEnd(pSlice);
  } else {
    BitWriterTrailingBits(pSlice->pSliceBsa);
  }
}

}  // namespace RivuEnc
