// Whole-encoder speed on camera-like video, fixed QP 26: an IDR picture
// then P pictures only, in frames per second, for three presets (camera
// fast: complexity 0 with CAVLC, the wrapper's default; camera full:
// complexity 1 with CABAC as High profile; screen content) on one and on
// four threads.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"

namespace {

// A textured picture panning by iShift samples with a small object moving
// the other way.
std::vector<uint8_t> EncoderFpsFrame(int32_t iWidth, int32_t iHeight, int32_t iShift) {
  // The fill value 128 is what the second chroma plane keeps, as only luma and the first chroma
  // plane are written below.
  std::vector<uint8_t> vFrame(static_cast<size_t>(iWidth * iHeight * 3 / 2), 128);
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t x = 0; x < iWidth; ++x) {
      const int32_t xs = x + iShift;
      // The object is centred at iWidth / 2 - 3 * iShift. At 640x360 and a shift of 2 that is
      // column 314, reaching just under 64 columns and 45 rows to each side.
      const bool bObject = std::abs(x - iWidth / 2 + 3 * iShift) < iWidth / 10 && std::abs(y - iHeight / 2) < iHeight / 8;
      // The object stays within 180 to 220. The background waves between 68 and 188, and every
      // second band of 32 rows adds a 4x4 checkerboard of 0 or 30, so no value leaves the byte
      // range.
      const double dValue = bObject ? 200 + 20 * std::sin(x * 0.3)
                                    : 128 + 60 * std::sin(xs * 0.05) * std::cos(y * 0.07) +
                                          ((y / 32) % 2 ? 30 * ((xs ^ y) & 4) / 4 : 0);
      vFrame[static_cast<size_t>(y * iWidth + x)] = static_cast<uint8_t>(std::lround(dValue) & 255);
    }
  }
  for (int32_t y = 0; y < iHeight / 2; ++y) {
    for (int32_t x = 0; x < iWidth / 2; ++x) {
      // A ramp from 112 to 143 that repeats every 32 samples and moves by half the luma shift,
      // matching the halved chroma resolution.
      vFrame[static_cast<size_t>(iWidth * iHeight + y * iWidth / 2 + x)] = static_cast<uint8_t>(128 + ((x + iShift / 2) % 32) - 16);
    }
  }
  return vFrame;
}

// Arguments: width, height, preset (0 camera fast, 1 camera full, 2 screen
// content), threads.
void BM_EncoderIppp(benchmark::State& state) {
  using namespace RivuEnc;
  const int32_t iWidth = static_cast<int32_t>(state.range(0));
  const int32_t iHeight = static_cast<int32_t>(state.range(1));
  SEncoderExtParam sExt;
  // Defaults come first, as the assignments below replace only some of the fields.
  FillDefaultParams(&sExt);
  sExt.iPicWidth = iWidth;
  sExt.iPicHeight = iHeight;
  // With rate control off, the layer QP set below holds for the whole run.
  sExt.iRCMode = RC_OFF_MODE;
  sExt.fMaxFrameRate = 30.0f;
  const int64_t iPreset = state.range(2);
  sExt.iUsageType = iPreset == 2 ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
  sExt.iComplexityMode = iPreset == 1 ? 1 : 0;
  sExt.uiIntraPeriod = 0;
  sExt.iMultipleThreadIdc = static_cast<int32_t>(state.range(3));
  sExt.sSpatialLayers[0].iVideoWidth = iWidth;
  sExt.sSpatialLayers[0].iVideoHeight = iHeight;
  sExt.sSpatialLayers[0].fFrameRate = 30.0f;
  sExt.sSpatialLayers[0].iLayerQp = 26;
  sExt.iEntropyCodingFlag = iPreset == 1 ? 1 : 0;
  // CABAC is not allowed in Baseline profile, so the preset that turns it on also asks for High.
  if (sExt.iEntropyCodingFlag != 0) sExt.sSpatialLayers[0].uiProfileIdc = PRO_HIGH;
  auto pEncoder = std::make_unique<CRivuH264SVCEncoder>();
  if (pEncoder->InitializeExt(&sExt) != cmResultSuccess) {
    state.SkipWithError("initialisation failed");
    return;
  }
  std::vector<std::vector<uint8_t>> vFrames;
  // Frames are made before the loop so that their sines are not timed; the shifts run from 0 to 14
  // in steps of 2.
  for (int32_t i = 0; i < 8; ++i) vFrames.push_back(EncoderFpsFrame(iWidth, iHeight, 2 * i));
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  int64_t iBytes = 0;
  size_t uiNext = 0;
  for (auto _ : state) {
    // After the eighth frame the sequence starts again, so the shift jumps from 14 back to 0 once
    // every eight frames.
    std::vector<uint8_t>& vFrame = vFrames[uiNext++ % vFrames.size()];
    SInputPicture sPic{};
    sPic.iColorFormat = videoFormatI420;
    sPic.iStride[0] = iWidth;
    sPic.iStride[1] = sPic.iStride[2] = iWidth / 2;
    sPic.pData[0] = vFrame.data();
    // At 640x360 the chroma planes start at bytes 230400 and 288000.
    sPic.pData[1] = vFrame.data() + iWidth * iHeight;
    sPic.pData[2] = sPic.pData[1] + iWidth * iHeight / 4;
    sPic.iPicWidth = iWidth;
    sPic.iPicHeight = iHeight;
    if (pEncoder->EncodeFrame(&sPic, pInfo.get(), 0) != cmResultSuccess) {
      state.SkipWithError("encode failed");
      // SkipWithError does not end the loop by itself, so the break is needed.
      break;
    }
    iBytes += pInfo->iFrameSizeInBytes;
  }
  // A rate counter divides by the elapsed time, which is wall time here because of UseRealTime
  // below.
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] =
      state.iterations() > 0 ? static_cast<double>(iBytes) / static_cast<double>(state.iterations()) : 0.0;
}
// Three sizes, three presets and two thread counts give 18 runs. Wall time is used because the CPU
// time of the calling thread would leave out work done on the encoder's other threads.
BENCHMARK(BM_EncoderIppp)
    ->ArgNames({"width", "height", "preset", "threads"})
    ->ArgsProduct({{640}, {360}, {0, 1, 2}, {1, 4}})
    ->ArgsProduct({{1280}, {720}, {0, 1, 2}, {1, 4}})
    ->ArgsProduct({{1920}, {1080}, {0, 1, 2}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
