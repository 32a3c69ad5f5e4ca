/*
 * Tests how encoder parameters are taken over, corrected or refused before encoding. A table case
 * starts from one valid camera setup, changes a few fields, runs ParamTranscodeExt and then
 * ParamValidationExt, and compares the return code, the corrected fields and part of the log. That
 * order is needed because validation works in place on the structure that transcoding fills. The
 * remaining tests call the transcoding functions and DetermineTemporalSettings directly, so they
 * see what these do without validation.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/encoder/RivuParamValidation.h"
#include "h264enc/tests/EncoderLogCapture.h"
#include "h264enc/tests/TableCaseName.h"

using namespace RivuEnc;
using h264enc_test::EncoderLogCapture;

namespace {

// 720p30 camera video at 1.5 Mbit/s in bitrate mode: passes unchanged.
SEncoderExtParam CameraParams() {
  SEncoderExtParam sExt;
  FillDefaultParams(&sExt);
  sExt.iPicWidth = 1280;
  sExt.iPicHeight = 720;
  sExt.iTargetBitrate = 1500000;
  sExt.iRCMode = RC_BITRATE_MODE;
  sExt.fMaxFrameRate = 30.0f;
  sExt.iMinQp = 12;
  sExt.iMaxQp = 38;
  // The layer carries its own size, rate and bitrate next to those of the whole record, so cases
  // that change the picture size set both by chained assignment.
  SSpatialLayerParam& sLayer = sExt.sSpatialLayers[0];
  sLayer.iVideoWidth = 1280;
  sLayer.iVideoHeight = 720;
  sLayer.fFrameRate = 30.0f;
  sLayer.iSpatialBitrate = 1500000;
  return sExt;
}

// One table row: fnSetUp changes the valid record, the other members say what validation must
// answer. Refused rows have a nonzero iResult and a null fnCheck, since no corrected parameters
// are compared after a refusal.
struct ValidationCase {
  const char* pName;
  std::function<void(SEncoderExtParam&)> fnSetUp;
  int32_t iResult;
  std::function<void(const SRivuSvcCodingParam&)> fnCheck;
  int32_t iLogLevel;      // 0: no message expected
  // Null skips the look at the log, so iLogLevel counts only together with a message.
  const char* pMessage;   // part of the expected message
};

// Each name also becomes a test name, so two rows need names that still differ after TableCaseName
// has converted them.
const ValidationCase kValidationCases[] = {
    {"unchanged", [](SEncoderExtParam&) {}, 0,
     [](const SRivuSvcCodingParam& p) {
       EXPECT_EQ(p.sSpatialLayers[0].iVideoWidth, 1280);
       // 1280x720 is 80 x 45 = 3600 macroblocks, at 30 frames 108000 per second, which is exactly
       // what level 3.1 allows.
       EXPECT_EQ(p.sSpatialLayers[0].uiLevelIdc, 31);
       EXPECT_EQ(p.iMinQp, 12);
       EXPECT_EQ(p.iMaxQp, 38);
       EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceNum, 1u);
       EXPECT_FALSE(p.bEnableAdaptiveQuant);  // off for every usage
     },
     0, nullptr},
    {"1366x768 is coded as whole macroblocks",
     [](SEncoderExtParam& e) {
       e.iPicWidth = e.sSpatialLayers[0].iVideoWidth = 1366;
       e.iPicHeight = e.sSpatialLayers[0].iVideoHeight = 768;
     },
     0,
     [](const SRivuSvcCodingParam& p) {
       // 1366 / 16 is about 85.4, so 86 macroblocks or 1376 samples are coded; 768 is 48 whole
       // macroblocks and stays. The true size is kept in iActualPicWidth and iActualPicHeight.
       EXPECT_EQ(p.sSpatialLayers[0].iVideoWidth, 1376);
       EXPECT_EQ(p.sSpatialLayers[0].iVideoHeight, 768);
       EXPECT_EQ(p.sLayerInternals[0].iActualPicWidth, 1366);
       EXPECT_EQ(p.sLayerInternals[0].iActualPicHeight, 768);
       EXPECT_EQ(p.sUsedRect.iWidth, 1366);
     },
     0, nullptr},
    {"intra period rounded up to the GOP",
     [](SEncoderExtParam& e) {
       e.iTemporalLayerNum = 3;
       e.uiIntraPeriod = 30;
     },
     0,
     [](const SRivuSvcCodingParam& p) {
       // Three temporal layers give a GOP of 1 << 2 = 4. The period of 30 is no multiple of 4 and
       // goes up to 32, so that it ends on a GOP border.
       EXPECT_EQ(p.uiGopSize, 4u);
       EXPECT_EQ(p.uiIntraPeriod, 32u);
       EXPECT_EQ(p.iBitsVaryPercentage, 100);
     },
     0, nullptr},
    {"QP range with a zero minimum",
     [](SEncoderExtParam& e) {
       e.iMinQp = 0;
       e.iMaxQp = 40;
     },
     0,
     [](const SRivuSvcCodingParam& p) {
       // A zero minimum is not just clamped: the whole range is replaced, so the maximum moves
       // too, from 40 to 42. In the 5..60 case below each end is clamped on its own.
       EXPECT_EQ(p.iMinQp, 12);
       EXPECT_EQ(p.iMaxQp, 42);
     },
     RIVU_LOG_LEVEL_WARNING, "Change QP Range from(0,40) to (12,42)"},
    {"QP range 20..40 stays",
     [](SEncoderExtParam& e) {
       e.iMinQp = 20;
       e.iMaxQp = 40;
     },
     0,
     [](const SRivuSvcCodingParam& p) {
       EXPECT_EQ(p.iMinQp, 20);
       EXPECT_EQ(p.iMaxQp, 40);
     },
     0, nullptr},
    {"QP maximum below the minimum",
     [](SEncoderExtParam& e) {
       e.iMinQp = 40;
       e.iMaxQp = 20;
     },
     0,
     [](const SRivuSvcCodingParam& p) {
       EXPECT_EQ(p.iMinQp, 40);
       // The minimum wins: 20 is lifted to 40, which leaves a range of one value instead of an
       // empty one.
       EXPECT_EQ(p.iMaxQp, 40);
     },
     0, nullptr},
    {"QP range clamped to 12..51",
     [](SEncoderExtParam& e) {
       e.iMinQp = 5;
       e.iMaxQp = 60;
     },
     0,
     [](const SRivuSvcCodingParam& p) {
       // 5 goes up to 12 and 60 down to 51, the highest QP of 8-bit H.264, without a change of the
       // whole range.
       EXPECT_EQ(p.iMinQp, 12);
       EXPECT_EQ(p.iMaxQp, 51);
     },
     0, nullptr},
    {"screen content QP default",
     [](SEncoderExtParam& e) {
       e.iUsageType = SCREEN_CONTENT_REAL_TIME;
       // A zero maximum brings in the default even though the minimum of 12 is nonzero; for screen
       // content that default is 30.
       e.iMaxQp = 0;
       e.bEnableSceneChangeDetect = false;
     },
     0,
     [](const SRivuSvcCodingParam& p) {
       EXPECT_EQ(p.iMaxQp, 30);
       EXPECT_TRUE(p.bEnableSceneChangeDetect);
     },
     RIVU_LOG_LEVEL_WARNING, "screen change detection should be turned on"},
    {"size-limited slices take the NAL limit",
     [](SEncoderExtParam& e) {
       e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
       e.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 1196;
       e.uiMaxNalSize = 1196;
     },
     0,
     [](const SRivuSvcCodingParam& p) {
       // The slice gets 40 bytes less than the NAL limit, 1196 - 40 = 1156, even though both were
       // set to the same value.
       EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint, 1156u);
     },
     RIVU_LOG_LEVEL_WARNING, "uiSliceSizeConstraint = 1196 ,uiMaxNalsize = 1196, will take uiMaxNalsize!"},
    {"slice size too small",
     [](SEncoderExtParam& e) {
       e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
       e.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 400;
     },
     ENC_RETURN_UNSUPPORTED_PARA, nullptr, RIVU_LOG_LEVEL_ERROR, "invalid iSliceSize (400)"},
    {"8 fixed slices on 48 macroblocks",
     [](SEncoderExtParam& e) {
       // 128x96 is 8 x 6 = 48 macroblocks, too few to be cut up, so the request for 8 slices
       // succeeds but ends in single-slice mode.
       e.iPicWidth = e.sSpatialLayers[0].iVideoWidth = 128;
       e.iPicHeight = e.sSpatialLayers[0].iVideoHeight = 96;
       e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
       e.sSpatialLayers[0].sSliceArgument.uiSliceNum = 8;
       // Both bitrates move together, so the layer sum does not exceed the target.
       e.iTargetBitrate = e.sSpatialLayers[0].iSpatialBitrate = 200000;
     },
     0,
     [](const SRivuSvcCodingParam& p) {
       const SSliceArgument& s = p.sSpatialLayers[0].sSliceArgument;
       EXPECT_EQ(s.uiSliceMode, static_cast<uint32_t>(SM_SINGLE_SLICE));
       EXPECT_EQ(s.uiSliceNum, 1u);
     },
     RIVU_LOG_LEVEL_INFO, "as CountMbNum less than MIN_NUM_MB_PER_SLICE"},
    {"4 fixed slices at 720p with rate control follow the GOMs",
     [](SEncoderExtParam& e) {
       e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
       e.sSpatialLayers[0].sSliceArgument.uiSliceNum = 4;
     },
     0,
     [](const SRivuSvcCodingParam& p) {
       const SSliceArgument& s = p.sSpatialLayers[0].sSliceArgument;
       EXPECT_EQ(s.uiSliceNum, 4u);
       // An even split would be 3600 / 4 = 900 macroblocks, or 11.25 rows of 80. Instead the first
       // three slices take 12 rows or 960 each, 2880 together, and the last gets the remaining
       // 720, or 9 rows.
       EXPECT_EQ(s.uiSliceMbNum[0], 960u);
       EXPECT_EQ(s.uiSliceMbNum[1], 960u);
       EXPECT_EQ(s.uiSliceMbNum[2], 960u);
       EXPECT_EQ(s.uiSliceMbNum[3], 720u);
     },
     0, nullptr},
    {"raster slices completed to the picture",
     [](SEncoderExtParam& e) {
       e.iPicWidth = e.sSpatialLayers[0].iVideoWidth = 352;
       e.iPicHeight = e.sSpatialLayers[0].iVideoHeight = 288;
       SSliceArgument& s = e.sSpatialLayers[0].sSliceArgument;
       // Bitrate mode from CameraParams is still on. The clash with raster slices is logged at
       // error level but does not refuse the record, so the expected result is 0.
       s.uiSliceMode = SM_RASTER_SLICE;
       s.uiSliceMbNum[0] = 100;
       s.uiSliceMbNum[1] = 100;
     },
     0,
     [](const SRivuSvcCodingParam& p) {
       const SSliceArgument& s = p.sSpatialLayers[0].sSliceArgument;
       EXPECT_EQ(s.uiSliceNum, 3u);
       // 352x288 has 22 x 18 = 396 macroblocks. The two given slices cover 200, and a third with
       // the other 196 is added so that the picture is fully covered.
       EXPECT_EQ(s.uiSliceMbNum[2], 196u);
     },
     RIVU_LOG_LEVEL_ERROR, "GOM based RC do not support SM_RASTER_SLICE"},
    {"raster rows beyond the slice limit",
     [](SEncoderExtParam& e) {
       e.iPicWidth = e.sSpatialLayers[0].iVideoWidth = 640;
       e.iPicHeight = e.sSpatialLayers[0].iVideoHeight = 576;  // 36 rows
       // No slice sizes are set here, and the slice count then equals the macroblock rows: 576 /
       // 16 = 36, one more than the 35 allowed.
       e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_RASTER_SLICE;
     },
     ENC_RETURN_UNSUPPORTED_PARA, nullptr, RIVU_LOG_LEVEL_ERROR, "invalid uiSliceNum (36) settings more than MAX(35)!"},
    {"screen content with two spatial layers",
     [](SEncoderExtParam& e) {
       e.iUsageType = SCREEN_CONTENT_REAL_TIME;
       e.iSpatialLayerNum = 2;
       e.bSimulcastAVC = true;
       e.sSpatialLayers[1] = e.sSpatialLayers[0];
       // Two layers of 1500000 add up to exactly this target, so the bitrate sum is not what the
       // record is refused for.
       e.iTargetBitrate = 3000000;
     },
     ENC_RETURN_UNSUPPORTED_PARA, nullptr, RIVU_LOG_LEVEL_ERROR, "Invalid the number of Spatial layer(2)for screen content"},
    {"unknown level becomes 5.2",
     [](SEncoderExtParam& e) { e.sSpatialLayers[0].uiLevelIdc = 35; }, 0,
     [](const SRivuSvcCodingParam& p) { EXPECT_EQ(p.sSpatialLayers[0].uiLevelIdc, 52); },
     RIVU_LOG_LEVEL_INFO, "change unexpected levelidc(35) setting to LEVEL_5_2"},
    {"maximum bitrate raises the level to one that carries it",
     [](SEncoderExtParam& e) { e.sSpatialLayers[0].iMaxSpatialBitrate = 30000000; }, 0,
     // Level 4 carries 24 Mbit/s at most; 4.1 is the first that carries 30.
     [](const SRivuSvcCodingParam& p) { EXPECT_EQ(p.sSpatialLayers[0].uiLevelIdc, 41); },
     RIVU_LOG_LEVEL_INFO, "LevelIdc is changed from (31) to (41) according to the iMaxSpatialBitrate(30000000)"},
    {"maximum bitrate below the layer bitrate",
     [](SEncoderExtParam& e) { e.sSpatialLayers[0].iMaxSpatialBitrate = 1000000; }, ENC_RETURN_INVALIDINPUT, nullptr,
     RIVU_LOG_LEVEL_ERROR, "MaxSpatialBitrate (1000000) should be larger than SpatialBitrate (1500000)"},
    {"layer bitrates above the target",
     [](SEncoderExtParam& e) { e.iTargetBitrate = 1000000; }, ENC_RETURN_INVALIDINPUT, nullptr, RIVU_LOG_LEVEL_ERROR,
     "the sum of each layer bitrate(1500000) is larger than total bitrate setting(1000000)"},
    {"output rate 15 of 30 is a power of two",
     [](SEncoderExtParam& e) { e.sSpatialLayers[0].fFrameRate = 15.0f; }, 0,
     [](const SRivuSvcCodingParam& p) { EXPECT_EQ(p.sLayerInternals[0].fOutputFrameRate, 15.0f); }, 0, nullptr},
    {"output rate 20 of 30 is corrected to the input rate",
     [](SEncoderExtParam& e) { e.sSpatialLayers[0].fFrameRate = 20.0f; }, 0,
     [](const SRivuSvcCodingParam& p) {
       // 30 / 20 = 1.5 is no power of two, so leaving out temporal layers cannot produce this
       // rate. The output rate is held in two places, and both must be corrected.
       EXPECT_EQ(p.sLayerInternals[0].fOutputFrameRate, 30.0f);
       EXPECT_EQ(p.sSpatialLayers[0].fFrameRate, 30.0f);
     },
     RIVU_LOG_LEVEL_WARNING, "AUTO CORRECT: Invalid settings in input frame rate(30.000000) and output frame rate(20.000000)"},
    {"loop filter offset out of range",
     [](SEncoderExtParam& e) { e.iLoopFilterBetaOffset = 7; }, ENC_RETURN_UNSUPPORTED_PARA, nullptr,
     RIVU_LOG_LEVEL_ERROR, "Invalid iLoopFilterDisableIdc(0) or iLoopFilterAlphaC0Offset(0) or iLoopFilterBetaOffset(7)!"},
    {"negative loop filter idc",
     [](SEncoderExtParam& e) { e.iLoopFilterDisableIdc = -1; }, ENC_RETURN_UNSUPPORTED_PARA, nullptr,
     RIVU_LOG_LEVEL_ERROR, "Invalid iLoopFilterDisableIdc(-1)"},
    {"unknown rate-control mode",
     [](SEncoderExtParam& e) { e.iRCMode = 7; }, ENC_RETURN_UNSUPPORTED_PARA, nullptr, RIVU_LOG_LEVEL_ERROR,
     "ParamValidation(),Invalid iRCMode = 7"},
    {"rate control off skips the bitrate checks",
     [](SEncoderExtParam& e) {
       // With rate control off, a target of 0 under a layer bitrate of 1500000 passes, and a zero
       // minimum QP stays 0 where bitrate mode turns it into 12.
       e.iRCMode = RC_OFF_MODE;
       e.iTargetBitrate = 0;
       e.iMinQp = 0;
     },
     0, [](const SRivuSvcCodingParam& p) { EXPECT_EQ(p.iMinQp, 0); }, 0, nullptr},
    {"unknown usage type", [](SEncoderExtParam& e) { e.iUsageType = 2; }, ENC_RETURN_UNSUPPORTED_PARA, nullptr,
     RIVU_LOG_LEVEL_ERROR, "ParamValidationExt(),Invalid usage type = 2"},
    {"picture too large",
     [](SEncoderExtParam& e) {
       // Each side is 256 macroblocks, which level 5.2 allows, but 256 x 256 = 65536 exceeds its
       // frame limit of 36864 macroblocks.
       e.iPicWidth = e.sSpatialLayers[0].iVideoWidth = 4096;
       e.iPicHeight = e.sSpatialLayers[0].iVideoHeight = 4096;
     },
     ENC_RETURN_UNSUPPORTED_PARA, nullptr, RIVU_LOG_LEVEL_ERROR, "invalid 4096 x 4096 in dependency layer settings!"},
    {"picture narrower than a macroblock",
     [](SEncoderExtParam& e) { e.iPicWidth = e.sSpatialLayers[0].iVideoWidth = 8; }, ENC_RETURN_UNSUPPORTED_PARA,
     nullptr, RIVU_LOG_LEVEL_ERROR, "in layer #0 the picture (8 x 720) is smaller than one macroblock (16 x 16)!"},
    {"picture lower than a macroblock",
     [](SEncoderExtParam& e) { e.iPicHeight = e.sSpatialLayers[0].iVideoHeight = 15; }, ENC_RETURN_UNSUPPORTED_PARA,
     nullptr, RIVU_LOG_LEVEL_ERROR, "in layer #0 the picture (1280 x 15) is smaller than one macroblock (16 x 16)!"},
    {"side longer than any level allows",
     [](SEncoderExtParam& e) {
       // 32768 macroblocks are still under the frame limit of 36864, so it takes the check on the
       // length of a side to catch this shape.
       e.iPicWidth = e.sSpatialLayers[0].iVideoWidth = 524288;  // 32768 macroblocks in one row
       e.iPicHeight = e.sSpatialLayers[0].iVideoHeight = 16;
     },
     ENC_RETURN_UNSUPPORTED_PARA, nullptr, RIVU_LOG_LEVEL_ERROR, "iWidth x iHeight(524288 x 16) has a side longer"},
    {"widest side a level allows",
     [](SEncoderExtParam& e) {
       // H.264 limits a side to the square root of 8 times the frame limit. For 36864 that is
       // about 543.06, so 543 macroblocks or 8688 samples is the widest.
       e.iPicWidth = e.sSpatialLayers[0].iVideoWidth = 8688;
       e.iPicHeight = e.sSpatialLayers[0].iVideoHeight = 64;
     },
     0, [](const SRivuSvcCodingParam& p) { EXPECT_EQ(p.sSpatialLayers[0].iVideoWidth, 8688); }, 0, nullptr},
    {"Baseline with CABAC falls back to CAVLC",
     [](SEncoderExtParam& e) { e.iEntropyCodingFlag = 1; }, 0,
     [](const SRivuSvcCodingParam& p) { EXPECT_EQ(p.iEntropyCodingFlag, 0); }, RIVU_LOG_LEVEL_WARNING,
     "layerId(0) Profile is baseline, Change CABAC to CAVLC"},
    {"High profile keeps CABAC",
     [](SEncoderExtParam& e) {
       // Baseline has no CABAC, so the flag survives only together with a profile that supports
       // it, such as High.
       e.iEntropyCodingFlag = 1;
       e.sSpatialLayers[0].uiProfileIdc = PRO_HIGH;
     },
     0, [](const SRivuSvcCodingParam& p) { EXPECT_EQ(p.iEntropyCodingFlag, 1); }, 0, nullptr},
    {"unsupported base-layer profile",
     [](SEncoderExtParam& e) { e.sSpatialLayers[0].uiProfileIdc = 83; }, 0,
     [](const SRivuSvcCodingParam& p) { EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, 66); }, RIVU_LOG_LEVEL_WARNING,
     "layerId(0) doesn't support profile(83), change to baseline profile"},
    {"listing IDs on screen content",
     [](SEncoderExtParam& e) {
       e.iUsageType = SCREEN_CONTENT_REAL_TIME;
       // A strategy that does not go with screen content is replaced and not refused; the message
       // quotes the value from before the change.
       e.eSpsPpsIdStrategy = SPS_LISTING_ID;
     },
     0, [](const SRivuSvcCodingParam& p) { EXPECT_EQ(p.eSpsPpsIdStrategy, CONSTANT_ID); }, RIVU_LOG_LEVEL_WARNING,
     "eSpsPpsIdStrategy setting (2) with iUsageType (1) not supported!"},
};

class ParamValidationTable : public testing::TestWithParam<ValidationCase> {};

TEST_P(ParamValidationTable, CorrectsOrRefuses) {
  const ValidationCase& kCase = GetParam();
  SEncoderExtParam sExt = CameraParams();
  kCase.fnSetUp(sExt);
  SRivuSvcCodingParam sParam;
  // Transcoding must succeed even in rows that expect a refusal, because iResult is about
  // validation alone.
  ASSERT_EQ(ParamTranscodeExt(&sParam, sExt), 0);
  // Each row has its own capture, so a message from another row cannot satisfy the check below.
  EncoderLogCapture cCapture;
  EXPECT_EQ(ParamValidationExt(cCapture.sink(), &sParam), kCase.iResult) << cCapture.dump();
  // Refused rows leave this function empty, and calling an empty std::function would throw.
  if (kCase.fnCheck) kCase.fnCheck(sParam);
  if (kCase.pMessage != nullptr) {
    EXPECT_TRUE(cCapture.has(kCase.iLogLevel, kCase.pMessage)) << cCapture.dump();
  }
}

// The row names contain spaces and punctuation, which GoogleTest does not accept in test names,
// hence the conversion.
INSTANTIATE_TEST_SUITE_P(Cases, ParamValidationTable, testing::ValuesIn(kValidationCases),
                         [](const testing::TestParamInfo<ValidationCase>& info) { return h264enc_test::TableCaseName(info.param.pName); });

// Without validation, each expected value is the work of ParamTranscodeExt alone. The same record
// is then changed and transcoded twice more, first into the same structure and then into a new
// one.
TEST(ParamTranscode, ExtendedRecordClampsRatesLayersAndReferenceCounts) {
  SEncoderExtParam sExt = CameraParams();
  sExt.fMaxFrameRate = 120.0f;
  sExt.iTemporalLayerNum = 9;
  sExt.iSpatialLayerNum = 0;
  sExt.uiIntraPeriod = UINT32_MAX;  // -1: no periodic IDR
  sExt.sSpatialLayers[0].fFrameRate = 0.5f;
  sExt.sSpatialLayers[0].iVideoWidth = 5000;
  sExt.iNumRefFrame = 4;  // explicit counts in range come through the option
  sExt.iMaxTotalBitrate = 1000;
  sExt.eSpsPpsIdStrategy = 4;  // not a strategy: the default stays
  SRivuSvcCodingParam sParam;
  ParamTranscodeExt(&sParam, sExt);
  EXPECT_EQ(sParam.fMaxFrameRate, 60.0f);
  EXPECT_EQ(sParam.iTemporalLayerNum, 4);
  // 9 temporal layers are cut to 4, which gives a GOP of 1 << 3 = 8 and 3 stages.
  EXPECT_EQ(sParam.uiGopSize, 8u);
  EXPECT_EQ(sParam.iGopStages, 3);
  EXPECT_EQ(sParam.iSpatialLayerNum, 1);
  EXPECT_EQ(sParam.uiIntraPeriod, 0u);
  EXPECT_EQ(sParam.iBitsVaryPercentage, 10);
  // 0.5 is lifted to the floor of 1 frame per second, while the input rate below is the already
  // clamped 60, not the requested 120.
  EXPECT_EQ(sParam.sLayerInternals[0].fOutputFrameRate, 1.0f);
  EXPECT_EQ(sParam.sLayerInternals[0].fInputFrameRate, 60.0f);
  // 5000 is cut to the picture width, so the layer is not wider than the source.
  EXPECT_EQ(sParam.sSpatialLayers[0].iVideoWidth, 1280);
  // The 4 from the record is not taken over and the field ends at -1, unlike the 20 further down,
  // which is copied.
  EXPECT_EQ(sParam.iNumRefFrame, -1);
  // 1000 lies below the target bitrate of 1500000, so the total maximum is raised to the target.
  EXPECT_EQ(sParam.iMaxTotalBitrate, 1500000);
  EXPECT_EQ(sParam.eSpsPpsIdStrategy, INCREASING_ID);

  sExt.iNumRefFrame = 20;  // out of range: taken over for validation to refuse
  ParamTranscodeExt(&sParam, sExt);
  EXPECT_EQ(sParam.iNumRefFrame, 20);
  EXPECT_EQ(sParam.iMaxNumRefFrame, 20);

  // Screen content on a lossy link gets no long-term references.
  sExt.iUsageType = SCREEN_CONTENT_REAL_TIME;
  sExt.bEnableLongTermReference = true;
  sExt.iLTRRefNum = 4;
  SRivuSvcCodingParam sScreen;
  ParamTranscodeExt(&sScreen, sExt);
  EXPECT_FALSE(sScreen.bEnableLongTermReference);
  EXPECT_EQ(sScreen.iLTRRefNum, 0);
}

TEST(ParamTranscode, BaseRecordFillsEveryLayer) {
  SEncoderBaseParam sBase;
  sBase.iPicWidth = 642;
  sBase.iPicHeight = 481;
  sBase.iTargetBitrate = 800000;
  sBase.iRCMode = RC_BITRATE_MODE;
  sBase.fMaxFrameRate = 0.0f;
  SRivuSvcCodingParam sParam;
  // Set before the call, because it is the value already in the target structure that decides the
  // profile: with CABAC on, the layer gets Main, which supports it.
  sParam.iEntropyCodingFlag = 1;
  ParamTranscodeBase(&sParam, sBase);
  EXPECT_EQ(sParam.fMaxFrameRate, 1.0f);
  EXPECT_EQ(sParam.sUsedRect.iWidth, 642);
  // The used area is rounded down to an even height, as 4:2:0 chroma has one row for two luma
  // rows. The actual height stays 481.
  EXPECT_EQ(sParam.sUsedRect.iHeight, 480);
  EXPECT_EQ(sParam.sSpatialLayers[0].uiProfileIdc, PRO_MAIN);
  // 642 samples need 41 macroblocks or 656, and 481 rows need 31 macroblocks or 496.
  EXPECT_EQ(sParam.sSpatialLayers[0].iVideoWidth, 656);
  EXPECT_EQ(sParam.sSpatialLayers[0].iVideoHeight, 496);
  EXPECT_EQ(sParam.sLayerInternals[0].iActualPicHeight, 481);
  EXPECT_EQ(sParam.sSpatialLayers[0].iSpatialBitrate, 800000);
}

TEST(DetermineTemporalSettings, TemporalIdsFollowTheRateRatio) {
  struct {
    int32_t iTemporalLayers;
    float fOutputRate;
    int32_t iResult;
    int32_t iShift;
    // There are GOP + 1 entries; the last is the start of the next GOP and has id 0 again. 255
    // stands where the lower output rate leaves a picture out. With 7.5 of 30 the ratio is 4 and
    // the shift 2, so only positions 0, 4 and 8 get an id.
    std::vector<int> vIds;  // positions 0..GOP
  } const kCases[] = {
      {3, 30.0f, 0, 0, {0, 2, 1, 2, 0}},
      {2, 15.0f, 0, 1, {0, 255, 0}},
      {4, 7.5f, 0, 2, {0, 255, 255, 255, 1, 255, 255, 255, 0}},
      {1, 15.0f, ENC_RETURN_INVALIDINPUT, 0, {}},  // no GOP stage to drop
      {2, 20.0f, ENC_RETURN_INVALIDINPUT, 0, {}},  // not a power of two
      {2, 60.0f, ENC_RETURN_INVALIDINPUT, 0, {}},  // faster than the input
  };
  for (const auto& kCase : kCases) {
    SRivuSvcCodingParam sParam;
    sParam.fMaxFrameRate = 30.0f;
    sParam.iTemporalLayerNum = kCase.iTemporalLayers;
    // Transcoding is not run here, so the GOP size is set by hand and must fit the layer count: 3
    // layers give 4.
    sParam.uiGopSize = 1u << (kCase.iTemporalLayers - 1);
    sParam.sLayerInternals[0].fInputFrameRate = 30.0f;
    sParam.sLayerInternals[0].fOutputFrameRate = kCase.fOutputRate;
    ASSERT_EQ(DetermineTemporalSettings(&sParam), kCase.iResult) << kCase.fOutputRate;
    if (kCase.iResult != 0) continue;
    const SSpatialLayerInternal& kLayer = sParam.sLayerInternals[0];
    EXPECT_EQ(kLayer.iTemporalRateShift, kCase.iShift);
    // Each halving of the rate takes one stage from the layer: 4 layers with a shift of 2 leave 3
    // - 2 = 1. The iGopStages of the whole stream, checked last, stays at 3.
    EXPECT_EQ(kLayer.iGopStagesOfLayer, kCase.iTemporalLayers - 1 - kCase.iShift);
    for (size_t k = 0; k < kCase.vIds.size(); ++k) EXPECT_EQ(kLayer.uiTemporalIdByCodingIdx[k], kCase.vIds[k]) << k;
    EXPECT_EQ(sParam.iGopStages, kCase.iTemporalLayers - 1);
  }
}

}  // namespace
