#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"

#include <map>
#include <memory>

namespace KZME {

VideoCaptureSink::~VideoCaptureSink() = default;

void VideoCaptureSink::setDefaultRequestSize(uint32_t width, uint32_t height) {
  KZPLAT::AutoLock lock(&_lock);
  _defaultRequestWidth = width;
  _defaultRequestHeight = height;
}

void VideoCaptureSink::getDefaultRequestSize(uint32_t& width, uint32_t& height) const {
  KZPLAT::AutoLock lock(&_lock);
  width = _defaultRequestWidth;
  height = _defaultRequestHeight;
}

namespace {

struct CaptureSinkRegistry {
  KZPLAT::Mutex lock;
  std::map<int32_t, std::unique_ptr<VideoCaptureSink>> sinks[2];
};

CaptureSinkRegistry& captureSinkRegistry() {
  static CaptureSinkRegistry registry;
  return registry;
}

}  // namespace

VideoCaptureSink* getVideoCaptureSink(int32_t selector, int32_t sourceKey) {
  if (selector != 0 && selector != 1) return nullptr;
  CaptureSinkRegistry& registry = captureSinkRegistry();
  KZPLAT::AutoLock lock(&registry.lock);
  std::unique_ptr<VideoCaptureSink>& sink = registry.sinks[selector][sourceKey];
  if (!sink) sink = std::make_unique<VideoCaptureSink>(sourceKey);
  return sink.get();
}

}  // namespace KZME
