#include "kzplat/src/SocketUtil.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace KZPLAT {

namespace {

// Stored records and settings may carry the Windows value of AF_INET6 (23);
// it is accepted as IPv6 beside this system's own AF_INET6.
constexpr int kSocketUtilLegacyInet6 = 23;

// The system family for an IP family value, or -1.
int socketUtilFamily(int family) {
  if (family == AF_INET) return AF_INET;
  if (family == AF_INET6 || family == kSocketUtilLegacyInet6) return AF_INET6;
  return -1;
}

}  // namespace

bool closeSocket(int socket) { return ::close(socket) == 0; }

int getLastSocketError() { return errno; }

const char* addressToString(int family, const void* address, char* buffer, size_t length) {
  const int af = socketUtilFamily(family);
  if (af < 0 || address == nullptr || buffer == nullptr || length == 0) return nullptr;
  // inet_ntop refuses (ENOSPC) a text longer than the buffer, so a null
  // result covers both failures.
  return ::inet_ntop(af, address, buffer, static_cast<socklen_t>(std::min<size_t>(length, INET6_ADDRSTRLEN)));
}

int stringToAddress(int family, const char* text, void* address) {
  const int af = socketUtilFamily(family);
  if (af < 0 || text == nullptr || address == nullptr) return -1;
  return ::inet_pton(af, text, address) == 1 ? 1 : -1;
}

}  // namespace KZPLAT
