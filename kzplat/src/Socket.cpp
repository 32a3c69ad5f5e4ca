/*
 * Owns one system socket handle and gives the concrete socket kinds their shared work: creating
 * and binding handles, waiting for readiness, turning numeric text into addresses, marking traffic
 * and closing. createAndBind and createSocket return the new handle without storing it, and the
 * waits, name reads and marks act only on _socket, so a caller has to put the handle there first.
 * Both also record _family, from which setTos later picks the IPv4 or IPv6 option. Waits run
 * through pollOnClock, and failures come back as return values, many of them with a sockLog line.
 */
#include "kzplat/src/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>

#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/SocketUtil.h"

namespace KZPLAT {

namespace {

// Callers were written against a readiness set of this size and keep the
// number of sockets they wait on below it.
constexpr size_t kSocketSetSize = 64;

// Port of the destination that a DSCP mark is made for; only its address
// counts.
constexpr uint16_t kSocketTosProbePort = 5000;

}  // namespace

Socket::Socket()
    : _qosHandle(false), _socket(-1), _family(AF_INET), _logEnabled(true), _recvFailCount(0), _sendFailCount(0) {}

// The call is qualified because a destructor no longer reaches overrides in derived classes;
// closing an already closed socket does nothing.
Socket::~Socket() { Socket::close(); }

void Socket::sockLog(int level, const char* fmt, ...) const {
  if (!_logEnabled) return;
  char text[1024];
  va_list args;
  va_start(args, fmt);
  // Text beyond 1023 characters is cut off here. The finished text is then passed on as an
  // argument to "%s", so a percent sign inside an address or message is not taken for a format
  // again.
  vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  log("KZPLAT", level, "%s", text);
}

void Socket::close() {
  if (_socket < 0) return;
  sockLog(kLogDebug, "closing: s=%d", _socket);
  if (!closeSocket(_socket)) {
    sockLog(kLogDebug, "close fail: s=%d , errorNo=%d", _socket, getLastSocketError());
  }
  // The descriptor is gone even when close reported an error; never retry it.
  _socket = -1;
  _qosHandle = false;
}

int Socket::setBlocking(bool) { return -1; }

int Socket::setBufferSize(int) { return -1; }

// Reads the current flags first and changes only O_NONBLOCK, so that other status flags on the
// handle survive. Fails with -1 when the socket is closed or either fcntl call fails.
int Socket::setHandleBlocking(bool blocking) {
  if (_socket < 0) return -1;
  const int flags = ::fcntl(_socket, F_GETFL, 0);
  if (flags < 0) return -1;
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(_socket, F_SETFL, wanted) == 0 ? 0 : -1;
}

void Socket::countFailure(uint32_t& counter) {
  // Stopping at the maximum matters: a wrap to 0 would look like a new run of failures and start
  // the logging again.
  if (counter < std::numeric_limits<uint32_t>::max()) ++counter;
}

int Socket::selectOne(bool read, bool write, bool error, int ms) {
  int err = 0;
  if (_socket < 0) {
    // No system call has run on this path, so errno would be stale; the code for the log line is
    // chosen by hand, here and for a bad time-out.
    err = EBADF;
  } else if (ms < -1) {
    // pollOnClock takes every negative value as "no limit", so anything below -1 is refused here
    // instead of turning into an endless wait.
    err = EINVAL;
  } else {
    pollfd entry{};
    entry.fd = _socket;
    entry.events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0) | (error ? POLLPRI : 0));
    const int ready = pollOnClock(&entry, 1, ms);
    if (ready == 0) return 1;
    if (ready > 0 && !(entry.revents & POLLNVAL)) {
      // Errors and hang-ups count as ready: the next call on the socket
      // fails at once and reports them.
      return 0;
    }
    // POLLNVAL arrives as a ready entry rather than as a failed poll, so errno says nothing about
    // it and EBADF stands in.
    err = ready < 0 ? getLastSocketError() : EBADF;
  }
  sockLog(kLogInfo, "select failed, s=%d, err=%d", _socket, err);
  return -1;
}

int Socket::waitReadable(int ms) {
  // selectOne would also refuse a closed socket, but checking here reports it at error level with
  // its own text.
  if (_socket < 0) {
    sockLog(kLogError, "err:sock is not open.");
    return -1;
  }
  return selectOne(true, false, false, ms);
}

int Socket::waitWritable(int ms) {
  if (_socket < 0) {
    sockLog(kLogError, "err:sock is not open.");
    return -1;
  }
  return selectOne(false, true, false, ms);
}

