#pragma once

// Pictures and measures shared by the video drawing tests.

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "compat/src/D3D9.h"

namespace videotest {

constexpr uint32_t kI420 = MAKEFOURCC('I', '4', '2', '0');
constexpr uint32_t kNV12 = MAKEFOURCC('N', 'V', '1', '2');
constexpr uint32_t kYUY2 = MAKEFOURCC('Y', 'U', 'Y', '2');
constexpr uint32_t kRGB24 = 20;

// Where drawing tests leave their PNGs: "test-output/winnmedia" in the build
// folder (the parent of the test program's folder).
inline std::string outputDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  const fs::path dir = exe.parent_path().parent_path() / "test-output" / "winnmedia";
  fs::create_directories(dir, ec);
  return dir.string();
}

// Eight colour bars over the picture, a frame counter as 16 black-or-white
// blocks along the bottom, and corner markers: red top-left, green
// top-right, blue bottom-left, yellow bottom-right (each a tenth of the
// smaller side). BGRA, opaque.
inline std::vector<uint8_t> colourBars(int width, int height, uint32_t counter, bool markers = true) {
  static const uint8_t bars[8][3] = {{235, 235, 235}, {16, 235, 235}, {235, 235, 16}, {16, 235, 16},
                                     {235, 16, 235},  {16, 16, 235},  {235, 16, 16},  {16, 16, 16}};
  std::vector<uint8_t> bgra(size_t(width) * height * 4);
  const int marker = std::max(2, std::min(width, height) / 10);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &bgra[(size_t(y) * width + x) * 4];
      const uint8_t* bar = bars[std::min(7, x * 8 / width)];
      p[0] = bar[0];
      p[1] = bar[1];
      p[2] = bar[2];
      p[3] = 255;
      if (y >= height - height / 8) {
        const int bit = std::min(15, x * 16 / width);
        const uint8_t level = (counter >> bit) & 1 ? 235 : 16;
        p[0] = p[1] = p[2] = level;
      }
      if (!markers) continue;
      const bool left = x < marker;
      const bool right = x >= width - marker;
      const bool top = y < marker;
      const bool bottom = y >= height - marker;
      auto set = [p](uint8_t b, uint8_t g, uint8_t r) {
        p[0] = b;
        p[1] = g;
        p[2] = r;
      };
      if (top && left) set(16, 16, 235);
      if (top && right) set(16, 235, 16);
      if (bottom && left) set(235, 16, 16);
      if (bottom && right) set(16, 235, 235);
    }
  }
  return bgra;
}

// A frame in one of the drawers' formats, laid out contiguously with the
// default strides (I420: Y, then U and V of (w/2) x (h/2); NV12: Y, then UV).
struct Frame {
  uint32_t format = 0;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bytes;
};

inline Frame makeFrame(uint32_t format, const std::vector<uint8_t>& bgra, int width, int height) {
  Frame f;
  f.format = format;
  f.width = width;
  f.height = height;
  const int argbStride = width * 4;
  switch (format) {
    case kI420: {
      f.bytes.resize(size_t(width) * height * 3 / 2);
      uint8_t* y = f.bytes.data();
      uint8_t* u = y + size_t(width) * height;
      uint8_t* v = u + size_t(width) * height / 4;
      libyuv::ARGBToI420(bgra.data(), argbStride, y, width, u, width / 2, v, width / 2, width, height);
      break;
    }
    case kNV12: {
      f.bytes.resize(size_t(width) * height * 3 / 2);
      uint8_t* y = f.bytes.data();
      libyuv::ARGBToNV12(bgra.data(), argbStride, y, width, y + size_t(width) * height, width, width, height);
      break;
    }
    case kYUY2:
      f.bytes.resize(size_t(width) * height * 2);
      libyuv::ARGBToYUY2(bgra.data(), argbStride, f.bytes.data(), width * 2, width, height);
      break;
    case kRGB24:
      f.bytes.resize(size_t(width) * height * 3);
      libyuv::ARGBToRGB24(bgra.data(), argbStride, f.bytes.data(), width * 3, width, height);
      break;
  }
  return f;
}

// libyuv's own conversion of the frame: the reference the drawers meet.
inline std::vector<uint8_t> referenceBgra(const Frame& f) {
  std::vector<uint8_t> out(size_t(f.width) * f.height * 4);
  const int w = f.width;
  const int h = f.height;
  const uint8_t* p = f.bytes.data();
  switch (f.format) {
    case kI420:
      libyuv::I420ToARGB(p, w, p + size_t(w) * h, w / 2, p + size_t(w) * h * 5 / 4, w / 2, out.data(), w * 4, w, h);
      break;
    case kNV12:
      libyuv::NV12ToARGB(p, w, p + size_t(w) * h, w, out.data(), w * 4, w, h);
      break;
    case kYUY2:
      libyuv::YUY2ToARGB(p, w * 2, out.data(), w * 4, w, h);
      break;
    case kRGB24:
      libyuv::RGB24ToARGB(p, w * 3, out.data(), w * 4, w, h);
      break;
  }
  return out;
}

// PSNR of the colour channels of two BGRA pictures of the same size (rows
// of `strideA` and `strideB` bytes).
inline double psnr(const uint8_t* a, int strideA, const uint8_t* b, int strideB, int width, int height) {
  double sum = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < 3; ++k) {
        const double d = double(a[size_t(y) * strideA + x * 4 + k]) - b[size_t(y) * strideB + x * 4 + k];
        sum += d * d;
      }
    }
  }
  const double mse = sum / (double(width) * height * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The same over the flat parts of `reference` only: pixels whose
// neighbourhood of `radius` is one colour there. Resampling shifts edges by
// up to a pixel; inside flat areas only the colour conversion counts.
inline double psnrFlat(const uint8_t* drawn, const uint8_t* reference, int width, int height, int radius) {
  double sum = 0;
  double count = 0;
  auto same = [&](int x0, int y0, int x1, int y1) {
    return std::memcmp(reference + (size_t(y0) * width + x0) * 4, reference + (size_t(y1) * width + x1) * 4, 3) == 0;
  };
  for (int y = radius; y < height - radius; ++y) {
    for (int x = radius; x < width - radius; ++x) {
      bool flat = true;
      for (int dy = -radius; dy <= radius && flat; ++dy) {
        for (int dx = -radius; dx <= radius && flat; ++dx) flat = same(x, y, x + dx, y + dy);
      }
      if (!flat) continue;
      for (int k = 0; k < 3; ++k) {
        const size_t at = (size_t(y) * width + x) * 4 + k;
        const double d = double(drawn[at]) - reference[at];
        sum += d * d;
      }
      count += 3;
    }
  }
  const double mse = count ? sum / count : 0;
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace videotest
