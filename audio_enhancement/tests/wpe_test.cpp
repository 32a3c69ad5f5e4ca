/*
 * Runs the WPE filter on synthetic array spectra and checks its argument limits, its output
 * values, and the gain it brings on reverberant speech. The signals are rendered in the time
 * domain and turned into frames by arraySpectra, then passed one at a time to a small wrapper that
 * owns the state. The filter keeps history between calls, so frames must arrive in time order and
 * each case starts with a fresh wrapper. Several tests compare floats exactly, relying on
 * unfiltered bins being the input times the single-precision constant 1.414f.
 */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <vector>

#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/FilterBank.h"
#include "audio_enhancement/source/Wpe.h"
#include "audio_enhancement/tests/ArraySignals.h"
#include "audio_enhancement/tests/SignalKit.h"

namespace {

constexpr int32_t kWpeN = 480;
constexpr int32_t kWpeBinsTotal = kWpeN + 1;
constexpr int32_t kWpeLow = 2, kWpeE = 398;

// Indexed by frame, then channel, then float; a channel holds 2 * 481 = 962 floats, with bin k's
// pair at 2k and 2k + 1.
typedef std::vector<std::vector<std::vector<float>>> Frames;

// Owns one WpeState from construction to destruction. A refused creation is only a non-fatal
// failure here, so use it with arguments that WPE_Create accepts.
struct Wpe {
  WpeState* s = nullptr;
  bool multi;
  Wpe(int32_t channels, bool multiOutput, bool parallel = false) : multi(multiOutput) {
    EXPECT_EQ(WPE_Create(&s, channels, kWpeN, kWpeLow, kWpeE, 48000, parallel, 4, multiOutput), S_OK);
  }
  ~Wpe() { WPE_Destroy(s); }
  // One frame; returns the outputs (one in single-channel mode).
  std::vector<std::vector<float>> run(const std::vector<std::vector<float>>& frame) {
    std::vector<std::vector<float>> out(multi ? frame.size() : 1, std::vector<float>(2 * kWpeBinsTotal));
    // These pointers refer into frame and out, so neither may be resized before the call below
    // returns. Single mode still hands over every channel but writes just o[0].
    std::vector<const float*> in;
    std::vector<float*> o;
    for (const auto& m : frame) in.push_back(m.data());
    for (auto& m : out) o.push_back(m.data());
    if (multi) {
      WPE_ProcessMulti(s, in.data(), o.data(), kWpeBinsTotal);
    } else {
      WPE_ProcessSingle(s, in.data(), o[0], kWpeBinsTotal);
    }
    return out;
  }
};

// Noise and room seeds are offset by the channel index, so each microphone gets its own noise
// through its own room; with seed 21 and four channels they are 21 to 24 and 31 to 34.
Frames noiseFrames(int32_t channels, double seconds, uint32_t seed) {
  std::vector<std::vector<float>> mics;
  for (int32_t c = 0; c < channels; ++c) {
    mics.push_back(aetest::convolve(aetest::whiteNoise(size_t(seconds * 48000), -30, seed + c),
                                    aetest::roomResponse(48000, 2, 300, seed + 10 + c)));
  }
  return aetest::arraySpectra(mics, kWpeN);
}

TEST(Wpe, CreationTakesOneTwoOrFourChannelsAndTheWholeBand) {
  // Each row breaks one limit. For example, 400 + 156 = 556 runs past the 481 bins, while 155 is
  // refused even from bin 2, where it would fit.
  const struct {
    int32_t channels, lowBin, e, workers;
  } refused[] = {{3, 2, 398, 4}, {0, 2, 398, 4}, {8, 2, 398, 4}, {1, 2, 155, 4}, {1, 400, 156, 4}, {1, 2, 398, 0}};
  for (const auto& r : refused) {
    WpeState* s = nullptr;
    EXPECT_EQ(WPE_Create(&s, r.channels, kWpeN, r.lowBin, r.e, 48000, true, r.workers, false), E_INVALIDARG)
        << r.channels << " " << r.lowBin << " " << r.e << " " << r.workers;
    EXPECT_EQ(s, nullptr);
  }
  // The edges stay the same while the filters shorten as channels are added. The longest filter
  // plus one frame gives the history in the next test: 47 + 1 = 48, 31 + 1 = 32, 19 + 1 = 20.
  const struct {
    int32_t channels, edges[3], taps[4];
  } bands[] = {{1, {17, 37, 77}, {47, 39, 31, 15}}, {2, {17, 37, 77}, {31, 23, 15, 7}}, {4, {17, 37, 77}, {19, 19, 11, 3}}};
  for (const auto& b : bands) {
    Wpe wpe(b.channels, true);
    int32_t edges[3], taps[4];
    WPE_GetBands(wpe.s, edges, taps);
    EXPECT_EQ(std::vector<int32_t>(edges, edges + 3), std::vector<int32_t>(b.edges, b.edges + 3));
    EXPECT_EQ(std::vector<int32_t>(taps, taps + 4), std::vector<int32_t>(b.taps, b.taps + 4));
  }
}

// Bins that must leave as 1.414 x input once the filter runs, per mode:
// relative to lowBin, [first, last] changed; everything else scaled only.
TEST(Wpe, HistoryWarmUpThenOnlyTheFilteredBinsChange) {
  const struct {
    int32_t channels;
    bool multi;
    int32_t history;
    int32_t lastChanged;  // relative to lowBin: bands with a filter end here
  } cases[] = {{1, false, 48, 77}, {1, true, 48, 155}, {2, true, 32, 76}, {4, true, 20, 76}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << (c.multi ? "multi" : "single"));
    Wpe wpe(c.channels, c.multi);
    const Frames frames = noiseFrames(c.channels, 1.5, 21);
    std::vector<int> changed(kWpeBinsTotal, 0);
    for (size_t f = 0; f < frames.size(); ++f) {
      const auto out = wpe.run(frames[f]);
      for (size_t o = 0; o < out.size(); ++o) {
        const float* in = frames[f][o].data();
        // Until the history is full the input must come back bit for bit, without the 1.414 gain.
        // With a history of 48, frames 0 to 46 are copies and frame 47 is the first one scaled.
        if (int32_t(f) < c.history - 1) {
          ASSERT_EQ(memcmp(out[o].data(), in, sizeof(float) * 2 * kWpeBinsTotal), 0) << f;
          continue;
        }
        for (int32_t k = 0; k < kWpeBinsTotal; ++k) {
          const bool scaledOnly = out[o][2 * k] == 1.414f * in[2 * k] && out[o][2 * k + 1] == 1.414f * in[2 * k + 1];
          // Counts over all frames and outputs, so a filtered bin passes if it differs once,
          // whereas a bin outside the range must match every time.
          changed[k] += !scaledOnly;
        }
      }
    }
    for (int32_t k = 0; k < kWpeBinsTotal; ++k) {
      const int32_t i = k - kWpeLow;
      if (i >= 0 && i <= c.lastChanged) {
        EXPECT_GT(changed[k], 0) << k;
      } else {
        EXPECT_EQ(changed[k], 0) << k;
      }
    }
  }
}

