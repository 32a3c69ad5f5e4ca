/*
 * Estimates a sound's direction of arrival from the time lag between paired microphones. SL_Create
 * lays out the microphones, chooses the pairs and gives each its own filter bank. SL_Process
 * whitens each pair's cross spectrum, turns it into a lag signal and converts the peak lag to an
 * angle. The spectrum and lag buffers are shared by the pairs, so one pair is finished before the
 * next starts. SL_UpdateStatistics reads the average angle left by SL_Process, so it has to follow
 * it for each frame.
 */
#include "audio_enhancement/source/SourceLocalizer.h"

#include <math.h>
#include <string.h>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/FilterBank.h"
#include "audio_enhancement/source/SourceLocalizerState.h"

namespace {

constexpr double kSoundSpeedMmPerSecond = 342000.0;

// Also undoes a half-built localizer from SL_Create, hence the check on pairs. The banks go first
// because their pointers live in the pair array freed below.
void localizerRelease(SourceLocalizer* sl) {
  if (sl->pairs) {
    for (int32_t p = 0; p < sl->pairCount; ++p) FilterBank_Destroy(sl->pairs[p].bank);
  }
  AlignedFree(sl->pairs);
  AlignedFree(sl->positions);
  AlignedFree(sl->window);
  AlignedFree(sl->crossSpectrum);
  AlignedFree(sl->lagSignal);
  AlignedFree(sl);
}

// Lags searched each way: the pair's reach, but never past half the lag
// signal, where positive and negative lags would meet.
int32_t localizerSearchLags(double reach, int32_t n) {
  // Rounding up keeps a fractional reach inside the search: 3.74 samples give 4 lags. The limit n
  // / 2 is compared before the cast, so a huge reach cannot overflow int32_t.
  double lags = ceil(reach);
  if (lags < 0.0) lags = 0.0;
  return lags > n / 2 ? n / 2 : int32_t(lags);
}

}  // namespace

// Mode 0: each microphone against the end of the line farther from it, so
// that the longer baseline carries the estimate.
static void ArrayLocalization_GetMicPair(SourceLocalizer* sl) {
  const int32_t c = sl->microphones;
  const int32_t a = sl->positions[c - 1];
  for (int32_t i = 1; i < c; ++i) {
    SourceLocalizerPair& pair = sl->pairs[i - 1];
    const int32_t p = sl->positions[i];
    pair.index = i;
    // With positions 0, 30 and 100 mm, microphone 1 is in the near half and is paired with
    // microphone 2 over 70 mm, while microphone 2 is paired with microphone 0 over 100 mm.
    if (p > a / 2) {
      pair.ref = 0;
      pair.maxOffset = float(double(sl->sampleRate) * p / kSoundSpeedMmPerSecond);
      pair.ratio = 1.0f;
    } else {
      pair.ref = c - 1;
      pair.maxOffset = float(double(sl->sampleRate) * (a - p) / kSoundSpeedMmPerSecond);
      // An array of zero length (no spacing configured) has no ratio.
      const double f = a != 0 ? double(p) / a : 0.0;
      // Equals p / (a - p): 30 mm of 100 mm gives 30 / 70, about 0.43.
      pair.ratio = f < 1.0 ? float(f / (1.0 - f)) : 0.0f;
    }
    pair.searchLags = localizerSearchLags(pair.maxOffset, sl->n);
    AE_LOG_ROUTE(1, "ArrayLocalization_GetMicPair: ref: %d, index: %d, maxOffset: %.2f, ratio: %.2f\n", pair.ref,
                 pair.index, pair.maxOffset, pair.ratio);
  }
}

