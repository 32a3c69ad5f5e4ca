/*
 * Answers processor queries from two atomics, each holding a set value or 0 for the default. A 0
 * is resolved at the time of the call, so setting 0 or a registry reset brings the default back.
 */
#include "compat/src/SystemInfo.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "compat/src/VirtualDevices.h"
#include "kzplat/src/Clock.h"

namespace {

std::atomic<DWORD> systemInfoProcessorCount{0};
std::atomic<uint64_t> systemInfoTimeStampMHz{0};

uint64_t machineCounterMHz() {
  static const uint64_t mhz = [] {
    uint64_t value = 0;
    if (FILE* f = std::fopen("/proc/cpuinfo", "r")) {
      char line[256];
      while (value == 0 && std::fgets(line, sizeof(line), f)) {
        if (std::strncmp(line, "cpu MHz", 7) != 0) continue;
        const char* colon = std::strchr(line, ':');
        if (colon) value = static_cast<uint64_t>(std::strtod(colon + 1, nullptr) + 0.5);
      }
      std::fclose(f);
    }
    return value ? value : uint64_t(2000);
  }();
  return mhz;
}

[[maybe_unused]] const bool systemInfoResetHookAdded = [] {
  compat::vdev::addResetHook([] {
    systemInfoProcessorCount = 0;
    systemInfoTimeStampMHz = 0;
  });
  return true;
}();

}  // namespace

void GetNativeSystemInfo(SYSTEM_INFO* info) {
  if (!info) return;
  std::memset(info, 0, sizeof(*info));
  DWORD count = systemInfoProcessorCount.load();
  if (count == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    count = online > 0 ? static_cast<DWORD>(online) : 1;
  }
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwPageSize = 4096;
  info->dwAllocationGranularity = 65536;
  info->dwNumberOfProcessors = count;
  // One bit per processor: 4 gives (1 << 4) - 1 = 0xF. From 64 up the full mask is used instead,
  // as shifting a 64-bit value by its whole width is undefined.
  info->dwActiveProcessorMask = count >= 64 ? ~uintptr_t(0) : (uintptr_t(1) << count) - 1;
}

namespace compat {

unsigned long long __rdtsc() {
  const uint64_t mhz = systemInfoTimeStampMHz.load();
  return KZPLAT::currentTimeUs() * (mhz ? mhz : machineCounterMHz());
}

namespace sysinfo {
void setProcessorCount(DWORD count) { systemInfoProcessorCount = count; }
void setTimeStampMHz(uint64_t mhz) { systemInfoTimeStampMHz = mhz; }
}  // namespace sysinfo
}  // namespace compat
