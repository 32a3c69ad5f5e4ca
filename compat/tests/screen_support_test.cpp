// What the screen capture asks of the machine beside monitors and
// duplication: waits on the platform clock (Sleep, waiting for messages), the
// processor count and time-stamp counter, and the cursor calls with icon
// drawing against a reference worked out here.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "compat/src/Cursor.h"
#include "compat/src/SystemInfo.h"
#include "compat/src/VirtualDevices.h"
#include "compat/src/WinBase.h"
#include "compat/src/WinUser.h"
#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"

namespace {

using KZPLAT::test::waitUntil;

// Resets the virtual devices around each test, so a pointer shape or processor count set by one
// does not reach the next.
class ScreenSupportTest : public ::testing::Test {
 protected:
  void SetUp() override { compat::vdev::reset(); }
  void TearDown() override { compat::vdev::reset(); }
};

// Waits until some thread is waiting on the manual clock. Advancing before that would move the
// time first, and a wait begun afterwards would run its full length from the new time.
bool waitBegun() {
  return waitUntil([] { return KZPLAT::ManualClock::waitCount() >= 1; });
}

TEST_F(ScreenSupportTest, SleepAndMessageWaitsEndOnThePlatformClock) {
  // Made before the threads start, so their waits are measured on it; time then passes through
  // advanceMs.
  KZPLAT::ManualClock clock;
  std::atomic<bool> slept{false};
  std::thread sleeper([&] {
    Sleep(50);
    slept = true;
  });
  ASSERT_TRUE(waitBegun());
  clock.advanceMs(49);
  ASSERT_TRUE(waitBegun());  // woken, still short of its time, waiting again
  EXPECT_FALSE(slept);
  clock.advanceMs(1);
  sleeper.join();
  EXPECT_TRUE(slept);

  // A message ends the wait at once; without one the time-out ends it.
  std::atomic<DWORD> threadId{0};
  // A value that neither a message nor a time-out returns, so it marks the first wait as
  // unfinished.
  std::atomic<DWORD> first{0xFFFF};
  std::atomic<DWORD> second{0};
  std::thread waiter([&] {
    MSG msg;
    // A thread message can be posted once the queue exists, so the id is published after this
    // call.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
    threadId = GetCurrentThreadId();
    first = MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_ALLINPUT);
    // Takes the posted message out, so that the second wait finds the queue empty and runs into
    // its time-out.
    PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
    second = MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_ALLINPUT);
  });
  ASSERT_TRUE(waitUntil([&] { return threadId != 0 && KZPLAT::ManualClock::waitCount() >= 1; }));
  ASSERT_TRUE(PostThreadMessageW(threadId, WM_USER, 0, 0));
  // The first wait must be over before waitBegun is asked, or that wait could be mistaken for the
  // second one.
  ASSERT_TRUE(waitUntil([&] { return first != 0xFFFF; }));
  ASSERT_TRUE(waitBegun());
  // With no handles passed, WAIT_OBJECT_0 plus the count of zero means that a message arrived.
  EXPECT_EQ(first.load(), WAIT_OBJECT_0);
  clock.advanceMs(1000);
  waiter.join();
  EXPECT_EQ(second.load(), DWORD(WAIT_TIMEOUT));
  HANDLE none = nullptr;
  // A null handle fails the call, even with a time-out of zero.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &none, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
}

TEST_F(ScreenSupportTest, ProcessorCountAndTimeStampCounterFollowTheirSettings) {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  EXPECT_EQ(long(info.dwNumberOfProcessors), sysconf(_SC_NPROCESSORS_ONLN));
  compat::sysinfo::setProcessorCount(6);
  GetNativeSystemInfo(&info);
  EXPECT_EQ(info.dwNumberOfProcessors, 6u);
  // One bit for each processor: six give (1 << 6) - 1 = 0x3F.
  EXPECT_EQ(info.dwActiveProcessorMask, 0x3Fu);

  KZPLAT::ManualClock clock;
  compat::sysinfo::setTimeStampMHz(2500);
  const unsigned long long before = compat::__rdtsc();
  clock.advanceMs(10);
  // The counter follows the manual clock: 10 ms are 10000 microseconds, at 2500 ticks each.
  EXPECT_EQ(compat::__rdtsc() - before, 10000ull * 2500);

  // The reset also drops the processor count set above, back to the machine's own.
  compat::vdev::reset();
  GetNativeSystemInfo(&info);
  EXPECT_EQ(long(info.dwNumberOfProcessors), sysconf(_SC_NPROCESSORS_ONLN));
}

// ---- cursor ----

