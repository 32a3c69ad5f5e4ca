#include "service/src/conference/Conference.h"

#include "gandar/source/GanControlInterface.h"
#include "gandar/source/ProcChainParams.h"
#include "kzplat/src/Date.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/util/KZServiceTypeConverter.h"

namespace KZSERVICE {

namespace {

constexpr const char* conferenceLogTag = "KZSRV";
// Signalling media index of each muted medium.
constexpr int32_t conferenceVideoMediaIndex = 2;
constexpr int32_t conferenceAudioMediaIndex = 0;
constexpr int32_t conferenceContentMediaIndex = 1;
// Call-record event kind of a local mute.
constexpr int32_t conferenceMuteRecordKind = 24;
constexpr int16_t conferenceRecordHourOffset = 8;
constexpr uint32_t conferenceLastChainId = 11;

// The records signalling hands over are of three kinds; what is kept must be
// a copy of the whole record, not of its base.
std::unique_ptr<Gandar::ProcChainParams> conferenceCopyChainParams(const Gandar::ProcChainParams& in) {
  if (auto* audio = dynamic_cast<const Gandar::AudioParams*>(&in)) {
    return std::make_unique<Gandar::AudioParams>(*audio);
  }
  if (auto* people = dynamic_cast<const Gandar::VideoPeopleParams*>(&in)) {
    return std::make_unique<Gandar::VideoPeopleParams>(*people);
  }
  if (auto* content = dynamic_cast<const Gandar::ContentVideoParams*>(&in)) {
    return std::make_unique<Gandar::ContentVideoParams>(*content);
  }
  // The plain record of the far-end camera control chains.
  auto copy = std::make_unique<Gandar::ProcChainParams>();
  copy->authTokenRx = in.authTokenRx;
  copy->authTokenTx = in.authTokenTx;
  copy->localPayLoadType = in.localPayLoadType;
  copy->codecPayLoadType = in.codecPayLoadType;
  copy->remotePayLoadType = in.remotePayLoadType;
  copy->networkParams = in.networkParams;
  copy->srtpParams = in.srtpParams;
  copy->mute = in.mute;
  copy->needReset = in.needReset;
  return copy;
}

}  // namespace

bool Conference::chainTarget(uint32_t signallingId, int32_t& sessionId, int32_t& procType) {
  if (signallingId > conferenceLastChainId) return false;
  const int id = static_cast<int>(signallingId);
  sessionId = KZServiceTypeConverter::isContentProcId(id) ? 1 : 0;
  procType = KZServiceTypeConverter::toServiceProcType(id);
  return true;
}

Conference::Conference(int32_t callIndex, KZMessageProcessor* msgProcessor, IKZServiceListener* listener,
                       Gandar::GanControlInterface* controller)
    : AVSessionManager(callIndex, msgProcessor, listener), _controller(controller) {
  // Every call has its people and its content session from the start.
  AVSessionParam people;
  people.sid = 0;
  people.sType = 0;
  createAVSession(people);
  AVSessionParam content;
  content.sid = 1;
  content.sType = 1;
  createAVSession(content);
  KZPLAT::log(conferenceLogTag, KZPLAT::kLogInfo, "Conf_%d: constuct, this = %p", _callIndex,
              static_cast<void*>(this));
}

Conference::~Conference() {
  KZPLAT::log(conferenceLogTag, KZPLAT::kLogInfo, "Conf_%d: destuct enter, this = %p", _callIndex,
              static_cast<void*>(this));
  _msgProcessor->unregisterHandlers(this);
  KZPLAT::log(conferenceLogTag, KZPLAT::kLogInfo, "Conf_%d: destuct, this = %p", _callIndex,
              static_cast<void*>(this));
}

bool Conference::applySignallingChain(uint32_t procId, const Gandar::ProcChainParams& params, bool update) {
  int32_t sid = 0;
  int32_t procType = 0;
  if (!chainTarget(procId, sid, procType)) {
    KZPLAT::log(conferenceLogTag, KZPLAT::kLogError, "Conf_%d: invalid procChain id %u", _callIndex, procId);
    return false;
  }
  if (!findAVSession(sid)) {
    KZPLAT::log(conferenceLogTag, KZPLAT::kLogError,
                update ? "Conf_%d: update procChain failed, invalid VASId: %d"
                       : "Conf_%d: open procChain failed, invalid AVSId: %d",
                _callIndex, sid);
    return false;
  }
  if (update && (procType == PROCID_FECCRX || procType == PROCID_ALL)) {
    KZPLAT::log(conferenceLogTag, KZPLAT::kLogWarning, "not support proc id %d", procType);
    return false;
  }
  const int id = static_cast<int>(procId);
  std::shared_ptr<KZME::ProcChainParam> engine = KZServiceTypeConverter::toEngineParam(
      params, procType, KZServiceTypeConverter::toMediaSessionType(id), _dualStreamType, sid == 1 ? "nc" : "np",
      nullptr, nullptr);
  if (update) {
    updateProcChain(sid, procType, engine);
  } else {
    openProcChain(sid, procType, engine);
  }
  _mcuAddress = params.networkParams._remoteIP;
  _mcuPort = params.networkParams._remotePort;
  setDynamicEncryptInfo(sid, procType, engine);
  _procChainParams[{sid, procType}] = conferenceCopyChainParams(params);
  return true;
}

void Conference::procChainOpen(uint32_t procId, const Gandar::ProcChainParams& params) {
  applySignallingChain(procId, params, false);
}

void Conference::procChainUpdate(uint32_t procId, const Gandar::ProcChainParams& params) {
  applySignallingChain(procId, params, true);
}

bool Conference::chainOfOpenSession(uint32_t procId, const char* action, const char* sessionLabel, int32_t& sid,
                                    int32_t& procType) {
  if (!chainTarget(procId, sid, procType)) {
    KZPLAT::log(conferenceLogTag, KZPLAT::kLogError, "Conf_%d: invalid procChain id %u", _callIndex, procId);
    return false;
  }
  if (!findAVSession(sid)) {
    KZPLAT::log(conferenceLogTag, KZPLAT::kLogError, "Conf_%d: %s failed, no active %s=%d", _callIndex, action,
                sessionLabel, sid);
    return false;
  }
  return true;
}

void Conference::procChainStart(uint32_t procId) {
  int32_t sid = 0;
  int32_t procType = 0;
  if (chainOfOpenSession(procId, "start procChain", "AVSId", sid, procType)) startProcChain(sid, procType);
}

void Conference::procChainStop(uint32_t procId) {
  int32_t sid = 0;
  int32_t procType = 0;
  if (chainOfOpenSession(procId, "stop procChain", "AVSId", sid, procType)) stopProcChain(sid, procType);
}

void Conference::procChainClose(uint32_t procId) {
  int32_t sid = 0;
  int32_t procType = 0;
  if (!chainOfOpenSession(procId, "close procChain", "VASId", sid, procType)) return;
  closeProcChain(sid, procType);
  _mcuAddress.clear();
  _mcuPort = 0;
}

void Conference::forceSendAllIDR(uint32_t procId) {
  int32_t sid = 0;
  int32_t procType = 0;
  if (chainOfOpenSession(procId, "forceSendAllIDR", "AVSId", sid, procType)) forceSendAllIDR(procType, sid);
}

void Conference::onRequestAllIDR(uint32_t procId) {
  int32_t sid = 0;
  int32_t procType = 0;
  if (chainOfOpenSession(procId, "onRequestAllIDR", "AVSId", sid, procType)) onRequestAllIDR(procType, sid);
}

const Gandar::ProcChainParams* Conference::getKeptChainParams(int32_t sessionId, int32_t procType) const {
  auto it = _procChainParams.find({sessionId, procType});
  return it == _procChainParams.end() ? nullptr : it->second.get();
}

void Conference::onExceptionReport(const std::string& exception) { (void)exception; }

void Conference::prepareCallMode(int32_t callMode) { _callInfo.callMode = callMode; }

void Conference::onCallModeChanged(int32_t callMode) { _callInfo.callMode = callMode; }

void Conference::setCallInfo(const CallInfo& info) {
  setLocalUri(info.localUri);
  _callInfo = info;
}

void Conference::setCallState(int32_t state, const std::string& reason) {
  _callInfo.callState = state;
  _callInfo.stateReason = reason;
  if (state == 4) startChangeMcuTimer();
}

void Conference::setTelCallMode() {
  _callInfo.callMode = 4;
  setCDRParam(6, int64_t{4});
}

void Conference::setContentStatus(int32_t status) { _callInfo.contentStatus = status; }

void Conference::reportConnecting() {}
void Conference::reportConnected(const std::string& netChanged) { (void)netChanged; }

void Conference::setMute(int32_t mediaType, bool isMute, int32_t reason) {
  KZPLAT::log(conferenceLogTag, KZPLAT::kLogInfo, "Conf_%d: mute, mediaType = %d isMute = %d, reason=%d", _callIndex,
              mediaType, isMute ? 1 : 0, reason);
  int32_t mediaIndex = 0;
  bool effectiveMute = isMute;
  int32_t effectiveReason = reason;
  bool updateChains = true;
  switch (mediaType) {
    case 0: {
      mediaIndex = conferenceVideoMediaIndex;
      // Flags by reason 1, 2, 0; the user's own mute (0) names the state
      // before the network's (1) and the devices' (2).
      if (reason == 1) _videoMuteFlags[0] = isMute;
      if (reason == 2) _videoMuteFlags[1] = isMute;
      if (reason == 0) _videoMuteFlags[2] = isMute;
      effectiveMute = _videoMuteFlags[0] || _videoMuteFlags[1] || _videoMuteFlags[2];
      if (_videoMuteFlags[2]) {
        effectiveReason = 0;
      } else if (_videoMuteFlags[0]) {
        effectiveReason = 1;
      } else if (_videoMuteFlags[1]) {
        effectiveReason = 2;
      }
      _videoMuteReason = effectiveReason;
      updateChains = !_videoMuteFlags[1];
      break;
    }
    case 2:
      mediaIndex = conferenceAudioMediaIndex;
      if (reason == 2) _audioMuteFlags[0] = isMute;
      if (reason == 0) _audioMuteFlags[1] = isMute;
      if (reason == 3) _audioMuteFlags[2] = isMute;
      if (!findAVSession(0)) {
        KZPLAT::log(conferenceLogTag, KZPLAT::kLogError, "Conf_%d: mute failed, no active AVS for port:%d",
                    _callIndex, mediaIndex);
        return;
      }
      break;
    case 3:
      mediaIndex = conferenceContentMediaIndex;
      break;
    default:
      KZPLAT::log(conferenceLogTag, KZPLAT::kLogWarning, "Conf_%d: mute unknow meida type %d", _callIndex,
                  mediaType);
      return;
  }
  if (mediaType == 0 || mediaType == 2) {
    KZPLAT::GenericMap entry;
    entry.setString("time", KZPLAT::Date::now().toString(conferenceRecordHourOffset));
    entry.setBoolean("isMute", isMute);
    entry.setString("media_type", mediaType == 0 ? "video" : "audio");
    setCDRParam(conferenceMuteRecordKind, entry);
  }
  if (_controller) _controller->mute(_callIndex, mediaIndex, effectiveMute, effectiveReason, updateChains);
}

void Conference::setConfMgmtState(const ConfMgmtState& state) { _confMgmtState = state; }

void Conference::addRecordTarget(const std::string& uri, bool fromRoom, bool mustBePresent) {
  if (fromRoom) {
    _roomRecordTargets.insert(uri);
  } else {
    _epRecordTargets.emplace(uri, mustBePresent);
  }
}

void Conference::removeRecordTarget(const std::string& uri, bool fromRoom) {
  if (fromRoom) {
    _roomRecordTargets.erase(uri);
  } else {
    _epRecordTargets.erase(uri);
  }
}

void Conference::onWhiteboardStateChanged(bool on) { (void)on; }
void Conference::reloadLayoutSettings() {}
void Conference::uploadNetStatusDump() {}

}  // namespace KZSERVICE
