/*
 * Drives one conference call between the signalling stack, the media chains and the call manager.
 * dialCall derives the media status from the call mode, allocates ports, builds the local SDP and
 * hands the offer to the stack. State changes then enter through onCallStateUpdated, which
 * negotiates caps, runs or closes the chains and passes the state on. endCall merely asks the
 * stack to drop the call; chains and local data are released when the disconnected state arrives.
 * Live, whiteboard, annotation, record, content and monitor requests are forwarded to the stack or
 * to a helper manager.
 */
#include "gandar/source/GanCall.h"

#include <utility>

#include "gandar/source/CapHelper.h"
#include "gandar/source/CapabilityManager.h"
#include "gandar/source/ConfigManager.h"
#include "gandar/source/Conference.h"
#include "gandar/source/GanCallManager.h"
#include "gandar/source/GanCallParams.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/IUICallBack.h"
#include "gandar/source/ScopedTrace.h"
#include "gandar/source/Sdp.h"
#include "gandar/source/SdpInfo.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kCallTag = "GD";

// Stack timer types of the requests a conference call sends itself.
const int32_t liveOfferTimerType = 4096;
const int32_t whiteboardTimerType = 1024;

// The entry line and exit trace of a call operation.
class CallEntry {
 public:
  CallEntry(const char* fn, int32_t callIndex) : _trace(fn, 3) {
    KZPLAT::log(kCallTag, KZPLAT::kLogDebug, "Enter, %s, callIndex:%d", fn, callIndex);
  }

 private:
  // Lasts as long as the entry object, so callers keep the entry in a named local; a temporary
  // would end the trace before the operation had run.
  ScopedTrace _trace;
};

// Yields null when there is no controller, so callers test the result before using it.
GanCallManager* currentCallManager() {
  GanController* controller = GanController::currentInstance();
  return controller != nullptr ? controller->getCallManager() : nullptr;
}

}  // namespace

// Reaches the peer through the owning call's stack and handle, and does nothing when the call or
// its stack is null. The uri and live id are the live object's own copies, set when it was
// created.
void CallLive::start() {
  if (call != nullptr && call->getStack() != nullptr) {
    call->getStack()->sendOffer(call->getStackCallHandle(), SUB_START_LIVE, remoteUri, liveOfferTimerType, liveId);
  }
}

void CallLive::stop() {
  if (call != nullptr && call->getStack() != nullptr) {
    call->getStack()->sendOffer(call->getStackCallHandle(), SUB_STOP_LIVE, remoteUri, liveOfferTimerType, liveId);
  }
}

// The parameters share names with members, hence the explicit this. The handle starts at -1 and
// the state at idle; the call index and local uri given here can be replaced by dialCall.
GanCall::GanCall(int32_t callIndex, const std::string& localAddress, GanStack* stack, int32_t direction,
                 const std::string& localUri, const std::string& number, const std::string& remoteUri) {
  _callIndex = callIndex;
  this->localAddress = localAddress;
  this->stack = stack;
  this->direction = direction;
  this->localUri = localUri;
  localNumber = number;
  this->remoteUri = remoteUri;
  stackCallHandle = -1;
  callState = CALL_STATE_IDLE;
  startTimeMs = static_cast<int64_t>(KZPLAT::currentWallTimeMs());
}

GanCall::~GanCall() {
  endTimeMs = static_cast<int64_t>(KZPLAT::currentWallTimeMs());
  live.reset();
}

// Stops recordings and annotation first, while the call still exists on the stack, and drops the
// call last. callState is not touched here; it changes when the stack reports back through
// onCallStateUpdated.
void GanCall::endCall(std::string reason) {
  const char* const fn = "Gandar::GanCall::endCall";
  KZPLAT::log(kCallTag, KZPLAT::kLogDebug, "Enter, %s, reason:%s", fn, reason.c_str());
  ScopedTrace trace(fn, 3);
  if (recordManager.hasRecording()) recordManager.stopAllRecordings();
  const int32_t annotationState = annotationManager.getState();
  // States 0 and 3 need no stop request, so one is sent in the other states alone.
  if (annotationState != 0 && annotationState != 3) annotationManager.sendAnnotationStop();
  // A plain hang-up is made specific to the stage the call is in: STATE:200 while incoming is sent
  // as SIG:486, and in early media as SIG:487. A connected call keeps STATE:200, and a caller's
  // more specific reason, such as SIG:499, passes through unchanged.
  if (reason == "STATE:200") {
    if (callState == CALL_STATE_INCOMING) reason = "SIG:486";
    if (callState == CALL_STATE_EARLY_MEDIA) reason = "SIG:487";
  }
  if (stack != nullptr) stack->ganCallDrop(stackCallHandle, std::move(reason));
}

