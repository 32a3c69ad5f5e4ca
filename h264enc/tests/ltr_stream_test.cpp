// Camera long-term references through the encoder object, with the
// receiver's feedback handed in through the options between frames: the
// marking and list modification syntax ffmpeg reads back, and every frame
// decoding to exactly our reconstruction.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/encoder/RivuReferenceStrategy.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderObjectLog.h"
#include "h264enc/tests/EncoderStreamSupport.h"
#include "h264enc/tests/FfmpegDecode.h"
#include "h264enc/tests/FfmpegTrace.h"
#include "h264enc/tests/LavfiFixtures.h"

namespace {

using namespace RivuEnc;

constexpr int32_t kLtrStreamWidth = 176;
constexpr int32_t kLtrStreamHeight = 144;

// What the receiver reports before a frame is coded.
struct LtrReport {
  int32_t iBeforeFrame;
  enum Kind { CONFIRM, FAIL, RECOVER } eKind;
  int32_t iFrameNum;      // the marked frame, or the last good one (-1: none)
  int32_t iCurrentFrame;  // recovery only
};

struct LtrStreamCase {
  const char* pName;
  int32_t iFrames;
  int32_t iTemporalLayers;
  uint32_t uiMarkPeriod;
  int32_t iLoopFilterIdc;  // pictures nothing references are not filtered by us
  std::vector<LtrReport> vReports;
  // Per frame: "IDR lt" (long_term_reference_flag set), or how the P slice
  // reaches its reference ("lt N": long-term number N; "st D":
  // abs_diff_pic_num_minus1 D) followed by its marking operations
  // ("mmco 4/2 1/1 6/1": operation/argument, the argument being
  // max_long_term_frame_idx_plus1, difference_of_pic_nums_minus1 or
  // long_term_frame_idx; operation 3 shows both).
  std::vector<std::string> vSlices;
  std::vector<std::string> vWarnings;  // parts of lines logged as warnings
};

struct LtrStreamRun {
  bool bOk = false;
  std::vector<uint8_t> vStream;
  std::vector<uint8_t> vRecon;
  std::vector<h264enc_test::LoggedLine> vLog;
};

LtrStreamRun EncodeLtrStream(const LtrStreamCase& kCase) {
  LtrStreamRun sRun;
  const std::vector<std::vector<uint8_t>> vFrames = h264enc_test::LavfiFrames(
      {"ltr_stream_testsrc2", "testsrc2=size=176x144:rate=25", kLtrStreamWidth, kLtrStreamHeight}, kCase.iFrames);
  if (vFrames.empty()) return sRun;
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kLtrStreamWidth, kLtrStreamHeight, 300000);
  sExt.iRCMode = RC_OFF_MODE;
  sExt.sSpatialLayers[0].iLayerQp = 30;
  sExt.iTemporalLayerNum = kCase.iTemporalLayers;
  sExt.iLoopFilterDisableIdc = kCase.iLoopFilterIdc;
  sExt.bEnableLongTermReference = true;
  sExt.uiIntraPeriod = 0;
  h264enc_test::LoggedEncoder cLogged;
  int32_t iLogLevel = RIVU_LOG_LEVEL_INFO;
  cLogged->SetOption(ENCODER_OPTION_LOG_LEVEL, &iLogLevel);
  CRivuH264SVCEncoder& cEncoder = cLogged.encoder();
  if (cEncoder.InitializeExt(&sExt) != cmResultSuccess) return sRun;
  uint32_t uiPeriod = kCase.uiMarkPeriod;
  if (cEncoder.SetOption(ENCODER_LTR_MARKING_PERIOD, &uiPeriod) != cmResultSuccess) return sRun;
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  for (int32_t i = 0; i < kCase.iFrames; ++i) {
    const uint32_t uiIdr = cEncoder.Context()->pSvcParam->sLayerInternals[0].uiIdrPicId;
    for (const LtrReport& kReport : kCase.vReports) {
      if (kReport.iBeforeFrame != i) continue;
      if (kReport.eKind == LtrReport::RECOVER) {
        SLTRRecoverRequest sRequest{1, uiIdr, kReport.iFrameNum, kReport.iCurrentFrame, 0};
        if (cEncoder.SetOption(ENCODER_OPTION_LTR_RECOVERY, &sRequest) != cmResultSuccess) return sRun;
      } else {
        SLTRMarkingFeedback sFeedback{kReport.eKind == LtrReport::CONFIRM ? 4u : 5u, uiIdr, kReport.iFrameNum, 0};
        if (cEncoder.SetOption(ENCODER_OPTION_LTR_MARKING_FEEDBACK, &sFeedback) != cmResultSuccess) return sRun;
      }
    }
    std::vector<uint8_t> vFrame = vFrames[i];
    SInputPicture sPic = h264enc_test::I420Input(vFrame, kLtrStreamWidth, kLtrStreamHeight);
    if (cEncoder.EncodeFrame(&sPic, pInfo.get(), 0) != cmResultSuccess) return sRun;
    const std::vector<uint8_t> vBytes = h264enc_test::EncodedFrameBytes(*pInfo);
    sRun.vStream.insert(sRun.vStream.end(), vBytes.begin(), vBytes.end());
    const std::vector<uint8_t> vRecon =
        h264enc_test::VisiblePlanes(cEncoder.LastReconstructionForTest(0), kLtrStreamWidth, kLtrStreamHeight);
    sRun.vRecon.insert(sRun.vRecon.end(), vRecon.begin(), vRecon.end());
  }
  sRun.vLog = cLogged.lines();
  sRun.bOk = true;
  return sRun;
}

