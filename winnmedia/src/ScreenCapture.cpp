/*
 * Captures a monitor or an application window on a dedicated thread and hands the frames to a
 * callback. Start, stop and monitor selection change state under one lock, and the capture thread
 * acts on it at a later tick. A monitor must be selected as well as started, because the initial
 * mode matches no capture branch. A running tick decides from the last frame's size and the
 * processor level whether to capture, then uses desktop duplication, or GDI when duplication is
 * unavailable or has failed.
 */
#include "winnmedia/src/ScreenCapture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "compat/src/Cursor.h"
#include "compat/src/Dxgi.h"
#include "compat/src/SystemInfo.h"
#include "compat/src/VirtualAppWindows.h"
#include "compat/src/WinUser.h"
#include "kzplat/src/Clock.h"
#include "winnmedia/src/AppWindowCapture.h"
#include "winnmedia/src/DXGIScreenDup.h"
#include "winnmedia/src/DispatcherThread.h"
#include "winnmedia/src/WinNBase.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {
namespace {

const char* const kScreenCaptureTag = "ScreenCapture";

// Written by each capture thread as it starts, read by every tick.
std::atomic<int> capturePerformanceLevel{0};

struct InjectedCpuid {
  std::mutex lock;
  CpuidReader reader = nullptr;
  void* context = nullptr;
};

InjectedCpuid& injectedCpuid() {
  static InjectedCpuid injected;
  return injected;
}

BOOL CollectMonitor(HMONITOR monitor, HDC, RECT*, LPARAM data) {
  auto* found = reinterpret_cast<std::vector<HMONITOR>*>(data);
  found->push_back(monitor);
  return TRUE;
}

}  // namespace

// The cursor as it is now, its icon's top-left on the cursor position scaled
// to the copied bitmap (the hot spot is not subtracted). Drawn whether the
// cursor shows or not.
void DrawCursorOverlay(HDC dc, const RECT& rect, float scale) {
  CURSORINFO info{};
  info.cbSize = sizeof(info);
  if (!GetCursorInfo(&info)) return;
  HCURSOR copy = static_cast<HCURSOR>(CopyImage(info.hCursor, IMAGE_CURSOR, 0, 0, LR_CREATEDIBSECTION));
  const POINT at{static_cast<LONG>(info.ptScreenPos.x * scale), static_cast<LONG>(info.ptScreenPos.y * scale)};
  if (PtInRect(&rect, at)) DrawIconEx(dc, at.x - rect.left, at.y - rect.top, copy, 0, 0, 0, nullptr, DI_NORMAL);
  DestroyCursor(copy);
}

// ---- processor ----

int GetProcessorCount() {
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  return static_cast<int>(info.dwNumberOfProcessors);
}

namespace {

double parseFrequencyDigits(const std::string& text) {
  const size_t dot = text.find('.');
  if (dot != std::string::npos && text.find('.', dot + 1) != std::string::npos) return 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  double whole = 0;
  if (dot == std::string::npos) {
    for (char c : text)
      if (isDigit(c)) whole = whole * 10 + (c - '0');
    return whole;
  }
  if (dot == 0 || dot == text.size() - 1) return 0;
  for (size_t i = 0; i < dot; ++i)
    if (isDigit(text[i])) whole = whole * 10 + (text[i] - '0');
  // Built from the last character back, so the digit just before the dot
  // only shifts the fraction into place.
  double fraction = 0;
  // For "3.60GHz" the unit is skipped, 0 gives 0, 6 gives 6, the dot is skipped and the 3 scales
  // that to 0.6, which is added to the whole part 3. The dot is not first here, so dot - 1 cannot
  // wrap.
  for (size_t i = text.size(); i-- > dot - 1;) {
    if (!isDigit(text[i])) continue;
    fraction = i == dot - 1 ? fraction * 0.1 : fraction * 0.1 + (text[i] - '0');
  }
  return whole + fraction;
}

}  // namespace

// A digit run too long for a double gives no frequency rather than infinity.
double ParseFrequencyText(const std::string& text) {
  const double value = parseFrequencyDigits(text);
  return std::isfinite(value) ? value : 0;
}

