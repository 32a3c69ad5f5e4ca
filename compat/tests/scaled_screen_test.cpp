// The screen DC over monitors with a scale: copies are in pixels, every
// monitor in its own pixel size from its top-left, and windows placed in the
// pixels of the monitor that holds them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compat/src/Cursor.h"
#include "compat/src/Gdi.h"
#include "compat/src/VirtualAppWindows.h"
#include "compat/src/VirtualDevices.h"
#include "compat/src/VirtualMonitors.h"

namespace {

class ScaledScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    // 600 x 450 pixels from (0, 0), then 200 x 200 from (1000, 0).
    ASSERT_TRUE(compat::vmon::addMonitor({"wide", "\\\\.\\DISPLAY1", RECT{0, 0, 400, 300}, 1.5}));
    ASSERT_TRUE(compat::vmon::addMonitor({"side", "\\\\.\\DISPLAY2", RECT{1000, 0, 1200, 200}, 1.0}));
  }
  void TearDown() override { compat::vdev::reset(); }

  static void addWindow(const std::string& id, RECT rect, uint32_t colour) {
    compat::vwin::AppWindow w;
    w.id = id;
    w.processId = 7;
    w.className = L"Viewer";
    w.rect = rect;
    w.colour = colour;
    ASSERT_TRUE(compat::vwin::addWindow(w));
  }

  // The screen's pixels in `r` through the screen DC and BitBlt.
  static std::vector<uint32_t> copy(RECT r) {
    const int w = r.right - r.left;
    const int h = r.bottom - r.top;
    std::vector<uint32_t> out;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HDC screen = GetWindowDC(nullptr);
    if (!screen) return out;
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    if (BitBlt(memory, 0, 0, w, h, screen, r.left, r.top, SRCCOPY | CAPTUREBLT)) {
      out.resize(size_t(w) * h);
      std::memcpy(out.data(), bits, out.size() * 4);
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return out;
  }

  static std::vector<uint32_t> picture(const std::string& id, int w, int h) {
    std::vector<uint32_t> out(size_t(w) * h);
    EXPECT_TRUE(compat::vmon::drawMonitor(id, reinterpret_cast<uint8_t*>(out.data()), w * 4, w, h));
    return out;
  }
};

TEST_F(ScaledScreenTest, MonitorsAndWindowsInPixels) {
  addWindow("onWide", RECT{100, 100, 200, 150}, 0xFF0000FFu);  // pixels (150, 150) to (300, 225)
  addWindow("onSide", RECT{1050, 50, 1100, 100}, 0xFF00FF00u);

  const std::vector<uint32_t> wide = picture("wide", 600, 450);
  const std::vector<uint32_t> got = copy(RECT{0, 0, 620, 460});
  ASSERT_EQ(got.size(), 620u * 460u);
  int differing = 0;
  for (int y = 0; y < 460; ++y)
    for (int x = 0; x < 620; ++x) {
      uint32_t want = 0;  // black beside the monitor
      if (x >= 150 && x < 300 && y >= 150 && y < 225)
        want = 0xFF0000FFu;
      else if (x < 600 && y < 450)
        want = wide[size_t(y) * 600 + x];
      differing += got[size_t(y) * 620 + x] != want;
    }
  EXPECT_EQ(differing, 0);

  // An unscaled monitor stays one pixel per desktop unit.
  const std::vector<uint32_t> side = picture("side", 200, 200);
  const std::vector<uint32_t> right = copy(RECT{1000, 0, 1200, 200});
  ASSERT_EQ(right.size(), 200u * 200u);
  EXPECT_EQ(right[0], side[0]);
  EXPECT_EQ(right[50 * 200 + 50], 0xFF00FF00u);
  EXPECT_EQ(right[99 * 200 + 99], 0xFF00FF00u);
  EXPECT_EQ(right[50 * 200 + 100], side[50 * 200 + 100]);
  EXPECT_EQ(right[199 * 200 + 199], side[199 * 200 + 199]);
  EXPECT_EQ(compat::vdev::gdiObjectCount(), 0);
}

// GetCursorPos, WindowFromPoint's usual argument, and GetCursorInfo report
// one position: the pointer's hot spot, wherever it was moved from.
TEST_F(ScaledScreenTest, OneCursorPositionForEveryCursorCall) {
  addWindow("under", RECT{100, 100, 200, 150}, 0xFF0000FFu);
  compat::vmon::Pointer p;
  p.visible = true;
  p.x = 120;
  p.y = 110;
  p.hotX = 2;
  p.hotY = 3;
  p.width = p.height = 4;
  p.pitch = 16;
  p.shape.assign(64, 0xFF);
  compat::vmon::setPointer(p, true);
  auto expectAt = [](LONG x, LONG y) {
    POINT pos{};
    ASSERT_TRUE(GetCursorPos(&pos));
    EXPECT_EQ(pos.x, x);
    EXPECT_EQ(pos.y, y);
    CURSORINFO info{};
    info.cbSize = sizeof(info);
    ASSERT_TRUE(GetCursorInfo(&info));
    EXPECT_EQ(info.ptScreenPos.x, x);
    EXPECT_EQ(info.ptScreenPos.y, y);
    EXPECT_EQ(info.flags, DWORD(CURSOR_SHOWING));
  };
  expectAt(122, 113);
  POINT pos{};
  ASSERT_TRUE(GetCursorPos(&pos));
  EXPECT_EQ(WindowFromPoint(pos), compat::vwin::handleOf("under"));

  // Moving the cursor moves the pointer image by its hot spot and keeps its
  // shape.
  compat::vwin::setCursorPos(POINT{1100, 20});
  expectAt(1100, 20);
  const compat::vmon::Pointer moved = compat::vmon::pointer();
  EXPECT_EQ(moved.x, 1098);
  EXPECT_EQ(moved.y, 17);
  EXPECT_EQ(moved.width, 4u);
  EXPECT_EQ(moved.shape.size(), 64u);
  ASSERT_TRUE(GetCursorPos(&pos));
  EXPECT_EQ(WindowFromPoint(pos), nullptr);
}

}  // namespace
