// The conference manager's feature tasks (content, far-end camera, added
// callees, messages, recording, call mode, monitoring, extra sessions,
// engine switches) and the settings it forwards to the media engine, the
// settings store and the active conference. All run on "KZSRV_PROC".

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gandar/source/GanControlInterface.h"
#include "kzplat/src/Date.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "service/src/conference/Conference.h"
#include "service/src/conference/ConferenceManager.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

// The tag that the log lines written directly in these methods carry.
constexpr const char* confFeatTag = "KZSRV";
constexpr const char* confFeatNoActive = "no active conf";
// Format text handed to lookup for its "not found" line. Its one %d takes the call index, so a
// changed text has to keep exactly one integer conversion.
constexpr const char* confFeatNotFound = "conf_%d is not found";
// A conference's content type before the host names one.
constexpr int32_t confFeatDefaultContentType = 4;
// Passed to Date::toString for the time text of a call-mode record. It shifts that text only; the
// added-callee record stores a millisecond count instead and does not use it.
constexpr int16_t confFeatRecordHourOffset = 8;
// Call-record lists written here.
constexpr int32_t confFeatCdrCallModeChange = 26;
// addOtherCallee writes one entry here per request, however many callees the request names.
constexpr int32_t confFeatCdrAddCall = 29;
// cancelAddCallee writes one entry here for each URI it cancels.
constexpr int32_t confFeatCdrAddState = 30;
// Media types and the user's mute reason of the call-mode mutes.
constexpr int32_t confFeatMediaVideo = 0;
// Audio is 2 and video is 0. Both go to setMute as plain integers, so the compiler would not
// notice if the two were swapped.
constexpr int32_t confFeatMediaAudio = 2;
constexpr int32_t confFeatMuteByUser = 0;

// Gives the word for the device log lines. Any type other than capture reads as "render", so a new
// device type would need its own case here.
const char* confFeatDeviceKind(KZME::AudioDeviceType type) {
  return type == KZME::kAudioDeviceCapture ? "capture" : "render";
}

// The engine configuration is one process-wide instance. A value set through it needs no
// conference, which is why the setters below that use it also work between calls.
KZME::EngineConfig& confFeatEngine() { return KZME::EngineConfig::getInstance(); }

// The call index and URI list of a monitor request. A member of the wrong
// type counts as absent.
void confFeatMonitorRequest(const std::string& json, int32_t& callIndex, std::vector<std::string>& uris) {
  // Both results are overwritten whatever the caller passed in: the index falls back to -1 and the
  // list to empty. Each member's type is tested before it is read, so a text "5" for callIndex
  // counts as no index.
  const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(json);
  callIndex = -1;
  if (map.getType("callIndex") == KZPLAT::GenericMap::kTypeInteger) {
    // The number is read in 64 bits and range-checked before it is narrowed. Without the check
    // 4294967301 would be cut to 5 and address another call; here it leaves the index at -1. A
    // request that itself carries -1 is likewise treated as having no index.
    const int64_t value = map.getInteger("callIndex");
    if (value >= INT32_MIN && value <= INT32_MAX) callIndex = static_cast<int32_t>(value);
  }
  uris.clear();
  if (map.getType("uriList") == KZPLAT::GenericMap::kTypeStringArray) uris = map.getStringArray("uriList");
}

}  // namespace

// The active conference, or null after the "no active conf" line at the
// level (no line when `level` is negative).
Conference* ConferenceManager::activeOr(int level) const {
  // The level is a plain int so that callers can pass -1 for silence. The sign is tested before
  // the cast, so a negative value never becomes a LogLevel. Callers must still test the returned
  // pointer, because the level decides about the log line and not about the result.
  if (!_activeConference && level >= 0) {
    KZPLAT::log(confFeatTag, static_cast<KZPLAT::LogLevel>(level), "%s", confFeatNoActive);
  }
  return _activeConference;
}

// ---- Content ----------------------------------------------------------------------------

void ConferenceManager::dualStreamStart(int32_t callIndex, DualStreamMode mode, bool enableAnnotation) {
  // Starts content sharing for the call of the index, which need not be the active one. An unknown
  // index ends in a published refusal, while a known one is marked with the mode and then handed
  // to signalling.
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: start dual stream for conf_%d, mode = %d, bEnableAnnotation=%d",
              callIndex, static_cast<int32_t>(mode), enableAnnotation ? 1 : 0);
  Conference* conference = lookup(callIndex, confFeatNotFound);
  if (!conference) {
    // The content handlers would drop a state for an index no conference
    // has: publish it here, so the request settles once, as a refusal.
    publishDualStreamState(callIndex, 0, static_cast<int32_t>(mode), "SIG:430", confFeatDefaultContentType);
    return;
  }
  // The flag is set before the controller is called because the controller reports from inside
  // that call, and a report arriving then has to find the mode already on the conference. The
  // conference pointer is not used after the call, since such a report may also end the call.
  conference->setDualStreamSessionFlag(static_cast<int32_t>(mode));
  _controller->contentliveStart(callIndex, static_cast<int32_t>(mode), enableAnnotation);
}

