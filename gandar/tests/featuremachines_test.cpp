// The conference features' state machines of a connected call: recording,
// annotation, content live and added parties, each driven row by row with
// built messages and stack events, and the cameras of a watch through a
// test owner, checked by the host's reports and the messages that leave.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GanProto/Gandar.pb.h"
#include "gandar/source/CapHelper.h"
#include "gandar/source/Conference.h"
#include "gandar/source/GanCall.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/GanStackCallFsm.h"
#include "gandar/source/GanSurCall.h"
#include "gandar/source/GanUriHeader.h"
#include "gandar/source/RecordManager.h"
#include "gandar/source/Transformer.h"
#include "gandar/tests/ConferenceCallFixture.h"
#include "gandar/tests/FakeCalls.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/LogCapture.h"

namespace featuremachinestest {

using Gandar::GanMsg;
using gandartest::confCallBob;
using gandartest::confCallIndex;
using gandartest::FakeHostEvent;

// The direction is half of what a row means: recSentStart and recRecvStart are the same offer, but
// the first makes this side the recorder and the second makes it the recorded party.
const int32_t sentDir = GanMsg::kDirectionSent;
const int32_t recvDir = GanMsg::kDirectionReceived;

// One message or stack event handed to a feature object: `event` -1 is a
// message, any other value a stack event about the message.
struct FeatureInput {
  // For a stack event this is the direction of the message the event is about, so an offer from
  // the far end that this side left unanswered is a received one.
  int32_t direction;
  Gandar::GanMethod method;
  Gandar::GanSubType subType;
  const char* status;
  // The event numbers differ by feature: the rows for an unanswered start use 17 for recordings
  // and added parties, 20 for annotation and 22 for content live.
  int32_t event;
};

// Builds a message without sending it. The recording and added-party tests find their object by
// the `to` address, even for received messages, so it must be the URI the row is about. The caller
// keeps ownership and lends the handlers a plain pointer.
std::unique_ptr<GanMsg> featureMessage(const FeatureInput& input, const std::string& to) {
  auto msg = std::make_unique<GanMsg>(input.method, input.subType);
  msg->setTo(Gandar::GanUriHeader(to));
  msg->setStatusStr(input.status);
  msg->setDirection(input.direction);
  return msg;
}

// The annotation details of a received message's common body.
void setAnnotationBody(GanMsg& msg, const std::string& json) {
  // The text is not checked here, so a row can also pass JSON that is no object, such as [true].
  Gandar::CommonInfo body;
  body.key = "annotation";
  body.value = json;
  msg.setCommonInfo(body);
}

class FeatureMachinesTest : public gandartest::ConferenceCallFixture {
 protected:
  // The host events of one name that arrived from `from` on.
  std::vector<FakeHostEvent> namedFrom(const std::string& name, size_t from) const {
    std::vector<FakeHostEvent> out;
    for (size_t i = from; i < host.events.size(); ++i) {
      if (host.events[i].name == name) out.push_back(host.events[i]);
    }
    return out;
  }
};

// ---------------------------------------------------------------------------
// Recording

const FeatureInput recSentStart{sentDir, Gandar::OFFER, Gandar::SUB_START_RECORD, "STATE:200", -1};
const FeatureInput recSentStop{sentDir, Gandar::OFFER, Gandar::SUB_STOP_RECORD, "STATE:200", -1};
const FeatureInput recStartOk{recvDir, Gandar::ANSWER, Gandar::SUB_START_RECORD, "STATE:200", -1};
// These three inputs belong to the recorded side: the offers come in, and the ANSWER this side
// sends is its consent.
const FeatureInput recRecvStart{recvDir, Gandar::OFFER, Gandar::SUB_START_RECORD, "STATE:200", -1};
const FeatureInput recRecvStop{recvDir, Gandar::OFFER, Gandar::SUB_STOP_RECORD, "STATE:200", -1};
const FeatureInput recConsentOk{sentDir, Gandar::ANSWER, Gandar::SUB_START_RECORD, "STATE:200", -1};

// Feeds each row straight into the record manager, without the stack, and checks only the last
// step. The states seen are 1 while starting, 2 once started and 3 while stopping; a recording
// that ended is no longer found. An answer of "SIG:462" to a start also leads to state 2, with
// that code passed on as the reason.
TEST_F(FeatureMachinesTest, RecordingTable) {
  struct Case {
    const char* name;
    // Whether this side is the one being recorded. It is part of the lookup together with the URI,
    // and the host gets it as the last checked value of the report.
    bool recorded;
    std::vector<FeatureInput> path;  // the last entry is the one checked
    // A failed stop ends differently by cause and side. For the recorder, an undelivered stop goes
    // back to 2 and an unanswered one stays in 3, both with "SIG:408"; on the recorded side an
    // unanswered stop removes the recording.
    int32_t state;                   // after the last entry; -1 removed
    const char* report;              // "state reason" of the last entry; "" none
    // True does not promise a change: a second accept of a started recording returns true and
    // reports nothing, while an unsuitable event or an answer without a recording returns false.
    bool result;
    size_t answersSent;  // start answers this side sent on the last entry
  } cases[] = {
      {"1 start sent", false, {recSentStart}, 1, "1 STATE:200", true, 0},
      {"2 start accepted", false, {recSentStart, recStartOk}, 2, "2 STATE:200", true, 0},
      {"2 already recording counts as success", false,
       {recSentStart, {recvDir, Gandar::ANSWER, Gandar::SUB_START_RECORD, "SIG:462", -1}}, 2, "2 SIG:462", true, 0},
      {"3 start refused", false,
       {recSentStart, {recvDir, Gandar::ANSWER, Gandar::SUB_START_RECORD, "SIG:403", -1}}, -1, "0 SIG:403", true, 0},
      {"4 stop while starting", false, {recSentStart, recSentStop}, 3, "3 STATE:200", true, 0},
      {"5 stop while started", false, {recSentStart, recStartOk, recSentStop}, 3, "3 STATE:200", true, 0},
      {"6 server ends it", false,
       {recSentStart, recStartOk, {recvDir, Gandar::NOTIFY, Gandar::SUB_START_RECORD, "SIG:500", -1}}, -1,
       "0 SIG:500", true, 0},
      {"7 server confirms it", false,
       {recSentStart, recStartOk, {recvDir, Gandar::NOTIFY, Gandar::SUB_START_RECORD, "STATE:200", -1}}, 2,
       "2 STATE:200", true, 0},
      {"8 stop accepted", false,
       {recSentStart, recStartOk, recSentStop, {recvDir, Gandar::ANSWER, Gandar::SUB_STOP_RECORD, "STATE:200", -1}},
       -1, "0 STATE:200", true, 0},
      {"9 stop refused", false,
       {recSentStart, recStartOk, recSentStop, {recvDir, Gandar::ANSWER, Gandar::SUB_STOP_RECORD, "SIG:500", -1}}, 2,
       "2 SIG:500", true, 0},
      {"10 start undelivered", false,
       {recSentStart, {sentDir, Gandar::OFFER, Gandar::SUB_START_RECORD, "STATE:200", 18}}, -1, "0 SIG:408", true, 0},
      {"11 start unanswered", false,
       {recSentStart, {sentDir, Gandar::OFFER, Gandar::SUB_START_RECORD, "STATE:200", 17}}, -1, "0 SIG:408", true, 0},
      {"12 stop undelivered", false,
       {recSentStart, recStartOk, recSentStop, {sentDir, Gandar::OFFER, Gandar::SUB_STOP_RECORD, "STATE:200", 18}},
       2, "2 SIG:408", true, 0},
      {"13 stop unanswered", false,
       {recSentStart, recStartOk, recSentStop, {sentDir, Gandar::OFFER, Gandar::SUB_STOP_RECORD, "STATE:200", 17}},
       3, "3 SIG:408", true, 0},
      {"14 asked to be recorded", true, {recRecvStart}, 1, "1 STATE:200", true, 0},
      {"15 consent given", true, {recRecvStart, recConsentOk}, 2, "2 STATE:200", true, 0},
      {"16 asked to stop", true, {recRecvStart, recConsentOk, recRecvStop}, 3, "3 STATE:200", true, 0},
      {"17 stop agreed", true,
       {recRecvStart, recConsentOk, recRecvStop, {sentDir, Gandar::ANSWER, Gandar::SUB_STOP_RECORD, "STATE:200", -1}},
       -1, "0 STATE:200", true, 0},
      {"18 consent refused", true,
       {recRecvStart, {sentDir, Gandar::ANSWER, Gandar::SUB_START_RECORD, "SIG:403", -1}}, -1, "0 SIG:403", true, 0},
      {"19 consent withdrawn", true,
       {recRecvStart, recConsentOk, {sentDir, Gandar::NOTIFY, Gandar::SUB_START_RECORD, "SIG:403", -1}}, -1,
       "0 SIG:403", true, 0},
      {"20 consent repeated", true,
       {recRecvStart, recConsentOk, {sentDir, Gandar::NOTIFY, Gandar::SUB_START_RECORD, "STATE:200", -1}}, 2,
       "2 STATE:200", true, 0},
      {"21 consent never came", true,
       {recRecvStart, {recvDir, Gandar::OFFER, Gandar::SUB_START_RECORD, "STATE:200", 17}}, -1, "0 SIG:408", true,
       0},
      {"22 stop refused by this side", true,
       {recRecvStart, recConsentOk, recRecvStop, {sentDir, Gandar::ANSWER, Gandar::SUB_STOP_RECORD, "SIG:500", -1}},
       2, "2 SIG:500", true, 0},
      {"23 stop never answered", true,
       {recRecvStart, recConsentOk, recRecvStop, {recvDir, Gandar::OFFER, Gandar::SUB_STOP_RECORD, "STATE:200", 17}},
       -1, "0 SIG:408", true, 0},
      // A repeated start of a running recording is accepted at once and
      // changes nothing.
      {"repeated start", true, {recRecvStart, recConsentOk, recRecvStart}, 2, "", true, 1},
      // Rows that do not match leave the state and report nothing.
      {"answer in idle matches nothing", false, {recSentStart, recStartOk, recStartOk}, 2, "", true, 0},
      {"event of another kind", false,
       {recSentStart, {sentDir, Gandar::OFFER, Gandar::SUB_START_RECORD, "STATE:200", 20}}, 1, "", false, 0},
      {"answer without a recording", false, {recStartOk}, -1, "", false, 0},
  };
  // One connected call serves all rows, so whatever a row leaves behind is still there when the
  // next one runs.
  connect();
  int32_t caseNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh URI for each row, "rec-1@srv" for the first, keeps the rows apart; the first row,
    // for example, leaves its recording in state 1.
    const std::string uri = "rec-" + std::to_string(++caseNumber) + "@srv";
    bool result = false;
    size_t reportsBefore = 0;
    size_t framesBefore = 0;
    KZPLAT::LogCapture log;
    for (size_t i = 0; i < c.path.size(); ++i) {
      // Both counts are taken again before every step, so after the loop they stand just before
      // the last entry, and the reports and frames of the earlier steps are left out.
      reportsBefore = host.named("onRecordStateChanged").size();
      framesBefore = host.frames.size();
      std::unique_ptr<GanMsg> msg = featureMessage(c.path[i], uri);
      run([&] {
        Gandar::RecordManager& records = call()->getRecordManager();
        // The result is read right after the loop, so the tests count on run() having finished the
        // work when it returns. The message lives until the end of this iteration.
        result = c.path[i].event < 0 ? records.handleMsg(msg.get()) : records.handleEvent(c.path[i].event, msg.get());
      });
    }
    EXPECT_EQ(result, c.result);
    run([&] {
      // A missing recording is turned into -1 here, the value the table uses for a removed one.
      const Gandar::Recording* recording = call()->getRecordManager().findRecording(uri, c.recorded);
      EXPECT_EQ(recording != nullptr ? recording->getState() : -1, c.state);
    });
    const std::vector<FakeHostEvent> reports = host.named("onRecordStateChanged");
    if (std::string(c.report).empty()) {
      EXPECT_EQ(reports.size(), reportsBefore);
    } else {
      // Exactly one new report is wanted; the ASSERT also keeps back() from being called on an
      // empty list.
      ASSERT_EQ(reports.size(), reportsBefore + 1);
      EXPECT_EQ(reports.back().args[0], uri);
      EXPECT_EQ(reports.back().args[1] + " " + reports.back().args[2], c.report);
      EXPECT_EQ(reports.back().args[3], c.recorded ? "1" : "0");
    }
    // The table's messages never pass through the stack, so a start message found among the frames
    // was sent by the manager itself, as in the "repeated start" row.
    std::vector<std::unique_ptr<GanMsg>> answers = sentOf(Gandar::SUB_START_RECORD, framesBefore);
    EXPECT_EQ(answers.size(), c.answersSent);
    for (const std::unique_ptr<GanMsg>& answer : answers) {
      EXPECT_EQ(answer->getMethod(), Gandar::ANSWER);
      EXPECT_EQ(answer->getStatusStr(), "STATE:200");
    }
    // Picks out the "answer without a recording" row by its shape, a lone ANSWER, and wants the
    // missing recording to be logged.
    if (c.path.size() == 1 && c.path[0].method == Gandar::ANSWER) {
      EXPECT_TRUE(log.contains("does not exist!"));
    }
  }
}

