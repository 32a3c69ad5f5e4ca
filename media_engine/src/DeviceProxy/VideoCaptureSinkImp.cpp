/*
 * Turns raw device frames into engine samples, limits their rate and hands them to the registered
 * handlers, while the handlers' sizes and rates decide what is asked of the service. A raw frame
 * is converted, shown to the preview pool and then delivered under the handler lock; ready samples
 * skip the conversion. Each handler change recomputes the wanted format, queues releases and
 * requests, and sends them before the lock is dropped. A repeating timer compares the input count
 * with its last finding and reports when input stops or returns. Where the announce lock and the
 * handler lock are both held, the announce lock is taken first.
 */
#include "media_engine/src/DeviceProxy/VideoCaptureSinkImp.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Sample.h"
#include "kzplat/src/SharedPool.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/src/Video/TextureSample.h"
#include "media_engine/src/Video/VideoFormatConverter.h"

namespace KZME {

namespace {

// The count is looked at once per period, so input that stops just after a tick shows as missing
// only at the second tick from then, nearly 10 seconds later.
constexpr uint32_t kInputCheckIntervalMs = 5000;
// A width above this value carries the mark in bit 15: 34048 is a marked frame 1280 wide.
constexpr uint16_t kWidthMarker = 0x8000;
// In mode 3 a handler registered with this width takes marked frames instead of frames of one
// size.
constexpr uint32_t kMarkedConsumerWidth = 65535;

// The process-wide dummy consumer and the one sink that holds it.
struct DummyRegistration {
  std::mutex lock;
  DummyHandler handler;
  VideoCaptureSinkImp* holder = nullptr;
};

// Built on first use, which the language makes thread-safe, so sinks need no start-up order among
// themselves.
DummyRegistration& dummyRegistration() {
  static DummyRegistration registration;
  return registration;
}

// Serves as a barrier: waiting for it to run means that the task before it on the queue has ended.
struct NoopTask {
  void run() {}
};

// H.264 types 5 (IDR slice), 7 (sequence parameters) and 8 (picture parameters): a buffer that
// begins with one of them is taken as a key frame.
bool isKeyNalType(int type) { return type == 5 || type == 7 || type == 8; }

}  // namespace

VideoCaptureSinkImp::VideoCaptureSinkImp(int32_t selector, int32_t sourceKey)
    : VideoCaptureSink(sourceKey), _selector(selector) {
  _timerQueue = &MESharedThreads::getInstance().getSharedQueue();
  _inputCheckTimerId =
      KZPLAT_POST_TIMER(*_timerQueue, kInputCheckIntervalMs, true, this, &VideoCaptureSinkImp::onInputCheckTimer);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoCaptureSinkImp construct _inputCheckTimerId = %ld",
              static_cast<long>(reinterpret_cast<intptr_t>(_inputCheckTimerId)));
}

VideoCaptureSinkImp::~VideoCaptureSinkImp() {
  {
    std::lock_guard<std::mutex> lock(_reserveLock);
    if (_reservedSize[0] != 0) {
      KZPLAT::SharedPool::getInstance().unreserve(_reservedSize[0], _reservedSize[1], _reservedSize[2],
                                                  kReservedPictures);
    }
  }
  // Cancelling stops new ticks, removing the tasks takes out those already queued, and the wait
  // below covers one that is running. Only in this order can no tick touch the sink afterwards.
  if (_inputCheckTimerId) _timerQueue->cancelTimer(_inputCheckTimerId);
  _timerQueue->removeTasksOf(this);
  // A tick in progress ends before this wait returns: the queue runs one
  // task at a time.
  if (_timerQueue->isRunning()) {
    NoopTask noop;
    KZPLAT_POST_AND_WAIT(*_timerQueue, false, &noop, &NoopTask::run);
  }
  DummyRegistration& dummy = dummyRegistration();
  std::lock_guard<std::mutex> lock(dummy.lock);
  // Frees the place, so that another sink can take over the dummy request and no pointer to this
  // sink stays behind.
  if (dummy.holder == this) dummy.holder = nullptr;
}