unsigned GetProcessorFrequencyMHz(const CpuFeatures& cpu) {
  std::string fragment;
  // Leaf 0x80000004 holds the last 16 bytes of the processor's brand string, four per register in
  // the order EAX, EBX, ECX, EDX. Both checks are needed: the processor must report the leaf and
  // the stored list must reach it.
  if (cpu.highestExtendedLeaf >= 0x80000004u && cpu.extendedLeaves.size() > 4) {
    const CpuidLeaf& leaf = cpu.extendedLeaves[4];
    char bytes[16];
    std::memcpy(bytes, &leaf.eax, 4);
    std::memcpy(bytes + 4, &leaf.ebx, 4);
    std::memcpy(bytes + 8, &leaf.ecx, 4);
    std::memcpy(bytes + 12, &leaf.edx, 4);
    fragment.assign(bytes, strnlen(bytes, sizeof(bytes)));
  }
  if (fragment.find("GHz") != std::string::npos) {
    // A name whose number does not fit counts as one without a frequency.
    const double mhz = ParseFrequencyText(fragment) * 1000.0;
    // The range test precedes the cast because converting a double outside unsigned's range is
    // undefined. "3.60GHz" gives 3600.
    return mhz >= 0 && mhz < 4294967296.0 ? static_cast<unsigned>(mhz) : 0;
  }
  using compat::__rdtsc;
  const unsigned long long before = __rdtsc();
  Sleep(100);
  const unsigned long long after = __rdtsc();
  // Cycles in 100 ms divided by 100000 are cycles per microsecond, that is MHz: 360,000,000 gives
  // 3600.
  return static_cast<unsigned>((after - before) / 100000);
}

// The first threshold strictly below the product wins, and the closing 0 catches the rest as level
// 3. Four processors at 3600 MHz make 14400: level 0 with AVX2 (above 14000), level 1 without it
// (not above 18000 but above 12000).
int PerformanceLevelForProduct(uint64_t product, bool avx2) {
  static const uint64_t withAvx2[4] = {14000, 12000, 4000, 0};
  static const uint64_t withoutAvx2[4] = {18000, 12000, 4000, 0};
  const uint64_t* thresholds = avx2 ? withAvx2 : withoutAvx2;
  for (int level = 0; level < 4; ++level)
    if (thresholds[level] == 0 || thresholds[level] < product) return level;
  return 3;
}

int GetCapturePerformanceLevel() {
  CpuidReader reader;
  void* context;
  {
    // Copied out so that the lock is not held during the measurement, which may sleep for 100 ms.
    InjectedCpuid& injected = injectedCpuid();
    std::lock_guard<std::mutex> hold(injected.lock);
    reader = injected.reader;
    context = injected.context;
  }
  const CpuFeatures cpu = reader ? CpuFeatures(reader, context) : CpuFeatures::Instance();
  const unsigned mhz = GetProcessorFrequencyMHz(cpu);
  const int count = GetProcessorCount();
  // Widened to 64 bits before multiplying, so the product cannot overflow; a count that is not
  // positive becomes 0 and so level 3.
  const int level = PerformanceLevelForProduct(uint64_t(mhz) * uint64_t(count > 0 ? count : 0), cpu.HasAVX2());
  WriteLog(2, kScreenCaptureTag, "ScreenCapture::CPU freq_MHZ = %d core_num = %d level = %d", int(mhz), count,
           level);
  return level;
}

void SetCapturePerformanceCpuid(CpuidReader reader, void* context) {
  InjectedCpuid& injected = injectedCpuid();
  std::lock_guard<std::mutex> hold(injected.lock);
  injected.reader = reader;
  injected.context = context;
}

int CapturePerformanceLevel() { return capturePerformanceLevel.load(std::memory_order_relaxed); }

