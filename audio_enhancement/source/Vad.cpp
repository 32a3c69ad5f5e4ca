/*
 * Turns each frame into one mean-square energy, averages it over a short ring, and calls the frame
 * speech when that average clears both an absolute limit and a multiple of a tracked noise floor.
 * Vad_Create fixes the sizes and attaches a resampler only if the caller's format differs from the
 * internal one. Vad_Process carries ring, floor and counters from call to call, so frames must
 * arrive in order, one stream per detector.
 */
#include "audio_enhancement/source/Vad.h"

#include <algorithm>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/Resampler.h"

namespace {
constexpr uint32_t kVadRate = 8000;
// Larger than real frame energies, so the first smoothed value below it replaces it at once.
constexpr float kVadFloorInit = 1e10f;
// About 55 dB below full scale: the single-precision value with bits
// 0x36596EC6, one step below the float nearest to 3.24e-6.
constexpr float kVadMinEnergy = 0x1.b2dd8cp-19f;
constexpr float kVadRatio = 16.f;  // 12 dB above the floor
constexpr float kVadFloorMin = 0.000000001f;
}  // namespace

struct Vad {
  uint32_t frameLen;
  PCMFormat inputFormat;
  PCMFormat internalFormat;
  uint32_t inputSamples;   // frames of one input frame
  uint32_t inputFrameBytes;
  uint32_t frameSamples;   // 80 or 160 at 8 kHz
  AudioResample* resampler;
  // Null when the input already has the internal format; Vad_Process then reads the caller's
  // samples directly.
  float* pResampledBuf;
  uint32_t historyLen;
  float* pEnergyHistBuf;
  float historySum;
  uint32_t historyIndex;
  uint32_t window;  // frames in 4 s
  // Counts frames since the floor last fell, but restarts at half a window after the floor is
  // raised.
  uint32_t framesSinceReset;
  float noiseFloor;
  // Lowest smoothed energy in the later half of the window, the next floor if no new minimum comes
  // first.
  float candidate;
};