// After a mute the filters' history is digital silence: until speech
// reaches the predicting frames again, every bin leaves as the scaled input,
// as the full update gives for a zero history.
TEST(Wpe, SilentHistoryPassesTheBinsScaled) {
  const Frames noise = noiseFrames(1, 1.5, 31);
  const std::vector<std::vector<float>> silence(1, std::vector<float>(2 * kWpeBinsTotal, 0.0f));
  Wpe wpe(1, true);
  for (const auto& frame : noise) wpe.run(frame);  // the filters have learnt
  // 60 frames outlast the 48-frame history, so nothing of the earlier noise is left for the
  // filters to predict from.
  for (int f = 0; f < 60; ++f) wpe.run(silence);
  for (int f = 0; f < 8; ++f) {  // the prediction starts 8 frames back
    const auto out = wpe.run(noise[size_t(f)]);
    for (int32_t k = 0; k < 2 * kWpeBinsTotal; ++k) ASSERT_EQ(out[0][k], 1.414f * noise[size_t(f)][0][k]) << f << " " << k;
  }
  // Eight frames back from this one is noise[0], the first non-silent frame the prediction can
  // reach.
  const auto later = wpe.run(noise[8]);
  int changed = 0;
  for (int32_t k = 0; k < 2 * kWpeBinsTotal; ++k) changed += later[0][k] != 1.414f * noise[8][0][k];
  EXPECT_GT(changed, 0) << "the filters predict again once speech is in the history";
}

