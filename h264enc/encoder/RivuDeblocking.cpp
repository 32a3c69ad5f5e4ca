/*
 * Smooths block edges in reconstructed pictures: the H.264 in-loop deblocking filter. A picture,
 * slice or layer pass walks macroblocks through RivuLoopFilterMb, which takes the intra path with
 * fixed strengths or the inter path with strengths from RivuCalcMbBs. Both paths turn QPs into
 * thresholds and call the sample filters through a function table. RivuLoopFilterFuncsInit and
 * RivuClampNonZeroCountInit must have filled their tables before a pass runs. Samples are changed
 * in place, so each macroblock sees what earlier ones left behind. RivuChooseSliceFilter and
 * RivuLayerFilteredAfterCoding settle whether filtering happens inside the slice tasks or after
 * the layer.
 */
#include "h264enc/encoder/RivuDeblocking.h"

#include <cstdlib>
#include <cstring>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/common/x86/x86_coding_kernels.h"
#include "h264enc/encoder/RivuCodingRecords.h"
#include "h264enc/encoder/RivuEncoderContext.h"
#include "h264enc/encoder/RivuFunctionList.h"
#include "h264enc/encoder/RivuSliceSegment.h"

namespace RivuEnc {

// alpha' and beta' by indexA / indexB; the entries past 51 are never read.
const uint8_t g_kuiLfAlpha[64] = {
    0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   4,   4,   5,   6,   7,   8,
    9,   10,  12,  13,  15,  17,  20,  22,  25,  28,  32,  36,  40,  45,  50,  56,  63,  71,  80,  90,  101, 113,
    127, 144, 162, 182, 203, 226, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
// Indexes 0 to 15 give alpha and beta 0, which leaves edges at low QPs untouched. At 16 they are 4
// and 2, at 51 they reach 255 and 18.
const int8_t g_kiLfBeta[64] = {0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  2,  2,  2,  3,  3,  3,
                               3,  4,  4,  4,  6,  6,  7,  7,  8,  8,  9,  9,  10, 10, 11, 11, 12, 12, 13, 13, 14, 14,
                               15, 15, 16, 16, 17, 17, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18};
// Column 0 (bS 0) is -1: the luma filter leaves such a segment alone.
const int8_t g_kiLfTc0[64][4] = {
    {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},
    {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},
    {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 0},   {-1, 0, 0, 1},
    {-1, 0, 0, 1},   {-1, 0, 0, 1},   {-1, 0, 0, 1},   {-1, 0, 1, 1},   {-1, 0, 1, 1},   {-1, 1, 1, 1},
    {-1, 1, 1, 1},   {-1, 1, 1, 1},   {-1, 1, 1, 1},   {-1, 1, 1, 2},   {-1, 1, 1, 2},   {-1, 1, 1, 2},
    {-1, 1, 1, 2},   {-1, 1, 2, 3},   {-1, 1, 2, 3},   {-1, 2, 2, 3},   {-1, 2, 2, 4},   {-1, 2, 3, 4},
    {-1, 2, 3, 4},   {-1, 3, 3, 5},   {-1, 3, 4, 6},   {-1, 3, 4, 6},   {-1, 4, 5, 7},   {-1, 4, 5, 8},
    {-1, 4, 6, 9},   {-1, 5, 7, 10},  {-1, 6, 8, 11},  {-1, 6, 8, 13},  {-1, 7, 10, 14}, {-1, 8, 11, 16},
    {-1, 9, 12, 18}, {-1, 10, 13, 20}, {-1, 11, 15, 23}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25},
    {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25},
    {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}, {-1, 13, 17, 25}};

namespace {

// Block pairs across the left and the top macroblock edge: current block,
// neighbour block.
const uint8_t g_kuiLfEdgeBlocks[2][4][2] = {{{0, 3}, {4, 7}, {8, 11}, {12, 15}},
                                            {{0, 12}, {1, 13}, {2, 14}, {3, 15}}};

inline int32_t Clip3(int32_t iMin, int32_t iMax, int32_t v) { return v < iMin ? iMin : (v > iMax ? iMax : v); }
inline uint8_t Clip1(int32_t v) { return static_cast<uint8_t>(Clip3(0, 255, v)); }

// iPq: distance between p0 and q0 (and the samples beyond them); iStep: to
// the next line along the edge.
void LumaNormalFilter(uint8_t* pPix, int32_t iPq, int32_t iStep, int32_t iAlpha, int32_t iBeta, const int8_t* pTc) {
  for (int32_t i = 0; i < 16; ++i, pPix += iStep) {
    const int32_t iTc0 = pTc[i >> 2];
    // Negative means bS 0. A tC0 of 0 must still go on, because a flat side raises iTc to 1 or 2
    // below.
    if (iTc0 < 0) continue;
    const int32_t p0 = pPix[-iPq], p1 = pPix[-2 * iPq], p2 = pPix[-3 * iPq];
    const int32_t q0 = pPix[0], q1 = pPix[iPq], q2 = pPix[2 * iPq];
    // A step of alpha or more across the edge, or of beta or more beside it, is taken for real
    // picture detail and kept. All comparisons use the samples read above, before this line is
    // changed.
    if (std::abs(p0 - q0) >= iAlpha || std::abs(p1 - p0) >= iBeta || std::abs(q1 - q0) >= iBeta) continue;
    const bool bAp = std::abs(p2 - p0) < iBeta;
    const bool bAq = std::abs(q2 - q0) < iBeta;
    const int32_t iTc = iTc0 + bAp + bAq;
    // Example with p samples 60, q samples 68 and tC0 2: both sides are flat, so iTc is 4, and the
    // delta is (32 - 8 + 4) >> 3 = 3. p0 becomes 63 and q0 65.
    const int32_t iDelta = Clip3(-iTc, iTc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
    pPix[-iPq] = Clip1(p0 + iDelta);
    pPix[0] = Clip1(q0 - iDelta);
    // The second sample moves only on a flat side, limited by tC0 rather than iTc. In the example
    // above p1 goes from 60 to 62. No Clip1 is needed, since the move goes towards an average of
    // existing samples and cannot overshoot it.
    if (bAp) pPix[-2 * iPq] = static_cast<uint8_t>(p1 + Clip3(-iTc0, iTc0, (p2 + ((p0 + q0 + 1) >> 1) - (p1 * 2)) >> 1));
    if (bAq) pPix[iPq] = static_cast<uint8_t>(q1 + Clip3(-iTc0, iTc0, (q2 + ((p0 + q0 + 1) >> 1) - (q1 * 2)) >> 1));
  }
}

void LumaStrongFilter(uint8_t* pPix, int32_t iPq, int32_t iStep, int32_t iAlpha, int32_t iBeta) {
  for (int32_t i = 0; i < 16; ++i, pPix += iStep) {
    const int32_t p0 = pPix[-iPq], p1 = pPix[-2 * iPq], p2 = pPix[-3 * iPq], p3 = pPix[-4 * iPq];
    const int32_t q0 = pPix[0], q1 = pPix[iPq], q2 = pPix[2 * iPq], q3 = pPix[3 * iPq];
    if (std::abs(p0 - q0) >= iAlpha || std::abs(p1 - p0) >= iBeta || std::abs(q1 - q0) >= iBeta) continue;
    // The long filter needs a small step as well as a flat side. With alpha 40 the gap must be
    // below 12; a wider one that still passed the alpha test gets the short filter.
    const bool bSmallGap = std::abs(p0 - q0) < ((iAlpha >> 2) + 2);
    if (bSmallGap && std::abs(p2 - p0) < iBeta) {
      // Changes three samples on this side, computed from the values read before either side was
      // written. With all p 60 and all q 68 the line becomes 61, 62, 63 on the p side and 65, 66,
      // 67 on the q side.
      pPix[-iPq] = static_cast<uint8_t>((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3);
      pPix[-2 * iPq] = static_cast<uint8_t>((p2 + p1 + p0 + q0 + 2) >> 2);
      pPix[-3 * iPq] = static_cast<uint8_t>((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3);
    } else {
      pPix[-iPq] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
    }
    if (bSmallGap && std::abs(q2 - q0) < iBeta) {
      pPix[0] = static_cast<uint8_t>((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3);
      pPix[iPq] = static_cast<uint8_t>((p0 + q0 + q1 + q2 + 2) >> 2);
      pPix[2 * iPq] = static_cast<uint8_t>((2 * q3 + 3 * q2 + q1 + q0 + p0 + 4) >> 3);
    } else {
      pPix[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
    }
  }
}

// pTc already holds tC0 + 1, one per two lines.
void ChromaNormalFilter(uint8_t* pCb, uint8_t* pCr, int32_t iPq, int32_t iStep, int32_t iAlpha, int32_t iBeta,
                        const int8_t* pTc) {
  for (int32_t i = 0; i < 8; ++i, pCb += iStep, pCr += iStep) {
    // An edge has 8 chroma lines but four strengths, so each strength covers two lines. A bS of 0
    // arrives here as 0 (-1 plus 1) and is skipped.
    const int32_t iTc = pTc[i >> 1];
    if (iTc <= 0) continue;
    uint8_t* const pBoth[2] = {pCb, pCr};
    for (uint8_t* pPix : pBoth) {
      const int32_t p0 = pPix[-iPq], p1 = pPix[-2 * iPq];
      const int32_t q0 = pPix[0], q1 = pPix[iPq];
      // Cb and Cr share the thresholds but are judged separately, so one plane may be filtered on
      // a line where the other is not.
      if (std::abs(p0 - q0) >= iAlpha || std::abs(p1 - p0) >= iBeta || std::abs(q1 - q0) >= iBeta) continue;
      const int32_t iDelta = Clip3(-iTc, iTc, (((q0 - p0) * 4) + (p1 - q1) + 4) >> 3);
      pPix[-iPq] = Clip1(p0 + iDelta);
      pPix[0] = Clip1(q0 - iDelta);
    }
  }
}

// Only the sample next to the edge changes on each side, by a short average without a flatness
// test. With p samples 60 and q samples 68, p0 becomes 62 and q0 66.
void ChromaStrongFilter(uint8_t* pCb, uint8_t* pCr, int32_t iPq, int32_t iStep, int32_t iAlpha, int32_t iBeta) {
  for (int32_t i = 0; i < 8; ++i, pCb += iStep, pCr += iStep) {
    uint8_t* const pBoth[2] = {pCb, pCr};
    for (uint8_t* pPix : pBoth) {
      const int32_t p0 = pPix[-iPq], p1 = pPix[-2 * iPq];
      const int32_t q0 = pPix[0], q1 = pPix[iPq];
      if (std::abs(p0 - q0) >= iAlpha || std::abs(p1 - p0) >= iBeta || std::abs(q1 - q0) >= iBeta) continue;
      pPix[-iPq] = static_cast<uint8_t>((2 * p1 + p0 + q1 + 2) >> 2);
      pPix[0] = static_cast<uint8_t>((2 * q1 + q0 + p1 + 2) >> 2);
    }
  }
}

inline uint32_t EdgeWord(const uint8_t* pEdge) {
  uint32_t uiWord;
  // Copying the bytes avoids the alignment and aliasing trouble of a pointer cast. Byte order does
  // not matter, as the words are only compared with zero, combined bytewise or written back the
  // same way.
  std::memcpy(&uiWord, pEdge, sizeof(uiWord));
  return uiWord;
}
inline void SetEdgeWord(uint8_t* pEdge, uint32_t uiWord) { std::memcpy(pEdge, &uiWord, sizeof(uiWord)); }

// Branch-free: the outcome depends on the picture content, so a branch per
// segment would often be mispredicted.
inline uint8_t MvsFarApart(const SMotionVector& a, const SMotionVector& b) {
  // Vectors are in quarter samples, so 4 is one whole sample. A difference of (4, 0) gives 1,
  // while (3, 3) gives 0 because the components are tested separately.
  return static_cast<uint8_t>((std::abs(a.iMvX - b.iMvX) >= 4) | (std::abs(a.iMvY - b.iMvY) >= 4));
}

// bS of a segment of an inter macroblock edge: 2 with coefficients on
// either side, else 1 where the vectors are far apart.
inline uint8_t InterSegmentBs(int32_t iNzcA, int32_t iNzcB, const SMotionVector& a, const SMotionVector& b) {
  const uint8_t uiCoef = static_cast<uint8_t>((iNzcA != 0) | (iNzcB != 0));
  return static_cast<uint8_t>(uiCoef ? 2 : MvsFarApart(a, b));
}

// Left (iDir 0) or top (iDir 1) macroblock edge of an inter macroblock.
void RivuCalcMbEdgeBs(const SMacroblock* pMb, const SMacroblock* pNeighbour, bool bAvail, int32_t iDir,
                      uint8_t* pEdge) {
  if (!bAvail) {
    // With all four strengths zero, RivuLoopFilterInterMb has nothing to do on this edge. The
    // neighbour pointer must not be read here, as there may be no such macroblock.
    SetEdgeWord(pEdge, 0);
    return;
  }
  if (pNeighbour->uiMbType & MB_TYPE_INTRA) {
    // Sets all four segments together, which is what lets the filter step recognise a strong edge
    // by its first byte alone.
    SetEdgeWord(pEdge, 0x04040404u);
    return;
  }
  for (int32_t k = 0; k < 4; ++k) {
    const int32_t c = g_kuiLfEdgeBlocks[iDir][k][0];
    const int32_t n = g_kuiLfEdgeBlocks[iDir][k][1];
    pEdge[k] = InterSegmentBs(pMb->pNonZeroCount[c], pNeighbour->pNonZeroCount[n], pMb->sMv[c], pNeighbour->sMv[n]);
  }
}

// The two blocks of segment k of internal edge e in direction iDir.
inline void InnerBlocks(int32_t iDir, int32_t e, int32_t k, int32_t* pA, int32_t* pB) {
  // Blocks are numbered in raster order, four to a row. For e = 1 and k = 2, direction 0 gives
  // blocks 8 and 9, direction 1 gives blocks 2 and 6.
  if (iDir == 0) {
    *pA = 4 * k + e - 1;
    *pB = 4 * k + e;
  } else {
    *pA = 4 * (e - 1) + k;
    *pB = 4 * e + k;
  }
}

// The caller has clamped the counts to 0/1, so a segment's bS is twice the
// OR of its two blocks' counts: four segments at a time as one word, no
// byte carrying into the next.
void RivuCalcInnerBsCoefOnly(const SMacroblock* pMb, BsArray pBs) {
  const int8_t* pNzc = pMb->pNonZeroCount;
  uint8_t aColumns[4][4];  // the count grid transposed: column c, row k
  // A row of counts is already four adjacent bytes and loads as one word. A column is spread over
  // the grid, so it is gathered here first.
  for (int32_t c = 0; c < 4; ++c) {
    for (int32_t k = 0; k < 4; ++k) aColumns[c][k] = static_cast<uint8_t>(pNzc[4 * k + c]);
  }
  const uint8_t* pRows = reinterpret_cast<const uint8_t*>(pNzc);
  for (int32_t e = 1; e < 4; ++e) {
    SetEdgeWord(pBs[0][e], (EdgeWord(aColumns[e - 1]) | EdgeWord(aColumns[e])) * 2u);
    SetEdgeWord(pBs[1][e], (EdgeWord(pRows + 4 * (e - 1)) | EdgeWord(pRows + 4 * e)) * 2u);
  }
}

// For macroblocks whose blocks may carry different vectors: each of the 24 internal segments is
// judged on its own coefficients and vectors.
void RivuCalcInnerBsWithMv(const SMacroblock* pMb, BsArray pBs) {
  const int8_t* pNzc = pMb->pNonZeroCount;
  for (int32_t iDir = 0; iDir < 2; ++iDir) {
    for (int32_t e = 1; e < 4; ++e) {
      for (int32_t k = 0; k < 4; ++k) {
        int32_t a, b;
        InnerBlocks(iDir, e, k, &a, &b);
        pBs[iDir][e][k] = InterSegmentBs(pNzc[a], pNzc[b], pMb->sMv[a], pMb->sMv[b]);
      }
    }
  }
}

// alpha, beta and the tC0 row (by bS) of one edge QP.
struct SEdgeThresholds {
  int32_t iAlpha;
  int32_t iBeta;
  const int8_t* pTc0;
};

inline SEdgeThresholds EdgeThresholds(int32_t iQp, const SLoopFilterCtx* pCtx) {
  // The slice offsets can push the index out of the tables, hence the clamp. QP 30 with an alpha
  // offset of -4 and a beta offset of 0 gives index 26 and 30, so alpha 15, beta 8 and the tC0 row
  // of index 26.
  const int32_t iIndexA = Clip3(0, 51, iQp + pCtx->iAlphaC0Offset);
  const int32_t iIndexB = Clip3(0, 51, iQp + pCtx->iBetaOffset);
  return {g_kuiLfAlpha[iIndexA], g_kiLfBeta[iIndexB], g_kiLfTc0[iIndexA]};
}

void RivuFilterLumaEdge(const SDeblockingFuncs& kF, const SLoopFilterCtx* pCtx, const SEdgeThresholds& kT,
                        uint8_t* pPix, bool bVer, const uint8_t* pBs) {
  // With both thresholds zero no line could pass the sample tests, so the call is saved.
  if ((kT.iAlpha | kT.iBeta) == 0) return;
  alignas(16) int8_t iTc[4];
  // A row has entries for bS 0 to 3 only. An edge of strength 4 has to go to the strong filter
  // instead, or this would read past the row.
  for (int32_t k = 0; k < 4; ++k) iTc[k] = kT.pTc0[pBs[k]];
  (bVer ? kF.pfLumaNormalVerEdge : kF.pfLumaNormalHorEdge)(pPix, pCtx->iPlaneStride[0], kT.iAlpha, kT.iBeta, iTc);
}

void RivuFilterLumaStrongEdge(const SDeblockingFuncs& kF, const SLoopFilterCtx* pCtx, const SEdgeThresholds& kT,
                              uint8_t* pPix, bool bVer) {
  if ((kT.iAlpha | kT.iBeta) == 0) return;
  (bVer ? kF.pfLumaStrongVerEdge : kF.pfLumaStrongHorEdge)(pPix, pCtx->iPlaneStride[0], kT.iAlpha, kT.iBeta);
}

void RivuFilterChromaEdge(const SDeblockingFuncs& kF, const SLoopFilterCtx* pCtx, const SEdgeThresholds& kT,
                          uint8_t* pCb, uint8_t* pCr, bool bVer, const uint8_t* pBs) {
  if ((kT.iAlpha | kT.iBeta) == 0) return;
  alignas(16) int8_t iTc[4];
  // Luma raises tC0 by its flatness tests, chroma has none and takes a fixed 1 instead. That also
  // turns the -1 of bS 0 into the 0 that the chroma filter skips.
  for (int32_t k = 0; k < 4; ++k) iTc[k] = static_cast<int8_t>(kT.pTc0[pBs[k]] + 1);
  (bVer ? kF.pfChromaNormalVerEdge : kF.pfChromaNormalHorEdge)(pCb, pCr, pCtx->iPlaneStride[1], kT.iAlpha, kT.iBeta,
                                                               iTc);
}

void RivuFilterChromaStrongEdge(const SDeblockingFuncs& kF, const SLoopFilterCtx* pCtx, const SEdgeThresholds& kT,
                                uint8_t* pCb, uint8_t* pCr, bool bVer) {
  if ((kT.iAlpha | kT.iBeta) == 0) return;
  (bVer ? kF.pfChromaStrongVerEdge : kF.pfChromaStrongHorEdge)(pCb, pCr, pCtx->iPlaneStride[1], kT.iAlpha, kT.iBeta);
}

// The thresholds of a macroblock's own QPs (its internal edges) and of the
// QPs averaged with the left and the upper neighbour (its macroblock edges).
struct SMbThresholds {
  SEdgeThresholds sOwnLuma, sOwnChroma;
  SEdgeThresholds sEdgeLuma[2], sEdgeChroma[2];  // by direction, where that edge is filtered
};

void MbThresholds(const SMacroblock* pMb, const SLoopFilterCtx* pCtx, bool bLeft, bool bTop, SMbThresholds* pT) {
  pT->sOwnLuma = EdgeThresholds(pMb->uiLumaQp, pCtx);
  pT->sOwnChroma = EdgeThresholds(pMb->uiChromaQp, pCtx);
  const bool bAvail[2] = {bLeft, bTop};
  // Records lie in raster order, so the upper neighbour is one macroblock row back. These pointers
  // are read only where the flag says the edge is filtered.
  const SMacroblock* pNeighbour[2] = {pMb - 1, pMb - pCtx->iMbStride};
  for (int32_t iDir = 0; iDir < 2; ++iDir) {
    if (!bAvail[iDir]) continue;
    // An edge belongs to both macroblocks, so it uses their rounded mean: QPs 26 and 29 give 28.
    // Where an edge is not filtered its entry stays unset, so the filter step must be given the
    // same two flags.
    pT->sEdgeLuma[iDir] = EdgeThresholds((pMb->uiLumaQp + pNeighbour[iDir]->uiLumaQp + 1) >> 1, pCtx);
    pT->sEdgeChroma[iDir] = EdgeThresholds((pMb->uiChromaQp + pNeighbour[iDir]->uiChromaQp + 1) >> 1, pCtx);
  }
}

// Sample offset of macroblock-internal edge e (in luma 4-sample units) for
// direction iDir.
inline int32_t EdgeOffset(int32_t iDir, int32_t iUnits, int32_t iStride) {
  // The count is in samples of the plane at hand: callers pass 4 * e for luma and 4 for chroma. A
  // vertical edge moves right by that many samples, a horizontal one down by that many rows.
  return iDir == 0 ? iUnits : iUnits * iStride;
}

void RivuLoopFilterInterMb(const SDeblockingFuncs& kF, const SMacroblock* pMb, SLoopFilterCtx* pCtx, BsArray pBs,
                           bool bLeft, bool bTop) {
  uint8_t* pY = pCtx->pPlane[0];
  uint8_t* pCb = pCtx->pPlane[1];
  uint8_t* pCr = pCtx->pPlane[2];
  const int32_t iStrideY = pCtx->iPlaneStride[0];
  const int32_t iStrideC = pCtx->iPlaneStride[1];
  SMbThresholds sT;
  MbThresholds(pMb, pCtx, bLeft, bTop, &sT);
  // Vertical edges come first and the horizontal ones work on their result. Swapping the two
  // changes the samples, and the reconstruction would no longer match what a standard decoder
  // produces.
  for (int32_t iDir = 0; iDir < 2; ++iDir) {
    const bool bVer = iDir == 0;
    const bool bAvail = bVer ? bLeft : bTop;
    if (bAvail) {
      // Strength 4 is set for a whole edge or not at all, so the first segment speaks for the
      // other three.
      if (pBs[iDir][0][0] == 4) {
        RivuFilterLumaStrongEdge(kF, pCtx, sT.sEdgeLuma[iDir], pY, bVer);
        RivuFilterChromaStrongEdge(kF, pCtx, sT.sEdgeChroma[iDir], pCb, pCr, bVer);
      } else if (EdgeWord(pBs[iDir][0]) != 0) {
        RivuFilterLumaEdge(kF, pCtx, sT.sEdgeLuma[iDir], pY, bVer, pBs[iDir][0]);
        RivuFilterChromaEdge(kF, pCtx, sT.sEdgeChroma[iDir], pCb, pCr, bVer, pBs[iDir][0]);
      }
    }
    for (int32_t e = 1; e < 4; ++e) {
      if (EdgeWord(pBs[iDir][e]) == 0) continue;
      RivuFilterLumaEdge(kF, pCtx, sT.sOwnLuma, pY + EdgeOffset(iDir, 4 * e, iStrideY), bVer, pBs[iDir][e]);
      // An 8x8 chroma block has one internal transform edge, at sample 4. It lies where the luma
      // edge at sample 8 is, so it takes that edge's strengths.
      if (e == 2) {
        const int32_t iOff = EdgeOffset(iDir, 4, iStrideC);
        RivuFilterChromaEdge(kF, pCtx, sT.sOwnChroma, pCb + iOff, pCr + iOff, bVer, pBs[iDir][e]);
      }
    }
  }
}

void RivuLoopFilterIntraMb(const SDeblockingFuncs& kF, const SMacroblock* pMb, SLoopFilterCtx* pCtx, bool bLeft,
                           bool bTop) {
  // Intra macroblocks need no strength calculation: internal edges have bS 3 throughout, and the
  // macroblock edges bS 4, which is the strong filter.
  static const uint8_t kBs3[4] = {3, 3, 3, 3};
  uint8_t* pY = pCtx->pPlane[0];
  uint8_t* pCb = pCtx->pPlane[1];
  uint8_t* pCr = pCtx->pPlane[2];
  const int32_t iStrideY = pCtx->iPlaneStride[0];
  const int32_t iStrideC = pCtx->iPlaneStride[1];
  SMbThresholds sT;
  MbThresholds(pMb, pCtx, bLeft, bTop, &sT);
  for (int32_t iDir = 0; iDir < 2; ++iDir) {
    const bool bVer = iDir == 0;
    if (bVer ? bLeft : bTop) RivuFilterLumaStrongEdge(kF, pCtx, sT.sEdgeLuma[iDir], pY, bVer);
    for (int32_t e = 1; e < 4; ++e) {
      RivuFilterLumaEdge(kF, pCtx, sT.sOwnLuma, pY + EdgeOffset(iDir, 4 * e, iStrideY), bVer, kBs3);
    }
  }
  // Chroma can follow in a loop of its own because the planes do not affect each other. Within a
  // plane the order of vertical before horizontal still holds.
  for (int32_t iDir = 0; iDir < 2; ++iDir) {
    const bool bVer = iDir == 0;
    if (bVer ? bLeft : bTop) RivuFilterChromaStrongEdge(kF, pCtx, sT.sEdgeChroma[iDir], pCb, pCr, bVer);
    const int32_t iOff = EdgeOffset(iDir, 4, iStrideC);
    RivuFilterChromaEdge(kF, pCtx, sT.sOwnChroma, pCb + iOff, pCr + iOff, bVer, kBs3);
  }
}

void InitPassCtx(SLoopFilterCtx* pCtx, const SCodingLayer* pLayer, const SSliceHeader& kHeader,
                 const int32_t iStrides[3]) {
  std::memset(pCtx, 0, sizeof(*pCtx));
  for (int32_t p = 0; p < 3; ++p) pCtx->iPlaneStride[p] = iStrides[p];
  pCtx->iMbStride = pLayer->iMbWidth;
  pCtx->iAlphaC0Offset = kHeader.iSliceAlphaC0Offset;
  pCtx->iBetaOffset = kHeader.iSliceBetaOffset;
  // Both callers return early on 1, so a nonzero value here is the mode that keeps edges between
  // slices unfiltered.
  pCtx->uiNoCrossSlice = kHeader.uiDisableDeblockingFilterIdc != 0 ? 1 : 0;
}

void FilterPictureOn(SCodingLayer* pLayer, const SRivuFuncPtrList* pFuncs, uint8_t* const pPlanes[3],
                     const int32_t iStrides[3]) {
  // The first slice's offsets and filter mode are applied to the whole picture, so this slice must
  // exist. FilterLayerOn checks that before coming here, RivuLoopFilterPicture leaves it to its
  // caller.
  const SSliceHeader& kHeader = pLayer->ppSliceInLayer[0]->sSliceHeader;
  if (kHeader.uiDisableDeblockingFilterIdc == 1) return;
  SLoopFilterCtx sCtx;
  InitPassCtx(&sCtx, pLayer, kHeader, iStrides);
  SMacroblock* pMb = pLayer->sMbDataP;
  for (int32_t y = 0; y < pLayer->iMbHeight; ++y) {
    sCtx.pPlane[0] = pPlanes[0] + static_cast<ptrdiff_t>(16 * y) * iStrides[0];
    sCtx.pPlane[1] = pPlanes[1] + static_cast<ptrdiff_t>(8 * y) * iStrides[1];
    sCtx.pPlane[2] = pPlanes[2] + static_cast<ptrdiff_t>(8 * y) * iStrides[2];
    for (int32_t x = 0; x < pLayer->iMbWidth; ++x, ++pMb) {
      RivuLoopFilterMb(pFuncs, pMb, &sCtx);
      sCtx.pPlane[0] += 16;
      sCtx.pPlane[1] += 8;
      sCtx.pPlane[2] += 8;
    }
  }
}

void FilterSliceOn(SCodingLayer* pLayer, const SRivuFuncPtrList* pFuncs, const SCodedSlice* pSlice,
                   uint8_t* const pPlanes[3], const int32_t iStrides[3]) {
  const SSliceHeader& kHeader = pSlice->sSliceHeader;
  if (kHeader.uiDisableDeblockingFilterIdc == 1) return;
  SLoopFilterCtx sCtx;
  InitPassCtx(&sCtx, pLayer, kHeader, iStrides);
  const int32_t iMbCount = pLayer->iMbWidth * pLayer->iMbHeight;
  int32_t iMbIdx = kHeader.iFirstMbInSlice;
  int32_t iDone = 0;
  // An index outside the picture ends the slice. The count of macroblocks done bounds the walk to
  // one picture's worth, so it ends even if the slice map led back to an earlier macroblock.
  while (iMbIdx >= 0 && iMbIdx < iMbCount && iDone < iMbCount) {
    SMacroblock* pMb = pLayer->sMbDataP + iMbIdx;
    // The plane pointers are worked out afresh from the position, since the next macroblock of a
    // slice need not be the right-hand neighbour of the last.
    const int32_t x = pMb->iMbX;
    const int32_t y = pMb->iMbY;
    sCtx.pPlane[0] = pPlanes[0] + 16 * x + static_cast<ptrdiff_t>(16 * y) * iStrides[0];
    sCtx.pPlane[1] = pPlanes[1] + 8 * x + static_cast<ptrdiff_t>(8 * y) * iStrides[1];
    sCtx.pPlane[2] = pPlanes[2] + 8 * x + static_cast<ptrdiff_t>(8 * y) * iStrides[2];
    RivuLoopFilterMb(pFuncs, pMb, &sCtx);
    ++iDone;
    iMbIdx = NextMbInSlice(&pLayer->sSliceSeg, iMbIdx);
  }
}

// Stands in for the slice filter when none is wanted, so pfFilterSlice can be called without a
// null test.
void FilterNothing(SCodingLayer*, const SRivuFuncPtrList*, SCodedSlice*) {}

void FilterLayerOn(SCodingLayer* pLayer, const SRivuFuncPtrList* pFuncs, uint8_t* const pPlanes[3],
                   const int32_t iStrides[3]) {
  if (pLayer->ppSliceInLayer == nullptr || pLayer->ppSliceInLayer[0] == nullptr) return;
  // Mode 0 filters across slice edges in one raster pass, mode 2 goes slice by slice with each
  // slice's own offsets. Other values leave the planes as they are.
  if (pLayer->iLoopFilterDisableIdc == 0) {
    FilterPictureOn(pLayer, pFuncs, pPlanes, iStrides);
  } else if (pLayer->iLoopFilterDisableIdc == 2) {
    const int32_t iSlices = SliceCount(&pLayer->sSliceSeg);
    for (int32_t i = 0; i < iSlices; ++i) FilterSliceOn(pLayer, pFuncs, pLayer->ppSliceInLayer[i], pPlanes, iStrides);
  }
}

}  // namespace

void RivuLumaNormalHorEdge_c(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta, const int8_t* pTc) {
  // Across a horizontal edge p and q lie a row apart, and the lines follow one another sample by
  // sample. The vertical variants swap the two distances.
  LumaNormalFilter(pQ0, iStride, 1, iAlpha, iBeta, pTc);
}
void RivuLumaNormalVerEdge_c(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta, const int8_t* pTc) {
  LumaNormalFilter(pQ0, 1, iStride, iAlpha, iBeta, pTc);
}
void RivuLumaStrongHorEdge_c(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta) {
  LumaStrongFilter(pQ0, iStride, 1, iAlpha, iBeta);
}
void RivuLumaStrongVerEdge_c(uint8_t* pQ0, int32_t iStride, int32_t iAlpha, int32_t iBeta) {
  LumaStrongFilter(pQ0, 1, iStride, iAlpha, iBeta);
}
void RivuChromaNormalHorEdge_c(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                               const int8_t* pTc) {
  ChromaNormalFilter(pCb, pCr, iStride, 1, iAlpha, iBeta, pTc);
}
void RivuChromaNormalVerEdge_c(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha, int32_t iBeta,
                               const int8_t* pTc) {
  ChromaNormalFilter(pCb, pCr, 1, iStride, iAlpha, iBeta, pTc);
}
void RivuChromaStrongHorEdge_c(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha, int32_t iBeta) {
  ChromaStrongFilter(pCb, pCr, iStride, 1, iAlpha, iBeta);
}
void RivuChromaStrongVerEdge_c(uint8_t* pCb, uint8_t* pCr, int32_t iStride, int32_t iAlpha, int32_t iBeta) {
  ChromaStrongFilter(pCb, pCr, 1, iStride, iAlpha, iBeta);
}

void RivuClampNonZeroCount(int8_t* pNonZeroCount) {
  // Covers 16 luma and 8 chroma counts. RivuCalcInnerBsCoefOnly depends on the 0/1 form: raw
  // counts 5 and 3 would give (5 | 3) * 2 = 14 as a strength, where clamped ones give 2.
  for (int32_t i = 0; i < 24; ++i) pNonZeroCount[i] = pNonZeroCount[i] != 0 ? 1 : 0;
}

void RivuLoopFilterFuncsInit(SDeblockingFuncs* pFuncs, uint32_t uiCpuFlags) {
  // The portable versions go in first, so the table is complete on every CPU. The SSSE3 block then
  // replaces the eight sample filters and leaves the other two entries alone.
  pFuncs->pfLumaNormalHorEdge = &RivuLumaNormalHorEdge_c;
  pFuncs->pfLumaStrongHorEdge = &RivuLumaStrongHorEdge_c;
  pFuncs->pfLumaNormalVerEdge = &RivuLumaNormalVerEdge_c;
  pFuncs->pfLumaStrongVerEdge = &RivuLumaStrongVerEdge_c;
  pFuncs->pfChromaNormalHorEdge = &RivuChromaNormalHorEdge_c;
  pFuncs->pfChromaStrongHorEdge = &RivuChromaStrongHorEdge_c;
  pFuncs->pfChromaNormalVerEdge = &RivuChromaNormalVerEdge_c;
  pFuncs->pfChromaStrongVerEdge = &RivuChromaStrongVerEdge_c;
  pFuncs->pfCalcBs = &RivuCalcMbBs;
  pFuncs->pfFilterSlice = &FilterNothing;
#if defined(__x86_64__) || defined(__i386__)
  // The boundary strengths stay scalar.
  if (uiCpuFlags & RivuCommon::RIVU_CPU_SSSE3) {
    pFuncs->pfLumaNormalHorEdge = &RivuCommon::LumaNormalHorEdge_ssse3;
    pFuncs->pfLumaStrongHorEdge = &RivuCommon::LumaStrongHorEdge_ssse3;
    pFuncs->pfLumaNormalVerEdge = &RivuCommon::LumaNormalVerEdge_ssse3;
    pFuncs->pfLumaStrongVerEdge = &RivuCommon::LumaStrongVerEdge_ssse3;
    pFuncs->pfChromaNormalHorEdge = &RivuCommon::ChromaNormalHorEdge_ssse3;
    pFuncs->pfChromaStrongHorEdge = &RivuCommon::ChromaStrongHorEdge_ssse3;
    pFuncs->pfChromaNormalVerEdge = &RivuCommon::ChromaNormalVerEdge_ssse3;
    pFuncs->pfChromaStrongVerEdge = &RivuCommon::ChromaStrongVerEdge_ssse3;
  }
#else
  (void)uiCpuFlags;
#endif
}

void RivuClampNonZeroCountInit(SNonZeroCountFuncs* pFuncs, uint32_t uiCpuFlags) {
  pFuncs->pfClampNonZeroCount = &RivuClampNonZeroCount;
#if defined(__x86_64__) || defined(__i386__)
  if (uiCpuFlags & RivuCommon::RIVU_CPU_SSE2) pFuncs->pfClampNonZeroCount = &RivuCommon::ClampNonZeroCount_sse2;
#else
  (void)uiCpuFlags;
#endif
}

void RivuCalcMbBs(const SRivuFuncPtrList* pFuncs, SMacroblock* pMb, BsArray pBs, uint32_t uiMbType, int32_t iMbStride,
                  bool bLeft, bool bTop) {
  // The macroblock edges only ask whether a count is nonzero, so they give the same result before
  // or after the clamp, including for neighbours that have been clamped already.
  RivuCalcMbEdgeBs(pMb, pMb - 1, bLeft, 0, pBs[0][0]);
  RivuCalcMbEdgeBs(pMb, pMb - iMbStride, bTop, 1, pBs[1][0]);
  // A skipped macroblock has one vector and no coefficients, so nothing inside it can have a
  // strength above 0.
  if (uiMbType == MB_TYPE_SKIP) {
    for (int32_t iDir = 0; iDir < 2; ++iDir) {
      for (int32_t e = 1; e < 4; ++e) SetEdgeWord(pBs[iDir][e], 0);
    }
    return;
  }
  // Must come before the inner strengths are worked out. It overwrites the macroblock's stored
  // counts, so the real numbers are gone once the macroblock has been filtered.
  pFuncs->sNonZeroCount.pfClampNonZeroCount(pMb->pNonZeroCount);
  // One vector for the whole macroblock means no vector differences inside it, so the coefficients
  // alone decide.
  if (uiMbType == MB_TYPE_16x16) {
    RivuCalcInnerBsCoefOnly(pMb, pBs);
  } else {
    RivuCalcInnerBsWithMv(pMb, pBs);
  }
}

void RivuLoopFilterMb(const SRivuFuncPtrList* pFuncs, SMacroblock* pMb, SLoopFilterCtx* pCtx) {
  // The position test comes first, so the neighbour's record is not touched at the picture border.
  // With slice crossing off, a neighbour from another slice counts as absent.
  const bool bLeft = pMb->iMbX > 0 && (pCtx->uiNoCrossSlice == 0 || (pMb - 1)->uiSliceIdc == pMb->uiSliceIdc);
  const bool bTop = pMb->iMbY > 0 &&
                    (pCtx->uiNoCrossSlice == 0 || (pMb - pCtx->iMbStride)->uiSliceIdc == pMb->uiSliceIdc);
  const uint32_t uiType = pMb->uiMbType;
  if (uiType == MB_TYPE_INTRA4x4 || uiType == MB_TYPE_INTRA16x16 || uiType == MB_TYPE_INTRA_PCM) {
    RivuLoopFilterIntraMb(pFuncs->sDeblocking, pMb, pCtx, bLeft, bTop);
    return;
  }
  // Left unset here: pfCalcBs has to write all eight edge words, zeros included, because the
  // filter step tests each internal one and those of the available macroblock edges.
  alignas(16) BsArray sBs;
  pFuncs->sDeblocking.pfCalcBs(pFuncs, pMb, sBs, uiType, pCtx->iMbStride, bLeft, bTop);
  RivuLoopFilterInterMb(pFuncs->sDeblocking, pMb, pCtx, sBs, bLeft, bTop);
}

void RivuLoopFilterPicture(SCodingLayer* pLayer, const SRivuFuncPtrList* pFuncs) {
  const SEncPicture* pPic = pLayer->pDecPic;
  FilterPictureOn(pLayer, pFuncs, pPic->pPlanes, pPic->iStrides);
}

void RivuLoopFilterSlice(SCodingLayer* pLayer, const SRivuFuncPtrList* pFuncs, SCodedSlice* pSlice) {
  const SEncPicture* pPic = pLayer->pDecPic;
  FilterSliceOn(pLayer, pFuncs, pSlice, pPic->pPlanes, pPic->iStrides);
}

void RivuLoopFilterLayer(SRivuEncoderContext* pCtx) {
  SCodingLayer* pLayer = pCtx->pCurDqLayer;
  FilterLayerOn(pLayer, pCtx->pFuncList, pLayer->pDecPic->pPlanes, pLayer->pDecPic->iStrides);
}

namespace {

// Reference picture of a temporal level the layer keeps.
bool LayerPictureIsFilteredReference(const SRivuEncoderContext* pCtx) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  const int32_t iTop = pCtx->pSvcParam->sLayerInternals[pLayer->sLayerInfo.uiDependencyId].iTopTemporalId;
  // With a top level of 2, levels 0 and 1 qualify and level 2 does not. A top level of 0 means
  // there is a single level, which qualifies.
  return pCtx->eNalPriority != NRI_PRI_LOWEST && (iTop == 0 || pCtx->uiTemporalId < iTop);
}

// The layer's own parallel flag: only multi-slice layers that do not
// filter across slices filter inside the slice tasks.
bool LayerDeblocksInParallel(const SRivuEncoderContext* pCtx) {
  const SCodingLayer* pLayer = pCtx->pCurDqLayer;
  // A slice task may filter only if it stays within its slice. Across a slice edge it would touch
  // samples that another task may still be writing.
  return pCtx->pSvcParam->bParallelDeblocking && SliceCount(&pLayer->sSliceSeg) > 1 &&
         pLayer->iLoopFilterDisableIdc != 0;
}

}  // namespace

bool RivuLayerFilteredAfterCoding(const SRivuEncoderContext* pCtx) {
  // A false result does not mean that the slice tasks do the work: it is also false for pictures
  // that are not filtered at all.
  return !LayerDeblocksInParallel(pCtx) && LayerPictureIsFilteredReference(pCtx);
}

void RivuChooseSliceFilter(SRivuEncoderContext* pCtx) {
  // Uses the same parallel test that RivuLayerFilteredAfterCoding negates, so a layer is never
  // chosen for both ways. With four slices, mode 2 and the parallel flag set, a qualifying picture
  // is filtered in the tasks only.
  const bool bSlices = LayerDeblocksInParallel(pCtx) && pCtx->pCurDqLayer->iLoopFilterDisableIdc != 1 &&
                       LayerPictureIsFilteredReference(pCtx);
  // The choice depends on the current layer and picture and is written to the shared function
  // list, so it has to be made again for each layer, before its slice tasks start.
  pCtx->pFuncList->sDeblocking.pfFilterSlice = bSlices ? &RivuLoopFilterSlice : &FilterNothing;
}

void RivuLoopFilterPlanesForTest(SCodingLayer* pLayer, const SRivuFuncPtrList* pFuncs, uint8_t* const pPlanes[3],
                                 const int32_t iStrides[3]) {
  // Takes the same route as RivuLoopFilterLayer, but on planes the caller supplies instead of
  // those of pDecPic.
  FilterLayerOn(pLayer, pFuncs, pPlanes, iStrides);
}

}  // namespace RivuEnc
