/*
 * Turns one complex spectrum per frame into a yes or no on acoustic feedback. HD_Process computes
 * the bin powers, lets howlPickPeaks fill the current history row with narrow peaks, has
 * howlFundamental look for a harmonic series, and has howlPersistence compare the row with earlier
 * ones. That order matters, because later steps read powers and row fields filled by earlier ones.
 * A found fundamental blocks reports for a hold time, so voiced sound is not taken for howling.
 * The history is a ring of rows indexed by the frame counter.
 */
#include "audio_enhancement/source/HowlingDetector.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "audio_enhancement/source/AlignedMemory.h"

namespace {
constexpr int32_t kHowlMaxLocalMaxima = 32;
// Ring distances around a candidate peak, both sides: 3..4, 5..8, 9..16, 17..24.
constexpr int32_t kHowlRings[4][2] = {{3, 4}, {5, 8}, {9, 16}, {17, 24}};
// Must equal the farthest ring distance: the prefix array gets this many extra entries so that k +
// 24 stays inside it.
constexpr int32_t kHowlReach = 24;
}  // namespace

// One frame of the two-second history.
struct HowlRow {
  float* amplitude;  // per bin 0..B10000
  // Bins of the picked peaks in ascending order; the first peakCount entries are valid.
  int32_t* peaks;
  int32_t peakCount;
  int32_t fundamental;
  // Root of the summed raw peak power, that sum's share of the band power, and the sum of squared
  // amplitudes over the listed peaks.
  float peakMagnitude, peakRatio, peakEnergy;
};

struct HowlingDetector {
  int32_t frameLen, fftSize;
  float binHz;
  int32_t lowBin, highBin;
  int32_t bins;  // fftSize / 2 + 1
  int32_t b700, b3000, b6000, b10000;
  int32_t rows;  // R
  int32_t peakCapacity;
  float* power;     // bins
  float* smoothed;  // B10000 + 3: two zero bins past B10000 for the neighbour tests
  float* prefix;    // B10000 + 25
  HowlRow* history;
  // Frames left during which howling is not reported.
  int32_t voiceHold;
  int64_t frames;
  int32_t lastFundamental;
};

HowlingDetector* HD_Create(int32_t frameLen, int32_t fftSize, float binHz, int32_t lowBin, int32_t highBin) {
  // Written as !(binHz > 0) so that NaN is rejected too.
  if (frameLen < 1 || frameLen > 200 || fftSize < 8 || !(binHz > 0.0f) || lowBin < 0 || highBin <= lowBin ||
      highBin > fftSize / 2 + 1) {
    return nullptr;
  }
  HowlingDetector* d = static_cast<HowlingDetector*>(AlignedMalloc(sizeof(HowlingDetector), 16));
  if (!d) return nullptr;
  d->frameLen = frameLen;
  d->fftSize = fftSize;
  d->binHz = binHz;
  d->lowBin = lowBin;
  d->highBin = highBin;
  d->bins = fftSize / 2 + 1;
  d->b700 = int32_t(700.0f / binHz);
  d->b3000 = int32_t(3000.0f / binHz);
  // At low sample rates these limits stop at the last bin, fftSize / 2.
  d->b6000 = std::min(int32_t(6000.0f / binHz), fftSize / 2);
  d->b10000 = std::min(int32_t(10000.0f / binHz), fftSize / 2);
  // One row for the current frame plus two seconds of earlier ones: 10 ms frames give 201 rows, so
  // looking back 200 never reaches the current row.
  d->rows = 2000 / frameLen + 1;
  d->peakCapacity = std::max(16 * frameLen / 10, 1);
  d->power = static_cast<float*>(AlignedMalloc(size_t(d->bins) * sizeof(float), 16));
  d->smoothed = static_cast<float*>(AlignedMalloc(size_t(d->b10000 + 3) * sizeof(float), 16));
  d->prefix = static_cast<float*>(AlignedMalloc(size_t(d->b10000 + kHowlReach + 1) * sizeof(float), 16));
  d->history = static_cast<HowlRow*>(AlignedMalloc(size_t(d->rows) * sizeof(HowlRow), 16));
  bool ok = d->power && d->smoothed && d->prefix && d->history;
  for (int32_t r = 0; ok && r < d->rows; ++r) {
    HowlRow& row = d->history[r];
    row.amplitude = static_cast<float*>(AlignedMalloc(size_t(d->b10000 + 1) * sizeof(float), 16));
    row.peaks = static_cast<int32_t*>(AlignedMalloc(size_t(d->peakCapacity) * sizeof(int32_t), 16));
    ok = row.amplitude && row.peaks;
  }
  if (!ok) {
    HD_Destroy(d);
    return nullptr;
  }
  return d;
}

