/*
 * Checks what a call object writes into its outgoing messages and how it keeps its timers. The
 * message tests build on a call without a work queue, send the result through protobuf
 * serialisation and parsing, and compare headers, body and the call's sequence counter. Several of
 * them reuse one call for a run of messages, so the order of the steps decides the expected
 * numbers. The timer tests use a fixture with a real queue and a manual clock; its callbacks
 * record each expiry, and advancing the clock waits for the queue before anything is compared.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GanProto/Gandar.pb.h"
#include "gandar/source/GanstkCall.h"
#include "gandar/source/Sdp.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Utils.h"
#include "kzplat/src/WorkQueue.h"

namespace stkcalltest {

using Gandar::GanBuffer;
using Gandar::GanMsg;
using Gandar::GanStkCallTimer;
using Gandar::GanstkCall;
using Gandar::GanUriHeader;
using Gandar::SdpInfo;

// One audio line with a single payload is enough media for an offer. The connection address is the
// part the tests look for again, both in the message body and in the SDP kept by the call.
SdpInfo mediaAt(const std::string& connection) {
  SdpInfo info;
  info.connection = connection;
  info.version = "2";
  Gandar::MediaProfile audio(0);
  audio.rtpPort = 5000;
  audio.payloads[99].payloadType = 99;
  info.medias = {audio};
  return info;
}

// A call placed from alice to bob.
std::unique_ptr<GanstkCall> placedCall() {
  // Building messages needs no queue, so null will do here; a call made this way refuses timers.
  // The numbers 1001 and 2002 differ from the URIs on purpose: they show whether a message carries
  // the whole party or its URI alone.
  auto call = std::make_unique<GanstkCall>(0, nullptr);
  GanUriHeader local("alice@example");
  local.number = "1001";
  call->setLocalUri(local);
  GanUriHeader remote("bob@example");
  remote.number = "2002";
  call->setRemoteUri(remote);
  return call;
}

// The header as it arrives at the peer.
GanProto::Headers onWire(const GanMsg& msg) {
  // Checking the parsed bytes rather than the message object proves that a header survives
  // serialisation. The helper returns a value, so it can only use EXPECT: after a failed parse the
  // caller still gets whatever headers were read.
  const GanBuffer bytes = msg.buildProtoMsg();
  GanProto::GanMsg parsed;
  EXPECT_TRUE(parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.length())));
  return parsed.sigheader();
}

// The repeated field becomes a plain vector so that one comparison covers order, count and
// duplicates of the events.
std::vector<int> eventsOf(const GanProto::Headers& headers) {
  return std::vector<int>(headers.event().begin(), headers.event().end());
}

// Everything set on the call beforehand must show up in the invite, next to the values handed to
// callMake itself. The setters therefore have to run before callMake.
TEST(GanstkCall, InviteCarriesTheCallHeaders) {
  auto call = placedCall();
  call->setVersion("2.1");
  call->setLiveId("live-1");
  call->setSiteCode("site-7");
  call->setCallMode(1);
  call->setDisplayName("Meeting room on the fourth floor, east wing, next to the lifts");
  call->setMeetingId("meet-1");
  call->addEvent(Gandar::AutoAnswer);

  // The last three arguments are the append text, the monitor mode and the scheduled event id. The
  // monitor mode is empty here, so no Monitor event is expected below.
  std::unique_ptr<GanMsg> invite = call->callMake(mediaAt("10.0.0.5"), "extra", "", "sched-3");
  ASSERT_NE(invite, nullptr);
  EXPECT_EQ(invite->getMethod(), Gandar::OFFER);
  EXPECT_EQ(invite->getSubType(), Gandar::SUB_INVITE);
  const GanProto::Headers h = onWire(*invite);
  EXPECT_EQ(h.sequence(), 1);
  EXPECT_EQ(h.callid(), call->getCallId());
  EXPECT_EQ(h.callid().size(), 36u);
  EXPECT_EQ(h.version(), "2.1");
  EXPECT_EQ(h.liveid(), "live-1");
  EXPECT_EQ(h.sitecode(), "site-7");
  EXPECT_EQ(h.scheduledeventid(), "sched-3");
  EXPECT_EQ(h.append(), "extra");
  // The role is derived from the call mode: mode 1, set above, is sent as "audioOnly".
  EXPECT_EQ(h.role(), "audioOnly");
  EXPECT_EQ(h.meetingid(), "meet-1");
  EXPECT_EQ(h.from().uri(), "alice@example");
  EXPECT_EQ(h.from().number(), "1001");
  EXPECT_EQ(h.to().uri(), "bob@example");
  EXPECT_EQ(h.to().number(), "2002");
  // The display name travels as base64 without padding, on one line.
  EXPECT_EQ(h.from().displayname(),
            "TWVldGluZyByb29tIG9uIHRoZSBmb3VydGggZmxvb3IsIGVhc3Qgd2luZywgbmV4dCB0byB0aGUgbGlmdHM");
  // The event added to the call comes first, then the ones callMake contributes in a fixed order.
  // The comparison is exact, so a new or moved event in callMake shows up here.
  EXPECT_EQ(eventsOf(h), (std::vector<int>{GanProto::AutoAnswer, GanProto::ContentliveMode, GanProto::MeetingCheck,
                                           GanProto::ConfmgmtJson}));
  EXPECT_EQ(invite->getBodyType(), Gandar::BODY_SDP);
  ASSERT_NE(invite->getSdp(), nullptr);
  EXPECT_EQ(invite->getSdp()->getConnection(), "10.0.0.5");
  // callMake also stores the offered media in the call, not just in the message.
  EXPECT_EQ(call->getSdp()->getConnection(), "10.0.0.5");
  // A message takes the counter's value before it is raised: the invite carried 1 and left 2 for
  // the next request.
  EXPECT_EQ(call->getSequence(), 2);
}

// Only call mode 1 gives a role; modes 0 and 2 leave it empty. The monitor mode is compared with
// regard to case: "MONITOR" adds the Monitor event just before ConfmgmtJson, while "monitor" adds
// nothing.
TEST(GanstkCall, InviteRoleAndEventsFollowTheRequest) {
  struct Case {
    int32_t callMode;
    const char* monitorMode;
    const char* role;
    std::vector<int> events;
  };
  const std::vector<Case> cases = {
      {0, "", "", {GanProto::ContentliveMode, GanProto::MeetingCheck, GanProto::ConfmgmtJson}},
      {1, "", "audioOnly", {GanProto::ContentliveMode, GanProto::MeetingCheck, GanProto::ConfmgmtJson}},
      {2, "MONITOR", "",
       {GanProto::ContentliveMode, GanProto::MeetingCheck, GanProto::Monitor, GanProto::ConfmgmtJson}},
      {0, "monitor", "", {GanProto::ContentliveMode, GanProto::MeetingCheck, GanProto::ConfmgmtJson}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callMode);
    // A fresh call for each case keeps the mode and events of one case out of the next.
    auto call = placedCall();
    call->setCallMode(c.callMode);
    // The temporary message lives until the end of this statement, and onWire returns the headers
    // by value, so h stays valid after the message is gone.
    const GanProto::Headers h = onWire(*call->callMake(mediaAt("10.0.0.5"), "", c.monitorMode, ""));
    EXPECT_EQ(h.role(), c.role);
    EXPECT_EQ(eventsOf(h), c.events);
  }
}

// The short names cover each remainder of a division by three: "a" would end in two padding signs
// and is sent as "YQ", "ab" in one, "abc" in none. The last name is nine bytes of UTF-8, which
// give twelve characters: bytes are encoded, not letters.
TEST(GanstkCall, DisplayNameIsBase64OnOneLineWithoutPadding) {
  // 200 bytes are 66 groups of three and two left over, so the standard form has 268 characters,
  // the last one a padding sign. This one name thus tests the removal of padding as well as of
  // line breaks.
  const std::string longName(200, 'x');
  struct Case {
    std::string name;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"a", "YQ"},
      {"ab", "YWI"},
      {"abc", "YWJj"},
      {"\xe4\xbc\x9a\xe8\xae\xae\xe5\xae\xa4", "5Lya6K6u5a6k"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GanstkCall::encodeDisplayName(c.name), c.sent) << c.name;
  }
  // Long enough for the encoder to break its output into lines.
  const std::string sent = GanstkCall::encodeDisplayName(longName);
  EXPECT_EQ(sent.find_first_of("\r\n="), std::string::npos);
  // The buffer has exactly the size of the name, and the decoder's return value is compared with
  // it, so a lost or extra byte is noticed. The decoder has to accept text without padding.
  std::string decoded(longName.size(), '\0');
  EXPECT_EQ(KZPLAT::base64Decode(sent, decoded.data(), decoded.size()), longName.size());
  EXPECT_EQ(decoded, longName);

  auto call = placedCall();
  call->setDisplayName(longName);
  // setDisplayName encodes at once: the local party already holds the base64 form, and the
  // builders copy it from there.
  EXPECT_EQ(call->getLocalUri().displayname, sent);
}

// All steps share one call, so each row depends on the rows before it. Offers and notifications
// use up a sequence number, answers and byes repeat the current one: callMake carries 1 and leaves
// 2, makeAnswer carries 2 and leaves 2, makeNotify carries 2 and leaves 3. A row that is added or
// moved changes the numbers of those that follow.
TEST(GanstkCall, EveryBuilderAndItsSequenceNumber) {
  auto call = placedCall();
  call->setMeetingId("meet-1");
  call->setVc("vc-1");
  call->setDomain("dom-1");
  call->setLiveId("live-1");
  // Added before the first build, so that Mute is the first event in every message of the table.
  call->addEvent(Gandar::Mute);
  const GanUriHeader carol("carol@example");
  const SdpInfo media = mediaAt("10.0.0.5");
  // The lambdas below capture by reference, so the call, carol, the media and this body must
  // outlive the loop that runs them.
  const Gandar::CommonInfo info{"k", "v"};

  struct Step {
    const char* name;
    // The message is built inside the loop, not with the table. Building all of them up front
    // would have moved the counter to its final value before the first check.
    std::function<std::unique_ptr<GanMsg>()> build;
    Gandar::GanMethod method;
    Gandar::GanSubType subType;
    int32_t sequence;      // carried by the message
    int32_t nextSequence;  // the call's counter afterwards
    Gandar::GanBodyType body;
    const char* to;
  };
  const std::vector<Step> steps = {
      {"callMake", [&] { return call->callMake(media, "", "", ""); }, Gandar::OFFER, Gandar::SUB_INVITE, 1, 2,
       Gandar::BODY_SDP, "bob@example"},
      {"makeAnswer", [&] { return call->makeAnswer(Gandar::SUB_INVITE, carol, "STATE:200", &media); }, Gandar::ANSWER,
       Gandar::SUB_INVITE, 2, 2, Gandar::BODY_SDP, "carol@example"},
      {"makeBye", [&] { return call->makeBye("carol@example", "SIG:487"); }, Gandar::BYE, Gandar::SUB_BYE, 2, 2,
       Gandar::BODY_UNKNOWN, "carol@example"},
      {"makeNotify", [&] { return call->makeNotify(Gandar::SUB_INFO, "bob@example", "STATE:200", &info); },
       Gandar::NOTIFY, Gandar::SUB_INFO, 2, 3, Gandar::BODY_COMMON, "bob@example"},
      {"makeOffer", [&] { return call->makeOffer(Gandar::SUB_REINVITE, carol, &media, {Gandar::ConfmgmtJson}); },
       Gandar::OFFER, Gandar::SUB_REINVITE, 3, 4, Gandar::BODY_SDP, "carol@example"},
      {"makeOffer (merge)", [&] { return call->makeOffer(Gandar::SUB_ADD, carol, std::string("meet-2")); },
       Gandar::OFFER, Gandar::SUB_ADD, 4, 5, Gandar::BODY_UNKNOWN, "carol@example"},
      {"makeOfferContentStart",
       [&] { return call->makeOfferContentStart(Gandar::SUB_CONTENTLIVE_START, carol, {"screen", true}); },
       Gandar::OFFER, Gandar::SUB_CONTENTLIVE_START, 5, 6, Gandar::BODY_UNKNOWN, "carol@example"},
      {"makeOfferMonitor", [&] { return call->makeOfferMonitor(carol, {"cam2", "cam1"}); }, Gandar::OFFER,
       Gandar::SUB_MONITOR, 6, 7, Gandar::BODY_MONITOR, "carol@example"},
      {"surCallMake", [&] { return call->surCallMake(media); }, Gandar::OFFER, Gandar::SUB_SUR_INVITE, 7, 8,
       Gandar::BODY_SDP, "bob@example"},
      {"callRemove", [&] { return call->callRemove("cam1", "STATE:200"); }, Gandar::BYE, Gandar::SUB_SUR_BYE, 8, 8,
       Gandar::BODY_UNKNOWN, "cam1"},
      {"makeAnswer (no media)", [&] { return call->makeAnswer(Gandar::SUB_START_RECORD, carol, "STATE:200", nullptr); },
       Gandar::ANSWER, Gandar::SUB_START_RECORD, 8, 8, Gandar::BODY_UNKNOWN, "carol@example"},
      {"makeNotify (no body)", [&] { return call->makeNotify(Gandar::SUB_TRYING, "bob@example", "STATE:200", nullptr); },
       Gandar::NOTIFY, Gandar::SUB_TRYING, 8, 9, Gandar::BODY_UNKNOWN, "bob@example"},
      {"callDrop", [&] { return call->callDrop("STATE:200"); }, Gandar::BYE, Gandar::SUB_BYE, 9, 9,
       Gandar::BODY_UNKNOWN, "bob@example"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::unique_ptr<GanMsg> msg = step.build();
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg->getMethod(), step.method);
    EXPECT_EQ(msg->getSubType(), step.subType);
    // Read right after the build and before the next step, which may raise the counter again.
    EXPECT_EQ(call->getSequence(), step.nextSequence);
    EXPECT_EQ(msg->getBodyType(), step.body);
    const GanProto::Headers h = onWire(*msg);
    EXPECT_EQ(h.sequence(), step.sequence);
    // What every message of the call carries.
    EXPECT_EQ(h.callid(), call->getCallId());
    EXPECT_EQ(h.meetingid(), "meet-1");
    EXPECT_EQ(h.vc(), "vc-1");
    EXPECT_EQ(h.domain(), "dom-1");
    // Stops the test when there is no event, because reading element 0 of an empty repeated field
    // is not allowed.
    ASSERT_GE(h.event_size(), 1);
    EXPECT_EQ(h.event(0), GanProto::Mute);
    EXPECT_EQ(h.from().uri(), "alice@example");
    EXPECT_EQ(h.to().uri(), step.to);
  }
}

// Covers what the table above leaves out: which party fields travel, the order of extra events,
// and the content of the special bodies.
TEST(GanstkCall, BuilderDetails) {
  auto call = placedCall();
  call->setLiveId("live-1");
  call->addEvent(Gandar::Mute);
  const GanUriHeader carol("carol@example");

  // Requests carry the full local party; notifications and byes its URI only.
  const GanProto::Headers offer =
      onWire(*call->makeOffer(Gandar::SUB_REINVITE, carol, nullptr, {Gandar::ConfmgmtJson, Gandar::Live}));
  EXPECT_EQ(offer.from().number(), "1001");
  EXPECT_EQ(offer.liveid(), "live-1");
  // Events handed to makeOffer follow those already held by the call, in the order given.
  EXPECT_EQ(eventsOf(offer), (std::vector<int>{GanProto::Mute, GanProto::ConfmgmtJson, GanProto::Live}));
  const GanProto::Headers notify = onWire(*call->makeNotify(Gandar::SUB_INFO, "bob@example", "STATE:200", nullptr));
  EXPECT_EQ(notify.from().number(), "");
  EXPECT_EQ(notify.to().number(), "");
  EXPECT_EQ(notify.statusstr(), "STATE:200");
  // The call still holds "live-1", but a notification does not carry the live id; the offer above
  // does.
  EXPECT_EQ(notify.liveid(), "");

  std::unique_ptr<GanMsg> merge = call->makeOffer(Gandar::SUB_ADD, carol, std::string("meet-2"));
  // The overload taking a string keeps the meeting id in a field of its own, apart from the body,
  // which stays unset for this message.
  EXPECT_EQ(merge->getReplMeetingId(), "meet-2");

  // A body needs a key: with an empty one the notification is still built, but its content is left
  // out although a value is given.
  const Gandar::CommonInfo noKey{"", "v"};
  std::unique_ptr<GanMsg> emptyKey = call->makeNotify(Gandar::SUB_INFO, "bob@example", "STATE:200", &noKey);
  EXPECT_FALSE(emptyKey->getProtoMsg().has_contentbody());

  std::unique_ptr<GanMsg> content = call->makeOfferContentStart(Gandar::SUB_CONTENTLIVE_START, carol, {"screen", true});
  Gandar::ContentliveInfo live;
  ASSERT_TRUE(content->getContentliveInfo(live));
  EXPECT_EQ(live.content, "screen");
  EXPECT_TRUE(live.enableAnnotation);

  std::unique_ptr<GanMsg> monitor = call->makeOfferMonitor(carol, {"cam2", "cam1"});
  Gandar::MonitorInfo watched;
  ASSERT_TRUE(monitor->getMonitorInfo(watched));
  // The cameras were given as cam2, cam1 and come back in ascending order, so a receiver cannot
  // rely on the caller's order.
  EXPECT_EQ(watched.uriList, (std::vector<std::string>{"cam1", "cam2"}));

  // An answer without media (the answer to a recording check) has no body.
  std::unique_ptr<GanMsg> answer = call->makeAnswer(Gandar::SUB_START_RECORD, carol, "STATE:200", nullptr);
  EXPECT_FALSE(answer->getProtoMsg().has_contentbody());
  EXPECT_EQ(answer->getStatusStr(), "STATE:200");
}

// Before the call is connected, an ordinary "STATE:200" is replaced by "SIG:487" in the offering,
// proceeding and early media states. Any other reason is sent as given, as "SIG:408" shows while
// offering, and the remaining states leave "STATE:200" alone.
TEST(GanstkCall, DropReasonFollowsTheState) {
  struct Case {
    int32_t state;
    const char* reason;
    const char* sent;
  };
  const Case cases[] = {
      {GanstkCall::kStateIncoming, "STATE:200", "STATE:200"},
      {GanstkCall::kStateIncoming, "SIG:486", "SIG:486"},
      {GanstkCall::kStateOffering, "STATE:200", "SIG:487"},
      {GanstkCall::kStateProceeding, "STATE:200", "SIG:487"},
      {GanstkCall::kStateEarlyMedia, "STATE:200", "SIG:487"},
      {GanstkCall::kStateOffering, "SIG:408", "SIG:408"},
      {GanstkCall::kStateConnected, "STATE:200", "STATE:200"},
      {GanstkCall::kStateIdle, "STATE:200", "STATE:200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + " " + c.reason);
    auto call = placedCall();
    // The state is set directly, so no exchange of messages is needed to reach it.
    call->setState(c.state);
    std::unique_ptr<GanMsg> bye = call->callDrop(c.reason);
    ASSERT_NE(bye, nullptr);
    EXPECT_EQ(bye->getMethod(), Gandar::BYE);
    EXPECT_EQ(bye->getStatusStr(), c.sent);
    EXPECT_EQ(bye->getTo().uri, "bob@example");
    // The remote party has number 2002, yet the BYE addresses it by URI only.
    EXPECT_EQ(bye->getTo().number, "");
  }
}

TEST(GanstkCall, Accessors) {
  auto call = placedCall();
  EXPECT_EQ(call->getHandle(), -1);
  EXPECT_EQ(call->getState(), GanstkCall::kStateIdle);
  call->setState(GanstkCall::kStateOffering);
  call->setState(GanstkCall::kStateConnected);
  // Two changes are made so that the previous state differs from the idle state a new call starts
  // in.
  EXPECT_EQ(call->getPrevState(), GanstkCall::kStateOffering);

  const uint8_t bytes[] = {1, 2, 3};
  call->setMessageBuffer(bytes, sizeof(bytes), GanstkCall::kLastSent);
  call->setMessageBuffer(bytes, 1, GanstkCall::kLastReceived);
  // Slot 5 is neither of the two known ones: the bytes are dropped, and a lookup of it gives null.
  call->setMessageBuffer(bytes, 2, 5);
  EXPECT_EQ(call->getMessageBuffer(GanstkCall::kLastSent)->length(), 3u);
  // One byte and not two: the write to the unknown slot did not spill into this one.
  EXPECT_EQ(call->getMessageBuffer(GanstkCall::kLastReceived)->length(), 1u);
  EXPECT_EQ(call->getMessageBuffer(5), nullptr);

  // An empty value never clears a field here: the numbers stay 1001 and 2002, an empty alias list
  // adds nothing, and the later empty live id leaves "live-1" in place.
  call->setLocalNumber("");
  call->setLocalHide("hide-1");
  call->setLocalAe("");
  call->setRemotePwd("pw");
  call->setRemoteNumber("");
  call->addRemoteAliases({});
  call->addRemoteAliases({"b1", "b2"});
  call->setGroupCall(false);
  call->setGroupCall(true);
  call->setLiveId("live-1");
  call->setLiveId("");
  EXPECT_EQ(call->getLocalUri().number, "1001");
  EXPECT_EQ(call->getLocalUri().hide, "hide-1");
  EXPECT_EQ(call->getRemoteUri().pwd, "pw");
  EXPECT_EQ(call->getRemoteUri().number, "2002");
  EXPECT_EQ(call->getRemoteUri().alias, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(call->getRemoteUri().callType, "group");
  // The live id is read back through an offer, since offers carry it.
  EXPECT_EQ(onWire(*call->makeOffer(Gandar::SUB_INFO, GanUriHeader("x"), nullptr, {})).liveid(), "live-1");

  // Each call has its own id.
  EXPECT_NE(placedCall()->getCallId(), call->getCallId());
}

// Timers run on a real queue driven by a manual clock.
class GanstkCallTimerTest : public ::testing::Test {
 public:
  void SetUp() override { _queue.start(1); }
  void TearDown() override { _queue.stop(); }

  // Advances the clock and waits until the queue ran what fell due.
  void advance(uint64_t ms) {
    _clock.advanceMs(ms);
    // The empty task is a barrier: when it has run, the queue has worked through the timers that
    // fell due. Without the wait the tests would compare _fired while callbacks might still be on
    // their way.
    _queue.postAndWait("&GanstkCallTimerTest::noop", false, this, &GanstkCallTimerTest::noop);
  }
  void noop() {}

  // The stack's callback: notes the expiry and drops the record, as the stack does.
  void onTimeout(GanStkCallTimer* timer) {
    // Type and data are copied before removeTimer, because the record must not be read once the
    // call has dropped it.
    _fired.push_back(timer->type);
    _firedData.push_back(std::string(reinterpret_cast<const char*>(timer->data.data()), timer->data.length()));
    _call->removeTimer(timer);
  }
  // A callback that keeps the record after the expiry.
  void onTimeoutKeep(GanStkCallTimer* timer) { _fired.push_back(timer->type); }

  // Returns the call's own record, or null when the timer is refused. The pointer must not be
  // followed after the timer has fired, as onTimeout removes the record.
  GanStkCallTimer* schedule(int32_t type, int32_t interval, const std::string& data = "") {
    return _call->scheduleTimer(this, type, interval, "", GanBuffer(data.data(), data.size()),
                                &GanstkCallTimerTest::onTimeout);
  }

  KZPLAT::ManualClock _clock;
  KZPLAT::WorkQueue _queue{"stkcall_test"};
  // Declared after the queue, whose address it takes. Members are destroyed in reverse order, so
  // the call goes first and its destructor can still reach the queue.
  std::unique_ptr<GanstkCall> _call = std::make_unique<GanstkCall>(0, &_queue);
  std::vector<int32_t> _fired;
  std::vector<std::string> _firedData;
};

TEST_F(GanstkCallTimerTest, TimersFireOnceAfterTheirInterval) {
  _call->setHandle(3);
  GanStkCallTimer* setup = schedule(1, 60000, "invite");
  GanStkCallTimer* trying = schedule(8, 10000, "invite");
  ASSERT_NE(setup, nullptr);
  ASSERT_NE(trying, nullptr);
  // The record takes the handle the call has at scheduling time, which is why setHandle comes
  // before the timers.
  EXPECT_EQ(trying->callHandle, 3);
  EXPECT_EQ(_call->getTimerCount(), 2u);

  // The edge is exact: nothing fires at 9999 ms, and one more millisecond makes the 10000 ms timer
  // due.
  advance(9999);
  EXPECT_TRUE(_fired.empty());
  advance(1);
  EXPECT_EQ(_fired, (std::vector<int32_t>{8}));
  EXPECT_EQ(_firedData, (std::vector<std::string>{"invite"}));
  EXPECT_EQ(_call->getTimerCount(), 1u);
  // Brings the total to 60000 ms, when the first timer is due. It was scheduled first but fires
  // last, so the interval counts and not the order.
  advance(50000);
  EXPECT_EQ(_fired, (std::vector<int32_t>{8, 1}));
  EXPECT_EQ(_call->getTimerCount(), 0u);
  // A further full interval passes without a new expiry: timers do not repeat.
  advance(60000);
  EXPECT_EQ(_fired.size(), 2u);
}

TEST_F(GanstkCallTimerTest, CancelAndRemoveByMaskAndRecord) {
  schedule(16, 1000);
  schedule(32, 1000);
  schedule(64, 1000);
  // Types are single bits, so a mask can name several: 16 | 32 matches the first two timers and
  // leaves 64. The second call finds nothing left and says so by returning false.
  EXPECT_TRUE(_call->cancelTimer(16 | 32));
  EXPECT_FALSE(_call->cancelTimer(16 | 32));
  EXPECT_EQ(_call->getTimerCount(), 1u);

  // Removal by mask takes only the first match and leaves its task running.
  schedule(128, 2000);
  schedule(128, 3000);
  // Two records of type 128 are held; one goes, which leaves the other and the one of type 64.
  EXPECT_TRUE(_call->removeTimer(128));
  EXPECT_EQ(_call->getTimerCount(), 2u);

  // A record can be cancelled by its pointer just once. After that the call no longer knows it,
  // and both cancelling and removing return false.
  GanStkCallTimer* record = schedule(256, 1000);
  EXPECT_TRUE(_call->cancelTimer(record));
  EXPECT_FALSE(_call->cancelTimer(record));
  EXPECT_FALSE(_call->removeTimer(record));

  advance(1000);
  EXPECT_EQ(_fired, (std::vector<int32_t>{64}));
  // Reaches 3000 ms, past both timers of type 128, but only one is noted: a task whose record was
  // removed no longer reaches the callback.
  advance(2000);
  EXPECT_EQ(_fired, (std::vector<int32_t>{64, 128}));
  EXPECT_FALSE(_call->cancelTimer(0xffff));
}

TEST_F(GanstkCallTimerTest, AFiredTimerNeverCancelsALaterOne) {
  // Uses the callback that keeps the record, so that there is still something to cancel after the
  // expiry.
  GanStkCallTimer* first =
      _call->scheduleTimer(this, 1, 1000, "", GanBuffer(), &GanstkCallTimerTest::onTimeoutKeep);
  advance(1000);
  ASSERT_EQ(_fired, (std::vector<int32_t>{1}));
  // Firing clears the record's task. Cancelling the record later therefore has no task id left
  // that might by now belong to another timer.
  EXPECT_EQ(first->task, nullptr);
  // The queue may reuse the first task's id for the next timer.
  schedule(4, 1000);
  // True because the record was still held, even though its task had already run. The type 4 timer
  // must survive this and fire below.
  EXPECT_TRUE(_call->cancelTimer(first));
  advance(1000);
  EXPECT_EQ(_fired, (std::vector<int32_t>{1, 4}));
}

TEST_F(GanstkCallTimerTest, RefusedTimersAreNotKept) {
  KZPLAT::LogCapture log;
  GanstkCall noQueue(0, nullptr);
  EXPECT_EQ(noQueue.scheduleTimer(this, 1, 1000, "", GanBuffer(), &GanstkCallTimerTest::onTimeout), nullptr);
  EXPECT_EQ(noQueue.getTimerCount(), 0u);
  // An uninitialised stack reports -1 as the interval of every type.
  EXPECT_EQ(schedule(2, -1), nullptr);
  EXPECT_EQ(schedule(2, 0), nullptr);
  EXPECT_EQ(_call->getTimerCount(), 0u);
  // One line for each refusal: the call without a queue, the interval of -1 and the interval of 0.
  EXPECT_EQ(log.count("scheduleTimer fail: timer type"), 3u);
}

TEST_F(GanstkCallTimerTest, DestroyingTheCallCancelsItsTimers) {
  schedule(1, 1000);
  schedule(4, 2000);
  // Destroys the call with both timers pending. The clock then passes both due times; a callback
  // that still ran would reach for a call that no longer exists.
  _call.reset();
  advance(5000);
  EXPECT_TRUE(_fired.empty());
}

}  // namespace stkcalltest
