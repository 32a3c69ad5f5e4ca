/*
 * Captures one application window, with the popups and owned windows that belong to it, by copying
 * their screen areas into a single 32-bit bitmap. CaptureAppWindow drives a tick: it refreshes the
 * window list, sorts the windows above the target into a capture set and a cover set, tests for
 * covering, updates the coloured borders and then copies. The monitor's scale is looked up first
 * and kept in _scale for the rectangle work of that tick. The object owns the bitmap and reuses
 * it, so the returned pixels last only until the next capture, release or destruction.
 */
#include "winnmedia/src/AppWindowCapture.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwctype>

#include "compat/src/WinBase.h"
#include "winnmedia/src/ScreenCapture.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {
namespace {

// Reported once per covering window, so a window that stays on top does not
// log every tick.
std::atomic<HWND> lastCoveringWindow{nullptr};
// The colour of the last covered or capturing border set, process-wide: a
// target that stays covered does not redraw its borders every tick.
std::atomic<COLORREF> lastIndicatorColour{0};

// Looks at the window list before a missing target counts as gone.
constexpr int kListLooks = 5;
// Five looks have four pauses between them, so a missing target can hold the caller for about 400
// ms.
constexpr DWORD kListLookPauseMs = 100;

// Compares sizes and ignores position, so a window that is only moved still counts as unchanged.
bool SameSize(const RECT& a, const RECT& b) {
  return a.right - a.left == b.right - b.left && a.bottom - a.top == b.bottom - b.top;
}

// Lets the image name searches ignore case, provided that the text searched for is written in
// capitals.
std::wstring UpperCase(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
  return text;
}

// The zeroed buffer makes the result an empty string when the class cannot be read.
std::wstring ClassOf(HWND hwnd) {
  wchar_t name[256] = {};
  GetClassNameW(hwnd, name, 256);
  return name;
}

DWORD ProcessOf(HWND hwnd) {
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  return pid;
}

// False when the process's image cannot be read.
bool ImageNameOf(HWND hwnd, std::wstring* name) {
  // The limited query right is enough for the image name and is granted for many processes that
  // refuse fuller access.
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ProcessOf(hwnd));
  if (!process) return false;
  wchar_t path[1024] = {};
  DWORD size = 1024;
  const BOOL ok = QueryFullProcessImageNameW(process, 0, path, &size);
  // Closed before the result is looked at, so the handle is released on both paths. The caller's
  // name is set only on success.
  CloseHandle(process);
  if (!ok) return false;
  *name = UpperCase(path);
  return true;
}

// An unreadable process counts as a match, so callers must have narrowed the window down by other
// tests first.
bool ImageContainsOrUnreadable(HWND hwnd, const wchar_t* part) {
  std::wstring name;
  return !ImageNameOf(hwnd, &name) || name.find(part) != std::wstring::npos;
}

// Worked out and logged once, on the first call, then shared. A path ending in \HOST.EXE gives
// HOST.EXE, and a path without a backslash is used whole.
const std::wstring& HostExecutableName() {
  static const std::wstring name = [] {
    wchar_t path[1024] = {};
    GetModuleFileNameW(nullptr, path, 1024);
    std::wstring full = UpperCase(path);
    const size_t slash = full.rfind(L'\\');
    std::wstring file = slash == std::wstring::npos ? full : full.substr(slash + 1);
    WriteLogW(2, L"AppWindowCapture", L"AppName: %ls.", file.c_str());
    return file;
  }();
  return name;
}

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE)); }
DWORD ExStyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE)); }

// Callback for EnumChildWindows: TRUE goes on to the next child, FALSE stops at the first match.
// The data parameter carries the address of the caller's bool.
BOOL FindCoreWindow(HWND child, LPARAM data) {
  if (ClassOf(child) != L"Windows.UI.Core.CoreWindow") return TRUE;
  *reinterpret_cast<bool*>(data) = true;
  return FALSE;
}

}  // namespace

