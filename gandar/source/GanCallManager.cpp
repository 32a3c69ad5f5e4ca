/*
 * Owns the table of running calls, the signalling stack and the callback object through which the
 * stack reports. Requests arrive with a call index; the call is looked up, cast to the conference
 * or surveillance kind and given the request, while state changes travel back from the calls to
 * the controller. Placing, answering and watching first settle which existing calls must end or
 * merge. Ending a call and removing it are separate steps: endCall starts the tear-down, and
 * destroyCall, usually posted to the work queue, takes the object out. Because ending or dialling
 * can change the table, loops that end calls go by index and pointers are looked up again after a
 * dial.
 */
#include "gandar/source/GanCallManager.h"

#include <utility>

#include "gandar/source/ConfigManager.h"
#include "gandar/source/Conference.h"
#include "gandar/source/GanBasicCall.h"
#include "gandar/source/GanCall.h"
#include "gandar/source/GanCallBackImp.h"
#include "gandar/source/GanCallParams.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/GanSurCall.h"
#include "gandar/source/ScopedTrace.h"
#include "gandar/source/UserInfo.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/WorkQueue.h"

namespace Gandar {

namespace {

const char* const kCallManagerTag = "GD";

// The entry line and exit trace of a call-manager operation, with the call
// that it names (null when there is none).
class CallManagerEntry {
 public:
  // The object must be a named local that lives for the whole operation, because the exit trace is
  // written when its ScopedTrace member is destroyed. The call pointer is borrowed from the table
  // and goes stale once that call is destroyed.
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

// Passes a request to the conference call with that index; a surveillance
// call, or (unless warned about) a missing one, is skipped without a line.
template <class Action>
void forwardToGanCall(const GanCallManager& manager, const char* fn, int32_t callIndex, bool warnMissing,
                      Action action) {
  // The action runs before this function returns, which is why the callers' lambdas may capture
  // their parameters by reference.
  CallManagerEntry entry(manager, fn, callIndex, warnMissing);
  if (auto* call = dynamic_cast<GanCall*>(entry.call)) action(*call);
}

// Tells whether a call counts as running for checkCallBehavior. A received call counts from the
// offering state on, but a placed call only once it is connected; a placed call in early media is
// therefore cancelled as pending, not treated as the running call. A received call still in the
// incoming state does not count either.
bool isEstablished(const GanBasicCall& call) {
  const int32_t state = call.getCallState();
  if (state == CALL_STATE_CONNECTED) return true;
  return call.getDirection() == 1 &&
         (state == CALL_STATE_OFFERING || state == CALL_STATE_PROCESSING || state == CALL_STATE_EARLY_MEDIA);
}

}  // namespace

GanCallManager::GanCallManager(GanController* controller) : _controller(controller) {}

GanCallManager::~GanCallManager() {
  // A queued destruction would reach a deleted manager. Then the calls,
  // whose destructors may still cancel work through the stack's queue, then
  // the stack, then the object the stack reported through.
  KZPLAT::WorkQueue* queue = _controller != nullptr ? _controller->getWorkQueue() : nullptr;
  // postDestroyCall queues its tasks with this manager as their target, and those are the tasks
  // taken out here.
  if (queue != nullptr) queue->removeTasksOf(this);
  _calls.clear();
  _stack.reset();
  _callBackImp.reset();
}

// Copies the user's settings into the stack. Neither pointer is tested here, so the caller must
// have a stack and a user. The address is optional because startSignalStack has already set it,
// through init for a new stack or directly for a running one.
void GanCallManager::applyStackSettings(UserInfo* userInfo, bool withAddress) {
  _stack->setSigVersion(userInfo->getSigVersion());
  _stack->setEngineVersion(userInfo->getEngineVersion());
  _stack->setUri(userInfo->getUri());
  _stack->setDisplayName(userInfo->getDisplayName());
  if (withAddress) _stack->setLocalIpAddr(userInfo->getLocalIpAddr());
  _stack->setRetransmitEnabled(_controller != nullptr && _controller->isRetransmitEnabled());
  _stack->setSiteCode(userInfo->getSiteCode());
}

// Creates the stack on the first call and only refreshes it on later ones, so running calls keep
// the stack pointer they were built with.
void GanCallManager::startSignalStack(UserInfo* userInfo) {
  const char* const fn = "Gandar::GanCallManager::startSignalStack";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 2);
  if (userInfo == nullptr) {
    KZPLAT::log(kCallManagerTag, KZPLAT::kLogError, "%s, user info is NULL, return", fn);
    return;
  }
  const std::string address = userInfo->getLocalIpAddr();
  // Without a local address nothing is created and _stackStarted stays false, so a later
  // updateGanStack comes back here and tries again.
  if (address.empty()) return;
  if (!_stackStarted) {
    KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "%s, start stack!", fn);
    _stack = std::make_unique<GanStack>();
    // The stack receives a plain pointer to this object in init, so it must exist before init and
    // outlive the stack. The destructor keeps the same order in reverse.
    _callBackImp = std::make_unique<GanCallBackImp>(_controller, this);
    _stack->init(_callBackImp.get(), address);
    _stackStarted = true;
  } else {
    _stack->setLocalIpAddr(address);
  }
  applyStackSettings(userInfo, false);
}

