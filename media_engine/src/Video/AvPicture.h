#pragma once

// Decoded libavcodec pictures to packed I420 (luma stride = width, chroma
// stride = (width + 1) / 2), shared by the software decoders. Holds a
// scaler context for formats other than 8-bit 4:2:0. One thread.

#include <cstdint>

struct AVFrame;
struct SwsContext;

namespace KZVF {

// Whether libavcodec concealed damage in the picture or marked it corrupt:
// what follows it keeps the damage until the next key frame.
bool isDamagedAvPicture(const AVFrame* frame);

class AvPictureCopier {
 public:
  AvPictureCopier() = default;
  ~AvPictureCopier();
  AvPictureCopier(const AvPictureCopier&) = delete;
  AvPictureCopier& operator=(const AvPictureCopier&) = delete;

  // Writes frame into dst (packedI420Size(width, height) bytes): limited-range
  // 8-bit 4:2:0 is copied row by row; any other format (full range, gray,
  // 4:2:2, 4:4:4, high bit depth) is converted by libswscale. False for a frame without planes or
  // a format that cannot be converted.
  bool copy(const AVFrame* frame, uint8_t* dst);

 private:
  SwsContext* _sws = nullptr;
};

}  // namespace KZVF
