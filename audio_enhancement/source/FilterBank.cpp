#include "audio_enhancement/source/FilterBank.h"

#include <math.h>
#include <string.h>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/FilterBankKernels.h"
#include "audio_enhancement/source/RealFft.h"

struct FilterBank {
  FftReal* pFft;
  const AEFilterBank::KernelTable* kernels;
  bool isAnalysis;
  uint32_t hop;        // N
  uint32_t size;       // M
  uint32_t windowLen;  // L
  uint32_t phases;     // B = M / N
  uint32_t folds;      // F = L / M
  uint32_t tableStride;  // floats from one phase table to the next
  float* pWindow;        // L taps: reversed for analysis, as given for synthesis
  float* pOverlap;       // L floats (synthesis)
  float* pPhaseFactors;  // B interleaved complex values
  float* pPhaseTables;   // B tables of M/2 + 1 interleaved complex values
  float* pWork;          // M floats: the folded frame, or the inverse transform
  float* pSpectrum;      // M/2 + 1 interleaved complex values (synthesis)
  uint64_t frameCounter;
};

namespace {

// Coefficient tables of the prototype windows: the inverse cosine transform
// of each gives the window. Type 0 is a low-delay design (N samples through
// analysis and synthesis), type 1 a medium-delay one (3N) and type 2 the
// symmetric, linear-phase one (5N).
const float kFilterBankWindowTable0[24] = {
    0.40824831f,    0.49684018f,    0.20666917f,     -0.22380483f,    -0.32620823f,   -0.1420211f,
    -0.039093204f,  -0.019245535f,  -0.014365294f,   -0.011133349f,   -0.006884275f,  -0.0050170887f,
    -0.0031349033f, -0.0018359199f, -0.0034912722f,  -0.0031982907f,  -0.0046007889f, -0.0039429953f,
    -0.0038062085f, -0.0044145524f, -0.0038552685f,  -0.0025442864f,  -0.0016076609f, -0.00031620331f};

const float kFilterBankWindowTable1[32] = {
    0.40824831f,    0.29082054f,     -0.35362858f,   -0.44304541f,    0.064947456f,   0.13368879f,
    2.2515245e-05f, 0.0045845876f,   0.0003063909f,  0.0013906698f,   0.00014527177f, -6.28173e-05f,
    -0.00026004718f, 0.00039051333f, -0.00016109779f, -0.00076374342f, 0.00031901599f, -0.00014918445f,
    2.6481677e-05f, 0.00041038202f,  0.00020186754f, 6.0410723e-05f,  -4.0805317e-06f, 1.8135981e-05f,
    8.0528662e-05f, 8.643671e-05f,   5.4893346e-05f, 7.7898665e-05f,  -2.4287527e-05f, 5.9463171e-05f,
    -3.8886833e-06f, 9.2047179e-05f};

const float kFilterBankWindowTable2[32] = {
    0.40824831f,     -3.0042618e-17f, -0.52821821f,   8.2252598e-18f,  0.23998882f,    -5.7332596e-17f,
    -0.012094265f,   6.3653666e-18f,  1.8462948e-05f, -4.1455153e-18f, 0.00061201787f, -1.4254837e-17f,
    0.00054991979f,  3.3382009e-17f,  0.00033305123f, -3.9914455e-18f, 0.00011745392f, 8.1348176e-18f,
    0.0012711759f,   1.0610813e-16f,  0.00059047726f, 4.2619356e-18f,  0.00025474498f, -1.9896531e-18f,
    0.00014393355f,  1.0328611e-17f,  8.3798215e-05f, 2.637947e-18f,   6.4591761e-05f, -4.3374038e-18f,
    0.0008917856f,   5.921434e-18f};

// e^(sign j 2 pi i / B). Quarter turns are exact, so with B = 2 odd phase
// states negate exactly.
void filterBankPhaseFactor(uint32_t i, uint32_t phases, float sign, float* re, float* im) {
  if ((4 * i) % phases == 0) {
    static const float quarterRe[4] = {1.0f, 0.0f, -1.0f, 0.0f};
    static const float quarterIm[4] = {0.0f, 1.0f, 0.0f, -1.0f};
    const uint32_t q = 4 * i / phases;
    *re = quarterRe[q];
    *im = sign * quarterIm[q];
    return;
  }
  const double angle = 2.0 * M_PI * double(i) / double(phases);
  *re = float(cos(angle));
  *im = sign * float(sin(angle));
}

void filterBankRelease(FilterBank* bank) {
  FftReal_Free(bank->pFft);
  AlignedFree(bank->pWindow);
  AlignedFree(bank->pOverlap);
  AlignedFree(bank->pPhaseFactors);
  AlignedFree(bank->pPhaseTables);
  AlignedFree(bank->pWork);
  AlignedFree(bank->pSpectrum);
  AlignedFree(bank);
}

float* filterBankFloats(size_t count) { return static_cast<float*>(AlignedMalloc(count * sizeof(float), 16)); }

const float* filterBankPhaseTable(const FilterBank* bank) {
  return bank->pPhaseTables + size_t(bank->frameCounter % bank->phases) * bank->tableStride;
}

}  // namespace

