// Bandwidth probing beside telephone events: the send session copies only
// media that can carry the probe flag, and an event in the stream costs the
// audio none of its probe copies.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/BitrateControl.h"
#include "media_engine/src/Network/PacketSendSession.h"
#include "media_engine/src/Network/PktBuilder.h"
#include "media_engine/src/Network/PktParser.h"

namespace telephone_event_probe_test {

using namespace KZNW;
using SamplePtr = std::shared_ptr<KZPLAT::Sample>;

class SentPayloadTypes : public PacketSendSessionCallback {
 public:
  void sendRtpPacket(const SamplePtr& packet, bool) override {
    types.push_back(PktParser::getPayloadType(packet));
  }
  std::vector<int> types;
};

SamplePtr opusFrame(uint16_t oriSeq) {
  SamplePtr frame = KZME::createAudioSample(40);
  const std::vector<uint8_t> payload(30, uint8_t(oriSeq));
  frame->writeData(payload.data(), 30);
  auto* param = frame->getParam<KZME::AudioSampleParam>();
  param->oriSeq = oriSeq;
  param->primaryLength = 30;
  return frame;
}

class TelephoneEventProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BitrateControl::resetForTest();
    queue.start(1);
    onQueue([&] {
      session = PacketSendSession::create(kPayloadAudio, 0x2833, &queue);
      session->setCallback(&sent);
      session->setEnableProbe(true, 1000000, 60000, false, clock.nowMs());
    });
  }
  void TearDown() override {
    onQueue([&] { session.reset(); });
    queue.stop();
    BitrateControl::resetForTest();
  }
  void onQueue(std::function<void()> fn) {
    task = std::move(fn);
    KZPLAT_POST_AND_WAIT(queue, false, this, &TelephoneEventProbeTest::runTask);
  }
  void runTask() { task(); }
  void advance(uint64_t ms) {
    clock.advanceMs(ms);
    queue.settleTimersForTest();
    onQueue([] {});
  }
  // One event packet, as the send stage hands events to the session.
  void sendEvent() {
    SamplePtr event = KZME::createAudioSample(16);
    const uint8_t digit[4] = {1, 12, 0, 160};
    event->writeData(digit, 4);
    event->getParam<KZME::AudioSampleParam>()->type = 119;
    onQueue([&] {
      SampleList packets;
      builder.build(packets, event, 119);
      session->enqueueList(packets);
      session->flush();
    });
  }

  KZPLAT::ManualClock clock;
  KZPLAT::WorkQueue queue{"telephone_event_probe_test"};
  std::function<void()> task;
  std::unique_ptr<PacketSendSession> session;
  SentPayloadTypes sent;
  PktBuilder builder;
};

TEST_F(TelephoneEventProbeTest, EventsAreNeverCopiedAndLeaveTheCreditToTheAudio) {
  KZPLAT::LogCapture log;
  onQueue([&] { session->sendFrame(opusFrame(1), 99); });  // measured only
  advance(10);
  sent.types.clear();
  sendEvent();
  EXPECT_EQ(std::vector<int>({119}), sent.types);
  EXPECT_EQ(0u, log.count("assert at"));

  // The 10 ms earned before the event are the audio packet's: 10000 bits
  // less its own 688 are 13 copies of 688 bits.
  sent.types.clear();
  onQueue([&] { session->sendFrame(opusFrame(2), 99); });
  EXPECT_EQ(std::vector<int>(14, 99), sent.types);
}

}  // namespace telephone_event_probe_test
