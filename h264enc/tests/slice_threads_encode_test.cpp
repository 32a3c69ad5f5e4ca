// Slices coded on the thread pool: the same bytes with four threads as
// with one (and from run to run), load-balanced fixed slices, size-limited
// slices through the wrapper, and the task manager's failure paths.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/encoder/RivuSliceThreading.h"
#include "h264enc/encoder/RivuTaskManage.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/FfmpegDecode.h"
#include "h264enc/tests/LavfiFixtures.h"
#include "h264enc/wrapper/LumoEncoder.h"
#include "h264enc/wrapper/LumoEncoderContext.h"

namespace {

using namespace RivuEnc;

// The picture is 11 x 9 = 99 macroblocks; the load-balancing test below relies on that total and
// on the row length of 11.
constexpr int32_t kSliceThreadsW = 176;
constexpr int32_t kSliceThreadsH = 144;

// The planes are not copied: the picture points into v, which must hold iW * iH * 3 / 2 bytes and
// outlive the encode call. For 176 x 144 the U plane starts at byte 25344 and the V plane at
// 31680.
SInputPicture SliceThreadsInput(std::vector<uint8_t>& v, int32_t iW, int32_t iH) {
  SInputPicture s{};
  s.iColorFormat = videoFormatI420;
  s.iStride[0] = iW;
  s.iStride[1] = s.iStride[2] = iW / 2;
  s.pData[0] = v.data();
  s.pData[1] = v.data() + iW * iH;
  s.pData[2] = s.pData[1] + iW * iH / 4;
  s.iPicWidth = iW;
  s.iPicHeight = iH;
  return s;
}

// The NAL units of one output record, start codes included.
std::vector<std::vector<uint8_t>> SliceThreadsNals(const SFrameOutputInfo& kInfo) {
  std::vector<std::vector<uint8_t>> v;
  for (int32_t i = 0; i < kInfo.iLayerNum; ++i) {
    const SLayerOutputInfo& kLayer = kInfo.sLayerInfo[i];
    // The units of a layer lie back to back in its buffer and just their lengths are recorded, so
    // p has to advance by each length in turn. It starts afresh for the next layer.
    const uint8_t* p = kLayer.pBsBuf;
    for (int32_t k = 0; k < kLayer.iNalCount; ++k) {
      v.emplace_back(p, p + kLayer.pNalLengthInByte[k]);
      p += kLayer.pNalLengthInByte[k];
    }
  }
  return v;
}

// Copies row by row to leave out the stride padding. The result is packed I420, Y then U then V,
// the same layout as the decoder's output, so whole pictures can be compared byte for byte.
std::vector<uint8_t> SliceThreadsRecon(const SEncPicture* pPic, int32_t iW, int32_t iH) {
  std::vector<uint8_t> v;
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t w = p == 0 ? iW : iW / 2;
    const int32_t h = p == 0 ? iH : iH / 2;
    for (int32_t y = 0; y < h; ++y) v.insert(v.end(), pPic->pPlanes[p] + y * pPic->iStrides[p], pPic->pPlanes[p] + y * pPic->iStrides[p] + w);
  }
  return v;
}

struct SliceThreadsRun {
  // Stays false on an early return, when the other members may hold part of a run. Tests assert it
  // before they look at the rest.
  bool bOk = false;
  std::vector<uint8_t> vStream;
  std::vector<uint8_t> vRecon;  // every picture's reconstruction
  // One entry per NAL unit over all frames, start code included. Parameter sets are counted as
  // well as slices.
  std::vector<size_t> vNalSizes;
};

