// The recognizer's request body, the server's answer applied to a request's
// faces, the report order, and where a detected face lands in the frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "media_engine/src/AI/FaceUpload.h"

namespace {

using KZAI::AnswerOutcome;
using KZAI::FaceUpload;
using KZAI::FaceUploadMap;

// Sets the box alone and leaves the id at its default; the answer and order tests below count on
// an untouched id being -1.
FaceUpload makeUpload(uint16_t left, uint16_t top, uint16_t right, uint16_t bottom) {
  FaceUpload upload;
  upload.left = left;
  upload.top = top;
  upload.right = right;
  upload.bottom = bottom;
  return upload;
}

KZFD::CFaceInfo makeFace(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  KZFD::CFaceInfo face;
  face.x1 = x1;
  face.y1 = y1;
  face.x2 = x2;
  face.y2 = y2;
  // Points are stored as x, y pairs, each at its own offset (2k, 3k) from the box corner, so a
  // swapped axis or a mixed-up index changes the result. Point 2 lies 4 right of the corner and 6
  // below it.
  for (int k = 0; k < 5; ++k) {
    face.landmarks[2 * k] = x1 + 2 * k;
    face.landmarks[2 * k + 1] = y1 + 3 * k;
  }
  return face;
}

TEST(FaceUploadBody, FacesTravelInTextOrderWithTheirGeometry) {
  FaceUploadMap uploads;
  // Eleven faces are the fewest that tell text order from numeric order, since "10.jpg" then sorts
  // between "1.jpg" and "2.jpg".
  for (size_t i = 0; i < 11; ++i) {
    FaceUpload upload = makeUpload(static_cast<uint16_t>(2 * i), 4, static_cast<uint16_t>(2 * i + 10), 30);
    // The last landmark differs per face and has a negative y, so both the pairing with the file
    // name and the sign have to survive.
    upload.landmarks[4] = {static_cast<int32_t>(i), -3};
    uploads.emplace(KZAI::faceFileName(i), std::move(upload));
  }
  const std::string body = KZAI::buildRecognizeBody(uploads, "key\"with quote");

  const KZPLAT::GenericMap outer = KZPLAT::jsonToGenericMap(body);
  ASSERT_EQ(outer.getType("version"), KZPLAT::GenericMap::kTypeInteger);
  EXPECT_EQ(outer.getInteger("version"), 1);
  ASSERT_EQ(outer.getType("content"), KZPLAT::GenericMap::kTypeString);
  // The content is a JSON document carried as a string inside another one, so it needs a second
  // parse. The quote in the key is therefore escaped twice on the way out and has to come back as
  // a single character.
  const KZPLAT::GenericMap inner = KZPLAT::jsonToGenericMap(outer.getString("content"));
  EXPECT_EQ(inner.getString("termUri"), "");
  EXPECT_EQ(inner.getString("securityKey"), "key\"with quote");
  ASSERT_EQ(inner.getType("faceData"), KZPLAT::GenericMap::kTypeObjectArray);
  const auto& faces = inner.getObjectArray("faceData");
  const std::vector<std::string> expected = {"0.jpg", "1.jpg", "10.jpg", "2.jpg", "3.jpg", "4.jpg",
                                             "5.jpg", "6.jpg", "7.jpg",  "8.jpg", "9.jpg"};
  ASSERT_EQ(faces.size(), expected.size());
  for (size_t i = 0; i < faces.size(); ++i) {
    SCOPED_TRACE(expected[i]);
    EXPECT_EQ(faces[i].getString("fileName"), expected[i]);
    // Looked up by name instead of position, which ties each element's geometry to the face it
    // claims to describe.
    const FaceUpload& upload = uploads.at(expected[i]);
    EXPECT_EQ(faces[i].getInteger("x"), upload.left);
    EXPECT_EQ(faces[i].getInteger("y"), 4);
    EXPECT_EQ(faces[i].getInteger("width"), 10);
    EXPECT_EQ(faces[i].getInteger("height"), 26);
    const auto& landmarks = faces[i].getObjectArray("landmarks");
    ASSERT_EQ(landmarks.size(), 5u);
    EXPECT_EQ(landmarks[4].getInteger("x"), upload.landmarks[4].x);
    EXPECT_EQ(landmarks[4].getInteger("y"), -3);
  }

  // No face still sends a request, with an empty face list.
  const std::string empty = KZPLAT::jsonToGenericMap(KZAI::buildRecognizeBody({}, "k")).getString("content");
  // Matched as text, so the key has to be present and its list written out as empty; leaving the
  // key out would fail here.
  EXPECT_NE(empty.find("\"faceData\":[]"), std::string::npos) << empty;
}

// id0 and id1 are the ids expected on "0.jpg" and "1.jpg" once the answer has been applied, with
// -1 for a face left unnamed.
struct AnswerCase {
  const char* name;
  const char* answer;
  AnswerOutcome outcome;
  int32_t id0;
  int32_t id1;
};

// Faults are handled at two levels. A status or content of the wrong kind makes the whole answer
// unusable, while an element with a wrong kind of key is passed over and the outcome is still
// kApplied. An error status names nobody even when its content is well formed. The oversized id
// 4294967298 is 2^32 + 2, so its low 32 bits give 2.
TEST(FaceUploadAnswer, AppliesOnlyWellFormedNamingElements) {
  const AnswerCase cases[] = {
      {"ids applied",
       R"({"status":0,"content":[{"fileName":"0.jpg","succeed":true,"userId":7},)"
       R"({"fileName":"1.jpg","succeed":true,"userId":9,"extra":"x"}]})",
       AnswerOutcome::kApplied, 7, 9},
      {"succeed false, userId -1, unknown file",
       R"({"status":0,"content":[{"fileName":"0.jpg","succeed":false,"userId":7},)"
       R"({"fileName":"1.jpg","succeed":true,"userId":-1},{"fileName":"5.jpg","succeed":true,"userId":3}]})",
       AnswerOutcome::kApplied, -1, -1},
      {"user id truncated to 32 bits",
       R"({"status":0,"content":[{"fileName":"1.jpg","succeed":true,"userId":4294967298}]})",
       AnswerOutcome::kApplied, -1, 2},
      {"status 0 without content", R"({"status":0})", AnswerOutcome::kApplied, -1, -1},
      {"error status with message",
       R"({"status":12,"errorMsg":"bad key","content":[{"fileName":"0.jpg","succeed":true,"userId":7}]})",
       AnswerOutcome::kErrorStatus, -1, -1},
      {"error status without message", R"({"status":-5})", AnswerOutcome::kErrorStatus, -1, -1},
      {"error message of another kind", R"({"status":3,"errorMsg":17})", AnswerOutcome::kErrorStatus, -1,
       -1},
      {"status as text",
       R"({"status":"0","content":[{"fileName":"0.jpg","succeed":true,"userId":7}]})",
       AnswerOutcome::kUnusable, -1, -1},
      {"status as decimal",
       R"({"status":0.5,"content":[{"fileName":"0.jpg","succeed":true,"userId":7}]})",
       AnswerOutcome::kUnusable, -1, -1},
      {"content as object", R"({"status":0,"content":{"fileName":"0.jpg","succeed":true,"userId":7}})",
       AnswerOutcome::kUnusable, -1, -1},
      {"element keys of other kinds",
       R"({"status":0,"content":[{"fileName":"0.jpg","succeed":"true","userId":7},)"
       R"({"fileName":"1.jpg","succeed":true,"userId":"9"},{"fileName":0,"succeed":true,"userId":4},)"
       R"({"fileName":"1.jpg","succeed":1,"userId":8}]})",
       AnswerOutcome::kApplied, -1, -1},
      {"no status", R"({"content":[{"fileName":"0.jpg","succeed":true,"userId":7}]})",
       AnswerOutcome::kNoStatus, -1, -1},
      {"empty body", "", AnswerOutcome::kNoStatus, -1, -1},
      {"not JSON", "<html>404</html>", AnswerOutcome::kNoStatus, -1, -1},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh map per case, so an id set by one answer cannot satisfy the next.
    FaceUploadMap uploads;
    uploads.emplace("0.jpg", makeUpload(0, 0, 10, 10));
    uploads.emplace("1.jpg", makeUpload(20, 0, 30, 10));
    EXPECT_EQ(KZAI::applyRecognizeAnswer(c.answer, uploads), c.outcome);
    EXPECT_EQ(uploads.at("0.jpg").id, c.id0);
    EXPECT_EQ(uploads.at("1.jpg").id, c.id1);
  }
}

// A known id outranks size: the named 4x4 face comes before the unnamed 100x100 one. Within each
// group the larger box leads, so 3.jpg precedes 2.jpg although its name sorts later.
TEST(FaceUploadOrder, NamedFirstThenLargerFirst) {
  FaceUploadMap uploads;
  uploads.emplace("0.jpg", makeUpload(0, 0, 10, 10));     // small, unnamed
  uploads.emplace("1.jpg", makeUpload(0, 0, 100, 100));   // large, unnamed
  uploads.emplace("2.jpg", makeUpload(0, 0, 4, 4));       // tiny, named
  uploads.emplace("3.jpg", makeUpload(200, 100, 400, 300));  // larger, named
  uploads.at("2.jpg").id = 5;
  uploads.at("3.jpg").id = 6;
  const auto rects = KZAI::orderedFaceRects(uploads, 400, 300);
  ASSERT_EQ(rects.size(), 4u);
  // Fields are id, left, top, right, bottom, with edges in ten-thousandths of the frame, rounded
  // down. In 400x300 the left edge 200 gives 5000 and the top edge 100 gives 3333.
  EXPECT_EQ(rects[0], (KZME::AIFaceRect{6, 5000, 3333, 10000, 10000}));
  EXPECT_EQ(rects[1], (KZME::AIFaceRect{5, 0, 0, 100, 133}));
  EXPECT_EQ(rects[2], (KZME::AIFaceRect{-1, 0, 0, 2500, 3333}));
  EXPECT_EQ(rects[3], (KZME::AIFaceRect{-1, 0, 0, 250, 333}));
}

struct PlacementCase {
  const char* name;
  KZFD::CFaceInfo face;
  bool usable;
  KZME::AIFaceRect rect;  // checked when usable
};

// Frame 1920x1080 seen by the detector at 1280x720 (factor 1.5).
TEST(FaceUploadPlacement, BoxesAreClampedOnEverySide) {
  // Edges are scaled to the frame and brought down to an even pixel before they are normalised. In
  // the "inside" case y1 = 50 scales to 75, becomes 74, and 74 * 10000 / 1080 gives 685; taking 75
  // would give 694. The x edges 150 and 450 are even already and give 781 and 2343.
  const int32_t W = 1920, H = 1080, dw = 1280, dh = 720;
  const PlacementCase cases[] = {
      {"whole frame", makeFace(0, 0, dw, dh), true, {-1, 0, 0, 10000, 10000}},
      {"inside", makeFace(100, 50, 300, 250), true, {-1, 781, 685, 2343, 3462}},
      {"across left and top", makeFace(-40, -30, 100, 90), true, {-1, 0, 0, 781, 1240}},
      {"across right and bottom", makeFace(1200, 650, 1400, 800), true, {-1, 9375, 9018, 10000, 10000}},
      {"outside right", makeFace(1300, 100, 1400, 200), false, {}},
      {"outside left", makeFace(-200, 100, -50, 200), false, {}},
      {"outside bottom", makeFace(100, 800, 200, 900), false, {}},
      {"outside top", makeFace(100, -300, 200, -10), false, {}},
      {"one pixel wide after clamping", makeFace(1279, 100, 1400, 200), false, {}},
      {"inverted", makeFace(300, 300, 200, 200), false, {}},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Judged in detector coordinates, after clamping: a box from 1279 to 1400 keeps only 1279 to
    // 1280, and that single pixel is too narrow.
    ASSERT_EQ(KZAI::faceIsUsable(c.face, dw, dh), c.usable);
    // A refused face has no rectangle to compare and is not passed on to the cut planning.
    if (!c.usable) continue;
    EXPECT_EQ(KZAI::normalisedDetection(c.face, W, H, dw, dh), c.rect);
    const KZAI::FaceCut cut = KZAI::planFaceCut(c.face, W, H, dw, dh);
    EXPECT_LT(cut.left, cut.right);
    EXPECT_LT(cut.top, cut.bottom);
    EXPECT_LE(cut.right, W);
    EXPECT_LE(cut.bottom, H);
    EXPECT_GE(cut.cutLeft, 0);
    EXPECT_GE(cut.cutTop, 0);
    EXPECT_GT(cut.cutWidth, 0);
    EXPECT_GT(cut.cutHeight, 0);
    // The cut with its margin has to end inside the frame, because copying it reads every row and
    // column it covers.
    EXPECT_LE(cut.cutLeft + cut.cutWidth, W);
    EXPECT_LE(cut.cutTop + cut.cutHeight, H);
    // Even sizes let the halved chroma planes cover the cut exactly.
    EXPECT_EQ(cut.cutWidth % 2, 0);
    EXPECT_EQ(cut.cutHeight % 2, 0);
  }
}

// Landmarks come back relative to the cut's corner, not the frame's, so their shift depends on how
// much margin was left after clamping.
TEST(FaceUploadPlacement, MarginStopsAtTheEdgeAndShiftsLandmarks) {
  // Unscaled 1280x720: a 200x200 box gets a 20 px margin on each side.
  const KZAI::FaceCut inside = KZAI::planFaceCut(makeFace(100, 100, 300, 300), 1280, 720, 1280, 720);
  // The cut spans 100 - 20 = 80 to 300 + 20 = 320, hence 240 on each axis, and landmark 0 at the
  // box corner lands at 20.
  EXPECT_EQ(inside.cutLeft, 80);
  EXPECT_EQ(inside.cutTop, 80);
  EXPECT_EQ(inside.cutWidth, 240);
  EXPECT_EQ(inside.cutHeight, 240);
  EXPECT_EQ(inside.landmarks[0].x, 20);
  EXPECT_EQ(inside.landmarks[2].y, 6 + 20);

  // 6 px from the left edge, touching the top.
  const KZAI::FaceCut edge = KZAI::planFaceCut(makeFace(6, 0, 206, 200), 1280, 720, 1280, 720);
  EXPECT_EQ(edge.cutLeft, 0);
  EXPECT_EQ(edge.cutTop, 0);
  // Only the side at the edge loses margin: the cut runs from 0 to 206 + 20 = 226 across and from
  // 0 to 200 + 20 = 220 down.
  EXPECT_EQ(edge.cutWidth, 226);
  EXPECT_EQ(edge.cutHeight, 220);
  // With the cut starting at 0 the landmarks keep their frame coordinates, so the shift is the 6
  // pixels actually available and not the full 20.
  EXPECT_EQ(edge.landmarks[0].x, 6);
  EXPECT_EQ(edge.landmarks[0].y, 0);
  EXPECT_EQ(edge.landmarks[1].x, 2 + 6);
  EXPECT_EQ(edge.landmarks[1].y, 3);
}

}  // namespace
