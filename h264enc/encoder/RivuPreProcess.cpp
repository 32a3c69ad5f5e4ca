/*
 * Turns each input into one source picture per spatial layer and analyses those pictures for scene
 * changes, background, adaptive quantisation and rate control. BuildSpatialPicList takes an input,
 * sets up the processing interface and sizes, and lets PrepareLayerPictures copy, denoise, scale
 * and list the layers. AnalyzeLayerPicture fills statistics shared through pVaa, which
 * ComputeRcComplexity passes on for camera content, so it has to run first for the same layer.
 * RotateLayerPictures then files the input picture under its temporal id. The slots must exist
 * beforehand, through CreateLayerSourcePictures.
 */
#include "h264enc/encoder/RivuPreProcess.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "h264enc/encoder/RivuCodecApi.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuRateControl.h"
#include "h264enc/encoder/RivuScreenReference.h"
#include "h264enc/encoder/RivuSliceHeader.h"
#include "h264enc/processing/RivuBackgroundDetection.h"
#include "h264enc/processing/RivuSceneChangeDetection.h"
#include "h264enc/processing/RivuVpInterface.h"

namespace RivuEnc {

namespace {

// Held in 64 bits so that the width times height products in CopyInputPicture are compared without
// overflow.
constexpr int64_t kMaxInputSamples = RivuVP::MAX_PIXEL_MAP_SAMPLES;
constexpr const char* kVaaStatisticsTag = "pVaa->sVaaCalcInfo";

// The temporal id of the picture each GOP position references, by the
// number of GOP stages: the camera analysis compares against the kept
// source picture of that temporal id.
constexpr uint8_t kAnalysisRefTemporalId[4][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 1, 0, 0, 0, 0},
    {0, 0, 0, 2, 0, 1, 1, 2},
};

// Partly covered macroblocks count as whole ones: 100x50 gives 7 * 4 = 28.
int32_t MbCountOf(const SEncPicture* pPic) {
  return ((pPic->iPixelWidth + 15) >> 4) * ((pPic->iPixelHeight + 15) >> 4);
}

// The statistics arrays of the analysis record, one block for the top
// layer's macroblocks; the 16-byte rows come first so they stay aligned.
bool AllocVaaStatistics(SRivuEncoderContext* pCtx, int32_t iMbs) {
  // Each macroblock takes 16 + 16 + 4 + 4 + 4 + 4 + 4 + 1 = 53 bytes, and each array starts where
  // the one before it ends. With 28 macroblocks the block has 1484 bytes and the delta QP array
  // starts at 52 * 28 = 1456. A new array needs both the total and the later offsets changed.
  // sad8x8 holds the address of the whole block, so the release goes through it.
  RivuVP::SVaaStatistics& sStat = pCtx->pVaa->sVaaCalcInfo;
  const size_t uiMbs = static_cast<size_t>(iMbs);
  uint8_t* pBlock = static_cast<uint8_t*>(pCtx->pMemAlign->AllocAlignedZero(uiMbs * 53, kVaaStatisticsTag));
  if (pBlock == nullptr) return false;
  sStat.sad8x8 = reinterpret_cast<int32_t(*)[4]>(pBlock);
  sStat.pSumOfDiff8x8 = reinterpret_cast<int32_t(*)[4]>(pBlock + 16 * uiMbs);
  sStat.pSsd16x16 = reinterpret_cast<int32_t*>(pBlock + 32 * uiMbs);
  sStat.pSum16x16 = reinterpret_cast<int32_t*>(pBlock + 36 * uiMbs);
  sStat.pSumOfSquare16x16 = reinterpret_cast<int32_t*>(pBlock + 40 * uiMbs);
  sStat.pMad8x8 = reinterpret_cast<uint8_t(*)[4]>(pBlock + 44 * uiMbs);
  RivuVP::SAdaptiveQuantControl& sAq = pCtx->pVaa->sAdaptiveQuantParam;
  sAq.pMotionTextureUnit = reinterpret_cast<RivuVP::SMotionTexture*>(pBlock + 48 * uiMbs);
  sAq.pMotionTextureIndexToDeltaQp = reinterpret_cast<int8_t*>(pBlock + 52 * uiMbs);
  return true;
}

// The map borrows the picture's planes and copies no samples, so it is valid only while the
// picture is. With bLumaOnly the chroma pointers and strides stay zero.
RivuVP::SPixelMap PictureMap(const SEncPicture* pPic, int32_t iWidth, int32_t iHeight, bool bLumaOnly) {
  RivuVP::SPixelMap sMap{};
  for (int32_t p = 0; p < 3; ++p) {
    if (bLumaOnly && p > 0) break;
    sMap.pPlane[p] = pPic->pPlanes[p];
    sMap.iStride[p] = pPic->iStrides[p];
  }
  sMap.iBitsPerSample = 8;
  sMap.sRect.iWidth = iWidth;
  sMap.sRect.iHeight = iHeight;
  sMap.iFormat = RivuVP::VIDEO_FORMAT_I420;
  return sMap;
}

// Rows are copied one at a time because source and destination strides may differ; the borders of
// the destination are not touched.
void CopyPlanes(SEncPicture* pDst, uint8_t* const pSrcPlanes[3], const int32_t iSrcStrides[3], int32_t iWidth,
                int32_t iHeight) {
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t iW = p == 0 ? iWidth : iWidth / 2;
    const int32_t iH = p == 0 ? iHeight : iHeight / 2;
    for (int32_t y = 0; y < iH; ++y) {
      memcpy(pDst->pPlanes[p] + static_cast<intptr_t>(y) * pDst->iStrides[p],
             pSrcPlanes[p] + static_cast<intptr_t>(y) * iSrcStrides[p], static_cast<size_t>(iW));
    }
  }
}

