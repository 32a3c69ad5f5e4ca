/*
 * Holds the stages at the end of the received video path, each of which does its work in
 * onProcessData and then passes the same sample on. With a renderer, the render stage parks
 * pictures under their arrival time and lets a scheduler thread call back to draw or discard them;
 * without one it only estimates the frame interval. The output stage keeps the latest picture for
 * callers that pull and can also push it to the render source. The parameter stage writes the
 * picture size found in H.264 data into the frame's parameters. Locks cover the pending pictures
 * and counters, but not drawing or calls to other objects.
 */
#include "media_engine/src/Video/VideoRenderProcessor.h"

#include <cmath>
#include <cstring>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzwm/include/IVideoWatermark.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/include/VideoRenderInterfaces.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Video/BitstreamUtil.h"

namespace KZVF {

namespace {

// Larger figures stay out of the average, so a jump in the timestamps does not distort it for many
// frames.
constexpr uint64_t kMaxReportedDelayMs = 1000;
// Reached with >=, so after a report of 100 an average of 150 is held back and 151 goes out.
constexpr uint64_t kDelayReportStepMs = 51;
constexpr double kIntervalReportStepMs = 5.0;

// Gives null for an empty sample or for parameters of another kind, so callers must test it. The
// result belongs to the sample and lives no longer than it.
KZME::VideoSampleParam* videoParam(const KZME::SamplePtr& sample) {
  return sample ? dynamic_cast<KZME::VideoSampleParam*>(sample->getParam()) : nullptr;
}

// True for counts 1 to 9 and then for 60, 120 and so on, which shows the start of a stream without
// flooding the log.
bool renderStageLogs(uint64_t count) { return count <= 9 || count % 60 == 0; }

}  // namespace

// --- VideoRenderProcessor ------------------------------------------------------

VideoRenderProcessor::VideoRenderProcessor(KZME::IVideoRender* renderer, VideoRenderProcessorCallback* callback,
                                           bool resetDeviceOnFailure)
    : KZME::NoneThreadProcessor("NoneThreadProcessor"),
      _renderer(renderer),
      _callback(callback),
      _resetDeviceOnFailure(resetDeviceOnFailure) {
  int32_t strength = 0;
  KZME::EngineConfig& config = KZME::EngineConfig::getInstance();
  config.getWatermarkConfig(_watermarkEnabled, strength);
  _watermarkText = config.getWatermarkText();
  if (_watermarkEnabled) {
    _watermark.reset(createVideoWatermark(0, false));
    // The factory may return null while _watermarkEnabled stays true, which is why draw tests
    // both.
    if (_watermark) {
      _watermark->setKey(KZWM::kFixedWatermarkKey);
      _watermark->setStrength(strength);
      _watermark->setWatermark(_watermarkText);
    }
  }
  // Whether a scheduler exists decides the mode of onProcessData later. The surface is cleared
  // first, so the fill cannot wipe out a scheduled picture.
  if (_renderer) {
    _renderer->fillColor(0, 0, 0);
    _scheduler.reset(new VideoRenderScheduler(this));
  }
}

VideoRenderProcessor::~VideoRenderProcessor() {
  // The scheduler thread calls back into this stage: it goes first.
  _scheduler.reset();
  _watermark.reset();
}

void VideoRenderProcessor::setWatermarkForTest(std::unique_ptr<IVideoWatermark> watermark) {
  // draw reads both fields without a lock, so the replacement has to be made before pictures flow.
  _watermark = std::move(watermark);
  _watermarkEnabled = _watermark != nullptr;
}

bool VideoRenderProcessor::onProcessData(const KZME::SamplePtr& picture, const std::string& fromName) {
  (void)fromName;
  const KZME::VideoSampleParam* p = videoParam(picture);
  const uint64_t pts = p ? p->pts_ms : 0;
  if (_scheduler) {
    // The arrival time serves as the key, and 0 marks a free slot.
    const uint64_t key = KZPLAT::currentTimeMs();
    {
      KZPLAT::AutoLock lock(&_mutex);
      // A picture of the same millisecond replaces the one under that key;
      // with every slot taken the oldest waiting picture gives way.
      PendingPicture* slot = nullptr;
      PendingPicture* oldest = nullptr;
      for (PendingPicture& entry : _pending) {
        // A free slot does not end the search, since a later slot may hold the same key. With keys
        // 0, 105, 103 and a new key 105, the first slot is noted and then given up for the second.
        if (entry.key == key || (!slot && entry.key == 0)) {
          slot = &entry;
          if (entry.key == key) break;
        }
        if (entry.key != 0 && (!oldest || entry.key < oldest->key)) oldest = &entry;
      }
      if (!slot) {
        slot = oldest;
        // Logs the 1st, 101st, 201st drop and so on.
        if (++_pendingDropped % 100 == 1) {
          KZPLAT::log("ME", KZPLAT::kLogWarning, "VideoRenderProcessor(%p) renderer behind, %llu pictures dropped",
                      static_cast<void*>(this), static_cast<unsigned long long>(_pendingDropped));
        }
      }
      slot->key = key;
      slot->picture = picture;
      _lastInputPts = pts;
      _lastInputTimeMs = key;
    }
    // Called after the lock is released, because the scheduler's callbacks into this stage take
    // the same lock.
    _scheduler->pushFrame(key, pts);
  } else if (p) {
    const double estimate = _intervalEstimator.update(pts, p->frameIndex);
    // A move of exactly 5 ms is not enough: after 40.0, an estimate of 45.0 is kept back and 45.1
    // is reported, cut to 45.
    if (std::fabs(estimate - _lastReportedInterval) > kIntervalReportStepMs) {
      _lastReportedInterval = estimate;
      if (_callback) _callback->onRenderDelay(int(estimate));
    }
  }
  deliverData(picture);
  return true;
}

uint64_t VideoRenderProcessor::getRenderDelay(uint64_t pts, uint64_t frameIntervalMs) {
  uint64_t lastPts = 0;
  {
    KZPLAT::AutoLock lock(&_mutex);
    lastPts = _lastInputPts;
  }
  // How far the shown picture lags behind the newest input, or 0 if it is not behind. With the
  // newest at 5000, this one at 4900 and an interval of 40, the method returns 100 but averages
  // 140.
  const uint64_t delay = lastPts > pts ? lastPts - pts : 0;
  const uint64_t report = delay + frameIntervalMs;
  if (report <= kMaxReportedDelayMs) {
    constexpr uint32_t kHistory = sizeof(_delayHistory) / sizeof(_delayHistory[0]);
    // The oldest entry makes room for the new one. The history is used outside the lock, so calls
    // to this method must not overlap.
    if (_delayHistorySize == kHistory) {
      std::memmove(_delayHistory, _delayHistory + 1, sizeof(_delayHistory[0]) * (kHistory - 1));
      --_delayHistorySize;
    }
    _delayHistory[_delayHistorySize++] = report;
    // Stays 0 until the history is full, so an average over a few early frames is not reported.
    uint64_t estimate = 0;
    if (_delayHistorySize == kHistory) {
      uint64_t sum = 0;
      for (uint64_t v : _delayHistory) sum += v;
      estimate = sum / kHistory;
    }
    const uint64_t change = estimate > _lastReportedDelay ? estimate - _lastReportedDelay : _lastReportedDelay - estimate;
    if (change >= kDelayReportStepMs && _callback) {
      _callback->onRenderDelay(int(estimate));
      _lastReportedDelay = estimate;
    }
  }
  return delay;
}

void VideoRenderProcessor::drawAndReleaseFrame(uint64_t key, bool late) {
  KZME::SamplePtr picture;
  {
    KZPLAT::AutoLock lock(&_mutex);
    for (PendingPicture& entry : _pending) {
      // A key may find nothing if its picture was pushed out or replaced in onProcessData; the
      // call then does nothing.
      if (entry.key == key && key != 0) {
        picture = std::move(entry.picture);
        entry.key = 0;
        break;
      }
    }
  }
  // Drawing happens outside the lock so that a slow renderer does not hold up incoming pictures. A
  // late picture has freed its slot above but is not drawn.
  if (picture && !late) draw(picture);
}

void VideoRenderProcessor::draw(const KZME::SamplePtr& picture) {
  if (!_renderer) return;
  const KZME::VideoSampleParam* p = videoParam(picture);
  if (!p || !picture->getData()) return;
  const uint32_t width = p->w & 0x7FFF;
  const uint32_t height = p->h;
  // Chroma sizes round up for odd dimensions. A 5x3 picture has 15 luma bytes and two chroma
  // planes of 3x2, 27 bytes in all.
  const uint32_t chromaWidth = (width + 1) / 2;
  const uint64_t lumaBytes = uint64_t(width) * height;
  const uint64_t bytes = lumaBytes + 2 * uint64_t(chromaWidth) * ((height + 1) / 2);
  // Drops a picture whose stated size needs more bytes than the sample holds, before any plane
  // pointer is formed.
  if (width == 0 || height == 0 || bytes > picture->getUsedSize()) return;

  uint8_t* data = picture->getData();
  if (_watermark && _watermarkEnabled) {
    // Downstream stages and the dumper hold the same picture: mark a copy.
    if (_markedCopy.size() < bytes) _markedCopy.resize(bytes);
    std::memcpy(_markedCopy.data(), data, bytes);
    data = _markedCopy.data();
    _watermark->process(data, int(width), int(width), int(height));
  }
  KZME::VideoCaptureFrame request;
  request.plane0 = data;
  request.stride0 = int32_t(width);
  request.plane1 = data + lumaBytes;
  request.stride1 = int32_t(chromaWidth);
  request.plane2 = data + lumaBytes + uint64_t(chromaWidth) * ((height + 1) / 2);
  request.stride2 = int32_t(chromaWidth);
  request.width = uint16_t(width);
  request.height = uint16_t(height);
  request.sarW = p->sarW;
  request.sarH = p->sarH;
  request.rotation = p->rotation;
  request.captureTime = p->pts_ms;
  request.presentTime = p->pts_ms;
  request.format = KZME::kPixelFormatI420;
  request.memoryKind = 0;
  request.length = uint32_t(bytes);
  // The planes point into the sample or into _markedCopy, which the next marked picture
  // overwrites, so they hold good only for this call.
  if (_renderer->render(&request)) {
    _failureMarkMs = 0;
    return;
  }
  if (!_resetDeviceOnFailure) return;
  const uint64_t now = KZPLAT::currentTimeMs();
  // The first failure only starts the clock. The device is checked once failures have lasted
  // longer than kRecoveryIntervalMs, and then at most once per such interval; one success clears
  // the mark.
  if (_failureMarkMs == 0) {
    _failureMarkMs = now;
    return;
  }
  if (now - _failureMarkMs <= kRecoveryIntervalMs) return;
  _failureMarkMs = now;
  auto* device = dynamic_cast<KZME::IDXVAVideoRender*>(_renderer);
  if (!device) return;
  KZPLAT::log("ME", KZPLAT::kLogWarning, "VideoRenderProcessor(%p) render keeps failing, checking the device",
              static_cast<void*>(this));
  if (!device->checkDevice()) device->resetDevice();
}

// --- VideoOutputProcessor ------------------------------------------------------

VideoOutputProcessor::VideoOutputProcessor(KZME::VideoRenderSource* renderSource, std::string sourceId, uint32_t ssrc,
                                           uint32_t csrc, bool pushDataToRender)
    : KZME::NoneThreadProcessor("NoneThreadProcessor"),
      _renderSource(renderSource),
      _sourceId(std::move(sourceId)),
      _ssrc(ssrc),
      _csrc(csrc),
      _pushDataToRender(pushDataToRender) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoOutputProcessor construct pushDataToRender = %d", pushDataToRender);
}

