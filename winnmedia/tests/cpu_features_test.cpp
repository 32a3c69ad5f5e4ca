/*
 * Checks how CpuFeatures turns raw CPUID leaves into vendor, name and feature flags. FakeCpu holds
 * a table of leaves and hands its read function to the constructor, so a test fills the table
 * first and then calls features(). The last test uses the real processor instead.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "winnmedia/src/CpuFeatures.h"

namespace {

// A processor made of recorded leaves; leaves it lacks read as zeros, as the
// instruction gives for leaves above the highest.
struct FakeCpu {
  std::map<uint32_t, WinNMedia::CpuidLeaf> leaves;
  int reads = 0;

  // Static so that it fits a plain function pointer; the context argument carries the FakeCpu.
  static WinNMedia::CpuidLeaf read(uint32_t leaf, uint32_t subLeaf, void* context) {
    auto* cpu = static_cast<FakeCpu*>(context);
    ++cpu->reads;
    auto it = cpu->leaves.find(leaf);
    return subLeaf == 0 && it != cpu->leaves.end() ? it->second : WinNMedia::CpuidLeaf{};
  }

  // CPUID spreads the vendor over EBX, EDX, ECX in that order: "Genu", "ineI", "ntel". The array
  // type accepts only literals of exactly 12 letters plus the terminator.
  void vendor(const char (&name)[13], uint32_t highest) {
    WinNMedia::CpuidLeaf l0;
    l0.eax = highest;
    std::memcpy(&l0.ebx, name, 4);
    std::memcpy(&l0.edx, name + 4, 4);
    std::memcpy(&l0.ecx, name + 8, 4);
    leaves[0] = l0;
  }

  // The 48 name bytes over leaves 0x80000002..4 (zero-padded).
  void name(const std::string& text) {
    char bytes[48] = {};
    std::memcpy(bytes, text.data(), std::min<size_t>(text.size(), 48));
    leaves[0x80000000u].eax = 0x80000004u;
    for (int i = 0; i < 3; ++i) {
      WinNMedia::CpuidLeaf l;
      // Relies on CpuidLeaf being 16 bytes laid out as EAX, EBX, ECX, EDX, the order in which the
      // name is stored.
      std::memcpy(&l, bytes + 16 * i, 16);
      leaves[0x80000002u + i] = l;
    }
  }

  WinNMedia::CpuFeatures features() { return WinNMedia::CpuFeatures(&FakeCpu::read, this); }
};

}  // namespace

// Both feature bits are set in every case, so only the highest leaf decides. With 6, leaves 0 to 6
// are kept, seven in all, and AVX2 reads false despite its bit in leaf 7.
TEST(CpuFeaturesTest, FeatureBitsFollowTheHighestLeaf) {
  struct Case {
    const char* what;
    uint32_t highest;
    bool avx2;
    bool ssse3;
  } cases[] = {
      {"leaf 7 offered", 7, true, true},
      {"highest leaf 6: leaf 7 is not read", 6, false, true},
      {"only leaf 0", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeCpu cpu;
    cpu.vendor("GenuineIntel", c.highest);
    cpu.leaves[1].ecx = 1u << 9;
    cpu.leaves[7].ebx = 1u << 5;
    const WinNMedia::CpuFeatures f = cpu.features();
    EXPECT_EQ(c.avx2, f.HasAVX2());
    EXPECT_EQ(c.ssse3, f.HasSSSE3());
    EXPECT_EQ(c.highest + 1, f.standardLeaves.size());
    EXPECT_TRUE(f.isIntel);
    EXPECT_FALSE(f.isAMD);
  }
}

// A 48-byte name fills the three leaves with no zero byte, so the reader must also stop at the end
// of the buffer.
TEST(CpuFeaturesTest, ProcessorNameEndsAtItsFirstZeroByte) {
  const std::string full48 = "Made-Up Processor Name Exactly Forty-Eight Bytes";
  ASSERT_EQ(48u, full48.size());
  const std::string short47 = full48.substr(0, 47);
  for (const std::string& name : {short47, full48, std::string("Short")}) {
    FakeCpu cpu;
    cpu.vendor("AuthenticAMD", 1);
    cpu.name(name);
    cpu.leaves[0x80000001u].ecx = 0xABCDu;
    const WinNMedia::CpuFeatures f = cpu.features();
    EXPECT_EQ(name, f.processorName);
    EXPECT_TRUE(f.isAMD);
    EXPECT_EQ(0x80000004u, f.highestExtendedLeaf);
    EXPECT_EQ(5u, f.extendedLeaves.size());
    EXPECT_EQ(0xABCDu, f.extendedEcx);
  }
}

TEST(CpuFeaturesTest, UnknownVendorClearsBothVendorFlags) {
  FakeCpu cpu;
  cpu.vendor("SomeOtherCPU", 7);
  const WinNMedia::CpuFeatures f = cpu.features();
  EXPECT_EQ("SomeOtherCPU", f.vendor);
  EXPECT_FALSE(f.isIntel);
  EXPECT_FALSE(f.isAMD);
  // No extended leaf was recorded, so 0x80000000 reads as zeros and offers no name leaves.
  EXPECT_TRUE(f.processorName.empty());
}

// A reader that claims absurd highest leaves is not followed to the end.
TEST(CpuFeaturesTest, ClaimedLeafCountsAreBounded) {
  FakeCpu cpu;
  // Taken literally, each of the two ranges would hold 2^31 leaves, and the extended one ends at
  // the largest 32-bit value, where a counter wraps to 0.
  cpu.vendor("GenuineIntel", 0x7FFFFFFFu);
  cpu.leaves[0x80000000u].eax = 0xFFFFFFFFu;
  const WinNMedia::CpuFeatures f = cpu.features();
  EXPECT_EQ(WinNMedia::CpuFeatures::kMaxLeavesKept, f.standardLeaves.size());
  EXPECT_EQ(WinNMedia::CpuFeatures::kMaxLeavesKept, f.extendedLeaves.size());
}

TEST(CpuFeaturesTest, ProcessWideInstanceReadsThisProcessor) {
  const WinNMedia::CpuFeatures& f = WinNMedia::CpuFeatures::Instance();
  EXPECT_EQ(f.HasSSSE3(), WinNMedia::CpuHasSSSE3());
  EXPECT_EQ(f.HasAVX2(), WinNMedia::IsAVX2Supported());
#if defined(__x86_64__)
  __builtin_cpu_init();
  EXPECT_EQ(__builtin_cpu_supports("ssse3") != 0, WinNMedia::CpuHasSSSE3());
  EXPECT_EQ(12u, f.vendor.size());
#endif
}
