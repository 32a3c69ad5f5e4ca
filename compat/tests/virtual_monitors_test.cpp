// The monitor calls over virtual monitors: enumeration order and handles,
// the device names and pixel sizes behind a scale, rectangle lookup, and the
// display change posted to windows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat/src/CameraPattern.h"
#include "compat/src/VirtualDevices.h"
#include "compat/src/VirtualMonitors.h"

namespace {

class VirtualMonitorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    // m1 lies at the origin and is the primary monitor. m2 adjoins its right edge at x 1280 but
    // starts 100 pixels higher, which gives the tests a negative coordinate, and its scale is 1.5.
    ASSERT_TRUE(compat::vmon::addMonitor({"m1", "\\\\.\\DISPLAY1", RECT{0, 0, 1280, 720}}));
    ASSERT_TRUE(compat::vmon::addMonitor({"m2", "\\\\.\\DISPLAY2", RECT{1280, -100, 2560, 620}, 1.5}));
  }
  void TearDown() override { compat::vdev::reset(); }
};

// Enumeration callback; data is the address of the caller's vector, which must live until the
// enumeration returns. Returning TRUE asks for the next monitor, while FALSE would end the
// enumeration early.
BOOL collect(HMONITOR monitor, HDC, RECT* rect, LPARAM data) {
  reinterpret_cast<std::vector<std::pair<HMONITOR, RECT>>*>(data)->push_back({monitor, *rect});
  return TRUE;
}

TEST_F(VirtualMonitorsTest, EnumeratesMonitorsWithTheirInformationAndSettings) {
  std::vector<std::pair<HMONITOR, RECT>> found;
  ASSERT_TRUE(EnumDisplayMonitors(nullptr, nullptr, collect, reinterpret_cast<LPARAM>(&found)));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].first, compat::vmon::handleOf("m1"));
  EXPECT_EQ(found[1].first, compat::vmon::handleOf("m2"));
  EXPECT_EQ(found[1].second.top, -100);

  MONITORINFOEXA info{};
  // The size tells the call which structure it may fill, so it has to be set before the first use.
  info.cbSize = sizeof(info);
  ASSERT_TRUE(GetMonitorInfoA(found[1].first, &info));
  EXPECT_STREQ(info.szDevice, "\\\\.\\DISPLAY2");
  EXPECT_EQ(info.rcMonitor.right, 2560);
  EXPECT_EQ(info.dwFlags, 0u);
  ASSERT_TRUE(GetMonitorInfoA(found[0].first, &info));
  EXPECT_EQ(info.dwFlags, MONITORINFOF_PRIMARY);
  // A size that fits no monitor information structure makes the call fail, even with a live
  // handle.
  info.cbSize = 10;
  EXPECT_FALSE(GetMonitorInfoA(found[0].first, &info));

  std::vector<std::string> names;
  DISPLAY_DEVICEA dd{};
  dd.cb = sizeof(dd);
  // Indexes run from 0, and the call returns false for the first one past the last monitor, which
  // ends the loop.
  for (DWORD i = 0; EnumDisplayDevicesA(nullptr, i, &dd, 0); ++i) names.push_back(dd.DeviceName);
  EXPECT_EQ(names, (std::vector<std::string>{"\\\\.\\DISPLAY1", "\\\\.\\DISPLAY2"}));

  DEVMODEA dm{};
  dm.dmSize = sizeof(dm);
  ASSERT_TRUE(EnumDisplaySettingsA("\\\\.\\DISPLAY2", ENUM_CURRENT_SETTINGS, &dm));
  EXPECT_EQ(dm.dmPelsWidth, 1920u);  // 1280 reported pixels at 1.5
  // The reported height is 620 - (-100) = 720, and 720 * 1.5 = 1080.
  EXPECT_EQ(dm.dmPelsHeight, 1080u);
  EXPECT_FALSE(EnumDisplaySettingsA("\\\\.\\DISPLAY9", ENUM_CURRENT_SETTINGS, &dm));

  // From x 1200 to 1600 the rectangle has 80 columns on m1 and 320 on m2. At 100 rows that is 8000
  // against 32000 pixels, so m2 wins although the left edge lies on m1.
  const RECT mostlyOnSecond{1200, 0, 1600, 100};
  const RECT nowhere{9000, 9000, 9100, 9100};
  EXPECT_EQ(MonitorFromRect(&mostlyOnSecond, MONITOR_DEFAULTTONULL), compat::vmon::handleOf("m2"));
  EXPECT_EQ(MonitorFromRect(&nowhere, MONITOR_DEFAULTTONULL), nullptr);
  EXPECT_EQ(MonitorFromRect(&nowhere, MONITOR_DEFAULTTOPRIMARY), compat::vmon::handleOf("m1"));

  // A removed monitor's handle is dead; the kMonitor device goes with it.
  const HMONITOR second = found[1].first;
  ASSERT_TRUE(compat::vmon::removeMonitor("m2"));
  EXPECT_FALSE(GetMonitorInfoA(second, &info));
  EXPECT_FALSE(compat::vdev::hasDevice(compat::vdev::DeviceKind::kMonitor, "m2"));
}

TEST_F(VirtualMonitorsTest, ContentCounterIsBurntIntoThePicture) {
  // Two changes before drawing, so the number read back from the pixels must be 2.
  compat::vmon::changeContent("m1");
  compat::vmon::changeContent("m1");
  // 16 rows of 64 pixels at 4 bytes each; the row length passed below is the same 64 * 4 bytes.
  std::vector<uint8_t> image(64 * 4 * 16);
  ASSERT_TRUE(compat::vmon::drawMonitor("m1", image.data(), 64 * 4, 64, 16));
  uint32_t counter = 0;
  ASSERT_TRUE(compat::pattern::readCounter(compat::pattern::kARGB32, 64, 16, image.data(), 64 * 4, &counter));
  EXPECT_EQ(counter, 2u);
  EXPECT_FALSE(compat::vmon::drawMonitor("nope", image.data(), 64 * 4, 64, 16));
}

LRESULT plainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

TEST_F(VirtualMonitorsTest, AMonitorChangeReachesWindowsAsADisplayChange) {
  // Static so that the class is registered once per process, even if this test is repeated.
  static const ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = plainProc;
    wc.lpszClassName = L"vmon_test_class";
    return RegisterClassExW(&wc);
  }();
  ASSERT_NE(atom, 0);
  HWND hwnd = CreateWindowExW(0, MAKEINTATOM(atom), L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hwnd, nullptr);

  // The window already exists at this point, so each of the two changes, one monitor added and one
  // removed, posts a message to it.
  ASSERT_TRUE(compat::vmon::addMonitor({"m3", "\\\\.\\DISPLAY3", RECT{0, 720, 800, 1320}}));
  ASSERT_TRUE(compat::vmon::removeMonitor("m1"));
  int changes = 0;
  MSG msg;
  while (PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE)) {
    // Other messages for the window may be in the queue and don't count.
    if (msg.message != WM_DISPLAYCHANGE) continue;
    ++changes;
    // wParam of WM_DISPLAYCHANGE is the colour depth in bits per pixel.
    EXPECT_EQ(msg.wParam, 32u);
    if (changes == 2) {
      // The low word is the width and the high word the height of the primary monitor in real
      // pixels: 1280 * 1.5 and 720 * 1.5. With m1 gone, m2 takes over and not the later m3.
      EXPECT_EQ(msg.lParam, LPARAM(1920 | 1080 << 16));  // m2 is the primary now
    }
  }
  EXPECT_EQ(changes, 2);
  DestroyWindow(hwnd);
}

}  // namespace
