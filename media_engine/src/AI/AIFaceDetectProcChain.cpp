#include "media_engine/src/AI/AIFaceDetectProcChain.h"

namespace KZAI {

AIFaceDetectProcChain::AIFaceDetectProcChain(const KZME::AIFaceDetectParam& param, KZME::IAIVideoProcChainCallbacks* callbacks) : _param(param) {}

AIFaceDetectProcChain::~AIFaceDetectProcChain() = default;

}  // namespace KZAI
