#include "kzudp/src/fec/ErasureCode.h"

#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kzudp/tests/FecTestSupport.h"

namespace {

using namespace FEC;

using fec_oracle::multiply;

TEST(GaloisField, EveryProductQuotientAndPowerMatchesShiftAndXor) {
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; ++b) {
      const uint8_t p = multiply(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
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
      power = multiply(power, static_cast<uint8_t>(b));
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

// Every kernel set against byte-wise arithmetic, one test per set: a set this
// CPU cannot run is reported as skipped, never silently left out.
class GfKernelEquivalence : public ::testing::TestWithParam<GfKernelId> {
 protected:
  void SetUp() override {
    kernel_ = gfKernel(GetParam());
    if (kernel_ == nullptr) GTEST_SKIP() << "this CPU lacks the instructions of this kernel";
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        product_[a][b] = multiply(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
      }
    }
  }
  const GfRegionKernel* kernel_ = nullptr;
  uint8_t product_[256][256];
};

// Short lengths (all head/tail paths), a full slot, and every relative
// alignment of source and destination within 32 octets.
TEST_P(GfKernelEquivalence, RegionRoutinesAtEveryLengthAndAlignment) {
  std::mt19937 rng(7);
  const uint8_t constants[] = {0, 1, 2, 0x8E, 0xFF};
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
  lengths.push_back(1400);
  for (size_t n : lengths) {
    std::vector<uint8_t> src(n + 32);
    std::vector<uint8_t> before(n + 32);
    for (auto& b : src) b = static_cast<uint8_t>(rng());
    for (auto& b : before) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> dst(n + 32);
    std::vector<uint8_t> expected(n + 32);
    for (size_t so = 0; so < 32; ++so) {
      for (size_t dof = 0; dof < 32; ++dof) {
        for (uint8_t c : constants) {
          for (int add = 0; add < 2; ++add) {
            dst = before;
            expected = before;
            for (size_t t = 0; t < n; ++t) {
              const uint8_t p = product_[c][src[so + t]];
              expected[dof + t] = add ? static_cast<uint8_t>(expected[dof + t] ^ p) : p;
            }
            if (add) {
              kernel_->regionMultiplyAdd(src.data() + so, dst.data() + dof, c, n);
            } else {
              kernel_->regionMultiply(src.data() + so, dst.data() + dof, c, n);
            }
            ASSERT_EQ(dst, expected) << (add ? "add" : "mul") << " n=" << n << " src+" << so
                                     << " dst+" << dof << " c=" << int(c);
          }
        }
      }
    }
  }
}

// Dot products (several rows over several sources at once) against
// byte-wise sums, at every batch width 1..13 (two full batches and every
// remainder) and every tail length.
TEST_P(GfKernelEquivalence, DotProductsAtEveryBatchWidth) {
  std::mt19937 rng(17);
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  lengths.push_back(1400);
  for (size_t n : lengths) {
    for (int srcCount : {1, 5, 12, 16}) {
      for (int dstCount = 1; dstCount <= 13; ++dstCount) {
        std::vector<std::vector<uint8_t>> src(srcCount, std::vector<uint8_t>(n + 1));
        std::vector<std::vector<uint8_t>> dst(dstCount, std::vector<uint8_t>(n + 2, 0xEE));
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
        kernel_->dotProducts(srcPtrs.data(), srcCount, coeffs.data(), dstPtrs.data(), dstCount, n);
        for (int j = 0; j < dstCount; ++j) {
          ASSERT_EQ(dst[j][0], 0xEE);
          ASSERT_EQ(dst[j][n + 1], 0xEE);
          for (size_t t = 0; t < n; ++t) {
            uint8_t expected = 0;
            for (int i = 0; i < srcCount; ++i) {
              expected ^= product_[coeffs[j * srcCount + i]][src[i][t + 1]];
            }
            ASSERT_EQ(dst[j][t + 1], expected)
                << "n=" << n << " sources=" << srcCount << " rows=" << dstCount << " row " << j;
          }
        }
      }
    }
  }
}

std::string kernelTestName(const ::testing::TestParamInfo<GfKernelId>& info) {
  static const char* const kNames[] = {"Portable", "Ssse3", "Avx2", "Gfni"};
  return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Kernels, GfKernelEquivalence,
                         ::testing::Values(GfKernelId::kPortable, GfKernelId::kSsse3,
                                           GfKernelId::kAvx2, GfKernelId::kGfni),
                         kernelTestName);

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
// parity rows, each buffer exactly one unit long.
struct Group {
  int k;
  int r;
  size_t unitLength;
  std::vector<std::vector<uint8_t>> units;  // k sources then r parity rows
  Group(int k_, int r_, size_t u, std::mt19937& rng) : k(k_), r(r_), unitLength(u) {
    units.assign(k + r, std::vector<uint8_t>(u, 0));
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
               RecoverPlan& plan, const GfRegionKernel& kernel = gfActiveKernel()) const {
    out = units;
    std::vector<uint8_t*> ptrs;
    for (int p = 0; p < k + r; ++p) {
      if (missing[p]) std::memset(out[p].data(), 0x5A, unitLength);
      ptrs.push_back(out[p].data());
    }
    return recoverGroup(missing.data(), k + r, k, unitLength, ptrs.data(), plan, kernel);
  }
  bool sourcesIntact(const std::vector<std::vector<uint8_t>>& out) const {
    for (int i = 0; i < k; ++i) {
      if (out[i] != units[i]) return false;
    }
    return true;
  }
};

// Every loss pattern of positions in a group of k sources and r rows, as a
// bit mask per pattern, with at most maxLost positions lost.
template <class Visit>
void forEachLossPattern(int k, int r, int maxLost, Visit visit) {
  const int total = k + r;
  std::vector<uint8_t> missing(total);
  for (uint32_t mask = 0; mask < (1u << total); ++mask) {
    if (__builtin_popcount(mask) > maxLost) continue;
    for (int p = 0; p < total; ++p) missing[p] = (mask >> p) & 1;
    visit(missing);
  }
}

// With up to three rows the code is MDS: whatever r positions are lost, the
// rest determine the sources. Every such pattern, for every group size.
TEST(ErasureCode, EveryPatternWithinThreeRowsIsRebuilt) {
  std::mt19937 rng(31);
  RecoverPlan plan;
  std::vector<std::vector<uint8_t>> out;
  int patterns = 0;
  for (int k = 1; k <= kMaxSourceNum; ++k) {
    for (int r = 1; r <= 3; ++r) {
      const Group group(k, r, 33 + rng() % 40, rng);
      forEachLossPattern(k, r, r, [&](const std::vector<uint8_t>& missing) {
        ++patterns;
        ASSERT_TRUE(fec_oracle::solvable(missing, k)) << "k=" << k << " r=" << r;
        ASSERT_TRUE(group.recover(missing, out, plan)) << "k=" << k << " r=" << r;
        ASSERT_TRUE(group.sourcesIntact(out)) << "k=" << k << " r=" << r;
      });
    }
  }
  EXPECT_EQ(patterns, 3171);
}

// Beyond three rows some patterns leave too little: the rows that arrived,
// restricted to the lost sources, lack full rank. Recovery fails for exactly
// those and rebuilds every other pattern bit-exact, whichever rows of all
// those received it has to pick.
TEST(ErasureCode, RebuildFailsOnlyWhenTheReceivedRowsAreRankDeficient) {
  std::mt19937 rng(2024);
  RecoverPlan plan;
  std::vector<std::vector<uint8_t>> out;
  int rebuilt = 0;
  int deficientWithinR = 0;
  auto check = [&](const Group& group, const std::vector<uint8_t>& missing,
                   const GfRegionKernel& kernel) {
    const bool solvable = fec_oracle::solvable(missing, group.k);
    const bool recovered = group.recover(missing, out, plan, kernel);
    ASSERT_EQ(recovered, solvable) << kernel.name << " k=" << group.k << " r=" << group.r;
    if (recovered) {
      ASSERT_TRUE(group.sourcesIntact(out)) << kernel.name;
    }
    const int lost = static_cast<int>(std::count(missing.begin(), missing.end(), 1));
    rebuilt += solvable ? 1 : 0;
    deficientWithinR += !solvable && lost <= group.r ? 1 : 0;
  };
  // Every pattern of a full group with four or five rows, one position
  // beyond r included.
  for (int r = 4; r <= 5; ++r) {
    const Group group(kMaxSourceNum, r, 40, rng);
    forEachLossPattern(kMaxSourceNum, r, r + 1, [&](const std::vector<uint8_t>& missing) {
      check(group, missing, gfActiveKernel());
    });
  }
  EXPECT_GT(deficientWithinR, 0);
  const int exhaustiveDeficient = deficientWithinR;
  // Up to 60 rows: e lost sources against e to e + 2 received rows drawn
  // anywhere among r, where singular choices are common; every kernel.
  const std::vector<const GfRegionKernel*> kernels = availableKernels();
  for (int sample = 0; sample < 3000; ++sample) {
    const int k = 1 + static_cast<int>(rng() % kMaxSourceNum);
    const int r = 1 + static_cast<int>(rng() % 60);
    const Group group(k, r, 1 + rng() % (sample % 10 == 0 ? kFecSlotSize : 100), rng);
    const int e = 1 + static_cast<int>(rng() % std::min(k, r));
    const int received = std::min(r, e + static_cast<int>(rng() % 3));
    std::vector<int> order(k);
    for (int i = 0; i < k; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<uint8_t> missing(k + r, 1);
    for (int i = e; i < k; ++i) missing[order[i]] = 0;
    std::vector<int> rows(r);
    for (int j = 0; j < r; ++j) rows[j] = j;
    std::shuffle(rows.begin(), rows.end(), rng);
    for (int j = 0; j < received; ++j) missing[k + rows[j]] = 0;
    check(group, missing, *kernels[sample % kernels.size()]);
  }
  EXPECT_GT(rebuilt, 1000);
  EXPECT_GT(deficientWithinR - exhaustiveDeficient, 0);
}

// Which received rows solve a pattern: the first ones that are linearly
// independent on the lost sources, however many singular choices lie before
// them. Rows not chosen are damaged to show they are not read, and the plan
// made for the pattern rebuilds a second group that lost the same positions.
TEST(ErasureCode, RowChoice) {
  struct Case {
    const char* name;
    int k;
    int r;
    std::vector<int> lostSources;
    std::vector<int> receivedRows;
    std::vector<int> rowsUsed;  // empty: the pattern cannot be rebuilt
  };
  const Case cases[] = {
      {"one source, row 0 only: exclusive or", 5, 2, {2}, {0}, {0}},
      {"the first rows suffice", 6, 3, {0, 3}, {0, 1, 2}, {0, 1}},
      {"a zero pivot in a regular choice", 9, 5, {1, 3, 4, 5}, {0, 1, 3, 4}, {0, 1, 3, 4}},
      // x_0^5 = x_9^5: rows 0 and 5 (and 10) are one row on sources 0 and 9.
      {"a dependent row is passed over", 10, 7, {0, 9}, {0, 5, 6}, {0, 6}},
      {"rows past several dependent ones", 12, 12, {0, 9}, {0, 5, 10, 11}, {0, 11}},
      {"the first three and the last three rows singular", 12, 30, {1, 3, 4},
       {0, 13, 28, 29}, {0, 13, 29}},
      {"every received row dependent", 10, 7, {0, 9}, {0, 5}, {}},
      {"more sources lost than rows received", 10, 7, {0, 1, 2}, {3, 4}, {}},
      {"no row received", 4, 2, {1}, {}, {}},
  };
  std::mt19937 rng(5);
  RecoverPlan plan;
  std::vector<std::vector<uint8_t>> out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> missing(c.k + c.r, 1);
    for (int s = 0; s < c.k; ++s) missing[s] = 0;
    for (int s : c.lostSources) missing[s] = 1;
    for (int row : c.receivedRows) missing[c.k + row] = 0;
    ASSERT_EQ(fec_oracle::solvable(missing, c.k), !c.rowsUsed.empty());
    const Group group(c.k, c.r, 200, rng);
    Group damaged = group;
    for (int row = 0; row < c.r; ++row) {
      if (std::find(c.rowsUsed.begin(), c.rowsUsed.end(), row) != c.rowsUsed.end()) continue;
      for (auto& octet : damaged.units[c.k + row]) octet ^= 0xC3;
    }
    const bool recovered = damaged.recover(missing, out, plan);
    ASSERT_EQ(recovered, !c.rowsUsed.empty());
    if (!recovered) continue;
    EXPECT_TRUE(group.sourcesIntact(out));
    EXPECT_EQ(std::vector<int>(plan.rows, plan.rows + plan.outputCount), c.rowsUsed);

    const Group second(c.k, c.r, 200, rng);
    out = second.units;
    std::vector<uint8_t*> ptrs;
    for (auto& unit : out) ptrs.push_back(unit.data());
    for (int s : c.lostSources) std::memset(out[s].data(), 0, 200);
    applyRecovery(plan, ptrs.data(), 200);
    EXPECT_TRUE(second.sourcesIntact(out));
  }
  // Nonsense arguments fail rather than read past the buffers.
  const Group group(10, 7, 300, rng);
  std::vector<uint8_t> missing(17, 0);
  missing[0] = 1;
  std::vector<uint8_t*> ptrs;
  out = group.units;
  for (auto& u : out) ptrs.push_back(u.data());
  EXPECT_FALSE(recoverGroup(missing.data(), 17, 0, 300, ptrs.data(), plan));
  EXPECT_FALSE(recoverGroup(missing.data(), 17, 17, 300, ptrs.data(), plan));
  EXPECT_FALSE(recoverGroup(missing.data(), 17, 10, kFecSlotSize + 1, ptrs.data(), plan));
}

}  // namespace
