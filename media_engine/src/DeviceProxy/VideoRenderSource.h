#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"

namespace KZPLAT {
class Sample;
}

namespace KZME {

// A receive chain that renderers pull decoded frames from. Called with the
// render source's lock held.
class IVideoGetHandler {
 public:
  virtual ~IVideoGetHandler() = default;
  virtual bool onGetData(const std::string& sourceId, std::shared_ptr<KZPLAT::Sample>& sample) = 0;
};

// Implemented by the service. Requests and frames come with the render
// source's lock held, releases without it.
class IVideoRenderSourceCallback {
 public:
  virtual ~IVideoRenderSourceCallback() = default;
  virtual void onVideoSinkRequested(const std::string& sourceId, int32_t sourceKey, int32_t v1, int32_t v2,
                                    int32_t v3, int32_t v4, int32_t v5, int32_t v6) = 0;
  virtual void onVideoSinkReleased(const std::string& sourceId, int32_t sourceKey) = 0;
  // A decoded frame for the host; called on the thread that delivers it.
  virtual void onVideoFrameReady(const std::string& sourceId, int32_t sourceKey,
                                 const std::shared_ptr<KZPLAT::Sample>& sample, uint32_t width, uint32_t height,
                                 uint64_t ptsMs, int32_t format) = 0;
};

// Where renderers pull the frames of a source id. Any thread.
class VideoRenderSource : public KZPLAT::NoCopy {
 public:
  virtual ~VideoRenderSource() = default;
  // "LocalPreviewID" and "MediaFileLocalPreviewID" read the previews of the
  // camera and content capture sinks; other ids ask their handler.
  virtual bool getData(const std::string& sourceId, std::shared_ptr<KZPLAT::Sample>& sample) = 0;
  virtual void putFrame(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) = 0;
  // Replaces an earlier handler of the id; the six values go to the service
  // unchanged. True.
  virtual bool registerHandler(const std::string& sourceId, IVideoGetHandler* handler, int32_t v1, int32_t v2,
                               int32_t v3, int32_t v4, int32_t v5, int32_t v6) = 0;
  // Once it returns, the handler is not called any more. True.
  virtual bool unRegisterHandler(const std::string& sourceId) = 0;
  // Once it returns, the callback it replaces is not running here any more,
  // a release announce included, and its owner may go.
  virtual void setCallback(IVideoRenderSourceCallback* callback) = 0;
};

class VideoRenderSourceImp : public VideoRenderSource {
 public:
  explicit VideoRenderSourceImp(int32_t sourceKey) : _sourceKey(sourceKey) {}

  bool getData(const std::string& sourceId, std::shared_ptr<KZPLAT::Sample>& sample) override;
  void putFrame(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) override;
  bool registerHandler(const std::string& sourceId, IVideoGetHandler* handler, int32_t v1, int32_t v2, int32_t v3,
                       int32_t v4, int32_t v5, int32_t v6) override;
  bool unRegisterHandler(const std::string& sourceId) override;
  void setCallback(IVideoRenderSourceCallback* callback) override;

 private:
  IVideoRenderSourceCallback* callback();

  KZPLAT::Mutex _lock;  // recursive; over the map and the callback pointer
  // Held by setCallback and around the release announce (made outside
  // _lock), so that once setCallback returns the old callback is never
  // running here. Taken before _lock, never while holding it.
  KZPLAT::Mutex _announceLock;  // recursive
  IVideoRenderSourceCallback* _callback = nullptr;
  std::map<std::string, IVideoGetHandler*> _handlers;
  const int32_t _sourceKey;
};

// The render source of the key in the registry of the selector (0 or 1);
// null for another selector. Any thread.
VideoRenderSource* getVideoRenderSource(int32_t selector, int32_t sourceKey);

}  // namespace KZME
