// The video loop: a camera stand-in draws the counter pattern (640x360 I420
// at 30 fps on the platform clock) into the process-wide capture sink; a
// send chain (resample, encode, RTP send, socket) carries it over loopback
// UDP to a receive chain (RTP receive, jitter, decoder, output) whose render
// source keeps every picture. Each drawn picture's counter is read back:
// pictures keep their size, counters only rise, the first comes soon and
// most of the frames sent come out, for the x265 layer and for the built-in
// H.264 encoder. A relay between the chains then loses packets on purpose:
// one packet held back is asked for and resent from the send path's cache,
// a whole frame lost for good brings a key-frame request over RTCP and a key
// frame after it.
// The same pictures also cross the private transport, enciphered, through
// the process's network processor; and tshark reads the RTP loop off the
// wire: the stream's payload type, unbroken sequence numbers and a rate
// within what the pacer was given.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <libyuv/convert_argb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compat/src/PngWriter.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/CryptoUtil.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/IProcChainCallbacks.h"
#include "media_engine/include/IRTCPSession.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Network/BitrateControl.h"
#include "media_engine/src/Network/IPacketSendProcessor.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Network/VideoPktParser.h"
#include "media_engine/src/Transport/KZNetworkProcessor.h"
#include "media_engine/src/Video/VideoRecvProcChain.h"
#include "media_engine/src/Video/VideoSendProcChain.h"
#include "media_engine/src/Video/VideoSendSubProcChain.h"
#include "media_engine/tests/LoopTransportSupport.h"
#include "media_engine/tests/VideoLoopTestSupport.h"
#include "media_engine/tests/VideoRecvChainTestSupport.h"

namespace video_loop_test {

constexpr uint32_t kSsrc = 0x7A11;
constexpr uint16_t kWidth = 640;
constexpr uint16_t kHeight = 360;
constexpr int kFps = 30;
constexpr uint64_t kFirstPictureBoundMs = 6000;

using looptest::Drawn;

// The service's side of the capture sink: the camera is always on.
class CameraService : public KZME::IVideoCaptureSourceCallback {
 public:
  void onVideoSourceRequested(const std::string&, int32_t, uint32_t, uint32_t, float) override { ++requests; }
  void onVideoSourceReleased(const std::string&, int32_t) override {}
  void onVideoInputException(int32_t, bool) override {}
  std::atomic<int> requests{0};
};

class SendCallbacks : public KZME::IVideoSendProcChainCallbacks {
 public:
  void onContentSceneChanged(uint32_t, uint32_t) override {}
  void onRequestKeyFrame(uint32_t, bool) override {}
};

// The receive chain's key-frame requests reach the encoder, as a call's
// service forwards them, where no RTCP session carries them: a decoder that
// dropped frames while starved of a core (a sanitizer build beside other
// test processes) waits for a key frame, and without one the private loop
// drew no picture more until its window ended (the H.265 run's 47-61 %).
class KeyFrameForwardingCallbacks : public vrecvtest::RecordingCallbacks {
 public:
  void onVideoRecvError(uint32_t ssrc, uint32_t kind) override {
    vrecvtest::RecordingCallbacks::onVideoRecvError(ssrc, kind);
    std::lock_guard<std::mutex> lock(_mutex);
    if (_send != nullptr) _send->requestIDR(ssrc, false);
    ++_forwarded;
  }
  // Null stops the forwarding; set before the sender goes.
  void forwardTo(KZVF::VideoSendProcChain* send) {
    std::lock_guard<std::mutex> lock(_mutex);
    _send = send;
  }
  uint64_t forwarded() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _forwarded;
  }

 private:
  std::mutex _mutex;
  KZVF::VideoSendProcChain* _send = nullptr;
  uint64_t _forwarded = 0;
};