// Follows one recording made by this side through the controller and the stack: start, pause,
// resume and the end of the call, with the peer's answers delivered as messages. Operations are
// acknowledged to the host separately from state changes, and both lists are checked.
TEST_F(FeatureMachinesTest, RecordingRequestsAndAcknowledgements) {
  connect();
  const std::string uri = "rec@srv";
  // A mark in the sent frames: sentOf() looks only at what left after it, so it is taken again
  // before each new phase.
  size_t sent = host.frames.size();
  // The start offer goes out with the transfer action and creates the
  // recording on its way.
  run([&] { controller->recordCtrlStart(confCallIndex, uri, true); });
  std::vector<std::unique_ptr<GanMsg>> starts = sentOf(Gandar::SUB_START_RECORD, sent);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]->getAction(), "transfer");
  EXPECT_EQ(starts[0]->getTo().uri, uri);
  // The answer carries the recording's URI and not the peer's own, since that is how the recording
  // is found.
  deliver(*bob->featureAnswer(Gandar::SUB_START_RECORD, uri, "STATE:200"));
  run([&] { EXPECT_EQ(call()->getRecordManager().findRecording(uri, false)->getState(), 2); });

  // Pause and resume are acknowledged without touching the state; another
  // operation sends nothing.
  sent = host.frames.size();
  KZPLAT::LogCapture log;
  // Two of these ask for a pause, but only the first names an existing recording. SKIP_RECORD is
  // refused with a log line and nobody@srv has no recording, so a single pause offer is expected.
  run([&] {
    controller->recordCtrlOperate(confCallIndex, uri, "PAUSE_RECORD");
    controller->recordCtrlOperate(confCallIndex, uri, "SKIP_RECORD");
    controller->recordCtrlOperate(confCallIndex, "nobody@srv", "PAUSE_RECORD");
  });
  EXPECT_TRUE(log.contains("not support operType:SKIP_RECORD"));
  std::vector<std::unique_ptr<GanMsg>> pauses = sentOf(Gandar::SUB_PAUSE_RECORD, sent);
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_EQ(pauses[0]->getAction(), "transfer");
  deliver(*bob->featureAnswer(Gandar::SUB_PAUSE_RECORD, uri, "STATE:200"));
  run([&] { controller->recordCtrlOperate(confCallIndex, uri, "RESUME_RECORD"); });
  // The resume offer is never answered: its timer acknowledges "SIG:408".
  advance(30000);
  // The pause was answered before the resume was even sent, so the order is fixed. Each
  // acknowledgement repeats the operation name the host used, which tells the two apart.
  const std::vector<FakeHostEvent> acks = host.named("onOperateRecordAck");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0].args, (std::vector<std::string>{uri, "PAUSE_RECORD", "STATE:200"}));
  EXPECT_EQ(acks[1].args, (std::vector<std::string>{uri, "RESUME_RECORD", "SIG:408"}));
  run([&] { EXPECT_EQ(call()->getRecordManager().findRecording(uri, false)->getState(), 2); });
  // These two reports belong to the start, state 1 when it was sent and state 2 when it was
  // accepted. The pause, the resume and its timeout have added none.
  EXPECT_EQ(host.named("onRecordStateChanged").size(), 2u);

  // A pause offer of the far end touches nothing either.
  deliver(*bob->featureOffer(Gandar::SUB_PAUSE_RECORD, uri));
  EXPECT_EQ(host.named("onRecordStateChanged").size(), 2u);

  // Ending the call stops this side's recording first.
  sent = host.frames.size();
  // The recording is still in state 2, so there is one to stop, and the stop must go to the URI
  // the start went to.
  run([&] { call()->endCall("STATE:200"); });
  std::vector<std::unique_ptr<GanMsg>> stops = sentOf(Gandar::SUB_STOP_RECORD, sent);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0]->getTo().uri, uri);
}

