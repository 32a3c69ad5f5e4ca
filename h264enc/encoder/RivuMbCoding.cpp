// Intra residual coding of a macroblock: transform, quantisation with the
// intra rounding, scanning into the level store, non-zero counts, coded
// block pattern and reconstruction, so that what the entropy writer sends
// and what the reconstruction holds are what a decoder rebuilds.

#include <cstring>

#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuModeDecision.h"
#include "h264enc/encoder/RivuQuantTables.h"

namespace RivuEnc {

namespace {

// Pixel offset of 4x4 block (x, y) of a plane.
inline int32_t BlockOffset(int32_t iX, int32_t iY, int32_t iStride) { return 4 * iX + 4 * iY * iStride; }

}  // namespace

// Codes one luma block and rebuilds it at once, because later 4x4 blocks predict from its
// reconstructed samples. It only ever adds bits to uiCbp, so the macroblock must start with them
// cleared, as RivuMbIntraInit does.
void RivuEncRecIntra4x4Block(SRivuEncoderContext* pCtx, SMacroblock* pMb, SMbWorkCache* pCache, int32_t iBlock,
                             const uint8_t* pPred) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SEncodingDspFuncs& kDsp = pCtx->pFuncList->sEncodingDsp;
  const SReconstructionFuncs& kRec = pCtx->pFuncList->sReconstruction;
  const int32_t iQp = pMb->uiLumaQp;
  // iBlock is in coding order, four blocks to an 8x8 quarter, and addresses coefficients and
  // levels; iRaster counts row by row and gives the position and the count slot. Raster 6 is x =
  // 2, y = 1.
  const int32_t iRaster = kLumaBlockRaster[iBlock];
  const int32_t iX = iRaster & 3;
  const int32_t iY = iRaster >> 2;
  const int32_t iEncStride = pLayer->iEncStride[0];
  const int32_t iRecStride = pLayer->iCsStride[0];
  const uint8_t* pEnc = pCache->pEncMb[0] + BlockOffset(iX, iY, iEncStride);
  uint8_t* pRec = pCache->pDecMb[0] + BlockOffset(iX, iY, iRecStride);
  int16_t* pCoeffs = pCache->pCoeffLevel + 16 * iBlock;
  int16_t* pLevels = pCache->pDct + 16 * iBlock;

  kDsp.pfForwardTransform4x4(pCoeffs, pEnc, iEncStride, pPred, 4);
  // Intra blocks take the rounding offset six rows further on, while the multiplier stays at iQp.
  // RivuEncChroma makes the same choice through bIntra.
  kDsp.pfQuantizeBlock4x4(pCoeffs, g_kiQuantFF[iQp + 6], g_kiQuantMF[iQp]);
  // The levels for the entropy writer must be copied out here, since the dequantisation below
  // overwrites pCoeffs in place.
  kDsp.pfZigzagScan4x4(pLevels, pCoeffs);
  const int32_t iCount = kDsp.pfCountNonZero4x4(pLevels);
  pMb->pNonZeroCount[iRaster] = static_cast<int8_t>(iCount);
  if (iCount > 0) {
    kRec.pfDequantizeBlock4x4(pCoeffs, g_kiDequantFactor[iQp]);
    kRec.pfInverseTransform4x4Rec(pRec, iRecStride, pPred, 4, pCoeffs);
    // One bit per 8x8 quarter: block 13 sets bit 3.
    pMb->uiCbp |= static_cast<uint8_t>(1 << (iBlock >> 2));
  } else {
    // With no level left the residual is zero, so the prediction is the reconstruction.
    kDsp.pfCopyPixels4x4(pRec, iRecStride, pPred, 4);
  }
}

