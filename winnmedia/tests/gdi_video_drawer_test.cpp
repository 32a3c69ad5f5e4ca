#include <gtest/gtest.h>
#include <libyuv/rotate_argb.h>

#include <cstring>
#include <memory>

#include "compat/src/RenderWindows.h"
#include "compat/src/VirtualDevices.h"
#include "winnmedia/src/GdiVideoDrawer.h"
#include "winnmedia/tests/VideoTestSupport.h"

namespace {

MFVideoArea wholePicture(int width, int height) {
  MFVideoArea area{};
  area.Area.cx = width;
  area.Area.cy = height;
  return area;
}

// A heap block of exactly the bytes given, so that reading past it is seen.
std::unique_ptr<uint8_t[]> exactCopy(const uint8_t* bytes, size_t size) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
  std::memcpy(block.get(), bytes, size);
  return block;
}

bool isBlack(const compat::Framebuffer& fb, int x, int y) {
  const uint8_t* p = fb.pixel(x, y);
  return p[0] == 0 && p[1] == 0 && p[2] == 0;
}

}  // namespace

class GdiVideoDrawerTest : public ::testing::Test {
 protected:
  void SetUp() override { compat::vdev::reset(); }
  void TearDown() override {
    for (HWND w : _windows) DestroyWindow(w);
    compat::vdev::reset();
  }
  HWND window(int width, int height) {
    HWND w = compat::vdev::createRenderWindow(width, height);
    _windows.push_back(w);
    return w;
  }
  compat::Framebuffer framebuffer(HWND w) {
    compat::Framebuffer fb;
    EXPECT_TRUE(compat::vdev::readFramebuffer(w, &fb));
    return fb;
  }

  std::vector<HWND> _windows;
};

// At 1:1 the window shows libyuv's conversion exactly; strides of 0 take the
// formats' defaults (NV12's UV plane from width x height bytes after plane 0).
TEST_F(GdiVideoDrawerTest, EachFormatAtOneToOneEqualsLibyuv) {
  const int w = 640;
  const int h = 48;
  const std::vector<uint8_t> bars = videotest::colourBars(w, h, 0x5A5A);
  for (uint32_t format : {videotest::kI420, videotest::kNV12, videotest::kYUY2, videotest::kRGB24}) {
    SCOPED_TRACE(format);
    const videotest::Frame frame = videotest::makeFrame(format, bars, w, h);
    auto block = exactCopy(frame.bytes.data(), frame.bytes.size());
    HWND hwnd = window(w, h);
    WinNMedia::GdiVideoDrawer drawer;
    ASSERT_TRUE(drawer.Draw(hwnd, format, block.get(), w, h, 0, 0, wholePicture(w, h)));
    const compat::Framebuffer fb = framebuffer(hwnd);
    EXPECT_EQ(videotest::referenceBgra(frame), fb.bgra);
    if (format == videotest::kI420) {
      EXPECT_TRUE(compat::vdev::writeFramebufferPng(hwnd, videotest::outputDir() + "/gdi_i420_bars.png"));
    }
  }
}

// A 640 x 480 picture turned a quarter turn clockwise fills a 480 x 640 DIB
// and equals libyuv's rotation of the converted frame.
TEST_F(GdiVideoDrawerTest, QuarterTurnEqualsLibyuvRotation) {
  const int w = 640;
  const int h = 480;
  const videotest::Frame frame = videotest::makeFrame(videotest::kI420, videotest::colourBars(w, h, 7), w, h);
  const std::vector<uint8_t> converted = videotest::referenceBgra(frame);
  std::vector<uint8_t> rotated(converted.size());
  libyuv::ARGBRotate(converted.data(), w * 4, rotated.data(), h * 4, w, h, libyuv::kRotate90);
  HWND hwnd = window(h, w);
  WinNMedia::GdiVideoDrawer drawer;
  ASSERT_TRUE(drawer.Draw(hwnd, videotest::kI420, frame.bytes.data(), w, h, 0, 1, wholePicture(w, h)));
  EXPECT_EQ(rotated, framebuffer(hwnd).bgra);
  EXPECT_TRUE(compat::vdev::writeFramebufferPng(hwnd, videotest::outputDir() + "/gdi_i420_rotation1.png"));
}

