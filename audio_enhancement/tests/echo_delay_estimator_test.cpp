#include <gtest/gtest.h>
#include <math.h>
#include <cmath>
#include <string.h>

#include <memory>
#include <vector>

#include "audio_enhancement/source/EchoDelayEstimatorKernels.h"
#include "audio_enhancement/tests/AeInternals.h"
#include "audio_enhancement/tests/SignalKit.h"

namespace {

using aetest::kHop;
using aetest::kRate;

struct EstimatorDeleter {
  void operator()(EchoDelayEstimator* ede) const { EDE_Destroy(ede); }
};
using EstimatorPtr = std::unique_ptr<EchoDelayEstimator, EstimatorDeleter>;

// Speaker and microphone of one talker source, the microphone hearing the
// speaker `delayMs` later (earlier when negative) through a room, with
// noise.
struct DelayedPair {
  std::vector<float> speaker, mic;
};

DelayedPair delayedPair(const std::vector<float>& source, double delayMs, uint32_t seed) {
  const long shift = lround(delayMs * kRate / 1000.0);
  const std::vector<float> room = aetest::roomResponse(kRate, 0.0, 200.0, seed, 0.5, 0.05);
  DelayedPair p;
  p.speaker = aetest::shifted(source, shift < 0 ? -shift : 0);
  p.mic = aetest::mixed(aetest::convolve(aetest::shifted(source, shift > 0 ? shift : 0), room),
                        aetest::whiteNoise(source.size(), -60.0, seed + 1));
  return p;
}

// Runs the pair through the estimator; calls `frame` with (frame index,
// result) after every frame; stops when it returns false.
template <class F>
void runPair(EchoDelayEstimator* ede, const DelayedPair& p, F frame) {
  float* window = FilterBank_CreateWindow(6 * kHop, 2);
  {
    aetest::SubbandAnalyzer mic(kHop, window), spk(kHop, window);
    for (size_t f = 0; (f + 1) * kHop <= p.mic.size(); ++f) {
      mic.analyze(p.mic.data() + f * kHop);
      spk.analyze(p.speaker.data() + f * kHop);
      if (!frame(f, EDE_Process(ede, mic.bins(), spk.bins()))) break;
    }
  }
  AlignedFree(window);
}

TEST(EchoDelayEstimatorTest, WindowFromCreation) {
  struct Case {
    int32_t frameLen, forth, back, backward, forward;
  } cases[] = {
      {10, -1, -1, 10, 40}, {10, 0, 0, 10, 40},    {10, 0, 50, 5, 0},       {10, 0, -1, 10, 0},  {10, 200, 0, 0, 20},
      {20, -1, -1, 5, 20},  {10, -30, -7, 10, 40}, {10, 300, -250, 10, 30}, {8, -1, -1, 12, 50},
  };
  for (const Case& c : cases) {
    EstimatorPtr ede(EDE_Create(c.frameLen, kRate, c.forth, c.back));
    ASSERT_NE(nullptr, ede);
    int32_t backward = -1, forward = -1;
    EDE_GetWindow(ede.get(), &backward, &forward);
    EXPECT_EQ(c.backward, backward) << c.forth << "/" << c.back;
    EXPECT_EQ(c.forward, forward) << c.forth << "/" << c.back;
    EXPECT_FALSE(EDE_HasEstimate(ede.get()));
  }
  EXPECT_EQ(nullptr, EDE_Create(15, kRate, -1, -1));
}

class EchoDelayFound : public ::testing::TestWithParam<int> {};

// The delay is found to one frame within a few seconds of speech.
TEST_P(EchoDelayFound, WithinOneFrame) {
  const int delayMs = GetParam();
  const DelayedPair p = delayedPair(aetest::speechLike(kRate, 12.0, 61), delayMs, 62);
  EstimatorPtr ede(EDE_Create(10, kRate, -1, -1));
  int found = 0;
  runPair(ede.get(), p, [&](size_t f, int32_t result) {
    if (result != 1) return true;
    EXPECT_NEAR(delayMs / 10.0, EDE_GetDelayFrames(ede.get()), 1.0) << "frame " << f;
    ++found;
    EDE_Reset(ede.get());  // as the instance does after every detection
    return true;
  });
  EXPECT_GE(found, 2) << delayMs;
}

INSTANTIATE_TEST_SUITE_P(Delays, EchoDelayFound, ::testing::Values(120, 380, -50),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return (info.param < 0 ? "minus" : "plus") + std::to_string(abs(info.param));
                         });