// GetParent gives the owner for a popup, so only popups without an owner pass. The image name is
// tested last, as it means opening the process.
bool IsWppPopup(HWND window, DWORD style) {
  return GetParent(window) == nullptr && (style & WS_POPUP) && ImageContainsOrUnreadable(window, L"WPP.EXE");
}

// Target and window share a process here, so reading the target's image name answers for both.
bool IsPowerpntPopup(HWND target, HWND window, DWORD style) {
  return GetParent(window) == nullptr && (style & WS_POPUP) && IsSameProcess(target, window) &&
         ImageContainsOrUnreadable(target, L"POWERPNT.EXE");
}

// An unreadable image means not our own, the opposite of ImageContainsOrUnreadable, so such a
// window can still count as covering. The empty check matters because find with an empty string
// matches every name.
bool IsOwnClientWindow(HWND window) {
  std::wstring name;
  if (!ImageNameOf(window, &name)) return false;
  const std::wstring& host = HostExecutableName();
  return (!host.empty() && name.find(host) != std::wstring::npos) ||
         name.find(L"ZANLORCLIENT.EXE") != std::wstring::npos;
}

// Looks one step up only: a window owned by another owned window does not count as the target's.
bool IsOwnedBy(HWND target, HWND window, DWORD style) {
  return GetWindow(window, GW_OWNER) == target && !(style & WS_CHILD);
}

bool IsSameProcess(HWND a, HWND b) { return ProcessOf(a) == ProcessOf(b); }

// IntersectRect needs a non-empty overlap, so a window that merely touches the desktop's edge is
// off screen.
bool IsOffScreen(HWND window) {
  RECT r{}, desktop{}, overlap{};
  GetWindowRect(window, &r);
  GetWindowRect(GetDesktopWindow(), &desktop);
  return !IntersectRect(&overlap, &r, &desktop);
}

// PtInRect leaves out the right and bottom edges, so equal rectangles are not inside each other:
// (100, 100) is not in {0, 0, 100, 100}. An empty window is never inside.
bool LiesInside(HWND p, HWND q) {
  RECT rp{}, rq{};
  GetWindowRect(p, &rp);
  GetWindowRect(q, &rq);
  if (IsRectEmpty(&rp)) return false;
  return PtInRect(&rq, POINT{rp.left, rp.top}) && PtInRect(&rq, POINT{rp.right, rp.bottom});
}

bool LiesInsideAny(HWND window, const std::vector<HWND>& list) {
  return std::any_of(list.begin(), list.end(), [&](HWND w) { return LiesInside(window, w); });
}

// On false, r is left as the caller filled it, so callers can ignore the result and go on with the
// GetWindowRect values. A maximised window takes its monitor's work area, because its own
// rectangle reaches past the screen edges.
bool AdjustToVisibleFrame(HWND window, RECT& r, float scale) {
  if (IsZoomed(window)) {
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    HMONITOR monitor = MonitorFromWindow(window, MONITOR_DEFAULTTONULL);
    if (!monitor || !GetMonitorInfoA(monitor, &info)) return false;
    r = info.rcWork;
    return true;
  }
  BOOL composition = FALSE;
  if (FAILED(DwmIsCompositionEnabled(&composition)) || !composition) return false;
  RECT frame{};
  if (FAILED(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof(frame)))) return false;
  // The frame bounds are divided by the scale so that a later ScaleRect brings them back: at 1.25,
  // 1000 becomes 800 and then 1000 again. A scale of 0 or less is treated as 1.
  const float inverse = scale > 0 ? 1.0f / scale : 1.0f;
  ScaleRect(frame, inverse);
  r = frame;
  return true;
}

