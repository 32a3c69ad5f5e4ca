#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kzplat/src/Socket.h"
#include "kzplat/src/TCPClientSock.h"

namespace KZPLAT {

// Listening stream socket. No lock: the owner serialises every call.
class TCPServerSock : public Socket {
 public:
  TCPServerSock();
  ~TCPServerSock() override;

  // Binds with address reuse, so a restarted server gets its port back.
  bool open(const std::string& ip, uint16_t port) override;
  void close() override;
  // 0 when the mode was set. A non-blocking listener's accept fails at once
  // when no connection waits.
  int setBlocking(bool blocking) override;
  // Starts listening with a backlog of `count` (> 0) connections.
  bool listen(int count);
  // Waits for (blocking socket) or takes the next connection; null on
  // failure. The connection is blocking unless `blocking` is false. The
  // caller owns the result.
  std::unique_ptr<TCPClientSock> accept(bool blocking = true);
};

}  // namespace KZPLAT
