/*
 * Measures round trips with ICMP echo messages that carry their own send time and a socket
 * identifier, so no table of pending requests is kept. sendEcho resolves the address, builds the
 * message and sends it; receive waits out one interval and hands each datagram through readOne to
 * parseReply, and a matching reply goes to the callback. A raw socket delivers the IP header in
 * front of the message, a datagram socket the message alone; _withIpHeader, settled when the
 * socket is opened, selects the way of reading.
 */
#include "NetTool/src/IcmpSocket.h"

#include <netdb.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "kzplat/src/SocketUtil.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"

namespace NNT {

namespace {

constexpr const char* kIcmpTag = "NNT";
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpEchoReply = 0;
constexpr size_t kIcmpMinIpHeader = 20;
// A request carries at least this much data space behind its fixed fields.
constexpr int32_t kIcmpMinDataSize = 16;
// Added to the data size: the smallest request is 16 + 27 = 43 bytes, so the 24 bytes of fields
// always fit.
constexpr int32_t kIcmpRequestOverhead = 27;

// Least significant byte first whatever the host's byte order: 34 12 reads as 0x1234. The result
// holds at most 4 bytes.
uint32_t icmpReadLe(const uint8_t* p, size_t bytes) {
  uint32_t value = 0;
  for (size_t i = bytes; i > 0; --i) value = (value << 8) | p[i - 1];
  return value;
}

void icmpWriteLe(uint8_t* p, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

std::string icmpDotted(const uint8_t* address) {
  char text[16];
  std::snprintf(text, sizeof(text), "%d.%d.%d.%d", address[0], address[1], address[2], address[3]);
  return text;
}

// Why the unprivileged socket was refused: the group range that may open it.
void icmpLogGroupRange() {
  std::ifstream in("/proc/sys/net/ipv4/ping_group_range");
  unsigned long first = 1;
  unsigned long last = 0;
  if (!(in >> first >> last)) return;
  KZPLAT::log(kIcmpTag, KZPLAT::kLogDebug, "Ping: gid %u outside net.ipv4.ping_group_range %lu %lu",
              static_cast<unsigned>(::getegid()), first, last);
}

}  // namespace

IcmpSocket::IcmpSocket(IIcmpSocketCallback* callback, Kind kind)
    : _socket(-1),
      _identifier(0),
      _callback(callback),
      _destAddr(),
      _ttl(0),
      _withIpHeader(false),
      _destValid(false) {
  open(kind);
  // The low 32 bits of the clock in milliseconds. Each request carries this number, and parseReply
  // accepts only replies that bring it back.
  _identifier = static_cast<uint32_t>(KZPLAT::currentTimeMs());
}

IcmpSocket::~IcmpSocket() {
  if (_socket >= 0) KZPLAT::closeSocket(_socket);
}

void IcmpSocket::open(Kind kind) {
  // The error logged when no kind is tried (kNone). With kAuto the datagram socket's error
  // replaces the raw socket's. After a failure _socket is negative, which receive allows for.
  int error = EPERM;
  if (kind == Kind::kAuto || kind == Kind::kRawOnly) {
    _socket = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (_socket >= 0) {
      _withIpHeader = true;
      return;
    }
    error = errno;
  }
  if (kind == Kind::kAuto || kind == Kind::kDatagramOnly) {
    _socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (_socket >= 0) {
      // The message comes without its IP header: the TTL comes beside it.
      const int on = 1;
      if (::setsockopt(_socket, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)) != 0) {
        KZPLAT::log(kIcmpTag, KZPLAT::kLogDebug, "Ping: no TTL of replies, err=%d", errno);
      }
      return;
    }
    error = errno;
    if (error == EACCES) icmpLogGroupRange();
  }
  KZPLAT::log(kIcmpTag, KZPLAT::kLogDebug, "Ping: Create Socket Fail, errorCode=%d, text=%s\n", error,
              std::strerror(error));
}

uint16_t IcmpSocket::checksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < length; i += 2) {
    // Copied because the data need not be aligned for 16-bit access. Words keep the host's order,
    // so the result is stored without swapping.
    uint16_t word;
    std::memcpy(&word, data + i, sizeof(word));
    sum += word;
  }
  if (i < length) {
    // The odd byte stands where the first byte of a word stands in memory.
    uint16_t word = 0;
    std::memcpy(&word, data + i, 1);
    sum += word;
  }
  // Two folds bring the carries back into 16 bits: 0x2FFFF becomes 2 + 0xFFFF = 0x10001, then
  // 0x10002, whose low half 0x0002 is inverted to 0xFFFD.
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum);
}

