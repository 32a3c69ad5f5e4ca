#pragma once

// What the processor offers, read once with CPUID while the module loads and
// only read afterwards, so any thread may ask without a lock.

#include <cstdint>
#include <string>
#include <vector>

namespace WinNMedia {

struct CpuidLeaf {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

// Answers CPUID for (leaf, sub-leaf). The process-wide instance executes the
// instruction; tests hand in recorded or made-up leaves.
using CpuidReader = CpuidLeaf (*)(uint32_t leaf, uint32_t subLeaf, void* context);

class CpuFeatures {
 public:
  // Reads the running processor.
  CpuFeatures();
  explicit CpuFeatures(CpuidReader reader, void* context = nullptr);

  // The process-wide instance, filled during static initialisation.
  static const CpuFeatures& Instance();

  bool HasAVX2() const { return (leaf7Ebx & (1u << 5)) != 0; }
  bool HasSSSE3() const { return (leaf1Ecx & (1u << 9)) != 0; }

  int highestStandardLeaf = 0;
  uint32_t highestExtendedLeaf = 0;
  std::string vendor;
  std::string processorName;
  bool isIntel = false;
  bool isAMD = false;
  uint32_t leaf1Ecx = 0;
  uint32_t leaf1Edx = 0;
  uint32_t leaf7Ebx = 0;
  uint32_t leaf7Ecx = 0;
  uint32_t extendedEcx = 0;
  uint32_t extendedEdx = 0;
  std::vector<CpuidLeaf> standardLeaves;
  std::vector<CpuidLeaf> extendedLeaves;

  // A reader can claim any highest leaf; real processors stay far below.
  static constexpr uint32_t kMaxLeavesKept = 256;

 private:
  void Read(CpuidReader reader, void* context);
};

// Of the process-wide instance.
bool IsAVX2Supported();
bool CpuHasSSSE3();

}  // namespace WinNMedia
