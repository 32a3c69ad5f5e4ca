// 1080p texture uploads of the pixel-shader processor, row by row as it does
// them, beside libyuv's whole-plane functions for the same work, and the GDI
// drawer's frame into a 1280 x 720 window.

#include <benchmark/benchmark.h>
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>

#include <vector>

#include "compat/src/D3D9.h"
#include "compat/src/RenderWindows.h"
#include "winnmedia/src/CpuFeatures.h"
#include "winnmedia/src/GdiVideoDrawer.h"
#include "winnmedia/src/VideoRows.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// Texture rows as the device lays them out (pitch a multiple of 64).
constexpr int kPitchXrgb = kWidth * 4;
// The three pitches, 7680, 1920 and 960, are 120, 30 and 15 times 64, so at this width the rows
// carry no padding.
constexpr int kPitchL8 = kWidth;
constexpr int kPitchHalf = kWidth / 2;

// The cast keeps the low 8 bits: byte 9 is 279 - 256 = 23. The shifted term keeps the 256-byte
// blocks from being the same throughout the buffer.
std::vector<uint8_t> pattern(size_t bytes) {
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
  return out;
}

// Takes the row function as a parameter, so the variants share buffers, loop and byte count.
// Allocation and filling stay outside the timed loop.
void rgb24Rows(benchmark::State& state, WinNMedia::Rgb24RowFunction convert) {
  const std::vector<uint8_t> src = pattern(size_t(kWidth) * kHeight * 3);
  std::vector<uint8_t> dst(size_t(kPitchXrgb) * kHeight);
  for (auto _ : state) {
    // Source rows are 5760 bytes apart at 3 bytes a pixel, and target rows 7680 apart at 4.
    for (int y = 0; y < kHeight; ++y) convert(&src[size_t(y) * kWidth * 3], &dst[size_t(y) * kPitchXrgb], kWidth);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}

// The check must come before the first converted row, since SSSE3 instructions fault on a
// processor that lacks them. SkipWithError does not leave the function, so the return is needed as
// well.
void BM_Rgb24RowsSsse3(benchmark::State& state) {
  if (!WinNMedia::CpuHasSSSE3()) {
    state.SkipWithError("no SSSE3");
    return;
  }
  rgb24Rows(state, WinNMedia::Rgb24ToXrgbRowSsse3);
}
BENCHMARK(BM_Rgb24RowsSsse3);

void BM_Rgb24RowsPortable(benchmark::State& state) { rgb24Rows(state, WinNMedia::Rgb24ToXrgbRowPortable); }
BENCHMARK(BM_Rgb24RowsPortable);

// One call for the whole frame with the same strides as the row loop, so the difference includes
// the cost of calling row by row.
void BM_Rgb24LibyuvRGB24ToARGB(benchmark::State& state) {
  const std::vector<uint8_t> src = pattern(size_t(kWidth) * kHeight * 3);
  std::vector<uint8_t> dst(size_t(kPitchXrgb) * kHeight);
  for (auto _ : state) {
    libyuv::RGB24ToARGB(src.data(), kWidth * 3, dst.data(), kPitchXrgb, kWidth, kHeight);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 3);
}
BENCHMARK(BM_Rgb24LibyuvRGB24ToARGB);

// Splits 540 rows of 960 UV pairs into two planes of 518400 bytes each.
void BM_Nv12ChromaSplitRows(benchmark::State& state) {
  const std::vector<uint8_t> uv = pattern(size_t(kWidth) * kHeight / 2);
  std::vector<uint8_t> u(size_t(kPitchHalf) * kHeight / 2);
  std::vector<uint8_t> v(u.size());
  for (auto _ : state) {
    for (int y = 0; y < kHeight / 2; ++y) {
      // The source moves 1920 bytes a row and each target 960. The count passed is in pairs, not
      // bytes.
      WinNMedia::SplitUvRow(&uv[size_t(y) * kWidth], &u[size_t(y) * kPitchHalf], &v[size_t(y) * kPitchHalf],
                            kWidth / 2);
    }
    benchmark::DoNotOptimize(u.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight / 2);
}
BENCHMARK(BM_Nv12ChromaSplitRows);

void BM_Nv12LibyuvSplitUVPlane(benchmark::State& state) {
  const std::vector<uint8_t> uv = pattern(size_t(kWidth) * kHeight / 2);
  std::vector<uint8_t> u(size_t(kPitchHalf) * kHeight / 2);
  std::vector<uint8_t> v(u.size());
  for (auto _ : state) {
    libyuv::SplitUVPlane(uv.data(), kWidth, u.data(), kPitchHalf, v.data(), kPitchHalf, kWidth / 2, kHeight / 2);
    benchmark::DoNotOptimize(u.data());
  }
  // Counts the interleaved input once, 1036800 bytes, as the row version does.
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight / 2);
}
BENCHMARK(BM_Nv12LibyuvSplitUVPlane);

// Turns packed 4:2:2 into three 4:2:0 planes: each source row gives a luma row, and two source
// rows share one chroma row.
void BM_Yuy2AsPlanesRows(benchmark::State& state) {
  const std::vector<uint8_t> src = pattern(size_t(kWidth) * kHeight * 2);
  std::vector<uint8_t> y(size_t(kPitchL8) * kHeight);
  std::vector<uint8_t> u(size_t(kPitchHalf) * kHeight / 2);
  std::vector<uint8_t> v(u.size());
  const int stride = kWidth * 2;
  for (auto _ : state) {
    // Works on pairs of rows, so the height must be even. The last pass, row 1078, writes luma
    // rows 1078 and 1079 and chroma row 539.
    for (int row = 0; row < kHeight; row += 2) {
      const uint8_t* s = &src[size_t(row) * stride];
      WinNMedia::Yuy2LumaRow(s, &y[size_t(row) * kPitchL8], kWidth);
      WinNMedia::Yuy2LumaRow(s + stride, &y[size_t(row + 1) * kPitchL8], kWidth);
      // Gets the stride as well as the row, because the chroma comes from this row and the one
      // below it.
      WinNMedia::Yuy2ChromaRow(s, stride, &u[size_t(row / 2) * kPitchHalf], &v[size_t(row / 2) * kPitchHalf],
                               kWidth / 2);
    }
    benchmark::DoNotOptimize(y.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 2);
}
BENCHMARK(BM_Yuy2AsPlanesRows);

void BM_Yuy2LibyuvYUY2ToI420(benchmark::State& state) {
  const std::vector<uint8_t> src = pattern(size_t(kWidth) * kHeight * 2);
  std::vector<uint8_t> y(size_t(kPitchL8) * kHeight);
  std::vector<uint8_t> u(size_t(kPitchHalf) * kHeight / 2);
  std::vector<uint8_t> v(u.size());
  for (auto _ : state) {
    libyuv::YUY2ToI420(src.data(), kWidth * 2, y.data(), kPitchL8, u.data(), kPitchHalf, v.data(), kPitchHalf, kWidth,
                       kHeight);
    benchmark::DoNotOptimize(y.data());
  }
  // Counts the 2 bytes a pixel read, not the 1.5 written, in line with the row version.
  state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * kHeight * 2);
}
BENCHMARK(BM_Yuy2LibyuvYUY2ToI420);

// Frame and window are both 16:9, so 1920 x 1080 goes into 1280 x 720 at two thirds in each
// direction.
void BM_GdiDrawI420IntoWindow(benchmark::State& state) {
  const std::vector<uint8_t> frame = pattern(size_t(kWidth) * kHeight * 3 / 2);
  HWND window = compat::vdev::createRenderWindow(1280, 720);
  WinNMedia::GdiVideoDrawer drawer;
  // Zeroed first, so the offsets are 0 and the area covers the whole frame once its size is set.
  MFVideoArea area{};
  area.Area.cx = kWidth;
  area.Area.cy = kHeight;
  for (auto _ : state) {
    if (!drawer.Draw(window, MAKEFOURCC('I', '4', '2', '0'), frame.data(), kWidth, kHeight, 0, 0, area)) {
      // A failed draw ends the run through break rather than return, so the window below is still
      // destroyed.
      state.SkipWithError("draw failed");
      break;
    }
  }
  DestroyWindow(window);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GdiDrawI420IntoWindow)->Unit(benchmark::kMillisecond);

}  // namespace
