#pragma once

// Sequence and picture parameter sets: their records, how their fields
// derive from the coding parameters, the level choice, the reference-count
// limits, their equality and their RBSP writers.

#include <cstdint>

#include "h264enc/encoder/RivuBitWriter.h"
#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/wrapper/RivuEncoderLog.h"

namespace RivuEnc {

class IRivuParametersetStrategy;
struct SParaSetOffsetVariable;

struct SCropOffset {
  uint16_t iCropLeft = 0;
  uint16_t iCropRight = 0;
  uint16_t iCropTop = 0;
  uint16_t iCropBottom = 0;
};

struct SSeqParamSet {
  int32_t iSpsId = 0;  // the slot's identifier, before the strategy's offset
  int16_t iMbWidth = 0;
  int16_t iMbHeight = 0;
  int32_t uiLog2MaxFrameNum = 8;
  int32_t iLog2MaxPocLsb = 9;
  SCropOffset sFrameCrop;  // in units of two samples
  int16_t iNumRefFrames = 0;
  uint8_t uiProfileIdc = 0;
  uint8_t iLevelIdc = 0;
  bool bGapsInFrameNumAllowed = false;
  bool bFrameCroppingFlag = false;
  bool bVuiPresent = true;
  bool bVideoSignalPresent = false;
  uint8_t uiVideoFormatIdc = 5;
  bool bFullRangeFlag = false;
  bool bColourDescPresent = false;
  uint8_t uiColourPrimaries = 2;
  uint8_t uiTransferChar = 2;
  uint8_t uiMatrixCoeffs = 2;
  bool bConstraintSet0 = false;
  bool bConstraintSet1 = false;
  bool bConstraintSet2 = false;
  bool bConstraintSet3 = false;
  bool bAspectRatioPresent = false;
  int32_t eAspectRatioIdc = 0;
  uint16_t uiSarWidth = 0;
  uint16_t uiSarHeight = 0;
};

struct SSubsetSeqParamSet {
  SSeqParamSet sSps;
  uint8_t uiExtendedSpatialScalability = 0;
  bool bSeqTcoeffLevelPred = false;
  bool bAdaptiveTcoeffLevelPred = false;
  bool bSliceHeaderRestriction = true;
};

struct SPicParamSet {
  int32_t iSpsId = 0;  // of the SPS or subset SPS it refers to
  int32_t iPpsId = 0;
  int8_t iPicInitQp = 26;
  int8_t iPicInitQs = 26;
  int8_t iChromaQpIndexOffset = 0;
  bool bEntropyCodingModeFlag = false;
  bool bDeblockingFilterControlPresent = true;
};

// Fills the SPS of spatial layer `iLayer` with identifier `iSpsId`; chooses
// its level (which may raise the layer's uiLevelIdc). `bBaseLayer`: the
// base layer of a scalable (not simulcast) stream.
void InitSeqParamSet(SSeqParamSet* pSps, SRivuSvcCodingParam* pParam, int32_t iLayer, int32_t iSpsId,
                     bool bBaseLayer);
void InitSubsetSeqParamSet(SSubsetSeqParamSet* pSubsetSps, SRivuSvcCodingParam* pParam, int32_t iLayer,
                           int32_t iSpsId);
// Fills slot `iSpsIdx` of the SPS array, or of the subset-SPS array when
// `bUseSubsetSps`, from layer `iLayer` of `iLayerCount`.
void GenerateSeqParamSet(SRivuSvcCodingParam* pParam, bool bUseSubsetSps, int32_t iLayer, int32_t iLayerCount,
                         int32_t iSpsIdx, SSeqParamSet* pSpsArray, SSubsetSeqParamSet* pSubsetArray,
                         bool bBaseLayer);
// 0, or 1 when the record or the SPS it needs is missing.
int32_t InitPicParamSet(SPicParamSet* pPps, const SSeqParamSet* pSps, const SSubsetSeqParamSet* pSubsetSps,
                        int32_t iPpsId, bool bDeblockingFilterControlPresent, bool bUseSubsetSps,
                        bool bEntropyCodingModeFlag);

// The first level of Table A-1 whose limits hold for the SPS's picture
// size and reference count at `fOutputFrameRate` and the layer's bitrate;
// raises the layer's level to it and stores the layer's level in the SPS.
void ChooseLevelIdc(SSeqParamSet* pSps, SSpatialLayerParam* pLayer, float fOutputFrameRate);

// RBSP writers; the identifiers written are the records' plus the
// strategy's offsets (null: none). They end with trailing bits.
int32_t WriteSeqParamSet(const SSeqParamSet* pSps, SBitWriter* pWriter, const SParaSetOffsetVariable* pSpsOffsets);
int32_t WriteSubsetSeqParamSet(const SSubsetSeqParamSet* pSubsetSps, SBitWriter* pWriter,
                               const SParaSetOffsetVariable* pSubsetSpsOffsets);
int32_t WritePicParamSet(const SPicParamSet* pPps, SBitWriter* pWriter, IRivuParametersetStrategy* pStrategy);

// Equality as the listing strategies see it (the VUI is not compared).
bool IsSameSps(const SSeqParamSet& kFirst, const SSeqParamSet& kSecond);
bool IsSameSubsetSps(const SSubsetSeqParamSet& kFirst, const SSubsetSeqParamSet& kSecond);
bool IsSamePps(const SPicParamSet& kFirst, const SPicParamSet& kSecond);

// Reference count the temporal layers and long-term references need. In
// strict mode a configured count below it returns ENC_RETURN_UNSUPPORTED_PARA
// and changes nothing else.
int32_t RefCountFromTemporalAndLtr(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam, bool bStrict);
int32_t RivuCheckRefFrameLimitation(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam);
// Limits the counts by the layers' levels (when both counts are explicit).
int32_t RefCountFromLevel(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam);

}  // namespace RivuEnc
