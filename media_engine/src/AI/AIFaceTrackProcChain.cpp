/*
 * Feeds camera frames to a face tracker and passes its results to the capture sink and the service
 * callbacks. onPutData converts each accepted frame to I420 and gives it to the tracker directly
 * when it has the chain's size, or through the resampler, whose downstream is the tracker.
 * Detected faces and their names come in separately through reinitTracker and updateFaceId. The
 * stages must run before the chain registers at the sink and may stop only after it has
 * unregistered.
 */
#include "media_engine/src/AI/AIFaceTrackProcChain.h"

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIFaceDetectProcChain.h"

namespace KZAI {

namespace {

const char* const faceTrackChainLogTag = "AI";

}  // namespace

AIFaceTrackProcChain::AIFaceTrackProcChain(const KZME::AIFaceTrackParam& param,
                                           KZME::IAIVideoProcChainCallbacks* callbacks)
    : _callbacks(callbacks),
      _sink(KZME::getVideoCaptureSink(0, 0)),
      _param(param),
      _width(param.width),
      _height(param.height) {
  // processorParam reads _param, which the initialiser list has already set.
  build(std::make_unique<AIFaceTrackProcessor>(processorParam(), "AIFaceTrack"));
}

AIFaceTrackProcChain::AIFaceTrackProcChain(const KZME::AIFaceTrackParam& param,
                                           KZME::IAIVideoProcChainCallbacks* callbacks, FaceTrackerFactory factory)
    : _callbacks(callbacks),
      _sink(KZME::getVideoCaptureSink(0, 0)),
      _param(param),
      _width(param.width),
      _height(param.height) {
  build(std::make_unique<AIFaceTrackProcessor>(processorParam(), "AIFaceTrack", std::move(factory)));
}

// Shared by both constructors, which differ only in how the track processor gets its tracker.
// Nothing runs yet: the stages are only created and linked.
void AIFaceTrackProcChain::build(std::unique_ptr<AIFaceTrackProcessor> processor) {
  KZPLAT_ASSERT(_callbacks != nullptr);
  _param.print();
  KZME::VideoResampleProcessorParam resample;
  resample.crop = true;
  resample.arbitraryResolution = false;
  resample.width = _param.width;
  resample.height = _param.height;
  _resampler = std::make_unique<KZVF::VideoResampleProcessor>(resample, kResamplerName);
  KZPLAT::log(faceTrackChainLogTag, KZPLAT::kLogInfo, "buildAIFaceTrackionProcessor fr %f, res %dx%d",
              double(_param.frameRate), _param.width, _param.height);
  _trackProcessor = std::move(processor);
  _trackProcessor->setCallback(this);
  // The resampler is linked to a bare pointer, so the destructor has to undo this link before it
  // frees the track processor.
  _resampler->addDownstream(_trackProcessor.get());
}

// Stopping first unregisters the chain, so the sink brings no more frames while the stages are
// taken apart.
AIFaceTrackProcChain::~AIFaceTrackProcChain() {
  if (_running) stop();
  if (_resampler && _trackProcessor) _resampler->removeDownstream(_trackProcessor.get());
  _trackProcessor.reset();
  _resampler.reset();
}

// Builds a new record on each call, because the track processor's constructor takes ownership of
// the one it is given.
std::unique_ptr<KZME::AIFaceTrackProcessorParam> AIFaceTrackProcChain::processorParam() const {
  auto param = std::make_unique<KZME::AIFaceTrackProcessorParam>();
  param->frameRate = _param.frameRate;
  param->width = _param.width;
  param->height = _param.height;
  return param;
}

// Works from the far end forward: tracker, resampler, then the sink, so the first frame already
// finds both stages running. Without a sink the chain still counts as started, but no registration
// is made.
bool AIFaceTrackProcChain::start() {
  KZPLAT::log(faceTrackChainLogTag, KZPLAT::kLogInfo, "AIFaceTrackProcChain::start with param:");
  _param.print();
  if (_callbacks == nullptr) return false;
  if (_running) {
    KZPLAT::log(faceTrackChainLogTag, KZPLAT::kLogInfo, "AIFaceTrackProcChain::start exit for it is running");
    return true;
  }
  _trackProcessor->start();
  _resampler->start();
  // This chain scales frames itself: it always asks for its own size.
  if (_sink != nullptr) {
    _sink->registerHandler(_sourceId, this, uint32_t(_param.width), uint32_t(_param.height), _param.frameRate);
  }
  _running = true;
  return true;
}

// The reverse of start: first the source, then the resampler, and last the tracker it feeds, so
// nothing is handed to a stage that has already stopped.
bool AIFaceTrackProcChain::stop() {
  KZPLAT::log(faceTrackChainLogTag, KZPLAT::kLogInfo, "AIFaceTrackProcChain::stop");
  if (!_running) {
    KZPLAT::log(faceTrackChainLogTag, KZPLAT::kLogInfo, "AIFaceTrackProcChain::stop exit for it is not running");
    return false;
  }
  if (_sink != nullptr) _sink->unregisterHandler(_sourceId);
  _resampler->stop();
  _trackProcessor->stop();
  _running = false;
  return true;
}

void AIFaceTrackProcChain::updateFaceTrackParam(const KZME::AIFaceTrackParam& param) {
  KZPLAT::log(faceTrackChainLogTag, KZPLAT::kLogDebug, "updateFaceDetectParam");
  param.print();
  _param = param;
  // Separate atomic copies of the size, because onPutData reads it on the capture thread while
  // _param is rewritten here.
  _width = param.width;
  _height = param.height;
  if (_sink != nullptr) {
    _sink->updateHandler(_sourceId, this, uint32_t(_param.width), uint32_t(_param.height), _param.frameRate);
  }
  // Must follow the assignment to _param above, since processorParam reads the new settings from
  // there.
  _trackProcessor->updateParam(*processorParam());
  _resampler->setResamplerParam(_param.width, _param.height, false, true, false);
}

// Hands the tracker a detection together with the picture it was made in, bypassing the resampler.
void AIFaceTrackProcChain::reinitTracker(const std::shared_ptr<KZPLAT::Sample>& frame, const KZME::AIParam& result,
                                         uint64_t ptsMs) {
  _trackProcessor->reinitTracker(frame, result, ptsMs);
}

// True says only that the names were passed on; the tracker's outcome is not reported.
bool AIFaceTrackProcChain::updateFaceId(const KZME::AIParam& result, uint64_t ptsMs) {
  _trackProcessor->updateFaceId(result, ptsMs);
  return true;
}

void AIFaceTrackProcChain::onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) {
  if (_callbacks == nullptr || !aiChainFrameAcceptable(sourceId, _sourceId, sample)) return;
  // Limits the notices below to the first frames. It grows only when a frame reaches a stage, so
  // frames that fail conversion do not use it up.
  const uint32_t count = _frameCount.load();
  // Used without a null test because aiChainFrameAcceptable has already made sure that the sample
  // is a picture.
  const auto* original = sample->getParam<KZME::VideoSampleParam>();
  if (count < 2 && original->fmt != KZME::kPixelFormatI420) {
    KZPLAT::log(faceTrackChainLogTag, KZPLAT::kLogInfo, "AIFaceTrackProcChain convert sample pixel format from %d to I420",
                int(original->fmt));
  }
  std::shared_ptr<KZPLAT::Sample> frame = aiChainFrameToI420(sample);
  if (!frame) return;
  const auto* param = frame->getParam<KZME::VideoSampleParam>();
  const int32_t width = _width.load();
  const int32_t height = _height.load();
  // With a chain size of 640 x 360, a 640 x 360 frame goes straight to the tracker and a 1280 x
  // 720 one is scaled first. Both dimensions must match.
  if (param->w == width && param->h == height) {
    _trackProcessor->putData(frame, _sourceId);
  } else {
    if (count < 2) {
      KZPLAT::log(faceTrackChainLogTag, KZPLAT::kLogInfo,
                  "AIFaceTrackProcChain add data to resample processor orig res %dx%d, track chain res %dx%d",
                  int(param->w), int(param->h), width, height);
    }
    _resampler->putData(frame, _sourceId);
  }
  // A plain load and store is enough, as frames come from the capture thread alone.
  _frameCount.store(count + 1);
}

// The sink gets the result before the service does. Either may be absent without keeping it from
// the other.
void AIFaceTrackProcChain::onFaceTracked(bool, const KZME::AIParam& result) {
  if (_sink != nullptr) _sink->updateAIParam(result);
  if (_callbacks != nullptr) _callbacks->onAIFaceTrackResult(true, result);
}

}  // namespace KZAI
