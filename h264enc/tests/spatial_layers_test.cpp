// Several spatial layers through the encoder object: simulcast layers each
// decode bit-exactly on their own; the lower layers are downsampled from
// the layer above.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/encoder/RivuModeDecision.h"
#include "h264enc/processing/RivuDownsampling.h"
#include "h264enc/processing/RivuVpInterface.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderStreamSupport.h"
#include "h264enc/tests/FfmpegDecode.h"
#include "h264enc/tests/FfmpegTrace.h"
#include "h264enc/tests/LavfiFixtures.h"
#include "h264enc/tests/TestBitReader.h"

using namespace RivuEnc;

namespace {

void AppendSpatialReconstruction(const CRivuH264SVCEncoder& kEncoder, int32_t iDid, int32_t iWidth, int32_t iHeight,
                                 std::vector<uint8_t>* pOut) {
  const SEncPicture* pPic = kEncoder.LastReconstructionForTest(iDid);
  ASSERT_NE(pPic, nullptr);
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t iW = p == 0 ? iWidth : iWidth / 2;
    const int32_t iH = p == 0 ? iHeight : iHeight / 2;
    for (int32_t y = 0; y < iH; ++y) {
      const uint8_t* pRow = pPic->pPlanes[p] + y * pPic->iStrides[p];
      pOut->insert(pOut->end(), pRow, pRow + iW);
    }
  }
}

// The input picture of frame `f` (I420, packed rows) at 15 per second.
SInputPicture SpatialInputPicture(std::vector<uint8_t>* pFrame, int32_t iWidth, int32_t iHeight, size_t f) {
  return h264enc_test::PackedI420Input(pFrame->data(), iWidth, iHeight, static_cast<int64_t>(f) * 1000 / 15);
}

// Appends a layer record's NAL units.
void AppendSpatialRecord(const SLayerOutputInfo& kRecord, std::vector<uint8_t>* pOut) {
  int32_t iBytes = 0;
  for (int32_t k = 0; k < kRecord.iNalCount; ++k) iBytes += kRecord.pNalLengthInByte[k];
  pOut->insert(pOut->end(), kRecord.pBsBuf, kRecord.pBsBuf + iBytes);
}

constexpr int32_t kSpatialW = 352;
constexpr int32_t kSpatialH = 288;

// Two layers, CIF on top of QCIF.
SEncoderExtParam TwoLayerParams(bool bSimulcast) {
  constexpr int32_t kW = kSpatialW;
  constexpr int32_t kH = kSpatialH;
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kW, kH, 600000);
  sExt.iSpatialLayerNum = 2;
  sExt.bSimulcastAVC = bSimulcast;
  sExt.bEnableFrameSkip = false;
  sExt.sSpatialLayers[1] = sExt.sSpatialLayers[0];
  sExt.sSpatialLayers[0].iVideoWidth = kW / 2;
  sExt.sSpatialLayers[0].iVideoHeight = kH / 2;
  sExt.sSpatialLayers[0].iSpatialBitrate = 200000;
  sExt.sSpatialLayers[1].iSpatialBitrate = 400000;
  return sExt;
}