// Codes the frames with the encoder object; `fnBetween` runs after each.
template <class TBetween>
SliceThreadsRun SliceThreadsEncode(const SEncoderExtParam& kExt, std::vector<std::vector<uint8_t>>& vFrames, int32_t iW,
                                   int32_t iH, TBetween fnBetween) {
  SliceThreadsRun sRun;
  CRivuH264SVCEncoder cEncoder;
  if (cEncoder.InitializeExt(&kExt) != cmResultSuccess) return sRun;
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  for (size_t i = 0; i < vFrames.size(); ++i) {
    SInputPicture sPic = SliceThreadsInput(vFrames[i], iW, iH);
    // A frame without output counts as a failure too. Accepting it would add a reconstruction with
    // no coded picture to match, and the comparison with the decoded pictures would no longer line
    // up.
    if (cEncoder.EncodeFrame(&sPic, pInfo.get(), 0) != cmResultSuccess || pInfo->iLayerNum == 0) return sRun;
    for (const std::vector<uint8_t>& vNal : SliceThreadsNals(*pInfo)) {
      sRun.vStream.insert(sRun.vStream.end(), vNal.begin(), vNal.end());
      sRun.vNalSizes.push_back(vNal.size());
    }
    // Taken before the next frame is coded, so that each appended reconstruction belongs to the
    // units appended just above.
    const std::vector<uint8_t> vRecon = SliceThreadsRecon(cEncoder.LastReconstructionForTest(0), iW, iH);
    sRun.vRecon.insert(sRun.vRecon.end(), vRecon.begin(), vRecon.end());
    // The callback comes after the output and the reconstruction were copied. What it changes in
    // the context can therefore affect later pictures, but not the data already collected for this
    // one.
    fnBetween(cEncoder.Context(), static_cast<int32_t>(i));
  }
  sRun.bOk = true;
  return sRun;
}

SEncoderExtParam SliceThreadsParams(int32_t iThreads, uint32_t uiSliceMode, bool bCabac) {
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kSliceThreadsW, kSliceThreadsH, 500000);
  // Without rate control the layer QP set below stays in charge, so a test can choose how large
  // the coded macroblocks get.
  sExt.iRCMode = RC_OFF_MODE;
  sExt.uiIntraPeriod = 0;
  sExt.iMultipleThreadIdc = static_cast<uint16_t>(iThreads);
  // Set explicitly: with idc 0 more than one thread turns it into 2.
  sExt.iLoopFilterDisableIdc = 2;
  // Load balancing moves slice boundaries by measured coding times, which differ from run to run.
  // It has to be off where the bytes of two runs are compared.
  sExt.bLoadBalancing = false;
  sExt.iEntropyCodingFlag = bCabac ? 1 : 0;
  SSpatialLayerParam& sLayer = sExt.sSpatialLayers[0];
  // The Baseline profile does not allow CABAC, so these runs need at least Main.
  if (bCabac) sLayer.uiProfileIdc = PRO_MAIN;
  sLayer.iLayerQp = 26;
  sLayer.sSliceArgument.uiSliceMode = uiSliceMode;
  sLayer.sSliceArgument.uiSliceNum = 4;
  return sExt;
}

std::vector<std::vector<uint8_t>> SliceThreadsFrames(int32_t iCount) {
  // The size in the source string has to agree with the two constants, as it is not built from
  // them. Callers check the number of frames they get back.
  std::vector<std::vector<uint8_t>> v = h264enc_test::LavfiFrames(
      {"slice_threads_qcif", "testsrc2=size=176x144:rate=10", kSliceThreadsW, kSliceThreadsH}, iCount);
  return v;
}

void SliceThreadsNothingBetween(SRivuEncoderContext*, int32_t) {}

class SliceThreadStreams : public ::testing::TestWithParam<bool> {};

TEST_P(SliceThreadStreams, FourThreadsGiveTheBytesOfOne) {
  const bool bCabac = GetParam();
  std::vector<std::vector<uint8_t>> vFrames = SliceThreadsFrames(3);
  ASSERT_EQ(vFrames.size(), 3u);
  const SliceThreadsRun sOne = SliceThreadsEncode(SliceThreadsParams(1, SM_FIXEDSLCNUM_SLICE, bCabac), vFrames,
                                                  kSliceThreadsW, kSliceThreadsH, &SliceThreadsNothingBetween);
  ASSERT_TRUE(sOne.bOk);
  // Threads finish in a different order from run to run, so the four-thread encode is repeated and
  // each result is held against the single-thread stream.
  for (int32_t iRun = 0; iRun < 2; ++iRun) {
    const SliceThreadsRun sFour = SliceThreadsEncode(SliceThreadsParams(4, SM_FIXEDSLCNUM_SLICE, bCabac), vFrames,
                                                     kSliceThreadsW, kSliceThreadsH, &SliceThreadsNothingBetween);
    ASSERT_TRUE(sFour.bOk);
    EXPECT_TRUE(sFour.vStream == sOne.vStream) << "run " << iRun;
  }
  // Decoding the single-thread stream is enough, because the four-thread streams were just
  // compared with it byte for byte.
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(sOne.vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == sOne.vRecon);
}

