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
