#pragma once

// The process-wide network monitor: its queue "netmonitor", its switch, its
// subscribers and the queue results would go to. It makes no measurement:
// starting the ping only logs, so the statistics stay zero, the verdict
// stays good and nothing here calls notifyHandlers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "NetTool/src/IPing.h"
#include "kzplat/src/WorkQueue.h"

namespace KZSERVICE {

class NetworkMonitorHandler;

// What the ping statistics give; all zero while no sample was taken.
struct PingStatistics {
  float average = 0.0f;  // round trip, ms
  float minimum = 0.0f;
  float maximum = 0.0f;
  float spread = 0.0f;
  float loss = 0.0f;       // percent
  uint32_t samples = 0;    // 0: no ping data
};

class NetworkMonitor : public NNT::IPingResultHandler {
 public:
  // The process-wide monitor, made on first use; destroyInstance deletes it
  // and a later getInstance makes a new one. Any thread; destroyInstance
  // only once nothing uses the monitor any more.
  static NetworkMonitor* getInstance();
  static void destroyInstance();

  // Starts the queue at normal priority when it does not run, with its stop
  // line switched off; whether it runs. Not on its queue.
  bool start();
  // Drops the monitor's queued tasks and stops the queue; true once stopped
  // (at once when it did not run). Not on its queue.
  bool stop();
  // The queue results are handed to ("KZSRV_PROC"); not owned.
  void setResultQueue(KZPLAT::WorkQueue* queue) { _resultQueue.store(queue); }
  KZPLAT::WorkQueue* getResultQueue() const { return _resultQueue.load(); }
  // The switch the command facade sets (the SDK thread) and media sessions
  // read ("KZSRV_PROC").
  void setEnabled(bool enabled) { _enabled.store(enabled); }
  bool isEnabled() const { return _enabled.load(); }
  // Whether the queue "netmonitor" runs.
  bool isStarted() { return _queue.isRunning(); }
  KZPLAT::WorkQueue* getWorkQueue() { return &_queue; }
  // The verdict: true means good. Never changes here.
  bool getStatus() const { return _status.load(); }

  // The subscribers, in registration order, not owned. Any thread (the
  // sessions' "KZSRV_PROC"). Logs "NetworkMonitor register %p"; one already
  // in the list is logged ("NetworkMonitor already registerede") and kept
  // once; the first one starts the ping.
  void registerHandler(NetworkMonitorHandler* handler);
  // Logs "NetworkMonitor unregister %p"; one that is not in the list is
  // logged ("NetworkMonitor not registered"); the last one stops the ping.
  // Once it returns the handler is not called any more and its owner may
  // go: a call to it already running is waited for, unless this is made
  // from inside that call. Any thread.
  void unregisterHandler(NetworkMonitorHandler* handler);
  bool isRegistered(const NetworkMonitorHandler* handler) const;
  size_t handlerCount() const;
  // Tells every subscriber, in registration order, whether the local network
  // is poor; on the caller's thread, one notification at a time. A handler
  // removed before its turn is not called. The handlers must not notify
  // from inside their call.
  void notifyHandlers(bool poor);
  // Whether a measurement runs.
  bool isRunning() const { return _running.load(); }

  // Logs its entry line; no measurement is made.
  void startPing();
  // Posts handleStopPing to "netmonitor" unless 7 or more tasks wait there.
  void stopPing();
  // On "netmonitor": stops and deletes the ping tool when there is one.
  void handleStopPing();

  // Zeros while no sample was taken, which is always here. "KZSRV_PROC".
  PingStatistics getPingStatistics() const;

  // The ping tool's results (its thread). Nothing pings, so nothing to do.
  void onPingFinished(const NNT::PingSummary& summary) override;
  void onPingError(int code) override;
  void onPingReply(const NNT::PingReply& reply) override;

 private:
  NetworkMonitor();
  ~NetworkMonitor() override;

  static constexpr int kStopPingPendingLimit = 7;

  std::unique_ptr<NNT::IPing> _ping;  // never made here; touched on "netmonitor" only
  KZPLAT::WorkQueue _queue;
  std::atomic<KZPLAT::WorkQueue*> _resultQueue{nullptr};
  // One notification at a time; taken before _handlersLock.
  std::mutex _notifyLock;
  // Over the list and the call in progress; never held while a handler runs.
  mutable std::mutex _handlersLock;
  std::condition_variable _handlerCallEnded;
  std::vector<NetworkMonitorHandler*> _handlers;
  // The handler being called by notifyHandlers, and the thread calling it.
  NetworkMonitorHandler* _calling = nullptr;
  std::thread::id _callingThread;
  std::atomic<bool> _status{true};
  std::atomic<bool> _running{false};
  std::atomic<bool> _enabled{true};
};

}  // namespace KZSERVICE
