// Packet intake of the adaptive jitter buffer: the pre-processor's unwrapping
// and the jitter buffer's ordering, de-duplication and gap handling.

#include <gtest/gtest.h>

#include <vector>

#include "media_engine/src/ana/JitterBuffer.h"
#include "media_engine/src/ana/PacketPreProcessor.h"
#include "media_engine/tests/ana_test_support.h"

namespace {

using ana_test::makePacket;
using ana_test::paramOf;

struct JbPushStep {
  uint16_t seq;
  bool rdt;
  bool stored;
};

struct JbOrderCase {
  const char* name;
  std::vector<JbPushStep> pushes;
  std::vector<uint16_t> popOrder;  // seq numbers pop returns, in order
  uint64_t rdtStored;
};

TEST(AnaJitterBufferTest, OrdersAndFiltersPackets) {
  const std::vector<JbOrderCase> cases = {
      {"reorder", {{10, false, true}, {12, false, true}, {11, false, true}}, {10, 11, 12}, 0},
      {"wrap", {{65534, false, true}, {0, false, true}, {65535, false, true}, {1, false, true}}, {65534, 65535, 0, 1}, 0},
      {"duplicate", {{5, false, true}, {5, false, false}, {6, false, true}, {6, true, false}}, {5, 6}, 0},
      {"redundant copy replaced by the first-hand packet", {{20, true, true}, {21, false, true}, {20, false, false}},
       {20, 21}, 0},
      {"redundant copy kept", {{20, true, true}, {20, true, false}}, {20}, 1},
      {"older than the first is old", {{100, false, true}, {99, false, false}, {101, false, true}}, {100, 101}, 0},
      // Beyond half the sequence space a lower number counts as newer.
      {"old only within half the space",
       {{40000, false, true}, {uint16_t(40000 - 32766), false, false}, {40001, false, true}}, {40000, 40001}, 0},
  };
  for (const JbOrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    ANA::JitterBuffer jb;
    for (const JbPushStep& step : c.pushes) {
      EXPECT_EQ(jb.push(makePacket(step.seq, step.rdt)), step.stored) << "seq " << step.seq;
    }
    EXPECT_EQ(jb.rdtStored(), c.rdtStored);
    for (uint16_t seq : c.popOrder) {
      ANA::PacketRef out;
      ASSERT_TRUE(jb.pop(out));
      EXPECT_EQ(paramOf(out).seq, seq);
      EXPECT_FALSE(paramOf(out).isRdt && c.rdtStored == 0);
    }
  }
}

TEST(AnaJitterBufferTest, GapCostsOnePopPerMissingPacket) {
  ANA::JitterBuffer jb;
  ASSERT_TRUE(jb.push(makePacket(10)));
  ANA::PacketRef out;
  ASSERT_TRUE(jb.pop(out));
  EXPECT_EQ(jb.playTimestamp(), 200);
  ASSERT_TRUE(jb.push(makePacket(13)));
  ASSERT_TRUE(jb.push(makePacket(14)));
  EXPECT_EQ(jb.state(), ANA::JitterBuffer::kStateGap);
  EXPECT_EQ(jb.getVacantTime(), 40);
  EXPECT_EQ(jb.getTime(), 80);  // gap included
  EXPECT_FALSE(jb.frontIfExpected());

  EXPECT_FALSE(jb.pop(out));
  EXPECT_EQ(jb.expectedSeq(), 12);
  EXPECT_EQ(jb.playTimestamp(), 220);
  EXPECT_FALSE(jb.pop(out));
  EXPECT_EQ(jb.playTimestamp(), 240);
  EXPECT_EQ(jb.state(), ANA::JitterBuffer::kStateExpected);
  ASSERT_TRUE(jb.frontIfExpected());
  ASSERT_TRUE(jb.pop(out));
  EXPECT_EQ(paramOf(out).seq, 13);
  EXPECT_EQ(jb.count(), 1);
}

TEST(AnaJitterBufferTest, VacantTimeAcrossTheWrap) {
  ANA::JitterBuffer jb;
  ASSERT_TRUE(jb.push(makePacket(65534)));
  ANA::PacketRef out;
  ASSERT_TRUE(jb.pop(out));
  ASSERT_TRUE(jb.push(makePacket(1)));
  EXPECT_EQ(jb.expectedSeq(), 65535);
  EXPECT_EQ(jb.getVacantTime(), 40);
  EXPECT_EQ(jb.getTime(), 60);
}

// A packet far ahead of the expected one is held aside: it neither moves the
// expected number nor counts in the buffered time, and the stream going on
// in sequence makes it forgotten. A second far packet close to the held one
// is a real jump: the stream follows it at once.
TEST(AnaJitterBufferTest, FarAheadPacketIsHeldUntilASecondConfirmsAJump) {
  ANA::JitterBuffer jb;
  ANA::PacketRef out;
  ASSERT_TRUE(jb.push(makePacket(10)));
  ASSERT_TRUE(jb.pop(out));
  ASSERT_TRUE(jb.push(makePacket(11)));
  EXPECT_TRUE(jb.isFar(11 + 3000));
  EXPECT_FALSE(jb.isFar(11 + ANA::JitterBuffer::kFarDistance));  // from the newest held, 11
  EXPECT_FALSE(jb.push(makePacket(11 + 3000)));
  EXPECT_FALSE(jb.push(makePacket(11 + 3000)));  // its copy
  EXPECT_EQ(jb.farHeld(), 1);
  EXPECT_EQ(jb.getTime(), 20);
  EXPECT_EQ(jb.state(), ANA::JitterBuffer::kStateExpected);
  EXPECT_TRUE(jb.confirmsJump(11 + 3000 + 2));
  EXPECT_FALSE(jb.confirmsJump(11 + 3000 + ANA::JitterBuffer::kJumpWindow + 1));
  for (uint16_t seq = 12; seq < 12 + ANA::JitterBuffer::kFarForgetAfter; ++seq) ASSERT_TRUE(jb.push(makePacket(seq)));
  EXPECT_EQ(jb.farHeld(), 0);
  for (uint16_t seq = 11; seq < 12 + ANA::JitterBuffer::kFarForgetAfter; ++seq) {
    ASSERT_TRUE(jb.pop(out));
    EXPECT_EQ(paramOf(out).seq, seq);
  }

  // A jump of 1000 across the wrap, its first two packets reordered.
  ANA::JitterBuffer jumped;
  ASSERT_TRUE(jumped.push(makePacket(65000)));
  ASSERT_TRUE(jumped.push(makePacket(65001)));
  const uint16_t to = uint16_t(65001 + 1000);
  EXPECT_FALSE(jumped.push(makePacket(uint16_t(to + 1))));
  EXPECT_TRUE(jumped.push(makePacket(to)));
  EXPECT_EQ(jumped.expectedSeq(), to);
  EXPECT_EQ(jumped.count(), 2);  // the packets before the jump were given up
  EXPECT_EQ(jumped.farHeld(), 0);
  EXPECT_EQ(jumped.getTime(), 40);
  ASSERT_TRUE(jumped.pop(out));
  EXPECT_EQ(paramOf(out).seq, to);
  EXPECT_TRUE(jumped.push(makePacket(uint16_t(to + 2))));
}

// Far behind the same: one stray old packet stays refused and changes
// nothing, while a sender restarting its numbers far behind is followed from
// its second packet on.
TEST(AnaJitterBufferTest, FarBehindPacketIsRefusedUnlessASecondConfirmsARestart) {
  ANA::JitterBuffer jb;
  ANA::PacketRef out;
  ASSERT_TRUE(jb.push(makePacket(5000)));
  ASSERT_TRUE(jb.pop(out));
  ASSERT_TRUE(jb.push(makePacket(5001)));
  EXPECT_FALSE(jb.push(makePacket(5001 - 3000)));
  EXPECT_FALSE(jb.push(makePacket(5000 - ANA::JitterBuffer::kFarDistance)));  // merely late: old
  EXPECT_EQ(jb.farHeld(), 1);
  EXPECT_EQ(jb.expectedSeq(), 5001);
  EXPECT_EQ(jb.getTime(), 20);
  for (uint16_t seq = 5002; seq < 5002 + ANA::JitterBuffer::kFarForgetAfter; ++seq) ASSERT_TRUE(jb.push(makePacket(seq)));
  EXPECT_EQ(jb.farHeld(), 0);
  ASSERT_TRUE(jb.pop(out));
  EXPECT_EQ(paramOf(out).seq, 5001);

  // The sender restarts 3000 behind; across the wrap as well.
  for (uint16_t from : {uint16_t(5002 - 3000), uint16_t(5002 - 30000)}) {
    SCOPED_TRACE(from);
    ANA::JitterBuffer restarted;
    ASSERT_TRUE(restarted.push(makePacket(5001)));
    ASSERT_TRUE(restarted.pop(out));
    EXPECT_FALSE(restarted.push(makePacket(from)));
    EXPECT_TRUE(restarted.push(makePacket(uint16_t(from + 1))));
    EXPECT_EQ(restarted.expectedSeq(), from);
    EXPECT_EQ(restarted.count(), 2);
    ASSERT_TRUE(restarted.pop(out));
    EXPECT_EQ(paramOf(out).seq, from);
    EXPECT_TRUE(restarted.push(makePacket(uint16_t(from + 2))));
  }
}

TEST(AnaJitterBufferTest, FullRingRefusesThe501stPacket) {
  ANA::JitterBuffer jb;
  for (int i = 0; i < ANA::JitterBuffer::kCapacity; ++i) ASSERT_TRUE(jb.push(makePacket(uint16_t(i))));
  EXPECT_FALSE(jb.push(makePacket(500)));
  EXPECT_EQ(jb.count(), 500);
}

TEST(AnaJitterBufferTest, RefusedRedundantCopyIsNotCounted) {
  ANA::JitterBuffer jb;
  for (int i = 0; i < ANA::JitterBuffer::kCapacity; ++i) ASSERT_TRUE(jb.push(makePacket(uint16_t(i))));
  EXPECT_FALSE(jb.push(makePacket(500, true)));
  EXPECT_EQ(jb.rdtStored(), 0u);
}

TEST(AnaJitterBufferTest, ClearStartsOver) {
  ANA::JitterBuffer jb;
  ASSERT_TRUE(jb.push(makePacket(100, true)));
  ANA::PacketRef out;
  ASSERT_TRUE(jb.pop(out));
  ASSERT_TRUE(jb.push(makePacket(101)));
  jb.clearDataStatus();
  EXPECT_TRUE(jb.empty());
  EXPECT_EQ(jb.playTimestamp(), 0);
  EXPECT_EQ(jb.rdtStored(), 1u);  // kept across a clear
  EXPECT_EQ(jb.packetDuration(), 20);
  ASSERT_TRUE(jb.push(makePacket(7)));  // older than before, yet it becomes the expected one
  EXPECT_EQ(jb.expectedSeq(), 7);
  EXPECT_EQ(jb.state(), ANA::JitterBuffer::kStateExpected);
}

TEST(AnaJitterBufferTest, PopFrontTakesWhateverIsFirst) {
  ANA::JitterBuffer jb;
  ANA::PacketRef out;
  jb.popFront(out);
  EXPECT_FALSE(out);
  EXPECT_FALSE(jb.pop(out));
  EXPECT_EQ(jb.expectedSeq(), 0);  // an empty pop changes nothing
  ASSERT_TRUE(jb.push(makePacket(3)));
  ASSERT_TRUE(jb.push(makePacket(5)));
  ASSERT_TRUE(jb.pop(out));
  jb.popFront(out);
  ASSERT_TRUE(out);
  EXPECT_EQ(paramOf(out).seq, 5);
  EXPECT_TRUE(jb.empty());
}

// Packets taken from the front (the transition module holding them back)
// are no longer this buffer's to wait for: left behind them, the expected
// number made the next packet read as beyond a gap, the buffered time left
// it out, and the hold, judged by that time, never ended.
TEST(AnaJitterBufferTest, PacketsTakenFromTheFrontMoveTheExpectedNumberUntilPutBack) {
  ANA::JitterBuffer jb;
  ANA::PacketRef out;
  ASSERT_TRUE(jb.push(makePacket(10)));
  ASSERT_TRUE(jb.pop(out));
  // 11..13 lost; 14 and 15 come and 14 is taken.
  ASSERT_TRUE(jb.push(makePacket(14)));
  ASSERT_TRUE(jb.push(makePacket(15)));
  ANA::PacketRef taken;
  jb.popFront(taken);
  ASSERT_TRUE(taken);
  EXPECT_EQ(jb.expectedSeq(), 15);
  EXPECT_EQ(jb.state(), ANA::JitterBuffer::kStateExpected);
  EXPECT_EQ(jb.getTime(), 20);
  ASSERT_TRUE(jb.push(makePacket(16)));
  EXPECT_EQ(jb.getTime(), 40);
  // A late packet among the taken ones belongs with them, not here.
  EXPECT_TRUE(jb.inTakenRange(12));
  EXPECT_FALSE(jb.inTakenRange(10));
  EXPECT_FALSE(jb.inTakenRange(16));
  // Put back, the buffer waits for the lost ones again and plays in order.
  ASSERT_TRUE(jb.putBack(taken));
  EXPECT_FALSE(jb.inTakenRange(12));
  EXPECT_EQ(jb.expectedSeq(), 11);
  EXPECT_EQ(jb.getVacantTime(), 60);
  for (int gap = 0; gap < 3; ++gap) EXPECT_FALSE(jb.pop(out));
  for (uint16_t seq : {14, 15, 16}) {
    ASSERT_TRUE(jb.pop(out));
    EXPECT_EQ(paramOf(out).seq, seq);
  }

  // Once audio after them has played, the taken packets are old.
  ASSERT_TRUE(jb.push(makePacket(17)));
  ASSERT_TRUE(jb.push(makePacket(18)));
  jb.popFront(taken);
  ASSERT_TRUE(jb.pop(out));
  EXPECT_EQ(paramOf(out).seq, 18);
  EXPECT_FALSE(jb.inTakenRange(17));
  EXPECT_FALSE(jb.putBack(taken));
}

// A pause is sender time beyond what the numbers account for, read in the
// sender's own stamp step: our senders stamp milliseconds, a standard peer
// its codec's clock, and an ffmpeg G.711 peer sends 42.6 ms packets (341
// ticks of 8 kHz) where the duration says 20. Read as milliseconds, every
// packet of such a stream followed a "pause" and was held back.
TEST(AnaJitterBufferTest, PauseIsReadInTheSendersOwnStampStep) {
  struct Case {
    const char* name;
    uint32_t step;      // stamp advance per number
    uint32_t oddAt;     // the packet with this index carries a wrong stamp (0: none)
    int32_t wander;     // the last two packets' stamps early by this and twice this
    uint16_t lost;      // numbers lost before the next packet
    uint32_t extra;     // stamp added before the next packet (a pause)
    bool pause;
  };
  const Case cases[] = {
      {"milliseconds, speech goes on", 20, 0, 0, 1, 0, false},
      {"milliseconds, one second's pause", 20, 0, 0, 1, 1000, true},
      {"8 kHz, 42.6 ms packets, speech goes on", 341, 0, 0, 1, 0, false},
      {"8 kHz, one second's pause", 341, 0, 0, 1, 8000, true},
      {"48 kHz, speech goes on", 960, 0, 0, 1, 0, false},
      {"48 kHz, one second's pause", 960, 0, 0, 1, 48000, true},
      {"one wrong stamp teaches no step", 20, 5, 0, 1, 0, false},
      // Capture stamps wander: two steps of 18 are milliseconds still, or
      // 1.5 s lost would read as a pause of 150 ms.
      {"milliseconds wandering, then 75 lost", 20, 0, 2, 75, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ANA::JitterBuffer jb;
    ANA::PacketRef out;
    uint32_t stamp = 1000;
    for (uint16_t seq = 0; seq < 8; ++seq, stamp += c.step) {
      ana_test::PacketFields f;
      f.seq = seq;
      f.timestamp = seq == c.oddAt && c.oddAt != 0 ? stamp + 5000 : stamp;
      if (seq >= 6) f.timestamp -= uint32_t(c.wander * (seq - 5));
      ASSERT_TRUE(jb.push(ana_test::makePacket(f)));
      ASSERT_TRUE(jb.pop(out));
    }
    ana_test::PacketFields next;
    next.seq = uint16_t(8 + c.lost);
    next.timestamp = stamp + c.lost * c.step + c.extra;
    EXPECT_EQ(jb.followsPause(*ANA::packetParamOf(ana_test::makePacket(next).get()), 60), c.pause);
    // The play timestamp moves over a lost packet by the same step.
    ASSERT_TRUE(jb.push(ana_test::makePacket(next)));
    const uint32_t before = uint32_t(jb.playTimestamp());
    EXPECT_FALSE(jb.pop(out));
    EXPECT_EQ(uint32_t(jb.playTimestamp()) - before, c.step);
  }
}

TEST(AnaJitterBufferTest, PacketsWithoutParameterAreRefused) {
  ANA::JitterBuffer jb;
  EXPECT_FALSE(jb.push(nullptr));
  EXPECT_FALSE(jb.push(KZME::createAudioSample(16)));  // an AudioSampleParam, not a PacketParam
  EXPECT_TRUE(jb.empty());
}

// Sender and arrival stamps that both wrap at 2^32 keep growing smoothly.
TEST(AnaPacketPreProcessorTest, UnwrapsAcrossThe32BitWrap) {
  ANA::PacketPreProcessor pre;
  const uint32_t send0 = 0xFFFFFF00u;
  const uint32_t recv0 = 0xFFFFFFF0u;
  uint64_t lastSend = 0;
  uint64_t lastRecv = 0;
  for (int i = 0; i < 40; ++i) {
    ana_test::PacketFields fields;
    fields.seq = uint16_t(65530 + i);
    fields.timestamp = send0 + uint32_t(i) * 20u;
    fields.recv = recv0 + uint32_t(i) * 20u + (i % 3) * 7u;
    auto packet = makePacket(fields);
    ASSERT_TRUE(pre.process(*packet));
    const ANA::PacketParam& p = paramOf(packet);
    ASSERT_EQ(p.unwrappedSendAbsent, 0);
    ASSERT_EQ(p.unwrappedRecvAbsent, 0);
    EXPECT_EQ(p.unwrappedSendTime, uint64_t(send0) + uint64_t(i) * 20u);
    EXPECT_EQ(p.unwrappedRecvTime, uint64_t(recv0) + uint64_t(i) * 20u + (i % 3) * 7u);
    if (i > 0) {
      EXPECT_GT(p.unwrappedSendTime, lastSend);
      EXPECT_GT(p.unwrappedRecvTime, lastRecv);
    }
    lastSend = p.unwrappedSendTime;
    lastRecv = p.unwrappedRecvTime;
  }
  EXPECT_GT(lastSend, 0xFFFFFFFFull);
  EXPECT_GT(lastRecv, 0xFFFFFFFFull);
}

TEST(AnaPacketPreProcessorTest, RedundantCopiesCsrcChangesAndAbnormalSteps) {
  ana_test::RecordingLogger logger;
  ANA::PacketPreProcessor pre;
  ana_test::PacketFields fields;
  fields.timestamp = 1000;
  fields.recv = 5000;
  auto first = makePacket(fields);
  ASSERT_TRUE(pre.process(*first));
  EXPECT_EQ(paramOf(first).unwrappedSendTime, 1000u);

  fields.rdt = true;
  fields.timestamp = 1020;
  auto copy = makePacket(fields);
  ASSERT_TRUE(pre.process(*copy));
  EXPECT_EQ(paramOf(copy).unwrappedSendAbsent, 1);
  EXPECT_EQ(paramOf(copy).unwrappedRecvAbsent, 1);

  // A new talker: this packet's differences count as zero.
  fields.rdt = false;
  fields.csrc = 9;
  fields.timestamp = 90000;
  fields.recv = 5020;
  auto talker = makePacket(fields);
  ASSERT_TRUE(pre.process(*talker));
  EXPECT_EQ(paramOf(talker).unwrappedSendTime, 1000u);
  EXPECT_EQ(paramOf(talker).unwrappedRecvTime, 5000u);

  // A backwards jump is reported and still applied.
  fields.timestamp = 90000 - 300;
  fields.recv = 5010;
  auto back = makePacket(fields);
  ASSERT_TRUE(pre.process(*back));
  EXPECT_EQ(paramOf(back).unwrappedSendTime, 700u);
  EXPECT_EQ(paramOf(back).unwrappedRecvTime, 4990u);
  EXPECT_EQ(logger.count("abnormal send ts"), 1u);
  EXPECT_EQ(logger.count("abnormal recv ts"), 1u);

  // reset forgets the stream: the next packet starts a new history.
  pre.reset(1);
  EXPECT_EQ(logger.count("reset his for ssrc 1 ok"), 1u);
  fields.timestamp = 7;
  fields.recv = 8;
  auto again = makePacket(fields);
  ASSERT_TRUE(pre.process(*again));
  EXPECT_EQ(paramOf(again).unwrappedSendTime, 7u);
  EXPECT_EQ(paramOf(again).unwrappedRecvTime, 8u);
}

TEST(AnaPacketPreProcessorTest, StreamMapIsBounded) {
  ANA::PacketPreProcessor pre;
  for (uint32_t ssrc = 1; ssrc <= 3 * ANA::PacketPreProcessor::kMaxStreams; ++ssrc) {
    ana_test::PacketFields fields;
    fields.ssrc = ssrc;
    auto packet = makePacket(fields);
    ASSERT_TRUE(pre.process(*packet));
  }
  EXPECT_EQ(pre.streamCount(), ANA::PacketPreProcessor::kMaxStreams);
  auto noParam = KZME::createAudioSample(16);
  EXPECT_FALSE(pre.process(*noParam));
}

}  // namespace
