// The NV12 copies of captured frames, against libyuv's conversions, and
// their chroma row routines, every variant against the portable one.

#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "winnmedia/src/FrameCopy.h"

namespace {

constexpr uint8_t kCopyUntouched = 0xA5;

std::vector<uint8_t> copyTestBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> out(count);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  return out;
}

// Where two pictures first differ, for a readable failure.
std::string firstPictureDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& expected, int pitch) {
  if (got.size() != expected.size()) return "sizes " + std::to_string(got.size()) + " vs " + std::to_string(expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != expected[i]) {
      return "row " + std::to_string(i / size_t(pitch)) + " byte " + std::to_string(i % size_t(pitch)) + ": " +
             std::to_string(got[i]) + " vs " + std::to_string(expected[i]);
    }
  }
  return "equal";
}

// Inputs are exactly as long as the routines may read, so that a sanitizer
// catches any read beyond; outputs carry guard bytes behind them.
TEST(FrameCopyRowTest, EveryVariantEqualsThePortableRoutine) {
  const struct {
    const char* name;
    void (*merge)(const uint8_t*, const uint8_t*, uint8_t*, int);
    void (*yuy2)(const uint8_t*, const uint8_t*, uint8_t*, int);
  } variants[] = {
      {"sse2", WinNMedia::MergeUVRowSse2, WinNMedia::Yuy2ToInterleavedUVRowSse2},
      {"chosen", WinNMedia::MergeUVRow, WinNMedia::Yuy2ToInterleavedUVRow},
  };
  constexpr size_t kGuard = 32;
  for (const auto& variant : variants) {
    for (int pairs = 0; pairs <= 70; ++pairs) {
      SCOPED_TRACE(std::string(variant.name) + " pairs=" + std::to_string(pairs));
      for (uint32_t fill : {0u, 1u, 2u}) {
        // Random bytes, then all 0xFF and all 0x00 (the averages' extremes).
        auto input = [&](size_t count, uint32_t seed) {
          return fill == 0 ? copyTestBytes(count, seed) : std::vector<uint8_t>(count, fill == 1 ? 0xFF : 0x00);
        };
        const std::vector<uint8_t> u = input(size_t(pairs), 1 + pairs);
        const std::vector<uint8_t> v = input(size_t(pairs), 100 + pairs);
        std::vector<uint8_t> expected(size_t(pairs) * 2 + kGuard, kCopyUntouched);
        std::vector<uint8_t> got(expected.size(), kCopyUntouched);
        WinNMedia::MergeUVRowPortable(u.data(), v.data(), expected.data(), pairs);
        variant.merge(u.data(), v.data(), got.data(), pairs);
        EXPECT_EQ(got, expected);

        const std::vector<uint8_t> row0 = input(size_t(pairs) * 4, 200 + pairs);
        std::vector<uint8_t> row1 = input(size_t(pairs) * 4, 300 + pairs);
        if (fill == 1 && !row1.empty()) row1.assign(row1.size(), 0xFE);  // 255 and 254 round up to 255
        std::vector<uint8_t> expectedUv(size_t(pairs) * 2 + kGuard, kCopyUntouched);
        std::vector<uint8_t> gotUv(expectedUv.size(), kCopyUntouched);
        WinNMedia::Yuy2ToInterleavedUVRowPortable(row0.data(), row1.data(), expectedUv.data(), pairs);
        variant.yuy2(row0.data(), row1.data(), gotUv.data(), pairs);
        EXPECT_EQ(gotUv, expectedUv);
      }
    }
  }
}

TEST(FrameCopyRowTest, PortableYuy2ChromaAveragesRoundingUp) {
  const uint8_t row0[8] = {9, 0, 9, 255, 9, 10, 9, 100};
  const uint8_t row1[8] = {9, 1, 9, 254, 9, 13, 9, 100};
  uint8_t uv[4] = {};
  WinNMedia::Yuy2ToInterleavedUVRowPortable(row0, row1, uv, 2);
  EXPECT_EQ(std::vector<uint8_t>(uv, uv + 4), (std::vector<uint8_t>{1, 255, 12, 100}));
}

// A source picture in separate allocations and an NV12 target whose chroma
// has exactly rows / 2 rows, each buffer as long as the picture needs.
struct FrameCopyCase {
  const char* name;
  int width;         // of the source
  int height;
  int targetWidth;   // bytes copied per row: the smaller width
  int targetHeight;  // the surface's rows
};

void PrintTo(const FrameCopyCase& c, std::ostream* os) { *os << c.name; }

class FrameCopyTest : public ::testing::TestWithParam<FrameCopyCase> {
 protected:
  void SetUp() override {
    const FrameCopyCase& c = GetParam();
    pitch = (c.targetWidth + 63) / 64 * 64 + 64;  // a driver's padding past the row
    surface.assign(size_t(pitch) * (c.targetHeight + c.targetHeight / 2), kCopyUntouched);
    target.y = surface.data();
    target.uv = surface.data() + size_t(pitch) * c.targetHeight;
    target.pitch = pitch;
    target.rows = c.targetHeight;
    rowWidth = std::min(c.width, c.targetWidth);
    rows = std::min(c.height, c.targetHeight);
  }

  // libyuv's conversion of the top-left rowWidth x rows of the source into
  // a buffer of the surface's layout, copied into the place the routines
  // write; everything else keeps kCopyUntouched.
  template <typename Convert>
  std::vector<uint8_t> reference(int chromaRows, int chromaBytes, Convert convert) {
    const int uvRows = (rows + 1) / 2;
    std::vector<uint8_t> y(size_t(pitch) * rows);
    std::vector<uint8_t> uv(size_t(pitch) * uvRows);
    convert(y.data(), uv.data());
    std::vector<uint8_t> out(surface.size(), kCopyUntouched);
    for (int r = 0; r < rows; ++r) std::copy_n(&y[size_t(r) * pitch], rowWidth, &out[size_t(r) * pitch]);
    uint8_t* outUv = out.data() + size_t(pitch) * GetParam().targetHeight;
    for (int r = 0; r < chromaRows; ++r) {
      std::copy_n(&uv[size_t(r) * pitch], chromaBytes, outUv + size_t(r) * pitch);
    }
    return out;
  }

