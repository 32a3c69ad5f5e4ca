// In-call notifications of a connected conference call against the scripted
// far end: information bodies turned into host reports, conference
// management, record status, far-end call-mode requests, added callees and
// merges, live and whiteboard timers, media-server updates, the information
// messages this side sends, and the cameras of a watch with a test owner.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "GanProto/Gandar.pb.h"
#include "gandar/source/CapHelper.h"
#include "gandar/source/Conference.h"
#include "gandar/source/GanCall.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/GanSurCall.h"
#include "gandar/source/GanUriHeader.h"
#include "gandar/source/Transformer.h"
#include "gandar/tests/ConferenceCallFixture.h"
#include "gandar/tests/FakeCalls.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/LogCapture.h"

namespace incalltest {

using Gandar::GanMsg;
using gandartest::ChainSeen;
using gandartest::confCallAlice;
using gandartest::confCallBob;
using gandartest::confCallIndex;
using gandartest::FakeHostEvent;

// The tests share one pattern: connect, note how many host events or frames there are, deliver a
// message built by bob or run an action of this side, and look only at what was added. The host's
// lists keep growing through a test, so a check without such a starting count would also see the
// reports of earlier steps.
class InCallTest : public gandartest::ConferenceCallFixture {
 protected:
  // Names and arguments of the host events from `from` on, leaving out the
  // frames' companions (chain and state reports).
  std::vector<FakeHostEvent> reportsFrom(size_t from) const {
    // The result is a copy, so later host events do not change it. A start equal to the current
    // number of events gives an empty list.
    std::vector<FakeHostEvent> out;
    for (size_t i = from; i < host.events.size(); ++i) out.push_back(host.events[i]);
    return out;
  }
};

// The far end states a media direction, and the host hears what it means for microphone and
// speaker. "sendonly" and "sendrecv" become "unmute"; "recvonly", "inactive" and "mute" become
// "mute". The speaker part depends on its present state: "sendonly" reports "on" while the speaker
// is not muted, but "keep" when it already is.
TEST_F(InCallTest, ConferenceManagementBodyMapsTheMediaDirection) {
  struct Case {
    const char* operation;
    bool speakerMuted;
    const char* reported;
    const char* speaker;
  } cases[] = {
      {"sendonly", false, "unmute", "on"},  {"sendonly", true, "unmute", "keep"}, {"sendrecv", true, "unmute", "off"},
      {"recvonly", true, "mute", "off"},    {"inactive", false, "mute", "on"},    {"mute", true, "mute", "keep"},
      {"", false, "", "keep"},
  };
  // One connected call serves all cases, so the stored conference state lives on from case to
  // case.
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + (c.speakerMuted ? " muted" : " unmuted"));
    // Silent reason: no NOTIFY for the local mute.
    run([&] { manager->mute(confCallIndex, Gandar::PROC_ARX, c.speakerMuted, 3, false); });
    const size_t before = host.confMgmtInfos.size();
    deliver(*bob->infoConfMgmt(c.operation, true, "chair@vesk"));
    // Stops here if nothing was added, as back() would otherwise return the report of an earlier
    // case.
    ASSERT_EQ(host.confMgmtInfos.size(), before + 1);
    const Gandar::ConfMgmtInfo& reported = host.confMgmtInfos.back();
    EXPECT_EQ(reported.operation, c.reported);
    EXPECT_EQ(reported.isMuteSpeaker, c.speaker);
    EXPECT_TRUE(reported.isChairmanMode);
    EXPECT_EQ(reported.chairmanUri, "chair@vesk");
    // The operation is also the first argument of the host event, and both must agree.
    EXPECT_EQ(host.named("onConfMgmtStateChanged").back().args[0], c.reported);
    // The stored state keeps no one-off request.
    run([&] {
      // After the report, operation and speaker wish are reset, while the chairman and the
      // existence of the conference stay. Otherwise a mute asked for once would be reported again
      // with the next partial update.
      const Gandar::ConfMgmtInfo& stored = call()->getConfMgmtInfo();
      EXPECT_TRUE(stored.operation.empty());
      EXPECT_EQ(stored.isMuteSpeaker, "keep");
      EXPECT_TRUE(stored.isExisting);
      EXPECT_EQ(stored.chairmanUri, "chair@vesk");
    });
  }
}

