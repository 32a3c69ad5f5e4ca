/*
 * Encodes generated test pictures with CABAC on, once through the wrapper and once through the
 * encoder object, and checks that ffmpeg decodes each stream to exactly the pictures the encoder
 * reconstructed. Both paths fill a CabacRun in coding order: the bytes of a frame first, then its
 * reconstruction, which has to be read before the next frame is encoded because it comes from the
 * encoder's current state. The comparison then cuts both sides into frames of equal size. Two more
 * tests read the headers back from a trace and drive the writer into the end of a shortened
 * buffer.
 */
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "h264enc/encoder/RivuDeblocking.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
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

// The size written in each graph has to agree with the iWidth and iHeight of the cases that use
// it, because all plane offsets and row counts are computed from the case.
constexpr const char* kCabacTestsrc = "testsrc2=size=176x144:rate=25";
constexpr const char* kCabacMandelbrot = "mandelbrot=size=352x288:rate=25";
// The t flag makes the noise change from frame to frame, so P pictures cannot predict it from the
// reference and keep plenty of residual to code.
constexpr const char* kCabacNoise = "testsrc2=size=176x144:rate=25,noise=alls=60:allf=t";
constexpr const char* kCabacBars = "smptebars=size=176x144:rate=25";

// What a decoder must rebuild for the picture just coded: our
// reconstruction, deblocked on a copy when the picture is not a reference
// (the encoder leaves those unfiltered).
void AppendCabacRecon(const CRivuH264SVCEncoder* pEncoder, int32_t iWidth, int32_t iHeight,
                      std::vector<uint8_t>* pOut) {
  SRivuEncoderContext* pCtx = const_cast<CRivuH264SVCEncoder*>(pEncoder)->Context();
  const SEncPicture* pPic = pEncoder->LastReconstructionForTest(0);
  // Whole rows including the stride padding are copied, so the encoder's own strides stay valid on
  // the copy and the loop filter can run on it without touching the encoder's picture.
  std::vector<uint8_t> vCopy[3];
  uint8_t* pPlanes[3];
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t iRows = p == 0 ? iHeight : iHeight / 2;
    vCopy[p].assign(pPic->pPlanes[p], pPic->pPlanes[p] + static_cast<size_t>(iRows) * pPic->iStrides[p]);
    pPlanes[p] = vCopy[p].data();
  }
  // A loop filter idc of 1 means the stream tells the decoder not to filter, so the copy then
  // stays as it is. Reference pictures were already filtered inside the encoder, and filtering
  // them again here would break the comparison.
  if (pCtx->eNalPriority == NRI_PRI_LOWEST && pCtx->ppDqLayerList[0]->iLoopFilterDisableIdc != 1) {
    RivuLoopFilterPlanesForTest(pCtx->ppDqLayerList[0], pCtx->pFuncList, pPlanes, pPic->iStrides);
  }
  // Only the visible width of each row goes out, as the decoder's output has no stride padding. A
  // 176x144 picture adds 25344 + 2 * 6336 = 38016 bytes.
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t iW = p == 0 ? iWidth : iWidth / 2;
    const int32_t iH = p == 0 ? iHeight : iHeight / 2;
    for (int32_t y = 0; y < iH; ++y) {
      const uint8_t* pRow = pPlanes[p] + y * pPic->iStrides[p];
      pOut->insert(pOut->end(), pRow, pRow + iW);
    }
  }
}

struct CabacRun {
  // Set by EncodeCabacSlices alone; the wrapper tests leave it false and assert on each frame's
  // length instead.
  bool bOk = false;
  std::vector<uint8_t> vStream;
  std::vector<uint8_t> vRecon;
  // Has to equal the number of pictures in vRecon, since the comparison divides by it to get the
  // frame size.
  int32_t iFrames = 0;
};

