/*
 * Compresses I420 planes into a JPEG in memory, handing libjpeg the subsampled planes directly in
 * bands of 16 luma and 8 chroma rows. Edges are padded by repeating the last sample, so no row is
 * read past a plane. The band buffer is kept between calls, so one encoder must not run on two
 * threads at once. On success the caller owns the malloc'ed output.
 */
#include "media_engine/src/AI/I420JpegEncoder.h"

#include <cstdio>
#include <cstdlib>
#include <csetjmp>
#include <cstring>

#include <jpeglib.h>

namespace KZAI {

namespace {

struct I420JpegError {
  // Must stay the first member: the exit handler casts libjpeg's pointer to it back to the whole
  // struct.
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void i420JpegErrorExit(j_common_ptr info) {
  // libjpeg does not expect this handler to return, and its default one ends the process.
  std::longjmp(reinterpret_cast<I420JpegError*>(info->err)->jump, 1);
}

void i420JpegSilence(j_common_ptr, int) {}

// One band row: the plane's row (or its last row past the bottom), its last
// sample repeated out to the padded width.
void fillBandRow(uint8_t* dst, int paddedWidth, const uint8_t* plane, int planeWidth, int planeHeight,
                 int row) {
  // Rows are taken as packed, planeWidth bytes apart.
  const uint8_t* src = plane + static_cast<size_t>(row < planeHeight ? row : planeHeight - 1) * planeWidth;
  std::memcpy(dst, src, static_cast<size_t>(planeWidth));
  std::memset(dst + planeWidth, src[planeWidth - 1], static_cast<size_t>(paddedWidth - planeWidth));
}

}  // namespace

bool I420JpegEncoder::encode(const uint8_t* luma, const uint8_t* u, const uint8_t* v, int width, int height,
                             int quality, unsigned char** out, unsigned long* outSize) {
  *out = nullptr;
  *outSize = 0;
  // Below 2 pixels a chroma plane would be empty, with no last sample to repeat.
  if (luma == nullptr || u == nullptr || v == nullptr || width < 2 || height < 2 || width > 65500 ||
      height > 65500) {
    return false;
  }
  const int chromaWidth = width / 2;
  const int chromaHeight = height / 2;
  // Whole 16-pixel blocks: width 101 gives a luma stride of 112 and a chroma stride of 56, filled
  // from 50 samples.
  const int lumaStride = (width + 15) / 16 * 16;
  const int chromaStride = lumaStride / 2;
  const size_t bandSize = static_cast<size_t>(lumaStride) * 16 + static_cast<size_t>(chromaStride) * 8 * 2;
  if (_band.size() < bandSize) _band.resize(bandSize);
  uint8_t* bandY = _band.data();
  uint8_t* bandU = bandY + static_cast<size_t>(lumaStride) * 16;
  uint8_t* bandV = bandU + static_cast<size_t>(chromaStride) * 8;
  JSAMPROW rowsY[16];
  JSAMPROW rowsU[8];
  JSAMPROW rowsV[8];
  for (int r = 0; r < 16; ++r) rowsY[r] = bandY + static_cast<size_t>(r) * lumaStride;
  for (int r = 0; r < 8; ++r) {
    rowsU[r] = bandU + static_cast<size_t>(r) * chromaStride;
    rowsV[r] = bandV + static_cast<size_t>(r) * chromaStride;
  }
  JSAMPARRAY planes[3] = {rowsY, rowsU, rowsV};

  jpeg_compress_struct info;
  I420JpegError error;
  info.err = jpeg_std_error(&error.base);
  error.base.error_exit = i420JpegErrorExit;
  error.base.emit_message = i420JpegSilence;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Errors in the calls below land here. The jump skips destructors, so create no objects that
  // need one after this point.
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_YCbCr;
  jpeg_set_defaults(&info);
  // Set after jpeg_set_defaults, which would reset it.
  info.raw_data_in = TRUE;
#if JPEG_LIB_VERSION >= 70
  // Raw input is already subsampled; the 6.2 interface never resamples it.
  info.do_fancy_downsampling = FALSE;
#endif
  info.comp_info[0].h_samp_factor = 2;
  info.comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    info.comp_info[c].h_samp_factor = 1;
    info.comp_info[c].v_samp_factor = 1;
  }
  jpeg_set_quality(&info, quality, TRUE);
  info.dct_method = JDCT_IFAST;
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // At height 40 the bands start at 0, 16 and 32; the last repeats luma row 39 and chroma row
    // 19.
    const int top = static_cast<int>(info.next_scanline);
    for (int r = 0; r < 16; ++r) fillBandRow(rowsY[r], lumaStride, luma, width, height, top + r);
    for (int r = 0; r < 8; ++r) {
      fillBandRow(rowsU[r], chromaStride, u, chromaWidth, chromaHeight, top / 2 + r);
      fillBandRow(rowsV[r], chromaStride, v, chromaWidth, chromaHeight, top / 2 + r);
    }
    if (jpeg_write_raw_data(&info, planes, 16) != 16) break;
  }
  // Finishing flushes the data and sets buffer and size, so read them only afterwards.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  *out = buffer;
  *outSize = size;
  return size > 0;
}

}  // namespace KZAI
