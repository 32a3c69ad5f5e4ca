// The conference call's in-call notifications: dispatch of the stack's
// non-call messages and events to the feature objects, the information
// bodies turned into host reports, the information messages the call sends,
// and call-mode requests of the far end.

#include <climits>

#include "gandar/source/CapHelper.h"
#include "gandar/source/Conference.h"
#include "gandar/source/GanCall.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/GanStackCallFsm.h"
#include "gandar/source/ScopedTrace.h"
#include "gandar/source/Sdp.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kNotifyTag = "GD";
const char* const kNotifyOk = "STATE:200";

// The stack event of a message that never left the stack.
const int32_t notifyEventUndelivered = 18;

// Integer members of the server's JSON are taken only when they fit.
bool notifyReadInt32(const KZPLAT::GenericMap& json, const char* key, int32_t& out) {
  // A member of another type, or a number outside the 32-bit range, returns false and leaves out
  // as it was. So 2147483648, one above INT32_MAX, is refused instead of wrapping to a negative
  // value in the cast below.
  if (json.getType(key) != KZPLAT::GenericMap::kTypeInteger) return false;
  const int64_t value = json.getInteger(key);
  if (value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// The target is written only when the member is a boolean, so the caller's earlier value survives
// a wrong type. processConfMgmtJson relies on this to merge an update into the stored state.
void notifyReadBool(const KZPLAT::GenericMap& json, const char* key, bool& out) {
  if (json.getType(key) == KZPLAT::GenericMap::kTypeBoolean) out = json.getBoolean(key);
}

// Same contract as notifyReadBool. An empty string is still a string, so it does overwrite the old
// value, which lets the server clear a URI.
void notifyReadString(const KZPLAT::GenericMap& json, const char* key, std::string& out) {
  if (json.getType(key) == KZPLAT::GenericMap::kTypeString) out = json.getString(key);
}

}  // namespace

// ---------------------------------------------------------------------------
// Dispatch

bool GanCall::notCallMsgHandle(GanMsg* msg) {
  // The sub type alone picks the feature object, and that object's answer becomes the result.
  // Information bodies and whiteboard states are handled by the call itself.
  const char* const fn = "Gandar::GanCall::notCallMsgHandle";
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 3);
  if (msg == nullptr) return false;
  // Only the disconnected state is refused here; a message in any other call state goes on to the
  // switch. The test comes before any feature object is touched, so none of them sees a message
  // through this method after the call has ended.
  if (callState == CALL_STATE_DISCONNECTED) {
    KZPLAT::log(kNotifyTag, KZPLAT::kLogInfo, "%s, call isn't in connected state, ignore the message. state=%d", fn,
                callState);
    return false;
  }
  const int32_t subType = msg->getSubType();
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "%s, subType:%d", fn, subType);
  // The default is true, so a sub type with no case below counts as handled. notCallEventHandle
  // starts from false instead, so keep the two defaults apart when adding a case.
  bool result = true;
  switch (subType) {
    case SUB_ADD:
      result = conference->handleMsg(msg);
      break;
    case SUB_START_RECORD:
    case SUB_STOP_RECORD:
    case SUB_PAUSE_RECORD:
    case SUB_RESUME_RECORD:
      result = recordManager.handleMsg(msg);
      break;
    case SUB_INFO:
      // The return value is not used, because infoProcess answers true on every path.
      infoProcess(msg);
      result = true;
      break;
    case SUB_DTMF:
      // This side does not process DTMF signalling.
      result = false;
      break;
    case SUB_REINVITE:
    case SUB_RENEGOTIATE:
      result = reconnectHandler->handleMsg(msg);
      break;
    case SUB_CONTENTLIVE_START:
    case SUB_CONTENTLIVE_STOP:
      result = contentLiveManager.handleMsg(msg);
      break;
    case SUB_WHITEBOARD_START:
    case SUB_WHITEBOARD_STOP: {
      // The answer to this side's own request carries nothing to report.
      if (msg->getMethod() == ANSWER) break;
      CommonInfo info;
      msg->getCommonInfo(info);
      if (info.key != "whiteboard" || info.value.empty()) {
        KZPLAT::log(kNotifyTag, KZPLAT::kLogError, "%s, [WHITEBOARD] invalid body, no content", fn);
      }
      // The state goes to the same method that notCallEventHandle uses for a failed start. Here
      // the status text is the message's own; there it is a fixed code with an empty value.
      onWhiteboardStateChanged(info.value, msg->getStatusStr());
      break;
    }
    case SUB_ANNOTATION_START:
    case SUB_ANNOTATION_STOP:
      result = annotationManager.handleMsg(msg);
      break;
    default:
      break;
  }
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "%s, bRet:%d", fn, result ? 1 : 0);
  return result;
}

