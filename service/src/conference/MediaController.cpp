/*
 * Turns the stored inputs of a session into a run-or-stop decision for each media chain. The
 * setters record their input, and those that change a live decision then call updateChainStates,
 * which recomputes the decisions from scratch and calls the callback just for chains whose
 * decision differs from the last one applied. setMuteInfo and updateDisableVtx store without
 * evaluating, so their values wait for the next evaluation. Evaluations return early until
 * changeInactive has supplied a first value.
 */
#include "service/src/conference/MediaController.h"

#include <utility>

#include "kzplat/src/Log.h"
#include "media_engine/include/ChainParams.h"
#include "service/src/util/ParamEx.h"

namespace KZSERVICE {
namespace {

constexpr char mediaControllerLogTag[] = "KZSRV";

// Relies on the chain ids being contiguous from PROCID_ATX to PROCID_VRX. Ids outside must be
// refused before state() is called, because its map lookup would create an entry for them.
bool isMediaChainId(int32_t procId) { return procId >= PROCID_ATX && procId <= PROCID_VRX; }

}  // namespace

MediaController::MediaController(IMediaControllerCallback* callback, bool forceTx)
    : _callback(callback), _forceTx(forceTx) {}

void MediaController::setLocalMute(int32_t procId, std::shared_ptr<KZME::ProcChainParam> param) {
  if (!isMediaChainId(procId)) return;
  if (procId == PROCID_VTX) {
    if (const auto* record = dynamic_cast<const VideoSendParamEx*>(param.get())) {
      state(procId).localMute = record->mute;
      KZPLAT::log(mediaControllerLogTag, KZPLAT::kLogInfo, "MediaController set %d local mute %d", procId, record->mute ? 1 : 0);
    }
  } else if (procId == PROCID_VRX) {
    if (const auto* record = dynamic_cast<const VideoRecvParamEx*>(param.get())) {
      state(procId).localMute = record->mute;
      KZPLAT::log(mediaControllerLogTag, KZPLAT::kLogInfo, "MediaController set %d local mute %d", procId, record->mute ? 1 : 0);
    }
  }
  updateChainStates();
}

void MediaController::setMuteInfo(const AVSessionParam& info) {
  state(PROCID_ATX).localMute = info.isAtxMute;
  state(PROCID_ARX).localMute = info.isArxMute;
  state(PROCID_VTX).localMute = info.isVtxMute;
  state(PROCID_VRX).localMute = info.isVrxMute;
}

void MediaController::setOpenStatus(int32_t procId, bool open) {
  KZPLAT::log(mediaControllerLogTag, KZPLAT::kLogInfo, "MediaController set %d open staus %d", procId, open ? 1 : 0);
  if (!isMediaChainId(procId)) return;
  state(procId).open = open;
  updateChainStates();
}

void MediaController::changeInactive(bool inactive) {
  KZPLAT::log(mediaControllerLogTag, KZPLAT::kLogInfo, "MediaController::changeInactive %d", inactive ? 1 : 0);
  // The first call passes this test even with false, because _inactive is still empty; that call
  // releases the first starts and stops.
  if (!_inactive.isEmpty() && _inactive.value() == inactive) return;
  _inactive = inactive;
  updateChainStates();
}

void MediaController::updateDisableArx(bool disable) {
  KZPLAT::log(mediaControllerLogTag, KZPLAT::kLogInfo, "MediaController updateDisableArx %d", disable ? 1 : 0);
}

void MediaController::updateDisableVtx(bool disable) {
  KZPLAT::log(mediaControllerLogTag, KZPLAT::kLogInfo, "MediaController updateDisableVtx %d", disable ? 1 : 0);
  _disableVtx = disable;
}

void MediaController::updateParticipants(ParticipantMap participants, const SelfParticipantInfo& self) {
  KZPLAT::log(mediaControllerLogTag, KZPLAT::kLogInfo, "MediaController updateParticipants num=%d, _selfParticipantInfo of eInfo %s default",
              static_cast<int>(participants.size()), self.eInfo == ParticipantInfo() ? "is" : "not");
  _participants = std::move(participants);
  _selfParticipantInfo = self;
  updateChainStates();
}

void MediaController::updateChainStates() {
  // The pending flags stay set through such early returns, so the first full evaluation still
  // applies a decision to every chain.
  if (_inactive.isEmpty()) return;
  const bool inactive = _inactive.value();

  bool vrxMute = true;
  bool arxMute = true;
  int videoWanted = 0;
  if (!_participants.empty()) {
    int videoReceivers = 0;
    // Bit 0 of videoMute counts towards running VRX, bit 1 towards running VTX. With two
    // participants at 1 and 2, the first raises videoWanted and the second raises videoReceivers,
    // so each count is 1. An empty roster leaves both receive chains muted.
    for (const auto& entry : _participants) {
      if ((entry.second.videoMute & 0x1) == 0) ++videoReceivers;
      if ((entry.second.videoMute & 0x2) == 0) ++videoWanted;
    }
    const ChainState& vrx = state(PROCID_VRX);
    vrxMute = videoReceivers == 0 || vrx.localMute || inactive || !vrx.open;
    arxMute = inactive || !state(PROCID_ARX).open;
  }
  const ChainState& vtx = state(PROCID_VTX);
  bool vtxMute = vtx.localMute || inactive || _disableVtx || !vtx.open;
  bool atxMute = inactive || !state(PROCID_ATX).open;

  // In force-transmit mode the local participant's own entry replaces the others' demand: a
  // default entry mutes both send chains, otherwise bit 0 of its video and audio flags decides.
  // Without the mode, VTX stops when nobody wants video.
  if (_forceTx) {
    const ParticipantInfo& self = _selfParticipantInfo.eInfo;
    const bool isDefault = self == ParticipantInfo();
    if (isDefault || (self.videoMute & 0x1) != 0) vtxMute = true;
    if (isDefault || (self.audioMute & 0x1) != 0) atxMute = true;
  } else if (videoWanted == 0) {
    vtxMute = true;
  }

  KZPLAT::log(mediaControllerLogTag, KZPLAT::kLogDebug,
              "MediaController::_forceTx: %d, vtxMute: %d, atxMute: %d, vrxMute: %d, arxMute: %d", _forceTx ? 1 : 0,
              vtxMute ? 1 : 0, atxMute ? 1 : 0, vrxMute ? 1 : 0, arxMute ? 1 : 0);

  const std::pair<int32_t, bool> decisions[] = {
      {PROCID_VRX, vrxMute}, {PROCID_VTX, vtxMute}, {PROCID_ATX, atxMute}, {PROCID_ARX, arxMute}};
  for (const auto& decision : decisions) {
    ChainState& chain = state(decision.first);
    // A chain begins as muted and pending, so its first decision reaches the callback even when
    // that decision is to stop.
    if (decision.second == chain.muted && !chain.pending) continue;
    chain.pending = false;
    chain.muted = decision.second;
    if (_callback == nullptr) continue;
    if (decision.second) {
      _callback->stopProcChain(decision.first);
    } else {
      _callback->startProcChain(decision.first);
    }
  }
}

}  // namespace KZSERVICE
