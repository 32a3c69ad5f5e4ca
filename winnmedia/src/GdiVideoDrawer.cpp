/*
 * Turns a frame into a 32-bit DIB with libyuv and stretches it into a window. Draw makes sure the
 * DIB has the right size, converts into it, records the part to show and ends in Paint, which can
 * also be called alone to show the same picture again. The DIB, its memory DC and the scratch
 * picture are released together in _Reset. The last painted rectangle outlives that, so the old
 * picture can still be blacked out after a change of frame size.
 */
#include "winnmedia/src/GdiVideoDrawer.h"

#include <libyuv/convert_argb.h>
#include <libyuv/rotate_argb.h>

#include <new>
#include <utility>

#include "compat/src/D3D9.h"

namespace WinNMedia {
namespace {

// Compares whole pixels only; the fractional part of an offset is ignored.
bool sameDrawerArea(const MFVideoArea& a, const MFVideoArea& b) {
  return a.OffsetX.value == b.OffsetX.value && a.OffsetY.value == b.OffsetY.value && a.Area.cx == b.Area.cx &&
         a.Area.cy == b.Area.cy;
}

}  // namespace

GdiVideoDrawer::GdiVideoDrawer() = default;

GdiVideoDrawer::~GdiVideoDrawer() { _Reset(); }

bool GdiVideoDrawer::Draw(HWND window, uint32_t pixelFormat, const uint8_t* plane0, int width, int height, int stride0,
                          int rotation, const MFVideoArea& displayArea, const uint8_t* plane1, int stride1,
                          const uint8_t* plane2, int stride2) {
  if (!plane0 || width <= 0 || height <= 0) return false;
  // This has to come before _sourceArea is set, because a rebuild clears that area through _Reset.
  if (!_EnsureDib(width, height, window, rotation)) return false;
  _ConvertAndRotate(pixelFormat, plane0, width, height, stride0, rotation, plane1, stride1, plane2, stride2);
  _sourceArea = displayArea;
  // A quarter turn exchanges the picture's axes: an area of 1920 x 1080 is shown as 1080 x 1920.
  if (rotation == 1 || rotation == 3) {
    std::swap(_sourceArea.Area.cx, _sourceArea.Area.cy);
    std::swap(_sourceArea.OffsetX, _sourceArea.OffsetY);
  }
  return Paint(window);
}

bool GdiVideoDrawer::Paint(HWND window) {
  RECT client{};
  GetClientRect(window, &client);
  const int cw = client.right - client.left;
  const int ch = client.bottom - client.top;
  if (cw < 1 || ch < 1) return false;
  // Nothing converted yet (or an area without height): nothing to draw.
  if (!_dib || _sourceArea.Area.cy <= 0 || _sourceArea.Area.cx <= 0) return false;

  const double a = double(_sourceArea.Area.cx) / double(_sourceArea.Area.cy);
  MFVideoArea destination{};
  // A picture wider in shape than the window fills its width, any other its height. For 1920 x
  // 1080 in an 800 x 600 client area, 1.78 exceeds 1.33, so the picture gets 800 x 450 at y = 75.
  if (a > double(cw) / double(ch)) {
    destination.Area.cx = cw;
    destination.Area.cy = static_cast<LONG>(cw / a);
    destination.OffsetY.value = static_cast<short>((ch - destination.Area.cy) / 2);
  } else {
    destination.Area.cy = ch;
    destination.Area.cx = static_cast<LONG>(ch * a);
    destination.OffsetX.value = static_cast<short>((cw - destination.Area.cx) / 2);
  }

  HDC dc = GetDC(window);
  // The old rectangle is filled before the new picture goes over it, so black remains only where
  // the new one does not reach. Before the first painting it is empty and nothing is filled.
  if (!sameDrawerArea(destination, _lastDestination)) {
    const RECT last{_lastDestination.OffsetX.value, _lastDestination.OffsetY.value,
                    _lastDestination.OffsetX.value + _lastDestination.Area.cx,
                    _lastDestination.OffsetY.value + _lastDestination.Area.cy};
    FillRect(dc, &last, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    _lastDestination = destination;
  }
  SetStretchBltMode(dc, HALFTONE);
  // HALFTONE needs the brush origin set again after the mode is chosen, or brushes can be
  // misaligned.
  SetBrushOrgEx(dc, 0, 0, nullptr);
  StretchBlt(dc, destination.OffsetX.value, destination.OffsetY.value, destination.Area.cx, destination.Area.cy,
             _memoryDc, _sourceArea.OffsetX.value, _sourceArea.OffsetY.value, _sourceArea.Area.cx, _sourceArea.Area.cy,
             SRCCOPY);
  ReleaseDC(window, dc);
  return true;
}

// Leaves the converted picture and the last rectangle alone, so a later Paint brings the picture
// back.
void GdiVideoDrawer::FillBlack(HWND window) {
  RECT client{};
  if (!GetClientRect(window, &client)) return;
  HDC dc = GetDC(window);
  FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  ReleaseDC(window, dc);
}

bool GdiVideoDrawer::_EnsureDib(int width, int height, HWND window, int rotation) {
  int dibWidth = width;
  int dibHeight = height;
  if (rotation == 1 || rotation == 3) std::swap(dibWidth, dibHeight);
  // The scratch size depends only on width times height, so it still fits when a 640 x 480 frame
  // gives way to a 480 x 640 one turned by a quarter, which needs the same DIB.
  if (_dib && dibWidth == _dibWidth && dibHeight == _dibHeight) return true;
  _Reset();
  const size_t bytes = size_t(width) * size_t(height) * 4;
  _scratch.reset(new (std::nothrow) uint8_t[bytes]());
  if (!_scratch) return false;
  HDC windowDc = GetDC(window);
  _memoryDc = CreateCompatibleDC(windowDc);
  ReleaseDC(window, windowDc);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = dibWidth;
  // A negative height makes the rows run top down, the order in which libyuv writes them.
  info.bmiHeader.biHeight = -dibHeight;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  info.bmiHeader.biSizeImage = static_cast<DWORD>(bytes);
  void* bits = nullptr;
  _dib = CreateDIBSection(_memoryDc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  // The DC and scratch made so far stay until the next _Reset. Without _dib, Paint returns false
  // and the next call here starts afresh.
  if (!_dib) return false;
  _dibBits = static_cast<uint8_t*>(bits);
  _dibWidth = dibWidth;
  _dibHeight = dibHeight;
  SelectObject(_memoryDc, _dib);
  return true;
}

void GdiVideoDrawer::_ConvertAndRotate(uint32_t pixelFormat, const uint8_t* plane0, int width, int height, int stride0,
                                       int rotation, const uint8_t* plane1, int stride1, const uint8_t* plane2,
                                       int stride2) {
  if (rotation == 0) {
    _Convert(_dibBits, pixelFormat, plane0, width, height, stride0, plane1, stride1, plane2, stride2);
    return;
  }
  // The turn reads one buffer and writes another, so the upright picture goes to the scratch
  // buffer first.
  _Convert(_scratch.get(), pixelFormat, plane0, width, height, stride0, plane1, stride1, plane2, stride2);
  libyuv::RotationMode mode = libyuv::kRotate0;
  // Rows of a picture turned by a quarter are height pixels long: 640 x 480 gives rows of 480 x 4
  // = 1920 bytes.
  int targetStride = width * 4;
  switch (rotation) {
    case 1:
      mode = libyuv::kRotate90;
      targetStride = height * 4;
      break;
    case 2:
      mode = libyuv::kRotate180;
      break;
    case 3:
      mode = libyuv::kRotate270;
      targetStride = height * 4;
      break;
    default:
      break;
  }
  libyuv::ARGBRotate(_scratch.get(), width * 4, _dibBits, targetStride, width, height, mode);
}

void GdiVideoDrawer::_Convert(uint8_t* target, uint32_t pixelFormat, const uint8_t* plane0, int width, int height,
                              int stride0, const uint8_t* plane1, int stride1, const uint8_t* plane2, int stride2) {
  const int targetStride = width * 4;
  switch (pixelFormat) {
    case D3DFMT_R8G8B8:
      libyuv::RGB24ToARGB(plane0, stride0 ? stride0 : width * 3, target, targetStride, width, height);
      break;
    case MAKEFOURCC('I', '4', '2', '0'): {
      // A zero stride means rows without padding. For 640 x 480 in one block, U starts at 307200
      // and V at 384000, both with rows of 320 bytes.
      const int s = stride0 ? stride0 : width;
      // Separate U and V planes are taken when the frame has them; reading
      // them at fixed offsets after the Y plane would run past its block.
      const uint8_t* u = plane1 ? plane1 : plane0 + s * height;
      const uint8_t* v = plane2 ? plane2 : plane0 + s * height + s * height / 4;
      const int uStride = plane1 && stride1 ? stride1 : s / 2;
      const int vStride = plane2 && stride2 ? stride2 : s / 2;
      libyuv::I420ToARGB(plane0, s, u, uStride, v, vStride, target, targetStride, width, height);
      break;
    }
    case MAKEFOURCC('N', 'V', '1', '2'): {
      const int s = stride0 ? stride0 : width;
      const uint8_t* uv = plane1 ? plane1 : plane0 + s * height;
      const int uvStride = plane1 && stride1 ? stride1 : s;
      libyuv::NV12ToARGB(plane0, s, uv, uvStride, target, targetStride, width, height);
      break;
    }
    case MAKEFOURCC('Y', 'U', 'Y', '2'):
      libyuv::YUY2ToARGB(plane0, stride0 ? stride0 : width * 2, target, targetStride, width, height);
      break;
    default:
      break;  // the DIB keeps its previous picture
  }
}

void GdiVideoDrawer::_Reset() {
  // The DC goes first: a bitmap still selected into a DC cannot be deleted,
  // and deleting it first would leave it behind at every size change.
  if (_memoryDc) DeleteDC(_memoryDc);
  if (_dib) DeleteObject(_dib);
  _memoryDc = nullptr;
  _dib = nullptr;
  _dibBits = nullptr;
  _scratch.reset();
  _dibWidth = 0;
  _dibHeight = 0;
  _sourceArea = MFVideoArea{};
}

}  // namespace WinNMedia