// Clears, in every row, the bytes between the plane's width and its stride.
void ClearRowTails(SEncPicture* pPic, int32_t iWidth, int32_t iHeight) {
  // The plane pointer already sits past the left border, so a row's tail covers its right border
  // and runs on into the left border of the next row. For a luma width of 100 and a stride of 192
  // that is 92 bytes.
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t iW = p == 0 ? iWidth : iWidth / 2;
    const int32_t iH = p == 0 ? iHeight : iHeight / 2;
    const int32_t iTail = pPic->iStrides[p] - iW;
    if (iTail <= 0) continue;
    for (int32_t y = 0; y < iH; ++y) {
      memset(pPic->pPlanes[p] + static_cast<intptr_t>(y) * pPic->iStrides[p] + iW, 0, static_cast<size_t>(iTail));
    }
  }
}

}  // namespace

// Every check comes before the first write, so a false result leaves the destination as it was.
// Sizes are cut to even numbers to keep the 4:2:0 chroma planes at exactly half the luma size; a
// source 641 samples wide is used as 640.
bool CopyInputPicture(SEncPicture* pDst, const SInputPicture* pSrc, int32_t iWidth, int32_t iHeight, int32_t iLeft,
                      int32_t iTop) {
  if (pDst == nullptr || pSrc == nullptr || pSrc->iColorFormat != videoFormatI420) return false;
  const int32_t iW = std::min(iWidth, pSrc->iPicWidth) & ~1;
  const int32_t iH = std::min(iHeight, pSrc->iPicHeight) & ~1;
  if (pSrc->pData[0] == nullptr || pSrc->pData[1] == nullptr || pSrc->pData[2] == nullptr) return false;
  if (iW <= 0 || iH <= 0 || static_cast<int64_t>(iW) * iH > kMaxInputSamples || iTop >= iH || iLeft >= iW ||
      pSrc->iStride[0] < iW || pSrc->iStride[1] < iW / 2 || pSrc->iStride[2] < iW / 2) {
    return false;
  }
  // The destination has to hold the full target size, not just the copied part, because the
  // padding below writes out to iWidth and iHeight.
  if (pDst->pPlanes[0] == nullptr || pDst->pPlanes[1] == nullptr || pDst->pPlanes[2] == nullptr || iWidth < 1 ||
      iHeight < 1 || static_cast<int64_t>(iWidth) * iHeight > kMaxInputSamples || pDst->iStrides[0] < iWidth ||
      iWidth > pDst->iPixelWidth || iHeight > pDst->iPixelHeight) {
    return false;
  }
  // The crop offset is halved for chroma: iLeft 16 and iTop 8 start the chroma planes at column 8
  // of row 4.
  uint8_t* pPlanes[3] = {
      pSrc->pData[0] + iLeft + static_cast<intptr_t>(iTop) * pSrc->iStride[0],
      pSrc->pData[1] + iLeft / 2 + static_cast<intptr_t>(iTop / 2) * pSrc->iStride[1],
      pSrc->pData[2] + iLeft / 2 + static_cast<intptr_t>(iTop / 2) * pSrc->iStride[2],
  };
  const int32_t iStrides[3] = {pSrc->iStride[0], pSrc->iStride[1], pSrc->iStride[2]};
  CopyPlanes(pDst, pPlanes, iStrides, iW, iH);
  // A source smaller than the target would otherwise leave samples of an earlier picture along the
  // right and bottom edges.
  if (iW < iWidth || iH < iHeight) PadToLayerSize(pDst, iW, iWidth, iH, iHeight);
  return true;
}

// Fills the area outside the iW x iH content with black, which is luma 0 and chroma 128. The rows
// below the content come first, at content width, then the strip to the right over all iPadH rows,
// which also covers the corner. For 636x358 content in 640x360, rows 358 and 359 get 636 samples
// each and columns 636 to 639 are then filled in all 360 rows. The callers here pass even content
// sizes, so the halved chroma positions line up.
void PadToLayerSize(SEncPicture* pPic, int32_t iW, int32_t iPadW, int32_t iH, int32_t iPadH) {
  for (int32_t y = iH; y < iPadH; ++y) {
    memset(pPic->pPlanes[0] + static_cast<intptr_t>(y) * pPic->iStrides[0], 0, static_cast<size_t>(iW));
    // One chroma row serves two luma rows, so it is written on the even one: luma row 358 fills
    // chroma row 179.
    if ((y & 1) == 0) {
      for (int32_t p = 1; p < 3; ++p) {
        memset(pPic->pPlanes[p] + static_cast<intptr_t>(y / 2) * pPic->iStrides[p], 128, static_cast<size_t>(iW / 2));
      }
    }
  }
  if (iW >= iPadW) return;
  for (int32_t y = 0; y < iPadH; ++y) {
    memset(pPic->pPlanes[0] + static_cast<intptr_t>(y) * pPic->iStrides[0] + iW, 0, static_cast<size_t>(iPadW - iW));
    if ((y & 1) == 0) {
      for (int32_t p = 1; p < 3; ++p) {
        memset(pPic->pPlanes[p] + static_cast<intptr_t>(y / 2) * pPic->iStrides[p] + iW / 2, 128,
               static_cast<size_t>((iPadW - iW) / 2));
      }
    }
  }
}

// Null when the allocation fails. The usage type picks the class once, while IsScreen reads it
// again on each call, so it must not change during the object's life; otherwise the shared code
// and the virtual SceneChangeDetect would follow different content types.
CRivuPreProcess* NewPreProcess(SRivuEncoderContext* pCtx) {
  if (pCtx->pSvcParam->iUsageType == SCREEN_CONTENT_REAL_TIME) return new (std::nothrow) CRivuPreProcessScreen(pCtx);
  return new (std::nothrow) CRivuPreProcessVideo(pCtx);
}

