#include "gandar/source/GanCall.h"

#include <utility>

#include "gandar/source/ConfigManager.h"
#include "gandar/source/Conference.h"
#include "gandar/source/GanCallManager.h"
#include "gandar/source/GanCallParams.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/IUICallBack.h"
#include "gandar/source/ScopedTrace.h"
#include "gandar/source/Sdp.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kCallTag = "GD";

// The entry line and exit trace of a call operation.
class CallEntry {
 public:
  CallEntry(const char* fn, int32_t callIndex) : _trace(fn, 3) {
    KZPLAT::log(kCallTag, KZPLAT::kLogDebug, "Enter, %s, callIndex:%d", fn, callIndex);
  }

 private:
  ScopedTrace _trace;
};

GanCallManager* currentCallManager() {
  GanController* controller = GanController::currentInstance();
  return controller != nullptr ? controller->getCallManager() : nullptr;
}

}  // namespace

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

GanCall::~GanCall() = default;

void GanCall::endCall(std::string reason) {
  const char* const fn = "Gandar::GanCall::endCall";
  KZPLAT::log(kCallTag, KZPLAT::kLogDebug, "Enter, %s, reason:%s", fn, reason.c_str());
  ScopedTrace trace(fn, 3);
  if (reason == "STATE:200") {
    if (callState == CALL_STATE_INCOMING) reason = "SIG:486";
    if (callState == CALL_STATE_EARLY_MEDIA) reason = "SIG:487";
  }
  if (stack != nullptr) stack->ganCallDrop(stackCallHandle, std::move(reason));
}

bool GanCall::notCallEventHandle(int32_t event, GanMsg*) {
  CallEntry entry("Gandar::GanCall::notCallEventHandle", _callIndex);
  KZPLAT::log(kCallTag, KZPLAT::kLogDebug, "%s, event:%d", "Gandar::GanCall::notCallEventHandle", event);
  return false;
}

bool GanCall::notCallMsgHandle(GanMsg*) {
  CallEntry entry("Gandar::GanCall::notCallMsgHandle", _callIndex);
  return false;
}

bool GanCall::onCallStateUpdated(int32_t state, const Sdp*, std::string reason, const std::string& meetingId,
                                 const std::string& remoteUri, const std::string& automute, const std::string& text,
                                 const std::string& commonStr) {
  const char* const fn = "Gandar::GanCall::onCallStateUpdated";
  KZPLAT::log(kCallTag, KZPLAT::kLogInfo, "Enter, %s, state:%d, reason:%s, meeting-id:%s remoteUri:%s commonStr:%s",
              fn, state, reason.c_str(), meetingId.c_str(), remoteUri.c_str(), commonStr.c_str());
  ScopedTrace trace(fn, 2);
  if (state == CALL_STATE_CONNECTED) {
    setMeetingId(meetingId);
    this->automute = automute;
  } else if (state == CALL_STATE_EARLY_MEDIA) {
    setMeetingId(meetingId);
  } else if (state > CALL_STATE_EARLY_MEDIA) {
    KZPLAT::log(kCallTag, KZPLAT::kLogWarning, "%s, state:%d is not valid", fn, state);
  }
  KZPLAT::log(kCallTag, KZPLAT::kLogInfo, "%s, preState:%d TO state:%d", fn, callState, state);
  previousCallState = callState;
  callState = state;
  GanCallManager* manager = currentCallManager();
  if (state != CALL_STATE_INCOMING && manager != nullptr) {
    if (endReason != "STATE:200") {
      KZPLAT::log(kCallTag, KZPLAT::kLogInfo, "%s, update disconnection reason by application logic, reason:%s", fn,
                  endReason.c_str());
      reason = "SIG:408";
    }
    if (previousCallState == CALL_STATE_INCOMING && (reason == "SIG:486" || reason == "SIG:408")) {
      reason = "STATE:200";
    }
    manager->onCallStateChanged(this, static_cast<CallState>(state), reason, this->meetingId, reportText, localUri,
                                this->remoteUri.empty() ? remoteUri : this->remoteUri, automute, text, commonStr);
  }
  if (state == CALL_STATE_DISCONNECTED && manager != nullptr) {
    closeAllProcChains();
    manager->postDestroyCall(stackCallHandle, _callIndex);
  }
  return true;
}

void GanCall::allConnected(const Sdp*) { CallEntry entry("Gandar::GanCall::allConnected", _callIndex); }

void GanCall::reportReconnState(bool isSucc, bool, const Sdp*) {
  CallEntry entry("Gandar::GanCall::reportReconnState", _callIndex);
  if (!isSucc) endCall("SIG:499");
}

