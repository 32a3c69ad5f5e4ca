#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "audio_enhancement/tests/AeInternals.h"

namespace {

struct NoiseControlDeleter {
  void operator()(NoiseControl* nc) const { NC_Destroy(nc); }
};
using NoiseControlPtr = std::unique_ptr<NoiseControl, NoiseControlDeleter>;

constexpr int32_t kNcFrame = 480;

// Runs one frame of ones; returns the first and the last sample.
std::pair<float, float> ncFrame(NoiseControl* nc, float signalRms, float noiseRms) {
  std::vector<float> x(kNcFrame, 1.0f);
  NC_Process(nc, x.data(), signalRms, noiseRms);
  return {x.front(), x.back()};
}

// Nothing moves in the first second whatever the levels; then 0.8 s of
// quiet start a fade of at least 0.01 per frame that settles where the
// noise sits at 0.001 (gain 0.1 for noise RMS 0.01); 40 ms of speech bring
// it back to unity within 40 ms more.
TEST(NoiseControlTest, FadesDownInPausesAndUpOnSpeech) {
  NoiseControlPtr nc(NC_Create(48000, 10));
  for (int i = 0; i < 99; ++i) EXPECT_EQ(ncFrame(nc.get(), 0.0f, 0.01f).second, 1.0f);
  for (int i = 0; i < 79; ++i) EXPECT_EQ(ncFrame(nc.get(), 0.01f, 0.01f).second, 1.0f) << i;
  // Quiet frame 80: the fade starts, ramping within the frame, by 0.01
  // since (1 - 0.1) / 100 is less.
  const auto first = ncFrame(nc.get(), 0.01f, 0.01f);
  EXPECT_EQ(first.first, 1.0f);
  EXPECT_LT(first.second, 1.0f);
  EXPECT_NEAR(NC_GetGain(nc.get()), 0.99f, 1e-6f);
  for (int i = 0; i < 200; ++i) ncFrame(nc.get(), 0.01f, 0.01f);
  EXPECT_NEAR(NC_GetGain(nc.get()), 0.1f, 1e-6f);
  EXPECT_NEAR(ncFrame(nc.get(), 0.01f, 0.01f).second, 0.1f, 1e-6f);
  EXPECT_FALSE(NC_IsSpeech(nc.get()));

  // Speech: three frames of hold, then 0.9 / 4 per frame back to 1.
  for (int i = 0; i < 3; ++i) ncFrame(nc.get(), 0.1f, 0.01f);
  EXPECT_NEAR(NC_GetGain(nc.get()), 0.1f, 1e-6f);
  EXPECT_TRUE(NC_IsSpeech(nc.get()));
  for (int i = 0; i < 4; ++i) ncFrame(nc.get(), 0.1f, 0.01f);
  EXPECT_FLOAT_EQ(NC_GetGain(nc.get()), 1.0f);
}

// A frame with 2 <= r < 3 inside a quiet stretch holds the fade; the next
// quiet frame resumes it. Speech below 0.00316 RMS never lifts the gain.
TEST(NoiseControlTest, InBetweenFramesHoldAndQuietSpeechDoesNotLift) {
  NoiseControlPtr nc(NC_Create(48000, 10));
  for (int i = 0; i < 99 + 100; ++i) ncFrame(nc.get(), 0.01f, 0.01f);
  const float before = NC_GetGain(nc.get());
  ASSERT_LT(before, 1.0f);
  ncFrame(nc.get(), 0.025f, 0.01f);  // r = 2.5
  EXPECT_EQ(NC_GetGain(nc.get()), before);
  ncFrame(nc.get(), 0.01f, 0.01f);
  EXPECT_LT(NC_GetGain(nc.get()), before);

  for (int i = 0; i < 300; ++i) ncFrame(nc.get(), 0.01f, 0.01f);
  const float settled = NC_GetGain(nc.get());
  for (int i = 0; i < 20; ++i) ncFrame(nc.get(), 0.003f, 0.0001f);  // r = 30, but quiet
  EXPECT_EQ(NC_GetGain(nc.get()), settled);
  EXPECT_TRUE(NC_IsSpeech(nc.get()));
}

}  // namespace