VideoOutputProcessor::~VideoOutputProcessor() = default;

bool VideoOutputProcessor::onProcessData(const KZME::SamplePtr& picture, const std::string& fromName) {
  (void)fromName;
  uint64_t count = 0;
  {
    KZPLAT::AutoLock lock(&_mutex);
    _lastFrame = picture;
    count = ++_inCount;
  }
  if (renderStageLogs(count)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VRX_Sub:(%u) csrc %u %s -  in %llu frames", _ssrc, _csrc, _sourceId.c_str(),
                static_cast<unsigned long long>(count));
  }
  if (_pushDataToRender && _renderSource) _renderSource->putFrame(_sourceId, picture);
  // Loaded once into a local, so the pointer tested is the pointer called even if setObserver runs
  // meanwhile. It follows putFrame, so the time passed on is taken after the picture was handed
  // over.
  if (IPictureOutputObserver* observer = _observer.load()) {
    if (const KZME::VideoSampleParam* p = videoParam(picture)) observer->onPictureOutput(p->pts_ms, KZPLAT::currentTimeMs());
  }
  deliverData(picture);
  return true;
}

bool VideoOutputProcessor::onGetData(const std::string& sourceId, std::shared_ptr<KZPLAT::Sample>& sample) {
  if (sourceId != _sourceId) {
    KZPLAT::log("ME", KZPLAT::kLogError, "VRX_Sub:(%u) get with id %s, current is %s", _ssrc, sourceId.c_str(),
                _sourceId.c_str());
    KZPLAT::assertFailed(__FILE__, __LINE__);
    return false;
  }
  uint64_t count = 0;
  {
    KZPLAT::AutoLock lock(&_mutex);
    // The same picture can be handed out repeatedly, and an empty one before the first input; both
    // return true. _outCount therefore counts pulls, not distinct pictures.
    sample = _lastFrame;
    count = ++_outCount;
  }
  if (renderStageLogs(count)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VRX_Sub:(%u) csrc %u %s - out %llu frames", _ssrc, _csrc, _sourceId.c_str(),
                static_cast<unsigned long long>(count));
  }
  return true;
}

