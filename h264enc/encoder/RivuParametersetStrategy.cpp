/*
 * Decides which identifiers the SPSs, subset SPSs and PPSs carry in the stream, and which array
 * slot each set occupies. The constant strategy uses slot numbers as they are, the increasing one
 * adds per-slot deltas that move on with every update, and the listing ones reuse an equal set
 * already stored. All of them share one offset record, which can be copied out and loaded into
 * another strategy object so that numbering carries on. A listing strategy needs its previous sets
 * loaded before new ones are generated, because the search covers just the listed slots.
 */
#include "h264enc/encoder/RivuParametersetStrategy.h"

#include <algorithm>

namespace RivuEnc {

namespace {

// Guards the delta and subset-mapping arrays, which are indexed by slot. An unsigned identifier
// too large for int32_t turns negative in the callers' casts and is refused here too.
bool SlotInRange(int32_t iId) { return iId >= 0 && iId < MAX_SPATIAL_LAYER_NUM; }

// The kind's next identifier becomes the one written for slot `uiId`.
void AdvanceParaSetId(SParaSetOffsetVariable* pKind, uint32_t uiId, int32_t iParasetKind) {
  // The two SPS kinds share one limit but count separately, since each kind has its own record.
  const uint32_t uiLimit = iParasetKind == PARASET_TYPE_PPS ? MAX_PPS_LIST_NUM : MAX_SPS_LIST_NUM;
  // The modulo keeps a counter that came in with a loaded structure inside the range of the
  // used-identifier array.
  const uint32_t uiNext = pKind->uiNextParaSetIdToUseInBs % uiLimit;
  // The writers add this delta to the slot number. With next identifier 5 and slot 1 the delta is
  // 4, so 5 is written; with next 0 and slot 2 it is -2, which is why both operands are cast to
  // signed first.
  pKind->iParaSetIdDelta[uiId] = static_cast<int32_t>(uiNext) - static_cast<int32_t>(uiId);
  pKind->bUsedParaSetIdInBs[uiNext] = true;
  // After the last identifier the count starts again at 0, so identifiers are reused once the
  // whole range has been through.
  pKind->uiNextParaSetIdToUseInBs = uiNext + 1 < uiLimit ? uiNext + 1 : 0;
}

// Zeroes the deltas alone; the next identifier and the used marks keep their values.
void ClearDeltas(SParaSetOffsetVariable* pKind) {
  for (int32_t& iDelta : pKind->iParaSetIdDelta) iDelta = 0;
}

}  // namespace

// The PPS figure is per coded stream: one for each spatial layer plus one. The listing
// constructors overwrite it after this one has run.
CRivuParametersetIdConstant::CRivuParametersetIdConstant(bool bSimulcastAVC, int32_t iSpatialLayerNum)
    : m_bSimulcastAVC(bSimulcastAVC),
      m_iSpatialLayerNum(iSpatialLayerNum),
      m_iBasicNeededPpsNum(static_cast<uint32_t>(iSpatialLayerNum) + 1) {}

int32_t CRivuParametersetIdConstant::GetPpsIdOffset(int32_t) { return 0; }

int32_t CRivuParametersetIdConstant::GetSpsIdOffset(int32_t, int32_t) { return 0; }

// Hands out a pointer into the strategy's own record, so changes made through it take effect here
// and it is valid only as long as the strategy lives.
SParaSetOffsetVariable* CRivuParametersetIdConstant::GetParaSetOffsetVariable(int32_t iKind) {
  if (iKind < 0 || iKind >= PARASET_TYPE_NUM) return nullptr;
  return &m_sParaSetOffset.sParaSetOffsetVariable[iKind];
}

uint32_t CRivuParametersetIdConstant::GetAllNeededParasetNum() {
  return GetNeededSpsNum() + GetNeededSubsetSpsNum() + GetNeededPpsNum();
}

// Zero means not computed yet. The result is kept after the first call, so the basic count must be
// final by then, which is why derived classes set it in their constructors.
uint32_t CRivuParametersetIdConstant::GetNeededSpsNum() {
  if (m_iNeededSpsNum == 0) {
    m_iNeededSpsNum = m_iBasicNeededSpsNum * (m_bSimulcastAVC ? static_cast<uint32_t>(m_iSpatialLayerNum) : 1);
  }
  return m_iNeededSpsNum;
}

// Without simulcast the base layer uses a plain SPS and each further layer a subset SPS, so four
// layers need three. Simulcast layers are separate streams and need none.
uint32_t CRivuParametersetIdConstant::GetNeededSubsetSpsNum() {
  if (m_iNeededSubsetSpsNum == 0) {
    m_iNeededSubsetSpsNum = m_bSimulcastAVC ? 0 : static_cast<uint32_t>(m_iSpatialLayerNum - 1);
  }
  return m_iNeededSubsetSpsNum;
}

// For three layers under the constant strategy this gives 4 PPSs, or 4 * 3 = 12 with simulcast.
uint32_t CRivuParametersetIdConstant::GetNeededPpsNum() {
  if (m_iNeededPpsNum == 0) {
    m_iNeededPpsNum = m_iBasicNeededPpsNum * (m_bSimulcastAVC ? static_cast<uint32_t>(m_iSpatialLayerNum) : 1);
  }
  return m_iNeededPpsNum;
}

void CRivuParametersetIdConstant::ClearOffsets() {
  for (SParaSetOffsetVariable& sKind : m_sParaSetOffset.sParaSetOffsetVariable) ClearDeltas(&sKind);
}

// Whatever kind or slot is named, the deltas of all kinds go back to zero, so written identifiers
// stay equal to slot numbers.
void CRivuParametersetIdConstant::Update(uint32_t, int32_t) { ClearOffsets(); }

// The caller picks the slot and its previous content is overwritten without a comparison. A
// negative slot returns -1 before any array is touched.
int32_t CRivuParametersetIdConstant::GenerateNewSps(SRivuSvcCodingParam* pParam, bool bUseSubsetSps, int32_t iLayer,
                                                    int32_t iLayerCount, int32_t iSpsIdx, SSeqParamSet* pSpsArray,
                                                    SSubsetSeqParamSet* pSubsetArray, bool bBaseLayer) {
  if (iSpsIdx < 0) return -1;
  GenerateSeqParamSet(pParam, bUseSubsetSps, iLayer, iLayerCount, iSpsIdx, pSpsArray, pSubsetArray, bBaseLayer);
  return iSpsIdx;
}

// Slot and PPS identifier are the same number here. The subset flag is recorded alongside because
// GetSpsIdOffset later has only the PPS identifier to tell which SPS kind is meant.
uint32_t CRivuParametersetIdConstant::InitPps(SSeqParamSet* pSps, SSubsetSeqParamSet* pSubsetSps, uint32_t uiPpsIdx,
                                              bool bDeblockingFilterControlPresent, bool bUseSubsetSps,
                                              bool bEntropyCodingModeFlag, SPicParamSet* pPpsArray) {
  InitPicParamSet(&pPpsArray[uiPpsIdx], pSps, pSubsetSps, static_cast<int32_t>(uiPpsIdx),
                  bDeblockingFilterControlPresent, bUseSubsetSps, bEntropyCodingModeFlag);
  SetUseSubsetFlag(uiPpsIdx, bUseSubsetSps);
  return uiPpsIdx;
}

void CRivuParametersetIdConstant::SetUseSubsetFlag(uint32_t uiPpsId, bool bUseSubsetSps) {
  if (SlotInRange(static_cast<int32_t>(uiPpsId))) m_sParaSetOffset.bPpsIdMappingIntoSubsetsps[uiPpsId] = bUseSubsetSps;
}

// The set list is left untouched, since this strategy does not track which records are in use.
void CRivuParametersetIdConstant::OutputCurrentStructure(SParaSetOffset* pParaSetOffset, SExistingParasetList*) {
  if (pParaSetOffset != nullptr) *pParaSetOffset = m_sParaSetOffset;
}

void CRivuParametersetIdConstant::LoadPreviousStructure(const SParaSetOffset* pParaSetOffset,
                                                        const SExistingParasetList*) {
  if (pParaSetOffset != nullptr) m_sParaSetOffset = *pParaSetOffset;
}

int32_t CRivuParametersetIdIncreasing::GetPpsIdOffset(int32_t iPpsId) {
  if (!SlotInRange(iPpsId)) return 0;
  return m_sParaSetOffset.sParaSetOffsetVariable[PARASET_TYPE_PPS].iParaSetIdDelta[iPpsId];
}

// SPSs and subset SPSs both number their slots from 0, so the SPS slot alone is ambiguous. The
// flag stored for the PPS selects whose delta applies.
int32_t CRivuParametersetIdIncreasing::GetSpsIdOffset(int32_t iPpsId, int32_t iSpsId) {
  if (!SlotInRange(iPpsId) || !SlotInRange(iSpsId)) return 0;
  const int32_t iKind =
      m_sParaSetOffset.bPpsIdMappingIntoSubsetsps[iPpsId] ? PARASET_TYPE_SUBSETSPS : PARASET_TYPE_SPS;
  return m_sParaSetOffset.sParaSetOffsetVariable[iKind].iParaSetIdDelta[iSpsId];
}

// Each accepted call uses up one identifier of that kind, so calling twice for the same slot moves
// its written identifier on by two steps. An unknown kind or slot uses up none.
void CRivuParametersetIdIncreasing::Update(uint32_t uiId, int32_t iParasetKind) {
  if (iParasetKind < 0 || iParasetKind >= PARASET_TYPE_NUM || !SlotInRange(static_cast<int32_t>(uiId))) return;
  AdvanceParaSetId(&m_sParaSetOffset.sParaSetOffsetVariable[iParasetKind], uiId, iParasetKind);
}

// The base constructor has already set layers + 1 PPSs; these values replace it before any count
// is cached. Room is reserved for a full SPS list per stream, while one PPS per stream is enough.
CRivuParametersetSpsListing::CRivuParametersetSpsListing(bool bSimulcastAVC, int32_t iSpatialLayerNum)
    : CRivuParametersetIdConstant(bSimulcastAVC, iSpatialLayerNum) {
  m_iBasicNeededSpsNum = MAX_SPS_LIST_NUM;
  m_iBasicNeededPpsNum = 1;
}

// Differing subset SPSs gather over time, so the full list size is reserved instead of one per
// enhancement layer.
uint32_t CRivuParametersetSpsListing::GetNeededSubsetSpsNum() {
  if (m_iNeededSubsetSpsNum == 0) m_iNeededSubsetSpsNum = m_bSimulcastAVC ? 0 : MAX_SPS_LIST_NUM;
  return m_iNeededSubsetSpsNum;
}

void CRivuParametersetSpsListing::LoadPrevious(SExistingParasetList* pExistingParasetList, SSeqParamSet* pSpsArray,
                                               SSubsetSeqParamSet* pSubsetArray, SPicParamSet*) {
  LoadPreviousSps(pExistingParasetList, pSpsArray, pSubsetArray);
}

// Several spatial layers are accepted only as simulcast. Otherwise the caller's parameters are
// changed to CONSTANT_ID, and false tells the caller that this happened.
bool CRivuParametersetSpsListing::CheckParamCompatibility(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam) {
  if (pParam->iSpatialLayerNum <= 1 || pParam->bSimulcastAVC) return true;
  lumo_encoder_trace(pLogSink, RIVU_LOG_LEVEL_WARNING,
                     "ParamValidationExt(), eSpsPpsIdStrategy setting (%d) with multiple svc SpatialLayers (%d) not "
                     "supported! eSpsPpsIdStrategy adjusted to CONSTANT_ID",
                     pParam->eSpsPpsIdStrategy, pParam->iSpatialLayerNum);
  pParam->eSpsPpsIdStrategy = CONSTANT_ID;
  return false;
}

// Returns the index of an equal listed set, or appends the new one and returns its index; the
// caller's slot suggestion is ignored. With two sets listed, a third that differs gets index 2 and
// the count becomes 3. The result is -1 if there is no subset array or no room.
int32_t CRivuParametersetSpsListing::GenerateNewSps(SRivuSvcCodingParam* pParam, bool bUseSubsetSps, int32_t iLayer,
                                                    int32_t iLayerCount, int32_t, SSeqParamSet* pSpsArray,
                                                    SSubsetSeqParamSet* pSubsetArray, bool bBaseLayer) {
  m_pSpsArray = pSpsArray;
  m_pSubsetArray = pSubsetArray;
  SSeqParamSet sNewSps;
  SSubsetSeqParamSet sNewSubset;
  // The set is built in local records first, so a match leaves the arrays unchanged. Slot 0 is
  // required because each local record serves as an array of one element.
  GenerateSeqParamSet(pParam, bUseSubsetSps, iLayer, iLayerCount, 0, &sNewSps, &sNewSubset, bBaseLayer);
  if (bUseSubsetSps) {
    if (pSubsetArray == nullptr) return -1;
    for (uint32_t i = 0; i < m_uiListedSubsetSpsNum; ++i) {
      if (IsSameSubsetSps(pSubsetArray[i], sNewSubset)) return static_cast<int32_t>(i);
    }
    // Making room may set the count back to 0, so the index must be read after this test; the new
    // set then lands in slot 0.
    if (m_uiListedSubsetSpsNum >= MAX_SPS_LIST_NUM && !MakeRoomForSps(true)) return -1;
    const uint32_t uiIdx = m_uiListedSubsetSpsNum++;
    sNewSubset.sSps.iSpsId = static_cast<int32_t>(uiIdx);
    pSubsetArray[uiIdx] = sNewSubset;
    return static_cast<int32_t>(uiIdx);
  }
  for (uint32_t i = 0; i < m_uiListedSpsNum; ++i) {
    if (IsSameSps(pSpsArray[i], sNewSps)) return static_cast<int32_t>(i);
  }
  // Same rule as for the subset list: a successful reset makes the next line yield index 0.
  if (m_uiListedSpsNum >= MAX_SPS_LIST_NUM && !MakeRoomForSps(false)) return -1;
  const uint32_t uiIdx = m_uiListedSpsNum++;
  sNewSps.iSpsId = static_cast<int32_t>(uiIdx);
  pSpsArray[uiIdx] = sNewSps;
  return static_cast<int32_t>(uiIdx);
}

// Gives up the whole list of that kind to admit one more set. The strategy that also lists PPSs
// refuses instead.
bool CRivuParametersetSpsListing::MakeRoomForSps(bool bUseSubsetSps) {
  SpsReset(bUseSubsetSps);
  return true;
}

// Only the named kind is affected. The old records stay in the array but are no longer searched,
// and later additions overwrite them.
void CRivuParametersetSpsListing::SpsReset(bool bResetSubset) {
  SParaSetOffsetVariable& sKind =
      m_sParaSetOffset.sParaSetOffsetVariable[bResetSubset ? PARASET_TYPE_SUBSETSPS : PARASET_TYPE_SPS];
  sKind = SParaSetOffsetVariable();
  (bResetSubset ? m_uiListedSubsetSpsNum : m_uiListedSpsNum) = 0;
}

// PPSs are not listed by this strategy, so the caller's slot is filled anew each time.
uint32_t CRivuParametersetSpsListing::InitPps(SSeqParamSet* pSps, SSubsetSeqParamSet* pSubsetSps, uint32_t uiPpsIdx,
                                              bool bDeblockingFilterControlPresent, bool bUseSubsetSps,
                                              bool bEntropyCodingModeFlag, SPicParamSet* pPpsArray) {
  m_pPpsArray = pPpsArray;
  return CRivuParametersetIdConstant::InitPps(pSps, pSubsetSps, uiPpsIdx, bDeblockingFilterControlPresent,
                                              bUseSubsetSps, bEntropyCodingModeFlag, pPpsArray);
}

void CRivuParametersetSpsListing::OutputCurrentStructure(SParaSetOffset* pParaSetOffset,
                                                         SExistingParasetList* pExistingParasetList) {
  if (pParaSetOffset != nullptr) {
    *pParaSetOffset = m_sParaSetOffset;
    // The live counts are members outside the offset record, so they have to be put into the copy
    // separately.
    pParaSetOffset->uiInUseSpsNum = m_uiListedSpsNum;
    pParaSetOffset->uiInUseSubsetSpsNum = m_uiListedSubsetSpsNum;
  }
  if (pExistingParasetList == nullptr) return;
  // A count of 0 when no array has been seen yet also keeps the copy loop from reading through a
  // null pointer.
  pExistingParasetList->uiInUseSpsNum = m_pSpsArray != nullptr ? m_uiListedSpsNum : 0;
  for (uint32_t i = 0; i < pExistingParasetList->uiInUseSpsNum; ++i) pExistingParasetList->sSps[i] = m_pSpsArray[i];
  pExistingParasetList->uiInUseSubsetSpsNum = m_pSubsetArray != nullptr ? m_uiListedSubsetSpsNum : 0;
  for (uint32_t i = 0; i < pExistingParasetList->uiInUseSubsetSpsNum; ++i) {
    pExistingParasetList->sSubsetSps[i] = m_pSubsetArray[i];
  }
  // No PPSs are handed over at this level; the derived strategy that lists them sets its own count
  // afterwards.
  pExistingParasetList->uiInUsePpsNum = 0;
}

// The new context has already loaded the listed sets and added its own;
// only the identifier bookkeeping comes back.
void CRivuParametersetSpsListing::LoadPreviousStructure(const SParaSetOffset* pParaSetOffset,
                                                        const SExistingParasetList*) {
  if (pParaSetOffset == nullptr) return;
  // The flags mapping PPSs to subset SPSs are not copied, so those set while the new context was
  // built remain.
  for (int32_t i = 0; i < PARASET_TYPE_NUM; ++i) {
    m_sParaSetOffset.sParaSetOffsetVariable[i] = pParaSetOffset->sParaSetOffsetVariable[i];
  }
}

// The array pointers are remembered even without a previous list, because OutputCurrentStructure
// reads from them later. Counts are capped at the list size before copying, and a null array gives
// a count of 0.
void CRivuParametersetSpsListing::LoadPreviousSps(SExistingParasetList* pExistingParasetList, SSeqParamSet* pSpsArray,
                                                  SSubsetSeqParamSet* pSubsetArray) {
  m_pSpsArray = pSpsArray;
  m_pSubsetArray = pSubsetArray;
  if (pExistingParasetList == nullptr) return;
  m_uiListedSpsNum = pSpsArray != nullptr ? std::min(pExistingParasetList->uiInUseSpsNum, MAX_SPS_LIST_NUM) : 0;
  for (uint32_t i = 0; i < m_uiListedSpsNum; ++i) pSpsArray[i] = pExistingParasetList->sSps[i];
  m_uiListedSubsetSpsNum =
      pSubsetArray != nullptr ? std::min(pExistingParasetList->uiInUseSubsetSpsNum, MAX_SPS_LIST_NUM) : 0;
  for (uint32_t i = 0; i < m_uiListedSubsetSpsNum; ++i) pSubsetArray[i] = pExistingParasetList->sSubsetSps[i];
}

// Only PPS identifiers move under this strategy; the SPS offset stays the inherited 0, so a
// written SPS identifier is its list index.
int32_t CRivuParametersetSpsListingPpsIncreasing::GetPpsIdOffset(int32_t iPpsId) {
  if (!SlotInRange(iPpsId)) return 0;
  return m_sParaSetOffset.sParaSetOffsetVariable[PARASET_TYPE_PPS].iParaSetIdDelta[iPpsId];
}

// An SPS kind needs no slot check because all its deltas are cleared, whereas a PPS update takes
// the next identifier for one particular slot.
void CRivuParametersetSpsListingPpsIncreasing::Update(uint32_t uiId, int32_t iParasetKind) {
  if (iParasetKind < 0 || iParasetKind >= PARASET_TYPE_NUM) return;
  SParaSetOffsetVariable* pKind = &m_sParaSetOffset.sParaSetOffsetVariable[iParasetKind];
  if (iParasetKind != PARASET_TYPE_PPS) {
    ClearDeltas(pKind);
  } else if (SlotInRange(static_cast<int32_t>(uiId))) {
    AdvanceParaSetId(pKind, uiId, iParasetKind);
  }
}

CRivuParametersetSpsPpsListing::CRivuParametersetSpsPpsListing(bool bSimulcastAVC, int32_t iSpatialLayerNum)
    : CRivuParametersetSpsListing(bSimulcastAVC, iSpatialLayerNum) {
  m_iBasicNeededPpsNum = MAX_PPS_LIST_NUM;
}

// Listed PPSs refer to SPSs by identifier, so refilling SPS slots would change what those PPSs
// point to. Refusing makes GenerateNewSps return -1 once the list is full.
bool CRivuParametersetSpsPpsListing::MakeRoomForSps(bool) { return false; }

void CRivuParametersetSpsPpsListing::LoadPrevious(SExistingParasetList* pExistingParasetList, SSeqParamSet* pSpsArray,
                                                  SSubsetSeqParamSet* pSubsetArray, SPicParamSet* pPpsArray) {
  LoadPreviousSps(pExistingParasetList, pSpsArray, pSubsetArray);
  LoadPreviousPps(pExistingParasetList, pPpsArray);
}

// The array is remembered before the early return, so a first context without a previous list can
// still be exported later.
void CRivuParametersetSpsPpsListing::LoadPreviousPps(SExistingParasetList* pExistingParasetList,
                                                     SPicParamSet* pPpsArray) {
  m_pPpsArray = pPpsArray;
  if (pExistingParasetList == nullptr || pPpsArray == nullptr) return;
  m_uiListedPpsNum = std::min(pExistingParasetList->uiInUsePpsNum, MAX_PPS_LIST_NUM);
  for (uint32_t i = 0; i < m_uiListedPpsNum; ++i) pPpsArray[i] = pExistingParasetList->sPps[i];
}

// Searches the listed PPSs for an equal one and appends only when none is found; the slot argument
// is ignored. If the PPS cannot be built, the returned index lies past the needed count, which
// signals failure because the return type has no negative value.
uint32_t CRivuParametersetSpsPpsListing::InitPps(SSeqParamSet* pSps, SSubsetSeqParamSet* pSubsetSps, uint32_t,
                                                 bool bDeblockingFilterControlPresent, bool bUseSubsetSps,
                                                 bool bEntropyCodingModeFlag, SPicParamSet* pPpsArray) {
  m_pPpsArray = pPpsArray;
  SPicParamSet sNew;
  if (InitPicParamSet(&sNew, pSps, pSubsetSps, 0, bDeblockingFilterControlPresent, bUseSubsetSps,
                      bEntropyCodingModeFlag) != 0) {
    return GetNeededPpsNum();
  }
  uint32_t uiIdx = 0;
  while (uiIdx < m_uiListedPpsNum && !IsSamePps(pPpsArray[uiIdx], sNew)) ++uiIdx;
  if (uiIdx == m_uiListedPpsNum) {
    // No free identifier: an index past the array fails the set-up.
    if (!CheckPpsGenerating()) return GetNeededPpsNum();
    // The record was built with identifier 0, so it receives its real index before being stored.
    sNew.iPpsId = static_cast<int32_t>(uiIdx);
    pPpsArray[uiIdx] = sNew;
    ++m_uiListedPpsNum;
  }
  // The flag is set for a reused PPS as well as for a new one.
  SetUseSubsetFlag(uiIdx, bUseSubsetSps);
  return uiIdx;
}

// Spreads the listed PPSs over the whole identifier range so that successive IDR rounds can use
// different identifiers for the same content. With three listed, PPS 1 gets identifiers 1, 4 and 7
// in rounds 0, 1 and 2, and slots 4 and 7 are copies of slot 1. An empty list returns early, which
// also avoids a modulo by zero.
void CRivuParametersetSpsPpsListing::UpdatePpsList(SPicParamSet* pPpsArray, uint32_t* pPpsCount) {
  const uint32_t uiListed = m_uiListedPpsNum;
  if (pPpsArray == nullptr || uiListed == 0) return;
  for (uint32_t j = 0; j < uiListed; ++j) {
    for (uint32_t i = 0; i < MAX_PPS_LIST_NUM; ++i) {
      m_sParaSetOffset.iPpsIdList[j][i] = static_cast<int32_t>((i * uiListed + j) % MAX_PPS_LIST_NUM);
    }
  }
  // Sources are always below uiListed, so only listed originals are copied. The listed count
  // itself does not grow, and later searches ignore the copies.
  for (uint32_t k = uiListed; k < MAX_PPS_LIST_NUM; ++k) {
    pPpsArray[k] = pPpsArray[k % uiListed];
    pPpsArray[k].iPpsId = static_cast<int32_t>(k);
  }
  if (pPpsCount != nullptr) *pPpsCount = MAX_PPS_LIST_NUM;
}

// Looks up the table built by UpdatePpsList, which must have run first for the entries to be
// meaningful. An index or round outside the table gives back the index unchanged.
int32_t CRivuParametersetSpsPpsListing::GetCurrentPpsId(int32_t iPpsIdx, int32_t iIdrRound) {
  if (iPpsIdx < 0 || static_cast<uint32_t>(iPpsIdx) >= m_uiListedPpsNum || iIdrRound < 0 ||
      static_cast<uint32_t>(iIdrRound) >= MAX_PPS_LIST_NUM) {
    return iPpsIdx;
  }
  return m_sParaSetOffset.iPpsIdList[iPpsIdx][iIdrRound];
}

// The inherited version must run first, because it sets the PPS count of the list to 0 and would
// otherwise wipe out the one stored here.
void CRivuParametersetSpsPpsListing::OutputCurrentStructure(SParaSetOffset* pParaSetOffset,
                                                            SExistingParasetList* pExistingParasetList) {
  CRivuParametersetSpsListing::OutputCurrentStructure(pParaSetOffset, pExistingParasetList);
  if (pParaSetOffset != nullptr) pParaSetOffset->uiInUsePpsNum = m_uiListedPpsNum;
  if (pExistingParasetList == nullptr || m_pPpsArray == nullptr) return;
  pExistingParasetList->uiInUsePpsNum = m_uiListedPpsNum;
  for (uint32_t i = 0; i < m_uiListedPpsNum; ++i) pExistingParasetList->sPps[i] = m_pPpsArray[i];
}

// The caller owns the result. CONSTANT_ID and any unknown value both give the constant strategy,
// so the pointer is never null.
std::unique_ptr<IRivuParametersetStrategy> NewParametersetStrategy(int32_t eSpsPpsIdStrategy, bool bSimulcastAVC,
                                                                   int32_t iSpatialLayerNum) {
  switch (eSpsPpsIdStrategy) {
    case INCREASING_ID:
      return std::make_unique<CRivuParametersetIdIncreasing>(bSimulcastAVC, iSpatialLayerNum);
    case SPS_LISTING_ID:
      return std::make_unique<CRivuParametersetSpsListing>(bSimulcastAVC, iSpatialLayerNum);
    case SPS_LISTING_PPS_INCREASING_ID:
      return std::make_unique<CRivuParametersetSpsListingPpsIncreasing>(bSimulcastAVC, iSpatialLayerNum);
    case SPS_PPS_LISTING_ID:
      return std::make_unique<CRivuParametersetSpsPpsListing>(bSimulcastAVC, iSpatialLayerNum);
    default:
      return std::make_unique<CRivuParametersetIdConstant>(bSimulcastAVC, iSpatialLayerNum);
  }
}

}  // namespace RivuEnc
