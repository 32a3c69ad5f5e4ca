#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace KZPLAT {
class WorkQueue;
}

namespace Gandar {

class GanInnerMsg;
class GanMsg;
class GanUriHeader;
class Sdp;

// Everything the signalling stack needs of the call layer above it: the
// stack knows calls only by handle and hands every report, every message
// that is not part of the plain call flow and every outbound message to this
// interface. The declaration order of the operations is fixed.
//
// Every operation is called synchronously from inside a stack operation on
// the signalling host queue, and may call back into the stack on the same
// queue before it returns.
class IGanCallBack {
 public:
  virtual ~IGanCallBack() = default;

  // A stack call entered `state` (a GanStkCallState). `sdp` is the media
  // description of the message that caused the change, or null; it belongs
  // to the stack and is valid only during the call. `callId` is the stack
  // call's own id, `autoMute` "mute", "forcemute" or "", `vc` the call's vc
  // text and `commonStr` the JSON text of the message's properties (or "").
  virtual void onGanStkCallStateChanged(int32_t hGanCall, int32_t state, std::string reason, const Sdp* sdp,
                                        const std::string& meetingId, const std::string& callId,
                                        const std::string& autoMute, const std::string& vc,
                                        const std::string& commonStr) = 0;
  // A message of the call that carries no call event. For an outgoing one
  // the answer decides whether it is sent. The message stays the stack's.
  virtual bool onGanStkNotCallMsgCallBack(int32_t hGanCall, GanMsg* msg) = 0;
  // A time-out of a guarded request (event: a GanStkCallEvent); `msg` is the
  // request as it was sent. The message stays the stack's.
  virtual bool onGanStkNotCallEventCallBack(int32_t hGanCall, int32_t event, GanMsg* msg) = 0;
  // Whether the call may act on `msg` now; the stack itself never asks.
  virtual bool onGanStkCheckMsgCanExecuted(int32_t hGanCall, GanMsg* msg, int32_t& errorCode) = 0;
  // A new-call (or add) notification was accepted and made the stack call
  // `hGanCall`: `localUri` is the notification's from-party uri, `remoteUri`
  // its to-party.
  virtual void onGanStkIncoming(int32_t hGanCall, const std::string& meetingId, const std::string& localUri,
                                const GanUriHeader& remoteUri, const std::string& role, bool isAdding,
                                const std::string& append, const std::string& groupVc, bool autoAnswer,
                                const std::string& commonStr) = 0;
  // Last header adjustments of a message about to be sent.
  virtual void onSetSignalProperty(GanMsg* msg) = 0;
  // Hands an outbound message (protoFlag 1 a GanMsg, 2 a GanControlMsg) to
  // reliable delivery. `callIndex` is the call layer's index of the call (0
  // for messages outside any call). The message stays the caller's.
  virtual int32_t onGanStkSendMsg(int32_t callIndex, GanInnerMsg* msg, int32_t sigMode, uint8_t protoFlag) = 0;
  // One trace line of the stack (isSdp 1 for media-description lines).
  virtual void onGanStkLog(int32_t level, int32_t isSdp, const char* format, va_list args) = 0;
  // The host work queue on which the stack's timers run; may be null.
  virtual KZPLAT::WorkQueue* getWorkQueue() = 0;
  // The call layer's index of the stack call, -1 when it has none.
  virtual int32_t getCallIndex(int32_t hGanCall) = 0;
};

// The stack's trace log. The sink is process-wide and, like the stack, used
// only on the signalling host queue: the stack installs its callback object
// in `init` and removes it when torn down. Without a sink lines are dropped.
void setStackCallback(IGanCallBack* callback);
IGanCallBack* getStackCallback();
int stackLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int stackSdpLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Gandar
