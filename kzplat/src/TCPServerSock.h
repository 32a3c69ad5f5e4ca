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
  // Starts listening with a backlog of `count` (> 0) connections.
  bool listen(int count);
  // Waits for (blocking socket) or takes the next connection; null on
  // failure. The caller owns the result.
  std::unique_ptr<TCPClientSock> accept();
};

}  // namespace KZPLAT