// The reference and marking syntax of one traced slice, as the case table
// writes it.
std::string LtrSliceSummary(const h264enc_test::TracedUnit& kSlice) {
  if (kSlice.has("idr_pic_id")) return kSlice.get("long_term_reference_flag") == 1 ? "IDR lt" : "IDR";
  std::string s;
  if (kSlice.get("modification_of_pic_nums_idc") == 2) {
    s = "lt " + std::to_string(kSlice.get("long_term_pic_num"));
  } else if (kSlice.get("modification_of_pic_nums_idc") == 0) {
    s = "st " + std::to_string(kSlice.get("abs_diff_pic_num_minus1"));
  } else {
    s = "?";
  }
  int iArg[4] = {0, 0, 0, 0};  // next occurrence of each argument element
  const char* kArgs[4] = {"max_long_term_frame_idx_plus1", "difference_of_pic_nums_minus1", "long_term_frame_idx",
                          "long_term_pic_num"};
  auto next = [&](int k) { return std::to_string(kSlice.get(kArgs[k], -1, iArg[k]++)); };
  iArg[3] = 1;  // the list modification's long-term number came first
  for (int i = 0; kSlice.get("memory_management_control_operation", -1, i) > 0; ++i) {
    const int64_t iOp = kSlice.get("memory_management_control_operation", -1, i);
    s += i == 0 ? " mmco " : " ";
    s += std::to_string(iOp) + "/";
    if (iOp == 4) s += next(0);
    if (iOp == 1) s += next(1);
    if (iOp == 6) s += next(2);
    if (iOp == 3) s += next(1) + "," + next(2);
    if (iOp == 2) s += next(3);
  }
  return s;
}

class LtrStream : public ::testing::TestWithParam<LtrStreamCase> {};

