// Two transports over the in-memory link: loss repair by FEC and by
// retransmission, socket ids and dispatch, what the entry point refuses,
// bandwidth adaptation across the link and the receive-chain reset. Runs
// under ThreadSanitizer: the pacing queues send while the test thread plays
// the network queue and another thread reads the published statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "kzplat/tests/TestSupport.h"
#include "kzudp/src/recv/KZMsgRecvProcessor.h"
#include "kzudp/src/recv/KZRetransRecvProcessor.h"
#include "kzudp/tests/KZUDPLinkFixture.h"

namespace kzudp_link_test {
namespace {

KZUDP::KZUDPSocketParam socketParam(bool fec, bool retrans, bool pacing = false) {
  KZUDP::KZUDPSocketParam p;
  p.fecEnable = fec;
  p.retransEnable = retrans;
  p.pacingEnable = pacing;
  p.type = 1;
  return p;
}

// The numbers a receiver got for a channel, each checked against what was sent.
std::vector<int64_t> numbersOf(const LinkReceiver& receiver, uint16_t channelId) {
  std::vector<int64_t> out;
  for (const auto& p : receiver.packets) {
    EXPECT_EQ(p.channelId, channelId);
    out.push_back(packetNumber(p.bytes, channelId));
  }
  return out;
}

std::vector<int64_t> range(int64_t count) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < count; ++i) out.push_back(i);
  return out;
}

// Sends packets 0 to count - 1 from a on channel 10, one a tick, lets the
// link run `settleTicks` more (the repairs' round trips), and returns the
// numbers the receiver got, in order of number.
std::vector<int64_t> sendAndCollect(Link& link, int32_t a, const LinkReceiver& receiver, int count, int settleTicks) {
  for (int n = 0; n < count; ++n) {
    link.a.send(a, 10, uint32_t(n));
    link.tick();
  }
  link.tick(settleTicks);
  std::vector<int64_t> got = numbersOf(receiver, 10);
  std::sort(got.begin(), got.end());
  return got;
}

// Transport messages take the channel of their socket's last media packet:
// b sends one packet on channel 10 first, for a receiver a keeps there.
void openReturnPath(Link& link, int32_t a, int32_t b, LinkReceiver* atA) {
  link.a.transport->registerReceiver(a, atA, 10);
  link.b.send(b, 10, 0);
  link.tick();
}

bool sameStatistics(const KZUDP::KZUDPStatistics& x, const KZUDP::KZUDPStatistics& y) {
  return memcmp(&x, &y, sizeof x) == 0;
}

// --- Loss repair.

TEST(KZUDPLinkTest, FecRepairsOneLossPerGroupOnEachChannel) {
  for (const bool retrans : {true, false}) {
    SCOPED_TRACE(retrans ? "retransmission on" : "retransmission off");
    Link link;
    const int32_t a = link.a.createSocket(socketParam(true, retrans, true));
    const int32_t b = link.b.createSocket(socketParam(true, retrans));
    link.a.transport->setFecNum(a, 2);
    link.a.transport->setBitrate(a, 8000000);
    LinkReceiver video1, video2;
    link.b.transport->registerReceiver(b, &video1, 10);
    link.b.transport->registerReceiver(b, &video2, 11);
    LinkReceiver returnPath;
    openReturnPath(link, a, b, &returnPath);
    // The first slice of every group is lost; its group's redundancy repairs it.
    bool lostInGroup = false;
    uint64_t lost = 0;
    link.a.out.setScript([&](const Datagram& d, size_t) {
      Fate fate;
      if (!d.ok || !(d.flags & KZUDP::kKZUDPFlagFec) || (d.flags & (KZUDP::kKZUDPFlagMsg | KZUDP::kKZUDPFlagRetrans)))
        return fate;
      if (d.body.size() > 1 && (d.body[1] & 1)) {
        lostInGroup = false;
      } else if (!lostInGroup) {
        lostInGroup = true;
        fate.lost = true;
        ++lost;
      }
      return fate;
    });
    constexpr int kPerChannel = 40;
    for (int n = 0; n < kPerChannel; ++n) {
      link.a.send(a, 10, uint32_t(n));
      link.a.send(a, 11, uint32_t(n));
      link.tick();
    }
    link.tick(10);

    EXPECT_EQ(numbersOf(video1, 10), range(kPerChannel));
    EXPECT_EQ(numbersOf(video2, 11), range(kPerChannel));
    const auto sentB = link.b.statistics(b);
    const auto sentA = link.a.statistics(a);
    if (retrans) {
      // The repaired packets were also asked for, and their copies arrived after the repair.
      EXPECT_GT(sentB.retransReqSent, 0u);
      EXPECT_GT(sentA.retransSentPackets, 0u);
      EXPECT_GT(sentB.retransRecvPackets, 0u);
    } else {
      EXPECT_EQ(link.b.out.countMessages(KZUDP::kKZUDPMsgRetransReq, false), 0u);
      EXPECT_EQ(sentB.retransReqSent, 0u);
    }
    EXPECT_GT(sentB.fecRecvPackets, 0u);
    // Every packet that lost a slice came back rebuilt from the redundancy.
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(sentB.fecRecoveredPackets, lost);
  }
}

