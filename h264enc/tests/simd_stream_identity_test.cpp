// Whole streams do not depend on the SIMD forms: with the CPU flag word
// forced to 0 (every portable routine) and with this processor's flags,
// the encoder writes the same bytes. The table reaches every kernel
// family: both entropy coders at low and middle QPs, noise, slices on one
// and four threads, size-limited slices, screen content with a scroll, an
// input scaled into a smaller layer (half and bilinear) and two simulcast
// layers (interpolation, expansion, analysis, downsampling).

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
  int32_t iLayerW, iLayerH;  // top layer; 0 takes the input size
  int32_t iLayers;           // 2: simulcast with a half-size base layer
  int32_t iUsage;
  int32_t iComplexity;
  bool bCabac;
  int32_t iThreads;
  uint32_t uiSliceMode;
  int32_t iQp;  // 0: bitrate rate control
};

void PrintTo(const SStreamIdentityCase& rCase, std::ostream* pOut) { *pOut << rCase.pName; }

const h264enc_test::LavfiPicture kIdentityCif = {"identity_testsrc2_cif", "testsrc2=size=352x288:rate=30", 352, 288};
const h264enc_test::LavfiPicture kIdentityQcif = {"slice_threads_qcif", "testsrc2=size=176x144:rate=10", 176, 144};

const SStreamIdentityCase kStreamIdentityCases[] = {
    {"camera fast cavlc", kIdentityCif, 4, 0, 0, 1, CAMERA_VIDEO_REAL_TIME, 0, false, 1, SM_SINGLE_SLICE, 0},
    {"camera full cabac", kIdentityCif, 4, 0, 0, 1, CAMERA_VIDEO_REAL_TIME, 1, true, 1, SM_SINGLE_SLICE, 0},
    {"input halved into the layer", kIdentityCif, 4, 176, 144, 1, CAMERA_VIDEO_REAL_TIME, 0, false, 1,
     SM_SINGLE_SLICE, 0},
    {"input scaled bilinear", kIdentityCif, 4, 240, 160, 1, CAMERA_VIDEO_REAL_TIME, 0, false, 1, SM_SINGLE_SLICE, 0},
    {"two simulcast layers", kIdentityCif, 4, 0, 0, 2, CAMERA_VIDEO_REAL_TIME, 0, false, 1, SM_SINGLE_SLICE, 0},
    {"cavlc qp 8", {"simd_testsrc2_qp8", "testsrc2=size=176x144:rate=25", 176, 144}, 4, 0, 0, 1,
     CAMERA_VIDEO_REAL_TIME, 1, false, 1, SM_SINGLE_SLICE, 8},
    {"noise qp 30", {"simd_noise_qp30", "testsrc2=size=176x144:rate=25,noise=alls=40:allf=t", 176, 144}, 4, 0, 0, 1,
     CAMERA_VIDEO_REAL_TIME, 1, false, 1, SM_SINGLE_SLICE, 30},
    {"cabac three slices", {"simd_mandelbrot_cabac_slices", "mandelbrot=size=352x288:rate=25", 352, 288}, 3, 0, 0, 1,
     CAMERA_VIDEO_REAL_TIME, 1, true, 1, SM_FIXEDSLCNUM_SLICE, 36},
    {"cavlc 4 threads", kIdentityQcif, 4, 0, 0, 1, CAMERA_VIDEO_REAL_TIME, 0, false, 4, SM_FIXEDSLCNUM_SLICE, 28},
    {"cabac 4 threads", kIdentityQcif, 4, 0, 0, 1, CAMERA_VIDEO_REAL_TIME, 0, true, 4, SM_FIXEDSLCNUM_SLICE, 28},
    {"size limited slices", {"slice_threads_cif", "mandelbrot=size=352x288:rate=10", 352, 288}, 3, 0, 0, 1,
     CAMERA_VIDEO_REAL_TIME, 0, false, 1, SM_SIZELIMITED_SLICE, 28},
    {"screen with scroll",
     {"simd_identity_scroll_cif", "testsrc2=size=352x288:rate=10,scroll=vertical=0.02", 352, 288}, 4, 0, 0, 1,
     SCREEN_CONTENT_REAL_TIME, 0, false, 1, SM_SINGLE_SLICE, 28},
};