// The JSON form updates the stored state member by member; members of
// another type, and texts that are no JSON object, change nothing.
TEST_F(InCallTest, ConferenceManagementJsonIsAnIncrementalUpdate) {
  // The rows build on each other and cannot be reordered. Chairman, role, content flag and layout
  // keep what an earlier row set: "cm" in the second row still holds in the sixth. Operation and
  // speaker apply to one row only and fall back to empty and "keep".
  struct Step {
    const char* text;
    // When false, the rest of the row is only filler and is not compared.
    bool reported;
    const char* operation;
    const char* speaker;
    bool chairman;
    // Starts at 2. The text "3" has the wrong type and is ignored, the number 3 is taken, and
    // 99999999999 does not fit into 32 bits, so 3 remains.
    int32_t role;
    bool dcontent;
    const char* layoutMode;
  } steps[] = {
      {R"({"mute":true})", true, "mute", "keep", false, 2, false, ""},
      {R"({"cm":true})", true, "", "keep", true, 2, false, ""},
      {R"({"role":"3"})", true, "", "keep", true, 2, false, ""},
      {R"({"role":3,"mutesp":false,"dcont":true,"lm":"speaker"})", true, "", "off", true, 3, true, "speaker"},
      {R"({"role":99999999999,"cm":1,"lm":5,"mute":"yes"})", true, "", "keep", true, 3, true, "speaker"},
      {R"({"mute":false,"mutesp":true})", true, "unmute", "on", true, 3, true, "speaker"},
      {"[1,2]", false, "", "", false, 0, false, ""},
      {"not json", false, "", "", false, 0, false, ""},
      {"", false, "", "", false, 0, false, ""},
  };
  connect();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    const size_t before = host.confMgmtInfos.size();
    deliver(*bob->info("ConfMgmt", step.text));
    // Text that is not a JSON object gives no report at all. An object whose members are all of
    // the wrong type is different: it is still reported, with the old values.
    if (!step.reported) {
      EXPECT_EQ(host.confMgmtInfos.size(), before);
      continue;
    }
    ASSERT_EQ(host.confMgmtInfos.size(), before + 1);
    const Gandar::ConfMgmtInfo& info = host.confMgmtInfos.back();
    EXPECT_TRUE(info.isExisting);
    EXPECT_EQ(info.operation, step.operation);
    EXPECT_EQ(info.isMuteSpeaker, step.speaker);
    EXPECT_EQ(info.isChairmanMode, step.chairman);
    EXPECT_EQ(info.role, step.role);
    EXPECT_EQ(info.dcontent, step.dcontent);
    // The second flag follows the first here, since the content value came in through JSON.
    EXPECT_EQ(info.dcontentFromJson, step.dcontent);
    EXPECT_EQ(info.layoutMode, step.layoutMode);
    // Untouched members keep their values.
    EXPECT_EQ(info.conferenceMode, "normal");
    EXPECT_EQ(info.customizedLayout, "{\"stop\":true}");
  }
}

// The key of an information body decides which host event it leads to. Each row expects exactly
// one event or none; empty text and unknown keys give none.
TEST_F(InCallTest, CommonBodyKeys) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    // The kind of message matters for "tunneldata": the same text is reported when it comes in an
    // offer and ignored in a notification.
    bool asOffer;
    const char* report;  // the host event, "" none
    // Left empty either when nothing is reported or when the arguments are not compared, as in the
    // conference management row.
    std::vector<std::string> args;
  } cases[] = {
      {"im", "im", "hello", false, "onImNotification", {"hello"}},
      {"empty im", "im", "", false, "", {}},
      {"tunnelled data in an offer", "tunneldata", R"({"x":1})", true, "onInformation", {R"({"x":1})"}},
      {"tunnelled data in a notify", "tunneldata", R"({"x":1})", false, "", {}},
      {"empty tunnelled data", "tunneldata", "", true, "", {}},
      {"auxiliary properties", "confAuxProperties", "aux", false, "onConfAuxPropNotification", {"aux"}},
      {"empty auxiliary properties", "confAuxProperties", "", false, "", {}},
      {"call mode", "callMode", R"({"callMode":"audioOnly","reason":"bandwidth"})", false,
       "onNeedChangeCallModeNotifcation", {"1", "bandwidth"}},
      {"conference management", "ConfMgmt", R"({"drec":true})", false, "onConfMgmtStateChanged", {}},
      {"unknown key", "weather", "sunny", false, "", {}},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = host.events.size();
    deliver(*bob->info(c.key, c.value, c.asOffer));
    const std::vector<FakeHostEvent> reports = reportsFrom(before);
    if (std::string(c.report).empty()) {
      // The name is only read when the check fails, and then the list has at least one entry, so
      // the index is valid.
      EXPECT_TRUE(reports.empty()) << reports[0].name;
      continue;
    }
    // Counts events of every name, so a second report under another name would fail as well.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].name, c.report);
    EXPECT_EQ(reports[0].callIndex, confCallIndex);
    if (!c.args.empty()) {
      EXPECT_EQ(reports[0].args, c.args);
    }
  }

  // A whiteboard notification with another key is logged and still relayed;
  // the answer to this side's own request is not.
  KZPLAT::LogCapture log;
  deliver(*bob->featureNotify(Gandar::SUB_WHITEBOARD_START, confCallAlice, "STATE:200", "other", "board-1"));
  EXPECT_TRUE(log.contains("[WHITEBOARD] invalid body, no content"));
  deliver(*bob->featureAnswer(Gandar::SUB_WHITEBOARD_START, confCallAlice, "STATE:200"));
  std::vector<FakeHostEvent> boards = host.named("onWhiteboardStateChanged");
  // One event for two messages: the notification was relayed in spite of its unexpected key, the
  // answer was not.
  ASSERT_EQ(boards.size(), 1u);
  EXPECT_EQ(boards[0].args, (std::vector<std::string>{"board-1", "STATE:200"}));
}

