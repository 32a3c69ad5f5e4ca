#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "compat/src/CameraPattern.h"

namespace pattern = compat::pattern;

// Every drawable layout reads back its counter, with padded, unpadded and
// bottom-up rows; what is no pattern does not read.
TEST(CameraPatternTest, CountersReadBackInEveryLayout) {
  struct Case {
    uint32_t format;
    int32_t padding;
    bool bottomUp;
  } cases[] = {
      {pattern::kYUY2, 0, false},  {pattern::kUYVY, 8, false},  {pattern::kNV12, 0, false},
      {pattern::kI420, 16, false}, {pattern::kYV12, 0, false},  {pattern::kRGB24, 0, true},
      {pattern::kRGB32, 4, true},  {pattern::kARGB32, 0, false},
  };
  const uint32_t width = 160;
  const uint32_t height = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const int32_t rowBytes = static_cast<int32_t>(pattern::minimumStride(c.format, width)) + c.padding;
    std::vector<uint8_t> frame(pattern::frameBytes(c.format, width, height, rowBytes));
    uint8_t* scanline0 = c.bottomUp ? frame.data() + static_cast<size_t>(rowBytes) * (height - 1) : frame.data();
    const int32_t pitch = c.bottomUp ? -rowBytes : rowBytes;
    for (uint32_t counter : {0u, 1u, 0x80000000u, 0xDEADBEEFu}) {
      ASSERT_TRUE(pattern::drawFrame(c.format, width, height, counter, scanline0, pitch));
      uint32_t read = 0;
      ASSERT_TRUE(pattern::readCounter(c.format, width, height, scanline0, pitch, &read));
      EXPECT_EQ(read, counter);
    }
    std::fill(frame.begin(), frame.end(), 200);
    uint32_t read = 0;
    EXPECT_FALSE(pattern::readCounter(c.format, width, height, scanline0, pitch, &read));
  }
}

TEST(CameraPatternTest, RefusesWhatItCannotDraw) {
  std::vector<uint8_t> frame(1 << 16);
  EXPECT_FALSE(pattern::drawFrame(pattern::kMJPG, 160, 90, 1, frame.data(), 320));
  EXPECT_FALSE(pattern::drawFrame(pattern::kYUY2, 38, 90, 1, frame.data(), 76));     // too narrow for the cells
  EXPECT_FALSE(pattern::drawFrame(pattern::kYUY2, 160, 90, 1, frame.data(), 100));   // rows shorter than a line
  EXPECT_FALSE(pattern::drawFrame(pattern::kNV12, 160, 90, 1, frame.data() + 160 * 89, -160));  // planar bottom-up
  EXPECT_EQ(pattern::minimumStride(pattern::kMJPG, 160), 0u);
}

// The pictures themselves, byte for byte, in every format, row order and
// overlay: receivers and the call bench read the bands, the label and the
// gradient as they were drawn, so a faster drawing must not move a pixel.
// The hashes were taken from the picture as it was first drawn.
TEST(CameraPatternTest, PicturesStayByteForByte) {
  struct Case {
    uint32_t format;
    uint32_t width;
    uint32_t height;
    int32_t padding;
    bool bottomUp;
    bool stamp;
    const char* label;
    uint64_t hash;
  } cases[] = {
      {pattern::kI420, 1280, 720, 0, false, true, "Participant 3", 0xee748ecf763eb2adull},
      {pattern::kNV12, 640, 360, 32, false, true, "x", 0xa0c09bd4c6647374ull},
      {pattern::kYV12, 320, 180, 0, false, false, nullptr, 0xd77f9d2a94fdc205ull},
      {pattern::kIYUV, 40, 2, 0, false, true, "too small", 0x308a959cf13af92bull},
      {pattern::kYUY2, 1280, 720, 0, false, true, "Participant 8 with a label longer than the picture is wide",
       0x5e6e57b1de2a3929ull},
      {pattern::kUYVY, 96, 16, 4, false, true, "ab", 0xc3ff8c49e2bcab29ull},
      {pattern::kRGB24, 640, 480, 0, true, true, "RGB", 0xac9cc871454edb1ull},
      {pattern::kRGB32, 400, 300, 8, true, false, "plain", 0x2a26023f873f69e9ull},
      {pattern::kARGB32, 2, 2, 0, false, false, nullptr, 0x2ff666150c0b0955ull},
      {pattern::kARGB32, 200, 150, 0, false, true, nullptr, 0x5437b3f4fbfa5da5ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    const int32_t rowBytes = static_cast<int32_t>(pattern::minimumStride(c.format, c.width)) + c.padding;
    // Padding bytes keep what they held: a fixed fill shows whether they were written.
    std::vector<uint8_t> frame(pattern::frameBytes(c.format, c.width, c.height, rowBytes) + 1, 7);
    uint8_t* scanline0 = c.bottomUp ? frame.data() + static_cast<size_t>(rowBytes) * (c.height - 1) : frame.data();
    const int32_t pitch = c.bottomUp ? -rowBytes : rowBytes;
    uint64_t hash = 14695981039346656037ull;
    for (uint32_t counter : {0u, 1u, 47u, 0xDEADBEEFu}) {
      pattern::Overlay overlay;
      overlay.label = c.label;
      overlay.stampTime = c.stamp;
      overlay.timeMs = 0x12345678u + counter;
      const bool drawn = pattern::drawFrame(c.format, c.width, c.height, counter, scanline0, pitch, overlay);
      for (uint8_t byte : frame) hash = (hash ^ byte) * 1099511628211ull;
      hash = (hash ^ (drawn ? 1u : 0u)) * 1099511628211ull;
    }
    EXPECT_EQ(hash, c.hash) << "0x" << std::hex << hash;
  }
}