// Does the media work for the new state first, then records the state, adjusts the reason and
// notifies the call manager. During the switch callState therefore still holds the state being
// left, and the steps there rely on that.
bool GanCall::onCallStateUpdated(int32_t state, const Sdp* remoteSdp, std::string reason, const std::string& meetingId,
                                 const std::string& remoteUri, const std::string& automute, const std::string& text,
                                 const std::string& commonStr) {
  const char* const fn = "Gandar::GanCall::onCallStateUpdated";
  KZPLAT::log(kCallTag, KZPLAT::kLogInfo, "Enter, %s, state:%d, reason:%s, meeting-id:%s remoteUri:%s commonStr:%s",
              fn, state, reason.c_str(), meetingId.c_str(), remoteUri.c_str(), commonStr.c_str());
  ScopedTrace trace(fn, 2);
  switch (state) {
    case CALL_STATE_OFFERING:
      // The timer runs from offering until the call connects or disconnects; leaving it armed
      // after an answer would let the timeout callback fire on a live call.
      scheduleTimer(kTimerResponse, kResponseTimeoutMs, &GanBasicCall::timeoutCallBack);
      break;
    case CALL_STATE_CONNECTED:
      cancelTimer(kTimerResponse);
      setMeetingId(meetingId);
      // Kept for noMediaFlowProcess, where a non-empty value stops the call from being ended for
      // lack of media alone.
      this->automute = automute;
      // callState is still the old state here. A call coming from early media has already
      // negotiated caps and run its chains, so it needs just the pending mode; one that skipped
      // early media must do the whole set-up from the SDP.
      if (callState == CALL_STATE_EARLY_MEDIA) {
        mediaConnected();
      } else {
        allConnected(remoteSdp);
      }
      break;
    case CALL_STATE_DISCONNECTED: {
      cancelTimer(-1);
      closeAllProcChains();
      clearLocalData();
      // The code below still uses this object and passes it to onCallStateChanged, so
      // postDestroyCall must not delete the call before this method has finished.
      if (GanCallManager* manager = currentCallManager()) manager->postDestroyCall(stackCallHandle, _callIndex);
      break;
    }
    case CALL_STATE_EARLY_MEDIA: {
      setMeetingId(meetingId);
      setRemoteCaps(remoteSdp);
      setRemoteNetworkInfo(remoteSdp);
      // The remote caps have to be stored before negotiation, and the chains are run after it.
      // This is the same sequence as in allConnected, done early so that media can flow before the
      // answer.
      negotiatedCaps = negotiateCaps();
      runTxProcChains(false, false);
      runRxProcChains(false, false);
      GanController* controller = GanController::currentInstance();
      // Audio receive is started explicitly at this stage so that the peer's early audio can be
      // heard; an inactive call leaves it stopped.
      if (mediaCallMode != CALL_MODE_INACTIVE && controller != nullptr) controller->procChainStart(_callIndex, PROC_ARX);
      break;
    }
    default:
      if (state > CALL_STATE_EARLY_MEDIA) KZPLAT::log(kCallTag, KZPLAT::kLogWarning, "%s, state:%d is not valid", fn, state);
      break;
  }
  KZPLAT::log(kCallTag, KZPLAT::kLogInfo, "%s, preState:%d TO state:%d", fn, callState, state);
  // Must be saved before callState is overwritten, because the reason check further down depends
  // on the state the call came from.
  previousCallState = callState;
  callState = state;
  if (state == CALL_STATE_INCOMING) {
    KZPLAT::log(kCallTag, KZPLAT::kLogDebug, "%s, don't notify call state to ui: state:%d", fn, state);
    return true;
  }
  // An endReason other than STATE:200 replaces the reported reason with SIG:408. The order of the
  // two checks matters: for a call that was incoming, that SIG:408 is then turned into STATE:200,
  // while for an outgoing call it reaches the manager as SIG:408.
  if (endReason != "STATE:200") {
    KZPLAT::log(kCallTag, KZPLAT::kLogInfo, "%s, update disconnection reason by application logic, reason:%s", fn,
                endReason.c_str());
    reason = "SIG:408";
  }
  // An incoming call refused or timed out before it was answered ends
  // normally.
  if (previousCallState == CALL_STATE_INCOMING && (reason == "SIG:486" || reason == "SIG:408")) {
    reason = "STATE:200";
  }
  if (GanCallManager* manager = currentCallManager()) {
    // The stored meeting id is passed, not the argument, so states that do not set it still report
    // the last known one. The remote uri argument serves as a fallback when the call has none of
    // its own.
    manager->onCallStateChanged(this, static_cast<CallState>(state), reason, this->meetingId, reportText, localUri,
                                this->remoteUri.empty() ? remoteUri : this->remoteUri, automute, text, commonStr);
  }
  KZPLAT::log(kCallTag, KZPLAT::kLogInfo, "%s, call state: %s", fn,
              Transformer::getStr(static_cast<CallState>(state)).c_str());
  return true;
}

