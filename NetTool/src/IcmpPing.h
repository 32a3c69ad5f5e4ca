#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "NetTool/src/IcmpSocket.h"
#include "NetTool/src/Ping.h"

namespace NNT {

// Echo requests of its own over an ICMP socket, one per interval; each reply
// is collected during the interval that follows its request.
class IcmpPing : public Ping, public IIcmpSocketCallback {
 public:
  // `kind` chooses the socket (tests); the product uses the automatic choice.
  IcmpPing(const PingParams& params, IPingResultHandler* handler,
           IcmpSocket::Kind kind = IcmpSocket::Kind::kAuto);
  // Stops the run before the socket goes. Owner's thread.
  ~IcmpPing() override;

  // Ping thread.
  void run(const std::string& target, int32_t dataSize, int32_t interval) override;
  // Ping thread: forwards to onPingResult.
  void onIcmpReply(const std::string& address, int32_t size, int32_t rtt, int32_t sequence, int32_t echoed,
                   int32_t ttl) override;

 private:
  std::unique_ptr<IcmpSocket> _socket;
};

}  // namespace NNT
