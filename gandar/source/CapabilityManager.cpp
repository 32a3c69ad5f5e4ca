#include "gandar/source/CapabilityManager.h"

namespace Gandar {

CapabilityManager::CapabilityManager(const char* configText) : _configText(configText ? configText : "") {}

}  // namespace Gandar
