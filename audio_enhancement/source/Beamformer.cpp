/*
 * Combines a microphone array's interleaved spectra into one processing spectrum per frame, in two
 * independent ways. The phase-aligned sum turns the other microphones to the phase of the first
 * and averages them, carrying no signal state between frames. The switched beamformer computes its
 * steering table once at creation, then filters each frame into six beams, tracks their energies
 * and lets these, together with a voicing test, choose one beam. That choice and its counters
 * carry over, so one instance must see the frames of one stream in order.
 */
#include "audio_enhancement/source/Beamformer.h"

#include <math.h>
#include <string.h>

#include <complex>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"

namespace {

// Number of beams and also of microphones: beam k points to microphone k, so one index serves for
// spectra, time buffers and beams.
constexpr int32_t kSwitchedBeams = 6;
constexpr int32_t kSteeringRows = 241;
// Frames of energy history per beam; the floor is the minimum over this window.
constexpr int32_t kEnergyRingLength = 160;

// Geometry the fixed beams are designed for: six microphones on a circle of
// 40 mm radius, microphone m at azimuth 60 m degrees; beam k looks towards
// microphone k.
constexpr double kBeamArrayRadiusM = 0.040;
constexpr double kBeamSpeedOfSound = 343.0;
// Diagonal loading of the diffuse-noise coherence: trades directivity at low
// frequencies for robustness against microphone mismatch and self-noise.
constexpr double kBeamDiagonalLoading = 0.1;

// Rows whose values are fixed by the product's tuning (first three weights;
// the other three are their conjugates).
struct SteeringRowValue {
  int32_t row;
  float w[3][2];
};
const SteeringRowValue kTunedSteeringRows[] = {
    {1, {{0.0087f, 1.3536f}, {0.0940f, -0.3787f}, {0.0854f, -1.7344f}}},
    {2, {{-0.0132f, 0.9782f}, {0.2491f, -0.8223f}, {0.0127f, -1.8178f}}},
    {60, {{1.2926f, 0.0160f}, {1.2769f, -0.0465f}, {1.2518f, -0.3593f}}},
    {120, {{-0.1111f, 0.0694f}, {-0.1862f, -0.0452f}, {0.1385f, -0.2081f}}},
};

// The band [lowBin, lowBin + e) must lie within the n + 1 bins. With n = 160 and lowBin = 1, e may
// be at most 160. The processing loops index the spectra without further checks and rely on this.
bool bandFits(int32_t n, int32_t e, int32_t lowBin) {
  return n > 0 && e > 0 && lowBin >= 0 && lowBin + e <= n + 1;
}

}  // namespace

struct PhaseAlignBeamformer {
  int32_t microphones;
  int32_t n;
  int32_t lowBin;
  int32_t e;
  int32_t bins;
  uint64_t frameCounter;
  float* weights;  // (microphones - 1) x E interleaved complex
};

extern "C" HRESULT BF0_Create(PhaseAlignBeamformer** out, int32_t microphones, int32_t n, int32_t e,
                              int32_t lowBin) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (microphones < 1 || !bandFits(n, e, lowBin)) {
    AE_LOG_ROUTE(2, "BF0_Create: bad sizes (%d microphones, N %d, band %d + %d)\n", microphones, n, lowBin, e);
    return E_INVALIDARG;
  }
  PhaseAlignBeamformer* bf = static_cast<PhaseAlignBeamformer*>(AlignedMalloc(sizeof(PhaseAlignBeamformer), 16));
  if (!bf) return E_OUTOFMEMORY;
  bf->microphones = microphones;
  bf->n = n;
  bf->lowBin = lowBin;
  bf->e = e;
  bf->bins = n + 1;
  bf->frameCounter = 0;
  bf->weights = nullptr;
  // A single microphone needs no weights: the pointer stays null, the loops over the other
  // microphones never run, and the output is a plain copy scaled by 1.
  if (microphones > 1) {
    bf->weights = static_cast<float*>(AlignedMalloc(size_t(microphones - 1) * 2 * size_t(e) * sizeof(float), 16));
    if (!bf->weights) {
      AlignedFree(bf);
      return E_OUTOFMEMORY;
    }
  }
  *out = bf;
  return S_OK;
}