// The reverse of dualStreamStart, with one difference: an unknown index gets just the "not found"
// line from lookup, and no content state is published.
void ConferenceManager::dualStreamStop(int32_t callIndex, DualStreamMode mode) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: stop dual stream for conf_%d, mode = %d", callIndex,
              static_cast<int32_t>(mode));
  Conference* conference = lookup(callIndex, confFeatNotFound);
  if (!conference) return;
  // Zero clears the mode that dualStreamStart stored. As there, it happens before the controller
  // call, so reports made during the stop already see the flag cleared.
  conference->setDualStreamSessionFlag(0);
  _controller->contentliveStop(callIndex, static_cast<int32_t>(mode));
}

void ConferenceManager::setDualStreamType(DualStreamType type) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setDualStreamType %d", static_cast<int32_t>(type));
  // Without an active conference the type is dropped silently. Nothing is stored here for a later
  // call, so the host has to set it again once a call is active.
  if (Conference* conference = activeOr(-1)) conference->setDualStreamType(static_cast<int32_t>(type));
}

void ConferenceManager::setContentMode(bool mode) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: show content as thumbnail %d", mode ? 1 : 0);
  // A per-conference switch: with no active conference the request ends in a warning and the mode
  // is not remembered.
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->setContentMode(mode);
}

void ConferenceManager::ignoreContent(bool ignore) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: ignoreContent isIgnore = %d", ignore ? 1 : 0);
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->ignoreContent(ignore);
}

// ---- Far-end camera control -------------------------------------------------------------------

// The active conference when it takes camera control, else null after the
// line that says why.
Conference* ConferenceManager::feccTarget() const {
  Conference* conference = activeOr(KZPLAT::kLogWarning);
  // A set dfecc flag in the conference management state blocks camera control for both entry
  // points below, because both obtain their conference through this method.
  if (conference && conference->getConfMgmtState().dfecc) {
    KZPLAT::log(confFeatTag, KZPLAT::kLogError, "ConfMgr: remote EP control ignored (chairmanMode)");
    return nullptr;
  }
  // May be null here as well, after the line activeOr wrote. Either refusal has therefore been
  // logged by now, and callers just skip their work without a line of their own.
  return conference;
}

// Addresses the far end by device number within the active conference. The number is converted to
// a signed value for the conference and does not appear in the log line.
void ConferenceManager::farEndHardwareControl(uint32_t device, FECCCommand cmd, int32_t angle) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogDebug, "ConfMgr: remote EP control, cmd=%d, angle=%d",
              static_cast<int32_t>(cmd), angle);
  if (Conference* conference = feccTarget()) {
    conference->farEndHardwareControl(static_cast<int32_t>(device), static_cast<int32_t>(cmd), angle);
  }
}

// Same gate as farEndHardwareControl, but the target is named by a call URI instead of a device
// number.
void ConferenceManager::farEndHardwareControlEx(const std::string& callUri, FECCCommand cmd, int32_t angle) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogDebug,
              "ConfMgr: farEndHardwareControlEx remote EP control, calluri=%s, cmd=%d, angle=%d", callUri.c_str(),
              static_cast<int32_t>(cmd), angle);
  if (Conference* conference = feccTarget()) {
    conference->farEndHardwareControlEx(callUri, static_cast<int32_t>(cmd), angle);
  }
}

// ---- Added callees, DTMF, messages --------------------------------------------------------------

void ConferenceManager::addOtherCallee(int32_t callIndex, const std::string& append,
                                       const std::map<std::string, std::vector<std::string>>& callees) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: add other callee for conf_%d", callIndex);
  // The result is used as a test only and the pointer is not kept. The controller call below may
  // delete the conference, so a pointer taken here could dangle by the time the record is written.
  if (!lookup(callIndex, confFeatNotFound)) return;
  _controller->addOtherCallee(callIndex, append, callees, "");
  // Signalling may have ended the call meanwhile.
  Conference* conference = findConference(callIndex);
  if (!conference) return;
  KZPLAT::GenericMap entry;
  // The count is stored as a decimal; a double holds whole numbers exactly up to 2^53, so no
  // milliseconds are lost. changeCallMode stores a formatted text under the same key, so readers
  // must treat the two record lists differently.
  entry.setDecimal(CDRKey::time, static_cast<double>(KZPLAT::Date::now().getMilliseconds()));
  conference->setCDRParam(confFeatCdrAddCall, entry);
}

