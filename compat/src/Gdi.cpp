/*
 * Implements a small part of GDI in software. DC, bitmap and pen handles are keys into
 * process-wide tables, and a call takes the table lock, looks its handles up and fails if they are
 * unknown. Drawing goes through withDcPixels, which turns a DC into a view of 32-bit pixels: a
 * window's framebuffer or the DIB section selected into a memory DC. Copies from the screen DC
 * render the desktop first, outside the lock. The paint functions share a set of marked windows:
 * InvalidateRect adds to it, UpdateWindow reads it and BeginPaint removes from it. Window queries
 * and messages are issued with the table lock released.
 */
#include "compat/src/Gdi.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "compat/src/RenderWindows.h"
#include "compat/src/VirtualAppWindows.h"
#include "compat/src/VirtualDevices.h"

namespace {

struct GdiBitmap {
  int width = 0;
  int height = 0;
  // Owns width * height * 4 bytes, top row first, with no padding between rows. The block stays
  // where it is when the GdiBitmap is moved into the table, so the pointer CreateDIBSection hands
  // out remains valid.
  std::unique_ptr<uint8_t[]> bits;
  // Handle of the memory DC that holds this bitmap, 0 for none. It mirrors GdiDc::bitmap, so
  // SelectObject and DeleteDC have to update both sides together.
  uintptr_t selectedInto = 0;
};

// The defaults describe the stock black pen; penOf returns a default GdiPen for it.
struct GdiPen {
  int style = PS_SOLID;
  int width = 1;
  COLORREF colour = 0;
};

// Stock objects as integers, so that they can be compared with table keys and stored in the same
// fields.
uintptr_t stockToken(int object) { return reinterpret_cast<uintptr_t>(GetStockObject(object)); }

struct GdiDc {
  HWND window = nullptr;  // null: a memory DC or the screen DC
  bool screen = false;
  // Key into the bitmap table, 0 when nothing is selected. No bitmap has key 0, so a lookup then
  // finds nothing and drawing fails.
  uintptr_t bitmap = 0;
  int stretchMode = BLACKONWHITE;
  uintptr_t pen = stockToken(BLACK_PEN);
  uintptr_t brush = stockToken(WHITE_BRUSH);
};

// Handle values only grow and never meet a stock object's token.
struct GdiTables {
  std::mutex lock;
  std::map<uintptr_t, GdiDc> dcs;
  std::map<uintptr_t, GdiBitmap> bitmaps;
  std::map<uintptr_t, GdiPen> pens;
  std::set<HWND> invalid;  // windows marked for painting
  // One counter serves all three tables, so a value names at most one object and SelectObject and
  // DeleteObject can tell the kind of a handle by looking it up.
  uintptr_t nextHandle = 0x4000010;
};

// The static initialiser runs once even with several threads, so the reset hook is registered
// once. The hook empties the tables but leaves nextHandle alone: a handle kept from before a reset
// then matches no newer object.
GdiTables& gdiTables() {
  static GdiTables* tables = [] {
    auto* made = new GdiTables;  // outlives every thread that draws
    compat::vdev::addResetHook([made] {
      std::lock_guard<std::mutex> lock(made->lock);
      made->dcs.clear();
      made->bitmaps.clear();
      made->pens.clear();
      made->invalid.clear();
    });
    return made;
  }();
  return *tables;
}

// The token SelectObject hands back for "no bitmap selected before".
HGDIOBJ defaultBitmapToken() { return reinterpret_cast<HGDIOBJ>(uintptr_t(0x3FFFFF0)); }

// A borrowed view, not an owner: it may be used only while the lock that guards the pixels is
// held, or while the copy behind it lives. Pixels are 4 bytes, blue first, and stride is in bytes.
struct GdiPixels {
  uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  size_t stride = 0;
};

// Runs `draw` on the pixels a DC draws into (the framebuffer lock is taken
// inside the GDI lock, never the other way round). False without pixels.
template <class Draw>
bool withDcPixels(GdiTables& t, const GdiDc& dc, Draw draw) {
  if (dc.screen) return false;
  if (dc.window) {
    return compat::detail::withFramebuffer(dc.window, [&](compat::Framebuffer& fb) {
      draw(GdiPixels{fb.bgra.data(), fb.width, fb.height, static_cast<size_t>(fb.width) * 4});
    });
  }
  // A memory DC with no bitmap selected ends here, because key 0 is not in the table.
  auto it = t.bitmaps.find(dc.bitmap);
  if (it == t.bitmaps.end()) return false;
  GdiBitmap& b = it->second;
  draw(GdiPixels{b.bits.get(), b.width, b.height, static_cast<size_t>(b.width) * 4});
  return true;
}

// Source pixels that one destination pixel covers, with integer weights in
// units of 1/destination-size of a source pixel (they add up to the source
// size).
struct StretchTaps {
  std::vector<int> first;  // per destination pixel: index into index/weight
  std::vector<int> index;  // source pixel, clamped to the source
  std::vector<uint32_t> weight;
};

// Builds the taps of one axis; stretchPixels calls it once for columns and once for rows.
// Averaging 3 source pixels into 2: destination 0 covers units 0 to 3 and takes pixel 0 with
// weight 2 and pixel 1 with weight 1; destination 1 covers units 3 to 6 and takes pixel 1 with
// weight 1 and pixel 2 with weight 2. Each set adds up to 3, the source size.
void makeStretchTaps(int dstSize, int srcStart, int srcSize, int srcLimit, bool average, StretchTaps* taps) {
  // The leading 0 gives dstSize + 1 entries, so the taps of pixel d run from first[d] up to
  // first[d + 1], for the last pixel too.
  taps->first.assign(1, 0);
  taps->index.clear();
  taps->weight.clear();
  for (int d = 0; d < dstSize; ++d) {
    if (average) {
      const int64_t begin = int64_t(d) * srcSize;
      const int64_t end = begin + srcSize;
      for (int64_t i = begin / dstSize; i * dstSize < end; ++i) {
        const int64_t lo = std::max(begin, i * dstSize);
        const int64_t hi = std::min(end, (i + 1) * dstSize);
        if (hi <= lo) continue;
        // Clamping repeats the edge pixel for positions outside the source and keeps every index
        // readable.
        taps->index.push_back(std::clamp<int>(static_cast<int>(srcStart + i), 0, srcLimit - 1));
        taps->weight.push_back(static_cast<uint32_t>(hi - lo));
      }
    } else {
      // Picks the source pixel under the centre of the destination pixel. For 4 pixels into 2: d =
      // 0 gives 1 * 4 / 4 = 1 and d = 1 gives 3 * 4 / 4 = 3.
      const int64_t i = (int64_t(2 * d + 1) * srcSize) / (2 * int64_t(dstSize));
      taps->index.push_back(std::clamp<int>(static_cast<int>(srcStart + i), 0, srcLimit - 1));
      // The single tap carries the full source size as its weight, so stretchPixels can divide by
      // the same total in both modes.
      taps->weight.push_back(static_cast<uint32_t>(srcSize));
    }
    taps->first.push_back(static_cast<int>(taps->index.size()));
  }
}

// Weights each source pixel by its row weight times its column weight and divides by the source
// area. At equal sizes each destination pixel has one tap whose weight is the whole total, so the
// copy is exact.
void stretchPixels(const GdiPixels& dst, int x, int y, int width, int height, const GdiPixels& src, int srcX, int srcY,
                   int srcWidth, int srcHeight, bool average) {
  if (src.width <= 0 || src.height <= 0) return;
  // Kept per thread so that the vectors reuse their storage; makeStretchTaps rebuilds the contents
  // on each call.
  thread_local StretchTaps columns;
  thread_local StretchTaps rows;
  makeStretchTaps(width, srcX, srcWidth, src.width, average, &columns);
  makeStretchTaps(height, srcY, srcHeight, src.height, average, &rows);
  const uint64_t total = uint64_t(srcWidth) * uint64_t(srcHeight);
  const int x0 = std::max(x, 0);
  const int x1 = std::min<int64_t>(int64_t(x) + width, dst.width);
  const int y0 = std::max(y, 0);
  const int y1 = std::min<int64_t>(int64_t(y) + height, dst.height);
  for (int dy = y0; dy < y1; ++dy) {
    uint8_t* out = dst.data + dst.stride * dy;
    // Taps are indexed from the unclipped origin, so a destination that starts left of or above
    // the target loses its first pixels instead of shifting the image.
    const int row = dy - y;
    for (int dx = x0; dx < x1; ++dx) {
      const int column = dx - x;
      // Starting at half the total rounds to nearest. Averaging 10 and 11 with weights of 1: (1 +
      // 10 + 11) / 2 = 11, where plain division would give 10.
      uint64_t sum[4] = {total / 2, total / 2, total / 2, total / 2};
      for (int r = rows.first[row]; r < rows.first[row + 1]; ++r) {
        const uint8_t* line = src.data + src.stride * rows.index[r];
        for (int c = columns.first[column]; c < columns.first[column + 1]; ++c) {
          const uint64_t w = uint64_t(rows.weight[r]) * columns.weight[c];
          const uint8_t* p = line + size_t(columns.index[c]) * 4;
          for (int k = 0; k < 4; ++k) sum[k] += w * p[k];
        }
      }
      for (int k = 0; k < 4; ++k) out[dx * 4 + k] = static_cast<uint8_t>(sum[k] / total);
    }
  }
}

bool isStockPen(uintptr_t value) {
  return value == stockToken(WHITE_PEN) || value == stockToken(BLACK_PEN) || value == stockToken(NULL_PEN);
}

bool isStockBrush(uintptr_t value) {
  return value == stockToken(WHITE_BRUSH) || value == stockToken(BLACK_BRUSH) || value == stockToken(NULL_BRUSH);
}

// The stock black pen is not in the table and takes the default at the end, which is a solid black
// pen 1 pixel wide.
GdiPen penOf(const GdiTables& t, uintptr_t value) {
  if (value == stockToken(WHITE_PEN)) return GdiPen{PS_SOLID, 1, RGB(255, 255, 255)};
  if (value == stockToken(NULL_PEN)) return GdiPen{PS_NULL, 0, 0};
  auto it = t.pens.find(value);
  return it == t.pens.end() ? GdiPen{} : it->second;
}

// Pixels of `area` clipped to the target, in one colour (alpha 0).
void fillArea(const GdiPixels& view, int left, int top, int right, int bottom, COLORREF colour) {
  const int x0 = std::max(left, 0);
  const int x1 = std::min(right, view.width);
  const int y0 = std::max(top, 0);
  const int y1 = std::min(bottom, view.height);
  // A COLORREF keeps red in its low byte while the pixels store blue first: RGB(255, 0, 0) becomes
  // the bytes 0, 0, 255, 0.
  const uint8_t pixel[4] = {uint8_t(colour >> 16), uint8_t(colour >> 8), uint8_t(colour), 0};
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = view.data + view.stride * y;
    for (int x = x0; x < x1; ++x) std::memcpy(row + size_t(x) * 4, pixel, 4);
  }
}

