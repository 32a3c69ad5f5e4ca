/*
 * Keeps one in-memory desktop, a list of monitors plus a pointer, and answers the Win32 display
 * queries from it. Changes made through the vmon functions take the desktop's lock, move its
 * serial on and wake the threads waiting for a change; readers copy what they need out under the
 * same lock. Adding or removing a monitor also updates the device registry and then posts the
 * display change to the windows, both with the desktop's lock released. Position in the list
 * carries meaning: the front monitor is the primary, and device enumeration goes by index.
 */
#include "compat/src/VirtualMonitors.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include "compat/src/CameraPattern.h"
#include "compat/src/CompatInternal.h"
#include "compat/src/VirtualDevices.h"
#include "kzplat/src/Clock.h"

namespace compat {
namespace vmon {
namespace {

struct MonitorState {
  Monitor monitor;
  uint32_t counter = 0;
  uintptr_t handle = 0;
};

// The lock guards every other field. The serial starts at 1, so 0 in the two pointer serials can
// mean that nothing was set yet.
struct Desktop {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<MonitorState> monitors;
  uint64_t serial = 1;
  Pointer pointer;
  uint64_t moveSerial = 0;
  uint64_t shapeSerial = 0;
  // Counts up from a nonzero value and is left alone by the reset hook, so a handle is never null
  // and a removed monitor's handle is not given to a later one.
  uintptr_t nextHandle = 0x10000;
};

// Built on first use and never destroyed, so the pointer held by the reset hook stays valid for
// the life of the process.
Desktop& desktop() {
  static Desktop* d = [] {
    auto* t = new Desktop;
    vdev::addResetHook([t] {
      std::lock_guard<std::mutex> lock(t->lock);
      t->monitors.clear();
      t->pointer = Pointer();
      t->moveSerial = 0;
      t->shapeSerial = 0;
      // Moved on rather than set back to 1: a waiter that had seen 1 would otherwise miss the
      // reset and sleep on.
      ++t->serial;
      t->changed.notify_all();
    });
    return t;
  }();
  return *d;
}

// Call with the lock held. The result points into the vector, so it must not be used after the
// lock is released or the list changes.
MonitorState* find(Desktop& d, const std::string& id) {
  for (MonitorState& m : d.monitors)
    if (m.monitor.id == id) return &m;
  return nullptr;
}

// Truncates toward zero: 1365 units at scale 1.5 are 2047.5 and give 2047.
LONG pixels(LONG extent, double scale) { return static_cast<LONG>(extent * scale); }

// Posted, not sent: the windows' threads take it with their own messages, and
// the caller (a test, any thread) never waits for them.
void announceDisplayChange() {
  // Stays 0 when the last monitor has just been removed.
  LPARAM size = 0;
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.lock);
    if (!d.monitors.empty()) {
      const Monitor& m = d.monitors.front().monitor;
      // A 1920 x 1080 rectangle at scale 1.5 gives 2880 in the low word and 1620 in the high word.
      size = LPARAM(pixels(m.rect.right - m.rect.left, m.scale) & 0xFFFF) |
             LPARAM(pixels(m.rect.bottom - m.rect.top, m.scale) & 0xFFFF) << 16;
    }
  }
  for (HWND hwnd : detail::listWindows()) PostMessageW(hwnd, WM_DISPLAYCHANGE, 32, size);
}

// Compares the handle as a number and never dereferences it, so a stale handle simply finds
// nothing. Call with the lock held.
const MonitorState* byHandle(const Desktop& d, HMONITOR monitor) {
  for (const MonitorState& m : d.monitors)
    if (m.handle == reinterpret_cast<uintptr_t>(monitor)) return &m;
  return nullptr;
}

// Fills the whole field with zeros first and copies at most capacity - 1 bytes, so a long name is
// cut and still terminated.
void copyName(char* out, size_t capacity, const std::string& name) {
  memset(out, 0, capacity);
  memcpy(out, name.data(), std::min(name.size(), capacity - 1));
}

}  // namespace

HMONITOR handleOf(const std::string& id) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.lock);
  const MonitorState* m = find(d, id);
  return m ? reinterpret_cast<HMONITOR>(m->handle) : nullptr;
}

bool addMonitor(const Monitor& monitor) {
  if (monitor.rect.right <= monitor.rect.left || monitor.rect.bottom <= monitor.rect.top) return false;
  Desktop& d = desktop();
  {
    std::lock_guard<std::mutex> lock(d.lock);
    if (find(d, monitor.id)) return false;
  }
  // Two threads adding the same id can both pass the check above; the registry, where ids are
  // unique within a kind, then refuses the second.
  if (!vdev::addDevice({vdev::DeviceKind::kMonitor, monitor.id, monitor.deviceName})) return false;
  {
    std::lock_guard<std::mutex> lock(d.lock);
    d.monitors.push_back({monitor, 0, d.nextHandle++});
    ++d.serial;
    d.changed.notify_all();
  }
  announceDisplayChange();
  return true;
}

