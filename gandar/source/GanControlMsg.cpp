/*
 * Wraps one protobuf control message so that it can travel through code written for call messages.
 * Received bytes pass through ganControlMsgParse into an object, rspMeetingCheck turns that
 * request and the current calls into an answer, and buildProtoMsg turns the answer back into
 * bytes. The body is a packed field that is unpacked afresh on each read, so getMeetingInfo and
 * the getters built on it work on copies, and setMeetingInfo is what writes a body back.
 */
#include "gandar/source/GanControlMsg.h"

#include <cstdint>
#include <sstream>
#include <utility>

#include "GanProto/GandarControl.pb.h"
#include "gandar/source/GanstkCall.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kControlMsgTag = "GD";
// Stack call state of a call in progress with its peer.
constexpr int32_t kControlMsgConnectedState = 4;

}  // namespace

GanControlMsg::GanControlMsg(std::unique_ptr<GanProto::GanControlMsg> protoMsg) : _protoMsg(std::move(protoMsg)) {
  // The other methods dereference _protoMsg without a test, so a null argument is replaced here by
  // an empty message.
  if (!_protoMsg) {
    KZPLAT::log(kControlMsgTag, KZPLAT::kLogWarning, "[GanMsg::GanControlMsg] input GanControlMsg is NULL!");
    _protoMsg = std::make_unique<GanProto::GanControlMsg>();
  }
}

GanControlMsg::GanControlMsg(int32_t controlType) : _protoMsg(std::make_unique<GanProto::GanControlMsg>()) {
  _protoMsg->set_controltype(static_cast<GanProto::ControlType>(controlType));
}

// A deep copy: the new object gets its own protobuf message, so a later setMeetingInfo on one does
// not show in the other.
GanControlMsg::GanControlMsg(const GanControlMsg& other)
    : GanInnerMsg(other), _protoMsg(std::make_unique<GanProto::GanControlMsg>(*other._protoMsg)) {}

GanControlMsg::~GanControlMsg() = default;

bool GanControlMsg::ganControlMsgParse(const uint8_t* data, size_t length, std::unique_ptr<GanControlMsg>& out) {
  KZPLAT::log(kControlMsgTag, KZPLAT::kLogInfo, "Enter, GanControlMsg::ganControlMsgParse");
  // ParseFromArray takes its length as an int, so a larger size is refused before the cast below
  // could change it. Null data passes with length 0, which parses as an empty message.
  if (length > static_cast<size_t>(INT32_MAX) || (data == nullptr && length != 0)) {
    KZPLAT::log(kControlMsgTag, KZPLAT::kLogError,
                "Exit, GanControlMsg::ganControlMsgParse, Proto-ParseFromArray failed!");
    return false;
  }
  // Parsing fills a separate object, and `out` is assigned after success, which is how a failure
  // leaves it as it was.
  auto parsed = std::make_unique<GanProto::GanControlMsg>();
  try {
    if (!parsed->ParseFromArray(data, static_cast<int>(length))) {
      KZPLAT::log(kControlMsgTag, KZPLAT::kLogError,
                  "Exit, GanControlMsg::ganControlMsgParse, Proto-ParseFromArray failed!");
      return false;
    }
  } catch (...) {
    KZPLAT::log(kControlMsgTag, KZPLAT::kLogError, "Exit, GanControlMsg::ganControlMsgParse, catch exception!");
    return false;
  }
  out = std::make_unique<GanControlMsg>(std::move(parsed));
  KZPLAT::log(kControlMsgTag, KZPLAT::kLogInfo, "Exit, GanControlMsg::ganControlMsgParse success!");
  return true;
}

GanBuffer GanControlMsg::buildProtoMsg() const {
  KZPLAT::log(kControlMsgTag, KZPLAT::kLogInfo, "Enter, GanControlMsg::buildProtoMsg()");
  const size_t size = _protoMsg->ByteSizeLong();
  GanBuffer buffer(size);
  // SerializeToArray also takes an int, hence the bound before the cast. Both failures end in the
  // same empty buffer.
  if (size > static_cast<size_t>(INT32_MAX) ||
      !_protoMsg->SerializeToArray(buffer.data(), static_cast<int>(size))) {
    KZPLAT::log(kControlMsgTag, KZPLAT::kLogInfo, "Exit, GanControlMsg::buildProtoMsg(), SerializeToArray failed!");
    return GanBuffer();
  }
  KZPLAT::log(kControlMsgTag, KZPLAT::kLogInfo, "Exit, GanControlMsg::buildProtoMsg() success!");
  return buffer;
}

std::string GanControlMsg::getCallId() const { return std::string(); }

bool GanControlMsg::getNeedAck() const { return false; }

