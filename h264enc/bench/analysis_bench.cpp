// Camera analysis of one 1280x720 picture through the preprocessing
// framework, portable kernels: the variance statistics with every array,
// background detection, the three complexity modes and scene change, each
// alone and all of them as a P picture runs them.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "h264enc/processing/RivuBackgroundDetection.h"
#include "h264enc/processing/RivuComplexityAnalysis.h"
#include "h264enc/processing/RivuSceneChangeDetection.h"
#include "h264enc/processing/RivuVaaCalculation.h"
#include "h264enc/processing/RivuVpInterface.h"

namespace {

using namespace RivuVP;

// Owns two synthetic pictures, the arrays that the analysis steps fill and the framework handle.
// The steps communicate through sStat and vFlags: Vaa writes the statistics, Background reads them
// and passes vFlags as its flag array, and Complexity is given both. They must therefore run in
// that order at least once before a later step is measured on its own.
struct SAnalysisBenchState {
  static constexpr int32_t kW = 1280, kH = 720, kStride = kW + 64, kMbs = (kW / 16) * (kH / 16);
  std::vector<uint8_t> vCur[3], vRef[3];
  // Arrays with four entries per macroblock hold one value for each 8x8 block. The picture has 80
  // x 45 = 3600 macroblocks, so these have 14400 entries.
  std::vector<int32_t> vSad = std::vector<int32_t>(kMbs * 4), vDiff = std::vector<int32_t>(kMbs * 4);
  std::vector<int32_t> vSsd = std::vector<int32_t>(kMbs), vSum = std::vector<int32_t>(kMbs),
                       vSquare = std::vector<int32_t>(kMbs);
  std::vector<uint8_t> vMad = std::vector<uint8_t>(kMbs * 4), vFlags = std::vector<uint8_t>(kMbs);
  std::vector<uint32_t> vRefTypes = std::vector<uint32_t>(kMbs, 0x100);
  std::vector<int32_t> vGom = std::vector<int32_t>(kMbs), vGomCount = std::vector<int32_t>(kMbs);
  SVaaStatistics sStat{};
  IRivuVP* pVp = nullptr;

