/*
 * Runs one watch call from dialing to teardown. dialSurCall keeps the requested cameras waiting,
 * builds the local description and asks the stack to place the call; after that the stack's
 * reports drive it through onCallStateUpdated. On connection the capabilities are negotiated, the
 * chain records go to the controller and the waiting cameras go to the conference, which also
 * handles their later messages. The methods share callState: it decides whether a camera is queued
 * or sent and whether messages are still taken. Disconnection closes the chains and posts the
 * call's destruction.
 */
#include "gandar/source/GanSurCall.h"

#include <algorithm>
#include <map>
#include <utility>

#include "gandar/source/CapHelper.h"
#include "gandar/source/CapabilityManager.h"
#include "gandar/source/ConfigManager.h"
#include "gandar/source/Conference.h"
#include "gandar/source/GanCallManager.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanMsg.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/ScopedTrace.h"
#include "gandar/source/SdpInfo.h"
#include "gandar/source/Transformer.h"
#include "gandar/source/UserInfo.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kSurCallTag = "GD";

// The six chains of a watch, in the order their records are built.
using SurChainBuilder = ProcChainParams* (GanBasicCall::*)(const CapsSet*, bool, bool);
// Ties a chain id to the base-class method that builds its record, so that openProcChains can run
// the whole table in one loop.
struct SurChainRun {
  int32_t procChainId;
  SurChainBuilder builder;
};
const SurChainRun kSurChainRuns[] = {
    {PROC_FECCTX, &GanBasicCall::runTxFeccProcChain}, {PROC_ATX, &GanBasicCall::runTxAudioProcChain},
    {PROC_PVTX, &GanBasicCall::runTxVideoProcChain},  {PROC_FECCRX, &GanBasicCall::runRxFeccProcChain},
    {PROC_ARX, &GanBasicCall::runRxAudioProcChain},   {PROC_PVRX, &GanBasicCall::runRxVideoProcChain},
};

GanCallManager* surCallManager() {
  GanController* controller = GanController::currentInstance();
  return controller != nullptr ? controller->getCallManager() : nullptr;
}

// The checks a message or event of the watch passes before its sub-type
// decides: there is one, and the watch has not ended.
bool surCallTakesInput(const char* fn, const GanMsg* msg, int32_t callState) {
  if (msg == nullptr) return false;
  // Disconnected is final here: a late message must not reach the conference or the reconnect
  // handler once the chains are closed and the destruction is posted.
  if (callState == CALL_STATE_DISCONNECTED) {
    KZPLAT::log(kSurCallTag, KZPLAT::kLogInfo, "%s, call isn't in connected state, ignore the message. state=%d", fn,
                callState);
    return false;
  }
  KZPLAT::log(kSurCallTag, KZPLAT::kLogDebug, "%s, subType:%d", fn, static_cast<int32_t>(msg->getSubType()));
  return true;
}

}  // namespace

GanSurCall::GanSurCall(int32_t callIndex, GanStack* stack) {
  _callIndex = callIndex;
  this->stack = stack;
}

// Only a plain "STATE:200" is translated; a specific reason such as "SIG:499" from
// reportReconnState goes to the stack unchanged. This just asks for the drop: callState and the
// chains stay as they are until onCallStateUpdated receives CALL_STATE_DISCONNECTED.
void GanSurCall::endCall(std::string reason) {
  const char* const fn = "Gandar::GanSurCall::endCall";
  KZPLAT::log(kSurCallTag, KZPLAT::kLogDebug, "Enter, %s, reason:%s", fn, reason.c_str());
  ScopedTrace trace(fn, 3);
  if (reason == "STATE:200") {
    if (callState == CALL_STATE_INCOMING) reason = "SIG:486";
    if (callState == CALL_STATE_EARLY_MEDIA) reason = "SIG:487";
  }
  if (stack != nullptr) stack->ganCallDrop(stackCallHandle, std::move(reason));
}

