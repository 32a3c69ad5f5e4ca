/*
 * Keeps the service's calls: it owns one Conference per call index and stands between the host,
 * which gives call commands, and the signalling controller, which reports back on them. Commands
 * create or look up a conference and hand the work to the controller; reports then change the
 * conference, its call record and the statistics, and go on to the host's listener. At most one
 * conference is active, and it is released from the statistics collector before it is deleted. A
 * controller call can lead back into this class and remove a conference, so pointers are looked up
 * again after such calls.
 */
#include "service/src/conference/ConferenceManager.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>

#include "gandar/source/ConfereeInfo.h"
#include "gandar/source/GanControlInterface.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanMsg.h"
#include "gandar/source/ProcChainParams.h"
#include "kzplat/src/Assert.h"
#include "kzplat/src/Date.h"
#include "kzplat/src/GenericMap.h"
#include "media_engine/include/EngineConfig.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/conference/Conference.h"
#include "service/src/statistics/StatisticsCollector.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

constexpr const char* confMgrLogTag = "KZSRV";
constexpr const char* confMgrCryptoSuite = "AES_CM_128_HMAC_SHA1_80";
constexpr const char* confMgrStateOk = "STATE:200";
constexpr const char* confMgrUdpBlocked = "udp block";
// Limits used by handleNoMediaException: a gap in media is reported after 15 seconds when UDP is
// known to be blocked, otherwise after 30.
constexpr int32_t confMgrUdpBlockedNoMediaMs = 15000;
constexpr int32_t confMgrNoMediaMs = 30000;
// The MCU's inspection tool listens this far above its media port.
constexpr int32_t confMgrInspectionPortOffset = 8;
constexpr int16_t confMgrRecordHourOffset = 8;
// Longest conferee text that is logged; the buffer in onConfereeStateChange has one more byte for
// the terminating zero.
constexpr size_t confMgrConfereeTextMax = 127;
// Media types and reasons of the mutes the manager orders itself.
constexpr int32_t confMgrMediaAudio = 2;
constexpr int32_t confMgrMediaContent = 3;
constexpr int32_t confMgrMuteByConference = 3;
// Call-record fields and event lists written here.
enum ConfMgrRecordField : int32_t {
  confMgrCdrMeetingId = 4,
  confMgrCdrCallMode = 6,
  confMgrCdrCaller = 8,
  confMgrCdrCallerUri = 9,
  confMgrCdrCalleeUri = 10,
  confMgrCdrCallId = 12,
  confMgrCdrCallType = 13,
  confMgrCdrLocalType = 14,
  confMgrCdrConnected = 15,
  confMgrCdrDisconnectReason = 19,
  confMgrCdrRecording = 25,
  confMgrCdrIce = 27,
  confMgrCdrAddState = 30,
  confMgrCdrNatType = 32,
  confMgrCdrNatAddr = 33,
  confMgrCdrNatStep = 34,
  confMgrCdrSubType = 35,
};

SDKSettings& confMgrSettings() { return SDKSettingsManager::getInstance().settings(); }

// The request's channels as the callees dialled once the call connects:
// each channel's name is a callee URI, without aliases.
std::map<std::string, std::vector<std::string>> confMgrChannelCallees(const std::set<Gandar::CallChannel>& channels) {
  std::map<std::string, std::vector<std::string>> callees;
  // Indexing alone creates the entry with an empty alias list. Channels that share a name end up
  // in one entry, so that URI is dialled once.
  for (const Gandar::CallChannel& channel : channels) callees[channel.name];
  return callees;
}

}  // namespace

// ---- Start-request log text ----------------------------------------------------

std::string maskCallerNumber(const std::string& append) {
  // Searches the text instead of parsing it: the key, the next colon, then the number up to its
  // closing quote. If a piece is missing, the text is returned unchanged.
  const size_t key = append.find("caller_number");
  if (key == std::string::npos) return append;
  const size_t colon = append.find(':', key);
  if (colon == std::string::npos) return append;
  // The number begins after the colon and the opening quote.
  const size_t begin = colon + 2;
  if (begin > append.size()) return append;
  const size_t end = append.find('"', begin);
  if (end == std::string::npos) return append;
  const std::string number = append.substr(begin, end - begin);
  const size_t dash = number.find('-');
  const std::string local = dash == std::string::npos ? number : number.substr(dash + 1);
  // Only a local part of eleven characters that starts with 1 is masked; a prefix up to the first
  // dash is not counted. "86-10000012345" has the local part "10000012345" and is logged as
  // "***12345", while a short extension such as "8001" stays as it is.
  if (local.size() != 11 || local[0] != '1') return append;
  std::string masked = append;
  masked.replace(begin, number.size(), "***" + number.substr(number.size() - 5));
  return masked;
}

std::string startRequestLogText(const std::string& requestJson) {
  // The request is parsed into a map of its own, so the masks below change only the text for the
  // log and not the request that goes to the controller.
  KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(requestJson);
  if (map.getType("append") == KZPLAT::GenericMap::kTypeString) {
    const std::string append = map.getString("append");
    if (!append.empty()) map.setString("append", maskCallerNumber(append));
  }
  // The member itself is masked: a password holding a comma or a quote
  // would leak past a mask cut at the next comma of the text.
  if (map.hasKey("password")) {
    map.remove("password");
    map.setString("password", "******");
  }
  return KZPLAT::genericMapToJson(map);
}

// ---- Construction -----------------------------------------------------------------

ConferenceManager::ConferenceManager(KZMessageProcessor* processor, IKZServiceListener* listener,
                                     ConferenceManagerCallback* callback,
                                     Gandar::GanControlInterface* signalController, StatisticsCollector* collector)
    : _messageProcessor(processor),
      _listener(listener),
      _controller(signalController),
      _callback(callback),
      _statistics(collector) {
  // Without a controller from outside, the manager creates and owns one and gives it the engine
  // version as config 0 and the default crypto suite as config 1. A controller that was passed in
  // is not given these two values here.
  if (!_controller) {
    _ownedController = std::make_unique<Gandar::GanController>(nullptr);
    _controller = _ownedController.get();
    _controller->setConfigId(0, std::to_string(KZME::getEngineVersionNumber()));
    _controller->setConfigId(1, confMgrCryptoSuite);
    _externalController = false;
  }
  _controller->setWorkQueue(_messageProcessor->getWorkQueue());
  _controller->setUICallBack(this);
  _controller->setMPCallBack(this);
  // The destructor withdraws all handlers of this object with one unregisterHandlers(this), so a
  // handler added here needs no removal of its own.
  _messageProcessor->registerHandler(this, kMsgDropCall, &ConferenceManager::handleDropCall);
  _messageProcessor->registerHandler(this, kMsgNoMediaException, &ConferenceManager::handleNoMediaException);
  _messageProcessor->registerHandler(this, kMsgDummyKeyFrameRequest, &ConferenceManager::handleDummyKeyFrameRequest);
  _messageProcessor->registerHandler(this, kMsgChangeMcuReq, &ConferenceManager::handleChangeMcuReq);
}

