/*
 * Keeps one locked table of application windows in z-order and answers window, DWM and process
 * queries from it. Tests fill the table through addWindow, updateWindow and removeWindow; the
 * global calls take the lock, turn a handle or id into an entry and read its properties. Handles
 * this table does not know are, where a call supports them, passed to the window table, whose
 * windows have only a Placement here. Calls into the window table and callbacks are made with the
 * lock released, because the mutex is not recursive. renderDesktop combines the monitors' pictures
 * with the same window list.
 */
#include "compat/src/VirtualAppWindows.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "compat/src/CompatInternal.h"
#include "compat/src/VirtualDevices.h"
#include "compat/src/WinBase.h"

namespace compat {
namespace vwin {
namespace {

// The handle is kept beside the properties rather than in them, so updateWindow can replace all
// properties without changing the window's identity.
struct AppWindowState {
  AppWindow window;
  uintptr_t handle = 0;
};

struct ProcessHandle {
  HANDLE handle;
  DWORD processId;
};

// The lock guards every field. The reset hook leaves nextHandle and walks alone: handles stay
// unique across resets, and a caller of topLevelWalks has to compare two readings rather than
// expect a count from zero.
struct AppWindowTable {
  std::mutex lock;
  std::vector<AppWindowState> windows;  // index 0: top of the z-order
  uintptr_t nextHandle = 0;
  bool composition = true;
  std::wstring moduleFileName;
  std::vector<ProcessHandle> processes;
  std::map<HWND, Placement> placements;  // this process's windows
  uint64_t walks = 0;
};

const wchar_t kDefaultModule[] = L"C:\\Program Files\\Host\\HOST.EXE";

// Above 4 GiB where a pointer can hold it, so a handle cut to 32 bits no
// longer names the window.
uintptr_t firstHandle() { return sizeof(uintptr_t) > 4 ? static_cast<uintptr_t>(0x1'0001'0000ull) : 0x10010000u; }

// Built on first use and never deleted, so the reset hook's captured pointer stays valid until the
// process ends. The hook takes the table's lock itself, so a reset must not be started while that
// lock is held.
AppWindowTable& appTable() {
  static AppWindowTable* t = [] {
    auto* table = new AppWindowTable;
    table->nextHandle = firstHandle();
    table->moduleFileName = kDefaultModule;
    vdev::addResetHook([table] {
      std::lock_guard<std::mutex> lock(table->lock);
      table->windows.clear();
      table->composition = true;
      table->moduleFileName = kDefaultModule;
      table->processes.clear();
      table->placements.clear();
    });
    return table;
  }();
  return *t;
}

// The caller holds the lock. The pointer refers into the vector, so it is good only until the lock
// is released or a window is added or removed.
AppWindowState* byId(AppWindowTable& t, const std::string& id) {
  for (AppWindowState& w : t.windows)
    if (w.window.id == id) return &w;
  return nullptr;
}

// The caller holds the lock, and the result has the same short life as that of byId. Null for a
// null handle and for this process's own windows.
AppWindowState* byHandle(AppWindowTable& t, HWND hwnd) {
  const auto value = reinterpret_cast<uintptr_t>(hwnd);
  if (value == 0) return nullptr;
  for (AppWindowState& w : t.windows)
    if (w.handle == value) return &w;
  return nullptr;
}

// An empty id means no owner or parent and gives null, as does an id whose window has since been
// removed.
HWND handleFor(AppWindowTable& t, const std::string& id) {
  const AppWindowState* w = id.empty() ? nullptr : byId(t, id);
  return w ? reinterpret_cast<HWND>(w->handle) : nullptr;
}

// Room is kept for the terminating zero: "Window" with a count of 5 copies min(6, 4) = 4
// characters, writes the zero at out[4] and returns 4. Without a buffer or a positive count
// nothing is written.
int copyText(const std::wstring& text, LPWSTR out, int count) {
  if (!out || count <= 0) return 0;
  const int n = std::min<int>(static_cast<int>(text.size()), count - 1);
  std::copy(text.begin(), text.begin() + n, out);
  out[n] = L'\0';
  return n;
}

// The desktop window stands for the union of the monitors; it is not one of
// the application windows.
HWND desktopHandle() { return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x10008)); }

// A window of the window table (this process's windows).
bool isOwnWindow(HWND hwnd) {
  RECT client{};
  return GetClientRect(hwnd, &client) != FALSE;
}

// Placements of windows that were destroyed are dropped: handles are never
// reused. The window table is asked without this table's lock held.
void forgetGonePlacements(AppWindowTable& t) {
  // Works in three steps: copy the handles under the lock, ask the window table about each one
  // without it, then take the lock again for each erase. Callers must therefore not hold the lock
  // themselves.
  std::vector<HWND> known;
  {
    std::lock_guard<std::mutex> lock(t.lock);
    for (const auto& entry : t.placements) known.push_back(entry.first);
  }
  for (HWND hwnd : known) {
    if (isOwnWindow(hwnd)) continue;
    std::lock_guard<std::mutex> lock(t.lock);
    t.placements.erase(hwnd);
  }
}

}  // namespace

