/*
 * Keeps this side's signalling calls and drives each through its state machine. Operations find a
 * GanstkCall by handle, let it build a message, arm a guard timer where wanted and hand over to
 * msgSend and onMsgSend; received messages enter at msgReceived. Both directions turn a message
 * into an event for onGanStkCallEvent, or into NO_EVENT, which goes to the callback as a non-call
 * message. The last sent and received bytes stored on a call later supply disconnect reasons and
 * media. Callbacks may delete a call, so handles are looked up again after them. init must precede
 * the operations.
 */
#include "gandar/source/GanStack.h"

#include <algorithm>
#include <utility>

#include "gandar/source/GanControlMsg.h"
#include "gandar/source/GanStackTimer.h"
#include "gandar/source/IGanCallBack.h"
#include "gandar/source/Sdp.h"
#include "gandar/source/Transformer.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

// Handles of stack calls, process-wide: a new stack numbers its calls from 0
// again once the previous one is gone.
int32_t gGanStackHandleCounter = 0;

// Compared as a whole string: an INVITE answer with any other status counts as a refusal in both
// directions.
const char* const kStackStatusOk = "STATE:200";

// Writes the "Exit," line of an operation on every way out.
class GanStackExitLine {
 public:
  // Keeps the pointer and not a copy, so the text must outlive the object; the callers pass string
  // literals.
  GanStackExitLine(int level, const char* text) : _level(level), _text(text) {}
  ~GanStackExitLine() { stackLog(_level, "%s", _text); }
  GanStackExitLine(const GanStackExitLine&) = delete;
  GanStackExitLine& operator=(const GanStackExitLine&) = delete;

 private:
  int _level;
  const char* _text;
};

// These two statuses turn a BYE into a cancel. That matters in both directions: a sent one ends
// the call only if addressed to its remote party, and a received one is matched by meeting id and
// not by call id.
bool ganStackIsCancelStatus(const std::string& status) { return status == "SIG:487" || status == "SIG:491"; }

bool ganStackIsInviteKind(GanSubType subType) { return subType == SUB_INVITE || subType == SUB_SUR_INVITE; }

// The call event of a message this side sends, and the reason it carries.
int32_t ganStackOutgoingEvent(const GanMsg& msg, const GanstkCall& call, std::string& reason) {
  // The reason starts as success, and a BYE replaces it with its own status. NO_EVENT means that
  // the message leaves the call state alone and goes to onHandleNotCallMsg, as with an ANSWER to
  // anything but an invite.
  reason = kStackStatusOk;
  const GanSubType subType = msg.getSubType();
  switch (msg.getMethod()) {
    case OFFER:
      return ganStackIsInviteKind(subType) ? SEND_OFFER : NO_EVENT;
    case ANSWER:
      if (!ganStackIsInviteKind(subType)) return NO_EVENT;
      return msg.getStatusStr() == kStackStatusOk ? SEND_200_ANSWER : SEND_NON200_ANSWER;
    case NOTIFY:
      return NO_EVENT;
    case BYE: {
      reason = msg.getStatusStr();
      if (subType == SUB_SUR_BYE) return NO_EVENT;
      if (ganStackIsCancelStatus(reason)) {
        // A cancel addressed to another party (an added callee) does not end the call.
        return msg.getTo().uri == call.getRemoteUri().uri ? SEND_BYE_CANCEL : NO_EVENT;
      }
      // The status decides which event a BYE becomes, after cancels have been sorted out above.
      // SIG:409 is the one ganCallMerge uses for the call it folds into another; a status not
      // listed here is a plain SEND_BYE.
      if (reason == "SIG:409") return JOIN_CONFERENCE;
      if (reason == "SIG:408") return TRANSACTION_TIMEOUT;
      if (reason == "SIG:486" || reason == "SIG:480") return SEND_NEW_CALL_REJECT;
      return SEND_BYE;
    }
    default:
      stackLog(KZPLAT::kLogWarning, "unknown method: %d", static_cast<int>(msg.getMethod()));
      return NO_EVENT;
  }
}

// Events whose disconnect reason comes from the last message this side sent.
bool ganStackReasonFromSent(int32_t event) {
  // RECV_NEW_CALL_CANCEL is listed although it is a received event: disconnectReason then looks at
  // what this side sent last, an offer or a NOTIFY, to word the reason. RECV_BYE is not listed, so
  // there the stored BYE itself is read.
  switch (event) {
    case RECV_NEW_CALL_CANCEL:
    case SEND_NEW_CALL_REJECT:
    case JOIN_CONFERENCE:
    case SEND_200_ANSWER:
    case SEND_NON200_ANSWER:
    case SEND_BYE:
    case SEND_BYE_CANCEL:
    case CALL_TIMEOUT:
    case TRANSACTION_TIMEOUT:
      return true;
    default:
      return false;
  }
}

// A stored message of a call, parsed again; null when there is none or it
// does not parse.
std::unique_ptr<GanMsg> ganStackParseStored(const GanstkCall& call, int32_t which, bool logMissing) {
  const GanBuffer* bytes = call.getMessageBuffer(which);
  std::unique_ptr<GanMsg> msg;
  // A message not yet stored and an empty one are treated alike. Callers for whom that is normal
  // pass false for logMissing, and all of them must cope with a null result.
  if (bytes == nullptr || bytes->empty()) {
    if (logMissing) stackLog(KZPLAT::kLogError, "pMsg is NULL!");
    return msg;
  }
  if (!GanMsg::ganMsgParse(*bytes, msg)) stackLog(KZPLAT::kLogError, "ganMsgParse FAILED!!");
  return msg;
}

// Cancels the add timers that an add answer ends. Several callees or
// cameras of one call may be pending at once, each under its own timer, so an
// answer ends only the timer of the party it names (its to-party, as in the
// request); a monitor request has one party, the call's remote one.
void ganStackCancelAnsweredAdd(GanstkCall& call, const GanMsg& answer) {
  // The matches are gathered first and cancelled after the loop, so that no timer is removed from
  // the list while it is being walked.
  std::vector<GanStkCallTimer*> answered;
  for (const std::unique_ptr<GanStkCallTimer>& timer : call.getTimers()) {
    if ((timer->type & STK_TIMER_ADD) == 0) continue;
    std::unique_ptr<GanMsg> request;
    // The data of an add timer is the request that armed it, as sendGuarded stored it, so the
    // party is read back from there. A timer whose data does not parse is left to run out.
    if (!GanMsg::ganMsgParse(timer->data, request) || !request) continue;
    if (request->getSubType() != answer.getSubType()) continue;
    if (answer.getSubType() != SUB_MONITOR && request->getTo().uri != answer.getTo().uri) continue;
    answered.push_back(timer.get());
  }
  for (GanStkCallTimer* timer : answered) call.cancelTimer(timer);
}

}  // namespace

std::string ganStkMuteText(const std::vector<GanEventType>& events) {
  // The stronger event wins whatever the order: Mute followed by ForceMute gives "forcemute", Mute
  // alone gives "mute", and a list with neither gives an empty text.
  std::string text;
  for (GanEventType event : events) {
    if (event == ForceMute) return "forcemute";
    if (event == Mute && text.empty()) text = "mute";
  }
  return text;
}

std::string ganStkPropertiesText(const std::string& meetingMode, const std::string& confAuxProperties,
                                 const std::string& mpvc) {
  // Only values that are set become keys. With none set the result is an empty string and not an
  // empty JSON object, so a receiver can test it with empty().
  KZPLAT::GenericMap map;
  if (!meetingMode.empty()) map.setString("meetingMode", meetingMode);
  if (!confAuxProperties.empty()) map.setString("confAuxProperties", confAuxProperties);
  if (!mpvc.empty()) map.setString("mpvc", mpvc);
  return map.size() == 0 ? std::string() : KZPLAT::genericMapToJson(map);
}

