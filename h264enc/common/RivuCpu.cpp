/*
 * Turns CPUID answers into a word of feature flags and a logical processor count. The detection
 * works on an abstract CPUID source, so the same decisions can run on the real processor or on
 * made-up register values; the one-argument overload supplies the real one. A process-wide
 * override, held in two atomics, can replace the resulting flags but not the processor count. The
 * cache line size travels inside the flags and is read back from them, also for the log line.
 */
#include "h264enc/common/RivuCpu.h"

#include <cpuid.h>

#include <atomic>
#include <cstring>

namespace RivuCommon {

namespace {

// Positions in the register array that CpuId fills. They are used both as output operands and to
// pick feature words.
enum { EAX = 0, EBX = 1, ECX = 2, EDX = 3 };

constexpr uint32_t Bit(int iBit) { return 1u << iBit; }

class CProcessorCpuId final : public ICpuIdSource {
 public:
  bool HasCpuId() override { return __get_cpuid_max(0, nullptr) != 0; }
  void CpuId(uint32_t uiLeaf, uint32_t uiSubLeaf, uint32_t uiRegs[4]) override {
    // The sub-leaf is passed explicitly because leaves 4 and 7 read it from ECX, which would
    // otherwise hold a leftover value.
    __cpuid_count(uiLeaf, uiSubLeaf, uiRegs[EAX], uiRegs[EBX], uiRegs[ECX], uiRegs[EDX]);
  }
  uint64_t Xgetbv0() override {
    uint32_t uiLow = 0;
    uint32_t uiHigh = 0;
    // ECX = 0 selects XCR0, returned in EDX:EAX. The caller must have seen OSXSAVE first.
    __asm__ volatile("xgetbv" : "=a"(uiLow), "=d"(uiHigh) : "c"(0));
    return (static_cast<uint64_t>(uiHigh) << 32) | uiLow;
  }
};

std::atomic<bool> g_bCpuOverride{false};
std::atomic<uint32_t> g_uiCpuOverrideFlags{0};

bool VendorIs(const char* pVendor, const char* pName) { return strcmp(pVendor, pName) == 0; }

}  // namespace

uint32_t RivuCpuFeatureDetect(ICpuIdSource& rSource, int32_t* pLogicalProcessors) {
  // Zero is stored before any early return, so the count is defined even when nothing can be
  // detected; it then means unknown.
  if (pLogicalProcessors != nullptr) *pLogicalProcessors = 0;
  if (!rSource.HasCpuId()) return 0;
  uint32_t uiRegs[4] = {};
  rSource.CpuId(0, 0, uiRegs);
  const uint32_t uiMaxLeaf = uiRegs[EAX];
  if (uiMaxLeaf == 0) return 0;
  // Twelve characters and a terminator. The vendor text comes in the order EBX, EDX, ECX, for
  // example "Genu", "ineI", "ntel".
  char szVendor[13] = {};
  memcpy(szVendor, &uiRegs[EBX], 4);
  memcpy(szVendor + 4, &uiRegs[EDX], 4);
  memcpy(szVendor + 8, &uiRegs[ECX], 4);
  const bool bIntel = VendorIs(szVendor, "GenuineIntel");
  const bool bAmd = VendorIs(szVendor, "AuthenticAMD");
  const bool bCyrix = VendorIs(szVendor, "CyrixInstead");

  rSource.CpuId(1, 0, uiRegs);
  const uint32_t uiSignature = uiRegs[EAX];
  const uint32_t uiMisc = uiRegs[EBX];
  const uint32_t uiEcx = uiRegs[ECX];
  const uint32_t uiEdx = uiRegs[EDX];
  // Without MMX the result is 0 as a whole; even the FPU and CMOV bits are not reported.
  if ((uiEdx & Bit(23)) == 0) return 0;

  uint32_t uiFlags = RIVU_CPU_MMX;
  if (uiEdx & Bit(25)) uiFlags |= RIVU_CPU_MMXEXT | RIVU_CPU_SSE;
  if (uiEdx & Bit(26)) uiFlags |= RIVU_CPU_SSE2;
  if (uiEcx & Bit(0)) uiFlags |= RIVU_CPU_SSE3;
  if (uiEcx & Bit(19)) uiFlags |= RIVU_CPU_SSE41;
  if (uiEcx & Bit(9)) uiFlags |= RIVU_CPU_SSSE3;
  if (uiEcx & Bit(20)) uiFlags |= RIVU_CPU_SSE42;
  if (uiEdx & Bit(0)) uiFlags |= RIVU_CPU_FPU;
  if (uiEdx & Bit(15)) uiFlags |= RIVU_CPU_CMOV;
  if (uiEcx & Bit(22)) uiFlags |= RIVU_CPU_MOVBE;
  if (uiEcx & Bit(25)) uiFlags |= RIVU_CPU_AES;
  const bool bHtt = (uiEdx & Bit(28)) != 0 && (bIntel || bAmd);
  if (bHtt) uiFlags |= RIVU_CPU_HTT;

  // XGETBV faults unless the operating system enabled it (OSXSAVE); the
  // YMM state must be saved by the system (XCR0 bits 1 and 2) for AVX.
  const bool bOsxsave = (uiEcx & Bit(27)) != 0;
  const bool bYmmEnabled = bOsxsave && (rSource.Xgetbv0() & 0x6) == 0x6;
  if (bYmmEnabled && (uiEcx & Bit(28))) {
    uiFlags |= RIVU_CPU_AVX;
    if (uiEcx & Bit(12)) uiFlags |= RIVU_CPU_FMA;
  }
  // Leaf 7 is asked for only if the processor reports it, as a leaf beyond the maximum can return
  // unrelated data. AVX2 also needs the AVX flag, and so the system's YMM support.
  if (uiMaxLeaf >= 7 && (uiFlags & RIVU_CPU_AVX)) {
    uint32_t uiLeaf7[4] = {};
    rSource.CpuId(7, 0, uiLeaf7);
    if (uiLeaf7[EBX] & Bit(5)) uiFlags |= RIVU_CPU_AVX2;
  }

  if (bAmd) {
    uint32_t uiExt[4] = {};
    rSource.CpuId(0x80000000, 0, uiExt);
    // The extended range has its own maximum, which must be checked before its feature leaf is
    // read.
    if (uiExt[EAX] >= 0x80000001) {
      rSource.CpuId(0x80000001, 0, uiExt);
      if (uiExt[EDX] & Bit(22)) uiFlags |= RIVU_CPU_MMXEXT;
      if (uiExt[EDX] & Bit(31)) uiFlags |= RIVU_CPU_3DNOW;
    }
  }

  if (bIntel) {
    // For signature 0x6D8 this gives family 6 and model 13, which loses SSE2 and SSE3 below. For
    // 0x906EA the extended model 9 joins 14 to make 158, which keeps them.
    const uint32_t uiFamily = ((uiSignature >> 8) & 0xF) + ((uiSignature >> 20) & 0xFF);
    const uint32_t uiModel = ((uiSignature >> 4) & 0xF) | ((uiSignature >> 12) & 0xF0);
    // These early Core models run SSE2/SSE3 code slower than MMX code.
    if (uiFamily == 6 && (uiModel == 9 || uiModel == 13 || uiModel == 14)) {
      uiFlags &= ~(RIVU_CPU_SSE2 | RIVU_CPU_SSE3);
    }
  }

  if (pLogicalProcessors != nullptr && bHtt) {
    // The count from leaf 1 is the fallback. On Intel, leaf 4 replaces it when it describes a
    // cache: its field holds the number minus one, so 7 means 8.
    int32_t iCount = static_cast<int32_t>((uiMisc >> 16) & 0xFF);
    if (bIntel && uiMaxLeaf > 3) {
      uint32_t uiLeaf4[4] = {};
      rSource.CpuId(4, 0, uiLeaf4);
      if (uiLeaf4[EAX] != 0) iCount = static_cast<int32_t>((uiLeaf4[EAX] >> 26) & 0x3F) + 1;
    }
    *pLogicalProcessors = iCount;
  }

  // Other vendors leave without a cache line flag, for which RivuCacheLineSize answers 16.
  if (!bIntel && !bCyrix) return uiFlags;
  // The field counts units of 8 bytes, so 8 means a 64-byte line. Sizes without a flag are left
  // out.
  switch (((uiMisc >> 8) & 0xFF) * 8) {
    case 16: uiFlags |= RIVU_CPU_CACHELINE_16; break;
    case 32: uiFlags |= RIVU_CPU_CACHELINE_32; break;
    case 64: uiFlags |= RIVU_CPU_CACHELINE_64; break;
    case 128: uiFlags |= RIVU_CPU_CACHELINE_128; break;
    default: break;
  }
  return uiFlags;
}

uint32_t RivuCpuFeatureDetect(int32_t* pLogicalProcessors) {
  CProcessorCpuId cProcessor;
  // Detection runs even under an override, so the processor count is still that of the real
  // machine.
  const uint32_t uiFlags = RivuCpuFeatureDetect(cProcessor, pLogicalProcessors);
  if (g_bCpuOverride.load(std::memory_order_acquire)) return g_uiCpuOverrideFlags.load(std::memory_order_relaxed);
  return uiFlags;
}

void RivuCpuSetTestOverride(uint32_t uiFlags) {
  // The flags are stored before the release store of the switch. A reader that sees the switch on
  // through its acquire load therefore also sees these flags.
  g_uiCpuOverrideFlags.store(uiFlags, std::memory_order_relaxed);
  g_bCpuOverride.store(true, std::memory_order_release);
}

void RivuCpuClearTestOverride() { g_bCpuOverride.store(false, std::memory_order_release); }

// Tests from the largest size down, so the largest wins if several flags are set.
int32_t RivuCacheLineSize(uint32_t uiFlags) {
  if (uiFlags & RIVU_CPU_CACHELINE_128) return 128;
  if (uiFlags & RIVU_CPU_CACHELINE_64) return 64;
  if (uiFlags & RIVU_CPU_CACHELINE_32) return 32;
  return 16;
}

void RivuLogCpuFeatures(RivuEnc::SRivuLogSink* pLogSink, uint32_t uiFlags, int32_t iLogicalProcessors) {
  // Gives one letter per flag. The calls below must stay in the order of the labels in the format
  // text, as nothing else ties them together.
  auto yn = [uiFlags](uint32_t uiFlag) { return (uiFlags & uiFlag) ? 'Y' : 'N'; };
  lumo_encoder_trace(pLogSink, RivuEnc::RIVU_LOG_LEVEL_INFO,
                     "CPU (0x%x) detected: \tHTT:      %c, MMX:      %c, MMXEX:    %c, SSE:      %c, SSE2:     %c, "
                     "SSE3:     %c, SSSE3:    %c, SSE4.1:   %c, SSE4.2:   %c, AVX:      %c, FMA:      %c, X87-FPU:  "
                     "%c, 3DNOW:    %c, 3DNOWEX:  %c, ALTIVEC:  %c, CMOV:     %c, MOVBE:    %c, AES:      %c, "
                     "NUMBER OF LOGIC PROCESSORS ON CHIP: %d, CPU CACHE LINE SIZE (BYTES):        %d",
                     uiFlags, yn(RIVU_CPU_HTT), yn(RIVU_CPU_MMX), yn(RIVU_CPU_MMXEXT), yn(RIVU_CPU_SSE),
                     yn(RIVU_CPU_SSE2), yn(RIVU_CPU_SSE3), yn(RIVU_CPU_SSSE3), yn(RIVU_CPU_SSE41), yn(RIVU_CPU_SSE42),
                     yn(RIVU_CPU_AVX), yn(RIVU_CPU_FMA), yn(RIVU_CPU_FPU), yn(RIVU_CPU_3DNOW), yn(RIVU_CPU_3DNOWEXT),
                     yn(RIVU_CPU_ALTIVEC), yn(RIVU_CPU_CMOV), yn(RIVU_CPU_MOVBE), yn(RIVU_CPU_AES), iLogicalProcessors,
                     RivuCacheLineSize(uiFlags));
}

}  // namespace RivuCommon
