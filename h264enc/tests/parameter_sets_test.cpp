/*
 * Drives the parameter-set functions directly, with no encoder running, and compares results with
 * values worked out from H.264 limits and syntax. The first tests feed small structures to the
 * free functions that choose a level, settle reference counts, compare sets and fill or write
 * them. The later ones go through the strategy object, which hands out identifiers and picks the
 * slots that generated sets are stored in. There, Update() advances a counter and the offset
 * getters read it, so the order of those calls decides the numbers expected. Each test builds its
 * own structures and shares nothing with the others.
 */
#include <gtest/gtest.h>

#include "h264enc/encoder/RivuParameterSets.h"
#include "h264enc/encoder/RivuParametersetStrategy.h"
#include "h264enc/tests/EncoderLogCapture.h"
#include "h264enc/tests/TestBitReader.h"

using namespace RivuEnc;
using h264enc_test::EncoderLogCapture;

namespace {

// Frame size, macroblock rate, bit rate, DPB size and picture width each decide at least one row.
// 80x45 is 3600 macroblocks, and at 30 fps 108000 per second, both exactly the level 3.1 limits,
// so a value equal to a limit still fits. Six such references need 21600 macroblocks, more than
// the 20480 of level 3.2, hence 4.0.
TEST(ParameterSets, LevelIsTheFirstWhoseLimitsHold) {
  struct {
    int16_t iMbWidth, iMbHeight, iRefs;
    float fRate;
    // iLayerLevel is the level configured before the call. The rows that set it ask for more than
    // the limits need, and that level must come back unchanged. Rows with iBitrate 0 leave the
    // decision to the other limits.
    int32_t iBitrate, iProfile, iLayerLevel;
    int32_t iLevel;
    bool bConstraintSet3;
  } const kCases[] = {
      {80, 45, 1, 30.0f, 1500000, 66, 0, 31, false},
      {11, 9, 1, 15.0f, 100000, 66, 0, 11, true},     // 1b in Baseline: idc 11 + constraint_set3
      {11, 9, 1, 15.0f, 100000, 77, 0, 11, true},
      {11, 9, 1, 15.0f, 100000, 100, 0, 9, false},    // High profile writes 1b as 9
      {11, 9, 1, 15.0f, 60000, 66, 0, 10, false},
      {11, 9, 1, 15.0f, 100000, 66, 31, 31, false},   // a higher configured level stays, without the 1b flag
      {80, 45, 5, 30.0f, 0, 66, 0, 31, false},        // 5 x 3600 fills the 3.1 DPB exactly
      {80, 45, 6, 30.0f, 0, 66, 0, 40, false},
      {128, 4, 1, 1.0f, 0, 66, 0, 31, false},         // 128^2 > 8 x MaxFS below 3.1
      {120, 68, 1, 60.0f, 0, 100, 0, 42, false},
      {256, 144, 1, 60.0f, 0, 100, 0, 52, false},     // above every level: 5.2
      {80, 45, 1, 30.0f, 1500000, 66, 40, 40, false}, // configured level above the choice
  };
  for (const auto& kCase : kCases) {
    SSeqParamSet sSps;
    sSps.iMbWidth = kCase.iMbWidth;
    sSps.iMbHeight = kCase.iMbHeight;
    sSps.iNumRefFrames = kCase.iRefs;
    sSps.uiProfileIdc = static_cast<uint8_t>(kCase.iProfile);
    SSpatialLayerParam sLayer;
    sLayer.iSpatialBitrate = kCase.iBitrate;
    sLayer.uiLevelIdc = kCase.iLayerLevel;
    ChooseLevelIdc(&sSps, &sLayer, kCase.fRate);
    EXPECT_EQ(sSps.iLevelIdc, kCase.iLevel) << kCase.iMbWidth << "x" << kCase.iMbHeight << " refs " << kCase.iRefs;
    // The chosen level is written back to the layer as well as to the SPS, so the two must agree
    // after the call.
    EXPECT_EQ(sLayer.uiLevelIdc, kCase.iLevel);
    EXPECT_EQ(sSps.bConstraintSet3, kCase.bConstraintSet3) << kCase.iProfile;
  }
}

// Without long-term references GOP 8 needs 8 / 2 = 4 frames. With them, usage 1 takes log2 of the
// GOP size plus the long-term count: 3 + 4 = 7 for GOP 8. For GOP 1 the logarithm is 0, yet 5 is
// expected, so at least one short-term frame is counted.
TEST(ParameterSets, ReferenceCountFromTemporalLayersAndLongTermReferences) {
  struct {
    int32_t iUsage;
    uint32_t uiGop, uiIntraPeriod;
    bool bLtr;
    // In iNumRef and iMaxNumRef, -1 means automatic: the needed count is filled into both. An
    // explicit count that is too small is raised when bStrict is false and refused when it is
    // true.
    int32_t iLtrNum, iNumRef, iMaxNumRef;
    bool bStrict;
    int32_t iResult, iExpectedNumRef, iExpectedMax, iExpectedLtr;
  } const kCases[] = {
      {0, 8, 0, false, 0, 1, -1, false, 0, 4, 4, 0},    // GOP 8 needs 8 / 2
      {0, 8, 0, true, 2, 1, -1, false, 0, 6, 6, 2},     // plus two long-term references
      {0, 8, 0, true, 2, 1, -1, true, ENC_RETURN_UNSUPPORTED_PARA, 1, -1, 2},
      {0, 8, 0, false, 0, -1, -1, true, 0, 4, 4, 0},    // automatic
      {0, 1, 0, false, 0, 5, -1, true, 0, 1, 5, 0},     // a larger count only raises the maximum
      {0, 8, 1, false, 0, -1, -1, true, 0, 1, 1, 0},    // intra only
      {0, 8, 0, true, 7, -1, -1, false, 0, 6, 6, 2},    // unsupported LTR count replaced
      {1, 8, 0, true, 4, -1, -1, false, 0, 7, 7, 4},    // screen: log2(8) + 4
      {1, 1, 0, true, 4, -1, -1, false, 0, 5, 5, 4},
      {1, 8, 0, false, 3, -1, -1, false, 0, 4, 4, 0},
  };
  for (const auto& kCase : kCases) {
    SRivuSvcCodingParam sParam;
    sParam.iUsageType = kCase.iUsage;
    sParam.uiGopSize = kCase.uiGop;
    sParam.uiIntraPeriod = kCase.uiIntraPeriod;
    sParam.bEnableLongTermReference = kCase.bLtr;
    sParam.iLTRRefNum = kCase.iLtrNum;
    sParam.iNumRefFrame = kCase.iNumRef;
    sParam.iMaxNumRefFrame = kCase.iMaxNumRef;
    EncoderLogCapture cCapture;
    EXPECT_EQ(RefCountFromTemporalAndLtr(cCapture.sink(), &sParam, kCase.bStrict), kCase.iResult);
    // A refused call is expected to leave the parameters as they came in, so the long-term count
    // is then compared with the input. On success a count is also cleared when long-term
    // references are off, as in the last row, where 3 becomes 0.
    const int32_t iExpectedLtr = kCase.iResult == 0 ? kCase.iExpectedLtr : kCase.iLtrNum;
    EXPECT_EQ(sParam.iNumRefFrame, kCase.iExpectedNumRef) << kCase.uiGop << " ltr " << kCase.bLtr;
    EXPECT_EQ(sParam.iMaxNumRefFrame, kCase.iExpectedMax);
    EXPECT_EQ(sParam.iLTRRefNum, iExpectedLtr);
  }
  // The warnings name what was wrong.
  SRivuSvcCodingParam sParam;
  sParam.uiGopSize = 8;
  sParam.iNumRefFrame = 1;
  EncoderLogCapture cCapture;
  // One frame is configured where GOP 8 needs four, so the check fails, and both numbers have to
  // show up in the warning.
  EXPECT_EQ(RivuCheckRefFrameLimitation(cCapture.sink(), &sParam), ENC_RETURN_UNSUPPORTED_PARA);
  EXPECT_TRUE(cCapture.has(RIVU_LOG_LEVEL_WARNING,
                           "iNumRefFrame(1) setting does not support the temporal and LTR setting, will be reset to 4"));
}

TEST(ParameterSets, LevelLimitsTheReferenceCount) {
  SRivuSvcCodingParam sParam;
  sParam.sSpatialLayers[0].iVideoWidth = 1280;
  sParam.sSpatialLayers[0].iVideoHeight = 720;
  sParam.sSpatialLayers[0].uiLevelIdc = 31;  // 18000 / 3600 = 5 frames
  sParam.uiGopSize = 1;
  sParam.iNumRefFrame = 1;
  sParam.iMaxNumRefFrame = 8;
  EncoderLogCapture cCapture;
  // The limit is the level's DPB capacity in macroblocks divided by the picture size: 1280x720 is
  // 80 x 45 = 3600 macroblocks.
  RefCountFromLevel(cCapture.sink(), &sParam);
  EXPECT_EQ(sParam.iMaxNumRefFrame, 5);
  EXPECT_TRUE(cCapture.has(RIVU_LOG_LEVEL_WARNING, "iMaxNumRefFrame(8) adjusted to 5 because of limitation from uiLevelIdc=31"));

  // A small picture at a high level: never more than 16 reference frames.
  sParam.sSpatialLayers[0].iVideoWidth = 176;
  sParam.sSpatialLayers[0].iVideoHeight = 144;
  sParam.sSpatialLayers[0].uiLevelIdc = 52;
  // 176x144 is 99 macroblocks, so level 5.2 with its 184320 would hold over 1800 frames and the
  // cap of 16 applies. The maximum was 5 after the first call, so this also shows that the
  // function can raise it.
  RefCountFromLevel(cCapture.sink(), &sParam);
  EXPECT_EQ(sParam.iMaxNumRefFrame, 16);

  // Automatic counts are left to the temporal rule.
  sParam.iNumRefFrame = -1;
  // Level 5.2 is still set and would allow 16, so an unchanged 3 proves that the level rule was
  // not applied.
  sParam.iMaxNumRefFrame = 3;
  RefCountFromLevel(cCapture.sink(), &sParam);
  EXPECT_EQ(sParam.iMaxNumRefFrame, 3);
}

TEST(ParameterSets, EqualityIgnoresTheVideoUsabilityFields) {
  SSeqParamSet sFirst;
  sFirst.iMbWidth = 80;
  sFirst.iLevelIdc = 31;
  SSeqParamSet sSecond = sFirst;
  sSecond.bVideoSignalPresent = true;
  sSecond.eAspectRatioIdc = 255;
  // The identifier differs too and must not count, so that sets with equal content match whatever
  // number they carry.
  sSecond.iSpsId = 3;
  EXPECT_TRUE(IsSameSps(sFirst, sSecond));
  sSecond.iLevelIdc = 32;
  EXPECT_FALSE(IsSameSps(sFirst, sSecond));
  // Start again from the first set, or the changed level would keep the two unequal and hide
  // whether the crop is compared.
  sSecond = sFirst;
  sSecond.sFrameCrop.iCropBottom = 4;
  EXPECT_FALSE(IsSameSps(sFirst, sSecond));

  SSubsetSeqParamSet sSubset;
  SSubsetSeqParamSet sOtherSubset = sSubset;
  EXPECT_TRUE(IsSameSubsetSps(sSubset, sOtherSubset));
  // The flag is on by default, so switching it off is a real difference.
  sOtherSubset.bSliceHeaderRestriction = false;
  EXPECT_FALSE(IsSameSubsetSps(sSubset, sOtherSubset));

  SPicParamSet sPps;
  SPicParamSet sOtherPps = sPps;
  sOtherPps.iPpsId = 5;  // the identifier is not compared
  EXPECT_TRUE(IsSamePps(sPps, sOtherPps));
  // The pair has just compared equal with different identifiers, so the entropy flag alone can
  // cause the mismatch.
  sOtherPps.bEntropyCodingModeFlag = true;
  EXPECT_FALSE(IsSamePps(sPps, sOtherPps));
}

// The last three arguments are deblocking control, use of the subset SPS, and CABAC. The result is
// 1 when the PPS is null or when the set selected by the subset flag is; a null in the set that
// was not selected does not matter by itself.
TEST(ParameterSets, PictureParameterSetNeedsItsSequenceParameterSet) {
  SSeqParamSet sSps;
  sSps.iSpsId = 2;
  SSubsetSeqParamSet sSubset;
  // Different identifiers for the two sets let iSpsId show which one the PPS was tied to.
  sSubset.sSps.iSpsId = 1;
  SPicParamSet sPps;
  EXPECT_EQ(InitPicParamSet(&sPps, nullptr, &sSubset, 0, true, false, false), 1);
  EXPECT_EQ(InitPicParamSet(&sPps, &sSps, nullptr, 0, true, true, false), 1);
  EXPECT_EQ(InitPicParamSet(nullptr, &sSps, nullptr, 0, true, false, false), 1);
  ASSERT_EQ(InitPicParamSet(&sPps, &sSps, &sSubset, 3, false, true, true), 0);
  EXPECT_EQ(sPps.iSpsId, 1);
  EXPECT_EQ(sPps.iPpsId, 3);
  EXPECT_TRUE(sPps.bEntropyCodingModeFlag);
  EXPECT_FALSE(sPps.bDeblockingFilterControlPresent);
  // 26 is the value the PPS codes as zero, because the syntax carries pic_init_qp_minus26.
  EXPECT_EQ(sPps.iPicInitQp, 26);
}

// The set is written to a buffer and read back field by field in syntax order. One missing or
// extra bit shifts everything behind it, so the first failing line marks where writer and syntax
// part.
TEST(ParameterSets, SubsetSequenceParameterSetCarriesTheScalableExtension) {
  SSubsetSeqParamSet sSubset;
  SSeqParamSet& sSps = sSubset.sSps;
  sSps.iSpsId = 1;
  sSps.uiProfileIdc = PRO_SCALABLE_BASELINE;
  sSps.iLevelIdc = 31;
  sSps.iMbWidth = 80;
  sSps.iMbHeight = 45;
  sSps.iNumRefFrames = 2;
  sSps.bFrameCroppingFlag = true;
  sSps.sFrameCrop.iCropBottom = 4;
  sSps.bAspectRatioPresent = true;  // no VUI in a subset SPS
  sSubset.uiExtendedSpatialScalability = 1;
  sSubset.bSeqTcoeffLevelPred = true;
  sSubset.bAdaptiveTcoeffLevelPred = true;
  uint8_t uiBuffer[64] = {};
  SBitWriter sWriter;
  BitWriterInit(&sWriter, uiBuffer, sizeof uiBuffer);
  SParaSetOffsetVariable sOffsets;
  // The offset is looked up by the set's own identifier, 1 here, and is added only in the written
  // value.
  sOffsets.iParaSetIdDelta[1] = 5;
  ASSERT_EQ(WriteSubsetSeqParamSet(&sSubset, &sWriter, &sOffsets), 0);

  // The reader is given just the bytes up to pCurBuf, so left() at the end measures real trailing
  // data and not the rest of the 64-byte buffer.
  h264enc_test::TestBitReader r(uiBuffer, static_cast<size_t>(sWriter.pCurBuf - uiBuffer));
  EXPECT_EQ(r.bits(8), 83u);
  EXPECT_EQ(r.bits(8), 0u);  // no constraint flags
  EXPECT_EQ(r.bits(8), 31u);
  EXPECT_EQ(r.ue(), 6u);     // identifier 1 + offset 5
  EXPECT_EQ(r.ue(), 1u);     // chroma_format_idc
  // Luma and chroma bit depth minus 8 come first, then the flags for lossless bypass and scaling
  // matrices. After them 4 means 4 + 4 = 8 bits of frame_num, 0 is the picture order count type,
  // and 5 means 5 + 4 = 9 bits for its low part.
  EXPECT_EQ(r.ue(), 0u);
  EXPECT_EQ(r.ue(), 0u);
  EXPECT_EQ(r.bits(2), 0u);
  EXPECT_EQ(r.ue(), 4u);
  EXPECT_EQ(r.ue(), 0u);
  EXPECT_EQ(r.ue(), 5u);
  EXPECT_EQ(r.ue(), 2u);     // max_num_ref_frames
  EXPECT_EQ(r.bits(1), 0u);  // gaps
  // Sizes are coded minus one: 80 - 1 and 45 - 1 macroblocks.
  EXPECT_EQ(r.ue(), 79u);
  EXPECT_EQ(r.ue(), 44u);
  EXPECT_EQ(r.bits(2), 3u);  // frame_mbs_only, direct_8x8_inference
  EXPECT_EQ(r.bits(1), 1u);  // cropping
  // Crop offsets follow as left, right, top and bottom, so the 4 has to come last.
  EXPECT_EQ(r.ue(), 0u);
  EXPECT_EQ(r.ue(), 0u);
  EXPECT_EQ(r.ue(), 0u);
  EXPECT_EQ(r.ue(), 4u);
  EXPECT_EQ(r.bits(1), 0u);  // vui_parameters_present_flag
  EXPECT_EQ(r.bits(1), 1u);  // inter_layer_deblocking_filter_control_present_flag
  EXPECT_EQ(r.bits(2), 1u);  // extended_spatial_scalability_idc
  EXPECT_EQ(r.bits(1), 0u);  // chroma_phase_x_plus1_flag
  EXPECT_EQ(r.bits(2), 1u);  // chroma_phase_y_plus1
  // These two fields and the four offsets after them are present only because
  // extended_spatial_scalability_idc is 1.
  EXPECT_EQ(r.bits(1), 0u);  // seq_ref_layer_chroma_phase_x_plus1_flag
  EXPECT_EQ(r.bits(2), 1u);  // seq_ref_layer_chroma_phase_y_plus1
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.se(), 0);
  EXPECT_EQ(r.bits(1), 1u);  // seq_tcoeff_level_prediction_flag
  // Sent only when the flag before it is 1, which is why the test sets both.
  EXPECT_EQ(r.bits(1), 1u);  // adaptive_tcoeff_level_prediction_flag
  EXPECT_EQ(r.bits(1), 1u);  // slice_header_restriction_flag
  EXPECT_EQ(r.bits(1), 0u);  // svc_vui_parameters_present_flag
  EXPECT_EQ(r.bits(1), 0u);  // additional_extension2_flag
  EXPECT_EQ(r.bits(1), 1u);  // rbsp_stop_one_bit
  EXPECT_LT(r.left(), 8u);  // only the alignment bits are left
  EXPECT_EQ(r.bits(static_cast<int>(r.left())), 0u);
  EXPECT_FALSE(r.overrun());
}