bool addWindow(const AppWindow& window) {
  {
    AppWindowTable& t = appTable();
    std::lock_guard<std::mutex> lock(t.lock);
    if (byId(t, window.id)) return false;
    AppWindowState state;
    state.window = window;
    // Handles go up in steps of 0x10 and are not given out twice, so one kept from a removed
    // window finds nothing instead of a newer window.
    state.handle = t.nextHandle;
    t.nextHandle += 0x10;
    t.windows.insert(t.windows.begin(), state);
  }
  // The registry is called once the table's lock is released, since the hook that the registry
  // runs on a reset takes that same lock.
  vdev::addDevice(
      vdev::Device{vdev::DeviceKind::kAppWindow, window.id, std::string(window.title.begin(), window.title.end())});
  return true;
}

bool updateWindow(const AppWindow& window) {
  AppWindowTable& t = appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  AppWindowState* w = byId(t, window.id);
  if (!w) return false;
  // Only the properties change; handle and index stay, so code holding the handle still finds the
  // window at its old place in the z-order.
  w->window = window;
  return true;
}

bool removeWindow(const std::string& id) {
  {
    AppWindowTable& t = appTable();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it =
        std::find_if(t.windows.begin(), t.windows.end(), [&](const AppWindowState& w) { return w.window.id == id; });
    if (it == t.windows.end()) return false;
    t.windows.erase(it);
  }
  // Reached only when the table really held the window, so an unknown id leaves the registry
  // untouched. As in addWindow, the lock is already released.
  vdev::removeDevice(vdev::DeviceKind::kAppWindow, id);
  return true;
}

HWND handleOf(const std::string& id) {
  AppWindowTable& t = appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  return handleFor(t, id);
}

std::vector<std::string> zOrder() {
  AppWindowTable& t = appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  std::vector<std::string> ids;
  for (const AppWindowState& w : t.windows) ids.push_back(w.window.id);
  return ids;
}

// Passing null for out just asks whether an entry exists. An entry made by
// SetLayeredWindowAttributes alone has moves at 0 and an empty rect.
bool placementOf(HWND hwnd, Placement* out) {
  AppWindowTable& t = appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  auto it = t.placements.find(hwnd);
  if (it == t.placements.end()) return false;
  if (out) *out = it->second;
  return true;
}

uint64_t topLevelWalks() {
  AppWindowTable& t = appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  return t.walks;
}

void setCompositionEnabled(bool enabled) {
  AppWindowTable& t = appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  t.composition = enabled;
}

// The stored position is the shape's corner, not the hot spot. With hotX 4, a point at x = 100 is
// stored as 96, and GetCursorPos adds the 4 back.
void setCursorPos(POINT point) {
  vmon::Pointer p = vmon::pointer();
  p.x = point.x - p.hotX;
  p.y = point.y - p.hotY;
  vmon::setPointer(p, false);
}