struct IconCase {
  const char* name;
  uint32_t type;
  // The pitch is in bytes a row. For a monochrome shape the height counts both masks, so it is
  // twice the icon's rows.
  uint32_t width, height, pitch;
  int x, y;  // where the icon's top-left lands in the 8 x 8 target
  std::vector<uint8_t> shape;
};

// A pattern that varies with the position, under a top byte of 0xAA that drawing must preserve. At
// (1, 2) green is 29 + 14 = 0x2B and blue 13 + 62 = 0x4B, giving 0xAA002B4B.
uint32_t targetPixel(int x, int y) { return 0xAA000000u | uint32_t(x * 29 + y * 7) << 8 | uint32_t(x * 13 + y * 31); }

// The pixel the target should hold after drawing, from the target's side.
uint32_t expectedPixel(const IconCase& c, int X, int Y) {
  const uint32_t before = targetPixel(X, Y);
  const int col = X - c.x;
  const int row = Y - c.y;
  // A monochrome shape stores its AND rows above its XOR rows, so a height of 8 draws 4 rows.
  const int rows = c.type == compat::vmon::kPointerMonochrome ? int(c.height / 2) : int(c.height);
  if (col < 0 || row < 0 || col >= int(c.width) || row >= rows) return before;
  uint32_t rgb = before & 0xFFFFFFu;
  if (c.type == compat::vmon::kPointerMonochrome) {
    // The leftmost pixel is the highest bit. In the first row, AND 0xF0 and XOR 0x3C leave column
    // 0 as it was, invert column 2, make column 4 white and column 6 black.
    const bool keep = (c.shape[row * c.pitch + col / 8] >> (7 - col % 8)) & 1;
    const bool invert = (c.shape[(row + rows) * c.pitch + col / 8] >> (7 - col % 8)) & 1;
    rgb = (keep ? rgb : 0) ^ (invert ? 0xFFFFFFu : 0);
  } else {
    uint32_t s;
    std::memcpy(&s, &c.shape[row * c.pitch + col * 4], 4);
    const uint32_t a = s >> 24;
    if (c.type == compat::vmon::kPointerMaskedColor) {
      // Here the top byte is a switch and not an opacity: zero replaces the target's colour,
      // anything else XORs with it.
      rgb = a ? rgb ^ (s & 0xFFFFFFu) : s & 0xFFFFFFu;
    } else {
      uint32_t out = 0;
      for (int k = 0; k < 3; ++k) {
        const uint32_t d = (rgb >> (8 * k)) & 0xFF;
        const uint32_t v = (s >> (8 * k)) & 0xFF;
        // Adding 127 rounds to the nearest value, and alpha 0 or 255 gives exactly the old or the
        // new colour. For the middle pixel of the colour shape, red 192 at alpha 124 over 0 gives
        // (23808 + 127) / 255 = 93.
        out |= ((v * a + d * (255 - a) + 127) / 255) << (8 * k);
      }
      rgb = out;
    }
  }
  return (before & 0xFF000000u) | rgb;
}

