/*
 * Answers the Win32 cursor calls from the state of a virtual pointer. A shape is reached in two
 * ways: a fixed token stands for whatever shape is current at the moment of the call, and
 * CopyImage turns that token, or an earlier copy, into a numbered snapshot in a process-wide table
 * guarded by one lock. DrawIconEx accepts such snapshots and not the token, so a caller goes from
 * GetCursorInfo through CopyImage to drawing and then DestroyCursor. The drawing itself works on a
 * private bitmap, after the lock is released.
 */
#include "compat/src/Cursor.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "compat/src/VirtualDevices.h"

namespace {

// The token GetCursorInfo hands out for "the shape showing now".
HCURSOR currentShapeToken() { return reinterpret_cast<HCURSOR>(uintptr_t(0x260000)); }

struct CursorCopies {
  // Guards both the table and nextHandle.
  std::mutex lock;
  std::map<uintptr_t, compat::vmon::Pointer> shapes;
  // Starts above the token 0x260000 and grows by 4 a copy. The reset hook leaves it alone, so a
  // handle from before a reset does not come to name a newer copy.
  uintptr_t nextHandle = 0x5000010;
};

CursorCopies& cursorCopies() {
  static CursorCopies* copies = [] {
    auto* made = new CursorCopies;  // outlives every thread that draws
    compat::vdev::addResetHook([made] {
      std::lock_guard<std::mutex> lock(made->lock);
      made->shapes.clear();
    });
    return made;
  }();
  return *copies;
}

bool hasShape(const compat::vmon::Pointer& p) { return p.width > 0 && p.height > 0 && p.pitch > 0; }

// The row where a monochrome shape's XOR rows begin (its AND rows lie
// above them); 0 for colour shapes.
uint64_t xorRowBase(const compat::vmon::Pointer& p) {
  return p.type == compat::vmon::kPointerMonochrome ? p.height / 2 : 0;
}

// Rows the shape draws, limited to what its buffer holds.
int drawnRows(const compat::vmon::Pointer& p) {
  const uint64_t base = xorRowBase(p);
  const uint64_t rows = p.type == compat::vmon::kPointerMonochrome ? base : p.height;
  // Divides by pitch, so the shape must have passed hasShape; CopyImage stores no other kind.
  const uint64_t stored = p.shape.size() / p.pitch;
  // Monochrome 32 x 64 with pitch 4 has base 32; a buffer of 160 bytes stores 40 rows, which
  // leaves 8 XOR rows, so 8 rows are drawn.
  const uint64_t held = stored > base ? stored - base : 0;
  return static_cast<int>(std::min<uint64_t>({rows, held, 4096}));
}

int drawnColumns(const compat::vmon::Pointer& p) {
  const uint64_t fit = p.type == compat::vmon::kPointerMonochrome ? uint64_t(p.pitch) * 8 : p.pitch / 4;
  return static_cast<int>(std::min<uint64_t>({p.width, fit, 4096}));
}

void drawShape(const compat::vmon::Pointer& p, uint8_t* bits, int columns, int rows) {
  for (int r = 0; r < rows; ++r) {
    // Rows are packed without padding: at 32 bits a pixel a DIB row already ends on a DWORD
    // boundary.
    uint8_t* out = bits + size_t(r) * columns * 4;
    for (int c = 0; c < columns; ++c, out += 4) {
      if (p.type == compat::vmon::kPointerMonochrome) {
        // The leftmost pixel is the top bit: c = 10 reads byte 1 with mask 0x20.
        const uint8_t bit = uint8_t(0x80 >> (c % 8));
        const bool keep = p.shape[size_t(r) * p.pitch + c / 8] & bit;
        const bool invert = p.shape[size_t(r + xorRowBase(p)) * p.pitch + c / 8] & bit;
        for (int k = 0; k < 3; ++k) out[k] = uint8_t((keep ? out[k] : 0) ^ (invert ? 0xFF : 0));
        continue;
      }
      const uint8_t* s = &p.shape[size_t(r) * p.pitch + size_t(c) * 4];
      if (p.type == compat::vmon::kPointerMaskedColor) {
        for (int k = 0; k < 3; ++k) out[k] = s[3] ? uint8_t(out[k] ^ s[k]) : s[k];
      } else {
        // Straight alpha; the 127 rounds to nearest. 200 at alpha 128 over 101 gives 38427 / 255 =
        // 150.7, stored as 151.
        for (int k = 0; k < 3; ++k) out[k] = uint8_t((s[k] * s[3] + out[k] * (255 - s[3]) + 127) / 255);
      }
    }
  }
}

}  // namespace

