#pragma once

// Shared by the video manager's tests: a host that records every slot call
// as a line, a recording consumer on the engine's capture sinks, and a
// fixture with a clean device registry, engine endpoints and five preview
// windows.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/src/RenderWindows.h"
#include "compat/src/VirtualCameras.h"
#include "compat/src/WinUser.h"
#include "kzplat/src/Sample.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/DeviceProxyRegistry.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "winnmedia/src/INativeMediaCallbacksNative.h"
#include "winnmedia/src/MediaEngineGateway.h"
#include "winnmedia/src/VideoManager.h"
#include "winnmedia/tests/CaptureTestSupport.h"

namespace videomanagertest {

// One line per host slot call: "state(2,1,2,path)", "signal(1)",
// "error(2,1,1)", "notify(1,1,)", "screen(1,0,0)".
class RecordingHost final : public WinNMedia::INativeMediaCallbacksNative {
 public:
  void onAudioClientEvent(int32_t, int32_t, int32_t, bool) override { add("audioClientEvent"); }
  void onAudioDeviceInfo(int32_t, const KZME::AudioDeviceInfo*) override { add("audioDeviceInfo"); }
  void onAudioVolumeChanged(int32_t, bool) override { add("audioVolume"); }
  void onDeviceStateChanged(const WinNMedia::DeviceStateRecord& r) override {
    if (duringState) duringState(r);
    add("state(" + std::to_string(r.deviceType) + "," + std::to_string(r.captureSlotId) + "," +
        std::to_string(r.state) + "," + WinNMedia::WideToUtf8(r.devicePath) + ")");
  }
  void onContentSignalChanged(bool live) override { add(std::string("signal(") + (live ? "1" : "0") + ")"); }
  void onVideoCaptureError(const WinNMedia::CaptureErrorRecord& r) override {
    add("error(" + std::to_string(r.deviceType) + "," + std::to_string(r.captureSlotId) + "," +
        std::to_string(r.code) + ")");
  }
  void onMicStatusChanged(const WinNMedia::MicStatusRecord*) override { add("micStatus"); }
  void onDeviceNotification(int32_t code, const WinNMedia::NotificationRecord& r) override {
    add("notify(" + std::to_string(code) + "," + std::to_string(r.value) + "," + WinNMedia::WideToUtf8(r.text) +
        ")");
  }
  void onScreenCaptureState(bool a, bool b, bool c) override {
    add(std::string("screen(") + (a ? "1" : "0") + "," + (b ? "1" : "0") + "," + (c ? "1" : "0") + ")");
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(_lock);
    return _lines;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_lock);
    _lines.clear();
  }
  bool waitFor(const std::string& text) {
    return KZPLAT::test::waitUntil([&] {
      std::vector<std::string> seen = lines();
      return std::find(seen.begin(), seen.end(), text) != seen.end();
    });
  }
  // Calls after this are faults: the manager has gone.
  std::atomic<bool> closed{false};
  std::atomic<int> lateCalls{0};
  std::function<void(const WinNMedia::DeviceStateRecord&)> duringState;

 private:
  void add(const std::string& line) {
    if (closed.load()) ++lateCalls;
    std::lock_guard<std::mutex> lock(_lock);
    _lines.push_back(line);
  }
  std::mutex _lock;
  std::vector<std::string> _lines;
};

// The engine side of a capture sink: every frame it is handed, as
// "<id> <w>x<h> fmt<f>".
class FrameRecorder final : public KZME::IVideoPutHandler {
 public:
  void onPutData(const std::string& id, const std::shared_ptr<KZPLAT::Sample>& sample) override {
    // Counted after it is recorded: a test that waits on the count then
    // reads the frames.
    if (recording.load()) {
      auto* p = sample->getParam<KZME::VideoSampleParam>();
      const std::string text = id + " " + std::to_string(p->w & 0x7fff) + "x" + std::to_string(p->h) + " fmt" +
                               std::to_string(p->fmt);
      std::lock_guard<std::mutex> lock(_lock);
      _frames.push_back(text);
      _lastPts = p->pts_ms;
    }
    ++count;
  }
  std::vector<std::string> frames() {
    std::lock_guard<std::mutex> lock(_lock);
    return _frames;
  }
  uint64_t lastPts() {
    std::lock_guard<std::mutex> lock(_lock);
    return _lastPts;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_lock);
    _frames.clear();
  }
  // Off for the steady-state measurement, which must not see our own
  // recording's allocations.
  std::atomic<bool> recording{true};
  std::atomic<uint64_t> count{0};

 private:
  std::mutex _lock;
  std::vector<std::string> _frames;
  uint64_t _lastPts = 0;
};