  int pitch = 0;
  int rowWidth = 0;
  int rows = 0;
  std::vector<uint8_t> surface;
  WinNMedia::Nv12Target target;
};

TEST_P(FrameCopyTest, I420MatchesLibyuv) {
  const FrameCopyCase& c = GetParam();
  const int chromaWidth = (c.width + 1) / 2;
  const int chromaHeight = (c.height + 1) / 2;
  // Strides beyond the width, as capture buffers have them.
  const int yStride = c.width + 8;
  const int uStride = chromaWidth + 4;
  const int vStride = chromaWidth + 6;
  const std::vector<uint8_t> y = copyTestBytes(size_t(yStride) * (c.height - 1) + c.width, 1);
  const std::vector<uint8_t> u = copyTestBytes(size_t(uStride) * (chromaHeight - 1) + chromaWidth, 2);
  const std::vector<uint8_t> v = copyTestBytes(size_t(vStride) * (chromaHeight - 1) + chromaWidth, 3);
  WinNMedia::CopySource source{y.data(), yStride, u.data(), uStride, v.data(), vStride, c.height};
  WinNMedia::CopyI420ToNv12(source, target, rowWidth);
  const std::vector<uint8_t> expected = reference(rows / 2, rowWidth / 2 * 2, [&](uint8_t* dy, uint8_t* duv) {
    libyuv::I420ToNV12(y.data(), yStride, u.data(), uStride, v.data(), vStride, dy, pitch, duv, pitch, rowWidth, rows);
  });
  EXPECT_EQ(firstPictureDifference(surface, expected, pitch), "equal");
}

TEST_P(FrameCopyTest, Yuy2MatchesLibyuv) {
  const FrameCopyCase& c = GetParam();
  const int stride = (c.width + 1) / 2 * 4 + 12;
  const std::vector<uint8_t> yuy2 = copyTestBytes(size_t(stride) * (c.height - 1) + (c.width + 1) / 2 * 4, 4);
  WinNMedia::CopySource source{yuy2.data(), stride, nullptr, 0, nullptr, 0, c.height};
  WinNMedia::CopyYuy2ToNv12(source, target, rowWidth);
  // An odd last row has a chroma row of its own unless the surface has no
  // chroma row left for it.
  const int chromaRows = std::min((rows + 1) / 2, c.targetHeight / 2);
  // Through I420: libyuv's YUY2ToNV12 (version 1857) gets the last pairs of
  // rows 18 to 30 pixels past a multiple of 32 wrong.
  const int halfWidth = (rowWidth + 1) / 2;
  const int halfHeight = (rows + 1) / 2;
  std::vector<uint8_t> u(size_t(halfWidth) * halfHeight);
  std::vector<uint8_t> v(u.size());
  const std::vector<uint8_t> expected = reference(chromaRows, rowWidth / 2 * 2, [&](uint8_t* dy, uint8_t* duv) {
    libyuv::YUY2ToI420(yuy2.data(), stride, dy, pitch, u.data(), halfWidth, v.data(), halfWidth, rowWidth, rows);
    libyuv::MergeUVPlane(u.data(), halfWidth, v.data(), halfWidth, duv, pitch, halfWidth, halfHeight);
  });
  EXPECT_EQ(firstPictureDifference(surface, expected, pitch), "equal");
}

TEST_P(FrameCopyTest, Nv12MatchesLibyuv) {
  const FrameCopyCase& c = GetParam();
  const int yStride = c.width + 16;
  const int uvStride = (c.width + 1) / 2 * 2 + 2;
  const std::vector<uint8_t> y = copyTestBytes(size_t(yStride) * (c.height - 1) + c.width, 5);
  const std::vector<uint8_t> uv = copyTestBytes(size_t(uvStride) * ((c.height + 1) / 2 - 1) + (c.width + 1) / 2 * 2, 6);
  WinNMedia::CopySource source{y.data(), yStride, uv.data(), uvStride, nullptr, 0, c.height};
  WinNMedia::CopyNv12ToNv12(source, target, rowWidth);
  // Chroma rows are copied whole: an odd width's last U has no V.
  const std::vector<uint8_t> expected = reference(rows / 2, rowWidth, [&](uint8_t* dy, uint8_t* duv) {
    libyuv::NV12Copy(y.data(), yStride, uv.data(), uvStride, dy, pitch, duv, pitch, rowWidth, rows);
  });
  EXPECT_EQ(firstPictureDifference(surface, expected, pitch), "equal");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameCopyTest,
    ::testing::Values(FrameCopyCase{"Surface736", 1280, 720, 1280, 736}, FrameCopyCase{"Cropped1080pTo720p", 1920, 1080, 1280, 720},
                      FrameCopyCase{"Width100", 100, 60, 100, 64}, FrameCopyCase{"Width1000OddHeight", 1000, 37, 1024, 64},
                      FrameCopyCase{"OddTargetHeight", 200, 90, 200, 41}, FrameCopyCase{"OddBoth", 62, 33, 64, 33},
                      FrameCopyCase{"OddWidth", 35, 20, 64, 20}, FrameCopyCase{"OneRow", 48, 1, 48, 16}),
    [](const ::testing::TestParamInfo<FrameCopyCase>& info) { return std::string(info.param.name); });

}  // namespace