GanStack::GanStack() {
  // Every timer type gets its default here, so getTimerInterval answers -1 for a type missing from
  // this list, for example several types combined in one mask.
  for (int32_t type : {STK_TIMER_CALL_SETUP, STK_TIMER_RINGING, STK_TIMER_TRYING, STK_TIMER_REINVITE,
                       STK_TIMER_TRANSACTION, STK_TIMER_ADD, STK_TIMER_RECORD, STK_TIMER_RECORD_CHECK,
                       STK_TIMER_WHITEBOARD, STK_TIMER_LIVE, STK_TIMER_ANNOTATION, STK_TIMER_CONTENTLIVE_START}) {
    _timerIntervals[type] = ganStkTimerDefaultInterval(type);
  }
}

GanStack::~GanStack() {
  // The calls must be gone before the counter starts over; otherwise a handle still in use could
  // be given out again.
  deinit();
  gGanStackHandleCounter = 0;
}

void GanStack::init(IGanCallBack* callback, const std::string& localAddress) {
  _callback = callback;
  _localIpAddr = localAddress;
  // Without a callback the installed sink is left as it is. A stack with none still accepts
  // operations, but non-call messages are then refused and nothing reaches the wire.
  if (callback != nullptr) setStackCallback(callback);
  _initialized = true;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::init, localAddress:%s", localAddress.c_str());
}

void GanStack::deinit() {
  // Another stack may have installed its own sink since.
  if (_callback != nullptr && getStackCallback() == _callback) setStackCallback(nullptr);
  _callback = nullptr;
  _localIpAddr.clear();
  // The calls cancel their timers as they go.
  std::vector<std::unique_ptr<GanstkCall>> calls;
  // The list is emptied before the calls are destroyed, so whatever their destructors set off
  // finds no call by handle or id. _callback is already null at that point and gets no reports
  // from them.
  calls.swap(_calls);
  calls.clear();
  _initialized = false;
}

void GanStack::setLocalIpAddr(const std::string& address) {
  // Ignored until init has run, like the setters for the URI, the display name and the versions.
  // The address set here goes into each session description stamped later; those already sent are
  // not touched.
  if (_initialized) _localIpAddr = address;
}

void GanStack::setUri(const std::string& uri) {
  if (_initialized) _defaultUri = uri;
}

void GanStack::setDisplayName(const std::string& displayName) {
  if (_initialized) _defaultDisplayName = displayName;
}

void GanStack::setSigVersion(const std::string& version) {
  if (_initialized) _sigVersion = version;
}

void GanStack::setEngineVersion(const std::string& version) {
  if (_initialized) _engineVersion = version;
}

// Unlike the setters above, this one and setRetransmitEnabled take effect before init too, so the
// order of set-up does not matter for them.
void GanStack::setSiteCode(const std::string& siteCode) { _siteCode = siteCode; }

void GanStack::setRetransmitEnabled(bool enabled) { _retransmitEnabled = enabled; }

int32_t GanStack::getTimerInterval(int32_t type) const {
  // -1 stands both for a stack that is not initialised and for an unknown type, so a caller cannot
  // use the result as a duration unchecked.
  if (!_initialized) return -1;
  auto it = _timerIntervals.find(type);
  return it == _timerIntervals.end() ? -1 : it->second;
}

void GanStack::stampSdp(SdpInfo& sdp, bool keepConnection) const {
  // keepConnection spares a connection address the caller has filled in, as ganCallMake wants; an
  // empty one is still replaced by the local address. The version is overwritten in either case.
  if (!keepConnection || sdp.connection.empty()) sdp.connection = _localIpAddr;
  sdp.version = _engineVersion;
}

// ---------------------------------------------------------------------------
// Call-level operations

bool GanStack::sendGuarded(int32_t hCall, std::unique_ptr<GanMsg> msg, int32_t timerType) {
  // The common last step of most operations: a null message or an unknown handle gives false with
  // nothing armed or sent. timerType 0 means that no answer is being guarded.
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr || !msg) return false;
  const int32_t sigMode = call->getSigMode();
  if (timerType != 0) {
    // The bytes are built before the message is moved into msgSend, and the timer keeps them as
    // its data. Arming comes first because sending runs callbacks that may end the call, and then
    // the timer must already be there to be cancelled.
    const GanBuffer bytes = msg->buildProtoMsg();
    if (bytes.empty()) return false;
    scheduleTimer(hCall, timerType, bytes);
  }
  return msgSend(hCall, std::move(msg), sigMode, true);
}

bool GanStack::ganCallMake(int32_t& hCall, const std::string& localDisplayName, const std::string& localUri,
                           const std::string& localNumber, const std::string& remoteUri,
                           const std::string& calleeNumber, const std::string& password,
                           const std::vector<std::string>& calleeUriAlias, SdpInfo& sdp, const std::string& append,
                           const std::string& liveId, const std::string& associatedEntity,
                           const std::string& hideId, bool groupCall, int32_t callMode,
                           const std::string& monitorMode, const std::string& scheduledEventId) {
  if (!_initialized) return false;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::ganCallMake,hCall:%d,localUri:%s,remoteUri:%s", hCall,
           localUri.c_str(), remoteUri.c_str());
  GanStackExitLine exitLine(KZPLAT::kLogInfo, "Exit,GanStack::ganCallMake");
  // hCall works both ways: a handle that names a call reuses it, any other value makes a new call
  // and is overwritten with its handle. On reuse the parties stay as they are, while names,
  // numbers and mode are set again.
  GanstkCall* call = ganGetGanstkCall(hCall);
  const bool created = call == nullptr;
  if (created) {
    call = ganCallNew(0, hCall);
    if (call == nullptr) {
      stackLog(KZPLAT::kLogError, "Exit,GanStack::ganCallMake: fail");
      return false;
    }
    call->setLocalUri(GanUriHeader(localUri.empty() ? _defaultUri : localUri));
    call->setRemoteUri(GanUriHeader(remoteUri));
  }
  call->setDisplayName(localDisplayName.empty() ? _defaultDisplayName : localDisplayName);
  call->setLocalNumber(localNumber);
  call->setLocalAe(associatedEntity);
  call->setLocalHide(hideId);
  call->setRemoteNumber(calleeNumber);
  call->setRemotePwd(password);
  call->addRemoteAliases(calleeUriAlias);
  call->setGroupCall(groupCall);
  call->setVersion(_sigVersion);
  call->setSiteCode(_siteCode);
  call->setLiveId(liveId);
  call->setCallMode(callMode);
  // Stamped before callMake, which puts the description into the offer. The reference means that
  // the caller's own SdpInfo is changed as well.
  stampSdp(sdp, true);

  std::unique_ptr<GanMsg> msg = call->callMake(sdp, append, monitorMode, scheduledEventId);
  // Builds the bytes for the timers, and doubles as a check: a message that cannot be encoded is
  // neither guarded nor sent.
  const GanBuffer bytes = msg ? msg->buildProtoMsg() : GanBuffer();
  if (bytes.empty()) {
    stackLog(KZPLAT::kLogError, "Exit,GanStack::ganCallMake: fail");
    return false;
  }
  if (created) {
    // Retransmission of the offer already covers a silent far end.
    if (!_retransmitEnabled) scheduleTimer(hCall, STK_TIMER_TRYING, bytes);
    // The set-up guard runs whether or not retransmission is on. It covers the whole way to an
    // answer, while the trying timer stops at the first TRYING. An offer on an existing call arms
    // neither, since the first one armed them.
    scheduleTimer(hCall, STK_TIMER_CALL_SETUP, bytes);
  }
  // The call pointer is still good for this one read, as nothing above ran a callback of the send
  // path. After msgSend the call may no longer exist.
  return msgSend(hCall, std::move(msg), call->getSigMode(), true);
}

