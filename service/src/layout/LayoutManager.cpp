/*
 * Turns one session's roster, speaker, content and capability updates into receive tiles and
 * reports the finished result to the owner. Most updates are dropped unless a calculator exists,
 * and most of them only write into _calcParam, _elements or _speakerHistory. A change run first
 * fills _expectedLayout through the calculator, then generateResult turns it into _currentLayout
 * and _result, so the two must run in that order. Video sink events skip the calculator and
 * rebuild just the SDK part from _currentLayout. The timers and the queued tasks refer to the
 * object, so destruction takes them off the queue.
 */
#include "service/src/layout/LayoutManager.h"

#include <algorithm>
#include <cinttypes>
#include <tuple>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/layout/LayoutCalculatorBase.h"
#include "service/src/layout/ReceiveStreams.h"
#include "service/src/layout/RosterGenerator.h"

namespace KZSERVICE {

namespace {

const char* const layoutManagerLogTag = "KZSRV";

// Ties the fields by reference, so the participant must outlive the tuple. The comparison decides
// only whether an "M participant" line is logged; a changed entry is stored and passed to its
// element either way.
auto participantFields(const ParticipantInfo& p) {
  return std::tie(p.deviceType, p.displayName, p.alias, p.deviceId, p.da, p.hi, p.pid, p.index, p.ori, p.audioMute,
                  p.videoMute, p.vmr, p.ob, p.isTel, p.ff, p.la, p.hd, p.po, p.ae, p.extra);
}

// Decides whether a roster entry gets a layout element. Audio mute 3 rules an entry out together
// with video mute 3, or together with video mute 1 when da is set. For example, audio 3 with video
// 1 and an empty da still gets a tile.
bool laidOut(const ParticipantInfo& p) {
  if (!p.hi.empty() || p.hd || p.deviceType == 4) return false;
  if (p.audioMute == 3 && p.videoMute == 3) return false;
  if (p.audioMute == 3 && p.videoMute == 1 && !p.da.empty()) return false;
  return true;
}

}  // namespace

// Flags print as 1 or 0 and mute states as their raw numbers, so a log line can be compared
// directly with the values laidOut tests.
std::string participantToString(const ParticipantInfo& p) {
  auto b = [](bool v) { return std::string(v ? "1" : "0"); };
  std::string out = "{";
  out += "type:" + std::to_string(p.deviceType) + ",";
  out += "pi:" + std::to_string(p.pid) + ",";
  out += "ob:" + b(p.ob) + ",";
  out += "tl:" + b(p.isTel) + ",";
  out += "ff:" + b(p.ff) + ",";
  out += "ori:" + std::to_string(p.ori) + ",";
  out += "oh:" + b(p.hd) + ",";
  out += "pl:" + b(p.po) + ",";
  out += "am:" + std::to_string(p.audioMute) + ",";
  out += "vm:" + std::to_string(p.videoMute) + ",";
  out += "mr:" + std::to_string(p.vmr) + ",";
  out += "ri:" + std::to_string(p.index) + ",";
  out += "di:" + p.deviceId + ",";
  out += "dn:" + p.displayName + ",";
  out += "da:" + p.alias + ",";
  out += "ae:" + p.da + ",";
  out += "ae:" + b(p.ae) + ",";
  out += "hi:" + p.hi + "}";
  return out;
}

// The decoder capability depends on _sessionType, which the initializer list has set by the time
// the body runs. No calculator exists yet; until createCalculator supplies one, the updates
// guarded by hasCalculatorFor are dropped.
LayoutManager::LayoutManager(int32_t sessionId, int32_t sessionType, KZPLAT::WorkQueue* workQueue,
                             LayoutManagerCallback* callback)
    : _sessionId(sessionId), _sessionType(sessionType), _workQueue(workQueue), _callback(callback) {
  VideoCapability dec;
  getMaxDecCap(dec);
  _calcParam.init(dec);
}

LayoutManager::~LayoutManager() {
  if (_rollCallTimer != nullptr) {
    // The timer id is logged before cancelRollCallTimer runs, while the member still holds it.
    KZPLAT::log(layoutManagerLogTag, 2, "LM:: stop RollVideoRequestingTimer %ld",
                static_cast<long>(reinterpret_cast<intptr_t>(_rollCallTimer)));
  }
  cancelRollCallTimer();
  cancelPollingTimer();
  // Comes after both timers are cancelled: a task left on the queue would run on a destroyed
  // manager.
  if (_workQueue != nullptr) _workQueue->removeTasksOf(this);
}

// ---- Resource interface ---------------------------------------------------------------

void LayoutManager::getMaxDecCap(VideoCapability& cap) {
  cap = CodecResourceManager::getInstance()->getMaxDecCap(_sessionType);
}

void LayoutManager::getMaxDecCap265(VideoCapability& cap) {
  cap = CodecResourceManager::getInstance()->getMaxDecCap265(_sessionType);
}

int32_t LayoutManager::getAudioBandwidth(int32_t) {
  // The device type argument is ignored; the audio bandwidth depends on the session type alone.
  return BandwidthTableSet::getInstance()->getAudioBandwidth(_sessionType);
}

int32_t LayoutManager::getMin(int32_t width, int32_t height, float frameRate, int32_t deviceType, int32_t tableKind) {
  // getMin and getMax differ only in the first argument, false for the minimum and true for the
  // maximum, so a change to one usually belongs in the other.
  return sessionReceiveBandwidth(false, _sessionType, width, height, frameRate, deviceType, tableKind, "LM");
}

int32_t LayoutManager::getMax(int32_t width, int32_t height, float frameRate, int32_t deviceType, int32_t tableKind) {
  return sessionReceiveBandwidth(true, _sessionType, width, height, frameRate, deviceType, tableKind, "LM");
}

std::vector<int32_t> LayoutManager::allocateUIResources(uint32_t ssrc) {
  // Without an owner there is nobody to hand out UI resources, so the answer is an empty list.
  if (_callback == nullptr) return {};
  return _callback->allocateUIResources(_sessionId, _calcParam._ssrcBase, ssrc);
}

// ---- Updates ----------------------------------------------------------------------------

bool LayoutManager::hasCalculatorFor(const char* operation) const {
  // Guards the updates that make sense only with a calculator. clear drops the calculator, so the
  // guarded updates are ignored from then until a new one is created.
  if (_calculator != nullptr) return true;
  KZPLAT::log(layoutManagerLogTag, 0, "LM: %s, uninitialized calculaotor", operation);
  return false;
}

// Merges a full roster, not a delta: whoever is absent from the map loses the stored entry and the
// element. Existing elements are updated in place, so their state carries over from one roster to
// the next.
void LayoutManager::updateParticipants(const ParticipantMap& participants, bool hasValidNum, int32_t participantNum) {
  if (!hasCalculatorFor("KZSERVICE::LayoutManager::updateParticipants")) return;
  KZPLAT::log(layoutManagerLogTag, 2, "LM::updateParticipants(), sessionId:%d, pnum:%d, hasValidNum:%d, participantNum:%d",
              _sessionId, static_cast<int>(participants.size()), hasValidNum ? 1 : 0, participantNum);
  // A fresh number per roster marks the elements seen in this pass; an element that still carries
  // an older number at the end is stale.
  ++_generation;
  for (const auto& [pid, info] : participants) {
    auto stored = _participants.find(pid);
    if (stored == _participants.end()) {
      KZPLAT::log(layoutManagerLogTag, 2, "LM: %d A participant:%s", _sessionId, participantToString(info).c_str());
    } else {
      if (participantFields(stored->second) != participantFields(info)) {
        KZPLAT::log(layoutManagerLogTag, 2, "LM: %d M participant:%s", _sessionId, participantToString(info).c_str());
      }
      // Taking out each participant that is still present leaves in _participants just those who
      // have gone, which the "D participant" loop below then logs.
      _participants.erase(stored);
    }
    // Skipping here also leaves an existing element unstamped, so a participant who stays in the
    // roster but stops being laid out loses the tile in the sweep below.
    if (!laidOut(info)) continue;
    auto element = _elements.find(info.pid);
    if (element == _elements.end()) {
      element = _elements.emplace(info.pid, LayoutElement(this)).first;
      element->second.initFromParticipant(info);
    } else {
      element->second.updateFromParticipant(info);
    }
    // Both new and updated elements need the stamp; without it the sweep would erase an element
    // that was just filled.
    element->second._rosterSerial = _generation;
  }
  for (const auto& [pid, info] : _participants) {
    KZPLAT::log(layoutManagerLogTag, 2, "LM: %d D participant:%s", _sessionId, participantToString(info).c_str());
  }
  _participants = participants;
  // erase returns the following iterator, which keeps the walk valid while entries are removed.
  for (auto it = _elements.begin(); it != _elements.end();) {
    it = it->second._rosterSerial != _generation ? _elements.erase(it) : std::next(it);
  }

  // Counts the elements left after the sweep, so hidden participants are not included. The cap
  // keeps the cast to a signed 32-bit number from overflowing.
  const int32_t shown = static_cast<int32_t>(std::min<size_t>(_elements.size(), INT32_MAX));
  _calcParam._participantNum = static_cast<uint32_t>(participantsNumFrom(hasValidNum, participantNum, shown));

  // A flag must not outlive its element, or a pid that came back later would inherit the old major
  // state.
  for (auto it = _majorFlags.begin(); it != _majorFlags.end();) {
    it = _elements.count(it->first) == 0 ? _majorFlags.erase(it) : std::next(it);
  }
  KZPLAT::log(layoutManagerLogTag, 2, "LM: updateParticipants() participantsNum:%d",
              static_cast<int>(_calcParam._participantNum));
}

void LayoutManager::onActiveSpeakerChanged(uint32_t pid) {
  if (!hasCalculatorFor("KZSERVICE::LayoutManager::onActiveSpeakerChanged")) return;
  // Removing the pid before inserting it at the front keeps it unique and the history ordered from
  // newest to oldest. With [5, 7, 9], speaker 7 gives [7, 5, 9].
  _speakerHistory.erase(std::remove(_speakerHistory.begin(), _speakerHistory.end(), pid), _speakerHistory.end());
  _speakerHistory.insert(_speakerHistory.begin(), pid);
  _calcParam._activeSpeakerPid = pid;
  _calcParam._activeSpeakerTime = KZPLAT::currentTimeMs();
}

void LayoutManager::onDecoderResoruceChanged() {
  // Unlike the updates that only record, this one recalculates the expected layout at once. It
  // generates no result, so the owner sees the change after the next generateResult.
  if (!hasCalculatorFor("KZSERVICE::LayoutManager::onDecoderResoruceChanged")) return;
  if (_sessionType == 0) {
    _calcParam._visableNum = static_cast<uint32_t>(CodecResourceManager::getInstance()->getMaxVideoRecvNumber());
  }
  calculateExpectedLayout();
}

void LayoutManager::updateCallMode(int32_t callMode) {
  if (!hasCalculatorFor("KZSERVICE::LayoutManager::updateCallMode")) return;
  // Mode 2 means observing and mode 1 means audio only. The content session is never marked audio
  // only, so mode 1 leaves its video layout alone.
  _calcParam._callMode = callMode;
  _calcParam._observing = callMode == 2;
  _calcParam._audioOnly = !_isContent && callMode == 1;
}

void LayoutManager::updateStreamContentState(bool present, uint32_t sourcePid) {
  if (!hasCalculatorFor("KZSERVICE::LayoutManager::updateStreamContentState")) return;
  // Checked before anything is stored, so a session without stream content support keeps its
  // earlier content state.
  if (!_calcParam._streamContentEnabled) {
    KZPLAT::log(layoutManagerLogTag, 1, "LM: ignore stream content state, not supported");
    return;
  }
  _calcParam._hasVideoContent = present;
  _calcParam._contentSenderPid = sourcePid;
  updateContentShowState();
}

void LayoutManager::ignoreContent(bool ignore) {
  KZPLAT::log(layoutManagerLogTag, 2, "LM::ignoreContent(), %d, %d", _sessionId, ignore ? 1 : 0);
  // Recorded even without a calculator, so the choice is already in the input record when one is
  // created.
  _calcParam._ignoreContent = ignore;
  updateContentShowState();
}

void LayoutManager::setContentThumbnailMode(bool thumbnail) {
  if (!hasCalculatorFor("KZSERVICE::LayoutManager::setContentThumbnailMode")) return;
  _calcParam._contentThumbnail = thumbnail;
}

void LayoutManager::setLayoutForceTarget(uint32_t pid) {
  if (!hasCalculatorFor("KZSERVICE::LayoutManager::setLayoutForceTarget")) return;
  _calcParam._forceTargetPid = pid;
}

void LayoutManager::setManualPollingMode(bool manual) {
  KZPLAT::log(layoutManagerLogTag, 2, "LM::setManualPollingMode(), %d, %d", _sessionId, manual ? 1 : 0);
  _calcParam._manualPolling = manual;
}

void LayoutManager::setMaxRxCapRestriction(const VideoCapability& cap) {
  if (!hasCalculatorFor("KZSERVICE::LayoutManager::setMaxRxCapRestriction")) return;
  _calcParam._capLimit = cap;
}

void LayoutManager::updateRecordingProcChainState(bool started) {
  if (!hasCalculatorFor("KZSERVICE::LayoutManager::updateRecordingProcChainState")) return;
  _calcParam._recording = started;
}

void LayoutManager::updateRecvBandwidth(uint32_t bps) {
  if (!hasCalculatorFor("KZSERVICE::LayoutManager::updateRecvBandwidth")) return;
  _calcParam._recvBandwidth = bps;
}

void LayoutManager::updateWhiteboardState(bool on) {
  if (!hasCalculatorFor("KZSERVICE::LayoutManager::updateWhiteboardState")) return;
  _calcParam._whiteboard = on;
}

void LayoutManager::updatePeerURI(const std::string& uri) {
  if (!hasCalculatorFor("KZSERVICE::LayoutManager::updatePeerURI")) return;
  _calcParam._peerUri = uri;
}

void LayoutManager::onVideoSinkRequested(const VideoSinkRequestedParam& request) {
  if (!hasCalculatorFor("KZSERVICE::LayoutManager::onVideoSinkRequested")) return;
  // Every tile is asked, with no stop at the first match, because more than one tile may accept
  // the same request.
  bool taken = false;
  const uint32_t pid = static_cast<uint32_t>(request.pid);
  // Negative sizes become 0 before the unsigned cast; otherwise -1 would turn into 4294967295.
  const uint32_t width = static_cast<uint32_t>(std::max(request.width, 0));
  const uint32_t height = static_cast<uint32_t>(std::max(request.height, 0));
  for (LayoutElement& tile : _currentLayout) {
    if (tile.onVideoSinkRequested(request.id, pid, width, height, static_cast<uint32_t>(std::max(request.sinkWidth, 0)),
                                  static_cast<uint32_t>(std::max(request.sinkHeight, 0)))) {
      taken = true;
    }
  }
  if (!taken) {
    KZPLAT::log(layoutManagerLogTag, 1, "LM::onVideoSinkRequested(), %d, %s (%ux%u) for %u not handled", _sessionId,
                request.id.c_str(), width, height, pid);
    return;
  }
  // Bandwidth, SSRCs and stream requests stay as they were: a sink changes only what the SDK is
  // shown. Roll call is applied again because the rebuilt SDK result does not contain it.
  _result.sdkResult = buildSDKLayoutResult(_currentLayout);
  applyRollCall(_result.sdkResult);
  reportResult();
}

void LayoutManager::onVideoSinkReleased(const VideoSinkReleasedParam& release) {
  if (!hasCalculatorFor("KZSERVICE::LayoutManager::onVideoSinkReleased")) return;
  bool taken = false;
  for (LayoutElement& tile : _currentLayout) {
    if (tile.onVideoSinkReleased(release.id)) taken = true;
  }
  // An id no tile knows is logged and ends here, so the owner gets no repeated result.
  if (!taken) {
    KZPLAT::log(layoutManagerLogTag, 1, "LM::onVideoSinkReleased(), %d, %s not handled", _sessionId,
                release.id.c_str());
    return;
  }
  _result.sdkResult = buildSDKLayoutResult(_currentLayout);
  applyRollCall(_result.sdkResult);
  reportResult();
}

void LayoutManager::updateConfMgmtInfo(const ConfMgmtInfo& info) {
  if (!hasCalculatorFor("KZSERVICE::LayoutManager::updateConfMgmtInfo")) return;
  // The timer step comes last, after the roll call, venue and polling steps have taken in the new
  // information.
  updateRollCall(info);
  updateCheckVenue(info);
  updatePollingMode(info);
  updatePollingTimer();
}

void LayoutManager::updateDecoderParam(const VideoRecvParamEx& param) {
  if (!hasCalculatorFor("KZSERVICE::LayoutManager::updateDecoderParam")) return;
  // The caller's parameters replace everything but the sub-streams, which generateResult derives
  // from the tiles. They are moved out first because the assignment would overwrite them.
  std::vector<KZME::VideoRecvSubParam> kept = std::move(_result.recvParam.subParams);
  _result.recvParam = param;
  _result.recvParam.subParams = std::move(kept);
  _calcParam._ssrcBase = static_cast<uint32_t>(param.firstStreamId);
  _calcParam._ice = param.basic.ice;
  // Gives the calculation a starting bandwidth of 512000 only while none is known; a value set
  // earlier stays.
  if (_calcParam._recvBandwidth == 0) _calcParam._recvBandwidth = 512000;
  reportResult();
}

void LayoutManager::changeMajorSession(uint32_t pid, bool isMajor) {
  // Pids without an element are ignored, which matches updateParticipants removing the flags of
  // elements that have gone.
  if (_elements.count(pid) == 0) return;
  KZPLAT::log(layoutManagerLogTag, 2, "LM: changeMajorSession() in session(%d), pid=%u, isMajor=%d", _sessionId, pid,
              isMajor ? 1 : 0);
  _majorFlags[pid] = isMajor;
}

void LayoutManager::customLayout(const CustomLayoutInfo& info) {
  // Layout details count only in custom mode, so toggleCustomLayout must come first.
  if (!_calcParam._customLayout) {
    KZPLAT::log(layoutManagerLogTag, 0, "LM: receive custom layout info while not in custom layout mode");
    return;
  }
  _calcParam._customLayoutInfo = info;
}

void LayoutManager::toggleCustomLayout(bool on) {
  if (on == _calcParam._customLayout) return;
  // The old request is emptied on both switching on and switching off, and before
  // createCalculator, so the new calculator never starts from the previous custom layout.
  _calcParam._customLayoutInfo.layoutMode.clear();
  _calcParam._customLayoutInfo.req.clear();
  _calcParam._customLayout = on;
  createCalculator();
}

void LayoutManager::requestRoster(int32_t start, int32_t length) {
  // A session of type 1 asks for no roster range, so its fields keep their values.
  if (_sessionType == 1) return;
  _calcParam._rosterStart = static_cast<uint32_t>(start);
  _calcParam._rosterCount = static_cast<uint32_t>(length);
}

void LayoutManager::subscribeRoster(const RosterSubscription& subscription) {
  if (_sessionType == 1) return;
  _calcParam._subscribeSeq = static_cast<uint32_t>(subscription.sequence);
  _calcParam._subscribed = subscription.subscribed;
}

void LayoutManager::setLayoutOffset(int32_t, int32_t) {
  // Not supported here: reported as the programming error it is.
  KZPLAT::assertFailed("service/src/layout/LayoutManagerBase", 47);
}

// ---- Speakers and calculation ---------------------------------------------------------

void LayoutManager::trimSpeakerHistory() {
  // Departed speakers go before the length limit is applied, so they take no places from those
  // present. With a limit of 2 and [4, 9, 6], losing 4 leaves [9, 6]; cutting first would leave
  // only [9].
  _speakerHistory.erase(std::remove_if(_speakerHistory.begin(), _speakerHistory.end(),
                                       [this](uint32_t pid) { return _elements.count(pid) == 0; }),
                        _speakerHistory.end());
  if (_speakerHistory.size() > _speakerHistoryLimit) _speakerHistory.resize(_speakerHistoryLimit);
}

// Carries the speaker and chairman settings from the input record into the elements. A speaker
// without an element marks nobody, and each other element loses its speaker mark.
void LayoutManager::syncPendingActiveSpeaker() {
  const LayoutCalcParam& p = _calcParam;
  for (auto& [pid, element] : _elements) {
    if (pid == p._activeSpeakerPid) {
      // An observer, or a muted participant in session 0, does not become the speaker here. Muting
      // is not checked in other sessions.
      if (element._observer || (element._audioMuted && _sessionId == 0)) {
        KZPLAT::log(layoutManagerLogTag, 0, "LM: %d, active speaker is observer/muted", _sessionId);
      } else {
        // A stored major flag overrides the default: false keeps the speaker unmarked in this
        // session even while talking. Without a flag the speaker is marked.
        auto major = _majorFlags.find(pid);
        if (major != _majorFlags.end()) {
          KZPLAT::log(layoutManagerLogTag, 2, "LM : syncPendingActiveSpeaker sid(%d)'s pid(%u) isMajor(%d)",
                      _sessionId, pid, major->second ? 1 : 0);
          element._activeSpeaker = major->second;
        } else {
          element._activeSpeaker = true;
        }
      }
    } else {
      element._activeSpeaker = false;
    }
    // Worked out anew on each pass, so leaving chairman mode clears the mark. An empty URI is
    // refused first, because it would match any element with an empty id, name or alias.
    element._chairman = p._chairmanMode && !p._chairmanUri.empty() &&
                        (p._chairmanUri == element._id || p._chairmanUri == element._name ||
                         p._chairmanUri == element._alias);
  }
}

LayoutCalcParam LayoutManager::calculationInput(bool pollingAuto) {
  // The record is a copy, but the pointers set below lead to the manager's live members. Use it at
  // once and do not keep it past a change to those members.
  LayoutCalcParam input = _calcParam;
  input._calculator = _calculator.get();
  input._currentLayout = &_currentLayout;
  input._elements = &_elements;
  input._speakerHistory = &_speakerHistory;
  input._pollingAuto = pollingAuto;
  return input;
}

void LayoutManager::runCalculator(const LayoutCalcParam& input) {
  // Uses the calculator without a check, so callers must make sure there is one.
  _expectedLayout = _calculator->calculate(input);
  _calculator->getRosterRange(_calcParam._rosterStart, _calcParam._rosterCount);
}

void LayoutManager::reportResult() {
  if (_callback != nullptr) _callback->onSessionResultChanged(_sessionId, _result);
}

void LayoutManager::generateResult(int32_t reason) {
  const uint64_t start = KZPLAT::currentTimeMs();
  // Works on a copy of the tiles; _expectedLayout stays intact for the expected stream requests
  // further down.
  std::vector<LayoutElement> tiles = allocateBandwidth(_expectedLayout);
  // Needs the previous _currentLayout beside the new tiles, which is why _currentLayout is
  // replaced only after the UI resources are assigned.
  tiles = allocateSSRCResrouces(std::move(tiles), _currentLayout, _calcParam._ssrcBase);
  tiles = assignUIResources(std::move(tiles));
  _currentLayout = std::move(tiles);
  // The previous parameters are the base for the new ones, so settings from updateDecoderParam are
  // passed along.
  _result.recvParam = buildRecvParam(_result.recvParam, _currentLayout);
  _result.streamRequests = buildStreamRequests(_currentLayout);
  _result.expectedStreamRequests = buildExpectedStreamRequests(_expectedLayout, _currentLayout, streamRequestRules());
  _result.sdkResult = buildSDKLayoutResult(_currentLayout);
  // Set after the SDK result is built, since that assignment replaces the whole structure.
  _result.sdkResult.reason = reason;
  applyRollCall(_result.sdkResult);
  _result.rollCall = _calcParam._rollCall;
  _result.rosterRequest = buildRosterRequest();
  reportResult();
  KZPLAT::log(layoutManagerLogTag, 2, "LM::generateResult(), session %d, used %llums", _sessionId,
              static_cast<unsigned long long>(KZPLAT::currentTimeMs() - start));
}

// The default is an empty request, which serves managers that need no roster; PeopleLayoutManager
// declares its own.
McuRosterReq LayoutManager::buildRosterRequest() { return McuRosterReq(); }

void LayoutManager::clear() {
  cancelPollingTimer();
  _calcParam.resetRound();
  _speakerHistory.clear();
  _elements.clear();
  // The next change run lays out from the expected layout even without a
  // calculator: kept, it would ask again for the cleared session's tiles.
  _expectedLayout.clear();
  _currentLayout.clear();
  _calculator.reset();
  // Built from no tiles but from the previous parameters, unlike the SDK result, which starts
  // again from its defaults.
  _result.recvParam = buildRecvParam(_result.recvParam, _currentLayout);
  _result.streamRequests.clear();
  _result.expectedStreamRequests.clear();
  _result.sdkResult = SDKLayoutResult();
  reportResult();
}

}  // namespace KZSERVICE