// The casts cut towards zero: at 1.25, 101 becomes 126 and -101 becomes -126.
void ScaleRect(RECT& r, float scale) {
  r.left = static_cast<LONG>(r.left * scale);
  r.top = static_cast<LONG>(r.top * scale);
  r.right = static_cast<LONG>(r.right * scale);
  r.bottom = static_cast<LONG>(r.bottom * scale);
}

void LogCaptureTarget(HWND target, HWND first) {
  // Handles are pointer-wide: printed through a 64-bit integer so no digit
  // of a 64-bit handle is lost.
  WriteLogW(2, L"CaptureAppWindow", L"hWnd=0x%llx, captureSet[0]=0x%llx",
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(target)),
            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(first)));
}

AppWindowCapture::AppWindowCapture() { RefreshWindowList(); }

AppWindowCapture::~AppWindowCapture() {
  DestroyIndicators();
  ReleaseImage();
}

// The outputs are cleared first, so a gone, covered or hidden target returns no pixels. Captured
// can also come without pixels, on the first tick after the hidden state, so callers must check
// the data pointer.
int AppWindowCapture::CaptureAppWindow(HWND target, uint8_t** data, int* width, int* height, bool paused,
                                       int lastStatus) {
  *data = nullptr;
  *width = 0;
  *height = 0;
  // Runs before the target is checked: a null window falls back to the primary monitor, and a
  // monitor without an entry gets scale 1.
  auto scale = _scales.find(MonitorFromWindow(target, MONITOR_DEFAULTTOPRIMARY));
  _scale = scale == _scales.end() ? 1.0f : scale->second;
  if (!target || !IsWindow(target)) {
    DestroyIndicators();
    return kAppWindowGone;
  }
  // The list is rebuilt for each look. A target that exists but is filtered out of the list ends
  // as gone, just like a closed one.
  for (int look = 1;; ++look) {
    RefreshWindowList();
    if (IsListed(target)) break;
    if (look == kListLooks) {
      DestroyIndicators();
      return kAppWindowGone;
    }
    Sleep(kListLookPauseMs);
  }

  // The target starts as entry 0, which later serves as the z-order anchor for the borders and as
  // the window whose size is tracked.
  std::vector<HWND> captureSet{target};
  std::vector<HWND> coverSet;
  bool popupSeen = false;  // a PowerPoint or WPP popup above the target
  // Nothing above a shadow-line window joins or covers it.
  const bool targetIsShadow = ClassOf(target) == L"KLiteShadowLineClass";
  // GW_HWNDPREV leads from the target towards the top, so only windows above it are visited,
  // nearest first.
  for (HWND w = targetIsShadow ? nullptr : GetWindow(target, GW_HWNDPREV); w; w = GetWindow(w, GW_HWNDPREV)) {
    if (!IsWindowVisible(w) || IsIconic(w)) continue;
    const std::wstring cls = ClassOf(w);
    if (cls == L"KLiteShadowLineClass") continue;
    const DWORD style = StyleOf(w);
    const bool wpp = IsWppPopup(w, style);
    const bool ppt = IsPowerpntPopup(target, w, style);
    popupSeen = popupSeen || wpp || ppt;
    // Owned windows and slide show popups skip the process test. Others must share the target's
    // process and be a popup or child, or they go to the cover set.
    if (!IsOwnedBy(target, w, style) && !wpp && !ppt) {
      // Popups and children of the target's own process belong to it.
      if (!IsSameProcess(w, target) || !(style & (WS_POPUP | WS_CHILD))) {
        coverSet.push_back(w);
        continue;
      }
    }
    // These belong to the target but need no entry. One that lies inside a captured window comes
    // along anyway, because the copy is taken from the screen.
    if (IsOffScreen(w) || cls == L"Chrome_WidgetWin_1" || LiesInsideAny(w, captureSet)) continue;
    // A window that encloses the target is left out of the set, unless a slide show popup has been
    // seen. Then it replaces the whole set, including windows gathered before.
    if (!LiesInside(target, w)) {
      captureSet.push_back(w);
    } else if (popupSeen) {
      // A slide show around the window shows in its place.
      captureSet.assign(1, w);
    }
  }
  // Menus and taskbar thumbnails are tested as covers even when the walk above did not reach them.
  // The search keeps a window from being entered twice.
  for (HWND p : _popupWindows) {
    if (p == target || IsOwnedBy(target, p, StyleOf(p)) || IsSameProcess(p, target)) continue;
    if (std::find(coverSet.begin(), coverSet.end(), p) == coverSet.end()) coverSet.push_back(p);
  }
  if (popupSeen) DestroyIndicators();

  const DWORD targetStyle = StyleOf(target);
  // A paused capture takes the same way out as a minimised or invisible target and reports hidden.
  if ((targetStyle & WS_VISIBLE) && !(targetStyle & WS_MINIMIZE) && !IsIconic(target) && !paused) {
    // The conferencing client's own windows never count as covering.
    coverSet.erase(std::remove_if(coverSet.begin(), coverSet.end(), IsOwnClientWindow), coverSet.end());
    // Must come before the copy: pixels are read from the screen, so a covering window would show
    // up in the picture.
    if (_CheckCovered(captureSet, coverSet)) {
      // Drawn again when the borders are not there (the first tick, or after
      // they were destroyed), whatever colour was set last.
      if (!popupSeen && (lastIndicatorColour != kCoveredColour || !HasIndicatorsFor(captureSet))) {
        UpdateIndicators(captureSet, kCoveredColour, kCoveredSecondColour);
        lastIndicatorColour = kCoveredColour;
      }
      return kAppWindowCovered;
    }
    if (!popupSeen) {
      // Keeps the last tick's rectangle for comparison. A move from {0, 0, 800, 600} to {50, 50,
      // 850, 650} keeps the borders, while a change of width or height removes them for that tick.
      _previousRect = _currentRect;
      LogCaptureTarget(target, captureSet[0]);
      GetWindowRect(captureSet[0], &_currentRect);
      if (SameSize(_previousRect, _currentRect)) {
        UpdateIndicators(captureSet, kCapturingColour, kCapturingSecondColour);
        lastIndicatorColour = kCapturingColour;
      } else {
        // No border while the window changes size.
        DestroyIndicators();
      }
    }
    // The first tick after a restore only reports the state.
    if (lastStatus == kAppWindowHidden) return kAppWindowCaptured;
    // A result of no image can still carry a width and height, since these are set before the size
    // limits are tested.
    return _CaptureWindows(captureSet, data, width, height) ? kAppWindowCaptured : kAppWindowNoImage;
  }
  UpdateIndicators(captureSet, kCoveredColour, kCoveredSecondColour);
  return kAppWindowHidden;
}