// Requests from the sinks go nowhere: the manager's tables are what route.
class QuietSource final : public KZME::IVideoCaptureSourceCallback {
 public:
  void onVideoSourceRequested(const std::string&, int32_t, uint32_t, uint32_t, float) override {}
  void onVideoSourceReleased(const std::string&, int32_t) override {}
  void onVideoInputException(int32_t, bool) override {}
};

// Live threads of this process.
inline size_t liveThreadCount() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

class VideoManagerTest : public capturetest::CaptureTest {
 protected:
  void SetUp() override {
    capturetest::CaptureTest::SetUp();
    KZME::MESharedThreads::resetForTest();
    KZME::DeviceProxyRegistry::resetForTest();
    WinNMedia::resetGatewayForTest();
    for (int key : {0, 2}) KZME::getVideoCaptureSink(0, key)->setCallback(&source);
    for (int i = 0; i < 5; ++i) windows.push_back(compat::vdev::createRenderWindow(64, 48));
  }
  void TearDown() override {
    manager.reset();
    for (const auto& id : registered) KZME::getVideoCaptureSink(0, id.second)->unregisterHandler(id.first);
    KZME::DeviceProxyRegistry::resetForTest();
    KZME::MESharedThreads::getInstance().stop();
    WinNMedia::resetGatewayForTest();
    for (HWND w : windows) DestroyWindow(w);
    capturetest::CaptureTest::TearDown();
  }

  void makeManager(bool init = true) {
    manager = std::make_unique<WinNMedia::VideoManager>(&host);
    if (init) manager->Init(windows[0], windows[1], windows[2], windows[3], windows[4], false);
  }
  // The recorder takes the sink's frames of `id` (key 0 camera, 2 content).
  void consume(const std::string& id, int key, FrameRecorder* recorder) {
    ASSERT_TRUE(KZME::getVideoCaptureSink(0, key)->registerHandler(id, recorder, 1920, 1080, 30));
    registered.emplace_back(id, key);
  }
  // Every task posted before has run.
  void settle() { manager->restartCountForTest(1); }

  std::wstring addCamera(const std::string& id, uint32_t width = 160, uint32_t height = 120) {
    compat::vdev::CameraSetup setup;
    setup.symbolicLink = compat::vdev::usbCameraLink(0x046d, 0x0825, id);
    setup.types = {{0x32595559 /* YUY2 */, width, height, 100, 1}};
    EXPECT_TRUE(compat::vdev::addCamera(compat::vdev::Device{compat::vdev::DeviceKind::kCamera, id, "Camera " + id},
                                        setup));
    return setup.symbolicLink;
  }

  RecordingHost host;
  QuietSource source;
  std::vector<HWND> windows;
  std::vector<std::pair<std::string, int>> registered;
  std::unique_ptr<WinNMedia::VideoManager> manager;
};

// A frame in system memory (kind 0): three I420 planes of one buffer that
// holds exactly the picture, so that a read past it is caught.
struct MemoryFrame {
  MemoryFrame(int w, int h, uint8_t fill = 0x80) : bytes(size_t(w) * h * 3 / 2, fill) {
    frame.kind = 0;
    frame.format = 0x30323449;
    frame.width = w;
    frame.height = h;
    frame.plane0 = bytes.data();
    frame.stride0 = w;
    frame.plane1 = bytes.data() + w * h;
    frame.stride1 = w / 2;
    frame.plane2 = frame.plane1 + (w / 2) * (h / 2);
    frame.stride2 = w / 2;
  }
  std::vector<uint8_t> bytes;
  WinNMedia::CapturedFrame frame;
};

}  // namespace videomanagertest
