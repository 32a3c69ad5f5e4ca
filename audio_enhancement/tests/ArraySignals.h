#pragma once

// Microphone-array signals for the array-processing tests and benchmarks: a
// far-field source reaching each microphone of a line or circular array with
// the delays of its direction, and independent noise per microphone.

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace aetest {

// Microphone positions in metres on a plane.
struct ArrayGeometry {
  std::vector<double> x, y;
  size_t size() const { return x.size(); }
  // `count` microphones on the x axis, `spacing` apart, the first at 0.
  static ArrayGeometry line(size_t count, double spacing);
  // `count` microphones on a circle of `radius`, microphone m at azimuth
  // 360 m / count degrees.
  static ArrayGeometry circle(size_t count, double radius);
};

// Speed of sound the array signals assume, m/s.
constexpr double kArraySoundSpeed = 342.0;

// What each microphone hears of `source` arriving as a plane wave from
// `azimuthDeg` (0 along the x axis, counter-clockwise): the microphone that
// the wave reaches first gets `source` as it is, every other one a
// band-limited fractional delay of it. Same length as `source`.
std::vector<std::vector<float>> arrayCapture(const std::vector<float>& source, const ArrayGeometry& geometry,
                                             double azimuthDeg, uint32_t sampleRate);
// Delay in samples (relative to the first microphone reached) of each
// microphone for a wave from `azimuthDeg`.
std::vector<double> arrayDelays(const ArrayGeometry& geometry, double azimuthDeg, uint32_t sampleRate);
// Independent white noise at `rmsDbfs` added to each microphone (seeds
// seed, seed + 1, ...).
void addArrayNoise(std::vector<std::vector<float>>& mics, double rmsDbfs, uint32_t seed);

// Every microphone through its own analysis bank (window type
// `windowType`): result[f][m] holds frame f of microphone m, N + 1
// interleaved complex bins. Whole frames only.
std::vector<std::vector<std::vector<float>>> arraySpectra(const std::vector<std::vector<float>>& mics, uint32_t n,
                                                          int32_t windowType = 2);

}  // namespace aetest
