#include "gandar/source/GanCallManager.h"

#include <utility>

#include "gandar/source/GanBasicCall.h"
#include "gandar/source/GanCallBackImp.h"
#include "gandar/source/GanCallParams.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/ScopedTrace.h"
#include "gandar/source/UserInfo.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kCallManagerTag = "GD";

// The entry line and exit trace of a call-manager operation, with the call
// that it names (null when there is none).
class CallManagerEntry {
 public:
  CallManagerEntry(const GanCallManager& manager, const char* fn, int32_t callIndex, bool warnMissing)
      : _trace(fn, 3) {
    KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "Enter, %s, callIndex:%d", fn, callIndex);
    call = manager.getCallByIndex(callIndex);
    if (call == nullptr && warnMissing) {
      KZPLAT::log(kCallManagerTag, KZPLAT::kLogWarning, "%s, GanCall has been not exist, ignore this request!", fn);
    }
  }

  GanBasicCall* call = nullptr;

 private:
  ScopedTrace _trace;
};

}  // namespace

GanCallManager::GanCallManager(GanController* controller) : _controller(controller) {}

GanCallManager::~GanCallManager() {
  // Calls first: they may still reach the stack they were made on.
  _calls.clear();
  _stack.reset();
  _callBackImp.reset();
}

void GanCallManager::applyStackSettings(UserInfo* userInfo, bool withAddress) {
  _stack->setSigVersion(userInfo->getSigVersion());
  _stack->setEngineVersion(userInfo->getEngineVersion());
  _stack->setUri(userInfo->getUri());
  _stack->setDisplayName(userInfo->getDisplayName());
  if (withAddress) _stack->setLocalIpAddr(userInfo->getLocalIpAddr());
  _stack->setRetransmitEnabled(_controller != nullptr && _controller->isRetransmitEnabled());
  _stack->setSiteCode(userInfo->getSiteCode());
}

void GanCallManager::startSignalStack(UserInfo* userInfo) {
  const char* const fn = "Gandar::GanCallManager::startSignalStack";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 2);
  if (userInfo == nullptr) {
    KZPLAT::log(kCallManagerTag, KZPLAT::kLogError, "%s, user info is NULL, return", fn);
    return;
  }
  const std::string address = userInfo->getLocalIpAddr();
  if (address.empty()) return;
  if (!_stackStarted) {
    KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "%s, start stack!", fn);
    _stack = std::make_unique<GanStack>();
    _callBackImp = std::make_unique<GanCallBackImp>(_controller, this);
    _stack->init(_callBackImp.get(), address);
    _stackStarted = true;
  } else {
    _stack->setLocalIpAddr(address);
  }
  applyStackSettings(userInfo, false);
}

void GanCallManager::updateGanStack(UserInfo* userInfo) {
  const char* const fn = "Gandar::GanCallManager::updateGanStack";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 3);
  if (!_stackStarted) {
    startSignalStack(userInfo);
    return;
  }
  if (_stack != nullptr && userInfo != nullptr) applyStackSettings(userInfo, true);
}

void GanCallManager::addCall(std::unique_ptr<GanBasicCall> call) {
  if (call != nullptr) _calls.push_back(std::move(call));
}

void GanCallManager::destroyCall(int32_t stackCallHandle, int32_t callIndex) {
  const char* const fn = "Gandar::GanCallManager::destroyCall";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "Enter, %s, hGanCallHandle:%d, callIndex:%d", fn, stackCallHandle,
              callIndex);
  ScopedTrace trace(fn, 3);
  for (auto it = _calls.begin(); it != _calls.end(); ++it) {
    GanBasicCall& call = **it;
    int32_t handle = -1;
    if (stackCallHandle != -1) {
      if (call.getStackCallHandle() != stackCallHandle) continue;
      KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "%s, hGanCallHandle [%d]", fn, stackCallHandle);
      handle = stackCallHandle;
    } else {
      if (call.getCallIndex() != callIndex) continue;
      KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "%s, callIndex [%d]", fn, callIndex);
      handle = call.getStackCallHandle();
    }
    if (_stack != nullptr && handle != -1) _stack->ganCallDelete(handle);
    // Out of the table before it goes: its destructor may look calls up.
    std::unique_ptr<GanBasicCall> gone = std::move(*it);
    _calls.erase(it);
    gone.reset();
    break;
  }
  if (_calls.empty() && _controller != nullptr) _controller->checkPendingConfig();
}