// Sets up media for a call that connects without passing through early media. The pending mode
// comes last because it changes the mute state of chains, which have to be in place by then. A
// null SDP leaves the caps and chains as they are.
void GanCall::allConnected(const Sdp* remoteSdp) {
  const char* const fn = "Gandar::GanCall::allConnected";
  CallEntry entry(fn, _callIndex);
  if (remoteSdp == nullptr) {
    KZPLAT::log(kCallTag, KZPLAT::kLogInfo, "%s, sdp is empty, only notify with CONNECTED state", fn);
    return;
  }
  setRemoteCaps(remoteSdp);
  setRemoteNetworkInfo(remoteSdp);
  negotiatedCaps = negotiateCaps();
  runTxProcChains(false, false);
  runRxProcChains(false, false);
  applyPendingCallMode();
}

void GanCall::mediaConnected() {
  CallEntry entry("Gandar::GanCall::mediaConnected", _callIndex);
  applyPendingCallMode();
}

// Runs at most once per cached request, since the flag is cleared afterwards. For a call dialled
// as audio video with audio only pending, updateMediaStatus finds PROC_PVTX and PROC_PVRX
// differing, so muteMedias notifies the peer and mutes those two chains.
void GanCall::applyPendingCallMode() {
  if (!hasPendingCallMode) return;
  updateMediaStatus(pendingCallMode, false, false);
  hasPendingCallMode = false;
}

void GanCall::callModeChange(int32_t mode, bool audioMute, bool videoMute) {
  const char* const fn = "Gandar::GanCall::callModeChange";
  CallEntry entry(fn, _callIndex);
  if (callState == CALL_STATE_CONNECTED) {
    updateMediaStatus(mode, audioMute, videoMute);
    return;
  }
  // Applied, without the mute flags, once the call is connected; a later
  // request replaces this one. A request for the mode the call already has
  // leaves nothing to apply: the host's last word is to keep it.
  KZPLAT::log(kCallTag, KZPLAT::kLogInfo,
              "%s, cache this request, it won't be executed until call connected. cur state: %d", fn, callState);
  // Example: a call dialled as audio video gets a request for audio only, which sets the flag. If
  // audio video is then requested before the call connects, the flag is cleared and the earlier
  // request is dropped.
  hasPendingCallMode = mode != callMode;
  pendingCallMode = mode;
}