std::string GanControlMsg::toString() const {
  std::ostringstream out;
  out << "controlType:" << static_cast<int32_t>(_protoMsg->controltype()) << ", ";
  if (_protoMsg->has_controlbody()) {
    if (_protoMsg->controltype() == GanProto::ControlType_MeetingCheck) {
      out << "meetingInfo:";
      GanProto::GanControlBody_MeetingInfo info;
      // When the body holds some other type, the text ends after "meetingInfo:" and no error is
      // raised.
      if (_protoMsg->controlbody().UnpackTo(&info)) {
        out << "meetingId:" << info.meetingid() << ", vc:" << info.vc() << ", uri:" << info.uri()
            << ", callId:" << info.callid() << ", inSameMeeting:" << (info.insamemeeting() ? 1 : 0);
      }
    } else {
      KZPLAT::log(kControlMsgTag, KZPLAT::kLogWarning, "[GanControlMsg::buildBody] unsupport controltype:%d !!!",
                  static_cast<int>(_protoMsg->controltype()));
    }
  }
  return out.str();
}

int32_t GanControlMsg::getSequence() const { return -1; }

GanMethod GanControlMsg::getMethod() const { return OFFER; }

GanSubType GanControlMsg::getSubType() const { return SUB_INVITE; }

GanUriHeader GanControlMsg::getFrom() const { return GanUriHeader(); }

GanUriHeader GanControlMsg::getTo() const { return GanUriHeader(); }

void GanControlMsg::setNeedAck(bool needAck) {}

std::string GanControlMsg::getMeetingId() const {
  GanProto::GanControlBody_MeetingInfo info;
  return getMeetingInfo(info) ? info.meetingid() : std::string();
}

int32_t GanControlMsg::getControlType() const { return static_cast<int32_t>(_protoMsg->controltype()); }

bool GanControlMsg::getMeetingInfo(GanProto::GanControlBody_MeetingInfo& info) const {
  // Read aside, so that a body that fails half-way leaves the caller's record alone.
  GanProto::GanControlBody_MeetingInfo read;
  // UnpackTo fails when the packed type is not the meeting information, so the control type is not
  // consulted here.
  if (!_protoMsg->has_controlbody() || !_protoMsg->controlbody().UnpackTo(&read)) {
    KZPLAT::log(kControlMsgTag, KZPLAT::kLogError, "[GanControlMsg::getMeetingInfo] UnpackTo MeetingInfo Error!!!");
    return false;
  }
  // The content changes hands without being copied; the old content of `info` goes away with
  // `read`.
  info.Swap(&read);
  return true;
}

std::string GanControlMsg::getMeetingUri() const {
  GanProto::GanControlBody_MeetingInfo info;
  return getMeetingInfo(info) ? info.uri() : std::string();
}

void GanControlMsg::setMeetingInfo(const GanProto::GanControlBody_MeetingInfo& info, bool inSameMeeting,
                                   const std::string& callId) {
  // Works on a copy because `info` is const; the fields other than the two set below go back as
  // they came.
  GanProto::GanControlBody_MeetingInfo answer(info);
  answer.set_insamemeeting(inSameMeeting);
  answer.set_callid(callId);
  _protoMsg->mutable_controlbody()->PackFrom(answer);
}

std::unique_ptr<GanControlMsg> GanControlMsg::rspMeetingCheck(const GanControlMsg& request,
                                                              const std::vector<const GanstkCall*>& calls) {
  if (request.getControlType() != GanProto::ControlType_MeetingCheck) {
    KZPLAT::log(kControlMsgTag, KZPLAT::kLogWarning, "unsupport controlMsgType:%d", request.getControlType());
    return nullptr;
  }
  GanProto::GanControlBody_MeetingInfo info;
  if (!request.getMeetingInfo(info)) {
    KZPLAT::log(kControlMsgTag, KZPLAT::kLogWarning, "rspMeetingCheck getMeetingInfo Failed!!");
    return nullptr;
  }
  // If no call matches, these defaults are sent: an answer with an empty call id and false, not a
  // null result.
  std::string callId;
  bool inSameMeeting = false;
  for (const GanstkCall* call : calls) {
    if (call == nullptr || call->getState() != kControlMsgConnectedState) continue;
    if (call->getLocalUri().uri != info.uri()) continue;
    // Recorded before the meeting is compared, so a call in another meeting still gives its id.
    // With matching calls A in meeting 5 and B in meeting 7, asking for 7 gives B and true; asking
    // for 9 gives B and false.
    callId = call->getCallId();
    if (call->getMeetingId() == info.meetingid()) {
      inSameMeeting = true;
      break;
    }
  }
  auto answer = std::make_unique<GanControlMsg>(static_cast<int32_t>(GanProto::ControlType_MeetingCheck));
  answer->setMeetingInfo(info, inSameMeeting, callId);
  return answer;
}

}  // namespace Gandar