// Forwards the sender's datagrams to the receiver, and loses some on
// request: one packet once (its retransmission passes), or every packet of
// one frame for good (retransmissions too). A resent packet leaves with a
// new RTP sequence number: the relay knows a packet by the original number
// its video extension carries.
class LossyRelay {
 public:
  explicit LossyRelay(uint16_t toPort) {
    _fd = KZPLAT::test::bindLoopback(SOCK_DGRAM, &_port);
    _to.sin_family = AF_INET;
    _to.sin_port = htons(toPort);
    _to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    _thread = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    _stop = true;
    _thread.join();
    if (_fd >= 0) ::close(_fd);
  }
  uint16_t port() const { return _port; }

  void holdBackOnePacket() { _holdArmed = true; }
  void dropOneFrame() { _dropArmed = true; }
  // The original number held back, once it has been; whether it came again.
  bool heldBack(uint16_t* oriSeq) {
    std::lock_guard<std::mutex> lock(_lock);
    *oriSeq = _heldOriSeq;
    return _held;
  }
  bool heldBackCameAgain() {
    std::lock_guard<std::mutex> lock(_lock);
    return _heldAgain;
  }
  // Platform ms at which the lost frame's last packet went missing; 0
  // before.
  uint64_t frameDroppedAtMs() {
    std::lock_guard<std::mutex> lock(_lock);
    return _frameDroppedAtMs;
  }

 private:
  struct Packet {
    uint16_t oriSeq = 0;
    uint32_t ts = 0;
    bool marker = false;
    bool resent = false;
  };

  void run() {
    const std::shared_ptr<KZPLAT::Sample> datagram = KZME::createSample(2048);
    while (!_stop) {
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(_fd, datagram->getData(), 2048, 0);
      if (n <= 0) continue;
      datagram->setUsedSize(uint32_t(n));
      Packet packet;
      if (read(datagram, &packet) && !forward(packet)) continue;
      ::sendto(_fd, datagram->getData(), size_t(n), 0, reinterpret_cast<const sockaddr*>(&_to), sizeof _to);
    }
  }
  // False for what is no video packet with the extension (keepalives).
  static bool read(const std::shared_ptr<KZPLAT::Sample>& datagram, Packet* packet) {
    const uint8_t* d = datagram->getData();
    if (datagram->getUsedSize() < 12 || (d[0] >> 6) != 2 || !KZNW::PktParser::screenRtp(datagram) ||
        !KZNW::PktParser::hasExtension(datagram)) {
      return false;
    }
    packet->ts = uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
    packet->marker = (d[1] & 0x80) != 0;
    packet->oriSeq = KZNW::VideoPktParser::getOriSeq(datagram);
    packet->resent = KZNW::VideoPktParser::isRetransmitted(datagram);
    return true;
  }
  // False for a packet to lose.
  bool forward(const Packet& packet) {
    std::lock_guard<std::mutex> lock(_lock);
    if (_lost.count(packet.oriSeq)) return false;
    if (packet.resent) {
      if (_held && packet.oriSeq == _heldOriSeq) _heldAgain = true;
      return true;
    }
    const bool start = _frameStart;
    _frameStart = packet.marker;
    // The stream's next packet; the one after it shows the gap.
    if (_holdArmed) {
      _holdArmed = false;
      _held = true;
      _heldOriSeq = packet.oriSeq;
      return false;
    }
    if (_dropArmed && start && !_dropping) {
      _dropArmed = false;
      _dropping = true;
      _droppingTs = packet.ts;
    }
    if (_dropping && packet.ts == _droppingTs) {
      _lost.insert(packet.oriSeq);
      if (packet.marker) {
        _dropping = false;
        _frameDroppedAtMs = KZPLAT::currentTimeMs();
      }
      return false;
    }
    return true;
  }

  int _fd = -1;
  uint16_t _port = 0;
  sockaddr_in _to = {};
  std::atomic<bool> _stop{false};
  std::atomic<bool> _holdArmed{false};
  std::atomic<bool> _dropArmed{false};
  std::mutex _lock;
  bool _frameStart = true;
  bool _dropping = false;
  uint32_t _droppingTs = 0;
  bool _held = false;
  uint16_t _heldOriSeq = 0;
  bool _heldAgain = false;
  std::set<uint16_t> _lost;
  uint64_t _frameDroppedAtMs = 0;
  std::thread _thread;
};

