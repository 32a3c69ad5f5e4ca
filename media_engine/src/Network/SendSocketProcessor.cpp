/*
 * Keeps one media socket matched to stored local, remote and multiplexing settings and pushes
 * packets through it. Commands become tasks whose handlers change those settings;
 * changeLocalAddress and handleUseTcp replace the socket, and changeDstAddress redirects it. A
 * local address has to be applied before a destination, because redirecting needs an existing
 * socket. Incoming datagrams feed back through handleReceived, which can turn their source into
 * the new destination by the same route as an explicit NAT update.
 */
#include "media_engine/src/Network/SendSocketProcessor.h"

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/RTCSocketFactory.h"

namespace KZNW {

namespace {

constexpr uint32_t kSocketSendLogFirst = 5;

}  // namespace

SendSocketProcessor::SendSocketProcessor(const std::string& name, const KZME::SendSocketProcessorParam* param)
    : NoneThreadProcessor(name), _externalSocket(param ? param->externalSocket : nullptr) {}

SendSocketProcessor::~SendSocketProcessor() { releaseSocket(); }

// --- Commands ----------------------------------------------------------------

void SendSocketProcessor::update(const KZME::SendSocketProcessorParam* param, const KZME::BasicParam* basic) {
  // Both records are passed as bare pointers, so the task has to run before this call returns;
  // queued, it could read records the caller has already dropped.
  runTask(KZME_MAKE_TASK(this, &SendSocketProcessor::handleUpdate, param, basic));
}

void SendSocketProcessor::setCallback(ISendSocketProcessorCallback* callback) {
  postTask(KZME_MAKE_TASK(this, &SendSocketProcessor::handleSetCallback, callback));
}

void SendSocketProcessor::useTcp(bool useTcp) {
  runTask(KZME_MAKE_TASK(this, &SendSocketProcessor::handleUseTcp, useTcp));
}

void SendSocketProcessor::updateNatAddr(const std::string& ip, uint16_t port) {
  postTask(KZME_MAKE_TASK(this, &SendSocketProcessor::handleUpdateNatAddr, ip, port));
}

KZME::StreamStatistics SendSocketProcessor::getStreamStatus() {
  KZME::StreamStatistics status;
  // The task writes into a local variable, so it must finish before the return below.
  runTask(KZME_MAKE_TASK(this, &SendSocketProcessor::handleGetStreamStatus, &status));
  return status;
}

// --- Handlers ----------------------------------------------------------------

void SendSocketProcessor::handleUpdate(const KZME::SendSocketProcessorParam* param, const KZME::BasicParam* basic) {
  if (param != nullptr) _externalSocket = param->externalSocket;
  if (basic == nullptr) return;
  // Stored before the address change because makeSocket reads this flag when it fills the socket
  // parameters.
  _cidEnabled = basic->cidEnable;
  _natEnabled = basic->enableNat;
  changeLocalAddress(basic->localIp, static_cast<uint16_t>(basic->localPort), basic->socketOption ? 1 : 0);
  changeDstAddress(basic->remoteIp, static_cast<uint16_t>(basic->remotePort),
                   static_cast<uint16_t>(basic->remoteRtpChannelId));
  // Under TCP the previously stored value stays as it was.
  if (!_tcp) {
    _tos = static_cast<uint32_t>(basic->dscp);
    KZPLAT::log("ME", KZPLAT::kLogInfo, "SendSocketProcessor::handleUpdate tos=%u", _tos);
  }
}

// Null switches the key-frame request off. The pointer is not owned and must stay valid while it
// is stored.
void SendSocketProcessor::handleSetCallback(ISendSocketProcessorCallback* callback) { _callback = callback; }

void SendSocketProcessor::handleUseTcp(bool useTcp) {
  // Set ahead of makeSocket, which derives both the protocol and the SOCKS choice from it.
  _tcp = useTcp;
  // The new socket is listened on like any socket of ours.
  releaseSocket();
  _socket = makeSocket();
  if (_socket != nullptr) {
    _socket->setRemote(_remoteIp, _remotePort);
    KZPLAT::log("ME", KZPLAT::kLogError, "create tcp socket success type = %d", useTcp ? 1 : 0);
  } else {
    KZPLAT::log("ME", KZPLAT::kLogError, "create tcp socket is fail");
  }
}

void SendSocketProcessor::handleUpdateNatAddr(const std::string& ip, uint16_t port) {
  // Stored first because changeDstAddress prefers the NAT address to its arguments. From then on a
  // handleUpdate with another remote address still ends up at this one.
  _natIp = ip;
  _natPort = port;
  changeDstAddress(ip, port, _cid);
}

void SendSocketProcessor::handleGetStreamStatus(KZME::StreamStatistics* status) {
  status->keepAliveSeen = _keepAliveSeen.load(std::memory_order_relaxed);
}

// --- Socket ----------------------------------------------------------------------

KZPLAT::RTCSocket::RTCSocket* SendSocketProcessor::makeSocket() {
  KZPLAT::RTCSocketParam param;
  param.localIP = _localIp;
  param.localPort = _localPort;
  param.recvWithMultipexId = _cidEnabled;
  param.protocol = _tcp ? 1 : 0;
  param.bindLocal = _retry != 0;
  param.remoteIP = _remoteIp;
  // Before the first destination is known the socket is made without a remote port;
  // changeDstAddress supplies it later.
  param.remotePort = _remoteIp.empty() ? KZPLAT::RTCSocket::INVALID_PORT : _remotePort;
  param.useSocks = !_tcp;
  KZPLAT::RTCSocket::RTCSocket* socket = KZPLAT::RTCSocket::RTCSocketFactory::getInstance().makeSocket(param);
  // Not our receiver's delivery yet: adding under the lock cannot wait on us.
  if (socket != nullptr) socket->addReceiver(this);
  // A new socket has proved nothing about the path yet, so the next datagram has to set this
  // again.
  _keepAliveSeen = false;
  return socket;
}

void SendSocketProcessor::releaseSocket() {
  if (_socket == nullptr) return;
  // Deregistering comes before deletion so that no delivery can reach this object through a dying
  // socket. The pointer is then cleared, which makes a second call, such as the destructor's, do
  // nothing.
  _socket->removeReceiver(this);
  KZPLAT::RTCSocket::RTCSocketFactory::getInstance().deleteSocket(_socket);
  _socket = nullptr;
}

bool SendSocketProcessor::changeLocalAddress(const std::string& ip, uint16_t port, uint8_t retry) {
  if (_externalSocket != nullptr) return true;
  // Refused before anything is released, so an earlier socket and its binding stay in use.
  if (port == 0) {
    KZPLAT::log("ME", KZPLAT::kLogError, "SendSocketProcessor update media socket failed, invalid local address");
    return false;
  }
  if (ip == _localIp && port == _localPort) return false;
  releaseSocket();
  _keepAliveSeen = false;
  _localIp = ip;
  _localPort = port;
  _retry = retry;
  _socket = makeSocket();
  KZPLAT_ASSERT(_socket != nullptr);
  if (_socket != nullptr && _tcp) _socket->setRemote(_remoteIp, _remotePort);
  return true;
}

bool SendSocketProcessor::changeDstAddress(std::string ip, uint16_t port, uint16_t cid) {
  if (_externalSocket != nullptr) {
    // A lent socket keeps its own remote address; just the multiplexing id is taken over, for use
    // in later sends.
    _cid = cid;
    return true;
  }
  if (!_natIp.empty()) {
    ip = _natIp;
    port = _natPort;
  }
  if (_socket == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogError, "socket is NULL in changeDstAddress");
    return false;
  }
  // Compared with the socket itself, not with the stored fields: a socket that was just remade may
  // lack the remote address even when the stored destination is unchanged and the next check
  // returns early.
  if (_socket->getRemoteIp() != ip || _socket->getRemotePort() != port) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "PktSendProc set dst ip=%s, port=%u", ip.c_str(), static_cast<unsigned>(port));
    _socket->setRemote(ip, port);
  }
  if (ip == _remoteIp && port == _remotePort && cid == _cid) return false;
  _remoteIp = ip;
  _remotePort = port;
  // Zero makes onProcessData read the local address again after the next successful send.
  _boundPort = 0;
  _boundIp.clear();
  if (cid != _cid) {
    _cid = cid;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "PktSendProc update ci %d", static_cast<int>(cid));
  }
  // Reached for a changed id as well as a changed address, but not when an update repeats the
  // current destination.
  if (_callback != nullptr) _callback->requestIDR();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "PktSendProc req IDR as dst changed");
  return true;
}

