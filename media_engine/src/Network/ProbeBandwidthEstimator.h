#pragma once

// Measures the bandwidth a probe train reveals: the sender marks a burst of
// packets as probing; the spread of their arrival gives the bottleneck rate.
// One process-wide object serves every receive stage; any thread (it takes
// its own lock).

#include <cstdint>
#include <mutex>

namespace KZNW {

class ProbeBandwidthEstimator {
 public:
  // A train this short or shorter tells nothing.
  static constexpr uint64_t kMinTrainMs = 100;
  // A result is forgotten this long after the last probe packet.
  static constexpr uint64_t kResultLifetimeMs = 600;

  static ProbeBandwidthEstimator& getInstance();

  // One received packet of a measured stream: its used size, its receive
  // time (ms) and whether it belongs to a probe train. Returns the current
  // estimate in bits per second, 0 when there is none.
  int64_t onPacket(uint32_t size, uint64_t timeMs, bool probe);
  void resetForTest();

 private:
  std::mutex _lock;
  uint64_t _probeBytes = 0;
  uint64_t _trainStart = 0;
  uint64_t _trainStartSize = 0;
  uint64_t _lastProbe = 0;
  int64_t _result = 0;
};

}  // namespace KZNW
