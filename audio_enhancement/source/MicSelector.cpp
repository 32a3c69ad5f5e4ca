/*
 * Smooths a speech and a noise energy per channel and moves `best` to another channel by comparing
 * those energies with a factor of 2. MicSel_Update and MicSel_Select both learn first and switch
 * afterwards, so a decision already includes the current frame; without nearEndOnly, energies,
 * hold and choice stay frozen. MicSel_Select alone looks at the mode and the preferred channel,
 * and ends by copying the chosen spectrum.
 */
#include "audio_enhancement/source/MicSelector.h"

#include <math.h>
#include <string.h>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"

namespace {
constexpr int32_t kMicSelMaxChannels = 8;
constexpr int32_t kMicSelSelectMode = 2;
}  // namespace

struct MicSelector {
  int32_t mode, preferred, channels, sampleRate, n, bandWidth, lowBin;
  float alpha;
  int32_t holdFrames;  // H
  float speech[kMicSelMaxChannels];
  float noise[kMicSelMaxChannels];
  int32_t best;
  int32_t hold;
};

HRESULT MicSel_Create(MicSelector** out, int32_t mode, int32_t preferred, int32_t channels, int32_t sampleRate,
                      int32_t n, int32_t bandWidth, int32_t lowBin) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (channels < 1 || channels > kMicSelMaxChannels || n <= 0 || sampleRate <= 0) return E_INVALIDARG;
  MicSelector* s = static_cast<MicSelector*>(AlignedMalloc(sizeof(MicSelector), 16));
  if (!s) return E_OUTOFMEMORY;
  // Any value but -1 is later used as an index into speech and noise, so one out of range must not
  // get into the record.
  if (preferred < -1 || preferred >= channels) {
    AE_LOG_ROUTE(2, "MicSel_Create: preferred channel %d outside 0..%d, none taken\n", preferred, channels - 1);
    preferred = -1;
  }
  s->mode = mode;
  s->preferred = preferred;
  s->channels = channels;
  s->sampleRate = sampleRate;
  s->n = n;
  s->bandWidth = bandWidth;
  s->lowBin = lowBin;
  const double seconds = double(n) / double(sampleRate);
  // Raising to the frame's length in units of 10 ms keeps the decay per second independent of the
  // frame size: 10 ms frames give 0.891, 20 ms frames about 0.794.
  s->alpha = float(pow(0.891, seconds / 0.01));
  s->holdFrames = int32_t(lround(0.1 / seconds));
  *out = s;
  return S_OK;
}

void MicSel_Destroy(MicSelector* s) { AlignedFree(s); }

int32_t MicSel_GetBest(const MicSelector* s) { return s->mode == kMicSelSelectMode ? s->best : -1; }
float MicSel_GetSpeechEnergy(const MicSelector* s, int32_t channel) { return s->speech[channel]; }
float MicSel_GetNoiseEnergy(const MicSelector* s, int32_t channel) { return s->noise[channel]; }

namespace {

void micSelLearn(MicSelector* s, const float* energies, const float* noise) {
  for (int32_t i = 0; i < s->channels; ++i) {
    s->speech[i] = (1.0f - s->alpha) * energies[i] + s->alpha * s->speech[i];
    s->noise[i] = (1.0f - s->alpha) * noise[i] + s->alpha * s->noise[i];
  }
}

bool micSelQualifies(const MicSelector* s, int32_t i) {
  // The small addend keeps a zero noise energy from dividing by zero. Speech 0.02 over noise 0.001
  // gives about 20 and qualifies; over noise 0.004 it gives 5 and does not.
  return s->speech[i] > 1e-4f && s->speech[i] / (s->noise[i] + 1e-10f) > 10.0f;
}

// The qualifying channel with the most speech energy (first on ties),
// leaving out `skip`; -1 when none qualifies.
int32_t micSelLoudest(const MicSelector* s, int32_t skip) {
  int32_t c = -1;
  for (int32_t i = 0; i < s->channels; ++i) {
    if (i == skip || !micSelQualifies(s, i)) continue;
    if (c < 0 || s->speech[i] > s->speech[c]) c = i;
  }
  return c;
}

void micSelSwitchFree(MicSelector* s) {
  const int32_t c = micSelLoudest(s, -1);
  // The current best is compared even if it no longer qualifies: at 0.01 it stays until a
  // qualifying channel exceeds 0.02.
  if (c >= 0 && c != s->best && s->speech[c] > 2.0f * s->speech[s->best]) s->best = c;
}

void micSelSwitchPreferred(MicSelector* s) {
  const int32_t p = s->preferred;
  const int32_t c = micSelLoudest(s, p);
  const bool preferredQualifies = micSelQualifies(s, p);
  if (preferredQualifies) {
    // Reloaded in every learning frame in which p qualifies, so a louder rival cannot take over
    // then. With 10 ms frames hold is 10, and the tenth frame in a row without qualifying brings
    // it to 0 and may switch at once.
    s->hold = s->holdFrames;
  } else if (s->hold > 0) {
    --s->hold;
  }
  if (s->best == p && c >= 0 && s->hold == 0 && s->speech[c] > 2.0f * s->speech[p]) s->best = c;
  // Away from p the only move is back to p, even if a third channel grows louder than the current
  // one. A switch made just above cannot be undone here, since c was then more than twice as loud
  // as p.
  if (s->best != p) {
    if ((c >= 0 && s->speech[p] > 2.0f * s->speech[c]) || (c < 0 && preferredQualifies)) s->best = p;
  }
}

}  // namespace

int32_t MicSel_Update(MicSelector* s, const float* energies, const float* noise, bool nearEndOnly) {
  if (nearEndOnly) {
    micSelLearn(s, energies, noise);
    micSelSwitchFree(s);
  }
  return s->best;
}

void MicSel_Select(MicSelector* s, const float* const* spectra, float* main, const float* energies,
                   const float* noise, bool nearEndOnly) {
  if (s->mode == kMicSelSelectMode && nearEndOnly) {
    micSelLearn(s, energies, noise);
    if (s->preferred < 0) {
      micSelSwitchFree(s);
    } else {
      micSelSwitchPreferred(s);
    }
  }
  memcpy(main, spectra[s->best], size_t(2 * (s->n + 1)) * sizeof(float));
}