void VideoCaptureSinkImp::resetDummyForTest() {
  DummyRegistration& dummy = dummyRegistration();
  std::lock_guard<std::mutex> lock(dummy.lock);
  dummy.holder = nullptr;
}

// Packs the size into one number, width in the upper 32 bits: 1280 x 720 gives
// "video_5497558139600". Requests and releases both build their id here, so the two match for the
// same size.
std::string VideoCaptureSinkImp::sizeSourceId(uint32_t width, uint32_t height) const {
  const uint64_t key = (uint64_t(width) << 32) | height;
  return (isMediaFileSink() ? "media_file_video_" : "video_") + std::to_string(key);
}

// --- Frame input ----------------------------------------------------------------

bool VideoCaptureSinkImp::putBuffer(const std::string& sourceId, const uint8_t* data, uint32_t length,
                                    uint16_t width, uint16_t height, uint64_t timestamp, int32_t format,
                                    uint16_t rotation, uint8_t flag) {
  // Describes the buffer as a frame in system memory with a single plane and takes the usual path,
  // so the drops, counts and conversion of putFrame apply here as well.
  VideoCaptureFrame frame;
  frame.plane0 = const_cast<uint8_t*>(data);
  frame.stride0 = width;
  frame.width = width;
  frame.height = height;
  frame.captureTime = timestamp;
  frame.presentTime = timestamp;
  frame.format = format;
  frame.memoryKind = 0;
  frame.length = length;
  frame.rotation = rotation;
  frame.captureFlag = flag;
  return putFrame(sourceId, frame);
}

bool VideoCaptureSinkImp::putFrame(const std::string& sourceId, VideoCaptureFrame& frame) {
  const uint64_t captured = ++_capturedCount;
  if (frame.presentTime == 0) frame.presentTime = frame.captureTime;
  const char* keyName = sourceKeyName(getSourceKey());
  // Once a device has been requested, frames under the local preview id are refused, so that they
  // do not mix with the device's own pictures. Frames under other ids pass whether or not a
  // request is out.
  if (_requested.load() && sourceId == kLocalPreviewId) {
    if (captured % 3000 == 0) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoCaptureSinkImp: k=%s drop local preview data", keyName);
    }
    return false;
  }
  if (captured < 15 || captured % 75 == 0) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "VideoCaptureSinkImp: k=%s captured %lluth id=%s, requested = %d, req_res (%dx%d), "
                "cur_res(%dx%d), ts=%llu",
                keyName, static_cast<unsigned long long>(captured), sourceId.c_str(), _requested.load() ? 1 : 0,
                static_cast<int>(_reqWidth), static_cast<int>(_reqHeight), static_cast<int>(frame.width),
                static_cast<int>(frame.height), static_cast<unsigned long long>(frame.captureTime));
  }
  // The conversion needs the true width and the delivery needs the mark. The mark is therefore
  // taken off for the conversion and the received width is written back to the sample afterwards:
  // 34048 converts as 1280 and goes on as 34048.
  const uint16_t receivedWidth = frame.width;
  if (frame.width > kWidthMarker) frame.width &= 0x7FFF;
  frame.captureTime += static_cast<int64_t>(_tsDelta.load());

  std::shared_ptr<KZPLAT::Sample> sample = convertFrame(frame);
  if (!sample) {
    if (captured % 30 == 0) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "VideoCaptureSinkImp: k=%s captured %lluth frames drop as wrap fail",
                  keyName, static_cast<unsigned long long>(captured));
    }
    return false;
  }
  // Counted only after a successful conversion, so a device whose frames all fail to convert looks
  // to the input check like one that sends nothing.
  _inputCount.increase();
  auto* param = sample->getParam<VideoSampleParam>();
  param->sarW = frame.sarW;
  param->sarH = frame.sarH;
  param->pts_ms = frame.presentTime;
  param->w = receivedWidth;

  // Hardware buffers never reach the preview. Textures are turned into I420 first, and it is the
  // I420 sample, not the texture, that both the preview and the handlers receive.
  if (frame.format != kPixelFormatHWBuffer) {
    if (KZVF::isTextureSample(sample)) {
      sample = KZVF::convertTextureSampleToI420(sample);
      if (!sample) return false;
    }
    reservePictures(*sample);
    _previewPool.put(sample);
  }
  return onProcessData(sourceId, sample);
}