TEST(SpatialLayerStream, SimulcastLayersDecodeOnTheirOwn) {
  constexpr int32_t kW = kSpatialW;
  constexpr int32_t kH = kSpatialH;
  const auto vFrames = h264enc_test::LavfiFrames({"spatial_testsrc2_cif", "testsrc2=size=352x288:rate=15", kW, kH}, 6);
  ASSERT_EQ(vFrames.size(), 6u);
  SEncoderExtParam sExt = TwoLayerParams(true);
  CRivuH264SVCEncoder cEncoder;
  ASSERT_EQ(cEncoder.InitializeExt(&sExt), cmResultSuccess);
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  std::vector<uint8_t> vStream[2];
  std::vector<uint8_t> vRecon[2];
  for (size_t f = 0; f < vFrames.size(); ++f) {
    std::vector<uint8_t> vFrame = vFrames[f];
    SInputPicture sPic = SpatialInputPicture(&vFrame, kW, kH, f);
    ASSERT_EQ(cEncoder.EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess) << f;
    // A parameter-set record belongs to the layer record after it.
    std::vector<uint8_t> vPending;
    bool bCoded[2] = {false, false};
    for (int32_t l = 0; l < pInfo->iLayerNum; ++l) {
      const SLayerOutputInfo& kLayer = pInfo->sLayerInfo[l];
      AppendSpatialRecord(kLayer, &vPending);
      if (kLayer.uiLayerType == 0) continue;
      ASSERT_LT(kLayer.uiSpatialId, 2);
      bCoded[kLayer.uiSpatialId] = true;
      vStream[kLayer.uiSpatialId].insert(vStream[kLayer.uiSpatialId].end(), vPending.begin(), vPending.end());
      vPending.clear();
    }
    for (int32_t d = 0; d < 2; ++d) {
      ASSERT_TRUE(bCoded[d]) << "frame " << f << " layer " << d;
      AppendSpatialReconstruction(cEncoder, d, d == 0 ? kW / 2 : kW, d == 0 ? kH / 2 : kH, &vRecon[d]);
    }
  }
  for (int32_t d = 0; d < 2; ++d) {
    SCOPED_TRACE(d);
    const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream[d]);
    ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
    EXPECT_TRUE(sDecoded.vYuv == vRecon[d]);
  }
  // The base layer shows the input at half size, not an empty picture.
  std::vector<uint8_t> vHalf(kW / 2 * kH / 2);
  RivuVP::DownsampleHalfRef(vHalf.data(), kW / 2, vFrames[0].data(), kW, kW, kH);
  int64_t iDiff = 0;
  for (size_t i = 0; i < vHalf.size(); ++i) iDiff += std::abs(vHalf[i] - vRecon[0][i]);
  EXPECT_LT(iDiff / static_cast<int64_t>(vHalf.size()), 6);
}

// A 1280x720 input into one smaller layer goes through the scaled input:
// the aspect ratio is kept and the rest of the layer is black.
TEST(SpatialLayerStream, LargerInputIsScaledIntoTheLayer) {
  constexpr int32_t kInW = 1280;
  constexpr int32_t kInH = 720;
  const auto vFrames =
      h264enc_test::LavfiFrames({"spatial_testsrc2_720p", "testsrc2=size=1280x720:rate=15", kInW, kInH}, 3);
  ASSERT_EQ(vFrames.size(), 3u);
  struct {
    int32_t iW;
    int32_t iH;
    int32_t iPictureRows;  // rows the input fills
  } const kLayers[] = {{640, 360, 360}, {640, 480, 360}};
  for (const auto& kLayer : kLayers) {
    SCOPED_TRACE(kLayer.iH);
    SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kInW, kInH, 800000);
    sExt.bEnableFrameSkip = false;
    sExt.sSpatialLayers[0].iVideoWidth = kLayer.iW;
    sExt.sSpatialLayers[0].iVideoHeight = kLayer.iH;
    CRivuH264SVCEncoder cEncoder;
    ASSERT_EQ(cEncoder.InitializeExt(&sExt), cmResultSuccess);
    auto pInfo = std::make_unique<SFrameOutputInfo>();
    std::vector<uint8_t> vStream;
    std::vector<uint8_t> vRecon;
    for (size_t f = 0; f < vFrames.size(); ++f) {
      std::vector<uint8_t> vFrame = vFrames[f];
      SInputPicture sPic = SpatialInputPicture(&vFrame, kInW, kInH, f);
      ASSERT_EQ(cEncoder.EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess) << f;
      for (int32_t l = 0; l < pInfo->iLayerNum; ++l) AppendSpatialRecord(pInfo->sLayerInfo[l], &vStream);
      AppendSpatialReconstruction(cEncoder, 0, kLayer.iW, kLayer.iH, &vRecon);
    }
    const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
    ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
    EXPECT_TRUE(sDecoded.vYuv == vRecon);
    // The first picture: content down to its last row, black below (past
    // the macroblock row the filter may blend across).
    std::vector<uint8_t> vHalf(kInW / 2 * kInH / 2);
    RivuVP::DownsampleHalfRef(vHalf.data(), kInW / 2, vFrames[0].data(), kInW, kInW, kInH);
    int64_t iDiff = 0;
    for (size_t i = 0; i < vHalf.size(); ++i) iDiff += std::abs(vHalf[i] - vRecon[i]);
    EXPECT_LT(iDiff / static_cast<int64_t>(vHalf.size()), 6);
    const int32_t iBlackFrom = (kLayer.iPictureRows + 31) & ~15;
    for (int32_t y = iBlackFrom; y < kLayer.iH; ++y) {
      for (int32_t x = 0; x < kLayer.iW; ++x) ASSERT_LE(vRecon[static_cast<size_t>(y) * kLayer.iW + x], 2) << x << "," << y;
    }
    const size_t uiChroma = static_cast<size_t>(kLayer.iW) * kLayer.iH;
    for (int32_t y = iBlackFrom / 2; y < kLayer.iH / 2; ++y) {
      for (int32_t x = 0; x < kLayer.iW / 2; ++x) {
        ASSERT_NEAR(vRecon[uiChroma + static_cast<size_t>(y) * (kLayer.iW / 2) + x], 128, 2) << x << "," << y;
      }
    }
  }
}

