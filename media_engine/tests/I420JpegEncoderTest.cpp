// The face JPEG encoder: odd and tiny sizes encode without reading past a
// plane (the planes are exact-size heap blocks, so AddressSanitizer sees any
// overread) and decode to the same size with the luma intact.
#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "media_engine/src/AI/I420JpegEncoder.h"

namespace {

// The base must stay the first member: libjpeg keeps only a pointer to it, and decodeErrorExit
// casts that pointer back to reach the jump buffer.
struct DecodeError {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit never returns, so this jumps back to the setjmp in decodeGray,
// which then sees 1.
void decodeErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<DecodeError*>(info->err)->jump, 1); }

// Decodes to gray; false when the codec refuses the data.
bool decodeGray(const unsigned char* data, unsigned long size, int& width, int& height,
                std::vector<uint8_t>& gray) {
  jpeg_decompress_struct info;
  DecodeError error;
  info.err = jpeg_std_error(&error.base);
  error.base.error_exit = decodeErrorExit;
  if (setjmp(error.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, size);
  jpeg_read_header(&info, TRUE);
  // For a YCbCr JPEG, gray output is the Y channel alone, so chroma does not enter the comparison.
  info.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  width = static_cast<int>(info.output_width);
  height = static_cast<int>(info.output_height);
  gray.assign(static_cast<size_t>(width) * height, 0);
  // jpeg_read_scanlines advances output_scanline, which both ends the loop and picks the next row.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = gray.data() + static_cast<size_t>(info.output_scanline) * width;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

TEST(I420JpegEncoder, OddAndTinySizesDecodeWithTheirLuma) {
  const int sizes[][2] = {{160, 133}, {133, 160}, {2, 2}, {3, 17}, {46, 46}};
  KZAI::I420JpegEncoder encoder;
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1];
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    // Separate exact-size planes: a read past any of them is an overflow.
    std::vector<uint8_t> y(static_cast<size_t>(w) * h);
    // Chroma sizes round down: 3x17 gives planes of 1x8, 8 bytes each, so an encoder that rounds
    // up would read past them.
    std::vector<uint8_t> u(static_cast<size_t>(w / 2) * (h / 2), 90);
    std::vector<uint8_t> v(static_cast<size_t>(w / 2) * (h / 2), 160);
    // A diagonal ramp from 40 to 199 that wraps: r = 50, c = 10 gives 40 + 170 % 160 = 50.
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) y[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(40 + (r * 3 + c * 2) % 160);
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    ASSERT_TRUE(encoder.encode(y.data(), u.data(), v.data(), w, h, 100, &jpeg, &jpegSize));
    int dw = 0, dh = 0;
    std::vector<uint8_t> gray;
    const bool decoded = decodeGray(jpeg, jpegSize, dw, dh, gray);
    // The caller owns the buffer; it is freed before the assertion, which would leave the test at
    // once.
    std::free(jpeg);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(dw, w);
    EXPECT_EQ(dh, h);
    double squared = 0;
    for (size_t i = 0; i < y.size(); ++i) squared += (double(gray[i]) - y[i]) * (double(gray[i]) - y[i]);
    const double mse = squared / static_cast<double>(y.size());
    // Identical planes would divide by zero, hence the fixed 99. The 40 dB bound below allows a
    // mean squared error of about 6.5.
    const double psnr = mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
    EXPECT_GT(psnr, 40.0);
  }
}

TEST(I420JpegEncoder, RefusesMissingPlanesAndDegenerateSizes) {
  KZAI::I420JpegEncoder encoder;
  std::vector<uint8_t> plane(64, 128);
  // Non-zero starting values, so that the checks below show that a refusal clears both outputs.
  unsigned char* jpeg = reinterpret_cast<unsigned char*>(1);
  unsigned long jpegSize = 1;
  // Width 1 halves to a chroma width of 0.
  EXPECT_FALSE(encoder.encode(plane.data(), plane.data(), plane.data(), 1, 8, 90, &jpeg, &jpegSize));
  EXPECT_EQ(jpeg, nullptr);
  EXPECT_EQ(jpegSize, 0u);
  EXPECT_FALSE(encoder.encode(plane.data(), nullptr, plane.data(), 8, 8, 90, &jpeg, &jpegSize));
}

}  // namespace
