/*
 * Turns source samples into resampled output frames with plain C++ loops and decides which kernel
 * variant a resampler runs. For an output frame, the cursor's phase selects a row of taps and its
 * offset the first source frame; the kernel sums tap times sample per channel, then advances the
 * cursor. Because the cursor is updated in place, a later call with the same cursor continues
 * where the previous one stopped. activeKernels settles on one table per process, and pickKernel
 * then maps sample type, channel count and filter length to a function in it.
 */
#include "audio_enhancement/source/ResamplerKernels.h"

namespace AEResample {

namespace {

// 16-bit sums are kept modulo 2^32, exactly as the vector multiply-adds wrap,
// so that the portable and vector kernels agree bit for bit.
inline int16_t rsPortableQ15ToInt16(uint32_t wrappedSum) {
  // The arithmetic shift leaves -65536..65535, twice the 16-bit range, hence the clamp. A sum of
  // 1073741824 gives 32768 and is stored as 32767; a sum of -1 gives -1, since the shift rounds
  // down.
  int32_t v = static_cast<int32_t>(wrappedSum) >> 15;
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// The product fits int32_t even for -32768 times -32768 (2^30); returning it unsigned lets the
// callers' sums wrap without signed overflow.
inline uint32_t rsPortableMul(int16_t a, int16_t b) {
  return static_cast<uint32_t>(static_cast<int32_t>(a) * static_cast<int32_t>(b));
}

// Four lanes, summed as (lane 0 + lane 2) + (lane 1 + lane 3), the order of
// the four-wide vector kernel.
inline float rsPortableDotFloat(const float* h, const float* s, uint32_t n) {
  // n must be a multiple of 4, as there is no tail loop: n = 6 would read up to index 7.
  float acc[4] = {0.f, 0.f, 0.f, 0.f};
  for (uint32_t m = 0; m < n; m += 4) {
    for (uint32_t l = 0; l < 4; ++l) acc[l] += h[m + l] * s[m + l];
  }
  return (acc[0] + acc[2]) + (acc[1] + acc[3]);
}

void rsPortableFloatMono(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const float* src = static_cast<const float*>(a.source);
  const float* coefs = static_cast<const float*>(a.coefs);
  float* out = static_cast<float*>(outv);
  for (uint32_t i = 0; i < count; ++i) {
    out[i] = rsPortableDotFloat(coefs + size_t{c.phase} * a.phaseStride, src + c.offset(), a.filterLen);
    // With upRate 2, stepWhole 1 and stepFrac 1, a cursor at floorOffset 0, phase 0 yields window
    // starts 0, 2, 3: the ceilings of 0, 1.5 and 3.
    c.advance(a);
  }
}

void rsPortableFloatStereo(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const float* src = static_cast<const float*>(a.source);
  const float* coefs = static_cast<const float*>(a.coefs);
  float* out = static_cast<float*>(outv);
  const uint32_t n = 2 * a.filterLen;
  for (uint32_t i = 0; i < count; ++i) {
    const float* h = coefs + size_t{c.phase} * a.phaseStride;
    const float* s = src + 2 * c.offset();
    float acc[4] = {0.f, 0.f, 0.f, 0.f};
    for (uint32_t m = 0; m < n; m += 4) {
      for (uint32_t l = 0; l < 4; ++l) acc[l] += h[m + l] * s[m + l];
    }
    // Taps are stored twice in a row, so even lanes hold left products and odd lanes right ones.
    out[2 * i] = acc[0] + acc[2];
    out[2 * i + 1] = acc[1] + acc[3];
    c.advance(a);
  }
}

void rsPortableFloatMulti(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const float* src = static_cast<const float*>(a.source);
  const float* coefs = static_cast<const float*>(a.coefs);
  float* out = static_cast<float*>(outv);
  const uint32_t p = a.channels;
  for (uint32_t i = 0; i < count; ++i) {
    const float* h = coefs + size_t{c.phase} * a.phaseStride;
    const float* s = src + p * c.offset();
    for (uint32_t ch = 0; ch < p; ++ch) {
      float acc = 0.f;
      for (uint32_t m = 0; m < a.filterLen; ++m) acc += h[m] * s[m * p + ch];
      out[i * p + ch] = acc;
    }
    c.advance(a);
  }
}

void rsPortableInt16Mono(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const int16_t* src = static_cast<const int16_t*>(a.source);
  const int16_t* coefs = static_cast<const int16_t*>(a.coefs);
  int16_t* out = static_cast<int16_t*>(outv);
  for (uint32_t i = 0; i < count; ++i) {
    const int16_t* h = coefs + size_t{c.phase} * a.phaseStride;
    const int16_t* s = src + c.offset();
    uint32_t acc = 0;
    for (uint32_t m = 0; m < a.filterLen; ++m) acc += rsPortableMul(h[m], s[m]);
    out[i] = rsPortableQ15ToInt16(acc);
    c.advance(a);
  }
}

void rsPortableInt16Stereo(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const int16_t* src = static_cast<const int16_t*>(a.source);
  const int16_t* coefs = static_cast<const int16_t*>(a.coefs);
  int16_t* out = static_cast<int16_t*>(outv);
  for (uint32_t i = 0; i < count; ++i) {
    const int16_t* h = coefs + size_t{c.phase} * a.phaseStride;
    const int16_t* s = src + 2 * c.offset();
    uint32_t left = 0, right = 0;
    for (uint32_t m = 0; m < a.filterLen; ++m) {
      left += rsPortableMul(h[2 * m], s[2 * m]);
      right += rsPortableMul(h[2 * m + 1], s[2 * m + 1]);
    }
    out[2 * i] = rsPortableQ15ToInt16(left);
    out[2 * i + 1] = rsPortableQ15ToInt16(right);
    c.advance(a);
  }
}

// Three or more channels: every product is scaled back to Q0 before summing,
// so the sum cannot leave 32 bits.
void rsPortableInt16Multi(const KernelArgs& a, KernelCursor& c, void* outv, uint32_t count) {
  const int16_t* src = static_cast<const int16_t*>(a.source);
  const int16_t* coefs = static_cast<const int16_t*>(a.coefs);
  int16_t* out = static_cast<int16_t*>(outv);
  const uint32_t p = a.channels;
  for (uint32_t i = 0; i < count; ++i) {
    const int16_t* h = coefs + size_t{c.phase} * a.phaseStride;
    const int16_t* s = src + p * c.offset();
    for (uint32_t ch = 0; ch < p; ++ch) {
      int32_t acc = 0;
      for (uint32_t m = 0; m < a.filterLen; ++m) {
        // Shifting before the sum drops each product's fraction, so results can differ from the
        // mono and stereo kernels: two products of 20000 add 0 here, while their joint sum shifted
        // once gives 1.
        acc += (static_cast<int32_t>(h[m]) * static_cast<int32_t>(s[m * p + ch])) >> 15;
      }
      out[i * p + ch] = static_cast<int16_t>(acc > 32767 ? 32767 : (acc < -32768 ? -32768 : acc));
    }
    c.advance(a);
  }
}

// Entries are positional and must follow the field order of KernelTable. The general mono loops
// also fill the 64 and 32 slots, since they read filterLen.
const KernelTable kPortableTable = {
    "portable",
    rsPortableFloatMono,  rsPortableFloatMono,  rsPortableFloatMono,  rsPortableFloatStereo, rsPortableFloatMulti,
    rsPortableInt16Mono,  rsPortableInt16Mono,  rsPortableInt16Mono,  rsPortableInt16Stereo, rsPortableInt16Multi,
};

const KernelTable& rsChooseKernels() {
  if (const KernelTable* t = avx2Kernels()) return *t;
  if (const KernelTable* t = sse2Kernels()) return *t;
  return kPortableTable;
}

}  // namespace

const KernelTable& portableKernels() { return kPortableTable; }

const KernelTable& activeKernels() {
  // The function-local static is initialised once, even with concurrent first callers, so the
  // choice stays the same afterwards.
  static const KernelTable& chosen = rsChooseKernels();
  return chosen;
}

KernelFn pickKernel(const KernelTable& t, bool int16, uint32_t channels, uint32_t filterLen) {
  if (channels == 1) {
    // filterLen must equal the KernelArgs value used later: the vector kernels in these two slots
    // have the length built in and do not check it.
    if (filterLen == 64) return int16 ? t.int16Mono64 : t.floatMono64;
    if (filterLen == 32) return int16 ? t.int16Mono32 : t.floatMono32;
    return int16 ? t.int16Mono : t.floatMono;
  }
  if (channels == 2) return int16 ? t.int16Stereo : t.floatStereo;
  return int16 ? t.int16Multi : t.floatMulti;
}

}  // namespace AEResample