// The peer echoes the bytes unchanged, so parseReply can read these little-endian fields back as
// they were written. Bytes 4 and 5 stay zero: Linux puts an identifier of its own there on a
// datagram socket, so this socket's identifier travels at bytes 20 to 23.
std::vector<uint8_t> IcmpSocket::buildEchoRequest(int32_t sequence, uint64_t sendTimeUs, int32_t ttl,
                                                  uint32_t identifier, int32_t dataSize) {
  std::vector<uint8_t> message(static_cast<size_t>(std::max(dataSize, kIcmpMinDataSize) + kIcmpRequestOverhead),
                               0);
  uint8_t* p = message.data();
  p[0] = kIcmpEchoRequest;
  p[1] = 0;
  icmpWriteLe(p + 6, static_cast<uint32_t>(sequence) & 0xFFFF, 2);
  icmpWriteLe(p + 8, sendTimeUs, 8);
  icmpWriteLe(p + 16, static_cast<uint32_t>(ttl), 4);
  icmpWriteLe(p + 20, identifier, 4);
  // Computed while bytes 2 and 3 are still zero, since the sum covers its own field, and after all
  // other fields: a later change to the message would make it wrong.
  const uint16_t sum = checksum(p, message.size());
  std::memcpy(p + 2, &sum, sizeof(sum));
  return message;
}

// Fields are filled as the checks proceed, so which ones are set depends on the result. Each check
// of a length must stay ahead of the reads that rely on it.
IcmpParse IcmpSocket::parseReply(const uint8_t* data, size_t length, const IcmpDatagramInfo* datagram,
                                 uint32_t identifier, IcmpReplyFields* fields) {
  IcmpReplyFields& f = *fields;
  f = IcmpReplyFields();
  if (length <= 3) return IcmpParse::kTooShort;
  if (datagram == nullptr) {
    // The header's length comes from its IHL field: options make it longer
    // than 20 bytes, and the ICMP message starts behind them.
    if (length < kIcmpMinIpHeader) return IcmpParse::kBadIpHeader;
    // The low four bits count 4-byte words: 0x45 gives 20 bytes, 0x46 gives 24.
    const size_t headerLength = static_cast<size_t>(data[0] & 0x0F) * 4;
    if (headerLength < kIcmpMinIpHeader || headerLength > length) return IcmpParse::kBadIpHeader;
    f.ttl = data[8];
    f.protocol = data[9];
    f.source = icmpDotted(data + 12);
    f.icmpOffset = headerLength;
  } else {
    f.ttl = datagram->ttl;
    f.protocol = IPPROTO_ICMP;
    f.source = icmpDotted(datagram->source);
    f.icmpOffset = 0;
  }
  f.icmpLength = length - f.icmpOffset;
  const uint8_t* icmp = data + f.icmpOffset;
  if (f.source == "127.0.0.1") return IcmpParse::kLocalSource;
  if (f.protocol != IPPROTO_ICMP) return IcmpParse::kNotIcmp;
  if (f.icmpLength < 1) return IcmpParse::kBadIcmpLength;
  f.type = icmp[0];
  // The type is judged before the full length, so a short message of another type counts as
  // kNotEchoReply, not as a damaged reply.
  if (f.type != kIcmpEchoReply) return IcmpParse::kNotEchoReply;
  if (f.icmpLength < kEchoFieldsLength) return IcmpParse::kBadIcmpLength;
  f.sequence = static_cast<int32_t>(icmpReadLe(icmp + 6, 2));
  f.sendTimeUs = static_cast<uint64_t>(icmpReadLe(icmp + 8, 4)) | (static_cast<uint64_t>(icmpReadLe(icmp + 12, 4)) << 32);
  f.echoed = static_cast<int32_t>(icmpReadLe(icmp + 16, 4));
  f.identifier = icmpReadLe(icmp + 20, 4);
  // Checked last, with the fields already filled, because readOne logs the foreign identifier.
  if (f.identifier != identifier) return IcmpParse::kWrongIdentifier;
  return IcmpParse::kReply;
}

