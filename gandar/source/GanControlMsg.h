#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gandar/source/GanMsg.h"
#include "gandar/source/GanUriHeader.h"

namespace GanProto {
class GanControlMsg;
class GanControlBody_MeetingInfo;
}  // namespace GanProto

namespace Gandar {

class GanstkCall;

// A control message (frame protoflag 2): it belongs to no call and is never
// acknowledged or retransmitted. It answers the message interface as a call
// message would, with the neutral values of a message outside any call.
// Used on the signalling host queue; nothing is locked.
class GanControlMsg : public GanInnerMsg {
 public:
  // Takes ownership; a null message becomes an empty one (with a warning).
  explicit GanControlMsg(std::unique_ptr<GanProto::GanControlMsg> protoMsg);
  // A new message of that control type, without body.
  explicit GanControlMsg(int32_t controlType);
  GanControlMsg(const GanControlMsg& other);
  GanControlMsg& operator=(const GanControlMsg&) = delete;
  ~GanControlMsg() override;

  // Parses `length` bytes; on success `out` holds the new message, on
  // failure it is left as it was.
  static bool ganControlMsgParse(const uint8_t* data, size_t length, std::unique_ptr<GanControlMsg>& out);
  static bool ganControlMsgParse(const GanBuffer& buffer, std::unique_ptr<GanControlMsg>& out) {
    return ganControlMsgParse(buffer.data(), buffer.length(), out);
  }

  // GanInnerMsg.
  GanBuffer buildProtoMsg() const override;
  std::string getCallId() const override;        // always ""
  bool getNeedAck() const override;              // always false
  std::string toString() const override;
  int32_t getSequence() const override;          // always -1
  GanMethod getMethod() const override;          // always 0
  GanSubType getSubType() const override;        // always 0
  GanUriHeader getFrom() const override;         // always empty
  GanUriHeader getTo() const override;           // always empty
  void setNeedAck(bool needAck) override;        // no effect
  std::string getMeetingId() const override;     // "" when the body is not a meeting information

  // The control type as received; only 0 (meeting check) is known.
  int32_t getControlType() const;
  // False (with an error line) when the body is missing or is not a meeting
  // information; `info` is then left as it was.
  bool getMeetingInfo(GanProto::GanControlBody_MeetingInfo& info) const;
  std::string getMeetingUri() const;
  // The body becomes `info` with `inSameMeeting` and `callId` replaced.
  void setMeetingInfo(const GanProto::GanControlBody_MeetingInfo& info, bool inSameMeeting,
                      const std::string& callId);

  // The answer to a received meeting check, as the stack sends it: the
  // request's meeting information with `callId` of this side's connected
  // call under the asked URI and whether that call is in the asked meeting.
  // Among several such calls the first in the asked meeting wins, else the
  // last one. Null (with a warning) for another control type or an
  // unreadable request.
  static std::unique_ptr<GanControlMsg> rspMeetingCheck(const GanControlMsg& request,
                                                        const std::vector<const GanstkCall*>& calls);

  const GanProto::GanControlMsg& getProtoMsg() const { return *_protoMsg; }

 private:
  std::unique_ptr<GanProto::GanControlMsg> _protoMsg;  // never null
};

}  // namespace Gandar
