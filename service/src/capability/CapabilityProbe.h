#pragma once

#include <cstdint>
#include <string>

namespace KZSERVICE {

// What capability detection reads of the processor and the operating
// system, behind one seam so that tests can stand a fake in its place.
// Detection calls it on the thread that builds the codec resource manager.
class CapabilityProbe {
 public:
  virtual ~CapabilityProbe() = default;
  // The 16 bytes that CPUID leaf 0x80000004 gives (the third piece of the
  // processor name string), up to the first NUL.
  virtual std::string cpuNamePiece() = 0;
  // The processor's time-stamp counter.
  virtual uint64_t readTimeStampCounter() = 0;
  // Waits while the time-stamp counter runs (the frequency measurement).
  virtual void sleepMs(uint32_t ms) = 0;
  // Number of logical processors.
  virtual int logicalProcessorCount() = 0;
  // libavutil's x86 extension flags (av_get_cpu_flags).
  virtual int cpuFlags() = 0;
};

// The probe of this machine. Any thread.
CapabilityProbe& systemCapabilityProbe();

}  // namespace KZSERVICE
