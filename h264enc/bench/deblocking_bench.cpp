// Deblocking speed of a whole CIF picture coded as I picture (the heaviest
// case: bS 4 on every macroblock edge, 3 inside), filtered across slices
// (idc 0) at two QPs; items are macroblocks, so 1e9 / items_per_second is
// the time per macroblock in ns.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "h264enc/encoder/RivuDeblocking.h"
#include "h264enc/tests/IntraPictureDriver.h"

namespace {

std::vector<uint8_t> DeblockBenchFrame(int32_t iWidth, int32_t iHeight) {
  std::vector<uint8_t> vFrame(static_cast<size_t>(iWidth * iHeight * 3 / 2), 128);
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t x = 0; x < iWidth; ++x) {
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
  if (!cDriver.ok() || cDriver.Encode(DeblockBenchFrame(352, 288), &vStream) != 0) {
    state.SkipWithError("encoder set-up failed");
    return;
  }
  RivuEnc::SEncPicture* pRecon = cDriver.layer()->pDecPic;
  std::vector<uint8_t> vOriginal[3];
  std::vector<uint8_t> vCopy[3];
  uint8_t* pPlanes[3];
  for (int32_t p = 0; p < 3; ++p) {
    const size_t uiBytes = static_cast<size_t>(p == 0 ? 288 : 144) * pRecon->iStrides[p];
    vOriginal[p].assign(pRecon->pPlanes[p], pRecon->pPlanes[p] + uiBytes);
    vCopy[p] = vOriginal[p];
    pPlanes[p] = vCopy[p].data();
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (int32_t p = 0; p < 3; ++p) std::memcpy(vCopy[p].data(), vOriginal[p].data(), vOriginal[p].size());
    state.ResumeTiming();
    RivuEnc::RivuLoopFilterPlanesForTest(cDriver.layer(), cDriver.context()->pFuncList, pPlanes, pRecon->iStrides);
    benchmark::DoNotOptimize(vCopy[0].data());
  }
  const int32_t iMbs = cDriver.mbWidth() * cDriver.mbHeight();
  state.SetItemsProcessed(state.iterations() * iMbs);
}
BENCHMARK(BM_DeblockCifPicture)->ArgName("qp")->Arg(26)->Arg(36);

}  // namespace