// Order: no event reaches the manager any more; the collector lets go of
// the active conference before it is deleted; the conferences go before the
// controller their calls live in, which no longer reports to this object.
ConferenceManager::~ConferenceManager() {
  _messageProcessor->unregisterHandlers(this);
  _messageProcessor->getWorkQueue()->removeTasksOf(this);
  releaseActive();
  _conferences.clear();
  if (_controller) {
    _controller->setUICallBack(nullptr);
    _controller->setMPCallBack(nullptr);
  }
  // Does nothing for a controller that came from outside; that one lives on with its callbacks
  // cleared.
  _ownedController.reset();
  _controller = nullptr;
}

bool ConferenceManager::isActiveConference(int32_t callIndex) const {
  return _activeConference && _activeConference->getCallIndex() == callIndex;
}

int32_t ConferenceManager::generateCallIndex(int32_t* out) {
  const int32_t callIndex = _controller->newCallIndex();
  if (out) *out = callIndex;
  return callIndex;
}

// Gives null without a log line, both for an index that is not in the map and for an entry whose
// slot is empty, which is the case while eraseConference deletes the conference.
Conference* ConferenceManager::findConference(int32_t callIndex) const {
  auto it = _conferences.find(callIndex);
  return it == _conferences.end() ? nullptr : it->second.get();
}

// ---- Helpers ------------------------------------------------------------------------

Conference* ConferenceManager::lookup(int32_t callIndex, const char* notFoundFormat, KZPLAT::LogLevel level) {
  auto it = _conferences.find(callIndex);
  if (it == _conferences.end()) {
    // A null format means that the caller deals with the missing call itself. An entry with an
    // empty slot is logged separately, because eraseConference empties the slot before it removes
    // the entry.
    if (notFoundFormat) KZPLAT::log(confMgrLogTag, level, notFoundFormat, callIndex);
    return nullptr;
  }
  if (!it->second) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogWarning, "conf_%d is not availabe", callIndex);
    return nullptr;
  }
  return it->second.get();
}

Conference* ConferenceManager::obtainConference(int32_t callIndex, bool* reused) {
  // Indexing the map creates the entry when needed. The reused flag tells whether a conference was
  // already there, so an entry with an empty slot counts as new and is filled again.
  std::unique_ptr<Conference>& slot = _conferences[callIndex];
  *reused = slot != nullptr;
  if (!slot) slot = std::make_unique<Conference>(callIndex, _messageProcessor, _listener, _controller);
  return slot.get();
}

// Does not look at an earlier active conference, so callers come here only when there is none.
// Otherwise the earlier one would stay registered as an observer of the collector.
void ConferenceManager::activate(Conference* conference) {
  _activeConference = conference;
  if (_statistics) {
    _statistics->setActiveConference(_natType, _natAddr, conference);
    _statistics->addObserver(conference);
  }
}

// Undoes activate. The pointer is cleared last because removeObserver still needs it, and a second
// call finds null and returns. The conference has to exist until this is done, so deletion comes
// after it.
void ConferenceManager::releaseActive() {
  if (!_activeConference) return;
  if (_statistics) {
    _statistics->setActiveConference(_natType, _natAddr, nullptr);
    _statistics->removeObserver(_activeConference);
  }
  _activeConference = nullptr;
}

void ConferenceManager::eraseConference(int32_t callIndex) {
  auto it = _conferences.find(callIndex);
  if (it == _conferences.end()) return;
  if (it->second.get() == _activeConference) releaseActive();
  // The slot is emptied while the entry stays in the map, so a lookup made during the conference's
  // destructor gets null and not a half-destroyed object. The entry is then erased by its key,
  // which does not depend on the iterator still being valid.
  it->second.reset();
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr after delete conf");
  _conferences.erase(callIndex);
}

// The full end of a call: disconnect reason into the record, layout and content sharing closed,
// collector released, network dump uploaded, then deletion. The reason and the dump need a living
// conference, which is why both come before eraseConference.
void ConferenceManager::removeConference(int32_t callIndex, const std::string& reason, bool reportLayout) {
  Conference* conference = findConference(callIndex);
  if (!conference) return;
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr before set cdr data");
  conference->setCDRParam(confMgrCdrDisconnectReason, reason);
  if (conference == _activeConference) {
    // An empty result tells the host that no stream is shown any more. deleteConference passes
    // false and so ends the call without this report.
    if (reportLayout && _listener) _listener->onLayoutResultChanged(UILayoutResult());
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr send event enter");
    const int32_t contentStatus = conference->getCallInfoRecord().contentStatus;
    // Only a content status of 1 or 2 needs closing. State 0 is then published while the
    // conference still exists, so the event's handlers can react before it is deleted.
    if (contentStatus == 1 || contentStatus == 2) {
      publishDualStreamState(callIndex, 0, 0, confMgrStateOk, conference->getDualStreamType());
    }
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr before remove observer");
    releaseActive();
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr send event out");
  }
  // The content managers ran inside the event: look the call up again.
  conference = findConference(callIndex);
  if (!conference) return;
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr before upload network info dump");
  conference->uploadNetStatusDump();
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr after upload network info dump");
  eraseConference(callIndex);
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: update conf_%d state, remove conf", callIndex);
}

void ConferenceManager::publishDualStreamState(int32_t callIndex, int32_t state, int32_t mode,
                                               const std::string& reason, int32_t type) {
  EventDualStreamStateChangedParam param;
  param.callIndex = callIndex;
  param.state = state;
  param.mode = static_cast<DualStreamMode>(mode);
  param.reason = reason;
  param.type = static_cast<DualStreamType>(type);
  // On "KZSRV_PROC" the handlers run inline, before the call goes on.
  _messageProcessor->postSync(makeServiceEvent(kMsgDualStreamStateChanged, param), nullptr);
}

// A second report for the same index does not make a second conference: the existing object stays
// and its call info is overwritten.
Conference* ConferenceManager::addRemoteCall(int32_t callIndex, const CallInfo& info) {
  bool reused = false;
  Conference* conference = obtainConference(callIndex, &reused);
  if (reused) KZPLAT::log(confMgrLogTag, KZPLAT::kLogWarning, "ConfMgr: conf_%d, already exist", callIndex);
  conference->setCallInfo(info);
  return conference;
}

// ---- Call control tasks ---------------------------------------------------------------

