/*
 * Changes a running encoder, first through SetOption and GetOption and then through the wrapper's
 * numbered control commands. OptionsEncoder and OptionsWrapper each own an encoder and encode
 * pictures of a generated 176x144 clip. Frame types or NAL unit types then show whether a change
 * was made in place, with P pictures going on, or by a new context, with an IDR picture next. A
 * new context makes saved context and record pointers invalid, so the helpers look them up at each
 * call. The wrapper keeps a parameter record of its own, which its tests check beside the
 * encoder's.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderLogCapture.h"
#include "h264enc/tests/EncoderObjectLog.h"
#include "h264enc/tests/FfmpegTrace.h"
#include "h264enc/tests/LavfiFixtures.h"
#include "h264enc/wrapper/LumoEncoder.h"
#include "h264enc/wrapper/LumoEncoderContext.h"

namespace {

using namespace RivuEnc;

const h264enc_test::LavfiPicture kOptionsTestsrc = {"options_testsrc2", "testsrc2=size=176x144:rate=15", 176, 144};

// A QCIF camera encoder in bitrate mode with its log collected.
struct OptionsEncoder {
  h264enc_test::LoggedEncoder cEncoder;
  bool bOk = false;
  // bOk has to be checked before param() is used, since a failed initialisation leaves no context
  // to read. Frame skipping is off so that the tests can expect a definite type for the pictures
  // they encode.
  explicit OptionsEncoder(int32_t iUsage = CAMERA_VIDEO_REAL_TIME, int32_t iMaxRef = -1) {
    SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(176, 144, 300000);
    sExt.iUsageType = iUsage;
    sExt.bEnableFrameSkip = false;
    bOk = cEncoder->InitializeExt(&sExt) == cmResultSuccess;
    if (bOk && iMaxRef > 0) cEncoder->Context()->pSvcParam->iMaxNumRefFrame = iMaxRef;
  }
  // Looked up at each call: an option can replace the context, and a pointer saved across that
  // would dangle.
  SRivuSvcCodingParam* param() { return cEncoder->Context()->pSvcParam; }
  // Encodes picture i of the fixture; the frame type (-1 on failure).
  int32_t encode(const std::vector<std::vector<uint8_t>>& vFrames, int32_t i, std::vector<uint8_t>* pStream = nullptr) {
    // The index wraps at the clip length, so index 5 of a four-picture clip is picture 1, while
    // the timestamp goes on from i. Working on a copy keeps the shared clip out of the encoder's
    // reach.
    std::vector<uint8_t> vPic = vFrames[static_cast<size_t>(i) % vFrames.size()];
    SInputPicture sPic{};
    sPic.iColorFormat = videoFormatI420;
    sPic.iStride[0] = 176;
    sPic.iStride[1] = sPic.iStride[2] = 88;
    sPic.pData[0] = vPic.data();
    // I420 puts 176 * 144 = 25344 luma bytes first, then two chroma planes of 88 * 72 = 6336 bytes
    // each.
    sPic.pData[1] = vPic.data() + 176 * 144;
    sPic.pData[2] = sPic.pData[1] + 88 * 72;
    sPic.iPicWidth = 176;
    sPic.iPicHeight = 144;
    sPic.uiTimeStamp = i * 66;
    if (cEncoder->EncodeFrame(&sPic, pInfo.get(), 0) != cmResultSuccess) return -1;
    for (int32_t l = 0; pStream != nullptr && l < pInfo->iLayerNum; ++l) {
      const SLayerOutputInfo& kLayer = pInfo->sLayerInfo[l];
      int32_t iBytes = 0;
      // A layer's NAL units lie end to end in pBsBuf, so the sum of their lengths is the number of
      // bytes to append. This is done at once because the next call fills pInfo again.
      for (int32_t k = 0; k < kLayer.iNalCount; ++k) iBytes += kLayer.pNalLengthInByte[k];
      pStream->insert(pStream->end(), kLayer.pBsBuf, kLayer.pBsBuf + iBytes);
    }
    return pInfo->eFrameType;
  }
  std::unique_ptr<SFrameOutputInfo> pInfo = std::make_unique<SFrameOutputInfo>();
};

TEST(EncoderOptions, NotInitialisedOnlyTakesLogOptions) {
  CRivuH264SVCEncoder cEncoder;
  int32_t iValue = 1;
  float fRate = 15.0f;
  EXPECT_EQ(cEncoder.SetOption(ENCODER_OPTION_IDR_INTERVAL, &iValue), cmInitExpected);
  EXPECT_EQ(cEncoder.SetOption(ENCODER_OPTION_FRAME_RATE, &fRate), cmInitExpected);
  EXPECT_EQ(cEncoder.SetOption(ENCODER_OPTION_NUMBER_REF, &iValue), cmInitExpected);
  EXPECT_EQ(cEncoder.SetOption(ENCODER_OPTION_LOG_LEVEL, &iValue), cmResultSuccess);
  EXPECT_EQ(cEncoder.GetOption(ENCODER_OPTION_IDR_INTERVAL, &iValue), cmInitExpected);
  EXPECT_EQ(cEncoder.SetOption(ENCODER_OPTION_IDR_INTERVAL, nullptr), cmInitParaError);
}

TEST(EncoderOptions, IntraPeriodAndFrameRateClamps) {
  OptionsEncoder cOpt;
  ASSERT_TRUE(cOpt.bOk);
  struct PeriodCase {
    int32_t iValue;
    uint32_t uiStored;
  };
  // -1 is stored as the largest unsigned value, a period these streams don't reach, while 0 and -5
  // become 1.
  for (const PeriodCase& c : {PeriodCase{0, 1}, PeriodCase{-5, 1}, PeriodCase{-1, UINT32_MAX}, PeriodCase{60, 60}}) {
    int32_t iValue = c.iValue;
    EXPECT_EQ(cOpt.cEncoder->SetOption(ENCODER_OPTION_IDR_INTERVAL, &iValue), cmResultSuccess);
    EXPECT_EQ(cOpt.param()->uiIntraPeriod, c.uiStored) << c.iValue;
  }
  struct RateCase {
    float fValue;
    int32_t iResult;
    float fStored;
  };
  // One encoder serves these cases in turn, so their order matters: a refused rate leaves what was
  // stored before it. 0 is refused and leaves the initial 30, 100 is cut to 60, 0.5 is raised to
  // 1, and -3 is refused and leaves that 1.
  for (const RateCase& c : {RateCase{0.0f, cmInitParaError, 30.0f}, RateCase{100.0f, cmResultSuccess, 60.0f},
                            RateCase{0.5f, cmResultSuccess, 1.0f}, RateCase{-3.0f, cmInitParaError, 1.0f}}) {
    float fValue = c.fValue;
    EXPECT_EQ(cOpt.cEncoder->SetOption(ENCODER_OPTION_FRAME_RATE, &fValue), c.iResult) << c.fValue;
    EXPECT_FLOAT_EQ(cOpt.param()->fMaxFrameRate, c.fStored) << c.fValue;
  }
}

// The statistics read-out leaves the caller's last-QP field; the bit-vary
// percentage is clamped and caps the layer's maximum bitrate.
TEST(EncoderOptions, StatisticsAndBitVary) {
  const auto vFrames = h264enc_test::LavfiFrames(kOptionsTestsrc, 2);
  ASSERT_EQ(vFrames.size(), 2u);
  OptionsEncoder cOpt;
  ASSERT_TRUE(cOpt.bOk);
  EXPECT_EQ(cOpt.encode(vFrames, 0), videoFrameTypeIDR);
  EXPECT_EQ(cOpt.encode(vFrames, 1), videoFrameTypeP);
  SLayerEncoderStatistics sStats{};
  // 77 lies above 51, the highest QP for 8-bit H.264, so a QP written by the encoder couldn't be
  // mistaken for it.
  sStats.uiLastFrameQp = 77;
  ASSERT_EQ(cOpt.cEncoder->GetOption(ENCODER_OPTION_GET_STATISTICS, &sStats), cmResultSuccess);
  EXPECT_EQ(sStats.uiInputFrameCount, 2u);
  EXPECT_EQ(sStats.uIDRSentNum, 1u);
  EXPECT_EQ(sStats.uiLastFrameQp, 77u);
  EXPECT_EQ(cOpt.cEncoder->SetOption(ENCODER_OPTION_GET_STATISTICS, &sStats), cmResultSuccess);
  EXPECT_TRUE(cOpt.cEncoder.has(RIVU_LOG_LEVEL_WARNING, "this option is get-only!"));
  int32_t iVary = 150;
  ASSERT_EQ(cOpt.cEncoder->SetOption(ENCODER_OPTION_BITS_VARY_PERCENTAGE, &iVary), cmResultSuccess);
  // The stored percentage is cut to 100, but the log line shows the 150 asked for.
  EXPECT_EQ(cOpt.param()->iBitsVaryPercentage, 100);
  EXPECT_TRUE(cOpt.cEncoder.has(RIVU_LOG_LEVEL_INFO, "iBitsVaryPercentage = 150"));
  iVary = 20;
  ASSERT_EQ(cOpt.cEncoder->SetOption(ENCODER_OPTION_BITS_VARY_PERCENTAGE, &iVary), cmResultSuccess);
  // 300000 * (100 + 20) / 100 = 360000.
  EXPECT_EQ(cOpt.param()->sSpatialLayers[0].iMaxSpatialBitrate, 360000);
}

// A layer at input 30 and output 15 keeps the ratio at a new maximum of 20
// (output 10); at a maximum of 10 the ratio would leave 5, below 6, so the
// output follows the input.
TEST(EncoderOptions, FrameRateKeepsTheLayerRatioAboveSix) {
  for (const float fMax : {20.0f, 10.0f}) {
    OptionsEncoder cOpt;
    ASSERT_TRUE(cOpt.bOk);
    // A reference into the running record. Reading it after SetOption relies on a frame rate
    // change being made in place and not by a new context.
    SSpatialLayerInternal& sState = cOpt.param()->sLayerInternals[0];
    sState.fInputFrameRate = 30.0f;
    sState.fOutputFrameRate = 15.0f;
    float fValue = fMax;
    ASSERT_EQ(cOpt.cEncoder->SetOption(ENCODER_OPTION_FRAME_RATE, &fValue), cmResultSuccess);
    EXPECT_FLOAT_EQ(sState.fInputFrameRate, fMax);
    EXPECT_FLOAT_EQ(sState.fOutputFrameRate, 10.0f) << fMax;
    EXPECT_FLOAT_EQ(cOpt.param()->sSpatialLayers[0].fFrameRate, 10.0f);
  }
}

// Layer 4 shares a new total by the layers' current rates; layers without
// any rate share it equally.
TEST(EncoderOptions, TotalBitrateSplitsByShare) {
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(352, 288, 400000);
  sExt.iSpatialLayerNum = 2;
  sExt.bSimulcastAVC = true;
  sExt.sSpatialLayers[0].iVideoWidth = 176;
  sExt.sSpatialLayers[0].iVideoHeight = 144;
  sExt.sSpatialLayers[0].iSpatialBitrate = 300000;
  // Copied before layer 1 gets its own size and rate, so that the remaining settings carry over.
  // The rates 300000 and 100000 add up to the 400000 target and give shares of 3/4 and 1/4, which
  // turn a total of 800000 into 600000 and 200000.
  sExt.sSpatialLayers[1] = sExt.sSpatialLayers[0];
  sExt.sSpatialLayers[1].iVideoWidth = 352;
  sExt.sSpatialLayers[1].iVideoHeight = 288;
  sExt.sSpatialLayers[1].iSpatialBitrate = 100000;
  h264enc_test::LoggedEncoder cEncoder;
  ASSERT_EQ(cEncoder->InitializeExt(&sExt), cmResultSuccess) << cEncoder.dump();
  SRivuSvcCodingParam* pParam = cEncoder->Context()->pSvcParam;
  SLayerBitrate sRate{4, 800000};
  ASSERT_EQ(cEncoder->SetOption(ENCODER_OPTION_BITRATE, &sRate), cmResultSuccess) << cEncoder.dump();
  EXPECT_EQ(pParam->sSpatialLayers[0].iSpatialBitrate, 600000);
  EXPECT_EQ(pParam->sSpatialLayers[1].iSpatialBitrate, 200000);
  SLayerBitrate sRead{4, 0};
  EXPECT_EQ(cEncoder->GetOption(ENCODER_OPTION_BITRATE, &sRead), cmResultSuccess);
  EXPECT_EQ(sRead.iBitrate, 800000);
  // Written straight into the record, since the option itself refuses a rate of 0. With no sum to
  // divide by, the 500000 is halved.
  pParam->sSpatialLayers[0].iSpatialBitrate = pParam->sSpatialLayers[1].iSpatialBitrate = 0;
  sRate.iBitrate = 500000;
  ASSERT_EQ(cEncoder->SetOption(ENCODER_OPTION_BITRATE, &sRate), cmResultSuccess) << cEncoder.dump();
  EXPECT_EQ(pParam->sSpatialLayers[0].iSpatialBitrate, 250000);
  EXPECT_EQ(pParam->sSpatialLayers[1].iSpatialBitrate, 250000);
  // In turn: a layer number above 4, a rate of 0 and a negative layer number.
  for (const SLayerBitrate& kBad : {SLayerBitrate{5, 100000}, SLayerBitrate{0, 0}, SLayerBitrate{-1, 100000}}) {
    SLayerBitrate sBad = kBad;
    EXPECT_EQ(cEncoder->SetOption(ENCODER_OPTION_BITRATE, &sBad), cmInitParaError) << kBad.iLayer;
  }
}

// The reference count goes through the parameter adjustment, where the
// pool is sized by the largest count asked for and the lists use what the
// GOP needs: 7 is beyond camera video's limit and resolves to the
// automatic count (the pool stays), screen content keeps it (the pool
// grows); a count beyond the pool re-creates the context (the next picture
// is an IDR picture), -1 resolves in place and P pictures go on.
TEST(EncoderOptions, NumberRefThroughTheAdjustment) {
  {
    OptionsEncoder cCamera;
    ASSERT_TRUE(cCamera.bOk);
    int32_t iValue = 7;
    SRivuEncoderContext* pCamera = cCamera.cEncoder->Context();
    EXPECT_EQ(cCamera.cEncoder->SetOption(ENCODER_OPTION_NUMBER_REF, &iValue), cmResultSuccess);
    EXPECT_EQ(cCamera.cEncoder->Context(), pCamera);
    EXPECT_EQ(cCamera.param()->iNumRefFrame, 1);
    EXPECT_EQ(cCamera.param()->iMaxNumRefFrame, 1);
    EXPECT_TRUE(cCamera.cEncoder.has(RIVU_LOG_LEVEL_WARNING, "doesn't support the number of reference frame(7)"));
    OptionsEncoder cScreen(SCREEN_CONTENT_REAL_TIME);
    ASSERT_TRUE(cScreen.bOk);
    EXPECT_EQ(cScreen.cEncoder->SetOption(ENCODER_OPTION_NUMBER_REF, &iValue), cmResultSuccess);
    EXPECT_GE(cScreen.param()->iMaxNumRefFrame, 7);
  }
  const auto vFrames = h264enc_test::LavfiFrames(kOptionsTestsrc, 4);
  ASSERT_EQ(vFrames.size(), 4u);
  OptionsEncoder cOpt;
  ASSERT_TRUE(cOpt.bOk);
  ASSERT_EQ(cOpt.param()->iMaxNumRefFrame, 1);  // a pool of two pictures
  EXPECT_EQ(cOpt.encode(vFrames, 0), videoFrameTypeIDR);
  EXPECT_EQ(cOpt.encode(vFrames, 1), videoFrameTypeP);
  // Four references need a pool of five pictures and the running one has two, so this call has to
  // make a new context.
  int32_t iValue = 4;
  ASSERT_EQ(cOpt.cEncoder->SetOption(ENCODER_OPTION_NUMBER_REF, &iValue), cmResultSuccess) << cOpt.cEncoder.dump();
  EXPECT_GE(cOpt.param()->iMaxNumRefFrame, 4);
  EXPECT_EQ(cOpt.encode(vFrames, 2), videoFrameTypeIDR);
  EXPECT_EQ(cOpt.encode(vFrames, 3), videoFrameTypeP);
  SRivuEncoderContext* pBefore = cOpt.cEncoder->Context();
  iValue = -1;
  ASSERT_EQ(cOpt.cEncoder->SetOption(ENCODER_OPTION_NUMBER_REF, &iValue), cmResultSuccess);
  EXPECT_EQ(cOpt.cEncoder->Context(), pBefore);
  EXPECT_EQ(cOpt.param()->iNumRefFrame, 1);
  for (int32_t i = 4; i < 7; ++i) EXPECT_EQ(cOpt.encode(vFrames, i), videoFrameTypeP) << i;
}

// A record that changes only the bitrate updates the running context (no
// IDR picture); a new resolution re-creates it, the next picture is an IDR
// picture and its idr_pic_id goes on from the old context's.
TEST(EncoderParamAdjust, InPlaceOrRecreated) {
  H264ENC_REQUIRE_FFMPEG();
  const auto vFrames = h264enc_test::LavfiFrames(kOptionsTestsrc, 4);
  ASSERT_EQ(vFrames.size(), 4u);
  OptionsEncoder cOpt;
  ASSERT_TRUE(cOpt.bOk);
  std::vector<uint8_t> vStream;
  EXPECT_EQ(cOpt.encode(vFrames, 0, &vStream), videoFrameTypeIDR);
  EXPECT_EQ(cOpt.encode(vFrames, 1, &vStream), videoFrameTypeP);
  // Reading the current record back and editing it leaves the other fields equal, so the
  // adjustment sees a change of bitrate alone.
  SEncoderExtParam sExt{};
  ASSERT_EQ(cOpt.cEncoder->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &sExt), cmResultSuccess);
  sExt.iTargetBitrate = 200000;
  sExt.sSpatialLayers[0].iSpatialBitrate = 200000;
  SRivuEncoderContext* pBefore = cOpt.cEncoder->Context();
  ASSERT_EQ(cOpt.cEncoder->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &sExt), cmResultSuccess)
      << cOpt.cEncoder.dump();
  EXPECT_EQ(cOpt.cEncoder->Context(), pBefore);
  EXPECT_EQ(cOpt.param()->sSpatialLayers[0].iSpatialBitrate, 200000);
  EXPECT_EQ(cOpt.encode(vFrames, 2, &vStream), videoFrameTypeP);
  // Copied by value, because the size change below replaces the record it is read from.
  const uint16_t uiIdrPicId = cOpt.param()->sLayerInternals[0].uiIdrPicId;
  sExt.iPicWidth = sExt.sSpatialLayers[0].iVideoWidth = 160;
  sExt.iPicHeight = sExt.sSpatialLayers[0].iVideoHeight = 128;
  ASSERT_EQ(cOpt.cEncoder->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &sExt), cmResultSuccess)
      << cOpt.cEncoder.dump();
  EXPECT_TRUE(cOpt.cEncoder.has(RIVU_LOG_LEVEL_INFO, "RivuEncoderParamAdjust(),bSimulcastAVC("));
  EXPECT_EQ(cOpt.param()->sSpatialLayers[0].iVideoWidth, 160);
  // No picture has been encoded since the change, so the new context must hold the old number as
  // it was; the next IDR picture goes on from there.
  EXPECT_EQ(cOpt.param()->sLayerInternals[0].uiIdrPicId, uiIdrPicId);
  // The fixture's top-left 160x128, with the picture's own stride.
  std::vector<uint8_t> vSmall;
  const std::vector<uint8_t>& kSource = vFrames[3];
  // Rows keep the first 160 of 176 bytes, which gives 160 * 128 = 20480 luma bytes. The chroma
  // rows below keep 80 of 88, which gives 80 * 64 = 5120 bytes a plane.
  for (int32_t y = 0; y < 128; ++y) vSmall.insert(vSmall.end(), &kSource[y * 176], &kSource[y * 176 + 160]);
  for (int32_t p = 0; p < 2; ++p) {
    const uint8_t* pPlane = kSource.data() + 176 * 144 + p * 88 * 72;
    for (int32_t y = 0; y < 64; ++y) vSmall.insert(vSmall.end(), pPlane + y * 88, pPlane + y * 88 + 80);
  }
  SInputPicture sPic{};
  sPic.iColorFormat = videoFormatI420;
  sPic.iStride[0] = 160;
  sPic.iStride[1] = sPic.iStride[2] = 80;
  sPic.pData[0] = vSmall.data();
  sPic.pData[1] = vSmall.data() + 160 * 128;
  sPic.pData[2] = sPic.pData[1] + 80 * 64;
  sPic.iPicWidth = 160;
  sPic.iPicHeight = 128;
  sPic.uiTimeStamp = 3 * 66;
  ASSERT_EQ(cOpt.cEncoder->EncodeFrame(&sPic, cOpt.pInfo.get(), 0), cmResultSuccess);
  EXPECT_EQ(cOpt.pInfo->eFrameType, videoFrameTypeIDR);
  for (int32_t l = 0; l < cOpt.pInfo->iLayerNum; ++l) {
    const SLayerOutputInfo& kLayer = cOpt.pInfo->sLayerInfo[l];
    int32_t iBytes = 0;
    for (int32_t k = 0; k < kLayer.iNalCount; ++k) iBytes += kLayer.pNalLengthInByte[k];
    vStream.insert(vStream.end(), kLayer.pBsBuf, kLayer.pBsBuf + iBytes);
  }
  std::vector<int64_t> vIdrPicIds;
  std::vector<int64_t> vSliceTypes;
  for (const h264enc_test::TracedUnit& kUnit : h264enc_test::TraceH264Headers(vStream)) {
    if (!kUnit.has("slice_type")) continue;
    vSliceTypes.push_back(kUnit.get("slice_type") % 5);
    if (kUnit.has("idr_pic_id")) vIdrPicIds.push_back(kUnit.get("idr_pic_id"));
  }
  // One slice per picture: IDR, P, P after the bitrate change and IDR after the size change.
  // idr_pic_id is present in IDR slices alone, hence the two values below.
  EXPECT_EQ(vSliceTypes, (std::vector<int64_t>{2, 0, 0, 2}));
  ASSERT_EQ(vIdrPicIds.size(), 2u);
  EXPECT_NE(vIdrPicIds[0], vIdrPicIds[1]);
}

// The log callback has no argument that names a receiver, so its lines go to a global, which each
// OptionsWrapper clears when it is made. Two wrappers alive at once would mix their lines.
std::vector<h264enc_test::LoggedLine> g_vOptionsWrapperLines;

// Formats as printf does into a fixed buffer; vsnprintf cuts longer text at 2047 characters and
// still ends it with a null byte.
void OptionsWrapperLog(int32_t iLevel, const char* pFormat, ...) {
  char szText[2048];
  va_list vl;
  va_start(vl, pFormat);
  vsnprintf(szText, sizeof szText, pFormat, vl);
  va_end(vl);
  g_vOptionsWrapperLines.push_back({iLevel, szText});
}

// Drives an encoder through the wrapper's operation table and opaque handle, from pfCreate in the
// constructor to pfClose in the destructor. ctx() and enc() look behind the handle, at the
// wrapper's state and at the encoder's context.
struct OptionsWrapper {
  const LumoEncoderOps* pOps = lumo_encoder_ops();
  void* pHandle = nullptr;
  explicit OptionsWrapper(int32_t iIntraPeriod) {
    g_vOptionsWrapperLines.clear();
    LumoEncoderParams sParams{};
    sParams.uiLayerCount = 1;
    sParams.uiThreadCount = 1;
    sParams.iUsageMode = 1;
    sParams.uiWidth = 176;
    sParams.uiHeight = 144;
    sParams.iBitrates[0] = 300000;
    sParams.dFrameRates[0] = 15.0;
    sParams.iIntraPeriod = iIntraPeriod;
    pOps->pfCreate(&pHandle, &sParams, &OptionsWrapperLog);
  }
  ~OptionsWrapper() { pOps->pfClose(&pHandle); }
  SLumoEncoderContext* ctx() { return static_cast<SLumoEncoderContext*>(pHandle); }
  // Fetched anew at each call, because command 4 and the recovery from a broken picture
  // re-initialise the encoder.
  SRivuEncoderContext* enc() { return static_cast<CRivuH264SVCEncoder*>(ctx()->pEncoder.get())->Context(); }
  bool logged(const std::string& sPart) { return h264enc_test::HasLoggedLine(g_vOptionsWrapperLines, 1, sPart); }
  std::string dump() { return h264enc_test::DumpLoggedLines(g_vOptionsWrapperLines); }
  // Encodes a picture; its first NAL unit type, 0 when skipped.
  int32_t encode(std::vector<uint8_t> vPic) {
    LumoPicture sPic{176, 144, 176, 0, vPic.data(), vPic.data() + 176 * 144, vPic.data() + 176 * 144 + 88 * 72};
    std::vector<uint8_t> vOut(176 * 144 * 4);
    int32_t iLength = 0;
    LumoFrameInfo sInfo{};
    pOps->pfEncode(pHandle, &sPic, vOut.data(), &iLength, &sInfo, static_cast<int32_t>(vOut.size()));
    // vOut[4] is the byte behind a four-byte start code, and its low five bits are the NAL unit
    // type: 7 for a sequence parameter set, 1 for a non-IDR slice. iLength starts at 0, so a call
    // that sets no length also gives 0.
    return iLength > 4 ? vOut[4] & 0x1F : 0;
  }
  // A picture without chroma planes: the encoder gives its context back
  // and the next picture re-initialises from the wrapper's record.
  void encodeBroken(std::vector<uint8_t> vPic) {
    LumoPicture sPic{176, 144, 176, 0, vPic.data(), nullptr, nullptr};
    std::vector<uint8_t> vOut(176 * 144 * 4);
    int32_t iLength = 0;
    LumoFrameInfo sInfo{};
    pOps->pfEncode(pHandle, &sPic, vOut.data(), &iLength, &sInfo, static_cast<int32_t>(vOut.size()));
  }
};

// Command 0 gives an IDR picture at the next input whatever the intra
// period, and the period then counts from that picture. (Under an intra
// period the request was ignored: a receiver that lost a picture waited
// for the period.)
TEST(WrapperControl, RequireIdrRestartsTheIntraPeriod) {
  constexpr int32_t kInputs = 12;
  const auto vFrames = h264enc_test::LavfiFrames(kOptionsTestsrc, kInputs);
  ASSERT_EQ(vFrames.size(), static_cast<size_t>(kInputs));
  // vIdr lists the inputs expected to become IDR pictures. With period 6 the request at input 3
  // moves the next one to 3 + 6 = 9; without the restart it would come at 6. Periods 0 and 60 give
  // no further one within the 12 inputs.
  const struct {
    int32_t iPeriod;
    std::vector<int32_t> vIdr;
  } kCases[] = {{0, {0, 3}}, {6, {0, 3, 9}}, {60, {0, 3}}};
  for (const auto& kCase : kCases) {
    OptionsWrapper cWrapper(kCase.iPeriod);
    std::vector<int32_t> vIdr;
    for (int32_t i = 0; i < kInputs; ++i) {
      if (i == 3) {
        EXPECT_EQ(cWrapper.pOps->pfControl(cWrapper.pHandle, 0, nullptr), 0);
      }
      // An IDR picture comes with its parameter sets first.
      if (cWrapper.encode(vFrames[static_cast<size_t>(i)]) == 7) vIdr.push_back(i);
    }
    EXPECT_EQ(vIdr, kCase.vIdr) << kCase.iPeriod;
    EXPECT_TRUE(cWrapper.logged("Lumo encoder control: get command: 0 at 3 frame"));
    EXPECT_TRUE(cWrapper.logged("Lumo encoder control: require idr")) << cWrapper.dump();
  }
}

TEST(WrapperControl, BitrateAndFrameRateCommands) {
  OptionsWrapper cWrapper(0);
  int32_t iRate = 200000;
  EXPECT_EQ(cWrapper.pOps->pfControl(cWrapper.pHandle, 2, &iRate), 0);
  EXPECT_EQ(cWrapper.enc()->pSvcParam->iTargetBitrate, 200000);
  // The encoder gets the full rate, while the wrapper's record holds 95 per cent of it: 200000 *
  // 0.95 = 190000.
  EXPECT_EQ(cWrapper.ctx()->sExtParam.iTargetBitrate, 190000);
  EXPECT_TRUE(cWrapper.logged("Lumo encoder control: change bit rate to 200000 done")) << cWrapper.dump();
  double dRate = -4.0;
  // The wrapper turns a negative rate into 1, although the encoder's own option refuses negative
  // rates. A rate of exactly 0, further down, is refused with code 1 and leaves the 1 in force.
  EXPECT_EQ(cWrapper.pOps->pfControl(cWrapper.pHandle, 3, &dRate), 0);
  EXPECT_FLOAT_EQ(cWrapper.enc()->pSvcParam->fMaxFrameRate, 1.0f);
  EXPECT_TRUE(cWrapper.logged("it is wrong, reset it to 1fps"));
  EXPECT_TRUE(cWrapper.logged("Lumo encoder control: change frame rate to 1.000000\n")) << cWrapper.dump();
  dRate = 0.0;
  // pfControl returns 0 even for a refused command, so the log and the records have to show the
  // failure.
  EXPECT_EQ(cWrapper.pOps->pfControl(cWrapper.pHandle, 3, &dRate), 0);
  EXPECT_TRUE(cWrapper.logged("Lumo encoder control: change frame rate to 0.000000 failed for 1")) << cWrapper.dump();
  EXPECT_FLOAT_EQ(cWrapper.enc()->pSvcParam->fMaxFrameRate, 1.0f);
  EXPECT_EQ(cWrapper.pOps->pfControl(cWrapper.pHandle, 1, nullptr), 0);
  EXPECT_EQ(cWrapper.pOps->pfControl(cWrapper.pHandle, 9, nullptr), 0);
}

// Command 4 re-initialises with M temporal layers; M outside 1..3 would
// read past the record's three entries and is refused without a change.
TEST(WrapperControl, TemporalLayerCommandChecksItsCount) {
  const auto vFrames = h264enc_test::LavfiFrames(kOptionsTestsrc, 4);
  ASSERT_EQ(vFrames.size(), 4u);
  OptionsWrapper cWrapper(0);
  ASSERT_EQ(cWrapper.encode(vFrames[0]), 7);
  ASSERT_EQ(cWrapper.encode(vFrames[1]), 1);
  for (const int32_t iCount : {0, 4}) {
    LumoTemporalLayerCommand sCommand{iCount, {100000, 100000, 100000}, {15.0, 15.0, 15.0}};
    SRivuEncoderContext* pBefore = cWrapper.enc();
    EXPECT_EQ(cWrapper.pOps->pfControl(cWrapper.pHandle, 4, &sCommand), 0);
    EXPECT_EQ(cWrapper.enc(), pBefore);
    EXPECT_EQ(cWrapper.enc()->pSvcParam->iTemporalLayerNum, 1);
    EXPECT_TRUE(cWrapper.logged("Lumo encoder control: change temporal layer to " + std::to_string(iCount) + " failed"));
  }
  EXPECT_EQ(cWrapper.encode(vFrames[2]), 1);
  LumoTemporalLayerCommand sCommand{2, {150000, 150000, 0}, {7.5, 15.0, 0.0}};
  EXPECT_EQ(cWrapper.pOps->pfControl(cWrapper.pHandle, 4, &sCommand), 0);
  EXPECT_TRUE(cWrapper.logged("Lumo encoder control: change temporal layer to 2 done")) << cWrapper.dump();
  EXPECT_EQ(cWrapper.enc()->pSvcParam->iTemporalLayerNum, 2);
  // (150000 + 150000) * 0.95 = 285000. Unlike the bitrate command, this one leaves the encoder
  // itself with the reduced rate.
  EXPECT_EQ(cWrapper.enc()->pSvcParam->iTargetBitrate, 285000);
  EXPECT_EQ(cWrapper.encode(vFrames[3]), 7);
}

// A command the encoder refuses leaves the record the wrapper recovers
// from as it was: after a broken picture the stream goes on.
TEST(WrapperControl, RefusedCommandsLeaveTheRecoveryRecord) {
  const auto vFrames = h264enc_test::LavfiFrames(kOptionsTestsrc, 3);
  ASSERT_EQ(vFrames.size(), 3u);
  struct Case {
    const char* pName;
    int32_t iCommand;
    const char* pRefusal;
  };
  const Case kCases[] = {{"bitrate", 2, "change bit rate to 0 failed"},
                         {"frame rate", 3, "change frame rate to 0.000000 failed"},
                         {"temporal layers", 4, "change temporal layer to 2 failed for"}};
  for (const Case& kCase : kCases) {
    SCOPED_TRACE(kCase.pName);
    OptionsWrapper cWrapper(0);
    ASSERT_EQ(cWrapper.encode(vFrames[0]), 7);
    int32_t iRates[3] = {0, 0, 0};
    double dRates[3] = {0.0, 0.0, 0.0};
    LumoTemporalLayerCommand sLayers{2, {0, 0, 0}, {0.0, 0.0, 0.0}};
    // The type behind the pointer has to match the command number: integers for 2, doubles for 3,
    // the layer structure for 4. A void pointer lets a mismatch compile.
    void* pArgument = kCase.iCommand == 2 ? static_cast<void*>(iRates)
                      : kCase.iCommand == 3 ? static_cast<void*>(dRates)
                                            : static_cast<void*>(&sLayers);
    EXPECT_EQ(cWrapper.pOps->pfControl(cWrapper.pHandle, kCase.iCommand, pArgument), 0);
    EXPECT_TRUE(cWrapper.logged(std::string("Lumo encoder control: ") + kCase.pRefusal)) << cWrapper.dump();
    // The record must still hold its values from creation: 300000 * 0.95 = 285000, one temporal
    // layer and 15 pictures a second.
    EXPECT_EQ(cWrapper.ctx()->sExtParam.iTargetBitrate, 285000);
    EXPECT_EQ(cWrapper.ctx()->sExtParam.iTemporalLayerNum, 1);
    EXPECT_FLOAT_EQ(cWrapper.ctx()->sExtParam.fMaxFrameRate, 15.0f);
    // Forces a re-initialisation from the record. Had a refused command stored its zero bitrate
    // there, the parameter checks would reject it, and the next picture couldn't begin with a
    // parameter set.
    cWrapper.encodeBroken(vFrames[1]);
    EXPECT_EQ(cWrapper.encode(vFrames[1]), 7) << cWrapper.dump();
    EXPECT_EQ(cWrapper.encode(vFrames[2]), 1) << cWrapper.dump();
  }
}

}  // namespace
