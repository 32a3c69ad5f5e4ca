#pragma once

// The bit writer behind every syntax element outside the CABAC engine, with
// the Exp-Golomb codes. Bits collect in a 32-bit accumulator at its low end
// and leave it as whole words, most significant byte first.

#include <cstdint>

namespace RivuEnc {

struct SBitWriter {
  uint8_t* pStartBuf = nullptr;
  uint8_t* pEndBuf = nullptr;  // one past the last usable byte
  uint8_t* pCurBuf = nullptr;
  uint32_t uiCurBits = 0;      // pending bits
  int32_t iLeftBits = 32;      // free bits of the accumulator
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

// Appends the `iCount` low bits of `uiValue` (iCount 0..32; the value must
// fit in them).
int32_t BitWriterWriteBits(SBitWriter* pWriter, int32_t iCount, uint32_t uiValue);
// ue(v) and se(v) of H.264 9.1.
int32_t BitWriterWriteUe(SBitWriter* pWriter, uint32_t uiValue);
int32_t BitWriterWriteSe(SBitWriter* pWriter, int32_t iValue);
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