// A failed reconnection ends the call with SIG:499. A successful one takes the new remote SDP,
// negotiates again and reruns the chains, passing true where the first set-up passes false and
// handing on the media reset flag.
void GanCall::reportReconnState(bool isSucc, bool isResetMedia, const Sdp* remoteSdp) {
  const char* const fn = "Gandar::GanCall::reportReconnState";
  KZPLAT::log(kCallTag, KZPLAT::kLogDebug, "Enter, %s, isSucc:%d, isResetMedia:%d", fn, isSucc ? 1 : 0,
              isResetMedia ? 1 : 0);
  ScopedTrace trace(fn, 3);
  if (!isSucc) {
    endCall("SIG:499");
    return;
  }
  if (remoteSdp == nullptr) return;
  setRemoteCaps(remoteSdp);
  setRemoteNetworkInfo(remoteSdp);
  // Null means the call never completed a first negotiation, so there are no results to renew; the
  // remote caps stored above stay available for when that happens.
  if (negotiatedCaps == nullptr) return;
  negotiatedCaps = negotiateCaps();
  runTxProcChains(true, isResetMedia);
  runRxProcChains(true, isResetMedia);
}

// The controller is asked to close each chain by call index and chain id. The list is emptied even
// when there is no controller, so no entry outlives the call's media.
void GanCall::closeAllProcChains() {
  CallEntry entry("Gandar::GanCall::closeAllProcChains", _callIndex);
  GanController* controller = GanController::currentInstance();
  for (ProcChainEntry& chain : procChains) {
    chain.params.reset();
    if (controller != nullptr) controller->procChainClose(_callIndex, static_cast<uint32_t>(chain.procChainId));
  }
  procChains.clear();
}

// Returns the stack's call id, or an empty string when port allocation fails, there is no stack,
// or the stack refuses the offer. Empty uris in the parameters keep the values given to the
// constructor.
std::string GanCall::dialCall(MakeCallParams params, const std::string* mediaAddress) {
  const char* const fn = "Gandar::GanCall::dialCall";
  _callIndex = params.callIndex;
  callMode = mediaCallMode = previousCallMode = params.callMode;
  if (!params.localUri.empty()) localUri = params.localUri;
  append = params.append;
  associatedEntity = params.associatedEntity;
  groupCall = params.groupCall;
  if (!params.calleeUri.empty()) remoteUri = params.calleeUri;
  // The live id travels with the offer itself, so start is not called here. Creating the object
  // still matters: liveStop needs it, and liveStart refuses a second live while it exists.
  if (!params.liveId.empty()) {
    live = std::make_unique<CallLive>();
    live->call = this;
    live->remoteUri = params.calleeUri;
    live->liveId = params.liveId;
  }
  KZPLAT::log(kCallTag, KZPLAT::kLogInfo, "Enter, %s, strUri:%s,callMode:%d,resTO:%d,strLocalUri:%s", fn,
              remoteUri.c_str(), callMode, kResponseTimeoutMs, localUri.c_str());
  ScopedTrace trace(fn, 2);
  // Must precede makeMediaListFromCaps, which reads mediaStatus. For observer mode the row mutes
  // PROC_ATX, PROC_PVTX, PROC_CATX and PROC_CVTX. A mode outside 0 to 8 is logged and leaves the
  // status unchanged.
  initMediaStatus(callMode);
  GanController* controller = GanController::currentInstance();
  CapabilityManager* capabilities = controller != nullptr ? controller->getCapabilityManager() : nullptr;
  if (capabilities != nullptr) {
    localCaps = capabilities->getFullLocalCaps();
    localMedias = capabilities->makeMediaListFromCaps(localCaps, mediaStatus);
  }
  const bool hasMediaAddress = mediaAddress != nullptr && !mediaAddress->empty();
  // A media address from the caller wins for port allocation and is also written as the SDP
  // connection further down. Without one, the local address is used for the ports and the
  // connection field is left alone.
  const std::string address = hasMediaAddress ? *mediaAddress : localAddress;
  if (!allocateLocalPorts(address, localCaps, localMedias)) {
    KZPLAT::log(kCallTag, KZPLAT::kLogError, "%s, allocate port failure", fn);
    return std::string();
  }
  localSdp = std::make_unique<SdpInfo>();
  localSdp->version = ConfigManager::getEngineVersion();
  localSdp->cryptoType = CapHelper::cryptoSuiteFromName(ConfigManager::getCryptoSuite());
  if (!ConfigManager::getSdpAppend().empty()) localSdp->append = ConfigManager::getSdpAppend();
  if (hasMediaAddress) localSdp->connection = *mediaAddress;
  localSdp->medias = localMedias;
  monitorMode = params.monitorMode;
  for (const CallChannel& channel : params.channelList) localSdp->channels[channel.id] = channel.name;
  if (stack == nullptr) return std::string();
  const bool placed = stack->ganCallMake(stackCallHandle, params.localDisplayName, params.localUri, localNumber,
                                         remoteUri, params.calleeNumber, params.password, params.calleeUriAlias,
                                         *localSdp, params.append, params.liveId, params.associatedEntity,
                                         params.hideId, !params.groupCall.empty(), params.callMode,
                                         params.monitorMode, params.scheduledEventId);
  if (!placed) {
    KZPLAT::log(kCallTag, KZPLAT::kLogError, "%s, ret:%d", fn, 0);
    stack->ganCallDrop(stackCallHandle, "STATE:200");
    // A refused offer placed nothing: an id here would make the conference
    // layer report a call that was dropped at once as dialled.
    return std::string();
  }
  return stack->getCallId(stackCallHandle);
}

