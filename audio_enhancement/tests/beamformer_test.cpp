/*
 * Exercises two microphone-array beamformers on interleaved complex spectra: one averages its
 * microphones, the other chooses one of six beams. Hand-made spectra pin down averaged magnitudes,
 * steering weights and the exact frame counts of switches and holds, while the last test uses
 * simulated array captures. The switching beamformer also receives a longer stretch of time signal
 * per microphone, whose voicing decides whether a switch may start. Its beam state builds up over
 * successive calls, so each scenario starts from a fresh instance and the number and order of
 * frames matter.
 */
#include <gtest/gtest.h>
#include <math.h>

#include <complex>
#include <random>
#include <vector>

#include "audio_enhancement/source/Beamformer.h"
#include "audio_enhancement/tests/AeLogCapture.h"
#include "audio_enhancement/tests/ArraySignals.h"
#include "audio_enhancement/tests/SignalKit.h"

namespace {

constexpr int32_t kBfN = 480;
// A real transform of 2 x 480 samples has 481 distinct bins, counting both DC and the Nyquist
// frequency.
constexpr int32_t kBfBins = kBfN + 1;
// First processed bin and the number of processed bins, not an end index: 2 and 398 cover bins 2
// ... 399.
constexpr int32_t kBfLow = 2, kBfE = 398;
// Follows from the rate and the frame length, 48000 / (2 x 480) = 50, so it has to change together
// with them.
constexpr float kBfBinHz = 50.0f;

std::vector<float> randomSpectrum(std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> x(2 * kBfBins);
  for (float& v : x) v = d(rng);
  return x;
}

TEST(PhaseAlignBeamformer, AveragesMagnitudesWithThePhaseOfTheFirstMicrophone) {
  PhaseAlignBeamformer* bf = nullptr;
  ASSERT_EQ(BF0_Create(&bf, 3, kBfN, kBfE, kBfLow), S_OK);
  std::mt19937 rng(3);
  for (bool identical : {true, false}) {
    SCOPED_TRACE(identical ? "identical" : "different");
    std::vector<float> x0 = randomSpectrum(rng);
    std::vector<float> x1 = identical ? x0 : randomSpectrum(rng);
    std::vector<float> x2 = identical ? x0 : randomSpectrum(rng);
    // The output overwrites x0, so the expected values need a copy taken before the call.
    const std::vector<float> original = x0;
    const float* spectra[3] = {x0.data(), x1.data(), x2.data()};
    BF0_Process(bf, spectra, x0.data());  // in place on the first microphone
    for (int32_t k = 0; k < kBfBins; ++k) {
      const std::complex<float> in(original[2 * k], original[2 * k + 1]), out(x0[2 * k], x0[2 * k + 1]);
      // Bins outside the processed band must pass through from the first microphone; with
      // identical inputs the average equals the input, so there the whole spectrum must come back
      // unchanged.
      if (k < kBfLow || k >= kBfLow + kBfE || identical) {
        ASSERT_NEAR(std::abs(out - in), 0.0f, 1e-5f * (1.0f + std::abs(in))) << k;
        continue;
      }
      const float mean = (std::abs(in) + std::hypot(x1[2 * k], x1[2 * k + 1]) + std::hypot(x2[2 * k], x2[2 * k + 1])) / 3;
      ASSERT_NEAR(std::abs(out), mean, 1e-4f * (1.0f + mean)) << k;
      // Multiplying by the conjugate leaves the phase difference as the argument, which avoids a
      // false 2 pi jump when both phases lie near +-pi.
      ASSERT_NEAR(std::arg(out * std::conj(in)), 0.0f, 1e-3f) << k;
    }
  }
  BF0_Destroy(bf);
}

TEST(SwitchedBeamformer, CreationTakesSixMicrophonesAndKnownTypes) {
  SwitchedBeamformer* bf = nullptr;
  for (int32_t mics : {1, 5, 7, 8}) {
    EXPECT_EQ(BF1_Create(&bf, mics, kBfN, kBfE, kBfLow, 48000, kBfBinHz), E_INVALIDARG) << mics;
    EXPECT_EQ(bf, nullptr);
  }
  aetest::AeLogCapture log;
  PhaseAlignBeamformer* bf0 = nullptr;
  EXPECT_EQ(Beamformer_CreateOfType(2, 6, kBfN, kBfE, kBfLow, 48000, kBfBinHz, &bf0, &bf), E_INVALIDARG);
  EXPECT_TRUE(log.contains("2:Beamforming: not supported type 2"));
  EXPECT_FALSE(log.contains("create beamforming instance"));
  EXPECT_EQ(bf0, nullptr);
  EXPECT_EQ(bf, nullptr);
  // Type 1 fills only the last pointer; the phase-align one must stay null.
  ASSERT_EQ(Beamformer_CreateOfType(1, 6, kBfN, kBfE, kBfLow, 48000, kBfBinHz, &bf0, &bf), S_OK);
  EXPECT_TRUE(log.contains("1:Beamforming: create beamforming instance, type 1"));
  EXPECT_EQ(bf0, nullptr);
  ASSERT_NE(bf, nullptr);
  BF1_Destroy(bf);
}

TEST(SwitchedBeamformer, SteeringTableKeepsTunedRowsAndConjugateSymmetry) {
  SwitchedBeamformer* bf = nullptr;
  ASSERT_EQ(BF1_Create(&bf, 6, kBfN, kBfE, kBfLow, 48000, kBfBinHz), S_OK);
  const struct {
    int32_t row;
    // Real and imaginary parts of the first three microphones; the other three are checked below
    // as their conjugates.
    float w[6];
  } tuned[] = {
      {1, {0.0087f, 1.3536f, 0.0940f, -0.3787f, 0.0854f, -1.7344f}},
      {2, {-0.0132f, 0.9782f, 0.2491f, -0.8223f, 0.0127f, -1.8178f}},
      {60, {1.2926f, 0.0160f, 1.2769f, -0.0465f, 1.2518f, -0.3593f}},
      {120, {-0.1111f, 0.0694f, -0.1862f, -0.0452f, 0.1385f, -0.2081f}},
  };
  float w[12];
  for (const auto& t : tuned) {
    ASSERT_TRUE(BF1_GetSteeringRow(bf, t.row, w));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(w[i], t.w[i]) << t.row;
  }
  ASSERT_TRUE(BF1_GetSteeringRow(bf, 0, w));
  for (float v : w) EXPECT_EQ(v, 0.0f);
  for (int32_t row = 1; row <= 240; ++row) {
    ASSERT_TRUE(BF1_GetSteeringRow(bf, row, w));
    for (int m = 0; m < 3; ++m) {
      ASSERT_TRUE(std::isfinite(w[2 * m]) && std::isfinite(w[2 * m + 1]));
      ASSERT_EQ(w[2 * (m + 3)], w[2 * m]) << row;
      ASSERT_EQ(w[2 * (m + 3) + 1], -w[2 * m + 1]) << row;
    }
  }
  // Rows run from 0 to 240, so 241 is the first index refused.
  EXPECT_FALSE(BF1_GetSteeringRow(bf, 241, w));
  BF1_Destroy(bf);
}

// Spectra whose beam energies are set directly: above 3 kHz each beam takes
// its own microphone, so energy placed in bins 60 ... 120 of microphone k is
// beam k's. The voice check reads a 200 Hz pulse train (voiced) or silence.
struct SwitchingRig {
  SwitchedBeamformer* bf = nullptr;
  std::vector<std::vector<float>> spectra{6, std::vector<float>(2 * kBfBins)};
  std::vector<float> voiced = std::vector<float>(6 * kBfN), silent = std::vector<float>(6 * kBfN);
  SwitchingRig() {
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(BF1_Create(&bf, 6, kBfN, kBfE, kBfLow, 48000, kBfBinHz), S_OK);
    for (size_t i = 0; i < voiced.size(); i += 240) voiced[i] = 1.0f;
  }
  ~SwitchingRig() { BF1_Destroy(bf); }
  // One frame with per-beam energies (each spread evenly over 61 bins).
  int32_t frame(const std::vector<float>& energy, bool isVoiced) {
    float* s[6];
    const float* t[6];
    for (int k = 0; k < 6; ++k) {
      // The beamformer gets writable pointers, so the spectra are rebuilt for each frame and
      // nothing it writes can leak into the next.
      std::fill(spectra[k].begin(), spectra[k].end(), 0.0f);
      // Purely real bins whose squares add up to the requested energy: for 1.0, 61 bins of 1 / 61
      // each.
      for (int32_t i = 60; i <= 120; ++i) spectra[k][2 * i] = sqrtf(energy[k] / 61.0f);
      s[k] = spectra[k].data();
      t[k] = isVoiced ? voiced.data() : silent.data();
    }
    return BF1_Process(bf, s, t);
  }
};

TEST(SwitchedBeamformer, LeaderIsTakenOnItsNinthVoicedFrame) {
  // Beam 0 is what a new instance reports, so a switch to it could not be observed.
  for (int32_t beam = 1; beam < 6; ++beam) {
    SCOPED_TRACE(beam);
    SwitchingRig rig;
    std::vector<float> energy(6, 0.01f);
    energy[beam] = 1.0f;
    // The voice check starts on the fourth frame: frames 3 ... 11 are the
    // nine voiced ones.
    for (int f = 0; f < 11; ++f) ASSERT_EQ(rig.frame(energy, true), 0) << f;
    EXPECT_EQ(rig.frame(energy, true), beam);
    EXPECT_EQ(BF1_GetHoldCountdown(rig.bf), 40);
    // The same leader keeps collecting hits, 9 + 4 = 13, and the hold grows to 60 instead of
    // running down from 40 to 36.
    for (int f = 0; f < 4; ++f) rig.frame(energy, true);
    EXPECT_EQ(BF1_GetHoldCountdown(rig.bf), 60);  // thirteen hits
    // Unvoiced frames never start a switch.
    SwitchingRig quiet;
    for (int f = 0; f < 100; ++f) ASSERT_EQ(quiet.frame(energy, false), 0);
  }
}

TEST(SwitchedBeamformer, DuringAHoldOnlyABeamEightTimesStrongerTakesOver) {
  const struct {
    const char* name;
    float oldBeamEnergy;  // of beam 2 once the talker has moved to beam 4
    bool takesOverDuringHold;
  } cases[] = {{"three times stronger", 0.3f, false}, {"a hundred times stronger", 0.01f, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchingRig rig;
    std::vector<float> energy(6, 0.01f);
    energy[2] = 1.0f;
    for (int f = 0; f < 100; ++f) rig.frame(energy, true);
    ASSERT_EQ(BF1_GetCurrentBeam(rig.bf), 2);
    ASSERT_EQ(BF1_GetHoldCountdown(rig.bf), 60);
    energy[2] = c.oldBeamEnergy;
    energy[4] = 1.0f;
    int switchFrame = -1, countdownBefore = 0;
    for (int f = 0; f < 120 && switchFrame < 0; ++f) {
      // Read before the frame is processed, since a switch sets a new hold and would hide how much
      // of the old one was left.
      const int32_t before = BF1_GetHoldCountdown(rig.bf);
      int32_t hold = 0;
      if (rig.frame(energy, true) == 4) {
        switchFrame = f;
        countdownBefore = before;
        EXPECT_EQ(BF1_GetCandidate(rig.bf, &hold), 4);
      }
    }
    ASSERT_GE(switchFrame, 0);
    if (c.takesOverDuringHold) {
      EXPECT_GT(countdownBefore, 1);
      EXPECT_LT(switchFrame, 30);  // as soon as its smoothed energy is eight times the old beam's
    } else {
      EXPECT_LE(countdownBefore, 1);
      // Counting down one per frame from 60, the hold reads 1 just before frame 59, the earliest
      // switch allowed here.
      EXPECT_GE(switchFrame, 59);
    }
  }
}

TEST(SwitchedBeamformer, TalkerTowardsAMicrophoneWinsItsBeam) {
  const aetest::ArrayGeometry array = aetest::ArrayGeometry::circle(6, 0.040);
  const std::vector<float> speech = aetest::speechLike(48000, 4.0, 11);
  for (int32_t beam = 0; beam < 6; ++beam) {
    SCOPED_TRACE(beam);
    std::vector<std::vector<float>> mics = aetest::arrayCapture(speech, array, 60.0 * beam, 48000);
    aetest::addArrayNoise(mics, -70.0, 40);
    const auto frames = aetest::arraySpectra(mics, kBfN);
    SwitchedBeamformer* bf = nullptr;
    ASSERT_EQ(BF1_Create(&bf, 6, kBfN, kBfE, kBfLow, 48000, kBfBinHz), S_OK);
    std::vector<int> chosen(6, 0);
    // The time window spans six frames and ends with frame f, so frame 5 is the first with a full
    // history.
    for (size_t f = 5; f < frames.size(); ++f) {
      // A copy, because processing takes writable spectra and the captured frames are const.
      std::vector<std::vector<float>> spectra = frames[f];
      float* s[6];
      const float* t[6];
      for (int m = 0; m < 6; ++m) {
        s[m] = spectra[m].data();
        t[m] = mics[m].data() + (f - 5) * kBfN;
      }
      const int32_t current = BF1_Process(bf, s, t);
      // The first 200 frames, 2 s at 10 ms each, are left out so the choice can settle.
      if (f >= 200) ++chosen[current];
    }
    BF1_Destroy(bf);
    EXPECT_EQ(std::max_element(chosen.begin(), chosen.end()) - chosen.begin(), beam);
    EXPECT_GT(chosen[beam], 0.9 * (frames.size() - 200));
  }
}

}  // namespace
