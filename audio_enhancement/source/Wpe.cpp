#include "audio_enhancement/source/Wpe.h"

#include <math.h>
#include <string.h>

#include <new>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/ParallelProcessing.h"

// Interleaved complex values, as the spectra hold them.
struct WpeComplex {
  float re, im;
};

// Per worker.
struct WpeScratch {
  WpeComplex x[48];  // stacked history
  WpeComplex k[48];  // P x
  WpeComplex g[48];  // gain
};

namespace {

constexpr int32_t kWpeBins = 156;
constexpr int32_t kWpeSingleBins = 78;
constexpr int32_t kWpeDelay = 7;  // prediction starts 8 frames back
constexpr int32_t kWpeBands = 4;
constexpr int32_t kWpeMaxFilter = 48;
constexpr int32_t kWpeUpdateEvery = 8;
constexpr float kWpeOutputGain = 1.414f;

static_assert(sizeof(WpeScratch) == 3 * kWpeMaxFilter * sizeof(WpeComplex), "scratch holds the longest filter");

}  // namespace

struct WpeState {
  int32_t c;
  int32_t n;
  int32_t lowBin;
  int32_t e;
  int32_t bins;
  int32_t sampleRate;
  int32_t t;
  float alpha;
  float alphaOverC;
  float lateFactor;
  bool multiOutput;
  bool parallel;
  int32_t workers;
  int32_t taps[kWpeBands];
  int32_t filterLength[kWpeBands];
  int32_t edges[kWpeBands - 1];
  WpeComplex* ring;  // T x C slots of E band bins
  WpeComplex* p;     // per bin Lb x Lb
  WpeComplex* g;     // per bin Lb x C
  size_t* pOffset;         // per bin, into p
  size_t* gOffset;         // per bin, into g
  float* smoothPower;      // 156 x C
  float* directPower;
  float* latePower;
  float* sigma2;  // 156
  WpeScratch* scratch;  // one per worker
  uint64_t frameCounter;
  uint64_t updateCounter;
  ParallelProcessing* pool;
  // The pass under way, stored before the pool starts.
  const float* const* passInputs;
  float* const* passOutputs;
  int32_t passOutputCount;
  int32_t passBins;
  bool passUpdate;
};