// One message can carry a record name and a live name, and each name that is not empty leads to
// its own report. With only "rec-1" the record event comes alone; with both names both events
// come.
TEST_F(InCallTest, RecordStatusNotifications) {
  struct Case {
    const char* name;
    const char* recName;
    const char* liveName;
    bool live;
    bool record;
  } cases[] = {
      {"record name only", "rec-1", "", false, true},
      {"live name only", "", "live-1", true, false},
      {"both", "rec-1", "live-1", true, true},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, because the host keeps the events of the earlier ones.
    const size_t lives = host.named("onLiveStatusNotification").size();
    const size_t records = host.named("onRecordStatusNotification").size();
    deliver(*bob->infoRecord("rec@srv", true, c.recName, c.liveName, "conf@srv", "STATE:200"));
    const std::vector<FakeHostEvent> liveReports = host.named("onLiveStatusNotification");
    const std::vector<FakeHostEvent> recordReports = host.named("onRecordStatusNotification");
    ASSERT_EQ(liveReports.size(), lives + (c.live ? 1 : 0));
    ASSERT_EQ(recordReports.size(), records + (c.record ? 1 : 0));
    if (c.live) {
      // The live report has the flag, the name and the conference, but not the status; the record
      // report below ends with the status.
      EXPECT_EQ(liveReports.back().args, (std::vector<std::string>{"1", c.liveName, "conf@srv"}));
    }
    if (c.record) {
      EXPECT_EQ(recordReports.back().args, (std::vector<std::string>{"1", c.recName, "conf@srv", "STATE:200"}));
    }
  }
  // While this side's own recording of that URI is stopping, its status is
  // not reported.
  run([&] { controller->recordCtrlStart(confCallIndex, "rec@srv", false); });
  // The recording has to be accepted before it is stopped, so that the stop finds one that is
  // running.
  deliver(*bob->featureAnswer(Gandar::SUB_START_RECORD, "rec@srv", "STATE:200"));
  run([&] { controller->recordCtrlStop(confCallIndex, "rec@srv"); });
  const size_t records = host.named("onRecordStatusNotification").size();
  deliver(*bob->infoRecord("rec@srv", false, "rec-1", "", "conf@srv", "STATE:200"));
  EXPECT_EQ(host.named("onRecordStatusNotification").size(), records);
  // The filter looks at the URI alone: while "rec@srv" is stopping, a status from another recorder
  // still reaches the host.
  deliver(*bob->infoRecord("other@srv", false, "rec-2", "", "conf@srv", "STATE:200"));
  EXPECT_EQ(host.named("onRecordStatusNotification").size(), records + 1);
}

// A request of the far end is only passed on as a question to the host, and only if it makes
// sense: both members must be strings, the mode must be known and differ from the present one, and
// modes 6 and 7 allow no change. "none" asks for the previous mode, so with mode 1 now and 0
// before, the host is asked for 0.
TEST_F(InCallTest, CallModeRequestsOfTheFarEnd) {
  struct Case {
    const char* name;
    int32_t currentMode;  // set before the request; the previous mode is 0
    const char* text;
    const char* asked;    // "mode reason" the host is asked; "" nothing
    const char* logLine;  // expected in the log; "" none
  } cases[] = {
      {"audio only", 0, R"({"callMode":"audioOnly","reason":"low bandwidth"})", "1 low bandwidth", ""},
      {"already audio only", 1, R"({"callMode":"audioOnly","reason":"r"})", "", "is same with curCallMode"},
      {"undo", 1, R"({"callMode":"none","reason":"back"})", "0 back", ""},
      {"no reason", 0, R"({"callMode":"audioOnly"})", "", "resaon json type not string!"},
      {"numeric mode", 0, R"({"callMode":1,"reason":"r"})", "", "callMode json type not string!"},
      {"unknown mode", 0, R"({"callMode":"video","reason":"r"})", "", "unsupport callModeStr [video]"},
      {"content only", 6, R"({"callMode":"audioOnly","reason":"r"})", "", "not support change callMode!"},
      {"inactive", 7, R"({"callMode":"audioOnly","reason":"r"})", "", "not support change callMode!"},
      {"not json", 0, "audioOnly", "", "callMode json type not string!"},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run([&] {
      call()->setCallMode(c.currentMode);
      // Set after the current mode, so that the previous mode is 0 whatever setCallMode does to
      // it.
      call()->setPreviousCallMode(0);
    });
    const size_t before = host.named("onNeedChangeCallModeNotifcation").size();
    // A new capture for each case, so that a line logged by an earlier case cannot satisfy this
    // one.
    KZPLAT::LogCapture log;
    deliver(*bob->info("callMode", c.text));
    const std::vector<FakeHostEvent> asked = host.named("onNeedChangeCallModeNotifcation");
    if (std::string(c.asked).empty()) {
      EXPECT_EQ(asked.size(), before);
    } else {
      ASSERT_EQ(asked.size(), before + 1);
      // Mode and reason are joined so that the table can hold both in one text.
      EXPECT_EQ(asked.back().args[0] + " " + asked.back().args[1], c.asked);
    }
    if (!std::string(c.logLine).empty()) {
      EXPECT_TRUE(log.contains(c.logLine));
    }
  }

  // "none" after a real change from audio-video to audio only asks for
  // audio-video again; the far end's request alone changes nothing.
  run([&] {
    call()->setCallMode(0);
    // A real change notes the mode it came from: going from 0 to audio only leaves 0 as the
    // previous mode, which is what "none" asks for below.
    manager->callModeChanged(confCallIndex, Gandar::CALL_MODE_AUDIO_ONLY, false, false);
  });
  deliver(*bob->info("callMode", R"({"callMode":"none","reason":"undo"})"));
  EXPECT_EQ(host.named("onNeedChangeCallModeNotifcation").back().args,
            (std::vector<std::string>{"0", "undo"}));
  // The host was asked for mode 0 but has not acted on it, so the call is still audio only.
  run([&] { EXPECT_EQ(call()->getCallMode(), Gandar::CALL_MODE_AUDIO_ONLY); });
}

