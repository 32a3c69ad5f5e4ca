/*
 * Connects renderers with the receive chains that supply their frames, and passes decoded frames
 * on to the service. Renderers pull through getData, which asks the handler registered for the id,
 * or a capture sink's preview pool for the two local preview ids; putFrame pushes to the service
 * callback instead. _lock guards the handler map and the callback pointer, and is held while a
 * handler runs.
 */
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"

#include "kzplat/src/Log.h"
#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"

namespace KZME {

IVideoRenderSourceCallback* VideoRenderSourceImp::callback() {
  KZPLAT::AutoLock lock(&_lock);
  return _callback;
}

void VideoRenderSourceImp::setCallback(IVideoRenderSourceCallback* callback) {
  // Waits for a release announce in progress, which runs without _lock; with _lock alone the old
  // callback could still be running after the return.
  KZPLAT::AutoLock announce(&_announceLock);
  KZPLAT::AutoLock lock(&_lock);
  _callback = callback;
}

bool VideoRenderSourceImp::getData(const std::string& sourceId, std::shared_ptr<KZPLAT::Sample>& sample) {
  if (sourceId == "LocalPreviewID" || sourceId == "MediaFileLocalPreviewID") {
    const int32_t key = sourceId == "LocalPreviewID" ? kSourceKeyDefault : kSourceKeyContent;
    VideoCaptureSink* sink = getVideoCaptureSink(0, key);
    // Read without taking _lock, from a sink of selector 0 whatever this object's own source key
    // is; a missing sink gives false.
    return sink && sink->getLocalPreviewPool()->get(sample);
  }
  KZPLAT::AutoLock lock(&_lock);
  auto it = _handlers.find(sourceId);
  if (it == _handlers.end()) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoRenderSourceImp::getData falied, sourceID is %s", sourceId.c_str());
    return false;
  }
  // Called under _lock, so unRegisterHandler cannot erase the entry and return while the handler
  // is still working.
  return it->second->onGetData(sourceId, sample);
}

void VideoRenderSourceImp::putFrame(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) {
  if (!sample) return;
  auto* param = dynamic_cast<VideoSampleParam*>(sample->getParam());
  if (!param) return;
  KZPLAT::AutoLock lock(&_lock);
  if (_callback) {
    _callback->onVideoFrameReady(sourceId, _sourceKey, sample, param->w, param->h, param->pts_ms, param->fmt);
  }
}

bool VideoRenderSourceImp::registerHandler(const std::string& sourceId, IVideoGetHandler* handler, int32_t v1,
                                           int32_t v2, int32_t v3, int32_t v4, int32_t v5, int32_t v6) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoRenderSourceImp registerHandler, sourceID:%s, sourceKey:%d",
              sourceId.c_str(), _sourceKey);
  KZPLAT::AutoLock lock(&_lock);
  // Kept even when no callback is set: the call then logs an error but returns true, and getData
  // can reach the handler.
  _handlers[sourceId] = handler;
  if (_callback) {
    _callback->onVideoSinkRequested(sourceId, _sourceKey, v1, v2, v3, v4, v5, v6);
  } else {
    KZPLAT::log("ME", KZPLAT::kLogError, "VideoRenderSourceImp registerHandler failed, callback:null, sourceKey:%d",
                _sourceKey);
  }
  return true;
}

bool VideoRenderSourceImp::unRegisterHandler(const std::string& sourceId) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoRenderSourceImp unRegisterHandler, sourceID is %s, sourceKey:%d",
              sourceId.c_str(), _sourceKey);
  {
    KZPLAT::AutoLock announce(&_announceLock);
    // The handler is still in the map during this call, so getData may reach it until the erase
    // below.
    if (IVideoRenderSourceCallback* cb = callback()) {
      cb->onVideoSinkReleased(sourceId, _sourceKey);
    } else {
      KZPLAT::log("ME", KZPLAT::kLogError,
                  "VideoRenderSourceImp unRegisterHandler failed, callback:null, sourceKey:%d", _sourceKey);
    }
  }
  // Removed with or without a callback: the handler's chain is going away,
  // and a renderer must not reach it afterwards.
  KZPLAT::AutoLock lock(&_lock);
  _handlers.erase(sourceId);
  return true;
}

}  // namespace KZME
