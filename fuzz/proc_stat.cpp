// The /proc readers of the resource monitor on arbitrary text: no crash, no
// read out of bounds, and a refused text leaves the outputs untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kzplat/src/SysResMonitor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  KZPLAT::SysCpuTimes times{};
  times.idle = 7;
  if (!KZPLAT::parseProcStatCpu(text, 100, &times) && times.idle != 7) std::abort();
  uint64_t process = 11;
  if (!KZPLAT::parseProcSelfStatTimes(text, 100, &process) && process != 11) std::abort();
  uint64_t workingSet = 13;
  if (!KZPLAT::parseProcStatusWorkingSet(text, &workingSet) && workingSet != 13) std::abort();
  return 0;
}
