/*
 * Lays out, allocates and releases encoder pictures. CreatePicture takes strides and sizes from
 * PictureLayout, obtains one zero-filled buffer for the three planes, points each plane past its
 * border and adds the optional macroblock arrays and feature store. When an allocation fails, it
 * hands the half-built picture to DestroyPicture, which works because members not yet allocated
 * are still null from the zero fill. Both functions have to be given the same allocator.
 */
#include "h264enc/encoder/RivuPicture.h"

#include <cstring>

namespace RivuEnc {

namespace {

// Frame number 0 is a real value in H.264, so the number fields start at -1 to keep a fresh
// picture from matching one. Zero filling alone would not do that.
void ResetPictureFields(SEncPicture* pPic) {
  pPic->iPoc = 0;
  pPic->iFrameNum = -1;
  pPic->iLongTermPicNum = -1;
  pPic->iMarkFrameNum = -1;
  pPic->bIsLongRef = false;
  pPic->uiRecieveConfirmed = RECIEVE_UNKOWN;
}

}  // namespace

// Sizes are rounded up to whole macroblocks before the borders are added. A 100x50 picture becomes
// 112x64: luma stride 176 rounded up to 192, chroma stride 88 rounded up to 96, 128 padded luma
// rows, 128 * 192 + 2 * 64 * 96 = 36864 bytes and 7 * 4 = 28 macroblocks.
SPictureLayout PictureLayout(int32_t iWidth, int32_t iHeight) {
  SPictureLayout sLayout{};
  const int32_t iWidth16 = (iWidth + 15) & ~15;
  const int32_t iHeight16 = (iHeight + 15) & ~15;
  sLayout.iLumaStride = (iWidth16 + 2 * PADDING_LENGTH + 31) & ~31;
  sLayout.iChromaStride = ((iWidth16 + 2 * PADDING_LENGTH) / 2 + 15) & ~15;
  sLayout.iPaddedLumaHeight = iHeight16 + 2 * PADDING_LENGTH;
  sLayout.iBufferBytes = static_cast<int64_t>(sLayout.iPaddedLumaHeight) * sLayout.iLumaStride +
                         2 * static_cast<int64_t>(sLayout.iPaddedLumaHeight / 2) * sLayout.iChromaStride;
  sLayout.iMbCount = (iWidth16 >> 4) * (iHeight16 >> 4);
  return sLayout;
}

SEncPicture* CreatePicture(RivuCommon::CMemoryAlign* pMa, int32_t iWidth, int32_t iHeight, bool bNeedMbInfo,
                           int32_t iBlockFeatureFlags) {
  if (pMa == nullptr || iWidth <= 0 || iHeight <= 0) return nullptr;
  SEncPicture* pPic = static_cast<SEncPicture*>(pMa->AllocAlignedZero(sizeof(SEncPicture), "pPic"));
  if (pPic == nullptr) return nullptr;
  const SPictureLayout kLayout = PictureLayout(iWidth, iHeight);
  pPic->pBuffer = static_cast<uint8_t*>(pMa->AllocAlignedZero(static_cast<size_t>(kLayout.iBufferBytes), "pPic->pBuffer"));
  if (pPic->pBuffer == nullptr) {
    DestroyPicture(pMa, &pPic);
    return nullptr;
  }
  const int64_t iChromaPlane = static_cast<int64_t>(kLayout.iPaddedLumaHeight / 2) * kLayout.iChromaStride;
  const int64_t iChromaStart = static_cast<int64_t>(kLayout.iPaddedLumaHeight) * kLayout.iLumaStride;
  // Each plane pointer addresses the first visible sample, so negative offsets reach the top and
  // left borders. The buffer itself has to be released through pBuffer, not through a plane
  // pointer.
  pPic->pPlanes[0] = pPic->pBuffer + PADDING_LENGTH * kLayout.iLumaStride + PADDING_LENGTH;
  pPic->pPlanes[1] = pPic->pBuffer + iChromaStart + CHROMA_PADDING_LENGTH * kLayout.iChromaStride + CHROMA_PADDING_LENGTH;
  pPic->pPlanes[2] = pPic->pPlanes[1] + iChromaPlane;
  pPic->iStrides[0] = kLayout.iLumaStride;
  pPic->iStrides[1] = pPic->iStrides[2] = kLayout.iChromaStride;
  pPic->iPixelWidth = iWidth;
  pPic->iPixelHeight = iHeight;
  ResetPictureFields(pPic);

  if (bNeedMbInfo) {
    const size_t uiMbs = static_cast<size_t>(kLayout.iMbCount);
    pPic->uiRefMbType = static_cast<uint32_t*>(pMa->AllocAlignedZero(uiMbs * sizeof(uint32_t), "pPic->uiRefMbType"));
    pPic->pRefMbQp = static_cast<uint8_t*>(pMa->AllocAlignedZero(uiMbs, "pPic->pRefMbQp"));
    pPic->pMbSkipSad = static_cast<int32_t*>(pMa->AllocAlignedZero(uiMbs * sizeof(int32_t), "pPic->pMbSkipSad"));
    pPic->sMvList = static_cast<SMotionVector*>(pMa->AllocAlignedZero(uiMbs * sizeof(SMotionVector), "pPic->sMvList"));
    if (pPic->uiRefMbType == nullptr || pPic->pRefMbQp == nullptr || pPic->pMbSkipSad == nullptr ||
        pPic->sMvList == nullptr) {
      DestroyPicture(pMa, &pPic);
      return nullptr;
    }
  }
  if (iBlockFeatureFlags != 0) {
    pPic->pScreenBlockFeatureStorage =
        pMa->AllocAlignedZero(SCREEN_BLOCK_FEATURE_STORAGE_BYTES, "pScreenBlockFeatureStorage");
    if (pPic->pScreenBlockFeatureStorage == nullptr) {
      DestroyPicture(pMa, &pPic);
      return nullptr;
    }
  }
  return pPic;
}

void DestroyPicture(RivuCommon::CMemoryAlign* pMa, SEncPicture** ppPic) {
  if (pMa == nullptr || ppPic == nullptr || *ppPic == nullptr) return;
  SEncPicture* pPic = *ppPic;
  pMa->FreeAligned(pPic->pBuffer, "pPic->pBuffer");
  pMa->FreeAligned(pPic->uiRefMbType, "pPic->uiRefMbType");
  pMa->FreeAligned(pPic->pRefMbQp, "pPic->pRefMbQp");
  pMa->FreeAligned(pPic->pMbSkipSad, "pPic->pMbSkipSad");
  pMa->FreeAligned(pPic->sMvList, "pPic->sMvList");
  pMa->FreeAligned(pPic->pScreenBlockFeatureStorage, "pPic->pScreenBlockFeatureStorage");
  memset(pPic, 0, sizeof *pPic);
  ResetPictureFields(pPic);
  pMa->FreeAligned(pPic, "pPic");
  *ppPic = nullptr;
}

}  // namespace RivuEnc
