// The conference manager against a recording signalling controller: the
// call-control tasks, the call-state machine, mutes, content states, the
// adapted listener arguments and the start request's log text.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gandar/source/ConfereeInfo.h"
#include "gandar/source/GanControlInterface.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanMsg.h"
#include "gandar/source/ProcChainParams.h"
#include "kzplat/src/GenericMap.h"
#include "service/tests/ConferenceManagerTestSupport.h"
#include "service/tests/MediaKeyTestSupport.h"

namespace KZSERVICE {
namespace {

using confmgrtest::ConfMgrFixture;
using confmgrtest::confMgrNum;

using confmgrtest::RecordingGanController;

// Drives the conference manager as the service would, through tasks, published events and
// controller callbacks, and checks what comes out on the far side. The controller, the collector,
// the published events and the host's callbacks write into one shared log, so comparing its lines
// checks the order of effects as well as their content. A case usually brings calls into a state
// with startCall and report, clears the log, performs one step and compares. Manager calls go
// through onService, and the helpers rely on it having finished the lambda when it returns.
class ConferenceManagerTest : public ConfMgrFixture {
 protected:
  // The base fixture is set up before start hands the manager the recording controller. The case
  // about the manager's own controller resets this manager and starts another with a null
  // controller.
  void SetUp() override {
    ConfMgrFixture::SetUp();
    start(&controller);
  }

  // Reports a call state as the controller does.
  void report(int32_t callIndex, Gandar::CallState state, const std::string& reason = "STATE:200",
              const std::string& automute = "", const std::string& meetingId = "m-1") {
    // Runs through onService like the manager's other callbacks. The URIs and "vc-1" are fixed, so
    // a report names bob@SOFT even for a call that came in from someone else.
    onService([&] {
      manager->onCallStateUpdated(callIndex, state, reason, meetingId, "me@vesk", "bob@SOFT", "vc-1", automute,
                                  "common");
    });
  }
  // Leaves params.localUri empty on purpose: the manager has to fill it in. The index is chosen by
  // the caller, not taken from generateCallIndex, so cases can use numbers that are easy to spot
  // in the log.
  void startCall(int32_t callIndex, std::set<Gandar::CallChannel> channels = {}, int32_t callMode = 0) {
    Gandar::MakeCallParams params;
    params.callIndex = callIndex;
    params.calleeUri = "bob@SOFT";
    params.callMode = callMode;
    params.localType = "pc";
    params.channelList = std::move(channels);
    params.requestText = R"({"callee_uri":"bob@SOFT"})";
    onService([&] { manager->startCall(params); });
  }
  // A started call that connected: the active conference unless another is.
  void connectCall(int32_t callIndex, const std::string& automute = "") {
    // Starting creates the conference and the connected report activates it, so the order matters:
    // a connected report for an index without a conference would find nothing to connect.
    startCall(callIndex);
    report(callIndex, Gandar::CALL_STATE_CONNECTED, "STATE:200", automute);
  }
  // Returns null when the index has no conference. The pointer stays the manager's property and
  // must not be used after a disconnect, a deletion or a failed start of that call.
  Conference* conf(int32_t callIndex) {
    Conference* found = nullptr;
    onService([&] { found = manager->findConference(callIndex); });
    return found;
  }
  // Looks up the active conference in the same way as conf; null means that no call is active, and
  // the same limit on the pointer's life applies.
  Conference* active() {
    Conference* found = nullptr;
    onService([&] { found = manager->getActiveConference(); });
    return found;
  }
  // Matches by prefix, so a name that begins another name catches both: "callMake" would also
  // return the callMakeAnswer lines.
  std::vector<std::string> controllerCalls(const std::string& name) const { return log.starting("ctl." + name); }