void ConferenceManager::startCall(const Gandar::MakeCallParams& params) {
  // Works on a copy because the local URI may have to be filled in from the settings, and both the
  // call info and the controller must see the filled value.
  Gandar::MakeCallParams request = params;
  const int32_t callIndex = request.callIndex;
  if (_activeConference) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogWarning,
                "ConfMgr: start conf_%d, while exist connect call, delete old call conf_%d", callIndex,
                _activeConference->getCallIndex());
  }
  if (request.localUri.empty()) request.localUri = confMgrSettings().getString(SettingsKey::uri);
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: start conf:%s, localUri:%s",
              startRequestLogText(request.requestText).c_str(), request.localUri.c_str());

  CallInfo info;
  info.remoteUri = request.calleeUri;
  info.localUri = request.localUri;
  // The extra callees are only kept here. onCallStateUpdated dials them through addOtherCallee
  // once the call has connected, and then clears the map.
  info.channelMap = confMgrChannelCallees(request.channelList);
  info.callType = 0;
  info.callMode = request.callMode;
  info.callState = 0;
  info.originMark = 512;
  info.isCaller = true;
  info.localType = request.localType;
  info.contentStatus = 0;

  bool reused = false;
  Conference* conference = obtainConference(callIndex, &reused);
  if (reused) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogWarning, "ConfMgr: start conf_%d, already exist", callIndex);
  } else {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: start conf_%d, add conference", callIndex);
  }
  // The conference is in the map with its call info before callMake runs, since the controller may
  // report states for this index during that call and onCallStateUpdated would otherwise treat it
  // as unknown.
  conference->setCallInfo(info);
  conference->onCallModeChanged(request.callMode);

  const std::string callId = _controller->callMake(request, "");
  // callMake may have reported the call disconnected already, which removed
  // its conference: look it up again rather than trust the pointer.
  conference = findConference(callIndex);
  if (callId.empty()) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: start conf_%d error!", callIndex);
    // Only a conference still mapped goes; an active one leaves the
    // collector first.
    if (conference) eraseConference(callIndex);
    return;
  }
  if (!conference) return;
  // The record is filled after dialling because the call id exists only then. A call that was
  // disconnected in the meantime has no conference left and gets none of these fields.
  conference->setCDRParam(confMgrCdrConnected, false);
  conference->setCDRParam(confMgrCdrCaller, true);
  conference->setCDRParam(confMgrCdrCallerUri, _controller->getLocalUri());
  conference->setCDRParam(confMgrCdrCalleeUri, request.calleeUri);
  conference->setCDRParam(confMgrCdrCallId, callId);
  conference->setCDRParam(confMgrCdrCallMode, request.callMode);
  conference->setCDRParam(confMgrCdrCallType, 0);
  conference->setCDRParam(confMgrCdrSubType, _deviceSubType);
  conference->setCDRParam(confMgrCdrLocalType, request.localType);
}

void ConferenceManager::acceptCall(const Gandar::AnswerCallParams& params) {
  const int32_t callIndex = params.callIndex;
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo,
              "ConfMgr: accpet conf_%d, remote=%s, mode=%d, isReplace=%d channelMap size=%d", callIndex,
              params.calleeUri.c_str(), params.callMode, params.replace ? 1 : 0,
              static_cast<int>(params.channelList.size()));
  bool replaced = false;
  int32_t replacedIndex = 0;
  // Replacing ends the active call first. The flag set on it keeps its disconnect state from the
  // host, since onCallStateUpdated skips the state callbacks of a flagged call. Its index is saved
  // before endCall, which may lead to its deletion.
  if (_activeConference && params.replace) {
    replaced = true;
    replacedIndex = _activeConference->getCallIndex();
    _activeConference->setReplaceFlag(true);
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: accpet conf_%d, replace current conf_%d", callIndex,
                replacedIndex);
    endCall(replacedIndex, confMgrStateOk);
  }
  // Looked up only after the old call was told to end, because that may have run reports that
  // change the map.
  Conference* conference = lookup(callIndex, nullptr);
  if (!conference) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: accept conf_%d, ignored (not exist)", callIndex);
    return;
  }
  // Marked only when a call was replaced: a marked call's connection is
  // reported as a replacement, which the host does not take as connected.
  if (replaced) {
    conference->setReplaceFlag(true);
    conference->setReplaceValue(replacedIndex);
  }
  conference->onCallModeChanged(params.callMode);
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: accept conf_%d, remote=%s ...", callIndex,
              params.calleeUri.c_str());
  const std::string callId = _controller->callMakeAnswer(params, "");
  conference = findConference(callIndex);
  if (!conference) return;
  conference->setCDRParam(confMgrCdrConnected, false);
  conference->setCDRParam(confMgrCdrCaller, false);
  // Caller and callee trade places compared with startCall: the far end, held in calleeUri, is the
  // caller here and the local URI is the callee.
  conference->setCDRParam(confMgrCdrCallerUri, params.calleeUri);
  conference->setCDRParam(confMgrCdrCalleeUri, _controller->getLocalUri());
  conference->setCDRParam(confMgrCdrCallId, callId);
  conference->setCDRParam(confMgrCdrCallMode, params.callMode);
  conference->setCDRParam(confMgrCdrCallType, 0);
  conference->setCDRParam(confMgrCdrSubType, _deviceSubType);
}

// Registers a call without dialling: the controller is not asked to make one, and the conference
// becomes active at once instead of on a CONNECTED report. While another call is active the
// request is refused and nothing is created.
void ConferenceManager::addConference(int32_t callIndex, const std::string& gatewayUri, const std::string& remoteUri) {
  if (_activeConference) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogWarning, "ConfMgr: start conf_%d, remote=%s, exception_ExceedMaxCalls",
                callIndex, remoteUri.c_str());
    return;
  }
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: start conf_%d, gwUri:%s, veskUri:%s", callIndex,
              gatewayUri.c_str(), remoteUri.c_str());
  CallInfo info;
  info.remoteUri = remoteUri;
  // An empty gateway URI falls back to the URI in the settings, the same default that startCall
  // uses.
  info.localUri = gatewayUri.empty() ? confMgrSettings().getString(SettingsKey::uri) : gatewayUri;
  info.callType = 0;
  info.callMode = 0;
  info.callState = 0;
  info.originMark = 512;
  info.isCaller = true;
  info.contentStatus = 0;
  bool reused = false;
  Conference* conference = obtainConference(callIndex, &reused);
  if (reused) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogWarning, "ConfMgr: conf_%d, already exist", callIndex);
  } else {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: addConference conf_%d", callIndex);
  }
  if (!_activeConference) activate(conference);
  conference->setCallInfo(info);
  conference->onCallModeChanged(0);
  conference->setCDRParam(confMgrCdrConnected, false);
  conference->setCDRParam(confMgrCdrCallMode, 0);
  conference->setCDRParam(confMgrCdrCallType, 0);
  conference->setCDRParam(confMgrCdrSubType, _deviceSubType);
}

// Only asks the controller to drop the call. The conference stays in the map until signalling
// reports DISCONNECTED and onCallStateUpdated removes it.
void ConferenceManager::endCall(int32_t callIndex, std::string reason) {
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: stop conf_%d, reason=%s", callIndex, reason.c_str());
  auto it = _conferences.find(callIndex);
  if (it == _conferences.end()) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogWarning, "ConfMgr: stop conf_%d, not found", callIndex);
    return;
  }
  if (!it->second) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogWarning, "ConfMgr: stop conf_%d, conf is not availabe", callIndex);
    return;
  }
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: stop conf_%d ...", callIndex);
  _controller->callDrop(callIndex, "", reason);
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: stop conf_%d exit", callIndex);
}

// Removes the conference directly, without asking the controller to drop the call and without
// sending the host an empty layout.
void ConferenceManager::deleteConference(int32_t callIndex, const std::string& reason) {
  if (!findConference(callIndex)) return;
  removeConference(callIndex, reason, false);
}

void ConferenceManager::callMessageReceived(std::shared_ptr<std::vector<uint8_t>> buffer, int32_t length) {
  // The controller takes over an array of its own and releases it.
  int32_t size = 0;
  uint8_t* data = nullptr;
  if (buffer && length > 0) {
    // Takes the shorter of the buffer and the stated length: a buffer of 100 bytes gives 40 for
    // length 40 and 100 for length 200. A null or empty buffer, or a length of 0 or less, reaches
    // the controller as a null pointer with size 0.
    size = static_cast<int32_t>(std::min<size_t>(buffer->size(), static_cast<size_t>(length)));
    if (size > 0) {
      data = new uint8_t[static_cast<size_t>(size)];
      std::copy(buffer->begin(), buffer->begin() + size, data);
    }
  }
  _controller->msgReceived(data, &size);
}

