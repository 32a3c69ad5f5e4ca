/*
 * Checks how face tracks are created, labelled, reported and dropped, mostly through CFaceTracker.
 * Synthetic I420 frames are wrapped in samples and handed to ReInit, which builds the tracks;
 * UpdateFaceId then attaches ids and Track advances the tracks one frame at a time. Table tests
 * replace the image tracker with scripted rectangles, so the counting rules can be checked
 * exactly, while the later tests run the real KCF tracker on moving faces. Face corners are in
 * units of 1/10000 of the frame side, and ids attach only when both corners and timestamp match an
 * earlier detection.
 */
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/FaceTracker.h"
#include "media_engine/src/AI/KCFTracker.h"
#include "kzplat/tests/TestSupport.h"

namespace {

using KZAI::CFaceTracker;
using KZME::AIFaceRect;
using KZME::AIParam;

// Corners are narrowed to 16 bits, so arguments must lie in 0..65535; the tests stay within
// 0..10000. No ordering is enforced, which lets a test build a face whose right edge lies before
// its left.
AIFaceRect faceRect(int id, int left, int top, int right, int bottom) {
  AIFaceRect r;
  r.id = id;
  r.left = static_cast<uint16_t>(left);
  r.top = static_cast<uint16_t>(top);
  r.right = static_cast<uint16_t>(right);
  r.bottom = static_cast<uint16_t>(bottom);
  return r;
}

AIParam faceList(std::vector<AIFaceRect> faces) {
  AIParam p;
  p.faces = std::move(faces);
  return p;
}

// Packed I420 frame: grey (luma 128, chroma 128) with skin-coloured squares
// (U 110, V 150) whose luma carries a texture a tracker can lock on to.
class SkinTestFrame {
 public:
  // One luma byte per pixel plus two quarter-size chroma planes gives width * height * 3 / 2
  // bytes. Both sides should be even, or the chroma offsets no longer line up.
  SkinTestFrame(int width, int height) : _width(width), _height(height), _bytes(size_t(width) * height * 3 / 2, 128) {}

  // The square may hang over any edge: the loops clip it to the frame, but the texture is still
  // counted from the unclipped corner. The pattern therefore moves with the square, which is what
  // a tracker needs in order to follow it.
  void addSkinSquare(int x, int y, int side) {
    for (int r = std::max(y, 0); r < std::min(y + side, _height); ++r) {
      for (int c = std::max(x, 0); c < std::min(x + side, _width); ++c) {
        // The texture is made of 8x8 pixel tiles with luma from 30 to 229. Tile (1, 0), for
        // example, gives 7 * 37 = 259, 259 % 200 = 59, and 59 + 30 = 89.
        const int tx = (c - x) / 8;
        const int ty = (r - y) / 8;
        _bytes[size_t(r) * _width + c] = static_cast<uint8_t>(((tx * 7 + ty * 13) * 37) % 200 + 30);
        // One chroma sample covers 2x2 pixels, so it is written once, from the even row and even
        // column of its block.
        if (r % 2 == 0 && c % 2 == 0) setChroma(c / 2, r / 2, 110, 150);
      }
    }
  }

  // Takes chroma coordinates, half the pixel ones. U begins after the luma plane and V a quarter
  // plane later, with rows of width / 2 bytes. In a 4x4 frame, (1, 1) lands on byte 16 + 2 + 1 =
  // 19 for U and 23 for V.
  void setChroma(int cx, int cy, uint8_t u, uint8_t v) {
    const size_t plane = size_t(_width) * _height;
    _bytes[plane + (size_t(_width) * cy) / 2 + cx] = u;
    _bytes[plane * 5 / 4 + (size_t(_width) * cy) / 2 + cx] = v;
  }

  // Several tests call this on a temporary frame and use the result afterwards, so the sample has
  // to hold its own pixels and not point into _bytes.
  std::shared_ptr<KZPLAT::Sample> sample() const {
    auto s = KZME::createVideoSampleUnpooled(static_cast<uint32_t>(_bytes.size()));
    auto* param = s->getParam<KZME::VideoSampleParam>();
    param->w = static_cast<uint16_t>(_width);
    param->h = static_cast<uint16_t>(_height);
    s->writeData(0, _bytes.data(), static_cast<uint32_t>(_bytes.size()));
    return s;
  }

  const std::vector<uint8_t>& bytes() const { return _bytes; }