int32_t GanCall::updateRoster(const std::map<std::string, std::string>& users) {
  // The count is updated before the roster is replaced, so its log line shows the old and new
  // sizes. noMediaFlowProcess reads the count, while hasDeskUser searches the roster itself.
  checkUserCount(static_cast<int32_t>(users.size()));
  roster = users;
  return 0;
}

void GanCall::checkUserCount(int32_t count) {
  KZPLAT::log(kCallTag, KZPLAT::kLogInfo, "Enter, %s, Roster user count from %d to %d",
              "Gandar::GanCall::checkUserCount", rosterUserCount, count);
  rosterUserCount = count;
}

// Compares the value of each roster entry, not its key, and needs an exact match of case.
bool GanCall::hasDeskUser() const {
  for (const auto& user : roster) {
    if (user.second == "DESK") return true;
  }
  return false;
}

// Accepts every message and leaves the output argument as the caller set it.
bool GanCall::canExecuteMsg(GanMsg*, int32_t&) { return true; }

void GanCall::accept(GanCall* otherCall) { conference->accept(otherCall); }

void GanCall::addOtherCallee(const std::string& ae, const std::map<std::string, std::vector<std::string>>& callees,
                             std::string callType) {
  conference->addOtherCallee(ae, callees, std::move(callType));
}

void GanCall::cancelAddCallee(const std::vector<std::string>& callees) { conference->cancelAddingGanCallee(callees); }

// One live per call: an existing one, including one created by dialCall, has to be stopped before
// another can start. An empty id is refused before anything is created.
void GanCall::liveStart(const std::string& liveId) {
  const char* const fn = "Gandar::GanCall::liveStart";
  CallEntry entry(fn, _callIndex);
  if (live != nullptr) {
    KZPLAT::log(kCallTag, KZPLAT::kLogError, "%s, Live already exist!", fn);
    return;
  }
  if (liveId.empty()) {
    KZPLAT::log(kCallTag, KZPLAT::kLogError, "%s, liveId is empty!", fn);
    return;
  }
  live = std::make_unique<CallLive>();
  live->call = this;
  live->remoteUri = remoteUri;
  live->liveId = liveId;
  live->start();
}

void GanCall::liveStop() {
  const char* const fn = "Gandar::GanCall::liveStop";
  CallEntry entry(fn, _callIndex);
  if (live == nullptr) {
    KZPLAT::log(kCallTag, KZPLAT::kLogError, "%s, No live exist.", fn);
    return;
  }
  // The stop offer takes its uri and live id from this object, so it has to be sent before the
  // reset.
  live->stop();
  live.reset();
}

void GanCall::whiteboardStart() {
  CallEntry entry("Gandar::GanCall::whiteboardStart", _callIndex);
  if (stack != nullptr) stack->sendWhiteboardIndication(stackCallHandle, SUB_WHITEBOARD_START, whiteboardTimerType, {});
}

void GanCall::whiteboardStop() {
  CallEntry entry("Gandar::GanCall::whiteboardStop", _callIndex);
  if (stack != nullptr) stack->sendWhiteboardIndication(stackCallHandle, SUB_WHITEBOARD_STOP, whiteboardTimerType, {});
}

