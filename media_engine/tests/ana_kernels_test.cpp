// The fixed-point signal kernels: integer helpers, the random vector and
// Expand, Merge and the two time stretches on a 200 Hz tone at 48 kHz
// (a period of 240 samples).

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "media_engine/src/ana/Expand.h"
#include "media_engine/src/ana/Merge.h"
#include "media_engine/src/ana/PcmBuffer.h"
#include "media_engine/src/ana/SignalKernels.h"
#include "media_engine/src/ana/TimeStretch.h"

namespace {

constexpr double kAnaPi = 3.14159265358979323846;

std::vector<int16_t> anaTone(size_t n, double amplitude, size_t phase = 0) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = int16_t(std::lround(amplitude * std::sin(2 * kAnaPi * double(i + phase) / 240.0)));
  return v;
}

int anaMaxStep(const int16_t* x, size_t n) {
  int m = 0;
  for (size_t i = 1; i < n; ++i) m = std::max(m, std::abs(int(x[i]) - int(x[i - 1])));
  return m;
}

TEST(AnaSignalKernelsTest, IntegerHelpers) {
  EXPECT_EQ(ANA::normBits32(0), 0);
  EXPECT_EQ(ANA::normBits32(1), 30);
  EXPECT_EQ(ANA::normBits32(-1), 31);
  EXPECT_EQ(ANA::normBits32(INT32_MAX), 0);
  EXPECT_EQ(ANA::normBits32(32767), 16);
  EXPECT_EQ(ANA::isqrt32(0), 0u);
  EXPECT_EQ(ANA::isqrt32(99), 9u);
  EXPECT_EQ(ANA::isqrt32(0xFFFFFFFFu), 65535u);
  EXPECT_EQ(ANA::div32By16(1000, 0), INT32_MAX);
  EXPECT_EQ(ANA::div32By16(-1000, 7), -142);
  const int16_t x[] = {3, -32768, 9, 9};
  EXPECT_EQ(ANA::maxAbs16(x, 4), 32767);
  EXPECT_EQ(ANA::maxAbs16(x, 0), -1);
  EXPECT_EQ(ANA::argMax16(x, 4), 2);
  EXPECT_EQ(ANA::argMax16(x, 0), -1);
  const int32_t y[] = {INT32_MIN, 5};
  EXPECT_EQ(ANA::maxAbs32(y, 2), INT32_MAX);
  // Half of 2^30 in Q31 is 2^30: num / den = 0.5.
  EXPECT_EQ(ANA::div32By32HiLow(1 << 29, int16_t(1 << 14), 0), 1 << 30);
  EXPECT_EQ(ANA::sat16(40000), 32767);
}

// Full-scale input used to overflow the 32-bit sums; the results now
// saturate, and in-range sums are unchanged.
TEST(AnaSignalKernelsTest, FullScaleSumsSaturate) {
  const std::vector<int16_t> full(64, -32768);
  EXPECT_EQ(ANA::dotScaled(full.data(), full.data(), 64, 0), INT32_MAX);
  EXPECT_EQ(ANA::dotScaled(full.data(), full.data(), 64, 6), 64 * (1 << 24));
  const std::vector<int16_t> small = {1000, -2000, 3000};
  EXPECT_EQ(ANA::dotScaled(small.data(), small.data(), 3, 0), 14000000);
  int32_t corr[2];
  std::vector<int16_t> padded(65, -32768);
  ANA::crossCorr(corr, full.data(), padded.data(), 64, 2, 0, 1);
  EXPECT_EQ(corr[0], INT32_MAX);
  EXPECT_EQ(corr[1], INT32_MAX);
  int16_t out[4];
  const int16_t pos[4] = {32767, 32767, 32767, 32767};
  ANA::scaleAddRound(pos, 32767, pos, 32767, 14, out, 4);
  EXPECT_EQ(out[0], 32767);
  const int16_t coef[7] = {32767, 32767, 32767, 32767, 32767, 32767, 32767};
  std::vector<int16_t> firIn(10, 32767);
  ANA::firQ12(firIn.data() + 6, out, coef, 7, 4);
  EXPECT_EQ(out[3], 32767);
}