TEST_F(ScreenSupportTest, CursorInfoCopiesAndIconDrawing) {
  CURSORINFO info{};
  // The call checks cbSize and refuses a structure of another size.
  info.cbSize = 20;  // the 32-bit size
  EXPECT_FALSE(GetCursorInfo(&info));
  info.cbSize = sizeof(info);
  ASSERT_TRUE(GetCursorInfo(&info));
  EXPECT_EQ(info.hCursor, nullptr);  // no shape yet
  EXPECT_EQ(CopyImage(info.hCursor, IMAGE_CURSOR, 0, 0, LR_CREATEDIBSECTION), nullptr);

  std::vector<uint8_t> mono = {0xF0, 0x0F, 0xAA, 0x55, 0x3C, 0xC3, 0x00, 0xFF};  // 4 AND rows, 4 XOR rows
  std::vector<uint8_t> colour;
  // Nine pixels for the 3 x 3 shape, with alpha rising from 0 to 248, so the first one is fully
  // transparent.
  for (int i = 0; i < 9; ++i) colour.insert(colour.end(), {uint8_t(i * 20), 0x40, 0xC0, uint8_t(i * 31)});
  std::vector<uint8_t> masked = {0x11, 0x22, 0x33, 0x00, 0xFF, 0x0F, 0xF0, 0xFF};
  const IconCase cases[] = {
      {"monochrome", compat::vmon::kPointerMonochrome, 8, 8, 1, 1, 2, mono},
      {"monochrome past the right edge", compat::vmon::kPointerMonochrome, 8, 8, 1, 5, 6, mono},
      {"colour blend at a negative position", compat::vmon::kPointerColor, 3, 3, 12, -1, -2, colour},
      {"masked colour", compat::vmon::kPointerMaskedColor, 2, 1, 8, 6, 7, masked},
  };
  // The positions also test clipping: at (5, 6) three columns and two rows of the icon remain, at
  // (-1, -2) two columns of its last row.
  for (const IconCase& c : cases) {
    SCOPED_TRACE(c.name);
    compat::vmon::Pointer p;
    p.visible = true;
    p.x = 40;
    p.y = 30;
    p.hotX = 2;
    p.hotY = 5;
    p.type = c.type;
    p.width = c.width;
    p.height = c.height;
    p.pitch = c.pitch;
    p.shape = c.shape;
    compat::vmon::setPointer(p, true);
    ASSERT_TRUE(GetCursorInfo(&info));
    EXPECT_EQ(info.flags, CURSOR_SHOWING);
    EXPECT_EQ(info.ptScreenPos.x, 42);  // the hot spot
    EXPECT_EQ(info.ptScreenPos.y, 35);

    HCURSOR copy = static_cast<HCURSOR>(CopyImage(info.hCursor, IMAGE_CURSOR, 0, 0, LR_CREATEDIBSECTION));
    ASSERT_NE(copy, nullptr);
    // The copy is counted until DestroyCursor, so each case has to destroy its own.
    EXPECT_EQ(compat::vdev::cursorCopyCount(), 1);

    BITMAPINFO bmi{};
    // The negative height puts row 0 first in memory, which the indexing by y * 8 + x relies on.
    bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), 8, -8, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(bitmap, nullptr);
    auto* pixels = static_cast<uint32_t*>(bits);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) pixels[y * 8 + x] = targetPixel(x, y);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, bitmap);
    const int objects = compat::vdev::gdiObjectCount();
    // Zero width and height mean the icon's own size. Its top-left goes to the given point; the
    // hot spot does not shift it.
    EXPECT_TRUE(DrawIconEx(dc, c.x, c.y, copy, 0, 0, 0, nullptr, DI_NORMAL));
    // Drawing leaves no GDI object behind.
    EXPECT_EQ(compat::vdev::gdiObjectCount(), objects);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) ASSERT_EQ(pixels[y * 8 + x], expectedPixel(c, x, y)) << x << "," << y;
    EXPECT_FALSE(DrawIconEx(dc, 0, 0, copy, 16, 16, 0, nullptr, DI_NORMAL));  // only the icon's own size

    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
    EXPECT_TRUE(DestroyCursor(copy));
    // The handle is used up, so destroying it again fails.
    EXPECT_FALSE(DestroyCursor(copy));
    EXPECT_EQ(compat::vdev::cursorCopyCount(), 0);
  }

  // A shape whose size says more than its buffer holds draws what it holds:
  // two opaque white pixels a row, two rows; a monochrome one whose XOR rows
  // are missing draws nothing.
  BITMAPINFO bmi{};
  bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), 20, -4, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, bitmap);
  const auto* target = static_cast<const uint32_t*>(bits);
  compat::vmon::Pointer big;
  big.type = compat::vmon::kPointerColor;
  big.width = 4000;
  big.height = 4000;
  big.pitch = 8;
  // 16 bytes at a pitch of 8 are two rows of two pixels, far short of the stated 4000 x 4000.
  big.shape.assign(16, 0xFF);
  compat::vmon::setPointer(big, true);
  ASSERT_TRUE(GetCursorInfo(&info));
  EXPECT_EQ(info.flags, 0u);  // hidden
  // A hidden pointer still has a cursor handle that can be copied.
  HCURSOR copy = static_cast<HCURSOR>(CopyImage(info.hCursor, IMAGE_CURSOR, 0, 0, 0));
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(DrawIconEx(dc, 0, 0, copy, 0, 0, 0, nullptr, DI_NORMAL));
  // The target is 20 pixels wide, so index 21 is the second pixel of row 1. Index 2 lies past the
  // pitch and index 40 in the third row, and both stay untouched. The target's top byte stays 0
  // under the opaque white.
  EXPECT_EQ(target[0], 0xFFFFFFu);
  EXPECT_EQ(target[21], 0xFFFFFFu);
  EXPECT_EQ(target[2], 0u);
  EXPECT_EQ(target[40], 0u);
  DestroyCursor(copy);

  big.type = compat::vmon::kPointerMonochrome;
  // The XOR rows would start at row 2000, byte 4000 of a 16-byte buffer.
  big.pitch = 2;
  compat::vmon::setPointer(big, true);
  ASSERT_TRUE(GetCursorInfo(&info));
  copy = static_cast<HCURSOR>(CopyImage(info.hCursor, IMAGE_CURSOR, 0, 0, 0));
  EXPECT_FALSE(DrawIconEx(dc, 0, 0, copy, 0, 0, 0, nullptr, DI_NORMAL));
  DestroyCursor(copy);
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(bitmap);
}

}  // namespace