bool GanStack::ganCallReConn(int32_t hCall, const std::string& remoteUri, SdpInfo* sdp,
                             const std::string& meetingId) {
  if (!_initialized) return false;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::ganCallReConn,hCall:%d,remoteUri:%s,meetingId:%s", hCall,
           remoteUri.c_str(), meetingId.c_str());
  GanStackExitLine exitLine(KZPLAT::kLogInfo, "Exit,GanStack::ganCallReConn");
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) return false;
  // Here the connection is replaced even if it was set: a reconnect follows a change of network,
  // and the old address would be stale. A null sdp gives an offer without one.
  if (sdp != nullptr) stampSdp(*sdp, false);
  std::unique_ptr<GanMsg> msg = call->makeOffer(SUB_REINVITE, GanUriHeader(remoteUri), sdp, {ConfmgmtJson});
  if (msg) msg->setMeetingId(meetingId);
  const GanBuffer bytes = msg ? msg->buildProtoMsg() : GanBuffer();
  if (bytes.empty()) {
    stackLog(KZPLAT::kLogError, "Exit,GanStack::ganCallReConn: fail");
    return false;
  }
  // The answer to this offer has no case of its own in onMsgReceived; it lands in the default
  // branch for ANSWER, which cancels this timer.
  scheduleTimer(hCall, STK_TIMER_REINVITE, bytes);
  return msgSend(hCall, std::move(msg), call->getSigMode(), true);
}

bool GanStack::ganCallDrop(int32_t hCall, std::string reason) {
  if (!_initialized) return false;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::ganCallDrop,hCall:%d,reason:%s", hCall, reason.c_str());
  GanStackExitLine exitLine(KZPLAT::kLogInfo, "Exit,GanStack::ganCallDrop");
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) return false;
  // The status of the BYE picks the event in ganStackOutgoingEvent: SIG:408 is taken as a timeout,
  // SIG:487 as a cancel, SIG:486 as a reject. A drop has no guard timer.
  return sendGuarded(hCall, call->callDrop(std::move(reason)), 0);
}

bool GanStack::ganCallMerge(int32_t hCall1, int32_t hCall2) {
  if (!_initialized) return false;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::ganCallMerge, hcall1:%d, hcall2:%d", hCall1, hCall2);
  GanStackExitLine exitLine(KZPLAT::kLogInfo, "Exit,GanStack::ganCallMerge");
  // Both calls must exist before anything is sent, so a bad second handle does not leave the first
  // call with half a merge. hCall1 survives and hCall2 is folded into it.
  GanstkCall* call1 = ganGetGanstkCall(hCall1);
  GanstkCall* call2 = ganGetGanstkCall(hCall2);
  if (call1 == nullptr || call2 == nullptr) return false;
  const bool sent =
      sendGuarded(hCall1, call1->makeOffer(SUB_ADD, call2->getRemoteUri(), call2->getMeetingId()), STK_TIMER_ADD);
  // The merged call ends here without a message of its own on the wire.
  call2 = ganGetGanstkCall(hCall2);
  // send is false, so the BYE runs through the state machine as JOIN_CONFERENCE but is not handed
  // to the wire. The call was looked up again because sending the add may have run callbacks that
  // removed it. The return value speaks for the add alone.
  if (call2 != nullptr) msgSend(hCall2, call2->callDrop("SIG:409"), call2->getSigMode(), false);
  return sent;
}

bool GanStack::sendOffer(int32_t hCall, GanSubType subType, const std::string& remoteUri, SdpInfo* sdp,
                         int32_t timerType, bool transfer) {
  if (!_initialized) return false;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::sendOffer,hCall:%d,subType:%d, remoteUri %s", hCall,
           static_cast<int>(subType), remoteUri.c_str());
  GanStackExitLine exitLine(KZPLAT::kLogInfo, "Exit,GanStack::sendOffer");
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) {
    stackLog(KZPLAT::kLogError, "pCall is NULL.");
    return false;
  }
  if (sdp != nullptr) stampSdp(*sdp, false);
  std::unique_ptr<GanMsg> msg = call->makeOffer(subType, GanUriHeader(remoteUri), sdp, {});
  // The action is set before sendGuarded builds the bytes, so the guard timer's copy carries it as
  // well.
  if (msg && transfer) msg->setAction("transfer");
  return sendGuarded(hCall, std::move(msg), timerType);
}

bool GanStack::sendOffer(int32_t hCall, GanSubType subType, const std::string& remoteUri, int32_t timerType,
                         const std::string& liveId) {
  if (!_initialized) return false;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::sendOffer,hCall:%d,subType:%d, remoteUri %s, liveId %s", hCall,
           static_cast<int>(subType), remoteUri.c_str(), liveId.c_str());
  GanStackExitLine exitLine(KZPLAT::kLogInfo, "Exit,GanStack::sendOffer");
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) {
    stackLog(KZPLAT::kLogError, "pCall is NULL.");
    return false;
  }
  // The live id is kept on the call itself and is in place before the offer is made, so it stays
  // there after this operation, even if the send fails.
  call->setLiveId(liveId);
  return sendGuarded(hCall, call->makeOffer(subType, GanUriHeader(remoteUri), nullptr, {}), timerType);
}

bool GanStack::sendOfferAdd(int32_t hCall, GanSubType subType, const GanUriHeader& to, const std::string& append,
                            const std::string& gvc, int32_t timerType) {
  if (!_initialized) return false;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::sendOfferAdd,hCall:%d,subType:%d, remoteUri %s", hCall,
           static_cast<int>(subType), to.uri.c_str());
  GanStackExitLine exitLine(KZPLAT::kLogInfo, "Exit,GanStack::sendOfferAdd");
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) {
    stackLog(KZPLAT::kLogError, "pCall is NULL.");
    return false;
  }
  std::unique_ptr<GanMsg> msg = call->makeOffer(subType, to, nullptr, {});
  if (msg) {
    // Both fields have to be set here, between making the message and sending it, because
    // sendGuarded encodes it for the timer and then gives it away.
    msg->setAppend(append);
    msg->setGvc(gvc);
  }
  return sendGuarded(hCall, std::move(msg), timerType);
}

bool GanStack::sendOfferContentStart(int32_t hCall, GanSubType subType, int32_t timerType,
                                     const ContentliveInfo& info) {
  if (!_initialized) return false;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::sendOfferContentStart,hCall:%d,subType:%d, %s", hCall,
           static_cast<int>(subType), info.toString().c_str());
  GanStackExitLine exitLine(KZPLAT::kLogInfo, "Exit,GanStack::sendOfferContentStart");
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) {
    stackLog(KZPLAT::kLogError, "pCall is NULL.");
    return false;
  }
  return sendGuarded(hCall, call->makeOfferContentStart(subType, call->getRemoteUri(), info), timerType);
}

