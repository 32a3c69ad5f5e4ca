#include "service/src/common/NetworkMonitor.h"

#include <algorithm>

#include "kzplat/src/Log.h"
#include "kzplat/src/Mutex.h"

namespace KZSERVICE {

namespace {
KZPLAT::Mutex& networkMonitorMutex() {
  static KZPLAT::Mutex* mutex = new KZPLAT::Mutex();  // outlives every user
  return *mutex;
}
// Set and cleared under the mutex; read without it on the fast path, so a
// reader never sees a half-made monitor.
std::atomic<NetworkMonitor*> g_networkMonitor{nullptr};
constexpr char networkMonitorLogTag[] = "KZSRV";
}  // namespace

NetworkMonitor::NetworkMonitor() : _queue("netmonitor") {}

NetworkMonitor::~NetworkMonitor() {
  stop();
  _ping.reset();
}

NetworkMonitor* NetworkMonitor::getInstance() {
  NetworkMonitor* monitor = g_networkMonitor.load(std::memory_order_acquire);
  if (monitor) return monitor;
  KZPLAT::AutoLock lock(&networkMonitorMutex());
  monitor = g_networkMonitor.load(std::memory_order_acquire);
  if (!monitor) {
    monitor = new NetworkMonitor();
    g_networkMonitor.store(monitor, std::memory_order_release);
  }
  return monitor;
}

void NetworkMonitor::destroyInstance() {
  KZPLAT::AutoLock lock(&networkMonitorMutex());
  delete g_networkMonitor.exchange(nullptr, std::memory_order_acq_rel);
}

bool NetworkMonitor::start() {
  if (!_queue.isRunning()) {
    _queue.start(1);
    _queue.setStopLogEnabled(false);
  }
  return _queue.isRunning();
}

bool NetworkMonitor::stop() {
  if (!_queue.isRunning()) return true;
  _queue.removeTasksOf(this);
  _queue.stop();
  return !_queue.isRunning();
}

void NetworkMonitor::registerHandler(NetworkMonitorHandler* handler) {
  KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogInfo, "NetworkMonitor register %p", static_cast<void*>(handler));
  if (isRegistered(handler)) {
    KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogWarning, "NetworkMonitor already registerede");
    return;
  }
  _handlers.push_back(handler);
  if (_handlers.size() == 1) startPing();
}

void NetworkMonitor::unregisterHandler(NetworkMonitorHandler* handler) {
  KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogInfo, "NetworkMonitor unregister %p", static_cast<void*>(handler));
  auto it = std::find(_handlers.begin(), _handlers.end(), handler);
  if (it == _handlers.end()) {
    KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogWarning, "NetworkMonitor not registered");
    return;
  }
  _handlers.erase(it);
  if (_handlers.empty()) stopPing();
}

bool NetworkMonitor::isRegistered(const NetworkMonitorHandler* handler) const {
  return std::find(_handlers.begin(), _handlers.end(), handler) != _handlers.end();
}

void NetworkMonitor::startPing() { KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogInfo, "NetworkMonitor::startPing enter"); }

void NetworkMonitor::stopPing() {
  KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogInfo, "NetworkMonitor::stopPing enter");
  const int pending = _queue.getPendingCount();
  if (pending >= kStopPingPendingLimit) {
    KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogInfo, "NetworkMonitor too much(%d) task in workQueue, skip stop",
                pending);
    return;
  }
  KZPLAT_POST(_queue, true, this, &NetworkMonitor::handleStopPing);
  _running.store(false);
}

void NetworkMonitor::handleStopPing() {
  KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogInfo, "NetworkMonitor::handleStopPing enter");
  if (!_ping) {
    KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogInfo, "NetworkMonitor::handleStopPing ping null");
    return;
  }
  _ping->stop();
  _ping.reset();
  KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogInfo, "NetworkMonitor::handleStopPing exit");
}

PingStatistics NetworkMonitor::getPingStatistics() const { return PingStatistics(); }

void NetworkMonitor::onPingFinished(const NNT::PingSummary& summary) { (void)summary; }
void NetworkMonitor::onPingError(int code) { (void)code; }
void NetworkMonitor::onPingReply(const NNT::PingReply& reply) { (void)reply; }

}  // namespace KZSERVICE
