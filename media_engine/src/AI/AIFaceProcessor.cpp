/*
 * Finds faces in I420 camera frames and has them named, in two steps on two queues. onProcessData
 * checks a frame and detectFaces turns it upright, detects, reports at once and posts the same
 * picture with its faces to recognizeFace, which times the work and reports the names. Both steps
 * share one recognizer, so stopping must end recognition before that object may go. A lifecycle
 * lock keeps settings updates from interleaving with start and stop.
 */
#include "media_engine/src/AI/AIFaceProcessor.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/FaceRecognizer.h"
#include "media_engine/src/Video/VideoResampler.h"

namespace KZAI {

namespace {

constexpr const char* kFaceProcessorLogTag = "ME";

// The cast gives null for a missing description as well as for one of another kind, so callers
// need to test only this one pointer.
const KZME::VideoSampleParam* faceFrameParam(const KZPLAT::Sample* frame) {
  return frame ? dynamic_cast<const KZME::VideoSampleParam*>(frame->getParam()) : nullptr;
}

// Gives 0 when the frame has no video description.
uint64_t faceFramePtsMs(const std::shared_ptr<KZPLAT::Sample>& frame) {
  const KZME::VideoSampleParam* param = faceFrameParam(frame.get());
  return param ? param->pts_ms : 0;
}

// Running mean and maximum of a delay in ms.
void addFaceDelay(uint64_t delay, uint64_t count, uint64_t& average, uint64_t& maximum) {
  // count includes this delay and must be at least 1, or the division fails. The mean is whole
  // milliseconds, rounded down: average 10, count 3 and delay 20 give (10 * 2 + 20) / 3 = 13.
  average = (average * (count - 1) + delay) / count;
  maximum = std::max(maximum, delay);
}

}  // namespace

bool holdsWholeI420Picture(const KZPLAT::Sample& frame) {
  const KZME::VideoSampleParam* param = faceFrameParam(&frame);
  if (!param || !frame.getData() || param->fmt != KZME::kPixelFormatI420) return false;
  const uint32_t width = param->w;
  const uint32_t height = param->h;
  // I420 halves both chroma dimensions, so with an odd size width * height * 3 / 2 would no longer
  // be the exact picture size.
  if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0) return false;
  // A stride of 0 counts as packed; padded rows are refused because the size below leaves no room
  // for padding.
  if (param->stride != 0 && param->stride != width) return false;
  // Widened to 64 bits before multiplying so that large sizes cannot overflow. A 640 x 480 picture
  // needs 460800 bytes; a longer payload is accepted too.
  return frame.getUsedSize() >= uint64_t(width) * height * 3 / 2;
}

AIFaceProcessor::AIFaceProcessor(std::unique_ptr<KZME::AIFaceDetectionProcessorParam> param,
                                 const std::string& name)
    : AIFaceProcessor(std::move(param), name, std::unique_ptr<KZFD::CFaceDector>(), true) {}

AIFaceProcessor::AIFaceProcessor(std::unique_ptr<KZME::AIFaceDetectionProcessorParam> param,
                                 const std::string& name, std::unique_ptr<KZFD::CFaceDector> detector)
    : AIFaceProcessor(std::move(param), name, std::move(detector), false) {}

// Both public constructors end here. modelDetector tells "build the models" apart from "the caller
// passed null", which an empty detector pointer alone could not.
AIFaceProcessor::AIFaceProcessor(std::unique_ptr<KZME::AIFaceDetectionProcessorParam> param,
                                 const std::string& name, std::unique_ptr<KZFD::CFaceDector> detector,
                                 bool modelDetector)
    : KZME::ThreadedProcessor(std::move(param), name, false, 1) {
  // The base owns the record; the processor works on its own copy.
  const auto* given = static_cast<const KZME::AIFaceDetectionProcessorParam*>(getParameter());
  KZPLAT_ASSERT(given != nullptr);
  if (given) _param = *given;
  KZPLAT_ASSERT(_param.frameRate != 0.0f);
  _recognizer = modelDetector ? std::make_unique<CFaceRecognizer>()
                              : std::make_unique<CFaceRecognizer>(std::move(detector));
  _recognizer->updateParam(_param);
  // This queue runs from construction to destruction, whatever start and stop do, so
  // endRecognition can wait on it even if the processor never started.
  _recognitionQueue.start(1);
}

