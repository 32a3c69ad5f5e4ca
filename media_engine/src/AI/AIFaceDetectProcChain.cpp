/*
 * Runs face detection on captured video. Frames from the capture sink enter at onPutData, are
 * checked, converted to I420 in system memory and passed to the face processor, whose results
 * return through onFaceDetected and onFaceRecognized. A tracking chain, when one is set, sees
 * those results first; recognitions it does not take go to the chain's callbacks. The _running
 * flag ties the sink registration to the processor's run, so start and stop each act once per
 * cycle.
 */
#include "media_engine/src/AI/AIFaceDetectProcChain.h"

#include <cmath>
#include <cstdint>

#include "kzfd/src/FaceDetector.h"
#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIFaceTrackProcChain.h"
#include "media_engine/src/Video/TextureSample.h"
#include "media_engine/src/Video/VideoFormatConverter.h"

namespace KZAI {

namespace {

const char* const faceDetectChainLogTag = "AI";

}  // namespace

// Null means the frame cannot be used. A frame that is I420 after the first step is returned as it
// is, without a second copy.
std::shared_ptr<KZPLAT::Sample> aiChainFrameToI420(const std::shared_ptr<KZPLAT::Sample>& frame) {
  std::shared_ptr<KZPLAT::Sample> system = KZVF::convertTextureSampleToI420(frame);
  if (!system || system->getData() == nullptr) return nullptr;
  const auto* param = dynamic_cast<const KZME::VideoSampleParam*>(system->getParam());
  if (param == nullptr || param->w == 0 || param->h == 0) return nullptr;
  if (param->fmt == KZME::kPixelFormatI420) return system;
  // The new picture has the frame's own size: the capture side decides it.
  const uint32_t size = uint32_t(param->w) * param->h * 3 / 2;
  KZVF::VideoFormatConverter converter;
  if (!converter.find(param->fmt, KZME::kPixelFormatI420, 1)) return nullptr;
  // A payload shorter than its picture would be read past its end.
  if (param->w % 2 != 0 || param->h % 2 != 0) return nullptr;
  // The used size counts here, not the capacity. A zero requirement is refused as well, because
  // any payload would pass a comparison with it.
  const uint64_t needed = KZVF::packedPictureBytes(param->fmt, param->w, param->h);
  if (needed == 0 || system->getUsedSize() < needed) return nullptr;
  // I420 takes one and a half bytes per pixel: 1280x720 gives 1280 * 720 * 3 / 2 = 1382400 bytes.
  // The capacity is checked before the converter writes that much.
  std::shared_ptr<KZPLAT::Sample> converted = KZME::createVideoSampleFrom(size, param);
  if (!converted || converted->getSize() < size) return nullptr;
  if (!converter.convert(system->getData(), 0, nullptr, 0, nullptr, 0, param->w, param->h, converted->getData())) {
    return nullptr;
  }
  converted->setUsedSize(size);
  // The sample was made from the source's parameters, so its format must be set to match the
  // pixels it now holds.
  converted->getParam<KZME::VideoSampleParam>()->fmt = KZME::kPixelFormatI420;
  return converted;
}

bool aiChainFrameAcceptable(const std::string& key, const std::string& sourceId,
                            const std::shared_ptr<KZPLAT::Sample>& frame) {
  // A null frame and one with parameters of another type both end as a null param, which the
  // condition tests before it reads any field.
  const auto* param = frame ? dynamic_cast<const KZME::VideoSampleParam*>(frame->getParam()) : nullptr;
  const bool acceptable = key == sourceId && param != nullptr && param->fmt != KZME::kPixelFormatHWBuffer &&
                          param->w != 0 && param->h != 0;
  KZPLAT_ASSERT(acceptable);
  return acceptable;
}

bool aiChainRegister(KZME::VideoCaptureSink* sink, const std::string& sourceId, KZME::IVideoPutHandler* handler,
                     uint32_t width, uint32_t height, float frameRate) {
  if (sink == nullptr) return false;
  // On such a platform the caller's size is replaced but its frame rate kept: 640x480 at 15 is
  // registered as 65535x65535 at 15.
  if (KZME::EngineConfig::getInstance().isSpecialResolutionPlatform()) {
    KZPLAT::log(faceDetectChainLogTag, KZPLAT::kLogInfo, "Android HW platform specialResolution ");
    width = 65535;
    height = 65535;
  }
  return sink->registerHandler(sourceId, handler, width, height, frameRate);
}

AIFaceDetectProcChain::AIFaceDetectProcChain(const KZME::AIFaceDetectParam& param,
                                             KZME::IAIVideoProcChainCallbacks* callbacks)
    : _callbacks(callbacks), _sink(KZME::getVideoCaptureSink(0, 0)), _param(param) {
  KZPLAT_ASSERT(callbacks != nullptr);
  _param.print();
  KZPLAT::log(faceDetectChainLogTag, KZPLAT::kLogInfo, "buildAIFaceDetectionProcessor fr %f",
              double(std::trunc(_param.frameRate)));
  // processorParam() reads _param, so that member must be set before the processor is built.
  _processor = std::make_unique<AIFaceProcessor>(processorParam(), "AIFaceDetection");
  _processor->setCallback(this);
}

AIFaceDetectProcChain::AIFaceDetectProcChain(const KZME::AIFaceDetectParam& param,
                                             KZME::IAIVideoProcChainCallbacks* callbacks,
                                             std::unique_ptr<KZFD::CFaceDector> detector)
    : _callbacks(callbacks), _sink(KZME::getVideoCaptureSink(0, 0)), _param(param) {
  KZPLAT_ASSERT(callbacks != nullptr);
  _param.print();
  KZPLAT::log(faceDetectChainLogTag, KZPLAT::kLogInfo, "buildAIFaceDetectionProcessor fr %f",
              double(std::trunc(_param.frameRate)));
  // Ownership of the supplied detector passes to the processor.
  _processor = std::make_unique<AIFaceProcessor>(processorParam(), "AIFaceDetection", std::move(detector));
  _processor->setCallback(this);
}

AIFaceDetectProcChain::~AIFaceDetectProcChain() {
  // Stopping first unregisters the handler, so the sink is told to let go of this object before
  // the processor is destroyed.
  if (_running) stop();
  _processor.reset();
}

std::unique_ptr<KZME::AIFaceDetectionProcessorParam> AIFaceDetectProcChain::processorParam() const {
  auto param = std::make_unique<KZME::AIFaceDetectionProcessorParam>();
  // The fraction is dropped for the processor only, 7.9 becoming 7; the sink is given the rate
  // unrounded.
  param->frameRate = std::trunc(_param.frameRate);
  param->minFaceSize = _param.minFaceSize;
  param->scaleFactor = _param.scaleFactor;
  param->thresholds = _param.thresholds;
  param->preciseMode = _param.preciseMode;
  return param;
}

bool AIFaceDetectProcChain::start() {
  KZPLAT::log(faceDetectChainLogTag, KZPLAT::kLogDebug, "AIFaceDetectProcChain::start");
  if (_callbacks == nullptr) return false;
  if (_running) {
    KZPLAT::log(faceDetectChainLogTag, KZPLAT::kLogInfo, "AIFaceDetectProcChain::start exit for it is running");
    return true;
  }
  // The processor starts before the sink knows the handler, so the first frame delivered finds it
  // started.
  _processor->start();
  aiChainRegister(_sink, _sourceId, this, uint32_t(_param.width), uint32_t(_param.height), _param.frameRate);
  _running = true;
  return true;
}

bool AIFaceDetectProcChain::stop() {
  KZPLAT::log(faceDetectChainLogTag, KZPLAT::kLogInfo, "AIFaceDetectProcChain::stop");
  if (!_running) {
    KZPLAT::log(faceDetectChainLogTag, KZPLAT::kLogInfo, "AIFaceDetectProcChain::stop exit for it is not running");
    return false;
  }
  // Reverse order of start: the source of frames is cut off before the processor stops.
  if (_sink != nullptr) _sink->unregisterHandler(_sourceId);
  _processor->stop();
  _processor->resumeRecognizer();
  _running = false;
  return true;
}

void AIFaceDetectProcChain::updateFaceDetectParam(const KZME::AIFaceDetectParam& param) {
  KZPLAT::log(faceDetectChainLogTag, KZPLAT::kLogDebug, "updateFaceDetectParam");
  param.print();
  // Must precede both updates below, since each takes its values from _param.
  _param = param;
  if (_sink != nullptr) {
    _sink->updateHandler(_sourceId, this, uint32_t(_param.width), uint32_t(_param.height), _param.frameRate);
  }
  _processor->updateParam(*processorParam());
}

void AIFaceDetectProcChain::onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) {
  KZPLAT::log(faceDetectChainLogTag, KZPLAT::kLogInfo, "AIFaceDetectProcChain::onPutData");
  if (_callbacks == nullptr || !aiChainFrameAcceptable(sourceId, _sourceId, sample)) return;
  std::shared_ptr<KZPLAT::Sample> frame = aiChainFrameToI420(sample);
  if (frame) _processor->putData(frame, _sourceId);
}

void AIFaceDetectProcChain::onFaceDetected(const std::shared_ptr<KZPLAT::Sample>& frame,
                                           const KZME::AIParam& result, uint64_t ptsMs) {
  // One load into a local, so the null check and the call use the same pointer even if the member
  // changes in between. Without a tracking chain the detection goes no further.
  AIFaceTrackProcChain* trackChain = _trackChain.load();
  if (trackChain != nullptr) trackChain->reinitTracker(frame, result, ptsMs);
}

void AIFaceDetectProcChain::onFaceRecognized(bool, const KZME::AIParam& result, const KZME::AIParam& mapped,
                                             uint64_t ptsMs) {
  AIFaceTrackProcChain* trackChain = _trackChain.load();
  // updateFaceId decides who reports the result: true keeps it from the callbacks below, while
  // false or no tracking chain sends it there. The sink receives the mapped form in either case.
  const bool handled = trackChain != nullptr && trackChain->updateFaceId(result, ptsMs);
  if (_sink != nullptr) _sink->updateAIParam(mapped);
  if (!handled && _callbacks != nullptr) _callbacks->onAIFaceDetectionResult(true, result);
}

}  // namespace KZAI
