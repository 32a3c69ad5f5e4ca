#pragma once

#include <cstdint>
#include <string>

#include "service/src/capability/CapabilityProbe.h"
#include "service/src/capability/VideoCapability.h"

namespace KZSERVICE {

// The built-in video capabilities of the device, derived once, at
// construction, from the system type ("KEY_SYS_TYPE"), the device-model
// settings and the processor. Runs on the thread that builds it; may hold it
// up for 100 ms when the processor name carries no frequency.
class CapabilityDetect {
 public:
  // Processor architecture codes.
  static constexpr int kCpuArchX86 = 256;     // MMX to SSE3
  static constexpr int kCpuArchSsse3 = 257;   // SSSE3 or SSE4.1
  static constexpr int kCpuArchSse42 = 258;   // SSE4.2
  static constexpr int kCpuArchAvx2 = 259;    // AVX2
  static constexpr int kCpuArchUnknown = 2147483647;

  // The probe is used during construction and by the processor queries; the
  // caller keeps it alive for as long as it calls them.
  explicit CapabilityDetect(CapabilityProbe& probe = systemCapabilityProbe());

  // The detected table: entries (1|2, 264|265); those no rule fills are empty.
  const CapabilityTable& getCapabilities() const { return _table; }

  // Processor level, 0 (strongest) to 3, from frequency x logical processors.
  int getCpuLevel();
  // From the "GHz" figure of the processor name, else measured with the
  // time-stamp counter over 100 ms; 0 when unreadable.
  uint32_t getCpuFrequencyMHz();
  // The frequency figure of a processor name piece, in GHz; 0 for a text
  // with more than one "." or a "." at either end. Never negative, always
  // finite, whatever the text.
  static float parseGHz(const std::string& text);
  int getCpuArch();
  // Appends each (width, height) pair with both sides above 0 as a
  // capability at the frame rate.
  static void addGroups(VideoCapabilityList& groups, int width1, int height1, int width2, int height2, int width3,
                        int height3, float frameRate);

 private:
  void detectBySystemType();
  void detectH265();

  CapabilityProbe& _probe;
  CapabilityTable _table;
};

}  // namespace KZSERVICE