// The far end's recording of this side: the consent timer is dropped as soon
// as it fires and cancelled with its recording, so no spent timer is handed
// back to the stack.
TEST_F(FeatureMachinesTest, RecordedSideConsentAndItsTimer) {
  // Each phase below uses its own URI, peer-1 to peer-3, so a recording or timer of one phase
  // cannot pass for that of another.
  connect();
  // Unanswered: the timer ends the request after 30 s.
  deliver(*bob->featureOffer(Gandar::SUB_START_RECORD, "peer-1@srv", true));
  run([&] { EXPECT_TRUE(call()->getRecordManager().findRecording("peer-1@srv", true)->hasPendingTimer()); });
  advance(30000);
  std::vector<FakeHostEvent> reports = host.named("onRecordStateChanged");
  // The first report is the arrival of the request, the second its end by the timer.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].args, (std::vector<std::string>{"peer-1@srv", "0", "SIG:408", "1", "1"}));
  // A request that timed out is removed, not kept in an idle state.
  run([&] { EXPECT_EQ(call()->getRecordManager().findRecording("peer-1@srv", true), nullptr); });

  // Consent given: the answer goes out and the timer is cancelled.
  size_t sent = host.frames.size();
  deliver(*bob->featureOffer(Gandar::SUB_START_RECORD, "peer-2@srv"));
  // This call is the host's decision. While the request is open it becomes an ANSWER to the far
  // end; the same call made later, once the recording runs, becomes a NOTIFY.
  run([&] { controller->checkRecord(confCallIndex, "peer-2@srv", "STATE:200"); });
  std::vector<std::unique_ptr<GanMsg>> answers = sentOf(Gandar::SUB_START_RECORD, sent);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]->getMethod(), Gandar::ANSWER);
  run([&] {
    const Gandar::Recording* recording = call()->getRecordManager().findRecording("peer-2@srv", true);
    // A failed ASSERT leaves only the lambda, not the test, which is enough to protect the two
    // lines that use the pointer.
    ASSERT_NE(recording, nullptr);
    EXPECT_EQ(recording->getState(), 2);
    EXPECT_FALSE(recording->hasPendingTimer());
  });
  // Consent again while started: a NOTIFY with the reason.
  sent = host.frames.size();
  // The refusing status withdraws a consent already given: the far end is told with the host's
  // reason, and the recording is removed on this side at once.
  run([&] { controller->checkRecord(confCallIndex, "peer-2@srv", "SIG:403"); });
  std::vector<std::unique_ptr<GanMsg>> notifies = sentOf(Gandar::SUB_START_RECORD, sent);
  ASSERT_EQ(notifies.size(), 1u);
  EXPECT_EQ(notifies[0]->getMethod(), Gandar::NOTIFY);
  EXPECT_EQ(notifies[0]->getStatusStr(), "SIG:403");
  run([&] { EXPECT_EQ(call()->getRecordManager().findRecording("peer-2@srv", true), nullptr); });

  // Terminated while the consent is pending: the timer goes with it.
  deliver(*bob->featureOffer(Gandar::SUB_START_RECORD, "peer-3@srv"));
  // Counted after the request has been reported, so neither the termination nor the 30 s that
  // follow may add a report.
  const size_t before = host.named("onRecordStateChanged").size();
  KZPLAT::LogCapture log;
  run([&] { controller->terminateRecord(confCallIndex, "peer-3@srv", false); });
  EXPECT_TRUE(log.contains("terminate Recorded, remoteUri:peer-3@srv"));
  advance(30000);
  EXPECT_EQ(host.named("onRecordStateChanged").size(), before);
  // Together with the unchanged report count, the absence of this line shows that no timer fired
  // for a recording that was already gone.
  EXPECT_FALSE(log.contains("recording type recorded remoteUri peer-3@srv does not exist!"));

  // A consent for nobody, and a consent while idle: "SIG:456", which no
  // recording takes, so the stack keeps it.
  log.clear();
  run([&] {
    controller->checkRecord(confCallIndex, "nobody@srv", "STATE:200");
    // Built directly and not entered in the manager, which lets the test give a consent to a
    // recording still in state 0.
    Gandar::Recording idle(call(), "idle@srv", true, false);
    idle.recordCheckResult("STATE:200");
  });
  EXPECT_TRUE(log.contains("recording does not exist! remoteUri nobody@srv"));
  EXPECT_TRUE(log.contains("state 0 error, will stop this record"));
  EXPECT_TRUE(log.contains("statusStr:SIG:456"));
}

