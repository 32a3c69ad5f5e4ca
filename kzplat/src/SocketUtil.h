#pragma once

#include <poll.h>

#include <cstddef>

// Thin wrappers over the BSD socket calls that the socket classes share.
// They keep no state; all may be called from any thread.
namespace KZPLAT {

// Closes the socket descriptor; true when the close succeeded.
bool closeSocket(int socket);

// The calling thread's last socket error code (errno).
int getLastSocketError();

// Numeric text of an address (4 bytes for IPv4, 16 for IPv6, network order)
// written into `buffer`. Returns `buffer`, or null when the family is not an
// IP family, the conversion fails or the text (with its terminator) does not
// fit into `length` bytes.
const char* addressToString(int family, const void* address, char* buffer, size_t length);

// Parses numeric address text of the family into `address` (4 or 16 bytes).
// Returns 1 on success, -1 when the text is no address of the family.
int stringToAddress(int family, const char* text, void* address);

// poll() whose time-out is measured on the process-wide clock (-1: no
// limit, 0: a look without waiting), so that a test's manual clock drives
// socket waits. With no descriptors it waits out the time. Returns the number
// of ready entries, 0 on time-out (also when the clock is exchanged during
// the wait), -1 on failure with errno set. Any thread.
int pollOnClock(pollfd* fds, nfds_t count, int ms);

}  // namespace KZPLAT
