/*
 * Supplies capability detection with live readings of this x86 machine through CPUID, the
 * time-stamp counter, sysconf and libavutil; the one shared probe holds no state.
 */
#include "service/src/capability/CapabilityProbe.h"

#include <cpuid.h>
#include <unistd.h>
#include <x86intrin.h>

#include <chrono>
#include <cstring>
#include <thread>

extern "C" {
#include <libavutil/cpu.h>
}

namespace KZSERVICE {

namespace {

class SystemCapabilityProbe : public CapabilityProbe {
 public:
  std::string cpuNamePiece() override {
    unsigned int regs[4] = {0, 0, 0, 0};
    if (__get_cpuid(0x80000004, &regs[0], &regs[1], &regs[2], &regs[3]) == 0) return std::string();
    char bytes[sizeof(regs)];
    memcpy(bytes, regs, sizeof(bytes));
    // The 16 register bytes may contain no NUL, so the length search is bounded.
    return std::string(bytes, strnlen(bytes, sizeof(bytes)));
  }
  uint64_t readTimeStampCounter() override { return __rdtsc(); }
  // A measurement interval, not a synchronisation: the counter runs while
  // the thread waits.
  void sleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  int logicalProcessorCount() override {
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; falling back to 1 keeps a product of frequency and processor
    // count from turning negative.
    return count > 0 ? static_cast<int>(count) : 1;
  }
  int cpuFlags() override { return av_get_cpu_flags(); }
};

}  // namespace

CapabilityProbe& systemCapabilityProbe() {
  static SystemCapabilityProbe probe;
  return probe;
}

}  // namespace KZSERVICE