// The parameter is the CABAC switch: false runs as "cavlc" and true as "cabac".
INSTANTIATE_TEST_SUITE_P(Entropy, SliceThreadStreams, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& kInfo) { return kInfo.param ? "cabac" : "cavlc"; });

// Fixed slices with load balancing on four threads (the wrapper turns it
// off): uneven coding times move the boundaries, the neighbour data
// follows, and every picture still decodes to the reconstruction.
TEST(SliceThreadBalancing, UnevenTimesMoveBoundariesAndStreamStaysExact) {
  std::vector<std::vector<uint8_t>> vFrames = SliceThreadsFrames(4);
  ASSERT_EQ(vFrames.size(), 4u);
  SEncoderExtParam sExt = SliceThreadsParams(4, SM_FIXEDSLCNUM_SLICE, false);
  sExt.bLoadBalancing = true;
  std::vector<int32_t> vCountsAfter;
  // The callback for frame n runs after that frame was coded. Times planted after frame 1 thus
  // shape the layout of frame 2, and the counts are read once frame 2 is done.
  const SliceThreadsRun sRun = SliceThreadsEncode(
      sExt, vFrames, kSliceThreadsW, kSliceThreadsH, [&](SRivuEncoderContext* pCtx, int32_t iFrame) {
        SCodingLayer* pLayer = pCtx->ppDqLayerList[0];
        // The measured times of the first picture would move the layout
        // by chance: none counts.
        if (iFrame == 0) {
          for (int32_t i = 0; i < 4; ++i) pLayer->ppSliceInLayer[i]->uiSliceConsumeTime = 0;
        }
        if (iFrame == 1) {
          // Measured times of a slow last slice.
          const uint32_t kTimes[4] = {100, 100, 100, 700};
          for (int32_t i = 0; i < 4; ++i) pLayer->ppSliceInLayer[i]->uiSliceConsumeTime = kTimes[i];
          // The shares are stored apart from the times, so they have to be computed again from the
          // planted values. For slices of equal size the last one would get (1/700) / (3/100 +
          // 1/700), about 4.5 percent. That is less than half of one of the nine rows, so the
          // minimum of one row applies.
          ComputeSliceSpeedShares(pLayer);
        }
        // The counts are copied out here because the encoder, and the layer with it, is gone once
        // SliceThreadsEncode returns.
        if (iFrame == 2) vCountsAfter.assign(pLayer->pCountMbNumInSlice, pLayer->pCountMbNumInSlice + 4);
      });
  ASSERT_TRUE(sRun.bOk);
  // The slow last slice is left one row, the least a slice keeps.
  ASSERT_EQ(vCountsAfter.size(), 4u);
  // The layout may move, but it still has to cover all 99 macroblocks of the picture.
  EXPECT_EQ(vCountsAfter[0] + vCountsAfter[1] + vCountsAfter[2] + vCountsAfter[3], 99);
  EXPECT_EQ(vCountsAfter[3], 11);
  // This stream is not held against a single-thread one, since its slice layout is its own. What
  // counts is that it decodes to what the encoder reconstructed.
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(sRun.vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == sRun.vRecon);
}

// Size-limited slices with the wrapper's settings for slice size 1196
// (the constraint becomes 1156), on one and on four threads. (The wrapper
// itself turns more than one thread into fixed slices.)
// The noisy fixture makes a partition's last macroblock large enough to
// push the slice past its size by itself: it must close the slice too.
class SliceThreadSizeLimited : public ::testing::TestWithParam<std::tuple<int32_t, bool, bool>> {};

