/*
 * Connects the signalling stack to the call layer. A stack report carries a stack call handle; the
 * handle is looked up, the call found is cast to a conference or a surveillance call, and the
 * report is handed to that object. A new incoming offer has no call object yet, so one is built
 * here, stored in the call manager and announced to the host through the controller. In the other
 * direction, outbound messages go to the controller's reliable delivery and the stack's trace
 * lines go to the log.
 */
#include "gandar/source/GanCallBackImp.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "gandar/source/ConfigManager.h"
#include "gandar/source/GanBasicCall.h"
#include "gandar/source/GanCall.h"
#include "gandar/source/GanCallManager.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanMsg.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "gandar/source/GanSurCall.h"
#include "gandar/source/GanUriHeader.h"
#include "gandar/source/Transformer.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kCallBackTag = "GD";
// The longest stack trace line.
constexpr size_t kStackLogLineMax = 10000;

}  // namespace

GanCallBackImp::GanCallBackImp(GanController* controller, GanCallManager* callManager)
    : _controller(controller), _callManager(callManager) {}

// The call modes an incoming call is announced with.
constexpr int32_t kIncomingAudioVideo = 0;
constexpr int32_t kIncomingAudioOnly = 1;
constexpr int32_t kIncomingTel = 4;
// GanCallManager::onCallStateChanged compares a call's mode with this same value, 6, to find
// content-only offers that still wait for an answer, so the two places must change together.
constexpr int32_t kIncomingContentOnly = 6;

void GanCallBackImp::onGanStkCallStateChanged(int32_t hGanCall, int32_t state, std::string reason, const Sdp* sdp,
                                              const std::string& meetingId, const std::string&,
                                              const std::string& autoMute, const std::string& vc,
                                              const std::string& commonStr) {
  const char* const fn = "Gandar::GanCallBackImp::onGanStkCallStateChanged";
  KZPLAT::log(kCallBackTag, KZPLAT::kLogInfo, "Enter, %s, hGanCall:%d,eState:%d,eCode:%s", fn, hGanCall, state,
              reason.c_str());
  if (_controller == nullptr) {
    KZPLAT::log(kCallBackTag, KZPLAT::kLogError, "%s, Controller pointer is NULL!%x", fn, 0u);
    return;
  }
  // From here on the call layer's own state values are used; the entry line above still shows the
  // stack's number, so the two can differ in a log.
  const CallState callState = Transformer::getCallStateFromSigState(state);
  GanBasicCall* found = _controller->getCallByHandle(hGanCall);
  // The call's own report names the vc text where the mute instruction
  // would be expected and the other way round: that is what the host reads.
  if (auto* call = dynamic_cast<GanCall*>(found)) {
    call->onCallStateUpdated(callState, sdp, std::move(reason), meetingId, call->getRemoteUri(), vc, autoMute,
                             commonStr);
  } else if (auto* surCall = dynamic_cast<GanSurCall*>(found)) {
    // A surveillance call gets vc twice, as the fourth and the sixth argument. The meeting id, the
    // mute text and the common text are not passed on to it.
    surCall->onCallStateUpdated(callState, sdp, std::move(reason), vc, std::string(), vc, std::string(),
                                std::string());
  }
}

// False means either that no call took the message or that the call declined it. The bRet line
// tells the two apart, because it is written only when a call was found.
bool GanCallBackImp::onGanStkNotCallMsgCallBack(int32_t hGanCall, GanMsg* msg) {
  const char* const fn = "Gandar::GanCallBackImp::onGanStkNotCallMsgCallBack";
  GanBasicCall* call = notCallTarget(fn, hGanCall, msg);
  const bool result = call != nullptr && call->notCallMsgHandle(msg);
  if (call != nullptr) KZPLAT::log(kCallBackTag, KZPLAT::kLogDebug, "%s, bRet:%d", fn, result);
  return result;
}

bool GanCallBackImp::onGanStkNotCallEventCallBack(int32_t hGanCall, int32_t event, GanMsg* msg) {
  const char* const fn = "Gandar::GanCallBackImp::onGanStkNotCallEventCallBack";
  GanBasicCall* call = notCallTarget(fn, hGanCall, msg);
  const bool result = call != nullptr && call->notCallEventHandle(event, msg);
  if (call != nullptr) KZPLAT::log(kCallBackTag, KZPLAT::kLogDebug, "%s, bRet:%d", fn, result);
  return result;
}

