/*
 * Exercises GanMsg, a message held as a protobuf record, by filling it through setters or building
 * raw records, turning it into bytes and reading it back. The helpers at the top carry that path:
 * one goes from message to bytes to parsed message, one parses given bytes, and one exposes the
 * bytes for exact comparison. Table-driven tests then compare getters, log text and the serialized
 * record with expected values. Where a rule shows only in the log, a LogCapture has to exist
 * before the call under test, since the expected line is looked up in it afterwards.
 */
#include "gandar/source/GanMsg.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "GanProto/Gandar.pb.h"
#include "GanProto/GandarControl.pb.h"
#include "gandar/source/GanControlMsg.h"
#include "gandar/source/GanUriHeader.h"
#include "gandar/source/Sdp.h"
#include "kzplat/src/LogCapture.h"

namespace Gandar {
namespace {

// Serializes and parses again, as the peer and then this side would.
std::unique_ptr<GanMsg> ganMsgTestRoundTrip(const GanMsg& msg) {
  const GanBuffer bytes = msg.buildProtoMsg();
  std::unique_ptr<GanMsg> parsed;
  // EXPECT rather than ASSERT, because ASSERT needs a function returning void. After a failed
  // parse the result may be null, so callers assert on it before using it.
  EXPECT_TRUE(GanMsg::ganMsgParse(bytes, parsed));
  return parsed;
}

// Returns null on rejected bytes without failing the test itself, so the caller decides what a
// rejection means. The size is passed along with the pointer, so zero bytes inside the input count
// as data.
std::unique_ptr<GanMsg> ganMsgTestParse(const std::string& bytes) {
  std::unique_ptr<GanMsg> parsed;
  if (!GanMsg::ganMsgParse(GanBuffer(bytes.data(), bytes.size()), parsed)) return nullptr;
  return parsed;
}

// The length is given explicitly so that zero bytes in the serialized form survive and two
// messages can be compared byte for byte.
std::string ganMsgTestBytes(const GanMsg& msg) {
  const GanBuffer bytes = msg.buildProtoMsg();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.length());
}

// Builds the same description on each call, so a test can compare a parsed one with a fresh one.
// It holds exactly one media profile with port 5000, which the body table relies on.
Sdp ganMsgTestSdp() {
  SdpInfo info;
  info.connection = "10.0.0.1";
  info.version = "2.1";
  info.cryptoType = AES256;
  MediaProfile video(PeopleVideo);
  video.rtpPort = 5000;
  // The payload type is both the map key and a field of the entry, so the two have to be kept
  // equal.
  video.payloads[102].payloadType = 102;
  info.medias.push_back(video);
  info.channels[1] = "main";
  Sdp sdp;
  sdp.setFrom(info);
  return sdp;
}

// Gives each field a distinct or non-default value, so a dropped field shows up in the expected
// log text. Values not set here, such as dfecc and dwb, appear there as 0.
GanProto::GanBody_ConfmgmtBody ganMsgTestConfmgmt() {
  GanProto::GanBody_ConfmgmtBody body;
  body.set_confmgmt("mute");
  body.set_cm(true);
  body.set_uri("cm@x");
  body.set_role(1);
  body.set_dmute(true);
  body.set_dcontent(true);
  body.set_drec(true);
  body.set_lm("lm");
  body.set_ld(5);
  body.set_bcheckvenue(true);
  body.set_venueuri("vu");
  body.set_venuepi(3);
  body.set_brollcall(true);
  body.set_rollcalluri("rc");
  body.set_rollcallpi(2);
  body.set_cldata("cl");
  body.set_mode("free");
  body.set_urireason("why");
  return body;
}

// One row of the body table. build fills the message before it is serialized, while kind, check
// and logText are applied to the message parsed back from the bytes.
struct BodyCase {
  const char* name;
  std::function<void(GanMsg&)> build;
  GanBodyType kind;
  // Returns void so that the lambdas may use ASSERT. A failed ASSERT leaves only the lambda, and
  // the loop goes on with the log text and the next row.
  std::function<void(const GanMsg&)> check;
  const char* logText;  // the body's line in the log text, "" when not checked here
};

// To cover a new body kind, add a row. The loop below supplies the header, the round trip and the
// comparison of kind and log text.
TEST(GanMsgTest, EveryBodyKindRoundTripsThroughBytes) {
  const std::vector<BodyCase> cases = {
      {"common", [](GanMsg& m) { m.setCommonInfo({"IM", "hello"}); }, BODY_COMMON,
       [](const GanMsg& m) {
         CommonInfo info;
         ASSERT_TRUE(m.getCommonInfo(info));
         EXPECT_EQ(info.key, "IM");
         EXPECT_EQ(info.value, "hello");
       },
       "IM:hello"},
      {"sdp", [](GanMsg& m) { m.setSdp(ganMsgTestSdp()); }, BODY_SDP,
       [](const GanMsg& m) {
         const Sdp* sdp = m.getSdp();
         ASSERT_NE(sdp, nullptr);
         // Comparing the serialized bodies covers the whole description, including parts that have
         // no expectation of their own here.
         EXPECT_EQ(sdp->body().SerializeAsString(), ganMsgTestSdp().body().SerializeAsString());
         ASSERT_EQ(sdp->getProfiles().size(), 1u);
         EXPECT_EQ(sdp->getProfiles()[0].rtpPort, 5000);
         // The description text is computed, so it is searched for here and the row's own log text
         // stays empty.
         EXPECT_NE(m.toString().find(sdp->getSdpText()), std::string::npos);
       },
       ""},
      {"confmgmt",
       [](GanMsg& m) {
         // Content type and packed body are set separately, and both are needed: getBodyType goes
         // by the content type, while the getter unpacks the body.
         m.getProtoMsg().set_contenttype(GanProto::BodyConfMgmt);
         m.getProtoMsg().mutable_contentbody()->PackFrom(ganMsgTestConfmgmt());
       },
       BODY_CONFMGMT,
       [](const GanMsg& m) {
         ConfMgmtInfo info;
         // Preset values tell apart what the getter overwrites from what it leaves.
         // dcontentFromJson must come back false, while the other two must keep these values.
         info.isMuteSpeaker = "on";
         info.commonJson = "{}";
         info.dcontentFromJson = true;
         ASSERT_TRUE(m.getConfMgmtInfo(info));
         EXPECT_TRUE(info.isExisting);
         EXPECT_FALSE(info.dcontentFromJson);
         EXPECT_EQ(info.isMuteSpeaker, "on");  // not carried by the body
         EXPECT_EQ(info.commonJson, "{}");
       },
       "operation:mute, isChairmanMode:1, chairmanUri:cm@x, role:1, dmute:1, dfecc:0, dcontent:1, dwb:0, drec:1, "
       "layoutMode:lm, layoutDuration:5, isRollCall:1, rollCallUri:rc, rollCallPi:2, isCheckVenue:1, venueUri:vu, "
       "venuePi:3, conferenceMode:free, isMuteSpeaker:keep, uriReason:why, customizedLayout:cl, commonJson:, "
       "isExisting:1"},
      {"record",
       [](GanMsg& m) {
         GanProto::GanBody_RecordBody body;
         body.set_start(true);
         // The record body and RecordInfo use different names: recname arrives as recuri, livename
         // as liveUri and uri as callUri.
         body.set_recname("rec");
         body.set_livename("live");
         body.set_uri("u@x");
         body.set_status("STATE:200");
         m.getProtoMsg().set_contenttype(GanProto::BodyRecord);
         m.getProtoMsg().mutable_contentbody()->PackFrom(body);
       },
       BODY_RECORD,
       [](const GanMsg& m) {
         RecordInfo info;
         ASSERT_TRUE(m.getRecordInfo(info));
         EXPECT_TRUE(info.start);
         EXPECT_EQ(info.callUri, "u@x");
       },
       "RecordInfo: {start:1, recuri:rec, liveUri:live, callUri:u@x, status:STATE:200}"},
      {"native record",
       [](GanMsg& m) {
         GanProto::GanBody_RecordBody body;
         body.set_recname("n");
         m.getProtoMsg().set_contenttype(GanProto::BodyNativeRecord);
         m.getProtoMsg().mutable_contentbody()->PackFrom(body);
       },
       BODY_NATIVE_RECORD,
       [](const GanMsg& m) {
         // The same getter serves both record kinds, so only getBodyType tells a native record
         // from an ordinary one.
         RecordInfo info;
         ASSERT_TRUE(m.getRecordInfo(info));
         EXPECT_EQ(info.recuri, "n");
       },
       "RecordInfo: {start:0, recuri:n, liveUri:, callUri:, status:}"},
      // Content live has no body kind of its own; its getter still reads it.
      {"content live", [](GanMsg& m) { m.setContentliveInfo({"c1", true}); }, BODY_UNKNOWN,
       [](const GanMsg& m) {
         ContentliveInfo info;
         ASSERT_TRUE(m.getContentliveInfo(info));
         EXPECT_EQ(info.content, "c1");
         EXPECT_TRUE(info.enableAnnotation);
       },
       "ContentliveInfo: {content:c1, enableAnnotation:1}"},
      {"monitor", [](GanMsg& m) { m.setMonitorInfo(std::set<std::string>{"cam2@x", "cam1@x"}); }, BODY_MONITOR,
       [](const GanMsg& m) {
         MonitorInfo info;
         // The getter appends to the list instead of replacing it, so this entry must stay in
         // front. A caller that reuses a MonitorInfo collects entries from both reads.
         info.uriList = {"kept"};
         ASSERT_TRUE(m.getMonitorInfo(info));
         // The cameras come out as cam1, cam2 although they were given the other way round,
         // because std::set keeps its strings sorted.
         EXPECT_EQ(info.uriList, (std::vector<std::string>{"kept", "cam1@x", "cam2@x"}));
       },
       "MonitorInfo: {uriList:[cam1@x,cam2@x]}"},
  };
  for (const auto& c : cases) {
    // Adds the row name to failures, including those raised inside the lambdas, whose line numbers
    // alone would not show which pass failed.
    SCOPED_TRACE(c.name);
    GanMsg msg(NOTIFY, SUB_INFO);
    c.build(msg);
    std::unique_ptr<GanMsg> parsed = ganMsgTestRoundTrip(msg);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->getBodyType(), c.kind);
    c.check(*parsed);
    if (*c.logText != '\0') {
      const std::string text = parsed->toString();
      // Guards the subtraction on the next line. If the text were shorter, the unsigned difference
      // would wrap around and substr would throw.
      ASSERT_GE(text.size(), strlen(c.logText));
      EXPECT_EQ(text.substr(text.size() - strlen(c.logText)), c.logText);  // last, without line end
    }
  }
}