bool removeMonitor(const std::string& id) {
  Desktop& d = desktop();
  {
    std::lock_guard<std::mutex> lock(d.lock);
    auto it = std::find_if(d.monitors.begin(), d.monitors.end(),
                           [&](const MonitorState& m) { return m.monitor.id == id; });
    if (it == d.monitors.end()) return false;
    // Erasing the front monitor makes the next one the primary.
    d.monitors.erase(it);
    ++d.serial;
    d.changed.notify_all();
  }
  // The device goes last, so adding the same id again fails until the registry has let go of it.
  vdev::removeDevice(vdev::DeviceKind::kMonitor, id);
  announceDisplayChange();
  return true;
}

std::vector<Monitor> monitors() {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.lock);
  std::vector<Monitor> out;
  for (const MonitorState& m : d.monitors) out.push_back(m.monitor);
  return out;
}

// An unknown id changes nothing and wakes nobody.
void changeContent(const std::string& id) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.lock);
  if (MonitorState* m = find(d, id)) {
    ++m->counter;
    ++d.serial;
    d.changed.notify_all();
  }
}

// 0 stands for an unknown id as well as for a monitor whose content has not changed yet.
uint32_t contentCounter(const std::string& id) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.lock);
  const MonitorState* m = find(d, id);
  return m ? m->counter : 0;
}

uint64_t desktopSerial() {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.lock);
  return d.serial;
}

bool waitDesktopChange(uint64_t seen, uint32_t timeoutMs) {
  Desktop& d = desktop();
  std::unique_lock<std::mutex> lock(d.lock);
  // Tests for inequality with the caller's number, so a change made between reading the serial and
  // waiting here still counts.
  return KZPLAT::waitUntilClock(lock, d.changed, KZPLAT::currentTimeMs() + timeoutMs,
                                [&] { return d.serial != seen; });
}

bool drawMonitor(const std::string& id, uint8_t* bgra, int pitch, int width, int height) {
  uint32_t counter = 0;
  {
    Desktop& d = desktop();
    std::lock_guard<std::mutex> lock(d.lock);
    const MonitorState* m = find(d, id);
    if (!m) return false;
    // Only the counter is taken under the lock; the drawing below runs without it and does not
    // hold up other callers.
    counter = m->counter;
  }
  if (!bgra || width <= 0 || height <= 0 || pitch < width * 4) return false;
  // When the pattern cannot be drawn at this size, the picture becomes plain grey and the call
  // still succeeds.
  if (!pattern::drawFrame(pattern::kARGB32, width, height, counter, bgra, pitch)) {
    for (int y = 0; y < height; ++y) memset(bgra + size_t(y) * pitch, 0x40, size_t(width) * 4);
  }
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) bgra[size_t(y) * pitch + size_t(x) * 4 + 3] = 0xFF;
  return true;
}

void setPointer(const Pointer& pointer, bool shapeChanged) {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.lock);
  // Copied before the stored pointer is overwritten, since the old shape may have to be put back.
  const std::vector<uint8_t> keep = shapeChanged ? pointer.shape : d.pointer.shape;
  const Pointer old = d.pointer;
  d.pointer = pointer;
  // A plain move takes only visibility and position from the argument; what describes the shape is
  // restored to match the kept bytes.
  if (!shapeChanged) {
    d.pointer.type = old.type;
    d.pointer.width = old.width;
    d.pointer.height = old.height;
    d.pointer.pitch = old.pitch;
    d.pointer.hotX = old.hotX;
    d.pointer.hotY = old.hotY;
  }
  d.pointer.shape = keep;
  ++d.serial;
  // From serial 7, a shape change sets both pointer serials to 8; a plain move after it sets the
  // move serial to 9 and leaves the shape serial at 8.
  d.moveSerial = d.serial;
  if (shapeChanged) d.shapeSerial = d.serial;
  d.changed.notify_all();
}

Pointer pointer() {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.lock);
  return d.pointer;
}

uint64_t pointerMoveSerial() {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.lock);
  return d.moveSerial;
}

uint64_t pointerShapeSerial() {
  Desktop& d = desktop();
  std::lock_guard<std::mutex> lock(d.lock);
  return d.shapeSerial;
}

}  // namespace vmon
}  // namespace compat

BOOL EnumDisplayMonitors(HDC dc, const RECT* clip, MONITORENUMPROC callback, LPARAM data) {
  if (dc || clip || !callback) return FALSE;
  struct Entry {
    HMONITOR handle;
    RECT rect;
  };
  // A snapshot: a monitor removed during the callbacks is still reported, but GetMonitorInfoA then
  // refuses its handle.
  std::vector<Entry> entries;
  {
    compat::vmon::Desktop& d = compat::vmon::desktop();
    std::lock_guard<std::mutex> lock(d.lock);
    for (const compat::vmon::MonitorState& m : d.monitors)
      entries.push_back({reinterpret_cast<HMONITOR>(m.handle), m.monitor.rect});
  }
  // The callback runs outside the lock: it may call back in.
  for (Entry& e : entries)
    if (!callback(e.handle, nullptr, &e.rect, data)) break;
  return TRUE;
}