// Shared front half of the two callbacks above. The caller's own name comes in as fn, so that the
// log lines show the callback and not this helper.
GanBasicCall* GanCallBackImp::notCallTarget(const char* fn, int32_t hGanCall, GanMsg* msg) {
  KZPLAT::log(kCallBackTag, KZPLAT::kLogInfo, "Enter, %s, hGanCall[%d].", fn, hGanCall);
  if (_controller == nullptr) {
    KZPLAT::log(kCallBackTag, KZPLAT::kLogError, "%s, Controller pointer is NULL!%x", fn, 0u);
    return nullptr;
  }
  if (msg == nullptr) {
    KZPLAT::log(kCallBackTag, KZPLAT::kLogError, "%s, pMsg is null.", fn);
    return nullptr;
  }
  GanBasicCall* call = _controller->getCallByHandle(hGanCall);
  // A dynamic_cast of a null pointer gives null, so this one test refuses an unknown handle as
  // well as a call of another kind.
  if (dynamic_cast<GanCall*>(call) == nullptr && dynamic_cast<GanSurCall*>(call) == nullptr) return nullptr;
  return call;
}

// On the early returns errorCode keeps the value the caller gave it, so a false result does not by
// itself mean that a code was set.
bool GanCallBackImp::onGanStkCheckMsgCanExecuted(int32_t hGanCall, GanMsg* msg, int32_t& errorCode) {
  const char* const fn = "Gandar::GanCallBackImp::onGanStkCheckMsgCanExecuted";
  KZPLAT::log(kCallBackTag, KZPLAT::kLogDebug, "Enter, %s, hGanCall[%d].", fn, hGanCall);
  if (_controller == nullptr) {
    KZPLAT::log(kCallBackTag, KZPLAT::kLogError, "%s, Controller pointer is NULL!%x", fn, 0u);
    return false;
  }
  if (msg == nullptr) {
    KZPLAT::log(kCallBackTag, KZPLAT::kLogError, "%s, pMsg is null.", fn);
    return false;
  }
  GanBasicCall* found = _controller->getCallByHandle(hGanCall);
  if (found == nullptr) {
    KZPLAT::log(kCallBackTag, KZPLAT::kLogError, "%s, not find related GanCall!", fn);
    return false;
  }
  // Only a conference call decides; a watch never holds a message back
  // through this path.
  auto* call = dynamic_cast<GanCall*>(found);
  const bool result = call != nullptr && call->canExecuteMsg(msg, errorCode);
  KZPLAT::log(kCallBackTag, KZPLAT::kLogDebug, "%s, bRet:%d,errorCode:%d", fn, result, errorCode);
  return result;
}

// Builds and fills the call object first, then stores it, then announces it. The host may act on
// the call index during the announcement, so the call must already be in the table by then.
void GanCallBackImp::onGanStkIncoming(int32_t hGanCall, const std::string& meetingId, const std::string& localUri,
                                      const GanUriHeader& remoteUri, const std::string& role, bool isAdding,
                                      const std::string& append, const std::string& groupVc, bool autoAnswer,
                                      const std::string& commonStr) {
  const char* const fn = "Gandar::GanCallBackImp::onGanStkIncoming";
  KZPLAT::log(kCallBackTag, KZPLAT::kLogInfo, "Enter, %s, strRemoteUri:%s,strLocalUri:%s,meetId:%s,hGanCall:%d", fn,
              remoteUri.uri.c_str(), localUri.c_str(), meetingId.c_str(), hGanCall);
  if (_callManager == nullptr || _controller == nullptr) {
    KZPLAT::log(kCallBackTag, KZPLAT::kLogError, "%s, ganManager or controller pointer is NULL!%x,%x", fn,
                _callManager != nullptr ? 1u : 0u, _controller != nullptr ? 1u : 0u);
    return;
  }
  GanStack* stack = _callManager->getGanStack();
  if (stack == nullptr) return;
  const int32_t callIndex = _controller->newCallIndex();
  auto created = std::make_unique<GanCall>(callIndex, _controller->getConfigManager()->getLocalIpAddr(), stack, 1,
                                           localUri, std::string(), remoteUri.uri);
  GanCall* call = created.get();
  // Later stack reports name the call by this handle alone; without it getCallByHandle could not
  // find the object.
  call->setStackCall(hGanCall);
  call->setMeetingId(meetingId);
  call->setIncomingText(localUri);
  // A peer that calls again while its one-party call still runs replaces
  // that call.
  GanCall* same = _callManager->getTheSameCall(remoteUri.uri);
  // The new call is not in the table yet, so the lookup can only return an older one. A roster
  // count of exactly 1 is required: with 2 or more participants the running call is a real
  // conference and stays.
  if (same != nullptr && same->getRosterUserCount() == 1) {
    KZPLAT::log(kCallBackTag, KZPLAT::kLogInfo, "%s, find the same call, drop it first", fn);
    same->endCall("STATE:200");
  }
  _callManager->addCall(std::move(created));
  int32_t callMode = kIncomingAudioVideo;
  if (isAdding) {
    _controller->callAdding(callIndex, localUri, remoteUri.uri, remoteUri.number, remoteUri.displayname, callMode,
                            append, groupVc, remoteUri.dt, autoAnswer, remoteUri.forceAutoAnswer, remoteUri.triggerBy,
                            commonStr);
  } else {
    // The address is tested before the role: a URI containing "@TEL" is announced with mode 4 even
    // if the role is "content". Any role other than the two below keeps mode 0, and an added party
    // above is announced with mode 0 whatever its role.
    if (remoteUri.uri.find("@TEL") != std::string::npos) {
      callMode = kIncomingTel;
    } else if (role == "content") {
      callMode = kIncomingContentOnly;
    } else if (role == "audioOnly") {
      callMode = kIncomingAudioOnly;
    }
    _controller->callIncoming(callIndex, localUri, remoteUri.uri, remoteUri.number, remoteUri.displayname, callMode,
                              append, remoteUri.dt, autoAnswer, remoteUri.forceAutoAnswer, remoteUri.triggerBy,
                              commonStr);
  }
  // The host may have answered or ended calls inside the report: look again.
  if (GanBasicCall* added = _callManager->getCallByIndex(callIndex)) {
    added->setCallMode(callMode);
    // Current and previous mode start out equal, so a later "none" request, which asks for the
    // previous mode, has a defined mode to return to.
    added->setPreviousCallMode(callMode);
  }
}

