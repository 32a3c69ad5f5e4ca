/*
 * Moves completed 32-bit words and the flushed remainder from the accumulator to the buffer, and
 * builds the Exp-Golomb codes too long for the inline path. The inline BitWriterWriteBits lowers
 * iLeftBits by each count and calls BitWriterStoreWord once it reaches zero or less, which brings
 * it back to 1..32. The write functions return 0 even when bits are lost, so bOverflow is the only
 * sign of that, and it stays set until BitWriterInit.
 */
#include "h264enc/encoder/RivuBitWriter.h"

namespace RivuEnc {

namespace {

// floor(log2(v)) + 1 for v in 1..255 (0 for v = 0).
struct SBitLengthTable {
  uint8_t uiLength[256];
  constexpr SBitLengthTable() : uiLength() {
    for (int v = 1; v < 256; ++v) {
      int n = 0;
      while ((v >> n) != 0) ++n;
      uiLength[v] = static_cast<uint8_t>(n);
    }
  }
};
constexpr SBitLengthTable kBitLength;

// Bits needed to hold `uiValue` (0 for 0).
inline int32_t BitLength(uint64_t uiValue) {
  int32_t iBytes = 0;
  while ((uiValue >> 8) != 0) {
    uiValue >>= 8;
    iBytes += 8;
  }
  return iBytes + kBitLength.uiLength[uiValue];
}

// The byte loop serves the partial word of a flush; whole words go out in
// one store.
inline void BitWriterStorePartial(SBitWriter* pWriter, uint32_t uiWord, int32_t iBytes) {
  if (pWriter->bOverflow || pWriter->pEndBuf - pWriter->pCurBuf < iBytes) {
    pWriter->bOverflow = true;
    return;
  }
  uint8_t* pCur = pWriter->pCurBuf;
  for (int32_t i = 0; i < iBytes; ++i) pCur[i] = static_cast<uint8_t>(uiWord >> (24 - 8 * i));
  pWriter->pCurBuf += iBytes;
}

}  // namespace

void BitWriterInit(SBitWriter* pWriter, uint8_t* pBuf, uint32_t uiSize) {
  pWriter->pStartBuf = pBuf;
  pWriter->pCurBuf = pBuf;
  pWriter->pEndBuf = pBuf + uiSize;
  pWriter->uiCurBits = 0;
  pWriter->iLeftBits = 32;
  pWriter->bOverflow = false;
}

void BitWriterStoreWord(SBitWriter* pWriter) {
  // -iLeftBits bits (0..31) of the last write lie past the complete word.
  const uint32_t uiWord = static_cast<uint32_t>(pWriter->uiCurBits >> -pWriter->iLeftBits);
  // Done before the capacity check, so the count returns to 1..32 even when the word is dropped.
  pWriter->iLeftBits += 32;
  if (pWriter->bOverflow || pWriter->pEndBuf - pWriter->pCurBuf < 4) {
    pWriter->bOverflow = true;
    return;
  }
  const uint32_t uiBigEndian = __builtin_bswap32(uiWord);
  __builtin_memcpy(pWriter->pCurBuf, &uiBigEndian, 4);
  pWriter->pCurBuf += 4;
}

int32_t BitWriterUeLength(uint32_t uiValue) {
  // Widened before the + 1, which would wrap to 0 for 0xFFFFFFFF; that value has a 33-bit code and
  // a length of 65.
  return 2 * BitLength(static_cast<uint64_t>(uiValue) + 1) - 1;
}

int32_t BitWriterWriteUeWide(SBitWriter* pWriter, uint64_t uiValue) {
  // The code v + 1 may take 33 bits behind its 32 leading zeros.
  const uint64_t uiCode = uiValue + 1;
  const int32_t iInfoBits = BitLength(uiCode) - 1;
  if (iInfoBits < 16) return BitWriterWriteBits(pWriter, 2 * iInfoBits + 1, static_cast<uint32_t>(uiCode));
  BitWriterWriteBits(pWriter, iInfoBits, 0);
  if (iInfoBits + 1 > 32) {
    // A value of 2^32 - 1 has the 33-bit code 2^32; its top bit goes first because one write takes
    // at most 32.
    BitWriterWriteBits(pWriter, iInfoBits + 1 - 32, static_cast<uint32_t>(uiCode >> 32));
    return BitWriterWriteBits(pWriter, 32, static_cast<uint32_t>(uiCode));
  }
  return BitWriterWriteBits(pWriter, iInfoBits + 1, static_cast<uint32_t>(uiCode));
}

int32_t BitWriterWriteTe(SBitWriter* pWriter, int32_t iRange, uint32_t uiValue) {
  if (iRange == 1) return BitWriterWriteBits(pWriter, 1, uiValue == 0 ? 1 : 0);
  return BitWriterWriteUe(pWriter, uiValue);
}

int32_t BitWriterFlush(SBitWriter* pWriter) {
  const int32_t iFree = pWriter->iLeftBits;
  // With 5 bits pending iFree is 27: the shift moves them to the top of the word and 4 - 27 / 8 =
  // 1 byte goes out.
  if (iFree < 32) {
    // Only the bytes holding pending bits are stored.
    BitWriterStorePartial(pWriter, static_cast<uint32_t>(pWriter->uiCurBits << iFree), 4 - iFree / 8);
  }
  pWriter->uiCurBits = 0;
  pWriter->iLeftBits = 32;
  return 0;
}

int32_t BitWriterTrailingBits(SBitWriter* pWriter) {
  BitWriterWriteBits(pWriter, 1, 1);
  return BitWriterFlush(pWriter);
}

int32_t BitWriterCabacAlignment(SBitWriter* pWriter) {
  // Free bits up to the next byte boundary: 27 free bits give three ones, 24 or 32 give none.
  const int32_t iOnes = pWriter->iLeftBits % 8;
  BitWriterWriteBits(pWriter, iOnes, (1u << iOnes) - 1);
  return BitWriterFlush(pWriter);
}

}  // namespace RivuEnc