void ConferenceManager::mute(int32_t callIndex, MediaType mediaType, bool mute, MuteReason reason) {
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: mute conf_%d, mediaType=%d, mute=%d, reason=%d", callIndex,
              static_cast<int>(mediaType), mute ? 1 : 0, static_cast<int>(reason));
  // Without an active call a mute has no effect, even when the index names a known conference.
  if (!_activeConference) return;
  // While the active conference enforces the mute, an audio change is accepted only with the
  // conference's own reason. A user's unmute is refused; other media types pass.
  if (_activeConference->getConfMgmtState().dmute && reason != confMgrMuteByConference &&
      mediaType == confMgrMediaAudio) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogError,
                "ConfMgr: mute ignored, forcemute status don't allow mute/unmute by user!!");
    return;
  }
  // Index -1 stands for the active call.
  if (callIndex == -1) {
    _activeConference->setMute(mediaType, mute, reason);
    return;
  }
  if (Conference* conference = lookup(callIndex, nullptr)) {
    conference->setMute(mediaType, mute, reason);
  } else {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogError, "ConfMgr: mute ignored, not find conf");
  }
}

// Leaves the output untouched when there is no active call, so a caller has to preset it to
// recognise that case.
void ConferenceManager::getActiveCallIndex(int32_t* callIndex) {
  if (_activeConference && callIndex) *callIndex = _activeConference->getCallIndex();
}

void ConferenceManager::getSigVersion(std::string* version) {
  if (version) *version = _controller->getSigVersion();
}

void ConferenceManager::getStatisticsInfo(std::string* text) {
  if (!text) return;
  if (_activeConference) {
    _activeConference->getCallInfo(*text);
  } else {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogWarning, "ConfMgr: get statistics not found active conf");
  }
}

void ConferenceManager::networkStateChanged(const std::string& address, NetWorkType type, const std::string& key) {
  // The type and key are in the settings before the controller hears of the new address, so
  // whatever reads them during that call gets the current values.
  SDKSettings& settings = confMgrSettings();
  settings.set(SettingsKey::KEY_NET_TYPE, static_cast<int>(type));
  settings.set(SettingsKey::KEY_NET_KEY, key);
  _controller->networkChanged(address);
  if (_activeConference) _activeConference->setNetType(static_cast<int32_t>(type));
}

void ConferenceManager::forceUpdateSettings(const std::string& json) { _controller->forceUpdateSettings(json); }
void ConferenceManager::setConfigure(const std::string& json) { _controller->setConfigContent(json); }

// Writes config 1, the same entry the constructor fills with the default suite for a controller of
// its own.
void ConferenceManager::setCryptoSuite(const std::string& suite) {
  if (_controller) _controller->setConfigId(1, suite);
}

void ConferenceManager::setLanguageType(const std::string& language) {
  if (_activeConference) _activeConference->updateLanguage(language);
}

void ConferenceManager::reloadLayoutSettings() {
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogDebug, "ConfMgr: reload layout settings");
  if (!_activeConference) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "no active conf");
    return;
  }
  _activeConference->reloadLayoutSettings();
}

void ConferenceManager::updateDBAParam(int32_t upLinkMax, int32_t downLinkMax) {
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogDebug, "ConfMgr: updateDBAParam");
  if (!_activeConference) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "no active conf");
    return;
  }
  _activeConference->updateDBAParam(upLinkMax, downLinkMax);
}

// ---- Event handlers ------------------------------------------------------------------

void ConferenceManager::handleDropCall(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: handle msg: %s", event.getName());
  DropCallParam param;
  if (!readEventParam(event, &param)) return;
  // Takes the same road as a stop from the host: an unknown index is only logged, and removal
  // waits for the disconnect report.
  endCall(param.callIndex, param.reason);
}

void ConferenceManager::handleNoMediaException(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: handle msg: %s", event.getName());
  EventNoMediaExceptionParam param;
  if (!readEventParam(event, &param)) return;
  // A gap on any other session is ignored here, however long it lasts.
  if (param.sid != 0 && param.sid != 1) return;
  // The limit for blocked UDP is tested first. After 16000 ms without media a blocked network is
  // reported with 1, while another network is not reported before 30000 ms and then with 0.
  // Swapping the branches would report long gaps on a blocked network with 0.
  if (_natType == confMgrUdpBlocked && param.durationMs >= confMgrUdpBlockedNoMediaMs) {
    _controller->noMediaFlowTimeout(param.confIndex, 1, param.noRtcp);
  } else if (param.durationMs >= confMgrNoMediaMs) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogError, "ConfMgr: handle no avstream: nortcp=%d", param.noRtcp ? 1 : 0);
    _controller->noMediaFlowTimeout(param.confIndex, 0, param.noRtcp);
  }
}

void ConferenceManager::handleDummyKeyFrameRequest(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: handle msg: %s", event.getName());
  EventDummyKeyFrameRequestParam param;
  if (!readEventParam(event, &param)) return;
  if (_listener) _listener->onDummyKeyFrameRequest(param.value);
}

void ConferenceManager::handleChangeMcuReq(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: handle msg: %s", event.getName());
  EventChangeMcuReqParam param;
  if (!readEventParam(event, &param)) return;
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogError, "ConfMgr: handle change mcu req: cmd=%s", param.command.c_str());
  _controller->changeMediaServer(param.confIndex, param.command);
}

// ---- Signalling reports ----------------------------------------------------------------

void ConferenceManager::sendSignalMsg(int32_t flag, const uint8_t* frame, int32_t* length, const std::string& callId) {
  (void)flag;
  (void)callId;
  // The length arrives as a pointer; without it the size of the frame is unknown, so nothing is
  // sent.
  if (!_listener || !length) return;
  _listener->onCallMsgSendRequest(frame, *length, 0, false);
}

void ConferenceManager::onExceptionReport(int32_t callIndex, const std::string& reason,
                                          const std::vector<std::string>& list) {
  std::string uris;
  // The comma goes in front of a URI once the text is no longer empty, "a" and "b" giving "a,b".
  // The joined list is only for the log; the host gets the number of URIs.
  for (const std::string& uri : list) uris += (uris.empty() ? "" : ",") + uri;
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: conf_%d exception report, exception=%s, uris=%s",
              callIndex, reason.c_str(), uris.c_str());
  if (Conference* conference = findConference(callIndex)) conference->onExceptionReport(reason);
  if (_listener) _listener->onCallException(callIndex, reason, static_cast<int32_t>(list.size()));
}

