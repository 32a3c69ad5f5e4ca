#pragma once

#include <cstdint>
#include <string>

#include "NetTool/src/Ping.h"

namespace NNT {

// The UDP kind: its run ends at once without sending anything or reporting
// a reply, a summary or an error. Kept so that every kind can be created.
class UdpPing : public Ping {
 public:
  UdpPing(const PingParams& params, IPingResultHandler* handler);
  // Owner's thread.
  ~UdpPing() override;

  // Ping thread.
  void run(const std::string& target, int32_t dataSize, int32_t interval) override;
};

}  // namespace NNT
