#pragma once

#include <cstdint>
#include <string>

#include "kzplat/src/NoCopy.h"

namespace Gandar {

class GanStack;

// The common base of the conference call and the surveillance call, as far
// as the call manager reads it: identity, state and mode, ending, and the
// network-loss handling. The call objects themselves build on it.
//
// Threading: the signalling host queue only.
class GanBasicCall : public KZPLAT::NoCopy {
 public:
  GanBasicCall() = default;
  virtual ~GanBasicCall() = default;

  // Starts the orderly end of the call with that reason; the call later
  // posts its own destruction.
  virtual void endCall(std::string reason) = 0;

  // A connected call waits for the network to come back.
  void waitForReconnect() { waitingReconnect = true; }
  // Re-establishes the call's media on `newAddress` ("" for the current one).
  bool recovery(const std::string& newAddress);

  int32_t getCallIndex() const { return _callIndex; }
  void setCallIndex(int32_t callIndex) { _callIndex = callIndex; }
  int32_t getStackCallHandle() const { return stackCallHandle; }
  int32_t getCallState() const { return callState; }
  int32_t getPreviousCallState() const { return previousCallState; }
  int32_t getDirection() const { return direction; }
  int32_t getCallMode() const { return callMode; }
  void setCallMode(int32_t mode) { callMode = mode; }
  GanStack* getStack() const { return stack; }
  bool isWaitingReconnect() const { return waitingReconnect; }

 protected:
  int32_t _callIndex = 0;
  std::string meetingId;
  GanStack* stack = nullptr;
  int32_t stackCallHandle = -1;
  int32_t callState = 0;
  int32_t previousCallState = 0;
  int32_t callMode = 0;
  int32_t previousCallMode = 0;
  std::string localUri;
  std::string remoteUri;
  std::string localAddress;
  int32_t direction = 0;
  bool waitingReconnect = false;
};

}  // namespace Gandar