// An identifier value without a strategy of its own, 5 here, still yields an object, and it is not
// the increasing one.
TEST(ParametersetStrategy, ConstantAndIncreasingIdentifiers) {
  auto pConstant = NewParametersetStrategy(CONSTANT_ID, false, 1);
  auto pIncreasing = NewParametersetStrategy(INCREASING_ID, false, 1);
  auto pUnknown = NewParametersetStrategy(5, false, 1);
  ASSERT_TRUE(pConstant && pIncreasing && pUnknown);
  EXPECT_NE(dynamic_cast<CRivuParametersetIdIncreasing*>(pIncreasing.get()), nullptr);
  EXPECT_EQ(dynamic_cast<CRivuParametersetIdIncreasing*>(pUnknown.get()), nullptr);

  // Over 60 IDR periods: constant IDs stay 0; increasing ones count up and
  // wrap at 32 (SPS) and 57 (PPS).
  for (int iPeriod = 0; iPeriod < 60; ++iPeriod) {
    // The first Update() yields 0, not 1, so after the call in iPeriod the offset is iPeriod
    // itself until it wraps. In period 59 that is 27 for the SPS and 2 for the PPS.
    for (auto* pStrategy : {pConstant.get(), pIncreasing.get()}) {
      pStrategy->Update(0, PARASET_TYPE_SPS);
      pStrategy->Update(0, PARASET_TYPE_PPS);
    }
    EXPECT_EQ(pConstant->GetSpsIdOffset(0, 0), 0);
    EXPECT_EQ(pConstant->GetPpsIdOffset(0), 0);
    EXPECT_EQ(pIncreasing->GetParaSetOffsetVariable(PARASET_TYPE_SPS)->iParaSetIdDelta[0], iPeriod % 32);
    EXPECT_EQ(pIncreasing->GetSpsIdOffset(0, 0), iPeriod % 32);
    EXPECT_EQ(pIncreasing->GetPpsIdOffset(0), iPeriod % 57);
  }
  // Index 56 is the last PPS identifier before the wrap; its flag confirms that the count got that
  // far.
  EXPECT_TRUE(pIncreasing->GetParaSetOffsetVariable(PARASET_TYPE_PPS)->bUsedParaSetIdInBs[56]);

  // A PPS that refers to a subset SPS follows the subset SPS numbering.
  auto pLayers = NewParametersetStrategy(INCREASING_ID, false, 2);
  // PPS 1 is marked as referring to a subset SPS. The first argument of GetSpsIdOffset() is the
  // PPS, so PPS 0 sees the SPS counter, updated twice, and PPS 1 the subset counter, updated once.
  pLayers->SetUseSubsetFlag(1, true);
  pLayers->Update(0, PARASET_TYPE_SPS);
  pLayers->Update(0, PARASET_TYPE_SPS);  // SPS slot 0 now written as 1
  pLayers->Update(0, PARASET_TYPE_SUBSETSPS);
  EXPECT_EQ(pLayers->GetSpsIdOffset(0, 0), 1);
  EXPECT_EQ(pLayers->GetSpsIdOffset(1, 0), 0);

  // Identifiers carry over a re-initialisation.
  SParaSetOffset sSaved;
  pIncreasing->OutputCurrentStructure(&sSaved, nullptr);
  auto pNext = NewParametersetStrategy(INCREASING_ID, false, 1);
  pNext->LoadPreviousStructure(&sSaved, nullptr);
  // The loaded state has 60 PPS updates behind it, so this one continues with 3 where a fresh
  // strategy would give 0.
  pNext->Update(0, PARASET_TYPE_PPS);
  EXPECT_EQ(pNext->GetPpsIdOffset(0), 60 % 57);
}

