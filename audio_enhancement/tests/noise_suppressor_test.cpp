#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>

#include <memory>
#include <vector>

#include "audio_enhancement/tests/AeInternals.h"
#include "audio_enhancement/tests/SignalKit.h"
#include "kzplat/tests/AllocationCounter.h"

namespace {

struct NoiseSuppressorDeleter {
  void operator()(NoiseSuppressor* ns) const { NS_Destroy(ns); }
};
using NoiseSuppressorPtr = std::unique_ptr<NoiseSuppressor, NoiseSuppressorDeleter>;

constexpr int32_t kNsBand = 64;

std::vector<float> nsFlatSpectrum(float re, float im) {
  std::vector<float> x(2 * kNsBand);
  for (int32_t i = 0; i < kNsBand; ++i) {
    x[2 * i] = re;
    x[2 * i + 1] = im;
  }
  return x;
}

// Noise alone (the spectrum's power equals the noise estimate) drives the
// prior SNR to zero and the gain to the level's floor; the first frame only
// learns.
TEST(NoiseSuppressorTest, NoiseAloneSettlesAtTheFloor) {
  struct Case {
    uint32_t level;
    float floor;
  } cases[] = {{1, 0.4f}, {2, 0.25f}, {3, 0.1f}, {7, 1.0f}};
  for (const Case& c : cases) {
    NoiseSuppressorPtr ns(NS_Create(48000, 10, kNsBand));
    ASSERT_TRUE(ns);
    NS_SetLevel(ns.get(), c.level);
    EXPECT_FLOAT_EQ(NS_GetFloorGain(ns.get()), c.floor);
    const std::vector<float> noise(kNsBand, 0.25f);  // |0.3 + 0.4i|^2
    std::vector<float> x = nsFlatSpectrum(0.3f, 0.4f);
    NS_Process(ns.get(), x.data(), noise.data());
    EXPECT_EQ(x, nsFlatSpectrum(0.3f, 0.4f)) << "first frame, level " << c.level;
    for (int f = 0; f < 200; ++f) {
      x = nsFlatSpectrum(0.3f, 0.4f);
      NS_Process(ns.get(), x.data(), noise.data());
    }
    for (int32_t i = 0; i < kNsBand; ++i) {
      ASSERT_NEAR(x[2 * i], 0.3f * c.floor, 1e-6f) << c.level;
      ASSERT_NEAR(x[2 * i + 1], 0.4f * c.floor, 1e-6f) << c.level;
    }
  }
}

// Level 0 passes the spectrum and freezes the state: switching back on goes
// on from where it stopped, not from a first frame.
TEST(NoiseSuppressorTest, LevelZeroPassesAndFreezes) {
  NoiseSuppressorPtr ns(NS_Create(16000, 20, kNsBand));
  const std::vector<float> noise(kNsBand, 0.25f);
  std::vector<float> x;
  for (int f = 0; f < 100; ++f) {
    x = nsFlatSpectrum(0.3f, 0.4f);
    NS_Process(ns.get(), x.data(), noise.data());
  }
  NS_SetLevel(ns.get(), 0);
  std::vector<float> loud = nsFlatSpectrum(30.0f, 40.0f);
  NS_Process(ns.get(), loud.data(), noise.data());
  EXPECT_EQ(loud, nsFlatSpectrum(30.0f, 40.0f));
  NS_SetLevel(ns.get(), 2);
  x = nsFlatSpectrum(0.3f, 0.4f);
  NS_Process(ns.get(), x.data(), noise.data());
  EXPECT_NEAR(x[0], 0.3f * 0.25f, 1e-6f);
}

// A bin well above the noise keeps its gain of about 1 halved by the
// smoothing across its suppressed neighbours; bins away from it stay at the
// floor.
TEST(NoiseSuppressorTest, KeepsStrongBins) {
  NoiseSuppressorPtr ns(NS_Create(48000, 10, kNsBand));
  const std::vector<float> noise(kNsBand, 0.25f);
  std::vector<float> x;
  for (int f = 0; f < 100; ++f) {
    x = nsFlatSpectrum(0.3f, 0.4f);
    x[2 * 20] = 30.0f;
    x[2 * 20 + 1] = 40.0f;
    NS_Process(ns.get(), x.data(), noise.data());
  }
  EXPECT_GT(NS_GetGain(ns.get(), 20), 0.5f);
  EXPECT_FLOAT_EQ(NS_GetGain(ns.get(), 5), 0.25f);
}

TEST(NoiseSuppressorTest, RefusesOtherFrameLengths) {
  for (int32_t frameLen : {5, 12, 25}) EXPECT_EQ(NS_Create(48000, frameLen, kNsBand), nullptr) << frameLen;
  for (int32_t frameLen : {8, 10, 16, 20, 30}) {
    NoiseSuppressorPtr ns(NS_Create(48000, frameLen, kNsBand));
    EXPECT_TRUE(ns) << frameLen;
  }
}

// Speech in white, pink and car-like noise through the noise path, beside
// SpeexDSP's preprocessor (denoise only) on the same input. Reports both;
// holds ours to 10 dB of attenuation in the pauses after 3 s and to 3 dB of
// SI-SDR gain at 5 dB SNR in white noise. Our path zeroes the bins outside
// its band (100 Hz - 20 kHz), so its figures are taken against the same
// path with the suppressor bypassed: they measure the suppressor alone.
TEST(NoiseSuppressorQualityTest, SpeechInNoiseBesideSpeex) {
  const uint32_t rate = aetest::kRate, hop = aetest::kHop;
  const double seconds = 10.0, speechDb = -26.0;
  const std::vector<float> clean = aetest::speechLike(rate, seconds, 11, speechDb);
  const size_t from = 3 * rate, to = clean.size() - rate;
  // Pauses: 10 ms frames where the clean speech is 50 dB below its level.
  const double pauseLimit = pow(10.0, (speechDb - 50.0) / 10.0);
  auto pausePower = [&](const std::vector<float>& x, size_t lag) {
    double e = 0.0;
    size_t n = 0;
    for (size_t pos = from; pos + hop <= to; pos += hop) {
      if (aetest::meanPower(clean, pos, pos + hop) > pauseLimit) continue;
      for (size_t i = pos; i < pos + hop; ++i) e += double(x[i + lag]) * x[i + lag];
      n += hop;
    }
    return e / double(std::max<size_t>(n, 1));
  };

  size_t speexLag = 0;
  bool lagKnown = false;
  printf("noise  SNR  | ours: SI-SDR gain, pause att. | speex: SI-SDR gain, pause att. (dB)\n");
  for (const char* kind : {"white", "pink", "car"}) {
    for (double snr : {0.0, 5.0, 10.0, 20.0}) {
      SCOPED_TRACE(::testing::Message() << kind << " at " << snr << " dB");
      const size_t count = clean.size();
      const double noiseDb = speechDb - snr;
      std::vector<float> noise = kind[0] == 'w'   ? aetest::whiteNoise(count, noiseDb, 21)
                                 : kind[0] == 'p' ? aetest::pinkNoise(count, noiseDb, 22)
                                                  : aetest::carNoise(count, rate, noiseDb, 23);
      const std::vector<float> noisy = aetest::mixed(clean, noise);
      aetest::NoiseChain chain(aetest::NoiseChainConfig{});
      ASSERT_TRUE(chain.ok());
      const std::vector<float> ours = chain.run(noisy);
      aetest::NoiseChainConfig bypass;
      bypass.level = 0;
      aetest::NoiseChain bandOnly(bypass);
      const std::vector<float> inBand = bandOnly.run(noisy);
      aetest::SpeexPreprocessHarness speex(rate, hop, true, false);
      const std::vector<float> theirs = speex.run(noisy);
      if (!lagKnown) {
        speexLag = aetest::bestLag(clean, theirs, 2 * hop, from, from + 2 * rate);
        lagKnown = true;
      }
      const size_t ourLag = chain.delay();
      auto shiftedBy = [&](const std::vector<float>& x, size_t lag) {
        return std::vector<float>(x.begin() + long(lag), x.end());
      };
      const double oursGain = aetest::siSdrDb(clean, shiftedBy(ours, ourLag), from, to) -
                              aetest::siSdrDb(clean, shiftedBy(inBand, ourLag), from, to);
      const double theirsGain =
          aetest::siSdrDb(clean, shiftedBy(theirs, speexLag), from, to) - aetest::siSdrDb(clean, noisy, from, to);
      const double oursAtt = 10.0 * log10(pausePower(inBand, ourLag) / pausePower(ours, ourLag));
      const double theirsAtt = 10.0 * log10(pausePower(noisy, 0) / pausePower(theirs, speexLag));
      printf("%-5s %4.0f  | %6.1f %6.1f | %6.1f %6.1f\n", kind, snr, oursGain, oursAtt, theirsGain, theirsAtt);
      EXPECT_GE(oursAtt, 10.0);
      if (kind[0] == 'w' && snr == 5.0) {
        EXPECT_GE(oursGain, 3.0);
      }
    }
  }
}

// The noise path with noise control, the digital AGC with its pitch tests,
// the howling detector and the best-microphone selector allocate nothing
// per frame.
TEST(NoiseSuppressorTest, StagesAllocateNothingPerFrame) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  const std::vector<float> in = aetest::speechLike(aetest::kRate, 1.0, 71);
  aetest::NoiseChainConfig config;
  config.noiseControl = true;
  aetest::NoiseChain noise(config);
  aetest::AgcChain agc(aetest::kRate, 10);
  HowlingDetector* hd = HD_Create(10, 2 * aetest::kHop, 50.0f, aetest::kLowBin, aetest::kHighBin);
  MicSelector* sel = nullptr;
  ASSERT_EQ(MicSel_Create(&sel, 2, -1, 2, aetest::kRate, aetest::kHop, aetest::kHighBin - aetest::kLowBin,
                          aetest::kLowBin),
            S_OK);
  ASSERT_TRUE(noise.ok() && agc.ok() && hd);
  std::vector<float> out(aetest::kHop), spectrum(2 * aetest::kHop + 2, 0.01f), main(spectrum.size());
  const float* spectra[2] = {spectrum.data(), spectrum.data()};
  const float energies[2] = {1e-2f, 2e-2f}, noiseEnergies[2] = {1e-6f, 1e-6f};
  const uint64_t allocations = KZPLAT::test::allocationsOnThisThreadDuring([&] {
    for (size_t pos = 0; pos + aetest::kHop <= in.size(); pos += aetest::kHop) {
      noise.processFrame(in.data() + pos, out.data());
      agc.processFrame(in.data() + pos, out.data());
      HD_Process(hd, spectrum.data());
      MicSel_Select(sel, spectra, main.data(), energies, noiseEnergies, true);
    }
  });
  EXPECT_EQ(allocations, 0u);
  MicSel_Destroy(sel);
  HD_Destroy(hd);
}

}  // namespace
