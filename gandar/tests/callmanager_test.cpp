// The call manager: the one-call rule, placing, answering, merging and
// dropping calls, bulk ending, the content-call rule, and its teardown with
// destructions still queued.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gandar/source/ConfigManager.h"
#include "gandar/source/Conference.h"
#include "gandar/source/GanCallManager.h"
#include "gandar/source/GanCallParams.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "gandar/tests/ControllerFixture.h"
#include "gandar/tests/FakeCalls.h"
#include "gandar/tests/FakeHost.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/WorkQueue.h"

namespace callmanagertest {

using Gandar::GanCallManager;
using Gandar::GanController;
using gandartest::FakeHost;
using gandartest::RecordingCall;
using gandartest::RecordingSurCall;
using Reasons = std::vector<std::string>;

constexpr int32_t kIdle = Gandar::CALL_STATE_IDLE;
constexpr int32_t kProcessing = Gandar::CALL_STATE_PROCESSING;
constexpr int32_t kOffering = Gandar::CALL_STATE_OFFERING;
constexpr int32_t kConnected = Gandar::CALL_STATE_CONNECTED;
constexpr int32_t kDisconnected = Gandar::CALL_STATE_DISCONNECTED;
constexpr int32_t kIncoming = Gandar::CALL_STATE_INCOMING;

// One call of a scenario table.
struct TableCall {
  // Chooses the recording class: true makes a RecordingSurCall, for which `direction` is not used.
  bool surveillance;
  int32_t index;
  // 0 for a call placed from here, 1 for one that came in.
  int32_t direction;
  int32_t state;
};
constexpr TableCall connected(int32_t index) { return {false, index, 0, kConnected}; }
constexpr TableCall outgoingOffering(int32_t index) { return {false, index, 0, kOffering}; }
constexpr TableCall incomingRinging(int32_t index) { return {false, index, 1, kIncoming}; }
// Incoming and no longer ringing: the one-call rule counts this as established, while
// incomingRinging calls are left alone by it.
constexpr TableCall incomingProcessing(int32_t index) { return {false, index, 1, kProcessing}; }
constexpr TableCall watching(int32_t index) { return {true, index, 0, kConnected}; }

class CallManagerTest : public gandartest::ControllerFixture {
 protected:
  // The table tests call this again for each row. It does not empty `ended`, so they do that
  // themselves before the old pointers could be read.
  void SetUp() override {
    ControllerFixture::SetUp();
    manager = controller->getCallManager();
  }

  void allowMultipleCalls() { controller->setConfigContent(R"({"supportMultipleCall":true})"); }

  // Adds the calls; their ending is recorded in `ended`, one list per call.
  void addCalls(const std::vector<TableCall>& calls) {
    for (const TableCall& entry : calls) {
      if (entry.surveillance) {
        // The list's address is taken while the call is still held here; after the move the
        // manager owns the call, and the address holds until the call is deleted.
        auto call = std::make_unique<RecordingSurCall>(entry.index, entry.state);
        surEnded.push_back(&call->endReasons);
        ended.push_back(&call->endReasons);
        manager->addCall(std::move(call));
      } else {
        // The remote address is built from the index: call 3 has peer3 as its party, the name the
        // merge test looks for.
        auto call = std::make_unique<RecordingCall>(entry.index, entry.state, -1, entry.direction,
                                                    "peer" + std::to_string(entry.index) + "@vesk");
        ended.push_back(&call->endReasons);
        manager->addCall(std::move(call));
      }
    }
  }
  // Copies the lists as they stand now, in the order the calls were added. The recording calls
  // must still exist, so this has to be read before they are destroyed.
  std::vector<Reasons> endings() const {
    std::vector<Reasons> out;
    for (const Reasons* reasons : ended) out.push_back(*reasons);
    return out;
  }
  RecordingCall* call(int32_t index) const { return dynamic_cast<RecordingCall*>(manager->getCallByIndex(index)); }