AIFaceProcessor::~AIFaceProcessor() {
  // Called here because onStop must still reach this class; once the base destructor runs, virtual
  // calls no longer do.
  stop();
  // Also when it never started but was handed frames directly.
  endRecognition();
  // No recognition runs any more, so the figures can be read without a lock.
  KZPLAT::log(kFaceProcessorLogTag, KZPLAT::kLogInfo,
              "queue delay: avg %" PRIu64 " max %" PRIu64 ". recognize delay avg %" PRIu64 " max %" PRIu64,
              _queueDelayAvg, _queueDelayMax, _recognizeDelayAvg, _recognizeDelayMax);
  // The queue ends before the recognizer is freed, since its tasks use that object.
  _recognitionQueue.stop();
  _recognizer.reset();
}

void AIFaceProcessor::start() {
  std::lock_guard<std::mutex> lock(_lifecycleLock);
  KZME::ThreadedProcessor::start();
}

void AIFaceProcessor::stop() {
  std::lock_guard<std::mutex> lock(_lifecycleLock);
  KZME::ThreadedProcessor::stop();
}

// False means the frame was not taken: no video description, no size, or not I420. True means only
// that detection was tried, not that a face was found.
bool AIFaceProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) {
  (void)fromName;
  const KZME::VideoSampleParam* param = faceFrameParam(sample.get());
  if (!param) return false;
  KZPLAT_ASSERT(param->w != 0 && param->h != 0);
  if (param->w == 0 || param->h == 0) return false;
  if (param->fmt != KZME::kPixelFormatI420) return false;
  detectFaces(sample);
  return true;
}

void AIFaceProcessor::detectFaces(const std::shared_ptr<KZPLAT::Sample>& frame) {
  std::shared_ptr<KZPLAT::Sample> upright = frame;
  // Only values 1 to 3 cause a rotation; 0 and anything else leave the frame as it came.
  const uint16_t rotation = faceFrameParam(frame.get())->rotation;
  // A frame that is not a whole picture is left as it is: rotating would read
  // past it, and detection refuses it anyway.
  if (rotation >= 1 && rotation <= 3 && holdsWholeI420Picture(*frame)) {
    upright = KZVF::rotateVideoSample(frame);
    if (!upright) return;
  }
  int32_t detWidth = 0;
  int32_t detHeight = 0;
  std::vector<KZFD::CFaceInfo> faces;
  KZME::AIParam result;
  // When detection fails, nothing is reported and nothing is queued for recognition.
  if (!_recognizer->detect(upright, detWidth, detHeight, faces, result)) return;
  const uint64_t pts = faceFramePtsMs(upright);
  // Loaded once, so the pointer tested is the pointer called.
  if (AIFaceDetectionProcessorCallback* callback = _callback.load()) callback->onFaceDetected(upright, result, pts);
  // A running recognition does not count: one may run and one wait.
  if (_recognitionQueue.getPendingCount() > 0) return;
  // Stored before the post, so the task cannot start and read an older time.
  _recognitionPostedMs.store(KZPLAT::currentTimeMs());
  KZPLAT_POST(_recognitionQueue, false, this, &AIFaceProcessor::recognizeFace, upright, faces, detWidth, detHeight);
}

