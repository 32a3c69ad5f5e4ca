/*
 * Wraps raw PCM buffers into timestamped samples and hands them, on the calling thread, to the
 * handler registered under the same source id. The three put methods meet in putBuffer, which
 * builds the sample without a lock, then holds _lock for the clock watch, the counts and the
 * handler call. Registering and unregistering change the handler map under that lock and tell the
 * callback afterwards, under _announceLock. The first handler also starts a repeating timer on the
 * shared queue, which checks whether input arrived in each period; removing the last one cancels
 * it.
 */
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"

#include <cstring>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Sample.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/MediaSample.h"

namespace KZME {

namespace {

constexpr uint32_t kAudioInputCheckIntervalMs = 5000;
// Allowed distance, in either direction, between the buffer timestamps and the time derived from
// the frame count.
constexpr int64_t kSkewLimitMs = 50;

// Does nothing itself: waiting for it to run shows that the queue has got past the work queued
// before it.
struct AudioNoopTask {
  void run() {}
};

}  // namespace

AudioCaptureSinkImp::~AudioCaptureSinkImp() {
  KZPLAT::WorkQueue* queue;
  {
    KZPLAT::AutoLock lock(&_lock);
    // The queue pointer outlives the timer id: unregisterHandler clears only the id, so the wait
    // below still covers a last tick after the final handler has gone. It is null when no handler
    // was ever registered, and then there is nothing to wait for.
    queue = _timerQueue;
    if (queue && _inputCheckTimerId) queue->cancelTimer(_inputCheckTimerId);
    _inputCheckTimerId = nullptr;
    _timerRunning.store(false);
  }
  if (queue) {
    queue->removeTasksOf(this);
    if (queue->isRunning()) {
      AudioNoopTask noop;
      // Posted as not urgent, so it takes its turn behind a tick that is already running. The wait
      // is made after _lock has been let go.
      KZPLAT_POST_AND_WAIT(*queue, false, &noop, &AudioNoopTask::run);
    }
  }
}

void AudioCaptureSinkImp::setCallback(IAudioCaptureSourceCallback* callback) {
  KZPLAT::AutoLock announce(&_announceLock);
  KZPLAT::AutoLock lock(&_lock);
  _callback.store(callback);
}

bool AudioCaptureSinkImp::putData(const std::string& sourceId, const uint8_t* data, uint32_t length,
                                  const PCMFormat& format, int32_t kind, const AudioCaptureInfo& info) {
  return putBuffer(Input::kData, sourceId, data, length, format, info.time, kind, &info, info.vad);
}

bool AudioCaptureSinkImp::putMicData(const std::string& sourceId, const uint8_t* data, uint32_t length,
                                     const PCMFormat& format, uint64_t timestamp, int32_t kind, int32_t vad) {
  return putBuffer(Input::kMic, sourceId, data, length, format, timestamp, kind, nullptr, vad);
}

// Loopback has no kind or voice flag of its own: -1 goes in as the kind, and the vad argument is
// not used for this input.
bool AudioCaptureSinkImp::putLoopbackData(const std::string& sourceId, const uint8_t* data, uint32_t length,
                                          const PCMFormat& format, uint64_t timestamp) {
  return putBuffer(Input::kLoopback, sourceId, data, length, format, timestamp, -1, nullptr, -1);
}

bool AudioCaptureSinkImp::putBuffer(Input input, const std::string& sourceId, const uint8_t* data, uint32_t length,
                                    const PCMFormat& format, uint64_t timestamp, int32_t kind,
                                    const AudioCaptureInfo* info, int32_t vad) {
  if (length == 0 || !data) return false;
  // The container size is in bits: 16-bit stereo gives 16 / 8 * 2 = 4 bytes per frame. A size
  // below 8 bits gives 0 and is refused below for capture input.
  const uint32_t bytesPerFrame = format.containerSize / 8 * format.numChannels;
  // The clock-skew watch divides by both.
  if (input != Input::kLoopback && (format.sampleRate == 0 || bytesPerFrame == 0)) return false;
  std::shared_ptr<KZPLAT::Sample> sample = createAudioSample(length);
  auto* param = sample ? dynamic_cast<AudioSampleParam*>(sample->getParam()) : nullptr;
  KZPLAT_ASSERT(param && sample->getSize() >= length);
  if (!param || sample->getSize() < length) return false;

  param->format = format;
  param->type = kind;
  // Times are in 100-ns units, 10000 to the millisecond. 12345678 becomes pts_ms 1234, and the
  // remaining 5678 units become pts_ns 567800, which is the part below the millisecond and not the
  // full time.
  const uint64_t time = timestamp ? timestamp : KZPLAT::currentTime100ns();
  param->pts_ms = time / 10000;
  param->pts_ns = (time - param->pts_ms * 10000) * 100;
  if (input == Input::kMic) param->vad = vad;
  if (info) {
    param->oriSeq = info->oriSeq;
    param->audioFlag = info->audioFlag;
    param->vad = info->vad;
    param->energy = info->energy;
  }
  // Every buffer is stamped as it enters the engine: the send stage measures
  // the audio send delay from it (microphone buffers included).
  param->rxTs = static_cast<uint32_t>(KZPLAT::currentTimeMs());
  std::memcpy(sample->getData(), data, length);
  sample->setUsedSize(length);

  // Held until the handler has returned, so once unregisterHandler is through on another thread,
  // the removed handler is no longer being called from here. Allocation and copy are done before
  // this to keep the lock short.
  KZPLAT::AutoLock lock(&_lock);
  if (input != Input::kLoopback) {
    // 0 means that no capture buffer has been seen yet. The start time and frame total belong to
    // the sink and carry on when handlers come and go.
    if (_firstCaptureTime == 0) {
      _firstCaptureTime = param->pts_ms;
    } else {
      // Start time plus the duration of the frames before this buffer: 96000 frames at 48000 Hz
      // put it 2000 ms after the first. A positive skew means that the timestamps lag behind the
      // frame count.
      const int64_t expected = static_cast<int64_t>(_firstCaptureTime + _totalFrames * 1000 / format.sampleRate);
      const int64_t skew = expected - static_cast<int64_t>(param->pts_ms);
      // Checked only when the total is a whole number of seconds, which limits the warnings: with
      // 480-frame buffers at 48000 Hz that is every 100th buffer.
      if (_totalFrames % format.sampleRate == 0 && (skew < -kSkewLimitMs || skew > kSkewLimitMs)) {
        if (input == Input::kData) {
          KZPLAT::log("ME", KZPLAT::kLogWarning, "AudioCaptureSinkImp capture clock skew %lld, sampleRate %u",
                      static_cast<long long>(skew), format.sampleRate);
        } else {
          KZPLAT::log("ME", KZPLAT::kLogWarning,
                      "AudioCaptureSinkImp capture clock skew %lld, calc:%lld, curr:%lld, sampleRate %u",
                      static_cast<long long>(skew), static_cast<long long>(expected),
                      static_cast<long long>(param->pts_ms), format.sampleRate);
        }
      }
    }
    // Added after the check, because the timestamp is compared with the frames that came before
    // this buffer.
    _totalFrames += length / bytesPerFrame;
  }

  // Buffers from putData and putMicData share one count; loopback has its own.
  int32_t& count = input == Input::kLoopback ? _loopbackCount : _micCount;
  const int32_t before = count++;
  if (isAudioCountLogged(before, count)) {
    const auto ts = static_cast<unsigned long long>(param->pts_ms);
    const int mapSize = static_cast<int>(_handlers.size());
    const auto len = static_cast<unsigned long>(length);
    switch (input) {
      case Input::kData:
        KZPLAT::log("ME", KZPLAT::kLogInfo,
                    "AudioCaptureSinkImp input data new sourceID=%s, sourceKey=%d, pktlen=%lu, numPkts=%d, "
                    "mapsize=%d, ts=%llu, vad=%d",
                    sourceId.c_str(), _sourceKey, len, count, mapSize, ts, param->vad);
        break;
      case Input::kMic:
        KZPLAT::log("ME", KZPLAT::kLogInfo,
                    "AudioCaptureSinkImp input data: sourceID=%s, sourceKey=%d, len=%lu, num=%d, mapSize=%d, "
                    "ts=%llu",
                    sourceId.c_str(), _sourceKey, len, count, mapSize, ts);
        break;
      case Input::kLoopback:
        KZPLAT::log("ME", KZPLAT::kLogInfo,
                    "AudioCaptureSinkImp input loopback data sourceID=%s, sourceKey=%d, pktlen=%lu, numPkts=%d, "
                    "mapsize=%d, ts=%llu",
                    sourceId.c_str(), _sourceKey, len, count, mapSize, ts);
        break;
    }
  }
  // Microphone and loopback buffers both count as input for the timer check; those from putData do
  // not.
  if (input != Input::kData) _inputCount.increase();

  // Only an exact id match is served; there is no fallback to another handler.
  auto it = _handlers.find(sourceId);
  if (it != _handlers.end()) {
    if (input == Input::kLoopback) {
      it->second->onPutLoopbackData(sourceId, sample);
    } else {
      it->second->onPutData(sourceId, sample);
    }
  }
  return true;
}

int32_t AudioCaptureSinkImp::getInputLevel(const std::string&) {
  KZPLAT::AutoLock lock(&_lock);
  int32_t level = 0;
  // Each handler overwrites the level of the one before, so the values are neither summed nor
  // compared, and the id passed in plays no part.
  for (const auto& entry : _handlers) level = entry.second->getInputLevel();
  return level;
}

bool AudioCaptureSinkImp::registerHandler(const std::string& sourceId, IAudioPutHandler* handler) {
  {
    KZPLAT::AutoLock lock(&_lock);
    if (!_callback.load()) return false;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioCaptureSinkImp register handler: sourceID=%s, sourceKey=%d",
                sourceId.c_str(), _sourceKey);
    if (_handlers.count(sourceId)) return true;
    _handlers[sourceId] = handler;
    // One timer serves all handlers. The count and flags are set before it is posted, so that its
    // first tick finds them ready.
    if (!_inputCheckTimerId) {
      _inputCount.set(0);
      _lastNoInput.store(false);
      _timerRunning.store(true);
      _timerQueue = &MESharedThreads::getInstance().getSharedQueue();
      _inputCheckTimerId = KZPLAT_POST_TIMER(*_timerQueue, kAudioInputCheckIntervalMs, true, this,
                                             &AudioCaptureSinkImp::onInputCheckTimer);
    }
    // Starting again from 0 makes the log show the first buffers after each change of handlers.
    _micCount = 0;
    _loopbackCount = 0;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "AudioCaptureDataPool send register to UI (sourceID=%s, sourceKey=%d) req audio data",
              sourceId.c_str(), _sourceKey);
  KZPLAT::AutoLock announce(&_announceLock);
  // Read again because the callback may have been replaced or cleared since the check above, when
  // _lock was let go.
  if (IAudioCaptureSourceCallback* cb = _callback.load()) cb->onAudioSourceRequested(sourceId, _sourceKey);
  return true;
}

