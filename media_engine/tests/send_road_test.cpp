// The whole send road on loopback: packet send stage, FEC send stage with
// the library's encoder and send socket stage, into a receive stage with the
// same keys: the frames that come out equal the frames that went in, with
// FEC groups, with each protection mode, and with both together; and with
// the network simulator dropping datagrams, FEC and the retransmission cache
// restore what was lost.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/FECSendProcessor.h"
#include "media_engine/src/Network/NetSimulator.h"
#include "media_engine/src/Network/PacketReceiveProcessor.h"
#include "media_engine/src/Network/PacketSendProcessor.h"
#include "media_engine/src/Network/SendSocketProcessor.h"
#include "media_engine/tests/ReceiveStageTestSupport.h"

namespace {

using namespace KZNW;
using rtptest::Bytes;

// A key frame and delta frames of a few packets each, bytes counting up.
std::vector<Bytes> roadFrames(size_t count) {
  std::vector<Bytes> frames;
  for (size_t i = 0; i < count; ++i) {
    Bytes frame = {0, 0, 0, 1, static_cast<uint8_t>(i == 0 ? 0x65 : 0x41)};
    const size_t size = 1500 + 700 * (i % 4);
    for (size_t k = 0; k < size; ++k) frame.push_back(static_cast<uint8_t>(0x10 + (k + i) % 200));
    frames.push_back(frame);
  }
  return frames;
}

struct RoadOptions {
  int payloadType = 109;
  KZME::EncryptionMode mode = 0;
  uint16_t fecNum = 0;
  // Receiver's retransmission requests answered from the sender's cache.
  bool retransmit = false;
};

// The receive stage's retransmission requests go to the sender, as the
// chains' RTCP feedback would carry them.
struct RetransmitWiring : rxtest::RecordingChainCallback {
  PacketSendProcessor* sender = nullptr;
  void onRequestRetrans(uint32_t ssrc, const std::vector<uint16_t>& seqs) override {
    rxtest::RecordingChainCallback::onRequestRetrans(ssrc, seqs);
    if (sender != nullptr) sender->rtpRetransmit(seqs);
  }
};

// Send road and receive stage on loopback ports, started; stopped and
// unlinked when it goes.
class SendRoad {
 public:
  explicit SendRoad(const RoadOptions& o)
      : _options(o),
        _receiver("road_rx", receiveParam(o), 1, false),
        _rtp("road_rtp", sendParam(o), 1),
        _fec("road_fec", o.payloadType),
        _socket("road_socket", nullptr) {
    const Bytes key(32, 0x3C), auth(20, 0x5D);
    const uint16_t receivePort = KZPLAT::test::freeUdpPort();
    chain.sender = o.retransmit ? &_rtp : nullptr;
    _receiver.setCallback(&chain);
    _receiver.addDownstream(&frames);
    _receiver.bindAddress("127.0.0.1", receivePort, 0, true);
    _receiver.setSRTPMode(o.mode, key, auth);
    _receiver.start();

    KZME::FECSendProcessorParam fecParam;
    fecParam.fecNum = o.fecNum;
    fecParam.fecOnRetrans = 0;
    fecParam.payloadType = o.payloadType;
    _fec.update(&fecParam);
    KZME::BasicParam basic;
    basic.localIp = "127.0.0.1";
    basic.localPort = KZPLAT::test::freeUdpPort();
    basic.remoteIp = "127.0.0.1";
    basic.remotePort = receivePort;
    basic.cidEnable = false;
    basic.enableNat = false;
    basic.socketOption = true;
    _socket.update(nullptr, &basic);
    _rtp.setSRTPMode(o.mode, key, auth);
    _rtp.addDownstream(&_fec);
    _fec.addDownstream(&_socket);
    _fec.start();
    _rtp.start();
  }
  ~SendRoad() {
    _rtp.stop();
    _fec.stop();
    _receiver.stop();
    _rtp.removeDownstream(&_fec);
    _fec.removeDownstream(&_socket);
    _receiver.removeDownstream(&frames);
  }

  void send(const Bytes& frame, size_t index) {
    KZME::SamplePtr sample = KZME::createVideoSample(static_cast<uint32_t>(frame.size()) + 1);
    sample->writeData(frame.data(), static_cast<uint32_t>(frame.size()));
    auto* param = sample->getParam<KZME::VideoSampleParam>();
    param->type = _options.payloadType;
    param->fmt = KZME::kPixelFormatH264;
    param->pts_ms = 1000 + 40 * index;
    param->isKeyFrame = index == 0 ? 1 : 0;
    _rtp.putData(sample, "enc");
  }