// NAL units of an Annex B stream (start codes of three or four bytes).
std::vector<std::vector<uint8_t>> SpatialNalUnits(const std::vector<uint8_t>& vStream) {
  std::vector<std::vector<uint8_t>> vUnits;
  size_t i = 0;
  while (i + 3 <= vStream.size()) {
    if (vStream[i] == 0 && vStream[i + 1] == 0 && vStream[i + 2] == 1) {
      if (!vUnits.empty()) {
        while (!vUnits.back().empty() && vUnits.back().back() == 0) vUnits.back().pop_back();
      }
      vUnits.emplace_back();
      i += 3;
      continue;
    }
    if (!vUnits.empty()) vUnits.back().push_back(vStream[i]);
    ++i;
  }
  for (; i < vStream.size(); ++i) {
    if (!vUnits.empty()) vUnits.back().push_back(vStream[i]);
  }
  return vUnits;
}

// Scalable: prefix NAL units before the base-layer slices, type 20 slices
// above; the base layer alone and the whole stream (ffmpeg skips types 14
// and 20) both decode to the base layer's reconstruction.
TEST(SpatialLayerStream, ScalableBaseLayerDecodesAndUpperLayerUsesType20) {
  constexpr int32_t kW = kSpatialW;
  constexpr int32_t kH = kSpatialH;
  const auto vFrames = h264enc_test::LavfiFrames({"spatial_testsrc2_cif", "testsrc2=size=352x288:rate=15", kW, kH}, 6);
  ASSERT_EQ(vFrames.size(), 6u);
  SEncoderExtParam sExt = TwoLayerParams(false);
  sExt.iTemporalLayerNum = 2;
  CRivuH264SVCEncoder cEncoder;
  ASSERT_EQ(cEncoder.InitializeExt(&sExt), cmResultSuccess);
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  std::vector<uint8_t> vStream;
  std::vector<uint8_t> vBaseRecon;
  for (size_t f = 0; f < vFrames.size(); ++f) {
    std::vector<uint8_t> vFrame = vFrames[f];
    SInputPicture sPic = SpatialInputPicture(&vFrame, kW, kH, f);
    ASSERT_EQ(cEncoder.EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess) << f;
    for (int32_t l = 0; l < pInfo->iLayerNum; ++l) AppendSpatialRecord(pInfo->sLayerInfo[l], &vStream);
    AppendSpatialReconstruction(cEncoder, 0, kW / 2, kH / 2, &vBaseRecon);
  }
  std::vector<uint8_t> vBase;
  int32_t iPrefixes = 0;
  int32_t iType20 = 0;
  int32_t iSubsetSps = 0;
  std::vector<uint8_t> vSubsetRbsp;
  int32_t iPending = -1;  // index of the last prefix unit waiting for its slice
  const auto vUnits = SpatialNalUnits(vStream);
  for (size_t u = 0; u < vUnits.size(); ++u) {
    const std::vector<uint8_t>& kUnit = vUnits[u];
    ASSERT_FALSE(kUnit.empty());
    const int32_t iType = kUnit[0] & 0x1F;
    const int32_t iRefIdc = (kUnit[0] >> 5) & 3;
    if (iType == 14 || iType == 20) {
      ASSERT_GE(kUnit.size(), 4u);
      // svc_extension_flag 1; dependency id 0 for the prefix, 1 above.
      EXPECT_EQ(kUnit[1] & 0x80, 0x80);
      EXPECT_EQ((kUnit[2] >> 4) & 7, iType == 14 ? 0 : 1);
      EXPECT_EQ(kUnit[3] & 3, 3);  // output_flag, reserved_three_2bits
    }
    if (iType == 14) {
      ++iPrefixes;
      iPending = static_cast<int32_t>(u);
      // Payload: one byte (two zero flags and the stop bit) only when the
      // unit is a reference.
      EXPECT_EQ(kUnit.size(), iRefIdc != 0 ? 5u : 4u);
      if (iRefIdc != 0) {
        EXPECT_EQ(kUnit[4], 0x20);
      }
      continue;
    }
    if (iType == 20) {
      ++iType20;
      continue;
    }
    if (iType == 15) {
      ++iSubsetSps;
      vSubsetRbsp = h264enc_test::UnescapeRbsp(kUnit.data() + 1, kUnit.size() - 1);
      continue;
    }
    if (iType == 1 || iType == 5) {
      EXPECT_EQ(iPending, static_cast<int32_t>(u) - 1) << "slice without prefix at unit " << u;
      iPending = -1;
    }
    vBase.insert(vBase.end(), {0, 0, 0, 1});
    vBase.insert(vBase.end(), kUnit.begin(), kUnit.end());
  }
  EXPECT_EQ(iPrefixes, 6);
  EXPECT_EQ(iType20, 6);
  EXPECT_EQ(iSubsetSps, 1);
  const h264enc_test::DecodeResult sBase = h264enc_test::DecodeH264(vBase);
  ASSERT_TRUE(sBase.bOk) << sBase.sMessages;
  const h264enc_test::DecodeResult sWhole = h264enc_test::DecodeH264(vStream);
  EXPECT_TRUE(sWhole.bOk) << sWhole.sMessages;
  // ffmpeg's trace skips the subset SPS, the prefix units and the type 20
  // slices: it sees the base layer's slices only.
  int32_t iTracedSlices = 0;
  for (const h264enc_test::TracedUnit& kUnit : h264enc_test::TraceH264Headers(vStream)) {
    if (kUnit.has("first_mb_in_slice")) ++iTracedSlices;
  }
  EXPECT_EQ(iTracedSlices, 6);
  // Our own reading of the subset SPS: scalable baseline, 22x18 macroblocks,
  // no VUI, then the SVC extension.
  h264enc_test::TestBitReader cSubset(vSubsetRbsp);
  EXPECT_EQ(cSubset.bits(8), 83u);    // profile_idc
  cSubset.bits(8);                    // constraint flags, reserved bits
  cSubset.bits(8);                    // level_idc
  EXPECT_EQ(cSubset.ue(), 0u);        // seq_parameter_set_id
  EXPECT_EQ(cSubset.ue(), 1u);        // chroma_format_idc
  EXPECT_EQ(cSubset.ue(), 0u);        // bit_depth_luma_minus8
  EXPECT_EQ(cSubset.ue(), 0u);        // bit_depth_chroma_minus8
  EXPECT_EQ(cSubset.bits(2), 0u);     // transform bypass, scaling matrix
  EXPECT_EQ(cSubset.ue(), 4u);        // log2_max_frame_num_minus4
  EXPECT_EQ(cSubset.ue(), 0u);        // pic_order_cnt_type
  EXPECT_EQ(cSubset.ue(), 5u);        // log2_max_pic_order_cnt_lsb_minus4
  cSubset.ue();                       // max_num_ref_frames
  cSubset.bits(1);                    // gaps_in_frame_num_value_allowed_flag
  EXPECT_EQ(cSubset.ue(), 21u);       // pic_width_in_mbs_minus1
  EXPECT_EQ(cSubset.ue(), 17u);       // pic_height_in_map_units_minus1
  EXPECT_EQ(cSubset.bits(1), 1u);     // frame_mbs_only_flag
  cSubset.bits(1);                    // direct_8x8_inference_flag
  EXPECT_EQ(cSubset.bits(1), 0u);     // frame_cropping_flag
  EXPECT_EQ(cSubset.bits(1), 0u);     // vui_parameters_present_flag
  EXPECT_EQ(cSubset.bits(1), 1u);     // inter_layer_deblocking_filter_control_present_flag
  EXPECT_EQ(cSubset.bits(2), 0u);     // extended_spatial_scalability_idc
  EXPECT_EQ(cSubset.bits(1), 0u);     // chroma_phase_x_plus1_flag
  EXPECT_EQ(cSubset.bits(2), 1u);     // chroma_phase_y_plus1
  EXPECT_EQ(cSubset.bits(1), 0u);     // seq_tcoeff_level_prediction_flag
  EXPECT_EQ(cSubset.bits(1), 1u);     // slice_header_restriction_flag
  EXPECT_EQ(cSubset.bits(1), 0u);     // svc_vui_parameters_present_flag
  EXPECT_EQ(cSubset.bits(1), 0u);     // additional_extension2_flag
  EXPECT_EQ(cSubset.bits(1), 1u);     // rbsp_stop_one_bit
  ASSERT_EQ(sBase.vYuv.size(), vBaseRecon.size());
  ASSERT_EQ(sWhole.vYuv.size(), vBaseRecon.size());
  // The encoder leaves non-reference pictures (odd ones, the upper temporal
  // layer) unfiltered, so only the reference pictures compare.
  const size_t uiFrameBytes = vBaseRecon.size() / vFrames.size();
  for (size_t f = 0; f < vFrames.size(); f += 2) {
    const auto itFirst = vBaseRecon.begin() + static_cast<ptrdiff_t>(f * uiFrameBytes);
    const auto itLast = itFirst + static_cast<ptrdiff_t>(uiFrameBytes);
    EXPECT_TRUE(std::equal(itFirst, itLast, sBase.vYuv.begin() + static_cast<ptrdiff_t>(f * uiFrameBytes))) << f;
    EXPECT_TRUE(std::equal(itFirst, itLast, sWhole.vYuv.begin() + static_cast<ptrdiff_t>(f * uiFrameBytes))) << f;
  }
}

