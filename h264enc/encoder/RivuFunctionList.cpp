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
  // Border expansion is filled here when its module is built.
  RivuInitIntraPredictors(pFuncList, uiCpuFlags);
  pFuncList->bScreenContent = pParam->iUsageType == SCREEN_CONTENT_REAL_TIME;
  RivuCommon::RivuInitSampleCostFuncs(pFuncList, uiCpuFlags);
  RivuInitBackgroundCheckFuncs(pFuncList, uiCpuFlags);
  // Screen skip is filled here when its module is built.
  RivuInitMdUpdateFuncs(pFuncList, uiCpuFlags);
  // Motion compensation is filled here when its module is built.
  RivuInitCavlcFuncs(pFuncList, uiCpuFlags);
  RivuInitEncodingDspFuncs(pFuncList, uiCpuFlags);
  RivuInitReconstructionFuncs(pFuncList, uiCpuFlags);
  // Deblocking, the non-zero-count clamp, the neighbour cache and rate
  // control follow when their modules are built.
}

}  // namespace RivuEnc
