#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gandar/source/GanBasicCall.h"
#include "gandar/source/IUICallBack.h"

namespace Gandar {

class UserInfo;

// One surveillance (watch) call: the cameras this side watches over one
// signalling call to the server. It receives through six chains whose records
// reach the host in one piece once the call is connected; every camera is a
// party of the call's conference, added and removed by its own exchange, and
// its outcome is reported one by one. Cameras requested before the call is
// connected wait in `pendingTargets`.
//
// Threading: the signalling host queue only; nothing is locked. The call
// leaves the table through the destruction task it posts when disconnected.
class GanSurCall : public GanBasicCall {
 public:
  // `stack` is not owned.
  GanSurCall(int32_t callIndex, GanStack* stack);

  // Drops the stack call; a call still ringing ends with "SIG:486", one in
  // early media with "SIG:487" in place of a plain "STATE:200".
  void endCall(std::string reason) override;
  bool notCallEventHandle(int32_t event, GanMsg* msg) override;
  bool notCallMsgHandle(GanMsg* msg) override;
  // `automute` is the stack's vc text: the watch's vc number.
  bool onCallStateUpdated(int32_t state, const Sdp* remoteSdp, std::string reason, const std::string& meetingId,
                          const std::string& remoteUri, const std::string& automute, const std::string& text,
                          const std::string& commonStr) override;
  void allConnected(const Sdp* remoteSdp) override;
  // Success always tells the peer the mute status again, with or without a
  // new description; failure ends the call with "SIG:499".
  void reportReconnState(bool isSucc, bool isResetMedia, const Sdp* remoteSdp) override;
  // Deletes every chain record and closes its chain in the host.
  void closeAllProcChains() override;

  // Places the watch with the basic capability set as an observer; the
  // cameras are added once it is connected. 0 placed; 1 refused by the stack
  // with a stack call left (dropping it ends the call); -1 nothing placed and
  // nothing left to end it (no local port, or no stack call): the caller
  // removes the call.
  int32_t dialSurCall(UserInfo* userInfo, std::vector<SurvTarget> watchList);
  // Adds cameras: at once on a connected call, else after connection.
  void addSurCall(std::vector<SurvTarget> watchList);
  // Removes cameras: from a connected call (the last one ends it), else from
  // those still waiting.
  void stopSurCall(std::vector<SurvTarget> watchList);
  // One camera's result, from the call's conference: 3 watched, 4 failed
  // or left, relayed with the camera's entry.
  void onWatchIPCStateChanged(const std::string& uri, bool isSuccess, const std::string& reason);
  // Builds the six chain records from the negotiated set and hands them to
  // the host in one map, keyed by proc-chain id.
  void openProcChains();

  const std::vector<SurvTarget>& getPendingTargets() const { return pendingTargets; }

 protected:
  std::vector<SurvTarget> pendingTargets;
};

}  // namespace Gandar