// Despite the name a running stack is not torn down: startSignalStack finds it started and renews
// its address and settings, and the calls stay in place.
void GanCallManager::restartSignalStack(UserInfo* userInfo) {
  const char* const fn = "Gandar::GanCallManager::restartSignalStack";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 2);
  startSignalStack(userInfo);
}

// Called when the user's data changed. Before the first successful start it acts as the start
// itself, so callers need not know whether the stack is up.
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

// Takes ownership; a null pointer is ignored. Duplicate indexes are not tested here and lookups
// return the first match, so processCallMake and startWatch look for the index before they add.
void GanCallManager::addCall(std::unique_ptr<GanBasicCall> call) {
  if (call != nullptr) _calls.push_back(std::move(call));
}

// Removes one call at once, chosen by handle or, when the handle is -1, by index. For example, (5,
// 7) looks only for handle 5 and ignores the 7, while (-1, 7) looks for index 7 and then takes the
// handle from the call it finds. Pointers to the call are invalid afterwards, so a call that wants
// to remove itself goes through postDestroyCall.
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
    // The stack's side is deleted while the call object still exists. A handle of -1 means there
    // is no stack call to delete.
    if (_stack != nullptr && handle != -1) _stack->ganCallDelete(handle);
    // Out of the table before it goes: its destructor may look calls up.
    std::unique_ptr<GanBasicCall> gone = std::move(*it);
    _calls.erase(it);
    gone.reset();
    // The erase has invalidated the iterator, so the loop must not go on; one request removes at
    // most one call.
    break;
  }
  // Configuration work held back during calls gets its chance as soon as the table is empty. This
  // also runs when no call matched but the table was empty already.
  if (_calls.empty() && _controller != nullptr) _controller->checkPendingConfig();
}

// A linear search that returns a borrowed pointer, or null with a debug line. Callers must not
// keep the pointer across anything that may destroy calls.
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

// Defers the removal to the work queue, so that a call can ask for its own end from inside one of
// its methods without being deleted under its own feet. The task carries the two numbers and not a
// pointer; if the call is gone when it runs, the search in destroyCall simply finds nothing.
void GanCallManager::postDestroyCall(int32_t stackCallHandle, int32_t callIndex) {
  KZPLAT::WorkQueue* queue = _controller != nullptr ? _controller->getWorkQueue() : nullptr;
  if (queue == nullptr) {
    KZPLAT::log(kCallManagerTag, KZPLAT::kLogError, "%s, no work queue, hGanCallHandle:%d, callIndex:%d",
                "Gandar::GanCallManager::postDestroyCall", stackCallHandle, callIndex);
    // Without a queue the call stays in the table; it is not destroyed directly, because the
    // caller may be that very call.
    return;
  }
  queue->post("&GanCallManager::destroyCall", true, this, &GanCallManager::destroyCall, stackCallHandle, callIndex);
}

// Finds the first conference call whose roster contains the URI. This is membership in the
// conference, not a comparison with the address that was dialled, so a call whose roster is still
// empty does not match. Surveillance calls are passed over.
GanCall* GanCallManager::getTheSameCall(const std::string& uri) const {
  for (const auto& entry : _calls) {
    auto* call = dynamic_cast<GanCall*>(entry.get());
    if (call != nullptr && call->isTheSameCall(uri)) return call;
  }
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "%s, NULL", "Gandar::GanCallManager::getTheSameCall");
  return nullptr;
}

// Compares the call's local URI, unlike getTheSameCall, which looks for a remote participant.
GanCall* GanCallManager::getCallByUri(const std::string& uri) const {
  for (const auto& entry : _calls) {
    auto* call = dynamic_cast<GanCall*>(entry.get());
    if (call != nullptr && call->getLocalUri() == uri) return call;
  }
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "%s, NULL", "Gandar::GanCallManager::getCallByUri");
  return nullptr;
}

// The list is a snapshot of borrowed pointers in table order. It does not follow later changes,
// and a pointer in it dangles once its call is destroyed.
std::vector<GanBasicCall*> GanCallManager::getCallList() const {
  std::vector<GanBasicCall*> list;
  list.reserve(_calls.size());
  for (const auto& call : _calls) list.push_back(call.get());
  return list;
}

