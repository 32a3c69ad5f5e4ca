#pragma once

// Thin wrappers over the operating system's thread services.

#include <cstdint>

namespace RivuCommon {

// Stores the number of logical processors in *pNumber (0 when the system
// cannot tell); returns 0, or -1 for a null pointer.
int32_t QueryProcessorCount(int32_t* pNumber);
// The same count as the value.
int32_t QueryProcessorCount();

}  // namespace RivuCommon
