// Intra mode decision: lambda-weighted prediction costs of the Intra16x16,
// Intra4x4 and chroma predictions. Candidates are tried in a fixed order and
// one replaces the best only when strictly cheaper, so the order decides
// between equal costs.

#include <climits>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuModeDecision.h"

namespace RivuEnc {

using RivuCommon::BLOCK_16x16;
using RivuCommon::BLOCK_4x4;
using RivuCommon::BLOCK_8x8;
using RivuCommon::PSampleSadSatdCostFunc;

namespace {

struct SIntraModeList {
  uint8_t uiCount;
  uint8_t uiModes[9];
};

// Trial lists by the available neighbours (uiNeighborIntra & 7).
constexpr SIntraModeList kIntra16x16Modes[8] = {
    {1, {I16_PRED_DC_128}},           {2, {I16_PRED_DC_L, I16_PRED_H}},
    {2, {I16_PRED_DC_T, I16_PRED_V}}, {3, {I16_PRED_V, I16_PRED_H, I16_PRED_DC}},
    {1, {I16_PRED_DC_128}},           {2, {I16_PRED_DC_L, I16_PRED_H}},
    {2, {I16_PRED_DC_T, I16_PRED_V}}, {4, {I16_PRED_V, I16_PRED_H, I16_PRED_DC, I16_PRED_P}}};
constexpr SIntraModeList kChromaModes[8] = {
    {1, {C_PRED_DC_128}},         {2, {C_PRED_DC_L, C_PRED_H}},
    {2, {C_PRED_DC_T, C_PRED_V}}, {3, {C_PRED_DC, C_PRED_H, C_PRED_V}},
    {1, {C_PRED_DC_128}},         {2, {C_PRED_DC_L, C_PRED_H}},
    {2, {C_PRED_DC_T, C_PRED_V}}, {4, {C_PRED_DC, C_PRED_H, C_PRED_V, C_PRED_P}}};
// Bits of ue(v) of the signalled mode of each predictor.
constexpr int32_t kIntra16x16ModeBits[7] = {1, 3, 3, 5, 3, 3, 3};
constexpr int32_t kChromaModeBits[7] = {1, 3, 3, 5, 1, 1, 1};
// Header bits an Intra16x16 macroblock of a P slice costs beyond what its
// cost above counts and beyond a 16x16 inter macroblock: its mb_type is
// coded 5 values further on (ue(v) of 6..9, 2-4 bits more than the mode
// bits above), the inter one's mb_type (1 bit) is not counted on its side,
// and the luma DC block that every Intra16x16 macroblock carries costs at
// least a bit. Left out, a coarse quantiser, where a blurred reference and
// a smooth intra prediction cost about the same, codes a quarter to a half
// of a detailed picture's macroblocks intra, and the picture takes more bits
// for less quality than with inter ones.
constexpr int32_t kIntraInPSliceHeaderBits = 6;

// Intra4x4 trial lists by the block's own availability (bit 0 left, 1 top,
// 2 top-left, 3 top-right samples).
constexpr SIntraModeList kIntra4x4Modes[16] = {
    {1, {11}}, {3, {9, 1, 8}}, {2, {10, 0}},       {4, {2, 1, 0, 8}},
    {1, {11}}, {3, {9, 1, 8}}, {2, {10, 0}},       {7, {2, 1, 0, 8, 4, 5, 6}},
    {1, {11}}, {3, {9, 1, 8}}, {4, {10, 0, 3, 7}}, {6, {2, 1, 0, 8, 3, 7}},
    {1, {11}}, {3, {9, 1, 8}}, {4, {10, 0, 3, 7}}, {9, {2, 1, 0, 8, 3, 7, 4, 5, 6}}};
// Signalled H.264 mode of each of the 14 4x4 predictors.
constexpr int8_t kIntra4x4Signalled[14] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 2, 2, 2, 3, 7};

enum : uint8_t { INTRA_LEFT = 1, INTRA_TOP = 2, INTRA_TOPLEFT = 4, INTRA_TOPRIGHT = 8 };

// Availability of the samples around 4x4 block iBlock (coding order): inside
// the macroblock a neighbour block is usable when it is coded before this
// one; at the macroblock's border the neighbour macroblock decides.
uint8_t Intra4x4BlockAvail(uint8_t uiNeighborIntra, int32_t iBlock) {
  const int32_t iRaster = kLumaBlockRaster[iBlock];
  const int32_t iX = iRaster & 3;
  const int32_t iY = iRaster >> 2;
  uint8_t uiAvail = 0;
  if (iX > 0 || (uiNeighborIntra & INTRA_LEFT)) uiAvail |= INTRA_LEFT;
  if (iY > 0 || (uiNeighborIntra & INTRA_TOP)) uiAvail |= INTRA_TOP;
  if (iX > 0 && iY > 0) {
    uiAvail |= INTRA_TOPLEFT;
  } else if (iX > 0   ? (uiNeighborIntra & INTRA_TOP)
             : iY > 0 ? (uiNeighborIntra & INTRA_LEFT)
                      : (uiNeighborIntra & INTRA_TOPLEFT)) {
    uiAvail |= INTRA_TOPLEFT;
  }
  if (iY == 0) {
    if (iX < 3 ? (uiNeighborIntra & INTRA_TOP) : (uiNeighborIntra & INTRA_TOPRIGHT)) uiAvail |= INTRA_TOPRIGHT;
  } else if (iX < 3) {
    int32_t iTopRight = 0;
    while (kLumaBlockRaster[iTopRight] != iRaster - 3) ++iTopRight;
    if (iTopRight < iBlock) uiAvail |= INTRA_TOPRIGHT;
  }
  return uiAvail;
}

struct SIntra4x4AvailTable {
  uint8_t uiAvail[16][16];
  SIntra4x4AvailTable() {
    for (int32_t n = 0; n < 16; ++n) {
      for (int32_t b = 0; b < 16; ++b) uiAvail[n][b] = Intra4x4BlockAvail(static_cast<uint8_t>(n), b);
    }
  }
};
const SIntra4x4AvailTable kIntra4x4Avail;

// Per-block state of an Intra4x4 search: the cost terms, the two
// alternating prediction buffers and the best so far.
struct SIntra4x4Search {
  PSampleSadSatdCostFunc pfCost;
  const PIntraPredFunc* pfPred;
  const uint8_t* pEnc;
  int32_t iEncStride;
  const uint8_t* pDec;
  int32_t iDecStride;
  uint8_t* pBuf[2];
  int32_t iNext = 0;
  int32_t iPredMode;
  int32_t iLambda;
  int32_t iBestCost = INT_MAX;
  int32_t iBestMode = 0;
  int32_t iBestBuf = 0;

