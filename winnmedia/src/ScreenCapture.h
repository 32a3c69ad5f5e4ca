#pragma once

// Screen and window capture: what its users see of it so far.

#include <string>

#include "compat/src/WinUser.h"

namespace WinNMedia {

// One monitor of the monitor list: its device name and its rectangle.
struct MonitorListEntry {
  std::string deviceName;
  RECT rcMonitor{};
};

}  // namespace WinNMedia
