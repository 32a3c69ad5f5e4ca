/*
 * Wraps one protobuf call-signalling record for the stack, translating between wire values and the
 * stack's own enums and plain structs. Received bytes enter through ganMsgParse, which strips
 * unknown fields, builds the message and completes its status text. A new outgoing message starts
 * from a method and sub-type, takes header fields and one body at a time through the setters, and
 * leaves through buildProtoMsg. Two members hold body state: the record with its packed body, and
 * a parsed Sdp beside it. The body setters update both together, while edits made through getSdp()
 * reach the record only when setSdp packs them again.
 */
#include "gandar/source/GanMsg.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "GanProto/Gandar.pb.h"
#include "gandar/source/GanControlMsg.h"
#include "gandar/source/GanUriHeader.h"
#include "gandar/source/Sdp.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kGanMsgTag = "GD";

// A received body whose type we know is unpacked, stripped of fields this
// side does not know and packed again, so that no copy or re-serialization
// of the message carries a peer's unknown fields onwards.
template <class Body>
bool ganMsgRepackKnown(google::protobuf::Any* any) {
  // The type name stored in the Any decides the match, so the message's contenttype plays no part
  // here.
  if (!any->Is<Body>()) return false;
  Body body;
  // A body that names this type but does not unpack is left exactly as received. The typed getters
  // will then fail on it in their own UnpackTo and report it.
  if (any->UnpackTo(&body)) {
    body.DiscardUnknownFields();
    any->PackFrom(body);
  }
  // True means "the type matched", not "the repack worked", so the caller stops trying other types
  // even after a failed unpack.
  return true;
}

// DiscardUnknownFields on the outer message cannot see into an Any, whose content is plain bytes
// to it, so the body needs this pass of its own. The || chain serves only as control flow: it
// stops at the first matching type and its result is dropped. A body of a type not listed passes
// through unchanged, so a new body kind must be added here to be cleaned.
void ganMsgCleanBody(google::protobuf::Any* any) {
  ganMsgRepackKnown<GanProto::GanBody_CommonBody>(any) || ganMsgRepackKnown<GanProto::GanBody_SdpBody>(any) ||
      ganMsgRepackKnown<GanProto::GanBody_ConfmgmtBody>(any) || ganMsgRepackKnown<GanProto::GanBody_RecordBody>(any) ||
      ganMsgRepackKnown<GanProto::GanBody_ContentLiveBody>(any) ||
      ganMsgRepackKnown<GanProto::GanBody_MonitorBody>(any);
}

// "uri;displayname=..;number=..;pwd=******;..": the password is never shown.
void ganMsgAppendParty(std::ostringstream& out, const GanProto::UriHeader& party) {
  // Written even when empty, so a message without a sender still prints a "from:" line, while the
  // other parts appear only when they have text.
  out << party.uri();
  if (!party.displayname().empty()) out << ";displayname=" << party.displayname();
  if (!party.number().empty()) out << ";number=" << party.number();
  if (!party.pwd().empty()) out << ";pwd=******";
  if (!party.ae().empty()) out << ";ae=" << party.ae();
  if (!party.hide().empty()) out << ";hide=" << party.hide();
  if (!party.calltype().empty()) out << ";callType=" << party.calltype();
  if (!party.dt().empty()) out << ";dt=" << party.dt();
  if (!party.tel().empty()) out << ";tel=" << party.tel();
}

// Skips the whole line, label included, when the value is empty. Fields that must show up in every
// log text, such as callid and sequence, are therefore written directly in toString.
void ganMsgAppendLine(std::ostringstream& out, const char* label, const std::string& value) {
  if (!value.empty()) out << label << value << "\n";
}

}  // namespace

// snprintf cuts an overlong text at the buffer's end and still terminates it. As %s works on C
// strings, a key or value with an embedded zero byte prints only up to that byte.
std::string CommonInfo::toString() const {
  char buffer[1024];
  snprintf(buffer, sizeof(buffer), "%s:%s", key.c_str(), value.c_str());
  return buffer;
}

std::string ContentliveInfo::toString() const {
  char buffer[512];
  snprintf(buffer, sizeof(buffer), "ContentliveInfo: {content:%s, enableAnnotation:%d}", content.c_str(),
           enableAnnotation ? 1 : 0);
  return buffer;
}

