/*
 * Exercises the KCF tracker and its two free helpers against images built in memory, so the true
 * target position is known for each frame. Most tracker tests follow one path: build a scene,
 * construct a tracker, call init with a box and a first frame, then call update and compare the
 * returned box with the place where the target was pasted. An empty rectangle from update means
 * the target is lost or the tracker never became ready. Others check constructor settings,
 * sampling geometry, peak arithmetic, log output and random input.
 */
#include <cmath>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "media_engine/src/AI/KCFTracker.h"

namespace {

using KZAI::KCFTracker;

// Noise background with a structured target pasted on it.
class KcfScene {
 public:
  // The noise limits follow cv::RNG::UNIFORM, whose upper bound is exclusive, so the defaults give
  // grey values 90 to 165. The same seed gives the same background.
  KcfScene(int width, int height, int targetSize, uint32_t seed, int noiseLow = 90, int noiseHigh = 166)
      : _background(height, width, CV_8UC1), _target(targetSize, targetSize, CV_8UC1) {
    cv::RNG rng(seed);
    rng.fill(_background, cv::RNG::UNIFORM, noiseLow, noiseHigh);
    // A block is a sixth of the target, but at least 2 pixels: a target under 6 pixels would
    // otherwise give 0 and a division by zero below.
    const int block = std::max(2, targetSize / 6);
    for (int y = 0; y < targetSize; ++y) {
      for (int x = 0; x < targetSize; ++x) {
        const int b = (y / block) * 7 + (x / block) * 13;
        // The remainder is at most 219, so values stay within 20 to 239 and the cast to 8 bits
        // loses nothing.
        _target.at<uint8_t>(y, x) = static_cast<uint8_t>((b * 37) % 220 + 20);
      }
    }
    // The disc at 250 is brighter than any block (239 at most) and than the default noise.
    cv::circle(_target, cv::Point(targetSize / 2, targetSize / 2), targetSize / 4, cv::Scalar(250), -1);
  }

  // Pastes the target with its top left corner at (x, y) on a copy of the stored background. Since
  // that background is the same for each call, two frames of a scene differ only where the target
  // was or is.
  cv::Mat frame(int x, int y, double zoom = 1.0) const {
    cv::Mat image = _background.clone();
    cv::Mat target = _target;
    if (zoom != 1.0) cv::resize(_target, target, cv::Size(), zoom, zoom, cv::INTER_LINEAR);
    const cv::Rect place(x, y, target.cols, target.rows);
    // The position may lie partly or wholly outside the image. For x = -2 and a 40 pixel target
    // the overlap is 38 wide and is copied from target column 2 onwards; for x = -1000 the overlap
    // is empty and the plain background is returned.
    const cv::Rect inside = place & cv::Rect(0, 0, image.cols, image.rows);
    if (inside.area() > 0) {
      target(cv::Rect(inside.x - x, inside.y - y, inside.width, inside.height)).copyTo(image(inside));
    }
    return image;
  }

  int targetSize() const { return _target.cols; }

 private:
  cv::Mat _background;
  cv::Mat _target;
};

TEST(KcfTrackerTest, ConstructorTable) {
  struct Case {
    bool hog, fixedWindow, multiScale, lab;
    float interp, sigma, outputSigma;
    int cell, templateSize;
    float scaleStep;
    bool labLine;
  };
  const Case cases[] = {
      {false, true, false, false, 0.075f, 0.2f, 0.125f, 1, 96, 1.0f, false},  // the face tracker's
      {false, false, false, false, 0.075f, 0.2f, 0.125f, 1, 1, 1.0f, false},
      {false, false, true, false, 0.075f, 0.2f, 0.125f, 1, 96, 1.05f, false},
      {true, true, false, false, 0.012f, 0.6f, 0.125f, 4, 96, 1.0f, false},
      {false, true, false, true, 0.075f, 0.2f, 0.125f, 1, 96, 1.0f, true},
      // Lab with HOG is not offered: HOG parameters.
      {true, false, true, true, 0.012f, 0.6f, 0.125f, 4, 96, 1.05f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hog << c.fixedWindow << c.multiScale << c.lab);
    // Capturing has to start before the constructor runs, because that is where the Lab message is
    // printed. The other rows expect an empty capture, so any stray output fails them too.
    testing::internal::CaptureStdout();
    KCFTracker t(c.hog, c.fixedWindow, c.multiScale, c.lab, 0.25f);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.labLine ? "Lab features are only used with HOG features.\n" : "");
    EXPECT_FLOAT_EQ(t.interpFactor(), c.interp);
    EXPECT_FLOAT_EQ(t.kernelSigma(), c.sigma);
    EXPECT_FLOAT_EQ(t.outputSigmaFactor(), c.outputSigma);
    EXPECT_FLOAT_EQ(t.lambda(), 0.0001f);
    EXPECT_FLOAT_EQ(t.padding(), 2.5f);
    EXPECT_EQ(t.cellSize(), c.cell);
    EXPECT_EQ(t.templateSize(), c.templateSize);
    EXPECT_FLOAT_EQ(t.scaleStep(), c.scaleStep);
    // The scale weight is compared only in the multi-scale rows; the other rows leave its value
    // open.
    if (c.multiScale) {
      EXPECT_FLOAT_EQ(t.scaleWeight(), 0.95f);
    }
    EXPECT_EQ(t.useHog(), c.hog);
    EXPECT_FALSE(t.useLab());
    EXPECT_FLOAT_EQ(t.minPeak(), 0.25f);
    EXPECT_FALSE(t.ready());
  }
}