// Sets the header through the setters, sends it through bytes and reads it back. Some setters are
// called twice to pin down whether a second call replaces, appends or is ignored.
TEST(GanMsgTest, HeaderFieldsRoundTripWithTheirSetterRules) {
  GanMsg msg(ANSWER, SUB_REINVITE);
  GanUriHeader from("alice@x");
  from.displayname = "QWxpY2U";
  from.alias = {"a1"};
  from.forceAutoAnswer = true;  // read from peers only, never sent
  msg.setFrom(from);
  msg.setFrom(from);  // a second write replaces, it does not add aliases
  GanUriHeader to("bob@x");
  to.pwd = "1234";
  msg.setTo(to);
  msg.setVersion("2.1");
  // An empty version does not clear the earlier one: the parsed message must still say 2.1. The
  // call id below follows the same rule.
  msg.setVersion("");
  msg.setAction("transfer");
  msg.setMeetingId("m1");
  msg.setReplMeetingId("m0");
  msg.setAppend("x");
  msg.setVc("vc");
  msg.setGvc("gvc");
  msg.setRole("audioOnly");
  msg.setSequence(7);
  msg.setStatus(486);
  msg.setCallId("cid");
  msg.setCallId("");
  msg.setDomain("dom");
  msg.setLiveId("live");
  msg.setRecordRoute("rr");
  msg.addEvent(ContentliveMode);
  // Appends to the event added just before, and the order of the calls is kept on the way through
  // the bytes.
  msg.addEvents({MeetingCheck, ConfmgmtJson});
  msg.setScheduledEventId("se");
  msg.setNeedAck(true);
  msg.setStatusStr("SIG:486");
  msg.setSiteCode("site");

  std::unique_ptr<GanMsg> parsed = ganMsgTestRoundTrip(msg);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->getMethod(), ANSWER);
  EXPECT_EQ(parsed->getSubType(), SUB_REINVITE);
  const GanUriHeader gotFrom = parsed->getFrom();
  EXPECT_EQ(gotFrom.uri, "alice@x");
  EXPECT_EQ(gotFrom.displayname, "QWxpY2U");
  EXPECT_EQ(gotFrom.alias, std::vector<std::string>{"a1"});
  EXPECT_FALSE(gotFrom.forceAutoAnswer);
  EXPECT_EQ(parsed->getTo().pwd, "1234");
  EXPECT_EQ(parsed->getVersion(), "2.1");
  EXPECT_EQ(parsed->getAction(), "transfer");
  EXPECT_EQ(parsed->getMeetingId(), "m1");
  EXPECT_EQ(parsed->getReplMeetingId(), "m0");
  EXPECT_EQ(parsed->getAppend(), "x");
  EXPECT_EQ(parsed->getVc(), "vc");
  EXPECT_EQ(parsed->getGvc(), "gvc");
  EXPECT_EQ(parsed->getRole(), "audioOnly");
  EXPECT_EQ(parsed->getSequence(), 7);
  EXPECT_EQ(parsed->getStatus(), 486);
  EXPECT_EQ(parsed->getCallId(), "cid");
  EXPECT_EQ(parsed->getDomain(), "dom");
  EXPECT_EQ(parsed->getLiveId(), "live");
  EXPECT_EQ(parsed->getRecordRoute(), "rr");
  EXPECT_EQ(parsed->getEvents(), (std::vector<GanEventType>{ContentliveMode, MeetingCheck, ConfmgmtJson}));
  EXPECT_TRUE(parsed->getNeedAck());
  EXPECT_EQ(parsed->getStatusStr(), "SIG:486");
  EXPECT_EQ(parsed->getProtoMsg().sigheader().scheduledeventid(), "se");
  EXPECT_EQ(parsed->getProtoMsg().sigheader().sitecode(), "site");
  // Parsing does not mark a message as sent or received, so code that needs the direction has to
  // set it afterwards.
  EXPECT_EQ(parsed->getDirection(), GanMsg::kDirectionUnassigned);

  // The status text and the site code are written even when empty.
  parsed->setStatusStr("");
  parsed->setSiteCode("");
  EXPECT_EQ(parsed->getStatusStr(), "");
  EXPECT_EQ(parsed->getProtoMsg().sigheader().sitecode(), "");
}