void setModuleFileName(const std::wstring& path) {
  AppWindowTable& t = appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  t.moduleFileName = path;
}

namespace {

// Where a monitor's pixels lie on the screen DC: its top-left stays where the
// desktop puts it and it spans its own pixel size, as a process aware of each
// monitor's scale sees it.
RECT pixelRect(const vmon::Monitor& m) {
  return RECT{m.rect.left, m.rect.top, m.rect.left + static_cast<LONG>((m.rect.right - m.rect.left) * m.scale),
              m.rect.top + static_cast<LONG>((m.rect.bottom - m.rect.top) * m.scale)};
}

// A window in the pixels of the monitor that holds most of it (the first one
// when none does): its offsets from that monitor's top-left times the scale.
RECT windowPixels(const RECT& rect, const std::vector<vmon::Monitor>& monitors) {
  const vmon::Monitor* home = nullptr;
  // Starting below zero lets the first monitor win even with no overlap. The strict comparison
  // below keeps the earlier monitor on a tie.
  int64_t best = -1;
  for (const vmon::Monitor& m : monitors) {
    RECT common{};
    const int64_t area =
        IntersectRect(&common, &m.rect, &rect) ? int64_t(common.right - common.left) * (common.bottom - common.top) : 0;
    if (area > best) {
      best = area;
      home = &m;
    }
  }
  if (!home || home->scale == 1.0) return rect;
  // Only the distance from the monitor's origin is scaled: with the origin at 1000 and a scale of
  // 1.5, a left edge at 1100 maps to 1000 + 150 = 1150.
  auto map = [](LONG v, LONG origin, double scale) { return origin + static_cast<LONG>((v - origin) * scale); };
  return RECT{map(rect.left, home->rect.left, home->scale), map(rect.top, home->rect.top, home->scale),
              map(rect.right, home->rect.left, home->scale), map(rect.bottom, home->rect.top, home->scale)};
}

}  // namespace

void renderDesktop(const RECT& region, uint8_t* bgra, int pitch) {
  const int width = region.right - region.left;
  const int height = region.bottom - region.top;
  // A pitch shorter than a row would make rows overlap, so such a call leaves the buffer as it
  // was.
  if (!bgra || width <= 0 || height <= 0 || pitch < width * 4) return;
  // Cleared row by row, which leaves any padding between the row's end and the pitch untouched.
  // The cleared bytes include the fourth one of each pixel.
  for (int y = 0; y < height; ++y) std::memset(bgra + size_t(pitch) * y, 0, size_t(width) * 4);
  const std::vector<vmon::Monitor> monitors = vmon::monitors();
  std::vector<uint8_t> picture;
  for (const vmon::Monitor& m : monitors) {
    const RECT pixels = pixelRect(m);
    RECT part{};
    if (!IntersectRect(&part, &pixels, &region)) continue;
    const int pw = pixels.right - pixels.left;
    const int ph = pixels.bottom - pixels.top;
    // Each monitor is drawn whole into a scratch picture, and only the part inside the region is
    // copied. The source offset counts from the monitor's corner, the target offset from the
    // region's.
    picture.assign(size_t(pw) * ph * 4, 0);
    if (!vmon::drawMonitor(m.id, picture.data(), pw * 4, pw, ph)) continue;
    for (int y = part.top; y < part.bottom; ++y)
      std::memcpy(bgra + size_t(pitch) * (y - region.top) + size_t(part.left - region.left) * 4,
                  picture.data() + (size_t(y - pixels.top) * pw + (part.left - pixels.left)) * 4,
                  size_t(part.right - part.left) * 4);
  }
  // The windows are copied under the lock and painted after it is released, so painting does not
  // hold up other threads and works on one consistent z-order.
  std::vector<AppWindow> painted;
  {
    AppWindowTable& t = appTable();
    std::lock_guard<std::mutex> lock(t.lock);
    for (const AppWindowState& w : t.windows)
      if ((w.window.style & WS_VISIBLE) && !(w.window.style & WS_MINIMIZE)) painted.push_back(w.window);
  }
  // The list runs from the top down, so it is walked backwards: the topmost window is painted last
  // and covers the others.
  for (auto w = painted.rbegin(); w != painted.rend(); ++w) {
    const RECT pixels = windowPixels(w->rect, monitors);
    RECT part{};
    if (!IntersectRect(&part, &pixels, &region)) continue;
    // Splitting by shifts fixes the byte order whatever the host's: 0xFF102030 is stored as 30,
    // 20, 10, FF, which is B, G, R, A.
    const uint8_t pixel[4] = {uint8_t(w->colour), uint8_t(w->colour >> 8), uint8_t(w->colour >> 16),
                              uint8_t(w->colour >> 24)};
    for (int y = part.top; y < part.bottom; ++y)
      for (int x = part.left; x < part.right; ++x)
        std::memcpy(bgra + size_t(pitch) * (y - region.top) + size_t(x - region.left) * 4, pixel, 4);
  }
}

}  // namespace vwin

