// 1080p frames copied into an NV12 surface by the device layer's routines,
// beside libyuv's functions for the same work, and the chroma row routines
// variant by variant beside libyuv's MergeUVPlane.

#include <benchmark/benchmark.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#include <cstdint>
#include <vector>

#include "winnmedia/src/FrameCopy.h"

namespace {

constexpr int kCopyWidth = 1920;
constexpr int kCopyHeight = 1080;
constexpr int kCopyPitch = 2048;         // a driver's padded surface row
constexpr int kCopySurfaceRows = 1088;   // the codec's 16-row alignment

// The product i * 31 alone repeats every 256 bytes, so the added i >> 11 shifts the pattern by one
// after each 2048 bytes: byte 0 is 0, byte 2048 is 1.
std::vector<uint8_t> copyPattern(size_t bytes) {
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
  return out;
}

// Holds the source planes, tightly packed, and one padded surface of 2048 * 1088 * 3 / 2 = 3342336
// bytes. Each benchmark builds it before its timed loop, so filling the buffers is not measured.
struct CopyFrames {
  std::vector<uint8_t> y = copyPattern(size_t(kCopyWidth) * kCopyHeight);
  std::vector<uint8_t> u = copyPattern(size_t(kCopyWidth / 2) * kCopyHeight / 2);
  std::vector<uint8_t> v = copyPattern(size_t(kCopyWidth / 2) * kCopyHeight / 2);
  std::vector<uint8_t> yuy2 = copyPattern(size_t(kCopyWidth) * 2 * kCopyHeight);
  std::vector<uint8_t> surface = std::vector<uint8_t>(size_t(kCopyPitch) * kCopySurfaceRows * 3 / 2);
  // Chroma starts after all 1088 surface rows, not after the 1080 picture rows: at byte 2048 *
  // 1088 = 2228224.
  uint8_t* surfaceUv() { return surface.data() + size_t(kCopyPitch) * kCopySurfaceRows; }
  // The target points into the surface vector, so it is valid only while this object lives and the
  // vector keeps its storage.
  WinNMedia::Nv12Target target() { return {surface.data(), surfaceUv(), kCopyPitch, kCopySurfaceRows}; }
};

void BM_CopyI420ToNv12(benchmark::State& state) {
  CopyFrames f;
  const WinNMedia::CopySource source{f.y.data(), kCopyWidth, f.u.data(), kCopyWidth / 2, f.v.data(), kCopyWidth / 2,
                                     kCopyHeight};
  for (auto _ : state) {
    WinNMedia::CopyI420ToNv12(source, f.target(), kCopyWidth);
    // Lets the surface's address escape, so the compiler cannot drop the copy as unused work.
    benchmark::DoNotOptimize(f.surface.data());
  }
  // NV12 and I420 take 1.5 bytes a pixel, 3110400 a frame. The cast comes first so that the whole
  // product is worked out in 64 bits.
  state.SetBytesProcessed(int64_t(state.iterations()) * kCopyWidth * kCopyHeight * 3 / 2);
}
BENCHMARK(BM_CopyI420ToNv12);

// Uses the same planes, pitches and byte count as the run above, so the two throughputs compare
// directly.
void BM_LibyuvI420ToNV12(benchmark::State& state) {
  CopyFrames f;
  for (auto _ : state) {
    libyuv::I420ToNV12(f.y.data(), kCopyWidth, f.u.data(), kCopyWidth / 2, f.v.data(), kCopyWidth / 2,
                       f.surface.data(), kCopyPitch, f.surfaceUv(), kCopyPitch, kCopyWidth, kCopyHeight);
    benchmark::DoNotOptimize(f.surface.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kCopyWidth * kCopyHeight * 3 / 2);
}
BENCHMARK(BM_LibyuvI420ToNV12);

void BM_CopyYuy2ToNv12(benchmark::State& state) {
  CopyFrames f;
  // YUY2 is one packed plane of 2 bytes a pixel, hence a 3840-byte stride and no second or third
  // plane.
  const WinNMedia::CopySource source{f.yuy2.data(), kCopyWidth * 2, nullptr, 0, nullptr, 0, kCopyHeight};
  for (auto _ : state) {
    WinNMedia::CopyYuy2ToNv12(source, f.target(), kCopyWidth);
    benchmark::DoNotOptimize(f.surface.data());
  }
  // Counts the 4147200 bytes read, not the 3110400 written. The libyuv run counts the same way.
  state.SetBytesProcessed(int64_t(state.iterations()) * kCopyWidth * kCopyHeight * 2);
}
BENCHMARK(BM_CopyYuy2ToNv12);

void BM_LibyuvYUY2ToNV12(benchmark::State& state) {
  CopyFrames f;
  for (auto _ : state) {
    libyuv::YUY2ToNV12(f.yuy2.data(), kCopyWidth * 2, f.surface.data(), kCopyPitch, f.surfaceUv(), kCopyPitch,
                       kCopyWidth, kCopyHeight);
    benchmark::DoNotOptimize(f.surface.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kCopyWidth * kCopyHeight * 2);
}
BENCHMARK(BM_LibyuvYUY2ToNV12);

// Interleaved chroma needs 1920 * 540 = 1036800 bytes. The u plane alone holds 518400, so the
// larger yuy2 buffer supplies it.
void BM_CopyNv12ToNv12(benchmark::State& state) {
  CopyFrames f;
  // The I420 planes' bytes stand in for an NV12 frame's.
  const WinNMedia::CopySource source{f.y.data(), kCopyWidth, f.yuy2.data(), kCopyWidth, nullptr, 0, kCopyHeight};
  for (auto _ : state) {
    WinNMedia::CopyNv12ToNv12(source, f.target(), kCopyWidth);
    benchmark::DoNotOptimize(f.surface.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kCopyWidth * kCopyHeight * 3 / 2);
}
BENCHMARK(BM_CopyNv12ToNv12);

// The chroma of one 1080p frame: 540 rows of 960 pairs.
void mergeRows(benchmark::State& state, WinNMedia::MergeUVRowFunction merge) {
  CopyFrames f;
  for (auto _ : state) {
    for (int row = 0; row < kCopyHeight / 2; ++row) {
      // Source rows advance by 960 bytes and surface rows by 2048, so the surface padding is
      // stepped over and never written by the row offsets.
      merge(&f.u[size_t(row) * kCopyWidth / 2], &f.v[size_t(row) * kCopyWidth / 2],
            f.surfaceUv() + size_t(row) * kCopyPitch, kCopyWidth / 2);
    }
    benchmark::DoNotOptimize(f.surface.data());
  }
  // Counts the interleaved chroma only: 960 pairs * 2 bytes * 540 rows = 1036800.
  state.SetBytesProcessed(int64_t(state.iterations()) * kCopyWidth * kCopyHeight / 2);
}
// Both captures run the same loop with a different row function, so a difference between them
// comes from the row routine.
BENCHMARK_CAPTURE(mergeRows, portable, WinNMedia::MergeUVRowPortable);
BENCHMARK_CAPTURE(mergeRows, sse2, WinNMedia::MergeUVRowSse2);

void BM_LibyuvMergeUVPlane(benchmark::State& state) {
  CopyFrames f;
  for (auto _ : state) {
    libyuv::MergeUVPlane(f.u.data(), kCopyWidth / 2, f.v.data(), kCopyWidth / 2, f.surfaceUv(), kCopyPitch,
                         kCopyWidth / 2, kCopyHeight / 2);
    benchmark::DoNotOptimize(f.surface.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kCopyWidth * kCopyHeight / 2);
}
BENCHMARK(BM_LibyuvMergeUVPlane);

// 540 chroma rows averaged from 1080 YUY2 rows.
void yuy2ChromaRows(benchmark::State& state, WinNMedia::Yuy2ToInterleavedUVRowFunction chroma) {
  CopyFrames f;
  const size_t stride = size_t(kCopyWidth) * 2;
  for (auto _ : state) {
    for (int row = 0; row < kCopyHeight / 2; ++row) {
      // One chroma row takes two source rows, so the start moves by two strides: row 539 reads
      // picture rows 1078 and 1079.
      const uint8_t* src = &f.yuy2[stride * 2 * row];
      chroma(src, src + stride, f.surfaceUv() + size_t(row) * kCopyPitch, kCopyWidth / 2);
    }
    benchmark::DoNotOptimize(f.surface.data());
  }
  // Both source rows are counted in full although only their chroma is written, which keeps the
  // figure on the same base as the whole YUY2 conversions.
  state.SetBytesProcessed(int64_t(state.iterations()) * kCopyWidth * kCopyHeight * 2);
}
BENCHMARK_CAPTURE(yuy2ChromaRows, portable, WinNMedia::Yuy2ToInterleavedUVRowPortable);
BENCHMARK_CAPTURE(yuy2ChromaRows, sse2, WinNMedia::Yuy2ToInterleavedUVRowSse2);

}  // namespace