TEST_P(SliceThreadSizeLimited, EveryNalFitsAndEveryFrameDecodesExactly) {
  constexpr int32_t kW = 352;
  constexpr int32_t kH = 288;
  const int32_t iThreads = std::get<0>(GetParam());
  const bool bCabac = std::get<1>(GetParam());
  const bool bNoisy = std::get<2>(GetParam());
  const h264enc_test::LavfiPicture kSource =
      bNoisy ? h264enc_test::LavfiPicture{"slice_threads_cif_noise", "testsrc2=size=352x288:rate=10,noise=alls=60:allf=t",
                                          kW, kH}
             : h264enc_test::LavfiPicture{"slice_threads_cif", "mandelbrot=size=352x288:rate=10", kW, kH};
  std::vector<std::vector<uint8_t>> vFrames = h264enc_test::LavfiFrames(kSource, 3);
  ASSERT_EQ(vFrames.size(), 3u);
  // Built from the camera parameters directly, because SliceThreadsParams is fixed to the 176 x
  // 144 picture.
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kW, kH, 500000);
  sExt.iRCMode = RC_OFF_MODE;
  sExt.uiIntraPeriod = 0;
  sExt.iMultipleThreadIdc = static_cast<uint16_t>(iThreads);
  sExt.bLoadBalancing = false;
  sExt.iEntropyCodingFlag = bCabac ? 1 : 0;
  sExt.uiMaxNalSize = 1196;
  if (bCabac) sExt.sSpatialLayers[0].uiProfileIdc = PRO_MAIN;
  sExt.sSpatialLayers[0].iLayerQp = 20;
  sExt.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
  sExt.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 1196;
  // The runs with one and four threads are not compared with each other: partitions end slices at
  // places where a single thread would go on. Each stream is checked against its own
  // reconstruction.
  const SliceThreadsRun sRun = SliceThreadsEncode(sExt, vFrames, kW, kH, &SliceThreadsNothingBetween);
  ASSERT_TRUE(sRun.bOk);
  // The sizes include the start codes, so the limit holds for the whole unit as written to the
  // stream and not just for its payload.
  EXPECT_LE(*std::max_element(sRun.vNalSizes.begin(), sRun.vNalSizes.end()), 1196u);
  // More than 12 units over three pictures shows that the size limit really split them. With one
  // slice per picture the limit would hardly be put to the test.
  EXPECT_GT(sRun.vNalSizes.size(), 3u * 4);
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(sRun.vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == sRun.vRecon);
}

// Two values for each of three parameters make eight cases, with names such as
// threads4_cabac_noise. The test framework needs these names to be unique and free of spaces and
// dashes.
INSTANTIATE_TEST_SUITE_P(Threads, SliceThreadSizeLimited,
                         ::testing::Combine(::testing::Values(1, 4), ::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int32_t, bool, bool>>& kInfo) {
                           return "threads" + std::to_string(std::get<0>(kInfo.param)) +
                                  (std::get<1>(kInfo.param) ? "_cabac" : "_cavlc") +
                                  (std::get<2>(kInfo.param) ? "_noise" : "_mandelbrot");
                         });

TEST(SliceThreadSizeLimitedWrapper, SliceMode1KeepsEveryNalWithinTheSliceSize) {
  constexpr int32_t kW = 352;
  constexpr int32_t kH = 288;
  std::vector<std::vector<uint8_t>> vFrames =
      h264enc_test::LavfiFrames({"slice_threads_cif", "mandelbrot=size=352x288:rate=10", kW, kH}, 3);
  ASSERT_EQ(vFrames.size(), 3u);
  const LumoEncoderOps* pOps = lumo_encoder_ops();
  LumoEncoderParams sParams{};
  sParams.uiLayerCount = 1;
  sParams.uiThreadCount = 1;
  sParams.iUsageMode = 1;
  sParams.uiWidth = kW;
  sParams.uiHeight = kH;
  sParams.iBitrates[0] = 20;  // fixed QP 20
  sParams.dFrameRates[0] = 10.0;
  sParams.iIntraPeriod = 0;
  sParams.iSliceMode = 1;
  sParams.iSliceSize = 1196;
  void* pHandle = nullptr;
  ASSERT_EQ(pOps->pfCreate(&pHandle, &sParams, nullptr), 0);
  // The handle is the wrapper's own context. It is opened up here because pfEncode reports just
  // the total length, while the test needs the bounds of the single NAL units from sOutput.
  auto* pCtx = static_cast<SLumoEncoderContext*>(pHandle);
  std::vector<uint8_t> vOutput(static_cast<size_t>(kW * kH * 4));
  std::vector<uint8_t> vStream;
  size_t uiSlices = 0;
  for (std::vector<uint8_t>& vFrame : vFrames) {
    LumoPicture sPic{};
    sPic.iWidth = kW;
    sPic.iHeight = kH;
    sPic.iLumaStride = kW;
    sPic.pY = vFrame.data();
    sPic.pU = vFrame.data() + kW * kH;
    // The V plane follows Y and a quarter-size U plane: 101376 x 5 / 4 = 126720.
    sPic.pV = vFrame.data() + kW * kH * 5 / 4;
    // Starts at -1 so that a call that never sets the length fails the check below. Success is
    // judged by this length and not by a return value.
    int32_t iLength = -1;
    LumoFrameInfo sInfo{};
    pOps->pfEncode(pHandle, &sPic, vOutput.data(), &iLength, &sInfo, static_cast<int32_t>(vOutput.size()));
    ASSERT_GT(iLength, 0);
    vStream.insert(vStream.end(), vOutput.begin(), vOutput.begin() + iLength);
    for (const std::vector<uint8_t>& vNal : SliceThreadsNals(pCtx->sOutput)) {
      EXPECT_LE(vNal.size(), 1196u);
      // Byte 4 is the NAL header, right after a four-byte start code, and its low five bits are
      // the unit type. For example 0x65 & 0x1F = 5, an IDR slice. Parameter sets are held to the
      // size limit but not counted as slices.
      const int32_t iType = vNal[4] & 0x1F;
      if (iType == NAL_UNIT_CODED_SLICE || iType == NAL_UNIT_CODED_SLICE_IDR) ++uiSlices;
    }
  }
  // Closed once the last frame's units have been read, because pCtx points to the same context as
  // the handle.
  pOps->pfClose(&pHandle);
  // More than six slices in three pictures means more than two per picture on average, so slice
  // mode 1 did divide them.
  EXPECT_GT(uiSlices, 3u * 2);
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
}

