// The camera loop as a host runs it: a virtual camera of the device registry
// (the counter pattern, 640x360 at 30 fps on the platform clock) is listed,
// chosen and started through the video manager; the engine's send chain asks
// the capture sink for its source, the host answers with a capture request,
// and the manager's camera runner delivers the camera's pictures into the
// sink. The send chain's packets cross loopback UDP to a receive chain whose
// render source reads each picture's counter back.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/src/RenderWindows.h"
#include "compat/src/VirtualCameras.h"
#include "compat/src/WinUser.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/CryptoUtil.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/IProcChainCallbacks.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/src/DeviceProxy/DeviceProxyRegistry.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Video/VideoRecvProcChain.h"
#include "media_engine/src/Video/VideoSendProcChain.h"
#include "media_engine/tests/SendRoadTestSupport.h"
#include "media_engine/tests/VideoLoopTestSupport.h"
#include "media_engine/tests/VideoRecvChainTestSupport.h"
#include "winnmedia/src/MediaEngineGateway.h"
#include "winnmedia/src/VideoManager.h"
#include "winnmedia/tests/CaptureTestSupport.h"
#include "winnmedia/tests/VideoManagerTestSupport.h"

namespace {

constexpr uint32_t kCameraLoopSsrc = 0x7A12;
constexpr uint16_t kCameraWidth = 640;
constexpr uint16_t kCameraHeight = 360;
constexpr int kCameraFps = 30;

// The service's side of the camera sink, as the host wires it: a source the
// engine asks for becomes a capture request of the video manager, and one it
// releases is withdrawn.
class HostCameraService final : public KZME::IVideoCaptureSourceCallback {
 public:
  void onVideoSourceRequested(const std::string& sourceId, int32_t, uint32_t width, uint32_t height,
                              float frameRate) override {
    {
      std::lock_guard<std::mutex> lock(_lock);
      _requestedId = sourceId;
    }
    ++requests;
    if (WinNMedia::VideoManager* m = manager.load()) {
      m->AddVideoCapRequest(sourceId, false, int(width), int(height), int(frameRate));
    }
  }
  void onVideoSourceReleased(const std::string& sourceId, int32_t) override {
    if (WinNMedia::VideoManager* m = manager.load()) m->RemoveVideoCapRequest(sourceId, false);
  }
  void onVideoInputException(int32_t, bool) override {}

  std::string requestedId() {
    std::lock_guard<std::mutex> lock(_lock);
    return _requestedId;
  }

  std::atomic<WinNMedia::VideoManager*> manager{nullptr};
  std::atomic<int> requests{0};

 private:
  std::mutex _lock;
  std::string _requestedId;
};

class CameraSendCallbacks final : public KZME::IVideoSendProcChainCallbacks {
 public:
  void onContentSceneChanged(uint32_t, uint32_t) override {}
  void onRequestKeyFrame(uint32_t, bool) override {}
};

class CameraLoopTest : public capturetest::CaptureTest {
 protected:
  void SetUp() override {
    capturetest::CaptureTest::SetUp();
    // The crypto library keeps state of the thread that first initialises
    // it until that thread ends; "MESharedThread" outlives the leak check.
    { KZPLAT::IncrementalSha1 initialiseCryptoHere; }
    KZME::MESharedThreads::resetForTest();
    KZME::DeviceProxyRegistry::resetForTest();
    WinNMedia::resetGatewayForTest();
    KZME::MESharedThreads::getInstance().start();
    _sink = KZME::getVideoCaptureSink(0, 0);
    ASSERT_NE(nullptr, _sink);
    _sink->setCallback(&_service);
    for (int i = 0; i < 5; ++i) _windows.push_back(compat::vdev::createRenderWindow(64, 48));
  }
  void TearDown() override {
    if (_manager) _manager->StopCamera(WinNMedia::VideoManager::kCameraSlot);
    if (_send) _send->stop();
    if (_recv) _recv->stop();
    _service.manager.store(nullptr);
    _manager.reset();
    _send.reset();
    _recv.reset();
    if (_sink) _sink->setCallback(nullptr);
    KZME::DeviceProxyRegistry::resetForTest();
    KZME::MESharedThreads::getInstance().stop();
    WinNMedia::resetGatewayForTest();
    for (HWND w : _windows) DestroyWindow(w);
    capturetest::CaptureTest::TearDown();
  }

  // The receive chain (RTP receive, jitter, decoder, output) drawing into
  // the renderer, and the send chain (resample, encode, RTP send, socket)
  // taking the camera's source from the sink, H.264 at payload type 105.
  void buildChains() {
    KZME::VideoRecvParam r;
    r.type = 3;
    r.basic.sessionID = 5;
    r.basic.name = "camLoopVR";
    r.basic.localIp = "127.0.0.1";
    r.basic.localPort = KZPLAT::test::freeUdpPort();
    r.basic.cidEnable = false;
    r.basic.socketOption = true;
    r.basic.localPayloadType = 105;
    r.basic.remotePayloadType = 105;
    r.flags = KZVF::VideoRecvProcChain::kFlagRtpReceive | KZVF::VideoRecvProcChain::kFlagJitter |
              KZVF::VideoRecvProcChain::kFlagDecode | KZVF::VideoRecvProcChain::kFlagOutput;
    r.renderSource = &_render;
    r.pushDataToRender = true;
    KZME::VideoRecvSubParam sub;
    sub.ssrc = kCameraLoopSsrc;
    r.subParams.push_back(sub);
    std::unique_ptr<KZME::IVideoRecvProcChain> made = KZME::createVideoRecvProcChain(r, &_recvCallbacks, nullptr);
    _recv.reset(static_cast<KZVF::VideoRecvProcChain*>(made.release()));

    KZME::VideoSendParam s;
    s.basic = roadtest::loopbackSocketParam(uint16_t(r.basic.localPort));
    s.basic.sessionID = 5;
    s.basic.name = "camLoopVT";
    s.basic.localPayloadType = 105;
    s.basic.remotePayloadType = 105;
    s.flags = 0x27;
    s.captureSink = _sink;
    KZME::VideoSendStreamParam stream;
    stream.streamId = int(kCameraLoopSsrc);
    stream.width = kCameraWidth;
    stream.height = kCameraHeight;
    stream.codec = 264;
    stream.sourceId = "remote-cam";
    stream.layers.push_back({float(kCameraFps), 1200000});
    s.streams.push_back(stream);
    _send = std::make_unique<KZVF::VideoSendProcChain>(s, &_sendCallbacks, nullptr);
  }

