#pragma once

// The "WM_DEVICECHANGE listener": a hidden window on a thread of its own,
// registered for device-interface arrivals and removals of video capture,
// HID, USB and one further interface class, forwarding every
// WM_DEVICECHANGE to its callback; and a one-second timer on that window
// that polls the watched capture cards for a change of their signal lock.

#include <memory>
#include <string>
#include <vector>

#include "compat/src/WinUser.h"
#include "winnmedia/src/BaseWnd.h"
#include "winnmedia/src/DispatcherThread.h"
#include "winnmedia/src/MediaDeviceInfo.h"
#include "winnmedia/src/WinNBase.h"

namespace WinNMedia {

class PCICardState;

// What the listener reports to (the video manager). Both run on the
// listener's window thread and must return quickly, handing their work to
// another thread.
class IDeviceEventCallback {
 public:
  // A WM_DEVICECHANGE as the window received it: the event code (DBT_*) and
  // the broadcast header (a DEV_BROADCAST_HDR pointer, possibly 0), which
  // lives only during the call.
  virtual void onDeviceChange(WPARAM event, LPARAM header) = 0;
  // A watched capture card's signal lock changed. Called with the
  // listener's card lock held: it must not call back into the listener.
  virtual void onSignalLockChanged(const std::wstring& devicePath, bool locked) = 0;

 protected:
  virtual ~IDeviceEventCallback() = default;
};

// The listener window's two handlers, called by its window procedure on the
// window's thread.
class I_WM_Handler {
 public:
  virtual void OnDeviceChange(WPARAM event, LPARAM header) = 0;
  virtual void OnTimer() = 0;

 protected:
  virtual ~I_WM_Handler() = default;
};

class DeviceEvents : public I_WM_Handler {
 public:
  // The hidden window: WM_TIMER (any id) goes to the handler's timer slot,
  // WM_DEVICECHANGE to its device-change slot (answered 0, which grants
  // every removal query), everything else to the base window procedure.
  class DummyWnd : public BaseWnd {
   public:
    explicit DummyWnd(I_WM_Handler* handler);
    LRESULT WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override;

   private:
    I_WM_Handler* const _handler;
  };

  // Starts the listener thread (idle). `callback` is not owned and must
  // outlive Stop.
  explicit DeviceEvents(IDeviceEventCallback* callback);
  // Stops as Stop does.
  ~DeviceEvents() override;
  DeviceEvents(const DeviceEvents&) = delete;
  DeviceEvents& operator=(const DeviceEvents&) = delete;

  // Starts the listener thread if needed and queues the message loop there:
  // the window, its four registrations and its timer. A second Start while
  // the loop runs does nothing. Any thread.
  void Start();
  // Ends the message loop (WM_QUIT to the listener thread: the timer, the
  // registrations and the window go), stops the listener thread and waits
  // for it, and releases the watched cards. Once it returns the callback is
  // not called any more. A second Stop does nothing; Start may follow. Any
  // thread but the listener's own (never from the callback).
  void Stop();
  // Replaces the watched cards with the capture cards among `devices` (by
  // instance id or symbolic link); the previous cards are released. Any
  // thread (the video manager's main dispatcher).
  void AddPCICaptureMonitors(const std::vector<MediaDeviceInfo>& devices);

  // Window thread: forwards to the callback's onDeviceChange unchanged.
  void OnDeviceChange(WPARAM event, LPARAM header) override;
  // Window thread: polls every watched card, reporting each change.
  void OnTimer() override;

 private:
  void MessageLoop();

  CRITICAL_SECTION _cardLock;  // the card list
  std::vector<std::shared_ptr<PCICardState>> _cards;
  // The loop's state, shared by Start, Stop and the loop task.
  CRITICAL_SECTION _loopLock;
  bool _loopQueued = false;
  bool _stopping = false;
  DWORD _loopThreadId = 0;  // the listener thread while its loop runs
  IDeviceEventCallback* const _callback;
  // Last member: its thread, which calls into the others, is stopped before
  // they go.
  DispatcherThread _listenerThread;
};

}  // namespace WinNMedia
