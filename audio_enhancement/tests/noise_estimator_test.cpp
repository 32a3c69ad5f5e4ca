#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio_enhancement/tests/AeInternals.h"

namespace {

struct NoiseEstimatorDeleter {
  void operator()(NoiseEstimator* ne) const { NE_Destroy(ne); }
};
using NoiseEstimatorPtr = std::unique_ptr<NoiseEstimator, NoiseEstimatorDeleter>;

constexpr int32_t kNoiseLowBin = 2, kNoiseHighBin = 400, kNoiseSpectrumBins = 481;

// Feeds a flat power spectrum `frames` times; returns the last estimate.
std::vector<float> feedFlatPower(NoiseEstimator* ne, float power, int frames) {
  std::vector<float> spectrum(kNoiseSpectrumBins, power), out(size_t(NE_GetBandWidth(ne)));
  for (int i = 0; i < frames; ++i) NE_Process(ne, spectrum.data(), out.data());
  return out;
}

TEST(NoiseEstimatorTest, ConstantPowerGivesFourTimesItFromTheSixthFrame) {
  NoiseEstimatorPtr ne(NE_Create(48000, 10, 50.0f, kNoiseLowBin, kNoiseHighBin));
  ASSERT_TRUE(ne);
  std::vector<float> spectrum(kNoiseSpectrumBins, 2e-3f), out(kNoiseHighBin - kNoiseLowBin);
  float sum = 0.0f;
  for (int i = 0; i < 6; ++i) sum = NE_Process(ne.get(), spectrum.data(), out.data());
  // Frames 1-5 still average in the zeroed history; the sixth has five
  // real rows, and the minimum is the average until then.
  EXPECT_NEAR(out[0], 8e-3f, 1e-7f);
  EXPECT_NEAR(out[kNoiseHighBin - kNoiseLowBin - 1], 8e-3f, 1e-7f);
  EXPECT_NEAR(sum, 8e-3f * (kNoiseHighBin - kNoiseLowBin), 1e-3f);
}

// A step up after a settled stretch shows only once the window (400 frames
// at 10 ms, counted from the last new minimum) has run out; a step down at
// once, once the short average has caught up.
TEST(NoiseEstimatorTest, FollowsStepsUpAfterTheWindowAndDownAtOnce) {
  NoiseEstimatorPtr ne(NE_Create(48000, 10, 50.0f, kNoiseLowBin, kNoiseHighBin));
  std::vector<float> low(kNoiseSpectrumBins, 1e-4f), high(kNoiseSpectrumBins, 1e-2f), out(kNoiseHighBin - kNoiseLowBin);
  // The last new minimum falls in the sixth frame, when the average of
  // five real rows first drops below the warm-up values.
  for (int i = 0; i < 6; ++i) NE_Process(ne.get(), low.data(), out.data());
  int frames = 0;
  while (out[10] < 0.9f * 4e-2f && frames < 1000) {
    NE_Process(ne.get(), high.data(), out.data());
    ++frames;
  }
  EXPECT_EQ(frames, 400);
  for (int i = 0; i < 5; ++i) NE_Process(ne.get(), low.data(), out.data());
  EXPECT_NEAR(out[10], 4e-4f, 1e-8f);
}

// Silence reports 4 x the floor: flat below 500 Hz, falling as 1/f above,
// and positive in every bin even for bands that start above 500 Hz.
TEST(NoiseEstimatorTest, FloorIsPositiveEverywhere) {
  struct Case {
    int32_t low, high;
    float atFirst, atLast;
  } cases[] = {
      {2, 400, 4e-10f, 4e-10f * 8.0f / 397.0f},  // e = 8
      {10, 400, 4e-10f, 4e-10f / 389.0f},        // starts at 500 Hz: e = 1
      {40, 100, 4e-10f, 4e-10f / 59.0f},         // starts at 2 kHz
  };
  for (const Case& c : cases) {
    NoiseEstimatorPtr ne(NE_Create(48000, 10, 50.0f, c.low, c.high));
    ASSERT_TRUE(ne);
    const std::vector<float> out = feedFlatPower(ne.get(), 0.0f, 20);
    EXPECT_FLOAT_EQ(out.front(), c.atFirst) << c.low;
    EXPECT_FLOAT_EQ(out.back(), c.atLast) << c.low;
    for (float v : out) ASSERT_GT(v, 0.0f) << c.low;
  }
}

TEST(NoiseEstimatorTest, RefusesEmptyBands) {
  EXPECT_EQ(NE_Create(48000, 10, 50.0f, 10, 10), nullptr);
  EXPECT_EQ(NE_Create(48000, 0, 50.0f, 2, 400), nullptr);
  EXPECT_EQ(NE_Create(48000, 10, 0.0f, 2, 400), nullptr);
}

}  // namespace