// A missing call yields 0, so the result alone does not prove that the call exists.
int32_t GanCallManager::getCallState(int32_t callIndex) const {
  const GanBasicCall* call = getCallByIndex(callIndex);
  return call != nullptr ? call->getCallState() : 0;
}

// Direction 0 means placed by this side. A missing call also gives false, so false must not be
// read as "this call was received" without knowing that it exists.
bool GanCallManager::isCaller(int32_t callIndex) const {
  const GanBasicCall* call = getCallByIndex(callIndex);
  if (call == nullptr) {
    KZPLAT::log(kCallManagerTag, KZPLAT::kLogWarning, "%s, GanCall has been not exist, ignore this request!",
                "Gandar::GanCallManager::isCaller");
    return false;
  }
  return call->getDirection() == 0;
}

// Looks for a second call that is neither connected nor on hold on either side. All other states
// count, including that of an ended call which still waits in the table for its removal.
bool GanCallManager::hasOtherPreconnectedCall(int32_t stackCallHandle) const {
  if (_calls.size() > 1) {
    for (const auto& call : _calls) {
      const int32_t state = call->getCallState();
      if (call->getStackCallHandle() != stackCallHandle && state != CALL_STATE_CONNECTED &&
          state != CALL_STATE_HOLD && state != CALL_STATE_HELD) {
        return true;
      }
    }
  }
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "%s, can't find the call, %d",
              "Gandar::GanCallManager::hasOtherPreconnectedCall", stackCallHandle);
  return false;
}

// With calls 3 and 4 in the table, asking about 3 finds 4 and gives true. With a single entry the
// answer is false whatever index is passed.
bool GanCallManager::hasOtherCall(int32_t callIndex) const {
  if (_calls.size() <= 1) return false;
  for (const auto& call : _calls) {
    if (call->getCallIndex() != callIndex) return true;
  }
  return false;
}

// The result says only whether there was a stack to take the message, not what the stack made of
// it: it is true for a message of an existing call as well as for one that opened a new call.
bool GanCallManager::msgReceived(GanInnerMsg* msg, uint8_t protoFlag) {
  const char* const fn = "Gandar::GanCallManager::msgReceived";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "Enter, %s, protoFlag:%d", fn, protoFlag);
  ScopedTrace trace(fn, 3);
  if (_stack == nullptr) return false;
  const int32_t newCall = _stack->msgReceived(msg, protoFlag);
  if (newCall != -1) KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "%s, Received a new call: [%d]", fn, newCall);
  return true;
}

// Passes a call's state change on to the controller, and so to the host. When a connected call has
// just ended, it first clears away the content offers that are still waiting.
void GanCallManager::onCallStateChanged(GanBasicCall* call, CallState state, const std::string& reason,
                                        const std::string& meetingId, const std::string& reportText,
                                        const std::string& localUri, const std::string& remoteUri,
                                        const std::string& automute, const std::string& text,
                                        const std::string& commonStr) {
  const char* const fn = "Gandar::GanCallManager::onCallStateChanged";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "Enter, %s, state:%d, reason:%s", fn, state, reason.c_str());
  ScopedTrace trace(fn, 3);
  if (call == nullptr) return;
  // Read before other calls are ended below, so that the report at the end does not need the call
  // pointer any more.
  const int32_t callIndex = call->getCallIndex();
  // Both states are read from the call itself, so the call must have stored its new state before
  // it reports. A call that ends without having been connected leaves the waiting offers alone.
  if (call->getPreviousCallState() == CALL_STATE_CONNECTED && call->getCallState() == CALL_STATE_DISCONNECTED) {
    for (size_t i = 0; i < _calls.size(); ++i) {
      GanBasicCall& other = *_calls[i];
      // Mode 6 is the content-only mode given to an incoming call in onGanStkIncoming. Such an
      // offer is refused as busy together with the call that ended; offers in other modes keep
      // ringing.
      if (other.getCallState() == CALL_STATE_INCOMING && other.getCallMode() == 6) other.endCall("SIG:486");
    }
  }
  if (_controller != nullptr) {
    _controller->callStateChanged(callIndex, state, reason, meetingId, reportText, localUri, remoteUri, automute,
                                  text, commonStr);
  }
}

void GanCallManager::onWatchConfStateChanged(GanBasicCall* call, const std::string& vcNumber, int32_t state,
                                             const std::string& reason) {
  if (call == nullptr || _controller == nullptr) return;
  _controller->onWatchConfStateChanged(call->getCallIndex(), vcNumber, state, reason);
}

// Handles the loss of the network. Connected calls are kept and told to wait for a reconnection,
// which recoveryAllCalls can start later with the new address. The others end with "SIG:499",
// unless retransmission is enabled, in which case they are left as they are.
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

