#pragma once

// Per-window data slots beside the window core:
// GWL_USERDATA holds a full pointer-sized value. A window's slots go with
// the window (DestroyWindow) and at every registry reset. Any thread; the
// slots have a lock of their own, under which nothing takes another lock.

#include "compat/src/WinUser.h"

typedef intptr_t LONG_PTR;

#define GWL_USERDATA (-21)
#define GWLP_USERDATA (-21)

// The previous value; 0 (nothing stored) for a handle that is no window or
// an index other than GWLP_USERDATA.
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);

namespace compat {
namespace detail {

// From the framebuffers: the window went.
void windowDataGone(HWND hwnd);

}  // namespace detail
}  // namespace compat
