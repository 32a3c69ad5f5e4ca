// The KZUDP receive stages: loss tracking and retransmission requests,
// message reassembly, authentication and framing checks, and FEC decoding
// back onto each packet's own channel.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "kzplat/src/Clock.h"
#include "kzudp/tests/KZRecvChainFixture.h"

namespace kzudp_recv_test {
namespace {

Bytes bodyOf(size_t size, uint8_t first) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = uint8_t(first + i * 7);
  if (!b.empty()) b[0] = first;
  return b;
}

bool statisticsUntouched(const KZUDP::KZUDPStatistics& s) {
  const KZUDP::KZUDPStatistics fresh;
  return memcmp(&s, &fresh, sizeof(s)) == 0;
}

// --- Loss tracker.

std::vector<uint16_t> feed(KZUDP::KZLossTracker& tracker, uint16_t seq, uint64_t timeMs) {
  std::vector<uint16_t> request;
  tracker.onPacket(seq, timeMs, &request);
  return request;
}

TEST(KZUDPRecvLossTracker, GapIsRequestedInThreePassesThenCountedAsNeverRepaired) {
  KZUDP::KZLossTracker tracker;
  EXPECT_TRUE(feed(tracker, 1, 10).empty());
  EXPECT_TRUE(feed(tracker, 2, 20).empty());
  EXPECT_EQ(feed(tracker, 5, 30), (std::vector<uint16_t>{3, 4}));
  // Passes come at least 2 ms apart.
  EXPECT_TRUE(feed(tracker, 6, 31).empty());
  EXPECT_EQ(feed(tracker, 7, 32), (std::vector<uint16_t>{3, 4}));
  EXPECT_EQ(feed(tracker, 8, 40), (std::vector<uint16_t>{3, 4}));
  // Spent, they may still come late for a while; then they are given up.
  EXPECT_TRUE(feed(tracker, 9, 50).empty());
  EXPECT_EQ(tracker.getMissing(), 0u);
  EXPECT_TRUE(feed(tracker, 10, 40 + KZUDP::KZLossTracker::kLateArrivalMs).empty());
  EXPECT_EQ(tracker.getNeverRepaired(), 2u);
  EXPECT_EQ(tracker.getMissing(), 2u);
}

TEST(KZUDPRecvLossTracker, LatePacketClearsItsEntryAndLeavesTheLoss) {
  KZUDP::KZLossTracker tracker;
  feed(tracker, 1, 10);
  feed(tracker, 2, 20);
  EXPECT_EQ(feed(tracker, 5, 30), (std::vector<uint16_t>{3, 4}));
  // 3 was only late (a resend would carry a number of its own): the road
  // lost 4 alone.
  EXPECT_EQ(feed(tracker, 3, 40), (std::vector<uint16_t>{4}));
  // A repeat of 3 changes nothing.
  EXPECT_EQ(feed(tracker, 3, 50), (std::vector<uint16_t>{4}));
  EXPECT_TRUE(feed(tracker, 6, 60).empty());
  EXPECT_EQ(tracker.getMissing(), 0u) << "counted before it was given up";
  EXPECT_TRUE(feed(tracker, 7, 50 + KZUDP::KZLossTracker::kLateArrivalMs).empty());
  EXPECT_EQ(tracker.getNeverRepaired(), 1u);
  EXPECT_EQ(tracker.getMissing(), 1u);
}

// A road that delivers out of order (Wi-Fi, mobile): a datagram held back
// past its three requests was counted lost all the same, and every one held
// back was asked for at once. Each row is one packet: its number, its time,
// the numbers asked for, and the missing count after it.
TEST(KZUDPRecvLossTracker, AReorderingRoadIsNeitherCountedMissingNorAskedForNeedlessly) {
  struct Step {
    uint16_t seq;
    uint64_t timeMs;
    std::vector<uint16_t> asked;
    uint64_t missing;
  };
  const Step steps[] = {
      {1, 10, {}, 0},     {2, 20, {}, 0},  {4, 30, {3}, 0}, {5, 40, {3}, 0}, {6, 50, {3}, 0},
      // 3 comes after its three requests: late, not lost. The road showed a
      // datagram 3 numbers behind the newest.
      {3, 70, {}, 0},     {7, 80, {}, 0},
      // 8 skipped: held while at most 3 newer numbers arrived, and it comes.
      {9, 90, {}, 0},     {10, 100, {}, 0}, {8, 105, {}, 0},
      // 12 skipped and lost: asked for once 4 newer ones are in.
      {11, 110, {}, 0},   {13, 120, {}, 0}, {14, 130, {}, 0}, {15, 140, {}, 0}, {16, 150, {12}, 0},
      {17, 160, {12}, 0}, {18, 170, {12}, 0}, {19, 280, {}, 1},
      // Ten seconds without a late datagram: a gap is asked for at once again.
      {20, 20000, {}, 1}, {22, 20010, {21}, 1},
  };
  KZUDP::KZLossTracker tracker;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "seq " << step.seq << " at " << step.timeMs);
    EXPECT_EQ(feed(tracker, step.seq, step.timeMs), step.asked);
    EXPECT_EQ(tracker.getMissing(), step.missing);
  }
  EXPECT_EQ(tracker.getNeverRepaired(), 1u);
}

