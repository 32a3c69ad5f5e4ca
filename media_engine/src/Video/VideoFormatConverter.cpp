/*
 * Turns raw camera or screen pictures in several YUV and RGB layouts into one tightly packed I420
 * buffer supplied by the caller. A caller first picks a table row by source format, destination
 * format and variant, then runs it; the row's function pointer carries the choice from one step to
 * the other. The converters share one signature, so each ignores the arguments its format has no
 * use for, and they get their output plane addresses from one helper. Most of the pixel work goes
 * to libyuv, while UYVY and X-first RGB are converted by loops here. Apart from the RGB product
 * tables, filled once on first use, no state is shared between calls.
 */
#include "media_engine/src/Video/VideoFormatConverter.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <mutex>

#include "media_engine/include/MediaSample.h"

namespace KZVF {

// The 64-bit arguments keep the products from overflowing at 32 bits. The 3 / 2 form is exact only
// for even sizes: 4x2 gives 12, but 3x3 gives 13 where packed I420 with rounded-up chroma takes
// 17.
uint64_t packedPictureBytes(int32_t format, uint64_t width, uint64_t height) {
  switch (format) {
    case KZME::kPixelFormatI420:
    case KZME::kPixelFormatNV12:
    case kPixelFormatNV21:
      return width * height * 3 / 2;
    case KZME::kPixelFormatYUY2:
    case kPixelFormatUYVY:
      return width * height * 2;
    case KZME::kPixelFormatRGB24:
      return width * height * 3;
    case KZME::kPixelFormatRGB32:
    case kPixelFormatXRGB32:
    case kPixelFormatRGBX32:
      return width * height * 4;
    default:
      return 0;
  }
}

namespace {

// A view into the caller's output buffer; it owns nothing.
struct I420Planes {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  int32_t yStride;
  int32_t uvStride;
};

// Every converter here depends on this layout. For 5x3 the chroma planes are 3x2, so U starts at
// byte 15, V at 21 and the picture ends at 27. The size of dst is not checked, so it must hold all
// of that.
I420Planes packedI420(uint8_t* dst, int32_t width, int32_t height) {
  const int32_t halfWidth = (width + 1) / 2;
  const int32_t halfHeight = (height + 1) / 2;
  uint8_t* u = dst + size_t(width) * height;
  return {dst, u, u + size_t(halfWidth) * halfHeight, width, halfWidth};
}

bool copyI420(const uint8_t* src, int32_t srcStride, const uint8_t* srcU, int32_t uStride, const uint8_t* srcV,
              int32_t vStride, int32_t width, int32_t height, uint8_t* dst, void*) {
  // The defaults build on each other, so their order matters: the chroma stride comes from the
  // resolved luma stride, and V's address from the resolved U address and stride. With width 5 and
  // nothing else given, the strides become 5, 3 and 3.
  if (srcStride == 0) srcStride = width;
  const int32_t halfHeight = (height + 1) / 2;
  if (uStride == 0) uStride = (srcStride + 1) / 2;
  if (vStride == 0) vStride = uStride;
  if (!srcU) srcU = src + size_t(srcStride) * height;
  if (!srcV) srcV = srcU + size_t(uStride) * halfHeight;
  const I420Planes out = packedI420(dst, width, height);
  return libyuv::I420Copy(src, srcStride, srcU, uStride, srcV, vStride, out.y, out.yStride, out.u, out.uvStride,
                          out.v, out.uvStride, width, height) == 0;
}

bool convertNv12(const uint8_t* src, int32_t srcStride, const uint8_t* srcUV, int32_t uvStride, const uint8_t*,
                 int32_t, int32_t width, int32_t height, uint8_t* dst, void*) {
  if (srcStride == 0) srcStride = width;
  if (!srcUV) srcUV = src + size_t(srcStride) * height;
  if (uvStride == 0) uvStride = srcStride;
  const I420Planes out = packedI420(dst, width, height);
  return libyuv::NV12ToI420(src, srcStride, srcUV, uvStride, out.y, out.yStride, out.u, out.uvStride, out.v,
                            out.uvStride, width, height) == 0;
}

// libyuv names 32-bit formats by little-endian word, so its ARGB is B, G, R, A in memory, the byte
// order of this source format.
bool convertArgb(const uint8_t* src, int32_t srcStride, const uint8_t*, int32_t, const uint8_t*, int32_t,
                 int32_t width, int32_t height, uint8_t* dst, void*) {
  if (srcStride == 0) srcStride = width * 4;
  const I420Planes out = packedI420(dst, width, height);
  return libyuv::ARGBToI420(src, srcStride, out.y, out.yStride, out.u, out.uvStride, out.v, out.uvStride, width,
                            height) == 0;
}

bool convertYuy2(const uint8_t* src, int32_t srcStride, const uint8_t*, int32_t, const uint8_t*, int32_t,
                 int32_t width, int32_t height, uint8_t* dst, void*) {
  if (srcStride == 0) srcStride = width * 2;
  const I420Planes out = packedI420(dst, width, height);
  return libyuv::YUY2ToI420(src, srcStride, out.y, out.yStride, out.u, out.uvStride, out.v, out.uvStride, width,
                            height) == 0;
}

bool convertRgb24(const uint8_t* src, int32_t srcStride, const uint8_t*, int32_t, const uint8_t*, int32_t,
                  int32_t width, int32_t height, uint8_t* dst, void*) {
  if (srcStride == 0) return false;  // a packed row has no default here
  const I420Planes out = packedI420(dst, width, height);
  return libyuv::RGB24ToI420(src, srcStride, out.y, out.yStride, out.u, out.uvStride, out.v, out.uvStride, width,
                             height) == 0;
}

bool convertNv21(const uint8_t* src, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t width,
                 int32_t height, uint8_t* dst, void*) {
  // Packed sources only: the V/U pairs follow the luma plane directly.
  const int32_t pairStride = ((width + 1) / 2) * 2;
  const I420Planes out = packedI420(dst, width, height);
  return libyuv::NV21ToI420(src, width, src + size_t(width) * height, pairStride, out.y, out.yStride, out.u,
                            out.uvStride, out.v, out.uvStride, width, height) == 0;
}

// Source rows must be unpadded, since the stride is not passed on. The called function returns
// silently on bad arguments, but convert() has already refused those, so reaching the end means a
// picture was written.
bool convertXrgb(const uint8_t* src, int32_t, const uint8_t*, int32_t, const uint8_t*, int32_t, int32_t width,
                 int32_t height, uint8_t* dst, void*) {
  convertRgb32ToI420(src, width, height, dst, true);
  return true;
}

bool convertUyvy(const uint8_t* src, int32_t srcStride, const uint8_t*, int32_t, const uint8_t*, int32_t,
                 int32_t width, int32_t height, uint8_t* dst, void*) {
  if (srcStride == 0) srcStride = width * 2;
  const I420Planes out = packedI420(dst, width, height);
  // Rounded up so that an odd width keeps its last column. At width 5 and stride 10 the third pair
  // has U at byte 8 and Y at 9, while V would be byte 10, beyond the row, so the neutral 128 is
  // stored.
  const int32_t pairs = (width + 1) / 2;
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* in = src + size_t(srcStride) * row;
    uint8_t* y = out.y + size_t(out.yStride) * row;
    // Chroma is taken from even rows only; odd rows add luma and leave U and V as the row above
    // set them.
    const bool chromaRow = (row & 1) == 0;
    uint8_t* u = out.u + size_t(out.uvStride) * (row / 2);
    uint8_t* v = out.v + size_t(out.uvStride) * (row / 2);
    for (int32_t i = 0; i < pairs; ++i) {
      const int32_t x = 2 * i;
      y[x] = in[4 * i + 1];
      if (x + 1 < width) y[x + 1] = in[4 * i + 3];
      if (chromaRow) {
        u[i] = in[4 * i];
        // An odd width ends on half a pair: its V lies past the row.
        v[i] = 4 * i + 2 < srcStride ? in[4 * i + 2] : 128;
      }
    }
  }
  return true;
}

// libyuv's ABGR is R, G, B, A in memory, which matches this format's R, G, B, X.
bool convertRgbx(const uint8_t* src, int32_t srcStride, const uint8_t*, int32_t, const uint8_t*, int32_t,
                 int32_t width, int32_t height, uint8_t* dst, void*) {
  if (srcStride == 0) srcStride = width * 4;
  const I420Planes out = packedI420(dst, width, height);
  return libyuv::ABGRToI420(src, srcStride, out.y, out.yStride, out.u, out.uvStride, out.v, out.uvStride, width,
                            height) == 0;
}

// Products v x coefficient for v = 0 .. 255, built once.
struct Rgb32Tables {
  int32_t yr[256], yg[256], yb[256];
  int32_t ur[256], ug[256], ub[256];
  int32_t vr[256], vg[256], vb[256];
};

// call_once makes threads that arrive during the first fill wait for it, so none reads a
// half-built table; afterwards the tables are only read.
const Rgb32Tables& rgb32Tables() {
  static Rgb32Tables tables;
  static std::once_flag built;
  std::call_once(built, [] {
    for (int32_t v = 0; v < 256; ++v) {
      // Coefficients are scaled by 256. Those for Y add up to 220, so white gives (56100 + 128) >>
      // 8 = 219, plus 16 = 235. Those for U and for V each add up to 0, so any grey gives 128.
      tables.yr[v] = 66 * v;
      tables.yg[v] = 129 * v;
      tables.yb[v] = 25 * v;
      tables.ur[v] = -38 * v;
      tables.ug[v] = -74 * v;
      tables.ub[v] = 112 * v;
      tables.vr[v] = 112 * v;
      tables.vg[v] = -94 * v;
      tables.vb[v] = -18 * v;
    }
  });
  return tables;
}

constexpr int32_t kI420 = KZME::kPixelFormatI420;

// Row order is part of the lookup: with no exact variant, the last row of a pair wins, so XRGB32
// falls back to variant 0 and NV12 to variant 1. The end row's null function stops the search and
// must stay last.
const VideoFormatConverter kConversionTable[] = {
    {KZME::kPixelFormatI420, kI420, copyI420, 0},
    {kPixelFormatNV21, kI420, convertNv21, 0},
    {kPixelFormatNV21, kI420, convertNv21, 1},
    {KZME::kPixelFormatNV12, kI420, convertNv12, 0},
    {KZME::kPixelFormatNV12, kI420, convertNv12, 1},
    {kPixelFormatXRGB32, kI420, convertXrgb, 1},
    {kPixelFormatXRGB32, kI420, convertXrgb, 0},
    {KZME::kPixelFormatRGB32, kI420, convertArgb, 0},
    {kPixelFormatUYVY, kI420, convertUyvy, 0},
    {KZME::kPixelFormatYUY2, kI420, convertYuy2, 0},
    {KZME::kPixelFormatRGB24, kI420, convertRgb24, 0},
    {kPixelFormatRGBX32, kI420, convertRgbx, 0},
    {0, 0, nullptr, 0},  // end row
};

}  // namespace

