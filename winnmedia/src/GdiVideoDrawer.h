#pragma once

// Draws video frames into a window with GDI when the Direct3D 9 renderer has
// no device: libyuv converts a frame into a 32-bit top-down DIB section
// (turned in quarter turns when asked), which is stretched into the client
// area with the picture's aspect kept, centred; what the previous picture
// covered is blacked out when the picture moves. No lock of its own: its
// owner (the renderer) calls it under the renderer lock; the window DC is
// taken and released inside each call.

#include <cstdint>
#include <memory>

#include "compat/src/Gdi.h"
#include "compat/src/VideoArea.h"

namespace WinNMedia {

class GdiVideoDrawer {
 public:
  GdiVideoDrawer();
  ~GdiVideoDrawer();
  GdiVideoDrawer(const GdiVideoDrawer&) = delete;
  GdiVideoDrawer& operator=(const GdiVideoDrawer&) = delete;

  // Converts and paints one frame. `pixelFormat` is a FOURCC ('I420',
  // 'NV12', 'YUY2') or 20 (RGB24); rotation in quarter turns clockwise;
  // `displayArea` the part of the picture to show. Planes 1 and 2 with their
  // strides, when given, are an I420 frame's U and V planes (or NV12's UV
  // plane); without them the chroma follows plane 0 in one block. False for
  // an empty client area, a DIB that cannot be made, or no picture.
  bool Draw(HWND window, uint32_t pixelFormat, const uint8_t* plane0, int width, int height, int stride0, int rotation,
            const MFVideoArea& displayArea, const uint8_t* plane1 = nullptr, int stride1 = 0,
            const uint8_t* plane2 = nullptr, int stride2 = 0);
  // Repaints the last converted picture; false before the first Draw or for
  // an empty client area.
  bool Paint(HWND window);
  void FillBlack(HWND window);

 private:
  bool _EnsureDib(int width, int height, HWND window, int rotation);
  void _ConvertAndRotate(uint32_t pixelFormat, const uint8_t* plane0, int width, int height, int stride0, int rotation,
                         const uint8_t* plane1, int stride1, const uint8_t* plane2, int stride2);
  void _Convert(uint8_t* target, uint32_t pixelFormat, const uint8_t* plane0, int width, int height, int stride0,
                const uint8_t* plane1, int stride1, const uint8_t* plane2, int stride2);
  void _Reset();

  HDC _memoryDc = nullptr;
  HBITMAP _dib = nullptr;
  uint8_t* _dibBits = nullptr;
  std::unique_ptr<uint8_t[]> _scratch;
  int _dibWidth = 0;
  int _dibHeight = 0;
  MFVideoArea _sourceArea{};
  MFVideoArea _lastDestination{};
};

}  // namespace WinNMedia