  GanCallManager* manager = nullptr;
  std::vector<const Reasons*> ended;
  std::vector<const Reasons*> surEnded;
};

// ---------------------------------------------------------------------------
// The one-call rule

TEST_F(CallManagerTest, CheckCallBehaviorTable) {
  const Reasons none;
  const Reasons normal{"STATE:200"};
  struct Row {
    const char* name;
    bool multipleCalls;
    bool endExistingCall;
    std::vector<TableCall> calls;
    // 0 lets the new call go ahead, 2 means an established call was kept and the new one must not
    // be placed.
    int32_t result;
    // Calls are examined in order until an established one decides. With an offering call 1 and a
    // connected call 2, call 1 is cancelled before call 2 gives the result 2; with the two
    // swapped, call 1 decides at once and the offering call stays. When replacing is allowed, the
    // first established call ends and a second connected one is not touched.
    std::vector<Reasons> endings;
  } rows[] = {
      {"empty table", false, true, {}, 0, {}},
      {"several calls allowed", true, true, {connected(1), outgoingOffering(2)}, 0, {none, none}},
      {"established call replaced", false, true, {outgoingOffering(1), connected(2)}, 0, {normal, normal}},
      {"established call kept, pending one cancelled first", false, false, {outgoingOffering(1), connected(2)}, 2,
       {normal, none}},
      {"established call kept, later calls not examined", false, false, {connected(1), outgoingOffering(2)}, 2,
       {none, none}},
      {"only the first established call ends", false, true, {connected(1), connected(2)}, 0, {normal, none}},
      {"ringing calls are never touched", false, true, {incomingRinging(1), incomingRinging(2)}, 0, {none, none}},
      {"answered incoming call is established", false, true, {incomingProcessing(1)}, 0, {normal}},
      {"answered incoming call is kept", false, false, {incomingProcessing(1)}, 2, {none}},
      {"watch ends like a call", false, true, {watching(1)}, 0, {normal}},
      {"the new call's own index is skipped", false, true, {connected(9)}, 0, {none}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    // Must go before the new calls are added: the pointers in it belong to the previous row's
    // calls.
    ended.clear();
    if (row.multipleCalls) allowMultipleCalls();
    addCalls(row.calls);
    // 9 is the index of the call about to be made. A call already under that index is passed over,
    // as the last row shows.
    EXPECT_EQ(manager->checkCallBehavior(row.endExistingCall, 9), row.result);
    EXPECT_EQ(endings(), row.endings);
  }
}

// ---------------------------------------------------------------------------
// Placing

Gandar::MakeCallParams makeParams(int32_t index, const std::string& callee, bool endExisting = true) {
  Gandar::MakeCallParams params;
  params.callIndex = index;
  params.calleeUri = callee;
  params.endExistingCall = endExisting;
  return params;
}

// Three refusals against the same two calls, in the order in which placing gets further: the dial
// string, the index, the dial itself. The recorded endings keep growing, so the later expectation
// includes what the earlier attempts did.
TEST_F(CallManagerTest, PlacingRefusals) {
  addCalls({incomingRinging(5), watching(6)});
  std::string callId = "untouched";

  // A bad dial string creates nothing and ends nothing.
  EXPECT_EQ(manager->processCallMake(controller->getUserInfo(), callId, makeParams(7, "ab"), ""), "SIG:4457");
  EXPECT_EQ(manager->getCallCount(), 2u);
  EXPECT_EQ(endings(), (std::vector<Reasons>{{}, {}}));

  // A call index in use. The watch was ended first, as every watch is, and
  // once more by the one-call rule: it stays in the table until it removes
  // itself.
  KZPLAT::LogCapture log;
  EXPECT_EQ(manager->processCallMake(controller->getUserInfo(), callId, makeParams(5, "bob@SOFT"), ""), "SIG:4453");
  EXPECT_TRUE(log.contains("having been in the call with callee bob@SOFT"));
  EXPECT_EQ(manager->getCallCount(), 2u);
  EXPECT_EQ(endings(), (std::vector<Reasons>{{}, {"STATE:200", "STATE:200"}}));

  // Without a stack the dial yields no call id: the new call goes at once.
  EXPECT_EQ(manager->processCallMake(controller->getUserInfo(), callId, makeParams(8, "bob@SOFT"), ""), "SIG:4458");
  EXPECT_EQ(callId, "");
  EXPECT_EQ(manager->getCallCount(), 2u);
  EXPECT_EQ(manager->getCallByIndex(8), nullptr);
}

TEST_F(CallManagerTest, PlacingIsSkippedWhileACallIsKept) {
  addCalls({connected(1)});
  std::string callId;
  // The one-call rule returns 2 here, and placing stops with the success code. A caller can tell
  // that nothing was placed by the empty call id.
  EXPECT_EQ(manager->processCallMake(controller->getUserInfo(), callId, makeParams(2, "bob@SOFT", false), ""),
            "STATE:200");
  EXPECT_EQ(manager->getCallCount(), 1u);
  EXPECT_EQ(callId, "");
  EXPECT_EQ(endings(), (std::vector<Reasons>{{}}));
}

// ---------------------------------------------------------------------------
// Answering

Gandar::AnswerCallParams answerParams(int32_t index) {
  Gandar::AnswerCallParams params;
  params.callIndex = index;
  // Differs from the remote address of the calls in the table, which shows in the merge test: the
  // conferee added there is the call's own peer.
  params.calleeUri = "carol@vesk";
  return params;
}

TEST_F(CallManagerTest, AnsweringRefusals) {
  std::string callId;
  EXPECT_EQ(manager->processCallMakeAnswer(controller->getUserInfo(), callId, answerParams(3), ""), "SIG:4454");
  addCalls({watching(3)});
  allowMultipleCalls();
  // The index is now in use, but by a watch, which cannot be answered: the code changes from
  // SIG:4454 to SIG:4457, and the watch is not ended.
  EXPECT_EQ(manager->processCallMakeAnswer(controller->getUserInfo(), callId, answerParams(3), ""), "SIG:4457");
  EXPECT_EQ(endings(), (std::vector<Reasons>{{}}));
}

TEST_F(CallManagerTest, AnsweringWhileConnectedMergesIntoTheLastConnectedCall) {
  // Comes first because the stack that the calls are put on below comes with the local address.
  controller->networkChanged("10.0.0.5");
  addCalls({connected(1), connected(2), incomingRinging(3)});
  for (int32_t index : {1, 2, 3}) call(index)->on(manager->getGanStack());

  std::string callId;
  KZPLAT::LogCapture log;
  EXPECT_EQ(manager->processCallMakeAnswer(controller->getUserInfo(), callId, answerParams(3), ""), "STATE:200");
  EXPECT_TRUE(log.contains("merge incoming call"));
  // With calls 1 and 2 both connected, the later one takes the ringing call's peer.
  EXPECT_FALSE(call(1)->getConference()->hasConferee("peer3@vesk"));
  EXPECT_TRUE(call(2)->getConference()->hasConferee("peer3@vesk"));
  // Merged, not dialled, and nothing ended.
  EXPECT_EQ(callId, "");
  EXPECT_TRUE(host.frames.empty());
  EXPECT_EQ(endings(), (std::vector<Reasons>{{}, {}, {}}));
}

TEST_F(CallManagerTest, MergeWithoutAConferenceCallIsIgnored) {
  // A connected watch is enough to turn answering into a merge, but it has no conference to merge
  // into. The request is logged and dropped, still with STATE:200.
  addCalls({watching(1), incomingRinging(3)});
  std::string callId;
  KZPLAT::LogCapture log;
  EXPECT_EQ(manager->processCallMakeAnswer(controller->getUserInfo(), callId, answerParams(3), ""), "STATE:200");
  EXPECT_TRUE(log.contains("GanCall has been not exist, ignore this request! pBaseGanCall"));
}

// ---------------------------------------------------------------------------
// Dropping

TEST_F(CallManagerTest, CallDropTable) {
  struct Row {
    const char* name;
    bool multipleCalls;
    std::vector<TableCall> calls;
    int32_t drop;
    // An index without a call is handled by what else is there. If several calls are allowed,
    // nothing happens. Otherwise a single call is taken to be the one meant and ends with
    // STATE:200, not with the reason passed in. With no call or two, none can be singled out, and
    // the host is told that the unknown index is disconnected.
    std::vector<Reasons> endings;
    bool reportedDisconnected;
  } rows[] = {
      {"present", false, {connected(1), connected(2)}, 2, {{}, {"SIG:487"}}, false},
      {"absent, several calls allowed", true, {connected(1)}, 9, {{}}, false},
      {"absent, the only call ends", false, {connected(1)}, 9, {{"STATE:200"}}, false},
      {"absent, no call", false, {}, 9, {}, true},
      {"absent, two calls", false, {connected(1), connected(2)}, 9, {{}, {}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    ended.clear();
    host.events.clear();
    controller->networkChanged("10.0.0.5");
    if (row.multipleCalls) allowMultipleCalls();
    addCalls(row.calls);
    controller->callDrop(row.drop, "", "SIG:487");
    EXPECT_EQ(endings(), row.endings);
    const std::vector<gandartest::FakeHostEvent> reports = host.named("onCallStateUpdated");
    ASSERT_EQ(reports.size(), row.reportedDisconnected ? 1u : 0u);
    if (row.reportedDisconnected) {
      EXPECT_EQ(reports[0].callIndex, row.drop);
      EXPECT_EQ(reports[0].args[0], "5");
    }
  }
}

TEST_F(CallManagerTest, AddingCalleesChecksEveryDialStringFirst) {
  addCalls({connected(1)});
  // The map is sorted by key, so the good bob entry comes before the bad x. The refusal must still
  // come before the conference is entered, or bob could be added although the request as a whole
  // is refused.
  const std::map<std::string, std::vector<std::string>> callees{{"bob@SOFT", {}}, {"x", {}}, {"dave@SOFT", {"d"}}};
  KZPLAT::LogCapture log;
  EXPECT_EQ(manager->addOtherCallee(1, "ae", callees, "type"), "SIG:4457");
  // Has to stand before the successful request: the capture keeps earlier lines, and that request
  // writes this one.
  EXPECT_FALSE(log.contains("Enter, Gandar::Conference::addOtherCallee"));
  EXPECT_EQ(manager->addOtherCallee(1, "ae", {{"bob@SOFT", {}}}, "type"), "STATE:200");
  EXPECT_TRUE(log.contains("Enter, Gandar::Conference::addOtherCallee"));
  // The same list with the bad entry now gives STATE:200, so the call is looked up before the dial
  // strings are checked.
  EXPECT_EQ(manager->addOtherCallee(4, "ae", callees, "type"), "STATE:200");
  EXPECT_TRUE(log.contains("GanCall has been not exist, ignore this request!"));
}

// ---------------------------------------------------------------------------
// Bulk ending and the content-call rule

TEST_F(CallManagerTest, EndSpecifyTypeCallsTable) {
  struct Row {
    // 0 ends the conference calls, a ringing one included, and 1 ends the watches. The other
    // values tried end nothing and are logged.
    int32_t type;
    std::vector<Reasons> endings;
  } rows[] = {
      {0, {{"STATE:200"}, {}, {"STATE:200"}}},
      {1, {{}, {"STATE:200"}, {}}},
      {2, {{}, {}, {}}},
      {-1, {{}, {}, {}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    SetUp();
    ended.clear();
    addCalls({connected(1), watching(2), incomingRinging(3)});
    KZPLAT::LogCapture log;
    manager->endSpecifyTypeCalls(row.type);
    EXPECT_EQ(endings(), row.endings);
    EXPECT_EQ(log.contains("not support callType:"), row.type < 0 || row.type > 1);
  }
}

TEST_F(CallManagerTest, DisconnectedMainCallEndsRingingContentCalls) {
  addCalls({connected(1), incomingRinging(2), incomingRinging(3), incomingRinging(4)});
  // Mode 6 is the one an incoming call gets for the content role. Calls 2 and 4 have it; call 3
  // rings as well but must survive, which shows that ringing is not enough.
  call(2)->mode(6);
  call(3)->mode(0);
  call(4)->mode(6);
  RecordingCall* main = call(1);

  // Not a drop from connected: nothing ends.
  main->state(kDisconnected, kOffering);
  manager->onCallStateChanged(main, Gandar::CALL_STATE_DISCONNECTED, "SIG:487", "m", "r", "l", "rem", "vc", "mute",
                              "{}");
  EXPECT_EQ(endings(), (std::vector<Reasons>{{}, {}, {}, {}}));

  main->state(kDisconnected, kConnected);
  manager->onCallStateChanged(main, Gandar::CALL_STATE_DISCONNECTED, "STATE:200", "m", "r", "l", "rem", "vc", "mute",
                              "{}");
  EXPECT_EQ(endings(), (std::vector<Reasons>{{}, {"SIG:486"}, {}, {"SIG:486"}}));
  // Both reports reach the host unchanged, the report text left out.
  const std::vector<gandartest::FakeHostEvent> reports = host.named("onCallStateUpdated");
  // Both changes are reported, the one that ended nothing included. The ended content calls add no
  // report of their own, as they just record the ending.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].callIndex, 1);
  EXPECT_EQ(reports[1].args, (std::vector<std::string>{"5", "STATE:200", "m", "l", "rem", "vc", "mute", "{}"}));
}

// ---------------------------------------------------------------------------
// Forwarding

TEST_F(CallManagerTest, FeatureRequestsReachOnlyConferenceCalls) {
  using Op = std::function<void(GanCallManager&, int32_t)>;
  struct Row {
    const char* name;  // the operation that receives the request
    Op op;
    // Whether the operation logs a request that finds no conference call. The loop below sends two
    // such requests and expects the line once in total.
    bool warnsWhenMissing;
    // The line that shows the call was reached, and how often it appears;
    // by default "Enter, Gandar::<name>" once.
    const char* reachedLine = nullptr;
    size_t lines = 1;
  } rows[] = {
      {"GanCall::recordStart", [](GanCallManager& m, int32_t i) { m.recordCtrlStart(i, "r", true); }, false},
      {"GanCall::recordStop", [](GanCallManager& m, int32_t i) { m.recordCtrlStop(i, "r"); }, false},
      {"GanCall::recordOperate", [](GanCallManager& m, int32_t i) { m.recordCtrlOperate(i, "r", "pause"); }, false},
      {"GanCall::liveStart", [](GanCallManager& m, int32_t i) { m.liveCtrlStart(i, "live-1"); }, false},
      {"GanCall::liveStop", [](GanCallManager& m, int32_t i) { m.liveCtrlStop(i); }, false},
      {"GanCall::terminateRecord", [](GanCallManager& m, int32_t i) { m.terminateRecord(i, "r", true); }, false},
      {"GanCall::recordCheckResult", [](GanCallManager& m, int32_t i) { m.checkRecord(i, "r", "SIG:403"); }, false},
      {"GanCall::callModeChange", [](GanCallManager& m, int32_t i) { m.callModeChanged(i, 1, false, true); }, false},
      {"GanCall::whiteboardStart", [](GanCallManager& m, int32_t i) { m.whiteboardStart(i); }, false},
      {"GanCall::whiteboardStop", [](GanCallManager& m, int32_t i) { m.whiteboardStop(i); }, false},
      // Content live writes a second entry line once the manager has run.
      {"GanCall::contentliveStart", [](GanCallManager& m, int32_t i) { m.contentliveStart(i, 1, true); }, false,
       nullptr, 2},
      {"GanCall::contentliveStop", [](GanCallManager& m, int32_t i) { m.contentliveStop(i, 1); }, false, nullptr, 2},
      {"GanCall::annotationStart", [](GanCallManager& m, int32_t i) { m.annotationStart(i); }, false},
      {"GanCall::annotationStop", [](GanCallManager& m, int32_t i) { m.annotationStop(i); }, false},
      {"GanBasicCall::muteMedias", [](GanCallManager& m, int32_t i) { m.mute(i, 0, true, 1, true); }, false},
      {"GanCall::noMediaFlowProcess", [](GanCallManager& m, int32_t i) { m.noMediaFlowTimeout(i, 1, false); }, false},
      {"GanCall::changeMediaServer", [](GanCallManager& m, int32_t i) { m.changeMediaServer(i, "10.1.1.1"); }, false},
      {"GanCall::startMonitor", [](GanCallManager& m, int32_t i) { m.startMonitor(i, {"u"}); }, false},
      {"GanCall::stopMonitor", [](GanCallManager& m, int32_t i) { m.stopMonitor(i, {"u"}); }, false},
      {"Conference::cancelAddingGanCallee", [](GanCallManager& m, int32_t i) { m.cancelAddCallee(i, {"u"}); }, true,
       "Gandar::Conference::cancelAddingGanCallee, cancel callee: u"},
      {"GanCall::dialDtmf", [](GanCallManager& m, int32_t i) { m.dialDtmf(i, "u", "12#"); }, true},
      {"GanCall::setForcedFocus", [](GanCallManager& m, int32_t i) { m.setForcedFocus(i, true); }, true},
      {"GanCall::sendInformation", [](GanCallManager& m, int32_t i) { m.sendInformation(i, {"u"}, "data"); }, true},
  };
  // The table is filled once, so call 1 carries what earlier rows did to it into the later ones.
  addCalls({connected(1), watching(2)});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string reached =
        row.reachedLine != nullptr ? std::string(row.reachedLine) : std::string("Enter, Gandar::") + row.name;
    KZPLAT::LogCapture log;
    row.op(*manager, 1);
    EXPECT_EQ(log.count(reached), row.lines);
    // Without this the line from the request that succeeded would be counted again below.
    log.clear();
    row.op(*manager, 2);
    row.op(*manager, 9);
    EXPECT_EQ(log.count(reached), 0u);
    EXPECT_EQ(log.count("GanCall has been not exist, ignore this request!"), row.warnsWhenMissing ? 1u : 0u);
  }
  // A mode change to the mode the call has is no change.
  KZPLAT::LogCapture log;
  // Read from the call and not written as a number, because the mode depends on what the rows
  // above did.
  manager->callModeChanged(1, call(1)->getCallMode(), false, false);
  EXPECT_FALSE(log.contains("Enter, Gandar::GanCall::callModeChange"));
  // The roster goes to the conference call; nothing else answers.
  EXPECT_EQ(manager->updateRoster(1, {{"carol@vesk", "SOFT"}}), 0);
  // Call 1 was created with peer1 as its remote party, so this match comes from the roster set
  // just before.
  EXPECT_EQ(manager->getTheSameCall("carol@vesk"), call(1));
  EXPECT_EQ(manager->getTheSameCall("dave@vesk"), nullptr);
  EXPECT_EQ(endings(), (std::vector<Reasons>{{}, {}}));
}

TEST_F(CallManagerTest, WatchEndsConferenceCallsFirst) {
  addCalls({connected(1), outgoingOffering(2)});
  manager->startWatch(3, controller->getUserInfo(), {});
  // A watch ends the offering call as well as the connected one.
  EXPECT_EQ(endings(), (std::vector<Reasons>{{"STATE:200"}, {"STATE:200"}}));
  // Without a local address the watch is not placed: it leaves the table at once.
  EXPECT_EQ(manager->getCallByIndex(3), nullptr);
  EXPECT_EQ(manager->getCallCount(), 2u);
}

// ---------------------------------------------------------------------------
// Queued destructions

TEST_F(CallManagerTest, QueuedDestructionRemovesTheCall) {
  KZPLAT::WorkQueue queue("callmgr_destroy");
  queue.start(1);
  gandartest::OnQueue onQueue(queue);
  onQueue([&] {
    controller->setWorkQueue(&queue);
    addCalls({connected(1), connected(2)});
    manager->postDestroyCall(-1, 2);
    // The destruction waits behind this running task, so the call has to be there still; its
    // removal shows in the next task.
    EXPECT_EQ(manager->getCallCount(), 2u);
  });
  onQueue([&] {
    EXPECT_EQ(manager->getCallCount(), 1u);
    EXPECT_EQ(manager->getCallByIndex(2), nullptr);
    // The controller was given this local queue, so it goes in a task on it and before the stop.
    controller.reset();
  });
  queue.stop();
}

TEST_F(CallManagerTest, TeardownWithCallsAndQueuedDestructions) {
  KZPLAT::WorkQueue queue("callmgr_teardown");
  queue.start(1);
  gandartest::OnQueue onQueue(queue);
  onQueue([&] {
    controller->setWorkQueue(&queue);
    controller->networkChanged("10.0.0.5");
    addCalls({connected(1), incomingRinging(2)});
    manager->postDestroyCall(-1, 1);
    manager->postDestroyCall(-1, 2);
    // The controller goes while its destructions wait behind this task;
    // none of them may reach the deleted manager.
    controller.reset();
  });
  // An empty task behind the two queued destructions: when it has run, they have had their turn,
  // and a touch of the deleted manager would have happened before the stop.
  onQueue([] {});
  queue.stop();
}

}  // namespace callmanagertest
