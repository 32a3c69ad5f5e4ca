// Deblocking speed per macroblock (1e9 / items_per_second is the time per
// macroblock in ns):
// - a whole CIF picture coded as I picture (the heaviest case: bS 4 on
//   every macroblock edge, 3 inside), filtered across slices (idc 0) at two
//   QPs;
// - a 720p P picture of made-up macroblock records (skips, inter
//   partitions with and without coefficients, some intra macroblocks) over
//   a smooth textured picture, as a camera stream at QP 26 gives them; this
//   one runs the boundary strengths and the per-macroblock driver too.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuDeblocking.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/tests/IntraPictureDriver.h"

namespace {

// Only luma gets a pattern; both chroma planes keep the flat value 128 from the constructor.
std::vector<uint8_t> DeblockBenchFrame(int32_t iWidth, int32_t iHeight) {
  std::vector<uint8_t> vFrame(static_cast<size_t>(iWidth * iHeight * 3 / 2), 128);
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t x = 0; x < iWidth; ++x) {
      // Waves of up to 60 around 128 plus a checkerboard of 8x8 squares that adds 0 or 16: (8, 0)
      // gets 16 and (8, 8) gets 0. The sum stays within 68 to 204, so the mask below never wraps a
      // value.
      const double dValue = 128 + 60 * std::sin(x * 0.05) * std::cos(y * 0.07) + ((x ^ y) & 8) * 2;
      vFrame[static_cast<size_t>(y * iWidth + x)] = static_cast<uint8_t>(std::lround(dValue) & 255);
    }
  }
  return vFrame;
}

// Argument: QP.
void BM_DeblockCifPicture(benchmark::State& state) {
  h264enc_test::IntraPictureSettings sSettings;
  sSettings.iWidth = 352;
  sSettings.iHeight = 288;
  sSettings.iQp = static_cast<int32_t>(state.range(0));
  sSettings.iLoopFilterDisableIdc = 0;
  h264enc_test::IntraPictureDriver cDriver(sSettings);
  std::vector<uint8_t> vStream;
  // One encode fills the macroblock records and the reconstructed picture that the filter works
  // from; the stream itself is not used.
  if (!cDriver.ok() || cDriver.Encode(DeblockBenchFrame(352, 288), &vStream) != 0) {
    state.SkipWithError("encoder set-up failed");
    return;
  }
  RivuEnc::SEncPicture* pRecon = cDriver.layer()->pDecPic;
  std::vector<uint8_t> vOriginal[3];
  std::vector<uint8_t> vCopy[3];
  uint8_t* pPlanes[3];
  for (int32_t p = 0; p < 3; ++p) {
    // Whole strides are copied, not just the visible width, so the picture's own strides stay
    // valid for the copies.
    const size_t uiBytes = static_cast<size_t>(p == 0 ? 288 : 144) * pRecon->iStrides[p];
    vOriginal[p].assign(pRecon->pPlanes[p], pRecon->pPlanes[p] + uiBytes);
    vCopy[p] = vOriginal[p];
    pPlanes[p] = vCopy[p].data();
  }
  for (auto _ : state) {
    // The filter works in place, so each pass needs the unfiltered samples back, or it would run
    // over edges already smoothed. The restore is kept out of the timing.
    state.PauseTiming();
    for (int32_t p = 0; p < 3; ++p) std::memcpy(vCopy[p].data(), vOriginal[p].data(), vOriginal[p].size());
    state.ResumeTiming();
    // Samples come from the copies, while the macroblock data still comes from the driver's layer,
    // so the driver must outlive the loop.
    RivuEnc::RivuLoopFilterPlanesForTest(cDriver.layer(), cDriver.context()->pFuncList, pPlanes, pRecon->iStrides);
    benchmark::DoNotOptimize(vCopy[0].data());
  }
  // 22 by 18 macroblocks for CIF, hence 396 items per iteration.
  const int32_t iMbs = cDriver.mbWidth() * cDriver.mbHeight();
  state.SetItemsProcessed(state.iterations() * iMbs);
}
BENCHMARK(BM_DeblockCifPicture)->ArgName("qp")->Arg(26)->Arg(36);

