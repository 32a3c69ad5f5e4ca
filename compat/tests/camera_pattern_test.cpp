#include <gtest/gtest.h>

#include <cstdint>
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