// What the sender's RTCP session hears from the receiver.
class FeedbackHeard : public KZNW::IRTCPSessionObserver {
 public:
  void onFIRReceived(KZNW::IRTCPSession*, uint32_t) override { ++firs; }
  void onNACKReceived(KZNW::IRTCPSession*, uint32_t, const std::vector<uint16_t>&) override { ++asks; }
  void onRtpRetransReceived(KZNW::IRTCPSession*, uint32_t, const std::vector<uint16_t>&) override { ++asks; }
  std::atomic<int> firs{0};
  std::atomic<int> asks{0};
};

KZNW::RTCPSessionParam rtcpParam(const std::string& name, uint16_t local, uint16_t remote) {
  KZNW::RTCPSessionParam p;
  p.name = name;
  p.mediaType = 1;
  p.keepaliveInterval = 0;
  p.localAddr = "127.0.0.1";
  p.localPort = local;
  p.remoteAddr = "127.0.0.1";
  p.remotePort = remote;
  p.channelIdEnabled = false;
  return p;
}

struct Codec {
  const char* name;
  int codec;        // the stream's codec
  int payloadType;  // the session's payload type (the x265 layer always sends 98)
  int wireType;     // the payload type on the wire
};

class VideoLoopTest : public ::testing::TestWithParam<Codec> {
 protected:
  void SetUp() override {
    // The crypto library keeps state of the thread that first initialises
    // it until that thread ends; "MESharedThread" outlives the leak check.
    { KZPLAT::IncrementalSha1 initialiseCryptoHere; }
    KZME::MESharedThreads::getInstance().start();
    _sink = KZME::getVideoCaptureSink(0, 0);
    ASSERT_NE(nullptr, _sink);
    _sink->setCallback(&_service);
  }
  void TearDown() override {
    _camera.reset();
    _recvCallbacks.forwardTo(nullptr);
    if (_send) _send->stop();
    _send.reset();
    if (_recv) _recv->stop();
    _recv.reset();
    if (_sendRtcp) _sendRtcp->removeObserver(&_heard);
    _sendRtcp.reset();
    _recvRtcp.reset();
    _relay.reset();
    if (_sink) _sink->setCallback(nullptr);
  }

  // With `lossy`, the datagrams pass the relay, both chains have RTCP
  // sessions towards each other and retransmission is on.
  void build(const Codec& codec, bool lossy = false) {
    KZME::VideoRecvParam r = looptest::loopRecvParam(4, "loopVR", codec.wireType, kSsrc, &_render);
    r.basic.enableFullRetrans = lossy;
    uint16_t sendTo = uint16_t(r.basic.localPort);
    if (lossy) {
      _relay = std::make_unique<LossyRelay>(sendTo);
      sendTo = _relay->port();
      const uint16_t recvRtcpPort = KZPLAT::test::freeUdpPort();
      const uint16_t sendRtcpPort = KZPLAT::test::freeUdpPort();
      _recvRtcp = KZNW::createRTCPSession(rtcpParam("loopVRc", recvRtcpPort, sendRtcpPort), true);
      _sendRtcp = KZNW::createRTCPSession(rtcpParam("loopVTc", sendRtcpPort, recvRtcpPort), true);
      _sendRtcp->addObserver(&_heard);
    }
    KZME::VideoSendParam s = looptest::loopSendParam(4, "loopVT", codec.payloadType, sendTo, _sink);
    s.basic.enableFullRetrans = lossy;
    KZME::VideoSendStreamParam stream;
    stream.streamId = int(kSsrc);
    stream.width = kWidth;
    stream.height = kHeight;
    stream.codec = codec.codec;
    stream.sourceId = "cam";
    stream.layers.push_back({float(kFps), 1200000});
    s.streams.push_back(stream);
    if (_adjust) _adjust(&s, &r);
    std::unique_ptr<KZME::IVideoRecvProcChain> made =
        KZME::createVideoRecvProcChain(r, &_recvCallbacks, _recvRtcp.get());
    _recv.reset(static_cast<KZVF::VideoRecvProcChain*>(made.release()));
    _send = std::make_unique<KZVF::VideoSendProcChain>(s, &_sendCallbacks, _sendRtcp.get());
    if (!lossy) _recvCallbacks.forwardTo(_send.get());
    _camera = std::make_unique<looptest::PatternCamera>(_sink, kWidth, kHeight, kFps);
  }