// A 16:9 picture in a 400 x 400 client area lands at (0, 87), 400 x 225; a
// 4:3 picture after it in a wider window blacks out what the 16:9 one covered.
TEST_F(GdiVideoDrawerTest, PlacementAndBlackOut) {
  const std::vector<uint8_t> wide = videotest::colourBars(64, 36, 0, false);
  const videotest::Frame wideFrame = videotest::makeFrame(videotest::kRGB24, wide, 64, 36);
  {
    HWND square = window(400, 400);
    WinNMedia::GdiVideoDrawer drawer;
    ASSERT_TRUE(drawer.Draw(square, videotest::kRGB24, wideFrame.bytes.data(), 64, 36, 0, 0, wholePicture(64, 36)));
    const compat::Framebuffer fb = framebuffer(square);
    EXPECT_TRUE(isBlack(fb, 200, 86));
    EXPECT_FALSE(isBlack(fb, 0, 87));
    EXPECT_FALSE(isBlack(fb, 399, 311));
    EXPECT_TRUE(isBlack(fb, 200, 312));
  }
  HWND hwnd = window(400, 200);
  WinNMedia::GdiVideoDrawer drawer;
  ASSERT_TRUE(drawer.Draw(hwnd, videotest::kRGB24, wideFrame.bytes.data(), 64, 36, 0, 0, wholePicture(64, 36)));
  EXPECT_FALSE(isBlack(framebuffer(hwnd), 30, 100));  // 16:9: x 22..377
  const videotest::Frame narrow =
      videotest::makeFrame(videotest::kRGB24, videotest::colourBars(64, 48, 0, false), 64, 48);
  ASSERT_TRUE(drawer.Draw(hwnd, videotest::kRGB24, narrow.bytes.data(), 64, 48, 0, 0, wholePicture(64, 48)));
  const compat::Framebuffer fb = framebuffer(hwnd);
  EXPECT_TRUE(isBlack(fb, 30, 100));  // 4:3: x 67..332
  EXPECT_FALSE(isBlack(fb, 67, 100));
  EXPECT_TRUE(isBlack(fb, 340, 100));
}

TEST_F(GdiVideoDrawerTest, EmptyClientAreaPaintsNothing) {
  const videotest::Frame frame = videotest::makeFrame(videotest::kI420, videotest::colourBars(32, 16, 0), 32, 16);
  HWND hwnd = window(0, 0);
  WinNMedia::GdiVideoDrawer drawer;
  EXPECT_FALSE(drawer.Paint(hwnd));  // nothing converted yet either
  EXPECT_FALSE(drawer.Draw(hwnd, videotest::kI420, frame.bytes.data(), 32, 16, 0, 0, wholePicture(32, 16)));
  drawer.FillBlack(hwnd);
  ASSERT_TRUE(compat::vdev::resizeRenderWindow(hwnd, 32, 16));
  EXPECT_TRUE(drawer.Paint(hwnd));
  EXPECT_EQ(videotest::referenceBgra(frame), framebuffer(hwnd).bgra);
  ASSERT_TRUE(compat::vdev::resizeRenderWindow(hwnd, 32, 0));
  EXPECT_FALSE(drawer.Paint(hwnd));
}

// An unlisted format converts nothing: the previous picture of the same size
// is painted again. FillBlack then clears the whole client area.
TEST_F(GdiVideoDrawerTest, UnlistedFormatRepaintsThePreviousPicture) {
  const videotest::Frame frame = videotest::makeFrame(videotest::kYUY2, videotest::colourBars(32, 16, 3), 32, 16);
  HWND hwnd = window(32, 16);
  WinNMedia::GdiVideoDrawer drawer;
  ASSERT_TRUE(drawer.Draw(hwnd, videotest::kYUY2, frame.bytes.data(), 32, 16, 0, 0, wholePicture(32, 16)));
  drawer.FillBlack(hwnd);
  const std::vector<uint8_t> other(32 * 16 * 2, 0x80);
  ASSERT_TRUE(drawer.Draw(hwnd, MAKEFOURCC('U', 'Y', 'V', 'Y'), other.data(), 32, 16, 0, 0, wholePicture(32, 16)));
  EXPECT_EQ(videotest::referenceBgra(frame), framebuffer(hwnd).bgra);
  drawer.FillBlack(hwnd);
  const compat::Framebuffer fb = framebuffer(hwnd);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 32; ++x) ASSERT_TRUE(isBlack(fb, x, y)) << x << "," << y;
  }
}

