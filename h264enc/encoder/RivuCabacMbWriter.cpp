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
constexpr int32_t kCabacCtxMbTypeI = 3;
constexpr int32_t kCabacCtxMbSkipP = 11;
// The prefix runs over contexts 14 to 17, so its last one is the same context as
// kCabacCtxMbTypePSuffix. The third prefix bin of 16x8 and 8x16 therefore adapts the state that
// the first intra suffix bin uses in P slices.
constexpr int32_t kCabacCtxMbTypePPrefix = 14;
constexpr int32_t kCabacCtxMbTypePSuffix = 17;
constexpr int32_t kCabacCtxSubMbTypeP = 21;
constexpr int32_t kCabacCtxMvdX = 40;
// Each mvd component owns seven contexts, so the vertical set starts at 40 + 7 and stops right
// before kCabacCtxRefIdx.
constexpr int32_t kCabacCtxMvdY = 47;
constexpr int32_t kCabacCtxRefIdx = 54;
constexpr int32_t kCabacCtxQpDelta = 60;
constexpr int32_t kCabacCtxChromaMode = 64;
constexpr int32_t kCabacCtxPrevIntraFlag = 68;
constexpr int32_t kCabacCtxRemIntraMode = 69;
constexpr int32_t kCabacCtxCbpLuma = 73;
constexpr int32_t kCabacCtxCbpChroma = 77;
constexpr int32_t kCabacCtxCodedBlockFlag = 85;
constexpr int32_t kCabacCtxSignificant = 105;
constexpr int32_t kCabacCtxLastSignificant = 166;

// Residual block categories.
enum ECabacBlockCat : int32_t {
  // The values index the three tables below and are passed on to CabacWriteLevel, so they have to
  // stay in step with the table order.
  CABAC_CAT_LUMA_DC = 0,
  CABAC_CAT_LUMA_AC = 1,
  CABAC_CAT_LUMA_4x4 = 2,
  CABAC_CAT_CHROMA_DC = 3,
  CABAC_CAT_CHROMA_AC = 4
};
// Each category has four contexts, one per value of left flag + 2 * top flag. Five categories fill
// 85 to 104, right up to kCabacCtxSignificant.
constexpr int32_t kCabacCbfCatOffset[5] = {0, 4, 8, 12, 16};
// Each step is the coefficient count of the category before it, less one, because the last scan
// position needs no flag: 15, 14, 15, 3. The final 14 end at 105 + 61 = 166, where the
// last-significant contexts begin with the same layout.
constexpr int32_t kCabacSigCatOffset[5] = {0, 15, 29, 44, 47};
// The AC categories hold 15 levels because their DC level travels in a separate DC block.
constexpr int32_t kCabacCatCoeffCount[5] = {16, 15, 16, 4, 15};

// The left and top macroblocks, null when outside the slice or picture.
struct SCabacNeighbours {
  // Both pointers lead into the macroblock array and own nothing. Each context rule must handle
  // null itself, since its meaning differs: the residual flags of an intra macroblock take a
  // missing neighbour as 1, while the other elements take it as 0.
  const SMacroblock* pLeft;
  const SMacroblock* pTop;
};

inline bool CabacMbIsSkip(const SMacroblock* pMb) { return pMb->uiMbType == MB_TYPE_SKIP; }
inline bool CabacMbIsIntra(const SMacroblock* pMb) { return (pMb->uiMbType & MB_TYPE_INTRA) != 0; }
// Maps a raster index in the 4x4 luma grid to its 8x8 block. Raster 6 (row 1, column 2) gives 0 |
// 1 = 1, and raster 13 (row 3, column 1) gives 2 | 0 = 2.
inline int32_t CabacBlock8x8(int32_t iRaster) { return ((iRaster >> 3) << 1) | ((iRaster & 3) >> 1); }

// The macroblock holding 4x4 block (iX, iY) of the current macroblock's
// grid of iGrid x iGrid blocks (4 for luma, 2 for a chroma component), where
// -1 reaches into the left or top neighbour, and the block's raster index
// there.
const SMacroblock* CabacGridBlockAt(const SMacroblock* pMb, const SCabacNeighbours& kNb, int32_t iGrid, int32_t iX,
                               int32_t iY, int32_t* pIdx) {
  // The left neighbour contributes its rightmost column: in the luma grid, row 2 gives 4 * 2 + 3 =
  // 11. The index is set even when the returned pointer is null, so callers must test the pointer
  // before using it.
  if (iX < 0) {
    *pIdx = iGrid * iY + iGrid - 1;
    return kNb.pLeft;
  }
  // The top neighbour contributes its bottom row: luma column 1 gives 12 + 1 = 13, and chroma
  // column 1 gives 2 + 1 = 3.
  if (iY < 0) {
    *pIdx = iGrid * (iGrid - 1) + iX;
    return kNb.pTop;
  }
  *pIdx = iGrid * iY + iX;
  return pMb;
}

