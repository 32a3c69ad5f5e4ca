// Telephone events of an audio stream on the private transport: the send
// stage makes each event one packet of payload type 119 (marker from the
// probe flag, payload enciphered whole when the call is), and the receive
// stage hands it on raw to a chain that reads events, beside the audio.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/RtpReceiveProcessorParam.h"
#include "media_engine/src/Transport/KZPacketRecvProcessor.h"
#include "media_engine/src/Transport/KZPacketSendProcessor.h"
#include "media_engine/src/Transport/KZPktHeader.h"
#include "media_engine/tests/ReceiveStageTestSupport.h"

namespace private_telephone_event_test {

using namespace KZNW;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kEventSsrc = 0x6E01;
constexpr uint16_t kEventChannel = 12;

// Digit 5, end bit, volume 12, duration 800, as the DTMF generator writes it.
const Bytes kEventBytes = {5, 0x80 | 12, 0x03, 0x20};

KZME::SamplePtr eventSample(bool probe, uint64_t pts) {
  KZME::SamplePtr frame = KZME::createAudioSample(16);
  frame->writeData(kEventBytes.data(), uint32_t(kEventBytes.size()));
  auto* param = frame->getParam<KZME::AudioSampleParam>();
  param->type = 119;
  param->prob = probe;
  param->pts_ms = pts;
  return frame;
}

KZME::SamplePtr audioSample(uint16_t seq) {
  const Bytes data(30, 0x5A);
  KZME::SamplePtr frame = KZME::createAudioSample(40);
  frame->writeData(data.data(), uint32_t(data.size()));
  auto* param = frame->getParam<KZME::AudioSampleParam>();
  param->type = 99;
  param->oriSeq = seq;
  param->primaryLength = 30;
  param->pts_ms = 2000 + 20 * seq;
  return frame;
}

Bytes payloadOf(const KZPktPtr& packet) {
  const uint32_t v = kzPktGetPayloadOffset(packet);
  return Bytes(packet->getData() + v, packet->getData() + packet->getUsedSize());
}

// An audio send stage and receive stage of one stream, neither started
// (their steps run on the caller), with what each hands on collected.
struct EventPath {
  EventPath(int encryptionMode, bool receiverReadsEvents) {
    KZME::BasicParam basic;
    basic.encryptionMode = KZME::EncryptionMode(encryptionMode);
    basic.encryptionKey = Bytes(32, 0x6B);
    auto sendParam = std::make_unique<KZME::RtpSendProcessorParam>();
    sendParam->ssrc = kEventSsrc;
    sendParam->cid = kEventChannel;
    sendParam->localPayloadType = 99;
    sendParam->sendPayloadType = 99;
    sendParam->packetDuration = 20;
    const KZME::RtpSendProcessorParam update = *sendParam;
    sender = std::make_unique<KZPacketSendProcessor>("ev_aKzRtpT", std::move(sendParam), 0);
    sender->update(&update, &basic);
    wire.attachTo(sender.get());

    auto recvParam = std::make_unique<KZME::RtpReceiveProcessorParam>();
    recvParam->localPayloadType = 99;
    recvParam->localChannelId = kEventChannel;
    recvParam->sessionId = 4;
    recvParam->payloadHandling = !receiverReadsEvents;
    receiver = std::make_unique<KZPacketRecvProcessor>("ev_aKzRtpX", std::move(recvParam), nullptr);
    receiver->setSRTPMode(basic.encryptionMode, basic.encryptionKey, {});
    delivered.attachTo(receiver.get());
  }
  ~EventPath() {
    wire.detachFrom(sender.get());
    delivered.detachFrom(receiver.get());
  }

  // Every packet the sender put on the wire so far, through the receiver.
  void receiveAll() {
    for (const KZME::SamplePtr& packet : wire.samples()) receiver->onProcessData(packet, "net");
  }