std::string RecordInfo::toString() const {
  char buffer[1024];
  snprintf(buffer, sizeof(buffer), "RecordInfo: {start:%d, recuri:%s, liveUri:%s, callUri:%s, status:%s}",
           start ? 1 : 0, recuri.c_str(), liveUri.c_str(), callUri.c_str(), status.c_str());
  return buffer;
}

// Grown as a string rather than in a fixed buffer, so a long list is printed whole.
std::string MonitorInfo::toString() const {
  std::string text = "MonitorInfo: {uriList:[";
  for (size_t i = 0; i < uriList.size(); ++i) {
    if (i > 0) text += ",";
    text += uriList[i];
  }
  text += "]}";
  return text;
}

// The arguments must follow the format's order and types exactly. The bool fields are turned into
// 1 or 0 for %d. The free-form customizedLayout and commonJson stand near the end, so when a long
// one fills the 2048 bytes the fields before it are still shown and isExisting is the first to be
// cut.
std::string ConfMgmtInfo::toString() const {
  char buffer[2048];
  snprintf(buffer, sizeof(buffer),
           "operation:%s, isChairmanMode:%d, chairmanUri:%s, role:%d, dmute:%d, dfecc:%d, dcontent:%d, dwb:%d, "
           "drec:%d, layoutMode:%s, layoutDuration:%d, isRollCall:%d, rollCallUri:%s, rollCallPi:%d, "
           "isCheckVenue:%d, venueUri:%s, venuePi:%d, conferenceMode:%s, isMuteSpeaker:%s, uriReason:%s, "
           "customizedLayout:%s, commonJson:%s, isExisting:%d",
           operation.c_str(), isChairmanMode ? 1 : 0, chairmanUri.c_str(), role, dmute ? 1 : 0, dfecc ? 1 : 0,
           dcontent ? 1 : 0, dwb ? 1 : 0, drec ? 1 : 0, layoutMode.c_str(), layoutDuration, isRollCall ? 1 : 0,
           rollCallUri.c_str(), rollCallPi, isCheckVenue ? 1 : 0, venueUri.c_str(), venuePi, conferenceMode.c_str(),
           isMuteSpeaker.c_str(), uriReason.c_str(), customizedLayout.c_str(), commonJson.c_str(),
           isExisting ? 1 : 0);
  return buffer;
}

GanMsg::GanMsg(std::unique_ptr<GanProto::GanMsg> protoMsg)
    : _protoMsg(std::move(protoMsg)), _sdp(std::make_unique<Sdp>()) {
  // The rest of the class dereferences _protoMsg without a check, so a null argument has to be
  // replaced before anything reads it.
  if (!_protoMsg) {
    KZPLAT::log(kGanMsgTag, KZPLAT::kLogWarning, "[GanMsg::GanMsg] input GanMsg is NULL!");
    _protoMsg = std::make_unique<GanProto::GanMsg>();
  }
  // Both conditions count: an SDP body under another contenttype is not parsed, and getSdp() then
  // returns null. The result of the parse shows only through the description's isValid().
  if (_protoMsg->has_contentbody() && _protoMsg->contenttype() == GanProto::BodySdp) {
    _sdp->sdpParseSdpBody(_protoMsg->contentbody());
  }
}

// Sets nothing but the two header values. Call id, sequence, parties and body are left for the
// caller to fill in before buildProtoMsg.
GanMsg::GanMsg(GanMethod method, GanSubType subType)
    : _protoMsg(std::make_unique<GanProto::GanMsg>()), _sdp(std::make_unique<Sdp>()) {
  GanProto::Headers* header = _protoMsg->mutable_sigheader();
  header->set_methodtype(Transformer::MethodFromSigToProto(method));
  header->set_subtype(Transformer::SubTypeFromSigToProto(subType));
}

// Written out because the unique_ptr members cannot be copied by default. The description is
// copied from the other message rather than parsed again from the record, so changes made through
// getSdp() and not yet packed are carried over too. A new member has to be added to this list, or
// copies will lose it.
GanMsg::GanMsg(const GanMsg& other)
    : GanInnerMsg(other),
      _protoMsg(std::make_unique<GanProto::GanMsg>(*other._protoMsg)),
      _sdp(std::make_unique<Sdp>(*other._sdp)),
      _direction(other._direction) {}