  // Writes to the fixture's own log, which puts the controller's "ctl." lines in sequence with
  // those of the collector and the listener.
  RecordingGanController controller{&log};
};

// The handlers are checked from outside: an event is published and the effect is looked for on the
// controller, which shows that the registration in the constructor worked.
TEST_F(ConferenceManagerTest, ConstructionWiresTheControllerAndRegistersTheHandlers) {
  EXPECT_EQ(controller.uiCallBack, manager.get());
  EXPECT_EQ(controller.mpCallBack, manager.get());
  EXPECT_EQ(controller.workQueue, processor->getWorkQueue());
  // A handed-in controller keeps its configuration.
  EXPECT_TRUE(controllerCalls("setConfigId").empty());
  int32_t out = 0;
  // The new index is both returned and written through the pointer, and the first one handed out
  // is 1.
  EXPECT_EQ(manager->generateCallIndex(&out), 1);
  EXPECT_EQ(out, 1);

  // The drop parameters travel inside the event; the handler unpacks them and passes index and
  // reason to callDrop unchanged.
  DropCallParam drop;
  drop.reason = "SIG:486";
  startCall(4);
  drop.callIndex = 4;
  publish(makeServiceEvent(kMsgDropCall, drop));
  EXPECT_EQ(controllerCalls("callDrop"), std::vector<std::string>({"ctl.callDrop(4,SIG:486)"}));
  // The conference stays until the disconnected state arrives.
  EXPECT_NE(conf(4), nullptr);

  EventChangeMcuReqParam change;
  change.confIndex = 4;
  // The command text must reach the controller byte for byte, so the expected line repeats the
  // same JSON.
  change.command = R"({"exclusiveMcu":"192.0.2.9"})";
  publish(makeServiceEvent(kMsgChangeMcuReq, change));
  EXPECT_EQ(controllerCalls("changeMediaServer"),
            std::vector<std::string>({R"(ctl.changeMediaServer(4,{"exclusiveMcu":"192.0.2.9"}))"}));
  EventDummyKeyFrameRequestParam dummy;
  dummy.value = 17;
  publish(makeServiceEvent(kMsgDummyKeyFrameRequest, dummy));
  EXPECT_NE(log.indexOf("onDummyKeyFrameRequest(17)"), -1);
  // An event without its record changes nothing.
  publish(KZPLAT::Event(kMsgDropCall));
  EXPECT_TRUE(logs.contains("get kMsgDropCall param failed"));
  // The count is still the one from the valid drop above, so the empty event caused no second
  // callDrop.
  EXPECT_EQ(controllerCalls("callDrop").size(), 1u);
}

// A null controller makes the manager create its own, which the cast to the concrete GanController
// confirms. The second half checks the order of teardown while a call is active.
TEST_F(ConferenceManagerTest, OwnControllerIsConfiguredAndDestructionReleasesTheActiveCall) {
  // The manager built by SetUp has to go first, because start creates its replacement.
  onService([&] { manager.reset(); });
  start(nullptr);
  auto* own = dynamic_cast<Gandar::GanController*>(manager->getSignalController());
  ASSERT_NE(own, nullptr);
  std::string version;
  onService([&] { manager->getSigVersion(&version); });
  EXPECT_EQ(version, "2.1");

  // A session addition becomes active at once.
  onService([&] { manager->addConference(3, "", "gw@vesk"); });
  // No connected report is needed here, unlike for a call begun with startCall.
  Conference* added = active();
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->getCallInfoRecord().localUri, "me@vesk");
  EXPECT_TRUE(collector->hasObserver(added));
  // Cleared just before the reset so that the exact comparison sees nothing but the lines of the
  // destruction.
  log.lines.clear();
  onService([&] { manager.reset(); });
  // The collector lets go before the conference goes.
  EXPECT_EQ(log.lines, std::vector<std::string>({"setActiveConference(,,null)", "removeObserver"}));
  EXPECT_EQ(collector->getActiveConference(), nullptr);
  EXPECT_EQ(collector->getObserverCount(), 0u);
}

TEST_F(ConferenceManagerTest, StartFillsTheLocalUriTheRecordAndTheCallRecord) {
  // Set before the calls start; the value is expected as subType in the record of call 2.
  onService([&] { manager->setDeviceSubType("box"); });
  connectCall(1);
  // Call mode 1 differs from the helper's default 0, so the checks below prove that the mode is
  // carried over into both records.
  startCall(2, {}, 1);
  ASSERT_EQ(controller.made.size(), 2u);
  // The helper sent no local URI, so this value was added by the manager before the request
  // reached callMake.
  EXPECT_EQ(controller.made[1].localUri, "me@vesk");
  EXPECT_TRUE(logs.contains("ConfMgr: start conf_2, while exist connect call, delete old call conf_1"));
  // Starting does not make the call active.
  EXPECT_EQ(active(), conf(1));
  Conference* second = conf(2);
  ASSERT_NE(second, nullptr);
  const CallInfo& info = second->getCallInfoRecord();
  EXPECT_EQ(info.remoteUri, "bob@SOFT");
  EXPECT_EQ(info.callMode, 1);
  EXPECT_EQ(info.originMark, 512);
  EXPECT_TRUE(info.isCaller);
  EXPECT_EQ(info.localType, "pc");
  // The record exists from the start of the call, with callConnect still false because no
  // connected state was reported for call 2.
  const CDRReport& record = second->getCDRReport();
  EXPECT_FALSE(record.callConnect);
  EXPECT_TRUE(record.caller);
  EXPECT_EQ(record.callerUri, "me@vesk");
  EXPECT_EQ(record.calleeUri, "bob@SOFT");
  // This is the id that the controller's callMake returned, not one made by the manager.
  EXPECT_EQ(record.callId, "call-1");
  EXPECT_EQ(record.callMode, 1);
  EXPECT_EQ(record.callType, 0);
  EXPECT_EQ(record.subType, "box");
  EXPECT_EQ(record.localType, "pc");
}

// callMake returning no id leaves no conference behind, whatever the
// conference was, and never touches one callMake already removed.
TEST_F(ConferenceManagerTest, FailedStartLeavesNoConference) {
  // The flags choose what exists at the index when the failing start runs: nothing, an idle
  // conference, the active one, or one that a callback removes while callMake is still running. In
  // the last case a conference pointer held across callMake would dangle.
  struct Case {
    const char* name;
    bool existing;
    bool activeExisting;
    bool disconnectsDuringMake;
  } cases[] = {
      {"new", false, false, false},
      {"reused", true, false, false},
      {"active", true, true, false},
      {"disconnected inside callMake", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One index can serve all four cases because each ends with no conference left at it.
    const int32_t index = 20;
    if (c.existing) {
      startCall(index);
      if (c.activeExisting) report(index, Gandar::CALL_STATE_CONNECTED);
    }
    // An empty id stands for failure. It is set after the preparing startCall above, which still
    // has to succeed.
    controller.callMakeResult = "";
    if (c.disconnectsDuringMake) {
      // The callback runs from inside callMake, which is already within startCall's onService, so
      // it calls the manager directly and does not go through report.
      controller.duringCallMake = [&] {
        manager->onCallStateUpdated(index, Gandar::CALL_STATE_DISCONNECTED, "SIG:4458", "", "me@vesk", "bob@SOFT", "",
                                    "", "");
      };
    }
    // Drops the lines of the preparation, so the null activation looked for below must come from
    // the failed start.
    log.lines.clear();
    startCall(index);
    EXPECT_EQ(conf(index), nullptr);
    EXPECT_EQ(active(), nullptr);
    EXPECT_FALSE(collector->isInCall());
    // A leftover observer would point at a conference that no longer exists, so the count must
    // return to zero in every case.
    EXPECT_EQ(collector->getObserverCount(), 0u);
    if (c.activeExisting) {
      EXPECT_NE(log.indexOf("setActiveConference(,,null)"), -1);
    }
    if (c.disconnectsDuringMake) {
      // The host still hears of the disconnect that arrived during callMake: index 20, state 5 and
      // the reason given to the callback.
      EXPECT_NE(log.indexOf("onCallStateUpdated(20,5,SIG:4458,,bob@SOFT,,)"), -1);
    }
    // Both settings are put back, or the next case's preparing startCall would fail as well.
    controller.callMakeResult = "call-1";
    controller.duringCallMake = nullptr;
  }
}

// Covers three situations in turn: an index without a conference, an answer with nothing to
// replace, and an answer that replaces the active call.
TEST_F(ConferenceManagerTest, AcceptTable) {
  // Unknown index: nothing reaches the controller.
  Gandar::AnswerCallParams unknown;
  unknown.callIndex = 9;
  onService([&] { manager->acceptCall(unknown); });
  EXPECT_TRUE(controllerCalls("callMakeAnswer").empty());
  EXPECT_TRUE(logs.contains("ConfMgr: accept conf_9, ignored (not exist)"));

  // An incoming call answered while no call is active: not a replacement
  // even when the host asked for one.
  onService([&] {
    manager->onCallIncoming(5, "me@vesk", "carol@SOFT", "100", "Carol", 0, "", "pc", false, false, "", "");
  });
  Gandar::AnswerCallParams lone;
  lone.callIndex = 5;
  lone.calleeUri = "carol@SOFT";
  lone.replace = true;
  onService([&] { manager->acceptCall(lone); });
  // The request had replace set, but with no active call there is nothing to end. A flag left on
  // here would make the later connection count as a replacement.
  EXPECT_FALSE(conf(5)->getReplaceFlag());
  const CDRReport& record = conf(5)->getCDRReport();
  // For an incoming call the roles in the record swap: the remote party is the caller and the
  // local URI the callee.
  EXPECT_FALSE(record.caller);
  EXPECT_EQ(record.callerUri, "carol@SOFT");
  EXPECT_EQ(record.calleeUri, "me@vesk");
  // The id comes from callMakeAnswer, as the id of an outgoing call comes from callMake.
  EXPECT_EQ(record.callId, "answer-1");
  report(5, Gandar::CALL_STATE_CONNECTED);
  // The remote URI in this line is the one in the state report, bob@SOFT, not carol@SOFT from the
  // incoming call.
  EXPECT_NE(log.indexOf("onCallStateUpdated(5,4,STATE:200,m-1,bob@SOFT,vc-1,common)"), -1);

  // Answering with replacement while call 5 is active ends it first.
  onService([&] {
    manager->onCallIncoming(6, "me@vesk", "dave@SOFT", "101", "Dave", 0, "", "pc", false, false, "", "");
  });
  log.lines.clear();
  // Takes over replace set to true from the earlier answer; just the index changes.
  Gandar::AnswerCallParams replacing = lone;
  replacing.callIndex = 6;
  onService([&] { manager->acceptCall(replacing); });
  // The drop of call 5 must reach the controller before the answer to call 6, and nothing else is
  // logged at this point.
  EXPECT_EQ(log.lines, std::vector<std::string>({"ctl.callDrop(5,STATE:200)", "ctl.callMakeAnswer(6)"}));
  EXPECT_TRUE(conf(5)->getReplaceFlag());
  // Both ends of the replacement are marked, and the new conference also remembers the index it
  // replaces: 6 holds 5. Call 5 remains until its disconnected state arrives.
  EXPECT_TRUE(conf(6)->getReplaceFlag());
  EXPECT_EQ(conf(6)->getReplaceValue(), 5);
  log.lines.clear();
  report(5, Gandar::CALL_STATE_DISCONNECTED);
  report(6, Gandar::CALL_STATE_CONNECTED);
  // The replaced call's end and the new call's connection are not reported
  // as call states; the replacement is.
  EXPECT_TRUE(log.starting("onCallStateUpdated").empty());
  EXPECT_TRUE(log.starting("onCallStateNotify").empty());
  // The old index comes first and the new one second. Both listener forms are told, once each,
  // after the two state reports.
  EXPECT_EQ(log.starting("onCallReplace"),
            std::vector<std::string>({"onCallReplaceNotify(5,6,0,m-1,bob@SOFT,vc-1)",
                                      "onCallReplaced(5,6,0,m-1,bob@SOFT,vc-1,common)"}));
  EXPECT_EQ(active(), conf(6));
  // The mark is cleared once the replacement has been reported, so it does not outlast the event
  // it describes.
  EXPECT_FALSE(conf(6)->getReplaceFlag());
}

TEST_F(ConferenceManagerTest, ConnectedStateActivatesReportsAndDialsTheChannelsOnce) {
  // The two channels are stored with the call at the start and are not dialled until it connects.
  startCall(1, {{3, "carol@SOFT"}, {4, "dave@SOFT"}});
  log.lines.clear();
  report(1, Gandar::CALL_STATE_CONNECTED);
  // The order is part of the contract: the collector learns of the active conference first, then
  // the call's start is announced, the channels are dialled, and the connected state goes out
  // last.
  EXPECT_EQ(log.lines, std::vector<std::string>({
                           "setActiveConference(,,conf_1)",
                           "addObserver",
                           "onCallStart(1,m-1)",
                           "onCallLocalUri(1,me@vesk)",
                           "ctl.addOtherCallee(1,,2,bob)",
                           "onCallStateNotify(1,4,STATE:200,m-1,bob@SOFT,vc-1)",
                           "onCallStateUpdated(1,4,STATE:200,m-1,bob@SOFT,vc-1,common)",
                       }));
  // The callees are keyed by URI with empty lists; the channel numbers 3 and 4 are not part of
  // what is dialled.
  EXPECT_EQ(controller.lastCallees,
            (std::map<std::string, std::vector<std::string>>{{"carol@SOFT", {}}, {"dave@SOFT", {}}}));
  Conference* first = conf(1);
  // The stored channels are emptied after dialling, which leaves nothing to dial when the call
  // connects a second time.
  EXPECT_TRUE(first->getCallInfoRecord().channelMap.empty());
  EXPECT_EQ(first->getCallInfoRecord().callState, 4);
  EXPECT_EQ(first->getCDRReport().meetingId, "m-1");
  // A second connection (after a reconnection) dials nobody again.
  report(1, Gandar::CALL_STATE_CONNECTED);
  // The log was not cleared in between, so a count of one covers both connected reports.
  EXPECT_EQ(controllerCalls("addOtherCallee").size(), 1u);

  // Another call connecting leaves the active one.
  connectCall(2);
  EXPECT_EQ(active(), first);
  EXPECT_NE(log.indexOf("onCallStateUpdated(2,4,STATE:200,m-1,bob@SOFT,vc-1,common)"), -1);
}

TEST_F(ConferenceManagerTest, DisconnectOfTheSharingCallStopsContentBeforeTheHostHearsTheEnd) {
  // The NAT result is kept by the manager and comes back below as the first two arguments of
  // setActiveConference.
  onService([&] { manager->onDetectNat("full cone", "198.51.100.4", 2); });
  connectCall(1);
  // Puts the call into a content state, so the disconnect has something to stop.
  onService([&] { manager->onDualStreamStateChanged(1, 2, 1, "STATE:200"); });
  log.lines.clear();
  report(1, Gandar::CALL_STATE_DISCONNECTED, "SIG:487");
  // The content stop is published as state 0 while the call is still active; then the collector
  // lets go, and the host's two state callbacks come last. A host acting on the end of the call
  // therefore finds content already stopped.
  EXPECT_EQ(log.lines, std::vector<std::string>({
                           "onCallEnd(1,m-1)",
                           "onLayoutResultChanged(0)",
                           "kMsgDualStreamStateChanged(1,0,0,STATE:200,4)",
                           "setActiveConference(full cone,198.51.100.4,null)",
                           "removeObserver",
                           "onCallStateNotify(1,5,SIG:487,m-1,bob@SOFT,vc-1)",
                           "onCallStateUpdated(1,5,SIG:487,m-1,bob@SOFT,vc-1,common)",
                       }));
  EXPECT_EQ(conf(1), nullptr);
  EXPECT_EQ(active(), nullptr);
}

TEST_F(ConferenceManagerTest, StatesOfUnknownIndices) {
  // A ringback cannot create a conference, so the report is logged as unknown and goes no further.
  report(7, Gandar::CALL_STATE_RINGBACK);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(logs.contains("conf_7 not found"));
  // An offering report creates the conference silently.
  report(7, Gandar::CALL_STATE_OFFERING);
  EXPECT_TRUE(log.lines.empty());
  ASSERT_NE(conf(7), nullptr);
  EXPECT_EQ(conf(7)->getCallInfoRecord().remoteUri, "bob@SOFT");
  report(7, Gandar::CALL_STATE_CONNECTED);
  // The conference created by the offering report is a full one: a connected report makes it
  // active just as for a started call.
  EXPECT_EQ(active(), conf(7));
  // A disconnection of a call never known still reaches the host.
  log.lines.clear();
  report(8, Gandar::CALL_STATE_DISCONNECTED, "SIG:408");
  // The field that holds "vc-1" for a known call is empty here, although the report carried that
  // value.
  EXPECT_EQ(log.lines, std::vector<std::string>({"onCallStateNotify(8,5,SIG:408,m-1,bob@SOFT,)",
                                                 "onCallStateUpdated(8,5,SIG:408,m-1,bob@SOFT,,common)",
                                                 "onInspectionInfoChange()"}));
  // Deleting a session tells neither the provider nor the listener.
  log.lines.clear();
  onService([&] { manager->deleteConference(7, "gone"); });
  // The collector must still be released, because call 7 was the active one; the host callbacks
  // seen after a disconnect are absent.
  EXPECT_EQ(log.lines, std::vector<std::string>({"setActiveConference(,,null)", "removeObserver"}));
  EXPECT_EQ(conf(7), nullptr);
}

// A user's audio mute under a forced mute is refused; the conference
// management's own mutes and other media go through.
TEST_F(ConferenceManagerTest, ForcedMuteTable) {
  // Every request in the table is an unmute, as the false passed to mute below shows. In the
  // expected line the fields after the call index are the controller's media number, the mute flag
  // and the reason. The media numbers differ between the two sides: 2 becomes 0, 0 becomes 2 and 3
  // becomes 1.
  struct Case {
    int32_t mediaType;
    int32_t reason;
    bool dmute;
    const char* expected;  // the controller's mute, or "" for none
  } cases[] = {
      {2, 0, false, "ctl.mute(1,0,0,0,1)"}, {2, 0, true, ""},
      {2, 3, true, "ctl.mute(1,0,0,3,1)"},  {2, 1, true, ""},
      {0, 0, true, "ctl.mute(1,2,0,0,1)"},  {3, 0, true, "ctl.mute(1,1,0,0,1)"},
  };
  connectCall(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mediaType) + "/" + std::to_string(c.reason) + "/" + std::to_string(c.dmute));
    onService([&] {
      // Reads the whole state, changes one field and writes it back, so the other fields keep
      // their values between rows.
      ConfMgmtState state = manager->getActiveConference()->getConfMgmtState();
      state.dmute = c.dmute;
      manager->getActiveConference()->setConfMgmtState(state);
    });
    log.lines.clear();
    onService([&] {
      // Index -1 stands for the active conference; the controller receives the real index, 1.
      manager->mute(-1, static_cast<MediaType>(c.mediaType), false, static_cast<MuteReason>(c.reason));
    });
    // An empty expectation means that the controller must see no mute line, not one with empty
    // text.
    EXPECT_EQ(controllerCalls("mute"), std::string(c.expected).empty() ? std::vector<std::string>()
                                                                      : std::vector<std::string>({c.expected}));
  }
  // No active conference: nothing at all.
  report(1, Gandar::CALL_STATE_DISCONNECTED);
  log.lines.clear();
  onService([&] { manager->mute(-1, static_cast<MediaType>(2), true, static_cast<MuteReason>(0)); });
  EXPECT_TRUE(controllerCalls("mute").empty());
}

