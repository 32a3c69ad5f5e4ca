/*
 * Measures how much the DWT/DCT mark disturbs a picture and fails when the PSNR falls to its floor
 * or below. For each size and level, ffmpeg renders a grey test frame, the watermarker marks a
 * copy of it in memory, and the PSNR is computed here and again by ffmpeg from the two files. The
 * ffmpeg command must be available, since its exit status is asserted.
 */
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/tests/TestSupport.h"
#include "kzwm/src/DwtDctWatermarker.h"

namespace KZWM {
namespace {

// Both vectors must have the same length and differ somewhere: equal ones give a mean squared
// error of 0 and an infinite result. An error of 1 gives about 48.1 dB; the 45.19 dB measured at
// level 1 in 720p matches an error of about 2.
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.size());
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The mark must stay as faint as it was measured: each floor sits half a dB
// below the PSNR measured on ffmpeg's testsrc2 with an 11-digit text (levels
// 1/2/3 at 720p: 45.19/39.88/36.41 dB; at 1080p: 42.99/37.13/33.61 dB), and
// ffmpeg's own psnr filter must agree with the figure computed here.
TEST(DwtDctInvisibilityTest, PsnrStaysAboveFloorsAndFfmpegAgrees) {
  struct Case {
    int width, height, level;
    double floorDb;
  };
  const Case cases[] = {
      {1280, 720, 1, 44.7}, {1280, 720, 2, 39.4}, {1280, 720, 3, 35.9},
      {1920, 1080, 1, 42.5}, {1920, 1080, 2, 36.6}, {1920, 1080, 3, 33.1},
  };
  KZPLAT::test::TempDir dir("wmpsnr");
  ASSERT_TRUE(dir.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " level " << c.level);
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    const std::string source = dir.file("src-" + size + ".gray");
    ASSERT_EQ(KZPLAT::test::runCommand("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size +
                                       ":rate=1 -frames:v 1 -pix_fmt gray -f rawvideo " + source +
                                       " 2>&1"),
              0);
    const std::string raw = KZPLAT::test::readFile(source);
    // One grey frame has one byte per pixel and no header, so 1280 x 720 must give 921600 bytes.
    ASSERT_EQ(raw.size(), static_cast<size_t>(c.width) * c.height);
    const std::vector<uint8_t> original(raw.begin(), raw.end());
    std::vector<uint8_t> marked = original;

    dwtDCTWatermarker mark;
    testing::internal::CaptureStdout();
    mark.setKey(kFixedWatermarkKey);
    mark.setStrength(c.level);
    mark.setWatermark("13800138000");
    testing::internal::GetCapturedStdout();
    // The raw frame has no row padding, so the stride equals the width.
    mark.process(marked.data(), c.width, c.width, c.height);
    // Without any change the PSNR would be infinite and pass every floor.
    ASSERT_NE(marked, original);

    const double ours = psnr(original, marked);
    RecordProperty("psnr_" + size + "_level" + std::to_string(c.level), std::to_string(ours));
    EXPECT_GT(ours, c.floorDb);

    const std::string markedPath = dir.file("marked.gray");
    ASSERT_TRUE(writeBytes(markedPath, marked));
    std::string report;
    // Raw video carries no header, so format and size must be repeated in front of each input.
    const std::string input = " -f rawvideo -pix_fmt gray -s " + size + " -i ";
    ASSERT_EQ(KZPLAT::test::runCommand("ffmpeg -nostdin -hide_banner" + input + source + input + markedPath +
                                           " -lavfi psnr -f null - 2>&1",
                                       &report),
              0);
    const size_t at = report.find("average:");
    ASSERT_NE(at, std::string::npos) << report;
    // Skips the 8 characters of "average:"; strtod then stops at the first character that is not
    // part of the number.
    const double theirs = std::strtod(report.c_str() + at + 8, nullptr);
    EXPECT_NEAR(theirs, ours, 0.01) << report;
  }
}

}  // namespace
}  // namespace KZWM
