/*
 * Keeps one shared monitor object that passes a poor-network flag to registered handlers, and a
 * work queue on which its ping object is shut down. The handler list drives the ping calls: the
 * first registration calls startPing and the last removal calls stopPing, which posts the shutdown
 * to the queue. One lock guards the list and the record of the call in progress, a second keeps
 * notification rounds apart, and a separate mutex covers creating and destroying the shared
 * object.
 */
#include "service/src/common/NetworkMonitor.h"

#include <algorithm>

#include "kzplat/src/Log.h"
#include "kzplat/src/Mutex.h"
#include "service/src/common/NetworkMonitorHandler.h"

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

// The queue is stopped before _ping is released because handleStopPing, which is posted to that
// queue, uses the same pointer.
NetworkMonitor::~NetworkMonitor() {
  stop();
  _ping.reset();
}

NetworkMonitor* NetworkMonitor::getInstance() {
  NetworkMonitor* monitor = g_networkMonitor.load(std::memory_order_acquire);
  if (monitor) return monitor;
  KZPLAT::AutoLock lock(&networkMonitorMutex());
  // Two threads can both find null on the fast path; this second load lets the one that gets the
  // mutex later take the first one's object instead of creating another.
  monitor = g_networkMonitor.load(std::memory_order_acquire);
  if (!monitor) {
    monitor = new NetworkMonitor();
    g_networkMonitor.store(monitor, std::memory_order_release);
  }
  return monitor;
}

// Pointers obtained earlier from getInstance dangle after this, while a later getInstance creates
// a new monitor. With no instance, the delete acts on null and does nothing.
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
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(_handlersLock);
    if (std::find(_handlers.begin(), _handlers.end(), handler) == _handlers.end()) {
      _handlers.push_back(handler);
      first = _handlers.size() == 1;
    } else {
      // From here on null marks a duplicate, so the warning can be logged after the lock is
      // released.
      handler = nullptr;
    }
  }
  if (!handler) {
    KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogWarning, "NetworkMonitor already registerede");
    return;
  }
  if (first) startPing();
}

// When another thread is inside this handler's callback, this blocks until it returns, so the
// caller must not hold a lock which that callback needs.
void NetworkMonitor::unregisterHandler(NetworkMonitorHandler* handler) {
  KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogInfo, "NetworkMonitor unregister %p", static_cast<void*>(handler));
  bool last = false;
  {
    std::unique_lock<std::mutex> lock(_handlersLock);
    auto it = std::find(_handlers.begin(), _handlers.end(), handler);
    if (it == _handlers.end()) {
      lock.unlock();
      KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogWarning, "NetworkMonitor not registered");
      return;
    }
    _handlers.erase(it);
    last = _handlers.empty();
    // The handler's owner goes once this returns: a call to it already made
    // must end first. Its own call may remove it without waiting for itself.
    const std::thread::id self = std::this_thread::get_id();
    _handlerCallEnded.wait(lock, [&] { return _calling != handler || _callingThread == self; });
  }
  if (last) stopPing();
}

bool NetworkMonitor::isRegistered(const NetworkMonitorHandler* handler) const {
  std::lock_guard<std::mutex> lock(_handlersLock);
  return std::find(_handlers.begin(), _handlers.end(), handler) != _handlers.end();
}

size_t NetworkMonitor::handlerCount() const {
  std::lock_guard<std::mutex> lock(_handlersLock);
  return _handlers.size();
}

// _notifyLock allows one round at a time, so the single _calling slot is enough. It is not
// recursive: a handler must not start another notification from its callback.
void NetworkMonitor::notifyHandlers(bool poor) {
  std::lock_guard<std::mutex> notifying(_notifyLock);
  std::unique_lock<std::mutex> lock(_handlersLock);
  // The list may change during a call: a handler removed before its turn is
  // skipped, one added meanwhile waits for the next notification.
  const std::vector<NetworkMonitorHandler*> turns = _handlers;
  for (NetworkMonitorHandler* handler : turns) {
    if (std::find(_handlers.begin(), _handlers.end(), handler) == _handlers.end()) continue;
    // Recorded before the lock is dropped, so an unregistering thread either removes the handler
    // before the check above or sees this call and waits for it.
    _calling = handler;
    _callingThread = std::this_thread::get_id();
    // The callback runs unlocked so that it can itself register or unregister handlers, which
    // takes the same lock.
    lock.unlock();
    handler->onLocalNetworkStatusChanged(poor);
    lock.lock();
    _calling = nullptr;
    _callingThread = std::thread::id();
    _handlerCallEnded.notify_all();
  }
}

void NetworkMonitor::startPing() { KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogInfo, "NetworkMonitor::startPing enter"); }

void NetworkMonitor::stopPing() {
  KZPLAT::log(networkMonitorLogTag, KZPLAT::kLogInfo, "NetworkMonitor::stopPing enter");
  const int pending = _queue.getPendingCount();
  // At or above the limit nothing is posted, and _running and _ping stay as they were.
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