// The PPS counts fit layers + 1 for each plain SPS: 2, 4, and 3 x 4 = 12 for simulcast, where each
// layer has an SPS of its own and no subset SPS is needed.
TEST(ParametersetStrategy, NeededParameterSetCounts) {
  struct {
    bool bSimulcast;
    int32_t iLayers;
    uint32_t uiSps, uiSubset, uiPps;
  } const kCases[] = {{false, 1, 1, 0, 2}, {false, 3, 1, 2, 4}, {true, 3, 3, 0, 12}};
  for (const auto& kCase : kCases) {
    auto pStrategy = NewParametersetStrategy(CONSTANT_ID, kCase.bSimulcast, kCase.iLayers);
    EXPECT_EQ(pStrategy->GetNeededSpsNum(), kCase.uiSps);
    EXPECT_EQ(pStrategy->GetNeededSubsetSpsNum(), kCase.uiSubset);
    EXPECT_EQ(pStrategy->GetNeededPpsNum(), kCase.uiPps);
    EXPECT_EQ(pStrategy->GetAllNeededParasetNum(), kCase.uiSps + kCase.uiSubset + kCase.uiPps);
    // With constant identifiers the IDR round, 7 here, has no influence on the PPS number.
    EXPECT_EQ(pStrategy->GetCurrentPpsId(2, 7), 2);
  }
}

