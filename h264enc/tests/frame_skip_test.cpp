#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/encoder/RivuRateControl.h"
#include "h264enc/encoder/RivuSliceHeader.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderObjectLog.h"
#include "h264enc/tests/FfmpegDecode.h"
#include "h264enc/tests/FfmpegTrace.h"
#include "h264enc/tests/LavfiFixtures.h"
#include "h264enc/tests/LumoTestHandle.h"
#include "h264enc/wrapper/LumoEncoder.h"
#include "h264enc/wrapper/LumoEncoderContext.h"

namespace {

using namespace RivuEnc;

const h264enc_test::LavfiPicture kFrameSkipMandelbrot = {"frame_skip_mandelbrot", "mandelbrot=size=352x288:rate=15",
                                                         352, 288};
const h264enc_test::LavfiPicture kFrameSkipBars = {"frame_skip_smptebars", "smptebars=size=176x144:rate=15", 176, 144};

// The planes of a reconstruction one after another.
void FrameSkipAppendRecon(const SEncPicture* pPic, int32_t iW, int32_t iH, std::vector<uint8_t>* pOut) {
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t iPw = p == 0 ? iW : iW / 2;
    const int32_t iPh = p == 0 ? iH : iH / 2;
    for (int32_t y = 0; y < iPh; ++y) {
      const uint8_t* pRow = pPic->pPlanes[p] + y * pPic->iStrides[p];
      pOut->insert(pOut->end(), pRow, pRow + iPw);
    }
  }
}

// An initialised one-layer encoder whose context the routines below are
// run on directly, between pictures as the driver would.
struct FrameSkipContext {
  h264enc_test::LoggedEncoder cEncoder;
  bool bOk = false;
  explicit FrameSkipContext(int32_t iUsage = CAMERA_VIDEO_REAL_TIME, uint32_t uiIntraPeriod = 0) {
    SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(176, 144, 1000000);
    sExt.iUsageType = iUsage;
    sExt.uiIntraPeriod = uiIntraPeriod;
    bOk = cEncoder->InitializeExt(&sExt) == cmResultSuccess;
  }
  SRivuEncoderContext* ctx() { return cEncoder->Context(); }
  SRcLayerState& rc(int32_t d = 0) { return ctx()->pRivuSvcRc[d]; }
  int32_t count(int32_t iLevel, const std::string& sPart) {
    int32_t n = 0;
    for (const auto& kLine : cEncoder.lines()) n += kLine.iLevel == iLevel && kLine.sText.find(sPart) != std::string::npos;
    return n;
  }
};

// A buffer that stays above 0 (but below its size) longer than half a
// second skips the next picture; screen content waits a second and a half.
TEST(FrameSkipBuffer, NonEmptyBufferSkipsAfterItsWait) {
  struct Case {
    int32_t iUsage;
    int64_t iElapsed;
    bool bSkip;
  };
  const Case kCases[] = {{CAMERA_VIDEO_REAL_TIME, 400, false},
                         {CAMERA_VIDEO_REAL_TIME, 600, true},
                         {SCREEN_CONTENT_REAL_TIME, 600, false},
                         {SCREEN_CONTENT_REAL_TIME, 1600, true}};
  for (const Case& c : kCases) {
    FrameSkipContext cSkip(c.iUsage);
    ASSERT_TRUE(cSkip.bOk);
    SRivuEncoderContext* pCtx = cSkip.ctx();
    SRcLayerState& sRc = cSkip.rc();
    pCtx->uiDependencyId = 0;
    pCtx->eSliceType = P_SLICE;
    sRc.iAvgFrameBits = 1000;
    sRc.iBufferSizeSkip = 1000000;
    sRc.iFrameAvgQp = 20;
    sRc.iBufferFullnessSkip = 0;
    pCtx->uiLastTimestamp = 1000;
    sRc.iFrameDqBits = 1500;
    RcUpdateSkipBuffer(pCtx);
    EXPECT_EQ(sRc.iBufferFullnessSkip, 500);
    EXPECT_EQ(sRc.uiBufferFullnessTimeStamp, 1000);
    EXPECT_FALSE(sRc.bSkipFlag);
    pCtx->uiLastTimestamp = 1000 + c.iElapsed;
    sRc.iFrameDqBits = 1000;
    RcUpdateSkipBuffer(pCtx);
    EXPECT_EQ(sRc.bSkipFlag, c.bSkip) << c.iUsage << " " << c.iElapsed;
  }
}

