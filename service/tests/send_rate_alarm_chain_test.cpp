// The send-above-rate alarm over a real video send chain: the statistics
// collector's own timer reads the records of an AV session whose video send
// chain is the engine's (resampler, H.264 encoder, RTP sender, socket),
// carrying a camera's pictures over loopback UDP to a socket that counts
// what arrives, on the real clock. The alarm stays silent while the chain
// sends within the rate of its layers, and fires, naming the layers' rate and
// a send rate the socket confirms, while the bandwidth adaptation has the
// chain's sender probe above that rate; it falls silent again after.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/RtcpWorkQueue.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Video/VideoSendProcChain.h"
#include "media_engine/src/Video/VideoSendSubProcChain.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/conference/AVSessionManager.h"
#include "service/src/statistics/StatisticsCollector.h"
#include "service/src/util/ParamEx.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/tests/AVSessionTestSupport.h"

namespace KZSERVICE {
namespace {

constexpr uint32_t kRateAlarmSsrc = 0x5E4D01;
constexpr uint16_t kRateAlarmWidth = 320;
constexpr uint16_t kRateAlarmHeight = 180;
constexpr int kRateAlarmFps = 15;
const std::string kRateAlarmName = "ALARM_VIDEO_TX_RTP_EXCEED_BW";

// Counts the bytes of every datagram that reaches its loopback port, each
// with its arrival time (platform ms), from its own thread.
class CountingSocket {
 public:
  CountingSocket() {
    _fd = KZPLAT::test::bindLoopback(SOCK_DGRAM, &_port);
    if (_fd >= 0) _thread = std::thread([this] { run(); });
  }
  ~CountingSocket() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
    if (_fd >= 0) ::close(_fd);
  }
  CountingSocket(const CountingSocket&) = delete;
  CountingSocket& operator=(const CountingSocket&) = delete;

  uint16_t port() const { return _port; }
  // Bytes that arrived in [fromMs, toMs).
  uint64_t bytesBetween(uint64_t fromMs, uint64_t toMs) {
    std::lock_guard<std::mutex> lock(_lock);
    uint64_t sum = 0;
    for (const auto& a : _arrivals) sum += a.first >= fromMs && a.first < toMs ? a.second : 0;
    return sum;
  }

 private:
  void run() {
    std::vector<uint8_t> buffer(65536);
    while (!_stop) {
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(_fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(_lock);
      _arrivals.emplace_back(KZPLAT::currentTimeMs(), uint64_t(n));
    }
  }

  int _fd = -1;
  uint16_t _port = 0;
  std::atomic<bool> _stop{false};
  std::thread _thread;
  std::mutex _lock;
  std::vector<std::pair<uint64_t, uint64_t>> _arrivals;
};

// Puts one still I420 picture (a gradient) into the capture sink as source
// "cam" at a camera's pace: the encoder spends next to nothing after its
// first picture, far under any layer rate here.
class StillCamera {
 public:
  explicit StillCamera(KZME::VideoCaptureSink* sink) : _sink(sink) {
    const size_t luma = size_t(kRateAlarmWidth) * kRateAlarmHeight;
    _frame.assign(luma * 3 / 2, 128);
    for (size_t i = 0; i < luma; ++i) _frame[i] = uint8_t(16 + (i % kRateAlarmWidth) * 200 / kRateAlarmWidth);
  }
  ~StillCamera() { stop(); }
  StillCamera(const StillCamera&) = delete;
  StillCamera& operator=(const StillCamera&) = delete;

  void start() { _thread = std::thread([this] { run(); }); }
  void stop() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
  }

 private:
  void run() {
    const auto start = std::chrono::steady_clock::now();
    const size_t luma = size_t(kRateAlarmWidth) * kRateAlarmHeight;
    for (uint32_t n = 0; !_stop; ++n) {
      // Pacing of a camera, not synchronisation.
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * n / kRateAlarmFps));
      KZME::VideoCaptureFrame f;
      f.plane0 = _frame.data();
      f.stride0 = kRateAlarmWidth;
      f.plane1 = _frame.data() + luma;
      f.stride1 = kRateAlarmWidth / 2;
      f.plane2 = _frame.data() + luma * 5 / 4;
      f.stride2 = kRateAlarmWidth / 2;
      f.width = kRateAlarmWidth;
      f.height = kRateAlarmHeight;
      f.format = KZME::kPixelFormatI420;
      f.captureTime = KZPLAT::currentTimeMs();
      _sink->putFrame("cam", f);
    }
  }

  KZME::VideoCaptureSink* _sink;
  std::vector<uint8_t> _frame;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

