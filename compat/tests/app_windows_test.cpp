/*
 * Checks virtual application windows through the Win32 calls that see them: lookup and inspection
 * by handle, and copying the screen DC into a bitmap. The fixture resets the shared virtual device
 * state and adds one 640x480 monitor before each test, then resets again afterwards, so windows do
 * not carry over between tests. A window is added under a string id, and handleOf turns that id
 * into the HWND the Win32 calls take.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compat/src/Gdi.h"
#include "compat/src/VirtualAppWindows.h"
#include "compat/src/VirtualDevices.h"

namespace {

class AppWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    compat::vmon::Monitor m;
    m.id = "m1";
    m.deviceName = "\\\\.\\DISPLAY1";
    m.rect = RECT{0, 0, 640, 480};
    ASSERT_TRUE(compat::vmon::addMonitor(m));
  }
  void TearDown() override { compat::vdev::reset(); }

  static compat::vwin::AppWindow window(const std::string& id, RECT rect, uint32_t colour) {
    compat::vwin::AppWindow w;
    w.id = id;
    w.processId = 42;
    w.className = L"Editor";
    w.rect = rect;
    w.colour = colour;
    return w;
  }
};

TEST_F(AppWindowsTest, ZOrderAndInspection) {
  ASSERT_TRUE(compat::vwin::addWindow(window("low", RECT{0, 0, 100, 100}, 0xFF0000FFu)));
  compat::vwin::AppWindow high = window("high", RECT{50, 50, 150, 150}, 0xFF00FF00u);
  high.owner = "low";
  high.style = WS_VISIBLE | WS_POPUP;
  ASSERT_TRUE(compat::vwin::addWindow(high));
  EXPECT_FALSE(compat::vwin::addWindow(high));
  const HWND low = compat::vwin::handleOf("low");
  const HWND top = compat::vwin::handleOf("high");
  // With no start window the search begins at the top of the z-order, where the last window added
  // is; given a window it returns the next one below, and null after the lowest.
  EXPECT_EQ(FindWindowExW(nullptr, nullptr, nullptr, nullptr), top);
  EXPECT_EQ(FindWindowExW(nullptr, top, nullptr, nullptr), low);
  EXPECT_EQ(FindWindowExW(nullptr, low, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetWindow(low, GW_HWNDPREV), top);
  EXPECT_EQ(GetWindow(top, GW_OWNER), low);
  EXPECT_TRUE(IsWindow(low));
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(top, GWL_STYLE)), WS_VISIBLE | WS_POPUP);
  // The size of four includes the terminator, so "Editor" is cut to three characters and the
  // result counts those three.
  wchar_t cls[4];
  EXPECT_EQ(GetClassNameW(low, cls, 4), 3);
  EXPECT_STREQ(cls, L"Edi");
  EXPECT_TRUE(compat::vdev::hasDevice(compat::vdev::DeviceKind::kAppWindow, "low"));
  ASSERT_TRUE(compat::vwin::removeWindow("low"));
  EXPECT_FALSE(IsWindow(low));
  EXPECT_EQ(GetWindow(top, GW_OWNER), nullptr);
}

// The screen DC shows the monitor with the windows painted over it from the
// bottom of the z-order up; a minimised window is not painted.
TEST_F(AppWindowsTest, ScreenCopyComposesWindowsInZOrder) {
  ASSERT_TRUE(compat::vwin::addWindow(window("low", RECT{0, 0, 100, 100}, 0xFF0000FFu)));
  ASSERT_TRUE(compat::vwin::addWindow(window("high", RECT{50, 50, 150, 150}, 0xFF00FF00u)));
  compat::vwin::AppWindow minimised = window("min", RECT{0, 0, 200, 200}, 0xFFFF0000u);
  minimised.style = WS_VISIBLE | WS_MINIMIZE;
  ASSERT_TRUE(compat::vwin::addWindow(minimised));

  std::vector<uint8_t> monitor(640 * 480 * 4);
  ASSERT_TRUE(compat::vmon::drawMonitor("m1", monitor.data(), 640 * 4, 640, 480));

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 200;
  // A negative height makes the bitmap top-down, so row y begins y * 200 pixels after bits; at()
  // relies on that.
  info.bmiHeader.biHeight = -200;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HDC screen = GetWindowDC(nullptr);
  ASSERT_NE(screen, nullptr);
  HDC memory = CreateCompatibleDC(screen);
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bitmap, nullptr);
  HGDIOBJ old = SelectObject(memory, bitmap);
  EXPECT_FALSE(SelectObject(screen, bitmap));
  // The region starts at (20, 20); the destination is offset by (10, 10).
  ASSERT_TRUE(BitBlt(memory, 10, 10, 190, 190, screen, 20, 20, SRCCOPY | CAPTUREBLT));
  auto at = [&](int x, int y) {
    uint32_t v;
    std::memcpy(&v, static_cast<uint8_t*>(bits) + (size_t(y) * 200 + x) * 4, 4);
    return v;
  };
  auto screenAt = [&](int x, int y) {
    uint32_t v;
    std::memcpy(&v, monitor.data() + (size_t(y) * 640 + x) * 4, 4);
    return v;
  };
  EXPECT_EQ(at(0, 0), 0u);             // outside the copy
  EXPECT_EQ(at(10, 10), 0xFF0000FFu);  // desktop (20, 20): the low window
  EXPECT_EQ(at(40, 40),
            0xFF00FF00u);                       // desktop (50, 50): the high window over it
  // Destination (150, 150) is desktop (160, 160): past the high window, which ends at 150, but
  // inside the minimised one, whose colour would show here if it were painted.
  EXPECT_EQ(at(150, 150), screenAt(160, 160));  // the monitor's own picture
  // The old bitmap goes back first, since a bitmap must not be deleted while it is selected into a
  // DC.
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  EXPECT_EQ(ReleaseDC(nullptr, screen), 1);
  EXPECT_EQ(compat::vdev::gdiObjectCount(), 0);
}

}  // namespace
