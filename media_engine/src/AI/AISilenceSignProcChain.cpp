#include "media_engine/src/AI/AISilenceSignProcChain.h"

namespace KZAI {

AISilenceSignProcChain::AISilenceSignProcChain(const KZME::AIFaceTrackParam& param, KZME::IAIVideoProcChainCallbacks* callbacks) : _param(param) {}

AISilenceSignProcChain::~AISilenceSignProcChain() = default;

}  // namespace KZAI