// A change made before the call is connected has to wait, because it works on media chains that
// are not open yet. It is applied once the answer has opened them.
TEST_F(InCallTest, LocalCallModeChangeWhileOfferingIsAppliedWhenConnected) {
  place();
  run([&] { controller->callModeChanged(confCallIndex, Gandar::CALL_MODE_AUDIO_ONLY, true, true); });
  // Nothing may be updated at this point; the request is only remembered.
  EXPECT_TRUE(host.seen("procChainUpdate").empty());
  deliver(*bob->trying("m-1"));
  deliver(*bob->answerWith("STATE:200", testbed::serverMedia(testbed::ServerMedia())));
  // Opened as negotiated, then the video chains muted; the audio mute flag
  // of the request is not kept.
  const std::map<uint32_t, ChainSeen> updated = host.byId("procChainUpdate");
  // Just the chains 2 and 3 are touched. An update of any other chain would raise the count.
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_TRUE(updated.at(2).mute);
  EXPECT_TRUE(updated.at(3).mute);
  run([&] {
    EXPECT_EQ(call()->getCallMode(), Gandar::CALL_MODE_AUDIO_ONLY);
    // False means that the outgoing audio is not muted, although the request above asked for it.
    EXPECT_FALSE(call()->getMediaStatus().at(Gandar::PROC_ATX));
  });
}

// The host's last request before connection is the one applied, also when
// it asks for the mode the call already has.
TEST_F(InCallTest, LastCallModeRequestBeforeConnectionWins) {
  place();
  run([&] {
    // Makes sure of the starting mode; the test only has a point if the second request below asks
    // for the mode the call already has.
    ASSERT_EQ(call()->getCallMode(), Gandar::CALL_MODE_AUDIO_VIDEO);
    controller->callModeChanged(confCallIndex, Gandar::CALL_MODE_AUDIO_ONLY, false, false);
    // This request changes nothing by itself, but it has to replace the audio-only request before
    // it. If it were skipped as no change, the older one would still be waiting.
    controller->callModeChanged(confCallIndex, Gandar::CALL_MODE_AUDIO_VIDEO, false, false);
  });
  deliver(*bob->trying("m-1"));
  deliver(*bob->answerWith("STATE:200", testbed::serverMedia(testbed::ServerMedia())));
  // An audio-only request left over would have muted the video chains here, as the test before
  // this one shows.
  EXPECT_TRUE(host.byId("procChainUpdate").empty());
  run([&] { EXPECT_EQ(call()->getCallMode(), Gandar::CALL_MODE_AUDIO_VIDEO); });
}

