#include "kzudp/src/fec/ErasureCode.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace FEC;

uint8_t slowMultiply(uint8_t a, uint8_t b) {
  unsigned x = a;
  unsigned product = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (b & (1u << bit)) product ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<uint8_t>(product);
}

TEST(GaloisField, EveryProductQuotientAndPowerMatchesShiftAndXor) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      const uint8_t p = slowMultiply(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
      ASSERT_EQ(gfMultiply(static_cast<uint8_t>(a), static_cast<uint8_t>(b)), p) << a << "*" << b;
      if (b != 0) {
        ASSERT_EQ(gfDivide(p, static_cast<uint8_t>(b)), a) << p << "/" << b;
      }
    }
  }
  for (unsigned b = 1; b < 256; ++b) {
    uint8_t power = 1;
    for (unsigned e = 0; e < 256; ++e) {
      ASSERT_EQ(gfPower(static_cast<uint8_t>(b), e), power) << b << "^" << e;
      power = slowMultiply(power, static_cast<uint8_t>(b));
    }
  }
}

std::vector<const GfRegionKernel*> availableKernels() {
  std::vector<const GfRegionKernel*> kernels;
  for (GfKernelId id :
       {GfKernelId::kPortable, GfKernelId::kSsse3, GfKernelId::kAvx2, GfKernelId::kGfni}) {
    if (const GfRegionKernel* k = gfKernel(id)) kernels.push_back(k);
  }
  return kernels;
}

TEST(GaloisField, ActiveKernelIsTheWidestAvailable) {
  EXPECT_EQ(&gfActiveKernel(), availableKernels().back());
}

// Every kernel against byte-wise multiplication, for short lengths (all
// head/tail paths), a full slot, and every relative alignment of source and
// destination within 32 octets.
TEST(GaloisField, EveryKernelMatchesTheReferenceAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  const uint8_t constants[] = {0, 1, 2, 0x8E, 0xFF};
  uint8_t product[5][256];
  for (int ci = 0; ci < 5; ++ci) {
    for (int x = 0; x < 256; ++x)
      product[ci][x] = slowMultiply(constants[ci], static_cast<uint8_t>(x));
  }
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  lengths.push_back(1400);
  for (const GfRegionKernel* kernel : availableKernels()) {
    for (size_t n : lengths) {
      std::vector<uint8_t> src(n + 32);
      std::vector<uint8_t> before(n + 32);
      for (auto& b : src) b = static_cast<uint8_t>(rng());
      for (auto& b : before) b = static_cast<uint8_t>(rng());
      std::vector<uint8_t> dst(n + 32);
      std::vector<uint8_t> expected(n + 32);
      for (size_t so = 0; so < 32; ++so) {
        for (size_t dof = 0; dof < 32; ++dof) {
          for (int ci = 0; ci < 5; ++ci) {
            for (int add = 0; add < 2; ++add) {
              dst = before;
              expected = before;
              for (size_t t = 0; t < n; ++t) {
                const uint8_t p = product[ci][src[so + t]];
                expected[dof + t] = add ? static_cast<uint8_t>(expected[dof + t] ^ p) : p;
              }
              if (add) {
                kernel->regionMultiplyAdd(src.data() + so, dst.data() + dof, constants[ci], n);
              } else {
                kernel->regionMultiply(src.data() + so, dst.data() + dof, constants[ci], n);
              }
              ASSERT_EQ(dst, expected)
                  << kernel->name << (add ? " add" : " mul") << " n=" << n << " src+" << so
                  << " dst+" << dof << " c=" << int(constants[ci]);
            }
          }
        }
      }
    }
  }
}

