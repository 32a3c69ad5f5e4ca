/*
 * Serves playback pulls by passing each request to the handler registered for the source id, and
 * tells the callback when an id gains or loses its handler. Handler and callback calls are all
 * made with _lock held, so they run one at a time with registration. The pull and peak query
 * counts only thin out the log lines.
 */
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"

#include "kzplat/src/Log.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"

namespace KZME {

// Waits for a callback or handler call in progress on another thread, so the old callback is no
// longer in use here on return.
void AudioRenderSourceImp::setCallback(IAudioRenderSourceCallback* callback) {
  KZPLAT::AutoLock lock(&_lock);
  _callback = callback;
}

bool AudioRenderSourceImp::getData(const std::string& sourceId, float* buffer, uint32_t length,
                                   const PCMFormat& format) {
  KZPLAT::AutoLock lock(&_lock);
  const int32_t before = _pullCount++;
  if (isAudioCountLogged(before, _pullCount)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "AudioRenderSourceImp get data (sourceID=%s, sourceKey=%d): pktlen=%lu, numPkts=%d, mapsize=%d",
                sourceId.c_str(), _sourceKey, static_cast<unsigned long>(length), _pullCount,
                static_cast<int>(_handlers.size()));
  }
  if (_handlers.empty()) return false;
  auto it = _handlers.find(sourceId);
  // An unknown id falls back to the first entry, which exists because the empty map was handled
  // above. The handler still receives the id that was asked for.
  if (it == _handlers.end()) it = _handlers.begin();
  return it->second->onGetData(sourceId, buffer, length, format);
}

bool AudioRenderSourceImp::getPeakMeters(const std::string& sourceId, PeakMeterList& meters) {
  KZPLAT::AutoLock lock(&_lock);
  auto it = _handlers.find(sourceId);
  // No fallback here, unlike getData: an unknown id gives false and leaves the meters as they came
  // in.
  const bool result = it != _handlers.end() && it->second->onGetPeakMeters(meters);
  if (++_peakQueryCount % 20 == 0) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "AudioRenderSourceImp::getPeakMeters (sourceID=%s, sourceKey=%d): numPkts=%d, vecMetersSize=%d",
                sourceId.c_str(), _sourceKey, _peakQueryCount, static_cast<int>(meters.size()));
  }
  return result;
}

bool AudioRenderSourceImp::registerHandler(const std::string& sourceId, IAudioGetHandler* handler) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRenderSourceImp register handler(sourceID=%s, sourceKey=%d)",
              sourceId.c_str(), _sourceKey);
  KZPLAT::AutoLock lock(&_lock);
  // emplace leaves an existing entry alone, so a second registration of an id keeps the first
  // handler, announces nothing and still returns true.
  if (!_handlers.emplace(sourceId, handler).second) return true;
  if (_callback) {
    _callback->onAudioSinkRequested(sourceId, _sourceKey);
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "AudioRenderSourceImp register handler(sourceID=%s, sourceKey=%d) call onAudioSinkRequested",
                sourceId.c_str(), _sourceKey);
  }
  return true;
}

// Returns true for an unknown id as well; only the release announcement depends on whether the id
// was registered.
bool AudioRenderSourceImp::unregisterHandler(const std::string& sourceId) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioRenderSourceImp unregister handler(sourceID=%s, sourceKey=%d)",
              sourceId.c_str(), _sourceKey);
  KZPLAT::AutoLock lock(&_lock);
  const bool existed = _handlers.erase(sourceId) != 0;
  if (_callback) {
    // The counts restart only while a callback is set, and do so even when the id was unknown.
    _pullCount = 0;
    _peakQueryCount = 0;
    if (existed) {
      _callback->onAudioSinkReleased(sourceId, _sourceKey);
      KZPLAT::log("ME", KZPLAT::kLogInfo,
                  "AudioRenderSourceImp unregister handler(sourceID=%s, sourceKey=%d) onAudioSinkReleased",
                  sourceId.c_str(), _sourceKey);
    }
  }
  return true;
}

}  // namespace KZME