TEST(KZUDPRecvLossTracker, JumpsPastTheWindowRestart) {
  struct Case {
    uint16_t from;
    uint16_t to;
    size_t requested;  // numbers asked for at once
    size_t again;  // asked for by the next packet in line
    uint64_t left;  // numbers that left the window unrepaired
  };
  // 50 ahead still fits the window; 51 ahead, or 50 behind, restart it. The
  // last case runs across the 16-bit wrap. A number the next packet pushes
  // out of the window keeps its requests.
  for (const Case& c : {Case{10, 60, 49, 49, 1}, Case{10, 61, 0, 0, 0}, Case{65530, 14, 19, 19, 0},
                        Case{100, 50, 0, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    KZUDP::KZLossTracker tracker;
    feed(tracker, c.from, 10);
    const auto request = feed(tracker, c.to, 20);
    ASSERT_EQ(request.size(), c.requested);
    for (size_t i = 0; i < request.size(); ++i) EXPECT_EQ(request[i], uint16_t(c.from + 1 + i));
    // The next packet in line asks again for what the jump left missing;
    // appending to a full window retires its oldest entry unrepaired.
    EXPECT_EQ(feed(tracker, uint16_t(c.to + 1), 30).size(), c.again);
    EXPECT_EQ(tracker.getNeverRepaired(), c.left);
    EXPECT_EQ(tracker.getMissing(), c.left);
  }
}

// A key frame and its redundancy can arrive within one millisecond, and
// passes come at least 2 ms apart: a burst of more numbers than the window
// holds pushed the gaps at its start out before any pass asked for them,
// and nothing asked for them ever again (a hole in the key frame that only
// the next one ends). Here 2 was asked once and 30 never, before.
TEST(KZUDPRecvLossTracker, GapsABurstPushesOutOfTheWindowAreStillAskedForInTheNextPasses) {
  KZUDP::KZLossTracker tracker;
  feed(tracker, 1, 10);
  EXPECT_EQ(feed(tracker, 3, 20), (std::vector<uint16_t>{2}));
  for (uint16_t seq = 4; seq <= 90; ++seq) {
    if (seq != 30) {
      EXPECT_TRUE(feed(tracker, seq, 20).empty());
    }
  }
  EXPECT_EQ(feed(tracker, 91, 30), (std::vector<uint16_t>{2, 30}));
  EXPECT_EQ(feed(tracker, 92, 40), (std::vector<uint16_t>{2, 30}));
  EXPECT_EQ(feed(tracker, 93, 50), (std::vector<uint16_t>{30}));
  EXPECT_TRUE(feed(tracker, 94, 60).empty());
  EXPECT_EQ(tracker.windowOverrun(), 2u);
}

TEST(KZUDPRecvRetrans, RequestSentTwiceAndCounted) {
  for (bool enable : {true, false}) {
    SCOPED_TRACE(enable ? "retransmission on" : "retransmission off");
    KZUDP::KZUDPStatistics statistics;
    RecordingLog log;
    RecordingSocket socket;
    KZUDP::KZRetransRecvProcessor stage(KZUDP::KZRetransProcessorParam("retrans_recv", 1), enable, &log,
                                        &statistics, &socket);
    auto packet = [&](uint16_t seq, uint64_t time, bool isMsg) {
      auto sample = KZPLAT::SampleAllocator::allocate(16, KZUDP::kKZUDPParamSize, 0);
      auto* param = sample->emplaceParam<KZUDP::KZBufferParam>();
      param->seq = seq;
      param->time = time;
      param->isMsg = isMsg;
      stage.handleData(nullptr, sample);
    };
    packet(1, 10, false);
    packet(9, 20, true);  // a message packet is no part of the media sequence
    packet(4, 30, false);
    const size_t expected = enable ? 2 : 0;
    ASSERT_EQ(socket.sent.size(), expected);
    for (const auto& m : socket.sent) EXPECT_EQ(m.seqList, (std::vector<uint16_t>{2, 3}));
    EXPECT_EQ(statistics.retransReqSent, enable ? 1u : 0u);
    // Asked for at 30, 40 and 50; given up once they could no longer come
    // late, which the never-repaired count shows from the next request on.
    uint64_t t = 40;
    for (; t <= 50 + KZUDP::KZLossTracker::kLateArrivalMs; t += 10) packet(uint16_t(1 + t / 10), t, false);
    EXPECT_EQ(statistics.missingPackets, 2u);
    packet(uint16_t(2 + t / 10), t, false);  // skips one
    EXPECT_EQ(statistics.lostPackets, 2u);
  }
}

// --- Message reassembly.

class KZUDPRecvMsg : public testing::Test {
 protected:
  KZUDPRecvMsg() : stage(KZUDP::KZMsgProcessorParam("msg_recv", 1), &log, &statistics, &socket) {}

  // A retransmission request for `count` numbers from 1000 on, cut into
  // `pieces` fragment bodies.
  static std::vector<Bytes> requestBodies(int count, int pieces) {
    KZUDP::KZRetransReqMessage message;
    for (int i = 0; i < count; ++i) message.seqList.push_back(uint16_t(1000 + i));
    Bytes whole(size_t(message.size()));
    message.write(whole.data(), int32_t(whole.size()));
    std::vector<Bytes> out;
    const size_t step = (whole.size() + pieces - 1) / pieces;
    for (size_t at = 0; at < whole.size(); at += step) {
      out.emplace_back(whole.begin() + at, whole.begin() + std::min(whole.size(), at + step));
    }
    return out;
  }
  void fragment(uint16_t msgId, uint8_t index, bool last, const Bytes& body, bool needAck = true,
                uint8_t type = KZUDP::kKZUDPMsgRetransReq, bool isAck = false) {
    KZUDP::KZUDPMsgHeader header;
    header.msgId = msgId;
    header.index = index;
    header.type = type;
    header.last = last;
    header.needAck = needAck;
    header.isAck = isAck;
    Bytes bytes(4);
    KZUDP::writeMsgHeader(header, bytes.data(), 4);
    bytes.insert(bytes.end(), body.begin(), body.end());
    raw(bytes, true);
  }
  void raw(const Bytes& bytes, bool isMsg) {
    auto sample = KZPLAT::SampleAllocator::allocate(uint32_t(bytes.size()) + 1, KZUDP::kKZUDPParamSize, 0);
    sample->emplaceParam<KZUDP::KZBufferParam>()->isMsg = isMsg;
    if (!bytes.empty()) sample->writeData(0, bytes.data(), uint32_t(bytes.size()));
    stage.handleData(nullptr, sample);
  }

  KZUDP::KZUDPStatistics statistics;
  RecordingLog log;
  RecordingSocket socket;
  KZUDP::KZMsgRecvProcessor stage;
};

TEST_F(KZUDPRecvMsg, FragmentsInAnyOrderDuplicatesAcknowledgedAgain) {
  const auto bodies = requestBodies(300, 3);
  ASSERT_EQ(bodies.size(), 3u);
  fragment(7, 2, true, bodies[2]);
  fragment(7, 0, false, bodies[0]);
  fragment(7, 0, false, bodies[0]);  // a copy: ignored, acknowledged
  EXPECT_TRUE(socket.received.empty());
  fragment(7, 1, false, bodies[1]);
  ASSERT_EQ(socket.received.size(), 1u);
  ASSERT_EQ(socket.received[0].seqList.size(), 300u);
  for (size_t i = 0; i < 300; ++i) EXPECT_EQ(socket.received[0].seqList[i], 1000 + i);
  // A late copy of the finished message is old now; still acknowledged.
  fragment(7, 0, false, bodies[0]);
  EXPECT_EQ(socket.received.size(), 1u);
  EXPECT_EQ(log.find(0, "KZMsgRecvProcessor recv old msg idx=7, cur=8,type=0").size(), 1u);
  ASSERT_EQ(socket.acksSent.size(), 5u);
  EXPECT_EQ(socket.acksSent[2].index, 0);
  EXPECT_EQ(socket.acksSent[2].msgId, 7);
  EXPECT_EQ(stage.channel(0).getCurId(), 8);
}

TEST_F(KZUDPRecvMsg, OldIdIgnoredNewerIdDropsThePartial) {
  const auto bodies = requestBodies(4, 2);
  fragment(2, 0, false, bodies[0]);
  fragment(65535, 1, true, bodies[1]);  // 65535 is older than 2
  EXPECT_EQ(log.find(0, "KZMsgRecvProcessor recv old msg idx=65535, cur=2,type=0").size(), 1u);
  EXPECT_TRUE(socket.received.empty());
  fragment(3, 1, true, bodies[1]);  // drops what message 2 had
  fragment(2, 1, true, bodies[1]);  // now old
  EXPECT_TRUE(socket.received.empty());
  fragment(3, 0, false, bodies[0]);
  ASSERT_EQ(socket.received.size(), 1u);
  EXPECT_EQ(socket.received[0].seqList, (std::vector<uint16_t>{1000, 1001, 1002, 1003}));
  EXPECT_EQ(socket.acksSent.size(), 5u);
}

TEST_F(KZUDPRecvMsg, StrayIndexNeverCompletesAMessage) {
  const auto bodies = requestBodies(4, 2);
  // Past a known end: ignored, still acknowledged.
  fragment(4, 1, true, bodies[1]);
  fragment(4, 5, false, bodies[0]);
  EXPECT_TRUE(socket.received.empty());
  EXPECT_EQ(socket.acksSent.size(), 2u);
  fragment(4, 0, false, bodies[0]);
  ASSERT_EQ(socket.received.size(), 1u);
  EXPECT_EQ(socket.received[0].seqList, (std::vector<uint16_t>{1000, 1001, 1002, 1003}));

  // Before the end is known: forgotten once the last fragment names it.
  const auto three = requestBodies(6, 3);
  fragment(5, 0, false, three[0]);
  fragment(5, 7, false, three[1]);
  fragment(5, 2, true, three[2]);
  EXPECT_EQ(socket.received.size(), 1u);
  fragment(5, 1, false, three[1]);
  ASSERT_EQ(socket.received.size(), 2u);
  EXPECT_EQ(socket.received[1].seqList.size(), 6u);
}

// A peer that sends fragment after fragment of one message gets none kept
// past the limit, logged once; the next message is read.
TEST_F(KZUDPRecvMsg, EndlessFragmentsAreNotKept) {
  const Bytes body(1200, 0x55);
  for (int round = 0; round < 3; ++round) {
    for (int index = 0; index < 256; ++index) fragment(9, uint8_t(index), false, body);
  }
  EXPECT_EQ(stage.channel(0).getReceived(), KZUDP::KZMsgRecvChannel::kMaxFragments);
  EXPECT_EQ(log.find(1, "KZMsgRecvProcessor drop fragment of msg idx=9,type=0: index 4 past the limit of 4").size(),
            1u);
  fragment(9, 255, true, body);
  EXPECT_TRUE(socket.received.empty());

  // A message of the most fragments allowed still arrives.
  const auto bodies = requestBodies(20, int(KZUDP::KZMsgRecvChannel::kMaxFragments));
  ASSERT_EQ(bodies.size(), KZUDP::KZMsgRecvChannel::kMaxFragments);
  for (size_t i = 0; i < bodies.size(); ++i) fragment(10, uint8_t(i), i + 1 == bodies.size(), bodies[i]);
  ASSERT_EQ(socket.received.size(), 1u);
  EXPECT_EQ(socket.received[0].seqList.size(), 20u);
}

// A fragment may be as long as a datagram: what one message may keep is
// bounded in bytes, not only in fragments.
TEST_F(KZUDPRecvMsg, BodyIsBoundedInBytes) {
  struct Case {
    const char* name;
    int numbers;  // in the retransmission request
    int pieces;
    bool delivered;
  };
  const int atLimit = int(KZUDP::KZMsgRecvChannel::kMaxMessageBytes - 1) / 2;
  const Case cases[] = {
      {"the most numbers that fit, in four fragments", atLimit, 4, true},
      {"one number more", atLimit + 1, 4, false},
      {"four fragments of 16 000 bytes", 4 * 8000, 4, false},
      {"one fragment of 64 000 bytes", 32000, 1, false},
  };
  uint16_t msgId = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    socket.received.clear();
    const auto bodies = requestBodies(c.numbers, c.pieces);
    for (size_t i = 0; i < bodies.size(); ++i) fragment(msgId, uint8_t(i), i + 1 == bodies.size(), bodies[i]);
    ++msgId;
    ASSERT_EQ(socket.received.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(socket.received[0].seqList.size(), size_t(c.numbers));
    }
  }
}

TEST_F(KZUDPRecvMsg, AcknowledgementsUnknownTypesAndBadHeaders) {
  fragment(9, 3, true, {}, false, KZUDP::kKZUDPMsgProbeReq, true);
  ASSERT_EQ(socket.acksReceived.size(), 1u);
  EXPECT_EQ(socket.acksReceived[0].msgId, 9);
  EXPECT_EQ(socket.acksReceived[0].index, 3);
  fragment(1, 0, true, {1, 2}, true, 3);
  EXPECT_EQ(log.find(0, "KZMsgRecvProcessor drop unknow udp msg type 3,msgId=1,buffersize=6").size(), 1u);
  raw({0, 1, 2}, true);
  EXPECT_EQ(log.find(2, "KZMsgRecvProcessor parse udp message header fail!").size(), 1u);
  raw({0, 1, 0, 0x2A, 9, 9}, false);  // not a message packet: not this stage's
  EXPECT_TRUE(socket.acksSent.empty());
  EXPECT_TRUE(socket.received.empty());
  // A body that does not read as its type is acknowledged and dropped.
  fragment(1, 0, true, {0, 1});
  EXPECT_EQ(socket.acksSent.size(), 1u);
  EXPECT_TRUE(socket.received.empty());
}

// --- The chain.

// Every datagram the send chain put out.
std::vector<Bytes> sentDatagrams(kzudp_send_test::SendChain& chain) {
  std::vector<Bytes> out;
  for (const auto& sent : chain.raw.sent()) out.push_back(sent.bytes);
  chain.raw.clear();
  return out;
}

TEST(KZUDPRecvChain, MediaArrivesStrippedWithItsCounters) {
  KZPLAT::ManualClock clock;
  kzudp_send_test::SendChainOptions sendOptions;
  sendOptions.fecEnable = false;
  kzudp_send_test::SendChain sender(sendOptions);
  RecvChain chain;
  const Bytes body = bodyOf(500, 5);
  sender.sendMedia(body, 5);
  sender.sendMedia(bodyOf(40, 6), 6);
  for (const auto& d : sentDatagrams(sender)) chain.receive(d, "10.9.8.7", 4321);
  ASSERT_EQ(chain.dispatcher.packets.size(), 2u);
  const auto& p = chain.dispatcher.packets[0];
  EXPECT_EQ(p.bytes, body);
  EXPECT_EQ(p.channelId, 5);
  EXPECT_EQ(p.ip, "10.9.8.7");
  EXPECT_EQ(p.port, 4321);
  EXPECT_EQ(p.param.seq, 1);
  EXPECT_EQ(chain.dispatcher.packets[1].channelId, 6);
  EXPECT_EQ(chain.statistics.jitterCount, 2u);
  EXPECT_TRUE(chain.owner.sent.empty());
}

TEST(KZUDPRecvChain, ArrivalJitterDelayTrendAndReceiveBitrate) {
  KZPLAT::ManualClock clock;
  clock.advanceMs(1000);
  kzudp_send_test::SendChainOptions sendOptions;
  sendOptions.fecEnable = false;
  kzudp_send_test::SendChain sender(sendOptions);
  RecvChain chain;
  sender.sendMedia(bodyOf(100, 1), 5);
  clock.advanceMs(20);
  sender.sendMedia(bodyOf(100, 2), 5);
  const auto datagrams = sentDatagrams(sender);
  ASSERT_EQ(datagrams.size(), 2u);
  // Sent 20 ms apart, arriving 50 ms apart: 30 ms of spread.
  clock.advanceMs(100);
  chain.receive(datagrams[0]);
  clock.advanceMs(50);
  chain.receive(datagrams[1]);
  EXPECT_EQ(chain.statistics.jitter, 30u / 16);
  EXPECT_EQ(chain.statistics.jitterCount, 2u);
  EXPECT_EQ(chain.statistics.jitterAccum, 29u);  // 30 less the drain of 0.15625

  // Then sent every 20 ms, arriving 5 and 35 ms apart in turn: each step's
  // spread is 15 ms, and the estimate settles near it.
  constexpr int kSteady = 120;
  for (int i = 0; i < kSteady; ++i) {
    sender.sendMedia(bodyOf(100, uint8_t(i)), 5);
    clock.advanceMs(20);
  }
  const auto steady = sentDatagrams(sender);
  ASSERT_EQ(steady.size(), size_t(kSteady));
  for (int i = 0; i < kSteady; ++i) {
    clock.advanceMs(i % 2 == 0 ? 5 : 35);
    chain.receive(steady[i]);
  }
  EXPECT_GE(chain.statistics.jitter, 13u);
  EXPECT_LE(chain.statistics.jitter, 15u);

  // The bitrate of what the entry counted, every 25th tick.
  chain.statistics.recvBytes = 50000;
  for (int i = 0; i < 24; ++i) chain.pkt->onTimer(0);
  EXPECT_EQ(chain.statistics.recvBitrate, 0u);
  chain.pkt->onTimer(0);
  EXPECT_EQ(chain.statistics.recvBitrate, 50000u * 8000 / 500);
  chain.statistics.recvBytes += 1000;
  for (int i = 0; i < 25; ++i) chain.pkt->onTimer(0);
  EXPECT_EQ(chain.statistics.recvBitrate, 1000u * 8000 / 500);
}

TEST(KZUDPRecvChain, TrafficCountedOncePerKind) {
  // Both probe bits count the packet once; each byte counter adds the wire
  // overhead of IP, UDP and both trailers.
  RecvChain chain;
  KZUDP::KZUDPAuthenticator auth(chain.options.authMode, chain.options.key);
  auto frame = [&](uint8_t flags, size_t bodySize) {
    auto sample = KZPLAT::SampleAllocator::allocate(uint32_t(bodySize) + 16, KZUDP::kKZUDPParamSize, 16);
    const Bytes body = bodyOf(bodySize, 1);
    sample->writeData(0, body.data(), uint32_t(body.size()));
    KZUDP::kzudpInitHeader(sample, 0);
    sample->getData()[4] = flags;
    auth.append(sample);
    chain.enter(Bytes(sample->getData(), sample->getData() + sample->getUsedSize()), 3);
  };
  frame(KZUDP::kKZUDPFlagProbe | KZUDP::kKZUDPFlagProbeCopy, 100);
  frame(KZUDP::kKZUDPFlagRetrans, 50);
  EXPECT_EQ(chain.statistics.probeRecvPackets, 1u);
  EXPECT_EQ(chain.statistics.probeRecvBytes, 8u + 100 + 36);
  EXPECT_EQ(chain.statistics.retransRecvPackets, 1u);
  EXPECT_EQ(chain.statistics.retransRecvBytes, 8u + 50 + 36);
  EXPECT_EQ(chain.statistics.fecRecvPackets + chain.statistics.msgRecvPackets, 0u);
  // The probe copy has served once measured: only the resend goes on.
  ASSERT_EQ(chain.dispatcher.packets.size(), 1u);
  EXPECT_TRUE(chain.dispatcher.packets[0].param.isRetrans);
}

// Probe filler repeats the newest media under numbers of its own. The
// receivers must not get the media twice (a video receiver that sees a long
// run of old packets starts over and waits for a key frame), and the loss
// tracker must still take the copies' numbers, or it would ask for them.
TEST(KZUDPRecvChain, ProbeCopiesAreTrackedButNotDelivered) {
  RecvChain chain;
  KZUDP::KZUDPAuthenticator auth(chain.options.authMode, chain.options.key);
  auto frame = [&](uint16_t seq, uint8_t flags, uint8_t fill) {
    auto sample = KZPLAT::SampleAllocator::allocate(200, KZUDP::kKZUDPParamSize, 16);
    const Bytes body = bodyOf(120, fill);
    sample->writeData(0, body.data(), uint32_t(body.size()));
    KZUDP::kzudpInitHeader(sample, 0);
    KZUDP::kzudpSetSeq(sample, seq);
    sample->getData()[4] = flags;
    auth.append(sample);
    chain.enter(Bytes(sample->getData(), sample->getData() + sample->getUsedSize()), 3);
  };
  const uint8_t copy = KZUDP::kKZUDPFlagProbe | KZUDP::kKZUDPFlagProbeCopy;
  frame(1, 0, 1);
  frame(2, KZUDP::kKZUDPFlagProbe, 2);  // marked media: delivered
  for (uint16_t seq = 3; seq < 40; ++seq) frame(seq, copy, seq % 2 ? 1 : 2);
  frame(40, 0, 3);
  ASSERT_EQ(chain.dispatcher.packets.size(), 3u);
  EXPECT_EQ(chain.dispatcher.packets[0].param.seq, 1);
  EXPECT_EQ(chain.dispatcher.packets[1].param.seq, 2);
  EXPECT_EQ(chain.dispatcher.packets[2].param.seq, 40);
  EXPECT_EQ(chain.statistics.probeRecvPackets, 38u);
  EXPECT_TRUE(chain.owner.sent.empty());
  EXPECT_EQ(chain.statistics.lostPackets, 0u);
}

TEST(KZUDPRecvChain, MismatchesAndShortDatagramsDropSilently) {
  kzudp_send_test::SendChainOptions sendOptions;
  sendOptions.fecEnable = false;
  kzudp_send_test::SendChain sender(sendOptions);
  sender.sendMedia(bodyOf(200, 5), 5);
  const Bytes good = sentDatagrams(sender).at(0);

  struct Case {
    const char* name;
    Bytes datagram;
  };
  std::vector<Case> cases;
  Bytes badAuth = good;
  badAuth[good.size() - 5] ^= 1;
  cases.push_back({"authentication trailer", badAuth});
  Bytes badBody = good;
  badBody[20] ^= 0x80;
  cases.push_back({"body under the tag", badBody});
  Bytes badChannel = good;
  badChannel[good.size() - 1] ^= 1;
  cases.push_back({"channel trailer", badChannel});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecvChain chain;
    chain.receive(c.datagram);
    EXPECT_TRUE(chain.dispatcher.packets.empty());
    EXPECT_TRUE(chain.log.lines().empty());
    // The trend and jitter estimates run before the tag is checked, so only
    // these may move.
    chain.statistics.jitterAccum = chain.statistics.jitterCount = 0;
    EXPECT_TRUE(statisticsUntouched(chain.statistics));
  }
  {
    RecvChainOptions wrongKey;
    wrongKey.key = "another-key";
    RecvChain chain(wrongKey);
    chain.receive(good);
    EXPECT_TRUE(chain.dispatcher.packets.empty());
  }

  // Too short for the header it announces and the authentication trailer
  // (the channel trailer already gone): nothing is read, nothing counted.
  Bytes extension = {0, 0, 0, 1, KZUDP::kKZUDPFlagExtension, 0, 0, 1, 10, 1, 2, 3, 4, 5, 6, 7};
  for (const Bytes& inner : {Bytes{}, Bytes{1, 2, 3}, Bytes(11, 0), extension}) {
    SCOPED_TRACE(inner.size());
    RecvChain chain;
    chain.enter(inner, 5);
    EXPECT_TRUE(chain.dispatcher.packets.empty());
    EXPECT_TRUE(chain.log.lines().empty());
    EXPECT_TRUE(statisticsUntouched(chain.statistics));
  }
}

