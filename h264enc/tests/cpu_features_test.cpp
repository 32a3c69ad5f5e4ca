/*
 * Checks how CPUID answers become the encoder's feature flag word. The rule tests start from one
 * scripted Intel processor, change a register, signature or vendor, and pass it to the detector,
 * so their results do not depend on the host. The remaining tests use the detector's form without
 * a source: one compares its word with the kernel's flag list, the other replaces the result
 * through a process-wide override and then checks the formatted log line.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/tests/EncoderLogCapture.h"

using namespace RivuCommon;

namespace {

// Raw register values per leaf, as a processor would answer them.
class FakeCpuId : public ICpuIdSource {
 public:
  bool bHasCpuId = true;
  uint64_t uiXcr0 = 0x7;
  int iXgetbvCalls = 0;
  std::map<uint32_t, std::array<uint32_t, 4>> mLeaves;

  bool HasCpuId() override { return bHasCpuId; }
  // A leaf missing from the map answers all zeros, which reads as no features. The subleaf is
  // ignored, so a leaf gives the same registers for every subleaf.
  void CpuId(uint32_t uiLeaf, uint32_t, uint32_t uiRegs[4]) override {
    auto it = mLeaves.find(uiLeaf);
    for (int i = 0; i < 4; ++i) uiRegs[i] = it != mLeaves.end() ? it->second[i] : 0;
  }
  // Counts its calls so that a test can prove the instruction was not reached when OSXSAVE is
  // clear.
  uint64_t Xgetbv0() override {
    ++iXgetbvCalls;
    return uiXcr0;
  }

  // CPUID returns the vendor text in the order EBX, EDX, ECX, hence indexes 1, 3, 2: "Genu",
  // "ineI", "ntel". The string must hold at least 12 characters. Only leaf 0 is replaced; the
  // other leaves stay.
  void SetVendor(const char* pVendor, uint32_t uiMaxLeaf) {
    std::array<uint32_t, 4> sRegs{uiMaxLeaf, 0, 0, 0};
    memcpy(&sRegs[1], pVendor, 4);
    memcpy(&sRegs[3], pVendor + 4, 4);
    memcpy(&sRegs[2], pVendor + 8, 4);
    mLeaves[0] = sRegs;
  }
};

constexpr uint32_t Bit(int i) { return 1u << i; }

// MMX, SSE, SSE2, FPU, CMOV, HTT; SSE3, SSSE3, SSE4.1/4.2, AES, MOVBE.
constexpr uint32_t kEdxBasic = Bit(23) | Bit(25) | Bit(26) | Bit(0) | Bit(15) | Bit(28);
constexpr uint32_t kEcxBasic = Bit(0) | Bit(9) | Bit(19) | Bit(20) | Bit(25) | Bit(22);
// OSXSAVE, AVX and FMA, in that order.
constexpr uint32_t kEcxAvxFma = Bit(27) | Bit(28) | Bit(12);

// The default signature is family 6, model 0x9E: extended model 9 above a base model of 14. The
// Core Duo signature used below has the same base model but extended model 0.
FakeCpuId IntelCpu(uint32_t uiEcx, uint32_t uiSignature = 0x000906EA) {
  FakeCpuId cCpu;
  cCpu.SetVendor("GenuineIntel", 7);
  // 64-byte cache line (8 x 8), 16 logical processors before leaf 4.
  cCpu.mLeaves[1] = {uiSignature, (16u << 16) | (8u << 8), uiEcx, kEdxBasic};
  // Bits 26 and up hold the count less one, so 7 means 8 logical processors; the low 1 marks a
  // valid data cache entry.
  cCpu.mLeaves[4] = {(7u << 26) | 1u, 0, 0, 0};
  // AVX2 is announced in every case, so its absence from a result comes from the OSXSAVE and XCR0
  // checks.
  cCpu.mLeaves[7] = {0, Bit(5), 0, 0};
  return cCpu;
}

struct XcrCase {
  const char* pName;
  uint32_t uiEcx;
  uint64_t uiXcr0;
  bool bExpectAvx;
  bool bExpectXgetbv;
};

// XCR0 bit 1 is the SSE state and bit 2 the YMM state, and AVX needs both: 0x7 passes, 0x3 lacks
// bit 2, 0x5 lacks bit 1.
TEST(CpuFeatures, AvxNeedsOsxsaveAndTheYmmStateEnabled) {
  const XcrCase kCases[] = {
      {"ymm enabled", kEcxBasic | kEcxAvxFma, 0x7, true, true},
      {"sse state only", kEcxBasic | kEcxAvxFma, 0x3, false, true},
      {"ymm without sse state", kEcxBasic | kEcxAvxFma, 0x5, false, true},
      {"no osxsave: xgetbv would fault", kEcxBasic | Bit(28) | Bit(12), 0x7, false, false},
  };
  for (const XcrCase& kCase : kCases) {
    SCOPED_TRACE(kCase.pName);
    FakeCpuId cCpu = IntelCpu(kCase.uiEcx);
    cCpu.uiXcr0 = kCase.uiXcr0;
    const uint32_t uiFlags = RivuCpuFeatureDetect(cCpu, nullptr);
    EXPECT_EQ((uiFlags & RIVU_CPU_AVX) != 0, kCase.bExpectAvx);
    EXPECT_EQ((uiFlags & RIVU_CPU_FMA) != 0, kCase.bExpectAvx);
    EXPECT_EQ((uiFlags & RIVU_CPU_AVX2) != 0, kCase.bExpectAvx);
    EXPECT_EQ(cCpu.iXgetbvCalls > 0, kCase.bExpectXgetbv);
    // SSE4.2 does not depend on the YMM state, so it must survive in the rows that lose AVX.
    EXPECT_TRUE(uiFlags & RIVU_CPU_SSE42);
  }
}

TEST(CpuFeatures, VendorAndModelRules) {
  int32_t iLogical = -1;
  FakeCpuId cIntel = IntelCpu(kEcxBasic);
  const uint32_t uiIntel = RivuCpuFeatureDetect(cIntel, &iLogical);
  EXPECT_EQ(uiIntel & 0xF0000000, RIVU_CPU_CACHELINE_64);
  EXPECT_TRUE(uiIntel & RIVU_CPU_HTT);
  EXPECT_EQ(iLogical, 8);  // leaf 4 replaces leaf 1's count for Intel

  // Family 6, model 14 (Core Duo): SSE2 and SSE3 are cleared.
  FakeCpuId cCoreDuo = IntelCpu(kEcxBasic, 0x000006E8);
  const uint32_t uiCoreDuo = RivuCpuFeatureDetect(cCoreDuo, nullptr);
  EXPECT_FALSE(uiCoreDuo & (RIVU_CPU_SSE2 | RIVU_CPU_SSE3));
  EXPECT_TRUE(uiCoreDuo & RIVU_CPU_SSSE3);

  // AMD: no cache-line bit, HTT count from leaf 1, 3DNow! and MMX
  // extensions from the extended leaf.
  FakeCpuId cAmd = IntelCpu(kEcxBasic);
  // Leaf 4 still says 8 here, so the 16 expected below shows that it is not used for this vendor.
  cAmd.SetVendor("AuthenticAMD", 7);
  // With leaf 1's SSE bit gone, the MMX extensions must come from bit 22 of the extended leaf, and
  // must not bring SSE along.
  cAmd.mLeaves[1][3] &= ~Bit(25);
  cAmd.mLeaves[0x80000000] = {0x80000008u, 0, 0, 0};
  cAmd.mLeaves[0x80000001] = {0, 0, 0, Bit(22) | Bit(31)};
  const uint32_t uiAmd = RivuCpuFeatureDetect(cAmd, &iLogical);
  EXPECT_EQ(uiAmd & 0xF0000000, 0u);
  EXPECT_EQ(iLogical, 16);
  EXPECT_TRUE(uiAmd & RIVU_CPU_MMXEXT);
  EXPECT_TRUE(uiAmd & RIVU_CPU_3DNOW);
  EXPECT_FALSE(uiAmd & RIVU_CPU_SSE);

  // Another vendor: no HTT, no logical count, no cache line.
  FakeCpuId cOther = IntelCpu(kEcxBasic);
  cOther.SetVendor("HygonGenuine", 7);
  // The count still holds 16 from the AMD case, so the 0 expected below must have been written by
  // this call.
  const uint32_t uiOther = RivuCpuFeatureDetect(cOther, &iLogical);
  EXPECT_FALSE(uiOther & (RIVU_CPU_HTT | 0xF0000000));
  EXPECT_EQ(iLogical, 0);

  FakeCpuId cNoCpuId;
  cNoCpuId.bHasCpuId = false;
  EXPECT_EQ(RivuCpuFeatureDetect(cNoCpuId, nullptr), 0u);
  FakeCpuId cNoMmx = IntelCpu(kEcxBasic);
  cNoMmx.mLeaves[1][3] &= ~Bit(23);
  EXPECT_EQ(RivuCpuFeatureDetect(cNoMmx, nullptr), 0u);
  FakeCpuId cNoLeaves = IntelCpu(kEcxBasic);
  // Leaf 1 remains filled in, so a zero word shows that the highest leaf number is obeyed.
  cNoLeaves.SetVendor("GenuineIntel", 0);
  EXPECT_EQ(RivuCpuFeatureDetect(cNoLeaves, nullptr), 0u);
}

// Returns the words of the first line starting with "flags", taking one processor to stand for
// all. The set is empty if the file cannot be opened or has no such line, and the caller then
// skips.
std::set<std::string> CpuInfoFlags() {
  std::ifstream cFile("/proc/cpuinfo");
  std::string sLine;
  while (std::getline(cFile, sLine)) {
    if (sLine.rfind("flags", 0) != 0) continue;
    std::istringstream cWords(sLine.substr(sLine.find(':') + 1));
    std::set<std::string> sFlags;
    for (std::string sWord; cWords >> sWord;) sFlags.insert(sWord);
    return sFlags;
  }
  return {};
}

TEST(CpuFeatures, FlagWordAgreesWithProcCpuinfo) {
  const std::set<std::string> kFlags = CpuInfoFlags();
  if (kFlags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  const uint32_t uiFlags = RivuCpuFeatureDetect(nullptr);
  const std::pair<const char*, uint32_t> kPairs[] = {
      {"mmx", RIVU_CPU_MMX},     {"sse", RIVU_CPU_SSE},         {"ssse3", RIVU_CPU_SSSE3},
      {"sse4_1", RIVU_CPU_SSE41}, {"sse4_2", RIVU_CPU_SSE42},   {"fpu", RIVU_CPU_FPU},
      {"cmov", RIVU_CPU_CMOV},   {"movbe", RIVU_CPU_MOVBE},     {"aes", RIVU_CPU_AES},
      {"avx", RIVU_CPU_AVX},     {"fma", RIVU_CPU_FMA},         {"avx2", RIVU_CPU_AVX2},
  };
  for (const auto& kPair : kPairs) {
    // Comparing presence on both sides catches a flag reported wrongly as well as one missed.
    EXPECT_EQ(kFlags.count(kPair.first) != 0, (uiFlags & kPair.second) != 0) << kPair.first;
  }
  // The model rule may clear SSE2/SSE3 on old processors only.
  if (uiFlags & RIVU_CPU_SSSE3) {
    EXPECT_EQ(kFlags.count("sse2") != 0, (uiFlags & RIVU_CPU_SSE2) != 0);
    // The kernel lists SSE3 under the name "pni".
    EXPECT_EQ(kFlags.count("pni") != 0, (uiFlags & RIVU_CPU_SSE3) != 0);
  }
}

TEST(CpuFeatures, TestOverrideAndLogLine) {
  RivuCpuSetTestOverride(0);
  EXPECT_EQ(RivuCpuFeatureDetect(nullptr), 0u);
  // Later detections in this process must not see the override. The check above is an EXPECT, so
  // this line runs even if it fails.
  RivuCpuClearTestOverride();

  h264enc_test::EncoderLogCapture cLog;
  RivuLogCpuFeatures(cLog.sink(), RIVU_CPU_MMX | RIVU_CPU_SSE2 | RIVU_CPU_CACHELINE_32, 4);
  // Must be an ASSERT, since the next line indexes the first entry.
  ASSERT_EQ(cLog.lines().size(), 1u);
  const std::string& kText = cLog.lines()[0].sText;
  EXPECT_NE(kText.find("CPU (0x20000009) detected: \tHTT:      N, MMX:      Y, MMXEX:    N, SSE:      N, "
                       "SSE2:     Y,"),
            std::string::npos)
      << kText;
  EXPECT_NE(kText.find("3DNOWEX:  N, ALTIVEC:  N,"), std::string::npos);
  EXPECT_NE(kText.find("NUMBER OF LOGIC PROCESSORS ON CHIP: 4, CPU CACHE LINE SIZE (BYTES):        32"),
            std::string::npos);
}

}  // namespace