// --- Data ---------------------------------------------------------------------------

bool SendSocketProcessor::onDataReady(const std::shared_ptr<KZPLAT::Sample>&, const std::string& fromIp,
                                      uint16_t fromPort, const KZPLAT::Nullable<uint16_t>&) {
  bool moved = false;
  {
    // Guards just the last-source pair and is released before the task is posted.
    std::lock_guard<std::mutex> lock(_sourceLock);
    if (fromIp != _lastSourceIp || fromPort != _lastSourcePort) {
      _lastSourceIp = fromIp;
      _lastSourcePort = fromPort;
      moved = true;
    }
  }
  // The source check is queued before the keepalive shows in the status, so
  // a packet sent once the status reports it already goes to the new source.
  if (moved) postTask(KZME_MAKE_TASK(this, &SendSocketProcessor::handleReceivedFrom, fromIp, fromPort));
  if (!_keepAliveSeen.exchange(true)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "PktSendProc %s get keepalive pkt", getName().c_str());
  }
  return true;
}

void SendSocketProcessor::handleReceivedFrom(std::string ip, uint16_t port) { handleReceived(ip, port); }

void SendSocketProcessor::handleReceived(const std::string& ip, uint16_t port) {
  _keepAliveSeen = true;
  if (!_natEnabled) return;
  // With no destination stored yet, the first source is adopted as the destination.
  if (!_remoteIp.empty() && _remoteIp == ip && _remotePort == port) return;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SendSocketProc %s channel nat change as ka %s:%d", getName().c_str(),
              ip.c_str(), static_cast<int>(port));
  handleUpdateNatAddr(ip, port);
}

