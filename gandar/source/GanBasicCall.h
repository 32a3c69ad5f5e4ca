#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "gandar/source/ReConnectHandler.h"
#include "kzplat/src/NoCopy.h"

namespace Gandar {

class Conference;
class GanMsg;
class GanStack;
class Sdp;

// The common base of the conference call and the surveillance call, as far
// as the call manager and the stack callback object read it: identity, state
// and mode, the reports of the stack, ending, and the network-loss handling.
// The call objects build the rest on it.
//
// Threading: the signalling host queue only.
class GanBasicCall : public KZPLAT::NoCopy {
 public:
  // Creates the call's conference (its added parties).
  GanBasicCall();
  virtual ~GanBasicCall();

  // Starts the orderly end of the call with that reason; the call later
  // posts its own destruction. Never removes the call from the table itself.
  virtual void endCall(std::string reason) = 0;
  // A time-out of a guarded request that is not a call-state event.
  virtual bool notCallEventHandle(int32_t event, GanMsg* msg) = 0;
  // A message of the call that is not a call-state message.
  virtual bool notCallMsgHandle(GanMsg* msg) = 0;
  // The stack call changed state. `remoteSdp` belongs to the stack and is
  // valid only during the call; it is null when the message had none.
  virtual bool onCallStateUpdated(int32_t state, const Sdp* remoteSdp, std::string reason,
                                  const std::string& meetingId, const std::string& remoteUri,
                                  const std::string& automute, const std::string& text,
                                  const std::string& commonStr) = 0;
  // Media and signalling are connected.
  virtual void allConnected(const Sdp* remoteSdp) = 0;
  // The result of a reconnection.
  virtual void reportReconnState(bool isSucc, bool isResetMedia, const Sdp* remoteSdp) = 0;
  // Closes every chain the call opened.
  virtual void closeAllProcChains() {}
  // The server asked for a renegotiation of the call's media.
  virtual void serverForceReNegotiation();

  // A connected call waits for the network to come back.
  void waitForReconnect() { waitingReconnect = true; }
  // Re-establishes the call's media on `newAddress` ("" for the current one).
  bool recovery(const std::string& newAddress);
  // Applies a set of chain mute changes (proc-chain id -> muted) for reason
  // `mr`; the status notification and the chain updates come with the media
  // status work, until then the request is only logged.
  void muteMedias(const std::map<int32_t, bool>& changes, int32_t mr, bool updateChains);

  int32_t getCallIndex() const { return _callIndex; }
  void setCallIndex(int32_t callIndex) { _callIndex = callIndex; }
  int32_t getStackCallHandle() const { return stackCallHandle; }
  int32_t getCallState() const { return callState; }
  int32_t getPreviousCallState() const { return previousCallState; }
  int32_t getDirection() const { return direction; }
  std::string getVcNumber() const { return vcNumber; }
  int32_t getCallMode() const { return callMode; }
  GanStack* getStack() const { return stack; }
  void setLocalUri(const std::string& uri) { localUri = uri; }
  void setCallMode(int32_t mode) { callMode = mode; }
  void setPreviousCallMode(int32_t mode) { previousCallMode = mode; }
  void setLocalAddress(const std::string& address) { localAddress = address; }
  bool isWaitingReconnect() const { return waitingReconnect; }
  Conference* getConference() const { return conference.get(); }
  ReConnectHandler* getReConnectHandler() { return &reconnectHandler; }

 protected:
  int32_t _callIndex = 0;
  std::string meetingId;
  GanStack* stack = nullptr;
  int32_t stackCallHandle = -1;
  int32_t callState = 0;
  int32_t previousCallState = 0;
  int32_t callMode = 0;
  int32_t mediaCallMode = 0;
  int32_t previousCallMode = 0;
  std::string localUri;
  std::string remoteUri;
  std::string localAddress;
  int32_t direction = 0;
  std::string vcNumber;
  std::string endReason = "STATE:200";
  std::unique_ptr<Conference> conference;
  bool waitingReconnect = false;
  ReConnectHandler reconnectHandler{this};
};

}  // namespace Gandar