  int32_t ModeCost(int32_t iSignalled) const { return iSignalled == iPredMode ? iLambda : 4 * iLambda; }
  // Cost of one predictor; it becomes the best when strictly cheaper.
  int32_t Try(int32_t iMode) {
    pfPred[iMode](pBuf[iNext], pDec, iDecStride);
    const int32_t iCost = pfCost(pEnc, iEncStride, pBuf[iNext], 4) + ModeCost(kIntra4x4Signalled[iMode]);
    if (iCost < iBestCost) {
      iBestCost = iCost;
      iBestMode = iMode;
      iBestBuf = iNext;
      iNext ^= 1;
    }
    return iCost;
  }
};

// Either form of the Intra4x4 decision; bFast chooses the staged search of
// the fast pictures.
int32_t MdIntra4x4(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache,
                   bool bFast) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SRivuFuncPtrList* pFuncs = pCtx->pFuncList;
  const int32_t iLambda = pMd->iMbLambda;
  const int32_t iCostToBeat = pMd->iLumaCost;
  const RivuCommon::PIntra4x4ThreeModeFunc pfThreeMode = pFuncs->sSampleCost.pfIntra4x4ThreeMode;
  int8_t* pModeCache = pCache->iIntraPredModeCache;
  const int32_t iEncStride = pLayer->iEncStride[0];
  const int32_t iDecStride = pLayer->iCsStride[0];
  int32_t iTotal = 0;
  pMb->uiCbp = 0;