  // The counters of the private loop's stages, one line each: the
  // encoder's frames, the transport's socket (its one socket sends to
  // itself, so both ends), the receive session and the receive stages.
  std::string privateLoopCounters() {
    char line[512];
    std::string out;
    if (_send) {
      for (const auto& entry : _send->getStatistics()) {
        const KZME::VideoTxStreamStatistics& tx = entry.second;
        std::snprintf(line, sizeof(line), "  encoder: in %llu out %llu dropped %llu, key frames %llu\n",
                      static_cast<unsigned long long>(tx.encoder.inputCount),
                      static_cast<unsigned long long>(tx.encoder.outputCount),
                      static_cast<unsigned long long>(tx.encoder.dropCount),
                      static_cast<unsigned long long>(tx.encoder.idrCount));
        out += line;
      }
    }
    KZNW::KZNetworkProcessor* network = KZNW::KZNetworkProcessorHolder::getInstance().getNetworkProc();
    KZME::RTPStreamStatistics socket;
    network->getStatistics(KZNW::kNetworkStreamVideo, &socket);
    KZNW::KZNetworkProcessorHolder::getInstance().releaseNetworkProc();
    std::snprintf(line, sizeof(line),
                  "  socket: sent %llu received %llu, missing %llu given up %llu, requests %llu, resent %llu "
                  "received resent %llu, FEC rebuilt %llu\n",
                  static_cast<unsigned long long>(socket.s_packets), static_cast<unsigned long long>(socket.r_packets),
                  static_cast<unsigned long long>(socket.r_networkTotalLost),
                  static_cast<unsigned long long>(socket.r_logicTotalLost),
                  static_cast<unsigned long long>(socket.r_retransReqNum),
                  static_cast<unsigned long long>(socket.s_retrans_packets),
                  static_cast<unsigned long long>(socket.r_retransPktNum),
                  static_cast<unsigned long long>(socket.r_fecClcNum));
    out += line;
    std::snprintf(line, sizeof(line), "  key-frame requests forwarded to the encoder: %llu\n",
                  static_cast<unsigned long long>(_recvCallbacks.forwarded()));
    out += line;
    if (_recv) {
      for (const auto& entry : _recv->getStatistics()) {
        const KZME::VideoRxStreamStatistics& rx = entry.second;
        std::snprintf(line, sizeof(line),
                      "  receive session: packets %llu, frames dropped as lost %llu timed out %llu, key frames "
                      "asked %llu\n  jitter: in %llu out %llu dropped %llu; decoder: in %llu out %llu dropped %llu "
                      "failed %llu; render: in %llu out %llu dropped %llu\n",
                      static_cast<unsigned long long>(rx.rtp.r_packets),
                      static_cast<unsigned long long>(rx.rtp.r_dropFrameAsLost),
                      static_cast<unsigned long long>(rx.rtp.r_dropFrameAsTimeout),
                      static_cast<unsigned long long>(rx.decoder.IDRRequestCount),
                      static_cast<unsigned long long>(rx.jitter.inputCount),
                      static_cast<unsigned long long>(rx.jitter.outputCount),
                      static_cast<unsigned long long>(rx.jitter.dropCount),
                      static_cast<unsigned long long>(rx.decoder.inputCount),
                      static_cast<unsigned long long>(rx.decoder.outputCount),
                      static_cast<unsigned long long>(rx.decoder.dropCount),
                      static_cast<unsigned long long>(rx.decoder.failureFrameCount),
                      static_cast<unsigned long long>(rx.render.inputCount),
                      static_cast<unsigned long long>(rx.render.outputCount),
                      static_cast<unsigned long long>(rx.render.dropCount));
        out += line;
      }
    }
    return out;
  }

