/*
 * Times the arithmetic coder over 65536 pseudo-random bins, once through adaptive contexts and
 * once through the bypass path. Fixed seeds keep the bins equal from run to run, and every pass
 * goes through init, encode and flush on the same buffer, so the flush is part of the measured
 * time.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "h264enc/encoder/RivuCabacEngine.h"

using namespace RivuEnc;

namespace {

// Regular bins on a few contexts, skewed like residual flags (mostly the
// likely value), so the MPS path dominates as in real slices.
void BM_CabacRegularBins(benchmark::State& state) {
  std::mt19937 cRandom(5);
  std::vector<uint8_t> vBins(1 << 16);
  for (uint8_t& uiBin : vBins) uiBin = (cRandom() % 8) == 0 ? 1 : 0;
  std::vector<uint8_t> vBuffer(vBins.size() / 2 + 64);
  SCabacSliceState sEngine;
  for (auto _ : state) {
    // Coding a bin adapts its context, so the states go back to 40 before each pass; otherwise
    // later passes would start from trained contexts.
    for (uint8_t& uiState : sEngine.uiStates) uiState = 40;
    CabacEngineInit(&sEngine, vBuffer.data(), vBuffer.data() + vBuffer.size());
    // The low four bits of i rotate through 16 contexts, 105 to 120.
    for (size_t i = 0; i < vBins.size(); ++i) CabacEncodeDecision(&sEngine, static_cast<int32_t>(105 + (i & 15)), vBins[i]);
    CabacFlush(&sEngine);
    benchmark::DoNotOptimize(vBuffer.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(vBins.size()));
}
BENCHMARK(BM_CabacRegularBins);

void BM_CabacBypassBins(benchmark::State& state) {
  std::mt19937 cRandom(6);
  std::vector<uint8_t> vBins(1 << 16);
  for (uint8_t& uiBin : vBins) uiBin = cRandom() & 1;
  // A bypass bin costs one bit, so 65536 bins need 8192 bytes; the extra 64 leave room for the
  // flush.
  std::vector<uint8_t> vBuffer(vBins.size() / 8 + 64);
  SCabacSliceState sEngine;
  for (auto _ : state) {
    CabacEngineInit(&sEngine, vBuffer.data(), vBuffer.data() + vBuffer.size());
    for (uint8_t uiBin : vBins) CabacEncodeBypass(&sEngine, uiBin);
    CabacFlush(&sEngine);
    benchmark::DoNotOptimize(vBuffer.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(vBins.size()));
}
BENCHMARK(BM_CabacBypassBins);

}  // namespace
