/*
 * Client end of a TCP connection, meant to be driven in non-blocking mode. The expected order is
 * open() or create(), setBlocking(false), connect(), then send() and recv(). A negative _socket
 * means no handle, and a stored remote address marks a connect as started until close() clears it.
 */
#include "kzplat/src/TCPClientSock.h"

#include <netinet/in.h>

#include <cassert>
#include <cerrno>

#include "kzplat/src/Log.h"
#include "kzplat/src/SocketUtil.h"

namespace KZPLAT {

TCPClientSock::TCPClientSock() : _remotePort(0), _isBlocking(true) {}

// Adopts an existing handle and asks the system for its address family. With the remote address
// already filled in, connect() refuses to run on it.
TCPClientSock::TCPClientSock(int handle, const std::string& remoteIp, uint16_t remotePort)
    : _remoteIp(remoteIp), _remotePort(remotePort), _isBlocking(true) {
  _socket = handle;
  int domain = 0;
  socklen_t length = sizeof(domain);
  if (handle >= 0 && ::getsockopt(handle, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0) _family = domain;
}

TCPClientSock::~TCPClientSock() = default;

bool TCPClientSock::open(const std::string& ip, uint16_t port) {
  if (_socket >= 0) {
    std::string localIp;
    uint16_t localPort = 0;
    readLocalName(localIp, localPort);
    sockLog(kLogWarning, "sock already opened: ip=%s, port=%d", localIp.c_str(), static_cast<int>(localPort));
    return false;
  }
  _socket = createAndBind(ip, port, true, false);
  // A new handle starts blocking, whatever an earlier one was set to.
  if (_socket >= 0) _isBlocking = true;
  return _socket >= 0;
}

bool TCPClientSock::create(bool ipv4) {
  if (_socket >= 0) {
    std::string localIp;
    uint16_t localPort = 0;
    readLocalName(localIp, localPort);
    sockLog(kLogWarning, "socket already opened: ip=%s, port=%d", localIp.c_str(), static_cast<int>(localPort));
    return false;
  }
  _socket = createSocket(ipv4, true, false);
  if (_socket >= 0) _isBlocking = true;
  return _socket >= 0;
}

void TCPClientSock::close() {
  Socket::close();
  _remoteIp.clear();
  _remotePort = 0;
}

// _isBlocking changes only when the handle did, so the assertion in connect() tests the mode
// really in force.
int TCPClientSock::setBlocking(bool blocking) {
  const int ret = setHandleBlocking(blocking);
  if (ret == 0) _isBlocking = blocking;
  sockLog(kLogInfo, "set blocking mode: blocking=%d, ret=%d", blocking ? 1 : 0, ret);
  return ret;
}

// True means the attempt has started, not that the peer has answered. By socket convention the
// handle turns writable once the attempt finishes, and SO_ERROR then holds its outcome.
bool TCPClientSock::connect(const std::string& ip, uint16_t port) {
  if (_socket < 0) {
    sockLog(kLogError, "err:sock is not open.");
    return false;
  }
  assert(_isBlocking == false && "_isBlocking == false");
  if (!_remoteIp.empty() || _remotePort != 0) {
    sockLog(kLogWarning, "already connected: target ip=%s, port=%d", _remoteIp.c_str(), static_cast<int>(_remotePort));
    return false;
  }
  if (ip.empty()) {
    sockLog(kLogWarning, "ip string is empty.");
    return false;
  }
  sockaddr_storage address;
  socklen_t length = 0;
  if (!makeSockAddr(ip, port, &address, &length)) {
    sockLog(kLogError, "connect: bad target address: ip=%s, port=%d", ip.c_str(), static_cast<int>(port));
    return false;
  }
  if (::connect(_socket, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int err = getLastSocketError();
    // In progress is the normal answer of a non-blocking connect (an
    // interrupted one goes on in the background). Anything else means the
    // connection cannot come about, and is not passed off as started.
    if (err != EINPROGRESS && err != EINTR && err != EALREADY) {
      sockLog(kLogError, "connect failed: ip=%s, port=%d, err=%d", ip.c_str(), static_cast<int>(port), err);
      return false;
    }
  }
  // Recorded only once the attempt is under way, so after a refused one connect() can be called
  // again without close().
  _remoteIp = ip;
  _remotePort = port;
  return true;
}

bool TCPClientSock::isWritable() { return waitWritable(0) == 0; }

// May take only part of the data: with 1000 bytes given and room for 600 it returns true with sent
// = 600, and the caller must send the rest. On false, sent is 0.
bool TCPClientSock::send(const void* data, uint32_t length, uint32_t& sent) {
  sent = 0;
  if (_socket < 0) {
    sockLog(kLogError, "err:sock is not open.");
    return false;
  }
  if (!isConnected()) {
    sockLog(kLogError, "err:sock is not connected.");
    return false;
  }
  assert(data && "data");
  if (data == nullptr) return false;
  ssize_t result;
  do {
    // MSG_NOSIGNAL: a peer that has gone must fail the send, not raise
    // SIGPIPE in the host process.
    result = ::send(_socket, data, length, MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    const int err = getLastSocketError();
    // A full buffer on a non-blocking handle also lands here, so a caller that keeps retrying
    // would flood the log without this limit. A successful send resets the count.
    if (_sendFailCount < kSendFailLogLimit) sockLog(kLogError, "error(send): s=%d, err=%d", _socket, err);
    countFailure(_sendFailCount);
    // Logging may have changed it; the caller tells a full buffer from a
    // broken connection by it.
    errno = err;
    return false;
  }
  _sendFailCount = 0;
  sent = static_cast<uint32_t>(result);
  return true;
}

// `size` is the buffer's capacity on entry and the bytes read on success, which may be fewer; on
// failure it keeps its value. False covers no data yet on a non-blocking handle, an error and a
// closed peer alike, and the handle stays open until close().
bool TCPClientSock::recv(void* buffer, int32_t& size) {
  if (_socket < 0) {
    sockLog(kLogError, "err:sock is not open.");
    return false;
  }
  if (!isConnected()) {
    sockLog(kLogError, "err:sock is not connected.");
    return false;
  }
  assert(buffer && "data");
  // An empty read would look exactly like a peer that has closed.
  if (buffer == nullptr || size <= 0) return false;
  ssize_t result;
  do {
    result = ::recv(_socket, buffer, static_cast<size_t>(size), 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    if (_recvFailCount < kRecvFailLogLimit) {
      sockLog(kLogError, "error(recv): s=%d, err=%d", _socket, getLastSocketError());
    }
    countFailure(_recvFailCount);
    return false;
  }
  // Zero can only mean the peer has ended its side, since empty reads were turned away above.
  if (result == 0) {
    if (_recvFailCount < kRecvFailLogLimit) sockLog(kLogInfo, "sock closed: s=%d", _socket);
    countFailure(_recvFailCount);
    return false;
  }
  _recvFailCount = 0;
  size = static_cast<int32_t>(result);
  return true;
}

}  // namespace KZPLAT
