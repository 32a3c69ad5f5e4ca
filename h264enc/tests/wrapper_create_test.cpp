/*
 * Drives the wrapper's create and close calls through a table of parameter records and checks what
 * the encoder makes of them. Each case alters a shared 640x480 record, creates an encoder, and
 * compares the settings derived in the wrapper and in the live encoder with expected values. Log
 * lines arrive through a callback in one global list, which has to be cleared before each stage
 * whose messages are checked. Cases that expect a failure stop after the result, the log and the
 * null handle. Separate tests cover null arguments and the aspect ratio rule by itself.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/tests/EncoderLogCapture.h"
#include "h264enc/tests/TableCaseName.h"
#include "h264enc/wrapper/LumoEncoder.h"
#include "h264enc/wrapper/LumoEncoderContext.h"

using namespace RivuEnc;

namespace {

using h264enc_test::LoggedLine;
// Global because the callback's parameters carry no context pointer through which a test could
// pass its own list.
std::vector<LoggedLine> g_vCallbackLines;

// Formats at once, since the variadic arguments are valid only during the call. Text beyond 2047
// characters is cut off, so an expected fragment has to lie before that point.
void CaptureCallback(int32_t iLevel, const char* pFormat, ...) {
  char szText[2048];
  va_list vl;
  va_start(vl, pFormat);
  vsnprintf(szText, sizeof szText, pFormat, vl);
  va_end(vl);
  g_vCallbackLines.push_back({iLevel, szText});
}

bool Logged(int32_t iLevel, const std::string& sPart) { return h264enc_test::HasLoggedLine(g_vCallbackLines, iLevel, sPart); }
std::string AllLines() { return h264enc_test::DumpLoggedLines(g_vCallbackLines); }

// Value initialisation leaves every field not set here at zero, so slice mode, aspect mode and
// CABAC are zero unless a case changes them.
LumoEncoderParams CameraRecord() {
  LumoEncoderParams sParams{};
  sParams.uiLayerCount = 1;
  sParams.uiThreadCount = 1;
  sParams.iUsageMode = 1;
  sParams.uiWidth = 640;
  sParams.uiHeight = 480;
  sParams.iBitrates[0] = 500000;
  sParams.dFrameRates[0] = 30.0;
  return sParams;
}

// What a case sees after a successful create.
struct Created {
  const LumoEncoderParams& kCallerRecord;
  const SLumoEncoderContext& kWrapper;
  const SRivuSvcCodingParam& kCoding;  // the live coding parameters
};

// A case with iResult 0 needs an fnCheck, because calling an empty std::function throws. Failing
// cases may leave it null, as the test returns before the call.
struct CreateCase {
  const char* pName;
  std::function<void(LumoEncoderParams&)> fnSetUp;
  int32_t iResult;
  std::function<void(const Created&)> fnCheck;
  const char* pLogged;  // part of a callback line expected at level 1
};

const CreateCase kCreateCases[] = {
    {"layer count 0 written back as 1", [](LumoEncoderParams& p) { p.uiLayerCount = 0; }, 0,
     [](const Created& c) {
       // The caller's record is the very struct passed to create, so this sees the value written
       // back into it.
       EXPECT_EQ(c.kCallerRecord.uiLayerCount, 1);
       EXPECT_EQ(c.kWrapper.sExtParam.iTemporalLayerNum, 1);
       EXPECT_EQ(c.kCoding.uiGopSize, 1u);
     },
     "Lumo codec version 1.1"},
    {"layer 0 bitrate 51 turns rate control off", [](LumoEncoderParams& p) { p.iBitrates[0] = 51; }, 0,
     [](const Created& c) {
       EXPECT_EQ(c.kWrapper.sExtParam.iRCMode, RC_OFF_MODE);
       // The value 51 is taken as the layer's QP instead of a rate; 51 is also the highest QP of
       // 8-bit H.264. The next case shows that 52 is already a rate.
       EXPECT_EQ(c.kWrapper.sExtParam.sSpatialLayers[0].iLayerQp, 51);
       EXPECT_FALSE(c.kWrapper.sExtParam.bEnableFrameSkip);
       EXPECT_EQ(c.kCoding.iRCMode, RC_OFF_MODE);
     },
     "create encoder: layer 0 bit rate 51 is less than 51, turn off rate control"},
    {"layer 0 bitrate 52 keeps bitrate mode", [](LumoEncoderParams& p) { p.iBitrates[0] = 52; }, 0,
     [](const Created& c) {
       EXPECT_EQ(c.kWrapper.sExtParam.iRCMode, RC_BITRATE_MODE);
       // 95 percent of 52 is 49.4, truncated to 49.
       EXPECT_EQ(c.kWrapper.sExtParam.iTargetBitrate, 49);
     },
     "rcmode 1,"},
    {"three layers summed and reduced to 95 percent",
     [](LumoEncoderParams& p) {
       p.uiLayerCount = 3;
       p.iBitrates[0] = 100000;
       p.iBitrates[1] = 50000;
       p.iBitrates[2] = 50000;
       p.dFrameRates[0] = 7.5;
       p.dFrameRates[1] = 15.0;
       p.dFrameRates[2] = 30.0;
     },
     0,
     [](const Created& c) {
       // The layers add up to 200000, of which 95 percent is 190000. The frame rate is the highest
       // of the three, 30, and not their sum; three temporal layers give a group of 4 pictures,
       // against 1 for a single layer.
       EXPECT_EQ(c.kWrapper.sExtParam.iTargetBitrate, 190000);
       EXPECT_EQ(c.kCoding.sSpatialLayers[0].iSpatialBitrate, 190000);
       EXPECT_FLOAT_EQ(c.kCoding.fMaxFrameRate, 30.0f);
       EXPECT_EQ(c.kCoding.uiGopSize, 4u);
     },
     "bitrate 190000, rcmode 1,     maxframerate 30.000000, tlayer 3"},
    {"usage 4 is screen content", [](LumoEncoderParams& p) { p.iUsageMode = 4; }, 0,
     [](const Created& c) {
       EXPECT_EQ(c.kWrapper.sExtParam.iUsageType, SCREEN_CONTENT_REAL_TIME);
       EXPECT_EQ(c.kCoding.iMinQp, 12);
       EXPECT_EQ(c.kCoding.iMaxQp, 30);
     },
     "Config encoder to content mode"},
    {"usage 3 is camera video with QP 22 to 40", [](LumoEncoderParams& p) { p.iUsageMode = 3; }, 0,
     [](const Created& c) {
       EXPECT_EQ(c.kWrapper.sExtParam.iUsageType, CAMERA_VIDEO_REAL_TIME);
       EXPECT_EQ(c.kCoding.iMinQp, 22);
       EXPECT_EQ(c.kCoding.iMaxQp, 40);
     },
     "maxqp 40, minqp 22"},
    {"two threads give fixed slices over a size limit",
     [](LumoEncoderParams& p) {
       // The slice mode and size equal those of the next case; only the thread count differs, and
       // it makes the encoder use one slice per thread in place of the size limit.
       p.uiThreadCount = 2;
       p.iSliceMode = 1;
       p.iSliceSize = 1200;
     },
     0,
     [](const Created& c) {
       const SSliceArgument& kSlices = c.kCoding.sSpatialLayers[0].sSliceArgument;
       EXPECT_EQ(kSlices.uiSliceMode, static_cast<uint32_t>(SM_FIXEDSLCNUM_SLICE));
       EXPECT_EQ(kSlices.uiSliceNum, 2u);
       EXPECT_EQ(c.kCoding.iMultipleThreadIdc, 2);
       // In H.264 the value 2 keeps deblocking inside a slice but turns it off across slice
       // borders.
       EXPECT_EQ(c.kCoding.iLoopFilterDisableIdc, 2);
     },
     "multiplethreadidc 2"},
    {"size-limited slices with one thread",
     [](LumoEncoderParams& p) {
       p.iSliceMode = 1;
       p.iSliceSize = 1200;
     },
     0,
     [](const Created& c) {
       EXPECT_EQ(c.kCoding.sSpatialLayers[0].sSliceArgument.uiSliceMode, static_cast<uint32_t>(SM_SIZELIMITED_SLICE));
       EXPECT_EQ(c.kWrapper.sExtParam.uiMaxNalSize, 1200u);
     },
     "slice mode 3, slice size 1200"},
    {"a negative slice size is a size beyond any frame",
     [](LumoEncoderParams& p) {
       // Creation succeeds here although the size of 400 further down is refused. Read as an
       // unsigned 32-bit number, -300040 is 4294667256.
       p.iSliceMode = 1;
       p.iSliceSize = -300040;
     },
     0,
     [](const Created& c) {
       EXPECT_EQ(c.kCoding.sSpatialLayers[0].sSliceArgument.uiSliceMode, static_cast<uint32_t>(SM_SIZELIMITED_SLICE));
     },
     "Lumo codec version 1.1"},
    {"aspect 16 9 at 1280x720 is code 1",
     [](LumoEncoderParams& p) {
       p.uiWidth = 1280;
       p.uiHeight = 720;
       p.iAspectMode = 2;
     },
     0,
     [](const Created& c) {
       const SSpatialLayerParam& kLayer = c.kCoding.sSpatialLayers[0];
       EXPECT_TRUE(kLayer.bAspectRatioPresent);
       // The sample ratio is (16 * 720) : (9 * 1280) = 11520 : 11520, so samples are square, which
       // is code 1 in the H.264 table.
       EXPECT_EQ(kLayer.eAspectRatioIdc, 1);
       EXPECT_EQ(kLayer.uiSarWidth, 1);
       EXPECT_EQ(kLayer.uiSarHeight, 1);
     },
     "aspect ratio p 1,     aspect ratio i 1, aspect ratio w 1, aspect ratio h 1"},
    {"aspect 16 9 at 1000x500 is an extended ratio",
     [](LumoEncoderParams& p) {
       p.uiWidth = 1000;
       p.uiHeight = 500;
       p.iAspectMode = 2;
     },
     0,
     [](const Created& c) {
       const SSpatialLayerParam& kLayer = c.kCoding.sSpatialLayers[0];
       // Code 255 means that width and height are given explicitly. The ratio is 8000 : 9000 =
       // 0.888, expressed in hundredths and truncated to 88 : 100.
       EXPECT_EQ(kLayer.eAspectRatioIdc, 255);
       EXPECT_EQ(kLayer.uiSarWidth, 88);
       EXPECT_EQ(kLayer.uiSarHeight, 100);
     },
     "aspect ratio i 255, aspect ratio w 88, aspect ratio h 100"},
    {"CABAC gives High profile", [](LumoEncoderParams& p) { p.uiCabac = 1; }, 0,
     [](const Created& c) {
       EXPECT_EQ(c.kCoding.iEntropyCodingFlag, 1);
       // The Baseline profile does not allow CABAC, so the profile has to follow the entropy
       // coding choice.
       EXPECT_EQ(c.kCoding.sSpatialLayers[0].uiProfileIdc, PRO_HIGH);
     },
     "entropycoding flag 1"},
    {"failed init: width 0", [](LumoEncoderParams& p) { p.uiWidth = 0; }, 1, nullptr,
     "Lumo encoder initialize failed for 1"},
    {"failed init: width 0 with aspect mode 1",
     [](LumoEncoderParams& p) {
       // With no width there is no ratio to compute, so the ratio is logged as not present before
       // initialisation fails.
       p.uiWidth = 0;
       p.iAspectMode = 1;
     },
     1, nullptr, "aspect ratio p 0,"},
    {"failed init: picture below one macroblock",
     [](LumoEncoderParams& p) {
       p.uiWidth = 8;
       p.uiHeight = 8;
     },
     1, nullptr, "Lumo encoder initialize failed for 1"},
    {"failed init: area above the largest picture",
     [](LumoEncoderParams& p) {
       // This is 256 by 145 macroblocks, 37120 in all, one row more than the 36864 of a 4096x2304
       // picture.
       p.uiWidth = 4096;
       p.uiHeight = 2320;
     },
     1, nullptr, "Lumo encoder initialize failed for 1"},
    {"failed init: slice size 400",
     [](LumoEncoderParams& p) {
       p.iSliceMode = 1;
       p.iSliceSize = 400;
     },
     1, nullptr, "Lumo encoder initialize failed for 1"},
    {"layer count 4 refused", [](LumoEncoderParams& p) { p.uiLayerCount = 4; }, 1, nullptr,
     "Lumo encoder create: layer count 4 is more than 3"},
};

class WrapperCreate : public testing::TestWithParam<CreateCase> {};

TEST_P(WrapperCreate, CreateAndClose) {
  const CreateCase& kCase = GetParam();
  // Lines left by an earlier case could otherwise satisfy the log checks of this one.
  g_vCallbackLines.clear();
  LumoEncoderParams sParams = CameraRecord();
  kCase.fnSetUp(sParams);
  void* pHandle = nullptr;
  ASSERT_EQ(lumo_encoder_create(&pHandle, &sParams, &CaptureCallback), kCase.iResult) << AllLines();
  // A refused create need not have logged its settings, so this line is required only of
  // successful cases.
  EXPECT_TRUE(Logged(1, "create encoder") || kCase.iResult != 0) << AllLines();
  EXPECT_TRUE(Logged(1, kCase.pLogged)) << AllLines();
  if (kCase.iResult != 0) {
    EXPECT_EQ(pHandle, nullptr);
    return;
  }
  ASSERT_NE(pHandle, nullptr);
  SLumoEncoderContext* pWrapper = static_cast<SLumoEncoderContext*>(pHandle);
  // Both casts are unchecked: they rely on the handle being an SLumoEncoderContext and on its
  // encoder being a CRivuH264SVCEncoder.
  CRivuH264SVCEncoder* pEncoder = static_cast<CRivuH264SVCEncoder*>(pWrapper->pEncoder.get());
  ASSERT_TRUE(pEncoder->IsInitialized());
  EXPECT_EQ(pWrapper->sParams.uiLayerCount, sParams.uiLayerCount);
  SRivuEncoderContext* pCtx = pEncoder->Context();
  EXPECT_GT(pCtx->pMemAlign->GetMemoryUsage(), 0u);
  kCase.fnCheck(Created{sParams, *pWrapper, *pCtx->pSvcParam});

  // Let the encoder's own messages through for the release.
  int32_t iLevel = RIVU_LOG_LEVEL_DEBUG;
  ASSERT_EQ(pEncoder->SetOption(ENCODER_OPTION_LOG_LEVEL, &iLevel), 0);
  // Cleared a second time, so the matches below can come only from the close.
  g_vCallbackLines.clear();
  EXPECT_EQ(lumo_encoder_close(&pHandle), 0);
  EXPECT_EQ(pHandle, nullptr);
  // All counts are zero because no frame was encoded between create and close.
  EXPECT_TRUE(Logged(1, "Lumo encoder close encode statics: total got 0 frames, generate 0 bytes, codec skipped 0 frames"))
      << AllLines();
  EXPECT_TRUE(Logged(1, "UninitEncoderExt(), pCtx=")) << AllLines();
  EXPECT_FALSE(Logged(1, "still allocated")) << AllLines();
}

// gtest allows only letters, digits and underscores in a parameter name, while the case names
// contain spaces and colons, hence the conversion.
INSTANTIATE_TEST_SUITE_P(Table, WrapperCreate, testing::ValuesIn(kCreateCases),
                         [](const testing::TestParamInfo<CreateCase>& kInfo) {
                           return h264enc_test::TableCaseName(kInfo.param.pName);
                         });

// The table's cases run under the prefix Table/, so this plain test can share the suite name
// without clashing with the fixture.
TEST(WrapperCreate, NoCallbackAndNullArguments) {
  LumoEncoderParams sParams = CameraRecord();
  void* pHandle = nullptr;
  ASSERT_EQ(lumo_encoder_create(&pHandle, &sParams, nullptr), 0);
  EXPECT_EQ(lumo_encoder_close(&pHandle), 0);
  EXPECT_EQ(pHandle, nullptr);
  // The first close set the handle to null; closing it again, or passing no handle address at all,
  // still returns 0.
  EXPECT_EQ(lumo_encoder_close(&pHandle), 0);
  EXPECT_EQ(lumo_encoder_close(nullptr), 0);
  EXPECT_EQ(lumo_encoder_create(&pHandle, nullptr, nullptr), 1);
  EXPECT_EQ(lumo_encoder_create(nullptr, &sParams, nullptr), 1);
}

TEST(AspectRatioRule, TableRatioAndMissingSizes) {
  // Mode 1 stands for 4:3 and mode 2 for 16:9. The sample ratio is the picture ratio times height
  // over width: mode 1 at 176x144 gives 576 : 528 = 12 : 11, code 2. A zero height still yields
  // square samples, but a zero width, mode 0 or mode 3 yields no ratio.
  const struct {
    int32_t iMode, iWidth, iHeight;
    bool bPresent;
    int32_t iIdc;
    uint16_t uiSarWidth, uiSarHeight;
  } kCases[] = {
      {2, 1280, 720, true, 1, 1, 1},     {1, 1280, 720, true, 255, 3, 4},   {1, 176, 144, true, 2, 12, 11},
      {2, 352, 480, true, 9, 80, 33},    {2, 1000, 500, true, 255, 88, 100}, {1, 1000, 500, true, 255, 66, 100},
      {1, 640, 0, true, 1, 1, 1},        {1, 0, 100, false, 0, 0, 0},       {3, 1280, 720, false, 0, 0, 0},
      {0, 1280, 720, false, 0, 0, 0},
  };
  for (const auto& kCase : kCases) {
    SCOPED_TRACE(std::to_string(kCase.iMode) + " " + std::to_string(kCase.iWidth) + "x" + std::to_string(kCase.iHeight));
    int32_t iIdc = 0;
    uint16_t uiSarWidth = 0;
    uint16_t uiSarHeight = 0;
    ASSERT_EQ(LumoAspectRatio(kCase.iMode, kCase.iWidth, kCase.iHeight, &iIdc, &uiSarWidth, &uiSarHeight),
              kCase.bPresent);
    // Without a ratio only the return value is checked; the zeros in those rows are not compared
    // with anything.
    if (!kCase.bPresent) continue;
    EXPECT_EQ(iIdc, kCase.iIdc);
    EXPECT_EQ(uiSarWidth, kCase.uiSarWidth);
    EXPECT_EQ(uiSarHeight, kCase.uiSarHeight);
  }
}

}  // namespace
