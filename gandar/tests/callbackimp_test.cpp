// The stack callback object seen from the channel: a scripted peer sends
// new-call and add notifications, answers and byes as frames, and the host
// sees the calls announced, their states reported and the calls removed.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gandar/source/ConfigManager.h"
#include "gandar/source/GanCall.h"
#include "gandar/source/GanCallManager.h"
#include "gandar/source/GanCallParams.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/GanStackCallFsm.h"
#include "gandar/source/IGanCallBack.h"
#include "gandar/tests/ControllerFixture.h"
#include "gandar/tests/FakeCalls.h"
#include "gandar/tests/FakeHost.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/WorkQueue.h"
#include "testbed/signalling/ScriptedPeer.h"

namespace callbackimptest {

using Gandar::GanController;
using gandartest::FakeHost;
using gandartest::FakeHostEvent;

const char* const kAlice = "alice@vesk";

class CallBackImpTest : public gandartest::ControllerFixture {
 protected:
  void SetUp() override {
    ControllerFixture::SetUp();
    // Call indexes count up from here, so the first call a test announces gets 41. Without the
    // reset the expected index would depend on the tests run before.
    GanController::resetCallIndexForTest(40);
    controller->setConfigContent(std::string(R"({"uri":")") + kAlice + R"(","displayName":"Alice"})");
    controller->networkChanged("10.0.0.5");
    // Borrowed from the controller: the pointer has to be fetched again after each SetUp and must
    // not be used once the controller is reset.
    manager = controller->getCallManager();
  }

  testbed::NewCallNotice notice(const std::string& callId, const std::string& caller) const {
    testbed::NewCallNotice n;
    n.callId = callId;
    n.self = kAlice;
    n.caller = caller;
    n.callerNumber = "2002";
    n.callerName = "Carol";
    n.callerDeviceType = "SOFT";
    n.meetingId = "m-1";
    n.append = "app";
    n.gvc = "gvc-1";
    return n;
  }
  void deliver(const Gandar::GanMsg& msg) { testbed::deliver(*controller, msg); }

  Gandar::GanCallManager* manager = nullptr;
};

// The mode follows from the caller address first, then from the role: content alone gives 6, but
// the same role from an address at TEL gives 4. A party added to a call gets 0 even with the
// content role, and is announced by another event.
TEST_F(CallBackImpTest, IncomingCallModeTable) {
  struct Row {
    const char* name;
    std::string caller;
    std::string role;
    Gandar::GanSubType subType;
    const char* event;
    int32_t mode;
  } rows[] = {
      {"tel beats role", "carol@TEL", "content", Gandar::SUB_NEWCALL, "onCallIncoming", 4},
      {"content", "carol@vesk", "content", Gandar::SUB_NEWCALL, "onCallIncoming", 6},
      {"audio only", "carol@vesk", "audioOnly", Gandar::SUB_NEWCALL, "onCallIncoming", 1},
      {"no role", "carol@vesk", "", Gandar::SUB_NEWCALL, "onCallIncoming", 0},
      {"added party", "carol@vesk", "content", Gandar::SUB_ADD, "onCallAdding", 0},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh stack: it turns a second ringing call away as busy.
    SetUp();
    // Whatever the host recorded up to now goes, so the one announcement required below can come
    // from this row's notification alone.
    host.events.clear();
    testbed::NewCallNotice note = notice("srv-" + std::to_string(++n), row.caller);
    note.role = row.role;
    note.subType = row.subType;
    note.autoAnswer = true;
    deliver(*testbed::newCallNotify(note));

    const std::vector<FakeHostEvent> announced = host.named(row.event);
    ASSERT_EQ(announced.size(), 1u);
    const int32_t index = announced[0].callIndex;
    EXPECT_EQ(index, 41);
    std::vector<std::string> expected{kAlice, row.caller, "2002", "Carol", std::to_string(row.mode), "app"};
    // An added party's announcement carries one argument more, the `gvc` value right after
    // `append`: the content row expects 6, app, SOFT at this place, the added party 0, app, gvc-1,
    // SOFT.
    if (row.subType == Gandar::SUB_ADD) expected.push_back("gvc-1");
    expected.insert(expected.end(), {"SOFT", "1", "0", ""});
    // The last argument is cut off before comparing, so its value is not checked here.
    EXPECT_EQ(std::vector<std::string>(announced[0].args.begin(), announced[0].args.end() - 1), expected);

    auto* call = dynamic_cast<Gandar::GanCall*>(manager->getCallByIndex(index));
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->getCallMode(), row.mode);
    EXPECT_EQ(call->getDirection(), 1);
    EXPECT_EQ(call->getRemoteUri(), row.caller);
    EXPECT_EQ(manager->getCallByHandle(call->getStackCallHandle()), call);
    EXPECT_EQ(manager->getCallCount(), 1u);
  }
}

// An older call is ended for a new one from the same peer if that peer is its sole party. With one
// roster entry it gets STATE:200; with a second party in the roster it goes on beside the new
// call.
TEST_F(CallBackImpTest, SamePeerReplacesItsOnePartyCall) {
  for (int32_t users : {1, 2}) {
    SCOPED_TRACE(users);
    SetUp();
    host.events.clear();
    auto older = std::make_unique<gandartest::RecordingCall>(7, Gandar::CALL_STATE_CONNECTED, 30);
    std::map<std::string, std::string> roster{{"carol@vesk", "SOFT"}};
    if (users == 2) roster["dave@vesk"] = "HARD";
    older->updateRoster(roster);
    const std::vector<std::string>* ended = &older->endReasons;
    manager->addCall(std::move(older));

    deliver(*testbed::newCallNotify(notice("srv-same", "carol@vesk")));
    EXPECT_EQ(*ended, users == 1 ? std::vector<std::string>{"STATE:200"} : std::vector<std::string>{});
    EXPECT_EQ(host.named("onCallIncoming").size(), 1u);
    // Two in both cases: the recording call notes that it was ended but does not leave the table.
    EXPECT_EQ(manager->getCallCount(), 2u);
  }
}

TEST_F(CallBackImpTest, ReportsForUnknownHandlesAreDropped) {
  Gandar::IGanCallBack* callback = Gandar::getStackCallback();
  ASSERT_NE(callback, nullptr);
  callback->onGanStkCallStateChanged(99, Gandar::STK_CONNECTED, "STATE:200", nullptr, "m", "c", "mute", "vc", "{}");
  Gandar::GanMsg msg(Gandar::NOTIFY, Gandar::SUB_INFO);
  EXPECT_FALSE(callback->onGanStkNotCallMsgCallBack(99, &msg));
  EXPECT_FALSE(callback->onGanStkNotCallEventCallBack(99, 1, &msg));
  int32_t code = 0;
  EXPECT_FALSE(callback->onGanStkCheckMsgCanExecuted(99, &msg, code));
  EXPECT_FALSE(callback->onGanStkNotCallMsgCallBack(99, nullptr));
  // Nothing was cleared before, so this also requires that SetUp itself leaves no event at the
  // host.
  EXPECT_TRUE(host.events.empty());
}

TEST_F(CallBackImpTest, RecordingAnswersAreMarkedAsTransfer) {
  Gandar::IGanCallBack* callback = Gandar::getStackCallback();
  // Method and subtype have to fit together: an offer with SUB_START_RECORD and an answer with
  // SUB_INVITE each meet one half of the condition, and their action stays empty.
  for (auto [method, subType, transfer] : {std::make_tuple(Gandar::ANSWER, Gandar::SUB_START_RECORD, true),
                                           std::make_tuple(Gandar::ANSWER, Gandar::SUB_STOP_RECORD, true),
                                           std::make_tuple(Gandar::OFFER, Gandar::SUB_START_RECORD, false),
                                           std::make_tuple(Gandar::ANSWER, Gandar::SUB_INVITE, false)}) {
    Gandar::GanMsg msg(method, subType);
    callback->onSetSignalProperty(&msg);
    EXPECT_EQ(msg.getAction(), transfer ? "transfer" : "");
  }
}

TEST_F(CallBackImpTest, PlacedCallRunsToItsOwnRemoval) {
  KZPLAT::WorkQueue queue("callbackimp_call");
  queue.start(1);
  gandartest::OnQueue onQueue(queue);
  std::string callId;
  std::unique_ptr<testbed::SignalPeer> bob;
  // The controller is handed the queue and used from a task on it, so the destruction caused by
  // the bye waits until this task is over.
  onQueue([&] {
    controller->setWorkQueue(&queue);
    Gandar::MakeCallParams params;
    params.callIndex = 7;
    params.calleeUri = "13800138000@TEL";
    params.reportText = "report-7";
    callId = controller->callMake(params, "");
    // A fatal assertion leaves just this lambda; the second task below still runs.
    ASSERT_FALSE(callId.empty());
    // The callee goes out in the form the server resolves.
    ASSERT_EQ(host.frames.size(), 1u);
    std::unique_ptr<Gandar::GanMsg> offer = testbed::messageOf(host.frames[0].bytes);
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(offer->getMethod(), Gandar::OFFER);
    EXPECT_EQ(offer->getTo().uri, "+86-13800138000@TEL");
    EXPECT_EQ(offer->getCallId(), callId);

    // The peer has to speak as the address the offer went to, with the prefix, and under the
    // offer's call id; the dialled form would not match the placed call.
    bob = std::make_unique<testbed::SignalPeer>(callId, "+86-13800138000@TEL", kAlice);
    deliver(*bob->answer("STATE:200", "192.0.2.8"));
    EXPECT_EQ(manager->getCallState(7), Gandar::CALL_STATE_CONNECTED);
    deliver(*bob->bye("STATE:200"));
  });
  onQueue([&] {
    // Removed by its own queued destruction.
    EXPECT_EQ(manager->getCallCount(), 0u);
    std::vector<std::string> states;
    for (const FakeHostEvent& event : host.named("onCallStateUpdated")) {
      EXPECT_EQ(event.callIndex, 7);
      states.push_back(event.args[0]);
    }
    // Further states may be reported in between; the test fixes that 4 occurs and that 5, the
    // value for CALL_STATE_DISCONNECTED, comes last.
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), "5");
    EXPECT_NE(std::find(states.begin(), states.end(), "4"), states.end());
    // Done on the queue and before it stops, because the controller was given a pointer to this
    // local queue.
    controller.reset();
  });
  queue.stop();
}