bool CaptureTickDue(uint64_t tickCount, int64_t lastPixels, bool monitorByDXGI, int level) {
  // GDI copies and window captures get half the rate of duplication; levels 2 and 3 then divide it
  // further by 2 and 4.
  double divisor = monitorByDXGI ? 1 : 2;
  double fps = 30;
  // 1080p at 30 frames a second is the pixel budget.
  if (lastPixels != 0) fps = std::ceil(62208000.0 / double(lastPixels));
  if (level == 2) divisor *= 2;
  if (level == 3) divisor *= 4;
  fps = std::min(fps, 30.0) / divisor;
  if (fps < 5) fps = 5;
  // Low rates keep one tick in n: 1080p through GDI at level 2 is 30 / 4 = 7.5, so every fourth
  // tick captures.
  if (fps < 15) return tickCount % uint64_t(std::ceil(30 / fps)) == 0;
  // Higher rates drop one tick in n instead: 17 gives ceil(30 / 13) = 3, so ticks 3, 6 and 9 are
  // skipped. A rate of 30 must not get here, since it would leave a divisor of zero.
  if (fps < 30) return tickCount % uint64_t(std::ceil(30 / (30 - fps))) != 0;
  return true;
}

// ---- window and bitmap ----

LRESULT DisptcherWnd::WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (_callback->OnWindowMessage(hwnd, message, wParam, lParam)) return 0;
  return BaseWnd::WndProc(hwnd, message, wParam, lParam);
}

bool DibSection::Create(HDC dc, int w, int h) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  // A negative height makes the rows run top-down, the order onScreenFrame promises.
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  info.bmiHeader.biSizeImage = static_cast<DWORD>(int64_t(w) * 4 * h);
  bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  width = w;
  height = h;
  return bitmap != nullptr;
}

// Deleting the bitmap also frees the pixel memory, so bits must not be used afterwards. A second
// call does nothing.
void DibSection::Release() {
  if (bitmap) DeleteObject(bitmap);
  bitmap = nullptr;
  bits = nullptr;
}

// ---- screen capture ----

ScreenCapture::ScreenCapture(IScreenCaptureCallback* callback) : callback(callback) {
  InitLock(&lock);
  duplication = std::make_unique<DXGIScreenDup>();
  appCapture = std::make_unique<AppWindowCapture>();
  thread = std::make_unique<DispatcherThread>("ScreenCapThread", false);
  _UpdateMonitors();
  thread->start();
  thread->post([this] { _CaptureThreadMain(); });
}

ScreenCapture::~ScreenCapture() {
  // The capture thread would otherwise run on, delivering frames to a
  // callback whose owner is going: it is told to quit (a flag for a thread
  // that has not reached its loop yet, WM_QUIT to wake one that waits), and
  // its dispatcher is stopped, which waits for the loop to end. Nothing of
  // this object is touched by that thread afterwards.
  DWORD threadId = 0;
  {
    AutoLock hold(&lock);
    quitRequested = true;
    threadId = captureThreadId;
  }
  if (threadId) PostThreadMessageW(threadId, WM_QUIT, 0, 0);
  thread->stop();
  gdiBitmap.Release();
  DeleteLock(&lock);
}

bool ScreenCapture::startCaptureMonitor() {
  AutoLock hold(&lock);
  // Leaving a pause keeps the frame count, last status and capture method; a plain start resets
  // them, so duplication gets another chance after an earlier fall back to GDI.
  if (!paused) {
    running = 1;
    lastWindowStatus = 0;
    frameCount = 0;
    useDXGI = duplication->IsAvailable() ? 1 : 0;
    WriteLog(2, kScreenCaptureTag,
             useDXGI ? "ScreenCapture::startCaptureMonitor DXGIOutputDuplication is available."
                     : "ScreenCapture::startCaptureMonitor DXGIOutputDuplication is not available, using GDI.");
  }
  paused = 0;
  return true;
}

bool ScreenCapture::stopCapture() {
  AutoLock hold(&lock);
  WriteLog(2, kScreenCaptureTag, "ScreenCapture::stopCapture");
  running = 0;
  // The indicator windows belong to the capture thread, so this call only asks its next tick to
  // destroy them.
  clearIndicators = 1;
  paused = 0;
  return true;
}

bool ScreenCapture::IsCapturing() const { return running.load() != 0; }