// The context's allocator must still exist here. The layer source pictures are not released by
// this destructor; they go through ReleaseLayerSourcePictures.
CRivuPreProcess::~CRivuPreProcess() {
  if (pScaledInput != nullptr) DestroyPicture(m_pCtx->pMemAlign.get(), &pScaledInput);
  if (pVp != nullptr) {
    RivuVP::DestroyVpInterface(pVp, RivuVP::RIVU_VP_INTERFACE_VERSION);
    pVp = nullptr;
  }
}

bool CRivuPreProcess::IsScreen() const { return m_pCtx->pSvcParam->iUsageType == SCREEN_CONTENT_REAL_TIME; }

// The input slot sits just below the first long-term slot. Screen content has base 1 and so uses
// slot 0; camera content with a top temporal id of 2 has base 4 and uses slot 3. A base of 0, as
// left by ReleaseLayerSourcePictures, gives null.
SEncPicture* CRivuPreProcess::InputSlot(int32_t iDid) const {
  const int32_t iSlot = uiLtrSlotBase[iDid] - 1;
  return iSlot >= 0 ? pLayerPictures[iDid][iSlot] : nullptr;
}

// For camera content, the slots of a layer hold the kept source pictures by temporal id, then the
// input picture, then the long-term ones. With a top temporal id of 2 and two long-term references
// there are 2 + 2 + 2 = 6 slots: 0 to 2 kept, 3 input, 4 and 5 long-term. Returns 1 on failure and
// leaves what was created for ReleaseLayerSourcePictures.
int32_t CRivuPreProcess::CreateLayerSourcePictures(SRivuEncoderContext* pCtx, const SRivuSvcCodingParam* pParam) {
  for (int32_t d = 0; d < pParam->iSpatialLayerNum; ++d) {
    const int32_t iTop = std::max<int32_t>(pParam->sLayerInternals[d].iTopTemporalId, 1);
    const int32_t iCount = std::min(static_cast<int32_t>(static_cast<uint8_t>(pParam->iLTRRefNum + iTop + 2)),
                                    MAX_LAYER_SOURCE_PICTURES);
    // Stored before the loop so that a failure halfway still lets the release walk over all slots
    // of this layer; DestroyPicture ignores the null ones.
    uiSlotsAllocated[d] = static_cast<uint8_t>(iCount);
    const SSpatialLayerParam& kLayer = pParam->sSpatialLayers[d];
    for (int32_t i = 0; i < iCount; ++i) {
      SEncPicture* pPic = CreatePicture(pCtx->pMemAlign.get(), kLayer.iVideoWidth, kLayer.iVideoHeight, false, 0);
      pLayerPictures[d][i] = pPic;
      if (pPic == nullptr) return 1;
    }
    uiLtrSlotBase[d] = static_cast<uint8_t>(IsScreen() ? 1 : iTop + 2);
  }
  if (pCtx->pVaa != nullptr && pParam->iSpatialLayerNum > 0) {
    const SSpatialLayerParam& kTop = pParam->sSpatialLayers[pParam->iSpatialLayerNum - 1];
    // One statistics block, sized for the top layer, serves all layers, so the results of one
    // layer are overwritten by the analysis of the next.
    const int32_t iMbs = ((kTop.iVideoWidth + 15) >> 4) * ((kTop.iVideoHeight + 15) >> 4);
    if (!AllocVaaStatistics(pCtx, iMbs)) return 1;
  }
  return 0;
}

void CRivuPreProcess::ReleaseLayerSourcePictures(SRivuEncoderContext* pCtx) {
  for (int32_t d = 0; d < MAX_SPATIAL_LAYER_NUM; ++d) {
    for (int32_t i = 0; i < uiSlotsAllocated[d]; ++i) DestroyPicture(pCtx->pMemAlign.get(), &pLayerPictures[d][i]);
    uiLtrSlotBase[d] = 0;
  }
  // The other statistics pointers lie inside the block that sad8x8 addresses, so both records are
  // cleared together with it. AnalyzeLayerPicture takes a null sad8x8 as a sign to skip its work.
  if (pCtx->pVaa != nullptr && pCtx->pVaa->sVaaCalcInfo.sad8x8 != nullptr) {
    pCtx->pMemAlign->FreeAligned(pCtx->pVaa->sVaaCalcInfo.sad8x8, kVaaStatisticsTag);
    pCtx->pVaa->sVaaCalcInfo = RivuVP::SVaaStatistics{};
    pCtx->pVaa->sAdaptiveQuantParam = RivuVP::SAdaptiveQuantControl{};
  }
}

// For camera content the previous picture starts as the slot just below the input slot, slot 2
// when the base is 4. Layers not in use and screen content get null links. The slot bases must
// already be set, so this belongs after CreateLayerSourcePictures.
void CRivuPreProcess::ResetPictureLinks() {
  for (int32_t d = 0; d < MAX_SPATIAL_LAYER_NUM; ++d) {
    pPrevPicture[d] = nullptr;
    pCurPicture[d] = nullptr;
    if (!IsScreen() && d < m_pCtx->pSvcParam->iSpatialLayerNum && uiLtrSlotBase[d] >= 2) {
      pPrevPicture[d] = pLayerPictures[d][uiLtrSlotBase[d] - 2];
    }
  }
}

