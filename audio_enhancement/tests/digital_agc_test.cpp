#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <vector>

#include "audio_enhancement/tests/AeInternals.h"
#include "audio_enhancement/tests/AeInstance.h"
#include "audio_enhancement/tests/SignalKit.h"

namespace {

struct AgcGainDeleter {
  void operator()(AgcGain* g) const { Agc_DestroyGain(g); }
};
using AgcGainPtr = std::unique_ptr<AgcGain, AgcGainDeleter>;

constexpr float kAgcTarget = 0.1585f;

// A quiet constant frame, far below the output ceiling at any gain; returns
// the gain its last sample took.
float agcFrame(AgcGain* g, float power, bool voiced) {
  std::vector<float> x(480, 1e-3f);
  Agc_ApplyGain(g, x.data(), power, voiced, voiced);
  return x.back() / 1e-3f;
}

TEST(DigitalAgcTest, LevelTestThresholds) {
  AgcAnalyzer* a = Agc_CreateAnalyzer(48000, 50.0f, 10);
  ASSERT_NE(a, nullptr);
  int32_t low = 0, high = 0;
  Agc_GetAnalysisBand(a, &low, &high);
  EXPECT_EQ(low, 5);
  EXPECT_EQ(high, 36);
  float ratio = 0.0f;
  EXPECT_TRUE(Agc_CheckLevel(a, 1e-3f, 1e-5f, &ratio));
  EXPECT_FLOAT_EQ(ratio, 100.0f);
  EXPECT_FALSE(Agc_CheckLevel(a, 1.6e-5f, 0.0f, &ratio));  // the noise counts as at least 1e-6
  EXPECT_FLOAT_EQ(ratio, 16.0f);
  Agc_DestroyAnalyzer(a);
  EXPECT_EQ(Agc_CreateAnalyzer(8000, 50.0f, 10), nullptr);
  EXPECT_EQ(Agc_CreateAnalyzer(44100, 50.0f, 10), nullptr);
}

// The pitch test runs on every frame length and rate the AGC takes: the
// copy is decimated to 16 or 24 kHz, and a 20 ms frame feeds the detector
// two hops.
TEST(DigitalAgcTest, PitchOnEveryFrameLengthAndRate) {
  for (int32_t rate : {16000, 24000, 32000, 48000}) {
    for (int32_t frameLen : {8, 10, 20}) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, " << frameLen << " ms");
      const float binHz = 1000.0f / (2.0f * float(frameLen));
      AgcAnalyzer* a = Agc_CreateAnalyzer(rate, binHz, frameLen);
      ASSERT_NE(a, nullptr);
      const std::vector<float> x = aetest::vowel(uint32_t(rate), 1.0, 200.0, -20.0);
      const size_t n = size_t(rate * frameLen / 1000);
      int pitched = 0, frames = 0;
      for (size_t pos = 0; pos + n <= x.size(); pos += n, ++frames) {
        bool pitch = false, harmonic = false;
        Agc_CheckPitch(a, x.data() + pos, &pitch, &harmonic);
        pitched += pitch;
      }
      EXPECT_GT(pitched, frames * 3 / 4);
      Agc_DestroyAnalyzer(a);
    }
  }
}

// The first 100 frames never count as voiced: a loud start only pulls the
// gain down by 0.9 a frame, a quiet one only decays it towards 2. Once the
// loud start has pulled the gain below the decay's floor, the decay keeps
// it there instead of lifting it back to the floor in one frame.
TEST(DigitalAgcTest, FirstHundredFramesOnlyFall) {
  for (float power : {1.0f, 1e-4f}) {
    AgcGainPtr g(Agc_CreateGain(48000, 10));
    float previous = Agc_GetGain(g.get());
    EXPECT_EQ(previous, 4.0f);
    for (int i = 0; i < 100; ++i) {
      agcFrame(g.get(), power, true);
      ASSERT_LE(Agc_GetGain(g.get()), previous) << power << " frame " << i;
      previous = Agc_GetGain(g.get());
    }
    if (power == 1.0f) {
      EXPECT_LT(previous, 0.32f);
    } else {
      EXPECT_FLOAT_EQ(previous, 2.0f);
    }
  }
}