void GanCallBackImp::onSetSignalProperty(GanMsg* msg) {
  if (_controller == nullptr) {
    KZPLAT::log(kCallBackTag, KZPLAT::kLogError, "%s, Controller pointer is NULL!%x",
                "Gandar::GanCallBackImp::onSetSignalProperty", 0u);
    return;
  }
  if (msg == nullptr || msg->getMethod() != ANSWER) return;
  const GanSubType subType = msg->getSubType();
  // Only answers to a record start or stop are marked; every other message passes through
  // unchanged.
  if (subType == SUB_START_RECORD || subType == SUB_STOP_RECORD) msg->setAction("transfer");
}

int32_t GanCallBackImp::onGanStkSendMsg(int32_t callIndex, GanInnerMsg* msg, int32_t sigMode, uint8_t protoFlag) {
  GanRetransmitMgr* delivery = _controller != nullptr ? _controller->getRetransmitMgr() : nullptr;
  if (delivery == nullptr) {
    KZPLAT::log(kCallBackTag, KZPLAT::kLogError, "%s, Controller pointer is NULL!",
                "Gandar::GanCallBackImp::onGanStkSendMsg");
    return -1;
  }
  return delivery->sendMsg(callIndex, msg, sigMode, protoFlag);
}

void GanCallBackImp::onGanStkLog(int32_t level, int32_t isSdp, const char* format, va_list args) {
  if (format == nullptr) return;
  // A level outside the error-to-debug range, on either side, becomes debug, so an unknown level
  // cannot pass as an urgent one.
  const int32_t lineLevel = level >= KZPLAT::kLogError && level <= KZPLAT::kLogDebug ? level : KZPLAT::kLogDebug;
  // Formatted only for a line that is written.
  if (lineLevel > KZPLAT::getLogLevel()) return;
  char text[kStackLogLineMax + 1];
  // vsnprintf cuts the text to the buffer and always ends it with a zero byte: of a line of 12000
  // characters the first 10000 are kept. The result is then logged as a "%s" argument, so percent
  // signs in it are not read as a format again.
  vsnprintf(text, sizeof text, format, args);
  KZPLAT::log(kCallBackTag, lineLevel, "%s%s", isSdp != 0 ? "[STKSDP]" : "[STKSIG]", text);
}

KZPLAT::WorkQueue* GanCallBackImp::getWorkQueue() {
  return _controller != nullptr ? _controller->getWorkQueue() : nullptr;
}

// Asks the call manager directly, so unlike the callbacks above it also works without a
// controller.
int32_t GanCallBackImp::getCallIndex(int32_t hGanCall) {
  GanBasicCall* call = _callManager != nullptr ? _callManager->getCallByHandle(hGanCall) : nullptr;
  if (call == nullptr) {
    KZPLAT::log(kCallBackTag, KZPLAT::kLogError, "%s, getCallIndex is error! HGANCALL:%d",
                "Gandar::GanCallBackImp::getCallIndex", hGanCall);
    return -1;
  }
  return call->getCallIndex();
}

}  // namespace Gandar
