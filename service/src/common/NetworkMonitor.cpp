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
std::atomic<NetworkMonitor*> g_networkMonitor{nullptr};
constexpr char networkMonitorLogTag[] = "KZSRV";
}  // namespace

NetworkMonitor::NetworkMonitor() : _queue("netmonitor") {}

NetworkMonitor::~NetworkMonitor() { stop(); }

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