TEST_F(CallBackImpTest, AnsweringDialsTheIncomingCall) {
  deliver(*testbed::newCallNotify(notice("srv-answer", "carol@vesk")));
  const std::vector<FakeHostEvent> announced = host.named("onCallIncoming");
  ASSERT_EQ(announced.size(), 1u);
  // Frames sent on the arrival of the call go, so the last frame below belongs to the answer.
  host.frames.clear();
  Gandar::AnswerCallParams answer;
  answer.callIndex = announced[0].callIndex;
  answer.calleeUri = "carol@vesk";
  // The incoming call runs under the stack call's own id.
  const Gandar::GanBasicCall* call = manager->getCallByIndex(answer.callIndex);
  ASSERT_NE(call, nullptr);
  const std::string callId = manager->getGanStack()->getCallId(call->getStackCallHandle());
  EXPECT_EQ(controller->callMakeAnswer(answer, ""), callId);
  // Answering works on the announced call and adds none of its own.
  EXPECT_EQ(manager->getCallCount(), 1u);
  ASSERT_FALSE(host.frames.empty());
  std::unique_ptr<Gandar::GanMsg> sent = testbed::messageOf(host.frames.back().bytes);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->getCallId(), callId);
  EXPECT_TRUE(host.named("onExceptionReport").empty());
}

}  // namespace callbackimptest
