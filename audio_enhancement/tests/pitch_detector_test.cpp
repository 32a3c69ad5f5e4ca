#include <gtest/gtest.h>
#include <math.h>

#include <memory>
#include <vector>

#include "audio_enhancement/tests/AeInternals.h"
#include "audio_enhancement/tests/SignalKit.h"

namespace {

struct PitchDetectorDeleter {
  void operator()(PitchDetector* d) const { PitchDetector_Destroy(d); }
};
struct HarmonicityDeleter {
  void operator()(HarmonicityChecker* h) const { Harmonicity_Destroy(h); }
};
using PitchDetectorPtr = std::unique_ptr<PitchDetector, PitchDetectorDeleter>;
using HarmonicityPtr = std::unique_ptr<HarmonicityChecker, HarmonicityDeleter>;

// The copy the digital AGC analyses: the band from 250 to 1800 Hz of the
// signal, through the filter bank at 10 ms frames.
std::vector<float> agcBandCopy(const std::vector<float>& x, uint32_t rate) {
  const uint32_t n = rate / 100;
  const float binHz = float(rate) / float(2 * n);
  float* window = FilterBank_CreateWindow(6 * n, 2);
  std::vector<float> out(x.size(), 0.0f), bins(2 * n + 2);
  {
    aetest::SubbandAnalyzer analysis(n, window);
    FilterBank* synthesis = FilterBank_Create(n, 2 * n, window, 6 * n, false);
    const int32_t low = int32_t(250.0f / binHz), high = int32_t(1800.0f / binHz);
    for (size_t pos = 0; pos + n <= x.size(); pos += n) {
      const float* in = analysis.analyze(x.data() + pos);
      for (int32_t k = 0; k <= int32_t(n); ++k) {
        const bool keep = k >= low && k <= high;
        bins[2 * k] = keep ? in[2 * k] : 0.0f;
        bins[2 * k + 1] = keep ? in[2 * k + 1] : 0.0f;
      }
      FilterBank_Synthesize(synthesis, bins.data(), out.data() + pos);
    }
    FilterBank_Destroy(synthesis);
  }
  AlignedFree(window);
  return out;
}

TEST(PitchDetectorTest, TableRows) {
  struct Case {
    int32_t rateIndex;
    bool not8;
    PitchParams row;
  } cases[] = {
      {0, false, {4000, 32, 64, 8, 48}},      {2, false, {16000, 128, 256, 32, 192}},
      {5, false, {48000, 384, 768, 96, 576}}, {2, true, {16000, 160, 320, 40, 240}},
      {3, true, {24000, 240, 480, 60, 360}},  {5, true, {48000, 480, 960, 120, 720}},
  };
  for (const Case& c : cases) {
    const PitchParams* p = PitchDetector_Params(c.rateIndex, c.not8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->rate, c.row.rate);
    EXPECT_EQ(p->hop, c.row.hop);
    EXPECT_EQ(p->window, c.row.window);
    EXPECT_EQ(p->minLag, c.row.minLag);
    EXPECT_EQ(p->maxLag, c.row.maxLag);
  }
  EXPECT_EQ(PitchDetector_Params(6, true), nullptr);
  EXPECT_EQ(PitchDetector_Create(-1, true), nullptr);
}

// Steady vowels, band-limited as the AGC's copy is, give a pitch in every
// frame once the filter bank and the buffer are filled: within 2 % of F0,
// or of F0 / 2 or F0 / 3. The score of a lag does not favour the shorter
// one, so on a steady vowel a multiple of the period ties with the period
// itself and wins about as often (the harmonicity check compares the pitch
// of six frames); F0 itself is found in a good share of the frames, and
// always where twice the period lies beyond the lag range.
TEST(PitchDetectorTest, FindsVowelPitch) {
  for (int32_t rateIndex : {2, 3}) {
    PitchDetectorPtr d(PitchDetector_Create(rateIndex, true));
    const PitchParams& p = *PitchDetector_GetParams(d.get());
    for (double f0 : {100.0, 150.0, 250.0}) {
      SCOPED_TRACE(::testing::Message() << p.rate << " Hz, F0 " << f0);
      const std::vector<float> x = agcBandCopy(aetest::vowel(uint32_t(p.rate), 0.5, f0, -20.0), uint32_t(p.rate));
      int frames = 0, exact = 0;
      for (size_t pos = 0, frame = 0; pos + size_t(p.hop) <= x.size(); pos += size_t(p.hop), ++frame) {
        float pitch = 0.0f, energy = 0.0f;
        const bool ok = pitch_dect(d.get(), x.data() + pos, &pitch, &energy);
        if (frame < 10) continue;
        ++frames;
        ASSERT_TRUE(ok) << frame;
        bool multiple = false;
        for (double k : {1.0, 2.0, 3.0}) multiple = multiple || fabs(pitch - f0 / k) <= 0.02 * f0 / k;
        EXPECT_TRUE(multiple) << frame << ": " << pitch;
        if (fabs(pitch - f0) <= 0.02 * f0) ++exact;
      }
      const bool octaveOutOfRange = 2.0 * p.rate / f0 >= p.maxLag;
      EXPECT_GE(exact, octaveOutOfRange ? frames : frames / 3);
    }
  }
}

// Below W x 1e-6 there is no pitch, and the energy reported is at least
// the 1e-8 floor scaled to 16 kHz.
TEST(PitchDetectorTest, QuietFramesHaveNoPitch) {
  for (int32_t rateIndex : {2, 3}) {
    PitchDetectorPtr d(PitchDetector_Create(rateIndex, true));
    const PitchParams& p = *PitchDetector_GetParams(d.get());
    // RMS 0.0009: just under the threshold of 1e-6 per sample.
    const std::vector<float> x = aetest::vowel(uint32_t(p.rate), 0.2, 150.0, 20.0 * log10(0.0009));
    float pitch = 1.0f, energy = 0.0f;
    for (size_t pos = 0; pos + size_t(p.hop) <= x.size(); pos += size_t(p.hop)) {
      EXPECT_FALSE(pitch_dect(d.get(), x.data() + pos, &pitch, &energy));
      EXPECT_EQ(pitch, 0.0f);
    }
    const std::vector<float> zeros(size_t(p.hop), 0.0f);
    EXPECT_FALSE(pitch_dect(d.get(), zeros.data(), &pitch, &energy));  // old samples still in the window
    for (int i = 0; i < 8; ++i) pitch_dect(d.get(), zeros.data(), &pitch, &energy);
    EXPECT_FLOAT_EQ(energy, 1e-8f * 16000.0f / float(p.rate));
  }
}

// The check runs on 10 ms frames at 16 kHz with the detector's results.
struct HarmonicityRun {
  PitchDetectorPtr pitch{PitchDetector_Create(2, true)};
  HarmonicityPtr checker{Harmonicity_Create(16000, 10)};
  // Feeds the signal frame by frame; `voicedMask` bit i clears the pitch of
  // frame i (mod 6) when unset. Returns the result of the last frame.
  bool run(const std::vector<float>& x, unsigned voicedMask = 0x3f, const float* forcedPitch = nullptr) {
    bool last = false;
    for (size_t pos = 0, frame = 0; pos + 160 <= x.size(); pos += 160, ++frame) {
      float f = 0.0f, energy = 0.0f;
      pitch_dect(pitch.get(), x.data() + pos, &f, &energy);
      if (forcedPitch) f = *forcedPitch;
      if (!(voicedMask >> (frame % 6) & 1)) f = 0.0f;
      last = Harmonicity_Check(checker.get(), x.data() + pos, f, energy);
    }
    return last;
  }
};

// The spectrum test on vowels, given their true pitch (the detector's own
// results are tested above).
TEST(HarmonicityTest, VowelsAreHarmonic) {
  for (float f0 : {100.0f, 150.0f, 250.0f}) {
    HarmonicityRun r;
    EXPECT_TRUE(r.run(agcBandCopy(aetest::vowel(16000, 0.3, f0, -20.0), 16000), 0x3f, &f0)) << f0;
  }
}

TEST(HarmonicityTest, RejectsTooFewVoicedFramesAndLowPeaks) {
  const std::vector<float> v = agcBandCopy(aetest::vowel(16000, 0.3, 150.0, -20.0), 16000);
  float vowelF0 = 150.0f;
  {
    HarmonicityRun r;
    EXPECT_TRUE(r.run(v, 0x0f, &vowelF0));  // four of six voiced
  }
  {
    HarmonicityRun r;
    EXPECT_FALSE(r.run(v, 0x07, &vowelF0));  // three of six
  }
  {
    // Pitch values that disagree by more than a third.
    HarmonicityRun r;
    float wild = 260.0f;
    EXPECT_FALSE(r.run(v, 0x3f, &wild));
  }
  {
    // The strongest peak at 150 Hz, below the 200 Hz the check wants, with
    // weaker harmonics above it.
    std::vector<float> x = aetest::sine(16000 * 3 / 10, 16000, 150.0, 0.3);
    const std::vector<float> h2 = aetest::sine(x.size(), 16000, 300.0, 0.1);
    const std::vector<float> h3 = aetest::sine(x.size(), 16000, 450.0, 0.05);
    x = aetest::mixed(aetest::mixed(x, h2), h3);
    HarmonicityRun r;
    float f0 = 150.0f;
    EXPECT_FALSE(r.run(x, 0x3f, &f0));
  }
}

}  // namespace
