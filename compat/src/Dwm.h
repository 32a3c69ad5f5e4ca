#pragma once

// The desktop window manager's scheduling switch. There is no compositor
// here to schedule: the call succeeds and changes nothing. Any thread.

#include "compat/src/WinTypes.h"

HRESULT DwmEnableMMCSS(BOOL enable);