extern "C" void BF0_Process(PhaseAlignBeamformer* bf, const float* const* spectra, float* output) {
  AE_ASSERT(bf && spectra && output);
  if (!bf || !spectra || !output) return;
  const int32_t c = bf->microphones, e = bf->e, low = bf->lowBin;
  const float* x0 = spectra[0];
  for (int32_t l = 1; l < c; ++l) {
    const float* xl = spectra[l];
    float* w = bf->weights + size_t(l - 1) * 2 * size_t(e);
    for (int32_t i = 0; i < e; ++i) {
      const int32_t k = low + i;
      const float ar = x0[2 * k], ai = x0[2 * k + 1], br = xl[2 * k], bi = xl[2 * k + 1];
      const float mag = sqrtf(ar * ar + ai * ai) * sqrtf(br * br + bi * bi);
      // A product of magnitudes this small gives no usable phase and would make the division blow
      // up, so the microphone adds nothing to this bin. It still counts in the divisor of the
      // average.
      if (mag < 1e-6f) {
        w[2 * i] = w[2 * i + 1] = 0.0f;
      } else {
        const float inv = 1.0f / mag;
        w[2 * i] = (ar * br + ai * bi) * inv;  // X0 conj(Xl) / (|X0||Xl|)
        w[2 * i + 1] = (ai * br - ar * bi) * inv;
      }
    }
  }
  // Bins outside the band keep microphone 0's values unscaled. The copy is skipped when output is
  // spectra[0]; the weights are already computed by then, because the next loop overwrites the
  // first spectrum in place.
  if (output != x0) memcpy(output, x0, size_t(bf->bins) * 2 * sizeof(float));
  // Each weight is a unit phasor, so the sum adds magnitudes along the first microphone's phase.
  // Two microphones with magnitudes 2 and 4 in a bin give (2 + 4) / 2 = 3.
  const float scale = 1.0f / float(c);
  for (int32_t i = 0; i < e; ++i) {
    const int32_t k = low + i;
    float sr = output[2 * k], si = output[2 * k + 1];
    for (int32_t l = 1; l < c; ++l) {
      const float* w = bf->weights + size_t(l - 1) * 2 * size_t(e) + 2 * i;
      const float xr = spectra[l][2 * k], xi = spectra[l][2 * k + 1];
      sr += w[0] * xr - w[1] * xi;
      si += w[0] * xi + w[1] * xr;
    }
    output[2 * k] = sr * scale;
    output[2 * k + 1] = si * scale;
  }
  ++bf->frameCounter;
}

extern "C" void BF0_Destroy(PhaseAlignBeamformer* bf) {
  if (!bf) return;
  AlignedFree(bf->weights);
  AlignedFree(bf);
}

// State of the six-beam selector. The energy and hold fields form one chain: the ring gives the
// floor, the floor and smoothed energy give a leader, its hits give a candidate, and the candidate
// competes with the current beam.
struct SwitchedBeamformer {
  int32_t microphones;
  int32_t n;
  int32_t lowBin;
  int32_t highBin;
  int32_t e;
  int32_t sampleRate;
  float binHz;
  // First bin that is no longer beamformed; from here up each beam takes its own microphone's
  // spectrum.
  int32_t topBin;
  int32_t current;
  // Beam proposed by the latest frame, or -1 when there is none.
  int32_t candidate;
  int32_t candidateHold;
  // Frames the current beam is still protected from an ordinary change. It falls by one per frame
  // and goes below zero when nothing renews it.
  int32_t holdCountdown;
  uint64_t frameCounter;
  float ring[kSwitchedBeams][kEnergyRingLength];
  // Ring position of the beam's minimum, kept so that the ring is searched again only when that
  // position is overwritten.
  int32_t minIndex[kSwitchedBeams];
  bool aboveFloor[kSwitchedBeams];
  float smoothed[kSwitchedBeams];
  int32_t hits[kSwitchedBeams];
  float energy[kSwitchedBeams];
  float* beamOutput[kSwitchedBeams];  // E interleaved complex each, from lowBin
  float steering[kSteeringRows][2 * kSwitchedBeams];
};

