/*
 * Turns payload bits in a writer's buffer into NAL unit records, and records into Annex B bytes.
 * An open call notes where the payload starts, the caller writes it, and the matching close takes
 * the distance moved as its size and steps to the next record. The frame list and the slice list
 * share one pair of helpers and differ in their capacity. WriteSliceBs then packs the encapsulated
 * form of each closed slice record back to back.
 */
#include "h264enc/encoder/RivuNalUnit.h"

#include <cstring>

#include "h264enc/encoder/RivuEncoderDefs.h"

namespace RivuEnc {

namespace {

void OpenRawNal(SRivuNalRaw* pRaw, const SBitWriter* pWriter, uint8_t* pPayloadBuffer, int32_t eNalType,
                int32_t eNalRefIdc) {
  pRaw->eNalUnitType = eNalType;
  pRaw->uiNalRefIdc = static_cast<uint8_t>(eNalRefIdc);
  pRaw->uiForbiddenZeroBit = 0;
  // The shift drops a partial byte: a writer at bit 83 would give start 10, a byte still shared
  // with the previous payload.
  pRaw->iStartPos = static_cast<int32_t>(BitWriterPosition(pWriter) >> 3);
  pRaw->pRawData = pPayloadBuffer + pRaw->iStartPos;
  pRaw->iPayloadSize = 0;
}

void CloseRawNal(SRivuNalRaw* pRaw, const SBitWriter* pWriter) {
  pRaw->iPayloadSize = static_cast<int32_t>(BitWriterPosition(pWriter) >> 3) - pRaw->iStartPos;
}

}  // namespace

int32_t NalListOpen(SRivuEncoderOutput* pOut, int32_t eNalType, int32_t eNalRefIdc) {
  // An index equal to the capacity means a full list, so it is refused before the record is
  // touched.
  if (pOut->iNalIndex < 0 || pOut->iNalIndex >= pOut->iCountNals) return ENC_RETURN_MEMOVERFLOWFOUND;
  OpenRawNal(&pOut->sNalList[pOut->iNalIndex], &pOut->sBsWrite, pOut->pBsBuffer, eNalType, eNalRefIdc);
  return ENC_RETURN_SUCCESS;
}

int32_t NalListClose(SRivuEncoderOutput* pOut) {
  if (pOut->iNalIndex < 0 || pOut->iNalIndex >= pOut->iCountNals) return ENC_RETURN_MEMOVERFLOWFOUND;
  CloseRawNal(&pOut->sNalList[pOut->iNalIndex], &pOut->sBsWrite);
  // Only a close advances the index; opening twice without a close starts the same record again.
  ++pOut->iNalIndex;
  return ENC_RETURN_SUCCESS;
}

int32_t SliceNalListOpen(SSliceBs* pSliceBs, int32_t eNalType, int32_t eNalRefIdc) {
  if (pSliceBs->iNalIndex < 0 || pSliceBs->iNalIndex >= MAX_NAL_UNITS_IN_SLICE) return ENC_RETURN_MEMOVERFLOWFOUND;
  OpenRawNal(&pSliceBs->sNalList[pSliceBs->iNalIndex], &pSliceBs->sBsWrite, pSliceBs->pBsBuffer, eNalType,
             eNalRefIdc);
  return ENC_RETURN_SUCCESS;
}

int32_t SliceNalListClose(SSliceBs* pSliceBs) {
  if (pSliceBs->iNalIndex < 0 || pSliceBs->iNalIndex >= MAX_NAL_UNITS_IN_SLICE) return ENC_RETURN_MEMOVERFLOWFOUND;
  CloseRawNal(&pSliceBs->sNalList[pSliceBs->iNalIndex], &pSliceBs->sBsWrite);
  ++pSliceBs->iNalIndex;
  return ENC_RETURN_SUCCESS;
}

int32_t NalEncapsulate(const SRivuNalRaw* pRawNal, const SNalUnitHeaderExt* pNalHeaderExt, int32_t iDstCapacity,
                       uint8_t* pDst, int32_t* pDstLen) {
  const int32_t eType = pRawNal->eNalUnitType;
  const bool bExtension = eType == NAL_UNIT_PREFIX || eType == NAL_UNIT_CODED_SLICE_EXT;
  // Type 20 with 100 payload bytes needs 100 + 5 + 3 = 108, so the capacity must be at least 162.
  const int64_t iNeeded =
      static_cast<int64_t>(pRawNal->iPayloadSize) + NAL_HEADER_BYTES + (bExtension ? NAL_SVC_EXTENSION_BYTES : 0);
  if (iNeeded <= 0 || pRawNal->iPayloadSize < 0 || (bExtension && pNalHeaderExt == nullptr)) {
    return ENC_RETURN_UNEXPECTED;
  }
  // Room for the worst case: a 0x03 after every second payload byte.
  if (iDstCapacity < iNeeded + (iNeeded >> 1)) return ENC_RETURN_MEMALLOCERR;

  uint8_t* pOut = pDst;
  *pOut++ = 0;
  *pOut++ = 0;
  *pOut++ = 0;
  *pOut++ = 1;
  *pOut++ = static_cast<uint8_t>((pRawNal->uiNalRefIdc << 5) | (eType & 0x1F));
  if (bExtension) {
    *pOut++ = static_cast<uint8_t>(0x80 | (pNalHeaderExt->bIdrFlag ? 0x40 : 0));
    *pOut++ = static_cast<uint8_t>(0x80 | ((pNalHeaderExt->uiDependencyId & 0x07) << 4));
    *pOut++ = static_cast<uint8_t>(((pNalHeaderExt->uiTemporalId & 0x07) << 5) |
                                   (pNalHeaderExt->bDiscardableFlag ? 0x08 : 0) | 0x07);
  }
  const uint8_t* pIn = pRawNal->pRawData;
  const uint8_t* const pInEnd = pIn + pRawNal->iPayloadSize;
  int32_t iZeros = 0;
  // Bytes to take one by one before looking for a long zero-free run again:
  // zero-rich payloads would otherwise pay a search per byte.
  int32_t iByteWise = 0;
  while (pIn < pInEnd) {
    // A block copy may start only when no zero is pending, otherwise a byte needing an escape
    // could slip through.
    if (iZeros == 0 && iByteWise <= 0) {
      // A run without a zero byte needs no care: copy it whole.
      const void* pZero = memchr(pIn, 0, static_cast<size_t>(pInEnd - pIn));
      const uint8_t* pRunEnd = pZero != nullptr ? static_cast<const uint8_t*>(pZero) : pInEnd;
      const size_t uiRun = static_cast<size_t>(pRunEnd - pIn);
      memcpy(pOut, pIn, uiRun);
      pOut += uiRun;
      pIn = pRunEnd;
      if (pIn == pInEnd) break;
      // After a run shorter than 16 bytes, the next 64 go through the loop singly.
      if (uiRun < 16) iByteWise = 64;
    }
    --iByteWise;
    const uint8_t uiByte = *pIn++;
    // 00 00 01 becomes 00 00 03 01. The inserted byte breaks the run, so counting restarts with
    // the current byte.
    if (iZeros == 2 && uiByte <= 0x03) {
      *pOut++ = 0x03;
      iZeros = 0;
    }
    *pOut++ = uiByte;
    iZeros = uiByte == 0 ? iZeros + 1 : 0;
  }
  *pDstLen = static_cast<int32_t>(pOut - pDst);
  return ENC_RETURN_SUCCESS;
}

int32_t WriteSliceBs(SSliceBs* pSliceBs, const SNalUnitHeaderExt* pNalHeaderExt, int32_t* pTotal) {
  int32_t iTotal = 0;
  *pTotal = 0;
  if (pSliceBs->iNalIndex > MAX_NAL_UNITS_IN_SLICE) return ENC_RETURN_SUCCESS;
  for (int32_t i = 0; i < pSliceBs->iNalIndex; ++i) {
    // When nothing is left, a capacity of 0 is passed, which NalEncapsulate refuses.
    const int64_t iRoom = static_cast<int64_t>(pSliceBs->uiSize) - pSliceBs->uiBsPos - iTotal;
    int32_t iLength = 0;
    const int32_t iResult =
        NalEncapsulate(&pSliceBs->sNalList[i], pNalHeaderExt, iRoom > 0 ? static_cast<int32_t>(iRoom) : 0,
                       pSliceBs->pBs + iTotal, &iLength);
    if (iResult != ENC_RETURN_SUCCESS) return iResult;
    pSliceBs->iNalLen[i] = iLength;
    iTotal += iLength;
  }
  // Set only after the whole list succeeded; on a failure uiBsPos keeps its old value and *pTotal
  // stays 0.
  pSliceBs->uiBsPos = static_cast<uint32_t>(iTotal);
  *pTotal = iTotal;
  return ENC_RETURN_SUCCESS;
}

void WritePrefixNalPayload(SBitWriter* pWriter, int32_t eNalRefIdc) {
  if (eNalRefIdc == NRI_PRI_LOWEST) return;
  // Two zero flags, the stop bit and alignment make the single byte 0x20.
  BitWriterWriteBits(pWriter, 1, 0);  // store_ref_base_pic_flag
  BitWriterWriteBits(pWriter, 1, 0);  // additional_prefix_nal_unit_extension_flag
  BitWriterTrailingBits(pWriter);
}

void WriteFillerPayload(SBitWriter* pWriter, int32_t iFillerBytes) {
  // Bytes of 0xFF never need emulation prevention.
  for (int32_t i = 0; i < iFillerBytes; ++i) BitWriterWriteBits(pWriter, 8, 0xFF);
  BitWriterTrailingBits(pWriter);
}

}  // namespace RivuEnc
