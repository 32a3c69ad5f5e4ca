#include "gandar/source/GanCallBackImp.h"

#include <cstdio>

#include "gandar/source/GanBasicCall.h"
#include "gandar/source/GanCallManager.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanRetransmitMgr.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kCallBackTag = "GD";
// The longest stack trace line.
constexpr size_t kStackLogLineMax = 10000;

}  // namespace

GanCallBackImp::GanCallBackImp(GanController* controller, GanCallManager* callManager)
    : _controller(controller), _callManager(callManager) {}

void GanCallBackImp::onGanStkCallStateChanged(int32_t, int32_t, std::string, const Sdp*, const std::string&,
                                              const std::string&, const std::string&, const std::string&,
                                              const std::string&) {}

bool GanCallBackImp::onGanStkNotCallMsgCallBack(int32_t, GanMsg*) { return false; }

bool GanCallBackImp::onGanStkNotCallEventCallBack(int32_t, int32_t, GanMsg*) { return false; }

bool GanCallBackImp::onGanStkCheckMsgCanExecuted(int32_t, GanMsg*, int32_t&) { return false; }

void GanCallBackImp::onGanStkIncoming(int32_t, const std::string&, const std::string&, const GanUriHeader&,
                                      const std::string&, bool, const std::string&, const std::string&, bool,
                                      const std::string&) {}

void GanCallBackImp::onSetSignalProperty(GanMsg*) {}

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
  const int32_t lineLevel = level >= KZPLAT::kLogError && level <= KZPLAT::kLogDebug ? level : KZPLAT::kLogDebug;
  // Formatted only for a line that is written.
  if (lineLevel > KZPLAT::getLogLevel()) return;
  char text[kStackLogLineMax];
  vsnprintf(text, sizeof text, format, args);
  KZPLAT::log(kCallBackTag, lineLevel, "%s%s", isSdp != 0 ? "[STKSDP]" : "[STKSIG]", text);
}

KZPLAT::WorkQueue* GanCallBackImp::getWorkQueue() {
  return _controller != nullptr ? _controller->getWorkQueue() : nullptr;
}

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