void ConferenceManager::cancelAddCallee(int32_t callIndex, const std::vector<std::string>& uris) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: cancel add callee for conf_%d", callIndex);
  if (!lookup(callIndex, confFeatNotFound)) return;
  _controller->cancelAddCallee(callIndex, uris);
  // Looked up afresh, as in addOtherCallee, because the cancel may have ended the call and removed
  // its conference. In that case no record is written.
  Conference* conference = findConference(callIndex);
  if (!conference) return;
  // Each URI gets its own entry: two URIs give two entries, and a URI listed twice is recorded
  // twice. An empty list writes nothing, although the cancel has already gone to signalling.
  for (const std::string& uri : uris) {
    KZPLAT::GenericMap entry;
    entry.setString(CDRKey::user, uri);
    // The entry describes a callee who never connected: connect is false, the reason is "CANCEL"
    // and the call mode is 0. It is written from the request itself, without waiting for an answer
    // from signalling.
    entry.setBoolean(CDRKey::callConnect, false);
    entry.setString(CDRKey::callDisconnectReason, "CANCEL");
    entry.setInteger(CDRKey::callMode, 0);
    conference->setCDRParam(confFeatCdrAddState, entry);
  }
}

void ConferenceManager::dialDtmf(int32_t callIndex, const std::string& peerUri, const std::string& content) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: dialDtmf for conf_%d, peerUri=%s, content=%s", callIndex,
              peerUri.c_str(), content.c_str());
  // The call must be known, but it need not be the active one. The same holds for sendInformation
  // and setForcedFocus below; all three go straight to the controller and change nothing on the
  // conference.
  if (lookup(callIndex, confFeatNotFound)) _controller->dialDtmf(callIndex, peerUri, content);
}

void ConferenceManager::sendInformation(int32_t callIndex, const std::vector<std::string>& targets,
                                        const std::string& info) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: send info for conf_%d, info=%s", callIndex, info.c_str());
  if (lookup(callIndex, confFeatNotFound)) _controller->sendInformation(callIndex, targets, info);
}

void ConferenceManager::setForcedFocus(int32_t callIndex, bool isFocus) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: set force focus for conf_%d, isFocus=%d", callIndex,
              isFocus ? 1 : 0);
  if (lookup(callIndex, confFeatNotFound)) _controller->setForcedFocus(callIndex, isFocus);
}

void ConferenceManager::callEventNotify(int32_t callIndex, const std::string& remoteUri, CallEventType eventType,
                                        const std::string& content) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: conf event notify, remoteUri=%s, eventType=%d, content=%s",
              remoteUri.c_str(), static_cast<int32_t>(eventType), content.c_str());
  // The gate is whether some conference is active, not whether the index is known. The given index
  // then goes to the controller unchecked, unlike in the methods above that use lookup.
  if (!activeOr(KZPLAT::kLogWarning)) return;
  _controller->callEventNotify(callIndex, remoteUri, static_cast<int32_t>(eventType), content);
}

// ---- Whiteboard and annotation -----------------------------------------------------------------------

// Logs the request, then hands the call's index to the signalling
// operation when the call is known.
void ConferenceManager::signalForCall(int32_t callIndex, const char* what,
                                      void (Gandar::GanControlInterface::*operation)(int32_t)) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: %s for conf_%d", what, callIndex);
  // The operation is a pointer to a controller member taking just the call index, which lets four
  // requests share one log and lookup path. The parentheses around the member access are required,
  // because the call operator binds tighter than ->*. The pointer must not be null.
  if (lookup(callIndex, confFeatNotFound)) (_controller->*operation)(callIndex);
}

// This and the three methods after it differ only in the words for the log line and the controller
// member they pass. A request that needs more than the call index cannot go through signalForCall.
void ConferenceManager::whiteboardStart(int32_t callIndex) {
  signalForCall(callIndex, "start whiteboard", &Gandar::GanControlInterface::whiteboardStart);
}

void ConferenceManager::whiteboardStop(int32_t callIndex) {
  signalForCall(callIndex, "stop whiteboard", &Gandar::GanControlInterface::whiteboardStop);
}

void ConferenceManager::annotationStart(int32_t callIndex) {
  signalForCall(callIndex, "start annotation", &Gandar::GanControlInterface::annotationStart);
}

void ConferenceManager::annotationStop(int32_t callIndex) {
  signalForCall(callIndex, "stop annotation", &Gandar::GanControlInterface::annotationStop);
}

