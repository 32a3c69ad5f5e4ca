/*
 * Runs a hidden window on a worker thread and turns its messages into callback calls. Start queues
 * MessageLoop as one long task on the dispatcher; that task creates the window, registers it, then
 * pumps messages until WM_QUIT. Device notices pass straight through to the callback, while a
 * timer tick polls the card list that AddPCICaptureMonitors filled. One lock guards the loop's
 * flags and thread id, another the cards, and Stop holds neither while it waits for the thread.
 */
#include "winnmedia/src/DeviceEvents.h"

#include "compat/src/Dbt.h"
#include "winnmedia/src/CaptureCard.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {
namespace {

// The interface classes the listener registers for, in registration order.
constexpr GUID kListenedInterfaceClasses[] = {
    // KSCATEGORY_VIDEO: video capture devices.
    {0x6994AD05, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}},
    // HID devices.
    {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}},
    // A further class, handled alike.
    {0xCAC88484, 0x7515, 0x4C03, {0x82, 0xE6, 0x71, 0xA8, 0x7A, 0xBA, 0xC3, 0x61}},
    // USB devices.
    {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}},
};
constexpr size_t kListenedClassCount = sizeof(kListenedInterfaceClasses) / sizeof(kListenedInterfaceClasses[0]);

constexpr UINT_PTR kCardPollTimerId = 1;
constexpr UINT kCardPollPeriodMs = 1000;
constexpr DWORD kHiddenOverlappedWindowStyle = 0xCF0000;  // WS_OVERLAPPEDWINDOW, not visible

}  // namespace

DeviceEvents::DummyWnd::DummyWnd(I_WM_Handler* handler) : BaseWnd(false), _handler(handler) {}

LRESULT DeviceEvents::DummyWnd::WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_TIMER:
      _handler->OnTimer();
      return 0;
    case WM_DEVICECHANGE:
      _handler->OnDeviceChange(wParam, lParam);
      return 0;
    default:
      return BaseWnd::WndProc(hwnd, message, wParam, lParam);
  }
}

DeviceEvents::DeviceEvents(IDeviceEventCallback* callback)
    : _callback(callback), _listenerThread("WM_DEVICECHANGE listener", false) {
  InitLock(&_cardLock);
  InitLock(&_loopLock);
}

DeviceEvents::~DeviceEvents() {
  Stop();
  DeleteLock(&_loopLock);
  DeleteLock(&_cardLock);
}

void DeviceEvents::Start() {
  // Comes before the post, since a dispatcher left stopped by an earlier Stop refuses tasks.
  _listenerThread.start();
  {
    AutoLock lock(&_loopLock);
    if (_loopQueued) return;
    // Set before the post, so that of two concurrent Starts just one queues a loop; a refused post
    // below takes it back.
    _loopQueued = true;
    _stopping = false;
  }
  if (!_listenerThread.post([this] { MessageLoop(); })) {
    AutoLock lock(&_loopLock);
    _loopQueued = false;
  }
}

void DeviceEvents::Stop() {
  DWORD loopThread;
  {
    AutoLock lock(&_loopLock);
    _stopping = true;
    loopThread = _loopThreadId;
  }
  // A loop that has not begun yet sees the flag and does not begin.
  if (loopThread) PostThreadMessageW(loopThread, WM_QUIT, 0, 0);
  // Waits with neither lock held: the ending loop may still need the loop lock in MessageLoop or
  // the card lock in OnTimer, and would deadlock with this wait.
  _listenerThread.stop();
  {
    AutoLock lock(&_loopLock);
    _loopQueued = false;
    // Cleared once the thread has ended, so that a later Stop posts no WM_QUIT to an id the system
    // may have reused.
    _loopThreadId = 0;
  }
  AutoLock lock(&_cardLock);
  _cards.clear();
}

void DeviceEvents::MessageLoop() {
  MSG msg;
  // Makes this thread's queue, so that a WM_QUIT posted from here on waits in it.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  {
    // Flag test and id store share one lock hold: Stop either comes first and is seen here, or
    // comes later and finds the id to post WM_QUIT to.
    AutoLock lock(&_loopLock);
    if (_stopping) return;
    _loopThreadId = GetCurrentThreadId();
  }
  DummyWnd window(this);
  window.Create(0, L"WND_DEVEVENTS", kHiddenOverlappedWindowStyle, 0, 0, 0, 0, nullptr, nullptr, nullptr);
  HDEVNOTIFY registrations[kListenedClassCount] = {};
  for (size_t i = 0; i < kListenedClassCount; ++i) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kListenedInterfaceClasses[i];
    // A refused registration only means no notices of that class.
    registrations[i] = RegisterDeviceNotificationW(window.hwnd(), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  }
  if (window.hwnd()) SetTimer(window.hwnd(), kCardPollTimerId, kCardPollPeriodMs, nullptr);
  // GetMessageW gives 0 for WM_QUIT and -1 for an error; testing for > 0 ends the loop on both.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // Teardown stays on this thread because DestroyWindow works only on the thread that created the
  // window.
  if (window.hwnd()) KillTimer(window.hwnd(), kCardPollTimerId);
  for (HDEVNOTIFY registration : registrations) {
    if (registration) UnregisterDeviceNotification(registration);
  }
  if (window.hwnd()) DestroyWindow(window.hwnd());
}

void DeviceEvents::AddPCICaptureMonitors(const std::vector<MediaDeviceInfo>& devices) {
  AutoLock lock(&_cardLock);
  _cards.clear();
  for (const MediaDeviceInfo& device : devices) {
    if (!IsCaptureCardPath(device.devInstanceId) && !IsCaptureCardPath(device.symbolicLink)) continue;
    auto card = std::make_shared<PCICardState>(device);
    WriteLogW(2, L"DeviceEvents", L"AddPCICaptureMonitors(%ls) ", device.symbolicLink.c_str());
    _cards.push_back(std::move(card));
  }
}

void DeviceEvents::OnDeviceChange(WPARAM event, LPARAM header) {
  if (_callback) _callback->onDeviceChange(event, header);
}

void DeviceEvents::OnTimer() {
  // Held for the whole pass, callbacks included, so a replacement of the card list waits until the
  // pass is over.
  AutoLock lock(&_cardLock);
  for (const std::shared_ptr<PCICardState>& card : _cards) {
    bool changed = false;
    // A failed status read is "no change": the card is asked again next tick.
    if (card->IsStateChanged(&changed) == S_OK && changed && _callback) {
      _callback->onSignalLockChanged(card->devicePath(), card->locked() != 0);
    }
  }
}

}  // namespace WinNMedia