void convertRgb32ToI420(const uint8_t* src, int32_t width, int32_t height, uint8_t* dst, bool xrgbOrder) {
  if (src == nullptr || dst == nullptr || width <= 0 || height <= 0) return;
  const Rgb32Tables& t = rgb32Tables();
  // Byte offsets of red, green and blue within a 4-byte pixel.
  const int r = xrgbOrder ? 1 : 2, g = xrgbOrder ? 2 : 1, b = xrgbOrder ? 3 : 0;
  const I420Planes out = packedI420(dst, width, height);
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* in = src + size_t(width) * 4 * row;
    uint8_t* y = out.y + size_t(out.yStride) * row;
    uint8_t* u = out.u + size_t(out.uvStride) * (row / 2);
    uint8_t* v = out.v + size_t(out.uvStride) * (row / 2);
    for (int32_t x = 0; x < width; ++x) {
      const uint8_t* p = in + 4 * x;
      y[x] = uint8_t(((t.yr[p[r]] + t.yg[p[g]] + t.yb[p[b]] + 128) >> 8) + 16);
      if (((row | x) & 1) == 0) {
        // The sum can be negative and the shift must round down: pure red gives (-9690 + 128) >> 8
        // = -38, so U is 90. Results stay within 16 to 240, so no clamping is needed before the
        // cast.
        u[x / 2] = uint8_t(((t.ur[p[r]] + t.ug[p[g]] + t.ub[p[b]] + 128) >> 8) + 128);
        v[x / 2] = uint8_t(((t.vr[p[r]] + t.vg[p[g]] + t.vb[p[b]] + 128) >> 8) + 128);
      }
    }
  }
}

// Each row of the pair is copied over this object until the variant matches, which is how the
// fallback arises. When no row matches, the object keeps what it held before, so the result must
// be checked before convert() is called.
bool VideoFormatConverter::find(int32_t wantedSrc, int32_t wantedDst, uint8_t wantedVariant) {
  bool found = false;
  for (const VideoFormatConverter* row = kConversionTable; row->function; ++row) {
    if (row->srcFormat != wantedSrc || row->dstFormat != wantedDst) continue;
    *this = *row;
    found = true;
    if (row->variant == wantedVariant) break;
  }
  return found;
}

bool VideoFormatConverter::convert(const uint8_t* src, int32_t srcStride, const uint8_t* srcU, int32_t uStride,
                                   const uint8_t* srcV, int32_t vStride, int32_t width, int32_t height,
                                   uint8_t* dst, void* extra) const {
  // The converters rely on this check and do not repeat it. Null U or V planes pass, as they stand
  // for defaults.
  if (!function || !src || !dst || width <= 0 || height <= 0) return false;
  return function(src, srcStride, srcU, uStride, srcV, vStride, width, height, dst, extra);
}

}  // namespace KZVF