// Delays are counted for failed recognitions too, but only successful ones reach the callback, so
// its ok flag is always true here. The return value does not tell success from failure.
bool AIFaceProcessor::recognizeFace(const std::shared_ptr<KZPLAT::Sample>& frame,
                                    const std::vector<KZFD::CFaceInfo>& faces, int32_t detWidth, int32_t detHeight) {
  const uint64_t startMs = KZPLAT::currentTimeMs();
  const uint64_t postedMs = _recognitionPostedMs.load();
  KZME::AIParam result;
  const uint64_t pts = faceFramePtsMs(frame);
  const bool recognized = _recognizer->recognize(frame, faces, result, detWidth, detHeight);
  const uint64_t endMs = KZPLAT::currentTimeMs();
  // Raised first because addFaceDelay divides by it.
  ++_recognitionCount;
  // The clock may step back, or a newer post may already have replaced the stored time; the
  // unsigned difference would then wrap to a huge value, so it counts as 0.
  addFaceDelay(startMs >= postedMs ? startMs - postedMs : 0, _recognitionCount, _queueDelayAvg, _queueDelayMax);
  addFaceDelay(endMs >= startMs ? endMs - startMs : 0, _recognitionCount, _recognizeDelayAvg, _recognizeDelayMax);
  if (!recognized) return true;
  AIFaceDetectionProcessorCallback* callback = _callback.load();
  if (!callback) return true;
  const KZME::VideoSampleParam* param = faceFrameParam(frame.get());
  // Tests the upright picture: one of 480 x 640 does not match and gets the same result twice.
  if (param && param->w == 640 && param->h == 480) {
    callback->onFaceRecognized(true, result, mapVGAto360P(result), pts);
  } else {
    callback->onFaceRecognized(true, result, result, pts);
  }
  return true;
}

void AIFaceProcessor::onStop() { endRecognition(); }

void AIFaceProcessor::endRecognition() {
  // The order matters: the stop flag makes the running recognition give up, removing the waiting
  // one keeps it from starting next, and the wait below then covers only the running one.
  _recognizer->stop();
  _recognitionQueue.removeTasksOf(this);
  // Waits on "AIFaceProcessor workqueue" from the processor's queue; a
  // recognition never waits for the processor's queue (its callback only
  // posts onwards), so the two cannot wait for each other. The running
  // request sees the stop flag within about 100 ms.
  KZPLAT_POST_AND_WAIT(_recognitionQueue, true, this, &AIFaceProcessor::recognitionQueueReached);
}

// start does not do this itself, so the owner has to call it before recognising again after a
// stop.
void AIFaceProcessor::resumeRecognizer() { _recognizer->resume(); }

void AIFaceProcessor::updateParam(const KZME::AIFaceDetectionProcessorParam& param) {
  std::lock_guard<std::mutex> lock(_lifecycleLock);
  // Under the lock, stop cannot slip in between this test and the branch taken. While started, the
  // change is posted so that it falls between two frames and not into a running detection.
  if (isStarted()) {
    KZPLAT_POST(*getWorkQueue(), false, this, &AIFaceProcessor::handleUpdateParam, param);
  } else {
    handleUpdateParam(param);
  }
}

void AIFaceProcessor::handleUpdateParam(const KZME::AIFaceDetectionProcessorParam& param) {
  _param = param;
  _recognizer->updateParam(param);
}

KZME::AIParam AIFaceProcessor::mapVGAto360P(const KZME::AIParam& result) {
  KZME::AIParam mapped;
  mapped.tag = result.tag;
  mapped.tagIndex = result.tagIndex;
  mapped.type = result.type;
  mapped.seq = result.seq;
  for (const KZME::AIFaceRect& face : result.faces) {
    const int32_t centre = (int32_t(face.top) + int32_t(face.bottom)) / 2;
    if (centre < 1250 || centre > 8750) continue;
    KZME::AIFaceRect band;
    band.id = face.id;
    band.left = face.left;
    band.right = face.right;
    band.bottom = uint16_t(std::min(10000, ((int32_t(face.bottom) * 480 / 10000) - 60) * 10000 / 360));
    band.top = uint16_t(std::max(0, ((int32_t(face.top) * 480 / 10000) - 60) * 10000 / 360));
    KZPLAT::log(kFaceProcessorLogTag, KZPLAT::kLogDebug, "VGAto360P (%d %d %d %d) --> (%d %d  %d %d)", face.left,
                face.top, face.right, face.bottom, band.left, band.top, band.right, band.bottom);
    mapped.faces.push_back(band);
  }
  return mapped;
}

}  // namespace KZAI