bool GanCall::notCallEventHandle(int32_t event, GanMsg* msg) {
  // Counterpart of notCallMsgHandle for events about a message, such as a timeout. The sub type is
  // that of the message the event belongs to, and the guards at the top are the same.
  const char* const fn = "Gandar::GanCall::notCallEventHandle";
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "Enter, %s, e:%d", fn, event);
  ScopedTrace trace(fn, 3);
  if (msg == nullptr) return false;
  if (callState == CALL_STATE_DISCONNECTED) {
    KZPLAT::log(kNotifyTag, KZPLAT::kLogInfo, "%s, call isn't in connected state, ignore the message. state=%d", fn,
                callState);
    return false;
  }
  const int32_t subType = msg->getSubType();
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "%s, subType:%d", fn, subType);
  // A sub type without a case reports false, the opposite of the default in notCallMsgHandle.
  bool result = false;
  switch (subType) {
    case SUB_ADD:
      result = conference->handleEvent(event, msg);
      break;
    case SUB_START_RECORD:
    case SUB_STOP_RECORD:
    case SUB_PAUSE_RECORD:
    case SUB_RESUME_RECORD:
      result = recordManager.handleEvent(event, msg);
      break;
    case SUB_START_LIVE:
    case SUB_STOP_LIVE:
      // Live streaming has no feature object in this switch. The timeout ends the whole call with
      // SIG:497, any other live event does nothing, and the result stays false in both cases.
      if (event == LIVE_TIMEOUT) {
        KZPLAT::log(kNotifyTag, KZPLAT::kLogError, "%s, Start live timeout, drop call.", fn);
        endCall("SIG:497");
      }
      break;
    case SUB_REINVITE:
    case SUB_RENEGOTIATE:
      result = reconnectHandler->handleEvent(event, msg);
      break;
    case SUB_CONTENTLIVE_START:
    case SUB_CONTENTLIVE_STOP:
      result = contentLiveManager.handleEvent(event, msg);
      break;
    case SUB_WHITEBOARD_START:
      // A start that got no answer is reported as SIG:408 and one that never left the stack as
      // SIG:499, both with an empty value. Other events change nothing but still count as handled.
      if (event == WHITEBOARD_TIMEOUT) {
        onWhiteboardStateChanged(std::string(), "SIG:408");
      } else if (event == notifyEventUndelivered) {
        onWhiteboardStateChanged(std::string(), "SIG:499");
      }
      result = true;
      break;
    case SUB_ANNOTATION_START:
    case SUB_ANNOTATION_STOP:
      result = annotationManager.handleEvent(event, msg);
      break;
    default:
      break;
  }
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "%s, bRet:%d", fn, result ? 1 : 0);
  return result;
}

// ---------------------------------------------------------------------------
// Information messages

