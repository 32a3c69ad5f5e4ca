#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "h264enc/encoder/RivuCabacEngine.h"

using namespace RivuEnc;

namespace {

// The arithmetic decoding engine of H.264 9.3.3.2, reading what the encoder
// wrote; its range checks double as a test of the flush.
class CabacEngineRefDecoder {
 public:
  CabacEngineRefDecoder(const std::vector<uint8_t>& data, const uint8_t* pStates) : m_data(data) {
    for (int i = 0; i < kCabacContextCount; ++i) m_states[i] = pStates[i];
    m_range = 510;
    m_offset = Bits(9);
  }
  int Decision(int iCtx) {
    const int iP = m_states[iCtx] >> 1;
    int iMps = m_states[iCtx] & 1;
    const uint32_t uiLps = kCabacRangeLps[iP][(m_range >> 6) & 3];
    m_range -= uiLps;
    int iBin;
    if (m_offset >= m_range) {
      iBin = 1 - iMps;
      m_offset -= m_range;
      m_range = uiLps;
      if (iP == 0) iMps = 1 - iMps;
      m_states[iCtx] = static_cast<uint8_t>(kCabacTransIdxLps[iP] * 2 + iMps);
    } else {
      iBin = iMps;
      m_states[iCtx] = static_cast<uint8_t>(kCabacTransIdxMps[iP] * 2 + iMps);
    }
    Renorm();
    return iBin;
  }
  int Bypass() {
    m_offset = (m_offset << 1) | Bits(1);
    if (m_offset >= m_range) {
      m_offset -= m_range;
      return 1;
    }
    return 0;
  }
  int Terminate() {
    m_range -= 2;
    if (m_offset >= m_range) return 1;
    Renorm();
    return 0;
  }
  // Bits read so far.
  size_t BitPos() const { return m_bitPos; }

 private:
  uint32_t Bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i, ++m_bitPos) {
      const uint32_t b = m_bitPos / 8 < m_data.size() ? (m_data[m_bitPos / 8] >> (7 - m_bitPos % 8)) & 1 : 0;
      v = (v << 1) | b;
    }
    return v;
  }
  void Renorm() {
    while (m_range < 256) {
      m_range <<= 1;
      m_offset = (m_offset << 1) | Bits(1);
    }
  }
  const std::vector<uint8_t>& m_data;
  uint8_t m_states[kCabacContextCount];
  uint32_t m_range = 0;
  uint32_t m_offset = 0;
  size_t m_bitPos = 0;
};

enum ECabacEngineBinKind { kEngRegular, kEngBypass, kEngTerm0, kEngUeg };
struct SCabacEngineOp {
  ECabacEngineBinKind eKind;
  int iCtx;
  uint32_t uiValue;
};

void CabacEngineInitStates(SCabacSliceState* p, uint32_t uiSeed) {
  std::mt19937 rng(uiSeed);
  for (int i = 0; i < kCabacContextCount; ++i) p->uiStates[i] = static_cast<uint8_t>(rng() % 126);
}

uint32_t CabacEngineDecodeUeg(CabacEngineRefDecoder& d, int k) {
  uint32_t v = 0;
  while (d.Bypass()) {
    v += 1u << k;
    ++k;
  }
  while (k-- > 0) v += static_cast<uint32_t>(d.Bypass()) << k;
  return v;
}

}  // namespace