 private:
  int _width;
  int _height;
  std::vector<uint8_t> _bytes;
};

// A tracker that answers each update with the next scripted rectangle (the
// last one once the script is used up).
class ScriptedFaceTracker : public KZAI::Tracker {
 public:
  // The images are ignored; the position in the script depends only on the number of updates. An
  // empty script answers with an empty rectangle each time, which CFaceTracker counts as lost.
  explicit ScriptedFaceTracker(std::vector<cv::Rect> script) : _script(std::move(script)) {}
  void init(const cv::Rect& roi, cv::Mat) override { _roi = roi; }
  cv::Rect update(cv::Mat) override {
    if (_script.empty()) return cv::Rect();
    const cv::Rect r = _script[std::min(_next, _script.size() - 1)];
    ++_next;
    return r;
  }

 private:
  std::vector<cv::Rect> _script;
  size_t _next = 0;
};

// Hands each new track the next script; records the switches it was asked for.
struct FaceScriptBook {
  // Indexed by order of creation: the first tracker made gets scripts[0], the second scripts[1].
  // Trackers made beyond the end get an empty script.
  std::vector<std::vector<cv::Rect>> scripts;
  size_t made = 0;
  std::vector<bool> switches;
  // Starts at a value the test does not expect, so a check for 0 also proves that the factory was
  // called.
  float minPeak = -1.0f;

