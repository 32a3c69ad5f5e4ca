/*
 * Attenuates a spectrum in place, bin by bin, with gains computed from the ratio of signal power
 * to noise power. NS_Process works in a fixed order: powers, posterior and prior ratio, raw gain,
 * smoothing across bins, floor, then the multiplication. Frames are linked through cleanPower,
 * which one frame stores with its final gains and the next reads for its prior, so frames must
 * arrive in time order.
 */
#include "audio_enhancement/source/NoiseSuppressor.h"

#include <math.h>

#include <algorithm>

#include "audio_enhancement/source/AlignedMemory.h"

struct NoiseSuppressor {
  int32_t sampleRate, frameLen, k;
  uint32_t level;
  float floorGain;
  float alphaMin, alpha0;
  float* power;
  float* posterior;
  float* maxLikelihood;
  float* prior;
  float* gain;
  float* cleanPower;  // of the previous frame
  uint64_t frames;
};

namespace {
float nsFloorFor(uint32_t level) {
  switch (level) {
    case 1:
      return 0.4f;
    case 2:
      return 0.25f;
    case 3:
      return 0.1f;
    default:
      return 1.0f;
  }
}
}  // namespace

NoiseSuppressor* NS_Create(int32_t sampleRate, int32_t frameLen, int32_t k) {
  if (frameLen <= 0 || k < 2) return nullptr;
  int32_t u;
  // The test for 8 comes first, so a frameLen of 40, which both divide, gives u = 5. Raising the
  // factors to the power u makes longer frames forget faster: 16 gives alpha0 = 0.988 squared,
  // about 0.976.
  if (frameLen % 8 == 0) {
    u = frameLen / 8;
  } else if (frameLen % 10 == 0) {
    u = frameLen / 10;
  } else {
    return nullptr;
  }
  NoiseSuppressor* ns = static_cast<NoiseSuppressor*>(AlignedMalloc(sizeof(NoiseSuppressor), 16));
  if (!ns) return nullptr;
  ns->sampleRate = sampleRate;
  ns->frameLen = frameLen;
  ns->k = k;
  ns->alphaMin = powf(0.98f, float(u));
  ns->alpha0 = powf(0.988f, float(u));
  float** arrays[] = {&ns->power, &ns->posterior, &ns->maxLikelihood, &ns->prior, &ns->gain, &ns->cleanPower};
  for (float** a : arrays) {
    *a = static_cast<float*>(AlignedMalloc(size_t(k) * sizeof(float), 16));
    if (!*a) {
      // NS_Destroy also frees the pointers this loop has not reached, so the record has to come
      // zeroed from AlignedMalloc.
      NS_Destroy(ns);
      return nullptr;
    }
  }
  NS_SetLevel(ns, 2);
  return ns;
}

void NS_Destroy(NoiseSuppressor* ns) {
  if (!ns) return;
  AlignedFree(ns->power);
  AlignedFree(ns->posterior);
  AlignedFree(ns->maxLikelihood);
  AlignedFree(ns->prior);
  AlignedFree(ns->gain);
  AlignedFree(ns->cleanPower);
  AlignedFree(ns);
}

void NS_SetLevel(NoiseSuppressor* ns, uint32_t level) {
  ns->level = level;
  ns->floorGain = nsFloorFor(level);
}

uint32_t NS_GetLevel(const NoiseSuppressor* ns) { return ns->level; }
float NS_GetFloorGain(const NoiseSuppressor* ns) { return ns->floorGain; }
float NS_GetGain(const NoiseSuppressor* ns, int32_t i) { return ns->gain[i]; }

void NS_Process(NoiseSuppressor* ns, float* x, const float* noise) {
  if (ns->level == 0) return;
  const int32_t k = ns->k;
  float* p = ns->power;
  for (int32_t i = 0; i < k; ++i) p[i] = x[2 * i] * x[2 * i] + x[2 * i + 1] * x[2 * i + 1];
  if (ns->frames == 0) {
    for (int32_t i = 0; i < k; ++i) {
      ns->cleanPower[i] = p[i];
      ns->gain[i] = 1.0f;
    }
    ++ns->frames;
    return;
  }

  float mlSum = 0.0f;
  for (int32_t i = 0; i < k; ++i) {
    ns->posterior[i] = p[i] / noise[i];
    ns->maxLikelihood[i] = std::max(ns->posterior[i] - 1.0f, 0.0f);
    mlSum += ns->maxLikelihood[i];
  }
  // Loud frames smooth the prior less, so speech onsets get through.
  const float m = mlSum / float(k);
  float alpha = ns->alpha0;
  // With u = 1, m = 1 gives 0.988, equal to alpha0, so there is no jump; m = 1.5 gives 0.982, and
  // from about 1.67 on alphaMin holds it at 0.98.
  if (m >= 1.0f) alpha = std::max(ns->alphaMin, 1.0f - m * (1.0f - ns->alpha0));

  float* g = ns->gain;
  for (int32_t i = 0; i < k; ++i) {
    ns->prior[i] = alpha * ns->cleanPower[i] / noise[i] + (1.0f - alpha) * ns->maxLikelihood[i];
    g[i] = ns->prior[i] / (ns->prior[i] + 1.0f);
  }
  // One pass across the bins, each bin taking its left neighbour unsmoothed.
  float left = g[0];
  // The edge bins have one neighbour, so they keep 0.75 of themselves and the weights still sum to
  // 1. Reading g[1] needs the k >= 2 that NS_Create enforces.
  g[0] = 0.75f * g[0] + 0.25f * g[1];
  for (int32_t i = 1; i < k - 1; ++i) {
    const float here = g[i];
    g[i] = 0.5f * here + 0.25f * left + 0.25f * g[i + 1];
    left = here;
  }
  g[k - 1] = 0.75f * g[k - 1] + 0.25f * left;

  for (int32_t i = 0; i < k; ++i) {
    g[i] = std::max(g[i], ns->floorGain);
    // The gain scales amplitudes, so the power takes its square: a floor of 0.25 leaves at least
    // 1/16 of the power.
    ns->cleanPower[i] = p[i] * g[i] * g[i];
    x[2 * i] *= g[i];
    x[2 * i + 1] *= g[i];
  }
  ++ns->frames;
}
