/*
 * Listens on a bound stream socket and turns each waiting connection into a TCPClientSock that
 * takes over the new handle. The calls build on each other: open binds and fills _socket, listen
 * sets the backlog, accept hands out connections. A negative _socket means not open, and open
 * refuses to replace a handle that is still held.
 */
#include "kzplat/src/TCPServerSock.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cassert>
#include <cerrno>

#include "kzplat/src/Log.h"
#include "kzplat/src/SocketUtil.h"

namespace KZPLAT {

TCPServerSock::TCPServerSock() = default;

TCPServerSock::~TCPServerSock() = default;

bool TCPServerSock::open(const std::string& ip, uint16_t port) {
  if (_socket >= 0) {
    std::string localIp;
    uint16_t localPort = 0;
    readLocalName(localIp, localPort);
    sockLog(kLogWarning, "sock already open: ip=%s, port=%d", localIp.c_str(), static_cast<int>(localPort));
    return false;
  }
  _socket = createAndBind(ip, port, true, true);
  return _socket >= 0;
}

void TCPServerSock::close() { Socket::close(); }

int TCPServerSock::setBlocking(bool blocking) { return setHandleBlocking(blocking); }

bool TCPServerSock::listen(int count) {
  if (_socket < 0) {
    sockLog(kLogError, "err:sock is not open.");
    return false;
  }
  assert(count > 0 && "count > 0");
  if (count <= 0) return false;
  if (::listen(_socket, count) != 0) {
    // Saved before readLocalName, because work done for the log line may overwrite the error.
    const int err = getLastSocketError();
    std::string localIp;
    uint16_t localPort = 0;
    readLocalName(localIp, localPort);
    sockLog(kLogError, "error(listen): socket=%d, ip=%s, port=%d, err=%d", _socket, localIp.c_str(),
            static_cast<int>(localPort), err);
    return false;
  }
  return true;
}

std::unique_ptr<TCPClientSock> TCPServerSock::accept(bool blocking) {
  if (_socket < 0) {
    sockLog(kLogError, "err:sock is not open.");
    return nullptr;
  }
  // Room for either family: an IPv6 peer must not be cut down to an IPv4
  // address.
  sockaddr_storage peer;
  socklen_t peerLength;
  int handle;
  do {
    // accept4 overwrites this with the peer address's length, so each retry after EINTR must offer
    // the whole buffer again.
    peerLength = sizeof(peer);
    // The flags shape only the new handle, which on Linux does not inherit the listener's
    // non-blocking mode.
    handle = ::accept4(_socket, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                       SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK));
  } while (handle < 0 && errno == EINTR);
  if (handle < 0) {
    const int err = getLastSocketError();
    std::string localIp;
    uint16_t localPort = 0;
    readLocalName(localIp, localPort);
    sockLog(kLogError, "error(accept): socket=%d, ip=%s, port=%d, err=%d", _socket, localIp.c_str(),
            static_cast<int>(localPort), err);
    return nullptr;
  }
  // Stays empty, with port 0, for a peer of another family; the client's isConnected() is then
  // false although it holds a handle.
  char text[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    if (addressToString(AF_INET6, &v6->sin6_addr, text, sizeof(text)) == nullptr) text[0] = '\0';
    port = ntohs(v6->sin6_port);
  } else if (peer.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    if (addressToString(AF_INET, &v4->sin_addr, text, sizeof(text)) == nullptr) text[0] = '\0';
    port = ntohs(v4->sin_port);
  }
  auto client = std::make_unique<TCPClientSock>(handle, text, port);
  // The handle already has its mode; this keeps the object's record of it.
  if (!blocking) client->setBlocking(false);
  return client;
}

}  // namespace KZPLAT
