#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZProcessor.h"
#include "kzudp/src/KZUDPPacket.h"
#include "kzudp/src/send/FlowControlSender.h"
#include "kzudp/src/send/KZFlowControlProcessor.h"
#include "kzudp/tests/KZSendChainFixture.h"

namespace kzudp_pacing_test {

using KZPLAT::Sample;
using SamplePtr = std::shared_ptr<Sample>;

struct PacketShape {
  uint32_t body;
  bool probe;
  uint16_t priority;
  bool msg;
  uint32_t id;
  uint16_t channel = 7;
  int64_t frame = -1;  // the frame time; none when negative
};

SamplePtr pacingBody(const PacketShape& shape) {
  auto sample = std::make_shared<Sample>(shape.body + 64, KZUDP::kKZUDPParamSize, 100);
  auto* param = sample->emplaceParam<KZUDP::KZBufferParam>();
  param->isProbe = shape.probe;
  param->isMsg = shape.msg;
  param->priority = shape.priority;
  param->seq = static_cast<uint16_t>(shape.id);
  param->channelId = shape.channel;
  param->hasFrame = shape.frame >= 0;
  param->frameTime = static_cast<uint32_t>(shape.frame);
  sample->setUsedSize(shape.body);
  return sample;
}

uint16_t pacingId(const SamplePtr& packet) { return packet->getParam<KZUDP::KZBufferParam>()->seq; }

class FlowControlProcessorTest : public ::testing::Test {
 protected:
  FlowControlProcessorTest() : stage(KZUDP::KZFlowCtrProcessorParam("flow_send", 1), &log, &statistics) {
    stage.addDownstream(&sink);
  }
  void send(const PacketShape& shape) { stage.handleData(nullptr, pacingBody(shape)); }