namespace {

// Fills the steering table: per bin a superdirective (diffuse-noise MVDR,
// diagonally loaded) beam towards microphone 0 of the circular array, stored
// as the weights that multiply the microphone spectra directly (the
// conjugated filter). Beam k reuses them rotated by k microphones. The
// array's point symmetry makes w[m + 3] the conjugate of w[m]; the tuned rows
// are then put in place as they stand.
void beamformerDesignSteering(SwitchedBeamformer* bf) {
  typedef std::complex<double> cd;
  const int32_t m = kSwitchedBeams;
  double px[kSwitchedBeams], py[kSwitchedBeams];
  for (int32_t i = 0; i < m; ++i) {
    px[i] = kBeamArrayRadiusM * cos(2.0 * M_PI * i / m);
    py[i] = kBeamArrayRadiusM * sin(2.0 * M_PI * i / m);
  }
  // Row 0 is never designed and stays zero, so a band that includes bin 0 gets silence there from
  // every beam.
  memset(bf->steering, 0, sizeof(bf->steering));
  for (int32_t row = 1; row < kSteeringRows; ++row) {
    const double omega = 2.0 * M_PI * double(row) * double(bf->binHz);
    cd a[kSwitchedBeams][kSwitchedBeams + 1];
    for (int32_t i = 0; i < m; ++i) {
      for (int32_t j = 0; j < m; ++j) {
        const double dist = hypot(px[i] - px[j], py[i] - py[j]);
        // Coherence of a diffuse field between two microphones, sin(x) / x, with the limit 1 at
        // zero distance. Neighbours 40 mm apart at 1000 Hz give x = 0.733 and a coherence of about
        // 0.913.
        const double x = omega * dist / kBeamSpeedOfSound;
        a[i][j] = cd(x < 1e-9 ? 1.0 : sin(x) / x, 0.0);
      }
      a[i][i] += kBeamDiagonalLoading;
      // A wave from microphone 0's direction reaches microphone i earlier by
      // its projection on that direction: d_i = e^(+j omega x_i / c).
      a[i][m] = std::polar(1.0, omega * px[i] / kBeamSpeedOfSound);
    }
    // Gauss-Jordan with partial pivoting on the 6 x 6 system.
    for (int32_t col = 0; col < m; ++col) {
      int32_t pivot = col;
      for (int32_t r = col + 1; r < m; ++r) {
        if (std::abs(a[r][col]) > std::abs(a[pivot][col])) pivot = r;
      }
      if (pivot != col) {
        for (int32_t c2 = 0; c2 <= m; ++c2) std::swap(a[col][c2], a[pivot][c2]);
      }
      const cd inv = 1.0 / a[col][col];
      for (int32_t c2 = col; c2 <= m; ++c2) a[col][c2] *= inv;
      for (int32_t r = 0; r < m; ++r) {
        if (r == col) continue;
        const cd f = a[r][col];
        for (int32_t c2 = col; c2 <= m; ++c2) a[r][c2] -= f * a[col][c2];
      }
    }
    // The solved column is the inverse coherence matrix times the steering vector d. Dividing by
    // d^H times that column gives a designed row gain 1 for a plane wave from microphone 0's
    // direction.
    cd norm = 0.0;
    for (int32_t i = 0; i < m; ++i) norm += std::conj(std::polar(1.0, omega * px[i] / kBeamSpeedOfSound)) * a[i][m];
    for (int32_t i = 0; i < m / 2; ++i) {
      const cd w = std::conj(a[i][m] / norm);
      bf->steering[row][2 * i] = float(w.real());
      bf->steering[row][2 * i + 1] = float(w.imag());
    }
  }
  // Placed by row number whatever binHz is, and before the mirroring below, so that weights 3 to 5
  // of these rows are derived from the tuned values too.
  for (const SteeringRowValue& tuned : kTunedSteeringRows) {
    for (int32_t i = 0; i < 3; ++i) {
      bf->steering[tuned.row][2 * i] = tuned.w[i][0];
      bf->steering[tuned.row][2 * i + 1] = tuned.w[i][1];
    }
  }
  for (int32_t row = 0; row < kSteeringRows; ++row) {
    for (int32_t i = 0; i < 3; ++i) {
      bf->steering[row][2 * (i + 3)] = bf->steering[row][2 * i];
      bf->steering[row][2 * (i + 3) + 1] = -bf->steering[row][2 * i + 1];
    }
  }
}

// The periodicity test on the first 3N samples: the best autocorrelation
// over lags of 120 ... 594 samples in steps of 6 against the energy of the
// same overlap.
bool beamformerIsVoiced(const float* x, int32_t length) {
  double best = 0.0, bestEnergy = 0.0;
  bool found = false;
  for (int32_t tau = 120; tau <= 594 && tau < length; tau += 6) {
    double r = 0.0, energy = 0.0;
    for (int32_t i = 0; i + tau < length; ++i) {
      r += double(x[i]) * x[i + tau];
      energy += double(x[i]) * x[i];
    }
    // The lag is picked by its raw sum, not by the normalised ratio, so the energy of that same
    // lag must be saved with it for the final comparison.
    if (!found || r > best) {
      best = r;
      bestEnergy = energy;
      found = true;
    }
  }
  return found && best > 0.55 * bestEnergy && best > 0.0;
}

// Only bins 3 to 120 count towards the energy that drives the selection; the other bins are still
// output.
void beamformerAccumulate(SwitchedBeamformer* bf, int32_t bin, int32_t beam, float re, float im) {
  if (bin >= 3 && bin <= 120) bf->energy[beam] += re * re + im * im;
}

// Also cleans up after a creation that failed halfway, so beam buffers not yet allocated must read
// as null here.
void beamformerRelease(SwitchedBeamformer* bf) {
  for (float* p : bf->beamOutput) AlignedFree(p);
  AlignedFree(bf);
}

}  // namespace