// ---- Recording and live streaming -----------------------------------------------------------------

void ConferenceManager::requestStartRecording(int32_t callIndex, const std::string& value, bool flag) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: start recording");
  // The active conference carries out the request whatever the index is; the index is just passed
  // along as an argument. The other recording and live requests below follow the same pattern and
  // log a missing conference as an error rather than a warning.
  if (Conference* conference = activeOr(KZPLAT::kLogError)) conference->requestStartRecording(callIndex, value, flag);
}

void ConferenceManager::requestStopRecording(int32_t callIndex, const std::string& value) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: stop recording");
  if (Conference* conference = activeOr(KZPLAT::kLogError)) conference->requestStopRecording(callIndex, value);
}

void ConferenceManager::requestOperateRecord(int32_t callIndex, const std::string& operType,
                                             const std::string& value) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: operate record, operType:%s", operType.c_str());
  if (Conference* conference = activeOr(KZPLAT::kLogError)) {
    // The conference takes the value before the operation type, the reverse of this method's own
    // order. Both are strings, so swapping them would still compile.
    conference->requestOperateRecord(callIndex, value, operType);
  }
}

void ConferenceManager::requestStartLive(int32_t callIndex, const std::string& value) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: start live");
  if (Conference* conference = activeOr(KZPLAT::kLogError)) conference->requestStartLive(callIndex, value);
}

void ConferenceManager::requestStopLive(int32_t callIndex) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: stop live");
  if (Conference* conference = activeOr(KZPLAT::kLogError)) conference->requestStopLive(callIndex);
}

void ConferenceManager::checkRecordingResult(int32_t callIndex, const std::string& a, const std::string& b) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: check recording result");
  // Goes to the controller directly instead of through the conference. The active conference is
  // needed only as a gate, and the index is not compared with it.
  if (activeOr(KZPLAT::kLogError)) _controller->checkRecord(callIndex, a, b);
}

// ---- Call mode, pair id, orientation ------------------------------------------------------------------

void ConferenceManager::changeCallMode(int32_t callIndex, CallMode mode, bool audioMute, bool videoMute) {
  // Changes the mode in three stages: signalling is told first, then the local conference takes
  // the mode and its mutes, and last a call record is written. The plain integer is kept because
  // the switch below also handles values 6 and 7 by number.
  const int32_t callMode = static_cast<int32_t>(mode);
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: change conf_%d mode, mode=%d, audioMute=%d, videoMute=%d",
              callIndex, callMode, audioMute ? 1 : 0, videoMute ? 1 : 0);
  // Sent even for an index that has no conference here. The lookup comes afterwards because the
  // controller may report, and so end the call, from inside this call.
  _controller->callModeChanged(callIndex, callMode, audioMute, videoMute);
  Conference* conference = findConference(callIndex);
  if (!conference) return;
  // The conference is prepared for the mode before it is told that the mode changed. Keep this
  // order, and keep both ahead of the mutes below, so that the mutes are applied to the new mode.
  conference->prepareCallMode(callMode);
  conference->onCallModeChanged(callMode);
  switch (callMode) {
    case CallMode_AudioVideo:
      conference->setMute(confFeatMediaAudio, audioMute, confFeatMuteByUser);
      conference->setMute(confFeatMediaVideo, videoMute, confFeatMuteByUser);
      break;
    // The video flag is not applied to the conference in this mode. With audioMute false and
    // videoMute true, signalling has received both values, but here only the audio is set, to
    // unmuted.
    case CallMode_AudioOnly:
      conference->setMute(confFeatMediaAudio, audioMute, confFeatMuteByUser);
      break;
    case 6:  // content only
    case 7:  // inactive
      // Audio is muted whatever audioMute says, since neither mode carries the user's voice. The
      // video mute is left as it was.
      conference->setMute(confFeatMediaAudio, true, confFeatMuteByUser);
      break;
    // Any other mode leaves both mutes untouched but is still recorded below.
    default:
      break;
  }
  KZPLAT::GenericMap entry;
  // A formatted text rather than a number, shifted by the hour offset defined at the top.
  entry.setString(CDRKey::time, KZPLAT::Date::now().toString(confFeatRecordHourOffset));
  entry.setString(CDRKey::mode, cdrCallModeName(callMode));
  conference->setCDRParam(confFeatCdrCallModeChange, entry);
}

void ConferenceManager::updatePairId(int32_t callIndex, const std::string& pairId) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogDebug, "ConfMgr: change pariId to %s", pairId.c_str());
  // No lookup is made, so the id reaches signalling even when no conference exists for the index.
  _controller->updatePairId(callIndex, pairId);
}

