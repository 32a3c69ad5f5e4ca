#pragma once

#include <cstdint>
#include <string>

namespace KZPLAT {
class WorkQueue;
}

namespace Gandar {

class GanBuffer;
class GanInnerMsg;
class UserInfo;

// What reliable delivery (GanRetransmitMgr) needs of the signalling
// controller that owns it: the way out to the host channel, the stack's call
// lookups, ending a call, the call manager's inbound entry and network
// handling, and the host work queue. The controller implements it; the
// operations keep the names and arguments of the controller's own.
//
// Every operation is called on the controller's host work queue and may
// re-enter the delivery manager before it returns.
class IGanDeliveryController {
 public:
  virtual ~IGanDeliveryController() = default;

  // Frames `payload` (sig mode 0 conference, 1 surveillance; protoFlag 1 a
  // call message, 2 a control message) and hands it to the host channel.
  // 0 on success, -1 on failure. The first argument is informational.
  virtual int32_t msgSend(int32_t callIndex, const GanBuffer& payload, const std::string& callId, int32_t sigMode,
                          uint8_t protoFlag) = 0;
  // 0 and the sig mode of the stack call with that id, or -1.
  virtual int32_t getSigMode(const std::string& callId, int32_t& sigMode) = 0;
  // The id of the stack call with these parties and meeting, or "".
  virtual std::string findCallId(const std::string& localUri, const std::string& remoteUri,
                                 const std::string& meetingId) = 0;
  // Ends the call with that index; `text` is not used.
  virtual void callDrop(int32_t callIndex, const std::string& text, const std::string& reason) = 0;
  // The call manager's inbound entry: true when the message was taken. The
  // message stays the caller's.
  virtual bool callManagerMsgReceived(GanInnerMsg* msg, uint8_t protoFlag) = 0;
  // The call manager's network handling.
  virtual void callManagerNetworkDisProcess() = 0;
  virtual void callManagerStartSignalStack(UserInfo* userInfo) = 0;
  virtual void callManagerUpdateGanStack(UserInfo* userInfo) = 0;
  virtual void callManagerRecoveryAllCalls(const std::string& newAddress) = 0;
  // The host work queue; null before the controller was given one.
  virtual KZPLAT::WorkQueue* getWorkQueue() = 0;
};

}  // namespace Gandar
