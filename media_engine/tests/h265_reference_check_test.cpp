// The H.265 reference check on x265's streams: intact ones of every shape
// x265 writes pass, a lost picture that others predict from is told once,
// a lost one that nothing predicts from is not told.

#include "media_engine/src/Video/H265ReferenceCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/Video/BitstreamUtil.h"

namespace {

struct Shape {
  const char* name;
  const char* params;  // x265 parameters
};

// P pictures only; B pictures in a pyramid with three references (the SPS
// carries predicted reference sets, and some sets refer forward); an open
// GOP whose CRA pictures have leading pictures.
const Shape kShapes[] = {
    {"p-only", "keyint=30:bframes=0:ref=1"},
    {"b-pyramid", "keyint=40:bframes=3:b-pyramid=1:ref=3:b-adapt=0"},
    {"open-gop", "keyint=20:min-keyint=20:bframes=2:open-gop=1:b-adapt=0:scenecut=0"},
};

// Access units in decoding order (split at the delimiters), with the type
// of each one's first slice.
struct Unit {
  std::vector<uint8_t> bytes;
  int sliceType = -1;
};

std::vector<Unit> makeStream(const Shape& shape, int frames) {
  KZPLAT::test::TempDir dir("h265-refs");
  const std::string stream = dir.file("clip.hevc");
  const std::string command = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=256x144:rate=25 -frames:v " +
                              std::to_string(frames) + " -c:v libx265 -preset ultrafast -x265-params aud=1:" +
                              "log-level=error:" + shape.params + " -f hevc -y " + stream + " >/dev/null 2>&1";
  std::vector<Unit> units;
  if (KZPLAT::test::runCommand(command) != 0) return units;
  const std::string bits = KZPLAT::test::readFile(stream);
  const auto* data = reinterpret_cast<const uint8_t*>(bits.data());
  for (const KZVF::NalUnit& u : KZVF::splitH265NalUnits(data, uint32_t(bits.size()))) {
    if (u.type == 35 || units.empty()) units.emplace_back();
    units.back().bytes.insert(units.back().bytes.end(), u.start, u.start + u.size);
    if (u.type < 32 && units.back().sliceType < 0) units.back().sliceType = u.type;
  }
  return units;
}

// The indices of the units the check said false for, `skipped` left out.
std::vector<size_t> complaints(const std::vector<Unit>& units, size_t skipped) {
  KZVF::H265ReferenceCheck check;
  std::vector<size_t> out;
  for (size_t i = 0; i < units.size(); ++i) {
    if (i == skipped) continue;
    if (!check.accessUnit(units[i].bytes.data(), uint32_t(units[i].bytes.size()))) out.push_back(i);
  }
  return out;
}

TEST(H265ReferenceCheck, LostPicturesAreToldOnceOnlyWhenUsed) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const std::vector<Unit> units = makeStream(shape, 60);
    ASSERT_EQ(units.size(), 60u);
    EXPECT_TRUE(complaints(units, units.size()).empty());
    // A reference picture in the middle (TRAIL_R, not the last before a key
    // picture), and a picture no other one uses (TRAIL_N), if the shape has
    // one.
    size_t reference = 0, unused = 0;
    for (size_t i = 25; i < units.size() - 5 && (reference == 0 || unused == 0); ++i) {
      if (units[i].sliceType == 1 && reference == 0 && units[i + 1].sliceType < 16) reference = i;
      if (units[i].sliceType == 0 && unused == 0) unused = i;
    }
    ASSERT_NE(reference, 0u);
    EXPECT_EQ(complaints(units, reference).size(), 1u) << "lost " << reference;
    if (unused != 0) {
      EXPECT_TRUE(complaints(units, unused).empty()) << "lost " << unused;
    }
  }
}

TEST(H265ReferenceCheck, UnreadableInputPasses) {
  KZVF::H265ReferenceCheck check;
  const uint8_t junk[] = {0, 0, 1, 0x42, 0x01, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0x02, 0x01, 0x00, 0, 0, 1};
  EXPECT_TRUE(check.accessUnit(nullptr, 10));
  EXPECT_TRUE(check.accessUnit(junk, sizeof junk));
  // A P picture before any key picture: nothing known to compare with.
  const std::vector<Unit> units = makeStream(kShapes[0], 3);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_TRUE(check.accessUnit(units[2].bytes.data(), uint32_t(units[2].bytes.size())));
}

}  // namespace