// Speaker silence carries no delay: every candidate stays gated, the curve
// flat. A pure tone fits every lag: its bins are left out, which gates it
// like silence; an echo beyond either end of the window puts the
// peak on an edge, which never wins.
TEST(EchoDelayEstimatorTest, NothingWithoutEvidence) {
  struct Case {
    const char* name;
    DelayedPair pair;
    bool flatCurve;
  };
  const std::vector<float> speech = aetest::speechLike(kRate, 10.0, 71);
  DelayedPair silence{std::vector<float>(speech.size(), 0.0f), aetest::whiteNoise(speech.size(), -40.0, 72)};
  DelayedPair tone = delayedPair(aetest::sine(speech.size(), kRate, 1000.0, 0.3), 100.0, 73);
  const Case cases[] = {
      {"silence", silence, true},
      {"tone", tone, true},
      {"beyond forward edge", delayedPair(speech, 440.0, 74), false},
      {"beyond backward edge", delayedPair(speech, -150.0, 75), false},
  };
  for (const Case& c : cases) {
    EstimatorPtr ede(EDE_Create(10, kRate, -1, -1));
    int found = 0;
    runPair(ede.get(), c.pair, [&](size_t f, int32_t result) {
      found += result;
      // (The tone's onset is broadband; its steady part is not.)
      for (int i = 0; c.flatCurve && f >= 100 && i < 51; ++i) EXPECT_EQ(0.0f, EDE_GetCurve(ede.get())[i]) << c.name;
      return true;
    });
    EXPECT_EQ(0, found) << c.name;
    EXPECT_FALSE(EDE_HasEstimate(ede.get())) << c.name;
  }
}

// Without a reset, a peak far from the current estimate replaces it only
// when seen twice: the first sighting gives 0 and becomes the candidate.
TEST(EchoDelayEstimatorTest, FarPeakNeedsTwoSightings) {
  const std::vector<float> source = aetest::speechLike(kRate, 16.0, 81);
  const DelayedPair early = delayedPair(source, 50.0, 82), late = delayedPair(source, 250.0, 82);
  DelayedPair p = early;
  std::copy(late.mic.begin() + 8 * kRate, late.mic.end(), p.mic.begin() + 8 * kRate);
  std::copy(late.speaker.begin() + 8 * kRate, late.speaker.end(), p.speaker.begin() + 8 * kRate);
  EstimatorPtr ede(EDE_Create(10, kRate, -1, -1));
  int32_t candidateBefore = -1;
  bool moved = false, sawFirst = false;
  runPair(ede.get(), p, [&](size_t f, int32_t result) {
    const bool has = EDE_HasEstimate(ede.get());
    const int32_t delay = EDE_GetDelayFrames(ede.get());
    if (has && delay >= 20 && !moved) {
      // The estimate jumped to the new path: a candidate there came first.
      EXPECT_EQ(1, result) << "frame " << f;
      EXPECT_NEAR(10 + 25, candidateBefore, 1) << "frame " << f;
      moved = true;
    }
    if (!has || delay < 20) {
      sawFirst = sawFirst || (has && f < 8 * kRate / kHop && abs(delay - 5) <= 1);
    }
    candidateBefore = EDE_GetCandidateIndex(ede.get());
    return true;
  });
  EXPECT_TRUE(sawFirst);
  EXPECT_TRUE(moved);
  EXPECT_NEAR(25, EDE_GetDelayFrames(ede.get()), 1);
}

TEST(EchoDelayEstimatorTest, ResetClearsEstimate) {
  const DelayedPair p = delayedPair(aetest::speechLike(kRate, 8.0, 91), 100.0, 92);
  EstimatorPtr ede(EDE_Create(10, kRate, -1, -1));
  bool found = false;
  runPair(ede.get(), p, [&](size_t, int32_t result) {
    found = result == 1;
    return !found;
  });
  ASSERT_TRUE(found);
  EXPECT_TRUE(EDE_HasEstimate(ede.get()));
  EDE_Reset(ede.get());
  EXPECT_FALSE(EDE_HasEstimate(ede.get()));
  EXPECT_EQ(-1, EDE_GetCandidateIndex(ede.get()));
  for (int i = 0; i < 51; ++i) EXPECT_EQ(0.0f, EDE_GetCurve(ede.get())[i]);
}

const AEEchoDelay::KernelTable& vectorEdeKernels() {
#if defined(__x86_64__)
  // Part of the x86-64 baseline: a missing variant is a fault, not a skip.
  EXPECT_NE(AEEchoDelay::sse2Kernels(), nullptr);
#endif
  const AEEchoDelay::KernelTable* t = AEEchoDelay::sse2Kernels();
  return t ? *t : AEEchoDelay::portableKernels();
}

