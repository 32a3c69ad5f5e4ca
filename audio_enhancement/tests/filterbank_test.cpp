#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <complex>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "audio_enhancement/source/FilterBankKernels.h"
#include "audio_enhancement/tests/AeInternals.h"
#include "audio_enhancement/tests/AeLogCapture.h"
#include "kzplat/tests/AllocationCounter.h"

namespace {

struct FilterBankDeleter {
  void operator()(FilterBank* bank) const { FilterBank_Destroy(bank); }
};
using FilterBankPtr = std::unique_ptr<FilterBank, FilterBankDeleter>;

struct WindowDeleter {
  void operator()(float* window) const { AlignedFree(window); }
};
using WindowPtr = std::unique_ptr<float, WindowDeleter>;

using Complex = std::complex<double>;

std::vector<float> uniformNoise(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> x(count);
  for (float& v : x) v = uniform(rng);
  return x;
}

// Every frame shifts N new samples into the channel's last L, as an instance
// feeds its banks.
class ChannelHistory {
 public:
  explicit ChannelHistory(uint32_t l) : _samples(l, 0.0f) {}
  const float* push(const float* frame, uint32_t n) {
    memmove(_samples.data(), _samples.data() + n, (_samples.size() - n) * sizeof(float));
    memcpy(_samples.data() + (_samples.size() - n), frame, n * sizeof(float));
    return _samples.data();
  }

 private:
  std::vector<float> _samples;
};

// x through analysis and synthesis with every bin left as analysed.
std::vector<float> roundTrip(const float* window, uint32_t n, const std::vector<float>& x) {
  const uint32_t m = 2 * n, l = 6 * n;
  FilterBankPtr analysis(FilterBank_Create(n, m, window, l, true));
  FilterBankPtr synthesis(FilterBank_Create(n, m, window, l, false));
  EXPECT_TRUE(analysis && synthesis);
  if (!analysis || !synthesis) return {};
  ChannelHistory history(l);
  std::vector<float> bins(m + 2), y(x.size());
  for (size_t pos = 0; pos + n <= x.size(); pos += n) {
    FilterBank_Analyze(analysis.get(), history.push(x.data() + pos, n), bins.data());
    FilterBank_Synthesize(synthesis.get(), bins.data(), y.data() + pos);
  }
  return y;
}

// The window straight from its definition, in double precision.
std::vector<double> referenceWindow(const std::vector<double>& coefs, uint32_t l) {
  std::vector<double> w(l);
  for (uint32_t i = 0; i < l; ++i) {
    double sum = coefs[0] / sqrt(2.0);
    for (size_t k = 1; k < coefs.size(); ++k) sum += coefs[k] * cos(M_PI * double(k) * (2.0 * i + 1) / (2.0 * l));
    w[i] = sqrt(2.0 / l) * sum;
  }
  return w;
}

const std::vector<double> kWindowTable0 = {
    0.40824831,    0.49684018,    0.20666917,    -0.22380483,   -0.32620823,   -0.1420211,
    -0.039093204,  -0.019245535,  -0.014365294,  -0.011133349,  -0.006884275,  -0.0050170887,
    -0.0031349033, -0.0018359199, -0.0034912722, -0.0031982907, -0.0046007889, -0.0039429953,
    -0.0038062085, -0.0044145524, -0.0038552685, -0.0025442864, -0.0016076609, -0.00031620331};
const std::vector<double> kWindowTable1 = {
    0.40824831,     0.29082054,    -0.35362858,    -0.44304541,    0.064947456,   0.13368879,
    2.2515245e-05,  0.0045845876,  0.0003063909,   0.0013906698,   0.00014527177, -6.28173e-05,
    -0.00026004718, 0.00039051333, -0.00016109779, -0.00076374342, 0.00031901599, -0.00014918445,
    2.6481677e-05,  0.00041038202, 0.00020186754,  6.0410723e-05,  -4.0805317e-06, 1.8135981e-05,
    8.0528662e-05,  8.643671e-05,  5.4893346e-05,  7.7898665e-05,  -2.4287527e-05, 5.9463171e-05,
    -3.8886833e-06, 9.2047179e-05};
// The odd coefficients of type 2 are below 1e-16 and left out.
const std::vector<double> kWindowTable2 = {
    0.40824831,    0, -0.52821821,   0, 0.23998882,    0, -0.012094265, 0, 1.8462948e-05, 0, 0.00061201787,
    0,             0.00054991979, 0, 0.00033305123, 0, 0.00011745392, 0, 0.0012711759, 0, 0.00059047726, 0,
    0.00025474498, 0, 0.00014393355, 0, 8.3798215e-05, 0, 6.4591761e-05, 0, 0.0008917856, 0};

// Analysis of frame t straight from its definition: the reversed window
// over the last L samples, the M-point DFT, the rotation of phase state t
// mod B.
std::vector<Complex> referenceAnalysis(const float* window, const float* input, uint32_t n, uint32_t m,
                                       uint32_t l, uint64_t t) {
  const uint32_t phases = m / n;
  std::vector<Complex> out(m / 2 + 1);
  for (uint32_t k = 0; k <= m / 2; ++k) {
    Complex sum = 0;
    for (uint32_t i = 0; i < l; ++i) {
      sum += double(window[l - 1 - i]) * double(input[i]) * std::polar(1.0, -2.0 * M_PI * double((uint64_t(k) * i) % m) / m);
    }
    out[k] = sum * std::polar(1.0, -2.0 * M_PI * double((t % phases) * k % phases) / phases);
  }
  return out;
}

// Synthesis of frames 0 ... T-1 straight from its definition: each frame's
// bins rotated back, made a real signal by the unnormalised inverse DFT of
// the conjugate-symmetric spectrum, extended periodically to L, windowed,
// and output sample n of frame t = sum over s of frame (t - s)'s sample
// n + s*N.
std::vector<double> referenceSynthesis(const float* window, const std::vector<std::vector<Complex>>& frames,
                                       uint32_t n, uint32_t m, uint32_t l) {
  const uint32_t phases = m / n;
  std::vector<std::vector<double>> windowed;
  for (size_t t = 0; t < frames.size(); ++t) {
    std::vector<double> y(m);
    for (uint32_t i = 0; i < m; ++i) {
      double sum = 0;
      for (uint32_t k = 0; k <= m / 2; ++k) {
        const Complex bin = frames[t][k] * std::polar(1.0, 2.0 * M_PI * double((t % phases) * k % phases) / phases);
        const Complex term = bin * std::polar(1.0, 2.0 * M_PI * double((uint64_t(k) * i) % m) / m);
        sum += (k == 0 || k == m / 2) ? term.real() : 2.0 * term.real();
      }
      y[i] = sum;
    }
    std::vector<double> z(l);
    for (uint32_t i = 0; i < l; ++i) z[i] = double(window[i]) * y[i % m];
    windowed.push_back(z);
  }
  std::vector<double> out;
  for (size_t t = 0; t < frames.size(); ++t) {
    for (uint32_t j = 0; j < n; ++j) {
      double sum = 0;
      for (size_t s = 0; s <= t && s * n + j < l; ++s) sum += windowed[t - s][s * n + j];
      out.push_back(sum);
    }
  }
  return out;
}

}  // namespace