// Transforms all sixteen blocks, codes their DC terms as one extra 4x4 block and their AC terms
// apart, then rebuilds by one of three routes: AC present, DC only, or nothing.
void RivuEncRecIntra16x16Luma(SRivuEncoderContext* pCtx, SMacroblock* pMb, SMbWorkCache* pCache) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SEncodingDspFuncs& kDsp = pCtx->pFuncList->sEncodingDsp;
  const SReconstructionFuncs& kRec = pCtx->pFuncList->sReconstruction;
  const int32_t iQp = pMb->uiLumaQp;
  const int32_t iEncStride = pLayer->iEncStride[0];
  const int32_t iRecStride = pLayer->iCsStride[0];
  const uint8_t* pPred = pCache->pMemPredLuma;
  int16_t* pCoeffs = pCache->pCoeffLevel;
  int16_t* pLevels = pCache->pDct;
  alignas(16) int16_t aDc[16];

  for (int32_t q = 0; q < 4; ++q) {
    const int32_t iPx = 8 * (q & 1);
    const int32_t iPy = 8 * (q >> 1);
    kDsp.pfForwardTransformFour4x4(pCoeffs + 64 * q, pCache->pEncMb[0] + iPx + iPy * iEncStride, iEncStride,
                                   pPred + iPx + 16 * iPy, 16);
  }
  // Has to collect the DC terms before the AC pass, because that quantises pCoeffs in place, DC
  // positions included.
  kDsp.pfHadamardLumaDc(aDc, pCoeffs);
  // Double the offset and half the multiplier of the table's first entry: their product stays the
  // same except for the bit the shift may drop.
  const int16_t iDcFF = static_cast<int16_t>(g_kiQuantFF[iQp + 6][0] * 2);
  const int16_t iDcMF = static_cast<int16_t>(g_kiQuantMF[iQp][0] >> 1);
  kDsp.pfQuantizeDcBlock(aDc, iDcFF, iDcMF);
  kDsp.pfZigzagScan4x4(pLevels + LEVEL_STORE_LUMA_DC, aDc);
  const bool bDc = kDsp.pfCountNonZero4x4(aDc) > 0;

  bool bAc = false;
  for (int32_t q = 0; q < 4; ++q) {
    kDsp.pfQuantizeFourBlocks(pCoeffs + 64 * q, g_kiQuantFF[iQp + 6], g_kiQuantMF[iQp]);
  }
  for (int32_t k = 0; k < 16; ++k) {
    kDsp.pfZigzagScanAc4x4(pLevels + 16 * k, pCoeffs + 16 * k);
    const int32_t iCount = kDsp.pfCountNonZero4x4(pLevels + 16 * k);
    pMb->pNonZeroCount[kLumaBlockRaster[k]] = static_cast<int8_t>(iCount);
    bAc = bAc || iCount > 0;
  }
  // An intra 16x16 macroblock signals luma AC for all quarters or none, hence 15 or 0. The mask
  // 0x30 keeps the chroma bits, so luma and chroma can be coded in either order.
  pMb->uiCbp = static_cast<uint8_t>((pMb->uiCbp & 0x30) | (bAc ? 15 : 0));
  pMb->uiCbfDc = static_cast<uint16_t>((pMb->uiCbfDc & ~1u) | (bDc ? 1u : 0u));

  if (bDc) {
    // The H.264 step doubles every 6 QP, so from 12 on the factor holds two doublings and dividing
    // it by 4 is exact. Below that bits could be lost, so the scaling follows the transform in a
    // separate step.
    if (iQp >= 12) {
      kRec.pfDequantizeLumaDcHadamard(aDc, static_cast<int16_t>(g_kiDequantFactor[iQp][0] >> 2));
    } else {
      InverseHadamardLumaDc(aDc);
      DequantizeLumaDcLowQp(aDc, iQp);
    }
  }
  uint8_t* pRec = pCache->pDecMb[0];
  if (bAc) {
    for (int32_t q = 0; q < 4; ++q) kRec.pfDequantizeFourBlocks(pCoeffs + 64 * q, g_kiDequantFactor[iQp]);
    // Must follow the dequantisation, which leaves values in the DC positions that are never sent.
    // They are replaced by the rebuilt DC or by 0; aDc is in raster order, the blocks in coding
    // order.
    for (int32_t k = 0; k < 16; ++k) pCoeffs[16 * k] = bDc ? aDc[kLumaBlockRaster[k]] : 0;
    for (int32_t q = 0; q < 4; ++q) {
      const int32_t iPx = 8 * (q & 1);
      const int32_t iPy = 8 * (q >> 1);
      kRec.pfInverseTransformFour4x4Rec(pRec + iPx + iPy * iRecStride, iRecStride, pPred + iPx + 16 * iPy, 16,
                                        pCoeffs + 64 * q);
    }
  } else if (bDc) {
    kRec.pfInverseLumaDcOnlyRec(pRec, iRecStride, pPred, 16, aDc);
  } else {
    kDsp.pfCopyPixels16x16(pRec, iRecStride, pPred, 16);
  }
}