namespace {

int32_t wpeBandOf(const WpeState* s, int32_t i) {
  if (i < s->edges[0]) return 0;
  if (i < s->edges[1]) return 1;
  if (i < s->edges[2]) return 2;
  return 3;
}

void wpeRelease(WpeState* s) {
  delete s->pool;
  AlignedFree(s->ring);
  AlignedFree(s->p);
  AlignedFree(s->g);
  AlignedFree(s->pOffset);
  AlignedFree(s->gOffset);
  AlignedFree(s->smoothPower);
  AlignedFree(s->directPower);
  AlignedFree(s->latePower);
  AlignedFree(s->sigma2);
  AlignedFree(s->scratch);
  AlignedFree(s);
}

template <typename T>
T* wpeArray(size_t count) {
  return static_cast<T*>(AlignedMalloc(count * sizeof(T) + 16, 16));
}

// One bin of one frame: predict, adapt the filters, write the outputs, and
// on update frames refresh the inverse correlation matrix.
void wpeProcessBin(WpeState* s, int32_t i, WpeScratch* sc) {
  const int32_t band = wpeBandOf(s, i);
  const int32_t taps = s->taps[band];
  if (taps <= kWpeDelay) return;  // no filter: the bin passes through
  const int32_t c = s->c, len = s->filterLength[band], t = s->t, e = s->e;
  const int32_t current = int32_t((s->frameCounter - 1) % uint64_t(t));

  WpeComplex* x = sc->x;
  for (int32_t d = 0; d < taps - kWpeDelay; ++d) {
    const int32_t delay = taps - d;
    const int32_t slot = (current - delay + 2 * t) % t;
    const WpeComplex* frame = s->ring + size_t(slot) * c * e;
    for (int32_t ch = 0; ch < c; ++ch) x[d * c + ch] = frame[size_t(ch) * e + i];
  }

  // A history of digital silence (a muted microphone) predicts nothing and
  // teaches nothing: the bin passes through as it is, the filters and P
  // stay, exactly as the full pass below would leave them, at a fraction of
  // its cost over a long mute.
  bool silent = true;
  for (int32_t j = 0; j < len && silent; ++j) silent = x[j].re == 0.0f && x[j].im == 0.0f;
  if (silent) {
    const int32_t bin = s->lowBin + i;
    for (int32_t o = 0; o < s->passOutputCount; ++o) {
      s->passOutputs[o][2 * bin] = s->passInputs[o][2 * bin];
      s->passOutputs[o][2 * bin + 1] = s->passInputs[o][2 * bin + 1];
    }
    return;
  }

  WpeComplex* p = s->p + s->pOffset[i];
  WpeComplex* k = sc->k;
  float gr = s->sigma2[i], gi = 0.0f;
  for (int32_t r = 0; r < len; ++r) {
    const WpeComplex* row = p + size_t(r) * len;
    float kr = 0.0f, ki = 0.0f;
    for (int32_t j = 0; j < len; ++j) {
      kr += row[j].re * x[j].re - row[j].im * x[j].im;
      ki += row[j].re * x[j].im + row[j].im * x[j].re;
    }
    k[r].re = kr;
    k[r].im = ki;
    gr += x[r].re * kr + x[r].im * ki;  // conj(x) k
    gi += x[r].re * ki - x[r].im * kr;
  }
  // k / gamma as k conj(gamma) / (|gamma|^2 + 1e-10).
  const float inv = 1.0f / (gr * gr + gi * gi + 1e-10f);
  const float ir = gr * inv, ii = -gi * inv;
  WpeComplex* g = sc->g;
  for (int32_t r = 0; r < len; ++r) {
    g[r].re = k[r].re * ir - k[r].im * ii;
    g[r].im = k[r].re * ii + k[r].im * ir;
  }

  WpeComplex* filters = s->g + s->gOffset[i];
  const int32_t bin = s->lowBin + i;
  for (int32_t o = 0; o < s->passOutputCount; ++o) {
    const float yr = s->passInputs[o][2 * bin], yi = s->passInputs[o][2 * bin + 1];
    float pr = 0.0f, pi = 0.0f;  // G_o^H x
    for (int32_t j = 0; j < len; ++j) {
      const WpeComplex w = filters[size_t(j) * c + o];
      pr += w.re * x[j].re + w.im * x[j].im;
      pi += w.re * x[j].im - w.im * x[j].re;
    }
    const float er = yr - pr, ei = yi - pi;
    pr = pi = 0.0f;
    for (int32_t j = 0; j < len; ++j) {
      WpeComplex& w = filters[size_t(j) * c + o];
      w.re += g[j].re * er + g[j].im * ei;  // g conj(e)
      w.im += g[j].im * er - g[j].re * ei;
      pr += w.re * x[j].re + w.im * x[j].im;
      pi += w.re * x[j].im - w.im * x[j].re;
    }
    s->passOutputs[o][2 * bin] = yr - pr;
    s->passOutputs[o][2 * bin + 1] = yi - pi;
  }

  // A frame with no gain (a history of digital silence) teaches nothing;
  // dividing P by alpha regardless would inflate it without bound over a
  // long mute and turn every later output into NaN.
  bool learnt = false;
  for (int32_t r = 0; r < len && !learnt; ++r) learnt = g[r].re != 0.0f || g[r].im != 0.0f;
  const float invAlpha = 1.0f / s->alpha;
  if (s->passUpdate && learnt) {
    WpeComplex* row = sc->k;  // x^H P, reusing the space of k
    for (int32_t m = 0; m < len; ++m) {
      float rr = 0.0f, ri = 0.0f;
      for (int32_t j = 0; j < len; ++j) {
        const WpeComplex v = p[size_t(j) * len + m];
        rr += x[j].re * v.re + x[j].im * v.im;
        ri += x[j].re * v.im - x[j].im * v.re;
      }
      row[m].re = rr;
      row[m].im = ri;
    }
    for (int32_t r = 0; r < len; ++r) {
      WpeComplex* pr = p + size_t(r) * len;
      for (int32_t m = 0; m < len; ++m) {
        pr[m].re = (pr[m].re - (g[r].re * row[m].re - g[r].im * row[m].im)) * invAlpha;
        pr[m].im = (pr[m].im - (g[r].re * row[m].im + g[r].im * row[m].re)) * invAlpha;
      }
    }
  }
}

bool wpeWorker(void* context, int index) {
  WpeState* s = static_cast<WpeState*>(context);
  ParallelProcessing* pool = s->pool;
  while (pool->IsRunning()) {
    pool->WaitForStart(index);
    if (!pool->IsRunning()) break;
    for (int32_t i = index; i < s->passBins; i += s->workers) wpeProcessBin(s, i, &s->scratch[index]);
    pool->SignalDone(index);
  }
  return true;
}

// Steps shared by both modes up to the filtering: history, warm-up and the
// weights. False while the history is still filling.
bool wpeBegin(WpeState* s, const float* const* spectra) {
  ++s->frameCounter;
  const int32_t c = s->c, e = s->e;
  const int32_t current = int32_t((s->frameCounter - 1) % uint64_t(s->t));
  WpeComplex* frame = s->ring + size_t(current) * c * e;
  for (int32_t ch = 0; ch < c; ++ch) {
    memcpy(frame + size_t(ch) * e, spectra[ch] + 2 * s->lowBin, size_t(e) * sizeof(WpeComplex));
  }
  if (s->frameCounter < uint64_t(s->t)) return false;

  for (int32_t i = 0; i < kWpeBins; ++i) {
    float sum = 0.0f;
    for (int32_t ch = 0; ch < c; ++ch) {
      const WpeComplex y = frame[size_t(ch) * e + i];
      const float power = y.re * y.re + y.im * y.im;
      const size_t at = size_t(i) * c + ch;
      s->smoothPower[at] = 0.5f * s->smoothPower[at] + 0.5f * power;
      s->latePower[at] = s->lateFactor * s->smoothPower[at];
      const float direct = power - s->latePower[at];
      s->directPower[at] = 0.5f * s->directPower[at] + 0.5f * (direct > 0.0f ? direct : 0.0f);
      sum += s->directPower[at];
    }
    s->sigma2[i] = c == 1 ? sum : s->alphaOverC * sum;
  }
  return true;
}

void wpeRunBins(WpeState* s) {
  if (s->parallel) {
    s->pool->Start();
    s->pool->Wait();
  } else {
    for (int32_t i = 0; i < s->passBins; ++i) wpeProcessBin(s, i, &s->scratch[0]);
  }
}

void wpeScale(float* spectrum, int32_t bins) {
  for (int32_t k = 0; k < 2 * bins; ++k) spectrum[k] *= kWpeOutputGain;
}

}  // namespace