bool ScreenCapture::SelectMonitor(const std::string& deviceName) {
  AutoLock hold(&lock);
  selectedMonitor = deviceName;
  auto it = monitors.find(deviceName);
  if (it == monitors.end()) return false;
  const RECT& rc = it->second.rcMonitor;
  duplication->SetCaptureRect(rc.left, rc.top, rc.right, rc.bottom);
  mode = 1;
  clearIndicators = 1;
  return true;
}

bool ScreenCapture::GetMonitorList(std::vector<MonitorListEntry>& list) {
  AutoLock hold(&lock);
  _UpdateMonitors();
  for (const auto& entry : monitors) list.push_back(MonitorListEntry{entry.first, entry.second.rcMonitor});
  return true;
}

LRESULT ScreenCapture::OnWindowMessage(HWND, UINT message, WPARAM, LPARAM) {
  if (message != WM_DISPLAYCHANGE) return 0;
  OnDisplayChange();
  return 1;
}

void ScreenCapture::OnDisplayChange() {
  AutoLock hold(&lock);
  _UpdateMonitors();
  duplication->Reset();
}

uint64_t ScreenCapture::loopPasses() const { return passes.load(); }

bool ScreenCapture::usingDXGI() const {
  AutoLock hold(const_cast<CRITICAL_SECTION*>(&lock));
  return useDXGI != 0;
}

// Rebuilds the monitor list and the scales from scratch; apart from the constructor, callers hold
// the lock. The monitor rectangles and the display settings come from two enumerations joined by
// device name.
void ScreenCapture::_UpdateMonitors() {
  monitors.clear();
  std::vector<HMONITOR> handles;
  EnumDisplayMonitors(nullptr, nullptr, CollectMonitor, reinterpret_cast<LPARAM>(&handles));
  for (HMONITOR monitor : handles) {
    MONITORINFOEXA info{};
    info.cbSize = sizeof(MONITORINFOEXA);
    if (!GetMonitorInfoA(monitor, &info)) continue;
    monitors[std::string(info.szDevice, strnlen(info.szDevice, sizeof(info.szDevice)))] = info;
  }
  if (selectedMonitor.empty() && !monitors.empty()) selectedMonitor = monitors.begin()->first;

  std::map<std::string, DEVMODEA> settings;
  DISPLAY_DEVICEA device{};
  device.cb = sizeof(device);
  for (DWORD i = 0; EnumDisplayDevicesA(nullptr, i, &device, 0); ++i) {
    DEVMODEA devMode{};
    devMode.dmSize = sizeof(devMode);
    const std::string name(device.DeviceName, strnlen(device.DeviceName, sizeof(device.DeviceName)));
    if (EnumDisplaySettingsA(name.c_str(), ENUM_CURRENT_SETTINGS, &devMode)) settings[name] = devMode;
    device = DISPLAY_DEVICEA{};
    device.cb = sizeof(device);
  }

  scales.clear();
  for (const auto& entry : monitors) {
    auto found = settings.find(entry.first);
    const RECT& rc = entry.second.rcMonitor;
    if (found == settings.end() || rc.right <= rc.left) continue;
    // Ratio of the display mode's pixels to the monitor rectangle: 3840 pixels across a 2560 wide
    // rectangle give 1.5. Monitors skipped above have no entry, which the GDI capture treats as 1.
    scales[MonitorFromRect(&rc, MONITOR_DEFAULTTOPRIMARY)] =
        static_cast<float>(found->second.dmPelsWidth) / static_cast<float>(rc.right - rc.left);
  }
  appCapture->SetScaleMap(scales);
}