// Turns a signalling state into changes to the conference first and host callbacks after. Unknown
// calls are handled at the top, then what is needed later is copied out, the switch acts on the
// state, and the host is told. After the switch the conference may be gone, so the rest works with
// the copies or a new lookup.
void ConferenceManager::onCallStateUpdated(int32_t callIndex, Gandar::CallState state, const std::string& reason,
                                           const std::string& meetingId, const std::string& localUri,
                                           const std::string& remoteUri, const std::string& vc,
                                           const std::string& automute, const std::string& commonStr) {
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo,
              "ConfMgr: update conf_%d state, state=%s, reason=%s, localUri=%s, remoteUri=%s, automute=%s, "
              "commonStr=%s",
              callIndex, callStateToString(state), reason.c_str(), localUri.c_str(), remoteUri.c_str(),
              automute.c_str(), commonStr.c_str());
  Conference* conference = findConference(callIndex);
  if (!conference) {
    // An offered call without a conference gets one here and nothing more: no call state is set
    // and the host is not told. Later reports for the index then find a conference.
    if (state == Gandar::CALL_STATE_OFFERING) {
      KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "incoming h323 call connected");
      bool reused = false;
      Conference* created = obtainConference(callIndex, &reused);
      KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "add conference %d", callIndex);
      CallInfo info;
      info.remoteUri = remoteUri;
      info.localUri = localUri;
      info.callType = 0;
      info.callMode = 0;
      info.callState = 0;
      info.originMark = 512;
      info.isCaller = true;
      created->setCallInfo(info);
    } else if (state == Gandar::CALL_STATE_DISCONNECTED) {
      // The host still learns that the call is over.
      if (_listener) {
        _listener->onCallStateNotify(callIndex, state, reason, meetingId, remoteUri, "");
        _listener->onCallStateUpdated(callIndex, state, reason, meetingId, remoteUri, "", commonStr);
        _listener->onInspectionInfoChange("");
      }
    } else {
      KZPLAT::log(confMgrLogTag, KZPLAT::kLogError, "conf_%d not found", callIndex);
    }
    return;
  }

  // Read before the switch because the CONNECTED case clears the flag, while the choice of host
  // callbacks below depends on the value it had on entry.
  const bool replaceFlag = conference->getReplaceFlag();
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: update conf_%d state, conf=%p, curConf=%p", callIndex,
              static_cast<void*>(conference), static_cast<void*>(_activeConference));
  // Copied now because DISCONNECTED deletes the conference before the host is told. A set port
  // gives the tool's port 8 above it, 5000 becoming 5008; port 0 stays 0, which the check below
  // takes as no port.
  const std::string mcuAddress = conference->getMcuAddress();
  const int32_t mcuPort = conference->getMcuPort();
  const int32_t inspectionPort = mcuPort == 0 ? 0 : mcuPort + confMgrInspectionPortOffset;

  switch (state) {
    case Gandar::CALL_STATE_CONNECTED: {
      // A call that took over from another is announced as a replacement with both indexes, and
      // the usual state callbacks are skipped for this report. The flag is cleared so that later
      // states of this call, its disconnect among them, reach the host in the normal way.
      if (replaceFlag) {
        KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "find replace flag, not report Connected state, %d", callIndex);
        conference->setReplaceFlag(false);
        const int32_t replacedIndex = conference->getReplaceValue();
        const int32_t callMode = conference->getCallInfoRecord().callMode;
        if (_listener) {
          _listener->onCallReplaceNotify(replacedIndex, callIndex, callMode, meetingId, remoteUri, vc);
          _listener->onCallReplaced(replacedIndex, callIndex, callMode, meetingId, remoteUri, vc, commonStr);
        }
      }
      // A connecting call becomes active only when there is no active one, so an earlier active
      // call keeps its place and its link to the collector.
      if (!_activeConference) {
        KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: update conf_%d state, no active conf", callIndex);
        activate(conference);
      }
      if (_callback) _callback->onCallStart(callIndex, meetingId);
      conference->setCDRParam(confMgrCdrMeetingId, meetingId);
      // The NAT values are those of the last onDetectNat before this report.
      conference->setCDRParam(confMgrCdrNatType, _natType);
      conference->setCDRParam(confMgrCdrNatAddr, _natAddr);
      conference->setCDRParam(confMgrCdrNatStep, _natSymmetricStep);
      if (_listener) _listener->onCallLocalUri(callIndex, conference->getCallInfoRecord().localUri);
      const CallInfo& info = conference->getCallInfoRecord();
      if (!info.channelMap.empty() && info.callMode != 5) {
        // The call type for the extra callees is the part of the remote URI in front of the @:
        // "room@host" gives "room", and a URI without an @ gives empty text.
        const size_t at = info.remoteUri.find('@');
        const std::string callType = at == std::string::npos ? std::string() : info.remoteUri.substr(0, at);
        // Copied because addOtherCallee may lead back here and change or delete the conference
        // that info was read from. After that call neither info nor the old pointer is used; the
        // conference is looked up anew.
        const std::map<std::string, std::vector<std::string>> callees = info.channelMap;
        _controller->addOtherCallee(callIndex, "", callees, callType);
        conference = findConference(callIndex);
        if (conference) {
          CallInfo dialled = conference->getCallInfoRecord();
          // Emptying the map makes the dialling happen once, so a second CONNECTED report for this
          // call does not add the same callees again.
          dialled.channelMap.clear();
          conference->setCallInfo(dialled);
        }
      }
      if (conference) conference->setCallState(state, reason);
      break;
    }
    case Gandar::CALL_STATE_DISCONNECTED:
      if (_callback) _callback->onCallEnd(callIndex, meetingId);
      // Deletes the conference, so the conference pointer must not be used after this case.
      removeConference(callIndex, reason, true);
      break;
    // INCOMING changes nothing in the conference, but the host callbacks below still run for it.
    case Gandar::CALL_STATE_INCOMING:
      break;
    default:
      conference->setCallState(state, reason);
      break;
  }

  if (!replaceFlag && _listener) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: update conf_%d state, call _listener->onCallStateUpdated",
                callIndex);
    _listener->onCallStateNotify(callIndex, state, reason, meetingId, remoteUri, vc);
    _listener->onCallStateUpdated(callIndex, state, reason, meetingId, remoteUri, vc, commonStr);
    if (!mcuAddress.empty() || inspectionPort != 0) {
      KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: onInspectionInfoChange mcuip:%s mcutoolport:%d",
                  mcuAddress.c_str(), inspectionPort);
      _listener->onInspectionInfoChange(mcuAddress);
    }
  }

  // Both words mute the audio with the conference's own reason, so the check for an enforced mute
  // lets it through. Only "forcemute" then sets dmute, and while this call is active mute()
  // refuses a user's audio change from that moment on.
  if (state == Gandar::CALL_STATE_CONNECTED && (automute == "mute" || automute == "forcemute")) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: update conf_%d state, automute is triggered.", callIndex);
    mute(callIndex, static_cast<MediaType>(confMgrMediaAudio), true,
         static_cast<MuteReason>(confMgrMuteByConference));
    // The reported call's state, whichever call is active.
    if (Conference* muted = findConference(callIndex)) {
      ConfMgmtState mgmt = muted->getConfMgmtState();
      mgmt.isExisting = true;
      mgmt.layoutMode.clear();
      mgmt.customizedLayout.clear();
      if (automute == "forcemute") mgmt.dmute = true;
      muted->setConfMgmtState(mgmt);
      if (_listener) _listener->onConfMgmtStateChanged(callIndex, "mute", muted->getConfMgmtState());
    }
  }
}