// The base-layer macroblock under an enhancement-layer macroblock: intra
// kinds, the top-left vector of the covered quarter doubled, and a
// position beyond a base layer less than half as large.
TEST(EnhancementLayerDecision, BaseMacroblockGivesIntraOrItsQuarterVectorDoubled) {
  SMacroblock aBaseMbs[4] = {};
  SMotionVector aVectors[4][16] = {};
  const uint32_t kTypes[4] = {MB_TYPE_16x16, MB_TYPE_INTRA4x4, MB_TYPE_INTRA_BL, MB_TYPE_SKIP};
  for (int32_t m = 0; m < 4; ++m) {
    aBaseMbs[m].uiMbType = kTypes[m];
    aBaseMbs[m].sMv = aVectors[m];
    for (int32_t b = 0; b < 16; ++b) {
      aVectors[m][b] = SMotionVector{static_cast<int16_t>(10 * m + b), static_cast<int16_t>(-b)};
    }
  }
  auto pBase = std::make_unique<SCodingLayer>();
  pBase->sMbDataP = aBaseMbs;
  pBase->iMbWidth = 2;
  pBase->iMbHeight = 2;
  struct {
    int32_t iMbX, iMbY;
    bool bIntra;
    SMotionVector sMv;
  } const kCases[] = {
      {0, 0, false, {0, 0}},    {1, 0, false, {4, -4}},   {0, 1, false, {16, -16}}, {1, 1, false, {20, -20}},
      {2, 0, true, {0, 0}},     {0, 2, true, {0, 0}},     {3, 3, false, {80, -20}}, {4, 0, false, {0, 0}},
      {0, 5, false, {0, 0}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.iMbX << "," << c.iMbY);
    SMotionVector sMv{99, 99};
    EXPECT_EQ(RivuBaseLayerMbPrediction(pBase.get(), c.iMbX, c.iMbY, &sMv), c.bIntra);
    EXPECT_EQ(sMv.iMvX, c.sMv.iMvX);
    EXPECT_EQ(sMv.iMvY, c.sMv.iMvY);
  }
}

