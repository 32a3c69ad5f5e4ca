/*
 * Follows faces from frame to frame and calls the callback when the boxes differ from the last
 * ones. A queued frame enters at onProcessData, which drops it under load, runs the tracker and
 * compares the outcome with _lastResult. reinitTracker, updateFaceId and updateParam take
 * _lifecycleLock, then post their handler to the work queue or, while stopped, call it directly.
 * Reported results and re-initialisations draw their numbers from the same counter, _seq.
 */
#include "media_engine/src/AI/AIFaceTrackProcessor.h"

#include <utility>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIFaceProcessor.h"

namespace KZAI {

namespace {

constexpr const char* kFaceTrackLogTag = "ME";

// Null stands for a null frame, a missing description and one that is not video, so callers cover
// the three cases with one test.
const KZME::VideoSampleParam* trackFrameParam(const KZPLAT::Sample* frame) {
  return frame ? dynamic_cast<const KZME::VideoSampleParam*>(frame->getParam()) : nullptr;
}

}  // namespace

// The size test comes first because it keeps last.faces[i] in range. Faces are matched by index,
// so the same two boxes in swapped order count as changed.
bool faceTrackResultChanged(const KZME::AIParam& last, const KZME::AIParam& now) {
  if (last.faces.size() != now.faces.size()) return true;
  for (size_t i = 0; i < now.faces.size(); ++i) {
    const KZME::AIFaceRect& a = last.faces[i];
    const KZME::AIFaceRect& b = now.faces[i];
    if (a.left != b.left || a.top != b.top || a.right != b.right || a.bottom != b.bottom) return true;
  }
  return false;
}

AIFaceTrackProcessor::AIFaceTrackProcessor(std::unique_ptr<KZME::AIFaceTrackProcessorParam> param,
                                           const std::string& name)
    : AIFaceTrackProcessor(std::move(param), name, FaceTrackerFactory()) {}

AIFaceTrackProcessor::AIFaceTrackProcessor(std::unique_ptr<KZME::AIFaceTrackProcessorParam> param,
                                           const std::string& name, FaceTrackerFactory factory)
    : KZME::ThreadedProcessor(std::move(param), name, false, 1),
      _tracker(factory ? CFaceTracker(std::move(factory)) : CFaceTracker()) {
  // The base owns the record; the processor works on its own copy.
  const auto* given = static_cast<const KZME::AIFaceTrackProcessorParam*>(getParameter());
  KZPLAT_ASSERT(given != nullptr);
  if (given) _param = *given;
  KZPLAT_ASSERT(_param.frameRate != 0.0f);
  _resampler.setParam(_param.width, _param.height, true, false);
}

// The queue has to stop here: its tasks use the tracker and the stored results, which are
// destroyed before the base class destructor runs.
AIFaceTrackProcessor::~AIFaceTrackProcessor() { stop(); }

void AIFaceTrackProcessor::start() {
  std::lock_guard<std::mutex> lock(_lifecycleLock);
  KZME::ThreadedProcessor::start();
}

void AIFaceTrackProcessor::stop() {
  std::lock_guard<std::mutex> lock(_lifecycleLock);
  KZME::ThreadedProcessor::stop();
}

bool AIFaceTrackProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) {
  (void)fromName;
  ++_frameCount;
  const KZME::VideoSampleParam* param = trackFrameParam(sample.get());
  KZPLAT_ASSERT(param && param->w != 0 && param->h != 0);
  // An undescribed or zero-sized frame gives false, while a frame dropped under load or declined
  // by the tracker gives true.
  if (!param || param->w == 0 || param->h == 0) return false;

  const int pending = getWorkQueue()->getPendingCount();
  // The handlers posted by reinitTracker and the two updates share this queue, so they count
  // towards the limit, but only frames are dropped.
  if (pending >= kMaxPendingTasks) {
    // Tested before the increment: the first eleven drops are logged, then every tenth (the 21st,
    // the 31st).
    if (_dropCount < 10 || _dropCount % 10 == 0) {
      KZPLAT::log(kFaceTrackLogTag, KZPLAT::kLogWarning,
                  "AIFaceTrackProcessor: too much input frames for face track processor queueLen=%d. dropp current "
                  "frame.",
                  pending);
    }
    ++_dropCount;
    return true;
  }

  _trackResult.faces.clear();
  _trackResult.type = 1;
  _trackResult.seq = 0;
  const uint64_t began = KZPLAT::currentTimeMs();
  // On failure _lastResult and _lastHadFaces stay as they were, so the next tracked frame is
  // compared with the result from before the gap.
  if (!_tracker.Track(sample, _trackResult)) return true;
  const uint64_t ended = KZPLAT::currentTimeMs();
  // The counter was already raised above, so this picks frames 1 to 9, then 300, 600 and so on.
  const bool logIt = _frameCount < 10 || _frameCount % 300 == 0;
  AIFaceTrackProcessorCallback* callback = _callback.load();
  if (!_trackResult.faces.empty()) {
    const bool changed = faceTrackResultChanged(_lastResult, _trackResult);
    // Only reported results take a number; an unchanged one keeps seq 0. The 8-bit counter wraps
    // from 255 to 0.
    if (changed) _trackResult.seq = _seq++;
    _lastResult = _trackResult;
    if (changed) {
      if (callback) callback->onFaceTracked(true, _lastResult);
      if (logIt) {
        const KZME::AIFaceRect& first = _lastResult.faces[0];
        KZPLAT::log(kFaceTrackLogTag, KZPLAT::kLogInfo,
                    "AIFaceTrackProcessor track result: face count %d, face [0] %d, %d, %d, %d",
                    int(_lastResult.faces.size()), first.left, first.top, first.right, first.bottom);
      }
    }
    _lastHadFaces = true;
  } else if (_lastHadFaces) {
    // Storing the empty result makes the next face count as a change, and clearing _lastHadFaces
    // keeps further empty frames silent. Face counts 2, 0, 0, 1 give reports for the 2, the first
    // 0 and the 1.
    _lastResult = _trackResult;
    _lastResult.seq = _seq++;
    if (callback) callback->onFaceTracked(true, _lastResult);
    _lastHadFaces = false;
  }
  if (logIt) {
    KZPLAT::log(kFaceTrackLogTag, KZPLAT::kLogInfo, "track cost %llu ms",
                static_cast<unsigned long long>(ended - began));
  }
  return true;
}