bool GanStack::sendWhiteboardIndication(int32_t hCall, GanSubType subType, int32_t timerType,
                                        const CommonInfo& info) {
  if (!_initialized) return false;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::sendWhiteboardIndication,hCall:%d,subType:%d, %s", hCall,
           static_cast<int>(subType), info.toString().c_str());
  GanStackExitLine exitLine(KZPLAT::kLogInfo, "Exit,GanStack::sendWhiteboardIndication");
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) {
    stackLog(KZPLAT::kLogError, "pCall is NULL.");
    return false;
  }
  std::unique_ptr<GanMsg> msg = call->makeNotify(subType, call->getRemoteUri().uri, kStackStatusOk, &info);
  // Just the start waits for a reply: the far end's NOTIFY with the same sub type cancels the
  // timer in onMsgReceived. For other sub types the timerType passed in is ignored.
  return sendGuarded(hCall, std::move(msg), subType == SUB_WHITEBOARD_START ? timerType : 0);
}

bool GanStack::sendAnswer(int32_t hCall, GanSubType subType, const std::string& remoteUri,
                          const std::string& status, SdpInfo* sdp) {
  if (!_initialized) return false;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::sendAnswer,hCall:%d,subType:%d,remoteUri:%s,status:%s", hCall,
           static_cast<int>(subType), remoteUri.c_str(), status.c_str());
  GanStackExitLine exitLine(KZPLAT::kLogInfo, "Exit,GanStack::sendAnswer");
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) {
    stackLog(KZPLAT::kLogError, "pCall is NULL.");
    return false;
  }
  if (sdp != nullptr) stampSdp(*sdp, false);
  // An answer to an invite moves the call state: STATE:200 becomes SEND_200_ANSWER and any other
  // status SEND_NON200_ANSWER. Answers to other sub types go out as non-call messages.
  return sendGuarded(hCall, call->makeAnswer(subType, GanUriHeader(remoteUri), status, sdp), 0);
}

bool GanStack::sendNotify(int32_t hCall, GanSubType subType, const std::string& remoteUri,
                          const std::string& status, const CommonInfo* info) {
  if (!_initialized) return false;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::sendNotify,hCall:%d,subType:%d,remoteUri:%s.", hCall,
           static_cast<int>(subType), remoteUri.c_str());
  GanStackExitLine exitLine(KZPLAT::kLogInfo, "Exit,GanStack::sendNotify");
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) {
    stackLog(KZPLAT::kLogError, "pCall is NULL.");
    return false;
  }
  return sendGuarded(hCall, call->makeNotify(subType, remoteUri, status, info), 0);
}

bool GanStack::sendBye(int32_t hCall, const std::string& remoteUri, const std::string& reason) {
  if (!_initialized) return false;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::sendBye,hCall:%d,remoteUri:%s,reason:%s", hCall, remoteUri.c_str(),
           reason.c_str());
  GanStackExitLine exitLine(KZPLAT::kLogInfo, "Exit,GanStack::sendBye");
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) {
    stackLog(KZPLAT::kLogError, "pCall is NULL.");
    return false;
  }
  // The remote URI matters for a cancel: with SIG:487 and the URI of an added callee, the BYE goes
  // out while the call goes on; with the call's own remote URI it is a SEND_BYE_CANCEL.
  return sendGuarded(hCall, call->makeBye(remoteUri, reason), 0);
}

bool GanStack::ganSurCallMake(int32_t& hCall, const std::string& uri, const std::string& displayName,
                              SdpInfo& sdp) {
  if (!_initialized) return false;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::ganSurCallMake,hCall:%d,uri:%s", hCall, uri.c_str());
  GanStackExitLine exitLine(KZPLAT::kLogInfo, "Exit,GanStack::ganSurCallMake");
  // The same in-and-out use of hCall as in ganCallMake, but the new call gets sig mode 1. On an
  // existing call the URI and the display name passed in are not used.
  GanstkCall* call = ganGetGanstkCall(hCall);
  const bool created = call == nullptr;
  if (created) {
    call = ganCallNew(1, hCall);
    if (call == nullptr) {
      stackLog(KZPLAT::kLogError, "Exit,GanStack::ganCallMake: fail");
      return false;
    }
    const GanUriHeader party(uri.empty() ? _defaultUri : uri);
    // One party stands on both sides of the call. The cameras are not named here; they are added
    // later, each by its own request from ganSurCallAdd.
    call->setLocalUri(party);
    call->setRemoteUri(party);
    call->setDisplayName(displayName.empty() ? _defaultDisplayName : displayName);
    call->setVersion(_sigVersion);
    call->setSiteCode(_siteCode);
  }
  stampSdp(sdp, false);
  std::unique_ptr<GanMsg> msg = call->surCallMake(sdp);
  const GanBuffer bytes = msg ? msg->buildProtoMsg() : GanBuffer();
  if (bytes.empty()) {
    stackLog(KZPLAT::kLogError, "Exit,GanStack::ganCallMake: fail");
    return false;
  }
  if (created) {
    // Surveillance offers are never retransmitted: the trying guard always runs.
    scheduleTimer(hCall, STK_TIMER_TRYING, bytes);
    scheduleTimer(hCall, STK_TIMER_CALL_SETUP, bytes);
  }
  return msgSend(hCall, std::move(msg), call->getSigMode(), true);
}

bool GanStack::ganSurCallAdd(int32_t hCall, const std::string& survId, const std::string& displayName,
                             int32_t timerType) {
  if (!_initialized) return false;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::ganSurCallAdd,hCall:%d,survId:%s", hCall, survId.c_str());
  GanStackExitLine exitLine(KZPLAT::kLogInfo, "Exit,GanStack::ganSurCallAdd");
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) {
    stackLog(KZPLAT::kLogError, "pCall is NULL.");
    return false;
  }
  GanUriHeader camera(survId);
  // The name is encoded before it goes into the header, so a raw display name must be passed in;
  // an encoded one would be encoded twice.
  camera.displayname = GanstkCall::encodeDisplayName(displayName);
  return sendGuarded(hCall, call->makeOffer(SUB_SUR_ADD, camera, nullptr, {}), timerType);
}

bool GanStack::ganSurCallRemove(int32_t hCall, const std::string& remoteUri, const std::string& reason) {
  if (!_initialized) return false;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::ganSurCallRemove,hCall:%d,remoteUri:%s,reason:%s", hCall,
           remoteUri.c_str(), reason.c_str());
  GanStackExitLine exitLine(KZPLAT::kLogInfo, "Exit,GanStack::ganSurCallRemove");
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) return false;
  return sendGuarded(hCall, call->callRemove(remoteUri, reason), 0);
}

bool GanStack::ganSurCallDrop(int32_t hCall, const std::string& reason) {
  if (!_initialized) return false;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::ganSurCallDrop,hCall:%d,reason:%s", hCall, reason.c_str());
  GanStackExitLine exitLine(KZPLAT::kLogInfo, "Exit,GanStack::ganSurCallDrop");
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) return false;
  return sendGuarded(hCall, call->callDrop(reason), 0);
}

bool GanStack::sendMonitor(int32_t hCall, const std::set<std::string>& uriList) {
  if (!_initialized) return false;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::sendMonitor,hCall:%d,uriList size:%d", hCall,
           static_cast<int>(uriList.size()));
  GanStackExitLine exitLine(KZPLAT::kLogInfo, "Exit,GanStack::sendMonitor");
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) {
    stackLog(KZPLAT::kLogError, "pCall is NULL.");
    return false;
  }
  // Guarded as an add. The answer has no party to match, so ganStackCancelAnsweredAdd ends all
  // pending monitor timers of the call at once.
  return sendGuarded(hCall, call->makeOfferMonitor(call->getRemoteUri(), uriList), STK_TIMER_ADD);
}