  rxtest::SampleCollector wire;
  rxtest::SampleCollector delivered;
  std::unique_ptr<KZPacketSendProcessor> sender;
  std::unique_ptr<KZPacketRecvProcessor> receiver;
};

TEST(KZPrivateTelephoneEventTest, EventLeavesAsItsOwnPacketAndArrivesRaw) {
  struct Case {
    const char* name;
    int encryptionMode;
  };
  for (const Case& c : {Case{"clear", 0}, Case{"aes-256-ctr", 2}}) {
    SCOPED_TRACE(c.name);
    EventPath path(c.encryptionMode, true);
    ASSERT_TRUE(path.sender->onProcessData(eventSample(true, 7040), "dtmf"));
    ASSERT_TRUE(path.sender->onProcessData(eventSample(false, 7040), "dtmf"));

    const std::vector<KZME::SamplePtr> wire = path.wire.samples();
    ASSERT_EQ(2u, wire.size());
    for (size_t i = 0; i < wire.size(); ++i) {
      SCOPED_TRACE(i);
      const KZPktPtr& packet = wire[i];
      EXPECT_EQ(119, kzPktGetPayloadType(packet));
      EXPECT_EQ(i == 0, kzPktGetMarker(packet));
      EXPECT_EQ(7040u, kzPktGetTimestamp(packet));
      EXPECT_EQ(kEventSsrc, kzPktGetSsrc(packet));
      // The digit is as private as the voice.
      if (c.encryptionMode == 0) {
        EXPECT_EQ(kEventBytes, payloadOf(packet));
      } else {
        EXPECT_NE(kEventBytes, payloadOf(packet));
        EXPECT_EQ(4u, payloadOf(packet).size());
      }
    }
    EXPECT_EQ(2u, path.sender->getSendStatus().packetsSent);

    path.receiveAll();
    const std::vector<KZME::SamplePtr> events = path.delivered.samples();
    ASSERT_EQ(2u, events.size());
    for (size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(i);
      const auto* param = dynamic_cast<const KZME::MESampleParam*>(events[i]->getParam());
      ASSERT_NE(nullptr, param);
      EXPECT_EQ(119, param->type);
      EXPECT_EQ(7040u, param->pts_ms);
      EXPECT_EQ(kEventSsrc, param->ssrc);
      EXPECT_EQ(i == 0, param->prob);
      EXPECT_EQ(kEventBytes, Bytes(events[i]->getData(), events[i]->getData() + events[i]->getUsedSize()));
    }
  }
}

TEST(KZPrivateTelephoneEventTest, AudioKeepsItsOwnRoadBesideEvents) {
  EventPath path(2, true);
  for (uint16_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(path.sender->onProcessData(audioSample(i), "enc"));
    if (i == 1) {
      ASSERT_TRUE(path.sender->onProcessData(eventSample(false, 2020), "dtmf"));
    }
  }
  size_t audioPackets = 0;
  for (const KZME::SamplePtr& packet : path.wire.samples()) {
    const uint8_t payloadType = kzPktGetPayloadType(packet);
    EXPECT_TRUE(payloadType == 99 || payloadType == 119) << int(payloadType);
    audioPackets += payloadType == 99;
  }
  EXPECT_EQ(3u, audioPackets);

  path.receiveAll();
  std::vector<int> types;
  for (const KZME::SamplePtr& sample : path.delivered.samples()) {
    types.push_back(dynamic_cast<const KZME::MESampleParam*>(sample->getParam())->type);
  }
  EXPECT_EQ(std::vector<int>({99, 99, 119, 99}), types);
}

TEST(KZPrivateTelephoneEventTest, AChainThatDoesNotReadEventsNeverGetsThem) {
  // An event taken for audio would reach the decoder as an Opus block.
  EventPath path(0, false);
  ASSERT_TRUE(path.sender->onProcessData(eventSample(false, 3000), "dtmf"));
  path.receiveAll();
  EXPECT_EQ(0u, path.delivered.count());
}

}  // namespace private_telephone_event_test
