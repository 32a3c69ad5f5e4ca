#pragma once

// Which identifiers the parameter sets carry over time: constant, increased
// at every parameter-set write, or (listing kinds) reused for equal sets.

#include <cstdint>
#include <memory>

#include "h264enc/encoder/RivuEncoderDefs.h"
#include "h264enc/encoder/RivuParameterSets.h"

namespace RivuEnc {

enum EParasetKind { PARASET_TYPE_SPS = 0, PARASET_TYPE_SUBSETSPS = 1, PARASET_TYPE_PPS = 2, PARASET_TYPE_NUM = 3 };

// Basic numbers of parameter sets per kind of strategy.
constexpr uint32_t MAX_SPS_LIST_NUM = MAX_SPS_COUNT;
constexpr uint32_t MAX_PPS_LIST_NUM = MAX_PPS_COUNT;

// Identifier bookkeeping of one kind of parameter set.
struct SParaSetOffsetVariable {
  // Added to the identifier of the set in each slot.
  int32_t iParaSetIdDelta[MAX_SPATIAL_LAYER_NUM] = {};
  bool bUsedParaSetIdInBs[MAX_PPS_COUNT] = {};
  uint32_t uiNextParaSetIdToUseInBs = 0;
};

// Everything that carries identifiers across a re-initialisation.
struct SParaSetOffset {
  SParaSetOffsetVariable sParaSetOffsetVariable[PARASET_TYPE_NUM];
  // Per PPS slot: it refers to a subset SPS.
  bool bPpsIdMappingIntoSubsetsps[MAX_SPATIAL_LAYER_NUM] = {};
  // SPS-PPS listing: identifier of listed PPS j in IDR round i, [j][i].
  int32_t iPpsIdList[MAX_PPS_COUNT][MAX_PPS_COUNT] = {};
  uint32_t uiInUseSpsNum = 0;
  uint32_t uiInUseSubsetSpsNum = 0;
  uint32_t uiInUsePpsNum = 0;
};

// The parameter sets a listing strategy hands from one context to the next.
struct SExistingParasetList {
  SSeqParamSet sSps[MAX_SPS_COUNT];
  SSubsetSeqParamSet sSubsetSps[MAX_SPS_COUNT];
  SPicParamSet sPps[MAX_PPS_COUNT];
  uint32_t uiInUseSpsNum = 0;
  uint32_t uiInUseSubsetSpsNum = 0;
  uint32_t uiInUsePpsNum = 0;
};

// Owned by the encoder context; used on the encoder's caller thread only.
class IRivuParametersetStrategy {
 public:
  virtual ~IRivuParametersetStrategy() = default;

  virtual int32_t GetPpsIdOffset(int32_t iPpsId) = 0;
  virtual int32_t GetSpsIdOffset(int32_t iPpsId, int32_t iSpsId) = 0;
  // Null for an unknown kind.
  virtual SParaSetOffsetVariable* GetParaSetOffsetVariable(int32_t iKind) = 0;
  virtual uint32_t GetAllNeededParasetNum() = 0;
  virtual uint32_t GetNeededSpsNum() = 0;
  virtual uint32_t GetNeededSubsetSpsNum() = 0;
  virtual uint32_t GetNeededPpsNum() = 0;
  virtual void LoadPrevious(SExistingParasetList* pExistingParasetList, SSeqParamSet* pSpsArray,
                            SSubsetSeqParamSet* pSubsetArray, SPicParamSet* pPpsArray) = 0;
  // Called at every write of a parameter set with identifier `uiId`.
  virtual void Update(uint32_t uiId, int32_t iParasetKind) = 0;
  virtual void UpdatePpsList(SPicParamSet* pPpsArray, uint32_t* pPpsCount) = 0;
  // False when the strategy cannot serve `pParam` (it is then changed to
  // CONSTANT_ID).
  virtual bool CheckParamCompatibility(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam) = 0;
  // Fills an SPS slot (index `iSpsIdx`) for layer `iLayer`; returns the slot
  // index used, negative when none is left.
  virtual int32_t GenerateNewSps(SRivuSvcCodingParam* pParam, bool bUseSubsetSps, int32_t iLayer,
                                 int32_t iLayerCount, int32_t iSpsIdx, SSeqParamSet* pSpsArray,
                                 SSubsetSeqParamSet* pSubsetArray, bool bBaseLayer) = 0;
  // Fills PPS slot `uiPpsIdx` referring to the given SPS; returns the PPS
  // index used.
  virtual uint32_t InitPps(SSeqParamSet* pSps, SSubsetSeqParamSet* pSubsetSps, uint32_t uiPpsIdx,
                           bool bDeblockingFilterControlPresent, bool bUseSubsetSps, bool bEntropyCodingModeFlag,
                           SPicParamSet* pPpsArray) = 0;
  virtual void SetUseSubsetFlag(uint32_t uiPpsId, bool bUseSubsetSps) = 0;
  virtual void UpdateParaSetNum(uint32_t uiSpsNum, uint32_t uiSubsetSpsNum, uint32_t uiPpsNum) = 0;
  // Identifier of PPS `iPpsIdx` in IDR round `iIdrRound`.
  virtual int32_t GetCurrentPpsId(int32_t iPpsIdx, int32_t iIdrRound) = 0;
  virtual void OutputCurrentStructure(SParaSetOffset* pParaSetOffset, SExistingParasetList* pExistingParasetList) = 0;
  virtual void LoadPreviousStructure(const SParaSetOffset* pParaSetOffset,
                                     const SExistingParasetList* pExistingParasetList) = 0;
  virtual SParaSetOffsetVariable* GetSpsPpsOffsetList(int32_t iKind) = 0;
  virtual void LoadPreviousSps(SExistingParasetList* pExistingParasetList, SSeqParamSet* pSpsArray,
                               SSubsetSeqParamSet* pSubsetArray) = 0;
  virtual void LoadPreviousPps(SExistingParasetList* pExistingParasetList, SPicParamSet* pPpsArray) = 0;
  virtual bool CheckPpsGenerating() = 0;
  virtual void SpsReset(bool bResetSubset) = 0;
};

// Identifiers are the slot indices in every IDR period.
class CRivuParametersetIdConstant : public IRivuParametersetStrategy {
 public:
  CRivuParametersetIdConstant(bool bSimulcastAVC, int32_t iSpatialLayerNum);

