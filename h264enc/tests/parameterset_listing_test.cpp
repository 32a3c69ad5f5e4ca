// Listing ID strategies: equal parameter sets are reused, full lists start
// over or fail, SPS-PPS listing rotates PPS identifiers, everything carries
// over a re-creation; the ID strategy option's change rules; the
// identifiers of streams across IDR periods and a re-creation; and slices
// that keep their own PPS once the rotated identifiers wrap.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuParametersetStrategy.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderObjectLog.h"
#include "h264enc/tests/EncoderStreamSupport.h"
#include "h264enc/tests/FfmpegDecode.h"
#include "h264enc/tests/FfmpegTrace.h"
#include "h264enc/tests/TableCaseName.h"
#include "h264enc/tests/TestBitReader.h"

using namespace RivuEnc;

namespace {

// One camera layer of the given size for the SPS generation.
SRivuSvcCodingParam ListingLayerParam(int32_t iWidth, int32_t iHeight) {
  SRivuSvcCodingParam sParam;
  sParam.iSpatialLayerNum = 1;
  sParam.iMaxNumRefFrame = 1;
  // No encoder is initialised for these tests, so the configured and the actual size are both
  // filled in by hand.
  sParam.sSpatialLayers[0].iVideoWidth = sParam.sLayerInternals[0].iActualPicWidth = iWidth;
  sParam.sSpatialLayers[0].iVideoHeight = sParam.sLayerInternals[0].iActualPicHeight = iHeight;
  sParam.sLayerInternals[0].fOutputFrameRate = 30.0f;
  return sParam;
}

// Arrays of full capacity, because a listing strategy picks the slot itself and may use any of
// them. A test passes the same arrays to all calls on one strategy, so indexes returned earlier
// stay meaningful.
struct ListingArrays {
  std::vector<SSeqParamSet> vSps = std::vector<SSeqParamSet>(MAX_SPS_COUNT);
  std::vector<SSubsetSeqParamSet> vSubset = std::vector<SSubsetSeqParamSet>(MAX_SPS_COUNT);
  std::vector<SPicParamSet> vPps = std::vector<SPicParamSet>(MAX_PPS_COUNT);
};

// The height is fixed at 64, so the width alone decides whether two sets are equal. The slot
// passed in is 0 each time; the returned index is the one the strategy settled on, or -1 on
// failure.
int32_t GenerateListedSps(IRivuParametersetStrategy* pStrategy, ListingArrays* pArrays, int32_t iWidth) {
  SRivuSvcCodingParam sParam = ListingLayerParam(iWidth, 64);
  return pStrategy->GenerateNewSps(&sParam, false, 0, 1, 0, pArrays->vSps.data(), pArrays->vSubset.data(), false);
}

TEST(ParametersetListing, EqualSpsReusedAndAFullListStartsOverOrFails) {
  // Both strategies that list just the SPS may start their list over when it is full. The one that
  // also lists PPS fails instead.
  struct {
    int32_t eStrategy;
    int32_t iAfterFull;  // index of the 33rd distinct SPS
  } const kCases[] = {{SPS_LISTING_ID, 0}, {SPS_LISTING_PPS_INCREASING_ID, 0}, {SPS_PPS_LISTING_ID, -1}};
  for (const auto& kCase : kCases) {
    SCOPED_TRACE(kCase.eStrategy);
    auto pStrategy = NewParametersetStrategy(kCase.eStrategy, false, 1);
    ListingArrays sArrays;
    // Widths 16, 32 and so on up to 512 make 32 sets that differ pairwise, so each has to take the
    // next free slot.
    for (int32_t k = 0; k < MAX_SPS_COUNT; ++k) {
      ASSERT_EQ(GenerateListedSps(pStrategy.get(), &sArrays, 16 * (k + 1)), k);
      EXPECT_EQ(sArrays.vSps[k].iSpsId, k);
    }
    // A width of 64 was listed at k = 3. Finding it again must work although the list is full,
    // since no new slot is needed.
    EXPECT_EQ(GenerateListedSps(pStrategy.get(), &sArrays, 16 * 4), 3);
    // A width of 640 has not been listed yet and is the set that no longer fits.
    EXPECT_EQ(GenerateListedSps(pStrategy.get(), &sArrays, 16 * 40), kCase.iAfterFull);
    if (kCase.iAfterFull == 0) {
      EXPECT_EQ(sArrays.vSps[0].iMbWidth, 40);
      // The restarted list forgot the old sets.
      EXPECT_EQ(GenerateListedSps(pStrategy.get(), &sArrays, 16 * 4), 1);
    }
  }
}

// A PPS counts as already listed when the SPS it names and its settings match. The identifier
// passed in is 0 throughout and does not decide the slot.
TEST(ParametersetListing, PpsListRotatesIdentifiersOverIdrRounds) {
  auto pStrategy = NewParametersetStrategy(SPS_PPS_LISTING_ID, false, 1);
  ListingArrays sArrays;
  SSeqParamSet sSps0;
  SSeqParamSet sSps1;
  sSps1.iSpsId = 1;
  EXPECT_EQ(pStrategy->InitPps(&sSps0, nullptr, 0, true, false, false, sArrays.vPps.data()), 0u);
  // The entropy coder alone is enough to make a second entry for the same SPS.
  EXPECT_EQ(pStrategy->InitPps(&sSps0, nullptr, 0, true, false, true, sArrays.vPps.data()), 1u);
  EXPECT_EQ(pStrategy->InitPps(&sSps1, nullptr, 0, true, false, false, sArrays.vPps.data()), 2u);
  // Repeats the second call, so it finds entry 1 and adds nothing; three distinct PPS stay listed.
  EXPECT_EQ(pStrategy->InitPps(&sSps0, nullptr, 0, true, false, true, sArrays.vPps.data()), 1u);
  uint32_t uiCount = 0;
  // Expands the three listed entries over all 57 identifiers by repeating them in turn, and
  // returns the new count.
  pStrategy->UpdatePpsList(sArrays.vPps.data(), &uiCount);
  EXPECT_EQ(uiCount, 57u);
  for (int32_t j = 0; j < 3; ++j) {
    // Each IDR round moves on by the three listed PPS: entry 2 is sent as 56 in round 18 and as 59
    // mod 57 = 2 in round 19. As 57 is a multiple of 3, an entry's identifiers keep landing on
    // copies of that entry even after the wrap.
    for (int32_t i = 0; i < 57; ++i) ASSERT_EQ(pStrategy->GetCurrentPpsId(j, i), (i * 3 + j) % 57) << j << "," << i;
  }
  for (int32_t k = 3; k < 57; ++k) {
    EXPECT_TRUE(IsSamePps(sArrays.vPps[k], sArrays.vPps[k % 3])) << k;
    EXPECT_EQ(sArrays.vPps[k].iPpsId, k);
  }

  // 57 distinct PPS fill every identifier: the 58th cannot be listed.
  auto pFull = NewParametersetStrategy(SPS_PPS_LISTING_ID, false, 1);
  ListingArrays sFull;
  for (int32_t n = 0; n < 57; ++n) {
    SSeqParamSet sSps;
    // The SPS identifier serves here just to make each PPS different from the ones before.
    sSps.iSpsId = n;
    ASSERT_EQ(pFull->InitPps(&sSps, nullptr, 0, true, false, false, sFull.vPps.data()), static_cast<uint32_t>(n));
  }
  EXPECT_FALSE(pFull->CheckPpsGenerating());
  SSeqParamSet sExtra;
  sExtra.iSpsId = 100;
  // The result is unsigned, so a full list is reported by an index that is not below
  // GetNeededPpsNum(). Callers have to compare before they use it.
  EXPECT_GE(pFull->InitPps(&sExtra, nullptr, 0, true, false, false, sFull.vPps.data()), pFull->GetNeededPpsNum());
}

// Follows the order of a re-creation: the old strategy saves its state, the new one loads the
// listed sets before any SPS is generated, and the counters are loaded afterwards, ahead of the
// next Update().
TEST(ParametersetListing, ListsAndIdentifiersCarryOverARecreation) {
  auto pOld = NewParametersetStrategy(SPS_LISTING_PPS_INCREASING_ID, false, 1);
  ListingArrays sOld;
  ASSERT_EQ(GenerateListedSps(pOld.get(), &sOld, 176), 0);
  ASSERT_EQ(GenerateListedSps(pOld.get(), &sOld, 320), 1);
  pOld->InitPps(&sOld.vSps[0], nullptr, 0, true, false, false, sOld.vPps.data());
  // Three updates give the PPS offsets 0, 1 and 2, so 2 is the last one used.
  for (int i = 0; i < 3; ++i) pOld->Update(0, PARASET_TYPE_PPS);
  EXPECT_EQ(pOld->GetPpsIdOffset(0), 2);
  auto pOffset = std::make_unique<SParaSetOffset>();
  auto pExisting = std::make_unique<SExistingParasetList>();
  pOld->OutputCurrentStructure(pOffset.get(), pExisting.get());
  EXPECT_EQ(pExisting->uiInUseSpsNum, 2u);

  auto pNew = NewParametersetStrategy(SPS_LISTING_PPS_INCREASING_ID, false, 1);
  ListingArrays sNew;
  // Has to come before the SPS generation below. With an empty list, the 320 wide set would be
  // entered at index 0 instead of being found at 1.
  pNew->LoadPrevious(pExisting.get(), sNew.vSps.data(), sNew.vSubset.data(), sNew.vPps.data());
  EXPECT_EQ(GenerateListedSps(pNew.get(), &sNew, 320), 1);
  EXPECT_EQ(GenerateListedSps(pNew.get(), &sNew, 640), 2);
  pNew->LoadPreviousStructure(pOffset.get(), pExisting.get());
  // Goes on after the saved 2, so a decoder does not see an identifier from before the re-creation
  // again at once.
  pNew->Update(0, PARASET_TYPE_PPS);
  EXPECT_EQ(pNew->GetPpsIdOffset(0), 3);
  // A third generation still knows all three listed sets.
  pNew->OutputCurrentStructure(pOffset.get(), pExisting.get());
  // Two sets were loaded and one was added, so what is saved is the combined list.
  EXPECT_EQ(pExisting->uiInUseSpsNum, 3u);
}

// Refusal does two things: it returns false and sets the strategy in the parameters back to
// CONSTANT_ID. Two layers are accepted once they are simulcast, where each layer is a stream of
// its own.
TEST(ParametersetListing, ListingRefusesSeveralScalableLayers) {
  auto pStrategy = NewParametersetStrategy(SPS_LISTING_ID, false, 2);
  SRivuSvcCodingParam sParam = ListingLayerParam(320, 240);
  sParam.eSpsPpsIdStrategy = SPS_LISTING_ID;
  EXPECT_TRUE(pStrategy->CheckParamCompatibility(nullptr, &sParam));
  sParam.iSpatialLayerNum = 2;
  EXPECT_FALSE(pStrategy->CheckParamCompatibility(nullptr, &sParam));
  EXPECT_EQ(sParam.eSpsPpsIdStrategy, CONSTANT_ID);
  sParam.bSimulcastAVC = true;
  EXPECT_TRUE(pStrategy->CheckParamCompatibility(nullptr, &sParam));
}

SEncoderExtParam ListingCameraParams(int32_t iWidth, int32_t iHeight, int32_t eStrategy) {
  SEncoderExtParam sExt = h264enc_test::SingleLayerCameraParams(iWidth, iHeight, 300000);
  sExt.bSimulcastAVC = false;
  sExt.eSpsPpsIdStrategy = eStrategy;
  // An IDR picture every second frame, so the number of frames encoded fixes the number of
  // parameter-set rounds.
  sExt.uiIntraPeriod = 2;
  // Without skipping each input frame gives a coded picture, which the exact slice and identifier
  // counts rely on.
  sExt.bEnableFrameSkip = false;
  return sExt;
}

// Switching between constant and increasing identifiers is possible on a running encoder, while a
// change into or out of a listing strategy is refused. An unknown value leaves the setting alone
// and still returns success, so the log is the only sign of it.
TEST(ParametersetListing, StrategyOptionChangeRules) {
  struct {
    const char* pName;
    int32_t eExisting;
    int32_t iNew;
    int32_t iResult;
    int32_t eAfter;
    const char* pMessage;
  } const kCases[] = {
      {"listing to increasing refused", SPS_LISTING_ID, INCREASING_ID, cmInitParaError, SPS_LISTING_ID,
       " SetOption eSpsPpsIdStrategy changing in the middle of call is NOT allowed for "
       "eSpsPpsIdStrategy>INCREASING_ID: existing setting is 2 and the new one is 1"},
      {"constant to increasing accepted", CONSTANT_ID, INCREASING_ID, cmResultSuccess, INCREASING_ID,
       " SetOption eSpsPpsIdStrategy = 1 "},
      {"4 is no strategy", INCREASING_ID, 4, cmResultSuccess, INCREASING_ID,
       " SetOption eSpsPpsIdStrategy(4) not in valid range, unchanged! existing=1"},
      {"increasing to listing refused", INCREASING_ID, SPS_PPS_LISTING_ID, cmInitParaError, INCREASING_ID,
       "existing setting is 1 and the new one is 6"},
  };
  for (const auto& kCase : kCases) {
    SCOPED_TRACE(kCase.pName);
    h264enc_test::LoggedEncoder cEncoder;
    SEncoderExtParam sExt = ListingCameraParams(176, 144, kCase.eExisting);
    ASSERT_EQ(cEncoder->InitializeExt(&sExt), cmResultSuccess) << cEncoder.dump();
    // Initialisation may replace a strategy it cannot use, so make sure that the row starts from
    // the intended one.
    ASSERT_EQ(cEncoder->Context()->pSvcParam->eSpsPpsIdStrategy, kCase.eExisting);
    EXPECT_EQ(cEncoder->SetParameterSetIdStrategy(kCase.iNew), kCase.iResult);
    EXPECT_EQ(cEncoder->Context()->pSvcParam->eSpsPpsIdStrategy, kCase.eAfter);
    EXPECT_EQ(cEncoder->Context()->pParametersetStrategy != nullptr, true);
    // The value 4 is the row where the return code is success but the message is logged as an
    // error.
    EXPECT_TRUE(cEncoder.has(kCase.iResult == cmResultSuccess && kCase.iNew != 4 ? RIVU_LOG_LEVEL_INFO
                                                                                   : RIVU_LOG_LEVEL_ERROR,
                             kCase.pMessage))
        << cEncoder.dump();
  }
}

// Identifiers written over three IDR periods at 176x144, one at 320x240
// after a re-creation, and one back at 176x144.
struct ListingStreamCase {
  const char* pName;
  int32_t eStrategy;
  // One identifier per parameter set written, in stream order. Ten frames with an IDR period of 2
  // give five of each.
  std::vector<int64_t> vSpsIds;
  std::vector<int64_t> vPpsIds;
};

class ListingStreamTest : public ::testing::TestWithParam<ListingStreamCase> {};

// Appends to the stream and the reconstruction, so several calls build one continuous sequence.
// The frame index belongs to the caller and keeps pattern and timestamps running across a
// re-creation. A failing ASSERT ends just this helper, not the test that called it.
void EncodeListingFrames(CRivuH264SVCEncoder* pEncoder, int32_t iWidth, int32_t iHeight, int32_t iFrames,
                         int32_t* pFrameIndex, std::vector<uint8_t>* pStream, std::vector<uint8_t>* pRecon = nullptr) {
  std::vector<uint8_t> vFrame(static_cast<size_t>(iWidth) * iHeight * 3 / 2);
  auto pInfo = std::make_unique<SFrameOutputInfo>();
  for (int32_t f = 0; f < iFrames; ++f, ++*pFrameIndex) {
    // The pattern shifts with the frame index, so consecutive pictures differ and inter pictures
    // have something to code.
    for (size_t i = 0; i < vFrame.size(); ++i) vFrame[i] = static_cast<uint8_t>((i * 7 + *pFrameIndex * 13) >> 2);
    SInputPicture sPic{};
    sPic.iColorFormat = videoFormatI420;
    sPic.iStride[0] = iWidth;
    sPic.iStride[1] = sPic.iStride[2] = iWidth / 2;
    sPic.pData[0] = vFrame.data();
    // The three I420 planes lie back to back: at 176x144, 25344 luma bytes and then twice 6336
    // chroma bytes, 38016 in total.
    sPic.pData[1] = sPic.pData[0] + iWidth * iHeight;
    sPic.pData[2] = sPic.pData[1] + iWidth * iHeight / 4;
    sPic.iPicWidth = iWidth;
    sPic.iPicHeight = iHeight;
    // Milliseconds at 30 fps. Multiplying first keeps rounding from adding up: frame 3 is at 100,
    // not 99.
    sPic.uiTimeStamp = *pFrameIndex * 1000 / 30;
    ASSERT_EQ(pEncoder->EncodeFrame(&sPic, pInfo.get(), 0), cmResultSuccess);
    for (int32_t l = 0; l < pInfo->iLayerNum; ++l) {
      const SLayerOutputInfo& kLayer = pInfo->sLayerInfo[l];
      int32_t iBytes = 0;
      // The NAL units of a layer are contiguous in pBsBuf, so the sum of their lengths covers the
      // whole layer in one copy.
      for (int32_t k = 0; k < kLayer.iNalCount; ++k) iBytes += kLayer.pNalLengthInByte[k];
      pStream->insert(pStream->end(), kLayer.pBsBuf, kLayer.pBsBuf + iBytes);
    }
    if (pRecon != nullptr) {
      // Must be fetched after each EncodeFrame(), since the encoder hands out just its latest
      // reconstruction.
      const std::vector<uint8_t> vPlanes =
          h264enc_test::VisiblePlanes(pEncoder->LastReconstructionForTest(0), iWidth, iHeight);
      pRecon->insert(pRecon->end(), vPlanes.begin(), vPlanes.end());
    }
  }
}

TEST_P(ListingStreamTest, IdentifiersAcrossIdrPeriodsAndARecreation) {
  H264ENC_REQUIRE_FFMPEG();
  const ListingStreamCase& kCase = GetParam();
  CRivuH264SVCEncoder cEncoder;
  SEncoderExtParam sExt = ListingCameraParams(176, 144, kCase.eStrategy);
  ASSERT_EQ(cEncoder.InitializeExt(&sExt), cmResultSuccess);
  std::vector<uint8_t> vStream;
  int32_t iFrame = 0;
  // Six frames are three IDR periods. The two later calls add one period each.
  EncodeListingFrames(&cEncoder, 176, 144, 6, &iFrame, &vStream);
  sExt = ListingCameraParams(320, 240, kCase.eStrategy);
  // The new picture size forces a re-creation, and the identifiers must go on from the saved state
  // instead of starting at 0.
  ASSERT_EQ(cEncoder.SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &sExt), cmResultSuccess);
  EncodeListingFrames(&cEncoder, 320, 240, 2, &iFrame, &vStream);
  sExt = ListingCameraParams(176, 144, kCase.eStrategy);
  ASSERT_EQ(cEncoder.SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &sExt), cmResultSuccess);
  EncodeListingFrames(&cEncoder, 176, 144, 2, &iFrame, &vStream);

  std::vector<int64_t> vSpsIds;
  std::vector<int64_t> vPpsIds;
  int32_t iSlices = 0;
  // Walks the headers in stream order and remembers the last SPS and PPS identifiers. Each PPS has
  // to name the SPS sent before it, and each slice the PPS sent before it.
  for (const h264enc_test::TracedUnit& kUnit : h264enc_test::TraceH264Headers(vStream)) {
    if (kUnit.sSection == "Extradata") continue;  // ffmpeg's copy of the first sets
    if (kUnit.sTitle.find("Sequence Parameter Set") != std::string::npos) {
      vSpsIds.push_back(kUnit.get("seq_parameter_set_id"));
    } else if (kUnit.sTitle.find("Picture Parameter Set") != std::string::npos) {
      vPpsIds.push_back(kUnit.get("pic_parameter_set_id"));
      EXPECT_EQ(kUnit.get("seq_parameter_set_id"), vSpsIds.back());
    } else if (kUnit.has("first_mb_in_slice")) {
      ++iSlices;
      ASSERT_FALSE(vPpsIds.empty());
      EXPECT_EQ(kUnit.get("pic_parameter_set_id"), vPpsIds.back()) << "slice " << iSlices;
    }
  }
  // 6 + 2 + 2 frames with one slice each. This also catches a trace that ended early.
  EXPECT_EQ(iSlices, 10);
  EXPECT_EQ(vSpsIds, kCase.vSpsIds);
  EXPECT_EQ(vPpsIds, kCase.vPpsIds);
}

