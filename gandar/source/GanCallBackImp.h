#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "gandar/source/IGanCallBack.h"
#include "kzplat/src/NoCopy.h"

namespace Gandar {

class GanBasicCall;
class GanCallManager;
class GanController;

// The stack's way into the call layer: it turns stack call handles into call
// objects and passes outbound messages to reliable delivery; it is also the
// sink of the stack's trace log. No state of its own.
//
// Threading: called only from the stack, on the signalling host queue.
class GanCallBackImp : public IGanCallBack, public KZPLAT::NoCopy {
 public:
  // Neither is owned; both outlive this object.
  GanCallBackImp(GanController* controller, GanCallManager* callManager);

  // The call objects answer these (found by stack handle); a stack call
  // without one is left alone. A new incoming call (or added party) becomes
  // a conference call in the table and is announced to the host.
  void onGanStkCallStateChanged(int32_t hGanCall, int32_t state, std::string reason, const Sdp* sdp,
                                const std::string& meetingId, const std::string& callId, const std::string& autoMute,
                                const std::string& vc, const std::string& commonStr) override;
  bool onGanStkNotCallMsgCallBack(int32_t hGanCall, GanMsg* msg) override;
  bool onGanStkNotCallEventCallBack(int32_t hGanCall, int32_t event, GanMsg* msg) override;
  bool onGanStkCheckMsgCanExecuted(int32_t hGanCall, GanMsg* msg, int32_t& errorCode) override;
  void onGanStkIncoming(int32_t hGanCall, const std::string& meetingId, const std::string& localUri,
                        const GanUriHeader& remoteUri, const std::string& role, bool isAdding,
                        const std::string& append, const std::string& groupVc, bool autoAnswer,
                        const std::string& commonStr) override;
  void onSetSignalProperty(GanMsg* msg) override;

  // To the controller's reliable delivery.
  int32_t onGanStkSendMsg(int32_t callIndex, GanInnerMsg* msg, int32_t sigMode, uint8_t protoFlag) override;
  // "[STKSDP]" or "[STKSIG]" and the line, under the library's tag; levels
  // beyond debug are written at debug.
  void onGanStkLog(int32_t level, int32_t isSdp, const char* format, va_list args) override;
  // The controller's host queue; null without a controller.
  KZPLAT::WorkQueue* getWorkQueue() override;
  // -1, with an error line, for a handle that no call has.
  int32_t getCallIndex(int32_t hGanCall) override;

 private:
  // The call of a message or event outside the call flow, with the entry
  // and refusal lines; null when it has none of either kind.
  GanBasicCall* notCallTarget(const char* fn, int32_t hGanCall, GanMsg* msg);

  GanController* _controller;
  GanCallManager* _callManager;
};

}  // namespace Gandar