TEST(AnaSignalKernelsTest, TablesAndRandomVector) {
  const int16_t first[8] = {2680, 5532, 441, 5520, 16170, -5146, -1024, -8733};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(ANA::kRandomTable[i], first[i]);
  EXPECT_EQ(std::accumulate(ANA::kRandomTable, ANA::kRandomTable + 256, 0), 0);
  ANA::RandomVector random;
  int16_t out[3];
  random.generate(3, out);
  EXPECT_EQ(out[0], ANA::kRandomTable[778 % 256]);
  EXPECT_EQ(out[2], ANA::kRandomTable[780 % 256]);
  random.increaseIncrement(255);
  EXPECT_EQ(random.increment(), 0);
  const ANA::DownsampleTable* t = ANA::downsampleTableFor(48000);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->factor, 12);
  EXPECT_EQ(ANA::downsampleTableFor(44100), nullptr);
  int16_t d[4];
  EXPECT_EQ(ANA::downsampleTo4k(out, 3, 4, 44100, false, d), -1);
}

TEST(AnaSignalKernelsTest, ParabolicFitAndPeaks) {
  const int16_t symmetric[3] = {100, 200, 100};
  int index = 5;
  int16_t value = 0;
  ANA::parabolicFit(symmetric, 6, &index, &value);
  EXPECT_EQ(index, 60);
  EXPECT_EQ(value, 200);
  // A vertex a third of the way towards the right neighbour moves right.
  const int16_t skewed[3] = {100, 200, 180};
  index = 5;
  ANA::parabolicFit(skewed, 6, &index, &value);
  EXPECT_GT(index, 60);
  EXPECT_LT(index, 66);
  EXPECT_GE(value, 200);

  int16_t x[12] = {0, 1, 5, 9, 5, 1, 0, 3, 7, 3, 0, 0};
  int idx[2];
  int16_t val[2];
  ANA::peakDetect(x, 11, 2, 1, idx, val);
  EXPECT_EQ(idx[0], 6);
  EXPECT_EQ(idx[1], 16);
}

class AnaExpandTest : public ::testing::Test {
 protected:
  // One second of tone, all of it played.
  AnaExpandTest() : history(240000, 480000) {
    const auto signal = anaTone(48000, 10000);
    history.appendTyped(signal.data(), 48000, ANA::kSegmentDecoded);
    history.dropHead(48000);
  }
  ANA::PcmBuffer history;
};

TEST_F(AnaExpandTest, LagsFollowTheToneAndCycle) {
  ANA::Expand expand(history);
  ANA::PcmBuffer out(5760, 0);
  std::vector<int> indices;
  for (int i = 0; i < 6; ++i) {
    const int produced = expand.process(out);
    indices.push_back(expand.currentLagIndex());
    EXPECT_EQ(produced, expand.expandLag(expand.currentLagIndex()));
    EXPECT_NEAR(produced, 240, 12) << i;
  }
  EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 1, 0, 1}));
  EXPECT_EQ(out.newestLive().type, ANA::kSegmentExpanded);
  EXPECT_GT(expand.voiceMixFactor(), 8000);  // a pure tone is voiced
  // The continuation stays a tone: no step beyond the tone's own.
  std::vector<int16_t> produced(out.available());
  out.readHead(produced.data(), uint32_t(produced.size()));
  EXPECT_LE(anaMaxStep(produced.data(), produced.size()), 300);
}

TEST_F(AnaExpandTest, MutingOnlyFallsAndTheCountStops) {
  ANA::Expand expand(history);
  ANA::PcmBuffer out(5760, 0);
  int16_t previous = 16384;
  for (int i = 0; i < 250; ++i) {
    expand.process(out);
    out.clear();
    if (expand.consecutiveExpands() > 3) {
      EXPECT_LE(expand.muteFactor(), previous) << i;
    }
    previous = expand.muteFactor();
  }
  EXPECT_EQ(expand.consecutiveExpands(), 200);
  EXPECT_EQ(expand.muteFactor(), 0);
  expand.reset();
  EXPECT_EQ(expand.consecutiveExpands(), 0);
  expand.process(out);
  EXPECT_GT(expand.muteFactor(), 16000);  // a new analysis starts unmuted
}