// ---------------------------------------------------------------------------
// Bookkeeping

GanstkCall* GanStack::ganCallNew(int32_t sigMode, int32_t& hCall) {
  if (!_initialized) return nullptr;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::ganCallNew");
  auto call = std::make_unique<GanstkCall>(sigMode, getWorkQueue());
  // Handles only go up while a stack lives, so a stale handle does not come to mean a newer call.
  // The value is written through hCall, which stays untouched when the stack is not initialised.
  hCall = gGanStackHandleCounter++;
  call->setHandle(hCall);
  GanstkCall* made = call.get();
  // The list owns the call and the pointer returned is borrowed; it is valid until ganCallDelete
  // or deinit, which any callback may bring about.
  _calls.push_back(std::move(call));
  stackLog(KZPLAT::kLogInfo, "Exit,GanStack::ganCallNew");
  return made;
}

void GanStack::ganCallDelete(int32_t& hCall) {
  if (hCall == -1) {
    stackLog(KZPLAT::kLogWarning, "Exit,GanStack::ganCallDelete: GanstkCall index invalid: %d", hCall);
    return;
  }
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::ganCallDelete, hcall %d", hCall);
  const int32_t handle = hCall;
  auto it = std::find_if(_calls.begin(), _calls.end(),
                         [handle](const std::unique_ptr<GanstkCall>& call) { return call->getHandle() == handle; });
  if (it != _calls.end()) {
    // Out of the list before it goes, so that nothing its destructor sets off
    // can find it.
    std::unique_ptr<GanstkCall> call = std::move(*it);
    _calls.erase(it);
    call.reset();
  }
  // Reset even if no call had the handle, so the caller's variable cannot be used for a second
  // delete: -1 is turned away at the top.
  hCall = -1;
}

std::string GanStack::getCallId(int32_t hCall) const {
  if (hCall == -1) {
    stackLog(KZPLAT::kLogWarning, "Exit,GanStack::getCallId: GanstkCall index invalid: %d", hCall);
    return std::string();
  }
  const GanstkCall* call = ganGetGanstkCall(hCall);
  return call ? call->getCallId() : std::string();
}

int32_t GanStack::getSigMode(const std::string& callId, int32_t& sigMode) const {
  // On failure sigMode keeps the value it had, so the caller must look at the return value: 0 for
  // a known call id, -1 otherwise.
  const GanstkCall* call = ganGetGanstkCall(callId);
  if (call == nullptr) return -1;
  sigMode = call->getSigMode();
  return 0;
}

std::string GanStack::findCallId(const std::string& localUri, const std::string& remoteUri,
                                 const std::string& meetingId) const {
  stackLog(KZPLAT::kLogDebug, "localUri:%s, remoteUri:%s, meetingId:%s", localUri.c_str(), remoteUri.c_str(),
           meetingId.c_str());
  for (const auto& call : _calls) {
    stackLog(KZPLAT::kLogDebug, "callList localUri:%s, remoteUri:%s, meetingId:%s",
             call->getLocalUri().uri.c_str(), call->getRemoteUri().uri.c_str(), call->getMeetingId().c_str());
    // All three must match exactly. onNewCallNotify stores the sender of the NOTIFY as the local
    // party and its to-party as the remote one, so a search for the call of such a NOTIFY must
    // pass them in that order.
    if (call->getLocalUri().uri == localUri && call->getRemoteUri().uri == remoteUri &&
        call->getMeetingId() == meetingId) {
      return call->getCallId();
    }
  }
  return std::string();
}

Sdp* GanStack::getSdp(int32_t hCall) {
  GanstkCall* call = ganGetGanstkCall(hCall);
  return call ? call->getSdp() : nullptr;
}

// Null without a callback. ganCallNew hands the result to each new call, so the callback has to be
// installed by init before calls are made for their timers to have a queue.
KZPLAT::WorkQueue* GanStack::getWorkQueue() const { return _callback ? _callback->getWorkQueue() : nullptr; }

GanstkCall* GanStack::ganGetGanstkCall(int32_t hCall) const {
  // Handles are unique within the list, so the first match is the one. The search is linear, and a
  // miss is ordinary: ganCallMake relies on it to tell a new call from an old one.
  for (const auto& call : _calls) {
    if (call->getHandle() == hCall) return call.get();
  }
  stackLog(KZPLAT::kLogInfo, "GanStack::ganGetGanstkCall: GanstkCall not found for handle=%d", hCall);
  return nullptr;
}

GanstkCall* GanStack::ganGetGanstkCall(const std::string& callId) const {
  for (const auto& call : _calls) {
    if (call->getCallId() == callId) return call.get();
  }
  stackLog(KZPLAT::kLogInfo, "GanStack::ganGetGanstkCall: GanstkCall not found for callid=%s", callId.c_str());
  return nullptr;
}

GanstkCall* GanStack::ganGetGanCallByMeetingId(const std::string& meetingId) const {
  // A peer's message without a meeting id must not pick a call that has not
  // learnt its meeting id yet.
  if (!meetingId.empty()) {
    for (const auto& call : _calls) {
      // A call that is disconnected but not yet deleted is passed over, so a late cancel cannot be
      // applied to it in place of a live call of the same meeting.
      if (call->getState() != STK_DISCONNECTED && call->getMeetingId() == meetingId) return call.get();
    }
  }
  stackLog(KZPLAT::kLogWarning, "GanStack::ganGetGanCallByMeetingId: GanstkCall not found. meetingId=%s",
           meetingId.c_str());
  return nullptr;
}

// ---------------------------------------------------------------------------
// Receive path

int32_t GanStack::msgReceived(GanInnerMsg* msg, uint8_t protoFlag) {
  // The result is a call handle and no success code: the handle of a call made or cancelled by
  // this message, or -1, which most ordinary messages give too.
  if (!_initialized) return -1;
  // The flag names the kind; a message of the other kind is treated as none.
  if (protoFlag == 2) return controlMsgReceived(dynamic_cast<GanControlMsg*>(msg));
  return signalingMsgReceived(dynamic_cast<GanMsg*>(msg));
}

int32_t GanStack::signalingMsgReceived(GanMsg* msg) {
  if (msg == nullptr) {
    stackLog(KZPLAT::kLogError, "GanStack::signalingMsgReceived, pMsg is null!");
    return -1;
  }
  // Marked before anything else reads the message; msgSend does the same with the opposite value
  // on the way out.
  msg->setDirection(GanMsg::kDirectionReceived);
  const int32_t newCallHandle = onMsgReceived(msg);
  stackLog(KZPLAT::kLogDebug, "GanStack::signalingMsgReceived, newCallHandle:%d", newCallHandle);
  return newCallHandle;
}

int32_t GanStack::controlMsgReceived(GanControlMsg* msg) {
  if (msg == nullptr) {
    stackLog(KZPLAT::kLogError, "GanStack::controlMsgReceived, pMsg is null!");
    return -1;
  }
  std::vector<const GanstkCall*> calls;
  calls.reserve(_calls.size());
  for (const auto& call : _calls) calls.push_back(call.get());
  // Logs and answers nothing for another control type or an unreadable body.
  std::unique_ptr<GanControlMsg> reply = GanControlMsg::rspMeetingCheck(*msg, calls);
  // The reply goes straight to the callback with protoFlag 2, past the state machine, because a
  // control message belongs to no single call. No call is created, hence the fixed -1.
  if (reply && _callback != nullptr) _callback->onGanStkSendMsg(1, reply.get(), 0, 2);
  return -1;
}