bool GanSurCall::notCallMsgHandle(GanMsg* msg) {
  const char* const fn = "Gandar::GanSurCall::notCallMsgHandle";
  KZPLAT::log(kSurCallTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 3);
  if (!surCallTakesInput(fn, msg, callState)) return false;
  // A sub-type without a case keeps this true and so counts as handled, whereas notCallEventHandle
  // starts from false and reports such a sub-type as not handled.
  bool result = true;
  switch (msg->getSubType()) {
    case SUB_REINVITE:
      result = reconnectHandler->handleMsg(msg);
      break;
    case SUB_SUR_ADD:
    case SUB_SUR_BYE:
      result = conference->handleMsg(msg);
      break;
    default:
      break;
  }
  KZPLAT::log(kSurCallTag, KZPLAT::kLogDebug, "%s, bRet:%d", fn, result ? 1 : 0);
  return result;
}

bool GanSurCall::notCallEventHandle(int32_t event, GanMsg* msg) {
  const char* const fn = "Gandar::GanSurCall::notCallEventHandle";
  KZPLAT::log(kSurCallTag, KZPLAT::kLogDebug, "Enter, %s, e:%d", fn, event);
  ScopedTrace trace(fn, 3);
  if (!surCallTakesInput(fn, msg, callState)) return false;
  bool result = false;
  switch (msg->getSubType()) {
    case SUB_REINVITE:
      result = reconnectHandler->handleEvent(event, msg);
      break;
    case SUB_SUR_ADD:
      result = conference->handleEvent(event, msg);
      break;
    default:
      break;
  }
  KZPLAT::log(kSurCallTag, KZPLAT::kLogDebug, "%s, bRet:%d", fn, result ? 1 : 0);
  return result;
}

// Works in three steps whose order matters. The switch runs while callState still holds the old
// state, which the disconnect case needs to tell whether the watch was connected. Then callState
// takes the new value, and after that the waiting cameras are sent and the manager is told.
bool GanSurCall::onCallStateUpdated(int32_t state, const Sdp* remoteSdp, std::string reason, const std::string&,
                                    const std::string&, const std::string& automute, const std::string&,
                                    const std::string&) {
  const char* const fn = "Gandar::GanSurCall::onCallStateUpdated";
  KZPLAT::log(kSurCallTag, KZPLAT::kLogInfo, "Enter, %s, state:%d, reason:%s, vcNumber:%s", fn, state,
              reason.c_str(), automute.c_str());
  ScopedTrace trace(fn, 2);
  switch (state) {
    case CALL_STATE_IDLE:
    case CALL_STATE_PROCESSING:
      break;
    case CALL_STATE_OFFERING:
      scheduleTimer(kTimerResponse, kResponseTimeoutMs, &GanBasicCall::timeoutCallBack);
      break;
    case CALL_STATE_CONNECTED:
      cancelTimer(kTimerResponse);
      // Stored before the waiting cameras are added below, because onWatchIPCStateChanged passes
      // vcNumber along with a camera's result.
      vcNumber = automute;
      allConnected(remoteSdp);
      break;
    case CALL_STATE_DISCONNECTED: {
      cancelTimer(-1);
      // Only a connected watch has handed its chains to the host.
      if (callState == CALL_STATE_CONNECTED) closeAllProcChains();
      procChains.clear();
      // The destruction is posted, not done in place, because the rest of this method still writes
      // fields of the call and hands `this` to the manager.
      if (GanCallManager* manager = surCallManager()) manager->postDestroyCall(stackCallHandle, _callIndex);
      break;
    }
    // States without a case of their own, CALL_STATE_EARLY_MEDIA among them, get a warning but are
    // still stored below, where endCall later finds them in callState.
    default:
      KZPLAT::log(kSurCallTag, KZPLAT::kLogWarning, "%s, state:%d is not valid", fn, state);
      break;
  }
  KZPLAT::log(kSurCallTag, KZPLAT::kLogInfo, "%s, preState:%d TO state:%d", fn, callState, state);
  previousCallState = callState;
  callState = state;
  if (endReason != "STATE:200") {
    KZPLAT::log(kSurCallTag, KZPLAT::kLogInfo, "%s, update disconnection reason by application logic, reason:%s", fn,
                endReason.c_str());
    reason = "SIG:408";
  }
  // Must follow the assignment of callState, which addSurCall tests. With the old state and two
  // waiting cameras it would append both to pendingTargets again, and the clear would then lose
  // all four entries.
  if (state == CALL_STATE_CONNECTED) {
    addSurCall(pendingTargets);
    pendingTargets.clear();
  }
  if (GanCallManager* manager = surCallManager()) manager->onWatchConfStateChanged(this, vcNumber, state, reason);
  KZPLAT::log(kSurCallTag, KZPLAT::kLogInfo, "%s, call state: %s", fn,
              Transformer::getStr(static_cast<CallState>(state)).c_str());
  return true;
}

