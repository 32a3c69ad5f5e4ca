#pragma once

// Inner loops of the polyphase resampler: one portable C++ reference per
// kernel and a vector version per instruction set, chosen once at start-up
// by CPU features. Internal to the resampler (and its tests and benchmarks).

#include <cstddef>
#include <cstdint>

namespace AEResample {

// What every kernel reads; fixed for the life of a resampler instance.
struct KernelArgs {
  const void* source = nullptr;  // source buffer, P channels interleaved, internal sample type
  const void* coefs = nullptr;   // L phases of N taps, each tap stored R times in a row
  uint32_t filterLen = 0;        // N, a multiple of 4 (float) or 8 (16-bit)
  uint32_t channels = 0;         // P
  uint32_t phaseStride = 0;      // N x R coefficients per phase
  uint32_t upRate = 1;           // L
  uint32_t stepWhole = 0;        // M / L: whole input frames per output frame
  uint32_t stepFrac = 0;         // M % L: phase advance per output frame
};

// Where the next output frame's filter window starts. Tracked incrementally
// so the kernels never divide per output frame.
struct KernelCursor {
  ptrdiff_t floorOffset = 0;  // floor(outPos x M / L) - halfLen, as a source buffer frame index
  uint32_t phase = 0;         // (outPos x M) mod L

  // Buffer frame index of the first tap: ceil(outPos x M / L) - halfLen.
  ptrdiff_t offset() const { return floorOffset + (phase != 0 ? 1 : 0); }
  void advance(const KernelArgs& a) {
    uint32_t p = phase + a.stepFrac;
    ptrdiff_t whole = a.stepWhole;
    if (p >= a.upRate) {
      p -= a.upRate;
      ++whole;
    }
    phase = p;
    floorOffset += whole;
  }
};

// Computes `count` output frames (P channels, internal sample type) into
// `out` and advances the cursor past them. The caller guarantees that every
// window lies inside the source buffer.
using KernelFn = void (*)(const KernelArgs& args, KernelCursor& cursor, void* out, uint32_t count);

struct KernelTable {
  const char* name;
  KernelFn floatMono64;
  KernelFn floatMono32;
  KernelFn floatMono;     // any N (multiple of 4)
  KernelFn floatStereo;   // coefficients doubled
  KernelFn floatMulti;    // three or more channels
  KernelFn int16Mono64;
  KernelFn int16Mono32;
  KernelFn int16Mono;     // any N (multiple of 8)
  KernelFn int16Stereo;   // coefficients doubled
  KernelFn int16Multi;    // three or more channels
};

// The plain C++ kernels: the reference every other variant must match.
const KernelTable& portableKernels();
// Vector variants; null when this build or this CPU lacks the instruction set.
const KernelTable* sse2Kernels();
const KernelTable* avx2Kernels();
// The variant in use: the widest the CPU supports, chosen on first use.
// Any thread.
const KernelTable& activeKernels();

// The kernel of a table for an internal sample type (true: 16-bit),
// processing channel count and filter length.
KernelFn pickKernel(const KernelTable& table, bool int16, uint32_t channels, uint32_t filterLen);

// Test seam: the n-th allocation resamplers make from now on (1 = the next,
// counted across threads) fails; 0 turns it off.
void failAllocationForTest(int n);

}  // namespace AEResample