// Noise at a low QP: single macroblocks pass the constraint, stay whole in
// a slice of their own, and the stream still decodes to the reconstruction.
class SliceThreadBigMacroblock : public ::testing::TestWithParam<std::tuple<int32_t, bool>> {};

TEST_P(SliceThreadBigMacroblock, StaysWholeAndDecodesExactly) {
  const int32_t iThreads = std::get<0>(GetParam());
  const bool bCabac = std::get<1>(GetParam());
  std::vector<std::vector<uint8_t>> vFrames(2, std::vector<uint8_t>(kSliceThreadsW * kSliceThreadsH * 3 / 2));
  // A fixed seed gives the same noise in every run, so the size check below does not depend on
  // chance.
  std::mt19937 cRandom(7);
  for (std::vector<uint8_t>& v : vFrames) {
    for (uint8_t& b : v) b = static_cast<uint8_t>(cRandom());
  }
  SEncoderExtParam sExt = SliceThreadsParams(iThreads, SM_SIZELIMITED_SLICE, bCabac);
  // Replaces the QP of 26 from SliceThreadsParams. So fine a quantizer keeps nearly all of the
  // noise, which makes the macroblocks very large.
  sExt.sSpatialLayers[0].iLayerQp = 2;
  sExt.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 420;  // 400 after the header allowance
  const SliceThreadsRun sRun =
      SliceThreadsEncode(sExt, vFrames, kSliceThreadsW, kSliceThreadsH, &SliceThreadsNothingBetween);
  ASSERT_TRUE(sRun.bOk);
  // Here a unit above the limit is required. It proves that an oversized macroblock did occur;
  // without one the test would pass without reaching its case. A macroblock cannot be divided
  // between slices, so the limit has to give way.
  EXPECT_GT(*std::max_element(sRun.vNalSizes.begin(), sRun.vNalSizes.end()), 420u);
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(sRun.vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_TRUE(sDecoded.vYuv == sRun.vRecon);
}

INSTANTIATE_TEST_SUITE_P(ThreadsEntropy, SliceThreadBigMacroblock,
                         ::testing::Combine(::testing::Values(1, 4), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<int32_t, bool>>& kInfo) {
                           return "threads" + std::to_string(std::get<0>(kInfo.param)) +
                                  (std::get<1>(kInfo.param) ? "_cabac" : "_cavlc");
                         });

// A manager whose hand-over to the pool refuses the second task.
class SliceThreadRefusingManager : public CRivuTaskManageBase {
 protected:
  int32_t QueueTask(RivuCommon::IRivuTask* pTask) override {
    // The count goes up on every call. The second returns -1 without reaching the base class, so
    // that task is never queued; the first and any later ones pass through as usual.
    return ++m_iCalls == 2 ? -1 : CRivuTaskManageBase::QueueTask(pTask);
  }

 private:
  int32_t m_iCalls = 0;
};

class SliceThreadTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two threads and two slices are the smallest setup with more than one slice task at a time.
    SEncoderExtParam sExt = SliceThreadsParams(2, SM_FIXEDSLCNUM_SLICE, false);
    sExt.sSpatialLayers[0].sSliceArgument.uiSliceNum = 2;
    ASSERT_EQ(m_cEncoder.InitializeExt(&sExt), cmResultSuccess);
    m_pCtx = m_cEncoder.Context();
    ASSERT_NE(m_pCtx->pTaskManage, nullptr);
    // The tests drive the task manager directly, without EncodeFrame, so the current layer has to
    // be set by hand before PrepareLayer and RunTasks.
    m_pCtx->pCurDqLayer = m_pCtx->ppDqLayerList[0];
  }
  bool SlotsFree() const {
    const SSliceThreading* pSmt = m_pCtx->pSliceThreading;
    return std::none_of(std::begin(pSmt->bThreadSlotUsed), std::end(pSmt->bThreadSlotUsed), [](bool b) { return b; });
  }
  CRivuH264SVCEncoder m_cEncoder;
  // Borrowed from m_cEncoder, which owns the context and has to stay alive while a test uses it.
  SRivuEncoderContext* m_pCtx = nullptr;
};