extern "C" {

Vad* Vad_Create(uint32_t frameLen, const PCMFormat* format) {
  AE_ASSERT(frameLen == 10 || frameLen == 20);
  AE_ASSERT(ValidatePCMFormat(format));
  if ((frameLen != 10 && frameLen != 20) || !ValidatePCMFormat(format)) return nullptr;
  // The resampler, buffer pointers, sum, index and frame counter are not set below, so this code
  // relies on the block arriving zeroed.
  Vad* pThis = static_cast<Vad*>(AlignedMalloc(sizeof(Vad), 16));
  AE_ASSERT(pThis != NULL);
  if (pThis == nullptr) return nullptr;
  pThis->frameLen = frameLen;
  pThis->inputFormat = *format;
  pThis->internalFormat = PCMFormat{PCM_FORMAT_IEEE_FLOAT, kVadRate, 1, 0x4, 32, 32};
  pThis->inputSamples = frameLen * format->sampleRate / 1000;
  pThis->inputFrameBytes = PcmFormat_BytesPerFrame(format);
  pThis->frameSamples = frameLen * kVadRate / 1000;
  // Smooths over 50 ms (5 x 10) or 60 ms (3 x 20).
  pThis->historyLen = frameLen == 10 ? 5 : 3;
  pThis->window = 4000 / frameLen;
  pThis->noiseFloor = kVadFloorInit;
  pThis->candidate = kVadFloorInit;
  bool ok = true;
  if (!PcmFormat_Equal(format, &pThis->internalFormat)) {
    HRESULT hr = AudioResample_Create(&pThis->resampler, format, &pThis->internalFormat,
                                      AUDIO_RESAMPLE_QUALITY_MEDIUM, AUDIO_RESAMPLE_FLOAT32);
    AE_ASSERT(hr == HR_S_OK);
    if (FAILED(hr)) {
      AE_LOG_ROUTE(2, "Vad_Create: resampler from %u Hz failed (hr=0x%x)\n", format->sampleRate,
                   static_cast<unsigned>(hr));
      ok = false;
    }
    pThis->pResampledBuf = static_cast<float*>(AlignedMalloc(size_t{pThis->frameSamples} * sizeof(float), 16));
    AE_ASSERT(pThis->pResampledBuf != NULL);
    ok = ok && pThis->pResampledBuf != nullptr;
  }
  pThis->pEnergyHistBuf = static_cast<float*>(AlignedMalloc(size_t{pThis->historyLen} * sizeof(float), 16));
  AE_ASSERT(pThis->pEnergyHistBuf != NULL);
  // Failures are gathered up to here so that Vad_Free releases whatever was obtained.
  if (!ok || pThis->pEnergyHistBuf == nullptr) {
    Vad_Free(pThis);
    return nullptr;
  }
  return pThis;
}

void Vad_Free(Vad* vad) {
  if (vad == nullptr) return;
  AudioResample_Destroy(&vad->resampler);
  AlignedFree(vad->pResampledBuf);
  AlignedFree(vad->pEnergyHistBuf);
  AlignedFree(vad);
}

int Vad_Process(Vad* vad, const void* samples) {
  if (vad == nullptr || samples == nullptr) return 0;
  const float* x = static_cast<const float*>(samples);
  uint32_t count = vad->frameSamples;
  if (vad->resampler != nullptr) {
    // The whole frame in the creation format, whatever its sample size. A
    // 22050 or 11025 Hz frame is no whole number of 8 kHz samples: now and
    // then it gives one sample fewer, and the buffer's last sample is then
    // left over from the frame before.
    uint32_t consumed = 0;
    uint32_t produced = 0;
    const HRESULT hr = AudioResample_Process(vad->resampler, samples, vad->inputSamples * vad->inputFrameBytes,
                                             &consumed, vad->pResampledBuf, vad->frameSamples * sizeof(float),
                                             &produced);
    count = produced / sizeof(float);
    // A frame that gave nothing to judge changes nothing.
    if (FAILED(hr) || count == 0) return 0;
    x = vad->pResampledBuf;
  }
  float energy = 0.f;
  for (uint32_t i = 0; i < count; ++i) energy += x[i] * x[i];
  energy /= static_cast<float>(count);

  // The index points at the oldest entry, which must leave the sum before it is overwritten.
  vad->historySum -= vad->pEnergyHistBuf[vad->historyIndex];
  vad->pEnergyHistBuf[vad->historyIndex] = energy;
  vad->historyIndex = (vad->historyIndex + 1) % vad->historyLen;
  vad->historySum += energy;
  // Divides by the full length even while the ring fills: with steady energy E and 10 ms frames,
  // the first result is E/5.
  const float smoothed = vad->historySum / static_cast<float>(vad->historyLen);

  if (smoothed < vad->noiseFloor) {
    vad->noiseFloor = smoothed;
    vad->framesSinceReset = 0;
    vad->candidate = kVadFloorInit;
  } else {
    ++vad->framesSinceReset;
    if (vad->framesSinceReset > vad->window / 2 && smoothed < vad->candidate) vad->candidate = smoothed;
    // The only place the floor can rise. With 10 ms frames the window is 400: counts 201 to 401
    // feed the candidate, then the count returns to 200, so the next rise can follow 201 frames
    // later.
    if (vad->framesSinceReset > vad->window) {
      vad->noiseFloor = vad->candidate;
      vad->framesSinceReset = vad->window / 2;
      vad->candidate = kVadFloorInit;
    }
  }
  // The lower bound keeps a zero floor out of the division. A floor of 1e-6 needs more than
  // 1.6e-5; below about 2e-7, the absolute limit decides.
  return smoothed > kVadMinEnergy && smoothed / std::max(vad->noiseFloor, kVadFloorMin) > kVadRatio ? 1 : 0;
}

}  // extern "C"