  KZME::VideoCaptureSink* _sink = nullptr;
  CameraService _service;
  looptest::CounterRenderer _render{kWidth, kHeight};
  KeyFrameForwardingCallbacks _recvCallbacks;
  SendCallbacks _sendCallbacks;
  std::unique_ptr<KZVF::VideoRecvProcChain> _recv;
  std::unique_ptr<KZVF::VideoSendProcChain> _send;
  std::unique_ptr<looptest::PatternCamera> _camera;
  std::unique_ptr<LossyRelay> _relay;
  std::unique_ptr<KZNW::IRTCPSession> _recvRtcp;
  std::unique_ptr<KZNW::IRTCPSession> _sendRtcp;
  FeedbackHeard _heard;
  // Changes both chains' parameters before build makes the chains.
  std::function<void(KZME::VideoSendParam*, KZME::VideoRecvParam*)> _adjust;
};

// The figures of the stream's send statistics that the service's checks
// read, taken on the chain's queue.
KZME::VideoTxStreamStatistics sendStatistics(KZVF::VideoSendProcChain& chain) {
  const auto all = chain.getStatistics();
  const auto it = all.find(kSsrc);
  return it == all.end() ? KZME::VideoTxStreamStatistics() : it->second;
}

TEST_P(VideoLoopTest, CounterPicturesCrossTheLoop) {
  build(GetParam());
  ASSERT_TRUE(_recv->start());
  ASSERT_TRUE(_send->start());
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return _service.requests.load() > 0; }))
      << "the send chain never asked for the camera";

  // The frames put in over five seconds after the first picture.
  const looptest::CounterRun run = looptest::runCamera(*_camera, _render, 0, 5000);
  ASSERT_TRUE(run.drewAny) << "nothing drawn";
  // A bound on the first picture that a starved sanitizer build still meets
  // (its encoder dropped two frames in three on two busy cores and drew
  // the first after 2.9 s): it catches a first key frame that never comes
  // until a later request, not a slow machine.
  EXPECT_LE(run.firstMs, kFirstPictureBoundMs) << "first picture late";
  EXPECT_TRUE(run.whole) << "a picture not 640x360 or unreadable";
  EXPECT_TRUE(run.ordered) << "counters went back";
  const std::vector<uint64_t>& latencies = run.latenciesMs;
  const uint64_t p50 = latencies.empty() ? 0 : latencies[latencies.size() / 2];
  const uint64_t p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
  std::printf("[ %s ] drawn %zu of %u frames sent in 5 s (%.1f %%), first picture after %llu ms, "
              "glass to glass p50 %llu ms p99 %llu ms\n",
              GetParam().name, latencies.size(), run.sentInWindow, run.share * 100,
              static_cast<unsigned long long>(run.firstMs), static_cast<unsigned long long>(p50),
              static_cast<unsigned long long>(p99));
  EXPECT_GE(run.share, 0.8);

  // The encoder stage's input and process histories, as the codec load
  // check reads them.
  const KZME::VideoTxStreamStatistics s = sendStatistics(*_send);
  EXPECT_EQ(uint32_t(KZME::ProcessorStatistics::kProcessHistorySize), s.encoder.inputHistoryCount);
  EXPECT_EQ(uint32_t(KZME::ProcessorStatistics::kProcessHistorySize), s.encoder.processHistoryCount);

  // One drawn picture as a person would see it.
  const std::vector<uint8_t> picture = _render.last();
  ASSERT_EQ(size_t(kWidth) * kHeight * 3 / 2, picture.size());
  std::vector<uint8_t> bgra(size_t(kWidth) * kHeight * 4);
  const uint8_t* y = picture.data();
  const uint8_t* u = y + size_t(kWidth) * kHeight;
  const uint8_t* v = u + size_t(kWidth) * kHeight / 4;
  libyuv::I420ToARGB(y, kWidth, u, kWidth / 2, v, kWidth / 2, bgra.data(), kWidth * 4, kWidth, kHeight);
  KZPLAT::test::TempDir dir("videoloop");
  const std::string png = dir.file(std::string("loop_") + GetParam().name + ".png");
  ASSERT_TRUE(compat::writePng(png, bgra.data(), kWidth, kHeight, kWidth * 4));
  const std::string bytes = KZPLAT::test::readFile(png);
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(std::string("\x89PNG", 4), bytes.substr(0, 4));
  if (const char* keep = std::getenv("VESK_KEEP_LOOP_PNG")) {
    KZPLAT::test::runCommand("cp " + png + " " + keep);
  }
}