TEST(EnhancementLayerDecision, OnlyTheTopLayerAboveACodedBaseTakesIt) {
  SRivuSvcCodingParam sParam;
  sParam.iSpatialLayerNum = 3;
  SRivuEncoderContext sCtx;
  sCtx.pSvcParam = &sParam;
  auto pBase = std::make_unique<SCodingLayer>();
  auto pLayer = std::make_unique<SCodingLayer>();
  const PInterMdFunc pfOther = &RivuMdInterMbBase;
  struct {
    uint8_t uiDid;
    bool bAvailable;
    bool bLinked;
    PInterMdFunc pfDefault;
    PInterMdFunc pfWant;
  } const kCases[] = {
      {2, true, true, pfOther, &RivuMdInterMbEnhance}, {2, true, true, nullptr, &RivuMdInterMbEnhance},
      {1, true, true, pfOther, pfOther},               {2, false, true, pfOther, pfOther},
      {2, true, false, nullptr, &RivuMdInterMbBase},
  };
  for (const auto& c : kCases) {
    pLayer->sLayerInfo.uiDependencyId = c.uiDid;
    pLayer->bBaseLayerAvailableFlag = c.bAvailable;
    pLayer->pRefLayer = c.bLinked ? pBase.get() : nullptr;
    EXPECT_EQ(RivuSelectInterMd(&sCtx, pLayer.get(), c.pfDefault), c.pfWant)
        << int(c.uiDid) << c.bAvailable << c.bLinked;
  }
}

