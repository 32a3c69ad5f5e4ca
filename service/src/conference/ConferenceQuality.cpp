// The conference's mute state, call mode and call state, the call events of
// the call record and the received-video quality window.

#include "gandar/source/GanControlInterface.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Date.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Utils.h"
#include "service/src/conference/Conference.h"

namespace KZSERVICE {

namespace {

constexpr const char* confQualityLogTag = "KZSRV";
// Signalling media index of each muted medium.
constexpr int32_t confQualityVideoMediaIndex = 2;
constexpr int32_t confQualityAudioMediaIndex = 0;
constexpr int32_t confQualityContentMediaIndex = 1;
// Call-record event kinds: a local mute, a connection step.
constexpr int32_t confQualityMuteRecordKind = 24;
constexpr int32_t confQualityReconnRecordKind = 31;
// Hours handed to Date::toString for the time of a mute record. The connection records below carry
// plain millisecond counts and don't use it.
constexpr int16_t confQualityRecordHourOffset = 8;
// Number of statistics updates averaged into one reported quality figure.
constexpr int32_t confQualityWindow = 4;
constexpr double confQualityLogAbove = 1.2;
constexpr int32_t confQualityTelephoneMode = 4;
constexpr int32_t confQualityContentOnlyMode = 6;
constexpr int32_t confQualityInactiveMode = 7;

}  // namespace

// ---- Mute ---------------------------------------------------------------------------------

void Conference::setMute(int32_t mediaType, bool isMute, int32_t reason) {
  // Each call reports one cause of muting. Video causes are combined, so lifting one leaves the
  // video muted while another holds. Audio causes are stored too, but the controller gets the
  // caller's own isMute and reason. Content keeps no flags here.
  KZPLAT::log(confQualityLogTag, KZPLAT::kLogInfo, "Conf_%d: mute, mediaType = %d isMute = %d, reason=%d", _callIndex,
              mediaType, isMute ? 1 : 0, reason);
  int32_t mediaIndex = 0;
  bool effectiveMute = isMute;
  int32_t effectiveReason = reason;
  bool updateChains = true;
  switch (mediaType) {
    case 0: {
      mediaIndex = confQualityVideoMediaIndex;
      // Flags by reason 1, 2, 0; the user's own mute (0) names the state
      // before the network's (1) and the devices' (2).
      if (reason == 1) _videoMuteFlags[0] = isMute;
      if (reason == 2) _videoMuteFlags[1] = isMute;
      if (reason == 0) _videoMuteFlags[2] = isMute;
      // Example: the user (0) and the network (1) have both muted, then the user unmutes. Flag 0
      // is still set, so the controller is told muted with reason 1. When the last flag clears, no
      // branch below matches and the caller's own reason goes out with the unmute.
      effectiveMute = _videoMuteFlags[0] || _videoMuteFlags[1] || _videoMuteFlags[2];
      if (_videoMuteFlags[2]) {
        effectiveReason = 0;
      } else if (_videoMuteFlags[0]) {
        effectiveReason = 1;
      } else if (_videoMuteFlags[1]) {
        effectiveReason = 2;
      }
      _videoMuteReason = effectiveReason;
      // Goes by the stored device flag and not by this call's reason, so a user or network change
      // made while the devices' mute holds also passes false.
      updateChains = !_videoMuteFlags[1];
      break;
    }
    case 2:
      mediaIndex = confQualityAudioMediaIndex;
      if (reason == 2) _audioMuteFlags[0] = isMute;
      if (reason == 0) _audioMuteFlags[1] = isMute;
      if (reason == 3) _audioMuteFlags[2] = isMute;
      // The flag above is already stored when this returns, but without session 0 neither a call
      // record nor a controller request follows.
      if (!findAVSession(0)) {
        KZPLAT::log(confQualityLogTag, KZPLAT::kLogError, "Conf_%d: mute failed, no active AVS for port:%d",
                    _callIndex, mediaIndex);
        return;
      }
      break;
    case 3:
      mediaIndex = confQualityContentMediaIndex;
      break;
    default:
      KZPLAT::log(confQualityLogTag, KZPLAT::kLogWarning, "Conf_%d: mute unknow meida type %d", _callIndex,
                  mediaType);
      return;
  }
  // The record keeps the requested isMute, not the combined video state, so an unmute is recorded
  // as such even if another cause keeps the video muted. Content mutes leave no record.
  if (mediaType == 0 || mediaType == 2) {
    KZPLAT::GenericMap entry;
    entry.setString(CDRKey::time, KZPLAT::Date::now().toString(confQualityRecordHourOffset));
    entry.setBoolean(CDRKey::isMute, isMute);
    entry.setString(CDRKey::mediaType, cdrMediaTypeName(mediaType));
    setCDRParam(confQualityMuteRecordKind, entry);
  }
  if (_controller) _controller->mute(_callIndex, mediaIndex, effectiveMute, effectiveReason, updateChains);
}

// ---- Call mode and state --------------------------------------------------------------------

void Conference::prepareCallMode(int32_t callMode) {
  // The mode is stored before the participants are announced. Mode 7 skips the announcement but
  // still reaches setCallMode.
  _callInfo.callMode = callMode;
  if (callMode != confQualityInactiveMode) announceParticipants();
  setCallMode(callMode);
}

// Passes a new mode to the outgoing video, to whichever layout engine is active, and to the
// session settings. Mode 1 switches audio-only on and any other mode switches it off, so leaving
// mode 1 needs no separate call.
void Conference::onCallModeChanged(int32_t callMode) {
  _callInfo.callMode = callMode;
  _videoOutAdaptor.updateCallMode(callMode);
  if (isPreLayoutEnabled()) {
    _preLayout.onCallModeChanged(callMode);
  } else {
    _layoutAdaptor.onCallModeChanged(callMode);
  }
  setCallMode(callMode);
  setAudioOnlyMode(callMode == 1);
  updateCallMode(callMode == confQualityInactiveMode);
  // Mode 6 got false from the line above and now gets true, so both 6 and 7 end with
  // updateCallMode(true). Keep this call after the other one.
  if (callMode == confQualityContentOnlyMode) updateCallMode(true);
}

void Conference::setMcuRequestStreamCount(int32_t count) { _mcuRequestCount = count; }

// Makes the same mode calls as onCallModeChanged but doesn't notify the layout or outgoing video
// adaptors. This method replaces _callInfo as a whole at the end, after the setters have run.
void Conference::setCallInfo(const CallInfo& info) {
  setCallMode(info.callMode);
  setAudioOnlyMode(info.callMode == 1);
  updateCallMode(info.callMode == confQualityInactiveMode);
  setLocalUri(info.localUri);
  if (info.callMode == confQualityContentOnlyMode) updateCallMode(true);
  _callInfo = info;
}

// There is no comparison with the previous state, so each report of state 4 calls
// startChangeMcuTimer, repeats included.
void Conference::setCallState(int32_t state, const std::string& reason) {
  _callInfo.callState = state;
  _callInfo.stateReason = reason;
  if (state == 4) startChangeMcuTimer();
}

void Conference::setTelCallMode() {
  _callInfo.callMode = confQualityTelephoneMode;
  setCDRParam(6, int64_t{confQualityTelephoneMode});
  setCallMode(confQualityTelephoneMode);
}

void Conference::setContentStatus(int32_t status) { _callInfo.contentStatus = status; }

// Shares its record kind with reportConnected; the key inside the entry, connecting or connected,
// tells the two steps apart. A double holds whole numbers exactly up to 2^53, so the millisecond
// count loses nothing.
void Conference::reportConnecting() {
  KZPLAT::GenericMap entry;
  entry.setDecimal(CDRKey::connecting, static_cast<double>(KZPLAT::Date::now().getMilliseconds()));
  setCDRParam(confQualityReconnRecordKind, entry);
}

void Conference::reportConnected(const std::string& netChanged) {
  if (isPreLayoutEnabled()) {
    _preLayout.onReinviteSuccess();
  } else {
    _layoutAdaptor.onReinviteSuccess();
  }
  KZPLAT::GenericMap entry;
  entry.setDecimal(CDRKey::connected, static_cast<double>(KZPLAT::Date::now().getMilliseconds()));
  // Only the exact text "true" counts; an empty string, "1" or "TRUE" is recorded as false.
  entry.setBoolean(CDRKey::netChanged, netChanged == "true");
  setCDRParam(confQualityReconnRecordKind, entry);
}

// ---- Quality window ---------------------------------------------------------------------------

std::map<std::string, double> Conference::receiveQuality(const StatisticsSnapshot& snapshot) const {
  // The result is keyed by "0" for people and "1" for content. The caller treats a negative ratio
  // as an invalid sample.
  if (isPreLayoutEnabled()) return _preLayout.onStatisticsUpdated(snapshot);
  return _layoutAdaptor.getLayoutQuality(snapshot);
}

// Each update refreshes the stored snapshot and adds one sample per medium to the window. The
// fourth update reports the means and clears the counters. The base class is called first and also
// receives a null pointer; the window ignores null.
void Conference::onStatisticsUpdated(const CollectedStatistics* statistics) {
  AVSessionManager::onStatisticsUpdated(statistics);
  if (!statistics) return;
  _lastSnapshot = StatisticsSnapshot();
  _lastTxStatistics.clear();
  _streamRates.update(*statistics, KZPLAT::currentTimeMs(), &_lastSnapshot, &_lastTxStatistics);
  _videoOutAdaptor.onEncoderStatistics(_lastTxStatistics);
  const std::map<std::string, double> ratios = receiveQuality(_lastSnapshot);
  auto ratioOf = [&ratios](const char* key) {
    auto it = ratios.find(key);
    // A missing key reads as 0.0, which is a valid sample and pulls the mean down. Only a negative
    // ratio is left out.
    return it == ratios.end() ? 0.0 : it->second;
  };
  const double people = ratioOf("0");
  const double content = ratioOf("1");
  ++_vqCount;
  if (people < 0) {
    ++_pvrxInvalidNum;
  } else {
    _pvrxScoreSum += people;
  }
  if (content < 0) {
    ++_cvrxInvalidNum;
  } else {
    _cvrxScoreSum += content;
  }
  if (people > confQualityLogAbove || content > confQualityLogAbove) {
    KZPLAT::log(confQualityLogTag, KZPLAT::kLogInfo, "Conf_%d: VQ stat updated, pvrxPxRatio = %.2f, cvrxPxRatio = %.2f",
                _callIndex, people, content);
  }
  if (_vqCount < confQualityWindow) return;
  const unsigned window = static_cast<unsigned>(_vqCount);
  // Invalid samples are taken out of the divisor. People ratios 0.5, -1, 1.0 and 0.75 give 2.25 /
  // 3 = 0.75. If all four are invalid the mean is -1, which also avoids dividing by zero.
  double peopleMean = _pvrxInvalidNum >= window ? -1.0 : _pvrxScoreSum / (window - _pvrxInvalidNum);
  double contentMean = _cvrxInvalidNum >= window ? -1.0 : _cvrxScoreSum / (window - _cvrxInvalidNum);
  KZPLAT::log(confQualityLogTag, KZPLAT::kLogInfo,
              "onStatisticsUpdated: _cvrxTotalScore = %0.2f, _cvrxNum = %u, _pvrxTotalScore = %0.2f, _pvrxNum = %u, "
              "cvrxPxRatio = %0.2f,  pvrxPxRatio = %0.2f",
              _cvrxScoreSum, _cvrxInvalidNum, _pvrxScoreSum, _pvrxInvalidNum, contentMean, peopleMean);
  // Capped after the log line, so the log shows the raw means. A mean of -1 passes through
  // unchanged and reaches updateSessionStatistics as "no valid sample".
  if (peopleMean > 1.0) peopleMean = 1.0;
  if (contentMean > 1.0) contentMean = 1.0;
  updateSessionStatistics(statistics, contentMean, peopleMean);
  // The score runs up to 100 and the cast drops fractions: 0.75 becomes 75. A window with no valid
  // people sample scores 100, not 0. Content doesn't enter the score.
  setRecvVideoScore(static_cast<int32_t>((peopleMean < 0 ? 1.0 : peopleMean) * 100));
  _vqCount = 0;
  _pvrxScoreSum = 0;
  _pvrxInvalidNum = 0;
  _cvrxScoreSum = 0;
  _cvrxInvalidNum = 0;
}

// Builds the text from the snapshot kept by the last onStatisticsUpdated, so it measures nothing
// anew. The resource line comes first, then the layout dump, a blank line and the outgoing video,
// all encoded as one Base64 string.
void Conference::getResourceInfo(std::string& out, const KZPLAT::GenericMap& figures) {
  const std::string layout = isPreLayoutEnabled() ? _preLayout.dumpLayoutStatistics(_lastSnapshot)
                                                  : _layoutAdaptor.dumpLayoutStatistics(_lastSnapshot);
  const std::string text =
      resourceLine(figures) + layout + "\n\n" + _videoOutAdaptor.dumpStatistics(_lastTxStatistics);
  out = KZPLAT::base64Encode(text.data(), text.size());
}

void Conference::uploadNetStatusDump() {}

}  // namespace KZSERVICE
