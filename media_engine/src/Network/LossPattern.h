#pragma once

// Decides which packets a simulated lossy network drops. A plain object with
// no lock of its own: the network simulator asks it once per packet under
// the simulator's lock.
//
// Rates above 50 % are handled as the complement pattern (the folded rate
// 100 - rate) with the answer of the uniform and burst modes inverted.

#include <cstdint>
#include <random>
#include <vector>

namespace KZNW {

class LossPattern {
 public:
  enum Mode : int32_t { kModeOff = 0, kModeRandom = 1, kModeUniform = 2, kModeBurst = 3 };

  // Off (mode 0, skip 10, rate 10): a new pattern drops nothing.
  LossPattern();

  // Restarts the pattern: `skip` packets pass before any loss; `rate` is in
  // percent and clamped to 100; rate 0 switches the pattern off whatever
  // the mode.
  void configure(int32_t mode, uint32_t skip, uint32_t rate);
  // The decision for the next packet: true when it is lost.
  bool shouldDrop();

  int32_t getMode() const { return _mode; }
  uint32_t getRate() const { return _rate; }
  uint32_t getSkip() const { return _skip; }
  const std::vector<int32_t>& getIntervals() const { return _intervals; }

 private:
  // Rates above 50 become their complement.
  uint32_t foldedRate() const { return _rate <= 50 ? _rate : 100 - _rate; }
  // Intervals that spread r losses over n packets.
  void buildIntervals(uint32_t r, uint32_t n);
  bool uniformValue() const;
  bool burstValue();
  // A uniform draw in 0..99.
  uint32_t draw();

  int32_t _mode;
  uint32_t _skip;
  uint32_t _rate;
  uint32_t _counter;
  std::vector<int32_t> _intervals;
  int32_t _burstUnit;
  int32_t _burstPos;
  int32_t _burstCount;
  // A generator of the pattern's own (fixed seed), so that runs repeat and
  // patterns do not share state between threads.
  std::minstd_rand _random;
};

}  // namespace KZNW