bool GanCall::infoProcess(GanMsg* msg) {
  // The body type decides which reader gets the message. A null message, an unreadable body and an
  // unknown type all end in true, so the caller cannot learn from the result whether anything was
  // applied.
  const char* const fn = "Gandar::GanCall::infoProcess";
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  if (msg == nullptr) return true;
  const GanBodyType bodyType = msg->getBodyType();
  switch (bodyType) {
    case BODY_COMMON:
      processCommonBodyInfo(msg);
      break;
    case BODY_SDP:
      KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "%s, McuResource data", fn);
      processUpdateMcuResource(msg->getSdp());
      break;
    case BODY_CONFMGMT: {
      ConfMgmtInfo info;
      // An unreadable body leaves before the copy into confMgmtInfo, so the stored state stays as
      // it was and the host hears nothing.
      if (!msg->getConfMgmtInfo(info)) break;
      // A lookup with find adds no entry to mediaStatus, which operator[] would do. A missing
      // PROC_ARX entry counts as a speaker that is not muted.
      auto arx = mediaStatus.find(PROC_ARX);
      // This has to run before info is logged, stored and reported, because it replaces the
      // direction word in info.operation with "mute" or "unmute" and works out the speaker
      // request.
      applyMediaDirection(info, arx != mediaStatus.end() && arx->second);
      KZPLAT::log(kNotifyTag, KZPLAT::kLogInfo, "%s, conference management update info: %s", fn,
                  info.toString().c_str());
      // The stored state keeps no one-off request.
      confMgmtInfo = info;
      // Only the stored copy is reset. The local info keeps its operation and speaker request, and
      // processConfMgmt below hands exactly those to the host.
      confMgmtInfo.operation.clear();
      confMgmtInfo.isMuteSpeaker = "keep";
      processConfMgmt(info);
      break;
    }
    case BODY_RECORD: {
      KZPLAT::log(kNotifyTag, KZPLAT::kLogInfo, "%s, record status notification", fn);
      RecordInfo record;
      // The recipient's header goes along because processRecordStatusNotify passes its URI on to
      // the record manager.
      if (msg->getRecordInfo(record)) processRecordStatusNotify(record, msg->getTo());
      break;
    }
    case BODY_NATIVE_RECORD:
      KZPLAT::log(kNotifyTag, KZPLAT::kLogInfo, "%s, native-record status notification. do nothing!", fn);
      break;
    case BODY_MONITOR:
      KZPLAT::log(kNotifyTag, KZPLAT::kLogInfo, "%s, monitor status notification. do nothing", fn);
      break;
    default:
      KZPLAT::log(kNotifyTag, KZPLAT::kLogInfo, "%s, unsupport body-type: %d", fn, static_cast<int32_t>(bodyType));
      break;
  }
  return true;
}

void GanCall::applyMediaDirection(ConfMgmtInfo& info, bool speakerMuted) {
  // The send half of the direction becomes the operation and the receive half the wanted speaker
  // state. With the speaker muted now, "recvonly" gives "mute" and a wanted state of not muted, so
  // isMuteSpeaker becomes "off". With the speaker already on, the same word gives "mute" and
  // "keep".
  bool muted = speakerMuted;
  if (!info.operation.empty()) {
    if (info.operation == "sendrecv") {
      info.operation = "unmute";
      muted = false;
    } else if (info.operation == "sendonly") {
      info.operation = "unmute";
      muted = true;
    } else if (info.operation == "recvonly") {
      info.operation = "mute";
      muted = false;
    } else if (info.operation == "inactive") {
      info.operation = "mute";
      muted = true;
    }
  }
  // Whatever isMuteSpeaker held before is overwritten, and a request is made only when the wanted
  // state differs from the current one. An operation that is none of the four direction words
  // passes through unchanged and always ends in "keep".
  info.isMuteSpeaker = "keep";
  if (muted != speakerMuted) info.isMuteSpeaker = muted ? "on" : "off";
}

