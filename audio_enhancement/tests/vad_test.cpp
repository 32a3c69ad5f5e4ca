#include "audio_enhancement/source/Vad.h"

#include <gtest/gtest.h>

#include "audio_enhancement/source/Resampler.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr double kVadTestTwoPi = 6.283185307179586;

PCMFormat vadFormat(uint32_t type, uint32_t rate) {
  const uint32_t bits = type == PCM_FORMAT_IEEE_FLOAT ? 32 : 16;
  return PCMFormat{type, rate, 1, 0x4, bits, bits};
}

struct VadDeleter {
  void operator()(Vad* v) const { Vad_Free(v); }
};
using VadPtr = std::unique_ptr<Vad, VadDeleter>;

// `x` cut into the detector's frames, in its format.
std::vector<std::vector<uint8_t>> vadFrames(const PCMFormat& f, uint32_t frameLen, const std::vector<double>& x) {
  const size_t frame = size_t{frameLen} * f.sampleRate / 1000;
  const size_t bytesPerSample = f.containerSize / 8;
  std::vector<std::vector<uint8_t>> frames;
  for (size_t at = 0; at + frame <= x.size(); at += frame) {
    std::vector<uint8_t>& bytes = frames.emplace_back(frame * bytesPerSample);
    for (size_t i = 0; i < frame; ++i) {
      if (f.formatType == PCM_FORMAT_IEEE_FLOAT) {
        const float v = static_cast<float>(x[at + i]);
        std::memcpy(&bytes[i * 4], &v, 4);
      } else {
        const int16_t v = static_cast<int16_t>(std::lround(x[at + i] * 32767));
        std::memcpy(&bytes[i * 2], &v, 2);
      }
    }
  }
  return frames;
}

// Feeds `x` frame by frame in the detector's format; one decision per frame.
std::vector<int> vadDecide(Vad* vad, const PCMFormat& f, uint32_t frameLen, const std::vector<double>& x) {
  std::vector<int> out;
  for (const std::vector<uint8_t>& frame : vadFrames(f, frameLen, x)) out.push_back(Vad_Process(vad, frame.data()));
  return out;
}

TEST(Vad, CreateRejectsWhatItCannotRead) {
  struct Case {
    const char* what;
    uint32_t frameLen;
    PCMFormat format;
    bool ok;
  };
  const Case cases[] = {
      {"48k 16-bit, 10 ms", 10, vadFormat(PCM_FORMAT_PCM, 48000), true},
      {"8k float, 20 ms: used directly", 20, vadFormat(PCM_FORMAT_IEEE_FLOAT, 8000), true},
      {"frame length 15", 15, vadFormat(PCM_FORMAT_PCM, 48000), false},
      {"frame length 0", 0, vadFormat(PCM_FORMAT_PCM, 48000), false},
      {"invalid format", 10, PCMFormat{PCM_FORMAT_PCM, 48000, 0, 0, 16, 16}, false},
      {"24-bit", 10, PCMFormat{PCM_FORMAT_PCM, 48000, 1, 4, 24, 24}, false},
      {"7999 Hz: no resampler", 10, vadFormat(PCM_FORMAT_PCM, 7999), false},
  };
  for (const Case& c : cases) {
    VadPtr vad(Vad_Create(c.frameLen, &c.format));
    EXPECT_EQ(vad != nullptr, c.ok) << c.what;
  }
  EXPECT_EQ(Vad_Create(10, nullptr), nullptr);
  Vad_Free(nullptr);
  EXPECT_EQ(Vad_Process(nullptr, nullptr), 0);
}

TEST(Vad, DigitalSilenceIsNeverSpeech) {
  for (uint32_t frameLen : {10u, 20u}) {
    const PCMFormat f = vadFormat(PCM_FORMAT_PCM, 48000);
    VadPtr vad(Vad_Create(frameLen, &f));
    for (int d : vadDecide(vad.get(), f, frameLen, std::vector<double>(48000 * 10, 0.0))) ASSERT_EQ(d, 0);
  }
}