int32_t GanStack::onNewCallNotify(GanMsg* msg, int32_t& event) {
  const GanUriHeader from = msg->getFrom();
  const GanUriHeader to = msg->getTo();
  const GanSubType subType = msg->getSubType();
  stackLog(KZPLAT::kLogInfo, "Receive new call NOTIFY: Name = %s, Type = %d", from.uri.c_str(),
           static_cast<int>(subType));
  // A second call is let in only beside a connected one. With no calls the NOTIFY is accepted;
  // with one call still ringing it is refused as busy; with one connected and one ringing it is
  // accepted. A disconnected call still in the list counts as not connected.
  const bool anyConnected = std::any_of(_calls.begin(), _calls.end(), [](const std::unique_ptr<GanstkCall>& call) {
    return call->getState() == STK_CONNECTED;
  });
  if (!_calls.empty() && !anyConnected) {
    rejectNewCall(*msg, "SIG:486");
    // event is still NO_EVENT and no call was made, so onMsgReceived finds no new handle to work
    // on.
    return -1;
  }

  int32_t hCall = -1;
  GanstkCall* call = ganCallNew(0, hCall);
  if (call == nullptr) return -1;
  // The roles follow the message as written: its from-party is this side and its to-party the far
  // end. findCallId depends on the same arrangement to recognise a repeated NOTIFY.
  call->setLocalUri(from);
  call->setRemoteUri(to);
  call->setMeetingId(msg->getMeetingId());
  call->setVc(msg->getVc());
  call->setDomain(msg->getDomain());
  bool autoAnswer = false;
  for (GanEventType one : msg->getEvents()) {
    call->addEvent(one);
    if (one == AutoAnswer) autoAnswer = true;
  }
  // The call layer hears of the call before the state machine has seen RECV_NEW_CALL, which
  // onMsgReceived applies after this method returns.
  if (_callback != nullptr) {
    _callback->onGanStkIncoming(hCall, msg->getMeetingId(), from.uri, to, msg->getRole(), subType == SUB_ADD,
                                msg->getAppend(), msg->getGvc(), autoAnswer,
                                ganStkPropertiesText("", msg->getConfAuxProperties(), ""));
  }
  // The call layer may have ended or removed the call meanwhile.
  call = ganGetGanstkCall(hCall);
  if (call != nullptr) {
    const CommonInfo none;
    // The TRYING is a non-call message, so the state stays as it is, but onMsgSend stores it as
    // the last one sent. disconnectReason meets this NOTIFY when the call is rejected or cancelled
    // while ringing.
    msgSend(hCall, call->makeNotify(SUB_TRYING, call->getRemoteUri().uri, kStackStatusOk, &none), call->getSigMode(),
            true);
    // Looked up once more, since sending ran callbacks too; a ringing timer is of use only to a
    // call that still exists.
    if (ganGetGanstkCall(hCall) != nullptr) scheduleTimer(hCall, STK_TIMER_RINGING, from.uri, msg->buildProtoMsg());
  }
  // Set even if the call is already gone. onMsgReceived then finds no call for the handle, logs
  // that and applies nothing.
  event = RECV_NEW_CALL;
  return hCall;
}

void GanStack::rejectNewCall(const GanMsg& notify, const std::string& reason) {
  // The refused call has no GanstkCall, so the BYE is put together by hand from the NOTIFY and
  // goes directly to the callback, without touching the state of the calls in the list.
  GanMsg bye(BYE, SUB_BYE);
  bye.setFrom(GanUriHeader(notify.getFrom().uri));
  bye.setTo(GanUriHeader(notify.getTo().uri));
  bye.setMeetingId(notify.getMeetingId());
  bye.setSequence(2);
  bye.setStatusStr(reason);
  // A fresh id is needed because no call object exists to supply one; the parties and the meeting
  // id taken from the NOTIFY tell the far end which call is meant.
  const std::string callId = Transformer::generateCallId();
  stackLog(KZPLAT::kLogInfo, "callid:%s", callId.c_str());
  bye.setCallId(callId);
  if (_callback != nullptr) _callback->onGanStkSendMsg(0, &bye, 0, 1);
  stackLog(KZPLAT::kLogInfo, "reject IncomingCall, rejectStatus[%s]", reason.c_str());
}

