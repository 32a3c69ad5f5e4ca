/*
 * Paints a window as a white rectangle with a coloured frame of one or two bands. SetColor stores
 * the look and, for a new colour, forces a repaint that comes back through WndProc to Paint; other
 * messages go to the base class.
 */
#include "winnmedia/src/IndicatorWnd.h"

namespace WinNMedia {
namespace {

// One white-filled rectangle framed by a pen that stays inside it.
void FramedRectangle(HDC dc, const RECT& r, int width, COLORREF colour) {
  HPEN pen = CreatePen(PS_INSIDEFRAME, width, colour);
  if (!pen) return;
  HGDIOBJ oldPen = SelectObject(dc, pen);
  HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(WHITE_BRUSH));
  Rectangle(dc, r.left, r.top, r.right, r.bottom);
  // The pen must be out of the DC before it is deleted, as a selected pen cannot be.
  SelectObject(dc, oldBrush);
  SelectObject(dc, oldPen);
  DeleteObject(pen);
}

}  // namespace

bool IndicatorWnd::SetColor(COLORREF colour, COLORREF secondColour, int borderWidth) {
  _borderWidth = borderWidth;
  // With the same colour only the new width is kept, and it shows at the next WM_PAINT.
  if (colour == _colour) return false;
  _colour = colour;
  _secondColour = secondColour;
  InvalidateRect(_hwnd, nullptr, TRUE);
  UpdateWindow(_hwnd);
  return true;
}

LRESULT IndicatorWnd::WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != WM_PAINT) return BaseWnd::WndProc(hwnd, message, wParam, lParam);
  Paint(hwnd);
  return 0;
}

void IndicatorWnd::Paint(HWND hwnd) {
  PAINTSTRUCT paint{};
  HDC dc = BeginPaint(hwnd, &paint);
  if (!dc) return;
  RECT client{};
  GetClientRect(hwnd, &client);
  if (_borderWidth < 10) {
    FramedRectangle(dc, client, _borderWidth, _colour);
  } else {
    // A wide border is two bands: 6 pixels of the second colour outside.
    FramedRectangle(dc, client, 6, _secondColour);
    const RECT inner{client.left + 6, client.top + 6, client.right - 6, client.bottom - 6};
    // A width of 10 gives a frame of 6 + 10 = 16 pixels in all.
    FramedRectangle(dc, inner, _borderWidth, _colour);
  }
  EndPaint(hwnd, &paint);
}

}  // namespace WinNMedia