bool IcmpSocket::resolve(const std::string& address, sockaddr_in* resolved) {
  *resolved = sockaddr_in();
  resolved->sin_family = AF_INET;
  // Address text needs no lookup. A host name goes to getaddrinfo, which can hold up the ping
  // thread until the resolver answers.
  if (KZPLAT::stringToAddress(AF_INET, address.c_str(), &resolved->sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool ok = false;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addrlen >= sizeof(sockaddr_in)) {
      resolved->sin_addr = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
      ok = true;
      break;
    }
  }
  ::freeaddrinfo(found);
  return ok;
}

// A resolved address is kept while the text stays the same, so a host name is not looked up again
// for each request.
bool IcmpSocket::setDestination(const std::string& address) {
  if (address != _destination) {
    KZPLAT::log(kIcmpTag, KZPLAT::kLogDebug, "Ping: set dstIp to %s", address.c_str());
    _destination = address;
    _destValid = false;
  }
  // A destination that failed to resolve is tried again, never used.
  if (!_destValid) {
    _destValid = resolve(address, &_destAddr);
    if (!_destValid) {
      KZPLAT::log(kIcmpTag, KZPLAT::kLogDebug, "Ping: Get IP %s Error!\n", address.c_str());
      return false;
    }
  }
  return true;
}

void IcmpSocket::setTtl(int32_t ttl) {
  // _ttl starts at 0, so as long as callers pass 0, as IcmpPing does, the option is left alone and
  // the system's default applies.
  if (ttl == _ttl) return;
  KZPLAT::log(kIcmpTag, KZPLAT::kLogDebug, "Ping: set TTL to %d", static_cast<int>(ttl));
  _ttl = ttl;
  const int value = ttl;
  if (::setsockopt(_socket, IPPROTO_IP, IP_TTL, &value, sizeof(value)) != 0) {
    KZPLAT::log(kIcmpTag, KZPLAT::kLogDebug, "Ping: set ttl error\n");
  }
}

int IcmpSocket::sendEcho(const std::string& address, int32_t sequence, int32_t dataSize, int32_t ttl) {
  if (!setDestination(address)) return 1;
  setTtl(ttl);
  // The send time is taken after any name lookup, so the lookup does not count in the round trip.
  const std::vector<uint8_t> message =
      buildEchoRequest(sequence, KZPLAT::currentTimeUs(), ttl, _identifier, dataSize);
  const ssize_t sent = ::sendto(_socket, message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&_destAddr), sizeof(_destAddr));
  if (sent < 0) {
    KZPLAT::log(kIcmpTag, KZPLAT::kLogDebug, "Ping: Send Ping Message Error! %s\n", std::strerror(errno));
  }
  // The caller's loop goes on after a failed send: a network that is down for a while costs
  // replies, not the run.
  return 0;
}

void IcmpSocket::receive(int32_t intervalMs) {
  uint8_t buffer[kMaxRecvSize];
  const uint64_t intervalUs = intervalMs > 0 ? static_cast<uint64_t>(intervalMs) * 1000 : 0;
  // The end is fixed from here, so a stream of datagrams does not postpone the caller's next
  // request.
  const uint64_t startUs = KZPLAT::currentTimeUs();
  for (;;) {
    const uint64_t elapsed = KZPLAT::currentTimeUs() - startUs;
    if (elapsed >= intervalUs) return;
    // Rounded up: 500 microseconds left give 1 ms, where plain division would give 0 and make the
    // loop spin.
    const int restMs = static_cast<int>((intervalUs - elapsed + 999) / 1000);
    pollfd entry{};
    entry.fd = _socket;
    entry.events = POLLIN;
    const int ready = _socket >= 0 ? KZPLAT::pollOnClock(&entry, 1, restMs) : -1;
    if (ready < 0 || (ready > 0 && (entry.revents & POLLNVAL))) {
      KZPLAT::log(kIcmpTag, KZPLAT::kLogDebug, "Ping: Select Error!\n");
      // The wait fails at once (no socket): wait out the interval all the
      // same, or the caller's loop would send as fast as it can.
      KZPLAT::pollOnClock(nullptr, 0, restMs);
      return;
    }
    if (ready == 0) return;
    readOne(buffer);
  }
}