// The counterpart of networkDisProcess once an address is available again. Only connected calls
// have a session to recover, so calls in other states are skipped.
void GanCallManager::recoveryAllCalls(const std::string& newAddress) {
  const char* const fn = "Gandar::GanCallManager::recoveryAllCalls";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "Enter, %s, newAddress:%s", fn, newAddress.c_str());
  ScopedTrace trace(fn, 2);
  for (size_t i = 0; i < _calls.size(); ++i) {
    if (_calls[i]->getCallState() == CALL_STATE_CONNECTED) _calls[i]->recovery(newAddress);
  }
}

// Type 0 ends the conference calls and type 1 the surveillance calls. Other values end nothing.
// The calls remain in the table until their removal has run, so a caller cannot take it as empty
// afterwards.
void GanCallManager::endSpecifyTypeCalls(int32_t callType) {
  const char* const fn = "Gandar::GanCallManager::endSpecifyTypeCalls";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "Enter, %s, callType:%d", fn, callType);
  ScopedTrace trace(fn, 2);
  if (callType > 1) {
    KZPLAT::log(kCallManagerTag, KZPLAT::kLogWarning, "%s, not support callType:%d", fn, callType);
    return;
  }
  for (size_t i = 0; i < _calls.size(); ++i) {
    GanBasicCall& call = *_calls[i];
    // Negative types are refused here inside the loop, so with an empty table they return without
    // the warning that values above 1 always get.
    if (callType < 0) {
      KZPLAT::log(kCallManagerTag, KZPLAT::kLogWarning, "%s, not support callType:%d", fn, callType);
      return;
    }
    const bool wanted = callType == 0 ? dynamic_cast<GanCall*>(&call) != nullptr
                                      : dynamic_cast<GanSurCall*>(&call) != nullptr;
    if (wanted) call.endCall("STATE:200");
  }
}

void GanCallManager::endAllCalls(const std::string& reason) {
  const char* const fn = "Gandar::GanCallManager::endAllCalls";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "Enter, %s, reason:%s", fn, reason.c_str());
  ScopedTrace trace(fn, 2);
  for (size_t i = 0; i < _calls.size(); ++i) _calls[i]->endCall(reason);
}

// ---------------------------------------------------------------------------
// Placing, answering and ending calls.

std::string GanCallManager::processCallMake(UserInfo* userInfo, std::string& callId, const MakeCallParams& params,
                                            const std::string& sdpText) {
  const char* const fn = "Gandar::GanCallManager::processCallMake";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "Enter, %s, callIndex:%d, calleeUri:%s", fn, params.callIndex,
              params.calleeUri.c_str());
  ScopedTrace trace(fn, 2);
  // checkDialString may rewrite its argument, so it works on a copy and the caller's parameters
  // keep the text as it was entered.
  std::string calleeUri = params.calleeUri;
  const std::string checked = checkDialString(calleeUri);
  if (checked != "STATE:200") {
    KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "%s, find exception during process dialing String, %s", fn,
                params.calleeUri.c_str());
    return checked;
  }
  // Conference calls and surveillance exclude each other; startWatch does the same in the other
  // direction with type 0.
  endSpecifyTypeCalls(1);
  if (!ConfigManager::isSupportMultipleCall() && checkCallBehavior(params.endExistingCall, params.callIndex) != 0) {
    // A running call that may not be ended stops the new one here. The text is the same as on
    // success, but callId is left untouched and no call object was made.
    return "STATE:200";
  }
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "%s, make new call", fn);
  // checkCallBehavior skips the call with the new index, so a second dial under an index in use
  // has to be caught separately here.
  if (getCallByIndex(params.callIndex) != nullptr) {
    KZPLAT::log(kCallManagerTag, KZPLAT::kLogError, "%s, having been in the call with callee %s", fn,
                calleeUri.c_str());
    return "SIG:4453";
  }
  const std::string localIpAddr = userInfo != nullptr ? userInfo->getLocalIpAddr() : std::string();
  const std::string number = userInfo != nullptr ? userInfo->getNumber() : std::string();
  auto created = std::make_unique<GanCall>(params.callIndex, localIpAddr, _stack.get(), 0, params.localUri, number,
                                           calleeUri);
  GanCall* call = created.get();
  // The call goes into the table before it dials, because states reported during the dial may look
  // it up by index.
  addCall(std::move(created));
  call->setLocalAddress(localIpAddr);
  // The call dials the rewritten dial string: that is the form the server
  // resolves.
  MakeCallParams dialParams = params;
  dialParams.calleeUri = calleeUri;
  callId = call->dialCall(std::move(dialParams), &sdpText);
  // The dial may have reported states that changed the table: look again.
  call = dynamic_cast<GanCall*>(getCallByIndex(params.callIndex));
  // The call ended and was removed during its own dial. Whether the stack had accepted it can now
  // be told only from callId.
  if (call == nullptr) return callId.empty() ? "SIG:4458" : "STATE:200";
  call->setReportText(params.reportText);
  if (callId.empty()) {
    call->endCall("SIG:499");
    // A failed dial is removed at once and not left to the queue, so the index is free again when
    // this function returns. The pointer is still good after endCall, since that only starts the
    // end.
    destroyCall(call->getStackCallHandle(), call->getCallIndex());
    return "SIG:4458";
  }
  return "STATE:200";
}

