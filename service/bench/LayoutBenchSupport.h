#pragma once

// Shared by the layout benchmarks: a processor probe that answers at once,
// so that the codec resources are built without measuring this machine.

#include <cstdint>
#include <string>

#include "service/src/capability/CapabilityProbe.h"

namespace layoutbench {

class QuietProbe : public KZSERVICE::CapabilityProbe {
 public:
  std::string cpuNamePiece() override { return "3.60GHz"; }
  uint64_t readTimeStampCounter() override { return 1000; }
  void sleepMs(uint32_t) override {}
  int logicalProcessorCount() override { return 8; }
  int cpuFlags() override { return 0x8000 | 0x200 | 0x10; }
};

}  // namespace layoutbench
