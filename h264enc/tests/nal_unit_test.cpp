/*
 * Checks the byte layout of NAL units and the bookkeeping of the records they are made from. The
 * first three tests go through Encapsulate, which builds a temporary record and returns start
 * code, header and escaped payload. The later ones call the library directly: a record is opened,
 * bits are written, the record is closed and then encapsulated, in that order. Expected bytes are
 * written out by hand, while random payloads are unescaped again and compared.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "h264enc/encoder/RivuEncoderDefs.h"
#include "h264enc/encoder/RivuNalUnit.h"
#include "h264enc/tests/TestBitReader.h"

using namespace RivuEnc;
using Bytes = std::vector<uint8_t>;

namespace {

// Encapsulates `vPayload` as a NAL unit of `eType`; empty on failure.
Bytes Encapsulate(const Bytes& vPayload, int32_t eType = NAL_UNIT_SPS, int32_t eRefIdc = NRI_PRI_HIGHEST,
                  const SNalUnitHeaderExt* pExt = nullptr, int32_t* pResult = nullptr) {
  Bytes vPayloadCopy = vPayload;
  SRivuNalRaw sRaw;
  sRaw.pRawData = vPayloadCopy.data();
  sRaw.iPayloadSize = static_cast<int32_t>(vPayloadCopy.size());
  sRaw.eNalUnitType = eType;
  sRaw.uiNalRefIdc = static_cast<uint8_t>(eRefIdc);
  SNalUnitHeaderExt sExt;
  // The room demanded for escapes is half again the unescaped unit. With up to 8 bytes ahead of n
  // payload bytes that is 1.5n + 12, which 2n + 16 covers.
  Bytes vOut(vPayload.size() * 2 + 16);
  int32_t iLength = 0;
  const int32_t iResult = NalEncapsulate(&sRaw, pExt != nullptr ? pExt : &sExt, static_cast<int32_t>(vOut.size()),
                                         vOut.data(), &iLength);
  if (pResult != nullptr) *pResult = iResult;
  if (iResult != 0) return {};
  vOut.resize(static_cast<size_t>(iLength));
  return vOut;
}

TEST(NalUnit, EmulationPreventionKeepsStartCodesOutOfThePayload) {
  struct {
    Bytes vPayload;
    Bytes vEscaped;
  } const kCases[] = {
      {{0x00, 0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x01}},
      {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
      {{0x00, 0x00, 0x02, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x02, 0x00, 0x00, 0x03, 0x03}},
      {{0x00, 0x01, 0x00, 0x00}, {0x00, 0x01, 0x00, 0x00}},  // two trailing zeros need nothing
      {{0x12, 0x00, 0x00, 0x00}, {0x12, 0x00, 0x00, 0x03, 0x00}},
      {{}, {}},
  };
  for (const auto& kCase : kCases) {
    // 0x67 is nal_ref_idc 3 in bits 5 and 6 plus type 7. In the first case a 0x03 goes in before
    // the third zero and restarts the count, so zeros three and four form a new pair and the 0x01
    // needs a second 0x03.
    Bytes vExpected = {0x00, 0x00, 0x00, 0x01, 0x67};
    vExpected.insert(vExpected.end(), kCase.vEscaped.begin(), kCase.vEscaped.end());
    EXPECT_EQ(Encapsulate(kCase.vPayload), vExpected);
  }
  // Worst case: all zeros grow by half and still read back unchanged.
  const Bytes vZeros(1000, 0);
  const Bytes vOut = Encapsulate(vZeros);
  // Escapes go in before zeros 3, 5, 7 and so on up to 999, which makes 499; the last two zeros
  // have no byte after them and need none.
  ASSERT_EQ(vOut.size(), 5u + 1000 + 499);
  EXPECT_EQ(h264enc_test::UnescapeRbsp(vOut.data() + 5, vOut.size() - 5), vZeros);
}

TEST(NalUnit, EscapedPayloadsNeverHoldAStartCodeAndReadBackUnchanged) {
  std::mt19937 cRandom(57);
  for (int iRound = 0; iRound < 2000; ++iRound) {
    // Zero-rich payloads with long zero-free runs in between.
    Bytes vPayload(cRandom() % 300);
    const bool bRuns = iRound % 2 == 0;
    for (size_t i = 0; i < vPayload.size(); ++i) {
      const uint32_t uiDraw = cRandom() % 100;
      // In even rounds every second stretch of 40 bytes draws from 4 to 255, values that need no
      // escape even after two zeros, so the zero count is also tested across long gaps.
      if (bRuns && (i / 40) % 2 == 1) {
        vPayload[i] = static_cast<uint8_t>(4 + cRandom() % 252);
      } else {
        vPayload[i] = uiDraw < 50 ? 0 : uiDraw < 75 ? static_cast<uint8_t>(1 + cRandom() % 3) : static_cast<uint8_t>(cRandom());
      }
    }
    const Bytes vOut = Encapsulate(vPayload);
    ASSERT_GE(vOut.size(), 5u);
    const Bytes vEscaped(vOut.begin() + 5, vOut.end());
    ASSERT_EQ(h264enc_test::UnescapeRbsp(vEscaped.data(), vEscaped.size()), vPayload);
    for (size_t i = 0; i + 2 < vEscaped.size(); ++i) {
      if (vEscaped[i] != 0 || vEscaped[i + 1] != 0) continue;
      ASSERT_GE(vEscaped[i + 2], 0x03) << "start code pattern at " << i;
      // An inserted 0x03 always protects a byte that needed it.
      if (vEscaped[i + 2] == 0x03) {
        // A payload 0x03 after two zeros is itself escaped, so the 0x03 found here is the inserted
        // one. It must have a successor of at most 3, and a unit that ends in it fails too.
        ASSERT_TRUE(i + 3 < vEscaped.size() && vEscaped[i + 3] <= 0x03) << i;
      }
    }
  }
}

TEST(NalUnit, HeaderByteAndScalableExtension) {
  EXPECT_EQ(Encapsulate({0xAA}, NAL_UNIT_CODED_SLICE_IDR, NRI_PRI_HIGHEST), (Bytes{0, 0, 0, 1, 0x65, 0xAA}));
  EXPECT_EQ(Encapsulate({0xAA}, NAL_UNIT_PPS, NRI_PRI_LOWEST), (Bytes{0, 0, 0, 1, 0x08, 0xAA}));

  // How the fields land: 0xC0 is a leading one bit plus the IDR flag, 0x90 is the
  // no-inter-layer-prediction bit plus dependency id 1 in bits 4 to 6, and 0x4F is temporal id 2
  // in bits 5 to 7, the discardable flag 0x08 and 0x07 for the output flag and two reserved ones.
  SNalUnitHeaderExt sExt;
  sExt.bIdrFlag = true;
  sExt.uiDependencyId = 1;
  sExt.uiTemporalId = 2;
  sExt.bDiscardableFlag = true;
  // Type 20: start code, header, three extension bytes, then the payload.
  EXPECT_EQ(Encapsulate({0xAA}, NAL_UNIT_CODED_SLICE_EXT, NRI_PRI_HIGH, &sExt),
            (Bytes{0, 0, 0, 1, 0x54, 0xC0, 0x90, 0x4F, 0xAA}));
  sExt = SNalUnitHeaderExt();
  EXPECT_EQ(Encapsulate({}, NAL_UNIT_PREFIX, NRI_PRI_LOWEST, &sExt), (Bytes{0, 0, 0, 1, 0x0E, 0x80, 0x80, 0x07}));
}

TEST(NalUnit, RefusesImpossibleLengthsAndSmallDestinations) {
  uint8_t uiPayload[10] = {};
  uint8_t uiOut[64];
  SRivuNalRaw sRaw;
  sRaw.pRawData = uiPayload;
  sRaw.eNalUnitType = NAL_UNIT_SPS;
  SNalUnitHeaderExt sExt;
  int32_t iLength = -1;
  sRaw.iPayloadSize = -6;
  EXPECT_EQ(NalEncapsulate(&sRaw, &sExt, sizeof uiOut, uiOut, &iLength), ENC_RETURN_UNEXPECTED);
  // The room demanded is for the worst case, the unescaped length and half of it again, 15 + 7 =
  // 22, although this payload ends up as 19 bytes.
  sRaw.iPayloadSize = 10;  // needs 15, room for growth 22
  EXPECT_EQ(NalEncapsulate(&sRaw, &sExt, 21, uiOut, &iLength), ENC_RETURN_MEMALLOCERR);
  EXPECT_EQ(NalEncapsulate(&sRaw, &sExt, 22, uiOut, &iLength), ENC_RETURN_SUCCESS);
  EXPECT_EQ(iLength, 15 + 4);  // ten zeros: four 0x03 inserted
  sRaw.eNalUnitType = NAL_UNIT_CODED_SLICE_EXT;  // 18 needed, 27 room
  EXPECT_EQ(NalEncapsulate(&sRaw, &sExt, 26, uiOut, &iLength), ENC_RETURN_MEMALLOCERR);
}

TEST(NalUnit, RecordsCoverEachPayloadInTheFrameList) {
  uint8_t uiPayload[64] = {};
  SRivuNalRaw sList[2];
  int32_t iLengths[2];
  SRivuEncoderOutput sOut;
  sOut.pBsBuffer = uiPayload;
  sOut.uiSize = sizeof uiPayload;
  sOut.sNalList = sList;
  sOut.pNalLen = iLengths;
  sOut.iCountNals = 2;
  BitWriterInit(&sOut.sBsWrite, uiPayload, sizeof uiPayload);

  ASSERT_EQ(NalListOpen(&sOut, NAL_UNIT_SPS, NRI_PRI_HIGHEST), 0);
  // The value 5 codes as 00110, and the stop bit with its padding fills the byte, so the next
  // record must start at offset 1.
  BitWriterWriteUe(&sOut.sBsWrite, 5);
  BitWriterTrailingBits(&sOut.sBsWrite);
  ASSERT_EQ(NalListClose(&sOut), 0);
  ASSERT_EQ(NalListOpen(&sOut, NAL_UNIT_FILLER_DATA, NRI_PRI_LOWEST), 0);
  WriteFillerPayload(&sOut.sBsWrite, 3);
  ASSERT_EQ(NalListClose(&sOut), 0);
  EXPECT_EQ(NalListOpen(&sOut, NAL_UNIT_PPS, NRI_PRI_HIGHEST), ENC_RETURN_MEMOVERFLOWFOUND);

  EXPECT_EQ(sList[0].iStartPos, 0);
  EXPECT_EQ(sList[0].iPayloadSize, 1);
  EXPECT_EQ(sList[1].iStartPos, 1);
  EXPECT_EQ(sList[1].pRawData, uiPayload + 1);
  EXPECT_EQ(Bytes(sList[1].pRawData, sList[1].pRawData + sList[1].iPayloadSize), (Bytes{0xFF, 0xFF, 0xFF, 0x80}));
  EXPECT_EQ(sList[1].eNalUnitType, NAL_UNIT_FILLER_DATA);
  // A filler of n bytes is an n + 6 byte NAL unit.
  uint8_t uiOut[32];
  int32_t iLength = 0;
  ASSERT_EQ(NalEncapsulate(&sList[1], nullptr, sizeof uiOut, uiOut, &iLength), 0);
  EXPECT_EQ(Bytes(uiOut, uiOut + iLength), (Bytes{0, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0xFF, 0x80}));
}

TEST(NalUnit, SliceBitstreamHoldsPrefixAndSlice) {
  uint8_t uiPayload[64] = {};
  uint8_t uiBs[64] = {};
  SSliceBs sSliceBs;
  sSliceBs.pBs = uiBs;
  sSliceBs.uiSize = sizeof uiBs;
  sSliceBs.pBsBuffer = uiPayload;
  BitWriterInit(&sSliceBs.sBsWrite, uiPayload, sizeof uiPayload);

  ASSERT_EQ(SliceNalListOpen(&sSliceBs, NAL_UNIT_PREFIX, NRI_PRI_HIGHEST), 0);
  WritePrefixNalPayload(&sSliceBs.sBsWrite, NRI_PRI_HIGHEST);
  ASSERT_EQ(SliceNalListClose(&sSliceBs), 0);
  ASSERT_EQ(SliceNalListOpen(&sSliceBs, NAL_UNIT_CODED_SLICE_IDR, NRI_PRI_HIGHEST), 0);
  // These three bytes look like a start code and get no stop bit, so the one escape shows directly
  // in the slice unit's length.
  BitWriterWriteBits(&sSliceBs.sBsWrite, 16, 0x0000);
  BitWriterWriteBits(&sSliceBs.sBsWrite, 8, 0x01);
  BitWriterFlush(&sSliceBs.sBsWrite);
  ASSERT_EQ(SliceNalListClose(&sSliceBs), 0);
  EXPECT_EQ(SliceNalListOpen(&sSliceBs, NAL_UNIT_CODED_SLICE, NRI_PRI_HIGHEST), ENC_RETURN_MEMOVERFLOWFOUND);

  SNalUnitHeaderExt sExt;
  sExt.uiTemporalId = 1;
  int32_t iTotal = 0;
  // Both closed records go back to back into pBs. The temporal id shows in the prefix unit, whose
  // third extension byte is 0x27, while the slice keeps a plain one-byte header.
  ASSERT_EQ(WriteSliceBs(&sSliceBs, &sExt, &iTotal), 0);
  EXPECT_EQ(sSliceBs.iNalLen[0], 9);  // 8-byte prefix + payload 0x20
  EXPECT_EQ(sSliceBs.iNalLen[1], 9);  // 00 00 01 became 00 00 03 01
  EXPECT_EQ(iTotal, 18);
  EXPECT_EQ(sSliceBs.uiBsPos, 18u);
  EXPECT_EQ(Bytes(uiBs, uiBs + 18), (Bytes{0, 0, 0, 1, 0x6E, 0x80, 0x80, 0x27, 0x20, 0, 0, 0, 1, 0x65, 0, 0, 3, 1}));

  // No room: the first failure is returned.
  sSliceBs.uiSize = 10;
  EXPECT_EQ(WriteSliceBs(&sSliceBs, &sExt, &iTotal), ENC_RETURN_MEMALLOCERR);
}

}  // namespace