// Transforms and quantises both chroma planes, sets the chroma bits of uiCbp and uiCbfDc and
// leaves dequantised coefficients in pCoeffLevel. It writes no samples; RivuEncRecChroma does that
// from these coefficients.
void RivuEncChroma(SRivuEncoderContext* pCtx, SMacroblock* pMb, SMbWorkCache* pCache, bool bIntra) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SEncodingDspFuncs& kDsp = pCtx->pFuncList->sEncodingDsp;
  const SReconstructionFuncs& kRec = pCtx->pFuncList->sReconstruction;
  const int32_t iQp = pMb->uiChromaQp;
  const int32_t iRow = bIntra ? iQp + 6 : iQp;
  const int16_t iDcFF = static_cast<int16_t>(g_kiQuantFF[iRow][0] * 2);
  const int16_t iDcMF = static_cast<int16_t>(g_kiQuantMF[iQp][0] >> 1);
  alignas(16) int16_t aDc[2][4];
  alignas(16) int16_t aMax[4];
  bool bAnyDc = false;
  bool bAnyAc = false;
  bool bAc[2] = {false, false};
  const int32_t iStepsPast = RivuStepsPastMaxQp(pCtx);

  for (int32_t c = 0; c < 2; ++c) {
    const int32_t iEncStride = pLayer->iEncStride[1 + c];
    // The store holds 256 luma coefficients, then 64 for each chroma plane, so the second plane
    // starts at 320.
    int16_t* pCoeffs = pCache->pCoeffLevel + 256 + 64 * c;
    int16_t* pAcLevels = pCache->pDct + (c == 0 ? LEVEL_STORE_CB_AC : LEVEL_STORE_CR_AC);
    int16_t* pDcLevels = pCache->pDct + (c == 0 ? LEVEL_STORE_CB_DC : LEVEL_STORE_CR_DC);
    kDsp.pfForwardTransformFour4x4(pCoeffs, pCache->pEncMb[1 + c], iEncStride, pCache->pMemPredChroma + 64 * c, 8);
    if (!bIntra && iStepsPast > 0) {
      // Past 51 a chroma residual worth nothing at the coarser step is not
      // sent: at QP 51 chroma is still quantised 12 QP finer than luma, and
      // its small residuals are most of such a picture's bits.
      alignas(16) int16_t aScaled[64];
      // Only a copy is scaled for the test. A plane that is kept goes on with its original
      // coefficients at iQp.
      memcpy(aScaled, pCoeffs, sizeof(aScaled));
      RivuScaleToCoarserStep(aScaled, 64, iStepsPast);
      if (RivuTryChromaSkip(&kDsp, aScaled, iQp)) memset(pCoeffs, 0, 64 * sizeof(int16_t));
    }
    // The call stands left of the || so that it also runs for the second plane once bAnyDc is
    // true. It comes before the AC quantisation, which works on the same coefficients in place.
    bAnyDc = kDsp.pfHadamardQuantizeChromaDc(pCoeffs, iDcFF, iDcMF, pDcLevels, aDc[c]) > 0 || bAnyDc;
    kDsp.pfQuantizeFourBlocksMax(pCoeffs, g_kiQuantFF[iRow], g_kiQuantMF[iQp], aMax);
    const int32_t iCount = RivuScanFourBlocksCount(&kDsp, pAcLevels, pCoeffs, aMax, true, kChromaAcKeepCount);
    int8_t* pNzc = pMb->pNonZeroCount + 16 + 4 * c;
    if (RivuChromaAcKept(iCount, bIntra)) {
      for (int32_t k = 0; k < 4; ++k) {
        pNzc[k] = static_cast<int8_t>(kDsp.pfCountNonZero4x4(pAcLevels + 16 * k));
        bAc[c] = bAc[c] || pNzc[k] > 0;
      }
    } else {
      // Coefficients, levels and counts are cleared together. If one were left, the written
      // residual and the reconstruction would no longer agree.
      memset(pCoeffs, 0, 64 * sizeof(int16_t));
      memset(pAcLevels, 0, 64 * sizeof(int16_t));
      memset(pNzc, 0, 4);
    }
    bAnyAc = bAnyAc || bAc[c];
  }
  // H.264 chroma pattern: 0 for nothing, 1 for DC only, 2 for AC with or without DC. It lies above
  // the four luma bits, so AC gives 32.
  const int32_t iChromaCbp = bAnyAc ? 2 : (bAnyDc ? 1 : 0);
  pMb->uiCbp = static_cast<uint8_t>((pMb->uiCbp & 15) | (iChromaCbp << 4));
  pMb->uiCbfDc = static_cast<uint16_t>((pMb->uiCbfDc & 1u) | (bAnyDc ? 6u : 0u));
  // Without a chroma residual the coefficients are all zero already (the
  // DC entries are cleared by the Hadamard step).
  if (iChromaCbp == 0) return;
  for (int32_t c = 0; c < 2; ++c) {
    int16_t* pCoeffs = pCache->pCoeffLevel + 256 + 64 * c;
    // A plane without AC has only zeros there and needs no scaling. The rebuilt DC values are
    // written afterwards, so the AC pass cannot scale them.
    if (bAc[c]) kRec.pfDequantizeFourBlocks(pCoeffs, g_kiDequantFactor[iQp]);
    DequantizeChromaDc(aDc[c], g_kiDequantFactor[iQp][0]);
    for (int32_t k = 0; k < 4; ++k) pCoeffs[16 * k] = aDc[c][k];
  }
}

