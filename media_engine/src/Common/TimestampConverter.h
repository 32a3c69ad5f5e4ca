#pragma once

// Turns RTP play timestamps of a stream into milliseconds that keep growing
// across a 32-bit wrap of the input. Rate 1000 (or 0) passes values through.
// Not synchronised: the owner serialises its calls.

#include <cstdint>

namespace KZME {

class TimestampConverter {
 public:
  // Restarts the conversion: the next value is converted whole, later ones by
  // their difference to the previous input.
  void setRate(uint32_t hz) {
    _rate = hz;
    _isFirstTs = true;
    _value = 0;
    _last = 0;
  }
  uint32_t rate() const { return _rate; }

  int32_t toMilliseconds(int32_t v) {
    if (_rate == 1000 || _rate == 0) return v;
    // Integer kHz on purpose: 44100 Hz counts 44 per ms, as the peers do.
    const int32_t perMs = static_cast<int32_t>(_rate / 1000);
    if (perMs == 0) return v;
    if (_isFirstTs) {
      _isFirstTs = false;
      _last = v;
      _value = static_cast<int32_t>(static_cast<uint32_t>(v) / static_cast<uint32_t>(perMs));
      return _value;
    }
    // The difference is taken in 32 bits, so a wrap of the input reads as a
    // small step; the running value wraps the same way.
    const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(v) - static_cast<uint32_t>(_last));
    _value = static_cast<int32_t>(static_cast<uint32_t>(_value) + static_cast<uint32_t>(diff / perMs));
    _last = v;
    return _value;
  }

 private:
  uint32_t _rate = 1000;
  int32_t _value = 0;
  int32_t _last = 0;
  bool _isFirstTs = true;
};

}  // namespace KZME
