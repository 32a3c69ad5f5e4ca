/*
 * Feeds frames to a video encoder wrapper and passes the encoded result on. encodeFrame counts the
 * input, sheds frames when the work queue is backed up, follows frame size changes, lets
 * ensureEncoder build or reconfigure the wrapper, runs the scene step and then calls the encoder.
 * The answer returns through onEncodedFrame or onNoEncodedFrame, which close the timing step
 * encodeFrame opened. Parameter changes mostly just set flags, and ensureEncoder acts on them at
 * the next frame. Statistics are touched only under statisticsLock.
 */
#include "media_engine/src/Video/AsyncEncoderProcessor.h"

#include <algorithm>
#include <cmath>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Dump/DataDumper.h"
#include "media_engine/src/Video/TextureSample.h"
#include "media_engine/src/Video/VideoCodecFactory.h"

namespace KZVF {

namespace {

// A pts step larger than this (or backwards) starts the encoder's input
// history anew, so a pause is never measured as one long frame interval.
constexpr uint64_t kEncoderInputGapMs = 2000;
// The analyzer is re-initialised when the rate moves further than this.
constexpr double kSceneRateTolerance = 10.0;

void pushEncoderInputHistory(KZME::ProcessorStatistics& s, uint64_t pts, uint64_t arrival) {
  constexpr uint32_t kSize = KZME::ProcessorStatistics::kProcessHistorySize;
  // The count is used as an index below, so it is clamped to the array size first.
  if (s.inputHistoryCount > kSize) s.inputHistoryCount = kSize;
  // The subtraction is unsigned, so one comparison catches both cases: after 5000, a pts of 4990
  // wraps to a huge value and clears the history, 7001 clears it too, and 7000 is kept.
  if (s.inputHistoryCount > 0 && pts - s.inputHistory[s.inputHistoryCount - 1].mediaTime > kEncoderInputGapMs) {
    s.inputHistoryCount = 0;
  }
  // A full history loses its oldest entry, which leaves room for the append below.
  if (s.inputHistoryCount == kSize) {
    for (uint32_t i = 1; i < kSize; ++i) s.inputHistory[i - 1] = s.inputHistory[i];
    --s.inputHistoryCount;
  }
  s.inputHistory[s.inputHistoryCount++] = {pts, arrival};
}

// Rounds up to an even number: 5 becomes 6, 6 stays 6.
uint32_t evenUp(uint32_t v) { return (v + 1) & ~1u; }

// The frame size shrunk, keeping its shape, to at most budgetW x budgetH
// pixels, rounded up to even sides.
void fitToPixelBudget(uint32_t w, uint32_t h, uint32_t budgetW, uint32_t budgetH, uint32_t* outW, uint32_t* outH) {
  uint32_t tw = w, th = h;
  const double budget = static_cast<double>(budgetW) * budgetH;
  if (budget > 0 && w > 0 && h > 0) {
    // The ratio is one of areas, so each side is divided by its square root. 1920x1080 in a budget
    // of 1280x720 gives 2.25, root 1.5, and so 1280x720. A zero budget skips the shrinking and
    // only evens the sides.
    const double ratio = static_cast<double>(w) * h / budget;
    if (ratio > 1.00001) {
      const double root = std::sqrt(ratio);
      tw = static_cast<uint32_t>(w / root);
      th = static_cast<uint32_t>(h / root);
    }
  }
  tw = evenUp(tw);
  th = evenUp(th);
  // A side that is zero, or that shrank below one pixel, is still 0 after rounding; the input size
  // is then returned as it came, not evened.
  if (tw == 0 || th == 0) {
    tw = w;
    th = h;
  }
  *outW = tw;
  *outH = th;
}

}  // namespace

// Shared by all instances, so the late frame warning is paced over all of them together.
std::atomic<uint32_t> AsyncEncoderProcessor::_lateFrames{0};

AsyncEncoderProcessor::AsyncEncoderProcessor(const KZME::VideoEncoderProcessorParam& param, const std::string& name,
                                             WrapperFactory factory)
    : EncoderProcessor(param, name), _factory(std::move(factory)) {
  // With the default filled in here, ensureEncoder can call the factory without testing it.
  if (!_factory) _factory = &VideoCodecFactory::createEncoder;
  if (param.encoderParam.encoderType == 1) ensureEncoder();
}

AsyncEncoderProcessor::~AsyncEncoderProcessor() {
  stop();
  destroyEncoder();
}

void AsyncEncoderProcessor::destroyEncoder() {
  if (!_encoder) return;
  // The callback is cleared before the release, so the wrapper does not hold a pointer to this
  // object while it is torn down.
  _encoder->setCallback(nullptr);
  _encoder.reset();
}

void AsyncEncoderProcessor::onStop() {
  // Queued processEncodedData tasks are removed before the encoder they would notify is destroyed.
  getWorkQueue()->removeTasksOf(this);
  destroyEncoder();
}

// A size or codec change needs a new wrapper, while other changes are tried on the live one. A new
// wrapper is built from the current parameters, so it also satisfies a pending reconfiguration.
// Only a refused one stays pending. If the factory returns null, the next call tries again,
// because _encoder is still empty.
void AsyncEncoderProcessor::ensureEncoder() {
  if (_sizeChanged || _codecChanged) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "AsyncEncoderProcessor, change encoder");
    destroyEncoder();
  }
  bool retry = false;
  if (!_encoder) {
    _encoder.reset(_factory(param()->encoderParam, param()->factoryText));
    if (_encoder) _encoder->setCallback(this);
  } else if (_reconfigPending) {
    retry = !reconfigureEncoder();
  }
  _sizeChanged = false;
  _codecChanged = false;
  _reconfigPending = retry;
}