// A tone over a steady background is speech from the frame at which the mean
// energy of the last 5 (10 ms) or 3 (20 ms) frames passes 16 times the
// background's (and the absolute threshold of about 3.24e-6). Held for
// longer than the 4 s window, the tone becomes the floor and stops being
// speech within one window plus the smoothing frames.
// The background is a 1 kHz tone of energy 2e-6, which every frame holds in
// whole periods, so frame energies are steady; the foreground adds 2 kHz at
// 30 or 1000 times that energy, or 4.5e-6 over silence (just above the
// absolute threshold, so a detector that saw only part of each frame would
// miss it). The resampler's 1.25 ms delay leaves the first tone frame with
// 87.5 % (10 ms) or 94 % (20 ms) of its energy.
TEST(Vad, OnsetAndFloorTracking) {
  struct Case {
    const char* what;
    PCMFormat format;
    uint32_t frameLen;
    double background, foreground;  // amplitudes
    int firstSpeech;                // frames after the onset
  };
  const double bg = 0.002;
  const double x30 = bg * std::sqrt(30.0), x1000 = bg * std::sqrt(1000.0), nearThreshold = 0.003;
  const Case cases[] = {
      {"48k 16-bit 10 ms, x30", vadFormat(PCM_FORMAT_PCM, 48000), 10, bg, x30, 2},
      {"48k 16-bit 10 ms, x1000", vadFormat(PCM_FORMAT_PCM, 48000), 10, bg, x1000, 0},
      {"48k float 20 ms, x30", vadFormat(PCM_FORMAT_IEEE_FLOAT, 48000), 20, bg, x30, 1},
      {"44.1k 16-bit 10 ms, x30", vadFormat(PCM_FORMAT_PCM, 44100), 10, bg, x30, 2},
      {"16k float 20 ms, x1000", vadFormat(PCM_FORMAT_IEEE_FLOAT, 16000), 20, bg, x1000, 0},
      {"8k float 10 ms direct, x30", vadFormat(PCM_FORMAT_IEEE_FLOAT, 8000), 10, bg, x30, 2},
      {"48k float 20 ms, near the threshold", vadFormat(PCM_FORMAT_IEEE_FLOAT, 48000), 20, 0, nearThreshold, 2},
      {"48k 16-bit 10 ms, near the threshold", vadFormat(PCM_FORMAT_PCM, 48000), 10, 0, nearThreshold, 3},
      {"16k float 10 ms, near the threshold", vadFormat(PCM_FORMAT_IEEE_FLOAT, 16000), 10, 0, nearThreshold, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VadPtr vad(Vad_Create(c.frameLen, &c.format));
    ASSERT_NE(vad, nullptr);
    const double rate = c.format.sampleRate;
    const size_t onset = size_t(rate) * 5;  // the floor has settled on the background by then
    std::vector<double> x(size_t(rate) * 15);
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = c.background * std::sin(kVadTestTwoPi * 1000 * i / rate);
      if (i >= onset) x[i] += c.foreground * std::sin(kVadTestTwoPi * 2000 * i / rate);
    }
    const std::vector<int> d = vadDecide(vad.get(), c.format, c.frameLen, x);
    const int onsetFrame = static_cast<int>(5000 / c.frameLen);
    for (int i = 0; i < onsetFrame + c.firstSpeech; ++i) ASSERT_EQ(d[i], 0) << "frame " << i;
    EXPECT_EQ(d[onsetFrame + c.firstSpeech], 1);
    const int window = static_cast<int>(4000 / c.frameLen);
    const int history = c.frameLen == 10 ? 5 : 3;
    int lastSpeech = 0;
    for (int i = 0; i < static_cast<int>(d.size()); ++i) {
      if (d[i]) lastSpeech = i;
    }
    EXPECT_GT(lastSpeech, onsetFrame + c.firstSpeech);
    EXPECT_LE(lastSpeech, onsetFrame + window + history + 1);
  }
}

// Noise that follows silence is speech within the smoothing frames (the
// floor is zero), then becomes the floor within one window plus the
// smoothing frames. Only a sixth of white noise at 48 kHz passes to 8 kHz.
TEST(Vad, StationaryNoiseStopsBeingSpeech) {
  for (double level : {0.3, 0.01}) {
    for (uint32_t frameLen : {10u, 20u}) {
      SCOPED_TRACE(testing::Message() << level << " " << frameLen << " ms");
      const PCMFormat f = vadFormat(PCM_FORMAT_PCM, 48000);
      VadPtr vad(Vad_Create(frameLen, &f));
      std::mt19937 rng(99);
      std::uniform_real_distribution<double> u(-level, level);
      std::vector<double> x(48000 * 12, 0.0);
      for (size_t i = 48000; i < x.size(); ++i) x[i] = u(rng);
      const std::vector<int> d = vadDecide(vad.get(), f, frameLen, x);
      const int onsetFrame = static_cast<int>(1000 / frameLen);
      const int window = static_cast<int>(4000 / frameLen);
      const int history = frameLen == 10 ? 5 : 3;
      int firstSpeech = -1;
      for (int i = 0; i < static_cast<int>(d.size()) && firstSpeech < 0; ++i) {
        if (d[i]) firstSpeech = i;
      }
      EXPECT_GE(firstSpeech, onsetFrame);
      EXPECT_LT(firstSpeech, onsetFrame + history);
      for (size_t i = onsetFrame + window + history + 1; i < d.size(); ++i) ASSERT_EQ(d[i], 0) << "frame " << i;
    }
  }
}