bool VideoCaptureSinkImp::putSample(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) {
  if (_requested.load() && sourceId == kLocalPreviewId) return false;
  // The cast turns away a null sample and one whose parameters are not video parameters, since the
  // delivery reads them without a check.
  auto* param = sample ? dynamic_cast<VideoSampleParam*>(sample->getParam()) : nullptr;
  if (!param) return false;
  _inputCount.increase();
  if (param->fmt != kPixelFormatHWBuffer) _previewPool.put(sample);
  return onProcessData(sourceId, sample);
}

// Keeps kReservedPictures buffers reserved in the shared pool for the current picture size. When
// the size changes, the old reservation is given back before the new one is made; the destructor
// gives back the last. Pictures that are not from the pool change nothing, and a first element of
// 0 in _reservedSize means that nothing is reserved.
void VideoCaptureSinkImp::reservePictures(const KZPLAT::Sample& picture) {
  if (!KZPLAT::SharedPool::isPooled(picture)) return;
  const uint32_t size[3] = {picture.getSize(), picture.getParamSize(), picture.getOffsetSize()};
  std::lock_guard<std::mutex> lock(_reserveLock);
  if (std::equal(size, size + 3, _reservedSize)) return;
  KZPLAT::SharedPool& pool = KZPLAT::SharedPool::getInstance();
  if (_reservedSize[0] != 0) pool.unreserve(_reservedSize[0], _reservedSize[1], _reservedSize[2], kReservedPictures);
  pool.reserve(size[0], size[1], size[2], kReservedPictures);
  std::copy(size, size + 3, _reservedSize);
}

// Makes the sample and fills in its description, or returns null for format 0, an unhandled memory
// kind or a failed allocation. A frame that fails after the format check is counted as input but
// not as processed or output, so the difference in the statistics shows the failures.
std::shared_ptr<KZPLAT::Sample> VideoCaptureSinkImp::convertFrame(const VideoCaptureFrame& frame) {
  KZPLAT_ASSERT(frame.format != 0);
  if (frame.format == 0) return nullptr;
  {
    std::lock_guard<std::mutex> lock(_statisticsLock);
    _statistics.increaseInputCount();
  }
  const uint64_t startUs = KZPLAT::currentTimeUs();
  std::shared_ptr<KZPLAT::Sample> sample;
  if (frame.memoryKind == 0) {
    // The copy step may rewrite frameType and isKeyFrame (it does for H.264), while the caller's
    // frame is const. The values are read back from this copy below.
    VideoCaptureFrame copy = frame;
    sample = copyFrameToSample(copy);
    if (sample) {
      auto* param = sample->getParam<VideoSampleParam>();
      param->isKeyFrame = copy.isKeyFrame;
      param->frameType = copy.frameType;
      // Converted pictures are packed, so a row of luma takes exactly the width, whatever stride
      // the source had.
      param->stride = frame.width;
    }
  } else if (frame.memoryKind == KZVF::kTextureKindA || frame.memoryKind == KZVF::kTextureKindB) {
    sample = KZVF::makeTextureSample(static_cast<KZVF::IDeviceFrame*>(frame.plane0), frame.memoryKind);
    if (sample) {
      auto* param = sample->getParam<VideoSampleParam>();
      // The frame's lock says which way its rows go; the description keeps
      // only their span, never a negative stride wrapped to 4 GB.
      param->stride = frame.stride0 < 0 ? static_cast<uint32_t>(-int64_t(frame.stride0))
                                        : static_cast<uint32_t>(frame.stride0);
      param->fmt = frame.format;
      param->isKeyFrame = frame.isKeyFrame;
      param->frameType = frame.frameType;
    }
  }
  if (!sample) return nullptr;
  auto* param = sample->getParam<VideoSampleParam>();
  param->w = frame.width;
  param->h = frame.height;
  param->orig_w = frame.width;
  param->orig_h = frame.height;
  param->sarW = frame.sarW;
  param->sarH = frame.sarH;
  param->rotation = frame.rotation;
  param->captureFlag = frame.captureFlag;
  param->pts_ms = frame.captureTime;
  param->fromMediaFile = isMediaFileSink() ? 1 : 0;
  // Cut to 32 bits, the millisecond clock wraps about every 49.7 days, so compare these values by
  // their difference.
  param->rxTs = static_cast<uint32_t>(KZPLAT::currentTimeMs());
  {
    KZPLAT::AutoLock lock(&_handlerLock);
    // Attached but not cleared here: the parameters stay pending until a handler has been given a
    // frame that carries them, so a frame dropped on the way does not lose them.
    if (_pendingAIParam) param->aiParam = _pendingAIParam;
  }
  std::lock_guard<std::mutex> lock(_statisticsLock);
  // Whole milliseconds, rounded down: 2500 us adds 2 and 900 us adds 0.
  _statistics.addProcessTime((KZPLAT::currentTimeUs() - startUs) / 1000);
  _statistics.increaseProcessCount();
  _statistics.increaseOutputCount();
  return sample;
}

