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

void AIModule::enableVideoInputAbnormalCheck(bool enable) { (void)enable; }
void AIModule::initFaceDetectModel(uint8_t* a, int32_t aLen, uint8_t* b, int32_t bLen, uint8_t* c, int32_t cLen) { (void)a; (void)aLen; (void)b; (void)bLen; (void)c; (void)cLen; }
void AIModule::enableFD(bool enable) { (void)enable; }
void AIModule::enableLocalFD(bool enable) { (void)enable; }
void AIModule::silenceSign(bool enable) { (void)enable; }
void AIModule::setAIModuleConfig(uint32_t config, KZME::IAIVideoProcChainCallbacks* callbacks) { (void)config; (void)callbacks; }

}  // namespace KZSERVICE