TEST_F(AnaExpandTest, SilenceAndFullScaleAreHandled) {
  // Full-scale square wave: the sums saturate instead of overflowing.
  std::vector<int16_t> square(48000);
  for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 120) % 2 ? 32767 : -32768;
  history.appendTyped(square.data(), 48000, ANA::kSegmentDecoded);
  history.dropHead(48000);
  ANA::Expand loud(history);
  ANA::PcmBuffer out(5760, 0);
  for (int i = 0; i < 5; ++i) EXPECT_GT(loud.process(out), 0);

  ANA::PcmBuffer silent(5760, 0);
  ANA::Expand quiet(silent);
  out.clear();
  for (int i = 0; i < 5; ++i) quiet.process(out);
  std::vector<int16_t> produced(out.available());
  out.readHead(produced.data(), uint32_t(produced.size()));
  EXPECT_LE(ANA::maxAbs16(produced.data(), produced.size()), 0);
}

TEST_F(AnaExpandTest, MergeReplacesTheExpansion) {
  ANA::Expand expand(history);
  for (int i = 0; i < 3; ++i) expand.process(history);  // expanded audio waits in the buffer
  const uint32_t old = history.available();
  ASSERT_GT(old, 0u);
  ANA::Merge merge(expand, history);
  EXPECT_EQ(merge.requiredFutureSamples(), 480);

  // A quieter expansion than the new audio raises the carried gain.
  const auto input = anaTone(960, 20000, 48000 % 240);
  int16_t mute = 0;
  const int growth = merge.process(input.data(), input.size(), &mute);
  EXPECT_GT(mute, 0);
  EXPECT_LE(mute, 16384);
  EXPECT_EQ(int64_t(history.available()), int64_t(old) + growth);
  // Each part keeps its own label: the expansion up to the seam, the
  // cross-fade, then the new audio (labelled merged as a whole, the
  // statistics counted the expansion in it nowhere).
  const std::vector<ANA::Segment> parts = history.segments(history.available());
  ASSERT_GE(parts.size(), 2u);
  EXPECT_EQ(parts.back().type, ANA::kSegmentDecoded);
  EXPECT_EQ(parts[parts.size() - 2].type, ANA::kSegmentMerged);
  EXPECT_EQ(parts.back().length + parts[parts.size() - 2].length, int32_t(input.size()));
  for (size_t i = 0; i + 2 < parts.size(); ++i) EXPECT_EQ(parts[i].type, ANA::kSegmentExpanded);
}

TEST(AnaTimeStretchTest, StretchesByWholePeriods) {
  const auto input = anaTone(1920, 10000);
  std::vector<int16_t> out(1920 + 720);
  size_t outLength = 0;
  const int toneStep = anaMaxStep(input.data(), input.size());

  ANA::Accelerate accelerate;
  EXPECT_EQ(accelerate.process(input.data(), input.size(), 0, out.data(), &outLength), ANA::TimeStretch::kSuccess);
  const int removed = int(1920 - outLength);
  EXPECT_NEAR(removed, 240, 12);
  EXPECT_LE(anaMaxStep(out.data(), outLength), toneStep + toneStep / 10);

  ANA::PreemptiveExpand preemptive;
  EXPECT_EQ(preemptive.process(input.data(), input.size(), 0, out.data(), &outLength), ANA::TimeStretch::kSuccess);
  const int added = int(outLength - 1920);
  EXPECT_NEAR(added, 240, 12);
  EXPECT_LE(anaMaxStep(out.data(), outLength), toneStep + toneStep / 10);
}