// Chooses by format and mode: a hardware buffer is taken over without copying, H.264 is copied as
// it is, mode 3 copies the raw bytes, and everything else is converted to I420.
std::shared_ptr<KZPLAT::Sample> VideoCaptureSinkImp::copyFrameToSample(VideoCaptureFrame& frame) {
  const auto* plane0 = static_cast<const uint8_t*>(frame.plane0);
  if (frame.format == kPixelFormatHWBuffer) {
    std::shared_ptr<KZPLAT::Sample> sample = createHWVideoSample(frame.length);
    if (!sample) return nullptr;
    auto* param = sample->getParam<KZVF::HWVideoBufferParam>();
    // The sample owns the buffer object from here on.
    param->hwBuffer.reset(static_cast<KZVF::HWVideoBuffer*>(frame.plane0));
    param->fmt = kPixelFormatHWBuffer;
    return sample;
  }
  if (frame.format == kPixelFormatH264) {
    frame.frameType = 0;
    // Only the first NAL unit is looked at, and the producer's own key frame flag is overwritten.
    // A null plane is passed with length 0, so nothing is read from it.
    frame.isKeyFrame = isKeyNalType(KZVF::getFirstH264NalType(plane0, plane0 ? frame.length : 0)) ? 1 : 0;
    std::shared_ptr<KZPLAT::Sample> sample = createVideoSample(frame.length);
    // The size check guards the copy below. An empty payload is not an error: it gives a sample
    // with used size 0.
    if (!sample || sample->getSize() < frame.length) return nullptr;
    if (frame.length) {
      if (!plane0) return nullptr;
      std::memcpy(sample->getData(), plane0, frame.length);
    }
    sample->setUsedSize(frame.length);
    sample->getParam<VideoSampleParam>()->fmt = kPixelFormatH264;
    return sample;
  }
  // Mode 3 keeps the source format and takes the producer's length as the size. Otherwise the size
  // follows from the dimensions: 641 x 361 needs 231401 bytes of luma and two chroma planes of 321
  // x 181, 347603 in all.
  const bool rawCopy = _mode.load() == 3;
  // Chroma rounds up, so odd sizes keep their last column and row.
  const uint32_t size = rawCopy ? frame.length : KZVF::packedI420Size(frame.width, frame.height);
  std::shared_ptr<KZPLAT::Sample> sample =
      frame.format == kPixelFormatRGB32 ? createVideoSampleUnpooled(size) : createVideoSample(size);
  if (!sample || sample->getSize() < size) return nullptr;
  auto* param = sample->getParam<VideoSampleParam>();
  param->fmt = frame.format;
  if (rawCopy) {
    if (size) {
      if (!plane0) return nullptr;
      std::memcpy(sample->getData(), plane0, size);
    }
    sample->setUsedSize(size);
    return sample;
  }
  KZVF::VideoFormatConverter converter;
  // If no converter is found or it fails, the sample is still returned, with used size 0 and the
  // source format in fmt. Only a success changes fmt to I420.
  const bool converted =
      converter.find(frame.format, kPixelFormatI420, 0) &&
      converter.convert(plane0, frame.stride0, static_cast<const uint8_t*>(frame.plane1), frame.stride1,
                        static_cast<const uint8_t*>(frame.plane2), frame.stride2, frame.width, frame.height,
                        sample->getData());
  if (converted) {
    sample->setUsedSize(size);
    param->fmt = kPixelFormatI420;
  } else {
    sample->setUsedSize(0);
  }
  return sample;
}

