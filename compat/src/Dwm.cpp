/*
 * Accepts the scheduling switch, ignores its argument and reports success.
 */
#include "compat/src/Dwm.h"

HRESULT DwmEnableMMCSS(BOOL enable) { return S_OK; }
