#pragma once

// Internal helpers shared by the capability and bandwidth-table sources.

#include "service/src/util/SDKSettingsManager.h"

namespace KZSERVICE {

// Tag of every capability and bandwidth-table log line.
inline constexpr char kCapabilityLogTag[] = "KZSRV";

// The service settings store the capability code reads.
inline SDKSettings& capabilitySettings() { return SDKSettingsManager::getInstance().settings(); }

}  // namespace KZSERVICE
