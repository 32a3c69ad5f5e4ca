#include "h264enc/encoder/RivuFunctionList.h"

#include "h264enc/common/RivuCpu.h"
#include "h264enc/common/x86/x86_kernels.h"
#include "h264enc/encoder/RivuCabacWriter.h"

namespace RivuEnc {

namespace {

void InitGeneralFuncs(SGeneralFuncs* pFuncs, uint32_t uiCpuFlags) {
  pFuncs->pfSetMemZeroSize8 = &RivuCommon::RivuSetMemZero_c;
  pFuncs->pfSetMemZeroSize64Aligned16 = &RivuCommon::RivuSetMemZero_c;
  pFuncs->pfSetMemZeroSize64 = &RivuCommon::RivuSetMemZero_c;
#if defined(__x86_64__) || defined(__i386__)
  // The slots of the MMX extensions take SSE2 forms (every x86-64 processor
  // has both); with SSE2 the aligned slot takes the aligned stores.
  if (uiCpuFlags & RivuCommon::RIVU_CPU_MMXEXT) {
    pFuncs->pfSetMemZeroSize8 = &RivuCommon::RivuSetMemZeroSize8_sse2;
    pFuncs->pfSetMemZeroSize64Aligned16 = &RivuCommon::RivuSetMemZeroSize64_sse2;
    pFuncs->pfSetMemZeroSize64 = &RivuCommon::RivuSetMemZeroSize64_sse2;
  }
  if (uiCpuFlags & RivuCommon::RIVU_CPU_SSE2) {
    pFuncs->pfSetMemZeroSize64Aligned16 = &RivuCommon::RivuSetMemZeroSize64Aligned16_sse2;
  }
#else
  (void)uiCpuFlags;
#endif
}

}  // namespace

void RivuInitFunctionList(SRivuFuncPtrList* pFuncList, const SRivuSvcCodingParam* pParam, uint32_t uiCpuFlags) {
  InitGeneralFuncs(&pFuncList->sGeneral, uiCpuFlags);
  RivuExpandFuncsInit(&pFuncList->sExpandPic, uiCpuFlags);
  RivuInitIntraPredictors(pFuncList, uiCpuFlags);
  pFuncList->bScreenContent = pParam->iUsageType == SCREEN_CONTENT_REAL_TIME;
  RivuCommon::RivuInitSampleCostFuncs(pFuncList, uiCpuFlags);
  RivuInitBackgroundCheckFuncs(pFuncList, uiCpuFlags);
  // Static and scrolled macroblocks come from the screen analysis, which
  // runs with scene change detection.
  pFuncList->sScreenSkip.pfMdStaticScrollSkip =
      pFuncList->bScreenContent && pParam->bEnableSceneChangeDetect ? &RivuMdStaticScrollSkip : nullptr;
  RivuInitMdUpdateFuncs(pFuncList, uiCpuFlags);
  RivuInitMdUpdateSimdFuncs(pFuncList, uiCpuFlags);
  RivuInterpFuncsInit(&pFuncList->sMc, uiCpuFlags);
  RivuInitCavlcFuncs(pFuncList, uiCpuFlags);
  if (pParam->iEntropyCodingFlag != 0) RivuInitCabacFuncs(pFuncList);
  RivuInitEncodingDspFuncs(pFuncList, uiCpuFlags);
  RivuInitReconstructionFuncs(pFuncList, uiCpuFlags);
  RivuLoopFilterFuncsInit(&pFuncList->sDeblocking, uiCpuFlags);
  RivuClampNonZeroCountInit(&pFuncList->sNonZeroCount, uiCpuFlags);
  RivuInitInterNeighbourFuncs(pFuncList, pParam->bEnableBackgroundDetection);
  // Background macroblocks are decided only where camera analysis flags them.
  pFuncList->sBackgroundCheck.pfMdBackgroundDecision =
      pParam->bEnableBackgroundDetection ? &RivuMdBackgroundDecision : &RivuMdNoBackgroundDecision;
  // The rate control follows when its module is built.
  RivuInitScreenSearchFuncs(&pFuncList->sScreenSearch, pFuncList->bScreenContent);
  RivuInitSearchKernelFuncs(pFuncList, pFuncList->bScreenContent, uiCpuFlags);
}

}  // namespace RivuEnc