void ConferenceManager::onRecordStateChanged(int32_t callIndex, const std::string& remoteUri, int32_t state,
                                             const std::string& reason, bool isRecorded, bool isTransfer) {
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo,
              "ConfMgr: recording state chagned for conf_%d, remoteUri=%s, state=%d, reason=%s, isRecorded=%d",
              callIndex, remoteUri.c_str(), state, reason.c_str(), isRecorded ? 1 : 0);
  if (_listener) _listener->onRecordStateChanged(remoteUri, state, reason, isRecorded);
  // State 2 adds a recording target and state 0 removes it; other states change no target. The
  // targets belong to the active conference, while the record entry below goes to the call the
  // index names.
  if (_activeConference) {
    if (state == 2) _activeConference->addRecordTarget(remoteUri, isRecorded, isTransfer);
    if (state == 0) _activeConference->removeRecordTarget(remoteUri, isRecorded);
  }
  Conference* conference = findConference(callIndex);
  // Only start and stop leave an entry in the call record, with the time written at hour offset 8;
  // other states are passed to the host alone.
  if (conference && (state == 2 || state == 0)) {
    KZPLAT::GenericMap entry;
    entry.setString(CDRKey::time, KZPLAT::Date::now().toString(confMgrRecordHourOffset));
    entry.setBoolean(CDRKey::recordStart, state == 2);
    conference->setCDRParam(confMgrCdrRecording, entry);
  }
}

void ConferenceManager::onWhiteboardStateChanged(int32_t callIndex, const std::string& data,
                                                 const std::string& reason) {
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: whiteboard state changed for conf_%d, data=%s, reason=%s",
              callIndex, data.c_str(), reason.c_str());
  Conference* conference = lookup(callIndex, "conf_%d not found\n", KZPLAT::kLogError);
  if (!conference) return;
  if (_listener) _listener->onWhiteboardStateChanged(callIndex, data, reason);
  const KZPLAT::GenericMap map = KZPLAT::jsonToGenericMap(data);
  // Data without an action has reached the host above but does not touch the layout. With an
  // action, the layout sees the whiteboard as on only for the text "start" reported with
  // STATE:200. A start with another reason, or another action, counts as off.
  if (!map.hasKey("action")) return;
  const bool start =
      map.getType("action") == KZPLAT::GenericMap::kTypeString && map.getString("action") == "start";
  conference->onWhiteboardStateChanged(start && reason == confMgrStateOk);
}

void ConferenceManager::onDualStreamStateChanged(int32_t callIndex, int32_t state, int32_t mode,
                                                 const std::string& reason) {
  Conference* conference = findConference(callIndex);
  if (!conference) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogError,
                "ConfMgr: onDualStreamStateChanged, conference with id %d not found\n", callIndex);
    return;
  }
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: onDualStreamStateChanged callIndex(%d), state(%d), reason(%s)",
              callIndex, state, reason.c_str());
  // States 0 to 3 pass through and others, such as 4 or -1, become 5. The content status is set
  // for any known call, but the event goes out only for the active one.
  const int32_t mapped = state >= 0 && state <= 3 ? state : 5;
  conference->setContentStatus(mapped);
  if (conference == _activeConference) {
    publishDualStreamState(callIndex, mapped, mode, reason, conference->getDualStreamType());
  }
}

namespace {

// The record of a call the far end started (an invitation or an added call).
CallInfo farEndCallInfo(const std::string& localUri, const std::string& remoteUri, const std::string& remoteNumber,
                        const std::string& remoteName, int32_t callMode, const std::string& append,
                        const std::string& remoteType, bool autoAnswer, bool forceAutoAnswer, std::string triggerBy) {
  // Shared by onCallIncoming and onCallAdding so that both begin with the same record; the group
  // VC is added by the second one.
  CallInfo info;
  info.remoteName = remoteName;
  info.remoteUri = remoteUri;
  info.remoteNumber = remoteNumber;
  info.remoteType = remoteType;
  info.localUri = localUri;
  info.callMode = callMode;
  info.originMark = -1;
  info.callType = 0;
  info.callState = 0;
  info.isCaller = false;
  info.callExtra = append;
  info.autoAnswer = autoAnswer;
  info.forceAutoAnswer = forceAutoAnswer;
  info.triggerBy = std::move(triggerBy);
  return info;
}

}  // namespace

void ConferenceManager::onCallIncoming(int32_t callIndex, const std::string& localUri, const std::string& remoteUri,
                                       const std::string& remoteNumber, const std::string& remoteName,
                                       int32_t callMode, const std::string& append, const std::string& remoteType,
                                       bool autoAnswer, bool forceAutoAnswer, std::string triggerBy,
                                       const std::string& commonStr) {
  (void)commonStr;
  CallInfo info = farEndCallInfo(localUri, remoteUri, remoteNumber, remoteName, callMode, append, remoteType,
                                 autoAnswer, forceAutoAnswer, std::move(triggerBy));
  // The conference is stored before the host hears of the invitation, so an acceptCall made in
  // answer to the callback finds it.
  addRemoteCall(callIndex, info);
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo,
              "ConfMgr: conf_%d has incoming call, remote=%s, remoteType=%s, mode=%d, autoAnswer=%d", callIndex,
              remoteUri.c_str(), remoteType.c_str(), callMode, autoAnswer ? 1 : 0);
  if (_listener) _listener->onCallInvitation(callIndex, info);
}

void ConferenceManager::onCallAdding(int32_t callIndex, const std::string& localUri, const std::string& remoteUri,
                                     const std::string& remoteNumber, const std::string& remoteName, int32_t callMode,
                                     const std::string& append, std::string groupVc, const std::string& remoteType,
                                     bool autoAnswer, bool forceAutoAnswer, std::string triggerBy,
                                     const std::string& commonStr) {
  (void)commonStr;
  CallInfo info = farEndCallInfo(localUri, remoteUri, remoteNumber, remoteName, callMode, append, remoteType,
                                 autoAnswer, forceAutoAnswer, std::move(triggerBy));
  // Set before addRemoteCall, which hands the info to the conference; a later change would reach
  // the host's record below but not the conference.
  info.groupVc = std::move(groupVc);
  addRemoteCall(callIndex, info);
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo,
              "ConfMgr: conf_%d add ep, remote=%s, remoteType=%s groupVC=%s, mode=%d, autoAnswer=%d", callIndex,
              remoteUri.c_str(), remoteType.c_str(), info.groupVc.c_str(), callMode, autoAnswer ? 1 : 0);
  if (_listener) {
    CallAddingInfo added;
    added.remoteUri = info.remoteUri;
    added.remoteType = info.remoteType;
    added.groupVc = info.groupVc;
    added.callMode = info.callMode;
    added.autoAnswer = info.autoAnswer;
    _listener->onCallAdding(callIndex, added);
  }
}

void ConferenceManager::onCallEventReport(int32_t callIndex, int32_t eventType, const std::string& content) {
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: conf_%d receive conf event, eventType=%d, content=%s",
              callIndex, eventType, content.c_str());
  Conference* conference = lookup(callIndex, "conf_%d not found\n", KZPLAT::kLogError);
  if (!conference) return;
  // Events 2, 5 and 6 are applied to the conference first. Every type, handled here or not, is
  // then passed to the host, but for an unknown call the function has already returned and nothing
  // is passed on.
  switch (eventType) {
    case 2:
      conference->setTelCallMode();
      break;
    case 5:
      conference->reportConnecting();
      break;
    case 6:
      conference->reportConnected(content);
      break;
    default:
      break;
  }
  if (_listener) _listener->onCallEventReport(callIndex, eventType, content);
}