// Every frame decodes strictly, to exactly what the encoder reconstructed.
void ExpectCabacBitExact(const CabacRun& kRun) {
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(kRun.vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  // Has to hold before the loop below, because std::equal gets no end for the decoded side and
  // would read past a shorter one. It also catches a frame that was reconstructed but is absent
  // from the stream.
  ASSERT_EQ(sDecoded.vYuv.size(), kRun.vRecon.size());
  const size_t uiFrame = kRun.vRecon.size() / static_cast<size_t>(kRun.iFrames);
  for (int32_t i = 0; i < kRun.iFrames; ++i) {
    // One check per frame that does not stop the test, so the log lists each picture that differs.
    // The lowest index is the place to look first, as later pictures may only inherit the error
    // through prediction.
    EXPECT_TRUE(std::equal(kRun.vRecon.begin() + uiFrame * i, kRun.vRecon.begin() + uiFrame * (i + 1),
                           sDecoded.vYuv.begin() + uiFrame * i))
        << "frame " << i;
  }
}

// An I420 frame of the encoder object's input.
SInputPicture CabacInputPicture(std::vector<uint8_t>& vFrame, int32_t iWidth, int32_t iHeight) {
  // The result points into vFrame and owns nothing, so vFrame has to stay alive and unmoved until
  // the encode call returns. For 176x144 the Cb plane starts at 25344 and the Cr plane at 25344 +
  // 6336 = 31680.
  SInputPicture sPic{};
  sPic.iColorFormat = videoFormatI420;
  sPic.iStride[0] = iWidth;
  sPic.iStride[1] = sPic.iStride[2] = iWidth / 2;
  sPic.pData[0] = vFrame.data();
  sPic.pData[1] = vFrame.data() + iWidth * iHeight;
  sPic.pData[2] = sPic.pData[1] + iWidth * iHeight / 4;
  sPic.iPicWidth = iWidth;
  sPic.iPicHeight = iHeight;
  return sPic;
}

// ---- through the wrapper -------------------------------------------------

struct CabacWrapperCase {
  const char* pName;
  const char* pGraph;
  int32_t iWidth, iHeight, iFrames;
  int32_t iBitrate;  // 0..51: fixed QP
  int32_t iIntraPeriod;
  uint8_t uiTemporalLayers;
};

// A wrapper handle with the CABAC flag set; frames go in one after another.
class CabacWrapper {
 public:
  // Params is static, so the initialiser list can call it before any member has been set up.
  explicit CabacWrapper(const CabacWrapperCase& kCase)
      : m_cHandle(Params(kCase)), m_iWidth(kCase.iWidth), m_iHeight(kCase.iHeight) {}
  bool ok() const { return m_cHandle.ok(); }
  CRivuH264SVCEncoder* encoder() { return m_cHandle.encoder(); }
  // Encodes one picture; its bytes join pRun's stream and, when it gave
  // any, its reconstruction pRun's pictures. The frame's length.
  int32_t Encode(std::vector<uint8_t>& vI420, CabacRun* pRun) {
    // A length of 0 or less leaves the run untouched, so stream, reconstruction and frame count
    // stay in step even when a frame fails. The caller gets the length and decides whether that is
    // an error.
    const int32_t iLength = m_cHandle.Encode(vI420.data());
    if (iLength > 0) {
      pRun->vStream.insert(pRun->vStream.end(), m_cHandle.output(), m_cHandle.output() + iLength);
      AppendCabacRecon(encoder(), m_iWidth, m_iHeight, &pRun->vRecon);
      ++pRun->iFrames;
    }
    return iLength;
  }

 private:
  static LumoEncoderParams Params(const CabacWrapperCase& kCase) {
    LumoEncoderParams sParams{};
    sParams.uiLayerCount = kCase.uiTemporalLayers;
    sParams.uiThreadCount = 1;
    sParams.iUsageMode = 1;
    sParams.uiWidth = static_cast<uint16_t>(kCase.iWidth);
    sParams.uiHeight = static_cast<uint16_t>(kCase.iHeight);
    // Layer i runs at 25 / 2^(N - 1 - i) frames per second.
    for (int32_t i = 0; i < kCase.uiTemporalLayers; ++i) {
      // The same value goes to every layer, so a fixed QP case runs all its layers at one QP. With
      // three layers the rates come out as 25 / 4 = 6.25, 25 / 2 = 12.5 and 25.
      sParams.iBitrates[i] = kCase.iBitrate;
      sParams.dFrameRates[i] = 25.0 / (1 << (kCase.uiTemporalLayers - 1 - i));
    }
    sParams.uiCabac = 1;
    sParams.iIntraPeriod = kCase.iIntraPeriod;
    return sParams;
  }

  h264enc_test::LumoTestHandle m_cHandle;
  int32_t m_iWidth;
  int32_t m_iHeight;
};

// The fixed QPs include both ends of the range, 0 and 51; values above 51, such as 200000, are
// bitrates and bring in rate control. An intra period of 1 gives streams without P pictures. The
// names become GoogleTest parameter names, so they have to be unique and use only letters, digits
// and underscores.
const CabacWrapperCase kCabacWrapperCases[] = {
    {"testsrc2_qp0", kCabacTestsrc, 176, 144, 4, 0, 30, 1},
    {"testsrc2_qp12_gop4", kCabacTestsrc, 176, 144, 8, 12, 30, 3},
    {"testsrc2_qp26_idr_every_frame", kCabacTestsrc, 176, 144, 3, 26, 1, 1},
    {"testsrc2_qp40_gop2", kCabacTestsrc, 176, 144, 6, 40, 30, 2},
    {"testsrc2_qp51", kCabacTestsrc, 176, 144, 4, 51, 30, 1},
    {"testsrc2_bitrate_gop4", kCabacTestsrc, 176, 144, 8, 200000, 30, 3},
    {"mandelbrot_qp26", kCabacMandelbrot, 352, 288, 4, 26, 30, 1},
    {"mandelbrot_bitrate_gop2", kCabacMandelbrot, 352, 288, 4, 400000, 30, 2},
    {"noise_qp12", kCabacNoise, 176, 144, 4, 12, 30, 1},
    {"noise_bitrate_idr_every_frame", kCabacNoise, 176, 144, 3, 300000, 1, 1},
    {"smptebars_qp26_gop2", kCabacBars, 176, 144, 4, 26, 30, 2},
    {"smptebars_qp40", kCabacBars, 176, 144, 4, 40, 1, 1},
};

class CabacWrapperStream : public ::testing::TestWithParam<CabacWrapperCase> {};

TEST_P(CabacWrapperStream, DecodesBitExactly) {
  const CabacWrapperCase& kCase = GetParam();
  H264ENC_REQUIRE_FFMPEG();
  std::vector<std::vector<uint8_t>> vFrames =
      h264enc_test::LavfiFrames({kCase.pName, kCase.pGraph, kCase.iWidth, kCase.iHeight}, kCase.iFrames);
  ASSERT_FALSE(vFrames.empty());
  CabacWrapper cWrapper(kCase);
  ASSERT_TRUE(cWrapper.ok());
  // Without this check a flag lost on its way through the wrapper would go unnoticed: a CAVLC
  // stream decodes just as exactly, and the test would pass without coding a single CABAC bin.
  ASSERT_EQ(cWrapper.encoder()->Context()->pSvcParam->iEntropyCodingFlag, 1);
  CabacRun sRun;
  // Each frame has to give bytes, in the bitrate cases too, so a picture dropped by rate control
  // fails here. The count printed is the index of the failing frame, because Encode counts only
  // frames that gave output.
  for (std::vector<uint8_t>& vFrame : vFrames) ASSERT_GT(cWrapper.Encode(vFrame, &sRun), 0) << sRun.iFrames;
  ExpectCabacBitExact(sRun);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CabacWrapperStream, ::testing::ValuesIn(kCabacWrapperCases),
                         [](const ::testing::TestParamInfo<CabacWrapperCase>& kInfo) { return kInfo.param.pName; });

// ---- through the encoder object: slices -----------------------------------

struct CabacSliceCase {
  const char* pName;
  const char* pGraph;
  int32_t iWidth, iHeight, iFrames;
  uint32_t uiSliceMode;
  int32_t iComplexity;
  // 0 filters all edges, 1 turns the loop filter off and 2 leaves the edges between slices
  // unfiltered.
  int32_t iLoopFilterIdc;
  // Set on every slice record before each frame: the encoder itself always
  // signals 0, so the table of idc 1 is checked only this way.
  int32_t iCabacInitIdc = 0;
};

// GoogleTest's fatal assertions need a function returning void, so this one reports failure
// through the run: any early return leaves bOk false, and the caller has to check it before
// comparing anything.
CabacRun EncodeCabacSlices(const CabacSliceCase& kCase) {
  CabacRun sRun;
  std::vector<std::vector<uint8_t>> vFrames =
      h264enc_test::LavfiFrames({kCase.pName, kCase.pGraph, kCase.iWidth, kCase.iHeight}, kCase.iFrames);
  if (vFrames.empty()) return sRun;
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kCase.iWidth, kCase.iHeight, 500000);
  sExt.iRCMode = RC_OFF_MODE;
  sExt.iEntropyCodingFlag = 1;
  sExt.iComplexityMode = kCase.iComplexity;
  sExt.iLoopFilterDisableIdc = kCase.iLoopFilterIdc;
  SSpatialLayerParam& sLayer = sExt.sSpatialLayers[0];
  sLayer.uiProfileIdc = PRO_HIGH;
  sLayer.iLayerQp = 24;
  sLayer.sSliceArgument.uiSliceMode = kCase.uiSliceMode;
  sLayer.sSliceArgument.uiSliceNum = 3;
  CRivuH264SVCEncoder cEncoder;
  if (cEncoder.InitializeExt(&sExt) != cmResultSuccess) return sRun;
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  for (std::vector<uint8_t>& vFrame : vFrames) {
    SInputPicture sPic = CabacInputPicture(vFrame, kCase.iWidth, kCase.iHeight);
    const SSliceThreadInfo& kSlices = cEncoder.Context()->ppDqLayerList[0]->sSliceThreadInfo[0];
    for (int32_t i = 0; i < kSlices.iMaxSliceNum; ++i) kSlices.pSliceBuffer[i].iCabacInitIdc = kCase.iCabacInitIdc;
    if (cEncoder.EncodeFrame(&sPic, pInfo.get(), 0) != cmResultSuccess) return sRun;
    for (int32_t l = 0; l < pInfo->iLayerNum; ++l) {
      const SLayerOutputInfo& kLayer = pInfo->sLayerInfo[l];
      int32_t iBytes = 0;
      // The NAL units of a layer lie one after another from pBsBuf on, so the sum of their lengths
      // is the size of the layer.
      for (int32_t k = 0; k < kLayer.iNalCount; ++k) iBytes += kLayer.pNalLengthInByte[k];
      sRun.vStream.insert(sRun.vStream.end(), kLayer.pBsBuf, kLayer.pBsBuf + iBytes);
    }
    // Added even if the frame gave no bytes; the size check in ExpectCabacBitExact would then
    // fail, so a dropped frame cannot pass unseen.
    AppendCabacRecon(&cEncoder, kCase.iWidth, kCase.iHeight, &sRun.vRecon);
    ++sRun.iFrames;
  }
  sRun.bOk = true;
  return sRun;
}