void HD_Destroy(HowlingDetector* d) {
  if (!d) return;
  if (d->history) {
    // The buffers of the rows go first, since the pointers to them live in the history array.
    for (int32_t r = 0; r < d->rows; ++r) {
      AlignedFree(d->history[r].amplitude);
      AlignedFree(d->history[r].peaks);
    }
  }
  AlignedFree(d->history);
  AlignedFree(d->power);
  AlignedFree(d->smoothed);
  AlignedFree(d->prefix);
  AlignedFree(d);
}

void HD_Clear(HowlingDetector* d) {
  // The next frame overwrites row 0. The last fundamental stays readable until then.
  d->frames = 0;
  d->voiceHold = 0;
}

int32_t HD_GetFundamental(const HowlingDetector* d) { return d->lastFundamental; }
int32_t HD_GetVoiceHold(const HowlingDetector* d) { return d->voiceHold; }

namespace {

// Sum of power over bins [from, to] from the prefix sums; bins below 0 are
// left out. Returns the number of bins summed through `count`.
float howlRingSum(const float* prefix, int32_t from, int32_t to, int32_t* count) {
  // For bin 10 and ring 9..16, the lower side runs from -6 to 1 and shrinks to bins 0 and 1, count
  // 2.
  from = std::max(from, 0);
  if (to < from) {
    *count = 0;
    return 0.0f;
  }
  *count = to - from + 1;
  return prefix[to] - (from > 0 ? prefix[from - 1] : 0.0f);
}

// Picks the narrow peaks of this frame's power into `row`; returns the sum
// of their power.
float howlPickPeaks(HowlingDetector* d, HowlRow& row) {
  const float* p = d->power;
  const int32_t b10000 = d->b10000, bins = d->bins;
  // At low rates B10000 sits at the top of the spectrum: bins past the
  // arrays count as empty.
  auto power = [&](int32_t k) { return k < bins ? p[k] : 0.0f; };
  // Running sums make each ring mean two lookups, whatever the width of the ring.
  float running = 0.0f;
  for (int32_t k = 0; k < b10000 + kHowlReach + 1; ++k) {
    running += power(k);
    d->prefix[k] = running;
  }
  float* r = d->smoothed;
  float top = 0.0f;
  for (int32_t k = 0; k < b10000 + 3; ++k) {
    float v = 0.0f;
    if (k >= d->lowBin && k < b10000) {
      // Higher up, a peak may spread over more bins, so two and then three neighbours are added,
      // with a weight. Bins outside the band stay 0 and cannot become peaks.
      if (k < d->b3000) {
        v = p[k];
      } else if (k < d->b6000) {
        v = 0.8f * (p[k] + power(k + 1));
      } else {
        v = 0.7f * (p[k - 1] + p[k] + power(k + 1));
      }
    }
    r[k] = v;
    if (k >= d->b700 && k < b10000) top = std::max(top, v);
  }

  const int32_t strictFrom = int32_t(1500.0f / d->binHz) + 1;
  float peakSum = 0.0f;
  row.peakCount = 0;
  memset(row.amplitude, 0, size_t(b10000 + 1) * sizeof(float));
  for (int32_t k = d->b700; k <= b10000; ++k) {
    // Up to 1500 Hz any non-zero level may qualify at 15 times its surroundings; above that a peak
    // also needs 2% of the strongest value and 30 times its surroundings.
    const float threshold = k < strictFrom ? 0.0f : 0.02f * top;
    const float factor = k < strictFrom ? 15.0f : 30.0f;
    const float v = r[k];
    const float left1 = k >= 1 ? r[k - 1] : 0.0f, left2 = k >= 2 ? r[k - 2] : 0.0f;
    // A bin need not be the local maximum, only not far below its neighbours: 1 beside 3 passes (1
    // > 0.9), 1 beside 4 fails (1 < 1.2).
    if (!(v > threshold && v > 0.3f * left1 && v > 0.3f * r[k + 1] && v > 0.2f * left2 && v > 0.2f * r[k + 2])) {
      continue;
    }
    // The quietest of the four rings is the reference, so another strong peak nearby, which lifts
    // one ring, does not hide this one. Distances 1 and 2 are left out because they may belong to
    // the peak itself.
    float lowest = 0.0f;
    for (int32_t ring = 0; ring < 4; ++ring) {
      const int32_t near = kHowlRings[ring][0], far = kHowlRings[ring][1];
      int32_t below = 0, above = 0;
      const float sum = howlRingSum(d->prefix, k - far, k - near, &below) +
                        howlRingSum(d->prefix, k + near, k + far, &above);
      float mean = below + above > 0 ? sum / float(below + above) : 0.0f;
      if (ring == 0) mean = std::min(mean, 1e10f);
      lowest = ring == 0 ? mean : std::min(lowest, mean);
    }
    if (v > factor * lowest) {
      // The amplitude comes from the smoothed value, the sum from the raw bin. Once the list is
      // full, further peaks still count in both but are not listed.
      row.amplitude[k] = sqrtf(v);
      peakSum += power(k);
      if (row.peakCount < d->peakCapacity) row.peaks[row.peakCount++] = k;
    }
  }
  return peakSum;
}

// The fundamental (Hz) of a harmonic series among the peaks, or 0.
int32_t howlFundamental(const HowlingDetector* d, const HowlRow& row, float total) {
  const float* p = d->power;
  const float binHz = d->binHz;
  const int32_t lowEnd = std::min(int32_t(2000.0f / binHz), d->bins);
  float low = 0.0f;
  for (int32_t k = d->lowBin; k < lowEnd; ++k) low += p[k];
  // With less than 30% of the band power below 2 kHz, the frame is not treated as voiced.
  if (low < 0.3f * total) return 0;

  const float* a = row.amplitude;
  const int32_t dEnd = std::min(int32_t(1500.0f / binHz), d->b10000 + 1);
  int32_t dominant = d->lowBin;
  for (int32_t k = d->lowBin; k < dEnd; ++k) {
    if (a[k] > a[dominant]) dominant = k;
  }
  int32_t maxima[kHowlMaxLocalMaxima];
  int32_t count = 0;
  const int32_t lowest = int32_t(50.0f / binHz) + 1;
  // Walks down from the dominant peak, so maxima[0] is the nearest lower one and maxima[1] the
  // next.
  for (int32_t j = dominant - 1; j >= lowest && j >= 1 && count < kHowlMaxLocalMaxima; --j) {
    if (a[j] > a[j - 1] && a[j] > a[j + 1]) maxima[count++] = j;
  }

  int32_t k = 1;
  if (count > 0) {
    const int32_t harmonics = int32_t(ceilf(float(dominant) * binHz / 60.0f));
    const float l1 = float(maxima[0]), l2 = count > 1 ? float(maxima[1]) : 0.0f;
    if (harmonics == 2) {
      if (fabsf(2.0f * l1 - float(dominant)) > 50.0f / binHz) return 0;
      k = 2;
    } else if (harmonics >= 3) {
      const float tolerance = 37.5f / binHz;
      bool accepted = false;
      // Tries the dominant peak as harmonic k, for rising k, until the nearest lower maximum falls
      // on a multiple of the spacing. With 20 Hz bins, dominant bin 60 and l1 = 45, k = 2 and 3
      // miss; k = 4 gives spacing 15 and n = 3, so f0 becomes 1200 / 4 = 300 Hz.
      for (k = 2; k <= harmonics && !accepted; ++k) {
        const float spacing = float(dominant) / float(k);
        int32_t n = 0;
        for (int32_t c = k - 1; c >= 1; --c) {
          if (fabsf(float(c) * spacing - l1) <= tolerance) {
            n = c;
            break;
          }
        }
        if (n == 0) continue;
        // At most one harmonic may be missing between the two peaks; a wider gap ends the search
        // instead of trying a larger k.
        if (k - n > 2) return 0;
        // A second maximum within 50 Hz of the first is too close to be a harmonic of its own, so
        // it is not tested.
        if (count == 1 || l1 - l2 <= 50.0f / binHz) {
          accepted = true;
          break;
        }
        int32_t n2 = 0;
        for (int32_t c = n - 1; c >= 1; --c) {
          if (fabsf(float(c) * spacing - l2) <= tolerance) {
            n2 = c;
            break;
          }
        }
        if (n2 == 0) continue;
        if (k - n2 > 4) return 0;
        accepted = true;
        break;
      }
      if (!accepted) return 0;
    }
  }
  const int32_t f0 = int32_t(float(dominant) * binHz / float(k));
  if (f0 > 0) {
    int32_t above = 0;
    for (int32_t i = 0; i < count; ++i) {
      if (float(maxima[i]) * binHz > 249.0f) ++above;
    }
    // Compares the harmonics expected between 250 Hz and the dominant peak with the maxima found;
    // more than two missing rejects the series. In the 300 Hz example 3 are expected and 1 is
    // found, which still passes.
    if (lroundf((float(dominant) * binHz - 250.0f) / float(f0)) - above > 2) return 0;
  }
  return f0 >= 50 && f0 <= 500 ? f0 : 0;
}

// How well the peaks of this row match those of the rows of the last two
// seconds that looked like howling themselves.
float howlPersistence(const HowlingDetector* d, int32_t rowIndex) {
  const HowlRow& row = d->history[rowIndex];
  if (row.peakEnergy == 0.0f) return 0.0f;
  const int32_t span = 2000 / d->frameLen;
  float sum = 0.0f;
  int32_t matches = 0;
  for (int32_t j = 1; j <= span; ++j) {
    const HowlRow& other = d->history[(rowIndex - j + d->rows) % d->rows];
    // Rows that were silent, voiced or weak in peaks are no evidence of howling and are skipped.
    if (other.peakEnergy == 0.0f || other.fundamental != 0 || other.peakMagnitude < 0.267f ||
        other.peakRatio < 0.2f) {
      continue;
    }
    float dot = 0.0f;
    for (int32_t i = 0; i < row.peakCount; ++i) {
      const int32_t k = row.peaks[i];
      dot += row.amplitude[k] * other.amplitude[k];
    }
    // Cosine similarity: 1 when the peaks have the same bins and proportions, whatever the level.
    // Both energies are non-zero here.
    const float similarity = dot / sqrtf(row.peakEnergy * other.peakEnergy);
    if (similarity >= 0.4f) {
      sum += similarity;
      ++matches;
    }
  }
  // The divisor is at least 1.2 seconds of frames, so a few good matches cannot score high. With
  // 10 ms frames it is 120, and a result of 0.4 takes at least 48 perfect matches.
  return sum / float(std::max(matches, 1200 / d->frameLen));
}

}  // namespace