// Windows marked for painting that no longer exist are forgotten: handles
// are never reused, so their marks would only pile up.
void forgetGoneWindows(GdiTables& t) {
  // Works on a copy of the set so that GetClientRect is called without the GDI lock. Erasing by
  // handle below does no harm if the mark has gone in the meantime.
  std::set<HWND> marked;
  {
    std::lock_guard<std::mutex> lock(t.lock);
    marked = t.invalid;
  }
  RECT client{};
  for (HWND hwnd : marked) {
    if (GetClientRect(hwnd, &client)) continue;
    std::lock_guard<std::mutex> lock(t.lock);
    t.invalid.erase(hwnd);
  }
}

}  // namespace

HDC GetDC(HWND hwnd) {
  if (!IsWindow(hwnd) || FAILED(compat::vdev::takeFault("GetDC"))) return nullptr;
  GdiTables& t = gdiTables();
  std::lock_guard<std::mutex> lock(t.lock);
  const uintptr_t handle = t.nextHandle;
  t.nextHandle += 4;
  GdiDc dc;
  dc.window = hwnd;
  t.dcs.emplace(handle, dc);
  return reinterpret_cast<HDC>(handle);
}

int ReleaseDC(HWND hwnd, HDC dc) {
  GdiTables& t = gdiTables();
  std::lock_guard<std::mutex> lock(t.lock);
  auto it = t.dcs.find(reinterpret_cast<uintptr_t>(dc));
  // A memory DC has neither a window nor the screen flag and is refused here; it belongs to
  // DeleteDC. The window must be the one the DC was made for, which is null for the screen DC.
  if (it == t.dcs.end() || (!it->second.window && !it->second.screen) || it->second.window != hwnd) return 0;
  t.dcs.erase(it);
  return 1;
}

