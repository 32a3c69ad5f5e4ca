/*
 * Exercises the encoder at three levels: the encoder object, a handful of free functions and
 * helpers beneath it, and the wrapper called through its table of entry points. In the encoding
 * tests a generated picture is wrapped in a picture struct that only points at its bytes, encoded,
 * and its NAL bytes appended to one growing stream. That stream then goes to an external ffmpeg,
 * or to a header trace, so the checks rest on what an independent decoder sees. Frames must be
 * appended in coding order, since later pictures may refer to earlier ones. The wrapper tests also
 * share a static message log, which has to be emptied between runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuExpandPicture.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/encoder/RivuRateControl.h"
#include "h264enc/encoder/RivuReferenceStrategy.h"
#include "h264enc/processing/RivuVpInterface.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderObjectLog.h"
#include "h264enc/tests/FfmpegDecode.h"
#include "h264enc/tests/FfmpegTrace.h"
#include "h264enc/tests/LavfiFixtures.h"
#include "h264enc/wrapper/LumoEncoder.h"
#include "h264enc/wrapper/LumoEncoderContext.h"
#include "kzplat/tests/TestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator hooks (its header is not installed with
// every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*pfMalloc)(const volatile void*, size_t),
                                                         void (*pfFree)(const volatile void*));
#endif

namespace {

using namespace RivuEnc;

#if defined(__SANITIZE_ADDRESS__)
// Raised by the malloc hook on each allocation in the process, so a test compares two readings and
// ignores the absolute value.
int64_t g_iFrameDriverMallocs = 0;
void FrameDriverCountMalloc(const volatile void*, size_t) { ++g_iFrameDriverMallocs; }
// Hooks are installed as a pair; frees don't matter to the count, so this one does nothing.
void FrameDriverIgnoreFree(const volatile void*) {}
// -1 when the build has no allocator hooks.
int64_t FrameDriverMallocCount() {
  // The function-local static installs the hooks once, on the first call. Allocations made before
  // that call are not counted; later calls just read the counter.
  static const bool bInstalled =
      __sanitizer_install_malloc_and_free_hooks(&FrameDriverCountMalloc, &FrameDriverIgnoreFree) != 0;
  return bInstalled ? g_iFrameDriverMallocs : -1;
}
#else
int64_t FrameDriverMallocCount() { return -1; }
#endif

// A picture of any size (odd ones included): a gradient with a moving
// square and some texture, I420, planes one after another.
std::vector<uint8_t> FrameDriverPattern(int32_t iWidth, int32_t iHeight, int32_t iSeed) {
  // Chroma sizes round up so an odd picture keeps its last column and row: 641x361 gives chroma
  // planes of 321x181.
  const int32_t iCw = (iWidth + 1) / 2;
  const int32_t iCh = (iHeight + 1) / 2;
  // One luma plane plus two chroma planes: for 641x361 that is 231401 + 2 * 58101 = 347603 bytes.
  std::vector<uint8_t> v(static_cast<size_t>(iWidth * iHeight + 2 * iCw * iCh));
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t x = 0; x < iWidth; ++x) {
      // The square covers rows 8 to 15 and one 8-sample column block that moves with the seed:
      // seed 0 puts it at x 8 to 15, seed 1 at 16 to 23, seed 3 at 0 to 7. In a picture 16 wide,
      // seeds 1 and 2 put it outside the picture.
      const bool bSquare = x / 8 == (iSeed + 1) % 4 && y / 8 == 1;
      // The mask applies only to the gradient, as & binds tighter than the conditional. The
      // gradient wraps round at 256: x 100, y 0, seed 0 gives 300, stored as 44.
      v[static_cast<size_t>(y * iWidth + x)] =
          static_cast<uint8_t>(bSquare ? 235 : (x * 3 + y * 2 + ((x * y + iSeed) % 7) * 5) & 0xFF);
    }
  }
  // Both chroma planes are filled in a single run, with values kept between 64 and 191.
  for (int32_t i = 0; i < 2 * iCw * iCh; ++i) v[static_cast<size_t>(iWidth * iHeight + i)] = static_cast<uint8_t>(64 + (i * 7 + iSeed) % 128);
  return v;
}

// The result holds pointers into v and owns nothing, so v must outlive it and must not be resized
// while it is in use.
SInputPicture FrameDriverInput(std::vector<uint8_t>& v, int32_t iWidth, int32_t iHeight) {
  const int32_t iCw = (iWidth + 1) / 2;
  const int32_t iCh = (iHeight + 1) / 2;
  SInputPicture s{};
  s.iColorFormat = videoFormatI420;
  s.iStride[0] = iWidth;
  // Strides equal the plane widths with no padding, matching how FrameDriverPattern packs its
  // planes; the plane pointers below depend on the same rounded-up chroma size.
  s.iStride[1] = s.iStride[2] = iCw;
  s.pData[0] = v.data();
  s.pData[1] = v.data() + iWidth * iHeight;
  s.pData[2] = s.pData[1] + iCw * iCh;
  s.iPicWidth = iWidth;
  s.iPicHeight = iHeight;
  return s;
}

// Joins the layers in output order, so parameter sets stay ahead of the slices that need them. A
// layer's size is the sum of its NAL lengths, which relies on its NAL units lying back to back
// from pBsBuf.
std::vector<uint8_t> FrameBytes(const SFrameOutputInfo& kInfo) {
  std::vector<uint8_t> v;
  for (int32_t i = 0; i < kInfo.iLayerNum; ++i) {
    const SLayerOutputInfo& kLayer = kInfo.sLayerInfo[i];
    int32_t iBytes = 0;
    for (int32_t k = 0; k < kLayer.iNalCount; ++k) iBytes += kLayer.pNalLengthInByte[k];
    v.insert(v.end(), kLayer.pBsBuf, kLayer.pBsBuf + iBytes);
  }
  return v;
}

// The reconstruction inside w x h, I420 planes one after another.
std::vector<uint8_t> ReconArea(const SEncPicture* pPic, int32_t iW, int32_t iH) {
  // Rows are copied one at a time because the stride of a reconstructed picture is wider than the
  // area wanted. Chroma is halved without rounding, so iW and iH must be even.
  std::vector<uint8_t> v;
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t w = p == 0 ? iW : iW / 2;
    const int32_t h = p == 0 ? iH : iH / 2;
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* pRow = pPic->pPlanes[p] + y * pPic->iStrides[p];
      v.insert(v.end(), pRow, pRow + w);
    }
  }
  return v;
}

// Decodes and crops every picture to its top-left w x h.
h264enc_test::DecodeResult DecodeCropped(const std::vector<uint8_t>& vStream, int32_t iW, int32_t iH) {
  h264enc_test::DecodeResult sResult;
  KZPLAT::test::TempDir cDir("h264enc-frame-driver");
  const std::string sIn = cDir.file("s.264");
  const std::string sOut = cDir.file("out.yuv");
  {
    std::ofstream cFile(sIn, std::ios::binary);
    cFile.write(reinterpret_cast<const char*>(vStream.data()), static_cast<std::streamsize>(vStream.size()));
  }
  // The error flags make ffmpeg stop at the first damaged unit instead of concealing it, and
  // passthrough keeps one output picture per coded picture with none repeated or dropped.
  const int iExit = KZPLAT::test::runCommand(
      "ffmpeg -nostdin -v error -err_detect explode -xerror -f h264 -i '" + sIn + "' -fps_mode passthrough -vf crop=" +
          std::to_string(iW) + ":" + std::to_string(iH) + ":0:0 -f rawvideo -pix_fmt yuv420p '" + sOut + "' 2>&1",
      &sResult.sMessages);
  sResult.vYuv = KZPLAT::test::readBytes(sOut);
  // At this log level ffmpeg prints only errors, and 2>&1 routes them into sMessages, so any text
  // at all counts as a failure even when the exit code is 0.
  sResult.bOk = iExit == 0 && sResult.sMessages.empty();
  return sResult;
}

struct FrameDriverCase {
  // Becomes part of the generated test name, so it may hold only letters, digits and underscores
  // and must be unique in the table.
  const char* pName;
  int32_t iWidth;
  int32_t iHeight;
  const char* pLavfi;  // null: the built-in pattern
  uint32_t uiSliceMode;
};

// The sizes cover edges of the 16x16 macroblock grid: 1366 is 85 macroblocks and 6 samples wide,
// 641x361 is odd both ways, and 16x24 covers only two macroblocks although the test asks for three
// slices.
const FrameDriverCase kFrameDriverCases[] = {
    {"qcif_single", 176, 144, "testsrc2=size=176x144:rate=1", SM_SINGLE_SLICE},
    {"qcif_fixed", 176, 144, "testsrc2=size=176x144:rate=1", SM_FIXEDSLCNUM_SLICE},
    {"qcif_raster", 176, 144, "testsrc2=size=176x144:rate=1", SM_RASTER_SLICE},
    {"cif_fixed", 352, 288, "mandelbrot=size=352x288:rate=1", SM_FIXEDSLCNUM_SLICE},
    {"noise_single", 176, 144, "testsrc2=size=176x144:rate=1,noise=alls=60:allf=t", SM_SINGLE_SLICE},
    {"wide_1366x768", 1366, 768, nullptr, SM_SINGLE_SLICE},
    {"odd_641x361", 641, 361, nullptr, SM_RASTER_SLICE},
    {"tiny_16x16", 16, 16, nullptr, SM_SINGLE_SLICE},
    {"tiny_16x24", 16, 24, nullptr, SM_FIXEDSLCNUM_SLICE},
};

// Loop-filter settings the cases run with: on (idc 0), off (1), inside
// slices only (2), and on with both offsets at their ends.
struct FrameDriverFilter {
  int32_t iIdc;
  // Used for both the alpha/C0 and the beta offset.
  int32_t iOffset;
  const char* pName;
};
const FrameDriverFilter kFrameDriverFilters[] = {
    {0, 0, "idc0"}, {1, 0, "idc1"}, {2, 0, "idc2"}, {0, -6, "idc0_offsets_minus6"}, {0, 6, "idc0_offsets_plus6"}};

class FrameDriverBitExact : public ::testing::TestWithParam<std::tuple<FrameDriverCase, FrameDriverFilter>> {};

// Two pictures through the encoder object at intra period 1: the stream
// decodes strictly and every decoded picture equals our reconstruction.
TEST_P(FrameDriverBitExact, DecodesToTheReconstruction) {
  const FrameDriverCase& kCase = std::get<0>(GetParam());
  const FrameDriverFilter& kFilter = std::get<1>(GetParam());
  std::vector<std::vector<uint8_t>> vInputs;
  for (int32_t i = 0; i < 2; ++i) {
    if (kCase.pLavfi != nullptr) {
      std::vector<uint8_t> v = h264enc_test::LavfiFrame({kCase.pName, kCase.pLavfi, kCase.iWidth, kCase.iHeight});
      ASSERT_FALSE(v.empty());
      // Reversing the luma plane turns it by 180 degrees while chroma stays put, so the second
      // picture differs from the first although the same source is requested twice.
      if (i == 1) std::reverse(v.begin(), v.begin() + kCase.iWidth * kCase.iHeight);
      vInputs.push_back(v);
    } else {
      vInputs.push_back(FrameDriverPattern(kCase.iWidth, kCase.iHeight, i));
    }
  }
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kCase.iWidth, kCase.iHeight, 500000);
  // With rate control off, the layer QP set below stays in force, so the outcome doesn't hang on
  // bitrate decisions.
  sExt.iRCMode = RC_OFF_MODE;
  sExt.uiIntraPeriod = 1;
  sExt.iLoopFilterDisableIdc = kFilter.iIdc;
  sExt.iLoopFilterAlphaC0Offset = kFilter.iOffset;
  sExt.iLoopFilterBetaOffset = kFilter.iOffset;
  sExt.sSpatialLayers[0].iLayerQp = 26;
  sExt.sSpatialLayers[0].sSliceArgument.uiSliceMode = kCase.uiSliceMode;
  sExt.sSpatialLayers[0].sSliceArgument.uiSliceNum = 3;
  CRivuH264SVCEncoder cEncoder;
  ASSERT_EQ(cEncoder.InitializeExt(&sExt), cmResultSuccess);
  // Clearing the low bit gives the even area that 4:2:0 cropping and ReconArea need: 641x361 is
  // compared over 640x360.
  const int32_t iW = kCase.iWidth & ~1;
  const int32_t iH = kCase.iHeight & ~1;
  std::vector<uint8_t> vStream;
  std::vector<uint8_t> vRecon;
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  for (std::vector<uint8_t>& vInput : vInputs) {
    SInputPicture sPic = FrameDriverInput(vInput, kCase.iWidth, kCase.iHeight);
    ASSERT_EQ(cEncoder.EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess);
    EXPECT_EQ(pInfo->eFrameType, videoFrameTypeIDR);
    // An IDR picture is expected as two layers, type 0 ahead of type 1; a change to this split
    // would also alter what FrameBytes joins.
    ASSERT_EQ(pInfo->iLayerNum, 2);
    EXPECT_EQ(pInfo->sLayerInfo[0].uiLayerType, 0);
    EXPECT_EQ(pInfo->sLayerInfo[1].uiLayerType, 1);
    const std::vector<uint8_t> vFrame = FrameBytes(*pInfo);
    EXPECT_EQ(static_cast<int32_t>(vFrame.size()), pInfo->iFrameSizeInBytes);
    vStream.insert(vStream.end(), vFrame.begin(), vFrame.end());
    // Taken straight after each frame, because the next EncodeFrame changes which picture is the
    // last reconstruction.
    const std::vector<uint8_t> vArea = ReconArea(cEncoder.LastReconstructionForTest(0), iW, iH);
    vRecon.insert(vRecon.end(), vArea.begin(), vArea.end());
  }
  const h264enc_test::DecodeResult sDecoded = DecodeCropped(vStream, iW, iH);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  // Compared as a bool so that a mismatch doesn't print picture samples into the test output.
  EXPECT_TRUE(sDecoded.vYuv == vRecon);
}

// Nine pictures by five filter settings give 45 tests, with names such as odd_641x361_idc2.
INSTANTIATE_TEST_SUITE_P(Pictures, FrameDriverBitExact,
                         ::testing::Combine(::testing::ValuesIn(kFrameDriverCases),
                                            ::testing::ValuesIn(kFrameDriverFilters)),
                         [](const ::testing::TestParamInfo<std::tuple<FrameDriverCase, FrameDriverFilter>>& kInfo) {
                           return std::string(std::get<0>(kInfo.param).pName) + "_" + std::get<1>(kInfo.param).pName;
                         });

class FrameDriverObject : public ::testing::Test {
 protected:
  // Each picture is an IDR and the loop filter is off unless a test changes this. A failed ASSERT
  // here makes gtest skip the test body, so the tests can take an initialised encoder for granted.
  void SetUp() override {
    SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(176, 144, 500000);
    sExt.iRCMode = RC_OFF_MODE;
    sExt.uiIntraPeriod = 1;
    sExt.iLoopFilterDisableIdc = 1;
    ASSERT_EQ(m_cEncoder->InitializeExt(&sExt), cmResultSuccess);
  }
  h264enc_test::LoggedEncoder m_cEncoder;
  std::unique_ptr<SFrameOutputInfo> m_pInfo = std::make_unique<SFrameOutputInfo>();
};

TEST_F(FrameDriverObject, InputBelow16IsRefusedWithItsMessage) {
  std::vector<uint8_t> v = FrameDriverPattern(15, 720, 0);
  SInputPicture sPic = FrameDriverInput(v, 15, 720);
  EXPECT_EQ(m_cEncoder->EncodeFrame(&sPic, m_pInfo.get(), 0), cmMallocMemeError);
  // The message shows 14 for an input width of 15: the width is rounded down to even before it is
  // checked and reported, while 720 is already even.
  EXPECT_TRUE(m_cEncoder.has(RIVU_LOG_LEVEL_ERROR, "Don't support width(14) or height(720) which is less than 16"));
  // The refusal also releases the encoder's context, so nothing may be read through Context()
  // after this error.
  EXPECT_EQ(m_cEncoder->Context(), nullptr);
}

TEST_F(FrameDriverObject, HeadersAreSpsAndPpsOnly) {
  ASSERT_EQ(m_cEncoder->EncodeHeaders(m_pInfo.get()), cmResultSuccess);
  ASSERT_EQ(m_pInfo->iLayerNum, 1);
  const SLayerOutputInfo& kLayer = m_pInfo->sLayerInfo[0];
  ASSERT_EQ(kLayer.iNalCount, 2);
  // Byte 4 follows the four-byte start code, and its low five bits are the NAL unit type. The
  // second unit starts right after the first one's length, hence the same offset added to it
  // below.
  EXPECT_EQ(kLayer.pBsBuf[4] & 0x1F, NAL_UNIT_SPS);
  EXPECT_EQ(kLayer.pBsBuf[kLayer.pNalLengthInByte[0] + 4] & 0x1F, NAL_UNIT_PPS);
  EXPECT_EQ(m_pInfo->eFrameType, videoFrameTypeInvalid);
}

TEST_F(FrameDriverObject, ForcedIntraRestartsFrameNumAndPoc) {
  std::vector<uint8_t> v = FrameDriverPattern(176, 144, 0);
  SInputPicture sPic = FrameDriverInput(v, 176, 144);
  ASSERT_EQ(m_cEncoder->EncodeFrame(&sPic, m_pInfo.get(), 0), cmResultSuccess);
  // A reference into the live context: it sees what ForceIntraFrame writes, and is valid only
  // while that context exists.
  SSpatialLayerInternal& sState = m_cEncoder->Context()->pSvcParam->sLayerInternals[0];
  // Non-zero values imitate a stream already under way; without them the zeros checked after the
  // forced intra would prove nothing.
  sState.iFrameNum = 5;
  sState.iPoc = 10;
  EXPECT_EQ(m_cEncoder->ForceIntraFrame(true, -1), cmResultSuccess);
  EXPECT_EQ(sState.iFrameNum, 0);
  EXPECT_EQ(sState.iPoc, 0);
  EXPECT_TRUE(sState.bForceIdr);
  std::vector<uint8_t> vStream;
  ASSERT_EQ(m_cEncoder->EncodeFrame(&sPic, m_pInfo.get(), 0), cmResultSuccess);
  vStream = FrameBytes(*m_pInfo);
  const std::vector<h264enc_test::TracedUnit> vUnits = h264enc_test::TraceH264Headers(vStream);
  // Guards against an empty pass: were no slice header traced, the loop would check nothing and
  // still succeed.
  bool bSlice = false;
  for (const auto& kUnit : vUnits) {
    // Parameter sets carry no frame_num, so only slice headers are examined.
    if (!kUnit.has("frame_num")) continue;
    bSlice = true;
    EXPECT_EQ(kUnit.get("frame_num"), 0);
    EXPECT_EQ(kUnit.get("pic_order_cnt_lsb"), 0);
  }
  EXPECT_TRUE(bSlice);
}

// After the first pictures the allocator and malloc see nothing more, for
// IDR and P pictures alike.
TEST_F(FrameDriverObject, SteadyStateAllocatesNothing) {
  std::vector<uint8_t> v = FrameDriverPattern(176, 144, 0);
  SInputPicture sPic = FrameDriverInput(v, 176, 144);
  ASSERT_EQ(m_cEncoder->EncodeFrame(&sPic, m_pInfo.get(), 0), cmResultSuccess);
  // Read after the first IDR picture, so the P pictures coded later must also manage within the
  // memory already taken by then.
  const size_t uiUsage = m_cEncoder->Context()->pMemAlign->GetMemoryUsage();
  // The test's logger keeps every message as a string: silence it first.
  int32_t iQuiet = 0;
  m_cEncoder->SetOption(ENCODER_OPTION_LOG_LEVEL, &iQuiet);
  // Motion search and the inter decisions run once the picture after the
  // IDR is a P picture: code one before counting.
  m_cEncoder->Context()->pSvcParam->uiIntraPeriod = 0;
  std::vector<uint8_t> vMoved = FrameDriverPattern(176, 144, 1);
  SInputPicture sMoved = FrameDriverInput(vMoved, 176, 144);
  // Still-image content first, then the moved square, so the second call has real motion to search
  // for and warms up the inter path.
  ASSERT_EQ(m_cEncoder->EncodeFrame(&sPic, m_pInfo.get(), 0), cmResultSuccess);
  ASSERT_EQ(m_cEncoder->EncodeFrame(&sMoved, m_pInfo.get(), 0), cmResultSuccess);
  ASSERT_EQ(m_pInfo->eFrameType, videoFrameTypeP);
  // In a sanitizer build this first call installs the hooks, so counting starts here, after the
  // warm-up pictures.
  const int64_t iMallocs = FrameDriverMallocCount();
  // Alternating the two pictures makes the square move in each frame, so motion search never
  // settles on identical input.
  for (int32_t i = 0; i < 4; ++i) {
    if (m_cEncoder->EncodeFrame(i % 2 == 0 ? &sPic : &sMoved, m_pInfo.get(), 0) != cmResultSuccess) FAIL();
  }
  EXPECT_EQ(m_pInfo->eFrameType, videoFrameTypeP);
  const int64_t iMallocsAfter = FrameDriverMallocCount();
  EXPECT_EQ(m_cEncoder->Context()->pMemAlign->GetMemoryUsage(), uiUsage);
#if defined(__SANITIZE_ADDRESS__)
  ASSERT_GE(iMallocs, 0) << "the allocator hooks were not installed";
#endif
  // Without hooks both readings are -1 and comparing them would say nothing; the memory usage
  // check above still applies.
  if (iMallocs >= 0) {
    EXPECT_EQ(iMallocsAfter, iMallocs);
  }
}

TEST(FrameDriverUnits, VpFrameworkRoutesAndValidates) {
  void* pHandle = nullptr;
  ASSERT_EQ(RivuVP::CreateVpInterface(&pHandle, RivuVP::RIVU_VP_INTERFACE_VERSION), 0);
  RivuVP::IRivuVP* pVp = static_cast<RivuVP::IRivuVP*>(pHandle);
  // The three results fit taking the low byte and clamping it to 1..12: 0x0105 gives 5, 0 rises to
  // 1 and 200 drops to 12.
  EXPECT_EQ(RivuVP::NormalizeMethod(0x0105), 5);
  EXPECT_EQ(RivuVP::NormalizeMethod(0), 1);
  EXPECT_EQ(RivuVP::NormalizeMethod(200), 12);
  // Holds a single row, although the map below claims up to 2304 rows. That is enough because each
  // Process call here is expected to be turned away before any sample is read.
  std::vector<uint8_t> vPlane(4096);
  RivuVP::SPixelMap sMap{};
  sMap.pPlane[0] = vPlane.data();
  sMap.iStride[0] = 4096;
  sMap.sRect.iWidth = 4096;
  sMap.sRect.iHeight = 2304;
  sMap.iFormat = RivuVP::VIDEO_FORMAT_I420;
  // Unregistered methods answer "not supported" once the maps pass.
  EXPECT_EQ(pVp->Process(0x010B, &sMap, nullptr), RivuVP::RET_NOTSUPPORTED);
  // One row above the accepted 2304; the width is probed the same way further down with 4097
  // against 4096.
  sMap.sRect.iHeight = 2305;
  EXPECT_EQ(pVp->Process(5, &sMap, nullptr), RivuVP::RET_INVALIDPARAM);
  sMap.sRect.iHeight = 16;
  sMap.iFormat = RivuVP::VIDEO_FORMAT_YV12;
  // Source and destination first share a format, so the maps pass and only the method is refused.
  // Changing the destination's format then makes the pair itself invalid.
  RivuVP::SPixelMap sDst = sMap;
  EXPECT_EQ(pVp->Process(11, &sMap, &sDst), RivuVP::RET_NOTSUPPORTED);
  sDst.iFormat = RivuVP::VIDEO_FORMAT_I420;
  EXPECT_EQ(pVp->Process(5, &sMap, &sDst), RivuVP::RET_INVALIDPARAM);
  sMap.iFormat = RivuVP::VIDEO_FORMAT_I420;
  sMap.sRect.iWidth = 4097;
  EXPECT_EQ(pVp->Process(5, &sMap, nullptr), RivuVP::RET_INVALIDPARAM);
  EXPECT_EQ(pVp->Get(5, nullptr), RivuVP::RET_INVALIDPARAM);
  int32_t iRecord = 0;
  EXPECT_EQ(pVp->Set(1, &iRecord), RivuVP::RET_SUCCESS);
  EXPECT_EQ(RivuVP::DestroyVpInterface(pHandle, RivuVP::RIVU_VP_INTERFACE_VERSION), 0);
  // This version hands back a table of function pointers instead of a C++ object, so the handle
  // must be cast accordingly and destroyed with the version it was created with.
  ASSERT_EQ(RivuVP::CreateVpInterface(&pHandle, 0x0101), 0);
  RivuVP::SVpFunctionTable* pTable = static_cast<RivuVP::SVpFunctionTable*>(pHandle);
  EXPECT_EQ(pTable->pfFlush(nullptr, 5), RivuVP::RET_INVALIDPARAM);
  EXPECT_EQ(RivuVP::DestroyVpInterface(pHandle, 0x0101), 0);
  EXPECT_EQ(RivuVP::CreateVpInterface(&pHandle, 0), RivuVP::RET_INVALIDPARAM);
}

TEST(FrameDriverUnits, VpAlignedAllocKeepsA64BitAddress) {
  // Sizes 1 and 17 are not multiples of 16, so alignment has to come from the allocator and not
  // from the size.
  for (size_t uiSize : {size_t{1}, size_t{17}, size_t{4096}}) {
    uint8_t* p = static_cast<uint8_t*>(RivuVP::VpAlignedAlloc(uiSize));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    // Callers get zeroed memory, checked over the whole requested size.
    for (size_t i = 0; i < uiSize; ++i) ASSERT_EQ(p[i], 0);
    RivuVP::VpAlignedFree(p);
  }
  RivuVP::VpAlignedFree(nullptr);
}

TEST(FrameDriverUnits, CompareFrameNumbers) {
  struct Row {
    int32_t a, b, m, iExpected;
  };
  // Numbers are compared on a circle of m values, the shorter way round. With m 16, 1 against 15
  // is bigger because 1 + 16 is 2 ahead of 15 but 14 behind it the other way. A number equal to m
  // counts as 0, while 17 lies beyond the range and is invalid.
  const Row kRows[] = {{3, 3, 16, FRAME_NUM_EQUAL},   {0, 16, 16, FRAME_NUM_EQUAL}, {5, 3, 16, FRAME_NUM_BIGGER},
                       {3, 5, 16, FRAME_NUM_SMALLER}, {1, 15, 16, FRAME_NUM_BIGGER}, {15, 1, 16, FRAME_NUM_SMALLER},
                       {17, 1, 16, FRAME_NUM_INVALID}};
  for (const Row& k : kRows) EXPECT_EQ(CompareFrameNumbers(k.a, k.b, k.m), k.iExpected) << k.a << " " << k.b;
}

// Every border sample equals the edge sample coordinate clamping selects.
TEST(FrameDriverUnits, BordersEqualClampedEdges) {
  // Halving gives chroma widths of 8, 24 and 40, none a multiple of 16, so the chroma expansion is
  // tried on widths that luma never has.
  for (int32_t iWidth : {16, 48, 80}) {
    const int32_t iHeight = 32;
    RivuCommon::CMemoryAlign cMa(16);
    SEncPicture* pPic = CreatePicture(&cMa, iWidth, iHeight, false, 0);
    ASSERT_NE(pPic, nullptr);
    for (int32_t p = 0; p < 3; ++p) {
      const int32_t w = p == 0 ? iWidth : iWidth / 2;
      const int32_t h = p == 0 ? iHeight : iHeight / 2;
      // The steps of 7 and 13 make neighbouring samples differ, so a border copied from the next
      // column or row is noticed, and adding p tells the planes apart.
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) pPic->pPlanes[p][y * pPic->iStrides[p] + x] = static_cast<uint8_t>(x * 7 + y * 13 + p);
    }
    SExpandPicFuncs sFuncs;
    RivuExpandFuncsInit(&sFuncs, 0);
    RivuExpandRefPicture(pPic->pPlanes, iWidth, iHeight, pPic->iStrides, sFuncs.pfExpandLuma, sFuncs.pfExpandChroma);
    for (int32_t p = 0; p < 3; ++p) {
      const int32_t w = p == 0 ? iWidth : iWidth / 2;
      const int32_t h = p == 0 ? iHeight : iHeight / 2;
      const int32_t b = p == 0 ? PADDING_LENGTH : CHROMA_PADDING_LENGTH;
      for (int32_t y = -b; y < h + b; ++y) {
        for (int32_t x = -b; x < w + b; ++x) {
          // Column -3 maps to 0 and column w + 2 to w - 1. In the corners both coordinates clamp,
          // so those areas must repeat the corner sample; inside the picture a sample is compared
          // with itself.
          const int32_t cx = std::min(std::max(x, 0), w - 1);
          const int32_t cy = std::min(std::max(y, 0), h - 1);
          ASSERT_EQ(pPic->pPlanes[p][y * pPic->iStrides[p] + x], pPic->pPlanes[p][cy * pPic->iStrides[p] + cx])
              << "plane " << p << " width " << iWidth << " at " << x << "," << y;
        }
      }
    }
    DestroyPicture(&cMa, &pPic);
  }
}

TEST(FrameDriverUnits, TimeStampsNeverStandStill) {
  int64_t iPrev = -1;
  std::vector<int64_t> vOut;
  for (int32_t i = 0; i < 3; ++i) {
    // The input stamp stays at 0, so each call after the first must move on from the previous
    // result by one frame time, 1000 / 25 = 40 ms.
    iPrev = RcFrameTimestamp(0, iPrev, 25.0f);
    vOut.push_back(iPrev);
  }
  EXPECT_EQ(vOut, (std::vector<int64_t>{0, 40, 80}));
  // A stamp later than the previous one is kept as it is, whereas 30 after 40 goes backwards and
  // becomes 40 + 40 = 80.
  EXPECT_EQ(RcFrameTimestamp(100, 40, 25.0f), 100);
  EXPECT_EQ(RcFrameTimestamp(30, 40, 25.0f), 80);
}


// The wrapper at fixed QP through its entry-point table.
class FrameDriverWrapper : public ::testing::Test {
 protected:
  // A failed ASSERT in here leaves only this function, not the test that called it.
  void Open(int32_t iWidth, int32_t iHeight, int32_t iIntraPeriod) {
    m_iWidth = iWidth;
    m_iHeight = iHeight;
    LumoEncoderParams sParams{};
    sParams.uiLayerCount = 1;
    sParams.uiThreadCount = 1;
    sParams.iUsageMode = 1;
    sParams.uiWidth = static_cast<uint16_t>(iWidth);
    sParams.uiHeight = static_cast<uint16_t>(iHeight);
    // In this usage mode the bitrate field carries the QP, so this is QP 30 and not a rate.
    sParams.iBitrates[0] = 30;
    sParams.dFrameRates[0] = 25.0;
    sParams.iIntraPeriod = iIntraPeriod;
    ASSERT_EQ(m_pOps->pfCreate(&m_pHandle, &sParams, &FrameDriverWrapper::Log), 0);
    // Three bytes per pixel, 76032 for 176x144, is the default capacity passed by Encode. The 0xAA
    // fill makes bytes the wrapper never wrote recognisable.
    m_vOutput.assign(static_cast<size_t>(iWidth * iHeight * 3), 0xAA);
  }
  void TearDown() override {
    if (m_pHandle != nullptr) m_pOps->pfClose(&m_pHandle);
    // The log is static and outlives the fixture object, so leftover messages could satisfy
    // Logged() in a later test.
    s_vLog.clear();
  }
  // One frame of the pattern; its bytes are appended to m_vStream.
  int32_t Encode(int32_t iSeed, int32_t iCapacity = -1, bool bNullU = false, int32_t iStride = -1) {
    std::vector<uint8_t> v = FrameDriverPattern(m_iWidth, m_iHeight, iSeed);
    LumoPicture sPic{};
    sPic.iWidth = m_iWidth;
    sPic.iHeight = m_iHeight;
    sPic.iLumaStride = iStride >= 0 ? iStride : m_iWidth;
    sPic.pY = v.data();
    sPic.pU = bNullU ? nullptr : v.data() + m_iWidth * m_iHeight;
    // The V plane starts at 5/4 of the luma size, 31680 for 176x144. This matches the pattern's
    // layout only for even widths and heights.
    sPic.pV = v.data() + m_iWidth * m_iHeight * 5 / 4;
    // Starts at -1 so a call that leaves the length unset can't pass for an empty frame; pfEncode
    // has to write it on failure too, as the insert below uses it.
    int32_t iLength = -1;
    m_sInfo = LumoFrameInfo{};
    m_pOps->pfEncode(m_pHandle, &sPic, m_vOutput.data(), &iLength, &m_sInfo,
                     iCapacity >= 0 ? iCapacity : static_cast<int32_t>(m_vOutput.size()));
    m_vStream.insert(m_vStream.end(), m_vOutput.begin(), m_vOutput.begin() + iLength);
    return iLength;
  }
  SLumoEncoderContext* Context() { return static_cast<SLumoEncoderContext*>(m_pHandle); }
  static bool Logged(const std::string& sPart) {
    for (const std::string& s : s_vLog) {
      if (s.find(sPart) != std::string::npos) return true;
    }
    return false;
  }
  // The callback receives no user pointer, so it is static and writes to a static log. Messages
  // longer than 1023 characters are cut off by vsnprintf.
  static void Log(int32_t, const char* pFormat, ...) {
    char szText[1024];
    va_list vl;
    va_start(vl, pFormat);
    vsnprintf(szText, sizeof szText, pFormat, vl);
    va_end(vl);
    s_vLog.push_back(szText);
  }

  static std::vector<std::string> s_vLog;
  const LumoEncoderOps* m_pOps = lumo_encoder_ops();
  void* m_pHandle = nullptr;
  int32_t m_iWidth = 0;
  int32_t m_iHeight = 0;
  std::vector<uint8_t> m_vOutput;
  std::vector<uint8_t> m_vStream;
  LumoFrameInfo m_sInfo{};
};
std::vector<std::string> FrameDriverWrapper::s_vLog;

TEST_F(FrameDriverWrapper, StreamDecodesWithParameterSetsBeforeEachIdr) {
  Open(176, 144, 1);
  for (int32_t i = 0; i < 3; ++i) {
    ASSERT_GT(Encode(i), 0);
    EXPECT_EQ(m_sInfo.iEncodeCount, i + 1);
  }
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(m_vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_EQ(sDecoded.vYuv.size(), size_t{3} * 176 * 144 * 3 / 2);
  const std::vector<h264enc_test::TracedUnit> vUnits = h264enc_test::TraceH264Headers(m_vStream);
  std::vector<int64_t> vIdrIds;
  bool bSpsSeen = false;
  bool bPpsSeen = false;
  for (const auto& kUnit : vUnits) {
    // Two fields are needed to tell the units apart: a PPS also holds seq_parameter_set_id, and a
    // slice header also holds pic_parameter_set_id. Only the second field of each test is
    // decisive.
    if (kUnit.has("seq_parameter_set_id") && kUnit.has("profile_idc")) {
      bSpsSeen = true;
    } else if (kUnit.has("pic_parameter_set_id") && kUnit.has("entropy_coding_mode_flag")) {
      bPpsSeen = true;
    } else if (kUnit.has("idr_pic_id")) {
      EXPECT_TRUE(bSpsSeen && bPpsSeen);
      // Cleared at each IDR picture, so sets sent once at the start of the stream would not
      // satisfy the next one.
      bSpsSeen = bPpsSeen = false;
      EXPECT_EQ(kUnit.get("frame_num"), 0);
      EXPECT_EQ(kUnit.get("pic_order_cnt_lsb"), 0);
      vIdrIds.push_back(kUnit.get("idr_pic_id"));
    }
  }
  ASSERT_EQ(vIdrIds.size(), 3u);
  // H.264 requires consecutive IDR pictures to carry different idr_pic_id values; equal ones could
  // be taken for slices of the same picture.
  EXPECT_NE(vIdrIds[0], vIdrIds[1]);
  EXPECT_NE(vIdrIds[1], vIdrIds[2]);
  SLumoEncoderContext* pCtx = Context();
  EXPECT_EQ(pCtx->uiFramesReceived, 3u);
  EXPECT_EQ(pCtx->uiFramesSkipped, 0u);
  EXPECT_EQ(pCtx->uiTotalBytes, m_vStream.size());
  EXPECT_TRUE(Logged("lumo_encoder output an intra frame"));
}

TEST_F(FrameDriverWrapper, EveryEighteenHundredthCallLogsTheTotals) {
  // The smallest accepted picture size keeps 1800 encodes quick.
  Open(16, 16, 1);
  for (int32_t i = 0; i < 1800; ++i) Encode(i);
  EXPECT_TRUE(Logged("Lumo encoder encode statics: total got 1800 frames"));
}

// A frame beyond the caller's buffer is dropped whole; the stream goes on
// with an IDR picture even without an intra period.
TEST_F(FrameDriverWrapper, SmallCapacityDropsTheFrameAndForcesAnIdr) {
  Open(176, 144, 0);
  EXPECT_EQ(Encode(0, 100), 0);
  EXPECT_EQ(m_sInfo.iFrameBytes, 0);
  EXPECT_EQ(Context()->uiFramesSkipped, 1u);
  // The dropped frame was the stream's first IDR picture. A P picture here would refer to
  // something the caller never received, so a new IDR has to follow.
  ASSERT_GT(Encode(1), 0);
  // The drop appended nothing, so byte 4 of the stream belongs to the first unit of this frame.
  EXPECT_EQ(m_vStream[4] & 0x1F, NAL_UNIT_SPS);
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(m_vStream);
  EXPECT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
}

TEST_F(FrameDriverWrapper, CapacityBelowFiveIsSafe) {
  Open(176, 144, 1);
  m_vOutput.assign(8, 0xAA);
  EXPECT_EQ(Encode(0, 3), 0);
  // Just the three bytes within the stated capacity are zeroed. The five after them keep their
  // fill, which shows the wrapper obeys the capacity and not the real buffer size.
  EXPECT_EQ(m_vOutput, (std::vector<uint8_t>{0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
}

// Input that cannot be copied, and a buffer error of the driver, release
// the encoder's context; the wrapper re-initialises and the next frame is
// an IDR picture that decodes.
TEST_F(FrameDriverWrapper, RecoversFromBadInputAndBufferErrors) {
  struct Fault {
    const char* pName;
    bool bNullU;
    int32_t iStride;
    int32_t iInjected;
  };
  // A stride of 100 is shorter than the 176-sample row. The last entry leaves the input valid and
  // makes the driver itself return the error.
  const Fault kFaults[] = {{"null plane", true, -1, 0}, {"short stride", false, 100, 0}, {"0x40", false, -1, 0x40}};
  for (const Fault& kFault : kFaults) {
    SCOPED_TRACE(kFault.pName);
    Open(176, 144, 0);
    ASSERT_GT(Encode(0), 0);
    if (kFault.iInjected != 0) {
      // Has to follow Open, because each round creates a new wrapper and with it a new encoder
      // object.
      static_cast<CRivuH264SVCEncoder*>(Context()->pEncoder.get())->InjectDriverResultForTest(kFault.iInjected);
    }
    EXPECT_EQ(Encode(1, -1, kFault.bNullU, kFault.iStride), 0);
    EXPECT_TRUE(Logged("lumo_encoder enc err 3"));
    const size_t uiBefore = m_vStream.size();
    ASSERT_GT(Encode(2), 0);
    EXPECT_EQ(m_vStream[uiBefore + 4] & 0x1F, NAL_UNIT_SPS);
    const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(m_vStream);
    EXPECT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
    // Only the frames before and after the fault are in the stream, so two pictures must come out.
    EXPECT_EQ(sDecoded.vYuv.size(), size_t{2} * 176 * 144 * 3 / 2);
    // Closing and clearing here gives the next fault a new encoder, an empty stream and a log in
    // which the previous round's error can't be found.
    m_pOps->pfClose(&m_pHandle);
    m_vStream.clear();
    s_vLog.clear();
  }
}

// A frame the driver gave up on is reported as an error with no output,
// and the next frame restarts the stream with an IDR picture that decodes.
TEST_F(FrameDriverWrapper, AFrameTheDriverGaveUpOnFailsAndAnIdrFollows) {
  Open(176, 144, 0);
  ASSERT_GT(Encode(0), 0);
  ASSERT_GT(Encode(1), 0);
  static_cast<CRivuH264SVCEncoder*>(Context()->pEncoder.get())->InjectDriverResultForTest(ENC_RETURN_UNEXPECTED);
  const size_t uiBeforeFailed = m_vStream.size();
  EXPECT_EQ(Encode(2), 0);
  // This driver result is reported as error 2, unlike the bad input and buffer errors above, which
  // are reported as 3.
  EXPECT_TRUE(Logged("lumo_encoder enc err 2"));
  ASSERT_EQ(m_vStream.size(), uiBeforeFailed);
  ASSERT_GT(Encode(3), 0);
  EXPECT_EQ(m_vStream[uiBeforeFailed + 4] & 0x1F, NAL_UNIT_SPS);
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(m_vStream);
  EXPECT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  // Seeds 0, 1 and 3 were delivered and seed 2 was lost, which leaves three pictures.
  EXPECT_EQ(sDecoded.vYuv.size(), size_t{3} * 176 * 144 * 3 / 2);
}

// I pictures of noise at QP 0, the largest a caller can ask for, fit the
// encoder's buffers whole and decode.
TEST_F(FrameDriverWrapper, NoiseAtQpZeroIsDeliveredWhole) {
  LumoEncoderParams sParams{};
  sParams.uiLayerCount = 1;
  sParams.uiThreadCount = 1;
  sParams.iUsageMode = 1;
  sParams.uiWidth = 176;
  sParams.uiHeight = 144;
  // QP 0, passed through the bitrate field; Open is not used because it fixes the QP at 30.
  sParams.iBitrates[0] = 0;
  sParams.dFrameRates[0] = 25.0;
  sParams.iIntraPeriod = 1;
  ASSERT_EQ(m_pOps->pfCreate(&m_pHandle, &sParams, &FrameDriverWrapper::Log), 0);
  // Open would have set these; the later Encode call reads them to build its picture.
  m_iWidth = 176;
  m_iHeight = 144;
  std::vector<uint8_t> vNoise = h264enc_test::LavfiFrame(
      {"testsrc2_noise_qcif", "testsrc2=size=176x144:rate=1,noise=alls=60:allf=t", 176, 144});
  ASSERT_FALSE(vNoise.empty());
  // Eight bytes per pixel, 202752 in all, so the caller's capacity is far above Open's 76032 and
  // doesn't become the limit being tested.
  m_vOutput.assign(176 * 144 * 8, 0);
  int32_t iFrames = 0;
  for (int32_t i = 0; i < 2; ++i) {
    LumoPicture sPic{176, 144, 176, 0, vNoise.data(), vNoise.data() + 176 * 144, vNoise.data() + 176 * 144 * 5 / 4};
    int32_t iLength = 0;
    LumoFrameInfo sInfo{};
    m_pOps->pfEncode(m_pHandle, &sPic, m_vOutput.data(), &iLength, &sInfo, static_cast<int32_t>(m_vOutput.size()));
    if (iLength > 0) ++iFrames;
    m_vStream.insert(m_vStream.end(), m_vOutput.begin(), m_vOutput.begin() + iLength);
  }
  EXPECT_EQ(iFrames, 2);
  // An ordinary pattern frame after the noise checks that the encoder carries on normally.
  ASSERT_GT(Encode(1), 0);
  ++iFrames;
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(m_vStream);
  EXPECT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_EQ(sDecoded.vYuv.size(), static_cast<size_t>(iFrames) * 176 * 144 * 3 / 2);
}

}  // namespace
