#pragma once

// The encoder stage that encodes here: frames go to a codec wrapper from the
// codec factory, which answers on the stage's own queue before encodeAsync
// returns. The stage sheds frames when its queue backs up (five pending) and
// when the source flips size faster than every 300 ms, recreates the wrapper
// on a codec change (and on a size change for encoder type 0), classifies
// content streams with the scene analyzer, and fills the encoder record's
// input and process histories that the service's codec load check reads.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media_engine/src/Video/AsyncVideoEncoder.h"
#include "media_engine/src/Video/EncoderProcessor.h"
#include "media_engine/src/Video/SceneAnalyzer.h"

namespace KZVF {

class AsyncEncoderProcessor : public EncoderProcessor, public AsyncVideoEncoderCallback {
 public:
  static constexpr int kMaxPendingFrames = 5;
  // A new size within this many ms of the previous change is dropped.
  static constexpr uint64_t kSizeChangeHoldMs = 301;
  // Late frames between two "TMET" warnings, counted over every stage.
  static constexpr uint32_t kLateFramesPerWarning = 100;
  // A reconfiguration the wrapper refused is tried again with the first
  // frame this many ms later.
  static constexpr uint64_t kReconfigRetryMs = 250;

  // Makes the codec wrapper (caller owns it, null when none can be had).
  using WrapperFactory = std::function<AsyncVideoEncoder*(const VideoEncoderParameter&, const std::string&)>;

  // factory empty: the codec factory. Encoder type 1 makes its wrapper here.
  AsyncEncoderProcessor(const KZME::VideoEncoderProcessorParam& param, const std::string& name,
                        WrapperFactory factory = {});
  ~AsyncEncoderProcessor() override;

  // AsyncVideoEncoderCallback; the wrapper's delivering thread (the queue).
  void onOutputReady() override;
  void onEncodedFrame(std::shared_ptr<KZPLAT::Sample> frame) override;
  bool isKeyFrameRequested() override;
  void onNoEncodedFrame() override;

  // Late frames counted towards the next warning, over every stage.
  static uint32_t lateFrameCount() { return _lateFrames.load(std::memory_order_relaxed) % kLateFramesPerWarning; }
  static void resetLateFrameCountForTest() { _lateFrames.store(0, std::memory_order_relaxed); }
  // Reconfigurations the wrapper refused (each retry that fails counts).
  // Any thread.
  uint32_t refusedReconfigCount() const { return _refusedReconfigs.load(std::memory_order_relaxed); }

 protected:
  void onStop() override;
  bool encodeFrame(const KZME::SamplePtr& sample, const std::string& fromName) override;
  void handleReconfigEncoder(const VideoEncoderParameter& param) override;
  virtual void processEncodedData();

 private:
  void ensureEncoder();
  // Hands the wrapper the record; false when it refused (or a refusal is
  // younger than kReconfigRetryMs), to be tried with a later frame.
  bool reconfigureEncoder();
  void runSceneStep(const KZME::SamplePtr& sample, const KZME::VideoSampleParam& frame);
  void reportEncodeSize(const KZME::VideoSampleParam& frame);
  void destroyEncoder();

  // The queue only, past construction.
  WrapperFactory _factory;
  bool _sizeChanged = false;
  bool _codecChanged = false;
  bool _reconfigPending = false;
  uint64_t _lastRefusedReconfigMs = 0;  // 0: the last attempt was taken
  std::atomic<uint32_t> _refusedReconfigs{0};
  uint64_t _lastSizeChangeTime = 0;
  uint32_t _lastWidth = 0;
  uint32_t _lastHeight = 0;
  uint32_t _lastOrigWidth = 0;
  uint32_t _lastOrigHeight = 0;
  uint32_t _dropCount = 0;
  uint32_t _missingEncoderCount = 0;
  std::unique_ptr<AsyncVideoEncoder> _encoder;
  SceneAnalyzer _sceneAnalyzer{32, 32, 30.0};
  int32_t _lastScene = CONTENT_SCENE_VIDEO;
  // The scene step's results for the frame being encoded. Kept here, not in
  // the input frame: a frame the resampler passes through reaches several
  // stages at once; they go into this stage's own output frame.
  uint32_t _sceneSignature = 0;
  uint8_t _sceneChangeCounter = 0;
  uint64_t _encodeStartMs = 0;  // of the encode in progress

  static std::atomic<uint32_t> _lateFrames;
};

}  // namespace KZVF
