#pragma once

#include <cstdint>
#include <vector>

namespace KZWM {

// Scratch space for one level of the reversible 5/3 wavelet (the integer
// lifting of JPEG 2000 part 1). Grows to the largest plane seen and is then
// reused, so a stream of frames of one size allocates only on its first frame.
// Not thread-safe: one context per thread that transforms.
class WaveletContext {
 public:
  WaveletContext() = default;
  WaveletContext(const WaveletContext&) = delete;
  WaveletContext& operator=(const WaveletContext&) = delete;

  // Grows the buffers for a width x height plane and returns the plane-sized
  // one (at least width * height values).
  int32_t* planeScratch(int width, int height);
  // At least `length` values, distinct from the plane scratch.
  int32_t* lineScratch(int length);

 private:
  std::vector<int32_t> _plane;
  std::vector<int32_t> _line;
};

// One level of the forward transform of a width x height plane of 32-bit
// integers, rows `width` values apart, in place: columns first, then rows,
// each dimension's low-pass half first, so the top-left ceil(w/2) x ceil(h/2)
// quadrant is LL, then HL top right, LH bottom left and HH bottom right.
// Returns false, leaving the plane untouched, when the plane is null or a
// side is not positive. Values must stay within +-2^29 for the lifting sums
// not to overflow.
bool waveletForward53(WaveletContext& context, int32_t* plane, int width, int height);

// The exact inverse of waveletForward53: rows first, then columns.
bool waveletInverse53(WaveletContext& context, int32_t* plane, int width, int height);

}  // namespace KZWM
