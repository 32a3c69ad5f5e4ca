#include <gtest/gtest.h>
#include <math.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "audio_enhancement/tests/AeInternals.h"
#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"

namespace {

struct ClockDriftDeleter {
  void operator()(ClockDrift* d) const { ClockDrift_Free(d); }
};
using ClockDriftPtr = std::unique_ptr<ClockDrift, ClockDriftDeleter>;

PCMFormat cdFormat(uint32_t type, uint32_t rate, uint32_t channels) {
  const uint32_t bits = type == PCM_FORMAT_PCM ? 16 : 32;
  return PCMFormat{type, rate, channels, PcmFormat_DefaultChannelMask(channels), bits, bits};
}

// `frames` interleaved frames; channel c carries amplitude[c] * sin(2 pi f t).
std::vector<float> cdTone(double hz, uint32_t rate, uint64_t firstFrame, uint32_t frames,
                          const std::vector<float>& amplitude) {
  const size_t channels = amplitude.size();
  std::vector<float> out(frames * channels);
  for (uint32_t i = 0; i < frames; ++i) {
    const double t = double(firstFrame + i) / rate;
    const double v = sin(2.0 * M_PI * fmod(hz * t, 1.0));
    for (size_t c = 0; c < channels; ++c) out[i * channels + c] = float(v * amplitude[c]);
  }
  return out;
}

std::vector<int16_t> cdToInt16(const std::vector<float>& in) {
  std::vector<int16_t> out(in.size());
  Interleave_FloatToInt16(out.data(), in.data(), uint32_t(in.size()), true);
  return out;
}

// Feeds `seconds` of a tone in 10 ms blocks; returns the last estimate.
float cdFeedTone(ClockDrift* drift, const PCMFormat& format, double hz, double seconds,
                 const std::vector<float>& amplitude, int method, uint64_t* position) {
  const uint32_t block = format.sampleRate / 100;
  const uint64_t total = uint64_t(seconds * format.sampleRate);
  float estimate = 0;
  for (uint64_t done = 0; done < total; done += block) {
    const uint32_t frames = uint32_t(std::min<uint64_t>(block, total - done));
    std::vector<float> tone = cdTone(hz, format.sampleRate, *position, frames, amplitude);
    *position += frames;
    if (format.formatType == PCM_FORMAT_PCM) {
      estimate = ClockDrift_Process(drift, cdToInt16(tone).data(), frames, method);
    } else {
      estimate = ClockDrift_Process(drift, tone.data(), frames, method);
    }
  }
  return estimate;
}

}  // namespace