TEST_F(SliceThreadTasks, FailingInitTaskReleasesItsSlotAndFailsTheFrame) {
  SCodingLayer* pLayer = m_pCtx->pCurDqLayer;
  // Kept so that the array can be put back after the run: the same encoder codes a frame further
  // down.
  int32_t* pFirst = pLayer->pFirstMbIdxOfSlice;
  pLayer->pFirstMbIdxOfSlice = nullptr;  // the slice range step fails after the slot was claimed
  m_pCtx->pTaskManage->PrepareLayer(0);
  // RunTasks returns 0 although the task failed, since queueing and waiting went well. The failure
  // of a task shows up in iEncoderError.
  EXPECT_EQ(m_pCtx->pTaskManage->RunTasks(RIVU_TASK_SLICE_CODING), 0);
  pLayer->pFirstMbIdxOfSlice = pFirst;
  // The field collects error bits, so the bit is masked out; other bits may be set beside it.
  EXPECT_EQ(m_pCtx->iEncoderError & ENC_RETURN_UNEXPECTED, ENC_RETURN_UNEXPECTED);
  // A slot claimed before the failing step has to be given back, or each failed task would leave
  // one less for later slices.
  EXPECT_TRUE(SlotsFree());
  // No free slot at all: recorded as well, and the frame fails.
  std::fill(std::begin(m_pCtx->pSliceThreading->bThreadSlotUsed), std::end(m_pCtx->pSliceThreading->bThreadSlotUsed),
            true);
  std::vector<std::vector<uint8_t>> vFrames = SliceThreadsFrames(1);
  ASSERT_EQ(vFrames.size(), 1u);
  SInputPicture sPic = SliceThreadsInput(vFrames[0], kSliceThreadsW, kSliceThreadsH);
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  // The return value is not looked at; the refusal is judged by the output record, which must show
  // no layers and no bytes.
  m_cEncoder.EncodeFrame(&sPic, pInfo.get(), 0);
  EXPECT_EQ(pInfo->iLayerNum, 0);
  EXPECT_EQ(pInfo->iFrameSizeInBytes, 0);
}

TEST_F(SliceThreadTasks, RefusedQueueingEndsTheRunWithAnError) {
  // A second manager on the same context, beside the one that the encoder made for itself.
  auto pManager = std::make_unique<SliceThreadRefusingManager>();
  ASSERT_EQ(pManager->Init(m_pCtx), 0);
  pManager->PrepareLayer(0);
  // One task never reaches the pool, so nothing will ever report it as finished. RunTasks must not
  // wait for it, and running it on another thread lets the test check that it returns within ten
  // seconds.
  std::future<int32_t> cRun =
      std::async(std::launch::async, [&] { return pManager->RunTasks(RIVU_TASK_MB_MAP_UPDATE); });
  ASSERT_EQ(cRun.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Unlike a task that fails while it runs, a refused hand-over is also reported by the return
  // value of RunTasks. The context records it as well.
  EXPECT_EQ(cRun.get(), ENC_RETURN_UNEXPECTED);
  EXPECT_EQ(m_pCtx->iEncoderError & ENC_RETURN_UNEXPECTED, ENC_RETURN_UNEXPECTED);
}

}  // namespace