extern "C" HRESULT BF1_Create(SwitchedBeamformer** out, int32_t microphones, int32_t n, int32_t e, int32_t lowBin,
                              int32_t sampleRate, float binHz) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (microphones != kSwitchedBeams || !bandFits(n, e, lowBin) || sampleRate <= 0 || !(binHz > 0.0f)) {
    AE_LOG_ROUTE(2, "BF1_Create: needs six microphones and a band inside the spectrum (%d microphones, N %d, band %d + %d)\n",
                 microphones, n, lowBin, e);
    return E_INVALIDARG;
  }
  // The ring, floor positions, smoothed energies, hits and frame counter are not set below but are
  // read from the first frame on, so the block has to start out zero-filled.
  SwitchedBeamformer* bf = static_cast<SwitchedBeamformer*>(AlignedMalloc(sizeof(SwitchedBeamformer), 16));
  if (!bf) return E_OUTOFMEMORY;
  bf->microphones = microphones;
  bf->n = n;
  bf->lowBin = lowBin;
  bf->highBin = lowBin + e;
  bf->e = e;
  bf->sampleRate = sampleRate;
  bf->binHz = binHz;
  // Bin at 3 kHz: 25 Hz bins give 120, so bins up to 119 are beamformed. Bins of 10 Hz would give
  // 300, which is cut to 240 to stay inside the table.
  bf->topBin = int32_t(3000.0f / binHz);
  // The table has rows up to 240.
  if (bf->topBin > kSteeringRows - 1) bf->topBin = kSteeringRows - 1;
  bf->current = 0;
  bf->candidate = -1;
  bf->candidateHold = 0;
  bf->holdCountdown = 0;
  for (int32_t k = 0; k < kSwitchedBeams; ++k) {
    bf->beamOutput[k] = static_cast<float*>(AlignedMalloc(2 * size_t(e) * sizeof(float), 16));
    if (!bf->beamOutput[k]) {
      beamformerRelease(bf);
      return E_OUTOFMEMORY;
    }
  }
  beamformerDesignSteering(bf);
  *out = bf;
  return S_OK;
}

