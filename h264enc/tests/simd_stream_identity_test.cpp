// Whole streams do not depend on the SIMD forms: with the CPU flag word
// forced to 0 (every portable routine) and with this processor's flags,
// the encoder writes the same bytes, for camera video in both entropy
// coders on one and four threads, screen content with a scroll, and
// size-limited slices.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderStreamSupport.h"
#include "h264enc/tests/LavfiFixtures.h"
#include "h264enc/tests/TableCaseName.h"

namespace {

using namespace RivuEnc;

struct SStreamIdentityCase {
  const char* pName;
  h264enc_test::LavfiPicture sSource;
  int32_t iFrames;
  int32_t iThreads;
  bool bCabac;
  bool bScreen;
  bool bSizeLimited;
};

void PrintTo(const SStreamIdentityCase& rCase, std::ostream* pOut) { *pOut << rCase.pName; }

const SStreamIdentityCase kStreamIdentityCases[] = {
    {"camera cavlc 1 thread", {"slice_threads_qcif", "testsrc2=size=176x144:rate=10", 176, 144}, 4, 1, false, false,
     false},
    {"camera cavlc 4 threads", {"slice_threads_qcif", "testsrc2=size=176x144:rate=10", 176, 144}, 4, 4, false, false,
     false},
    {"camera cabac 1 thread", {"slice_threads_qcif", "testsrc2=size=176x144:rate=10", 176, 144}, 4, 1, true, false,
     false},
    {"camera cabac 4 threads", {"slice_threads_qcif", "testsrc2=size=176x144:rate=10", 176, 144}, 4, 4, true, false,
     false},
    {"screen with scroll",
     {"simd_identity_scroll_cif", "testsrc2=size=352x288:rate=10,scroll=vertical=0.02", 352, 288},
     4,
     1,
     false,
     true,
     false},
    {"size limited slices", {"slice_threads_cif", "mandelbrot=size=352x288:rate=10", 352, 288}, 3, 1, false, false,
     true},
};

// The stream of the frames, coded with the flag word `uiFlags` (all of
// this processor's when bAllFlags); empty on any failure.
std::vector<uint8_t> StreamIdentityEncode(const SStreamIdentityCase& kCase, std::vector<std::vector<uint8_t>>& vFrames,
                                          bool bAllFlags) {
  const int32_t iW = kCase.sSource.iWidth, iH = kCase.sSource.iHeight;
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(iW, iH, 400000);
  sExt.iRCMode = RC_OFF_MODE;
  sExt.uiIntraPeriod = 0;
  sExt.iMultipleThreadIdc = static_cast<uint16_t>(kCase.iThreads);
  sExt.iLoopFilterDisableIdc = 0;
  sExt.bLoadBalancing = false;
  sExt.iEntropyCodingFlag = kCase.bCabac ? 1 : 0;
  if (kCase.bScreen) sExt.iUsageType = SCREEN_CONTENT_REAL_TIME;
  SSpatialLayerParam& sLayer = sExt.sSpatialLayers[0];
  if (kCase.bCabac) sLayer.uiProfileIdc = PRO_MAIN;
  sLayer.iLayerQp = 28;
  if (kCase.iThreads > 1) {
    sLayer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    sLayer.sSliceArgument.uiSliceNum = 4;
  }
  if (kCase.bSizeLimited) {
    sExt.uiMaxNalSize = 1196;
    sLayer.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
    sLayer.sSliceArgument.uiSliceSizeConstraint = 1196;
  }
  if (bAllFlags) {
    RivuCommon::RivuCpuClearTestOverride();
  } else {
    RivuCommon::RivuCpuSetTestOverride(0);
  }
  std::vector<uint8_t> vStream;
  {
    CRivuH264SVCEncoder cEncoder;
    const bool bInit = cEncoder.InitializeExt(&sExt) == cmResultSuccess;
    RivuCommon::RivuCpuClearTestOverride();
    if (!bInit) return {};
    auto pInfo = std::make_unique<SFrameOutputInfo>();
    for (std::vector<uint8_t>& vFrame : vFrames) {
      SInputPicture sPic = h264enc_test::I420Input(vFrame, iW, iH);
      if (cEncoder.EncodeFrame(&sPic, pInfo.get(), 0) != cmResultSuccess || pInfo->iLayerNum == 0) return {};
      const std::vector<uint8_t> vFrameBytes = h264enc_test::EncodedFrameBytes(*pInfo);
      vStream.insert(vStream.end(), vFrameBytes.begin(), vFrameBytes.end());
    }
  }
  return vStream;
}

class SimdStreamIdentity : public testing::TestWithParam<SStreamIdentityCase> {};

TEST_P(SimdStreamIdentity, PortableAndSimdFormsWriteTheSameBytes) {
  const SStreamIdentityCase& kCase = GetParam();
  std::vector<std::vector<uint8_t>> vFrames = h264enc_test::LavfiFrames(kCase.sSource, kCase.iFrames);
  ASSERT_EQ(vFrames.size(), static_cast<size_t>(kCase.iFrames)) << "ffmpeg could not make the frames";
  const std::vector<uint8_t> vPortable = StreamIdentityEncode(kCase, vFrames, false);
  const std::vector<uint8_t> vSimd = StreamIdentityEncode(kCase, vFrames, true);
  ASSERT_FALSE(vPortable.empty());
  EXPECT_GT(vPortable.size(), 100u * static_cast<size_t>(kCase.iFrames));
  ASSERT_EQ(vSimd.size(), vPortable.size());
  EXPECT_TRUE(vSimd == vPortable);
}

INSTANTIATE_TEST_SUITE_P(Streams, SimdStreamIdentity, testing::ValuesIn(kStreamIdentityCases),
                         [](const testing::TestParamInfo<SStreamIdentityCase>& rInfo) {
                           return h264enc_test::TableCaseName(rInfo.param.pName);
                         });

}  // namespace
