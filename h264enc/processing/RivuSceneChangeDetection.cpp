/*
 * Judges how much a picture differs from a reference by comparing luma in 8x8 blocks. Process
 * clears the counters, lets the detector count blocks with a large sum of absolute differences,
 * and grades that count as 0, 1 or 2. The detector writes through a pointer into the parameter
 * block held by the same object, which Set fills beforehand and Get copies out afterwards. The
 * screen detector also marks each block as unchanged, scrolled or neither.
 */
#include "h264enc/processing/RivuSceneChangeDetection.h"

#include <cstring>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/common/RivuSampleCost.h"
#include "h264enc/common/x86/x86_kernels.h"

namespace RivuVP {

namespace {

// A block whose SAD exceeds this counts as moving.
constexpr int32_t kMovingBlockSad = 320;

// round(blocks * ratio) as the detectors have always formed it: the
// product and the half in single precision.
int32_t SceneChangeLimit(int32_t iBlocks, float fRatio) {
  // 1280x720 has 14400 blocks, so a ratio of 0.85 gives a limit of 12240 and 0.5 gives 7200.
  const float fLimit = static_cast<float>(iBlocks) * fRatio + 0.5f;
  return static_cast<int32_t>(static_cast<double>(fLimit) + 0.000001);
}

}  // namespace

CSceneChangeDetectorVideo::CSceneChangeDetectorVideo(SSceneChangeResult* pResult, uint32_t uiCpuFlags)
    : m_pfSad8x8(&RivuCommon::Sad8x8), m_pResult(pResult) {
#if defined(__x86_64__) || defined(__i386__)
  if (uiCpuFlags & RivuCommon::RIVU_CPU_SSE2) m_pfSad8x8 = &RivuCommon::Sad8x8_sse2;
#else
  (void)uiCpuFlags;
#endif
}

void CSceneChangeDetectorVideo::Detect(const SSceneLocalParam& kParam) {
  for (int32_t j = 0; j < kParam.iBlock8x8Height; ++j) {
    const uint8_t* pCur = kParam.pCurY + static_cast<intptr_t>(8 * j) * kParam.iCurStride;
    const uint8_t* pRef = kParam.pRefY + static_cast<intptr_t>(8 * j) * kParam.iRefStride;
    for (int32_t i = 0; i < kParam.iBlock8x8Width; ++i) {
      // A sum of exactly 320, an average difference of 5 per sample, does not count.
      if (m_pfSad8x8(pCur + 8 * i, kParam.iCurStride, pRef + 8 * i, kParam.iRefStride) > kMovingBlockSad) {
        ++m_pResult->iMotionBlockNum;
      }
    }
  }
}

// Writes one mark per block, row by row, so pStaticBlockIdc must have room for iBlock8x8Width *
// iBlock8x8Height bytes.
void CSceneChangeDetectorScreen::Detect(const SSceneLocalParam& kParam) {
  const SScrollControl& kScroll = m_pResult->sScrollResult;
  const bool bScroll = kScroll.bScrollDetected;
  const int32_t iMvX = kScroll.iScrollMvX;
  const int32_t iMvY = kScroll.iScrollMvY;
  uint8_t* pIdc = kParam.pStaticBlockIdc;
  for (int32_t j = 0; j < kParam.iBlock8x8Height; ++j) {
    const int32_t y = 8 * j;
    for (int32_t i = 0; i < kParam.iBlock8x8Width; ++i) {
      const int32_t x = 8 * i;
      const uint8_t* pCur = kParam.pCurY + static_cast<intptr_t>(y) * kParam.iCurStride + x;
      const uint8_t* pRef = kParam.pRefY + static_cast<intptr_t>(y) * kParam.iRefStride + x;
      const int32_t iSad = m_pfSad8x8(pCur, kParam.iCurStride, pRef, kParam.iRefStride);
      uint8_t uiIdc = NO_STATIC_BLOCK;
      // Tested first, so a block that matches both in place and scrolled is marked as collocated.
      // The scrolled match needs a move with at least one zero component and a reference block
      // inside the picture: at height 720, y = 712 with a move of 16 fails.
      if (iSad == 0) {
        uiIdc = COLLOCATED_STATIC_BLOCK;
      } else if (bScroll && (iMvX == 0 || iMvY == 0) && x + iMvX >= 0 && x + iMvX <= kParam.iWidth - 8 &&
                 y + iMvY >= 0 && y + iMvY <= kParam.iHeight - 8 &&
                 m_pfSad8x8(pCur, kParam.iCurStride, pRef + static_cast<intptr_t>(iMvY) * kParam.iRefStride + iMvX,
                            kParam.iRefStride) == 0) {
        uiIdc = SCROLLED_STATIC_BLOCK;
      } else {
        // Blocks matched either way add to neither total, so cleanly scrolled content does not
        // raise the motion count.
        m_pResult->iFrameComplexity += iSad;
        if (iSad > kMovingBlockSad) ++m_pResult->iMotionBlockNum;
      }
      *pIdc++ = uiIdc;
    }
  }
}

template <typename TDetector>
CSceneChangeDetection<TDetector>::CSceneChangeDetection(int32_t iMethod, uint32_t uiCpuFlags)
    : m_cDetector(&m_sSceneChangeParam, uiCpuFlags),
      m_fLargeChangeRatio(iMethod == METHOD_SCENE_CHANGE_DETECTION_SCREEN ? 0.80f : 0.85f),
      m_fMediumChangeRatio(0.5f) {
  m_iMethodId = iMethod;
}

template <typename TDetector>
int32_t CSceneChangeDetection<TDetector>::Get(int32_t, void* pParam) {
  if (pParam == nullptr) return RET_INVALIDPARAM;
  memcpy(pParam, &m_sSceneChangeParam, sizeof m_sSceneChangeParam);
  return RET_SUCCESS;
}

// Replaces the whole block, including the scroll result and the pStaticBlockIdc pointer; the
// caller's array must stay valid through Process.
template <typename TDetector>
int32_t CSceneChangeDetection<TDetector>::Set(int32_t, void* pParam) {
  if (pParam == nullptr) return RET_INVALIDPARAM;
  memcpy(&m_sSceneChangeParam, pParam, sizeof m_sSceneChangeParam);
  return RET_SUCCESS;
}

template <typename TDetector>
int32_t CSceneChangeDetection<TDetector>::Process(int32_t, SPixelMap* pSrc, SPixelMap* pRef) {
  // A missing plane, or a screen caller without its block-mark array,
  // would have the detector read or write through null.
  if (pSrc->pPlane[0] == nullptr || pRef->pPlane[0] == nullptr ||
      (m_iMethodId == METHOD_SCENE_CHANGE_DETECTION_SCREEN && m_sSceneChangeParam.pStaticBlockIdc == nullptr)) {
    return RET_INVALIDPARAM;
  }
  SSceneLocalParam& sLocal = m_sLocalParam;
  sLocal.iWidth = pSrc->sRect.iWidth;
  sLocal.iHeight = pSrc->sRect.iHeight;
  // Samples past the last whole block are not examined: a width of 1366 gives 170 blocks and
  // leaves 6 columns out.
  sLocal.iBlock8x8Width = sLocal.iWidth >> 3;
  sLocal.iBlock8x8Height = sLocal.iHeight >> 3;
  sLocal.pRefY = pRef->pPlane[0];
  sLocal.pCurY = pSrc->pPlane[0];
  sLocal.iRefStride = pRef->iStride[0];
  sLocal.iCurStride = pSrc->iStride[0];
  sLocal.pStaticBlockIdc = m_sSceneChangeParam.pStaticBlockIdc;
  // The detectors only add to the two counters, so leftovers from the previous picture, or from
  // Set, would inflate the result.
  m_sSceneChangeParam.iSceneChangeIdc = 0;
  m_sSceneChangeParam.iMotionBlockNum = 0;
  m_sSceneChangeParam.iFrameComplexity = 0;
  m_cDetector.Detect(sLocal);
  const int32_t iBlocks = sLocal.iBlock8x8Width * sLocal.iBlock8x8Height;
  if (m_sSceneChangeParam.iMotionBlockNum >= SceneChangeLimit(iBlocks, m_fLargeChangeRatio)) {
    m_sSceneChangeParam.iSceneChangeIdc = 2;
  } else if (m_sSceneChangeParam.iMotionBlockNum >= SceneChangeLimit(iBlocks, m_fMediumChangeRatio)) {
    m_sSceneChangeParam.iSceneChangeIdc = 1;
  }
  return RET_SUCCESS;
}

// The member templates are defined in this source file, so a further detector type needs its own
// line here to be usable from other files.
template class CSceneChangeDetection<CSceneChangeDetectorVideo>;
template class CSceneChangeDetection<CSceneChangeDetectorScreen>;

}  // namespace RivuVP