// The reconstruction figures pin the window, its direction, the fold, the
// phase tables and the scaling down at once: white noise through analysis
// and synthesis comes back delayed by the window's design delay, at unit
// gain, with the aliasing floor of its type.
TEST(FilterBank, WindowsReconstructAtTheirDelayAndGain) {
  struct Case {
    int32_t type;
    const std::vector<double>* coefs;
    double norm;       // 1 / sum of w^2
    uint32_t delayHops;
    double snrDb;      // after the best scalar gain
  } cases[] = {{0, &kWindowTable0, 1.5740, 1, 60.0}, {1, &kWindowTable1, 1.6815, 3, 34.0},
               {2, &kWindowTable2, 1.9864, 5, 47.0}};
  for (const Case& c : cases) {
    for (uint32_t n : {160u, 480u}) {
      SCOPED_TRACE(::testing::Message() << "type " << c.type << ", N " << n);
      const uint32_t l = 6 * n;
      WindowPtr window(FilterBank_CreateWindow(l, c.type));
      ASSERT_TRUE(window);
      const std::vector<double> expected = referenceWindow(*c.coefs, l);
      double worst = 0, peak = 0;
      for (uint32_t i = 0; i < l; ++i) {
        worst = std::max(worst, fabs(window.get()[i] - expected[i]));
        peak = std::max(peak, fabs(expected[i]));
      }
      EXPECT_LT(worst, 1e-5 * peak);
      EXPECT_NEAR(FilterBank_WindowNorm(window.get(), l), c.norm, 5e-4);

      const std::vector<float> x = uniformNoise(60 * n, 3);
      const std::vector<float> y = roundTrip(window.get(), n, x);
      ASSERT_EQ(y.size(), x.size());
      const size_t delay = size_t{c.delayHops} * n;
      double xx = 0, xy = 0, yy = 0;
      for (size_t i = 2 * l; i < y.size(); ++i) {
        xx += double(x[i - delay]) * x[i - delay];
        xy += double(x[i - delay]) * y[i];
        yy += double(y[i]) * y[i];
      }
      const double gain = xy / xx;
      const double snrDb = 10.0 * log10(xx / (yy - 2 * gain * xy + gain * gain * xx));
      EXPECT_NEAR(snrDb, c.snrDb, 3.0);
      EXPECT_NEAR(10.0 * log10(yy / xx), 0.0, 0.1);
    }
  }
}

