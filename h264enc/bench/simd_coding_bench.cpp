// The SIMD forms of the encoding, reconstruction, CAVLC, intra and
// deblocking slots beside their portable baselines, call for call: each
// benchmark runs the slot of the table filled for one flag level (level 0
// is the portable form; a level that leaves the slot portable, or that this
// machine lacks, is skipped). The deblocking of a whole CIF picture gives
// the time per macroblock (1e9 / items_per_second ns).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/encoder/RivuDeblocking.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuQuantTables.h"
#include "h264enc/tests/IntraPictureDriver.h"

using namespace RivuEnc;
using namespace RivuCommon;

namespace {

// One rung of the ladder: the label for the report, the flags handed to the table initialiser, and
// the processor feature that has to be present before the table's functions may be called.
struct SSimdCodingBenchLevel {
  const char* pName;
  uint32_t uiFlags;
  const char* pCpuFeature;  // for __builtin_cpu_supports; null for the portable level
};

// Each row repeats the flags of the row above and adds to them. That order is relied on:
// BM_SimdCodingSlot compares a row with the one before it, and the intra and deblocking benchmarks
// take index 5 as the row with every flag.
const SSimdCodingBenchLevel kSimdCodingBenchLevels[] = {
    {"portable", 0, nullptr},
    {"mmxext", RIVU_CPU_MMXEXT, "sse2"},
    {"sse2", RIVU_CPU_MMXEXT | RIVU_CPU_SSE2, "sse2"},
    {"ssse3", RIVU_CPU_MMXEXT | RIVU_CPU_SSE2 | RIVU_CPU_SSSE3, "ssse3"},
    {"sse42", RIVU_CPU_MMXEXT | RIVU_CPU_SSE2 | RIVU_CPU_SSSE3 | RIVU_CPU_SSE42, "sse4.2"},
    {"avx2", RIVU_CPU_MMXEXT | RIVU_CPU_SSE2 | RIVU_CPU_SSSE3 | RIVU_CPU_SSE42 | RIVU_CPU_AVX2, "avx2"},
};
constexpr int64_t kSimdCodingBenchLevelCount = sizeof kSimdCodingBenchLevels / sizeof kSimdCodingBenchLevels[0];

// The builtin accepts only a string literal, so the stored name is matched against literals one by
// one. A name not listed here falls through to the AVX2 test, so a new level needs its own branch.
bool SimdCodingBenchSupported(const SSimdCodingBenchLevel& kLevel) {
  // Must come first, as building a std::string from a null pointer is undefined.
  if (kLevel.pCpuFeature == nullptr) return true;
  const std::string sFeature = kLevel.pCpuFeature;
  if (sFeature == "sse2") return __builtin_cpu_supports("sse2");
  if (sFeature == "ssse3") return __builtin_cpu_supports("ssse3");
  // POPCNT has its own CPUID bit, so it is asked for separately from SSE4.2.
  if (sFeature == "sse4.2") return __builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("popcnt");
  return __builtin_cpu_supports("avx2");
}

// Returns a table of its own by value, which lets a benchmark hold two levels side by side and
// compare their slots. Filling a table only stores addresses, so it may be done for a level the
// processor lacks.
SRivuFuncPtrList SimdCodingBenchTable(uint32_t uiFlags) {
  SRivuFuncPtrList sList{};
  SRivuSvcCodingParam sParam{};
  RivuInitFunctionList(&sList, &sParam, uiFlags);
  return sList;
}

// Inputs of every slot: pixels, coefficients, scanned levels and a picture
// area around a block at (32, 32). The in-place slots (quantisers, DC
// paths) run on their own output again: a copy of fresh input before each
// call would cost more than the slot and, stored in 16-byte pieces, stall
// the 32-byte loads of the AVX2 forms.
struct SSimdCodingBenchData {
  // A multiple of 32, so with the aligned arrays every row starts on a 32-byte boundary.
  static constexpr int32_t kStride = 96;
  alignas(32) uint8_t aPix1[kStride * 96];
  alignas(32) uint8_t aPix2[kStride * 96];
  alignas(32) uint8_t aOut[kStride * 96];
  alignas(32) int16_t aCoeffs[256];
  // Destination of the transforms and scans and operand of the in-place slots. It starts as a copy
  // of aCoeffs, so the first in-place call already has realistic values.
  alignas(32) int16_t aWork[256];
  alignas(32) int16_t aLevels[16];
  // Eight entries, because the chroma DC slot receives the two halves as separate outputs.
  alignas(32) int16_t aMax[8];
  SSimdCodingBenchData() {
    std::mt19937 cRandom(71);
    for (int32_t i = 0; i < kStride * 96; ++i) {
      // The wave plus noise stays within 88 to 183, so the cast to a byte never wraps; the seed is
      // fixed, so every level gets the same samples.
      aPix1[i] = static_cast<uint8_t>(128 + 40 * std::sin(i * 0.01) + cRandom() % 16);
      aPix2[i] = static_cast<uint8_t>(128 + 40 * std::sin(i * 0.01 + 0.2) + cRandom() % 16);
    }
    // The remainder 0 to 400 is made signed and centred, giving coefficients from -200 to 200. The
    // 256 values are enough for sixteen 4x4 blocks.
    for (int32_t i = 0; i < 256; ++i) aCoeffs[i] = static_cast<int16_t>(static_cast<int32_t>(cRandom() % 401) - 200);
    std::memcpy(aWork, aCoeffs, sizeof aWork);
    // A typical scanned block: a few levels, mostly +-1, towards the start.
    const int16_t kScanned[16] = {5, -2, 1, 0, 1, 0, 0, -1, 0, 0, 1, 0, 0, 0, 0, 0};
    // Six of the sixteen levels are nonzero and the last sits at index 10, so five zeros lie
    // before it: a count and a set of runs that give the CAVLC slot real work.
    std::memcpy(aLevels, kScanned, sizeof kScanned);
  }
  // Byte 3104 of aPix1, which is 32-byte aligned. The 32 samples above and to the left serve the
  // deblocking filters, which work on both sides of an edge, and the intra predictors, which read
  // neighbours.
  uint8_t* Block() { return aPix1 + 32 * kStride + 32; }
};

// Describes one slot by two captureless lambdas, which convert to plain function pointers. Slots
// with different signatures thus fit one array, and each level pays the same extra indirect call.
struct SSimdCodingBenchSlot {
  const char* pName;
  // The slot's address in a table, to tell whether a level replaces it.
  const void* (*pfSlot)(const SRivuFuncPtrList& rList);
  // Supplies the slot's own arguments from the shared data, so the timed loop needs no knowledge
  // of the signature.
  void (*pfRun)(const SRivuFuncPtrList& rList, SSimdCodingBenchData& rData);
};

// Expands to a lambda that reads one table entry as an untyped address. The result is meant for
// comparison only; calls go through pfRun with the proper type.
#define SIMD_CODING_BENCH_SLOT(group, slot) \
  [](const SRivuFuncPtrList& r) { return reinterpret_cast<const void*>(r.group.slot); }

constexpr int32_t kBenchStride = SSimdCodingBenchData::kStride;

// The position in this array is the first benchmark argument, so inserting an entry in the middle
// renumbers the runs after it, while the registered range grows by itself.
const SSimdCodingBenchSlot kSimdCodingBenchSlots[] = {
    {"CopyPixels16x16", SIMD_CODING_BENCH_SLOT(sEncodingDsp, pfCopyPixels16x16),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       // The offset of 3 makes the source unaligned while the destination stays aligned, so a form
       // cannot profit from an aligned source.
       r.sEncodingDsp.pfCopyPixels16x16(d.aOut, 16, d.aPix1 + 3, kBenchStride);
     }},
    {"CopyPixels8x8", SIMD_CODING_BENCH_SLOT(sEncodingDsp, pfCopyPixels8x8),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       r.sEncodingDsp.pfCopyPixels8x8(d.aOut, 8, d.aPix1 + 3, kBenchStride);
     }},
    {"ForwardTransform4x4", SIMD_CODING_BENCH_SLOT(sEncodingDsp, pfForwardTransform4x4),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       r.sEncodingDsp.pfForwardTransform4x4(d.aWork, d.aPix1, kBenchStride, d.aPix2, 16);
     }},
    {"ForwardTransformFour4x4", SIMD_CODING_BENCH_SLOT(sEncodingDsp, pfForwardTransformFour4x4),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       r.sEncodingDsp.pfForwardTransformFour4x4(d.aWork, d.aPix1, kBenchStride, d.aPix2, 16);
     }},
    {"QuantizeFourBlocks", SIMD_CODING_BENCH_SLOT(sEncodingDsp, pfQuantizeFourBlocks),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       r.sEncodingDsp.pfQuantizeFourBlocks(d.aWork, g_kiQuantFF[32], g_kiQuantMF[26]);
     }},
    {"QuantizeFourBlocksMax", SIMD_CODING_BENCH_SLOT(sEncodingDsp, pfQuantizeFourBlocksMax),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       r.sEncodingDsp.pfQuantizeFourBlocksMax(d.aWork, g_kiQuantFF[26], g_kiQuantMF[26], d.aMax);
     }},
    {"QuantizeBlock4x4", SIMD_CODING_BENCH_SLOT(sEncodingDsp, pfQuantizeBlock4x4),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       r.sEncodingDsp.pfQuantizeBlock4x4(d.aWork, g_kiQuantFF[32], g_kiQuantMF[26]);
     }},
    {"HadamardQuantizeChromaDc", SIMD_CODING_BENCH_SLOT(sEncodingDsp, pfHadamardQuantizeChromaDc),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       // The return value is handed to DoNotOptimize so that the result counts as used; the two
       // output arrays are separate halves of aMax.
       benchmark::DoNotOptimize(r.sEncodingDsp.pfHadamardQuantizeChromaDc(d.aWork, 40, 3000, d.aMax, d.aMax + 4));
     }},
    {"HadamardLumaDc", SIMD_CODING_BENCH_SLOT(sEncodingDsp, pfHadamardLumaDc),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) { r.sEncodingDsp.pfHadamardLumaDc(d.aWork, d.aCoeffs); }},
    {"ZigzagScan4x4", SIMD_CODING_BENCH_SLOT(sEncodingDsp, pfZigzagScan4x4),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) { r.sEncodingDsp.pfZigzagScan4x4(d.aWork, d.aCoeffs); }},
    {"ZigzagScanAc4x4", SIMD_CODING_BENCH_SLOT(sEncodingDsp, pfZigzagScanAc4x4),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) { r.sEncodingDsp.pfZigzagScanAc4x4(d.aWork, d.aCoeffs); }},
    {"SingleCoefficientCost4x4", SIMD_CODING_BENCH_SLOT(sEncodingDsp, pfSingleCoefficientCost4x4),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       benchmark::DoNotOptimize(r.sEncodingDsp.pfSingleCoefficientCost4x4(d.aLevels));
     }},
    {"CountNonZero4x4", SIMD_CODING_BENCH_SLOT(sEncodingDsp, pfCountNonZero4x4),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       benchmark::DoNotOptimize(r.sEncodingDsp.pfCountNonZero4x4(d.aLevels));
     }},
    {"DequantizeFourBlocks", SIMD_CODING_BENCH_SLOT(sReconstruction, pfDequantizeFourBlocks),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       // Row 26 matches the row of g_kiQuantMF used by the quantiser entries, so both directions
       // are timed at the same index.
       r.sReconstruction.pfDequantizeFourBlocks(d.aWork, g_kiDequantFactor[26]);
     }},
    {"DequantizeLumaDcHadamard", SIMD_CODING_BENCH_SLOT(sReconstruction, pfDequantizeLumaDcHadamard),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       r.sReconstruction.pfDequantizeLumaDcHadamard(d.aWork, 16);
     }},
    {"InverseTransform4x4Rec", SIMD_CODING_BENCH_SLOT(sReconstruction, pfInverseTransform4x4Rec),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       // aPix2 acts as the prediction with stride 16 and the result goes to aOut, so prediction
       // and output never overlap.
       r.sReconstruction.pfInverseTransform4x4Rec(d.aOut, kBenchStride, d.aPix2, 16, d.aCoeffs);
     }},
    {"InverseTransformFour4x4Rec", SIMD_CODING_BENCH_SLOT(sReconstruction, pfInverseTransformFour4x4Rec),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       r.sReconstruction.pfInverseTransformFour4x4Rec(d.aOut, kBenchStride, d.aPix2, 16, d.aCoeffs);
     }},
    {"InverseLumaDcOnlyRec", SIMD_CODING_BENCH_SLOT(sReconstruction, pfInverseLumaDcOnlyRec),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       r.sReconstruction.pfInverseLumaDcOnlyRec(d.aOut, kBenchStride, d.aPix2, 16, d.aCoeffs);
     }},
    {"CavlcCollectLevels", SIMD_CODING_BENCH_SLOT(sCavlc, pfCavlcParamCal),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       uint8_t aRuns[16];
       int16_t aLevels[16];
       int32_t iCount = 0;
       // 15 is the index of the last coefficient of a full 4x4 block. Both the return value and
       // the collected levels are marked as used.
       benchmark::DoNotOptimize(r.sCavlc.pfCavlcParamCal(d.aLevels, aRuns, aLevels, &iCount, 15));
       benchmark::DoNotOptimize(aLevels);
     }},
    {"ClampNonZeroCount", SIMD_CODING_BENCH_SLOT(sNonZeroCount, pfClampNonZeroCount),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       // The slot works on signed byte counts, so the coefficient buffer is simply viewed as bytes
       // instead of keeping another array.
       r.sNonZeroCount.pfClampNonZeroCount(reinterpret_cast<int8_t*>(d.aWork));
     }},
    {"LumaNormalHorEdge", SIMD_CODING_BENCH_SLOT(sDeblocking, pfLumaNormalHorEdge),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       static const int8_t kTc[4] = {1, 2, 1, 2};
       // Filters in place around Block(). In H.264 each of the four kTc entries governs four of
       // the 16 samples along a luma edge.
       r.sDeblocking.pfLumaNormalHorEdge(d.Block(), kBenchStride, 40, 10, kTc);
     }},
    {"LumaNormalVerEdge", SIMD_CODING_BENCH_SLOT(sDeblocking, pfLumaNormalVerEdge),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       static const int8_t kTc[4] = {1, 2, 1, 2};
       r.sDeblocking.pfLumaNormalVerEdge(d.Block(), kBenchStride, 40, 10, kTc);
     }},
    {"LumaStrongHorEdge", SIMD_CODING_BENCH_SLOT(sDeblocking, pfLumaStrongHorEdge),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       // No kTc here: the strong H.264 filter, used for bS 4, has no clipping table.
       r.sDeblocking.pfLumaStrongHorEdge(d.Block(), kBenchStride, 40, 10);
     }},
    {"LumaStrongVerEdge", SIMD_CODING_BENCH_SLOT(sDeblocking, pfLumaStrongVerEdge),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       r.sDeblocking.pfLumaStrongVerEdge(d.Block(), kBenchStride, 40, 10);
     }},
    {"ChromaNormalHorEdge", SIMD_CODING_BENCH_SLOT(sDeblocking, pfChromaNormalHorEdge),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       static const int8_t kTc[4] = {2, 3, 2, 3};
       // The two chroma planes are taken from one area, 16 columns apart. Each edge is 8 samples
       // long, columns 32 to 39 and 48 to 55, so the filtered regions do not overlap.
       r.sDeblocking.pfChromaNormalHorEdge(d.Block(), d.Block() + 16, kBenchStride, 40, 10, kTc);
     }},
    {"ChromaNormalVerEdge", SIMD_CODING_BENCH_SLOT(sDeblocking, pfChromaNormalVerEdge),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       static const int8_t kTc[4] = {2, 3, 2, 3};
       r.sDeblocking.pfChromaNormalVerEdge(d.Block(), d.Block() + 16, kBenchStride, 40, 10, kTc);
     }},
    {"ChromaStrongHorEdge", SIMD_CODING_BENCH_SLOT(sDeblocking, pfChromaStrongHorEdge),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       r.sDeblocking.pfChromaStrongHorEdge(d.Block(), d.Block() + 16, kBenchStride, 40, 10);
     }},
    {"ChromaStrongVerEdge", SIMD_CODING_BENCH_SLOT(sDeblocking, pfChromaStrongVerEdge),
     [](const SRivuFuncPtrList& r, SSimdCodingBenchData& d) {
       r.sDeblocking.pfChromaStrongVerEdge(d.Block(), d.Block() + 16, kBenchStride, 40, 10);
     }},
};
constexpr int64_t kSimdCodingBenchSlotCount = sizeof kSimdCodingBenchSlots / sizeof kSimdCodingBenchSlots[0];