TEST_F(ConferenceManagerTest, AutomaticMuteEditsTheReportedCall) {
  connectCall(1);
  log.lines.clear();
  // Call 1 stays active while call 2 connects, so applying the mute to the active conference
  // instead of the reported one would show up in the checks below.
  startCall(2);
  report(2, Gandar::CALL_STATE_CONNECTED, "STATE:200", "forcemute");
  // Reads as call 2, audio, mute on, reason 3, the same reason that passes a forced mute in the
  // table above.
  EXPECT_EQ(controllerCalls("mute"), std::vector<std::string>({"ctl.mute(2,0,1,3,1)"}));
  EXPECT_NE(log.indexOf("onConfMgmtStateChanged(2,mute)"), -1);
  ASSERT_EQ(listener.confMgmtStates.size(), 1u);
  // The state handed to the listener already has the forced flag, and the conference's stored
  // state agrees with it.
  EXPECT_TRUE(listener.confMgmtStates[0].dmute);
  EXPECT_TRUE(listener.confMgmtStates[0].isExisting);
  EXPECT_TRUE(conf(2)->getConfMgmtState().dmute);
  // The active call keeps its own state.
  EXPECT_FALSE(conf(1)->getConfMgmtState().dmute);

  // "mute" mutes without forcing.
  connectCall(3, "mute");
  // The two fields part here: the state exists because a mute was applied, but dmute stays false
  // because it was not forced.
  EXPECT_FALSE(conf(3)->getConfMgmtState().dmute);
  EXPECT_TRUE(conf(3)->getConfMgmtState().isExisting);
}

