#pragma once

// Application windows of other processes on the virtual desktop: each is a
// kAppWindow device of the registry with the properties that window
// inspection reads (process, image name, class, title, styles, owner,
// parent, rectangle, DWM frame bounds, layered alpha) and a place in one
// z-order. The window calls below answer for these windows; their handles
// lie above 4 GiB on 64-bit builds, as real handles may, so code that
// truncates a handle shows it. The window table's own windows (those this
// process creates) are not part of this z-order: for them the calls below
// keep where SetWindowPos put them and their layered attributes. Any thread;
// one lock; state is cleared by compat::vdev::reset().

#include <cstdint>
#include <string>
#include <vector>

#include "compat/src/VirtualMonitors.h"

#define WS_CHILD 0x40000000u
#define WS_MINIMIZE 0x20000000u
#define WS_DISABLED 0x08000000u
#define WS_MAXIMIZE 0x01000000u
#define WS_THICKFRAME 0x00040000u
#define WS_EX_TOPMOST 0x00000008u
#define WS_EX_LAYERED 0x00080000u
#define WS_EX_NOACTIVATE 0x08000000u
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GW_OWNER 4u
#define GW_HWNDPREV 3u
#define GW_HWNDNEXT 2u
#define LWA_COLORKEY 0x1u
#define LWA_ALPHA 0x2u
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000u
#define DWMWA_EXTENDED_FRAME_BOUNDS 9u
#define SPI_GETWORKAREA 0x0030u
#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
#define HWND_TOPMOST ((HWND)-1)
#define HWND_NOTOPMOST ((HWND)-2)
#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_NOACTIVATE 0x0010u
#define SWP_SHOWWINDOW 0x0040u
#define SWP_HIDEWINDOW 0x0080u
#define SWP_DEFERERASE 0x2000u
typedef BOOL (*WNDENUMPROC)(HWND hwnd, LPARAM data);

// Top-level windows from the top of the z-order down: with `after` null the
// topmost, else the one below `after`. Only a null parent, class and title
// are supported; null at the end.
HWND FindWindowExW(HWND parent, HWND after, LPCWSTR className, LPCWSTR title);
// GW_OWNER, GW_HWNDPREV (the window above, among siblings) and GW_HWNDNEXT.
HWND GetWindow(HWND hwnd, UINT command);
HWND GetParent(HWND hwnd);
HWND GetDesktopWindow();
// Copies at most `count` - 1 characters and a terminating zero; the length.
int GetClassNameW(HWND hwnd, LPWSTR name, int count);
int GetWindowTextW(HWND hwnd, LPWSTR text, int count);
LONG GetWindowLongW(HWND hwnd, int index);
DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId);
// WS_VISIBLE on the window and every parent.
BOOL IsWindowVisible(HWND hwnd);
BOOL IsIconic(HWND hwnd);
BOOL IsZoomed(HWND hwnd);
// The desktop window's rectangle is the union of the monitors.
BOOL GetWindowRect(HWND hwnd, RECT* rect);
BOOL EnumChildWindows(HWND parent, WNDENUMPROC callback, LPARAM data);
// Application windows: the alpha set for the window (LWA_ALPHA), 255 and no
// flags when none; FALSE without WS_EX_LAYERED. This process's windows: what
// SetLayeredWindowAttributes set, FALSE before.
BOOL GetLayeredWindowAttributes(HWND hwnd, COLORREF* key, BYTE* alpha, DWORD* flags);
// Only this process's windows (FALSE for others). Kept as given, for
// GetLayeredWindowAttributes and compat::vwin::placementOf.
BOOL SetLayeredWindowAttributes(HWND hwnd, COLORREF key, BYTE alpha, DWORD flags);
// Only this process's windows (FALSE for others): moves and sizes the window
// (its client area, and so its framebuffer, takes the size), notes the
// z-order place and SWP_SHOWWINDOW / SWP_HIDEWINDOW. A new size or showing
// a hidden window invalidates it, so WM_PAINT follows.
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags);
// The pointer's hot spot, the position GetCursorInfo reports too.
BOOL GetCursorPos(POINT* point);
// The topmost visible application window containing the point, else null.
HWND WindowFromPoint(POINT point);
// Only SPI_GETWORKAREA: the primary monitor's work area (its rectangle).
BOOL SystemParametersInfoW(UINT action, UINT param, void* value, UINT winIni);