  KZME::VideoCaptureSink* _sink = nullptr;
  HostCameraService _service;
  videomanagertest::RecordingHost _host;
  std::vector<HWND> _windows;
  looptest::CounterRenderer _render{kCameraWidth, kCameraHeight};
  vrecvtest::RecordingCallbacks _recvCallbacks;
  CameraSendCallbacks _sendCallbacks;
  std::unique_ptr<WinNMedia::VideoManager> _manager;
  std::unique_ptr<KZVF::VideoRecvProcChain> _recv;
  std::unique_ptr<KZVF::VideoSendProcChain> _send;
};

TEST_F(CameraLoopTest, CameraCountersCrossTheLoop) {
  compat::vdev::CameraSetup setup;
  setup.symbolicLink = compat::vdev::usbCameraLink(0x046d, 0x0825, "loop");
  setup.types = {{compat::pattern::kYUY2, kCameraWidth, kCameraHeight, kCameraFps, 1}};
  ASSERT_TRUE(compat::vdev::addCamera(
      compat::vdev::Device{compat::vdev::DeviceKind::kCamera, "loop", "Loop camera"}, setup));

  // The host's start-up: the manager, the camera list, the camera chosen
  // into the camera slot and started.
  _manager = std::make_unique<WinNMedia::VideoManager>(&_host);
  ASSERT_EQ(0, _manager->Init(_windows[0], _windows[1], _windows[2], _windows[3], _windows[4], false));
  _service.manager.store(_manager.get());
  std::vector<WinNMedia::MediaDeviceInfo> cameras;
  _manager->GetCameraList(cameras);
  ASSERT_EQ(1u, cameras.size());
  _manager->ChooseCamera(WinNMedia::VideoManager::kCameraSlot, cameras[0].symbolicLink);
  _manager->StartCamera(WinNMedia::VideoManager::kCameraSlot);

  // The call: the chains start and the send chain asks for the camera.
  buildChains();
  ASSERT_TRUE(_recv->start());
  ASSERT_TRUE(_send->start());
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return _service.requests.load() > 0; }))
      << "the send chain never asked for the camera";
  const std::string asked = "AddVideoCapRequest sourceId=" + _service.requestedId() + " isContent=0 w=640 h=360";
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return capturetest::countLines(asked) >= 1; }))
      << "the host's capture request never reached the video manager";

  ASSERT_TRUE(KZPLAT::test::waitUntil(
      [&] {
        for (const looptest::Drawn& d : _render.drawn()) {
          if (d.readable) return true;
        }
        return false;
      },
      std::chrono::seconds(10)))
      << "no camera picture drawn";

  // Three seconds of the camera's pictures at the receiver.
  constexpr uint64_t kWindowMs = 3000;
  const size_t windowBegin = _render.drawn().size();
  const uint64_t windowStartMs = KZPLAT::currentTimeMs();
  KZPLAT::test::waitUntil([&] { return KZPLAT::currentTimeMs() >= windowStartMs + kWindowMs; },
                          std::chrono::milliseconds(kWindowMs + 1000));
  const uint64_t windowEndMs = KZPLAT::currentTimeMs();
  _manager->StopCamera(WinNMedia::VideoManager::kCameraSlot);

  const std::vector<looptest::Drawn> drawn = _render.drawn();
  bool havePrevious = false;
  uint32_t previous = 0;
  bool haveFirstInWindow = false;
  uint32_t firstInWindow = 0;
  uint32_t lastInWindow = 0;
  size_t inWindow = 0;
  for (size_t i = 0; i < drawn.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(drawn[i].sized) << "picture not 640x360";
    EXPECT_TRUE(drawn[i].readable) << "counter unreadable";
    if (!drawn[i].readable) continue;
    if (havePrevious) {
      EXPECT_GT(drawn[i].counter, previous);
    }
    previous = drawn[i].counter;
    havePrevious = true;
    if (i >= windowBegin && drawn[i].atMs <= windowEndMs) {
      if (!haveFirstInWindow) firstInWindow = drawn[i].counter;
      haveFirstInWindow = true;
      lastInWindow = drawn[i].counter;
      ++inWindow;
    }
  }
  // Half the camera's rate over the window, in pictures drawn and in the
  // counters' advance.
  const double halfRate = double(kCameraFps) * double(windowEndMs - windowStartMs) / 1000.0 / 2.0;
  std::printf("[ camera loop ] %zu pictures drawn in %llu ms, counters %u..%u\n", inWindow,
              static_cast<unsigned long long>(windowEndMs - windowStartMs), firstInWindow, lastInWindow);
  ASSERT_TRUE(haveFirstInWindow) << "nothing drawn in the window";
  EXPECT_GE(double(inWindow), halfRate);
  EXPECT_GE(double(lastInWindow - firstInWindow + 1), halfRate);
}

}  // namespace