// Voiced frames after a decay start from 0.4 x decayed + 0.6 x speech gain
// (three frames of pitch with harmonics make a frame voiced); 100 frames of
// hold follow before the decay starts again.
TEST(DigitalAgcTest, RestartAfterDecayThenHold) {
  AgcGainPtr g(Agc_CreateGain(48000, 10));
  const float quiet = (kAgcTarget / 4.0f) * (kAgcTarget / 4.0f);
  for (int i = 0; i < 100; ++i) agcFrame(g.get(), quiet, false);
  EXPECT_FLOAT_EQ(Agc_GetGain(g.get()), 2.0f);  // 4 x 0.99^100 < 2
  agcFrame(g.get(), quiet, true);
  agcFrame(g.get(), quiet, true);
  EXPECT_FLOAT_EQ(Agc_GetGain(g.get()), 2.0f);
  agcFrame(g.get(), quiet, true);
  EXPECT_FLOAT_EQ(Agc_GetGain(g.get()), 0.4f * 2.0f + 0.6f * 4.0f);
  for (int i = 0; i < 100; ++i) agcFrame(g.get(), quiet, false);
  EXPECT_FLOAT_EQ(Agc_GetGain(g.get()), 3.2f);
  agcFrame(g.get(), quiet, false);
  EXPECT_FLOAT_EQ(Agc_GetGain(g.get()), 3.2f * 0.99f);
}

// After 50 voiced frames the gain moves towards the target: by 0.9 a voiced
// frame while it is more than four times too high.
TEST(DigitalAgcTest, LoudSpeechStepsDown) {
  AgcGainPtr g(Agc_CreateGain(48000, 10));
  const float quiet = (kAgcTarget / 4.0f) * (kAgcTarget / 4.0f);
  const float loud = (kAgcTarget / 0.5f) * (kAgcTarget / 0.5f);  // wants gain 0.5
  for (int i = 0; i < 100; ++i) agcFrame(g.get(), quiet, false);
  for (int i = 0; i < 2 + 50; ++i) agcFrame(g.get(), loud, true);
  EXPECT_FLOAT_EQ(Agc_GetGain(g.get()), 3.2f);
  agcFrame(g.get(), loud, true);
  EXPECT_FLOAT_EQ(Agc_GetGain(g.get()), 3.2f * 0.9f);
  agcFrame(g.get(), loud, true);
  EXPECT_FLOAT_EQ(Agc_GetGain(g.get()), 3.2f * 0.9f * 0.9f);
}

// Between gain changes the frame is ramped from the old gain to the new;
// at a constant gain every sample takes it.
TEST(DigitalAgcTest, RampsBetweenGains) {
  AgcGainPtr g(Agc_CreateGain(48000, 10));
  EXPECT_FLOAT_EQ(agcFrame(g.get(), 1e-9f, false), 3.96f);  // first frame: constant
  std::vector<float> x(480, 0.2f);
  Agc_ApplyGain(g.get(), x.data(), 1e-9f, 0, 0);
  EXPECT_NEAR(x[0], 0.2f * (3.96f + (3.96f * 0.99f - 3.96f) / 480.0f), 1e-6f);
  EXPECT_FLOAT_EQ(x[479], 0.2f * 3.96f * 0.99f);
}

