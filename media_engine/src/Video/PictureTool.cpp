/*
 * Turns raw YUV frames into JPEG pictures in two steps: a table-driven colour conversion to packed
 * RGB, then a libjpeg run that writes to memory or to an open file. takePicture chains the two
 * through a temporary heap buffer, while writeJpegToMemory and saveJpeg check their arguments and
 * start from ready RGB. Both end up in compressPicture, where libjpeg's fatal errors come back by
 * longjmp and leave as a logged false. The conversion tables are built on first use and only read
 * afterwards.
 */
#include "media_engine/src/Video/PictureTool.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
// jpeglib.h expects size_t and FILE to be declared before it.
#include <jpeglib.h>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"

namespace KZVF {

namespace {

// libjpeg's last message; concurrent failures may overwrite each other.
char g_jpegErrorText[200];

// libjpeg knows only the pub part and hands its address back in info->err. pub must stay the first
// member, because pictureErrorExit casts that address to the whole struct to reach the jump
// buffer.
struct PictureErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf recovery;
};

// libjpeg requires error_exit not to return, and its default handler ends the process. The message
// is formatted before the jump because the recovery branch in compressPicture logs it from the
// shared buffer.
void pictureErrorExit(j_common_ptr info) {
  auto* manager = reinterpret_cast<PictureErrorManager*>(info->err);
  (*info->err->format_message)(info, g_jpegErrorText);
  std::longjmp(manager->recovery, 1);
}

// Nothing is rounded up: luma 235 with neutral chroma 128 gives 1.164383 * 219 = 254.9999, which
// becomes 254.
inline uint8_t pictureClampToByte(double value) {
  // Truncation toward zero first, then the clamp.
  const long v = static_cast<long>(value);
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Everything between setjmp and the longjmp back is plain data: no object
// with a destructor lives on this path.
bool compressPicture(const uint8_t* rgb, int32_t width, int32_t height, int32_t quality, unsigned char** jpegBuf,
              unsigned long* jpegSize, FILE* file) {
  jpeg_compress_struct cinfo;
  PictureErrorManager errorManager;
  cinfo.err = jpeg_std_error(&errorManager.pub);
  errorManager.pub.error_exit = pictureErrorExit;
  // Armed before the first compressor call that can raise an error. The second arrival here, with
  // value 1, releases what the compressor allocated; a FILE stays open for saveJpeg to close.
  if (setjmp(errorManager.recovery)) {
    KZPLAT::log("ME", KZPLAT::kLogError, "write jpeg fail:%s", g_jpegErrorText);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  if (file) {
    jpeg_stdio_dest(&cinfo, file);
  } else {
    jpeg_mem_dest(&cinfo, jpegBuf, jpegSize);
  }
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Reads in_color_space, so the input description comes first, and resets the quantisation
  // tables, so the quality is set after it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t rowStride = static_cast<size_t>(width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + rowStride * cinfo.next_scanline);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

namespace {

// The products of the conversion, each computed once in double precision
// exactly as the per-pixel formula computes it, so that the sums (taken in
// the formula's order) give the same bytes.
struct Bt601Terms {
  double y[256];
  double rv[256];
  double gu[256];
  double gv[256];
  double bu[256];
  Bt601Terms() {
    for (int i = 0; i < 256; ++i) {
      y[i] = 1.164383 * (i - 16);
      rv[i] = 1.596027 * (i - 128);
      gu[i] = 0.391762 * (i - 128);
      gv[i] = 0.812968 * (i - 128);
      bu[i] = 2.017232 * (i - 128);
    }
  }
};

const Bt601Terms& bt601Terms() {
  static const Bt601Terms terms;
  return terms;
}

}  // namespace

void PictureTool::yuvToRgb(const uint8_t* yuv, uint8_t* rgb, int32_t width, int32_t height, int32_t fmt,
                           int32_t order) {
  if (!yuv || !rgb || width <= 0 || height <= 0) return;
  const Bt601Terms& t = bt601Terms();
  const size_t lumaSize = static_cast<size_t>(width) * height;
  const uint8_t* chroma = yuv + lumaSize;
  const size_t chromaWidth = static_cast<size_t>(width) / 2;
  const size_t quarter = chromaWidth * (static_cast<size_t>(height) / 2);
  // Per pixel: where its chroma pair is, and the step between U and V.
  const size_t chromaPitch = fmt == 6 ? chromaWidth : chromaWidth * 2;
  const size_t pairStep = fmt == 6 ? 1 : 2;
  // For a 4 x 4 I420 frame U starts at byte 16 and V at 20; the pixel at row 3, column 2 has c = 1
  // * 2 + 1 = 3. In NV12 the same pixel has c = 1 * 4 + 1 * 2 = 6, so U is byte 22 and V byte 23.
  const uint8_t* uBase = fmt == 6 ? chroma : (fmt == 9 ? chroma + 1 : chroma);
  const uint8_t* vBase = fmt == 6 ? chroma + quarter : (fmt == 9 ? chroma : chroma + 1);
  // Only the order of the pixels is reversed: the three bytes inside each stay R, G, B. In a 2 x 1
  // picture the first pixel then lands in bytes 3 to 5 and the second in 0 to 2.
  const ptrdiff_t step = order == 2 ? -3 : 3;
  uint8_t* out = order == 2 ? rgb + 3 * (lumaSize - 1) : rgb;
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* yRow = yuv + static_cast<size_t>(row) * width;
    const size_t cRow = static_cast<size_t>(row) / 2 * chromaPitch;
    for (int32_t col = 0; col < width; ++col) {
      const size_t c = cRow + static_cast<size_t>(col) / 2 * pairStep;
      const int u = uBase[c], v = vBase[c];
      const double y = t.y[yRow[col]];
      out[0] = pictureClampToByte(y + t.rv[v]);
      out[1] = pictureClampToByte(y - t.gu[u] - t.gv[v]);
      out[2] = pictureClampToByte(y + t.bu[u]);
      out += step;
    }
  }
}

bool PictureTool::takePicture(const uint8_t* yuv, unsigned char** jpegBuf, int32_t width, int32_t height,
                              int32_t fmt, int32_t order, unsigned long* jpegSize) {
  if (!yuv || width <= 0 || height <= 0) return false;
  auto* rgb = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(width) * height * 3));
  if (!rgb) return false;
  const uint64_t start = KZPLAT::currentTimeMs();
  yuvToRgb(yuv, rgb, width, height, fmt, order);
  const uint64_t converted = KZPLAT::currentTimeMs();
  const bool ok = writeJpegToMemory(rgb, jpegBuf, width, height, 100, jpegSize);
  const uint64_t done = KZPLAT::currentTimeMs();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "take a picture: t1=%llu, t2=%llu",
              static_cast<unsigned long long>(converted - start), static_cast<unsigned long long>(done - converted));
  std::free(rgb);
  return ok;
}

bool PictureTool::writeJpegToMemory(const uint8_t* rgb, unsigned char** jpegBuf, int32_t width, int32_t height,
                                    int32_t quality, unsigned long* jpegSize) {
  if (!rgb || !jpegBuf || !jpegSize || width <= 0 || height <= 0) return false;
  return compressPicture(rgb, width, height, quality, jpegBuf, jpegSize, nullptr);
}

bool PictureTool::saveJpeg(const uint8_t* rgb, const char* path, int32_t width, int32_t height, int32_t quality) {
  if (!rgb || !path || width <= 0 || height <= 0) return false;
  FILE* file = std::fopen(path, "wb");
  if (!file) {
    KZPLAT::log("ME", KZPLAT::kLogError, "conld not open file %s", path);
    return false;
  }
  const bool ok = compressPicture(rgb, width, height, quality, nullptr, nullptr, file);
  // libjpeg's stdio destination flushes the stream but does not close it, so it is closed here for
  // both outcomes.
  std::fclose(file);
  return ok;
}

}  // namespace KZVF
