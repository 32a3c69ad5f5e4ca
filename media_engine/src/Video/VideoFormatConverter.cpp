#include "media_engine/src/Video/VideoFormatConverter.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include "media_engine/include/MediaSample.h"

namespace KZVF {

namespace {

struct I420Planes {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  int32_t yStride;
  int32_t uvStride;
};

I420Planes packedI420(uint8_t* dst, int32_t width, int32_t height) {
  const int32_t halfWidth = (width + 1) / 2;
  const int32_t halfHeight = (height + 1) / 2;
  uint8_t* u = dst + size_t(width) * height;
  return {dst, u, u + size_t(halfWidth) * halfHeight, width, halfWidth};
}

bool copyI420(const uint8_t* src, int32_t srcStride, const uint8_t* srcU, int32_t uStride, const uint8_t* srcV,
              int32_t vStride, int32_t width, int32_t height, uint8_t* dst, void*) {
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

constexpr int32_t kI420 = KZME::kPixelFormatI420;

const VideoFormatConverter kConversionTable[] = {
    {KZME::kPixelFormatI420, kI420, copyI420, 0},
    {KZME::kPixelFormatNV12, kI420, convertNv12, 0},
    {KZME::kPixelFormatNV12, kI420, convertNv12, 1},
    {KZME::kPixelFormatRGB32, kI420, convertArgb, 0},
    {KZME::kPixelFormatYUY2, kI420, convertYuy2, 0},
    {KZME::kPixelFormatRGB24, kI420, convertRgb24, 0},
    {0, 0, nullptr, 0},  // end row
};

}  // namespace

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
  if (!function || !src || !dst || width <= 0 || height <= 0) return false;
  return function(src, srcStride, srcU, uStride, srcV, vStride, width, height, dst, extra);
}

}  // namespace KZVF