GanBasicCall* GanCallManager::getCallByIndex(int32_t callIndex) const {
  for (const auto& call : _calls) {
    if (call->getCallIndex() == callIndex) return call.get();
  }
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "%s, NULL", "Gandar::GanCallManager::getCallByIndex");
  return nullptr;
}

GanBasicCall* GanCallManager::getCallByHandle(int32_t stackCallHandle) const {
  for (const auto& call : _calls) {
    if (call->getStackCallHandle() == stackCallHandle) return call.get();
  }
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "%s, NULL", "Gandar::GanCallManager::getCallByHandle");
  return nullptr;
}

bool GanCallManager::msgReceived(GanInnerMsg* msg, uint8_t protoFlag) {
  const char* const fn = "Gandar::GanCallManager::msgReceived";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "Enter, %s, protoFlag:%d", fn, protoFlag);
  ScopedTrace trace(fn, 3);
  if (_stack == nullptr) return false;
  const int32_t newCall = _stack->msgReceived(msg, protoFlag);
  if (newCall != -1) KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "%s, Received a new call: [%d]", fn, newCall);
  return true;
}

void GanCallManager::networkDisProcess() {
  const char* const fn = "Gandar::GanCallManager::networkDisProcess";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 2);
  if (_stack == nullptr) {
    KZPLAT::log(kCallManagerTag, KZPLAT::kLogError, "%s, gan stack is not initialized!", fn);
    return;
  }
  const bool retransmit = _controller != nullptr && _controller->isRetransmitEnabled();
  // By index: ending a call only starts its end, but it may add to the table.
  for (size_t i = 0; i < _calls.size(); ++i) {
    GanBasicCall& call = *_calls[i];
    if (call.getCallState() == CALL_STATE_CONNECTED) {
      call.waitForReconnect();
    } else if (!retransmit) {
      call.endCall("SIG:499");
    }
  }
}

void GanCallManager::recoveryAllCalls(const std::string& newAddress) {
  const char* const fn = "Gandar::GanCallManager::recoveryAllCalls";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "Enter, %s, newAddress:%s", fn, newAddress.c_str());
  ScopedTrace trace(fn, 2);
  for (size_t i = 0; i < _calls.size(); ++i) {
    if (_calls[i]->getCallState() == CALL_STATE_CONNECTED) _calls[i]->recovery(newAddress);
  }
}

// ---------------------------------------------------------------------------
// Placing, answering and ending calls. Dialling and answering need the
// conference call objects; until a call can be made the request fails the
// way a failed dial does.

std::string GanCallManager::processCallMake(UserInfo*, std::string& callId, const MakeCallParams& params,
                                            const std::string&) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::processCallMake", params.callIndex, false);
  callId.clear();
  return "SIG:499";
}

std::string GanCallManager::processCallMakeAnswer(UserInfo*, std::string& callId, const AnswerCallParams& params,
                                                  const std::string&) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::processCallMakeAnswer", params.callIndex, false);
  callId.clear();
  return "SIG:499";
}

bool GanCallManager::callDrop(int32_t callIndex, std::string reason) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::callDrop", callIndex, false);
  if (entry.call == nullptr) return false;
  entry.call->endCall(std::move(reason));
  return true;
}

std::string GanCallManager::addOtherCallee(int32_t callIndex, const std::string&,
                                           const std::map<std::string, std::vector<std::string>>&, std::string) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::addOtherCallee", callIndex, true);
  return std::string();
}

// ---------------------------------------------------------------------------
// Conference features and surveillance: the conference and surveillance
// calls do the work; a bare call has none to do.

