// The private media path end to end: send stage → network processor →
// loopback UDP → network processor → receive stage, enciphered. An x264
// clip arrives frame for frame and decodes; a loss makes the receiver ask
// for a key frame and wait for it; audio packets bring their redundant
// frames.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kzplat/src/RTCSocket.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/NetSimulator.h"
#include "media_engine/src/Network/PacketPacker.h"
#include "media_engine/src/Transport/KZNetworkProcessor.h"
#include "media_engine/src/Transport/KZPacketRecvProcessor.h"
#include "media_engine/src/Transport/KZPacketSendProcessor.h"
#include "media_engine/tests/H264ClipSupport.h"
#include "media_engine/tests/PrivateLoopbackTestSupport.h"
#include "media_engine/tests/ReceiveStageTestSupport.h"

namespace private_end_to_end_test {

using namespace KZNW;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kVideoChannel = 31;
constexpr uint16_t kAudioChannel = 32;
constexpr uint32_t kVideoSsrc = 0x7101;
constexpr uint32_t kAudioSsrc = 0x7102;

using ClipFrame = KZME::test::H264AccessUnit;

// An x264 clip of `frames` pictures of `size` ("WxH") with a key frame every
// `gop`; empty when ffmpeg cannot make it.
std::vector<ClipFrame> x264Clip(const std::string& size, int frames, int gop) {
  return KZME::test::makeTestPatternClip(size, "-frames:v " + std::to_string(frames) + " -g " + std::to_string(gop) +
                                                   " -keyint_min " + std::to_string(gop) + " -sc_threshold 0");
}

KZPktPtr videoSample(const ClipFrame& frame, uint64_t pts) {
  KZPktPtr sample = KZME::createVideoSample(uint32_t(frame.bytes.size()) + 16);
  sample->writeData(frame.bytes.data(), uint32_t(frame.bytes.size()));
  auto* param = sample->getParam<KZME::VideoSampleParam>();
  param->fmt = KZME::kPixelFormatH264;
  param->isKeyFrame = frame.key ? 1 : 0;
  param->frameType = 0;
  param->pts_ms = pts;
  return sample;
}

// Audio frame i: a primary of 20 + i bytes, all 2i, then a secondary of
// 8 + i bytes, all 2i + 1.
Bytes audioPrimary(uint16_t i) { return Bytes(20 + i, uint8_t(2 * i)); }
Bytes audioSecondary(uint16_t i) { return Bytes(8 + i, uint8_t(2 * i + 1)); }

KZPktPtr audioSample(uint16_t i) {
  Bytes bytes = audioPrimary(i);
  const Bytes secondary = audioSecondary(i);
  bytes.insert(bytes.end(), secondary.begin(), secondary.end());
  KZPktPtr frame = KZME::createAudioSample(uint32_t(bytes.size()) + 16);
  frame->writeData(bytes.data(), uint32_t(bytes.size()));
  auto* param = frame->getParam<KZME::AudioSampleParam>();
  param->oriSeq = i;
  param->primaryLength = uint32_t(audioPrimary(i).size());
  param->secondaryLength = uint32_t(secondary.size());
  param->secondaryOffset = uint32_t(audioPrimary(i).size());
  param->pts_ms = 5000 + 20 * i;
  return frame;
}

Bytes bytesOf(const KZME::SamplePtr& s) { return Bytes(s->getData(), s->getData() + s->getUsedSize()); }

struct KeyFrameRequests : IKZPacketRecvProcessorCallback {
  void onReceiveNotify(uint32_t, uint32_t) override {}
  void onRequestIDR(uint32_t ssrc) override {
    std::lock_guard<std::mutex> l(lock);
    ssrcs.push_back(ssrc);
  }
  size_t count() {
    std::lock_guard<std::mutex> l(lock);
    return ssrcs.size();
  }
  uint32_t first() {
    std::lock_guard<std::mutex> l(lock);
    return ssrcs.empty() ? 0 : ssrcs[0];
  }
  std::mutex lock;
  std::vector<uint32_t> ssrcs;
};

// Processor A sends, B receives; with `lossy`, B's socket sits behind the
// receive-side network simulator (A's socket is made before it is on).
class KZPrivateEndToEndTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (sender) {
      sender->stop();
      sender->removeDownstream(a.get());
    }
    if (receiver) {
      b->unRegisterReceiver(receiver.get(), receiver->getRtpDataType(), receiver->getChannelId());
      receiver->stop();
    }
    sender.reset();
    receiver.reset();
    a.reset();
    b.reset();
    if (simulatorOn) {
      NetSimulator::receiveSide().configure(0, 0, 0, 0, 0);
      NetSimulator::receiveSide().setMode(false);
    }
  }

  void connect(bool lossy) {
    portA = KZPLAT::test::freeUdpPort();
    portB = KZPLAT::test::freeUdpPort();
    ASSERT_NE(portA, portB);
    a = std::make_unique<KZNetworkProcessor>();
    a->start();
    a->update(kzloopback::loopbackParam(portA, portB));
    ASSERT_NE(nullptr, a->getSocketThread()->getSocket());
    if (lossy) {
      NetSimulator::receiveSide().configure(0, 0, 0, 0, 0);
      NetSimulator::receiveSide().setMode(true);
      simulatorOn = true;
    }
    b = std::make_unique<KZNetworkProcessor>();
    b->start();
    b->update(kzloopback::loopbackParam(portB, portA));
    for (KZNetworkProcessor* p : {a.get(), b.get()}) {
      p->setBitrate(kNetworkStreamVideo, 8000000);
      p->setBitrate(kNetworkStreamAudio, 256000);
    }
  }

  // A send stage into A and a receive stage out of B for one stream, both
  // enciphering with one AES-256 key.
  void stream(uint16_t payloadType, uint16_t channel, uint32_t ssrc, uint8_t redundancyLevels = 0) {
    KZME::BasicParam basic;
    basic.encryptionMode = 2;
    basic.encryptionKey = Bytes(32, 0x6B);
    auto sendParam = std::make_unique<KZME::RtpSendProcessorParam>();
    sendParam->ssrc = ssrc;
    sendParam->cid = channel;
    sendParam->localPayloadType = payloadType;
    sendParam->sendPayloadType = payloadType;
    sendParam->redundancyLevel = redundancyLevels;
    sendParam->packetDuration = 20;
    sendParam->withSecondary = 1;
    sendParam->redundancySpacing = 0;
    const KZME::RtpSendProcessorParam update = *sendParam;
    sender = std::make_unique<KZPacketSendProcessor>("e2e_kzRtpT", std::move(sendParam), 1);
    sender->update(&update, &basic);
    sender->addDownstream(a.get());
    sender->start();

    auto recvParam = std::make_unique<KZME::RtpReceiveProcessorParam>();
    recvParam->localPayloadType = payloadType;
    recvParam->localChannelId = channel;
    recvParam->sessionId = 9;
    receiver = std::make_unique<KZPacketRecvProcessor>("e2e_vKzRtpX", std::move(recvParam), &requests);
    sink.attachTo(receiver.get());
    receiver->setSRTPMode(2, basic.encryptionKey, {});
    receiver->setSSRC(ssrc);
    receiver->start();
    b->registerReceiver(receiver.get(), receiver->getRtpDataType(), receiver->getChannelId());
  }

  bool framesArrive(size_t n) {
    return KZPLAT::test::waitUntil([&] { return sink.count() >= n; });
  }

  uint16_t portA = 0;
  uint16_t portB = 0;
  std::unique_ptr<KZNetworkProcessor> a;
  std::unique_ptr<KZNetworkProcessor> b;
  KeyFrameRequests requests;
  rxtest::SampleCollector sink;
  std::unique_ptr<KZPacketSendProcessor> sender;
  std::unique_ptr<KZPacketRecvProcessor> receiver;
  bool simulatorOn = false;
};

