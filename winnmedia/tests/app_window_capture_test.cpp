/*
 * Checks the capture of one application window on a virtual desktop: which windows are listed,
 * which of them join or cover the target, what image and status a tick returns, and how the border
 * windows are placed and painted. A test describes windows as AppWindow records, registers them to
 * get handles, passes a handle to an AppWindowCapture and inspects the status, size, pixels and
 * indicators that come out. The capture remembers the previous tick, so the number and order of
 * ticks matter: a blue border needs two at an unchanged size. Logging goes through process-wide
 * callbacks, which the fixture points at two vectors and afterwards puts back to the console.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "compat/src/Cursor.h"
#include "compat/src/RenderWindows.h"
#include "compat/src/VirtualAppWindows.h"
#include "compat/src/VirtualDevices.h"
#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "winnmedia/src/AppWindowCapture.h"
#include "winnmedia/src/WinNLog.h"

namespace {

using compat::vwin::AppWindow;

// The callbacks below carry no context, so their lines land in these namespace-scope vectors.
// There is no lock: read them only while no other thread can be logging.
std::vector<std::wstring> wideLines;
std::vector<std::string> narrowLines;

void recordW(int, const wchar_t* tag, const wchar_t* text) { wideLines.push_back(std::wstring(tag) + L": " + text); }
void record(int, std::string tag, const char* text) { narrowLines.push_back(tag + ": " + text); }

// Dispatches what is queued for the calling thread and returns without waiting, because
// PeekMessageW gives 0 on an empty queue. The null window filter takes the messages of all windows
// of this thread. A freshly made border gets its WM_PAINT this way, so call this before reading
// its picture.
void pumpBorderMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

// The two numbers matter only by being different: they put a window in the target's process or in
// another one, which decides whether it may join the image or cover the target.
constexpr DWORD kTargetPid = 500;
constexpr DWORD kOtherPid = 600;

class AppWindowCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    compat::vmon::Monitor m;
    m.id = "m1";
    m.deviceName = "\\\\.\\DISPLAY1";
    // The work area of this monitor is the whole 1920 x 1080 rectangle. The expected values for
    // maximised windows and for the border widths are worked out from it.
    m.rect = RECT{0, 0, 1920, 1080};
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
    // monitor. TearDown still runs.
    ASSERT_TRUE(compat::vmon::addMonitor(m));
    wideLines.clear();
    narrowLines.clear();
    WinNMedia::LogCallbackW = recordW;
    WinNMedia::LogCallback = record;
  }
  void TearDown() override {
    // The test thread's queue outlives the test: borders that went leave
    // their WM_PAINT behind.
    pumpBorderMessages();
    WinNMedia::LogCallbackW = WinNMedia::ConsoleLogW;
    WinNMedia::LogCallback = WinNMedia::ConsoleLog;
    compat::vdev::reset();
  }

  // Only fills in a record; the virtual desktop knows nothing of it until add() or updateWindow().
  // The id is the key by which owner, parent, handleOf and removeWindow refer to the window.
  static AppWindow window(const std::string& id, DWORD pid, const wchar_t* image, RECT rect) {
    AppWindow w;
    w.id = id;
    w.processId = pid;
    w.imageName = image;
    w.className = L"Notepad";
    // Widens the id one char at a time, which is right for ASCII ids only. The listing test
    // compares these titles with the ids.
    w.title = std::wstring(id.begin(), id.end());
    w.rect = rect;
    return w;
  }
  // A window added later lies above those already there, so tests add the target first and its
  // cover afterwards. EXPECT is used because ASSERT macros cannot return from a function that
  // gives a value; a failed add is recorded and the test goes on.
  static HWND add(const AppWindow& w) {
    EXPECT_TRUE(compat::vwin::addWindow(w));
    return compat::vwin::handleOf(w.id);
  }

  // The sizes start at -1 so that an expected 0 proves the capture wrote them, as in the covered
  // cases. The pixels behind data are only read here, never freed.
  struct Tick {
    int status = -1;
    uint8_t* data = nullptr;
    int width = -1;
    int height = -1;
  };
  // lastStatus is what the caller got from its previous tick. The capture uses it to recognise a
  // restore, so a test of that path must pass kAppWindowHidden itself; the default 0 stands for a
  // tick that went well.
  static Tick tick(WinNMedia::AppWindowCapture& capture, HWND target, bool paused = false, int lastStatus = 0) {
    Tick t;
    t.status = capture.CaptureAppWindow(target, &t.data, &t.width, &t.height, paused, lastStatus);
    return t;
  }

  // RECT has no operator==, while vectors can be compared and are printed by gtest when they
  // differ.
  static std::vector<LONG> edges(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

  // Where the border of `window` was put; fails the test when it has none.
  static compat::vwin::Placement borderOf(const WinNMedia::AppWindowCapture& capture, HWND window) {
    compat::vwin::Placement placed;
    auto it = capture.indicators().find(window);
    EXPECT_NE(it, capture.indicators().end());
    // EXPECT_NE does not leave the function, so the iterator is tested again before it is
    // followed. Without a border the caller gets a default Placement.
    if (it != capture.indicators().end()) {
      EXPECT_TRUE(compat::vwin::placementOf(it->second->hwnd(), &placed));
    }
    return placed;
  }
  // A window without a border yields 0xFFFFFFFF. The high byte of an RGB COLORREF is zero, so this
  // can equal neither state colour and the comparison fails instead of crashing.
  static COLORREF colourOf(const WinNMedia::AppWindowCapture& capture, HWND window) {
    auto it = capture.indicators().find(window);
    return it == capture.indicators().end() ? 0xFFFFFFFFu : it->second->colour();
  }

  // The window's framebuffer as PNG, decoded back (by ffmpeg) to BGR.
  static std::string decodedPng(HWND hwnd, int* width, int* height) {
    // The framebuffer is read for its size alone. The pixels take the way through the PNG writer
    // and ffmpeg, and the raw output has no header, so the caller needs width and height to find a
    // pixel.
    compat::Framebuffer fb;
    EXPECT_TRUE(compat::vdev::readFramebuffer(hwnd, &fb));
    *width = fb.width;
    *height = fb.height;
    KZPLAT::test::TempDir dir("border");
    EXPECT_TRUE(compat::vdev::writeFramebufferPng(hwnd, dir.file("border.png")));
    std::string output;
    EXPECT_EQ(0, KZPLAT::test::runCommand("ffmpeg -v error -y -i " + dir.file("border.png") +
                                              " -f rawvideo -pix_fmt bgr24 " + dir.file("border.bgr") + " 2>&1",
                                          &output))
        << output;
    return KZPLAT::test::readFile(dir.file("border.bgr"));
  }
};


// A pixel of a decoded BGR picture as a COLORREF (0x00BBGGRR).
COLORREF decodedColourAt(const std::string& bgr, int width, int x, int y) {
  // Three bytes a pixel, rows without padding. For width 214, pixel (3, 60) begins at (60 * 214 +
  // 3) * 3 = 38529. The cast makes the multiplication run in size_t.
  const size_t at = (size_t(y) * width + x) * 3;
  // Guards the end of the picture only, which covers a short or empty file. An x at or beyond
  // width would read from the next row, so callers keep x below it.
  if (at + 3 > bgr.size()) return 0xFFFFFFFFu;
  return RGB(uint8_t(bgr[at + 2]), uint8_t(bgr[at + 1]), uint8_t(bgr[at]));
}

// Most of the windows here break one listing rule each. The expected order is topmost first: fox
// was added after target and therefore comes before it.
TEST_F(AppWindowCaptureTest, ListsOnlyCapturableTopLevelWindows) {
  add(window("target", kTargetPid, L"C:\\apps\\notepad.exe", RECT{100, 100, 600, 500}));
  AppWindow owned = window("owned", kTargetPid, L"C:\\apps\\notepad.exe", RECT{150, 150, 300, 300});
  // Same process, image and class as the listed target; having an owner is what keeps it out.
  owned.owner = "target";
  add(owned);
  AppWindow hidden = window("hidden", kOtherPid, L"C:\\apps\\b.exe", RECT{0, 0, 10, 10});
  // Without WS_VISIBLE the window counts as invisible, and invisible windows are not listed.
  hidden.style = 0;
  add(hidden);
  AppWindow tool = window("tool", kOtherPid, L"C:\\apps\\b.exe", RECT{0, 0, 10, 10});
  tool.exStyle = WS_EX_TOOLWINDOW;
  add(tool);
  AppWindow tray = window("tray", kOtherPid, L"C:\\Windows\\explorer.exe", RECT{0, 1040, 1920, 1080});
  tray.className = L"Shell_TrayWnd";
  add(tray);
  AppWindow menu = window("menu", kOtherPid, L"C:\\apps\\b.exe", RECT{0, 0, 50, 50});
  // #32768 is the class Windows gives to menus. Such a window is not listed as a target but is
  // kept in popupWindows(), where the plain tool window above must not appear.
  menu.className = L"#32768";
  menu.style = WS_VISIBLE | WS_POPUP;
  menu.exStyle = WS_EX_TOOLWINDOW;
  HWND menuHwnd = add(menu);
  AppWindow wpp = window("wpp", 650, L"C:\\Office\\wpp.exe", RECT{0, 0, 50, 50});
  wpp.style = WS_VISIBLE | WS_POPUP;
  add(wpp);
  AppWindow fox = window("fox", kOtherPid, L"C:\\Foxmail\\foxmail.exe", RECT{0, 0, 50, 50});
  fox.className = L"TFoxMainFrm.UnicodeClass";
  // The Foxmail main window has no title of its own, yet it is listed, under the title "Foxmail".
  fox.title.clear();
  add(fox);
  AppWindow frame = window("frame", kOtherPid, L"C:\\Windows\\ApplicationFrameHost.exe", RECT{0, 0, 50, 50});
  // With no content window inside, this frame is left out of the first list. The core window added
  // at the end of the test changes that.
  frame.className = L"ApplicationFrameWindow";
  frame.style = WS_VISIBLE | WS_THICKFRAME;
  add(frame);
  // Windows of the capturing process itself are not offered as targets, so the real process id is
  // used here.
  AppWindow own = window("own", GetCurrentProcessId(), L"", RECT{0, 0, 50, 50});
  add(own);

  // The list is read straight after construction, with no RefreshWindowList call, so the
  // constructor takes the first one.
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

// Calls the free functions that classify windows directly, with no AppWindowCapture in between.
// Several of them take the style as an argument instead of reading it from the window, which is
// why showHwnd passes as a popup with WS_POPUP and fails without it although its own style never
// changes.
TEST_F(AppWindowCaptureTest, Predicates) {
  HWND ppt = add(window("ppt", kTargetPid, L"C:\\Office\\POWERPNT.EXE", RECT{100, 100, 500, 400}));
  AppWindow show = window("show", kTargetPid, L"C:\\Office\\POWERPNT.EXE", RECT{0, 0, 1920, 1080});
  show.style = WS_VISIBLE | WS_POPUP;
  HWND showHwnd = add(show);
  // An empty image name plays a process whose image cannot be read.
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
  // Here the unreadable image gives the opposite answer: it counts as a popup, but not as one of
  // the client's own windows.
  EXPECT_FALSE(WinNMedia::IsOwnClientWindow(unreadableHwnd));
  EXPECT_TRUE(WinNMedia::IsOwnClientWindow(client));
  EXPECT_TRUE(WinNMedia::IsOwnClientWindow(zanlor));
  EXPECT_FALSE(WinNMedia::IsOwnClientWindow(ppt));
  EXPECT_TRUE(WinNMedia::IsOwnedBy(ppt, dialogHwnd, WS_VISIBLE));
  // The dialog is owned by ppt all the same. WS_CHILD in the style passed in turns the answer to
  // no, since a child window has a parent and not an owner.
  EXPECT_FALSE(WinNMedia::IsOwnedBy(ppt, dialogHwnd, WS_VISIBLE | WS_CHILD));
  EXPECT_TRUE(WinNMedia::IsSameProcess(ppt, dialogHwnd));
  EXPECT_FALSE(WinNMedia::IsSameProcess(ppt, client));
  // The window ends at (-100, -100), so no part of it reaches the monitor, which starts at (0, 0).
  EXPECT_TRUE(WinNMedia::IsOffScreen(off));
  EXPECT_FALSE(WinNMedia::IsOffScreen(ppt));
  EXPECT_TRUE(WinNMedia::LiesInside(ppt, showHwnd));
  // The first argument is the inner window. The dialog reaches x = 700 and y = 600 while ppt ends
  // at 500 and 400, so an overlap alone is not enough.
  EXPECT_FALSE(WinNMedia::LiesInside(dialogHwnd, ppt));
  // One enclosing window in the list is enough: the dialog does not contain ppt, the show does.
  EXPECT_TRUE(WinNMedia::LiesInsideAny(ppt, {dialogHwnd, showHwnd}));

  // Frame bounds are divided by the monitor scale; a maximised window takes
  // its monitor's work area.
  AppWindow framed = window("framed", kOtherPid, L"C:\\a.exe", RECT{90, 90, 610, 410});
  // At scale 1.5 this becomes 150 / 1.5 = 100 for left and top, 900 / 1.5 = 600 and 600 / 1.5 =
  // 400. The window rectangle, 90 to 610, plays no part in the result.
  framed.frame = RECT{150, 150, 900, 600};
  HWND framedHwnd = add(framed);
  RECT r{};
  EXPECT_TRUE(WinNMedia::AdjustToVisibleFrame(framedHwnd, r, 1.5f));
  EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{100, 100, 600, 400}));
  compat::vwin::setCompositionEnabled(false);
  // Recognisable values: with composition off there are no frame bounds, and the function must
  // return false and leave the caller's rectangle as it was.
  r = RECT{1, 2, 3, 4};
  EXPECT_FALSE(WinNMedia::AdjustToVisibleFrame(framedHwnd, r, 1.5f));
  EXPECT_EQ(r.right, 3);
  // For a maximised window the work area is used, so the call succeeds even though composition is
  // still off.
  framed.style |= WS_MAXIMIZE;
  compat::vwin::updateWindow(framed);
  EXPECT_TRUE(WinNMedia::AdjustToVisibleFrame(framedHwnd, r, 1.0f));
  EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{0, 0, 1920, 1080}));
}

// The target's lower right corner is (600, 500). The first cover overlaps it by 45 x 45 = 2025
// pixels, the second by 40 x 50 = 2000, which is not yet more than 2000. The layered covers lie
// over the whole target, so there only the alpha or WS_EX_NOACTIVATE decides.
TEST_F(AppWindowCaptureTest, CoveredOnlyBeyondTwoThousandPixels) {
  compat::vwin::setCompositionEnabled(false);
  HWND target = add(window("target", kTargetPid, L"C:\\a.exe", RECT{100, 100, 600, 500}));
  struct Case {
    const char* name;
    RECT rect;
    DWORD exStyle;
    // Opacity from 0 to 255. The cases place the limit between 40, which is too faint to cover,
    // and 50, which covers.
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
    // Both sets are passed in explicitly, so this checks the overlap rule alone and not how a tick
    // picks the windows above the target.
    EXPECT_EQ(capture._CheckCovered({target}, {coverHwnd}), c.covered);
    compat::vwin::removeWindow(c.name);
  }
}

// A handle is as wide as a pointer. Printing it through a 32-bit format would drop its upper
// digits, so the expected text is built from unsigned long long.
TEST_F(AppWindowCaptureTest, CaptureLineKeepsEveryDigitOfAHandle) {
  HWND target = add(window("target", kTargetPid, L"C:\\a.exe", RECT{0, 0, 10, 10}));
  // The longest text is 57 characters: 7 and 18 of fixed text and twice 16 hex digits.
  char expected[96];
  std::snprintf(expected, sizeof(expected), "hWnd=0x%llx, captureSet[0]=0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(target)),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(target)));
  WinNMedia::LogCaptureTarget(target, target);
  ASSERT_EQ(wideLines.size(), 1u);
  const std::string e(expected);
  EXPECT_EQ(wideLines[0], L"CaptureAppWindow: " + std::wstring(e.begin(), e.end()));
  // On a 64-bit build the handle must really have bits set above the lower 32; otherwise a
  // shortened number would look the same and the test would prove nothing.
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
  // Captures by reference, so after each new capture it reads the current data and width. memcpy
  // reads the four bytes of a pixel without asking for alignment; the rows have no padding.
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
  // Ends at screen (150, 150), and right and bottom are exclusive: image pixel (0, 0) is covered
  // while (50, 50) is the first one that is not. _CaptureWindows does not judge covering; it
  // copies what is on the screen.
  AppWindow cover = window("cover", kOtherPid, L"C:\\b.exe", RECT{0, 0, 150, 150});
  cover.colour = 0xFF778899u;
  add(cover);
  ASSERT_TRUE(capture._CaptureWindows({targetHwnd, dialogHwnd}, &data, &width, &height));
  EXPECT_EQ(at(0, 0), 0xFF778899u);
  EXPECT_EQ(at(50, 50), 0xFF112233u);

  // The cursor is drawn over the windows, its icon's top-left on the cursor
  // position (hot spot not subtracted); every copy of it is destroyed.
  compat::vmon::Pointer p;
  p.visible = true;
  // With the hot spot (1, 1) the cursor position is screen (301, 201), image (201, 101). The 2 x 2
  // icon starts there and ends at (202, 102). Had the hot spot been subtracted it would start at
  // (200, 100), which must still show the target.
  p.x = 300;
  p.y = 200;
  p.hotX = 1;
  p.hotY = 1;
  p.type = compat::vmon::kPointerColor;
  p.width = p.height = 2;
  p.pitch = 8;
  // Blue, green, red, alpha in memory order, read back as a little-endian number: 0x563412 once
  // the alpha byte is masked off.
  const uint8_t pixel[4] = {0x12, 0x34, 0x56, 0xFF};
  p.shape.resize(4 * sizeof pixel);
  for (size_t i = 0; i < p.shape.size(); ++i) p.shape[i] = pixel[i % sizeof pixel];
  compat::vmon::setPointer(p, true);
  ASSERT_TRUE(capture._CaptureWindows({targetHwnd, dialogHwnd}, &data, &width, &height));
  EXPECT_EQ(at(201, 101) & 0xFFFFFFu, 0x563412u);
  EXPECT_EQ(at(202, 102) & 0xFFFFFFu, 0x563412u);
  EXPECT_EQ(at(200, 100), 0xFF112233u);
  EXPECT_EQ(at(203, 103), 0xFF112233u);
  EXPECT_EQ(compat::vdev::cursorCopyCount(), 0);
  compat::vmon::setPointer(compat::vmon::Pointer{}, false);

  // Odd sizes round up to even; an image above 5760 x 3240 is refused.
  target.rect = RECT{100, 100, 501, 401};
  compat::vwin::updateWindow(target);
  ASSERT_TRUE(capture._CaptureWindows({targetHwnd}, &data, &width, &height));
  EXPECT_EQ(width, 402);
  EXPECT_EQ(height, 302);
  target.rect = RECT{0, 0, 5761, 100};
  compat::vwin::updateWindow(target);
  EXPECT_FALSE(capture._CaptureWindows({targetHwnd}, &data, &width, &height));
  // The pointer still held the previous image, so null here shows that a refusal clears it.
  EXPECT_EQ(data, nullptr);
  EXPECT_FALSE(capture._CaptureWindows({}, &data, &width, &height));
}

using WinNMedia::kAppWindowCaptured;
using WinNMedia::kAppWindowCovered;
using WinNMedia::kAppWindowGone;
using WinNMedia::kAppWindowHidden;
using WinNMedia::kCapturingColour;
using WinNMedia::kCoveredColour;

// A target that is not (or no longer) a window is gone at once; one that
// exists but is not listed is looked for five times, 100 ms apart on the
// platform clock, and counts as gone only then.
TEST_F(AppWindowCaptureTest, AMissingTargetIsLookedForFiveTimesBeforeItIsGone) {
  WinNMedia::AppWindowCapture empty;
  EXPECT_EQ(tick(empty, nullptr).status, kAppWindowGone);

  struct Case {
    const char* name;
    int listedInPause;  // 0: never
    int status;
    int pauses;
  } cases[] = {
      {"never listed", 0, kAppWindowGone, 4},
      {"listed at the third look", 2, kAppWindowCaptured, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before the worker starts, so that the capture already pauses on this clock and
    // not on real time.
    KZPLAT::ManualClock clock;
    AppWindow target = window("target", kTargetPid, L"C:\\a.exe", RECT{100, 100, 300, 200});
    target.style = 0;  // invisible windows are not listed
    HWND hwnd = add(target);
    WinNMedia::AppWindowCapture capture;
    // Counts the walks over the top-level windows; a look makes one. It is read after the capture
    // is built, because building it lists windows too.
    const uint64_t walks = compat::vwin::topLevelWalks();
    const uint64_t start = clock.nowMs();
    std::atomic<int> status{-1};
    std::thread worker([&] {
      uint8_t* data = nullptr;
      int width = 0, height = 0;
      status = capture.CaptureAppWindow(hwnd, &data, &width, &height, false, 0);
    });
    int pauses = 0;
    for (;;) {
      // The capture has looked once more and waits on the clock.
      const bool waiting = KZPLAT::test::waitUntil([&] {
        // Both conditions are needed. Right after an advance the worker may still be counted as
        // waiting from the pause before; the extra walk shows that it has looked again and reached
        // the next one.
        return status != -1 ||
               (compat::vwin::topLevelWalks() == walks + pauses + 1 && KZPLAT::ManualClock::waitCount() == 1);
      });
      // Not an ASSERT: returning here would destroy a joinable std::thread, which ends the
      // process. The failure is recorded and the loop further down lets the worker finish before
      // the join.
      if (!waiting) ADD_FAILURE() << "the capture neither ended nor paused";
      if (!waiting || status != -1) break;
      ++pauses;
      // The window is changed while the worker sleeps, so the very next look is the first that can
      // find it.
      if (pauses == c.listedInPause) {
        target.style = WS_VISIBLE;
        compat::vwin::updateWindow(target);
      }
      clock.advanceMs(100);
    }
    while (status == -1) clock.advanceMs(100);  // only after a failure above
    worker.join();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(clock.nowMs() - start, 100u * pauses);
    compat::vwin::removeWindow("target");
  }
}

// An owned dialog partly outside the target is captured with it; the blue
// border comes once the size held for a tick, around each window, and goes
// while the size changes; a closed target takes its borders away.
TEST_F(AppWindowCaptureTest, CapturesTheTargetWithItsOwnedWindowsAndBordersThem) {
  AppWindow target = window("target", kTargetPid, L"C:\\a.exe", RECT{100, 100, 500, 400});
  HWND targetHwnd = add(target);
  AppWindow dialog = window("dialog", kTargetPid, L"C:\\a.exe", RECT{450, 350, 700, 600});
  dialog.owner = "target";
  HWND dialogHwnd = add(dialog);
  // A child-less popup of another process elsewhere neither joins nor covers.
  add(window("elsewhere", kOtherPid, L"C:\\b.exe", RECT{1500, 900, 1600, 1000}));

  WinNMedia::AppWindowCapture capture;
  Tick t = tick(capture, targetHwnd);
  EXPECT_EQ(t.status, kAppWindowCaptured);
  ASSERT_NE(t.data, nullptr);
  EXPECT_EQ(t.width, 600);
  EXPECT_EQ(t.height, 500);
  EXPECT_TRUE(capture.indicators().empty());  // the size is not yet known to hold

  t = tick(capture, targetHwnd);
  EXPECT_EQ(t.status, kAppWindowCaptured);
  ASSERT_EQ(capture.indicators().size(), 2u);
  EXPECT_EQ(colourOf(capture, targetHwnd), kCapturingColour);
  EXPECT_EQ(colourOf(capture, dialogHwnd), kCapturingColour);
  compat::vwin::Placement placed = borderOf(capture, targetHwnd);
  // The target's rectangle grown by the border width of 7: 100 - 7 = 93, 500 + 7 = 507 and 400 + 7
  // = 407.
  EXPECT_EQ(edges(placed.rect), (std::vector<LONG>{93, 93, 507, 407}));
  // In SetWindowPos terms the border goes directly below the target, so it cannot hide the window
  // it frames.
  EXPECT_EQ(placed.insertAfter, targetHwnd);
  EXPECT_TRUE(placed.shown);
  COLORREF key = 0;
  BYTE alpha = 1;
  DWORD flags = 0;
  ASSERT_TRUE(GetLayeredWindowAttributes(capture.indicators().begin()->second->hwnd(), &key, &alpha, &flags));
  // White is the colour key, which makes the white inside of the border transparent. LWA_ALPHA is
  // not set, so the alpha value has no effect.
  EXPECT_EQ(key, RGB(255, 255, 255));
  EXPECT_EQ(flags, LWA_COLORKEY);

  // The dialog still reaches x = 700, so the image stays 600 wide. It is the target's own growth
  // from 400 to 420 that takes the borders away.
  target.rect = RECT{100, 100, 520, 400};
  compat::vwin::updateWindow(target);
  EXPECT_EQ(tick(capture, targetHwnd).status, kAppWindowCaptured);
  EXPECT_TRUE(capture.indicators().empty());
  tick(capture, targetHwnd);
  EXPECT_EQ(capture.indicators().size(), 2u);

  compat::vwin::removeWindow("dialog");
  compat::vwin::removeWindow("target");
  EXPECT_EQ(tick(capture, targetHwnd).status, kAppWindowGone);
  EXPECT_TRUE(capture.indicators().empty());
}

// What a window above the target does: join the image, cover the target or
// neither.
TEST_F(AppWindowCaptureTest, WindowsAboveTheTargetJoinCoverOrAreIgnored) {
  HWND target = add(window("target", kTargetPid, L"C:\\a.exe", RECT{100, 100, 500, 400}));
  const RECT outside{450, 350, 700, 600};
  const RECT inside{150, 150, 300, 300};
  struct Case {
    const char* name;
    DWORD pid;
    // Class decides between rows that otherwise agree: the Chrome popup does not join as the plain
    // popup does, and the menu covers where the tool popup with the same styles does not.
    const wchar_t* className;
    DWORD style;
    DWORD exStyle;
    RECT rect;
    int status;
    // 0 for a covered target, where no image is made.
    int width;  // of the image
  } cases[] = {
      {"own-process popup partly outside", kTargetPid, L"Popup", WS_VISIBLE | WS_POPUP, 0, outside, 0, 600},
      {"own-process Chrome popup", kTargetPid, L"Chrome_WidgetWin_1", WS_VISIBLE | WS_POPUP, 0, outside, 0, 400},
      {"own-process popup inside", kTargetPid, L"Popup", WS_VISIBLE | WS_POPUP, 0, inside, 0, 400},
      {"own-process plain window", kTargetPid, L"Frame", WS_VISIBLE, 0, inside, kAppWindowCovered, 0},
      {"shadow line", kOtherPid, L"KLiteShadowLineClass", WS_VISIBLE, 0, inside, 0, 400},
      {"menu", kOtherPid, L"#32768", WS_VISIBLE | WS_POPUP, WS_EX_TOOLWINDOW, inside, kAppWindowCovered, 0},
      {"tool popup", kOtherPid, L"Tip", WS_VISIBLE | WS_POPUP, WS_EX_TOOLWINDOW, inside, 0, 400},
      {"minimised", kOtherPid, L"Frame", WS_VISIBLE | WS_MINIMIZE, 0, inside, 0, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppWindow above = window("above", c.pid, c.pid == kTargetPid ? L"C:\\a.exe" : L"C:\\b.exe", c.rect);
    above.className = c.className;
    above.style = c.style;
    above.exStyle = c.exStyle;
    add(above);
    WinNMedia::AppWindowCapture capture;
    const Tick t = tick(capture, target);
    EXPECT_EQ(t.status, c.status);
    EXPECT_EQ(t.width, c.width);
    compat::vwin::removeWindow("above");
  }
}

// A slide show (a top-level popup of the PowerPoint target's own process
// containing the target) is captured in the target's place, without border.
TEST_F(AppWindowCaptureTest, ASlideShowAroundThePowerPointTargetReplacesIt) {
  HWND ppt = add(window("ppt", kTargetPid, L"C:\\Office\\POWERPNT.EXE", RECT{100, 100, 500, 400}));
  WinNMedia::AppWindowCapture capture;
  tick(capture, ppt);
  // The second tick brings the border up, so the empty indicator map at the end proves that it was
  // removed and not merely never made.
  tick(capture, ppt);
  ASSERT_EQ(capture.indicators().size(), 1u);

  AppWindow show = window("show", kTargetPid, L"C:\\Office\\POWERPNT.EXE", RECT{0, 0, 1280, 720});
  show.style = WS_VISIBLE | WS_POPUP;
  show.colour = 0xFF203040u;
  add(show);
  const Tick t = tick(capture, ppt);
  ASSERT_EQ(t.status, kAppWindowCaptured);
  EXPECT_EQ(t.width, 1280);
  EXPECT_EQ(t.height, 720);
  uint32_t corner;
  std::memcpy(&corner, t.data, 4);
  EXPECT_EQ(corner, 0xFF203040u);
  EXPECT_TRUE(capture.indicators().empty());
}

// Covered: more than 2000 pixels of another process's window over the
// target, and the orange border shows from the first covered tick. The
// client's own floating windows never cover.
TEST_F(AppWindowCaptureTest, CoveredTargetsGetTheOrangeBorder) {
  HWND target = add(window("target", kTargetPid, L"C:\\a.exe", RECT{100, 100, 600, 500}));
  struct Case {
    const char* name;
    const wchar_t* image;
    RECT rect;
    int status;
  } cases[] = {
      {"45x45 of another process", L"C:\\b.exe", RECT{555, 455, 645, 545}, kAppWindowCovered},
      {"40x50 of another process", L"C:\\b.exe", RECT{560, 450, 640, 550}, kAppWindowCaptured},
      {"the client's own window", L"C:\\Program Files\\Host\\host.exe", RECT{100, 100, 600, 500},
       kAppWindowCaptured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add(window("cover", kOtherPid, c.image, c.rect));
    WinNMedia::AppWindowCapture capture;
    const Tick t = tick(capture, target);
    EXPECT_EQ(t.status, c.status);
    if (c.status == kAppWindowCovered) {
      EXPECT_EQ(t.data, nullptr);
      EXPECT_EQ(colourOf(capture, target), kCoveredColour);
      EXPECT_EQ(edges(borderOf(capture, target).rect), (std::vector<LONG>{93, 93, 607, 507}));
      // Being covered is a steady state: the second tick reports it again.
      EXPECT_EQ(tick(capture, target).status, kAppWindowCovered);
    }
    compat::vwin::removeWindow("cover");
  }
  ASSERT_FALSE(narrowLines.empty());
  // rfind with position 0 tests for a prefix. The two later cases captured, so they must have left
  // no narrow line behind this one.
  EXPECT_EQ(narrowLines.back().rfind("_CheckCovered: App is Covered! HWND=", 0), 0u) << narrowLines.back();

  // The covered colour is remembered process-wide; a target shared after the
  // first one went still gets its border.
  add(window("cover", kOtherPid, L"C:\\b.exe", RECT{100, 100, 600, 500}));
  WinNMedia::AppWindowCapture capture;
  ASSERT_EQ(tick(capture, target).status, kAppWindowCovered);
  compat::vwin::removeWindow("target");
  ASSERT_EQ(tick(capture, target).status, kAppWindowGone);
  HWND second = add(window("second", kTargetPid, L"C:\\a.exe", RECT{100, 100, 600, 500}));
  // The cover is taken away and added again because second was added after it and would otherwise
  // lie on top.
  compat::vwin::removeWindow("cover");
  add(window("cover", kOtherPid, L"C:\\b.exe", RECT{100, 100, 600, 500}));
  ASSERT_EQ(tick(capture, second).status, kAppWindowCovered);
  EXPECT_EQ(colourOf(capture, second), kCoveredColour);
  EXPECT_TRUE(borderOf(capture, second).shown);
}

// Minimised or paused: status 4 and the orange border. The first tick after
// a restore reports the state without an image; the next one captures.
TEST_F(AppWindowCaptureTest, RestoringAMinimisedTargetReportsFirstAndCapturesNext) {
  AppWindow target = window("target", kTargetPid, L"C:\\a.exe", RECT{100, 100, 600, 500});
  HWND hwnd = add(target);
  WinNMedia::AppWindowCapture capture;
  EXPECT_EQ(tick(capture, hwnd, true).status, kAppWindowHidden);
  EXPECT_EQ(colourOf(capture, hwnd), kCoveredColour);

  target.style = WS_VISIBLE | WS_MINIMIZE;
  compat::vwin::updateWindow(target);
  EXPECT_EQ(tick(capture, hwnd).status, kAppWindowHidden);

  target.style = WS_VISIBLE;
  compat::vwin::updateWindow(target);
  Tick t = tick(capture, hwnd, false, kAppWindowHidden);
  EXPECT_EQ(t.status, kAppWindowCaptured);
  EXPECT_EQ(t.data, nullptr);
  EXPECT_EQ(t.width, 0);
  t = tick(capture, hwnd, false, kAppWindowCaptured);
  EXPECT_EQ(t.status, kAppWindowCaptured);
  EXPECT_NE(t.data, nullptr);
  EXPECT_EQ(t.width, 500);
  EXPECT_EQ(colourOf(capture, hwnd), kCapturingColour);
}

// Border width and place against the work area (the primary monitor here).
TEST_F(AppWindowCaptureTest, BordersFitTheWorkArea) {
  struct Case {
    const char* name;
    RECT rect;
    DWORD style;
    RECT border;
    int width;
    // The border of a maximised window lies on the work area itself, over the window, so it must
    // be topmost to be seen; the other two go directly behind their window.
    bool topmost;
  } cases[] = {
      {"as large as the work area", RECT{0, 0, 1920, 1080}, WS_VISIBLE, RECT{-7, -7, 1927, 1087}, 7, false},
      {"larger", RECT{-10, 0, 1920, 1080}, WS_VISIBLE, RECT{-14, -4, 1924, 1084}, 4, false},
      {"maximised", RECT{-8, -8, 1928, 1088}, WS_VISIBLE | WS_MAXIMIZE, RECT{0, 0, 1920, 1080}, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppWindow w = window("target", kTargetPid, L"C:\\a.exe", c.rect);
    w.style = c.style;
    HWND hwnd = add(w);
    WinNMedia::AppWindowCapture capture;
    tick(capture, hwnd);
    tick(capture, hwnd);
    const compat::vwin::Placement placed = borderOf(capture, hwnd);
    EXPECT_EQ(edges(placed.rect), edges(c.border));
    EXPECT_EQ(placed.insertAfter == HWND_TOPMOST, c.topmost);
    EXPECT_EQ(capture.indicators().at(hwnd)->borderWidth(), c.width);
    compat::vwin::removeWindow("target");
  }
}

// The borders as the screen would show them, read back from the indicator
// windows' pictures: a 7-pixel frame in the state's colour around a white
// (transparent) inside; a width of 10 or more adds 6 pixels of the second
// colour outside.
TEST_F(AppWindowCaptureTest, BordersPaintTheirFrameAroundATransparentInside) {
  HWND target = add(window("target", kTargetPid, L"C:\\a.exe", RECT{100, 100, 300, 220}));
  WinNMedia::AppWindowCapture capture;
  tick(capture, target);
  tick(capture, target);
  ASSERT_EQ(capture.indicators().size(), 1u);
  pumpBorderMessages();
  int width = 0, height = 0;
  // Kept for the second reading: the covered tick recolours this same window instead of making a
  // new one.
  const HWND border = capture.indicators().at(target)->hwnd();
  std::string bgr = decodedPng(border, &width, &height);
  ASSERT_EQ(width, 214);
  ASSERT_EQ(height, 134);
  for (int x : {0, 6, 207, 213}) EXPECT_EQ(decodedColourAt(bgr, width, x, 60), kCapturingColour) << x;
  for (int y : {0, 6, 127, 133}) EXPECT_EQ(decodedColourAt(bgr, width, 100, y), kCapturingColour) << y;
  for (int x : {7, 100, 206}) EXPECT_EQ(decodedColourAt(bgr, width, x, 60), RGB(255, 255, 255)) << x;

  // Covered: repainted in orange at once.
  add(window("cover", kOtherPid, L"C:\\b.exe", RECT{0, 0, 200, 200}));
  ASSERT_EQ(tick(capture, target).status, kAppWindowCovered);
  // No messages are pumped between the tick and this reading, so the repaint has to happen within
  // the tick.
  bgr = decodedPng(border, &width, &height);
  EXPECT_EQ(decodedColourAt(bgr, width, 3, 60), kCoveredColour);
  EXPECT_EQ(decodedColourAt(bgr, width, 100, 60), RGB(255, 255, 255));

  WinNMedia::IndicatorWnd wide;
  ASSERT_TRUE(wide.Create(WS_EX_LAYERED | WS_EX_TOOLWINDOW, L"indicator_wnd", WS_POPUP | WS_DISABLED, 0, 0, 0, 0,
                          nullptr, nullptr, nullptr));
  ASSERT_TRUE(SetWindowPos(wide.hwnd(), HWND_TOP, 0, 0, 60, 50, SWP_NOACTIVATE | SWP_SHOWWINDOW));
  EXPECT_TRUE(wide.SetColor(kCoveredColour, 0x0030A3EC, 12));
  // The same colours and width again: false reports that nothing changed.
  EXPECT_FALSE(wide.SetColor(kCoveredColour, 0x0030A3EC, 12));
  pumpBorderMessages();
  bgr = decodedPng(wide.hwnd(), &width, &height);
  // 60 pixels across: 0 to 5 in the second colour, 6 to 17 the 12-pixel frame, 18 to 41 white, 42
  // to 53 frame, 54 to 59 the second colour again.
  for (int x : {0, 5}) EXPECT_EQ(decodedColourAt(bgr, width, x, 25), 0x0030A3ECu) << x;
  for (int x : {6, 17, 42, 53}) EXPECT_EQ(decodedColourAt(bgr, width, x, 25), kCoveredColour) << x;
  for (int x : {18, 41}) EXPECT_EQ(decodedColourAt(bgr, width, x, 25), RGB(255, 255, 255)) << x;
  EXPECT_EQ(decodedColourAt(bgr, width, 59, 25), 0x0030A3ECu);
}

}  // namespace
