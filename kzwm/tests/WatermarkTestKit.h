#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzwm/src/WatermarkState.h"

namespace KZWM {
namespace test {

// The state as each watermarker configures it.
inline WatermarkState::Options dwtDctOptions() {
  return {WatermarkState::TextRules::Trimmed, WatermarkState::StrengthTable::DwtDct, 1, false};
}
inline WatermarkState::Options dftOptions() {
  return {WatermarkState::TextRules::Whole, WatermarkState::StrengthTable::Dft, 2, false};
}
inline WatermarkState::Options asyncOptions() {
  return {WatermarkState::TextRules::Whole, WatermarkState::StrengthTable::DwtDct, 1, true};
}

// What a call printed on standard output.
template <typename Call>
std::string printedBy(Call call) {
  testing::internal::CaptureStdout();
  call();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Whether two images hold the same values.
inline bool sameImage(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  if (a.empty()) return true;
  return cv::norm(a, b, cv::NORM_INF) == 0.0;
}

// A luma plane with a few bytes of row padding after the pixels, which no
// watermarker may touch: smooth mid-grey content with some texture, so that
// clamping plays no part.
struct LumaFrame {
  int width, height, stride;
  std::vector<uint8_t> bytes;

  LumaFrame(int w, int h, uint32_t seed = 7) : width(w), height(h), stride(w + 12) {
    bytes.resize(static_cast<size_t>(stride) * h);
    uint32_t state = seed;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < stride; ++x) {
        state = state * 1664525u + 1013904223u;
        const int noise = static_cast<int>(state >> 28);
        const int value = x < w ? 64 + (x * 64) / w + (y * 48) / h + noise : 0xEE;
        bytes[static_cast<size_t>(y) * stride + x] = static_cast<uint8_t>(value);
      }
    }
  }
  uint8_t* data() { return bytes.data(); }
  uint8_t at(int x, int y) const { return bytes[static_cast<size_t>(y) * stride + x]; }
};

// The bounding box of the pixels (padding included) that differ; empty when none.
inline cv::Rect changedArea(const LumaFrame& before, const uint8_t* after) {
  int left = before.stride, top = before.height, right = -1, bottom = -1;
  for (int y = 0; y < before.height; ++y) {
    for (int x = 0; x < before.stride; ++x) {
      const size_t at = static_cast<size_t>(y) * before.stride + x;
      if (before.bytes[at] == after[at]) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return {};
  return {left, top, right - left + 1, bottom - top + 1};
}

// Pearson correlation of two one-channel images of one size.
inline double correlation(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat x, y;
  a.convertTo(x, CV_64F);
  b.convertTo(y, CV_64F);
  x -= cv::mean(x)[0];
  y -= cv::mean(y)[0];
  return x.dot(y) / std::sqrt(x.dot(x) * y.dot(y));
}

}  // namespace test
}  // namespace KZWM