void AIFaceTrackProcessor::reinitTracker(const std::shared_ptr<KZPLAT::Sample>& frame, const KZME::AIParam& result,
                                         uint64_t ptsMs) {
  KZPLAT::log(kFaceTrackLogTag, KZPLAT::kLogInfo, "reinitTracker");
  {
    std::lock_guard<std::mutex> lock(_lifecycleLock);
    if (isStarted()) {
      KZPLAT_POST(*getWorkQueue(), false, this, &AIFaceTrackProcessor::handleReinitTracker, frame, result, ptsMs);
    } else {
      handleReinitTracker(frame, result, ptsMs);
    }
  }
  KZPLAT::log(kFaceTrackLogTag, KZPLAT::kLogInfo, "reinitTracker done");
}

void AIFaceTrackProcessor::updateFaceId(const KZME::AIParam& result, uint64_t ptsMs) {
  std::lock_guard<std::mutex> lock(_lifecycleLock);
  if (isStarted()) {
    KZPLAT_POST(*getWorkQueue(), false, this, &AIFaceTrackProcessor::handleUpdateFaceId, result, ptsMs);
  } else {
    handleUpdateFaceId(result, ptsMs);
  }
}

void AIFaceTrackProcessor::updateParam(const KZME::AIFaceTrackProcessorParam& param) {
  std::lock_guard<std::mutex> lock(_lifecycleLock);
  if (isStarted()) {
    KZPLAT_POST(*getWorkQueue(), false, this, &AIFaceTrackProcessor::handleUpdateParam, param);
  } else {
    handleUpdateParam(param);
  }
}

void AIFaceTrackProcessor::handleReinitTracker(const std::shared_ptr<KZPLAT::Sample>& frame,
                                               const KZME::AIParam& result, uint64_t ptsMs) {
  // A detection without faces leaves the existing tracks untouched and uses up no number.
  if (result.faces.empty()) return;
  KZME::AIParam faces = result;
  faces.seq = _seq++;
  // Runs before the frame is examined, so the new faces are connected even when one of the returns
  // below skips ReInit.
  _tracker.ConnectTracker(faces, ptsMs);
  const KZME::VideoSampleParam* param = trackFrameParam(frame.get());
  KZPLAT_ASSERT(param && param->w != 0 && param->h != 0);
  if (!param || param->w == 0 || param->h == 0) return;
  std::shared_ptr<KZPLAT::Sample> image = frame;
  // ReInit gets an image of the configured size: with 640 x 360 set, a 1280 x 720 frame is
  // resampled and a 640 x 360 one is passed on as it is.
  if (param->w != _param.width || param->h != _param.height) {
    // The resampler reads the whole picture the description promises.
    if (!holdsWholeI420Picture(*frame)) return;
    image = _resampler.resample(frame);
    if (!image) return;
  }
  _tracker.ReInit(image, faces, ptsMs);
}

void AIFaceTrackProcessor::handleUpdateFaceId(const KZME::AIParam& result, uint64_t ptsMs) {
  _tracker.UpdateFaceId(result, ptsMs);
}

// The size that handleReinitTracker compares with and the resampler's target must change together,
// otherwise a frame could skip resampling or be brought to the old size.
void AIFaceTrackProcessor::handleUpdateParam(const KZME::AIFaceTrackProcessorParam& param) {
  _param = param;
  _resampler.setParam(_param.width, _param.height, true, false);
}

}  // namespace KZAI