HDC GetWindowDC(HWND hwnd) {
  // A window DC is made by GetDC, so the fault site that applies is "GetDC", not "GetWindowDC".
  if (hwnd) return GetDC(hwnd);
  if (FAILED(compat::vdev::takeFault("GetWindowDC"))) return nullptr;
  GdiTables& t = gdiTables();
  std::lock_guard<std::mutex> lock(t.lock);
  const uintptr_t handle = t.nextHandle;
  t.nextHandle += 4;
  GdiDc dc;
  dc.screen = true;
  t.dcs.emplace(handle, dc);
  return reinterpret_cast<HDC>(handle);
}

BOOL BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY, DWORD rop) {
  if ((rop & ~CAPTUREBLT) != SRCCOPY || width <= 0 || height <= 0) return FALSE;
  bool fromScreen = false;
  {
    GdiTables& t = gdiTables();
    std::lock_guard<std::mutex> lock(t.lock);
    auto s = t.dcs.find(reinterpret_cast<uintptr_t>(src));
    if (s == t.dcs.end()) return FALSE;
    fromScreen = s->second.screen;
  }
  // StretchBlt takes the same non-recursive lock, so the block above has to release it first. The
  // raster operation is passed as plain SRCCOPY because StretchBlt rejects CAPTUREBLT.
  if (!fromScreen) return StretchBlt(dst, x, y, width, height, src, srcX, srcY, width, height, SRCCOPY);
  // The desktop is rendered before the GDI lock is taken: it reads the
  // monitor and window tables under their own locks.
  std::vector<uint8_t> region(size_t(width) * size_t(height) * 4);
  compat::vwin::renderDesktop(RECT{srcX, srcY, srcX + width, srcY + height}, region.data(), width * 4);
  GdiTables& t = gdiTables();
  std::lock_guard<std::mutex> lock(t.lock);
  // The destination is looked up only now, since another thread could have deleted it while the
  // desktop was being rendered.
  auto d = t.dcs.find(reinterpret_cast<uintptr_t>(dst));
  if (d == t.dcs.end()) return FALSE;
  return withDcPixels(t, d->second,
                      [&](const GdiPixels& target) {
                        const int x0 = std::max(x, 0);
                        const int x1 = static_cast<int>(std::min<int64_t>(int64_t(x) + width, target.width));
                        const int y0 = std::max(y, 0);
                        const int y1 = static_cast<int>(std::min<int64_t>(int64_t(y) + height, target.height));
                        // Without x0 < x1, a target wholly to one side would give a negative width
                        // that turns into a huge size_t. With x = -10, width 100 and a target 50
                        // wide, x0 is 0 and x1 is 50, and copying starts at column 10 of the
                        // region.
                        for (int row = y0; row < y1 && x0 < x1; ++row)
                          std::memcpy(target.data + target.stride * row + size_t(x0) * 4,
                                      region.data() + (size_t(row - y) * width + (x0 - x)) * 4, size_t(x1 - x0) * 4);
                      })
             ? TRUE
             : FALSE;
}