void RivuEncRecChroma(SRivuEncoderContext* pCtx, SMacroblock* pMb, SMbWorkCache* pCache, bool bIntra) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const SEncodingDspFuncs& kDsp = pCtx->pFuncList->sEncodingDsp;
  const SReconstructionFuncs& kRec = pCtx->pFuncList->sReconstruction;
  RivuEncChroma(pCtx, pMb, pCache, bIntra);
  const bool bResidual = (pMb->uiCbp >> 4) != 0;
  for (int32_t c = 0; c < 2; ++c) {
    const int32_t iRecStride = pLayer->iCsStride[1 + c];
    const uint8_t* pPred = pCache->pMemPredChroma + 64 * c;
    uint8_t* pRec = pCache->pDecMb[1 + c];
    // One pattern covers both planes, so a plane without residual may also take the transform; its
    // zero coefficients then reproduce the prediction.
    if (bResidual) {
      kRec.pfInverseTransformFour4x4Rec(pRec, iRecStride, pPred, 8, pCache->pCoeffLevel + 256 + 64 * c);
    } else {
      kDsp.pfCopyPixels8x8(pRec, iRecStride, pPred, 8);
    }
  }
}

void RivuStoreNonZeroCountCache(SMbWorkCache* pCache, const SMacroblock* pMb) {
  uint8_t* pNzc = pCache->uiNonZeroCountCache;
  // Copies the macroblock's own counts, 16 luma in raster order, then 4 Cb and 4 Cr, into the
  // cache positions beside the neighbour counts that RivuFillIntraNeighbourCache put there.
  for (int32_t i = 0; i < 16; ++i) pNzc[NzcCacheLuma(i & 3, i >> 2)] = static_cast<uint8_t>(pMb->pNonZeroCount[i]);
  for (int32_t i = 0; i < 4; ++i) {
    pNzc[NzcCacheCb(i & 1, i >> 1)] = static_cast<uint8_t>(pMb->pNonZeroCount[16 + i]);
    pNzc[NzcCacheCr(i & 1, i >> 1)] = static_cast<uint8_t>(pMb->pNonZeroCount[20 + i]);
  }
}

}  // namespace RivuEnc