// Applies the rule of one call at a time and returns 0 to go on or 2 to refuse. With call 3
// connected and 5 as the new index, endExistingCall false gives 2 and leaves call 3 running, while
// true ends call 3 and gives 0. Where several calls are supported the answer is 0 and nothing is
// ended.
int32_t GanCallManager::checkCallBehavior(bool endExistingCall, int32_t newCallIndex) {
  if (ConfigManager::isSupportMultipleCall()) return 0;
  const char* const fn = "Gandar::GanCallManager::checkCallBehavior";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "Enter, %s, call size:%d newCallIndex:%d", fn,
              static_cast<int32_t>(_calls.size()), newCallIndex);
  ScopedTrace trace(fn, 3);
  for (size_t i = 0; i < _calls.size(); ++i) {
    GanBasicCall& call = *_calls[i];
    // When an incoming call is answered it is already in the table under this index, and it must
    // not be taken for the call that stands in its way.
    if (call.getCallIndex() == newCallIndex) continue;
    if (isEstablished(call)) {
      if (!endExistingCall) return 2;
      if (dynamic_cast<GanSurCall*>(&call) != nullptr) {
        KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "%s, end previours surv call", fn);
        call.endCall("STATE:200");
      } else if (dynamic_cast<GanCall*>(&call) != nullptr) {
        KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "%s, end previours normal call", fn);
        call.endCall("STATE:200");
      } else {
        KZPLAT::log(kCallManagerTag, KZPLAT::kLogError, "%s, unknown call type!", fn);
      }
      // The scan stops at the first established call, so at most one established call is ended per
      // request.
      return 0;
    }
    // Calls of this side that nobody has answered yet are cancelled in passing, and the scan goes
    // on. Received calls that are still ringing are left for the user to answer or refuse.
    if (call.getDirection() == 0 && call.getCallState() != CALL_STATE_CONNECTED) {
      KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "%s, cancel pending outgoing call", fn);
      call.endCall("STATE:200");
    }
  }
  return 0;
}

// Answers an incoming call in one of two ways. If no established call is in the way, the call
// itself dials its answer; otherwise the caller is taken into the connected conference. Existing
// calls are not ended for an answer, which is why checkCallBehavior gets false. Where several
// calls are supported it returns 0, so the merge path is not used there.
std::string GanCallManager::processCallMakeAnswer(UserInfo*, std::string& callId, const AnswerCallParams& params,
                                                  const std::string& sdpText) {
  const char* const fn = "Gandar::GanCallManager::processCallMakeAnswer";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "Enter, %s, callIndex:%d", fn, params.callIndex);
  ScopedTrace trace(fn, 2);
  if (checkCallBehavior(false, params.callIndex) == 0) {
    KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "%s, make new call", fn);
    GanBasicCall* found = getCallByIndex(params.callIndex);
    if (found == nullptr) {
      KZPLAT::log(kCallManagerTag, KZPLAT::kLogWarning, "%s, GanCall has been not exist, ignore this request!", fn);
      return "SIG:4454";
    }
    auto* call = dynamic_cast<GanCall*>(found);
    if (call == nullptr) {
      KZPLAT::log(kCallManagerTag, KZPLAT::kLogWarning, "%s, not GanCall!", fn);
      return "SIG:4457";
    }
    // Answering reuses dialCall: the answer's parameters are converted to those of a placed call,
    // and the call object created in onGanStkIncoming is used again instead of a new one.
    callId = call->dialCall(makeCallParamsFromAnswer(params), &sdpText);
    if (callId.empty()) {
      // Look again: the dial may have changed the table.
      if (GanBasicCall* again = getCallByIndex(params.callIndex)) again->endCall("SIG:499");
      return "SIG:4458";
    }
    return "STATE:200";
  }
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "%s, merge incoming call", fn);
  GanBasicCall* current = nullptr;
  GanBasicCall* base = nullptr;
  // Finds the answered call by its index and a connected call to merge it into. The loop does not
  // stop early, so with several connected calls the last one in the table becomes the base.
  for (const auto& call : _calls) {
    if (call->getCallIndex() == params.callIndex) {
      current = call.get();
    } else if (call->getCallState() == CALL_STATE_CONNECTED) {
      base = call.get();
    }
  }
  auto* baseCall = dynamic_cast<GanCall*>(base);
  auto* currentCall = dynamic_cast<GanCall*>(current);
  if (baseCall != nullptr && currentCall != nullptr) {
    baseCall->accept(currentCall);
  } else {
    KZPLAT::log(kCallManagerTag, KZPLAT::kLogWarning,
                "%s, GanCall has been not exist, ignore this request! pBaseGanCall %p currentGanCall %p", fn,
                static_cast<void*>(base), static_cast<void*>(current));
  }
  return "STATE:200";
}