TEST(KcfTrackerTest, GreyExtentScaleAndSampledArea) {
  const KcfScene scene(640, 480, 100, 1);
  KCFTracker t(false, true, false, false, 0.0f);
  t.init(cv::Rect(200, 150, 100, 120), scene.frame(200, 150));
  ASSERT_TRUE(t.ready());
  // The padded box is 2.5 times 100x120, or 250x300. Its longer side is brought to the template
  // size of 96, so the scale is 300 / 96 = 3.125 and the width becomes 250 / 3.125 = 80. The
  // sampled area keeps the target's centre (250, 210), which puts its corner at (250 - 125, 210 -
  // 150) = (125, 60).
  EXPECT_FLOAT_EQ(t.scale(), 3.125f);
  EXPECT_EQ(t.templateExtent(), cv::Size(80, 96));
  EXPECT_EQ(t.lastSampledArea(), cv::Rect(125, 60, 250, 300));
  // The feature size is ordered rows, columns, channels, whereas cv::Size takes the width first;
  // hence 96 and 80 here but Size(80, 96) below.
  EXPECT_EQ(t.featureSize()[0], 96);
  EXPECT_EQ(t.featureSize()[1], 80);
  EXPECT_EQ(t.featureSize()[2], 1);
  EXPECT_EQ(t.templateFeatures().size(), cv::Size(80, 96));

  KCFTracker hog(true, true, false, false, 0.0f);
  hog.init(cv::Rect(200, 150, 100, 120), scene.frame(200, 150));
  ASSERT_TRUE(hog.ready());
  // 80x96 rounds up to whole double cells: 88x104, 22x26 cells, 20x24 kept.
  EXPECT_EQ(hog.templateExtent(), cv::Size(88, 104));
  EXPECT_EQ(hog.featureSize()[0], 24);
  EXPECT_EQ(hog.featureSize()[1], 20);
  EXPECT_EQ(hog.featureSize()[2], 31);
  // HOG features are stored with one row per channel and one column per cell: 31 rows of 24 * 20 =
  // 480.
  EXPECT_EQ(hog.templateFeatures().size(), cv::Size(24 * 20, 31));
}