TEST_F(ConferenceManagerTest, ConferenceManagementMutesAndSpeaker) {
  connectCall(1);
  // The operation acts on audio and the speaker setting on the speaker, independently. "keep"
  // leaves the speaker alone, "layout" leaves audio alone, and "mute" with "on" gives two mutes,
  // audio first.
  struct Case {
    const char* operation;
    const char* speaker;
    std::vector<std::string> mutes;
  } cases[] = {
      {"mute", "keep", {"ctl.mute(1,0,1,3,1)"}},
      {"unmute", "keep", {"ctl.mute(1,0,0,3,1)"}},
      {"layout", "on", {"ctl.mute(1,1,1,3,1)"}},
      {"layout", "off", {"ctl.mute(1,1,0,3,1)"}},
      {"mute", "on", {"ctl.mute(1,0,1,3,1)", "ctl.mute(1,1,1,3,1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + "/" + c.speaker);
    Gandar::ConfMgmtInfo info;
    info.isMuteSpeaker = c.speaker;
    info.chairmanUri = "chair@vesk";
    // This flag is stored under another name: it is checked below as dreserved.
    info.dcontentFromJson = true;
    log.lines.clear();
    onService([&] { manager->onConfMgmtStateChanged(1, c.operation, info); });
    EXPECT_EQ(controllerCalls("mute"), c.mutes);
    // The host is told of the operation in each row, including those where audio is left as it
    // was.
    EXPECT_NE(log.indexOf(std::string("onConfMgmtStateChanged(1,") + c.operation + ")"), -1);
    const ConfMgmtState state = conf(1)->getConfMgmtState();
    EXPECT_EQ(state.chairmanUri, "chair@vesk");
    EXPECT_TRUE(state.dreserved);
    EXPECT_EQ(state.isMuteSpeaker, c.speaker);
    EXPECT_EQ(state.role, 2);
  }
}

TEST_F(ConferenceManagerTest, NoMediaTable) {
  connectCall(1);
  // The limit depends on the NAT type: 15000 ms for "udp block" and 30000 ms otherwise, both
  // inclusive, so 14999 gives nothing and 15000 fires. Session 2 gives nothing even at 30000. The
  // second field of the expected line is 1 for "udp block" and 0 for the other type.
  struct Case {
    int32_t sid;
    const char* nat;
    int32_t ms;
    const char* expected;
  } cases[] = {
      {0, "udp block", 14999, ""},
      {0, "udp block", 15000, "ctl.noMediaFlowTimeout(1,1,1)"},
      {1, "udp block", 20000, "ctl.noMediaFlowTimeout(1,1,1)"},
      {0, "full cone", 20000, ""},
      {0, "full cone", 29999, ""},
      {0, "full cone", 30000, "ctl.noMediaFlowTimeout(1,0,1)"},
      {0, "udp block", 30000, "ctl.noMediaFlowTimeout(1,1,1)"},
      {2, "udp block", 30000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sid) + "/" + c.nat + "/" + std::to_string(c.ms));
    // The NAT type has to be set before the event is published, since the handler judges the
    // duration by the type known at that moment.
    onService([&] { manager->onDetectNat(c.nat, "", 0); });
    EventNoMediaExceptionParam param;
    param.confIndex = 1;
    param.sid = c.sid;
    param.durationMs = c.ms;
    param.noRtcp = true;
    log.lines.clear();
    publish(makeServiceEvent(kMsgNoMediaException, param));
    EXPECT_EQ(controllerCalls("noMediaFlowTimeout"), std::string(c.expected).empty()
                                                         ? std::vector<std::string>()
                                                         : std::vector<std::string>({c.expected}));
  }
}

TEST_F(ConferenceManagerTest, ContentStatesAreStoredAndPublishedForTheActiveCallOnly) {
  connectCall(1);
  // Started but not connected, so call 2 is never the active one in this case.
  startCall(2);
  // States 0 to 3 are stored as they are; the others tried, 4, 7 and -1, all become 5.
  const std::pair<int32_t, int32_t> states[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 5}, {7, 5}, {-1, 5}};
  for (const auto& [reported, stored] : states) {
    SCOPED_TRACE(reported);
    log.lines.clear();
    const int32_t state = reported;  // a lambda may not capture a structured binding in C++17
    onService([&] {
      manager->onDualStreamStateChanged(1, state, 1, "STATE:200");
      manager->onDualStreamStateChanged(2, state, 1, "STATE:200");
    });
    EXPECT_EQ(conf(1)->getCallInfoRecord().contentStatus, stored);
    EXPECT_EQ(conf(2)->getCallInfoRecord().contentStatus, stored);
    // Both calls were reported, yet one line is expected: call 2 stores its state without
    // publishing it. The published state is the stored one, so a reported 7 goes out as 5.
    EXPECT_EQ(log.lines, std::vector<std::string>(
                             {"kMsgDualStreamStateChanged(1," + confMgrNum(stored) + ",1,STATE:200,4)"}));
  }
  log.lines.clear();
  // Index 9 has no conference, so there is nowhere to store the state and nothing to publish.
  onService([&] { manager->onDualStreamStateChanged(9, 2, 1, "STATE:200"); });
  EXPECT_TRUE(log.lines.empty());
}