// Without a description there is nothing to negotiate, so no chains open and a pending call mode
// stays pending. The caller still stores and reports the connected state.
void GanSurCall::allConnected(const Sdp* remoteSdp) {
  const char* const fn = "Gandar::GanSurCall::allConnected";
  KZPLAT::log(kSurCallTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 3);
  if (remoteSdp == nullptr) {
    KZPLAT::log(kSurCallTag, KZPLAT::kLogInfo, "%s, sdp is empty, only notify with CONNECTED state", fn);
    return;
  }
  // Each step feeds the next: negotiateCaps takes no argument and so relies on what was stored
  // before, and openProcChains reads negotiatedCaps.
  setRemoteCaps(remoteSdp);
  setRemoteNetworkInfo(remoteSdp);
  negotiatedCaps = negotiateCaps();
  openProcChains();
  if (hasPendingCallMode) {
    updateMediaStatus(pendingCallMode, false, false);
    hasPendingCallMode = false;
  }
}

void GanSurCall::openProcChains() {
  const char* const fn = "Gandar::GanSurCall::openProcChains";
  KZPLAT::log(kSurCallTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 3);
  // No content chains: a watch receives people media only.
  std::map<int32_t, ProcChainParams*> records;
  for (const SurChainRun& run : kSurChainRuns) {
    records[run.procChainId] = (this->*run.builder)(negotiatedCaps.get(), false, false);
  }
  // The map lives on this stack frame, so the pointer given to the controller is good only until
  // the call returns.
  if (GanController* controller = GanController::currentInstance()) {
    controller->onSurvMediaParamReady(_callIndex, &records);
  }
}

// Goes by the entries in procChains, not by the table of six. Without a controller the records are
// still released. The list ends up empty, so a second call in a row does nothing.
void GanSurCall::closeAllProcChains() {
  const char* const fn = "Gandar::GanSurCall::closeAllProcChains";
  KZPLAT::log(kSurCallTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 3);
  GanController* controller = GanController::currentInstance();
  for (ProcChainEntry& chain : procChains) {
    chain.params.reset();
    if (controller != nullptr) controller->procSurvChainClose(_callIndex, static_cast<uint32_t>(chain.procChainId));
  }
  procChains.clear();
}

void GanSurCall::reportReconnState(bool isSucc, bool isResetMedia, const Sdp* remoteSdp) {
  const char* const fn = "Gandar::GanSurCall::reportReconnState";
  KZPLAT::log(kSurCallTag, KZPLAT::kLogDebug, "Enter, %s, isSucc:%d, isResetMedia:%d", fn, isSucc ? 1 : 0,
              isResetMedia ? 1 : 0);
  ScopedTrace trace(fn, 3);
  if (!isSucc) {
    endCall("SIG:499");
    return;
  }
  if (remoteSdp != nullptr) {
    setRemoteCaps(remoteSdp);
    setRemoteNetworkInfo(remoteSdp);
    // With no earlier negotiation, as after a connection without a description, the new remote
    // data is kept but no chains are built from it.
    if (negotiatedCaps != nullptr) {
      negotiatedCaps = negotiateCaps();
      openProcChains();
    }
  }
  // The peer hears the mute status again whatever the answer carried: an
  // empty change set sends the whole status and updates no chain.
  muteMedias({}, 0, false);
}

