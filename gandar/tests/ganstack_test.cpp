/*
 * Drives GanStack through a harness that plays the call layer and the delivery controller at once.
 * Outbound messages go from the stack through the retransmit manager onto a recorded wire;
 * messages of the far end are serialised and come back in through the same manager, which hands
 * them to the stack. The tests act through the stack's operations or through deliver, then read
 * the recorded reports, frames and log lines. Real expiries occur only in the timer fixture at the
 * end, which has a started queue and a manual clock; the other tests pass no queue or one that is
 * not started.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GanProto/Gandar.pb.h"
#include "GanProto/GandarControl.pb.h"
#include "gandar/source/GanControlMsg.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/GanStackTimer.h"
#include "gandar/source/IGanCallBack.h"
#include "gandar/source/IGanDeliveryController.h"
#include "gandar/source/Sdp.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/WorkQueue.h"
#include "testbed/signalling/ScriptedPeer.h"

namespace ganstacktest {

using Gandar::GanBuffer;
using Gandar::GanInnerMsg;
using Gandar::GanMsg;
using Gandar::GanStack;
using Gandar::GanstkCall;
using Gandar::GanUriHeader;
using Gandar::SdpInfo;

const char* const kAlice = "alice@vesk";
const char* const kBob = "bob@vesk";
const char* const kCarol = "carol@vesk";

using testbed::mediaAt;

struct Report {
  int32_t handle;
  int32_t state;
  std::string reason;
  std::string sdpConnection;  // "-" without a description
  std::string meetingId;
  std::string callId;
  std::string autoMute;
  std::string vc;
  std::string commonStr;
};

struct Incoming {
  int32_t handle;
  std::string meetingId;
  std::string localUri;
  std::string remoteUri;
  std::string role;
  bool isAdding;
  std::string append;
  std::string groupVc;
  bool autoAnswer;
  std::string commonStr;
};

// One consultation of the call layer about a message that does not drive the call state. Both
// callbacks record into the same list, so their order is kept.
struct NotCall {
  int32_t handle;
  int32_t event;  // -1 for a message without event
  Gandar::GanMethod method;
  Gandar::GanSubType subType;
  int32_t direction;
};

struct Frame {
  int32_t callIndex;
  int32_t sigMode;
  int32_t protoFlag;
  std::string callId;
  GanBuffer bytes;

  // Parses the bytes anew at each call, so a test may change the result without touching the
  // record. It fits frames with protocol flag 1; a frame with flag 2 holds a control message and
  // is parsed separately. EXPECT is used because a fatal assertion cannot stand in a function that
  // returns a value.
  std::unique_ptr<GanMsg> msg() const {
    std::unique_ptr<GanMsg> parsed;
    EXPECT_TRUE(GanMsg::ganMsgParse(bytes, parsed));
    return parsed;
  }
};

// The call layer and the controller around one stack: the stack's outbound
// messages go through reliable delivery onto a recorded wire, inbound frames
// come in through reliable delivery, and every report is recorded.
class Harness : public Gandar::IGanCallBack, public Gandar::IGanDeliveryController {
 public:
  // The queue is borrowed, not owned, and may be null for tests that do not look at timers. A
  // queue passed in has to outlive the harness.
  explicit Harness(KZPLAT::WorkQueue* queue = nullptr) : _queue(queue) {
    // The address given here is what later turns up as connection in descriptions that the stack
    // fills in itself.
    stack.init(this, "10.0.0.5");
    stack.setUri(kAlice);
    stack.setDisplayName("Alice");
    stack.setSigVersion("2.1");
    stack.setEngineVersion("6");
    stack.setSiteCode("site-1");
  }

  // IGanCallBack.
  void onGanStkCallStateChanged(int32_t hGanCall, int32_t state, std::string reason, const Gandar::Sdp* sdp,
                                const std::string& meetingId, const std::string& callId,
                                const std::string& autoMute, const std::string& vc,
                                const std::string& commonStr) override {
    // A null description becomes "-", which keeps "no description" apart from a description whose
    // connection is empty.
    reports.push_back(
        {hGanCall, state, reason, sdp ? sdp->getConnection() : "-", meetingId, callId, autoMute, vc, commonStr});
    // The report is stored before the hook runs, so the hook sees it as the newest one. The hook
    // gets a reference into the vector, and a nested report can move the elements, so a hook
    // should copy what it needs before it calls the stack.
    if (onState) onState(reports.back());
  }
  bool onGanStkNotCallMsgCallBack(int32_t hGanCall, GanMsg* msg) override {
    notCalls.push_back({hGanCall, -1, msg->getMethod(), msg->getSubType(), msg->getDirection()});
    // The verdict goes back to the stack: with false a message that carries no call event is not
    // sent, and the send operation returns false.
    return notCallVerdict;
  }
  bool onGanStkNotCallEventCallBack(int32_t hGanCall, int32_t event, GanMsg* msg) override {
    notCalls.push_back({hGanCall, event, msg->getMethod(), msg->getSubType(), msg->getDirection()});
    return true;
  }
  bool onGanStkCheckMsgCanExecuted(int32_t, GanMsg*, int32_t&) override { return true; }
  void onGanStkIncoming(int32_t hGanCall, const std::string& meetingId, const std::string& localUri,
                        const GanUriHeader& remoteUri, const std::string& role, bool isAdding,
                        const std::string& append, const std::string& groupVc, bool autoAnswer,
                        const std::string& commonStr) override {
    incomings.push_back(
        {hGanCall, meetingId, localUri, remoteUri.uri, role, isAdding, append, groupVc, autoAnswer, commonStr});
    if (onIncoming) onIncoming(hGanCall);
  }
  void onSetSignalProperty(GanMsg*) override { ++propertyCalls; }
  int32_t onGanStkSendMsg(int32_t callIndex, GanInnerMsg* msg, int32_t sigMode, uint8_t protoFlag) override {
    // Completes the outbound path: the manager calls msgSend on this same object, which records
    // the frame.
    return mgr.sendMsg(callIndex, msg, sigMode, protoFlag);
  }
  void onGanStkLog(int32_t, int32_t, const char* format, va_list args) override {
    char line[4096];
    vsnprintf(line, sizeof(line), format, args);
    logs.push_back(line);
  }
  KZPLAT::WorkQueue* getWorkQueue() override { return _queue; }
  // The offset keeps call index and handle apart, so mixing them up shows in a test: handle 0 must
  // appear as index 100 on the wire.
  int32_t getCallIndex(int32_t hGanCall) override { return hGanCall + 100; }

  // IGanDeliveryController.
  int32_t msgSend(int32_t callIndex, const GanBuffer& payload, const std::string& callId, int32_t sigMode,
                  uint8_t protoFlag) override {
    // Records the frame and reports success; nothing is passed on to a far end, so replies have to
    // be delivered by the test.
    wire.push_back({callIndex, sigMode, protoFlag, callId, payload});
    return 0;
  }
  int32_t getSigMode(const std::string& callId, int32_t& sigMode) override {
    return stack.getSigMode(callId, sigMode);
  }
  std::string findCallId(const std::string& localUri, const std::string& remoteUri,
                         const std::string& meetingId) override {
    return stack.findCallId(localUri, remoteUri, meetingId);
  }
  void callDrop(int32_t callIndex, const std::string&, const std::string& reason) override {
    // Undoes the offset of getCallIndex, since the manager knows calls by index and the stack by
    // handle: 100 becomes 0 again.
    stack.ganCallDrop(callIndex - 100, reason);
  }
  bool callManagerMsgReceived(GanInnerMsg* msg, uint8_t protoFlag) override {
    // Keeps the stack's own result, which would otherwise be lost because this callback can only
    // return a bool.
    lastReceived = stack.msgReceived(msg, protoFlag);
    return true;
  }
  void callManagerNetworkDisProcess() override {}
  void callManagerStartSignalStack(Gandar::UserInfo*) override {}
  void callManagerUpdateGanStack(Gandar::UserInfo*) override {}
  void callManagerRecoveryAllCalls(const std::string&) override {}

  // A message of the far end, as it arrives: serialised, then through
  // reliable delivery. The stack's result for it.
  int32_t deliver(const GanMsg& msg) {
    // -2 marks a message that did not reach the stack at all; -1 is a normal result of the stack.
    // The value returned below is right only because the stack is called from within receiveMsg.
    lastReceived = -2;
    EXPECT_EQ(mgr.receiveMsg(msg.buildProtoMsg(), 1), 0);
    return lastReceived;
  }
  bool logged(const std::string& fragment) const {
    for (const std::string& line : logs) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  std::unique_ptr<GanMsg> lastWire() const { return wire.empty() ? nullptr : wire.back().msg(); }
  GanstkCall* call(int32_t handle) const { return stack.ganGetGanstkCall(handle); }

  // Places an own call to bob; its handle.
  int32_t placeCall() {
    // With -1 a new call is created and its handle written back. Passing the handle of an incoming
    // call instead makes ganCallMake join that call.
    int32_t handle = -1;
    SdpInfo sdp = mediaAt("");
    stack.ganCallMake(handle, "", "", "1001", kBob, "", "", {}, sdp, "", "", "", "", false, 0, "", "");
    return handle;
  }

  GanStack stack;
  Gandar::GanRetransmitMgr mgr{this};
  std::vector<Report> reports;
  std::vector<Incoming> incomings;
  std::vector<NotCall> notCalls;
  std::vector<Frame> wire;
  std::vector<std::string> logs;
  // Unset by default, in which case the harness only records. Tests set them to call back into the
  // stack from inside a report.
  std::function<void(const Report&)> onState;
  std::function<void(int32_t)> onIncoming;
  bool notCallVerdict = true;
  int propertyCalls = 0;
  int32_t lastReceived = -2;

 private:
  KZPLAT::WorkQueue* _queue;
};

// The far end of a call (bob or the service) talking to alice.
class Peer : public testbed::SignalPeer {
 public:
  // The call id decides which call the messages belong to: tests pass the stack's own id to be
  // matched, or a foreign one to see how a stranger is treated.
  Peer(const std::string& callId, const std::string& self) : SignalPeer(callId, self, kAlice) {}
};

// A new-call notification from the service: this side (alice) is the from-party.
std::unique_ptr<GanMsg> newCallNotify(const std::string& callId, const std::string& caller,
                                      const std::string& meetingId, Gandar::GanSubType subType = Gandar::SUB_NEWCALL) {
  // The roles are reversed compared with an ordinary message: self is alice, the receiver, while
  // the calling person is named separately. The fixed texts are those the incoming test expects to
  // find again in the announcement.
  testbed::NewCallNotice notice;
  notice.callId = callId;
  notice.self = kAlice;
  notice.caller = caller;
  notice.meetingId = meetingId;
  notice.vc = "vc-9";
  notice.role = "audioOnly";
  notice.append = "app";
  notice.gvc = "gvc-1";
  notice.confAuxProperties = "aux";
  notice.subType = subType;
  notice.autoAnswer = true;
  return testbed::newCallNotify(notice);
}

TEST(GanStack, OutgoingCallRunsFromOfferToConnectedAndBye) {
  Harness h;
  const int32_t handle = h.placeCall();
  // Handles of a new stack start at 0; the call index checked below is this handle plus 100.
  ASSERT_EQ(handle, 0);
  const std::string callId = h.stack.getCallId(handle);

  // The offer: stamped description, call index, first-offer headers.
  ASSERT_EQ(h.wire.size(), 1u);
  EXPECT_EQ(h.wire[0].callIndex, 100);
  EXPECT_EQ(h.wire[0].sigMode, 0);
  EXPECT_EQ(h.wire[0].protoFlag, 1);
  std::unique_ptr<GanMsg> offer = h.wire[0].msg();
  EXPECT_EQ(offer->getMethod(), Gandar::OFFER);
  EXPECT_EQ(offer->getSubType(), Gandar::SUB_INVITE);
  EXPECT_EQ(offer->getCallId(), callId);
  EXPECT_EQ(offer->getFrom().uri, kAlice);
  EXPECT_EQ(offer->getFrom().number, "1001");
  EXPECT_EQ(offer->getFrom().displayname, GanstkCall::encodeDisplayName("Alice"));
  EXPECT_EQ(offer->getTo().uri, kBob);
  EXPECT_EQ(offer->getVersion(), "2.1");
  EXPECT_EQ(offer->getProtoMsg().sigheader().sitecode(), "site-1");
  ASSERT_NE(offer->getSdp(), nullptr);
  EXPECT_EQ(offer->getSdp()->getConnection(), "10.0.0.5");
  EXPECT_EQ(offer->getSdp()->getVersion(), "6");
  // The call layer gets its chance to set properties once for this one offer.
  EXPECT_EQ(h.propertyCalls, 1);
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].state, Gandar::STK_OFFERING);
  EXPECT_EQ(h.reports[0].callId, callId);

  Peer bob(callId, kBob);
  // -1 is no failure here: the trying notification is applied, as the next report shows.
  EXPECT_EQ(h.deliver(*bob.trying("m-1")), -1);
  EXPECT_EQ(h.reports.back().state, Gandar::STK_PROCEEDING);
  EXPECT_EQ(h.call(handle)->getMeetingId(), "m-1");

  // Early media with a description, then the 200 answer with its texts.
  std::unique_ptr<GanMsg> early = bob.call().makeNotify(Gandar::SUB_EARLY_MEDIA, kAlice, "STATE:200", nullptr);
  SdpInfo earlySdp = mediaAt("192.0.2.7");
  early->setSdp([&] {
    Gandar::Sdp sdp;
    sdp.setFrom(earlySdp);
    return sdp;
  }());
  h.deliver(*early);
  EXPECT_EQ(h.reports.back().state, Gandar::STK_EARLY_MEDIA);
  EXPECT_EQ(h.reports.back().sdpConnection, "192.0.2.7");

  std::unique_ptr<GanMsg> answer = bob.answer("STATE:200", "192.0.2.8");
  // Both mute events are sent, and the report must name the stronger one, "forcemute".
  answer->addEvents({Gandar::Mute, Gandar::ForceMute});
  answer->getProtoMsg().mutable_sigheader()->set_meetingmode("lecture");
  answer->getProtoMsg().mutable_sigheader()->set_mpvc("mp-1");
  h.deliver(*answer);
  // Refers to an element of the report vector, so it may be read only until the next delivery adds
  // a report.
  const Report& connected = h.reports.back();
  EXPECT_EQ(connected.state, Gandar::STK_CONNECTED);
  EXPECT_EQ(connected.reason, "STATE:200");
  EXPECT_EQ(connected.sdpConnection, "192.0.2.8");
  EXPECT_EQ(connected.meetingId, "m-1");
  EXPECT_EQ(connected.vc, "vc-1");
  EXPECT_EQ(connected.autoMute, "forcemute");
  EXPECT_EQ(connected.commonStr, R"({"meetingMode":"lecture","mpvc":"mp-1"})");

  // A trying notification in CONNECTED changes nothing; a second 200 re-reports.
  const size_t before = h.reports.size();
  h.deliver(*bob.trying("m-1"));
  EXPECT_EQ(h.reports.size(), before);
  h.deliver(*bob.answer("STATE:200", ""));
  EXPECT_EQ(h.reports.size(), before + 1);
  EXPECT_EQ(h.reports.back().state, Gandar::STK_CONNECTED);
  // The second answer has neither description nor mute events, and the report must say so rather
  // than repeat the values of the first answer.
  EXPECT_EQ(h.reports.back().sdpConnection, "-");
  EXPECT_EQ(h.reports.back().autoMute, "");

  h.deliver(*bob.bye("STATE:200"));
  EXPECT_EQ(h.reports.back().state, Gandar::STK_DISCONNECTED);
  EXPECT_EQ(h.reports.back().reason, "STATE:200");
  // The call stays until the call layer deletes it.
  ASSERT_NE(h.call(handle), nullptr);
  // A copy is passed because ganCallDelete takes the handle by reference and resets it to -1.
  int32_t gone = handle;
  h.stack.ganCallDelete(gone);
  EXPECT_EQ(gone, -1);
  EXPECT_EQ(h.stack.getCallCount(), 0u);
}

TEST(GanStack, NonSuccessAnswerAndOwnCancelEndTheOffer) {
  struct Case {
    const char* name;
    // Receives the peer as well, since two of the cases end the call from the far side and one
    // from this side.
    std::function<void(Harness&, int32_t, Peer&)> act;
    const char* reason;
  };
  // When the far end finishes the call, its status becomes the reported reason. When this side
  // cancels its own offer, the given STATE:200 is not reported; the reason becomes SIG:487.
  const std::vector<Case> cases = {
      {"rejected", [](Harness& h, int32_t, Peer& bob) { h.deliver(*bob.answer("SIG:486", "")); }, "SIG:486"},
      {"cancelled", [](Harness& h, int32_t handle, Peer&) { h.stack.ganCallDrop(handle, "STATE:200"); }, "SIG:487"},
      {"far end bye", [](Harness& h, int32_t, Peer& bob) { h.deliver(*bob.bye("SIG:603")); }, "SIG:603"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const int32_t handle = h.placeCall();
    Peer bob(h.stack.getCallId(handle), kBob);
    c.act(h, handle, bob);
    EXPECT_EQ(h.reports.back().state, Gandar::STK_DISCONNECTED);
    EXPECT_EQ(h.reports.back().reason, c.reason);
  }
}

TEST(GanStack, CallsAreGuardedByTheirSetupTimers) {
  KZPLAT::WorkQueue queue("ganstack_guard");  // never started: timers only wait
  struct Case {
    bool retransmit;
    bool surveillance;
    size_t timers;
  };
  // An ordinary call has two guards without retransmission and one with it. A surveillance call
  // keeps two even though retransmission is on.
  for (const Case c : {Case{false, false, 2}, Case{true, false, 1}, Case{true, true, 2}}) {
    SCOPED_TRACE(testing::Message() << c.retransmit << c.surveillance);
    Harness h(&queue);
    h.stack.setRetransmitEnabled(c.retransmit);
    int32_t handle = -1;
    if (c.surveillance) {
      SdpInfo sdp = mediaAt("");
      ASSERT_TRUE(h.stack.ganSurCallMake(handle, "", "", sdp));
      // Surveillance offers travel with signal mode 1, while the ordinary offer in the first test
      // goes out with 0.
      EXPECT_EQ(h.wire.back().sigMode, 1);
      EXPECT_EQ(h.lastWire()->getSubType(), Gandar::SUB_SUR_INVITE);
    } else {
      handle = h.placeCall();
    }
    EXPECT_EQ(h.call(handle)->getTimerCount(), c.timers);
    h.stack.ganCallDelete(handle);
  }
}

TEST(GanStack, IncomingCallIsAnnouncedRingsAndJoins) {
  KZPLAT::WorkQueue queue("ganstack_incoming");  // never started
  Harness h(&queue);
  // For a new-call notification that is accepted, the result of the stack is the handle of the
  // call it created.
  const int32_t handle = h.deliver(*newCallNotify("srv-1", kCarol, "m-7"));
  ASSERT_EQ(handle, 0);
  ASSERT_EQ(h.incomings.size(), 1u);
  const Incoming& in = h.incomings[0];
  EXPECT_EQ(in.handle, handle);
  EXPECT_EQ(in.meetingId, "m-7");
  EXPECT_EQ(in.localUri, kAlice);
  EXPECT_EQ(in.remoteUri, kCarol);
  EXPECT_EQ(in.role, "audioOnly");
  EXPECT_FALSE(in.isAdding);
  EXPECT_EQ(in.append, "app");
  EXPECT_EQ(in.groupVc, "gvc-1");
  EXPECT_TRUE(in.autoAnswer);
  EXPECT_EQ(in.commonStr, R"({"confAuxProperties":"aux"})");
  // The trying notification goes to the caller on the new call's own id.
  std::unique_ptr<GanMsg> trying = h.lastWire();
  EXPECT_EQ(trying->getMethod(), Gandar::NOTIFY);
  EXPECT_EQ(trying->getSubType(), Gandar::SUB_TRYING);
  EXPECT_EQ(trying->getTo().uri, kCarol);
  EXPECT_EQ(trying->getCallId(), h.stack.getCallId(handle));
  EXPECT_EQ(h.reports.back().state, Gandar::STK_INCOMING);
  EXPECT_EQ(h.call(handle)->getTimerCount(), 1u);  // ringing
  // The lookup needs all three values, own uri, remote uri and meeting, and gives the id of the
  // new call.
  EXPECT_EQ(h.stack.findCallId(kAlice, kCarol, "m-7"), h.stack.getCallId(handle));

  // Joining sends the call offer on the same call: the ringing guard ends
  // and no set-up guard starts.
  int32_t joined = handle;
  SdpInfo sdp = mediaAt("198.51.100.1");
  // Since the handle names the incoming call, the callee passed here has no effect: the offer goes
  // to carol, the caller, as checked below.
  EXPECT_TRUE(h.stack.ganCallMake(joined, "", "", "", "ignored@vesk", "", "", {}, sdp, "", "", "", "", false, 0, "",
                                  ""));
  EXPECT_EQ(joined, handle);
  EXPECT_EQ(h.reports.back().state, Gandar::STK_OFFERING);
  EXPECT_EQ(h.call(handle)->getTimerCount(), 0u);
  std::unique_ptr<GanMsg> offer = h.lastWire();
  EXPECT_EQ(offer->getTo().uri, kCarol);
  EXPECT_EQ(offer->getSdp()->getConnection(), "198.51.100.1");  // a given connection is kept

  // A second offer in OFFERING is refused and not sent.
  const size_t sent = h.wire.size();
  // The event of a new offer is ignored in OFFERING, so the send is stopped before anything
  // reaches the wire. The handle keeps its value, and the call is still deleted through it at the
  // end.
  EXPECT_FALSE(h.stack.ganCallMake(joined, "", "", "", "", "", "", {}, sdp, "", "", "", "", false, 0, "", ""));
  EXPECT_EQ(h.wire.size(), sent);
  EXPECT_TRUE(h.logged("Event error in state machine, msg: "));
  h.stack.ganCallDelete(joined);
}

TEST(GanStack, NewCallWhileBusyIsRejected) {
  Harness h;
  // What makes this side busy is a call that is not yet connected. In the merge test, where the
  // first call is CONNECTED, the second one is accepted.
  const int32_t own = h.placeCall();  // OFFERING, nothing CONNECTED
  const std::string ownId = h.stack.getCallId(own);
  std::unique_ptr<GanMsg> notify = newCallNotify("srv-2", kCarol, "m-8");
  EXPECT_EQ(h.deliver(*notify), -1);
  EXPECT_TRUE(h.incomings.empty());
  EXPECT_EQ(h.stack.getCallCount(), 1u);
  EXPECT_TRUE(h.logged("not find GanstkCall object"));

  const Frame& frame = h.wire.back();
  // No call was created for the notification, so the rejection cannot use an index of the handle
  // plus 100 kind; index 0 is used.
  EXPECT_EQ(frame.callIndex, 0);
  std::unique_ptr<GanMsg> bye = frame.msg();
  EXPECT_EQ(bye->getMethod(), Gandar::BYE);
  EXPECT_EQ(bye->getSubType(), Gandar::SUB_BYE);
  EXPECT_EQ(bye->getStatusStr(), "SIG:486");
  EXPECT_EQ(bye->getFrom().uri, kAlice);
  EXPECT_EQ(bye->getTo().uri, kCarol);
  EXPECT_EQ(bye->getMeetingId(), "m-8");
  EXPECT_EQ(bye->getSequence(), 2);
  EXPECT_EQ(bye->getCallId().size(), 36u);
  // The rejection has an id of its own, neither that of the notification nor that of the own call,
  // so it cannot be taken for a message of the own call.
  EXPECT_NE(bye->getCallId(), "srv-2");
  EXPECT_NE(bye->getCallId(), ownId);
  // The newest report is still the one of the own offer: the rejection neither reports nor changes
  // anything for that call.
  EXPECT_EQ(h.reports.back().state, Gandar::STK_OFFERING);
}

TEST(GanStack, CancelFromTheFarEndIsMatchedByMeeting) {
  Harness h;
  const int32_t handle = h.deliver(*newCallNotify("srv-3", kCarol, "m-9"));
  ASSERT_GE(handle, 0);
  // An own call that has not learnt its meeting yet.
  const int32_t own = h.placeCall();
  ASSERT_EQ(h.reports.back().state, Gandar::STK_OFFERING);
  // The call id deliberately matches none of the calls, so the meeting is the only thing left that
  // can link the cancel to one.
  Peer server("another-id", kCarol);

  // Another meeting, and no meeting at all, match nothing.
  server.call().setMeetingId("m-other");
  EXPECT_EQ(h.deliver(*server.bye("SIG:487")), -1);
  EXPECT_TRUE(h.logged("cancel call can't find matched call instance!"));
  // A call without a stack, used just to build a message that carries no meeting. The own call has
  // none either, and two missing meetings must not count as a match; otherwise this cancel would
  // end the own call.
  GanstkCall noMeeting(0, nullptr);
  noMeeting.setCallId("x");
  EXPECT_EQ(h.deliver(*noMeeting.makeBye(kAlice, "SIG:487")), -1);
  EXPECT_EQ(h.call(own)->getState(), Gandar::STK_OFFERING);
  EXPECT_EQ(h.call(handle)->getState(), Gandar::STK_INCOMING);

  server.call().setMeetingId("m-9");
  // A cancel that finds its call returns that call's handle, where the unmatched ones above
  // returned -1.
  EXPECT_EQ(h.deliver(*server.bye("SIG:487")), handle);
  EXPECT_EQ(h.reports.back().state, Gandar::STK_DISCONNECTED);
  EXPECT_EQ(h.reports.back().reason, "SIG:487");
  // A disconnected call is no longer found by its meeting.
  EXPECT_EQ(h.stack.ganGetGanCallByMeetingId("m-9"), nullptr);
}

TEST(GanStack, RejectingAnIncomingCallReportsTheRejection) {
  Harness h;
  const int32_t handle = h.deliver(*newCallNotify("srv-4", kCarol, "m-4"));
  // The given reason is both sent and reported. This differs from cancelling an own offer, where
  // the reported reason is replaced.
  EXPECT_TRUE(h.stack.ganCallDrop(handle, "SIG:486"));
  EXPECT_EQ(h.lastWire()->getStatusStr(), "SIG:486");
  EXPECT_EQ(h.reports.back().state, Gandar::STK_DISCONNECTED);
  EXPECT_EQ(h.reports.back().reason, "SIG:486");
}

TEST(GanStack, MergeOffersTheSecondCallIntoTheFirst) {
  Harness h;
  const int32_t first = h.placeCall();
  Peer bob(h.stack.getCallId(first), kBob);
  h.deliver(*bob.trying("m-1"));
  h.deliver(*bob.answer("STATE:200", ""));
  ASSERT_EQ(h.reports.back().state, Gandar::STK_CONNECTED);
  // With a call connected, a new call is taken.
  const int32_t second = h.deliver(*newCallNotify("srv-5", kCarol, "m-2"));
  ASSERT_GE(second, 0);

  // An unknown second call: nothing at all.
  const size_t sentBefore = h.wire.size();
  const size_t reportsBefore = h.reports.size();
  // The second call is looked up before anything is sent, so a wrong handle leaves the first call
  // and the wire untouched.
  EXPECT_FALSE(h.stack.ganCallMerge(first, 77));
  EXPECT_EQ(h.wire.size(), sentBefore);

  h.notCallVerdict = true;
  EXPECT_TRUE(h.stack.ganCallMerge(first, second));
  // One frame is enough for the whole merge: the second call is reported as disconnected without a
  // BYE of its own.
  ASSERT_EQ(h.wire.size(), sentBefore + 1);  // the add offer only
  std::unique_ptr<GanMsg> add = h.lastWire();
  EXPECT_EQ(add->getMethod(), Gandar::OFFER);
  EXPECT_EQ(add->getSubType(), Gandar::SUB_ADD);
  // The offer runs on the first call but is aimed at the second call's party, and it names the
  // meeting that is being replaced, m-2.
  EXPECT_EQ(add->getCallId(), h.stack.getCallId(first));
  EXPECT_EQ(add->getTo().uri, kCarol);
  EXPECT_EQ(add->getReplMeetingId(), "m-2");
  ASSERT_EQ(h.reports.size(), reportsBefore + 1);
  EXPECT_EQ(h.reports.back().handle, second);
  EXPECT_EQ(h.reports.back().state, Gandar::STK_DISCONNECTED);
  EXPECT_EQ(h.reports.back().reason, "SIG:409");
}

TEST(GanStack, CallLayerMayReenterFromItsReports) {
  Harness h;
  const int32_t first = h.placeCall();
  Peer bob(h.stack.getCallId(first), kBob);
  h.deliver(*bob.trying("m-1"));
  h.deliver(*bob.answer("STATE:200", ""));

  // The incoming handler ends an identical existing call first, and the
  // disconnected report deletes that call at once.
  h.onIncoming = [&h, first](int32_t) { h.stack.ganCallDrop(first, "STATE:200"); };
  h.onState = [&h](const Report& report) {
    if (report.state == Gandar::STK_DISCONNECTED) {
      // The handle is copied first because ganCallDelete needs a variable it can reset, and the
      // report is const.
      int32_t handle = report.handle;
      h.stack.ganCallDelete(handle);
    }
  };
  const int32_t second = h.deliver(*newCallNotify("srv-6", kCarol, "m-3"));
  ASSERT_GE(second, 0);
  // The first call is gone although its end was reported from inside another call's announcement,
  // so the stack may not use a call any more once it has reported it.
  EXPECT_EQ(h.call(first), nullptr);
  ASSERT_NE(h.call(second), nullptr);
  EXPECT_EQ(h.reports.back().handle, second);
  EXPECT_EQ(h.reports.back().state, Gandar::STK_INCOMING);
  // The old call's BYE went out before the new call's trying notification.
  ASSERT_GE(h.wire.size(), 2u);
  // Second to last on the wire, which proves the order: the trying notification is sent only after
  // onGanStkIncoming has returned.
  EXPECT_EQ(h.wire[h.wire.size() - 2].msg()->getMethod(), Gandar::BYE);
  EXPECT_EQ(h.wire.back().msg()->getSubType(), Gandar::SUB_TRYING);
}

TEST(GanStack, MessagesWithoutCallEventFollowTheCallLayer) {
  Harness h;
  const int32_t handle = h.placeCall();
  Peer bob(h.stack.getCallId(handle), kBob);
  h.deliver(*bob.trying("m-1"));

  // A cancel to an added callee carries no event: the call layer decides.
  h.notCallVerdict = false;
  const size_t sent = h.wire.size();
  // The party is carol, not bob with whom the call was placed. That makes this BYE a feature
  // message rather than the end of the call.
  EXPECT_FALSE(h.stack.sendBye(handle, kCarol, "SIG:487"));
  EXPECT_EQ(h.wire.size(), sent);
  ASSERT_FALSE(h.notCalls.empty());
  EXPECT_EQ(h.notCalls.back().method, Gandar::BYE);
  EXPECT_EQ(h.notCalls.back().direction, GanMsg::kDirectionSent);
  h.notCallVerdict = true;
  EXPECT_TRUE(h.stack.sendBye(handle, kCarol, "SIG:487"));
  // Even after the BYE was sent, the newest state is PROCEEDING, so the call with bob goes on.
  EXPECT_EQ(h.reports.back().state, Gandar::STK_PROCEEDING);

  // A received request of the call goes to the call layer as received.
  std::unique_ptr<GanMsg> info = bob.call().makeNotify(Gandar::SUB_INFO, kAlice, "STATE:200", nullptr);
  h.deliver(*info);
  EXPECT_EQ(h.notCalls.back().subType, Gandar::SUB_INFO);
  EXPECT_EQ(h.notCalls.back().direction, GanMsg::kDirectionReceived);
  std::unique_ptr<GanMsg> offer = bob.call().makeOffer(Gandar::SUB_START_RECORD, GanUriHeader(kAlice), nullptr, {});
  h.deliver(*offer);
  // The sequence number of a received request is kept per sub type and can be read back from the
  // call.
  EXPECT_EQ(h.call(handle)->getRecvReqSeq(Gandar::SUB_START_RECORD), offer->getSequence());

  // Messages of unknown calls and the unknown handles of the send operations.
  GanstkCall stranger(0, nullptr);
  h.deliver(*stranger.makeNotify(Gandar::SUB_INFO, kAlice, "STATE:200", nullptr));
  EXPECT_TRUE(h.logged("not find GanstkCall object"));
  // A trying notification belongs to the call states and takes another path than the info message
  // above, hence the different log text and the checked result.
  EXPECT_EQ(h.deliver(*stranger.makeNotify(Gandar::SUB_TRYING, kAlice, "STATE:200", nullptr)), -1);
  EXPECT_TRUE(h.logged("can't find matched call instance!"));
  EXPECT_FALSE(h.stack.sendNotify(55, Gandar::SUB_INFO, kBob, "STATE:200", nullptr));
  EXPECT_TRUE(h.logged("pCall is NULL."));
}

TEST(GanStack, FeatureRequestsCarryTheirHeaders) {
  KZPLAT::WorkQueue queue("ganstack_features");  // never started
  Harness h(&queue);
  const int32_t handle = h.placeCall();
  // Ends the guards that came with placing the call, so the counts further down contain only those
  // of the feature requests.
  h.stack.cancelTimer(handle, Gandar::kStkTimerAllMask);

  SdpInfo sdp = mediaAt("203.0.113.1");
  // The last argument set to true is what puts the action "transfer" into the message.
  EXPECT_TRUE(h.stack.sendOffer(handle, Gandar::SUB_START_RECORD, kBob, nullptr, Gandar::STK_TIMER_RECORD, true));
  EXPECT_EQ(h.lastWire()->getAction(), "transfer");
  EXPECT_TRUE(h.stack.sendOffer(handle, Gandar::SUB_START_LIVE, kBob, Gandar::STK_TIMER_LIVE, "live-3"));
  EXPECT_EQ(h.lastWire()->getLiveId(), "live-3");
  GanUriHeader callee(kCarol);
  callee.alias = {"c1"};
  callee.ae = "ae-1";
  EXPECT_TRUE(h.stack.sendOfferAdd(handle, Gandar::SUB_ADD, callee, "app-2", "gvc-2", Gandar::STK_TIMER_ADD));
  std::unique_ptr<GanMsg> add = h.lastWire();
  EXPECT_EQ(add->getTo().alias, std::vector<std::string>{"c1"});
  EXPECT_EQ(add->getTo().ae, "ae-1");
  EXPECT_EQ(add->getAppend(), "app-2");
  EXPECT_EQ(add->getGvc(), "gvc-2");
  EXPECT_TRUE(h.stack.ganCallReConn(handle, kBob, &sdp, "m-re"));
  std::unique_ptr<GanMsg> reinvite = h.lastWire();
  EXPECT_EQ(reinvite->getSubType(), Gandar::SUB_REINVITE);
  EXPECT_EQ(reinvite->getMeetingId(), "m-re");
  EXPECT_EQ(reinvite->getSdp()->getConnection(), "10.0.0.5");  // always the local address
  // The stack adds this event itself, as the last one; the caller passes no events.
  EXPECT_EQ(reinvite->getEvents().back(), Gandar::ConfmgmtJson);
  EXPECT_TRUE(h.stack.sendMonitor(handle, {"cam-1", "cam-2"}));
  Gandar::MonitorInfo monitor;
  EXPECT_TRUE(h.lastWire()->getMonitorInfo(monitor));
  EXPECT_EQ(monitor.uriList.size(), 2u);
  EXPECT_TRUE(h.stack.ganSurCallAdd(handle, "cam-9", "Gate", Gandar::STK_TIMER_ADD));
  EXPECT_EQ(h.lastWire()->getTo().displayname, GanstkCall::encodeDisplayName("Gate"));
  // Guards: record, live, add, reinvite, monitor, surveillance add.
  EXPECT_EQ(h.call(handle)->getTimerCount(), 6u);
  // A whiteboard stop arms no guard; the start does.
  EXPECT_TRUE(h.stack.sendWhiteboardIndication(handle, Gandar::SUB_WHITEBOARD_STOP, Gandar::STK_TIMER_WHITEBOARD,
                                               {"wb", "off"}));
  EXPECT_EQ(h.call(handle)->getTimerCount(), 6u);
  EXPECT_TRUE(h.stack.sendWhiteboardIndication(handle, Gandar::SUB_WHITEBOARD_START, Gandar::STK_TIMER_WHITEBOARD,
                                               {"wb", "on"}));
  EXPECT_EQ(h.call(handle)->getTimerCount(), 7u);
  // The result tells whether a timer was there to cancel, so the same call right afterwards
  // returns false.
  EXPECT_TRUE(h.stack.cancelTimer(handle, Gandar::kStkTimerAllMask));
  EXPECT_FALSE(h.stack.cancelTimer(handle, Gandar::kStkTimerAllMask));
  int32_t gone = handle;
  h.stack.ganCallDelete(gone);
}

TEST(GanStack, MeetingCheckIsAnswered) {
  Harness h;
  const int32_t handle = h.placeCall();
  Peer bob(h.stack.getCallId(handle), kBob);
  h.deliver(*bob.trying("m-1"));
  h.deliver(*bob.answer("STATE:200", ""));

  GanProto::GanControlMsg check;
  check.set_controltype(GanProto::ControlType_MeetingCheck);
  GanProto::GanControlBody_MeetingInfo info;
  info.set_meetingid("m-1");
  info.set_uri(kAlice);
  // The body is a protobuf Any, which stores the type along with the content. UnpackTo further
  // down therefore fails if the reply carries another type.
  check.mutable_controlbody()->PackFrom(info);
  const std::string bytes = check.SerializeAsString();
  // Protocol flag 2 marks a control message; deliver cannot be used because it passes 1.
  EXPECT_EQ(h.mgr.receiveMsg(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 2), 0);
  // The check belongs to no call event, so the stack returns no handle. The answer is found on the
  // wire.
  EXPECT_EQ(h.lastReceived, -1);
  const Frame& frame = h.wire.back();
  EXPECT_EQ(frame.protoFlag, 2);
  // Not the index of the call, which would be 100 for handle 0. The matching call is named by its
  // id inside the reply.
  EXPECT_EQ(frame.callIndex, 1);
  EXPECT_EQ(frame.sigMode, 0);
  GanProto::GanControlMsg reply;
  ASSERT_TRUE(reply.ParseFromArray(frame.bytes.data(), static_cast<int>(frame.bytes.length())));
  GanProto::GanControlBody_MeetingInfo answer;
  ASSERT_TRUE(reply.controlbody().UnpackTo(&answer));
  EXPECT_TRUE(answer.insamemeeting());
  // Besides the yes or no, the reply gives the call that is in the meeting, found by the meeting
  // id m-1 learnt earlier.
  EXPECT_EQ(answer.callid(), h.stack.getCallId(handle));
}

TEST(GanStack, UninitialisedStackDoesNothingAndHandlesRestart) {
  {
    GanStack idle;
    int32_t handle = -1;
    SdpInfo sdp = mediaAt("");
    // Without init there is no call layer to report to, so each operation has to refuse before it
    // uses one. The handle must stay -1.
    EXPECT_FALSE(idle.ganCallMake(handle, "", "", "", kBob, "", "", {}, sdp, "", "", "", "", false, 0, "", ""));
    EXPECT_EQ(handle, -1);
    EXPECT_EQ(idle.getTimerInterval(Gandar::STK_TIMER_CALL_SETUP), -1);
    EXPECT_EQ(idle.msgReceived(nullptr, 1), -1);
    EXPECT_EQ(idle.getWorkQueue(), nullptr);
  }
  int32_t lastHandle = -1;
  {
    Harness h;
    EXPECT_EQ(h.stack.getTimerInterval(Gandar::STK_TIMER_RINGING), 55000);
    // A number that is no timer type has no interval and gives the same -1 as a stack that was not
    // initialised.
    EXPECT_EQ(h.stack.getTimerInterval(2), -1);
    h.placeCall();
    lastHandle = h.placeCall();
    EXPECT_EQ(lastHandle, 1);
  }
  // A new stack numbers its calls from 0 again.
  Harness again;
  // The stack before had reached handle 1. Its numbering must not carry over to one created after
  // it was destroyed.
  EXPECT_EQ(again.placeCall(), 0);
}

// Timers on a running queue driven by a manual clock.
class GanStackTimerTest : public ::testing::Test {
 public:
  void SetUp() override { _queue.start(1); }
  void TearDown() override {
    // The queue is stopped before the harness goes, since a timer that is just running on the
    // worker would otherwise call into a destroyed object.
    _queue.stop();
    _h.reset();
  }
  // Moves the clock, then waits for an empty task to pass through the single worker. The tests
  // rely on the timers that have come due being handled by the time this returns.
  void advance(uint64_t ms) {
    _clock.advanceMs(ms);
    _queue.postAndWait("&GanStackTimerTest::noop", false, this, &GanStackTimerTest::noop);
  }
  void noop() {}
  Harness& h() { return *_h; }

  // A connected call to bob.
  int32_t connectedCall() {
    const int32_t handle = h().placeCall();
    Peer bob(h().stack.getCallId(handle), kBob);
    h().deliver(*bob.trying("m-1"));
    h().deliver(*bob.answer("STATE:200", ""));
    // Trying and answer have ended the guards of the call set-up, so any timer counted later comes
    // from the feature under test.
    EXPECT_EQ(h().call(handle)->getTimerCount(), 0u);
    return handle;
  }

  // The order of these members matters: the queue must exist before the harness that is given its
  // address, and is destroyed after it.
  KZPLAT::ManualClock _clock;
  KZPLAT::WorkQueue _queue{"ganstack_timers"};
  std::unique_ptr<Harness> _h = std::make_unique<Harness>(&_queue);
};

TEST_F(GanStackTimerTest, CallEndingTimersDropTheCall) {
  // What the call layer does inside the disconnected report that the firing timer causes.
  enum OnReport { kNothing, kDeleteCall, kArmTimer };
  struct Case {
    const char* name;
    int32_t lastState;
    // Milliseconds on the manual clock, counted from arming the guard. Time stands still during
    // the set-up, so the 60000 of a proceeding call also start when it is placed.
    uint64_t due;
    const char* reason;
    OnReport onReport;
  };
  // The state reached decides which guard fires first. Without a trying message it is the one of
  // 10000; once trying has arrived, that one is gone and the set-up guard of 60000 remains. The
  // three guards give three different reasons, so a mix-up would show.
  const std::vector<Case> cases = {
      {"no trying", Gandar::STK_OFFERING, 10000, "SIG:497", kNothing},
      {"setup while proceeding", Gandar::STK_PROCEEDING, 60000, "SIG:487", kNothing},
      {"setup, call deleted in its report", Gandar::STK_PROCEEDING, 60000, "SIG:487", kDeleteCall},
      {"setup, new guard armed in its report", Gandar::STK_PROCEEDING, 60000, "SIG:487", kArmTimer},
      {"ringing", Gandar::STK_INCOMING, 55000, "SIG:408", kNothing},
      {"ringing, call deleted in its report", Gandar::STK_INCOMING, 55000, "SIG:408", kDeleteCall},
      {"ringing, new guard armed in its report", Gandar::STK_INCOMING, 55000, "SIG:408", kArmTimer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case, while queue and clock go on. Times are therefore measured as
    // steps, not as absolute values.
    _h = std::make_unique<Harness>(&_queue);
    int32_t handle = -1;
    if (c.lastState == Gandar::STK_INCOMING) {
      handle = h().deliver(*newCallNotify("srv-t", kCarol, "m-t"));
    } else {
      handle = h().placeCall();
      if (c.lastState == Gandar::STK_PROCEEDING) {
        Peer bob(h().stack.getCallId(handle), kBob);
        h().deliver(*bob.trying("m-1"));  // also ends the trying guard
      }
    }
    ASSERT_EQ(h().reports.back().state, c.lastState);
    // Called from within the expiry, which makes the two variants below a test of what the stack
    // still touches after it has reported the disconnect.
    h().onState = [this, &c](const Report& report) {
      if (report.state != Gandar::STK_DISCONNECTED) return;
      if (c.onReport == kDeleteCall) {
        int32_t gone = report.handle;
        h().stack.ganCallDelete(gone);
      } else if (c.onReport == kArmTimer) {
        // Its record may take the place of the one that fired: it must survive the expiry.
        h().stack.startTimer(report.handle, Gandar::STK_TIMER_RECORD_CHECK,
                             GanMsg(Gandar::OFFER, Gandar::SUB_START_RECORD));
      }
    };
    const size_t sent = h().wire.size();
    // Stops one millisecond short, for example at 59999 of 60000, to show that the guard does not
    // fire early; the next step must then bring exactly one BYE.
    advance(c.due - 1);
    EXPECT_EQ(h().wire.size(), sent);
    advance(1);
    ASSERT_EQ(h().wire.size(), sent + 1);
    std::unique_ptr<GanMsg> bye = h().lastWire();
    EXPECT_EQ(bye->getMethod(), Gandar::BYE);
    EXPECT_EQ(bye->getStatusStr(), c.reason);
    EXPECT_EQ(h().reports.back().state, Gandar::STK_DISCONNECTED);
    EXPECT_EQ(h().reports.back().reason, c.reason);
    if (c.onReport == kDeleteCall) {
      EXPECT_EQ(h().call(handle), nullptr);
    } else {
      EXPECT_EQ(h().call(handle)->getTimerCount(), c.onReport == kArmTimer ? 1u : 0u);
    }
    // Nothing else ends the call later; only the new guard reports.
    advance(60000);
    // Another minute passes without a second BYE. It is also long enough for the 30000 of the
    // newly armed guard, which is why its expiry can be counted below.
    EXPECT_EQ(h().wire.size(), sent + 1);
    size_t expiries = 0;
    for (const NotCall& one : h().notCalls) expiries += one.event == Gandar::TRANSACTION_TIMEOUT ? 1 : 0;
    EXPECT_EQ(expiries, c.onReport == kArmTimer ? 1u : 0u);
  }
}

TEST_F(GanStackTimerTest, FeatureTimersReportTheirRequestOrEndWithTheAnswer) {
  struct Case {
    const char* name;
    int32_t type;
    // Sends or arms the request on a connected call. It has to leave exactly one guard, which is
    // checked before time moves.
    std::function<void(Harness&, int32_t)> arm;
    // The far end's message that ends the guard; METHOD_UNKNOWN: none does.
    Gandar::GanMethod answerMethod;
    Gandar::GanSubType answerSubType;
    uint64_t due;
    int32_t event;
    Gandar::GanSubType requestSubType;
    int32_t direction;
    // The to-party of the answer: an add answer names the party added.
    const char* answerParty = kAlice;
  };
  using namespace Gandar;
  // The answer need not repeat the sub type of the request: a resume answer ends the guard of a
  // pause, and an annotation stop ends that of a start. On expiry the call layer gets the original
  // request back with a direction; for the record check this is received, for the live request it
  // stays unassigned, and for the others it is sent.
  const std::vector<Case> cases = {
      {"reinvite", STK_TIMER_REINVITE,
       [](Harness& h, int32_t c) { h.stack.ganCallReConn(c, kBob, nullptr, "m-1"); }, ANSWER, SUB_INFO, 10000,
       TRANSACTION_TIMEOUT, SUB_REINVITE, GanMsg::kDirectionSent},
      {"transaction", STK_TIMER_TRANSACTION,
       [](Harness& h, int32_t c) {
         h.stack.startTimer(c, STK_TIMER_TRANSACTION, GanMsg(OFFER, SUB_DTMF));
       },
       METHOD_UNKNOWN, SUB_INFO, 40000, TRANSACTION_TIMEOUT, SUB_DTMF, GanMsg::kDirectionSent},
      {"add", STK_TIMER_ADD,
       [](Harness& h, int32_t c) { h.stack.sendOfferAdd(c, SUB_ADD, GanUriHeader(kCarol), "", "", STK_TIMER_ADD); },
       ANSWER, SUB_ADD, 60000, TRANSACTION_TIMEOUT, SUB_ADD, GanMsg::kDirectionSent, kCarol},
      {"monitor", STK_TIMER_ADD, [](Harness& h, int32_t c) { h.stack.sendMonitor(c, {"cam"}); }, ANSWER, SUB_MONITOR,
       60000, TRANSACTION_TIMEOUT, SUB_MONITOR, GanMsg::kDirectionSent},
      {"record", STK_TIMER_RECORD,
       [](Harness& h, int32_t c) {
         h.stack.sendOffer(c, SUB_PAUSE_RECORD, kBob, nullptr, STK_TIMER_RECORD, false);
       },
       ANSWER, SUB_RESUME_RECORD, 30000, TRANSACTION_TIMEOUT, SUB_PAUSE_RECORD, GanMsg::kDirectionSent},
      {"record check", STK_TIMER_RECORD_CHECK,
       [](Harness& h, int32_t c) {
         h.stack.startTimer(c, STK_TIMER_RECORD_CHECK, GanMsg(OFFER, SUB_START_RECORD));
       },
       METHOD_UNKNOWN, SUB_START_RECORD, 30000, TRANSACTION_TIMEOUT, SUB_START_RECORD, GanMsg::kDirectionReceived},
      {"whiteboard", STK_TIMER_WHITEBOARD,
       [](Harness& h, int32_t c) {
         h.stack.sendWhiteboardIndication(c, SUB_WHITEBOARD_START, STK_TIMER_WHITEBOARD, {"wb", "on"});
       },
       NOTIFY, SUB_WHITEBOARD_START, 10000, WHITEBOARD_TIMEOUT, SUB_WHITEBOARD_START, GanMsg::kDirectionSent},
      {"live", STK_TIMER_LIVE,
       [](Harness& h, int32_t c) { h.stack.sendOffer(c, SUB_STOP_LIVE, kBob, STK_TIMER_LIVE, "live-1"); }, ANSWER,
       SUB_STOP_LIVE, 10000, LIVE_TIMEOUT, SUB_STOP_LIVE, GanMsg::kDirectionUnassigned},
      {"annotation", STK_TIMER_ANNOTATION,
       [](Harness& h, int32_t c) {
         h.stack.sendOffer(c, SUB_ANNOTATION_START, kBob, nullptr, STK_TIMER_ANNOTATION, false);
       },
       NOTIFY, SUB_ANNOTATION_STOP, 10000, ANNOTATION_TIMEOUT, SUB_ANNOTATION_START, GanMsg::kDirectionSent},
      {"content live", STK_TIMER_CONTENTLIVE_START,
       [](Harness& h, int32_t c) {
         h.stack.sendOfferContentStart(c, SUB_CONTENTLIVE_START, STK_TIMER_CONTENTLIVE_START, {"c", true});
       },
       ANSWER, SUB_CONTENTLIVE_START, 10000, CONTENTLIVE_START_TIMEOUT, SUB_CONTENTLIVE_START,
       GanMsg::kDirectionSent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool answered : {false, true}) {
      // Two of the ten rows have no ending answer and run only unanswered, which makes 18 runs in
      // total.
      if (answered && c.answerMethod == METHOD_UNKNOWN) continue;
      _h = std::make_unique<Harness>(&_queue);
      const int32_t handle = connectedCall();
      c.arm(h(), handle);
      ASSERT_EQ(h().call(handle)->getTimerCount(), 1u);
      if (answered) {
        Peer bob(h().stack.getCallId(handle), kBob);
        std::unique_ptr<GanMsg> reply =
            c.answerMethod == ANSWER ? bob.call().makeAnswer(c.answerSubType, GanUriHeader(c.answerParty), "STATE:200", nullptr)
                                     : bob.call().makeNotify(c.answerSubType, kAlice, "STATE:200", nullptr);
        h().deliver(*reply);
        EXPECT_EQ(h().call(handle)->getTimerCount(), 0u);
      }
      // Taken after the reply, because the reply itself may be shown to the call layer and must
      // not be counted as an expiry.
      const size_t events = h().notCalls.size();
      advance(c.due - 1);
      EXPECT_EQ(h().notCalls.size(), events);
      advance(1);
      // The clock is now past the due time, so an unchanged count proves that the answer really
      // cancelled the guard rather than just hiding it.
      if (answered) {
        EXPECT_EQ(h().notCalls.size(), events);
        continue;
      }
      ASSERT_EQ(h().notCalls.size(), events + 1);
      const NotCall& expiry = h().notCalls.back();
      EXPECT_EQ(expiry.handle, handle);
      EXPECT_EQ(expiry.event, c.event);
      EXPECT_EQ(expiry.subType, c.requestSubType);
      EXPECT_EQ(expiry.direction, c.direction);
      // The expired guard is removed, and the call stays connected: a feature that gets no answer
      // is reported but does not end the call, unlike the guards of the test before.
      EXPECT_EQ(h().call(handle)->getTimerCount(), 0u);
      EXPECT_EQ(h().reports.back().state, STK_CONNECTED);
    }
  }
}

}  // namespace ganstacktest
