#pragma once

// The coloured border drawn around a window being shared: a layered popup
// whose white inside is the transparent colour key, so only the frame shows.
// Created, painted and destroyed on the screen-capture thread, whose message
// loop delivers its WM_PAINT.

#include "compat/src/Gdi.h"
#include "winnmedia/src/BaseWnd.h"

namespace WinNMedia {

class IndicatorWnd : public BaseWnd {
 public:
  IndicatorWnd() : BaseWnd(false) {}

  // Stores the border width. A new colour is stored with the second colour
  // and repainted at once: true. The same colour: false, nothing repainted.
  bool SetColor(COLORREF colour, COLORREF secondColour, int borderWidth);

  LRESULT WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override;

  COLORREF colour() const { return _colour; }
  int borderWidth() const { return _borderWidth; }

 private:
  void Paint(HWND hwnd);

  COLORREF _colour = 0x00F59339;
  COLORREF _secondColour = 0x00F5FFFF;
  int _borderWidth = 0;
};

}  // namespace WinNMedia
