// The reconnection handler of a call and the shared table-driven machine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gandar/source/GanMsg.h"
#include "gandar/source/ReConnectHandler.h"
#include "gandar/source/Sdp.h"
#include "gandar/source/StateMachine.h"
#include "gandar/tests/FakeCalls.h"

namespace {

using namespace Gandar;

// One call of reportReconnState, reduced to plain flags. The equality operator lets a test compare
// whole vectors, which checks the number and order of reports too.
struct Report {
  bool success;
  bool recovering;
  bool withSdp;
  bool operator==(const Report& other) const {
    return success == other.success && recovering == other.recovering && withSdp == other.withSdp;
  }
};

// Records what the handler asks of its call.
template <class Base>
class ReconnectCall : public Base {
 public:
  using Base::Base;
  void reportReconnState(bool isSucc, bool isResetMedia, const Sdp* remoteSdp) override {
    // Notes just whether an SDP was passed, so no pointer is kept after the callback returns.
    reports.push_back({isSucc, isResetMedia, remoteSdp != nullptr});
  }
  void serverForceReNegotiation() override { ++renegotiations; }
  std::vector<Report> reports;
  int renegotiations = 0;
};

// Adds a reMonitor counter to the shared recorder, which the surveillance variant does without.
class ConferenceCall : public ReconnectCall<gandartest::RecordingCall> {
 public:
  ConferenceCall() : ReconnectCall(3, 4) {}
  void reMonitor() override { ++remonitors; }
  int remonitors = 0;
};

using SurveillanceCall = ReconnectCall<gandartest::RecordingSurCall>;

GanMsg message(GanMethod method, const std::string& status = "STATE:200", bool withSdp = false) {
  GanMsg msg(method, SUB_REINVITE);
  msg.setStatusStr(status);
  // An SDP is attached on request only, and that decides the withSdp flag of a later report.
  if (withSdp) {
    SdpInfo info;
    info.connection = "10.0.0.9";
    Sdp sdp;
    sdp.setFrom(info);
    msg.setSdp(sdp);
  }
  return msg;
}

TEST(ReConnectHandlerTest, MessagesAndEventsDriveTheTable) {
  enum Input { Msg, Event };
  struct Step {
    Input input;
    GanMethod method;
    std::string status;  // message status text
    int32_t event;       // stack event
    bool result;
    // State expected after the step: 0 when idle, 2 while an offer is open.
    int32_t state;
  };
  struct Case {
    const char* name;
    bool recovering;
    std::vector<Step> steps;
    std::vector<Report> reports;
    int remonitors;
    int renegotiations;
  };
  // In the first row OFFER moves 0 to 2, then ANSWER returns to 0 and reports success. The counts
  // show that reMonitor follows the arrival of an ANSWER, not its success: it is 1 for a refused
  // answer and for one that arrives while idle. NOTIFY asks for renegotiation, yet returns false
  // and leaves the state at 0.
  const std::vector<Case> cases = {
      {"accepted", true,
       {{Msg, OFFER, "STATE:200", 0, true, 2}, {Msg, ANSWER, "STATE:200", 0, true, 0}},
       {{true, true, true}}, 1, 0},
      {"refused keeps the recovering flag in the report", true,
       {{Msg, OFFER, "STATE:200", 0, true, 2}, {Msg, ANSWER, "SIG:403", 0, true, 0}},
       {{false, true, true}}, 1, 0},
      {"offer timed out", false,
       {{Msg, OFFER, "STATE:200", 0, true, 2}, {Event, OFFER, "", 17, true, 0}},
       {{false, false, false}}, 0, 0},
      {"answer while idle", false, {{Msg, ANSWER, "STATE:200", 0, false, 0}}, {}, 1, 0},
      {"notify renegotiates and fails", false, {{Msg, NOTIFY, "STATE:200", 0, false, 0}}, {}, 0, 1},
      {"any event on an idle offer reports failure", false, {{Event, OFFER, "", 5, true, 0}},
       {{false, false, false}}, 0, 0},
      {"bye is not handled", false, {{Msg, BYE, "STATE:200", 0, false, 0}}, {}, 0, 0},
      {"a second offer while offering", false,
       {{Msg, OFFER, "STATE:200", 0, true, 2}, {Msg, OFFER, "STATE:200", 0, false, 2}}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConferenceCall call;
    ReConnectHandler& handler = *call.getReConnectHandler();
    // Must come before the steps, because the report copies this flag and then clears it.
    if (c.recovering) handler.setRecovering();
    for (const Step& step : c.steps) {
      // The SDP goes with ANSWER steps alone. A timeout carries the OFFER message, so its report
      // has withSdp false.
      GanMsg msg = message(step.method, step.status, step.method == ANSWER);
      const bool result = step.input == Msg ? handler.handleMsg(&msg) : handler.handleEvent(step.event, &msg);
      EXPECT_EQ(result, step.result);
      EXPECT_EQ(handler.getState(), step.state);
    }
    EXPECT_EQ(call.reports, c.reports);
    EXPECT_EQ(call.remonitors, c.remonitors);
    EXPECT_EQ(call.renegotiations, c.renegotiations);
    // A report ends the attempt: the flag is cleared with it.
    if (!c.reports.empty()) {
      EXPECT_FALSE(handler.isRecovering());
    }
  }
}

TEST(ReConnectHandlerTest, SurveillanceCallAndMissingMessages) {
  SurveillanceCall call(1, 4);
  ReConnectHandler& handler = *call.getReConnectHandler();
  // A null message is answered with false for both entry points.
  EXPECT_FALSE(handler.handleMsg(nullptr));
  EXPECT_FALSE(handler.handleEvent(17, nullptr));
  GanMsg offer = message(OFFER);
  GanMsg answer = message(ANSWER, "STATE:200", true);
  EXPECT_TRUE(handler.handleMsg(&offer));
  EXPECT_TRUE(handler.handleMsg(&answer));
  // The middle flag is false because nothing has marked this call as recovering yet.
  EXPECT_EQ(call.reports, (std::vector<Report>{{true, false, true}}));

  // A recovery on a new address marks the next report.
  call.recovery("10.9.9.9");
  EXPECT_TRUE(handler.isRecovering());
  // resetState leaves the recovering flag alone, while reset clears it as well.
  handler.resetState();
  EXPECT_TRUE(handler.isRecovering());
  handler.reset();
  EXPECT_FALSE(handler.isRecovering());
}

TEST(StateMachineTest, FirstMatchingRowForEachKeyCount) {
  // The from and to states sit directly after the keys, so their columns depend on the number of
  // keys. With four keys they are columns five and six; with two, as in {7, 0, 0, 9}, they are
  // columns three and four.
  const StateMachine::Row table[] = {
      {1, 2, 3, 4, 0, 5},  // four keys, from 0
      {1, 2, 3, 4, 5, 6},
      {7, 0, 0, 9, 0, 0},  // two keys, from 0
      {7, 0, 0, 8, 0, 0},  // shadowed by the row above
  };
  StateMachine fsm;
  fsm.load(table);
  EXPECT_EQ(fsm.getState(), 0);
  EXPECT_TRUE(fsm.step({1, 2, 3, 4}));
  EXPECT_EQ(fsm.getState(), 5);
  // The same keys now match the second row, since the state is 5. A third try finds no row
  // starting from 6, returns false and leaves the state as it is.
  EXPECT_TRUE(fsm.step({1, 2, 3, 4}));
  EXPECT_EQ(fsm.getState(), 6);
  EXPECT_FALSE(fsm.step({1, 2, 3, 4}));
  EXPECT_EQ(fsm.getState(), 6);

  fsm.setState(0);
  EXPECT_TRUE(fsm.step({7, 0}));
  // Both two-key rows fit, and the earlier one wins: 9, not 8.
  EXPECT_EQ(fsm.getState(), 9);
  // Five keys plus two states would need seven columns, and a row has six.
  EXPECT_FALSE(fsm.step({1, 2, 3, 4, 5}));
  fsm.load(table);
  EXPECT_EQ(fsm.getState(), 0);
  // Loading again replaces the rows instead of appending, so there are 4 and not 8, and the state
  // went from 9 back to 0.
  EXPECT_EQ(fsm.rows().size(), 4u);
}

}  // namespace
