#pragma once

// The face-detection chain of the local camera: takes about one frame per
// second from the local camera's capture sink, has the face processor
// detect and recognise the faces in it, and reports the named faces to the
// service, or to the face-tracking companion when one runs. Recognised
// faces also go to the capture sink, which attaches them to outgoing video.
//
// Threads: start, stop and the updates come from the service thread;
// onPutData from the capture thread (only converting and queueing); the
// processor callbacks from the face processor's threads. A chain deleted
// while registered unregisters first, so the capture thread never calls a
// freed chain.

#include <atomic>
#include <memory>
#include <string>

#include "media_engine/include/IProcChain.h"
#include "media_engine/src/AI/AIFaceProcessor.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"

namespace KZME {
class IAIVideoProcChainCallbacks;
}

namespace KZFD {
class CFaceDector;
}

namespace KZAI {

class AIFaceTrackProcChain;

// What the face chains hand their stages: a system-memory I420 frame, the
// frame itself when it is one, or an empty pointer when the frame cannot be
// read (a texture that cannot be copied, a format without conversion, a
// payload shorter than its picture). Any thread.
std::shared_ptr<KZPLAT::Sample> aiChainFrameToI420(const std::shared_ptr<KZPLAT::Sample>& frame);

// Whether the capture sink may hand `frame` under `key` to a chain
// registered as `sourceId`: the key matches and the frame is a picture of
// some size in system memory. Anything else breaks the sink's contract
// (asserted) and is dropped.
bool aiChainFrameAcceptable(const std::string& key, const std::string& sourceId,
                            const std::shared_ptr<KZPLAT::Sample>& frame);

// Registers at the sink for the capture size, or for every size on
// platforms whose camera sizes do not follow the request.
bool aiChainRegister(KZME::VideoCaptureSink* sink, const std::string& sourceId, KZME::IVideoPutHandler* handler,
                     uint32_t width, uint32_t height, float frameRate);

class AIFaceDetectProcChain : public KZME::IAIVideoProcChain,
                              public KZME::IVideoPutHandler,
                              public AIFaceDetectionProcessorCallback {
 public:
  static constexpr const char* kSessionName = "ai_face_detect_session";
  static constexpr const char* kSourceId = "ai_face_detect_sourceId";

  // callbacks are not owned and must be set: without them the chain never
  // starts (asserted).
  AIFaceDetectProcChain(const KZME::AIFaceDetectParam& param, KZME::IAIVideoProcChainCallbacks* callbacks);
  // Same, with the caller's detector (null: none) in place of the models.
  AIFaceDetectProcChain(const KZME::AIFaceDetectParam& param, KZME::IAIVideoProcChainCallbacks* callbacks,
                        std::unique_ptr<KZFD::CFaceDector> detector);
  ~AIFaceDetectProcChain() override;

  KZME::AIFaceDetectParam getParam() const { return _param; }

  // True also when already running; false without callbacks.
  bool start() override;
  // False when not running.
  bool stop() override;
  void updateFaceDetectParam(const KZME::AIFaceDetectParam& param) override;
  void setFaceTrackChain(AIFaceTrackProcChain* chain) override { _trackChain.store(chain); }

  void onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) override;

  void onFaceDetected(const std::shared_ptr<KZPLAT::Sample>& frame, const KZME::AIParam& result,
                      uint64_t ptsMs) override;
  void onFaceRecognized(bool ok, const KZME::AIParam& result, const KZME::AIParam& mapped,
                        uint64_t ptsMs) override;

 private:
  std::unique_ptr<KZME::AIFaceDetectionProcessorParam> processorParam() const;

  const std::string _sessionName = kSessionName;
  const std::string _sourceId = kSourceId;
  KZME::IAIVideoProcChainCallbacks* const _callbacks;
  std::atomic<AIFaceTrackProcChain*> _trackChain{nullptr};
  KZME::VideoCaptureSink* const _sink;
  KZME::AIFaceDetectParam _param;
  std::unique_ptr<AIFaceProcessor> _processor;
  bool _running = false;  // service thread
};

}  // namespace KZAI
