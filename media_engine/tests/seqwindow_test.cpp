// Sequence comparison, the reorder window, the original-sequence tracker
// and the retransmission receiver, each on explicit numbers and times.
#include <gtest/gtest.h>

#include <vector>

#include "kzplat/src/LogCapture.h"
#include "media_engine/src/Network/PacketOrderWindow.h"
#include "media_engine/src/Network/RetransReceiver.h"
#include "media_engine/src/Network/SeqComparer.h"
#include "media_engine/src/Network/VideoPktParser.h"
#include "media_engine/tests/RtpTestPackets.h"

namespace {

using namespace KZNW;
using Seqs = std::vector<uint16_t>;

TEST(SeqCompareTest, NewerSpansOnly5534NumbersAcrossTheWrap) {
  struct Row {
    uint16_t a, b;
    int expected;
  } rows[] = {{7, 7, 0},          {5534, 0, 1},      {5535, 0, -1}, {0, 65535, 1},
              {65535, 0, -1},     {2, 65534, 1},     {0, 5534, -1}, {100, 40000, -1},
              {40000, 34466, 1},  {40000, 34465, -1}};
  for (const Row& row : rows) {
    EXPECT_EQ(row.expected, SeqComparer::compareSeq(row.a, row.b)) << row.a << " vs " << row.b;
  }
  // checkSeq: op 0..5 on (older, equal, newer), unknown ops false.
  const bool table[6][3] = {{false, true, false}, {true, false, true}, {true, false, false},
                            {true, true, false},  {false, false, true}, {false, true, true}};
  const uint16_t as[3] = {65535, 0, 1};
  for (int op = 0; op < 6; ++op) {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(table[op][i], SeqComparer::checkSeq(as[i], 0, op)) << op << "," << i;
  }
  EXPECT_FALSE(SeqComparer::checkSeq(1, 0, 6));
  EXPECT_FALSE(SeqComparer::checkSeq(0, 0, -1));
}

TEST(SeqCompareTest, ComparerTakesTheNumberFromItsSource) {
  rtptest::RtpFields fields;
  fields.pt = 105;
  fields.seq = 500;
  fields.extensionWords = 3;
  fields.payload = {0x65};
  auto packet = rtptest::makeRtp(fields);
  VideoPktParser::setOriSeq(packet, 70);
  VideoPktParser::setHop(packet, 30);
  fields.extensionWords = 0;
  auto bare = rtptest::makeRtp(fields);

  EXPECT_TRUE(SeqComparer(30, SeqComparer::kEqual, SeqComparer::kFromHop)(packet));
  EXPECT_TRUE(SeqComparer(69, SeqComparer::kNewer, SeqComparer::kFromOriSeq)(packet));
  EXPECT_TRUE(SeqComparer(501, SeqComparer::kOlder, SeqComparer::kFromRtpSeq)(packet));
  EXPECT_TRUE(SeqComparer(500, SeqComparer::kEqual, SeqComparer::kFromRtpSeq)(bare));
  EXPECT_TRUE(SeqComparer(9, SeqComparer::kNewerOrEqual, SeqComparer::kFromValue)(uint16_t{9}));
  // Extension sources on a packet without the extension never match.
  EXPECT_FALSE(SeqComparer(0, SeqComparer::kNewerOrEqual, SeqComparer::kFromOriSeq)(bare));
  EXPECT_FALSE(SeqComparer(0, SeqComparer::kNotEqual, SeqComparer::kFromHop)(bare));
}

TEST(LossBurstTest, GapsLandInTheirBuckets) {
  struct Row {
    uint32_t gap;
    int bucket;  // -1: nothing counted
  } rows[] = {{0, -1}, {1, 0}, {2, 1}, {8, 7}, {9, 8}, {30, 8}, {31, 9}, {100, 9}, {101, 10}, {65535, 10}};
  for (const Row& row : rows) {
    uint64_t histogram[KZReceiveCounters::kHistogramBuckets] = {};
    addLossBurst(histogram, row.gap);
    for (int b = 0; b < KZReceiveCounters::kHistogramBuckets; ++b) {
      EXPECT_EQ(b == row.bucket ? 1u : 0u, histogram[b]) << "gap " << row.gap << " bucket " << b;
    }
  }
}

// Inserts each number (with a packet that carries it) and pops; returns
// what came out, as numbers.
struct WindowDriver {
  PacketOrderWindow window;
  KZReceiveCounters stats;
  explicit WindowDriver(int depth, bool countingOnly = false) : window(depth) {
    window.setStatistics(&stats);
    if (countingOnly) window.resetWithMode(true);
  }
  Seqs feed(uint16_t seq, bool countLoss = true) {
    rtptest::RtpFields fields;
    fields.seq = seq;
    fields.payload = {1};
    window.insert(rtptest::makeRtp(fields), seq, countLoss);
    std::vector<RtpPacketPtr> out;
    window.pop(out);
    Seqs seqs;
    for (const auto& p : out) seqs.push_back(PktParser::getSequenceNumber(p));
    return seqs;
  }
};

TEST(PacketOrderWindowTest, DepthFourHoldsThreeBehindAHoleAndTheFourthReleases) {
  for (bool countingOnly : {false, true}) {
    SCOPED_TRACE(countingOnly ? "counting only" : "storing");
    WindowDriver d(4, countingOnly);
    const Seqs none;
    EXPECT_EQ(countingOnly ? none : Seqs({1}), d.feed(1));
    EXPECT_EQ(none, d.feed(3));
    EXPECT_EQ(none, d.feed(4));
    EXPECT_EQ(none, d.feed(5));
    EXPECT_EQ(0u, d.stats[KZReceiveCounters::kLost]);
    EXPECT_EQ(countingOnly ? none : Seqs({3, 4, 5, 6}), d.feed(6));
    EXPECT_EQ(1u, d.stats[KZReceiveCounters::kLost]);
    EXPECT_EQ(1u, d.stats[KZReceiveCounters::kLossHistogram + 0]);
    EXPECT_EQ(countingOnly ? none : Seqs({7}), d.feed(7));
    EXPECT_EQ(0u, d.stats[KZReceiveCounters::kOutOfOrder]);
  }
}

TEST(PacketOrderWindowTest, ReorderDuplicatesOldPacketsAndTheWrap) {
  KZPLAT::LogCapture log;
  WindowDriver d(4);
  EXPECT_EQ(Seqs({65534}), d.feed(65534));
  EXPECT_EQ(Seqs(), d.feed(0));
  EXPECT_EQ(Seqs(), d.feed(0));  // a duplicate of a waiting packet
  EXPECT_EQ(1u, d.stats[KZReceiveCounters::kDuplicates]);
  EXPECT_EQ(Seqs({65535, 0}), d.feed(65535));  // late, inserted in front
  EXPECT_EQ(1u, d.stats[KZReceiveCounters::kOutOfOrder]);
  EXPECT_EQ(Seqs(), d.feed(65535));  // already released: older than expected, dropped silently
  EXPECT_EQ(1u, d.stats[KZReceiveCounters::kDuplicates]);
  EXPECT_FALSE(log.contains("old packet"));
  EXPECT_EQ(Seqs({1}), d.feed(1));

  WindowDriver h(4);
  h.feed(250);
  h.feed(100);
  h.feed(101);
  EXPECT_EQ(1u, log.count("old packet, seq=100, expect=251"));
  EXPECT_EQ(0u, log.count("seq=101"));

  // A stream that stopped at 100 while copies of its last packet keep
  // coming: the number is logged once, not once per copy.
  log.clear();
  WindowDriver s(4);
  s.feed(100);
  for (int i = 0; i < 300; ++i) s.feed(100);
  EXPECT_EQ(1u, log.count("old packet,"));
}

TEST(PacketOrderWindowTest, LossOnlyWhereTheEntryCountsItAndResetCountsWhatWaits) {
  WindowDriver d(2);
  d.feed(10);
  EXPECT_EQ(Seqs(), d.feed(13, false));
  EXPECT_EQ(Seqs({13}), d.feed(15));  // the hole before 13 is not counted
  EXPECT_EQ(0u, d.stats[KZReceiveCounters::kLost]);
  EXPECT_EQ(Seqs({15, 16}), d.feed(16));
  EXPECT_EQ(1u, d.stats[KZReceiveCounters::kLost]);

  WindowDriver r(4);
  r.feed(1);
  r.feed(3);
  r.feed(6);
  r.window.reset();  // 3 and 6 wait: gaps 1 and 2 become lost, without the histogram
  EXPECT_EQ(3u, r.stats[KZReceiveCounters::kLost]);
  EXPECT_EQ(0u, r.stats[KZReceiveCounters::kLossHistogram + 0] + r.stats[KZReceiveCounters::kLossHistogram + 1]);
  EXPECT_EQ(Seqs({900}), r.feed(900));  // starts over at the next packet
}

TEST(OriSeqTrackerTest, ReleasesGapsOncePastSixteenInWrapAwareOrder) {
  KZReceiveCounters stats;
  OriSeqTracker tracker;
  tracker.setStatistics(&stats);
  for (uint16_t s : {0, 1, 2}) tracker.trackSeq(s);
  for (uint16_t s = 4; s <= 16; ++s) tracker.trackSeq(s);  // 16 numbers held: 0-2 released in order
  tracker.trackSeq(9);                                      // already held: counted, not kept twice
  for (uint16_t s = 17; s <= 18; ++s) tracker.trackSeq(s);
  EXPECT_EQ(0u, stats[KZReceiveCounters::kOriLost]);
  tracker.trackSeq(19);  // 16 held again and 3 is still missing
  EXPECT_EQ(1u, stats[KZReceiveCounters::kOriLost]);
  EXPECT_EQ(1u, stats[KZReceiveCounters::kOriLossHistogram + 0]);
  tracker.trackSeq(2);  // older than expected: ignored
  EXPECT_EQ(20u, stats[KZReceiveCounters::kOriPackets]);

  // Counting goes on across the wrap, losses and all, and a number held
  // before the wrap sorts before the ones after it.
  KZReceiveCounters wrapStats;
  OriSeqTracker wrap;
  wrap.setStatistics(&wrapStats);
  uint64_t fed = 0;
  for (uint32_t s = 65530; s < 65536 + 60; ++s) {
    if (s == 65536 + 5 || s == 65536 + 30) continue;  // lost after the wrap
    wrap.trackSeq(static_cast<uint16_t>(s));
    ++fed;
  }
  wrap.trackSeq(65520);  // from before the wrap: old
  EXPECT_EQ(fed, wrapStats[KZReceiveCounters::kOriPackets]);
  EXPECT_EQ(2u, wrapStats[KZReceiveCounters::kOriLost]);
  EXPECT_EQ(2u, wrapStats[KZReceiveCounters::kOriLossHistogram + 0]);
}

// One packet arrival and the request it gives.
struct RetransStep {
  uint16_t seq;
  uint64_t now;
  Seqs expected;
};

void retransRun(const std::vector<RetransStep>& steps, RetransReceiver& receiver) {
  for (const RetransStep& step : steps) {
    EXPECT_EQ(step.expected, receiver.onPacket(step.seq, step.now)) << "seq " << step.seq << " at " << step.now;
  }
}

TEST(RetransReceiverTest, MissingNumbersAreAskedThreeTimesUntilTheyArrive) {
  const Seqs none;
  {
    RetransReceiver r;
    retransRun({{10, 100, none}, {11, 102, none}, {14, 104, {12, 13}}, {15, 106, {12, 13}}, {16, 108, {12, 13}},
                {17, 110, none}},
               r);
    EXPECT_EQ(2u, r.missingCount());
  }
  {
    SCOPED_TRACE("12 arrives late");
    RetransReceiver r;
    retransRun({{10, 100, none}, {11, 102, none}, {14, 104, {12, 13}}, {12, 106, {13}}, {15, 108, {13}},
                {16, 110, none}},
               r);
  }
  {
    SCOPED_TRACE("one round per millisecond");
    RetransReceiver r;
    retransRun({{10, 100, none}, {11, 105, none}, {14, 105, none}, {15, 106, none}, {16, 107, {12, 13}}}, r);
  }
  {
    SCOPED_TRACE("the wrap is a step of one");
    RetransReceiver r;
    retransRun({{65534, 100, none}, {65535, 102, none}, {0, 104, none}, {3, 106, {1, 2}}}, r);
  }
}

TEST(RetransReceiverTest, JumpsAndTheBoundedQueue) {
  const Seqs none;
  {
    SCOPED_TRACE("a jump of 201 starts over");
    RetransReceiver r;
    retransRun({{10, 100, none}, {211, 102, none}, {212, 104, none}}, r);
  }
  {
    SCOPED_TRACE("a jump of 200 asks for the 199 between");
    RetransReceiver r;
    Seqs between;
    for (uint16_t s = 11; s <= 209; ++s) between.push_back(s);
    retransRun({{10, 100, none}, {210, 102, between}}, r);
    // The oldest entry makes room for each new one once 200 are queued.
    between.erase(between.begin());
    retransRun({{211, 104, between}}, r);
  }
  {
    SCOPED_TRACE("200 back is a jump");
    RetransReceiver r;
    retransRun({{1000, 100, none}, {1003, 102, {1001, 1002}}, {803, 104, none}, {804, 106, none}}, r);
  }
}

}  // namespace
