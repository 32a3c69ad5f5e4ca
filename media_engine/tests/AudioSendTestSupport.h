/*
 * Builds 16-bit PCM input for a send stage and collects what the stage passes on. A test makes a
 * signal with tone() or noise(), wraps it with pcmSample(), and reads the output back from
 * Collector through samplesOf().
 */
#pragma once

// PCM makers and a collecting downstream for the audio send stages' tests.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/include/MediaSample.h"
#include "media_engine/include/Processor.h"

namespace aetest {

constexpr double kPi = 3.14159265358979323846;

// A mono 16-bit PCM sample of the given samples at `rate`.
inline KZME::SamplePtr pcmSample(const std::vector<int16_t>& pcm, uint32_t rate = 48000, uint64_t ts = 0,
                                 int32_t vad = -1, uint32_t channels = 1) {
  const uint32_t bytes = static_cast<uint32_t>(pcm.size() * 2);
  // An empty vector still asks for one byte, and nothing is then written to it.
  KZME::SamplePtr s = KZME::createAudioSample(bytes ? bytes : 1);
  auto* p = s->getParam<KZME::AudioSampleParam>();
  p->format = {PCM_FORMAT_PCM, rate, channels, PcmFormat_DefaultChannelMask(channels), 16, 16};
  p->pts_ms = ts;
  p->vad = vad;
  if (bytes) s->writeData(0, pcm.data(), bytes);
  return s;
}

// Passing the count of samples already made as phase continues the wave without a jump. The
// amplitude must not exceed 32767, or the cast would not hold the value.
inline std::vector<int16_t> tone(size_t count, double hz, double amplitude, uint32_t rate = 48000,
                                 size_t phase = 0) {
  std::vector<int16_t> v(count);
  for (size_t i = 0; i < count; ++i) {
    v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * hz * double(i + phase) / rate)));
  }
  return v;
}

// The seed is updated in place, so successive calls continue one repeatable sequence.
inline std::vector<int16_t> noise(size_t count, uint32_t& seed, int amplitude = 32000) {
  std::vector<int16_t> v(count);
  for (auto& x : v) {
    seed = seed * 1664525u + 1013904223u;
    // For amplitude 32000 the remainder runs from 0 to 64000 and the result from -32000 to 32000.
    // The cast to signed comes before the subtraction so that it can go negative.
    x = static_cast<int16_t>(static_cast<int32_t>((seed >> 16) % (2 * amplitude + 1)) - amplitude);
  }
  return v;
}

inline std::vector<int16_t> samplesOf(const KZME::SamplePtr& s) {
  std::vector<int16_t> v(s->getUsedSize() / 2);
  if (!v.empty()) std::memcpy(v.data(), s->getData(), v.size() * 2);
  return v;
}

class Collector : public KZME::NoneThreadProcessor {
 public:
  Collector() : NoneThreadProcessor("collector") {}
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& from) override {
    std::lock_guard<std::mutex> lock(_lock);
    _samples.push_back(sample);
    _from.push_back(from);
    return true;
  }
  std::vector<KZME::SamplePtr> samples() {
    std::lock_guard<std::mutex> lock(_lock);
    return _samples;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(_lock);
    return _samples.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_lock);
    _samples.clear();
    _from.clear();
  }

 private:
  std::mutex _lock;
  std::vector<KZME::SamplePtr> _samples;
  std::vector<std::string> _from;
};

}  // namespace aetest
