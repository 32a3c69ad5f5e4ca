/*
 * Measures the two lowest layers of bitstream output: writing Exp-Golomb codes and wrapping a
 * payload into a NAL unit. Inputs come from generators with fixed seeds and are prepared before
 * the timed loops, so runs are comparable. Each round writes into the same buffer from its start,
 * and throughput is reported in values or in payload bytes.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "h264enc/encoder/RivuBitWriter.h"
#include "h264enc/encoder/RivuNalUnit.h"

using namespace RivuEnc;

namespace {

// Values shaped like coded syntax: mostly small, now and then large.
std::vector<uint32_t> SyntaxValues(size_t uiCount) {
  std::mt19937 cRandom(17);
  std::vector<uint32_t> vValues(uiCount);
  // The shift lies between 20 and 31, which leaves 1 to 12 bits: values run from 0 to 4095, and
  // small ones dominate.
  for (uint32_t& uiValue : vValues) uiValue = static_cast<uint32_t>(cRandom()) >> (20 + cRandom() % 12);
  return vValues;
}

void BM_WriteUe(benchmark::State& state) {
  const std::vector<uint32_t> vValues = SyntaxValues(4096);
  // Eight bytes per value is ample, as the longest code here, for 4095, takes 25 bits.
  std::vector<uint8_t> vBuffer(vValues.size() * 8 + 16);
  SBitWriter sWriter;
  for (auto _ : state) {
    // Rewinds the writer each round. Without it the output would soon run past the buffer.
    BitWriterInit(&sWriter, vBuffer.data(), static_cast<uint32_t>(vBuffer.size()));
    for (uint32_t uiValue : vValues) BitWriterWriteUe(&sWriter, uiValue);
    BitWriterFlush(&sWriter);
    benchmark::DoNotOptimize(vBuffer.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(vValues.size()));
}
BENCHMARK(BM_WriteUe);

void BM_WriteSe(benchmark::State& state) {
  std::vector<uint32_t> vValues = SyntaxValues(4096);
  std::vector<uint8_t> vBuffer(vValues.size() * 8 + 16);
  SBitWriter sWriter;
  for (auto _ : state) {
    BitWriterInit(&sWriter, vBuffer.data(), static_cast<uint32_t>(vBuffer.size()));
    // Restarts with every round, so each one codes the same alternating sequence.
    int32_t iSign = 1;
    for (uint32_t uiValue : vValues) {
      BitWriterWriteSe(&sWriter, iSign * static_cast<int32_t>(uiValue));
      iSign = -iSign;
    }
    BitWriterFlush(&sWriter);
    benchmark::DoNotOptimize(vBuffer.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(vValues.size()));
}
BENCHMARK(BM_WriteSe);

// Payloads: coded-slice-like random bytes, and zero-rich ones where every
// third byte needs an emulation-prevention byte.
void BM_NalEncapsulate(benchmark::State& state) {
  const bool bZeroRich = state.range(0) != 0;
  std::mt19937 cRandom(5);
  std::vector<uint8_t> vPayload(64 * 1024);
  for (size_t i = 0; i < vPayload.size(); ++i) {
    vPayload[i] = bZeroRich ? (i % 3 == 2 ? 1 : 0) : static_cast<uint8_t>(cRandom());
  }
  // Leaves room for the inserted bytes, about one for every three in the zero-rich payload.
  std::vector<uint8_t> vOut(vPayload.size() * 2 + 16);
  SRivuNalRaw sRaw;
  sRaw.pRawData = vPayload.data();
  sRaw.iPayloadSize = static_cast<int32_t>(vPayload.size());
  sRaw.eNalUnitType = NAL_UNIT_CODED_SLICE_IDR;
  sRaw.uiNalRefIdc = NRI_PRI_HIGHEST;
  SNalUnitHeaderExt sExt;
  for (auto _ : state) {
    int32_t iLength = 0;
    NalEncapsulate(&sRaw, &sExt, static_cast<int32_t>(vOut.size()), vOut.data(), &iLength);
    benchmark::DoNotOptimize(iLength);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(vPayload.size()));
}
BENCHMARK(BM_NalEncapsulate)->Arg(0)->Arg(1)->ArgName("zero_rich");

}  // namespace