inline const SMacroblock* CabacLumaBlockAt(const SMacroblock* pMb, const SCabacNeighbours& kNb, int32_t iX, int32_t iY,
                                      int32_t* pIdx) {
  return CabacGridBlockAt(pMb, kNb, 4, iX, iY, pIdx);
}

inline int32_t CabacAbs(int32_t i) { return i < 0 ? -i : i; }

// Skipped and intra macroblocks show zero differences to their neighbours.
inline void CabacClearMvd(SMacroblock* pMb) {
  // Needed because CabacWriteMvdPartition reads a neighbour's sMvd without looking at its type;
  // stale values here would select contexts the decoder does not choose.
  for (SMotionVector& sMvd : pMb->sMvd) sMvd = SMotionVector{};
}

// ---- macroblock header ----------------------------------------------------

void CabacWriteMbTypeI(SCabacSliceState* pEng, const SMacroblock* pMb, const SMbWorkCache& kCache,
                  const SCabacNeighbours& kNb, bool bPSlice) {
  const bool bI4x4 = pMb->uiMbType == MB_TYPE_INTRA4x4;
  const int32_t iBase = bPSlice ? kCabacCtxMbTypePSuffix : kCabacCtxMbTypeI;
  int32_t iFirst = iBase;
  if (!bPSlice) {
    auto term = [](const SMacroblock* pN) { return pN != nullptr && pN->uiMbType != MB_TYPE_INTRA4x4 ? 1 : 0; };
    iFirst += term(kNb.pLeft) + term(kNb.pTop);
  }
  CabacEncodeDecision(pEng, iFirst, bI4x4 ? 0 : 1);
  // For Intra4x4 this single bin is the whole type; its coded block pattern follows later through
  // CabacWriteCbp.
  if (bI4x4) return;
  CabacEncodeTerminate(pEng, 0);  // not I_PCM
  const int32_t iChroma = (pMb->uiCbp >> 4) & 3;
  // Two bins can carry only modes 0 to 3, so larger internal mode values are sent as mode 2.
  const int32_t iMode = kCache.uiLumaI16x16Mode > 3 ? 2 : kCache.uiLumaI16x16Mode;
  // Context increments of the bins after the escape: luma CBP, chroma CBP
  // non-zero, chroma CBP 2, then the two prediction-mode bits.
  const int32_t iIncLuma = bPSlice ? 1 : 3;
  const int32_t iIncChroma = bPSlice ? 2 : 4;
  const int32_t iIncChroma2 = bPSlice ? 2 : 5;
  const int32_t iIncModeHi = bPSlice ? 3 : 6;
  const int32_t iIncModeLo = bPSlice ? 3 : 7;
  // One bin stands for all four luma bits, so the type can express only 0 or 15. The low bits of
  // uiCbp must be one of these, or the blocks that CabacWriteResidual emits would not match what
  // the type announced.
  CabacEncodeDecision(pEng, iBase + iIncLuma, (pMb->uiCbp & 15) != 0 ? 1 : 0);
  CabacEncodeDecision(pEng, iBase + iIncChroma, iChroma != 0 ? 1 : 0);
  if (iChroma != 0) CabacEncodeDecision(pEng, iBase + iIncChroma2, iChroma == 2 ? 1 : 0);
  CabacEncodeDecision(pEng, iBase + iIncModeHi, iMode >> 1);
  CabacEncodeDecision(pEng, iBase + iIncModeLo, iMode & 1);
}