  SAnalysisBenchState() {
    // The fixed seed gives the same pictures on every run, which keeps timings comparable.
    std::mt19937 rng(11);
    for (int32_t p = 0; p < 3; ++p) {
      const int32_t iStride = p == 0 ? kStride : kStride / 2;
      const int32_t iRows = p == 0 ? kH : kH / 2;
      vCur[p].resize(static_cast<size_t>(iStride) * iRows);
      vRef[p].resize(vCur[p].size());
      for (int32_t y = 0; y < iRows; ++y) {
        for (int32_t x = 0; x < iStride; ++x) {
          // The wave and the noise of 0 to 6 stay between 68 and 194, so the 40 added for the band
          // reaches at most 234 and never wraps around in 8 bits.
          const uint8_t v = static_cast<uint8_t>(128 + 60 * std::sin(x * 0.13 + y * 0.07) + (rng() % 7));
          vRef[p][static_cast<size_t>(y) * iStride + x] = v;
          // A moving band over a still background.
          const bool bMoving = y > iRows / 3 && y < iRows / 2;
          // The band is a change of brightness, not a shift of content. In luma it covers rows 241
          // to 359, and in chroma, with half the rows, 121 to 179.
          vCur[p][static_cast<size_t>(y) * iStride + x] = bMoving ? static_cast<uint8_t>(v + 40) : v;
        }
      }
    }
    // The flat vectors are viewed as rows of four, so sad8x8[m][b] is vSad[4 * m + b]. sStat keeps
    // raw pointers into them, which means that none of these vectors may be resized afterwards.
    sStat.sad8x8 = reinterpret_cast<int32_t(*)[4]>(vSad.data());
    sStat.pSumOfDiff8x8 = reinterpret_cast<int32_t(*)[4]>(vDiff.data());
    sStat.pSsd16x16 = vSsd.data();
    sStat.pSum16x16 = vSum.data();
    sStat.pSumOfSquare16x16 = vSquare.data();
    sStat.pMad8x8 = reinterpret_cast<uint8_t(*)[4]>(vMad.data());
    void* pHandle = nullptr;
    CreateVpInterface(&pHandle, RIVU_VP_INTERFACE_VERSION);
    pVp = static_cast<IRivuVP*>(pHandle);
  }
  ~SAnalysisBenchState() { DestroyVpInterface(pVp, RIVU_VP_INTERFACE_VERSION); }
  // Describes the planes without copying them, so the map is valid only as long as the vectors
  // are. With bLumaOnly the chroma pointers stay null.
  SPixelMap Map(std::vector<uint8_t>* pPlanes, bool bLumaOnly) {
    SPixelMap sMap{};
    for (int32_t p = 0; p < (bLumaOnly ? 1 : 3); ++p) {
      sMap.pPlane[p] = pPlanes[p].data();
      sMap.iStride[p] = p == 0 ? kStride : kStride / 2;
    }
    sMap.iBitsPerSample = 8;
    sMap.sRect.iWidth = kW;
    sMap.sRect.iHeight = kH;
    sMap.iFormat = VIDEO_FORMAT_I420;
    return sMap;
  }
  void Vaa(int32_t bVar, int32_t bBgd, int32_t bSsd) {
    SVaaControl sControl{bVar, bBgd, bSsd, 0, &sStat};
    pVp->Set(METHOD_VAA_STATISTICS, &sControl);
    SPixelMap sCur = Map(vCur, true), sRef = Map(vRef, true);
    pVp->Process(METHOD_VAA_STATISTICS, &sCur, &sRef);
  }
  void Background() {
    SBackgroundControl sControl{vFlags.data(), &sStat};
    pVp->Set(METHOD_BACKGROUND_DETECTION, &sControl);
    SPixelMap sCur = Map(vCur, false), sRef = Map(vRef, false);
    pVp->Process(METHOD_BACKGROUND_DETECTION, &sCur, &sRef);
  }
  // The framework takes its settings through Set, works in Process and hands the result back
  // through Get into the same control structure. No reference picture is passed, as the
  // differences to it are already in sStat. A group of macroblocks is two rows here, 2 * 80 = 160.
  int64_t Complexity(int32_t iMode) {
    SComplexityControl sControl{};
    sControl.iAnalysisMode = iMode;
    sControl.bForegroundOnly = iMode != GOM_VAR;
    sControl.iGomMbCount = 2 * (kW / 16);
    sControl.pGomComplexity = vGom.data();
    sControl.pGomMbCount = vGomCount.data();
    sControl.pMbBackgroundFlag = vFlags.data();
    sControl.pRefMbType = vRefTypes.data();
    sControl.pStatistics = &sStat;
    pVp->Set(METHOD_COMPLEXITY_ANALYSIS, &sControl);
    SPixelMap sCur = Map(vCur, true);
    pVp->Process(METHOD_COMPLEXITY_ANALYSIS, &sCur, nullptr);
    pVp->Get(METHOD_COMPLEXITY_ANALYSIS, &sControl);
    return sControl.iFrameComplexity;
  }
  int32_t SceneChange() {
    SPixelMap sCur = Map(vCur, true), sRef = Map(vRef, true);
    pVp->Process(METHOD_SCENE_CHANGE_DETECTION_VIDEO, &sCur, &sRef);
    SSceneChangeResult sResult{};
    pVp->Get(METHOD_SCENE_CHANGE_DETECTION_VIDEO, &sResult);
    return sResult.iSceneChangeIdc;
  }
};

// Built on first use and shared by all benchmarks, so its arrays still hold what the previous
// benchmark wrote. Each benchmark that depends on earlier steps therefore runs them itself.
SAnalysisBenchState& AnalysisBenchState() {
  static SAnalysisBenchState s;
  return s;
}

void BM_AnalysisVarianceAllArrays(benchmark::State& state) {
  SAnalysisBenchState& s = AnalysisBenchState();
  for (auto _ : state) {
    s.Vaa(1, 1, 1);
    benchmark::DoNotOptimize(s.sStat.iFrameSadTotal);
  }
}
BENCHMARK(BM_AnalysisVarianceAllArrays)->Unit(benchmark::kMicrosecond);

void BM_AnalysisBackground(benchmark::State& state) {
  SAnalysisBenchState& s = AnalysisBenchState();
  // Fills the statistics that the detection reads. It stands before the loop, so its time is not
  // measured.
  s.Vaa(0, 1, 0);
  for (auto _ : state) {
    s.Background();
    benchmark::DoNotOptimize(s.vFlags.data());
  }
}
BENCHMARK(BM_AnalysisBackground)->Unit(benchmark::kMicrosecond);

// Arg: complexity mode (0, -1, -2).
void BM_AnalysisComplexity(benchmark::State& state) {
  SAnalysisBenchState& s = AnalysisBenchState();
  // Both steps prepare input for Complexity, the statistics and the background flags, and stay
  // outside the measured loop.
  s.Vaa(1, 1, 1);
  s.Background();
  for (auto _ : state) benchmark::DoNotOptimize(s.Complexity(static_cast<int32_t>(state.range(0))));
}
BENCHMARK(BM_AnalysisComplexity)->Arg(0)->Arg(-1)->Arg(-2)->Unit(benchmark::kMicrosecond);

void BM_AnalysisSceneChange(benchmark::State& state) {
  SAnalysisBenchState& s = AnalysisBenchState();
  for (auto _ : state) benchmark::DoNotOptimize(s.SceneChange());
}
BENCHMARK(BM_AnalysisSceneChange)->Unit(benchmark::kMicrosecond);

// A P picture of a camera encoder in bitrate mode: scene change, the
// statistics with background arrays, background detection, GOM SADs.
void BM_AnalysisCameraPPicture(benchmark::State& state) {
  SAnalysisBenchState& s = AnalysisBenchState();
  for (auto _ : state) {
    // The order matters from here on, because background detection reads the statistics of this
    // round and the complexity step uses both. Variance and SSD are switched off, so this costs
    // less than the sum of the separate benchmarks.
    benchmark::DoNotOptimize(s.SceneChange());
    s.Vaa(0, 1, 0);
    s.Background();
    benchmark::DoNotOptimize(s.Complexity(GOM_SAD));
  }
}
BENCHMARK(BM_AnalysisCameraPPicture)->Unit(benchmark::kMicrosecond);

}  // namespace