// Follows five callees through acceptance, refusal, leaving, time-out and cancelling. The list of
// reports grows through the whole test, so the indexes 0 to 3 rely on the order of these steps.
TEST_F(InCallTest, AddingCalleesAgainstThePeer) {
  connect();
  // The number of frames so far, so that sentOf looks only at what the following action sends. It
  // is taken again before later actions.
  size_t sent = host.frames.size();
  run([&] {
    controller->addOtherCallee(confCallIndex, "ae-1", {{"carol@SOFT", {"c1", "c2"}}, {"dave@SOFT", {}}}, "video");
  });
  std::vector<std::unique_ptr<GanMsg>> offers = sentOf(Gandar::SUB_ADD, sent);
  // Each callee gets an offer of its own, in the order of the list.
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0]->getMethod(), Gandar::OFFER);
  const Gandar::GanUriHeader carol = offers[0]->getTo();
  EXPECT_EQ(carol.uri, "carol@SOFT");
  // Aliases, the "ae-1" value and the call type travel in the callee's own header, not in a body.
  EXPECT_EQ(carol.alias, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(carol.ae, "ae-1");
  EXPECT_EQ(carol.callType, "video");
  EXPECT_EQ(offers[1]->getTo().uri, "dave@SOFT");

  // Carol accepts, Dave refuses.
  deliver(*bob->featureAnswer(Gandar::SUB_ADD, "carol@SOFT", "STATE:200"));
  deliver(*bob->featureAnswer(Gandar::SUB_ADD, "dave@SOFT", "SIG:486"));
  ASSERT_EQ(host.conferees.size(), 2u);
  EXPECT_EQ(host.conferees[0].uri, "carol@SOFT");
  EXPECT_TRUE(host.conferees[0].isSuccess);
  EXPECT_EQ(host.conferees[0].reason, "STATE:200");
  EXPECT_EQ(host.conferees[1].uri, "dave@SOFT");
  EXPECT_FALSE(host.conferees[1].isSuccess);
  EXPECT_EQ(host.conferees[1].reason, "SIG:486");
  run([&] {
    // State 4 is reached by the answer that accepts; a refused callee is not kept in the
    // conference at all.
    EXPECT_EQ(call()->getConference()->getConfereeState("carol@SOFT"), 4);
    EXPECT_FALSE(call()->getConference()->hasConferee("dave@SOFT"));
  });

  // Carol leaves. The stack takes a received BYE as the end of the whole
  // call, so the party's BYE is handed to the call's handler directly.
  run([&] {
    GanMsg bye(Gandar::BYE, Gandar::SUB_ADD);
    bye.setTo(Gandar::GanUriHeader("carol@SOFT"));
    bye.setStatusStr("STATE:200");
    // The message is made here and not parsed from a frame, so it has to be marked as received by
    // hand.
    bye.setDirection(GanMsg::kDirectionReceived);
    EXPECT_TRUE(call()->notCallMsgHandle(&bye));
  });
  ASSERT_EQ(host.conferees.size(), 3u);
  // Leaving is reported as no success, together with the status of the BYE. "STATE:200" alone
  // therefore does not tell the host that somebody joined.
  EXPECT_FALSE(host.conferees[2].isSuccess);
  EXPECT_EQ(host.conferees[2].reason, "STATE:200");

  // Erin never answers: after the add timer a BYE "SIG:487" goes to her and
  // the host hears "SIG:408"; the call itself stays.
  sent = host.frames.size();
  run([&] { controller->addOtherCallee(confCallIndex, "", {{"erin@SOFT", {}}}, ""); });
  // Exactly the waiting time of an add, so the timer is due now.
  advance(60000);
  std::vector<std::string> byes;
  // The offer to Erin is among these frames too, so only the byes are collected.
  for (const std::unique_ptr<GanMsg>& msg : sentFrom(sent)) {
    if (msg->getMethod() == Gandar::BYE) byes.push_back(msg->getTo().uri + " " + msg->getStatusStr());
  }
  // The two sides hear different reasons: the callee is told "SIG:487", the host "SIG:408".
  EXPECT_EQ(byes, std::vector<std::string>{"erin@SOFT SIG:487"});
  ASSERT_EQ(host.conferees.size(), 4u);
  EXPECT_EQ(host.conferees[3].uri, "erin@SOFT");
  EXPECT_EQ(host.conferees[3].reason, "SIG:408");
  EXPECT_EQ(state(), Gandar::CALL_STATE_CONNECTED);

  // Frank is cancelled while being added (and a callee never added is
  // skipped): one BYE, no report; his late answer is ignored.
  run([&] { controller->addOtherCallee(confCallIndex, "", {{"frank@SOFT", {}}}, ""); });
  // Taken after the offer has left, so that only what the cancelling sends is looked at.
  sent = host.frames.size();
  run([&] { controller->cancelAddCallee(confCallIndex, {"frank@SOFT", "nobody@SOFT"}); });
  byes.clear();
  for (const std::unique_ptr<GanMsg>& msg : sentFrom(sent)) {
    if (msg->getMethod() == Gandar::BYE) byes.push_back(msg->getTo().uri + " " + msg->getStatusStr());
  }
  EXPECT_EQ(byes, std::vector<std::string>{"frank@SOFT SIG:487"});
  KZPLAT::LogCapture log;
  deliver(*bob->featureAnswer(Gandar::SUB_ADD, "frank@SOFT", "STATE:200"));
  EXPECT_TRUE(log.contains("remoteUri frank@SOFT does not exist!"));
  // Still four: neither the cancelling nor the late answer added a report.
  EXPECT_EQ(host.conferees.size(), 4u);
  EXPECT_EQ(state(), Gandar::CALL_STATE_CONNECTED);
}

// Each pending callee keeps its own time-out: an answer of one ends only
// that callee's wait.
TEST_F(InCallTest, AnAddAnswerEndsOnlyItsCalleesWait) {
  // Both callees are added in one request, so their waits start together.
  connect();
  run([&] { controller->addOtherCallee(confCallIndex, "", {{"carol@SOFT", {}}, {"dave@SOFT", {}}}, ""); });
  advance(30000);
  deliver(*bob->featureAnswer(Gandar::SUB_ADD, "carol@SOFT", "STATE:200"));
  const size_t sent = host.frames.size();
  // The two steps of 30000 ms make up the full 60000 ms. Dave's time-out must be due now even
  // though Carol's answer came halfway; ending all waits of this kind with her answer would leave
  // him pending for good.
  advance(30000);
  std::vector<std::string> byes;
  for (const std::unique_ptr<GanMsg>& msg : sentFrom(sent)) {
    if (msg->getMethod() == Gandar::BYE) byes.push_back(msg->getTo().uri + " " + msg->getStatusStr());
  }
  // No BYE for Carol: her wait ended with her answer.
  EXPECT_EQ(byes, std::vector<std::string>{"dave@SOFT SIG:487"});
  ASSERT_EQ(host.conferees.size(), 2u);
  EXPECT_EQ(host.conferees[0].uri, "carol@SOFT");
  EXPECT_TRUE(host.conferees[0].isSuccess);
  EXPECT_EQ(host.conferees[1].uri, "dave@SOFT");
  EXPECT_FALSE(host.conferees[1].isSuccess);
  EXPECT_EQ(host.conferees[1].reason, "SIG:408");
  EXPECT_EQ(state(), Gandar::CALL_STATE_CONNECTED);
}

