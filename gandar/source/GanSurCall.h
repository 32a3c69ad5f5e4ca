#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gandar/source/GanBasicCall.h"
#include "gandar/source/IUICallBack.h"

namespace Gandar {

class UserInfo;

// One surveillance (watch) call: the cameras this side watches over one
// signalling call. So far it is what the call manager needs to create, end
// and address it; the watch itself (its media, its cameras' state machines)
// lands with the surveillance work, and until then a watch cannot be placed.
//
// Threading: the signalling host queue only.
class GanSurCall : public GanBasicCall {
 public:
  // `stack` is not owned.
  GanSurCall(int32_t callIndex, GanStack* stack);

  void endCall(std::string reason) override;
  bool notCallEventHandle(int32_t event, GanMsg* msg) override;
  bool notCallMsgHandle(GanMsg* msg) override;
  bool onCallStateUpdated(int32_t state, const Sdp* remoteSdp, std::string reason, const std::string& meetingId,
                          const std::string& remoteUri, const std::string& automute, const std::string& text,
                          const std::string& commonStr) override;
  void allConnected(const Sdp* remoteSdp) override;
  void reportReconnState(bool isSucc, bool isResetMedia, const Sdp* remoteSdp) override;

  // 0 placed, 1 refused by the stack, -1 no local port (so far always -1).
  int32_t dialSurCall(UserInfo* userInfo, std::vector<SurvTarget> watchList);
  void addSurCall(std::vector<SurvTarget> watchList);
  void stopSurCall(std::vector<SurvTarget> watchList);
  // One camera's result, from the call's conference: 3 watched, 4 failed
  // or left, relayed with the camera's entry.
  void onWatchIPCStateChanged(const std::string& uri, bool isSuccess, const std::string& reason);

 protected:
  std::vector<SurvTarget> pendingTargets;
};

}  // namespace Gandar
