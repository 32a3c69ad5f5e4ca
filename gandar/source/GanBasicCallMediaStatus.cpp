// The media status of a call: which of its chains are muted, as the call
// mode and the mute requests set it, and how a change reaches the peer and
// the host.

#include <iterator>

#include "gandar/source/CapHelper.h"
#include "gandar/source/GanBasicCall.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/ScopedTrace.h"
#include "gandar/source/Transformer.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const mediaStatusLogTag = "GD";

// The chains of a status row, in the order the rows are written.
const int32_t mediaStatusColumns[12] = {PROC_ATX,  PROC_ARX,  PROC_PVTX, PROC_PVRX,   PROC_FECCTX,  PROC_FECCRX,
                                        PROC_CATX, PROC_CARX, PROC_CVTX, PROC_CVRX, PROC_CFECCTX, PROC_CFECCRX};

// Muted chains of each call mode 0..8, in the column order above.
const bool mediaStatusRows[9][12] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // audio video
    {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},  // audio only
    {1, 0, 1, 0, 0, 0, 1, 0, 1, 0, 0, 0},  // observer
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // observed
    {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},  // tel
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // emergency
    {1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0},  // content only
    {1, 1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1},  // inactive
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},  // device detection
};

void writeMediaStatusRow(std::map<int32_t, bool>& status, int32_t callMode) {
  for (size_t i = 0; i < std::size(mediaStatusColumns); ++i) {
    status[mediaStatusColumns[i]] = mediaStatusRows[callMode][i];
  }
}

// The mute reason of a NOTIFY that tells the peer nothing.
const int32_t muteReasonSilent = 3;
// The mute reason of a change into device detection.
const int32_t muteReasonDeviceDetection = 4;

}  // namespace

void GanBasicCall::initMediaStatus(int32_t mode) {
  const char* const fn = "Gandar::GanBasicCall::initMediaStatus";
  KZPLAT::log(mediaStatusLogTag, KZPLAT::kLogDebug, "Enter, %s, callMode:%d", fn, mode);
  ScopedTrace trace(fn, 3);
  if (mode < CALL_MODE_AUDIO_VIDEO || mode > CALL_MODE_DEVICE_DETECTION) {
    KZPLAT::log(mediaStatusLogTag, KZPLAT::kLogWarning, "%s, unsupported call mode!", fn);
    return;
  }
  writeMediaStatusRow(mediaStatus, mode);
}

void GanBasicCall::updateMediaStatus(int32_t mode, bool audioMute, bool videoMute) {
  const char* const fn = "Gandar::GanBasicCall::updateMediaStatus";
  KZPLAT::log(mediaStatusLogTag, KZPLAT::kLogDebug, "Enter, %s, callMode: %s", fn,
              Transformer::getCallModeStr(mode).c_str());
  ScopedTrace trace(fn, 3);
  std::map<int32_t, bool> target;
  if (mode == CALL_MODE_AUDIO_VIDEO || mode == CALL_MODE_OBSERVED) {
    writeMediaStatusRow(target, CALL_MODE_AUDIO_VIDEO);
    if (callMode == CALL_MODE_AUDIO_ONLY && mode == CALL_MODE_AUDIO_VIDEO) {
      // Back from audio only: the audio chains keep what the user set.
      target[PROC_ATX] = mediaStatus[PROC_ATX];
      target[PROC_ARX] = mediaStatus[PROC_ARX];
    } else {
      target[PROC_ATX] = audioMute;
      target[PROC_ARX] = false;
    }
    target[PROC_PVTX] = videoMute;
  } else if (mode == CALL_MODE_AUDIO_ONLY) {
    writeMediaStatusRow(target, CALL_MODE_AUDIO_ONLY);
    if (callMode == CALL_MODE_INACTIVE || callMode == CALL_MODE_CONTENT_ONLY ||
        callMode == CALL_MODE_DEVICE_DETECTION) {
      target[PROC_ATX] = audioMute;
      target[PROC_ARX] = false;
    } else {
      target[PROC_ATX] = mediaStatus[PROC_ATX];
      target[PROC_ARX] = mediaStatus[PROC_ARX];
    }
  } else if (mode >= CALL_MODE_OBSERVER && mode <= CALL_MODE_DEVICE_DETECTION && mode != CALL_MODE_EMERGENCY &&
             mode != CALL_MODE_OBSERVED) {
    writeMediaStatusRow(target, mode);
  }
  std::map<int32_t, bool> changes;
  for (const auto& entry : mediaStatus) {
    auto wanted = target.find(entry.first);
    if (wanted != target.end() && wanted->second != entry.second) changes[entry.first] = wanted->second;
  }
  if (!changes.empty()) {
    muteMedias(changes, mode == CALL_MODE_DEVICE_DETECTION ? muteReasonDeviceDetection : 0, true);
  }
  previousCallMode = callMode;
  callMode = mode;
  mediaCallMode = mode;
}

void GanBasicCall::muteMedias(std::map<int32_t, bool> changes, int32_t mr, bool updateChains) {
  const char* const fn = "Gandar::GanBasicCall::muteMedias";
  KZPLAT::log(mediaStatusLogTag, KZPLAT::kLogInfo, "Enter, %s, ", fn);
  ScopedTrace trace(fn, 2);
  for (auto it = changes.begin(); it != changes.end();) {
    bool& current = mediaStatus[it->first];
    if (current != it->second) {
      current = it->second;
      ++it;
    } else {
      KZPLAT::log(mediaStatusLogTag, KZPLAT::kLogInfo, "%s, mediaStatus not changed, do not update procChain %d", fn,
                  it->first);
      it = changes.erase(it);
    }
  }
  if (mr != muteReasonSilent && stack != nullptr) {
    CommonInfo info;
    info.key = "mute";
    info.value = CapHelper::mediaAttrJson(mediaStatus, mr);
    stack->sendNotify(stackCallHandle, SUB_INFO, remoteUri, "STATE:200", &info);
  }
  if (!updateChains) return;
  GanController* controller = GanController::currentInstance();
  for (const auto& change : changes) {
    ProcChainParams* record = findProcChainData(change.first);
    if (record == nullptr) {
      KZPLAT::log(mediaStatusLogTag, KZPLAT::kLogWarning, "%s, can not mute procChain %d which dose not exist", fn,
                  change.first);
      continue;
    }
    record->mute = change.second;
    if (controller != nullptr) controller->procChainUpdate(_callIndex, static_cast<uint32_t>(change.first), record);
  }
}

}  // namespace Gandar
