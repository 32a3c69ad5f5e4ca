#pragma once

// Region kernels behind gfRegionMultiply/gfRegionMultiplyAdd; internal to
// the erasure code. Each instruction-set variant lives in its own source file,
// compiled for that set through function attributes.

#include <cstddef>
#include <cstdint>

#include "kzudp/src/fec/ErasureCode.h"

namespace FEC {

void gfPortableRegionMultiply(const uint8_t* src, uint8_t* dst, uint8_t c, size_t n);
void gfPortableRegionMultiplyAdd(const uint8_t* src, uint8_t* dst, uint8_t c, size_t n);

void gfPortableDotProducts(const uint8_t* const* src, int srcCount, const uint8_t* coeffs,
                           uint8_t* const* dst, int dstCount, size_t n);

// Split tables for every c: t[c][i] = c * i and t[c][16 + i] = c * (i << 4),
// i < 16, so c * x = t[c][x & 15] ^ t[c][16 + (x >> 4)].
struct GfSplitTables {
  alignas(32) uint8_t t[256][32];
};
extern const GfSplitTables kGfSplitTables;
inline const uint8_t* gfSplitTable(uint8_t c) { return kGfSplitTables.t[c]; }

// Bit matrices for every c in the layout of the GF(2) affine instruction:
// byte 7 - i holds the mask of input bits that feed output bit i of c * x.
struct GfAffineTables {
  uint64_t m[256];
};
extern const GfAffineTables kGfAffineTables;

extern const GfRegionKernel kGfKernelPortable;
extern const GfRegionKernel kGfKernelSsse3;
extern const GfRegionKernel kGfKernelAvx2;
extern const GfRegionKernel kGfKernelGfni;

}  // namespace FEC
