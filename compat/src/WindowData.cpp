/*
 * Keeps one pointer-sized value per window in a mutex-guarded map, where a missing entry reads as
 * 0; entries leave on a zero store, through windowDataGone or at a registry reset.
 */
#include "compat/src/WindowData.h"

#include <map>
#include <mutex>

#include "compat/src/VirtualDevices.h"

namespace {

struct WindowDataTable {
  std::mutex lock;
  std::map<HWND, LONG_PTR> userData;
};

WindowDataTable& windowDataTable() {
  static WindowDataTable* table = [] {
    auto* made = new WindowDataTable;  // outlives every thread that draws
    // Registered inside the static's initializer, so the hook is added once, with the table's
    // first use.
    compat::vdev::addResetHook([made] {
      std::lock_guard<std::mutex> lock(made->lock);
      made->userData.clear();
    });
    return made;
  }();
  return *table;
}

}  // namespace

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  // IsWindow runs before the slot lock is taken, so that lock is not held across the call.
  if (index != GWLP_USERDATA || !IsWindow(hwnd)) return 0;
  WindowDataTable& t = windowDataTable();
  std::lock_guard<std::mutex> lock(t.lock);
  // A missing entry starts at 0: storing 5, then 0, returns 0, then 5, and leaves no entry.
  LONG_PTR& slot = t.userData[hwnd];
  const LONG_PTR previous = slot;
  slot = value;
  if (value == 0) t.userData.erase(hwnd);
  return previous;
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
  if (index != GWLP_USERDATA) return 0;
  WindowDataTable& t = windowDataTable();
  std::lock_guard<std::mutex> lock(t.lock);
  auto it = t.userData.find(hwnd);
  return it == t.userData.end() ? 0 : it->second;
}

namespace compat {
namespace detail {

void windowDataGone(HWND hwnd) {
  WindowDataTable& t = windowDataTable();
  std::lock_guard<std::mutex> lock(t.lock);
  t.userData.erase(hwnd);
}

}  // namespace detail
}  // namespace compat
