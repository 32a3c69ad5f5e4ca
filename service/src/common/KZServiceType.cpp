/*
 * Turns the service's call, roster and layout values into readable text, compares such values, and
 * converts a layout element into the form meant for the UI. The text forms share a few append
 * helpers that write a label and a value onto the caller's string, and larger forms call toString
 * on their parts, so a change to a small form shows up in the larger ones that contain it.
 * Enumeration names come from switches over plain integers, with a fallback for unlisted values.
 * The functions keep no state between calls and need no particular order.
 */
#include "service/src/common/KZServiceType.h"

#include <cinttypes>
#include <cstdio>

#include "gandar/source/Transformer.h"
#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"

namespace KZSERVICE {
namespace {

// Small writers shared by the text forms. Flags are 0/1 unless a form asks
// for the text boolean.
void stAppend(std::string& out, const char* label, int64_t value) {
  // Takes the signed numbers; narrower integers widen to 64 bits without changing value, so one
  // overload serves them all.
  out += label;
  out += std::to_string(value);
}
// Has its own name because a second integer overload of stAppend would make calls with an int32_t
// ambiguous. The unsigned type also keeps values above the signed 64-bit range from printing as
// negative.
void stAppendU(std::string& out, const char* label, uint64_t value) {
  out += label;
  out += std::to_string(value);
}
// Also takes the result of a nested toString, which is how one form is embedded in another. The
// text is copied without quotes or escapes.
void stAppend(std::string& out, const char* label, const std::string& value) {
  out += label;
  out += value;
}
void stAppendFlag(std::string& out, const char* label, bool value) {
  // The conditional is evaluated before the append, so exactly one character is added after the
  // label.
  out += label;
  out += value ? '1' : '0';
}
// Takes a C string directly and so avoids a temporary std::string. The value must not be null; the
// callers here pass the literals returned by the name functions.
void stAppendText(std::string& out, const char* label, const char* value) {
  out += label;
  out += value;
}
// An opaque handle, the same on every platform: "0x" and lower-case hex.
void stAppendAddress(std::string& out, const char* label, const void* value) {
  // Room for "0x", two hex digits per byte and the terminating zero: 2 + 16 + 1 = 19 characters
  // with 64-bit pointers.
  char text[2 + 2 * sizeof(uintptr_t) + 1];
  // Going through an integer avoids %p, whose output differs between C libraries. A null handle
  // prints as "0x0".
  std::snprintf(text, sizeof(text), "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(value));
  out += label;
  out += text;
}

// "[" elements joined by "," "]".
template <class List, class Fn>
void stAppendList(std::string& out, const List& list, Fn element) {
  // The callback writes its item straight onto the output, and the comma goes in front of each
  // item but the first. Three items give "[a,b,c]" and an empty list gives "[]".
  out += '[';
  bool first = true;
  for (const auto& item : list) {
    if (!first) out += ',';
    first = false;
    element(out, item);
  }
  out += ']';
}

// The texts go in unquoted, so a comma inside one looks the same as the separator; the result is
// for reading, not for parsing.
void stAppendTexts(std::string& out, const std::vector<std::string>& texts) {
  stAppendList(out, texts, [](std::string& o, const std::string& t) { o += t; });
}

// One element line of a roster: tab, "{", element, "}", newline.
void stAppendRosterLines(std::string& out, const RosterElementMap& elements) {
  // The map key is not printed, and the lines follow the map's own iteration order. An empty map
  // adds nothing, not even a blank line.
  for (const auto& entry : elements) {
    out += "\t{";
    out += toString(entry.second);
    out += "}\n";
  }
}

// Same size and, key by key, equal elements: insertion order does not matter.
template <class Map>
bool stSameMap(const Map& a, const Map& b) {
  // The loop only looks up a's keys in b, so without the size check an extra entry in b would go
  // unnoticed: {1} against {1, 2} would pass.
  if (a.size() != b.size()) return false;
  for (const auto& entry : a) {
    auto it = b.find(entry.first);
    if (it == b.end() || !(it->second == entry.second)) return false;
  }
  return true;
}

}  // namespace

// ---- Enumerations -------------------------------------------------------------

const char* callModeToString(int32_t callMode) {
  // Takes a plain integer, so values outside the enumeration can arrive. They leave the switch,
  // hit the assertion and, if execution continues, get the fallback name. The returned pointers
  // are string literals: they stay valid and must not be freed.
  switch (callMode) {
    case CallMode_AudioVideo: return "CallMode_AudioVideo";
    case CallMode_AudioOnly: return "CallMode_AudioOnly";
    case CallMode_Observer: return "CallMode_Observer";
    case CallMode_Observed: return "CallMode_Observed";
    case CallMode_Tel: return "CallMode_Tel";
    case CallMode_Emergency: return "CallMode_Emergency";
    case CallMode_ContentOnly: return "CallMode_ContentOnly";
    case CallMode_AV_Inactive: return "CallMode_AV_Inactive";
    case CallMode_DeviceDetection: return "CallMode_DeviceDetection";
    default: break;
  }
  KZPLAT_ASSERT(false);
  return "CallMode_UNKNOWN";
}

const char* callStateToString(int32_t callState) {
  // Unlisted states are not treated as an error here: they give "UNKNOWN" without a log line or an
  // assertion.
  switch (callState) {
    case Gandar::CALL_STATE_IDLE: return "IDLE";
    case Gandar::CALL_STATE_PROCESSING: return "PROCESSING";
    case Gandar::CALL_STATE_OFFERING: return "OFFERING";
    case Gandar::CALL_STATE_RINGBACK: return "RINGBACK";
    case Gandar::CALL_STATE_CONNECTED: return "CONNECTED";
    case Gandar::CALL_STATE_DISCONNECTED: return "DISCONNECTED";
    case Gandar::CALL_STATE_HOLD: return "HOLD";
    case Gandar::CALL_STATE_HELD: return "HELD";
    case Gandar::CALL_STATE_EARLY_MEDIA: return "EARLY_MEDIA";
    default: return "UNKNOWN";  // the incoming state (8) has no text of its own
  }
}

const char* deviceTypeName(int32_t deviceType) {
  // An unlisted type is logged as an error but does not assert. The layout text forms call this
  // function, so printing an element with such a type also produces that log line.
  switch (deviceType) {
    case DT_SOFT: return "DT_SOFT";
    case DT_HARD: return "DT_HARD";
    case DT_BROWSER: return "DT_BROWSER";
    case DT_TEL: return "DT_TEL";
    case DT_RECORD: return "DT_RECORD";
    case DT_DESKTOP: return "DT_DESKTOP";
    case DT_H323GW: return "DT_H323GW";
    case DT_TORVE: return "DT_TORVE";
    case DT_TVBOX: return "DT_TVBOX";
    case DT_CONFNO: return "DT_CONFNO";
    case DT_QUORLAN: return "DT_QUORLAN";
    case DT_WECHAT: return "DT_WECHAT";
    case DT_PSTNGW: return "DT_PSTNGW";
    case DT_TRANSEP: return "DT_TRANSEP";
    case DT_WEBRTC: return "DT_WEBRTC";
    default: break;
  }
  KZPLAT::log("KZSRV", KZPLAT::kLogError, "invalid device type %d", deviceType);
  return "DT_UNKNOWN";
}

const char* layoutStateToString(int32_t layoutState) {
  // An unlisted state asserts, and the layout text forms call this function, so merely printing an
  // element with such a state triggers the assertion. A new state needs its case here before it is
  // used.
  switch (layoutState) {
    case kLayoutStateIdle: return "kLayoutStateIdle";
    case kLayoutStateObserving: return "kLayoutStateObserving";
    case kLayoutStateMute: return "kLayoutStateMute";
    case kLayoutStateRequesting: return "kLayoutStateRequesting";
    case kLayoutStateNoBandwidth: return "kLayoutStateNoBandwidth";
    case kLayoutStateNoDecoder: return "kLayoutStateNoDecoder";
    case kLayoutStateReceived: return "kLayoutStateReceived";
    case kLayoutStateTelephone: return "kLayoutStateTelephone";
    case kLayoutStateAudioOnly: return "kLayoutStateAudioOnly";
    case kLayoutStateReceivedAudioOnly: return "kLayoutStateReceivedAudioOnly";
    case kLayoutStateDeviceDetection: return "kLayoutStateDeviceDetection";
    case kLayoutStateNoCpuResource: return "kLayoutStateNoCpuResource";
    default: break;
  }
  KZPLAT_ASSERT(false);
  return "kLayoutStateUnknown";
}

const char* rtpStreamTypeToString(int32_t rtpStreamType) {
  // Covers the same values as getProcIdName but returns the short names. A new value needs a case
  // in both switches, or one of them falls back to its unknown text.
  switch (rtpStreamType) {
    case PROCID_ATX: return "ATX";
    case PROCID_ARX: return "ARX";
    case PROCID_VTX: return "VTX";
    case PROCID_VRX: return "VRX";
    case PROCID_FECCTX: return "FECCTX";
    case PROCID_FECCRX: return "FECCRX";
    case PROCID_ALL: return "ALL";
    default: return "Unknown";
  }
}

const char* getProcIdName(int32_t procId) {
  switch (procId) {
    case PROCID_ATX: return "PROCID_ATX";
    case PROCID_ARX: return "PROCID_ARX";
    case PROCID_VTX: return "PROCID_VTX";
    case PROCID_VRX: return "PROCID_VRX";
    case PROCID_FECCTX: return "PROCID_FECCTX";
    case PROCID_FECCRX: return "PROCID_FECCRX";
    case PROCID_ALL: return "PROCID_ALL";
    default: return "PROCID_UNKNOWN";
  }
}

// Used where a form spells out its flags; the other forms write 0 or 1 through stAppendFlag.
const char* boolToString(bool value) { return value ? "true" : "false"; }

// ---- Equality ---------------------------------------------------------------------

bool ConfInfo::operator==(const ConfInfo& other) const {
  // The session list comes last, so it is compared only when the single values before it already
  // match.
  return chairManUrl == other.chairManUrl && participantCount == other.participantCount &&
         isAnnotationEnable == other.isAnnotationEnable && sessionInfos == other.sessionInfos;
}

bool RosterElement::operator==(const RosterElement& other) const {
  // stSameMap applies this comparison to roster entries, so it also decides when two whole rosters
  // count as equal. A new field has to be added by hand, otherwise a change in it goes unnoticed
  // there.
  return rosterIndex == other.rosterIndex && pid == other.pid && orientation == other.orientation &&
         deviceType == other.deviceType && callUri == other.callUri && displayName == other.displayName &&
         alias == other.alias && mr == other.mr && tl == other.tl && ob == other.ob && ao == other.ao &&
         audioMute == other.audioMute && videoMute == other.videoMute && forceFocus == other.forceFocus &&
         rq == other.rq && annotationEnabled == other.annotationEnabled && maj == other.maj;
}

bool RosterInfo::operator==(const RosterInfo& other) const {
  // Both element maps are compared by key, so rosters filled in a different order are still equal.
  // confId takes part here although the text form does not print it, so two unequal rosters can
  // produce the same text.
  return confId == other.confId && subscribeSequence == other.subscribeSequence && callmode == other.callmode &&
         participantsNum == other.participantsNum && activeSpeakerPid == other.activeSpeakerPid &&
         hasOtherParticipants == other.hasOtherParticipants && stSameMap(peopleElements, other.peopleElements) &&
         contentTotalNum == other.contentTotalNum && contentSenderPid == other.contentSenderPid &&
         forceContent == other.forceContent && peopleFollowupContent == other.peopleFollowupContent &&
         recvingVideoContent == other.recvingVideoContent && stSameMap(contentElements, other.contentElements) &&
         selfPid == other.selfPid;
}

bool RosterInfoEx::hasPid(uint32_t pid) const {
  // Looks the pid up as the key of each session's map and does not read the pid stored in the
  // element. The search ends at the first session that has it, and without sessions the answer is
  // false.
  for (const auto& session : sessionElements) {
    if (session.second.count(pid)) return true;
  }
  return false;
}

bool RosterInfoEx::operator==(const RosterInfoEx& other) const {
  // The outer level is spelled out because stSameMap would compare the inner maps with their own
  // operator; here they are matched key by key as well. A session with an empty roster still
  // counts: one such session differs from having no session at all.
  if (sessionElements.size() != other.sessionElements.size()) return false;
  for (const auto& session : sessionElements) {
    auto it = other.sessionElements.find(session.first);
    if (it == other.sessionElements.end() || !stSameMap(session.second, it->second)) return false;
  }
  return subscribeSequence == other.subscribeSequence && callmode == other.callmode &&
         participantsNum == other.participantsNum && activeSpeakerPid == other.activeSpeakerPid &&
         hasOtherParticipants == other.hasOtherParticipants && contentTotalNum == other.contentTotalNum &&
         contentSenderPid == other.contentSenderPid && forceContent == other.forceContent &&
         peopleFollowupContent == other.peopleFollowupContent &&
         recvingVideoContent == other.recvingVideoContent && selfPid == other.selfPid;
}

bool SDKLayoutElement::operator==(const SDKLayoutElement& other) const {
  // uiResource is compared as a handle, so two different views are unequal whatever they show.
  // Sizes, ssrc and orientation count too, though the text form leaves them out, so unequal
  // elements can print alike.
  return sid == other.sid && pid == other.pid && ssrc == other.ssrc && orientation == other.orientation &&
         width == other.width && height == other.height && oriWidth == other.oriWidth &&
         oriHeight == other.oriHeight && type == other.type && name == other.name && id == other.id &&
         alias == other.alias && dataSource == other.dataSource && content == other.content &&
         aMute == other.aMute && vMute == other.vMute && activeSpeaker == other.activeSpeaker &&
         chairman == other.chairman && layoutState == other.layoutState && ownerState == other.ownerState &&
         uiResource == other.uiResource && vMuteReason == other.vMuteReason && exDeviceId == other.exDeviceId;
}

bool SDKLayoutResult::operator==(const SDKLayoutResult& other) const {
  // Unlike the roster maps, participants are compared position by position, so the same people in
  // another order make a different result. participantsCount is compared separately; nothing here
  // ties it to the length of the list.
  return hasContent == other.hasContent && showContent == other.showContent &&
         hasVideoContent == other.hasVideoContent && participantsCount == other.participantsCount &&
         participants == other.participants;
}

bool UILayoutInfo::operator==(const UILayoutInfo& other) const {
  return sid == other.sid && sType == other.sType && feccOri == other.feccOri && w == other.w && h == other.h &&
         oriW == other.oriW && oriH == other.oriH && type == other.type && name == other.name &&
         callUri == other.callUri && alias == other.alias && dataSourceId == other.dataSourceId &&
         aMute == other.aMute && vMute == other.vMute && activeSpeaker == other.activeSpeaker &&
         layoutState == other.layoutState && uiResource == other.uiResource &&
         vMuteReason == other.vMuteReason && exDeviceId == other.exDeviceId;
}

// ---- Text forms ---------------------------------------------------------------------

std::string sessionMuteStateToString(const AVSessionParam& param) {
  // A session with sid 1 and sType 2 whose only muted direction is isVtxMute gives "{sid:1,
  // sType:2, isAtxMute:0, isArxMute:0, isVtxMute:1,isVrxMute:0}".
  std::string out = "{";
  stAppend(out, "sid:", param.sid);
  stAppend(out, ", sType:", param.sType);
  stAppendFlag(out, ", isAtxMute:", param.isAtxMute);
  stAppendFlag(out, ", isArxMute:", param.isArxMute);
  stAppendFlag(out, ", isVtxMute:", param.isVtxMute);
  stAppendFlag(out, ",isVrxMute:", param.isVrxMute);
  out += '}';
  return out;
}

// Forwards, so that both names give the same text and only one of them needs maintaining.
std::string toString(const AVSessionParam& param) { return sessionMuteStateToString(param); }

std::string toString(const ConfInfo& info) {
  std::string out = "{";
  stAppend(out, "chairManUrl:", info.chairManUrl);
  stAppendU(out, ", participantCount:", info.participantCount);
  stAppendFlag(out, ", isAnnotationEnable:", info.isAnnotationEnable);
  out += ", sessionInfos:";
  // Each session becomes its own braced group inside the brackets, for example "[{sid:1, sType:0,
  // endpointCount:3}]"; with no sessions the text shows "[]".
  stAppendList(out, info.sessionInfos, [](std::string& o, const ConfInfo::SessionInfo& s) {
    stAppend(o, "{sid:", s.sid);
    stAppend(o, ", sType:", s.sType);
    stAppend(o, ", endpointCount:", s.endpointCount);
    o += '}';
  });
  out += '}';
  return out;
}

std::string toString(const CustomLayoutEntry& entry) {
  // Written without outer braces, because toString for CustomLayoutInfo puts them around each
  // entry.
  std::string out;
  stAppendFlag(out, "reqFace: ", entry.reqFace);
  stAppend(out, ", sid:", entry.sid);
  stAppendU(out, ", pid:", entry.pid);
  stAppendU(out, ", w:", entry.w);
  stAppendU(out, ", h:", entry.h);
  stAppend(out, ", p:", entry.p);
  stAppend(out, ",q:", entry.q);
  stAppend(out, ",ed:", entry.ed);
  return out;
}

std::string toString(const CustomLayoutInfo& info) {
  std::string out;
  stAppend(out, "customId:", info.customId);
  stAppend(out, ", layoutMode:", info.layoutMode);
  stAppendFlag(out, ", immediate:", info.immediate);
  // Ends the header line before the entries, which bring a tab and a closing newline but no
  // leading one. Without entries the text is just this header line.
  out += '\n';
  for (const CustomLayoutEntry& entry : info.req) {
    out += "\t{";
    out += toString(entry);
    out += "}\n";
  }
  return out;
}

std::string toString(const ExStreamState& state) {
  std::string out = "sessions: ";
  // Two sessions give "sessions: [{id:1, name:a},{id:2, name:b}]", and none give "sessions: []".
  stAppendList(out, state.sessions, [](std::string& o, const ExStreamState::Session& s) {
    stAppendU(o, "{id:", s.id);
    stAppend(o, ", name:", s.name);
    o += '}';
  });
  return out;
}

std::string toString(const ExStreamUIResource& resource) {
  std::string out;
  stAppendList(out, resource.views,
               [](std::string& o, void* view) { o += std::to_string(reinterpret_cast<uintptr_t>(view)); });
  return out;
}

std::string toString(const ExStreamVideoInfo& info) {
  std::string out = "{";
  stAppendU(out, "ssrc:", info.ssrc);
  stAppend(out, ", width:", info.width);
  stAppend(out, ", height:", info.height);
  stAppend(out, ", sid:", info.sid);
  stAppend(out, ",sourceKey:", info.sourceKey);
  stAppend(out, ", sourceId:", info.sourceId);
  // Decimal like the views of ExStreamUIResource, so the two texts can be matched directly.
  stAppendU(out, ", viewId:", reinterpret_cast<uintptr_t>(info.viewId));
  out += '}';
  return out;
}

std::string toString(const RosterElement& element) {
  // Has no outer braces, because stAppendRosterLines adds them. The short labels di, dn and da
  // carry callUri, displayName and alias.
  std::string out;
  stAppend(out, "dt:", element.deviceType);
  stAppendU(out, ",pid:", element.pid);
  stAppendU(out, ",ori:", element.orientation);
  stAppend(out, ",di:", element.callUri);
  stAppend(out, ",dn:", element.displayName);
  stAppend(out, ",da:", element.alias);
  stAppend(out, ",mr:", element.mr);
  stAppendFlag(out, ",tl:", element.tl);
  stAppendFlag(out, ",ob:", element.ob);
  stAppendFlag(out, ",ao:", element.ao);
  stAppendFlag(out, ",am:", element.audioMute);
  stAppendFlag(out, ",vm:", element.videoMute);
  stAppendFlag(out, ",ae:", element.annotationEnabled);
  stAppendFlag(out, ",ff:", element.forceFocus);
  stAppendFlag(out, ",rq:", element.rq);
  stAppendU(out, ",ri:", element.rosterIndex);
  stAppendFlag(out, ",maj:", element.maj);
  return out;
}

std::string toString(const RosterInfo& info) {
  std::string out;
  stAppend(out, "callmode:", info.callmode);
  stAppendU(out, ", subscribeSequence:", info.subscribeSequence);
  out += "\npeople roster info:\n";
  stAppend(out, "participantsNum:", info.participantsNum);
  stAppendU(out, ", activeSpeakerPid:", info.activeSpeakerPid);
  stAppendFlag(out, ", hasOtherParticipants:", info.hasOtherParticipants);
  // The roster lines start with a tab and not with a newline, so without this break the first
  // element would run on from the header values.
  out += '\n';
  stAppendRosterLines(out, info.peopleElements);
  out += "content roster info:\n";
  stAppendFlag(out, "recvingVideoContent:", info.recvingVideoContent);
  stAppendU(out, ", contentSenderPid:", info.contentSenderPid);
  stAppendFlag(out, ", forceContent:", info.forceContent);
  stAppend(out, ", contentTotalNum:", info.contentTotalNum);
  stAppendFlag(out, ", peopleFollowupContent:", info.peopleFollowupContent);
  out += '\n';
  stAppendRosterLines(out, info.contentElements);
  stAppendU(out, "selfPid:", info.selfPid);
  out += '\n';
  return out;
}

std::string toString(const RosterInfoEx& info) {
  // Puts most single values on lines of their own, where the RosterInfo form joins them with
  // commas, so the two texts cannot be compared line by line.
  std::string out;
  stAppend(out, "callmode:", info.callmode);
  stAppendU(out, "\nsubscribeSequence:", info.subscribeSequence);
  out += "\npeople roster info:\n";
  stAppend(out, "participantsNum:", info.participantsNum);
  stAppendU(out, "\nactiveSpeakerPid:", info.activeSpeakerPid);
  stAppendFlag(out, "\nhasOtherParticipants:", info.hasOtherParticipants);
  out += '\n';
  // Each session gets a heading line followed by its elements; a session with an empty roster
  // still shows its heading. The content part further down has single values only and no element
  // lines.
  for (const auto& session : info.sessionElements) {
    stAppend(out, "\tSessionId: ", session.first);
    out += '\n';
    stAppendRosterLines(out, session.second);
  }
  out += "content roster info:\n";
  stAppendFlag(out, "recvingVideoContent:", info.recvingVideoContent);
  stAppendU(out, "\ncontentSenderPid:", info.contentSenderPid);
  stAppendFlag(out, "\nforceContent:", info.forceContent);
  stAppend(out, "\ncontentTotalNum:", info.contentTotalNum);
  stAppendFlag(out, "\npeopleFollowupContent:", info.peopleFollowupContent);
  stAppendU(out, "\nselfPid:", info.selfPid);
  out += '\n';
  return out;
}

std::string toString(const SDKLayoutElement& element) {
  // Spells its flags as true or false and has no outer braces; toString for SDKLayoutResult adds
  // them. The type and state names come from functions that report unlisted values, so printing
  // can have that side effect.
  std::string out;
  stAppend(out, "sid: ", element.sid);
  stAppendU(out, ", pid: ", element.pid);
  stAppendText(out, ", type: ", deviceTypeName(element.type));
  stAppend(out, ", name: ", element.name);
  stAppend(out, ", id: ", element.id);
  stAppend(out, ", alias: ", element.alias);
  stAppend(out, ", dataSource: ", element.dataSource);
  stAppendText(out, ", content: ", boolToString(element.content));
  stAppendText(out, ", aMute: ", boolToString(element.aMute));
  stAppendText(out, ", vMute: ", boolToString(element.vMute));
  stAppendText(out, ", activeSpeaker: ", boolToString(element.activeSpeaker));
  stAppendText(out, ", layoutState: ", layoutStateToString(element.layoutState));
  stAppendAddress(out, ", uiResrouce: ", element.uiResource);
  stAppend(out, ", exDeviceId: ", element.exDeviceId);
  return out;
}

std::string toString(const SDKLayoutResult& result) {
  std::string out;
  // Prints the stored count, not the length of the list below, so the two numbers can differ in
  // the text.
  stAppend(out, "participants:", result.participantsCount);
  stAppendText(out, ", showContent:", boolToString(result.showContent));
  stAppendText(out, ", hasContent:", boolToString(result.hasContent));
  stAppendText(out, ", hasVideoContent:", boolToString(result.hasVideoContent));
  out += '\n';
  for (size_t i = 0; i < result.participants.size(); ++i) {
    // The opening bracket is passed as the label, so index 2 comes out as "[2]: { " together with
    // the next append. Indexes start at 0.
    stAppendU(out, "[", i);
    out += "]: { ";
    out += toString(result.participants[i]);
    out += " }\n";
  }
  return out;
}

std::string toString(const UILayoutInfo& info) {
  std::string out = "{";
  stAppend(out, "sid:", info.sid);
  stAppend(out, ", sType:", info.sType);
  stAppendU(out, ", feccOri:", info.feccOri);
  stAppendU(out, ", w:", info.w);
  stAppendU(out, ", h:", info.h);
  stAppendU(out, ", oriW:", info.oriW);
  stAppendU(out, ", oriH:", info.oriH);
  // Flags are 0 or 1 here, while the SDKLayoutElement form writes true or false for the same
  // values, so a text search has to allow for both.
  stAppendFlag(out, ", vMute:", info.vMute);
  stAppend(out, ", vMuteReason:", info.vMuteReason);
  stAppendFlag(out, ", aMute:", info.aMute);
  stAppendFlag(out, ", activeSpeaker:", info.activeSpeaker);
  stAppend(out, ", dataSourceId;", info.dataSourceId);
  stAppendText(out, ", layoutState:", layoutStateToString(info.layoutState));
  // Uses the same hex form as SDKLayoutElement, so a view can be followed from one text to the
  // other.
  stAppendAddress(out, ", uiResource:", info.uiResource);
  stAppendText(out, ", type:", deviceTypeName(info.type));
  stAppend(out, ", callUri:", info.callUri);
  stAppend(out, ", name:", info.name);
  stAppend(out, ", alias:", info.alias);
  stAppend(out, ", exDeviceId:", info.exDeviceId);
  out += '}';
  return out;
}

// The element has no session type of its own, so the caller supplies it. Some fields change name
// on the way: id becomes callUri, dataSource becomes dataSourceId and orientation becomes feccOri.
// ssrc, content, chairman and ownerState are not carried over.
UILayoutInfo toUILayoutInfo(const SDKLayoutElement& e, int32_t sessionType) {
  UILayoutInfo info;
  info.sid = e.sid;
  info.pid = e.pid;
  info.sType = sessionType;
  info.feccOri = e.orientation;
  info.w = e.width;
  info.h = e.height;
  info.oriW = e.oriWidth;
  info.oriH = e.oriHeight;
  info.type = e.type;
  info.name = e.name;
  info.callUri = e.id;
  info.alias = e.alias;
  info.dataSourceId = e.dataSource;
  info.aMute = e.aMute;
  info.vMute = e.vMute;
  info.activeSpeaker = e.activeSpeaker;
  info.layoutState = e.layoutState;
  // Copies the handle only; both structures then refer to the same view, and no ownership moves.
  info.uiResource = e.uiResource;
  info.vMuteReason = e.vMuteReason;
  info.exDeviceId = e.exDeviceId;
  return info;
}

std::string toString(const UILayoutResult& result) {
  std::string out = "{layoutInfos:[";
  for (size_t i = 0; i < result.layoutInfos.size(); ++i) {
    // Elements are separated by a newline rather than the comma of stAppendList, which puts each
    // one on its own line. An empty result gives "{layoutInfos:[]}".
    if (i) out += '\n';
    out += toString(result.layoutInfos[i]);
  }
  out += "]}";
  return out;
}

std::string toString(const UIViewBasicInfo& info) {
  // Brings its own braces because it is embedded in other request forms, both as a list item and
  // as a single labelled value.
  std::string out = "{";
  stAppend(out, "resolution:", info.resolution);
  stAppend(out, ", quality:", info.quality);
  stAppendFlag(out, ", reqFace:", info.reqFace);
  stAppend(out, ", renderDeviceId:", info.renderDeviceId);
  stAppend(out, ", uiDefineData:", info.uiDefineData);
  out += '}';
  return out;
}

std::string toString(const UICommonReqElement& element) {
  std::string out = "{";
  stAppend(out, "sid:", element.sid);
  stAppend(out, ", callUri:", element.callUri);
  // The nested text arrives as a string and selects the string overload, giving
  // "uiSubViewInfo:{resolution:...}" with the inner braces already in place.
  stAppend(out, ", uiSubViewInfo:", toString(element.uiSubViewInfo));
  out += '}';
  return out;
}

std::string toString(const UICommonReq& req) {
  std::string out = "{reqList:";
  // The lambda gives stAppendList a single callable; the overloaded name toString could not be
  // passed as a template argument by itself.
  stAppendList(out, req.reqList, [](std::string& o, const UICommonReqElement& e) { o += toString(e); });
  stAppendFlag(out, ", changeActiveSeakerWindow:", req.changeActiveSeakerWindow);
  out += ", callUriOrderListByConfMgmt:";
  stAppendTexts(out, req.callUriOrderListByConfMgmt);
  out += '}';
  return out;
}

std::string toString(const UIAutoPollingReq& req) {
  std::string out = "{";
  stAppend(out, "pollingCommand:", req.pollingCommand);
  stAppend(out, ", pollingInterval:", req.pollingInterval);
  out += ", reqList:";
  // The views are listed apart from the addresses: one command, one interval and one address list
  // serve the whole request.
  stAppendList(out, req.reqList, [](std::string& o, const UIViewBasicInfo& v) { o += toString(v); });
  out += ", pollingCallUriList:";
  stAppendTexts(out, req.pollingCallUriList);
  out += '}';
  return out;
}

std::string toString(const UIManualPollingElement& element) {
  std::string out = "{";
  // Each element carries its own command, interval and address list next to its view, in contrast
  // to the automatic form, where the views share them.
  stAppend(out, "basicInfo:", toString(element.basicInfo));
  stAppend(out, ", pollingCommand:", element.pollingCommand);
  stAppend(out, ", pollingInterval:", element.pollingInterval);
  out += ", pollingCallUriList:";
  stAppendTexts(out, element.pollingCallUriList);
  out += '}';
  return out;
}

std::string toString(const UIManualPollingReq& req) {
  // The list is all this form prints, so a request without elements reads "{reqList:[]}".
  std::string out = "{reqList:";
  stAppendList(out, req.reqList, [](std::string& o, const UIManualPollingElement& e) { o += toString(e); });
  out += '}';
  return out;
}

std::string toString(const UILayoutReq& req) {
  std::string out = "{";
  stAppend(out, "layoutMode:", req.layoutMode);
  stAppend(out, ", pageIndex:", req.pageIndex);
  stAppend(out, ", maxViewCountPerPage: ", req.maxViewCountPerPage);
  // The three sub-requests are printed whatever layoutMode says, and an empty one still shows its
  // frame, such as "manualPolling:{reqList:[]}". Their presence in the text therefore does not
  // tell which one applies.
  stAppend(out, ", commonReq:", toString(req.commonReq));
  stAppend(out, ", autoPolling:", toString(req.autoPolling));
  stAppend(out, ", manualPolling:", toString(req.manualPolling));
  stAppendFlag(out, ", isRealtime:", req.isRealtime);
  out += '}';
  return out;
}

}  // namespace KZSERVICE