// Sends the stop without looking at the annotation state, unlike endCall, which checks it first.
void GanCall::annotationStop() {
  CallEntry entry("Gandar::GanCall::annotationStop", _callIndex);
  annotationManager.sendAnnotationStop();
}

// Like the two handlers after it, tags the event with this call's index and passes it to the
// controller; with no controller the event is only logged.
void GanCall::onWhiteboardStateChanged(const std::string& data, const std::string& reason) {
  const char* const fn = "Gandar::GanCall::onWhiteboardStateChanged";
  KZPLAT::log(kCallTag, KZPLAT::kLogDebug, "Enter, %s, call index:%d, data:%s, reason:%s", fn, _callIndex,
              data.c_str(), reason.c_str());
  ScopedTrace trace(fn, 3);
  if (GanController* controller = GanController::currentInstance()) {
    controller->whiteboardStateChanged(_callIndex, data, reason);
  }
}

void GanCall::onDualStreamStateChanged(int32_t state, int32_t mode, std::string reason) {
  const char* const fn = "Gandar::GanCall::onDualStreamStateChanged";
  KZPLAT::log(kCallTag, KZPLAT::kLogDebug, "Enter, %s, call index:%d, state:%d, mode:%d, reason:%s", fn, _callIndex,
              state, mode, reason.c_str());
  ScopedTrace trace(fn, 3);
  if (GanController* controller = GanController::currentInstance()) {
    controller->dualStreamStateChanged(_callIndex, state, mode, reason);
  }
}

void GanCall::onAnnotationStateChanged(int32_t state, const std::string& url, const std::string& code, bool isStart,
                                       const std::string& globalCode) {
  const char* const fn = "Gandar::GanCall::onAnnotationStateChanged";
  KZPLAT::log(kCallTag, KZPLAT::kLogDebug,
              "Enter, %s, call index:%d, state:%d, url:%s, code:%s, isStart:%d, globalCode=%s", fn, _callIndex, state,
              url.c_str(), code.c_str(), isStart ? 1 : 0, globalCode.c_str());
  ScopedTrace trace(fn, 3);
  if (GanController* controller = GanController::currentInstance()) {
    controller->onAnnotationStateChanged(_callIndex, state, url, code, isStart, globalCode);
  }
}

// Picks one reason in a fixed order and ends the call with it, so a blocked UDP path gives SIG:498
// even if the local address is gone too. With two users, no desk user, an empty automute and no
// other cause, the result is SIG:403, which endCall sends unchanged.
void GanCall::noMediaFlowProcess(bool isUdpBlocked, bool isLocalDisconnect) {
  const char* const fn = "Gandar::GanCall::noMediaFlowProcess";
  KZPLAT::log(kCallTag, KZPLAT::kLogInfo,
              "Enter, %s, rosterUserCount:%d, isUdpBlocked:%d, isLocalDisonnect:%d", fn, rosterUserCount,
              isUdpBlocked ? 1 : 0, isLocalDisconnect ? 1 : 0);
  ScopedTrace trace(fn, 2);
  // An empty conference keeps its call.
  if (rosterUserCount < 1) return;
  GanController* controller = GanController::currentInstance();
  // An empty local IP address counts as a lost network. Without a controller or config manager
  // this is false, and the later causes decide.
  const bool networkGone = controller != nullptr && controller->getConfigManager() != nullptr &&
                           controller->getConfigManager()->getLocalIpAddr().empty();
  std::string reason;
  if (isUdpBlocked) {
    reason = "SIG:498";
  } else if (networkGone) {
    reason = "SIG:499";
  } else if (isLocalDisconnect) {
    reason = "SIG:496";
  } else if (!automute.empty() || hasDeskUser()) {
    return;
  } else {
    reason = "SIG:403";
  }
  endCall(reason);
}

void GanCall::sendMonitorList() {
  if (stack != nullptr) stack->sendMonitor(stackCallHandle, monitorUris);
}