// Dot products (several rows over several sources at once) against
// byte-wise sums, across every batch size and tail length.
TEST(GaloisField, EveryKernelsDotProductsMatchTheReference) {
  std::mt19937 rng(17);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  lengths.push_back(1400);
  for (const GfRegionKernel* kernel : availableKernels()) {
    for (size_t n : lengths) {
      for (int srcCount : {1, 5, 16}) {
        for (int dstCount = 1; dstCount <= 13; dstCount += 3) {
          std::vector<std::vector<uint8_t>> src(srcCount, std::vector<uint8_t>(n + 1));
          std::vector<std::vector<uint8_t>> dst(dstCount, std::vector<uint8_t>(n + 1, 0xEE));
          std::vector<uint8_t> coeffs(static_cast<size_t>(srcCount) * dstCount);
          for (auto& v : src) {
            for (auto& b : v) b = static_cast<uint8_t>(rng());
          }
          for (auto& c : coeffs) c = static_cast<uint8_t>(rng());
          coeffs[0] = 0;
          std::vector<const uint8_t*> srcPtrs;
          std::vector<uint8_t*> dstPtrs;
          for (auto& v : src) srcPtrs.push_back(v.data() + 1);  // odd addresses
          for (auto& v : dst) dstPtrs.push_back(v.data() + 1);
          kernel->dotProducts(srcPtrs.data(), srcCount, coeffs.data(), dstPtrs.data(), dstCount, n);
          for (int j = 0; j < dstCount; ++j) {
            ASSERT_EQ(dst[j][0], 0xEE);
            for (size_t t = 0; t < n; ++t) {
              uint8_t expected = 0;
              for (int i = 0; i < srcCount; ++i) {
                expected ^= slowMultiply(coeffs[j * srcCount + i], src[i][t + 1]);
              }
              ASSERT_EQ(dst[j][t + 1], expected)
                  << kernel->name << " n=" << n << " sources=" << srcCount << " rows=" << dstCount;
            }
          }
        }
      }
    }
  }
}

// Parity rows equal an independent erasure-code library fed the same matrix
// (rows gfPower(x_i, j)).
TEST(ErasureCode, ParityRowsMatchIndependentEncoder) {
  std::mt19937 rng(11);
  for (int k : {1, 2, 5, 12}) {
    for (int r : {1, 2, 6, 30, 60}) {
      for (size_t unitLength : {size_t{1}, size_t{33}, size_t{1400}}) {
        std::vector<std::vector<uint8_t>> data(k, std::vector<uint8_t>(unitLength));
        for (auto& unit : data) {
          for (auto& b : unit) b = static_cast<uint8_t>(rng());
        }
        std::vector<std::vector<uint8_t>> ours(r, std::vector<uint8_t>(unitLength, 0xAA));
        std::vector<std::vector<uint8_t>> perKernel(r, std::vector<uint8_t>(unitLength));
        std::vector<std::vector<uint8_t>> theirs(r, std::vector<uint8_t>(unitLength));
        std::vector<const uint8_t*> units;
        std::vector<uint8_t*> dataPtrs;
        std::vector<uint8_t*> ourRows;
        std::vector<uint8_t*> theirRows;
        for (auto& unit : data) {
          units.push_back(unit.data());
          dataPtrs.push_back(unit.data());
        }
        for (auto& row : ours) ourRows.push_back(row.data());
        for (auto& row : theirs) theirRows.push_back(row.data());
        encodeGroup(units.data(), k, ourRows.data(), r, unitLength);

        std::vector<uint8_t> matrix(static_cast<size_t>(r) * k);
        for (int j = 0; j < r; ++j) {
          for (int i = 0; i < k; ++i) matrix[j * k + i] = gfPower(kFecEvalPoints[i], j);
        }
        std::vector<uint8_t> tables(static_cast<size_t>(k) * r * 32);
        ec_init_tables(k, r, matrix.data(), tables.data());
        ec_encode_data(static_cast<int>(unitLength), k, r, tables.data(), dataPtrs.data(),
                       theirRows.data());
        ASSERT_EQ(ours, theirs) << "k=" << k << " r=" << r << " U=" << unitLength;
        for (const GfRegionKernel* kernel : availableKernels()) {
          std::vector<uint8_t*> rows;
          for (auto& row : perKernel) rows.push_back(row.data());
          encodeGroup(units.data(), k, rows.data(), r, unitLength, *kernel);
          ASSERT_EQ(perKernel, theirs) << kernel->name << " k=" << k << " r=" << r;
        }
        std::vector<uint8_t> xorAll(unitLength, 0);
        for (auto& unit : data) {
          for (size_t t = 0; t < unitLength; ++t) xorAll[t] ^= unit[t];
        }
        EXPECT_EQ(ours[0], xorAll);
      }
    }
  }
}