namespace detail {
bool isAppWindow(HWND hwnd) {
  vwin::AppWindowTable& t = vwin::appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  return vwin::byHandle(t, hwnd) != nullptr;
}
}  // namespace detail
}  // namespace compat

using compat::vwin::AppWindowState;
using compat::vwin::AppWindowTable;

HWND FindWindowExW(HWND parent, HWND after, LPCWSTR className, LPCWSTR title) {
  if (parent || className || title) return nullptr;
  AppWindowTable& t = compat::vwin::appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  // Counted only when a walk begins, so stepping through ten windows in one walk adds 1, not 10.
  if (!after) ++t.walks;
  bool passed = after == nullptr;
  for (const AppWindowState& w : t.windows) {
    if (!w.window.parent.empty()) continue;
    if (passed) return reinterpret_cast<HWND>(w.handle);
    // Tested after the return above, so the window returned is the next top-level one and not
    // `after` itself. If `after` is gone or is a child window, the flag stays false and the walk
    // ends with null.
    if (w.handle == reinterpret_cast<uintptr_t>(after)) passed = true;
  }
  return nullptr;
}

HWND GetWindow(HWND hwnd, UINT command) {
  AppWindowTable& t = compat::vwin::appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  const AppWindowState* w = compat::vwin::byHandle(t, hwnd);
  if (!w) return nullptr;
  if (command == GW_OWNER) return compat::vwin::handleFor(t, w->window.owner);
  if (command != GW_HWNDPREV && command != GW_HWNDNEXT) return nullptr;
  // byHandle returns a pointer into the vector, so its distance from the start is the z-order
  // index.
  const size_t at = static_cast<size_t>(w - t.windows.data());
  if (command == GW_HWNDPREV) {
    // The index is lowered before use: from 3 it visits 2, 1, 0, and from 0 it visits nothing.
    // Siblings are windows with the same parent id, and top-level windows share the empty one.
    for (size_t i = at; i-- > 0;)
      if (t.windows[i].window.parent == w->window.parent) return reinterpret_cast<HWND>(t.windows[i].handle);
  } else {
    for (size_t i = at + 1; i < t.windows.size(); ++i)
      if (t.windows[i].window.parent == w->window.parent) return reinterpret_cast<HWND>(t.windows[i].handle);
  }
  return nullptr;
}

HWND GetParent(HWND hwnd) {
  AppWindowTable& t = compat::vwin::appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  const AppWindowState* w = compat::vwin::byHandle(t, hwnd);
  return w ? compat::vwin::handleFor(t, w->window.parent) : nullptr;
}

HWND GetDesktopWindow() { return compat::vwin::desktopHandle(); }