// Defaulted here and not in the header, where Sdp and GanProto::GanMsg are only forward-declared:
// unique_ptr needs the complete types to delete them.
GanMsg::~GanMsg() = default;

bool GanMsg::ganMsgParse(const GanBuffer& buffer, std::unique_ptr<GanMsg>& out) {
  KZPLAT::log(kGanMsgTag, KZPLAT::kLogInfo, "Enter, GanMsg::ganMsgParse");
  auto record = std::make_unique<GanProto::GanMsg>();
  bool parsed = false;
  try {
    // ParseFromArray takes an int length, so the size is tested first and the cast is reached only
    // when it fits. An empty vector's data() may be null, hence the separate valid pointer for
    // zero length.
    parsed = buffer.length() <= static_cast<size_t>(INT_MAX) &&
             record->ParseFromArray(buffer.empty() ? "" : static_cast<const void*>(buffer.data()),
                                    static_cast<int>(buffer.length()));
  } catch (...) {
    KZPLAT::log(kGanMsgTag, KZPLAT::kLogError, "Exit, GanMsg::ganMsgParse, catch exception!");
    // `record` is freed by its unique_ptr on each early return, and `out` is still untouched
    // because it is assigned only at the very end.
    return false;
  }
  if (!parsed) {
    KZPLAT::log(kGanMsgTag, KZPLAT::kLogError, "Exit, GanMsg::ganMsgParse, Proto-ParseFromArray failed!");
    return false;
  }
  // Fields this side does not know are dropped, so that an answer or a copy
  // never echoes them back to the service.
  record->DiscardUnknownFields();
  // Has to come before the message is constructed, since the constructor parses the SDP
  // description out of this body and would otherwise see the uncleaned bytes. The
  // has_contentbody() test matters as well: mutable_contentbody() would create a body where the
  // peer sent none.
  if (record->has_contentbody()) ganMsgCleanBody(record->mutable_contentbody());

  auto message = std::make_unique<GanMsg>(std::move(record));
  // Runs on the finished message because it reads status, method and sub-type through the getters.
  message->modifyStatusStrForCompa();
  out = std::move(message);
  KZPLAT::log(kGanMsgTag, KZPLAT::kLogInfo, "Exit, GanMsg::ganMsgParse success!");
  return true;
}

GanBuffer GanMsg::buildProtoMsg() const {
  KZPLAT::log(kGanMsgTag, KZPLAT::kLogInfo, "Enter, GanMsg::buildProtoMsg()");
  const size_t size = _protoMsg->ByteSizeLong();
  // SerializeToArray takes an int size, so a larger record goes straight to the failure path
  // without allocating a buffer.
  if (size <= static_cast<size_t>(INT_MAX)) {
    GanBuffer buffer(size);
    // A record with nothing set has size 0. It skips the call, as there is nothing to write and
    // data() may be null, and returns an empty buffer that is logged as a success.
    if (size == 0 || _protoMsg->SerializeToArray(buffer.data(), static_cast<int>(size))) {
      KZPLAT::log(kGanMsgTag, KZPLAT::kLogInfo, "Exit, GanMsg::buildProtoMsg() success!");
      return buffer;
    }
  }
  KZPLAT::log(kGanMsgTag, KZPLAT::kLogInfo, "Exit, GanMsg::buildProtoMsg(), SerializeToArray failed!");
  return GanBuffer();
}

// Like the getters below, this reads through sigheader(), which yields a shared default header
// when none is set. Reading therefore never creates a header, whereas mutable_sigheader() in the
// setters does.
std::string GanMsg::getCallId() const { return _protoMsg->sigheader().callid(); }

bool GanMsg::getNeedAck() const { return _protoMsg->sigheader().needack(); }

int32_t GanMsg::getSequence() const { return _protoMsg->sigheader().sequence(); }

GanMethod GanMsg::getMethod() const { return Transformer::MethodFromProtoToSig(_protoMsg->sigheader().methodtype()); }

GanSubType GanMsg::getSubType() const {
  return Transformer::SubTypeFromProtoToSig(_protoMsg->sigheader().subtype());
}