struct TextLog {
  std::vector<std::string> texts;
  FecTextSink sink() {
    return FecTextSink{[](void* c, const char* t) { static_cast<TextLog*>(c)->texts.push_back(t); },
                       this};
  }
};

// Feeds packets of the given lengths one by one until the closing rule holds
// (or the list ends, which stands for the time limit), then slices.
struct SliceCase {
  const char* name;
  std::vector<uint32_t> lengths;
  int closesAt;  // packets buffered when the group closes; 0 = by the time limit
  uint32_t sliceLength;
  uint32_t sliceCount;
  std::vector<std::string> texts;
};

TEST(GroupSlicing, ClosingRuleSliceLengthAndCount) {
  const std::vector<SliceCase> cases = {
      {"one packet of 1000", {1000}, 0, 100, 10, {}},
      {"1000 and 1200", {1000, 1200}, 0, 220, 11, {}},
      {"500, 600 and 700", {500, 600, 700}, 0, 234, 9, {}},
      {"packets of 1000", std::vector<uint32_t>(13, 1000), 12, 1000, 12, {}},
      {"packets of 1200", std::vector<uint32_t>(13, 1200), 10, 1200, 10, {}},
      {"packets of 1300", std::vector<uint32_t>(13, 1300), 9, 1300, 9, {}},
      {"eleventh packet over 1200",
       {100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 1201, 100},
       11,
       1201,
       11,
       {}},
      {"12 and 13 octets", {12, 13}, 0, 2, 13, {"Error: count > MaxSourceNum"}},
      {"tiny packet", {5}, 0, 1, 5, {}},
  };
  for (const SliceCase& c : cases) {
    int n = 0;
    uint32_t octets = 0;
    uint32_t longest = 0;
    int closedAt = 0;
    for (uint32_t len : c.lengths) {
      ++n;
      octets += len;
      longest = std::max(longest, len);
      if (fecGroupMustClose(n, octets, longest, false)) {
        closedAt = n;
        break;
      }
    }
    EXPECT_EQ(closedAt, c.closesAt) << c.name;
    if (closedAt == 0) {
      EXPECT_TRUE(fecGroupMustClose(n, octets, longest, true)) << c.name;
    }
    TextLog log;
    const SliceChoice choice = selectSliceLength(c.lengths.data(), n, log.sink());
    EXPECT_EQ(choice.sliceLength, c.sliceLength) << c.name;
    EXPECT_EQ(choice.sliceCount, c.sliceCount) << c.name;
    EXPECT_EQ(log.texts, c.texts) << c.name;
  }
  EXPECT_FALSE(fecTimedOut(150, 100, 50));
  EXPECT_TRUE(fecTimedOut(151, 100, 50));
}

TEST(GroupSlicing, SlicesCarryFollowCountsAndTheZeroMarker) {
  // 2d + 1 octets with d = 100 (a second packet of 100 fixes d): slices
  // 100, 100 and 1, follow 2, 1, 0; the last ends in 0 and gets the marker.
  std::vector<uint8_t> big(201);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i + 1);
  big.back() = 0;
  std::vector<uint8_t> small(100, 7);
  const uint8_t* packets[] = {big.data(), small.data()};
  const uint32_t lengths[] = {201, 100};
  SliceInfo slices[kMaxSourceNum];
  ASSERT_EQ(sliceGroup(packets, lengths, 2, 100, slices, kMaxSourceNum), 4);
  struct Expect {
    uint16_t packet, offset, dataLength;
    uint8_t follow;
    bool first, isShort, marker;
  };
  const Expect expect[] = {{0, 0, 100, 2, true, false, false},
                           {0, 100, 100, 1, false, false, false},
                           {0, 200, 1, 0, false, true, true},
                           {1, 0, 100, 0, true, false, false}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(slices[i].packet, expect[i].packet) << i;
    EXPECT_EQ(slices[i].offset, expect[i].offset) << i;
    EXPECT_EQ(slices[i].dataLength, expect[i].dataLength) << i;
    EXPECT_EQ(slices[i].follow, expect[i].follow) << i;
    EXPECT_EQ(slices[i].first, expect[i].first) << i;
    EXPECT_EQ(slices[i].isShort, expect[i].isShort) << i;
    EXPECT_EQ(slices[i].marker, expect[i].marker) << i;
  }
  EXPECT_EQ(slices[2].sentLength(), 2u);
  // The short slice as a unit: a nonzero header octet, its data octet 0, the
  // marker, zero extension to d. Rebuilt, it is cut after the marker, which
  // the receiver then removes: one data octet again.
  uint8_t unit[1 + 100];
  unit[0] = 0x21;
  writeSliceData(slices[2], packets, 100, unit + 1);
  EXPECT_EQ(unit[1], 0);
  EXPECT_EQ(unit[2], 0xFF);
  EXPECT_EQ(unit[3], 0);
  const uint32_t rebuilt = rebuiltUnitLength(unit, sizeof(unit), false);
  EXPECT_EQ(rebuilt, 3u);
  EXPECT_EQ(rebuilt - 1 - 1, 1u);  // without the descriptor octet and the marker
  EXPECT_EQ(rebuiltUnitLength(unit, sizeof(unit), true), sizeof(unit));

  // A packet cut into 17 slices reports the 4-bit overflow of its follow count.
  std::vector<uint8_t> longPacket(17, 1);
  const uint8_t* one[] = {longPacket.data()};
  const uint32_t oneLength[] = {17};
  TextLog log;
  EXPECT_EQ(sliceGroup(one, oneLength, 1, 1, slices, kMaxSourceNum, log.sink()), 17);
  EXPECT_EQ(log.texts, std::vector<std::string>{"Error: follownum >= 16"});
  EXPECT_EQ(slices[0].follow, 0);  // 16 keeps its low four bits
}

