/*
 * Checks the call state machine of GanStack against a second, hand-written transition table, and
 * then the reason text that goes with a disconnect. For a pair of state and event a fresh stack
 * and call are built, the state is forced, one event is fed in, and the outcome is read from the
 * return value, the out parameter, the recorded reports and the captured trace lines. The trace
 * lines count as results here, because an ignored event and a silent one differ in nothing else.
 * The layer is declared before the stack in each test, so it is destroyed after it.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gandar/source/GanStack.h"
#include "gandar/source/GanStackCallFsm.h"
#include "gandar/source/GanStackTimer.h"
#include "gandar/source/IGanCallBack.h"
#include "gandar/source/Sdp.h"
#include "kzplat/src/WorkQueue.h"

namespace ganstackfsmtest {

using namespace Gandar;

// The call layer as the state machine sees it: reports and trace lines.
class FsmCallLayer : public IGanCallBack {
 public:
  struct Report {
    int32_t state;
    std::string reason;
  };

  void onGanStkCallStateChanged(int32_t, int32_t state, std::string reason, const Sdp*, const std::string&,
                                const std::string&, const std::string&, const std::string&,
                                const std::string&) override {
    reports.push_back({state, reason});
  }
  bool onGanStkNotCallMsgCallBack(int32_t, GanMsg*) override { return true; }
  bool onGanStkNotCallEventCallBack(int32_t, int32_t, GanMsg*) override { return true; }
  bool onGanStkCheckMsgCanExecuted(int32_t, GanMsg*, int32_t&) override { return true; }
  void onGanStkIncoming(int32_t, const std::string&, const std::string&, const GanUriHeader&, const std::string&,
                        bool, const std::string&, const std::string&, bool, const std::string&) override {}
  void onSetSignalProperty(GanMsg*) override {}
  int32_t onGanStkSendMsg(int32_t, GanInnerMsg*, int32_t, uint8_t) override { return 0; }
  void onGanStkLog(int32_t, int32_t, const char* format, va_list args) override {
    char line[2048];
    // Text beyond 2047 characters is cut, so a fragment that sits later in a line would not be
    // found by countLogs.
    vsnprintf(line, sizeof(line), format, args);
    logs.push_back(line);
  }
  KZPLAT::WorkQueue* getWorkQueue() override { return &queue; }
  int32_t getCallIndex(int32_t hGanCall) override { return hGanCall; }

  // Counts lines, not occurrences: a line that holds the fragment twice still adds one. Exact
  // counts let the tests notice a trace that is written twice as well as one that is missing.
  size_t countLogs(const std::string& fragment) const {
    size_t n = 0;
    for (const std::string& line : logs) n += line.find(fragment) != std::string::npos ? 1 : 0;
    return n;
  }

  // Never started: timers are armed and cancelled but never fire.
  KZPLAT::WorkQueue queue{"ganstack_fsm"};
  std::vector<Report> reports;
  std::vector<std::string> logs;
};

// The transition table as written down for the stack call: what each event
// does in each state. Kept apart from the implementation on purpose.
struct Expected {
  // The last three kinds all leave the call as it was and are told apart by their traces: kIgnored
  // gives a second line naming event and state, kSilent gives just the first, and kStateError
  // gives the first plus a "Call state error" line.
  enum Kind { kNewState, kIgnored, kSilent, kStateError };
  Kind kind;
  int32_t newState;
  // Says whether the trace of the move carries the event itself or NO_EVENT. It has meaning only
  // for kNewState.
  bool withEvent;
};

// Looks up one cell of the table. Rows without a move carry -1 as new state, and the test does not
// read that value; it checks the call's own state instead.
Expected expectedRow(int32_t state, int32_t event) {
  const Expected ignored{Expected::kIgnored, -1, false};
  const Expected silent{Expected::kSilent, -1, false};
  auto to = [](int32_t s, bool withEvent) { return Expected{Expected::kNewState, s, withEvent}; };
  auto oneOf = [event](std::initializer_list<int32_t> events) {
    for (int32_t e : events) {
      if (e == event) return true;
    }
    return false;
  };
  switch (state) {
    case 0:  // IDLE
      if (event == 0) return to(2, false);
      if (event == 1) return to(3, false);
      if (event == 2) return to(1, false);
      return ignored;
    case 1:  // INCOMING
      if (event == 0) return to(2, false);
      if (oneOf({4, 5, 6, 17})) return to(7, true);
      return ignored;
    case 2:  // OFFERING
      if (event == 3) return to(3, true);
      if (event == 11) return to(4, false);
      if (oneOf({4, 12, 13, 14, 15, 16})) return to(7, true);
      return ignored;
    case 3:  // PROCEEDING
    case 8:  // EARLY_MEDIA
      // The two states share their row except for event 8: it moves 3 to 8, but in 8 it is silent.
      if (event == 8) return state == 3 ? to(8, false) : silent;
      if (event == 11) return to(4, false);
      if (oneOf({12, 13, 14, 15, 16})) return to(7, true);
      return ignored;
    case 4:  // CONNECTED
      if (event == 3) return silent;
      // A move from 4 to 4 is still a move: the event counts as applied and must produce one
      // report, unlike event 3 just above.
      if (event == 11) return to(4, false);
      // These events end the call without being passed on, whereas the same 13 and 15 in states 2,
      // 3 and 8 are passed on.
      if (oneOf({13, 15})) return to(7, false);
      return ignored;
    case 7:  // DISCONNECTED
      return silent;
    default:
      // Reached for states 5 and 6, which the parameter range includes so that the error path is
      // covered too.
      return Expected{Expected::kStateError, -1, false};
  }
}

class GanStackFsmTest : public ::testing::TestWithParam<std::tuple<int32_t, int32_t>> {};

// Runs for 9 states times 24 events, 216 cases, each with its own stack, so no case can inherit
// timers or state from another.
TEST_P(GanStackFsmTest, EveryEventInEveryState) {
  const int32_t state = std::get<0>(GetParam());
  const int32_t event = std::get<1>(GetParam());
  const Expected expected = expectedRow(state, event);

  FsmCallLayer layer;
  GanStack stack;
  stack.init(&layer, "10.0.0.5");
  int32_t handle = -1;
  GanstkCall* call = stack.ganCallNew(0, handle);
  ASSERT_NE(call, nullptr);
  // Puts the call straight into the state without an event. The single report expected later
  // relies on this step not producing one.
  call->setState(state);
  // Arms four different timers in every state, also where a real call would not have them, so that
  // the number left over shows which ones the move ended.
  for (int32_t type : {STK_TIMER_CALL_SETUP, STK_TIMER_RINGING, STK_TIMER_TRYING, STK_TIMER_ADD}) {
    ASSERT_NE(stack.scheduleTimer(handle, type, GanBuffer()), nullptr);
  }
  // Drops what the set-up traced, because the checks below count lines exactly.
  layer.logs.clear();

  // -1 is no state of the table, so finding it again after the call proves that the out parameter
  // was not written.
  int32_t newState = -1;
  const bool applied = stack.onGanStkCallEvent(handle, event, &newState, "STATE:200");

  const std::string stateLine = "Got event [" + ganStkCallEventText(event) + "] in state [" +
                                ganStkCallStateText(state) + "]";
  // With the closing dot the text must occur once in all kinds. The extra line of an ignored event
  // therefore has to continue differently after the bracket.
  EXPECT_EQ(layer.countLogs(stateLine + "."), 1u);
  switch (expected.kind) {
    case Expected::kNewState: {
      EXPECT_TRUE(applied);
      EXPECT_EQ(newState, expected.newState);
      EXPECT_EQ(call->getState(), expected.newState);
      ASSERT_EQ(layer.reports.size(), 1u);
      EXPECT_EQ(layer.reports[0].state, expected.newState);
      // For handle 0, state 1 and event 4 this gives "ganHandleCallState, hcall 0, state 7, event
      // 4".
      const std::string handled = "ganHandleCallState, hcall " + std::to_string(handle) + ", state " +
                                  std::to_string(expected.newState) + ", event " +
                                  std::to_string(expected.withEvent ? event : NO_EVENT);
      EXPECT_EQ(layer.countLogs(handled), 1u);
      // Timers ended by the move: everything on DISCONNECTED, set-up and
      // trying on CONNECTED, ringing when an incoming call moves on.
      size_t left = 4;
      // The new state is tested before the old one: an incoming call that disconnects must lose
      // all four timers, not just the ringing one. State 1 with event 0 goes to 2 and keeps three,
      // while state 0 with event 0 also goes to 2 but keeps all four.
      if (expected.newState == STK_DISCONNECTED) {
        left = 0;
      } else if (expected.newState == STK_CONNECTED) {
        left = 2;
      } else if (state == STK_INCOMING) {
        left = 3;
      }
      EXPECT_EQ(call->getTimerCount(), left);
      break;
    }
    case Expected::kIgnored:
    case Expected::kSilent:
    case Expected::kStateError:
      EXPECT_FALSE(applied);
      EXPECT_EQ(newState, -1);
      EXPECT_EQ(call->getState(), state);
      EXPECT_TRUE(layer.reports.empty());
      EXPECT_EQ(call->getTimerCount(), 4u);
      // Two lines for an ignored event, one otherwise. The search text has no closing dot here, so
      // both forms are counted.
      EXPECT_EQ(layer.countLogs(stateLine), expected.kind == Expected::kIgnored ? 2u : 1u);
      EXPECT_EQ(layer.countLogs("Call state error [" + ganStkCallStateText(state) + "]"),
                expected.kind == Expected::kStateError ? 1u : 0u);
      break;
  }
}

// States 0 to 8 (5 and 6 are outside the table) and events 0 to 23.
INSTANTIATE_TEST_SUITE_P(AllPairs, GanStackFsmTest,
                         ::testing::Combine(::testing::Range(0, 9), ::testing::Range(0, 24)));

TEST(GanStackFsm, UnknownHandleChangesNothing) {
  FsmCallLayer layer;
  GanStack stack;
  stack.init(&layer, "");
  int32_t newState = -1;
  // No call was created, so 42 cannot match; the call must return before it writes the new state.
  EXPECT_FALSE(stack.onGanStkCallEvent(42, SEND_OFFER, &newState, "STATE:200"));
  EXPECT_EQ(newState, -1);
  EXPECT_EQ(layer.countLogs("Exit, GanStack::onGanStkCallEvent,pCall is NULL at index: 42"), 1u);
}

TEST(GanStackFsm, TextForms) {
  EXPECT_EQ(ganStkCallStateText(STK_EARLY_MEDIA), "EARLY_MEDIA");
  EXPECT_EQ(ganStkCallStateText(5), "");
  EXPECT_EQ(ganStkCallEventText(SEND_BYE_CANCEL), "SEND_BYE_CANCEL");
  // Having no name does not mean having no effect: event 3 is in this list, yet the table lets it
  // move state 2 to 3.
  for (int32_t unnamed : {3, 7, 8, 18, 19, 20, 21}) {
    EXPECT_EQ(ganStkCallEventText(unnamed), "") << unnamed;
  }
}

// A stored message of the call, as the reason rule finds it.
struct Stored {
  int32_t method;  // -1: nothing stored; -2: bytes that do not parse
  GanSubType subType;
  const char* status;
};

// Builds a real message and serialises it, so the stack has to parse the stored bytes as it would
// for a live call. The two negative values are handled first because they are not methods that
// could be cast.
GanBuffer storedBytes(const Stored& stored) {
  if (stored.method == -1) return GanBuffer();
  if (stored.method == -2) return GanBuffer("\x0a\xff", 2);
  GanMsg msg(static_cast<GanMethod>(stored.method), stored.subType);
  msg.setStatusStr(stored.status);
  return msg.buildProtoMsg();
}

TEST(GanStackFsm, DisconnectReasonRule) {
  struct Case {
    const char* name;
    Stored sent;
    Stored received;
    int32_t event;
    const char* reason;
    const char* expected;
    const char* logLine;
  };
  // Shared by the rows below as the empty slot; storedBytes turns it into an empty buffer.
  const Stored none{-1, SUB_INVITE, ""};
  const Stored offer{OFFER, SUB_INVITE, ""};
  const Stored trying{NOTIFY, SUB_TRYING, "STATE:200"};
  // The same event can give different reasons depending on the stored message: with an offer a
  // cancel turns SIG:491 into SIG:487, but after a trying notification SIG:491 is kept. RECV_BYE
  // reads the received slot even when a sent message exists. SEND_BYE reads the sent slot, so an
  // offer in the received slot does not help and the missing message is traced.
  const std::vector<Case> cases = {
      {"no event keeps the reason", offer, none, NO_EVENT, "SIG:603", "SIG:603", nullptr},
      {"offer timed out", offer, none, TRANSACTION_TIMEOUT, "SIG:408", "SIG:408", nullptr},
      {"offer call timeout", offer, none, CALL_TIMEOUT, "STATE:200", "SIG:408", nullptr},
      {"offer cancelled", offer, none, SEND_BYE_CANCEL, "SIG:491", "SIG:487", nullptr},
      {"offer ended", offer, none, SEND_BYE, "SIG:497", "SIG:497", nullptr},
      {"answer status", none, {ANSWER, SUB_INVITE, "SIG:486"}, RECV_NON200_ANSWER, "STATE:200", "SIG:486", nullptr},
      {"bye status", none, {BYE, SUB_BYE, "SIG:480"}, RECV_BYE, "STATE:200", "SIG:480", nullptr},
      {"received bye takes the received message", trying, {BYE, SUB_BYE, "SIG:603"}, RECV_BYE, "x", "SIG:603",
       nullptr},
      {"trying then timeout", trying, none, TRANSACTION_TIMEOUT, "STATE:200", "SIG:408", nullptr},
      {"trying then cancel", trying, none, RECV_NEW_CALL_CANCEL, "STATE:200", "SIG:487", nullptr},
      {"trying then cancel 491", trying, none, RECV_NEW_CALL_CANCEL, "SIG:491", "SIG:491", nullptr},
      {"trying then joined", trying, none, JOIN_CONFERENCE, "STATE:200", "SIG:409", nullptr},
      {"trying then rejected", trying, none, SEND_NEW_CALL_REJECT, "SIG:480", "SIG:486", nullptr},
      {"notify status otherwise", {NOTIFY, SUB_INFO, "SIG:499"}, none, SEND_BYE, "STATE:200", "SIG:499", nullptr},
      {"ack keeps the reason", {ACK, SUB_INVITE, "SIG:1"}, none, SEND_BYE, "SIG:2", "SIG:2", "unknown method[4]"},
      {"nothing stored", none, offer, SEND_BYE, "SIG:2", "SIG:2", "pMsg is NULL!"},
      {"unparseable", {-2, SUB_INVITE, ""}, none, SEND_BYE, "SIG:2", "SIG:2", "ganMsgParse FAILED!!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FsmCallLayer layer;
    GanStack stack;
    stack.init(&layer, "");
    int32_t handle = -1;
    GanstkCall* call = stack.ganCallNew(0, handle);
    call->setState(STK_OFFERING);
    call->setMessageBuffer(storedBytes(c.sent), GanstkCall::kLastSent);
    call->setMessageBuffer(storedBytes(c.received), GanstkCall::kLastReceived);
    int32_t out = -1;
    // Goes past the transition table, so that pairs the table would not produce, such as a
    // disconnect with NO_EVENT, can be tried as well.
    stack.ganHandleCallState(handle, STK_DISCONNECTED, c.event, c.reason, &out);
    EXPECT_EQ(out, STK_DISCONNECTED);
    ASSERT_EQ(layer.reports.size(), 1u);
    EXPECT_EQ(layer.reports[0].reason, c.expected);
    if (c.logLine != nullptr) {
      EXPECT_EQ(layer.countLogs(c.logLine), 1u);
    }
  }
}

TEST(GanStackFsm, MuteAndPropertiesTexts) {
  EXPECT_EQ(ganStkMuteText({}), "");
  EXPECT_EQ(ganStkMuteText({Mute}), "mute");
  // ForceMute wins over Mute wherever it stands in the list, and events that have nothing to do
  // with muting are passed over.
  EXPECT_EQ(ganStkMuteText({Mute, AutoAnswer, ForceMute}), "forcemute");
  EXPECT_EQ(ganStkMuteText({ForceMute, Mute}), "forcemute");
  EXPECT_EQ(ganStkMuteText({ConfmgmtJson}), "");
  EXPECT_EQ(ganStkPropertiesText("", "", ""), "");
  // Only members with a value are written, and a quote inside a value is escaped so that the text
  // stays valid JSON.
  EXPECT_EQ(ganStkPropertiesText("", "a\"b", ""), R"({"confAuxProperties":"a\"b"})");
  EXPECT_EQ(ganStkPropertiesText("m", "", "p"), R"({"meetingMode":"m","mpvc":"p"})");
}

}  // namespace ganstackfsmtest