HDC CreateCompatibleDC(HDC dc) {
  if (FAILED(compat::vdev::takeFault("CreateCompatibleDC"))) return nullptr;
  GdiTables& t = gdiTables();
  std::lock_guard<std::mutex> lock(t.lock);
  const uintptr_t handle = t.nextHandle;
  t.nextHandle += 4;
  t.dcs.emplace(handle, GdiDc{});
  return reinterpret_cast<HDC>(handle);
}

BOOL DeleteDC(HDC dc) {
  GdiTables& t = gdiTables();
  std::lock_guard<std::mutex> lock(t.lock);
  auto it = t.dcs.find(reinterpret_cast<uintptr_t>(dc));
  if (it == t.dcs.end() || it->second.window || it->second.screen) return FALSE;
  auto bitmap = t.bitmaps.find(it->second.bitmap);
  // The bitmap outlives the DC. Clearing its holder lets it be deleted or selected into another DC
  // afterwards.
  if (bitmap != t.bitmaps.end()) bitmap->second.selectedInto = 0;
  t.dcs.erase(it);
  return TRUE;
}

HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset) {
  // Cleared before any check, so every failing return leaves the caller with a null pointer.
  if (bits) *bits = nullptr;
  if (!info || usage != DIB_RGB_COLORS || section) return nullptr;
  const BITMAPINFOHEADER& h = info->bmiHeader;
  // A larger biSize is accepted, as longer headers begin with the same fields. The side limits
  // keep the allocation below to at most 16384 * 16384 * 4 bytes, 1 GiB.
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biBitCount != 32 || h.biCompression != BI_RGB || h.biPlanes != 1 ||
      h.biWidth <= 0 || h.biWidth > 16384 || h.biHeight >= 0 || h.biHeight < -16384) {
    return nullptr;
  }
  if (FAILED(compat::vdev::takeFault("CreateDIBSection"))) return nullptr;
  GdiBitmap bitmap;
  bitmap.width = h.biWidth;
  bitmap.height = -h.biHeight;
  const size_t size = size_t(bitmap.width) * size_t(bitmap.height) * 4;
  // The nothrow form makes a failed allocation return null instead of throwing, and the trailing
  // () zeroes the pixels.
  bitmap.bits.reset(new (std::nothrow) uint8_t[size]());
  if (!bitmap.bits) return nullptr;
  void* pixels = bitmap.bits.get();
  GdiTables& t = gdiTables();
  std::lock_guard<std::mutex> lock(t.lock);
  const uintptr_t handle = t.nextHandle;
  t.nextHandle += 4;
  t.bitmaps.emplace(handle, std::move(bitmap));
  if (bits) *bits = pixels;
  return reinterpret_cast<HBITMAP>(handle);
}

