/*
 * Simulates a plane wave reaching a planar microphone array and turns the captures into sub-band
 * frames. A geometry and an azimuth give one relative delay per microphone; the source is filtered
 * with a fractional-delay sinc and shifted by whole samples to make that microphone's signal.
 * Noise can then be added in place before the signals go through separate analysis banks.
 */
#include "audio_enhancement/tests/ArraySignals.h"

#include <math.h>

#include <algorithm>
#include <memory>

#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/FilterBank.h"
#include "audio_enhancement/tests/SignalKit.h"

namespace aetest {

ArrayGeometry ArrayGeometry::line(size_t count, double spacing) {
  ArrayGeometry g;
  for (size_t i = 0; i < count; ++i) {
    g.x.push_back(spacing * double(i));
    g.y.push_back(0.0);
  }
  return g;
}

ArrayGeometry ArrayGeometry::circle(size_t count, double radius) {
  ArrayGeometry g;
  for (size_t i = 0; i < count; ++i) {
    const double a = 2.0 * M_PI * double(i) / double(count);
    g.x.push_back(radius * cos(a));
    g.y.push_back(radius * sin(a));
  }
  return g;
}

// Projects the positions on the unit vector towards the source; the largest projection is reached
// first and gets delay 0. Needs at least one microphone, since the maximum is dereferenced. Two
// microphones 0.05 m apart on the x axis, at azimuth 0 and 48 kHz, get about 7.02 and 0 samples.
std::vector<double> arrayDelays(const ArrayGeometry& geometry, double azimuthDeg, uint32_t sampleRate) {
  const double a = azimuthDeg * M_PI / 180.0;
  const double ux = cos(a), uy = sin(a);
  std::vector<double> lead(geometry.size());
  for (size_t i = 0; i < geometry.size(); ++i) lead[i] = geometry.x[i] * ux + geometry.y[i] * uy;
  const double first = *std::max_element(lead.begin(), lead.end());
  std::vector<double> delays(geometry.size());
  for (size_t i = 0; i < geometry.size(); ++i) delays[i] = (first - lead[i]) / kArraySoundSpeed * sampleRate;
  return delays;
}

std::vector<std::vector<float>> arrayCapture(const std::vector<float>& source, const ArrayGeometry& geometry,
                                             double azimuthDeg, uint32_t sampleRate) {
  // A Blackman-windowed sinc of 2K + 1 taps centred on K + delay, then the
  // K samples of its own latency taken off again.
  const long half = 64;
  std::vector<std::vector<float>> mics;
  for (double delay : arrayDelays(geometry, azimuthDeg, sampleRate)) {
    const long whole = long(floor(delay));
    const double frac = delay - double(whole);
    // The fraction puts the sinc's centre between taps 64 and 65, so one extra tap keeps both
    // sides of it covered.
    std::vector<float> h(2 * half + 2);
    for (size_t n = 0; n < h.size(); ++n) {
      const double t = double(n) - double(half) - frac;
      const double sinc = fabs(t) < 1e-12 ? 1.0 : sin(M_PI * t) / (M_PI * t);
      const double w = (t + double(half) + 1.0) / (2.0 * double(half) + 2.0);
      const double blackman = 0.42 - 0.5 * cos(2.0 * M_PI * w) + 0.08 * cos(4.0 * M_PI * w);
      h[n] = float(sinc * blackman);
    }
    mics.push_back(shifted(convolve(source, h), whole - half));
  }
  return mics;
}

void addArrayNoise(std::vector<std::vector<float>>& mics, double rmsDbfs, uint32_t seed) {
  for (size_t m = 0; m < mics.size(); ++m) {
    mics[m] = mixed(mics[m], whiteNoise(mics[m].size(), rmsDbfs, seed + uint32_t(m)));
  }
}

std::vector<std::vector<std::vector<float>>> arraySpectra(const std::vector<std::vector<float>>& mics, uint32_t n,
                                                          int32_t windowType) {
  std::vector<std::vector<std::vector<float>>> frames;
  if (mics.empty()) return frames;
  float* window = FilterBank_CreateWindow(6 * n, windowType);
  std::vector<std::unique_ptr<SubbandAnalyzer>> banks;
  // A bank carries history from frame to frame, so microphones can't share one.
  for (size_t m = 0; m < mics.size(); ++m) banks.emplace_back(new SubbandAnalyzer(n, window));
  // The frame count comes from the first microphone; the others must be at least as long.
  const size_t count = mics[0].size() / n;
  frames.resize(count);
  for (size_t f = 0; f < count; ++f) {
    for (size_t m = 0; m < mics.size(); ++m) {
      const float* x = banks[m]->analyze(mics[m].data() + f * n);
      frames[f].emplace_back(x, x + 2 * (n + 1));
    }
  }
  AlignedFree(window);
  return frames;
}

}  // namespace aetest
