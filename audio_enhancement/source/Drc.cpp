/*
 * Applies make-up gain to interleaved PCM and holds its peaks down, with a separate gain for each
 * channel. Drc_Process appends the caller's frames to a float delay buffer, scales the oldest ones
 * by gains taken from the peaks that follow them, and copies them back over the input. Between
 * calls frameSize frames stay behind in the buffer; they are both the look-ahead and the delay.
 * Envelopes and channel gains carry over from call to call, so one instance serves one continuous
 * stream.
 */
#include "audio_enhancement/source/Drc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/Interleave.h"

namespace {
constexpr float kDrcLimitCap = 0.9999f;
constexpr float kDrcKnee = 0.9f;
constexpr float kDrcRelease = 0.99f;
constexpr float kDrcLevelFloor = 0.00001f;
constexpr uint32_t kMaxChannels = 8;
}  // namespace

struct Drc {
  PCMFormat format;
  uint32_t frameSize;  // frames per analysis frame (1 ms)
  float gain;
  float compressLimit;
  float baseGain;
  float baseLimit;
  // Must stay kDrcKnee times compressLimit, so Drc_SetLevel recomputes it whenever it moves the
  // ceiling.
  float threshold;
  // The gain at the end of the last segment. The next ramp starts from it, so the output has no
  // gain step at a segment or call boundary.
  float channelGain[kMaxChannels];
  float channelEnvelope[kMaxChannels];
  float releaseFactor;
  uint32_t frameBytes;      // numChannels x 4: the delay buffer is float
  uint32_t bufferedFrames;  // always frameSize between calls
  uint32_t capacity;
  float* pBuf;
};

namespace {

// The gain that keeps the window's peak envelope under the ceiling.
float drcTargetGain(Drc* drc, const float* window, uint32_t channel) {
  const uint32_t ch = drc->format.numChannels;
  float peak = 0.f;
  for (uint32_t i = 0; i < drc->frameSize; ++i) peak = std::max(peak, std::fabs(window[i * ch + channel]));
  float& env = drc->channelEnvelope[channel];
  // A rise is taken over at once, while a fall closes 1% of the gap per segment: an envelope of
  // 1.0 over silent windows goes to 0.99, then 0.9801. Gain therefore drops fast and recovers
  // slowly.
  if (peak < env) {
    env += (1.f - drc->releaseFactor) * (peak - env);
  } else {
    env = peak;
  }
  // The floor keeps the divisions by level finite when the window is silent.
  const float level = std::max(env, kDrcLevelFloor);
  const float gain = drc->gain;
  const float thr = drc->threshold;
  const float limit = drc->compressLimit;
  if (gain * level <= thr) return gain;
  // Only a float input above full scale gets here with gain <= threshold; the
  // knee line below would then divide by zero or turn over, so the ceiling
  // alone decides.
  if (gain <= thr) return std::min(gain, kDrcLimitCap * limit / level);
  // The knee line maps threshold..gain onto threshold..limit, so a level of 1.0 lands on the limit
  // and the cap takes over there. With gain 2 and limit 0.8 the threshold is 0.72: a level of 0.5
  // asks for 1.0, comes out as 0.72 + 0.28 x 0.08 / 1.28 = 0.7375, and the returned gain is 1.475.
  const float out = thr + (gain * level - thr) * (limit - thr) / (gain - thr);
  return std::min(kDrcLimitCap * limit, out) / level;
}

// Applies the limiter to the first n buffered frames; the frameSize frames
// after them are the last look-ahead window.
void drcGainPass(Drc* drc, uint32_t n) {
  const uint32_t F = drc->frameSize;
  const uint32_t ch = drc->format.numChannels;
  // A call shorter than one analysis frame is one segment.
  const uint32_t k = std::max(1u, n / F);
  // The first segment absorbs the remainder, so the last one ends at frame n and its window ends
  // with the buffered data. For n = 100 and F = 48 there are two segments, of 52 and 48 frames,
  // and the last window covers frames 100 to 147.
  const uint32_t first = n - F * (k - 1);
  uint32_t segStart = 0;
  for (uint32_t s = 0; s < k; ++s) {
    const uint32_t segLen = s == 0 ? first : F;
    // The window starts where the segment ends, so the ramp arrives at the window's gain just as
    // those frames become the next segment.
    const float* window = drc->pBuf + size_t{segStart + segLen} * ch;
    float* seg = drc->pBuf + size_t{segStart} * ch;
    for (uint32_t c = 0; c < ch; ++c) {
      const float gNew = drcTargetGain(drc, window, c);
      float g = drc->channelGain[c];
      const float step = (gNew - g) / static_cast<float>(segLen);
      for (uint32_t i = 0; i < segLen; ++i) {
        seg[i * ch + c] *= g;
        g += step;
      }
      drc->channelGain[c] = gNew;
    }
    segStart += segLen;
  }
}

bool drcEnsureCapacity(Drc* drc, uint32_t n) {
  const uint64_t need = uint64_t{drc->bufferedFrames} + n;
  if (need <= drc->capacity) return true;
  // Twice the need leaves room for later calls: 16 buffered frames plus 160 new ones give a
  // capacity of 352. When growth fails, the old buffer and its content stay in place.
  const uint64_t grown = 2 * need;
  if (grown * drc->frameBytes > 0xFFFFFFFFull) return false;
  float* buf = static_cast<float*>(AlignedMalloc(static_cast<size_t>(grown * drc->frameBytes), 16));
  if (buf == nullptr) return false;
  std::memcpy(buf, drc->pBuf, size_t{drc->bufferedFrames} * drc->frameBytes);
  AlignedFree(drc->pBuf);
  drc->pBuf = buf;
  drc->capacity = static_cast<uint32_t>(grown);
  return true;
}

void drcProcessBlock(Drc* drc, uint8_t* samples, uint32_t n) {
  const uint32_t ch = drc->format.numChannels;
  const bool isFloat = drc->format.formatType == PCM_FORMAT_IEEE_FLOAT;
  // The caller must have made room for n frames; the write position has to be taken before
  // bufferedFrames grows.
  float* tail = drc->pBuf + size_t{drc->bufferedFrames} * ch;
  if (isFloat) {
    std::memcpy(tail, samples, size_t{n} * ch * sizeof(float));
  } else {
    Interleave_Int16ToFloat(tail, reinterpret_cast<const int16_t*>(samples), n * ch, true);
  }
  drc->bufferedFrames += n;
  drcGainPass(drc, n);
  if (isFloat) {
    std::memcpy(samples, drc->pBuf, size_t{n} * ch * sizeof(float));
  } else {
    Interleave_FloatToInt16(reinterpret_cast<int16_t*>(samples), drc->pBuf, n * ch, false);
  }
  drc->bufferedFrames -= n;
  // The look-ahead moves to the front for the next call. Source and destination overlap when n is
  // smaller than the look-ahead, hence memmove.
  std::memmove(drc->pBuf, drc->pBuf + size_t{n} * ch, size_t{drc->bufferedFrames} * drc->frameBytes);
}

}  // namespace