// The kind of object is found by lookup: pens first, then stock brushes, then bitmaps. Pens and
// brushes come before the window test because any DC takes them, while bitmaps go into memory DCs
// alone.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  GdiTables& t = gdiTables();
  std::lock_guard<std::mutex> lock(t.lock);
  auto d = t.dcs.find(reinterpret_cast<uintptr_t>(dc));
  if (d == t.dcs.end()) return nullptr;
  const uintptr_t value = reinterpret_cast<uintptr_t>(object);
  if (t.pens.count(value) || isStockPen(value))
    return reinterpret_cast<HGDIOBJ>(std::exchange(d->second.pen, value));
  if (isStockBrush(value)) return reinterpret_cast<HGDIOBJ>(std::exchange(d->second.brush, value));
  if (d->second.window || d->second.screen) return nullptr;
  // Passing back the token returned by the first selection deselects the bitmap, so the usual save
  // and restore pattern works.
  const uintptr_t wanted = object == defaultBitmapToken() ? 0 : reinterpret_cast<uintptr_t>(object);
  GdiBitmap* next = nullptr;
  if (wanted) {
    auto b = t.bitmaps.find(wanted);
    if (b == t.bitmaps.end()) return nullptr;
    // Checked before anything is changed, so a refused selection leaves the DC with its old
    // bitmap.
    if (b->second.selectedInto && b->second.selectedInto != d->first) return nullptr;
    next = &b->second;
  }
  const uintptr_t previous = d->second.bitmap;
  auto old = t.bitmaps.find(previous);
  // The old bitmap is released before the new one is marked. If the same bitmap is selected again,
  // the opposite order would leave it marked as free while the DC still uses it.
  if (old != t.bitmaps.end()) old->second.selectedInto = 0;
  d->second.bitmap = wanted;
  if (next) next->selectedInto = d->first;
  return previous ? reinterpret_cast<HGDIOBJ>(previous) : defaultBitmapToken();
}