  for (int32_t k = 0; k < 16; ++k) {
    const int32_t iRaster = kLumaBlockRaster[k];
    const int32_t iX = iRaster & 3;
    const int32_t iY = iRaster >> 2;
    const int32_t iPos = NzcCacheLuma(iX, iY);
    const int32_t iLeft = pModeCache[iPos - 1];
    const int32_t iTop = pModeCache[iPos - 8];
    SIntra4x4Search s;
    s.pfCost = pFuncs->sSampleCost.pfMdCostRow[BLOCK_4x4];
    s.pfPred = pFuncs->sIntraPred.pfPredI4x4;
    s.pEnc = pCache->pEncMb[0] + 4 * iX + 4 * iY * iEncStride;
    s.iEncStride = iEncStride;
    s.pDec = pCache->pDecMb[0] + 4 * iX + 4 * iY * iDecStride;
    s.iDecStride = iDecStride;
    s.pBuf[0] = pCache->pMemPredBlk4;
    s.pBuf[1] = pCache->pMemPredBlk4 + 16;
    s.iPredMode = (iLeft < 0 || iTop < 0) ? 2 : (iLeft < iTop ? iLeft : iTop);
    s.iLambda = iLambda;
    const SIntraModeList& kList = kIntra4x4Modes[kIntra4x4Avail.uiAvail[pCache->uiNeighborIntra & 15][k]];

    if (bFast && (kList.uiCount == 7 || kList.uiCount == 9)) {
      const int32_t iDc = s.Try(I4_PRED_DC);
      const int32_t iH = s.Try(I4_PRED_H);
      const int32_t iV = s.Try(I4_PRED_V);
      (void)iDc;
      if (iV >= iH) {
        const int32_t iHd = s.Try(I4_PRED_HD);
        const int32_t iHu = s.Try(I4_PRED_HU);
        if (iHd < iH || iHu < iH) {
          if (iHd < iHu) {
            s.Try(I4_PRED_DDR);
          } else if (kList.uiCount == 9) {
            s.Try(I4_PRED_DDL);
          }
        }
      } else if (kList.uiCount == 9) {
        const int32_t iVr = s.Try(I4_PRED_VR);
        const int32_t iVl = s.Try(I4_PRED_VL);
        if (iVr < iV || iVl < iV) s.Try(iVr < iVl ? I4_PRED_DDR : I4_PRED_DDL);
      } else {
        s.Try(I4_PRED_DDR);
        s.Try(I4_PRED_VR);
      }
    } else {
      int32_t iStart = 0;
      if (!bFast && kList.uiCount > 5 && pfThreeMode != nullptr) {
        int32_t iMode = 0;
        s.iBestCost = pfThreeMode(s.pDec, iDecStride, s.pEnc, iEncStride, s.pBuf[0], &iMode, s.ModeCost(2),
                                  s.ModeCost(1), s.ModeCost(0));
        s.iBestMode = iMode;
        s.iBestBuf = 0;
        s.iNext = 1;
        iStart = 3;
      }
      for (int32_t i = iStart; i < kList.uiCount; ++i) s.Try(kList.uiModes[i]);
    }

    iTotal += s.iBestCost;
    if (iTotal >= iCostToBeat) return iTotal;
    const int32_t iSignalled = kIntra4x4Signalled[s.iBestMode];
    if (iSignalled == s.iPredMode) {
      pCache->pPrevIntra4x4PredModeFlag[k] = 1;
      pCache->pRemIntra4x4PredModeFlag[k] = 0;
    } else {
      pCache->pPrevIntra4x4PredModeFlag[k] = 0;
      pCache->pRemIntra4x4PredModeFlag[k] = static_cast<int8_t>(iSignalled > s.iPredMode ? iSignalled - 1 : iSignalled);
    }
    pModeCache[iPos] = static_cast<int8_t>(iSignalled);
    pCache->pBestPredI4x4Blk4 = s.pBuf[s.iBestBuf];
    RivuEncRecIntra4x4Block(pCtx, pMb, pCache, k, pCache->pBestPredI4x4Blk4);
  }
  // The bottom row, then the right column above it, for the neighbours.
  for (int32_t i = 0; i < 4; ++i) pMb->pIntra4x4PredMode[i] = pModeCache[NzcCacheLuma(i, 3)];
  for (int32_t i = 0; i < 3; ++i) pMb->pIntra4x4PredMode[4 + i] = pModeCache[NzcCacheLuma(3, i)];
  pMb->pIntra4x4PredMode[7] = 0;
  return iTotal + 24 * iLambda;
}