extern "C" HRESULT SL_Create(SourceLocalizer** out, int32_t microphones, int32_t n, int32_t e, int32_t lowBin,
                             int32_t sampleRate, int32_t distanceMm, int32_t mode, const int32_t* positions,
                             int32_t windowType) {
  if (!out) return E_POINTER;
  *out = nullptr;
  int32_t pairCount = 0;
  if (mode == 0) pairCount = microphones - 1;
  // An odd count keeps microphone 0 out of the pairs: 4 microphones give 2 pairs, 7 give 3 - 1 =
  // 2, and 3 give 0, which is refused below.
  if (mode == 1) pairCount = microphones / 2 - microphones % 2;
  if ((mode != 0 && mode != 1) || microphones < 2 || pairCount < 1 || n <= 0 || n % 8 != 0 || e <= 0 ||
      lowBin < 0 || lowBin + e > n + 1 || sampleRate <= 0 || distanceMm < 0) {
    AE_LOG_ROUTE(2, "SL_Create: unsupported set-up (mode %d, %d microphones, N %d, band %d + %d, %d mm)\n", mode,
                 microphones, n, lowBin, e, distanceMm);
    return E_INVALIDARG;
  }
  // frameCounter, the votes and energies, the ring counts and positions[0] are not set below, yet
  // are read as starting from zero, so this function depends on zeroed memory here.
  SourceLocalizer* sl = static_cast<SourceLocalizer*>(AlignedMalloc(sizeof(SourceLocalizer), 16));
  if (!sl) return E_OUTOFMEMORY;
  sl->microphones = microphones;
  sl->n = n;
  sl->lowBin = lowBin;
  sl->e = e;
  sl->bins = n + 1;
  sl->sampleRate = sampleRate;
  sl->distanceMm = distanceMm;
  // Multiplied in 64 bits because rate times distance can exceed int32_t. 16000 Hz and 80 mm give
  // 3 + 1 = 4.
  sl->maxLag = int32_t(int64_t(sampleRate) * distanceMm / 342000 + 1);
  sl->mode = mode;
  sl->pairCount = pairCount;
  sl->averageAngle = -1.0f;
  sl->mostFrequent = -1;
  sl->mostEnergetic = -1;
  sl->positions = static_cast<int32_t*>(AlignedMalloc(size_t(microphones) * sizeof(int32_t), 16));
  sl->pairs = static_cast<SourceLocalizerPair*>(AlignedMalloc(size_t(pairCount) * sizeof(SourceLocalizerPair), 16));
  sl->window = FilterBank_CreateWindow(6 * uint32_t(n), windowType);
  sl->crossSpectrum = static_cast<float*>(AlignedMalloc(2 * size_t(n + 1) * sizeof(float), 16));
  sl->lagSignal = static_cast<float*>(AlignedMalloc(size_t(n) * sizeof(float), 16));
  bool ok = sl->positions && sl->pairs && sl->window && sl->crossSpectrum && sl->lagSignal;
  for (int32_t p = 0; ok && p < pairCount; ++p) {
    sl->pairs[p].bank = FilterBank_Create(uint32_t(n), 2 * uint32_t(n), sl->window, 6 * uint32_t(n), false);
    ok = sl->pairs[p].bank != nullptr;
  }
  if (!ok) {
    AE_LOG_ROUTE(2, "SL_Create: out of memory or no window of type %d\n", windowType);
    localizerRelease(sl);
    // A window type outside 0 to 2 is reported as a bad argument; other failures at this point
    // count as lack of memory.
    return windowType < 0 || windowType > 2 ? E_INVALIDARG : E_OUTOFMEMORY;
  }
  for (int32_t i = 1; i < microphones; ++i) {
    // Spacings become running positions: entries 30 and 70 give 30 and 100 mm. Entry 0 of the
    // caller's array is not read.
    sl->positions[i] = sl->positions[i - 1] + (positions ? positions[i] : distanceMm);
  }
  if (mode == 0) {
    ArrayLocalization_GetMicPair(sl);
  } else {
    const int32_t half = microphones / 2;
    for (int32_t p = 0; p < pairCount; ++p) {
      SourceLocalizerPair& pair = sl->pairs[p];
      pair.ref = microphones % 2 + p;
      // Half the ring further on is the opposite microphone: four microphones pair as 0-2 and 1-3.
      pair.index = pair.ref + half;
      pair.maxOffset = float(sl->maxLag);
      pair.ratio = 1.0f;
      pair.searchLags = localizerSearchLags(sl->maxLag, n);
    }
  }
  *out = sl;
  return S_OK;
}

namespace {

// The lag of the pair's correlation peak within its search range, as a
// signed sample count (positive: `index` lags behind `ref`).
int32_t localizerPeakLag(const SourceLocalizer* sl, const SourceLocalizerPair& pair) {
  const float* r = sl->lagSignal;
  int32_t lag = 0;
  float best = 0.0f;
  bool found = false;
  // Negative lags sit at the end of the buffer. With 4 search lags and n = 256, r[0..3] hold lags
  // 0 to 3 and r[255..252] hold -1 to -4. The found flag accepts r[0] even when it is negative,
  // and ties keep the lag met first.
  for (int32_t j = 0; j < pair.searchLags; ++j) {
    if (!found || r[j] > best) {
      best = r[j];
      lag = j;
      found = true;
    }
    const float negative = r[sl->n - 1 - j];
    if (negative > best) {
      best = negative;
      lag = -(j + 1);
    }
  }
  return lag;
}

}  // namespace

