// Sequences of calls on one instance: microphone and speaker buffers of
// random sizes, timestamps and samples (NaN and infinity included),
// AE_Process, resets and setters. Every frame has N samples per channel
// and finite values.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio_enhancement/source/audio_enhancement.h"

namespace {

struct FuzzInput {
  const uint8_t* data;
  size_t size;
  // An exhausted input yields 0 and leaves the pointer where it is, so the option bytes can be
  // read even from empty data.
  uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  uint16_t word() { return uint16_t(byte() | (byte() << 8)); }
};

// Byte values 0 to 3 give the extreme samples; the rest map linearly, 4 to -0.96875 and 255 to
// 0.9921875. An exhausted input would read as byte 0 and so give NaN, which is why callers test
// in.size first.
float fuzzSample(FuzzInput& in) {
  const uint8_t kind = in.byte();
  switch (kind) {
    case 0: return NAN;
    case 1: return INFINITY;
    case 2: return -INFINITY;
    case 3: return 1e30f;
    default: return (float(kind) - 128.0f) / 128.0f;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in{data, size};
  const uint8_t flags = in.byte();
  const uint8_t shape = in.byte();
  AudioEnhancementConfig c;
  memset(&c, 0, sizeof(c));
  c.sampleRate = (shape & 1) ? 16000 : 48000;
  c.frameLen = (shape & 2) ? 20 : 10;
  // The remainder is taken over all six upper bits of shape, so the options stored there change
  // the window too: shape 0x0C gives 3 % 3 = 0, 0x1C gives 7 % 3 = 1.
  c.windowType = (shape >> 2) % 3;
  // Bit 7 counts only when bit 0 is set: flags 0x81 gives 2, 0x80 gives 0. It also feeds the
  // microphone channel count below.
  c.echoCancellation = (flags & 1) ? 1 + ((flags >> 7) & 1) : 0;
  c.echoSuppression = flags & 2;
  // Window bits 3 repeat window 0; they run double-talk detection as well.
  c.esDtMode = ((shape >> 2) & 3) == 3;
  c.noiseSuppression = flags & 4;
  c.timestampProcess = flags & 8;
  c.streamAlign = (flags >> 4) & 1;
  c.digitalAgc = flags & 32;
  c.noiseControl = flags & 64;
  c.drc = flags & 64;
  c.dcRemoval = 1;
  c.howlingControl = (shape >> 4) & 1;
  c.stereoOutput = (shape >> 5) & 1;
  c.spkHistoryLen = -1;
  c.arrayProcessingParam = -1;
  // Top bits 1 and 2 select modes 2 and 3; 0 and 3 both give 0. A nonzero mode forces two
  // microphone channels below.
  c.arrayProcessingMode = (shape >> 6) == 1 ? 2 : (shape >> 6) == 2 ? 3 : 0;
  c.lowFreqHz = 100;
  c.highFreqHz = 20000;
  c.forthDelay = c.backDelay = -1;
  c.spkSampleRate = (shape & 8) ? 4800000 : 0;
  const uint32_t micChannels = c.arrayProcessingMode ? 2 : 1 + (flags >> 7);
  const bool micFloat = (shape >> 3) & 1;
  const PCMFormat mic = PcmFormat_Make(micFloat ? PCM_FORMAT_IEEE_FLOAT : PCM_FORMAT_PCM, 48000, micChannels);
  const PCMFormat spk = PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, 44100, 1);
  const uint32_t outChannels = c.stereoOutput ? 2 : 1;
  const PCMFormat out = PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, uint32_t(c.sampleRate), outChannels);
  AudioEnhancementHandle* h = AudioEnhancement_Create(&mic, &spk, &out, &c);
  if (!h) return 0;
  // Samples per channel in an output frame, from 16000 * 10 / 1000 = 160 to 48000 * 20 / 1000 =
  // 960.
  const uint32_t n = uint32_t(c.sampleRate * c.frameLen / 1000);
  std::vector<float> frame(size_t(n) * outChannels), samples;
  std::vector<int16_t> pcm;
  int64_t micTs = 0, spkTs = 0;
  for (int op = 0; op < 64 && in.size > 0; ++op) {
    const uint8_t code = in.byte();
    switch (code % 8) {
      case 0:
      case 1: {
        const uint32_t frames = in.word() % 2000;
        // The step is signed, so a buffer may be stamped earlier than the one before it.
        micTs += int64_t(int16_t(in.word())) * 100;
        if (micFloat) {
          samples.assign(size_t(frames) * micChannels, 0.0f);
          // Once the input runs out the rest of the buffer is silence; without the size test it
          // would all be NaN.
          for (float& v : samples) v = in.size ? fuzzSample(in) : 0.0f;
          AudioEnhancementBuffer b{micTs, frames, samples.data()};
          AudioEnhancement_PutMicData(h, &b);
        } else {
          pcm.assign(size_t(frames) * micChannels, 0);
          for (int16_t& v : pcm) v = int16_t(in.word());
          AudioEnhancementBuffer b{micTs, frames, pcm.data()};
          AudioEnhancement_PutMicData(h, &b);
        }
        break;
      }
      case 2: {
        const uint32_t frames = in.word() % 2000;
        spkTs += int64_t(int16_t(in.word())) * 100;
        samples.assign(frames, 0.0f);
        for (float& v : samples) v = in.size ? fuzzSample(in) : 0.0f;
        AudioEnhancementBuffer b{spkTs, frames, samples.data()};
        AudioEnhancement_PutSpkData(h, &b);
        break;
      }
      case 3:
      case 4:
        for (int k = 0; k < 8; ++k) {
          AudioEnhancementBuffer o{0, 0, frame.data()};
          // Stops at the first call that delivers no frame; the checks below apply to delivered
          // frames only.
          if (AE_Process(h, &o) != S_OK) break;
          if (o.frameCount != n) abort();
          for (float v : frame) {
            if (!std::isfinite(v)) abort();
          }
        }
        break;
      case 5:
        // micTs and spkTs are kept, so buffers after a reset continue from the old times.
        AudioEnhancement_Reset(h);
        break;
      case 6:
        AudioEnhancement_SetEchoSuppressLevel(h, in.byte() % 5);
        AudioEnhancement_SetNoiseSuppressLevel(h, in.byte() % 5);
        AudioEnhancement_SetAudioInDRCParam(h, in.byte() % 11);
        break;
      default: {
        AudioEnhancementEqPoint points[3];
        for (AudioEnhancementEqPoint& p : points) {
          p.frequency = in.word();
          p.gain = float(int8_t(in.byte())) / 4.0f;
        }
        // The count is 0 to 3, so it stays within points; 0 passes an equalizer with no points in
        // use.
        const AudioEnhancementEqualizer eq{points, in.byte() % 4u};
        AudioEnhancement_SetEqualizer(h, &eq);
        break;
      }
    }
  }
  AudioEnhancement_Delete(h);
  return 0;
}
