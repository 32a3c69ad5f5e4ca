/*
 * Over-allocates with calloc, moves the start up to an aligned address and stores the shift in the
 * byte before it, from which AlignedFree finds the block again.
 */
#include "audio_enhancement/source/AlignedMemory.h"

#include <stdlib.h>

extern "C" void* AlignedMalloc(size_t len, size_t alignTo) {
  // The distance to the underlying allocation is kept in one byte.
  if (alignTo < 4 || alignTo > 255) return nullptr;
  if (len > SIZE_MAX - alignTo) return nullptr;
  unsigned char* start = static_cast<unsigned char*>(calloc(1, len + alignTo));
  if (!start) return nullptr;
  const uintptr_t mask = (uintptr_t(1) << IntLog2(static_cast<uint32_t>(alignTo))) - 1;
  // The shift is 1 to alignTo bytes, so the byte before the result is always inside the block. For
  // 16, a start of 0x1008 gives 0x1010 (shift 8) and 0x1010 gives 0x1020 (shift 16).
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(start) + alignTo) & ~mask;
  unsigned char* result = start + (aligned - reinterpret_cast<uintptr_t>(start));
  result[-1] = static_cast<unsigned char>(result - start);
  return result;
}

extern "C" void AlignedFree(void* p) {
  if (!p) return;
  unsigned char* block = static_cast<unsigned char*>(p);
  free(block - block[-1]);
}

extern "C" uint32_t IntLog2(uint32_t i) {
  uint32_t log = 0;
  while (i >>= 1) ++log;
  return log;
}

extern "C" void* PlainMalloc(size_t len) { return malloc(len); }

extern "C" void PlainFree(void* p) { free(p); }
