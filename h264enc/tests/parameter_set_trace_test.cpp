/*
 * Checks that ffmpeg's header trace reads the encoder's parameter sets back with the same
 * elements, order and values. Each table case goes from default parameters through transcoding and
 * validation to one SPS and one PPS, which are written once per period and then traced. The trace
 * is compared with a list built from the same two structures, and the last period also with fixed
 * numbers from the case. A separate test gives the trace parser a fixed log, so it does not depend
 * on ffmpeg's output.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "h264enc/encoder/RivuParamValidation.h"
#include "h264enc/encoder/RivuParameterSets.h"
#include "h264enc/encoder/RivuParametersetStrategy.h"
#include "h264enc/tests/EncoderLogCapture.h"
#include "h264enc/tests/TableCaseName.h"
#include "h264enc/tests/FfmpegTrace.h"
#include "h264enc/tests/ParameterSetStream.h"

using namespace RivuEnc;
using h264enc_test::TracedUnit;

namespace {

using Fields = std::vector<std::pair<std::string, int64_t>>;

// The syntax elements ffmpeg prints for an SPS, transcribed from H.264
// 7.3.2.1.1 and E.1.1 for the fields this encoder writes.
Fields ExpectedSpsFields(const SSeqParamSet& s, int64_t iSpsId) {
  // A vector of pairs keeps the order, so the comparison also finds swapped, surplus and absent
  // elements. The identifier is passed in because it can change from period to period while the
  // structure stays the same.
  Fields v = {{"forbidden_zero_bit", 0}, {"nal_ref_idc", 3}, {"nal_unit_type", 7}, {"profile_idc", s.uiProfileIdc},
              {"constraint_set0_flag", s.bConstraintSet0}, {"constraint_set1_flag", s.bConstraintSet1},
              {"constraint_set2_flag", s.bConstraintSet2}, {"constraint_set3_flag", s.bConstraintSet3},
              {"constraint_set4_flag", 0}, {"constraint_set5_flag", 0}, {"reserved_zero_2bits", 0},
              {"level_idc", s.iLevelIdc}, {"seq_parameter_set_id", iSpsId}};
  // Baseline and Main have no such elements: their SPS goes straight on to
  // log2_max_frame_num_minus4, and listing these would shift every later entry.
  if (s.uiProfileIdc == 100) {
    v.insert(v.end(), {{"chroma_format_idc", 1}, {"bit_depth_luma_minus8", 0}, {"bit_depth_chroma_minus8", 0},
                       {"qpprime_y_zero_transform_bypass_flag", 0}, {"seq_scaling_matrix_present_flag", 0}});
  }
  // The fixed exponents mean 4 + 4 = 8 bits for frame_num and 5 + 4 = 9 bits for the picture order
  // count, so these wrap at 256 and 512. A writer that changes the widths needs the same change
  // here.
  v.insert(v.end(), {{"log2_max_frame_num_minus4", 4}, {"pic_order_cnt_type", 0},
                     {"log2_max_pic_order_cnt_lsb_minus4", 5}, {"max_num_ref_frames", s.iNumRefFrames},
                     {"gaps_in_frame_num_allowed_flag", s.bGapsInFrameNumAllowed},
                     {"pic_width_in_mbs_minus1", s.iMbWidth - 1}, {"pic_height_in_map_units_minus1", s.iMbHeight - 1},
                     {"frame_mbs_only_flag", 1}, {"direct_8x8_inference_flag", 1},
                     {"frame_cropping_flag", s.bFrameCroppingFlag}});
  // Like the other optional groups, the offsets are in the stream only when their flag is 1, so
  // the list must branch exactly as the syntax does.
  if (s.bFrameCroppingFlag) {
    v.insert(v.end(), {{"frame_crop_left_offset", s.sFrameCrop.iCropLeft},
                       {"frame_crop_right_offset", s.sFrameCrop.iCropRight},
                       {"frame_crop_top_offset", s.sFrameCrop.iCropTop},
                       {"frame_crop_bottom_offset", s.sFrameCrop.iCropBottom}});
  }
  v.insert(v.end(), {{"vui_parameters_present_flag", 1}, {"aspect_ratio_info_present_flag", s.bAspectRatioPresent}});
  if (s.bAspectRatioPresent) {
    v.push_back({"aspect_ratio_idc", s.eAspectRatioIdc});
    // 255 is Extended_SAR, the one value after which an explicit width and height follow; other
    // values stand for a ratio from the standard's table.
    if (s.eAspectRatioIdc == 255) v.insert(v.end(), {{"sar_width", s.uiSarWidth}, {"sar_height", s.uiSarHeight}});
  }
  v.insert(v.end(), {{"overscan_info_present_flag", 0}, {"video_signal_type_present_flag", s.bVideoSignalPresent}});
  if (s.bVideoSignalPresent) {
    v.insert(v.end(), {{"video_format", s.uiVideoFormatIdc}, {"video_full_range_flag", s.bFullRangeFlag},
                       {"colour_description_present_flag", s.bColourDescPresent}});
    if (s.bColourDescPresent) {
      v.insert(v.end(), {{"colour_primaries", s.uiColourPrimaries}, {"transfer_characteristics", s.uiTransferChar},
                         {"matrix_coefficients", s.uiMatrixCoeffs}});
    }
  }
  // With max_num_reorder_frames at 0 pictures are output in decoding order, so the decoder needs
  // to buffer no more frames than the reference frames.
  v.insert(v.end(), {{"chroma_loc_info_present_flag", 0}, {"timing_info_present_flag", 0},
                     {"nal_hrd_parameters_present_flag", 0}, {"vcl_hrd_parameters_present_flag", 0},
                     {"pic_struct_present_flag", 0}, {"bitstream_restriction_flag", 1},
                     {"motion_vectors_over_pic_boundaries_flag", 1}, {"max_bytes_per_pic_denom", 0},
                     {"max_bits_per_mb_denom", 0}, {"log2_max_mv_length_horizontal", 16},
                     {"log2_max_mv_length_vertical", 16}, {"max_num_reorder_frames", 0},
                     {"max_dec_frame_buffering", s.iNumRefFrames}, {"rbsp_stop_one_bit", 1}});
  return v;
}

// The QPs are coded as the distance from 26, so an iPicInitQp of 30 has to read as 4. The stop bit
// follows directly on redundant_pic_cnt_present_flag, so a PPS with the optional 8x8 transform
// part would not match.
Fields ExpectedPpsFields(const SPicParamSet& p, int64_t iPpsId, int64_t iSpsId) {
  return {{"forbidden_zero_bit", 0}, {"nal_ref_idc", 3}, {"nal_unit_type", 8}, {"pic_parameter_set_id", iPpsId},
          {"seq_parameter_set_id", iSpsId}, {"entropy_coding_mode_flag", p.bEntropyCodingModeFlag},
          {"bottom_field_pic_order_in_frame_present_flag", 0}, {"num_slice_groups_minus1", 0},
          {"num_ref_idx_l0_default_active_minus1", 0}, {"num_ref_idx_l1_default_active_minus1", 0},
          {"weighted_pred_flag", 0}, {"weighted_bipred_idc", 0}, {"pic_init_qp_minus26", p.iPicInitQp - 26},
          {"pic_init_qs_minus26", p.iPicInitQs - 26}, {"chroma_qp_index_offset", p.iChromaQpIndexOffset},
          {"deblocking_filter_control_present_flag", p.bDeblockingFilterControlPresent},
          {"constrained_intra_pred_flag", 0}, {"redundant_pic_cnt_present_flag", 0}, {"rbsp_stop_one_bit", 1}};
}

// The traced elements up to the stop bit; what follows is alignment.
Fields UpToStopBit(const TracedUnit& kUnit) {
  Fields v;
  for (const auto& kField : kUnit.vFields) {
    v.push_back(kField);
    // The stop bit is kept, as the expected lists end with it. A trace without one is returned
    // whole and then fails the comparison.
    if (kField.first == "rbsp_stop_one_bit") break;
  }
  return v;
}

// The size, rate and bitrate apply to both the record and its layer 0. Each of the iPeriods
// periods yields one SPS and one PPS, which matters for a strategy that changes identifiers.
struct TraceCase {
  const char* pName;
  int32_t iWidth, iHeight;
  float fRate;
  int32_t iBitrate;
  std::function<void(SEncoderExtParam&)> fnSetUp;
  int32_t eStrategy;
  int iPeriods;
  std::function<void(const TracedUnit& kSps, const TracedUnit& kPps)> fnCheck;  // on the last period
};

const TraceCase kTraceCases[] = {
    {"QCIF Baseline at level 1b", 176, 144, 15.0f, 100000,
     [](SEncoderExtParam& e) { e.sSpatialLayers[0].uiLevelIdc = 9; }, CONSTANT_ID, 1,
     [](const TracedUnit& s, const TracedUnit& p) {
       EXPECT_EQ(s.get("profile_idc"), 66);
       // Baseline has no level_idc of its own for level 1b: it is sent as 11 together with
       // constraint_set3_flag 1, though the parameter says 9.
       EXPECT_EQ(s.get("level_idc"), 11);
       EXPECT_EQ(s.get("constraint_set3_flag"), 1);
       // 176 / 16 = 11 and 144 / 16 = 9 macroblocks, each coded minus one.
       EXPECT_EQ(s.get("pic_width_in_mbs_minus1"), 10);
       EXPECT_EQ(s.get("pic_height_in_map_units_minus1"), 8);
       EXPECT_EQ(s.get("frame_cropping_flag"), 0);
       EXPECT_EQ(s.get("max_num_ref_frames"), 1);
       EXPECT_EQ(p.get("entropy_coding_mode_flag"), 0);
     }},
    {"1366x768 cropped", 1366, 768, 30.0f, 2000000, [](SEncoderExtParam&) {}, CONSTANT_ID, 1,
     [](const TracedUnit& s, const TracedUnit&) {
       EXPECT_EQ(s.get("pic_width_in_mbs_minus1"), 85);
       EXPECT_EQ(s.get("frame_cropping_flag"), 1);
       EXPECT_EQ(s.get("frame_crop_right_offset"), 5);  // 1376 - 1366 = 10 samples
       EXPECT_EQ(s.get("frame_crop_bottom_offset"), 0);
       // 86 x 48 = 4128 macroblocks are more than the 3600 of level 3.1, so level 3.2 with its
       // 5120 is needed.
       EXPECT_EQ(s.get("level_idc"), 32);
     }},
    {"720p High with CABAC", 1280, 720, 30.0f, 1500000,
     [](SEncoderExtParam& e) {
       e.iEntropyCodingFlag = 1;
       e.sSpatialLayers[0].uiProfileIdc = PRO_HIGH;
       e.iTemporalLayerNum = 3;
     },
     CONSTANT_ID, 1,
     [](const TracedUnit& s, const TracedUnit& p) {
       EXPECT_EQ(s.get("profile_idc"), 100);
       EXPECT_EQ(s.get("constraint_set0_flag"), 0);
       EXPECT_EQ(s.get("chroma_format_idc"), 1);
       EXPECT_EQ(s.get("level_idc"), 31);
       EXPECT_EQ(s.get("max_num_ref_frames"), 2);  // GOP 4
       EXPECT_EQ(s.get("direct_8x8_inference_flag"), 1);
       EXPECT_EQ(p.get("entropy_coding_mode_flag"), 1);
     }},
    {"extended SAR and colour description", 1000, 500, 30.0f, 1000000,
     [](SEncoderExtParam& e) {
       SSpatialLayerParam& l = e.sSpatialLayers[0];
       l.bAspectRatioPresent = true;
       // Needed for sar_width and sar_height to be written at all; the checks below rely on it.
       l.eAspectRatioIdc = 255;
       l.uiSarWidth = 88;
       l.uiSarHeight = 100;
       l.bVideoSignalPresent = true;
       l.uiVideoFormatIdc = 1;
       l.bFullRangeFlag = true;
       l.bColourDescPresent = true;
       l.uiColourPrimaries = 1;
       l.uiTransferChar = 1;
       l.uiMatrixCoeffs = 1;
     },
     CONSTANT_ID, 1,
     [](const TracedUnit& s, const TracedUnit&) {
       EXPECT_EQ(s.get("aspect_ratio_idc"), 255);
       EXPECT_EQ(s.get("sar_width"), 88);
       EXPECT_EQ(s.get("sar_height"), 100);
       EXPECT_EQ(s.get("video_full_range_flag"), 1);
       EXPECT_EQ(s.get("matrix_coefficients"), 1);
       // Cropping counts in pairs of rows for 4:2:0, so 512 - 500 = 12 rows give 6.
       EXPECT_EQ(s.get("frame_crop_bottom_offset"), 6);  // 500 in 512 rows
     }},
    {"increasing identifiers in the second period", 640, 480, 30.0f, 800000, [](SEncoderExtParam&) {},
     INCREASING_ID, 2,
     [](const TracedUnit& s, const TracedUnit& p) {
       // Periods count from 0, so the second one uses 1. The PPS has to name the SPS of its own
       // period, not that of the first.
       EXPECT_EQ(s.get("seq_parameter_set_id"), 1);
       EXPECT_EQ(p.get("pic_parameter_set_id"), 1);
       EXPECT_EQ(p.get("seq_parameter_set_id"), 1);
     }},
};

class ParameterSetTrace : public testing::TestWithParam<TraceCase> {};

TEST_P(ParameterSetTrace, FfmpegReadsEveryFieldAsWritten) {
  H264ENC_REQUIRE_FFMPEG();
  const TraceCase& kCase = GetParam();
  SEncoderExtParam sExt;
  FillDefaultParams(&sExt);
  sExt.iPicWidth = sExt.sSpatialLayers[0].iVideoWidth = kCase.iWidth;
  sExt.iPicHeight = sExt.sSpatialLayers[0].iVideoHeight = kCase.iHeight;
  sExt.fMaxFrameRate = sExt.sSpatialLayers[0].fFrameRate = kCase.fRate;
  sExt.iTargetBitrate = sExt.sSpatialLayers[0].iSpatialBitrate = kCase.iBitrate;
  sExt.iRCMode = RC_BITRATE_MODE;
  sExt.eSpsPpsIdStrategy = kCase.eStrategy;
  // Runs after the common fields, so a case can override them, and before transcoding, since a
  // later change to sExt would not reach sParam.
  kCase.fnSetUp(sExt);
  SRivuSvcCodingParam sParam;
  ParamTranscodeExt(&sParam, sExt);
  h264enc_test::EncoderLogCapture cCapture;
  // Validation also corrects sParam, for example the aligned size and the level. It therefore has
  // to come before the SPS is generated from it.
  ASSERT_EQ(ParamValidationExt(cCapture.sink(), &sParam), 0) << cCapture.dump();

  auto pStrategy = NewParametersetStrategy(sParam.eSpsPpsIdStrategy, sParam.bSimulcastAVC, sParam.iSpatialLayerNum);
  ASSERT_TRUE(pStrategy);
  SSeqParamSet sSps;
  SPicParamSet sPps;
  pStrategy->GenerateNewSps(&sParam, false, 0, 1, 0, &sSps, nullptr, false);
  // The PPS is set up from the SPS, so the SPS must be generated first. The CABAC choice comes
  // from sParam, after validation had its chance to turn it off.
  pStrategy->InitPps(&sSps, nullptr, 0, true, false, sParam.iEntropyCodingFlag != 0, &sPps);

  std::string sLog;
  const std::vector<TracedUnit> vUnits =
      h264enc_test::TraceH264Headers(h264enc_test::WriteParameterSets(pStrategy.get(), sSps, sPps, kCase.iPeriods),
                                     &sLog);
  // Asserted before the loop indexes the units in pairs and before back() is used, so a short
  // trace stops here and shows the log instead of reading past the end.
  ASSERT_EQ(vUnits.size(), 2u * kCase.iPeriods) << sLog;
  for (int i = 0; i < kCase.iPeriods; ++i) {
    const TracedUnit& kSps = vUnits[2 * i];
    const TracedUnit& kPps = vUnits[2 * i + 1];
    ASSERT_EQ(kSps.sTitle, "Sequence Parameter Set");
    ASSERT_EQ(kPps.sTitle, "Picture Parameter Set");
    // With INCREASING_ID period i has identifier i; the table's other strategy, CONSTANT_ID, stays
    // at 0.
    const int64_t iId = kCase.eStrategy == INCREASING_ID ? i : 0;
    // The written bits and the expected list both come from sSps. This finds writing errors, while
    // a value derived wrongly would match on both sides and show up only against the fixed numbers
    // in fnCheck.
    EXPECT_EQ(UpToStopBit(kSps), ExpectedSpsFields(sSps, iId)) << sLog;
    EXPECT_EQ(UpToStopBit(kPps), ExpectedPpsFields(sPps, iId, iId)) << sLog;
  }
  kCase.fnCheck(vUnits[vUnits.size() - 2], vUnits.back());
}

INSTANTIATE_TEST_SUITE_P(Configurations, ParameterSetTrace, testing::ValuesIn(kTraceCases),
                         [](const testing::TestParamInfo<TraceCase>& info) { return h264enc_test::TableCaseName(info.param.pName); });

TEST(FfmpegTraceParser, ReadsUnitsFieldsAndSections) {
  // The first and last lines do not come from trace_headers and must not add a unit or a field.
  // The Extradata and Packet lines open a section, and only the two titles open a unit, hence two
  // units in the result.
  const std::string sLog =
      "Input #0, h264, from 'x':\n"
      "[trace_headers @ 0x1] Extradata\n"
      "[trace_headers @ 0x1] Sequence Parameter Set\n"
      "[trace_headers @ 0x1] 0           forbidden_zero_bit                                          0 = 0\n"
      "[trace_headers @ 0x1] 8           profile_idc                                          01000010 = 66\n"
      "[trace_headers @ 0x1] Packet: 30 bytes, pts 0, dts 0.\n"
      "[trace_headers @ 0x1] Slice Header\n"
      "[trace_headers @ 0x1] 40          slice_qp_delta                                            00111 = -3\n"
      "[h264 @ 0x2] no frame!\n";
  const std::vector<TracedUnit> vUnits = h264enc_test::ParseTraceHeaders(sLog);
  ASSERT_EQ(vUnits.size(), 2u);
  EXPECT_EQ(vUnits[0].sTitle, "Sequence Parameter Set");
  // A unit takes the section line that precedes it, which tells extradata from packets.
  EXPECT_EQ(vUnits[0].sSection, "Extradata");
  EXPECT_EQ(vUnits[0].get("profile_idc"), 66);
  EXPECT_FALSE(vUnits[0].has("level_idc"));
  EXPECT_EQ(vUnits[1].sSection, "Packet: 30 bytes, pts 0, dts 0.");
  // The value is read from behind the equals sign, not from the bits: 00111 is Exp-Golomb code
  // number 6, which means -3 for a signed element.
  EXPECT_EQ(vUnits[1].get("slice_qp_delta"), -3);
}

}  // namespace
