#pragma once

// A hidden window owned by an object: the object receives its messages
// through the virtual WndProc from WM_CREATE to WM_DESTROY. Create and the
// destructor run on the thread that pumps the window's messages.

#include "compat/src/WinUser.h"

namespace WinNMedia {

class BaseWnd {
 public:
  // quitOnClose: WM_CLOSE posts WM_QUIT to the window's thread.
  explicit BaseWnd(bool quitOnClose);
  // Destroys the window unless the system already did.
  virtual ~BaseWnd();
  BaseWnd(const BaseWnd&) = delete;
  BaseWnd& operator=(const BaseWnd&) = delete;

  // Registers the class "_hollend_base_wndcls" on the process's first call
  // (with that caller's instance) and creates the window; true when one was
  // created. WM_CREATE has reached WndProc before it returns.
  bool Create(DWORD exStyle, const wchar_t* windowName, DWORD style, int x, int y, int width, int height,
              HWND parent, HMENU menu, HINSTANCE instance);

  // Derived windows call it for the messages they do not handle.
  virtual LRESULT WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  HWND hwnd() const { return _hwnd; }

 protected:
  HWND _hwnd = nullptr;

 private:
  static LRESULT StaticWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  const bool _quitOnClose;
};

}  // namespace WinNMedia