  // Sends the frames and checks that the first `checked` come out unchanged.
  void expectFramesThrough(const std::vector<Bytes>& sent, size_t checked) {
    for (size_t i = 0; i < sent.size(); ++i) send(sent[i], i);
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return frames.count() >= checked; }, std::chrono::seconds(20)))
        << frames.count() << " frames";
    const auto received = frames.samples();
    for (size_t i = 0; i < checked; ++i) EXPECT_EQ(sent[i], rtptest::sampleBytes(received[i])) << i;
  }

  PacketReceiveSessionStatus receiveStatus() {
    std::vector<PacketReceiveSessionStatus> status;
    _receiver.getStatus(&status);
    return status.empty() ? PacketReceiveSessionStatus() : status.front();
  }
  PacketSendStatus sendStatus() { return _rtp.getSendStatus(); }

  RetransmitWiring chain;
  rxtest::SampleCollector frames;

 private:
  static std::unique_ptr<KZME::RtpReceiveProcessorParam> receiveParam(const RoadOptions& o) {
    auto param = std::make_unique<KZME::RtpReceiveProcessorParam>();
    param->remotePayloadType = o.payloadType;
    param->localPayloadType = -1;
    param->cidEnable = false;
    param->retransEnable = o.retransmit ? 1 : 0;
    return param;
  }
  static std::unique_ptr<KZME::RtpSendProcessorParam> sendParam(const RoadOptions& o) {
    auto param = std::make_unique<KZME::RtpSendProcessorParam>();
    param->ssrc = 0x7007;
    param->localPayloadType = static_cast<uint16_t>(o.payloadType);
    param->sendPayloadType = static_cast<uint16_t>(o.payloadType);
    param->retransmitEnabled = o.retransmit ? 1 : 0;
    return param;
  }

  const RoadOptions _options;
  PacketReceiveProcessor _receiver;
  PacketSendProcessor _rtp;
  FECSendProcessor _fec;
  SendSocketProcessor _socket;
};

TEST(SendRoadTest, FramesOutEqualFramesInThroughFecAndProtection) {
  struct Case {
    int payloadType;
    KZME::EncryptionMode mode;
    uint16_t fecNum;
  };
  // Modes 1 and 2 pad many packets, which FEC leaves out of its groups.
  for (const Case& c : {Case{109, 0, 2}, Case{106, 0, 2}, Case{109, 1, 0}, Case{106, 2, 0}, Case{109, 4, 0},
                        Case{109, 1, 2}, Case{106, 2, 2}, Case{106, 4, 2}}) {
    SCOPED_TRACE(std::to_string(c.payloadType) + " mode " + std::to_string(c.mode) + " fec " +
                 std::to_string(c.fecNum));
    RoadOptions options;
    options.payloadType = c.payloadType;
    options.mode = c.mode;
    options.fecNum = c.fecNum;
    SendRoad road(options);
    const std::vector<Bytes> sent = roadFrames(20);
    road.expectFramesThrough(sent, sent.size());
    EXPECT_EQ(sent.size(), road.frames.count());
  }
}

// Keeps the process's receive-side simulator dropping datagrams while it lives.
class SimulatedLoss {
 public:
  SimulatedLoss(int32_t mode, uint32_t rate) {
    NetSimulator::receiveSide().setMode(true);
    NetSimulator::receiveSide().configure(mode, rate, 0, 0, 0);
  }
  ~SimulatedLoss() {
    NetSimulator::receiveSide().configure(0, 0, 0, 0, 0);
    NetSimulator::receiveSide().setMode(false);
  }
};

TEST(SendRoadTest, LostDatagramsAreRestoredByFecAndFromTheRetransmissionCache) {
  struct Case {
    const char* name;
    int32_t lossMode;
    uint32_t lossRate;
    uint16_t fecNum;
    bool retransmit;
  };
  // Evenly spread losses stay within what two redundancy packets rebuild;
  // three datagrams in a row (in every hundred) are more than one redundancy
  // packet rebuilds and need the cache.
  for (const Case& c : {Case{"FEC alone", 2, 8, 2, false}, Case{"FEC and retransmission", 3, 3, 1, true}}) {
    SCOPED_TRACE(c.name);
    SimulatedLoss loss(c.lossMode, c.lossRate);
    RoadOptions options;
    options.payloadType = 106;
    options.fecNum = c.fecNum;
    options.retransmit = c.retransmit;
    SendRoad road(options);
    // The frames after the checked ones show the receiver any loss at the end.
    const std::vector<Bytes> sent = roadFrames(40);
    road.expectFramesThrough(sent, 32);
    const PacketReceiveSessionStatus received = road.receiveStatus();
    EXPECT_GT(received.fecCounters[1], 0u);  // datagrams lost
    if (c.retransmit) {
      EXPECT_GT(road.sendStatus().retransmittedPackets, 0u);
    } else {
      EXPECT_EQ(0u, road.sendStatus().retransmittedPackets);
    }
  }
}

}  // namespace