// Random mixes of every bin kind, with skews from nearly always the MPS (long
// pending shifts) to coin flips (many carries), must decode back.
TEST(CabacEngine, RandomBinsRoundTripThroughReferenceDecoder) {
  for (uint32_t uiSeed = 1; uiSeed <= 40; ++uiSeed) {
    std::mt19937 rng(uiSeed);
    const int iSkew = static_cast<int>(uiSeed % 5);  // 0: fair, 4: rarely LPS
    std::vector<SCabacEngineOp> ops;
    const int n = 200 + static_cast<int>(rng() % 3000);
    for (int i = 0; i < n; ++i) {
      SCabacEngineOp op{};
      const uint32_t r = rng() % 100;
      if (r < 75) {
        op.eKind = kEngRegular;
        op.iCtx = static_cast<int>(rng() % 8);
        op.uiValue = (iSkew == 0) ? rng() & 1 : ((rng() % (iSkew * 20)) == 0 ? 1u : 0u) ^ (op.iCtx & 1);
      } else if (r < 90) {
        op.eKind = kEngBypass;
        op.uiValue = rng() & 1;
      } else if (r < 95) {
        op.eKind = kEngTerm0;
      } else {
        op.eKind = kEngUeg;
        op.iCtx = static_cast<int>(rng() % 4);
        op.uiValue = rng() % 5000;
      }
      ops.push_back(op);
    }
    SCabacSliceState eng;
    CabacEngineInitStates(&eng, uiSeed);
    uint8_t uiStart[kCabacContextCount];
    for (int i = 0; i < kCabacContextCount; ++i) uiStart[i] = eng.uiStates[i];
    std::vector<uint8_t> buf(n + 64);
    CabacEngineInit(&eng, buf.data(), buf.data() + buf.size());
    for (const SCabacEngineOp& op : ops) {
      switch (op.eKind) {
        case kEngRegular: CabacEncodeDecision(&eng, op.iCtx, static_cast<int>(op.uiValue)); break;
        case kEngBypass: CabacEncodeBypass(&eng, static_cast<int>(op.uiValue)); break;
        case kEngTerm0: CabacEncodeTerminate(&eng, 0); break;
        case kEngUeg: CabacEncodeUegSuffix(&eng, op.iCtx, op.uiValue); break;
      }
    }
    const int64_t iBitsBeforeFlush = CabacBitPosition(&eng);
    CabacFlush(&eng);
    ASSERT_FALSE(eng.bOverflow);
    buf.resize(static_cast<size_t>(CabacGetWritePosition(&eng) - buf.data()));
    ASSERT_FALSE(buf.empty());
    EXPECT_NE(buf.back(), 0) << "the stop bit lies in the last byte";
    EXPECT_LE(iBitsBeforeFlush, static_cast<int64_t>(buf.size()) * 8);

    CabacEngineRefDecoder d(buf, uiStart);
    for (size_t i = 0; i < ops.size(); ++i) {
      const SCabacEngineOp& op = ops[i];
      switch (op.eKind) {
        case kEngRegular: ASSERT_EQ(d.Decision(op.iCtx), static_cast<int>(op.uiValue)) << uiSeed << " op " << i; break;
        case kEngBypass: ASSERT_EQ(d.Bypass(), static_cast<int>(op.uiValue)) << uiSeed << " op " << i; break;
        case kEngTerm0: ASSERT_EQ(d.Terminate(), 0) << uiSeed << " op " << i; break;
        case kEngUeg: ASSERT_EQ(CabacEngineDecodeUeg(d, op.iCtx), op.uiValue) << uiSeed << " op " << i; break;
      }
    }
    ASSERT_EQ(d.Terminate(), 1);
    // Encoder and decoder move one bit per renormalisation and the flush's
    // bits end level with the decoder's 9-bit window: the stop bit is the
    // last bit the decoder has read, in the last byte.
    const size_t uiStopBit = d.BitPos() - 1;
    EXPECT_EQ(uiStopBit / 8 + 1, buf.size()) << uiSeed;
    const size_t uiStopByte = uiStopBit / 8;
    ASSERT_LT(uiStopByte, buf.size());
    EXPECT_EQ((buf[uiStopByte] >> (7 - uiStopBit % 8)) & 1, 1) << uiSeed;
    EXPECT_EQ(buf[uiStopByte] & ((1 << (7 - uiStopBit % 8)) - 1), 0) << uiSeed;
  }
}

// A carry out of the register runs back over written 0xFF bytes.
TEST(CabacEngine, CarryTurnsRunOfFfIntoZerosAndIncrementsByteBefore) {
  uint8_t buf[32] = {0x12, 0xFF, 0xFF, 0xFF};
  SCabacSliceState eng;
  CabacEngineInit(&eng, buf, buf + sizeof(buf));
  eng.pBufCur = buf + 4;
  // Register with its carry bit (bit iLowBits) set and an owed shift large
  // enough to force the write-out.
  eng.iLowBits = 20;
  eng.uiLow = (uint64_t{1} << 20) | 0x5;
  eng.iRenormCount = 50;
  CabacEncodeBypass(&eng, 0);
  EXPECT_EQ(buf[0], 0x13);
  EXPECT_EQ(buf[1], 0x00);
  EXPECT_EQ(buf[2], 0x00);
  EXPECT_EQ(buf[3], 0x00);
  EXPECT_EQ(eng.pBufCur, buf + 10);

  // The carry never runs before the buffer start.
  uint8_t all[16] = {0xFF, 0xFF};
  CabacEngineInit(&eng, all + 1, all + sizeof(all));
  eng.pBufCur = all + 2;
  eng.iLowBits = 20;
  eng.uiLow = uint64_t{1} << 20;
  eng.iRenormCount = 50;
  CabacEncodeBypass(&eng, 0);
  EXPECT_EQ(all[0], 0xFF);
  EXPECT_EQ(all[1], 0x00);
}

