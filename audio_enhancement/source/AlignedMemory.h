#pragma once

// The library's allocator: every module allocates its instance and buffers
// through it, zeroed and aligned, once at creation. Plain C functions, no
// state; any thread.

#include <stddef.h>
#include <stdint.h>

extern "C" {

// `len` zeroed bytes at an address aligned to 2^floor(log2(alignTo)); the
// byte just before it holds the distance to the underlying allocation.
// alignTo must be 4..255 (the library asks for 16); anything else, or a
// size that overflows, gives null. Release with AlignedFree.
void* AlignedMalloc(size_t len, size_t alignTo);
// Frees an AlignedMalloc block; null is ignored.
void AlignedFree(void* p);
// floor(log2(i)); i must be non-zero (0 gives 0).
uint32_t IntLog2(uint32_t i);
// Unaligned allocation and its free (null ignored).
void* PlainMalloc(size_t len);
void PlainFree(void* p);

}  // extern "C"