void ConferenceManager::onConfereeStateChange(int32_t callIndex, Gandar::ConfereeInfo* info) {
  if (!info) return;
  char text[confMgrConfereeTextMax + 1];
  // snprintf cuts the text at 127 characters and terminates it, so a long URI or reason shortens
  // only the log line; the host and the call record get the full strings.
  std::snprintf(text, sizeof(text), "uri:%s, isSuccess:%d, reason:%s, mode:%d, isSur:%d", info->uri.c_str(),
                info->isSuccess ? 1 : 0, info->reason.c_str(), info->mode, info->isSur ? 1 : 0);
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: conf_%d state changed, info:%s", callIndex, text);
  Conference* conference = lookup(callIndex, "conf_%d not found\n", KZPLAT::kLogError);
  if (!conference) return;
  if (_listener) {
    ConfereeResult result;
    result.uri = info->uri;
    result.isSuccess = info->isSuccess;
    result.reason = info->reason;
    result.callMode = info->mode;
    _listener->onConfereeStateChanged(callIndex, result);
  }
  // The result also goes into the call record, for a conferee that failed as well as for one that
  // joined.
  KZPLAT::GenericMap entry;
  entry.setString(CDRKey::user, info->uri);
  entry.setBoolean(CDRKey::callConnect, info->isSuccess);
  entry.setString(CDRKey::callDisconnectReason, info->reason);
  entry.setInteger(CDRKey::callMode, info->mode);
  conference->setCDRParam(confMgrCdrAddState, entry);
}

// Stores the result for later use: activate and releaseActive pass type and address to the
// collector, a CONNECTED report copies all three values into the call record, and
// handleNoMediaException compares the type. A result that arrives after the connection does not
// change the record from here.
void ConferenceManager::onDetectNat(const std::string& natType, const std::string& natAddr, int32_t symmetricStep) {
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogWarning, "ConfMgr: onDetectNat natType:%s, natAddr:%s, symmtricStep:%d",
              natType.c_str(), natAddr.c_str(), symmetricStep);
  _natType = natType;
  _natAddr = natAddr;
  _natSymmetricStep = symmetricStep;
}

// Carries out the mutes first, then updates the stored state. The mutes use the conference's own
// reason, so they work even while the stored state enforces a mute. Other values of operation and
// isMuteSpeaker, empty ones included, mute and unmute nothing.
void ConferenceManager::onConfMgmtStateChanged(int32_t callIndex, const std::string& operation,
                                               const Gandar::ConfMgmtInfo& info) {
  const MuteReason byConference = static_cast<MuteReason>(confMgrMuteByConference);
  if (operation == "mute") mute(callIndex, static_cast<MediaType>(confMgrMediaAudio), true, byConference);
  if (operation == "unmute") mute(callIndex, static_cast<MediaType>(confMgrMediaAudio), false, byConference);
  // The speaker mute travels as the content medium.
  if (info.isMuteSpeaker == "on") mute(callIndex, static_cast<MediaType>(confMgrMediaContent), true, byConference);
  if (info.isMuteSpeaker == "off") mute(callIndex, static_cast<MediaType>(confMgrMediaContent), false, byConference);
  Conference* conference = findConference(callIndex);
  if (!conference) return;
  // Edited as a copy of the present state, so a field that info does not bring keeps its value.
  // The changes take effect only with setConfMgmtState.
  ConfMgmtState state = conference->getConfMgmtState();
  state.isExisting = info.isExisting;
  state.isChairmanMode = info.isChairmanMode;
  state.chairmanUri = info.chairmanUri;
  state.role = info.role;
  state.dmute = info.dmute;
  state.dfecc = info.dfecc;
  state.dreserved = info.dcontentFromJson;
  state.dcontent = info.dcontent;
  state.dwb = info.dwb;
  state.drec = info.drec;
  state.layoutMode = info.layoutMode;
  state.layoutDuration = info.layoutDuration;
  state.isRollCall = info.isRollCall;
  state.rollCallUri = info.rollCallUri;
  state.rollCallPi = info.rollCallPi;
  state.isCheckVenue = info.isCheckVenue;
  state.venueUri = info.venueUri;
  state.venuePi = info.venuePi;
  state.customizedLayout = info.customizedLayout;
  state.conferenceMode = info.conferenceMode;
  state.isMuteSpeaker = info.isMuteSpeaker;
  state.uriReason = info.uriReason;
  state.commonJson = info.commonJson;
  conference->setConfMgmtState(state);
  if (_listener) _listener->onConfMgmtStateChanged(callIndex, operation, conference->getConfMgmtState());
}

void ConferenceManager::onCcsNotification(int32_t callIndex, int32_t waitingLength) {
  // The host takes the waiting length as text, 5 becoming "5".
  if (_listener) _listener->onCcsNotification(callIndex, std::to_string(waitingLength));
}

void ConferenceManager::onImNotification(int32_t callIndex, std::string message) {
  if (_listener) _listener->onImNotification(callIndex, std::move(message));
}

void ConferenceManager::onInformation(int32_t callIndex, const std::string& info) {
  if (_listener) _listener->onInformation(callIndex, info);
}

void ConferenceManager::onAnnotationStateChanged(int32_t callIndex, int32_t state, const std::string& url,
                                                 const std::string& code, bool isStart,
                                                 const std::string& globalCode) {
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo,
              "ConfMgr: annotation state changed for conf_%d, state=%d, url=%s, reason=%s, isStart=%d, "
              "globalReason=%s",
              callIndex, state, url.c_str(), code.c_str(), isStart ? 1 : 0, globalCode.c_str());
  if (!lookup(callIndex, "conf_%d not found\n", KZPLAT::kLogError)) return;
  // States 0 to 2 pass through; any other value, negative ones included, becomes 3.
  const int32_t mapped = state >= 0 && state <= 2 ? state : 3;
  if (_listener) _listener->onAnnotationStateChanged(callIndex, mapped, url, code, isStart, globalCode);
}

void ConferenceManager::onRecordStatusNotification(int32_t callIndex, bool start, std::string recName,
                                                   std::string uri, std::string status) {
  if (!_listener) return;
  // An empty status selects the listener's overload without one, so the host is not handed an
  // empty text as if it were a status. The strings were taken by value and can be moved on.
  if (!status.empty()) {
    _listener->onRecordStatusNotification(callIndex, start, std::move(recName), std::move(uri), std::move(status));
  } else {
    _listener->onRecordStatusNotification(callIndex, start, std::move(recName), std::move(uri));
  }
}

void ConferenceManager::onLiveStatusNotification(int32_t callIndex, bool start, std::string liveName,
                                                 std::string uri) {
  if (_listener) _listener->onLiveStatusNotification(callIndex, start, std::move(liveName), std::move(uri));
}

void ConferenceManager::onOperateRecordAck(int32_t callIndex, const std::string& remoteUri,
                                           const std::string& operType, const std::string& reason) {
  KZPLAT::GenericMap map;
  map.setInteger("callIndex", callIndex);
  map.setString("remoteUri", remoteUri);
  map.setString("operType", operType);
  map.setString("reason", reason);
  if (_listener) _listener->onOperateRecordAck(KZPLAT::genericMapToJson(map));
}