// ---------------------------------------------------------------------------
// Annotation

const FeatureInput annSentStart{sentDir, Gandar::OFFER, Gandar::SUB_ANNOTATION_START, "STATE:200", -1};
const FeatureInput annStartOk{recvDir, Gandar::ANSWER, Gandar::SUB_ANNOTATION_START, "STATE:200", -1};

// Works like the recording table, but a call has a single annotation and no URI to tell rows
// apart. The states are 0 idle, 1 acquiring and 2 sending. A start by another party is reported
// with its url and leaves this side's state alone: row 9 stays in 0 and row 11 stays in 2.
TEST_F(FeatureMachinesTest, AnnotationTable) {
  struct Case {
    const char* name;
    std::vector<FeatureInput> path;
    // Only the last message gets this body. Its status is reported apart from that of the message:
    // in row 6 the answer says "SIG:403" and the body "SIG:7", which gives "0  SIG:403 0 SIG:7".
    // The double space is an empty url.
    const char* body;  // annotation JSON of the last (received) message; null none
    int32_t state;
    // The report of the last entry: "state url code isStart globalCode"; ""
    // none.
    const char* report;
    // False marks the rows that match nothing; they also leave the state as it was and send the
    // host no report.
    bool result;
  } cases[] = {
      {"1 start sent", {annSentStart}, nullptr, 1, "1  STATE:200 0 STATE:200", true},
      {"2 start unanswered", {annSentStart, {sentDir, Gandar::OFFER, Gandar::SUB_ANNOTATION_START, "", 20}}, nullptr,
       0, "0  SIG:408 0 STATE:200", true},
      {"3 start undelivered", {annSentStart, {sentDir, Gandar::OFFER, Gandar::SUB_ANNOTATION_START, "", 18}}, nullptr,
       0, "0  SIG:499 0 STATE:200", true},
      {"4 stop while acquiring", {annSentStart, {sentDir, Gandar::NOTIFY, Gandar::SUB_ANNOTATION_STOP, "", -1}},
       nullptr, 0, "0  STATE:200 0 STATE:200", true},
      {"5 start accepted", {annSentStart, annStartOk}, R"({"start":true,"url":"http://a/1","status":200})", 2,
       "2 http://a/1 STATE:200 1 STATE:200", true},
      {"6 start refused",
       {annSentStart, {recvDir, Gandar::ANSWER, Gandar::SUB_ANNOTATION_START, "SIG:403", -1}},
       R"({"statusStr":"SIG:7"})", 0, "0  SIG:403 0 SIG:7", true},
      {"7 stop while sending",
       {annSentStart, annStartOk, {sentDir, Gandar::NOTIFY, Gandar::SUB_ANNOTATION_STOP, "", -1}}, nullptr, 0,
       "0  STATE:200 0 STATE:200", true},
      {"8 stop undelivered",
       {annSentStart, annStartOk, {sentDir, Gandar::NOTIFY, Gandar::SUB_ANNOTATION_STOP, "", 18}}, nullptr, 0,
       "0  SIG:499 0 STATE:200", true},
      {"9 start of another party while idle",
       {{recvDir, Gandar::NOTIFY, Gandar::SUB_ANNOTATION_START, "STATE:200", -1}},
       R"({"start":true,"url":"http://b/2"})", 0, "0 http://b/2 STATE:200 1 STATE:200", true},
      {"10 start of another party while acquiring",
       {annSentStart, {recvDir, Gandar::NOTIFY, Gandar::SUB_ANNOTATION_START, "STATE:200", -1}}, nullptr, 1,
       "1  STATE:200 0 STATE:200", true},
      {"11 start of another party while sending",
       {annSentStart, annStartOk, {recvDir, Gandar::NOTIFY, Gandar::SUB_ANNOTATION_START, "STATE:200", -1}},
       R"({"start":false,"status":"x"})", 2, "2  STATE:200 0 STATE:200", true},
      {"12 stop while idle", {{recvDir, Gandar::NOTIFY, Gandar::SUB_ANNOTATION_STOP, "STATE:200", -1}}, nullptr, 0,
       "0  STATE:200 0 STATE:200", true},
      {"13 failed stop while idle", {{recvDir, Gandar::NOTIFY, Gandar::SUB_ANNOTATION_STOP, "SIG:500", -1}},
       nullptr, 0, "0  SIG:500 0 STATE:200", true},
      {"14 server stops it",
       {annSentStart, annStartOk, {recvDir, Gandar::NOTIFY, Gandar::SUB_ANNOTATION_STOP, "STATE:200", -1}}, nullptr,
       0, "0  STATE:200 0 STATE:200", true},
      {"15 server stops it with a failure",
       {annSentStart, annStartOk, {recvDir, Gandar::NOTIFY, Gandar::SUB_ANNOTATION_STOP, "SIG:500", -1}}, nullptr, 0,
       "0  SIG:500 0 STATE:200", true},
      {"start timer while sending matches nothing",
       {annSentStart, annStartOk, {sentDir, Gandar::OFFER, Gandar::SUB_ANNOTATION_START, "", 20}}, nullptr, 2, "",
       false},
      {"a body that is no object is ignored",
       {{recvDir, Gandar::NOTIFY, Gandar::SUB_ANNOTATION_START, "STATE:200", -1}}, "[true]", 0,
       "0  STATE:200 0 STATE:200", true},
      {"an answer while idle matches nothing", {annStartOk}, nullptr, 0, "", false},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed because rows end in different states: row 5 leaves the annotation in state 2, and row
    // 6 must begin with a start from idle.
    run([&] { call()->getAnnotationManager().resetState(); });
    bool result = false;
    size_t before = 0;
    for (size_t i = 0; i < c.path.size(); ++i) {
      // Taken after the reset and before each step, so only a report caused by the last entry is
      // counted.
      before = host.named("onAnnotationStateChanged").size();
      std::unique_ptr<GanMsg> msg = featureMessage(c.path[i], confCallBob);
      // The body is attached to the last step alone, so an accepted start earlier in the path
      // carries no url or status of its own.
      if (i + 1 == c.path.size() && c.body != nullptr) setAnnotationBody(*msg, c.body);
      run([&] {
        Gandar::AnnotationManager& annotation = call()->getAnnotationManager();
        result = c.path[i].event < 0 ? annotation.handleMsg(msg.get())
                                     : annotation.handleEvent(c.path[i].event, msg.get());
      });
    }
    EXPECT_EQ(result, c.result);
    run([&] { EXPECT_EQ(call()->getAnnotationManager().getState(), c.state); });
    const std::vector<FakeHostEvent> reports = host.named("onAnnotationStateChanged");
    if (std::string(c.report).empty()) {
      EXPECT_EQ(reports.size(), before);
    } else {
      ASSERT_EQ(reports.size(), before + 1);
      const std::vector<std::string>& a = reports.back().args;
      // The five values are joined with single spaces, so an empty url shows as two spaces in a
      // row in the expected text.
      EXPECT_EQ(a[0] + " " + a[1] + " " + a[2] + " " + a[3] + " " + a[4], c.report);
    }
  }
}

// Goes through the controller and the stack, so the timer and the outgoing messages are real here,
// where the table above only handed in their events.
TEST_F(FeatureMachinesTest, AnnotationAgainstThePeer) {
  connect();
  size_t sent = host.frames.size();
  run([&] { controller->annotationStart(confCallIndex); });
  ASSERT_EQ(sentOf(Gandar::SUB_ANNOTATION_START, sent).size(), 1u);
  // The annotation timer (10 s) ends an unanswered start.
  advance(10000);
  std::vector<FakeHostEvent> reports = host.named("onAnnotationStateChanged");
  // The first report is the start being sent and the second its timeout, the same result as row 2
  // of the table.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].args[0], "0");
  EXPECT_EQ(reports[1].args[2], "SIG:408");

  // Started and answered: ending the call sends the stop.
  run([&] { controller->annotationStart(confCallIndex); });
  // The accepted answer must arrive first: the stop expected below belongs to an annotation that
  // is in state 2 when the call ends.
  deliver(*bob->featureAnswer(Gandar::SUB_ANNOTATION_START, confCallBob, "STATE:200"));
  run([&] { EXPECT_EQ(call()->getAnnotationManager().getState(), 2); });
  // Taken after the start has gone out, so that only the messages caused by ending the call are
  // searched.
  sent = host.frames.size();
  run([&] { call()->endCall("STATE:200"); });
  EXPECT_EQ(sentOf(Gandar::SUB_ANNOTATION_STOP, sent).size(), 1u);
}

// ---------------------------------------------------------------------------
// Content live

const FeatureInput liveSentStart{sentDir, Gandar::OFFER, Gandar::SUB_CONTENTLIVE_START, "STATE:200", -1};
const FeatureInput liveStartOk{recvDir, Gandar::ANSWER, Gandar::SUB_CONTENTLIVE_START, "STATE:200", -1};

// Uses the same state numbers as annotation but takes fewer inputs. A stop sent while acquiring
// and an undelivered start, event 18, both end an annotation; here they match nothing and leave
// state 1. Event 17 is not taken either, only 22 ends an unanswered start.
TEST_F(FeatureMachinesTest, ContentLiveTable) {
  struct Case {
    const char* name;
    std::vector<FeatureInput> path;
    int32_t state;
    // The stream mode that the host gets between these two values is left out here; the next test
    // checks it.
    const char* report;  // "state reason" of the last entry; "" none
    bool result;
  } cases[] = {
      {"1 start sent", {liveSentStart}, 1, "1 STATE:200", true},
      {"2 start unanswered", {liveSentStart, {sentDir, Gandar::OFFER, Gandar::SUB_CONTENTLIVE_START, "", 22}}, 0,
       "0 SIG:408", true},
      {"4 start accepted", {liveSentStart, liveStartOk}, 2, "2 STATE:200", true},
      {"5 start refused", {liveSentStart, {recvDir, Gandar::ANSWER, Gandar::SUB_CONTENTLIVE_START, "SIG:403", -1}},
       0, "0 SIG:403", true},
      {"6 stop sent", {liveSentStart, liveStartOk, {sentDir, Gandar::NOTIFY, Gandar::SUB_CONTENTLIVE_STOP, "", -1}},
       0, "0 STATE:200", true},
      {"8 server stops it",
       {liveSentStart, liveStartOk, {recvDir, Gandar::NOTIFY, Gandar::SUB_CONTENTLIVE_STOP, "", -1}}, 0,
       "0 STATE:200", true},
      {"stop while acquiring matches nothing",
       {liveSentStart, {sentDir, Gandar::NOTIFY, Gandar::SUB_CONTENTLIVE_STOP, "", -1}}, 1, "", false},
      {"undelivered start matches nothing",
       {liveSentStart, {sentDir, Gandar::OFFER, Gandar::SUB_CONTENTLIVE_START, "", 18}}, 1, "", false},
      {"another event", {liveSentStart, {sentDir, Gandar::OFFER, Gandar::SUB_CONTENTLIVE_START, "", 17}}, 1, "",
       false},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A call has one content live, so a row that ends in state 2, such as row 4, would otherwise
    // disturb the start of the next.
    run([&] { call()->getContentLiveManager().resetState(); });
    bool result = false;
    size_t before = 0;
    for (const FeatureInput& input : c.path) {
      before = host.named("onDualStreamStateChanged").size();
      std::unique_ptr<GanMsg> msg = featureMessage(input, confCallBob);
      run([&] {
        Gandar::ContentLiveManager& live = call()->getContentLiveManager();
        result = input.event < 0 ? live.handleMsg(msg.get()) : live.handleEvent(input.event, msg.get());
      });
    }
    // The result and the state are checked apart, because a row that matches nothing must both
    // return false and keep the state its path had reached.
    EXPECT_EQ(result, c.result);
    run([&] { EXPECT_EQ(call()->getContentLiveManager().getState(), c.state); });
    const std::vector<FakeHostEvent> reports = host.named("onDualStreamStateChanged");
    if (std::string(c.report).empty()) {
      EXPECT_EQ(reports.size(), before);
    } else {
      ASSERT_EQ(reports.size(), before + 1);
      // Argument 1, the stream mode, is skipped on purpose; arguments 0 and 2 are the state and
      // the reason.
      EXPECT_EQ(reports.back().args[0] + " " + reports.back().args[2], c.report);
    }
  }
}

// Checks both directions of the mode text: first what an offer of this side says for a given mode,
// then how the text of an offer changes the mode that is stored.
TEST_F(FeatureMachinesTest, ContentLiveStreamsInTheModeText) {
  connect();
  struct Case {
    // Two bits, bit 0 for audio and bit 1 for video. Mode 3 sets both, so both streams are
    // "sendrecv"; mode 2 sets only bit 1, so audio is "inactive" and video "sendrecv".
    int32_t mode;
    const char* audio;
    const char* video;
  } cases[] = {{3, "sendrecv", "sendrecv"}, {0, "inactive", "inactive"}, {2, "inactive", "sendrecv"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    run([&] { call()->getContentLiveManager().resetState(); });
    // Marked after the reset, so exactly one start offer must follow for this mode.
    const size_t sent = host.frames.size();
    run([&] { controller->contentliveStart(confCallIndex, c.mode, true); });
    std::vector<std::unique_ptr<GanMsg>> offers = sentOf(Gandar::SUB_CONTENTLIVE_START, sent);
    ASSERT_EQ(offers.size(), 1u);
    Gandar::ContentliveInfo info;
    ASSERT_TRUE(offers[0]->getContentliveInfo(info));
    // The last argument of contentliveStart, true for every mode here, must arrive in the offer.
    EXPECT_TRUE(info.enableAnnotation);
    // The content is itself JSON, with one object for each medium: "a" and "v", each holding its
    // direction under "m".
    const KZPLAT::GenericMap json = KZPLAT::jsonToGenericMap(info.content);
    EXPECT_EQ(json.getObject("a").getString("m"), c.audio) << info.content;
    EXPECT_EQ(json.getObject("v").getString("m"), c.video) << info.content;
    // The sent offer set the stream bits it described.
    run([&] { EXPECT_EQ(call()->getContentLiveManager().getStreamMode(), c.mode); });
    const std::vector<FakeHostEvent> reports = host.named("onDualStreamStateChanged");
    // The mode is reported to the host as soon as the offer is sent, in state 1, without waiting
    // for an answer.
    EXPECT_EQ(reports.back().args, (std::vector<std::string>{"1", std::to_string(c.mode), "STATE:200"}));
  }

  // A received offer: "a" sendrecv sets bit 0, "v" inactive clears bit 1;
  // members that are no object, or whose "m" is no text, leave their bit.
  struct Text {
    // In the first text the mode starts at 2, video only. The audio entry sets bit 0, giving 3,
    // and the video entry clears bit 1, giving 1. A text that is not a JSON object at all, as in
    // the last two entries, leaves the mode at its starting value.
    const char* content;
    int32_t from;
    int32_t mode;
  } texts[] = {
      {R"({"a":{"m":"sendrecv"},"v":{"m":"inactive"}})", 2, 1},
      {R"({"a":5,"v":{"m":7}})", 3, 3},
      {R"({"a":{"x":1},"v":"sendrecv"})", 2, 2},
      {R"(["a"])", 1, 1},
      {"not json", 1, 1},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.content);
    run([&] {
      Gandar::ContentLiveManager& live = call()->getContentLiveManager();
      live.resetState();
      // Set the starting bits through an offer of this side.
      Gandar::GanMsg mine(Gandar::OFFER, Gandar::SUB_CONTENTLIVE_START);
      Gandar::ContentliveInfo bits;
      // The same helper that describes a mode as text is used to store the starting bits, so any
      // value from 0 to 3 can be set without a setter.
      bits.content = Gandar::CapHelper::audioVideoModeJson(t.from);
      mine.setContentliveInfo(bits);
      mine.setDirection(sentDir);
      live.extractContentLiveInfo(&mine);
      // Confirms the starting point; without it, an entry that expects no change could pass
      // although the bits were never set.
      ASSERT_EQ(live.getStreamMode(), t.from);
    });
    std::unique_ptr<GanMsg> offer = bob->contentLiveOffer(t.content);
    // The offer is handed over directly and not delivered through the stack, so its direction has
    // to be set by hand.
    offer->setDirection(recvDir);
    run([&] {
      Gandar::ContentLiveManager& live = call()->getContentLiveManager();
      live.extractContentLiveInfo(offer.get());
      EXPECT_EQ(live.getStreamMode(), t.mode);
    });
  }
}

// ---------------------------------------------------------------------------
// Added parties

TEST_F(FeatureMachinesTest, ConfereeTable) {
  // An added party has its own small machine in the conference, found by URI. The states seen are
  // 2 once the offer is out and 4 once it is accepted; a party that refuses, times out or leaves
  // is dropped and reads as -1.
  const FeatureInput addOk{recvDir, Gandar::ANSWER, Gandar::SUB_ADD, "STATE:200", -1};
  struct Case {
    const char* name;
    std::vector<FeatureInput> path;  // after the add offer went out
    int32_t state;                   // -1: no machine any more
    // The reason is not always the status that arrived: a party that leaves before answering with
    // "SIG:500" is still reported with "STATE:200".
    const char* report;              // "isSuccess reason" of the last entry; "" none
    bool result;
    // Only the timed-out offer needs one, since that party never gave a final answer; a party that
    // refused or left by itself is sent nothing.
    const char* bye;  // the status of a BYE sent to the party; "" none
  } cases[] = {
      {"accepted", {addOk}, 4, "1 STATE:200", true, ""},
      {"refused", {{recvDir, Gandar::ANSWER, Gandar::SUB_ADD, "SIG:486", -1}}, -1, "0 SIG:486", true, ""},
      {"offer timed out", {{sentDir, Gandar::OFFER, Gandar::SUB_ADD, "", 17}}, -1, "0 SIG:408", true, "SIG:487"},
      {"left before answering", {{recvDir, Gandar::BYE, Gandar::SUB_ADD, "SIG:500", -1}}, -1, "0 STATE:200", true,
       ""},
      {"left", {addOk, {recvDir, Gandar::BYE, Gandar::SUB_ADD, "STATE:200", -1}}, -1, "0 STATE:200", true, ""},
      {"a second answer matches nothing", {addOk, addOk}, 4, "", false, ""},
      {"another event", {{sentDir, Gandar::OFFER, Gandar::SUB_ADD, "", 19}}, 2, "", false, ""},
      {"an event about an answer", {{recvDir, Gandar::ANSWER, Gandar::SUB_ADD, "", 17}}, 2, "", false, ""},
      {"a notify", {{recvDir, Gandar::NOTIFY, Gandar::SUB_ADD, "STATE:200", -1}}, 2, "", false, ""},
  };
  connect();
  int32_t caseNumber = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one conference, and the "accepted" row leaves its party there in state 4, so each
    // row adds a party of its own.
    const std::string uri = "callee" + std::to_string(++caseNumber) + "@SOFT";
    // The add offer goes out through the stack and takes the first row.
    run([&] { controller->addOtherCallee(confCallIndex, "", {{uri, {}}}, ""); });
    // Every path starts from state 2, so a row is not worth running if the offer did not bring the
    // party there.
    run([&] { ASSERT_EQ(call()->getConference()->getConfereeState(uri), 2); });
    bool result = false;
    size_t before = 0;
    size_t sent = 0;
    for (const FeatureInput& input : c.path) {
      before = host.conferees.size();
      // Taken again before each step and after the add offer has left, so the BYE search below
      // covers only the last entry.
      sent = host.frames.size();
      std::unique_ptr<GanMsg> msg = featureMessage(input, uri);
      run([&] {
        Gandar::Conference& conference = *call()->getConference();
        // Messages and events both find the party by the address set in featureMessage, also where
        // the message is a received one.
        result = input.event < 0 ? conference.handleMsg(msg.get()) : conference.handleEvent(input.event, msg.get());
      });
    }
    EXPECT_EQ(result, c.result);
    run([&] { EXPECT_EQ(call()->getConference()->getConfereeState(uri), c.state); });
    if (std::string(c.report).empty()) {
      EXPECT_EQ(host.conferees.size(), before);
    } else {
      // Reports about parties arrive in their own list with a full ConfereeInfo, not among the
      // named host events used by the other tables.
      ASSERT_EQ(host.conferees.size(), before + 1);
      const Gandar::ConfereeInfo& info = host.conferees.back();
      EXPECT_EQ(info.uri, uri);
      // The flag is turned into "1" or "0", so it can be compared in one text with the reason.
      EXPECT_EQ(std::to_string(info.isSuccess) + " " + info.reason, c.report);
      EXPECT_EQ(info.mode, 0);
      EXPECT_FALSE(info.isSur);
    }
    std::vector<std::string> byes;
    // Other messages sent in this step are passed over; only a BYE counts, noted with its
    // addressee and status.
    for (const std::unique_ptr<GanMsg>& msg : sentFrom(sent)) {
      if (msg->getMethod() == Gandar::BYE) byes.push_back(msg->getTo().uri + " " + msg->getStatusStr());
    }
    // Comparing whole lists checks the number of BYEs as well as their content. The third row, for
    // example, expects the single entry "callee3@SOFT SIG:487".
    EXPECT_EQ(byes, std::string(c.bye).empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{uri + " " + c.bye});
  }
}

}  // namespace featuremachinestest
