/*
 * Lets one camera picture through per start(last) and relays the stage's two reports to the
 * service callbacks. start clears _frameTaken, which arms the chain; the first acceptable frame
 * sets it again, and later frames are dropped until the next start. pause only ends the
 * registration with the sink, while stop also stops the stage.
 */
#include "media_engine/src/AI/AISilenceSignProcChain.h"

#include "kzplat/src/Log.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/src/AI/AIFaceDetectProcChain.h"

namespace KZAI {

namespace {

const char* const silenceSignChainLogTag = "AI";

}  // namespace

AISilenceSignProcChain::AISilenceSignProcChain(const KZME::AIFaceTrackParam& param,
                                               KZME::IAIVideoProcChainCallbacks* callbacks)
    : _callbacks(callbacks), _sink(KZME::getVideoCaptureSink(0, 0)), _param(param) {
  _processor = std::make_unique<AISilenceSignProcessor>("AISilenceSign", _param.extraText);
  _processor->setCallback(this);
}

AISilenceSignProcChain::~AISilenceSignProcChain() {
  // onPutData uses _processor, so the chain leaves the sink before the stage is freed.
  pause();
  _processor.reset();
}

bool AISilenceSignProcChain::start(bool last) {
  KZPLAT::log(silenceSignChainLogTag, KZPLAT::kLogInfo, "AISilenceSignProcChain::start %d %d", _registered ? 1 : 0,
              _frameTaken.load() ? 1 : 0);
  // A chain still registered from an earlier start can receive a frame as soon as the flag clears,
  // so the stage has to be running before that.
  _processor->start();
  // `last` first: the frame that the cleared flag lets through reads it.
  _last.store(last);
  _frameTaken.store(false);
  if (!_registered) {
    _registered =
        aiChainRegister(_sink, _sourceId, this, uint32_t(_param.width), uint32_t(_param.height), _param.frameRate);
  }
  return true;
}

bool AISilenceSignProcChain::pause() {
  KZPLAT::log(silenceSignChainLogTag, KZPLAT::kLogInfo, "AISilenceSignProcChain::pause %d", _registered ? 1 : 0);
  if (_registered) {
    if (_sink != nullptr) _sink->unregisterHandler(_sourceId);
    _registered = false;
  }
  return true;
}

bool AISilenceSignProcChain::stop() {
  KZPLAT::log(silenceSignChainLogTag, KZPLAT::kLogInfo, "AISilenceSignProcChain::stop %d", _registered ? 1 : 0);
  pause();
  _processor->stop();
  return true;
}

void AISilenceSignProcChain::onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) {
  // Checked before the exchange, so that a rejected frame does not use up the one photo this start
  // allows.
  if (!aiChainFrameAcceptable(sourceId, _sourceId, sample)) return;
  // One exchange: of two frames racing a start, exactly one passes.
  if (_frameTaken.exchange(true)) return;
  _processor->setLast(_last.load());
  _processor->putData(sample, _sourceId);
}

void AISilenceSignProcChain::onPhotoTaken() {
  if (_callbacks != nullptr) _callbacks->onSilenceSignPhotoTaken();
}

void AISilenceSignProcChain::onSilenceSignResult(const KZSERVICE::AI_SilenceSignResult& result) {
  if (_callbacks != nullptr) _callbacks->onSilenceSignResult(result);
}

}  // namespace KZAI
