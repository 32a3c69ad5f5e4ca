/*
 * Checks a microphone array direction finder: how it forms pairs, turns the delay between paired
 * microphones into angles, and keeps votes over time. The audio tests build captures from white
 * noise, turn them into frames, feed these in order through one Localizer and read lags and angles
 * straight from its state. A positive lag goes with an angle below 90 degrees and a negative one
 * with an angle above. The statistics test runs no audio and sets averageAngle by hand instead.
 */
#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "audio_enhancement/source/SourceLocalizer.h"
#include "audio_enhancement/source/SourceLocalizerState.h"
#include "audio_enhancement/tests/AeLogCapture.h"
#include "audio_enhancement/tests/ArraySignals.h"
#include "audio_enhancement/tests/SignalKit.h"

namespace {

// Samples per frame, 10 ms at the 48000 Hz used throughout.
constexpr int32_t kSlN = 480;
constexpr int32_t kSlLow = 2, kSlE = 398;

// Owns one localizer for the length of a scope. A refused creation leaves sl null, and the
// destructor passes that null on to SL_Destroy. Don't copy it: both copies would destroy the same
// handle.
struct Localizer {
  SourceLocalizer* sl = nullptr;
  // Must stay declared after sl. Members initialise in declaration order, so with hr first, the
  // null initialiser of sl would wipe the handle SL_Create had just stored.
  HRESULT hr;
  Localizer(int32_t mics, int32_t distance, int32_t mode, const int32_t* table = nullptr, int32_t window = 2)
      : hr(SL_Create(&sl, mics, kSlN, kSlE, kSlLow, 48000, distance, mode, table, window)) {}
  ~Localizer() { SL_Destroy(sl); }
  // The pointers handed over borrow from frame, one per microphone, in microphone order.
  void run(const std::vector<std::vector<float>>& frame) {
    std::vector<const float*> s;
    for (const auto& m : frame) s.push_back(m.data());
    SL_Process(sl, s.data());
  }
};

TEST(SourceLocalizer, CreationLogsPairsAndRefusesWhatFormsNoPair) {
  aetest::AeLogCapture log;
  const int32_t spacings[4] = {0, 50, 50, 50};  // microphones at 0, 50, 100, 150 mm
  Localizer line(4, 50, 0, spacings);
  ASSERT_EQ(line.hr, S_OK);
  // Offsets are spacing in samples at 342 m/s: microphones 3 and 1 are 100 mm apart, so 48000 *
  // 100 / 342000 = 14.04, and the full 150 mm gives 21.05.
  EXPECT_TRUE(log.contains("1:ArrayLocalization_GetMicPair: ref: 3, index: 1, maxOffset: 14.04, ratio: 0.50"));
  EXPECT_TRUE(log.contains("1:ArrayLocalization_GetMicPair: ref: 0, index: 2, maxOffset: 14.04, ratio: 1.00"));
  EXPECT_TRUE(log.contains("1:ArrayLocalization_GetMicPair: ref: 0, index: 3, maxOffset: 21.05, ratio: 1.00"));
  // Integer division: 2400000 / 342000 is 7, plus one is 8. It follows the distance argument of
  // 50, not the 150 mm length of the table.
  EXPECT_EQ(line.sl->maxLag, 48000 * 50 / 342000 + 1);
  // No spacing configured: a zero-length array, logged without a division
  // by zero.
  log.clear();
  Localizer flat(3, 0, 0);
  ASSERT_EQ(flat.hr, S_OK);
  EXPECT_TRUE(log.contains("ref: 2, index: 1, maxOffset: 0.00, ratio: 0.00"));

  const struct {
    int32_t mics, mode, window;
  } refused[] = {{3, 1, 2}, {1, 0, 2}, {1, 1, 2}, {4, 2, 2}, {4, 0, 7}};
  for (const auto& r : refused) {
    Localizer bad(r.mics, 50, r.mode, nullptr, r.window);
    EXPECT_EQ(bad.hr, E_INVALIDARG) << r.mics << " " << r.mode << " " << r.window;
    EXPECT_EQ(bad.sl, nullptr);
  }
}

TEST(SourceLocalizer, IdenticalMicrophonesGiveNinetyDegrees) {
  const std::vector<float> noise = aetest::whiteNoise(30 * kSlN, -30, 5);
  // The distances include both extremes: 0 mm allows no delay at all, while 20000 mm means about
  // 2807 samples, far more than a 480 sample frame.
  const struct {
    int32_t mics, distance, mode;
  } cases[] = {{4, 50, 0}, {6, 40, 1}, {5, 40, 1}, {2, 0, 0}, {2, 20000, 0}, {6, 20000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mics << " mics, " << c.distance << " mm, mode " << c.mode);
    Localizer loc(c.mics, c.distance, c.mode);
    ASSERT_EQ(loc.hr, S_OK);
    const auto frames = aetest::arraySpectra(std::vector<std::vector<float>>(c.mics, noise), kSlN);
    for (const auto& f : frames) loc.run(f);
    for (int32_t p = 0; p < loc.sl->pairCount; ++p) {
      EXPECT_EQ(loc.sl->pairs[p].lag, 0);
      EXPECT_EQ(loc.sl->pairs[p].angle, 90.0f);
    }
    // Averaged over the pairs formed (one pair for five microphones).
    EXPECT_EQ(loc.sl->averageAngle, 90.0f);
  }
}

TEST(SourceLocalizer, LineArrayFindsTheDelayOfTheTalker) {
  const aetest::ArrayGeometry array = aetest::ArrayGeometry::line(2, 0.100);
  const std::vector<float> noise = aetest::whiteNoise(40 * kSlN, -30, 9);
  const double maxOffset = 48000.0 * 100.0 / 342000.0;
  for (double azimuth : {20.0, 60.0, 90.0, 120.0, 165.0}) {
    SCOPED_TRACE(azimuth);
    auto mics = aetest::arrayCapture(noise, array, azimuth, 48000);
    aetest::addArrayNoise(mics, -60, 3);
    Localizer loc(2, 100, 0);
    ASSERT_EQ(loc.hr, S_OK);
    const auto frames = aetest::arraySpectra(mics, kSlN);
    // A talker at 60 degrees gives 14.04 * 0.5, or about 7 samples; at 120 degrees the sign flips.
    const double lag = maxOffset * cos(azimuth * M_PI / 180.0);
    for (size_t f = 0; f < frames.size(); ++f) {
      loc.run(frames[f]);
      // The first eight frames are still run, since the localizer carries state from frame to
      // frame, but their results are not checked.
      if (f < 8) continue;
      ASSERT_NEAR(loc.sl->pairs[0].lag, lag, 1.0) << f;
      ASSERT_NEAR(cos(loc.sl->averageAngle * M_PI / 180.0) * maxOffset, loc.sl->pairs[0].lag, 1e-3);
    }
  }
}

TEST(SourceLocalizer, CircularArrayPairsPointAtTheTalker) {
  // Six microphones 80 mm across. A pair's angle is measured from the
  // direction of its second microphone: a talker towards microphone 0 is at
  // 180 degrees for pair (0, 3), 120 for (1, 4) and 60 for (2, 5).
  const aetest::ArrayGeometry array = aetest::ArrayGeometry::circle(6, 0.040);
  const std::vector<float> noise = aetest::whiteNoise(30 * kSlN, -30, 9);
  auto mics = aetest::arrayCapture(noise, array, 0.0, 48000);
  // The localizer takes the 80 mm diameter, whereas the geometry above takes the radius in metres.
  Localizer loc(6, 80, 1);
  ASSERT_EQ(loc.hr, S_OK);
  const auto frames = aetest::arraySpectra(mics, kSlN);
  for (const auto& f : frames) loc.run(f);
  const int32_t lmax = loc.sl->maxLag;
  const double expected[3] = {-1.0, -0.5, 0.5};  // cosines of those angles
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(loc.sl->pairs[p].ref, p);
    EXPECT_EQ(loc.sl->pairs[p].index, p + 3);
    EXPECT_NEAR(loc.sl->pairs[p].lag, expected[p] * 48000 * 0.080 / aetest::kArraySoundSpeed, 1.0) << p;
    // The angle here comes from the lag over the whole number maxLag, unlike the line array test,
    // which scales by the fractional offset.
    EXPECT_NEAR(loc.sl->pairs[p].angle, acos(double(loc.sl->pairs[p].lag) / lmax) * 180 / M_PI, 1e-3);
  }
}

