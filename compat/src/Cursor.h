#pragma once

// The cursor calls over the virtual pointer (compat::vmon): where it is,
// whether it shows, and its shape, copied and drawn into a DC. Cursor copies
// are this process's objects and live until DestroyCursor. Any thread; one
// lock over the copies.

#include "compat/src/Gdi.h"
#include "compat/src/VirtualMonitors.h"

#define CURSOR_SHOWING 0x00000001u
#define IMAGE_CURSOR 2u
#define LR_CREATEDIBSECTION 0x00002000u
#define DI_MASK 0x0001u
#define DI_IMAGE 0x0002u
#define DI_NORMAL 0x0003u

typedef struct tagCURSORINFO {
  DWORD cbSize;
  DWORD flags;
  HCURSOR hCursor;
  POINT ptScreenPos;
} CURSORINFO;

// cbSize must be sizeof(CURSORINFO). ptScreenPos is the hot spot's desktop
// position (the pointer image's top-left plus the hot spot); hCursor names
// the current shape, null while there is none. FALSE on a wrong size or an
// injected "GetCursorInfo" fault.
BOOL GetCursorInfo(CURSORINFO* info);
// Only IMAGE_CURSOR at its own size (0, 0): a copy of the shape the handle
// names, null when it names none or on an injected "CopyImage" fault.
HANDLE CopyImage(HANDLE image, UINT type, int width, int height, UINT flags);
BOOL DestroyCursor(HCURSOR cursor);
// Only a cursor copy at its own size (cx = cy = 0) with DI_NORMAL: its
// top-left lands on (x, y); monochrome shapes AND then XOR the pixels,
// colour shapes blend by their alpha, masked colour shapes replace (alpha 0)
// or XOR (alpha 255). The pixels' fourth byte is kept. Clipped to the
// target; FALSE when nothing could be drawn into the DC.
BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT step, HBRUSH flickerBrush, UINT flags);

namespace compat {
namespace vdev {
// Cursor copies not yet destroyed: a leak shows as growth.
int cursorCopyCount();
}  // namespace vdev
}  // namespace compat