// Applies to no particular call: it needs neither an index nor an active conference.
void ConferenceManager::orientationChanged(int32_t orientation) { _controller->orientationChanged(orientation); }

// ---- Monitoring ---------------------------------------------------------------------------------------

void ConferenceManager::startMonitor(const std::string& json) {
  int32_t callIndex = -1;
  std::vector<std::string> uris;
  confFeatMonitorRequest(json, callIndex, uris);
  // -1 stands for a missing, wrongly typed or out-of-range index alike, so one test covers all
  // three.
  if (callIndex == -1) {
    KZPLAT::log(confFeatTag, KZPLAT::kLogWarning, "no callIndex!!!");
    return;
  }
  // A start has to name at least one URI. A uriList of the wrong type also ends here, because the
  // parser leaves the list empty for it.
  if (uris.empty()) {
    KZPLAT::log(confFeatTag, KZPLAT::kLogWarning, "uriList is empty! no startMonitor action");
    return;
  }
  // The index comes from the request and is not looked up among the conferences, so the controller
  // has to cope with one that is unknown.
  _controller->startMonitor(callIndex, uris);
}

void ConferenceManager::stopMonitor(const std::string& json) {
  int32_t callIndex = -1;
  std::vector<std::string> uris;
  confFeatMonitorRequest(json, callIndex, uris);
  if (callIndex == -1) {
    KZPLAT::log(confFeatTag, KZPLAT::kLogWarning, "no callIndex!!!");
    return;
  }
  // Unlike startMonitor, an empty list is accepted and passed on as it is; only the call index is
  // mandatory.
  _controller->stopMonitor(callIndex, uris);
}

// ---- Extra media sessions ---------------------------------------------------------------------------

void ConferenceManager::openExtraMediaSession(const AVSessionParam& param) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: openExtraMediaSession: %s", toString(param).c_str());
  Conference* conference = activeOr(KZPLAT::kLogWarning);
  if (!conference) return;
  // The session is created first, so that the device set on the next line has a session to go to.
  conference->onAVSessionCreated(param);
  // Fetches the device that setExVideoDevice stored under the same session number. This is how a
  // device chosen before the session was opened, or before any call, still reaches it.
  conference->setExVideoDevice(SDKSettingsManager::getInstance().getExVideoDevice(param.sid), param.sid);
}

void ConferenceManager::updateExtraMediaSession(const AVSessionParam& param) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: updateExtraMediaSession: %s", toString(param).c_str());
  // Passes the new parameters only. The stored video device is applied when a session opens and is
  // not applied again here.
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->updateExtraMediaSession(param);
}

void ConferenceManager::closeExtraMediaSession(int32_t sessionId) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: closeExtraMediaSession: sessionId=%d", sessionId);
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->closeExtraMediaSession(sessionId);
}

void ConferenceManager::switchMajorMediaSession(int32_t sessionId) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: switchMajorMediaSession: sessionId=%d", sessionId);
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->switchMajorSession(sessionId);
}

// ---- Engine switches ----------------------------------------------------------------------------------

void ConferenceManager::featureControlBoolean(FeatureId feature, bool enable) {
  // Switches on the plain number, so the numeric values of FeatureId are part of the contract with
  // the host. A number without a case is ignored, with no log line.
  switch (static_cast<int32_t>(feature)) {
    case 0:
      enableAVSync(enable);
      break;
    case 1:
      enableVidEncRD(enable);
      break;
    case 2:
      KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: enable DBA %d", enable ? 1 : 0);
      // Stored in the settings only; the running conference is not told from here.
      SDKSettingsManager::getInstance().settings().set(SettingsKey::enableDba, enable);
      break;
    case 3:
      KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: enable MeidaDump %d", enable ? 1 : 0);
      // An engine-wide switch, so it needs no active conference.
      confFeatEngine().setMediaDumpEnabled(enable);
      break;
    default:
      break;
  }
}

void ConferenceManager::enableAVSync(bool enable) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: enable AVSync %d", enable ? 1 : 0);
  // The engine is set before the active conference is looked for. Without a call the value is
  // therefore kept for later conferences, although the "no active conf" warning is still logged.
  confFeatEngine().setAVSyncEnabled(enable);
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->enableAVSync(enable);
}

void ConferenceManager::enableVidEncRD(bool enable) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: enable ENCRD %d", enable ? 1 : 0);
  // Reaches the active conference alone. In contrast to enableAVSync nothing is kept, so a request
  // made without a call has no lasting effect.
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->setEnableVidEncRC(enable);
}

// ---- Layout and roster --------------------------------------------------------------------------------

