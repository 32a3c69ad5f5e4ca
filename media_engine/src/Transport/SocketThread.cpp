#include "media_engine/src/Transport/SocketThread.h"

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/RTCSocketFactory.h"
#include "media_engine/src/Network/NetSimulator.h"

namespace KZNW {

namespace {
using KZPLAT::RTCSocket::RTCSocket;
using KZPLAT::RTCSocket::RTCSocketFactory;
}  // namespace

SocketThread::SocketThread(bool useTcp, ISocketTreadCallBack* callback) : _useTcp(useTcp), _callback(callback) {}

SocketThread::~SocketThread() { destroySocket(); }

void SocketThread::sendRawData(const std::shared_ptr<KZPLAT::Sample>& datagram) {
  if (!datagram || datagram->getData() == nullptr) return;
  // Held for the whole send: a rebind or the owner's teardown waits for it
  // before the socket goes back to the factory.
  std::lock_guard<std::mutex> lock(_socketLock);
  if (_socket == nullptr || !_socketHasRemote) return;
  _socket->sendToRemote(datagram->getData(), datagram->getUsedSize(), KZPLAT::Nullable<uint16_t>());
}

bool SocketThread::updateMediaSocket(const std::string& ip, uint16_t port, bool retry) {
  if (port == 0) {
    KZPLAT::log("ME", KZPLAT::kLogError, "SocketThread update media socket failed, invalid local address");
    return false;
  }
  if (ip == _localIp && port == _localPort) return false;
  destroySocket();
  _localIp = ip;
  _localPort = port;
  _bindRetry = retry;
  createSocket();
  return true;
}

void SocketThread::createSocket() {
  if (_localPort == 0) return;
  KZPLAT::RTCSocketParam param;
  param.localIP = _localIp;
  param.localPort = _localPort;
  param.recvWithMultipexId = _recvWithMultiplexId;
  param.protocol = _useTcp ? 1 : 0;
  param.bindLocal = _bindRetry;
  const bool hasRemote = !_remoteIp.empty() && _remotePort != 0;
  param.remoteIP = hasRemote ? _remoteIp : std::string();
  param.remotePort = hasRemote ? _remotePort : KZPLAT::RTCSocket::INVALID_PORT;
  param.useSocks = !_useTcp;
  RTCSocket* socket = RTCSocketFactory::getInstance().makeSocket(param);
  if (socket == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogError, "SocketThread no socket for ip=%s, port=%u", _localIp.c_str(),
                static_cast<unsigned>(_localPort));
    return;
  }
  NetSimulator& simulator = NetSimulator::receiveSide();
  const bool viaSimulator = simulator.isEnabled() && simulator.registerSocket(socket, this);
  if (!viaSimulator) socket->addReceiver(this);
  // Connecting may take a while; sends wait for the published pointer only.
  if (_useTcp && hasRemote) socket->setRemote(_remoteIp, _remotePort);
  std::lock_guard<std::mutex> lock(_socketLock);
  _socket = socket;
  _registeredViaSimulator = viaSimulator;
  _socketHasRemote = hasRemote;
}

bool SocketThread::changeDstAddress(const std::string& ip, uint16_t port) {
  RTCSocket* socket = getSocket();
  if (socket == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogError, "socket is NULL in changeDstAddress");
    return false;
  }
  // The socket refuses an incomplete destination (an assertion); such a
  // request leaves the destination as it is.
  if (!ip.empty() && port != 0) {
    if (socket->getRemoteIp() != ip || socket->getRemotePort() != static_cast<int32_t>(port)) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "SocketThread set dst ip=%s, port=%u", ip.c_str(),
                  static_cast<unsigned>(port));
      socket->setRemote(ip, port);
    }
    // The factory shares one socket among every user of a local address (the
    // call's RTP chains bind the media port first and set the same
    // destination): a destination already in place is ours as well, or
    // nothing would ever be sent.
    std::lock_guard<std::mutex> lock(_socketLock);
    if (_socket == socket) _socketHasRemote = true;
  }
  if (ip == _remoteIp && port == _remotePort) return false;
  _remoteIp = ip;
  _remotePort = port;
  return true;
}

void SocketThread::destroySocket() {
  RTCSocket* socket = nullptr;
  bool viaSimulator = false;
  {
    // Once the pointer is gone no new send starts on the socket; a send in
    // progress finished before we got the lock.
    std::lock_guard<std::mutex> lock(_socketLock);
    socket = _socket;
    viaSimulator = _registeredViaSimulator;
    _socket = nullptr;
    _registeredViaSimulator = false;
    _socketHasRemote = false;
  }
  if (socket == nullptr) return;
  // Both wait for a delivery to us in progress on the factory's thread, which
  // only posts to the owner's queue and never takes our lock.
  if (viaSimulator) {
    NetSimulator::receiveSide().unregisterSocket(socket, this);
  } else {
    socket->removeReceiver(this);
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SocketThread destroy socket %p", static_cast<void*>(socket));
  RTCSocketFactory::getInstance().deleteSocket(socket);
}

bool SocketThread::onDataReady(const std::shared_ptr<KZPLAT::Sample>& data, const std::string& fromIp,
                               uint16_t fromPort, const KZPLAT::Nullable<uint16_t>& multiplexId) {
  if (!data || multiplexId.isEmpty()) return false;
  const auto* param = dynamic_cast<const KZPLAT::RTCSocket::RtpBufferParam*>(data->getParam());
  const uint64_t receiveTimeMs = param != nullptr ? param->recvTime : KZPLAT::currentTimeMs();
  _callback->onDataReady(data, receiveTimeMs, fromIp, fromPort, multiplexId.value());
  return true;
}

RTCSocket* SocketThread::getSocket() {
  std::lock_guard<std::mutex> lock(_socketLock);
  return _socket;
}

}  // namespace KZNW
