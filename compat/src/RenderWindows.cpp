#include "compat/src/RenderWindows.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "compat/src/PngWriter.h"
#include "compat/src/VirtualDevices.h"
#include "compat/src/WindowData.h"
#include "compat/src/WinUser.h"

namespace compat {
namespace {

struct FramebufferTable {
  std::mutex lock;
  std::map<HWND, Framebuffer> buffers;
};

FramebufferTable& framebufferTable() {
  static FramebufferTable* table = [] {
    auto* made = new FramebufferTable;  // outlives every thread that draws
    vdev::addResetHook([made] {
      std::lock_guard<std::mutex> lock(made->lock);
      made->buffers.clear();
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
  Framebuffer& fb = t.buffers[hwnd];
  if (fb.width == width && fb.height == height && !fb.bgra.empty()) return;
  fb.width = width;
  fb.height = height;
  fb.bgra.assign(static_cast<size_t>(width) * height * 4, 0);
}

void framebufferGone(HWND hwnd) {
  {
    FramebufferTable& t = framebufferTable();
    std::lock_guard<std::mutex> lock(t.lock);
    t.buffers.erase(hwnd);
  }
  // Every destroyed window comes here, so its data slots go with it.
  windowDataGone(hwnd);
}

bool withFramebuffer(HWND hwnd, const std::function<void(Framebuffer&)>& draw) {
  FramebufferTable& t = framebufferTable();
  std::lock_guard<std::mutex> lock(t.lock);
  auto it = t.buffers.find(hwnd);
  if (it == t.buffers.end()) return false;
  draw(it->second);
  return true;
}

}  // namespace detail

namespace vdev {

HWND createRenderWindow(int width, int height) {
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
  return detail::withFramebuffer(hwnd, [out](Framebuffer& fb) { *out = fb; });
}

bool writeFramebufferPng(HWND hwnd, const std::string& path) {
  Framebuffer copy;
  if (!readFramebuffer(hwnd, &copy)) return false;
  return writePng(path, copy.bgra.data(), copy.width, copy.height, copy.width * 4);
}

}  // namespace vdev
}  // namespace compat