GanUriHeader GanMsg::getFrom() const { return GanUriHeader::makeFromProto(_protoMsg->sigheader().from()); }

GanUriHeader GanMsg::getTo() const { return GanUriHeader::makeFromProto(_protoMsg->sigheader().to()); }

void GanMsg::setNeedAck(bool needAck) { _protoMsg->mutable_sigheader()->set_needack(needAck); }

std::string GanMsg::getMeetingId() const { return _protoMsg->sigheader().meetingid(); }

std::string GanMsg::getVersion() const { return _protoMsg->sigheader().version(); }
std::string GanMsg::getAction() const { return _protoMsg->sigheader().action(); }
std::string GanMsg::getReplMeetingId() const { return _protoMsg->sigheader().replmeetingid(); }
std::string GanMsg::getAppend() const { return _protoMsg->sigheader().append(); }
std::string GanMsg::getVc() const { return _protoMsg->sigheader().vc(); }
std::string GanMsg::getGvc() const { return _protoMsg->sigheader().gvc(); }
std::string GanMsg::getRole() const { return _protoMsg->sigheader().role(); }
int32_t GanMsg::getStatus() const { return _protoMsg->sigheader().status(); }
std::string GanMsg::getDomain() const { return _protoMsg->sigheader().domain(); }
std::string GanMsg::getLiveId() const { return _protoMsg->sigheader().liveid(); }
std::string GanMsg::getRecordRoute() const { return _protoMsg->sigheader().recordroute(); }
std::string GanMsg::getStatusStr() const { return _protoMsg->sigheader().statusstr(); }
std::string GanMsg::getMeetingMode() const { return _protoMsg->sigheader().meetingmode(); }
std::string GanMsg::getConfAuxProperties() const { return _protoMsg->sigheader().conf_aux_properties(); }
std::string GanMsg::getMpvc() const { return _protoMsg->sigheader().mpvc(); }

std::vector<GanEventType> GanMsg::getEvents() const {
  std::vector<GanEventType> events;
  const auto& raw = _protoMsg->sigheader().event();
  events.reserve(static_cast<size_t>(raw.size()));
  // Protobuf stores a repeated enum field as plain ints, hence the cast before the translation.
  // Order and duplicates are kept.
  for (int value : raw) events.push_back(Transformer::EventTypeFromProtoToSig(static_cast<GanProto::EventType>(value)));
  return events;
}

void GanMsg::setFrom(const GanUriHeader& from) {
  GanProto::UriHeader* target = _protoMsg->mutable_sigheader()->mutable_from();
  // A second call replaces the party rather than merging into it.
  target->Clear();
  // Here the target is the output: the const `from` writes its own fields into it.
  from.parseFromProto(target);
}

void GanMsg::setTo(const GanUriHeader& to) {
  GanProto::UriHeader* target = _protoMsg->mutable_sigheader()->mutable_to();
  target->Clear();
  to.parseFromProto(target);
}

