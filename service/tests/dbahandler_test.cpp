/*
 * Drives the bandwidth adaptation handler of one call from both sides and checks what it asks of
 * its owner. Input comes in as direct calls on the service queue, as DBR and TMMBR events through
 * the message processor, and as statistics steps; output is read from a recording owner, the
 * captured log, the detected bandwidth map and the history text. Time is virtual, so repetitions
 * fire only when a test advances the clock. Most helpers wait for the service queue, and the tests
 * rely on that when they read the owner's records without a lock. A start sends two indications
 * with sequence numbers 1 and 2, which is why later numbers in the tests begin at 3.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/dba/DBAHandler.h"

namespace KZSERVICE {
namespace {

// The call the handler is built for. Events carrying another id, such as this one plus 1, must be
// ignored.
constexpr uint32_t kDbaCall = 7;

// One DBR as handed to the owner. In these tests 1 is a probe, 2 a probe stop and 3 the answer to
// both; 4 announces the maximum uplink and is answered by 5, 6 announces the uplink start and is
// answered by 7. The bitrate is in units of 1024 bit/s. The fields are int so that they print as
// numbers; a uint8_t would print as a character.
struct SentDbr {
  int subtype;
  int seq;
  int bitrate;
  int duration;
  int flag;
  bool operator==(const SentDbr& o) const {
    return subtype == o.subtype && seq == o.seq && bitrate == o.bitrate && duration == o.duration && flag == o.flag;
  }
};

// Found by GoogleTest when a comparison fails, so the message shows the fields and not raw bytes.
std::ostream& operator<<(std::ostream& os, const SentDbr& d) {
  return os << "{" << d.subtype << "," << d.seq << "," << d.bitrate << "," << d.duration << "," << d.flag << "}";
}

// Keeps every owner call in order as text, and the DBRs as records. Written
// on the service thread; the test reads it after a waiting post.
class DbaRecordingOwner : public IDBACallback {
 public:
  void onProbeRequest(uint32_t bitrate, uint16_t duration, uint8_t flag) override {
    add("onProbeRequest " + std::to_string(bitrate) + " " + std::to_string(duration) + " " + std::to_string(flag));
  }
  void onProbeStop() override { add("onProbeStop"); }
  void onUplinkBitrateChanged(uint32_t b) override { add("onUplinkBitrateChanged " + std::to_string(b)); }
  void onDownlinkBitrateChanged(uint32_t b) override { add("onDownlinkBitrateChanged " + std::to_string(b)); }
  void sendBandwidthMessage(uint32_t a, uint32_t b, uint32_t c) override {
    add("sendBandwidthMessage " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
  }
  // The text has only the subtype and sequence number, enough to compare the order with other
  // calls; the remaining fields are checked through the records.
  void sendDBR(uint8_t subtype, uint16_t seq, uint16_t bitrate, uint16_t duration, uint8_t flag) override {
    dbrs.push_back({subtype, seq, bitrate, duration, flag});
    add("sendDBR " + std::to_string(subtype) + " " + std::to_string(seq));
  }
  void setUplinkBitrate(uint32_t b) override { add("setUplinkBitrate " + std::to_string(b)); }
  void setDownlinkBitrate(uint32_t b) override { add("setDownlinkBitrate " + std::to_string(b)); }

  // Forgets what was recorded but not the handler's state: sequence numbers go on from where they
  // were.
  void clear() {
    calls.clear();
    dbrs.clear();
  }
  std::vector<SentDbr> dbrsOf(int subtype) const {
    std::vector<SentDbr> out;
    for (const SentDbr& d : dbrs) {
      if (d.subtype == subtype) out.push_back(d);
    }
    return out;
  }

  std::vector<std::string> calls;
  std::vector<SentDbr> dbrs;

 private:
  void add(std::string call) { calls.push_back(std::move(call)); }
};

// The values are given by position, so they depend on the order of the struct's members. With them
// a start announces 2097152 / 1024 = 2048 units as the maximum uplink and 655360 / 1024 = 640 as
// the uplink start.
DBAHandlerParam dbaParam() {
  DBAHandlerParam p{1,        655360,  2097152, 2097152, 4194304, 2097152, 0,
                    2097152,  2097152, 1048576, 153600,  4194304, 2097152, 1};
  return p;
}

// Runs a function on the service queue and waits for it.
struct DbaQueueCall {
  void run(std::function<void()>* f) { (*f)(); }
};

// Public: the case tables reach the fixture through a pointer.
class DbaHandlerTest : public ::testing::Test {
 public:
  void onService(std::function<void()> f) {
    DbaQueueCall call;
    KZPLAT_POST_AND_WAIT(*processor->getWorkQueue(), false, &call, &DbaQueueCall::run, &f);
  }
  // Virtual time in 500 ms steps; the timers due at each step run before it returns.
  void advance(uint64_t ms) {
    // Moves in whole steps, so an amount that is no multiple of 500 is rounded up.
    for (uint64_t done = 0; done < ms; done += 500) {
      clock.advanceMs(500);
      processor->getWorkQueue()->settleTimersForTest();
      // Lets anything the step has put on the queue run before the clock moves again; one large
      // jump would not keep the repetitions apart.
      onService([] {});
    }
  }
  void start(DBAHandlerParam p = dbaParam()) {
    onService([&] { handler->start(p); });
  }
  // Takes the path of a received message: the event goes through the processor, and the handler
  // picks it up by its name. The bitrate is in units of 1024 bit/s, so 100 stands for 102400.
  void receiveDbr(int subtype, int seq, int bitrate = 0, int duration = 0, int flag = 0, int32_t confId = kDbaCall) {
    DBRReceivedParam r;
    r.confId = confId;
    r.subtype = static_cast<uint8_t>(subtype);
    r.seq = static_cast<uint16_t>(seq);
    r.bitrate = static_cast<uint16_t>(bitrate);
    r.duration = static_cast<uint16_t>(duration);
    r.flag = static_cast<uint8_t>(flag);
    processor->postSync(makeServiceEvent(kMsgDBRReceived, r), nullptr);
  }
  // Unlike a DBR, this bitrate is in plain bit/s. The loss percentage travels in the record's
  // overhead field.
  void receiveTmmbr(uint32_t bitrate, uint16_t loss, int32_t confId = kDbaCall) {
    TMMBRReceivedParam r;
    r.confId = confId;
    r.bitrate = bitrate;
    r.overhead = loss;
    processor->postSync(makeServiceEvent(kMsgTMMBRReceived, r), nullptr);
  }
  void step(const CallStatsSummary& s) {
    onService([&] { handler->onReceiveStatistics(s); });
  }

  // The clock is installed before the queue starts and goes after it; the
  // handler goes first.
  KZPLAT::ManualClock clock;
  KZPLAT::LogCapture logs;
  DbaRecordingOwner owner;
  std::unique_ptr<KZMessageProcessor> processor = std::make_unique<KZMessageProcessor>();
  std::unique_ptr<DBAHandler> handler = std::make_unique<DBAHandler>(&owner, processor.get(), kDbaCall);
};

TEST_F(DbaHandlerTest, StartCallsTheOwnerInOrderAndRepeatedStartsAndStopsAreIgnored) {
  onService([&] { EXPECT_FALSE(handler->isNetworkPoor()); });
  start();
  const std::vector<std::string> expected = {
      "sendDBR 4 1",                      // maximum uplink indication
      "sendDBR 6 2",                      // uplink start indication
      "onDownlinkBitrateChanged 1048576", "onUplinkBitrateChanged 655360",
      "setUplinkBitrate 655360",          "setDownlinkBitrate 1048576"};
  EXPECT_EQ(owner.calls, expected);
  // Both indications draw from one counter, so the 4 gets sequence number 1 and the 6 gets 2.
  EXPECT_EQ(owner.dbrs[0], (SentDbr{4, 1, 2048, 0, 0}));
  EXPECT_EQ(owner.dbrs[1], (SentDbr{6, 2, 640, 0, 0}));
  onService([&] {
    EXPECT_TRUE(handler->isStarted());
    const KZPLAT::GenericMap detect = handler->getDetectBandwidth();
    // The map reports units of 1024 bit/s: 655360 gives 640 and 1048576 gives 1024.
    EXPECT_EQ(detect.getInteger("txDetectBw"), 640);
    EXPECT_EQ(detect.getInteger("rxDetectBw"), 1024);
  });

  // A second start while running must have no effect on the owner beyond a log line; in particular
  // it must not send the indications again.
  owner.clear();
  start();
  EXPECT_TRUE(owner.calls.empty());
  EXPECT_EQ(logs.count("DBA already started!"), 1u);

  onService([&] {
    handler->stop();
    handler->stop();
  });
  EXPECT_EQ(logs.count("DBA not started yet!"), 1u);
  onService([&] { EXPECT_FALSE(handler->isStarted()); });
  // Neither indication was acknowledged, so without the stop this time would hold four more of
  // each.
  advance(2000);
  EXPECT_TRUE(owner.calls.empty()) << "stop cancels the repetitions of 4 and 6";
}

// An answer with the probe's number ends the repetition only while that number is the newest one
// sent. Once a 4 or a 6 has taken the next number, the same answer comes too late and all six
// repetitions go out.
TEST_F(DbaHandlerTest, ProbeRepeatsSixTimesUnlessItsOwnAcknowledgementArrives) {
  // What happens between the probe and the peer's acknowledgement of it.
  enum Between { kNothing, kNewMaxUplink, kNewUplinkStart };
  // "repeats" counts the sends after the first one, so an unanswered probe is seen seven times in
  // all.
  struct Case {
    const char* name;
    Between between;
    bool ack;
    size_t repeats;
  };
  const Case cases[] = {
      {"unanswered", kNothing, false, 6},
      {"acknowledged", kNothing, true, 1},
      {"acknowledged after a newer 4", kNewMaxUplink, true, 6},
      {"acknowledged after a newer 6", kNewUplinkStart, true, 6},
  };
  start();
  // The cases share one started handler. The long advance at the end of each lets the remaining
  // repetitions run out, so none leaks into the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner.clear();
    uint16_t probeSeq = 0;
    // The number is read in the same task that sends the probe, so the last record is the probe
    // itself and not a repeated indication.
    onService([&] {
      handler->sendDBR(true, 1000000, 5000, true);
      probeSeq = static_cast<uint16_t>(owner.dbrs.back().seq);
    });
    ASSERT_EQ(owner.dbrsOf(1).size(), 1u);
    // 1000000 / 1024 is 976.56, and the fraction is dropped.
    EXPECT_EQ(owner.dbrsOf(1)[0], (SentDbr{1, probeSeq, 976, 5000, 1}));
    // Lets one repetition go out before the answer, which is why the acknowledged case still
    // expects 1.
    advance(500);
    if (c.between == kNewMaxUplink) {
      // The maximum has to differ from the announced one, since an unchanged value would send no
      // new 4 and use up no number.
      DBAHandlerParam p = dbaParam();
      p.maxUplink = 3000000;
      onService([&] { handler->setUserBandwidth(p); });
    } else if (c.between == kNewUplinkStart) {
      onService([&] { handler->sendUplinkStartBwInd(700000); });
    }
    if (c.ack) receiveDbr(3, probeSeq, 976, 5000, 1);
    advance(5000);
    const std::vector<SentDbr> probes = owner.dbrsOf(1);
    EXPECT_EQ(probes.size(), 1 + c.repeats);
    for (const SentDbr& d : probes) EXPECT_EQ(d, probes[0]);
  }
}

// A stop does not wait for an answer or a timer: five copies leave in the same call. They reuse
// number 2, the last one given out by start, where a probe would take 3.
TEST_F(DbaHandlerTest, ProbeStopGoesOutFiveTimesAtOnceWithTheCurrentSeq) {
  start();
  owner.clear();
  onService([&] { handler->sendDBR(false, 0, 0, false); });
  const std::vector<SentDbr> stops = owner.dbrsOf(2);
  ASSERT_EQ(stops.size(), 5u);
  for (const SentDbr& d : stops) EXPECT_EQ(d, (SentDbr{2, 2, 0, 0, 0}));
  EXPECT_TRUE(logs.contains("DBA send DBR, subtype=2, seq=2, bitrate=0, duration=0, new=0"));
}

// The caps are 1000000 and 500000. The larger one counts, with a tenth on top, so the requested
// 8388608 comes down to 1100000. The log shows that value in bit/s, the DBR in units of 1024.
TEST_F(DbaHandlerTest, ProbeBitrateIsLimitedByTheLargerDownlinkCap) {
  DBAHandlerParam p = dbaParam();
  p.maxDownlink = 1000000;
  p.probeCap2 = 500000;
  start(p);
  owner.clear();
  onService([&] { handler->sendDBR(true, 8388608, 5000, false); });
  ASSERT_EQ(owner.dbrsOf(1).size(), 1u);
  EXPECT_EQ(owner.dbrsOf(1)[0].bitrate, 1074);  // 1100000 / 1024
  EXPECT_TRUE(logs.contains("DBA send DBR, subtype=1, seq=3, bitrate=1100000, duration=5000, new=0"));
}

TEST_F(DbaHandlerTest, IndicationsRepeatUntilAcknowledgedAndAnIdenticalOneIsSentOnlyAfterStop) {
  start();
  // Three repetitions at 500 ms each, plus the first send, make four.
  advance(1500);
  EXPECT_EQ(owner.dbrsOf(4).size(), 4u);
  EXPECT_EQ(owner.dbrsOf(6).size(), 4u);
  // The two answers carry each other's number. Each indication is matched by its own number, so
  // neither stops and a fifth send of both follows.
  receiveDbr(5, 2);  // not the seq of the 4
  receiveDbr(7, 1);  // not the seq of the 6
  advance(500);
  EXPECT_EQ(owner.dbrsOf(4).size(), 5u);
  EXPECT_EQ(owner.dbrsOf(6).size(), 5u);
  // The 4 is answered by its number 1 although 2 was given out later, so here an older number
  // still counts, unlike for a probe.
  receiveDbr(5, 1);
  receiveDbr(7, 2);
  owner.clear();
  advance(2000);
  EXPECT_TRUE(owner.dbrs.empty());

  // The same maximum as before is recognised and not announced again; the log names the number it
  // was sent under.
  onService([&] { handler->setUserBandwidth(dbaParam()); });
  EXPECT_TRUE(owner.dbrsOf(4).empty());
  EXPECT_TRUE(logs.contains("DBA send MAX uplink bw ind same with last, seq = 1, bitrate = 2097152"));

  // Stop makes the handler forget what it announced, so the same values go out again. The counter
  // is not reset and gives 3 and 4.
  onService([&] { handler->stop(); });
  start();
  ASSERT_EQ(owner.dbrsOf(4).size(), 1u);
  EXPECT_EQ(owner.dbrsOf(4)[0], (SentDbr{4, 3, 2048, 0, 0}));
  EXPECT_EQ(owner.dbrsOf(6)[0], (SentDbr{6, 4, 640, 0, 0}));
}

TEST_F(DbaHandlerTest, BitrateFieldSaturatesInsteadOfWrapping) {
  DBAHandlerParam p = dbaParam();
  // Cutting 102400 to 16 bits would announce 36864, far less than the link may use.
  p.maxUplink = 100u << 20;    // 100 Mbit/s: 102400 units do not fit in 16 bits
  p.userTx = 200u << 20;
  p.uplinkStart = 0xFFFFFFFF;
  start(p);
  EXPECT_EQ(owner.dbrsOf(4)[0].bitrate, 65535);
  EXPECT_EQ(owner.dbrsOf(6)[0].bitrate, 65535);
}

// A probe is passed on when its number is 1 to 5534 ahead of the last one, counted modulo 65536.
// From 65530 to 3 is 9 ahead and passes; from 100 to 99 is 65535 ahead and does not. A refused
// probe is answered all the same, so the peer stops repeating it.
TEST_F(DbaHandlerTest, ReceivedProbeDbrsFollowTheSequenceRules) {
  struct Case {
    const char* name;
    std::function<void(DbaHandlerTest*)> before;
    int seq;
    bool passedOn;
  };
  // Builds the step that sets the last received number. It takes the fixture as an argument
  // because the table stores the step and the loop runs it later, on the handler made for that
  // case.
  auto recv = [](int seq) { return [seq](DbaHandlerTest* t) { t->receiveDbr(1, seq, 100, 300, 0); }; };
  auto none = [](DbaHandlerTest*) {};
  const Case cases[] = {
      {"0 after construction", none, 0, true},
      {"equal seq", recv(9), 9, false},
      {"5534 ahead", recv(0), 5534, true},
      {"5535 ahead", recv(0), 5535, false},
      {"behind", recv(100), 99, false},
      {"across the wrap", recv(65530), 3, true},
      {"last seq held over stop",
       [](DbaHandlerTest* t) {
         // The number received before the stop still counts after the restart, so an old probe
         // repeated by the peer is not acted on twice.
         t->receiveDbr(1, 10, 100, 300, 0);
         t->onService([t] { t->handler->stop(); });
         t->start();
       },
       10, false},
      {"0 after resetRecvSeq",
       [](DbaHandlerTest* t) {
         // Here the memory is wiped, and 0 is accepted as it is by a new handler.
         t->receiveDbr(1, 10, 100, 300, 0);
         t->onService([t] { t->handler->resetRecvSeq(); });
       },
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old handler goes before the new one is built. Assigning directly would construct the new
    // one first, and for a moment two handlers would exist for the same call.
    handler.reset();
    handler = std::make_unique<DBAHandler>(&owner, processor.get(), kDbaCall);
    start();
    c.before(this);
    // Drops the calls made by the start and the preparing step, so only the reaction to the probe
    // under test is left.
    owner.clear();
    receiveDbr(1, c.seq, 100, 300, 1);
    std::vector<std::string> expected;
    // The owner gets bit/s: 100 units become 102400.
    if (c.passedOn) expected.push_back("onProbeRequest 102400 300 1");
    expected.push_back("sendDBR 3 " + std::to_string(c.seq));  // always acknowledged
    EXPECT_EQ(owner.calls, expected);
    EXPECT_EQ(owner.dbrs.back(), (SentDbr{3, c.seq, 100, 300, 1}));
  }
  owner.clear();
  // A probe stop is answered with subtype 3, just like a probe.
  receiveDbr(2, 7);
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"onProbeStop", "sendDBR 3 7"}));
}

TEST_F(DbaHandlerTest, ReceivedDbrsThatAreDroppedOrGetNoAnswer) {
  // Before the start a probe is dropped without even the acknowledgement that a refused one gets
  // later.
  receiveDbr(1, 0, 100);  // not started yet
  EXPECT_TRUE(owner.calls.empty());
  start();
  owner.clear();
  // An uplink start indication from the peer leads to no call to the owner and no 7.
  receiveDbr(6, 0, 100);
  receiveDbr(1, 0, 100, 0, 0, kDbaCall + 1);
  EXPECT_TRUE(logs.contains("DBA wrong call id:8, expected is:7"));
  // A record of another type under the event's name is a programming error:
  // the read asserts where assertions are compiled in; where the assertion
  // returns, the handler refuses the record.
  KZPLAT::Event wrongType = makeServiceEvent(kMsgDBRReceived, TMMBRReceivedParam());
  KZPLAT::Event wrongTmmbr = makeServiceEvent(kMsgTMMBRReceived, DBRReceivedParam());
#ifdef NDEBUG
  processor->postSync(wrongType, nullptr);
  EXPECT_TRUE(logs.contains("DBA get kMsgDBRReceived param failed"));
  processor->postSync(wrongTmmbr, nullptr);
  EXPECT_TRUE(logs.contains("get kMsgTMMBRReceived param failed"));
#else
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The death test runs its statement in a child process. The threadsafe style starts the test
  // afresh there, because a bare fork would not carry over the service thread. The handler in this
  // process sees nothing of it.
  EXPECT_DEATH(processor->postSync(wrongType, nullptr), "typeOrig == typeDest");
  EXPECT_DEATH(processor->postSync(wrongTmmbr, nullptr), "typeOrig == typeDest");
#endif
  receiveTmmbr(300000, 0, kDbaCall + 1);
  EXPECT_TRUE(owner.calls.empty());
}

// Covers the limits for what the peer asks of this side: a probe it wants to receive and a maximum
// it announces.
TEST_F(DbaHandlerTest, ReceivedProbeIsLimitedAndReceivedMaxUplinkIsAppliedAndAcknowledged) {
  DBAHandlerParam p = dbaParam();
  p.maxActualUplink = 1000000;
  p.maxActualUplink2 = 2000000;
  start(p);
  owner.clear();
  // The larger of the two caps, 2000000, with a tenth on top gives 2200000, which is below the
  // requested 3072000. The answer repeats the 3000 units that were received, not the limited
  // value.
  receiveDbr(1, 0, 3000, 500, 0);  // 3072000 bit/s
  EXPECT_EQ(owner.calls.front(), "onProbeRequest 2200000 500 0");
  EXPECT_EQ(owner.dbrs.back(), (SentDbr{3, 0, 3000, 500, 0}));
  owner.clear();
  // A received 4 is answered by a 5 with the same number and bitrate; 500 units are applied as
  // 512000 bit/s.
  receiveDbr(4, 40, 500);
  EXPECT_EQ(owner.dbrs, (std::vector<SentDbr>{{5, 40, 500, 0, 0}}));
  EXPECT_TRUE(logs.contains("DBA update bitrate1 set value=512000"));
}

// The received bitrate is set as it is, while the reported one is divided by the share that
// arrives and then held to the cap. At 99 % loss that is 600000 / 0.01 = 60000000.
TEST_F(DbaHandlerTest, TmmbrSetsTheUplinkAndItsLossCompensation) {
  struct Case {
    uint16_t loss;
    uint32_t cap;
    uint32_t reported;
  };
  const Case cases[] = {
      {25, 0xFFFFFFFF, 800000},  // 600000 / 0.75
      {25, 700000, 700000},      // the cap
      {0, 0xFFFFFFFF, 600000},
      {99, 0xFFFFFFFF, 60000000},
      {99, 4000000, 4000000},
      {100, 0xFFFFFFFF, 600000},  // no compensation at 100 % or more
      {65535, 0xFFFFFFFF, 600000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loss);
    handler.reset();
    handler = std::make_unique<DBAHandler>(&owner, processor.get(), kDbaCall);
    DBAHandlerParam p = dbaParam();
    p.maxActualUplink = c.cap;
    start(p);
    owner.clear();
    receiveTmmbr(600000, c.loss);
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"setUplinkBitrate 600000",
                                                     "onUplinkBitrateChanged " + std::to_string(c.reported)}));
  }
  // Downlink and uplink share the compensation; far above 32 bits it stays at the cap.
  EXPECT_EQ(compensateLoss(0xFFFFFFFF, 99, 0xFFFFFFFF), 0xFFFFFFFFu);
  // A loss of 100 % or more leaves no share to divide by, so the bitrate stays as it is. The next
  // line is the plain case, 1000000 / 0.8 = 1250000.
  EXPECT_EQ(compensateLoss(1000000, 105, 2000000), 1000000u);
  EXPECT_EQ(compensateLoss(1000000, 20, 2000000), 1250000u);
}

// A conference service ends its limit with the largest bitrate a TMMBR
// carries: the uplink goes back to the maximum this side announced, in what
// it applies and in the detected bandwidth it reports.
TEST_F(DbaHandlerTest, TmmbrAboveTheMaximumUplinkGivesTheMaximum) {
  start();
  // First a real limit, so that going back to the maximum is a visible change; 500000 / 1024 is
  // cut to 488.
  receiveTmmbr(500000, 0);
  onService([&] { EXPECT_EQ(handler->getDetectBandwidth().getInteger("txDetectBw"), 488); });
  owner.clear();
  // This is 4294934528 bit/s, close to the top of 32 bits and far above the announced 2097152.
  receiveTmmbr(0x1FFFFu << 15, 0);
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"setUplinkBitrate 2097152", "onUplinkBitrateChanged 2097152"}));
  onService([&] {
    EXPECT_EQ(handler->getCurrentBitrate(), 2097152u);
    EXPECT_EQ(handler->getDetectBandwidth().getInteger("txDetectBw"), 2048);
  });
}

// The minimum is 8000 plus 30400 for each participant, counted up to three: 38400 for one, 68800
// for two, and 99200 from three on.
TEST_F(DbaHandlerTest, CoreMinimumFollowsTheParticipantCount) {
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 8000}, {1, 38400}, {2, 68800}, {3, 99200}, {4, 99200}, {9, 99200}};
  for (const auto& [participants, minimum] : cases) {
    SCOPED_TRACE(participants);
    handler.reset();
    handler = std::make_unique<DBAHandler>(&owner, processor.get(), kDbaCall);
    const uint32_t count = participants;  // a lambda may not capture a structured binding in C++17
    // The count is set before the start, because the starting bitrate is raised to the minimum
    // right there.
    onService([&] { handler->onParticipantNumChanged(count); });
    DBAHandlerParam p = dbaParam();
    p.startBitrate = 1000;  // below every minimum: the core raises it to the minimum
    owner.clear();
    start(p);
    // The third call of a start, after the two indications. The checked access throws when fewer
    // calls were made and so fails the test.
    EXPECT_EQ(owner.calls.at(2), "onDownlinkBitrateChanged " + std::to_string(minimum));
  }
}

TEST_F(DbaHandlerTest, DownlinkReportFollowsTheCoreAndIsCapped) {
  DBAHandlerParam p = dbaParam();
  p.maxDownlink = 600000;
  start(p);
  owner.clear();
  // The core falls from 1048576 to 800000. The report is held to the downlink maximum of 600000,
  // while the value set locally stays at 800000.
  p.userRx = 800000;  // below bitrate1: the core's cap falls and it reports the new bitrate
  onService([&] { handler->setUserBandwidth(p); });
  EXPECT_TRUE(owner.calls.empty()) << "reported at the next statistics step";
  CallStatsSummary s;
  step(s);
  auto bitrateCalls = [&] {
    std::vector<std::string> out;
    for (const std::string& call : owner.calls) {
      if (call.rfind("sendDBR", 0) != 0) out.push_back(call);  // the core may ask for a probe
    }
    return out;
  };
  EXPECT_EQ(bitrateCalls(),
            (std::vector<std::string>{"onDownlinkBitrateChanged 600000", "setDownlinkBitrate 800000"}));
  owner.clear();
  // Nothing has changed since the last step, so nothing may be reported a second time.
  step(s);
  EXPECT_TRUE(bitrateCalls().empty());
}

// Leaving inactive mode works like a start with the parameters given earlier: the same bitrates
// are announced, under the next numbers 3 and 4.
TEST_F(DbaHandlerTest, InactiveCallStopsAdaptationAndRestartsItWithANewStartIndication) {
  start();
  owner.clear();
  onService([&] { handler->setInactiveMode(true); });
  EXPECT_TRUE(logs.contains("DBA stop as call mode change to inactive"));
  onService([&] { EXPECT_FALSE(handler->isStarted()); });
  EXPECT_TRUE(owner.calls.empty());
  onService([&] { handler->setInactiveMode(false); });
  onService([&] { EXPECT_TRUE(handler->isStarted()); });
  EXPECT_EQ(owner.dbrsOf(6), (std::vector<SentDbr>{{6, 4, 640, 0, 0}}));
  EXPECT_EQ(owner.dbrsOf(4), (std::vector<SentDbr>{{4, 3, 2048, 0, 0}}));
}

// The history lines that are status lines.
std::vector<std::string> dbaStatusLines(const std::string& history) {
  std::vector<std::string> out;
  std::istringstream in(history);
  for (std::string line; std::getline(in, line);) {
    // A search that may only match at position 0 is a test for the prefix; the time marks in the
    // history fail it.
    if (line.rfind("Tx:", 0) == 0) out.push_back(line);
  }
  return out;
}

TEST_F(DbaHandlerTest, HistoryKeepsOneLineInTwentyOneOfARunAndMarksTheTime) {
  start();
  CallStatsSummary s;
  // Without it the first record of the run could count as a continuation of an equal one before
  // it.
  s.txLostPercent = 9;  // a record unlike the run that follows
  step(s);
  s.txLostPercent = 0;
  std::string history;
  // Taking the history empties it, so the lines counted below belong to the run alone.
  onService([&] { history = handler->takeHistory(); });
  // 43 steps of 500 ms cover 21.5 s, enough for the third kept record (1 + 2 * 21 = 43) and for
  // the marks at 10 s and 20 s.
  for (int i = 0; i < 43; ++i) {
    clock.advanceMs(500);
    step(s);
  }
  onService([&] { history = handler->takeHistory(); });
  // The run's 1st, 22nd and 43rd records, and a mark at 20 and 40 intervals.
  EXPECT_EQ(dbaStatusLines(history).size(), 3u) << history;
  EXPECT_NE(history.find("\nfrom start 10s\n"), std::string::npos) << history;
  EXPECT_NE(history.find("\nfrom start 20s\n"), std::string::npos) << history;
  EXPECT_EQ(dbaStatusLines(history)[0], "Tx:   0k[ 640k,2048k]; 0%,0,0 Rx:   0k[1024k,2048k]; 0%; 0%;0;0");
  onService([&] { EXPECT_EQ(handler->takeHistory(), ""); });

  // Every record different: the history never holds more than 101 lines.
  for (uint32_t i = 0; i < 150; ++i) {
    // The loss runs from 10 to 159, so no record equals its neighbour and none is skipped. Finding
    // 159 % at the end shows that the oldest lines are dropped and the newest kept.
    s.txLostPercent = i + 10;
    step(s);
  }
  onService([&] { history = handler->takeHistory(); });
  EXPECT_EQ(std::count(history.begin(), history.end(), '\n'), 101) << history;
  EXPECT_NE(history.find("];159%,"), std::string::npos);
}

// A stalled service queue runs the late statistics steps back to back, all
// with the same counters: the core is fed once, and measures over the whole
// span, not an interval with nothing received and one with several
// intervals' bytes.
TEST_F(DbaHandlerTest, StepsInABurstAfterAStallFeedTheCoreOnce) {
  start();
  CallStatsSummary s;
  // Advances the counters by whole intervals: 62500 bytes in 500 ms are 1000000 bit/s, the rate
  // each checked line must show.
  auto receive = [&](uint64_t intervals) {
    s.rxPackets += 50 * intervals;
    s.rxBytes += 62500 * intervals;  // 1 Mbit/s
  };
  // The 2000 ms gap is the stall and the two gaps of 1 ms are the burst. The next step is measured
  // from the last one fed: 1 + 1 + 498 = 500 ms with one interval's bytes, again 1 Mbit/s.
  std::vector<uint64_t> gapsMs = {500, 500, 2000, 1, 1, 498, 500};
  receive(1);
  step(s);
  for (uint64_t gap : gapsMs) {
    clock.advanceMs(gap);
    // Rounds the gap to whole intervals, so 498 ms still counts as one and 2000 ms as four. The
    // burst steps add nothing and keep the same counters.
    if (gap > 1) receive((gap + 250) / 500);
    step(s);
  }
  std::vector<std::string> lines;
  for (const auto& line : logs.lines()) {
    if (line.text.rfind("DBA status: ", 0) == 0) lines.push_back(line.text);
  }
  std::string seen;
  for (const auto& line : lines) seen += line.substr(0, 60) + "\n";
  SCOPED_TRACE(seen);
  // One line per fed step: the two burst steps are not.
  ASSERT_EQ(lines.size(), gapsMs.size() + 1 - 2);
  // Starts at the second line, because the first step has no earlier counters to measure a rate
  // from.
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(",rbr=1000000,"), std::string::npos) << lines[i];
  }
}

// Two steps are needed, because a send rate is the difference between two byte counts; jitter,
// loss and round trip time are taken from the latest step.
TEST_F(DbaHandlerTest, StatisticsStepFeedsQualityQueriesAndSendRate) {
  start();
  CallStatsSummary s;
  s.rxJitter = 300;
  s.txJitter = 12;
  s.txRtt = 40;
  s.txLostPercent = 3;
  s.txTotalBytes = 1000;
  step(s);
  clock.advanceMs(500);
  s.txTotalBytes += 64000;  // 1024000 bit/s over 500 ms
  s.txLostPercent = 4;      // the send rate alone does not make a new line
  step(s);
  onService([&] {
    EXPECT_TRUE(handler->isNetworkPoor());
    const KZPLAT::GenericMap detect = handler->getDetectBandwidth();
    EXPECT_EQ(detect.getInteger("rxJitter"), 300);
    EXPECT_EQ(detect.getInteger("txJitter"), 12);
    EXPECT_EQ(detect.getInteger("txLost"), 4);
    EXPECT_EQ(detect.getInteger("rtt"), 40);
    const std::vector<std::string> lines = dbaStatusLines(handler->takeHistory());
    ASSERT_EQ(lines.size(), 2u);
    // 1024000 bit/s is printed as 1000k, in units of 1024. After it come the current and the
    // maximum uplink, then loss, round trip time and jitter.
    EXPECT_EQ(lines[1].rfind("Tx:1000k[ 640k,2048k]; 4%,40,12 Rx:", 0), 0u) << lines[1];
  });
}

// The status values are multiples of 1024 so that they print as whole numbers. The rates come from
// the counters over one second: 128000 bytes give 1000k, 64000 probe bytes 500k, and 12800
// received probe bytes 100k.
TEST_F(DbaHandlerTest, PrivateTransportStepWritesTheLongLineFromTheTransportStatus) {
  start();
  CallStatsSummary s;
  DBAStatusEx ex;
  ex.status.erbr = 300 * 1024;
  ex.status.maxBitrate = 4000 * 1024;
  ex.status.l = 4;
  ex.status.jitter = 20;
  ex.status.qt = 30;
  ex.hasSendBitrate = 1;
  ex.sendBitrate = 900 * 1024;
  ex.recvBitrate = 700 * 1024;
  ex.lastMaxUplink = 2000 * 1024;
  step(s);  // the ordinary step first, to set the previous counters
  clock.advanceMs(1000);
  s.txTotalBytes = 128000;
  s.txBytesProbe = 64000;
  s.rxBytesProbe = 12800;
  onService([&] { handler->onReceiveStatistics(s, ex); });
  onService([&] {
    const std::vector<std::string> lines = dbaStatusLines(handler->takeHistory());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Tx:1000k, 500k,   0k[ 900k,2000k]; 0%,0,0 Rx: 300k, 100k,   0k[ 700k,4000k]; 4%; 0%;20;30");
  });
}

TEST_F(DbaHandlerTest, PrivateTransportStepFillsTheNetworkFiguresWithoutAStart) {
  // The private transport adapts the call itself: this handler is never
  // started, and its step still gives the figures of the transport's status
  // and of the call's send streams.
  CallStatsSummary s;
  // The send figures come from the call's summary, and the receive figures and round trip time
  // from the transport's status. All five values differ, so a mix-up shows.
  s.txLostPercent = 6;
  s.txJitter = 9;
  DBAStatusEx ex;
  ex.status.l = 10;
  ex.status.jitter = 14;
  ex.status.rtt = 120;
  onService([&] { handler->onReceiveStatistics(s, ex); });
  onService([&] {
    EXPECT_FALSE(handler->isStarted());
    const KZPLAT::GenericMap detect = handler->getDetectBandwidth();
    const std::pair<const char*, int64_t> figures[] = {
        {"rxLost", 10}, {"rxJitter", 14}, {"rtt", 120}, {"txLost", 6}, {"txJitter", 9}};
    for (const auto& figure : figures) {
      SCOPED_TRACE(figure.first);
      // Checked first, so that a figure left out is reported as missing and not as a wrong number.
      ASSERT_TRUE(detect.hasKey(figure.first));
      EXPECT_EQ(detect.getInteger(figure.first), figure.second);
    }
  });
}

TEST_F(DbaHandlerTest, CoreLogLinesAreCutTo1023Characters) {
  const std::string longText(3000, 'x');
  // The long text is an argument, not the format, so the limit applies to the finished line.
  onService([&] { handler->log("%s", longText.c_str()); });
  bool found = false;
  for (const KZPLAT::LogCapture::Line& l : logs.lines()) {
    // Skips lines logged by other code; the flag makes sure that at least one line was really
    // checked.
    if (l.text.find("xxxx") == std::string::npos) continue;
    found = true;
    EXPECT_EQ(l.tag, "KZSRV");
    EXPECT_EQ(l.level, KZPLAT::kLogInfo);
    EXPECT_EQ(l.text.size(), 1023u);
  }
  EXPECT_TRUE(found);
}

TEST_F(DbaHandlerTest, NothingFiresAfterDestructionWithRepetitionsPending) {
  start();
  // Leaves three repetitions pending: the probe and the two unanswered indications from the start.
  onService([&] { handler->sendDBR(true, 1000000, 5000, true); });
  owner.clear();
  // The owner, the processor and the clock live on, so a timer or an event that still reached the
  // handler's code would show up in the owner's records.
  handler.reset();
  advance(5000);
  receiveDbr(1, 0, 100);
  receiveTmmbr(300000, 0);
  EXPECT_TRUE(owner.calls.empty());
}

TEST_F(DbaHandlerTest, HistoryCanBeTakenFromAnotherThreadDuringSteps) {
  start();
  std::atomic<bool> done{false};
  std::string taken;
  // Only the reader touches the collected text until it is joined, so the string needs no lock;
  // the flag shared by both threads is atomic.
  std::thread reader([&] {
    while (!done.load()) taken += handler->takeHistory();
  });
  CallStatsSummary s;
  for (uint32_t i = 0; i < 200; ++i) {
    // Neighbouring records differ, so each step writes a line and the reader meets a history that
    // changes all the time.
    s.txLostPercent = i % 7;
    clock.advanceMs(500);
    step(s);
  }
  done = true;
  reader.join();
  // Picks up what was written after the reader's last take.
  taken += handler->takeHistory();
  // Whole lines only, in order; the oldest may have gone when the reader lagged.
  const std::vector<std::string> lines = dbaStatusLines(taken);
  ASSERT_FALSE(lines.empty());
  EXPECT_LE(lines.size(), 200u);
  EXPECT_EQ(lines.back().rfind("Tx:", 0), 0u);
  std::istringstream in(taken);
  for (std::string line; std::getline(in, line);) {
    // A take that cut a line in two would leave a piece beginning with neither prefix.
    EXPECT_TRUE(line.rfind("Tx:", 0) == 0 || line.rfind("from start ", 0) == 0) << line;
  }
}

}  // namespace
}  // namespace KZSERVICE
