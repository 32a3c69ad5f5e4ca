#pragma once

// Fixed-length windows over the core's per-interval samples. The ring is
// sized at construction (window / interval entries) and never grows.

#include <cstdint>
#include <vector>

namespace DBA {

// A ring of samples with a running sum.
class SlidingAverage {
 public:
  SlidingAverage(uint32_t intervalMs, uint32_t windowMs);

  // Adds a sample, dropping the oldest when full; returns (and keeps) the
  // new average, sum / count.
  int64_t add(int64_t sample);
  uint32_t count() const { return _count; }
  int64_t sum() const { return _sum; }
  int64_t lastAverage() const { return _lastAverage; }
  void clear();

 private:
  std::vector<int64_t> _ring;
  uint32_t _head = 0;  // oldest sample
  uint32_t _count = 0;
  int64_t _sum = 0;
  int64_t _lastAverage = 0;
};

// A ring of samples with a running maximum.
class SlidingMaximum {
 public:
  static constexpr int64_t kEmpty = -99999999999999;

  SlidingMaximum(uint32_t intervalMs, uint32_t windowMs);

  // Adds a sample, dropping the oldest when full; returns the maximum.
  int64_t add(int64_t sample);
  int64_t max() const { return _max; }
  uint32_t count() const { return _count; }
  void clear();

 private:
  std::vector<int64_t> _ring;
  uint32_t _head = 0;
  uint32_t _count = 0;
  int64_t _max = kEmpty;
};

}  // namespace DBA
