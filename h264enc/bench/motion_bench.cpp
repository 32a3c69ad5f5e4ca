// Inter prediction per block size and quarter position class, and the
// motion search of one 16x16 macroblock (start point, diamond, SATD step,
// sub-sample refinement) on a smooth textured picture.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/encoder/RivuExpandPicture.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuMotionEstimation.h"

using namespace RivuEnc;

namespace {

// Shared input of the motion benchmarks: a 256x128 picture with a 32-sample border on each side,
// plus a function table filled with no processor flags, so the portable forms are timed.
struct SMotionBenchPicture {
  static constexpr int32_t kW = 256, kH = 128, kStride = kW + 64;
  std::vector<uint8_t> vBuf = std::vector<uint8_t>(static_cast<size_t>(kStride * (kH + 64)));
  SRivuFuncPtrList sList{};
  SMotionBenchPicture() {
    std::mt19937 rng(3);
    uint8_t* p = Origin();
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        // The sum stays between 28 and 236, so the cast never wraps and the texture stays smooth
        // enough for a search to descend on. The fixed seed repeats the same noise in every run.
        p[y * kStride + x] =
            static_cast<uint8_t>(128 + 60 * std::sin(x * 0.21 + y * 0.05) + 40 * std::cos(y * 0.17) + (rng() % 9));
      }
    }
    // Has to follow the pixel loop, because the border is derived from the finished picture edges.
    RivuExpandPlaneLuma(p, kStride, kW, kH);
    SRivuSvcCodingParam sParam{};
    RivuInitFunctionList(&sList, &sParam, 0);
  }
  uint8_t* Origin() { return vBuf.data() + 32 * kStride + 32; }
};

// Built on first use and then shared by every benchmark here, so a benchmark must treat the
// picture as read-only.
SMotionBenchPicture& MotionBenchPicture() {
  static SMotionBenchPicture s;
  return s;
}

// Args: width, height, mv x, mv y (quarter samples).
void BM_LumaPred(benchmark::State& state) {
  SMotionBenchPicture& s = MotionBenchPicture();
  const int32_t iW = static_cast<int32_t>(state.range(0)), iH = static_cast<int32_t>(state.range(1));
  const int16_t iMvX = static_cast<int16_t>(state.range(2)), iMvY = static_cast<int16_t>(state.range(3));
  alignas(16) uint8_t aDst[16 * 16];
  // Column 40, row 40 leaves room on all sides for the filter taps of a 16x16 block.
  const uint8_t* pSrc = s.Origin() + 40 * s.kStride + 40;
  for (auto _ : state) {
    s.sList.sMc.pfLumaPred(pSrc, s.kStride, aDst, 16, iMvX, iMvY, iW, iH);
    benchmark::DoNotOptimize(aDst);
  }
}
BENCHMARK(BM_LumaPred)
    ->ArgNames({"w", "h", "mvx", "mvy"})
    ->Args({16, 16, 0, 0})
    ->Args({16, 16, 2, 0})
    ->Args({16, 16, 2, 2})
    ->Args({16, 16, 1, 3})
    ->Args({16, 8, 3, 2})
    ->Args({8, 16, 1, 1})
    ->Args({8, 8, 3, 1})
    ->Args({8, 4, 2, 1})
    ->Args({4, 8, 1, 2})
    ->Args({4, 4, 3, 3});

void BM_ChromaPred(benchmark::State& state) {
  SMotionBenchPicture& s = MotionBenchPicture();
  const int32_t iW = static_cast<int32_t>(state.range(0));
  alignas(16) uint8_t aDst[8 * 8];
  const uint8_t* pSrc = s.Origin() + 20 * s.kStride + 20;
  for (auto _ : state) {
    s.sList.sMc.pfChromaPred(pSrc, s.kStride, aDst, 8, 3, 5, iW, iW);
    benchmark::DoNotOptimize(aDst);
  }
}
BENCHMARK(BM_ChromaPred)->Arg(8)->Arg(4)->Arg(2);

// One 16x16 macroblock displaced by a known vector, searched from a zero
// predictor.
void BM_MotionSearch16x16(benchmark::State& state) {
  SMotionBenchPicture& s = MotionBenchPicture();
  // One row of 1297 costs per QP, covering vector differences from -648 to 648 quarter samples,
  // that is 162 whole samples each way.
  std::vector<uint16_t> vCosts(static_cast<size_t>(QP_COUNT * (8 * 162 + 1)));
  RivuBuildMvdCostTable(vCosts.data(), 8 * 162 + 1);
  const uint8_t* pCo = s.Origin() + 48 * s.kStride + 96;
  alignas(16) uint8_t aEnc[16 * 16], aPred[16 * 16];
  // Makes the block to be found. The whole part of the vector (9, 6) goes into the pointer, 2
  // columns and 1 row, and the remainders 1 and 2 are left to the quarter-sample filter.
  s.sList.sMc.pfLumaPred(pCo + 1 * s.kStride + 2, s.kStride, aEnc, 16, 9, 6, 16, 16);
  SMeSearchArea sArea{};
  // Macroblock (6, 3) is the position of pCo, 96 / 16 and 48 / 16, in a picture of 16 by 8
  // macroblocks; the two must change together.
  RivuMeWindow(6, 3, 16, 8, 64, &sArea.sMvWindowMin, &sArea.sMvWindowMax);
  for (auto _ : state) {
    // Fresh and zeroed on each pass, since the search leaves its result here and a second pass
    // would otherwise start from the answer.
    SBlockMotionSearch sMe{};
    // Points at the zero difference of the QP 26 row, so the cost can be indexed with negative and
    // positive differences alike.
    sMe.pMvdCostCentre = vCosts.data() + 4 * 162 + 26 * (8 * 162 + 1);
    sMe.eBlockSize = RivuCommon::BLOCK_16x16;
    sMe.pEncBlock = aEnc;
    sMe.pCoRefBlock = pCo;
    RivuMotionSearchMoving(&s.sList.sSampleCost, &sMe, &sArea, 16, s.kStride, true);
    // Needs the whole-sample result the search has just stored in sMe, so the two calls cannot be
    // swapped.
    RivuSubPelRefine(&s.sList.sSampleCost, &s.sList.sMc, aPred, &sMe, 16, s.kStride, 16, 16, true);
    benchmark::DoNotOptimize(aPred);
  }
}
BENCHMARK(BM_MotionSearch16x16);

}  // namespace
