#pragma once

// Screen-content reference candidates: the source pictures of earlier
// coded pictures are kept in layer 0's source slots 1, 2, ...; before each
// picture the new picture is compared with them (scene change, scroll and
// static block maps) and the best one is chosen by its complexity and the
// QP it was coded with. After each coded picture the kept pictures are
// reordered to mirror the reference lists.

#include <cstdint>

#include "h264enc/encoder/RivuRefCandidate.h"

namespace RivuEnc {

struct SRivuEncoderContext;
struct SEncPicture;
struct SLayerRefList;
class CRivuPreProcess;

// Working record of the best-candidate choice. Cleared, every field holds
// 0x7FFFFFFF (the 64-bit fields too).
struct SBestRefTracker {
  int64_t iBestComplexity;
  int64_t iMinComplexity;
  int64_t iMaxComplexity;
  int32_t iBestQp;
};

void ResetBestRefTracker(SBestRefTracker* pTracker);
// The closest candidate (the one the long-term index names) only needs a
// complexity below the tracker's maximum; others win below the minimum, or
// up to the maximum with a lower average QP.
bool IsBetterReference(const SEncPicture* pPic, const SBestRefTracker& kTracker, int64_t iComplexity, bool bClosest);
// The new best: minimum 0.8 and maximum 1.1 times its complexity.
void RecordBestReference(const SEncPicture* pPic, SBestRefTracker* pTracker, int64_t iComplexity);
// 1 % of the 8x8 blocks of a picture: at most this many moving blocks end
// the candidate scan.
int32_t ScreenUnchangedBlockLimit(int32_t iWidth, int32_t iHeight);

// The candidates among layer 0's source slots, scanning list entries
// iScanCount - 1 down to 0 (entry i is slot i + 1). Return the number
// listed (at most iScanCount, itself capped at the slots that exist);
// *pSceneLtrCount gets the number of scene long-term candidates.
int32_t ListScreenRefCandidates(SEncPicture* const* pSlots, int32_t iScanCount, uint8_t uiTid, SRefCandidate* pOut,
                                int32_t* pSceneLtrCount);
// With long-term references: position 0 is kept for the picture whose
// long-term number is iKey.
int32_t ListScreenLtrCandidates(SEncPicture* const* pSlots, int32_t iScanCount, uint8_t uiTid, int32_t iKey,
                                SRefCandidate* pOut, int32_t* pSceneLtrCount);

// The screen scene change detection of one input picture: class 0, 1 or 2,
// with the best candidates, the scroll and the static maps in pVaa.
int32_t RivuScreenSceneChangeDetect(SRivuEncoderContext* pCtx, CRivuPreProcess* pPre, SEncPicture* pSrc);
// The picture the per-layer analysis compares against.
SEncPicture* RivuScreenAnalysisReference(SRivuEncoderContext* pCtx, CRivuPreProcess* pPre, bool bSceneLtrFrame);
// The long-term number of best candidate i, its source picture in *ppOut.
int32_t RivuRefCandidateLtrIndex(SRivuEncoderContext* pCtx, CRivuPreProcess* pPre, int32_t i, bool bSceneLtrFrame,
                                 SEncPicture** ppOut);
// After a coded reference picture without long-term references: S (the
// source of the picture, in slot 0) becomes slot 1. bKeepOlder: a P
// picture of a temporal id other than 0, which keeps slots up to n.
void RivuUpdateScreenSourceList(CRivuPreProcess* pPre, SEncPicture* pSrc, int32_t iDid, bool bKeepOlder,
                                int32_t iShortCount);
// After a coded picture with long-term references: S becomes the source of
// long-term index k; slots whose long-term entry went away are released.
void RivuUpdateLtrSourceList(CRivuPreProcess* pPre, SEncPicture* pSrc, int32_t iDid, int32_t iLtrIdx,
                             const SLayerRefList* pList);
// The static map of `pMap` recomputed against a reference (no scroll): 0,
// or the error of the comparison.
int32_t RivuRecomputeStaticBlockMap(CRivuPreProcess* pPre, uint8_t* pMap, SEncPicture* pRef, SEncPicture* pCur);
// The screen branch of the rate control's complexity step for layer iDid
// (P and I pictures): method 10 over GOMs of the rate control's own height
// (its macroblocks per GOM over the macroblock columns, 1 to 4 rows), so
// both count the same GOMs. pRef may be null for I pictures.
void RivuScreenRcComplexity(SRivuEncoderContext* pCtx, CRivuPreProcess* pPre, SEncPicture* pCur, SEncPicture* pRef,
                            int32_t iDid);
// A kept source picture made unreferenced (its feature index invalid).
void RivuReleaseSourcePicture(SEncPicture* pPic);

}  // namespace RivuEnc