// Order-k Exp-Golomb suffixes as bypass bins: 9 - 9 = 0 under k = 3 (mvd) and
// 15 - 15 = 0 under k = 0 (levels) are single 0 bins; larger values grow the
// prefix by one bin per doubling.
TEST(CabacEngine, UegSuffixBinCounts) {
  struct SCase {
    int k;
    uint32_t v;
    int64_t iBins;
  } cases[] = {{3, 0, 4}, {0, 0, 1}, {0, 1, 3}, {0, 2, 3}, {0, 3, 5}, {3, 7, 4}, {3, 8, 6}, {3, 23, 6}, {3, 24, 8}};
  for (const SCase& c : cases) {
    SCabacSliceState eng;
    std::vector<uint8_t> buf(64);
    CabacEngineInit(&eng, buf.data(), buf.data() + buf.size());
    CabacEncodeUegSuffix(&eng, c.k, c.v);
    // Bypass bins cost exactly one bit each.
    EXPECT_EQ(CabacBitPosition(&eng), c.iBins) << c.k << "," << c.v;
  }
}

// Output that would pass the end stops at the end and marks the engine; an
// exactly sized buffer (ASan-checked heap block) is never overrun.
TEST(CabacEngine, OutputNeverPassesBufferEnd) {
  for (size_t uiSize : {0, 1, 5, 6, 7, 13, 40}) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[uiSize == 0 ? 1 : uiSize]);
    SCabacSliceState eng;
    CabacEngineInitStates(&eng, 7);
    CabacEngineInit(&eng, buf.get(), buf.get() + uiSize);
    std::mt19937 rng(3);
    for (int i = 0; i < 2000; ++i) CabacEncodeBypass(&eng, rng() & 1);
    CabacFlush(&eng);
    EXPECT_TRUE(eng.bOverflow) << uiSize;
    EXPECT_LE(CabacGetWritePosition(&eng), buf.get() + uiSize);
  }
  // A stream that fits exactly is untouched by the guard.
  std::vector<uint8_t> big(400);
  SCabacSliceState eng;
  CabacEngineInit(&eng, big.data(), big.data() + big.size());
  for (int i = 0; i < 2000; ++i) CabacEncodeBypass(&eng, i & 1);
  CabacFlush(&eng);
  const size_t uiLen = static_cast<size_t>(CabacGetWritePosition(&eng) - big.data());
  std::vector<uint8_t> exact(uiLen);
  CabacEngineInit(&eng, exact.data(), exact.data() + exact.size());
  for (int i = 0; i < 2000; ++i) CabacEncodeBypass(&eng, i & 1);
  CabacFlush(&eng);
  EXPECT_FALSE(eng.bOverflow);
  EXPECT_TRUE(std::equal(exact.begin(), exact.end(), big.begin()));
}

// A slice of nothing but the end: the flush alone codes the terminating 1.
TEST(CabacEngine, FlushOfEmptyEngineIsOneTerminatingBin) {
  std::vector<uint8_t> buf(16);
  SCabacSliceState eng;
  CabacEngineInit(&eng, buf.data(), buf.data() + buf.size());
  CabacFlush(&eng);
  buf.resize(static_cast<size_t>(CabacGetWritePosition(&eng) - buf.data()));
  uint8_t states[kCabacContextCount] = {};
  CabacEngineRefDecoder d(buf, states);
  EXPECT_EQ(d.Terminate(), 1);
  EXPECT_EQ(buf.size(), 2u);
}