extern "C" HRESULT WPE_Create(WpeState** out, int32_t channels, int32_t n, int32_t lowBin, int32_t e,
                              int32_t sampleRate, bool parallel, int32_t workers, bool multiOutput) {
  static const int32_t kTaps[3][kWpeBands] = {{47, 39, 31, 15}, {31, 23, 15, 7}, {19, 19, 11, 3}};
  if (!out) return E_POINTER;
  *out = nullptr;
  const int32_t set = channels == 1 ? 0 : channels == 2 ? 1 : channels == 4 ? 2 : -1;
  if (set < 0 || n <= 0 || lowBin < 0 || e < kWpeBins || lowBin + e > n + 1 || workers < 1) {
    AE_LOG_ROUTE(2, "WPE_Create: unsupported set-up (%d channels, N %d, band %d + %d, %d workers)\n", channels, n,
                 lowBin, e, workers);
    return E_INVALIDARG;
  }
  WpeState* s = static_cast<WpeState*>(AlignedMalloc(sizeof(WpeState), 16));
  if (!s) return E_OUTOFMEMORY;
  s->c = channels;
  s->n = n;
  s->lowBin = lowBin;
  s->e = e;
  s->bins = n + 1;
  s->sampleRate = sampleRate;
  s->t = channels == 1 ? 48 : channels == 2 ? 32 : 20;
  s->alpha = channels == 4 ? 0.985f : 0.98f;
  s->alphaOverC = s->alpha / float(channels);
  s->lateFactor = float(exp(log(10.0) * -6.0 * 0.04 * 2.0));
  s->multiOutput = multiOutput;
  s->parallel = parallel;
  s->workers = parallel ? workers : 1;
  const int32_t top = lowBin + kWpeBins;
  s->edges[0] = 2 * top / 16 - lowBin;
  s->edges[1] = 2 * top / 8 - lowBin;
  s->edges[2] = 2 * top / 4 - lowBin;
  for (int32_t b = 0; b < kWpeBands; ++b) {
    s->taps[b] = kTaps[set][b];
    s->filterLength[b] = s->taps[b] > kWpeDelay ? channels * (s->taps[b] - kWpeDelay) : 0;
  }
  s->pOffset = wpeArray<size_t>(kWpeBins);
  s->gOffset = wpeArray<size_t>(kWpeBins);
  size_t pTotal = 0, gTotal = 0;
  if (s->pOffset && s->gOffset) {
    for (int32_t i = 0; i < kWpeBins; ++i) {
      const size_t len = size_t(s->filterLength[wpeBandOf(s, i)]);
      s->pOffset[i] = pTotal;
      s->gOffset[i] = gTotal;
      pTotal += len * len;
      gTotal += len * size_t(channels);
    }
  }
  const size_t perChannel = size_t(kWpeBins) * channels;
  s->ring = wpeArray<WpeComplex>(size_t(s->t) * channels * e);
  s->p = wpeArray<WpeComplex>(pTotal);
  s->g = wpeArray<WpeComplex>(gTotal);
  s->smoothPower = wpeArray<float>(perChannel);
  s->directPower = wpeArray<float>(perChannel);
  s->latePower = wpeArray<float>(perChannel);
  s->sigma2 = wpeArray<float>(kWpeBins);
  s->scratch = wpeArray<WpeScratch>(size_t(s->workers));
  if (parallel) s->pool = new (std::nothrow) ParallelProcessing(s, &wpeWorker, s->workers);
  if (!s->pOffset || !s->gOffset || !s->ring || !s->p || !s->g || !s->smoothPower ||
      !s->directPower || !s->latePower || !s->sigma2 || !s->scratch || (parallel && !s->pool)) {
    AE_LOG_ROUTE(2, "WPE_Create: out of memory\n");
    wpeRelease(s);
    return E_OUTOFMEMORY;
  }
  for (int32_t i = 0; i < kWpeBins; ++i) {
    const int32_t len = s->filterLength[wpeBandOf(s, i)];
    for (int32_t r = 0; r < len; ++r) s->p[s->pOffset[i] + size_t(r) * len + r].re = 0.1f;
  }
  *out = s;
  return S_OK;
}