// A stale buffer skips only for a residue worth it: a skip gives back one
// picture's share, and a residue under half of that (a few milliseconds of
// queue) no longer costs a picture after the wait.
TEST(FrameSkipBuffer, StaleResidueUnderHalfAPictureIsKept) {
  struct Case {
    int64_t iResidue;
    bool bSkip;
  };
  const Case kCases[] = {{1, false}, {100, false}, {499, false}, {500, true}, {900, true}};
  for (const Case& c : kCases) {
    FrameSkipContext cSkip;
    ASSERT_TRUE(cSkip.bOk);
    SRivuEncoderContext* pCtx = cSkip.ctx();
    SRcLayerState& sRc = cSkip.rc();
    pCtx->uiDependencyId = 0;
    pCtx->uiTemporalId = 0;
    pCtx->eSliceType = P_SLICE;
    sRc.iAvgFrameBits = 1000;
    sRc.iBufferSizeSkip = 1000000;
    sRc.iFrameAvgQp = 20;
    // Above empty since 600 ms ago; this picture spends its share.
    sRc.iBufferFullnessSkip = c.iResidue;
    sRc.uiBufferFullnessTimeStamp = 1000;
    pCtx->uiLastTimestamp = 1600;
    sRc.iFrameDqBits = 1000;
    RcUpdateSkipBuffer(pCtx);
    EXPECT_EQ(sRc.iBufferFullnessSkip, c.iResidue);
    EXPECT_EQ(sRc.bSkipFlag, c.bSkip) << c.iResidue;
  }
}

// With frame skipping off the maximum-bitrate check leaves the flag as it
// was; on, a full buffer skips, and with an intra period only one picture
// in a row.
TEST(FrameSkipBuffer, MaxRateCheckHonoursSkippingAndIntraPeriod) {
  struct Case {
    bool bEnable;
    uint32_t uiIntraPeriod;
    int32_t iContinual;
    bool bFlagBefore;
    bool bSkip;
  };
  const Case kCases[] = {{false, 0, 0, true, true},  {false, 0, 0, false, false}, {true, 0, 0, false, true},
                         {true, 0, 1, false, true},  {true, 30, 0, false, true},  {true, 30, 1, true, false}};
  for (const Case& c : kCases) {
    FrameSkipContext cSkip(CAMERA_VIDEO_REAL_TIME, c.uiIntraPeriod);
    ASSERT_TRUE(cSkip.bOk);
    SRivuEncoderContext* pCtx = cSkip.ctx();
    pCtx->pSvcParam->bEnableFrameSkip = c.bEnable;
    SRcLayerState& sRc = cSkip.rc();
    sRc.iAvgFrameBits = 1000;
    sRc.iBufferSizeSkip = 4000;
    sRc.iBufferFullnessSkip = 10000;  // ten pictures over
    sRc.iContinualSkipFrames = c.iContinual;
    sRc.bSkipFlag = c.bFlagBefore;
    pCtx->iWindowElapsed = 100;
    pCtx->iOddWindowElapsed = 2600;
    RcCheckMaxRateSkip(pCtx, 0, 0);
    EXPECT_EQ(sRc.bSkipFlag, c.bSkip) << c.bEnable << " " << c.uiIntraPeriod << " " << c.iContinual;
    if (c.bEnable && c.bSkip) {
      EXPECT_EQ(sRc.iBufferFullnessSkip, 9000);
    }
  }
}