  int32_t GetPpsIdOffset(int32_t iPpsId) override;
  int32_t GetSpsIdOffset(int32_t iPpsId, int32_t iSpsId) override;
  SParaSetOffsetVariable* GetParaSetOffsetVariable(int32_t iKind) override;
  uint32_t GetAllNeededParasetNum() override;
  uint32_t GetNeededSpsNum() override;
  uint32_t GetNeededSubsetSpsNum() override;
  uint32_t GetNeededPpsNum() override;
  void LoadPrevious(SExistingParasetList*, SSeqParamSet*, SSubsetSeqParamSet*, SPicParamSet*) override {}
  void Update(uint32_t uiId, int32_t iParasetKind) override;
  void UpdatePpsList(SPicParamSet*, uint32_t*) override {}
  bool CheckParamCompatibility(SRivuLogSink*, SRivuSvcCodingParam*) override { return true; }
  int32_t GenerateNewSps(SRivuSvcCodingParam* pParam, bool bUseSubsetSps, int32_t iLayer, int32_t iLayerCount,
                         int32_t iSpsIdx, SSeqParamSet* pSpsArray, SSubsetSeqParamSet* pSubsetArray,
                         bool bBaseLayer) override;
  uint32_t InitPps(SSeqParamSet* pSps, SSubsetSeqParamSet* pSubsetSps, uint32_t uiPpsIdx,
                   bool bDeblockingFilterControlPresent, bool bUseSubsetSps, bool bEntropyCodingModeFlag,
                   SPicParamSet* pPpsArray) override;
  void SetUseSubsetFlag(uint32_t uiPpsId, bool bUseSubsetSps) override;
  void UpdateParaSetNum(uint32_t, uint32_t, uint32_t) override {}
  int32_t GetCurrentPpsId(int32_t iPpsIdx, int32_t) override { return iPpsIdx; }
  void OutputCurrentStructure(SParaSetOffset* pParaSetOffset, SExistingParasetList*) override;
  void LoadPreviousStructure(const SParaSetOffset* pParaSetOffset, const SExistingParasetList*) override;
  SParaSetOffsetVariable* GetSpsPpsOffsetList(int32_t) override { return nullptr; }
  void LoadPreviousSps(SExistingParasetList*, SSeqParamSet*, SSubsetSeqParamSet*) override {}
  void LoadPreviousPps(SExistingParasetList*, SPicParamSet*) override {}
  bool CheckPpsGenerating() override { return true; }
  void SpsReset(bool) override {}

 protected:
  void ClearOffsets();

  SParaSetOffset m_sParaSetOffset;
  bool m_bSimulcastAVC;
  int32_t m_iSpatialLayerNum;
  uint32_t m_iBasicNeededSpsNum = 1;
  uint32_t m_iBasicNeededPpsNum;
  uint32_t m_iNeededSpsNum = 0;
  uint32_t m_iNeededSubsetSpsNum = 0;
  uint32_t m_iNeededPpsNum = 0;
};

// Every parameter-set write hands out the next identifier of its kind:
// SPS and subset SPS cycle through 0..31, PPS through 0..56.
class CRivuParametersetIdIncreasing : public CRivuParametersetIdConstant {
 public:
  using CRivuParametersetIdConstant::CRivuParametersetIdConstant;

  int32_t GetPpsIdOffset(int32_t iPpsId) override;
  int32_t GetSpsIdOffset(int32_t iPpsId, int32_t iSpsId) override;
  void Update(uint32_t uiId, int32_t iParasetKind) override;
};

// An SPS (or subset SPS) is created only when no listed one is equal; new
// ones take the next identifier 0..31, and a full list starts over at 0.
// PPS identifiers are the slot indices. Accepts one spatial layer or
// simulcast only.
class CRivuParametersetSpsListing : public CRivuParametersetIdConstant {
 public:
  CRivuParametersetSpsListing(bool bSimulcastAVC, int32_t iSpatialLayerNum);