class AlwaysOnCameraService : public KZME::IVideoCaptureSourceCallback {
 public:
  void onVideoSourceRequested(const std::string&, int32_t, uint32_t, uint32_t, float) override { ++requests; }
  void onVideoSourceReleased(const std::string&, int32_t) override {}
  void onVideoInputException(int32_t, bool) override {}
  std::atomic<int> requests{0};
};

// Each of the collector's passes: when it ended and how many alarms had
// been raised by then (the alarm's line is written within the pass, before
// the observers hear of it). The test waits on the count.
class PassCounter : public StatisticsCollectorObserver {
 public:
  struct Pass {
    uint64_t atMs = 0;
    size_t alarmsSoFar = 0;
  };
  PassCounter(const KZPLAT::LogCapture& logs, std::string alarm) : _logs(logs), _alarm(std::move(alarm)) {}
  void onStatisticsUpdated(const CollectedStatistics*) override {
    Pass pass;
    pass.atMs = KZPLAT::currentTimeMs();
    pass.alarmsSoFar = _logs.count("report event name=" + _alarm + ",");
    std::lock_guard<std::mutex> lock(_lock);
    _list.push_back(pass);
    ++passes;
  }
  void onCpuUsageUpdated(int) override {}
  std::vector<Pass> list() {
    std::lock_guard<std::mutex> lock(_lock);
    return _list;
  }
  std::atomic<int> passes{0};

 private:
  const KZPLAT::LogCapture& _logs;
  const std::string _alarm;
  std::mutex _lock;
  std::vector<Pass> _list;
};

// One raise of the alarm as its log line gives it.
struct RateAlarm {
  uint32_t id = 0;
  uint32_t configuredKbps = 0;
  uint32_t sentKbps = 0;
};

class SendRateAlarmChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KZME::MESharedThreads::getInstance().start();
    KZNW::RtcpWorkQueue::getInstance();
    _sink = KZME::getVideoCaptureSink(0, 0);
    ASSERT_NE(_sink, nullptr);
    _sink->setCallback(&_cameraService);
    ASSERT_NE(_socket.port(), 0);
    _processor = std::make_unique<KZMessageProcessor>();
    onService([&] {
      _manager = std::make_unique<AVSessionManager>(7, _processor.get(), &_listener);
      _manager->createAVSession(avstest::sessionParam(0, 0));
    });
  }
  void TearDown() override {
    if (_camera) _camera->stop();
    onService([&] {
      _collector.reset();
      if (_manager) {
        _manager->stopProcChain(0, PROCID_VTX);
        _manager->closeProcChain(0, PROCID_VTX);
      }
      _manager.reset();
    });
    _processor.reset();
    if (_sink) _sink->setCallback(nullptr);
    SDKSettingsManager::getInstance().resetDefaults();
  }

  void onService(std::function<void()> f) {
    avstest::QueueCall call;
    KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), false, &call, &avstest::QueueCall::run, &f);
  }

  // The session's video send record: one 320x180 H.264 stream of two
  // temporal layers (the lower at half the frame rate) whose rates add up to
  // `kbps`, from the process's capture sink to the counting socket, paced by
  // nothing but the encoder (as a call before the bandwidth adaptation sets
  // a pacing rate).
  std::shared_ptr<VideoSendParamEx> record(uint32_t kbps) {
    auto p = std::make_shared<VideoSendParamEx>();
    p->basic = avstest::basicOf(_rtcp, 90000);
    p->basic.localPort = KZPLAT::test::freeUdpPort();
    p->basic.remotePort = _socket.port();
    p->basic.enableNat = false;
    p->basic.socketOption = true;
    p->basic.localPayloadType = 106;
    p->basic.remotePayloadType = 106;
    p->flags = KZVF::kVideoSendFlagSocket | KZVF::kVideoSendFlagRtpSender | KZVF::kVideoSendFlagEncoder |
               KZVF::kVideoSendFlagResampler;
    p->captureSink = _sink;
    KZME::VideoSendStreamParam stream;
    stream.streamId = static_cast<int>(kRateAlarmSsrc);
    stream.width = kRateAlarmWidth;
    stream.height = kRateAlarmHeight;
    stream.codec = 264;
    stream.sourceId = "cam";
    const uint32_t bps = kbps * 1000;
    stream.layers.push_back(KZME::VideoSendLayerParam{kRateAlarmFps / 2.0f, bps - bps / 3});
    stream.layers.push_back(KZME::VideoSendLayerParam{float(kRateAlarmFps), bps / 3});
    p->streams.push_back(stream);
    return p;
  }

  // Opens and starts the chain at `kbps`, starts the camera and the
  // collector's repeating pass, and waits for the first picture to leave.
  void startCall(uint32_t kbps) {
    onService([&] {
      _manager->openProcChain(0, PROCID_VTX, record(kbps));
      _manager->startProcChain(0, PROCID_VTX);
    });
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return _cameraService.requests.load() > 0; }))
        << "the send chain never asked for the camera";
    _camera = std::make_unique<StillCamera>(_sink);
    _camera->start();
    onService([&] {
      _collector = std::make_unique<StatisticsCollector>(_processor.get(), 10);
      _collector->addObserver(&_passes);
      _collector->setActiveConference("natType", "natAddr", _manager.get());
    });
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return _socket.bytesBetween(0, UINT64_MAX) > 1000; },
                                        std::chrono::seconds(20)))
        << "no picture reached the socket";
  }

  // The bandwidth adaptation's probe request, as its work hands it to the
  // session manager: the send chains together at `kbps` for `ms`, the video
  // chain's sender filling what its media leaves with copies of it.
  void probe(uint32_t kbps, uint16_t ms) { onService([&] { _manager->onProbeRequest(kbps * 1000, ms, 0); }); }

  // Waits (bounded) until the collector has run `count` more passes.
  bool passes(int count, std::chrono::seconds bound) {
    const int until = _passes.passes.load() + count;
    return KZPLAT::test::waitUntil([&] { return _passes.passes.load() >= until; }, bound);
  }

  std::vector<RateAlarm> alarms() const {
    static const std::regex details("details=(\\d+):(\\d+)kbps:(\\d+)kbps");
    std::vector<RateAlarm> out;
    for (const auto& line : _logs.lines()) {
      std::smatch m;
      if (line.text.find("report event name=" + kRateAlarmName) == std::string::npos ||
          !std::regex_search(line.text, m, details)) {
        continue;
      }
      RateAlarm a;
      a.id = uint32_t(std::stoul(m[1]));
      a.configuredKbps = uint32_t(std::stoul(m[2]));
      a.sentKbps = uint32_t(std::stoul(m[3]));
      out.push_back(a);
    }
    return out;
  }

  KZPLAT::LogCapture _logs;
  CountingSocket _socket;
  avstest::Ports _rtcp;
  AlwaysOnCameraService _cameraService;
  KZME::VideoCaptureSink* _sink = nullptr;
  std::unique_ptr<StillCamera> _camera;
  avstest::RecordingListener _listener;
  std::unique_ptr<KZMessageProcessor> _processor;
  std::unique_ptr<AVSessionManager> _manager;
  std::unique_ptr<StatisticsCollector> _collector;
  PassCounter _passes{_logs, kRateAlarmName};
};

// The chain sends what the encoder makes of a still picture, well within its
// layers' rate, pass after pass: the alarm has nothing to say.
TEST_F(SendRateAlarmChainTest, SilentWhileTheChainSendsWithinItsRate) {
  constexpr uint32_t kKbps = 300;
  ASSERT_NO_FATAL_FAILURE(startCall(kKbps));
  // Past the alarm's first two seconds of a stream, and as long again.
  const uint64_t from = KZPLAT::currentTimeMs() + 2500;
  ASSERT_TRUE(passes(12, std::chrono::seconds(30)));
  const uint64_t to = KZPLAT::currentTimeMs();
  const double kbps = double(_socket.bytesBetween(from, to)) * 8 / double(to - from);
  std::printf("[ sent ] %.1f kbit/s at a layer rate of %u kbit/s\n", kbps, kKbps);
  EXPECT_GT(kbps, 0.0) << "the stream stopped";
  EXPECT_LT(kbps, 1.2 * kKbps);
  // The chain's log names the rate in force, as the whole-call checks read
  // it beside the alarm.
  EXPECT_TRUE(_logs.contains(" layer rates at=")) << "no layer rate logged";
  EXPECT_TRUE(_logs.contains(": " + std::to_string(kRateAlarmSsrc) + "=" + std::to_string(kKbps * 1000)));
  for (const RateAlarm& a : alarms()) ADD_FAILURE() << "raised at " << a.sentKbps << " kbit/s against " << a.configuredKbps;
}

