// Screen content: encoding speed of a scrolling page through the wrapper
// (usage mode 4), the block-feature index of one reference picture, and the
// line searches of the function table against their portable forms.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "h264enc/common/RivuMemoryAlign.h"
#include "h264enc/common/RivuCpu.h"
#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuPicture.h"
#include "h264enc/encoder/RivuScreenFeatureSearch.h"
#include "h264enc/encoder/RivuScreenSearch.h"
#include "h264enc/wrapper/LumoEncoder.h"

namespace {

constexpr int32_t kScrollRowsPerFrame = 7;

// A page of text-like strokes on white, taller than the picture: picture i
// shows rows 7i.. of it (a still first picture, then a steady scroll).
std::vector<uint8_t> ScreenBenchPage(int32_t iWidth, int32_t iRows) {
  std::vector<uint8_t> vPage(static_cast<size_t>(iWidth) * iRows, 235);
  std::mt19937 cRandom(3);
  for (int32_t y = 0; y + 16 <= iRows; y += 20) {
    for (int32_t x = 8; x + 8 <= iWidth; x += 9) {
      const uint32_t uiGlyph = cRandom();
      if ((uiGlyph & 7) == 0) continue;  // a space
      for (int32_t r = 0; r < 12; ++r) {
        for (int32_t c = 0; c < 7; ++c) {
          if ((uiGlyph >> ((r * 7 + c) % 29)) & 1) vPage[static_cast<size_t>(y + r) * iWidth + x + c] = 20;
        }
      }
    }
  }
  return vPage;
}

void BM_ScreenScrollEncode(benchmark::State& state) {
  const int32_t iWidth = static_cast<int32_t>(state.range(0));
  const int32_t iHeight = static_cast<int32_t>(state.range(1));
  constexpr int32_t kFrames = 16;
  const std::vector<uint8_t> vPage = ScreenBenchPage(iWidth, iHeight + kScrollRowsPerFrame * kFrames);
  std::vector<std::vector<uint8_t>> vFrames;
  for (int32_t i = 0; i < kFrames; ++i) {
    std::vector<uint8_t> vFrame(static_cast<size_t>(iWidth) * iHeight * 3 / 2, 128);
    const size_t uiStart = static_cast<size_t>(i) * kScrollRowsPerFrame * iWidth;
    std::copy(vPage.begin() + uiStart, vPage.begin() + uiStart + static_cast<size_t>(iWidth) * iHeight,
              vFrame.begin());
    vFrames.push_back(std::move(vFrame));
  }
  LumoEncoderParams sParams{};
  sParams.uiLayerCount = 1;
  sParams.uiThreadCount = 1;
  sParams.iUsageMode = 4;
  sParams.uiWidth = static_cast<uint16_t>(iWidth);
  sParams.uiHeight = static_cast<uint16_t>(iHeight);
  sParams.iBitrates[0] = 1500000;
  sParams.dFrameRates[0] = 10.0;
  const LumoEncoderOps* pOps = lumo_encoder_ops();
  std::vector<uint8_t> vOutput(static_cast<size_t>(iWidth * iHeight * 2));
  int64_t iFrames = 0;
  for (auto _ : state) {
    // Every pass codes the whole sequence from its IDR picture.
    state.PauseTiming();
    void* pHandle = nullptr;
    if (pOps->pfCreate(&pHandle, &sParams, nullptr) != 0) {
      state.SkipWithError("create failed");
      return;
    }
    state.ResumeTiming();
    for (int32_t i = 0; i < kFrames; ++i) {
      std::vector<uint8_t>& vFrame = vFrames[static_cast<size_t>(i)];
      LumoPicture sPic{iWidth, iHeight, iWidth, 0, vFrame.data(), vFrame.data() + iWidth * iHeight,
                       vFrame.data() + iWidth * iHeight * 5 / 4};
      int32_t iLength = 0;
      LumoFrameInfo sInfo{};
      pOps->pfEncode(pHandle, &sPic, vOutput.data(), &iLength, &sInfo, static_cast<int32_t>(vOutput.size()));
      benchmark::DoNotOptimize(iLength);
    }
    iFrames += kFrames;
    state.PauseTiming();
    pOps->pfClose(&pHandle);
    state.ResumeTiming();
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(iFrames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScreenScrollEncode)->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();

// The index of one reference picture (features, lists, levels).
void BM_ScreenFeatureIndex(benchmark::State& state) {
  const int32_t iWidth = static_cast<int32_t>(state.range(0));
  const int32_t iHeight = static_cast<int32_t>(state.range(1));
  RivuCommon::CMemoryAlign cMa(16);
  RivuEnc::SEncPicture* pPic = RivuEnc::CreatePicture(&cMa, iWidth, iHeight, false, 0);
  const std::vector<uint8_t> vPage = ScreenBenchPage(iWidth, iHeight);
  for (int32_t y = 0; y < iHeight; ++y) {
    std::copy(vPage.begin() + static_cast<size_t>(y) * iWidth, vPage.begin() + static_cast<size_t>(y + 1) * iWidth,
              pPic->pPlanes[0] + static_cast<size_t>(y) * pPic->iStrides[0]);
  }
  RivuEnc::SScreenBlockFeatureStorage* pStorage = RivuEnc::RivuCreateFeatureStorage(&cMa, iWidth, iHeight, 775);
  RivuEnc::SFeatureSearchPreparation* pPrep = RivuEnc::RivuCreateFeaturePreparation(&cMa, iWidth, iHeight, 775);
  for (auto _ : state) {
    RivuEnc::RivuPrepareFeatureSearch(pPic, pPrep->pFeatureOfBlock, pStorage);
    benchmark::DoNotOptimize(pStorage->bFeaturesReady);
  }
  void* pAny = pStorage;
  RivuEnc::RivuDestroyFeatureStorage(&cMa, &pAny);
  pAny = pPrep;
  RivuEnc::RivuDestroyFeaturePreparation(&cMa, &pAny);
  RivuEnc::DestroyPicture(&cMa, &pPic);
}
BENCHMARK(BM_ScreenFeatureIndex)->Args({1280, 720})->Unit(benchmark::kMillisecond);

// One vertical line of 720 displacements; argument 0: block size (8 or 16),
// 1: the table's form (1) or the portable one (0).
void BM_ScreenLineSearch(benchmark::State& state) {
  const int32_t iBlock = static_cast<int32_t>(state.range(0));
  constexpr int32_t kStride = 1280 + 64;
  std::vector<uint8_t> vRef(static_cast<size_t>(kStride) * (720 + 64));
  std::mt19937 cRandom(5);
  for (uint8_t& u : vRef) u = static_cast<uint8_t>(cRandom());
  std::vector<uint16_t> vCosts(8 * 1010 + 1);
  for (size_t i = 0; i < vCosts.size(); ++i) vCosts[i] = static_cast<uint16_t>(i % 61);
  RivuEnc::SRivuFuncPtrList sFuncs{};
  RivuEnc::SRivuSvcCodingParam sParam{};
  sParam.iUsageType = RivuEnc::SCREEN_CONTENT_REAL_TIME;
  RivuEnc::RivuInitFunctionList(&sFuncs, &sParam, state.range(1) != 0 ? RivuCommon::RivuCpuFeatureDetect(nullptr) : 0);
  const uint8_t* pCoRef = vRef.data() + 392 * kStride + 640;
  // The current block sits on a 16-byte boundary as a macroblock does in the
  // encoder: the 16x16 SAD reads it with aligned loads.
  const uint8_t* pEnc = vRef.data() + 20 * kStride + 16;
  for (auto _ : state) {
    int32_t iT = 0;
    benchmark::DoNotOptimize(sFuncs.sScreenSearch.pfVerticalLineSearch(pEnc, kStride, pCoRef, kStride, iBlock, iBlock,
                                                                       -360, 360, vCosts.data() + 4040, 3,
                                                                       UINT32_MAX, &iT));
  }
}
BENCHMARK(BM_ScreenLineSearch)->ArgsProduct({{8, 16}, {0, 1}});

}  // namespace
