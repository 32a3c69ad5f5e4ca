#include "service/src/conference/Conference.h"

#include "gandar/source/GanControlInterface.h"
#include "kzplat/src/Date.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "service/src/common/KZMessageProcessor.h"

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

}  // namespace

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