bool AudioCaptureSinkImp::unregisterHandler(const std::string& sourceId) {
  {
    KZPLAT::AutoLock lock(&_lock);
    if (!_callback.load()) return false;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioCaptureSinkImp unregister handler: sourceID=%s, sourceKey=%d",
                sourceId.c_str(), _sourceKey);
    if (!_handlers.erase(sourceId)) return false;
    if (_handlers.empty() && _inputCheckTimerId) {
      // Lowered before the cancel, so that a tick already on its way returns without touching the
      // state.
      _timerRunning.store(false);
      _timerQueue->cancelTimer(_inputCheckTimerId);
      _inputCheckTimerId = nullptr;
    }
    _micCount = 0;
    _loopbackCount = 0;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "AudioCaptureDataPool send unregister to UI (sourceID=%s, sourceKey=%d) release audio data",
              sourceId.c_str(), _sourceKey);
  KZPLAT::AutoLock announce(&_announceLock);
  if (IAudioCaptureSourceCallback* cb = _callback.load()) cb->onAudioSourceReleased(sourceId, _sourceKey);
  return true;
}

void AudioCaptureSinkImp::onInputCheckTimer() {
  if (!_timerRunning.load()) return;  // cancelled while this tick was on its way
  // Reading and clearing in one step keeps a buffer that arrives at this moment from being lost
  // between two periods.
  const bool noInput = _inputCount.exchangeZero() == 0;
  // Written only on a change and while a callback is set; without one the last state stays.
  if (noInput != _lastNoInput.load() && _callback.load()) _lastNoInput.store(noInput);
}

bool AudioCaptureSinkImp::hasInputCheckTimer() {
  KZPLAT::AutoLock lock(&_lock);
  return _inputCheckTimerId != nullptr;
}

bool AudioCaptureSinkImp::getNoInputState() { return _lastNoInput.load(); }

}  // namespace KZME