// The emptiness test also keeps an empty text from creating the header. A consequence for this and
// the similar setters is that a field once set cannot be cleared through them; that takes
// getProtoMsg().
void GanMsg::setVersion(const std::string& version) {
  if (!version.empty()) _protoMsg->mutable_sigheader()->set_version(version);
}
void GanMsg::setAction(const std::string& action) {
  if (!action.empty()) _protoMsg->mutable_sigheader()->set_action(action);
}
void GanMsg::setMeetingId(const std::string& meetingId) {
  if (!meetingId.empty()) _protoMsg->mutable_sigheader()->set_meetingid(meetingId);
}
void GanMsg::setReplMeetingId(const std::string& replMeetingId) {
  if (!replMeetingId.empty()) _protoMsg->mutable_sigheader()->set_replmeetingid(replMeetingId);
}
void GanMsg::setAppend(const std::string& append) {
  if (!append.empty()) _protoMsg->mutable_sigheader()->set_append(append);
}
void GanMsg::setVc(const std::string& vc) {
  if (!vc.empty()) _protoMsg->mutable_sigheader()->set_vc(vc);
}
void GanMsg::setGvc(const std::string& gvc) {
  if (!gvc.empty()) _protoMsg->mutable_sigheader()->set_gvc(gvc);
}
void GanMsg::setRole(const std::string& role) {
  if (!role.empty()) _protoMsg->mutable_sigheader()->set_role(role);
}
// Numbers are written unconditionally, so 0 replaces an earlier value, unlike an empty text in the
// setters around it.
void GanMsg::setSequence(int32_t sequence) { _protoMsg->mutable_sigheader()->set_sequence(sequence); }
void GanMsg::setStatus(int32_t status) { _protoMsg->mutable_sigheader()->set_status(status); }
void GanMsg::setCallId(const std::string& callId) {
  if (!callId.empty()) _protoMsg->mutable_sigheader()->set_callid(callId);
}
void GanMsg::setDomain(const std::string& domain) {
  if (!domain.empty()) _protoMsg->mutable_sigheader()->set_domain(domain);
}
void GanMsg::setLiveId(const std::string& liveId) {
  if (!liveId.empty()) _protoMsg->mutable_sigheader()->set_liveid(liveId);
}
void GanMsg::setRecordRoute(const std::string& recordRoute) {
  if (!recordRoute.empty()) _protoMsg->mutable_sigheader()->set_recordroute(recordRoute);
}
// Appends without looking for duplicates, so adding the same event twice sends it twice.
void GanMsg::addEvent(GanEventType event) {
  _protoMsg->mutable_sigheader()->add_event(Transformer::EventTypeFromSigToProto(event));
}
void GanMsg::addEvents(const std::vector<GanEventType>& events) {
  for (GanEventType event : events) addEvent(event);
}
void GanMsg::setScheduledEventId(const std::string& scheduledEventId) {
  if (!scheduledEventId.empty()) _protoMsg->mutable_sigheader()->set_scheduledeventid(scheduledEventId);
}
// Writes an empty text too, so modifyStatusStrForCompa can store whatever Transformer returns,
// even if that clears the field.
void GanMsg::setStatusStr(const std::string& statusStr) { _protoMsg->mutable_sigheader()->set_statusstr(statusStr); }
void GanMsg::setSiteCode(const std::string& siteCode) { _protoMsg->mutable_sigheader()->set_sitecode(siteCode); }

// Goes by the declared contenttype alone and does not check that the packed body is of that type,
// so the typed getter can still fail afterwards. A missing body gives BODY_UNKNOWN silently. A
// kind without a GanBodyType value, such as BodyContentLive, takes the default branch and is
// logged.
GanBodyType GanMsg::getBodyType() const {
  if (!_protoMsg->has_contentbody()) return BODY_UNKNOWN;
  const int contentType = _protoMsg->contenttype();
  switch (contentType) {
    case GanProto::BodyCommon:
      return BODY_COMMON;
    case GanProto::BodySdp:
      return BODY_SDP;
    case GanProto::BodyConfMgmt:
      return BODY_CONFMGMT;
    case GanProto::BodyRecord:
      return BODY_RECORD;
    case GanProto::BodyNativeRecord:
      return BODY_NATIVE_RECORD;
    case GanProto::BodyMonitor:
      return BODY_MONITOR;
    default:
      KZPLAT::log(kGanMsgTag, KZPLAT::kLogError, "[GanMsg::getBodyType] unknown contentType:%d", contentType);
      return BODY_UNKNOWN;
  }
}

// The message keeps ownership, and the pointer lives no longer than the message. Changing the
// description does not change the packed body that buildProtoMsg sends; setSdp does that.
// Replacing the body through another setter resets the same object, so a pointer held across that
// call sees the description emptied.
Sdp* GanMsg::getSdp() {
  if (_sdp->isValid()) return _sdp.get();
  KZPLAT::log(kGanMsgTag, KZPLAT::kLogError, "[GanMsg::getSdp] protoMsg has no SdpBody!!!");
  return nullptr;
}

// The cast only reuses the other overload, which modifies nothing, and the result is handed out as
// const again.
const Sdp* GanMsg::getSdp() const { return const_cast<GanMsg*>(this)->getSdp(); }

bool GanMsg::getCommonInfo(CommonInfo& info) const {
  GanProto::GanBody_CommonBody body;
  // UnpackTo fails both for a body of another type and for bytes that do not parse. Unpacking into
  // a local first is what leaves `info` untouched on failure; the other typed getters follow the
  // same pattern.
  if (!_protoMsg->has_contentbody() || !_protoMsg->contentbody().UnpackTo(&body)) {
    KZPLAT::log(kGanMsgTag, KZPLAT::kLogError, "[GanMsg::getCommonInfo] UnpackTo CommonBody Error!!!");
    return false;
  }
  info.key = body.key();
  info.value = body.value();
  return true;
}