// Passes one callback of each kind and compares the whole log, so a lost, doubled or reordered
// notification fails as well as a wrong argument.
TEST_F(ConferenceManagerTest, ListenerArgumentsAdaptedBetweenTheInterfaces) {
  connectCall(1);
  log.lines.clear();
  onService([&] {
    const uint8_t frame[] = {0xE1, 0x02, 0x01, 0x01, 0x01, 0x08};
    int32_t length = sizeof(frame);
    manager->sendSignalMsg(1, frame, &length, "call-1");
    manager->onCcsNotification(1, 42);
    // The reason text does not appear in the recorded listener line; it is looked for in the
    // manager's log further down.
    manager->onNeedChangeCallModeNotifcation(1, 3, "bandwidth");
    manager->onExceptionReport(1, "SIG:4458", {"bob@SOFT", "carol@SOFT"});
    // The two record reports arrive through different listener forms: the one with the text "ok"
    // through five arguments, the one without text through four.
    manager->onRecordStatusNotification(1, true, "rec", "bob@SOFT", "ok");
    manager->onRecordStatusNotification(1, false, "rec", "bob@SOFT", "");
    manager->onLiveStatusNotification(1, true, "live", "bob@SOFT");
    manager->onOperateRecordAck(1, "bob@SOFT", "pause", "STATE:200");
    manager->onImNotification(1, "hi");
    manager->onInformation(1, "info");
    manager->onConfAuxPropNotification(1, "aux");
    // State 9 reaches the listener as 3, so the value is translated on the way and not passed
    // through.
    manager->onAnnotationStateChanged(1, 9, "url", "STATE:200", true, "g");
    manager->onCallEventReport(1, 2, "tel");
    Gandar::ConfereeInfo callee;
    callee.uri = "carol@SOFT";
    callee.isSuccess = false;
    callee.reason = "SIG:486";
    manager->onConfereeStateChange(1, &callee);
    manager->onCallAdding(11, "me@vesk", "erin@SOFT", "102", "Erin", 0, "", "gvc-7", "box", true, false, "", "");
  });
  EXPECT_EQ(listener.frames.size(), 1u);
  ASSERT_EQ(log.starting("onOperateRecordAck(").size(), 1u);
  std::string ackLine = log.starting("onOperateRecordAck(")[0];
  // The listener gets the answer as JSON. The prefix "onOperateRecordAck(" has 19 characters, and
  // taking 20 off the length also removes the closing bracket, which leaves the bare JSON.
  const KZPLAT::GenericMap ack = KZPLAT::jsonToGenericMap(ackLine.substr(19, ackLine.size() - 20));
  EXPECT_EQ(ack.getInteger("callIndex"), 1);
  EXPECT_EQ(ack.getString("remoteUri"), "bob@SOFT");
  EXPECT_EQ(ack.getString("operType"), "pause");
  EXPECT_EQ(ack.getString("reason"), "STATE:200");
  for (std::string& line : log.lines) {
    // The fields were checked one by one above, so the line is cut to its name and the comparison
    // below does not depend on how the JSON is written.
    if (line.rfind("onOperateRecordAck(", 0) == 0) line = "onOperateRecordAck";
  }
  EXPECT_EQ(log.lines, std::vector<std::string>({
                           "onCallMsgSendRequest(6,0,0)",
                           "onCcsNotification(1,42)",
                           "onNeedChangeCallModeNotifcation(1,3,0)",
                           "onCallException(1,SIG:4458,2)",
                           "onRecordStatusNotification5(1,1,rec,bob@SOFT,ok)",
                           "onRecordStatusNotification4(1,0,rec,bob@SOFT)",
                           "onLiveStatusNotification(1,1,live,bob@SOFT)",
                           "onOperateRecordAck",
                           "onImNotification(1,hi)",
                           "onInformation(1,info)",
                           "onConfAuxPropNotification(1,aux)",
                           "onAnnotationStateChanged(1,3,url,STATE:200,1,g)",
                           "onCallEventReport(1,2,tel)",
                           "onConfereeStateChanged(1,carol@SOFT,0,SIG:486,0)",
                           "onCallAdding(11,erin@SOFT,box,gvc-7,0,1)",
                       }));
  EXPECT_EQ(conf(11)->getCallInfoRecord().groupVc, "gvc-7");
  EXPECT_EQ(conf(11)->getCallInfoRecord().originMark, -1);
  EXPECT_TRUE(logs.contains("ConfMgr: conf_1 need change call mode, mode=3, reason=bandwidth"));
  EXPECT_TRUE(logs.contains("uris=bob@SOFT,carol@SOFT"));
  // The event report of type 2 turned the call into a telephone call; the
  // added callee's outcome joined the call record.
  EXPECT_EQ(conf(1)->getCallInfoRecord().callMode, 4);
  EXPECT_EQ(conf(1)->getCDRReport().callMode, 4);
  ASSERT_EQ(conf(1)->getCDRReport().addState.size(), 1u);
  const KZPLAT::GenericMap& added = conf(1)->getCDRReport().addState[0];
  EXPECT_EQ(added.getString("user"), "carol@SOFT");
  EXPECT_FALSE(added.getBoolean("call_connect"));
  EXPECT_EQ(added.getString("call_disconnect_reason"), "SIG:486");
  // The entry has its own mode, 0, and does not take over the 4 that the call has by now.
  EXPECT_EQ(added.getInteger("call_mode"), 0);
}