int GetClassNameW(HWND hwnd, LPWSTR name, int count) {
  AppWindowTable& t = compat::vwin::appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  const AppWindowState* w = compat::vwin::byHandle(t, hwnd);
  return w ? compat::vwin::copyText(w->window.className, name, count) : 0;
}

int GetWindowTextW(HWND hwnd, LPWSTR text, int count) {
  AppWindowTable& t = compat::vwin::appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  const AppWindowState* w = compat::vwin::byHandle(t, hwnd);
  if (!w) {
    // An unknown window still leaves a valid empty string in the buffer, whereas GetClassNameW
    // leaves its buffer as it was.
    if (text && count > 0) text[0] = L'\0';
    return 0;
  }
  return compat::vwin::copyText(w->window.title, text, count);
}

// 0 stands for an unknown window, an unsupported index and a style with no bits set alike; the
// caller cannot tell them apart.
LONG GetWindowLongW(HWND hwnd, int index) {
  AppWindowTable& t = compat::vwin::appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  const AppWindowState* w = compat::vwin::byHandle(t, hwnd);
  if (!w) return 0;
  if (index == GWL_STYLE) return static_cast<LONG>(w->window.style);
  if (index == GWL_EXSTYLE) return static_cast<LONG>(w->window.exStyle);
  return 0;
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
  AppWindowTable& t = compat::vwin::appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  const AppWindowState* w = compat::vwin::byHandle(t, hwnd);
  if (processId) *processId = w ? w->window.processId : 0;
  return w ? w->window.processId + 1 : 0;  // a thread id of the process, never 0
}

BOOL IsWindowVisible(HWND hwnd) {
  AppWindowTable& t = compat::vwin::appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  const AppWindowState* w = compat::vwin::byHandle(t, hwnd);
  // Climbs from the window to its top-level parent. The limit of 64 steps ends the loop when
  // parent ids form a circle, and a parent id that names no window also gives FALSE.
  for (int depth = 0; w && depth < 64; ++depth) {
    if (!(w->window.style & WS_VISIBLE)) return FALSE;
    if (w->window.parent.empty()) return TRUE;
    w = compat::vwin::byId(t, w->window.parent);
  }
  return FALSE;
}

// An unknown handle has style 0 and so counts as not minimised. GetWindowLongW takes the lock, so
// this must not be called with it held.
BOOL IsIconic(HWND hwnd) { return (static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE)) & WS_MINIMIZE) ? TRUE : FALSE; }

BOOL IsZoomed(HWND hwnd) { return (static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE)) & WS_MAXIMIZE) ? TRUE : FALSE; }

BOOL GetWindowRect(HWND hwnd, RECT* rect) {
  if (!rect) return FALSE;
  if (hwnd == compat::vwin::desktopHandle()) {
    RECT all{};
    // Starts from an empty rectangle, which UnionRect ignores, so the origin is not pulled in when
    // no monitor covers it. With no monitors the result stays empty.
    for (const compat::vmon::Monitor& m : compat::vmon::monitors()) UnionRect(&all, &all, &m.rect);
    *rect = all;
    return TRUE;
  }
  {
    AppWindowTable& t = compat::vwin::appTable();
    std::lock_guard<std::mutex> lock(t.lock);
    const AppWindowState* w = compat::vwin::byHandle(t, hwnd);
    if (w) {
      *rect = w->window.rect;
      return TRUE;
    }
  }
  // Windows of the window table have no frame: their rectangle is the client area.
  return GetClientRect(hwnd, rect);
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC callback, LPARAM data) {
  if (!callback) return FALSE;
  // The child handles are gathered under the lock and the callback runs without it, so the
  // callback may itself use the window calls. A child removed meanwhile is still passed on. Only
  // direct children are listed, and a callback that stops early still yields TRUE.
  std::vector<HWND> children;
  {
    AppWindowTable& t = compat::vwin::appTable();
    std::lock_guard<std::mutex> lock(t.lock);
    const AppWindowState* p = compat::vwin::byHandle(t, parent);
    if (!p) return FALSE;
    for (const AppWindowState& w : t.windows)
      if (w.window.parent == p->window.id) children.push_back(reinterpret_cast<HWND>(w.handle));
  }
  for (HWND child : children)
    if (!callback(child, data)) break;
  return TRUE;
}