HRESULT DwmIsCompositionEnabled(BOOL* enabled);
// Only DWMWA_EXTENDED_FRAME_BOUNDS, into exactly a RECT.
HRESULT DwmGetWindowAttribute(HWND hwnd, DWORD attribute, void* value, DWORD size);

DWORD GetCurrentProcessId();
// A process handle (closed with CloseHandle) for a process that owns a
// window, or this process; null otherwise.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD processId);
// The image path of the process; FALSE when it cannot be read (an
// application window added with an empty image name) or does not fit.
BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, DWORD* size);
// This process's image path as the test set it (a "HOST.EXE" under
// "C:\\Program Files\\Host" at first).
DWORD GetModuleFileNameW(HINSTANCE module, LPWSTR name, DWORD size);
// Only null (this process's module): a non-null token.
HINSTANCE GetModuleHandleW(LPCWSTR name);

BOOL IntersectRect(RECT* out, const RECT* a, const RECT* b);
BOOL UnionRect(RECT* out, const RECT* a, const RECT* b);
BOOL PtInRect(const RECT* rect, POINT point);
BOOL InflateRect(RECT* rect, int dx, int dy);
BOOL IsRectEmpty(const RECT* rect);

namespace compat {
namespace vwin {

struct AppWindow {
  std::string id;
  DWORD processId = 0;
  std::wstring imageName;  // full path, one per process; empty: the process
                           // cannot be read
  std::wstring className;
  std::wstring title;
  DWORD style = WS_VISIBLE;
  DWORD exStyle = 0;
  std::string owner;              // id of the owner window, empty for none
  std::string parent;             // id of the parent window, empty for a top-level window
  RECT rect{};                    // desktop coordinates
  RECT frame{};                   // DWM extended frame bounds; empty: the rectangle
  int alpha = 255;                // layered alpha (LWA_ALPHA); 255: none set
  uint32_t colour = 0xFF808080u;  // what the window shows: one BGRA value (B in the low byte)
};

// Adds the window at the top of the z-order (and its kAppWindow device).
// False when the id exists.
bool addWindow(const AppWindow& window);
// Replaces the properties, keeping the place in the z-order; false for an
// unknown id.
bool updateWindow(const AppWindow& window);
bool removeWindow(const std::string& id);
// Null for an unknown id.
HWND handleOf(const std::string& id);
// Ids from the top of the z-order down.
std::vector<std::string> zOrder();

// Where SetWindowPos last put one of this process's windows, and its
// layered attributes.
struct Placement {
  RECT rect{};                 // position and size of the last SetWindowPos
  HWND insertAfter = nullptr;  // its z-order place (unless SWP_NOZORDER)
  bool shown = false;          // SWP_SHOWWINDOW came after any SWP_HIDEWINDOW
  int moves = 0;               // SetWindowPos calls
  bool layered = false;        // SetLayeredWindowAttributes was called
  COLORREF colourKey = 0;
  BYTE alpha = 255;
  DWORD layeredFlags = 0;
};
// False for a window SetWindowPos and SetLayeredWindowAttributes never saw.
bool placementOf(HWND hwnd, Placement* out);

// Walks of the top-level windows begun so far (FindWindowExW with a null
// `after`), process-wide.
uint64_t topLevelWalks();

void setCompositionEnabled(bool enabled);
// Moves the pointer (compat::vmon::setPointer) so that its hot spot is at
// `point`; its shape and visibility stay.
void setCursorPos(POINT point);
void setModuleFileName(const std::wstring& path);

// What the screen shows in `region`, in pixels as a process aware of each
// monitor's scale sees them: every monitor's picture in its own pixel size
// with its top-left where the desktop puts it (black elsewhere; a later
// monitor over an earlier one where scaled monitors overlap), with every
// visible, not minimised application window painted over them in its colour
// from the bottom of the z-order up, its offsets from the top-left of the
// monitor holding most of it times that monitor's scale. `bgra` holds the
// region's width x height pixels, rows `pitch` bytes apart.
void renderDesktop(const RECT& region, uint8_t* bgra, int pitch);

}  // namespace vwin

namespace detail {
// For the window table: IsWindow accepts application windows too.
bool isAppWindow(HWND hwnd);
}  // namespace detail
}  // namespace compat