// Under simulcast only the layer asked about is tested and skipped;
// otherwise one layer's flag skips every layer of the picture.
TEST(FrameSkipDecision, SimulcastSkipsTheCurrentLayerOnly) {
  for (const bool bSimulcast : {true, false}) {
    FrameSkipContext cSkip;
    ASSERT_TRUE(cSkip.bOk);
    SRivuEncoderContext* pCtx = cSkip.ctx();
    pCtx->pSvcParam->bSimulcastAVC = bSimulcast;
    pCtx->sLayerPicList[0].iDid = 0;
    pCtx->sLayerPicList[1].iDid = 1;
    cSkip.rc(0).bSkipFlag = true;
    cSkip.rc(0).iContinualSkipFrames = cSkip.rc(1).iContinualSkipFrames = 0;
    if (bSimulcast) {
      EXPECT_FALSE(RcDecideFrameSkip(pCtx, 100, 2, 1));
      EXPECT_TRUE(RcDecideFrameSkip(pCtx, 100, 2, 0));
      EXPECT_EQ(cSkip.rc(0).iContinualSkipFrames, 1);
      EXPECT_EQ(cSkip.rc(1).iContinualSkipFrames, 0);
    } else {
      EXPECT_TRUE(RcDecideFrameSkip(pCtx, 100, 2, 0));
      EXPECT_EQ(cSkip.rc(0).iContinualSkipFrames, 1);
      EXPECT_EQ(cSkip.rc(1).iContinualSkipFrames, 1);
    }
    EXPECT_FALSE(cSkip.rc(0).bSkipFlag);
  }
}

// The time-stamp mode drains its buffer by the time between pictures, but
// a gap of more than a second drains one frame interval only.
TEST(FrameSkipTimestamp, GapDrainsOneFrameInterval) {
  struct Case {
    int64_t iGap;
    int64_t iDrained;
  };
  const Case kCases[] = {{40, 40000}, {500, 500000}, {1500, 40000}, {-200, 40000}};
  for (const Case& c : kCases) {
    FrameSkipContext cSkip;
    ASSERT_TRUE(cSkip.bOk);
    SRivuEncoderContext* pCtx = cSkip.ctx();
    pCtx->pSvcParam->sSpatialLayers[0].fFrameRate = 25.0f;
    pCtx->pSvcParam->sSpatialLayers[0].iSpatialBitrate = 1000000;
    SRcLayerState& sRc = cSkip.rc();
    sRc.iLastTimeStamp = 10000;
    sRc.iBufferFullnessSkip = 600000;
    sRc.iSkipBufferPercent = 80;
    RivuRcFrameDelayJudgeTimeStamp(pCtx, 10000 + c.iGap, 0);
    EXPECT_EQ(sRc.iBufferFullnessSkip, 600000 - c.iDrained) << c.iGap;
    EXPECT_EQ(sRc.iBufferSizeSkip, 800000);
    EXPECT_FALSE(sRc.bSkipFlag);
  }
}

// 10 Mbit/s at 1 fps: the P target's product passes 32 bits (UBSan); a
// wrapped product would fall below the lower bound (8 Mbit) instead of
// being held at the upper one (2 Mbit).
TEST(FrameSkipTimestamp, TargetAtHighRateAndLowFrameRate) {
  FrameSkipContext cSkip;
  ASSERT_TRUE(cSkip.bOk);
  SRivuEncoderContext* pCtx = cSkip.ctx();
  pCtx->pSvcParam->sSpatialLayers[0].fFrameRate = 1.0f;
  pCtx->pSvcParam->sSpatialLayers[0].iSpatialBitrate = 10000000;
  pCtx->uiDependencyId = 0;
  pCtx->uiTemporalId = 0;
  pCtx->eSliceType = P_SLICE;
  SRcLayerState& sRc = cSkip.rc();
  sRc.pTemporalOverRc[0].iWeight = 2000;
  sRc.iBufferSizeSkip = 4000000;
  sRc.iBufferFullnessSkip = 0;
  RcComputeFrameTargetTimestamp(pCtx);
  EXPECT_EQ(sRc.iTargetBits, 2000000);
  EXPECT_EQ(sRc.iBudgetState, 0);
}

