#pragma once

// Screen-content block-feature search: every 8x8 (or 16x16) block position
// of a reference picture is indexed by the sum of its luma samples, so an
// expensive partition can try every reference position with the same sum,
// however far away. The index is built once per reference picture and kept
// with it; a switch driven by what the search saved in recent pictures
// turns the mechanism on and off.

#include <cstdint>

#include "h264enc/common/RivuSampleCost.h"

namespace RivuCommon {
class CMemoryAlign;
}

namespace RivuEnc {

struct SEncPicture;
struct SBlockMotionSearch;
struct SMeSearchArea;

// Whole-sample search methods of a block size, as bits of the request
// word (bits 0-7: 8x8, bits 8-15: 16x16, 16 and up: feature strategy).
enum EMeMethod : uint32_t {
  ME_DIA = 0x01,
  ME_CROSS = 0x02,
  ME_FME = 0x04,
  ME_DIA_CROSS = ME_DIA | ME_CROSS,
  ME_DIA_CROSS_FME = ME_DIA_CROSS | ME_FME,
};

// Feature value counts: 8x8 sums (255 x 64 + 1), 16x16 sums (255 x 256 + 1),
// and any other strategy.
constexpr int32_t FEATURE_LIST_SIZE_8x8 = 16321;
constexpr int32_t FEATURE_LIST_SIZE_16x16 = 65281;
constexpr int32_t FEATURE_LIST_SIZE_OTHER = 256;

struct SScreenBlockFeatureStorage {
  uint16_t* pBlockFeatures;  // the preparation's features it was built from
  int32_t bIs16x16Blocks;
  uint8_t uiFeatureStrategy;  // 0: sum of samples
  uint32_t* pTimesOfFeatureValue;
  uint16_t** pLocationOfFeature;
  // All position lists; a position is (4 x column, 4 x row).
  uint16_t* pLocationPointer;
  int32_t iFeatureListSize;
  uint32_t uiEarlyExitCostBySize[RivuCommon::BLOCK_SIZE_ALL];
  bool bFeaturesReady;
  uint16_t** pFeatureValuePointerList;  // write cursors while filling
};

struct SFeatureSearchPreparation {
  SScreenBlockFeatureStorage* pRefStorage;
  uint16_t* pFeatureOfBlock;
  uint8_t uiFeatureStrategy;
  bool bFeatureSearchOn;
  uint8_t uiGoodFrameCount;
  int32_t iHighFreqMbCount;
};

// Everything one feature search reads.
struct SFeatureSearchContext {
  RivuCommon::PSampleSadSatdCostFunc pfSad;
  const uint32_t* pTimesOfFeatureValue;
  uint16_t* const* pLocationOfFeature;
  // The vector cost of a stored position q is pMvdCostCentre[q - offset].
  const uint16_t* pMvdCostCentre;
  int32_t iMvdOffsetX;
  int32_t iMvdOffsetY;
  const uint8_t* pEnc;
  int32_t iEncStride;
  const uint8_t* pColocRef;
  int32_t iRefStride;
  uint16_t uiEarlyExitCost;
  int32_t iFeatureOfBlock;
  int32_t iBlockPixX;
  int32_t iBlockPixY;
  int32_t iMinQpelX;
  int32_t iMinQpelY;
  int32_t iMaxQpelX;
  int32_t iMaxQpelY;
};

// 0, 1 out of memory, 2 when both block sizes ask for the feature search.
int32_t RivuRequestFeatureStorage(RivuCommon::CMemoryAlign* pMa, int32_t iWidth, int32_t iHeight,
                                  uint32_t uiRequest, SScreenBlockFeatureStorage* pStorage);
// 0 or 1.
int32_t RivuRequestFeaturePreparation(RivuCommon::CMemoryAlign* pMa, int32_t iWidth, int32_t iHeight,
                                      uint32_t uiRequest, SFeatureSearchPreparation* pPrep);
// 4 for a missing allocator or record, else 0.
int32_t RivuReleaseFeatureStorage(RivuCommon::CMemoryAlign* pMa, SScreenBlockFeatureStorage* pStorage);
int32_t RivuReleaseFeaturePreparation(RivuCommon::CMemoryAlign* pMa, SFeatureSearchPreparation* pPrep);

// Sum of the B x B samples at every position x < W - B, y < H - B, rows of
// W - B values.
void RivuBlockFeatureOfPicture(const uint8_t* pLuma, int32_t iStride, int32_t iWidth, int32_t iHeight,
                               int32_t iBlockSize, uint16_t* pFeatures);
int32_t RivuBlockFeature(const uint8_t* pBlock, int32_t iStride, int32_t iBlockSize);

// Builds the index of `pRef` (its luma and average QP) and the early-exit
// levels; the storage is ready exactly when everything needed is there.
void RivuPrepareFeatureSearch(const SEncPicture* pRef, uint16_t* pFeatureOfBlock,
                              SScreenBlockFeatureStorage* pStorage);

// Scans the positions of the block's feature (at most iLimit) for a
// cheaper match than the record holds.
void RivuFeatureSearch(const SFeatureSearchContext& kIn, int32_t iLimit, SBlockMotionSearch* pMe);
// The feature stage of the 8x8 search, after the local searches: runs when
// they left the cost at or above the early-exit level; the gain goes to
// *pFeatureCostDown.
void RivuMeFeatureStage(const RivuCommon::SSampleCostFuncs* pCost, SBlockMotionSearch* pMe, const SMeSearchArea* pArea,
                        int32_t iEncStride, int32_t iRefStride, uint32_t* pFeatureCostDown);

// The switch of a P picture: on after a detected scroll, or while recent
// pictures gained and this one is busy (mean 8x8 SAD per macroblock above
// 30).
bool RivuDecideFeatureSwitch(SFeatureSearchPreparation* pPrep, bool bScrollDetected, uint64_t uiTotalSad8x8,
                             int32_t iMbCount);
// After a picture the switch was on for: the count of good pictures rises
// (to 5) when the mean gain per macroblock is 3 or more, else falls.
void RivuUpdateFeatureSwitch(SFeatureSearchPreparation* pPrep, uint64_t uiFeatureCostDownSum, int32_t iMbCount);
// I pictures: on, count 2.
void RivuResetFeatureSwitch(SFeatureSearchPreparation* pPrep);

}  // namespace RivuEnc