// The longest wait between two drawn pictures among those drawn from
// `fromMs` on, and whether one was drawn at or after `untilMs`.
uint64_t longestFreeze(const std::vector<Drawn>& drawn, uint64_t fromMs, uint64_t untilMs, bool* reached) {
  uint64_t longest = 0;
  uint64_t previous = fromMs;
  *reached = false;
  for (const Drawn& d : drawn) {
    if (d.atMs < fromMs || !d.readable) continue;
    longest = std::max(longest, d.atMs - previous);
    previous = d.atMs;
    if (d.atMs >= untilMs) {
      *reached = true;
      break;
    }
  }
  return longest;
}

TEST_P(VideoLoopTest, LossIsRepairedByRetransmissionAndKeyFrame) {
  build(GetParam(), true);
  ASSERT_TRUE(_recv->start());
  ASSERT_TRUE(_send->start());
  _camera->start();
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return _render.drawn().size() >= 15; }, std::chrono::seconds(10)));

  // One packet held back: asked for again, resent from the cache, and the
  // pictures go on without a long freeze.
  const uint64_t holdFromMs = KZPLAT::currentTimeMs();
  _relay->holdBackOnePacket();
  uint16_t heldOriSeq = 0;
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return _relay->heldBack(&heldOriSeq); }, std::chrono::seconds(5)));
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return _relay->heldBackCameAgain(); }, std::chrono::seconds(3)))
      << "packet " << heldOriSeq << " was not resent";
  EXPECT_GT(_heard.asks.load(), 0) << "no retransmission request reached the sender";
  uint64_t retransmitted = 0;
  _send->withSubChain(kSsrc, [&](KZVF::VideoSendSubProcChain* sub) {
    if (sub && sub->getSender()) retransmitted = sub->getSender()->getSendStatus().retransmittedPackets;
  });
  EXPECT_GT(retransmitted, 0u);
  bool holdOver = false;
  uint64_t holdFreeze = 0;
  EXPECT_TRUE(KZPLAT::test::waitUntil(
      [&] {
        holdFreeze = longestFreeze(_render.drawn(), holdFromMs, holdFromMs + 2000, &holdOver);
        return holdOver;
      },
      std::chrono::seconds(5)))
      << "pictures stopped after the held-back packet";
  EXPECT_LE(holdFreeze, 1000u) << "picture frozen after the held-back packet";

  // A frame lost for good: the receiver asks for a key frame, the sender's
  // encoder makes one and frames captured after the loss are drawn soon.
  const uint64_t keyFramesBefore = sendStatistics(*_send).encoder.idrCount;
  const int firsBefore = _heard.firs.load();
  _relay->dropOneFrame();
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return _relay->frameDroppedAtMs() != 0; }, std::chrono::seconds(5)));
  const uint64_t droppedAt = _relay->frameDroppedAtMs();
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return _heard.firs.load() > firsBefore; }, std::chrono::seconds(3)))
      << "no key-frame request reached the sender";
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return sendStatistics(*_send).encoder.idrCount > keyFramesBefore; },
                                      std::chrono::seconds(3)))
      << "no key frame followed";
  auto resumedAt = [&]() -> uint64_t {
    for (const Drawn& d : _render.drawn()) {
      if (d.readable && d.atMs > droppedAt && _camera->sentAt(d.counter) > droppedAt) return d.atMs;
    }
    return 0;
  };
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return resumedAt() != 0; }, std::chrono::seconds(3)))
      << "no picture captured after the loss was drawn";
  const uint64_t resumed = resumedAt();
  EXPECT_LE(resumed - droppedAt, 2000u) << "counters resumed late";
  _camera->stop();
  std::printf("[ %s ] held-back packet: longest freeze %llu ms; lost frame: pictures resumed after %llu ms\n",
              GetParam().name, static_cast<unsigned long long>(holdFreeze),
              static_cast<unsigned long long>(resumed - droppedAt));

  // Readable counters never go back, loss or not.
  uint32_t previous = 0;
  bool havePrevious = false;
  for (const Drawn& d : _render.drawn()) {
    EXPECT_TRUE(d.sized);
    if (!d.readable) continue;
    if (havePrevious) {
      EXPECT_GT(d.counter, previous);
    }
    previous = d.counter;
    havePrevious = true;
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoLoopTest,
                         ::testing::Values(Codec{"H265", 265, 96, 98}, Codec{"H264", 264, 105, 105}),
                         [](const ::testing::TestParamInfo<Codec>& info) { return std::string(info.param.name); });

}  // namespace video_loop_test