// Arguments: slot, level.
void BM_SimdCodingSlot(benchmark::State& state) {
  const SSimdCodingBenchSlot& kSlot = kSimdCodingBenchSlots[state.range(0)];
  const SSimdCodingBenchLevel& kLevel = kSimdCodingBenchLevels[state.range(1)];
  // Set before the checks, so a skipped run is still reported under its slot and level.
  state.SetLabel(std::string(kSlot.pName) + " " + kLevel.pName);
  if (!SimdCodingBenchSupported(kLevel)) {
    state.SkipWithError("level not available");
    return;
  }
  const SRivuFuncPtrList sList = SimdCodingBenchTable(kLevel.uiFlags);
  if (state.range(1) > 0) {
    // Only the level that brings a new form is measured.
    const SRivuFuncPtrList sBelow = SimdCodingBenchTable(kSimdCodingBenchLevels[state.range(1) - 1].uiFlags);
    // Equal addresses mean the added flags brought no new form, and timing it again would repeat
    // the row below. A slot with just SSE2 and AVX2 forms is therefore measured at levels 0, 2 and
    // 5.
    if (kSlot.pfSlot(sList) == kSlot.pfSlot(sBelow)) {
      state.SkipWithError("same form as the level below");
      return;
    }
  }
  // Static, so the inputs are built once and not for each slot and level; what a slot writes
  // remains for the runs after it.
  static SSimdCodingBenchData sData;
  for (auto _ : state) {
    kSlot.pfRun(sList, sData);
    benchmark::ClobberMemory();
  }
}
// The dense ranges include their upper bound, hence the minus 1. With 28 slots and 6 levels this
// registers 168 runs, of which the unsupported and unchanged ones skip themselves.
BENCHMARK(BM_SimdCodingSlot)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kSimdCodingBenchSlotCount - 1, 1),
                   benchmark::CreateDenseRange(0, kSimdCodingBenchLevelCount - 1, 1)});