bool AsyncEncoderProcessor::reconfigureEncoder() {
  const uint64_t now = KZPLAT::currentTimeMs();
  // Inside the retry interval the wrapper is not asked at all; returning false keeps the request
  // pending.
  if (_lastRefusedReconfigMs != 0 && now - _lastRefusedReconfigMs < kReconfigRetryMs) return false;
  if (_encoder->reconfig(param()->encoderParam)) {
    _lastRefusedReconfigMs = 0;
    return true;
  }
  // A refusal left the wrapper on its old rates: asked again, never dropped.
  const uint32_t refused = _refusedReconfigs.fetch_add(1, std::memory_order_relaxed) + 1;
  // Zero means that no refusal is outstanding, so a clock reading of 0 is stored as 1.
  _lastRefusedReconfigMs = now == 0 ? 1 : now;
  if (refused <= 5 || refused % 100 == 0) {
    const VideoEncoderParameter& p = param()->encoderParam;
    KZPLAT::log("ME", KZPLAT::kLogWarning,
                "AsyncEncoderProcessor: encoder refused reconfiguration to %lld bps at %.2f fps (%u refused), retry",
                static_cast<long long>(p.totalBitRate()), double(p.frameRate), refused);
  }
  return false;
}

// Returns true on every path, dropped frames included. The size must be settled before
// ensureEncoder, and the scene step must run before encodeAsync.
bool AsyncEncoderProcessor::encodeFrame(const KZME::SamplePtr& sample, const std::string& fromName) {
  (void)fromName;
  auto* frame = sample ? dynamic_cast<KZME::VideoSampleParam*>(sample->getParam()) : nullptr;
  const uint64_t now = KZPLAT::currentTimeMs();
  {
    std::lock_guard<std::mutex> lock(statisticsLock());
    statistics().increaseInputCount();
    if (frame) pushEncoderInputHistory(statistics(), frame->pts_ms, now);
  }
  if (!frame) return true;

  const int pending = getWorkQueue()->getPendingCount();
  if (pending >= kMaxPendingFrames) {
    if (_dropCount < 10 || _dropCount % 10 == 0) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "too much input frames for encoder queueLen=%d. dropp current frame.",
                  pending);
    }
    {
      std::lock_guard<std::mutex> lock(statisticsLock());
      ++statistics().dropCount;
    }
    ++_dropCount;
    return true;
  }

  VideoEncoderParameter& encoderParam = param()->encoderParam;
  if (frame->w != _lastWidth || frame->h != _lastHeight) {
    // The first size is always taken: there is no earlier change to hold to.
    const bool first = _lastWidth == 0 && _lastHeight == 0;
    // A frame refused here leaves the remembered size alone, so later frames of the new size are
    // tested again and the first one after the hold is taken.
    if (!first && now - _lastSizeChangeTime < kSizeChangeHoldMs) return true;
    _lastSizeChangeTime = now;
    _lastWidth = frame->w;
    _lastHeight = frame->h;
  }
  // With encoderType 0 the encoder follows the frame size, and the flag makes ensureEncoder below
  // replace the wrapper. Other types keep their configured size.
  if (encoderParam.encoderType == 0 && (frame->w != encoderParam.width || frame->h != encoderParam.height)) {
    encoderParam.width = frame->w;
    encoderParam.height = frame->h;
    _sizeChanged = true;
  }

  ensureEncoder();

  // A change of the original size forces a key frame even when the encoded size stays the same.
  if (frame->orig_w != _lastOrigWidth || frame->orig_h != _lastOrigHeight) {
    _lastOrigWidth = frame->orig_w;
    _lastOrigHeight = frame->orig_h;
    _forceKeyFrame = true;
  }

  if (param()->ssrc != 0) {
    const KZME::DumpType kind = frame->session == 1 ? KZME::DumpType_ContentEncYuv : KZME::DumpType_VideoEncYuv;
    KZME::DataDumper* dumper = KZME::DataDumper::getInstance(_dumpSideExternal ? 1 : 0);
    // The record's id list is a heap block: built only when the kind is dumped.
    if (dumper && dumper->dumps(kind)) {
      dumper->requestDump(sample, kind, KZME::DumpParam(param()->ssrc));
    }
  }

  // Kept here rather than in the frame's timing field: a frame that several
  // streams share reaches several encoder stages at once.
  _encodeStartMs = KZPLAT::currentTimeMs();
  // Cleared for each frame, since the scene step may return early and the output would otherwise
  // carry the previous frame's results.
  _sceneSignature = 0;
  _sceneChangeCounter = 0;
  {
    std::lock_guard<std::mutex> lock(statisticsLock());
    statistics().markProcessStart();
  }

  // Must precede encodeAsync: the encoder answers inside that call, and onEncodedFrame copies
  // these results to the output.
  runSceneStep(sample, *frame);

  if (_encoder) {
    // Cleared before the call, so a request raised during the encode is kept for a later frame.
    // Without an encoder the flag is left set.
    const bool force = _forceKeyFrame;
    _forceKeyFrame = false;
    _encoder->encodeAsync(force, sample);
  } else {
    // No wrapper could be made for this codec: the frame is lost, and the
    // step it began must not stay open in the process history.
    if (_missingEncoderCount < 5 || _missingEncoderCount % 100 == 0) {
      KZPLAT::log("ME", KZPLAT::kLogError, "AsyncEncoderProcessor: no encoder for payload type %d, frame dropped",
                  encoderParam.algorithmType);
    }
    ++_missingEncoderCount;
    std::lock_guard<std::mutex> lock(statisticsLock());
    statistics().addProcessTime(statistics().markProcessEnd());
    ++statistics().dropCount;
  }

  reportEncodeSize(*frame);
  return true;
}

