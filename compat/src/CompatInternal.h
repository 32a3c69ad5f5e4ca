#pragma once

// Between the registry and the stand-ins that keep their tables themselves.

#include <vector>

#include "compat/src/WinTypes.h"

namespace compat {
namespace detail {

// The window table of WinUser.cpp.
std::vector<HWND> listWindows();
void clearWindows();

}  // namespace detail
}  // namespace compat
