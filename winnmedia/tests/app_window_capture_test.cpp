#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "compat/src/VirtualAppWindows.h"
#include "compat/src/VirtualDevices.h"
#include "winnmedia/src/AppWindowCapture.h"
#include "winnmedia/src/WinNLog.h"

namespace {

using compat::vwin::AppWindow;

std::vector<std::wstring> wideLines;
std::vector<std::string> narrowLines;

void recordW(int, std::wstring tag, const wchar_t* text) { wideLines.push_back(tag + L": " + text); }
void record(int, std::string tag, const char* text) { narrowLines.push_back(tag + ": " + text); }

constexpr DWORD kTargetPid = 500;
constexpr DWORD kOtherPid = 600;

class AppWindowCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    compat::vmon::Monitor m;
    m.id = "m1";
    m.deviceName = "\\\\.\\DISPLAY1";
    m.rect = RECT{0, 0, 1920, 1080};
    ASSERT_TRUE(compat::vmon::addMonitor(m));
    wideLines.clear();
    narrowLines.clear();
    WinNMedia::LogCallbackW = recordW;
    WinNMedia::LogCallback = record;
  }
  void TearDown() override {
    WinNMedia::LogCallbackW = WinNMedia::ConsoleLogW;
    WinNMedia::LogCallback = WinNMedia::ConsoleLog;
    compat::vdev::reset();
  }

  static AppWindow window(const std::string& id, DWORD pid, const wchar_t* image, RECT rect) {
    AppWindow w;
    w.id = id;
    w.processId = pid;
    w.imageName = image;
    w.className = L"Notepad";
    w.title = std::wstring(id.begin(), id.end());
    w.rect = rect;
    return w;
  }
  static HWND add(const AppWindow& w) {
    EXPECT_TRUE(compat::vwin::addWindow(w));
    return compat::vwin::handleOf(w.id);
  }
};

TEST_F(AppWindowCaptureTest, ListsOnlyCapturableTopLevelWindows) {
  add(window("target", kTargetPid, L"C:\\apps\\notepad.exe", RECT{100, 100, 600, 500}));
  AppWindow owned = window("owned", kTargetPid, L"C:\\apps\\notepad.exe", RECT{150, 150, 300, 300});
  owned.owner = "target";
  add(owned);
  AppWindow hidden = window("hidden", kOtherPid, L"C:\\apps\\b.exe", RECT{0, 0, 10, 10});
  hidden.style = 0;
  add(hidden);
  AppWindow tool = window("tool", kOtherPid, L"C:\\apps\\b.exe", RECT{0, 0, 10, 10});
  tool.exStyle = WS_EX_TOOLWINDOW;
  add(tool);
  AppWindow tray = window("tray", kOtherPid, L"C:\\Windows\\explorer.exe", RECT{0, 1040, 1920, 1080});
  tray.className = L"Shell_TrayWnd";
  add(tray);
  AppWindow menu = window("menu", kOtherPid, L"C:\\apps\\b.exe", RECT{0, 0, 50, 50});
  menu.className = L"#32768";
  menu.style = WS_VISIBLE | WS_POPUP;
  menu.exStyle = WS_EX_TOOLWINDOW;
  HWND menuHwnd = add(menu);
  AppWindow wpp = window("wpp", 650, L"C:\\Office\\wpp.exe", RECT{0, 0, 50, 50});
  wpp.style = WS_VISIBLE | WS_POPUP;
  add(wpp);
  AppWindow fox = window("fox", kOtherPid, L"C:\\Foxmail\\foxmail.exe", RECT{0, 0, 50, 50});
  fox.className = L"TFoxMainFrm.UnicodeClass";
  fox.title.clear();
  add(fox);
  AppWindow frame = window("frame", kOtherPid, L"C:\\Windows\\ApplicationFrameHost.exe", RECT{0, 0, 50, 50});
  frame.className = L"ApplicationFrameWindow";
  frame.style = WS_VISIBLE | WS_THICKFRAME;
  add(frame);
  AppWindow own = window("own", GetCurrentProcessId(), L"", RECT{0, 0, 50, 50});
  add(own);

  WinNMedia::AppWindowCapture capture;
  std::vector<std::wstring> titles;
  for (const WinNMedia::AppWindowInfo& info : capture.windows()) titles.push_back(info.title);
  EXPECT_EQ(titles, (std::vector<std::wstring>{L"Foxmail", L"target"}));
  EXPECT_EQ(capture.popupWindows(), std::vector<HWND>{menuHwnd});

  // A frame that hosts live content is listed.
  AppWindow core = window("core", kOtherPid, L"C:\\Windows\\ApplicationFrameHost.exe", RECT{0, 0, 50, 50});
  core.className = L"Windows.UI.Core.CoreWindow";
  core.parent = "frame";
  add(core);
  capture.RefreshWindowList();
  EXPECT_TRUE(capture.IsListed(compat::vwin::handleOf("frame")));
}