// Fits the input into each layer with its aspect ratio kept, at no less than 4 samples a side. A
// 1280x720 input in a 640x480 layer compares 480 * 1280 = 614400 with 640 * 720 = 460800, so the
// width limits: 640 x 360, and the remaining 120 rows are padding. Neither input size may be zero.
// The result tells whether the input exceeds the top layer in either direction and so needs a
// buffer of its own before scaling.
bool CRivuPreProcess::ComputeScaledSizes(int32_t iWidth, int32_t iHeight) {
  const SRivuSvcCodingParam* pParam = m_pCtx->pSvcParam;
  const int32_t iTop = pParam->iSpatialLayerNum - 1;
  const SSpatialLayerInternal& kTop = pParam->sLayerInternals[iTop];
  const bool bNeeded = kTop.iActualPicWidth < iWidth || kTop.iActualPicHeight < iHeight;
  for (int32_t d = iTop; d >= 0; --d) {
    const int64_t w = pParam->sLayerInternals[d].iActualPicWidth;
    const int64_t h = pParam->sLayerInternals[d].iActualPicHeight;
    if (h * iWidth > w * iHeight) {
      iScaledWidth[d] = static_cast<int32_t>(std::max<int64_t>(w, 4));
      iScaledHeight[d] = static_cast<int32_t>(std::max<int64_t>(w * iHeight / iWidth, 4));
    } else {
      iScaledWidth[d] = static_cast<int32_t>(std::max<int64_t>(h * iWidth / iHeight, 4));
      iScaledHeight[d] = static_cast<int32_t>(std::max<int64_t>(h, 4));
    }
  }
  return bNeeded;
}

// Adopts a new input size: the old full-size buffer is dropped, the picture links and scaled sizes
// are set again, and a new buffer is made only when the top layer is smaller than the input.
// Returns 0, or -1 for a side under 16 or a failed allocation.
int32_t CRivuPreProcess::ResetForInputSize(int32_t iWidth, int32_t iHeight) {
  SRect& sUsed = m_pCtx->pSvcParam->sUsedRect;
  sUsed.iLeft = 0;
  sUsed.iTop = 0;
  sUsed.iWidth = iWidth;
  sUsed.iHeight = iHeight;
  if (iWidth < 16 || iHeight < 16) {
    lumo_encoder_trace(&m_pCtx->sLogSink, RIVU_LOG_LEVEL_ERROR,
                       "Don't support width(%d) or height(%d) which is less than 16 ", iWidth, iHeight);
    return -1;
  }
  if (pScaledInput != nullptr) DestroyPicture(m_pCtx->pMemAlign.get(), &pScaledInput);
  ResetPictureLinks();
  if (ComputeScaledSizes(iWidth, iHeight)) {
    pScaledInput = CreatePicture(m_pCtx->pMemAlign.get(), iWidth, iHeight, false, 0);
    if (pScaledInput == nullptr) return -1;
    ClearRowTails(pScaledInput, iWidth, iHeight);
  }
  return 0;
}

// Returns the number of layers to code for this input, or a negative value on failure. The
// processing interface is created on the first input, and a later change of size redoes only the
// size-dependent part.
int32_t CRivuPreProcess::BuildSpatialPicList(SRivuEncoderContext* pCtx, const SInputPicture* pSrc) {
  if (pSrc == nullptr) return -1;
  // Rounded the same way as the size kept in sUsedRect, so a steady 641x361 input compares as
  // 640x360 each time and does not trigger a reset.
  const int32_t iWidth = pSrc->iPicWidth & ~1;
  const int32_t iHeight = pSrc->iPicHeight & ~1;
  if (!bReady) {
    void* pHandle = nullptr;
    RivuVP::CreateVpInterface(&pHandle, RivuVP::RIVU_VP_INTERFACE_VERSION);
    if (pHandle == nullptr) return -1;
    pVp = static_cast<RivuVP::IRivuVP*>(pHandle);
    if (ResetForInputSize(iWidth, iHeight) != 0) return -1;
    iRefScanCount = pCtx->pSvcParam->iNumRefFrame;
    bReady = true;
  } else if (iWidth != pCtx->pSvcParam->sUsedRect.iWidth || iHeight != pCtx->pSvcParam->sUsedRect.iHeight) {
    if (ResetForInputSize(iWidth, iHeight) != 0) return -1;
  }
  if (pVp == nullptr) return -1;
  // Both flags describe a single input and are cleared here because PrepareLayerPictures sets them
  // only under certain conditions.
  pCtx->pVaa->bIdrPeriodFlag = false;
  pCtx->pVaa->bSceneChangeFlag = false;
  return PrepareLayerPictures(pCtx, pSrc);
}

// Scales when the sizes differ, copies when they match and bForceCopy is set, and otherwise only
// pads. That last case lets the top layer pass one picture as both source and destination when the
// input was copied straight into its slot.
int32_t CRivuPreProcess::ScaleLayerPicture(SEncPicture* pSrc, SEncPicture* pDst, int32_t iSrcW, int32_t iSrcH,
                                           int32_t iDstW, int32_t iDstH, int32_t iPadW, int32_t iPadH,
                                           bool bForceCopy) {
  int32_t iResult = RivuVP::RET_SUCCESS;
  if (iSrcW != iDstW || iSrcH != iDstH) {
    RivuVP::SPixelMap sSrc = PictureMap(pSrc, iSrcW, iSrcH, false);
    RivuVP::SPixelMap sDst = PictureMap(pDst, iDstW, iDstH, false);
    iResult = pVp->Process(RivuVP::METHOD_DOWNSAMPLE, &sSrc, &sDst);
  } else if (bForceCopy) {
    CopyPlanes(pDst, pSrc->pPlanes, pSrc->iStrides, iSrcW, iSrcH);
  }
  // Odd scaled sizes are rounded down to keep luma and chroma aligned: of a picture scaled to 853
  // columns, column 852 is overwritten by the padding. This also runs after a failed downsample,
  // whose result is still returned.
  PadToLayerSize(pDst, iDstW & ~1, iPadW, iDstH & ~1, iPadH);
  return iResult;
}

