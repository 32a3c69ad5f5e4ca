#pragma once

// The motion-detection chain of the local camera: takes the camera at five
// frames per second, keeps about one a second, scales it to 320 x 180 and
// has the motion stage report motion, stillness and a frozen or
// single-colour picture to the service.
//
// Threads: start, stop and the updates come from the service thread;
// onPutData from the capture thread (pacing and queueing only); the stage
// callbacks from the motion stage's queue. A chain deleted while
// registered unregisters first.

#include <memory>
#include <string>

#include "media_engine/include/IProcChain.h"
#include "media_engine/src/AI/AIAutoExploure.h"
#include "media_engine/src/AI/AIMotionDetectionProcessor.h"
#include "media_engine/src/AI/AIVideoProcessorCallbacks.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Video/FrameRateController.h"
#include "media_engine/src/Video/VideoResampleProcessor.h"

namespace KZME {
class IAIVideoProcChainCallbacks;
}

namespace KZAI {

class AIVideoMotionProcChain : public KZME::IAIMotionDetectProcChain,
                               public KZME::IVideoPutHandler,
                               public AIMotionDetectionProcessorCallback,
                               public AIAutoExploureProcessorCallback {
 public:
  static constexpr const char* kSessionName = "ai_video_session";
  static constexpr const char* kSourceId = "ai_video_motion_sourceId";
  static constexpr const char* kResamplerName = "AI_video_resampler";
  // Frames per second handed to the motion stage.
  static constexpr float kAnalysisFrameRate = 1.0f;

  // callbacks are not owned and must be set: without them the chain never
  // starts (asserted).
  AIVideoMotionProcChain(const KZME::AIVideoMotionParam& param, KZME::IAIVideoProcChainCallbacks* callbacks);
  ~AIVideoMotionProcChain() override;

  KZME::AIVideoMotionParam getParam() const { return _param; }

  // True also when already running; false without callbacks.
  bool start() override;
  // Stops the stages and reports the neutral exposure even when not running.
  bool stop() override;
  void enableMotionDetection(bool enable) override;
  void enableVideoInputAbnormalCheck(bool enable) override;
  void updateAIParam(const KZME::AIVideoMotionParam& param) override;

  void onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) override;

  void onMotionResult(bool motion, int32_t lumaLevel, const std::shared_ptr<KZPLAT::Sample>& frame) override;
  void onVideoInputAbnormal(bool frozen, bool pureColor) override;
  void onEVBiasChange(int32_t bias) override;

  // For tests and diagnostics: what the resample stage was given.
  KZME::VideoResampleStatistics getResampleStatistics() { return _resampler->getStatistics(); }

 private:
  const std::string _sessionName = kSessionName;
  const std::string _sourceId = kSourceId;
  KZME::IAIVideoProcChainCallbacks* const _callbacks;
  KZME::VideoCaptureSink* const _sink;
  std::unique_ptr<KZVF::VideoResampleProcessor> _resampler;
  std::unique_ptr<AIMotionDetectionProcessor> _motionProcessor;
  std::unique_ptr<AIAutoExploure> _autoExposure;
  KZVF::FrameRateController _rateController;  // capture thread
  KZME::AIVideoMotionParam _param;             // service thread
  bool _running = false;                       // service thread
};

}  // namespace KZAI
