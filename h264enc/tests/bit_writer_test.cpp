/*
 * Checks the encoder's bit writer in two ways: against bit patterns worked out by hand, and by
 * reading its output back with an independent bit reader. The writer gathers bits in a 32-bit
 * accumulator and stores it when full, so bytes can be compared only after a flush has pushed out
 * the remainder. Tests that need a bit count take the position before that flush, because flushing
 * pads to a byte boundary. Small cases share a helper that owns both buffer and writer, while the
 * random and overflow tests set up their own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "h264enc/encoder/RivuBitWriter.h"
#include "h264enc/tests/TestBitReader.h"

using namespace RivuEnc;
using h264enc_test::TestBitReader;

namespace {

// The first `iBits` bits of a buffer as '0'/'1' text.
std::string BitText(const uint8_t* pData, int64_t iBits) {
  std::string sText;
  for (int64_t i = 0; i < iBits; ++i) sText += ((pData[i >> 3] >> (7 - (i & 7))) & 1) ? '1' : '0';
  return sText;
}

// The writer points into this object's own buffer, so a copy would still write into the original.
// Bits() ends the use of the current bits: it flushes, which pads the last byte, and so reads the
// position first.
struct Writer {
  uint8_t uiBuffer[256] = {};
  SBitWriter sWriter;
  Writer() { BitWriterInit(&sWriter, uiBuffer, sizeof uiBuffer); }
  std::string Bits() {
    const int64_t iBits = BitWriterPosition(&sWriter);
    BitWriterFlush(&sWriter);
    return BitText(uiBuffer, iBits);
  }
};

TEST(BitWriter, WholeWordsLeaveMostSignificantByteFirst) {
  Writer w;
  BitWriterWriteBits(&w.sWriter, 20, 0xABCDE);
  // 20 of 32 bits are used, so 12 stay free and nothing has reached the buffer yet.
  EXPECT_EQ(w.sWriter.iLeftBits, 12);
  EXPECT_EQ(w.sWriter.pCurBuf, w.uiBuffer);
  // Exactly the free bits: the word is stored at once and the accumulator
  // is empty again.
  BitWriterWriteBits(&w.sWriter, 12, 0x123);
  EXPECT_EQ(w.sWriter.iLeftBits, 32);
  EXPECT_EQ(w.sWriter.pCurBuf, w.uiBuffer + 4);
  EXPECT_EQ(std::vector<uint8_t>(w.uiBuffer, w.uiBuffer + 4), (std::vector<uint8_t>{0xAB, 0xCD, 0xE1, 0x23}));
  // A 32-bit write into an empty accumulator (shift by 32) and one that
  // straddles a word.
  BitWriterWriteBits(&w.sWriter, 32, 0xDEADBEEF);
  BitWriterWriteBits(&w.sWriter, 4, 0x5);
  BitWriterWriteBits(&w.sWriter, 32, 0x12345678);
  // The 4 bits of 0x5 leave room for 28 of the next 32, giving the word 0x51234567. The last 4
  // bits (0x8) wait in the accumulator and come out of the flush as 0x80.
  EXPECT_EQ(w.sWriter.iLeftBits, 28);
  EXPECT_EQ(BitWriterPosition(&w.sWriter), 32 + 32 + 36);
  BitWriterFlush(&w.sWriter);
  EXPECT_EQ(std::vector<uint8_t>(w.uiBuffer + 4, w.uiBuffer + 13),
            (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF, 0x51, 0x23, 0x45, 0x67, 0x80}));
}

TEST(BitWriter, FlushAdvancesByTheBytesHoldingBits) {
  struct {
    int32_t iBitsWritten;
    int64_t iAdvance;
  } const kCases[] = {{0, 0}, {3, 1}, {8, 1}, {9, 2}, {24, 3}, {25, 4}, {31, 4}};
  for (const auto& kCase : kCases) {
    Writer w;
    memset(w.uiBuffer, 0xEE, sizeof w.uiBuffer);
    // The value 1 makes the last bit written a one, whatever the count.
    BitWriterWriteBits(&w.sWriter, kCase.iBitsWritten, kCase.iBitsWritten == 0 ? 0 : 1);
    BitWriterFlush(&w.sWriter);
    EXPECT_EQ(w.sWriter.pCurBuf - w.uiBuffer, kCase.iAdvance) << kCase.iBitsWritten;
    EXPECT_EQ(w.sWriter.iLeftBits, 32);
    // The advance is the bit count rounded up to bytes, 9 bits giving 2. The byte after it must
    // keep its 0xEE fill, so a flush may not store a whole word.
    EXPECT_EQ(w.uiBuffer[kCase.iAdvance], 0xEE) << "wrote past the flushed bytes";
  }
  Writer w;
  BitWriterWriteBits(&w.sWriter, 3, 0x5);  // 29 free bits: one byte, zero padded
  BitWriterFlush(&w.sWriter);
  EXPECT_EQ(w.uiBuffer[0], 0xA0);
  BitWriterTrailingBits(&w.sWriter);  // aligned: a whole stop byte
  EXPECT_EQ(w.uiBuffer[1], 0x80);
  EXPECT_EQ(w.sWriter.pCurBuf - w.uiBuffer, 2);
  // Before CABAC data the byte is filled with one bits instead; an aligned
  // writer gets none.
  BitWriterWriteBits(&w.sWriter, 2, 0x0);
  BitWriterCabacAlignment(&w.sWriter);
  // Two zero bits followed by six ones give 0x3F.
  EXPECT_EQ(w.uiBuffer[2], 0x3F);
  BitWriterCabacAlignment(&w.sWriter);
  EXPECT_EQ(w.sWriter.pCurBuf - w.uiBuffer, 3);
}

TEST(BitWriter, ExpGolombCodes) {
  struct {
    char cKind;  // u(e), s(e), t(e) with range 1, T(e) with range 2
    int64_t iValue;
    // For u(e) this is value + 1 in binary behind one zero fewer than its digits: 3 becomes 100
    // behind 00. s(e) first maps k > 0 to 2k - 1 and the rest to -2k.
    const char* pBits;
  } const kCases[] = {
      {'u', 0, "1"},        {'u', 1, "010"},      {'u', 2, "011"},      {'u', 3, "00100"},
      {'u', 254, "000000011111111"},              {'u', 255, "00000000100000000"},
      {'s', 0, "1"},        {'s', 1, "010"},      {'s', -1, "011"},     {'s', 2, "00100"},
      {'s', -2, "00101"},   {'t', 0, "1"},        {'t', 1, "0"},        {'T', 1, "010"},
      // The last values of the one-write form and the first of the wide one.
      {'u', 65534, "000000000000000" "1111111111111111"},
      {'u', 65535, "0000000000000000" "10000000000000000"},
      {'s', 32767, "000000000000000" "1111111111111110"},
      {'s', -32767, "000000000000000" "1111111111111111"},
      {'s', -32768, "0000000000000000" "10000000000000001"},
  };
  for (const auto& kCase : kCases) {
    Writer w;
    switch (kCase.cKind) {
      case 'u': BitWriterWriteUe(&w.sWriter, static_cast<uint32_t>(kCase.iValue)); break;
      case 's': BitWriterWriteSe(&w.sWriter, static_cast<int32_t>(kCase.iValue)); break;
      // With range 1 the code is a single inverted bit; a larger range uses the u(e) form, so 1
      // gives 010.
      case 't': BitWriterWriteTe(&w.sWriter, 1, static_cast<uint32_t>(kCase.iValue)); break;
      default: BitWriterWriteTe(&w.sWriter, 2, static_cast<uint32_t>(kCase.iValue)); break;
    }
    EXPECT_EQ(w.Bits(), kCase.pBits) << kCase.cKind << kCase.iValue;
  }
  // The extremes need more than one 32-bit write.
  Writer w;
  BitWriterWriteUe(&w.sWriter, UINT32_MAX);
  BitWriterWriteSe(&w.sWriter, INT32_MIN);
  BitWriterWriteSe(&w.sWriter, INT32_MAX);
  // UINT32_MAX + 1 has 33 digits behind 32 zeros, 65 bits. INT32_MIN maps to 2^32, which no longer
  // fits 32 bits, and also takes 65; INT32_MAX takes 31 + 32.
  EXPECT_EQ(BitWriterPosition(&w.sWriter), 65 + 65 + 63);
  BitWriterFlush(&w.sWriter);
  TestBitReader cReader(w.uiBuffer, sizeof w.uiBuffer);
  EXPECT_EQ(cReader.ue(), UINT32_MAX);
  EXPECT_EQ(cReader.se(), INT32_MIN);
  EXPECT_EQ(cReader.se(), INT32_MAX);
  EXPECT_EQ(BitWriterUeLength(0), 1);
  EXPECT_EQ(BitWriterUeLength(255), 17);
  EXPECT_EQ(BitWriterUeLength(UINT32_MAX), 65);
}

TEST(BitWriter, RandomElementsReadBackUnchanged) {
  std::mt19937 cRandom(57);
  // 4000 elements of at most 65 bits need 32500 bytes, so this buffer cannot fill up.
  std::vector<uint8_t> vBuffer(1 << 16);
  SBitWriter sWriter;
  BitWriterInit(&sWriter, vBuffer.data(), static_cast<uint32_t>(vBuffer.size()));
  struct Element {
    int iKind, iCount;
    uint32_t uiValue;
  };
  std::vector<Element> vElements;
  for (int i = 0; i < 4000; ++i) {
    Element e{static_cast<int>(cRandom() % 3), 0, 0};
    if (e.iKind == 0) {
      e.iCount = static_cast<int>(cRandom() % 33);
      // Shifting keeps just iCount bits, so the value fits its field. A count of 0 is handled
      // apart because shifting a 32-bit value by 32 is undefined.
      e.uiValue = e.iCount == 0 ? 0 : static_cast<uint32_t>(cRandom()) >> (32 - e.iCount);
      BitWriterWriteBits(&sWriter, e.iCount, e.uiValue);
    } else {
      // Mostly small values, now and then a large one.
      e.uiValue = static_cast<uint32_t>(cRandom()) >> (cRandom() % 32);
      if (e.iKind == 1) {
        BitWriterWriteUe(&sWriter, e.uiValue);
      } else {
        BitWriterWriteSe(&sWriter, static_cast<int32_t>(e.uiValue));
      }
    }
    vElements.push_back(e);
  }
  const int64_t iBits = BitWriterPosition(&sWriter);
  BitWriterFlush(&sWriter);
  ASSERT_FALSE(sWriter.bOverflow);
  TestBitReader cReader(vBuffer);
  for (const Element& e : vElements) {
    if (e.iKind == 0) {
      // Elements carry no markers, so one wrong length would shift those after it; the assertions
      // stop at the first mismatch.
      ASSERT_EQ(cReader.bits(e.iCount), e.uiValue);
    } else if (e.iKind == 1) {
      ASSERT_EQ(cReader.ue(), e.uiValue);
    } else {
      ASSERT_EQ(cReader.se(), static_cast<int32_t>(e.uiValue));
    }
  }
  EXPECT_EQ(static_cast<int64_t>(cReader.position()), iBits);
}

TEST(BitWriter, NeverStoresPastTheBufferEnd) {
  uint8_t uiBuffer[8];
  memset(uiBuffer, 0x11, sizeof uiBuffer);
  SBitWriter sWriter;
  // The writer is told of 6 bytes out of 8, room for one word and a half, and is then given 20
  // bytes. The last two bytes stand guard.
  BitWriterInit(&sWriter, uiBuffer, 6);
  for (int i = 0; i < 10; ++i) BitWriterWriteBits(&sWriter, 16, 0xFFFF);
  BitWriterFlush(&sWriter);
  EXPECT_TRUE(sWriter.bOverflow);
  EXPECT_LE(sWriter.pCurBuf, sWriter.pEndBuf);
  EXPECT_EQ(uiBuffer[6], 0x11);
  EXPECT_EQ(uiBuffer[7], 0x11);
}

}  // namespace