// Frame by frame against the definitions, for the bank the library uses
// (B = 2) and one with four phase states, where the sign of the rotation
// matters in both directions.
TEST(FilterBank, FramesMatchTheirDefinition) {
  struct Case {
    uint32_t n, m, l;
    int32_t type;
  } cases[] = {{160, 320, 960, 0}, {40, 160, 480, 1}};
  const uint32_t kFrames = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "N " << c.n << ", M " << c.m);
    WindowPtr window(FilterBank_CreateWindow(c.l, c.type));
    FilterBankPtr analysis(FilterBank_Create(c.n, c.m, window.get(), c.l, true));
    FilterBankPtr synthesis(FilterBank_Create(c.n, c.m, window.get(), c.l, false));
    ASSERT_TRUE(window && analysis && synthesis);
    const uint32_t bins = c.m / 2 + 1;

    const std::vector<float> x = uniformNoise(size_t{kFrames} * c.n, 11);
    ChannelHistory history(c.l);
    std::vector<float> out(2 * bins);
    for (uint32_t t = 0; t < kFrames; ++t) {
      const float* input = history.push(x.data() + size_t{t} * c.n, c.n);
      FilterBank_Analyze(analysis.get(), input, out.data());
      const std::vector<Complex> expected = referenceAnalysis(window.get(), input, c.n, c.m, c.l, t);
      double worst = 0, peak = 0;
      for (uint32_t k = 0; k < bins; ++k) {
        worst = std::max(worst, std::abs(Complex(out[2 * k], out[2 * k + 1]) - expected[k]));
        peak = std::max(peak, std::abs(expected[k]));
      }
      EXPECT_LT(worst, 1e-5 * peak) << "analysis frame " << t;
    }

    // Random spectra, bins 0 and M/2 with imaginary parts that a real
    // signal cannot carry: they must not leak into the output.
    std::vector<std::vector<Complex>> spectra;
    std::vector<float> synthesized;
    const std::vector<float> values = uniformNoise(size_t{kFrames} * 2 * bins, 12);
    for (uint32_t t = 0; t < kFrames; ++t) {
      const float* in = values.data() + size_t{t} * 2 * bins;
      std::vector<Complex> frame(bins);
      for (uint32_t k = 0; k < bins; ++k) {
        const bool realOnly = k == 0 || k == bins - 1;
        frame[k] = Complex(in[2 * k], realOnly ? 0.0 : in[2 * k + 1]);
      }
      spectra.push_back(frame);
      std::vector<float> block(c.n);
      FilterBank_Synthesize(synthesis.get(), in, block.data());
      synthesized.insert(synthesized.end(), block.begin(), block.end());
    }
    const std::vector<double> expected = referenceSynthesis(window.get(), spectra, c.n, c.m, c.l);
    ASSERT_EQ(expected.size(), synthesized.size());
    double worst = 0, peak = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      worst = std::max(worst, fabs(synthesized[i] - expected[i]));
      peak = std::max(peak, fabs(expected[i]));
    }
    EXPECT_LT(worst, 1e-5 * peak) << "synthesis";
  }
}

TEST(FilterBank, OddFramesNegateTheOddBins) {
  const uint32_t n = 160, m = 320, l = 960;
  WindowPtr window(FilterBank_CreateWindow(l, 0));
  FilterBankPtr bank(FilterBank_Create(n, m, window.get(), l, true));
  ASSERT_TRUE(bank);
  const std::vector<float> input = uniformNoise(l, 5);
  std::vector<float> frames[4];
  for (std::vector<float>& frame : frames) {
    frame.resize(m + 2);
    FilterBank_Analyze(bank.get(), input.data(), frame.data());
  }
  for (uint32_t t = 1; t < 4; ++t) {
    for (uint32_t i = 0; i < m + 2; ++i) {
      const bool oddBin = (i / 2) % 2 == 1;
      const float expected = (t % 2 == 1 && oddBin) ? -frames[0][i] : frames[0][i];
      ASSERT_EQ(frames[t][i], expected) << "frame " << t << ", value " << i;
    }
  }
}