TEST(Wpe, ParallelEqualsSerial) {
  for (int32_t channels : {1, 2, 4}) {
    for (bool multi : {false, true}) {
      SCOPED_TRACE(testing::Message() << channels << " channels, " << (multi ? "multi" : "single"));
      Wpe serial(channels, multi, false), parallel(channels, multi, true);
      const Frames frames = noiseFrames(channels, 1.0, 5);
      for (size_t f = 0; f < frames.size(); ++f) {
        const auto a = serial.run(frames[f]), b = parallel.run(frames[f]);
        // Exact equality over the whole run: the state carries over, so a small difference in one
        // update could show up only frames later.
        for (size_t o = 0; o < a.size(); ++o) ASSERT_EQ(a[o], b[o]) << f;
      }
    }
  }
}

// Band-limited to the filtered bins (lowBin ... lowBin + 77), resynthesised.
std::vector<float> bandSignal(const std::vector<std::vector<float>>& spectra) {
  float* window = FilterBank_CreateWindow(6 * kWpeN, 2);
  FilterBank* bank = FilterBank_Create(kWpeN, 2 * kWpeN, window, 6 * kWpeN, false);
  std::vector<float> out(spectra.size() * kWpeN), bins(2 * kWpeBinsTotal);
  for (size_t f = 0; f < spectra.size(); ++f) {
    std::fill(bins.begin(), bins.end(), 0.0f);
    // Copies 78 bins, floats 4 to 159; the rest stay zero so that bins the filter leaves alone do
    // not dilute the score.
    std::copy(spectra[f].begin() + 2 * kWpeLow, spectra[f].begin() + 2 * (kWpeLow + 78), bins.begin() + 2 * kWpeLow);
    FilterBank_Synthesize(bank, bins.data(), out.data() + f * kWpeN);
  }
  FilterBank_Destroy(bank);
  // Freed after the bank that was created with it; keep this order.
  AlignedFree(window);
  return out;
}

TEST(Wpe, ReverberantTalkerGainsAgainstTheEarlyPart) {
  const std::vector<float> speech = aetest::speechLike(48000, 20.0, 17);
  const std::vector<float> room = aetest::roomResponse(48000, 3, 600, 23);
  const size_t early = size_t(0.050 * 48000);
  // The first 50 ms, 2400 samples, count as wanted sound; the gain measures how much of the later
  // reverberation is removed.
  const std::vector<float> roomEarly(room.begin(), room.begin() + early);
  const std::vector<float> mic = aetest::convolve(speech, room);
  const Frames micFrames = aetest::arraySpectra({mic}, kWpeN);
  const Frames earlyFrames = aetest::arraySpectra({aetest::convolve(speech, roomEarly)}, kWpeN);
  Wpe wpe(1, false);
  std::vector<std::vector<float>> in, out, ref;
  for (size_t f = 0; f < micFrames.size(); ++f) {
    in.push_back(micFrames[f][0]);
    out.push_back(wpe.run(micFrames[f])[0]);
    ref.push_back(earlyFrames[f][0]);
  }
  // All three go through the same synthesis, so its delay and band limit affect them alike.
  const std::vector<float> reference = bandSignal(ref), before = bandSignal(in), after = bandSignal(out);
  // The first ten seconds are left out to give the filter time to adapt.
  const size_t from = 10 * 48000, to = reference.size();
  const double gain = aetest::siSdrDb(reference, after, from, to) - aetest::siSdrDb(reference, before, from, to);
  EXPECT_GE(gain, 1.0);
  RecordProperty("si_sdr_gain_db", std::to_string(gain));
}

TEST(Wpe, TenMinutesOfSpeechAndMutedSilenceStayFinite) {
  // Speech with its pauses, then eight minutes of digital silence (a muted
  // microphone), then speech again.
  const Frames speech = aetest::arraySpectra({aetest::speechLike(48000, 20.0, 29)}, kWpeN);
  const std::vector<std::vector<float>> silence(1, std::vector<float>(2 * kWpeBinsTotal, 0.0f));
  Wpe wpe(1, false);
  // At 480 samples a frame, 60000 frames are 600 s; the mute covers frames 4000 to 51999, which is
  // 480 s.
  const size_t total = 60000;
  size_t bad = 0;
  for (size_t f = 0; f < total; ++f) {
    const bool muted = f >= 4000 && f < 52000;
    const auto out = wpe.run(muted ? silence : speech[f % speech.size()]);
    for (float v : out[0]) bad += !std::isfinite(v);
  }
  EXPECT_EQ(bad, 0u);
}

}  // namespace