// Zero bytes are a valid protobuf message in which each field has its default, so parsing must
// succeed and yield a usable message, not null.
TEST(GanMsgTest, ZeroBytesAndAnInviteCarryNoHeaderValues) {
  std::unique_ptr<GanMsg> empty = ganMsgTestParse("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->getMethod(), OFFER);
  EXPECT_EQ(empty->getSubType(), SUB_INVITE);
  EXPECT_EQ(empty->getStatusStr(), "");
  EXPECT_EQ(empty->getCallId(), "");
  EXPECT_EQ(empty->getSequence(), 0);
  EXPECT_EQ(empty->getBodyType(), BODY_UNKNOWN);
  EXPECT_EQ(ganMsgTestBytes(*empty), "");  // reading it changed nothing

  // OFFER / SUB_INVITE are the zero values: only an empty header travels.
  GanMsg invite(OFFER, SUB_INVITE);
  // The explicit length 2 keeps the trailing zero byte. Without it the string would end after the
  // first byte and the comparison would fail.
  EXPECT_EQ(ganMsgTestBytes(invite), std::string("\x0a\x00", 2));
}

TEST(GanMsgTest, UnknownMethodAndSubTypeFallBackWhenBuilt) {
  // Has to be created before the message, because the constructor is what logs the two fallbacks.
  KZPLAT::LogCapture capture;
  // Values the stack cannot map are replaced at construction, 9 by BYE and 40 by SUB_INFO, so a
  // message built here does not read back as unknown.
  GanMsg msg(static_cast<GanMethod>(9), static_cast<GanSubType>(40));
  EXPECT_EQ(msg.getMethod(), BYE);
  EXPECT_EQ(msg.getSubType(), SUB_INFO);
  EXPECT_TRUE(capture.contains("MethodFromSigToProto unknown GanMethod 9"));
  EXPECT_TRUE(capture.contains("SubTypeFromSigToProto unknown GanSubType 40"));

  // Received values outside the schema read as the stack's unknown values.
  GanProto::GanMsg record;
  record.mutable_sigheader()->set_methodtype(static_cast<GanProto::Method>(6));
  record.mutable_sigheader()->set_subtype(static_cast<GanProto::SubType>(27));
  std::unique_ptr<GanMsg> parsed = ganMsgTestParse(record.SerializeAsString());
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(parsed->getMethod(), METHOD_UNKNOWN);
  EXPECT_EQ(parsed->getSubType(), SUB_UNKNOWN);
  // The 22 characters are 8 for the first line, 13 for the type line, both with their line ends,
  // and the f that starts the from line. This proves that no optional field is printed in between.
  EXPECT_EQ(parsed->toString().substr(0, 22), "unknown\ntype:unknown\nf");
}

// Covers records that carry a status number but no text. Parsing derives the text, so getStatusStr
// can be used whatever form the peer sent.
TEST(GanMsgTest, StatusTextIsCompletedForOldPeersOnReceipt) {
  struct ReceiptCase {
    int32_t status;
    const char* statusStr;
    GanProto::SubType subType;
    const char* expected;
  };
  // The prefix depends on both number and subtype: 404 gives REC for a start-record message but
  // SIG for an info message. Status 0 produces no text, and text already present wins even when it
  // disagrees with the number, as with 486 and SIG:480. The annotation row shows that the number
  // in the text may also change, from 421 to 706.
  const std::vector<ReceiptCase> cases = {
      {200, "", GanProto::SUB_INVITE, "STATE:200"},
      {0, "", GanProto::SUB_INVITE, ""},
      {486, "SIG:480", GanProto::SUB_INVITE, "SIG:480"},
      {404, "", GanProto::SUB_START_RECORD, "REC:404"},
      {404, "", GanProto::SUB_INFO, "SIG:404"},
      {421, "", GanProto::SUB_ANNOTATION_START, "SIG:706"},
      {650, "", GanProto::SUB_INFO, "CHARGE:650"},
  };
  for (const auto& c : cases) {
    GanProto::GanMsg record;
    record.mutable_sigheader()->set_methodtype(GanProto::ANSWER);
    record.mutable_sigheader()->set_subtype(c.subType);
    record.mutable_sigheader()->set_status(c.status);
    record.mutable_sigheader()->set_statusstr(c.statusStr);
    std::unique_ptr<GanMsg> parsed = ganMsgTestParse(record.SerializeAsString());
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->getStatusStr(), c.expected) << c.status << "/" << c.subType;
    // Only the text is filled in. The number stays as received, so 421 is still 421 beside
    // SIG:706.
    EXPECT_EQ(parsed->getStatus(), c.status);
  }
}