TEST_F(ConferenceManagerTest, RecordingWhiteboardAndIceReports) {
  connectCall(1);
  log.lines.clear();
  onService([&] {
    // With the fifth argument false the URI goes into the endpoint targets, with true into the
    // room targets. State 2 adds the target and state 0, used at the end, removes it.
    manager->onRecordStateChanged(1, "bob@SOFT", 2, "STATE:200", false, true);
    manager->onRecordStateChanged(1, "room@SOFT", 2, "STATE:200", true, false);
    manager->onIceStateReport(1, true, "relay");
    // Reports for index 9 must leave no trace, which is why one ICE entry and one whiteboard line
    // are expected from two reports each.
    manager->onIceStateReport(9, true, "relay");
    manager->onWhiteboardStateChanged(1, R"({"action":"start"})", "STATE:200");
    manager->onWhiteboardStateChanged(9, R"({"action":"start"})", "STATE:200");
  });
  Conference* first = conf(1);
  EXPECT_EQ(first->getEpRecordTargets(), (std::map<std::string, bool>{{"bob@SOFT", true}}));
  EXPECT_EQ(first->getRoomRecordTargets(), (std::set<std::string>{"room@SOFT"}));
  // Endpoint and room recordings share one list in the call record, in the order of the reports.
  ASSERT_EQ(first->getCDRReport().recording.size(), 2u);
  EXPECT_TRUE(first->getCDRReport().recording[0].getBoolean("record_start"));
  ASSERT_EQ(first->getCDRReport().ice.size(), 1u);
  EXPECT_EQ(first->getCDRReport().ice[0].getString("type"), "relay");
  EXPECT_EQ(log.starting("onWhiteboardStateChanged").size(), 1u);
  onService([&] { manager->onRecordStateChanged(1, "bob@SOFT", 0, "STATE:200", false, false); });
  EXPECT_TRUE(first->getEpRecordTargets().empty());
  // Stopping appends a third entry with record_start false; the entry for the start stays in the
  // record.
  EXPECT_FALSE(first->getCDRReport().recording[2].getBoolean("record_start"));
}

