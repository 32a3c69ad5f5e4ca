// Intra-only encoding speed through the wrapper's entry points, one thread,
// fixed QP: every picture an IDR picture with its parameter sets, in frames
// per second.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "h264enc/wrapper/LumoEncoder.h"

namespace {

// Gradients with textured stripes, moving by one sample per frame.
std::vector<uint8_t> WrapperBenchFrame(int32_t iWidth, int32_t iHeight, int32_t iShift) {
  // The whole frame starts at 128 and only luma is written below, so both chroma planes stay
  // neutral grey.
  std::vector<uint8_t> vFrame(static_cast<size_t>(iWidth * iHeight * 3 / 2), 128);
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t x = 0; x < iWidth; ++x) {
      const int32_t xs = x + iShift;
      // The waves span 68 to 188. In odd bands of 32 rows the texture adds 0 or 30, as the masked
      // bit is 0 or 4, so the peak is 218 and the mask below never cuts a value.
      const double dValue =
          128 + 60 * std::sin(xs * 0.05) * std::cos(y * 0.07) + ((y / 32) % 2 ? 30 * ((xs ^ y) & 4) / 4 : 0);
      vFrame[static_cast<size_t>(y * iWidth + x)] = static_cast<uint8_t>(std::lround(dValue) & 255);
    }
  }
  return vFrame;
}

// Arguments: width, height.
void BM_WrapperIntraOnly(benchmark::State& state) {
  const int32_t iWidth = static_cast<int32_t>(state.range(0));
  const int32_t iHeight = static_cast<int32_t>(state.range(1));
  // Value initialisation zeroes the fields that are not set here.
  LumoEncoderParams sParams{};
  sParams.uiLayerCount = 1;
  sParams.uiThreadCount = 1;
  sParams.iUsageMode = 1;
  sParams.uiWidth = static_cast<uint16_t>(iWidth);
  sParams.uiHeight = static_cast<uint16_t>(iHeight);
  sParams.iBitrates[0] = 30;  // fixed QP 30
  sParams.dFrameRates[0] = 30.0;
  sParams.iIntraPeriod = 1;
  const LumoEncoderOps* pOps = lumo_encoder_ops();
  void* pHandle = nullptr;
  if (pOps->pfCreate(&pHandle, &sParams, nullptr) != 0) {
    state.SkipWithError("create failed");
    return;
  }
  std::vector<std::vector<uint8_t>> vFrames;
  // Four frames prepared outside the timed loop are enough, since intra pictures do not depend on
  // the frame before and the jump back to the first costs nothing special.
  for (int32_t i = 0; i < 4; ++i) vFrames.push_back(WrapperBenchFrame(iWidth, iHeight, i));
  // Two bytes per pixel against the one and a half of the raw picture: 460800 against 345600 for
  // 640x360. The size is passed to the encoder as the limit.
  std::vector<uint8_t> vOutput(static_cast<size_t>(iWidth * iHeight * 2));
  int64_t iBytes = 0;
  size_t uiNext = 0;
  for (auto _ : state) {
    std::vector<uint8_t>& vFrame = vFrames[uiNext++ % vFrames.size()];
    // The chroma planes start at 1 and 5/4 times the luma size, for 640x360 at 230400 and 288000.
    LumoPicture sPic{iWidth, iHeight, iWidth, 0, vFrame.data(), vFrame.data() + iWidth * iHeight,
                     vFrame.data() + iWidth * iHeight * 5 / 4};
    // Cleared in each pass, so a call that writes no length is caught by the check below, which
    // looks at the length and not at the return value.
    int32_t iLength = 0;
    LumoFrameInfo sInfo{};
    pOps->pfEncode(pHandle, &sPic, vOutput.data(), &iLength, &sInfo, static_cast<int32_t>(vOutput.size()));
    if (iLength <= 0) {
      state.SkipWithError("encode produced nothing");
      break;
    }
    iBytes += iLength;
  }
  // Reached after a failed encode too, because the loop is left with break and not with return.
  pOps->pfClose(&pHandle);
  state.SetItemsProcessed(state.iterations());
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // The guard avoids a division by zero when no iteration was run.
  state.counters["bytes_per_frame"] =
      state.iterations() > 0 ? static_cast<double>(iBytes) / static_cast<double>(state.iterations()) : 0.0;
}
BENCHMARK(BM_WrapperIntraOnly)->ArgNames({"width", "height"})->Args({640, 360})->Args({1280, 720})->Unit(benchmark::kMillisecond);

}  // namespace