TEST_F(KZPrivateEndToEndTest, X264ClipArrivesFrameForFrameAndDecodes) {
  KZPLAT::test::TempDir dir("kze2e");
  ASSERT_TRUE(dir.ok());
  const std::vector<ClipFrame> clip = x264Clip("320x240", 30, 10);
  ASSERT_EQ(30u, clip.size()) << "ffmpeg with libx264 is needed";
  ASSERT_TRUE(clip[0].key && clip[10].key && !clip[1].key);
  connect(false);
  stream(106, kVideoChannel, kVideoSsrc);
  ASSERT_EQ(kPayloadVideo, receiver->getRtpDataType());
  for (size_t i = 0; i < clip.size(); ++i) sender->putData(videoSample(clip[i], 1000 + 33 * i), "enc");

  ASSERT_TRUE(framesArrive(clip.size())) << sink.count();
  const std::vector<KZME::SamplePtr> frames = sink.samples();
  ASSERT_EQ(clip.size(), frames.size());
  Bytes received;
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clip[i].bytes, bytesOf(frames[i]));
    received.insert(received.end(), frames[i]->getData(), frames[i]->getData() + frames[i]->getUsedSize());
  }
  EXPECT_EQ(0u, requests.count());

  const std::string path = dir.file("received.h264");
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(received.data()), std::streamsize(received.size()));
  }
  const std::string decoded = KZPLAT::test::commandOutput(
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames,width,height "
      "-of csv=p=0 " +
      path + " 2>&1");
  EXPECT_EQ("320,240,30\n", decoded);
}