extern "C" int32_t BF1_Process(SwitchedBeamformer* bf, float* const* spectra, const float* const* timeBuffers) {
  AE_ASSERT(bf && spectra && timeBuffers);
  if (!bf || !spectra || !timeBuffers) return 0;
  const int32_t c = kSwitchedBeams, low = bf->lowBin;
  for (int32_t k = 0; k < c; ++k) bf->energy[k] = 0.0f;

  const int32_t beamEnd = bf->topBin < bf->highBin ? bf->topBin : bf->highBin;
  for (int32_t i = low; i < beamEnd; ++i) {
    const float* w = bf->steering[i];
    float br[kSwitchedBeams], bi[kSwitchedBeams], mag[kSwitchedBeams];
    float s = 0.0f;
    for (int32_t k = 0; k < c; ++k) {
      float re = 0.0f, im = 0.0f;
      for (int32_t l = 0; l < c; ++l) {
        // Rotates the table, designed for microphone 0, to beam k. For beam 2, microphone 2 gets
        // weight 0 and microphone 1 gets weight (1 - 2 + 6) % 6 = 5; adding c keeps the index from
        // going negative.
        const int32_t m = (l - k + c) % c;
        const float wr = w[2 * m], wi = w[2 * m + 1];
        const float xr = spectra[l][2 * i], xi = spectra[l][2 * i + 1];
        re += wr * xr - wi * xi;
        im += wr * xi + wi * xr;
      }
      br[k] = re;
      bi[k] = im;
      mag[k] = sqrtf(re * re + im * im);
      s += mag[k];
    }
    s *= 0.5f;
    const float gainScale = i > 3 ? 1.414f : 2.0f;
    for (int32_t k = 0; k < c; ++k) {
      // Post-filter that favours a beam dominating the bin. Above bin 3, a beam alone in the bin
      // gets a gain of about 1.414, while six equal beams get 1.414 / 3.5, about 0.40, each. The
      // small constant avoids dividing zero by zero.
      const float g = mag[k] * gainScale / (0.5f * mag[k] + s + 1e-6f);
      const float re = g * br[k], im = g * bi[k];
      bf->beamOutput[k][2 * (i - low)] = re;
      bf->beamOutput[k][2 * (i - low) + 1] = im;
      beamformerAccumulate(bf, i, k, re, im);
    }
  }
  // Starts at low when the whole band lies above the beamformed range, as beamEnd would then give
  // a negative index into the beam output.
  for (int32_t i = beamEnd > low ? beamEnd : low; i < bf->highBin; ++i) {
    for (int32_t k = 0; k < c; ++k) {
      const float re = spectra[k][2 * i], im = spectra[k][2 * i + 1];
      bf->beamOutput[k][2 * (i - low)] = re;
      bf->beamOutput[k][2 * (i - low) + 1] = im;
      beamformerAccumulate(bf, i, k, re, im);
    }
  }

  // Waits until three frames have passed, as the test spans 3N samples. It uses the microphone of
  // the beam chosen by the previous frame, before this frame's selection.
  const bool voiced = bf->frameCounter >= 3 && beamformerIsVoiced(timeBuffers[bf->current], 3 * bf->n);

  const int32_t slot = int32_t(bf->frameCounter % kEnergyRingLength);
  for (int32_t k = 0; k < c; ++k) {
    float* ring = bf->ring[k];
    const float e = bf->energy[k];
    // Read before the new energy goes in, because the slot being overwritten may be the minimum
    // itself.
    const float oldMin = ring[bf->minIndex[k]];
    ring[slot] = e;
    if (oldMin > e) {
      bf->minIndex[k] = slot;
      bf->aboveFloor[k] = false;
    } else {
      // The old minimum has just left the window, so the whole ring is searched for the next one.
      // In other frames the stored position still holds.
      if (bf->minIndex[k] == slot) {
        int32_t best = 0;
        for (int32_t j = 1; j < kEnergyRingLength; ++j) {
          if (ring[j] < ring[best]) best = j;
        }
        bf->minIndex[k] = best;
      }
      // Active means more than ten times the lowest energy in the window. While unwritten slots
      // still hold zero the floor is zero, so any positive energy passes during the first 159
      // frames.
      bf->aboveFloor[k] = e > 10.0f * ring[bf->minIndex[k]];
    }
    bf->smoothed[k] = 0.9f * bf->smoothed[k] + 0.1f * e;
  }

  int32_t leader = -1;
  float runningMax = 0.0f;
  for (int32_t k = 0; k < c; ++k) {
    // Without voicing no beam can lead. On equal smoothed energies the lower index wins, as the
    // comparison is strict.
    if (voiced && bf->aboveFloor[k] && bf->smoothed[k] > runningMax) {
      leader = k;
      runningMax = bf->smoothed[k];
    }
  }
  // Clearing all others makes hits a count of consecutive frames in the lead; a frame without a
  // leader clears all six.
  for (int32_t k = 0; k < c; ++k) {
    if (k != leader) bf->hits[k] = 0;
  }
  if (leader < 0) {
    bf->candidate = -1;
    bf->candidateHold = 0;
  } else {
    const int32_t hits = ++bf->hits[leader];
    // A lead of 1 to 8 frames proposes nothing, 9 to 12 frames propose the beam with a hold of 40,
    // and 13 or more with a hold of 60.
    if (hits >= 13) {
      bf->candidate = leader;
      bf->candidateHold = 60;
    } else if (hits < 9) {
      bf->candidate = -1;
      bf->candidateHold = 0;
    } else {
      bf->candidate = leader;
      bf->candidateHold = 40;
    }
  }

  // The comparison below uses the value before the decrement. After a hold of 40 set in frame t
  // and not renewed, frame t + 40 sees 1 and is the first to allow an ordinary change.
  const int32_t before = bf->holdCountdown--;
  // A candidate that is already selected renews its hold. Another one takes over only once the
  // hold has run out, or at once when its smoothed energy is more than eight times the current
  // beam's.
  if (bf->candidate == bf->current) {
    bf->holdCountdown = bf->candidateHold;
  } else if (bf->candidate >= 0 &&
             (before <= 1 || bf->smoothed[bf->candidate] > 8.0f * bf->smoothed[bf->current])) {
    bf->current = bf->candidate;
    bf->holdCountdown = bf->candidateHold;
  }

  // Written only after the selection, so the frame already carries the newly chosen beam. The
  // beams were built in separate buffers because each needs all six unmodified spectra; the other
  // microphones' spectra and the bins outside the band stay as they came.
  memcpy(spectra[bf->current] + 2 * low, bf->beamOutput[bf->current], 2 * size_t(bf->e) * sizeof(float));
  ++bf->frameCounter;
  return bf->current;
}

