#include "service/src/common/NetworkMonitor.h"

#include <algorithm>

#include "kzplat/src/Log.h"

namespace KZSERVICE {
namespace {
constexpr char networkMonitorLogTag[] = "KZSRV";
}

NetworkMonitor& NetworkMonitor::getInstance() {
  static NetworkMonitor instance;
  return instance;
}

void NetworkMonitor::registerHandler(NetworkMonitorHandler* handler) {
  KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogInfo, "NetworkMonitor register %p", static_cast<void*>(handler));
  if (isRegistered(handler)) {
    KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogWarning, "NetworkMonitor already registerede");
    return;
  }
  _handlers.push_back(handler);
}

void NetworkMonitor::unregisterHandler(NetworkMonitorHandler* handler) {
  KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogInfo, "NetworkMonitor unregister %p", static_cast<void*>(handler));
  auto it = std::find(_handlers.begin(), _handlers.end(), handler);
  if (it == _handlers.end()) {
    KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogWarning, "NetworkMonitor not registered");
    return;
  }
  _handlers.erase(it);
}

bool NetworkMonitor::isRegistered(const NetworkMonitorHandler* handler) const {
  return std::find(_handlers.begin(), _handlers.end(), handler) != _handlers.end();
}

}  // namespace KZSERVICE
