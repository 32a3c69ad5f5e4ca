#pragma once

// GDI as the video drawers use it: window DCs that draw into the window's
// framebuffer (compat/src/RenderWindows.h), memory DCs holding one top-down
// 32-bit DIB section, black fills and stretching copies; pens, stock
// brushes, rectangles and the paint cycle (invalidation, WM_PAINT,
// BeginPaint/EndPaint) for windows that draw themselves. Any thread; one
// lock over the DC, bitmap and pen tables.

#include "compat/src/WinUser.h"

typedef struct HDC__* HDC;
typedef struct HBITMAP__* HBITMAP;
typedef struct HPEN__* HPEN;
typedef DWORD COLORREF;

#ifndef WM_PAINT
#define WM_PAINT 0x000Fu
#endif
#define RGB(r, g, b) ((COLORREF)(((BYTE)(r)) | ((WORD)((BYTE)(g)) << 8) | (((DWORD)(BYTE)(b)) << 16)))
#define WHITE_BRUSH 0
#define NULL_BRUSH 5
#define WHITE_PEN 6
#define BLACK_PEN 7
#define NULL_PEN 8
#define PS_SOLID 0
#define PS_NULL 5
#define PS_INSIDEFRAME 6

#define BI_RGB 0u
#define DIB_RGB_COLORS 0u
#define SRCCOPY 0x00CC0020u
#define CAPTUREBLT 0x40000000u
#define BLACKONWHITE 1
#define COLORONCOLOR 3
#define HALFTONE 4

typedef struct tagBITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;  // negative: top-down rows
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
} BITMAPINFOHEADER;

typedef struct tagRGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
} RGBQUAD;

typedef struct tagBITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
} BITMAPINFO;

// A DC that draws into the window's client area; null for a handle that is
// no window (or an injected "GetDC" fault). Returns 1 when released.
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC dc);
// A null window gives the screen DC, which reads what the screen shows
// (compat::vwin::renderDesktop) and is released with ReleaseDC(null, dc);
// drawing into it fails. Any other window: as GetDC.
HDC GetWindowDC(HWND hwnd);
// A memory DC with nothing selected (drawing into it fails until a bitmap
// is); null on an injected "CreateCompatibleDC" fault.
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
// Only 32-bit BI_RGB top-down bitmaps of at most 16384 x 16384 (anything else
// and an injected "CreateDIBSection" fault give null). The bits are zeroed,
// rows width * 4 bytes apart, and live until DeleteObject.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);
// Selects a bitmap into a memory DC; returns the one selected before (or a
// non-null token for "none"), null when either handle is unknown or the bitmap
// is selected elsewhere.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// Deletes a bitmap; FALSE while it is selected into a DC, as on Windows.
// Stock objects: TRUE, nothing happens.
BOOL DeleteObject(HGDIOBJ object);

// Only the stock black brush paints (black, alpha 0); the rectangle is
// clipped to the target. Returns 0 on failure.
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
// Returns the previous mode (BLACKONWHITE at first), 0 for an unknown DC.
int SetStretchBltMode(HDC dc, int mode);
BOOL SetBrushOrgEx(HDC dc, int x, int y, POINT* previous);
// SRCCOPY with positive sizes only. HALFTONE averages the source area each
// destination pixel covers (so 1:1 copies exactly); the other modes take the
// nearest source pixel. The destination is clipped to its target, source
// positions outside the source are clamped to its edge.
BOOL StretchBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY, int srcWidth, int srcHeight,
                DWORD rop);

// SRCCOPY (CAPTUREBLT may be added) at 1:1, clipped to both the source and
// the destination; from the screen DC it copies the desktop region at
// (srcX, srcY).
BOOL BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY, DWORD rop);

typedef struct tagPAINTSTRUCT {
  HDC hdc;
  BOOL fErase;
  RECT rcPaint;
  BOOL fRestore;
  BOOL fIncUpdate;
  BYTE rgbReserved[32];
} PAINTSTRUCT;

// PS_SOLID, PS_NULL and PS_INSIDEFRAME; a width below 1 draws 1 pixel wide.
// Null for another style. Deleted with DeleteObject (FALSE while selected).
HPEN CreatePen(int style, int width, COLORREF colour);
// SelectObject also takes pens (from CreatePen or the stock WHITE_PEN,
// BLACK_PEN, NULL_PEN) and the stock WHITE_BRUSH, BLACK_BRUSH and NULL_BRUSH,
// into any DC; it returns the one selected before. A DC starts with the
// black pen and the white brush.
//
// Outlines the rectangle (right and bottom exclusive, clipped to the target)
// with the selected pen and fills what lies inside the outline with the
// selected brush. An inside-frame pen lies wholly inside the rectangle; a
// solid pen wider than 1 is centred on its edge. GDI colours are written
// with alpha 0. FALSE for an unknown DC or one that draws into nothing.
BOOL Rectangle(HDC dc, int left, int top, int right, int bottom);

// The paint cycle of this process's windows. InvalidateRect marks the whole
// window for painting (the rectangle is not kept) and, when it was not
// marked yet, posts WM_PAINT to the window's thread; UpdateWindow sends
// WM_PAINT at once to a marked window. BeginPaint clears the mark and hands
// a DC on the client area (rcPaint: the client rectangle; the background is
// not erased, fErase FALSE), EndPaint releases it. A WM_PAINT that arrives
// after the window was painted paints it again. FALSE (null) for a handle
// that is no window of the table.
BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase);
BOOL UpdateWindow(HWND hwnd);
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint);

namespace compat {
namespace vdev {
// DCs, bitmaps and pens that exist now: a leak shows as growth.
int gdiObjectCount();
}  // namespace vdev
}  // namespace compat