BOOL DeleteObject(HGDIOBJ object) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(object);
  if (!object) return FALSE;
  // The token for "no bitmap" lies outside the range tested here, so it is compared separately.
  if (object == defaultBitmapToken() || (value >= 0x300000 && value < 0x400000)) return TRUE;  // stock objects
  GdiTables& t = gdiTables();
  std::lock_guard<std::mutex> lock(t.lock);
  auto pen = t.pens.find(value);
  if (pen != t.pens.end()) {
    // A pen may be selected into several DCs at once and keeps no record of them, so all DCs are
    // searched. This ensures that penOf finds the pen a DC refers to.
    for (const auto& dc : t.dcs)
      if (dc.second.pen == value) return FALSE;
    t.pens.erase(pen);
    return TRUE;
  }
  auto it = t.bitmaps.find(value);
  if (it == t.bitmaps.end() || it->second.selectedInto) return FALSE;
  t.bitmaps.erase(it);
  return TRUE;
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  if (!rect || reinterpret_cast<HGDIOBJ>(brush) != GetStockObject(BLACK_BRUSH)) return 0;
  GdiTables& t = gdiTables();
  std::lock_guard<std::mutex> lock(t.lock);
  auto d = t.dcs.find(reinterpret_cast<uintptr_t>(dc));
  if (d == t.dcs.end()) return 0;
  const bool drawn = withDcPixels(t, d->second, [&](const GdiPixels& view) {
    const int x0 = std::max<LONG>(rect->left, 0);
    const int x1 = std::min<LONG>(rect->right, view.width);
    const int y0 = std::max<LONG>(rect->top, 0);
    const int y1 = std::min<LONG>(rect->bottom, view.height);
    // Zero bytes are black with alpha 0, the one colour this function paints. The x0 < x1 test
    // keeps an empty or inverted rectangle from producing a huge length.
    for (int y = y0; y < y1 && x0 < x1; ++y)
      std::memset(view.data + view.stride * y + size_t(x0) * 4, 0, size_t(x1 - x0) * 4);
  });
  return drawn ? 1 : 0;
}

int SetStretchBltMode(HDC dc, int mode) {
  GdiTables& t = gdiTables();
  std::lock_guard<std::mutex> lock(t.lock);
  auto d = t.dcs.find(reinterpret_cast<uintptr_t>(dc));
  // Valid modes start at 1, which leaves 0 free to mean failure.
  if (d == t.dcs.end() || mode < 1 || mode > HALFTONE) return 0;
  return std::exchange(d->second.stretchMode, mode);
}

BOOL SetBrushOrgEx(HDC dc, int x, int y, POINT* previous) {
  GdiTables& t = gdiTables();
  std::lock_guard<std::mutex> lock(t.lock);
  if (t.dcs.find(reinterpret_cast<uintptr_t>(dc)) == t.dcs.end()) return FALSE;
  // The origin is not stored, since brushes here paint solid colours and have no pattern to align;
  // the previous one is reported as (0, 0).
  if (previous) *previous = POINT{0, 0};
  return TRUE;
}