extern "C" void WPE_ProcessSingle(WpeState* wpe, const float* const* spectra, float* output, int32_t bins) {
  AE_ASSERT(wpe && spectra && output && bins == (wpe ? wpe->bins : bins));
  if (!wpe || !spectra || !output || bins != wpe->bins) return;
  // Bins the filter does not change keep the input.
  if (output != spectra[0]) memcpy(output, spectra[0], size_t(bins) * sizeof(WpeComplex));
  if (!wpeBegin(wpe, spectra)) return;
  float* outputs[1] = {output};
  wpe->passInputs = spectra;
  wpe->passOutputs = outputs;
  wpe->passOutputCount = 1;
  wpe->passBins = kWpeSingleBins;
  // The update takes the row x^H P whole from the update frame's own
  // history. Built in slices over the eight frames instead, from each
  // frame's history, it leaves P unsymmetric and the filter diverges within
  // seconds; from the first frame's history it is exact but seven frames
  // stale, and measured 4 to 9 dB worse on reverberant speech.
  wpe->passUpdate = wpe->frameCounter % kWpeUpdateEvery == kWpeUpdateEvery - 1;
  wpeRunBins(wpe);
  if (wpe->passUpdate) ++wpe->updateCounter;
  wpeScale(output, bins);
}

extern "C" void WPE_ProcessMulti(WpeState* wpe, const float* const* spectra, float* const* outputs, int32_t bins) {
  AE_ASSERT(wpe && spectra && outputs && bins == (wpe ? wpe->bins : bins));
  if (!wpe || !spectra || !outputs || bins != wpe->bins) return;
  for (int32_t ch = 0; ch < wpe->c; ++ch) {
    if (outputs[ch] != spectra[ch]) memcpy(outputs[ch], spectra[ch], size_t(bins) * sizeof(WpeComplex));
  }
  if (!wpeBegin(wpe, spectra)) return;
  wpe->passInputs = spectra;
  wpe->passOutputs = outputs;
  wpe->passOutputCount = wpe->c;
  wpe->passBins = kWpeBins;
  wpe->passUpdate = wpe->frameCounter % kWpeUpdateEvery == 0;
  wpeRunBins(wpe);
  if (wpe->passUpdate) ++wpe->updateCounter;
  for (int32_t ch = 0; ch < wpe->c; ++ch) wpeScale(outputs[ch], bins);
}

extern "C" void WPE_GetBands(const WpeState* wpe, int32_t* edges, int32_t* taps) {
  if (!wpe) return;
  if (edges) memcpy(edges, wpe->edges, sizeof(wpe->edges));
  if (taps) memcpy(taps, wpe->taps, sizeof(wpe->taps));
}

extern "C" void WPE_Destroy(WpeState* wpe) {
  if (wpe) wpeRelease(wpe);
}