void CabacWriteIntraModes(SCabacSliceState* pEng, SMacroblock* pMb, const SMbWorkCache& kCache,
                     const SCabacNeighbours& kNb) {
  if (pMb->uiMbType == MB_TYPE_INTRA4x4) {
    // A set flag means the block uses its predicted mode and nothing more is sent; otherwise three
    // bins of the remaining mode follow, all on one context. A remaining mode of 6 goes out as 0,
    // 1, 1.
    for (int32_t k = 0; k < 16; ++k) {
      if (kCache.pPrevIntra4x4PredModeFlag[k]) {
        CabacEncodeDecision(pEng, kCabacCtxPrevIntraFlag, 1);
      } else {
        CabacEncodeDecision(pEng, kCabacCtxPrevIntraFlag, 0);
        const int32_t iRem = kCache.pRemIntra4x4PredModeFlag[k] & 7;
        // Least significant bit first.
        for (int32_t b = 0; b < 3; ++b) CabacEncodeDecision(pEng, kCabacCtxRemIntraMode, (iRem >> b) & 1);
      }
    }
  }
  // Stored for the macroblocks to the right and below, whose context choice reads it. The value is
  // kept unclamped, which is why the test below also checks the upper bound: a stored mode above 3
  // counts as 0, just as it is coded.
  pMb->iChromaPredMode = kCache.uiChmaI8x8Mode;
  const int32_t iMode = kCache.uiChmaI8x8Mode > 3 ? 0 : kCache.uiChmaI8x8Mode;
  auto term = [](const SMacroblock* pN) {
    if (pN == nullptr || !CabacMbIsIntra(pN) || pN->uiMbType == MB_TYPE_INTRA_PCM) return 0;
    return pN->iChromaPredMode > 0 && pN->iChromaPredMode <= 3 ? 1 : 0;
  };
  CabacEncodeDecision(pEng, kCabacCtxChromaMode + term(kNb.pLeft) + term(kNb.pTop), iMode != 0 ? 1 : 0);
  if (iMode == 0) return;
  // Truncated unary with a maximum of 3: mode 1 is 10, mode 2 is 110 and mode 3 is 111. Mode 3 has
  // no closing 0 because no larger value exists.
  CabacEncodeDecision(pEng, kCabacCtxChromaMode + 3, iMode != 1 ? 1 : 0);
  if (iMode != 1) CabacEncodeDecision(pEng, kCabacCtxChromaMode + 3, iMode != 2 ? 1 : 0);
}

// Codes the reference index of one 8x8 block in unary. The neighbours choose among the first four
// contexts, the second bin uses 54 + 4 and later ones 54 + 5. Index 2 is thus 1, 1, 0, with the
// last two bins on 58 and 59. Neighbouring blocks inside the macroblock are read from pRefIndex,
// so all four entries must be filled beforehand.
void CabacWriteRefIdx(SCabacSliceState* pEng, const SMacroblock* pMb, const SCabacNeighbours& kNb, int32_t iBlock8x8) {
  const int32_t iX = 2 * (iBlock8x8 & 1);
  const int32_t iY = 2 * (iBlock8x8 >> 1);
  auto term = [&](int32_t iNx, int32_t iNy) {
    int32_t iIdx = 0;
    const SMacroblock* pN = CabacLumaBlockAt(pMb, kNb, iNx, iNy, &iIdx);
    // Skipped and intra neighbours are sorted out by type first, so their pRefIndex entries have
    // no influence here.
    if (pN == nullptr || CabacMbIsSkip(pN) || CabacMbIsIntra(pN)) return 0;
    return pN->pRefIndex[CabacBlock8x8(iIdx)] > 0 ? 1 : 0;
  };
  const int32_t iRef = pMb->pRefIndex[iBlock8x8];
  const int32_t iInc = term(iX - 1, iY) + 2 * term(iX, iY - 1);
  CabacEncodeDecision(pEng, kCabacCtxRefIdx + iInc, iRef > 0 ? 1 : 0);
  if (iRef == 0) return;
  for (int32_t i = 1; i < iRef; ++i) CabacEncodeDecision(pEng, kCabacCtxRefIdx + (i == 1 ? 4 : 5), 1);
  CabacEncodeDecision(pEng, kCabacCtxRefIdx + (iRef == 1 ? 4 : 5), 0);
}

// The mvd of the partition whose top-left 4x4 block is iRaster and which
// covers iW x iH blocks, against predictor kPred; stored into every block
// it covers for the contexts of later blocks.
void CabacWriteMvdPartition(SCabacSliceState* pEng, SMacroblock* pMb, const SCabacNeighbours& kNb, int32_t iRaster,
                       int32_t iW, int32_t iH, const SMotionVector& kPred) {
  const int32_t iX = iRaster & 3;
  const int32_t iY = iRaster >> 2;
  int32_t iIdxA = 0, iIdxB = 0;
  const SMacroblock* pA = CabacLumaBlockAt(pMb, kNb, iX - 1, iY, &iIdxA);
  const SMacroblock* pB = CabacLumaBlockAt(pMb, kNb, iX, iY - 1, &iIdxB);
  // Skipped and intra macroblocks keep zero differences.
  const SMotionVector kZero;
  // A missing neighbour adds nothing to the sum. With a left difference of 5 and a top one of 30
  // the sum is 35, above 32, so the first bin takes the third context of the component.
  const SMotionVector& kA = pA != nullptr ? pA->sMvd[iIdxA] : kZero;
  const SMotionVector& kB = pB != nullptr ? pB->sMvd[iIdxB] : kZero;
  SMotionVector sMvd;
  sMvd.iMvX = static_cast<int16_t>(pMb->sMv[iRaster].iMvX - kPred.iMvX);
  sMvd.iMvY = static_cast<int16_t>(pMb->sMv[iRaster].iMvY - kPred.iMvY);
  CabacWriteMvd(pEng, kCabacCtxMvdX, CabacAbs(kA.iMvX) + CabacAbs(kB.iMvX), sMvd.iMvX);
  CabacWriteMvd(pEng, kCabacCtxMvdY, CabacAbs(kA.iMvY) + CabacAbs(kB.iMvY), sMvd.iMvY);
  // Every covered block has to be filled, not just the first. In the 8x8 types the uncovered
  // entries still hold predictors, and a later block would take one of those for a difference.
  for (int32_t y = 0; y < iH; ++y) {
    for (int32_t x = 0; x < iW; ++x) pMb->sMvd[iRaster + 4 * y + x] = sMvd;
  }
}

