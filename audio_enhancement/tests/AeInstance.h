#pragma once

// An audio enhancement instance as the tests, the quality runs and the
// benchmarks drive it: the settings the media engine's send chain uses,
// a handle owned by a unique_ptr, and a runner that feeds whole signals in
// 10 ms buffers stamped on one exact clock and collects every output frame,
// checking what every frame must satisfy on the way.

#include <stdint.h>
#include <string.h>

#include <cmath>

#include <memory>
#include <vector>

#include "audio_enhancement/source/audio_enhancement.h"

namespace aetest {

// 48 kHz, 10 ms, the band 100 Hz - 20 kHz, everything off.
inline AudioEnhancementConfig plainAeConfig() {
  AudioEnhancementConfig c;
  memset(&c, 0, sizeof(c));
  c.sampleRate = 48000;
  c.frameLen = 10;
  c.windowType = 2;
  c.spkHistoryLen = -1;
  c.arrayProcessingParam = -1;
  c.lowFreqHz = 100;
  c.highFreqHz = 20000;
  c.forthDelay = -1;
  c.backDelay = -1;
  return c;
}

// The echo chain: cancellation, suppression, noise suppression, timestamp
// processing and continuous stream alignment.
inline AudioEnhancementConfig echoAeConfig() {
  AudioEnhancementConfig c = plainAeConfig();
  c.echoCancellation = 1;
  c.echoSuppression = 1;
  c.noiseSuppression = 1;
  c.timestampProcess = 1;
  c.streamAlign = 1;
  return c;
}

struct AeHandleDeleter {
  void operator()(AudioEnhancementHandle* h) const { AudioEnhancement_Delete(h); }
};
using AeHandlePtr = std::unique_ptr<AudioEnhancementHandle, AeHandleDeleter>;

inline PCMFormat floatFormat(uint32_t channels, uint32_t rate = 48000) {
  return PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, rate, channels);
}

inline AeHandlePtr makeAe(const AudioEnhancementConfig& config, uint32_t micChannels = 1) {
  const PCMFormat mic = floatFormat(micChannels, 48000), spk = floatFormat(1, 48000);
  const PCMFormat out = floatFormat(config.stereoOutput ? 2 : 1, uint32_t(config.sampleRate));
  return AeHandlePtr(AudioEnhancement_Create(&mic, &spk, &out, &config));
}

// What a run produced, and whether every frame kept the contract: N
// frames, a timestamp later than the one before, finite samples.
struct AeRun {
  std::vector<float> out;  // interleaved as the output format has it
  size_t frames = 0;
  bool frameCountsOk = true;
  bool timestampsRise = true;
  bool finite = true;
};

// Feeds `mic` (interleaved, micChannels) and, when given, the mono `far`
// reference in 10 ms buffers stamped i x 10 ms, and pulls every frame
// after each pair of buffers. Mono float output of N samples per frame
// unless `outChannels` says otherwise.
inline AeRun runAe(AudioEnhancementHandle* h, const std::vector<float>& mic, const std::vector<float>* far,
                   uint32_t micChannels = 1, uint32_t outChannels = 1, uint32_t rate = 48000) {
  AeRun run;
  const uint32_t hop = rate / 100;
  const size_t blocks = mic.size() / micChannels / hop;
  run.out.reserve(blocks * hop * outChannels);
  std::vector<float> micBlock(size_t(hop) * micChannels), farBlock(hop), frame(size_t(hop) * outChannels);
  int64_t lastTs = INT64_MIN;
  for (size_t b = 0; b < blocks; ++b) {
    const int64_t ts = int64_t(b) * 100000 + 10000000;
    if (far) {
      memcpy(farBlock.data(), far->data() + b * hop, hop * sizeof(float));
      AudioEnhancementBuffer spk{ts, hop, farBlock.data()};
      AudioEnhancement_PutSpkData(h, &spk);
    }
    memcpy(micBlock.data(), mic.data() + b * hop * micChannels, micBlock.size() * sizeof(float));
    AudioEnhancementBuffer in{ts, hop, micBlock.data()};
    AudioEnhancement_PutMicData(h, &in);
    for (;;) {
      AudioEnhancementBuffer out{0, 0, frame.data()};
      if (AE_Process(h, &out) != S_OK) break;
      ++run.frames;
      run.frameCountsOk = run.frameCountsOk && out.frameCount == hop;
      run.timestampsRise = run.timestampsRise && out.timestamp > lastTs;
      lastTs = out.timestamp;
      for (float v : frame) run.finite = run.finite && std::isfinite(v);
      run.out.insert(run.out.end(), frame.begin(), frame.end());
    }
  }
  return run;
}

}  // namespace aetest