void IcmpSocket::readOne(uint8_t* buffer) {
  sockaddr_in from{};
  ssize_t received;
  IcmpDatagramInfo info;
  if (_withIpHeader) {
    socklen_t fromLength = sizeof(from);
    received = ::recvfrom(_socket, buffer, kMaxRecvSize, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                          &fromLength);
  } else {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) * 2];
    iovec part{buffer, kMaxRecvSize};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    // Does not block, even if the datagram that woke the poll is gone by now; the resulting EAGAIN
    // is passed over silently below.
    received = ::recvmsg(_socket, &message, MSG_DONTWAIT);
    if (received >= 0) {
      std::memcpy(info.source, &from.sin_addr, sizeof(info.source));
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int ttl = 0;
          std::memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
          info.ttl = ttl;
        }
      }
    }
  }
  if (received < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      KZPLAT::log(kIcmpTag, KZPLAT::kLogDebug, "Ping: Recv Ping Message Error!\n");
    }
    return;
  }
  const size_t length = static_cast<size_t>(received);
  // The same limit as in parseReply, tested here to log the length; kTooShort below can therefore
  // stay silent.
  if (length <= 3) {
    KZPLAT::log(kIcmpTag, KZPLAT::kLogDebug, "Ping: incorrect data len=%d", static_cast<int>(length));
    return;
  }
  IcmpReplyFields fields;
  const uint64_t nowUs = KZPLAT::currentTimeUs();
  switch (parseReply(buffer, length, _withIpHeader ? nullptr : &info, _identifier, &fields)) {
    case IcmpParse::kReply: {
      // Sent at 1000000 and read at 1023500 gives 23500 microseconds. A send time slightly later
      // than now turns negative in the cast, and Ping::onPingResult drops it.
      const int32_t rtt = static_cast<int32_t>(static_cast<uint32_t>(nowUs - fields.sendTimeUs));
      // Without its IP header the datagram is counted with the shortest one,
      // so both socket kinds report the same size for the same echo.
      const int32_t size = static_cast<int32_t>(_withIpHeader ? length : length + kIcmpMinIpHeader);
      _callback->onIcmpReply(fields.source, size, rtt, fields.sequence, fields.echoed, fields.ttl);
      break;
    }
    case IcmpParse::kTooShort:
      break;
    // A raw socket receives every ICMP message of the machine, other
    // programs' echoes among them: what the network sends is the log's
    // business, never the host's standard output.
    case IcmpParse::kBadIpHeader:
      KZPLAT::log(kIcmpTag, KZPLAT::kLogDebug, "Ping: incorrect ip header, len=%d", static_cast<int>(length));
      break;
    case IcmpParse::kLocalSource:
      KZPLAT::log(kIcmpTag, KZPLAT::kLogDebug, "Ping: local src msg");
      break;
    case IcmpParse::kNotIcmp:
      KZPLAT::log(kIcmpTag, KZPLAT::kLogDebug, "Ping not imcp");
      break;
    case IcmpParse::kNotEchoReply:
      break;
    case IcmpParse::kBadIcmpLength:
      KZPLAT::log(kIcmpTag, KZPLAT::kLogDebug, "Ping: incorrect icmp len");
      break;
    case IcmpParse::kWrongIdentifier:
      KZPLAT::log(kIcmpTag, KZPLAT::kLogDebug, "Ping: Not Expected Identifier, exp=%u, act=%d", _identifier,
                  static_cast<int32_t>(fields.identifier));
      break;
  }
}

}  // namespace NNT
