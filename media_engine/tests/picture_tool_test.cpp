// YUV to RGB conversion values, JPEG output read back by ffmpeg, and the
// failure paths of the picture tool.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/Video/PictureTool.h"

namespace {

using Bytes = std::vector<uint8_t>;
using KZVF::PictureTool;

// A 2x2 frame of one colour in the given layout.
Bytes solid(int fmt, uint8_t y, uint8_t u, uint8_t v) {
  Bytes data(4, y);
  if (fmt == 6) {
    data.push_back(u);
    data.push_back(v);
  } else if (fmt == 9) {
    data.push_back(v);
    data.push_back(u);
  } else {
    data.push_back(u);
    data.push_back(v);
  }
  return data;
}

TEST(PictureTool, ConvertsWithStudioRangeBt601) {
  struct Case {
    uint8_t y, u, v;
    uint8_t r, g, b;
  } cases[] = {
      {16, 128, 128, 0, 0, 0},        // black
      {235, 128, 128, 254, 254, 254}, // 1.164383 x 219 truncates to 254
      {81, 90, 240, 254, 0, 0},       // red
      {0, 128, 128, 0, 0, 0},         // below black clamps
      {255, 128, 128, 255, 255, 255}, // above white clamps
  };
  for (const auto& c : cases) {
    for (int fmt : {6, 8, 9, 7}) {
      SCOPED_TRACE(testing::Message() << "y=" << int(c.y) << " fmt=" << fmt);
      const Bytes yuv = solid(fmt, c.y, c.u, c.v);
      Bytes rgb(12, 0x55);
      PictureTool::yuvToRgb(yuv.data(), rgb.data(), 2, 2, fmt, 0);
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rgb[3 * i], c.r);
        EXPECT_EQ(rgb[3 * i + 1], c.g);
        EXPECT_EQ(rgb[3 * i + 2], c.b);
      }
    }
  }
}

// The conversion as written: double precision, truncated, then clamped.
uint8_t referenceChannel(double value) {
  const long v = static_cast<long>(value);
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

TEST(PictureTool, ConversionEqualsTheFormulaForEveryValue) {
  // Each 2x2 frame holds one Y per pixel (four of them) and one chroma pair.
  for (int u = 0; u < 256; u += 3) {
    for (int v = 0; v < 256; v += 5) {
      for (int y0 = 0; y0 < 256; y0 += 4) {
        const uint8_t ys[4] = {uint8_t(y0), uint8_t(y0 + 1), uint8_t(y0 + 2), uint8_t(y0 + 3)};
        const Bytes yuv = {ys[0], ys[1], ys[2], ys[3], uint8_t(u), uint8_t(v)};
        uint8_t rgb[12];
        PictureTool::yuvToRgb(yuv.data(), rgb, 2, 2, 6, 0);
        for (int i = 0; i < 4; ++i) {
          const double yy = 1.164383 * (ys[i] - 16);
          const uint8_t want[3] = {referenceChannel(yy + 1.596027 * (v - 128)),
                                   referenceChannel(yy - 0.391762 * (u - 128) - 0.812968 * (v - 128)),
                                   referenceChannel(yy + 2.017232 * (u - 128))};
          for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(rgb[3 * i + k], want[k]) << "y=" << int(ys[i]) << " u=" << u << " v=" << v;
          }
        }
      }
    }
  }
}

TEST(PictureTool, Nv21SwapsChromaAndOrderTwoTurnsThePicture) {
  // 4x2: the left half red, the right half blue; one chroma pair per half.
  const uint8_t redY = 81, redU = 90, redV = 240, blueY = 41, blueU = 240, blueV = 110;
  Bytes nv12 = {redY, redY, blueY, blueY, redY, redY, blueY, blueY, redU, redV, blueU, blueV};
  Bytes nv21 = {redY, redY, blueY, blueY, redY, redY, blueY, blueY, redV, redU, blueV, blueU};
  Bytes a(24), b(24), turned(24);
  PictureTool::yuvToRgb(nv12.data(), a.data(), 4, 2, 8, 0);
  PictureTool::yuvToRgb(nv21.data(), b.data(), 4, 2, 9, 0);
  EXPECT_EQ(a, b);
  EXPECT_GT(a[0], 200);  // red at the top left
  EXPECT_GT(a[3 * 3 + 2], 200);  // blue at the top right
  PictureTool::yuvToRgb(nv12.data(), turned.data(), 4, 2, 8, 2);
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(turned[3 * (7 - i) + k], a[3 * i + k]) << i;
  }
}