namespace video_loop_test {

constexpr int kPrivateChannel = 57;

class OnExit {
 public:
  explicit OnExit(std::function<void()> run) : _run(std::move(run)) {}
  ~OnExit() { _run(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> _run;
};

// The same pictures over the private transport, enciphered: the sub-chain's
// private sender hands its packets to the process's network processor,
// whose socket sends to itself, and the receive chain's private receiver
// takes them from there by channel.
TEST_P(VideoLoopTest, CounterPicturesCrossThePrivateTransport) {
  _adjust = [](KZME::VideoSendParam* s, KZME::VideoRecvParam* r) {
    s->flags = KZVF::kVideoSendFlagPrivate | KZVF::kVideoSendFlagEncoder | KZVF::kVideoSendFlagResampler;
    r->flags = KZVF::VideoRecvProcChain::kFlagPrivateReceive | KZVF::VideoRecvProcChain::kFlagFaceReceive |
               KZVF::VideoRecvProcChain::kFlagJitter | KZVF::VideoRecvProcChain::kFlagDecode |
               KZVF::VideoRecvProcChain::kFlagOutput;
    looptest::configurePrivateLoop(&s->basic, &r->basic, uint16_t(r->basic.localPort), kPrivateChannel);
  };
  build(GetParam());
  ASSERT_TRUE(_recv->start());
  ASSERT_TRUE(_send->start());
  // The transport's pace, as the service sets it; the process-wide pacer it
  // also sets goes back to off once the sender has gone.
  const OnExit paceOff([this] {
    _camera.reset();
    _recvCallbacks.forwardTo(nullptr);
    if (_send) _send->stop();
    _send.reset();
    KZNW::BitrateControl::resetForTest();
  });
  KZME::VideoSendParamEx rate;
  rate.kind = 1;
  rate.value = 4000000;
  ASSERT_TRUE(_send->updateEx(rate));

  const looptest::CounterRun run = looptest::runCamera(*_camera, _render, 0, 5000);
  // Where the pictures that were not drawn went: encoded or not, lost on
  // the socket and repaired or given up, dropped by pacing, or dropped by
  // a receive stage as late or broken.
  const std::string where = privateLoopCounters();
  std::printf("[ %s private ] drawn %.1f %% of %u frames sent in 5 s, first picture after %llu ms\n%s\n",
              GetParam().name, run.share * 100, run.sentInWindow, static_cast<unsigned long long>(run.firstMs),
              where.c_str());
  EXPECT_TRUE(run.whole) << "a picture not 640x360 or unreadable";
  EXPECT_TRUE(run.ordered) << "counters went back";
  EXPECT_LE(run.firstMs, kFirstPictureBoundMs) << "first picture late\n" << where;
  // Pictures keep crossing; how many of 30 a second a sanitizer build keeps
  // up with beside other test processes is no property of the transport
  // (the H.265 run drew 47-61 % in a parallel CI run, 98-100 % alone and
  // beside busy loops).
  EXPECT_GE(run.share, 0.3) << where;
  bool enciphered = false;
  _send->withSubChain(kSsrc, [&](KZVF::VideoSendSubProcChain* sub) {
    if (sub && sub->getSender()) enciphered = sub->getSender()->getSendStatus().encryptionOn;
  });
  EXPECT_TRUE(enciphered);
}

constexpr int kAiRecordPayloadType = 35;

// The RTP loop as tshark reads it off the wire: RTP of the stream's payload
// type with an unbroken run of sequence numbers, at no more than the
// pacer's rate (the stream's configured bit rate) over any 3 s window after
// the first second.
TEST_P(VideoLoopTest, WireRateStaysWithinThePacer) {
  ASSERT_FALSE(KZPLAT::test::commandOutput("command -v tshark").empty()) << "tshark is not installed";
  ASSERT_EQ(::geteuid(), 0u) << "capturing on lo needs root";
  uint16_t recvPort = 0;
  uint16_t sendPort = 0;
  uint32_t pacedBps = 0;
  _adjust = [&](KZME::VideoSendParam* s, KZME::VideoRecvParam* r) {
    recvPort = uint16_t(r->basic.localPort);
    sendPort = uint16_t(s->basic.localPort);
    s->sendControl.changed = 1;
    // Below what this picture takes at the loop's usual rate, so that the
    // rate is held down rather than never reached.
    s->streams.front().layers.front().bitrate = 120000;
    pacedBps = s->streams.front().getTotalBitrate();
  };
  {
    KZPLAT::LogCapture logs;
    build(GetParam());
    ASSERT_GT(pacedBps, 0u);
    EXPECT_TRUE(logs.waitFor("PktSendProc set bw=" + std::to_string(pacedBps), 5000)) << "the pacer has no rate";
  }
  KZPLAT::test::TempDir dir("videowire");
  looptest::RtpCapture tshark(dir, recvPort);
  ASSERT_TRUE(tshark.started());
  ASSERT_TRUE(_recv->start());
  ASSERT_TRUE(_send->start());
  const looptest::CounterRun run = looptest::runCamera(*_camera, _render, 0, 4500);
  std::printf("[ %s ] drawn %.1f %% at the lower rate\n", GetParam().name, run.share * 100);
  EXPECT_TRUE(run.whole && run.ordered);
  std::vector<looptest::RtpCapture::Packet> packets = tshark.finish();
  // The sender's keepalives (all zero, no RTP header) share the port;
  // whether one falls inside the capture depends on when it started. The
  // capture sees every datagram to the port, also another test program's
  // that runs beside this one and sends to a port it once had: only the
  // sender's own count.
  packets.erase(std::remove_if(packets.begin(), packets.end(),
                               [&](const looptest::RtpCapture::Packet& p) {
                                 return p.srcPort != sendPort ||
                                        (!p.payload.empty() && p.payload.find_first_not_of('0') == std::string::npos);
                               }),
                packets.end());

  ASSERT_GT(packets.size(), 100u);
  const int wireType = GetParam().wireType;
  size_t gaps = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(packets[i].version, 2) << "not dissected as RTP";
    // A frame's AI record (the faces found in it) travels as a packet of its
    // own type in the stream's numbering.
    if (packets[i].payloadType != kAiRecordPayloadType) {
      EXPECT_EQ(packets[i].payloadType, wireType);
    }
    if (i > 0 && ((packets[i - 1].seq + 1) & 0xFFFF) != packets[i].seq) ++gaps;
  }
  EXPECT_EQ(gaps, 0u) << "sequence numbers not continuous";

  const double lastSec = packets.back().timeSec;
  ASSERT_GE(lastSec, 4.0) << "the stream ran too briefly to measure";
  for (double from = 1.0; from + 3.0 <= lastSec + 1e-9; from += 3.0) {
    uint64_t bytes = 0;
    for (const auto& p : packets) {
      if (p.timeSec >= from && p.timeSec < from + 3.0) bytes += uint64_t(p.bytes);
    }
    const double bps = double(bytes) * 8 / 3.0;
    std::printf("[ %s ] wire %.0f kbit/s over %.0f-%.0f s, pacer %u kbit/s\n", GetParam().name, bps / 1000, from,
                from + 3, pacedBps / 1000);
    EXPECT_LE(bps, 1.25 * pacedBps) << "window from " << from << " s";
    EXPECT_GE(bps, 0.4 * pacedBps) << "window from " << from << " s";
  }
}

}  // namespace video_loop_test
