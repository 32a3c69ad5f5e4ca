#pragma once

// Shared by the video loops (the engine's own, the device layer's camera
// loop and the glass-to-glass benchmark): a camera stand-in that draws the
// counter pattern into the capture sink at a camera's pace, a render source
// that reads the counter of every picture a receive chain pushes to it, and
// the chain records of a loop over loopback UDP.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compat/src/CameraPattern.h"
#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "media_engine/src/Video/VideoRecvProcChain.h"
#include "media_engine/src/Video/VideoSendProcChain.h"
#include "media_engine/src/Video/VideoSendSubProcChain.h"
#include "media_engine/tests/SendRoadTestSupport.h"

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
// With `maxKept`, pictures past that many are read but not kept, so that a
// long run does not grow.
class CounterRenderer : public KZME::VideoRenderSource {
 public:
  CounterRenderer(uint16_t width, uint16_t height, size_t maxKept = 0)
      : _width(width), _height(height), _maxKept(maxKept) {
    if (_maxKept) _drawn.reserve(_maxKept);
  }

  bool getData(const std::string&, std::shared_ptr<KZPLAT::Sample>&) override { return false; }
  void putFrame(const std::string&, const std::shared_ptr<KZPLAT::Sample>& sample) override {
    Drawn d;
    d.atMs = KZPLAT::currentTimeMs();
    const auto* param = sample ? sample->getParam<KZME::VideoSampleParam>() : nullptr;
    const size_t packed = size_t(_width) * _height * 3 / 2;
    d.sized = param != nullptr && param->w == _width && param->h == _height && sample->getUsedSize() >= packed;
    if (d.sized) {
      d.readable =
          compat::pattern::readCounter(compat::pattern::kI420, _width, _height, sample->getData(), _width, &d.counter);
    }
    std::lock_guard<std::mutex> lock(_lock);
    if (_maxKept == 0 || _drawn.size() < _maxKept) _drawn.push_back(d);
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
  const size_t _maxKept;
  std::mutex _lock;
  std::vector<Drawn> _drawn;
  std::vector<uint8_t> _last;
};

// Draws the counter pattern (I420) into the sink as source "cam" from its
// own thread at `fps`, counter n at start + n frame periods; remembers when
// each frame went in. With `maxFrames`, it stops putting frames in after
// that many, so that a long run does not grow.
class PatternCamera {
 public:
  PatternCamera(KZME::VideoCaptureSink* sink, uint16_t width, uint16_t height, int fps, size_t maxFrames = 0)
      : _sink(sink), _width(width), _height(height), _fps(fps), _maxFrames(maxFrames) {
    _frame.assign(size_t(width) * height * 3 / 2, 0);
    if (_maxFrames) _sentAt.reserve(_maxFrames);
  }
  ~PatternCamera() { stop(); }
  PatternCamera(const PatternCamera&) = delete;
  PatternCamera& operator=(const PatternCamera&) = delete;

  void start() { _thread = std::thread([this] { run(); }); }
  void stop() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
  }
  // Platform ms at which frame `counter` was put in; 0 when not yet.
  uint64_t sentAt(uint32_t counter) {
    std::lock_guard<std::mutex> lock(_lock);
    return counter < _sentAt.size() ? _sentAt[counter] : 0;
  }
  uint32_t sentCount() {
    std::lock_guard<std::mutex> lock(_lock);
    return uint32_t(_sentAt.size());
  }

 private:
  void run() {
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t n = 0; !_stop && (_maxFrames == 0 || n < _maxFrames); ++n) {
      // Pacing of a camera, not synchronisation.
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * n / _fps));
      compat::pattern::drawFrame(compat::pattern::kI420, _width, _height, n, _frame.data(), _width);
      KZME::VideoCaptureFrame f;
      f.plane0 = _frame.data();
      f.stride0 = _width;
      f.plane1 = _frame.data() + size_t(_width) * _height;
      f.stride1 = _width / 2;
      f.plane2 = _frame.data() + size_t(_width) * _height * 5 / 4;
      f.stride2 = _width / 2;
      f.width = _width;
      f.height = _height;
      f.format = KZME::kPixelFormatI420;
      const uint64_t now = KZPLAT::currentTimeMs();
      f.captureTime = now;
      {
        std::lock_guard<std::mutex> lock(_lock);
        _sentAt.push_back(now);
      }
      _sink->putFrame("cam", f);
    }
  }

  KZME::VideoCaptureSink* _sink;
  const uint16_t _width;
  const uint16_t _height;
  const int _fps;
  const size_t _maxFrames;
  std::vector<uint8_t> _frame;
  std::atomic<bool> _stop{false};
  std::thread _thread;
  std::mutex _lock;
  std::vector<uint64_t> _sentAt;
};