TEST(FilterBank, RefusesShapesItCannotRun) {
  WindowPtr window(FilterBank_CreateWindow(960, 0));
  ASSERT_TRUE(window);
  struct Case {
    uint32_t n, m, l;
    bool withWindow;
    bool made;
  } cases[] = {
      {160, 320, 960, true, true},   {16, 64, 192, true, true},  {8, 16, 16, true, true},
      {160, 480, 960, true, false},  // M/N = 3
      {160, 160, 960, true, false},  // one phase state
      {320, 160, 960, true, false},  // M below N
      {12, 24, 72, true, false},     // N not a multiple of 8
      {160, 320, 800, true, false},  // L not a multiple of M
      {160, 320, 0, true, false},    {0, 320, 960, true, false}, {160, 320, 960, false, false},
  };
  for (const Case& c : cases) {
    for (bool isAnalysis : {true, false}) {
      FilterBankPtr bank(FilterBank_Create(c.n, c.m, c.withWindow ? window.get() : nullptr, c.l, isAnalysis));
      EXPECT_EQ(bank != nullptr, c.made) << c.n << "/" << c.m << "/" << c.l << (isAnalysis ? " analysis" : " synthesis");
    }
  }
  FilterBank_Destroy(nullptr);

  // A type outside the tables, or fewer taps than the table has
  // coefficients, would leave a window of zeros: refused.
  aetest::AeLogCapture log;
  struct WindowCase {
    uint32_t length;
    int32_t type;
    bool made;
  } windowCases[] = {{24, 0, true}, {23, 0, false}, {32, 1, true}, {31, 2, false},
                     {960, -1, false}, {960, 3, false}, {0, 0, false}};
  for (const WindowCase& c : windowCases) {
    WindowPtr made(FilterBank_CreateWindow(c.length, c.type));
    EXPECT_EQ(made != nullptr, c.made) << "length " << c.length << ", type " << c.type;
  }
  EXPECT_TRUE(log.contains("2:FilterBank_CreateWindow: unsupported window type 3"));
}

TEST(FilterBank, SteadyStateAllocatesNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  const uint32_t n = 480, m = 960, l = 2880;
  WindowPtr window(FilterBank_CreateWindow(l, 1));
  FilterBankPtr analysis(FilterBank_Create(n, m, window.get(), l, true));
  FilterBankPtr synthesis(FilterBank_Create(n, m, window.get(), l, false));
  ASSERT_TRUE(window && analysis && synthesis);
  const std::vector<float> input = uniformNoise(l, 9);
  std::vector<float> bins(m + 2), out(n);
  const uint64_t allocations = KZPLAT::test::allocationsOnThisThreadDuring([&] {
    for (int frame = 0; frame < 10; ++frame) {
      FilterBank_Analyze(analysis.get(), input.data(), bins.data());
      FilterBank_Synthesize(synthesis.get(), bins.data(), out.data());
    }
  });
  EXPECT_EQ(allocations, 0u);
}

namespace {

// Bit-identical, or NaN on both sides.
bool sameFloats(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (isnan(a[i]) && isnan(b[i])) continue;
    if (memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
  }
  return true;
}

std::vector<float> kernelInput(size_t count, uint32_t seed, bool extreme) {
  std::vector<float> v = uniformNoise(count, seed);
  if (!extreme) return v;
  const float specials[] = {0.0f,
                            -0.0f,
                            std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            1e30f,
                            -1e-30f};
  std::mt19937 rng(seed);
  for (size_t i = 0; i < count; ++i) {
    if (rng() % 3 == 0) v[i] = specials[rng() % (sizeof(specials) / sizeof(specials[0]))];
  }
  return v;
}

}  // namespace

