/*
 * Checks the face detector from the bottom up: first the functions that work on candidate
 * matrices, then whole detectors built from archives on disk or in memory. The step tests feed
 * hand-made matrices, one box per row, and mostly compare exact values. The detector tests write
 * synthetic weights, build a detector from them, run detect on a generated image and look at the
 * faces, the pyramid levels or the captured log lines. Since detect appends to the caller's
 * vector, tests that want just the new faces start with an empty one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kzfd/src/FaceDetector.h"
#include "kzfd/src/MtcnnDetector.h"
#include "kzfd/src/MtcnnSteps.h"
#include "kzfd/tests/DetectorTestLog.h"
#include "kzfd/tests/NpzTestSupport.h"
#include "kzplat/tests/TestSupport.h"

using namespace KZFD;
using KZFD::test::BlobSquare;
using KZFD::test::DetectorArchives;
using KZFD::test::DetectorLogLines;
using KZFD::test::NetKind;

namespace {

Tensor2 matrix(const std::vector<std::vector<float>>& rows, long cols) {
  Tensor2 m(static_cast<long>(rows.size()), cols);
  for (size_t r = 0; r < rows.size(); ++r)
    for (long c = 0; c < cols; ++c) m(static_cast<long>(r), c) = rows[r][c];
  return m;
}

std::vector<float> row(const Tensor2& m, long r) {
  std::vector<float> out;
  for (long c = 0; c < m.dimension(1); ++c) out.push_back(m(r, c));
  return out;
}

// --- The steps on candidate matrices -----------------------------------------

TEST(MtcnnStepsTest, NmsTable) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> boxes;
    float threshold;
    NmsMode mode;
    // Input row indexes of the survivors, ordered by falling score: scores 0.2, 0.9, 0.5 of the
    // disjoint case give 1, 2, 0.
    std::vector<int> kept;
  };
  // Corners are inclusive, so {0, 0, 9, 9} covers 100 pixels. Union divides the overlap by the
  // joint area, Min by the smaller box: the nested pair gives 25 / 400 ≈ 0.06 or 25 / 25 = 1. At
  // the threshold, columns 5 to 9 are shared, 50 of 100 pixels; one column further left makes it
  // 60 of 100, and the weaker box goes.
  const std::vector<Case> cases = {
      {"identical, union", {{0, 0, 9, 9, 0.8f}, {0, 0, 9, 9, 0.9f}}, 0.7f, NmsMode::Union, {1}},
      {"identical, min", {{0, 0, 9, 9, 0.8f}, {0, 0, 9, 9, 0.9f}}, 0.7f, NmsMode::Min, {1}},
      {"nested, union keeps both", {{0, 0, 19, 19, 0.9f}, {5, 5, 9, 9, 0.8f}}, 0.5f, NmsMode::Union, {0, 1}},
      {"nested, min drops the inner", {{0, 0, 19, 19, 0.9f}, {5, 5, 9, 9, 0.8f}}, 0.5f, NmsMode::Min, {0}},
      {"disjoint, by score", {{0, 0, 9, 9, 0.2f}, {20, 0, 29, 9, 0.9f}, {40, 0, 49, 9, 0.5f}}, 0.5f, NmsMode::Union,
       {1, 2, 0}},
      // Half of each box: an overlap equal to the threshold is kept.
      {"overlap at the threshold", {{0, 0, 9, 9, 0.9f}, {5, 0, 14, 9, 0.8f}}, 0.5f, NmsMode::Min, {0, 1}},
      {"just above", {{0, 0, 9, 9, 0.9f}, {4, 0, 13, 9, 0.8f}}, 0.5f, NmsMode::Min, {0}},
      // A suppressed box no longer suppresses: 2 survives although 1 covers it.
      {"chain", {{0, 0, 9, 9, 0.9f}, {3, 0, 12, 9, 0.8f}, {8, 0, 17, 9, 0.7f}}, 0.5f, NmsMode::Union, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> kept;
    const Tensor2 out = nms(matrix(c.boxes, 5), c.threshold, c.mode, &kept);
    EXPECT_EQ(kept, c.kept);
    ASSERT_EQ(out.dimension(0), static_cast<long>(c.kept.size()));
    for (size_t k = 0; k < c.kept.size(); ++k) EXPECT_EQ(row(out, static_cast<long>(k)), c.boxes[c.kept[k]]);
  }
  // The stale 7 shows that empty input must still clear the index list. Nine columns are the width
  // generateBoundingBox produces: box, score and four regression values.
  std::vector<int> kept{7};
  EXPECT_EQ(nms(Tensor2(0, 9), 0.5f, NmsMode::Union, &kept).dimension(0), 0);
  EXPECT_TRUE(kept.empty());
}

TEST(MtcnnStepsTest, GenerateBoundingBoxSelectsStrictlyAndRoundsHalvesAway) {
  // Both maps are indexed by row, column and channel. Channel 1 of the probability is compared
  // with the threshold; neighbouring cells lie 2 / scale image pixels apart and each stands for a
  // window of 12 / scale.
  Tensor3 probability(2, 3, 2), regression(2, 3, 4);
  probability.setZero();
  regression.setZero();
  probability(0, 1, 1) = 0.8f;  // selected
  probability(0, 2, 1) = 0.5f;  // equal to the threshold: not selected
  probability(1, 0, 1) = 0.6f;  // selected, after (0, 1)
  for (long j = 0; j < 4; ++j) regression(1, 0, j) = 0.1f * (j + 1);
  // Scale 4: cell (0, 1) starts at 2·1/4 = 0.5 and ends at 0.5 + 3 = 3.5.
  const Tensor2 boxes = generateBoundingBox(probability, regression, 4.0f, 0.5f);
  ASSERT_EQ(boxes.dimension(0), 2);
  ASSERT_EQ(boxes.dimension(1), 9);
  // The map's column drives x and its row drives y, so cell (0, 1) is shifted in x alone: 0.5
  // rounds to 1 and 3.5 to 4.
  EXPECT_EQ(row(boxes, 0), (std::vector<float>{1, 0, 4, 3, 0.8f, 0, 0, 0, 0}));
  EXPECT_EQ(row(boxes, 1), (std::vector<float>{0, 1, 3, 4, 0.6f, 0.1f, 0.2f, 0.3f, 0.4f}));
  // Scale 0.5: cells 4 pixels apart, 24 wide.
  const Tensor2 coarse = generateBoundingBox(probability, regression, 0.5f, 0.7f);
  ASSERT_EQ(coarse.dimension(0), 1);
  EXPECT_EQ(row(coarse, 0), (std::vector<float>{4, 0, 28, 24, 0.8f, 0, 0, 0, 0}));
  EXPECT_EQ(generateBoundingBox(probability, regression, 1.0f, 0.9f).dimension(0), 0);
}

TEST(MtcnnStepsTest, SquaresCalibrationAndRounding) {
  EXPECT_EQ(roundHalfAway(2.5f), 3.0f);
  EXPECT_EQ(roundHalfAway(-2.5f), -3.0f);
  EXPECT_EQ(roundHalfAway(-0.4f), 0.0f);
  // Tall, wide, already square, odd difference (halves away from zero).
  const Tensor2 squares = convertToSquare(
      matrix({{0, 0, 9, 19, 0.5f}, {10, 10, 49, 19, 0.6f}, {3, 4, 12, 13, 0.7f}, {0, 0, 10, 19, 0.8f}}, 5));
  // The longer side wins and the box stays centred: 10×20 becomes 20 wide, so x starts at 5 − 10 =
  // −5. Nothing is clamped to the image here.
  EXPECT_EQ(row(squares, 0), (std::vector<float>{-5, 0, 14, 19, 0.5f}));
  EXPECT_EQ(row(squares, 1), (std::vector<float>{10, -5, 49, 34, 0.6f}));
  EXPECT_EQ(row(squares, 2), (std::vector<float>{3, 4, 12, 13, 0.7f}));
  // The end is computed from the unrounded start: x1 = 5.5 − 10 = −4.5 rounds to −5, and x2 = −4.5
  // + 19 = 14.5 rounds to 15. The result spans 21 columns but 20 rows, so the sides can't be
  // assumed equal.
  EXPECT_EQ(row(squares, 3), (std::vector<float>{-5, 0, 15, 19, 0.8f}));

  const Tensor2 calibrated =
      calibrateBox(matrix({{10, 20, 29, 59, 0.9f}}, 5), matrix({{0.1f, -0.25f, 0.5f, 0}}, 4));
  // Offsets are fractions of the box's own size. Width 20 and height 40 give x1 = 10 + 0.1·20 =
  // 12, y1 = 20 − 0.25·40 = 10 and x2 = 29 + 0.5·20 = 39; the score passes through.
  EXPECT_EQ(row(calibrated, 0), (std::vector<float>{12, 10, 39, 59, 0.9f}));
}

TEST(MtcnnStepsTest, PadTable) {
  struct Case {
    const char* name;
    std::vector<float> square;
    // dy, edy, dx, edx, y, ey, x, ex, tmpw, tmph
    std::vector<int> expected;
  };
  // The image is 100×80. x to ex and y to ey are the range to read, clipped to the image; dx to
  // edx and dy to edy are its place in the crop of tmpw×tmph. A start at −5 puts image column 0 at
  // crop column 5; an end at 109 is cut to 99, so the crop range stops at 99 − 90 = 9. Squares
  // beyond the image or inverted get an end before the start (99 − 120 = −21): nothing to copy.
  const std::vector<Case> cases = {
      {"inside", {10, 20, 29, 39}, {0, 19, 0, 19, 20, 39, 10, 29, 20, 20}},
      {"left and top crossed", {-5, -3, 14, 16}, {3, 19, 5, 19, 0, 16, 0, 14, 20, 20}},
      {"right and bottom crossed", {90, 70, 109, 89}, {0, 9, 0, 9, 70, 79, 90, 99, 20, 20}},
      {"all four crossed", {-10, -10, 109, 109}, {10, 89, 10, 109, 0, 79, 0, 99, 120, 120}},
      {"right of the image", {120, 0, 139, 19}, {0, 19, 0, -21, 0, 19, 120, 99, 20, 20}},
      {"inverted", {10, 10, 5, 5}, {0, -5, 0, -5, 10, 5, 10, 5, -4, -4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> values = c.square;
    values.push_back(1.0f);
    const PadGeometry g = pad(matrix({values}, 5), 100, 80);
    const std::vector<int> got{g.dy[0], g.edy[0], g.dx[0], g.edx[0], g.y[0],
                               g.ey[0], g.x[0],   g.ex[0], g.tmpw[0], g.tmph[0]};
    EXPECT_EQ(got, c.expected);
  }
}

TEST(MtcnnStepsTest, EmitFacesTruncatesWithoutClampingAndAppends) {
  std::vector<CFaceInfo> faces(1);
  faces[0].x1 = 77;
  Tensor2 landmarks(1, 10);
  // Negative fractions tell truncation toward zero (−1.9 to −1) from rounding down, which would
  // give −2.
  for (long k = 0; k < 10; ++k) landmarks(0, k) = k % 2 ? -1.9f : 1000.7f;
  emitFaces(matrix({{-1.7f, 2.9f, 10.5f, -0.2f, 0.99f}}, 5), landmarks, faces);
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[0].x1, 77);
  EXPECT_EQ(faces[1].x1, -1);
  EXPECT_EQ(faces[1].y1, 2);
  EXPECT_EQ(faces[1].x2, 10);
  EXPECT_EQ(faces[1].y2, 0);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(faces[1].landmarks[k], k % 2 ? -1 : 1000);
  // Coordinates blown up by odd weights saturate instead of overflowing.
  emitFaces(matrix({{std::numeric_limits<float>::quiet_NaN(), 1e20f, -1e20f, 0, 1}}, 5), landmarks, faces);
  // Converting NaN or an out-of-range float to int is undefined in C++, so such values need a
  // defined result first: 0 for NaN, and ±2^30 for huge ones, which fits an int.
  EXPECT_EQ(faces[2].x1, 0);
  EXPECT_EQ(faces[2].y1, 1 << 30);
  EXPECT_EQ(faces[2].x2, -(1 << 30));
}

// --- The detector --------------------------------------------------------------

class PyramidRecorder : public CMtcnnDetecor {
 public:
  using CMtcnnDetecor::CMtcnnDetecor;
  // Columns, then rows, in call order. Levels pile up over several detect calls, so each recorder
  // here runs detect once.
  std::vector<std::pair<int, int>> levels;

 protected:
  void onPyramidLevel(int cols, int rows) override { levels.emplace_back(cols, rows); }
};

class MtcnnDetectorTest : public ::testing::Test {
 protected:
  // These paths are never created. Detectors built from them have no weights but still walk the
  // pyramid, which is enough to test settings and plane sizes.
  DetectorArchives missingArchives() const {
    return {dir.file("absent-p.npz"), dir.file("absent-r.npz"), dir.file("absent-o.npz")};
  }
  std::unique_ptr<CMtcnnDetecor> blobDetector() {
    const DetectorArchives paths = KZFD::test::writeBlobArchives(dir.path());
    return std::make_unique<CMtcnnDetecor>(paths.pnet, paths.rnet, paths.onet);
  }

  KZPLAT::test::TempDir dir{"kzfd-detector"};
  DetectorLogLines logLines;
};

TEST_F(MtcnnDetectorTest, PyramidLevels) {
  const DetectorArchives paths = missingArchives();
  std::vector<unsigned char> image(640 * 480, 128);
  std::vector<CFaceInfo> faces;

  PyramidRecorder defaults(paths.pnet, paths.rnet, paths.onet);
  defaults.detect(image.data(), 640, 480, faces);
  // The first scale is 0.5, which matches 12 / 24 for a minimum face of 24. Planes then shrink by
  // about 0.79 with fractions cut off (0.79 · 320 = 252.8 gives 252), and from 48×36 on by about
  // 0.75. The list ends when the next short side would fall below 12: 15 · 0.75 = 11.25.
  const std::vector<std::pair<int, int>> expectedDefaults = {{320, 240}, {252, 189}, {199, 149}, {157, 118},
                                                             {124, 93},  {98, 73},   {77, 58},   {61, 46},
                                                             {48, 36},   {36, 27},   {27, 20},   {20, 15}};
  EXPECT_EQ(defaults.levels, expectedDefaults);

  // The face recognizer's settings.
  PyramidRecorder recognizer(paths.pnet, paths.rnet, paths.onet);
  recognizer.setThresholds({0.9f, 0.7f, 0.7f});
  recognizer.setScaleFactor(0.5f);
  recognizer.setMinFaceSize(60);
  recognizer.detect(image.data(), 640, 480, faces);
  // The first scale is 12 / 60 = 0.2, so 640 becomes 128. The factor 0.5 holds down to 32×24; the
  // last two steps are 0.75, and 13.5 rows are cut to 13.
  const std::vector<std::pair<int, int>> expectedRecognizer = {{128, 96}, {64, 48}, {32, 24}, {24, 18}, {18, 13}};
  EXPECT_EQ(recognizer.levels, expectedRecognizer);

  PyramidRecorder tiny(paths.pnet, paths.rnet, paths.onet);
  tiny.setMinFaceSize(12);
  tiny.detect(image.data(), 12, 12, faces);
  EXPECT_TRUE(tiny.levels.empty());
  EXPECT_TRUE(faces.empty());
}

TEST_F(MtcnnDetectorTest, RefusedSettingsKeepTheirPreviousValues) {
  const DetectorArchives paths = missingArchives();
  PyramidRecorder detector(paths.pnet, paths.rnet, paths.onet);
  detector.setScaleFactor(0.6f);
  // A factor of 1 or more would keep the planes from shrinking, so the pyramid would not end. NaN
  // is listed because ordered comparisons with it are false, and a carelessly phrased range check
  // would let it through.
  for (float factor : {1.0f, 1.5f, 0.0f, -0.5f, std::numeric_limits<float>::quiet_NaN()}) {
    logLines.clear();
    detector.setScaleFactor(factor);
    EXPECT_EQ(detector.scaleFactor(), 0.6f) << factor;
    EXPECT_TRUE(DetectorLogLines::contains(3, "scale factor")) << factor;
  }
  detector.setThresholds({0.5f, 0.4f, 0.3f});
  logLines.clear();
  // Three thresholds are needed, one per stage. A shorter list is refused whole; it must not
  // overwrite just the first entries.
  detector.setThresholds({0.1f});
  EXPECT_EQ(detector.thresholds(), (std::vector<float>{0.5f, 0.4f, 0.3f}));
  EXPECT_TRUE(DetectorLogLines::contains(3, "thresholds"));
  detector.setThresholds({});
  EXPECT_EQ(detector.thresholds(), (std::vector<float>{0.5f, 0.4f, 0.3f}));

  // A minimum face below the proposal cell is raised to it: no division by
  // zero, no plane larger than the image. After a refused factor the
  // pyramid still ends.
  for (int size : {0, -3, 5, 12}) {
    // Unlike the scale factor, this setting is corrected rather than refused: values below 12
    // become 12, so the first scale, 12 / size, can't exceed 1.
    detector.setMinFaceSize(size);
    EXPECT_EQ(detector.minFaceSize(), 12) << size;
  }
  std::vector<unsigned char> image(64 * 48, 200);
  std::vector<CFaceInfo> faces;
  detector.setScaleFactor(1.0f);
  detector.detect(image.data(), 64, 48, faces);
  ASSERT_FALSE(detector.levels.empty());
  EXPECT_EQ(detector.levels.front(), std::make_pair(64, 48));
  EXPECT_LT(detector.levels.size(), 10u);
}

TEST_F(MtcnnDetectorTest, MissingArchivesGiveADetectorThatFindsNothing) {
  const DetectorArchives paths = missingArchives();
  std::unique_ptr<CFaceDector> detector(createFaceDetector(paths.pnet, paths.rnet, paths.onet));
  ASSERT_NE(detector, nullptr);
  EXPECT_FALSE(detector->isLoaded());
  EXPECT_TRUE(DetectorLogLines::contains(3, "Unable to open file"));
  // The frame does hold a large square, so the empty result comes from the missing weights and not
  // from the picture.
  const std::vector<unsigned char> frame = KZFD::test::blobFrame(320, 240, {{100, 60, 100}});
  std::vector<CFaceInfo> faces;
  detector->detect(frame.data(), 320, 240, faces);
  EXPECT_TRUE(faces.empty());
}

TEST_F(MtcnnDetectorTest, MalformedArchiveGivesNoDetector) {
  const DetectorArchives good = KZFD::test::writeBlobArchives(dir.path());
  std::string bytes = KZFD::test::npzBytes(KZFD::test::blobNetWeights(NetKind::RNet));
  bytes.resize(bytes.size() / 2);
  const std::string broken = dir.file("broken.npz");
  ASSERT_TRUE(KZFD::test::writeFile(broken, bytes));
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    logLines.clear();
    // A truncated archive must not reach the caller as an exception: the result is null plus a log
    // line. Deleting null does nothing; the delete matters just when the expectation above fails.
    CFaceDector* detector = nullptr;
    EXPECT_NO_THROW(detector = createFaceDetector(which == 0 ? broken : good.pnet, which == 1 ? broken : good.rnet,
                                                  which == 2 ? broken : good.onet));
    EXPECT_EQ(detector, nullptr);
    delete detector;
    EXPECT_TRUE(DetectorLogLines::contains(3, "face detector not created"));
  }
}

// Boxes the proposal regression pushes off the frame, or turns inside out,
// get a black crop; the refinement stage still sees one row per box.
TEST_F(MtcnnDetectorTest, SquaresOutsideTheFrameOrInvertedGetBlackCrops) {
  // Offsets are multiples of the window size. Windows here are at least 24 pixels wide, so 3 moves
  // them 72 or more, past the 64-pixel frame; −3 moves them beyond the top-left corner; −2 on the
  // far corner alone puts it before the near one. The other two networks get zero regressions and
  // add no shift of their own.
  const std::vector<std::vector<float>> regressions = {{3, 0, 3, 0}, {-3, -3, -3, -3}, {0, 0, -2, -2}};
  for (const std::vector<float>& regression : regressions) {
    SCOPED_TRACE(regression[0]);
    const DetectorArchives paths = KZFD::test::writeDetectorArchives(
        dir.path(), KZFD::test::constantNetWeights(NetKind::PNet, 10.0f, regression),
        KZFD::test::constantNetWeights(NetKind::RNet, 10.0f, {0, 0, 0, 0}),
        KZFD::test::constantNetWeights(NetKind::ONet, 10.0f, {0, 0, 0, 0}));
    CMtcnnDetecor detector(paths.pnet, paths.rnet, paths.onet);
    const std::vector<unsigned char> frame = KZFD::test::blobFrame(64, 48, {{10, 10, 20}});
    for (bool precise : {false, true}) {
      detector.setPreciseMode(precise);
      std::vector<CFaceInfo> faces;
      detector.detect(frame.data(), 64, 48, faces);
      ASSERT_FALSE(faces.empty());
      if (regression[0] == 3) {
        EXPECT_GE(faces[0].x1, 64);
      }
      if (regression[0] == -3) {
        EXPECT_LT(faces[0].x2, 0);
      }
    }
  }
}

TEST_F(MtcnnDetectorTest, RandomChainingWeightsOnRandomImagesNeverCrash) {
  std::mt19937 rng(11);
  for (int round = 0; round < 3; ++round) {
    // The layer shapes must fit the fixed crop sizes: with these kernels RNet goes 24 → 22 → 11 →
    // 9 → 4 → 3 and ONet 48 → 46 → 23 → 21 → 10 → 8 → 4 → 3.
    const DetectorArchives paths = KZFD::test::writeDetectorArchives(
        dir.path(), KZFD::test::randomNetWeights(NetKind::PNet, {{3, 3, 3}, {4, 6, 8}, 0}, rng),
        KZFD::test::randomNetWeights(NetKind::RNet, {{3, 3, 2}, {4, 6, 8}, 8}, rng),
        KZFD::test::randomNetWeights(NetKind::ONet, {{3, 3, 3, 2}, {4, 6, 8, 8}, 8}, rng));
    CMtcnnDetecor detector(paths.pnet, paths.rnet, paths.onet);
    // Zero thresholds let nearly all candidates through, so the later stages get many odd boxes.
    // Nothing is asserted about the faces; the test passes if the calls return.
    detector.setThresholds({0.0f, 0.0f, 0.0f});
    std::uniform_int_distribution<int> pixel(0, 255);
    const int width = 80 + 16 * round, height = 60 + 8 * round;
    std::vector<unsigned char> image(static_cast<size_t>(width) * height);
    for (unsigned char& p : image) p = static_cast<unsigned char>(pixel(rng));
    for (bool precise : {true, false}) {
      detector.setPreciseMode(precise);
      std::vector<CFaceInfo> faces;
      detector.detect(image.data(), width, height, faces);
    }
  }
}

// --- Blob weights -----------------------------------------------------------------

struct BlobCase {
  const char* name;
  int width, height;
  std::vector<BlobSquare> squares;
};

// Each square is framed by exactly one face: the face holds the visible part
// of the square (2 pixels of slack) and is at most 1.5 times its side (the
// boxes take the pyramid's window sizes, about 27 % apart, on its cell grid,
// and the blob weights want a dark margin). A square cut by the frame's edge
// gets a face over most of its visible part that runs past the edge (the
// blob weights find such squares on the right and bottom edges only: the
// proposal windows start at the frame's top-left corner and never cross it,
// so a square cut by the left or top edge shows no dark margin there).
void expectFramed(const std::vector<CFaceInfo>& faces, const BlobCase& c) {
  // Equal counts, together with a distinct face for each square, rule out surplus faces.
  ASSERT_EQ(faces.size(), c.squares.size());
  std::vector<bool> used(faces.size(), false);
  for (const BlobSquare& s : c.squares) {
    // The visible part, both ends included. A square at 560 with side 120 in a 640-wide frame ends
    // at 679 but is visible up to 639, and that difference marks it as cut.
    const int vx1 = std::max(0, s.x), vy1 = std::max(0, s.y);
    const int vx2 = std::min(c.width, s.x + s.side) - 1, vy2 = std::min(c.height, s.y + s.side) - 1;
    const bool cut = vx1 != s.x || vy1 != s.y || vx2 != s.x + s.side - 1 || vy2 != s.y + s.side - 1;
    bool found = false;
    for (size_t i = 0; i < faces.size() && !found; ++i) {
      const CFaceInfo& f = faces[i];
      const int side = f.x2 - f.x1 + 1;
      bool framed;
      if (!cut) {
        framed = f.x1 <= vx1 + 2 && f.y1 <= vy1 + 2 && f.x2 >= vx2 - 2 && f.y2 >= vy2 - 2 && side <= 1.5 * s.side;
      } else {
        // Both extents are clamped to zero before they are multiplied on the next line, since two
        // negative ones would give a positive overlap.
        const double ix = std::min(f.x2, vx2) - std::max(f.x1, vx1) + 1, iy = std::min(f.y2, vy2) - std::max(f.y1, vy1) + 1;
        const double inter = std::max(0.0, ix) * std::max(0.0, iy);
        const double visible = double(vx2 - vx1 + 1) * (vy2 - vy1 + 1);
        const double area = double(side) * (f.y2 - f.y1 + 1);
        // A 120×120 face lying exactly on a square with 80 of its 120 columns visible scores 9600
        // / 14400 ≈ 0.67. The face must also cross an edge, so one fitted to the visible part
        // alone does not count.
        framed = inter / (visible + area - inter) >= 0.5 && (f.x1 < 0 || f.y1 < 0 || f.x2 >= c.width || f.y2 >= c.height);
      }
      if (!framed || used[i]) continue;
      found = used[i] = true;
      const float w = static_cast<float>(side), h = static_cast<float>(f.y2 - f.y1 + 1);
      const std::vector<float>& offsets = KZFD::test::blobLandmarkOffsets();
      // Landmarks are x, y pairs. The offsets are fractions of the face's width and height,
      // counted from one pixel before its top-left corner.
      for (int k = 0; k < 10; k += 2) {
        EXPECT_NEAR(f.landmarks[k], w * offsets[k] + f.x1 - 1, 2.0);
        EXPECT_NEAR(f.landmarks[k + 1], h * offsets[k + 1] + f.y1 - 1, 2.0);
      }
    }
    EXPECT_TRUE(found) << "square at " << s.x << "," << s.y << " side " << s.side;
  }
}

TEST_F(MtcnnDetectorTest, BlobSquaresAreFramed) {
  const std::vector<BlobCase> cases = {
      {"one", 640, 360, {{200, 100, 120}}},
      {"two", 640, 360, {{60, 80, 90}, {380, 120, 160}}},
      {"one on 720p", 1280, 720, {{500, 300, 200}}},
      {"five", 1280, 720, {{40, 40, 60}, {300, 60, 200}, {700, 300, 100}, {1000, 100, 150}, {500, 520, 80}}},
      {"partly outside", 640, 360, {{560, 200, 120}}},
      {"partly outside on 720p", 1280, 720, {{1200, 300, 150}}},
  };
  auto detector = blobDetector();
  for (bool precise : {true, false}) {
    detector->setPreciseMode(precise);
    for (const BlobCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (precise ? ", precise" : ", refinement last"));
      const std::vector<unsigned char> frame = KZFD::test::blobFrame(c.width, c.height, c.squares);
      std::vector<CFaceInfo> faces;
      detector->detect(frame.data(), c.width, c.height, faces);
      expectFramed(faces, c);
    }
  }
}

TEST_F(MtcnnDetectorTest, BlobFacesAreAppendedAndABlackFrameGivesNone) {
  auto detector = blobDetector();
  std::vector<CFaceInfo> faces(2);
  faces[0].x1 = 11;
  faces[1].x1 = 22;
  const std::vector<unsigned char> black(640 * 360, 0);
  // The black frame runs first, when the count must stay at 2; the frame with a square then adds
  // one entry behind the two marked ones.
  detector->detect(black.data(), 640, 360, faces);
  EXPECT_EQ(faces.size(), 2u);
  const std::vector<unsigned char> frame = KZFD::test::blobFrame(640, 360, {{200, 100, 120}});
  detector->detect(frame.data(), 640, 360, faces);
  ASSERT_EQ(faces.size(), 3u);
  EXPECT_EQ(faces[0].x1, 11);
  EXPECT_EQ(faces[1].x1, 22);
  EXPECT_LE(faces[2].x1, 202);
}

// The archives as bytes in memory, as a host hands them over: the same
// detector as from files; a missing or malformed one as from files too.
TEST_F(MtcnnDetectorTest, ArchivesFromMemoryBuildTheSameDetector) {
  const std::string pnet = KZFD::test::npzBytes(KZFD::test::blobNetWeights(NetKind::PNet));
  const std::string rnet = KZFD::test::npzBytes(KZFD::test::blobNetWeights(NetKind::RNet));
  const std::string onet = KZFD::test::npzBytes(KZFD::test::blobNetWeights(NetKind::ONet));
  // The source gets a bare pointer and a length, so the string must outlive the reading. The
  // strings here live to the end of the test; a temporary would not.
  auto memory = [](const std::string& bytes) {
    return ModelSource::memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  };
  std::unique_ptr<CFaceDector> detector(createFaceDetector(memory(pnet), memory(rnet), memory(onet)));
  ASSERT_NE(detector, nullptr);
  EXPECT_TRUE(detector->isLoaded());
  const BlobCase c{"one", 640, 360, {{200, 100, 120}}};
  const std::vector<unsigned char> frame = KZFD::test::blobFrame(c.width, c.height, c.squares);
  std::vector<CFaceInfo> faces;
  detector->detect(frame.data(), c.width, c.height, faces);
  expectFramed(faces, c);
  EXPECT_TRUE(blobDetector()->isLoaded());

  logLines.clear();
  // No bytes count as a missing archive: the detector exists but is unloaded. The new detector is
  // built before reset deletes the old one.
  detector.reset(createFaceDetector(memory(pnet), ModelSource::memory(nullptr, 0), memory(onet)));
  ASSERT_NE(detector, nullptr);
  EXPECT_FALSE(detector->isLoaded());
  EXPECT_TRUE(DetectorLogLines::contains(3, "No archive bytes"));
  faces.clear();
  detector->detect(frame.data(), c.width, c.height, faces);
  EXPECT_TRUE(faces.empty());

  // Half an archive is malformed, which gives null instead of an unloaded detector, so a caller
  // has to check for both outcomes.
  const std::string cut = rnet.substr(0, rnet.size() / 2);
  detector.reset(createFaceDetector(memory(pnet), memory(cut), memory(onet)));
  EXPECT_EQ(detector, nullptr);
}

}  // namespace