BOOL StretchBlt(HDC dst, int x, int y, int width, int height, HDC src, int srcX, int srcY, int srcWidth, int srcHeight,
                DWORD rop) {
  if (rop != SRCCOPY || width <= 0 || height <= 0 || srcWidth <= 0 || srcHeight <= 0) return FALSE;
  GdiTables& t = gdiTables();
  std::lock_guard<std::mutex> lock(t.lock);
  auto d = t.dcs.find(reinterpret_cast<uintptr_t>(dst));
  auto s = t.dcs.find(reinterpret_cast<uintptr_t>(src));
  if (d == t.dcs.end() || s == t.dcs.end()) return FALSE;
  // A window as the source is copied first: its framebuffer lock is not
  // taken twice.
  compat::Framebuffer windowCopy;
  // Points into either windowCopy or the selected bitmap. windowCopy is declared outside the
  // branch so that it lives until the drawing is done.
  GdiPixels source;
  if (s->second.window) {
    if (!compat::vdev::readFramebuffer(s->second.window, &windowCopy)) return FALSE;
    source = GdiPixels{windowCopy.bgra.data(), windowCopy.width, windowCopy.height, size_t(windowCopy.width) * 4};
  } else {
    // A screen DC used as the source also fails here, because no bitmap can be selected into it;
    // BitBlt handles that case itself.
    auto b = t.bitmaps.find(s->second.bitmap);
    if (b == t.bitmaps.end()) return FALSE;
    source = GdiPixels{b->second.bits.get(), b->second.width, b->second.height, size_t(b->second.width) * 4};
  }
  // The mode comes from the destination DC; one set on the source DC has no effect.
  const bool average = d->second.stretchMode == HALFTONE;
  return withDcPixels(t, d->second,
                      [&](const GdiPixels& target) {
                        stretchPixels(target, x, y, width, height, source, srcX, srcY, srcWidth, srcHeight, average);
                      })
             ? TRUE
             : FALSE;
}

HPEN CreatePen(int style, int width, COLORREF colour) {
  if (style != PS_SOLID && style != PS_NULL && style != PS_INSIDEFRAME) return nullptr;
  GdiTables& t = gdiTables();
  std::lock_guard<std::mutex> lock(t.lock);
  const uintptr_t handle = t.nextHandle;
  t.nextHandle += 4;
  t.pens.emplace(handle, GdiPen{style, std::max(width, 1), colour});
  return reinterpret_cast<HPEN>(handle);
}

