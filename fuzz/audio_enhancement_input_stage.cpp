// Random sequences over the input stage of an audio enhancement instance:
// fuzzed settings (rates, sample types, channels, timestamp and alignment
// modes, initial delay, measured speaker rate, reset trackers), then
// microphone and speaker buffers of 0..2000 frames whose timestamps advance,
// jump, repeat, run backwards or sit near the 64-bit limits, alignment steps
// with frame reads, core reports, resets and the same-clock setting. The
// queues must stay within their bounds and, since every input sample is
// finite, so must every sample read out.
#include <math.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>

#include "audio_enhancement/source/QueueManager.h"
#include "audio_enhancement/source/data_preprocess/data_preprocess.h"
#include "fuzz/FuzzBytes.h"

namespace {

const int kInputStageMaxFrames = 2000;
const int kInputStageMaxChannels = 2;
const int kInputStageRates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000};
float g_inputStageFloat[kInputStageMaxFrames * kInputStageMaxChannels];
int16_t g_inputStageInt16[kInputStageMaxFrames * kInputStageMaxChannels];
float g_inputStageRead[DATA_PREPROCESS_MAX_CHANNELS][6 * 960];

int inputStageRate(FuzzBytes& in) {
  const uint32_t pick = in.take(1);
  // Mostly common rates (their ratios are what the resampler takes), now and
  // then any rate of 8..96 kHz.
  if (pick < 240) return kInputStageRates[pick % (sizeof(kInputStageRates) / sizeof(int))];
  return 8000 + int(in.take(2) * 88000u / 65536u);
}

PCMFormat inputStageFormat(FuzzBytes& in) {
  const uint32_t type = in.take(1) & 1 ? PCM_FORMAT_IEEE_FLOAT : PCM_FORMAT_PCM;
  const int rate = inputStageRate(in);
  return PcmFormat_Make(type, uint32_t(rate), 1 + in.take(1) % kInputStageMaxChannels);
}

void inputStageCheckQueue(const QueueManager* q) {
  if (!q) return;
  if (q->queued < 0 || q->queued > q->maxQueued || q->readPos < 0 || q->readPos >= q->ringSize) abort();
}

int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

int64_t inputStageTimestamp(FuzzBytes& in, int64_t previous, uint32_t frames, int rate) {
  switch (in.take(1) % 8) {
    // Wrapping arithmetic: the stage must cope with timestamps anywhere in
    // the 64-bit range, and the harness itself must not overflow.
    case 0: return previous;                                                     // repeated
    case 1: return wrapAdd(previous, -int64_t(in.take(3)));                     // backwards
    case 2: return wrapAdd(previous, int64_t(in.take(4)) * 1000);               // jump
    case 3: return in.take(1) & 1 ? INT64_MAX - int64_t(in.take(2)) : INT64_MIN + int64_t(in.take(2));
    case 4: return in.take64();
    default:
      return wrapAdd(previous, int64_t(frames) * 10000000 / rate + int64_t(int8_t(in.take(1))) * 1000);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in{data, size};
  static const int kProcessingRates[] = {16000, 24000, 32000, 48000};
  DataPreprocessSettings s{};
  s.sampleRate = kProcessingRates[in.take(1) % 4];
  s.frameLen = in.take(1) & 1 ? 20 : 10;
  const int n = s.sampleRate * s.frameLen / 1000;
  s.capacity = 6 * n;
  s.useSpeaker = in.take(1) % 4 != 0;
  s.micFormat = inputStageFormat(in);
  s.spkFormat = inputStageFormat(in);
  s.micChannels = 1 + int(in.take(1) % kInputStageMaxChannels);
  s.spkChannels = 1;
  s.timestampProcess = in.take(1) & 1;
  s.streamAlign = int(in.take(1) % 3);
  s.driven = in.take(1) & 1;
  s.initDelay = int(in.take(1) % 151) - 50;
  s.spkRateGiven = in.take(1) % 4 == 0;
  s.spkSampleRate = int(s.spkFormat.sampleRate) * 100 + int(int16_t(in.take(2)));
  s.resetAEbyQS = in.take(1) & 1;
  s.forthDelay = int(in.take(1));
  s.backDelay = int(in.take(1));
  s.hitCountThresQS = int(in.take(1));
  s.weightQS = int(int8_t(in.take(1)));
  s.resetAEbyEDS = in.take(1) & 1;
  s.hitCountTimesEDS = int(int8_t(in.take(1)));
  DataPreprocess* dp = nullptr;
  if (DataPreprocess_Create(&dp, &s) != S_OK) return 0;

  for (size_t i = 0; i < sizeof(g_inputStageFloat) / sizeof(float); ++i) {
    g_inputStageFloat[i] = float(int(i * 7919 % 4001) - 2000) / 1000.0f;  // finite, some beyond full scale
    g_inputStageInt16[i] = int16_t(i * 104729);
  }
  float* readBuffers[DATA_PREPROCESS_MAX_CHANNELS];
  for (int c = 0; c < DATA_PREPROCESS_MAX_CHANNELS; ++c) readBuffers[c] = g_inputStageRead[c];
  int64_t micTs = 0, spkTs = 0;
  for (int step = 0; step < 300 && in.size > 0; ++step) {
    const uint32_t op = in.take(1) % 8;
    switch (op) {
      case 0:
      case 1:
      case 2: {
        const bool mic = op != 2;
        const PCMFormat& f = mic ? s.micFormat : s.spkFormat;
        const uint32_t frames = in.take(2) % (kInputStageMaxFrames + 1);
        int64_t& ts = mic ? micTs : spkTs;
        ts = inputStageTimestamp(in, ts, frames, int(f.sampleRate));
        const void* buffer = f.formatType == PCM_FORMAT_IEEE_FLOAT ? static_cast<const void*>(g_inputStageFloat)
                                                                   : g_inputStageInt16;
        uint32_t accepted = 0;
        const HRESULT r = mic ? DataPreprocess_HandleMicInput(dp, buffer, frames, ts, &accepted)
                              : DataPreprocess_HandleSpkInput(dp, buffer, frames, ts, &accepted);
        if (r >= 0 && accepted > frames) abort();
        break;
      }
      case 3:
      case 4: {
        DataPreprocess_Align(dp);
        int64_t ts = 0;
        const int channels[] = {s.micChannels, s.spkChannels};
        for (int k = 0; k < (s.useSpeaker ? 2 : 1); ++k) {
          const HRESULT r = k == 0 ? DataPreprocess_ReadMicFrame(dp, readBuffers, channels[k], n, 5 * n, &ts)
                                   : DataPreprocess_ReadSpkFrame(dp, readBuffers, channels[k], n, 5 * n, &ts);
          if (r != S_OK) continue;
          for (int c = 0; c < channels[k]; ++c) {
            for (int i = 0; i < 6 * n; ++i) {
              if (!isfinite(readBuffers[c][i])) abort();
            }
          }
        }
        break;
      }
      case 5:
        DataPreprocess_SetCoreState(dp, in.take(1) & 1, in.take(1) % 4 == 0, int(int8_t(in.take(1))) + 40);
        break;
      case 6:
        DataPreprocess_GetResetRequest(dp);
        if (in.take(1) % 8 == 0) DataPreprocess_Reset(dp);
        break;
      default:
        DataPreprocess_SetSameClock(dp, in.take(1) & 1);
        break;
    }
    inputStageCheckQueue(dp->mic.queue);
    inputStageCheckQueue(dp->spk.queue);
  }
  DataPreprocess_Free(&dp);
  return 0;
}