void ConferenceManager::requestLayout(UILayoutReq request) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: requestLayout");
  // This request and the layout and roster ones that follow concern the active conference alone.
  // Without one they end in a warning, and nothing is saved to be replayed when a call starts.
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->requestLayout(request);
}

void ConferenceManager::requestLayoutInfo() {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: request layout info");
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->requestLayoutInfo();
}

void ConferenceManager::customLayout(CustomLayoutInfo info) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: custom layout");
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->customLayout(info);
}

void ConferenceManager::customLayoutEx(CustomLayoutInfo info) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: custom layoutEx");
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->customLayoutEx(info);
}

void ConferenceManager::toggleCustomLayout(bool enable, bool needEPMap) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: toggle custom layout, enable=%d, needEPMap=%d", enable ? 1 : 0,
              needEPMap ? 1 : 0);
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->toggleCustomLayout(enable, needEPMap);
}

void ConferenceManager::setLayoutForceTarget(uint32_t target) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: set layout force target: pid=%u", target);
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->setLayoutForceTarget(target);
}

void ConferenceManager::setLayoutOffset(uint32_t offset) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: set layout offset = %u", offset);
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->setLayoutOffset(offset);
}

void ConferenceManager::setManualPollingMode(bool manual) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setManualPollingMode enable = %d", manual ? 1 : 0);
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->setManualPollingMode(manual);
}

void ConferenceManager::requestRoster(uint32_t start, uint32_t length) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: request EPMap, start=%u len=%u", start, length);
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->requestRoster(start, length);
}

void ConferenceManager::subscribeRoster(std::vector<std::string> ids, uint32_t flags) {
  // The size is logged before the list is moved into the subscription below; after the move it
  // would no longer be reliable. It is cast to int to match the %d.
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: subscribe EPMap, %d devices", static_cast<int>(ids.size()));
  Conference* conference = activeOr(KZPLAT::kLogWarning);
  if (!conference) return;
  RosterSubscription subscription;
  subscription.subscribed = std::move(ids);
  // The flags argument travels as the subscription's sequence number, converted to signed. An
  // empty id list is passed on like any other.
  subscription.sequence = static_cast<int32_t>(flags);
  conference->subscribeRoster(subscription);
}

void ConferenceManager::subscribeInOutReminder(bool subscribe) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: subscribeInOutReminder : %d", subscribe ? 1 : 0);
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->subscribeInOutReminder(subscribe);
}

void ConferenceManager::updateAccessaryState(std::vector<AccessoryState> states) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: update accessary state");
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->updateAccessaryState(states);
}

void ConferenceManager::updateHostRequestStream(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  // Silent without a call: neither the request nor a missing conference is logged. Only the first
  // value is converted to signed; the other four pass through unchanged.
  if (Conference* conference = activeOr(-1)) conference->updateHostRequestStream(static_cast<int32_t>(a), b, c, d, e);
}

void ConferenceManager::onContentSceneChanged(uint32_t ssrc, int32_t scene) {
  if (Conference* conference = activeOr(-1)) conference->onContentSceneChanged(ssrc, scene);
}

void ConferenceManager::onExstreamStateChanged(ExStreamState state) {
  (void)state;
  // The conference keeps nothing of the external streams yet: only the
  // request's trace remains.
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: exstream state changed");
  // Called for its warning only; the returned conference is deliberately not used.
  activeOr(KZPLAT::kLogWarning);
}

// ---- Media engine and audio settings --------------------------------------------------------------------

void ConferenceManager::setAudioConfig(std::string key, int32_t value) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: set audio config, %s:%d", key.c_str(), value);
  // Goes to the engine alone. A running conference is not told directly by this method.
  confFeatEngine().setAudioConfig(key, value);
}

void ConferenceManager::setAudioEvent(std::string event) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: set audio event, %s", event.c_str());
  // An event is momentary: it is not stored, so one that arrives without an active conference is
  // lost after the warning.
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->setAudioEvent(event);
}

void ConferenceManager::setAudioFeatures(uint32_t aecMode, uint32_t featureMask, uint32_t initDelay) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo,
              "ConfMgr: setup auduio features, aecMode=%u, featureMask=0x%x, initDelay=%u", aecMode, featureMask,
              initDelay);
  KZME::EngineConfig& engine = confFeatEngine();
  // The three engine values are set first and do not depend on a call, so they hold for the next
  // one too. The active conference then receives the same three, which brings a running call in
  // line with the engine.
  engine.setAECMode(static_cast<int32_t>(aecMode));
  engine.setAEFeatures(static_cast<int32_t>(featureMask));
  engine.setAEInitDelay(static_cast<int32_t>(initDelay));
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) {
    conference->setAudioFeature(static_cast<int32_t>(aecMode), static_cast<int32_t>(featureMask),
                                static_cast<int32_t>(initDelay));
  }
}

