#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "audio_enhancement/tests/AeInternals.h"
#include "audio_enhancement/tests/SignalKit.h"

namespace {

using aetest::kRate;

struct SuppressorDeleter {
  void operator()(EchoSuppressor* es) const { ES_Destroy(es); }
};
using SuppressorPtr = std::unique_ptr<EchoSuppressor, SuppressorDeleter>;

// 48 kHz, 10 ms: bins of 50 Hz, band from bin 2 to 400.
using aetest::kHighBin;
using aetest::kLowBin;
constexpr int32_t kBandBins = kHighBin - kLowBin;

SuppressorPtr makeSuppressor(int32_t dtMode = 0) {
  EchoSuppressor* es = nullptr;
  EXPECT_EQ(S_OK, ES_Create(&es, kRate, 10, kLowBin, kHighBin, 50.0f, dtMode));
  return SuppressorPtr(es);
}

// Random band spectra: the microphone, the speaker and the canceller's
// output for one frame.
struct Frame {
  std::vector<float> mic, speaker, out;
};

Frame randomFrame(std::mt19937& rng, float outOfMic, float speakerOfMic) {
  std::normal_distribution<float> g(0.0f, 1.0f);
  Frame f{std::vector<float>(2 * kBandBins), std::vector<float>(2 * kBandBins), std::vector<float>(2 * kBandBins)};
  for (size_t i = 0; i < f.mic.size(); ++i) {
    f.mic[i] = g(rng);
    f.speaker[i] = speakerOfMic * f.mic[i] + g(rng);
    f.out[i] = outOfMic * f.mic[i] + (1.0f - outOfMic) * g(rng);
  }
  return f;
}

TEST(EchoSuppressorTest, CreationRefusalsAndLevels) {
  struct Case {
    int32_t rate, frameLen, lowBin, highBin;
    float binHz;
    HRESULT expected;
  } cases[] = {
      {48000, 10, 2, 400, 50.0f, S_OK},         {16000, 20, 4, 320, 25.0f, S_OK},
      {16000, 8, 1, 64, 62.5f, S_OK},           {44100, 10, 2, 400, 45.9f, E_INVALIDARG},
      {48000, 15, 2, 400, 50.0f, E_INVALIDARG}, {48000, 10, 5, 400, 50.0f, E_INVALIDARG},  // starts at 250 Hz
      {48000, 10, 2, 20, 50.0f, E_INVALIDARG},                                             // ends at 1000 Hz
      {48000, 10, 4, 24, 50.0f, S_OK},                                                     // exactly 200 ... 1200 Hz
  };
  for (const Case& c : cases) {
    EchoSuppressor* es = nullptr;
    EXPECT_EQ(c.expected, ES_Create(&es, c.rate, c.frameLen, c.lowBin, c.highBin, c.binHz, 0))
        << c.rate << " " << c.frameLen << " " << c.lowBin << ".." << c.highBin;
    EXPECT_EQ(c.expected == S_OK, es != nullptr);
    ES_Destroy(es);
  }
  EXPECT_EQ(E_POINTER, ES_Create(nullptr, 48000, 10, 2, 400, 50.0f, 0));

  SuppressorPtr es = makeSuppressor();
  int32_t first = -1, count = -1;
  ES_GetDecisionBand(es.get(), &first, &count);
  EXPECT_EQ(4 - kLowBin, first);  // 200 Hz
  EXPECT_EQ(20, count);           // up to 1150 Hz
  EXPECT_EQ(E_INVALIDARG, ES_SetLevel(es.get(), 4));
  for (uint32_t level = 0; level <= 3; ++level) EXPECT_EQ(0, ES_SetLevel(es.get(), level));
  EXPECT_EQ(E_POINTER, ES_SetLevel(nullptr, 1));
}

// The first five frames only prime the smoothing; the sixth is suppressed.
// Level 0 passes the canceller's output and freezes every state: a
// suppressor that was bypassed for a while continues exactly like one that
// never saw those frames.
TEST(EchoSuppressorTest, PrimingAndBypass) {
  std::mt19937 rng(5);
  std::vector<Frame> frames;
  for (int i = 0; i < 40; ++i) frames.push_back(randomFrame(rng, 0.3f, 0.8f));
  const std::vector<float> noise(kBandBins, 1e-6f);

  SuppressorPtr es = makeSuppressor(), twin = makeSuppressor();
  for (int i = 0; i < 6; ++i) {
    std::vector<float> out = frames[size_t(i)].out;
    ES_Process(es.get(), frames[size_t(i)].mic.data(), frames[size_t(i)].speaker.data(), out.data(), noise.data(),
               10.0f, 0, 1, 0, 3);
    if (i < 5) {
      EXPECT_EQ(frames[size_t(i)].out, out) << "frame " << i;
    } else {
      EXPECT_NE(frames[size_t(i)].out, out);
    }
    std::vector<float> twinOut = frames[size_t(i)].out;
    ES_Process(twin.get(), frames[size_t(i)].mic.data(), frames[size_t(i)].speaker.data(), twinOut.data(), noise.data(),
               10.0f, 0, 1, 0, 3);
  }
  ASSERT_EQ(0, ES_SetLevel(es.get(), 0));
  for (int i = 6; i < 20; ++i) {
    std::vector<float> out = frames[size_t(i)].out;
    ES_Process(es.get(), frames[size_t(i)].mic.data(), frames[size_t(i)].speaker.data(), out.data(), noise.data(),
               30.0f, 0, 1, 0, 0);
    EXPECT_EQ(frames[size_t(i)].out, out);
  }
  ASSERT_EQ(0, ES_SetLevel(es.get(), 2));
  for (int i = 20; i < 40; ++i) {
    std::vector<float> a = frames[size_t(i)].out, b = frames[size_t(i)].out;
    ES_Process(es.get(), frames[size_t(i)].mic.data(), frames[size_t(i)].speaker.data(), a.data(), noise.data(), 10.0f,
               0, 1, 0, 3);
    ES_Process(twin.get(), frames[size_t(i)].mic.data(), frames[size_t(i)].speaker.data(), b.data(), noise.data(),
               10.0f, 0, 1, 0, 3);
    ASSERT_EQ(a, b) << "frame " << i;
  }
}

// An output equal to the microphone and unrelated to the speaker is clean:
// the flag rises once the smoothed spectra have settled and most of the
// signal passes.
// The same output with the speaker in it is echo.
TEST(EchoSuppressorTest, CleanFlag) {
  for (bool echo : {false, true}) {
    std::mt19937 rng(7);
    SuppressorPtr es = makeSuppressor();
    const std::vector<float> noise(kBandBins, 0.0f);
    int firstClean = -1;
    double in = 0.0, kept = 0.0;
    for (int i = 0; i < 80; ++i) {
      Frame f = randomFrame(rng, 1.0f, echo ? 3.0f : 0.0f);
      std::vector<float> out = f.mic;
      ES_Process(es.get(), f.mic.data(), f.speaker.data(), out.data(), noise.data(), 0.0f, 0, 0, 0, 3);
      if (ES_IsClean(es.get()) && firstClean < 0) firstClean = i;
      if (i >= 50) {
        for (size_t k = 0; k < out.size(); ++k) in += double(f.mic[k]) * f.mic[k], kept += double(out[k]) * out[k];
      }
    }
    if (echo) {
      EXPECT_EQ(-1, firstClean);
      EXPECT_LT(kept, 0.1 * in);
    } else {
      EXPECT_GE(firstClean, 5);
      EXPECT_LE(firstClean, 40);
      EXPECT_GT(kept, 0.5 * in);
    }
  }
}

// Bins pushed below the noise floor are refilled with comfort noise at the
// floor, never left empty; two fresh suppressors fill alike.
TEST(EchoSuppressorTest, ComfortNoiseFillsBelowTheFloor) {
  std::mt19937 rng(9);
  SuppressorPtr a = makeSuppressor(), b = makeSuppressor();
  const float floor = 4.0f;
  const std::vector<float> noise(kBandBins, floor);
  for (int i = 0; i < 20; ++i) {
    Frame f = randomFrame(rng, 0.01f, 0.0f);
    for (float& v : f.out) v *= 0.01f;  // far below the floor
    std::vector<float> outA = f.out, outB = f.out;
    ES_Process(a.get(), f.mic.data(), f.speaker.data(), outA.data(), noise.data(), 0.0f, 0, 0, 0, 3);
    ES_Process(b.get(), f.mic.data(), f.speaker.data(), outB.data(), noise.data(), 0.0f, 0, 0, 0, 3);
    ASSERT_EQ(outA, outB);
    if (i < 5) continue;
    double energy = 0.0;
    for (float v : outA) {
      ASSERT_LE(fabsf(v), sqrtf(floor));
      energy += double(v) * v;
    }
    // Uniform values in [-1, 1] have a mean square of 1/3 per part.
    EXPECT_NEAR(energy / kBandBins, floor * 2.0 / 3.0, floor * 0.2);
  }
}

// Far-end single talk through the canceller and the suppressor: the higher
// the level, the less echo is left in the band; every level leaves less
// than the canceller alone.
TEST(EchoSuppressorTest, ResidualEchoFallsWithLevel) {
  const std::vector<float> far = aetest::speechLike(kRate, 10.0, 101);
  const std::vector<float> room = aetest::roomResponse(kRate, 60.0, 250.0, 102);
  // Next to no noise and no comfort noise, so that what is left is echo.
  const std::vector<float> mic =
      aetest::mixed(aetest::convolve(far, room), aetest::whiteNoise(far.size(), -100.0, 103));
  double erle[4];
  for (uint32_t level = 0; level <= 3; ++level) {
    aetest::EchoChainConfig config;
    config.suppress = true;
    config.suppressLevel = level;
    aetest::EchoChain chain(config);
    ASSERT_TRUE(chain.ok());
    const uint32_t n = chain.frameSamples();
    std::vector<float> out(n);
    double micEnergy = 0.0, outEnergy = 0.0;
    for (size_t pos = 0; pos + n <= far.size(); pos += n) {
      chain.processFrame(mic.data() + pos, far.data() + pos, out.data());
      if (pos < 4 * kRate) continue;
      micEnergy += chain.micBandEnergy();
      outEnergy += chain.outBandEnergy();
    }
    erle[level] = 10.0 * log10(micEnergy / outEnergy);
    RecordProperty("erle_level_" + std::to_string(level), std::to_string(erle[level]));
  }
  EXPECT_GT(erle[1], erle[0] + 3.0);
  EXPECT_GT(erle[2], erle[1] + 3.0);
  EXPECT_GT(erle[3], erle[2] + 3.0);
}

// Double-talk mode 2 against mode 0 on one scene: far-end speech through a
// room (60 ms, RT60 250 ms) alone for 4 s, then near-end speech 8 dB below
// the echo joins it. Mode 2 tells near-end activity from residual echo, so
// it keeps more of the near end in double talk while it suppresses the
// far-end single talk as much as mode 0.
TEST(EchoSuppressorTest, DoubleTalkModeTwoKeepsTheNearEnd) {
  const double seconds = 9.0;
  const size_t joins = 4 * kRate;
  const std::vector<float> far = aetest::speechLike(kRate, seconds, 101, -20.0);
  const std::vector<float> echo = aetest::convolve(far, aetest::roomResponse(kRate, 60.0, 250.0, 102));
  std::vector<float> near = aetest::speechLike(kRate, seconds, 104, -28.0);
  std::fill(near.begin(), near.begin() + long(joins), 0.0f);
  const std::vector<float> mic =
      aetest::mixed(aetest::mixed(echo, near), aetest::whiteNoise(far.size(), -70.0, 103));
  double singleTalkErle[3] = {}, nearSdr[3] = {};
  for (int32_t mode : {0, 2}) {
    aetest::EchoChainConfig config;
    config.suppress = true;
    config.dtMode = mode;
    aetest::EchoChain chain(config);
    ASSERT_TRUE(chain.ok());
    const std::vector<float> out = chain.run(mic, far);
    const size_t lag = aetest::bestLag(near, out, 8 * aetest::kHop, joins, 9 * kRate - aetest::kHop);
    singleTalkErle[mode] = aetest::erleDb(mic, out, 2 * kRate, joins);
    nearSdr[mode] = aetest::siSdrDb(near, aetest::shifted(out, -long(lag)), joins + kRate / 2, 9 * kRate - aetest::kHop);
    printf("double-talk mode %d: far-end single talk ERLE %.1f dB, near end in double talk SI-SDR %.1f dB\n", mode,
           singleTalkErle[mode], nearSdr[mode]);
  }
  // Measured: ERLE 37.4 dB in both modes; SI-SDR 4.6 dB (mode 0), 6.5 dB
  // (mode 2).
  EXPECT_GE(singleTalkErle[2], singleTalkErle[0] - 1.0);
  EXPECT_GE(nearSdr[2], nearSdr[0] + 0.8);
}

}  // namespace