TEST(SourceLocalizer, StatisticsVoteOverVoicedFramesAndResetAfterSixHundred) {
  Localizer loc(2, 100, 0);
  ASSERT_EQ(loc.hr, S_OK);
  SourceLocalizer* sl = loc.sl;
  SL_UpdateStatistics(sl, 1.0f, true);  // no direction yet: no vote
  EXPECT_EQ(sl->mostFrequent, -1);
  // Directions are rounded to whole degrees, so 44.6 votes in bin 45 and 120.2 below in bin 120.
  sl->averageAngle = 44.6f;
  for (int i = 0; i < 3; ++i) SL_UpdateStatistics(sl, 2.0f, true);
  sl->averageAngle = 120.2f;
  SL_UpdateStatistics(sl, 10.0f, true);
  EXPECT_EQ(sl->votes[45], 3);
  EXPECT_EQ(sl->mostFrequent, 45);
  // One loud frame of 10 outweighs three frames of 2, even summed to 6, so the loudest direction
  // differs from the most frequent one.
  EXPECT_EQ(sl->mostEnergetic, 120);
  EXPECT_EQ(sl->mostEnergeticFrame, 5);
  SL_UpdateStatistics(sl, 1.0f, false);
  // The ring counts from 0 and frames from 1: the sixth update, a pause, fills slot 5 with -1.
  EXPECT_EQ(sl->rawRing[5], -1);
  EXPECT_EQ(sl->rawRing[4], 120);
  EXPECT_EQ(sl->votes[45], 3);  // a pause before 600 frames keeps the votes
  // Adds 593 voiced updates to the 6 so far, which include the one without a direction and the
  // pause. All vote for 120, which overtakes the 3 votes for 45.
  for (int i = 6; i < 599; ++i) SL_UpdateStatistics(sl, 1.0f, true);
  EXPECT_EQ(sl->statisticsFrames, 599);
  SL_UpdateStatistics(sl, 1.0f, true);  // voiced at 600: kept
  EXPECT_EQ(sl->statisticsFrames, 600);
  // The first pause once 600 frames are reached clears the votes, energies and counters.
  SL_UpdateStatistics(sl, 1.0f, false);
  EXPECT_EQ(sl->statisticsFrames, 0);
  EXPECT_EQ(sl->votes[45], 0);
  EXPECT_EQ(sl->votes[120], 0);
  EXPECT_EQ(sl->energies[120], 0.0f);
  EXPECT_EQ(sl->directionCount, 0);
  EXPECT_EQ(sl->mostFrequent, 120);  // the last results stay readable
}

}  // namespace
