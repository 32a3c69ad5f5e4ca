// Cost per call of the inter-prediction, border-expansion and
// variance-analysis slots, level by level (0 portable, 1 SSE2, 2 SSSE3,
// 3 AVX2 with the levels below it); a level the processor lacks is skipped.

#include <benchmark/benchmark.h>

#include <vector>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/encoder/RivuExpandPicture.h"
#include "h264enc/encoder/RivuMotionCompensation.h"
#include "h264enc/processing/RivuVaaCalculation.h"

namespace {

using namespace RivuCommon;

// The flags are written even when the answer is false, so a caller must test the result before it
// fills a table and calls through it. iLevel indexes both arrays unchecked and has to be 0 to 3.
bool InterpBenchFlags(int64_t iLevel, uint32_t* pFlags) {
  const uint32_t kLevels[4] = {0, RIVU_CPU_SSE2, RIVU_CPU_SSE2 | RIVU_CPU_SSSE3,
                               RIVU_CPU_SSE2 | RIVU_CPU_SSSE3 | RIVU_CPU_SSE41 | RIVU_CPU_AVX2};
  // The builtin returns an int that need only be nonzero, and a braced bool list refuses a
  // run-time int, hence the comparisons with 0.
  const bool bPresent[4] = {true, __builtin_cpu_supports("sse2") != 0, __builtin_cpu_supports("ssse3") != 0,
                            __builtin_cpu_supports("avx2") != 0};
  *pFlags = kLevels[iLevel];
  return bPresent[iLevel];
}

// Holds 160x128 samples with the block at column 48, row 48, so a filter reaching past the block
// stays inside the buffer. With the H.264 six-tap filter, two samples before and three after, a
// 17-row block reads rows 46 to 67.
struct SInterpBenchPlane {
  static constexpr int32_t kStride = 160;
  std::vector<uint8_t> v = std::vector<uint8_t>(kStride * 128);
  SInterpBenchPlane() {
    // A fixed multiplicative hash rather than a random source, so every level reads the same
    // texture: v[0] is 0, v[1] is 187 and v[2] is 119.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  }
  const uint8_t* Origin() const { return v.data() + 48 * kStride + 48; }
};

// Arguments: level, quarter position (mvx * 4 + mvy), block width, height.
void BM_InterpLumaPred(benchmark::State& state) {
  uint32_t uiFlags = 0;
  // Leaving here keeps the loop from being entered, so no instruction the processor lacks is
  // executed.
  if (!InterpBenchFlags(state.range(0), &uiFlags)) return state.SkipWithError("level not on this processor");
  RivuEnc::SInterpFuncs sFuncs{};
  RivuEnc::RivuInterpFuncsInit(&sFuncs, uiFlags);
  SInterpBenchPlane sPlane;
  alignas(16) uint8_t aDst[16 * 16];
  // Undoes the packing of the position argument: 11 gives mvx 2 and mvy 3, 8 gives mvx 2 and mvy
  // 0.
  const auto iMvX = static_cast<int16_t>(state.range(1) >> 2), iMvY = static_cast<int16_t>(state.range(1) & 3);
  const auto iW = static_cast<int32_t>(state.range(2)), iH = static_cast<int32_t>(state.range(3));
  for (auto _ : state) {
    sFuncs.pfLumaPred(sPlane.Origin(), SInterpBenchPlane::kStride, aDst, 16, iMvX, iMvY, iW, iH);
    benchmark::ClobberMemory();
  }
}
// The products add up: 4 levels by 6 positions for 16x16, then 4 by 2 positions by 2 widths by 2
// heights for the small blocks, 24 + 32 = 56 runs.
BENCHMARK(BM_InterpLumaPred)
    ->ArgNames({"level", "pos", "w", "h"})
    ->ArgsProduct({{0, 1, 2, 3}, {0, 2, 5, 8, 10, 11}, {16}, {16}})
    ->ArgsProduct({{0, 1, 2, 3}, {5, 10}, {8, 4}, {8, 4}});

// Arguments: level, width (8 or 4); a fraction of (3, 5).
void BM_InterpChromaPred(benchmark::State& state) {
  uint32_t uiFlags = 0;
  if (!InterpBenchFlags(state.range(0), &uiFlags)) return state.SkipWithError("level not on this processor");
  RivuEnc::SInterpFuncs sFuncs{};
  RivuEnc::RivuInterpFuncsInit(&sFuncs, uiFlags);
  SInterpBenchPlane sPlane;
  uint8_t aDst[8 * 8];
  const auto iW = static_cast<int32_t>(state.range(1));
  for (auto _ : state) {
    // iW serves as width and height, so the blocks are 8x8 and 4x4, both written with stride 8.
    // The H.264 bilinear weights for (3, 5) are 15, 9, 25 and 15, all nonzero, so no shortcut for
    // a whole-sample position applies.
    sFuncs.pfChromaPred(sPlane.Origin(), SInterpBenchPlane::kStride, aDst, 8, 3, 5, iW, iW);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_InterpChromaPred)->ArgNames({"level", "w"})->ArgsProduct({{0, 1, 2, 3}, {8, 4}});

// Arguments: level, plane (0 horizontal, 1 vertical, 2 centre), width; the
// search planes are 17 or 16 wide and as many high.
void BM_InterpHalfPlane(benchmark::State& state) {
  uint32_t uiFlags = 0;
  if (!InterpBenchFlags(state.range(0), &uiFlags)) return state.SkipWithError("level not on this processor");
  RivuEnc::SInterpFuncs sFuncs{};
  RivuEnc::RivuInterpFuncsInit(&sFuncs, uiFlags);
  const RivuEnc::PLumaHalfFunc pf[3] = {sFuncs.pfLumaHalfHor, sFuncs.pfLumaHalfVer, sFuncs.pfLumaHalfCentre};
  SInterpBenchPlane sPlane;
  // Sized for the largest case, 17 rows at stride 32; the 16-wide case uses the same stride.
  uint8_t aDst[17 * 32];
  const auto iW = static_cast<int32_t>(state.range(2));
  for (auto _ : state) {
    pf[state.range(1)](sPlane.Origin(), SInterpBenchPlane::kStride, aDst, 32, iW, iW);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_InterpHalfPlane)->ArgNames({"level", "plane", "w"})->ArgsProduct({{0, 1, 2, 3}, {0, 1, 2}, {17, 16}});

// Arguments: level (0 or 1); one 1280x720 picture's three planes.
void BM_InterpExpandPicture(benchmark::State& state) {
  uint32_t uiFlags = 0;
  if (!InterpBenchFlags(state.range(0), &uiFlags)) return state.SkipWithError("level not on this processor");
  RivuEnc::SExpandPicFuncs sFuncs{};
  RivuEnc::RivuExpandFuncsInit(&sFuncs, uiFlags);
  // Each stride includes the border on both sides: 32 samples for luma, 16 for chroma. All are
  // multiples of 16, so aligning the first sample aligns the start of every row.
  const int32_t iStrides[3] = {1280 + 64, 640 + 32, 640 + 32};
  // The 16 spare bytes absorb the shift of up to 15 that Aligned may add; without them the bottom
  // right border could run past the end.
  std::vector<uint8_t> vLuma(static_cast<size_t>(iStrides[0]) * (720 + 64) + 16);
  std::vector<uint8_t> vCb(static_cast<size_t>(iStrides[1]) * (360 + 32) + 16), vCr(vCb.size());
  // Rounds up to the next 16-byte boundary. A remainder of 5 moves the pointer by 11, and the
  // outer modulo turns a remainder of 0 into no move instead of 16.
  auto Aligned = [](std::vector<uint8_t>& v, int32_t iOffset) {
    uint8_t* p = v.data() + iOffset;
    return p + ((16 - reinterpret_cast<uintptr_t>(p) % 16) % 16);
  };
  uint8_t* pPlanes[3] = {Aligned(vLuma, 32 * iStrides[0] + 32), Aligned(vCb, 16 * iStrides[1] + 16),
                         Aligned(vCr, 16 * iStrides[2] + 16)};
  for (auto _ : state) {
    RivuEnc::RivuExpandRefPicture(pPlanes, 1280, 720, iStrides, sFuncs.pfExpandLuma, sFuncs.pfExpandChroma);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_InterpExpandPicture)->ArgNames({"level"})->Arg(0)->Arg(1);

// Arguments: level (0 portable, 1 SSE2, 3 AVX2), kernel (0 SAD .. 4 SAD,
// SSD and background); one 1280x720 luma pair.
void BM_VaaStatistics(benchmark::State& state) {
  const bool bAvx2 = state.range(0) == 3;
  // Only the AVX2 row needs a check, as SSE2 belongs to the x86-64 baseline.
  if (bAvx2 && !__builtin_cpu_supports("avx2")) return state.SkipWithError("level not on this processor");
  const RivuVP::PVaaKernelFunc kKernels[3][5] = {
      {&RivuVP::VaaSad, &RivuVP::VaaSadVariance, &RivuVP::VaaSadSsd, &RivuVP::VaaSadBackground,
       &RivuVP::VaaSadSsdBackground},
      {&RivuVP::VaaSad_sse2, &RivuVP::VaaSadVariance_sse2, &RivuVP::VaaSadSsd_sse2, &RivuVP::VaaSadBackground_sse2,
       &RivuVP::VaaSadSsdBackground_sse2},
      {&RivuVP::VaaSad_avx2, &RivuVP::VaaSadVariance_avx2, &RivuVP::VaaSadSsd_avx2, &RivuVP::VaaSadBackground_avx2,
       &RivuVP::VaaSadSsdBackground_avx2}};
  // The table has no SSSE3 row, so level 3 selects row 2 while levels 0 and 1 select their own
  // row.
  const RivuVP::PVaaKernelFunc pfKernel = kKernels[bAvx2 ? 2 : state.range(0)][state.range(1)];
  std::vector<uint8_t> vCur(1280 * 720), vRef(vCur.size());
  for (size_t i = 0; i < vCur.size(); ++i) {
    vCur[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    // The reference differs from the current sample by -3 to 3, modulo 256. At i = 1 the pair is
    // 187 and 185; at i = 0 it is 0 and 253, because the subtraction wraps.
    vRef[i] = static_cast<uint8_t>(vCur[i] + (i % 7) - 3);
  }
  const size_t uiMbs = 80 * 45;
  // One entry per macroblock, 80 * 45 = 3600, or four where the kernel arguments take rows of
  // four. The vectors must not be resized later, since sArgs keeps raw pointers into them.
  std::vector<int32_t> vSad(4 * uiMbs), vDiff(4 * uiMbs), vSum(uiMbs), vSquare(uiMbs), vSsd(uiMbs);
  std::vector<uint8_t> vMad(4 * uiMbs);
  int32_t iTotal = 0;
  RivuVP::SVaaKernelArgs sArgs{vCur.data(),
                               vRef.data(),
                               1280,
                               720,
                               1280,
                               &iTotal,
                               reinterpret_cast<int32_t(*)[4]>(vSad.data()),
                               vSum.data(),
                               vSquare.data(),
                               vSsd.data(),
                               reinterpret_cast<int32_t(*)[4]>(vDiff.data()),
                               reinterpret_cast<uint8_t(*)[4]>(vMad.data())};
  for (auto _ : state) {
    pfKernel(sArgs);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_VaaStatistics)->ArgNames({"level", "kernel"})->ArgsProduct({{0, 1, 3}, {0, 1, 2, 3, 4}});

}  // namespace