// Adds to the uris already monitored and sends the whole resulting list, not just the additions.
// It works only when dialCall was given the mode MONITOR.
void GanCall::startMonitor(const std::vector<std::string>& uriList) {
  const char* const fn = "Gandar::GanCall::startMonitor";
  CallEntry entry(fn, _callIndex);
  if (monitorMode != "MONITOR") {
    KZPLAT::log(kCallTag, KZPLAT::kLogWarning, "%s, monitorMode[%s] is not MONITOR", fn, monitorMode.c_str());
    return;
  }
  monitorUris.insert(uriList.begin(), uriList.end());
  sendMonitorList();
}

void GanCall::stopMonitor(const std::vector<std::string>& uriList) {
  const char* const fn = "Gandar::GanCall::stopMonitor";
  CallEntry entry(fn, _callIndex);
  if (monitorMode != "MONITOR") {
    KZPLAT::log(kCallTag, KZPLAT::kLogWarning, "%s, monitorMode[%s] is not MONITOR", fn, monitorMode.c_str());
    return;
  }
  // Uris that were not monitored are ignored. The remaining list is sent even if nothing was
  // removed or it is now empty.
  for (const std::string& uri : uriList) monitorUris.erase(uri);
  sendMonitorList();
}

// Sends the current list again without changing it; in another mode it returns without a warning.
void GanCall::reMonitor() {
  CallEntry entry("Gandar::GanCall::reMonitor", _callIndex);
  if (monitorMode == "MONITOR") sendMonitorList();
}

// In this and the following record methods the remoteUri parameter hides the member of the same
// name, so the manager gets the caller's uri, not the call's.
void GanCall::recordStart(const std::string& remoteUri, bool isTransfer) {
  CallEntry entry("Gandar::GanCall::recordStart", _callIndex);
  recordManager.startRecord(remoteUri, isTransfer);
}

void GanCall::recordStop(const std::string& remoteUri) {
  CallEntry entry("Gandar::GanCall::recordStop", _callIndex);
  recordManager.stopRecord(remoteUri);
}

void GanCall::recordOperate(const std::string& remoteUri, const std::string& operType) {
  CallEntry entry("Gandar::GanCall::recordOperate", _callIndex);
  recordManager.recordOperate(remoteUri, operType);
}

void GanCall::terminateRecord(const std::string& remoteUri, bool isRecording) {
  CallEntry entry("Gandar::GanCall::terminateRecord", _callIndex);
  recordManager.terminateRecord(remoteUri, isRecording);
}

void GanCall::recordCheckResult(const std::string& remoteUri, const std::string& reason) {
  CallEntry entry("Gandar::GanCall::recordCheckResult", _callIndex);
  recordManager.recordCheckResult(remoteUri, reason);
}

void GanCall::annotationStart() {
  CallEntry entry("Gandar::GanCall::annotationStart", _callIndex);
  annotationManager.sendAnnotationStart();
}

void GanCall::contentliveStart(int32_t mode, bool enableAnnotation) {
  const char* const fn = "Gandar::GanCall::contentliveStart";
  KZPLAT::log(kCallTag, KZPLAT::kLogDebug, "Enter, %s, mode = %d, bEnableAnnotation=%d", fn, mode,
              enableAnnotation ? 1 : 0);
  ScopedTrace trace(fn, 3);
  contentLiveManager.contentLiveStart(mode, enableAnnotation);
  KZPLAT::log(kCallTag, KZPLAT::kLogInfo, "Enter, %s, [CONTENTLIVE] contentLiveStart mode = %d", fn, mode);
}

void GanCall::contentliveStop(int32_t mode) {
  const char* const fn = "Gandar::GanCall::contentliveStop";
  KZPLAT::log(kCallTag, KZPLAT::kLogDebug, "Enter, %s, mode = %d", fn, mode);
  ScopedTrace trace(fn, 3);
  contentLiveManager.contentLiveStop(mode);
  KZPLAT::log(kCallTag, KZPLAT::kLogInfo, "Enter, %s, [CONTENTLIVE] contentLiveStop mode = %d", fn, mode);
}

void GanCall::updatePairId(const std::string&) {}
void GanCall::callEventNotify(const std::string&, int32_t, const std::string&) {}

}  // namespace Gandar
