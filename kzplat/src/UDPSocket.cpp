/*
 * Sends and receives datagrams on one handle, which open binds to an address and create leaves
 * unbound. Each direction keeps its own cache and failure counter, so the sending and the
 * receiving thread share only _socket and the logging switch. sendTo rebuilds the socket address
 * only when the destination changes; recvFrom converts an IPv4 sender to text only when it differs
 * from the last one. Both retry a call that a signal interrupted and limit how many failures in a
 * row are logged.
 */
#include "kzplat/src/UDPSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "kzplat/src/Log.h"
#include "kzplat/src/SocketUtil.h"

namespace KZPLAT {

UDPSocket::UDPSocket() : _destAddr(), _destPort(0), _srcAddr(), _srcPort(0), _destAddrLen(0) {}

UDPSocket::~UDPSocket() = default;

bool UDPSocket::open(const std::string& ip, uint16_t port) {
  std::string localIp;
  uint16_t localPort = 0;
  if (_socket >= 0) {
    readLocalName(localIp, localPort);
    sockLog(kLogWarning, "sock already opened: ip=%s, port=%d", localIp.c_str(), static_cast<int>(localPort));
    return false;
  }
  _socket = createAndBind(ip, port, false, false);
  // Asks the system for the bound address, so that the log shows the real port when port 0 was
  // requested. After a failed bind it shows an empty address and port 0.
  if (_socket >= 0) readLocalName(localIp, localPort);
  sockLog(kLogDebug, "sock created: ip=%s, port=%d, succeeded=%d, s=%d", localIp.c_str(), static_cast<int>(localPort),
          _socket >= 0 ? 1 : 0, _socket);
  return _socket >= 0;
}

bool UDPSocket::create(bool ipv4) {
  if (_socket >= 0) {
    std::string localIp;
    uint16_t localPort = 0;
    readLocalName(localIp, localPort);
    sockLog(kLogWarning, "sock already opened: ip=%s, port=%d", localIp.c_str(), static_cast<int>(localPort));
    return false;
  }
  _socket = createSocket(ipv4, false, false);
  sockLog(kLogDebug, "sock created: succeeded=%d, s=%d", _socket >= 0 ? 1 : 0, _socket);
  return _socket >= 0;
}

int UDPSocket::setBlocking(bool blocking) { return setHandleBlocking(blocking); }

int UDPSocket::setBufferSize(int bytes) {
  if (_socket < 0) {
    sockLog(kLogError, "err:sock is not open.");
    // A socket without a handle has no buffers to size: never report success.
    return -1;
  }
  // The two sizes are set one after the other, so a refused receive size still leaves the new send
  // size in place.
  if (::setsockopt(_socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes)) != 0) return -1;
  return ::setsockopt(_socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0 ? 0 : -1;
}

int UDPSocket::setReceiveBufferSize(int bytes) {
  if (_socket < 0) return -1;
  return ::setsockopt(_socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0 ? 0 : -1;
}

bool UDPSocket::sendTo(const std::string& ip, uint16_t port, const void* data, uint32_t length, uint32_t* sent) {
  if (sent != nullptr) *sent = 0;
  if (_socket < 0) {
    sockLog(kLogError, "err:sock is not open.");
    return false;
  }
  assert(data && "data");
  if (data == nullptr) return false;

  // The address is compared as text: another spelling of the same address is only converted again.
  // A zero length marks the cache as unfilled, as before the first send.
  if (_destAddrLen == 0 || port != _destPort || ip != _destIp) {
    // Built aside so that a bad address leaves the cached destination intact.
    sockaddr_storage address;
    socklen_t addressLength = 0;
    if (!makeSockAddr(ip, port, &address, &addressLength)) {
      sockLog(kLogError, "bad addr: ip=%s, port=%d", ip.c_str(), static_cast<int>(port));
      return false;
    }
    _destAddr = address;
    _destIp = ip;
    _destPort = port;
    _destAddrLen = addressLength;
  }

  ssize_t result;
  do {
    result = ::sendto(_socket, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&_destAddr), _destAddrLen);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    const int err = getLastSocketError();
    // The count returns to zero after a successful send, so a new run of failures is logged again.
    if (_sendFailCount < kSendFailLogLimit && _logEnabled) {
      std::string localIp;
      uint16_t localPort = 0;
      readLocalName(localIp, localPort);
      sockLog(kLogError,
              "error(sendto): socket=%d, data=%p, len=%u, local_ip=%s, local_port=%u, to_ip=%s, to_port=%u, err=%d",
              _socket, data, length, localIp.c_str(), static_cast<unsigned>(localPort), _destIp.c_str(),
              static_cast<unsigned>(_destPort), err);
    }
    countFailure(_sendFailCount);
    return false;
  }
  _sendFailCount = 0;
  if (sent != nullptr) *sent = static_cast<uint32_t>(result);
  return true;
}

bool UDPSocket::recvFrom(std::string& ip, uint16_t& port, void* buffer, int32_t& size) {
  if (_socket < 0) {
    sockLog(kLogError, "err:sock is not open.");
    return false;
  }
  assert(buffer && "data");
  assert(size > 0 && "length > 0");
  if (buffer == nullptr || size <= 0) {
    size = -1;
    return false;
  }

  sockaddr_storage from;
  socklen_t fromLength = sizeof(from);
  ssize_t result;
  do {
    // The call replaces the length with that of the sender's address, so it is set afresh before
    // each retry.
    fromLength = sizeof(from);
    // MSG_TRUNC answers the datagram's real length, so a cut one is noticed.
    result = ::recvfrom(_socket, buffer, static_cast<size_t>(size), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                        &fromLength);
  } while (result < 0 && errno == EINTR);
  // With a 1500-byte buffer, a 2000-byte datagram makes result 2000, which is above size and so a
  // failure. The call itself succeeded and left no error code, hence the explicit EMSGSIZE.
  if (result < 0 || result > size) {
    const int err = result < 0 ? getLastSocketError() : EMSGSIZE;
    if (_recvFailCount < kRecvFailLogLimit) sockLog(kLogError, "error(recvfrom): socket=%d, err=%d", _socket, err);
    countFailure(_recvFailCount);
    size = -1;
    return false;
  }

  char text[INET6_ADDRSTRLEN];
  if (fromLength >= sizeof(sockaddr_in6) && from.ss_family == AF_INET6) {
    const auto* sender = reinterpret_cast<const sockaddr_in6*>(&from);
    const char* converted = addressToString(AF_INET6, &sender->sin6_addr, text, sizeof(text));
    ip = converted != nullptr ? converted : "";
    port = ntohs(sender->sin6_port);
  } else if (fromLength >= sizeof(sockaddr_in) && from.ss_family == AF_INET) {
    const auto* sender = reinterpret_cast<const sockaddr_in*>(&from);
    auto* cached = reinterpret_cast<sockaddr_in*>(&_srcAddr);
    // Address and port are compared in network byte order, without conversion. An empty _srcIp
    // forces the conversion for the first datagram, and again after one that failed.
    if (_srcIp.empty() || sender->sin_addr.s_addr != cached->sin_addr.s_addr || sender->sin_port != cached->sin_port) {
      const char* converted = addressToString(AF_INET, &sender->sin_addr, text, sizeof(text));
      _srcIp = converted != nullptr ? converted : "";
      _srcPort = ntohs(sender->sin_port);
      std::memcpy(cached, sender, sizeof(sockaddr_in));
    }
    ip = _srcIp;
    port = _srcPort;
  } else {
    ip.clear();
    port = 0;
  }

  // Checked after the sender is filled in, because an empty datagram still reports who sent it. It
  // counts toward the log limit like a failure, and only a datagram with data resets that count.
  if (result == 0) {
    if (_recvFailCount < kRecvFailLogLimit) sockLog(kLogInfo, "sock closed: s=%d", _socket);
    countFailure(_recvFailCount);
    size = 0;
    return false;
  }
  _recvFailCount = 0;
  size = static_cast<int32_t>(result);
  return true;
}

}  // namespace KZPLAT