// Fills the slots from the top layer down, since each lower layer is scaled from the one above it.
// Returns how many layers code this input and lists them in sLayerPicList in ascending layer
// order, or returns -1 when the top layer could not be prepared.
int32_t CRivuPreProcess::PrepareLayerPictures(SRivuEncoderContext* pCtx, const SInputPicture* pSrc) {
  SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const int32_t iTop = pParam->iSpatialLayerNum - 1;
  const int32_t iWidth = pParam->sUsedRect.iWidth;
  const int32_t iHeight = pParam->sUsedRect.iHeight;
  SSpatialLayerInternal& sTopState = pParam->sLayerInternals[iTop];
  for (int32_t d = 0; d <= iTop; ++d) {
    int32_t& iSince = pParam->sLayerInternals[d].iInputSinceIdr;
    // The counter stops at its maximum, since signed overflow would be undefined.
    if (iSince < INT32_MAX) ++iSince;
  }
  if (pParam->uiIntraPeriod != 0) {
    // The counter already includes this input. With a period of 30 the flag is set when it reaches
    // 30, and on later inputs too until the counter is put back. A period of 0 leaves the flag
    // false.
    pCtx->pVaa->bIdrPeriodFlag = static_cast<uint32_t>(sTopState.iInputSinceIdr) >= pParam->uiIntraPeriod;
  }
  SEncPicture* pTopSlot = InputSlot(iTop);
  // The input goes directly into the top layer's slot unless it has to be scaled down first.
  SEncPicture* pTarget = pScaledInput != nullptr ? pScaledInput : pTopSlot;
  if (pTarget == nullptr) return -1;
  // A frame coded from whatever the picture held before would go out as
  // if it were this input.
  if (!CopyInputPicture(pTarget, pSrc, iWidth, iHeight, pParam->sUsedRect.iLeft, pParam->sUsedRect.iTop)) return -1;
  // Filtered in place and before any scaling, so all layers derive from the denoised picture.
  if (pParam->bDenoise) {
    RivuVP::SPixelMap sMap = PictureMap(pTarget, iWidth, iHeight, false);
    pVp->Process(RivuVP::METHOD_DENOISE, &sMap, nullptr);
  }
  const SSpatialLayerParam& kTopLayer = pParam->sSpatialLayers[iTop];
  const int32_t iScaleResult =
      pScaledInput != nullptr
          ? ScaleLayerPicture(pTarget, pTopSlot, iWidth, iHeight, iScaledWidth[iTop], iScaledHeight[iTop],
                              kTopLayer.iVideoWidth, kTopLayer.iVideoHeight, false)
          : ScaleLayerPicture(pTarget, pTarget, iWidth, iHeight, iWidth, iHeight, kTopLayer.iVideoWidth,
                              kTopLayer.iVideoHeight, false);
  // Without a downsampler the top layer would hold no picture of this input.
  if (iScaleResult != RivuVP::RET_SUCCESS) return -1;
  SEncPicture* pPicture = pTopSlot;
  // An IDR that is already due from the period makes the search pointless, so it is skipped.
  if (pParam->bEnableSceneChangeDetect && !pCtx->pVaa->bIdrPeriodFlag) {
    if (IsScreen()) {
      // A forced IDR is classed as a large change without running the search. The screen detector
      // takes no reference from here, hence the null.
      const int32_t iClass = sTopState.bForceIdr ? SCENE_CHANGE_LARGE : SceneChangeDetect(pPicture, nullptr);
      pCtx->pVaa->iVaaFrameSceneChangeIdc = iClass;
      pCtx->pVaa->bSceneChangeFlag = iClass == SCENE_CHANGE_LARGE;
    } else if (!sTopState.bForceIdr && (sTopState.iCodingIdx & (pParam->uiGopSize - 1)) == 0) {
      // After a reported loss in temporal layer 0 the comparison uses the source picture of the
      // previous long-term reference instead of the last picture. A null reference counts as no
      // scene change.
      SEncPicture* pRef = pCtx->pLtr[iTop].bT0LossReported
                              ? pLayerPictures[iTop][uiLtrSlotBase[iTop] + pCtx->pVaa->uiPrevLtrIdx]
                              : pPrevPicture[iTop];
      pCtx->pVaa->bSceneChangeFlag = pRef != nullptr && SceneChangeDetect(pPicture, pRef) == SCENE_CHANGE_LARGE;
    }
  }
  int32_t iCount = 0;
  for (int32_t d = 0; d <= iTop; ++d) {
    const SSpatialLayerInternal& kState = pParam->sLayerInternals[d];
    // The value 255 marks a GOP position at which the layer is not coded. Counting first gives the
    // index of the last list entry.
    if (kState.uiTemporalIdByCodingIdx[kState.iCodingIdx & (pParam->uiGopSize - 1)] != 255) ++iCount;
  }
  int32_t iNext = iCount - 1;
  auto codes = [pParam](int32_t d) {
    const SSpatialLayerInternal& kState = pParam->sLayerInternals[d];
    return kState.uiTemporalIdByCodingIdx[kState.iCodingIdx & (pParam->uiGopSize - 1)] != 255;
  };
  // The list is filled from its end because the layers are visited downwards. If layers 0 and 2 of
  // three are coded, the count is 2, layer 2 takes entry 1 and layer 0 takes entry 0.
  if (codes(iTop)) {
    pCtx->sLayerPicList[iNext].pPicture = pPicture;
    pCtx->sLayerPicList[iNext].iDid = iTop;
    --iNext;
  }
  pCurPicture[iTop] = pPicture;
  for (int32_t d = iTop - 1; d >= 0; --d) {
    SEncPicture* pSlot = InputSlot(d);
    const SSpatialLayerParam& kLayer = pParam->sSpatialLayers[d];
    // Done even for a layer that is not coded this time, because the next lower layer reads from
    // this slot. The copy is forced for equal sizes, as the slot would otherwise keep an older
    // picture.
    ScaleLayerPicture(pCurPicture[d + 1], pSlot, iScaledWidth[d + 1], iScaledHeight[d + 1], iScaledWidth[d],
                      iScaledHeight[d], kLayer.iVideoWidth, kLayer.iVideoHeight, true);
    if (codes(d) && iNext >= 0) {
      pCtx->sLayerPicList[iNext].pPicture = pSlot;
      pCtx->sLayerPicList[iNext].iDid = d;
      --iNext;
    }
    pCurPicture[d] = pSlot;
  }
  return iCount;
}

