/*
 * Checks the encoder object's life cycle by its return values and its log: parameter checks at
 * initialisation, a second initialisation over a running context, shutdown, destruction, and the
 * options accepted before initialisation. Code and logged text are checked together, since
 * different refusals share the code 1 and differ in their message. LoggedEncoder collects the
 * lines, and the tests clear them where an earlier call could satisfy or spoil a later check.
 */
#include <gtest/gtest.h>

#include <functional>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderObjectLog.h"

using namespace RivuEnc;
using h264enc_test::LoggedEncoder;

namespace {

SEncoderExtParam QvgaCameraParams(int32_t iWidth = 320, int32_t iHeight = 240) {
  return h264enc_test::SingleLayerCameraParams(iWidth, iHeight, 400000);
}

// Makes a valid coding record, so that a refused case fails because of the fields it changed.
SRivuSvcCodingParam QvgaCodingParams(const SEncoderExtParam& kExt) {
  SRivuSvcCodingParam sParam;
  ParamTranscodeExt(&sParam, kExt);
  return sParam;
}

// One initialisation attempt: fnSetUp edits the valid record, iResult is the expected return value
// and pMessage is part of a line expected at iLevel. fnCheck has to be null where iResult isn't 0,
// because the loop reads the context for it and a failed attempt leaves none.
struct InitCase {
  const char* pName;
  std::function<void(SRivuSvcCodingParam&)> fnSetUp;
  int32_t iResult;
  int32_t iLevel;
  const char* pMessage;
  std::function<void(const SRivuSvcCodingParam&)> fnCheck;
};

TEST(EncoderObject, CommonInitialisationChecks) {
  const InitCase kCases[] = {
      {"GOP 6 is no power of two", [](SRivuSvcCodingParam& p) { p.uiGopSize = 6; }, 1, RIVU_LOG_LEVEL_ERROR,
       "Initialize(), invalid uiGopSize= 6, valid at range of [1, 8] and yield to power of 2.", nullptr},
      {"GOP 16 out of range", [](SRivuSvcCodingParam& p) { p.uiGopSize = 16; }, 1, RIVU_LOG_LEVEL_ERROR,
       "Initialize(), invalid uiGopSize= 16, valid at range of [1, 8].", nullptr},
      {"period 12 with GOP 8",
       [](SRivuSvcCodingParam& p) {
         // 12 is above the GOP size but no multiple of 8, whereas period 4 in the next case is
         // below it. The full stop after the 8 in that case's text keeps the two messages apart.
         p.uiGopSize = 8;
         p.uiIntraPeriod = 12;
       },
       1, RIVU_LOG_LEVEL_ERROR,
       "Initialize(), invalid uiIntraPeriod= 12, valid in case it equals to 0 for unlimited intra period or exceeds "
       "specified uiGopSize= 8 also multiple of it.",
       nullptr},
      {"period 4 below GOP 8",
       [](SRivuSvcCodingParam& p) {
         p.uiGopSize = 8;
         p.uiIntraPeriod = 4;
       },
       1, RIVU_LOG_LEVEL_ERROR, "exceeds specified uiGopSize= 8.", nullptr},
      {"five spatial layers", [](SRivuSvcCodingParam& p) { p.iSpatialLayerNum = 5; }, 1, RIVU_LOG_LEVEL_ERROR,
       "Initialize(), invalid iSpatialLayerNum= 5, valid at range of [1, 4].", nullptr},
      {"five temporal layers", [](SRivuSvcCodingParam& p) { p.iTemporalLayerNum = 5; }, 1, RIVU_LOG_LEVEL_ERROR,
       "Initialize(), invalid iTemporalLayerNum= 5, valid at range of [1, 4].", nullptr},
      {"camera GOP 8 with LTR: 2 long-term plus 4",
       [](SRivuSvcCodingParam& p) {
         // GOP 8 gives log2(8) + 1 = 4 temporal layers. The filter offsets 9 and -9 come out as 6
         // and -6, the limits H.264 sets.
         p.uiGopSize = 8;
         p.bEnableLongTermReference = true;
         p.iLoopFilterAlphaC0Offset = 9;
         p.iLoopFilterBetaOffset = -9;
       },
       0, RIVU_LOG_LEVEL_INFO, "InitEncoderExt(), pCtx= 0x",
       [](const SRivuSvcCodingParam& p) {
         EXPECT_EQ(p.iNumRefFrame, 6);
         EXPECT_EQ(p.iLTRRefNum, 2);
         EXPECT_EQ(p.iTemporalLayerNum, 4);
         EXPECT_EQ(p.iLtrMarkPeriod, 30u);
         EXPECT_EQ(p.iLoopFilterAlphaC0Offset, 6);
         EXPECT_EQ(p.iLoopFilterBetaOffset, -6);
       }},
      {"camera GOP 1 without LTR: one reference", [](SRivuSvcCodingParam&) {}, 0, RIVU_LOG_LEVEL_INFO,
       "sSpatialLayers[0]: .iVideoWidth= 320; .iVideoHeight= 240; .fFrameRate= 30.000000f;",
       [](const SRivuSvcCodingParam& p) { EXPECT_EQ(p.iNumRefFrame, 1); }},
      {"validation failure reaches the caller", [](SRivuSvcCodingParam& p) { p.iTargetBitrate = 0; }, 1,
       RIVU_LOG_LEVEL_ERROR, "H264SVCEncoder::Initialize(), InitEncoderExt failed.", nullptr},
  };
  for (const InitCase& kCase : kCases) {
    SCOPED_TRACE(kCase.pName);
    // A new encoder for each case, so that a line logged by an earlier case can't match.
    LoggedEncoder cEncoder;
    SRivuSvcCodingParam sParam = QvgaCodingParams(QvgaCameraParams());
    kCase.fnSetUp(sParam);
    EXPECT_EQ(cEncoder->InitializeInternal(&sParam), kCase.iResult);
    EXPECT_TRUE(cEncoder.has(kCase.iLevel, kCase.pMessage)) << cEncoder.dump();
    EXPECT_EQ(cEncoder->IsInitialized(), kCase.iResult == 0);
    EXPECT_EQ(cEncoder->Context() != nullptr, kCase.iResult == 0);
    if (kCase.fnCheck) kCase.fnCheck(*cEncoder->Context()->pSvcParam);
  }
}

TEST(EncoderObject, ReinitialiseWarnsAndStartsFromAFreshContext) {
  LoggedEncoder cEncoder;
  SEncoderExtParam sExt = QvgaCameraParams();
  ASSERT_EQ(cEncoder->InitializeExt(&sExt), 0) << cEncoder.dump();
  EXPECT_FALSE(cEncoder.has(RIVU_LOG_LEVEL_WARNING, "reinitialize"));
  // Without this, lines from the first initialisation would stay and could decide the checks made
  // after the second one.
  cEncoder.lines().clear();
  sExt = QvgaCameraParams(640, 480);
  sExt.iTargetBitrate = sExt.sSpatialLayers[0].iSpatialBitrate = 800000;
  ASSERT_EQ(cEncoder->InitializeExt(&sExt), 0) << cEncoder.dump();
  EXPECT_TRUE(cEncoder.has(RIVU_LOG_LEVEL_WARNING, "Initialize(), reinitialize, m_bInitialFlag= 1."));
  EXPECT_TRUE(cEncoder.has(RIVU_LOG_LEVEL_INFO, "UninitEncoderExt(), pCtx="));
  EXPECT_EQ(cEncoder->Context()->pSvcParam->sSpatialLayers[0].iVideoWidth, 640);
  EXPECT_FALSE(cEncoder.has(RIVU_LOG_LEVEL_ERROR, "still allocated")) << cEncoder.dump();

  EXPECT_EQ(cEncoder->Shutdown(), 0);
  EXPECT_FALSE(cEncoder->IsInitialized());
  EXPECT_EQ(cEncoder->Context(), nullptr);
  // A null record is refused with 1 and leaves the object usable: the base record below
  // initialises this same encoder.
  EXPECT_EQ(cEncoder->InitializeExt(nullptr), 1);
  EXPECT_TRUE(cEncoder.has(RIVU_LOG_LEVEL_ERROR, "InitializeExt(), invalid argv= 0x0"));
  EXPECT_EQ(cEncoder->Initialize(nullptr), 1);
  EXPECT_TRUE(cEncoder.has(RIVU_LOG_LEVEL_ERROR, "Initialize(), invalid argv= 0x0"));

  // The base record: one layer of the picture size at the target bitrate.
  SEncoderBaseParam sBase;
  sBase.iPicWidth = 352;
  sBase.iPicHeight = 288;
  sBase.iTargetBitrate = 300000;
  sBase.iRCMode = RC_BITRATE_MODE;
  sBase.fMaxFrameRate = 15.0f;
  ASSERT_EQ(cEncoder->Initialize(&sBase), 0) << cEncoder.dump();
  EXPECT_EQ(cEncoder->Context()->ppDqLayerList[0]->iMbWidth, 22);
  EXPECT_EQ(cEncoder->Context()->ppDqLayerList[0]->iMbHeight, 18);
  // Ends the encoder while its log lives on, so that the line written by the destructor can be
  // read. No call through cEncoder-> may follow.
  cEncoder.destroy();
  EXPECT_TRUE(cEncoder.has(RIVU_LOG_LEVEL_INFO, "H264SVCEncoder::~H264SVCEncoder()"));
}

TEST(EncoderObject, OnlyTheLogOptionsBeforeInitialisation) {
  LoggedEncoder cEncoder;
  int32_t iValue = 1;
  // Relies on the option numbers being consecutive and on the log options forming one unbroken run
  // among them.
  for (int32_t iOption = ENCODER_OPTION_DATAFORMAT; iOption <= ENCODER_OPTION_BITS_VARY_PERCENTAGE; ++iOption) {
    if (iOption >= ENCODER_OPTION_LOG_LEVEL && iOption <= ENCODER_OPTION_TRACE_CONTEXT) continue;
    EXPECT_EQ(cEncoder->SetOption(iOption, &iValue), 4) << iOption;
    // The check for null comes before the one for initialisation: the same option gives 4 with a
    // value and 1 without.
    EXPECT_EQ(cEncoder->SetOption(iOption, nullptr), 1) << iOption;
  }
  // A negative trace level is ignored; the log level option never fails.
  int32_t iNegative = -3;
  EXPECT_EQ(cEncoder->SetOption(ENCODER_OPTION_LOG_LEVEL, &iNegative), 0);
  cEncoder->ForceIntraFrame(false, -1);
  EXPECT_TRUE(cEncoder.has(RIVU_LOG_LEVEL_INFO, "ForceIntraFrame(),nothing to do as bIDR set to false"));
  int32_t iQuiet = 0;
  EXPECT_EQ(cEncoder->SetOption(ENCODER_OPTION_LOG_LEVEL, &iQuiet), 0);
  // Level 0 silences the log, so a whole successful initialisation must add no line; those
  // collected before are dropped first.
  cEncoder.lines().clear();
  SEncoderExtParam sExt = QvgaCameraParams();
  ASSERT_EQ(cEncoder->InitializeExt(&sExt), 0);
  EXPECT_TRUE(cEncoder.lines().empty()) << cEncoder.dump();
}

}  // namespace