BOOL GetLayeredWindowAttributes(HWND hwnd, COLORREF* key, BYTE* alpha, DWORD* flags) {
  AppWindowTable& t = compat::vwin::appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  auto own = t.placements.find(hwnd);
  if (own != t.placements.end()) {
    // SetWindowPos also creates entries, so finding one does not mean that layered attributes were
    // set.
    if (!own->second.layered) return FALSE;
    if (key) *key = own->second.colourKey;
    if (alpha) *alpha = own->second.alpha;
    if (flags) *flags = own->second.layeredFlags;
    return TRUE;
  }
  const AppWindowState* w = compat::vwin::byHandle(t, hwnd);
  if (!w || !(w->window.exStyle & WS_EX_LAYERED)) return FALSE;
  // The property is an int and may lie outside a byte: 300 becomes 255, which reports no flags,
  // and -5 becomes 0 with LWA_ALPHA.
  const int a = std::max(0, std::min(255, w->window.alpha));
  if (key) *key = 0;
  if (alpha) *alpha = static_cast<BYTE>(a);
  if (flags) *flags = a < 255 ? LWA_ALPHA : 0;
  return TRUE;
}

BOOL SetLayeredWindowAttributes(HWND hwnd, COLORREF key, BYTE alpha, DWORD flags) {
  if (!compat::vwin::isOwnWindow(hwnd)) return FALSE;
  AppWindowTable& t = compat::vwin::appTable();
  // Must come before the lock below, which it takes itself. Clearing out here keeps the map from
  // growing as windows come and go.
  compat::vwin::forgetGonePlacements(t);
  std::lock_guard<std::mutex> lock(t.lock);
  compat::vwin::Placement& p = t.placements[hwnd];
  p.layered = true;
  p.colourKey = key;
  p.alpha = alpha;
  p.layeredFlags = flags;
  return TRUE;
}

BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  RECT client{};
  if (!GetClientRect(hwnd, &client)) return FALSE;
  AppWindowTable& t = compat::vwin::appTable();
  compat::vwin::forgetGonePlacements(t);
  bool showing = false;
  RECT placed{};
  {
    std::lock_guard<std::mutex> lock(t.lock);
    auto found = t.placements.find(hwnd);
    // An entry made only by SetLayeredWindowAttributes has no position yet, so moves decides
    // whether the kept rectangle or the client area is the starting point.
    const bool seen = found != t.placements.end() && found->second.moves > 0;
    compat::vwin::Placement& p = t.placements[hwnd];
    placed = seen ? p.rect : client;
    if (!(flags & SWP_NOMOVE)) {
      // Moving keeps the size and sizing keeps the corner, so either works alone. From 0,0
      // 640x480, x = 100 and y = 50 give 100,50 to 740,530; a size of 800x600 then gives 100,50 to
      // 900,650.
      placed = RECT{x, y, x + (placed.right - placed.left), y + (placed.bottom - placed.top)};
    }
    if (!(flags & SWP_NOSIZE)) {
      placed.right = placed.left + std::max(cx, 0);
      placed.bottom = placed.top + std::max(cy, 0);
    }
    // Worked out before shown is updated below; afterwards a first showing would look like a
    // repeated one and would not invalidate the window.
    showing = (flags & SWP_SHOWWINDOW) && !p.shown;
    p.rect = placed;
    if (!(flags & SWP_NOZORDER)) p.insertAfter = insertAfter;
    if (flags & SWP_SHOWWINDOW) p.shown = true;
    if (flags & SWP_HIDEWINDOW) p.shown = false;
    ++p.moves;
  }
  const int width = placed.right - placed.left;
  const int height = placed.bottom - placed.top;
  // Compared with the client area read on entry, whose right and bottom serve as its width and
  // height. A mere move thus causes no repaint. The calls below go to the window table and run
  // without the lock.
  const bool resized = width != client.right || height != client.bottom;
  if (resized) MoveWindow(hwnd, placed.left, placed.top, width, height, TRUE);
  if (resized || showing) InvalidateRect(hwnd, nullptr, TRUE);
  return TRUE;
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags) {
  RECT r{};
  // When no rectangle is found, MONITOR_DEFAULTTONULL gives null at once; with other flags
  // MonitorFromRect picks the fallback.
  if (!GetWindowRect(hwnd, &r)) return flags == MONITOR_DEFAULTTONULL ? nullptr : MonitorFromRect(&r, flags);
  return MonitorFromRect(&r, flags);
}