bool SendSocketProcessor::onProcessData(const KZME::SamplePtr& packet, const std::string& fromName) {
  if (fromName == kReceivedFrom) {
    // The cast gives null for a missing parameter or one of another type, and such a packet is
    // dropped without effect.
    const auto* source = dynamic_cast<const KZPLAT::RTCSocket::RtpBufferParam*>(packet->getParam());
    if (source != nullptr) handleReceived(source->getSenderIp(), source->senderPort);
    return true;
  }

  // Holds the count before the increment: the first five packets see 0 to 4 and are logged, then
  // packet 16384 is the next, when the counter reaches a multiple of kSendLogEvery.
  const uint32_t taken = _sendCounter++;
  if (taken < kSocketSendLogFirst || _sendCounter % kSendLogEvery == 0) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "SocketSendProc onProcessData entered! size=%u", packet->getUsedSize());
  }
  KZPLAT::RTCSocket::RTCSocket* socket = _externalSocket;
  // The stage's own socket is used once both remote address and port are known; until then packets
  // are dropped and still reported as handled.
  if (socket == nullptr && _socket != nullptr && !_remoteIp.empty() && _remotePort != 0) socket = _socket;
  if (socket == nullptr) {
    if (_sendCounter % kSendLogEvery == 0) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "PktSendProc not send data as socket error %p %p %s %d",
                  static_cast<void*>(_externalSocket), static_cast<void*>(_socket), _remoteIp.c_str(),
                  static_cast<int>(_remotePort));
    }
    return true;
  }
  const KZPLAT::Nullable<uint16_t> id = _cidEnabled ? KZPLAT::Nullable<uint16_t>(_cid) : KZPLAT::Nullable<uint16_t>();
  // A failed send is counted and the packet is not retried; the return value stays true.
  if (socket->send(packet->getData(), packet->getUsedSize(), static_cast<int>(_tos), id) < 0) {
    ++_sendErrors;
  } else if (_boundPort == 0 && socket->getSocket() != nullptr) {
    _boundIp = socket->getSocket()->getLocalIp();
    _boundPort = socket->getSocket()->getLocalPort();
  }
  return true;
}

}  // namespace KZNW
