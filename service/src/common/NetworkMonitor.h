#pragma once

#include <vector>

namespace KZSERVICE {

class NetworkMonitorHandler;

// The process-wide subscription point of the local network judgement. Only
// the bookkeeping the media sessions use so far: the enable switch, the
// running flag and the handler list (registration order, not owned); the
// service periphery completes the queue, the ping start and stop and the
// statistics.
//
// registerHandler, unregisterHandler and the flags are used on "KZSRV_PROC"
// only and are not locked.
class NetworkMonitor {
 public:
  static NetworkMonitor& getInstance();

  // Logs "NetworkMonitor register %p"; a handler already in the list is
  // logged ("NetworkMonitor already registerede") and kept once.
  void registerHandler(NetworkMonitorHandler* handler);
  // Logs "NetworkMonitor unregister %p"; one that is not in the list is
  // logged ("NetworkMonitor not registered").
  void unregisterHandler(NetworkMonitorHandler* handler);

  void setEnabled(bool enabled) { _enabled = enabled; }
  bool isEnabled() const { return _enabled; }
  bool isRunning() const { return _running; }
  bool isRegistered(const NetworkMonitorHandler* handler) const;

 private:
  NetworkMonitor() = default;

  std::vector<NetworkMonitorHandler*> _handlers;
  bool _running = false;
  bool _enabled = true;
};

}  // namespace KZSERVICE