// The reverse of the receipt rule: before sending, the number is derived from the text for peers
// that read only the number.
TEST(GanMsgTest, StatusNumberIsFilledForOldPeersBeforeSending) {
  struct SendCase {
    const char* statusStr;
    int32_t expected;  // status after the rule; it starts at 5
    const char* log;
    int level;
  };
  // The number is read after the last colon, so REC:x:404 gives 404. Leading digits count and the
  // rest is dropped: 12abc gives 12 and abc gives 0. With no text, no colon, or nothing after the
  // colon, the status is left alone and the log line has level 0 instead of 3.
  const std::vector<SendCase> cases = {
      {"SIG:487", 487, "modifyStatusOldForCompa, statusStr[SIG:487] for split", 3},
      {"STATE:200", 200, "for split", 3},
      {"REC:x:404", 404, "for split", 3},
      {"SIG:12abc", 12, "for split", 3},
      {"SIG:abc", 0, "for split", 3},
      {"SIG:99999999999", INT32_MAX, "for split", 3},  // clamped, not overflowed
      {"SIG:", 5, "modifyStatusOldForCompa, colon not exist or last in statusStr[SIG:]", 0},
      {"487", 5, "modifyStatusOldForCompa, colon not exist or last in statusStr[487]", 0},
      {"", 5, "modifyStatusOldForCompa, no statusStr!", 0},
  };
  for (const auto& c : cases) {
    GanMsg msg(BYE, SUB_BYE);
    // A nonzero start value separates an untouched status from one overwritten with 0: SIG: must
    // stay at 5, while SIG:abc must become 0.
    msg.setStatus(5);
    msg.setStatusStr(c.statusStr);
    // Created after the setters, so only lines logged from here on can satisfy the check.
    KZPLAT::LogCapture capture;
    msg.modifyStatusOldForCompa();
    EXPECT_EQ(msg.getStatus(), c.expected) << c.statusStr;
    // Text and level have to match on the same line, which is why the lines are walked instead of
    // using contains.
    bool logged = false;
    for (const auto& line : capture.lines()) {
      logged = logged || (line.level == c.level && line.text.find(c.log) != std::string::npos);
    }
    EXPECT_TRUE(logged) << c.statusStr;
    // The text stays beside the number.
    std::unique_ptr<GanMsg> parsed = ganMsgTestRoundTrip(msg);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(parsed->getStatus(), c.expected);
  }
}

