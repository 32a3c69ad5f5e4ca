#pragma once

// Application-window capture: which top-level windows can be shared, which
// windows belong to a shared window (its owned dialogs and popups) and
// whether other windows cover it. Callers hold the screen capture's lock.
// Still to come in this unit: the per-tick capture decision and the
// indicator borders.

#include <list>
#include <map>
#include <string>
#include <vector>

#include "compat/src/Gdi.h"
#include "compat/src/VirtualAppWindows.h"

namespace WinNMedia {

struct AppWindowInfo {
  HWND hwnd = nullptr;
  DWORD processId = 0;
  std::wstring title;
};

class AppWindowCapture {
 public:
  // Lists the windows at once.
  AppWindowCapture();
  ~AppWindowCapture();
  AppWindowCapture(const AppWindowCapture&) = delete;
  AppWindowCapture& operator=(const AppWindowCapture&) = delete;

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

  const std::vector<HWND>& popupWindows() const { return _popupWindows; }
  const std::list<AppWindowInfo>& windows() const { return _windows; }
  bool IsListed(HWND hwnd) const;

 private:
  void FilterTopLevelWindow(HWND hwnd);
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
  std::map<HMONITOR, float> _scales;
  float _scale = 1.0f;
  Image _image;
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