// Every third picture in a row logs the warning: three skips log it once.
TEST(FrameSkipAccounting, ThreeSkipsWarnOnce) {
  FrameSkipContext cSkip;
  ASSERT_TRUE(cSkip.bOk);
  SRivuEncoderContext* pCtx = cSkip.ctx();
  SRcLayerState& sRc = cSkip.rc();
  sRc.iAvgFrameBits = 1000;
  sRc.iBufferSizeSkip = 4000;
  sRc.iBufferFullnessSkip = 2500;
  const int32_t iSkippedBefore = sRc.iSkipFrameNum;
  for (int32_t k = 1; k <= 4; ++k) {
    sRc.iContinualSkipFrames = k;
    RcAccountSkippedFrame(pCtx, 0);
  }
  EXPECT_EQ(sRc.iBufferFullnessSkip, 0);
  EXPECT_EQ(sRc.iSkipFrameNum, iSkippedBefore + 4);
  EXPECT_EQ(cSkip.count(RIVU_LOG_LEVEL_WARNING, "is large"), 1) << cSkip.cEncoder.dump();
  EXPECT_EQ(cSkip.count(RIVU_LOG_LEVEL_WARNING, "[Rc] iDid = 0,iContinualSkipFrames(3) is large"), 1);
}

bool FrameSkipDropOnce(SRivuEncoderContext*) { return true; }

// A P picture dropped after coding: the next picture reuses its
// frame_num, POC and index, and the stream stays decodable and continuous.
TEST(FrameSkipPostCheck, DroppedPictureHandsItsNumbersOn) {
  H264ENC_REQUIRE_FFMPEG();
  const auto vFrames = h264enc_test::LavfiFrames(kFrameSkipBars, 6);
  ASSERT_EQ(vFrames.size(), 6u);
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(176, 144, 26);
  sExt.iRCMode = RC_OFF_MODE;
  sExt.sSpatialLayers[0].iLayerQp = 26;
  sExt.bEnableFrameSkip = false;
  h264enc_test::LoggedEncoder cEncoder;
  ASSERT_EQ(cEncoder->InitializeExt(&sExt), cmResultSuccess) << cEncoder.dump();
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  std::vector<uint8_t> vStream, vRecon;
  SSpatialLayerInternal& sState = cEncoder->Context()->pSvcParam->sLayerInternals[0];
  int32_t iNumBefore = 0, iPocBefore = 0, iIdxBefore = 0;
  for (int32_t i = 0; i < 6; ++i) {
    std::vector<uint8_t> vPic = vFrames[static_cast<size_t>(i)];
    SInputPicture sPic{};
    sPic.iColorFormat = videoFormatI420;
    sPic.iStride[0] = 176;
    sPic.iStride[1] = sPic.iStride[2] = 88;
    sPic.pData[0] = vPic.data();
    sPic.pData[1] = vPic.data() + 176 * 144;
    sPic.pData[2] = sPic.pData[1] + 88 * 72;
    sPic.iPicWidth = 176;
    sPic.iPicHeight = 144;
    sPic.uiTimeStamp = i * 66;
    SRateControlFuncs& sRcFuncs = cEncoder->Context()->pFuncList->sRateControl;
    if (i == 3) {
      iNumBefore = sState.iFrameNum;
      iPocBefore = sState.iPoc;
      iIdxBefore = sState.iFrameIdx;
      sRcFuncs.pfRcPostSkipDecision = FrameSkipDropOnce;
    }
    ASSERT_EQ(cEncoder->EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess) << i;
    sRcFuncs.pfRcPostSkipDecision = nullptr;
    if (i == 3) {
      EXPECT_EQ(pInfo->eFrameType, videoFrameTypeSkip);
      EXPECT_EQ(pInfo->iLayerNum, 0);
      EXPECT_EQ(pInfo->iFrameSizeInBytes, 0);
      EXPECT_EQ(sState.iFrameNum, iNumBefore + 1);
      EXPECT_EQ(sState.iPoc, iPocBefore);
      EXPECT_EQ(sState.iFrameIdx, iIdxBefore);
      continue;
    }
    if (i == 4) {
      EXPECT_EQ(sState.iFrameNum, iNumBefore + 1);
      EXPECT_EQ(sState.iPoc, iPocBefore + 2);
      EXPECT_EQ(sState.iFrameIdx, iIdxBefore + 1);
    }
    ASSERT_EQ(pInfo->eFrameType, i == 0 ? videoFrameTypeIDR : videoFrameTypeP) << i;
    for (int32_t l = 0; l < pInfo->iLayerNum; ++l) {
      const SLayerOutputInfo& kLayer = pInfo->sLayerInfo[l];
      int32_t iBytes = 0;
      for (int32_t k = 0; k < kLayer.iNalCount; ++k) iBytes += kLayer.pNalLengthInByte[k];
      vStream.insert(vStream.end(), kLayer.pBsBuf, kLayer.pBsBuf + iBytes);
    }
    FrameSkipAppendRecon(cEncoder->LastReconstructionForTest(0), 176, 144, &vRecon);
  }
  std::vector<int64_t> vFrameNum, vPoc;
  for (const h264enc_test::TracedUnit& kUnit : h264enc_test::TraceH264Headers(vStream)) {
    if (!kUnit.has("frame_num")) continue;
    vFrameNum.push_back(kUnit.get("frame_num"));
    vPoc.push_back(kUnit.get("pic_order_cnt_lsb"));
  }
  EXPECT_EQ(vFrameNum, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(vPoc, (std::vector<int64_t>{0, 2, 4, 6, 8}));
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == vRecon);
}

