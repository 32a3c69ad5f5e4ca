/*
 * Runs CPUID through a replaceable reader and keeps the raw leaves together with the vendor, the
 * processor name and the feature words taken from them. Both constructors go through one Read
 * pass, which learns the highest leaf of a range first and asks for nothing above it. The
 * process-wide instance is built while the module loads, and the two free functions answer from
 * it.
 */
#include "winnmedia/src/CpuFeatures.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace WinNMedia {
namespace {

CpuidLeaf executeCpuid(uint32_t leaf, uint32_t subLeaf, void*) {
  // Starts as zeros, so on another architecture the highest leaf is 0 and no feature bit is set.
  CpuidLeaf r;
#if defined(__x86_64__) || defined(__i386__)
  __cpuid_count(leaf, subLeaf, r.eax, r.ebx, r.ecx, r.edx);
#else
  (void)leaf;
  (void)subLeaf;
#endif
  return r;
}

void appendRegister(std::string* out, uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  out->append(bytes, 4);
}

// Filled while the module loads, before any thread of the layer exists.
[[maybe_unused]] const CpuFeatures& loadedFeatures = CpuFeatures::Instance();

}  // namespace

CpuFeatures::CpuFeatures() { Read(executeCpuid, nullptr); }

CpuFeatures::CpuFeatures(CpuidReader reader, void* context) { Read(reader, context); }

const CpuFeatures& CpuFeatures::Instance() {
  static const CpuFeatures features;
  return features;
}

void CpuFeatures::Read(CpuidReader reader, void* context) {
  const CpuidLeaf leaf0 = reader(0, 0, context);
  highestStandardLeaf = static_cast<int>(leaf0.eax);
  // A highest leaf with the top bit set is negative as an int and counts as no leaves, which also
  // keeps eax + 1 from wrapping to 0.
  const uint32_t standardCount = highestStandardLeaf < 0 ? 0u : std::min<uint32_t>(leaf0.eax + 1u, kMaxLeavesKept);
  for (uint32_t leaf = 0; leaf < standardCount; ++leaf) {
    standardLeaves.push_back(leaf == 0 ? leaf0 : reader(leaf, 0, context));
  }

  // CPUID spells the vendor in the order EBX, EDX, ECX: "Genu", "ineI", "ntel".
  appendRegister(&vendor, leaf0.ebx);
  appendRegister(&vendor, leaf0.edx);
  appendRegister(&vendor, leaf0.ecx);
  isIntel = vendor == "GenuineIntel";
  isAMD = vendor == "AuthenticAMD";

  if (highestStandardLeaf >= 1 && standardLeaves.size() > 1) {
    leaf1Ecx = standardLeaves[1].ecx;
    leaf1Edx = standardLeaves[1].edx;
  }
  // Without leaf 7 its words stay 0 and HasAVX2 answers false.
  if (highestStandardLeaf >= 7 && standardLeaves.size() > 7) {
    leaf7Ebx = standardLeaves[7].ebx;
    leaf7Ecx = standardLeaves[7].ecx;
  }

  const uint32_t extendedBase = 0x80000000u;
  highestExtendedLeaf = reader(extendedBase, 0, context).eax;
  if (highestExtendedLeaf >= extendedBase) {
    // A highest leaf of 0x80000008 gives min(8, 255) + 1 = 9 leaves.
    const uint32_t count = std::min<uint32_t>(highestExtendedLeaf - extendedBase, kMaxLeavesKept - 1) + 1;
    for (uint32_t i = 0; i < count; ++i) extendedLeaves.push_back(reader(extendedBase + i, 0, context));
  }
  if (highestExtendedLeaf >= 0x80000001u && extendedLeaves.size() > 1) {
    extendedEcx = extendedLeaves[1].ecx;
    extendedEdx = extendedLeaves[1].edx;
  }
  if (highestExtendedLeaf >= 0x80000004u && extendedLeaves.size() > 4) {
    std::string name;
    for (int i = 2; i <= 4; ++i) {
      appendRegister(&name, extendedLeaves[i].eax);
      appendRegister(&name, extendedLeaves[i].ebx);
      appendRegister(&name, extendedLeaves[i].ecx);
      appendRegister(&name, extendedLeaves[i].edx);
    }
    // Three leaves of 16 bytes make 48 characters; the name ends at the first zero, or keeps all
    // 48 when there is none.
    processorName = name.substr(0, name.find('\0'));
  }
}

bool IsAVX2Supported() { return CpuFeatures::Instance().HasAVX2(); }

bool CpuHasSSSE3() { return CpuFeatures::Instance().HasSSSE3(); }

}  // namespace WinNMedia