// When a second call is answered while one is connected, its caller is invited into the conference
// of the connected call instead.
TEST_F(InCallTest, AnsweredCallIsMergedIntoTheConnectedCall) {
  connect();
  testbed::NewCallNotice notice;
  // The id of the new call. It differs from the connected call's id, which lets the check of the
  // offer below tell the two apart.
  notice.callId = "srv-carol";
  notice.self = confCallAlice;
  notice.caller = "carol@SOFT";
  notice.meetingId = "m-9";
  deliver(*testbed::newCallNotify(notice));
  ASSERT_EQ(host.named("onCallIncoming").size(), 1u);
  // The index comes from the host event, the way a host would learn it, and is what the answer
  // refers to.
  const int32_t incoming = host.named("onCallIncoming")[0].callIndex;
  const size_t sent = host.frames.size();
  run([&] {
    Gandar::AnswerCallParams params;
    params.callIndex = incoming;
    // The answered party is the one who called; her URI becomes the target of the offer.
    params.calleeUri = "carol@SOFT";
    controller->callMakeAnswer(params, "");
  });
  // The connected call offers Carol into its conference.
  std::vector<std::unique_ptr<GanMsg>> adds = sentOf(Gandar::SUB_ADD, sent);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0]->getTo().uri, "carol@SOFT");
  // The offer belongs to the connected call and not to "srv-carol".
  EXPECT_EQ(adds[0]->getCallId(), callId);
  // State 2 is the waiting state after the offer; her answer moves the party on to 4.
  run([&] { EXPECT_EQ(call()->getConference()->getConfereeState("carol@SOFT"), 2); });
  // Her answer steps the party; a merged party has no record to report.
  deliver(*bob->featureAnswer(Gandar::SUB_ADD, "carol@SOFT", "STATE:200"));
  run([&] { EXPECT_EQ(call()->getConference()->getConfereeState("carol@SOFT"), 4); });
  // Unlike callees added through addOtherCallee, a merged party makes no conferee report even when
  // it accepts.
  EXPECT_TRUE(host.conferees.empty());
  EXPECT_EQ(state(), Gandar::CALL_STATE_CONNECTED);
}

// A live start that stays unanswered for 10000 ms ends the whole call. This is stricter than
// adding a callee, where a time-out costs only that callee.
TEST_F(InCallTest, LiveStartTimerEndsTheCall) {
  connect();
  const size_t sent = host.frames.size();
  run([&] { controller->liveCtrlStart(confCallIndex, "live-1"); });
  // The request must really have left; otherwise the time-out would prove nothing.
  ASSERT_EQ(sentOf(Gandar::SUB_START_LIVE, sent).size(), 1u);
  KZPLAT::LogCapture log;
  advance(10000);
  EXPECT_TRUE(log.contains("Start live timeout, drop call."));
  std::vector<std::string> byes;
  for (const std::unique_ptr<GanMsg>& msg : sentFrom(sent)) {
    if (msg->getMethod() == Gandar::BYE) byes.push_back(msg->getStatusStr());
  }
  EXPECT_EQ(byes, std::vector<std::string>{"SIG:497"});
  // The last report gives the same reason as the BYE, so host and far end agree on why the call
  // ended.
  EXPECT_EQ(reports().back(), std::make_pair(std::string("5"), std::string("SIG:497")));
}

TEST_F(InCallTest, WhiteboardTimeoutAndFailure) {
  connect();
  run([&] { controller->whiteboardStart(confCallIndex); });
  // This side's own request is relayed when it leaves (it is no answer).
  ASSERT_EQ(host.named("onWhiteboardStateChanged").size(), 1u);
  // No answer comes within 10000 ms, which gives a second report with an empty first argument and
  // "SIG:408".
  advance(10000);
  std::vector<FakeHostEvent> boards = host.named("onWhiteboardStateChanged");
  ASSERT_EQ(boards.size(), 2u);
  EXPECT_EQ(boards[1].args, (std::vector<std::string>{"", "SIG:408"}));
  // A request the stack could not deliver.
  run([&] {
    // Made by hand and handed to the event handler directly, as the test has no frame that fails
    // to be delivered.
    GanMsg request(Gandar::NOTIFY, Gandar::SUB_WHITEBOARD_START);
    request.setDirection(GanMsg::kDirectionSent);
    EXPECT_TRUE(call()->notCallEventHandle(18, &request));
    // Other events, and the stop's, report nothing.
    EXPECT_TRUE(call()->notCallEventHandle(17, &request));
    GanMsg stop(Gandar::NOTIFY, Gandar::SUB_WHITEBOARD_STOP);
    EXPECT_FALSE(call()->notCallEventHandle(19, &stop));
  });
  boards = host.named("onWhiteboardStateChanged");
  // Three handler calls, one new report.
  ASSERT_EQ(boards.size(), 3u);
  EXPECT_EQ(boards[2].args, (std::vector<std::string>{"", "SIG:499"}));
}