// The bandwidth adaptation has the chain probe at five times its layers'
// rate: for as long as the probe lasts the chain sends above its rate and
// the alarm says so, naming the stream, the layers' rate and a send rate the
// socket's count confirms; once the probe ends the alarm is silent again.
TEST_F(SendRateAlarmChainTest, FiresWhileTheChainSendsAboveItsRate) {
  constexpr uint32_t kKbps = 300;
  constexpr uint32_t kProbeKbps = 1500;
  constexpr uint16_t kProbeMs = 4000;
  ASSERT_NO_FATAL_FAILURE(startCall(kKbps));
  ASSERT_TRUE(passes(6, std::chrono::seconds(20)));
  ASSERT_TRUE(alarms().empty()) << "raised before the probe";
  const uint64_t asked = KZPLAT::currentTimeMs();
  probe(kProbeKbps, kProbeMs);
  ASSERT_TRUE(_logs.waitFor("report event name=" + kRateAlarmName, 20000)) << "no alarm";
  // The probe starts half a second after the request (the adaptation's
  // window) and runs its length; after it the alarm falls silent: four
  // passes in a row without one.
  auto silentPasses = [&] {
    const std::vector<PassCounter::Pass> list = _passes.list();
    size_t silent = 0;
    // Counted from a pass that has seen the alarm (its line comes before
    // the pass reaches the observers).
    if (list.empty() || list.back().alarmsSoFar == 0) return silent;
    for (size_t i = list.size(); i > 1 && list[i - 1].alarmsSoFar == list[i - 2].alarmsSoFar; --i) ++silent;
    return silent;
  };
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return silentPasses() >= 4; }, std::chrono::seconds(30)))
      << "still raised " << 30 - kProbeMs / 1000 << " s after the probe ended";
  EXPECT_GT(KZPLAT::currentTimeMs(), asked + 500 + kProbeMs) << "silent before the probe's end";
  const std::vector<RateAlarm> during = alarms();

  for (const RateAlarm& a : during) {
    EXPECT_EQ(a.id, kRateAlarmSsrc);
    EXPECT_EQ(a.configuredKbps, kKbps);
    EXPECT_GT(a.sentKbps, 1.2 * kKbps);
  }
  // Most of the probe's passes raised it. Over the passes that did, the bytes
  // each alarm says the chain sent (its rate, in units of 1024 bit/s, over
  // its pass) against the bytes the socket took in those same passes: the
  // alarm reads the chain's own count of what left it.
  EXPECT_GE(during.size(), size_t(kProbeMs / 1000));
  const std::vector<PassCounter::Pass> list = _passes.list();
  double alarmedBytes = 0;
  double countedBytes = 0;
  uint64_t alarmedMs = 0;
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i].alarmsSoFar != list[i - 1].alarmsSoFar + 1 || list[i].alarmsSoFar > during.size()) continue;
    const uint64_t ms = list[i].atMs - list[i - 1].atMs;
    alarmedBytes += during[list[i].alarmsSoFar - 1].sentKbps * 1024.0 / 8 * double(ms) / 1000;
    countedBytes += double(_socket.bytesBetween(list[i - 1].atMs, list[i].atMs));
    alarmedMs += ms;
  }
  ASSERT_GT(alarmedMs, 0u);
  const double countedKbps = countedBytes * 8 / double(alarmedMs);
  std::printf("[ sent ] %.0f kbit/s counted by the socket, %.0f by the alarm over its %zu passes (%u kbit/s layers)\n",
              countedKbps, alarmedBytes * 8 / double(alarmedMs), during.size(), kKbps);
  EXPECT_GT(countedKbps, 1.2 * kKbps) << "the socket saw no send above the rate";
  EXPECT_GT(alarmedBytes, 0.75 * countedBytes);
  EXPECT_LT(alarmedBytes, 1.33 * countedBytes);
}

}  // namespace
}  // namespace KZSERVICE
