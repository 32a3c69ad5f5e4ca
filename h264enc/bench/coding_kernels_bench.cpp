// Portable baselines of the coding kernels: the SIMD forms are measured
// against these, call for call.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "h264enc/common/RivuSampleCost.h"
#include "h264enc/encoder/RivuEncodingDsp.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuIntraPrediction.h"
#include "h264enc/encoder/RivuQuantTables.h"

using namespace RivuEnc;
using namespace RivuCommon;

namespace {

// With 48 rows of 64 samples, a 16x16 block at (16, 16) has 16 samples free to its left, above and
// below, and 32 to its right.
constexpr int32_t kStride = 64;

// A picture area of random samples with room around the block at (16, 16).
struct SBenchPicture {
  alignas(16) uint8_t aCoded[kStride * 48];
  alignas(16) uint8_t aRef[kStride * 48];
  // Both areas are drawn from one generator in turn, so they differ from each other yet are the
  // same in every benchmark and run.
  SBenchPicture() {
    std::mt19937 cRandom(1);
    for (uint8_t& u : aCoded) u = static_cast<uint8_t>(cRandom());
    for (uint8_t& u : aRef) u = static_cast<uint8_t>(cRandom());
  }
  const uint8_t* Coded() const { return aCoded + 16 * kStride + 16; }
  // The offset is 16 * 64 + 17 = 1041, and aRef is 16-byte aligned, so the address is always one
  // past an alignment boundary.
  const uint8_t* Ref() const { return aRef + 16 * kStride + 17; }  // unaligned on purpose
};

// Indexed by the same argument as the cost function tables, so the order has to follow the block
// size enumeration.
const char* const kSizeNames[BLOCK_SIZE_ALL] = {"16x16", "16x8", "8x16", "8x8", "4x4", "8x4", "4x8"};

// Argument 0: the block size; argument 1: 0 for SAD, 1 for SATD.
void BM_SadSatd(benchmark::State& state) {
  SRivuFuncPtrList sList{};
  // Zero CPU flags ask for the portable kernels whatever the machine supports; passing detected
  // flags would change what the baseline means.
  RivuInitSampleCostFuncs(&sList, 0);
  const SSampleCostFuncs& sFuncs = sList.sSampleCost;
  const SBenchPicture sPicture;
  // Argument 1 picks the table and argument 0 the entry in it. The lookup is done once, so the
  // loop times only the call through the pointer.
  const PSampleSadSatdCostFunc pfCost = (state.range(1) ? sFuncs.pfSatd : sFuncs.pfSad)[state.range(0)];
  for (auto _ : state) benchmark::DoNotOptimize(pfCost(sPicture.Coded(), kStride, sPicture.Ref(), kStride));
  state.SetLabel(std::string(state.range(1) ? "satd " : "sad ") + kSizeNames[state.range(0)]);
}
BENCHMARK(BM_SadSatd)->ArgsProduct({benchmark::CreateDenseRange(0, BLOCK_SIZE_ALL - 1, 1), {0, 1}});

void BM_SadFour(benchmark::State& state) {
  SRivuFuncPtrList sList{};
  RivuInitSampleCostFuncs(&sList, 0);
  const SSampleCostFuncs& sFuncs = sList.sSampleCost;
  const SBenchPicture sPicture;
  const PSampleSadFourFunc pfCost = sFuncs.pfSadFour[state.range(0)];
  // One call takes a single reference pointer and has four results to fill, so its time is not
  // comparable one to one with a single SAD.
  alignas(16) int32_t aSad[4];
  for (auto _ : state) {
    pfCost(sPicture.Coded(), kStride, sPicture.Ref(), kStride, aSad);
    benchmark::DoNotOptimize(aSad);
  }
  state.SetLabel(kSizeNames[state.range(0)]);
}
BENCHMARK(BM_SadFour)->DenseRange(0, BLOCK_SIZE_ALL - 1);

void BM_ThreeMode(benchmark::State& state) {
  SRivuFuncPtrList sList{};
  RivuInitSampleCostFuncs(&sList, 0);
  const SSampleCostFuncs& sFuncs = sList.sSampleCost;
  SBenchPicture sPicture;
  // At (16, 16) rather than Ref()'s (17, 16): this pointer is aligned, and the row above and the
  // column to the left, which intra prediction reads, lie inside the array.
  uint8_t* pDec = sPicture.aRef + 16 * kStride + 16;
  alignas(16) uint8_t aOut[256];
  int32_t iMode = 0;
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(
            sFuncs.pfIntra4x4ThreeModeSatd(pDec, kStride, sPicture.Coded(), kStride, aOut, &iMode, 4, 8, 8));
        break;
      case 1:
        benchmark::DoNotOptimize(
            sFuncs.pfIntra16x16ThreeModeSatd(pDec, kStride, sPicture.Coded(), kStride, &iMode, 5, aOut));
        break;
      case 2:
        benchmark::DoNotOptimize(sFuncs.pfIntra16x16ThreeModeSad(pDec, kStride, sPicture.Coded(), kStride, &iMode, 5, aOut));
        break;
      default:
        // The second chroma block is taken 8 samples to the right of the first in both pictures,
        // so the two 8x8 blocks share one array and one stride.
        benchmark::DoNotOptimize(sFuncs.pfChroma8x8ThreeModeSatd(pDec, kStride, sPicture.Coded(), kStride, &iMode, 5,
                                                                 aOut, pDec + 8, sPicture.Coded() + 8));
    }
  }
  static const char* const kNames[4] = {"4x4 satd", "16x16 satd", "16x16 sad", "chroma satd"};
  state.SetLabel(kNames[state.range(0)]);
}
// Arguments 0 to 3 match the four labels; 3 is the one that reaches the default case, so a new
// mode needs its own case and label.
BENCHMARK(BM_ThreeMode)->DenseRange(0, 3);