// Pins the exact log text, so a change to order, separators or masking in toString has to be
// repeated here. The order of the lines is fixed by toString, not by the order of the setter
// calls.
TEST(GanMsgTest, LogTextGoldens) {
  GanMsg full(NOTIFY, SUB_INFO);
  full.setVersion("2.1");
  full.setAction("transfer");
  full.setMeetingId("m1");
  full.setReplMeetingId("m0");
  // The caller number is shortened for the log: the first six of its eleven digits become three
  // asterisks and the last five stay, giving ***45678.
  full.setAppend(R"({"caller_number":"13812345678"})");
  full.setVc("vc1");
  full.setGvc("g1");
  GanUriHeader from("alice@x");
  from.displayname = "QWxpY2U";
  from.number = "100";
  from.pwd = "secret";
  from.ae = "ae1";
  from.hide = "h";
  from.callType = "group";
  from.dt = "pc";
  from.tel = "t";
  full.setFrom(from);
  GanUriHeader to("bob@x");
  // Aliases get a line of their own with a comma after each entry, the last included. The from
  // header has none, so no such line is expected for it.
  to.alias = {"b1", "b2"};
  full.setTo(to);
  full.setCallId("cid");
  full.setSequence(3);
  full.setDomain("d");
  full.setStatusStr("STATE:200");
  full.setLiveId("l");
  full.setRecordRoute("rr");
  full.setRole("audioOnly");
  full.addEvents({Mute, AutoAnswer});
  full.setScheduledEventId("se");
  full.setNeedAck(true);
  full.setSiteCode("sc");
  // These three values are written straight into the record, so the text must be taken from there.
  full.getProtoMsg().mutable_sigheader()->set_meetingmode("mm");
  full.getProtoMsg().mutable_sigheader()->set_conf_aux_properties("cap");
  full.getProtoMsg().mutable_sigheader()->set_mpvc("mp");
  full.setCommonInfo({"k", "v"});
  EXPECT_EQ(full.toString(),
            "notify;version=2.1;action=transfer;meeting-id=m1;replaced-meeting-id=m0;"
            "append={\"caller_number\":\"***45678\"};vc=vc1;gvc=g1\n"
            "type:info\n"
            "from:alice@x;displayname=QWxpY2U;number=100;pwd=******;ae=ae1;hide=h;callType=group;dt=pc;tel=t\n"
            "to:bob@x\n"
            "to-alias:b1,b2,\n"
            "callid:cid\n"
            "sequence:3\n"
            "domain:d\n"
            "statusStr:STATE:200\n"
            "liveid:l\n"
            "recordRoute:rr\n"
            "role:audioOnly\n"
            "event:mute autoanswer \n"
            "scheduledeventid:se\n"
            "needack:1\n"
            "sitecode:sc\n"
            "meetingmode:mm\n"
            "conf_aux_properties:cap\n"
            "mpvc:mp\n"
            "\n"
            "k:v");
  // The password itself never reaches the log.
  EXPECT_EQ(full.toString().find("secret"), std::string::npos);

  GanMsg bare(BYE, SUB_BYE);
  // From, to, call id, sequence and needack are printed even when empty or zero, while the
  // optional lines vanish. The blank line that ends the header stays although no body follows.
  EXPECT_EQ(bare.toString(), "bye\ntype:bye\nfrom:\nto:\ncallid:\nsequence:0\nneedack:0\n\n");
}