// Files the input picture in the slot of its temporal id and makes the picture held there the next
// input buffer, by swapping pointers and not samples. Screen content is left alone here. Returns 1
// when the ids are out of range, after setting the links back to their start.
int32_t CRivuPreProcess::RotateLayerPictures(SRivuEncoderContext*, const SRivuSvcCodingParam* pParam, int32_t iTid,
                                             int32_t iDid) {
  if (IsScreen()) return 0;
  // The links hold picture pointers, not slot numbers, so the slot swaps below do not change what
  // they refer to.
  std::swap(pPrevPicture[iDid], pCurPicture[iDid]);
  const int32_t iInput = uiLtrSlotBase[iDid] - 1;
  // With several GOP stages, a temporal id at or above the input slot has no slot to be kept in,
  // so the picture stays where it is and is overwritten by the next input.
  if (iTid >= iInput && pParam->iGopStages != 0) return 0;
  if (iTid >= 4 || iInput > 4 || iInput < 0 || iTid < 0) {
    ResetPictureLinks();
    return 1;
  }
  bool& bRefIsLtr = m_pCtx->bRefIsLtr[iDid][iTid];
  // Runs before the input swap so that the outgoing picture is kept as long-term. With A in slot
  // 0, N in input slot 3 and L in long-term slot 4, this swap puts A in slot 4 and L in slot 0;
  // the next one leaves N in slot 0 and L as the input buffer. The flag is used up by this.
  if (bRefIsLtr) {
    const int32_t iLtrSlot = uiLtrSlotBase[iDid] + m_pCtx->pVaa->uiCurrentLtrIdx;
    if (iLtrSlot < uiSlotsAllocated[iDid]) std::swap(pLayerPictures[iDid][iTid], pLayerPictures[iDid][iLtrSlot]);
    bRefIsLtr = false;
  }
  std::swap(pLayerPictures[iDid][iTid], pLayerPictures[iDid][iInput]);
  return 0;
}

// Compares luma only and needs a non-null reference. A failed detection reports no change, so it
// cannot set the scene change flag.
int32_t CRivuPreProcessVideo::SceneChangeDetect(SEncPicture* pSrc, SEncPicture* pRef) {
  RivuVP::SPixelMap sSrc = PictureMap(pSrc, pSrc->iPixelWidth, pSrc->iPixelHeight, true);
  RivuVP::SPixelMap sRef = PictureMap(pRef, pRef->iPixelWidth, pRef->iPixelHeight, true);
  if (pVp->Process(RivuVP::METHOD_SCENE_CHANGE_DETECTION_VIDEO, &sSrc, &sRef) != RivuVP::RET_SUCCESS) {
    return SCENE_CHANGE_NONE;
  }
  RivuVP::SSceneChangeResult sResult{};
  pVp->Get(RivuVP::METHOD_SCENE_CHANGE_DETECTION_VIDEO, &sResult);
  return sResult.iSceneChangeIdc;
}

// The reference argument is ignored, which is why the caller may pass null; the screen search
// receives this object and the context instead.
int32_t CRivuPreProcessScreen::SceneChangeDetect(SEncPicture* pSrc, SEncPicture*) {
  return RivuScreenSceneChangeDetect(m_pCtx, this, pSrc);
}

// Looks up which kept source picture the current GOP position is compared with. With three stages,
// position 5 gives slot 1 and position 7 gives slot 2. After a reported loss, pictures of temporal
// id 0 use the previous long-term slot instead. A slot beyond the allocated ones gives null, and
// AnalyzeLayerPicture then skips the layer.
SEncPicture* CRivuPreProcess::AnalysisReference(SRivuEncoderContext* pCtx, int32_t iDid) const {
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  const SSpatialLayerInternal& kState = pParam->sLayerInternals[iDid];
  const int32_t iStages = std::min<int32_t>(std::max<int32_t>(pParam->iGopStages, 0), 3);
  const int32_t iPosition = static_cast<int32_t>(kState.iCodingIdx & (pParam->uiGopSize - 1)) & 7;
  int32_t iSlot = kAnalysisRefTemporalId[iStages][iPosition];
  if (pCtx->uiTemporalId == 0 && pCtx->pLtr != nullptr && pCtx->pLtr[iDid].bT0LossReported) {
    iSlot = uiLtrSlotBase[iDid] + pCtx->pVaa->uiPrevLtrIdx;
  }
  return iSlot < uiSlotsAllocated[iDid] ? pLayerPictures[iDid][iSlot] : nullptr;
}