uint64_t VideoOutputProcessor::inCount() {
  KZPLAT::AutoLock lock(&_mutex);
  return _inCount;
}

uint64_t VideoOutputProcessor::outCount() {
  KZPLAT::AutoLock lock(&_mutex);
  return _outCount;
}

// --- RtpVideoParamAdaptorProcessor ---------------------------------------------

RtpVideoParamAdaptorProcessor::RtpVideoParamAdaptorProcessor(std::string name)
    : KZME::NoneThreadProcessor(std::move(name)) {}

bool RtpVideoParamAdaptorProcessor::onProcessData(const KZME::SamplePtr& frame, const std::string& fromName) {
  (void)fromName;
  KZME::VideoSampleParam* p = videoParam(frame);
  if (p && p->fmt == KZME::kPixelFormatH264) {
    int width = 0, height = 0;
    // Frames without a readable SPS keep the size from the last one that had it. After an SPS of
    // 1280x720, the frames that follow are also marked 1280x720 until another SPS changes it.
    if (frame->getData() && parseH264Sps(frame->getData(), frame->getUsedSize(), false, &width, &height)) {
      _width = width;
      _height = height;
    }
    p->w = uint16_t(_width);
    p->h = uint16_t(_height);
  }
  deliverData(frame);
  return true;
}

}  // namespace KZVF
