// The CAVLC residual writer on blocks shaped like a 720p camera stream at
// QP 26: a third of the blocks empty, the others of any density up to full,
// levels mostly 1 and 2. Items are blocks; the collector argument picks the
// level collection (0 portable, 1 SSE2, 2 SSE4.2; a level this machine
// lacks is skipped).

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "h264enc/common/x86/x86_coding_kernels.h"
#include "h264enc/encoder/RivuCavlcWriter.h"

using namespace RivuEnc;

namespace {

struct SCavlcBenchBlock {
  alignas(16) int16_t iLevels[16];
  ECavlcBlock eKind;
  int32_t iNc;
};

std::vector<SCavlcBenchBlock> CavlcBenchBlocks(size_t uiCount) {
  std::mt19937 cRandom(29);
  std::vector<SCavlcBenchBlock> vBlocks(uiCount);
  for (SCavlcBenchBlock& sBlock : vBlocks) {
    // Luma 4x4 blocks mostly, then chroma AC and DC, as the streams have them.
    const uint32_t uiKind = cRandom() % 10;
    sBlock.eKind = uiKind < 6 ? CAVLC_LUMA_4x4 : (uiKind < 8 ? CAVLC_CHROMA_AC : CAVLC_CHROMA_DC);
    const int32_t iMax = sBlock.eKind == CAVLC_CHROMA_DC ? 4 : (sBlock.eKind == CAVLC_CHROMA_AC ? 15 : 16);
    const bool bEmpty = cRandom() % 3 == 0;
    const uint32_t uiDensity = cRandom() % 101;
    for (int32_t i = 0; i < 16; ++i) {
      int32_t iLevel = 0;
      if (!bEmpty && i < iMax && cRandom() % 100 < uiDensity) {
        // |level| geometric with ratio 1/3, a sign at random.
        iLevel = 1;
        while (cRandom() % 3 == 0 && iLevel < 200) ++iLevel;
        if (cRandom() & 1) iLevel = -iLevel;
      }
      sBlock.iLevels[i] = static_cast<int16_t>(iLevel);
    }
    sBlock.iNc = sBlock.eKind == CAVLC_CHROMA_DC ? -1 : static_cast<int32_t>(cRandom() % 12);
  }
  return vBlocks;
}

// The collector of the benchmark's argument; null (and the benchmark
// skipped) when this machine lacks it.
PCavlcParamCalFunc CavlcBenchCollector(benchmark::State& state) {
  if (state.range(0) == 0) return &CavlcCollectLevels;
#if defined(__x86_64__) || defined(__i386__)
  if (state.range(0) == 1) return &RivuCommon::CavlcCollectLevels_sse2;
  if (__builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt")) {
    return &RivuCommon::CavlcCollectLevels_sse42;
  }
#endif
  state.SkipWithError("collector not available");
  return nullptr;
}

void BM_CavlcCollectLevels(benchmark::State& state) {
  const PCavlcParamCalFunc pfCollect = CavlcBenchCollector(state);
  if (pfCollect == nullptr) return;
  const std::vector<SCavlcBenchBlock> vBlocks = CavlcBenchBlocks(4096);
  for (auto _ : state) {
    for (const SCavlcBenchBlock& sBlock : vBlocks) {
      uint8_t uiRuns[16];
      int16_t iLevels[16];
      int32_t iCount = 0;
      benchmark::DoNotOptimize(pfCollect(sBlock.iLevels, uiRuns, iLevels, &iCount,
                                         sBlock.eKind == CAVLC_CHROMA_DC ? 3 : 15));
      benchmark::DoNotOptimize(iLevels);
      benchmark::DoNotOptimize(uiRuns);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(vBlocks.size()));
}
BENCHMARK(BM_CavlcCollectLevels)->Arg(0)->Arg(1)->Arg(2)->ArgName("collector");

void BM_WriteBlockCavlc(benchmark::State& state) {
  const PCavlcParamCalFunc pfCollect = CavlcBenchCollector(state);
  if (pfCollect == nullptr) return;
  const std::vector<SCavlcBenchBlock> vBlocks = CavlcBenchBlocks(4096);
  std::vector<uint8_t> vBuffer(vBlocks.size() * 64 + 64);
  SBitWriter sWriter;
  for (auto _ : state) {
    BitWriterInit(&sWriter, vBuffer.data(), static_cast<uint32_t>(vBuffer.size()));
    for (const SCavlcBenchBlock& sBlock : vBlocks) {
      WriteBlockCavlc(&sWriter, sBlock.iLevels, sBlock.eKind, sBlock.iNc, pfCollect);
    }
    BitWriterFlush(&sWriter);
    benchmark::DoNotOptimize(vBuffer.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(vBlocks.size()));
}
BENCHMARK(BM_WriteBlockCavlc)->Arg(0)->Arg(1)->Arg(2)->ArgName("collector");

}  // namespace