// Frames whose planes lie apart (as the engine hands them) are read from
// their own planes and strides, never past plane 0.
TEST_F(GdiVideoDrawerTest, SeparatePlanesAreReadWhereTheyAre) {
  const int w = 48;
  const int h = 32;
  const std::vector<uint8_t> bars = videotest::colourBars(w, h, 9);
  for (uint32_t format : {videotest::kI420, videotest::kNV12}) {
    SCOPED_TRACE(format);
    const videotest::Frame frame = videotest::makeFrame(format, bars, w, h);
    const uint8_t* p = frame.bytes.data();
    const size_t lumaBytes = size_t(w) * h;
    auto y = exactCopy(p, lumaBytes);
    HWND hwnd = window(w, h);
    WinNMedia::GdiVideoDrawer drawer;
    if (format == videotest::kI420) {
      // Chroma rows padded to a wider stride than the luma's half.
      const int chromaStride = w / 2 + 8;
      std::vector<uint8_t> u(size_t(chromaStride) * h / 2, 0);
      std::vector<uint8_t> v(size_t(chromaStride) * h / 2, 0);
      for (int row = 0; row < h / 2; ++row) {
        std::memcpy(&u[size_t(row) * chromaStride], p + lumaBytes + size_t(row) * (w / 2), w / 2);
        std::memcpy(&v[size_t(row) * chromaStride], p + lumaBytes * 5 / 4 + size_t(row) * (w / 2), w / 2);
      }
      ASSERT_TRUE(drawer.Draw(hwnd, format, y.get(), w, h, w, 0, wholePicture(w, h), u.data(), chromaStride, v.data(),
                              chromaStride));
    } else {
      auto uv = exactCopy(p + lumaBytes, lumaBytes / 2);
      ASSERT_TRUE(drawer.Draw(hwnd, format, y.get(), w, h, w, 0, wholePicture(w, h), uv.get(), w));
    }
    EXPECT_EQ(videotest::referenceBgra(frame), framebuffer(hwnd).bgra);
  }
}

// Every size change makes a new DIB; the old one and its DC are gone, not
// left behind (a bitmap still selected into its DC cannot be deleted).
TEST_F(GdiVideoDrawerTest, SizeChangesLeaveNoGdiObjectsBehind) {
  HWND hwnd = window(64, 64);
  const std::vector<uint8_t> pixels(64 * 64 * 3, 0x40);
  const int before = compat::vdev::gdiObjectCount();
  {
    WinNMedia::GdiVideoDrawer drawer;
    for (int size = 8; size <= 64; size += 8) {
      ASSERT_TRUE(drawer.Draw(hwnd, videotest::kRGB24, pixels.data(), size, size, 0, 0, wholePicture(size, size)));
      EXPECT_EQ(before + 2, compat::vdev::gdiObjectCount());
    }
  }
  EXPECT_EQ(before, compat::vdev::gdiObjectCount());
}

TEST_F(GdiVideoDrawerTest, FailedDibCreationFailsTheDraw) {
  HWND hwnd = window(32, 16);
  const std::vector<uint8_t> pixels(32 * 16 * 3, 0x40);
  compat::vdev::setFault("CreateDIBSection", E_OUTOFMEMORY);
  WinNMedia::GdiVideoDrawer drawer;
  EXPECT_FALSE(drawer.Draw(hwnd, videotest::kRGB24, pixels.data(), 32, 16, 0, 0, wholePicture(32, 16)));
  EXPECT_TRUE(drawer.Draw(hwnd, videotest::kRGB24, pixels.data(), 32, 16, 0, 0, wholePicture(32, 16)));
}
