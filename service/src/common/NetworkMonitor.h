#pragma once

// The process-wide network monitor: its queue "netmonitor", its switch, its
// subscribers and the queue results go to. It measures nothing yet: the
// ping start and stop and the statistics come with the monitor's own work.

#include <atomic>
#include <cstdint>
#include <vector>

#include "kzplat/src/WorkQueue.h"

namespace KZSERVICE {

class NetworkMonitorHandler;

class NetworkMonitor {
 public:
  // The process-wide monitor, made on first use; destroyInstance deletes it
  // and a later getInstance makes a new one. Any thread.
  static NetworkMonitor* getInstance();
  static void destroyInstance();

  // Starts the queue when it does not run; whether it runs. Not on its queue.
  bool start();
  // Drops the monitor's queued tasks and stops the queue; true once stopped.
  bool stop();
  // The queue results are handed to ("KZSRV_PROC"); not owned.
  void setResultQueue(KZPLAT::WorkQueue* queue) { _resultQueue.store(queue); }
  KZPLAT::WorkQueue* getResultQueue() const { return _resultQueue.load(); }
  void setEnabled(bool enabled) { _enabled.store(enabled); }
  bool isEnabled() const { return _enabled.load(); }
  bool isStarted() { return _queue.isRunning(); }

  // The subscribers, in registration order, not owned. Logs "NetworkMonitor
  // register %p"; a handler already in the list is logged ("NetworkMonitor
  // already registerede") and kept once.
  void registerHandler(NetworkMonitorHandler* handler);
  // Logs "NetworkMonitor unregister %p"; one that is not in the list is
  // logged ("NetworkMonitor not registered").
  void unregisterHandler(NetworkMonitorHandler* handler);
  bool isRegistered(const NetworkMonitorHandler* handler) const;
  // Whether a measurement runs (set by the monitor's own work).
  bool isRunning() const { return _running; }

 private:
  NetworkMonitor();
  ~NetworkMonitor();

  KZPLAT::WorkQueue _queue;
  std::atomic<KZPLAT::WorkQueue*> _resultQueue{nullptr};
  std::atomic<bool> _enabled{true};
  // Used on "KZSRV_PROC" only, not locked.
  std::vector<NetworkMonitorHandler*> _handlers;
  bool _running = false;
};

}  // namespace KZSERVICE