// Bit for bit, except that any NaN equals any NaN: which operand's payload
// and sign a NaN carries depends on the order a compiler gives the operands
// of a commutative operation, which the arithmetic does not fix.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (memcmp(&a[i], &b[i], sizeof(float)) != 0) return false;
  }
  return true;
}

// The four-wide candidate loop leaves the same filters, residual powers and
// ratios as the portable one, bit for bit, over rounds of adaptation on
// speech-like values, on silence (ratio 0 over the smallest normal float),
// on values whose products underflow to subnormals and on values whose
// squares overflow.
TEST(EchoDelayEstimatorKernels, VectorLoopMatchesPortable) {
  const AEEchoDelay::KernelTable& portable = AEEchoDelay::portableKernels();
  const AEEchoDelay::KernelTable& vector = vectorEdeKernels();
  const int32_t blocks = 17, bins = blocks * AEEchoDelay::kEdeLanes;
  const size_t count = size_t(bins);
  for (double scale : {1.0, 0.0, 1e-21, 1e21}) {
    SCOPED_TRACE(scale);
    std::vector<float> in[10];
    for (int i = 0; i < 10; ++i) {
      in[i] = aetest::whiteNoise(count, 0.0, uint32_t(7 * i + 1));
      for (float& v : in[i]) v = float(v * (i == 9 ? 1.0 : scale));
    }
    // y: in[0..1], x_t: in[2..7], |y|^2: in[8], step: |in[9]|.
    std::vector<float> yPower(count), mu(count);
    for (int32_t b = 0; b < bins; ++b) {
      yPower[size_t(b)] = in[0][size_t(b)] * in[0][size_t(b)] + in[1][size_t(b)] * in[1][size_t(b)];
      mu[size_t(b)] = 0.1f * fabsf(in[9][size_t(b)]);
    }
    const float* xRe[3] = {in[2].data(), in[4].data(), in[6].data()};
    const float* xIm[3] = {in[3].data(), in[5].data(), in[7].data()};
    std::vector<float> wa(size_t(blocks) * AEEchoDelay::kEdeBlockFloats, 0.0f), wb = wa;
    std::vector<float> pa(count), pb(count), ra(count), rb(count);
    for (int round = 0; round < 5; ++round) {
      portable.candidate(wa.data(), in[0].data(), in[1].data(), yPower.data(), xRe, xIm, mu.data(), blocks,
                         pa.data(), ra.data());
      vector.candidate(wb.data(), in[0].data(), in[1].data(), yPower.data(), xRe, xIm, mu.data(), blocks, pb.data(),
                       rb.data());
      ASSERT_TRUE(sameBits(wa, wb)) << "round " << round;
      ASSERT_TRUE(sameBits(pa, pb)) << "round " << round;
      ASSERT_TRUE(sameBits(ra, rb)) << "round " << round;
    }
    if (scale == 0.0) {
      EXPECT_EQ(ra[0], 0.0f);
    }
  }
}

// The whole estimator gives the same curve every frame, and the same
// estimate, with either candidate loop.
TEST(EchoDelayEstimatorKernels, EstimatorCurvesMatchAcrossVariants) {
  const DelayedPair p = delayedPair(aetest::speechLike(kRate, 4.0, 95), 80.0, 96);
  EstimatorPtr a(EDE_Create(10, kRate, -1, -1)), b(EDE_Create(10, kRate, -1, -1));
  AEEchoDelay::setEstimatorKernels(a.get(), AEEchoDelay::portableKernels());
  AEEchoDelay::setEstimatorKernels(b.get(), vectorEdeKernels());
  float* window = FilterBank_CreateWindow(6 * kHop, 2);
  {
    aetest::SubbandAnalyzer mic(kHop, window), spk(kHop, window);
    int32_t found = 0;
    for (size_t f = 0; (f + 1) * kHop <= p.mic.size(); ++f) {
      mic.analyze(p.mic.data() + f * kHop);
      spk.analyze(p.speaker.data() + f * kHop);
      const int32_t ra = EDE_Process(a.get(), mic.bins(), spk.bins());
      ASSERT_EQ(ra, EDE_Process(b.get(), mic.bins(), spk.bins())) << "frame " << f;
      ASSERT_EQ(0, memcmp(EDE_GetCurve(a.get()), EDE_GetCurve(b.get()), 51 * sizeof(float))) << "frame " << f;
      found += ra;
    }
    EXPECT_GT(found, 0);
    EXPECT_EQ(EDE_GetDelayFrames(a.get()), EDE_GetDelayFrames(b.get()));
  }
  AlignedFree(window);
}

}  // namespace