bool GanMsg::getConfMgmtInfo(ConfMgmtInfo& info) const {
  GanProto::GanBody_ConfmgmtBody body;
  if (!_protoMsg->has_contentbody() || !_protoMsg->contentbody().UnpackTo(&body)) {
    KZPLAT::log(kGanMsgTag, KZPLAT::kLogError, "[GanMsg::getConfMgmtInfo] UnpackTo ConfmgmtBody Error!!!");
    return false;
  }
  info.operation = body.confmgmt();
  // Marks that the values came from a real body; a default ConfMgmtInfo has false here.
  info.isExisting = true;
  info.isChairmanMode = body.cm();
  info.chairmanUri = body.uri();
  info.role = body.role();
  info.dmute = body.dmute();
  info.dfecc = body.dfecc();
  // Cleared because the body has no such field, so a reused record does not keep a value from an
  // earlier JSON reading.
  info.dcontentFromJson = false;
  info.dcontent = body.dcontent();
  info.dwb = body.dwb();
  info.drec = body.drec();
  info.layoutMode = body.lm();
  info.layoutDuration = body.ld();
  info.isRollCall = body.brollcall();
  info.rollCallUri = body.rollcalluri();
  info.rollCallPi = body.rollcallpi();
  info.isCheckVenue = body.bcheckvenue();
  info.venueUri = body.venueuri();
  info.venuePi = body.venuepi();
  // This and the next line overwrite the struct's defaults with whatever the body holds, even an
  // empty text, so "normal" does not survive a body without a mode. isMuteSpeaker and commonJson
  // are not assigned here and keep the caller's values.
  info.customizedLayout = body.cldata();
  info.conferenceMode = body.mode();
  info.uriReason = body.urireason();
  return true;
}

// Serves both BodyRecord and BodyNativeRecord, which toString reads as the same RecordBody. The
// names differ between the sides: recname becomes recuri, livename becomes liveUri and uri becomes
// callUri.
bool GanMsg::getRecordInfo(RecordInfo& info) const {
  GanProto::GanBody_RecordBody body;
  if (!_protoMsg->has_contentbody() || !_protoMsg->contentbody().UnpackTo(&body)) {
    KZPLAT::log(kGanMsgTag, KZPLAT::kLogError, "[GanMsg::getRecordInfo] UnpackTo RecordBody Error!!!");
    return false;
  }
  info.start = body.start();
  info.recuri = body.recname();
  info.liveUri = body.livename();
  info.callUri = body.uri();
  info.status = body.status();
  return true;
}

bool GanMsg::getContentliveInfo(ContentliveInfo& info) const {
  GanProto::GanBody_ContentLiveBody body;
  if (!_protoMsg->has_contentbody() || !_protoMsg->contentbody().UnpackTo(&body)) {
    KZPLAT::log(kGanMsgTag, KZPLAT::kLogError, "[GanMsg::getContentliveInfo] UnpackTo ContentLiveBody Error!!!");
    return false;
  }
  info.content = body.content();
  info.enableAnnotation = body.enableannotation();
  return true;
}

bool GanMsg::getMonitorInfo(MonitorInfo& info) const {
  GanProto::GanBody_MonitorBody body;
  if (!_protoMsg->has_contentbody() || !_protoMsg->contentbody().UnpackTo(&body)) {
    KZPLAT::log(kGanMsgTag, KZPLAT::kLogError, "[GanMsg::getMonitorInfo] UnpackTo MonitorBody Error!!!");
    return false;
  }
  // Filling the same record twice from a body with a and b gives a, b, a, b, so pass a fresh
  // MonitorInfo for an exact copy.
  info.uriList.insert(info.uriList.end(), body.urilist().begin(), body.urilist().end());
  return true;
}

// The description is stored first because the body is then packed from the stored copy. PackFrom
// serializes at that moment, so later edits need another setSdp call.
void GanMsg::setSdp(const Sdp& sdp) {
  *_sdp = sdp;
  _protoMsg->set_contenttype(GanProto::BodySdp);
  _protoMsg->mutable_contentbody()->PackFrom(_sdp->body());
}

