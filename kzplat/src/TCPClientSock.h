#pragma once

#include <cstdint>
#include <string>

#include "kzplat/src/Socket.h"

namespace KZPLAT {

// Stream socket toward one peer, either connected by us (non-blocking
// connect) or handed out by TCPServerSock::accept. No lock: the owner
// serialises every call.
class TCPClientSock : public Socket {
 public:
  // Not open, no remote, blocking.
  TCPClientSock();
  // Takes over an accepted handle: open, connected to the peer, blocking.
  TCPClientSock(int handle, const std::string& remoteIp, uint16_t remotePort);
  ~TCPClientSock() override;

  // Binds before connecting (port 0: any port).
  bool open(const std::string& ip, uint16_t port) override;
  // Closes the handle and forgets the remote.
  void close() override;
  // Non-blocking when `blocking` is false. 0 when set, -1 otherwise.
  int setBlocking(bool blocking) override;
  // An unbound socket of the IPv4 (true) or IPv6 (false) family; blocking.
  virtual bool create(bool ipv4);

  // Starts a non-blocking connect and records the remote; the connection
  // completes later (isWritable). False when the socket is not open, already
  // connected, the address is empty or bad, or the system refused at once.
  bool connect(const std::string& ip, uint16_t port);
  // True once the connection can send (also when it failed: the next send or
  // receive reports that).
  bool isWritable();
  // One send; `sent` is what the system took, which may be fewer than
  // `length` bytes. When the system refused the send, errno says why.
  bool send(const void* data, uint32_t length, uint32_t& sent);
  // One receive of at most `size` bytes; on success `size` is what arrived.
  // False, with `size` unchanged, on failure and when the peer has closed.
  bool recv(void* buffer, int32_t& size);

  std::string getRemoteIp() const { return _remoteIp; }
  uint16_t getRemotePort() const { return _remotePort; }
  bool isConnected() const { return !_remoteIp.empty() && _remotePort != 0; }

 private:
  std::string _remoteIp;
  uint16_t _remotePort;
  bool _isBlocking;
};

}  // namespace KZPLAT
