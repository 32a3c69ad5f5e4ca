#include "gandar/source/GanSurCall.h"

#include <utility>

#include "gandar/source/GanController.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/ScopedTrace.h"
#include "gandar/source/Transformer.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kSurCallTag = "GD";

void surCallEntry(const char* fn, int32_t callIndex) {
  KZPLAT::log(kSurCallTag, KZPLAT::kLogDebug, "Enter, %s, callIndex:%d", fn, callIndex);
}

}  // namespace

GanSurCall::GanSurCall(int32_t callIndex, GanStack* stack) {
  _callIndex = callIndex;
  this->stack = stack;
}

void GanSurCall::endCall(std::string reason) {
  const char* const fn = "Gandar::GanSurCall::endCall";
  KZPLAT::log(kSurCallTag, KZPLAT::kLogDebug, "Enter, %s, reason:%s", fn, reason.c_str());
  ScopedTrace trace(fn, 3);
  if (stack != nullptr && stackCallHandle != -1) stack->ganSurCallDrop(stackCallHandle, reason);
}

bool GanSurCall::notCallEventHandle(int32_t, GanMsg*) {
  surCallEntry("Gandar::GanSurCall::notCallEventHandle", _callIndex);
  return false;
}

bool GanSurCall::notCallMsgHandle(GanMsg*) {
  surCallEntry("Gandar::GanSurCall::notCallMsgHandle", _callIndex);
  return false;
}

bool GanSurCall::onCallStateUpdated(int32_t state, const Sdp*, std::string, const std::string&, const std::string&,
                                    const std::string&, const std::string&, const std::string&) {
  surCallEntry("Gandar::GanSurCall::onCallStateUpdated", _callIndex);
  previousCallState = callState;
  callState = state;
  return true;
}

void GanSurCall::allConnected(const Sdp*) { surCallEntry("Gandar::GanSurCall::allConnected", _callIndex); }

void GanSurCall::reportReconnState(bool isSucc, bool, const Sdp*) {
  surCallEntry("Gandar::GanSurCall::reportReconnState", _callIndex);
  if (!isSucc) endCall("SIG:499");
}

int32_t GanSurCall::dialSurCall(UserInfo*, std::vector<SurvTarget> watchList) {
  const char* const fn = "Gandar::GanSurCall::dialSurCall";
  KZPLAT::log(kSurCallTag, KZPLAT::kLogInfo, "Enter, %s, targets:%zu", fn, watchList.size());
  ScopedTrace trace(fn, 2);
  // The watch's receive chains need the surveillance media set-up, which
  // has not landed: no local port can be given to the watch yet.
  KZPLAT::log(kSurCallTag, KZPLAT::kLogError, "%s, allocate port failure", fn);
  return -1;
}

void GanSurCall::addSurCall(std::vector<SurvTarget> watchList) {
  surCallEntry("Gandar::GanSurCall::addSurCall", _callIndex);
  if (callState != CALL_STATE_CONNECTED) {
    pendingTargets.insert(pendingTargets.end(), watchList.begin(), watchList.end());
  }
}

void GanSurCall::stopSurCall(std::vector<SurvTarget>) { surCallEntry("Gandar::GanSurCall::stopSurCall", _callIndex); }

void GanSurCall::onWatchIPCStateChanged(const std::string& uri, bool isSuccess, const std::string& reason) {
  KZPLAT::log(kSurCallTag, KZPLAT::kLogDebug, "Enter, %s, ipcUri:%s, isSuccess:%d, reason:%s",
              "Gandar::GanSurCall::onWatchIPCStateChanged", uri.c_str(), isSuccess ? 1 : 0, reason.c_str());
  if (GanController* controller = GanController::currentInstance()) {
    controller->onWatchIPCStateChanged(_callIndex, vcNumber, Transformer::parseSurveillanceUri(uri), isSuccess ? 3 : 4,
                                       reason);
  }
}

}  // namespace Gandar