// The time-stamp mode through the driver: a rate far below what the
// pictures need fills the buffer, pictures are skipped by time, and the
// coded ones decode.
TEST(FrameSkipTimestamp, ModeSkipsByTimeAndDecodes) {
  H264ENC_REQUIRE_FFMPEG();
  const auto vFrames = h264enc_test::LavfiFrames(kFrameSkipBars, 1);
  ASSERT_EQ(vFrames.size(), 1u);
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(176, 144, 20000);
  sExt.iRCMode = RC_TIMESTAMP_MODE;
  sExt.fMaxFrameRate = sExt.sSpatialLayers[0].fFrameRate = 15.0f;
  h264enc_test::LoggedEncoder cEncoder;
  ASSERT_EQ(cEncoder->InitializeExt(&sExt), cmResultSuccess) << cEncoder.dump();
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  std::vector<uint8_t> vStream, vRecon;
  int32_t iSkipped = 0;
  for (int32_t i = 0; i < 30; ++i) {
    std::vector<uint8_t> vPic = vFrames[0];
    for (size_t k = 0; k < 176 * 144; k += 7) vPic[k] = static_cast<uint8_t>(vPic[k] + i * 13);
    SInputPicture sPic{};
    sPic.iColorFormat = videoFormatI420;
    sPic.iStride[0] = 176;
    sPic.iStride[1] = sPic.iStride[2] = 88;
    sPic.pData[0] = vPic.data();
    sPic.pData[1] = vPic.data() + 176 * 144;
    sPic.pData[2] = sPic.pData[1] + 88 * 72;
    sPic.iPicWidth = 176;
    sPic.iPicHeight = 144;
    sPic.uiTimeStamp = 1000 + i * 66;
    ASSERT_EQ(cEncoder->EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess) << i;
    if (pInfo->eFrameType == videoFrameTypeSkip) {
      ++iSkipped;
      continue;
    }
    for (int32_t l = 0; l < pInfo->iLayerNum; ++l) {
      const SLayerOutputInfo& kLayer = pInfo->sLayerInfo[l];
      int32_t iBytes = 0;
      for (int32_t k = 0; k < kLayer.iNalCount; ++k) iBytes += kLayer.pNalLengthInByte[k];
      vStream.insert(vStream.end(), kLayer.pBsBuf, kLayer.pBsBuf + iBytes);
    }
    FrameSkipAppendRecon(cEncoder->LastReconstructionForTest(0), 176, 144, &vRecon);
  }
  EXPECT_GT(iSkipped, 0);
  EXPECT_LT(iSkipped, 30);
  EXPECT_TRUE(cEncoder.has(RIVU_LOG_LEVEL_DEBUG, "RivuRcFrameDelayJudgeTimeStamp iDidIdx = 0"));
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == vRecon);
}

