// The cost and zero-fill slots at every SIMD level this machine has,
// beside the portable forms: time and time-stamp-counter cycles per call.
// Names read slot/size/level; a level that installs no form of its own for
// a slot is not listed for it.

#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <random>
#include <string>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/common/RivuSampleCost.h"
#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/encoder/RivuFunctionList.h"

using namespace RivuCommon;

namespace {

// Each plane is 64 samples wide and 48 rows high, so a 16x16 block at (16, 16) has 16 rows above
// and below it and at least 16 samples on either side that a kernel may read without leaving the
// array.
constexpr int32_t kSimdBenchStride = 64;

// The flags of a row name one instruction set alone, not the sets below it, so a row shows what
// that single bit installs. bAvailable speaks of the machine and has no influence on how the table
// is built.
struct SSimdBenchLevel {
  const char* pName;
  uint32_t uiFlags;
  bool bAvailable;
};

// The table is static, so the returned pointer stays valid after the call, and the processor is
// asked only once, when the table is first built.
const SSimdBenchLevel* SimdBenchLevels(int* pCount) {
  static const SSimdBenchLevel kLevels[] = {
      {"portable", 0, true},
      {"mmxext", RIVU_CPU_MMXEXT, __builtin_cpu_supports("sse2") != 0},
      {"sse2", RIVU_CPU_SSE2, __builtin_cpu_supports("sse2") != 0},
      {"ssse3", RIVU_CPU_SSSE3, __builtin_cpu_supports("ssse3") != 0},
      {"sse41", RIVU_CPU_SSE41, __builtin_cpu_supports("sse4.1") != 0},
      {"avx2", RIVU_CPU_AVX2, __builtin_cpu_supports("avx2") != 0},
  };
  *pCount = static_cast<int>(sizeof kLevels / sizeof kLevels[0]);
  return kLevels;
}

// The flags go straight to the initialiser without a look at the processor, so a table can be
// built for a level the machine cannot run. Callers must check bAvailable before they call
// anything out of it.
RivuEnc::SRivuFuncPtrList SimdBenchTable(uint32_t uiFlags) {
  RivuEnc::SRivuFuncPtrList sList{};
  RivuEnc::SRivuSvcCodingParam sParam{};
  RivuEnc::RivuInitFunctionList(&sList, &sParam, uiFlags);
  return sList;
}

// Random samples around the block at (16, 16); the reference block
// unaligned, as motion search candidates mostly are.
struct SSimdBenchPicture {
  alignas(64) uint8_t aCoded[kSimdBenchStride * 48];
  alignas(64) uint8_t aRef[kSimdBenchStride * 48];
  // The fixed seed gives every level and every run the same samples, which keeps the timings
  // comparable.
  SSimdBenchPicture() {
    std::mt19937 cRandom(3);
    for (uint8_t& u : aCoded) u = static_cast<uint8_t>(cRandom());
    for (uint8_t& u : aRef) u = static_cast<uint8_t>(cRandom());
  }
  const uint8_t* Coded() const { return aCoded + 16 * kSimdBenchStride + 16; }
  // Offset 16 * 64 + 17 = 1041 leaves remainder 1 when divided by 16, so with the array aligned to
  // 64 this block is never 16-byte aligned.
  const uint8_t* Ref() const { return aRef + 16 * kSimdBenchStride + 17; }
  // Shares the reference plane but starts at offset 1040, a multiple of 16, so this block is
  // aligned. The row above and the column to the left lie inside the plane and hold random
  // samples.
  uint8_t* Dec() { return aRef + 16 * kSimdBenchStride + 16; }
};

// Runs `fCall` per iteration and reports the time-stamp-counter cycles
// per call beside the time.
template <typename FCall>
void SimdBenchLoop(benchmark::State& state, FCall fCall) {
  // The counter is read once before and once after the whole loop, so its own cost is spread over
  // all iterations. kAvgIterations divides the total: 50000 cycles over 1000 iterations are
  // reported as 50.
  const uint64_t uiStart = __rdtsc();
  for (auto _ : state) fCall();
  const uint64_t uiCycles = __rdtsc() - uiStart;
  state.counters["tsc_cycles"] = benchmark::Counter(static_cast<double>(uiCycles), benchmark::Counter::kAvgIterations);
}

// Indexed by the same block-size value as the cost slots, so the order must follow that
// enumeration. An added size without a name here would leave a null pointer that is later turned
// into a string.
const char* const kSimdBenchSizes[BLOCK_SIZE_ALL] = {"16x16", "16x8", "8x16", "8x8", "4x4", "8x4", "4x8"};

void SimdBenchRegister() {
  int iLevels = 0;
  const SSimdBenchLevel* pLevels = SimdBenchLevels(&iLevels);
  // The zero-flag table is the yardstick for all levels: a slot counts as a level's own when its
  // pointer differs from the one here. It must outlive the loop because rPlain refers into it.
  const RivuEnc::SRivuFuncPtrList sPortable = SimdBenchTable(0);
  const SSampleCostFuncs& rPlain = sPortable.sSampleCost;
  for (int l = 0; l < iLevels; ++l) {
    const SSimdBenchLevel& rLevel = pLevels[l];
    // Running a kernel the processor lacks would raise an illegal instruction, so such a level is
    // dropped before anything is registered for it.
    if (!rLevel.bAvailable) continue;
    const RivuEnc::SRivuFuncPtrList sList = SimdBenchTable(rLevel.uiFlags);
    const SSampleCostFuncs& rCost = sList.sSampleCost;
    // The portable row compares equal to the yardstick in each slot, so without this flag the
    // baseline itself would not be listed.
    const bool bPortable = rLevel.uiFlags == 0;
    const std::string sLevel = std::string("/") + rLevel.pName;
    for (int e = 0; e < BLOCK_SIZE_ALL; ++e) {
      const std::string sSize = std::string("/") + kSimdBenchSizes[e];
      // The pointers are copied out because the lambdas run long after registration, when sList of
      // this pass is gone. Capturing rCost by reference would dangle.
      const PSampleSadSatdCostFunc pfSad = rCost.pfSad[e], pfSatd = rCost.pfSatd[e];
      const PSampleSadFourFunc pfFour = rCost.pfSadFour[e];
      if (bPortable || pfSad != rPlain.pfSad[e]) {
        benchmark::RegisterBenchmark(("sad" + sSize + sLevel).c_str(), [pfSad](benchmark::State& state) {
          // The picture is filled before the timed loop starts, so the random generator is not
          // part of the result.
          const SSimdBenchPicture sPicture;
          SimdBenchLoop(state, [&] {
            // The returned cost is handed to DoNotOptimize so that the compiler cannot drop a call
            // whose result nobody reads.
            benchmark::DoNotOptimize(pfSad(sPicture.Coded(), kSimdBenchStride, sPicture.Ref(), kSimdBenchStride));
          });
        });
      }
      if (bPortable || pfSatd != rPlain.pfSatd[e]) {
        benchmark::RegisterBenchmark(("satd" + sSize + sLevel).c_str(), [pfSatd](benchmark::State& state) {
          const SSimdBenchPicture sPicture;
          SimdBenchLoop(state, [&] {
            benchmark::DoNotOptimize(pfSatd(sPicture.Coded(), kSimdBenchStride, sPicture.Ref(), kSimdBenchStride));
          });
        });
      }
      if (bPortable || pfFour != rPlain.pfSadFour[e]) {
        benchmark::RegisterBenchmark(("sad_four" + sSize + sLevel).c_str(), [pfFour](benchmark::State& state) {
          const SSimdBenchPicture sPicture;
          // This slot delivers its results through memory: four 32-bit values, together 16 bytes,
          // aligned to match one vector store.
          alignas(16) int32_t aSad[4];
          SimdBenchLoop(state, [&] {
            pfFour(sPicture.Coded(), kSimdBenchStride, sPicture.Ref(), kSimdBenchStride, aSad);
            benchmark::DoNotOptimize(aSad);
          });
        });
      }
    }
    if (bPortable || rCost.pfIntra4x4ThreeModeSatd != rPlain.pfIntra4x4ThreeModeSatd) {
      const PIntra4x4ThreeModeFunc pf = rCost.pfIntra4x4ThreeModeSatd;
      benchmark::RegisterBenchmark(("three_mode/4x4_satd" + sLevel).c_str(), [pf](benchmark::State& state) {
        // Not const, unlike the pictures of the plain cost slots, because Dec() hands out a
        // writable pointer.
        SSimdBenchPicture sPicture;
        alignas(16) uint8_t aOut[16];
        int32_t iMode = 0;
        SimdBenchLoop(state, [&] {
          benchmark::DoNotOptimize(
              pf(sPicture.Dec(), kSimdBenchStride, sPicture.Coded(), kSimdBenchStride, aOut, &iMode, 4, 8, 8));
        });
      });
    }
    // Both 16x16 slots share one signature, so a small table pairs each with its portable form and
    // its name, and one loop body serves them.
    const struct {
      PIntra16x16ThreeModeFunc pf, pfPlain;
      const char* pName;
    } k16x16[] = {{rCost.pfIntra16x16ThreeModeSatd, rPlain.pfIntra16x16ThreeModeSatd, "three_mode/16x16_satd"},
                  {rCost.pfIntra16x16ThreeModeSad, rPlain.pfIntra16x16ThreeModeSad, "three_mode/16x16_sad"}};
    for (const auto& k : k16x16) {
      if (!bPortable && k.pf == k.pfPlain) continue;
      // A copy of the pointer is captured rather than k, since the table lives only for this pass
      // of the level loop.
      const PIntra16x16ThreeModeFunc pf = k.pf;
      benchmark::RegisterBenchmark((k.pName + sLevel).c_str(), [pf](benchmark::State& state) {
        SSimdBenchPicture sPicture;
        // Room for one predicted block of 16 * 16 = 256 samples.
        alignas(16) uint8_t aOut[256];
        int32_t iMode = 0;
        SimdBenchLoop(state, [&] {
          benchmark::DoNotOptimize(
              pf(sPicture.Dec(), kSimdBenchStride, sPicture.Coded(), kSimdBenchStride, &iMode, 5, aOut));
        });
      });
    }
    if (bPortable || rCost.pfChroma8x8ThreeModeSatd != rPlain.pfChroma8x8ThreeModeSatd) {
      const PChroma8x8ThreeModeFunc pf = rCost.pfChroma8x8ThreeModeSatd;
      benchmark::RegisterBenchmark(("three_mode/chroma_satd" + sLevel).c_str(), [pf](benchmark::State& state) {
        // One picture supplies both chroma planes: the first block covers columns 16 to 23 and the
        // second, 8 samples further right, columns 24 to 31. The left neighbours of the second
        // block are thus the last column of the first.
        SSimdBenchPicture sPicture;
        alignas(16) uint8_t aScratch[64];
        int32_t iMode = 0;
        SimdBenchLoop(state, [&] {
          benchmark::DoNotOptimize(pf(sPicture.Dec(), kSimdBenchStride, sPicture.Coded(), kSimdBenchStride, &iMode, 5,
                                      aScratch, sPicture.Dec() + 8, sPicture.Coded() + 8));
        });
      });
    }
    // The same pairing of level form and portable form as above, here for the fills, which come
    // from sGeneral instead of the cost slots.
    const struct {
      PSetMemZeroFunc pf, pfPlain;
      const char* pName;
    } kFills[] = {{sList.sGeneral.pfSetMemZeroSize8, sPortable.sGeneral.pfSetMemZeroSize8, "zero_fill/size8"},
                  {sList.sGeneral.pfSetMemZeroSize64, sPortable.sGeneral.pfSetMemZeroSize64, "zero_fill/size64"},
                  {sList.sGeneral.pfSetMemZeroSize64Aligned16, sPortable.sGeneral.pfSetMemZeroSize64Aligned16,
                   "zero_fill/size64_aligned16"}};
    for (const auto& k : kFills) {
      if (!bPortable && k.pf == k.pfPlain) continue;
      const PSetMemZeroFunc pf = k.pf;
      // 1 KiB, a macroblock's coefficient store.
      benchmark::RegisterBenchmark((std::string(k.pName) + "/1024" + sLevel).c_str(), [pf](benchmark::State& state) {
        // The alignment lets this one body serve the aligned slot as well as the other two. The
        // length 1024 is a multiple of both 8 and 64, so it is 128 steps of 8 bytes or 16 steps of
        // 64.
        alignas(16) uint8_t aBuffer[1024];
        SimdBenchLoop(state, [&] {
          pf(aBuffer, static_cast<int32_t>(sizeof aBuffer));
          // The fill leaves its result only in memory, so the buffer must count as used or the
          // writes could be removed.
          benchmark::DoNotOptimize(aBuffer);
        });
      });
    }
  }
}

// Initialising this constant runs the registration before main, so the benchmarks are known when
// the library starts them. The comma expression discards the void call and yields true.
const bool g_bSimdBenchRegistered = (SimdBenchRegister(), true);

}  // namespace
