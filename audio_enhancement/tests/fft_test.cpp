/*
 * Checks the real-input FFT and the aligned and plain allocators against results that can be
 * worked out independently. Forward spectra are compared with a slow double-precision DFT or with
 * closed-form values, and inverses with the original input. The tests rely on one layout: n
 * samples give n / 2 + 1 bins stored as interleaved real and imaginary floats, so a spectrum
 * buffer holds n + 2 floats. A further test runs create, transform and free on several threads and
 * ends once enough real overlap has been seen.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "audio_enhancement/tests/AeInternals.h"

namespace {

// Reference transform in double precision.
void fftReferenceDft(const std::vector<float>& x, std::vector<double>* re, std::vector<double>* im) {
  // Real input has a conjugate-symmetric spectrum, so bins 0 to n / 2 describe it fully.
  const size_t n = x.size();
  re->assign(n / 2 + 1, 0.0);
  im->assign(n / 2 + 1, 0.0);
  for (size_t k = 0; k <= n / 2; ++k) {
    double sr = 0, si = 0;
    for (size_t t = 0; t < n; ++t) {
      // Reducing k * t modulo n keeps the angle within one turn without changing its sine or
      // cosine, so large products cost no precision.
      const double angle = -2.0 * M_PI * double((k * t) % n) / double(n);
      sr += x[t] * cos(angle);
      si += x[t] * sin(angle);
    }
    (*re)[k] = sr;
    (*im)[k] = si;
  }
}

// Frees the object on each way out of a test, including the early return of a failed ASSERT.
struct FftRealDeleter {
  void operator()(FftReal* fft) const { FftReal_Free(fft); }
};
using FftRealPtr = std::unique_ptr<FftReal, FftRealDeleter>;

}  // namespace

TEST(RealFft, SizesMustBeMultiplesOfEight) {
  // Multiples of four are not enough: 12, 100 and 220500 are refused. Zero is refused too,
  // although it divides by eight.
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
  // The last argument selects division by n: without it the eight ones come back as 8, with it as
  // 1.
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
    // The bound grows with the size: about 3.4e-5 for n = 8 and 1.2e-3 for n = 960.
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
    // Both inverses read the same spectrum, so the second also depends on the first leaving its
    // input intact.
    FftReal_Inverse(fft.get(), spectrum.data(), back.data(), true);
    FftReal_Inverse(fft.get(), spectrum.data(), scaled.data(), false);
    for (uint32_t i = 0; i < n; ++i) {
      EXPECT_NEAR(back[i], x[i], 1e-5);
      EXPECT_NEAR(scaled[i], x[i] * float(n), 1e-5 * n);
    }
  }
}

// Objects made, used and freed on several threads at once (FFTW's planner
// is not thread-safe; the library serialises it): creations overlap, and
// every object transforms with plans of its own size on its own buffers.
TEST(RealFftConcurrency, ObjectsMadeOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  std::atomic<int> inCreate{0}, alive{0};
  std::atomic<int> overlappingCreates{0}, maxAlive{0};
  std::atomic<bool> enough{false};
  std::atomic<int> ready{0}, firstMade{0};
  // Each thread writes its own element, and the totals are read after the joins, so plain ints
  // need no lock.
  std::vector<int> wrong(kThreads, 0), made(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int round = 0; !enough.load() && std::chrono::steady_clock::now() < deadline; ++round) {
        // Sizes run from 8 to 960. In round 0 the four threads take 8, 112, 216 and 320; since 7
        // and 120 share no factor, 120 rounds take a thread through all 120 sizes.
        const uint32_t n = 8 * uint32_t(1 + (round * 7 + t * 13) % 120);
        // A previous value above zero means another thread is between its increment and decrement,
        // around its own creation.
        if (inCreate.fetch_add(1) > 0) overlappingCreates.fetch_add(1);
        FftReal* fft = FftReal_Create(n);
        inCreate.fetch_sub(1);
        if (!fft) {
          ++wrong[t];
          continue;
        }
        const int now = alive.fetch_add(1) + 1;
        // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
        // once now is stored or a value at least as large is there.
        for (int seen = maxAlive.load(); now > seen && !maxAlive.compare_exchange_weak(seen, now);) {
        }
        // The first objects of all threads live at once.
        if (round == 0) firstMade.fetch_add(1);
        // Holding the first object until all threads have one makes maxAlive reach kThreads. The
        // deadline ends the wait if a creation failed elsewhere.
        while (round == 0 && firstMade.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::yield();
        }
        // A constant plus a cosine at bin k: n at bin 0, n / 2 at bin k,
        // nothing elsewhere; the inverse gives the input back.
        const uint32_t k = 1 + uint32_t(t + round) % (n / 2 - 1);
        // k lies in 1 to n / 2 - 1, for example 1 to 3 when n = 8. At bin 0 or n / 2 the cosine
        // would contribute n instead of n / 2.
        std::vector<float> x(n), spectrum(n + 2), back(n);
        for (uint32_t i = 0; i < n; ++i) x[i] = 1.0f + float(cos(2.0 * M_PI * double(k * i % n) / n));
        FftReal_Forward(fft, x.data(), spectrum.data());
        FftReal_Inverse(fft, spectrum.data(), back.data(), true);
        bool ok = FftReal_GetSize(fft) == n;
        for (uint32_t b = 0; b <= n / 2; ++b) {
          const float re = b == 0 ? float(n) : (b == k ? float(n) / 2 : 0.0f);
          ok = ok && fabs(spectrum[2 * b] - re) < 1e-3f * n && fabs(spectrum[2 * b + 1]) < 1e-3f * n;
        }
        for (uint32_t i = 0; i < n; ++i) ok = ok && fabs(back[i] - x[i]) < 1e-4f;
        wrong[t] += !ok;
        ++made[t];
        // Counted down before the free, so alive does not include an object that is already gone.
        alive.fetch_sub(1);
        FftReal_Free(fft);
        if (overlappingCreates.load() >= 50 && maxAlive.load() == kThreads) enough.store(true);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(enough.load()) << overlappingCreates.load() << " overlapping creations, at most " << maxAlive.load()
                             << " objects alive at once";
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_GT(made[t], 0) << "thread " << t;
    EXPECT_EQ(wrong[t], 0) << "thread " << t;
  }
}

TEST(AlignedMemory, AlignmentDistanceAndRefusals) {
  struct Case {
    size_t len, alignTo;
    // An alignment that is not a power of two is rounded down: 255 gives 128 and 24 gives 16.
    // Requests below 4 or above 255 are refused, as is a length so near SIZE_MAX that adding the
    // padding would overflow. A length of zero still yields a pointer.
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

  // The logarithm is rounded down: 3 gives 1, and 255 gives 7 where 256 gives 8.
  const uint32_t logs[][2] = {{1, 0}, {2, 1}, {3, 1}, {16, 4}, {255, 7}, {256, 8}, {0x80000000u, 31}, {0xFFFFFFFFu, 31}};
  for (const auto& l : logs) EXPECT_EQ(IntLog2(l[0]), l[1]) << l[0];

  void* plain = PlainMalloc(10);
  EXPECT_NE(plain, nullptr);
  PlainFree(plain);
  PlainFree(nullptr);
}