void GanCall::processCommonBodyInfo(GanMsg* msg) {
  const char* const fn = "Gandar::GanCall::processCommonBodyInfo";
  // The body is a key and a value text. The key picks the reader, and each reader checks the value
  // for itself, so an empty value is caught there and not here.
  CommonInfo info;
  msg->getCommonInfo(info);
  if (info.key == "im") {
    KZPLAT::log(kNotifyTag, KZPLAT::kLogInfo, "%s, im notification", fn);
    processIMNotification(info.value);
  } else if (info.key == "tunneldata") {
    // Tunnelled data travels in OFFERs; this side's own NOTIFYs pass here too.
    if (msg->getMethod() == OFFER) {
      KZPLAT::log(kNotifyTag, KZPLAT::kLogInfo, "%s, tunneldata notification", fn);
      processTunnelledData(info.value);
    }
  } else if (info.key == "callMode") {
    processCallModeNotification(info.value);
  } else if (info.key == "confAuxProperties") {
    processConfAuxPropNotification(info.value);
  } else if (info.key == "ConfMgmt") {
    processConfMgmtJson(info.value);
  } else {
    KZPLAT::log(kNotifyTag, KZPLAT::kLogInfo, "%s, notify-info: %s. do nothing!", fn, info.key.c_str());
  }
}

void GanCall::processIMNotification(const std::string& text) {
  const char* const fn = "Gandar::GanCall::processIMNotification";
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "Enter, %s, im notification", fn);
  if (text.empty()) {
    KZPLAT::log(kNotifyTag, KZPLAT::kLogError, "%s, im info is empty!", fn);
    return;
  }
  // The text is passed on as received, together with the call index. Without a controller instance
  // the notification is dropped with no log entry; the other reports to the host in this section
  // behave the same way.
  if (GanController* controller = GanController::currentInstance()) controller->imNotification(_callIndex, text);
}

void GanCall::processTunnelledData(const std::string& text) {
  const char* const fn = "Gandar::GanCall::processTunnelledData";
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "Enter, %s, tunnelled data", fn);
  if (text.empty()) {
    KZPLAT::log(kNotifyTag, KZPLAT::kLogError, "%s, tunnelledData is empty!", fn);
    return;
  }
  if (GanController* controller = GanController::currentInstance()) controller->information(_callIndex, text);
}

void GanCall::processConfAuxPropNotification(const std::string& text) {
  const char* const fn = "Gandar::GanCall::processConfAuxPropNotification";
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "Enter, %s, confAuxProperties notification", fn);
  if (text.empty()) {
    KZPLAT::log(kNotifyTag, KZPLAT::kLogError, "%s, confAuxProperties is empty!", fn);
    return;
  }
  if (GanController* controller = GanController::currentInstance()) {
    controller->onConfAuxPropNotification(_callIndex, text);
  }
}

void GanCall::processConfMgmt(const ConfMgmtInfo& info) {
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "Enter, %s, conference management action",
              "Gandar::GanCall::processConfMgmt");
  // Both forms of conference management end here: the BODY_CONFMGMT message and the "ConfMgmt"
  // JSON text. The operation is passed separately as well as inside info, so both must be final
  // before this call.
  if (GanController* controller = GanController::currentInstance()) {
    controller->confMgmtStateChanged(_callIndex, info.operation, info);
  }
}