  // The returned function holds a pointer to this book, so the book must outlive each CFaceTracker
  // that may still create tracks. In the tests it is declared before the tracker and so destroyed
  // after it.
  KZAI::FaceTrackerFactory factory() {
    return [this](bool hog, bool fixedWindow, bool multiScale, bool lab, float peak) {
      switches = {hog, fixedWindow, multiScale, lab};
      minPeak = peak;
      std::vector<cv::Rect> script = made < scripts.size() ? scripts[made] : std::vector<cv::Rect>{};
      ++made;
      return std::unique_ptr<KZAI::Tracker>(new ScriptedFaceTracker(std::move(script)));
    };
  }
};

constexpr int kFaceFrameSide = 500;  // one pixel is 20 units

// Each case starts one track from a single face and drives it through scripted steps, checking the
// reported faces and the number of remaining tracks after each update. The counters under test run
// on across steps, so the order of steps matters as much as their contents.
TEST(FaceTrackerTest, ScriptedTrackTable) {
  const cv::Rect lost;
  const AIFaceRect home = faceRect(-1, 2000, 2000, 4000, 4000);  // pixels (100, 100)-(200, 200)
  // One step stands for `repeat` calls of Track with the same rectangle and the same kind of
  // frame. `skin` picks the frame, and so whether the colour test passes, independently of what
  // the scripted tracker answers.
  struct Step {
    cv::Rect rect;
    bool skin;
    int repeat;
    std::vector<AIFaceRect> reported;  // in every repeated step
    size_t tracksAfter;
  };
  struct Case {
    const char* name;
    AIFaceRect face;
    bool labelled;
    std::vector<Step> steps;
  };
  // The jitter cases compare with the rectangle last shown, not with the previous update. In the
  // second case pixel 102 is unit 2040, 41 away from 1999, so it is shown; pixel 101 is then 2020,
  // only 20 from 2040, so 2040 stays. In the last case 450 + 100 = 550 passes the right edge at
  // 500, and x = -1 passes the left one.
  const Case cases[] = {
      {"40 units on every side keeps the rectangle",
       home,
       true,
       {{cv::Rect(102, 102, 100, 100), true, 1, {faceRect(7, 2000, 2000, 4000, 4000)}, 1},
        {cv::Rect(98, 98, 100, 100), true, 1, {faceRect(7, 2000, 2000, 4000, 4000)}, 1}}},
      {"41 units on one side reports the new rectangle",
       faceRect(-1, 1999, 2000, 4000, 4000),  // pixels x 99, width 100
       true,
       {{cv::Rect(102, 100, 100, 100), true, 1, {faceRect(7, 2040, 2000, 4040, 4000)}, 1},
        {cv::Rect(101, 100, 100, 100), true, 1, {faceRect(7, 2040, 2000, 4040, 4000)}, 1}}},
      {"lost on an off-colour area: two lost updates survive, the third removes",
       home,
       true,
       {{lost, false, 2, {}, 1}, {lost, false, 1, {}, 0}}},
      {"lost on skin: reported unmoved nine times, removed on the tenth",
       home,
       true,
       {{lost, true, 9, {faceRect(7, 2000, 2000, 4000, 4000)}, 1}, {lost, true, 1, {}, 0}}},
      {"valid but off colour: visible for 19 updates, hidden from the 20th",
       home,
       true,
       {{cv::Rect(100, 100, 100, 100), false, 19, {faceRect(7, 2000, 2000, 4000, 4000)}, 1},
        {cv::Rect(100, 100, 100, 100), false, 3, {}, 1}}},
      {"a skin update after off-colour ones makes the count start again",
       home,
       true,
       {{cv::Rect(100, 100, 100, 100), false, 19, {faceRect(7, 2000, 2000, 4000, 4000)}, 1},
        {cv::Rect(100, 100, 100, 100), true, 1, {faceRect(7, 2000, 2000, 4000, 4000)}, 1},
        {cv::Rect(100, 100, 100, 100), false, 19, {faceRect(7, 2000, 2000, 4000, 4000)}, 1}}},
      {"an unlabelled track is followed but not reported", home, false, {{cv::Rect(120, 100, 100, 100), true, 3, {}, 1}}},
      {"a rectangle past the frame counts as lost",
       home,
       true,
       {{cv::Rect(450, 100, 100, 100), false, 2, {}, 1}, {cv::Rect(-1, 100, 100, 100), false, 1, {}, 0}}},
  };

  // Skin chroma over the whole frame makes the colour test pass wherever the rectangle goes. The
  // plain frame fails it everywhere, as its chroma of 128 is outside both accepted ranges.
  SkinTestFrame skinFrame(kFaceFrameSide, kFaceFrameSide);
  skinFrame.addSkinSquare(0, 0, kFaceFrameSide);
  const auto skin = skinFrame.sample();
  const auto grey = SkinTestFrame(kFaceFrameSide, kFaceFrameSide).sample();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaceScriptBook book;
    std::vector<cv::Rect> script;
    // Repeated steps are unrolled to one rectangle per update, which keeps the script in step with
    // the calls of Track below.
    for (const Step& s : c.steps) script.insert(script.end(), s.repeat, s.rect);
    book.scripts = {script};
    CFaceTracker tracker(book.factory());
    ASSERT_TRUE(tracker.ReInit(skin, faceList({c.face}), 1000));
    // In the factory's argument order: HOG features and a fixed window are on, multi-scale and Lab
    // are off.
    EXPECT_EQ(book.switches, (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(book.minPeak, 0.0f);
    // Must use the corners and the timestamp given to ReInit, or the id finds no track and nothing
    // would be reported.
    if (c.labelled) tracker.UpdateFaceId(faceList({faceRect(7, c.face.left, c.face.top, c.face.right, c.face.bottom)}), 1000);
    int update = 0;
    for (const Step& s : c.steps) {
      for (int i = 0; i < s.repeat; ++i) {
        ++update;
        SCOPED_TRACE(testing::Message() << "update " << update);
        // A fresh result for each update, so faces left from an earlier call cannot satisfy the
        // comparison.
        AIParam out;
        // Track is expected to return true even on the update that removes the last track.
        EXPECT_TRUE(tracker.Track(s.skin ? skin : grey, out));
        EXPECT_EQ(out.faces, s.reported);
        EXPECT_EQ(tracker.tracks().size(), s.tracksAfter);
      }
    }
  }
}

// Follows two faces through the whole id cycle: detection, recognition, re-detection and
// rebuilding of the tracks. Each stage relies on the state left by the one before, so the blocks
// cannot be reordered. Track is not called, and the empty script book is therefore enough.
TEST(FaceTrackerTest, IdsFollowFacesAcrossDetections) {
  SkinTestFrame frame(kFaceFrameSide, kFaceFrameSide);
  frame.addSkinSquare(0, 0, kFaceFrameSide);
  const auto sample = frame.sample();
  FaceScriptBook book;
  CFaceTracker tracker(book.factory());
  KZPLAT::LogCapture log;

  const AIFaceRect a = faceRect(-1, 1000, 1000, 3000, 3000);
  const AIFaceRect b = faceRect(-1, 6000, 6000, 8000, 8000);
  ASSERT_TRUE(tracker.ReInit(sample, faceList({a, b}), 100));
  ASSERT_EQ(tracker.tracks().size(), 2u);
  EXPECT_FALSE(tracker.tracks()[0].labelled);

  // Recognition matches corners and timestamp, whatever the id (also -1).
  EXPECT_TRUE(tracker.UpdateFaceId(faceList({faceRect(11, 1000, 1000, 3000, 3000)}), 100));
  EXPECT_TRUE(tracker.UpdateFaceId(faceList({faceRect(-1, 6000, 6000, 8000, 8000)}), 100));
  EXPECT_TRUE(tracker.tracks()[0].labelled);
  EXPECT_EQ(tracker.tracks()[0].current.id, 11);
  EXPECT_EQ(tracker.tracks()[0].shown.id, 11);
  EXPECT_TRUE(tracker.tracks()[1].labelled);
  // Being labelled is a flag of its own: an answer with id -1 sets it although the id does not
  // change.
  EXPECT_EQ(tracker.tracks()[1].shown.id, -1);

  // An answer for a frame no history holds changes nothing.
  log.clear();
  // The corners fit both tracks but the timestamp 999 does not, so both faces are rejected. The
  // call still returns true; only the log shows the miss.
  EXPECT_TRUE(tracker.UpdateFaceId(faceList({faceRect(5, 1000, 1000, 3000, 3000), faceRect(6, 6000, 6000, 8000, 8000)}), 999));
  EXPECT_EQ(tracker.tracks()[0].shown.id, 11);
  EXPECT_EQ(tracker.tracks()[1].shown.id, -1);
  // Counted by hand instead of with log.count because the level of each matching line is checked
  // too.
  size_t notFound = 0;
  for (const auto& line : log.lines()) {
    if (line.text.find("CFaceTracker: UpdateFaceId error, not find the face") == std::string::npos) continue;
    ++notFound;
    EXPECT_EQ(line.level, KZPLAT::kLogDebug);
  }
  EXPECT_EQ(notFound, 2u);

  // Re-detection: faces overlapping a track by more than 0.5 take its id.
  log.clear();
  // The first face is shifted by 100 both ways: 1900 * 1900 = 3.61M shared of 4.39M in the union,
  // about 0.82. The second, moved down by 200, shares 3.6M of 4.4M, also about 0.82. The third
  // touches neither track.
  AIParam detected = faceList({faceRect(-1, 1100, 1100, 3100, 3100), faceRect(-1, 6000, 6200, 8000, 8200),
                               faceRect(-1, 4000, 0, 5000, 1000)});
  EXPECT_TRUE(tracker.ConnectTracker(detected, 200));
  EXPECT_EQ(detected.faces[0].id, 11);
  // This face did match, but its track carries id -1. The id alone cannot tell a match from a
  // miss, hence the log counts below.
  EXPECT_EQ(detected.faces[1].id, -1);
  EXPECT_EQ(detected.faces[2].id, -1);
  EXPECT_EQ(log.count("CFaceTracker: ConnectTracker success, find the face"), 2u);
  // The message lists left, right, top, bottom, not the left, top, right, bottom order of
  // faceRect.
  EXPECT_EQ(log.count("CFaceTracker: ConnectTracker error, not find the face -1(4000, 5000, 0, 1000)"), 1u);
  // The entries for timestamps 100 and 200. A connected detection is added to the history, so a
  // late recognition answer for either frame can still find the track.
  ASSERT_EQ(tracker.tracks()[0].history.size(), 2u);

  // ReInit hands over history and label on an exact match; id -1 is not a label.
  ASSERT_TRUE(tracker.ReInit(sample, detected, 200));
  ASSERT_EQ(tracker.tracks().size(), 3u);
  EXPECT_TRUE(tracker.tracks()[0].labelled);
  EXPECT_EQ(tracker.tracks()[0].current.id, 11);
  // Still two entries: the history taken over already ends with timestamp 200, and ReInit does not
  // add it a second time.
  ASSERT_EQ(tracker.tracks()[0].history.size(), 2u);
  EXPECT_EQ(tracker.tracks()[0].history[0].timestamp, 100u);
  EXPECT_FALSE(tracker.tracks()[1].labelled);
  EXPECT_EQ(tracker.tracks()[1].history.size(), 2u);
  EXPECT_FALSE(tracker.tracks()[2].labelled);
  EXPECT_EQ(tracker.tracks()[2].history.size(), 1u);

  // A timestamp other than the connected one hands nothing over.
  AIParam again = faceList({faceRect(11, 1100, 1100, 3100, 3100)});
  // The corners are the same as before, so only the timestamp, 201 instead of 200, prevents the
  // handover.
  ASSERT_TRUE(tracker.ReInit(sample, again, 201));
  EXPECT_FALSE(tracker.tracks()[0].labelled);
  EXPECT_EQ(tracker.tracks()[0].history.size(), 1u);

  // The sixth history entry drops the oldest.
  for (uint64_t ts = 300; ts < 305; ++ts) {
    // Built anew in each round because ConnectTracker writes ids into the faces it is given. The
    // track starts with one entry, for 201; five more make six, and 201 is the one dropped.
    AIParam same = faceList({faceRect(-1, 1100, 1100, 3100, 3100)});
    tracker.ConnectTracker(same, ts);
  }
  ASSERT_EQ(tracker.tracks()[0].history.size(), 5u);
  EXPECT_EQ(tracker.tracks()[0].history.front().timestamp, 300u);
  EXPECT_EQ(tracker.tracks()[0].history.back().timestamp, 304u);
}

// Overlap is the shared area divided by the area of the union. The contained case gives 50 * 50 /
// 10000 = 0.25; the half-and-half case 5000 / 15000 = 1/3. Two empty faces have a union of 0,
// where the result must be 0 and not a division by zero. Each pair is tried in both orders, as the
// result must not depend on it.
TEST(FaceTrackerTest, FaceOverlapTable) {
  struct Case {
    AIFaceRect a, b;
    float overlap;
  };
  const Case cases[] = {
      {faceRect(0, 0, 0, 100, 100), faceRect(0, 200, 0, 300, 100), 0.0f},        // apart
      {faceRect(0, 0, 0, 100, 100), faceRect(0, 100, 0, 200, 100), 0.0f},        // touching
      {faceRect(0, 0, 0, 100, 100), faceRect(0, 25, 25, 75, 75), 0.25f},         // contained
      {faceRect(0, 0, 0, 100, 100), faceRect(0, 0, 0, 100, 100), 1.0f},          // same
      {faceRect(0, 0, 0, 100, 100), faceRect(0, 50, 0, 150, 100), 1.0f / 3.0f},  // half each
      {faceRect(0, 10, 10, 10, 10), faceRect(0, 10, 10, 10, 10), 0.0f},          // union 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.b.left << "," << c.b.top << "," << c.b.right);
    EXPECT_FLOAT_EQ(KZAI::faceOverlap(c.a, c.b), c.overlap);
    EXPECT_FLOAT_EQ(KZAI::faceOverlap(c.b, c.a), c.overlap);
  }
}

TEST(FaceTrackerTest, SkinColourTestTable) {
  // A 40x40 frame; the pixel rectangle (0,0)-(40,40) has a 20x20 chroma area
  // cut to its middle 10x10 (chroma columns and rows 5..14).
  struct Case {
    const char* name;
    int uInRange, vInRange;  // samples set in range, row by row inside the window
    bool outsideWindow;      // put them outside the middle window instead
    bool passes;
  };
  const Case cases[] = {
      {"exactly half of both", 50, 50, false, true},
      {"one U sample short", 49, 100, false, false},
      {"one V sample short", 100, 49, false, false},
      {"all in range outside the middle window", 100, 100, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkinTestFrame frame(40, 40);
    // Inside the window, sample 37 goes to column 5 + 7 = 12, row 5 + 3 = 8. Outside it goes to
    // column 17, row 1, and the 100 samples fill rows 0 to 4 completely, just above the window.
    for (int i = 0; i < 100; ++i) {
      const int cx = c.outsideWindow ? i % 20 : 5 + i % 10;
      const int cy = c.outsideWindow ? (i / 20) % 5 : 5 + i / 10;
      frame.setChroma(cx, cy, i < c.uInRange ? 110 : 128, i < c.vInRange ? 150 : 128);
    }
    const auto& bytes = frame.bytes();
    EXPECT_EQ(KZAI::passesSkinColourTest(bytes.data(), bytes.size(), 40, 40, 0, 0, 40, 40), c.passes);
  }
  // Bounds of the ranges: U 77..127, V 133..173.
  SkinTestFrame edge(4, 4);
  // Chroma row 0 holds the outermost accepted values and row 1 the values one step beyond them.
  edge.setChroma(0, 0, 77, 173);
  edge.setChroma(1, 0, 127, 133);
  edge.setChroma(0, 1, 76, 174);
  edge.setChroma(1, 1, 128, 132);
  const auto& bytes = edge.bytes();
  // Pixel rows 0 and 1 share chroma row 0, and rows 2 and 3 share row 1, so the two calls judge
  // the accepted and the refused values separately.
  EXPECT_TRUE(KZAI::passesSkinColourTest(bytes.data(), bytes.size(), 4, 4, 0, 0, 4, 2));
  EXPECT_FALSE(KZAI::passesSkinColourTest(bytes.data(), bytes.size(), 4, 4, 0, 2, 4, 4));
  // A rectangle reaching far past the frame reads only the chroma planes.
  EXPECT_TRUE(KZAI::passesSkinColourTest(bytes.data(), bytes.size(), 4, 4, 0, 0, 4000, 2));
}

// With no tracks, the message is logged on each of the first 9 calls and then held back until call
// 300. The loops make 9 + 290 = 299 calls, and the single call after them is the 300th. The later
// calls pass no frame at all, as none should be needed when there is nothing to track.
TEST(FaceTrackerTest, TrackWithoutTracksLogsOnItsCadence) {
  KZPLAT::LogCapture log;
  CFaceTracker tracker;
  AIParam out;
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(tracker.Track(SkinTestFrame(16, 16).sample(), out));
  EXPECT_EQ(log.count("CFaceTracker track size is 0"), 9u);
  for (int i = 9; i < 299; ++i) tracker.Track(nullptr, out);
  EXPECT_EQ(log.count("CFaceTracker track size is 0"), 9u);
  tracker.Track(nullptr, out);
  EXPECT_EQ(log.count("CFaceTracker track size is 0"), 10u);
  EXPECT_TRUE(out.faces.empty());
}

// Faces that are empty, inverted or under a pixel wide are skipped without spoiling the rest of
// the list. ReInit still succeeds because one usable face remains.
TEST(FaceTrackerTest, DegenerateFacesGetNoTrack) {
  SkinTestFrame frame(64, 48);
  frame.addSkinSquare(16, 8, 32);
  const auto sample = frame.sample();
  KZPLAT::LogCapture log;
  CFaceTracker tracker;  // the real KCF tracker
  // In this 64x48 frame the second face spans pixels 16 to 48 across and about 8 to 40 down, just
  // the textured square drawn above.
  const AIParam faces = faceList({
      faceRect(-1, 5000, 1000, 5100, 9000),  // 0.64 px wide
      faceRect(-1, 2500, 1666, 7500, 8333),  // the square
      faceRect(-1, 6000, 1000, 5000, 9000),  // right before left
      faceRect(-1, 1000, 5000, 9000, 5000),  // no height
  });
  EXPECT_TRUE(tracker.ReInit(sample, faces, 1));
  ASSERT_EQ(tracker.tracks().size(), 1u);
  EXPECT_EQ(tracker.tracks()[0].current, faces.faces[1]);
  // Logged once per face, including the three that get no track.
  EXPECT_EQ(log.count("CFaceTracker ReInit x"), 4u);
  EXPECT_TRUE(log.contains("CFaceTracker ReInit done, tracker size 1"));
  AIParam out;
  EXPECT_TRUE(tracker.Track(sample, out));
  EXPECT_EQ(tracker.tracks().size(), 1u);
}

TEST(FaceTrackerTest, BadFramesAreRefused) {
  FaceScriptBook book;
  CFaceTracker tracker(book.factory());
  const AIParam faces = faceList({faceRect(-1, 2000, 2000, 4000, 4000)});
  // No faces: no track remains, false.
  EXPECT_FALSE(tracker.ReInit(nullptr, AIParam(), 1));
  // Here there is a face but no frame to cut it from, which is refused as well.
  EXPECT_FALSE(tracker.ReInit(nullptr, faces, 1));
  // Claims 64x64 pixels, which needs 64 * 64 * 3 / 2 = 6144 bytes, but holds only 100. The size
  // must be compared with the dimensions before any pixel is read.
  auto shortFrame = KZME::createVideoSampleUnpooled(100);
  shortFrame->getParam<KZME::VideoSampleParam>()->w = 64;
  shortFrame->getParam<KZME::VideoSampleParam>()->h = 64;
  shortFrame->setUsedSize(100);
  EXPECT_FALSE(tracker.ReInit(shortFrame, faces, 1));
  EXPECT_TRUE(tracker.tracks().empty());
  ASSERT_TRUE(tracker.ReInit(SkinTestFrame(64, 64).sample(), faces, 1));
  AIParam out;
  EXPECT_FALSE(tracker.Track(shortFrame, out));
  // A refused frame does not count as a lost update: the track stays as it was.
  EXPECT_EQ(tracker.tracks().size(), 1u);
}

// Runs the real tracker on a textured square that moves 2 pixels per frame, from x = 100 to 220,
// and then vanishes. The label must survive the movement, and the track must end soon after the
// square is gone.
TEST(FaceTrackerTest, RealKcfFollowsAMovingFace) {
  constexpr int kWidth = 640;
  constexpr int kHeight = 360;
  constexpr int kFaceSide = 80;
  // A negative x gives a plain grey frame without a face.
  auto frameAt = [](int x) {
    SkinTestFrame frame(kWidth, kHeight);
    if (x >= 0) frame.addSkinSquare(x, 140, kFaceSide);
    return frame.sample();
  };
  CFaceTracker tracker;
  int x = 100;
  // Integer division rounds down: the left edge is 100 * 10000 / 640 = 1562. The expected position
  // in the loop is computed in the same way.
  const AIFaceRect face = faceRect(-1, x * 10000 / kWidth, 140 * 10000 / kHeight, (x + kFaceSide) * 10000 / kWidth,
                                   (140 + kFaceSide) * 10000 / kHeight);
  ASSERT_TRUE(tracker.ReInit(frameAt(x), faceList({face}), 7));
  tracker.UpdateFaceId(faceList({faceRect(42, face.left, face.top, face.right, face.bottom)}), 7);
  for (int i = 0; i < 60; ++i) {
    x += 2;
    SCOPED_TRACE(testing::Message() << "frame " << i);
    AIParam out;
    ASSERT_TRUE(tracker.Track(frameAt(x), out));
    ASSERT_EQ(out.faces.size(), 1u);
    EXPECT_EQ(out.faces[0].id, 42);
    // Within the jitter margin plus half a HOG cell (4 px here) of the true
    // left edge.
    EXPECT_NEAR(out.faces[0].left, x * 10000 / kWidth, KZAI::kFaceJitterUnits + 5 * 10000 / kWidth);
  }
  ASSERT_EQ(tracker.tracks().size(), 1u);
  int frames = 0;
  // The limit of 10 frames turns a track that never ends into a failed check instead of an endless
  // loop.
  while (!tracker.tracks().empty() && frames < 10) {
    AIParam out;
    tracker.Track(frameAt(-1), out);
    ++frames;
  }
  EXPECT_TRUE(tracker.tracks().empty()) << "still tracked after " << frames << " frames";
}

// ---- over textured backgrounds ----

constexpr int kTexturedWidth = 640;
// Both sides are even, so the chroma planes are exactly half as wide and half as high.
constexpr int kTexturedHeight = 360;

// A still of one of ffmpeg's generated sources as a packed I420 frame.
std::vector<uint8_t> texturedStill(const std::string& source) {
  KZPLAT::test::TempDir dir("facebg");
  const std::string path = dir.file("still.yuv");
  const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i " + source + "=size=" +
                              std::to_string(kTexturedWidth) + "x" + std::to_string(kTexturedHeight) +
                              " -frames:v 1 -pix_fmt yuv420p -f rawvideo " + path + " 2>&1";
  // An empty result stands for failure, for instance when ffmpeg is not installed; the caller's
  // size check then fails the test.
  if (KZPLAT::test::runCommand(command) != 0) return {};
  const std::string raw = KZPLAT::test::readFile(path);
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

// A drawn face of low contrast, as a face before a busy room is: an oval a
// little above mid-grey with darker eyes and mouth, skin chroma inside.
std::shared_ptr<KZPLAT::Sample> texturedFrame(std::vector<uint8_t> bytes, bool face, float cx, float cy, int width,
                                              int height) {
  // The bytes were taken by value, so the drawing leaves the caller's background untouched and it
  // can serve for each frame. Without a face, the position and size arguments are ignored.
  if (face) {
    const int w = kTexturedWidth;
    const int h = kTexturedHeight;
    // These matrices are views of the three planes inside the buffer, without a copy, so each
    // shape drawn below goes straight into the frame.
    cv::Mat luma(h, w, CV_8UC1, bytes.data());
    cv::Mat u(h / 2, w / 2, CV_8UC1, bytes.data() + w * h);
    cv::Mat v(h / 2, w / 2, CV_8UC1, bytes.data() + w * h * 5 / 4);
    const cv::Point2f centre(cx, cy);
    // OpenCV takes half axes, and a thickness of -1 fills the shape. The float centre is rounded
    // to whole pixels, so the drawn face can lie up to half a pixel per axis from (cx, cy).
    cv::ellipse(luma, centre, cv::Size(width / 2, height / 2), 0, 0, 360, cv::Scalar(130), -1, cv::LINE_AA);
    for (float side : {-1.0f, 1.0f}) {
      cv::circle(luma, centre + cv::Point2f(side * width * 0.2f, -height * 0.12f), width / 10, cv::Scalar(100), -1,
                 cv::LINE_AA);
    }
    cv::ellipse(luma, centre + cv::Point2f(0, height * 0.22f), cv::Size(width / 5, height / 14), 0, 0, 360,
                cv::Scalar(110), -1, cv::LINE_AA);
    // Chroma is half size, so the centre is halved and the half axes are a quarter of the face: 18
    // samples for a width of 72. Without anti-aliasing the edge keeps the exact skin values, with
    // no blend of face and background.
    cv::ellipse(u, centre / 2, cv::Size(width / 4, height / 4), 0, 0, 360, cv::Scalar(110), -1);
    cv::ellipse(v, centre / 2, cv::Size(width / 4, height / 4), 0, 0, 360, cv::Scalar(150), -1);
  }
  auto sample = KZME::createVideoSampleUnpooled(static_cast<uint32_t>(bytes.size()));
  auto* param = sample->getParam<KZME::VideoSampleParam>();
  param->w = kTexturedWidth;
  param->h = kTexturedHeight;
  sample->writeData(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return sample;
}

// A face moving 1.6 to 6.3 px per frame along a curve over busy stills is
// followed closely and reported throughout; once it has gone, its box is
// not reported on the background and the track ends within a few frames.
TEST(FaceTrackerTest, FollowsAFaceOverTexturedBackgroundsAndLetsGoWhenItLeaves) {
  constexpr int kFaceWidth = 72;
  constexpr int kFaceHeight = 90;
  for (const char* source : {"mandelbrot", "testsrc2"}) {
    const std::vector<uint8_t> background = texturedStill(source);
    // One still is 640 * 360 * 3 / 2 = 345600 bytes, as raw output has no header. Any other size
    // would put the chroma planes in the wrong place.
    ASSERT_EQ(background.size(), size_t(kTexturedWidth) * kTexturedHeight * 3 / 2) << source;
    for (float speed : {1.6f, 3.5f, 6.3f}) {
      SCOPED_TRACE(testing::Message() << source << " at " << speed << " px per frame");
      float cx = 200;
      float cy = 180;
      // Rounds to the nearest unit: the left edge at pixel 200 - 36 = 164 becomes 2562.5 and then
      // 2563.
      auto units = [](float pixels, int side) { return static_cast<int>(std::lround(pixels * 10000 / side)); };
      const AIFaceRect face =
          faceRect(-1, units(cx - kFaceWidth / 2, kTexturedWidth), units(cy - kFaceHeight / 2, kTexturedHeight),
                   units(cx + kFaceWidth / 2, kTexturedWidth), units(cy + kFaceHeight / 2, kTexturedHeight));
      CFaceTracker tracker;
      ASSERT_TRUE(tracker.ReInit(texturedFrame(background, true, cx, cy, kFaceWidth, kFaceHeight),
                                 faceList({face}), 3));
      tracker.UpdateFaceId(faceList({faceRect(42, face.left, face.top, face.right, face.bottom)}), 3);

      constexpr int kFrames = 60;
      double errorSum = 0;
      double worst = 0;
      for (int i = 0; i < kFrames; ++i) {
        const float turn = i * 0.07f;
        // The cosine turns negative from i = 23, so the face swings back. At the highest speed the
        // centre reaches about x = 293 and y = 263, which keeps the 72x90 face inside the frame
        // throughout.
        cx += speed * std::cos(turn);
        cy += speed * 0.6f * std::sin(turn * 1.3f);
        AIParam out;
        ASSERT_TRUE(tracker.Track(texturedFrame(background, true, cx, cy, kFaceWidth, kFaceHeight), out));
        // Checked on each frame, so a single dropped or duplicated box fails the test.
        ASSERT_EQ(out.faces.size(), 1u) << "frame " << i;
        const AIFaceRect& shown = out.faces[0];
        // Converts the centre of the reported box back to pixels, so that the error is measured in
        // the same scale on both axes.
        const double x = (shown.left + shown.right) / 2.0 * kTexturedWidth / 10000;
        const double y = (shown.top + shown.bottom) / 2.0 * kTexturedHeight / 10000;
        const double error = std::hypot(x - cx, y - cy);
        errorSum += error;
        worst = std::max(worst, error);
      }
      // Within the tracker's few pixels plus the jitter filter's margin.
      EXPECT_LT(errorSum / kFrames, 5.0);
      EXPECT_LT(worst, 10.0);

      // From here on the bare background is shown. Up to two stale boxes in total are tolerated
      // while the tracker notices the loss, and the track must be gone within 10 frames.
      int boxes = 0;
      int frames = 0;
      for (; frames < 10 && !tracker.tracks().empty(); ++frames) {
        AIParam out;
        tracker.Track(texturedFrame(background, false, 0, 0, 0, 0), out);
        boxes += static_cast<int>(out.faces.size());
      }
      EXPECT_LE(boxes, 2);
      EXPECT_TRUE(tracker.tracks().empty()) << "still tracked after " << frames << " frames";
    }
  }
}

}  // namespace