extern "C" float* FilterBank_CreateWindow(uint32_t length, int32_t type) {
  const float* coefs;
  uint32_t count;
  switch (type) {
    case 0:
      coefs = kFilterBankWindowTable0;
      count = 24;
      break;
    case 1:
      coefs = kFilterBankWindowTable1;
      count = 32;
      break;
    case 2:
      coefs = kFilterBankWindowTable2;
      count = 32;
      break;
    default:
      AE_LOG_ROUTE(2, "FilterBank_CreateWindow: unsupported window type %d\n", type);
      return nullptr;
  }
  if (length < count) {
    AE_LOG_ROUTE(2, "FilterBank_CreateWindow: length %u is below the %u coefficients of type %d\n", length, count,
                 type);
    return nullptr;
  }
  float* window = filterBankFloats(length);
  if (!window) return nullptr;
  // An inverse DCT-II of the table, with the angles in single precision.
  const float pi = 3.1415927f;
  const float scale = sqrtf(2.0f / float(length));
  for (uint32_t i = 0; i < length; ++i) {
    float sum = 0.70710677f * coefs[0];
    for (uint32_t k = 1; k < count; ++k) {
      sum += coefs[k] * cosf(pi * float(k) * float(2 * i + 1) / float(2 * length));
    }
    window[i] = scale * sum;
  }
  return window;
}

extern "C" float FilterBank_WindowNorm(const float* window, uint32_t length) {
  double energy = 0.0;
  for (uint32_t i = 0; i < length; ++i) energy += double(window[i]) * window[i];
  return energy > 0.0 ? float(1.0 / energy) : 0.0f;
}

