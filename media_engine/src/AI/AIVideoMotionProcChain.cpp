#include "media_engine/src/AI/AIVideoMotionProcChain.h"

namespace KZAI {

AIVideoMotionProcChain::AIVideoMotionProcChain(const KZME::AIVideoMotionParam& param, KZME::IAIVideoProcChainCallbacks* callbacks) : _param(param) {}

AIVideoMotionProcChain::~AIVideoMotionProcChain() = default;

}  // namespace KZAI
