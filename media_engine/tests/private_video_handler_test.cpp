/*
 * Replays scripted packet sequences through the layered and the simple video packet handler and
 * checks what each gives back. A trace is a list of steps; the template runner turns each step
 * into handler calls on a manual clock, compares the released sequence numbers after every step,
 * then compares the counters and the pending count at the end. The remaining tests drive the
 * handlers directly in loops, to reach the list bounds and the restart after a run of late
 * packets. Packets are stamped from the current clock when built, so a clock has to exist before
 * the first packet is made.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "media_engine/src/Network/VideoPacketHandler.h"
#include "media_engine/src/Transport/KZPacketPacker.h"
#include "media_engine/src/Transport/KZSimpleVideoPacketHandler.h"
#include "media_engine/src/Transport/KZVideoPacketHandler.h"

namespace private_video_handler_test {

using namespace KZNW;
using Bytes = std::vector<uint8_t>;
using Seqs = std::vector<int>;

// Bits that may be combined. makePacket writes each one to the packet as its own field.
enum Flag : unsigned { kKey = 1, kFirst = 2, kMarker = 4 };

// One packet of a trace. Layered handler: origin sequence, layer and flags
// in the descriptor. Simple handler: nal is the payload's first byte.
struct Pkt {
  uint16_t seq = 0;
  // Written as the descriptor sequence. Enhancement packets in the traces repeat the origin of the
  // base packet they depend on instead of taking a new one.
  uint16_t origin = 0;
  uint8_t layer = 0;
  unsigned flags = 0;
  uint32_t ts = 0;
  uint8_t nal = 0x41;
};

// nal keeps its default 0x41, so key frames are told apart here by kKey alone.
Pkt layered(uint16_t seq, uint16_t origin, unsigned flags, uint32_t ts, uint8_t layer = 0) {
  Pkt p;
  p.seq = seq;
  p.origin = origin;
  p.layer = layer;
  p.flags = flags;
  p.ts = ts;
  return p;
}

// nal: 0x67 SPS, 0x65 IDR slice, 0x41 other slice.
Pkt simple(uint16_t seq, uint8_t nal, bool marker, uint32_t ts) {
  // origin and layer stay 0 and neither kKey nor kFirst is set, so the payload's first byte is the
  // only sign of a key frame.
  Pkt p;
  p.seq = seq;
  p.nal = nal;
  p.flags = marker ? unsigned(kMarker) : 0u;
  p.ts = ts;
  return p;
}

// Received now (on the test's manual clock).
KZPktPtr makePacket(const Pkt& d, uint8_t payloadType) {
  const Bytes payload = {d.nal, 0xAA, 0xBB};
  KZPktPtr p = KZPacketPacker::createVideoPacket(uint32_t(payload.size()), 0, false, false, false, 0);
  // The payload is appended behind whatever the packer already counts as used, and the used size
  // then grows by the three payload bytes. Writing at offset 0 would overwrite that part.
  const uint32_t v = p->getUsedSize();
  std::memcpy(p->getData() + v, payload.data(), payload.size());
  p->setUsedSize(v + uint32_t(payload.size()));
  kzPktSetPayloadType(p, payloadType);
  kzPktSetSeq(p, d.seq);
  kzPktSetTimestamp(p, d.ts);
  kzPktSetSsrc(p, 0x5151);
  kzPktSetMarker(p, (d.flags & kMarker) != 0);
  kzPktSetDescSeq(p, d.origin);
  kzPktSetPriority(p, d.layer);
  kzPktSetKeyFrame(p, (d.flags & kKey) != 0);
  kzPktSetFirstOfFrame(p, (d.flags & kFirst) != 0);
  // The age checks at a timeout rest on this stamp: a packet made before an advance step is older
  // by that many milliseconds afterwards.
  p->getParam<KZRtpBufferParam>()->receiveTimeMs = KZPLAT::currentTimeMs();
  return p;
}

enum Op { kIn, kReset, kTimeout, kAdvance };

// kIn: insert then collect; kTimeout: onTimeout. `released` lists the
// header sequences that call gives back.
struct Step {
  Op op;
  Pkt pkt;
  // Has to stay empty for kReset and kAdvance, since the runner clears its output before each step
  // and those two add nothing to it.
  Seqs released;
  uint64_t ms = 0;
};

Step in(const Pkt& p, Seqs released = {}) { return {kIn, p, std::move(released)}; }
Step resetAt(const Pkt& p) { return {kReset, p, {}}; }
Step timeout(Seqs released = {}) { return {kTimeout, {}, std::move(released)}; }
Step advance(uint64_t ms) { return {kAdvance, {}, {}, ms}; }

struct Trace {
  const char* name;
  std::vector<Step> steps;
  // Keyed by the counter's index in KZReceiveCounters.
  std::map<int, uint64_t> counters;  // words not listed must stay 0
  // Packets accepted but held until their frame ends are not counted here. In the layered trace
  // without markers, packet 16 is still held at the end, yet the expected value is 0.
  size_t pendingAfter = 0;
};

Seqs seqsOf(const std::vector<KZPktPtr>& packets) {
  Seqs seqs;
  for (const KZPktPtr& p : packets) seqs.push_back(kzPktGetSeq(p));
  return seqs;
}

// Both ends are included: range(23, 72) gives 50 numbers. It is empty when from is above to.
Seqs range(int from, int to) {
  Seqs s;
  for (int i = from; i <= to; ++i) s.push_back(i);
  return s;
}

// Each trace gets its own clock, counters and handler, so no state passes from one trace to the
// next. SCOPED_TRACE puts the trace's name into any failure message.
template <class Handler>
void runTrace(const Trace& trace, uint8_t payloadType) {
  SCOPED_TRACE(trace.name);
  KZPLAT::ManualClock clock;
  KZReceiveCounters counters;
  Handler handler;
  handler.setStatistics(&counters);
  std::vector<KZPktPtr> out;
  for (size_t i = 0; i < trace.steps.size(); ++i) {
    const Step& step = trace.steps[i];
    // Without this, packets from an earlier step would show up again in the comparison of a later
    // one.
    out.clear();
    switch (step.op) {
      case kIn:
        handler.insert(makePacket(step.pkt, payloadType));
        handler.collect(out);
        break;
      case kReset:
        handler.reset(makePacket(step.pkt, payloadType));
        break;
      case kTimeout:
        // The timeout fills the output itself, so no collect follows it.
        handler.onTimeout(out);
        break;
      case kAdvance:
        clock.advanceMs(step.ms);
        break;
    }
    EXPECT_EQ(step.released, seqsOf(out)) << "step " << i << " (seq " << step.pkt.seq << ")";
  }
  // Walks all counter words, not just the listed ones, so a trace also fails when a counter it
  // does not mention has moved.
  for (int word = 0; word < KZReceiveCounters::kCount; ++word) {
    const auto it = trace.counters.find(word);
    EXPECT_EQ(it == trace.counters.end() ? 0u : it->second, counters[word]) << "word " << word;
  }
  EXPECT_EQ(trace.pendingAfter, handler.pendingCount());
}

constexpr uint8_t kLayeredType = 106;
constexpr uint8_t kSimpleType = 109;
// kKF opens a key frame of several packets; kKFM is a key frame that fits in one packet.
constexpr unsigned kKF = kKey | kFirst;
constexpr unsigned kKFM = kKey | kFirst | kMarker;

// A key frame of two packets (seqs 10, 11; origins 100, 101) already released.
std::vector<Step> layeredStart() {
  // The reset packet only sets the starting point and is not queued. That is why 10 is inserted
  // again right after, without counting as a duplicate. Afterwards the handler expects sequence 12
  // and base origin 102.
  return {resetAt(layered(10, 100, kKF, 1000)), in(layered(10, 100, kKF, 1000)),
          in(layered(11, 101, kKey | kMarker, 1000), {10, 11})};
}

// Lets a trace continue from layeredStart(). The right-hand side must be spelled
// std::vector<Step>{...}, because a bare braced list cannot be an operand.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PrivateVideoPacketHandler, Traces) {
  // Two cases with numbers. Jump: after 10 and 11, origins 102 and 103 never come, which gives
  // kBaseLayerLost 2; packet 14 is dropped as one skipped frame, and 15 to 17 are released. Lone
  // key frame: packet 13 waits behind the missing 12 through four timeouts. At an age of 1900 ms
  // the fifth releases it, at 2001 ms the fifth discards it.
  const Trace traces[] = {
      {"base frame, then enhancement by the newest base origin",
       {resetAt(layered(1, 100, kKF, 1000)), in(layered(1, 100, kKF, 1000)), in(layered(2, 101, kKey, 1000)),
        in(layered(3, 102, kKey | kMarker, 1000), {1, 2, 3}), in(layered(4, 102, kFirst | kMarker, 2000, 1), {4}),
        // Belongs to an older base packet: refused, and it blocks what follows.
        in(layered(5, 101, kFirst | kMarker, 3000, 1)), in(layered(6, 103, kFirst | kMarker, 4000))},
       {},
       2},
      {"duplicate while pending, then too old once accepted",
       {resetAt(layered(10, 100, kKF, 1000)), in(layered(11, 101, kKey | kMarker, 1000)),
        in(layered(11, 101, kKey | kMarker, 1000)), in(layered(10, 100, kKF, 1000), {10, 11}),
        in(layered(11, 101, kKey | kMarker, 1000))},
       {{KZReceiveCounters::kVideoDuplicates, 1}, {KZReceiveCounters::kUseless, 1}},
       0},
      {"too old with the first-packet flag",
       layeredStart() + std::vector<Step>{in(layered(9, 99, kFirst | kMarker, 900))},
       {{KZReceiveCounters::kUseless, 1}, {KZReceiveCounters::kUselessFirst, 1}},
       0},
      {"waiting for a key frame keeps refused packets pending",
       {resetAt(layered(10, 100, kFirst, 1000)), in(layered(10, 100, kFirst, 1000)),
        in(layered(11, 101, kMarker, 1000))},
       {},
       2},
      {"frame with its middle packet missing goes in two steps",
       layeredStart() + std::vector<Step>{in(layered(12, 101, kFirst, 2000, 1)), in(layered(14, 101, kMarker, 2000, 1)),
                                          in(layered(15, 102, kFirst | kMarker, 3000), {15})},
       {{KZReceiveCounters::kHandlerDropped, 2}, {KZReceiveCounters::kIncompleteFrames, 2}},
       0},
      {"layer dependency",
       {resetAt(layered(497, 10, kKF, 1000)), in(layered(497, 10, kKF, 1000)),
        in(layered(498, 11, kKey | kMarker, 1000), {497, 498}), in(layered(499, 11, kFirst, 2000, 1)),
        in(layered(500, 11, kMarker, 2000, 1), {499, 500}), in(layered(501, 11, kFirst | kMarker, 3000, 2), {501}),
        in(layered(502, 11, kFirst | kMarker, 4000, 1), {502}),
        // Layer 1 right after layer 1.
        in(layered(503, 11, kFirst | kMarker, 5000, 1)),
        // Layer 2 not starting right after the last frame (504 lost).
        in(layered(505, 11, kFirst | kMarker, 6000, 2))},
       {{KZReceiveCounters::kHandlerDropped, 2}, {KZReceiveCounters::kDependencyDropped, 2}},
       0},
      {"jump to a complete key frame behind a gap",
       layeredStart() + std::vector<Step>{in(layered(14, 104, kFirst | kMarker, 2000)), in(layered(15, 105, kKF, 3000)),
                                          in(layered(16, 106, kKey, 3000)),
                                          in(layered(17, 107, kKey | kMarker, 3000), {15, 16, 17})},
       {{KZReceiveCounters::kBaseLayerLost, 2},
        {KZReceiveCounters::kHandlerDropped, 1},
        {KZReceiveCounters::kHandlerBaseDropped, 1},
        {KZReceiveCounters::kFramesSkipped, 1}},
       0},
      {"single-packet key frame: not jumped to, taken by the fifth timeout",
       layeredStart() + std::vector<Step>{in(layered(13, 103, kKFM, 2000)), advance(1900), timeout(), timeout(),
                                          timeout(), timeout(), timeout({13})},
       {},
       0},
      {"stale single-packet key frame: the fifth timeout discards it",
       layeredStart() + std::vector<Step>{in(layered(13, 103, kKFM, 2000)), advance(2001), timeout(), timeout(),
                                          timeout(), timeout(), timeout(),
                                          // The expected sequence moved past it; the
                                          // base layer still waits for origin 102.
                                          in(layered(14, 104, kFirst | kMarker, 3000))},
       {{KZReceiveCounters::kBaseLayerLost, 1},
        {KZReceiveCounters::kHandlerDropped, 1},
        {KZReceiveCounters::kHandlerBaseDropped, 1},
        {KZReceiveCounters::kFramesSkipped, 1}},
       1},
      {"marker never set: a timestamp change ends the frame",
       {resetAt(layered(10, 100, kKF, 1000)), in(layered(10, 100, kKF, 1000)), in(layered(11, 101, kKey, 1000)),
        in(layered(12, 102, kFirst, 2000), {10, 11}), in(layered(13, 103, 0, 2000)),
        // Reordered: 15 waits for 14.
        in(layered(15, 105, 0, 3000)), in(layered(14, 104, kFirst, 3000), {12, 13}),
        in(layered(16, 106, kFirst, 4000), {14, 15})},
       {},
       0},
  };
  for (const Trace& trace : traces) runTrace<KZVideoPacketHandler>(trace, kLayeredType);
}

// Covers two separate lists: packets refused while waiting for a key frame, and packets accepted
// into a frame that has not ended.
TEST(PrivateVideoPacketHandler, WaitingListsAreBounded) {
  KZPLAT::ManualClock clock;
  KZReceiveCounters counters;
  KZVideoPacketHandler handler;
  handler.setStatistics(&counters);
  std::vector<KZPktPtr> out;
  // A key frame never comes: everything stays pending.
  handler.reset(makePacket(layered(0, 0, kKF, 0), kLayeredType));
  const size_t extra = 10;
  for (size_t i = 0; i < kMaxWaitingPackets + extra; ++i) {
    // No packet has kKey, so each is refused. Each also has its own timestamp and marker, making
    // it a whole frame, so ten packets pushed out count as ten skipped frames.
    handler.insert(makePacket(layered(uint16_t(i), uint16_t(i), kMarker, uint32_t(i)), kLayeredType));
    handler.collect(out);
  }
  // The output is not cleared inside the loop, so this covers every round.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(kMaxWaitingPackets, handler.pendingCount());
  EXPECT_EQ(extra, counters[KZReceiveCounters::kHandlerDropped]);
  EXPECT_EQ(extra, counters[KZReceiveCounters::kHandlerBaseDropped]);
  EXPECT_EQ(extra, counters[KZReceiveCounters::kFramesSkipped]);

  // Accepted packets of one timestamp without a frame end.
  KZReceiveCounters heldCounters;
  KZVideoPacketHandler held;
  held.setStatistics(&heldCounters);
  held.reset(makePacket(layered(0, 0, kKF, 0), kLayeredType));
  for (size_t i = 0; i < kMaxWaitingPackets + extra; ++i) {
    // Only the first packet opens the key frame. With one shared timestamp and no marker, neither
    // of the two frame endings occurs and the accepted packets pile up.
    held.insert(makePacket(layered(uint16_t(i), uint16_t(i), i == 0 ? kKF : kKey, 7), kLayeredType));
    held.collect(out);
  }
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(kMaxWaitingPackets, held.heldCount());
  EXPECT_EQ(extra, heldCounters[KZReceiveCounters::kHandlerDropped]);
  // Rises once per packet pushed out, although they all belong to the same timestamp.
  EXPECT_EQ(extra, heldCounters[KZReceiveCounters::kIncompleteFrames]);
}

TEST(PrivateVideoPacketHandler, LateRunRestartsAndRefusalsAreThinned) {
  KZPLAT::LogCapture log;
  KZPLAT::ManualClock clock;
  KZReceiveCounters counters;
  KZVideoPacketHandler handler;
  handler.setStatistics(&counters);
  std::vector<KZPktPtr> out;
  handler.reset(makePacket(layered(5000, 100, kKF, 0), kLayeredType));
  // None of these packets has kKey, so all 25 stay pending behind the refused first one.
  for (int i = 0; i < 25; ++i) {
    handler.insert(makePacket(layered(uint16_t(5000 + i), uint16_t(100 + i), kMarker, 0), kLayeredType));
    handler.collect(out);
  }
  // 25 collects refuse the oldest packet once each: the first five and then
  // every tenth are logged.
  EXPECT_EQ(7u, log.count("wait IDR but not"));

  // Late packets close behind (old pictures): 99 too old packets are
  // dropped, the hundredth restarts the handler there.
  for (int i = 0; i < 99; ++i) handler.insert(makePacket(layered(4990, 0, kKF, 0), kLayeredType));
  // The same sequence repeated 99 times counts as too old, not as duplicates, because it lies
  // behind the expected one.
  EXPECT_EQ(99u, counters[KZReceiveCounters::kUseless]);
  EXPECT_EQ(25u, handler.pendingCount());
  handler.insert(makePacket(layered(4991, 7, kKFM, 0), kLayeredType));
  // The restart throws away the 25 packets that were pending; only the one that triggered it is
  // left.
  EXPECT_EQ(1u, handler.pendingCount());
  EXPECT_EQ(4991, handler.expectedSeq());
  handler.collect(out);
  // Braces make a list holding the single value 4991, not 4991 zeros. The output was not cleared
  // before, so this also shows that the 25 refused packets were never released.
  EXPECT_EQ(Seqs{4991}, seqsOf(out));

  // A sender restarted far below starts a new stream: the handler starts
  // over on its first packet (it waited for 100 of them).
  handler.insert(makePacket(layered(7, 9, kKFM, 0), kLayeredType));
  // Still 99: neither the packet that completed the run nor this one far below was counted as too
  // old.
  EXPECT_EQ(99u, counters[KZReceiveCounters::kUseless]);
  EXPECT_EQ(7, handler.expectedSeq());
  out.clear();
  handler.collect(out);
  EXPECT_EQ(Seqs{7}, seqsOf(out));
}

TEST(PrivateSimpleVideoPacketHandler, Traces) {
  const uint8_t kSps = 0x67, kIdr = 0x65, kSlice = 0x41;
  // Sequence 22 is missing. Packets 20 and 21 were accepted, but their frame never gets its end,
  // so they are not in the expected release and no counter records them.
  std::vector<Step> fiftyBehindAGap = {resetAt(simple(18, kSps, false, 900)),     in(simple(18, kSps, false, 900)),
                                       in(simple(19, kIdr, true, 900), {18, 19}), in(simple(20, kSlice, false, 1000)),
                                       in(simple(21, kSlice, false, 1000)),       in(simple(23, kIdr, true, 1100))};
  // 49 packets, 24 to 72, which with 23 make the fifty pending. Each has a marker and its own
  // timestamp, so each is a complete frame.
  for (int s = 24; s < 24 + 49; ++s) fiftyBehindAGap.push_back(in(simple(uint16_t(s), kSlice, true, 1100 + s)));
  fiftyBehindAGap.push_back(timeout(range(23, 72)));

  // The age trace in numbers: 10, 11 and 12 arrive at 0 ms, 13 and 14 at 1500 ms. The timeout at
  // 1500 ms drops nothing. At 2100 ms the first three are past 2000 ms and go, while the other two
  // are 600 ms old and stay. Jumping to a key frame also discards 10 and 11 in the third trace,
  // but here, unlike in the layered handler, no counter moves.
  const Trace traces[] = {
      {"key packet alone, then a two-packet frame",
       {resetAt(simple(10, kSps, true, 1000)), in(simple(10, kSps, true, 1000), {10}),
        in(simple(11, kSlice, false, 2000)), in(simple(12, kSlice, true, 2000), {11, 12})},
       {},
       0},
      {"reordered packet waits for the one before it",
       {resetAt(simple(10, kSps, true, 1000)), in(simple(10, kSps, true, 1000), {10}),
        in(simple(12, kSlice, true, 2000)), in(simple(11, kSlice, false, 2000), {11, 12})},
       {},
       0},
      {"non-key packet blocks the wait until a complete key frame is jumped to",
       {resetAt(simple(10, kSlice, false, 1000)), in(simple(10, kSlice, false, 1000)),
        in(simple(11, kSlice, true, 1000)), in(simple(12, kSps, false, 2000)),
        in(simple(13, kIdr, true, 2000), {12, 13}), in(simple(14, kSlice, true, 3000), {14})},
       {},
       0},
      {"duplicate of a pending packet, too old after acceptance",
       {resetAt(simple(10, kSps, false, 1000)), in(simple(11, kIdr, true, 1000)), in(simple(11, kIdr, true, 1000)),
        in(simple(10, kSps, false, 1000), {10, 11}), in(simple(11, kIdr, true, 1000))},
       {{KZReceiveCounters::kVideoDuplicates, 1}, {KZReceiveCounters::kUseless, 1}},
       0},
      {"fifty pending behind a gap: the timeout moves past it", fiftyBehindAGap, {}, 0},
      {"waiting: pending packets older than 2000 ms go at a timeout",
       {resetAt(simple(10, kSlice, false, 1000)), in(simple(10, kSlice, false, 1000)),
        in(simple(11, kSlice, true, 1000)), in(simple(12, kSlice, false, 2000)), advance(1500),
        in(simple(13, kSlice, true, 2000)), in(simple(14, kSlice, true, 3000)), timeout(), advance(600), timeout()},
       {{KZReceiveCounters::kHandlerDropped, 3}},
       2},
      {"not waiting: a timeout discards nothing for age",
       {resetAt(simple(10, kSps, true, 1000)), in(simple(10, kSps, true, 1000), {10}),
        in(simple(12, kSlice, true, 2000)), advance(5000), timeout()},
       {},
       1},
  };
  for (const Trace& trace : traces) runTrace<KZSimpleVideoPacketHandler>(trace, kSimpleType);
}

TEST(PrivateSimpleVideoPacketHandler, WaitingListsAreBoundedAndLateRunRestarts) {
  KZPLAT::ManualClock clock;
  KZReceiveCounters counters;
  KZSimpleVideoPacketHandler handler;
  handler.setStatistics(&counters);
  std::vector<KZPktPtr> out;
  // Starts on a non-key slice, and no key packet follows, so the handler keeps waiting and the
  // list grows to its bound.
  handler.reset(makePacket(simple(0, 0x41, false, 0), kSimpleType));
  const size_t extra = 10;
  for (size_t i = 0; i < kMaxWaitingPackets + extra; ++i) {
    handler.insert(makePacket(simple(uint16_t(i), 0x41, true, uint32_t(i)), kSimpleType));
    handler.collect(out);
  }
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(kMaxWaitingPackets, handler.pendingCount());
  EXPECT_EQ(extra, counters[KZReceiveCounters::kHandlerDropped]);

  KZSimpleVideoPacketHandler late;
  KZReceiveCounters lateCounters;
  late.setStatistics(&lateCounters);
  late.reset(makePacket(simple(5000, 0x67, true, 0), kSimpleType));
  // Sequences 0 to 98 lie far below 5000, yet each is dropped as too old. The layered handler
  // starts over at once on such a distance; this one needs the full run of 100.
  for (int i = 0; i < 99; ++i) late.insert(makePacket(simple(uint16_t(i), 0x41, true, 0), kSimpleType));
  EXPECT_EQ(99u, lateCounters[KZReceiveCounters::kUseless]);
  EXPECT_EQ(0u, late.pendingCount());
  // The hundredth late packet restarts the handler at 99. Being a key packet with the marker set,
  // it is a complete frame and comes out on the next collect.
  late.insert(makePacket(simple(99, 0x67, true, 0), kSimpleType));
  late.collect(out);
  EXPECT_EQ(Seqs{99}, seqsOf(out));
}

}  // namespace private_video_handler_test