TEST(KZUDPRecvChain, FecPacketsGoStraightThroughWhenDecodingIsOff) {
  KZPLAT::ManualClock clock;
  kzudp_send_test::SendChainOptions sendOptions;
  sendOptions.fecNum = 2;
  kzudp_send_test::SendChain sender(sendOptions);
  for (int i = 0; i < 3; ++i) sender.sendMedia(bodyOf(100, uint8_t(i)), 5);
  sender.advanceAndTick(clock, 60);
  const auto datagrams = sentDatagrams(sender);
  RecvChainOptions options;
  options.fecEnable = false;
  RecvChain chain(options);
  for (const auto& d : datagrams) chain.receive(d);
  EXPECT_EQ(chain.dispatcher.packets.size(), datagrams.size());
  EXPECT_EQ(chain.statistics.fecRecvPackets, datagrams.size());
}

TEST(KZUDPRecvChain, FecRepairsOneLossPerGroupOntoEachPacketsOwnChannel) {
  for (bool retransEnable : {false, true}) {
    SCOPED_TRACE(retransEnable ? "a retransmitted copy follows" : "retransmission off");
    KZPLAT::ManualClock clock;
    kzudp_send_test::SendChainOptions sendOptions;
    sendOptions.fecNum = 2;
    kzudp_send_test::SendChain sender(sendOptions);
    RecvChainOptions options;
    options.retransEnable = retransEnable;
    RecvChain chain(options);

    // Two video channels share every group; each body starts with its
    // channel and its number.
    std::map<std::pair<uint16_t, uint8_t>, Bytes> inputs;
    uint8_t number = 0;
    size_t resent = 0;
    for (int group = 0; group < 4; ++group) {
      for (int i = 0; i < 4; ++i, ++number) {
        const uint16_t channel = (i % 2) ? 6 : 5;
        Bytes body = bodyOf(150 + 90 * i, uint8_t(channel));
        body[1] = number;
        inputs[{channel, number}] = body;
        sender.sendMedia(body, channel);
      }
      sender.advanceAndTick(clock, 60);
      auto datagrams = sentDatagrams(sender);
      ASSERT_GE(datagrams.size(), 6u);
      // One source slice lost per group, a different position each time.
      datagrams.erase(datagrams.begin() + group);
      for (const auto& d : datagrams) {
        clock.advanceMs(3);
        chain.receive(d);
      }
      // The far side answers the requests: the lost slice comes again.
      for (const auto& request : chain.owner.sent) {
        KZUDP::KZRetransReqMessage message;
        message.seqList = request.seqList;
        sender.retrans->handleMessage(message);
      }
      chain.owner.sent.clear();
      for (const auto& d : sentDatagrams(sender)) {
        ++resent;
        chain.receive(d);
      }
    }
    // The first group's loss is the very first datagram: nothing before it
    // shows it missing.
    EXPECT_EQ(resent, retransEnable ? 3u : 0u);
    ASSERT_EQ(chain.dispatcher.packets.size(), inputs.size());
    std::map<std::pair<uint16_t, uint8_t>, int> seen;
    for (const auto& p : chain.dispatcher.packets) {
      ASSERT_GE(p.bytes.size(), 2u);
      const std::pair<uint16_t, uint8_t> key{p.bytes[0], p.bytes[1]};
      ASSERT_TRUE(inputs.count(key)) << "channel " << int(p.bytes[0]) << " number " << int(p.bytes[1]);
      EXPECT_EQ(p.bytes, inputs[key]);
      EXPECT_EQ(p.channelId, key.first) << "number " << int(key.second);
      EXPECT_EQ(p.param.channelId, key.first);
      EXPECT_EQ(p.ip, "10.1.2.3");
      EXPECT_EQ(p.port, 4000);
      ++seen[key];
    }
    for (const auto& s : seen) EXPECT_EQ(s.second, 1);
    EXPECT_EQ(chain.fec->getDecodedCount(), inputs.size());
    // A copy comes under a new number, so each loss is asked for in all
    // three passes; the store sends it once.
    EXPECT_EQ(chain.statistics.retransReqSent, retransEnable ? 9u : 0u);
  }
}

}  // namespace
}  // namespace kzudp_recv_test