// Four layers, 512x256 down to 64x32, three pictures; the third is the
// second inverted, so the base layers code many intra macroblocks in a P
// picture and the top layer decides over them. Simulcast: every layer
// decodes bit-exactly on its own. Scalable: the base layer decodes
// bit-exactly, each upper layer sends type 20 slices, and the top layer's
// reconstruction follows the input.
TEST(SpatialLayerStream, FourLayersSimulcastAndScalable) {
  constexpr int32_t kW = 512;
  constexpr int32_t kH = 256;
  constexpr int32_t kLayers = 4;
  auto vFrames = h264enc_test::LavfiFrames({"spatial_testsrc2_512x256", "testsrc2=size=512x256:rate=15", kW, kH}, 2);
  ASSERT_EQ(vFrames.size(), 2u);
  vFrames.push_back(vFrames[1]);
  for (size_t i = 0; i < static_cast<size_t>(kW * kH); ++i) vFrames[2][i] = static_cast<uint8_t>(255 - vFrames[2][i]);
  for (const bool bSimulcast : {true, false}) {
    SCOPED_TRACE(bSimulcast ? "simulcast" : "scalable");
    SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kW, kH, 1200000);
    sExt.iSpatialLayerNum = kLayers;
    sExt.bSimulcastAVC = bSimulcast;
    sExt.bEnableFrameSkip = false;
    for (int32_t d = kLayers - 1; d >= 0; --d) {
      sExt.sSpatialLayers[d] = sExt.sSpatialLayers[0];
      sExt.sSpatialLayers[d].iVideoWidth = kW >> (kLayers - 1 - d);
      sExt.sSpatialLayers[d].iVideoHeight = kH >> (kLayers - 1 - d);
      sExt.sSpatialLayers[d].iSpatialBitrate = 600000 >> (kLayers - 1 - d);
    }
    CRivuH264SVCEncoder cEncoder;
    ASSERT_EQ(cEncoder.InitializeExt(&sExt), cmResultSuccess);
    auto pInfo = std::make_unique<SFrameOutputInfo>();
    std::vector<uint8_t> vStream[kLayers];
    std::vector<uint8_t> vRecon[kLayers];
    for (size_t f = 0; f < vFrames.size(); ++f) {
      std::vector<uint8_t> vFrame = vFrames[f];
      SInputPicture sPic = SpatialInputPicture(&vFrame, kW, kH, f);
      ASSERT_EQ(cEncoder.EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess) << f;
      std::vector<uint8_t> vPending;
      for (int32_t l = 0; l < pInfo->iLayerNum; ++l) {
        const SLayerOutputInfo& kLayer = pInfo->sLayerInfo[l];
        AppendSpatialRecord(kLayer, &vPending);
        if (kLayer.uiLayerType == 0 && bSimulcast) continue;
        ASSERT_LT(kLayer.uiSpatialId, kLayers);
        const int32_t d = bSimulcast ? kLayer.uiSpatialId : 0;
        vStream[d].insert(vStream[d].end(), vPending.begin(), vPending.end());
        vPending.clear();
      }
      for (int32_t d = 0; d < kLayers; ++d) {
        AppendSpatialReconstruction(cEncoder, d, kW >> (kLayers - 1 - d), kH >> (kLayers - 1 - d), &vRecon[d]);
      }
    }
    if (bSimulcast) {
      for (int32_t d = 0; d < kLayers; ++d) {
        SCOPED_TRACE(d);
        const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream[d]);
        ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
        EXPECT_TRUE(sDecoded.vYuv == vRecon[d]);
      }
      continue;
    }
    // The base layer: its SPS, the PPS naming it (the upper layers' PPS
    // name subset SPS ids an AVC decoder does not know), its slices.
    std::vector<uint8_t> vBase;
    int32_t iUpperSlices[kLayers] = {};
    std::vector<uint32_t> vSpsIds;
    for (const std::vector<uint8_t>& kUnit : SpatialNalUnits(vStream[0])) {
      ASSERT_GE(kUnit.size(), 3u);
      const int32_t iType = kUnit[0] & 0x1F;
      if (iType == 20) ++iUpperSlices[(kUnit[2] >> 4) & 7];
      if (iType == 14 || iType == 15 || iType == 20) continue;
      if (iType == 7 || iType == 8) {
        const std::vector<uint8_t> vRbsp = h264enc_test::UnescapeRbsp(kUnit.data() + 1, kUnit.size() - 1);
        h264enc_test::TestBitReader cReader(vRbsp);
        if (iType == 7) cReader.bits(24);
        const uint32_t uiFirstId = cReader.ue();
        if (iType == 7) vSpsIds.push_back(uiFirstId);
        if (iType == 8 && std::find(vSpsIds.begin(), vSpsIds.end(), cReader.ue()) == vSpsIds.end()) continue;
      }
      vBase.insert(vBase.end(), {0, 0, 0, 1});
      vBase.insert(vBase.end(), kUnit.begin(), kUnit.end());
    }
    EXPECT_EQ(iUpperSlices[0], 0);
    for (int32_t d = 1; d < kLayers; ++d) EXPECT_EQ(iUpperSlices[d], 3) << d;
    const h264enc_test::DecodeResult sBase = h264enc_test::DecodeH264(vBase);
    ASSERT_TRUE(sBase.bOk) << sBase.sMessages;
    EXPECT_TRUE(sBase.vYuv == vRecon[0]);
    // The top layer's luma against the input, picture by picture.
    const size_t uiFrameBytes = static_cast<size_t>(kW * kH * 3 / 2);
    for (size_t f = 0; f < vFrames.size(); ++f) {
      int64_t iDiff = 0;
      for (size_t i = 0; i < static_cast<size_t>(kW * kH); ++i) {
        iDiff += std::abs(vFrames[f][i] - vRecon[kLayers - 1][f * uiFrameBytes + i]);
      }
      EXPECT_LT(iDiff / (kW * kH), 4) << f;
    }
  }
}

}  // namespace