extern "C" FilterBank* FilterBank_Create(uint32_t n, uint32_t m, const float* window, uint32_t l, bool isAnalysis) {
  if (!window || n == 0 || n % 8 != 0 || m % n != 0 || l == 0 || l % m != 0) return nullptr;
  const uint32_t phases = m / n;  // m is then a multiple of 8 too
  if (phases < 2 || (phases & (phases - 1)) != 0) return nullptr;

  FilterBank* bank = static_cast<FilterBank*>(AlignedMalloc(sizeof(FilterBank), 16));
  if (!bank) return nullptr;
  const uint32_t bins = m / 2 + 1;
  bank->kernels = &AEFilterBank::activeKernels();
  bank->isAnalysis = isAnalysis;
  bank->hop = n;
  bank->size = m;
  bank->windowLen = l;
  bank->phases = phases;
  bank->folds = l / m;
  bank->tableStride = m + 4;  // 2 * bins rounded up to four floats
  bank->frameCounter = 0;
  bank->pFft = FftReal_Create(m);
  bank->pWindow = filterBankFloats(l);
  bank->pOverlap = isAnalysis ? nullptr : filterBankFloats(l);
  bank->pPhaseFactors = filterBankFloats(2 * size_t(phases));
  bank->pPhaseTables = filterBankFloats(size_t(phases) * bank->tableStride);
  bank->pWork = filterBankFloats(m);
  bank->pSpectrum = isAnalysis ? nullptr : filterBankFloats(2 * size_t(bins));
  if (!bank->pFft || !bank->pWindow || (!isAnalysis && (!bank->pOverlap || !bank->pSpectrum)) ||
      !bank->pPhaseFactors || !bank->pPhaseTables || !bank->pWork) {
    AE_LOG_ROUTE(2, "FilterBank_Create: out of memory (N %u, M %u, L %u)\n", n, m, l);
    filterBankRelease(bank);
    return nullptr;
  }

  for (uint32_t i = 0; i < l; ++i) bank->pWindow[i] = isAnalysis ? window[l - 1 - i] : window[i];
  const float sign = isAnalysis ? -1.0f : 1.0f;
  for (uint32_t i = 0; i < phases; ++i) {
    filterBankPhaseFactor(i, phases, sign, &bank->pPhaseFactors[2 * i], &bank->pPhaseFactors[2 * i + 1]);
  }
  for (uint32_t i = 0; i < phases; ++i) {
    float* table = bank->pPhaseTables + size_t(i) * bank->tableStride;
    for (uint32_t k = 0; k < bins; ++k) {
      const uint32_t state = uint32_t((uint64_t(i) * k) % phases);
      table[2 * k] = bank->pPhaseFactors[2 * state];
      table[2 * k + 1] = bank->pPhaseFactors[2 * state + 1];
    }
  }
  return bank;
}

extern "C" void FilterBank_Destroy(FilterBank* bank) {
  if (bank) filterBankRelease(bank);
}

extern "C" void FilterBank_Analyze(FilterBank* bank, const float* input, float* out) {
  AE_ASSERT(bank && bank->isAnalysis);
  if (!bank || !bank->isAnalysis) return;
  const AEFilterBank::KernelTable& k = *bank->kernels;
  // Windowing and folding in one pass: the L windowed samples summed onto M.
  k.windowFold(bank->pWindow, input, bank->pWork, bank->size, bank->folds);
  FftReal_Forward(bank->pFft, bank->pWork, out);
  k.complexMultiply(out, filterBankPhaseTable(bank), out, bank->size / 2 + 1);
  ++bank->frameCounter;
}

extern "C" void FilterBank_Synthesize(FilterBank* bank, const float* in, float* out) {
  AE_ASSERT(bank && !bank->isAnalysis);
  if (!bank || bank->isAnalysis) return;
  const AEFilterBank::KernelTable& k = *bank->kernels;
  const uint32_t n = bank->hop, m = bank->size, l = bank->windowLen;
  // The real inverse transform reads bins 0 ... M/2 and takes the upper half
  // as their conjugates, which completes the spectrum. It is not normalised:
  // the window carries the scale.
  k.complexMultiply(in, filterBankPhaseTable(bank), bank->pSpectrum, m / 2 + 1);
  FftReal_Inverse(bank->pFft, bank->pSpectrum, bank->pWork, false);
  const float* y = bank->pWork;
  float* overlap = bank->pOverlap;
  // Tap i of the window weighs sample i mod M of the transform (its periodic
  // extension to L). First the N finished samples, then the memory shifts
  // down by N while taking the rest of this frame's windowed samples.
  k.multiplyAdd(out, overlap, bank->pWindow, y, n);
  for (uint32_t pos = n; pos < l;) {
    const uint32_t offset = pos % m;
    const uint32_t run = l - pos < m - offset ? l - pos : m - offset;
    k.multiplyAdd(overlap + pos - n, overlap + pos, bank->pWindow + pos, y + offset, run);
    pos += run;
  }
  memset(overlap + (l - n), 0, size_t(n) * sizeof(float));
  ++bank->frameCounter;
}
