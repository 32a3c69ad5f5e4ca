// The whole send road on loopback: packet send stage, FEC send stage with
// the library's encoder and send socket stage, into a receive stage with the
// same keys: the frames that come out equal the frames that went in, with
// FEC groups or with each protection mode.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/FECSendProcessor.h"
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

TEST(SendRoadTest, FramesOutEqualFramesInThroughFecAndProtection) {
  struct Case {
    int payloadType;
    KZME::EncryptionMode mode;
    uint16_t fecNum;
  };
  for (const Case& c : {Case{109, 0, 2}, Case{106, 0, 2}, Case{109, 1, 0}, Case{106, 2, 0}, Case{109, 4, 0},
                        Case{109, 1, 2}, Case{106, 2, 2}, Case{106, 4, 2}}) {
    SCOPED_TRACE(std::to_string(c.payloadType) + " mode " + std::to_string(c.mode) + " fec " +
                 std::to_string(c.fecNum));
    const Bytes key(32, 0x3C), auth(20, 0x5D);
    const uint16_t receivePort = KZPLAT::test::freeUdpPort();

    auto receiveParam = std::make_unique<KZME::RtpReceiveProcessorParam>();
    receiveParam->remotePayloadType = c.payloadType;
    receiveParam->localPayloadType = -1;
    receiveParam->cidEnable = false;
    rxtest::RecordingChainCallback chain;
    rxtest::SampleCollector frames;
    PacketReceiveProcessor receiver("road_rx", std::move(receiveParam), 1, false);
    receiver.setCallback(&chain);
    receiver.addDownstream(&frames);
    receiver.bindAddress("127.0.0.1", receivePort, 0, true);
    receiver.setSRTPMode(c.mode, key, auth);
    receiver.start();

    auto sendParam = std::make_unique<KZME::RtpSendProcessorParam>();
    sendParam->ssrc = 0x7007;
    sendParam->localPayloadType = static_cast<uint16_t>(c.payloadType);
    sendParam->sendPayloadType = static_cast<uint16_t>(c.payloadType);
    PacketSendProcessor rtp("road_rtp", std::move(sendParam), 1);
    FECSendProcessor fec("road_fec", c.payloadType);
    SendSocketProcessor socket("road_socket", nullptr);
    KZME::FECSendProcessorParam fecParam;
    fecParam.fecNum = c.fecNum;
    fecParam.fecOnRetrans = 0;
    fecParam.payloadType = c.payloadType;
    fec.update(&fecParam);
    KZME::BasicParam basic;
    basic.localIp = "127.0.0.1";
    basic.localPort = KZPLAT::test::freeUdpPort();
    basic.remoteIp = "127.0.0.1";
    basic.remotePort = receivePort;
    basic.cidEnable = false;
    basic.enableNat = false;
    basic.socketOption = true;
    socket.update(nullptr, &basic);
    rtp.setSRTPMode(c.mode, key, auth);
    rtp.addDownstream(&fec);
    fec.addDownstream(&socket);
    fec.start();
    rtp.start();

    const std::vector<Bytes> sent = roadFrames(20);
    for (size_t i = 0; i < sent.size(); ++i) {
      KZME::SamplePtr frame = KZME::createVideoSample(static_cast<uint32_t>(sent[i].size()) + 1);
      frame->writeData(sent[i].data(), static_cast<uint32_t>(sent[i].size()));
      auto* param = frame->getParam<KZME::VideoSampleParam>();
      param->type = c.payloadType;
      param->fmt = KZME::kPixelFormatH264;
      param->pts_ms = 1000 + 40 * i;
      param->isKeyFrame = i == 0 ? 1 : 0;
      rtp.putData(frame, "enc");
    }
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return frames.count() >= sent.size(); }))
        << frames.count() << " frames";
    const auto received = frames.samples();
    ASSERT_EQ(sent.size(), received.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], rtptest::sampleBytes(received[i])) << i;

    rtp.stop();
    fec.stop();
    receiver.stop();
    rtp.removeDownstream(&fec);
    fec.removeDownstream(&socket);
    receiver.removeDownstream(&frames);
  }
}

}  // namespace
