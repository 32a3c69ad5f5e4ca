// The CABAC macroblock writer: binarisations and context choices of every
// macroblock kind the encoder produces. The neighbour state the contexts
// read lives in the macroblock records (type, coded block pattern, QP
// delta, chroma mode, DC flags, non-zero counts, mvd of every 4x4 block),
// which the writer keeps current as it goes.

#include "h264enc/encoder/RivuCabacWriter.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuQuantTables.h"
#include "h264enc/encoder/RivuSliceHeader.h"

namespace RivuEnc {

namespace {

// Context index offsets of the syntax elements (frame macroblocks).
constexpr int32_t kCtxMbTypeI = 3;
constexpr int32_t kCtxMbSkipP = 11;
constexpr int32_t kCtxMbTypePPrefix = 14;
constexpr int32_t kCtxMbTypePSuffix = 17;
constexpr int32_t kCtxSubMbTypeP = 21;
constexpr int32_t kCtxMvdX = 40;
constexpr int32_t kCtxMvdY = 47;
constexpr int32_t kCtxRefIdx = 54;
constexpr int32_t kCtxQpDelta = 60;
constexpr int32_t kCtxChromaMode = 64;
constexpr int32_t kCtxPrevIntraFlag = 68;
constexpr int32_t kCtxRemIntraMode = 69;
constexpr int32_t kCtxCbpLuma = 73;
constexpr int32_t kCtxCbpChroma = 77;
constexpr int32_t kCtxCodedBlockFlag = 85;
constexpr int32_t kCtxSignificant = 105;
constexpr int32_t kCtxLastSignificant = 166;

// Residual block categories.
enum ECabacBlockCat : int32_t { CAT_LUMA_DC = 0, CAT_LUMA_AC = 1, CAT_LUMA_4x4 = 2, CAT_CHROMA_DC = 3, CAT_CHROMA_AC = 4 };
constexpr int32_t kCbfCatOffset[5] = {0, 4, 8, 12, 16};
constexpr int32_t kSigCatOffset[5] = {0, 15, 29, 44, 47};
constexpr int32_t kCatCoeffCount[5] = {16, 15, 16, 4, 15};

// The left and top macroblocks, null when outside the slice or picture.
struct SCabacNeighbours {
  const SMacroblock* pLeft;
  const SMacroblock* pTop;
};

inline bool MbIsSkip(const SMacroblock* pMb) { return pMb->uiMbType == MB_TYPE_SKIP; }
inline bool MbIsIntra(const SMacroblock* pMb) { return (pMb->uiMbType & MB_TYPE_INTRA) != 0; }
inline int32_t LumaBlock8x8(int32_t iRaster) { return ((iRaster >> 3) << 1) | ((iRaster & 3) >> 1); }

// The macroblock holding 4x4 block (iX, iY) of the current macroblock's
// grid of iGrid x iGrid blocks (4 for luma, 2 for a chroma component), where
// -1 reaches into the left or top neighbour, and the block's raster index
// there.
const SMacroblock* GridBlockAt(const SMacroblock* pMb, const SCabacNeighbours& kNb, int32_t iGrid, int32_t iX,
                               int32_t iY, int32_t* pIdx) {
  if (iX < 0) {
    *pIdx = iGrid * iY + iGrid - 1;
    return kNb.pLeft;
  }
  if (iY < 0) {
    *pIdx = iGrid * (iGrid - 1) + iX;
    return kNb.pTop;
  }
  *pIdx = iGrid * iY + iX;
  return pMb;
}

inline const SMacroblock* LumaBlockAt(const SMacroblock* pMb, const SCabacNeighbours& kNb, int32_t iX, int32_t iY,
                                      int32_t* pIdx) {
  return GridBlockAt(pMb, kNb, 4, iX, iY, pIdx);
}

inline int32_t AbsValue(int32_t i) { return i < 0 ? -i : i; }

// Skipped and intra macroblocks show zero differences to their neighbours.
inline void ClearMvd(SMacroblock* pMb) {
  for (SMotionVector& sMvd : pMb->sMvd) sMvd = SMotionVector{};
}

// ---- macroblock header ----------------------------------------------------

void WriteMbTypeI(SCabacSliceState* pEng, const SMacroblock* pMb, const SMbWorkCache& kCache,
                  const SCabacNeighbours& kNb, bool bPSlice) {
  const bool bI4x4 = pMb->uiMbType == MB_TYPE_INTRA4x4;
  const int32_t iBase = bPSlice ? kCtxMbTypePSuffix : kCtxMbTypeI;
  int32_t iFirst = iBase;
  if (!bPSlice) {
    auto term = [](const SMacroblock* pN) { return pN != nullptr && pN->uiMbType != MB_TYPE_INTRA4x4 ? 1 : 0; };
    iFirst += term(kNb.pLeft) + term(kNb.pTop);
  }
  CabacEncodeDecision(pEng, iFirst, bI4x4 ? 0 : 1);
  if (bI4x4) return;
  CabacEncodeTerminate(pEng, 0);  // not I_PCM
  const int32_t iChroma = (pMb->uiCbp >> 4) & 3;
  const int32_t iMode = kCache.uiLumaI16x16Mode > 3 ? 2 : kCache.uiLumaI16x16Mode;
  // Context increments of the bins after the escape: luma CBP, chroma CBP
  // non-zero, chroma CBP 2, then the two prediction-mode bits.
  const int32_t iIncLuma = bPSlice ? 1 : 3;
  const int32_t iIncChroma = bPSlice ? 2 : 4;
  const int32_t iIncChroma2 = bPSlice ? 2 : 5;
  const int32_t iIncModeHi = bPSlice ? 3 : 6;
  const int32_t iIncModeLo = bPSlice ? 3 : 7;
  CabacEncodeDecision(pEng, iBase + iIncLuma, (pMb->uiCbp & 15) != 0 ? 1 : 0);
  CabacEncodeDecision(pEng, iBase + iIncChroma, iChroma != 0 ? 1 : 0);
  if (iChroma != 0) CabacEncodeDecision(pEng, iBase + iIncChroma2, iChroma == 2 ? 1 : 0);
  CabacEncodeDecision(pEng, iBase + iIncModeHi, iMode >> 1);
  CabacEncodeDecision(pEng, iBase + iIncModeLo, iMode & 1);
}

void WriteIntraModes(SCabacSliceState* pEng, SMacroblock* pMb, const SMbWorkCache& kCache,
                     const SCabacNeighbours& kNb) {
  if (pMb->uiMbType == MB_TYPE_INTRA4x4) {
    for (int32_t k = 0; k < 16; ++k) {
      if (kCache.pPrevIntra4x4PredModeFlag[k]) {
        CabacEncodeDecision(pEng, kCtxPrevIntraFlag, 1);
      } else {
        CabacEncodeDecision(pEng, kCtxPrevIntraFlag, 0);
        const int32_t iRem = kCache.pRemIntra4x4PredModeFlag[k] & 7;
        // Least significant bit first.
        for (int32_t b = 0; b < 3; ++b) CabacEncodeDecision(pEng, kCtxRemIntraMode, (iRem >> b) & 1);
      }
    }
  }
  pMb->iChromaPredMode = kCache.uiChmaI8x8Mode;
  const int32_t iMode = kCache.uiChmaI8x8Mode > 3 ? 0 : kCache.uiChmaI8x8Mode;
  auto term = [](const SMacroblock* pN) {
    if (pN == nullptr || !MbIsIntra(pN) || pN->uiMbType == MB_TYPE_INTRA_PCM) return 0;
    return pN->iChromaPredMode > 0 && pN->iChromaPredMode <= 3 ? 1 : 0;
  };
  CabacEncodeDecision(pEng, kCtxChromaMode + term(kNb.pLeft) + term(kNb.pTop), iMode != 0 ? 1 : 0);
  if (iMode == 0) return;
  CabacEncodeDecision(pEng, kCtxChromaMode + 3, iMode != 1 ? 1 : 0);
  if (iMode != 1) CabacEncodeDecision(pEng, kCtxChromaMode + 3, iMode != 2 ? 1 : 0);
}

void WriteRefIdx(SCabacSliceState* pEng, const SMacroblock* pMb, const SCabacNeighbours& kNb, int32_t iBlock8x8) {
  const int32_t iX = 2 * (iBlock8x8 & 1);
  const int32_t iY = 2 * (iBlock8x8 >> 1);
  auto term = [&](int32_t iNx, int32_t iNy) {
    int32_t iIdx = 0;
    const SMacroblock* pN = LumaBlockAt(pMb, kNb, iNx, iNy, &iIdx);
    if (pN == nullptr || MbIsSkip(pN) || MbIsIntra(pN)) return 0;
    return pN->pRefIndex[LumaBlock8x8(iIdx)] > 0 ? 1 : 0;
  };
  const int32_t iRef = pMb->pRefIndex[iBlock8x8];
  const int32_t iInc = term(iX - 1, iY) + 2 * term(iX, iY - 1);
  CabacEncodeDecision(pEng, kCtxRefIdx + iInc, iRef > 0 ? 1 : 0);
  if (iRef == 0) return;
  for (int32_t i = 1; i < iRef; ++i) CabacEncodeDecision(pEng, kCtxRefIdx + (i == 1 ? 4 : 5), 1);
  CabacEncodeDecision(pEng, kCtxRefIdx + (iRef == 1 ? 4 : 5), 0);
}

// The mvd of the partition whose top-left 4x4 block is iRaster and which
// covers iW x iH blocks, against predictor kPred; stored into every block
// it covers for the contexts of later blocks.
void WriteMvdPartition(SCabacSliceState* pEng, SMacroblock* pMb, const SCabacNeighbours& kNb, int32_t iRaster,
                       int32_t iW, int32_t iH, const SMotionVector& kPred) {
  const int32_t iX = iRaster & 3;
  const int32_t iY = iRaster >> 2;
  int32_t iIdxA = 0, iIdxB = 0;
  const SMacroblock* pA = LumaBlockAt(pMb, kNb, iX - 1, iY, &iIdxA);
  const SMacroblock* pB = LumaBlockAt(pMb, kNb, iX, iY - 1, &iIdxB);
  // Skipped and intra macroblocks keep zero differences.
  const SMotionVector kZero;
  const SMotionVector& kA = pA != nullptr ? pA->sMvd[iIdxA] : kZero;
  const SMotionVector& kB = pB != nullptr ? pB->sMvd[iIdxB] : kZero;
  SMotionVector sMvd;
  sMvd.iMvX = static_cast<int16_t>(pMb->sMv[iRaster].iMvX - kPred.iMvX);
  sMvd.iMvY = static_cast<int16_t>(pMb->sMv[iRaster].iMvY - kPred.iMvY);
  CabacWriteMvd(pEng, kCtxMvdX, AbsValue(kA.iMvX) + AbsValue(kB.iMvX), sMvd.iMvX);
  CabacWriteMvd(pEng, kCtxMvdY, AbsValue(kA.iMvY) + AbsValue(kB.iMvY), sMvd.iMvY);
  for (int32_t y = 0; y < iH; ++y) {
    for (int32_t x = 0; x < iW; ++x) pMb->sMvd[iRaster + 4 * y + x] = sMvd;
  }
}

void WriteSubMbType(SCabacSliceState* pEng, uint8_t uiSub) {
  switch (uiSub) {
    case SUB_MB_TYPE_8x4:  // 00
      CabacEncodeDecision(pEng, kCtxSubMbTypeP, 0);
      CabacEncodeDecision(pEng, kCtxSubMbTypeP + 1, 0);
      break;
    case SUB_MB_TYPE_4x8:  // 011
      CabacEncodeDecision(pEng, kCtxSubMbTypeP, 0);
      CabacEncodeDecision(pEng, kCtxSubMbTypeP + 1, 1);
      CabacEncodeDecision(pEng, kCtxSubMbTypeP + 2, 1);
      break;
    case SUB_MB_TYPE_4x4:  // 010
      CabacEncodeDecision(pEng, kCtxSubMbTypeP, 0);
      CabacEncodeDecision(pEng, kCtxSubMbTypeP + 1, 1);
      CabacEncodeDecision(pEng, kCtxSubMbTypeP + 2, 0);
      break;
    default:  // 8x8: 1
      CabacEncodeDecision(pEng, kCtxSubMbTypeP, 1);
      break;
  }
}

void WriteInterPrediction(SCabacSliceState* pEng, SMacroblock* pMb, const SMbWorkCache& kCache,
                          const SCabacNeighbours& kNb, int32_t iActiveRefs) {
  const bool bRefs = iActiveRefs > 1;
  // mb_type prefix bins: 16x16 000, 16x8 011, 8x16 010, 8x8 001 (P_8x8ref0
  // has no CABAC form; P_8x8 carries its zero references).
  int32_t iB1 = 0, iB2 = 0;
  switch (pMb->uiMbType) {
    case MB_TYPE_16x8: iB1 = 1; iB2 = 1; break;
    case MB_TYPE_8x16: iB1 = 1; iB2 = 0; break;
    case MB_TYPE_8x8:
    case MB_TYPE_8x8_REF0: iB1 = 0; iB2 = 1; break;
    default: break;
  }
  CabacEncodeDecision(pEng, kCtxMbTypePPrefix, 0);
  CabacEncodeDecision(pEng, kCtxMbTypePPrefix + 1, iB1);
  CabacEncodeDecision(pEng, kCtxMbTypePPrefix + (iB1 != 1 ? 2 : 3), iB2);

  switch (pMb->uiMbType) {
    case MB_TYPE_16x16:
      if (bRefs) WriteRefIdx(pEng, pMb, kNb, 0);
      WriteMvdPartition(pEng, pMb, kNb, 0, 4, 4, kCache.sMbMvp[0]);
      break;
    case MB_TYPE_16x8:
      if (bRefs) {
        WriteRefIdx(pEng, pMb, kNb, 0);
        WriteRefIdx(pEng, pMb, kNb, 2);
      }
      WriteMvdPartition(pEng, pMb, kNb, 0, 4, 2, kCache.sMbMvp[0]);
      WriteMvdPartition(pEng, pMb, kNb, 8, 4, 2, kCache.sMbMvp[1]);
      break;
    case MB_TYPE_8x16:
      if (bRefs) {
        WriteRefIdx(pEng, pMb, kNb, 0);
        WriteRefIdx(pEng, pMb, kNb, 1);
      }
      WriteMvdPartition(pEng, pMb, kNb, 0, 2, 4, kCache.sMbMvp[0]);
      WriteMvdPartition(pEng, pMb, kNb, 2, 2, 4, kCache.sMbMvp[1]);
      break;
    default: {
      for (int32_t i = 0; i < 4; ++i) WriteSubMbType(pEng, pMb->uiSubMbType[i]);
      if (bRefs) {
        for (int32_t i = 0; i < 4; ++i) WriteRefIdx(pEng, pMb, kNb, i);
      }
      // The inter decision leaves each sub-block's predictor in sMvd of
      // that block; it is read before the block's difference replaces it.
      static constexpr int32_t kFirstBlock[4] = {0, 2, 8, 10};
      for (int32_t i = 0; i < 4; ++i) {
        const int32_t b = kFirstBlock[i];
        auto part = [&](int32_t iBlock, int32_t iW, int32_t iH) {
          const SMotionVector kPred = pMb->sMvd[iBlock];
          WriteMvdPartition(pEng, pMb, kNb, iBlock, iW, iH, kPred);
        };
        switch (pMb->uiSubMbType[i]) {
          case SUB_MB_TYPE_8x4: part(b, 2, 1); part(b + 4, 2, 1); break;
          case SUB_MB_TYPE_4x8: part(b, 1, 2); part(b + 1, 1, 2); break;
          case SUB_MB_TYPE_4x4: part(b, 1, 1); part(b + 1, 1, 1); part(b + 4, 1, 1); part(b + 5, 1, 1); break;
          default: part(b, 2, 2); break;
        }
      }
      break;
    }
  }
}

void WriteCbp(SCabacSliceState* pEng, const SMacroblock* pMb, const SCabacNeighbours& kNb) {
  const int32_t iCbp = pMb->uiCbp;
  for (int32_t b8 = 0; b8 < 4; ++b8) {
    const int32_t iX = 2 * (b8 & 1);
    const int32_t iY = 2 * (b8 >> 1);
    // A neighbour 8x8 block counts when it is coded without residual; an
    // unavailable one does not.
    auto term = [&](int32_t iNx, int32_t iNy) {
      int32_t iIdx = 0;
      const SMacroblock* pN = LumaBlockAt(pMb, kNb, iNx, iNy, &iIdx);
      if (pN == nullptr) return 0;
      const int32_t iNCbp = MbIsSkip(pN) ? 0 : pN->uiCbp;
      return ((iNCbp >> LumaBlock8x8(iIdx)) & 1) == 0 ? 1 : 0;
    };
    CabacEncodeDecision(pEng, kCtxCbpLuma + term(iX - 1, iY) + 2 * term(iX, iY - 1), (iCbp >> b8) & 1);
  }
  const int32_t iChroma = (iCbp >> 4) & 3;
  auto chroma = [](const SMacroblock* pN) { return pN == nullptr || MbIsSkip(pN) ? 0 : (pN->uiCbp >> 4) & 3; };
  const int32_t iA = chroma(kNb.pLeft);
  const int32_t iB = chroma(kNb.pTop);
  CabacEncodeDecision(pEng, kCtxCbpChroma + (iA != 0 ? 1 : 0) + (iB != 0 ? 2 : 0), iChroma != 0 ? 1 : 0);
  if (iChroma != 0) {
    CabacEncodeDecision(pEng, kCtxCbpChroma + 4 + (iA == 2 ? 1 : 0) + (iB == 2 ? 2 : 0), iChroma == 2 ? 1 : 0);
  }
}

void WriteQpDelta(SCabacSliceState* pEng, int32_t iDelta, bool bPrevNonZero) {
  // Signed value mapped to 2|d| - (d > 0), in unary.
  const int32_t iMapped = iDelta > 0 ? 2 * iDelta - 1 : -2 * iDelta;
  CabacEncodeDecision(pEng, kCtxQpDelta + (bPrevNonZero ? 1 : 0), iMapped != 0 ? 1 : 0);
  if (iMapped == 0) return;
  for (int32_t i = 1; i < iMapped; ++i) CabacEncodeDecision(pEng, kCtxQpDelta + (i == 1 ? 2 : 3), 1);
  CabacEncodeDecision(pEng, kCtxQpDelta + (iMapped == 1 ? 2 : 3), 0);
}

// ---- residual ------------------------------------------------------------

// Significance map and levels of a block whose coded_block_flag is 1.
void WriteBlockLevels(SCabacSliceState* pEng, const int16_t* pLevels, int32_t iCat) {
  const int32_t iCount = kCatCoeffCount[iCat];
  int32_t iLast = iCount - 1;
  while (iLast > 0 && pLevels[iLast] == 0) --iLast;
  const int32_t iSig = kCtxSignificant + kSigCatOffset[iCat];
  const int32_t iLastCtx = kCtxLastSignificant + kSigCatOffset[iCat];
  for (int32_t i = 0; i < iCount - 1; ++i) {
    const int32_t iInc = iCat == CAT_CHROMA_DC ? (i < 2 ? i : 2) : i;
    const int32_t iBin = pLevels[i] != 0 ? 1 : 0;
    CabacEncodeDecision(pEng, iSig + iInc, iBin);
    if (iBin) {
      CabacEncodeDecision(pEng, iLastCtx + iInc, i == iLast ? 1 : 0);
      if (i == iLast) break;
    }
  }
  int32_t iNumGt1 = 0;
  int32_t iNumEq1 = 0;
  for (int32_t i = iLast; i >= 0; --i) {
    const int32_t iLevel = pLevels[i];
    if (iLevel == 0) continue;
    const int32_t iAbs = AbsValue(iLevel);
    CabacWriteLevel(pEng, iCat, iAbs, iLevel < 0, iNumGt1, iNumEq1);
    if (iAbs == 1) {
      ++iNumEq1;
    } else {
      ++iNumGt1;
    }
  }
}

bool BlockHasLevels(const int16_t* pLevels, int32_t iCount) {
  for (int32_t i = 0; i < iCount; ++i) {
    if (pLevels[i] != 0) return true;
  }
  return false;
}

void WriteBlock(SCabacSliceState* pEng, const int16_t* pLevels, int32_t iCat, int32_t iCbfInc) {
  const bool bCoded = BlockHasLevels(pLevels, kCatCoeffCount[iCat]);
  CabacEncodeDecision(pEng, kCtxCodedBlockFlag + kCbfCatOffset[iCat] + iCbfInc, bCoded ? 1 : 0);
  if (bCoded) WriteBlockLevels(pEng, pLevels, iCat);
}

void WriteResidual(SCabacSliceState* pEng, SMacroblock* pMb, const SMbWorkCache& kCache,
                   const SCabacNeighbours& kNb) {
  const int16_t* pLevels = kCache.pDct;
  const bool bIntra = MbIsIntra(pMb);
  const int32_t iLumaCbp = pMb->uiCbp & 15;
  const int32_t iChromaCbp = (pMb->uiCbp >> 4) & 3;
  const int32_t iUnavail = bIntra ? 1 : 0;

  // A neighbour 4x4 block's coded_block_flag: its 8x8 block must be coded
  // and the block hold levels.
  auto lumaTerm = [&](int32_t iX, int32_t iY) {
    int32_t iIdx = 0;
    const SMacroblock* pN = LumaBlockAt(pMb, kNb, iX, iY, &iIdx);
    if (pN == nullptr) return iUnavail;
    if (MbIsSkip(pN) || ((pN->uiCbp >> LumaBlock8x8(iIdx)) & 1) == 0) return 0;
    return pN->pNonZeroCount[iIdx] != 0 ? 1 : 0;
  };
  auto dcTerm = [&](const SMacroblock* pN, int32_t iBit) {
    if (pN == nullptr) return iUnavail;
    return (pN->uiCbfDc >> iBit) & 1;
  };

  uint16_t uiCbfDc = 0;
  if (pMb->uiMbType == MB_TYPE_INTRA16x16) {
    const int16_t* pDc = pLevels + LEVEL_STORE_LUMA_DC;
    WriteBlock(pEng, pDc, CAT_LUMA_DC, dcTerm(kNb.pLeft, 0) + 2 * dcTerm(kNb.pTop, 0));
    if (BlockHasLevels(pDc, 16)) uiCbfDc |= 1;
  }
  const bool bI16 = pMb->uiMbType == MB_TYPE_INTRA16x16;
  for (int32_t k = 0; k < 16; ++k) {
    if ((iLumaCbp & (1 << (k >> 2))) == 0) continue;
    const int32_t iRaster = kLumaBlockRaster[k];
    const int32_t iX = iRaster & 3;
    const int32_t iY = iRaster >> 2;
    WriteBlock(pEng, pLevels + 16 * k, bI16 ? CAT_LUMA_AC : CAT_LUMA_4x4, lumaTerm(iX - 1, iY) + 2 * lumaTerm(iX, iY - 1));
  }
  if (iChromaCbp != 0) {
    // A neighbour's chroma DC block exists only with a chroma residual;
    // its flag bits are clear otherwise.
    for (int32_t c = 0; c < 2; ++c) {
      const int16_t* pDc = pLevels + (c == 0 ? LEVEL_STORE_CB_DC : LEVEL_STORE_CR_DC);
      WriteBlock(pEng, pDc, CAT_CHROMA_DC, dcTerm(kNb.pLeft, 1 + c) + 2 * dcTerm(kNb.pTop, 1 + c));
      if (BlockHasLevels(pDc, 4)) uiCbfDc = static_cast<uint16_t>(uiCbfDc | (2 << c));
    }
  }
  if (iChromaCbp == 2) {
    for (int32_t c = 0; c < 2; ++c) {
      auto chromaTerm = [&](int32_t iX, int32_t iY) {
        int32_t iIdx = 0;
        const SMacroblock* pN = GridBlockAt(pMb, kNb, 2, iX, iY, &iIdx);
        if (pN == nullptr) return iUnavail;
        if (MbIsSkip(pN) || ((pN->uiCbp >> 4) & 3) != 2) return 0;
        return pN->pNonZeroCount[16 + 4 * c + iIdx] != 0 ? 1 : 0;
      };
      const int16_t* pAc = pLevels + (c == 0 ? LEVEL_STORE_CB_AC : LEVEL_STORE_CR_AC);
      for (int32_t k = 0; k < 4; ++k) {
        const int32_t iX = k & 1;
        const int32_t iY = k >> 1;
        WriteBlock(pEng, pAc + 16 * k, CAT_CHROMA_AC, chromaTerm(iX - 1, iY) + 2 * chromaTerm(iX, iY - 1));
      }
    }
  }
  pMb->uiCbfDc = uiCbfDc;
}

}  // namespace

int32_t WriteMbSyntaxCabac(SRivuEncoderContext* pCtx, SCodedSlice* pSlice, SMacroblock* pMb) {
  SCabacSliceState* pEng = &pSlice->sCabacCtx;
  const SSliceHeader& kHeader = pSlice->sSliceHeader;
  const SMbWorkCache& kCache = pSlice->sMbCacheInfo;
  const int32_t iChromaOffset = kHeader.pPps != nullptr ? kHeader.pPps->iChromaQpIndexOffset : 0;
  const bool bPSlice = kHeader.eSliceType != I_SLICE;
  const int32_t iMbWidth = pCtx->pCurDqLayer->iMbWidth;
  const SCabacNeighbours kNb = {(pMb->uiNeighborAvail & LEFT_MB_POS) ? pMb - 1 : nullptr,
                                (pMb->uiNeighborAvail & TOP_MB_POS) ? pMb - iMbWidth : nullptr};
  const bool bFirstMb = pMb->iMbXY == kHeader.iFirstMbInSlice;
  // The previous macroblock's end_of_slice_flag; the last one's 1 comes
  // with the flush.
  if (!bFirstMb) CabacEncodeTerminate(pEng, 0);

  if (bPSlice) {
    auto term = [](const SMacroblock* pN) { return pN != nullptr && !MbIsSkip(pN) ? 1 : 0; };
    const int32_t iCtx = kCtxMbSkipP + term(kNb.pLeft) + term(kNb.pTop);
    if (pMb->uiMbType == MB_TYPE_SKIP) {
      CabacEncodeDecision(pEng, iCtx, 1);
      pMb->uiLumaQp = pSlice->uiLastMbQp;
      pMb->uiChromaQp = static_cast<uint8_t>(RivuChromaQp(pMb->uiLumaQp, iChromaOffset));
      ClearMvd(pMb);
      pMb->uiCbfDc = 0;
      pMb->uiCbp = 0;
      pMb->iLumaDQp = 0;
      pMb->iChromaPredMode = 0;
      return pEng->bOverflow ? ENC_RETURN_VLCOVERFLOWFOUND : 0;
    }
    CabacEncodeDecision(pEng, iCtx, 0);
  }

  const bool bIntra = MbIsIntra(pMb);
  if (bIntra) {
    if (bPSlice) CabacEncodeDecision(pEng, kCtxMbTypePPrefix, 1);
    WriteMbTypeI(pEng, pMb, kCache, kNb, bPSlice);
    WriteIntraModes(pEng, pMb, kCache, kNb);
    ClearMvd(pMb);
  } else {
    WriteInterPrediction(pEng, pMb, kCache, kNb, kHeader.uiNumRefIdxL0Active);
    pMb->iChromaPredMode = 0;
  }
  if (pMb->uiMbType != MB_TYPE_INTRA16x16) WriteCbp(pEng, pMb, kNb);

  if (pMb->uiCbp != 0 || pMb->uiMbType == MB_TYPE_INTRA16x16) {
    // The decoder takes mb_qp_delta modulo 52 within [-26, 25].
    int32_t iDelta = pMb->uiLumaQp - pSlice->uiLastMbQp;
    if (iDelta < -26) iDelta += 52;
    if (iDelta > 25) iDelta -= 52;
    // The previous macroblock of the slice in coding order (slices are
    // runs of consecutive macroblocks); the first counts as none.
    const bool bPrevNonZero = !bFirstMb && (pMb - 1)->iLumaDQp != 0;
    WriteQpDelta(pEng, iDelta, bPrevNonZero);
    pMb->iLumaDQp = iDelta;
    pSlice->uiLastMbQp = pMb->uiLumaQp;
    WriteResidual(pEng, pMb, kCache, kNb);
  } else {
    pMb->iLumaDQp = 0;
    pMb->uiCbfDc = 0;
    pMb->uiLumaQp = pSlice->uiLastMbQp;
    pMb->uiChromaQp = static_cast<uint8_t>(RivuChromaQp(pMb->uiLumaQp, iChromaOffset));
  }
  return pEng->bOverflow ? ENC_RETURN_VLCOVERFLOWFOUND : 0;
}

}  // namespace RivuEnc