TEST_F(ConferenceManagerTest, TasksForwardToTheController) {
  connectCall(1);
  log.lines.clear();
  onService([&] {
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
    // The buffer holds six bytes. The second call claims 100, and the controller still gets 6, so
    // the length is limited to what the buffer has.
    manager->callMessageReceived(bytes, 6);
    manager->callMessageReceived(bytes, 100);
    manager->forceUpdateSettings("{}");
    manager->setConfigure(R"({"uri":"me@vesk"})");
    manager->setCryptoSuite("SM4");
    manager->networkStateChanged("10.0.0.7", static_cast<NetWorkType>(2), "wifi-1");
    // An unknown call leaves no controller line, so the expected list ends with the network
    // change.
    manager->endCall(9, "x");
  });
  EXPECT_EQ(log.lines, std::vector<std::string>({"ctl.msgReceived(6)", "ctl.msgReceived(6)",
                                                 "ctl.forceUpdateSettings({})",
                                                 R"(ctl.setConfigContent({"uri":"me@vesk"}))", "ctl.setConfigId(1,SM4)",
                                                 "ctl.networkChanged(10.0.0.7)"}));
  // The controller is told just the address; the network type and key go into the shared settings,
  // where the type 2 is kept as the text "2".
  SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  EXPECT_EQ(settings.getString(SettingsKey::KEY_NET_TYPE), "2");
  EXPECT_EQ(settings.getString(SettingsKey::KEY_NET_KEY), "wifi-1");
  EXPECT_TRUE(logs.contains("ConfMgr: stop conf_9, not found"));
  int32_t index = -1;
  onService([&] { manager->getActiveCallIndex(&index); });
  EXPECT_EQ(index, 1);
}