TEST_F(AppWindowCaptureTest, Predicates) {
  HWND ppt = add(window("ppt", kTargetPid, L"C:\\Office\\POWERPNT.EXE", RECT{100, 100, 500, 400}));
  AppWindow show = window("show", kTargetPid, L"C:\\Office\\POWERPNT.EXE", RECT{0, 0, 1920, 1080});
  show.style = WS_VISIBLE | WS_POPUP;
  HWND showHwnd = add(show);
  AppWindow unreadable = window("unreadable", 700, L"", RECT{0, 0, 10, 10});
  unreadable.style = WS_VISIBLE | WS_POPUP;
  HWND unreadableHwnd = add(unreadable);
  AppWindow dialog = window("dialog", kTargetPid, L"C:\\Office\\POWERPNT.EXE", RECT{450, 350, 700, 600});
  dialog.owner = "ppt";
  HWND dialogHwnd = add(dialog);
  HWND client = add(window("client", 800, L"C:\\Program Files\\Host\\host.exe", RECT{0, 0, 10, 10}));
  HWND zanlor = add(window("zanlor", 801, L"D:\\z\\ZanlorClient.exe", RECT{0, 0, 10, 10}));
  HWND off = add(window("off", kOtherPid, L"C:\\a.exe", RECT{-500, -500, -100, -100}));

  EXPECT_TRUE(WinNMedia::IsPowerpntPopup(ppt, showHwnd, WS_VISIBLE | WS_POPUP));
  EXPECT_FALSE(WinNMedia::IsPowerpntPopup(ppt, showHwnd, WS_VISIBLE));
  EXPECT_FALSE(WinNMedia::IsWppPopup(showHwnd, WS_POPUP));
  // An image that cannot be read counts as a popup of both kinds.
  EXPECT_TRUE(WinNMedia::IsWppPopup(unreadableHwnd, WS_POPUP));
  EXPECT_FALSE(WinNMedia::IsOwnClientWindow(unreadableHwnd));
  EXPECT_TRUE(WinNMedia::IsOwnClientWindow(client));
  EXPECT_TRUE(WinNMedia::IsOwnClientWindow(zanlor));
  EXPECT_FALSE(WinNMedia::IsOwnClientWindow(ppt));
  EXPECT_TRUE(WinNMedia::IsOwnedBy(ppt, dialogHwnd, WS_VISIBLE));
  EXPECT_FALSE(WinNMedia::IsOwnedBy(ppt, dialogHwnd, WS_VISIBLE | WS_CHILD));
  EXPECT_TRUE(WinNMedia::IsSameProcess(ppt, dialogHwnd));
  EXPECT_FALSE(WinNMedia::IsSameProcess(ppt, client));
  EXPECT_TRUE(WinNMedia::IsOffScreen(off));
  EXPECT_FALSE(WinNMedia::IsOffScreen(ppt));
  EXPECT_TRUE(WinNMedia::LiesInside(ppt, showHwnd));
  EXPECT_FALSE(WinNMedia::LiesInside(dialogHwnd, ppt));
  EXPECT_TRUE(WinNMedia::LiesInsideAny(ppt, {dialogHwnd, showHwnd}));

  // Frame bounds are divided by the monitor scale; a maximised window takes
  // its monitor's work area.
  AppWindow framed = window("framed", kOtherPid, L"C:\\a.exe", RECT{90, 90, 610, 410});
  framed.frame = RECT{150, 150, 900, 600};
  HWND framedHwnd = add(framed);
  RECT r{};
  EXPECT_TRUE(WinNMedia::AdjustToVisibleFrame(framedHwnd, r, 1.5f));
  EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{100, 100, 600, 400}));
  compat::vwin::setCompositionEnabled(false);
  r = RECT{1, 2, 3, 4};
  EXPECT_FALSE(WinNMedia::AdjustToVisibleFrame(framedHwnd, r, 1.5f));
  EXPECT_EQ(r.right, 3);
  framed.style |= WS_MAXIMIZE;
  compat::vwin::updateWindow(framed);
  EXPECT_TRUE(WinNMedia::AdjustToVisibleFrame(framedHwnd, r, 1.0f));
  EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{0, 0, 1920, 1080}));
}

