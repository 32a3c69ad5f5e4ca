#include "h264enc/encoder/RivuParametersetStrategy.h"

namespace RivuEnc {

namespace {

bool SlotInRange(int32_t iId) { return iId >= 0 && iId < MAX_SPATIAL_LAYER_NUM; }

}  // namespace

CRivuParametersetIdConstant::CRivuParametersetIdConstant(bool bSimulcastAVC, int32_t iSpatialLayerNum)
    : m_bSimulcastAVC(bSimulcastAVC),
      m_iSpatialLayerNum(iSpatialLayerNum),
      m_iBasicNeededPpsNum(static_cast<uint32_t>(iSpatialLayerNum) + 1) {}

int32_t CRivuParametersetIdConstant::GetPpsIdOffset(int32_t) { return 0; }

int32_t CRivuParametersetIdConstant::GetSpsIdOffset(int32_t, int32_t) { return 0; }

SParaSetOffsetVariable* CRivuParametersetIdConstant::GetParaSetOffsetVariable(int32_t iKind) {
  if (iKind < 0 || iKind >= PARASET_TYPE_NUM) return nullptr;
  return &m_sParaSetOffset.sParaSetOffsetVariable[iKind];
}

uint32_t CRivuParametersetIdConstant::GetAllNeededParasetNum() {
  return GetNeededSpsNum() + GetNeededSubsetSpsNum() + GetNeededPpsNum();
}

uint32_t CRivuParametersetIdConstant::GetNeededSpsNum() {
  if (m_iNeededSpsNum == 0) {
    m_iNeededSpsNum = m_iBasicNeededSpsNum * (m_bSimulcastAVC ? static_cast<uint32_t>(m_iSpatialLayerNum) : 1);
  }
  return m_iNeededSpsNum;
}

uint32_t CRivuParametersetIdConstant::GetNeededSubsetSpsNum() {
  if (m_iNeededSubsetSpsNum == 0) {
    m_iNeededSubsetSpsNum = m_bSimulcastAVC ? 0 : static_cast<uint32_t>(m_iSpatialLayerNum - 1);
  }
  return m_iNeededSubsetSpsNum;
}

uint32_t CRivuParametersetIdConstant::GetNeededPpsNum() {
  if (m_iNeededPpsNum == 0) {
    m_iNeededPpsNum = m_iBasicNeededPpsNum * (m_bSimulcastAVC ? static_cast<uint32_t>(m_iSpatialLayerNum) : 1);
  }
  return m_iNeededPpsNum;
}

void CRivuParametersetIdConstant::ClearOffsets() {
  for (SParaSetOffsetVariable& sKind : m_sParaSetOffset.sParaSetOffsetVariable) {
    for (int32_t& iDelta : sKind.iParaSetIdDelta) iDelta = 0;
  }
}

void CRivuParametersetIdConstant::Update(uint32_t, int32_t) { ClearOffsets(); }

int32_t CRivuParametersetIdConstant::GenerateNewSps(SRivuSvcCodingParam* pParam, bool bUseSubsetSps, int32_t iLayer,
                                                    int32_t iLayerCount, int32_t iSpsIdx, SSeqParamSet* pSpsArray,
                                                    SSubsetSeqParamSet* pSubsetArray, bool bBaseLayer) {
  if (iSpsIdx < 0) return -1;
  GenerateSeqParamSet(pParam, bUseSubsetSps, iLayer, iLayerCount, iSpsIdx, pSpsArray, pSubsetArray, bBaseLayer);
  return iSpsIdx;
}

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

int32_t CRivuParametersetIdIncreasing::GetSpsIdOffset(int32_t iPpsId, int32_t iSpsId) {
  if (!SlotInRange(iPpsId) || !SlotInRange(iSpsId)) return 0;
  const int32_t iKind =
      m_sParaSetOffset.bPpsIdMappingIntoSubsetsps[iPpsId] ? PARASET_TYPE_SUBSETSPS : PARASET_TYPE_SPS;
  return m_sParaSetOffset.sParaSetOffsetVariable[iKind].iParaSetIdDelta[iSpsId];
}

void CRivuParametersetIdIncreasing::Update(uint32_t uiId, int32_t iParasetKind) {
  if (iParasetKind < 0 || iParasetKind >= PARASET_TYPE_NUM || !SlotInRange(static_cast<int32_t>(uiId))) return;
  SParaSetOffsetVariable& sKind = m_sParaSetOffset.sParaSetOffsetVariable[iParasetKind];
  const uint32_t uiLimit = iParasetKind == PARASET_TYPE_PPS ? MAX_PPS_LIST_NUM : MAX_SPS_LIST_NUM;
  const uint32_t uiNext = sKind.uiNextParaSetIdToUseInBs % uiLimit;
  sKind.iParaSetIdDelta[uiId] = static_cast<int32_t>(uiNext) - static_cast<int32_t>(uiId);
  sKind.bUsedParaSetIdInBs[uiNext] = true;
  sKind.uiNextParaSetIdToUseInBs = uiNext + 1 < uiLimit ? uiNext + 1 : 0;
}

std::unique_ptr<IRivuParametersetStrategy> NewParametersetStrategy(int32_t eSpsPpsIdStrategy, bool bSimulcastAVC,
                                                                   int32_t iSpatialLayerNum) {
  switch (eSpsPpsIdStrategy) {
    case INCREASING_ID:
      return std::make_unique<CRivuParametersetIdIncreasing>(bSimulcastAVC, iSpatialLayerNum);
    case SPS_LISTING_ID:
    case SPS_LISTING_PPS_INCREASING_ID:
    case SPS_PPS_LISTING_ID:
      return nullptr;
    default:
      return std::make_unique<CRivuParametersetIdConstant>(bSimulcastAVC, iSpatialLayerNum);
  }
}

}  // namespace RivuEnc
