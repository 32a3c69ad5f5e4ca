#pragma once

// The bit writer behind every syntax element outside the CABAC engine, with
// the Exp-Golomb codes. Bits collect at the low end of a 64-bit accumulator
// and leave it as whole 32-bit words, most significant byte first, as soon
// as a word is complete.

#include <cstdint>

namespace RivuEnc {

struct SBitWriter {
  uint8_t* pStartBuf = nullptr;
  uint8_t* pEndBuf = nullptr;  // one past the last usable byte
  uint8_t* pCurBuf = nullptr;
  // The 32 - iLeftBits low bits are pending; the bits above them are
  // leftovers of stored words and never reach the buffer.
  uint64_t uiCurBits = 0;
  int32_t iLeftBits = 32;  // free bits of the pending word
  // Set when a store would have passed pEndBuf; nothing is written past
  // it, and the bits that did not fit are lost.
  bool bOverflow = false;
};

// Opens `pWriter` on `uiSize` bytes at `pBuf`.
void BitWriterInit(SBitWriter* pWriter, uint8_t* pBuf, uint32_t uiSize);
// Bits written so far.
inline int64_t BitWriterPosition(const SBitWriter* pWriter) {
  return (pWriter->pCurBuf - pWriter->pStartBuf) * 8 + 32 - pWriter->iLeftBits;
}

// Stores the completed word (iLeftBits <= 0) and keeps the bits past it.
void BitWriterStoreWord(SBitWriter* pWriter);

// Appends the `iCount` low bits of `uiValue` (iCount 0..32; the value must
// fit in them). Inline: the macroblock and slice syntax call it for every
// element, and only every 32nd bit needs the store.
inline int32_t BitWriterWriteBits(SBitWriter* pWriter, int32_t iCount, uint32_t uiValue) {
  pWriter->uiCurBits = (pWriter->uiCurBits << iCount) | uiValue;
  pWriter->iLeftBits -= iCount;
  if (pWriter->iLeftBits <= 0) BitWriterStoreWord(pWriter);
  return 0;
}

// ue(v) and se(v) of H.264 9.1. The wide form takes every value up to 2^32
// (se of the most negative value maps there).
int32_t BitWriterWriteUeWide(SBitWriter* pWriter, uint64_t uiValue);
inline int32_t BitWriterWriteUe(SBitWriter* pWriter, uint32_t uiValue) {
  // Below 2^16 - 1 the code v + 1 with its leading zeros takes at most 31
  // bits: one write.
  if (uiValue < 0xFFFFu) {
    const uint32_t uiCode = uiValue + 1;
    return BitWriterWriteBits(pWriter, 2 * (32 - __builtin_clz(uiCode)) - 1, uiCode);
  }
  return BitWriterWriteUeWide(pWriter, uiValue);
}
inline int32_t BitWriterWriteSe(SBitWriter* pWriter, int32_t iValue) {
  if (iValue > -32768 && iValue < 32768) {
    return BitWriterWriteUe(pWriter, iValue > 0 ? 2u * static_cast<uint32_t>(iValue) - 1
                                                : 2u * static_cast<uint32_t>(-iValue));
  }
  // 64-bit: the most negative value maps to 2^32.
  const int64_t iWide = iValue;
  return BitWriterWriteUeWide(pWriter,
                              iWide > 0 ? static_cast<uint64_t>(2 * iWide - 1) : static_cast<uint64_t>(-2 * iWide));
}
// te(v): the single bit !v when the range is 1, else ue(v).
int32_t BitWriterWriteTe(SBitWriter* pWriter, int32_t iRange, uint32_t uiValue);
// Moves the pending bits to the buffer, padding the last byte with zeros.
int32_t BitWriterFlush(SBitWriter* pWriter);
// rbsp_stop_one_bit, then the flush.
int32_t BitWriterTrailingBits(SBitWriter* pWriter);
// cabac_alignment_one_bit up to the byte boundary, then the flush: the CABAC
// engine goes on from the writer's byte position.
int32_t BitWriterCabacAlignment(SBitWriter* pWriter);

// Length of ue(v) in bits.
int32_t BitWriterUeLength(uint32_t uiValue);

}  // namespace RivuEnc