void GanCallManager::callModeChanged(int32_t callIndex, int32_t, bool, bool) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::callModeChanged", callIndex, false);
}
void GanCallManager::updatePairId(int32_t callIndex, const std::string&) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::updatePairId", callIndex, false);
}
void GanCallManager::whiteboardStart(int32_t callIndex) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::whiteboardStart", callIndex, false);
}
void GanCallManager::whiteboardStop(int32_t callIndex) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::whiteboardStop", callIndex, false);
}
void GanCallManager::contentliveStart(int32_t callIndex, int32_t, bool) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::contentliveStart", callIndex, false);
}
void GanCallManager::contentliveStop(int32_t callIndex, int32_t) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::contentliveStop", callIndex, false);
}
void GanCallManager::annotationStart(int32_t callIndex) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::annotationStart", callIndex, false);
}
void GanCallManager::annotationStop(int32_t callIndex) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::annotationStop", callIndex, false);
}
void GanCallManager::recordCtrlStart(int32_t callIndex, const std::string&, bool) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::recordCtrlStart", callIndex, false);
}
void GanCallManager::recordCtrlStop(int32_t callIndex, const std::string&) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::recordCtrlStop", callIndex, false);
}
void GanCallManager::recordCtrlOperate(int32_t callIndex, const std::string&, const std::string&) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::recordCtrlOperate", callIndex, false);
}
void GanCallManager::liveCtrlStart(int32_t callIndex, const std::string&) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::liveCtrlStart", callIndex, false);
}
void GanCallManager::liveCtrlStop(int32_t callIndex) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::liveCtrlStop", callIndex, false);
}
void GanCallManager::terminateRecord(int32_t callIndex, const std::string&, bool) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::terminateRecord", callIndex, false);
}
void GanCallManager::checkRecord(int32_t callIndex, const std::string&, const std::string&) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::checkRecord", callIndex, false);
}
void GanCallManager::cancelAddCallee(int32_t callIndex, const std::vector<std::string>&) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::cancelAddCallee", callIndex, true);
}
void GanCallManager::dialDtmf(int32_t callIndex, const std::string&, const std::string&) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::dialDtmf", callIndex, true);
}
void GanCallManager::mute(int32_t callIndex, int32_t, bool, int32_t, bool) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::mute", callIndex, false);
}
int32_t GanCallManager::orientationChanged(int32_t orientation) {
  const char* const fn = "Gandar::GanCallManager::orientationChanged";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "Enter, %s, orientation:%d", fn, orientation);
  ScopedTrace trace(fn, 3);
  return 0;
}
void GanCallManager::callEventNotify(int32_t callIndex, const std::string&, int32_t, const std::string&) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::callEventNotify", callIndex, false);
}
void GanCallManager::setForcedFocus(int32_t callIndex, bool) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::setForcedFocus", callIndex, true);
}
void GanCallManager::sendInformation(int32_t callIndex, const std::vector<std::string>&, const std::string&) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::sendInformation", callIndex, true);
}
int32_t GanCallManager::updateRoster(int32_t callIndex, const std::map<std::string, std::string>&) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::updateRoster", callIndex, false);
  return 0;
}
void GanCallManager::recoverCall(int32_t callIndex) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::recoverCall", callIndex, false);
}
void GanCallManager::noMediaFlowTimeout(int32_t callIndex, int32_t, bool) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::noMediaFlowTimeout", callIndex, false);
}
void GanCallManager::changeMediaServer(int32_t callIndex, const std::string&) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::changeMediaServer", callIndex, false);
}
void GanCallManager::startWatch(int32_t callIndex, UserInfo*, std::vector<SurvTarget>) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::startWatch", callIndex, false);
}
void GanCallManager::stopWatch(int32_t callIndex, std::vector<SurvTarget>) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::stopWatch", callIndex, false);
}
void GanCallManager::startMonitor(int32_t callIndex, const std::vector<std::string>&) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::startMonitor", callIndex, false);
}
void GanCallManager::stopMonitor(int32_t callIndex, const std::vector<std::string>&) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::stopMonitor", callIndex, false);
}

}  // namespace Gandar