void BM_ForwardTransformFour4x4(benchmark::State& state) {
  const SBenchPicture sPicture;
  // Four 4x4 blocks of 16 coefficients each.
  alignas(16) int16_t aCoeffs[64];
  for (auto _ : state) {
    ForwardTransformFour4x4(aCoeffs, sPicture.Coded(), kStride, sPicture.Ref(), kStride);
    benchmark::DoNotOptimize(aCoeffs);
  }
}
BENCHMARK(BM_ForwardTransformFour4x4);

void BM_QuantizeFourBlocksMax(benchmark::State& state) {
  const SBenchPicture sPicture;
  alignas(16) int16_t aSource[64];
  // The input is the transform of a real sample difference, made once outside the loop so that
  // only the quantizer and the copy are timed.
  ForwardTransformFour4x4(aSource, sPicture.Coded(), kStride, sPicture.Ref(), kStride);
  alignas(16) int16_t aCoeffs[64];
  alignas(16) int16_t aMax[4];
  for (auto _ : state) {
    // Quantizing overwrites aCoeffs, so the input is restored each time; without this, later
    // iterations would quantize levels already shrunk towards zero. The copy counts in the
    // reported time.
    std::copy(aSource, aSource + 64, aCoeffs);
    QuantizeFourBlocksMax(aCoeffs, g_kiQuantFF[26], g_kiQuantMF[26], aMax);
    benchmark::DoNotOptimize(aMax);
  }
}
BENCHMARK(BM_QuantizeFourBlocksMax);

void BM_QuantizeFourBlocks(benchmark::State& state) {
  const SBenchPicture sPicture;
  alignas(16) int16_t aSource[64];
  ForwardTransformFour4x4(aSource, sPicture.Coded(), kStride, sPicture.Ref(), kStride);
  alignas(16) int16_t aCoeffs[64];
  for (auto _ : state) {
    std::copy(aSource, aSource + 64, aCoeffs);
    // The FF row is six above the MF row here, 32 against 26, while the Max benchmark takes row 26
    // from both tables.
    QuantizeFourBlocks(aCoeffs, g_kiQuantFF[32], g_kiQuantMF[26]);
    benchmark::DoNotOptimize(aCoeffs);
  }
}
BENCHMARK(BM_QuantizeFourBlocks);