  kzudp_send_test::RecordingLog log;
  KZUDP::KZUDPStatistics statistics;
  kzudp_send_test::RecordingStage sink;
  KZUDP::KZFlowControlProcessor stage;
};

// Costs count the body and 44 bytes of headers and trailers; 1 Mbit/s gives
// 2500 bytes per 20 ms tick.
TEST_F(FlowControlProcessorTest, MetersPacketsAgainstTheTickBudget) {
  struct Case {
    const char* name;
    uint32_t bitrate;
    bool enable;
    std::vector<uint32_t> bodies;  // a body of 956 with the probe flag in probeBodies
    std::vector<uint32_t> probeBodies;
    int ticks;
    size_t delivered;
    int64_t reserve;
    int64_t debt;
  };
  const Case cases[] = {
      {"bitrate 0 passes everything at once", 0, true, {5000, 5000, 5000}, {}, 0, 3, 0, 0},
      {"a disabled stage passes everything at once", 1000000, false, {5000, 5000, 5000}, {}, 3, 3, 2500, 0},
      {"cost 1400 fits a reserve of 2500", 1000000, true, {1356}, {}, 0, 1, 1100, 0},
      {"cost 1400 on a reserve of 700 leaves a debt of 700", 1000000, true, {1356, 356, 1356}, {}, 0, 3, 0, 700},
      {"a debt is paid before the queue drains", 1000000, true, {1356, 356, 1356, 1356}, {}, 1, 4, 400, 0},
      {"more than twice the reserve waits", 1000000, true, {5057}, {}, 0, 0, 2500, 0},
      {"a waiting packet goes on credit at the next tick", 1000000, true, {5057}, {}, 1, 1, 0, 101},
      {"a probe costs 83 percent", 1000000, true, {}, {956}, 0, 1, 2500 - 830, 0},
      {"credit unspent for 500 ms is forgotten", 1000000, true, {}, {}, 25, 0, 2500, 0},
      {"credit builds up until then", 1000000, true, {}, {}, 24, 0, 25 * 2500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kzudp_send_test::RecordingStage caseSink;
    KZUDP::KZUDPStatistics caseStatistics;
    KZUDP::KZFlowControlProcessor caseStage(KZUDP::KZFlowCtrProcessorParam("flow_send", 1), &log, &caseStatistics);
    caseStage.addDownstream(&caseSink);
    caseStage.setBitrate(c.bitrate);
    caseStage.setEnable(c.enable);
    uint32_t id = 0;
    for (uint32_t body : c.bodies) caseStage.handleData(nullptr, pacingBody({body, false, 0, false, ++id}));
    for (uint32_t body : c.probeBodies) caseStage.handleData(nullptr, pacingBody({body, true, 0, false, ++id}));
    for (int i = 0; i < c.ticks; ++i) caseStage.onTimer(0);
    ASSERT_EQ(caseSink.packets.size(), c.delivered);
    for (size_t i = 0; i < caseSink.packets.size(); ++i) EXPECT_EQ(pacingId(caseSink.packets[i]), i + 1);
    EXPECT_EQ(caseStage.getQueueSize(), id - c.delivered);
    EXPECT_EQ(caseStage.getReserve(), c.reserve);
    EXPECT_EQ(caseStage.getDebt(), c.debt);
  }
}

TEST_F(FlowControlProcessorTest, BitrateChangesScaleTheReserveAndDoNotWrap) {
  stage.setBitrate(1000000);
  EXPECT_TRUE(log.has(0, "KZFlowControlProcessor setBitrate = 1000000,curReserveSize=2500"));
  send({956, false, 0, false, 1});
  EXPECT_EQ(stage.getReserve(), 1500);
  stage.setBitrate(2000000);
  EXPECT_EQ(stage.getBudgetPerTick(), 5000);
  EXPECT_EQ(stage.getReserve(), 3000);
  stage.setBitrate(500000);
  EXPECT_EQ(stage.getReserve(), 750);

  // b x 20 needs more than 32 bits above 214 Mbit/s.
  const struct {
    uint32_t bitrate;
    int64_t budget;
  } rates[] = {{214748364, 536870}, {214748365, 536870}, {300000000, 750000}, {4000000000u, 10000000}};
  for (const auto& rate : rates) {
    KZUDP::KZFlowControlProcessor fresh(KZUDP::KZFlowCtrProcessorParam("flow_send", 1), &log, &statistics);
    fresh.setBitrate(rate.bitrate);
    EXPECT_EQ(fresh.getBudgetPerTick(), rate.budget) << rate.bitrate;
    EXPECT_EQ(fresh.getReserve(), rate.budget) << rate.bitrate;
  }
  // A rise across the old wrap point scales the reserve up, not down.
  stage.setBitrate(200000000);
  stage.setBitrate(400000000);
  EXPECT_EQ(stage.getBudgetPerTick(), 1000000);
}

TEST_F(FlowControlProcessorTest, LongQueuesLosePriorityTwoThenPriorityOneMedia) {
  stage.setBitrate(8000);  // 20 bytes a tick: nothing leaves
  uint32_t id = 0;
  for (int i = 0; i < 250; ++i) send({1000, false, 0, false, ++id});
  for (int i = 0; i < 100; ++i) send({1000, false, 1, false, ++id});
  for (int i = 0; i < 50; ++i) send({1000, true, 2, false, ++id});
  for (int i = 0; i < 20; ++i) send({1000, false, 2, true, ++id});
  // The 500th packet tips the queue over: the 80 priority-2 media packets go.
  for (int i = 0; i < 100; ++i) send({1000, false, 2, false, ++id});
  EXPECT_EQ(stage.getQueueSize(), 440u);
  // The next time it tips over, the 20 priority-2 media packets queued since
  // go first; the time after that, with none left, priority 1 goes.
  for (int i = 0; i < 60; ++i) send({1000, false, 0, false, ++id});
  EXPECT_EQ(stage.getQueueSize(), 480u);
  for (int i = 0; i < 20; ++i) send({1000, false, 0, false, ++id});
  EXPECT_EQ(stage.getQueueSize(), 400u);
  EXPECT_TRUE(sink.packets.empty());

  for (int i = 0; i < KZUDP::KZFlowControlProcessor::kReportTicks; ++i) stage.onTimer(0);
  EXPECT_TRUE(log.has(0, "KZFlowControlProcessor dropPktNum=200,dropPktSize=208800,bufSize=400"));

  // What is left drains in order: no priority 1 and no priority-2 media.
  stage.setBitrate(1000000000);
  stage.onTimer(0);
  ASSERT_EQ(sink.packets.size(), 400u);
  uint32_t previous = 0;
  for (const SamplePtr& packet : sink.packets) {
    const auto* param = packet->getParam<KZUDP::KZBufferParam>();
    EXPECT_NE(param->priority, 1);
    EXPECT_TRUE(param->priority != 2 || param->isProbe || param->isMsg);
    EXPECT_GT(param->seq, previous);
    previous = param->seq;
  }
}

// At twice the pacing rate the queue holds no media older than a second,
// whatever its layer: the oldest goes, transport messages stay, and a
// stretch of drops asks for a key frame, again each second while media
// still leaves (the encoder's answer may have gone with the rest).
TEST(FlowControlProcessorAgeTest, MediaOlderThanASecondIsDroppedAndTheQueueStaysBounded) {
  KZPLAT::ManualClock clock;
  kzudp_send_test::RecordingLog log;
  KZUDP::KZUDPStatistics statistics;
  kzudp_send_test::RecordingStage sink;
  KZUDP::KZFlowControlProcessor stage(KZUDP::KZFlowCtrProcessorParam("flow_send", 1), &log, &statistics);
  stage.addDownstream(&sink);
  // 2500 bytes a tick: about 2.4 packets of 1044 wire bytes; 5 arrive.
  stage.setBitrate(1000000);
  constexpr int kPerTick = 5;
  constexpr size_t kBound = kPerTick * (KZUDP::KZFlowControlProcessor::kMaxQueueAgeMs / 20 + 1);
  uint32_t id = 0;
  size_t messages = 0;
  size_t largest = 0;
  auto overload = [&](int ticks) {
    for (int t = 0; t < ticks; ++t) {
      for (int i = 0; i < kPerTick; ++i) {
        const bool msg = i == 0 && t % 50 == 0;
        messages += msg ? 1 : 0;
        stage.handleData(nullptr, pacingBody({1000, false, 0, msg, ++id}));
      }
      clock.advanceMs(20);
      stage.onTimer(KZPLAT::currentTimeMs());
      largest = std::max(largest, stage.getQueueSize());
    }
  };
  auto idle = [&](int ticks) {
    for (int t = 0; t < ticks; ++t) {
      clock.advanceMs(20);
      stage.onTimer(KZPLAT::currentTimeMs());
    }
  };
  overload(3000);  // 60 s
  EXPECT_LE(largest, kBound);
  const size_t askedInOverload = log.notifications().size();
  EXPECT_GE(askedInOverload, 50u);
  EXPECT_LE(askedInOverload, 60u);
  idle(100);
  EXPECT_EQ(stage.getQueueSize(), 0u);
  overload(150);
  idle(100);
  ASSERT_EQ(stage.getQueueSize(), 0u);

  // Every message left, in order with the media that was kept.
  size_t messagesSent = 0;
  uint32_t previous = 0;
  for (const SamplePtr& packet : sink.packets) {
    const auto* param = packet->getParam<KZUDP::KZBufferParam>();
    messagesSent += param->isMsg ? 1 : 0;
    EXPECT_GT(param->seq, previous);
    previous = param->seq;
  }
  EXPECT_EQ(messagesSent, messages);
  EXPECT_EQ(statistics.pacingDroppedPackets + sink.packets.size(), id);
  EXPECT_GT(statistics.pacingDroppedPackets, id / 3);
  const auto asked = log.notifications();
  ASSERT_GT(asked.size(), askedInOverload);
  for (const auto& n : asked) EXPECT_EQ(n, std::make_pair(KZUDP::kKZUDPNotifyKeyFrameNeeded, uint32_t(7)));
}

// Frames of five packets at twice the pacing rate for a minute: the age
// bound drops frames whole, never the tail of one whose head left (before,
// after the first seconds no frame left whole), and a key frame is asked for
// each second while media flows.
TEST(FlowControlProcessorAgeTest, SustainedOverloadDropsWholeFrames) {
  KZPLAT::ManualClock clock;
  kzudp_send_test::RecordingLog log;
  KZUDP::KZUDPStatistics statistics;
  kzudp_send_test::RecordingStage sink;
  KZUDP::KZFlowControlProcessor stage(KZUDP::KZFlowCtrProcessorParam("flow_send", 1), &log, &statistics);
  stage.addDownstream(&sink);
  stage.setBitrate(1000000);  // about 2.4 packets of 1044 wire bytes a tick
  constexpr int kPerFrame = 5;
  constexpr int kFrames = 3000;
  uint32_t id = 0;
  for (int frame = 0; frame < kFrames; ++frame) {
    for (int i = 0; i < kPerFrame; ++i) {
      stage.handleData(nullptr, pacingBody({1000, false, 0, false, ++id, 7, int64_t(frame) * 20}));
    }
    clock.advanceMs(20);
    stage.onTimer(KZPLAT::currentTimeMs());
  }
  std::vector<int> left(kFrames, 0);
  for (const SamplePtr& packet : sink.packets) ++left[packet->getParam<KZUDP::KZBufferParam>()->frameTime / 20];
  int whole = 0;
  int broken = 0;
  for (int frame = 250; frame < kFrames - 100; ++frame) {
    whole += left[frame] == kPerFrame ? 1 : 0;
    broken += left[frame] != 0 && left[frame] != kPerFrame ? 1 : 0;
  }
  EXPECT_EQ(broken, 0);
  EXPECT_GT(whole, 1000);
  EXPECT_GE(log.notifications().size(), 50u);
  EXPECT_LE(log.notifications().size(), 60u);
}

// People and content video on one socket: a stretch of drops asks each
// channel whose media went for a key frame, once.
TEST_F(FlowControlProcessorTest, EveryChannelWhoseMediaWentIsAskedForAKeyFrame) {
  KZPLAT::ManualClock clock;
  stage.setBitrate(1000000);
  uint32_t id = 0;
  for (int t = 0; t < 150; ++t) {
    for (int i = 0; i < 5; ++i) send({1000, false, 0, false, ++id, uint16_t(i % 2 == 0 ? 7 : 9)});
    clock.advanceMs(20);
    stage.onTimer(KZPLAT::currentTimeMs());
  }
  ASSERT_GT(statistics.pacingDroppedPackets, 0u);
  auto asked = log.notifications();
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{KZUDP::kKZUDPNotifyKeyFrameNeeded, 7},
                                                               {KZUDP::kKZUDPNotifyKeyFrameNeeded, 9}};
  EXPECT_EQ(asked, expected);
}

TEST_F(FlowControlProcessorTest, SwitchingPacingOffPassesTheQueueFirst) {
  for (int off = 0; off < 2; ++off) {
    SCOPED_TRACE(off == 0 ? "bitrate 0" : "disabled");
    sink.packets.clear();
    stage.setEnable(true);
    stage.setBitrate(8000);
    for (uint32_t id = 1; id <= 3; ++id) send({1000, false, 0, false, id});
    ASSERT_EQ(stage.getQueueSize(), 3u);
    if (off == 0) stage.setBitrate(0);
    else stage.setEnable(false);
    send({1000, false, 0, false, 4});
    EXPECT_EQ(stage.getQueueSize(), 0u);
    ASSERT_EQ(sink.packets.size(), 4u);
    for (size_t i = 0; i < sink.packets.size(); ++i) EXPECT_EQ(pacingId(sink.packets[i]), i + 1);
  }
}

// --- Pacing sender.

// Records each datagram with the clock at the moment it went out.
class PacingWire : public KZUDP::IFlowCtrlSenderCallBack {
 public:
  void sendNow(const SamplePtr& datagram) override {
    std::lock_guard<std::mutex> lock(mutex);
    sent.push_back({datagram->getData()[8], KZPLAT::currentTimeMs()});
  }
  struct Sent {
    uint8_t id;
    uint64_t timeMs;
  };
  std::vector<Sent> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }

 private:
  std::mutex mutex;
  std::vector<Sent> sent;
};

// A framed datagram of `length` bytes whose first body byte is `id`.
SamplePtr pacingDatagram(uint32_t length, uint8_t id, bool probe) {
  auto sample = std::make_shared<Sample>(length + 64, KZUDP::kKZUDPParamSize, 100);
  std::vector<uint8_t> bytes(length, 0);
  bytes[8] = id;
  if (probe) bytes[4] = KZUDP::kKZUDPFlagProbe;
  sample->writeData(0, bytes.data(), length);
  return sample;
}

class FlowControlSenderTest : public ::testing::Test {
 protected:
  // The clock stands still from before the queue starts until after it stopped.
  KZPLAT::ManualClock clock;
  PacingWire wire;
  std::unique_ptr<KZUDP::FlowControlSender> sender = std::make_unique<KZUDP::FlowControlSender>(&wire);

  void advance(uint64_t ms) {
    clock.advanceMs(ms);
    sender->flushForTest();
  }
};

// 1222 bytes + 28 of IP and UDP at 1 Mbit/s drain in 10 ms; the sender waits
// one less, since its timer fires on whole milliseconds.
TEST_F(FlowControlSenderTest, SpacesDatagramsByTheirDrainTimeInOrder) {
  sender->setBitrate(1000000);
  const uint64_t start = clock.nowMs();
  for (uint8_t id = 1; id <= 5; ++id) sender->send(pacingDatagram(1222, id, false));
  // A probe datagram counts 83 % of its size: 1037 bytes, 8 ms, sent 7 apart.
  sender->send(pacingDatagram(1222, 6, true));
  sender->send(pacingDatagram(1222, 7, false));
  sender->flushForTest();
  ASSERT_EQ(wire.snapshot().size(), 1u);

  const uint64_t steps[] = {8, 1, 9, 9, 9, 9, 7};
  const size_t countAfter[] = {1, 2, 3, 4, 5, 6, 7};
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    advance(steps[i]);
    EXPECT_EQ(wire.snapshot().size(), countAfter[i]) << "after step " << i;
  }
  const std::vector<PacingWire::Sent> sent = wire.snapshot();
  const uint64_t expectedAt[] = {0, 9, 18, 27, 36, 45, 52};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].id, i + 1);
    EXPECT_EQ(sent[i].timeMs - start, expectedAt[i]) << "datagram " << i + 1;
  }
}

TEST_F(FlowControlSenderTest, WithoutBitrateSendsAtOnceAndDropsPendingOnDestruction) {
  for (uint8_t id = 1; id <= 20; ++id) sender->send(pacingDatagram(1222, id, false));
  sender->flushForTest();
  std::vector<PacingWire::Sent> sent = wire.snapshot();
  ASSERT_EQ(sent.size(), 20u);
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].id, i + 1);

  // Pending datagrams and an armed timer go with the sender, unsent.
  sender->setBitrate(100000);
  for (uint8_t id = 21; id <= 30; ++id) sender->send(pacingDatagram(1222, id, false));
  sender->flushForTest();
  EXPECT_EQ(wire.snapshot().size(), 21u);
  sender.reset();
  clock.advanceMs(1000);
  EXPECT_EQ(wire.snapshot().size(), 21u);
}

}  // namespace kzudp_pacing_test
