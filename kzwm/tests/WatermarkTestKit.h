#pragma once

#include <string>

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

}  // namespace test
}  // namespace KZWM