void IntraFineDecision(SMbModeDecision* pMd, SMacroblock* pMb, int32_t iCost) {
  if (iCost < pMd->iLumaCost) {
    pMb->uiMbType = MB_TYPE_INTRA4x4;
    pMd->iLumaCost = iCost;
  }
}

// From the fine decision on, the steps an intra macroblock of either slice
// type takes once Intra16x16 is its current choice.
void IntraSecondarySteps(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache) {
  pCtx->pFuncList->sMd.pfIntraFineMd(pCtx, pMd, pMb, pCache);
  if (pMb->uiMbType == MB_TYPE_INTRA16x16) {
    pMb->uiCbp = 0;
    RivuEncRecIntra16x16Luma(pCtx, pMb, pCache);
  }
  pMd->iChromaCost = RivuMdChromaDecision(pCtx->pFuncList, pCtx->pCurDqLayer, pCache, pMd->iMbLambda);
  RivuEncRecChroma(pCtx, pMb, pCache, true);
  pMb->iChromaPredMode = pCache->uiChmaI8x8Mode;
  *pMb->pSadCost = 0;
  RivuStoreNonZeroCountCache(pCache, pMb);
}

}  // namespace

int32_t RivuMdIntra16x16(const SRivuFuncPtrList* pFuncList, const SCodingLayer* pLayer, SMbWorkCache* pCache,
                         int32_t iLambda) {
  const PSampleSadSatdCostFunc pfCost = pFuncList->sSampleCost.pfMdCostRow[BLOCK_16x16];
  const PIntraPredFunc* pfPred = pFuncList->sIntraPred.pfPredI16x16;
  const uint8_t* pEnc = pCache->pEncMb[0];
  const int32_t iEncStride = pLayer->iEncStride[0];
  const uint8_t* pDec = pCache->pDecMb[0];
  const int32_t iDecStride = pLayer->iCsStride[0];
  uint8_t* pBuf[2] = {pCache->pMemPredMb, pCache->pMemPredMb + 256};
  const uint8_t uiAvail = pCache->uiNeighborIntra & 7;
  const RivuCommon::PIntra16x16ThreeModeFunc pfThreeMode = pFuncList->sSampleCost.pfIntra16x16ThreeMode;
  int32_t iBestCost = INT_MAX;
  int32_t iBestMode = 0;
  int32_t iBestBuf = 0;
  if (uiAvail == 7 && pfThreeMode != nullptr) {
    int32_t iMode = 0;
    const int32_t iCost = pfThreeMode(pDec, iDecStride, pEnc, iEncStride, &iMode, iLambda, pBuf[0]);
    pfPred[I16_PRED_P](pBuf[1], pDec, iDecStride);
    const int32_t iPlane = pfCost(pEnc, iEncStride, pBuf[1], 16) + 4 * iLambda;
    if (iPlane < iCost) {
      iBestCost = iPlane;
      iBestMode = I16_PRED_P;
      iBestBuf = 1;
    } else {
      pfPred[iMode](pBuf[0], pDec, iDecStride);
      iBestCost = iCost;
      iBestMode = iMode;
      iBestBuf = 0;
    }
    iBestCost += iLambda;
  } else {
    int32_t iNext = 0;
    const SIntraModeList& kList = kIntra16x16Modes[uiAvail];
    for (int32_t i = 0; i < kList.uiCount; ++i) {
      const int32_t iMode = kList.uiModes[i];
      pfPred[iMode](pBuf[iNext], pDec, iDecStride);
      const int32_t iCost = pfCost(pEnc, iEncStride, pBuf[iNext], 16) + iLambda * kIntra16x16ModeBits[iMode];
      if (iCost < iBestCost) {
        iBestCost = iCost;
        iBestMode = iMode;
        iBestBuf = iNext;
        iNext ^= 1;
      }
    }
  }
  pCache->uiLumaI16x16Mode = static_cast<uint8_t>(iBestMode);
  pCache->pMemPredLuma = pBuf[iBestBuf];
  pCache->pMemPredChroma = pBuf[iBestBuf ^ 1];
  return iBestCost;
}