// Getters must report failure, by false or null, when the packed body is not the one they expect,
// and must leave the caller's struct as it was.
TEST(GanMsgTest, MismatchedOrMissingBodiesFailWithoutTouchingTheRecord) {
  // A common body announced as a media description.
  GanProto::GanMsg record;
  record.set_contenttype(GanProto::BodySdp);
  GanProto::GanBody_CommonBody common;
  common.set_key("k");
  record.mutable_contentbody()->PackFrom(common);
  KZPLAT::LogCapture capture;
  std::unique_ptr<GanMsg> msg = ganMsgTestParse(record.SerializeAsString());
  ASSERT_NE(msg, nullptr);
  // The kind follows the announced content type alone. A caller therefore still has to check the
  // getter's result, as the null description on the next line shows.
  EXPECT_EQ(msg->getBodyType(), BODY_SDP);
  EXPECT_EQ(msg->getSdp(), nullptr);
  EXPECT_TRUE(capture.contains("[GanMsg::getSdp] protoMsg has no SdpBody!!!"));

  ConfMgmtInfo conf;
  // A marker value: if the getter wrote to the struct before noticing the mismatch, this text
  // would be lost.
  conf.operation = "before";
  EXPECT_FALSE(msg->getConfMgmtInfo(conf));
  EXPECT_EQ(conf.operation, "before");
  EXPECT_FALSE(conf.isExisting);
  RecordInfo rec;
  EXPECT_FALSE(msg->getRecordInfo(rec));
  ContentliveInfo live;
  EXPECT_FALSE(msg->getContentliveInfo(live));
  MonitorInfo monitor;
  EXPECT_FALSE(msg->getMonitorInfo(monitor));
  EXPECT_TRUE(capture.contains("[GanMsg::getConfMgmtInfo] UnpackTo ConfmgmtBody Error!!!"));
  EXPECT_TRUE(capture.contains("[GanMsg::getRecordInfo] UnpackTo RecordBody Error!!!"));
  EXPECT_TRUE(capture.contains("[GanMsg::getContentliveInfo] UnpackTo ContentLiveBody Error!!!"));
  EXPECT_TRUE(capture.contains("[GanMsg::getMonitorInfo] UnpackTo MonitorBody Error!!!"));

  // No body: kind 7 without a log; content types without a kind log theirs.
  capture.clear();
  GanMsg none(NOTIFY, SUB_INFO);
  EXPECT_EQ(none.getBodyType(), BODY_UNKNOWN);
  CommonInfo info{"k0", "v0"};
  EXPECT_FALSE(none.getCommonInfo(info));
  EXPECT_EQ(info.key, "k0");
  EXPECT_FALSE(capture.contains("getBodyType"));
  for (int contentType : {5, 7, -1}) {
    GanProto::GanMsg odd;
    odd.set_contenttype(static_cast<GanProto::BodyType>(contentType));
    odd.mutable_contentbody()->PackFrom(common);
    std::unique_ptr<GanMsg> parsed = ganMsgTestParse(odd.SerializeAsString());
    ASSERT_NE(parsed, nullptr);
    // Cleared after parsing, so the line found below comes from getBodyType in this pass and not
    // from an earlier step.
    capture.clear();
    EXPECT_EQ(parsed->getBodyType(), BODY_UNKNOWN) << contentType;
    EXPECT_TRUE(capture.contains("[GanMsg::getBodyType] unknown contentType:" + std::to_string(contentType)));
    // The record does hold a common body, yet nothing follows the header's blank line, because the
    // content type has no kind to print it by.
    EXPECT_EQ(parsed->toString().substr(parsed->toString().size() - 2), "\n\n");  // no body text
  }

  // An empty key leaves the message as it was.
  GanMsg keep(NOTIFY, SUB_INFO);
  // Gives the message a body first. If the empty key were not ignored, the common body would
  // replace this one and the bytes would differ.
  keep.setContentliveInfo({"c", false});
  const std::string before = ganMsgTestBytes(keep);
  keep.setCommonInfo({"", "value"});
  EXPECT_EQ(ganMsgTestBytes(keep), before);
}