TEST(ClockDrift, PilotToneAt48kHzByBothMethods) {
  struct Case {
    const char* name;
    uint32_t type;
    std::vector<float> amplitude;
    int method;
    double tolerance;
    float pilot = 15000;
  } cases[] = {
      {"fft, float mono", PCM_FORMAT_IEEE_FLOAT, {0.5f}, CLOCKDRIFT_METHOD_FFT, 0.01},
      // The silent channel fails the noise check; the tone's channel is used.
      {"fft, 16-bit stereo with a silent channel", PCM_FORMAT_PCM, {0.0f, 0.5f}, CLOCKDRIFT_METHOD_FFT, 0.01},
      // Zero crossings are interpolated linearly, which needs many samples per
      // period: at 15 kHz (3.2 samples per period) the crossing times scatter
      // by far more than a 0.25 Hz offset, so this method gets a 1 kHz pilot.
      {"zero crossings, float mono", PCM_FORMAT_IEEE_FLOAT, {0.5f}, CLOCKDRIFT_METHOD_ZERO_CROSSING, 0.01, 1000},
      {"zero crossings, 16-bit stereo", PCM_FORMAT_PCM, {0.5f, 0.25f}, CLOCKDRIFT_METHOD_ZERO_CROSSING, 0.01, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PCMFormat format = cdFormat(c.type, 48000, uint32_t(c.amplitude.size()));
    ClockDriftPtr drift(ClockDrift_Create(&format, 10, c.pilot, true));
    ASSERT_TRUE(drift);
    EXPECT_FLOAT_EQ(ClockDrift_GetSampleRate(drift.get()), 48000.0f);
    uint64_t position = 0;
    const double tone = c.pilot + 0.25;
    const float estimate = cdFeedTone(drift.get(), format, tone, 10.0, c.amplitude, c.method, &position);
    EXPECT_NEAR(estimate, tone, c.tolerance);
    EXPECT_NEAR(ClockDrift_GetSampleRate(drift.get()), 48000.0 * tone / c.pilot, 0.05);
  }
}

TEST(ClockDrift, NoPilotReportsNominalRate) {
  const PCMFormat format = cdFormat(PCM_FORMAT_IEEE_FLOAT, 8000, 1);
  // Only the spectrum has a noise check; zero crossings of noise vote anywhere.
  for (int method : {CLOCKDRIFT_METHOD_FFT}) {
    ClockDriftPtr drift(ClockDrift_Create(&format, 10, 1000, true));
    ASSERT_TRUE(drift);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> block(80);
    float estimate = 0;
    for (int i = 0; i < 1000; ++i) {
      for (float& s : block) s = noise(rng);
      estimate = ClockDrift_Process(drift.get(), block.data(), 80, method);
    }
    EXPECT_FLOAT_EQ(estimate, 1000.0f) << method;
    EXPECT_FLOAT_EQ(ClockDrift_GetSampleRate(drift.get()), 8000.0f) << method;
  }
}

TEST(ClockDrift, AnalysisLengthFollowsDuration) {
  // D = trunc(duration + 1) rounded down to tens; the first analysis runs
  // once sampleRate * D frames are in.
  const PCMFormat format = cdFormat(PCM_FORMAT_IEEE_FLOAT, 8000, 1);
  struct Case {
    float duration;
    uint32_t seconds;
  } cases[] = {{9.5f, 10}, {10.0f, 10}, {19.9f, 20}, {29.0f, 30}, {100.0f, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    ClockDriftPtr drift(ClockDrift_Create(&format, c.duration, 1000, true));
    ASSERT_TRUE(drift);
    const uint64_t n = uint64_t(c.seconds) * 8000;
    uint64_t position = 0;
    const float before = cdFeedTone(drift.get(), format, 1000.5, double(n - 1) / 8000, {0.5f},
                                    CLOCKDRIFT_METHOD_FFT, &position);
    EXPECT_FLOAT_EQ(before, 1000.0f);
    const float after = cdFeedTone(drift.get(), format, 1000.5, 1.0 / 8000, {0.5f}, CLOCKDRIFT_METHOD_FFT, &position);
    // The resolution is 1 / (S * D) Hz with S = trunc(100 / D).
    EXPECT_NEAR(after, 1000.5, 1.0 / ((100 / c.seconds) * c.seconds)) << c.seconds;
  }
}

TEST(ClockDrift, FinalOrContinuousAnalysis) {
  const PCMFormat format = cdFormat(PCM_FORMAT_IEEE_FLOAT, 8000, 1);
  for (bool continuous : {false, true}) {
    SCOPED_TRACE(continuous);
    ClockDriftPtr drift(ClockDrift_Create(&format, 10, 1000, continuous));
    ASSERT_TRUE(drift);
    uint64_t position = 0;
    EXPECT_NEAR(cdFeedTone(drift.get(), format, 1000.3, 10.0, {0.5f}, CLOCKDRIFT_METHOD_FFT, &position), 1000.3, 0.01);
    position = 0;
    const float second = cdFeedTone(drift.get(), format, 999.8, 10.0, {0.5f}, CLOCKDRIFT_METHOD_FFT, &position);
    EXPECT_NEAR(second, continuous ? 999.8 : 1000.3, 0.01);
  }
  EXPECT_FLOAT_EQ(ClockDrift_Process(nullptr, nullptr, 0, 1), 0.0f);
  EXPECT_FLOAT_EQ(ClockDrift_GetSampleRate(nullptr), 0.0f);
  ClockDrift_Free(nullptr);
}

TEST(ClockDrift, UnusableSetupsAndOversizedInput) {
  // 22050 Hz * 10 s is no FFT size: no estimator instead of a broken one.
  const PCMFormat odd = cdFormat(PCM_FORMAT_PCM, 22050, 1);
  EXPECT_EQ(ClockDrift_Create(&odd, 10, 15000, true), nullptr);

  // The default 21 kHz pilot lies beyond an 8 kHz recording's spectrum: the
  // analysis stays inside it and reports the nominal values.
  const PCMFormat narrow = cdFormat(PCM_FORMAT_IEEE_FLOAT, 8000, 2);
  ClockDriftPtr beyond(ClockDrift_Create(&narrow, 10, 0, true));
  ASSERT_TRUE(beyond);
  uint64_t position = 0;
  EXPECT_FLOAT_EQ(cdFeedTone(beyond.get(), narrow, 3999.0, 10.0, {0.5f, 0.5f}, CLOCKDRIFT_METHOD_FFT, &position),
                  21000.0f);
  EXPECT_FLOAT_EQ(ClockDrift_GetSampleRate(beyond.get()), 8000.0f);

  // A pilot near the band's edge leaves no room for the refinement window.
  ClockDriftPtr edge(ClockDrift_Create(&narrow, 10, 3999.5f, true));
  ASSERT_TRUE(edge);
  position = 0;
  EXPECT_FLOAT_EQ(cdFeedTone(edge.get(), narrow, 3999.5, 10.0, {0.5f, 0.5f}, CLOCKDRIFT_METHOD_FFT, &position),
                  3999.5f);

  // More frames than the buffer holds in one call: the surplus is dropped.
  const PCMFormat mono = cdFormat(PCM_FORMAT_IEEE_FLOAT, 8000, 1);
  ClockDriftPtr drift(ClockDrift_Create(&mono, 10, 1000, true));
  ASSERT_TRUE(drift);
  const std::vector<float> tone = cdTone(1000.2, 8000, 0, 80000 + 5000, {0.5f});
  EXPECT_NEAR(ClockDrift_Process(drift.get(), tone.data(), 80000 + 5000, CLOCKDRIFT_METHOD_FFT), 1000.2, 0.01);
}

TEST(AudioUtil, QpcTimeReadsTheProcessClock) {
  KZPLAT::ManualClock clock;
  const int64_t ms = QpcTime(QPC_UNIT_MS), us = QpcTime(QPC_UNIT_US), ticks = QpcTime(QPC_UNIT_100NS);
  EXPECT_EQ(QpcTime(7), ticks);  // other units: the raw 100-ns counter
  clock.advanceMs(1500);
  EXPECT_EQ(QpcTime(QPC_UNIT_MS) - ms, 1500);
  EXPECT_EQ(QpcTime(QPC_UNIT_US) - us, 1500000);
  EXPECT_EQ(QpcTime(QPC_UNIT_100NS) - ticks, 15000000);
  EXPECT_EQ(uint64_t(QpcTime(QPC_UNIT_100NS)), KZPLAT::currentTime100ns());
}

TEST(AudioUtil, DeleteDirectoryRecursiveNeverFollowsLinks) {
  namespace fs = std::filesystem;
  KZPLAT::test::TempDir dir("ae-deltree");
  ASSERT_TRUE(dir.ok());
  const std::string root = dir.file("tree");
  const std::string outside = dir.file("outside");
  fs::create_directories(root + "/a/b/c");
  fs::create_directories(outside);
  std::ofstream(root + "/top.txt") << "x";
  std::ofstream(root + "/a/b/c/deep.txt") << "y";
  std::ofstream(outside + "/keep.txt") << "keep";
  fs::create_directory_symlink(outside, root + "/a/link");
  fs::create_symlink(outside + "/keep.txt", root + "/filelink");

  EXPECT_EQ(DeleteDirectoryRecursive(root.c_str()), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
  EXPECT_EQ(KZPLAT::test::readFile(outside + "/keep.txt"), "keep");

  // A link to a directory is not listed as one; nothing behind it goes.
  const std::string link = dir.file("link");
  fs::create_directory_symlink(outside, link);
  EXPECT_EQ(DeleteDirectoryRecursive(link.c_str()), -1);
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  EXPECT_EQ(DeleteDirectoryRecursive(dir.file("missing").c_str()), -1);
  EXPECT_EQ(DeleteDirectoryRecursive((outside + "/keep.txt").c_str()), -1);
}