// Argument: the macroblock QP.
void BM_DeblockPPicture720p(benchmark::State& state) {
  using namespace RivuEnc;
  // 80 by 45 macroblocks are 1280x720 samples.
  constexpr int32_t kMbW = 80, kMbH = 45, kBorder = 32;
  const int32_t iQp = static_cast<int32_t>(state.range(0));
  SRivuFuncPtrList sFuncs{};
  const uint32_t uiCpu = RivuCommon::RivuCpuFeatureDetect(nullptr);
  // The function list starts zeroed, so both tables must be filled before the per-macroblock
  // driver runs.
  RivuLoopFilterFuncsInit(&sFuncs.sDeblocking, uiCpu);
  RivuClampNonZeroCountInit(&sFuncs.sNonZeroCount, uiCpu);
  std::vector<SMacroblock> vMb(kMbW * kMbH);
  std::vector<SMotionVector> vMv(vMb.size() * 16);
  std::vector<int8_t> vNzc(vMb.size() * 24);
  std::mt19937 cRandom(72);
  for (int32_t i = 0; i < kMbW * kMbH; ++i) {
    SMacroblock& s = vMb[i];
    s = SMacroblock{};
    s.iMbXY = i;
    s.iMbX = static_cast<int16_t>(i % kMbW);
    s.iMbY = static_cast<int16_t>(i / kMbW);
    // The records point into vMv and vNzc, 16 vectors and 24 counts each, so those vectors must
    // not be resized once this loop has run.
    s.sMv = &vMv[static_cast<size_t>(i) * 16];
    s.pNonZeroCount = &vNzc[static_cast<size_t>(i) * 24];
    s.uiLumaQp = static_cast<uint8_t>(iQp);
    s.uiChromaQp = static_cast<uint8_t>(iQp - 1);
    const uint32_t uiKind = cRandom() % 100;
    // Out of 100 draws, 0 to 4 give intra, 5 to 39 skip, 40 to 79 one 16x16 partition and 80 to 99
    // 8x8 partitions.
    s.uiMbType = uiKind < 5 ? MB_TYPE_INTRA16x16
                            : uiKind < 40 ? MB_TYPE_SKIP : uiKind < 80 ? MB_TYPE_16x16 : MB_TYPE_8x8;
    const SMotionVector sBase{static_cast<int16_t>(cRandom() % 9 - 4), static_cast<int16_t>(cRandom() % 9 - 4)};
    for (int32_t b = 0; b < 16; ++b) {
      s.sMv[b] = sBase;
      // In H.264 a vector difference of four quarter samples or more gives a boundary strength of
      // at least 1. Adding 5 to about half the blocks therefore creates edges to filter inside 8x8
      // macroblocks.
      if (s.uiMbType == MB_TYPE_8x8 && (cRandom() & 1)) s.sMv[b].iMvX = static_cast<int16_t>(s.sMv[b].iMvX + 5);
    }
    for (int32_t b = 0; b < 24; ++b) {
      // About 35% of the blocks draw a count from 0 to 4, and a fifth of those draw 0, so some 28%
      // end up with coefficients.
      s.pNonZeroCount[b] = (s.uiMbType != MB_TYPE_SKIP && cRandom() % 100 < 35) ? static_cast<int8_t>(cRandom() % 5) : 0;
    }
  }
  // Luma has 32 samples of border on each side and chroma 16, which gives strides of 1344 and 672
  // and heights of 784 and 392 rows.
  const int32_t iStride[3] = {16 * kMbW + 2 * kBorder, 8 * kMbW + kBorder, 8 * kMbW + kBorder};
  const int32_t iRows[3] = {16 * kMbH + 2 * kBorder, 8 * kMbH + kBorder, 8 * kMbH + kBorder};
  std::vector<uint8_t> vOriginal[3], vCopy[3];
  uint8_t* pOrigin[3];
  for (int32_t p = 0; p < 3; ++p) {
    vOriginal[p].resize(static_cast<size_t>(iStride[p]) * iRows[p]);
    for (size_t i = 0; i < vOriginal[p].size(); ++i) {
      const int32_t x = static_cast<int32_t>(i % iStride[p]), y = static_cast<int32_t>(i / iStride[p]);
      const double dValue = 128 + 50 * std::sin(x * 0.03 + p) * std::cos(y * 0.05) + static_cast<int32_t>(cRandom() % 5);
      vOriginal[p][i] = static_cast<uint8_t>(std::lround(dValue) & 255);
    }
    vCopy[p] = vOriginal[p];
    const int32_t iB = p == 0 ? kBorder : kBorder / 2;
    // Origin of the visible picture past the top and left borders; for luma that is 32 * 1344 + 32
    // = 43040 bytes in.
    pOrigin[p] = vCopy[p].data() + static_cast<size_t>(iB) * iStride[p] + iB;
  }
  SLoopFilterCtx sCtx{};
  for (int32_t p = 0; p < 3; ++p) sCtx.iPlaneStride[p] = iStride[p];
  // Records lie in raster order, so the macroblock above is 80 entries back.
  sCtx.iMbStride = kMbW;
  for (auto _ : state) {
    state.PauseTiming();
    for (int32_t p = 0; p < 3; ++p) std::memcpy(vCopy[p].data(), vOriginal[p].data(), vOriginal[p].size());
    state.ResumeTiming();
    // Raster order matters: each macroblock filters its left and top edges against neighbours that
    // have already been through the filter.
    for (SMacroblock& s : vMb) {
      // For the macroblock at (2, 1) the luma offset is 32 + 16 * 1344 = 21536.
      sCtx.pPlane[0] = pOrigin[0] + 16 * s.iMbX + static_cast<ptrdiff_t>(16 * s.iMbY) * iStride[0];
      sCtx.pPlane[1] = pOrigin[1] + 8 * s.iMbX + static_cast<ptrdiff_t>(8 * s.iMbY) * iStride[1];
      sCtx.pPlane[2] = pOrigin[2] + 8 * s.iMbX + static_cast<ptrdiff_t>(8 * s.iMbY) * iStride[2];
      RivuLoopFilterMb(&sFuncs, &s, &sCtx);
    }
    benchmark::DoNotOptimize(vCopy[0].data());
  }
  state.SetItemsProcessed(state.iterations() * kMbW * kMbH);
}
BENCHMARK(BM_DeblockPPicture720p)->ArgName("qp")->Arg(26)->Arg(36);

}  // namespace
