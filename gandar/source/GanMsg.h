#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gandar/source/Transformer.h"

namespace GanProto {
class GanMsg;
}  // namespace GanProto

namespace Gandar {

class GanUriHeader;
class Sdp;

// A byte buffer that owns its bytes; copies copy them.
class GanBuffer {
 public:
  GanBuffer() = default;
  // `length` zero bytes.
  explicit GanBuffer(size_t length) : _bytes(length, 0) {}
  GanBuffer(const void* data, size_t length)
      : _bytes(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + (data ? length : 0)) {}

  uint8_t* data() { return _bytes.data(); }
  const uint8_t* data() const { return _bytes.data(); }
  size_t length() const { return _bytes.size(); }
  bool empty() const { return _bytes.empty(); }

 private:
  std::vector<uint8_t> _bytes;
};

// What the stack holds of any message on the signalling channel: a call
// message (GanMsg) or a control message (GanControlMsg). The declaration
// order of the operations is fixed.
class GanInnerMsg {
 public:
  virtual ~GanInnerMsg() = default;
  // The serialized message; empty when serialization failed.
  virtual GanBuffer buildProtoMsg() const = 0;
  virtual std::string getCallId() const = 0;
  virtual bool getNeedAck() const = 0;
  // Multi-line text for the log.
  virtual std::string toString() const = 0;
  virtual int32_t getSequence() const = 0;
  virtual GanMethod getMethod() const = 0;
  virtual GanSubType getSubType() const = 0;
  virtual GanUriHeader getFrom() const = 0;
  virtual GanUriHeader getTo() const = 0;
  virtual void setNeedAck(bool needAck) = 0;
  virtual std::string getMeetingId() const = 0;

 protected:
  GanInnerMsg() = default;
  GanInnerMsg(const GanInnerMsg&) = default;
  GanInnerMsg& operator=(const GanInnerMsg&) = default;
};

// The stack's body kinds.
enum GanBodyType : int32_t {
  BODY_COMMON = 0,
  BODY_SDP = 1,
  BODY_CONFMGMT = 2,
  BODY_RENEGO = 3,
  BODY_RECORD = 4,
  BODY_NATIVE_RECORD = 5,
  BODY_MONITOR = 6,
  BODY_UNKNOWN = 7
};

// Plain records of the message bodies. Texts are the bytes the schema carries.
struct CommonInfo {
  std::string key;
  std::string value;
  // "key:value", at most 1023 characters.
  std::string toString() const;
};

struct ContentliveInfo {
  std::string content;
  bool enableAnnotation = false;
  // "ContentliveInfo: {content:%s, enableAnnotation:%d}", at most 511 characters.
  std::string toString() const;
};

struct RecordInfo {
  bool start = false;
  std::string recuri;
  std::string liveUri;
  std::string callUri;
  std::string status;
  // "RecordInfo: {start:%d, recuri:%s, liveUri:%s, callUri:%s, status:%s}",
  // at most 1023 characters.
  std::string toString() const;
};

struct MonitorInfo {
  std::vector<std::string> uriList;
  // "MonitorInfo: {uriList:[a,b]}".
  std::string toString() const;
};

// The conference-management state of a call.
struct ConfMgmtInfo {
  std::string operation;
  bool isExisting = false;
  bool isChairmanMode = false;
  std::string chairmanUri;
  int32_t role = 2;
  bool dmute = false;
  bool dfecc = false;
  // Content sharing forbidden as last read from the JSON form; no body
  // carries it, and it is not printed.
  bool dcontentFromJson = false;
  bool dcontent = false;
  bool dwb = false;
  bool drec = false;
  std::string layoutMode;
  int32_t layoutDuration = 0;
  bool isRollCall = false;
  std::string rollCallUri;
  int32_t rollCallPi = 0;
  bool isCheckVenue = false;
  std::string venueUri;
  int32_t venuePi = 0;
  std::string customizedLayout = "{\"stop\":true}";
  std::string conferenceMode = "normal";
  std::string uriReason;
  std::string isMuteSpeaker = "keep";
  std::string commonJson;
  // The log text, at most 2047 characters.
  std::string toString() const;
};

// A call signalling message: owns one GanProto::GanMsg record and adds typed
// header access, body packing and unpacking, the log text, serialization and
// the status rules for old peers. A message belongs to one task of the
// signalling host queue at a time; nothing is locked.
class GanMsg : public GanInnerMsg {
 public:
  // Direction values.
  static constexpr int32_t kDirectionReceived = 0;
  static constexpr int32_t kDirectionSent = 1;
  static constexpr int32_t kDirectionUnassigned = 2;

  // Adopts a parsed record (a null record becomes an empty one, with a
  // warning); an SDP body is parsed into the message's own description.
  explicit GanMsg(std::unique_ptr<GanProto::GanMsg> protoMsg);
  // A new message whose header carries the method and sub-type; unknown
  // values fall back to BYE and SUB_INFO with an error log.
  GanMsg(GanMethod method, GanSubType subType);
  // Deep copy, direction included.
  GanMsg(const GanMsg& other);
  GanMsg& operator=(const GanMsg&) = delete;
  ~GanMsg() override;