int32_t RivuMdChromaDecision(const SRivuFuncPtrList* pFuncList, const SCodingLayer* pLayer, SMbWorkCache* pCache,
                             int32_t iLambda) {
  const PSampleSadSatdCostFunc pfCost = pFuncList->sSampleCost.pfMdCostRow[BLOCK_8x8];
  const PIntraPredFunc* pfPred = pFuncList->sIntraPred.pfPredChroma;
  const uint8_t* pEncCb = pCache->pEncMb[1];
  const uint8_t* pEncCr = pCache->pEncMb[2];
  const int32_t iEncStride = pLayer->iEncStride[1];
  const uint8_t* pDecCb = pCache->pDecMb[1];
  const uint8_t* pDecCr = pCache->pDecMb[2];
  const int32_t iDecStride = pLayer->iCsStride[1];
  // Cb and Cr of one candidate lie 64 bytes apart; two candidates alternate.
  uint8_t* pBuf[2] = {pCache->pMemPredChroma, pCache->pMemPredChroma + 128};
  auto predict = [&](int32_t iMode, uint8_t* pDst) {
    pfPred[iMode](pDst, pDecCb, iDecStride);
    pfPred[iMode](pDst + 64, pDecCr, iDecStride);
  };
  auto cost = [&](const uint8_t* pPred) {
    return pfCost(pEncCb, iEncStride, pPred, 8) + pfCost(pEncCr, iEncStride, pPred + 64, 8);
  };
  const uint8_t uiAvail = pCache->uiNeighborIntra & 7;
  const RivuCommon::PChroma8x8ThreeModeFunc pfThreeMode = pFuncList->sSampleCost.pfChroma8x8ThreeMode;
  int32_t iBestCost = INT_MAX;
  int32_t iBestMode = 0;
  int32_t iBestBuf = 0;
  if (uiAvail == 7 && pfThreeMode != nullptr) {
    int32_t iMode = 0;
    const int32_t iCost = pfThreeMode(pDecCb, iDecStride, pEncCb, iEncStride, &iMode, iLambda, pBuf[0], pDecCr, pEncCr);
    predict(C_PRED_P, pBuf[1]);
    const int32_t iPlane = cost(pBuf[1]) + 4 * iLambda;
    if (iPlane < iCost) {
      iBestCost = iPlane;
      iBestMode = C_PRED_P;
      iBestBuf = 1;
    } else {
      predict(iMode, pBuf[0]);
      iBestCost = iCost;
      iBestMode = iMode;
      iBestBuf = 0;
    }
    iBestCost += iLambda;
  } else {
    int32_t iNext = 0;
    const SIntraModeList& kList = kChromaModes[uiAvail];
    for (int32_t i = 0; i < kList.uiCount; ++i) {
      const int32_t iMode = kList.uiModes[i];
      predict(iMode, pBuf[iNext]);
      const int32_t iCost = cost(pBuf[iNext]) + iLambda * kChromaModeBits[iMode];
      if (iCost < iBestCost) {
        iBestCost = iCost;
        iBestMode = iMode;
        iBestBuf = iNext;
        iNext ^= 1;
      }
    }
  }
  pCache->uiChmaI8x8Mode = static_cast<uint8_t>(iBestMode);
  pCache->pMemPredChroma = pBuf[iBestBuf];
  return iBestCost;
}

