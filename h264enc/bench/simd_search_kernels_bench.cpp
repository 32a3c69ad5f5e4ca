// The block-feature, decision and line-search slots at every SIMD level
// this machine has, beside the portable forms: time and time-stamp-counter
// cycles per call. Names read slot/size/level; a level that installs no
// form of its own for a slot is not listed for it.

#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <random>
#include <string>
#include <vector>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuScreenFeatureSearch.h"
#include "h264enc/encoder/RivuSearchKernels.h"

using namespace RivuEnc;
using namespace RivuCommon;

namespace {

// Flags may combine sets here: the sse41 row also carries the SSE2 bit. Since a slot is compared
// with the portable table and not with the level below, a form chosen through the SSE2 bit can be
// listed under sse41 too.
struct SSearchBenchLevel {
  const char* pName;
  uint32_t uiFlags;
  bool bAvailable;
};

// The general initialiser runs first on a zeroed list, then the two narrower ones work on the same
// list with the same flags, so the whole table answers to one level. The usage type is set before
// the first call, which receives the parameters.
SRivuFuncPtrList SearchBenchTable(uint32_t uiFlags) {
  SRivuFuncPtrList sList{};
  SRivuSvcCodingParam sParam{};
  sParam.iUsageType = SCREEN_CONTENT_REAL_TIME;
  RivuInitFunctionList(&sList, &sParam, uiFlags);
  RivuInitSearchKernelFuncs(&sList, true, uiFlags);
  RivuInitMdUpdateSimdFuncs(&sList, uiFlags);
  return sList;
}

template <typename FCall>
void SearchBenchLoop(benchmark::State& state, FCall fCall) {
  // Start and end are read outside the iterations, and the library divides the difference by their
  // number, so the loop's own small overhead is included in each figure.
  const uint64_t uiStart = __rdtsc();
  for (auto _ : state) fCall();
  state.counters["tsc_cycles"] =
      benchmark::Counter(static_cast<double>(__rdtsc() - uiStart), benchmark::Counter::kAvgIterations);
}

// A 352x288 picture of random samples in a padded buffer.
struct SSearchBenchPicture {
  // The stride of 416 is 352 plus 32 samples of margin on either side, and the 64 extra rows give
  // 32 above and 32 below. The buffer holds 416 * 352 = 146432 samples.
  static constexpr int32_t kW = 352, kH = 288, kStride = 416;
  std::vector<uint8_t> vBuffer = std::vector<uint8_t>(static_cast<size_t>(kStride) * (kH + 64));
  SSearchBenchPicture() {
    std::mt19937 cRandom(5);
    // The mask keeps samples between 0 and 63, so the sum over an 8x8 block is at most 64 * 63 =
    // 4032 and over a 16x16 block 256 * 63 = 16128, well within 16 bits.
    for (uint8_t& u : vBuffer) u = static_cast<uint8_t>(cRandom() & 0x3F);
  }
  const uint8_t* Luma() const { return vBuffer.data() + 32 * kStride + 32; }
};

// Both arguments share one type parameter, so comparing slots of different function types fails to
// compile instead of giving a meaningless answer.
template <typename T>
bool SearchBenchDiffers(T a, T b) {
  return a != b;
}

void SearchBenchRegister() {
  const SSearchBenchLevel kLevels[] = {
      {"portable", 0, true},
      {"sse2", RIVU_CPU_SSE2, __builtin_cpu_supports("sse2") != 0},
      {"ssse3", RIVU_CPU_SSSE3, __builtin_cpu_supports("ssse3") != 0},
      {"sse41", RIVU_CPU_SSE2 | RIVU_CPU_SSE41, __builtin_cpu_supports("sse4.1") != 0},
  };
  // Built with no flags, this is the baseline against which each slot of a level is compared, and
  // it has to live through the whole loop.
  const SRivuFuncPtrList sPlain = SearchBenchTable(0);
  for (const SSearchBenchLevel& kLevel : kLevels) {
    if (!kLevel.bAvailable) continue;
    const bool bPortable = kLevel.uiFlags == 0;
    const SRivuFuncPtrList sList = SearchBenchTable(kLevel.uiFlags);
    const std::string sLevel = std::string("/") + kLevel.pName;
    // A reference into this pass's table. The lambdas below therefore capture function pointers by
    // value, because they run after sList is destroyed.
    const SFeatureKernelFuncs& rF = sList.sFeatureKernels;
    // Index 0 is the 8x8 form and index 1 the 16x16 form. Each is compared on its own, so a level
    // that replaces just one of them is listed for that one.
    for (int b = 0; b < 2; ++b) {
      if (!bPortable && !SearchBenchDiffers(rF.pfBlockFeatureOfPicture[b], sPlain.sFeatureKernels.pfBlockFeatureOfPicture[b])) continue;
      const PBlockFeatureOfPictureFunc pf = rF.pfBlockFeatureOfPicture[b];
      const int32_t iBlock = b == 0 ? 8 : 16;
      benchmark::RegisterBenchmark(("feature_of_picture/" + std::to_string(iBlock) + "/352x288" + sLevel).c_str(),
                                   [pf, iBlock](benchmark::State& state) {
                                     SSearchBenchPicture sPicture;
                                     // One entry per sample, 352 * 288 = 101376, is more than
                                     // needed: an 8x8 block fits at only 345 * 281 = 96945
                                     // positions.
                                     std::vector<uint16_t> vFeatures(352 * 288);
                                     // The counts are sized by the 16x16 list for both block
                                     // sizes, so one body serves either.
                                     std::vector<uint32_t> vTimes(FEATURE_LIST_SIZE_16x16);
                                     SearchBenchLoop(state, [&] {
                                       pf(sPicture.Luma(), SSearchBenchPicture::kStride, 352, 288, vFeatures.data(),
                                          vTimes.data());
                                       benchmark::DoNotOptimize(vTimes.data());
                                     });
                                     (void)iBlock;
                                   });
    }
    // The 8x8 slot alone decides whether both sizes are listed, so this relies on a level
    // installing the two forms together.
    if (bPortable || SearchBenchDiffers(rF.pfBlockFeature[0], sPlain.sFeatureKernels.pfBlockFeature[0])) {
      for (int b = 0; b < 2; ++b) {
        const PBlockFeatureFunc pf = rF.pfBlockFeature[b];
        benchmark::RegisterBenchmark(("block_feature/" + std::to_string(b == 0 ? 8 : 16) + sLevel).c_str(),
                                     [pf](benchmark::State& state) {
                                       SSearchBenchPicture sPicture;
                                       SearchBenchLoop(state, [&] {
                                         benchmark::DoNotOptimize(pf(sPicture.Luma(), SSearchBenchPicture::kStride));
                                       });
                                     });
      }
    }
    // The list-start slot decides for the position-fill slot as well; a level has to replace both
    // for the pair to be a fair entry.
    if (bPortable || SearchBenchDiffers(rF.pfFeatureListStarts, sPlain.sFeatureKernels.pfFeatureListStarts)) {
      const PFeatureListStartsFunc pfStarts = rF.pfFeatureListStarts;
      const PFillFeaturePositionsFunc pfFill = rF.pfFillFeaturePositions;
      // The 8x8 index of a 352x288 picture of screen-like sums.
      benchmark::RegisterBenchmark(("list_starts/16321" + sLevel).c_str(), [pfStarts](benchmark::State& state) {
        std::vector<uint32_t> vTimes(FEATURE_LIST_SIZE_8x8);
        std::mt19937 cRandom(6);
        // One count in eight is drawn from 0 to 7 and the rest are zero, so about 7 in 64 lists
        // hold anything and the others are empty.
        for (uint32_t& u : vTimes) u = (cRandom() % 8 == 0) ? cRandom() % 8 : 0;
        // Ample room: even if all 16321 counts were 7, that would be 114247 positions, or 228494
        // values at two per position, against 770560 here.
        std::vector<uint16_t> vLocation(2 * 344 * 280 * 4);
        std::vector<uint16_t*> vStarts(vTimes.size()), vCursors(vTimes.size());
        SearchBenchLoop(state, [&] {
          pfStarts(vTimes.data(), FEATURE_LIST_SIZE_8x8, vLocation.data(), vStarts.data(), vCursors.data());
          benchmark::DoNotOptimize(vCursors.data());
        });
      });
      benchmark::RegisterBenchmark(("fill_positions/344x280" + sLevel).c_str(), [pfFill](benchmark::State& state) {
        std::vector<uint16_t> vFeatures(344 * 280);
        std::mt19937 cRandom(7);
        // The modulus must match the 512 cursors below, because each feature value selects a
        // cursor.
        for (uint16_t& u : vFeatures) u = static_cast<uint16_t>(cRandom() % 512);
        // Two values per position, so even if all 96320 positions went to a single list they would
        // fit.
        std::vector<uint16_t> vLocation(2 * vFeatures.size());
        std::vector<uint16_t*> vCursors(512);
        SearchBenchLoop(state, [&] {
          // The reset belongs inside the loop: cursors that move on with each position would
          // otherwise run beyond vLocation after a few passes. Its cost, 512 pointer stores, is
          // part of the measured time.
          for (uint16_t*& p : vCursors) p = vLocation.data();  // every list over the same place: timing only
          pfFill(vFeatures.data(), 344, 280, vCursors.data());
          benchmark::DoNotOptimize(vLocation.data());
        });
      });
    }
    const SMdUpdateFuncs& rMd = sList.sMdUpdate;
    if (bPortable || SearchBenchDiffers(rMd.pfIntraVariance, sPlain.sMdUpdate.pfIntraVariance)) {
      const PIntraVarianceFunc pf = rMd.pfIntraVariance;
      benchmark::RegisterBenchmark(("intra_variance/16x16" + sLevel).c_str(), [pf](benchmark::State& state) {
        SSearchBenchPicture sPicture;
        SearchBenchLoop(state, [&] { benchmark::DoNotOptimize(pf(sPicture.Luma(), SSearchBenchPicture::kStride)); });
      });
    }
    if (bPortable || SearchBenchDiffers(rMd.pfInterVaaSign, sPlain.sMdUpdate.pfInterVaaSign)) {
      const PInterVaaSignFunc pf = rMd.pfInterVaaSign;
      benchmark::RegisterBenchmark(("mb_sign" + sLevel).c_str(), [pf](benchmark::State& state) {
        int32_t aSad[4] = {1200, 300, 2500, 800};
        SearchBenchLoop(state, [&] {
          // Marking the array as used before the call makes the compiler assume its contents may
          // have changed, so the constant input cannot be folded or the call moved out of the
          // loop.
          benchmark::DoNotOptimize(aSad);
          benchmark::DoNotOptimize(pf(aSad));
        });
      });
    }
    if (bPortable || SearchBenchDiffers(rMd.pfUpdateMbMv, sPlain.sMdUpdate.pfUpdateMbMv)) {
      const PUpdateMbMvFunc pf = rMd.pfUpdateMbMv;
      benchmark::RegisterBenchmark(("update_vectors" + sLevel).c_str(), [pf](benchmark::State& state) {
        alignas(16) SMotionVector aMv[16];
        SearchBenchLoop(state, [&] {
          // The same vector is written in each pass. Only the DoNotOptimize on the array keeps the
          // repeated stores from being treated as redundant.
          pf(aMv, SMotionVector{3, -2});
          benchmark::DoNotOptimize(aMv);
        });
      });
    }
    const SScreenSearchFuncs& rLine = sList.sScreenSearch;
    // The vertical slot decides for both directions, so the horizontal form is expected to be
    // installed along with it.
    if (bPortable || SearchBenchDiffers(rLine.pfVerticalLineSearch, sPlain.sScreenSearch.pfVerticalLineSearch)) {
      for (int iVertical = 0; iVertical < 2; ++iVertical) {
        for (int32_t iBlock : {16, 8}) {
          const PLineSearchFunc pf = iVertical ? rLine.pfVerticalLineSearch : rLine.pfHorizontalLineSearch;
          benchmark::RegisterBenchmark(
              (std::string(iVertical ? "line_search/vertical/" : "line_search/horizontal/") + std::to_string(iBlock) +
               "/128" + sLevel)
                  .c_str(),
              [pf, iBlock](benchmark::State& state) {
                SSearchBenchPicture sPicture;
                // The centre of the picture, (176, 144). A reach of 64 either way stays inside: a
                // 16-row block ends by row 224 of 288 vertically, and a 16-column block by column
                // 256 of 352 horizontally.
                const uint8_t* pCoRef = sPicture.Luma() + 144 * SSearchBenchPicture::kStride + 176;
                // The pointer passed on is to the middle, element 1024 of 2049, so indexes from
                // -1024 to 1024 are valid. The equal entries give each candidate the same vector
                // cost.
                std::vector<uint16_t> vCost(2049, 4);
                SearchBenchLoop(state, [&] {
                  // The result and the starting cost, the largest 32-bit value, are set anew for
                  // each pass, so no pass profits from what an earlier one found.
                  int32_t iBest = 0;
                  benchmark::DoNotOptimize(pf(sPicture.Luma(), SSearchBenchPicture::kStride, pCoRef,
                                              SSearchBenchPicture::kStride, iBlock, iBlock, -64, 64,
                                              vCost.data() + 1024, 4, 0xFFFFFFFF, &iBest));
                });
              });
        }
      }
    }
  }
}

// Registers the benchmarks during static initialisation, before main; the constant itself carries
// no information.
const bool g_bSearchBenchRegistered = (SearchBenchRegister(), true);

}  // namespace
