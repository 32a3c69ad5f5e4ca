#pragma once

// The single stage of the face-detection chain: finds faces in the local
// camera's frames on its own queue, reports each detection at once, and has
// the application server name the faces on a second queue
// ("AIFaceProcessor workqueue") so that a slow server never holds up
// detection. At most one recognition runs and at most one waits; frames that
// arrive meanwhile are detected but not recognised.
//
// Threads: the chain's capture thread only queues frames (putData); start,
// stop, updateParam and resumeRecognizer come from the owner's (service)
// thread. onFaceDetected is raised on the processor's queue, onFaceRecognized
// on "AIFaceProcessor workqueue". Once stop returns no callback follows until
// the next start.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzfd/src/FaceDetector.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/AI/AIFaceDetectionProcessorParam.h"
#include "media_engine/src/AI/AIParam.h"

namespace KZAI {

class CFaceRecognizer;

// Implemented by the face-detection chain; not owned by the processor.
class AIFaceDetectionProcessorCallback {
 public:
  // On the processor's queue: faces found in `frame` (upright), before any
  // recognition. ptsMs is the frame's presentation time.
  virtual void onFaceDetected(const std::shared_ptr<KZPLAT::Sample>& frame, const KZME::AIParam& result,
                              uint64_t ptsMs) = 0;
  // On "AIFaceProcessor workqueue": the recognition of an earlier detection.
  // `mapped` is `result` in the 640 x 360 band for a 640 x 480 frame, else
  // `result` itself.
  virtual void onFaceRecognized(bool ok, const KZME::AIParam& result, const KZME::AIParam& mapped,
                                uint64_t ptsMs) = 0;

 protected:
  ~AIFaceDetectionProcessorCallback() = default;
};

// True when `frame` holds a whole packed I420 picture of the (even) size its
// video description gives: what rotation and scaling may read.
bool holdsWholeI420Picture(const KZPLAT::Sample& frame);

class AIFaceProcessor : public KZME::ThreadedProcessor {
 public:
  // The detector is built from the model archives beside the executable.
  AIFaceProcessor(std::unique_ptr<KZME::AIFaceDetectionProcessorParam> param, const std::string& name);
  // Same, with a detector of the caller's (null: none).
  AIFaceProcessor(std::unique_ptr<KZME::AIFaceDetectionProcessorParam> param, const std::string& name,
                  std::unique_ptr<KZFD::CFaceDector> detector);
  // Stops the processor (and with it recognition), logs the delay figures,
  // then stops "AIFaceProcessor workqueue".
  ~AIFaceProcessor() override;

  // Once, by the chain, before start. Any thread.
  void setCallback(AIFaceDetectionProcessorCallback* callback) { _callback.store(callback); }

  // The owner's thread: start and stop of the processor's queue, each one
  // step with the direct run of updateParam.
  void start() override;
  void stop() override;

  // Processor's queue.
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  // Processor's queue, from stop: gives up the recognition in progress,
  // drops the waiting one and waits for the running one to end.
  void onStop() override;

  // Owner's thread: new detector settings from the next frame on (posted to
  // the processor's queue when started, applied at once otherwise).
  void updateParam(const KZME::AIFaceDetectionProcessorParam& param);
  void handleUpdateParam(const KZME::AIFaceDetectionProcessorParam& param);

  // "AIFaceProcessor workqueue": recognises `faces` (detector pixels of a
  // detWidth x detHeight image of `frame`) and reports them.
  bool recognizeFace(const std::shared_ptr<KZPLAT::Sample>& frame, const std::vector<KZFD::CFaceInfo>& faces,
                     int32_t detWidth, int32_t detHeight);

  // Owner's thread, after stop: lets a later start recognise again.
  void resumeRecognizer();

  // A 640 x 480 result in the 640 x 360 band that a 16:9 picture of the same
  // camera shows (60 lines cut at top and bottom); faces centred outside it
  // are dropped.
  static KZME::AIParam mapVGAto360P(const KZME::AIParam& result);

 private:
  AIFaceProcessor(std::unique_ptr<KZME::AIFaceDetectionProcessorParam> param, const std::string& name,
                  std::unique_ptr<KZFD::CFaceDector> detector, bool modelDetector);

  // Processor's queue.
  void detectFaces(const std::shared_ptr<KZPLAT::Sample>& frame);
  // Gives up the recognition in progress, drops the waiting one and returns
  // once the running one has ended. Not on "AIFaceProcessor workqueue".
  void endRecognition();
  // Runs on "AIFaceProcessor workqueue" behind every task posted before it.
  void recognitionQueueReached() {}

  KZME::AIFaceDetectionProcessorParam _param;
  std::unique_ptr<CFaceRecognizer> _recognizer;
  std::atomic<AIFaceDetectionProcessorCallback*> _callback{nullptr};
  // Makes "started?" and the direct run of a handler one step with respect
  // to start and stop.
  std::mutex _lifecycleLock;
  // Measured on "AIFaceProcessor workqueue": how long a recognition waited
  // there, and how long it took (ms); read at destruction, after stop.
  uint64_t _queueDelayAvg = 0;
  uint64_t _queueDelayMax = 0;
  uint64_t _recognizeDelayAvg = 0;
  uint64_t _recognizeDelayMax = 0;
  uint64_t _recognitionCount = 0;
  // When the recognition now waiting was posted: at most one waits.
  std::atomic<uint64_t> _recognitionPostedMs{0};
  KZPLAT::WorkQueue _recognitionQueue{"AIFaceProcessor workqueue"};
};

}  // namespace KZAI