int32_t HD_Process(HowlingDetector* d, const float* x) {
  const int32_t rowIndex = int32_t(d->frames % d->rows);
  HowlRow& row = d->history[rowIndex];
  float total = 0.0f;
  for (int32_t k = 0; k < d->bins; ++k) {
    d->power[k] = x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1];
    if (k >= d->lowBin && k < d->highBin) total += d->power[k];
  }
  const float peakSum = howlPickPeaks(d, row);
  // The small constant keeps a silent frame from dividing by zero.
  row.peakRatio = peakSum / (total + 1e-10f);
  row.peakMagnitude = sqrtf(peakSum);
  row.peakEnergy = 0.0f;
  for (int32_t i = 0; i < row.peakCount; ++i) {
    const float amp = row.amplitude[row.peaks[i]];
    row.peakEnergy += amp * amp;
  }

  const int32_t f0 = howlFundamental(d, row, total);
  row.fundamental = f0;
  d->lastFundamental = f0;
  if (f0 > 0) {
    // With 10 ms frames the hold is 16, so the sixteenth frame in a row without a fundamental is
    // the first that may report again.
    d->voiceHold = 160 / d->frameLen;
  } else if (d->voiceHold > 0) {
    --d->voiceHold;
  }
  const float persistence = howlPersistence(d, rowIndex);
  // Advanced only after the comparison; the next call then moves on to the following row.
  ++d->frames;
  return d->voiceHold == 0 && row.peakRatio >= 0.3f && row.peakMagnitude >= 0.535f && persistence >= 0.4f ? 1 : 0;
}