// Needs no manager, so it runs without the fixture and calls the text functions directly.
TEST(ConferenceManagerLogText, StartRequestMasksCallerNumberAndPassword) {
  // Eleven digits starting with 1 are cut to "***" and the last five, and a "+86-" in front
  // disappears with them. Ten digits, a number starting with 2, text that breaks off and text
  // without a number come back unchanged.
  struct Case {
    const char* append;
    const char* expected;
  } cases[] = {
      {R"({"caller_number":"13812345678"})", R"({"caller_number":"***45678"})"},
      {R"({"caller_number":"+86-13812345678"})", R"({"caller_number":"***45678"})"},
      {R"({"caller_number":"1381234567"})", R"({"caller_number":"1381234567"})"},
      {R"({"caller_number":"23812345678"})", R"({"caller_number":"23812345678"})"},
      {R"({"caller_number":)", R"({"caller_number":)"},
      {R"(caller_number:)", R"(caller_number:)"},
      {"no number", "no number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.append);
    EXPECT_EQ(maskCallerNumber(c.append), c.expected);
    KZPLAT::GenericMap request;
    request.setString("append", c.append);
    // The appended JSON sits as a string inside the request, so its quotes are escaped there. The
    // masking must still work, which is checked by parsing the log text back.
    const KZPLAT::GenericMap logged = KZPLAT::jsonToGenericMap(startRequestLogText(KZPLAT::genericMapToJson(request)));
    EXPECT_EQ(logged.getString("append"), c.expected);
  }
  // A password with a comma or a quote is masked whole.
  for (const char* password : {"abc", "a,b\",\"x\":\"y", ""}) {
    SCOPED_TRACE(password);
    KZPLAT::GenericMap request;
    request.setString("password", password);
    request.setString("callee_uri", "bob@SOFT");
    const std::string text = startRequestLogText(KZPLAT::genericMapToJson(request));
    // Each password gives the same six asterisks, the empty one too, so neither length nor
    // presence shows. The exact match also proves that the injected "x" key did not split the
    // text.
    EXPECT_EQ(text, R"({"callee_uri":"bob@SOFT","password":"******"})");
  }
  // Text that cannot be parsed is not echoed into the log; an empty object takes its place.
  EXPECT_EQ(startRequestLogText("not json"), "{}");
}

// Signalling's chain ids name (session, proc type); the manager logs the
// pair and hands the request to the call's conference.
TEST_F(ConferenceManagerTest, ChainIdsNameTheSessionAndTheType) {
  connectCall(1);
  // The ids follow no formula: 0 to 3 are session 0, 4 and 5 session 1, 6 and 7 session 0 again,
  // and 8 to 11 session 1. A table is therefore the one way to state the mapping.
  const struct {
    uint32_t id;
    const char* text;
  } chainIdCases[] = {
      {0, "session:0 ATX"},  {1, "session:0 ARX"},    {2, "session:0 VTX"},    {3, "session:0 VRX"},
      {4, "session:1 VTX"},  {5, "session:1 VRX"},    {6, "session:0 FECCTX"}, {7, "session:0 FECCRX"},
      {8, "session:1 ATX"},  {9, "session:1 ARX"},    {10, "session:1 FECCTX"}, {11, "session:1 FECCRX"},
  };
  for (const auto& c : chainIdCases) {
    onService([&] { manager->procChainStart(1, c.id); });
    EXPECT_TRUE(logs.contains(std::string("ConfMgr: conf_1 start ProcChain ") + c.text)) << c.id;
    onService([&] { manager->forceSendAllIDR(1, static_cast<int32_t>(c.id)); });
    // Skipping the 8 characters of "session:" leaves "0 ATX", the shorter form that this log line
    // uses.
    EXPECT_TRUE(logs.contains(std::string("ConfMgr: conf_1 forceSendAllIDR ") + (c.text + 8))) << c.id;
  }
  // The valid starts above have already written such lines, so the check compares with this count
  // and does not expect zero.
  const size_t before = logs.count("start ProcChain session");
  onService([&] {
    // 12 is the first id past the table; -1 and 40 try the other side and a value far outside it.
    manager->procChainStart(1, 12);
    manager->handleProcChainOperation(1, "funcStartProcChain", -1, nullptr);
    manager->onRequestAllIDR(1, 40);
  });
  EXPECT_EQ(logs.count("start ProcChain session"), before);
  EXPECT_TRUE(logs.contains("ConfMgr: conf_1 start ProcChain, invalid id 12"));
  EXPECT_TRUE(logs.contains("ConfMgr: conf_1 onRequestAllIDR, invalid id 40"));
  // An invalid id is turned away with its own message and does not raise the assertion that a
  // missing call does.
  EXPECT_FALSE(logs.contains("assert at file"));
}

// A request for a call already gone is reported and dropped; the service
// goes on.
TEST_F(ConferenceManagerTest, ChainRequestForAnUnknownCallIsReportedAndDropped) {
  connectCall(1);
  onService([&] { manager->procChainClose(7, 3); });
  // The request is logged before the call is looked up, so this line appears although conference 7
  // does not exist.
  EXPECT_TRUE(logs.contains("ConfMgr: conf_7 free ProcChain session:0 VRX"));
  EXPECT_TRUE(logs.contains("conf_7 not found"));
  EXPECT_EQ(logs.count("assert at file"), 1u);
  onService([&] { manager->onRequestAllIDR(7, 2); });
  // The count stays at one: a key frame request for an unknown call raises no assertion, unlike
  // closing a chain.
  EXPECT_EQ(logs.count("assert at file"), 1u);
  EXPECT_EQ(conf(1)->getCallIndex(), 1);
}

// Call events 5 and 6 are the call record's connection steps; the
// reconnection also tells the layout front the new invite went through.
TEST_F(ConferenceManagerTest, ConnectionEventsReachTheCallRecord) {
  connectCall(1);
  onService([&] {
    manager->onCallEventReport(1, 5, "");
    // The text "true" of event 6 becomes the net_changed flag of the connected step.
    manager->onCallEventReport(1, 6, "true");
    manager->onCallEventReport(9, 5, "");
  });
  Conference* conference = conf(1);
  ASSERT_NE(conference, nullptr);
  onService([&] {
    // The record is read through onService because the service changes it. A failing ASSERT here
    // leaves just the lambda, not the whole case.
    const std::vector<KZPLAT::GenericMap>& steps = conference->getCDRReport().reconn;
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_TRUE(steps[0].hasKey("connecting"));
    EXPECT_TRUE(steps[1].hasKey("connected"));
    EXPECT_TRUE(steps[1].getBoolean("net_changed"));
  });
  EXPECT_EQ(logs.count("LMA::onReinviteSuccess()"), 1u);
  EXPECT_TRUE(logs.contains("conf_9 not found"));
}

TEST_F(ConferenceManagerTest, ChainOperationsByName) {
  connectCall(1);
  onService([&] {
    manager->handleProcChainOperation(1, "funcStartProcChain", 4, nullptr);
    manager->handleProcChainOperation(1, "funcStopProcChain", 5, nullptr);
    manager->handleProcChainOperation(1, "funcCloseProcChain", 0, nullptr);
    // The name differs from the start operation by one lower-case letter, so it must be ignored.
    // Id 1 is used nowhere else here, which makes the absence of "session:0 ARX" proof that
    // nothing ran.
    manager->handleProcChainOperation(1, "funcStartProcchain", 1, nullptr);
    // Opening needs parameters, so a null pointer ends in a log line and not in a chain.
    manager->handleProcChainOperation(1, "funcOpenProcChain", 2, nullptr);
  });
  EXPECT_TRUE(logs.contains("ConfMgr: conf_1 start ProcChain session:1 VTX"));
  EXPECT_TRUE(logs.contains("ConfMgr: conf_1 stop ProcChain session:1 VRX"));
  EXPECT_TRUE(logs.contains("ConfMgr: conf_1 free ProcChain session:0 ATX"));
  EXPECT_FALSE(logs.contains("session:0 ARX"));
  EXPECT_TRUE(logs.contains("ConfMgr: conf_1 alloc ProcChain 2 without parameters"));
}

// The controller frees its records after the callback; the conference keeps
// its own copies, one per session, so people and content video send do not
// overwrite each other.
TEST_F(ConferenceManagerTest, KeptChainParametersAreOwnCopiesPerSession) {
  connectCall(1);
  onService([&] {
    // Both records die with this lambda, so whatever is read from the conference afterwards must
    // be its own copy.
    auto people = std::make_unique<Gandar::VideoPeopleParams>();
    people->networkParams._remoteIP = "10.0.0.1";
    people->networkParams._remotePort = 5000;
    auto content = std::make_unique<Gandar::ContentVideoParams>();
    content->networkParams._remoteIP = "10.0.0.2";
    content->networkParams._remotePort = 6000;
    mediakeytest::giveKey(people.get());
    mediakeytest::giveKey(content.get());
    // Ids 2 and 4 are video send in sessions 0 and 1. Copies kept by type alone would let the
    // second replace the first.
    manager->procChainOpen(1, 2, people.get());
    manager->procChainOpen(1, 4, content.get());
  });
  Conference* conference = conf(1);
  ASSERT_NE(conference, nullptr);
  // The address follows the chain opened last, here the content one.
  EXPECT_EQ(conference->getMcuAddress(), "10.0.0.2");
  EXPECT_EQ(conference->getMcuPort(), 6000);
  const Gandar::ProcChainParams* keptPeople = conference->getKeptChainParams(0, PROCID_VTX);
  const Gandar::ProcChainParams* keptContent = conference->getKeptChainParams(1, PROCID_VTX);
  ASSERT_NE(keptPeople, nullptr);
  ASSERT_NE(keptContent, nullptr);
  // The casts show that each copy keeps its concrete type; copying through the ProcChainParams
  // base would have cut off the derived part.
  EXPECT_NE(dynamic_cast<const Gandar::VideoPeopleParams*>(keptPeople), nullptr);
  EXPECT_NE(dynamic_cast<const Gandar::ContentVideoParams*>(keptContent), nullptr);
  EXPECT_EQ(keptPeople->networkParams._remoteIP, "10.0.0.1");
  EXPECT_EQ(keptContent->networkParams._remoteIP, "10.0.0.2");
  // A chain that was not opened has no kept parameters, and the lookup answers null.
  EXPECT_EQ(conference->getKeptChainParams(0, PROCID_ATX), nullptr);
  // Closing the content chain clears the address and port even though the people chain is still
  // open. keptContent is not read from here on.
  onService([&] { manager->procChainClose(1, 4); });
  EXPECT_EQ(conference->getMcuAddress(), "");
  EXPECT_EQ(conference->getMcuPort(), 0);
}

}  // namespace
}  // namespace KZSERVICE