extern "C" void BF1_Destroy(SwitchedBeamformer* bf) {
  if (bf) beamformerRelease(bf);
}

extern "C" int32_t BF1_GetCurrentBeam(const SwitchedBeamformer* bf) { return bf ? bf->current : 0; }

extern "C" int32_t BF1_GetCandidate(const SwitchedBeamformer* bf, int32_t* candidateHold) {
  if (candidateHold) *candidateHold = bf ? bf->candidateHold : 0;
  return bf ? bf->candidate : -1;
}

// Can be negative after a long stretch without a renewed hold.
extern "C" int32_t BF1_GetHoldCountdown(const SwitchedBeamformer* bf) { return bf ? bf->holdCountdown : 0; }

extern "C" float BF1_GetSmoothedEnergy(const SwitchedBeamformer* bf, int32_t beam) {
  return bf && beam >= 0 && beam < kSwitchedBeams ? bf->smoothed[beam] : 0.0f;
}

extern "C" bool BF1_GetSteeringRow(const SwitchedBeamformer* bf, int32_t bin, float* weights) {
  if (!bf || !weights || bin < 0 || bin >= kSteeringRows) return false;
  memcpy(weights, bf->steering[bin], sizeof(bf->steering[bin]));
  return true;
}

extern "C" HRESULT Beamformer_CreateOfType(int32_t type, int32_t microphones, int32_t n, int32_t e, int32_t lowBin,
                                           int32_t sampleRate, float binHz, PhaseAlignBeamformer** bf0,
                                           SwitchedBeamformer** bf1) {
  if (!bf0 || !bf1) return E_POINTER;
  *bf0 = nullptr;
  *bf1 = nullptr;
  // Both outputs are null by now, so after a failure or for the type not chosen the caller can
  // pass them to the destroy functions, which ignore null.
  if (type != 0 && type != 1) {
    AE_LOG_ROUTE(2, "Beamforming: not supported type %d\n", type);
    return E_INVALIDARG;
  }
  AE_LOG_ROUTE(1, "Beamforming: create beamforming instance, type %d\n", type);
  return type == 0 ? BF0_Create(bf0, microphones, n, e, lowBin)
                   : BF1_Create(bf1, microphones, n, e, lowBin, sampleRate, binHz);
}
