#pragma once

// The inline stages the receive sub-pipeline puts behind the decoder:
// - VideoRenderProcessor draws decoded I420 pictures into the stream's
//   renderer, paced by a render scheduler, with the hidden watermark, and
//   recovers the renderer's device after repeated draw failures;
// - VideoOutputProcessor keeps the newest picture for renderers that pull;
// - RtpVideoParamAdaptorProcessor stamps encoded frames with the size of the
//   last H.264 sequence parameter set.
// Each hands every sample on downstream after its own work.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "media_engine/src/Video/FrameIntervalEstimator.h"
#include "media_engine/src/Video/VideoRenderScheduler.h"

class IVideoWatermark;

namespace KZME {
class IVideoRender;
}

namespace KZVF {

// Implemented by the receive sub-pipeline; called on the delivering thread
// (without a renderer) or on the render scheduler's thread.
class VideoRenderProcessorCallback {
 public:
  virtual ~VideoRenderProcessorCallback() = default;
  virtual void onRenderDelay(int ms) = 0;
};

class VideoRenderProcessor : public KZME::NoneThreadProcessor, public IVidRenderSchedulerCallbacks {
 public:
  // Pictures waiting for their scheduled draw; past this the oldest goes.
  static constexpr size_t kPendingSlots = 32;
  static constexpr uint64_t kRecoveryIntervalMs = 500;

  // renderer and callback are not owned and may be null; they must outlive
  // the stage. With a renderer the window is painted black and the
  // scheduler thread starts.
  VideoRenderProcessor(KZME::IVideoRender* renderer, VideoRenderProcessorCallback* callback,
                       bool resetDeviceOnFailure);
  // Stops and joins the scheduler before anything else goes.
  ~VideoRenderProcessor() override;

  // Delivering thread.
  bool onProcessData(const KZME::SamplePtr& picture, const std::string& fromName) override;
  // Scheduler thread.
  uint64_t getRenderDelay(uint64_t pts, uint64_t frameIntervalMs) override;
  void drawAndReleaseFrame(uint64_t key, bool late) override;

  // Test seam, before the first picture: the watermarker to use (owned).
  void setWatermarkForTest(std::unique_ptr<IVideoWatermark> watermark);
  VideoRenderScheduler* schedulerForTest() const { return _scheduler.get(); }

 private:
  struct PendingPicture {
    uint64_t key = 0;
    KZME::SamplePtr picture;
  };
  void draw(const KZME::SamplePtr& picture);

  KZME::IVideoRender* const _renderer;
  std::unique_ptr<VideoRenderScheduler> _scheduler;
  uint64_t _lastInputTimeMs = 0;  // under _mutex
  uint64_t _lastInputPts = 0;     // under _mutex
  uint64_t _lastReportedDelay = 0;  // scheduler thread
  uint64_t _delayHistory[15] = {};
  uint32_t _delayHistorySize = 0;
  uint64_t _failureMarkMs = 0;  // scheduler thread; 0 no failure run
  KZPLAT::Mutex _mutex;
  PendingPicture _pending[kPendingSlots];  // under _mutex; key 0 free
  uint64_t _pendingDropped = 0;
  VideoRenderProcessorCallback* const _callback;
  double _lastReportedInterval = 0;
  FrameIntervalEstimator _intervalEstimator;
  const bool _resetDeviceOnFailure;
  std::unique_ptr<IVideoWatermark> _watermark;
  bool _watermarkEnabled = false;
  std::string _watermarkText;
  // The picture the watermark is drawn into: pictures already delivered
  // downstream are shared and never written. Scheduler thread; grows only.
  std::vector<uint8_t> _markedCopy;
};

// Told of each picture the output stage hands on, on the delivering thread
// (the decoding stage's): its presentation time and the time it left.
class IPictureOutputObserver {
 public:
  virtual void onPictureOutput(uint64_t pts, uint64_t nowMs) = 0;

 protected:
  ~IPictureOutputObserver() = default;
};

class VideoOutputProcessor : public KZME::NoneThreadProcessor, public KZME::IVideoGetHandler {
 public:
  // renderSource is not owned and may be null.
  VideoOutputProcessor(KZME::VideoRenderSource* renderSource, std::string sourceId, uint32_t ssrc, uint32_t csrc,
                       bool pushDataToRender);
  ~VideoOutputProcessor() override;

  bool onProcessData(const KZME::SamplePtr& picture, const std::string& fromName) override;
  // Render threads, with the render source's lock held: never blocks for
  // long. The same picture may be handed out several times.
  bool onGetData(const std::string& sourceId, std::shared_ptr<KZPLAT::Sample>& sample) override;

  uint64_t inCount();
  uint64_t outCount();
  // Before start; not owned, outlives the stage. Null: no one is told.
  void setObserver(IPictureOutputObserver* observer) { _observer.store(observer); }

 private:
  std::atomic<IPictureOutputObserver*> _observer{nullptr};
  KZME::VideoRenderSource* const _renderSource;
  const std::string _sourceId;
  KZME::SamplePtr _lastFrame;  // under _mutex
  KZPLAT::Mutex _mutex;
  uint64_t _inCount = 0;
  uint64_t _outCount = 0;
  const uint32_t _ssrc;
  const uint32_t _csrc;
  const bool _pushDataToRender;
};

class RtpVideoParamAdaptorProcessor : public KZME::NoneThreadProcessor {
 public:
  explicit RtpVideoParamAdaptorProcessor(std::string name);

  bool onProcessData(const KZME::SamplePtr& frame, const std::string& fromName) override;

 private:
  int32_t _width = 0;
  int32_t _height = 0;
};

}  // namespace KZVF