// mvd 9 and level 15 sit at the prefix cut-offs: nine (fourteen) 1-bins and
// a suffix of 0 as a single bypass 0; values around them keep their
// terminating 0 or grow the suffix. Each decodes back with the standard's
// context choice.
TEST(CabacEngine, MvdAndLevelBinarisationsAtTheirCutOffs) {
  for (int iMvd : {0, 1, -3, 8, 9, -9, 10, 40, -200}) {
    for (int iAbsSum : {0, 3, 33}) {
      SCabacSliceState eng;
      CabacEngineInitStates(&eng, 11);
      uint8_t uiStart[kCabacContextCount];
      std::copy(eng.uiStates, eng.uiStates + kCabacContextCount, uiStart);
      std::vector<uint8_t> buf(64);
      CabacEngineInit(&eng, buf.data(), buf.data() + buf.size());
      CabacWriteMvd(&eng, 40, iAbsSum, iMvd);
      CabacFlush(&eng);
      buf.resize(static_cast<size_t>(CabacGetWritePosition(&eng) - buf.data()));
      CabacEngineRefDecoder d(buf, uiStart);
      const int iFirst = 40 + (iAbsSum < 3 ? 0 : (iAbsSum <= 32 ? 1 : 2));
      int iOnes = 0;
      if (d.Decision(iFirst)) {
        ++iOnes;
        while (iOnes < 9 && d.Decision(40 + std::min(iOnes + 2, 6))) ++iOnes;
      }
      int iAbs = iOnes;
      int iSuffixBins = 0;
      if (iOnes == 9) {
        const size_t uiPos = d.BitPos();
        iAbs += static_cast<int>(CabacEngineDecodeUeg(d, 3));
        iSuffixBins = static_cast<int>(d.BitPos() - uiPos);
      }
      const int iSign = iAbs != 0 ? d.Bypass() : 0;
      EXPECT_EQ(iSign ? -iAbs : iAbs, iMvd) << iAbsSum;
      if (std::abs(iMvd) == 9) {
        EXPECT_EQ(iSuffixBins, 4) << "order-3 suffix of 0: one 0 and three value bits";
      }
      EXPECT_EQ(d.Terminate(), 1);
    }
  }
  struct SLevelCase {
    int iCat, iAbs, iGt1, iEq1;
    bool bNeg;
  } levels[] = {{2, 1, 0, 0, false}, {2, 2, 0, 3, true}, {2, 14, 1, 0, false}, {2, 15, 0, 0, true},
                {2, 16, 2, 1, false}, {3, 15, 5, 0, false}, {4, 300, 7, 2, true}, {0, 15, 0, 9, false}};
  static const int kOffsets[5] = {0, 10, 20, 30, 39};
  for (const SLevelCase& c : levels) {
    SCabacSliceState eng;
    CabacEngineInitStates(&eng, 12);
    uint8_t uiStart[kCabacContextCount];
    std::copy(eng.uiStates, eng.uiStates + kCabacContextCount, uiStart);
    std::vector<uint8_t> buf(64);
    CabacEngineInit(&eng, buf.data(), buf.data() + buf.size());
    CabacWriteLevel(&eng, c.iCat, c.iAbs, c.bNeg, c.iGt1, c.iEq1);
    CabacFlush(&eng);
    buf.resize(static_cast<size_t>(CabacGetWritePosition(&eng) - buf.data()));
    CabacEngineRefDecoder d(buf, uiStart);
    const int iBase = 227 + kOffsets[c.iCat];
    const int iFirst = iBase + (c.iGt1 != 0 ? 0 : std::min(4, 1 + c.iEq1));
    const int iRest = iBase + 5 + std::min(4 - (c.iCat == 3 ? 1 : 0), c.iGt1);
    int iOnes = 0;
    if (d.Decision(iFirst)) {
      ++iOnes;
      while (iOnes < 14 && d.Decision(iRest)) ++iOnes;
    }
    int iMinus1 = iOnes;
    int iSuffixBins = 0;
    if (iOnes == 14) {
      const size_t uiPos = d.BitPos();
      iMinus1 += static_cast<int>(CabacEngineDecodeUeg(d, 0));
      iSuffixBins = static_cast<int>(d.BitPos() - uiPos);
    }
    EXPECT_EQ(iMinus1 + 1, c.iAbs) << c.iCat << "/" << c.iAbs;
    EXPECT_EQ(d.Bypass(), c.bNeg ? 1 : 0);
    if (c.iAbs == 15) {
      EXPECT_EQ(iSuffixBins, 1) << "suffix of 0 is one bypass 0";
    }
    EXPECT_EQ(d.Terminate(), 1);
  }
}