// The fields after the size and frame count are slice mode, complexity, loop filter idc and
// cabac_init_idc; rows that stop before the last one keep its default of 0. The multi-slice rows
// cover the loop filter across slice edges (0), inside slices only (2) and switched off (1).
const CabacSliceCase kCabacSliceCases[] = {
    {"mandelbrot_one_slice_full", kCabacMandelbrot, 352, 288, 5, SM_SINGLE_SLICE, 1, 0},
    {"mandelbrot_three_slices", kCabacMandelbrot, 352, 288, 4, SM_FIXEDSLCNUM_SLICE, 0, 0},
    {"testsrc2_raster_slices_filter_inside", kCabacTestsrc, 176, 144, 5, SM_RASTER_SLICE, 1, 2},
    {"noise_three_slices_unfiltered", kCabacNoise, 176, 144, 4, SM_FIXEDSLCNUM_SLICE, 0, 1},
    {"mandelbrot_init_idc_1", kCabacMandelbrot, 352, 288, 4, SM_SINGLE_SLICE, 1, 0, 1},
    {"noise_init_idc_1", kCabacNoise, 176, 144, 4, SM_SINGLE_SLICE, 1, 0, 1},
    {"testsrc2_init_idc_1", kCabacTestsrc, 176, 144, 4, SM_SINGLE_SLICE, 1, 0, 1},
};

