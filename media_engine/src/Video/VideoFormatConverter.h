#pragma once

#include <cstdint>

namespace KZVF {

// Bytes of a packed I420 picture: the luma plane, then U, then V, chroma at
// half the size rounded up (so odd sizes keep their last column and row).
inline uint32_t packedI420Size(uint32_t width, uint32_t height) {
  const uint64_t chroma = uint64_t((width + 1) / 2) * ((height + 1) / 2);
  const uint64_t size = uint64_t(width) * height + 2 * chroma;
  return size > UINT32_MAX ? 0 : uint32_t(size);
}

// Pixel format codes of the video parameters beyond those the sample header
// names.
constexpr int32_t kPixelFormatXRGB32 = 2;  // bytes X, R, G, B
constexpr int32_t kPixelFormatUYVY = 5;    // U Y0 V Y1
constexpr int32_t kPixelFormatNV21 = 9;    // Y plane, interleaved V U plane
constexpr int32_t kPixelFormatRGBX32 = 12;  // bytes R, G, B, X

// Bytes of a packed picture of an even-sized frame in one of the raw formats
// the converter reads (I420, NV12, NV21, YUY2, UYVY, RGB24 and the 32-bit
// RGB orders); 0 for any other format.
uint64_t packedPictureBytes(int32_t format, uint64_t width, uint64_t height);

// 32-bit RGB without row padding (stride = width x 4) to packed I420 with
// BT.601 studio-range integer tables: Y for every pixel, U and V from the
// pixel at each even row and column. R, G, B are bytes 1, 2, 3 of a pixel
// with `xrgbOrder`, else bytes 2, 1, 0. Any thread.
void convertRgb32ToI420(const uint8_t* src, int32_t width, int32_t height, uint8_t* dst, bool xrgbOrder);

// The table of conversions to packed I420 (luma stride = width, chroma
// stride = (width + 1) / 2, U behind the luma plane, V behind U). A zero
// stride or a null U or V plane means the default of the source format.
// The table is constant; any thread.
class VideoFormatConverter {
 public:
  using Function = bool (*)(const uint8_t* src, int32_t srcStride, const uint8_t* srcU, int32_t uStride,
                            const uint8_t* srcV, int32_t vStride, int32_t width, int32_t height, uint8_t* dst,
                            void* extra);

  // Looks up (source, destination, variant); a missing variant falls back to
  // the last row of the same pair. False when the pair has no row.
  bool find(int32_t srcFormat, int32_t dstFormat, uint8_t variant);
  // Runs the found conversion; false when nothing was found, for a size
  // that is not positive, or when the conversion fails.
  bool convert(const uint8_t* src, int32_t srcStride, const uint8_t* srcU, int32_t uStride, const uint8_t* srcV,
               int32_t vStride, int32_t width, int32_t height, uint8_t* dst, void* extra = nullptr) const;

  int32_t srcFormat = 0;
  int32_t dstFormat = 0;
  Function function = nullptr;
  uint8_t variant = 0;
};

}  // namespace KZVF