extern "C" void SL_Process(SourceLocalizer* sl, const float* const* spectra) {
  AE_ASSERT(sl && spectra);
  if (!sl || !spectra) return;
  // With two phase states the synthesis bank negates the odd bins on odd
  // frames; doing the same first leaves the lag signal unrotated.
  const bool oddFrame = (sl->frameCounter & 1) != 0;
  float sum = 0.0f;
  for (int32_t p = 0; p < sl->pairCount; ++p) {
    SourceLocalizerPair& pair = sl->pairs[p];
    const float* x = spectra[pair.ref];
    const float* y = spectra[pair.index];
    float* g = sl->crossSpectrum;
    // Bins outside the band, and near-silent bins skipped below, must read as zero rather than
    // hold the previous pair's values.
    memset(g, 0, 2 * size_t(sl->bins) * sizeof(float));
    for (int32_t k = sl->lowBin; k < sl->lowBin + sl->e; ++k) {
      const float ar = x[2 * k], ai = x[2 * k + 1], br = y[2 * k], bi = y[2 * k + 1];
      const float mag = sqrtf(ar * ar + ai * ai) * sqrtf(br * br + bi * bi);
      if (mag <= 1e-9f) continue;
      const float sign = oddFrame && (k & 1) ? -1.0f : 1.0f;
      const float inv = sign / mag;
      // x times the conjugate of y, divided by its magnitude: only the phase difference remains,
      // so loud bins do not outweigh quiet ones.
      g[2 * k] = (ar * br + ai * bi) * inv;
      g[2 * k + 1] = (ai * br - ar * bi) * inv;
    }
    FilterBank_Synthesize(pair.bank, g, sl->lagSignal);
    int32_t c = localizerPeakLag(sl, pair);
    // Pairs measured against the far end see the line from the opposite side; the flip gives all
    // pairs one direction before averaging.
    if (sl->mode == 0 && pair.ref != 0) c = -c;
    pair.lag = c;
    // The search rounds the reach up, so a lag can exceed maxOffset. The clamps below keep the
    // ratio within the domain of acos, and the test here avoids dividing by zero. For maxOffset
    // 3.74, lag 2 gives about 57.7 degrees and lag -4 gives 179.
    if (c == 0 || !(pair.maxOffset > 0.0f)) {
      pair.angle = 90.0f;
    } else if (float(c) < -pair.maxOffset) {
      pair.angle = 179.0f;
    } else if (float(c) > pair.maxOffset) {
      pair.angle = 0.0f;
    } else {
      pair.angle = float(acos(double(c) / pair.maxOffset) * 180.0 / M_PI);
    }
    sum += pair.angle;
  }
  sl->averageAngle = sum / float(sl->pairCount);
  // Advanced once per frame, after the last pair, so that all pairs use the same odd or even
  // phase.
  ++sl->frameCounter;
}

extern "C" void SL_UpdateStatistics(SourceLocalizer* sl, float energy, bool voiced) {
  AE_ASSERT(sl);
  if (!sl) return;
  const int32_t d = int32_t(floorf(sl->averageAngle + 0.5f));
  sl->rawRing[sl->rawCount % SL_DIRECTION_RING] = voiced ? d : -1;
  ++sl->rawCount;
  ++sl->statisticsFrames;
  if (voiced) {
    // Before the first processed frame the average is -1, which rounds to -1 and must not index
    // the histogram.
    if (d < 0 || d > SL_MAX_DEGREE) return;
    ++sl->votes[d];
    sl->energies[d] += energy;
    sl->directionRing[sl->directionCount % SL_DIRECTION_RING] = d;
    ++sl->directionCount;
    // With >=, a tie goes to the newest direction. After a reset the old winner has zero votes, so
    // the next counted frame replaces it.
    if (sl->mostFrequent < 0 || sl->votes[d] >= sl->votes[sl->mostFrequent]) {
      sl->mostFrequent = d;
      sl->mostFrequentFrame = sl->statisticsFrames;
    }
    if (sl->mostEnergetic < 0 || sl->energies[d] >= sl->energies[sl->mostEnergetic]) {
      sl->mostEnergetic = d;
      sl->mostEnergeticFrame = sl->statisticsFrames;
    }
  } else if (sl->statisticsFrames >= SL_STATISTICS_RESET_FRAMES) {
    // Reached only on an unvoiced frame, so a long voiced stretch runs past the limit
    // uninterrupted. The winning directions and rawRing survive the clearing.
    sl->statisticsFrames = 0;
    memset(sl->votes, 0, sizeof(sl->votes));
    memset(sl->energies, 0, sizeof(sl->energies));
    memset(sl->directionRing, 0, sizeof(sl->directionRing));
    sl->directionCount = 0;
  }
}

extern "C" void SL_Destroy(SourceLocalizer* sl) {
  if (sl) localizerRelease(sl);
}
