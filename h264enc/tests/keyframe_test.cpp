#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderObjectLog.h"
#include "h264enc/tests/EncoderStreamSupport.h"
#include "h264enc/tests/FfmpegDecode.h"
#include "h264enc/tests/FfmpegTrace.h"
#include "h264enc/tests/LavfiFixtures.h"

namespace {

using namespace RivuEnc;

// The intra period is a span of input pictures: skipped pictures count,
// so a period of 8 puts the IDR pictures on inputs 0, 8 and 16 whatever
// the rate control skipped in between. (Counted in coded pictures, no IDR
// followed the first within these inputs.)
TEST(KeyFrameIntraPeriod, CountsInputPicturesThroughSkips) {
  H264ENC_REQUIRE_FFMPEG();
  constexpr int32_t kW = 176, kH = 144, kInputs = 20;
  const auto vFrames = h264enc_test::LavfiFrames({"keyframe_bars_qcif", "smptebars=size=176x144:rate=15", kW, kH}, 1);
  ASSERT_EQ(vFrames.size(), 1u);
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(kW, kH, 500000);
  sExt.uiIntraPeriod = 8;
  h264enc_test::LoggedEncoder cEncoder;
  ASSERT_EQ(cEncoder->InitializeExt(&sExt), cmResultSuccess) << cEncoder.dump();
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  const std::vector<int32_t> vSkipped = {2, 3, 5, 9, 12, 13};
  std::vector<int32_t> vIdr;
  std::vector<uint8_t> vStream;
  int32_t iCoded = 0;
  for (int32_t i = 0; i < kInputs; ++i) {
    const bool bSkip = std::find(vSkipped.begin(), vSkipped.end(), i) != vSkipped.end();
    // What a full skip buffer does: the next skip decision skips.
    cEncoder->Context()->pRivuSvcRc[0].bSkipFlag = bSkip;
    std::vector<uint8_t> vPic = vFrames[0];
    SInputPicture sPic = h264enc_test::PackedI420Input(vPic.data(), kW, kH, i * 66);
    ASSERT_EQ(cEncoder->EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess) << i;
    if (bSkip) {
      EXPECT_EQ(pInfo->eFrameType, videoFrameTypeSkip) << i;
      continue;
    }
    if (pInfo->eFrameType == videoFrameTypeIDR) vIdr.push_back(i);
    const std::vector<uint8_t> vBytes = h264enc_test::EncodedFrameBytes(*pInfo);
    vStream.insert(vStream.end(), vBytes.begin(), vBytes.end());
    ++iCoded;
  }
  EXPECT_EQ(vIdr, (std::vector<int32_t>{0, 8, 16}));
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
  ASSERT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  EXPECT_EQ(sDecoded.vYuv.size(), static_cast<size_t>(kW * kH * 3 / 2 * iCoded));
}

}  // namespace