// A resent packet travels under a new sequence number, so the receiver's
// tracker asks for a lost one in all three passes, each request sent twice;
// the sender resends it once. What the tracker gave up on shows in counter
// 26 from the next request on.
TEST(KZUDPLinkTest, WithoutFecALossIsRequestedTwiceAndRepairedOrCounted) {
  struct Case {
    const char* name;
    bool senderKeepsPackets;
    std::set<int64_t> lost;  // packet numbers whose first copy is lost
    size_t requests;
    uint64_t resent;
    uint64_t neverRepaired;
  };
  const Case cases[] = {
      {"resent and repaired", true, {4}, 6, 1, 0},
      {"nothing to resend", false, {4, 40}, 12, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    const int32_t a = link.a.createSocket(socketParam(false, c.senderKeepsPackets));
    const int32_t b = link.b.createSocket(socketParam(false, true));
    LinkReceiver receiver, returnPath;
    link.b.transport->registerReceiver(b, &receiver, 10);
    openReturnPath(link, a, b, &returnPath);
    link.a.out.setScript([&](const Datagram& d, size_t) {
      Fate fate;
      fate.lost = d.ok && !(d.flags & (KZUDP::kKZUDPFlagMsg | KZUDP::kKZUDPFlagRetrans)) &&
                  c.lost.count(packetNumber(d.body, 10)) != 0;
      return fate;
    });
    constexpr int kPackets = 80;
    const std::vector<int64_t> got = sendAndCollect(link, a, receiver, kPackets, 5);
    std::vector<int64_t> expected;
    for (int64_t n = 0; n < kPackets; ++n) {
      if (c.senderKeepsPackets || c.lost.count(n) == 0) expected.push_back(n);
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(link.b.out.countMessages(KZUDP::kKZUDPMsgRetransReq, false), c.requests);
    EXPECT_EQ(link.a.statistics(a).retransSentPackets, c.resent);
    const auto statsB = link.b.statistics(b);
    EXPECT_EQ(statsB.retransReqSent, c.requests / 2);
    EXPECT_EQ(statsB.lostPackets, c.neverRepaired);
    EXPECT_EQ(statsB.missingPackets, c.lost.size()) << "the road's loss, repaired or not";
  }
}

// A resent packet of a group that FEC could not repair (more losses than
// redundancy) still reaches the receiver, once, however late the resend
// arrives after its group was finished.
TEST(KZUDPLinkTest, ALossBeyondTheFecCountIsRepairedByItsResendExactlyOnce) {
  constexpr int kPackets = 40;
  const std::set<int64_t> burst = {10, 11, 12};
  for (const int fecNum : {0, 1, 2}) {
    for (const uint64_t delayMs : {0, 60, 150}) {
      SCOPED_TRACE(testing::Message() << "FEC count " << fecNum << ", delay " << delayMs << " ms");
      Link link;
      const int32_t a = link.a.createSocket(socketParam(fecNum != 0, true));
      const int32_t b = link.b.createSocket(socketParam(fecNum != 0, true));
      if (fecNum != 0) link.a.transport->setFecNum(a, uint16_t(fecNum));
      LinkReceiver receiver, returnPath;
      link.b.transport->registerReceiver(b, &receiver, 10);
      openReturnPath(link, a, b, &returnPath);
      // The first copy of each packet of the burst is lost. With FEC a
      // packet travels as source slices behind the 4-byte group header and a
      // descriptor; its first slice begins with its number.
      int64_t sliced = -1;
      link.a.out.setScript([&](const Datagram& d, size_t) {
        Fate fate;
        fate.delayMs = delayMs;
        if (!d.ok || (d.flags & (KZUDP::kKZUDPFlagMsg | KZUDP::kKZUDPFlagRetrans))) return fate;
        int64_t number = packetNumber(d.body, 10);
        if (d.flags & KZUDP::kKZUDPFlagFec) {
          if (d.body.size() < 9 || (d.body[1] & 1)) return fate;
          if ((d.body[4] & 1) == 0) sliced = int64_t(d.body[6]) << 16 | int64_t(d.body[7]) << 8 | d.body[8];
          number = sliced;
        }
        fate.lost = burst.count(number) != 0;
        return fate;
      });
      link.b.out.setScript([&](const Datagram&, size_t) {
        Fate fate;
        fate.delayMs = delayMs;
        return fate;
      });
      EXPECT_EQ(sendAndCollect(link, a, receiver, kPackets, 40), range(kPackets));
      EXPECT_GE(link.a.statistics(a).retransSentPackets, burst.size());
    }
  }
}

// The sender gives each stored packet up as it resends it, and stores the
// resend under a number of its own: a lost resend leaves a hole in the new
// numbers, asked for at the next arrival like any other loss. So every lost
// copy costs one round trip more, never a wait for the requests of the
// first number (they went out within a few passes and were spent at once).
TEST(KZUDPLinkTest, ALostResendIsAskedForUnderItsOwnNumberOneRoundTripLater) {
  struct Case {
    int resendsLost;
    uint64_t delayMs;  // each way
  };
  const Case cases[] = {{1, 0}, {2, 0}, {1, 150}, {3, 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.resendsLost << " resends lost, " << c.delayMs << " ms each way");
    Link link;
    const int32_t a = link.a.createSocket(socketParam(false, true));
    const int32_t b = link.b.createSocket(socketParam(false, true));
    LinkReceiver receiver, returnPath;
    link.b.transport->registerReceiver(b, &receiver, 10);
    openReturnPath(link, a, b, &returnPath);
    std::vector<uint64_t> copiesLeft;  // of packet 4, by the clock
    link.a.out.setScript([&](const Datagram& d, size_t) {
      Fate fate;
      fate.delayMs = c.delayMs;
      if (d.ok && !(d.flags & KZUDP::kKZUDPFlagMsg) && packetNumber(d.body, 10) == 4) {
        copiesLeft.push_back(KZPLAT::currentTimeMs());
        fate.lost = copiesLeft.size() <= size_t(1 + c.resendsLost);
      }
      return fate;
    });
    link.b.out.setScript([&](const Datagram&, size_t) {
      Fate fate;
      fate.delayMs = c.delayMs;
      return fate;
    });
    constexpr int kPackets = 60;
    EXPECT_EQ(sendAndCollect(link, a, receiver, kPackets, 40), range(kPackets));
    ASSERT_EQ(copiesLeft.size(), size_t(2 + c.resendsLost)) << "one resend per lost copy, no more";
    // A copy is noticed lost at the next arrival (one packet a tick), and
    // the request and the resend each cross the link once.
    const uint64_t roundTrip = 2 * c.delayMs + 2 * kTickMs;
    for (size_t k = 1; k < copiesLeft.size(); ++k) {
      EXPECT_LE(copiesLeft[k] - copiesLeft[k - 1], roundTrip) << "copy " << k;
    }
  }
}

// A client that only receives (its camera off, say) has sent no media for
// its requests to ride on: they go on the channel its media arrives on, and
// only requests that left are counted.
TEST(KZUDPLinkTest, AReceiveOnlyClientAsksForWhatItLost) {
  Link link;
  const int32_t a = link.a.createSocket(socketParam(false, true));
  const int32_t b = link.b.createSocket(socketParam(false, true));
  LinkReceiver receiver;
  link.b.transport->registerReceiver(b, &receiver, 10);
  const std::set<int64_t> lost = {12, 27};
  link.a.out.setScript([&](const Datagram& d, size_t) {
    Fate fate;
    fate.lost = d.ok && !(d.flags & (KZUDP::kKZUDPFlagMsg | KZUDP::kKZUDPFlagRetrans)) &&
                lost.count(packetNumber(d.body, 10)) != 0;
    return fate;
  });
  // a keeps a receiver on the channel b's requests come on.
  LinkReceiver atA;
  link.a.transport->registerReceiver(a, &atA, 10);
  constexpr int kPackets = 40;
  EXPECT_EQ(sendAndCollect(link, a, receiver, kPackets, 10), range(kPackets));
  const size_t requests = link.b.out.countMessages(KZUDP::kKZUDPMsgRetransReq, false);
  EXPECT_GT(requests, 0u);
  for (const auto& sent : link.b.out.sent()) EXPECT_EQ(sent.datagram.channelId, 10);
  EXPECT_EQ(link.b.statistics(b).retransReqSent, requests / 2);
  EXPECT_EQ(link.a.statistics(a).retransSentPackets, lost.size());
}

// --- Sockets and dispatch.

TEST(KZUDPLinkTest, SocketIdsAreNeverReused) {
  Link link;
  EXPECT_EQ(link.a.createSocket(socketParam(false, false)), 1);
  EXPECT_EQ(link.a.createSocket(socketParam(false, false)), 2);
  link.a.deleteSocket(1);
  EXPECT_EQ(link.a.createSocket(socketParam(false, false)), 3);
  KZUDP::KZUDPStatistics statistics;
  EXPECT_FALSE(link.a.transport->getStatistics(1, &statistics));
  EXPECT_TRUE(link.a.transport->getStatistics(3, &statistics));
  // Operations on the deleted id do nothing.
  link.a.send(1, 10, 0);
  link.a.transport->setBitrate(1, 1000);
  link.a.transport->setFecNum(1, 2);
  link.tick();
  EXPECT_TRUE(link.a.out.sent().empty());
}

TEST(KZUDPLinkTest, EveryReceiverOfAChannelGetsItsOwnSample) {
  Link link;
  const int32_t a = link.a.createSocket(socketParam(false, false));
  const int32_t b = link.b.createSocket(socketParam(false, false));
  // Both decipher in place, as receive processors do.
  LinkReceiver first, second;
  first.scribble = second.scribble = true;
  link.b.transport->registerReceiver(b, &first, 10);
  link.b.transport->registerReceiver(b, &second, 10);
  link.b.transport->registerReceiver(b, &second, 10);
  auto& dispatcher = link.b.transport->getSocket(b)->dispatcher();
  EXPECT_EQ(dispatcher.getReceiverNum(10), 2u);
  for (int n = 0; n < 5; ++n) link.a.send(a, 10, uint32_t(n));
  link.tick();
  EXPECT_EQ(numbersOf(first, 10), range(5));
  EXPECT_EQ(numbersOf(second, 10), range(5));
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NE(first.packets[i].sample, second.packets[i].sample);
    EXPECT_EQ(second.packets[i].param.channelId, 10);
    EXPECT_EQ(first.packets[i].param.channelId, 10);
  }

  link.b.transport->unRegisterReceiver(b, &first, 10);
  link.a.send(a, 10, 5);
  link.tick();
  EXPECT_EQ(first.packets.size(), 5u);
  EXPECT_EQ(numbersOf(second, 10), range(6));

  link.b.transport->unRegisterReceiver(b, &second, 10);
  EXPECT_EQ(dispatcher.getReceiverNum(10), 0u);
  EXPECT_EQ(link.b.log.find(3, "KZDisPatcher removeReceiver channelId=10 receiverNum=0").size(), 1u);
  const auto before = link.b.statistics(b);
  link.a.send(a, 10, 6);
  link.tick();
  EXPECT_EQ(second.packets.size(), 6u);
  EXPECT_TRUE(sameStatistics(before, link.b.statistics(b))) << "an unclaimed datagram counts nowhere";
}

// A datagram of `inner` bytes behind which a matching channel trailer for
// channel 10 is appended.
Bytes withChannelTrailer(const Bytes& inner) {
  auto sample = KZPLAT::SampleAllocator::allocate(uint32_t(inner.size()) + 8, 0, 0);
  if (!inner.empty()) sample->writeData(0, inner.data(), uint32_t(inner.size()));
  EXPECT_TRUE(KZUDP::kzudpAppendChannelTrailer(sample, 10));
  return Bytes(sample->getData(), sample->getData() + sample->getUsedSize());
}

TEST(KZUDPLinkTest, TheEntryPointRefusesWhatIsNotOursBeforeCountingIt) {
  Link link;
  const int32_t a = link.a.createSocket(socketParam(false, false));
  const int32_t b = link.b.createSocket(socketParam(false, false));
  LinkReceiver receiver;
  link.b.transport->registerReceiver(b, &receiver, 10);
  link.a.send(a, 10, 0);
  link.a.send(a, 11, 1);  // for a channel b has no receiver for
  const auto sent = link.a.out.sent();
  ASSERT_EQ(sent.size(), 2u);
  const Bytes good = sent[0].bytes;

  Bytes badTag = good;
  badTag[badTag.size() - 3] ^= 0x40;
  Bytes badAuth = good;
  badAuth[badAuth.size() - 6] ^= 0x01;
  // Headers: a plain one, and one announcing a 200-byte extension.
  const Bytes header = {0, 0, 0, 1, 0, 0, 0, 0};
  Bytes extended = header;
  extended[4] = KZUDP::kKZUDPFlagExtension;
  extended.push_back(200);
  extended.resize(extended.size() + 10, 0x55);
  struct Case {
    const char* name;
    Bytes bytes;
    bool counted;  // reaches a socket's counters
  };
  const Case cases[] = {
      {"channel trailer alone", withChannelTrailer({0, 0, 0, 1}), false},
      {"header without authentication trailer", withChannelTrailer(header), false},
      {"extension longer than the datagram", withChannelTrailer(extended), false},
      {"channel trailer mismatch", badTag, false},
      {"unclaimed channel", sent[1].bytes, false},
      {"authentication mismatch", badAuth, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = link.b.statistics(b);
    const size_t lines = link.b.log.lines().size();
    link.b.transport->onRecvData(Link::datagramSample(c.bytes), KZPLAT::currentTimeMs(), "127.0.0.1", 1);
    const auto after = link.b.statistics(b);
    EXPECT_EQ(after.recvPackets, before.recvPackets + (c.counted ? 1 : 0));
    if (!c.counted) {
      EXPECT_TRUE(sameStatistics(before, after));
    }
    EXPECT_TRUE(receiver.packets.empty());
    EXPECT_EQ(link.b.log.lines().size(), lines) << "dropped without a word";
  }
  link.b.transport->onRecvData(Link::datagramSample(good), KZPLAT::currentTimeMs(), "127.0.0.1", 1);
  EXPECT_EQ(numbersOf(receiver, 10), range(1));
  // The good one alone.
  EXPECT_EQ(link.b.statistics(b).recvPackets, 1u);
  EXPECT_EQ(link.b.statistics(b).recvBytes, good.size() + 28);
}

// Datagrams that fail the tag check count nowhere: not in the packets and
// bytes received, not in the jitter, the delay trend or the order check the
// bandwidth adaptation reads. A clean stream and the same stream with
// forgeries (the next number, a send time far off) and garbage between its
// datagrams leave the same record.
TEST(KZUDPLinkTest, DatagramsFailingTheTagCheckMoveNoMeasure) {
  auto run = [](bool forged) {
    Link link;
    const int32_t a = link.a.createSocket(socketParam(false, false));
    const int32_t b = link.b.createSocket(socketParam(false, false));
    LinkReceiver receiver;
    link.b.transport->registerReceiver(b, &receiver, 10);
    std::mt19937 rng(11);
    for (uint32_t n = 0; n < 40; ++n) {
      link.a.send(a, 10, n);
      const Bytes good = link.a.out.sent().back().bytes;
      link.tick();
      if (!forged) continue;
      for (int i = 0; i < 3; ++i) {
        Bytes forgery = good;
        const uint16_t seq = uint16_t((forgery[2] << 8 | forgery[3]) + 1);
        forgery[2] = uint8_t(seq >> 8);
        forgery[3] = uint8_t(seq);
        for (int at = 5; at < 8; ++at) forgery[size_t(at)] = uint8_t(rng());
        Bytes garbage(40 + rng() % 600);
        for (uint8_t& v : garbage) v = uint8_t(rng());
        garbage[4] = 0;  // a plain header
        for (const Bytes& bytes : {forgery, withChannelTrailer(garbage)}) {
          link.b.transport->onRecvData(Link::datagramSample(bytes), KZPLAT::currentTimeMs() + rng() % 5000,
                                       "127.0.0.1", 1);
        }
      }
    }
    link.tick(30);
    EXPECT_EQ(numbersOf(receiver, 10), range(40));
    return link.b.statistics(b);
  };
  const KZUDP::KZUDPStatistics clean = run(false);
  const KZUDP::KZUDPStatistics forged = run(true);
  EXPECT_EQ(forged.recvPackets, clean.recvPackets);
  EXPECT_EQ(forged.recvBytes, clean.recvBytes);
  EXPECT_EQ(forged.jitter, clean.jitter);
  EXPECT_EQ(forged.jitterAccum, clean.jitterAccum);
  EXPECT_EQ(forged.jitterCount, clean.jitterCount);
  EXPECT_TRUE(sameStatistics(forged, clean));
}

TEST(KZUDPLinkTest, ADatagramWithFullParameterRoomIsUsedInPlace) {
  Link link;
  const int32_t a = link.a.createSocket(socketParam(false, false));
  const int32_t b = link.b.createSocket(socketParam(false, false));
  LinkReceiver receiver;
  link.b.transport->registerReceiver(b, &receiver, 10);
  link.a.send(a, 10, 0);
  const Bytes bytes = link.a.out.sent().at(0).bytes;
  for (const uint32_t room : {KZUDP::kKZUDPParamSize, KZUDP::kKZUDPParamSize - 1}) {
    SCOPED_TRACE(room);
    receiver.packets.clear();
    auto datagram = Link::datagramSample(bytes, room);
    link.b.transport->onRecvData(datagram, 1234, "127.0.0.1", 5000);
    ASSERT_EQ(receiver.packets.size(), 1u);
    EXPECT_EQ(receiver.packets[0].sample == datagram.get(), room == KZUDP::kKZUDPParamSize);
    EXPECT_EQ(packetNumber(receiver.packets[0].bytes, 10), 0);
    const KZUDP::KZBufferParam& param = receiver.packets[0].param;
    EXPECT_EQ(param.time, 1234u);
    EXPECT_EQ(param.port, 5000);
    EXPECT_STREQ(param.getIp(), "127.0.0.1");
    EXPECT_EQ(param.socketId, uint32_t(b));
    EXPECT_EQ(param.seq, 1);
  }
  EXPECT_EQ(link.b.statistics(b).recvPackets, 2u);
  EXPECT_EQ(link.b.statistics(b).recvBytes, 2 * (bytes.size() + 28));
}

// --- Bandwidth adaptation.

// A core whose bitrate and snapshot the test sets; it keeps the last
// statistics it was given.
struct CoreScript {
  uint32_t nextValue = 0;  // the bitrate the next step moves to; 0 keeps it
  DBA::DBAStatus status;
  DBA::ReceiveStatistics last;
  int steps = 0;
};

class ScriptedCore : public DBA::IDBA {
 public:
  ScriptedCore(CoreScript* script, DBA::IDBACallback* callback) : _script(script), _callback(callback) {}
  void reset(uint32_t v) override { _value = v; }
  void onReceiveStatistics(const DBA::ReceiveStatistics& in) override {
    _script->last = in;
    ++_script->steps;
    if (_script->nextValue != 0 && _script->nextValue != _value) {
      _value = _script->nextValue;
      _callback->onBitrateChanged(_value);
    }
  }
  void setRateParam(uint32_t) override {}
  void setMinBitrate(uint32_t) override {}
  // As the real core: a lower cap lowers the bitrate and reports it.
  void setLocalMaxBitrate(uint32_t max) override {
    if (_value <= max) return;
    _value = max;
    _callback->onBitrateChanged(max);
  }
  void setOption(uint32_t) override {}
  void setRemoteMaxBitrate(uint32_t) override {}
  void getStatistics(DBA::DBAStatus* out) override { *out = _script->status; }
  uint32_t getState() override { return 0; }
  uint32_t getValue() override { return _value; }

 private:
  CoreScript* const _script;
  DBA::IDBACallback* const _callback;
  uint32_t _value = 0;
};

EndOptions scripted(CoreScript* script) {
  EndOptions options;
  options.core = [script](DBA::IDBACallback* callback) { return new ScriptedCore(script, callback); };
  return options;
}

// What the service sends when the audio chain opens: target cap 2,200,000,
// report cap 2,000,000, start bitrate 800,000.
KZME::DBAParam startRecord(int32_t tmmbrMode = 0) {
  KZME::DBAParam p;
  const int32_t words[] = {1, 600000, 2000000, 2200000, 0, 0, 64000, 1800000, 2000000, 800000, 300000, 0, 0};
  for (size_t i = 0; i < KZME::DBAParam::kConfigFields; ++i) p.set(static_cast<KZME::DBAParam::Field>(i), words[i]);
  if (tmmbrMode != 0) p.set(KZME::DBAParam::kExtra, tmmbrMode);
  return p;
}

// Both ends started, with media flowing so that messages have a channel.
struct DbaLink {
  explicit DbaLink(int32_t tmmbrMode = 0) : link(scripted(&coreA), scripted(&coreB)) {
    a = link.a.createSocket(socketParam(false, true));
    b = link.b.createSocket(socketParam(false, true));
    link.a.transport->registerReceiver(a, &receiverA, 10);
    link.b.transport->registerReceiver(b, &receiverB, 10);
    link.a.send(a, 10, 0);
    link.b.send(b, 10, 0);
    link.a.transport->updateDbaParam(startRecord(tmmbrMode));
    link.b.transport->updateDbaParam(startRecord(tmmbrMode));
    link.tick(3);
  }
  CoreScript coreA, coreB;
  Link link;
  int32_t a = 0, b = 0;
  LinkReceiver receiverA, receiverB;
};

TEST(KZUDPLinkTest, AdaptationStepReadsTheInputWordsIntoTheCore) {
  DbaLink d;
  KZUDP::KZUDPDBAInput input;
  for (size_t i = 0; i < KZUDP::KZUDPDBAInput::kWords; ++i) input.words[i] = uint32_t(i + 1);
  input.words[42] = input.words[43] = 0;
  d.link.a.transport->onDbaTimer(&input);
  ASSERT_EQ(d.coreA.steps, 1);
  const DBA::ReceiveStatistics& s = d.coreA.last;
  auto pair = [](uint64_t low) { return low | (low + 1) << 32; };
  EXPECT_EQ(s.num, pair(1));
  EXPECT_EQ(s.lostNum, pair(3));
  EXPECT_EQ(s.size, pair(5));
  EXPECT_EQ(s.rrNumerator, pair(7));
  EXPECT_EQ(s.rrDenominator, pair(11));
  EXPECT_EQ(s.rtt, 32u);
  EXPECT_EQ(s.jitter, 13u);
  EXPECT_EQ(s.qt, pair(15));
  EXPECT_EQ(s.qtNum, pair(17));
  EXPECT_EQ(s.time, pair(45));
  EXPECT_EQ(s.dbr, 19u);
  EXPECT_FALSE(s.flag);
  input.words[43] = 1;
  d.link.a.transport->onDbaTimer(&input);
  EXPECT_TRUE(d.coreA.last.flag);

  // Nothing before the endpoint runs.
  d.link.a.transport->updateDbaParam([] {
    KZME::DBAParam stop;
    stop.set(KZME::DBAParam::kEnable, 0);
    return stop;
  }());
  d.link.a.transport->onDbaTimer(&input);
  EXPECT_EQ(d.coreA.steps, 2);
}

TEST(KZUDPLinkTest, AdaptationStepCompensatesLossBelowOneHundredPercent) {
  struct Case {
    uint8_t loss;
    uint32_t next;  // core bitrate after the step (starts at 800,000)
    std::vector<uint32_t> reported;
  };
  const Case cases[] = {
      {0, 900000, {900000}},
      {20, 900000, {1125000}},
      {20, 1800000, {2000000}},  // the report cap
      {0, 0, {}},                // unchanged: nothing reported
      {20, 0, {1000000}},        // the compensated bitrate differs from the core's
      {100, 900000, {900000}},   // no division by zero
      {255, 900000, {900000}},
      // 2^32 + 1000 compensated: held at the largest value, not wrapped
      // below the report cap.
      {50, 2147484148u, {2000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.loss));
    DbaLink d;
    const size_t before = d.link.a.log.redvBitrates().size();
    d.coreA.status.l = c.loss;
    d.coreA.status.bitrate = 777;
    d.coreA.status.crtt = 55;
    d.coreA.nextValue = c.next;
    KZUDP::KZUDPDBAInput input;
    d.link.a.transport->onDbaTimer(&input);
    const auto all = d.link.a.log.redvBitrates();
    EXPECT_EQ(std::vector<uint32_t>(all.begin() + long(before), all.end()), c.reported);
    EXPECT_FALSE(d.link.a.transport->dbaHandler().bitrateChanged());

    KZSERVICE::DBAStatusEx status;
    d.link.a.transport->getDbaStatus(&status);
    EXPECT_EQ(status.status.l, c.loss);
    EXPECT_EQ(status.status.bitrate, 777u);
    EXPECT_EQ(status.status.crtt, 55u);
    EXPECT_EQ(status.recvBitrate, c.next != 0 ? c.next : 800000u);
    EXPECT_EQ(status.sendBitrate, d.link.a.transport->dbaHandler().uplinkTarget());
    EXPECT_EQ(status.hasSendBitrate, d.link.a.transport->dbaHandler().serverBitrate());
    EXPECT_NE(status.hasSendBitrate, 0u);
    EXPECT_EQ(status.lastMaxUplink, d.link.a.transport->dbaHandler().lastIndicationBitrate());
  }
}

TEST(KZUDPLinkTest, ABitrateLoweredBetweenStepsIsReportedAtTheNextStep) {
  DbaLink d;
  KZME::DBAParam userLimit;
  userLimit.set(KZME::DBAParam::kDownMaxByUser, 500000);
  d.link.a.transport->updateDbaParam(userLimit);
  const size_t before = d.link.a.log.redvBitrates().size();
  KZUDP::KZUDPDBAInput input;
  d.link.a.transport->onDbaTimer(&input);
  const auto all = d.link.a.log.redvBitrates();
  EXPECT_EQ(std::vector<uint32_t>(all.begin() + long(before), all.end()), std::vector<uint32_t>{500000});
}

TEST(KZUDPLinkTest, TmmbrCrossesTheLinkAndItsLossRaisesTheTarget) {
  struct Case {
    const char* name;
    uint16_t contLost;
    uint32_t target;
  };
  const Case cases[] = {
      {"20 %", 20, 1250000},
      {"100 %: no compensation", 100, 1000000},
      {"65535: no compensation", 65535, 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbaLink d(1);
    d.link.a.transport->dbaHandler().sendTMMBR(1000000, c.contLost);
    d.link.tick(2);
    EXPECT_TRUE(d.link.b.log.has(0, "DBA Recv Msg tmmbr bitrate=1000000, contLost=" + std::to_string(c.contLost)));
    ASSERT_FALSE(d.link.b.log.dbaBitrates().empty());
    EXPECT_EQ(d.link.b.log.dbaBitrates().back(), c.target);
    KZSERVICE::DBAStatusEx status;
    d.link.b.transport->getDbaStatus(&status);
    EXPECT_EQ(status.sendBitrate, 1000000u);
    EXPECT_EQ(status.hasSendBitrate, 1000000u);
  }

  // In TMMBR mode the adaptation step sends the core's bitrate with its loss.
  DbaLink d(1);
  d.coreA.status.l = 20;
  d.coreA.nextValue = 900000;
  KZUDP::KZUDPDBAInput input;
  d.link.a.transport->onDbaTimer(&input);
  d.link.tick(2);
  EXPECT_TRUE(d.link.b.log.has(0, "DBA Recv Msg tmmbr bitrate=900000, contLost=20"));
  EXPECT_EQ(d.link.b.log.dbaBitrates().back(), 1125000u);
  EXPECT_TRUE(d.link.a.log.find(0, "DBA send MAX uplink bw ind").empty()) << "no indication in TMMBR mode";
}

TEST(KZUDPLinkTest, FiveProbeStopsAndTheirAcknowledgementsCrossTheLink) {
  DbaLink d;
  // Both ends' start and maximum indications crossed.
  for (LinkEnd* end : {&d.link.a, &d.link.b}) {
    EXPECT_EQ(end->log.find(0, "DBA Recv Msg start ind=585 kbps,seq=2").size(), 1u);
    EXPECT_EQ(end->log.find(0, "DBA Recv Msg DBR max ind, bitrate = 1953,seq=1").size(), 1u);
  }

  // A probe request: b probes towards a.
  d.link.a.transport->dbaHandler().sendDBR(true, 1000000, 1000, false);
  d.link.tick(10);
  EXPECT_EQ(d.link.b.log.find(0, "KZProbeBuilder   enableProbe").size(), 1u);
  EXPECT_EQ(d.link.a.log.find(0, "DBA Recv Msg DBR probe ack").size(), 1u);
  EXPECT_GT(d.link.b.statistics(d.b).probeSentPackets, 0u);
  EXPECT_GT(d.link.a.statistics(d.a).probeRecvPackets, 0u);

  // The core ends the probe: five stops under one sequence number.
  d.link.a.transport->dbaHandler().sendDBR(false, 0, 0, false);
  d.link.tick(3);
  const auto sentStops = d.link.a.log.find(0, "DBA Send Msg DBR, subtype=2");
  ASSERT_EQ(sentStops.size(), 1u);
  int seq = -1;
  ASSERT_EQ(sscanf(sentStops[0].c_str(), "DBA Send Msg DBR, subtype=2, seq=%d", &seq), 1);
  EXPECT_EQ(d.link.b.log.find(0, "DBA Recv Msg DBR, subtype=2, seq=" + std::to_string(seq)).size(), 5u);
  EXPECT_EQ(d.link.b.log.find(0, "DBA Recv Msg DBR incorrect seq").size(), 4u);
  EXPECT_EQ(d.link.b.log.find(0, "KZProbeBuilder disableProbe").size(), 1u);
  EXPECT_EQ(d.link.b.log.find(0, "DBA Send Msg probe ack").size(), 6u);
  EXPECT_EQ(d.link.a.log.find(0, "DBA Recv Msg DBR probe ack, seq=" + std::to_string(seq)).size(), 5u);
}

// The core may end a probe before its start request is acknowledged (or
// while a maximum-uplink indication is): the stops wait for it and then
// cross. Dropped, they left the peer padding for the rest of the probe.
TEST(KZUDPLinkTest, ProbeStopsSentWhileTheStartAwaitsItsAcknowledgementCross) {
  DbaLink d;
  d.link.a.transport->dbaHandler().sendDBR(true, 1000000, 3000, false);
  d.link.a.transport->dbaHandler().sendDBR(false, 0, 0, false);
  d.link.tick(10);
  EXPECT_EQ(d.link.b.log.find(0, "KZProbeBuilder   enableProbe").size(), 1u);
  EXPECT_EQ(d.link.b.log.find(0, "KZProbeBuilder disableProbe").size(), 1u);
  EXPECT_EQ(d.link.b.log.find(0, "DBA Recv Msg DBR, subtype=2").size(), 5u);
}

// --- Reset and threads.

TEST(KZUDPLinkTest, ResetRecvProcChainStartsReceiveStateOverAndKeepsCounters) {
  Link link;
  const int32_t a = link.a.createSocket(socketParam(false, true));
  const int32_t b = link.b.createSocket(socketParam(false, true));
  LinkReceiver receiver, returnPath;
  link.b.transport->registerReceiver(b, &receiver, 10);
  openReturnPath(link, a, b, &returnPath);
  link.a.out.setScript([](const Datagram& d, size_t) {
    Fate fate;
    fate.lost = d.ok && !(d.flags & KZUDP::kKZUDPFlagMsg) && packetNumber(d.body, 10) == 2;
    return fate;
  });
  for (int n = 0; n < 6; ++n) link.a.send(a, 10, uint32_t(n));
  link.a.transport->dbaHandler().sendTMMBR(1, 1);  // a message, so the message channel has an id
  link.tick();
  KZUDP::KZUDPSocket* socket = link.b.transport->getSocket(b);
  const KZUDP::KZUDPRecvProcChain* old = socket->recvChain();
  EXPECT_GT(old->retransStage()->tracker().count(), 0);
  EXPECT_NE(old->msgStage()->channel(KZUDP::kKZUDPMsgTMMBR).getCurId(), 0);
  const auto before = link.b.statistics(b);

  link.b.transport->resetRecvProcChain();
  EXPECT_TRUE(sameStatistics(before, link.b.statistics(b)));
  const KZUDP::KZUDPRecvProcChain* fresh = socket->recvChain();
  EXPECT_EQ(fresh->retransStage()->tracker().count(), 0);
  EXPECT_EQ(fresh->msgStage()->channel(KZUDP::kKZUDPMsgTMMBR).getCurId(), 0);
  // The dispatcher and its receivers stay.
  link.a.send(a, 10, 6);
  link.tick();
  EXPECT_EQ(packetNumber(receiver.packets.back().bytes, 10), 6);
  EXPECT_EQ(link.b.statistics(b).recvPackets, before.recvPackets + 1);
}

// The packets FEC rebuilt are a count of the call, not of one decoder: a
// receive-chain reset keeps them, and what the fresh chain rebuilds adds on.
TEST(KZUDPLinkTest, RebuiltPacketsAreCountedAcrossAReceiveChainReset) {
  Link link;
  const int32_t a = link.a.createSocket(socketParam(true, false));
  const int32_t b = link.b.createSocket(socketParam(true, false));
  link.a.transport->setFecNum(a, 1);
  LinkReceiver receiver;
  link.b.transport->registerReceiver(b, &receiver, 10);
  // The first slice of every group is lost; its redundancy rebuilds it.
  bool lostInGroup = false;
  link.a.out.setScript([&](const Datagram& d, size_t) {
    Fate fate;
    if (!d.ok || !(d.flags & KZUDP::kKZUDPFlagFec)) return fate;
    if (d.body.size() > 1 && (d.body[1] & 1)) {
      lostInGroup = false;
    } else if (!lostInGroup) {
      lostInGroup = fate.lost = true;
    }
    return fate;
  });
  uint32_t n = 0;
  auto sendSome = [&](int count) {
    for (int i = 0; i < count; ++i) {
      link.a.send(a, 10, n++);
      link.tick();
    }
    link.tick(5);
  };
  sendSome(20);
  const uint64_t before = link.b.statistics(b).fecRecoveredPackets;
  ASSERT_GT(before, 0u);
  link.b.transport->resetRecvProcChain();
  sendSome(20);
  EXPECT_EQ(numbersOf(receiver, 10), range(n));
  EXPECT_GT(link.b.statistics(b).fecRecoveredPackets, before);
}

TEST(KZUDPLinkTest, PublishedCopiesAreConsistentWhileTrafficFlows) {
  Link link;
  const int32_t a = link.a.createSocket(socketParam(false, false, true));
  const int32_t b = link.b.createSocket(socketParam(false, false, true));
  link.a.transport->setBitrate(a, 8000000);
  LinkReceiver receiver;
  link.b.transport->registerReceiver(b, &receiver, 10);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> torn{0};
  // Every datagram b receives has one size, so a consistent copy has
  // bytes = packets x that size.
  const uint64_t wireSize = 600 + 8 + 8 + 28;
  std::thread reader([&] {
    while (!done.load()) {
      KZUDP::KZUDPStatistics s;
      KZSERVICE::DBAStatusEx status;
      if (link.b.transport->getStatistics(b, &s) && s.recvBytes != s.recvPackets * wireSize) ++torn;
      link.a.transport->getStatistics(a, &s);
      link.a.transport->getDbaStatus(&status);
      ++reads;
    }
  });
  constexpr int kPackets = 300;
  for (int n = 0; n < kPackets; ++n) {
    link.a.send(a, 10, uint32_t(n));
    if (n % 3 == 0) link.tick();
  }
  link.tick(3);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return reads.load() > 10; }));
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(numbersOf(receiver, 10), range(kPackets));
  EXPECT_EQ(link.b.statistics(b).recvPackets, uint64_t(kPackets));
  EXPECT_EQ(link.a.statistics(a).sentPackets, uint64_t(kPackets));
}

}  // namespace
}  // namespace kzudp_link_test