void ScreenCapture::_CaptureThreadMain() {
  capturePerformanceLevel.store(GetCapturePerformanceLevel(), std::memory_order_relaxed);
  // Makes this thread's message queue, so that a WM_QUIT posted from here on
  // is kept.
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  {
    AutoLock hold(&lock);
    // Checking the flag and publishing the id under one lock leaves no gap: either this thread
    // sees the request, or the destructor sees an id to post WM_QUIT to.
    if (quitRequested) return;
    captureThreadId = GetCurrentThreadId();
  }
  // Created on this thread because a window's messages go to the thread that created it.
  auto window = std::make_unique<DisptcherWnd>(this);
  if (!window->Create(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"dispatcher_wnd", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                      nullptr)) {
    return;
  }
  dispatcherWnd = std::move(window);

  // One tick per 33 ms, less the tick's own time. The pause waits for
  // messages rather than sleeping, so WM_QUIT and WM_DISPLAYCHANGE are
  // served at once; the ticks keep their pace. A tick that overran (its
  // 100 ms wait for a frame of a still screen, under the lock) still
  // pauses a moment: taking the lock again at once kept the calls that
  // start and stop the capture out for seconds.
  while (_PumpMessages()) {
    const uint64_t start = KZPLAT::currentTimeMs();
    _CaptureTick();
    ++passes;
    // A 10 ms tick starting at 1000 is due again at 1033; one that took 100 ms ends at 1100 and is
    // due at 1105.
    const uint64_t due = std::max(start + 33, KZPLAT::currentTimeMs() + 5);
    bool more = true;
    for (uint64_t now = KZPLAT::currentTimeMs(); more && now < due; now = KZPLAT::currentTimeMs()) {
      // Returns early for messages, so the loop serves them and waits again for what is left; now
      // < due keeps the unsigned difference from wrapping.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(due - now), QS_ALLINPUT);
      more = _PumpMessages();
    }
    if (!more) break;
  }
  {
    // The border windows belong to this thread, as does the hidden window.
    AutoLock hold(&lock);
    appCapture->DestroyIndicators();
  }
  // A window can only be destroyed by its own thread, so this cannot be left to the destructor.
  dispatcherWnd.reset();
}

bool ScreenCapture::_PumpMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) return false;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  AutoLock hold(&lock);
  return !quitRequested;
}

// Runs with the lock held throughout, callbacks included, so the calls that change state wait
// until the tick ends.
void ScreenCapture::_CaptureTick() {
  AutoLock hold(&lock);
  if (clearIndicators) {
    clearIndicators = 0;
    appCapture->DestroyIndicators();
  }
  if (!running) {
    duplication->ReleaseIfActive();
    return;
  }
  ++tickCount;
  if (!CaptureTickDue(tickCount, lastPixels, mode == 1 && useDXGI, CapturePerformanceLevel())) return;
  if (mode == 0) {
    _CaptureAppWindowTick();
  } else if (mode == 1) {
    _CaptureMonitorTick();
  }
}

void ScreenCapture::_CaptureMonitorTick() {
  if (paused || !running) return;
  // A monitor that is gone ends the capture without a callback. Clearing the name lets the next
  // enumeration pick the first monitor.
  if (monitors.find(selectedMonitor) == monitors.end()) {
    selectedMonitor.clear();
    running = 0;
    return;
  }
  if (useDXGI) {
    _captureMonitorByDXGIDup();
  } else {
    _CaptureMonitorByGDI();
  }
}

void ScreenCapture::_CaptureAppWindowTick() {
  if (mode != 0 || !running) return;
  uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  const int status = appCapture->CaptureAppWindow(targetWindow, &data, &width, &height, paused != 0, lastWindowStatus);
  // A change of status is reported once, while a captured frame is delivered every time.
  if (status != lastWindowStatus || status == kAppWindowCaptured) {
    lastPixels = int64_t(width) * height;
    switch (status) {
      case kAppWindowCaptured:
        // Coming back from covered or hidden sends all three flags false first, so the receiver
        // leaves that state before the frame arrives.
        if (lastWindowStatus == kAppWindowCovered || lastWindowStatus == kAppWindowHidden)
          callback->onScreenCaptureStateChanged(false, false, false);
        if (data) callback->onScreenFrame(data, width * 4, width, height);
        break;
      case kAppWindowGone:
        running = 0;
        callback->onScreenCaptureStateChanged(true, false, false);
        break;
      case kAppWindowCovered:
        callback->onScreenCaptureStateChanged(false, true, true);
        break;
      case kAppWindowHidden:
        callback->onScreenCaptureStateChanged(false, false, true);
        break;
      default:
        break;
    }
  }
  lastWindowStatus = status;
}

