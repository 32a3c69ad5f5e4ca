#include "h264enc/common/RivuThreadLib.h"

#include <thread>

namespace RivuCommon {

int32_t QueryProcessorCount(int32_t* pNumber) {
  if (pNumber == nullptr) return -1;
  *pNumber = QueryProcessorCount();
  return 0;
}

int32_t QueryProcessorCount() {
  return static_cast<int32_t>(std::thread::hardware_concurrency());
}

}  // namespace RivuCommon