// A coded group: k random source units, some short (zero-extended), and r
// parity rows, all in 1400-octet buffers as the decoders hold them.
struct Group {
  int k;
  int r;
  size_t unitLength;
  std::vector<std::vector<uint8_t>> units;  // k sources then r parity rows
  Group(int k_, int r_, size_t u, std::mt19937& rng) : k(k_), r(r_), unitLength(u) {
    units.assign(k + r, std::vector<uint8_t>(kFecSlotSize, 0));
    for (int i = 0; i < k; ++i) {
      const size_t used = (rng() % 3 == 0) ? 1 + rng() % u : u;
      for (size_t t = 0; t < used; ++t) units[i][t] = static_cast<uint8_t>(rng());
    }
    std::vector<const uint8_t*> src;
    std::vector<uint8_t*> rows;
    for (int i = 0; i < k; ++i) src.push_back(units[i].data());
    for (int j = 0; j < r; ++j) rows.push_back(units[k + j].data());
    encodeGroup(src.data(), k, rows.data(), r, unitLength);
  }
  // Copies with the missing positions overwritten by garbage, then recovers.
  bool recover(const std::vector<uint8_t>& missing, std::vector<std::vector<uint8_t>>& out,
               RecoverWorkspace& ws) const {
    out = units;
    std::vector<uint8_t*> ptrs;
    for (int p = 0; p < k + r; ++p) {
      if (missing[p]) std::memset(out[p].data(), 0x5A, unitLength);
      ptrs.push_back(out[p].data());
    }
    return recoverGroup(missing.data(), k + r, k, unitLength, ptrs.data(), ws);
  }
  bool sourcesIntact(const std::vector<std::vector<uint8_t>>& out) const {
    for (int i = 0; i < k; ++i) {
      if (std::memcmp(out[i].data(), units[i].data(), unitLength) != 0) return false;
    }
    return true;
  }
};