// New server media in an information message must change the open chains in place: same records,
// no reset, nothing opened a second time.
TEST_F(InCallTest, McuResourceInfoUpdatesTheOpenChains) {
  connect();
  // Copied before the update so that each chain can be compared with the record it was opened
  // with.
  const std::map<uint32_t, ChainSeen> opened = host.byId("procChainOpen");
  // Only address and audio payload differ from the media the helper gives by default, so changes
  // in the chains can be traced to these two.
  testbed::ServerMedia moved;
  moved.connection = "192.0.2.77";
  moved.audioKey = 97;
  deliver(*bob->infoSdp(testbed::serverMedia(moved)));
  const std::map<uint32_t, ChainSeen> updated = host.byId("procChainUpdate");
  EXPECT_EQ(updated.size(), opened.size());
  for (const auto& [id, seen] : updated) {
    SCOPED_TRACE(id);
    EXPECT_EQ(seen.record, opened.at(id).record);
    EXPECT_FALSE(seen.needReset);
    // Content FECC survives negotiation without a media line of its own.
    if (id != 10 && id != 11) {
      EXPECT_EQ(seen.network._remoteIP, "192.0.2.77");
    }
  }
  // Chain 1 takes its payload from the audio key of the new media.
  EXPECT_EQ(updated.at(1).localPayload, 97);
  EXPECT_EQ(host.seen("procChainOpen").size(), opened.size());

  // An INFO whose SDP body does not parse changes nothing.
  host.chains.clear();
  KZPLAT::LogCapture log;
  run([&] {
    GanMsg info(Gandar::NOTIFY, Gandar::SUB_INFO);
    info.getProtoMsg().set_contenttype(GanProto::BodySdp);
    // Content type and type URL both announce SDP, so the handler does try to read the body. The
    // two bytes 0xff cannot be parsed: each says that another byte of the number follows, and then
    // the data ends.
    info.getProtoMsg().mutable_contentbody()->set_type_url("type.googleapis.com/GanProto.GanBody.SdpBody");
    info.getProtoMsg().mutable_contentbody()->set_value("\xff\xff");
    info.setDirection(GanMsg::kDirectionReceived);
    // The message counts as handled even though its body is unusable.
    EXPECT_TRUE(call()->notCallMsgHandle(&info));
  });
  EXPECT_TRUE(log.contains("no sdp in Info!"));
  EXPECT_TRUE(host.chains.empty());
}

// Five actions of this side, five information messages. Each one is told apart by its key, so the
// bodies can be collected in a map without regard to the order of sending.
TEST_F(InCallTest, OutboundInformationBodies) {
  connect();
  const size_t sent = host.frames.size();
  run([&] {
    controller->dialDtmf(confCallIndex, "ivr@srv", "12#\"");
    controller->setForcedFocus(confCallIndex, true);
    controller->sendInformation(confCallIndex, {"carol@SOFT", "dave@SOFT"}, R"({"hello":"world"})");
    // Takes no call index, unlike the others, and still has to reach the connected call.
    controller->orientationChanged(90);
    controller->changeMediaServer(confCallIndex, "10.9.9.9");
  });
  std::vector<std::unique_ptr<GanMsg>> infos = sentOf(Gandar::SUB_INFO, sent);
  // Two recipients of sendInformation do not mean two messages: the text goes out once, and the
  // recipients are listed inside it.
  ASSERT_EQ(infos.size(), 5u);
  std::map<std::string, std::string> bodies;
  for (const std::unique_ptr<GanMsg>& msg : infos) {
    EXPECT_EQ(msg->getMethod(), Gandar::NOTIFY);
    EXPECT_EQ(msg->getStatusStr(), "STATE:200");
    Gandar::CommonInfo info;
    ASSERT_TRUE(msg->getCommonInfo(info));
    bodies[info.key] = info.value;
    // Only the digits go straight to the URI given. The other four go to the far end of the call,
    // which includes the tunnelled text meant for Carol and Dave.
    EXPECT_EQ(msg->getTo().uri, info.key == "dtmf" ? "ivr@srv" : confCallBob) << info.key;
  }
  // DTMF: a one-element array whose object holds the digits.
  const KZPLAT::GenericMap dtmf = KZPLAT::jsonToGenericMap(bodies["dtmf"]);
  // An array at the top of a JSON text has no name of its own; the conversion files it under the
  // key "null".
  ASSERT_EQ(dtmf.getType("null"), KZPLAT::GenericMap::kTypeObjectArray) << bodies["dtmf"];
  ASSERT_EQ(dtmf.getObjectArray("null").size(), 1u);
  // The quotation mark has to come back as it was typed, which needs proper escaping when the body
  // is written.
  EXPECT_EQ(dtmf.getObjectArray("null")[0].getString("content"), "12#\"");
  EXPECT_EQ(bodies["ff"], "true");
  ASSERT_TRUE(KZPLAT::isJsonObjectText(bodies["tunneldata"])) << bodies["tunneldata"];
  const KZPLAT::GenericMap tunnel = KZPLAT::jsonToGenericMap(bodies["tunneldata"]);
  EXPECT_EQ(tunnel.getStringArray("dst"), (std::vector<std::string>{"carol@SOFT", "dave@SOFT"}));
  // The text given by the host is embedded as a nested object and not as a quoted string, so its
  // members can be read directly.
  EXPECT_EQ(tunnel.getObject("data").getString("hello"), "world");
  EXPECT_EQ(bodies["ori"], "90");
  EXPECT_EQ(bodies["mediaChange"], "10.9.9.9");
  // This side's own information messages report nothing back to the host.
  EXPECT_TRUE(host.named("onInformation").empty());
}

// ---------------------------------------------------------------------------
// Cameras of a watch

// A watch call that routes its cameras' messages to its conference, as the
// surveillance call does, so the stack lets them leave.
class CameraOwner : public gandartest::RecordingSurCall {
 public:
  using RecordingSurCall::RecordingSurCall;
  // The add and bye messages of cameras get the conference's own verdict, which also steps the
  // party they concern. Everything else, and a null message, is simply let through.
  bool notCallMsgHandle(GanMsg* msg) override {
    if (msg != nullptr && (msg->getSubType() == Gandar::SUB_SUR_ADD || msg->getSubType() == Gandar::SUB_SUR_BYE)) {
      return getConference()->handleMsg(msg);
    }
    return true;
  }
};

