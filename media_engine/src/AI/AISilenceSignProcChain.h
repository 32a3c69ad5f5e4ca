#pragma once

// The silence-sign chain of the local camera: each start(last) lets exactly
// one full-size camera picture through to the silence-sign stage, which has
// the server recognise the people in it. The service pauses the chain once
// the photo is taken and stops it after the last result.
//
// Threads: start, pause and stop come from the service thread; onPutData
// from the capture thread; the stage callbacks from the stage's threads.
// frameTaken and last cross the service and capture threads. A chain
// deleted while registered unregisters first.

#include <atomic>
#include <memory>
#include <string>

#include "media_engine/include/IProcChain.h"
#include "media_engine/src/AI/AISilenceSignProcessor.h"
#include "media_engine/src/AI/AIVideoProcessorCallbacks.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"

namespace KZME {
class IAIVideoProcChainCallbacks;
}

namespace KZAI {

class AISilenceSignProcChain : public KZME::IAISilenceSignProcChain,
                               public KZME::IVideoPutHandler,
                               public AISilenceSignProcessorCallback {
 public:
  static constexpr const char* kSessionName = "ai_silence_sign_session";
  static constexpr const char* kSourceId = "ai_silence_sign_sourceId";

  // callbacks are not owned; without them nothing is reported.
  AISilenceSignProcChain(const KZME::AIFaceTrackParam& param, KZME::IAIVideoProcChainCallbacks* callbacks);
  ~AISilenceSignProcChain() override;

  KZME::AIFaceTrackParam getParam() const { return _param; }

  // Takes nothing: the photo is taken by start(last).
  bool start() override { return false; }
  bool stop() override;
  bool pause() override;
  bool start(bool last) override;

  void onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) override;
  void onPhotoTaken() override;
  void onSilenceSignResult(const KZSERVICE::AI_SilenceSignResult& result) override;

 private:
  const std::string _sessionName = kSessionName;
  const std::string _sourceId = kSourceId;
  KZME::IAIVideoProcChainCallbacks* const _callbacks;
  KZME::VideoCaptureSink* const _sink;
  KZME::AIFaceTrackParam _param;
  std::unique_ptr<AISilenceSignProcessor> _processor;
  bool _registered = false;  // service thread
  // Set by the one frame that passes after a start.
  std::atomic<bool> _frameTaken{false};
  std::atomic<bool> _last{false};
};

}  // namespace KZAI
