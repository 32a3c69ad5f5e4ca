/*
 * Keeps a set of sockets and drives their proxy negotiations from one thread, which alternates
 * between a polling pass under _mutex and a pause with it free. Public calls reach the same state
 * through CallerLock, which counts the caller in _callersWaiting and makes _wakeFd readable, so
 * that the pass ends its waits early and the pause lets the caller in first. A validation is an
 * ordinary socket in the set whose result the loop hands to a callback. Starting and stopping are
 * serialised separately by _lifeLock.
 */
#include "kzplat/src/SocksSocketManager.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "kzplat/src/Log.h"
#include "kzplat/src/Runnable.h"
#include "kzplat/src/SocketUtil.h"

namespace KZPLAT {
namespace RTCSocket {

namespace {

constexpr const char* kSocksManagerTag = "KZPLAT";
// Pause after a pass in which some socket still negotiates, and after one in
// which all are settled.
constexpr int kSocksBusyPauseMs = 10;
// Both pauses are upper bounds: a waiting caller or a stop ends them early through _wakeFd.
constexpr int kSocksIdlePauseMs = 100;

}  // namespace

// _wakeMutex is released before _mutex is locked, because the second half takes them in the
// opposite order; holding both here could deadlock two callers. The count drops only once _mutex
// is held, so the thread cannot slip into another pass ahead of a waiting caller.
SocksSocketManager::CallerLock::CallerLock(SocksSocketManager* manager) : _manager(manager) {
  {
    std::lock_guard<std::mutex> guard(_manager->_wakeMutex);
    ++_manager->_callersWaiting;
    _manager->wakeLocked();
  }
  _manager->_mutex.lock();
  std::lock_guard<std::mutex> guard(_manager->_wakeMutex);
  if (--_manager->_callersWaiting == 0) _manager->_wakeCv.notify_all();
}

SocksSocketManager::CallerLock::~CallerLock() { _manager->_mutex.unlock(); }

SocksSocketManager::SocksSocketManager(const std::string& proxyIp, int32_t proxyPort, const std::string& userName,
                                       const std::string& password)
    : _enabled(false),
      _proxyIp(proxyIp),
      _proxyPort(proxyPort),
      _userName(userName),
      _password(password),
      _validationCallback(nullptr),
      _validationSocket(nullptr),
      _wakeFd(-1),
      _callersWaiting(0),
      _stopping(false) {
  _wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (_wakeFd < 0) log(kSocksManagerTag, kLogError, "SOCKS Socket manager: no wake-up descriptor, err=%d", errno);
  log(kSocksManagerTag, kLogInfo, "create SOCKS Socket manager proxyIp:%s, proxyPort:%d, proxyUserName:%s",
      proxyIp.c_str(), static_cast<int>(proxyPort), userName.c_str());
  // Comes last because the new thread uses _wakeFd and the socket set at once.
  start();
}

SocksSocketManager::~SocksSocketManager() {
  // The thread must be gone before the sockets it polls are deleted and before the descriptor it
  // waits on is closed.
  stop();
  {
    AutoLock lock(&_mutex);
    _validationCallback = nullptr;
    _validationSocket = nullptr;
    _sockets.clear();
  }
  if (_wakeFd >= 0) ::close(_wakeFd);
}

bool SocksSocketManager::onManagerThread() { return _thread.getThreadId() == Thread::currentThreadId(); }

void SocksSocketManager::wakeLocked() {
  if (_wakeFd < 0) return;
  const uint64_t one = 1;
  // Fails only when the counter is saturated, which keeps it readable too.
  const ssize_t written = ::write(_wakeFd, &one, sizeof(one));
  (void)written;
}

// One read takes the whole counter: after two callers each wrote 1 it returns 2 and leaves the
// descriptor unreadable. With nothing written, EFD_NONBLOCK makes the read fail instead of
// blocking.
void SocksSocketManager::drainWakeLocked() {
  if (_wakeFd < 0) return;
  uint64_t value = 0;
  const ssize_t drained = ::read(_wakeFd, &value, sizeof(value));
  (void)drained;
}

bool SocksSocketManager::start() {
  AutoLock life(&_lifeLock);
  bool started;
  if (!_thread.isStopped()) {
    started = true;
  } else if (_thread.isStopRequested()) {
    started = false;
  } else {
    {
      std::lock_guard<std::mutex> guard(_wakeMutex);
      _stopping = false;
      // With a caller still waiting the signal stays, so the first pass of the new thread does not
      // sit out its socket waits.
      if (_callersWaiting == 0) drainWakeLocked();
    }
    started = _thread.start(makeRunnable("thd", this, &SocksSocketManager::loop), "SOCKS Manager working thread",
                            kPriorityNormal);
  }
  _enabled.store(started, std::memory_order_release);
  return started;
}

void SocksSocketManager::stop() {
  AutoLock life(&_lifeLock);
  _thread.requestStop();
  {
    std::lock_guard<std::mutex> guard(_wakeMutex);
    // Set under _wakeMutex so that the thread cannot miss it between testing its condition and
    // going to sleep. The loop sees it only in the pause, so a pass already running is finished
    // first.
    _stopping = true;
    wakeLocked();
    _wakeCv.notify_all();
  }
  // A thread cannot join itself: from a callback the loop ends after it.
  if (!onManagerThread()) _thread.join();
  _enabled.store(false, std::memory_order_release);
}

void SocksSocketManager::update(bool enable, const std::string& proxyIp, int32_t proxyPort,
                                const std::string& userName, const std::string& password) {
  if (enable) {
    log(kSocksManagerTag, kLogInfo, "enable SOCKS socket manager proxyIp:%s, proxyPort:%d, proxyUserName:%s",
        proxyIp.c_str(), static_cast<int>(proxyPort), userName.c_str());
    // Released at the end of this block, before stop can join: the thread needs _mutex to finish
    // its pass, so joining with it held would deadlock.
    CallerLock lock(this);
    // Unchanged settings leave established associations alone. A change also reaches a running
    // validation socket, which then negotiates with the new proxy.
    if (proxyIp != _proxyIp || proxyPort != _proxyPort || userName != _userName || password != _password) {
      _proxyIp = proxyIp;
      _proxyPort = proxyPort;
      _userName = userName;
      _password = password;
      for (auto& entry : _sockets) entry.second->updateProxy(proxyIp, proxyPort, userName, password);
    }
  } else {
    log(kSocksManagerTag, kLogInfo, "enable SOCKS socket manager");
  }
  // start and stop lock _lifeLock again, so this relies on Mutex letting its owner relock it.
  // Stopping leaves the sockets in the set, unpolled until the next start.
  AutoLock life(&_lifeLock);
  const bool running = !_thread.isStopped();
  if (running && !enable) {
    stop();
  } else if (!running && enable) {
    start();
  }
}

SocksSocket* SocksSocketManager::createSocket(const std::string& localIp, int32_t localPort,
                                              bool recvWithMultiplexId) {
  CallerLock lock(this);
  return createSocketLocked(localIp, localPort, recvWithMultiplexId);
}

SocksSocket* SocksSocketManager::createSocketLocked(const std::string& localIp, int32_t localPort,
                                                    bool recvWithMultiplexId) {
  std::unique_ptr<SocksSocket> socket(
      new SocksSocket(localIp, localPort, recvWithMultiplexId, _proxyIp, _proxyPort, _userName, _password));
  log(kSocksManagerTag, kLogInfo,
      "create new SocksSocket localIP:%s, localPort:%d, proxyIp:%s, proxyPort:%d, proxyUserName:%s", localIp.c_str(),
      static_cast<int>(localPort), _proxyIp.c_str(), static_cast<int>(_proxyPort), _userName.c_str());
  SocksSocket* raw = socket.get();
  _sockets.emplace(raw, std::move(socket));
  return raw;
}

void SocksSocketManager::releaseSocket(SocksSocket* socket) {
  std::unique_ptr<SocksSocket> released;
  {
    CallerLock lock(this);
    // The pointer is only compared as a key, never dereferenced, so one that is not in the set is
    // harmless.
    auto it = _sockets.find(socket);
    if (it == _sockets.end()) return;
    released = std::move(it->second);
    _sockets.erase(it);
    // Releasing the validation socket cancels the validation; its callback is then not called.
    if (socket == _validationSocket) {
      _validationSocket = nullptr;
      _validationCallback = nullptr;
    }
  }
  // Out of the set, nobody else reaches it: its sockets close outside the lock.
  released.reset();
}

void SocksSocketManager::startValidation(ISocksSocketManagerCallback* callback) {
  if (callback == nullptr) return;
  CallerLock lock(this);
  if (_validationCallback != nullptr) {
    log(kSocksManagerTag, kLogWarning, "SOCKS Socket Mannger is already in validating, ignore");
    return;
  }
  // Callback and socket are set under one lock, so a pass sees both or neither. The socket binds
  // to any address and port, and its result comes only while the thread runs.
  _validationCallback = callback;
  _validationSocket = createSocketLocked("0.0.0.0", 0, true);
}

// Includes the validation socket while one is held.
size_t SocksSocketManager::getSocketCount() {
  CallerLock lock(this);
  return _sockets.size();
}

bool SocksSocketManager::isValidating() {
  CallerLock lock(this);
  return _validationCallback != nullptr;
}

void SocksSocketManager::loop() {
  for (;;) {
    bool busy = false;
    ISocksSocketManagerCallback* callback = nullptr;
    std::string result;
    std::unique_ptr<SocksSocket> validationSocket;
    {
      AutoLock lock(&_mutex);
      bool validationDone = false;
      for (auto& entry : _sockets) {
        SocksSocket* socket = entry.second.get();
        if (socket->poll(_wakeFd)) {
          busy = true;
        } else if (socket == _validationSocket && _validationCallback != nullptr) {
          // Only noted here, since erasing the entry inside the loop would invalidate the
          // iterator.
          validationDone = true;
        }
      }
      if (validationDone) {
        // Taken out before the call, so that the callback may start the
        // next validation at once.
        callback = _validationCallback;
        result = _validationSocket->getErrorName();
        // Always found: _validationSocket is cleared wherever its entry leaves the set.
        auto it = _sockets.find(_validationSocket);
        validationSocket = std::move(it->second);
        _sockets.erase(it);
        _validationCallback = nullptr;
        _validationSocket = nullptr;
      }
    }
    validationSocket.reset();
    if (callback != nullptr) callback->onSocksProxyValidateCompleted(result);
    if (!pauseBetweenPasses(busy ? kSocksBusyPauseMs : kSocksIdlePauseMs)) break;
  }
}

bool SocksSocketManager::pauseBetweenPasses(int ms) {
  {
    // A caller that woke the thread gets the lock before the next pass.
    std::unique_lock<std::mutex> guard(_wakeMutex);
    // With two callers waiting, the first to get the lock lowers the count to 1 and the thread
    // stays here; the second lowers it to 0 and wakes it.
    _wakeCv.wait(guard, [this] { return _callersWaiting == 0 || _stopping; });
    if (_stopping) return false;
    // Without this the old signal would end each later pause at once and the loop would spin. A
    // caller arriving after the drain writes again, which ends the wait below.
    drainWakeLocked();
  }
  pollfd wake{};
  wake.fd = _wakeFd;
  wake.events = POLLIN;
  pollOnClock(&wake, _wakeFd >= 0 ? 1 : 0, ms);
  std::lock_guard<std::mutex> guard(_wakeMutex);
  return !_stopping;
}

}  // namespace RTCSocket
}  // namespace KZPLAT
