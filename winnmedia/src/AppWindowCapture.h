#pragma once

// Application-window capture: which top-level windows can be shared, which
// windows belong to a shared window (its owned dialogs and popups), whether
// other windows cover it, one image of them all, and the coloured borders
// around the windows being shared. Callers hold the screen capture's lock;
// captures, borders and their destruction run on the screen-capture thread.

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compat/src/Gdi.h"
#include "compat/src/VirtualAppWindows.h"
#include "winnmedia/src/IndicatorWnd.h"

namespace WinNMedia {

struct AppWindowInfo {
  HWND hwnd = nullptr;
  DWORD processId = 0;
  std::wstring title;
};

// What CaptureAppWindow found.
enum AppWindowStatus {
  kAppWindowCaptured = 0,  // an image, or none on the first tick after a restore
  kAppWindowGone = 1,
  kAppWindowNoImage = 2,
  kAppWindowCovered = 3,
  kAppWindowHidden = 4,  // minimised, hidden or paused
};

// Border colours (0x00BBGGRR): covered, minimised, hidden or paused ...
constexpr COLORREF kCoveredColour = 0x0045A8E6;
constexpr COLORREF kCoveredSecondColour = 0x0030A3EC;
// ... and captured at a steady size.
constexpr COLORREF kCapturingColour = 0x00DF9F3B;
constexpr COLORREF kCapturingSecondColour = 0x00FFCC52;

class AppWindowCapture {
 public:
  // Lists the windows at once.
  AppWindowCapture();
  // Destroys the borders too.
  ~AppWindowCapture();
  AppWindowCapture(const AppWindowCapture&) = delete;
  AppWindowCapture& operator=(const AppWindowCapture&) = delete;

  // One capture tick for `target`: an AppWindowStatus. The outputs are zeroed
  // first; on kAppWindowCaptured `data` (null on the first tick after a
  // restore, i.e. with lastStatus kAppWindowHidden) points into the image
  // until the next call, rows width * 4 bytes apart. A target that is not
  // listed is looked for again up to five times, 100 ms apart on the
  // platform clock, before it counts as gone.
  int CaptureAppWindow(HWND target, uint8_t** data, int* width, int* height, bool paused, int lastStatus);

  // Deletes every border window.
  void DestroyIndicators();
  // Borders for exactly the windows of captureSet (menus excepted), in the
  // colours given; a border whose colour changes is repainted now and
  // placed at the next update.
  void UpdateIndicators(const std::vector<HWND>& captureSet, COLORREF colour, COLORREF secondColour);

  // Rebuilds popupWindows and windows from every top-level window.
  void RefreshWindowList();
  void SetScaleMap(const std::map<HMONITOR, float>& scales) { _scales = scales; }
  void SetScale(float scale) { _scale = scale; }

  // True when a window of coverSet hides more than 2000 pixels of a window
  // of captureSet (or is a task-bar thumbnail under the pointer).
  bool _CheckCovered(const std::vector<HWND>& captureSet, const std::vector<HWND>& coverSet) const;

  // One image of what the screen shows at the windows' places (their union,
  // sizes rounded up to even). False, with data null, for an empty union,
  // one above 5760 x 3240, a bitmap that cannot be made or nothing copied;
  // else data points into the image until the next call.
  bool _CaptureWindows(const std::vector<HWND>& captureSet, uint8_t** data, int* width, int* height);

  const std::map<HWND, std::unique_ptr<IndicatorWnd>>& indicators() const { return _indicators; }
  const std::vector<HWND>& popupWindows() const { return _popupWindows; }
  const std::list<AppWindowInfo>& windows() const { return _windows; }
  bool IsListed(HWND hwnd) const;

 private:
  void FilterTopLevelWindow(HWND hwnd);
  // Every window of captureSet that gets a border has one, and no other
  // window has.
  bool HasIndicatorsFor(const std::vector<HWND>& captureSet) const;
  bool CompositeWindowImages(const RECT& area, const std::vector<HWND>& captureSet);
  void ReleaseImage();

  // The composite image: a 32-bit top-down DIB section, reused while its
  // size holds.
  struct Image {
    HBITMAP bitmap = nullptr;
    uint8_t* bits = nullptr;
    int width = 0;
    int height = 0;
  };

  std::vector<HWND> _popupWindows;
  std::list<AppWindowInfo> _windows;
  std::map<HWND, std::unique_ptr<IndicatorWnd>> _indicators;
  std::map<HMONITOR, float> _scales;
  float _scale = 1.0f;
  Image _image;
  RECT _previousRect{};
  RECT _currentRect{};
};

// Predicates over windows. An image name is the process's full image path,
// upper-cased; one that cannot be read makes both popup tests true.
bool IsWppPopup(HWND window, DWORD style);
bool IsPowerpntPopup(HWND target, HWND window, DWORD style);
bool IsOwnClientWindow(HWND window);
bool IsOwnedBy(HWND target, HWND window, DWORD style);
bool IsSameProcess(HWND a, HWND b);
bool IsOffScreen(HWND window);
bool LiesInside(HWND p, HWND q);
bool LiesInsideAny(HWND window, const std::vector<HWND>& list);
// The part of the window the user sees: a maximised window's monitor work
// area, else the DWM frame bounds scaled by 1 / scale. False when neither
// applies and `r` is left as it was.
bool AdjustToVisibleFrame(HWND window, RECT& r, float scale);
void ScaleRect(RECT& r, float scale);

// The capture line naming the target and the first captured window, with
// both handles in full hexadecimal whatever their width.
void LogCaptureTarget(HWND target, HWND first);

}  // namespace WinNMedia