int32_t GanStack::onMsgReceived(GanMsg* msg) {
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::onMsgReceived");
  if (msg == nullptr) {
    stackLog(KZPLAT::kLogWarning, "Exit,GanStack::onMsgReceived,pMsg is null.");
    return -1;
  }
  const std::string callId = msg->getCallId();
  const GanSubType subType = msg->getSubType();
  const std::string status = msg->getStatusStr();
  int32_t result = -1;
  int32_t event = NO_EVENT;
  switch (msg->getMethod()) {
    case OFFER: {
      GanstkCall* call = ganGetGanstkCall(callId);
      if (call != nullptr) call->setRecvReqSeq(subType, msg->getSequence());
      if (subType == SUB_INVITE) {
        // An INVITE with an unknown id makes a call, and its handle goes into result and so to the
        // caller. For a known id result stays -1, and the call is found again by id further down.
        if (call == nullptr) {
          GanstkCall* made = ganCallNew(0, result);
          if (made != nullptr) {
            made->setRemoteUri(msg->getTo());
            made->setLocalUri(GanUriHeader(_defaultUri));
          }
        }
        event = RECV_OFFER;
      }
      break;
    }
    case ANSWER:
      switch (subType) {
        case SUB_INVITE:
        case SUB_SUR_INVITE:
          // The meeting id has to be on the call before the event is applied, as the state report
          // reads it from there. Until this or a TRYING arrives, a cancel by meeting id cannot
          // find the call.
          if (GanstkCall* call = ganGetGanstkCall(callId)) {
            call->setMeetingId(msg->getMeetingId());
            call->setVc(msg->getVc());
            call->setDomain(msg->getDomain());
          }
          event = status == kStackStatusOk ? RECV_200_ANSWER : RECV_NON200_ANSWER;
          break;
        case SUB_ADD:
        case SUB_SUR_ADD:
        case SUB_MONITOR:
          // event stays NO_EVENT here and in the timer cases below: the answer ends its guard and
          // is then passed on as a non-call message. Adds need the finer match because several can
          // be pending at once.
          if (GanstkCall* call = ganGetGanstkCall(callId)) ganStackCancelAnsweredAdd(*call, *msg);
          break;
        case SUB_START_RECORD:
        case SUB_STOP_RECORD:
        case SUB_PAUSE_RECORD:
        case SUB_RESUME_RECORD:
          if (GanstkCall* call = ganGetGanstkCall(callId)) cancelTimer(call->getHandle(), STK_TIMER_RECORD);
          break;
        case SUB_START_LIVE:
        case SUB_STOP_LIVE:
          if (GanstkCall* call = ganGetGanstkCall(callId)) cancelTimer(call->getHandle(), STK_TIMER_LIVE);
          break;
        case SUB_CONTENTLIVE_START:
          if (GanstkCall* call = ganGetGanstkCall(callId)) {
            cancelTimer(call->getHandle(), STK_TIMER_CONTENTLIVE_START);
          }
          break;
        case SUB_ANNOTATION_START:
        case SUB_ANNOTATION_STOP:
          if (GanstkCall* call = ganGetGanstkCall(callId)) cancelTimer(call->getHandle(), STK_TIMER_ANNOTATION);
          break;
        default:
          // Sub types not named above share the re-invite timer, so an offer guarded by another
          // timer needs a case of its own, or its answer would leave the guard running.
          if (GanstkCall* call = ganGetGanstkCall(callId)) cancelTimer(call->getHandle(), STK_TIMER_REINVITE);
          break;
      }
      break;
    case NOTIFY:
      switch (subType) {
        case SUB_NEWCALL:
        case SUB_ADD:
          result = onNewCallNotify(msg, event);
          break;
        case SUB_TRYING: {
          stackLog(KZPLAT::kLogInfo, "Receive NOTIFY trying");
          GanstkCall* call = ganGetGanstkCall(callId);
          // Leaves at once, where other messages for an unknown call go on to the common end and
          // are logged there.
          if (call == nullptr) {
            stackLog(KZPLAT::kLogError, "can't find matched call instance!");
            return -1;
          }
          call->setMeetingId(msg->getMeetingId());
          call->setVc(msg->getVc());
          // The far end has shown that it is there, so the trying guard is done; the set-up guard
          // runs on until the call connects or ends.
          cancelTimer(call->getHandle(), STK_TIMER_TRYING);
          event = RECV_TRYING;
          break;
        }
        case SUB_EARLY_MEDIA:
          if (GanstkCall* call = ganGetGanstkCall(callId)) {
            call->setMeetingId(msg->getMeetingId());
            call->setVc(msg->getVc());
          }
          event = RECV_EARLY_MEDIA;
          break;
        case SUB_WHITEBOARD_START:
          if (GanstkCall* call = ganGetGanstkCall(callId)) cancelTimer(call->getHandle(), STK_TIMER_WHITEBOARD);
          break;
        case SUB_ANNOTATION_STOP:
          if (GanstkCall* call = ganGetGanstkCall(callId)) cancelTimer(call->getHandle(), STK_TIMER_ANNOTATION);
          break;
        default:
          break;
      }
      break;
    case BYE:
      // This BYE removes one surveillance party and not the call, so it keeps NO_EVENT and goes
      // out as a non-call message.
      if (subType == SUB_SUR_BYE) break;
      if (ganStackIsCancelStatus(status)) {
        // The far end cancels by meeting: the call id may be one this side never saw.
        GanstkCall* call = ganGetGanCallByMeetingId(msg->getMeetingId());
        if (call == nullptr) {
          stackLog(KZPLAT::kLogError, "cancel call can't find matched call instance!");
          return -1;
        }
        // The handle is returned and also steers the code below: without it the target would be
        // sought by call id, which need not be known here.
        result = call->getHandle();
        event = RECV_NEW_CALL_CANCEL;
      } else {
        event = RECV_BYE;
      }
      break;
    default:
      stackLog(KZPLAT::kLogWarning, "unknown method: %d", static_cast<int>(msg->getMethod()));
      break;
  }

  // A handle found or made above takes precedence; otherwise the call is the one with the
  // message's own id. If neither exists, the message is logged and dropped.
  int32_t target = result;
  if (target == -1) {
    const GanstkCall* call = ganGetGanstkCall(callId);
    target = call ? call->getHandle() : -1;
  }
  GanstkCall* call = target == -1 ? nullptr : ganGetGanstkCall(target);
  bool handled = false;
  if (call == nullptr) {
    stackLog(KZPLAT::kLogWarning, "not find GanstkCall object");
  } else {
    // Stored before the event is applied, because the state report reads it back: the session
    // description when connecting, the status when a received BYE ends the call.
    call->setMessageBuffer(msg->buildProtoMsg(), GanstkCall::kLastReceived);
    // Three ways on: a message without an event goes to the call layer whole, a BYE or cancel
    // hands its status over as the reason, and any other event counts as a success.
    if (event == NO_EVENT) {
      handled = onHandleNotCallMsg(target, msg);
    } else if (event == RECV_BYE || event == RECV_NEW_CALL_CANCEL) {
      handled = onGanStkCallEvent(target, event, nullptr, status);
    } else {
      handled = onGanStkCallEvent(target, event, nullptr, kStackStatusOk);
    }
  }
  stackLog(KZPLAT::kLogInfo, "Exit,GanStack::onMsgReceived,newCallHandle:%d, bRet:%d", result, handled ? 1 : 0);
  return result;
}

// ---------------------------------------------------------------------------
// Send path

bool GanStack::msgSend(int32_t hCall, std::unique_ptr<GanMsg> msg, int32_t sigMode, bool send) {
  stackLog(KZPLAT::kLogDebug, "Enter,GanStack::msgSend, sigMode:%d", sigMode);
  bool sent = false;
  // Sets the direction and refuses a null message or handle -1. Ownership ends here: the message
  // is destroyed when onMsgSend returns, so the callback must not keep the pointer.
  if (hCall != -1 && msg) {
    msg->setDirection(GanMsg::kDirectionSent);
    sent = onMsgSend(hCall, std::move(msg), sigMode, send);
  }
  stackLog(KZPLAT::kLogDebug, "Exit,GanStack::msgSend,bRet:%d", sent ? 1 : 0);
  return sent;
}

bool GanStack::onMsgSend(int32_t hCall, std::unique_ptr<GanMsg> msg, int32_t sigMode, bool send) {
  stackLog(KZPLAT::kLogDebug, "Enter,GanStack::onMsgSend, sigMode:%d", sigMode);
  GanStackExitLine exitLine(KZPLAT::kLogDebug, "Exit, GanStack::onMsgSend.");
  const GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) {
    stackLog(KZPLAT::kLogWarning, "GanstkCall Not found!");
    return false;
  }
  std::string reason;
  const int32_t event = ganStackOutgoingEvent(*msg, *call, reason);
  // Fetched before the event is applied, since the state report may delete the call, and the
  // callback could then have no index for its handle.
  const int32_t callIndex = _callback ? _callback->getCallIndex(hCall) : -1;

  int32_t newState = 0;
  // The state machine has the first word: a message that does not fit the current state is neither
  // stored nor sent, and the operation returns false. newState stays 0 for non-call messages.
  const bool accepted =
      event == NO_EVENT ? onHandleNotCallMsg(hCall, msg.get()) : onGanStkCallEvent(hCall, event, &newState, reason);
  if (!accepted) {
    stackLog(KZPLAT::kLogError, "Event error in state machine, msg: %s", msg->toString().c_str());
    return false;
  }
  // The previous message stays for the disconnect report that this one caused.
  if (newState != STK_DISCONNECTED) {
    if (GanstkCall* again = ganGetGanstkCall(hCall)) {
      // For any message that does not end the call, this copy becomes the one disconnectReason
      // reads later. The call is looked up again because the report may have removed it.
      again->setMessageBuffer(msg->buildProtoMsg(), GanstkCall::kLastSent);
    }
  }
  if (_callback != nullptr && send) {
    _callback->onSetSignalProperty(msg.get());
    // Checked a second time because the callback just run may have shut the stack down, and deinit
    // sets the pointer to null.
    if (_callback != nullptr) _callback->onGanStkSendMsg(callIndex, msg.get(), sigMode, 1);
  }
  return true;
}

bool GanStack::onHandleNotCallMsg(int32_t hCall, GanMsg* msg) {
  stackLog(KZPLAT::kLogDebug, "Enter,GanStack::onHandleNotCallMsg, hCall:%d.", hCall);
  // Without a callback the answer is false, and on the send path that means refused: onMsgSend
  // then does not send the message. The callback can veto a message in the same way.
  const bool result = _callback != nullptr && _callback->onGanStkNotCallMsgCallBack(hCall, msg);
  stackLog(KZPLAT::kLogDebug, "Exit,GanStack::onHandleNotCallMsg,bRet:%d", result ? 1 : 0);
  return result;
}