void BM_HadamardQuantizeChromaDc(benchmark::State& state) {
  const SBenchPicture sPicture;
  alignas(16) int16_t aSource[64];
  ForwardTransformFour4x4(aSource, sPicture.Coded(), kStride, sPicture.Ref(), kStride);
  alignas(16) int16_t aCoeffs[64];
  alignas(16) int16_t aLevels[4], aCopy[4];
  for (auto _ : state) {
    // Every call starts from the same transform output, at the price of a 64-value copy inside the
    // timed loop.
    std::copy(aSource, aSource + 64, aCoeffs);
    benchmark::DoNotOptimize(HadamardQuantizeChromaDc(aCoeffs, 30, 3000, aLevels, aCopy));
  }
}
BENCHMARK(BM_HadamardQuantizeChromaDc);

void BM_InverseTransformFour4x4Rec(benchmark::State& state) {
  const SBenchPicture sPicture;
  alignas(16) int16_t aCoeffs[64];
  ForwardTransformFour4x4(aCoeffs, sPicture.Coded(), kStride, sPicture.Ref(), kStride);
  // The transform output is scaled directly, with no quantizer in between, so the inverse
  // transform gets dense blocks rather than mostly zero ones.
  DequantizeFourBlocks(aCoeffs, g_kiDequantFactor[0]);
  // Eight rows at stride 16: the four 4x4 blocks form an 8x8 square that fills the left half of
  // each row.
  alignas(16) uint8_t aRec[16 * 8];
  for (auto _ : state) {
    InverseTransformFour4x4Rec(aRec, 16, sPicture.Ref(), kStride, aCoeffs);
    benchmark::DoNotOptimize(aRec);
  }
}
BENCHMARK(BM_InverseTransformFour4x4Rec);

void BM_DequantizeFourBlocks(benchmark::State& state) {
  // Zeros stay zero when scaled in place, so the loop needs no refill and the values cannot grow
  // from one iteration to the next.
  alignas(16) int16_t aCoeffs[64] = {};
  for (auto _ : state) {
    DequantizeFourBlocks(aCoeffs, g_kiDequantFactor[26]);
    benchmark::DoNotOptimize(aCoeffs);
  }
}
BENCHMARK(BM_DequantizeFourBlocks);

void BM_IntraPredictor(benchmark::State& state) {
  SRivuFuncPtrList sList{};
  RivuInitIntraPredictors(&sList, 0);
  const SIntraPredFuncs& sFuncs = sList.sIntraPred;
  const PIntraPredFunc* pAll[3] = {sFuncs.pfPredI16x16, sFuncs.pfPredI4x4, sFuncs.pfPredChroma};
  const int iIndex = static_cast<int>(state.range(0));
  // One running index covers three tables: 0 to 6 are the 16x16 predictors, 7 to 20 the 4x4 ones
  // and 21 to 27 the chroma ones. Index 23, for example, gives chroma entry 2, labelled "chroma
  // V".
  const PIntraPredFunc pfPred = iIndex < 7 ? pAll[0][iIndex] : (iIndex < 21 ? pAll[1][iIndex - 7] : pAll[2][iIndex - 21]);
  const SBenchPicture sPicture;
  alignas(16) uint8_t aPred[256];
  for (auto _ : state) {
    // The source pointer lies inside the picture, so the neighbours above and to the left that a
    // predictor reads are valid samples.
    pfPred(aPred, sPicture.Coded(), kStride);
    benchmark::DoNotOptimize(aPred);
  }
  // These labels follow the running index, so a predictor added to a table shifts the names, the
  // split points 7 and 21, and the range registered below.
  static const char* const kNames[28] = {
      "16x16 V",  "16x16 H",   "16x16 DC",     "16x16 plane", "16x16 DC left", "16x16 DC top", "16x16 DC 128",
      "4x4 V",    "4x4 H",     "4x4 DC",       "4x4 DDL",     "4x4 DDR",       "4x4 VR",       "4x4 HD",
      "4x4 VL",   "4x4 HU",    "4x4 DC left",  "4x4 DC top",  "4x4 DC 128",    "4x4 DDL no TR", "4x4 VL no TR",
      "chroma DC", "chroma H", "chroma V",     "chroma plane", "chroma DC left", "chroma DC top", "chroma DC 128"};
  state.SetLabel(kNames[iIndex]);
}
BENCHMARK(BM_IntraPredictor)->DenseRange(0, 27);

}  // namespace