// The syntax of every slice, and every frame decodes, strictly, to exactly
// our reconstruction.
TEST_P(LtrStream, MarkingSyntaxAndBitExactDecode) {
  H264ENC_REQUIRE_FFMPEG();
  const LtrStreamCase& kCase = GetParam();
  const LtrStreamRun sRun = EncodeLtrStream(kCase);
  ASSERT_TRUE(sRun.bOk);
  std::vector<std::string> vSlices;
  for (const h264enc_test::TracedUnit& kUnit : h264enc_test::TraceH264Headers(sRun.vStream)) {
    if (kUnit.has("frame_num")) vSlices.push_back(LtrSliceSummary(kUnit));
  }
  EXPECT_EQ(vSlices, kCase.vSlices);
  for (const std::string& sWarning : kCase.vWarnings) {
    EXPECT_TRUE(h264enc_test::HasLoggedLine(sRun.vLog, RIVU_LOG_LEVEL_WARNING, sWarning)) << sWarning;
  }
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(sRun.vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  ASSERT_EQ(sDecoded.vYuv.size(), sRun.vRecon.size());
  const size_t uiFrame = sRun.vRecon.size() / static_cast<size_t>(kCase.iFrames);
  for (int32_t i = 0; i < kCase.iFrames; ++i) {
    EXPECT_TRUE(std::equal(sRun.vRecon.begin() + uiFrame * i, sRun.vRecon.begin() + uiFrame * (i + 1),
                           sDecoded.vYuv.begin() + uiFrame * i))
        << "frame " << i;
  }
}

const LtrStreamCase kLtrStreamCases[] = {
    // GOP 1, marking period 2 (a marking once 3 pictures of temporal id 0
    // passed since the last one, when allowed):
    // - frame 0 (IDR) is long-term index 0, reached by frames 1-3;
    // - frame 4 marks itself as index 1 (direct: MMCO 4, 1, 6); frame 5
    //   reaches it by its long-term number;
    // - the confirmation of frame 4 switches to delayed marking: frame 7
    //   turns frame 6 into index 0 (MMCO 3);
    // - a loss report (last good 5, receiver at 8) drops frame 6, which the
    //   receiver cannot hold, and allows a new marking; frame 9 recovers
    //   from the confirmed frame 4;
    // - the same report again is stale: frame 10 is coded as usual and marks
    //   frame 9;
    // - the failure of frame 9 drops it and allows marking again (frame 13);
    // - a report of nothing decoded since the IDR forces an IDR.
    {"gop1_feedback",
     16,
     1,
     2,
     0,
     {{6, LtrReport::CONFIRM, 4, 0},
      {9, LtrReport::RECOVER, 5, 8},
      {10, LtrReport::RECOVER, 5, 8},
      {12, LtrReport::FAIL, 9, 0},
      {15, LtrReport::RECOVER, -1, 14}},
     {"IDR lt", "lt 0", "st 0", "st 0", "st 0 mmco 4/2 1/0 6/1", "lt 1", "st 0", "st 0 mmco 3/0,0", "st 0", "lt 1",
      "st 0 mmco 3/0,0", "st 0", "st 0", "st 0 mmco 3/0,0", "st 0", "IDR lt"},
     {"LTR mark mode =1", "LTR ,invalid LTR delete ,long_term_idx = 0 , iFrameNum =6 "}},
    // GOP 4 (temporal ids 0 2 1 2), marking period 0: frame 8 marks itself
    // (MMCO 1 drops frame 4, two frame numbers back) and frames 9-12 reach
    // it by long-term number; after the confirmation frame 16 turns frame
    // 12 into index 0 (MMCO 3 two back) and stays short-term itself.
    // The pictures of temporal id 2 stay unfiltered: nothing references
    // them and we keep no filtered copy.
    {"gop4_delayed",
     20,
     3,
     0,
     1,
     {{12, LtrReport::CONFIRM, 4, 0}},
     {"IDR lt", "lt 0", "lt 0", "st 0", "lt 0", "st 0", "st 0", "st 0", "st 1 mmco 4/2 1/1 6/1", "lt 1", "lt 1",
      "st 0", "lt 1", "st 0", "st 0", "st 0", "st 1 mmco 3/1,0", "st 0", "st 0", "st 0"},
     {"LTR mark mode =1"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, LtrStream, ::testing::ValuesIn(kLtrStreamCases),
                         [](const ::testing::TestParamInfo<LtrStreamCase>& kInfo) { return kInfo.param.pName; });

}  // namespace
