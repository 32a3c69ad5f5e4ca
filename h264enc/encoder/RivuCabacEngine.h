#pragma once

// The binary arithmetic coder behind CABAC slice data. `uiLow` is a 64-bit
// register whose top `iLowBits` bits (above the 9-bit coding window) are
// output not yet written; shifts owed to `uiLow` gather in `iRenormCount` so
// that the common most-probable-symbol path touches neither memory nor
// `uiLow`. Output leaves in 6-byte chunks; a carry runs back into the bytes
// already written.

#include <cstdint>

namespace RivuEnc {

constexpr int32_t kCabacContextCount = 460;
// Contexts the encoder can code (frame macroblocks, 4x4 transform); the
// initialisation rows hold state 0 above them.
constexpr int32_t kCabacCodedContextCount = 276;
// Initialisation tables: 0 for I slices, 1 + cabac_init_idc for P slices.
// The encoder signals cabac_init_idc 0; the table of idc 1 is there too,
// that of idc 2 is not.
constexpr int32_t kCabacInitTableCount = 3;

// The standard's rangeTabLPS and state transitions.
extern const uint8_t kCabacRangeLps[64][4];
extern const uint8_t kCabacTransIdxLps[64];
extern const uint8_t kCabacTransIdxMps[64];

struct SCabacSliceState {
  uint64_t uiLow = 0;
  int32_t iLowBits = 9;
  int32_t iRenormCount = 0;
  uint32_t uiRange = 510;
  // pStateIdx * 2 + valMPS per context index.
  uint8_t uiStates[kCabacContextCount] = {};
  uint8_t* pBufStart = nullptr;
  uint8_t* pBufEnd = nullptr;  // one past the last usable byte
  uint8_t* pBufCur = nullptr;
  // Set when output would have passed pBufEnd: nothing is written past it,
  // and the stream is unusable.
  bool bOverflow = false;
};

// Opens the engine on [pBuf, pEnd) with the registers at their start values;
// the context states are left as they are.
void CabacEngineInit(SCabacSliceState* pEngine, uint8_t* pBuf, uint8_t* pEnd);
// Regular bin coded with context `iCtxIdx`.
void CabacEncodeDecision(SCabacSliceState* pEngine, int32_t iCtxIdx, int32_t iBin);
// Equiprobable bin.
void CabacEncodeBypass(SCabacSliceState* pEngine, int32_t iBin);
// Terminating bin (end_of_slice_flag, the I_PCM escape of mb_type).
void CabacEncodeTerminate(SCabacSliceState* pEngine, int32_t iBin);
// Exp-Golomb suffix of order `iK` of `uiValue`, in bypass bins.
void CabacEncodeUegSuffix(SCabacSliceState* pEngine, int32_t iK, uint32_t uiValue);
// Codes the terminating 1 with the stop bit and writes every remaining bit;
// the data ends byte aligned.
void CabacFlush(SCabacSliceState* pEngine);
inline uint8_t* CabacGetWritePosition(const SCabacSliceState* pEngine) { return pEngine->pBufCur; }
// Bits the data would take if flushed now (without the termination).
inline int64_t CabacBitPosition(const SCabacSliceState* pEngine) {
  return (pEngine->pBufCur - pEngine->pBufStart) * 8 + pEngine->iLowBits - 9;
}

// One mvd component: truncated-unary prefix (cut-off 9) on contexts
// `iCtxBase` + 0..6, the first chosen by the neighbours' |mvd| sum `iAbsSum`
// (below 3, up to 32, above 32), then the order-3 suffix and the sign.
void CabacWriteMvd(SCabacSliceState* pEngine, int32_t iCtxBase, int32_t iAbsSum, int32_t iMvd);
// coeff_abs_level_minus1 of a level of magnitude `iAbsLevel` (>= 1) and its
// sign, in a block of category `iCat` after `iNumGt1` levels above 1 and
// `iNumEq1` levels of 1: truncated-unary prefix (cut-off 14) from ctxIdx 227,
// order-0 suffix.
void CabacWriteLevel(SCabacSliceState* pEngine, int32_t iCat, int32_t iAbsLevel, bool bNegative, int32_t iNumGt1,
                     int32_t iNumEq1);

// Fills the process-wide initialisation table (every table, QP 0..51) on
// the first call; later calls return at once.
void CabacBuildContextTable();
// The 460 initial states of table `iTable` at slice QP `iQp` (0..51).
const uint8_t* CabacContextRow(int32_t iTable, int32_t iQp);
// State (pStateIdx * 2 + valMPS) of the standard's initialisation from the
// pair (m, n) at QP `iQp`.
uint8_t CabacInitState(int32_t iM, int32_t iN, int32_t iQp);
// The (m, n) pair behind an entry, for checks.
void CabacInitContextMn(int32_t iTable, int32_t iCtxIdx, int32_t* pM, int32_t* pN);

}  // namespace RivuEnc