BOOL GetCursorInfo(CURSORINFO* info) {
  if (!info || info->cbSize != sizeof(CURSORINFO)) return FALSE;
  if (FAILED(compat::vdev::takeFault("GetCursorInfo"))) return FALSE;
  const compat::vmon::Pointer p = compat::vmon::pointer();
  info->flags = p.visible ? CURSOR_SHOWING : 0;
  info->hCursor = hasShape(p) ? currentShapeToken() : nullptr;
  info->ptScreenPos = POINT{p.x + p.hotX, p.y + p.hotY};
  return TRUE;
}

HANDLE CopyImage(HANDLE image, UINT type, int width, int height, UINT flags) {
  if (type != IMAGE_CURSOR || width != 0 || height != 0) return nullptr;
  if (FAILED(compat::vdev::takeFault("CopyImage"))) return nullptr;
  compat::vmon::Pointer shape;
  CursorCopies& t = cursorCopies();
  std::lock_guard<std::mutex> lock(t.lock);
  if (image == currentShapeToken()) {
    // Read with the copies lock held, and that mutex is not recursive, so pointer() must not call
    // back into the functions here.
    shape = compat::vmon::pointer();
  } else {
    auto it = t.shapes.find(reinterpret_cast<uintptr_t>(image));
    if (it == t.shapes.end()) return nullptr;
    shape = it->second;
  }
  if (!hasShape(shape)) return nullptr;
  const uintptr_t handle = t.nextHandle;
  t.nextHandle += 4;
  t.shapes.emplace(handle, std::move(shape));
  return reinterpret_cast<HANDLE>(handle);
}

BOOL DestroyCursor(HCURSOR cursor) {
  CursorCopies& t = cursorCopies();
  std::lock_guard<std::mutex> lock(t.lock);
  // The current-shape token is not in the table, so passing it returns FALSE.
  return t.shapes.erase(reinterpret_cast<uintptr_t>(cursor)) ? TRUE : FALSE;
}

BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT step, HBRUSH flickerBrush, UINT flags) {
  if (cx != 0 || cy != 0 || flags != DI_NORMAL) return FALSE;
  compat::vmon::Pointer shape;
  {
    CursorCopies& t = cursorCopies();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.shapes.find(reinterpret_cast<uintptr_t>(icon));
    if (it == t.shapes.end()) return FALSE;
    // Copied out so that drawing needs no lock and a DestroyCursor on another thread cannot take
    // the shape away meanwhile.
    shape = it->second;
  }
  const int columns = drawnColumns(shape);
  const int rows = drawnRows(shape);
  if (columns <= 0 || rows <= 0) return FALSE;
  // The pixels under the cursor are fetched into a bitmap of our own, drawn
  // on there and put back, so the target's clipping is GDI's own.
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = columns;
  // A negative height makes the DIB top-down, the row order drawShape writes in.
  info.bmiHeader.biHeight = -rows;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HDC scratch = bitmap ? CreateCompatibleDC(dc) : nullptr;
  HGDIOBJ previous = scratch ? SelectObject(scratch, bitmap) : nullptr;
  BOOL drawn = FALSE;
  if (previous && BitBlt(scratch, 0, 0, columns, rows, dc, x, y, SRCCOPY)) {
    drawShape(shape, static_cast<uint8_t*>(bits), columns, rows);
    drawn = BitBlt(dc, x, y, columns, rows, scratch, 0, 0, SRCCOPY);
  }
  // GDI does not delete a bitmap that is still selected into a DC, so the old one goes back first.
  if (previous) SelectObject(scratch, previous);
  if (scratch) DeleteDC(scratch);
  if (bitmap) DeleteObject(bitmap);
  return drawn;
}

namespace compat {
namespace vdev {
int cursorCopyCount() {
  CursorCopies& t = cursorCopies();
  std::lock_guard<std::mutex> lock(t.lock);
  return static_cast<int>(t.shapes.size());
}
}  // namespace vdev
}  // namespace compat