// Whatever the gain wants, no output sample passes the ceiling of 0.891:
// at the start (gain 4), on a loud frame inside a ramp, and on voiced
// frames that ask for the speech gain again; the gain comes back once the
// peaks are gone.
TEST(DigitalAgcTest, OutputNeverPassesTheCeiling) {
  AgcGainPtr g(Agc_CreateGain(48000, 10));
  const float quiet = (kAgcTarget / 4.0f) * (kAgcTarget / 4.0f);
  float largest = 0.0f;
  const auto frame = [&](float amplitude, bool voiced) {
    std::vector<float> x(480);
    for (size_t i = 0; i < x.size(); ++i) x[i] = amplitude * float(sin(0.05 * double(i)));
    Agc_ApplyGain(g.get(), x.data(), quiet, voiced, voiced);
    for (float v : x) largest = std::max(largest, fabsf(v));
  };
  frame(0.5f, false);  // gain 4 on a peak of 0.5
  EXPECT_LE(largest, 0.891f);
  for (int i = 0; i < 100; ++i) frame(0.01f, false);
  for (int i = 0; i < 10; ++i) frame(0.01f, true);
  const float speechGain = Agc_GetGain(g.get());
  EXPECT_GT(speechGain, 2.0f);
  for (int i = 0; i < 5; ++i) frame(0.9f, true);  // loud voiced frames
  EXPECT_LE(largest, 0.891f);
  EXPECT_LE(Agc_GetGain(g.get()), 0.891f / 0.89f);
  frame(0.01f, true);
  EXPECT_FLOAT_EQ(Agc_GetGain(g.get()), speechGain);
}

// Voiced speech at -30, -20 and -10 dBFS comes out at active levels within
// 4 dB of each other and never clips once the gain has settled.
TEST(DigitalAgcQualityTest, BringsSpeechLevelsTogether) {
  std::vector<double> levels;
  for (double inputDb : {-30.0, -20.0, -10.0}) {
    SCOPED_TRACE(::testing::Message() << inputDb << " dBFS");
    const std::vector<float> in = aetest::mixed(aetest::speechLike(aetest::kRate, 20.0, 31, inputDb),
                                                aetest::whiteNoise(20 * aetest::kRate, -75.0, 32));
    aetest::AgcChain chain(aetest::kRate, 10);
    ASSERT_TRUE(chain.ok());
    const std::vector<float> out = chain.run(in);
    const size_t from = 8 * aetest::kRate;
    const double level = aetest::activeLevelDb(out, aetest::kRate, from);
    float peak = 0.0f;
    for (size_t i = from; i < out.size(); ++i) peak = std::max(peak, fabsf(out[i]));
    printf("input %.0f dBFS (active %.1f): output active %.1f dB, gain %.2f, peak %.2f, voiced frames %zu\n",
           inputDb, aetest::activeLevelDb(in, aetest::kRate, from), level, chain.gain(), peak,
           chain.voicedFrames());
    EXPECT_LT(peak, 1.0f);
    EXPECT_GT(chain.voicedFrames(), 100u);
    levels.push_back(level);
  }
  const auto [lo, hi] = std::minmax_element(levels.begin(), levels.end());
  EXPECT_LE(*hi - *lo, 4.0);
}

// The instance with the digital AGC, from its first frame on: loud speech
// (-10 dBFS active, peaks near full scale) meets the starting gain of 4.
// The output never reaches full scale, whether the range controller runs
// after the AGC or not.
TEST(DigitalAgcInstanceTest, OutputNeverClipsWithOrWithoutRangeControl) {
  const std::vector<float> mic = aetest::mixed(aetest::speechLike(aetest::kRate, 4.0, 43, -10.0),
                                               aetest::whiteNoise(4 * aetest::kRate, -65.0, 44));
  for (uint8_t drc : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << "range control " << int(drc));
    AudioEnhancementConfig config = aetest::plainAeConfig();
    config.digitalAgc = 1;
    config.noiseSuppression = 1;
    config.noiseControl = 1;
    config.drc = drc;
    aetest::AeHandlePtr h = aetest::makeAe(config);
    ASSERT_TRUE(h);
    const aetest::AeRun run = aetest::runAe(h.get(), mic, nullptr);
    ASSERT_GE(run.frames, 390u);
    float peak = 0.0f;
    for (float v : run.out) peak = std::max(peak, fabsf(v));
    printf("range control %d: output peak %.3f\n", int(drc), peak);
    EXPECT_LT(peak, 1.0f);
  }
}

}  // namespace
