#include "media_engine/src/AI/AIFaceTrackProcChain.h"

namespace KZAI {

AIFaceTrackProcChain::AIFaceTrackProcChain(const KZME::AIFaceTrackParam& param, KZME::IAIVideoProcChainCallbacks* callbacks) : _param(param) {}

AIFaceTrackProcChain::~AIFaceTrackProcChain() = default;

}  // namespace KZAI
