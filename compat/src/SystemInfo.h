#pragma once

// The machine as the device layer asks about it: the processor count and
// the processor's time-stamp counter. The counter runs on the platform clock
// (KZPLAT::currentTimeUs) at a set rate, so that a rate measured over a
// Sleep is exact under a manual test clock. Any thread; both settings go
// back to their defaults at compat::vdev::reset().

#include <cstdint>

#include "compat/src/WinTypes.h"

#define PROCESSOR_ARCHITECTURE_AMD64 9

typedef struct _SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  uintptr_t dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
} SYSTEM_INFO;

// dwNumberOfProcessors: the logical processors (the machine's online ones
// unless a test set a count).
void GetNativeSystemInfo(SYSTEM_INFO* info);

namespace compat {

// The time-stamp counter: platform-clock microseconds times the rate in MHz.
// Named as the compiler intrinsic it stands for; callers name it through
// this namespace, which keeps it apart from the intrinsic headers.
unsigned long long __rdtsc();

namespace sysinfo {
// 0 restores the machine's own count.
void setProcessorCount(DWORD count);
// The counter's rate; 0 restores the default (the first "cpu MHz" of
// /proc/cpuinfo, else 2000).
void setTimeStampMHz(uint64_t mhz);
}  // namespace sysinfo
}  // namespace compat