class CabacSliceStream : public ::testing::TestWithParam<CabacSliceCase> {};

TEST_P(CabacSliceStream, DecodesBitExactly) {
  H264ENC_REQUIRE_FFMPEG();
  const CabacRun sRun = EncodeCabacSlices(GetParam());
  ASSERT_TRUE(sRun.bOk);
  ExpectCabacBitExact(sRun);
}

INSTANTIATE_TEST_SUITE_P(Slices, CabacSliceStream, ::testing::ValuesIn(kCabacSliceCases),
                         [](const ::testing::TestParamInfo<CabacSliceCase>& kInfo) { return kInfo.param.pName; });

// ---- syntax and the buffer end ---------------------------------------------

// The syntax a High-profile decoder checks, read back by an independent
// parser: profile 100 with 8x8 direct inference, CABAC in the PPS, and in
// P slices cabac_init_idc 0 before the slice QP delta.
TEST(CabacStreamSyntax, HighProfileCabacHeaders) {
  H264ENC_REQUIRE_FFMPEG();
  const CabacWrapperCase kCase = {"testsrc2_syntax", kCabacTestsrc, 176, 144, 3, 30, 30, 1};
  std::vector<std::vector<uint8_t>> vFrames =
      h264enc_test::LavfiFrames({kCase.pName, kCase.pGraph, kCase.iWidth, kCase.iHeight}, kCase.iFrames);
  ASSERT_FALSE(vFrames.empty());
  CabacWrapper cWrapper(kCase);
  ASSERT_TRUE(cWrapper.ok());
  CabacRun sRun;
  for (std::vector<uint8_t>& vFrame : vFrames) ASSERT_GT(cWrapper.Encode(vFrame, &sRun), 0);
  int32_t iSps = 0, iPps = 0, iPSlices = 0, iISlices = 0;
  // Stays -1 until a PPS has been read, so a slice that came before its PPS would fail the QP
  // check below.
  int64_t iPicInitQp = -1;
  for (const h264enc_test::TracedUnit& kUnit : h264enc_test::TraceH264Headers(sRun.vStream)) {
    // ffmpeg also prints the parameter sets it took as extradata.
    if (kUnit.sSection == "Extradata") continue;
    if (kUnit.has("profile_idc")) {
      ++iSps;
      EXPECT_EQ(kUnit.get("profile_idc"), 100);
      EXPECT_EQ(kUnit.get("direct_8x8_inference_flag"), 1);
    } else if (kUnit.has("entropy_coding_mode_flag")) {
      ++iPps;
      EXPECT_EQ(kUnit.get("entropy_coding_mode_flag"), 1);
      iPicInitQp = 26 + kUnit.get("pic_init_qp_minus26", 0);
    } else if (kUnit.has("slice_type")) {
      // Slice types 5 to 9 repeat 0 to 4 with the promise that all slices of the picture share the
      // type, so both 0 and 5 mean P.
      const bool bP = kUnit.get("slice_type") % 5 == 0;
      iPSlices += bP ? 1 : 0;
      iISlices += bP ? 0 : 1;
      EXPECT_EQ(kUnit.get("cabac_init_idc", -1), bP ? 0 : -1);
      ASSERT_TRUE(kUnit.has("slice_qp_delta"));
      // The slice QP is split over two headers. With a PPS value of 26, for example, the delta has
      // to be 4 to reach the QP of 30 that the case asks for.
      EXPECT_EQ(iPicInitQp + kUnit.get("slice_qp_delta"), 30);
    }
  }
  EXPECT_EQ(iSps, 1);
  EXPECT_EQ(iPps, 1);
  EXPECT_EQ(iISlices, 1);
  EXPECT_EQ(iPSlices, 2);
}