BOOL GetCursorPos(POINT* point) {
  if (!point) return FALSE;
  const compat::vmon::Pointer p = compat::vmon::pointer();
  *point = POINT{p.x + p.hotX, p.y + p.hotY};
  return TRUE;
}

HWND WindowFromPoint(POINT point) {
  AppWindowTable& t = compat::vwin::appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  // The first hit from the top is the topmost. Child windows take part by their own place in the
  // list, and this process's own windows are not considered.
  for (const AppWindowState& w : t.windows)
    if ((w.window.style & WS_VISIBLE) && !(w.window.style & WS_MINIMIZE) && PtInRect(&w.window.rect, point))
      return reinterpret_cast<HWND>(w.handle);
  return nullptr;
}

BOOL SystemParametersInfoW(UINT action, UINT, void* value, UINT) {
  if (action != SPI_GETWORKAREA || !value) return FALSE;
  const std::vector<compat::vmon::Monitor> all = compat::vmon::monitors();
  if (all.empty()) return FALSE;
  *static_cast<RECT*>(value) = all.front().rect;
  return TRUE;
}

HRESULT DwmIsCompositionEnabled(BOOL* enabled) {
  if (!enabled) return E_INVALIDARG;
  AppWindowTable& t = compat::vwin::appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  *enabled = t.composition ? TRUE : FALSE;
  return S_OK;
}

HRESULT DwmGetWindowAttribute(HWND hwnd, DWORD attribute, void* value, DWORD size) {
  if (attribute != DWMWA_EXTENDED_FRAME_BOUNDS || !value || size != sizeof(RECT)) return E_INVALIDARG;
  AppWindowTable& t = compat::vwin::appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  const AppWindowState* w = compat::vwin::byHandle(t, hwnd);
  if (!w) return E_INVALIDARG;
  const RECT& f = w->window.frame;
  // An empty or inverted frame means none was set, and the plain window rectangle is reported.
  const bool noFrame = f.right <= f.left || f.bottom <= f.top;
  *static_cast<RECT*>(value) = noFrame ? w->window.rect : f;
  return S_OK;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  AppWindowTable& t = compat::vwin::appTable();
  {
    std::lock_guard<std::mutex> lock(t.lock);
    const bool known = processId == GetCurrentProcessId() ||
                       std::any_of(t.windows.begin(), t.windows.end(),
                                   [&](const AppWindowState& w) { return w.window.processId == processId; });
    if (!known) return nullptr;
  }
  // An event stands for the process object, so CloseHandle closes it as any
  // other kernel handle.
  HANDLE handle = CreateEventExW(nullptr, nullptr, 0, 0);
  if (!handle) return nullptr;
  std::lock_guard<std::mutex> lock(t.lock);
  // No entry is dropped here when a handle is closed. If a new event gets an old handle value, the
  // stale entry must go first, or QueryFullProcessImageNameW would find it and report the former
  // process.
  t.processes.erase(std::remove_if(t.processes.begin(), t.processes.end(),
                                   [&](const compat::vwin::ProcessHandle& p) { return p.handle == handle; }),
                    t.processes.end());
  t.processes.push_back(compat::vwin::ProcessHandle{handle, processId});
  return handle;
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD, LPWSTR name, DWORD* size) {
  if (!name || !size) return FALSE;
  AppWindowTable& t = compat::vwin::appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  auto p = std::find_if(t.processes.begin(), t.processes.end(),
                        [&](const compat::vwin::ProcessHandle& h) { return h.handle == process; });
  if (p == t.processes.end()) return FALSE;
  std::wstring image;
  if (p->processId == GetCurrentProcessId()) {
    image = t.moduleFileName;
  } else {
    // Windows with an empty image name are passed over, so one named window is enough to identify
    // the process. If names differ, the lowest in the z-order wins.
    for (const AppWindowState& w : t.windows)
      if (w.window.processId == p->processId && !w.window.imageName.empty()) image = w.window.imageName;
  }
  // On entry size is the buffer's room including the terminating zero, on success the length
  // without it: a path of 10 characters needs at least 11 and reports 10. On failure neither
  // buffer nor size changes.
  if (image.empty() || image.size() + 1 > *size) return FALSE;
  std::copy(image.begin(), image.end(), name);
  name[image.size()] = L'\0';
  *size = static_cast<DWORD>(image.size());
  return TRUE;
}