// --- Delivery -------------------------------------------------------------------

bool VideoCaptureSinkImp::onProcessData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) {
  // Held through the whole delivery, which keeps the handler map and the rate controllers steady
  // while the handlers are called.
  KZPLAT::AutoLock lock(&_handlerLock);
  auto* param = sample->getParam<VideoSampleParam>();
  // The mark is remembered here and then removed from the sample, so that handlers read the true
  // width.
  const uint16_t markedWidth = param->w;
  if (param->w > kWidthMarker) param->w &= 0x7FFF;
  const int32_t mode = _mode.load();
  // H.264 pictures refer to earlier ones, so leaving one out would spoil those that follow. Such
  // frames pass both rate limits.
  const bool keepAll = param->fmt == kPixelFormatH264;
  // First limit, set to the highest rate among the handlers. Mode 3 has no common limit, because
  // each size has its own rate there; the limits of the single handlers still apply.
  if (mode != 3 && !keepAll && _rateController.shouldDrop(param->pts_ms)) {
    std::lock_guard<std::mutex> statisticsLock(_statisticsLock);
    ++_statistics.dropCount;
    return false;
  }
  const uint64_t captured = ++_capturedCount;
  if (captured < 15 || captured % 150 == 0) {
    uint64_t dropped;
    {
      std::lock_guard<std::mutex> statisticsLock(_statisticsLock);
      dropped = _statistics.dropCount;
    }
    const char* keyName = sourceKeyName(getSourceKey());
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "VideoCaptureSinkImp: onProcessData k=%s captured\t%lluth , dropped %llu requested = %d, "
                "req_res (%dx%d), cur_res(%dx%d), ts=%llu",
                keyName, static_cast<unsigned long long>(captured), static_cast<unsigned long long>(dropped),
                _requested.load() ? 1 : 0, static_cast<int>(_reqWidth), static_cast<int>(_reqHeight),
                static_cast<int>(param->w), static_cast<int>(param->h),
                static_cast<unsigned long long>(param->pts_ms));
    for (const auto& entry : _handlerMap) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoCaptureSinkImp::handler k=%s sourceId=%s", keyName,
                  entry.first.c_str());
    }
  }
  const bool marked = markedWidth > kWidthMarker;
  for (auto& entry : _handlerMap) {
    VideoCaptureSinkHandler& handler = entry.second;
    // In mode 3 the width alone decides, not the height. An unmarked frame 1280 wide goes to
    // handlers of width 1280, and one 1920 wide goes to handlers of 1920 and also of 1280. A
    // marked frame goes only to handlers of width 65535, and not at all if it is a hardware
    // buffer.
    if (mode == 3) {
      const bool sizeMatch = markedWidth < kWidthMarker &&
                             (param->w == handler.width || (param->w == 1920 && handler.width == 1280));
      const bool markerMatch =
          marked && handler.width == kMarkedConsumerWidth && param->fmt != kPixelFormatHWBuffer;
      if (!sizeMatch && !markerMatch) continue;
    }
    // Second limit, one per handler: with handlers at 30 and 15 fps the common limit is 30, and
    // the slower one is thinned out here.
    if (!keepAll && handler.rateController.shouldDrop(param->pts_ms)) continue;
    handler.handler->onPutData(entry.first, sample);
    if (param->aiParam) _pendingAIParam.reset();
  }
  (void)sourceId;
  // True means that the frame passed the common limit, even if no handler took it.
  return true;
}

// --- Handlers and requests --------------------------------------------------------

void VideoCaptureSinkImp::setCallback(IVideoCaptureSourceCallback* callback) {
  // The input report runs under the announce lock and the requests under the handler lock. Holding
  // both means that once this returns, no call to the previous callback is still in progress. The
  // order is that of the input check; reversing it could deadlock the two.
  KZPLAT::AutoLock announce(&_announceLock);
  KZPLAT::AutoLock lock(&_handlerLock);
  _callback.store(callback);
}