// Ends a call on the host's request. True tells the host that the request is settled, which can be
// so even if no call has that index.
bool GanCallManager::callDrop(int32_t callIndex, std::string reason) {
  const char* const fn = "Gandar::GanCallManager::callDrop";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "Enter, %s, callIndex[%d], strReason=%s", fn, callIndex,
              reason.c_str());
  ScopedTrace trace(fn, 2);
  if (GanBasicCall* call = getCallByIndex(callIndex)) {
    call->endCall(std::move(reason));
    return true;
  }
  if (ConfigManager::isSupportMultipleCall()) {
    KZPLAT::log(kCallManagerTag, KZPLAT::kLogWarning, "%s, ROOMSRV getCallByIndex error. callIndex:%d", fn,
                callIndex);
    return true;
  }
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogWarning, "%s, avoid UI hang by disconnect status, call size:%d", fn,
              static_cast<int32_t>(_calls.size()));
  // With a single call supported, an unknown index is taken to mean the only call there is: if the
  // host drops 9 while the table holds just call 4, call 4 ends. It ends with "STATE:200" and not
  // with the reason passed in. With no call or several calls the target is unclear and the result
  // is false.
  if (_calls.size() == 1) {
    endAllCalls("STATE:200");
    return true;
  }
  return false;
}

std::string GanCallManager::addOtherCallee(int32_t callIndex, const std::string& ae,
                                           const std::map<std::string, std::vector<std::string>>& callees,
                                           std::string callType) {
  const char* const fn = "Gandar::GanCallManager::addOtherCallee";
  CallManagerEntry entry(*this, fn, callIndex, true);
  if (entry.call == nullptr) return "STATE:200";
  // All dial strings are checked before the first party is added, so one bad entry refuses the
  // whole request and no partial list goes out. The check works on a copy of the key; the call
  // receives the list as it was given.
  for (const auto& callee : callees) {
    std::string dialString = callee.first;
    const std::string checked = checkDialString(dialString);
    if (checked != "STATE:200") {
      KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "%s, find exception during process dialing String, %s", fn,
                  callee.first.c_str());
      return checked;
    }
  }
  if (auto* call = dynamic_cast<GanCall*>(entry.call)) call->addOtherCallee(ae, callees, std::move(callType));
  return "STATE:200";
}

// ---------------------------------------------------------------------------
// Conference features and surveillance.