// Arguments: predictor index (16x16 0..6, 4x4 7..20, chroma 21..27), and 0
// portable / 1 with every flag.
void BM_SimdCodingIntraPredictor(benchmark::State& state) {
  const int32_t iIndex = static_cast<int32_t>(state.range(0));
  const SRivuFuncPtrList sList = SimdCodingBenchTable(state.range(1) ? kSimdCodingBenchLevels[5].uiFlags : 0);
  const SRivuFuncPtrList sPortable = SimdCodingBenchTable(0);
  // Turns the flat index into one of three arrays: 5 is 16x16 entry 5, 10 is 4x4 entry 3 and 23 is
  // chroma entry 2. The limits 7 and 21 must agree with the registered range 0 to 27.
  auto pick = [iIndex](const SIntraPredFuncs& r) {
    return iIndex < 7 ? r.pfPredI16x16[iIndex] : (iIndex < 21 ? r.pfPredI4x4[iIndex - 7] : r.pfPredChroma[iIndex - 21]);
  };
  const PIntraPredFunc pfPred = pick(sList.sIntraPred);
  state.SetLabel(std::to_string(iIndex) + (state.range(1) ? " simd" : " portable"));
  // The table was filled with every flag, so AVX2 must be present before pfPred is called. The
  // comparison with the portable table drops predictors that have no faster form.
  if (state.range(1) && (!__builtin_cpu_supports("avx2") || pfPred == pick(sPortable.sIntraPred))) {
    state.SkipWithError("no SIMD form");
    return;
  }
  static SSimdCodingBenchData sData;
  alignas(16) uint8_t aPred[256];
  for (auto _ : state) {
    pfPred(aPred, sData.Block(), kBenchStride);
    benchmark::DoNotOptimize(aPred);
  }
}
BENCHMARK(BM_SimdCodingIntraPredictor)->ArgsProduct({benchmark::CreateDenseRange(0, 27, 1), {0, 1}});