// Runs the analyses in a fixed order: the statistics come first because background detection and
// adaptive quantisation are both handed that record. Returns 0 even when the work is skipped for
// lack of an interface, statistics block or picture.
int32_t CRivuPreProcess::AnalyzeLayerPicture(SRivuEncoderContext* pCtx, int32_t iDid) {
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  if (pVp == nullptr || pCtx->pVaa->sVaaCalcInfo.sad8x8 == nullptr) return 0;
  const bool bP = pCtx->eSliceType == P_SLICE;
  const bool bAq = pParam->bEnableAdaptiveQuant && bP;
  const bool bBgd = pParam->bEnableBackgroundDetection && bP;
  const bool bVar = pParam->iRCMode >= RC_BITRATE_MODE && pCtx->eSliceType == I_SLICE;
  SEncPicture* pCur = CurrentSourcePicture(iDid);
  // Screen content compares against the reference search's best candidate.
  SEncPicture* pRef = IsScreen() ? RivuScreenAnalysisReference(pCtx, this, pCtx->bSceneLtrFrame)
                                 : AnalysisReference(pCtx, iDid);
  // Cleared before the early return so that a skipped layer does not keep the reference of an
  // earlier picture.
  pAnalysisRef[iDid] = nullptr;
  if (pCur == nullptr || pRef == nullptr) return 0;
  pAnalysisRef[iDid] = pRef;
  // The SSD serves the adaptive quantisation only when it compares the
  // same two pictures.
  const bool bSsd =
      bAq && !IsScreen() && pPrevPicture[iDid] != nullptr && pRef->pPlanes[0] == pPrevPicture[iDid]->pPlanes[0];
  RunVarianceAnalysis(pCur, pRef, bSsd, bVar, bBgd);
  // Called with bRun false for slices other than P and for I-slice references, so that the
  // background flags of an earlier picture are cleared and not reused.
  if (pParam->bEnableBackgroundDetection) RunBackgroundDetection(pCur, pRef, bBgd && pRef->iPictureType != I_SLICE);
  if (bAq) {
    if (IsScreen()) {
      RunAdaptiveQuant(pCur, pRef);
    } else if (pCurPicture[iDid] != nullptr && pPrevPicture[iDid] != nullptr) {
      // Camera content is compared with the previous source picture, which may differ from pRef;
      // bSsd above records whether the two are the same.
      RunAdaptiveQuant(pCurPicture[iDid], pPrevPicture[iDid]);
    }
  }
  return 0;
}

void CRivuPreProcess::RunVarianceAnalysis(SEncPicture* pCur, SEncPicture* pRef, bool bSsd, bool bVar, bool bBgd) {
  RivuVP::SVaaStatistics* pStat = &m_pCtx->pVaa->sVaaCalcInfo;
  pStat->pCurLuma = pCur->pPlanes[0];
  pStat->pRefLuma = pRef->pPlanes[0];
  // The initialiser is positional and runs variance, background, SSD, unlike this method's
  // parameters, which start with SSD. All three are bool, so a mix-up would compile.
  RivuVP::SVaaControl sControl{bVar, bBgd, bSsd, 0, pStat};
  pVp->Set(RivuVP::METHOD_VAA_STATISTICS, &sControl);
  RivuVP::SPixelMap sCur = PictureMap(pCur, pCur->iPixelWidth, pCur->iPixelHeight, true);
  RivuVP::SPixelMap sRef = PictureMap(pRef, pRef->iPixelWidth, pRef->iPixelHeight, true);
  pVp->Process(RivuVP::METHOD_VAA_STATISTICS, &sCur, &sRef);
}

// Writes one flag byte per macroblock of pCur. Without bRun the flags are set to zero, meaning no
// macroblock is background. Unlike the other analyses here, it passes chroma as well as luma.
void CRivuPreProcess::RunBackgroundDetection(SEncPicture* pCur, SEncPicture* pRef, bool bRun) {
  SVAAFrameInfo* pVaa = m_pCtx->pVaa;
  if (!bRun) {
    memset(pVaa->pVaaBackgroundMbFlag, 0, static_cast<size_t>(MbCountOf(pCur)));
    return;
  }
  RivuVP::SBackgroundControl sControl{pVaa->pVaaBackgroundMbFlag, &pVaa->sVaaCalcInfo};
  pVp->Set(RivuVP::METHOD_BACKGROUND_DETECTION, &sControl);
  RivuVP::SPixelMap sCur = PictureMap(pCur, pCur->iPixelWidth, pCur->iPixelHeight, false);
  RivuVP::SPixelMap sRef = PictureMap(pRef, pRef->iPixelWidth, pRef->iPixelHeight, false);
  pVp->Process(RivuVP::METHOD_BACKGROUND_DETECTION, &sCur, &sRef);
}

void CRivuPreProcess::RunAdaptiveQuant(SEncPicture* pCur, SEncPicture* pRef) {
  SVAAFrameInfo* pVaa = m_pCtx->pVaa;
  RivuVP::SAdaptiveQuantControl& sParam = pVaa->sAdaptiveQuantParam;
  sParam.pStatistics = &pVaa->sVaaCalcInfo;
  // Starts from zero so that the average of an earlier picture is not carried into this one;
  // results are fetched only after a successful run.
  sParam.iAverageDeltaQp = 0;
  pVp->Set(RivuVP::METHOD_ADAPTIVE_QUANT, &sParam);
  RivuVP::SPixelMap sCur = PictureMap(pCur, pCur->iPixelWidth, pCur->iPixelHeight, true);
  RivuVP::SPixelMap sRef = PictureMap(pRef, pRef->iPixelWidth, pRef->iPixelHeight, true);
  if (pVp->Process(RivuVP::METHOD_ADAPTIVE_QUANT, &sCur, &sRef) == RivuVP::RET_SUCCESS) {
    pVp->Get(RivuVP::METHOD_ADAPTIVE_QUANT, &sParam);
  }
}