// 22050 and 11025 Hz frames are no whole number of 8 kHz samples: now and
// then a frame gives one sample fewer, and it is judged on its own samples.
// A tone burst after digital silence (the floor at zero) that ends right
// after the last 8 kHz sample of frame F leaves the next, shorter frame only
// the filter's faint tail: speech ends when F leaves the smoothing ring.
// Counting F's last sample again in the short frame would keep it one frame
// longer. A resampler like the detector's, run beside it, shows where the
// 8 kHz samples fall.
TEST(Vad, ShortFramesAreJudgedOnTheirOwnSamples) {
  struct Case {
    uint32_t rate, frameLen;
  } cases[] = {{22050, 10}, {11025, 10}, {11025, 20}};
  const double amplitude = 0.18;
  const double threshold = 3.24e-6;  // smoothed energy
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frameLen << " ms");
    const PCMFormat f = vadFormat(PCM_FORMAT_PCM, c.rate);
    const PCMFormat internal{PCM_FORMAT_IEEE_FLOAT, 8000, 1, 0x4, 32, 32};
    const size_t frame = size_t{c.frameLen} * c.rate / 1000;
    const int history = c.frameLen == 10 ? 5 : 3;
    const size_t onset = c.rate;  // one second of digital silence first
    auto burstUntil = [&](size_t end, size_t length) {
      std::vector<double> x(length, 0.0);
      for (size_t i = onset; i < end; ++i) x[i] = amplitude * std::sin(kVadTestTwoPi * 200 * (i - onset) / c.rate);
      return x;
    };
    // The 8 kHz samples of each frame.
    auto resampled = [&](const std::vector<double>& x) {
      AudioResample* rs = nullptr;
      EXPECT_EQ(AudioResample_Create(&rs, &f, &internal, AUDIO_RESAMPLE_QUALITY_MEDIUM, AUDIO_RESAMPLE_FLOAT32), S_OK);
      std::vector<std::vector<float>> out;
      for (const std::vector<uint8_t>& in : vadFrames(f, c.frameLen, x)) {
        std::vector<float>& y = out.emplace_back(size_t{c.frameLen} * 8);
        uint32_t consumed = 0, produced = 0;
        AudioResample_Process(rs, in.data(), uint32_t(in.size()), &consumed, y.data(), uint32_t(y.size() * 4),
                              &produced);
        y.resize(produced / 4);
      }
      AudioResample_Destroy(&rs);
      return out;
    };
    auto meanSquare = [](const std::vector<float>& y) {
      double sum = 0;
      for (float v : y) sum += double(v) * v;
      return sum / double(y.size());
    };

    // The first short frame S = F + 1 well into the burst, then a burst end
    // (searched back from the end of F's input) that leaves S only a faint
    // tail while F's last sample is still loud.
    const size_t length = size_t{c.rate} * 3;
    const std::vector<std::vector<float>> silent = resampled(burstUntil(0, length));
    size_t shortFrame = (onset + c.rate / 4) / frame;
    while (silent[shortFrame].size() == size_t{c.frameLen} * 8) ++shortFrame;
    const size_t F = shortFrame - 1;
    size_t end = 0;
    for (size_t e = shortFrame * frame; e > F * frame && end == 0; --e) {
      const std::vector<std::vector<float>> y = resampled(burstUntil(e, (shortFrame + 1) * frame));
      const double last = y[F].back();
      const double own = meanSquare(y[shortFrame]) / history;
      const double withLast = (meanSquare(y[shortFrame]) * y[shortFrame].size() + last * last) /
                              (y[shortFrame].size() + 1) / history;
      if (own < threshold / 3 && withLast > 3 * threshold) end = e;
    }
    ASSERT_NE(end, 0u) << "no burst end leaves the short frame only a faint tail";

    VadPtr vad(Vad_Create(c.frameLen, &f));
    ASSERT_NE(vad, nullptr);
    const std::vector<int> d = vadDecide(vad.get(), f, c.frameLen, burstUntil(end, length));
    const int lastBurstFrame = static_cast<int>(F) + history - 1;
    EXPECT_EQ(d[lastBurstFrame], 1);
    for (size_t i = lastBurstFrame + 1; i < d.size(); ++i) ASSERT_EQ(d[i], 0) << "frame " << i;
  }
}

}  // namespace
