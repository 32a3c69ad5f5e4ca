// A face cut out of a frame with its margin, reduced to the sent size.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "media_engine/src/AI/FaceThumbnail.h"

namespace {

// I420 frame whose samples encode their position: luma (r + 3c) % 251, U and
// V distinct per chroma sample.
std::vector<uint8_t> positionalFrame(int w, int h) {
  // One full-size luma plane is followed by two planes of a quarter its size, so 640x360 takes
  // 230400 + 2 * 57600 = 345600 bytes. Width and height have to be even for the halved chroma
  // sizes to fill the buffer exactly.
  std::vector<uint8_t> frame(static_cast<size_t>(w) * h * 3 / 2);
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) frame[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>((r + 3 * c) % 251);
  uint8_t* u = frame.data() + static_cast<size_t>(w) * h;
  uint8_t* v = u + static_cast<size_t>(w / 2) * (h / 2);
  for (int r = 0; r < h / 2; ++r)
    for (int c = 0; c < w / 2; ++c) {
      u[static_cast<size_t>(r) * (w / 2) + c] = static_cast<uint8_t>((7 * r + c) % 251);
      v[static_cast<size_t>(r) * (w / 2) + c] = static_cast<uint8_t>((r + 5 * c) % 251);
    }
  return frame;
}

// The box runs past the right and bottom edges, so the cut ends where the planes end, and a wrong
// stride or plane offset shows up in the samples compared.
TEST(FaceThumbnail, CutAtTheFrameCornerCopiesEveryPlane) {
  const int W = 640, H = 360;
  const std::vector<uint8_t> frame = positionalFrame(W, H);
  KZFD::CFaceInfo face;
  face.x1 = 500;
  face.y1 = 250;
  face.x2 = 700;  // across the right edge
  face.y2 = 400;  // and the bottom
  const KZAI::FaceCut cut = KZAI::planFaceCut(face, W, H, W, H);
  ASSERT_EQ(cut.cutLeft + cut.cutWidth, W);
  ASSERT_LE(cut.cutTop + cut.cutHeight, H);
  // The cut may end on the frame's last row or one short of it, which leaves room for the row lost
  // when the height is made even.
  ASSERT_GT(cut.cutTop + cut.cutHeight, H - 2);
  std::vector<uint8_t> dst(static_cast<size_t>(KZAI::cutBufferSize(cut)));
  KZAI::copyI420Cut(frame.data(), W, H, cut, dst.data());
  const int cw = cut.cutWidth, ch = cut.cutHeight;
  for (int r : {0, ch - 1})
    for (int c : {0, cw - 1})
      EXPECT_EQ(dst[static_cast<size_t>(r) * cw + c], frame[static_cast<size_t>(cut.cutTop + r) * W + cut.cutLeft + c]);
  const uint8_t* u = frame.data() + static_cast<size_t>(W) * H;
  const uint8_t* v = u + static_cast<size_t>(W / 2) * (H / 2);
  const uint8_t* du = dst.data() + static_cast<size_t>(cw) * ch;
  const uint8_t* dv = du + static_cast<size_t>(cw / 2) * (ch / 2);
  const int lastR = ch / 2 - 1, lastC = cw / 2 - 1;
  // Chroma is addressed at half the luma position: source rows are W / 2 apart, those of the cut
  // cw / 2. The last sample of each plane is compared, as it gathers any error in stride or
  // origin.
  const size_t src = static_cast<size_t>(cut.cutTop / 2 + lastR) * (W / 2) + cut.cutLeft / 2 + lastC;
  EXPECT_EQ(du[static_cast<size_t>(lastR) * (cw / 2) + lastC], u[src]);
  EXPECT_EQ(dv[static_cast<size_t>(lastR) * (cw / 2) + lastC], v[src]);
}

// The shorter side keeps the proportion, rounded down: 250 * 160 / 300 = 133.3 gives 133. Sizes
// already within 160 stay as they are and are not enlarged.
TEST(FaceThumbnail, LongerSideReducedTo160) {
  const int sizes[][4] = {{300, 250, 160, 133}, {250, 300, 133, 160}, {160, 100, 160, 100}, {400, 400, 160, 160},
                          {100, 40, 100, 40}};
  for (const auto& s : sizes) {
    int tw = 0, th = 0;
    KZAI::thumbnailSize(s[0], s[1], tw, th);
    EXPECT_EQ(tw, s[2]) << s[0] << "x" << s[1];
    EXPECT_EQ(th, s[3]) << s[0] << "x" << s[1];
  }
  KZAI::FaceCut cut;
  cut.landmarks[0] = {150, 100};
  // Landmarks shrink by the same 160 / 300 as the image, so (150, 100) becomes (80, 53), the
  // second from 53.3.
  KZAI::scaleLandmarks(300, 250, cut);
  EXPECT_EQ(cut.landmarks[0].x, 80);
  EXPECT_EQ(cut.landmarks[0].y, 53);
}

TEST(FaceThumbnail, ScalesAFlatCutIntoTheThumbnail) {
  const int cw = 300, ch = 250;
  std::vector<uint8_t> cutImage(static_cast<size_t>(cw) * ch * 3 / 2, 0);
  std::fill(cutImage.begin(), cutImage.begin() + cw * ch, 200);
  std::fill(cutImage.begin() + cw * ch, cutImage.begin() + cw * ch * 5 / 4, 60);
  std::fill(cutImage.begin() + cw * ch * 5 / 4, cutImage.end(), 180);
  std::vector<uint8_t> thumb(KZAI::kThumbnailBufferSize, 0);
  ASSERT_TRUE(KZAI::scaleCutToThumbnail(cutImage.data(), cw, ch, thumb.data(), 160, 133));
  // The height of 133 is odd, so a chroma plane has 66 rows. In the thumbnail U starts at 21280
  // and V at 26560, and the first and last sample of each plane pin those borders.
  const size_t luma = 160 * 133, chroma = 80 * 66;
  EXPECT_EQ(thumb[0], 200);
  EXPECT_EQ(thumb[luma - 1], 200);
  EXPECT_EQ(thumb[luma], 60);
  EXPECT_EQ(thumb[luma + chroma - 1], 60);
  EXPECT_EQ(thumb[luma + chroma], 180);
  EXPECT_EQ(thumb[luma + 2 * chroma - 1], 180);
  // One pixel wider than the 160 limit is refused.
  EXPECT_FALSE(KZAI::scaleCutToThumbnail(cutImage.data(), cw, ch, thumb.data(), 161, 133));
}

}  // namespace