bool VideoCaptureSinkImp::registerHandler(const std::string& sourceId, IVideoPutHandler* handler, uint32_t width,
                                          uint32_t height, float frameRate) {
  // Decided under the handler lock but acted on after it is released, because the report must come
  // without that lock and the announce lock may not be taken inside it.
  bool reportInput = false;
  {
    KZPLAT::AutoLock lock(&_handlerLock);
    if (!_callback.load()) return false;
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "VideoCaptureSinkImp register handler k=%s sourceId=%s, w=%u, h=%u, f=%f, size=%u",
                sourceKeyName(getSourceKey()), sourceId.c_str(), width, height, frameRate,
                static_cast<unsigned>(_handlerMap.size()));
    const bool known = _handlerMap.count(sourceId) != 0;
    KZPLAT_ASSERT(!known && handler);
    if (known || !handler) return false;
    VideoCaptureSinkHandler& entry = _handlerMap[sourceId];
    entry.handler = handler;
    entry.width = width;
    entry.height = height;
    entry.frameRate = frameRate;
    entry.rateController.setTargetFrameRate(frameRate);
    planRequests();
    sendRequests();
    // Without a check timer no tick would ever report, so a media file sink announces here that
    // input is present.
    reportInput = isMediaFileSink() && !_inputCheckTimerId;
  }
  if (reportInput) {
    KZPLAT::AutoLock announce(&_announceLock);
    // Read again, since the callback may have been replaced or removed between the two locks.
    if (IVideoCaptureSourceCallback* callback = _callback.load()) {
      callback->onVideoInputException(getSourceKey(), false);
    }
  }
  return true;
}

bool VideoCaptureSinkImp::updateHandler(const std::string& sourceId, IVideoPutHandler* handler, uint32_t width,
                                        uint32_t height, float frameRate) {
  KZPLAT::AutoLock lock(&_handlerLock);
  if (!_callback.load()) return false;
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "VideoCaptureSinkImp update handler k=%s sourceId=%s, w=%u, h=%u, f=%f, size=%u",
              sourceKeyName(getSourceKey()), sourceId.c_str(), width, height, frameRate,
              static_cast<unsigned>(_handlerMap.size()));
  auto it = _handlerMap.find(sourceId);
  // The pointer must match too, so a caller cannot change an entry that belongs to another handler
  // under the same id.
  const bool same = it != _handlerMap.end() && it->second.handler == handler;
  KZPLAT_ASSERT(same);
  if (!same) return false;
  it->second.width = width;
  it->second.height = height;
  it->second.frameRate = frameRate;
  it->second.rateController.setTargetFrameRate(frameRate);
  planRequests();
  sendRequests();
  return true;
}

bool VideoCaptureSinkImp::unregisterHandler(const std::string& sourceId) {
  KZPLAT::AutoLock lock(&_handlerLock);
  if (!_callback.load()) return false;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoCaptureSinkImp unregister handler k=%s sourceId=%s, size=%u",
              sourceKeyName(getSourceKey()), sourceId.c_str(), static_cast<unsigned>(_handlerMap.size()));
  auto it = _handlerMap.find(sourceId);
  KZPLAT_ASSERT(it != _handlerMap.end());
  if (it == _handlerMap.end()) return false;
  // The lock waits for a delivery in progress, and after the erase no later one finds the handler.
  // If it was the last, the maxima fall to 0 and the plan below holds a release but no request.
  _handlerMap.erase(it);
  planRequests();
  sendRequests();
  return true;
}

