/*
 * Keeps a sink's default request size as a pair under one lock, and a one-place preview pool where
 * each new frame replaces the last and readers share ownership of what they take.
 */
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"

#include "kzplat/src/Sample.h"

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

bool LocalPreviewPool::put(const std::shared_ptr<KZPLAT::Sample>& sample) {
  std::shared_ptr<KZPLAT::Sample> previous;
  {
    std::lock_guard<std::mutex> lock(_lock);
    previous = std::move(_sample);
    _sample = sample;
  }
  // The previous frame goes back to its pool outside the lock.
  return true;
}

bool LocalPreviewPool::get(std::shared_ptr<KZPLAT::Sample>& sample) {
  std::lock_guard<std::mutex> lock(_lock);
  if (!_sample) return false;
  sample = _sample;
  return true;
}

void LocalPreviewPool::clear() {
  // Declared before the lock, so it is destroyed after it: the frame is let go only once the mutex
  // is free again.
  std::shared_ptr<KZPLAT::Sample> previous;
  std::lock_guard<std::mutex> lock(_lock);
  previous = std::move(_sample);
}

}  // namespace KZME