TEST(FilterBankKernels, VectorLoopsMatchPortable) {
  using AEFilterBank::KernelTable;
  const KernelTable& portable = AEFilterBank::portableKernels();
  const KernelTable* sse2 = AEFilterBank::sse2Kernels();
  if (!sse2) GTEST_SKIP() << "no four-wide loops on this machine";
  EXPECT_STREQ(AEFilterBank::activeKernels().name, sse2->name);
  for (bool extreme : {false, true}) {
    SCOPED_TRACE(extreme ? "extreme input" : "random input");
    for (uint32_t m : {8u, 16u, 320u, 968u}) {
      SCOPED_TRACE(m);
      const std::vector<float> window = kernelInput(3 * m, 1, extreme), input = kernelInput(3 * m, 2, extreme);
      for (uint32_t folds : {1u, 3u}) {
        std::vector<float> a(m), b(m);
        portable.windowFold(window.data(), input.data(), a.data(), m, folds);
        sse2->windowFold(window.data(), input.data(), b.data(), m, folds);
        EXPECT_TRUE(sameFloats(a, b)) << "windowFold, " << folds << " folds";
      }
      // An odd count of complex values, as a spectrum of M/2 + 1 bins has,
      // and an even one; separate output and in place.
      for (uint32_t count : {m / 2 + 1, m / 2}) {
        const std::vector<float> x = kernelInput(2 * count, 3, extreme), y = kernelInput(2 * count, 4, extreme);
        std::vector<float> a(2 * count), b(2 * count);
        portable.complexMultiply(x.data(), y.data(), a.data(), count);
        sse2->complexMultiply(x.data(), y.data(), b.data(), count);
        EXPECT_TRUE(sameFloats(a, b)) << "complexMultiply of " << count;
        std::vector<float> inPlace = x;
        sse2->complexMultiply(inPlace.data(), y.data(), inPlace.data(), count);
        EXPECT_TRUE(sameFloats(a, inPlace)) << "complexMultiply in place, " << count;
      }
      // Into a separate output, and shifting a memory down by 8 in place.
      const std::vector<float> memory = kernelInput(m + 8, 5, extreme);
      const std::vector<float> p = kernelInput(m, 6, extreme), q = kernelInput(m, 7, extreme);
      std::vector<float> a(m), b(m);
      portable.multiplyAdd(a.data(), memory.data(), p.data(), q.data(), m);
      sse2->multiplyAdd(b.data(), memory.data(), p.data(), q.data(), m);
      EXPECT_TRUE(sameFloats(a, b)) << "multiplyAdd";
      std::vector<float> shiftedA = memory, shiftedB = memory;
      portable.multiplyAdd(shiftedA.data(), shiftedA.data() + 8, p.data(), q.data(), m);
      sse2->multiplyAdd(shiftedB.data(), shiftedB.data() + 8, p.data(), q.data(), m);
      EXPECT_TRUE(sameFloats(shiftedA, shiftedB)) << "multiplyAdd shifting in place";
    }
  }
}

namespace {

// A module's runner record and worker in the shape the echo canceller and
// the dereverberator give them: per-index inputs stored before the start,
// results read after the wait.
struct ParallelJob {
  ParallelProcessing* pool = nullptr;
  const float* inputs[2] = {nullptr, nullptr};
  float outputs[2] = {0, 0};
  int passes[2] = {0, 0};
  bool signalDone = true;
};

float parallelJobWork(const float* input, int index) { return input[0] * float(index + 2) + input[1]; }

bool parallelJobWorker(void* context, int index) {
  ParallelJob* job = static_cast<ParallelJob*>(context);
  while (job->pool->IsRunning()) {
    job->pool->WaitForStart(index);
    if (!job->pool->IsRunning()) break;
    ++job->passes[index];
    job->outputs[index] = parallelJobWork(job->inputs[index], index);
    if (job->signalDone) job->pool->SignalDone(index);
  }
  return true;
}

}  // namespace

// Each start runs every index's work exactly once, with the results of
// direct calls, and every callback's loop ends; a callback that never
// signals still ends its pass instead of spinning.
TEST(ParallelProcessing, StartRunsEachIndexOnceLikeDirectCalls) {
  aetest::AeLogCapture log;
  for (bool signalDone : {true, false}) {
    SCOPED_TRACE(signalDone ? "signalling worker" : "worker that never signals");
    ParallelJob job;
    job.signalDone = signalDone;
    std::unique_ptr<ParallelProcessing> pool(new ParallelProcessing(&job, parallelJobWorker, 2));
    job.pool = pool.get();
    EXPECT_FALSE(pool->IsRunning());
    const float frames[3][2][2] = {{{1, 2}, {3, 4}}, {{-1, 0.5f}, {2, 2}}, {{0, 0}, {7, -7}}};
    for (int f = 0; f < 3; ++f) {
      job.inputs[0] = frames[f][0];
      job.inputs[1] = frames[f][1];
      pool->Start();
      pool->Wait();
      EXPECT_EQ(job.outputs[0], parallelJobWork(frames[f][0], 0));
      EXPECT_EQ(job.outputs[1], parallelJobWork(frames[f][1], 1));
      EXPECT_EQ(job.passes[0], f + 1);
      EXPECT_EQ(job.passes[1], f + 1);
      EXPECT_FALSE(pool->IsRunning());
    }
  }
  EXPECT_EQ(log.count("1:ParallelProcessing fake construction"), 2u);
}