TEST(KcfTrackerTest, BorderAreaIsReplicated) {
  cv::Mat image(10, 12, CV_8UC1);
  for (int y = 0; y < image.rows; ++y) {
    // The largest value is 9 * 12 + 11 = 119, so each pixel has a distinct value and identifies
    // its own position in the checks below.
    for (int x = 0; x < image.cols; ++x) image.at<uint8_t>(y, x) = static_cast<uint8_t>(y * 12 + x);
  }
  cv::Mat patch;
  // Patch pixel (row, column) comes from image (row - 2, column - 3), clamped to the image. Patch
  // (1, 4) asks for row -1, column 1 and gets (0, 1), while (5, 7) maps to (3, 4) without
  // clamping.
  ASSERT_TRUE(KZAI::extractReplicatedPatch(image, cv::Rect(-3, -2, 8, 6), patch));
  ASSERT_EQ(patch.size(), cv::Size(8, 6));
  EXPECT_EQ(patch.at<uint8_t>(0, 0), image.at<uint8_t>(0, 0));
  EXPECT_EQ(patch.at<uint8_t>(1, 4), image.at<uint8_t>(0, 1));
  EXPECT_EQ(patch.at<uint8_t>(5, 7), image.at<uint8_t>(3, 4));
  // The far corner works the same way: patch (4, 5) asks for row 12, column 14 and gets the last
  // pixel, (9, 11).
  ASSERT_TRUE(KZAI::extractReplicatedPatch(image, cv::Rect(9, 8, 6, 5), patch));
  EXPECT_EQ(patch.at<uint8_t>(4, 5), image.at<uint8_t>(9, 11));
  // Column 12 is the first one past the image, so the areas do not overlap and there is no edge to
  // extend. The call reports false, as it does for an empty area.
  EXPECT_FALSE(KZAI::extractReplicatedPatch(image, cv::Rect(12, 0, 4, 4), patch));
  EXPECT_FALSE(KZAI::extractReplicatedPatch(image, cv::Rect(2, 2, 0, 4), patch));

  const KcfScene scene(320, 240, 40, 2);
  KCFTracker t(false, true, false, false, 0.0f);
  t.init(cv::Rect(0, 0, 40, 40), scene.frame(0, 0));
  ASSERT_TRUE(t.ready());
  // Two and a half times the target, centred on it: mostly outside the image.
  const cv::Rect area = t.lastSampledArea();
  // The side is 2.5 * 40 = 100, and the target's centre (20, 20) puts the corner at 20 - 50 = -30.
  // One pixel is allowed for rounding.
  EXPECT_NEAR(area.width, 100, 1);
  EXPECT_NEAR(area.x, -30, 1);
  EXPECT_NEAR(area.y, -30, 1);
  EXPECT_EQ(t.templateFeatures().size(), t.templateExtent());
}

TEST(KcfTrackerTest, PeakRefinementSkipsEdges) {
  struct Case {
    cv::Point at;
    float expectX, expectY;
  };
  // 6 columns x 4 rows, centre (3, 2); neighbours of the peak are 0.5 on the
  // left/top and 0.7 on the right/bottom: offset 0.5*0.2/(2-1.2) = 0.125.
  const Case cases[] = {
      {{2, 1}, 2.125f - 3, 1.125f - 2},
      {{0, 1}, 0.0f - 3, 1.125f - 2},
      {{5, 1}, 5.0f - 3, 1.125f - 2},
      {{2, 0}, 2.125f - 3, 0.0f - 2},
      {{2, 3}, 2.125f - 3, 3.0f - 2},
  };
  // Results are offsets from the centre, so a peak at column 2 refined to 2.125 gives -0.875. At a
  // border the neighbour on one side does not exist: that axis keeps its whole-pixel position,
  // while the other axis is still refined.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    cv::Mat response = cv::Mat::zeros(4, 6, CV_32F);
    response.at<float>(c.at) = 1.0f;
    if (c.at.x > 0) response.at<float>(c.at.y, c.at.x - 1) = 0.5f;
    if (c.at.x < 5) response.at<float>(c.at.y, c.at.x + 1) = 0.7f;
    if (c.at.y > 0) response.at<float>(c.at.y - 1, c.at.x) = 0.5f;
    if (c.at.y < 3) response.at<float>(c.at.y + 1, c.at.x) = 0.7f;
    float peak = 0;
    const cv::Point2f d = KZAI::locateResponsePeak(response, peak);
    EXPECT_FLOAT_EQ(peak, 1.0f);
    EXPECT_FLOAT_EQ(d.x, c.expectX);
    EXPECT_FLOAT_EQ(d.y, c.expectY);
  }
  // A flat neighbourhood (zero divisor) gives no offset; the first maximum wins.
  cv::Mat flat(3, 4, CV_32F, cv::Scalar(-0.25f));
  float peak = 0;
  // The centre of 4 columns by 3 rows is (2, 1) with integer halving, so a maximum at (0, 0) gives
  // (-2, -1). The negative value also shows that the peak search does not start from zero.
  const cv::Point2f d = KZAI::locateResponsePeak(flat, peak);
  EXPECT_FLOAT_EQ(peak, -0.25f);
  EXPECT_FLOAT_EQ(d.x, -2.0f);
  EXPECT_FLOAT_EQ(d.y, -1.0f);
}

