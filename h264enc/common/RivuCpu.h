#pragma once

// Processor feature detection. The flag word selects the SIMD variants of
// every function table and carries the cache-line size the aligned
// allocator uses.

#include <cstdint>

#include "h264enc/wrapper/RivuEncoderLog.h"

namespace RivuCommon {

enum : uint32_t {
  RIVU_CPU_MMX = 0x00000001,
  RIVU_CPU_MMXEXT = 0x00000002,
  RIVU_CPU_SSE = 0x00000004,
  RIVU_CPU_SSE2 = 0x00000008,
  RIVU_CPU_SSE3 = 0x00000010,
  RIVU_CPU_SSE41 = 0x00000020,
  RIVU_CPU_3DNOW = 0x00000040,
  RIVU_CPU_3DNOWEXT = 0x00000080,
  RIVU_CPU_ALTIVEC = 0x00000100,
  RIVU_CPU_SSSE3 = 0x00000200,
  RIVU_CPU_SSE42 = 0x00000400,
  RIVU_CPU_AVX = 0x00000800,
  RIVU_CPU_FPU = 0x00001000,
  RIVU_CPU_HTT = 0x00002000,
  RIVU_CPU_CMOV = 0x00004000,
  RIVU_CPU_MOVBE = 0x00008000,
  RIVU_CPU_AES = 0x00010000,
  RIVU_CPU_FMA = 0x00020000,
  RIVU_CPU_AVX2 = 0x00040000,
  RIVU_CPU_CACHELINE_16 = 0x10000000,
  RIVU_CPU_CACHELINE_32 = 0x20000000,
  RIVU_CPU_CACHELINE_64 = 0x40000000,
  RIVU_CPU_CACHELINE_128 = 0x80000000,
};

// Where the detection reads the processor: the real instructions, or raw
// register values in tests.
class ICpuIdSource {
 public:
  virtual ~ICpuIdSource() = default;
  // False when the processor has no CPUID instruction.
  virtual bool HasCpuId() = 0;
  // EAX, EBX, ECX, EDX of `uiLeaf` (sub-leaf `uiSubLeaf`).
  virtual void CpuId(uint32_t uiLeaf, uint32_t uiSubLeaf, uint32_t uiRegs[4]) = 0;
  // XCR0; only asked when the processor reports OSXSAVE.
  virtual uint64_t Xgetbv0() = 0;
};

// The flag word from `rSource`; *pLogicalProcessors (may be null) receives
// the logical processor count (0 without HTT).
uint32_t RivuCpuFeatureDetect(ICpuIdSource& rSource, int32_t* pLogicalProcessors);
// The same from this processor, unless a test override is set.
uint32_t RivuCpuFeatureDetect(int32_t* pLogicalProcessors);

// Test-only, process-wide: while set, RivuCpuFeatureDetect(int32_t*)
// answers `uiFlags` (0 forces every portable routine).
void RivuCpuSetTestOverride(uint32_t uiFlags);
void RivuCpuClearTestOverride();

// Cache-line size the flag word carries: 128, 64, 32, or 16 when none.
int32_t RivuCacheLineSize(uint32_t uiFlags);

// The Info line naming every feature.
void RivuLogCpuFeatures(RivuEnc::SRivuLogSink* pLogSink, uint32_t uiFlags, int32_t iLogicalProcessors);

}  // namespace RivuCommon