  // Parses `buffer`; on success `out` holds the new message (status text
  // completed for old peers, unknown fields dropped). On failure `out` is
  // left as it was.
  static bool ganMsgParse(const GanBuffer& buffer, std::unique_ptr<GanMsg>& out);

  // GanInnerMsg.
  GanBuffer buildProtoMsg() const override;
  std::string getCallId() const override;
  bool getNeedAck() const override;
  std::string toString() const override;
  int32_t getSequence() const override;
  GanMethod getMethod() const override;
  GanSubType getSubType() const override;
  GanUriHeader getFrom() const override;
  GanUriHeader getTo() const override;
  void setNeedAck(bool needAck) override;
  std::string getMeetingId() const override;

  // Header getters: the schema's empty value when absent.
  std::string getVersion() const;
  std::string getAction() const;
  std::string getReplMeetingId() const;
  std::string getAppend() const;
  std::string getVc() const;
  std::string getGvc() const;
  std::string getRole() const;
  int32_t getStatus() const;
  std::string getDomain() const;
  std::string getLiveId() const;
  std::string getRecordRoute() const;
  std::vector<GanEventType> getEvents() const;
  std::string getStatusStr() const;
  std::string getMeetingMode() const;
  std::string getConfAuxProperties() const;
  std::string getMpvc() const;

  // Header setters. The text setters ignore an empty text except
  // setStatusStr and setSiteCode, which always write.
  void setFrom(const GanUriHeader& from);
  void setTo(const GanUriHeader& to);
  void setVersion(const std::string& version);
  void setAction(const std::string& action);
  void setMeetingId(const std::string& meetingId);
  void setReplMeetingId(const std::string& replMeetingId);
  void setAppend(const std::string& append);
  void setVc(const std::string& vc);
  void setGvc(const std::string& gvc);
  void setRole(const std::string& role);
  void setSequence(int32_t sequence);
  void setStatus(int32_t status);
  void setCallId(const std::string& callId);
  void setDomain(const std::string& domain);
  void setLiveId(const std::string& liveId);
  void setRecordRoute(const std::string& recordRoute);
  void addEvent(GanEventType event);
  void addEvents(const std::vector<GanEventType>& events);
  void setScheduledEventId(const std::string& scheduledEventId);
  void setStatusStr(const std::string& statusStr);
  void setSiteCode(const std::string& siteCode);

  // 0 received from the peer, 1 sent by this side, 2 not yet assigned.
  int32_t getDirection() const { return _direction; }
  void setDirection(int32_t direction) { _direction = direction; }

  // Bodies. The getters fill the caller's record and return true; when the
  // body is missing or of another kind they log, leave the record as it was
  // and return false. getMonitorInfo appends to the caller's list.
  GanBodyType getBodyType() const;
  // The parsed description, or null (with an error log) when the message
  // holds no valid one.
  Sdp* getSdp();
  const Sdp* getSdp() const;
  bool getCommonInfo(CommonInfo& info) const;
  bool getConfMgmtInfo(ConfMgmtInfo& info) const;
  bool getRecordInfo(RecordInfo& info) const;
  bool getContentliveInfo(ContentliveInfo& info) const;
  bool getMonitorInfo(MonitorInfo& info) const;

  // Each setter replaces the body and sets the matching content type.
  void setSdp(const Sdp& sdp);
  // An empty key leaves the message unchanged.
  void setCommonInfo(const CommonInfo& info);
  void setContentliveInfo(const ContentliveInfo& info);
  void setMonitorInfo(const std::set<std::string>& uris);
  void setMonitorInfo(const std::vector<std::string>& uris);

  // Status compatibility with peers of the old protocol: after parsing, the
  // text is completed from the number; before sending, the number is filled
  // from the text.
  void modifyStatusStrForCompa();
  void modifyStatusOldForCompa();

  // The record itself, for code that reads or writes fields without a
  // typed accessor (tests, the reliable-delivery layer).
  const GanProto::GanMsg& getProtoMsg() const { return *_protoMsg; }
  GanProto::GanMsg& getProtoMsg() { return *_protoMsg; }

 private:
  std::unique_ptr<GanProto::GanMsg> _protoMsg;  // never null
  std::unique_ptr<Sdp> _sdp;                    // never null; invalid unless an SDP body was read or set
  int32_t _direction = kDirectionUnassigned;
};

// A heap copy of the same concrete kind: protoFlag 2 copies a control
// message, any other value a call message. Null when `msg` is not of the
// kind the flag names.
std::unique_ptr<GanInnerMsg> cloneInnerMsg(const GanInnerMsg& msg, uint8_t protoFlag);

}  // namespace Gandar