// How a run of the camera came through: the frames put in over a window,
// the share of them drawn, each drawn one's time from capture to render,
// and whether every drawn picture was whole and its counter above the one
// before.
struct CounterRun {
  bool drewAny = false;
  uint64_t firstMs = 0;  // from the first frame put in to its picture
  uint32_t sentInWindow = 0;
  double share = 0;
  std::vector<uint64_t> latenciesMs;  // ascending
  bool ordered = true;
  bool whole = true;
};

// Starts the camera, waits (bounded) for the first picture, lets `warmMs`
// pass, counts the frames put in over the next `windowMs` and stops the
// camera once the last of them is drawn or a bounded wait has passed.
inline CounterRun runCamera(PatternCamera& camera, CounterRenderer& render, uint64_t warmMs, uint64_t windowMs) {
  CounterRun run;
  camera.start();
  if (!KZPLAT::test::waitUntil([&] { return !render.drawn().empty(); }, std::chrono::seconds(10))) {
    camera.stop();
    run.ordered = run.whole = false;
    return run;
  }
  run.drewAny = true;
  run.firstMs = render.drawn().front().atMs - camera.sentAt(0);
  const uint64_t warmEndMs = KZPLAT::currentTimeMs() + warmMs;
  KZPLAT::test::waitUntil([&] { return KZPLAT::currentTimeMs() >= warmEndMs; },
                          std::chrono::milliseconds(warmMs + 1000));
  const uint32_t begin = camera.sentCount();
  const uint64_t windowEndMs = KZPLAT::currentTimeMs() + windowMs;
  KZPLAT::test::waitUntil([&] { return KZPLAT::currentTimeMs() >= windowEndMs; },
                          std::chrono::milliseconds(windowMs + 1000));
  const uint32_t end = camera.sentCount();
  KZPLAT::test::waitUntil(
      [&] {
        const auto d = render.drawn();
        return !d.empty() && d.back().readable && d.back().counter + 1 >= end;
      },
      std::chrono::seconds(2));
  camera.stop();
  bool havePrevious = false;
  uint32_t previous = 0;
  for (const Drawn& d : render.drawn()) {
    run.whole = run.whole && d.sized && d.readable;
    if (!d.readable) continue;
    if (havePrevious && d.counter <= previous) run.ordered = false;
    previous = d.counter;
    havePrevious = true;
    if (d.counter >= begin && d.counter < end) run.latenciesMs.push_back(d.atMs - camera.sentAt(d.counter));
  }
  std::sort(run.latenciesMs.begin(), run.latenciesMs.end());
  run.sentInWindow = end - begin;
  run.share = run.sentInWindow ? double(run.latenciesMs.size()) / double(run.sentInWindow) : 0;
  return run;
}

// The loop's receive chain on a free loopback port: RTP receive, jitter,
// decoder and output, every picture of stream `ssrc` pushed to `render`.
inline KZME::VideoRecvParam loopRecvParam(int sessionId, const char* name, int payloadType, uint32_t ssrc,
                                          KZME::VideoRenderSource* render) {
  KZME::VideoRecvParam r;
  r.type = 3;
  r.basic.sessionID = sessionId;
  r.basic.name = name;
  r.basic.localIp = "127.0.0.1";
  r.basic.localPort = KZPLAT::test::freeUdpPort();
  r.basic.cidEnable = false;
  r.basic.socketOption = true;
  r.basic.localPayloadType = payloadType;
  r.basic.remotePayloadType = payloadType;
  r.flags = KZVF::VideoRecvProcChain::kFlagRtpReceive | KZVF::VideoRecvProcChain::kFlagJitter |
            KZVF::VideoRecvProcChain::kFlagDecode | KZVF::VideoRecvProcChain::kFlagOutput;
  r.renderSource = render;
  r.pushDataToRender = true;
  KZME::VideoRecvSubParam sub;
  sub.ssrc = ssrc;
  r.subParams.push_back(sub);
  return r;
}

// The loop's send chain towards 127.0.0.1:toPort: resampler, encoder, RTP
// sender and socket, taking its frames from `sink`; the streams are the
// caller's.
inline KZME::VideoSendParam loopSendParam(int sessionId, const char* name, int payloadType, uint16_t toPort,
                                          KZME::VideoCaptureSink* sink) {
  KZME::VideoSendParam s;
  s.basic = roadtest::loopbackSocketParam(toPort);
  s.basic.sessionID = sessionId;
  s.basic.name = name;
  s.basic.localPayloadType = payloadType;
  s.basic.remotePayloadType = payloadType;
  s.flags = KZVF::kVideoSendFlagSocket | KZVF::kVideoSendFlagRtpSender | KZVF::kVideoSendFlagEncoder |
            KZVF::kVideoSendFlagResampler;
  s.captureSink = sink;
  return s;
}

}  // namespace looptest