void GanCallManager::callModeChanged(int32_t callIndex, int32_t callMode, bool audioMute, bool videoMute) {
  forwardToGanCall(*this, "Gandar::GanCallManager::callModeChanged", callIndex, false, [&](GanCall& call) {
    // Before connection a request for the current mode still counts: it
    // replaces an earlier request the call holds for the connection.
    if (call.getCallMode() != callMode || call.getCallState() != CALL_STATE_CONNECTED) {
      call.callModeChange(callMode, audioMute, videoMute);
    }
  });
}
void GanCallManager::updatePairId(int32_t callIndex, const std::string& pairId) {
  forwardToGanCall(*this, "Gandar::GanCallManager::updatePairId", callIndex, false,
                   [&](GanCall& call) { call.updatePairId(pairId); });
}
void GanCallManager::whiteboardStart(int32_t callIndex) {
  forwardToGanCall(*this, "Gandar::GanCallManager::whiteboardStart", callIndex, false,
                   [](GanCall& call) { call.whiteboardStart(); });
}
void GanCallManager::whiteboardStop(int32_t callIndex) {
  forwardToGanCall(*this, "Gandar::GanCallManager::whiteboardStop", callIndex, false,
                   [](GanCall& call) { call.whiteboardStop(); });
}
void GanCallManager::contentliveStart(int32_t callIndex, int32_t mode, bool enableAnnotation) {
  forwardToGanCall(*this, "Gandar::GanCallManager::contentliveStart", callIndex, false,
                   [&](GanCall& call) { call.contentliveStart(mode, enableAnnotation); });
}
void GanCallManager::contentliveStop(int32_t callIndex, int32_t mode) {
  forwardToGanCall(*this, "Gandar::GanCallManager::contentliveStop", callIndex, false,
                   [&](GanCall& call) { call.contentliveStop(mode); });
}
void GanCallManager::annotationStart(int32_t callIndex) {
  forwardToGanCall(*this, "Gandar::GanCallManager::annotationStart", callIndex, false,
                   [](GanCall& call) { call.annotationStart(); });
}
void GanCallManager::annotationStop(int32_t callIndex) {
  forwardToGanCall(*this, "Gandar::GanCallManager::annotationStop", callIndex, false,
                   [](GanCall& call) { call.annotationStop(); });
}
void GanCallManager::recordCtrlStart(int32_t callIndex, const std::string& remoteUri, bool isTransfer) {
  forwardToGanCall(*this, "Gandar::GanCallManager::recordCtrlStart", callIndex, false,
                   [&](GanCall& call) { call.recordStart(remoteUri, isTransfer); });
}
void GanCallManager::recordCtrlStop(int32_t callIndex, const std::string& remoteUri) {
  forwardToGanCall(*this, "Gandar::GanCallManager::recordCtrlStop", callIndex, false,
                   [&](GanCall& call) { call.recordStop(remoteUri); });
}
void GanCallManager::recordCtrlOperate(int32_t callIndex, const std::string& remoteUri, const std::string& operType) {
  forwardToGanCall(*this, "Gandar::GanCallManager::recordCtrlOperate", callIndex, false,
                   [&](GanCall& call) { call.recordOperate(remoteUri, operType); });
}
void GanCallManager::liveCtrlStart(int32_t callIndex, const std::string& liveId) {
  forwardToGanCall(*this, "Gandar::GanCallManager::liveCtrlStart", callIndex, false,
                   [&](GanCall& call) { call.liveStart(liveId); });
}
void GanCallManager::liveCtrlStop(int32_t callIndex) {
  forwardToGanCall(*this, "Gandar::GanCallManager::liveCtrlStop", callIndex, false,
                   [](GanCall& call) { call.liveStop(); });
}
void GanCallManager::terminateRecord(int32_t callIndex, const std::string& remoteUri, bool isRecording) {
  forwardToGanCall(*this, "Gandar::GanCallManager::terminateRecord", callIndex, false,
                   [&](GanCall& call) { call.terminateRecord(remoteUri, isRecording); });
}
void GanCallManager::checkRecord(int32_t callIndex, const std::string& remoteUri, const std::string& reason) {
  forwardToGanCall(*this, "Gandar::GanCallManager::checkRecord", callIndex, false,
                   [&](GanCall& call) { call.recordCheckResult(remoteUri, reason); });
}
// Unlike the feature requests above, this one asks for the warning line when the call is missing.
void GanCallManager::cancelAddCallee(int32_t callIndex, const std::vector<std::string>& callees) {
  forwardToGanCall(*this, "Gandar::GanCallManager::cancelAddCallee", callIndex, true,
                   [&](GanCall& call) { call.cancelAddCallee(callees); });
}
void GanCallManager::dialDtmf(int32_t callIndex, const std::string& targetUri, const std::string& digits) {
  forwardToGanCall(*this, "Gandar::GanCallManager::dialDtmf", callIndex, true,
                   [&](GanCall& call) { call.dialDtmf(targetUri, digits); });
}
void GanCallManager::mute(int32_t callIndex, int32_t procId, bool mute, int32_t mr, bool updateChains) {
  // The single process id and its mute flag are wrapped as a collection of one entry, because
  // muteMedias takes several media at once.
  forwardToGanCall(*this, "Gandar::GanCallManager::mute", callIndex, false,
                   [&](GanCall& call) { call.muteMedias({{procId, mute}}, mr, updateChains); });
}
// The orientation belongs to the device and not to one call, so each connected conference call is
// told. Nothing is stored here: a call that connects later does not get this value from the
// manager.
int32_t GanCallManager::orientationChanged(int32_t orientation) {
  const char* const fn = "Gandar::GanCallManager::orientationChanged";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "Enter, %s, orientation:%d", fn, orientation);
  ScopedTrace trace(fn, 3);
  for (size_t i = 0; i < _calls.size(); ++i) {
    auto* call = dynamic_cast<GanCall*>(_calls[i].get());
    if (call != nullptr && call->getCallState() == CALL_STATE_CONNECTED) call->orientationChanged(orientation);
  }
  return 0;
}
void GanCallManager::callEventNotify(int32_t callIndex, const std::string& remoteUri, int32_t eventType,
                                     const std::string& content) {
  forwardToGanCall(*this, "Gandar::GanCallManager::callEventNotify", callIndex, false,
                   [&](GanCall& call) { call.callEventNotify(remoteUri, eventType, content); });
}
void GanCallManager::setForcedFocus(int32_t callIndex, bool focus) {
  forwardToGanCall(*this, "Gandar::GanCallManager::setForcedFocus", callIndex, true,
                   [&](GanCall& call) { call.setForcedFocus(focus); });
}
void GanCallManager::sendInformation(int32_t callIndex, const std::vector<std::string>& destinations,
                                     const std::string& data) {
  forwardToGanCall(*this, "Gandar::GanCallManager::sendInformation", callIndex, true,
                   [&](GanCall& call) { call.sendInformation(destinations, data); });
}
// The count stays 0 when the index has no conference call. The roster stored here is what
// getTheSameCall searches and what decides whether a repeated call from the same peer replaces the
// old one.
int32_t GanCallManager::updateRoster(int32_t callIndex, const std::map<std::string, std::string>& users) {
  int32_t result = 0;
  forwardToGanCall(*this, "Gandar::GanCallManager::updateRoster", callIndex, false,
                   [&](GanCall& call) { result = call.updateRoster(users); });
  return result;
}
// Recovers a single call on request. In contrast to recoveryAllCalls the state is not tested here,
// and no new address is handed over.
void GanCallManager::recoverCall(int32_t callIndex) {
  forwardToGanCall(*this, "Gandar::GanCallManager::recoverCall", callIndex, false,
                   [](GanCall& call) { call.recovery(std::string()); });
}
// Uses the entry object directly instead of forwardToGanCall so that two lines can be logged:
// whether the index has a call at all, and whether that is a conference call. Whether the call
// really ends is decided in noMediaFlowProcess.
void GanCallManager::noMediaFlowTimeout(int32_t callIndex, int32_t isUdpBlocked, bool isLocalDisconnect) {
  const char* const fn = "Gandar::GanCallManager::noMediaFlowTimeout";
  CallManagerEntry entry(*this, fn, callIndex, false);
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "%s, ganBasicCall:%d", fn, entry.call != nullptr);
  auto* call = dynamic_cast<GanCall*>(entry.call);
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogDebug, "%s, ganCall:%d", fn, call != nullptr);
  if (call != nullptr) call->noMediaFlowProcess(isUdpBlocked != 0, isLocalDisconnect);
}
void GanCallManager::changeMediaServer(int32_t callIndex, const std::string& oldAddress) {
  forwardToGanCall(*this, "Gandar::GanCallManager::changeMediaServer", callIndex, false,
                   [&](GanCall& call) { call.changeMediaServer(oldAddress); });
}
// Starts watching the targets, or adds them to a watch that already runs under this index.
// Conference calls are ended first. If the index belongs to a conference call that is still in the
// table, no watch is started.
void GanCallManager::startWatch(int32_t callIndex, UserInfo* userInfo, std::vector<SurvTarget> watchList) {
  const char* const fn = "Gandar::GanCallManager::startWatch";
  KZPLAT::log(kCallManagerTag, KZPLAT::kLogInfo, "Enter, %s, callIndex:%d, targets:%zu", fn, callIndex,
              watchList.size());
  ScopedTrace trace(fn, 2);
  endSpecifyTypeCalls(0);
  GanBasicCall* found = getCallByIndex(callIndex);
  if (found == nullptr) {
    auto created = std::make_unique<GanSurCall>(callIndex, _stack.get());
    GanSurCall* call = created.get();
    addCall(std::move(created));
    if (call->dialSurCall(userInfo, watchList) == -1) {
      // Look again: the dial may have changed the table.
      if (GanBasicCall* again = getCallByIndex(callIndex)) destroyCall(again->getStackCallHandle(), callIndex);
    }
    return;
  }
  // Only a surveillance call takes more targets; the list can be moved because it is not needed
  // afterwards.
  if (auto* call = dynamic_cast<GanSurCall*>(found)) call->addSurCall(std::move(watchList));
}
// Ends the watch for the listed targets and not for the whole index; what is left of the
// surveillance call is up to stopSurCall.
void GanCallManager::stopWatch(int32_t callIndex, std::vector<SurvTarget> watchList) {
  CallManagerEntry entry(*this, "Gandar::GanCallManager::stopWatch", callIndex, false);
  if (auto* call = dynamic_cast<GanSurCall*>(entry.call)) call->stopSurCall(std::move(watchList));
}
// Passes on only the URIs to be added. The call itself keeps the complete set and sends it whole
// on a change, so the caller need not repeat earlier URIs.
void GanCallManager::startMonitor(int32_t callIndex, const std::vector<std::string>& uriList) {
  forwardToGanCall(*this, "Gandar::GanCallManager::startMonitor", callIndex, false,
                   [&](GanCall& call) { call.startMonitor(uriList); });
}
void GanCallManager::stopMonitor(int32_t callIndex, const std::vector<std::string>& uriList) {
  forwardToGanCall(*this, "Gandar::GanCallManager::stopMonitor", callIndex, false,
                   [&](GanCall& call) { call.stopMonitor(uriList); });
}

}  // namespace Gandar
