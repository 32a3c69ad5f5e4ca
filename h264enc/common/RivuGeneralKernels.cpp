/*
 * Portable zero fill with the PSetMemZeroFunc signature.
 */
#include "h264enc/common/RivuGeneralKernels.h"

#include <cstring>

namespace RivuCommon {

void RivuSetMemZero_c(void* pDst, int32_t iSize) {
  // A negative size would turn huge as size_t.
  if (iSize > 0) memset(pDst, 0, static_cast<size_t>(iSize));
}

}  // namespace RivuCommon