// Works out what the handlers now need and queues the differences for sendRequests. The caller
// holds the handler lock and calls sendRequests straight afterwards.
void VideoCaptureSinkImp::planRequests() {
  uint32_t maxWidth = 0;
  uint32_t maxHeight = 0;
  float maxRate = 0.0f;
  for (const auto& entry : _handlerMap) {
    // The maxima are taken separately: 640 x 360 at 15 fps and 320 x 480 at 30 fps together give
    // 640 x 480 at 30 fps, which no single handler asked for.
    maxWidth = std::max(maxWidth, entry.second.width);
    maxHeight = std::max(maxHeight, entry.second.height);
    maxRate = std::max(maxRate, entry.second.frameRate);
  }
  const bool changed = maxWidth != _reqWidth || maxHeight != _reqHeight || maxRate != _reqFrameRate;
  if (changed) {
    _reqWidth = maxWidth;
    _reqHeight = maxHeight;
    _reqFrameRate = maxRate;
  }
  const int32_t mode = _mode.load();
  // Comes before the test for a change, because the set of sizes can change while the maxima stay.
  // If a 640 x 360 handler leaves beside one of 1280 x 720 at the same rate, its size must still
  // be released.
  if (mode == 3) {
    planSizeRequests();
    return;
  }
  if (!changed) return;
  if (mode == 1) {
    _rateController.setTargetFrameRate(maxRate);
    // The device size is fixed in mode 1, so further handlers change only the rate limit: after a
    // first handler at 10 fps, one at 30 fps raises the limit and sends no request. A media file
    // sink sends no requests in modes 1 and 2.
    if (isMediaFileSink() || (!_handlerMap.empty() && _requested.load())) return;
    if (_requested.load()) _pendingReleases.push_back({0, 0, 0.0f, kVideoCapturePoolId});
    if (!_handlerMap.empty()) {
      uint32_t width, height;
      getDefaultRequestSize(width, height);
      _pendingRequests.push_back({width, height, kDefaultRequestFrameRate, kVideoCapturePoolId});
    }
    return;
  }
  if (!isMediaFileSink()) {
    // The pool id is the same for every size, so a new format needs a release of the old request
    // and then a new one.
    if (_requested.load()) _pendingReleases.push_back({0, 0, 0.0f, kVideoCapturePoolId});
    if (!_handlerMap.empty()) _pendingRequests.push_back({maxWidth, maxHeight, maxRate, kVideoCapturePoolId});
  }
  _rateController.setTargetFrameRate(maxRate);
}

// Compares the sizes wanted now with those already requested in _sizeRates. Handlers of equal size
// share one request at their highest rate: 1280 x 720 at 15 and at 30 fps give one request for 30.
void VideoCaptureSinkImp::planSizeRequests() {
  std::map<uint64_t, float> sizes;
  for (const auto& entry : _handlerMap) {
    const uint64_t key = (uint64_t(entry.second.width) << 32) | entry.second.height;
    float& rate = sizes[key];
    rate = std::max(rate, entry.second.frameRate);
  }
  for (const auto& size : sizes) {
    auto known = _sizeRates.find(size.first);
    // A known size is requested again only when its rate changes, and without a release before it.
    // A rate of 0 leaves the existing request as it is.
    if (known != _sizeRates.end() && (known->second == size.second || size.second == 0.0f)) continue;
    _sizeRates[size.first] = size.second;
    const uint32_t width = uint32_t(size.first >> 32);
    const uint32_t height = uint32_t(size.first);
    _pendingRequests.push_back({width, height, size.second, sizeSourceId(width, height)});
  }
  for (auto it = _sizeRates.begin(); it != _sizeRates.end();) {
    if (sizes.count(it->first)) {
      ++it;
      continue;
    }
    const uint32_t width = uint32_t(it->first >> 32);
    const uint32_t height = uint32_t(it->first);
    _pendingReleases.push_back({width, height, 0.0f, sizeSourceId(width, height)});
    // erase returns the next valid iterator, so the loop must not advance it as well.
    it = _sizeRates.erase(it);
  }
}