void ConferenceManager::setAudioInDRCParam(int32_t value) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setAudioInDRCParam = %d", value);
  // The input value goes to the active conference only and is not stored, so it has to be set
  // again for each call. The output pair below does the opposite: it goes to the engine and needs
  // no call.
  if (Conference* conference = activeOr(-1)) conference->setAudioInDRCParam(value);
}

void ConferenceManager::setAudioOutDRCParam(float gain, float limit) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setup DefaultOutDRCParam, gain = %f, limit = %f",
              static_cast<double>(gain), static_cast<double>(limit));
  confFeatEngine().setAudioOutDRCParam(gain, limit);
}

void ConferenceManager::setAudioLpbSupported(bool supported) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setup Audio LPB supported=%d", supported ? 1 : 0);
  confFeatEngine().setAudioLpbSupported(supported);
}

void ConferenceManager::setAudioMusicMode(bool enable) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setup setAudioMusicMode, musicModeEnabled=%d", enable ? 1 : 0);
  // Like the other setters of this section that touch the engine alone, this can be set at any
  // time, and no conference is notified.
  confFeatEngine().setAudioMusicMode(enable);
}

void ConferenceManager::setAudioPeakMeterEnabled(bool enable) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setup AudioPeakMeterEnabled, enabled=%s",
              enable ? "enabled" : "disabled");
  confFeatEngine().setAudioPeakMeterEnabled(enable);
}

void ConferenceManager::setAudioComplexity(uint32_t complexity) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setup AudioComplexity, complexity=%u", complexity);
  confFeatEngine().setAudioComplexity(static_cast<int32_t>(complexity));
}

void ConferenceManager::setAudioConfigPath(const std::string& path) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setup Audio config path=%s", path.c_str());
  confFeatEngine().setAudioConfigPath(path);
}

void ConferenceManager::setAELoggingFolder(const std::string& folder) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setup AE log path, path=%s", folder.c_str());
  confFeatEngine().setAELoggingFolder(folder);
}

void ConferenceManager::setAudioEqualizerConfig(const std::string& config) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setup setAudioEqualizerConfig: %s", config.c_str());
  confFeatEngine().setAudioEqualizerConfig(config);
}

void ConferenceManager::setNConsoleAudioConfig(const std::string& config) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setup setNConsoleAudioConfig: %s", config.c_str());
  confFeatEngine().setAudioEnhancementConfig(config);
  // The update call carries no data, so the engine has to hold the new text before it is made; in
  // the reverse order the conference would be notified too early. Without a call, the text simply
  // stays in the engine.
  if (Conference* conference = activeOr(-1)) conference->audioConfigUpdate();
}

void ConferenceManager::setFilterBankDelayMode(uint32_t mode) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setup setFilterBankDelayMode, mode=%d",
              static_cast<int32_t>(mode));
  confFeatEngine().setFilterBankDelayMode(static_cast<int32_t>(mode));
}

void ConferenceManager::setMicArrayProcess(uint32_t mode, int32_t param) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setup mic-array process, mode=%u, param=%d", mode, param);
  confFeatEngine().setArrayProcess(static_cast<int32_t>(mode), param);
}

void ConferenceManager::setMicFixedGain(int32_t gain) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setup mic fixed gain = %d dB", gain);
  confFeatEngine().setMicFixedGain(gain);
}

void ConferenceManager::setSpkSampleRate(int32_t rate) {
  // The log shows the rate divided by 100, while the engine gets it undivided: 4410 is logged as
  // 44.100000 and passed on as 4410. The divisor is a double so that the fraction survives and the
  // argument matches %f.
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setup AE spk sampleRate = %f", rate / 100.0);
  confFeatEngine().setSpkSampleRate(rate);
}

void ConferenceManager::setAudioDeviceParam(KZME::AudioDeviceType type, const KZME::AudioDeviceInfo& param) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setup audio device param, type=%s, containerID=%s",
              confFeatDeviceKind(type), param.deviceId.c_str());
  // Stored first, so the choice outlasts the call and also holds when none is active. The active
  // conference, if there is one, then gets the same value. The two source setters below work in
  // the same way.
  SDKSettingsManager::getInstance().setAudioDeviceParam(type, param);
  if (Conference* conference = activeOr(-1)) conference->setAudioDeviceParam(static_cast<int32_t>(type), param);
}

