/*
 * Checks control messages from building to answering: a meeting check is packed into a protobuf
 * body, turned into bytes, parsed again and read through the message class. Two helpers supply the
 * meeting details and the received form of a check, and they use the same vc text throughout so
 * that it can be followed into an answer. The failure tests pair each refused input with the log
 * line it must leave, and also check what the message still reports about itself. The last test
 * answers checks against a fixed list of calls, where both the state and the order of the calls
 * decide which one is named.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "GanProto/Gandar.pb.h"
#include "GanProto/GandarControl.pb.h"
#include "gandar/source/GanControlMsg.h"
#include "gandar/source/GanstkCall.h"
#include "kzplat/src/LogCapture.h"

namespace controlmsgtest {

using Gandar::GanControlMsg;
using Gandar::GanstkCall;
using MeetingInfo = GanProto::GanControlBody_MeetingInfo;

// Leaves the call id and the same-meeting flag unset, so a test that reads them back knows they
// came from the code under test and not from here.
MeetingInfo meetingInfo(const std::string& meetingId, const std::string& uri) {
  MeetingInfo info;
  info.set_meetingid(meetingId);
  info.set_vc("vc-9");
  info.set_uri(uri);
  return info;
}

// A meeting check as the service sends it, through the wire.
std::unique_ptr<GanControlMsg> receivedCheck(const std::string& meetingId, const std::string& uri) {
  // The control type is not set either; the tests here see an unset type read back as 0, the type
  // that is answered.
  GanProto::GanControlMsg proto;
  proto.mutable_controlbody()->PackFrom(meetingInfo(meetingId, uri));
  const std::string bytes = proto.SerializeAsString();
  std::unique_ptr<GanControlMsg> msg;
  // An ASSERT cannot be used in a function that returns a value, so a failed parse is recorded as
  // a failure and the pointer is still returned.
  EXPECT_TRUE(GanControlMsg::ganControlMsgParse(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), msg));
  return msg;
}

TEST(GanControlMsg, RoundTripThroughBytes) {
  GanControlMsg sent(0);
  // The flag and the call id are passed beside the meeting details, and both must turn up inside
  // the parsed MeetingInfo below.
  sent.setMeetingInfo(meetingInfo("m1", "u1"), true, "call-1");
  const Gandar::GanBuffer bytes = sent.buildProtoMsg();
  ASSERT_FALSE(bytes.empty());

  std::unique_ptr<GanControlMsg> received;
  ASSERT_TRUE(GanControlMsg::ganControlMsgParse(bytes, received));
  MeetingInfo info;
  ASSERT_TRUE(received->getMeetingInfo(info));
  EXPECT_EQ(info.meetingid(), "m1");
  EXPECT_EQ(info.vc(), "vc-9");
  EXPECT_EQ(info.callid(), "call-1");
  EXPECT_TRUE(info.insamemeeting());
  EXPECT_EQ(received->getMeetingId(), "m1");
  EXPECT_EQ(received->getMeetingUri(), "u1");
  EXPECT_EQ(received->toString(),
            "controlType:0, meetingInfo:meetingId:m1, vc:vc-9, uri:u1, callId:call-1, inSameMeeting:1");

  // A control message answers like a message outside any call.
  received->setNeedAck(true);
  EXPECT_FALSE(received->getNeedAck());
  EXPECT_EQ(received->getSequence(), -1);
  EXPECT_EQ(received->getCallId(), "");
  EXPECT_EQ(received->getMethod(), Gandar::OFFER);
  EXPECT_EQ(received->getSubType(), Gandar::SUB_INVITE);
  EXPECT_EQ(received->getFrom().uri, "");
  EXPECT_EQ(received->getTo().uri, "");

  // Comparing the texts covers the control type and the five meeting fields at once.
  GanControlMsg copy(*received);
  EXPECT_EQ(copy.toString(), received->toString());
}

TEST(GanControlMsg, BadBytesAndBadBodiesFailCleanly) {
  std::unique_ptr<GanControlMsg> out;
  const uint8_t garbage[] = {0x12, 0x7f, 0x01};
  {
    KZPLAT::LogCapture log;
    EXPECT_FALSE(GanControlMsg::ganControlMsgParse(garbage, sizeof(garbage), out));
    EXPECT_TRUE(log.contains("Exit, GanControlMsg::ganControlMsgParse, Proto-ParseFromArray failed!"));
    // A failed parse hands out no half-filled message: the pointer was empty before and must stay
    // so.
    EXPECT_FALSE(out);
  }
  {
    KZPLAT::LogCapture log;
    // Adopting a null message logs the error but still gives a usable object, whose text stops
    // after control type 0.
    GanControlMsg adopted(std::unique_ptr<GanProto::GanControlMsg>{});
    EXPECT_TRUE(log.contains("[GanMsg::GanControlMsg] input GanControlMsg is NULL!"));
    EXPECT_EQ(adopted.toString(), "controlType:0, ");
  }

  // A body that is no meeting information.
  GanProto::GanBody_CommonBody common;
  common.set_key("k");
  GanProto::GanControlMsg proto;
  proto.mutable_controlbody()->PackFrom(common);
  GanControlMsg wrongBody(std::make_unique<GanProto::GanControlMsg>(proto));
  KZPLAT::LogCapture log;
  // Filled beforehand, so that a failed unpack which cleared or overwrote the caller's object
  // would show.
  MeetingInfo untouched = meetingInfo("keep", "keep");
  EXPECT_FALSE(wrongBody.getMeetingInfo(untouched));
  EXPECT_EQ(untouched.meetingid(), "keep");
  EXPECT_TRUE(log.contains("[GanControlMsg::getMeetingInfo] UnpackTo MeetingInfo Error!!!"));
  EXPECT_EQ(wrongBody.getMeetingId(), "");
  EXPECT_EQ(wrongBody.getMeetingUri(), "");
  // The type is 0, so the meeting label is printed, but no fields follow because the body could
  // not be unpacked.
  EXPECT_EQ(wrongBody.toString(), "controlType:0, meetingInfo:");
  // The refusal comes from the body and not from the empty call list: a readable check that
  // matches no call is still answered, as the m1/u3 case of MeetingCheckAnswer shows.
  EXPECT_EQ(GanControlMsg::rspMeetingCheck(wrongBody, {}), nullptr);
  EXPECT_TRUE(log.contains("rspMeetingCheck getMeetingInfo Failed!!"));
}

TEST(GanControlMsg, UnknownControlTypeIsNotAnswered) {
  GanProto::GanControlMsg proto;
  // The body is valid meeting information, so the control type alone makes the difference.
  proto.set_controltype(static_cast<GanProto::ControlType>(1));
  proto.mutable_controlbody()->PackFrom(meetingInfo("m1", "u1"));
  GanControlMsg msg(std::make_unique<GanProto::GanControlMsg>(proto));
  // Capturing starts once the message exists, so the buildBody line is logged while the message is
  // being read, not while it is constructed.
  KZPLAT::LogCapture log;
  EXPECT_EQ(msg.getControlType(), 1);
  EXPECT_EQ(msg.toString(), "controlType:1, ");
  EXPECT_TRUE(log.contains("[GanControlMsg::buildBody] unsupport controltype:1 !!!"));
  EXPECT_EQ(GanControlMsg::rspMeetingCheck(msg, {}), nullptr);
  EXPECT_TRUE(log.contains("unsupport controlMsgType:1"));
}

TEST(GanControlMsg, MeetingCheckAnswer) {
  // Calls of this side: local URI, meeting id, state.
  struct CallSetup {
    const char* localUri;
    const char* meetingId;
    int32_t state;
  };
  const CallSetup setups[] = {
      {"u1", "m2", GanstkCall::kStateConnected},  // 0
      {"u1", "m1", GanstkCall::kStateConnected},  // 1
      {"u1", "m3", GanstkCall::kStateConnected},  // 2
      {"u1", "m4", GanstkCall::kStateOffering},   // 3
      {"u2", "m5", GanstkCall::kStateConnected},  // 4
  };
  // Owns the calls while `calls` lists the same ones as plain pointers in the same order, so one
  // index fits both; the pointers stay valid when this vector grows.
  std::vector<std::unique_ptr<GanstkCall>> owned;
  std::vector<const GanstkCall*> calls;
  for (const CallSetup& setup : setups) {
    owned.push_back(std::make_unique<GanstkCall>(0, nullptr));
    owned.back()->setLocalUri(Gandar::GanUriHeader(setup.localUri));
    owned.back()->setMeetingId(setup.meetingId);
    owned.back()->setState(setup.state);
    calls.push_back(owned.back().get());
  }

  struct Case {
    const char* meetingId;
    const char* uri;
    // An index into `setups`. Call ids are not fixed in the table, so the expected id is read from
    // the call itself.
    int answeringCall;  // -1: no call id
    bool inSameMeeting;
  };
  // For m1/u1, calls 0, 1 and 2 are all connected under u1. Call 1 is in m1 and must win although
  // call 2 comes later, so a later connected call may not replace a match in the meeting.
  const Case cases[] = {
      {"m1", "u1", 1, true},    // the call in the asked meeting wins
      {"m9", "u1", 2, false},   // none in the meeting: the last connected one
      {"m4", "u1", 2, false},   // calls not yet connected do not count
      {"m5", "u2", 4, true},
      {"m1", "u3", -1, false},  // no call under that URI
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.meetingId) + "/" + c.uri);
    // The received check is a temporary that is gone after this statement, so the answer may not
    // refer to anything inside it.
    std::unique_ptr<GanControlMsg> answer = GanControlMsg::rspMeetingCheck(*receivedCheck(c.meetingId, c.uri), calls);
    ASSERT_NE(answer, nullptr);
    std::unique_ptr<GanControlMsg> onWire;
    // The answer goes through bytes once more, so the checks see what a receiver would read.
    ASSERT_TRUE(GanControlMsg::ganControlMsgParse(answer->buildProtoMsg(), onWire));
    MeetingInfo info;
    ASSERT_TRUE(onWire->getMeetingInfo(info));
    EXPECT_EQ(onWire->getControlType(), 0);
    EXPECT_EQ(info.meetingid(), c.meetingId);
    EXPECT_EQ(info.uri(), c.uri);
    EXPECT_EQ(info.vc(), "vc-9");
    EXPECT_EQ(info.callid(), c.answeringCall < 0 ? std::string() : owned[c.answeringCall]->getCallId());
    EXPECT_EQ(info.insamemeeting(), c.inSameMeeting);
  }
}

}  // namespace controlmsgtest