// Sends what was planned, with the handler lock held, and empties both lists. Without a callback
// the plans are dropped, not kept for a later one.
void VideoCaptureSinkImp::sendRequests() {
  IVideoCaptureSourceCallback* callback = _callback.load();
  const char* keyName = sourceKeyName(getSourceKey());
  // Releases go first in every mode: the service stops the device on a
  // release, so a release after the request of the same id would stop the
  // device that was just asked for.
  if (callback) {
    for (const VideoRequest& release : _pendingReleases) {
      callback->onVideoSourceReleased(release.sourceId, getSourceKey());
      // From here on local preview frames are accepted again, until a request sets the flag.
      // Clearing the count makes the first frames after the next request show up in the log.
      _requested.store(false);
      _capturedCount.store(0);
      // Puts an empty frame in place of the last camera picture, which would otherwise stay in the
      // preview.
      if (_mode.load() == 1) resetLocalPreview();
      KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoCaptureSinkImp: k=%s release video data, sourceId=%s", keyName,
                  release.sourceId.c_str());
    }
    for (const VideoRequest& request : _pendingRequests) {
      callback->onVideoSourceRequested(request.sourceId, getSourceKey(), request.width, request.height,
                                       request.frameRate);
      _requested.store(true);
      KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoCaptureSinkImp: k=%s req video data, sourceId=%s (%dx%d) %.1fFPS",
                  keyName, request.sourceId.c_str(), static_cast<int>(request.width),
                  static_cast<int>(request.height), request.frameRate);
    }
  }
  _pendingReleases.clear();
  _pendingRequests.clear();
}

// --- The rest -----------------------------------------------------------------------

VideoCaptureStatistics VideoCaptureSinkImp::getStatistics() {
  std::lock_guard<std::mutex> lock(_statisticsLock);
  return _statistics;
}

void VideoCaptureSinkImp::enableDummyRequest(bool on) {
  DummyRegistration& dummy = dummyRegistration();
  std::lock_guard<std::mutex> lock(dummy.lock);
  if (on && !dummy.holder) {
    // The holder is set only if the registration succeeded, so a call made before there is a
    // callback can simply be repeated later. The dummy lock is taken before the handler lock here.
    if (registerHandler(DummyHandler::kName, &dummy.handler, 640, 480, 15.0f)) dummy.holder = this;
  } else if (!on && dummy.holder) {
    // Released on the sink that holds it, whichever sink is asked.
    dummy.holder->unregisterHandler(DummyHandler::kName);
    dummy.holder = nullptr;
  }
}

void VideoCaptureSinkImp::resetLocalPreview() { _previewPool.put(createVideoSample(0)); }

void VideoCaptureSinkImp::setMode(int32_t mode) {
  KZPLAT::AutoLock lock(&_handlerLock);
  // The ids of requests depend on the mode, so a change with handlers registered would leave
  // requests that the new mode's releases do not match.
  KZPLAT_ASSERT(_handlerMap.empty());
  if (!_handlerMap.empty()) return;
  _mode.store(mode);
}

int32_t VideoCaptureSinkImp::getMode() { return _mode.load(); }

void VideoCaptureSinkImp::setTsDelta(int32_t delta) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoDataSource: set ts delta %d", delta);
  _tsDelta.store(delta);
}

void VideoCaptureSinkImp::updateAIParam(const AIParam& param) {
  // Copied before the lock is taken, so that a long list does not hold up the delivery. A newer
  // update replaces one still waiting.
  auto copy = std::make_shared<AIParam>(param);
  KZPLAT::AutoLock lock(&_handlerLock);
  if (_aiUpdateCount++ % 30 == 0) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VCSI update ai t=%d, s=%d, n=%d", param.type, param.seq,
                static_cast<int>(param.faces.size()));
  }
  _pendingAIParam = std::move(copy);
}

void VideoCaptureSinkImp::onInputCheckTimer() {
  KZPLAT::AutoLock announce(&_announceLock);
  IVideoCaptureSourceCallback* callback = nullptr;
  bool noInput = false;
  {
    KZPLAT::AutoLock lock(&_handlerLock);
    // With no handlers nobody waits for frames, so their absence is not reported. The count is
    // left as it is and goes into the next check that has a handler.
    if (_handlerMap.empty()) return;
    noInput = _inputCount.exchangeZero() == 0;
    // Only a change is reported: three silent periods in a row give one call, and the first period
    // with a frame gives the next.
    if (noInput == _lastNoInput) return;
    callback = _callback.load();
    // Returns before the new finding is stored, so a change found without a callback is still
    // reported at a later tick if it lasts.
    if (!callback) return;
    _lastNoInput = noInput;
  }
  // The handler lock is free by now, so a slow callback does not hold up frames. The announce lock
  // is still held, which makes setCallback wait until this call has returned.
  callback->onVideoInputException(getSourceKey(), noInput);
}

}  // namespace KZME