std::string GanCall::dialCall(MakeCallParams params, const std::string* mediaAddress) {
  const char* const fn = "Gandar::GanCall::dialCall";
  _callIndex = params.callIndex;
  callMode = mediaCallMode = previousCallMode = params.callMode;
  if (!params.localUri.empty()) localUri = params.localUri;
  append = params.append;
  associatedEntity = params.associatedEntity;
  groupCall = params.groupCall;
  if (!params.calleeUri.empty()) remoteUri = params.calleeUri;
  KZPLAT::log(kCallTag, KZPLAT::kLogInfo, "Enter, %s, strUri:%s,callMode:%d,resTO:%d,strLocalUri:%s", fn,
              remoteUri.c_str(), callMode, 60000, localUri.c_str());
  ScopedTrace trace(fn, 2);
  if (stack == nullptr) return std::string();
  // The description carries the address and the channels; the media lines
  // come with the capability negotiation.
  SdpInfo sdp;
  sdp.version = ConfigManager::getEngineVersion();
  sdp.append = ConfigManager::getSdpAppend();
  if (mediaAddress != nullptr && !mediaAddress->empty()) sdp.connection = *mediaAddress;
  for (const CallChannel& channel : params.channelList) sdp.channels[channel.id] = channel.name;
  monitorMode = params.monitorMode;
  const bool placed = stack->ganCallMake(stackCallHandle, params.localDisplayName, params.localUri, localNumber,
                                         remoteUri, params.calleeNumber, params.password, params.calleeUriAlias, sdp,
                                         params.append, params.liveId, params.associatedEntity, params.hideId,
                                         !params.groupCall.empty(), params.callMode, params.monitorMode,
                                         params.scheduledEventId);
  if (!placed) {
    KZPLAT::log(kCallTag, KZPLAT::kLogError, "%s, ret:%d", fn, 0);
    stack->ganCallDrop(stackCallHandle, "STATE:200");
  }
  return stack->getCallId(stackCallHandle);
}

int32_t GanCall::updateRoster(const std::map<std::string, std::string>& users) {
  checkUserCount(static_cast<int32_t>(users.size()));
  roster = users;
  return 0;
}

void GanCall::checkUserCount(int32_t count) {
  KZPLAT::log(kCallTag, KZPLAT::kLogInfo, "Enter, %s, Roster user count from %d to %d",
              "Gandar::GanCall::checkUserCount", rosterUserCount, count);
  rosterUserCount = count;
}

bool GanCall::canExecuteMsg(GanMsg*, int32_t&) { return true; }

void GanCall::accept(GanCall* otherCall) { conference->accept(otherCall); }

void GanCall::addOtherCallee(const std::string& ae, const std::map<std::string, std::vector<std::string>>& callees,
                             std::string callType) {
  conference->addOtherCallee(ae, callees, std::move(callType));
}

void GanCall::cancelAddCallee(const std::vector<std::string>& callees) { conference->cancelAddingGanCallee(callees); }

// Features whose protocols land with their own work: the entry trace only.
void GanCall::recordStart(const std::string&, bool) { CallEntry entry("Gandar::GanCall::recordStart", _callIndex); }
void GanCall::recordStop(const std::string&) { CallEntry entry("Gandar::GanCall::recordStop", _callIndex); }
void GanCall::recordOperate(const std::string&, const std::string&) {
  CallEntry entry("Gandar::GanCall::recordOperate", _callIndex);
}
void GanCall::terminateRecord(const std::string&, bool) {
  CallEntry entry("Gandar::GanCall::terminateRecord", _callIndex);
}
void GanCall::recordCheckResult(const std::string&, const std::string&) {
  CallEntry entry("Gandar::GanCall::recordCheckResult", _callIndex);
}
void GanCall::liveStart(const std::string&) { CallEntry entry("Gandar::GanCall::liveStart", _callIndex); }
void GanCall::liveStop() { CallEntry entry("Gandar::GanCall::liveStop", _callIndex); }
void GanCall::whiteboardStart() { CallEntry entry("Gandar::GanCall::whiteboardStart", _callIndex); }
void GanCall::whiteboardStop() { CallEntry entry("Gandar::GanCall::whiteboardStop", _callIndex); }
void GanCall::contentliveStart(int32_t, bool) { CallEntry entry("Gandar::GanCall::contentliveStart", _callIndex); }
void GanCall::contentliveStop(int32_t) { CallEntry entry("Gandar::GanCall::contentliveStop", _callIndex); }
void GanCall::annotationStart() { CallEntry entry("Gandar::GanCall::annotationStart", _callIndex); }
void GanCall::annotationStop() { CallEntry entry("Gandar::GanCall::annotationStop", _callIndex); }
void GanCall::callModeChange(int32_t, bool, bool) { CallEntry entry("Gandar::GanCall::callModeChange", _callIndex); }
void GanCall::updatePairId(const std::string&) {}
void GanCall::callEventNotify(const std::string&, int32_t, const std::string&) {}
void GanCall::dialDtmf(const std::string&, const std::string&) {
  CallEntry entry("Gandar::GanCall::dialDtmf", _callIndex);
}
void GanCall::setForcedFocus(bool) { CallEntry entry("Gandar::GanCall::setForcedFocus", _callIndex); }
void GanCall::sendInformation(const std::vector<std::string>&, const std::string&) {
  CallEntry entry("Gandar::GanCall::sendInformation", _callIndex);
}
void GanCall::orientationChanged(int32_t) { CallEntry entry("Gandar::GanCall::orientationChanged", _callIndex); }
void GanCall::changeMediaServer(const std::string&) {
  CallEntry entry("Gandar::GanCall::changeMediaServer", _callIndex);
}
void GanCall::noMediaFlowProcess(bool, bool) { CallEntry entry("Gandar::GanCall::noMediaFlowProcess", _callIndex); }
void GanCall::startMonitor(const std::vector<std::string>&) {
  CallEntry entry("Gandar::GanCall::startMonitor", _callIndex);
}
void GanCall::stopMonitor(const std::vector<std::string>&) {
  CallEntry entry("Gandar::GanCall::stopMonitor", _callIndex);
}
void GanCall::reMonitor() { CallEntry entry("Gandar::GanCall::reMonitor", _callIndex); }

}  // namespace Gandar