void AppWindowCapture::DestroyIndicators() { _indicators.clear(); }

// True only when the bordered windows match the set exactly. Menus (#32768) never get a border and
// are not counted, and the final comparison catches borders left for windows outside the set.
bool AppWindowCapture::HasIndicatorsFor(const std::vector<HWND>& captureSet) const {
  size_t bordered = 0;
  for (HWND hwnd : captureSet) {
    if (ClassOf(hwnd) == L"#32768") continue;
    if (!_indicators.count(hwnd)) return false;
    ++bordered;
  }
  return bordered == _indicators.size();
}

// Works in three steps: drop borders of windows that left the set, create missing ones, then
// colour and place them all.
void AppWindowCapture::UpdateIndicators(const std::vector<HWND>& captureSet, COLORREF colour,
                                        COLORREF secondColour) {
  for (auto it = _indicators.begin(); it != _indicators.end();) {
    // erase returns the next entry, so the iterator is advanced by hand only when the entry stays.
    if (std::find(captureSet.begin(), captureSet.end(), it->first) == captureSet.end()) {
      it = _indicators.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<HWND> created;
  for (HWND hwnd : captureSet) {
    if (_indicators.count(hwnd) || ClassOf(hwnd) == L"#32768") continue;
    auto indicator = std::make_unique<IndicatorWnd>();
    // Created with no size and placed in the last loop. If creation fails no entry is stored, so
    // the next update tries again.
    if (!indicator->Create(WS_EX_LAYERED | WS_EX_TOOLWINDOW, L"indicator_wnd", WS_POPUP | WS_DISABLED, 0, 0, 0, 0,
                           nullptr, nullptr, GetModuleHandleW(nullptr))) {
      continue;
    }
    // White is transparent: only the border shows.
    SetLayeredWindowAttributes(indicator->hwnd(), RGB(255, 255, 255), 0, LWA_COLORKEY);
    _indicators[hwnd] = std::move(indicator);
    created.push_back(hwnd);
  }
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // SetWindowPos puts a window behind the one named here, so borders sit just below the first
  // captured window.
  HWND insertAfter = captureSet.empty() ? HWND_TOP : captureSet[0];
  for (auto& entry : _indicators) {
    int border = 4;
    RECT r{};
    GetWindowRect(entry.first, &r);
    AdjustToVisibleFrame(entry.first, r, _scale);
    // A maximised window has no room around it, so its border keeps the window's rectangle and
    // goes topmost to stay visible.
    if (IsZoomed(entry.first)) {
      insertAfter = HWND_TOPMOST;
    } else if (r.right - r.left > work.right - work.left || r.bottom - r.top > work.bottom - work.top) {
      // Larger than the work area in one direction: the border reaches only 4 pixels out.
      InflateRect(&r, 4, 4);
    } else {
      border = 7;
      // The usual case: edges at 100 and 500 become 93 and 507, which leaves room for a 7-pixel
      // border outside the window.
      InflateRect(&r, 7, 7);
    }
    // A border just made is placed at once as well: the covered colour is
    // set once and not again while the target stays covered.
    const bool isNew = std::find(created.begin(), created.end(), entry.first) != created.end();
    // SetColor stands first in the condition, so it also runs for a border that was just made.
    if (!entry.second->SetColor(colour, secondColour, border) || isNew) {
      SetWindowPos(entry.second->hwnd(), insertAfter, r.left, r.top, r.right - r.left, r.bottom - r.top,
                   SWP_NOACTIVATE | SWP_SHOWWINDOW | SWP_DEFERERASE);
    }
  }
}

// The pixel memory belongs to the DIB section and goes with it. Resetting the whole record also
// clears the bits pointer and makes the next capture allocate again.
void AppWindowCapture::ReleaseImage() {
  if (_image.bitmap) DeleteObject(_image.bitmap);
  _image = Image();
}

bool AppWindowCapture::_CaptureWindows(const std::vector<HWND>& captureSet, uint8_t** data, int* width, int* height) {
  *data = nullptr;
  // Starts empty. UnionRect ignores empty rectangles, so the first real window sets the area and
  // later ones widen it.
  RECT area{};
  for (HWND hwnd : captureSet) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    AdjustToVisibleFrame(hwnd, r, _scale);
    ScaleRect(r, _scale);
    UnionRect(&area, &area, &r);
  }
  int w = area.right - area.left;
  int h = area.bottom - area.top;
  *width = w;
  *height = h;
  // The limits are tested before rounding. Both are even, so rounding up cannot push a size past
  // them.
  if (w <= 0 || h <= 0 || w > 5760 || h > 3240) return false;
  // Makes both sides even: 801 becomes 802 and 600 stays. The added column or row lies outside the
  // windows' area.
  w += w & 1;
  h += h & 1;
  *width = w;
  *height = h;
  // The bitmap is kept between ticks and made anew only when the size changes.
  if (!_image.bitmap || _image.width != w || _image.height != h) {
    ReleaseImage();
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    // A negative height makes the rows run from top to bottom, so the first byte is the top left
    // pixel.
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    HDC screen = GetWindowDC(nullptr);
    void* bits = nullptr;
    _image.bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (screen) ReleaseDC(nullptr, screen);
    if (!_image.bitmap) return false;
    _image.bits = static_cast<uint8_t*>(bits);
    _image.width = w;
    _image.height = h;
  }
  // The windows need not fill their common area, so gaps would otherwise show the previous
  // picture. At 32 bits a pixel the rows have no padding and w * h * 4 covers everything.
  std::memset(_image.bits, 0, size_t(w) * size_t(h) * 4);
  if (!CompositeWindowImages(area, captureSet)) return false;
  *data = _image.bits;
  return true;
}

// Copies from the screen, not from the windows themselves, and returns true if at least one window
// was copied.
bool AppWindowCapture::CompositeWindowImages(const RECT& area, const std::vector<HWND>& captureSet) {
  HDC screen = GetWindowDC(nullptr);
  if (!screen) return false;
  HDC memory = CreateCompatibleDC(screen);
  HGDIOBJ previous = memory ? SelectObject(memory, _image.bitmap) : nullptr;
  bool copied = false;
  if (previous) {
    for (HWND hwnd : captureSet) {
      // A window can close between the walk and the copy; it is passed over and the others are
      // still taken.
      if (!IsWindow(hwnd)) continue;
      RECT r{};
      GetWindowRect(hwnd, &r);
      AdjustToVisibleFrame(hwnd, r, _scale);
      ScaleRect(r, _scale);
      const int w = r.right - r.left;
      const int h = r.bottom - r.top;
      if (w <= 0 || h <= 0) continue;
      // Screen positions become bitmap positions by taking off the area's corner: left 300 in an
      // area from 250 lands at 50. CAPTUREBLT brings layered windows into the copy.
      if (BitBlt(memory, r.left - area.left, r.top - area.top, w, h, screen, r.left, r.top, SRCCOPY | CAPTUREBLT))
        copied = true;
    }
    // Drawn after the windows so that it lies on top, and while the bitmap is still selected.
    DrawCursorOverlay(memory, area, _scale);
    // The bitmap must leave the DC before the DC is deleted, as it is kept for the next tick.
    SelectObject(memory, previous);
  }
  if (memory) DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return copied;
}

bool AppWindowCapture::IsListed(HWND hwnd) const {
  return std::any_of(_windows.begin(), _windows.end(), [&](const AppWindowInfo& w) { return w.hwnd == hwnd; });
}

// Rebuilds both lists from nothing. Each window found is the starting point for the next search,
// and a null result ends the walk.
void AppWindowCapture::RefreshWindowList() {
  _popupWindows.clear();
  _windows.clear();
  HWND hwnd = nullptr;
  while ((hwnd = FindWindowExW(nullptr, hwnd, nullptr, nullptr)) != nullptr) FilterTopLevelWindow(hwnd);
}

void AppWindowCapture::FilterTopLevelWindow(HWND hwnd) {
  if (!IsWindowVisible(hwnd)) return;
  const std::wstring cls = ClassOf(hwnd);
  // Noted before the exclusions below, so a menu or thumbnail is remembered as a possible cover
  // even when it is not listed as a window.
  if (cls == L"TaskListThumbnailWnd" || cls == L"#32768") _popupWindows.push_back(hwnd);
  const DWORD style = StyleOf(hwnd);
  const DWORD pid = ProcessOf(hwnd);
  // Windows of this process are never listed, so one given as the target is reported as gone.
  if (GetWindow(hwnd, GW_OWNER) || pid == GetCurrentProcessId() || (ExStyleOf(hwnd) & WS_EX_TOOLWINDOW) ||
      IsWppPopup(hwnd, style))
    return;
  if (cls == L"Shell_TrayWnd" || cls == L"Shell_SecondaryTrayWnd" || cls == L"Progman" ||
      cls == L"Windows.UI.Core.CoreWindow" || cls == L"ApplicationManager_ImmersiveShellWindow")
    return;
  if (cls == L"ApplicationFrameWindow") {
    bool hasCore = false;
    EnumChildWindows(hwnd, FindCoreWindow, reinterpret_cast<LPARAM>(&hasCore));
    // A frame without a core window is dropped only if it is not minimised and is either
    // non-activating or resizable; otherwise it stays listed.
    if (!hasCore && !IsIconic(hwnd) && ((ExStyleOf(hwnd) & WS_EX_NOACTIVATE) || (style & WS_THICKFRAME))) return;
  }
  wchar_t title[1024] = {};
  GetWindowTextW(hwnd, title, 1024);
  std::wstring text = title;
  // Other windows without a title are listed with empty text.
  if (text.empty() && cls == L"TFoxMainFrm.UnicodeClass") text = L"Foxmail";
  _windows.push_back(AppWindowInfo{hwnd, pid, text});
}

// Goes through the covers and stops at the first that hides part of a captured window. The style
// tests come first and rule out windows that do not count as covering.
bool AppWindowCapture::_CheckCovered(const std::vector<HWND>& captureSet, const std::vector<HWND>& coverSet) const {
  for (HWND c : coverSet) {
    const DWORD style = StyleOf(c);
    const DWORD exStyle = ExStyleOf(c);
    const std::wstring cls = ClassOf(c);
    // For these classes the style exemptions below are skipped, so they are always tested by
    // overlap.
    const bool special = cls == L"TaskListThumbnailWnd" || cls == L"#32768" || cls == L"Windows.UI.Core.CoreWindow";
    if (!special && (style & WS_POPUP) && (exStyle & WS_EX_TOOLWINDOW)) continue;
    if (!special && (exStyle & WS_EX_LAYERED)) {
      BYTE alpha = 255;
      // An opacity below 50 of 255 counts as see-through. If the alpha cannot be read, the window
      // stays a candidate.
      if (GetLayeredWindowAttributes(c, nullptr, &alpha, nullptr) && alpha < 50) continue;
      // IsWindowVisible is false for a null handle, so a topmost layered window without a parent
      // is passed over too.
      if ((exStyle & WS_EX_TOPMOST) && !IsWindowVisible(GetParent(c))) continue;
      if (exStyle & WS_EX_NOACTIVATE) continue;
    }
    for (HWND t : captureSet) {
      RECT rc{}, rt{}, overlap{};
      GetWindowRect(c, &rc);
      GetWindowRect(t, &rt);
      // Both rectangles get the same adjustment, so they are compared in the same coordinates and
      // without ScaleRect.
      AdjustToVisibleFrame(c, rc, _scale);
      AdjustToVisibleFrame(t, rt, _scale);
      IntersectRect(&overlap, &rc, &rt);
      // A taskbar thumbnail under the cursor counts as covering even when it does not overlap the
      // window.
      bool hovering = false;
      if (cls == L"TaskListThumbnailWnd") {
        POINT cursor{};
        GetCursorPos(&cursor);
        hovering = WindowFromPoint(cursor) == c;
      }
      // The overlap must exceed 2000 square units: 40 x 50 is still allowed, 41 x 50 is not.
      // Without an overlap IntersectRect clears the rectangle and the area is 0.
      const int64_t area = int64_t(overlap.right - overlap.left) * (overlap.bottom - overlap.top);
      if (area > 2000 || hovering) {
        // The exchange stores the new window and returns the old one, so a line is logged only on
        // a change: covers A, A, B, A give three lines.
        if (lastCoveringWindow.exchange(c) != c) {
          WriteLog(1, "_CheckCovered", "App is Covered! HWND=%lld\n",
                   static_cast<long long>(reinterpret_cast<intptr_t>(c)));
        }
        return true;
      }
    }
  }
  return false;
}

}  // namespace WinNMedia
