#pragma once

// Internal helpers shared by the capability and bandwidth-table sources.

#include <memory>
#include <mutex>

#include "service/src/util/SDKSettingsManager.h"

namespace KZSERVICE {

// Tag of every capability and bandwidth-table log line.
inline constexpr char kCapabilityLogTag[] = "KZSRV";

// The service settings store the capability code reads.
inline SDKSettings& capabilitySettings() { return SDKSettingsManager::getInstance().settings(); }

// The slot of a process-wide object that is created and deleted explicitly
// (and reset by tests); the lock guards the slot, not the object.
template <class T>
struct ProcessWideSlot {
  std::mutex lock;
  std::unique_ptr<T> object;
};

template <class T>
ProcessWideSlot<T>& processWideSlot() {
  static ProcessWideSlot<T> slot;
  return slot;
}

}  // namespace KZSERVICE
