#pragma once

// Codes one I picture through the slice coder, as the frame driver will:
// an encoder context at a fixed QP, the picture's slices through CodeSlice,
// and the sequence and picture parameter sets with the slices as an Annex B
// stream. The reconstruction stays readable for comparison with a decoder.
// The frame driver codes whole pictures through the encoder object; this
// one stays for the slice-level tests and benchmark, whose seams (slice
// buffer size, IDR picture id) the frame driver does not expose.

#include <cstdint>
#include <cstring>
#include <vector>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuModeDecision.h"
#include "h264enc/encoder/RivuSliceBuffers.h"
#include "h264enc/encoder/RivuSliceCoding.h"
#include "h264enc/encoder/RivuSliceHeader.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderObjectLog.h"
#include "h264enc/tests/ParameterSetStream.h"

namespace h264enc_test {

struct IntraPictureSettings {
  int32_t iWidth = 176;
  int32_t iHeight = 144;
  int32_t iQp = 26;
  int32_t iComplexityMode = 1;
  uint32_t uiSliceMode = RivuEnc::SM_SINGLE_SLICE;
  int32_t iLoopFilterDisableIdc = 1;  // until the deblocking filter exists
  int32_t iLoopFilterAlphaC0Offset = 0;
  int32_t iLoopFilterBetaOffset = 0;
  uint16_t uiIdrPicId = 0;
  // Room of the frame writer the slices go into; 0 gives four bytes per
  // luma sample, more than an I picture of noise takes at QP 0 (the
  // context's own buffer holds 1.5 bytes per sample).
  uint32_t uiSliceBufferBytes = 0;
};

class IntraPictureDriver {
 public:
  explicit IntraPictureDriver(const IntraPictureSettings& kSettings) : m_sSettings(kSettings) {
    using namespace RivuEnc;
    SEncoderExtParam sExt = SingleLayerCameraParams(kSettings.iWidth, kSettings.iHeight, 500000);
    sExt.iRCMode = RC_OFF_MODE;
    sExt.iComplexityMode = kSettings.iComplexityMode;
    sExt.iLoopFilterDisableIdc = kSettings.iLoopFilterDisableIdc;
    sExt.iLoopFilterAlphaC0Offset = kSettings.iLoopFilterAlphaC0Offset;
    sExt.iLoopFilterBetaOffset = kSettings.iLoopFilterBetaOffset;
    sExt.sSpatialLayers[0].iLayerQp = kSettings.iQp;
    sExt.sSpatialLayers[0].sSliceArgument.uiSliceMode = kSettings.uiSliceMode;
    ParamTranscodeExt(&m_sParam, sExt);
    m_iInit = m_cEncoder->InitializeInternal(&m_sParam);
  }
  ~IntraPictureDriver() { m_cEncoder->Shutdown(); }

  bool ok() const { return m_iInit == 0; }
  std::string log() const { return m_cEncoder.dump(); }
  LoggedEncoder& encoder() { return m_cEncoder; }
  RivuEnc::SRivuEncoderContext* context() { return m_cEncoder->Context(); }
  RivuEnc::SCodingLayer* layer() { return context()->ppDqLayerList[0]; }
  int32_t mbWidth() const { return (m_sSettings.iWidth + 15) >> 4; }
  int32_t mbHeight() const { return (m_sSettings.iHeight + 15) >> 4; }

  // Sets up the picture state the frame driver keeps for an IDR picture of
  // the I420 frame vI420 (width x height, planes one after another).
  void Prepare(const std::vector<uint8_t>& vI420) {
    using namespace RivuEnc;
    SRivuEncoderContext* pCtx = context();
    SCodingLayer* pLayer = layer();
    const int32_t iW = m_sSettings.iWidth;
    const int32_t iH = m_sSettings.iHeight;
    // The source in whole macroblocks, the last column and row repeated.
    const int32_t iStride[3] = {16 * mbWidth(), 8 * mbWidth(), 8 * mbWidth()};
    const int32_t iRows[3] = {16 * mbHeight(), 8 * mbHeight(), 8 * mbHeight()};
    const int32_t iSrcW[3] = {iW, iW / 2, iW / 2};
    const int32_t iSrcH[3] = {iH, iH / 2, iH / 2};
    m_vSource.assign(static_cast<size_t>(iStride[0] * iRows[0] * 3 / 2), 0);
    size_t uiSrc = 0;
    size_t uiDst = 0;
    for (int32_t p = 0; p < 3; ++p) {
      for (int32_t y = 0; y < iRows[p]; ++y) {
        const uint8_t* pRow = vI420.data() + uiSrc + static_cast<size_t>(std::min(y, iSrcH[p] - 1) * iSrcW[p]);
        uint8_t* pOut = m_vSource.data() + uiDst + static_cast<size_t>(y * iStride[p]);
        for (int32_t x = 0; x < iStride[p]; ++x) pOut[x] = pRow[std::min(x, iSrcW[p] - 1)];
      }
      pLayer->pEncData[p] = m_vSource.data() + uiDst;
      pLayer->iEncStride[p] = iStride[p];
      uiSrc += static_cast<size_t>(iSrcW[p] * iSrcH[p]);
      uiDst += static_cast<size_t>(iStride[p] * iRows[p]);
    }
    SEncPicture* pRecon = pCtx->ppRefPicListExt[0]->pNextRecon;
    pLayer->pDecPic = pRecon;
    pLayer->pRefPic = nullptr;
    for (int32_t p = 0; p < 3; ++p) {
      pLayer->pCsData[p] = pRecon->pPlanes[p];
      pLayer->iCsStride[p] = pRecon->iStrides[p];
    }
    pRecon->iPoc = 0;
    pRecon->iPictureType = I_SLICE;

    pCtx->pCurDqLayer = pLayer;
    pCtx->eSliceType = I_SLICE;
    pCtx->uiDependencyId = 0;
    pCtx->uiTemporalId = 0;
    pLayer->sLayerInfo.uiNalRefIdc = NRI_PRI_HIGHEST;
    pLayer->sLayerInfo.eNalUnitType = NAL_UNIT_CODED_SLICE_IDR;
    pLayer->sLayerInfo.bIdrFlag = true;
    SSpatialLayerInternal& sState = pCtx->pSvcParam->sLayerInternals[0];
    sState.iFrameNum = 0;
    sState.iPoc = 0;
    sState.uiIdrPicId = m_sSettings.uiIdrPicId;
    pCtx->pFuncList->sRateControl.pfRcPicInit(pCtx, 0);
    RivuConfigurePictureMd(pCtx);
    ResetSliceListForFrame(pLayer, 1);
  }

