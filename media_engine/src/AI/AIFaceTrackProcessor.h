#pragma once

// The tracking stage of the face-tracking chain: follows the faces between
// two detections. Every detection re-initialises the tracker on its frame,
// every recognition gives the tracks their user ids, and every frame of the
// chain moves the tracked boxes. A changed set of boxes is reported, and so
// is, once, the moment the last face disappears.
//
// Threads: frames and every handler run on the processor's queue, so the
// tracker, the last result and the counters are used by that thread only.
// reinitTracker comes from the face processor's queue, updateFaceId from
// "AIFaceProcessor workqueue", start, stop and updateParam from the owner's
// thread; while stopped the three run their handler at once, under the same
// lock as start and stop, so that the tracker never has two users.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "media_engine/include/Processor.h"
#include "media_engine/src/AI/AIFaceTrackProcessorParam.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/AI/FaceTracker.h"
#include "media_engine/src/Video/VideoResampler.h"

namespace KZAI {

// Implemented by the face-tracking chain; not owned by the processor.
class AIFaceTrackProcessorCallback {
 public:
  // On the processor's queue: the tracked faces changed (an empty result once
  // all faces are gone).
  virtual void onFaceTracked(bool ok, const KZME::AIParam& result) = 0;

 protected:
  ~AIFaceTrackProcessorCallback() = default;
};

// Whether `now` differs from `last` in its number of faces or in any edge of
// a face at the same place (ids are not compared).
bool faceTrackResultChanged(const KZME::AIParam& last, const KZME::AIParam& now);

class AIFaceTrackProcessor : public KZME::ThreadedProcessor {
 public:
  // Pending tasks at which a new frame is dropped.
  static constexpr int kMaxPendingTasks = 5;

  AIFaceTrackProcessor(std::unique_ptr<KZME::AIFaceTrackProcessorParam> param, const std::string& name);
  // Test seam: every new track gets its tracker from `factory`.
  AIFaceTrackProcessor(std::unique_ptr<KZME::AIFaceTrackProcessorParam> param, const std::string& name,
                       FaceTrackerFactory factory);
  // Stops the processor first.
  ~AIFaceTrackProcessor() override;

  // Once, by the chain, before start. Any thread.
  void setCallback(AIFaceTrackProcessorCallback* callback) { _callback.store(callback); }

  // Owner's thread.
  void start() override;
  void stop() override;

  // Processor's queue.
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;

  // Any thread: posted to the processor's queue when started, run at once
  // otherwise.
  void reinitTracker(const std::shared_ptr<KZPLAT::Sample>& frame, const KZME::AIParam& result, uint64_t ptsMs);
  void updateFaceId(const KZME::AIParam& result, uint64_t ptsMs);
  void updateParam(const KZME::AIFaceTrackProcessorParam& param);

  // Processor's queue (or the caller's, while stopped).
  void handleReinitTracker(const std::shared_ptr<KZPLAT::Sample>& frame, const KZME::AIParam& result,
                           uint64_t ptsMs);
  void handleUpdateFaceId(const KZME::AIParam& result, uint64_t ptsMs);
  void handleUpdateParam(const KZME::AIFaceTrackProcessorParam& param);

  // For tests and diagnostics; processor's queue or while stopped.
  const CFaceTracker& tracker() const { return _tracker; }

 private:
  KZME::AIFaceTrackProcessorParam _param;
  CFaceTracker _tracker;
  KZVF::VideoResampler _resampler;
  KZME::AIParam _lastResult;
  KZME::AIParam _trackResult;  // reused for every frame
  bool _lastHadFaces = false;
  std::atomic<AIFaceTrackProcessorCallback*> _callback{nullptr};
  uint8_t _seq = 0;
  uint32_t _frameCount = 0;
  uint32_t _dropCount = 0;
  // Makes "started?" and the direct run of a handler one step with respect
  // to start and stop.
  std::mutex _lifecycleLock;
};

}  // namespace KZAI
