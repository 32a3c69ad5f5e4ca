/*
 * Encodes short synthetic clips to IDR and P pictures and checks the stream from outside and
 * inside the encoder. EncodePPictures runs one case frame by frame and gathers the bytes, frame
 * types, temporal ids, intra shares and reconstructions in a PPictureRun, which the tests then
 * judge. One group compares ffmpeg's decoded pictures with the reconstruction, one reads the
 * traced slice headers, and the size tests use byte counts and intra shares to notice a motion
 * search that misses its target.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/FfmpegDecode.h"
#include "h264enc/tests/FfmpegTrace.h"
#include "h264enc/tests/LavfiFixtures.h"

namespace {

using namespace RivuEnc;

// The planes point into the caller's buffer, which must outlive the returned picture. They lie one
// after the other as I420: at 176x144 the U plane starts at byte 25344 and the V plane at 31680.
SInputPicture PPictureInput(std::vector<uint8_t>& v, int32_t iWidth, int32_t iHeight) {
  SInputPicture s{};
  s.iColorFormat = videoFormatI420;
  s.iStride[0] = iWidth;
  s.iStride[1] = s.iStride[2] = iWidth / 2;
  s.pData[0] = v.data();
  s.pData[1] = v.data() + iWidth * iHeight;
  s.pData[2] = s.pData[1] + iWidth * iHeight / 4;
  s.iPicWidth = iWidth;
  s.iPicHeight = iHeight;
  return s;
}

std::vector<uint8_t> PPictureBytes(const SFrameOutputInfo& kInfo) {
  std::vector<uint8_t> v;
  for (int32_t i = 0; i < kInfo.iLayerNum; ++i) {
    const SLayerOutputInfo& kLayer = kInfo.sLayerInfo[i];
    int32_t iBytes = 0;
    // A layer's NAL units lie back to back from pBsBuf on, so the sum of their lengths is the size
    // of the whole layer.
    for (int32_t k = 0; k < kLayer.iNalCount; ++k) iBytes += kLayer.pNalLengthInByte[k];
    v.insert(v.end(), kLayer.pBsBuf, kLayer.pBsBuf + iBytes);
  }
  return v;
}

// Copies row by row because a plane's stride may exceed its visible width. The result is tightly
// packed Y, U, V, the layout the decoded pictures are compared in.
std::vector<uint8_t> PPictureRecon(const SEncPicture* pPic, int32_t iW, int32_t iH) {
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

struct PPictureCase {
  const char* pName;
  const char* pGraph;
  int32_t iWidth;
  int32_t iHeight;
  int32_t iFrames;
  // With 0 only the first frame is an IDR picture; other values are rounded up to whole GOPs of 1
  // << (iTemporalLayers - 1) frames.
  uint32_t uiIntraPeriod;
  int32_t iComplexity;
  int32_t iTemporalLayers;
  // As in the H.264 slice header: 0 filters all edges, 1 turns the filter off, 2 filters but
  // leaves slice boundaries alone.
  int32_t iLoopFilterIdc;
  uint32_t uiSliceMode = SM_SINGLE_SLICE;  // fixed-count slices use 3
};

// Fixed QP 26 through the encoder object; what each frame returns, the
// whole stream and our reconstruction of every frame.
struct PPictureRun {
  // Stays false on every early return, so a run cut short by a failing frame is not taken for a
  // complete one.
  bool bOk = false;
  std::vector<uint8_t> vStream;
  std::vector<uint8_t> vRecon;
  std::vector<int32_t> vFrameTypes;
  std::vector<int32_t> vFrameBytes;
  std::vector<int32_t> vTemporalIds;
  std::vector<double> vIntraShare;  // of the macroblocks of each picture
};

PPictureRun EncodePPictures(const PPictureCase& kCase, int32_t iQp = 26) {
  PPictureRun sRun;
  std::vector<std::vector<uint8_t>> vFrames =
      h264enc_test::LavfiFrames({kCase.pName, kCase.pGraph, kCase.iWidth, kCase.iHeight}, kCase.iFrames);
  if (vFrames.empty()) return sRun;
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kCase.iWidth, kCase.iHeight, 500000);
  // Without rate control the layer QP set below applies, which keeps picture sizes comparable
  // between runs.
  sExt.iRCMode = RC_OFF_MODE;
  sExt.uiIntraPeriod = kCase.uiIntraPeriod;
  sExt.iComplexityMode = kCase.iComplexity;
  sExt.iTemporalLayerNum = kCase.iTemporalLayers;
  sExt.iLoopFilterDisableIdc = kCase.iLoopFilterIdc;
  sExt.sSpatialLayers[0].iLayerQp = iQp;
  sExt.sSpatialLayers[0].sSliceArgument.uiSliceMode = kCase.uiSliceMode;
  sExt.sSpatialLayers[0].sSliceArgument.uiSliceNum = 3;
  CRivuH264SVCEncoder cEncoder;
  if (cEncoder.InitializeExt(&sExt) != cmResultSuccess) return sRun;
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  for (std::vector<uint8_t>& vFrame : vFrames) {
    SInputPicture sPic = PPictureInput(vFrame, kCase.iWidth, kCase.iHeight);
    if (cEncoder.EncodeFrame(&sPic, pInfo.get(), 0) != cmResultSuccess) return sRun;
    // The same pInfo is handed to the next EncodeFrame call, so the bytes and figures of this
    // frame must be copied out before the loop goes round.
    const std::vector<uint8_t> vBytes = PPictureBytes(*pInfo);
    sRun.vStream.insert(sRun.vStream.end(), vBytes.begin(), vBytes.end());
    sRun.vFrameTypes.push_back(pInfo->eFrameType);
    sRun.vFrameBytes.push_back(pInfo->iFrameSizeInBytes);
    sRun.vTemporalIds.push_back(pInfo->sLayerInfo[pInfo->iLayerNum - 1].uiTemporalId);
    const SEncPicture* pRecon = cEncoder.LastReconstructionForTest(0);
    const int32_t iMbs = (kCase.iWidth / 16) * (kCase.iHeight / 16);
    int32_t iIntra = 0;
    // MB_TYPE_INTRA is tested as a mask, so any type sharing one of its bits counts as intra. At
    // 352x288 there are 22 * 18 = 396 macroblocks to look at.
    for (int32_t m = 0; m < iMbs; ++m) iIntra += (pRecon->uiRefMbType[m] & MB_TYPE_INTRA) != 0 ? 1 : 0;
    sRun.vIntraShare.push_back(static_cast<double>(iIntra) / iMbs);
    const std::vector<uint8_t> vRecon = PPictureRecon(pRecon, kCase.iWidth, kCase.iHeight);
    sRun.vRecon.insert(sRun.vRecon.end(), vRecon.begin(), vRecon.end());
  }
  sRun.bOk = true;
  return sRun;
}

// The sources differ in how well they predict: mandelbrot zooms steadily, testsrc2 has moving
// parts, the temporal noise changes in each frame and so resists prediction, and smptebars stands
// still.
constexpr const char* kPPictureMandelbrot = "mandelbrot=size=352x288:rate=25";
constexpr const char* kPPictureTestsrc = "testsrc2=size=176x144:rate=25";
constexpr const char* kPPictureNoise = "testsrc2=size=176x144:rate=25,noise=alls=60:allf=t";
constexpr const char* kPPictureBars = "smptebars=size=176x144:rate=25";

// The numbers are width, height, frames, intra period, complexity, temporal layers and loop filter
// idc. The 33-frame case is the one long enough for a second IDR picture: its period of 30 becomes
// 32 with a GOP of 4, so frame 32, the last, must be IDR.
const PPictureCase kPPictureCases[] = {
    {"mandelbrot_gop1_fast", kPPictureMandelbrot, 352, 288, 5, 0, 0, 1, 1},
    {"mandelbrot_gop4_full", kPPictureMandelbrot, 352, 288, 5, 30, 1, 3, 1},
    {"mandelbrot_gop1_full_filtered", kPPictureMandelbrot, 352, 288, 4, 0, 1, 1, 0},
    {"testsrc2_gop2_fast", kPPictureTestsrc, 176, 144, 8, 0, 0, 2, 1},
    {"testsrc2_gop4_fast_period30", kPPictureTestsrc, 176, 144, 33, 30, 0, 3, 1},
    {"testsrc2_gop2_full", kPPictureTestsrc, 176, 144, 8, 30, 1, 2, 1},
    {"testsrc2_gop1_fast_filtered", kPPictureTestsrc, 176, 144, 6, 0, 0, 1, 0},
    {"noise_gop1_full", kPPictureNoise, 176, 144, 6, 0, 1, 1, 1},
    {"noise_gop4_fast", kPPictureNoise, 176, 144, 8, 30, 0, 3, 1},
    {"smptebars_gop1_fast", kPPictureBars, 176, 144, 6, 0, 0, 1, 1},
    {"smptebars_gop2_full", kPPictureBars, 176, 144, 6, 30, 1, 2, 1},
    {"mandelbrot_three_slices_filtered", kPPictureMandelbrot, 352, 288, 4, 0, 0, 1, 0, SM_FIXEDSLCNUM_SLICE},
    {"testsrc2_raster_slices_filter_inside", kPPictureTestsrc, 176, 144, 6, 0, 1, 1, 2, SM_RASTER_SLICE},
};

class PPictureIppp : public ::testing::TestWithParam<PPictureCase> {};

// Every frame decodes, strictly, to exactly our reconstruction.
TEST_P(PPictureIppp, DecodesBitExactly) {
  const PPictureCase& kCase = GetParam();
  H264ENC_REQUIRE_FFMPEG();
  const PPictureRun sRun = EncodePPictures(kCase);
  ASSERT_TRUE(sRun.bOk);
  ASSERT_EQ(static_cast<int32_t>(sRun.vFrameTypes.size()), kCase.iFrames);
  // The validation rounds the intra period up to whole GOPs.
  const int32_t iGop = 1 << (kCase.iTemporalLayers - 1);
  const int32_t iPeriod = (static_cast<int32_t>(kCase.uiIntraPeriod) + iGop - 1) / iGop * iGop;
  for (int32_t i = 0; i < kCase.iFrames; ++i) {
    const bool bIdr = i == 0 || (iPeriod != 0 && i % iPeriod == 0);
    EXPECT_EQ(sRun.vFrameTypes[i], bIdr ? videoFrameTypeIDR : videoFrameTypeP) << i;
  }
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(sRun.vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  // Must hold before the loop below, since std::equal reads as many decoded bytes as the
  // reconstruction has.
  ASSERT_EQ(sDecoded.vYuv.size(), sRun.vRecon.size());
  const size_t uiFrame = sRun.vRecon.size() / kCase.iFrames;
  for (int32_t i = 0; i < kCase.iFrames; ++i) {
    // Compared frame by frame because P pictures carry an error forward: the first frame reported
    // is where encoder and decoder part.
    EXPECT_TRUE(std::equal(sRun.vRecon.begin() + uiFrame * i, sRun.vRecon.begin() + uiFrame * (i + 1),
                           sDecoded.vYuv.begin() + uiFrame * i))
        << "frame " << i;
  }
}

// The case name becomes part of the test name, so it must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, PPictureIppp, ::testing::ValuesIn(kPPictureCases),
                         [](const ::testing::TestParamInfo<PPictureCase>& kInfo) { return kInfo.param.pName; });

// GOP 4: temporal ids and nal_ref_idc follow the GOP position, every P
// slice reorders its list ending with idc 3, and frame_num steps only
// after reference pictures.
TEST(PPictureSyntax, TemporalLayersReferencesAndFrameNum) {
  H264ENC_REQUIRE_FFMPEG();
  const PPictureCase kCase = {"testsrc2_syntax", kPPictureTestsrc, 176, 144, 8, 0, 0, 3, 1};
  const PPictureRun sRun = EncodePPictures(kCase);
  ASSERT_TRUE(sRun.bOk);
  const std::vector<int32_t> vTids = {0, 2, 1, 2, 0, 2, 1, 2};
  EXPECT_EQ(sRun.vTemporalIds, vTids);
  std::vector<int64_t> vRefIdc;
  std::vector<int64_t> vFrameNum;
  for (const h264enc_test::TracedUnit& kUnit : h264enc_test::TraceH264Headers(sRun.vStream)) {
    if (!kUnit.has("frame_num")) continue;
    vRefIdc.push_back(kUnit.get("nal_ref_idc"));
    vFrameNum.push_back(kUnit.get("frame_num"));
    // Slice types 0 and 5 both mean P, hence the remainder; the IDR slice has no list to reorder.
    if (kUnit.get("slice_type") % 5 != 0) continue;
    EXPECT_EQ(kUnit.get("ref_pic_list_modification_flag_l0"), 1);
    int64_t iLastIdc = -1;
    // Walks the repeated syntax element by index until the default of -1 says there is no further
    // one. In H.264 an idc of 3 ends the list of modifications.
    for (int i = 0; kUnit.get("modification_of_pic_nums_idc", -1, i) >= 0; ++i) {
      iLastIdc = kUnit.get("modification_of_pic_nums_idc", -1, i);
    }
    EXPECT_EQ(iLastIdc, 3);
  }
  EXPECT_EQ(vRefIdc, (std::vector<int64_t>{3, 0, 1, 0, 3, 0, 1, 0}));
  // Each value counts the reference pictures coded before it. Frame 1 gets 1 after the IDR
  // picture, frame 2 gets 1 again because frame 1 is not a reference, and frame 3 gets 2.
  EXPECT_EQ(vFrameNum, (std::vector<int64_t>{0, 1, 1, 2, 2, 3, 3, 4}));
}

// A broken motion search shows as P pictures nearly as large as the I
// picture.
TEST(PPictureSize, MeanPFrameWellBelowHalfTheIFrame) {
  H264ENC_REQUIRE_FFMPEG();
  for (const int32_t iComplexity : {0, 1}) {
    const PPictureCase kCase = {"mandelbrot_size", kPPictureMandelbrot, 352, 288, 6, 0, iComplexity, 1, 1};
    const PPictureRun sRun = EncodePPictures(kCase, 26);
    ASSERT_TRUE(sRun.bOk);
    int64_t iPBytes = 0;
    for (size_t i = 1; i < sRun.vFrameBytes.size(); ++i) iPBytes += sRun.vFrameBytes[i];
    const int64_t iMeanP = iPBytes / static_cast<int64_t>(sRun.vFrameBytes.size() - 1);
    EXPECT_LT(iMeanP * 3, sRun.vFrameBytes[0]) << "complexity " << iComplexity << ": I " << sRun.vFrameBytes[0]
                                               << " bytes, mean P " << iMeanP;
  }
}

// A detailed picture that a shaking camera moves by 24 and 20 samples
// between two coded pictures, and back: beyond the small diamond's reach
// from a zero predictor. Found, the macroblocks are predicted from the
// picture before but where the move uncovers new area (up to a fifth of
// them); missed, a large share more is coded intra or with a costly
// residual (before the wide search and the intra header cost: 17-48 % intra
// and P pictures 1.2-3 times larger).
TEST(PPictureSize, ACameraMovedBeyondTheDiamondIsFollowed) {
  // The graph below repeats one frozen picture and lets the crop window jump between (176, 144) on
  // even and (200, 164) on odd frames. Noise and blur come before the crop, so the grain moves
  // along with the picture. A jump touches at most two of 22 macroblock columns and two of 18
  // rows, 396 - 320 = 76 macroblocks or 19 %.
  H264ENC_REQUIRE_FFMPEG();
  constexpr const char* kShake =
      "mandelbrot=size=704x576:rate=25:start_scale=0.6:end_scale=0.6,trim=end_frame=1,loop=loop=-1:size=1,"
      "noise=alls=30,gblur=sigma=0.9,crop=352:288:x=176+24*mod(n\\,2):y=144+20*mod(n\\,2)";
  struct Bound {
    int32_t iQp;
    double dIntraShare;  // of the P pictures' macroblocks
    double dPOverI;      // the four P pictures' bytes over the I picture's (0: not checked)
  };
  // At QP 51 every P picture adds back detail its blurred reference lost,
  // so their size says little about the search there.
  for (const Bound& kBound : {Bound{26, 0.13, 1.0}, Bound{36, 0.13, 1.25}, Bound{51, 0.25, 0}}) {
    for (const int32_t iComplexity : {0, 1}) {
      const PPictureCase kCase = {"camera_jump", kShake, 352, 288, 5, 0, iComplexity, 1, 1};
      const PPictureRun sRun = EncodePPictures(kCase, kBound.iQp);
      ASSERT_TRUE(sRun.bOk);
      double dIntra = 0;
      int64_t iPBytes = 0;
      for (size_t i = 1; i < sRun.vFrameBytes.size(); ++i) {
        dIntra += sRun.vIntraShare[i];
        iPBytes += sRun.vFrameBytes[i];
      }
      const double dPictures = static_cast<double>(sRun.vFrameBytes.size() - 1);
      // A mean over the four P pictures; 0.13 allows about 51 intra macroblocks of 396 in each on
      // average.
      EXPECT_LT(dIntra / dPictures, kBound.dIntraShare) << "QP " << kBound.iQp << ", complexity " << iComplexity;
      if (kBound.dPOverI > 0) {
        EXPECT_LT(static_cast<double>(iPBytes), kBound.dPOverI * sRun.vFrameBytes[0])
            << "QP " << kBound.iQp << ", complexity " << iComplexity << ": I " << sRun.vFrameBytes[0]
            << " bytes, P " << iPBytes << " in all";
      }
    }
  }
}

}  // namespace
