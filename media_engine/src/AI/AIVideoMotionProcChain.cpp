/*
 * Paces camera frames, scales them and has them examined for motion and input faults. onPutData
 * thins the sink's frames to kAnalysisFrameRate and feeds _resampler, whose downstream is
 * _motionProcessor; the findings come back through the callback methods and go on to the service,
 * with the motion decision also given to _autoExposure. start brings the stages up before
 * registering with the sink, and stop unregisters before taking them down, so frames arrive only
 * while the stages run.
 */
#include "media_engine/src/AI/AIVideoMotionProcChain.h"

#include <cstdint>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/src/AI/AIFaceDetectProcChain.h"

namespace KZAI {

namespace {

const char* const motionChainLogTag = "AI";

}  // namespace

AIVideoMotionProcChain::AIVideoMotionProcChain(const KZME::AIVideoMotionParam& param,
                                               KZME::IAIVideoProcChainCallbacks* callbacks)
    : _callbacks(callbacks), _sink(KZME::getVideoCaptureSink(0, 0)), _param(param) {
  KZPLAT_ASSERT(callbacks != nullptr);
  _rateController.setTargetFrameRate(kAnalysisFrameRate);
  _param.print();
  KZME::VideoResampleProcessorParam resample;
  resample.crop = true;
  resample.arbitraryResolution = false;
  resample.width = _param.width;
  resample.height = _param.height;
  _resampler = std::make_unique<KZVF::VideoResampleProcessor>(resample, kResamplerName);
  _autoExposure =
      std::make_unique<AIAutoExploure>(std::make_unique<KZME::AIAutoExploureProcessorParam>(), "AIAutoExp");
  auto motionParam = std::make_unique<KZME::AIMotionDetectionProcessorParam>();
  // Fractions are cut off and rates below 1 become 1, since the stage must not be given 0: 5.9
  // gives 5 and 0.5 gives 1.
  motionParam->frameRate = _param.frameRate >= 1.0f ? uint32_t(_param.frameRate) : 1u;
  _motionProcessor = std::make_unique<AIMotionDetectionProcessor>(std::move(motionParam));
  // Wired once: a restart must not attach the stage a second time.
  _motionProcessor->setCallback(this);
  _resampler->addDownstream(_motionProcessor.get());
}

AIVideoMotionProcChain::~AIVideoMotionProcChain() {
  // The source of frames goes first, then the stages stop. The motion stage is detached while both
  // stages still exist, as the resampler refers to it, and _autoExposure is freed only once the
  // motion stage, which reaches it through onMotionResult, has stopped.
  if (_running && _sink != nullptr) _sink->unregisterHandler(_sourceId);
  _running = false;
  _resampler->stop();
  _motionProcessor->stop();
  _resampler->removeDownstream(_motionProcessor.get());
  _autoExposure.reset();
  _motionProcessor.reset();
  _resampler.reset();
}

bool AIVideoMotionProcChain::start() {
  KZPLAT::log(motionChainLogTag, KZPLAT::kLogInfo, "AIVideoMotionProcChain::start");
  if (_callbacks == nullptr) return false;
  // A second start must not register the handler again or reset the exposure in mid-run.
  if (_running) {
    KZPLAT::log(motionChainLogTag, KZPLAT::kLogInfo, "AIVideoMotionProcChain::start exit for it is running");
    return true;
  }
  // The downstream stage starts first, so it is ready when the resampler passes on its first
  // frame.
  _motionProcessor->start();
  _resampler->start();
  _callbacks->onEVBiasReset();
  _autoExposure->setCallback(this);
  // This chain scales frames itself: it always asks for its own size.
  if (_sink != nullptr) {
    _sink->registerHandler(_sourceId, this, uint32_t(_param.width), uint32_t(_param.height), _param.frameRate);
  }
  _running = true;
  return true;
}

bool AIVideoMotionProcChain::stop() {
  KZPLAT::log(motionChainLogTag, KZPLAT::kLogInfo, "AIVideoMotionProcChain::stop");
  if (_running) {
    if (_sink != nullptr) _sink->unregisterHandler(_sourceId);
  } else {
    // Only logged: the stages are stopped and the exposure reset below in either case.
    KZPLAT::log(motionChainLogTag, KZPLAT::kLogInfo, "AIVideoMotionProcChain::stop exit for it is not running");
  }
  _resampler->stop();
  _motionProcessor->stop();
  if (_callbacks != nullptr) _callbacks->onEVBiasReset();
  _running = false;
  return true;
}

void AIVideoMotionProcChain::enableMotionDetection(bool enable) { _motionProcessor->setMotionEnabled(enable); }

void AIVideoMotionProcChain::enableVideoInputAbnormalCheck(bool enable) {
  _motionProcessor->setVideoInputCheckEnabled(enable);
}

void AIVideoMotionProcChain::updateAIParam(const KZME::AIVideoMotionParam& param) {
  KZPLAT::log(motionChainLogTag, KZPLAT::kLogInfo, "updateAIParam");
  param.print();
  // While the chain runs, the new size and rate reach the sink at once; otherwise the next start
  // registers with them.
  _param = param;
  if (_running && _sink != nullptr) {
    _sink->updateHandler(_sourceId, this, uint32_t(_param.width), uint32_t(_param.height), _param.frameRate);
  }
}

void AIVideoMotionProcChain::onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) {
  if (_callbacks == nullptr || !aiChainFrameAcceptable(sourceId, _sourceId, sample)) return;
  // Pacing comes before the switches are read, so it keeps its rhythm while both checks are off.
  // With five frames a second coming in, about one in five goes further.
  if (_rateController.shouldDrop(KZPLAT::currentTimeMs())) return;
  bool motion = false;
  bool inputCheck = false;
  _motionProcessor->getSwitches(motion, inputCheck);
  // Either check alone needs the scaled picture; with both off, the cost of scaling is spared.
  if (motion || inputCheck) _resampler->putData(sample, _sourceId);
}

void AIVideoMotionProcChain::onMotionResult(bool motion, int32_t lumaLevel,
                                            const std::shared_ptr<KZPLAT::Sample>& frame) {
  // Used without a null check, because start refuses to run without callbacks and so no frame
  // reaches the stage.
  _callbacks->onAIMotionDetectionResult(motion, lumaLevel, frame);
  _autoExposure->setMotion(motion);
}

void AIVideoMotionProcChain::onVideoInputAbnormal(bool frozen, bool pureColor) {
  _callbacks->onVideoInputAbnormalDetected(frozen, pureColor);
}

void AIVideoMotionProcChain::onEVBiasChange(int32_t bias) { _callbacks->onEVBiasChange(bias); }

}  // namespace KZAI
