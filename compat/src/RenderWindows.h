#pragma once

// Render windows: every window of the window table owns a BGRA framebuffer
// the size of its client area (top-down, 4 bytes a pixel, no padding),
// resized with the client area and cleared to black then. GDI draws into it;
// tests read it back and write it as PNG. Any thread; the framebuffers have
// their own lock, which the window table may take while it holds its own;
// nothing runs under the framebuffer lock that takes another.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "compat/src/WinTypes.h"

namespace compat {

struct Framebuffer {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bgra;  // width * 4 bytes a row

  const uint8_t* pixel(int x, int y) const { return bgra.data() + (static_cast<size_t>(y) * width + x) * 4; }
};

namespace vdev {

// A visible window of a class of its own on the calling thread (which owns
// it, as it owns any window it creates), with a client area of width x height
// (negative sizes count as 0). Null when the window table refuses it.
HWND createRenderWindow(int width, int height);
// MoveWindow of the whole client area; false for a handle that is no window.
bool resizeRenderWindow(HWND hwnd, int width, int height);
// A copy of the window's framebuffer; false for a handle that is no window.
bool readFramebuffer(HWND hwnd, Framebuffer* out);
// The framebuffer as PNG; false for a window with an empty client area or a
// file that cannot be written.
bool writeFramebufferPng(HWND hwnd, const std::string& path);

}  // namespace vdev

namespace detail {

// From the window table: a window came, changed its client size, or went.
void framebufferResized(HWND hwnd, int width, int height);
void framebufferGone(HWND hwnd);
// Runs `draw` on the window's framebuffer under its lock; false when the
// window has none.
bool withFramebuffer(HWND hwnd, const std::function<void(Framebuffer&)>& draw);

// Keeps framebuffers as PNG files in `folder` (empty: no more files): a
// window's last picture goes to window-<n>.png when the window goes, n
// counting windows from 1 in creation order (since the last reset). The
// folder must exist. Files are written outside the framebuffer lock.
void keepFramebuffersAsPng(const std::string& folder);
// window-<n>.png for every window alive now (at process exit, say).
void writeLiveFramebuffersPng();
// frame-<n>-<k>.png for every window alive now, k counting these calls from
// 1; nothing when no folder is set.
void snapshotFramebuffersPng();

}  // namespace detail
}  // namespace compat