// cloneInnerMsg works from a base reference, and its second argument has to name the real type: 1
// for GanMsg and 2 for GanControlMsg.
TEST(GanMsgTest, CopiesAndClonesKeepRecordDescriptionAndDirection) {
  GanMsg msg(OFFER, SUB_INVITE);
  msg.setCallId("cid");
  msg.setSdp(ganMsgTestSdp());
  msg.setDirection(GanMsg::kDirectionSent);

  std::unique_ptr<GanInnerMsg> clone = cloneInnerMsg(msg, 1);
  // The clone still owns the object. This pointer only gives access to the GanMsg members and is
  // valid as long as clone lives.
  auto* copy = dynamic_cast<GanMsg*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ganMsgTestBytes(*copy), ganMsgTestBytes(msg));
  // Equal bytes speak only for the record, so the direction and the description text are compared
  // separately.
  EXPECT_EQ(copy->getDirection(), GanMsg::kDirectionSent);
  ASSERT_NE(copy->getSdp(), nullptr);
  EXPECT_EQ(copy->getSdp()->getSdpText(), msg.getSdp()->getSdpText());
  // Deep: changing the copy leaves the original alone.
  copy->setCallId("other");
  EXPECT_EQ(msg.getCallId(), "cid");

  GanControlMsg control(0);
  std::unique_ptr<GanInnerMsg> controlClone = cloneInnerMsg(control, 2);
  ASSERT_NE(dynamic_cast<GanControlMsg*>(controlClone.get()), nullptr);

  // A flag that names the other kind gives no copy rather than a wrong one.
  EXPECT_EQ(cloneInnerMsg(msg, 2), nullptr);
  EXPECT_EQ(cloneInnerMsg(control, 1), nullptr);
}