  uint32_t GetNeededSubsetSpsNum() override;
  void LoadPrevious(SExistingParasetList* pExistingParasetList, SSeqParamSet* pSpsArray,
                    SSubsetSeqParamSet* pSubsetArray, SPicParamSet* pPpsArray) override;
  bool CheckParamCompatibility(SRivuLogSink* pLogSink, SRivuSvcCodingParam* pParam) override;
  int32_t GenerateNewSps(SRivuSvcCodingParam* pParam, bool bUseSubsetSps, int32_t iLayer, int32_t iLayerCount,
                         int32_t iSpsIdx, SSeqParamSet* pSpsArray, SSubsetSeqParamSet* pSubsetArray,
                         bool bBaseLayer) override;
  uint32_t InitPps(SSeqParamSet* pSps, SSubsetSeqParamSet* pSubsetSps, uint32_t uiPpsIdx,
                   bool bDeblockingFilterControlPresent, bool bUseSubsetSps, bool bEntropyCodingModeFlag,
                   SPicParamSet* pPpsArray) override;
  void OutputCurrentStructure(SParaSetOffset* pParaSetOffset, SExistingParasetList* pExistingParasetList) override;
  void LoadPreviousStructure(const SParaSetOffset* pParaSetOffset,
                             const SExistingParasetList* pExistingParasetList) override;
  SParaSetOffsetVariable* GetSpsPpsOffsetList(int32_t iKind) override { return GetParaSetOffsetVariable(iKind); }
  void LoadPreviousSps(SExistingParasetList* pExistingParasetList, SSeqParamSet* pSpsArray,
                       SSubsetSeqParamSet* pSubsetArray) override;
  void SpsReset(bool bResetSubset) override;

  uint32_t ListedSpsNum() const { return m_uiListedSpsNum; }
  uint32_t ListedSubsetSpsNum() const { return m_uiListedSubsetSpsNum; }

 protected:
  // Full list: SPS listing starts over; SPS-PPS listing refuses (false).
  virtual bool MakeRoomForSps(bool bUseSubsetSps);

  SSeqParamSet* m_pSpsArray = nullptr;
  SSubsetSeqParamSet* m_pSubsetArray = nullptr;
  SPicParamSet* m_pPpsArray = nullptr;
  uint32_t m_uiListedSpsNum = 0;
  uint32_t m_uiListedSubsetSpsNum = 0;
};

// SPS as SPS listing, PPS identifiers as the increasing strategy.
class CRivuParametersetSpsListingPpsIncreasing : public CRivuParametersetSpsListing {
 public:
  using CRivuParametersetSpsListing::CRivuParametersetSpsListing;

  int32_t GetPpsIdOffset(int32_t iPpsId) override;
  void Update(uint32_t uiId, int32_t iParasetKind) override;
};

// SPS as SPS listing except that a full list fails; PPS listed as well, and
// each IDR round takes another identifier for each listed PPS, so all 57
// identifiers are in use before one repeats.
class CRivuParametersetSpsPpsListing : public CRivuParametersetSpsListing {
 public:
  CRivuParametersetSpsPpsListing(bool bSimulcastAVC, int32_t iSpatialLayerNum);

  void LoadPrevious(SExistingParasetList* pExistingParasetList, SSeqParamSet* pSpsArray,
                    SSubsetSeqParamSet* pSubsetArray, SPicParamSet* pPpsArray) override;
  void UpdatePpsList(SPicParamSet* pPpsArray, uint32_t* pPpsCount) override;
  uint32_t InitPps(SSeqParamSet* pSps, SSubsetSeqParamSet* pSubsetSps, uint32_t uiPpsIdx,
                   bool bDeblockingFilterControlPresent, bool bUseSubsetSps, bool bEntropyCodingModeFlag,
                   SPicParamSet* pPpsArray) override;
  int32_t GetCurrentPpsId(int32_t iPpsIdx, int32_t iIdrRound) override;
  void OutputCurrentStructure(SParaSetOffset* pParaSetOffset, SExistingParasetList* pExistingParasetList) override;
  void LoadPreviousPps(SExistingParasetList* pExistingParasetList, SPicParamSet* pPpsArray) override;
  bool CheckPpsGenerating() override { return m_uiListedPpsNum < MAX_PPS_LIST_NUM; }

  uint32_t ListedPpsNum() const { return m_uiListedPpsNum; }

 protected:
  bool MakeRoomForSps(bool bUseSubsetSps) override;

  // PPS created from parameters; the copies UpdatePpsList adds are not listed.
  uint32_t m_uiListedPpsNum = 0;
};

// The strategy for `eSpsPpsIdStrategy`: CONSTANT_ID for unknown values.
std::unique_ptr<IRivuParametersetStrategy> NewParametersetStrategy(int32_t eSpsPpsIdStrategy, bool bSimulcastAVC,
                                                                   int32_t iSpatialLayerNum);

}  // namespace RivuEnc