// With SPS listing, going back to 176x144 finds the first SPS again, hence 0 after 1. For the PPS
// list, rounds 0 to 2 have one entry and give 0, 1, 2. Round 3 sends entry 1 of two, 3 * 2 + 1 =
// 7, and round 4 entry 0, 4 * 2 + 0 = 8.
INSTANTIATE_TEST_SUITE_P(
    Strategies, ListingStreamTest,
    ::testing::Values(
        ListingStreamCase{"increasing", INCREASING_ID, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
        ListingStreamCase{"sps listing", SPS_LISTING_ID, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 0}},
        ListingStreamCase{"sps listing pps increasing", SPS_LISTING_PPS_INCREASING_ID, {0, 0, 0, 1, 0},
                          {0, 1, 2, 3, 4}},
        // Round r of c listed PPS: identifier r * c + j; the 320x240 PPS is
        // the second listed one (c = 2 from round 3 on).
        ListingStreamCase{"sps pps listing", SPS_PPS_LISTING_ID, {0, 0, 0, 1, 0}, {0, 1, 2, 7, 8}}),
    [](const ::testing::TestParamInfo<ListingStreamCase>& kInfo) {
      // GoogleTest accepts only letters, digits and underscores in these names, and the table
      // names contain spaces.
      return h264enc_test::TableCaseName(kInfo.param.pName);
    });

