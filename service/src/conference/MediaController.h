#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "kzplat/src/Nullable.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/common/ParticipantInfo.h"

namespace KZME {
struct ProcChainParam;
}

namespace KZSERVICE {

// What the media controller starts and stops: the AV session, which passes
// the calls on to its processing-chain manager. Called on "KZSRV_PROC".
class IMediaControllerCallback {
 public:
  virtual ~IMediaControllerCallback() = default;
  virtual void startProcChain(int32_t procId) = 0;
  virtual void stopProcChain(int32_t procId) = 0;
};

// The local participant's own roster entry as the AV session last gave it.
struct SelfParticipantInfo {
  uint8_t flag = 0;
  int32_t value = 0;
  ParticipantInfo eInfo;
};

// Decides which of an AV session's four media chains (PROCID_ATX, PROCID_ARX,
// PROCID_VTX, PROCID_VRX) run, from whether each is open and locally muted,
// the session's inactive state, a video-send ban, the other participants'
// video mute states, the local participant's own entry and force-transmit
// mode, and starts or stops them through its callback after every change of
// those inputs. Nothing is started or stopped before the first
// changeInactive. Single-threaded: every call on "KZSRV_PROC".
class MediaController {
 public:
  struct ChainState {
    bool localMute = false;
    bool muted = true;    // the last decision applied (stopped)
    bool open = false;
    bool pending = true;  // apply the next decision even when it equals muted
  };

  // callback is not owned and must outlive the controller.
  MediaController(IMediaControllerCallback* callback, bool forceTx);
  virtual ~MediaController() = default;

  virtual void updateChainStates();

  // VTX and VRX take the mute flag of their service record
  // (VideoSendParamEx, VideoRecvParamEx); a null record or one of another
  // kind changes nothing. Ids 0..3 re-evaluate.
  void setLocalMute(int32_t procId, std::shared_ptr<KZME::ProcChainParam> param);
  void setMuteInfo(const AVSessionParam& info);
  void setOpenStatus(int32_t procId, bool open);
  void changeInactive(bool inactive);
  // Only logged: the audio receive chain does not depend on it.
  void updateDisableArx(bool disable);
  // Takes effect at the next evaluation.
  void updateDisableVtx(bool disable);
  void updateParticipants(ParticipantMap participants, const SelfParticipantInfo& self);

 private:
  ChainState& state(int32_t procId) { return _chainStates[procId]; }

  IMediaControllerCallback* _callback;  // not owned
  ParticipantMap _participants;
  SelfParticipantInfo _selfParticipantInfo;
  bool _forceTx;
  std::map<int32_t, ChainState> _chainStates;
  KZPLAT::Nullable<bool> _inactive;
  bool _disableVtx = false;
};

}  // namespace KZSERVICE