DWORD GetModuleFileNameW(HINSTANCE module, LPWSTR name, DWORD size) {
  if (module || !name || size == 0) return 0;
  AppWindowTable& t = compat::vwin::appTable();
  std::lock_guard<std::mutex> lock(t.lock);
  // Unlike QueryFullProcessImageNameW, a path that is too long is cut to fit and the copied length
  // returned.
  return static_cast<DWORD>(compat::vwin::copyText(t.moduleFileName, name, static_cast<int>(size)));
}

HINSTANCE GetModuleHandleW(LPCWSTR name) {
  return name ? nullptr : reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x400000));
}

// A null or inverted rectangle counts as empty too, which IntersectRect relies on.
BOOL IsRectEmpty(const RECT* rect) { return !rect || rect->right <= rect->left || rect->bottom <= rect->top; }

BOOL IntersectRect(RECT* out, const RECT* a, const RECT* b) {
  if (!out || !a || !b) return FALSE;
  // Built in a local, so out may be one of the inputs. Rectangles that only touch, such as 0 to 10
  // and 10 to 20, give left 10 and right 10, which is empty.
  RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
         std::min(a->bottom, b->bottom)};
  if (IsRectEmpty(&r)) {
    *out = RECT{};
    return FALSE;
  }
  *out = r;
  return TRUE;
}

BOOL UnionRect(RECT* out, const RECT* a, const RECT* b) {
  if (!out || !a || !b) return FALSE;
  const bool emptyA = IsRectEmpty(a);
  const bool emptyB = IsRectEmpty(b);
  if (emptyA && emptyB) {
    *out = RECT{};
    return FALSE;
  }
  // An empty rectangle adds nothing, wherever it lies; otherwise its coordinates would stretch the
  // union.
  if (emptyA) {
    *out = *b;
  } else if (emptyB) {
    *out = *a;
  } else {
    *out = RECT{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                std::max(a->bottom, b->bottom)};
  }
  return TRUE;
}

// The right and bottom edges are outside, so a point on the border between two adjoining
// rectangles belongs to just one of them.
BOOL PtInRect(const RECT* rect, POINT point) {
  return rect && point.x >= rect->left && point.x < rect->right && point.y >= rect->top && point.y < rect->bottom;
}

// Each side moves, so the width changes by twice dx: 10 to 20 with dx = 3 becomes 7 to 23.
// Negative values shrink the rectangle and may turn it inside out.
BOOL InflateRect(RECT* rect, int dx, int dy) {
  if (!rect) return FALSE;
  rect->left -= dx;
  rect->top -= dy;
  rect->right += dx;
  rect->bottom += dy;
  return TRUE;
}
