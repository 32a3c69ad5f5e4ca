#pragma once

// The small kernels of the function table's general group.

#include <cstdint>

namespace RivuCommon {

using PSetMemZeroFunc = void (*)(void* pDst, int32_t iSize);

// Zero fill of `iSize` bytes (the slot's size rule: a multiple of 8 or 64).
void RivuSetMemZero_c(void* pDst, int32_t iSize);

// Non-temporal prefetch of one address; no effect on results.
inline void RivuPrefetchNta(const void* pAddress) { __builtin_prefetch(pAddress, 0, 0); }

// Makes the x87 unit usable again after SIMD work. No kernel of this build
// touches the MMX registers, so there is nothing to reset.
inline void RivuEmms() {}

}  // namespace RivuCommon
