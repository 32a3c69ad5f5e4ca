#pragma once

// Scene change detection: the share of 8x8 luma blocks that changed against
// a reference picture classifies the change as none, medium or large. The
// camera form (method 3) only counts moving blocks; the screen form
// (method 4) also marks every block static in place, static after the
// picture's scroll, or changed, and sums the changed blocks' SADs. Called
// through the framework, which serialises the calls.

#include <cstdint>

#include "h264enc/processing/RivuScrollControl.h"
#include "h264enc/processing/RivuVpInterface.h"

namespace RivuVP {

// Classes of an 8x8 block in the screen form's block marks.
enum EStaticBlockIdc : uint8_t {
  NO_STATIC_BLOCK = 0,
  COLLOCATED_STATIC_BLOCK = 1,
  SCROLLED_STATIC_BLOCK = 2,
};

struct SSceneChangeResult {
  int32_t iSceneChangeIdc;   // 0 none, 1 medium, 2 large
  int32_t iMotionBlockNum;   // 8x8 blocks counted as moving
  int64_t iFrameComplexity;  // screen form: SAD sum of the changed blocks
  // Screen form, supplied through Set: one byte per 8x8 block of the
  // current picture in raster order, written without a size check.
  uint8_t* pStaticBlockIdc;
  SScrollControl sScrollResult;  // screen form, supplied through Set
};

using PSad8x8Func = int32_t (*)(const uint8_t* pSample1, int32_t iStride1, const uint8_t* pSample2,
                                int32_t iStride2);

struct SSceneLocalParam {
  int32_t iWidth;
  int32_t iHeight;
  int32_t iBlock8x8Width;
  int32_t iBlock8x8Height;
  const uint8_t* pRefY;
  const uint8_t* pCurY;
  int32_t iRefStride;
  int32_t iCurStride;
  uint8_t* pStaticBlockIdc;
};

class CSceneChangeDetectorVideo {
 public:
  CSceneChangeDetectorVideo(SSceneChangeResult* pResult, uint32_t uiCpuFlags);
  virtual ~CSceneChangeDetectorVideo() = default;
  // Counts the blocks whose SAD against the co-located block exceeds 320.
  void Detect(const SSceneLocalParam& kParam);

 protected:
  PSad8x8Func m_pfSad8x8;
  SSceneChangeResult* m_pResult;
};

class CSceneChangeDetectorScreen : public CSceneChangeDetectorVideo {
 public:
  using CSceneChangeDetectorVideo::CSceneChangeDetectorVideo;
  // Marks every block and sums the changed blocks' SADs as well.
  void Detect(const SSceneLocalParam& kParam);
};

template <typename TDetector>
class CSceneChangeDetection : public IStrategy {
 public:
  CSceneChangeDetection(int32_t iMethod, uint32_t uiCpuFlags);

  // Only the luma planes are read; the two strides may differ. 0, or -2
  // with nothing written when a luma plane (or, for the screen form, the
  // block-mark array) is missing.
  int32_t Process(int32_t iType, SPixelMap* pSrc, SPixelMap* pRef) override;
  // Copies the whole record in or out; -2 for null.
  int32_t Get(int32_t iType, void* pParam) override;
  int32_t Set(int32_t iType, void* pParam) override;

 private:
  SSceneChangeResult m_sSceneChangeParam{};
  SSceneLocalParam m_sLocalParam{};
  TDetector m_cDetector;
  float m_fLargeChangeRatio;
  float m_fMediumChangeRatio;
};

using CSceneChangeDetectionVideo = CSceneChangeDetection<CSceneChangeDetectorVideo>;
using CSceneChangeDetectionScreen = CSceneChangeDetection<CSceneChangeDetectorScreen>;

}  // namespace RivuVP