BOOL GetMonitorInfoA(HMONITOR monitor, MONITORINFO* info) {
  // The caller must set cbSize beforehand; it decides whether the device name is written behind
  // the basic structure.
  if (!info || (info->cbSize != sizeof(MONITORINFO) && info->cbSize != sizeof(MONITORINFOEXA))) return FALSE;
  compat::vmon::Desktop& d = compat::vmon::desktop();
  std::lock_guard<std::mutex> lock(d.lock);
  const compat::vmon::MonitorState* m = compat::vmon::byHandle(d, monitor);
  if (!m) return FALSE;
  info->rcMonitor = m->monitor.rect;
  info->rcWork = m->monitor.rect;
  info->dwFlags = &d.monitors.front() == m ? MONITORINFOF_PRIMARY : 0;
  if (info->cbSize == sizeof(MONITORINFOEXA))
    compat::vmon::copyName(static_cast<MONITORINFOEXA*>(info)->szDevice, 32, m->monitor.deviceName);
  return TRUE;
}

HMONITOR MonitorFromRect(const RECT* rect, DWORD flags) {
  if (!rect) return nullptr;
  compat::vmon::Desktop& d = compat::vmon::desktop();
  std::lock_guard<std::mutex> lock(d.lock);
  if (d.monitors.empty()) return nullptr;
  const compat::vmon::MonitorState* best = nullptr;
  int64_t bestArea = 0;
  for (const compat::vmon::MonitorState& m : d.monitors) {
    const RECT& r = m.monitor.rect;
    // Width of the overlap, zero or negative when the two are apart. For a rectangle from x 1800
    // to 2100, 100 high, across monitors at 0..1920 and 1920..3840, the areas are 12000 and 18000,
    // so the second wins. Equal areas keep the monitor added first.
    const int64_t w = int64_t(std::min(rect->right, r.right)) - std::max(rect->left, r.left);
    const int64_t h = int64_t(std::min(rect->bottom, r.bottom)) - std::max(rect->top, r.top);
    if (w > 0 && h > 0 && w * h > bestArea) {
      bestArea = w * h;
      best = &m;
    }
  }
  if (!best && flags == MONITOR_DEFAULTTONULL) return nullptr;
  if (!best) best = &d.monitors.front();  // the nearest one is not worked out here
  return reinterpret_cast<HMONITOR>(best->handle);
}

BOOL EnumDisplayDevicesA(LPCSTR device, DWORD index, DISPLAY_DEVICEA* displayDevice, DWORD flags) {
  if (device || !displayDevice || displayDevice->cb != sizeof(DISPLAY_DEVICEA)) return FALSE;
  compat::vmon::Desktop& d = compat::vmon::desktop();
  std::lock_guard<std::mutex> lock(d.lock);
  // Callers count up from 0 until this fails; removing a monitor shifts the later ones down by
  // one.
  if (index >= d.monitors.size()) return FALSE;
  const compat::vmon::Monitor& m = d.monitors[index].monitor;
  compat::vmon::copyName(displayDevice->DeviceName, sizeof(displayDevice->DeviceName), m.deviceName);
  compat::vmon::copyName(displayDevice->DeviceString, sizeof(displayDevice->DeviceString), "Virtual Display Adapter");
  compat::vmon::copyName(displayDevice->DeviceID, sizeof(displayDevice->DeviceID), m.id);
  compat::vmon::copyName(displayDevice->DeviceKey, sizeof(displayDevice->DeviceKey), "");
  displayDevice->StateFlags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | (index == 0 ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
  return TRUE;
}

BOOL EnumDisplaySettingsA(LPCSTR deviceName, DWORD mode, DEVMODEA* devMode) {
  if (!deviceName || !devMode || devMode->dmSize != sizeof(DEVMODEA) || mode != ENUM_CURRENT_SETTINGS) return FALSE;
  compat::vmon::Desktop& d = compat::vmon::desktop();
  std::lock_guard<std::mutex> lock(d.lock);
  for (const compat::vmon::MonitorState& m : d.monitors) {
    if (m.monitor.deviceName != deviceName) continue;
    const RECT& r = m.monitor.rect;
    memset(devMode, 0, sizeof(DEVMODEA));
    // The memset above wiped the size the caller had set.
    devMode->dmSize = sizeof(DEVMODEA);
    // At most 31 of the 32 bytes are copied, which leaves a terminating zero.
    memcpy(devMode->dmDeviceName, m.monitor.deviceName.data(), std::min<size_t>(31, m.monitor.deviceName.size()));
    devMode->dmPosition = POINT{r.left, r.top};
    devMode->dmBitsPerPel = 32;
    // The size is scaled but the position above is not: a monitor at x 1920, 1920 wide at scale
    // 1.5, reports position 1920 and width 2880.
    devMode->dmPelsWidth = DWORD(compat::vmon::pixels(r.right - r.left, m.monitor.scale));
    devMode->dmPelsHeight = DWORD(compat::vmon::pixels(r.bottom - r.top, m.monitor.scale));
    devMode->dmDisplayFrequency = 60;
    return TRUE;
  }
  return FALSE;
}