void ScreenCapture::_captureMonitorByDXGIDup() {
  uint8_t* data = nullptr;
  int width = 0;
  int pitch = 0;
  int height = 0;
  const HRESULT hr = duplication->Capture(&data, &width, &pitch, &height);
  if (SUCCEEDED(hr) && data) {
    if (frameCount % 60 == 0)
      WriteLog(2, kScreenCaptureTag, "_CaptureMonitorByDXGIDup captured %llu ", (unsigned long long)frameCount);
    ++frameCount;
    callback->onScreenFrame(data, pitch, width, height);
    duplication->Release();
    lastPixels = int64_t(width) * height;
    return;
  }
  // No new picture or a passing loss: the tick yields nothing and duplication is tried again. Any
  // other failure switches to GDI until the next start.
  if (SUCCEEDED(hr) || hr == DXGI_ERROR_WAS_STILL_DRAWING || hr == DXGI_ERROR_ACCESS_LOST ||
      hr == DXGI_ERROR_WAIT_TIMEOUT) {
    return;
  }
  WriteLog(2, kScreenCaptureTag, "ScreenCapture::_captureMonitorByDXGIDup failed hr = %x, switch to GDI", unsigned(hr));
  useDXGI = 0;
}

void ScreenCapture::_CaptureMonitorByGDI() {
  auto it = monitors.find(selectedMonitor);
  if (it == monitors.end()) return;
  const RECT rc0 = it->second.rcMonitor;
  float scale = 1.0f;
  RECT bounds = rc0;
  auto found = scales.find(MonitorFromRect(&rc0, MONITOR_DEFAULTTOPRIMARY));
  if (found != scales.end()) {
    scale = found->second;
    bounds.right = static_cast<LONG>(rc0.left + (rc0.right - rc0.left) * scale);
    bounds.bottom = static_cast<LONG>(rc0.top + (rc0.bottom - rc0.top) * scale);
  }
  int cx = bounds.right - bounds.left;
  int cy = bounds.bottom - bounds.top;
  // Rounds odd sizes up to even, 1367 to 1368.
  cx += cx & 1;
  cy += cy & 1;

  // The bitmap is kept between frames and rebuilt only when the size changes or the last creation
  // failed.
  if (!gdiBitmap.bitmap || gdiBitmap.width != cx || gdiBitmap.height != cy) {
    gdiBitmap.Release();
    // The screen DC of this layer is the window DC of no window.
    HDC screen = GetWindowDC(nullptr);
    gdiBitmap.Create(screen, cx, cy);
    if (screen) ReleaseDC(nullptr, screen);
    if (!gdiBitmap.bitmap) return;
  }

  HDC screen = GetWindowDC(nullptr);
  if (!screen) return;
  HDC memory = CreateCompatibleDC(screen);
  if (!memory) {
    ReleaseDC(nullptr, screen);
    return;
  }
  HGDIOBJ previous = SelectObject(memory, gdiBitmap.bitmap);
  BitBlt(memory, 0, 0, cx, cy, screen, bounds.left, bounds.top, SRCCOPY | CAPTUREBLT);
  DrawCursorOverlay(memory, bounds, scale);
  // A bitmap still selected into a DC cannot be deleted, and the next size change will delete this
  // one, so the old object goes back first.
  if (previous) SelectObject(memory, previous);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);

  if (frameCount % 60 == 0) {
    WriteLog(2, kScreenCaptureTag,
             "_CaptureMonitorByGDI captured %llu, cxy:{%d, %d}, rc0:{%d,%d,%d,%d}, bounds:{%d,%d,%d,%d},",
             (unsigned long long)frameCount, cx, cy, int(rc0.left), int(rc0.top), int(rc0.right), int(rc0.bottom),
             int(bounds.left), int(bounds.top), int(bounds.right), int(bounds.bottom));
  }
  ++frameCount;
  // 32-bit rows need no padding, so the stride is exactly cx * 4; the buffer is reused by the next
  // frame.
  callback->onScreenFrame(static_cast<const uint8_t*>(gdiBitmap.bits), cx * 4, cx, cy);
  lastPixels = int64_t(cx) * cy;
}

}  // namespace WinNMedia