// Builds one poll entry per distinct handle, waits once, then maps the results back to the Socket
// objects. Null and closed sockets are skipped, and a time-out below -1 returns an empty set
// without waiting.
std::set<Socket*> Socket::select(const std::set<Socket*>& sockets, int ms) {
  assert(sockets.size() < kSocketSetSize && "sockets.size() < FD_SETSIZE");
  std::set<Socket*> readable;
  if (ms < -1) return readable;
  std::vector<pollfd> entries;
  std::map<int, size_t> indexOfHandle;
  entries.reserve(sockets.size());
  for (Socket* socket : sockets) {
    if (socket == nullptr || socket->_socket < 0) continue;
    // emplace fails for a handle already seen. Two sockets on handle 7 therefore share one entry,
    // and both are reported when it becomes readable.
    if (indexOfHandle.emplace(socket->_socket, entries.size()).second) {
      pollfd entry{};
      entry.fd = socket->_socket;
      entry.events = POLLIN;
      entries.push_back(entry);
    }
  }
  // With nothing to wait on this still waits out the time, so a caller that
  // loops over an empty set does not spin.
  if (pollOnClock(entries.data(), entries.size(), ms) <= 0) return readable;
  for (Socket* socket : sockets) {
    if (socket == nullptr || socket->_socket < 0) continue;
    // The lookup finds an entry for every socket that gets here, because this loop skips the same
    // sockets as the one that filled the map.
    const short events = entries[indexOfHandle[socket->_socket]].revents;
    if ((events & (POLLIN | POLLERR | POLLHUP)) && !(events & POLLNVAL)) readable.insert(socket);
  }
  return readable;
}

// Both outputs are reset first and filled only after the conversion succeeds, so a failure at any
// step leaves "" and 0, never a port without its address.
void Socket::readLocalName(std::string& ip, uint16_t& port) const {
  ip.clear();
  port = 0;
  sockaddr_storage name{};
  socklen_t length = sizeof(name);
  if (::getsockname(_socket, reinterpret_cast<sockaddr*>(&name), &length) != 0) return;
  char text[INET6_ADDRSTRLEN];
  if (name.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&name);
    if (addressToString(AF_INET6, &v6->sin6_addr, text, sizeof(text)) == nullptr) return;
    ip = text;
    port = ntohs(v6->sin6_port);
  } else if (name.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&name);
    if (addressToString(AF_INET, &v4->sin_addr, text, sizeof(text)) == nullptr) return;
    ip = text;
    port = ntohs(v4->sin_port);
  }
}

std::string Socket::getLocalIp() {
  std::string ip;
  uint16_t port = 0;
  if (_socket < 0) {
    sockLog(kLogError, "err:sock is not open.");
    return ip;
  }
  readLocalName(ip, port);
  return ip;
}

uint16_t Socket::getLocalPort() {
  std::string ip;
  uint16_t port = 0;
  if (_socket < 0) {
    sockLog(kLogError, "err:sock is not open.");
    return 0;
  }
  readLocalName(ip, port);
  return port;
}

bool Socket::isIPv6(const std::string& ip) {
  in6_addr address;
  return !ip.empty() && stringToAddress(AF_INET6, ip.c_str(), &address) == 1;
}

// Reads one decimal group per pass and accepts the text only if it ends right after the fourth.
// "1.2.3" ends with three groups, "1..2.3" has a group without digits and "1.2.3.4." has a dot
// after the fourth, so all three are refused.
bool Socket::isIPv4(const std::string& ip) {
  int groups = 0;
  size_t i = 0;
  while (true) {
    unsigned value = 0;
    size_t digits = 0;
    while (i < ip.size() && ip[i] >= '0' && ip[i] <= '9') {
      value = value * 10 + static_cast<unsigned>(ip[i] - '0');
      // Checked after each digit, so a long run of digits is refused before value can overflow.
      if (value > 255) return false;
      ++digits;
      ++i;
    }
    if (digits == 0) return false;
    ++groups;
    if (i == ip.size()) return groups == 4;
    if (ip[i] != '.' || groups == 4) return false;
    ++i;
  }
}

// Tries IPv6 first and treats any other text as IPv4, so an empty string fails rather than meaning
// "any address". When the text does not parse, the address is zeroed and the length is 0, which
// setTos relies on to detect an unusable destination.
bool Socket::makeSockAddr(const std::string& ip, uint16_t port, sockaddr_storage* address, socklen_t* length) {
  const bool v6 = isIPv6(ip);
  sockLog(kLogInfo, "%s is ipv6:%d", ip.c_str(), v6 ? 1 : 0);
  if (address == nullptr || length == nullptr) return false;
  std::memset(address, 0, sizeof(*address));
  if (v6) {
    auto* v6Address = reinterpret_cast<sockaddr_in6*>(address);
    v6Address->sin6_family = AF_INET6;
    v6Address->sin6_port = htons(port);
    // isIPv6 already parsed the same text.
    stringToAddress(AF_INET6, ip.c_str(), &v6Address->sin6_addr);
    *length = sizeof(sockaddr_in6);
    return true;
  }
  auto* v4Address = reinterpret_cast<sockaddr_in*>(address);
  v4Address->sin_family = AF_INET;
  v4Address->sin_port = htons(port);
  if (stringToAddress(AF_INET, ip.c_str(), &v4Address->sin_addr) != 1) {
    sockLog(kLogInfo, "inet_pton fail!");
    std::memset(address, 0, sizeof(*address));
    *length = 0;
    return false;
  }
  *length = sizeof(sockaddr_in);
  return true;
}

