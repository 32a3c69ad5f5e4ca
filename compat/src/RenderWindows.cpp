/*
 * Keeps one framebuffer per window handle in a process-wide table under a single lock.
 * framebufferResized makes or resizes an entry, withFramebuffer lends it to drawing and reading
 * code, and framebufferGone removes it. The PNG functions copy or move pictures out under the lock
 * and write the files after releasing it, so that slow compression and disk work do not hold up
 * drawing.
 */
#include "compat/src/RenderWindows.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "compat/src/PngWriter.h"
#include "compat/src/VirtualDevices.h"
#include "compat/src/WindowData.h"
#include "compat/src/WinUser.h"

namespace compat {
namespace {

struct FramebufferTable {
  std::mutex lock;
  // Holds the same handles as `numbers`: framebufferResized adds to both, and framebufferGone and
  // the reset hook remove from both. copyLive relies on this, since its lookup with [] would
  // otherwise insert a window number 0.
  std::map<HWND, Framebuffer> buffers;
  // Windows numbered in creation order, for the PNG files kept of them.
  std::map<HWND, uint64_t> numbers;
  uint64_t nextNumber = 1;
  std::string pngFolder;
  uint64_t snapshots = 0;
};

struct KeptPicture {
  std::string path;
  Framebuffer picture;
};

void writeKept(const std::vector<KeptPicture>& kept) {
  for (const KeptPicture& k : kept) {
    // encodePng refuses empty pictures, so they are skipped here. A file that fails to be written
    // does not stop the ones after it.
    if (k.picture.width > 0 && k.picture.height > 0) {
      writePng(k.path, k.picture.bgra.data(), k.picture.width, k.picture.height, k.picture.width * 4);
    }
  }
}

// Under the table's lock: copies of every live framebuffer named by `name`.
template <class Name>
std::vector<KeptPicture> copyLive(FramebufferTable& t, Name name) {
  std::vector<KeptPicture> kept;
  if (t.pngFolder.empty()) return kept;
  for (const auto& entry : t.buffers) {
    kept.push_back(KeptPicture{t.pngFolder + "/" + name(t.numbers[entry.first]), entry.second});
  }
  return kept;
}

FramebufferTable& framebufferTable() {
  static FramebufferTable* table = [] {
    auto* made = new FramebufferTable;  // outlives every thread that draws
    // Registered once, on first use of the table. A reset restarts the numbering but leaves
    // pngFolder set, so later windows reuse names such as window-1.png and replace the earlier
    // files.
    vdev::addResetHook([made] {
      std::lock_guard<std::mutex> lock(made->lock);
      made->buffers.clear();
      made->numbers.clear();
      made->nextNumber = 1;
      made->snapshots = 0;
    });
    return made;
  }();
  return *table;
}

LRESULT renderWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

namespace detail {

void framebufferResized(HWND hwnd, int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  FramebufferTable& t = framebufferTable();
  std::lock_guard<std::mutex> lock(t.lock);
  // The number is given once, so a window keeps its file name through later resizes.
  if (t.numbers.find(hwnd) == t.numbers.end()) t.numbers[hwnd] = t.nextNumber++;
  Framebuffer& fb = t.buffers[hwnd];
  // A call with an unchanged size must not wipe what has been drawn. Otherwise the whole picture
  // is zeroed, alpha included; 640 x 480 takes 1228800 bytes.
  if (fb.width == width && fb.height == height && !fb.bgra.empty()) return;
  fb.width = width;
  fb.height = height;
  fb.bgra.assign(static_cast<size_t>(width) * height * 4, 0);
}

void framebufferGone(HWND hwnd) {
  std::vector<KeptPicture> kept;
  {
    FramebufferTable& t = framebufferTable();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.buffers.find(hwnd);
    if (it != t.buffers.end() && !t.pngFolder.empty()) {
      // The picture can be moved out and not copied, because its entry is erased just below. The
      // number must be read before that too.
      kept.push_back(KeptPicture{t.pngFolder + "/window-" + std::to_string(t.numbers[hwnd]) + ".png",
                                 std::move(it->second)});
    }
    if (it != t.buffers.end()) t.buffers.erase(it);
    t.numbers.erase(hwnd);
  }
  writeKept(kept);
  // Every destroyed window comes here, so its data slots go with it.
  windowDataGone(hwnd);
}

// `draw` runs under the one lock all windows share, so it must not call anything here that takes
// that lock, or the thread deadlocks. It also must not keep the reference, which resizing or
// destroying the window makes stale.
bool withFramebuffer(HWND hwnd, const std::function<void(Framebuffer&)>& draw) {
  FramebufferTable& t = framebufferTable();
  std::lock_guard<std::mutex> lock(t.lock);
  auto it = t.buffers.find(hwnd);
  if (it == t.buffers.end()) return false;
  draw(it->second);
  return true;
}

void keepFramebuffersAsPng(const std::string& folder) {
  FramebufferTable& t = framebufferTable();
  std::lock_guard<std::mutex> lock(t.lock);
  t.pngFolder = folder;
}

void writeLiveFramebuffersPng() {
  std::vector<KeptPicture> kept;
  {
    FramebufferTable& t = framebufferTable();
    std::lock_guard<std::mutex> lock(t.lock);
    kept = copyLive(t, [](uint64_t n) { return "window-" + std::to_string(n) + ".png"; });
  }
  writeKept(kept);
}

void snapshotFramebuffersPng() {
  std::vector<KeptPicture> kept;
  {
    FramebufferTable& t = framebufferTable();
    std::lock_guard<std::mutex> lock(t.lock);
    if (t.pngFolder.empty()) return;
    // Counted even when no window is alive. The second call with windows 1 and 3 alive writes
    // frame-1-2.png and frame-3-2.png.
    const uint64_t k = ++t.snapshots;
    kept = copyLive(t, [k](uint64_t n) { return "frame-" + std::to_string(n) + "-" + std::to_string(k) + ".png"; });
  }
  writeKept(kept);
}

}  // namespace detail

namespace vdev {

HWND createRenderWindow(int width, int height) {
  // The class is registered by the first call only, and its atom serves all later windows;
  // registering the same name again would fail.
  static const ATOM atom = [] {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = renderWindowProc;
    windowClass.lpszClassName = L"compat.RenderWindow";
    return RegisterClassExW(&windowClass);
  }();
  if (!atom) return nullptr;
  return CreateWindowExW(0, MAKEINTATOM(atom), L"render", WS_OVERLAPPED | WS_VISIBLE, 0, 0, std::max(width, 0),
                         std::max(height, 0), nullptr, nullptr, nullptr, nullptr);
}

bool resizeRenderWindow(HWND hwnd, int width, int height) {
  return MoveWindow(hwnd, 0, 0, std::max(width, 0), std::max(height, 0), TRUE) != FALSE;
}

bool readFramebuffer(HWND hwnd, Framebuffer* out) {
  // Copies the whole picture under the lock, so the caller can read it at leisure while drawing
  // goes on.
  return detail::withFramebuffer(hwnd, [out](Framebuffer& fb) { *out = fb; });
}

// Encodes from a copy, outside the lock. An empty client area passes the read and is then refused
// by encodePng.
bool writeFramebufferPng(HWND hwnd, const std::string& path) {
  Framebuffer copy;
  if (!readFramebuffer(hwnd, &copy)) return false;
  return writePng(path, copy.bgra.data(), copy.width, copy.height, copy.width * 4);
}

}  // namespace vdev
}  // namespace compat
