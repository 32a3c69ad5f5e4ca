#pragma once

// The table of processing routines of one encoder context, filled once at
// creation: the portable routine in every slot, then each SIMD variant whose
// CPU flag is set over it, in increasing order of capability.

#include <cstdint>

#include "h264enc/common/RivuGeneralKernels.h"
#include "h264enc/common/RivuSampleCost.h"
#include "h264enc/encoder/RivuCavlcWriter.h"
#include "h264enc/encoder/RivuDeblocking.h"
#include "h264enc/encoder/RivuEncodingDsp.h"
#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/encoder/RivuExpandPicture.h"
#include "h264enc/encoder/RivuIntraPrediction.h"
#include "h264enc/encoder/RivuModeDecision.h"
#include "h264enc/encoder/RivuMotionCompensation.h"
#include "h264enc/encoder/RivuRateControl.h"
#include "h264enc/encoder/RivuScreenSearch.h"
#include "h264enc/encoder/RivuSearchKernels.h"

namespace RivuEnc {

struct SGeneralFuncs {
  RivuCommon::PSetMemZeroFunc pfSetMemZeroSize8 = nullptr;            // size a multiple of 8
  RivuCommon::PSetMemZeroFunc pfSetMemZeroSize64Aligned16 = nullptr;  // multiple of 64, 16-byte aligned
  RivuCommon::PSetMemZeroFunc pfSetMemZeroSize64 = nullptr;           // multiple of 64
};

// Groups in fill order. Each group's slots are declared by the module that
// owns its routines, when that module is built; until then the group is
// empty and its fill step does nothing.
// Motion-search slots chosen per picture: the search method of each block
// size, and the SATD step after the whole-sample search (null in the fast
// pictures, which decide by SAD).
struct SMotionSearchFuncs {
  PSearchMethodFunc pfSearchMethod[RivuCommon::BLOCK_SIZE_ALL] = {};
  PFinalSatdFunc pfCalculateSatd = nullptr;
  // By the 8x8 block's static kind (moving, static, scrolled); null:
  // moving.
  PStaticKindSearchFunc pfStaticKindSearch[3] = {};
};
using RivuCommon::SSampleCostFuncs;
// The static/scroll skip decision of screen content; null answers no.
struct SScreenSkipFuncs {
  PMdDecisionFunc pfMdStaticScrollSkip = nullptr;
};
using SMcFuncs = SInterpFuncs;
struct SInterNeighbourFuncs {
  PFillInterNeighbourFunc pfFillInterNeighbourCache = nullptr;
};

struct SRivuFuncPtrList {
  SGeneralFuncs sGeneral;
  SExpandPicFuncs sExpandPic;
  SIntraPredFuncs sIntraPred;
  SMotionSearchFuncs sMotionSearch;
  bool bScreenContent = false;
  SFeatureKernelFuncs sFeatureKernels;  // screen content only
  SSampleCostFuncs sSampleCost;
  SBackgroundCheckFuncs sBackgroundCheck;
  SScreenSkipFuncs sScreenSkip;
  SMdUpdateFuncs sMdUpdate;
  SMcFuncs sMc;
  SCavlcFuncs sCavlc;
  SEncodingDspFuncs sEncodingDsp;
  SReconstructionFuncs sReconstruction;
  SDeblockingFuncs sDeblocking;
  SNonZeroCountFuncs sNonZeroCount;
  SInterNeighbourFuncs sInterNeighbour;
  SRateControlFuncs sRateControl;
  SMdDecisionFuncs sMd;  // chosen per picture
  SScreenSearchFuncs sScreenSearch;  // line searches and the scroll check
};

// Fills every group of `pFuncList` for the coding parameters and the CPU
// flag word.
void RivuInitFunctionList(SRivuFuncPtrList* pFuncList, const SRivuSvcCodingParam* pParam, uint32_t uiCpuFlags);

}  // namespace RivuEnc