TEST(KcfTrackerTest, LossRulesAndMinimumPeak) {
  const KcfScene scene(200, 160, 40, 3);
  struct Case {
    int x;
    float minPeak;
    bool lost;
  };
  const Case cases[] = {
      {164, 0.0f, true},    // a tenth of the width beyond the last column
      {-2, 0.0f, false},    // a twentieth beyond the first column
      {80, 0.0f, false},
      {80, 5.0f, true},     // the peak never reaches the minimum
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    const cv::Mat image = scene.frame(c.x, 60);
    // Each tracker is updated with the very image it was initialised on, so the expected movement
    // is zero and the outcome rests on the position and the minimum peak.
    KCFTracker t(false, true, false, false, c.minPeak);
    t.init(cv::Rect(c.x, 60, 40, 40), image);
    ASSERT_TRUE(t.ready());
    // The clone is a snapshot with its own pixels. Without it, learning in place could change both
    // sides of the comparison and go unnoticed.
    const cv::Mat before = t.templateFeatures().clone();
    // Capturing starts after init, so the peak line must come from update. It is expected for lost
    // targets as well.
    KZPLAT::LogCapture log;
    const cv::Rect r = t.update(image);
    EXPECT_TRUE(log.contains("peak_value "));
    if (c.lost) {
      EXPECT_EQ(r, cv::Rect());
      EXPECT_EQ(cv::norm(before, t.templateFeatures(), cv::NORM_INF), 0.0) << "learned while lost";
    } else {
      // The box is not clipped to the image: for the start at -2 a negative x is expected, with
      // the full width of 40.
      EXPECT_NEAR(r.x, c.x, 1);
      EXPECT_EQ(r.width, 40);
    }
  }
}

TEST(KcfTrackerTest, PeakToSidelobeTable) {
  // A field of 0 and 0.1 in a checkerboard (mean 0.05, spread 0.05).
  cv::Mat field(16, 16, CV_32F);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) field.at<float>(y, x) = (x + y) % 2 ? 0.1f : 0.0f;
  cv::Mat spiked = field.clone();
  // Mat::at takes row then column, while the cases use cv::Point with x first, so (5, 6) here is
  // the point {6, 5}.
  spiked.at<float>(5, 6) = 1.0f;
  struct Case {
    const cv::Mat* response;
    cv::Point at;
    int halfWindow;
    float expected;
  };
  const cv::Mat flat = cv::Mat::ones(16, 16, CV_32F);
  // The ratio is (peak - mean) / spread = (1 - 0.05) / 0.05 = 19, with the statistics taken
  // outside the window. Even half window 0 has to leave out the peak itself: counting it would
  // raise the spread to about 0.077 and drop the ratio to about 12.
  const Case cases[] = {
      {&spiked, {6, 5}, 0, 19.0f},  // the spike stands 19 spreads above the rest
      {&spiked, {6, 5}, 2, 19.0f},  // a window of whole pairs keeps the mean
      {&flat, {3, 3}, 1, 0.0f},     // no spread: no ratio
      {&spiked, {6, 5}, 16, 0.0f},  // nothing left outside the window
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.halfWindow);
    EXPECT_NEAR(KZAI::responsePeakToSidelobe(*c.response, c.at, c.halfWindow), c.expected, 0.05f);
  }
}

// A target that vanishes from a noisy background: its response still peaks
// somewhere, but the peak drops against the target's own history and the
// rules let go at once; without them the tracker keeps a box there.
TEST(KcfTrackerTest, ResponseRulesLetGoOfAVanishedTarget) {
  const KcfScene scene(320, 240, 48, 11);
  for (bool rules : {true, false}) {
    SCOPED_TRACE(rules);
    KCFTracker t(true, true, false, false, 0.0f);
    if (rules) t.setLossRules(8.0f, 0.55f);
    int x = 100;
    t.init(cv::Rect(x, 90, 48, 48), scene.frame(x, 90));
    ASSERT_TRUE(t.ready());
    // These updates give the tracker a history of good peaks, which the later drop is measured
    // against. The assertion stops the test if following already fails here.
    for (int frame = 0; frame < 15; ++frame) {
      x += 2;
      const cv::Rect r = t.update(scene.frame(x, 90));
      ASSERT_NEAR(r.x, x, 2) << frame;
    }
    // This has to be read before the next update, which replaces the last peak.
    const float keptPeak = t.lastPeak();
    if (rules) {
      EXPECT_GT(t.lastPeakToSidelobe(), 8.0f);
    }
    const cv::Mat before = t.templateFeatures().clone();
    const cv::Rect gone = t.update(scene.frame(-1000, 90));
    // Checked with and without the rules: the peak drops in both runs, and what differs is whether
    // the tracker acts on it.
    EXPECT_LT(t.lastPeak(), 0.55f * keptPeak);
    if (rules) {
      EXPECT_EQ(gone, cv::Rect());
      EXPECT_EQ(cv::norm(before, t.templateFeatures(), cv::NORM_INF), 0.0) << "learned while lost";
    } else {
      EXPECT_NE(gone, cv::Rect());
    }
  }
}

