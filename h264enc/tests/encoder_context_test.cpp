/*
 * Sets up encoder contexts from a table of parameter sets and pins what set-up derives from them:
 * NAL and buffer counts, threads and slices, macroblock neighbours, vector ranges, reference pools
 * and the arrays two layers share. A row's fnParams makes the external record, which is
 * transcoded, optionally edited by fnCoding and handed to InitializeInternal; fnCheck then reads
 * the live context. Shutdown follows the checks, and the collected log must hold no leak message.
 * A separate test builds the MVD cost table alone and compares it with code lengths times lambda.
 */
#include <gtest/gtest.h>

#include <functional>

#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuMotionEstimation.h"
#include "h264enc/tests/CameraParams.h"
#include "h264enc/tests/EncoderObjectLog.h"
#include "h264enc/tests/TableCaseName.h"

using namespace RivuEnc;
using h264enc_test::LoggedEncoder;

namespace {

SEncoderExtParam LayerParams(int32_t iWidth, int32_t iHeight, int32_t iBitrate) {
  return h264enc_test::SingleLayerCameraParams(iWidth, iHeight, iBitrate);
}

void FixedSlices(SEncoderExtParam& e, uint16_t uiThreads, uint32_t uiSlices) {
  e.iMultipleThreadIdc = uiThreads;
  e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  e.sSpatialLayers[0].sSliceArgument.uiSliceNum = uiSlices;
}

// fnParams fills the external record before transcoding, while fnCoding edits the coding record
// after it. fnCheck may use ASSERT macros: a failed one leaves just the lambda, so the test body
// still reaches Shutdown.
struct ContextCase {
  const char* pName;
  std::function<SEncoderExtParam()> fnParams;
  std::function<void(SRivuSvcCodingParam&)> fnCoding;  // may be null
  std::function<void(const SRivuEncoderContext&)> fnCheck;
};

// Entry for difference d of the MVD cost row of `iQp`.
uint16_t MvdCost(const SRivuEncoderContext& c, int32_t iQp, int32_t d) {
  // A row holds the differences from -4 * iMvdRange to 4 * iMvdRange, with zero in the middle. At
  // iMvdRange 130 that is 1041 entries, and difference 0 at QP 51 sits at 51 * 1041 + 520 = 53611.
  // A difference just past either end would land in a neighbouring QP's row.
  const int32_t iRow = 8 * c.iMvdRange + 1;
  return c.pMvdCostTable[iQp * iRow + 4 * c.iMvdRange + d];
}

const ContextCase kContextCases[] = {
    {"720p four fixed slices", [] {
       SEncoderExtParam e = LayerParams(1280, 720, 1500000);
       FixedSlices(e, 4, 4);
       return e;
     },
     nullptr,
     [](const SRivuEncoderContext& c) {
       // 4 slices with prefix units, the layer, 1 SPS + 2 PPS, 4 more.
       EXPECT_EQ(c.pOut->iCountNals, 8 + 1 + 3 + 4);
       EXPECT_EQ(c.iActiveThreadsNum, 4);
       EXPECT_EQ(c.iMaxSliceCount, 4);
       EXPECT_EQ(c.iSliceBufferSize[0], 2 * (1383200 / 4) + 800);
       // In H.264 the value 2 filters inside slices but not across their edges, so slices don't
       // depend on one another's samples. The one-thread case below expects 0.
       EXPECT_EQ(c.pSvcParam->iLoopFilterDisableIdc, 2);
       // Rate control lays the slices out in whole GOMs: 960/960/960/720.
       const SCodingLayer* pLayer = c.ppDqLayerList[0];
       const SMacroblock* pMbs = pLayer->sMbDataP;
       EXPECT_EQ(pLayer->sSliceSeg.iSliceCount, 4);
       // The picture has 80 * 45 = 3600 macroblocks. 960 of them are 12 rows of 80, so macroblock
       // 959 ends slice 0 and 960 opens slice 1.
       EXPECT_EQ(pMbs[959].uiSliceIdc, 0);
       EXPECT_EQ(pMbs[960].uiSliceIdc, 1);
       EXPECT_EQ(pMbs[3599].uiSliceIdc, 3);
       // Availability: picture edges and slice edges.
       EXPECT_EQ(pMbs[0].uiNeighborAvail, 0);
       EXPECT_EQ(pMbs[5].uiNeighborAvail, LEFT_MB_POS);
       EXPECT_EQ(pMbs[79].uiNeighborAvail, LEFT_MB_POS);
       EXPECT_EQ(pMbs[80].uiNeighborAvail, TOP_MB_POS | TOPRIGHT_MB_POS);
       EXPECT_EQ(pMbs[81].uiNeighborAvail, LEFT_MB_POS | TOP_MB_POS | TOPRIGHT_MB_POS | TOPLEFT_MB_POS);
       EXPECT_EQ(pMbs[159].uiNeighborAvail, LEFT_MB_POS | TOP_MB_POS | TOPLEFT_MB_POS);
       EXPECT_EQ(pMbs[960].uiNeighborAvail, 0);  // first of slice 1, row 12
       EXPECT_EQ(pMbs[961].uiNeighborAvail, LEFT_MB_POS);
       // 1041 is 13 * 80 + 1. Its left neighbour 1040 and the upper ones 960, 961 and 962 belong
       // to slice 1 too, so all four bits are set.
       EXPECT_EQ(pMbs[1041].uiNeighborAvail, 0x0F);
       EXPECT_EQ(pMbs[1041].iMbX, 1);
       EXPECT_EQ(pMbs[1041].iMbY, 13);
     }},
    {"size-limited slices", [] {
       SEncoderExtParam e = LayerParams(640, 480, 800000);
       e.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
       e.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 1200;
       return e;
     },
     nullptr,
     [](const SRivuEncoderContext& c) {
       EXPECT_EQ(c.pOut->iCountNals, 70 + 1 + 3 + 4);
       EXPECT_EQ(c.iMaxSliceCount, 35);
       EXPECT_EQ(c.ppDqLayerList[0]->sSliceSeg.iSliceCount, 35);
       EXPECT_EQ(c.ppDqLayerList[0]->sSliceSeg.uiSliceSizeConstraint, 1180);
       // k = min(461600 / 1180 + 1, 35) slices of max(461600 / 35, 1180).
       EXPECT_EQ(c.iSliceBufferSize[0], 2 * (461600 / 35) + 800);
     }},
    {"640x480 buffers and one thread", [] { return LayerParams(640, 480, 800000); }, nullptr,
     [](const SRivuEncoderContext& c) {
       EXPECT_EQ(FrameBsEstimate(640, 480), 461600);
       // Four bytes per luma sample: a low-QP I picture fits whole.
       EXPECT_EQ(c.pOut->uiSize, 32u * 1 + 16u * 2 + 128 + 4u * 640 * 480);
       // Any payload of the payload buffer must encapsulate into the frame
       // buffer (room for an emulation-prevention byte after every second).
       EXPECT_GE(static_cast<int64_t>(c.iFrameBsSize), int64_t{c.pOut->uiSize} * 3 / 2);
       EXPECT_EQ(c.iActiveThreadsNum, 1);
       EXPECT_EQ(c.pSvcParam->iLoopFilterDisableIdc, 0);
       EXPECT_EQ(c.iStatisticsLogInterval, 5000);
       EXPECT_EQ(c.uiLastTimestamp, -1);
       EXPECT_TRUE(c.bDeliveryFlag);
       EXPECT_NE(c.pFuncList->sGeneral.pfSetMemZeroSize64, nullptr);
       // Every CPU gets the three-mode intra costs, so decisions match.
       EXPECT_NE(c.pFuncList->sSampleCost.pfIntra16x16ThreeModeSatd, nullptr);
       EXPECT_NE(c.pFuncList->sIntraPred.pfPredChroma[6], nullptr);
       EXPECT_NE(c.pFuncList->sReconstruction.pfInverseLumaDcOnlyRec, nullptr);
       // Picture strides 704 (luma) and 352 (chroma).
       EXPECT_EQ(c.pStrideTab->iBlockOffsets[0][2], 4 * 704);
       EXPECT_EQ(c.pStrideTab->iBlockOffsets[0][15], 12 * 704 + 12);
       EXPECT_EQ(c.pStrideTab->iBlockOffsets[0][23], 4 * 352 + 4);
     }},
    {"threads 8 clamp to 4", [] {
       SEncoderExtParam e = LayerParams(1280, 720, 1500000);
       // With eight slices there is work for eight threads, so the 4 comes from the limit on
       // threads; in the next case it is the two slices that hold the number down.
       FixedSlices(e, 8, 8);
       return e;
     },
     nullptr, [](const SRivuEncoderContext& c) { EXPECT_EQ(c.iActiveThreadsNum, 4); }},
    {"threads 4 with 2 slices run 2", [] {
       SEncoderExtParam e = LayerParams(1280, 720, 1500000);
       FixedSlices(e, 4, 2);
       return e;
     },
     nullptr, [](const SRivuEncoderContext& c) { EXPECT_EQ(c.iActiveThreadsNum, 2); }},
    {"camera at level 3.1", [] { return LayerParams(1280, 720, 1500000); }, nullptr,
     [](const SRivuEncoderContext& c) {
       EXPECT_EQ(c.pSvcParam->sSpatialLayers[0].uiLevelIdc, 31);
       EXPECT_EQ(c.iMvRange, 64);
       // The three pairs of ranges checked in this table fit iMvdRange = 2 * (iMvRange + 1): 64
       // gives 130, 63 gives 128 and 504 gives 1010.
       EXPECT_EQ(c.iMvdRange, 130);
       EXPECT_EQ(8 * c.iMvdRange + 1, 1041);
       EXPECT_EQ(MvdCost(c, 51, 0), 91);
       EXPECT_EQ(MvdCost(c, 51, 1), 3 * 91);
       EXPECT_EQ(MvdCost(c, 26, -1), 3 * 5);
       EXPECT_EQ(MvdCost(c, 0, 520), 21);  // the row's last entry
     }},
    {"every layer at level 1", [] {
       SEncoderExtParam e = LayerParams(176, 144, 64000);
       e.fMaxFrameRate = e.sSpatialLayers[0].fFrameRate = 15.0f;
       e.sSpatialLayers[0].uiLevelIdc = 10;
       return e;
     },
     nullptr,
     [](const SRivuEncoderContext& c) {
       EXPECT_EQ(c.iMvRange, 63);
       EXPECT_EQ(c.iMvdRange, 128);
     }},
    {"screen content at level 3.1", [] {
       SEncoderExtParam e = LayerParams(1280, 720, 1500000);
       e.iUsageType = SCREEN_CONTENT_REAL_TIME;
       return e;
     },
     nullptr,
     [](const SRivuEncoderContext& c) {
       EXPECT_EQ(c.iMvRange, 504);
       EXPECT_EQ(c.iMvdRange, 1010);
       EXPECT_TRUE(c.pVaa->bScreenForm);
       const int32_t iMaps = c.pSvcParam->iMaxNumRefFrame;
       ASSERT_GT(iMaps, 0);
       // The maps lie end to end, with four entries for each of the 3600 macroblocks, and a null
       // pointer follows the last one.
       EXPECT_EQ(c.pVaa->pVaaBlockStaticIdc[iMaps - 1] - c.pVaa->pVaaBlockStaticIdc[0], (iMaps - 1) * 3600 * 4);
       EXPECT_EQ(c.pVaa->pVaaBlockStaticIdc[iMaps], nullptr);
       EXPECT_NE(c.ppRefPicListExt[0]->pPool[0]->pScreenBlockFeatureStorage, nullptr);
     }},
    {"iMaxNumRefFrame 4 gives five pool pictures", [] { return LayerParams(320, 240, 300000); },
     [](SRivuSvcCodingParam& p) { p.iMaxNumRefFrame = 4; },
     [](const SRivuEncoderContext& c) {
       EXPECT_EQ(c.pSvcParam->iNumRefFrame, 1);
       const SLayerRefList* pRefList = c.ppRefPicListExt[0];
       for (int32_t i = 0; i < 5; ++i) EXPECT_NE(pRefList->pPool[i], nullptr) << i;
       EXPECT_EQ(pRefList->pPool[5], nullptr);
       EXPECT_EQ(pRefList->pNextRecon, pRefList->pPool[0]);
       EXPECT_EQ(pRefList->pPool[4]->iPixelWidth, 320);
       EXPECT_EQ(pRefList->pPool[0]->pScreenBlockFeatureStorage, nullptr);
     }},
    {"two layers share and halve the macroblock arrays", [] {
       SEncoderExtParam e = LayerParams(640, 480, 1000000);
       e.iSpatialLayerNum = 2;
       // The copy has to come before layer 0 is shrunk, because layer 1 takes its 640x480 from it.
       // The two layer rates, 300000 and 700000, add up to the 1000000 target.
       e.sSpatialLayers[1] = e.sSpatialLayers[0];
       e.sSpatialLayers[1].iSpatialBitrate = 700000;
       e.sSpatialLayers[1].uiProfileIdc = PRO_SCALABLE_BASELINE;
       e.sSpatialLayers[0].iVideoWidth = 320;
       e.sSpatialLayers[0].iVideoHeight = 240;
       e.sSpatialLayers[0].iSpatialBitrate = 300000;
       return e;
     },
     nullptr,
     [](const SRivuEncoderContext& c) {
       const int32_t iTopMbs = 1200;
       // Layer 0 has 20 * 15 = 300 macroblocks, so layer 1 begins 300 entries into the same array.
       ASSERT_EQ(c.ppMbListD[1], c.ppMbListD[0] + 300);
       EXPECT_EQ(c.ppDqLayerList[1]->sMbDataP, c.ppMbListD[1]);
       for (int32_t i : {0, 7, 299}) {
         const SMacroblock& kBase = c.ppMbListD[0][i];
         const SMacroblock& kUpper = c.ppMbListD[1][i];
         EXPECT_EQ(kBase.sMv, c.pMvUnitBlock4x4 + i * 16);
         // Vectors and reference indices are kept apart by layer. Layer 1 starts 1200 macroblocks
         // in, the size of the larger layer, so its macroblock 7 has its vectors at (1200 + 7) *
         // 16 = 19312. SAD costs and intra modes are shared instead: a value there belongs to
         // whichever layer wrote it last.
         EXPECT_EQ(kUpper.sMv, c.pMvUnitBlock4x4 + (iTopMbs + i) * 16);
         EXPECT_EQ(kBase.pRefIndex, c.pRefIndexBlock4x4 + i * 4);
         EXPECT_EQ(kUpper.pRefIndex, c.pRefIndexBlock4x4 + (iTopMbs + i) * 4);
         EXPECT_EQ(kUpper.pSadCost, kBase.pSadCost);
         EXPECT_EQ(kUpper.pIntra4x4PredMode, kBase.pIntra4x4PredMode);
         EXPECT_EQ(kUpper.pNonZeroCount, c.pNonZeroCountBlocks + i * 24);
       }
       EXPECT_EQ(c.ppMbListD[1][1199].sMv, c.pMvUnitBlock4x4 + (2 * iTopMbs - 1) * 16);
       // Base layer: an SPS; upper layer: a subset SPS; a PPS each.
       EXPECT_EQ(c.iSpsNum, 1);
       EXPECT_EQ(c.iSubsetSpsNum, 1);
       EXPECT_EQ(c.iPpsNum, 2);
       EXPECT_EQ(c.ppDqLayerList[1]->pSubsetSps, &c.pSubsetArray[0]);
       EXPECT_EQ(c.ppDqLayerList[1]->pPps, &c.pPPSArray[1]);
       EXPECT_EQ(c.pDqIdcMap[1].iPpsId, 1);
       EXPECT_EQ(c.pSubsetArray[0].sSps.iMbWidth, 40);
       EXPECT_EQ(c.ppDqLayerList[0]->pSps->iMbWidth, 20);
       // Slices 2 + 1, 3 per extra layer, 2 layers, 1 SPS + 1 subset SPS +
       // 3 PPS, 4 more.
       EXPECT_EQ(c.pOut->iCountNals, 3 + 3 + 2 + 5 + 4);
       EXPECT_EQ(c.iMvdRange, 130);
     }},
};

class EncoderContext : public testing::TestWithParam<ContextCase> {};

TEST_P(EncoderContext, SetUpAndRelease) {
  const ContextCase& kCase = GetParam();
  LoggedEncoder cEncoder;
  SRivuSvcCodingParam sParam;
  ParamTranscodeExt(&sParam, kCase.fnParams());
  if (kCase.fnCoding) kCase.fnCoding(sParam);
  ASSERT_EQ(cEncoder->InitializeInternal(&sParam), 0) << cEncoder.dump();
  const SRivuEncoderContext* pCtx = cEncoder->Context();
  kCase.fnCheck(*pCtx);
  EXPECT_TRUE(cEncoder.has(RIVU_LOG_LEVEL_INFO, "CPU (0x")) << cEncoder.dump();
  // pCtx must not be used from here on, as Shutdown gives the context back. The collected log
  // outlives it, so a leak message can still be found.
  cEncoder->Shutdown();
  EXPECT_FALSE(cEncoder.has(RIVU_LOG_LEVEL_ERROR, "still allocated")) << cEncoder.dump();
}

INSTANTIATE_TEST_SUITE_P(Table, EncoderContext, testing::ValuesIn(kContextCases),
                         [](const testing::TestParamInfo<ContextCase>& kInfo) {
                           // GoogleTest takes letters, digits and underscores in these names and
                           // rejects duplicates, so the free text of pName is converted, and rows
                           // need distinct names.
                           return h264enc_test::TableCaseName(kInfo.param.pName);
                         });

TEST(MvdCostTable, SignedExpGolombLengthsTimesLambda) {
  const int32_t iRange = 130;
  const int32_t iRow = 8 * iRange + 1;
  std::vector<uint16_t> vTable(static_cast<size_t>(QP_COUNT) * iRow);
  EXPECT_EQ(RivuBuildMvdCostTable(vTable.data(), iRow), QP_COUNT);
  auto cost = [&](int32_t iQp, int32_t d) { return vTable[iQp * iRow + 4 * iRange + d]; };
  // se(d) lengths: 0 -> 1, +-1 -> 3, 2..3 / -2..-3 -> 5, 127 (code 253) -> 15, 128 (code 255) -> 17.
  const std::pair<int32_t, uint16_t> kLengths[] = {{0, 1}, {1, 3}, {-1, 3}, {2, 5},  {-3, 5},  {4, 7},
                                                   {127, 15}, {-127, 15}, {128, 17}, {-128, 17}, {520, 21}, {-520, 21}};
  // A positive d has code number 2d - 1, any other d has -2d, and code number k takes 2 *
  // floor(log2(k + 1)) + 1 bits. 127 gives 253 and 15 bits, while 128 gives 255 and 17, so the
  // pairs stand on both sides of a step in length.
  for (const auto& kPair : kLengths) {
    EXPECT_EQ(cost(0, kPair.first), kPair.second) << kPair.first;
    EXPECT_EQ(cost(51, kPair.first), 91 * kPair.second) << kPair.first;
  }
  // These entries equal 2^((QP - 12) / 6) rounded to the nearest integer. QP 15 gives 1.41 and QP
  // 16 gives 1.59, so this pair shows that the table rounds and doesn't cut off.
  EXPECT_EQ(LUMA_LAMBDA_TABLE[15], 1);
  EXPECT_EQ(LUMA_LAMBDA_TABLE[16], 2);
  EXPECT_EQ(LUMA_LAMBDA_TABLE[26], 5);
  EXPECT_EQ(LUMA_LAMBDA_TABLE[40], 25);
  EXPECT_EQ(LUMA_LAMBDA_TABLE[46], 51);
}

}  // namespace