TEST_F(AppWindowCaptureTest, CoveredOnlyBeyondTwoThousandPixels) {
  compat::vwin::setCompositionEnabled(false);
  HWND target = add(window("target", kTargetPid, L"C:\\a.exe", RECT{100, 100, 600, 500}));
  struct Case {
    const char* name;
    RECT rect;
    DWORD exStyle;
    int alpha;
    bool covered;
  } cases[] = {
      {"45x45", RECT{555, 455, 645, 545}, 0, 255, true},
      {"40x50", RECT{560, 450, 640, 550}, 0, 255, false},
      {"layered alpha 40", RECT{100, 100, 600, 500}, WS_EX_LAYERED, 40, false},
      {"layered alpha 50", RECT{100, 100, 600, 500}, WS_EX_LAYERED, 50, true},
      {"layered no-activate", RECT{100, 100, 600, 500}, WS_EX_LAYERED | WS_EX_NOACTIVATE, 255, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppWindow cover = window(c.name, kOtherPid, L"C:\\b.exe", c.rect);
    cover.exStyle = c.exStyle;
    cover.alpha = c.alpha;
    HWND coverHwnd = add(cover);
    WinNMedia::AppWindowCapture capture;
    EXPECT_EQ(capture._CheckCovered({target}, {coverHwnd}), c.covered);
    compat::vwin::removeWindow(c.name);
  }
}

TEST_F(AppWindowCaptureTest, CaptureLineKeepsEveryDigitOfAHandle) {
  HWND target = add(window("target", kTargetPid, L"C:\\a.exe", RECT{0, 0, 10, 10}));
  char expected[96];
  std::snprintf(expected, sizeof(expected), "hWnd=0x%llx, captureSet[0]=0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(target)),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(target)));
  WinNMedia::LogCaptureTarget(target, target);
  ASSERT_EQ(wideLines.size(), 1u);
  const std::string e(expected);
  EXPECT_EQ(wideLines[0], L"CaptureAppWindow: " + std::wstring(e.begin(), e.end()));
  if (sizeof(uintptr_t) > 4) {
    EXPECT_GT(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(target)) >> 32, 0u);
  }
}

// An owned dialog partly outside the target is composited with it into one
// image the size of their union; uncovered parts show the desktop.
TEST_F(AppWindowCaptureTest, CompositesTheCaptureSetIntoTheirUnion) {
  compat::vwin::setCompositionEnabled(false);
  AppWindow target = window("target", kTargetPid, L"C:\\a.exe", RECT{100, 100, 500, 400});
  target.colour = 0xFF112233u;
  HWND targetHwnd = add(target);
  AppWindow dialog = window("dialog", kTargetPid, L"C:\\a.exe", RECT{450, 350, 700, 600});
  dialog.owner = "target";
  dialog.colour = 0xFF445566u;
  HWND dialogHwnd = add(dialog);

  WinNMedia::AppWindowCapture capture;
  uint8_t* data = nullptr;
  int width = 0, height = 0;
  ASSERT_TRUE(capture._CaptureWindows({targetHwnd, dialogHwnd}, &data, &width, &height));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(width, 600);
  EXPECT_EQ(height, 500);
  auto at = [&](int x, int y) {
    uint32_t v;
    std::memcpy(&v, data + (size_t(y) * width + x) * 4, 4);
    return v;
  };
  EXPECT_EQ(at(0, 0), 0xFF112233u);
  EXPECT_EQ(at(599, 499), 0xFF445566u);
  // Outside the windows the image stays black; inside it is what the screen
  // shows there, a window of another process on top included.
  EXPECT_EQ(at(50, 450), 0u);
  AppWindow cover = window("cover", kOtherPid, L"C:\\b.exe", RECT{0, 0, 150, 150});
  cover.colour = 0xFF778899u;
  add(cover);
  ASSERT_TRUE(capture._CaptureWindows({targetHwnd, dialogHwnd}, &data, &width, &height));
  EXPECT_EQ(at(0, 0), 0xFF778899u);
  EXPECT_EQ(at(50, 50), 0xFF112233u);

  // Odd sizes round up to even; an image above 5760 x 3240 is refused.
  target.rect = RECT{100, 100, 501, 401};
  compat::vwin::updateWindow(target);
  ASSERT_TRUE(capture._CaptureWindows({targetHwnd}, &data, &width, &height));
  EXPECT_EQ(width, 402);
  EXPECT_EQ(height, 302);
  target.rect = RECT{0, 0, 5761, 100};
  compat::vwin::updateWindow(target);
  EXPECT_FALSE(capture._CaptureWindows({targetHwnd}, &data, &width, &height));
  EXPECT_EQ(data, nullptr);
  EXPECT_FALSE(capture._CaptureWindows({}, &data, &width, &height));
}

}  // namespace