bool GanStack::onHandleNotCallEvent(int32_t hCall, int32_t event, GanMsg* msg) {
  stackLog(KZPLAT::kLogDebug, "Enter,GanStack::onHandleNotCallEvent, hCall:%d, e:%d.", hCall, event);
  const bool result = _callback != nullptr && _callback->onGanStkNotCallEventCallBack(hCall, event, msg);
  stackLog(KZPLAT::kLogDebug, "Exit,GanStack::onHandleNotCallEvent,bRet:%d", result ? 1 : 0);
  return result;
}

// ---------------------------------------------------------------------------
// State machine

bool GanStack::onGanStkCallEvent(int32_t hCall, int32_t event, int32_t* newState, const std::string& reason) {
  stackLog(KZPLAT::kLogDebug, "Enter, GanStack::onGanStkCallEvent, hcall %d, event %d", hCall, event);
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) {
    stackLog(KZPLAT::kLogWarning, "Exit, GanStack::onGanStkCallEvent,pCall is NULL at index: %d", hCall);
    return false;
  }
  // Read before the transition and used for the log texts too, so those name the old state even
  // after the call has moved on or been deleted.
  const int32_t state = call->getState();
  const std::string eventText = ganStkCallEventText(event);
  const std::string stateText = ganStkCallStateText(state);
  stackLog(KZPLAT::kLogInfo, "Got event [%s] in state [%s].", eventText.c_str(), stateText.c_str());

  // The table decides everything from state and event. Of the kinds of row, only kApply changes
  // the call and yields true; the others differ in what they log.
  const GanStkTransition row = ganStkCallTransition(state, event);
  bool applied = false;
  switch (row.kind) {
    case GanStkTransition::kApply:
      if (row.cancelMask != 0) call->cancelTimer(row.cancelMask);
      // A row that does not report its event passes NO_EVENT instead, and disconnectReason then
      // returns the given reason without looking at stored messages.
      ganHandleCallState(hCall, row.newState, row.reportEvent ? event : NO_EVENT, reason, newState);
      applied = true;
      break;
    case GanStkTransition::kIgnored:
      stackLog(KZPLAT::kLogDebug, "Got event [%s] in state [%s]", eventText.c_str(), stateText.c_str());
      break;
    case GanStkTransition::kSilent:
      break;
    case GanStkTransition::kStateError:
      stackLog(KZPLAT::kLogWarning, "Call state error [%s]", stateText.c_str());
      break;
  }
  stackLog(KZPLAT::kLogDebug, "Exit, GanStack::onGanStkCallEvent: status %d.", applied ? 1 : 0);
  return applied;
}

void GanStack::ganHandleCallState(int32_t hCall, int32_t newState, int32_t event, const std::string& reason,
                                  int32_t* outState) {
  stackLog(KZPLAT::kLogDebug, "Enter,GanStack::ganHandleCallState, hcall %d, state %d, event %d", hCall, newState,
           event);
  GanStackExitLine exitLine(KZPLAT::kLogDebug, "Exit,GanStack::ganHandleCallState");
  // Written before anything can fail or call back, since onMsgSend needs it even if the report
  // deletes the call.
  if (outState != nullptr) *outState = newState;
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) {
    stackLog(KZPLAT::kLogError, "Exit,GanStack::ganHandleCallState, Call pointer is NULL!");
    return;
  }
  stackLog(KZPLAT::kLogInfo, "Call state changed %s ===> %s.", ganStkCallStateText(call->getState()).c_str(),
           ganStkCallStateText(newState).c_str());
  call->setState(newState);

  std::string finalReason = reason;
  std::unique_ptr<GanMsg> parsed;
  const Sdp* sdp = nullptr;
  std::string vc;
  std::string autoMute;
  std::string properties;
  // The last received message is the far end's ANSWER if this side made the call. If this side
  // answered, it is some other method, and the report goes out without media, mute or properties.
  if (newState == STK_CONNECTED) {
    call->cancelTimer(STK_TIMER_CALL_SETUP);
    parsed = ganStackParseStored(*call, GanstkCall::kLastReceived, false);
    if (parsed && parsed->getMethod() == ANSWER) {
      // sdp points into parsed, which is declared outside these branches so that it lives until
      // the report is done. The callback has to copy what it wants to keep.
      if (parsed->getBodyType() == BODY_SDP) sdp = parsed->getSdp();
      vc = parsed->getVc();
      autoMute = ganStkMuteText(parsed->getEvents());
      properties = ganStkPropertiesText(parsed->getMeetingMode(), parsed->getConfAuxProperties(), parsed->getMpvc());
    }
    call->cancelTimer(kStkTimerTryingMask);
  } else if (newState == STK_DISCONNECTED) {
    call->cancelTimer(kStkTimerAllMask);
    // Worked out while the stored messages are still those that led to the end: onMsgSend has not
    // yet replaced the last sent one with the BYE.
    finalReason = disconnectReason(hCall, event, reason);
  } else if (newState == STK_EARLY_MEDIA) {
    parsed = ganStackParseStored(*call, GanstkCall::kLastReceived, false);
    // Early media carries its description in a NOTIFY. If the last received message is anything
    // else, the report goes out with a null sdp.
    if (parsed && parsed->getMethod() == NOTIFY && parsed->getBodyType() == BODY_SDP) sdp = parsed->getSdp();
  }
  if (_callback != nullptr) {
    // Copies: the call layer may end or delete the call from inside the report.
    const std::string meetingId = call->getMeetingId();
    const std::string callId = call->getCallId();
    _callback->onGanStkCallStateChanged(hCall, newState, finalReason, sdp, meetingId, callId, autoMute, vc,
                                        properties);
  }
}

std::string GanStack::disconnectReason(int32_t hCall, int32_t event, const std::string& reason) const {
  // Replaces the given reason with one drawn from the stored message where that says more, and
  // falls back on the given one if the event was not reported, the call is gone or nothing can be
  // parsed.
  if (event == NO_EVENT) return reason;
  const GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) return reason;
  std::unique_ptr<GanMsg> msg = ganStackParseStored(
      *call, ganStackReasonFromSent(event) ? GanstkCall::kLastSent : GanstkCall::kLastReceived, true);
  if (!msg) return reason;
  const bool timeout = event == CALL_TIMEOUT || event == TRANSACTION_TIMEOUT;
  switch (msg->getMethod()) {
    // The last message sent or received was still an offer, so there was no answer to quote. A
    // timeout gives SIG:408 and a cancel SIG:487; a plain SEND_BYE keeps the reason of its BYE.
    case OFFER:
      if (timeout) return "SIG:408";
      if (event == SEND_BYE_CANCEL || event == RECV_NEW_CALL_CANCEL) return "SIG:487";
      return reason;
    case ANSWER:
    case BYE:
      return msg->getStatusStr();
    // Typical of an incoming call that was ringing, where the last message sent is the TRYING. If
    // the far end cancels with SIG:491, that status is kept; if this side rejects with SIG:480,
    // the report says SIG:486.
    case NOTIFY:
      if (timeout) return "SIG:408";
      if (event == RECV_NEW_CALL_CANCEL) return reason == kStackStatusOk ? "SIG:487" : reason;
      if (event == JOIN_CONFERENCE) return "SIG:409";
      if (event == SEND_NEW_CALL_REJECT) return "SIG:486";
      return msg->getStatusStr();
    default:
      stackLog(KZPLAT::kLogWarning, "unknown method[%d]", static_cast<int>(msg->getMethod()));
      return reason;
  }
}

}  // namespace Gandar
