#pragma once

// Shared by the video loops (the engine's own and the device layer's camera
// loop): a render source that reads the counter of every picture a receive
// chain pushes to it, as it comes, and keeps the last one whole.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/src/CameraPattern.h"
#include "kzplat/src/Clock.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"

namespace looptest {

// One drawn picture: when it arrived (platform ms), its counter (or none
// when the pattern could not be read) and whether its size was right.
struct Drawn {
  uint64_t atMs = 0;
  bool readable = false;
  uint32_t counter = 0;
  bool sized = false;
};

// Expects I420 pictures of one size; any other size is kept as not sized.
class CounterRenderer : public KZME::VideoRenderSource {
 public:
  CounterRenderer(uint16_t width, uint16_t height) : _width(width), _height(height) {}

  bool getData(const std::string&, std::shared_ptr<KZPLAT::Sample>&) override { return false; }
  void putFrame(const std::string&, const std::shared_ptr<KZPLAT::Sample>& sample) override {
    Drawn d;
    d.atMs = KZPLAT::currentTimeMs();
    const auto* param = sample->getParam<KZME::VideoSampleParam>();
    const size_t packed = size_t(_width) * _height * 3 / 2;
    d.sized = param != nullptr && param->w == _width && param->h == _height && sample->getUsedSize() >= packed;
    if (d.sized) {
      d.readable =
          compat::pattern::readCounter(compat::pattern::kI420, _width, _height, sample->getData(), _width, &d.counter);
    }
    std::lock_guard<std::mutex> lock(_lock);
    _drawn.push_back(d);
    if (d.sized) _last.assign(sample->getData(), sample->getData() + packed);
  }
  bool registerHandler(const std::string&, KZME::IVideoGetHandler*, int32_t, int32_t, int32_t, int32_t, int32_t,
                       int32_t) override {
    return true;
  }
  bool unRegisterHandler(const std::string&) override { return true; }
  void setCallback(KZME::IVideoRenderSourceCallback*) override {}

  std::vector<Drawn> drawn() {
    std::lock_guard<std::mutex> lock(_lock);
    return _drawn;
  }
  std::vector<uint8_t> last() {
    std::lock_guard<std::mutex> lock(_lock);
    return _last;
  }

 private:
  const uint16_t _width;
  const uint16_t _height;
  std::mutex _lock;
  std::vector<Drawn> _drawn;
  std::vector<uint8_t> _last;
};

}  // namespace looptest
