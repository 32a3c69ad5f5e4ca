// Processor name fragments as CPUID might report them: the frequency read
// from the text is never negative or undefined, the MHz value it gives always
// fits, and the level stays within 0..3 for any processor count.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "winnmedia/src/CpuFeatures.h"
#include "winnmedia/src/ScreenCapture.h"

namespace {

struct Fragment {
  char bytes[16];
};

WinNMedia::CpuidLeaf fragmentCpuid(uint32_t leaf, uint32_t, void* context) {
  const auto* f = static_cast<const Fragment*>(context);
  WinNMedia::CpuidLeaf r;
  if (leaf == 0x80000000u) r.eax = 0x80000004u;
  if (leaf == 0x80000004u) {
    std::memcpy(&r.eax, f->bytes, 4);
    std::memcpy(&r.ebx, f->bytes + 4, 4);
    std::memcpy(&r.ecx, f->bytes + 8, 4);
    std::memcpy(&r.edx, f->bytes + 12, 4);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const double value = WinNMedia::ParseFrequencyText(text);
  if (!(value >= 0) || std::isinf(value)) std::abort();

  // The last 16 name characters; without "GHz" the level would be measured
  // over a real 100 ms, which a fuzz run does not wait for.
  Fragment f{};
  std::memcpy(f.bytes, text.data(), text.size() < 16 ? text.size() : 16);
  if (std::string(f.bytes, strnlen(f.bytes, 16)).find("GHz") == std::string::npos) return 0;
  const WinNMedia::CpuFeatures cpu(fragmentCpuid, &f);
  const unsigned mhz = WinNMedia::GetProcessorFrequencyMHz(cpu);
  const uint64_t product = uint64_t(mhz) * (uint64_t(data[0]) + 1);
  const int level = WinNMedia::PerformanceLevelForProduct(product, (data[0] & 1) != 0);
  if (level < 0 || level > 3) std::abort();
  return 0;
}