// Deblocking of a whole CIF I picture (bS 4 on the macroblock edges, 3
// inside) with the portable filters (0) or every SIMD form (1); items are
// macroblocks.
void BM_SimdCodingDeblockCif(benchmark::State& state) {
  if (state.range(0) && !__builtin_cpu_supports("avx2")) {
    state.SkipWithError("level not available");
    return;
  }
  h264enc_test::IntraPictureSettings sSettings;
  sSettings.iWidth = 352;
  sSettings.iHeight = 288;
  sSettings.iQp = 30;
  // In H.264 the value 0 leaves the loop filter enabled across the whole picture.
  sSettings.iLoopFilterDisableIdc = 0;
  h264enc_test::IntraPictureDriver cDriver(sSettings);
  std::vector<uint8_t> vFrame(352 * 288 * 3 / 2);
  for (size_t i = 0; i < vFrame.size(); ++i) vFrame[i] = static_cast<uint8_t>(128 + 60 * std::sin(i * 0.05));
  std::vector<uint8_t> vStream;
  // Encoding one picture fills the layer with the macroblock data that the filter reads in the
  // timed loop. The test order matters: Encode is not called when set-up has failed.
  if (!cDriver.ok() || cDriver.Encode(vFrame, &vStream) != 0) {
    state.SkipWithError("encoder set-up failed");
    return;
  }
  const SRivuFuncPtrList sList = SimdCodingBenchTable(state.range(0) ? kSimdCodingBenchLevels[5].uiFlags : 0);
  SEncPicture* pRecon = cDriver.layer()->pDecPic;
  std::vector<uint8_t> vOriginal[3], vCopy[3];
  uint8_t* pPlanes[3];
  for (int32_t p = 0; p < 3; ++p) {
    // Counts whole strides rather than visible widths, so the copies keep the layout of the
    // reconstruction and can be filtered with its strides.
    const size_t uiBytes = static_cast<size_t>(p == 0 ? 288 : 144) * pRecon->iStrides[p];
    vOriginal[p].assign(pRecon->pPlanes[p], pRecon->pPlanes[p] + uiBytes);
    vCopy[p] = vOriginal[p];
    // These pointers stay valid because vCopy is only overwritten from here on, never resized.
    pPlanes[p] = vCopy[p].data();
  }
  for (auto _ : state) {
    state.PauseTiming();
    // The filter works in place, so each pass needs the saved samples back; otherwise later passes
    // would filter an already smoothed picture. The timer is paused so the copy is not counted.
    for (int32_t p = 0; p < 3; ++p) std::memcpy(vCopy[p].data(), vOriginal[p].data(), vOriginal[p].size());
    state.ResumeTiming();
    // Filters the copies with sList, the table chosen by the argument, while the layer supplies
    // the macroblock data; the driver's own planes are not passed.
    RivuLoopFilterPlanesForTest(cDriver.layer(), &sList, pPlanes, pRecon->iStrides);
    benchmark::DoNotOptimize(vCopy[0].data());
  }
  // A CIF picture counts as 22 * 18 = 396 items per pass.
  state.SetItemsProcessed(state.iterations() * cDriver.mbWidth() * cDriver.mbHeight());
  state.SetLabel(state.range(0) ? "simd" : "portable");
}
BENCHMARK(BM_SimdCodingDeblockCif)->Arg(0)->Arg(1);

}  // namespace