// Under a cut limit the accelerate takes out as many whole periods as fit:
// of speech only while each one further still matches the audio before the
// seam, of quiet audio only while it stays quiet (an onset after it is kept
// whole). Speech whose period is more than the limit is not cut.
TEST(AnaTimeStretchTest, CutLimitTakesWholePeriodsThatStillMatch) {
  const auto tone = anaTone(1920, 10000);
  // The 200 Hz tone to sample 1200, a 300 Hz tone after it.
  std::vector<int16_t> pitchChange = tone;
  for (size_t i = 1200; i < pitchChange.size(); ++i) {
    pitchChange[i] = int16_t(std::lround(10000 * std::sin(2 * kAnaPi * double(i) / 160.0)));
  }
  // Silence to sample 1200 (480 past the seam), the tone from there.
  std::vector<int16_t> onset(1920, 0);
  std::copy(tone.begin() + 1200, tone.end(), onset.begin() + 1200);
  struct Case {
    const char* name;
    const std::vector<int16_t>* input;
    size_t speechLimit, quietLimit;
    int result;
    size_t periods;  // taken out; 0 for quiet audio: up to the limit, or the onset
  };
  const Case cases[] = {
      {"no limit: one period", &tone, 0, 0, ANA::TimeStretch::kSuccess, 1},
      {"three periods fit", &tone, 720, 0, ANA::TimeStretch::kSuccess, 3},
      {"two fit", &tone, 600, 0, ANA::TimeStretch::kSuccess, 2},
      {"one period is more than the limit", &tone, 200, 480, ANA::TimeStretch::kNoStretch, 0},
      {"the pitch changes after the second", &pitchChange, 760, 0, ANA::TimeStretch::kSuccess, 2},
      {"quiet up to an onset", &onset, 0, 760, ANA::TimeStretch::kSuccessLowEnergy, 0},
      {"quiet, limited", &onset, 760, 300, ANA::TimeStretch::kSuccessLowEnergy, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int16_t>& input = *c.input;
    std::vector<int16_t> out(input.size() + 720);
    size_t outLength = 0;
    ANA::Accelerate accelerate;
    accelerate.setCutLimit(c.speechLimit, c.quietLimit);
    ASSERT_EQ(accelerate.process(input.data(), input.size(), 0, out.data(), &outLength), c.result);
    const size_t cut = input.size() - outLength;
    const size_t peak = size_t(accelerate.peak());
    if (c.result == ANA::TimeStretch::kSuccess || c.result == ANA::TimeStretch::kNoStretch) {
      EXPECT_NEAR(accelerate.peak(), 240, 12);
      EXPECT_EQ(cut, c.periods * peak);
    } else {
      ASSERT_GT(peak, 0u);
      EXPECT_EQ(cut % peak, 0u);
      EXPECT_LE(cut, std::min<size_t>(c.quietLimit, 480));
      EXPECT_GT(cut + peak, std::min<size_t>(c.quietLimit, 480));
    }
    // After the seam (at 720) the input's own audio, the onset whole.
    EXPECT_TRUE(std::equal(input.begin() + 720 + long(cut), input.end(), out.begin() + 720));
    EXPECT_LE(anaMaxStep(out.data(), outLength), anaMaxStep(input.data(), input.size()) * 11 / 10);
  }
}

TEST(AnaTimeStretchTest, EdgeInputs) {
  std::vector<int16_t> out(1920 + 720);
  size_t outLength = 0;
  ANA::Accelerate accelerate;
  const std::vector<int16_t> silence(1920, 0);
  EXPECT_EQ(accelerate.process(silence.data(), silence.size(), 0, out.data(), &outLength),
            ANA::TimeStretch::kSuccessLowEnergy);
  EXPECT_LT(outLength, 1920u);  // a period is removed even from silence

  const auto shortInput = anaTone(1433, 10000);
  EXPECT_EQ(accelerate.process(shortInput.data(), shortInput.size(), 0, out.data(), &outLength),
            ANA::TimeStretch::kError);
  EXPECT_EQ(outLength, 1433u);
  EXPECT_TRUE(std::equal(shortInput.begin(), shortInput.end(), out.begin()));

  ANA::PreemptiveExpand preemptive;
  const auto input = anaTone(1920, 10000);
  EXPECT_EQ(preemptive.process(input.data(), input.size(), 1900, out.data(), &outLength), ANA::TimeStretch::kError);
  // Noise does not correlate with itself one period later: no stretch.
  std::vector<int16_t> noise(1920);
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = ANA::kRandomTable[(i * 37) % 256];
  EXPECT_EQ(accelerate.process(noise.data(), noise.size(), 0, out.data(), &outLength), ANA::TimeStretch::kNoStretch);
  EXPECT_EQ(outLength, 1920u);
}

}  // namespace