void AsyncEncoderProcessor::reportEncodeSize(const KZME::VideoSampleParam& frame) {
  const VideoEncoderParameter& p = param()->encoderParam;
  uint32_t w = p.width, h = p.height;
  if (p.arbitraryResolution) {
    if (p.encoderType == 0) {
      w = frame.w;
      h = frame.h;
    } else {
      fitToPixelBudget(frame.w, frame.h, p.width, p.height, &w, &h);
    }
  }
  std::lock_guard<std::mutex> lock(statisticsLock());
  statistics().width = w;
  statistics().height = h;
}

void AsyncEncoderProcessor::runSceneStep(const KZME::SamplePtr& sample, const KZME::VideoSampleParam& frame) {
  const VideoEncoderParameter& p = param()->encoderParam;
  if (!p.isContentStream || isTextureSample(sample)) return;
  // The analyzer's width is in bytes per row, not pixels. For a 640 pixel wide I420 frame it is
  // 640, which covers just the luma plane; for the four-byte format it is 2560.
  uint32_t rowLength = 0;
  if (frame.fmt == KZME::kPixelFormatI420) {
    rowLength = frame.w;
  } else if (frame.fmt == 3) {
    rowLength = uint32_t(frame.w) * 4;
  } else {
    return;
  }
  // The analyzer reads rowLength x h bytes: a frame shorter than its header
  // claims is not analysed.
  if (!sample->getData() || uint64_t(rowLength) * frame.h > sample->getUsedSize()) return;

  uint32_t width = 0, height = 0;
  double rate = 0;
  _sceneAnalyzer.getParams(&width, &height, &rate);
  // The rate is compared with the one the analyzer was last set up with, so slow drift adds up:
  // from 30, a move to 20 is tolerated and a move to 19 is not.
  if (width != rowLength || height != frame.h || std::fabs(rate - double(p.frameRate)) > kSceneRateTolerance) {
    _sceneAnalyzer.reinit(rowLength, frame.h, p.frameRate);
  }
  const int32_t scene =
      _sceneAnalyzer.analyze(sample->getData(), rowLength, &_sceneSignature, &_sceneChangeCounter);
  if (scene != _lastScene) {
    _lastScene = scene;
    if (_callback) _callback->onContentSceneChanged(param()->ssrc, scene);
  }
}

