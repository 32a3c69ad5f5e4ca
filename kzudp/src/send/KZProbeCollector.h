#pragma once

#include <cstdint>

#include "kzplat/src/NoCopy.h"
#include "kzudp/src/KZUDPInterfaces.h"

namespace KZUDP {

// Measures the bitrate at which a burst of probe packets arrived: the burst
// closes at the first other packet 90 to 600 ms after its last probe. One per
// transport object, fed every received packet on "kzNetWork".
class KZProbeCollector : public KZPLAT::NoCopy {
 public:
  // The logger is the transport's and outlives the collector.
  explicit KZProbeCollector(IKZUDPCallback* logger) : _logger(logger) {}

  // Length of the received body; receive time in platform ms. Returns the
  // last result in bit/s, 0 while none is held.
  uint64_t measure(uint32_t length, uint64_t nowMs, bool probe);

 private:
  void reset();

  IKZUDPCallback* const _logger;
  uint64_t _totalSize = 0;
  uint64_t _firstProbeTime = 0;
  uint64_t _lastProbeTime = 0;
  uint32_t _firstProbeSize = 0;
  uint64_t _probeBitrate = 0;
  // Kept apart from the times, so that a burst seen at time 0 still counts.
  bool _burstOpen = false;
};

}  // namespace KZUDP
