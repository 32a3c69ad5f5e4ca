#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace NNT {

// Receives the echo replies that belong to one IcmpSocket. Called on the
// thread that runs IcmpSocket::receive.
class IIcmpSocketCallback {
 public:
  // Round trip in microseconds.
  virtual void onIcmpReply(const std::string& address, int32_t size, int32_t rtt, int32_t sequence,
                           int32_t echoed, int32_t ttl) = 0;

 protected:
  ~IIcmpSocketCallback() = default;
};

// What IcmpSocket::parseReply made of one received datagram.
enum class IcmpParse {
  // An echo reply to this socket: every field of IcmpReplyFields is set.
  kReply,
  // 3 bytes or less.
  kTooShort,
  // Raw form: fewer bytes than an IP header, or a header length field below
  // 5 words or beyond the datagram.
  kBadIpHeader,
  // From 127.0.0.1.
  kLocalSource,
  // Raw form: IP protocol other than ICMP.
  kNotIcmp,
  // ICMP type other than 0 (echo reply).
  kNotEchoReply,
  // The ICMP message ends before the fields this socket writes.
  kBadIcmpLength,
  // The socket identifier in the message is another socket's.
  kWrongIdentifier,
};

// The fields of one received ICMP message; which are set depends on how far
// the parse got (see IcmpSocket::parseReply).
struct IcmpReplyFields {
  // Dotted source address.
  std::string source;
  int32_t ttl = 0;
  int32_t protocol = 0;
  int32_t type = -1;
  // Offset of the ICMP message in the datagram (the IP header's length).
  size_t icmpOffset = 0;
  size_t icmpLength = 0;
  int32_t sequence = 0;
  uint64_t sendTimeUs = 0;
  int32_t echoed = 0;
  // Bytes 20 to 23 of the message.
  uint32_t identifier = 0;
};

// Where the source address and TTL of a datagram come from when the socket
// delivers the ICMP message without its IP header.
struct IcmpDatagramInfo {
  // Network order.
  uint8_t source[4] = {0, 0, 0, 0};
  int32_t ttl = 0;
};

// One ICMP echo endpoint toward a changing destination. Every call but the
// constructor and destructor belongs to the one thread that pings (owner's
// thread for those two).
class IcmpSocket {
 public:
  // How the socket is opened: a raw socket when permitted, else the ICMP
  // datagram socket that net.ipv4.ping_group_range may grant without
  // privileges. The single kinds and kNone (nothing opened, as when neither
  // is permitted) let tests choose.
  enum class Kind { kAuto, kRawOnly, kDatagramOnly, kNone };

  // Bytes of the fields this socket writes into every echo request: reading
  // a reply needs that many bytes of ICMP message.
  static constexpr size_t kEchoFieldsLength = 24;
  // Largest datagram read: the largest request (MAX_SEND_SIZE - 1 + 27 bytes)
  // behind the largest IP header (60 bytes), rounded up.
  static constexpr size_t kMaxRecvSize = 5120;

  explicit IcmpSocket(IIcmpSocketCallback* callback, Kind kind = Kind::kAuto);
  ~IcmpSocket();
  IcmpSocket(const IcmpSocket&) = delete;
  IcmpSocket& operator=(const IcmpSocket&) = delete;

  // Sends one echo request; 1 when the address cannot be resolved, else 0
  // (also when the send failed, which is logged).
  int sendEcho(const std::string& address, int32_t sequence, int32_t dataSize, int32_t ttl);
  // Collects replies for one interval (ms) of the process-wide clock and
  // hands those of this socket to the callback. When the socket cannot be
  // waited on, it still waits out the interval, so a caller's loop is paced.
  void receive(int32_t intervalMs);

  bool isOpen() const { return _socket >= 0; }
  // True for a raw socket, whose datagrams carry the IP header.
  bool hasIpHeader() const { return _withIpHeader; }
  uint32_t getIdentifier() const { return _identifier; }

  // RFC 1071 Internet checksum, in memory order (store it as it is).
  static uint16_t checksum(const uint8_t* data, size_t length);
  // The echo request as sent, checksum included: max(dataSize, 16) + 27
  // bytes.
  static std::vector<uint8_t> buildEchoRequest(int32_t sequence, uint64_t sendTimeUs, int32_t ttl,
                                               uint32_t identifier, int32_t dataSize);
  // Reads one received datagram of `length` bytes without reading past it.
  // `datagram` null: the raw form, an IPv4 header (of the length its IHL field
  // gives) and the ICMP message; else the datagram-socket form, the ICMP
  // message alone with source and TTL from `datagram`. Pure; any thread.
  static IcmpParse parseReply(const uint8_t* data, size_t length, const IcmpDatagramInfo* datagram,
                              uint32_t identifier, IcmpReplyFields* fields);

 private:
  bool setDestination(const std::string& address);
  bool resolve(const std::string& address, sockaddr_in* resolved);
  void setTtl(int32_t ttl);
  void open(Kind kind);
  void readOne(uint8_t* buffer);

  int _socket;
  uint32_t _identifier;
  IIcmpSocketCallback* _callback;
  std::string _destination;
  sockaddr_in _destAddr;
  int32_t _ttl;
  bool _withIpHeader;
  bool _destValid;
};

}  // namespace NNT