void CabacWriteSubMbType(SCabacSliceState* pEng, uint8_t uiSub) {
  switch (uiSub) {
    case SUB_MB_TYPE_8x4:  // 00
      CabacEncodeDecision(pEng, kCabacCtxSubMbTypeP, 0);
      CabacEncodeDecision(pEng, kCabacCtxSubMbTypeP + 1, 0);
      break;
    case SUB_MB_TYPE_4x8:  // 011
      CabacEncodeDecision(pEng, kCabacCtxSubMbTypeP, 0);
      CabacEncodeDecision(pEng, kCabacCtxSubMbTypeP + 1, 1);
      CabacEncodeDecision(pEng, kCabacCtxSubMbTypeP + 2, 1);
      break;
    case SUB_MB_TYPE_4x4:  // 010
      CabacEncodeDecision(pEng, kCabacCtxSubMbTypeP, 0);
      CabacEncodeDecision(pEng, kCabacCtxSubMbTypeP + 1, 1);
      CabacEncodeDecision(pEng, kCabacCtxSubMbTypeP + 2, 0);
      break;
    default:  // 8x8: 1
      CabacEncodeDecision(pEng, kCabacCtxSubMbTypeP, 1);
      break;
  }
}

// Writes the inter type, then any reference indices, then the motion differences. The order
// follows the bitstream syntax: all sub-types come before all reference indices, and these before
// the first mvd, so the groups cannot be merged into one loop per partition.
void CabacWriteInterPrediction(SCabacSliceState* pEng, SMacroblock* pMb, const SMbWorkCache& kCache,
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
  // The first prefix bin is 0 for inter; for an intra macroblock in a P slice, WriteMbSyntaxCabac
  // sends the 1 itself.
  CabacEncodeDecision(pEng, kCabacCtxMbTypePPrefix, 0);
  CabacEncodeDecision(pEng, kCabacCtxMbTypePPrefix + 1, iB1);
  // The context of the third bin depends on the second one: 16 for 16x16 and 8x8, 17 for 16x8 and
  // 8x16.
  CabacEncodeDecision(pEng, kCabacCtxMbTypePPrefix + (iB1 != 1 ? 2 : 3), iB2);

  switch (pMb->uiMbType) {
    case MB_TYPE_16x16:
      // With a single active reference the index can only be 0, so it is left out of the stream.
      if (bRefs) CabacWriteRefIdx(pEng, pMb, kNb, 0);
      CabacWriteMvdPartition(pEng, pMb, kNb, 0, 4, 4, kCache.sMbMvp[0]);
      break;
    case MB_TYPE_16x8:
      if (bRefs) {
        CabacWriteRefIdx(pEng, pMb, kNb, 0);
        CabacWriteRefIdx(pEng, pMb, kNb, 2);
      }
      // The second partition starts at raster 8, and its top neighbour is block 4 of the first
      // one. The first must therefore be written and stored before the second chooses its
      // contexts.
      CabacWriteMvdPartition(pEng, pMb, kNb, 0, 4, 2, kCache.sMbMvp[0]);
      CabacWriteMvdPartition(pEng, pMb, kNb, 8, 4, 2, kCache.sMbMvp[1]);
      break;
    case MB_TYPE_8x16:
      if (bRefs) {
        CabacWriteRefIdx(pEng, pMb, kNb, 0);
        CabacWriteRefIdx(pEng, pMb, kNb, 1);
      }
      CabacWriteMvdPartition(pEng, pMb, kNb, 0, 2, 4, kCache.sMbMvp[0]);
      CabacWriteMvdPartition(pEng, pMb, kNb, 2, 2, 4, kCache.sMbMvp[1]);
      break;
    // Both 8x8 types end up here. Reference indices are written even for MB_TYPE_8x8_REF0 when
    // several references are active, since its prefix bins are those of plain 8x8.
    default: {
      for (int32_t i = 0; i < 4; ++i) CabacWriteSubMbType(pEng, pMb->uiSubMbType[i]);
      if (bRefs) {
        for (int32_t i = 0; i < 4; ++i) CabacWriteRefIdx(pEng, pMb, kNb, i);
      }
      // The inter decision leaves each sub-block's predictor in sMvd of
      // that block; it is read before the block's difference replaces it.
      static constexpr int32_t kFirstBlock[4] = {0, 2, 8, 10};
      for (int32_t i = 0; i < 4; ++i) {
        const int32_t b = kFirstBlock[i];
        // The predictor is fetched from the partition's own first block. This works because
        // earlier partitions fill only the blocks they cover: a 4x8 partition at b writes b and b
        // + 4, leaving the predictor at b + 1 intact for the next one.
        auto part = [&](int32_t iBlock, int32_t iW, int32_t iH) {
          const SMotionVector kPred = pMb->sMvd[iBlock];
          CabacWriteMvdPartition(pEng, pMb, kNb, iBlock, iW, iH, kPred);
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

// Writes four luma bins and up to two chroma bins. Each luma bin looks at the 8x8 blocks to the
// left and above, which may lie in this macroblock: block 3 looks at blocks 2 and 1, whose bits
// the decoder already knows by then. If block 2 is coded and block 1 is not, the context is 73 + 0
// + 2 = 75.
void CabacWriteCbp(SCabacSliceState* pEng, const SMacroblock* pMb, const SCabacNeighbours& kNb) {
  const int32_t iCbp = pMb->uiCbp;
  for (int32_t b8 = 0; b8 < 4; ++b8) {
    const int32_t iX = 2 * (b8 & 1);
    const int32_t iY = 2 * (b8 >> 1);
    // A neighbour 8x8 block counts when it is coded without residual; an
    // unavailable one does not.
    auto term = [&](int32_t iNx, int32_t iNy) {
      int32_t iIdx = 0;
      const SMacroblock* pN = CabacLumaBlockAt(pMb, kNb, iNx, iNy, &iIdx);
      if (pN == nullptr) return 0;
      // A skipped neighbour counts as having no residual, so it adds to the context, unlike a
      // missing one.
      const int32_t iNCbp = CabacMbIsSkip(pN) ? 0 : pN->uiCbp;
      return ((iNCbp >> CabacBlock8x8(iIdx)) & 1) == 0 ? 1 : 0;
    };
    CabacEncodeDecision(pEng, kCabacCtxCbpLuma + term(iX - 1, iY) + 2 * term(iX, iY - 1), (iCbp >> b8) & 1);
  }
  const int32_t iChroma = (iCbp >> 4) & 3;
  auto chroma = [](const SMacroblock* pN) { return pN == nullptr || CabacMbIsSkip(pN) ? 0 : (pN->uiCbp >> 4) & 3; };
  const int32_t iA = chroma(kNb.pLeft);
  const int32_t iB = chroma(kNb.pTop);
  // The first chroma bin asks whether there is any chroma residual, the second whether it includes
  // AC. The second has its own four contexts from 81, chosen by which neighbours have AC levels.
  CabacEncodeDecision(pEng, kCabacCtxCbpChroma + (iA != 0 ? 1 : 0) + (iB != 0 ? 2 : 0), iChroma != 0 ? 1 : 0);
  if (iChroma != 0) {
    CabacEncodeDecision(pEng, kCabacCtxCbpChroma + 4 + (iA == 2 ? 1 : 0) + (iB == 2 ? 2 : 0), iChroma == 2 ? 1 : 0);
  }
}

void CabacWriteQpDelta(SCabacSliceState* pEng, int32_t iDelta, bool bPrevNonZero) {
  // Signed value mapped to 2|d| - (d > 0), in unary.
  const int32_t iMapped = iDelta > 0 ? 2 * iDelta - 1 : -2 * iDelta;
  // Only the first bin looks at the previous macroblock. A delta of -1 maps to 2 and goes out as
  // 1, 1, 0 on contexts 60 or 61, then 62, then 63; a delta of 1 maps to 1 and takes just 1, 0.
  CabacEncodeDecision(pEng, kCabacCtxQpDelta + (bPrevNonZero ? 1 : 0), iMapped != 0 ? 1 : 0);
  if (iMapped == 0) return;
  for (int32_t i = 1; i < iMapped; ++i) CabacEncodeDecision(pEng, kCabacCtxQpDelta + (i == 1 ? 2 : 3), 1);
  CabacEncodeDecision(pEng, kCabacCtxQpDelta + (iMapped == 1 ? 2 : 3), 0);
}

// ---- residual ------------------------------------------------------------

// Significance map and levels of a block whose coded_block_flag is 1.
void CabacWriteBlockLevels(SCabacSliceState* pEng, const int16_t* pLevels, int32_t iCat) {
  const int32_t iCount = kCabacCatCoeffCount[iCat];
  int32_t iLast = iCount - 1;
  while (iLast > 0 && pLevels[iLast] == 0) --iLast;
  const int32_t iSig = kCabacCtxSignificant + kCabacSigCatOffset[iCat];
  const int32_t iLastCtx = kCabacCtxLastSignificant + kCabacSigCatOffset[iCat];
  // The loop stops short of the final position: if no earlier coefficient was flagged as last, the
  // decoder infers that the final one is significant. For chroma DC levels 3, 0, -1, 0, iLast is 2
  // and the bins are 1 0, then 0, then 1 1, pairing each significance flag with its last flag.
  for (int32_t i = 0; i < iCount - 1; ++i) {
    const int32_t iInc = iCat == CABAC_CAT_CHROMA_DC ? (i < 2 ? i : 2) : i;
    const int32_t iBin = pLevels[i] != 0 ? 1 : 0;
    CabacEncodeDecision(pEng, iSig + iInc, iBin);
    if (iBin) {
      CabacEncodeDecision(pEng, iLastCtx + iInc, i == iLast ? 1 : 0);
      if (i == iLast) break;
    }
  }
  int32_t iNumGt1 = 0;
  int32_t iNumEq1 = 0;
  // Levels go out from the highest frequency down, because the counts of levels already sent
  // choose the contexts of the next. In the example above, -1 is written first with both counts at
  // 0, then 3 with iNumEq1 at 1.
  for (int32_t i = iLast; i >= 0; --i) {
    const int32_t iLevel = pLevels[i];
    if (iLevel == 0) continue;
    const int32_t iAbs = CabacAbs(iLevel);
    CabacWriteLevel(pEng, iCat, iAbs, iLevel < 0, iNumGt1, iNumEq1);
    if (iAbs == 1) {
      ++iNumEq1;
    } else {
      ++iNumGt1;
    }
  }
}

bool CabacBlockHasLevels(const int16_t* pLevels, int32_t iCount) {
  for (int32_t i = 0; i < iCount; ++i) {
    if (pLevels[i] != 0) return true;
  }
  return false;
}

// Sends coded_block_flag and, only when it is 1, the map and levels. CabacWriteBlockLevels relies
// on this check: it assumes at least one non-zero level within the category's count.
void CabacWriteBlock(SCabacSliceState* pEng, const int16_t* pLevels, int32_t iCat, int32_t iCbfInc) {
  const bool bCoded = CabacBlockHasLevels(pLevels, kCabacCatCoeffCount[iCat]);
  CabacEncodeDecision(pEng, kCabacCtxCodedBlockFlag + kCabacCbfCatOffset[iCat] + iCbfInc, bCoded ? 1 : 0);
  if (bCoded) CabacWriteBlockLevels(pEng, pLevels, iCat);
}

void CabacWriteResidual(SCabacSliceState* pEng, SMacroblock* pMb, const SMbWorkCache& kCache,
                   const SCabacNeighbours& kNb) {
  const int16_t* pLevels = kCache.pDct;
  // Whether this macroblock is intra decides how missing neighbours count for all flags below: 1
  // for intra, 0 for inter.
  const bool bIntra = CabacMbIsIntra(pMb);
  const int32_t iLumaCbp = pMb->uiCbp & 15;
  const int32_t iChromaCbp = (pMb->uiCbp >> 4) & 3;
  const int32_t iUnavail = bIntra ? 1 : 0;

  // A neighbour 4x4 block's coded_block_flag: its 8x8 block must be coded
  // and the block hold levels.
  auto lumaTerm = [&](int32_t iX, int32_t iY) {
    int32_t iIdx = 0;
    const SMacroblock* pN = CabacLumaBlockAt(pMb, kNb, iX, iY, &iIdx);
    if (pN == nullptr) return iUnavail;
    // The pattern bit is tested before the count, so a neighbour block that was never sent counts
    // as 0 whatever its count says.
    if (CabacMbIsSkip(pN) || ((pN->uiCbp >> CabacBlock8x8(iIdx)) & 1) == 0) return 0;
    // Inside the current macroblock this reads counts of blocks just coded. Nothing in the writer
    // sets pNonZeroCount, so the counts must be complete before the call and agree with the levels
    // in pDct.
    return pN->pNonZeroCount[iIdx] != 0 ? 1 : 0;
  };
  auto dcTerm = [&](const SMacroblock* pN, int32_t iBit) {
    if (pN == nullptr) return iUnavail;
    return (pN->uiCbfDc >> iBit) & 1;
  };

  // Gathers the DC flags for later macroblocks: bit 0 for luma, bit 1 for Cb and bit 2 for Cr. Bit
  // 0 stays clear except in 16x16 intra macroblocks, which are the only ones with a luma DC block.
  uint16_t uiCbfDc = 0;
  if (pMb->uiMbType == MB_TYPE_INTRA16x16) {
    const int16_t* pDc = pLevels + LEVEL_STORE_LUMA_DC;
    CabacWriteBlock(pEng, pDc, CABAC_CAT_LUMA_DC, dcTerm(kNb.pLeft, 0) + 2 * dcTerm(kNb.pTop, 0));
    if (CabacBlockHasLevels(pDc, 16)) uiCbfDc |= 1;
  }
  const bool bI16 = pMb->uiMbType == MB_TYPE_INTRA16x16;
  for (int32_t k = 0; k < 16; ++k) {
    // Blocks are visited in coding order, where each run of four forms one 8x8 block, so k >> 2
    // selects its pattern bit. Blocks of an uncoded 8x8 get no flag at all.
    if ((iLumaCbp & (1 << (k >> 2))) == 0) continue;
    const int32_t iRaster = kLumaBlockRaster[k];
    const int32_t iX = iRaster & 3;
    const int32_t iY = iRaster >> 2;
    // Levels are stored in coding order, 16 slots per block, while the neighbour lookup needs the
    // raster position. AC blocks occupy the same 16 slots but only the first 15 are read.
    CabacWriteBlock(pEng, pLevels + 16 * k, bI16 ? CABAC_CAT_LUMA_AC : CABAC_CAT_LUMA_4x4,
                    lumaTerm(iX - 1, iY) + 2 * lumaTerm(iX, iY - 1));
  }
  if (iChromaCbp != 0) {
    // A neighbour's chroma DC block exists only with a chroma residual;
    // its flag bits are clear otherwise.
    for (int32_t c = 0; c < 2; ++c) {
      const int16_t* pDc = pLevels + (c == 0 ? LEVEL_STORE_CB_DC : LEVEL_STORE_CR_DC);
      CabacWriteBlock(pEng, pDc, CABAC_CAT_CHROMA_DC, dcTerm(kNb.pLeft, 1 + c) + 2 * dcTerm(kNb.pTop, 1 + c));
      // 2 << c sets bit 1 for Cb and bit 2 for Cr, the bits that dcTerm reads back as 1 + c.
      if (CabacBlockHasLevels(pDc, 4)) uiCbfDc = static_cast<uint16_t>(uiCbfDc | (2 << c));
    }
  }
  if (iChromaCbp == 2) {
    for (int32_t c = 0; c < 2; ++c) {
      auto chromaTerm = [&](int32_t iX, int32_t iY) {
        int32_t iIdx = 0;
        const SMacroblock* pN = CabacGridBlockAt(pMb, kNb, 2, iX, iY, &iIdx);
        if (pN == nullptr) return iUnavail;
        // A chroma pattern of 1 means DC only, so such a neighbour has no AC blocks and counts as
        // 0.
        if (CabacMbIsSkip(pN) || ((pN->uiCbp >> 4) & 3) != 2) return 0;
        // Chroma counts follow the 16 luma ones: 16 to 19 for Cb and 20 to 23 for Cr, each in 2x2
        // raster order.
        return pN->pNonZeroCount[16 + 4 * c + iIdx] != 0 ? 1 : 0;
      };
      const int16_t* pAc = pLevels + (c == 0 ? LEVEL_STORE_CB_AC : LEVEL_STORE_CR_AC);
      for (int32_t k = 0; k < 4; ++k) {
        const int32_t iX = k & 1;
        const int32_t iY = k >> 1;
        CabacWriteBlock(pEng, pAc + 16 * k, CABAC_CAT_CHROMA_AC, chromaTerm(iX - 1, iY) + 2 * chromaTerm(iX, iY - 1));
      }
    }
  }
  pMb->uiCbfDc = uiCbfDc;
}

}  // namespace

// Writes one macroblock and updates the record its neighbours will read. Macroblocks of a slice
// must be passed in coding order, since the engine state, uiLastMbQp and the neighbour records all
// carry over from one call to the next. The result is 0 or ENC_RETURN_VLCOVERFLOWFOUND, taken from
// the engine's bOverflow flag once the macroblock has been coded.
int32_t WriteMbSyntaxCabac(SRivuEncoderContext* pCtx, SCodedSlice* pSlice, SMacroblock* pMb) {
  SCabacSliceState* pEng = &pSlice->sCabacCtx;
  const SSliceHeader& kHeader = pSlice->sSliceHeader;
  const SMbWorkCache& kCache = pSlice->sMbCacheInfo;
  const int32_t iChromaOffset = kHeader.pPps != nullptr ? kHeader.pPps->iChromaQpIndexOffset : 0;
  const bool bPSlice = kHeader.eSliceType != I_SLICE;
  const int32_t iMbWidth = pCtx->pCurDqLayer->iMbWidth;
  // Records lie row by row in one array, so the left neighbour is one entry back and the top one a
  // full row back. The availability bits guard both steps.
  const SCabacNeighbours kNb = {(pMb->uiNeighborAvail & LEFT_MB_POS) ? pMb - 1 : nullptr,
                                (pMb->uiNeighborAvail & TOP_MB_POS) ? pMb - iMbWidth : nullptr};
  const bool bFirstMb = pMb->iMbXY == kHeader.iFirstMbInSlice;
  // The previous macroblock's end_of_slice_flag; the last one's 1 comes
  // with the flush.
  if (!bFirstMb) CabacEncodeTerminate(pEng, 0);

  if (bPSlice) {
    // Here a missing neighbour and a skipped one both add 0; only a coded neighbour raises the
    // context.
    auto term = [](const SMacroblock* pN) { return pN != nullptr && !CabacMbIsSkip(pN) ? 1 : 0; };
    const int32_t iCtx = kCabacCtxMbSkipP + term(kNb.pLeft) + term(kNb.pTop);
    if (pMb->uiMbType == MB_TYPE_SKIP) {
      CabacEncodeDecision(pEng, iCtx, 1);
      // A skipped macroblock sends no QP delta, so it takes over the last QP, and uiLastMbQp stays
      // unchanged. The other fields are cleared because later macroblocks read them for their
      // contexts.
      pMb->uiLumaQp = pSlice->uiLastMbQp;
      pMb->uiChromaQp = static_cast<uint8_t>(RivuChromaQp(pMb->uiLumaQp, iChromaOffset));
      CabacClearMvd(pMb);
      pMb->uiCbfDc = 0;
      pMb->uiCbp = 0;
      pMb->iLumaDQp = 0;
      pMb->iChromaPredMode = 0;
      return pEng->bOverflow ? ENC_RETURN_VLCOVERFLOWFOUND : 0;
    }
    CabacEncodeDecision(pEng, iCtx, 0);
  }

  const bool bIntra = CabacMbIsIntra(pMb);
  if (bIntra) {
    // Prefix bin 1 announces an intra type inside a P slice; the type itself then follows on the
    // suffix contexts.
    if (bPSlice) CabacEncodeDecision(pEng, kCabacCtxMbTypePPrefix, 1);
    CabacWriteMbTypeI(pEng, pMb, kCache, kNb, bPSlice);
    CabacWriteIntraModes(pEng, pMb, kCache, kNb);
    CabacClearMvd(pMb);
  } else {
    CabacWriteInterPrediction(pEng, pMb, kCache, kNb, kHeader.uiNumRefIdxL0Active);
    pMb->iChromaPredMode = 0;
  }
  // A 16x16 intra macroblock has already sent its pattern within the type bins.
  if (pMb->uiMbType != MB_TYPE_INTRA16x16) CabacWriteCbp(pEng, pMb, kNb);

  // A 16x16 intra macroblock sends the delta even with an empty pattern, because its luma DC block
  // is always signalled.
  if (pMb->uiCbp != 0 || pMb->uiMbType == MB_TYPE_INTRA16x16) {
    // The decoder takes mb_qp_delta modulo 52 within [-26, 25].
    int32_t iDelta = pMb->uiLumaQp - pSlice->uiLastMbQp;
    // Going from QP 10 to 45 gives 35, which is sent as 35 - 52 = -17; the decoder computes (10 -
    // 17 + 52) mod 52 = 45.
    if (iDelta < -26) iDelta += 52;
    if (iDelta > 25) iDelta -= 52;
    // The previous macroblock of the slice in coding order (slices are
    // runs of consecutive macroblocks); the first counts as none.
    const bool bPrevNonZero = !bFirstMb && (pMb - 1)->iLumaDQp != 0;
    // The macroblock before this one in coding order may sit at the end of the row above, so it is
    // not the same as kNb.pLeft. Its iLumaDQp is 0 whenever it sent no delta.
    CabacWriteQpDelta(pEng, iDelta, bPrevNonZero);
    pMb->iLumaDQp = iDelta;
    // Updated only when a delta was sent, which keeps it equal to the QP the decoder holds.
    pSlice->uiLastMbQp = pMb->uiLumaQp;
    CabacWriteResidual(pEng, pMb, kCache, kNb);
  } else {
    pMb->iLumaDQp = 0;
    pMb->uiCbfDc = 0;
    // Without a delta the decoder stays at the previous QP, so the record gives up the QP chosen
    // for this macroblock. The chroma QP is derived afterwards, from the replaced luma value.
    pMb->uiLumaQp = pSlice->uiLastMbQp;
    pMb->uiChromaQp = static_cast<uint8_t>(RivuChromaQp(pMb->uiLumaQp, iChromaOffset));
  }
  return pEng->bOverflow ? ENC_RETURN_VLCOVERFLOWFOUND : 0;
}

}  // namespace RivuEnc
