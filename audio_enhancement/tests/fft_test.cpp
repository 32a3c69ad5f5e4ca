#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "audio_enhancement/source/audio_enhancement.h"

namespace {

// Reference transform in double precision.
void fftReferenceDft(const std::vector<float>& x, std::vector<double>* re, std::vector<double>* im) {
  const size_t n = x.size();
  re->assign(n / 2 + 1, 0.0);
  im->assign(n / 2 + 1, 0.0);
  for (size_t k = 0; k <= n / 2; ++k) {
    double sr = 0, si = 0;
    for (size_t t = 0; t < n; ++t) {
      const double angle = -2.0 * M_PI * double((k * t) % n) / double(n);
      sr += x[t] * cos(angle);
      si += x[t] * sin(angle);
    }
    (*re)[k] = sr;
    (*im)[k] = si;
  }
}

struct FftRealDeleter {
  void operator()(FftReal* fft) const { FftReal_Free(fft); }
};
using FftRealPtr = std::unique_ptr<FftReal, FftRealDeleter>;

}  // namespace

TEST(RealFft, SizesMustBeMultiplesOfEight) {
  struct Case {
    uint32_t n;
    bool made;
  } cases[] = {{0, false}, {4, false}, {7, false}, {12, false}, {100, false}, {220500, false},
               {8, true},  {16, true}, {120, true}, {960, true}, {480000, true}};
  for (const Case& c : cases) {
    FftRealPtr fft(FftReal_Create(c.n));
    EXPECT_EQ(fft != nullptr, c.made) << c.n;
    if (fft) {
      EXPECT_EQ(FftReal_GetSize(fft.get()), c.n);
    }
  }
  FftReal_Free(nullptr);
}

TEST(RealFft, ConstantOfEight) {
  FftRealPtr fft(FftReal_Create(8));
  ASSERT_TRUE(fft);
  const float ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  float spectrum[10];
  FftReal_Forward(fft.get(), ones, spectrum);
  EXPECT_FLOAT_EQ(spectrum[0], 8.0f);
  for (int i = 1; i < 10; ++i) EXPECT_NEAR(spectrum[i], 0.0f, 1e-6) << i;
  float back[8];
  FftReal_Inverse(fft.get(), spectrum, back, false);
  for (float v : back) EXPECT_NEAR(v, 8.0f, 1e-5);
  FftReal_Inverse(fft.get(), spectrum, back, true);
  for (float v : back) EXPECT_NEAR(v, 1.0f, 1e-6);
  // The caller's spectrum is left as it was.
  EXPECT_FLOAT_EQ(spectrum[0], 8.0f);
}

TEST(RealFft, MatchesDoublePrecisionDftAndInverts) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (uint32_t n = 8; n <= 960; n += 8) {
    SCOPED_TRACE(n);
    FftRealPtr fft(FftReal_Create(n));
    ASSERT_TRUE(fft);
    std::vector<float> x(n);
    for (float& v : x) v = uniform(rng);
    std::vector<float> spectrum(n + 2);
    FftReal_Forward(fft.get(), x.data(), spectrum.data());
    std::vector<double> re, im;
    fftReferenceDft(x, &re, &im);
    // Single-precision error grows about like sqrt(N) log N times the input scale.
    const double tolerance = 1e-6 * sqrt(double(n)) * log2(double(n)) * 4;
    double worst = 0;
    for (uint32_t k = 0; k <= n / 2; ++k) {
      worst = std::max(worst, fabs(spectrum[2 * k] - re[k]));
      worst = std::max(worst, fabs(spectrum[2 * k + 1] - im[k]));
    }
    EXPECT_LT(worst, tolerance);

    std::vector<float> back(n), scaled(n);
    FftReal_Inverse(fft.get(), spectrum.data(), back.data(), true);
    FftReal_Inverse(fft.get(), spectrum.data(), scaled.data(), false);
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_NEAR(back[i], x[i], 1e-5);
      EXPECT_NEAR(scaled[i], x[i] * float(n), 1e-5 * n);
    }
  }
}

TEST(RealFft, ObjectsMadeOnSeveralThreadsAtOnce) {
  // FFTW's planner is not thread-safe; instances are created and freed on
  // several threads at once, each transforming with its own plans.
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      for (int round = 0; round < 40; ++round) {
        const uint32_t n = 8 * uint32_t(1 + (round * 7 + t * 13) % 120);
        FftReal* fft = FftReal_Create(n);
        if (!fft) {
          ++failures[t];
          continue;
        }
        std::vector<float> x(n, 1.0f), spectrum(n + 2);
        FftReal_Forward(fft, x.data(), spectrum.data());
        if (fabs(spectrum[0] - float(n)) > 1e-3f * n) ++failures[t];
        FftReal_Free(fft);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

TEST(AlignedMemory, AlignmentDistanceAndRefusals) {
  struct Case {
    size_t len, alignTo;
    uintptr_t alignment;  // 0: refused
  } cases[] = {
      {100, 16, 16}, {1, 4, 4},   {0, 16, 16},  {100, 32, 32}, {100, 255, 128}, {100, 24, 16},
      {100, 2, 0},   {100, 3, 0}, {100, 0, 0},  {100, 256, 0}, {SIZE_MAX - 8, 16, 0},
  };
  for (const Case& c : cases) {
    unsigned char* p = static_cast<unsigned char*>(AlignedMalloc(c.len, c.alignTo));
    if (c.alignment == 0) {
      EXPECT_EQ(p, nullptr) << c.len << "/" << c.alignTo;
      continue;
    }
    ASSERT_NE(p, nullptr) << c.alignTo;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u) << c.alignTo;
    // The distance to the allocation's start sits in the byte before.
    EXPECT_GE(p[-1], 1);
    EXPECT_LE(p[-1], c.alignTo);
    for (size_t i = 0; i < c.len; ++i) ASSERT_EQ(p[i], 0) << "zeroed";
    AlignedFree(p);
  }
  AlignedFree(nullptr);

  const uint32_t logs[][2] = {{1, 0}, {2, 1}, {3, 1}, {16, 4}, {255, 7}, {256, 8}, {0x80000000u, 31}, {0xFFFFFFFFu, 31}};
  for (const auto& l : logs) EXPECT_EQ(IntLog2(l[0]), l[1]) << l[0];

  void* plain = PlainMalloc(10);
  EXPECT_NE(plain, nullptr);
  PlainFree(plain);
  PlainFree(nullptr);
}
