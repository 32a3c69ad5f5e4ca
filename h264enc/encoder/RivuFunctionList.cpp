#include "h264enc/encoder/RivuFunctionList.h"

namespace RivuEnc {

namespace {

void InitGeneralFuncs(SGeneralFuncs* pFuncs, uint32_t) {
  // This build has no SIMD variant of the zero fills: the portable fill
  // serves every flag word.
  pFuncs->pfSetMemZeroSize8 = &RivuCommon::RivuSetMemZero_c;
  pFuncs->pfSetMemZeroSize64Aligned16 = &RivuCommon::RivuSetMemZero_c;
  pFuncs->pfSetMemZeroSize64 = &RivuCommon::RivuSetMemZero_c;
}

}  // namespace

void RivuInitFunctionList(SRivuFuncPtrList* pFuncList, const SRivuSvcCodingParam* pParam, uint32_t uiCpuFlags) {
  InitGeneralFuncs(&pFuncList->sGeneral, uiCpuFlags);
  pFuncList->bScreenContent = pParam->iUsageType == SCREEN_CONTENT_REAL_TIME;
  // The other groups follow here in table order (border expansion, intra
  // prediction, motion search, block costs, background hooks, screen skip,
  // decision updates, motion compensation, CAVLC, encoding DSP,
  // reconstruction, deblocking, non-zero-count clamp, neighbour cache,
  // rate control) as their modules are built.
}

}  // namespace RivuEnc
