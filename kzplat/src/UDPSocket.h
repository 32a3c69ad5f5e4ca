#pragma once

#include <cstdint>
#include <string>

#include "kzplat/src/Socket.h"

namespace KZPLAT {

// Datagram socket. One sending thread (sendTo, setTos) and one receiving
// thread (recvFrom) may use it at once; every other call, and open, create and
// close, need the owner to serialise them against both.
class UDPSocket : public Socket {
 public:
  UDPSocket();
  ~UDPSocket() override;

  // Binds to the local address (port 0: the system picks one).
  bool open(const std::string& ip, uint16_t port) override;
  // An unbound socket of the IPv4 (true) or IPv6 (false) family.
  bool create(bool ipv4);
  // Non-blocking when `blocking` is false. 0 when set, -1 otherwise.
  int setBlocking(bool blocking) override;
  // Sets the send and then the receive buffer size. 0 when both were set.
  int setBufferSize(int bytes) override;
  // Sets the receive buffer size alone (the system may cap it). 0 when set.
  int setReceiveBufferSize(int bytes);

  // Sends one datagram. `sent` (optional) gets the bytes sent, 0 on failure.
  // Sending thread only.
  bool sendTo(const std::string& ip, uint16_t port, const void* data, uint32_t length, uint32_t* sent);
  // Receives one datagram of at most `size` bytes. On success `size` is its
  // length; an empty datagram answers false with `size` 0 and the sender
  // set; a failure answers false with `size` -1. A datagram longer than
  // `size` is a failure, never a silently cut one. Receiving thread only.
  bool recvFrom(std::string& ip, uint16_t& port, void* buffer, int32_t& size);

 private:
  // Sending side.
  sockaddr_storage _destAddr;
  std::string _destIp;
  uint16_t _destPort;
  // Receiving side: the last IPv4 sender, so a steady stream converts its
  // address to text once.
  sockaddr_storage _srcAddr;
  std::string _srcIp;
  uint16_t _srcPort;
  // Sending side; 0 while no destination is cached.
  socklen_t _destAddrLen;
};

}  // namespace KZPLAT