// What stopping a camera sends depends on what the watch holds: an unknown camera sends nothing,
// one of several is removed with its own bye, and the last one drops the whole watch. A refused
// camera still counts as held, so in the third row stopping cam1 is a removal and not a drop.
TEST_F(InCallTest, CamerasOfAWatch) {
  struct Stop {
    const char* name;
    std::vector<std::string> cameras;  // added, in order
    std::vector<std::string> failed;   // answered with a refusal
    std::string stopped;
    const char* sent;  // "remove", "drop" or "" nothing
  } stops[] = {
      {"unknown camera", {"cam1@ipc", "cam2@ipc"}, {}, "cam9@ipc", ""},
      {"one of two", {"cam1@ipc", "cam2@ipc"}, {}, "cam1@ipc", "remove"},
      {"one of two while the other failed", {"cam1@ipc", "cam2@ipc"}, {"cam2@ipc"}, "cam1@ipc", "remove"},
      {"the last one", {"cam1@ipc"}, {}, "cam1@ipc", "drop"},
  };
  connect();
  // Raised before use, so the rows get the indexes 41 to 44. They must differ, because a watch
  // that is not dropped stays in the manager's table.
  int32_t watchIndex = 40;
  for (const Stop& s : stops) {
    SCOPED_TRACE(s.name);
    // Borrowed only: the manager owns the watch after addCall. The pointer is good until the watch
    // is dropped.
    CameraOwner* owner = nullptr;
    const int32_t index = ++watchIndex;
    run([&] {
      int32_t handle = -1;
      // Fills in the handle that the watch is built with below, which ties the stack's call to the
      // manager's.
      Gandar::GanstkCall* watch = manager->getGanStack()->ganCallNew(1, handle);
      ASSERT_NE(watch, nullptr);
      // Set directly, so that the cameras can be added without setting up the watch by messages
      // first.
      watch->setState(Gandar::STK_CONNECTED);
      auto made = std::make_unique<CameraOwner>(index, Gandar::CALL_STATE_CONNECTED, handle);
      made->on(manager->getGanStack());
      // Taken before the move, after which made is empty.
      owner = made.get();
      manager->addCall(std::move(made));
    });
    size_t sent = host.frames.size();
    run([&] {
      for (const std::string& camera : s.cameras) owner->getConference()->addSurClient(camera, "Cam");
      // A camera added twice is offered once.
      owner->getConference()->addSurClient(s.cameras[0], "Cam");
    });
    std::vector<std::unique_ptr<GanMsg>> adds = sentOf(Gandar::SUB_SUR_ADD, sent);
    // Equal to the number of distinct cameras, which shows that the repeated add sent nothing.
    ASSERT_EQ(adds.size(), s.cameras.size());
    const size_t watchedBefore = host.named("onWatchIPCStateChanged").size();
    run([&] {
      for (const std::string& camera : s.failed) {
        // The answer is handed to the conference directly. Its To header names the camera, and
        // that is how the party is found.
        GanMsg refusal(Gandar::ANSWER, Gandar::SUB_SUR_ADD);
        refusal.setTo(Gandar::GanUriHeader(camera));
        refusal.setStatusStr("SIG:404");
        refusal.setDirection(GanMsg::kDirectionReceived);
        EXPECT_TRUE(owner->getConference()->handleMsg(&refusal));
      }
    });
    std::vector<FakeHostEvent> watched = host.named("onWatchIPCStateChanged");
    // One report for each refused camera and none for the rest, which are still waiting for an
    // answer.
    ASSERT_EQ(watched.size(), watchedBefore + s.failed.size());
    if (!s.failed.empty()) {
      EXPECT_EQ(watched.back().callIndex, index);
      EXPECT_EQ(watched.back().args[2], "4");
      EXPECT_EQ(watched.back().args[3], "SIG:404");
    }
    sent = host.frames.size();
    run([&] { owner->getConference()->stopSurClient(s.stopped); });
    std::vector<std::string> byes;
    for (const std::unique_ptr<GanMsg>& msg : sentFrom(sent)) {
      if (msg->getMethod() != Gandar::BYE) continue;
      // A removal is noted with the camera's URI, so the check below also covers who it was sent
      // to. Any other BYE counts as the end of the watch.
      byes.push_back(msg->getSubType() == Gandar::SUB_SUR_BYE ? "remove " + msg->getTo().uri : "drop");
    }
    const std::string expected = s.sent;
    if (expected.empty()) {
      EXPECT_TRUE(byes.empty());
    } else if (expected == "remove") {
      EXPECT_EQ(byes, std::vector<std::string>{"remove " + s.stopped});
    } else {
      EXPECT_EQ(byes, std::vector<std::string>{"drop"});
      // The dropped watch has left the table (and is gone).
      run([&] { EXPECT_EQ(manager->getCallByIndex(index), nullptr); });
      // Skips the checks below: the watch has been destroyed together with its conference, and
      // owner no longer points to anything.
      continue;
    }
    run([&] {
      // Holds for the unknown camera too, which was never added; in that row the loop below proves
      // that both real ones were left alone.
      EXPECT_EQ(owner->getConference()->findAddingParty(s.stopped), nullptr);
      // The other cameras stay held.
      for (const std::string& camera : s.cameras) {
        if (camera == s.stopped) continue;
        // A camera that was refused must be found as well: a refusal is reported to the host but
        // does not remove the party.
        EXPECT_NE(owner->getConference()->findAddingParty(camera), nullptr) << camera;
      }
    });
  }
}

}  // namespace incalltest
