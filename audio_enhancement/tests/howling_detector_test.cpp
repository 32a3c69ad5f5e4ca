#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <memory>
#include <random>
#include <vector>

#include "audio_enhancement/tests/AeInternals.h"
#include "audio_enhancement/tests/SignalKit.h"
#include "kzplat/tests/TestSupport.h"

namespace {

struct HowlingDetectorDeleter {
  void operator()(HowlingDetector* d) const { HD_Destroy(d); }
};
using HowlingDetectorPtr = std::unique_ptr<HowlingDetector, HowlingDetectorDeleter>;

// Spectra of N + 1 bins of 50 Hz: a faint noise floor plus lines.
struct HowlSpectrum {
  std::vector<float> bins;
  explicit HowlSpectrum(int32_t n, uint32_t seed = 1) : bins(size_t(2 * n + 2)) {
    std::mt19937 rng(seed);
    for (float& v : bins) v = 1e-3f * (float(rng() % 2001) / 1000.0f - 1.0f);
  }
  HowlSpectrum& line(int32_t bin, float amplitude) {
    bins[size_t(2 * bin)] = amplitude;
    return *this;
  }
};

// A steady 2 kHz line is reported once 48 earlier rows match it (48 / 120 =
// 0.4), at 48 kHz and at 16 kHz, where the top of the peak search reaches
// past the spectrum.
TEST(HowlingDetectorTest, SteadyToneReportedAfterFortyEightRows) {
  for (int32_t n : {480, 160}) {
    SCOPED_TRACE(n);
    HowlingDetectorPtr d(HD_Create(10, 2 * n, 50.0f, 2, std::min(400, n)));
    ASSERT_TRUE(d);
    const HowlSpectrum tone = HowlSpectrum(n).line(40, 2.0f);
    for (int frame = 0; frame < 48; ++frame) ASSERT_EQ(HD_Process(d.get(), tone.bins.data()), 0) << frame;
    EXPECT_EQ(HD_Process(d.get(), tone.bins.data()), 1);
    EXPECT_EQ(HD_GetFundamental(d.get()), 0);
    // Clearing restarts the row index: the rows written since keep
    // matching, so the report goes on.
    HD_Clear(d.get());
    EXPECT_EQ(HD_Process(d.get(), tone.bins.data()), 1);
  }
}

// Random spectra over the whole range, including the top bins, at 16 kHz.
TEST(HowlingDetectorTest, RandomSpectraAtSixteenKilohertz) {
  HowlingDetectorPtr d(HD_Create(10, 320, 50.0f, 2, 160));
  std::mt19937 rng(5);
  std::vector<float> bins(322);
  for (int frame = 0; frame < 300; ++frame) {
    for (float& v : bins) v = float(rng() % 2001) / 1000.0f - 1.0f;
    for (int32_t k = 150; k <= 160; ++k) bins[size_t(2 * k)] *= 50.0f;
    const int32_t r = HD_Process(d.get(), bins.data());
    EXPECT_TRUE(r == 0 || r == 1);
  }
}

// A harmonic series with a fundamental sets the voice hold (160 ms) and
// holds off the report of a howl that is already going on; a series that
// lies wholly above 2 kHz never yields a fundamental.
TEST(HowlingDetectorTest, VoiceHoldsOffTheReport) {
  HowlingDetectorPtr d(HD_Create(10, 960, 50.0f, 2, 400));
  const HowlSpectrum tone = HowlSpectrum(480).line(40, 2.0f);
  HowlSpectrum voice(480, 2);
  for (int32_t h = 1; h <= 12; ++h) voice.line(5 * h, h == 5 ? 1.0f : 0.5f);  // 250 Hz, strongest at 1250
  HowlSpectrum high(480, 3);
  for (int32_t h = 0; h < 8; ++h) high.line(42 + 6 * h, h == 2 ? 1.0f : 0.5f);  // 2.1 kHz and up, 300 apart

  for (int frame = 0; frame < 60; ++frame) HD_Process(d.get(), tone.bins.data());
  ASSERT_EQ(HD_Process(d.get(), tone.bins.data()), 1);
  EXPECT_EQ(HD_Process(d.get(), voice.bins.data()), 0);
  EXPECT_EQ(HD_GetFundamental(d.get()), 250);
  EXPECT_EQ(HD_GetVoiceHold(d.get()), 16);
  for (int frame = 0; frame < 15; ++frame) ASSERT_EQ(HD_Process(d.get(), tone.bins.data()), 0) << frame;
  EXPECT_EQ(HD_Process(d.get(), tone.bins.data()), 1);

  for (int frame = 0; frame < 20; ++frame) {
    HD_Process(d.get(), high.bins.data());
    EXPECT_EQ(HD_GetFundamental(d.get()), 0);
  }
}

// Acoustic feedback: the microphone hears talk plus the speaker, which
// plays the microphone back 25 ms later through a room and a loudspeaker of
// limited band (a band-pass around 2 kHz), with a loop gain of 1.3 at the
// strongest frequency; the speaker saturates softly. The detector must fire within a
// second of the howl rising above the talk.
TEST(HowlingDetectorQualityTest, DetectsAFeedbackLoop) {
  const uint32_t rate = aetest::kRate, n = aetest::kHop;
  const std::vector<float> talk = aetest::speechLike(rate, 5.0, 41, -26.0);
  std::vector<float> room = aetest::roomResponse(rate, 2.0, 60.0, 42, 0.5, 0.05);
  room.resize(1024);
  {
    // Band-pass biquad at 2 kHz, Q 1.
    const double w0 = 2.0 * M_PI * 2000.0 / rate, alpha = sin(w0) / 2.0, a0 = 1.0 + alpha;
    const double b0 = alpha / a0, a1 = -2.0 * cos(w0) / a0, a2 = (1.0 - alpha) / a0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (float& v : room) {
      const double y = b0 * v - b0 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      v = float(y);
    }
  }
  double peak = 0.0;
  for (double f = 20.0; f < rate / 2.0; f += 10.0) {
    double re = 0.0, im = 0.0;
    for (size_t i = 0; i < room.size(); ++i) {
      re += room[i] * cos(2.0 * M_PI * f * double(i) / rate);
      im -= room[i] * sin(2.0 * M_PI * f * double(i) / rate);
    }
    peak = std::max(peak, sqrt(re * re + im * im));
  }
  const double loopGain = 1.3 / peak;
  const size_t delay = 25 * rate / 1000;
  std::vector<float> mic(talk.size(), 0.0f), speaker(talk.size(), 0.0f), feedback(talk.size(), 0.0f);
  // The loop starts closed at 2 s.
  const size_t closeAt = 2 * rate;
  for (size_t t = 0; t < talk.size(); ++t) {
    double fb = 0.0;
    if (t >= closeAt) {
      for (size_t i = 0; i < room.size() && i <= t; ++i) fb += room[i] * speaker[t - i];
    }
    feedback[t] = float(fb);
    mic[t] = talk[t] + feedback[t];
    if (t + delay < speaker.size()) speaker[t + delay] = float(tanh(loopGain * mic[t]));
  }

  float* window = FilterBank_CreateWindow(6 * n, 2);
  HowlingDetectorPtr d(HD_Create(10, int32_t(2 * n), 50.0f, aetest::kLowBin, aetest::kHighBin));
  const double talkPower = pow(10.0, -26.0 / 10.0);
  long rise = -1, fired = -1;
  {
    aetest::SubbandAnalyzer analysis(n, window);
    for (size_t f = 0; f * n + n <= mic.size(); ++f) {
      const int32_t howl = HD_Process(d.get(), analysis.analyze(mic.data() + f * n));
      if (rise < 0 && aetest::meanPower(feedback, f * n, f * n + n) > talkPower) rise = long(f);
      if (fired < 0 && howl) fired = long(f);
    }
  }
  AlignedFree(window);
  printf("feedback above the talk at %.2f s, detected at %.2f s\n", rise / 100.0, fired / 100.0);
  ASSERT_GE(rise, 0);
  ASSERT_GE(fired, 0);
  EXPECT_LE(fired - rise, 100);
}

// A minute of speech never looks like howling.
TEST(HowlingDetectorQualityTest, SpeechNeverFires) {
  const std::vector<float> speech = aetest::espeakSpeechFor(aetest::kRate, 60.0, -20.0);
  if (speech.empty()) KZPLAT_TEST_MISSING_TOOL("espeak-ng cannot be run");
  float* window = FilterBank_CreateWindow(6 * aetest::kHop, 2);
  HowlingDetectorPtr d(HD_Create(10, int32_t(2 * aetest::kHop), 50.0f, aetest::kLowBin, aetest::kHighBin));
  int fired = 0;
  {
    aetest::SubbandAnalyzer analysis(aetest::kHop, window);
    for (size_t pos = 0; pos + aetest::kHop <= speech.size(); pos += aetest::kHop) {
      fired += HD_Process(d.get(), analysis.analyze(speech.data() + pos));
    }
  }
  AlignedFree(window);
  EXPECT_EQ(fired, 0);
}

}  // namespace
