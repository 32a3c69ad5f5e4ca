/*
 * Builds the H.264 parameter sets from the coding parameters, writes them to a bit writer,
 * compares them, and settles how many reference frames the encoder uses. The reference counts have
 * to be settled first, because InitSeqParamSet takes iMaxNumRefFrame into the sequence set and the
 * level choice depends on it. The filled sequence set then gives its id to the picture set, and
 * the writers turn the stored ids into transmitted ids by adding offsets. Filling a sequence set
 * is not free of side effects: the chosen level is stored back into the spatial layer in
 * SRivuSvcCodingParam, where a later RefCountFromLevel reads it.
 */
#include "h264enc/encoder/RivuParameterSets.h"

#include <algorithm>

#include "h264enc/encoder/RivuLevelLimits.h"
#include "h264enc/encoder/RivuParametersetStrategy.h"

namespace RivuEnc {

namespace {

// H.264 bounds max_num_ref_frames by MaxDpbFrames, which is at most 16.
constexpr int32_t kMaxRefFramesInSps = 16;

// The stored id doubles as the index into the delta table, so an id outside 0 to
// MAX_SPATIAL_LAYER_NUM - 1 gets no offset instead of reading past the array. Without a table the
// stored id is written unchanged.
int32_t IdDelta(const SParaSetOffsetVariable* pOffsets, int32_t iId) {
  if (pOffsets == nullptr || iId < 0 || iId >= MAX_SPATIAL_LAYER_NUM) return 0;
  return pOffsets->iParaSetIdDelta[iId];
}

// A decoder expects the chroma format and bit depth fields after the SPS id for exactly the
// profiles that the standard lists. Writing them for Baseline or Main, or leaving them out for
// High (100), would shift every later field of the set.
bool ProfileHasChromaFormat(int32_t iProfile) {
  switch (iProfile) {
    case 44: case 83: case 86: case 100: case 110: case 122: case 144: case 244:
      return true;
    default:
      return false;
  }
}

// The order and the widths of these fields are fixed by the VUI syntax, and a decoder has no way
// to resynchronise inside the set. Each optional group must therefore be written exactly when the
// flag before it is 1.
void WriteVui(const SSeqParamSet* pSps, SBitWriter* pWriter) {
  BitWriterWriteBits(pWriter, 1, pSps->bAspectRatioPresent);
  if (pSps->bAspectRatioPresent) {
    const uint32_t uiIdc = static_cast<uint32_t>(pSps->eAspectRatioIdc) & 0xFF;
    BitWriterWriteBits(pWriter, 8, uiIdc);
    // 255 is Extended_SAR, the one code that is followed by an explicit sample width and height.
    // Other codes name a ratio from the standard's table.
    if (uiIdc == 255) {
      BitWriterWriteBits(pWriter, 16, pSps->uiSarWidth);
      BitWriterWriteBits(pWriter, 16, pSps->uiSarHeight);
    }
  }
  BitWriterWriteBits(pWriter, 1, 0);  // overscan_info_present_flag
  BitWriterWriteBits(pWriter, 1, pSps->bVideoSignalPresent);
  if (pSps->bVideoSignalPresent) {
    BitWriterWriteBits(pWriter, 3, pSps->uiVideoFormatIdc & 0x07);
    BitWriterWriteBits(pWriter, 1, pSps->bFullRangeFlag);
    BitWriterWriteBits(pWriter, 1, pSps->bColourDescPresent);
    if (pSps->bColourDescPresent) {
      BitWriterWriteBits(pWriter, 8, pSps->uiColourPrimaries);
      BitWriterWriteBits(pWriter, 8, pSps->uiTransferChar);
      BitWriterWriteBits(pWriter, 8, pSps->uiMatrixCoeffs);
    }
  }
  BitWriterWriteBits(pWriter, 1, 0);  // chroma_loc_info_present_flag
  BitWriterWriteBits(pWriter, 1, 0);  // timing_info_present_flag
  BitWriterWriteBits(pWriter, 1, 0);  // nal_hrd_parameters_present_flag
  BitWriterWriteBits(pWriter, 1, 0);  // vcl_hrd_parameters_present_flag
  BitWriterWriteBits(pWriter, 1, 0);  // pic_struct_present_flag
  // Without the restriction block a decoder has to assume the largest reordering depth its level
  // permits and may hold pictures back. The zero reorder count below lets it output each picture
  // at once, which holds as long as coding order equals display order.
  BitWriterWriteBits(pWriter, 1, 1);  // bitstream_restriction_flag
  BitWriterWriteBits(pWriter, 1, 1);  // motion_vectors_over_pic_boundaries_flag
  BitWriterWriteUe(pWriter, 0);       // max_bytes_per_pic_denom
  BitWriterWriteUe(pWriter, 0);       // max_bits_per_mb_denom
  BitWriterWriteUe(pWriter, 16);      // log2_max_mv_length_horizontal
  BitWriterWriteUe(pWriter, 16);      // log2_max_mv_length_vertical
  BitWriterWriteUe(pWriter, 0);       // max_num_reorder_frames
  // The standard requires this value to be no less than max_num_ref_frames, so both are written
  // from iNumRefFrames. Change them together.
  BitWriterWriteUe(pWriter, static_cast<uint32_t>(pSps->iNumRefFrames));  // max_dec_frame_buffering
}

// seq_parameter_set_data(), with or without the VUI.
void WriteSpsData(const SSeqParamSet* pSps, SBitWriter* pWriter, const SParaSetOffsetVariable* pOffsets,
                  bool bWithVui) {
  // The eight bits after profile_idc are the constraint flags: four stored ones, then four zero
  // bits. Together with the level byte they form the fixed-length head of the set; the Exp-Golomb
  // coded fields start with the SPS id.
  BitWriterWriteBits(pWriter, 8, pSps->uiProfileIdc);
  BitWriterWriteBits(pWriter, 1, pSps->bConstraintSet0);
  BitWriterWriteBits(pWriter, 1, pSps->bConstraintSet1);
  BitWriterWriteBits(pWriter, 1, pSps->bConstraintSet2);
  BitWriterWriteBits(pWriter, 1, pSps->bConstraintSet3);
  BitWriterWriteBits(pWriter, 4, 0);
  BitWriterWriteBits(pWriter, 8, pSps->iLevelIdc);
  BitWriterWriteUe(pWriter, static_cast<uint32_t>(pSps->iSpsId + IdDelta(pOffsets, pSps->iSpsId)));
  if (ProfileHasChromaFormat(pSps->uiProfileIdc)) {
    BitWriterWriteUe(pWriter, 1);       // chroma_format_idc: 4:2:0
    BitWriterWriteUe(pWriter, 0);       // bit_depth_luma_minus8
    BitWriterWriteUe(pWriter, 0);       // bit_depth_chroma_minus8
    BitWriterWriteBits(pWriter, 1, 0);  // qpprime_y_zero_transform_bypass_flag
    BitWriterWriteBits(pWriter, 1, 0);  // seq_scaling_matrix_present_flag
  }
  // The syntax carries log2 of the frame number range minus 4, so a stored 4 is written as 0. A
  // value below 4 would wrap to a huge unsigned number in the cast; the POC field below has the
  // same lower bound.
  BitWriterWriteUe(pWriter, static_cast<uint32_t>(pSps->uiLog2MaxFrameNum - 4));
  // Type 0 sends the low bits of the picture order count in the slices, which is why the log2 of
  // their range has to follow here.
  BitWriterWriteUe(pWriter, 0);  // pic_order_cnt_type
  BitWriterWriteUe(pWriter, static_cast<uint32_t>(pSps->iLog2MaxPocLsb - 4));
  BitWriterWriteUe(pWriter, static_cast<uint32_t>(pSps->iNumRefFrames));
  BitWriterWriteBits(pWriter, 1, pSps->bGapsInFrameNumAllowed);
  // Sizes are sent minus 1, so both must be at least 1. For 1280x720 the stored 80 and 45 are
  // written as 79 and 44.
  BitWriterWriteUe(pWriter, static_cast<uint32_t>(pSps->iMbWidth - 1));
  BitWriterWriteUe(pWriter, static_cast<uint32_t>(pSps->iMbHeight - 1));
  BitWriterWriteBits(pWriter, 1, 1);  // frame_mbs_only_flag
  // direct_8x8_inference_flag: Annex A requires 1 for Main and High
  // profile from level 3 on; with no B slices it changes no decoded sample.
  BitWriterWriteBits(pWriter, 1, 1);
  BitWriterWriteBits(pWriter, 1, pSps->bFrameCroppingFlag);
  if (pSps->bFrameCroppingFlag) {
    BitWriterWriteUe(pWriter, pSps->sFrameCrop.iCropLeft);
    BitWriterWriteUe(pWriter, pSps->sFrameCrop.iCropRight);
    BitWriterWriteUe(pWriter, pSps->sFrameCrop.iCropTop);
    BitWriterWriteUe(pWriter, pSps->sFrameCrop.iCropBottom);
  }
  // The presence flag combines the caller's choice with the stored flag, so a subset set carries a
  // 0 here even though InitSeqParamSet marks its VUI as present.
  const bool bVui = bWithVui && pSps->bVuiPresent;
  BitWriterWriteBits(pWriter, 1, bVui);
  if (bVui) WriteVui(pSps, pWriter);
}

}  // namespace

// Picks the first table entry that satisfies all limits, so the table has to run from the lowest
// level to the highest. The size, reference count and profile must already be in pSps. For
// example, 80x45 macroblocks at 30 frames per second need 3600 * 30 = 108000 macroblocks per
// second. If no entry fits, level 5.2 is used.
void ChooseLevelIdc(SSeqParamSet* pSps, SSpatialLayerParam* pLayer, float fOutputFrameRate) {
  // A negative size counts as 0, since a direct cast to unsigned would turn it into a huge
  // picture.
  const uint32_t uiMbWidth = static_cast<uint32_t>(std::max<int16_t>(pSps->iMbWidth, 0));
  const uint32_t uiMbHeight = static_cast<uint32_t>(std::max<int16_t>(pSps->iMbHeight, 0));
  const uint32_t uiFrameSize = uiMbWidth * uiMbHeight;
  const float fMbps = static_cast<float>(uiFrameSize) * fOutputFrameRate;
  const uint64_t uiMbps = fMbps > 0.0f ? static_cast<uint64_t>(fMbps) : 0;
  const uint64_t uiDpbNeed = static_cast<uint64_t>(uiFrameSize) * static_cast<uint32_t>(std::max<int16_t>(pSps->iNumRefFrames, 0));
  int32_t iChosen = LEVEL_5_2;
  for (const SLevelLimits& kLevel : g_ksLevelLimits) {
    // Besides the area, each side is bounded by sqrt(8 * MaxFS), which stops very long, thin
    // pictures from passing on area alone. The test compares squares in 64 bits, avoiding both a
    // square root and overflow. A layer bitrate of 0 means that none is set and drops the bitrate
    // condition.
    if (kLevel.uiMaxMBPS >= uiMbps && kLevel.uiMaxFS >= uiFrameSize &&
        8ull * kLevel.uiMaxFS >= static_cast<uint64_t>(uiMbWidth) * uiMbWidth &&
        8ull * kLevel.uiMaxFS >= static_cast<uint64_t>(uiMbHeight) * uiMbHeight && kLevel.uiMaxDPBMbs >= uiDpbNeed &&
        (pLayer->iSpatialBitrate == 0 || MaxBitrateOfLevel(kLevel) >= pLayer->iSpatialBitrate)) {
      iChosen = kLevel.uiLevelIdc;
      break;
    }
  }
  bool bLevel1b = false;
  if (iChosen == 9 && (pSps->uiProfileIdc == PRO_BASELINE || pSps->uiProfileIdc == PRO_MAIN ||
                       pSps->uiProfileIdc == PRO_EXTENDED)) {
    // These profiles signal level 1b as level_idc 11 with constraint_set3.
    iChosen = 11;
    bLevel1b = true;
  }
  // A level already set on the layer acts as a lower bound: it is raised when too low for the
  // stream but not reduced. The result goes into the layer as well as the set, so the two agree.
  if (pLayer->uiLevelIdc == 0 || pLayer->uiLevelIdc < iChosen) pLayer->uiLevelIdc = iChosen;
  pSps->iLevelIdc = static_cast<uint8_t>(pLayer->uiLevelIdc);
  // constraint_set3 with level_idc other than 11 is reserved in these
  // profiles: set it only when level 1b is what gets written.
  pSps->bConstraintSet3 = bLevel1b && pSps->iLevelIdc == 11;
}

// Fills the set in an order that matters: the macroblock size, reference count and profile come
// before ChooseLevelIdc, which reads all three. That call also decides constraint_set3, which the
// assignments after it must leave alone.
void InitSeqParamSet(SSeqParamSet* pSps, SRivuSvcCodingParam* pParam, int32_t iLayer, int32_t iSpsId,
                     bool bBaseLayer) {
  SSpatialLayerParam& sLayer = pParam->sSpatialLayers[iLayer];
  const SSpatialLayerInternal& kInternal = pParam->sLayerInternals[iLayer];
  *pSps = SSeqParamSet();
  pSps->iSpsId = iSpsId;
  // Rounds up to whole macroblocks, for example (1080 + 15) >> 4 = 68 rows, which cover 1088
  // lines.
  pSps->iMbWidth = static_cast<int16_t>((sLayer.iVideoWidth + 15) >> 4);
  pSps->iMbHeight = static_cast<int16_t>((sLayer.iVideoHeight + 15) >> 4);
  pSps->iNumRefFrames = static_cast<int16_t>(std::max(1, std::min(pParam->iMaxNumRefFrame, kMaxRefFramesInSps)));
  pSps->uiProfileIdc = static_cast<uint8_t>(sLayer.uiProfileIdc != 0 ? sLayer.uiProfileIdc : PRO_BASELINE);

  if (pParam->bFrameCropping) {
    const int32_t iSourceWidth = kInternal.iActualPicWidth;
    const int32_t iSourceHeight = kInternal.iActualPicHeight;
    const int32_t iCodedWidth = sLayer.iVideoWidth;
    const int32_t iCodedHeight = sLayer.iVideoHeight;
    // Crop offsets count in units of two luma samples, because 4:2:0 frames can only be cut at
    // whole chroma samples; an odd source size is first rounded down to even. A 1920x1080 source
    // coded as 1920x1088 gives right 0 and bottom (1088 - 1080) / 2 = 4. The sums measure from
    // iVideoWidth and iVideoHeight, so these must already be multiples of 16 for the crop to be
    // exact. A source larger than the coded size gets no cropping, which also keeps the unsigned
    // offsets from wrapping.
    if (iCodedWidth >= iSourceWidth && iCodedHeight >= iSourceHeight) {
      pSps->sFrameCrop.iCropRight = static_cast<uint16_t>((iCodedWidth - (iSourceWidth & ~1)) / 2);
      pSps->sFrameCrop.iCropBottom = static_cast<uint16_t>((iCodedHeight - (iSourceHeight & ~1)) / 2);
      pSps->bFrameCroppingFlag = (iSourceWidth & ~1) < iCodedWidth || (iSourceHeight & ~1) < iCodedHeight;
    }
  }
  ChooseLevelIdc(pSps, &sLayer, kInternal.fOutputFrameRate);
  // Gaps are ruled out only for a single spatial layer with one reference frame. In the other
  // cases a decoder must accept jumps in frame_num.
  pSps->bGapsInFrameNumAllowed = !(pParam->iSpatialLayerNum == 1 && pSps->iNumRefFrames == 1);
  pSps->bVuiPresent = true;
  pSps->bVideoSignalPresent = sLayer.bVideoSignalPresent;
  pSps->uiVideoFormatIdc = sLayer.uiVideoFormatIdc;
  pSps->bFullRangeFlag = sLayer.bFullRangeFlag;
  pSps->bColourDescPresent = sLayer.bColourDescPresent;
  pSps->uiColourPrimaries = sLayer.uiColourPrimaries;
  pSps->uiTransferChar = sLayer.uiTransferChar;
  pSps->uiMatrixCoeffs = sLayer.uiMatrixCoeffs;
  pSps->bConstraintSet0 = sLayer.uiProfileIdc == PRO_BASELINE;
  // Baseline (66) sets this flag as well as constraint_set0, which together mark the stream as
  // Constrained Baseline. Main (77) sets this one alone.
  pSps->bConstraintSet1 = sLayer.uiProfileIdc <= PRO_MAIN;
  pSps->bConstraintSet2 = pParam->iSpatialLayerNum > 1 && bBaseLayer;
  pSps->bAspectRatioPresent = sLayer.bAspectRatioPresent;
  pSps->eAspectRatioIdc = sLayer.eAspectRatioIdc;
  pSps->uiSarWidth = sLayer.uiSarWidth;
  pSps->uiSarHeight = sLayer.uiSarHeight;
}

// Passes false for the base layer argument, so constraint_set2 stays clear in a subset set
// whatever the number of spatial layers.
void InitSubsetSeqParamSet(SSubsetSeqParamSet* pSubsetSps, SRivuSvcCodingParam* pParam, int32_t iLayer,
                           int32_t iSpsId) {
  *pSubsetSps = SSubsetSeqParamSet();
  InitSeqParamSet(&pSubsetSps->sSps, pParam, iLayer, iSpsId, false);
  pSubsetSps->sSps.uiProfileIdc = static_cast<uint8_t>(pParam->sSpatialLayers[iLayer].uiProfileIdc);
}

// iSpsIdx is both the array slot and the id stored in the set, so a set can later be found by its
// id. Only the array selected by bUseSubsetSps is touched; the caller must give it more than
// iSpsIdx entries.
void GenerateSeqParamSet(SRivuSvcCodingParam* pParam, bool bUseSubsetSps, int32_t iLayer, int32_t iLayerCount,
                         int32_t iSpsIdx, SSeqParamSet* pSpsArray, SSubsetSeqParamSet* pSubsetArray,
                         bool bBaseLayer) {
  (void)iLayerCount;
  if (bUseSubsetSps) {
    InitSubsetSeqParamSet(&pSubsetArray[iSpsIdx], pParam, iLayer, iSpsIdx);
  } else {
    InitSeqParamSet(&pSpsArray[iSpsIdx], pParam, iLayer, iSpsIdx, bBaseLayer);
  }
}

int32_t InitPicParamSet(SPicParamSet* pPps, const SSeqParamSet* pSps, const SSubsetSeqParamSet* pSubsetSps,
                        int32_t iPpsId, bool bDeblockingFilterControlPresent, bool bUseSubsetSps,
                        bool bEntropyCodingModeFlag) {
  // Only the sequence set that will be read has to exist; the other pointer may be null. A failure
  // returns 1 before anything is written to pPps.
  if (pPps == nullptr || (bUseSubsetSps ? pSubsetSps == nullptr : pSps == nullptr)) return 1;
  *pPps = SPicParamSet();
  // Takes the id from the filled sequence set, so that set must be initialised before its picture
  // set. The QP fields keep the defaults of SPicParamSet.
  pPps->iSpsId = bUseSubsetSps ? pSubsetSps->sSps.iSpsId : pSps->iSpsId;
  pPps->iPpsId = iPpsId;
  pPps->bEntropyCodingModeFlag = bEntropyCodingModeFlag;
  pPps->bDeblockingFilterControlPresent = bDeblockingFilterControlPresent;
  return 0;
}

// Returns 1 for a null set or writer, otherwise the result of closing the payload with its
// trailing bits. The trailing bits must come last, as they end the data and align it to a byte.
int32_t WriteSeqParamSet(const SSeqParamSet* pSps, SBitWriter* pWriter, const SParaSetOffsetVariable* pSpsOffsets) {
  if (pSps == nullptr || pWriter == nullptr) return 1;
  WriteSpsData(pSps, pWriter, pSpsOffsets, true);
  return BitWriterTrailingBits(pWriter);
}

int32_t WriteSubsetSeqParamSet(const SSubsetSeqParamSet* pSubsetSps, SBitWriter* pWriter,
                               const SParaSetOffsetVariable* pSubsetSpsOffsets) {
  if (pSubsetSps == nullptr || pWriter == nullptr) return 1;
  const SSeqParamSet* pSps = &pSubsetSps->sSps;
  WriteSpsData(pSps, pWriter, pSubsetSpsOffsets, false);
  // The scalable extension belongs to the two scalable profiles alone; for others the set goes
  // straight on to the final extension flag.
  if (pSps->uiProfileIdc == PRO_SCALABLE_BASELINE || pSps->uiProfileIdc == PRO_SCALABLE_HIGH) {
    BitWriterWriteBits(pWriter, 1, 1);  // inter_layer_deblocking_filter_control_present_flag
    BitWriterWriteBits(pWriter, 2, pSubsetSps->uiExtendedSpatialScalability & 0x03);
    BitWriterWriteBits(pWriter, 1, 0);  // chroma_phase_x_plus1_flag
    BitWriterWriteBits(pWriter, 2, 1);  // chroma_phase_y_plus1
    // Value 1 means that the reference layer's position is given once for the whole sequence, so
    // its chroma phase and four offsets must follow. The zero offsets say that it covers the full
    // picture.
    if (pSubsetSps->uiExtendedSpatialScalability == 1) {
      BitWriterWriteBits(pWriter, 1, 0);  // seq_ref_layer_chroma_phase_x_plus1_flag
      BitWriterWriteBits(pWriter, 2, 1);  // seq_ref_layer_chroma_phase_y_plus1
      for (int i = 0; i < 4; ++i) BitWriterWriteSe(pWriter, 0);  // seq_scaled_ref_layer offsets
    }
    BitWriterWriteBits(pWriter, 1, pSubsetSps->bSeqTcoeffLevelPred);
    // The adaptive flag exists in the stream only when coefficient level prediction is on; writing
    // it otherwise would shift the bits after it.
    if (pSubsetSps->bSeqTcoeffLevelPred) BitWriterWriteBits(pWriter, 1, pSubsetSps->bAdaptiveTcoeffLevelPred);
    BitWriterWriteBits(pWriter, 1, pSubsetSps->bSliceHeaderRestriction);
    BitWriterWriteBits(pWriter, 1, 0);  // svc_vui_parameters_present_flag
  }
  BitWriterWriteBits(pWriter, 1, 0);  // additional_extension2_flag
  return BitWriterTrailingBits(pWriter);
}

int32_t WritePicParamSet(const SPicParamSet* pPps, SBitWriter* pWriter, IRivuParametersetStrategy* pStrategy) {
  if (pPps == nullptr || pWriter == nullptr) return 1;
  // The strategy maps stored ids to transmitted ids. The SPS offset is looked up with the PPS id
  // as well, so it can depend on which picture set refers to it. A null strategy leaves both ids
  // as stored.
  const int32_t iPpsOffset = pStrategy != nullptr ? pStrategy->GetPpsIdOffset(pPps->iPpsId) : 0;
  const int32_t iSpsOffset = pStrategy != nullptr ? pStrategy->GetSpsIdOffset(pPps->iPpsId, pPps->iSpsId) : 0;
  BitWriterWriteUe(pWriter, static_cast<uint32_t>(pPps->iPpsId + iPpsOffset));
  BitWriterWriteUe(pWriter, static_cast<uint32_t>(pPps->iSpsId + iSpsOffset));
  BitWriterWriteBits(pWriter, 1, pPps->bEntropyCodingModeFlag);
  BitWriterWriteBits(pWriter, 1, 0);  // bottom_field_pic_order_in_frame_present_flag
  BitWriterWriteUe(pWriter, 0);       // num_slice_groups_minus1
  BitWriterWriteUe(pWriter, 0);       // num_ref_idx_l0_default_active_minus1
  BitWriterWriteUe(pWriter, 0);       // num_ref_idx_l1_default_active_minus1
  BitWriterWriteBits(pWriter, 1, 0);  // weighted_pred_flag
  BitWriterWriteBits(pWriter, 2, 0);  // weighted_bipred_idc
  // Both QP values are sent as signed differences from 26, so a stored 26 costs a single bit and a
  // stored 30 is sent as 4.
  BitWriterWriteSe(pWriter, pPps->iPicInitQp - 26);
  BitWriterWriteSe(pWriter, pPps->iPicInitQs - 26);
  BitWriterWriteSe(pWriter, pPps->iChromaQpIndexOffset);
  BitWriterWriteBits(pWriter, 1, pPps->bDeblockingFilterControlPresent);
  BitWriterWriteBits(pWriter, 1, 0);  // constrained_intra_pred_flag
  BitWriterWriteBits(pWriter, 1, 0);  // redundant_pic_cnt_present_flag
  return BitWriterTrailingBits(pWriter);
}

// Compares content and leaves iSpsId out, so two sets that differ only in their id count as the
// same. A field added to SSeqParamSet has no effect on the result until it is listed here.
bool IsSameSps(const SSeqParamSet& a, const SSeqParamSet& b) {
  return a.iMbWidth == b.iMbWidth && a.iMbHeight == b.iMbHeight && a.uiLog2MaxFrameNum == b.uiLog2MaxFrameNum &&
         a.iLog2MaxPocLsb == b.iLog2MaxPocLsb && a.iNumRefFrames == b.iNumRefFrames &&
         a.bFrameCroppingFlag == b.bFrameCroppingFlag && a.sFrameCrop.iCropLeft == b.sFrameCrop.iCropLeft &&
         a.sFrameCrop.iCropRight == b.sFrameCrop.iCropRight && a.sFrameCrop.iCropTop == b.sFrameCrop.iCropTop &&
         a.sFrameCrop.iCropBottom == b.sFrameCrop.iCropBottom && a.uiProfileIdc == b.uiProfileIdc &&
         a.bConstraintSet0 == b.bConstraintSet0 && a.bConstraintSet1 == b.bConstraintSet1 &&
         a.bConstraintSet2 == b.bConstraintSet2 && a.bConstraintSet3 == b.bConstraintSet3 &&
         a.iLevelIdc == b.iLevelIdc;
}

bool IsSameSubsetSps(const SSubsetSeqParamSet& a, const SSubsetSeqParamSet& b) {
  return IsSameSps(a.sSps, b.sSps) && a.uiExtendedSpatialScalability == b.uiExtendedSpatialScalability &&
         a.bSeqTcoeffLevelPred == b.bSeqTcoeffLevelPred && a.bAdaptiveTcoeffLevelPred == b.bAdaptiveTcoeffLevelPred &&
         a.bSliceHeaderRestriction == b.bSliceHeaderRestriction;
}

// iPpsId is left out of the comparison, but iSpsId is included: equal picture settings that refer
// to different sequence sets are not interchangeable.
bool IsSamePps(const SPicParamSet& a, const SPicParamSet& b) {
  return a.iSpsId == b.iSpsId && a.bEntropyCodingModeFlag == b.bEntropyCodingModeFlag &&
         a.iPicInitQp == b.iPicInitQp && a.iPicInitQs == b.iPicInitQs &&
         a.iChromaQpIndexOffset == b.iChromaQpIndexOffset &&
         a.bDeblockingFilterControlPresent == b.bDeblockingFilterControlPresent;
}

// Works out the references needed by the temporal layers plus the long-term references and
// reconciles them with the requested iNumRefFrame, where -1 asks for an automatic choice. With
// bStrict a request that is too small is refused before pParam is changed; otherwise it is raised.
// Results are stored only at the end, and with long-term references off iLTRRefNum becomes 0.
int32_t RefCountFromTemporalAndLtr(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam, bool bStrict) {
  const bool bCamera = pParam->iUsageType == CAMERA_VIDEO_REAL_TIME;
  int32_t iLtrRefNum = 0;
  if (pParam->bEnableLongTermReference) {
    const int32_t iSupported = bCamera ? 2 : 4;
    iLtrRefNum = pParam->iLTRRefNum;
    if (iLtrRefNum != iSupported) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                         "iLTRRefNum(%d) does not equal to currently supported %d, will be reset", iLtrRefNum,
                         iSupported);
      iLtrRefNum = iSupported;
    }
  }
  const uint32_t uiGop = pParam->uiGopSize;
  int32_t iTemporalNeed;
  if (pParam->iUsageType == SCREEN_CONTENT_REAL_TIME && pParam->bEnableLongTermReference) {
    // The loop yields the whole part of log2 of the GOP size: for 8 it passes 2, 4 and 8 and stops
    // at 3. A GOP of 1 gives 0, which is then lifted to 1. The other branch needs half the GOP, so
    // 4 for the same size.
    int32_t iLog2 = 0;
    while ((2u << iLog2) <= uiGop) ++iLog2;
    iTemporalNeed = std::max(iLog2, 1);
  } else {
    iTemporalNeed = std::max<int32_t>(1, static_cast<int32_t>(uiGop / 2));
  }
  int32_t iNeeded = 1;
  // An intra period of 1 makes every picture intra, so the minimum of one reference is enough.
  // Otherwise a camera stream with long-term references and a GOP of 8 needs 2 + 4 = 6, subject to
  // the cap for its usage type.
  if (pParam->uiIntraPeriod != 1) {
    iNeeded = std::max(1, std::min(iLtrRefNum + iTemporalNeed, bCamera ? MAX_REF_FRAMES_CAMERA : MAX_REF_FRAMES_SCREEN));
  }
  int32_t iNumRef = pParam->iNumRefFrame;
  if (iNumRef == -1) {
    iNumRef = iNeeded;
  } else if (iNumRef < iNeeded) {
    lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                       "iNumRefFrame(%d) setting does not support the temporal and LTR setting, will be reset to %d",
                       iNumRef, iNeeded);
    if (bStrict) return ENC_RETURN_UNSUPPORTED_PARA;
    iNumRef = iNeeded;
  }
  pParam->iLTRRefNum = iLtrRefNum;
  // The maximum only grows here and keeps a larger request, while iNumRefFrame drops to what is
  // needed. A request of 5 with a need of 2 leaves a maximum of at least 5 and a count of 2. It
  // also follows that iNumRefFrame never exceeds the maximum, which RefCountFromLevel relies on.
  pParam->iMaxNumRefFrame = std::max(pParam->iMaxNumRefFrame, iNumRef);
  pParam->iNumRefFrame = iNeeded;
  return ENC_RETURN_SUCCESS;
}