uint8_t RivuIntra4x4Availability(uint8_t uiNeighborIntra, int32_t iBlock) {
  return kIntra4x4Avail.uiAvail[uiNeighborIntra & 15][iBlock & 15];
}

int32_t RivuMdIntra4x4(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache) {
  return MdIntra4x4(pCtx, pMd, pMb, pCache, false);
}

int32_t RivuMdIntra4x4Fast(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache) {
  return MdIntra4x4(pCtx, pMd, pMb, pCache, true);
}

void RivuMdIntraFine(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache) {
  IntraFineDecision(pMd, pMb, RivuMdIntra4x4(pCtx, pMd, pMb, pCache));
}

void RivuMdIntraFineGated(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SMacroblock* pMb, SMbWorkCache* pCache) {
  const int32_t iVariance =
      pCtx->pFuncList->sMdUpdate.pfIntraVariance(pCache->pEncMb[0], pCtx->pCurDqLayer->iEncStride[0]);
  if (iVariance < kIntra4x4VarianceGate) return;
  IntraFineDecision(pMd, pMb, RivuMdIntra4x4Fast(pCtx, pMd, pMb, pCache));
}

void RivuMdIntraSliceMb(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* /*pSlice*/, SMacroblock* pMb,
                        SMbWorkCache* pCache) {
  pMd->iLumaCost = RivuMdIntra16x16(pCtx->pFuncList, pCtx->pCurDqLayer, pCache, pMd->iMbLambda);
  pMb->uiMbType = MB_TYPE_INTRA16x16;
  IntraSecondarySteps(pCtx, pMd, pMb, pCache);
}

bool RivuMdTryIntraFirst(SRivuEncoderContext* pCtx, SMbModeDecision* pMd, SCodedSlice* /*pSlice*/, SMacroblock* pMb,
                         SMbWorkCache* pCache) {
  const int32_t iCost = RivuMdIntra16x16(pCtx->pFuncList, pCtx->pCurDqLayer, pCache, pMd->iMbLambda);
  if (iCost + kIntraInPSliceHeaderBits * pMd->iMbLambda >= pMd->iLumaCost) return false;
  pMb->uiMbType = MB_TYPE_INTRA16x16;
  pMd->iLumaCost = iCost;
  IntraSecondarySteps(pCtx, pMd, pMb, pCache);
  return true;
}

int32_t RivuIntraVariance(const uint8_t* pEnc, int32_t iStride) {
  int32_t iSumOfSquares = 0;
  int32_t iSumOfMeans = 0;
  for (int32_t b = 0; b < 16; ++b) {
    const uint8_t* pBlock = pEnc + 4 * (b & 3) + 4 * (b >> 2) * iStride;
    int32_t iSum = 0;
    for (int32_t y = 0; y < 4; ++y) {
      for (int32_t x = 0; x < 4; ++x) iSum += pBlock[y * iStride + x];
    }
    const int32_t iMean = iSum >> 4;
    iSumOfSquares += iMean * iMean;
    iSumOfMeans += iMean;
  }
  return iSumOfSquares - ((iSumOfMeans * iSumOfMeans) >> 4);
}

}  // namespace RivuEnc
