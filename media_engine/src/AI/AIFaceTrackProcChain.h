#pragma once

// The face-tracking chain of the local camera: follows the faces that the
// face-detection chain found, at the service's tracking rate, on frames
// brought to the tracking size. Changed face boxes go to the service and to
// the capture sink, which attaches them to outgoing video.
//
// Threads: start, stop and the updates come from the service thread;
// onPutData from the capture thread (only converting and queueing);
// reinitTracker and updateFaceId from the face-detection chain's processor
// threads; onFaceTracked from the track processor's queue. A chain deleted
// while registered unregisters first.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "media_engine/include/IProcChain.h"
#include "media_engine/src/AI/AIFaceTrackProcessor.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Video/VideoResampleProcessor.h"

namespace KZME {
class IAIVideoProcChainCallbacks;
}

namespace KZAI {

class AIFaceTrackProcChain : public KZME::IAIVideoProcChain,
                             public KZME::IVideoPutHandler,
                             public AIFaceTrackProcessorCallback {
 public:
  static constexpr const char* kSessionName = "ai_face_track_session";
  static constexpr const char* kSourceId = "ai_face_track_sourceId";
  static constexpr const char* kResamplerName = "AI_face_track_resampler";

  // callbacks are not owned and must be set: without them the chain never
  // starts (asserted).
  AIFaceTrackProcChain(const KZME::AIFaceTrackParam& param, KZME::IAIVideoProcChainCallbacks* callbacks);
  // Same, with the trackers made by `factory`.
  AIFaceTrackProcChain(const KZME::AIFaceTrackParam& param, KZME::IAIVideoProcChainCallbacks* callbacks,
                       FaceTrackerFactory factory);
  ~AIFaceTrackProcChain() override;

  KZME::AIFaceTrackParam getParam() const { return _param; }

  // True also when already running; false without callbacks.
  bool start() override;
  // False when not running.
  bool stop() override;
  void updateFaceTrackParam(const KZME::AIFaceTrackParam& param);
  void reinitTracker(const std::shared_ptr<KZPLAT::Sample>& frame, const KZME::AIParam& result, uint64_t ptsMs);
  // True: the tracker takes the ids.
  bool updateFaceId(const KZME::AIParam& result, uint64_t ptsMs);

  void onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) override;
  void onFaceTracked(bool ok, const KZME::AIParam& result) override;

  // For tests and diagnostics: what the resample stage did.
  KZME::VideoResampleStatistics getResampleStatistics() { return _resampler->getStatistics(); }

 private:
  void build(std::unique_ptr<AIFaceTrackProcessor> processor);
  std::unique_ptr<KZME::AIFaceTrackProcessorParam> processorParam() const;

  const std::string _sessionName = kSessionName;
  const std::string _sourceId = kSourceId;
  KZME::IAIVideoProcChainCallbacks* const _callbacks;
  KZME::VideoCaptureSink* const _sink;
  KZME::AIFaceTrackParam _param;  // service thread
  // The tracking size, read on the capture thread.
  std::atomic<int32_t> _width;
  std::atomic<int32_t> _height;
  std::unique_ptr<AIFaceTrackProcessor> _trackProcessor;
  std::unique_ptr<KZVF::VideoResampleProcessor> _resampler;
  bool _running = false;  // service thread
  std::atomic<uint32_t> _frameCount{0};
};

}  // namespace KZAI