// Padding: a still picture far below a high rate owes filler bytes; each
// filler is a record of its own, n bytes of 0xFF in a type-12 NAL unit of
// n + 6 bytes, and the stream decodes.
TEST(FrameSkipPadding, FillerRecordsDecode) {
  H264ENC_REQUIRE_FFMPEG();
  const auto vFrames = h264enc_test::LavfiFrames(kFrameSkipBars, 1);
  ASSERT_EQ(vFrames.size(), 1u);
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(176, 144, 2000000);
  sExt.iPaddingFlag = 1;
  sExt.bEnableFrameSkip = false;
  h264enc_test::LoggedEncoder cEncoder;
  ASSERT_EQ(cEncoder->InitializeExt(&sExt), cmResultSuccess) << cEncoder.dump();
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  std::vector<uint8_t> vStream;
  int32_t iFillers = 0;
  for (int32_t i = 0; i < 8; ++i) {
    std::vector<uint8_t> vPic = vFrames[0];
    SInputPicture sPic{};
    sPic.iColorFormat = videoFormatI420;
    sPic.iStride[0] = 176;
    sPic.iStride[1] = sPic.iStride[2] = 88;
    sPic.pData[0] = vPic.data();
    sPic.pData[1] = vPic.data() + 176 * 144;
    sPic.pData[2] = sPic.pData[1] + 88 * 72;
    sPic.iPicWidth = 176;
    sPic.iPicHeight = 144;
    sPic.uiTimeStamp = i * 33;
    const int32_t iTotalBefore = cEncoder->Context()->pRivuSvcRc[0].iPaddingTotal;
    ASSERT_EQ(cEncoder->EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess) << i;
    const int32_t iOwed = cEncoder->Context()->pRivuSvcRc[0].iPaddingTotal - iTotalBefore;
    for (int32_t l = 0; l < pInfo->iLayerNum; ++l) {
      const SLayerOutputInfo& kLayer = pInfo->sLayerInfo[l];
      int32_t iBytes = 0;
      for (int32_t k = 0; k < kLayer.iNalCount; ++k) iBytes += kLayer.pNalLengthInByte[k];
      vStream.insert(vStream.end(), kLayer.pBsBuf, kLayer.pBsBuf + iBytes);
      if (kLayer.uiLayerType != 0 || kLayer.eFrameType == videoFrameTypeIDR) continue;
      ++iFillers;
      ASSERT_EQ(kLayer.iNalCount, 1);
      ASSERT_GT(iOwed, 0);
      ASSERT_EQ(iBytes, iOwed + 6);
      EXPECT_EQ(kLayer.pBsBuf[4], 0x0C);
      int32_t iFf = 0;
      for (int32_t k = 5; k < iBytes - 1; ++k) iFf += kLayer.pBsBuf[k] == 0xFF;
      EXPECT_EQ(iFf, iOwed);
      EXPECT_EQ(kLayer.pBsBuf[iBytes - 1], 0x80);
      EXPECT_EQ(kLayer.uiSpatialId + kLayer.uiTemporalId + kLayer.uiQualityId, 0);
    }
  }
  EXPECT_GT(iFillers, 0);
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
  EXPECT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_EQ(sDecoded.vYuv.size(), static_cast<size_t>(176 * 144 * 3 / 2 * 8));
}