// Two listed PPS with different entropy coders, the CAVLC one listed
// first. Its identifier in IDR round r is 2r mod 57, and from round
// 29 on that identifier's entry in the PPS array is a copy of the CABAC
// one; slices or a PPS taken from that entry would mix the two coders.
// Every picture is an IDR picture, so few small frames reach the wrap.
TEST(ParametersetListing, SlicesKeepTheirOwnPpsPastTheIdentifierWrap) {
  constexpr int32_t kWidth = 48;
  constexpr int32_t kHeight = 32;
  // Rounds 0 to 30. The CAVLC identifier is 56 in round 28, then 58 mod 57 = 1 and 60 mod 57 = 3,
  // so the last two pictures lie past the wrap. With two listed PPS and 57 being odd, the wrap
  // moves it from even to odd entries, which hold CABAC copies.
  constexpr int32_t kRounds = 31;
  auto params = [](int32_t iEntropyCodingFlag) {
    SEncoderExtParam sExt = ListingCameraParams(kWidth, kHeight, SPS_PPS_LISTING_ID);
    sExt.uiIntraPeriod = 1;
    sExt.iEntropyCodingFlag = iEntropyCodingFlag;
    // A new profile re-creates the context; the coder alone would not.
    sExt.sSpatialLayers[0].uiProfileIdc = iEntropyCodingFlag != 0 ? PRO_MAIN : PRO_BASELINE;
    return sExt;
  };
  CRivuH264SVCEncoder cEncoder;
  SEncoderExtParam sExt = params(0);
  ASSERT_EQ(cEncoder.InitializeExt(&sExt), cmResultSuccess);
  std::vector<uint8_t> vStream;
  std::vector<uint8_t> vRecon;
  int32_t iFrame = 0;
  // Round 0 lists the CAVLC PPS first. The next picture adds the CABAC one, sent as 1 * 2 + 1 = 3,
  // and the remaining 29 use CAVLC again. That order decides which parity each coder gets in the
  // array.
  EncodeListingFrames(&cEncoder, kWidth, kHeight, 1, &iFrame, &vStream, &vRecon);
  sExt = params(1);
  ASSERT_EQ(cEncoder.SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &sExt), cmResultSuccess);
  EncodeListingFrames(&cEncoder, kWidth, kHeight, 1, &iFrame, &vStream, &vRecon);
  sExt = params(0);
  ASSERT_EQ(cEncoder.SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &sExt), cmResultSuccess);
  EncodeListingFrames(&cEncoder, kWidth, kHeight, kRounds - 2, &iFrame, &vStream, &vRecon);

  // Read from the stream: each PPS's coder by identifier (a decoder keeps
  // the last PPS sent under one) and the identifier each slice names.
  std::map<uint64_t, uint64_t> mPpsCabac;
  std::vector<uint64_t> vSlicePpsIds;
  // A three-byte start code also matches the end of a four-byte one. Emulation prevention keeps
  // the pattern out of the payload, so each match begins a unit, and the loop bound leaves room
  // for its header byte.
  for (size_t i = 0; i + 3 < vStream.size(); ++i) {
    if (vStream[i] != 0 || vStream[i + 1] != 0 || vStream[i + 2] != 1) continue;
    // The low five bits of the header byte are nal_unit_type.
    const int32_t iType = vStream[i + 3] & 0x1F;
    if (iType != NAL_UNIT_PPS && iType != NAL_UNIT_CODED_SLICE && iType != NAL_UNIT_CODED_SLICE_IDR) continue;
    // The fields read all lie in a unit's first bytes.
    const std::vector<uint8_t> vRbsp =
        h264enc_test::UnescapeRbsp(&vStream[i + 4], std::min<size_t>(16, vStream.size() - (i + 4)));
    h264enc_test::TestBitReader cReader(vRbsp);
    if (iType == NAL_UNIT_PPS) {
      const uint64_t uiPpsId = cReader.ue();
      cReader.ue();  // seq_parameter_set_id
      // entropy_coding_mode_flag follows the two identifiers directly. Assigning through the map
      // replaces an earlier PPS with the same number; identifier 3 is sent as CABAC in round 1 and
      // as CAVLC in round 30.
      mPpsCabac[uiPpsId] = cReader.bits(1);
    } else {
      cReader.ue();  // first_mb_in_slice
      cReader.ue();  // slice_type
      const uint64_t uiPpsId = cReader.ue();
      // Evaluated before the push, so a size of 1 means the second slice, the one picture encoded
      // with CABAC.
      const uint64_t uiCabac = vSlicePpsIds.size() == 1 ? 1 : 0;
      vSlicePpsIds.push_back(uiPpsId);
      // Checked first, because operator[] would insert a zero entry for an unknown identifier and
      // make it look like CAVLC.
      ASSERT_EQ(mPpsCabac.count(uiPpsId), 1u) << "slice " << vSlicePpsIds.size();
      EXPECT_EQ(mPpsCabac[uiPpsId], uiCabac) << "slice " << vSlicePpsIds.size() << ", PPS " << uiPpsId;
    }
    // Guards the 16-byte window: if the fields did not fit in it, the values compared above would
    // mean nothing.
    ASSERT_FALSE(cReader.overrun());
  }
  // Has to stop the test on a mismatch, since the next line steps back four elements from the end.
  ASSERT_EQ(vSlicePpsIds.size(), static_cast<size_t>(kRounds));
  // Rounds 27 to 30, two before the wrap and two after it: 54, 56, 58 - 57 and 60 - 57.
  EXPECT_EQ(std::vector<uint64_t>(vSlicePpsIds.end() - 4, vSlicePpsIds.end()), (std::vector<uint64_t>{54, 56, 1, 3}));

  // Slices coded with the other PPS's coder do not decode to the
  // reconstruction.
  H264ENC_REQUIRE_FFMPEG();
  // Decoding comes last, so the identifier checks above do not depend on ffmpeg.
  const h264enc_test::DecodeResult sDecoded = h264enc_test::DecodeH264(vStream);
  EXPECT_TRUE(sDecoded.bOk) << sDecoded.sMessages;
  // Compared inside EXPECT_TRUE so that a failure prints the sizes and not the contents: 31 frames
  // of 48x32 are 31 * 2304 = 71424 bytes.
  EXPECT_TRUE(sDecoded.vYuv == vRecon) << "decoded " << sDecoded.vYuv.size() << " bytes, reconstructed "
                                       << vRecon.size();
}

}  // namespace
