#pragma once

// YUV frames to JPEG pictures: a BT.601 studio-range conversion to packed RGB
// and a libjpeg compressor writing to memory or to a file. Any thread; the
// only shared state is the buffer that holds libjpeg's last error message.

#include <cstdint>

namespace KZVF {

class PictureTool {
 public:
  // Writes width x height x 3 bytes (R, G, B) to rgb. Formats: 6 I420,
  // 9 NV21; any other is read as NV12. Order 2 writes from the end of the
  // buffer backwards (the picture turned by 180 degrees).
  static void yuvToRgb(const uint8_t* yuv, uint8_t* rgb, int32_t width, int32_t height, int32_t fmt,
                       int32_t order);
  // Converts and compresses at quality 100 into *jpegBuf / *jpegSize, as
  // writeJpegToMemory does. False on failure.
  static bool takePicture(const uint8_t* yuv, unsigned char** jpegBuf, int32_t width, int32_t height, int32_t fmt,
                          int32_t order, unsigned long* jpegSize);
  // On entry *jpegBuf / *jpegSize are the caller's buffer and its size (null
  // or 0: libjpeg allocates). On return *jpegSize is the picture's length;
  // when the picture outgrew the buffer, *jpegBuf points to a buffer of
  // libjpeg's that the caller frees with free(). False on a libjpeg error.
  static bool writeJpegToMemory(const uint8_t* rgb, unsigned char** jpegBuf, int32_t width, int32_t height,
                                int32_t quality, unsigned long* jpegSize);
  // False when the file cannot be opened or libjpeg fails.
  static bool saveJpeg(const uint8_t* rgb, const char* path, int32_t width, int32_t height, int32_t quality);
};

}  // namespace KZVF