TEST(KcfTrackerTest, PeakLineGoesToTheLogAtDebugLevel) {
  const KcfScene scene(200, 160, 40, 4);
  KCFTracker t(false, true, false, false, 0.0f);
  t.init(cv::Rect(80, 60, 40, 40), scene.frame(80, 60));
  KZPLAT::LogCapture log;
  t.update(scene.frame(81, 60));
  // The flag makes the test fail when no peak line was logged, in which case the checks inside the
  // loop would never run.
  bool found = false;
  for (const auto& line : log.lines()) {
    if (line.text.find("peak_value ") != std::string::npos) {
      found = true;
      EXPECT_EQ(line.tag, "ME");
      EXPECT_EQ(line.level, KZPLAT::kLogDebug);
    }
  }
  EXPECT_TRUE(found);
}

TEST(KcfTrackerTest, RefusesTargetsItCannotTrack) {
  const cv::Mat image = KcfScene(160, 120, 30, 5).frame(60, 40);
  struct Case {
    const char* name;
    bool hog;
    cv::Rect roi;
    cv::Mat image;
  };
  // The boxes right of and above the image touch its border without sharing a pixel. Padding and
  // scaling the 1x100 box leaves a width of about 2.5 / (250 / 96) = 0.96, less than a pixel. The
  // 3x60 HOG box comes to 7.5 / (150 / 96) = 4.8 pixels, which rounds up to 8, or two cells, and
  // dropping the border cells leaves none. The huge box has sides that fit an int, but its area of
  // 2^56 does not.
  const Case cases[] = {
      {"zero width", false, cv::Rect(10, 10, 0, 20), image},
      {"negative height", false, cv::Rect(10, 10, 20, -4), image},
      {"right of the image", false, cv::Rect(160, 10, 20, 20), image},
      {"above the image", false, cv::Rect(10, -30, 20, 30), image},
      {"thin grey target", false, cv::Rect(10, 10, 1, 100), image},
      {"thin hog target", true, cv::Rect(10, 10, 3, 60), image},
      {"empty image", false, cv::Rect(10, 10, 20, 20), cv::Mat()},
      {"colour image", false, cv::Rect(10, 10, 20, 20), cv::Mat(120, 160, CV_8UC3, cv::Scalar(1, 2, 3))},
      {"huge target", false, cv::Rect(0, 0, 1 << 28, 1 << 28), image},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KCFTracker t(c.hog, true, false, false, 0.0f);
    t.init(c.roi, c.image);
    EXPECT_FALSE(t.ready());
    // A refused init must leave update harmless: even with a valid image it returns the empty
    // rectangle.
    EXPECT_EQ(t.update(image), cv::Rect());
  }
}

struct TrackCase {
  // Largest error allowed per axis, in pixels. The HOG run is given 4, the size of one HOG cell.
  bool hog;
  int tolerance;
};

class KcfTrackingTest : public testing::TestWithParam<TrackCase> {};

