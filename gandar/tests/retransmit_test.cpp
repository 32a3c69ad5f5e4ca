/*
 * Drives the reliable delivery of call messages with a fake controller and a manual clock. Tests
 * hand own messages to send and far-end messages to receive, then read what came out in the
 * controller's sent, taken and drops lists. An own request that needs an ACK blocks later ones of
 * its call, and far-end requests wait with them, until the ACK arrives or the retries run out.
 * Timers fire through advance, which moves the clock and waits for the work queue. The settings
 * are static, so they must be reset between tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gandar/source/GanControlMsg.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "gandar/source/GanstkCall.h"
#include "gandar/source/IGanDeliveryController.h"
#include "gandar/source/Sdp.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/WorkQueue.h"

namespace retransmittest {

using Gandar::GanBuffer;
using Gandar::GanInnerMsg;
using Gandar::GanMsg;
using Gandar::GanRetransmitMgr;
using Gandar::GanstkCall;
using Gandar::GanUriHeader;

const char* const kAlice = "alice@vesk";
const char* const kBob = "bob@vesk";

// The controller as reliable delivery sees it.
class FakeController : public Gandar::IGanDeliveryController {
 public:
  // Keeps the bytes that were to go out and parses them on demand, so the checks see the encoded
  // message and not the object the test passed in.
  struct Sent {
    int32_t callIndex;
    int32_t sigMode;
    int32_t protoFlag;
    std::string callId;
    GanBuffer bytes;

    std::unique_ptr<GanMsg> msg() const {
      std::unique_ptr<GanMsg> parsed;
      // An EXPECT is used because ASSERT macros cannot appear in a function that returns a value.
      EXPECT_TRUE(GanMsg::ganMsgParse(bytes, parsed));
      return parsed;
    }
  };
  // Copies the fields out of the message, since the pointer is not kept after the callback.
  struct Taken {
    Gandar::GanMethod method;
    Gandar::GanSubType subType;
    int32_t sequence;
    int32_t protoFlag;
  };

  explicit FakeController(KZPLAT::WorkQueue* queue) : _queue(queue) {}

  int32_t msgSend(int32_t callIndex, const GanBuffer& payload, const std::string& callId, int32_t sigMode,
                  uint8_t protoFlag) override {
    // A non-zero result plays a failing channel. It returns before recording, so sent lists
    // successful sends only.
    if (sendResult != 0) return sendResult;
    sent.push_back({callIndex, sigMode, protoFlag, callId, payload});
    return 0;
  }
  int32_t getSigMode(const std::string& callId, int32_t& sigMode) override {
    auto it = sigModes.find(callId);
    // A call without an entry counts as unknown. SetUp enters just the call of the fixture's pair,
    // so another CallPair acts as a stranger.
    if (it == sigModes.end()) return -1;
    sigMode = it->second;
    return 0;
  }
  // Ignores its arguments; a test sets foundCallId to choose whether a new-call notification finds
  // an existing call.
  std::string findCallId(const std::string&, const std::string&, const std::string&) override { return foundCallId; }
  void callDrop(int32_t callIndex, const std::string& text, const std::string& reason) override {
    // Joins index, text and reason, so "9||SIG:408" reads as call index 9, an empty text and the
    // reason SIG:408.
    drops.push_back(std::to_string(callIndex) + "|" + text + "|" + reason);
  }
  bool callManagerMsgReceived(GanInnerMsg* msg, uint8_t protoFlag) override {
    taken.push_back({msg->getMethod(), msg->getSubType(), msg->getSequence(), protoFlag});
    // Runs inside the delivery, which lets a test look at the manager's state at that very moment.
    if (onTaken) onTaken(msg);
    return true;
  }
  void callManagerNetworkDisProcess() override { network.push_back("lost"); }
  void callManagerStartSignalStack(Gandar::UserInfo*) override { network.push_back("start"); }
  void callManagerUpdateGanStack(Gandar::UserInfo*) override { network.push_back("update"); }
  void callManagerRecoveryAllCalls(const std::string& address) override { network.push_back("recover " + address); }
  KZPLAT::WorkQueue* getWorkQueue() override { return _queue; }

  // The ACKs among the sent messages, by sequence number.
  std::vector<int32_t> ackSequences() const {
    std::vector<int32_t> acks;
    for (const Sent& one : sent) {
      // The flag is tested first because msg() parses the bytes as a GanMsg, while control
      // messages go out with flag 2.
      if (one.protoFlag == 1 && one.msg()->getMethod() == Gandar::ACK) acks.push_back(one.msg()->getSequence());
    }
    return acks;
  }

  std::vector<Sent> sent;
  std::vector<Taken> taken;
  std::vector<std::string> drops;
  std::vector<std::string> network;
  std::map<std::string, int32_t> sigModes;
  std::string foundCallId;
  int32_t sendResult = 0;
  std::function<void(GanInnerMsg*)> onTaken;

 private:
  // Borrowed, not owned: the queue must outlive the controller.
  KZPLAT::WorkQueue* _queue;
};

// Puts the text under the one key the manager reads, as a string and not as a nested map.
void applyRemoteConfig(GanRetransmitMgr& mgr, const std::string& text) {
  KZPLAT::GenericMap cfg;
  cfg.setString("RemoteSDKConfig", text);
  mgr.updateCfg(cfg);
}

// The two ends of one call: this side's requests and the far end's.
struct CallPair {
  // The far end takes over our call id, so the messages of both sides belong to one call.
  CallPair() : ours(0, nullptr), theirs(0, nullptr) {
    ours.setLocalUri(GanUriHeader(kAlice));
    ours.setRemoteUri(GanUriHeader(kBob));
    theirs.setCallId(ours.getCallId());
    theirs.setLocalUri(GanUriHeader(kBob));
  }
  std::unique_ptr<GanMsg> offer() { return ours.callMake(Gandar::SdpInfo(), "", "", ""); }
  std::unique_ptr<GanMsg> notify() { return ours.makeNotify(Gandar::SUB_INFO, kBob, "STATE:200", nullptr); }
  // Built by hand so that a test can pick the number, including a wrong one.
  std::unique_ptr<GanMsg> ack(int32_t sequence) {
    auto ack = std::make_unique<GanMsg>(Gandar::ACK, Gandar::SUB_INVITE);
    ack->setCallId(ours.getCallId());
    ack->setSequence(sequence);
    return ack;
  }
  // A request of the far end with the given sequence number.
  std::unique_ptr<GanMsg> request(int32_t sequence, bool needAck, Gandar::GanSubType subType = Gandar::SUB_INFO) {
    std::unique_ptr<GanMsg> msg = theirs.makeNotify(subType, kAlice, "STATE:200", nullptr);
    // Number and ACK flag are overwritten after building, so the test decides them whatever the
    // call object assigned.
    msg->setSequence(sequence);
    msg->setNeedAck(needAck);
    return msg;
  }
  const std::string& callId() const { return ours.getCallId(); }

  GanstkCall ours;
  GanstkCall theirs;
};

class RetransmitTest : public ::testing::Test {
 public:
  // Resets the static settings first, since another test may have changed them. The network change
  // marks the channel as up, without which retries send nothing; the calls it records are then
  // cleared so that tests start with an empty list.
  void SetUp() override {
    GanRetransmitMgr::resetConfigForTest();
    _queue.start(1);
    mgr.networkChanged("", "10.0.0.5", nullptr);
    controller.network.clear();
    controller.sigModes[pair.callId()] = 0;
  }
  void TearDown() override {
    // Stopped before the members are destroyed, so that queued work cannot run against a manager
    // that is gone.
    _queue.stop();
    GanRetransmitMgr::resetConfigForTest();
  }
  // Moving the clock alone is not enough, because the timer work runs on the queue. Waiting for an
  // empty task posted behind it lets that work finish before the test checks anything.
  void advance(uint64_t ms) {
    _clock.advanceMs(ms);
    _queue.postAndWait("&RetransmitTest::noop", false, this, &RetransmitTest::noop);
  }
  void noop() {}
  void enable() { applyRemoteConfig(mgr, R"({"enableRetransmit":"1"})"); }
  // Encodes the message first, so each received message also goes through the parser.
  int32_t receive(const GanMsg& msg) { return mgr.receiveMsg(msg.buildProtoMsg(), 1); }
  int32_t send(GanMsg& msg, int32_t callIndex = 7) { return mgr.sendMsg(callIndex, &msg, 0, 1); }

  // The order of these members matters: the controller holds a pointer to the queue and the
  // manager one to the controller, and destruction runs in reverse.
  KZPLAT::ManualClock _clock;
  KZPLAT::WorkQueue _queue{"retransmit_test"};
  FakeController controller{&_queue};
  GanRetransmitMgr mgr{&controller};
  CallPair pair;
};

TEST_F(RetransmitTest, SwitchedOffEverythingGoesOutAtOnce) {
  KZPLAT::LogCapture log;
  EXPECT_FALSE(GanRetransmitMgr::isRetransmitEnabled());
  std::unique_ptr<GanMsg> offer = pair.offer();
  std::unique_ptr<GanMsg> notify = pair.notify();
  EXPECT_EQ(send(*offer), 0);
  EXPECT_EQ(send(*notify), 0);
  ASSERT_EQ(controller.sent.size(), 2u);
  EXPECT_EQ(controller.sent[0].callIndex, 7);
  EXPECT_EQ(controller.sent[0].callId, pair.callId());
  // With the switch off an offer does not ask for an ACK, and no state is kept for its call.
  EXPECT_FALSE(controller.sent[0].msg()->getNeedAck());
  EXPECT_FALSE(mgr.hasCallInfo(pair.callId()));

  // An ACK for an unknown call is logged but still returns 0.
  EXPECT_EQ(receive(*pair.ack(1)), 0);
  EXPECT_TRUE(log.contains("no call for this ack. callId[" + pair.callId() + "]"));
  // A request without needAck is taken without acknowledgement; one that
  // asks for it is acknowledged whatever this side's switch says.
  EXPECT_EQ(receive(*pair.request(1, false)), 0);
  EXPECT_EQ(receive(*pair.request(2, true)), 0);
  EXPECT_EQ(controller.taken.size(), 2u);
  EXPECT_EQ(controller.ackSequences(), std::vector<int32_t>{2});
  // The ACK mirrors the request: same direction of parties, call id and number.
  std::unique_ptr<GanMsg> ack = controller.sent.back().msg();
  EXPECT_EQ(ack->getFrom().uri, kBob);
  EXPECT_EQ(ack->getTo().uri, kAlice);
  EXPECT_EQ(ack->getCallId(), pair.callId());
  EXPECT_EQ(ack->getSubType(), Gandar::SUB_INFO);
  // The ACK goes out with call index 0, not with the 7 used for this side's requests.
  EXPECT_EQ(controller.sent.back().callIndex, 0);
}

TEST_F(RetransmitTest, OneRequestInFlightTheRestFollowsItsAck) {
  enable();
  std::unique_ptr<GanMsg> offer = pair.offer();
  // The offer is sent at once but stays at the head of the queue until its ACK, so it is still
  // counted there.
  send(*offer);
  ASSERT_EQ(controller.sent.size(), 1u);
  EXPECT_TRUE(controller.sent[0].msg()->getNeedAck());
  EXPECT_EQ(mgr.getExpectAckSeq(pair.callId()), 1);

  // Queued behind the offer: a notification, then an add offer (needs its own ACK),
  // then another notification; and a control message, which is never held.
  std::unique_ptr<GanMsg> notify = pair.notify();
  std::unique_ptr<GanMsg> add = pair.ours.makeOffer(Gandar::SUB_ADD, GanUriHeader("carol@vesk"), nullptr, {});
  std::unique_ptr<GanMsg> last = pair.notify();
  send(*notify);
  send(*add);
  send(*last);
  EXPECT_EQ(controller.sent.size(), 1u);
  // The four are the offer, already sent, and the three messages waiting behind it.
  EXPECT_EQ(mgr.getQueuedCount(pair.callId()), 4u);
  Gandar::GanControlMsg control(0);
  mgr.sendMsg(0, &control, 0, 2);
  EXPECT_EQ(controller.sent.size(), 2u);
  EXPECT_EQ(controller.sent[1].protoFlag, 2);

  // The ACK removes the offer and sends on up to the next request that needs an ACK. The
  // notification goes out and is done; the add offer goes out and stops the run. That makes 2 + 2
  // = 4 sent, with the add offer and the last notification still queued.
  receive(*pair.ack(1));
  ASSERT_EQ(controller.sent.size(), 4u);
  EXPECT_EQ(controller.sent[2].msg()->getSubType(), Gandar::SUB_INFO);
  std::unique_ptr<GanMsg> addOnWire = controller.sent[3].msg();
  EXPECT_EQ(addOnWire->getSubType(), Gandar::SUB_ADD);
  EXPECT_TRUE(addOnWire->getNeedAck());
  EXPECT_EQ(mgr.getExpectAckSeq(pair.callId()), add->getSequence());
  EXPECT_EQ(mgr.getQueuedCount(pair.callId()), 2u);

  // Releases the last notification. It needs no ACK, so the queue empties and the expected number
  // falls back to 0.
  receive(*pair.ack(add->getSequence()));
  ASSERT_EQ(controller.sent.size(), 5u);
  EXPECT_EQ(controller.sent[4].msg()->getSequence(), last->getSequence());
  EXPECT_EQ(mgr.getQueuedCount(pair.callId()), 0u);
  EXPECT_EQ(mgr.getExpectAckSeq(pair.callId()), 0);
  // Idle again: nothing is resent.
  advance(8000);
  EXPECT_EQ(controller.sent.size(), 5u);
}

TEST_F(RetransmitTest, UnacknowledgedRequestIsResentThenTheCallDropped) {
  struct Case {
    const char* config;
    uint64_t interval;
    int32_t retries;
    bool channelUp;
  };
  // The first row uses the defaults of 8000 ms and 4 retries. A count of -3 becomes 0, so that
  // call is dropped at the first tick. The last row has the defaults but no channel.
  const std::vector<Case> cases = {
      {R"({"enableRetransmit":"1"})", 8000, 4, true},
      {R"({"enableRetransmit":"1","ganRetransmitTimer":[{"type":1,"interval":2500,"count":1}]})", 2500, 1, true},
      {R"({"enableRetransmit":"1","ganRetransmitTimer":[{"type":1,"count":-3}]})", 8000, 0, true},
      {R"({"enableRetransmit":"1"})", 8000, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // Settings from the previous row would otherwise stay in force, because a row overrides just
    // what it names.
    GanRetransmitMgr::resetConfigForTest();
    controller.sent.clear();
    controller.drops.clear();
    applyRemoteConfig(mgr, c.config);
    // An empty new address marks the channel as down.
    mgr.networkChanged("10.0.0.5", c.channelUp ? "10.0.0.6" : "", nullptr);
    KZPLAT::LogCapture log;
    // A new pair brings its own call id, so no state carries over from the previous row.
    CallPair call;
    std::unique_ptr<GanMsg> offer = call.offer();
    send(*offer, 9);
    ASSERT_EQ(controller.sent.size(), 1u);
    EXPECT_EQ(mgr.getRetryCount(call.callId()), c.retries);
    size_t expected = 1;
    for (int32_t retry = 0; retry < c.retries; ++retry) {
      // Checks both sides of the deadline: nothing happens 1 ms early, and the last millisecond
      // triggers the retry. With 2500 the steps are 2499 and 1.
      advance(c.interval - 1);
      EXPECT_EQ(controller.sent.size(), expected);
      advance(1);
      if (c.channelUp) ++expected;
      EXPECT_EQ(controller.sent.size(), expected);
      EXPECT_TRUE(controller.drops.empty());
    }
    if (!c.channelUp) {
      // Without a channel a tick still uses up a retry, although nothing is sent.
      EXPECT_EQ(log.count("websocket not connected!! no retry!"), static_cast<size_t>(c.retries));
    }
    // The drop comes one interval after the last retry: by default 4 retries plus one more
    // interval, 40000 ms after the first send.
    advance(c.interval);
    // Dropped as timed out, never with a success status.
    EXPECT_EQ(controller.drops, std::vector<std::string>{"9||SIG:408"});
    EXPECT_FALSE(mgr.hasCallInfo(call.callId()));
    // The timer ended with the call's state, so three more intervals neither send nor drop again.
    advance(c.interval * 3);
    EXPECT_EQ(controller.sent.size(), expected);
    EXPECT_EQ(controller.drops.size(), 1u);
  }
}

TEST_F(RetransmitTest, AckWithAnotherSequenceIsRejected) {
  enable();
  KZPLAT::LogCapture log;
  std::unique_ptr<GanMsg> offer = pair.offer();
  send(*offer);
  // The offer has number 1, so an ACK for 2 must not remove it from the queue.
  receive(*pair.ack(2));
  EXPECT_TRUE(log.contains("receive ack seq[2] for callId[" + pair.callId() +
                           "] is not equal to expectAckSeq[1] or sendMsgList is empty[N]"));
  EXPECT_EQ(mgr.getQueuedCount(pair.callId()), 1u);
  advance(8000);
  EXPECT_EQ(controller.sent.size(), 2u);  // still retransmitted
  // A failed send is logged and the head kept for the next tick.
  controller.sendResult = -1;
  advance(8000);
  EXPECT_TRUE(log.contains("msgSend Failed!"));
  controller.sendResult = 0;
  // This is the third tick, still within the default four retries, so the head is sent again and
  // the call is not dropped.
  advance(8000);
  EXPECT_EQ(controller.sent.size(), 3u);
}

TEST_F(RetransmitTest, FarEndRequestsWaitForTheOwnAck) {
  enable();
  std::unique_ptr<GanMsg> offer = pair.offer();
  send(*offer);
  // Both requests are parked: neither passed on nor acknowledged while the offer is open.
  receive(*pair.request(1, true));
  receive(*pair.request(2, true));
  EXPECT_TRUE(controller.taken.empty());
  EXPECT_TRUE(controller.ackSequences().empty());
  EXPECT_EQ(mgr.getHeldCount(pair.callId()), 2u);

  // A new-call notification is never held.
  controller.foundCallId = "";
  receive(*pair.request(1, true, Gandar::SUB_NEWCALL));
  ASSERT_EQ(controller.taken.size(), 1u);
  EXPECT_EQ(controller.taken[0].subType, Gandar::SUB_NEWCALL);

  // Releases the parked requests in order of arrival. Number 1 is still taken although the
  // new-call notification used the same number, so that notification did not count towards the
  // sequence check.
  receive(*pair.ack(1));
  ASSERT_EQ(controller.taken.size(), 3u);
  EXPECT_EQ(controller.taken[1].sequence, 1);
  EXPECT_EQ(controller.taken[2].sequence, 2);
  // The first 1 acknowledges the new-call notification, the following 1 and 2 the released
  // requests.
  EXPECT_EQ(controller.ackSequences(), (std::vector<int32_t>{1, 1, 2}));
  EXPECT_EQ(mgr.getHeldCount(pair.callId()), 0u);
  EXPECT_EQ(mgr.getMaxRecvReqSeq(pair.callId()), 2);
}

TEST_F(RetransmitTest, HeldRequestsAreBoundedOldestDroppedFirst) {
  enable();
  KZPLAT::LogCapture log;
  std::unique_ptr<GanMsg> offer = pair.offer();
  send(*offer);
  // A far end that keeps sending while our offer goes unacknowledged.
  for (int32_t seq = 1; seq <= 70; ++seq) receive(*pair.request(seq, true));
  EXPECT_EQ(mgr.getHeldCount(pair.callId()), 64u);
  // 70 requests against a limit of 64 give six overflows. Each drops the oldest one, numbers 1 to
  // 6, and leaves 7 to 70.
  EXPECT_EQ(log.count("callId[" + pair.callId() + "] holds 64 requests"), 6u);
  EXPECT_TRUE(log.contains("oldest seq[6] dropped!"));
  EXPECT_TRUE(controller.taken.empty());

  // The newest 64 are processed, in order, once the offer is acknowledged;
  // the dropped ones were never acknowledged, so the far end sends them again.
  receive(*pair.ack(1));
  ASSERT_EQ(controller.taken.size(), 64u);
  EXPECT_EQ(controller.taken.front().sequence, 7);
  EXPECT_EQ(controller.taken.back().sequence, 70);
  EXPECT_EQ(controller.ackSequences().size(), 64u);
  EXPECT_EQ(controller.ackSequences().front(), 7);
  EXPECT_EQ(mgr.getHeldCount(pair.callId()), 0u);
}

TEST_F(RetransmitTest, RepeatedAndOldRequestsAreNotPassedOn) {
  KZPLAT::LogCapture log;
  // The switch stays off in this test, so the checks for repeats work without it. A first request
  // may start at 3; the numbers before it are not waited for.
  receive(*pair.request(3, true));
  EXPECT_EQ(controller.taken.size(), 1u);
  EXPECT_EQ(mgr.getMaxRecvReqSeq(pair.callId()), 3);
  receive(*pair.request(3, true));  // its ACK was lost
  EXPECT_EQ(controller.taken.size(), 1u);
  // A repeat of the newest number is acknowledged again but not passed on a second time.
  EXPECT_EQ(controller.ackSequences(), (std::vector<int32_t>{3, 3}));
  receive(*pair.request(2, true));  // older: dropped without ACK
  EXPECT_EQ(controller.taken.size(), 1u);
  EXPECT_EQ(controller.ackSequences().size(), 2u);
  EXPECT_TRUE(log.contains("discard msg callId[" + pair.callId() + "] seq[2] protoFlag[1]"));
  // Gaps are not detected.
  receive(*pair.request(9, true));
  EXPECT_EQ(controller.taken.size(), 2u);
  EXPECT_EQ(mgr.getMaxRecvReqSeq(pair.callId()), 9);

  // A request of a call no stack call has: no sig mode for its ACK.
  CallPair stranger;
  // The stranger's call has no sig mode, so no ACK can be sent and the request is not passed on
  // either.
  receive(*stranger.request(1, true));
  EXPECT_TRUE(log.contains("not support procType[0]"));
  EXPECT_EQ(controller.taken.size(), 2u);

  // A new-call notification is acknowledged with sig mode 0, and once its
  // call exists a repeat of it (number 1) is only acknowledged again.
  controller.foundCallId = "";
  // Earlier ACKs are still in the list, so the checks below compare against this count.
  const size_t acks = controller.ackSequences().size();
  receive(*stranger.request(1, true, Gandar::SUB_NEWCALL));
  EXPECT_EQ(controller.taken.size(), 3u);
  EXPECT_EQ(controller.ackSequences().size(), acks + 1);
  EXPECT_EQ(controller.sent.back().sigMode, 0);
  // The notification leaves no record of its call, so a repeat cannot be recognised by number. The
  // result of findCallId decides instead.
  EXPECT_FALSE(mgr.hasCallInfo(stranger.callId()));
  controller.foundCallId = "stack-call-id";
  receive(*stranger.request(1, true, Gandar::SUB_NEWCALL));
  EXPECT_EQ(controller.taken.size(), 3u);
  EXPECT_EQ(controller.ackSequences().size(), acks + 2);
}

TEST_F(RetransmitTest, ByeClearsTheCallInBothDirections) {
  enable();
  std::unique_ptr<GanMsg> offer = pair.offer();
  std::unique_ptr<GanMsg> notify = pair.notify();
  send(*offer);
  send(*notify);
  std::unique_ptr<GanMsg> bye = pair.ours.makeBye(kBob, "SIG:487");
  // BYE skips the queue although the offer is still open, and the waiting notification is
  // discarded with the call's state. The two messages sent are the offer and the BYE.
  send(*bye);
  ASSERT_EQ(controller.sent.size(), 2u);
  EXPECT_EQ(controller.sent[1].msg()->getMethod(), Gandar::BYE);
  EXPECT_FALSE(mgr.hasCallInfo(pair.callId()));
  advance(8000);
  EXPECT_EQ(controller.sent.size(), 2u);

  // A received BYE is taken at once, after the call's state is gone.
  std::unique_ptr<GanMsg> again = pair.offer();
  send(*again);
  receive(*pair.request(1, true));
  EXPECT_EQ(mgr.getHeldCount(pair.callId()), 1u);
  // Starts as true so that the check below fails if the callback never runs.
  bool infoWhenTaken = true;
  controller.onTaken = [&](GanInnerMsg*) { infoWhenTaken = mgr.hasCallInfo(pair.callId()); };
  receive(*pair.theirs.makeBye(kAlice, "STATE:200"));
  EXPECT_FALSE(infoWhenTaken);
  // Just the BYE was passed on; the held request went away with the state of the call.
  EXPECT_EQ(controller.taken.size(), 1u);
  EXPECT_EQ(controller.taken[0].method, Gandar::BYE);
  advance(8000);
  // The three are the first offer, our BYE and the second offer, so nothing was resent.
  EXPECT_EQ(controller.sent.size(), 3u);
}

TEST_F(RetransmitTest, ConfigurationTable) {
  struct Case {
    const char* name;
    std::string text;
    // Tells switching off apart from leaving alone: starting from on, the text "yes" switches off,
    // while a JSON true changes nothing.
    bool initiallyOn;
    bool enabledAfter;
    int32_t interval;  // of type 1
    int32_t count;
    const char* logLine;
  };
  // Values a row does not name stay at 8000 and 4. Intervals from 0 up that are too short rise to
  // 2000, as 500 does, but a negative one is refused and the old value kept. Counts are limited to
  // 0 to 100, so -2 gives 0 and 1000 gives 100. The count of 5000000000 must appear whole in the
  // log, so it may not be cut to 32 bits before the check.
  const std::vector<Case> cases = {
      {"minimum interval", R"({"enableRetransmit":"1","ganRetransmitTimer":[{"type":1,"interval":500}]})", false, true,
       2000, 4, "interval:500 for type:1 is too small! Use min timer:2000"},
      {"escaped quotes", R"({\"enableRetransmit\":\"true\"})", false, true, 8000, 4, nullptr},
      {"escaped quote inside a value",
       R"({\"note\":\"say \\\"hi\\\"\",\"enableRetransmit\":\"True\",\"ganRetransmitTimer\":[{\"type\":1,\"count\":2}]})",
       false, true, 8000, 2, nullptr},
      {"anything else switches off", R"({"enableRetransmit":"yes"})", true, false, 8000, 4, nullptr},
      {"a JSON boolean leaves the switch", R"({"enableRetransmit":true})", true, true, 8000, 4, nullptr},
      {"type out of range", R"({"ganRetransmitTimer":[{"type":5,"interval":3000}]})", false, false, 8000, 4,
       R"(invalid cfg:{"interval":3000,"type":5})"},
      {"type as text", R"({"ganRetransmitTimer":[{"type":"1","interval":3000}]})", false, false, 8000, 4,
       "invalid cfg:"},
      {"negative interval refused", R"({"ganRetransmitTimer":[{"type":1,"interval":-5}]})", false, false, 8000, 4,
       "interval:-5 for type:1 is invalid! Keep:8000"},
      {"negative count", R"({"ganRetransmitTimer":[{"type":1,"count":-2}]})", false, false, 8000, 0,
       "count:-2 for type:1 is out of range! Use:0"},
      {"count above the maximum", R"({"ganRetransmitTimer":[{"type":1,"count":1000}]})", false, false, 8000, 100,
       "count:1000 for type:1 is out of range! Use:100"},
      {"count beyond 32 bits", R"({"ganRetransmitTimer":[{"type":1,"count":5000000000}]})", false, false, 8000, 100,
       "count:5000000000 for type:1 is out of range! Use:100"},
      {"largest count kept", R"({"ganRetransmitTimer":[{"type":1,"count":100}]})", false, false, 8000, 100, nullptr},
      {"both", R"({"ganRetransmitTimer":[{"type":1,"interval":9000,"count":3},{"type":2,"interval":4000}]})", false,
       false, 9000, 3, "get ganRetransmitTimer: type:2, interval:4000, count:4"},
      {"not JSON", "enableRetransmit=1", false, false, 8000, 4, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GanRetransmitMgr::resetConfigForTest();
    if (c.initiallyOn) enable();
    // Created after enable, so that lines logged by that call cannot satisfy the check.
    KZPLAT::LogCapture log;
    applyRemoteConfig(mgr, c.text);
    EXPECT_EQ(GanRetransmitMgr::isRetransmitEnabled(), c.enabledAfter);
    EXPECT_EQ(GanRetransmitMgr::getRetransCfg(1).interval, c.interval);
    EXPECT_EQ(GanRetransmitMgr::getRetransCfg(1).retryCnt, c.count);
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.contains(c.logLine)) << c.logLine;
    }
  }
  // Only a text under "RemoteSDKConfig" counts.
  GanRetransmitMgr::resetConfigForTest();
  KZPLAT::GenericMap cfg;
  KZPLAT::GenericMap nested;
  nested.setString("enableRetransmit", "1");
  cfg.setObject("RemoteSDKConfig", nested);
  mgr.updateCfg(cfg);
  EXPECT_FALSE(GanRetransmitMgr::isRetransmitEnabled());
}

TEST_F(RetransmitTest, NetworkChangesReachTheCallManager) {
  struct Case {
    const char* oldAddress;
    const char* newAddress;
    std::vector<std::string> calls;
    bool up;
  };
  // The empty address decides the path. From none to one starts the stack, from one to another
  // updates it, and both then recover the calls, in that order. A change to none reports the loss
  // alone and marks the channel as down.
  const std::vector<Case> cases = {
      {"", "10.0.0.5", {"start", "recover 10.0.0.5"}, true},
      {"10.0.0.5", "10.0.0.6", {"update", "recover 10.0.0.6"}, true},
      {"10.0.0.6", "", {"lost"}, false},
  };
  for (const Case& c : cases) {
    controller.network.clear();
    mgr.networkChanged(c.oldAddress, c.newAddress, nullptr);
    EXPECT_EQ(controller.network, c.calls);
    EXPECT_EQ(mgr.isChannelUp(), c.up);
  }
}

TEST_F(RetransmitTest, UnreadablePayloadsAreRefused) {
  KZPLAT::LogCapture log;
  const uint8_t garbage[] = {0x0a, 0xff, 0x01};
  EXPECT_EQ(mgr.receiveMsg(garbage, sizeof(garbage), 1), -1);
  EXPECT_EQ(mgr.receiveMsg(garbage, sizeof(garbage), 2), -1);
  EXPECT_EQ(mgr.receiveMsg(garbage, sizeof(garbage), 3), -1);
  EXPECT_TRUE(log.contains("unsupport protoflag[3]!!"));
  // Flag 3 is refused as unsupported and also counts as a failed parse, so the three calls give
  // three lines.
  EXPECT_EQ(log.count("parseProtoMsg FAILED!"), 3u);
  // A null message is refused with the same result as unreadable bytes.
  EXPECT_EQ(mgr.sendMsg(0, nullptr, 0, 1), -1);
  EXPECT_TRUE(controller.taken.empty());
}

}  // namespace retransmittest