// Returns the macroblock types of the picture taken as reference, or null. After a reported loss,
// temporal id 0 accepts only a long-term reference whose receipt was confirmed and does not fall
// back to the short-term list. Otherwise the first short-term picture wins that is used as
// reference, has a non-negative POC and a temporal id no higher than the current one. The array
// belongs to the picture and is null if it was created without macroblock information.
uint32_t* SelectRefMbTypes(SRivuEncoderContext* pCtx, int32_t iDid) {
  const SLayerRefList* pList = pCtx->ppRefPicListExt != nullptr ? pCtx->ppRefPicListExt[iDid] : nullptr;
  if (pList == nullptr) return nullptr;
  const uint8_t uiTid = pCtx->uiTemporalId;
  if (pCtx->pSvcParam->bEnableLongTermReference && pCtx->pLtr[iDid].bT0LossReported && uiTid == 0) {
    for (int32_t i = 0; i < pList->uiLongCount; ++i) {
      const SEncPicture* pPic = pList->pLongRefs[i];
      if (pPic != nullptr && pPic->uiRecieveConfirmed == 1) return pPic->uiRefMbType;
    }
    return nullptr;
  }
  for (int32_t i = 0; i < pList->uiShortCount; ++i) {
    const SEncPicture* pPic = pList->pShortRefs[i];
    if (pPic != nullptr && pPic->bUsedAsRef && pPic->iPoc >= 0 && pPic->uiTemporalId <= uiTid) {
      return pPic->uiRefMbType;
    }
  }
  return nullptr;
}

void CRivuPreProcess::ComputeRcComplexity(SRivuEncoderContext* pCtx, SEncPicture* pCur, SEncPicture* pRef,
                                          int32_t iDid, bool bForegroundOnly) {
  if (pVp == nullptr || pCur == nullptr) return;
  if (IsScreen()) {
    RivuScreenRcComplexity(pCtx, this, pCur, pRef, iDid);
    return;
  }
  const int32_t iRcMode = pCtx->pSvcParam->iRCMode;
  const bool bP = pCtx->eSliceType == P_SLICE;
  const bool bRateModes = iRcMode == RC_BITRATE_MODE || iRcMode == RC_TIMESTAMP_MODE;
  int32_t iMode = 0;
  if (iRcMode == RC_QUALITY_MODE && bP) {
    iMode = RivuVP::FRAME_SAD;
  } else if (bRateModes && bP) {
    iMode = RivuVP::GOM_SAD;
  } else if (bRateModes && pCtx->eSliceType == I_SLICE) {
    iMode = RivuVP::GOM_VAR;
  } else {
    return;
  }
  SVAAFrameInfo* pVaa = pCtx->pVaa;
  SRcLayerState* pRc = &pCtx->pRivuSvcRc[iDid];
  // The groups come from the rate control state of this layer; without its arrays or a group size
  // of at least 1 there is nowhere to put results.
  if (pRc->pGomSad == nullptr || pRc->pGomForeground == nullptr || pRc->iNumMbInEachGom < 1) return;
  RivuVP::SComplexityControl& sParam = pVaa->sComplexityParam;
  sParam.iAnalysisMode = iMode;
  sParam.pStatistics = &pVaa->sVaaCalcInfo;
  sParam.pMbBackgroundFlag = pVaa->pVaaBackgroundMbFlag;
  if (pRef != nullptr) {
    uint32_t* pRefMbType = SelectRefMbTypes(pCtx, iDid);
    if (pRefMbType != nullptr) sParam.pRefMbType = pRefMbType;
  }
  sParam.bForegroundOnly = bForegroundOnly;
  sParam.iFrameComplexity = 0;
  memset(pRc->pGomForeground, 0, sizeof(int32_t) * static_cast<size_t>(pRc->iGomCount));
  // The group arrays are cleared here before the run, except that the frame-wide mode leaves the
  // group SADs of earlier pictures in place.
  if (iMode != RivuVP::FRAME_SAD) memset(pRc->pGomSad, 0, sizeof(int32_t) * static_cast<size_t>(pRc->iGomCount));
  sParam.pGomComplexity = pRc->pGomSad;
  sParam.pGomMbCount = pRc->pGomForeground;
  sParam.iGomMbCount = pRc->iNumMbInEachGom;
  pVp->Set(RivuVP::METHOD_COMPLEXITY_ANALYSIS, &sParam);
  RivuVP::SPixelMap sCur = PictureMap(pCur, pCur->iPixelWidth, pCur->iPixelHeight, true);
  RivuVP::SPixelMap sRef{};
  if (pRef != nullptr) sRef = PictureMap(pRef, pRef->iPixelWidth, pRef->iPixelHeight, true);
  if (pVp->Process(RivuVP::METHOD_COMPLEXITY_ANALYSIS, &sCur, &sRef) == RivuVP::RET_SUCCESS) {
    pVp->Get(RivuVP::METHOD_COMPLEXITY_ANALYSIS, &sParam);
  }
}

// Hands the first list 0 reference to the analysis for P slices and null otherwise. Restricting
// the measure to the foreground needs both a P slice and background detection. Nothing happens
// with rate control off or without a preprocessor.
void RivuComputeLayerComplexity(SRivuEncoderContext* pCtx, SEncPicture* pSrc, int32_t iDid) {
  const SRivuSvcCodingParam* pParam = pCtx->pSvcParam;
  if (pParam->iRCMode == RC_OFF_MODE || pCtx->pVPP == nullptr) return;
  const bool bP = pCtx->eSliceType == P_SLICE;
  SEncPicture* pRef = bP && pCtx->iNumRef0 > 0 ? pCtx->pRefPicList0[0] : nullptr;
  pCtx->pVPP->ComputeRcComplexity(pCtx, pSrc, pRef, iDid, bP && pParam->bEnableBackgroundDetection);
}

}  // namespace RivuEnc