void AsyncEncoderProcessor::handleReconfigEncoder(const VideoEncoderParameter& next) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AsyncEncoderProcessor::handleReconfigEncoder ssrc=%d codecFwk=%d, algType=%d, (%ux%u)",
              static_cast<int>(param()->ssrc), next.encoderType, next.algorithmType, unsigned(next.width),
              unsigned(next.height));
  {
    std::lock_guard<std::mutex> lock(statisticsLock());
    statistics().algorithmType = next.algorithmType;
  }
  _reconfigPending = true;
  _lastRefusedReconfigMs = 0;  // a new request is tried with the next frame
  VideoEncoderParameter& current = param()->encoderParam;
  // Compared before current is overwritten below, or the difference would be lost.
  if (next.encoderType != current.encoderType || next.algorithmType != current.algorithmType) _codecChanged = true;
  // When both sides allow arbitrary resolution, the size in use survives and the other settings
  // come from next: 640x360 stays so even if next says 1280x720. For encoderType 0 this keeps the
  // size encodeFrame took from the frames.
  const bool keepSize = current.arbitraryResolution && next.arbitraryResolution;
  const uint16_t width = current.width, height = current.height;
  current = next;
  if (keepSize) {
    current.width = width;
    current.height = height;
  }
  // This type is applied at once; the others wait for the next frame.
  if (next.encoderType == 1) ensureEncoder();
}

void AsyncEncoderProcessor::onOutputReady() {
  // Posted so that the wrapper's onOwnerNotify runs on the work queue.
  if (isStarted()) KZPLAT_POST(*getWorkQueue(), false, this, &AsyncEncoderProcessor::processEncodedData);
}

void AsyncEncoderProcessor::processEncodedData() {
  // The encoder may have been destroyed between the post and this task.
  if (_encoder) _encoder->onOwnerNotify();
}

// Reading the request consumes it, so one request yields one key frame.
bool AsyncEncoderProcessor::isKeyFrameRequested() {
  const bool requested = _forceKeyFrame;
  _forceKeyFrame = false;
  return requested;
}

// Closes the step opened in encodeFrame when the encoder yields no output.
void AsyncEncoderProcessor::onNoEncodedFrame() {
  std::lock_guard<std::mutex> lock(statisticsLock());
  statistics().addProcessTime(statistics().markProcessEnd());
}

void AsyncEncoderProcessor::onEncodedFrame(std::shared_ptr<KZPLAT::Sample> frame) {
  const uint64_t now = KZPLAT::currentTimeMs();
  // Encoders answer inside encodeAsync, so the encode in progress is this one.
  const uint64_t start = _encodeStartMs;
  const uint32_t encodeMs = static_cast<uint32_t>(now - start);
  // A rate below one frame a second (0 included) is taken as one.
  const float rate = std::max(param()->encoderParam.frameRate, 1.0f);
  // One frame interval plus 30 ms: 70 ms at 25 fps, 1030 ms at a rate of 0.
  const uint32_t limit = static_cast<uint32_t>(1000.0f / rate) + 30;
  if (encodeMs > limit) {
    const uint32_t late = _lateFrames.fetch_add(1, std::memory_order_relaxed) + 1;
    if (late % kLateFramesPerWarning == 0) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "TMET: %u, IT=%llu, OT=%llu", encodeMs,
                  static_cast<unsigned long long>(start), static_cast<unsigned long long>(now));
    }
  }
  {
    std::lock_guard<std::mutex> lock(statisticsLock());
    statistics().increaseProcessCount();
    statistics().addProcessTime(statistics().markProcessEnd());
  }
  // The output frame is this stage's own: the scene step's results go here.
  if (auto* out = frame ? dynamic_cast<KZME::VideoSampleParam*>(frame->getParam()) : nullptr) {
    out->auxValue = _sceneSignature;
    out->auxFlag = _sceneChangeCounter;
  }
  // Called after the statistics lock is released, and also for a null frame.
  handleEncodedData(frame);
}

}  // namespace KZVF
