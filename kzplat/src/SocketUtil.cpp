#include "kzplat/src/SocketUtil.h"

#include "kzplat/src/Clock.h"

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

int pollOnClock(pollfd* fds, nfds_t count, int ms) {
  if (ms < 0) {
    for (;;) {
      const int ready = ::poll(fds, count, -1);
      if (ready >= 0 || errno != EINTR) return ready;
    }
  }
  // Under a manual clock the wait cannot sleep for its whole time-out: it
  // polls in short real slices and ends once the clock passed its deadline.
  constexpr uint64_t kManualSliceMs = 10;
  const uint64_t generation = detail::clockGeneration();
  const uint64_t deadline = currentTimeMs() + static_cast<uint64_t>(ms);
  for (;;) {
    const uint64_t now = currentTimeMs();
    uint64_t left = now >= deadline ? 0 : deadline - now;
    if (detail::manualClockActive() && left > kManualSliceMs) left = kManualSliceMs;
    const int ready = ::poll(fds, count, static_cast<int>(left));
    if (ready > 0) return ready;
    if (ready < 0 && errno != EINTR) return -1;
    if (currentTimeMs() >= deadline || detail::clockGeneration() != generation) return 0;
  }
}

}  // namespace KZPLAT