extern "C" {

Drc* Drc_Create(const PCMFormat* pFormat, float gain, float limit) {
  if (pFormat != nullptr) AE_ASSERT(pFormat->numChannels <= kMaxChannels);
  const bool supported = pFormat != nullptr && ValidatePCMFormat(pFormat) && pFormat->numChannels <= kMaxChannels &&
                         ((pFormat->formatType == PCM_FORMAT_PCM && pFormat->bitsPerSample == 16 &&
                           pFormat->containerSize == 16) ||
                          (pFormat->formatType == PCM_FORMAT_IEEE_FLOAT && pFormat->containerSize == 32));
  if (!supported) {
    AE_LOG_ROUTE(2, "Drc_Create: unsupported format\n");
    return nullptr;
  }
  Drc* drc = static_cast<Drc*>(AlignedMalloc(sizeof(Drc), 16));
  if (drc == nullptr) return nullptr;
  drc->format = *pFormat;
  // Rates below 1 kHz still get a one-frame look-ahead.
  drc->frameSize = std::max(1u, pFormat->sampleRate / 1000);
  drc->baseLimit = std::min(limit, kDrcLimitCap);
  drc->compressLimit = drc->baseLimit;
  drc->baseGain = gain;
  drc->gain = gain;
  drc->threshold = kDrcKnee * drc->compressLimit;
  for (uint32_t c = 0; c < kMaxChannels; ++c) {
    // Starting at unity, the first segment ramps to the make-up gain instead of jumping to it.
    drc->channelGain[c] = 1.f;
    drc->channelEnvelope[c] = 0.f;
  }
  drc->releaseFactor = kDrcRelease;
  drc->frameBytes = pFormat->numChannels * 4;
  drc->bufferedFrames = drc->frameSize;
  drc->capacity = 8 * drc->frameSize;
  drc->pBuf = static_cast<float*>(AlignedMalloc(size_t{drc->capacity} * drc->frameBytes, 16));
  if (drc->pBuf == nullptr) {
    AlignedFree(drc);
    return nullptr;
  }
  return drc;
}

int Drc_Free(Drc* drc) {
  if (drc == nullptr) return 0;
  AlignedFree(drc->pBuf);
  AlignedFree(drc);
  return 0;
}

void Drc_Process(Drc* drc, void* samples, uint32_t sampleCount) {
  if (drc == nullptr || samples == nullptr || sampleCount == 0) return;
  uint8_t* at = static_cast<uint8_t*>(samples);
  // The caller's frame size, not the buffer's: 16-bit stereo has 4 bytes per frame here but 8 as
  // float in pBuf.
  const uint32_t inFrameBytes = drc->format.numChannels * drc->format.containerSize / 8;
  if (drcEnsureCapacity(drc, sampleCount)) {
    drcProcessBlock(drc, at, sampleCount);
    return;
  }
  // The buffer could not grow: limit the block piece by piece in the room
  // there is (always at least seven analysis frames).
  AE_LOG_ROUTE(2, "Drc_Process: buffer growth to %u frames failed\n", sampleCount + drc->bufferedFrames);
  while (sampleCount > 0) {
    const uint32_t n = std::min(sampleCount, drc->capacity - drc->bufferedFrames);
    drcProcessBlock(drc, at, n);
    at += size_t{n} * inFrameBytes;
    sampleCount -= n;
  }
}

void Drc_SetLevel(Drc* drc, int level) {
  if (drc == nullptr || level < 1 || level > 9) return;
  // Computed from the creation values, so repeated calls do not add up. Level 8 gives 10^0.6,
  // about 3.98, and level 1 gives 10^-0.8, about 0.158. The channel gains are left alone and ramp
  // to the new setting during the next block.
  const float x = std::pow(10.f, static_cast<float>(2 * level - 10) / 10.f);
  drc->gain = drc->baseGain * x;
  drc->compressLimit = std::min(drc->baseLimit * x, kDrcLimitCap);
  drc->threshold = kDrcKnee * drc->compressLimit;
}

}  // extern "C"
