#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "audio_enhancement/tests/SignalKit.h"

namespace {

// The metrics on signals whose answer is known.
TEST(SignalKitTest, MetricsOnKnownSignals) {
  const size_t n = 48000;
  const std::vector<float> x = aetest::whiteNoise(n, -20.0, 1);
  std::vector<float> tenth(x), scaledNoisy(x);
  const std::vector<float> noise = aetest::whiteNoise(n, -40.0, 2);
  for (size_t i = 0; i < n; ++i) {
    tenth[i] = 0.1f * x[i];
    scaledNoisy[i] = 0.5f * x[i] + 0.5f * noise[i];
  }
  EXPECT_NEAR(20.0, aetest::erleDb(x, tenth, 0, n), 1e-3);
  EXPECT_NEAR(20.0, aetest::segmentalErleDb(x, tenth, 480, 0, n, 0.0), 1e-3);
  EXPECT_NEAR(0.0, aetest::segmentalErleDb(x, x, 480, 0, n, 1.0), 1e-9);  // no frame loud enough
  EXPECT_NEAR(20.0, aetest::siSdrDb(x, scaledNoisy, 0, n), 0.2);          // scale does not count
  EXPECT_GT(aetest::siSdrDb(x, tenth, 0, n), 100.0);
  EXPECT_NEAR(0.01, aetest::meanPower(x, 0, n), 0.0005);
}

// Speech-like audio is deterministic per seed, about half active, at its
// level, and free of rumble below its lowest F0.
TEST(SignalKitTest, SpeechLikeSignal) {
  const std::vector<float> a = aetest::speechLike(aetest::kRate, 20.0, 3),
                           b = aetest::speechLike(aetest::kRate, 20.0, 3);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, aetest::speechLike(aetest::kRate, 20.0, 4));
  ASSERT_EQ(20u * aetest::kRate, a.size());
  size_t active = 0;
  double activeEnergy = 0.0, mean = 0.0;
  for (size_t pos = 0; pos + aetest::kHop <= a.size(); pos += aetest::kHop) {
    const double p = aetest::meanPower(a, pos, pos + aetest::kHop);
    if (p > 1e-6) ++active, activeEnergy += p;
  }
  for (float v : a) mean += v;
  const double frames = double(a.size() / aetest::kHop);
  EXPECT_GT(active / frames, 0.35);
  EXPECT_LT(active / frames, 0.7);
  EXPECT_NEAR(-26.0, 10.0 * log10(activeEnergy / double(active)), 2.0);
  EXPECT_NEAR(0.0, mean / double(a.size()), 1e-4);
}

// A room decays by 60 dB over its RT60 after the direct path.
TEST(SignalKitTest, RoomResponseDecay) {
  const uint32_t rate = aetest::kRate;
  const std::vector<float> h = aetest::roomResponse(rate, 60.0, 250.0, 5, 0.5, 0.05);
  const size_t direct = 60 * rate / 1000;
  EXPECT_EQ(0.5f, h[direct]);
  for (size_t i = 0; i < direct; ++i) ASSERT_EQ(0.0f, h[i]);
  const size_t ms = rate / 1000;
  const double early = aetest::meanPower(h, direct + 10 * ms, direct + 30 * ms);
  const double late = aetest::meanPower(h, direct + 260 * ms, direct + 280 * ms);
  EXPECT_NEAR(-60.0, 10.0 * log10(late / early), 3.0);
  // Convolution with a unit impulse is the response itself.
  std::vector<float> impulse(h.size() + 100, 0.0f);
  impulse[0] = 1.0f;
  const std::vector<float> y = aetest::convolve(impulse, h);
  for (size_t i = 0; i < h.size(); ++i) ASSERT_NEAR(h[i], y[i], 1e-6f);
}

// espeak-ng speech arrives at the asked rate and level.
TEST(SignalKitTest, EspeakSpeech) {
  const std::vector<float> s = aetest::espeakSpeech("Hello, this is a test of the echo canceller.", aetest::kRate);
  ASSERT_FALSE(s.empty()) << "espeak-ng did not run";
  EXPECT_GT(s.size(), size_t(1.5 * aetest::kRate));
  EXPECT_LT(s.size(), size_t(6.0 * aetest::kRate));
  EXPECT_EQ(size_t(7 * aetest::kRate), aetest::espeakSpeechFor(aetest::kRate, 7.0).size());
}

// The SpeexDSP yardstick cancels a pure delay, with and without its
// preprocessor's residual suppression.
TEST(SignalKitTest, SpeexHarnessCancels) {
  const std::vector<float> far = aetest::whiteNoise(6 * aetest::kRate, -30.0, 6);
  const std::vector<float> mic = aetest::shifted(far, 960);
  for (bool preprocess : {false, true}) {
    aetest::SpeexEchoHarness speex(aetest::kRate, aetest::kHop, 100, preprocess);
    const std::vector<float> out = speex.run(mic, far);
    EXPECT_GT(aetest::erleDb(mic, out, 3 * aetest::kRate, 6 * aetest::kRate), 10.0) << preprocess;
  }
}

}  // namespace