BOOL Rectangle(HDC dc, int left, int top, int right, int bottom) {
  if (right < left) std::swap(left, right);
  if (bottom < top) std::swap(top, bottom);
  GdiTables& t = gdiTables();
  std::lock_guard<std::mutex> lock(t.lock);
  auto d = t.dcs.find(reinterpret_cast<uintptr_t>(dc));
  if (d == t.dcs.end()) return FALSE;
  const GdiPen pen = penOf(t, d->second.pen);
  const int thickness = pen.style == PS_NULL ? 0 : pen.width;
  // A solid pen straddles the edge; an inside-frame pen keeps within it.
  const int outward = pen.style == PS_SOLID ? thickness / 2 : 0;
  // Outer edges of the outline, in 64 bits so that coordinates near the int limits do not
  // overflow. For 10 to 20 with a solid pen of width 3, outward is 1: l = 9 and r = 21, the
  // outline covers columns 9 to 11 and 18 to 20, and the inside is 12 to 17.
  const int64_t l = int64_t(left) - outward;
  const int64_t tp = int64_t(top) - outward;
  const int64_t r = int64_t(right) + outward;
  const int64_t b = int64_t(bottom) + outward;
  auto clampInt = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  const uintptr_t brush = d->second.brush;
  return withDcPixels(t, d->second,
                      [&](const GdiPixels& view) {
                        const int64_t il = l + thickness, it = tp + thickness;
                        // The inner far edges never come before the near ones. For a rectangle 2
                        // wide with an inside-frame pen of 3, il and ir are both 3: the left bar
                        // is cut to the 2 columns, the right bar is empty and nothing is filled.
                        const int64_t ir = std::max(il, r - thickness), ib = std::max(it, b - thickness);
                        if (thickness > 0) {
                          // The top and bottom bars span the full width; the side bars cover just
                          // the rows between them.
                          fillArea(view, clampInt(l), clampInt(tp), clampInt(r), clampInt(std::min(it, b)),
                                   pen.colour);
                          fillArea(view, clampInt(l), clampInt(std::max(ib, tp)), clampInt(r), clampInt(b),
                                   pen.colour);
                          fillArea(view, clampInt(l), clampInt(it), clampInt(std::min(il, r)), clampInt(ib),
                                   pen.colour);
                          fillArea(view, clampInt(std::max(ir, l)), clampInt(it), clampInt(r), clampInt(ib),
                                   pen.colour);
                        }
                        if (brush == stockToken(NULL_BRUSH) || il >= ir || it >= ib) return;
                        fillArea(view, clampInt(il), clampInt(it), clampInt(ir), clampInt(ib),
                                 brush == stockToken(WHITE_BRUSH) ? RGB(255, 255, 255) : RGB(0, 0, 0));
                      })
             ? TRUE
             : FALSE;
}

BOOL InvalidateRect(HWND hwnd, const RECT*, BOOL) {
  RECT client{};
  if (!GetClientRect(hwnd, &client)) return FALSE;
  GdiTables& t = gdiTables();
  forgetGoneWindows(t);
  bool marked;
  {
    std::lock_guard<std::mutex> lock(t.lock);
    // insert reports true only when the window was not in the set, so repeated calls before the
    // next BeginPaint post a single WM_PAINT.
    marked = t.invalid.insert(hwnd).second;
  }
  if (marked) PostMessageW(hwnd, WM_PAINT, 0, 0);
  return TRUE;
}

BOOL UpdateWindow(HWND hwnd) {
  RECT client{};
  if (!GetClientRect(hwnd, &client)) return FALSE;
  GdiTables& t = gdiTables();
  bool marked;
  {
    std::lock_guard<std::mutex> lock(t.lock);
    marked = t.invalid.count(hwnd) != 0;
  }
  // Sent after the lock is released: the window procedure may run on this thread and call
  // BeginPaint, which takes the same lock. The mark is not cleared here, so a handler that skips
  // BeginPaint leaves the window marked and later InvalidateRect calls post nothing.
  if (marked) SendMessageW(hwnd, WM_PAINT, 0, 0);
  return TRUE;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* paint) {
  RECT client{};
  if (!paint || !GetClientRect(hwnd, &client)) return nullptr;
  {
    GdiTables& t = gdiTables();
    std::lock_guard<std::mutex> lock(t.lock);
    // Cleared before painting starts, so an InvalidateRect during the painting marks the window
    // again and posts another WM_PAINT. The block ends before GetDC, which takes the lock itself.
    t.invalid.erase(hwnd);
  }
  *paint = PAINTSTRUCT{};
  paint->hdc = GetDC(hwnd);
  paint->rcPaint = client;
  return paint->hdc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint) {
  if (!paint || !paint->hdc) return FALSE;
  // The window must be the one given to BeginPaint; ReleaseDC refuses any other and the DC stays
  // open.
  return ReleaseDC(hwnd, paint->hdc) ? TRUE : FALSE;
}

namespace compat {
namespace vdev {

int gdiObjectCount() {
  GdiTables& t = gdiTables();
  std::lock_guard<std::mutex> lock(t.lock);
  // Stock objects and paint marks are not counted, as neither lives in these three tables.
  return static_cast<int>(t.dcs.size() + t.bitmaps.size() + t.pens.size());
}

}  // namespace vdev
}  // namespace compat