// Resets the description along with the body, otherwise getSdp() would go on returning a valid
// description for a message that no longer carries SDP. The other non-SDP body setters do the
// same.
void GanMsg::setCommonInfo(const CommonInfo& info) {
  if (info.key.empty()) return;
  GanProto::GanBody_CommonBody body;
  body.set_key(info.key);
  body.set_value(info.value);
  *_sdp = Sdp();
  _protoMsg->set_contenttype(GanProto::BodyCommon);
  _protoMsg->mutable_contentbody()->PackFrom(body);
}

void GanMsg::setContentliveInfo(const ContentliveInfo& info) {
  GanProto::GanBody_ContentLiveBody body;
  body.set_content(info.content);
  body.set_enableannotation(info.enableAnnotation);
  *_sdp = Sdp();
  _protoMsg->set_contenttype(GanProto::BodyContentLive);
  _protoMsg->mutable_contentbody()->PackFrom(body);
}

// The set delivers its URIs sorted and without duplicates; the vector overload keeps the caller's
// order and any repeats.
void GanMsg::setMonitorInfo(const std::set<std::string>& uris) {
  setMonitorInfo(std::vector<std::string>(uris.begin(), uris.end()));
}

// An empty list still replaces the previous body, with a MonitorBody that holds no URI.
void GanMsg::setMonitorInfo(const std::vector<std::string>& uris) {
  GanProto::GanBody_MonitorBody body;
  for (const std::string& uri : uris) body.add_urilist(uri);
  *_sdp = Sdp();
  _protoMsg->set_contenttype(GanProto::BodyMonitor);
  _protoMsg->mutable_contentbody()->PackFrom(body);
}

// Transformer decides the text from the current one plus status, method and sub-type, so these
// must already be in the record when this runs.
void GanMsg::modifyStatusStrForCompa() {
  const std::string current = getStatusStr();
  const std::string real = Transformer::getRealStatusStr(current, getStatus(), getMethod(), getSubType());
  // Written only when it changes, so an untouched message keeps its bytes.
  if (real != current) setStatusStr(real);
}

// Takes the number after the last colon of the status text: "a:b:200" has its last colon at index
// 3, so "200" is read and the status becomes 200. Text without a colon, or ending in one, leaves
// the status as it was. buildProtoMsg does not call this, so it has to run before serialization.
void GanMsg::modifyStatusOldForCompa() {
  const std::string statusStr = getStatusStr();
  if (statusStr.empty()) {
    KZPLAT::log(kGanMsgTag, KZPLAT::kLogError, "modifyStatusOldForCompa, no statusStr!");
    return;
  }
  const size_t colon = statusStr.rfind(':');
  if (colon == std::string::npos || colon + 1 == statusStr.size()) {
    KZPLAT::log(kGanMsgTag, KZPLAT::kLogError, "modifyStatusOldForCompa, colon not exist or last in statusStr[%s]",
                statusStr.c_str());
    return;
  }
  KZPLAT::log(kGanMsgTag, KZPLAT::kLogDebug, "modifyStatusOldForCompa, statusStr[%s] for split", statusStr.c_str());
  // Leading digits as atoi reads them, but clamped: an overlong code must
  // not overflow.
  long code = strtol(statusStr.c_str() + colon + 1, nullptr, 10);
  // Has an effect where long is 64 bits: "a:99999999999" is stored as 2147483647 instead of being
  // cut to its low 32 bits. Where long is 32 bits, strtol itself already stops at the limits.
  if (code > INT32_MAX) code = INT32_MAX;
  if (code < INT32_MIN) code = INT32_MIN;
  setStatus(static_cast<int32_t>(code));
}