  // Codes the prepared picture; the stream gets SPS, PPS and every slice.
  // 0 or the first failing slice's result.
  int32_t Encode(const std::vector<uint8_t>& vI420, std::vector<uint8_t>* pStream) {
    using namespace RivuEnc;
    Prepare(vI420);
    SRivuEncoderContext* pCtx = context();
    SCodingLayer* pLayer = layer();
    SRivuEncoderOutput* pOut = pCtx->pOut;
    *pStream = WriteParameterSets(pCtx->pParametersetStrategy.get(), *pLayer->pSps, *pLayer->pPps);

    // The slices write into the frame writer; a test may give it less room.
    uint8_t* pOwnBuffer = pOut->pBsBuffer;
    const uint32_t uiOwnSize = pOut->uiSize;
    const uint32_t uiRoom = m_sSettings.uiSliceBufferBytes != 0
                                ? m_sSettings.uiSliceBufferBytes
                                : static_cast<uint32_t>(4 * m_sSettings.iWidth * m_sSettings.iHeight + 4096);
    m_vSliceBuffer.assign(uiRoom, 0);
    pOut->pBsBuffer = m_vSliceBuffer.data();
    pOut->uiSize = uiRoom;
    BitWriterInit(&pOut->sBsWrite, pOut->pBsBuffer, uiRoom);
    pOut->iNalIndex = 0;

    int32_t iResult = 0;
    const int32_t iSlices = SliceCount(&pLayer->sSliceSeg);
    for (int32_t i = 0; i < iSlices && iResult == 0; ++i) {
      SCodedSlice* pSlice = pLayer->ppSliceInLayer[i];
      pSlice->iSliceIdx = i;
      SetSliceMbRange(pLayer, pSlice, i);
      SSliceHeader& sHeader = pSlice->sSliceHeader;
      sHeader.iPpsId = pLayer->pPps->iPpsId;
      sHeader.pPps = pLayer->pPps;
      sHeader.iSpsId = pLayer->pSps->iSpsId;
      sHeader.pSps = pLayer->pSps;
      pSlice->bSliceHeaderExtFlag = false;
      iResult = NalListOpen(pOut, NAL_UNIT_CODED_SLICE_IDR, NRI_PRI_HIGHEST);
      if (iResult == 0) iResult = CodeSlice(pCtx, pSlice, NAL_UNIT_CODED_SLICE_IDR);
      if (iResult == 0) iResult = NalListClose(pOut);
    }
    if (iResult == 0) {
      for (int32_t i = 0; i < pOut->iNalIndex; ++i) {
        const SRivuNalRaw& kNal = pOut->sNalList[i];
        std::vector<uint8_t> vUnit(static_cast<size_t>(kNal.iPayloadSize) * 3 / 2 + 64);
        int32_t iLength = 0;
        iResult = NalEncapsulate(&kNal, nullptr, static_cast<int32_t>(vUnit.size()), vUnit.data(), &iLength);
        if (iResult != 0) break;
        pStream->insert(pStream->end(), vUnit.begin(), vUnit.begin() + iLength);
      }
    }
    pOut->pBsBuffer = pOwnBuffer;
    pOut->uiSize = uiOwnSize;
    BitWriterInit(&pOut->sBsWrite, pOwnBuffer, uiOwnSize);
    pOut->iNalIndex = 0;
    return iResult;
  }

  // The reconstruction inside the picture (I420, planes one after another).
  std::vector<uint8_t> Reconstruction() {
    const RivuEnc::SEncPicture* pRecon = layer()->pDecPic;
    std::vector<uint8_t> vOut;
    for (int32_t p = 0; p < 3; ++p) {
      const int32_t iW = p == 0 ? m_sSettings.iWidth : m_sSettings.iWidth / 2;
      const int32_t iH = p == 0 ? m_sSettings.iHeight : m_sSettings.iHeight / 2;
      for (int32_t y = 0; y < iH; ++y) {
        const uint8_t* pRow = pRecon->pPlanes[p] + y * pRecon->iStrides[p];
        vOut.insert(vOut.end(), pRow, pRow + iW);
      }
    }
    return vOut;
  }

 private:
  IntraPictureSettings m_sSettings;
  RivuEnc::SRivuSvcCodingParam m_sParam;
  LoggedEncoder m_cEncoder;
  int32_t m_iInit = -1;
  std::vector<uint8_t> m_vSource;
  std::vector<uint8_t> m_vSliceBuffer;
};

}  // namespace h264enc_test