void ConferenceManager::notifyAudioDeviceEvent(KZME::AudioDeviceType type, const KZME::AudioDeviceEvent& event) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: notify audio device event, type=%s", confFeatDeviceKind(type));
  // Unlike the device parameters, an event is not stored; with no active conference it is dropped
  // without a further line.
  if (Conference* conference = activeOr(-1)) conference->notifyAudioDeviceEvent(static_cast<int32_t>(type), event);
}

void ConferenceManager::setAudioDeviceSources(const std::vector<KZME::AudioDeviceSource>& sources,
                                              int32_t sessionIndex) {
  // Kept per session index, so the sources of one session do not replace those of another.
  SDKSettingsManager::getInstance().setAudioDeviceSources(sources, sessionIndex);
  if (Conference* conference = activeOr(-1)) conference->setAudioDeviceSources(sources, sessionIndex);
}

void ConferenceManager::setExVideoDevice(const KZME::ExVideoDeviceSource& source, int32_t sessionIndex) {
  // openExtraMediaSession reads this value back by session number, so the store has to be written
  // even when no conference can take the device now.
  SDKSettingsManager::getInstance().setExVideoDevice(source, sessionIndex);
  if (Conference* conference = activeOr(-1)) conference->setExVideoDevice(source, sessionIndex);
}

void ConferenceManager::setAVDeviceMapping(const std::map<KZME::ExDeviceSource, KZME::ExDeviceSource>& mapping) {
  // Written to the settings store only; an active conference is not informed here.
  SDKSettingsManager::getInstance().setAVDeviceMapping(mapping);
}

void ConferenceManager::enableAEDumper(std::string path, uint32_t capacityMB) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: enable AE dumper, path=%s, capacity=%uMB", path.c_str(),
              capacityMB);
  // The dump belongs to the active conference. Path and capacity are not kept, so enabling it
  // before a call does nothing beyond the log line, and a later call does not inherit it.
  if (Conference* conference = activeOr(-1)) conference->enableAEDumper(path, capacityMB);
}

void ConferenceManager::disableAEDumper() {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: disable AE dumper");
  if (Conference* conference = activeOr(-1)) conference->disableAEDumper();
}

void ConferenceManager::markAEDumper() {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: mark AE dumper");
  if (Conference* conference = activeOr(-1)) conference->markAEDumper();
}

void ConferenceManager::enableAudioDecisionDump(bool enabled, bool lifeCycleLoop) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo,
              "ConfMgr: enableAudioDecisionDump, enabled %d enableTerminalLifeCycleLoop %d", enabled ? 1 : 0,
              lifeCycleLoop ? 1 : 0);
  // Silent and without effect when no conference is active, as with the dumper methods above.
  if (Conference* conference = activeOr(-1)) conference->enableAudioDecisionDump(enabled, lifeCycleLoop);
}

void ConferenceManager::setHiddenWatermark(bool enabled, int32_t level, std::string watermarkStr) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: setHiddenWaterMark: enabled=%d, level=%d, watermarkStr=%s",
              enabled ? 1 : 0, level, watermarkStr.c_str());
  KZME::EngineConfig& engine = confFeatEngine();
  // Switch and level go in one call and the text in a second. The text is set even when the
  // watermark is disabled, so it replaces the earlier one in either case.
  engine.setWatermarkConfig(enabled, level);
  engine.setWatermarkText(watermarkStr);
}

// ---- Sounds and media file ------------------------------------------------------------------------------

void ConferenceManager::startPlaySound(const std::string& file) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: start play sound, filePath=%s", file.c_str());
  // Sounds play through the active conference, so without a call nothing is played and a warning
  // is logged.
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->startPlaySound(file);
}

void ConferenceManager::stopPlaySound(const std::string& file) {
  KZPLAT::log(confFeatTag, KZPLAT::kLogInfo, "ConfMgr: stop play sound, filePath=%s", file.c_str());
  if (Conference* conference = activeOr(KZPLAT::kLogWarning)) conference->stopPlaySound(file);
}

void ConferenceManager::mediaFileStart(bool hasAudio, bool hasVideo) {
  (void)hasAudio, (void)hasVideo;
  // The conference's start takes no arguments, so a file with audio only and one with video are
  // announced in the same way. mediaFileStop mirrors this.
  if (Conference* conference = activeOr(-1)) conference->mediaFileStart();
}

void ConferenceManager::mediaFileStop(bool hasAudio, bool hasVideo) {
  (void)hasAudio, (void)hasVideo;
  if (Conference* conference = activeOr(-1)) conference->mediaFileStop();
}

void ConferenceManager::setMediaFileShareOnlyMode() {
  // This request only switches the mode on, and only for the active conference; it is not
  // remembered for the next one.
  if (Conference* conference = activeOr(-1)) conference->setMediaFileShareOnlyMode(true);
}

}  // namespace KZSERVICE