// The wrapper's bitrate mode with frame skipping on: the CIF mandelbrot at
// 300 kbit/s and 15 fps over 150 pictures keeps the rate the wrapper gives
// the encoder (95 % of the caller's), no one-second window passes 1.5
// times the caller's rate, the coded pictures decode bit-exactly, and
// skips leave frame_num and POC continuous. After six seconds command 2
// halves the rate, which holds from two seconds later.
TEST(FrameSkipWrapper, CifMandelbrotKeepsItsRate) {
  H264ENC_REQUIRE_FFMPEG();
  constexpr int32_t kW = 352, kH = 288, kFrames = 150, kRate = 300000;
  const auto vFrames = h264enc_test::LavfiFrames(kFrameSkipMandelbrot, kFrames);
  ASSERT_EQ(vFrames.size(), static_cast<size_t>(kFrames));
  const LumoEncoderOps* pOps = lumo_encoder_ops();
  LumoEncoderParams sParams{};
  sParams.uiLayerCount = 1;
  sParams.uiThreadCount = 1;
  sParams.iUsageMode = 1;
  sParams.uiWidth = kW;
  sParams.uiHeight = kH;
  sParams.iBitrates[0] = kRate;
  sParams.dFrameRates[0] = 15.0;
  void* pHandle = nullptr;
  ASSERT_EQ(pOps->pfCreate(&pHandle, &sParams, nullptr), 0);
  SLumoEncoderContext* pWrapper = static_cast<SLumoEncoderContext*>(pHandle);
  CRivuH264SVCEncoder* pEncoder = static_cast<CRivuH264SVCEncoder*>(pWrapper->pEncoder.get());
  ASSERT_TRUE(pEncoder->Context()->pSvcParam->bEnableFrameSkip);
  std::vector<uint8_t> vOut(static_cast<size_t>(kW * kH * 4));
  std::vector<uint8_t> vStream, vRecon;
  std::vector<int32_t> vSizes;
  constexpr int32_t kChange = 90, kSettled = 120;
  for (int32_t i = 0; i < kFrames; ++i) {
    if (i == kChange) {
      int32_t iHalf = kRate / 2;
      pOps->pfControl(pHandle, 2, &iHalf);
    }
    std::vector<uint8_t> vPic = vFrames[static_cast<size_t>(i)];
    LumoPicture sPic{};
    sPic.iWidth = kW;
    sPic.iHeight = kH;
    sPic.iLumaStride = kW;
    sPic.pY = vPic.data();
    sPic.pU = vPic.data() + kW * kH;
    sPic.pV = sPic.pU + kW * kH / 4;
    int32_t iLength = 0;
    LumoFrameInfo sInfo{};
    pOps->pfEncode(pHandle, &sPic, vOut.data(), &iLength, &sInfo, static_cast<int32_t>(vOut.size()));
    vSizes.push_back(iLength);
    if (iLength <= 0) continue;
    vStream.insert(vStream.end(), vOut.begin(), vOut.begin() + iLength);
    FrameSkipAppendRecon(pEncoder->LastReconstructionForTest(0), kW, kH, &vRecon);
  }
  const int32_t iSkipped = static_cast<int32_t>(pWrapper->uiFramesSkipped);
  const int32_t iRecorded = pEncoder->Context()->pRivuSvcRc[0].iSkipFrameNum;
  const int32_t iEncoderRate = pEncoder->Context()->pSvcParam->sSpatialLayers[0].iSpatialBitrate;
  auto bits = [&](int32_t iFrom, int32_t iTo) {
    int64_t iSum = 0;
    for (int32_t k = iFrom; k < iTo; ++k) iSum += vSizes[static_cast<size_t>(k)];
    return static_cast<double>(iSum) * 8.0;
  };
  // The encoder's rate: 95 % of the caller's at create, the command's
  // full rate after it.
  const double dRatio = bits(0, kChange) / (kChange / 15.0) / (kRate * 0.95);
  const double dHalved = bits(kSettled, kFrames) / ((kFrames - kSettled) / 15.0) / iEncoderRate;
  double dWorst = 0.0;
  for (int32_t i = 0; i + 15 <= kFrames; ++i) {
    const double dLimit = i + 15 <= kChange ? kRate : (i >= kSettled ? kRate / 2 : 0.0);
    if (dLimit > 0.0) dWorst = std::max(dWorst, bits(i, i + 15) / dLimit);
  }
  std::printf("wrapper bitrate mode with skipping, CIF mandelbrot 300 kbit/s at 15 fps: %.3f of the encoder's rate "
              "(%d), %.3f of it after halving, worst second %.3f of the caller's rate, %d of %d pictures skipped (%d "
              "recorded)\n",
              dRatio, iEncoderRate, dHalved, dWorst, iSkipped, kFrames, iRecorded);
  pOps->pfClose(&pHandle);
  EXPECT_EQ(iEncoderRate, kRate / 2);
  EXPECT_GT(dRatio, 0.9);
  EXPECT_LT(dRatio, 1.1);
  EXPECT_GT(dHalved, 0.9);
  EXPECT_LT(dHalved, 1.1);
  EXPECT_LT(dWorst, 1.5);
  EXPECT_LT(iSkipped, kFrames / 3);
  EXPECT_GE(iRecorded, iSkipped);
  std::vector<int64_t> vFrameNum, vPoc;
  for (const h264enc_test::TracedUnit& kUnit : h264enc_test::TraceH264Headers(vStream)) {
    if (!kUnit.has("frame_num")) continue;
    vFrameNum.push_back(kUnit.get("frame_num"));
    vPoc.push_back(kUnit.get("pic_order_cnt_lsb"));
  }
  ASSERT_EQ(vFrameNum.size(), static_cast<size_t>(kFrames - iSkipped));
  for (size_t k = 1; k < vFrameNum.size(); ++k) {
    if (vFrameNum[k] == 0 && vPoc[k] == 0) continue;  // an IDR picture
    EXPECT_EQ(vFrameNum[k], vFrameNum[k - 1] + 1) << k;
    EXPECT_EQ(vPoc[k], vPoc[k - 1] + 2) << k;
  }
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == vRecon);
}