TEST_F(KZPrivateEndToEndTest, LostFramesRequestAKeyFrameAndFramesResumeAtIt) {
  const std::vector<ClipFrame> clip = x264Clip("640x480", 30, 20);
  ASSERT_EQ(30u, clip.size()) << "ffmpeg with libx264 is needed";
  ASSERT_TRUE(clip[0].key && clip[20].key);
  connect(true);
  stream(106, kVideoChannel, kVideoSsrc);
  ASSERT_EQ(NetSimulator::receiveSide().getSocket(), b->getSocketThread()->getSocket());
  auto send = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) sender->putData(videoSample(clip[i], 1000 + 33 * i), "enc");
  };

  send(0, 5);
  ASSERT_TRUE(framesArrive(5)) << sink.count();

  // Nine datagrams in ten are lost from here on, the transport's own
  // retransmissions too, once 20 datagrams of no channel of ours have taken
  // the loss pattern's free start.
  NetSimulator::receiveSide().configure(LossPattern::kModeRandom, 90, 0, 0, 0);
  uint16_t peerPort = 0;
  const int peer = KZPLAT::test::bindLoopback(SOCK_DGRAM, &peerPort);
  ASSERT_GE(peer, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(portB);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 20; ++i) {
    Bytes datagram = {0x80, 127, 0, uint8_t(i), 1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t trailer[4];
    KZPLAT::RTCSocket::writeMultiplexTrailer(datagram.data(), uint32_t(datagram.size()), 99, trailer);
    datagram.insert(datagram.end(), trailer, trailer + 4);
    ASSERT_EQ(ssize_t(datagram.size()),
              ::sendto(peer, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
  }
  ::close(peer);
  // What passes of the rest of the group cannot be decoded without what was
  // lost: the receiver asks for a key frame instead of passing it on.
  send(5, 20);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return requests.count() > 0; })) << sink.count();
  NetSimulator::receiveSide().configure(0, 0, 0, 0, 0);
  EXPECT_EQ(kVideoSsrc, requests.first());
  send(20, 30);
  ASSERT_TRUE(framesArrive(15)) << sink.count();

  const std::vector<KZME::SamplePtr> frames = sink.samples();
  ASSERT_EQ(15u, frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clip[i < 5 ? i : i + 15].bytes, bytesOf(frames[i]));
  }
}

TEST_F(KZPrivateEndToEndTest, AudioBlocksArriveWithTheirRedundantFrames) {
  connect(false);
  stream(99, kAudioChannel, kAudioSsrc, 1);
  ASSERT_EQ(kPayloadAudio, receiver->getRtpDataType());
  constexpr uint16_t kFrames = 8;
  for (uint16_t i = 0; i < kFrames; ++i) sender->putData(audioSample(i), "enc");

  // Packet i holds frame i's primary and secondary encodings and, from the
  // second on, frame i - 1's secondary as the redundant block: the receiver
  // gives each block as a frame, the primary last.
  const size_t expected = kFrames * 2 + (kFrames - 1);
  ASSERT_TRUE(framesArrive(expected)) << sink.count();
  const std::vector<KZME::SamplePtr> frames = sink.samples();
  ASSERT_EQ(expected, frames.size());
  std::vector<int> primaries;
  std::vector<std::pair<int, int>> copies;  // (packet, frame)
  for (const KZME::SamplePtr& frame : frames) {
    const auto* param = frame->getParam<KZME::AudioSampleParam>();
    ASSERT_NE(nullptr, param);
    SCOPED_TRACE(param->oriSeq);
    EXPECT_EQ(kAudioSsrc, param->ssrc);
    if (param->isRdt) {
      EXPECT_EQ(audioSecondary(param->oriSeq), bytesOf(frame));
      copies.emplace_back(param->seqAux, param->oriSeq);
    } else {
      EXPECT_EQ(audioPrimary(param->oriSeq), bytesOf(frame));
      EXPECT_EQ(param->oriSeq < 1 ? 0 : 1, param->auxIndex);
      primaries.push_back(param->oriSeq);
    }
  }
  std::vector<int> expectedPrimaries;
  std::vector<std::pair<int, int>> expectedCopies;
  for (int i = 0; i < kFrames; ++i) {
    expectedPrimaries.push_back(i);
    expectedCopies.emplace_back(i, i);
    if (i >= 1) expectedCopies.emplace_back(i, i - 1);
  }
  EXPECT_EQ(expectedPrimaries, primaries);
  EXPECT_EQ(expectedCopies, copies);
}

}  // namespace private_end_to_end_test