// The stream of the frames, coded with the flag word forced to 0 or with
// this processor's flags; empty on any failure.
std::vector<uint8_t> StreamIdentityEncode(const SStreamIdentityCase& kCase,
                                          const std::vector<std::vector<uint8_t>>& vFrames, bool bAllFlags) {
  const int32_t iW = kCase.sSource.iWidth, iH = kCase.sSource.iHeight;
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(iW, iH, 500000);
  sExt.bEnableFrameSkip = false;
  sExt.iUsageType = kCase.iUsage;
  sExt.iComplexityMode = kCase.iComplexity;
  sExt.iEntropyCodingFlag = kCase.bCabac ? 1 : 0;
  sExt.iMultipleThreadIdc = static_cast<uint16_t>(kCase.iThreads);
  sExt.bLoadBalancing = false;
  sExt.iLoopFilterDisableIdc = 0;
  if (kCase.iQp > 0) {
    sExt.iRCMode = RC_OFF_MODE;
    sExt.uiIntraPeriod = 0;
  }
  SSpatialLayerParam& sTop = sExt.sSpatialLayers[kCase.iLayers - 1];
  sTop = sExt.sSpatialLayers[0];
  if (kCase.iLayerW > 0) {
    sTop.iVideoWidth = kCase.iLayerW;
    sTop.iVideoHeight = kCase.iLayerH;
  }
  if (kCase.bCabac) sTop.uiProfileIdc = PRO_HIGH;
  if (kCase.iQp > 0) sTop.iLayerQp = kCase.iQp;
  sTop.sSliceArgument.uiSliceMode = kCase.uiSliceMode;
  if (kCase.uiSliceMode == SM_FIXEDSLCNUM_SLICE) sTop.sSliceArgument.uiSliceNum = kCase.iThreads > 1 ? 4 : 3;
  if (kCase.uiSliceMode == SM_SIZELIMITED_SLICE) {
    sExt.uiMaxNalSize = 1196;
    sTop.sSliceArgument.uiSliceSizeConstraint = 1196;
  }
  if (kCase.iLayers == 2) {
    sExt.iSpatialLayerNum = 2;
    sExt.bSimulcastAVC = true;
    sExt.sSpatialLayers[0].iVideoWidth = sTop.iVideoWidth / 2;
    sExt.sSpatialLayers[0].iVideoHeight = sTop.iVideoHeight / 2;
    sExt.sSpatialLayers[0].iSpatialBitrate = 150000;
    sTop.iSpatialBitrate = 350000;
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
    if (!bInit) {
      RivuCommon::RivuCpuClearTestOverride();
      return {};
    }
    auto pInfo = std::make_unique<SFrameOutputInfo>();
    for (size_t f = 0; f < vFrames.size(); ++f) {
      std::vector<uint8_t> vFrame = vFrames[f];
      SInputPicture sPic = h264enc_test::I420Input(vFrame, iW, iH);
      sPic.uiTimeStamp = static_cast<int64_t>(f) * 1000 / 30;
      if (cEncoder.EncodeFrame(&sPic, pInfo.get(), 0) != cmResultSuccess || pInfo->iLayerNum == 0) {
        vStream.clear();
        break;
      }
      const std::vector<uint8_t> vFrameBytes = h264enc_test::EncodedFrameBytes(*pInfo);
      vStream.insert(vStream.end(), vFrameBytes.begin(), vFrameBytes.end());
    }
  }
  // The override holds until the encoder is gone, so whatever reads the
  // flag word after set-up sees the same word.
  RivuCommon::RivuCpuClearTestOverride();
  return vStream;
}

class SimdStreamIdentity : public testing::TestWithParam<SStreamIdentityCase> {};

TEST_P(SimdStreamIdentity, PortableAndSimdFormsWriteTheSameBytes) {
  const SStreamIdentityCase& kCase = GetParam();
  const std::vector<std::vector<uint8_t>> vFrames = h264enc_test::LavfiFrames(kCase.sSource, kCase.iFrames);
  ASSERT_EQ(vFrames.size(), static_cast<size_t>(kCase.iFrames)) << "ffmpeg could not make the frames";
  const std::vector<uint8_t> vPortable = StreamIdentityEncode(kCase, vFrames, false);
  const std::vector<uint8_t> vSimd = StreamIdentityEncode(kCase, vFrames, true);
  ASSERT_GT(vPortable.size(), 100u * static_cast<size_t>(kCase.iFrames));
  ASSERT_EQ(vSimd.size(), vPortable.size());
  EXPECT_TRUE(vSimd == vPortable);
}

INSTANTIATE_TEST_SUITE_P(Streams, SimdStreamIdentity, testing::ValuesIn(kStreamIdentityCases),
                         [](const testing::TestParamInfo<SStreamIdentityCase>& rInfo) {
                           return h264enc_test::TableCaseName(rInfo.param.pName);
                         });

}  // namespace
