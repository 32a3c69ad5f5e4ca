#pragma once

// Screen and window capture: one monitor (or, in application-window mode,
// one window) about thirty times a second on the "ScreenCapThread" thread,
// through desktop duplication when the machine has it and GDI screen copies
// otherwise, handed on as 32-bit BGRX frames. The rate follows the frame
// size, the capture method and a processor performance level measured when
// the capture thread starts.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compat/src/Gdi.h"
#include "compat/src/VirtualMonitors.h"
#include "compat/src/WinBase.h"
#include "winnmedia/src/BaseWnd.h"
#include "winnmedia/src/CpuFeatures.h"

namespace WinNMedia {

class AppWindowCapture;
class DispatcherThread;
class DXGIScreenDup;

// One monitor of the monitor list: its device name and its rectangle.
struct MonitorListEntry {
  std::string deviceName;
  RECT rcMonitor{};
};

// Receiver of what the screen capture produces (the video manager). Called
// on "ScreenCapThread" with the capture's lock held: an implementation must
// not wait for another thread that calls into the capture.
class IScreenCaptureCallback {
 public:
  // The captured application window's state (application-window mode only).
  virtual void onScreenCaptureStateChanged(bool closed, bool covered, bool unavailable) = 0;
  // One frame: B, G, R, X bytes, rows top-down `stride` bytes apart; the
  // buffer is valid during the call only.
  virtual void onScreenFrame(const uint8_t* data, int stride, int width, int height) = 0;

 protected:
  ~IScreenCaptureCallback() = default;
};

class DisptcherWndCallback {
 public:
  // Nonzero when the message was handled.
  virtual LRESULT OnWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) = 0;

 protected:
  ~DisptcherWndCallback() = default;
};

// The capture thread's hidden window: it is there so that the thread
// receives WM_DISPLAYCHANGE. Created and destroyed on that thread.
class DisptcherWnd final : public BaseWnd {
 public:
  explicit DisptcherWnd(DisptcherWndCallback* callback) : BaseWnd(false), _callback(callback) {}
  LRESULT WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override;

 private:
  DisptcherWndCallback* const _callback;
};

// A reusable top-down 32-bit DIB section.
struct DibSection {
  HBITMAP bitmap = nullptr;
  void* bits = nullptr;
  int width = 0;
  int height = 0;

  bool Create(HDC dc, int w, int h);
  void Release();
};

class ScreenCapture final : public DisptcherWndCallback {
 public:
  // Enumerates the monitors and starts the capture thread. `callback` is not
  // owned and must outlive this object.
  explicit ScreenCapture(IScreenCaptureCallback* callback);
  // Ends the capture thread (WM_QUIT to it, then its dispatcher is stopped
  // and waited for): once it returns no callback runs any more. Not on the
  // capture thread (from inside a callback).
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // Any thread; the lock is taken.
  bool startCaptureMonitor();
  bool stopCapture();
  // Without the lock.
  bool IsCapturing() const;
  // False when the name is not a monitor's (it stays selected even so).
  bool SelectMonitor(const std::string& deviceName);
  // Appends one entry per monitor, in device-name order.
  bool GetMonitorList(std::vector<MonitorListEntry>& monitors);

  // Capture thread: WM_DISPLAYCHANGE re-enumerates the monitors.
  LRESULT OnWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override;
  void OnDisplayChange();

  // For tests: passes of the capture loop so far (a tick each, whether it
  // captured or not), and the capture method of the monitor ticks.
  uint64_t loopPasses() const;
  bool usingDXGI() const;

 private:
  void _CaptureThreadMain();
  // False once the loop is to end (WM_QUIT or destruction).
  bool _PumpMessages();
  void _CaptureTick();
  void _CaptureMonitorTick();
  void _CaptureAppWindowTick();
  void _captureMonitorByDXGIDup();
  void _CaptureMonitorByGDI();
  void _UpdateMonitors();

  CRITICAL_SECTION lock;
  std::map<std::string, MONITORINFOEXA> monitors;
  std::string selectedMonitor;
  std::atomic<int> running{0};
  int paused = 0;
  int clearIndicators = 0;
  int mode = 2;
  std::unique_ptr<DisptcherWnd> dispatcherWnd;  // capture thread only
  std::unique_ptr<DispatcherThread> thread;
  IScreenCaptureCallback* const callback;
  std::map<HMONITOR, float> scales;
  DibSection gdiBitmap;
  uint64_t tickCount = 0;
  uint64_t frameCount = 0;
  int64_t lastPixels = 0;
  int useDXGI = 0;
  std::unique_ptr<DXGIScreenDup> duplication;
  std::unique_ptr<AppWindowCapture> appCapture;
  HWND targetWindow = nullptr;  // no operation sets it yet
  int lastWindowStatus = 0;

  // Teardown: set under the lock by the destructor; the capture thread's id
  // is published under the lock once its message queue exists.
  bool quitRequested = false;
  DWORD captureThreadId = 0;
  std::atomic<uint64_t> passes{0};
};

// Logical processors of the machine.
int GetProcessorCount();

// Draws the cursor into `dc`, whose pixel (0, 0) is `rect`'s top-left;
// `rect` is in desktop pixels times `scale`. Window captures use it too.
void DrawCursorOverlay(HDC dc, const RECT& rect, float scale);

// The frequency in a processor name fragment such as "3.60GHz" (3.6); 0 for
// text with two dots or a dot at either end. Pure; any thread.
double ParseFrequencyText(const std::string& text);

// The processor's frequency: from the last 16 characters of its name when
// they say "GHz", else measured with the time-stamp counter over a Sleep of
// 100 ms (platform clock).
unsigned GetProcessorFrequencyMHz(const CpuFeatures& cpu);
// 0 (fastest) .. 3 for MHz x processor count.
int PerformanceLevelForProduct(uint64_t product, bool avx2);
// Measures and logs the level of this machine (or of the processor tests
// hand in below).
int GetCapturePerformanceLevel();

// Tests: the processor the level is measured on (null: the running one).
void SetCapturePerformanceCpuid(CpuidReader reader, void* context);
// The process-wide level, stored by each capture thread when it starts.
int CapturePerformanceLevel();

// Whether tick number `tickCount` (counted from 1) captures, for the last
// delivered frame's pixel count (0 before the first), the capture method and
// the performance level.
bool CaptureTickDue(uint64_t tickCount, int64_t lastPixels, bool monitorByDXGI, int level);

}  // namespace WinNMedia