TEST_P(KcfTrackingTest, FollowsMovingTexture) {
  const KcfScene scene(320, 240, 48, 6);
  KCFTracker t(GetParam().hog, true, false, false, 0.0f);
  int x = 60, y = 80;
  t.init(cv::Rect(x, y, 48, 48), scene.frame(x, y));
  ASSERT_TRUE(t.ready());
  int vx = 2, vy = 1;
  for (int frame = 0; frame < 100; ++frame) {
    // The horizontal step cycles through 1, 2 and 3 pixels, so the movement is uneven; only the
    // sign of vx matters.
    const int speed = 1 + frame % 3;
    x += vx > 0 ? speed : -speed;
    y += vy;
    // Directions flip once the target is within 20 pixels of a border. In 100 frames y turns at
    // 173 and x at 253, so both reversals are covered and the target stays wholly inside the
    // image.
    if (x < 20 || x > 320 - 48 - 20) vx = -vx;
    if (y < 20 || y > 240 - 48 - 20) vy = -vy;
    // Update gets no position hint, so it depends on the tracker's own state, and an error in one
    // frame carries over to the next.
    const cv::Rect r = t.update(scene.frame(x, y));
    ASSERT_LE(std::abs(r.x - x), GetParam().tolerance) << "frame " << frame;
    ASSERT_LE(std::abs(r.y - y), GetParam().tolerance) << "frame " << frame;
    ASSERT_EQ(r.width, 48);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, KcfTrackingTest, testing::Values(TrackCase{false, 2}, TrackCase{true, 4}),
                         [](const testing::TestParamInfo<TrackCase>& info) {
                           // The returned text becomes the suffix of the test name, so it must be
                           // unique per case and made of letters, digits or underscores.
                           return info.param.hog ? "Hog" : "Grey";
                         });

TEST(KcfTrackerTest, LeavingTheFrameReportsLost) {
  const KcfScene scene(320, 240, 48, 7);
  KCFTracker t(false, true, false, false, 0.0f);
  int x = 230;
  t.init(cv::Rect(x, 90, 48, 48), scene.frame(x, 90));
  bool lost = false;
  // The right edge reaches the image border after 14 steps (230 + 42 + 48 = 320) and the target is
  // completely outside after 30, so 40 frames are enough for the loss to show.
  for (int frame = 0; frame < 40 && !lost; ++frame) {
    x += 3;
    lost = t.update(scene.frame(x, 90)) == cv::Rect();
  }
  EXPECT_TRUE(lost);
}

TEST(KcfTrackerTest, MultiScaleFollowsGrowth) {
  // Fine random texture on a quiet background: a wrong scale matches badly.
  cv::Mat background(240, 320, CV_8UC1);
  cv::randu(background, 126, 130);
  cv::Mat texture(60, 60, CV_8UC1);
  cv::randu(texture, 0, 256);
  cv::GaussianBlur(texture, texture, cv::Size(3, 3), 0);
  cv::Mat grown;
  cv::resize(texture, grown, cv::Size(66, 66), 0, 0, cv::INTER_LINEAR);
  cv::Mat first = background.clone();
  texture.copyTo(first(cv::Rect(130, 90, 60, 60)));
  cv::Mat second = background.clone();
  // The grown patch is shifted by 3 pixels so that both share the centre (160, 120): 130 + 30 =
  // 127 + 33. Only the size changes, by a factor of 1.1, about two scale steps of 1.05.
  grown.copyTo(second(cv::Rect(127, 87, 66, 66)));
  // HOG features: grey pixels of this quiet scene favour no scale reliably.
  KCFTracker t(true, true, true, false, 0.0f);
  t.init(cv::Rect(130, 90, 60, 60), first);
  ASSERT_TRUE(t.ready());
  const cv::Rect r = t.update(second);
  EXPECT_GT(r.width, 60);
  EXPECT_GT(r.height, 60);
  EXPECT_NEAR(r.x + r.width / 2, 160, 3);
}

TEST(KcfTrackerTest, RandomCallsNeverThrow) {
  std::mt19937 rng(11);
  // Both bounds are inclusive. The generator is captured by reference so that its state advances
  // from call to call; a copy would not advance the shared one.
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int round = 0; round < 60; ++round) {
    const int w = pick(1, 90), h = pick(1, 90);
    cv::Mat image(h, w, CV_8UC1);
    cv::randu(image, 0, 256);
    KCFTracker t(pick(0, 1) == 1, pick(0, 1) == 1, pick(0, 1) == 1, false, 0.0f);
    // The ranges deliberately include zero and negative sizes and boxes far outside the image,
    // which is at most 90 pixels a side.
    const cv::Rect roi(pick(-120, 120), pick(-120, 120), pick(-3, 150), pick(-3, 150));
    EXPECT_NO_THROW(t.init(roi, image));
    for (int step = 0; step < 3; ++step) {
      // Each following frame gets its own random size, so update also meets images that differ
      // from the one used in init, and it is called even when init refused the box.
      cv::Mat next(pick(1, 90), pick(1, 90), CV_8UC1);
      cv::randu(next, 0, 256);
      EXPECT_NO_THROW(t.update(next));
    }
  }
}

}  // namespace
