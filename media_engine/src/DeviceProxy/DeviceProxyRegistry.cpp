#include "media_engine/src/DeviceProxy/DeviceProxyRegistry.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "media_engine/include/MESharedThreads.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSinkImp.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"

namespace KZME {

namespace {

// Lookups take the lock: capture and render threads may ask for a key the
// service has not looked up yet.
template <class Endpoint>
struct EndpointRegistry {
  std::mutex lock;
  std::map<int32_t, std::unique_ptr<Endpoint>> maps[2];

  template <class Make>
  Endpoint* lookup(int32_t selector, int32_t sourceKey, Make make) {
    if (selector != 0 && selector != 1) return nullptr;
    std::lock_guard<std::mutex> guard(lock);
    std::unique_ptr<Endpoint>& endpoint = maps[selector][sourceKey];
    if (!endpoint) endpoint = make();
    return endpoint.get();
  }
  void reset() {
    std::map<int32_t, std::unique_ptr<Endpoint>> doomed[2];
    {
      std::lock_guard<std::mutex> guard(lock);
      doomed[0].swap(maps[0]);
      doomed[1].swap(maps[1]);
    }
  }
};

// The registries are never destroyed: a host's capture and render threads
// may still look endpoints up while the process's statics are destroyed at
// exit, and the endpoints they hold must stay whole until the process ends.
EndpointRegistry<VideoCaptureSink>& videoCaptureSinks() {
  // The sinks' timers run on the shared queue, made first.
  static auto* registry = (MESharedThreads::getInstance(), new EndpointRegistry<VideoCaptureSink>);
  return *registry;
}
EndpointRegistry<VideoRenderSource>& videoRenderSources() {
  static auto* registry = new EndpointRegistry<VideoRenderSource>;
  return *registry;
}
EndpointRegistry<AudioCaptureSink>& audioCaptureSinks() {
  static auto* registry = new EndpointRegistry<AudioCaptureSink>;
  return *registry;
}
EndpointRegistry<AudioRenderSource>& audioRenderSources() {
  static auto* registry = new EndpointRegistry<AudioRenderSource>;
  return *registry;
}

}  // namespace

VideoCaptureSink* getVideoCaptureSink(int32_t selector, int32_t sourceKey) {
  return videoCaptureSinks().lookup(selector, sourceKey, [&] {
    return std::make_unique<VideoCaptureSinkImp>(selector, sourceKey);
  });
}

VideoRenderSource* getVideoRenderSource(int32_t selector, int32_t sourceKey) {
  return videoRenderSources().lookup(selector, sourceKey,
                                     [&] { return std::make_unique<VideoRenderSourceImp>(sourceKey); });
}

AudioCaptureSink* getAudioCaptureSink(int32_t selector, int32_t sourceKey) {
  return audioCaptureSinks().lookup(selector, sourceKey,
                                    [&] { return std::make_unique<AudioCaptureSinkImp>(sourceKey); });
}

namespace {
std::atomic<uint32_t> g_renderQueuedMs{0};
}  // namespace

void setRenderQueuedMs(uint32_t ms) { g_renderQueuedMs.store(ms, std::memory_order_relaxed); }

uint32_t renderQueuedMs() { return g_renderQueuedMs.load(std::memory_order_relaxed); }

AudioRenderSource* getAudioRenderSource(int32_t selector, int32_t sourceKey) {
  return audioRenderSources().lookup(selector, sourceKey,
                                     [&] { return std::make_unique<AudioRenderSourceImp>(sourceKey); });
}

void DeviceProxyRegistry::resetForTest() {
  videoCaptureSinks().reset();
  videoRenderSources().reset();
  audioCaptureSinks().reset();
  audioRenderSources().reset();
  setRenderQueuedMs(0);
  VideoCaptureSinkImp::resetDummyForTest();
}

}  // namespace KZME