// A layered stream (two or three temporal layers, as the send chain codes
// them) that keeps below its rate skips no picture. Its base pictures are
// planned at more than one picture's share, so its skip buffer is above
// empty for most of each GOP: measured against empty, the buffer drained
// only at GOP ends, and a residue of a few per cent of a picture held
// there for half a second skipped pictures (1-2 in five seconds at these
// rates) of a stream 2-5 % below its target.
TEST(FrameSkipWrapper, LayeredStreamBelowItsRateSkipsNothing) {
  H264ENC_REQUIRE_FFMPEG();
  struct Case {
    int32_t iLayers;
    int32_t iRates[3];
  };
  const Case kCases[] = {{3, {200000, 200000, 400000}}, {3, {350000, 350000, 700000}}, {2, {500000, 1000000, 0}}};
  constexpr int32_t kW = 640, kH = 360, kFrames = 150;
  const auto vFrames = h264enc_test::LavfiFrames({"frame_skip_testsrc2_360p", "testsrc2=size=640x360:rate=30", kW, kH},
                                                 kFrames);
  ASSERT_EQ(vFrames.size(), static_cast<size_t>(kFrames));
  for (const Case& c : kCases) {
    LumoEncoderParams sParams = h264enc_test::OneLayerWrapperParams(kW, kH, 3, c.iRates[0], 30.0, 0);
    sParams.uiLayerCount = static_cast<uint8_t>(c.iLayers);
    int64_t iTarget = 0;
    for (int32_t i = 0; i < c.iLayers; ++i) {
      sParams.iBitrates[i] = c.iRates[i];
      sParams.dFrameRates[i] = 30.0 / (1 << (c.iLayers - 1 - i));
      iTarget += c.iRates[i];
    }
    h264enc_test::LumoTestHandle cHandle(sParams);
    ASSERT_TRUE(cHandle.ok());
    int32_t iSkipped = 0;
    int64_t iBytes = 0;
    for (int32_t i = 0; i < kFrames; ++i) {
      std::vector<uint8_t> vPic = vFrames[static_cast<size_t>(i)];
      const int32_t iLength = cHandle.Encode(vPic.data());
      iSkipped += iLength <= 0 ? 1 : 0;
      iBytes += std::max(iLength, 0);
    }
    const double dRate = static_cast<double>(iBytes) * 8.0 / (kFrames / 30.0);
    std::printf("%d layers at %lld bit/s: %.0f bit/s, %d skipped\n", c.iLayers, static_cast<long long>(iTarget), dRate,
                iSkipped);
    // The wrapper gives the encoder 95 % of the sum of the layers' rates.
    EXPECT_LT(dRate, 0.95 * static_cast<double>(iTarget)) << c.iLayers << " layers at " << iTarget;
    EXPECT_EQ(iSkipped, 0) << c.iLayers << " layers at " << iTarget;
  }
}

}  // namespace