int32_t RivuCheckRefFrameLimitation(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam) {
  return RefCountFromTemporalAndLtr(pLogSink, pParam, true);
}

// Fits the reference counts to the decoded picture buffer of each layer's level. If either count
// is still -1, nothing is changed. Otherwise the counts are first brought up to the temporal and
// long-term need; the non-strict call corrects and cannot refuse, so its result is not checked.
int32_t RefCountFromLevel(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam) {
  if (pParam->iNumRefFrame == -1 || pParam->iMaxNumRefFrame == -1) return ENC_RETURN_SUCCESS;
  RefCountFromTemporalAndLtr(pLogSink, pParam, false);
  const int32_t iLayers = std::max(1, std::min(pParam->iSpatialLayerNum, MAX_SPATIAL_LAYER_NUM));
  for (int32_t i = 0; i < iLayers; ++i) {
    const SSpatialLayerParam& kLayer = pParam->sSpatialLayers[i];
    // Level 0 means that none has been chosen, so there is no limit to apply. The size check below
    // keeps an empty layer from causing a division by zero.
    if (kLayer.uiLevelIdc == 0) continue;
    const uint32_t uiMbs = static_cast<uint32_t>(((kLayer.iVideoWidth + 15) >> 4) * ((kLayer.iVideoHeight + 15) >> 4));
    if (uiMbs == 0) continue;
    // Small pictures at high levels would allow more than the syntax can
    // carry.
    const int32_t iLimit = static_cast<int32_t>(
        std::min<uint32_t>(LevelLimitsOrTop(kLayer.uiLevelIdc).uiMaxDPBMbs / uiMbs, kMaxRefFramesInSps));
    if (iLimit < pParam->iMaxNumRefFrame) {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                         "iMaxNumRefFrame(%d) adjusted to %d because of limitation from uiLevelIdc=%d",
                         pParam->iMaxNumRefFrame, iLimit, kLayer.uiLevelIdc);
      pParam->iMaxNumRefFrame = iLimit;
      // Checking the smaller count inside this branch is enough: it starts no higher than the
      // maximum, so a limit that does not cut the maximum cannot cut it either. For 80x45
      // macroblocks and a buffer of 18000, the limit is 18000 / 3600 = 5.
      if (iLimit < pParam->iNumRefFrame) {
        lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                           "iNumRefFrame(%d) adjusted to %d because of limitation from uiLevelIdc=%d",
                           pParam->iNumRefFrame, iLimit, kLayer.uiLevelIdc);
        pParam->iNumRefFrame = iLimit;
      }
    } else {
      lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_INFO,
                         "iMaxNumRefFrame(%d) adjusted to %d because of uiLevelIdc=%d -- under level-idc first "
                         "strategy ",
                         pParam->iMaxNumRefFrame, iLimit, kLayer.uiLevelIdc);
      pParam->iMaxNumRefFrame = iLimit;
    }
  }
  return ENC_RETURN_SUCCESS;
}

}  // namespace RivuEnc