// Returns the bound handle, which then belongs to the caller. The options are set before bind
// because they have to be in place when the port is claimed. Each failure after creation closes
// the handle and leaves _family as it was.
int Socket::createAndBind(const std::string& ip, uint16_t port, bool tcp, bool reuse) {
  sockaddr_storage address;
  socklen_t length = 0;
  if (!makeSockAddr(ip, port, &address, &length)) {
    sockLog(kLogError, "invalid addr: ip=%s, port=%d", ip.c_str(), static_cast<int>(port));
    return -1;
  }
  const int family = address.ss_family;
  const int handle = ::socket(family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, tcp ? IPPROTO_TCP : IPPROTO_UDP);
  if (handle < 0) {
    sockLog(kLogError, "create failed: err=%d", getLastSocketError());
    return -1;
  }
  if (family == AF_INET6) {
    // An IPv6 socket serves IPv6 only, so that "::" and "0.0.0.0" can hold
    // the same port side by side.
    const int on = 1;
    ::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  }
  if (reuse) {
    const int on = 1;
    if (::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
      // Logged before closeSocket, since the close may overwrite errno.
      sockLog(kLogError, "failed to set opt SO_REUSEADDR: err=%d", getLastSocketError());
      closeSocket(handle);
      return -1;
    }
  }
  if (::bind(handle, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    sockLog(kLogError, "bind failed: err=%d", getLastSocketError());
    closeSocket(handle);
    return -1;
  }
  // Kept for every handle, bound or not: the DSCP mark depends on it.
  _family = family;
  return handle;
}

int Socket::createSocket(bool ipv4, bool tcp, bool reuse) {
  // Recorded before the handle exists, so _family changes even when the creation fails.
  _family = ipv4 ? AF_INET : AF_INET6;
  const int handle = ::socket(_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, tcp ? IPPROTO_TCP : IPPROTO_UDP);
  if (handle < 0) {
    sockLog(kLogError, "create failed: err=%d", getLastSocketError());
    return -1;
  }
  if (!ipv4) {
    const int on = 1;
    ::setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  }
  if (reuse) {
    const int on = 1;
    if (::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
      sockLog(kLogError, "failed to set opt SO_REUSEADDR: err=%d", getLastSocketError());
      closeSocket(handle);
      return -1;
    }
  }
  return handle;
}

namespace {

// Sets the traffic class (IPv6) or type-of-service byte (IPv4) of a handle.
bool socketApplyTos(int handle, int family, int tos) {
  // The two families use different option levels and names for the same byte, so the family must
  // be that of the handle.
  if (family == AF_INET6) return ::setsockopt(handle, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof(tos)) == 0;
  return ::setsockopt(handle, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) == 0;
}

}  // namespace

int Socket::setTos(int tos, const std::string& destIp) {
  // The mark belongs to a flow toward one destination of the socket's family;
  // an unparsable destination leaves no flow to mark (reported below).
  sockaddr_storage destination;
  socklen_t destinationLength = 0;
  makeSockAddr(destIp, kSocketTosProbePort, &destination, &destinationLength);

  // An earlier mark is taken off by writing 0 before a new one is considered, so a failed attempt
  // below does not leave the old mark in force.
  if (_qosHandle) {
    sockLog(kLogWarning, "Socket::setTos is called twice for the win socket. close the old qosHandle.");
    if (_socket >= 0) socketApplyTos(_socket, _family, 0);
    _qosHandle = false;
  }
  // Removal ends here and returns 0, the same value as a failed marking.
  if (tos == 0) return 0;
  _qosHandle = true;

  // Needs an open handle, a destination that parsed, and matching families; an IPv4 destination on
  // an IPv6 socket is refused. The mask below then drops the two low bits, so 0xBB is applied as
  // 0xB8.
  const bool flowAdded = _socket >= 0 && destinationLength != 0 && destination.ss_family == _family;
  if (!flowAdded) {
    sockLog(kLogError, "QOSAddSocketToFlow fialed==%d", _socket < 0 ? EBADF : EINVAL);
  }
  // Only the six DSCP bits are ours to set; the two ECN bits stay with the
  // system.
  const bool marked = flowAdded && socketApplyTos(_socket, _family, tos & 0xFC);
  if (!marked) {
    const int err = flowAdded ? getLastSocketError() : EINVAL;
    sockLog(kLogError, "QOSSetFlow fialed==%d, QoSResult=%d, errorcode = %d", err, 0, err);
    return 0;
  }
  return 1;
}

}  // namespace KZPLAT
