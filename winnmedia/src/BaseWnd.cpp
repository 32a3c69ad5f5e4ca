/*
 * Connects Win32 windows to C++ objects through one process-wide map from HWND to BaseWnd. Create
 * gives the object's pointer to the system; StaticWndProc stores it on WM_CREATE, looks it up for
 * later messages and drops it on WM_DESTROY. Messages outside that span get the default handling.
 */
#include "winnmedia/src/BaseWnd.h"

#include <map>

#include "winnmedia/src/WinNBase.h"

namespace WinNMedia {
namespace {

// The process's window registry. Its lock is re-entrant: WM_CREATE arrives
// from CreateWindowExW on the creating thread while Create holds it.
struct WindowRegistry {
  WindowRegistry() { InitLock(&lock); }
  ~WindowRegistry() { DeleteLock(&lock); }
  CRITICAL_SECTION lock;
  std::map<HWND, BaseWnd*> windows;
  ATOM classAtom = 0;
};

WindowRegistry& windowRegistry() {
  // Never destroyed: window threads of a host (the video manager's listener
  // and screen capture) still dispatch messages while statics go at exit.
  static WindowRegistry* registry = new WindowRegistry;
  return *registry;
}

}  // namespace

BaseWnd::BaseWnd(bool quitOnClose) : _quitOnClose(quitOnClose) {}

// The derived part is already gone here, so the WM_DESTROY that DestroyWindow sends reaches
// BaseWnd::WndProc and not an override. A derived class that must see it has to destroy the window
// in its own destructor.
BaseWnd::~BaseWnd() {
  if (_hwnd && IsWindow(_hwnd)) DestroyWindow(_hwnd);
}

bool BaseWnd::Create(DWORD exStyle, const wchar_t* windowName, DWORD style, int x, int y, int width, int height,
                     HWND parent, HMENU menu, HINSTANCE instance) {
  WindowRegistry& registry = windowRegistry();
  AutoLock lock(&registry.lock);
  // A failed registration leaves the atom at 0, so the next Create tries again.
  if (registry.classAtom == 0) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = StaticWndProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    wc.hIconSm = wc.hIcon;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    wc.lpszClassName = L"_hollend_base_wndcls";
    registry.classAtom = RegisterClassExW(&wc);
  }
  _hwnd = CreateWindowExW(exStyle, L"_hollend_base_wndcls", windowName, style, x, y, width, height, parent, menu,
                          instance, this);
  return _hwnd != nullptr;
}

LRESULT BaseWnd::WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Not calling DefWindowProcW here keeps WM_CLOSE from destroying the window.
  if (message == WM_CLOSE && _quitOnClose) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

LRESULT BaseWnd::StaticWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  WindowRegistry& registry = windowRegistry();
  if (message == WM_CREATE) {
    AutoLock lock(&registry.lock);
    auto* window = static_cast<BaseWnd*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    registry.windows[hwnd] = window;
    return window->WndProc(hwnd, message, wParam, lParam);
  }
  // The entry goes before the handler runs, so what follows, such as WM_NCDESTROY, no longer
  // reaches the object.
  if (message == WM_DESTROY) {
    AutoLock lock(&registry.lock);
    auto it = registry.windows.find(hwnd);
    if (it == registry.windows.end()) return 0;
    BaseWnd* window = it->second;
    registry.windows.erase(it);
    return window->WndProc(hwnd, message, wParam, lParam);
  }
  // The lock covers the lookup alone; a slow handler does not hold up the messages of other
  // windows.
  BaseWnd* window = nullptr;
  {
    AutoLock lock(&registry.lock);
    auto it = registry.windows.find(hwnd);
    if (it != registry.windows.end()) window = it->second;
  }
  if (!window) return DefWindowProcW(hwnd, message, wParam, lParam);
  return window->WndProc(hwnd, message, wParam, lParam);
}

}  // namespace WinNMedia
