#pragma once

// The encoder side of preprocessing: turns each input picture into one
// source picture per spatial layer (copy, padding, downsampling), raises
// the intra-period flag and runs scene-change detection. Runs on the
// encoding thread; created and destroyed with the encoder context.

#include <cstdint>

#include "h264enc/encoder/RivuEncoderDefs.h"

namespace RivuVP {
class IRivuVP;
struct SPixelMap;
}  // namespace RivuVP

namespace RivuEnc {

struct SRivuEncoderContext;
struct SRivuSvcCodingParam;
struct SEncPicture;
struct SInputPicture;

constexpr int32_t MAX_LAYER_SOURCE_PICTURES = 17;

// Scene-change classes.
enum ESceneChange : int32_t { SCENE_CHANGE_NONE = 0, SCENE_CHANGE_MEDIUM = 1, SCENE_CHANGE_LARGE = 2 };

class CRivuPreProcess {
 public:
  explicit CRivuPreProcess(SRivuEncoderContext* pCtx) : m_pCtx(pCtx) {}
  virtual ~CRivuPreProcess();
  CRivuPreProcess(const CRivuPreProcess&) = delete;
  CRivuPreProcess& operator=(const CRivuPreProcess&) = delete;

  virtual SEncPicture* CurrentSourcePicture(int32_t iDid) = 0;
  virtual int32_t SceneChangeDetect(SEncPicture* pSrc, SEncPicture* pRef) = 0;

  // 0, or 1 when a picture cannot be created.
  int32_t CreateLayerSourcePictures(SRivuEncoderContext* pCtx, const SRivuSvcCodingParam* pParam);
  void ReleaseLayerSourcePictures(SRivuEncoderContext* pCtx);

  // The spatial pictures to code for this input into the context's
  // sLayerPicList: their number (0 = none at this position), or -1 when
  // the framework or a picture is missing, the input is below 16x16, or
  // nothing of the input could be copied.
  int32_t BuildSpatialPicList(SRivuEncoderContext* pCtx, const SInputPicture* pSrc);
  // After a layer is coded: keeps its source picture for its temporal id.
  // 0, or 1 when the slots are inconsistent (the driver forces an IDR).
  int32_t RotateLayerPictures(SRivuEncoderContext* pCtx, const SRivuSvcCodingParam* pParam, int32_t iTid,
                              int32_t iDid);

  // Variance analysis, background detection (and adaptive quantisation)
  // of layer iDid's source picture against the reference source picture
  // its GOP position names; after the frame type is decided. 0.
  int32_t AnalyzeLayerPicture(SRivuEncoderContext* pCtx, int32_t iDid);
  // The frame and GOM complexity the rate control reads for layer iDid,
  // from the statistics AnalyzeLayerPicture left; pRef is the first
  // picture of reference list 0 for a P picture, else null. After the
  // reference list is built, with rate control on.
  void ComputeRcComplexity(SRivuEncoderContext* pCtx, SEncPicture* pCur, SEncPicture* pRef, int32_t iDid,
                           bool bForegroundOnly);

  int32_t ResetForInputSize(int32_t iWidth, int32_t iHeight);
  void ResetPictureLinks();

  // The layer's input slot: the picture being prepared.
  SEncPicture* InputSlot(int32_t iDid) const;

 protected:
  bool IsScreen() const;
  int32_t PrepareLayerPictures(SRivuEncoderContext* pCtx, const SInputPicture* pSrc);
  int32_t ScaleLayerPicture(SEncPicture* pSrc, SEncPicture* pDst, int32_t iSrcW, int32_t iSrcH, int32_t iDstW,
                            int32_t iDstH, int32_t iPadW, int32_t iPadH, bool bForceCopy);
  bool ComputeScaledSizes(int32_t iWidth, int32_t iHeight);
  void RunVarianceAnalysis(SEncPicture* pCur, SEncPicture* pRef, bool bSsd, bool bVar, bool bBgd);
  void RunBackgroundDetection(SEncPicture* pCur, SEncPicture* pRef, bool bRun);
  void RunAdaptiveQuant(SEncPicture* pCur, SEncPicture* pRef);
  // The reference source slot of layer iDid for the current position.
  SEncPicture* AnalysisReference(SRivuEncoderContext* pCtx, int32_t iDid) const;

  SRivuEncoderContext* m_pCtx;

 public:
  RivuVP::IRivuVP* pVp = nullptr;
  uint8_t uiLtrSlotBase[MAX_SPATIAL_LAYER_NUM] = {};
  SEncPicture* pScaledInput = nullptr;
  int32_t iScaledWidth[MAX_SPATIAL_LAYER_NUM] = {};
  int32_t iScaledHeight[MAX_SPATIAL_LAYER_NUM] = {};
  SEncPicture* pPrevPicture[MAX_SPATIAL_LAYER_NUM] = {};
  SEncPicture* pCurPicture[MAX_SPATIAL_LAYER_NUM] = {};
  bool bReady = false;
  uint8_t uiSlotsAllocated[MAX_SPATIAL_LAYER_NUM] = {};
  SEncPicture* pLayerPictures[MAX_SPATIAL_LAYER_NUM][MAX_LAYER_SOURCE_PICTURES] = {};
  int32_t iRefScanCount = 0;
  // Per layer: the source picture the last analysis compared against
  // (null when none ran); background macroblocks copy it back.
  SEncPicture* pAnalysisRef[MAX_SPATIAL_LAYER_NUM] = {};
};

class CRivuPreProcessVideo : public CRivuPreProcess {
 public:
  using CRivuPreProcess::CRivuPreProcess;
  SEncPicture* CurrentSourcePicture(int32_t iDid) override { return InputSlot(iDid); }
  int32_t SceneChangeDetect(SEncPicture* pSrc, SEncPicture* pRef) override;
};

class CRivuPreProcessScreen : public CRivuPreProcess {
 public:
  using CRivuPreProcess::CRivuPreProcess;
  SEncPicture* CurrentSourcePicture(int32_t iDid) override { return pLayerPictures[iDid][0]; }
  // The screen-content reference search over the kept source pictures;
  // the reference argument is not used.
  int32_t SceneChangeDetect(SEncPicture* pSrc, SEncPicture* pRef) override;
};

// The macroblock types of the reference the complexity analysis trusts
// background flags against, or null when the reference lists hold none.
uint32_t* SelectRefMbTypes(SRivuEncoderContext* pCtx, int32_t iDid);
// The frame driver's complexity step for the layer being coded: with rate
// control on, ComputeRcComplexity with the first list-0 reference of a P
// picture and foreground-only sums when background detection is on.
void RivuComputeLayerComplexity(SRivuEncoderContext* pCtx, SEncPicture* pSrc, int32_t iDid);

// The form for the context's usage; null when it cannot be allocated.
CRivuPreProcess* NewPreProcess(SRivuEncoderContext* pCtx);

// Copies the input's I420 planes into `pDst` (W x H, black beyond the
// input). False, with `pDst` untouched, when there is nothing sound to
// copy: another format, a missing plane, a stride below the width, or a
// size out of range.
bool CopyInputPicture(SEncPicture* pDst, const SInputPicture* pSrc, int32_t iWidth, int32_t iHeight, int32_t iLeft,
                      int32_t iTop);
// Luma 0 and chroma 128 outside w x h inside W x H.
void PadToLayerSize(SEncPicture* pPic, int32_t iW, int32_t iPadW, int32_t iH, int32_t iPadH);

}  // namespace RivuEnc