TEST(ParametersetStrategy, GeneratesParameterSetsIntoTheirSlots) {
  SRivuSvcCodingParam sParam;
  sParam.iSpatialLayerNum = 2;
  sParam.iMaxNumRefFrame = 1;
  for (int i = 0; i < 2; ++i) {
    // The shift doubles the size per layer: 320x240, then 640x480, which gives the 20 and 40
    // macroblocks checked below.
    sParam.sSpatialLayers[i].iVideoWidth = sParam.sLayerInternals[i].iActualPicWidth = 320 << i;
    sParam.sSpatialLayers[i].iVideoHeight = sParam.sLayerInternals[i].iActualPicHeight = 240 << i;
    sParam.sLayerInternals[i].fOutputFrameRate = 30.0f;
  }
  sParam.sSpatialLayers[1].uiProfileIdc = PRO_SCALABLE_BASELINE;
  auto pStrategy = NewParametersetStrategy(CONSTANT_ID, false, 2);
  SSeqParamSet sSpsArray[2];
  SSubsetSeqParamSet sSubsetArray[2];
  SPicParamSet sPpsArray[3];
  // Base layer: an SPS with constraint_set2; upper layer: a subset SPS.
  EXPECT_EQ(pStrategy->GenerateNewSps(&sParam, false, 0, 2, 0, sSpsArray, sSubsetArray, true), 0);
  // The upper layer also uses slot 0, but in the subset array. SPS and subset SPS are numbered
  // separately, so this does not overwrite the base layer's set.
  EXPECT_EQ(pStrategy->GenerateNewSps(&sParam, true, 1, 2, 0, sSpsArray, sSubsetArray, false), 0);
  // A negative slot is refused with -1 instead of being used as an index.
  EXPECT_EQ(pStrategy->GenerateNewSps(&sParam, false, 0, 2, -1, sSpsArray, sSubsetArray, true), -1);
  EXPECT_TRUE(sSpsArray[0].bConstraintSet2);
  EXPECT_EQ(sSpsArray[0].iMbWidth, 20);
  EXPECT_EQ(sSubsetArray[0].sSps.iMbWidth, 40);
  EXPECT_EQ(sSubsetArray[0].sSps.uiProfileIdc, PRO_SCALABLE_BASELINE);
  EXPECT_FALSE(sSubsetArray[0].sSps.bConstraintSet2);
  EXPECT_EQ(pStrategy->InitPps(&sSpsArray[0], &sSubsetArray[0], 0, true, false, false, sPpsArray), 0u);
  // The return value is the slot filled. The subset SPS has identifier 0 as well, so both PPS
  // carry iSpsId 0 and differ in which kind of set they mean.
  EXPECT_EQ(pStrategy->InitPps(&sSpsArray[0], &sSubsetArray[0], 1, true, true, false, sPpsArray), 1u);
  EXPECT_EQ(sPpsArray[1].iPpsId, 1);
  EXPECT_EQ(sPpsArray[1].iSpsId, 0);

}

}  // namespace
