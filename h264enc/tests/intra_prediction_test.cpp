/*
 * Runs the intra predictors directly, with no encoder around them, on a small sample area whose
 * neighbours each test fills in. One table of predictors drives everything: its order is compared
 * with the function list, its neighbour ranges decide which samples are redrawn, and its flags
 * give the expected result for uniform input. The pattern tests pick predictors from the same
 * table by plain index, so its order is part of their input. Predict() returns a block as a packed
 * vector, which lets whole blocks be compared at once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuIntraPrediction.h"

using namespace RivuEnc;

namespace {

// With the block at (16, 16), a 48x48 area leaves 16 samples on each side of a 16x16 block.
constexpr int32_t kStride = 48;

// A reconstructed-picture area with the block at (16, 16), so that every
// neighbour a predictor may read lies inside it.
struct SPictureArea {
  std::vector<uint8_t> vSamples = std::vector<uint8_t>(kStride * 48, 0);
  uint8_t* Block() { return vSamples.data() + 16 * kStride + 16; }
  // iFirst is a column relative to the block and advances with each value, so -1 would start at
  // the top-left sample.
  void SetAbove(int iFirst, std::initializer_list<int> lValues) {
    for (int iValue : lValues) Block()[iFirst++ - kStride] = static_cast<uint8_t>(iValue);
  }
};

struct SPredictor {
  const char* pName;
  PIntraPredFunc pfPred;
  // Width and height of the block; the prediction is read back as iSize * iSize packed samples.
  int iSize;
  // Neighbours read: above columns iAboveFirst..iAboveLast (-1 is the
  // top-left sample; iAboveLast -2 reads none) and the first iLeft of the
  // left column.
  int iAboveFirst, iAboveLast, iLeft;
  // Set for predictors that use no neighbours: they must give 128 even when the whole area is 255.
  bool bConstant128;
};

// Entries 0-6 are 16x16 luma, 7-20 are 4x4 and 21-27 are chroma, each in function-list order.
// Tests below use fixed indices (3, 10-15, 19, 20, 24), so inserting or moving an entry means
// changing them too.
const SPredictor kPredictors[] = {
    {"I16V", &PredI16x16V, 16, 0, 15, 0, false},
    {"I16H", &PredI16x16H, 16, 0, -2, 16, false},
    {"I16Dc", &PredI16x16Dc, 16, 0, 15, 16, false},
    {"I16Plane", &PredI16x16Plane, 16, -1, 15, 16, false},
    {"I16DcLeft", &PredI16x16DcLeft, 16, 0, -2, 16, false},
    {"I16DcTop", &PredI16x16DcTop, 16, 0, 15, 0, false},
    {"I16Dc128", &PredI16x16Dc128, 16, 0, -2, 0, true},
    {"I4V", &PredI4x4V, 4, 0, 3, 0, false},
    {"I4H", &PredI4x4H, 4, 0, -2, 4, false},
    {"I4Dc", &PredI4x4Dc, 4, 0, 3, 4, false},
    {"I4Ddl", &PredI4x4Ddl, 4, 0, 7, 0, false},
    {"I4Ddr", &PredI4x4Ddr, 4, -1, 3, 4, false},
    {"I4Vr", &PredI4x4Vr, 4, -1, 3, 3, false},
    {"I4Hd", &PredI4x4Hd, 4, -1, 2, 4, false},
    {"I4Vl", &PredI4x4Vl, 4, 0, 6, 0, false},
    {"I4Hu", &PredI4x4Hu, 4, 0, -2, 4, false},
    {"I4DcLeft", &PredI4x4DcLeft, 4, 0, -2, 4, false},
    {"I4DcTop", &PredI4x4DcTop, 4, 0, 3, 0, false},
    {"I4Dc128", &PredI4x4Dc128, 4, 0, -2, 0, true},
    {"I4DdlNoTopRight", &PredI4x4DdlNoTopRight, 4, 0, 3, 0, false},
    {"I4VlNoTopRight", &PredI4x4VlNoTopRight, 4, 0, 3, 0, false},
    {"ChromaDc", &PredChromaDc, 8, 0, 7, 8, false},
    {"ChromaH", &PredChromaH, 8, 0, -2, 8, false},
    {"ChromaV", &PredChromaV, 8, 0, 7, 0, false},
    {"ChromaPlane", &PredChromaPlane, 8, -1, 7, 8, false},
    {"ChromaDcLeft", &PredChromaDcLeft, 8, 0, -2, 8, false},
    {"ChromaDcTop", &PredChromaDcTop, 8, 0, 7, 0, false},
    {"ChromaDc128", &PredChromaDc128, 8, 0, -2, 0, true},
};

std::vector<uint8_t> Predict(const SPredictor& kPredictor, SPictureArea& rArea) {
  alignas(16) uint8_t aPred[256];
  kPredictor.pfPred(aPred, rArea.Block(), kStride);
  return std::vector<uint8_t>(aPred, aPred + kPredictor.iSize * kPredictor.iSize);
}

// Joins the three arrays (7 + 14 + 7 = 28 entries) and compares them pointer by pointer. The size
// is asserted first because the loop indexes kPredictors by the joined table's length.
TEST(IntraPrediction, TableHoldsEveryPredictorInModeOrder) {
  SRivuFuncPtrList sList{};
  RivuInitIntraPredictors(&sList, 0);
  const SIntraPredFuncs& sFuncs = sList.sIntraPred;
  std::vector<PIntraPredFunc> vTable(sFuncs.pfPredI16x16, sFuncs.pfPredI16x16 + 7);
  vTable.insert(vTable.end(), sFuncs.pfPredI4x4, sFuncs.pfPredI4x4 + 14);
  vTable.insert(vTable.end(), sFuncs.pfPredChroma, sFuncs.pfPredChroma + 7);
  ASSERT_EQ(vTable.size(), std::size(kPredictors));
  for (size_t i = 0; i < vTable.size(); ++i) EXPECT_EQ(vTable[i], kPredictors[i].pfPred) << kPredictors[i].pName;
}

// Averages of equal samples must keep their value without losing carry bits: (255 + 2 * 255 + 255
// + 2) >> 2 is 255, while a sum cut to 8 bits would give 63.
TEST(IntraPrediction, BrightNeighboursGiveBrightBlocks) {
  SPictureArea sArea;
  std::fill(sArea.vSamples.begin(), sArea.vSamples.end(), 255);
  for (const SPredictor& kPredictor : kPredictors) {
    const std::vector<uint8_t> vBlock = Predict(kPredictor, sArea);
    const uint8_t uiExpected = kPredictor.bConstant128 ? 128 : 255;
    EXPECT_EQ(vBlock, std::vector<uint8_t>(vBlock.size(), uiExpected)) << kPredictor.pName;
  }
}

// Predicts once, redraws everything outside the declared neighbours and predicts again; a changed
// block means an undeclared sample was read. Declaring too many neighbours is not detected. The
// fixed seed keeps a failure repeatable.
TEST(IntraPrediction, EveryPredictorReadsOnlyItsNeighbours) {
  std::mt19937 cRandom(21);
  for (const SPredictor& kPredictor : kPredictors) {
    SPictureArea sArea;
    for (uint8_t& u : sArea.vSamples) u = static_cast<uint8_t>(cRandom());
    const std::vector<uint8_t> vFirst = Predict(kPredictor, sArea);
    // Redraw every sample the predictor must not read.
    std::vector<bool> vRead(sArea.vSamples.size(), false);
    const size_t uiBlock = static_cast<size_t>(sArea.Block() - sArea.vSamples.data());
    // For x = -1 the unsigned sum wraps round to the intended index, 784 - 48 - 1 = 735. An
    // iAboveLast of -2 leaves the loop empty.
    for (int x = kPredictor.iAboveFirst; x <= kPredictor.iAboveLast; ++x) vRead[uiBlock - kStride + x] = true;
    for (int y = 0; y < kPredictor.iLeft; ++y) vRead[uiBlock + y * kStride - 1] = true;
    for (size_t i = 0; i < vRead.size(); ++i) {
      if (!vRead[i]) sArea.vSamples[i] = static_cast<uint8_t>(cRandom());
    }
    EXPECT_EQ(Predict(kPredictor, sArea), vFirst) << kPredictor.pName;
  }
}

// Each inner sample is 128 whichever value is in the middle: (0 + 2 * 255 + 0 + 2) >> 2 and (255 +
// 0 + 255 + 2) >> 2 are both 512 >> 2. Only the last sample, where the row ends, differs: 767 >> 2
// = 191.
TEST(IntraPrediction, DiagonalDownLeftOfAnAlternatingRow) {
  SPictureArea sArea;
  sArea.SetAbove(0, {0, 255, 0, 255, 0, 255, 0, 255});
  std::vector<uint8_t> vExpected(16, 128);
  vExpected[15] = 191;  // (above[6] + 3 above[7] + 2) >> 2
  EXPECT_EQ(Predict(kPredictors[10], sArea), vExpected);
}

TEST(IntraPrediction, DirectionalModesOfSmallPatterns) {
  // A lone bright top-left sample, and ramps along the left or the top.
  struct {
    const char* pName;
    // Index into kPredictors.
    int iPredictor;
    int iCorner;
    int aAbove[8];
    int aLeft[4];
    // Row by row. For the corner of 64, a sample weighting it by two gives (2 * 64 + 2) >> 2 = 32,
    // and one weighting it once gives 66 >> 2 = 16. In the Hu ramp the first two are (0 + 64 + 1)
    // >> 1 = 32 and (0 + 2 * 64 + 128 + 2) >> 2 = 64.
    uint8_t aExpected[16];
  } const kCases[] = {
      {"Ddr corner", 11, 64, {}, {}, {32, 16, 0, 0, 16, 32, 16, 0, 0, 16, 32, 16, 0, 0, 16, 32}},
      {"Vr corner", 12, 64, {}, {}, {32, 0, 0, 0, 32, 16, 0, 0, 16, 32, 0, 0, 0, 32, 16, 0}},
      {"Hd corner", 13, 64, {}, {}, {32, 32, 16, 0, 0, 16, 32, 32, 0, 0, 0, 16, 0, 0, 0, 0}},
      {"Hu ramp", 15, 0, {}, {0, 64, 128, 192},
       {32, 64, 96, 128, 96, 128, 160, 176, 160, 176, 192, 192, 192, 192, 192, 192}},
      {"Vl ramp", 14, 0, {0, 32, 64, 96, 128, 160, 192, 224}, {},
       {16, 48, 80, 112, 32, 64, 96, 128, 48, 80, 112, 144, 64, 96, 128, 160}},
  };
  for (const auto& kCase : kCases) {
    // A fresh zeroed area for each case, so no neighbours remain from the one before.
    SPictureArea sArea;
    uint8_t* pBlock = sArea.Block();
    pBlock[-kStride - 1] = static_cast<uint8_t>(kCase.iCorner);
    for (int i = 0; i < 8; ++i) pBlock[i - kStride] = static_cast<uint8_t>(kCase.aAbove[i]);
    for (int i = 0; i < 4; ++i) pBlock[i * kStride - 1] = static_cast<uint8_t>(kCase.aLeft[i]);
    EXPECT_EQ(Predict(kPredictors[kCase.iPredictor], sArea),
              std::vector<uint8_t>(kCase.aExpected, kCase.aExpected + 16))
        << kCase.pName;
  }
}

TEST(IntraPrediction, NoTopRightFormsRepeatTheFourthSampleAbove) {
  std::mt19937 cRandom(8);
  for (int iRound = 0; iRound < 10; ++iRound) {
    SPictureArea sArea;
    for (uint8_t& u : sArea.vSamples) u = static_cast<uint8_t>(cRandom());
    // Both short forms run while columns 4 to 7 above still hold random samples; reading those
    // would break the match with the full forms, which run after the overwrite.
    const std::vector<uint8_t> vDdlNoTopRight = Predict(kPredictors[19], sArea);
    const std::vector<uint8_t> vVlNoTopRight = Predict(kPredictors[20], sArea);
    const uint8_t uiFourth = sArea.Block()[3 - kStride];
    for (int x = 4; x < 8; ++x) sArea.Block()[x - kStride] = uiFourth;
    EXPECT_EQ(vDdlNoTopRight, Predict(kPredictors[10], sArea));
    EXPECT_EQ(vVlNoTopRight, Predict(kPredictors[14], sArea));
  }
}

// By the H.264 plane formula the 16x16 case reaches 426 at the top right and -171 at the bottom
// left before clipping. Wrapped to 8 bits, 426 would become 170, and the first row would fall
// somewhere along the way.
TEST(IntraPrediction, PlanesClipAtTheExtremes) {
  // Dark then bright above, bright then dark on the left: the plane rises
  // steeply to the right and falls down the block, past both ends of the
  // sample range.
  for (int iSize : {16, 8}) {
    SPictureArea sArea;
    uint8_t* pBlock = sArea.Block();
    pBlock[-kStride - 1] = 128;
    for (int i = 0; i < iSize; ++i) {
      pBlock[i - kStride] = static_cast<uint8_t>(i < iSize / 2 ? 0 : 255);
      pBlock[i * kStride - 1] = static_cast<uint8_t>(i < iSize / 2 ? 255 : 0);
    }
    // Entry 3 is the 16x16 plane and entry 24 the 8x8 chroma plane.
    const SPredictor& kPlane = iSize == 16 ? kPredictors[3] : kPredictors[24];
    const std::vector<uint8_t> vBlock = Predict(kPlane, sArea);
    EXPECT_EQ(vBlock[iSize - 1], 255) << iSize;           // top right
    EXPECT_EQ(vBlock[(iSize - 1) * iSize], 0) << iSize;   // bottom left
    // Clipping, not wrapping: the first row never falls, the first column
    // never rises.
    for (int i = 1; i < iSize; ++i) {
      EXPECT_LE(vBlock[i - 1], vBlock[i]) << iSize << " " << i;
      EXPECT_GE(vBlock[(i - 1) * iSize], vBlock[i * iSize]) << iSize << " " << i;
    }
  }
}

}  // namespace