TEST(GanMsgTest, ParsedMessagesDropUnknownFieldsEverywhere) {
  // A peer of a newer schema: unknown fields at the top, in the header and
  // inside the body.
  const std::string unknownVarint("\xf8\x07\x2a", 3);  // field 127, varint 42
  GanProto::Headers header;
  header.set_callid("cid");
  header.set_sequence(2);
  GanProto::GanBody_CommonBody common;
  common.set_key("k");
  common.set_value("v");

  GanProto::GanMsg withUnknown;
  // Appending works because a protobuf message is just a sequence of fields. The parsed header
  // keeps the extra field as unknown data and writes it out again, which is how it gets into the
  // received bytes.
  ASSERT_TRUE(withUnknown.mutable_sigheader()->ParseFromString(header.SerializeAsString() + unknownVarint));
  withUnknown.set_contenttype(GanProto::BodyCommon);
  // PackFrom could not add the extra bytes, so the body is assembled by hand. The type name must
  // be the one PackFrom writes, or the comparison with the record below would fail.
  withUnknown.mutable_contentbody()->set_type_url("type.googleapis.com/GanProto.GanBody.CommonBody");
  withUnknown.mutable_contentbody()->set_value(common.SerializeAsString() + unknownVarint);
  const std::string received = withUnknown.SerializeAsString() + unknownVarint;

  // The same content without the extra fields, as the reference. Byte equality with it shows that
  // the fields were dropped at all three levels.
  GanProto::GanMsg clean;
  *clean.mutable_sigheader() = header;
  clean.set_contenttype(GanProto::BodyCommon);
  clean.mutable_contentbody()->PackFrom(common);

  std::unique_ptr<GanMsg> parsed = ganMsgTestParse(received);
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(ganMsgTestBytes(*parsed), clean.SerializeAsString());
  // A copy made from the parsed message must not bring the dropped fields back either.
  EXPECT_EQ(ganMsgTestBytes(GanMsg(*parsed)), clean.SerializeAsString());
}

TEST(GanMsgTest, MalformedBytesAreRejectedAndLeaveTheOutputAlone) {
  GanProto::GanMsg record;
  record.mutable_sigheader()->set_callid("ok");
  std::string badUtf8 = record.SerializeAsString();
  // 0xff cannot occur in UTF-8. It replaces the k of ok without changing a length, so the framing
  // stays valid and only the text check can reject the input.
  badUtf8[badUtf8.size() - 1] = '\xff';  // last byte of the call id text

  const std::vector<std::string> inputs = {
      std::string("\x0a\x05\x7a", 3),   // header longer than the buffer
      std::string("\xff\xff\xff", 3),    // bad tag
      badUtf8,                           // not UTF-8 in a string field
  };
  for (const std::string& bytes : inputs) {
    // The output starts with a message in it, so the pointer check below shows that a failed parse
    // neither resets nor replaces what the caller already holds.
    auto keep = std::make_unique<GanMsg>(ACK, SUB_INFO);
    GanMsg* before = keep.get();
    KZPLAT::LogCapture capture;
    EXPECT_FALSE(GanMsg::ganMsgParse(GanBuffer(bytes.data(), bytes.size()), keep));
    EXPECT_EQ(keep.get(), before);
    EXPECT_TRUE(capture.contains("Exit, GanMsg::ganMsgParse, Proto-ParseFromArray failed!"));
  }
}

TEST(GanMsgTest, NullRecordBecomesAnEmptyMessage) {
  KZPLAT::LogCapture capture;
  // The braces matter: with empty parentheses instead, this line would declare a function rather
  // than a message.
  GanMsg msg(std::unique_ptr<GanProto::GanMsg>{});
  // The method can be read without a crash and has its zero value, so the constructor put an empty
  // record in place of the null one.
  EXPECT_EQ(msg.getMethod(), OFFER);
  EXPECT_TRUE(capture.contains("[GanMsg::GanMsg] input GanMsg is NULL!"));
}

}  // namespace
}  // namespace Gandar