void GanCall::processConfMgmtJson(const std::string& text) {
  const char* const fn = "Gandar::GanCall::processConfMgmtJson";
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  // A text from the server that is no JSON object changes nothing.
  if (!KZPLAT::isJsonObjectText(text)) {
    KZPLAT::log(kNotifyTag, KZPLAT::kLogError, "%s, ConfMgmt is not a json object: %s", fn, text.c_str());
    return;
  }
  // From here the stored state is edited in place, member by member. A member that is absent or of
  // the wrong type keeps its earlier value, whereas the BODY_CONFMGMT path replaces the whole
  // record.
  confMgmtInfo.isExisting = true;
  // The operation and the speaker request are the two fields that must not carry over. Without
  // this reset, a text holding just {"role":2} would report the "mute" of an earlier notification
  // again.
  confMgmtInfo.operation.clear();
  confMgmtInfo.isMuteSpeaker = "keep";
  const KZPLAT::GenericMap json = KZPLAT::jsonToGenericMap(text);
  if (json.getType("mute") == KZPLAT::GenericMap::kTypeBoolean) {
    confMgmtInfo.operation = json.getBoolean("mute") ? "mute" : "unmute";
  }
  if (json.getType("mutesp") == KZPLAT::GenericMap::kTypeBoolean) {
    // Unlike applyMediaDirection, this does not compare with the current speaker state: true gives
    // "on" even when the speaker is already muted. Only a missing or non-boolean member leaves
    // "keep".
    confMgmtInfo.isMuteSpeaker = json.getBoolean("mutesp") ? "on" : "off";
  }
  notifyReadBool(json, "cm", confMgmtInfo.isChairmanMode);
  notifyReadString(json, "cmuri", confMgmtInfo.chairmanUri);
  notifyReadString(json, "cmrsn", confMgmtInfo.uriReason);
  // The result is ignored on purpose of the merge: a role that does not fit 32 bits leaves the
  // previous role in place, as a missing one does.
  notifyReadInt32(json, "role", confMgmtInfo.role);
  notifyReadBool(json, "dmute", confMgmtInfo.dmute);
  notifyReadBool(json, "dfecc", confMgmtInfo.dfecc);
  // Two fields take the same value, so notifyReadBool is not enough here. Both stay untouched when
  // "dcont" is not a boolean.
  if (json.getType("dcont") == KZPLAT::GenericMap::kTypeBoolean) {
    confMgmtInfo.dcontent = json.getBoolean("dcont");
    confMgmtInfo.dcontentFromJson = confMgmtInfo.dcontent;
  }
  notifyReadBool(json, "dwb", confMgmtInfo.dwb);
  notifyReadBool(json, "drec", confMgmtInfo.drec);
  notifyReadString(json, "lm", confMgmtInfo.layoutMode);
  notifyReadInt32(json, "ld", confMgmtInfo.layoutDuration);
  notifyReadBool(json, "cv", confMgmtInfo.isCheckVenue);
  notifyReadString(json, "vuri", confMgmtInfo.venueUri);
  notifyReadInt32(json, "vpi", confMgmtInfo.venuePi);
  notifyReadBool(json, "rc", confMgmtInfo.isRollCall);
  notifyReadString(json, "rcuri", confMgmtInfo.rollCallUri);
  notifyReadInt32(json, "rcpi", confMgmtInfo.rollCallPi);
  notifyReadString(json, "cld", confMgmtInfo.customizedLayout);
  notifyReadString(json, "md", confMgmtInfo.conferenceMode);
  notifyReadString(json, "cj", confMgmtInfo.commonJson);
  // The host gets the whole merged state, including members this text did not mention, not just
  // the changes.
  processConfMgmt(confMgmtInfo);
}

void GanCall::processRecordStatusNotify(const RecordInfo& record, const GanUriHeader& to) {
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "Enter, %s, Record status notification action",
              "Gandar::GanCall::processRecordStatusNotify");
  // The record body's names: recuri is the recording's name, liveUri the
  // live stream's, callUri the party's.
  if (!record.liveUri.empty()) {
    if (GanController* controller = GanController::currentInstance()) {
      controller->liveStatusNotification(_callIndex, record.start, record.liveUri, record.callUri);
    }
    // One body can describe a live stream and a recording. With both names set, the live report
    // goes out first and the recording follows; with only liveUri set, it stops here so that the
    // record manager gets no nameless recording. A body without liveUri goes straight to the
    // record manager.
    if (record.recuri.empty()) return;
  }
  recordManager.recordStatusNotification(to.uri, _callIndex, record.start, record.recuri, record.callUri,
                                         record.status);
}