std::string GanMsg::toString() const {
  const GanProto::Headers& header = _protoMsg->sigheader();
  std::ostringstream out;

  out << Transformer::getMethodName(header.methodtype());
  if (!header.version().empty()) out << ";version=" << header.version();
  if (!header.action().empty()) out << ";action=" << header.action();
  if (!header.meetingid().empty()) out << ";meeting-id=" << header.meetingid();
  if (!header.replmeetingid().empty()) out << ";replaced-meeting-id=" << header.replmeetingid();
  if (!header.append().empty()) {
    // Masked on a local copy, so the log hides the caller number while the record keeps the full
    // text for sending.
    std::string append = header.append();
    Transformer::maskCallerNumber(append);
    out << ";append=" << append;
  }
  if (!header.vc().empty()) out << ";vc=" << header.vc();
  if (!header.gvc().empty()) out << ";gvc=" << header.gvc();
  out << "\n";

  out << "type:" << Transformer::getSubTypeName(header.subtype()) << "\n";
  out << "from:";
  ganMsgAppendParty(out, header.from());
  out << "\n";
  out << "to:";
  ganMsgAppendParty(out, header.to());
  out << "\n";
  // Each alias is followed by a comma, the last one included, so a and b print as "to-alias:a,b,".
  // Aliases of the sender are not printed.
  if (header.to().alias_size() > 0) {
    out << "to-alias:";
    for (const std::string& alias : header.to().alias()) out << alias << ",";
    out << "\n";
  }
  out << "callid:" << header.callid() << "\n";
  out << "sequence:" << header.sequence() << "\n";
  ganMsgAppendLine(out, "domain:", header.domain());
  ganMsgAppendLine(out, "statusStr:", header.statusstr());
  ganMsgAppendLine(out, "liveid:", header.liveid());
  ganMsgAppendLine(out, "recordRoute:", header.recordroute());
  ganMsgAppendLine(out, "role:", header.role());
  if (header.event_size() > 0) {
    out << "event:";
    for (int event : header.event()) out << Transformer::getEventName(static_cast<GanProto::EventType>(event)) << " ";
    out << "\n";
  }
  ganMsgAppendLine(out, "scheduledeventid:", header.scheduledeventid());
  out << "needack:" << (header.needack() ? 1 : 0) << "\n";
  ganMsgAppendLine(out, "sitecode:", header.sitecode());
  ganMsgAppendLine(out, "meetingmode:", header.meetingmode());
  ganMsgAppendLine(out, "conf_aux_properties:", header.conf_aux_properties());
  ganMsgAppendLine(out, "mpvc:", header.mpvc());
  out << "\n";

  if (_protoMsg->has_contentbody()) {
    // Switches on the raw contenttype instead of getBodyType(), which has no value for
    // BodyContentLive. When contenttype and packed body disagree, the getter logs an error and the
    // text simply ends after the header part.
    switch (_protoMsg->contenttype()) {
      case GanProto::BodyCommon: {
        CommonInfo info;
        if (getCommonInfo(info)) out << info.toString();
        break;
      }
      case GanProto::BodySdp: {
        const Sdp* sdp = getSdp();
        if (sdp != nullptr) out << sdp->getSdpText();
        break;
      }
      case GanProto::BodyConfMgmt: {
        ConfMgmtInfo info;
        if (getConfMgmtInfo(info)) out << info.toString();
        break;
      }
      case GanProto::BodyRecord:
      case GanProto::BodyNativeRecord: {
        RecordInfo info;
        if (getRecordInfo(info)) out << info.toString();
        break;
      }
      case GanProto::BodyContentLive: {
        ContentliveInfo info;
        if (getContentliveInfo(info)) out << info.toString();
        break;
      }
      case GanProto::BodyMonitor: {
        MonitorInfo info;
        if (getMonitorInfo(info)) out << info.toString();
        break;
      }
      default:
        break;
    }
  }
  return out.str();
}

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so a control
// message passed with flag 0 falls through to the error log and a null result. Callers have to
// check for that.
std::unique_ptr<GanInnerMsg> cloneInnerMsg(const GanInnerMsg& msg, uint8_t protoFlag) {
  if (protoFlag == 2) {
    const auto* control = dynamic_cast<const GanControlMsg*>(&msg);
    if (control != nullptr) return std::make_unique<GanControlMsg>(*control);
  } else {
    const auto* call = dynamic_cast<const GanMsg*>(&msg);
    if (call != nullptr) return std::make_unique<GanMsg>(*call);
  }
  KZPLAT::log(kGanMsgTag, KZPLAT::kLogError, "cloneInnerMsg, message is not of the kind of protoFlag %d", protoFlag);
  return nullptr;
}

}  // namespace Gandar