Bytes gradientRgb(int w, int h) {
  Bytes rgb(size_t(w) * h * 3);
  for (int r = 0; r < h; ++r) {
    for (int c = 0; c < w; ++c) {
      uint8_t* p = &rgb[(size_t(r) * w + c) * 3];
      p[0] = static_cast<uint8_t>(c * 255 / (w - 1));
      p[1] = static_cast<uint8_t>(r * 255 / (h - 1));
      p[2] = static_cast<uint8_t>(128);
    }
  }
  return rgb;
}

bool hasFfmpeg() { return KZPLAT::test::runCommand("command -v ffmpeg >/dev/null 2>&1") == 0; }

// Decoded back by an independent reader, the picture is the RGB it was made of.
TEST(PictureTool, JpegReadsBackCloseToTheRgb) {
  if (!hasFfmpeg()) KZPLAT_TEST_MISSING_TOOL("ffmpeg not installed");
  const int w = 96, h = 64;
  const Bytes rgb = gradientRgb(w, h);
  KZPLAT::test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string filePath = dir.path() + "/file.jpg";
  ASSERT_TRUE(PictureTool::saveJpeg(rgb.data(), filePath.c_str(), w, h, 100));

  Bytes buffer(size_t(w) * h * 3);
  unsigned char* out = buffer.data();
  unsigned long size = buffer.size();
  ASSERT_TRUE(PictureTool::writeJpegToMemory(rgb.data(), &out, w, h, 100, &size));
  ASSERT_EQ(out, buffer.data());
  const std::string memPath = dir.path() + "/mem.jpg";
  {
    FILE* f = std::fopen(memPath.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(buffer.data(), 1, size, f);
    std::fclose(f);
  }
  for (const std::string& path : {filePath, memPath}) {
    SCOPED_TRACE(path);
    const std::string rawPath = path + ".rgb";
    ASSERT_EQ(KZPLAT::test::runCommand("ffmpeg -v error -y -i '" + path + "' -f rawvideo -pix_fmt rgb24 '" +
                                       rawPath + "'"),
              0);
    const std::string back = KZPLAT::test::readFile(rawPath);
    ASSERT_EQ(back.size(), rgb.size());
    int worst = 0;
    for (size_t i = 0; i < rgb.size(); ++i) worst = std::max(worst, std::abs(int(uint8_t(back[i])) - int(rgb[i])));
    EXPECT_LE(worst, 6);
  }
}

TEST(PictureTool, MissingFolderIsLoggedAndNothingWritten) {
  KZPLAT::LogCapture log;
  KZPLAT::test::TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir.path() + "/absent/picture.jpg";
  const Bytes rgb = gradientRgb(8, 8);
  EXPECT_FALSE(PictureTool::saveJpeg(rgb.data(), path.c_str(), 8, 8, 100));
  EXPECT_TRUE(log.contains("conld not open file " + path));
}

TEST(PictureTool, LibjpegErrorIsLoggedNotThrown) {
  KZPLAT::LogCapture log;
  const Bytes rgb = gradientRgb(8, 8);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Quality is fine, but a picture wider than libjpeg allows fails inside it.
  EXPECT_FALSE(PictureTool::writeJpegToMemory(rgb.data(), &out, 70000, 1, 100, &size));
  std::free(out);
  EXPECT_TRUE(log.contains("write jpeg fail:"));
}

// A buffer smaller than the picture: libjpeg moves to a buffer of its own,
// which the caller receives whole and frees (LeakSanitizer checks the rest).
TEST(PictureTool, SmallBufferStillYieldsTheWholePicture) {
  KZPLAT::LogCapture log;
  const int w = 64, h = 64;
  Bytes yuv(size_t(w) * h * 3 / 2);
  for (size_t i = 0; i < yuv.size(); ++i) yuv[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  Bytes small(64);
  unsigned char* out = small.data();
  unsigned long size = small.size();
  ASSERT_TRUE(PictureTool::takePicture(yuv.data(), &out, w, h, 6, 0, &size));
  ASSERT_NE(out, small.data());
  ASSERT_GT(size, small.size());
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xD8);
  EXPECT_EQ(out[size - 2], 0xFF);
  EXPECT_EQ(out[size - 1], 0xD9);
  std::free(out);
  EXPECT_TRUE(log.contains("take a picture: t1="));
}

}  // namespace