void ConferenceManager::onNeedChangeCallModeNotifcation(int32_t callIndex, int32_t callMode,
                                                        const std::string& reason) {
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: conf_%d need change call mode, mode=%d, reason=%s",
              callIndex, callMode, reason.c_str());
  // The reason stays in the log; the host gets a fixed 0 in its place.
  if (_listener) _listener->onNeedChangeCallModeNotifcation(callIndex, callMode, 0);
}

void ConferenceManager::onConfAuxPropNotification(int32_t callIndex, const std::string& confAuxProperties) {
  if (_listener) _listener->onConfAuxPropNotification(callIndex, confAuxProperties);
}

void ConferenceManager::onIceStateReport(int32_t callIndex, bool running, const std::string& type) {
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: conf_%d ICE state report, running=%d, type=%s", callIndex,
              running ? 1 : 0, type.c_str());
  Conference* conference = lookup(callIndex, "conf_%d not found\n", KZPLAT::kLogError);
  if (!conference) return;
  KZPLAT::GenericMap entry;
  // Written as milliseconds in a decimal field, unlike the recording entries, whose time is a
  // formatted text.
  entry.setDecimal(CDRKey::time, static_cast<double>(KZPLAT::Date::now().getMilliseconds()));
  entry.setBoolean(CDRKey::flag, running);
  entry.setString(CDRKey::type, type);
  conference->setCDRParam(confMgrCdrIce, entry);
}

// ---- Processing chains (the chain work completes them) -----------------------------------

Conference* ConferenceManager::chainRequestTarget(int32_t callIndex, uint32_t procChainId, const char* action,
                                              const Gandar::ProcChainParams* params) {
  // Common gate of the five chain operations: it checks the id, logs the request and finds the
  // conference, and null means that the operation must not go on. The id check comes first because
  // the log lines after it print the session and chain type that chainTarget fills in. The action
  // is used only as log text.
  int32_t sid = 0;
  int32_t procType = 0;
  if (!Conference::chainTarget(procChainId, sid, procType)) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogError, "ConfMgr: conf_%d %s ProcChain, invalid id %u", callIndex, action,
                procChainId);
    return nullptr;
  }
  // Parameters come with "alloc" and "update"; close, start and stop pass null and get the shorter
  // log line.
  if (params) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: conf_%d %s ProcChain session:%d %s\n\t%s", callIndex,
                action, sid, rtpStreamTypeToString(procType), params->toString().c_str());
  } else {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: conf_%d %s ProcChain session:%d %s", callIndex, action,
                sid, rtpStreamTypeToString(procType));
  }
  Conference* conference = lookup(callIndex, "conf_%d not found\n", KZPLAT::kLogError);
  // Signalling asking for the chains of a call we no longer have is a fault
  // of ours, but one the service survives: report it and drop the request.
  if (!conference) KZPLAT::assertFailed(__FILE__, __LINE__);
  return conference;
}

void ConferenceManager::procChainOpen(int32_t callIndex, uint32_t procChainId, Gandar::ProcChainParams* params) {
  // Refused here because the parameters are dereferenced below; chainRequestTarget would accept
  // null and only leave them out of the log.
  if (!params) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogError, "ConfMgr: conf_%d alloc ProcChain %u without parameters", callIndex,
                procChainId);
    return;
  }
  if (Conference* conference = chainRequestTarget(callIndex, procChainId, "alloc", params)) {
    conference->procChainOpen(procChainId, *params);
  }
}

void ConferenceManager::procChainClose(int32_t callIndex, uint32_t procChainId) {
  if (Conference* conference = chainRequestTarget(callIndex, procChainId, "free", nullptr)) {
    conference->procChainClose(procChainId);
  }
}

void ConferenceManager::procChainStart(int32_t callIndex, uint32_t procChainId) {
  if (Conference* conference = chainRequestTarget(callIndex, procChainId, "start", nullptr)) {
    conference->procChainStart(procChainId);
  }
}

void ConferenceManager::procChainStop(int32_t callIndex, uint32_t procChainId) {
  if (Conference* conference = chainRequestTarget(callIndex, procChainId, "stop", nullptr)) {
    conference->procChainStop(procChainId);
  }
}

void ConferenceManager::procChainUpdate(int32_t callIndex, uint32_t procChainId, Gandar::ProcChainParams* params) {
  if (!params) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogError, "ConfMgr: conf_%d update ProcChain %u without parameters",
                callIndex, procChainId);
    return;
  }
  if (Conference* conference = chainRequestTarget(callIndex, procChainId, "update", params)) {
    conference->procChainUpdate(procChainId, *params);
  }
}

// Reaches the five chain operations by name, with the same checks as a direct call. The parameters
// matter only for open and update, and an unknown name is ignored without a log line.
void ConferenceManager::handleProcChainOperation(int32_t callIndex, std::string operation, int32_t signallingId,
                                                 Gandar::ProcChainParams* params) {
  // A negative id becomes a large one and is refused like any id above 11.
  const uint32_t id = static_cast<uint32_t>(signallingId);
  if (operation == "funcOpenProcChain") {
    procChainOpen(callIndex, id, params);
  } else if (operation == "funcUpdateProcChain") {
    procChainUpdate(callIndex, id, params);
  } else if (operation == "funcStartProcChain") {
    procChainStart(callIndex, id);
  } else if (operation == "funcStopProcChain") {
    procChainStop(callIndex, id);
  } else if (operation == "funcCloseProcChain") {
    procChainClose(callIndex, id);
  }
}

void ConferenceManager::forceSendAllIDR(int32_t callIndex, int32_t signallingId) {
  int32_t sid = 0;
  int32_t procType = 0;
  const uint32_t id = static_cast<uint32_t>(signallingId);
  // Used to validate the id. The session and chain type it fills in serve only the log line; the
  // conference is given the id itself.
  if (!Conference::chainTarget(id, sid, procType)) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogError, "ConfMgr: conf_%d forceSendAllIDR, invalid id %d", callIndex,
                signallingId);
    return;
  }
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: conf_%d forceSendAllIDR %d %s", callIndex, sid,
              rtpStreamTypeToString(procType));
  // Unlike in chainRequestTarget, an unknown call is only logged here, without assertFailed.
  if (Conference* conference = lookup(callIndex, "conf_%d not found\n", KZPLAT::kLogError)) {
    conference->forceSendAllIDR(id);
  }
}

// Same steps as forceSendAllIDR, ending in the conference's onRequestAllIDR. A refused id is
// logged in its signed form as it arrived, -1 and not 4294967295.
void ConferenceManager::onRequestAllIDR(int32_t callIndex, int32_t signallingId) {
  int32_t sid = 0;
  int32_t procType = 0;
  const uint32_t id = static_cast<uint32_t>(signallingId);
  if (!Conference::chainTarget(id, sid, procType)) {
    KZPLAT::log(confMgrLogTag, KZPLAT::kLogError, "ConfMgr: conf_%d onRequestAllIDR, invalid id %d", callIndex,
                signallingId);
    return;
  }
  KZPLAT::log(confMgrLogTag, KZPLAT::kLogInfo, "ConfMgr: conf_%d onRequestAllIDR %d %s", callIndex, sid,
              rtpStreamTypeToString(procType));
  if (Conference* conference = lookup(callIndex, "conf_%d not found\n", KZPLAT::kLogError)) {
    conference->onRequestAllIDR(id);
  }
}

}  // namespace KZSERVICE
