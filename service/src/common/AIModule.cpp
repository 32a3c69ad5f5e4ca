#include "service/src/common/AIModule.h"

namespace KZSERVICE {

AIModule::AIModule(KZMessageProcessor* processor, KZME::IAIVideoProcChainCallbacks* callbacks)
    : _processor(processor), _callbacks(callbacks) {}

AIModule::~AIModule() = default;

void AIModule::enterCallMode() {}
void AIModule::exitCallMode() {}
void AIModule::skipFD(bool skip) { (void)skip; }
void AIModule::onSliceSignPhotoTaken() {}
void AIModule::stopSilenceSign() {}

}  // namespace KZSERVICE