TEST(ErasureCode, SampledLossWithinRedundancyIsRebuiltBitExact) {
  std::mt19937 rng(2024);
  auto ws = std::make_unique<RecoverWorkspace>();
  std::vector<std::vector<uint8_t>> out;
  int failures = 0;
  int samples = 0;
  for (int g = 0; g < 300; ++g) {
    const int k = 1 + static_cast<int>(rng() % 12);
    const int r = 1 + static_cast<int>(rng() % 60);
    const Group group(k, r, 9 + rng() % 1391, rng);
    for (int s = 0; s < 5; ++s) {
      std::vector<uint8_t> missing(k + r, 0);
      const int lost = 1 + static_cast<int>(rng() % r);
      for (int c = 0; c < lost;) {
        const int p = static_cast<int>(rng() % (k + r));
        if (!missing[p]) {
          missing[p] = 1;
          ++c;
        }
      }
      ++samples;
      if (group.recover(missing, out, *ws)) {
        ASSERT_TRUE(group.sourcesIntact(out)) << "k=" << k << " r=" << r;
      } else {
        ++failures;
      }
      // Losing only sources (every row arrives) never meets a zero pivot.
      std::vector<uint8_t> sourcesOnly(k + r, 0);
      for (int p = 0; p < std::min(k, r); ++p) sourcesOnly[(p * 5 + g) % k] = 1;
      ASSERT_TRUE(group.recover(sourcesOnly, out, *ws)) << "k=" << k << " r=" << r;
      ASSERT_TRUE(group.sourcesIntact(out));
      EXPECT_EQ(ws->attempts, 1);
    }
  }
  // The code is not MDS: a small share of patterns picks singular rows.
  EXPECT_LT(failures * 100, samples) << failures << " of " << samples;
}

TEST(ErasureCode, RowChoiceRetryAndFailure) {
  std::mt19937 rng(5);
  auto ws = std::make_unique<RecoverWorkspace>();
  std::vector<std::vector<uint8_t>> out;
  {
    // Missing sources {0, 3}, rows {0, 1, 2} received: rows 0 and 1 solve it,
    // so a damaged row 2 changes nothing.
    const Group group(6, 3, 200, rng);
    std::vector<uint8_t> missing(9, 0);
    missing[0] = missing[3] = 1;
    Group damaged = group;
    for (size_t t = 0; t < 200; ++t) damaged.units[6 + 2][t] ^= 0xC3;
    ASSERT_TRUE(damaged.recover(missing, out, *ws));
    EXPECT_TRUE(group.sourcesIntact(out));
    EXPECT_EQ(ws->attempts, 1);
  }
  {
    // One missing source and only row 0: plain exclusive or.
    const Group group(5, 2, 64, rng);
    std::vector<uint8_t> missing(7, 0);
    missing[2] = missing[6] = 1;
    ASSERT_TRUE(group.recover(missing, out, *ws));
    EXPECT_TRUE(group.sourcesIntact(out));
  }
  {
    // Sources {1, 3, 4, 5} against rows {0, 1, 3, 4}: a zero pivot in a
    // matrix that is not singular; a row exchange solves it at once.
    const Group group(9, 5, 100, rng);
    std::vector<uint8_t> missing(14, 0);
    for (int p : {1, 3, 4, 5, 11}) missing[p] = 1;
    ASSERT_TRUE(group.recover(missing, out, *ws));
    EXPECT_EQ(ws->attempts, 1);
    EXPECT_TRUE(group.sourcesIntact(out));
  }
  // Sources 0 and 9 with rows 0 and 5 are singular (x_0^5 = x_9^5).
  const Group group(10, 7, 300, rng);
  std::vector<uint8_t> missing(17, 0);
  missing[0] = missing[9] = 1;
  for (int row : {1, 2, 3, 4}) missing[10 + row] = 1;
  // Six of seven lost: the retry drops row 0 and solves with rows 5 and 6.
  ASSERT_TRUE(group.recover(missing, out, *ws));
  EXPECT_EQ(ws->attempts, 2);
  EXPECT_TRUE(group.sourcesIntact(out));
  // Seven of seven lost: no spare row, the group stays incomplete.
  missing[10 + 6] = 1;
  EXPECT_FALSE(group.recover(missing, out, *ws));
  EXPECT_EQ(ws->attempts, 1);
  // Nonsense arguments fail rather than read past the buffers.
  std::vector<uint8_t*> ptrs;
  for (auto& u : out) ptrs.push_back(u.data());
  EXPECT_FALSE(recoverGroup(missing.data(), 17, 0, 300, ptrs.data(), *ws));
  EXPECT_FALSE(recoverGroup(missing.data(), 17, 10, kFecSlotSize + 1, ptrs.data(), *ws));
  std::vector<uint8_t> tooMany(17, 0);
  tooMany[0] = tooMany[1] = tooMany[2] = 1;
  tooMany[10] = tooMany[11] = tooMany[12] = tooMany[13] = tooMany[14] = 1;
  EXPECT_FALSE(recoverGroup(tooMany.data(), 17, 10, 300, ptrs.data(), *ws));
}

}  // namespace