void GanCall::processUpdateMcuResource(const Sdp* sdp) {
  const char* const fn = "Gandar::GanCall::processUpdateMcuResource";
  if (sdp == nullptr) {
    KZPLAT::log(kNotifyTag, KZPLAT::kLogError, "%s, no sdp in Info!", fn);
    return;
  }
  // The order matters: negotiateCaps() takes no arguments, so the new SDP can reach it only
  // through the call's own state. Its result is then stored before the transmit and receive chains
  // are run again.
  setRemoteCaps(sdp);
  setRemoteNetworkInfo(sdp);
  negotiatedCaps = negotiateCaps();
  runTxProcChains(true, false);
  runRxProcChains(true, false);
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "Enter, %s, processUpdateMcuResource, finish runTxProcChains", fn);
}

// ---------------------------------------------------------------------------
// Information messages this side sends

void GanCall::sendInfoNotify(const std::string& target, const std::string& key, const std::string& value) {
  // Without a stack the message is dropped silently. The senders below return nothing either, so
  // their callers cannot tell that it was not sent.
  if (stack == nullptr) return;
  CommonInfo info;
  info.key = key;
  info.value = value;
  // The body is passed as a pointer to a local, which is valid only until this method returns.
  stack->sendNotify(stackCallHandle, SUB_INFO, target, kNotifyOk, &info);
}

void GanCall::dialDtmf(const std::string& targetUri, const std::string& digits) {
  const char* const fn = "Gandar::GanCall::dialDtmf";
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "Enter, %s, targetUri:%s, digits:%s", fn, targetUri.c_str(),
              digits.c_str());
  ScopedTrace trace(fn, 3);
  // The digits travel as an information message with the key "dtmf", not as DTMF signalling. The
  // target comes from the caller, while the other senders below address remoteUri.
  sendInfoNotify(targetUri, "dtmf", CapHelper::contentJson(digits));
}

void GanCall::setForcedFocus(bool focus) {
  const char* const fn = "Gandar::GanCall::setForcedFocus";
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "Enter, %s, focus:%d", fn, focus ? 1 : 0);
  ScopedTrace trace(fn, 3);
  // A CommonInfo value is text, so the flag is converted first; orientationChanged does the same
  // with its number.
  sendInfoNotify(remoteUri, "ff", CapHelper::boolToText(focus));
}

void GanCall::sendInformation(const std::vector<std::string>& destinations, const std::string& data) {
  const char* const fn = "Gandar::GanCall::sendInformation";
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "Enter, %s, destinations:%d", fn,
              static_cast<int32_t>(destinations.size()));
  ScopedTrace trace(fn, 3);
  // The key is the same one processCommonBodyInfo reads on arrival. This message goes out as a
  // NOTIFY, which is why the receiving branch takes tunnelled data only from an OFFER.
  sendInfoNotify(remoteUri, "tunneldata", CapHelper::tunnelDataJson(destinations, data));
}

void GanCall::orientationChanged(int32_t orientation) {
  const char* const fn = "Gandar::GanCall::orientationChanged";
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "Enter, %s, orientation:%d", fn, orientation);
  ScopedTrace trace(fn, 3);
  sendInfoNotify(remoteUri, "ori", CapHelper::intToText(orientation));
}

void GanCall::changeMediaServer(const std::string& oldAddress) {
  const char* const fn = "Gandar::GanCall::changeMediaServer";
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "Enter, %s, oldAddress:%s", fn, oldAddress.c_str());
  ScopedTrace trace(fn, 3);
  // The address is sent as plain text, without the JSON wrapping that dialDtmf and sendInformation
  // use.
  sendInfoNotify(remoteUri, "mediaChange", oldAddress);
}

// ---------------------------------------------------------------------------
// Call-mode requests of the far end

bool GanCall::isCallModeChangeable(int32_t mode) {
  // The caller passes the call's current mode, not the requested one: a call in either of these
  // two modes takes no mode request from the far end.
  return mode != CALL_MODE_CONTENT_ONLY && mode != CALL_MODE_INACTIVE;
}