int32_t GanSurCall::dialSurCall(UserInfo* userInfo, std::vector<SurvTarget> watchList) {
  const char* const fn = "Gandar::GanSurCall::dialSurCall";
  KZPLAT::log(kSurCallTag, KZPLAT::kLogInfo, "Enter, %s, surList size:%d", fn, static_cast<int>(watchList.size()));
  ScopedTrace trace(fn, 2);
  const std::string address = userInfo != nullptr ? userInfo->getLocalIpAddr() : std::string();
  if (userInfo != nullptr) remoteUri = userInfo->getUri();
  pendingTargets = std::move(watchList);
  GanController* controller = GanController::currentInstance();
  if (CapabilityManager* capabilities = controller != nullptr ? controller->getCapabilityManager() : nullptr) {
    localCaps = capabilities->getBasicLocalCaps();
  }
  // The media list below is made from mediaStatus, so the observer mode has to be in place first.
  initMediaStatus(CALL_MODE_OBSERVER);
  if (CapabilityManager* capabilities = controller != nullptr ? controller->getCapabilityManager() : nullptr) {
    localMedias = capabilities->makeMediaListFromCaps(localCaps, mediaStatus);
  }
  // Without a local address there is nothing to receive the watch on.
  if (address.empty() || !allocateLocalPorts(address, localCaps, localMedias)) {
    KZPLAT::log(kSurCallTag, KZPLAT::kLogError, "%s, allocate port failure", fn);
    return -1;
  }
  // From here on userInfo is known to be non-null: a null one gave an empty address and has
  // already returned -1.
  localSdp = std::make_unique<SdpInfo>();
  localSdp->version = ConfigManager::getEngineVersion();
  localSdp->cryptoType = CapHelper::cryptoSuiteFromName(ConfigManager::getCryptoSuite());
  if (!ConfigManager::getSdpAppend().empty()) localSdp->append = ConfigManager::getSdpAppend();
  localSdp->medias = localMedias;
  const bool placed =
      stack != nullptr && stack->ganSurCallMake(stackCallHandle, userInfo->getUri(), userInfo->getDisplayName(),
                                                *localSdp);
  if (placed) return 0;
  KZPLAT::log(kSurCallTag, KZPLAT::kLogError, "%s, ret:%d", fn, 0);
  // A refusal that left no stack call has nothing whose end would report
  // the watch disconnected: the caller must remove it now.
  if (stackCallHandle == -1) return -1;
  // A stack call exists, so it is dropped and its end comes back as a disconnection; 1 tells the
  // caller to keep the call until then.
  stack->ganCallDrop(stackCallHandle, "STATE:200");
  return 1;
}

void GanSurCall::addSurCall(std::vector<SurvTarget> watchList) {
  const char* const fn = "Gandar::GanSurCall::addSurCall";
  KZPLAT::log(kSurCallTag, KZPLAT::kLogDebug, "Enter, %s, surList size:%d", fn, static_cast<int>(watchList.size()));
  ScopedTrace trace(fn, 3);
  if (callState != CALL_STATE_CONNECTED) {
    pendingTargets.insert(pendingTargets.end(), watchList.begin(), watchList.end());
    return;
  }
  for (const SurvTarget& target : watchList) {
    conference->addSurClient(Transformer::buildSurveillanceUri(target), target.displayName);
  }
}

void GanSurCall::stopSurCall(std::vector<SurvTarget> watchList) {
  const char* const fn = "Gandar::GanSurCall::stopSurCall";
  KZPLAT::log(kSurCallTag, KZPLAT::kLogDebug, "Enter, %s, surList size:%d", fn, static_cast<int>(watchList.size()));
  ScopedTrace trace(fn, 3);
  if (callState == CALL_STATE_CONNECTED) {
    // The URI comes from the same function as in addSurCall, so an equal target yields the URI the
    // camera was added under.
    for (const SurvTarget& target : watchList) conference->stopSurClient(Transformer::buildSurveillanceUri(target));
    return;
  }
  // Removes every waiting copy of each listed camera and keeps the order of the rest. With A, B,
  // A, C waiting and A to stop, remove_if moves B and C to the front and returns the position
  // after C; erase then cuts off the two leftovers.
  pendingTargets.erase(std::remove_if(pendingTargets.begin(), pendingTargets.end(),
                                      [&watchList](const SurvTarget& queued) {
                                        return std::find(watchList.begin(), watchList.end(), queued) !=
                                               watchList.end();
                                      }),
                       pendingTargets.end());
}

void GanSurCall::onWatchIPCStateChanged(const std::string& uri, bool isSuccess, const std::string& reason) {
  KZPLAT::log(kSurCallTag, KZPLAT::kLogDebug, "Enter, %s, ipcUri:%s, isSuccess:%d, reason:%s",
              "Gandar::GanSurCall::onWatchIPCStateChanged", uri.c_str(), isSuccess ? 1 : 0, reason.c_str());
  if (GanController* controller = GanController::currentInstance()) {
    controller->onWatchIPCStateChanged(_callIndex, vcNumber, Transformer::parseSurveillanceUri(uri), isSuccess ? 3 : 4,
                                       reason);
  }
}

}  // namespace Gandar