// Noise at QP 0 into a frame buffer cut to 3000 bytes (the rest poisoned,
// so that AddressSanitizer stops any write behind the end): the slice
// fails with 0x40, the encoder object reports the buffer error, and the
// wrapper's re-initialisation restarts the stream with an IDR picture that
// decodes.
TEST(CabacStreamBufferEnd, SmallBufferFailsTheFrameAndRecoversWithIdr) {
  H264ENC_REQUIRE_FFMPEG();
  const CabacWrapperCase kCase = {"noise_qp0_small_buffer", kCabacNoise, 176, 144, 3, 0, 30, 1};
  std::vector<std::vector<uint8_t>> vFrames =
      h264enc_test::LavfiFrames({kCase.pName, kCase.pGraph, kCase.iWidth, kCase.iHeight}, kCase.iFrames);
  ASSERT_FALSE(vFrames.empty());
  static constexpr uint32_t kSmallBytes = 3000;
  // Shrinks the frame writer's buffer of the encoder behind pEncoder; the
  // driver opens the writer on pOut->uiSize bytes at every frame.
  auto shrink = [](CRivuH264SVCEncoder* pEncoder) {
    SRivuEncoderOutput* pOut = pEncoder->Context()->pOut;
    ASSERT_GT(pOut->uiSize, kSmallBytes);
    // Poisoning comes before uiSize is lowered, because the length of the poisoned part is worked
    // out from the old size.
    ASAN_POISON_MEMORY_REGION(pOut->pBsBuffer + kSmallBytes, pOut->uiSize - kSmallBytes);
    pOut->uiSize = kSmallBytes;
  };

  {
    h264enc_test::LoggedEncoder cEncoder;
    SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kCase.iWidth, kCase.iHeight, 500000);
    sExt.iRCMode = RC_OFF_MODE;
    sExt.iEntropyCodingFlag = 1;
    sExt.sSpatialLayers[0].uiProfileIdc = PRO_HIGH;
    sExt.sSpatialLayers[0].iLayerQp = 0;
    ASSERT_EQ(cEncoder->InitializeExt(&sExt), cmResultSuccess);
    shrink(&cEncoder.encoder());
    SInputPicture sPic = CabacInputPicture(vFrames[0], kCase.iWidth, kCase.iHeight);
    auto pInfo = std::make_unique<SFrameOutputInfo>();
    EXPECT_EQ(cEncoder->EncodeFrame(&sPic, pInfo.get(), 0), cmMallocMemeError);
    // 64 is 0x40 in decimal. The public result only names a buffer error, so the log is where the
    // slice's own code can be seen.
    EXPECT_TRUE(cEncoder.has(RIVU_LOG_LEVEL_DEBUG, "EncodeFrame() not succeed, err=64")) << cEncoder.dump();
  }

  CabacWrapper cWrapper(kCase);
  ASSERT_TRUE(cWrapper.ok());
  shrink(cWrapper.encoder());
  CabacRun sRun;
  // The failed frame adds neither bytes nor a reconstruction, so the run starts with frame 1 and
  // the decoder sees a stream that opens with the restart picture.
  EXPECT_EQ(cWrapper.Encode(vFrames[0], &sRun), 0);
  for (size_t i = 1; i < vFrames.size(); ++i) ASSERT_GT(cWrapper.Encode(vFrames[i], &sRun), 0) << i;
  const std::vector<h264enc_test::TracedUnit> vUnits = h264enc_test::TraceH264Headers(sRun.vStream);
  int32_t iIdrSlices = 0;
  // Only IDR slice headers hold idr_pic_id, so this counts IDR slices. The expected 1 is the
  // restart picture; a second one would mean that the last frame had been restarted as well.
  for (const h264enc_test::TracedUnit& kUnit : vUnits) iIdrSlices += kUnit.has("idr_pic_id") ? 1 : 0;
  EXPECT_EQ(iIdrSlices, 1);
  ExpectCabacBitExact(sRun);
}

}  // namespace