void GanCall::processCallModeNotification(const std::string& text) {
  const char* const fn = "Gandar::GanCall::processCallModeNotification";
  KZPLAT::log(kNotifyTag, KZPLAT::kLogDebug, "Enter, %s, callMode notification", fn);
  // Both are filled by getCallModeDetail and may be read only after it has returned true.
  int32_t mode = 0;
  std::string reason;
  if (!getCallModeDetail(text, mode, reason)) {
    KZPLAT::log(kNotifyTag, KZPLAT::kLogError, "%s, getCallModeDetail failed!", fn);
    return;
  }
  if (!isCallModeChangeable(callMode)) {
    KZPLAT::log(kNotifyTag, KZPLAT::kLogInfo, "%s, curCallMode is [%d], not support change callMode!", fn, callMode);
    return;
  }
  // This has to compare the resolved mode, not the text. A request of "none" stands for
  // previousCallMode, which may be the mode the call already has, and then the host is not asked.
  if (mode == callMode) {
    KZPLAT::log(kNotifyTag, KZPLAT::kLogInfo, "%s, callMode[%d] is same with curCallMode[%d]. Not change!", fn, mode,
                callMode);
    return;
  }
  if (GanController* controller = GanController::currentInstance()) {
    // The call's own mode is not changed here. The host is told which mode is wanted and why, and
    // callMode keeps its value.
    controller->needChangeCallModeNotifcation(_callIndex, mode, reason);
  }
}

bool GanCall::getCallModeDetail(const std::string& text, int32_t& mode, std::string& reason) {
  const char* const fn = "Gandar::GanCall::getCallModeDetail";
  if (text.empty()) {
    KZPLAT::log(kNotifyTag, KZPLAT::kLogError, "%s, callModeInfo is empty!", fn);
    return false;
  }
  // A text that is no JSON object has no members to read.
  const KZPLAT::GenericMap json =
      KZPLAT::isJsonObjectText(text) ? KZPLAT::jsonToGenericMap(text) : KZPLAT::GenericMap();
  // A text that is not a JSON object became an empty map above, so it fails this test and needs no
  // error path of its own.
  if (json.getType("callMode") != KZPLAT::GenericMap::kTypeString) {
    KZPLAT::log(kNotifyTag, KZPLAT::kLogError, "%s, callMode json type not string!", fn);
    return false;
  }
  const std::string modeText = json.getString("callMode");
  if (!transStrToCallMode(modeText, mode)) {
    KZPLAT::log(kNotifyTag, KZPLAT::kLogError, "%s, callMode str[%s] is invalid", fn, modeText.c_str());
    return false;
  }
  // The reason is mandatory: {"callMode":"audioOnly"} alone is refused. By this point mode has
  // already been written, so a caller must not use it after a false result.
  if (json.getType("reason") != KZPLAT::GenericMap::kTypeString) {
    KZPLAT::log(kNotifyTag, KZPLAT::kLogError, "%s, resaon json type not string!", fn);
    return false;
  }
  reason = json.getString("reason");
  return true;
}

bool GanCall::transStrToCallMode(const std::string& text, int32_t& mode) {
  // The match is exact, including case, and these two words are the whole vocabulary. Any other
  // text returns false and leaves mode untouched.
  if (text == "audioOnly") {
    mode = CALL_MODE_AUDIO_ONLY;
    return true;
  }
  if (text == "none") {
    // "none" names no mode of its own; it asks to go back to the one held in previousCallMode. If
    // the call is audio-only and previousCallMode holds another mode, that other mode is what the
    // host is asked for.
    mode = previousCallMode;
    return true;
  }
  KZPLAT::log(kNotifyTag, KZPLAT::kLogError, "%s, unsupport callModeStr [%s]", "Gandar::GanCall::transStrToCallMode",
              text.c_str());
  return false;
}

}  // namespace Gandar
