#include "kzplat/src/RTCSocketFactory.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/SharedPool.h"
#include "kzplat/src/SocksSocketManager.h"

namespace KZPLAT {
namespace RTCSocket {

namespace {

constexpr const char* kRtcFactoryTag = "KZPLAT";
constexpr int kRtcBindRetries = 3;
constexpr uint32_t kRtcBindRetryPauseMs = 20;
// Only when the wake-up descriptor could not be made: the thread then looks
// for set changes and stop requests this often.
constexpr int kRtcFallbackWaitMs = 25;

}  // namespace

RTCSocketFactory& RTCSocketFactory::getInstance() {
  static RTCSocketFactory factory;
  return factory;
}

RTCSocketFactory::RTCSocketFactory()
    : _wakeFd(-1),
      _generation(1),
      _threadId(Thread::kNoThreadId),
      _polledCount(0),
      _passCount(0),
      _builtGeneration(0),
      _inPass(false) {
  // The pool must outlive the factory's thread at process exit: made first,
  // it is destroyed after a factory that is a function-local static too.
  SharedPool::getInstance();
  _wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (_wakeFd < 0) log(kRtcFactoryTag, kLogError, "RTCSocketFactory: no wake-up descriptor, err=%d", errno);
  log(kRtcFactoryTag, kLogInfo, "RTCSocketFactory ctor: %p [%d %d]", static_cast<void*>(this), 0, 0);
  startup();
}

RTCSocketFactory::~RTCSocketFactory() {
  shutdown();
  {
    AutoLock lock(&_listLock);
    log(kRtcFactoryTag, kLogInfo, "RTCSocketFactory dtor: %p %p %d [%d %d]", static_cast<void*>(this),
        static_cast<void*>(&_sockets), static_cast<int>(_sockets.size()), 0, 0);
    // Their owners still delete them (through no factory): they must not
    // call back into this one.
    for (RTCSocket* socket : _sockets) socket->_owner.store(nullptr, std::memory_order_release);
  }
  _socksManager.reset();
  if (_wakeFd >= 0) ::close(_wakeFd);
}

bool RTCSocketFactory::onFactoryThread() const {
  return _threadId.load(std::memory_order_acquire) == Thread::currentThreadId();
}

void RTCSocketFactory::lockList() {
  if (!onFactoryThread()) _gateLock.lock();
  _listLock.lock();
}

void RTCSocketFactory::unlockList() {
  _listLock.unlock();
  if (!onFactoryThread()) _gateLock.unlock();
}

void RTCSocketFactory::lockListForPass() {
  _gateLock.lock();
  _listLock.lock();
  _gateLock.unlock();
}

size_t RTCSocketFactory::getSocketCount() {
  AutoLock lock(&_listLock);
  return _sockets.size();
}

bool RTCSocketFactory::isRunning() { return !_thread.isStopped(); }

bool RTCSocketFactory::startup() {
  log(kRtcFactoryTag, kLogInfo, "RTCSocketFactory startup: %p %p %d [%d %d]", static_cast<void*>(this),
      static_cast<void*>(&_sockets), static_cast<int>(getSocketCount()), 0, 0);
  // From a receiver the thread runs by definition (and _lifeLock may be held
  // by a shutdown that is joining it).
  if (onFactoryThread()) return true;
  AutoLock life(&_lifeLock);
  if (!_thread.isStopped()) return true;
  if (_thread.isStopRequested()) {
    log(kRtcFactoryTag, kLogError, "RTCSocketFactory is shuting-down...");
    return false;
  }
  // Ahead of the codecs: the thread only moves datagrams from the sockets
  // to the receivers' queues, and while it waits behind decoders on a
  // loaded machine the sockets overflow, audio first among what is lost.
  return _thread.start(makeRunnable("thd", this, &RTCSocketFactory::loop), "RTCSocketFactory working thread",
                       kPriorityTimeCritical);
}

bool RTCSocketFactory::shutdown() {
  log(kRtcFactoryTag, kLogInfo, "RTCSocketFactory shutdown: %p %p %d [%d %d]", static_cast<void*>(this),
      static_cast<void*>(&_sockets), static_cast<int>(getSocketCount()), 0, 0);
  if (onFactoryThread()) {
    // A thread cannot join itself: the loop ends after this pass.
    _thread.requestStop();
    wakeForChange();
    return true;
  }
  AutoLock life(&_lifeLock);
  _thread.requestStop();
  wakeForChange();
  _thread.join();
  return true;
}

void RTCSocketFactory::wakeForChange() {
  _generation.fetch_add(1, std::memory_order_acq_rel);
  if (_wakeFd >= 0) {
    const uint64_t one = 1;
    // Only fails when the counter is saturated, which wakes the thread too.
    const ssize_t written = ::write(_wakeFd, &one, sizeof(one));
    (void)written;
  }
}

RTCSocket* RTCSocketFactory::makeSocket(RTCSocketParam param) {
  lockList();
  RTCSocket* socket = makeSocketLocked(param);
  unlockList();
  return socket;
}

RTCSocket* RTCSocketFactory::makeSocketLocked(const RTCSocketParam& param) {
  log(kRtcFactoryTag, kLogInfo, "Make socket by %p %p %d [%d %d]", static_cast<void*>(this),
      static_cast<void*>(&_sockets), static_cast<int>(_sockets.size()), 0, 0);
  for (RTCSocket* existing : _sockets) {
    log(kRtcFactoryTag, kLogInfo, "matching socket: %p ip:%s port:%d [%s %d] %d proto:%u \n",
        static_cast<void*>(existing), existing->_localIp.c_str(), static_cast<int>(existing->_localPort),
        param.localIP.c_str(), static_cast<int>(param.localPort), static_cast<int>(param.localIP.size()),
        static_cast<unsigned>(param.protocol));
    const bool matches = existing->_localPort == param.localPort && param.localPort != 0 &&
                         existing->_localIp == param.localIP && !param.localIP.empty() &&
                         static_cast<int32_t>(existing->_protocol) == param.protocol;
    if (!matches) continue;
    KZPLAT_ASSERT(existing->_recvWithMultiplexId == param.recvWithMultipexId);
    if (existing->_recvWithMultiplexId != param.recvWithMultipexId) {
      // Sharing would hand one of the two owners datagrams cut (or not cut)
      // against its expectation.
      log(kRtcFactoryTag, kLogError, "make sock ip:%s port:%d: multiplex setting differs from the existing one %p",
          param.localIP.c_str(), static_cast<int>(param.localPort), static_cast<void*>(existing));
      return nullptr;
    }
    existing->addRef();
    log(kRtcFactoryTag, kLogInfo, "make one sock by using ip:%s port:%d, just return the existing one %p",
        param.localIP.c_str(), static_cast<int>(param.localPort), static_cast<void*>(existing));
    return existing;
  }

  RTCSocket* socket = nullptr;
  bool viaSocks = false;
  if (_socksManager && _socksManager->isEnabled() && param.useSocks) {
    socket = _socksManager->createSocket(param.localIP, param.localPort, param.recvWithMultipexId);
    viaSocks = true;
  } else if (param.protocol == 1) {
    socket = new TCPRTCSocket(param.localIP, param.localPort, param.recvWithMultipexId, param.remoteIP,
                              param.remotePort);
  } else if (param.protocol == 0) {
    auto* udp = new UDPRTCSocket(param.localIP, param.localPort, param.recvWithMultipexId, param.remoteIP,
                                 param.remotePort, param.bindLocal);
    for (int retry = 0; param.bindLocal && udp->getLocalPort() == 0 && retry < kRtcBindRetries; ++retry) {
      delete udp;
      // The pause waits for the system to release the port, so it runs on
      // real time: a test's frozen clock would hold it for ever.
      std::this_thread::sleep_for(std::chrono::milliseconds(kRtcBindRetryPauseMs));
      udp = new UDPRTCSocket(param.localIP, param.localPort, param.recvWithMultipexId, param.remoteIP,
                             param.remotePort, param.bindLocal);
    }
    socket = udp;
  } else {
    log(kRtcFactoryTag, kLogInfo, "no this protocol type %d", static_cast<int>(param.protocol));
    return nullptr;
  }
  if (socket == nullptr) return nullptr;
  socket->_fromSocks = viaSocks;

  // Port 0 is accepted for the plain kinds (callers check getLocalPort);
  // only a SOCKS socket made for some other protocol value is refused.
  if (socket->getLocalPort() == 0 && param.protocol != 0 && param.protocol != 1) {
    log(kRtcFactoryTag, kLogInfo, "failed to make sock: ip:%s, port:%d, remote_ip:%s, remote_port:%d.",
        param.localIP.c_str(), static_cast<int>(param.localPort), param.remoteIP.c_str(),
        static_cast<int>(param.remotePort));
    destroySocketLocked(socket);
    return nullptr;
  }

  log(kRtcFactoryTag, kLogInfo, "add new socket to list %p. ip:%s, port:%d, remote_ip:%s, remote_port:%d",
      static_cast<void*>(socket), param.localIP.c_str(), static_cast<int>(param.localPort), param.remoteIP.c_str(),
      static_cast<int>(param.remotePort));
  _sockets.insert(socket);
  socket->_owner.store(this, std::memory_order_release);
  log(kRtcFactoryTag, kLogInfo, "socket %p ip:%s port:%d  list count:%d\n", static_cast<void*>(socket),
      param.localIP.c_str(), static_cast<int>(param.localPort), static_cast<int>(_sockets.count(socket)));
  wakeForChange();
  return socket;
}

void RTCSocketFactory::deleteSocket(RTCSocket* socket) {
  lockList();
  log(kRtcFactoryTag, kLogInfo, "deleting socket: %p %p %p %d [%d %d]", static_cast<void*>(this),
      static_cast<void*>(&_sockets), static_cast<void*>(socket), static_cast<int>(_sockets.size()), 0, 0);
  if (socket == nullptr || _sockets.find(socket) == _sockets.end()) {
    // Deleted already, or never ours: touching it could be a use after free.
    log(kRtcFactoryTag, kLogWarning, "deleting socket: %p is not in the list", static_cast<void*>(socket));
    unlockList();
    return;
  }
  const int32_t count = socket->release();
  log(kRtcFactoryTag, kLogInfo, "sock ref count is %d.", static_cast<int>(count));
  if (count == 0) {
    log(kRtcFactoryTag, kLogInfo, "sock: rm from list, and del: %p", static_cast<void*>(socket));
    _sockets.erase(socket);
    socket->_owner.store(nullptr, std::memory_order_release);
    wakeForChange();
    // Holding the list lock during a pass means being the factory thread:
    // a receiver is deleting a socket, maybe its own, which may still be
    // on the stack below it.
    if (_inPass) {
      _deferredDeletes.push_back(socket);
    } else {
      destroySocketLocked(socket);
    }
  }
  unlockList();
}

void RTCSocketFactory::destroySocketLocked(RTCSocket* socket) {
  if (_socksManager && socket->_fromSocks) {
    _socksManager->releaseSocket(static_cast<SocksSocket*>(socket));
    return;
  }
  delete socket;
}

bool RTCSocketFactory::setSocksProxy(bool enable, const std::string& proxyIp, int32_t proxyPort,
                                     const std::string& userName, const std::string& password) {
  SocksSocketManager* existing = nullptr;
  lockList();
  if (_socksManager) {
    existing = _socksManager.get();
  } else if (enable) {
    _socksManager.reset(new SocksSocketManager(proxyIp, proxyPort, userName, password));
  }
  unlockList();
  // Set once and kept until the factory goes, so the update (which may stop
  // the manager's thread) needs no factory lock.
  if (existing != nullptr) existing->update(enable, proxyIp, proxyPort, userName, password);
  return true;
}

void RTCSocketFactory::loop() {
  _threadId.store(Thread::currentThreadId(), std::memory_order_release);
  {
    AutoLock lock(&_listLock);
    log(kRtcFactoryTag, kLogInfo, "RTCSocketFactory loop begin: %p %p %d [%d %d]", static_cast<void*>(this),
        static_cast<void*>(&_sockets), static_cast<int>(_sockets.size()), 0, 0);
    // Whatever was built by an earlier run is stale.
    _builtGeneration = 0;
  }
  while (!_thread.isStopRequested()) selectReadable();
  _polledCount.store(0, std::memory_order_release);
  _threadId.store(Thread::kNoThreadId, std::memory_order_release);
}

void RTCSocketFactory::rebuildPollSetLocked() {
  // Read before the scan: a change during it leaves the generation ahead of
  // what was built, so the next pass builds again.
  const uint64_t generation = _generation.load(std::memory_order_acquire);
  _pollFds.clear();
  _pollSockets.clear();
  pollfd wake{};
  wake.fd = _wakeFd;
  wake.events = POLLIN;
  _pollFds.push_back(wake);
  _pollSockets.push_back(nullptr);
  for (RTCSocket* socket : _sockets) {
    if (!socket->isPollable()) continue;
    Socket* plain = socket->getSocket();
    if (plain == nullptr || !plain->isOpen()) continue;
    pollfd entry{};
    entry.fd = plain->getHandle();
    // Writability only while a socket has bytes waiting for it: a stream
    // socket is writable nearly always, and would end every wait at once.
    entry.events = static_cast<short>(POLLIN | (socket->wantsWritable() ? POLLOUT : 0));
    _pollFds.push_back(entry);
    _pollSockets.push_back(socket);
  }
  _builtGeneration = generation;
  _polledCount.store(_pollSockets.size() - 1, std::memory_order_release);
}

void RTCSocketFactory::selectReadable() {
  lockListForPass();
  if (_builtGeneration != _generation.load(std::memory_order_acquire)) rebuildPollSetLocked();
  _listLock.unlock();

  // No time-out: every change of the set and every stop request writes the
  // wake-up descriptor, so the thread sleeps until there is work.
  const int ready = ::poll(_pollFds.data(), _pollFds.size(), _wakeFd >= 0 ? -1 : kRtcFallbackWaitMs);
  if (ready < 0) {
    if (errno != EINTR) {
      log(kRtcFactoryTag, kLogError, "RTCSocketFactory poll failed: err=%d", errno);
      // Not a busy loop while the failure lasts; the set may change meanwhile.
      ::poll(nullptr, 0, kRtcFallbackWaitMs);
    }
    return;
  }
  if (_pollFds[0].revents != 0) {
    uint64_t value = 0;
    const ssize_t drained = ::read(_wakeFd, &value, sizeof(value));
    (void)drained;
  }
  if (ready == 0 || (ready == 1 && _pollFds[0].revents != 0)) {
    _passCount.fetch_add(1, std::memory_order_acq_rel);
    return;
  }

  lockListForPass();
  _inPass = true;
  for (size_t i = 1; i < _pollFds.size(); ++i) {
    const short events = _pollFds[i].revents;
    if ((events & (POLLIN | POLLOUT | POLLERR | POLLHUP)) == 0 || (events & POLLNVAL) != 0) continue;
    RTCSocket* socket = _pollSockets[i];
    // Deleted since the set was built (by another thread while the thread
    // waited, or by a receiver earlier in this pass): never touched.
    if (_sockets.find(socket) == _sockets.end()) continue;
    // A new socket made at the same address meanwhile waits for the next pass.
    Socket* plain = socket->getSocket();
    if (plain == nullptr || plain->getHandle() != _pollFds[i].fd || !socket->isPollable()) continue;
    // Reading first: a connection found closed there drops what waited to
    // be sent.
    if ((events & (POLLIN | POLLERR | POLLHUP)) != 0) socket->receive();
    if ((events & POLLOUT) != 0 && _sockets.find(socket) != _sockets.end()) socket->onWritable();
  }
  _inPass = false;
  for (RTCSocket* socket : _deferredDeletes) destroySocketLocked(socket);
  _deferredDeletes.clear();
  _listLock.unlock();
  _passCount.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace RTCSocket
}  // namespace KZPLAT
