// The conference's endpoint map, rosters, conference parameters, recording
// targets, solo request and accessories.

#include <cerrno>
#include <cstdlib>

#include "gandar/source/GanControlInterface.h"
#include "kzplat/src/Event.h"
#include "kzplat/src/EvtArgument.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/conference/Conference.h"

namespace KZSERVICE {

namespace {

constexpr const char* confRosterLogTag = "KZSRV";
// An emptied content map waits this long for a fuller one.
constexpr uint32_t confRosterEmptyMapDelayMs = 500;
// In this call mode the call lasts only while its remote URI is among the people; see
// onParticipantsChanged.
constexpr int32_t confRosterObserverMode = 2;

// Compares device ids exactly, by a linear scan, because the map isn't keyed by them.
bool confRosterHasUri(const ParticipantMap& endpoints, const std::string& uri) {
  for (const auto& entry : endpoints) {
    if (entry.second.deviceId == uri) return true;
  }
  return false;
}

// A whole decimal number, or false.
bool confRosterDecimal(const std::string& text, int32_t& value) {
  // strtol would read an empty text as 0 with nothing left over, so it is refused here. On failure
  // value is left untouched.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  // errno catches overflow of long, *end catches trailing text such as "7x", and the range test
  // matters where long is wider than 32 bits. Leading blanks and a sign are accepted, as strtol
  // does.
  if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  value = static_cast<int32_t>(parsed);
  return true;
}

}  // namespace

// ---- Endpoint map ---------------------------------------------------------------------

void Conference::handleUdpRoster(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  // Decides when a map is applied, while handleUdpRosterImp decides whether it is valid. Immediate
  // and delayed maps both go through the latter, so a delayed map is checked against the sessions
  // that exist when it is applied.
  KZPLAT::log(confRosterLogTag, KZPLAT::kLogInfo, "Conf_%d: handle udp EPMap", _callIndex);
  UdpRosterParam param;
  if (!event.args.getParam(kMsgUdpRosterReceived, &param)) {
    KZPLAT::log(confRosterLogTag, KZPLAT::kLogError, "Conf_%d: get %s param failed", _callIndex,
                kMsgUdpRosterReceived);
    return;
  }
  KZPLAT::WorkQueue* queue = _msgProcessor->getWorkQueue();
  if (param.sType == 1 && param.entries.empty()) {
    // The content map empties for a moment while the MCU rebuilds it.
    if (!_rosterTimer) {
      _rosterTimer = queue->postTimer("&Conference::handleUdpRosterImp", confRosterEmptyMapDelayMs, false, this,
                                      &Conference::deferredRosterUpdate, param);
    }
    return;
  }
  // Without the cancel, the older empty map would be applied after this one and undo it.
  if (_rosterTimer) {
    queue->cancelTimer(_rosterTimer);
    _rosterTimer = {};
  }
  handleUdpRosterImp(param);
}

// The handle is cleared first, since the timer has fired; otherwise the next empty content map
// would find it set and never be scheduled.
void Conference::deferredRosterUpdate(UdpRosterParam param) {
  _rosterTimer = {};
  handleUdpRosterImp(param);
}

// Applies a map only if it names this call and an existing session. When updateEPMap returns
// false, nobody is notified.
void Conference::handleUdpRosterImp(const UdpRosterParam& param) {
  if (param.confId != _callIndex) {
    KZPLAT::log(confRosterLogTag, KZPLAT::kLogError, "Conference %d: invalid udp EPMap, confId=%u", _callIndex,
                static_cast<unsigned>(param.confId));
    return;
  }
  if (!findAVSession(param.sessionId)) {
    KZPLAT::log(confRosterLogTag, KZPLAT::kLogError, "Conference %d: invalid udp EPMap, sessionId=%d", _callIndex,
                param.sessionId);
    return;
  }
  if (!updateEPMap(param)) return;
  onParticipantsChanged();
  // Participant changes of either type reach the layout and the recording checks above, but only
  // type 0 goes on to the controller and the listener.
  if (param.sType != 0) return;
  if (_controller) _controller->updateRoster(_callIndex, _participantTable);
  if (_listener) {
    EPMapInfo map;
    map.deviceTypes = _participantTable;
    _listener->onEPMapChanged(_callIndex, map);
  }
}

// Tells the active layout engine who is present, in the form that engine takes. It has no effect
// on recordings or the call itself, which is why prepareCallMode can use it alone.
void Conference::announceParticipants() {
  if (isPreLayoutEnabled()) {
    RosterManager::EndpointStates states;
    for (const auto& [sid, state] : _epStates) {
      SessionEPMapState& out = states[sid];
      out.incomplete = state.countChanged;
      out.total = static_cast<int32_t>(state.total);
      out.self = state.self;
    }
    _preLayout.onParticipantsChanged(_partMap, states, 0);
    return;
  }
  SessionRosterSummaries summaries;
  for (const auto& [sid, state] : _epStates) {
    SessionRosterSummary& out = summaries[sid];
    // A total counts only when it is settled and not zero. With total 5 and countChanged set,
    // participantNum is still 5 but hasValidNum is false, so the number must be read together with
    // the flag. A self pid of 0 means that none is known.
    out.hasValidNum = !state.countChanged && state.total != 0;
    out.participantNum = static_cast<int32_t>(state.total);
    out.hasSelfPid = state.self.pid != 0;
    out.selfPid = state.self.pid;
  }
  _layoutAdaptor.onParticipantsChanged(_partMap, summaries, 0);
}

// Runs after each accepted endpoint map. It updates the layout, then ends recordings whose target
// has left, and in mode 2 drops the call once the watched party is gone.
void Conference::onParticipantsChanged() {
  announceParticipants();
  // Key 0 holds the people. operator[] creates an empty map if there is none yet, and then every
  // target that must be present counts as gone.
  const ParticipantMap& people = _partMap[0];
  for (auto it = _epRecordTargets.begin(); it != _epRecordTargets.end();) {
    // Endpoint targets stored with false are kept whether or not their URI is listed. Room targets
    // in the next loop have no such exemption.
    if (!it->second || confRosterHasUri(people, it->first)) {
      ++it;
      continue;
    }
    KZPLAT::log(confRosterLogTag, KZPLAT::kLogInfo,
                "Conf_%d: not find recorded URI from EPMap, stop record. remoteUri: %s", _callIndex,
                it->first.c_str());
    // Listener and controller both take the URI from the map entry, so the erase has to come last.
    // It returns the next iterator, which keeps the loop valid.
    if (_listener) _listener->onRecordStateChanged(it->first, 0, "STATE:200", false);
    if (_controller) _controller->terminateRecord(_callIndex, it->first, true);
    it = _epRecordTargets.erase(it);
  }
  for (auto it = _roomRecordTargets.begin(); it != _roomRecordTargets.end();) {
    if (confRosterHasUri(people, *it)) {
      ++it;
      continue;
    }
    KZPLAT::log(confRosterLogTag, KZPLAT::kLogInfo,
                "Conf_%d: not find recorded URI from roster, stop record. remoteUri: %s", _callIndex, it->c_str());
    if (_listener) _listener->onRecordStateChanged(*it, 0, "STATE:200", true);
    // The closing flags run opposite ways: a room target passes true to the listener and false to
    // terminateRecord, an endpoint target the reverse.
    if (_controller) _controller->terminateRecord(_callIndex, *it, false);
    it = _roomRecordTargets.erase(it);
  }
  if (_callInfo.callMode != confRosterObserverMode) return;
  if (confRosterHasUri(people, _callInfo.remoteUri)) {
    KZPLAT::log(confRosterLogTag, KZPLAT::kLogInfo, "Conf_%d: found watch target", _callIndex);
    return;
  }
  // The drop is posted as an event and not carried out here, so the roster handling that led to
  // this point finishes first.
  KZPLAT::Event drop(kMsgDropCall);
  drop.args.setParam(kMsgDropCall, DropCallParam{_callIndex, "stopWatch"});
  _msgProcessor->post(drop, nullptr);
}

// ---- Bulk roster -------------------------------------------------------------------------

void Conference::handleUdpBulkRoster(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  KZPLAT::log(confRosterLogTag, KZPLAT::kLogInfo, "Conf_%d: handle udp EPMap", _callIndex);
  // The publisher stores the record under the endpoint map's name.
  UdpBulkRosterParam param;
  if (!event.args.getParam(kMsgUdpRosterReceived, &param)) {
    KZPLAT::log(confRosterLogTag, KZPLAT::kLogError, "Conf_%d: get %s param failed", _callIndex,
                kMsgUdpBulkRosterReceived);
    return;
  }
  // Only the bulk list of session 0 is tracked.
  if (param.sessionId != 0) return;
  BulkRosterChange change;
  change.total = static_cast<int32_t>(param.total);
  // Remembers each entry by pid and copies it into the change for the listener. The own device is
  // skipped, so it never enters _bulkRosterIds and is never reported as added, changed or removed.
  auto take = [&](const std::vector<UdpBulkRosterEntry>& from, std::vector<UdpBulkRosterEntry>& to) {
    for (const UdpBulkRosterEntry& entry : from) {
      if (entry.deviceId == _localUri) continue;
      _bulkRosterIds[entry.pid] = entry;
      to.push_back(entry);
    }
  };
  if (param.isFull) {
    // Whoever a full list no longer names has left: the host is told, also
    // when nobody else is left to list (the last other participant's leave).
    std::map<uint32_t, UdpBulkRosterEntry> before;
    // The swap keeps the old list for comparison and leaves the member empty for take to refill.
    // Example: pids 1, 2 and 3 were known and a full list names 2 and 4. Then added holds 2 and 4,
    // and the URIs of 1 and 3 are reported as removed.
    before.swap(_bulkRosterIds);
    change.kind = 0;
    take(param.added, change.added);
    for (const auto& [pid, entry] : before) {
      if (_bulkRosterIds.count(pid) == 0) change.removedUris.push_back(entry.deviceId);
    }
  } else {
    change.kind = 1;
    take(param.added, change.added);
    take(param.changed, change.changed);
    // Deletions carry only a pid, so the URI must be looked up before the entry is erased. Unknown
    // pids are skipped. As deletions run last, a pid that is both added and deleted in one message
    // ends up removed.
    for (uint32_t pid : param.deleted) {
      auto known = _bulkRosterIds.find(pid);
      if (known == _bulkRosterIds.end()) continue;
      change.removedUris.push_back(known->second.deviceId);
      _bulkRosterIds.erase(known);
    }
  }
  // A message that alters only the total is not reported, because the three lists are then empty.
  if (_listener && (!change.added.empty() || !change.changed.empty() || !change.removedUris.empty())) {
    _listener->onBulkRosterChanged(change);
  }
}

// ---- Broadcast, active speaker, conference parameters -----------------------------------

void Conference::handleBroadcastRecv(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  // Reads a JSON roster from a type 1 broadcast and hands each participant's "ag" value to the
  // layout adaptor. For example, "u" = "a" with an attribute "k" = "ag", "v" = "3" leads to
  // onMajorSessionChanged(0, "a", 3). The message must name this call and session 0.
  BroadcastRecvParam param;
  if (!readEventParam(event, &param)) return;
  if (param.confId != _callIndex) {
    KZPLAT::log(confRosterLogTag, KZPLAT::kLogError, "Conf_%d: invalid Broadcast info, confId=%u", _callIndex,
                static_cast<unsigned>(param.confId));
    return;
  }
  if (param.sessionId != 0) {
    KZPLAT::log(confRosterLogTag, KZPLAT::kLogError, "Conf_%d: Broadcast msg not recv from session default people",
                _callIndex);
    return;
  }
  if (param.type != 1) return;
  KZPLAT::log(confRosterLogTag, KZPLAT::kLogInfo, "BroadcastRecv roster msg=%s", param.msg.c_str());
  const KZPLAT::GenericMap roster = KZPLAT::jsonToGenericMap(param.msg);
  if (roster.getType("partis") != KZPLAT::GenericMap::kTypeObjectArray) return;
  // These values go only to _layoutAdaptor, so with the pre-layout enabled the message ends here.
  if (isPreLayoutEnabled()) return;
  // Every member comes from the MCU: an entry of the wrong shape is skipped.
  for (const KZPLAT::GenericMap& parti : roster.getObjectArray("partis")) {
    if (parti.getType("u") != KZPLAT::GenericMap::kTypeString) continue;
    const std::string uri = parti.getString("u");
    if (uri == _callInfo.localUri) continue;
    if (parti.getType("attrs") != KZPLAT::GenericMap::kTypeObjectArray) continue;
    for (const KZPLAT::GenericMap& attr : parti.getObjectArray("attrs")) {
      if (attr.getType("k") != KZPLAT::GenericMap::kTypeString || attr.getString("k") != "ag") continue;
      // The value must arrive as text; confRosterDecimal then turns it into a number. A bad value
      // skips that attribute alone, and the participant's other attributes are still read.
      if (attr.getType("v") != KZPLAT::GenericMap::kTypeString) continue;
      int32_t value = 0;
      if (!confRosterDecimal(attr.getString("v"), value)) continue;
      _layoutAdaptor.onMajorSessionChanged(0, uri, value);
    }
  }
}

// Forwards the speaker's session and ssrc to the active layout engine, once the event is known to
// belong to this call.
void Conference::handleActiveSpeakerChanged(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  ActiveSpeakerChangedParam param;
  if (!readEventParam(event, &param)) return;
  if (param.confId != _callIndex) {
    KZPLAT::log(confRosterLogTag, KZPLAT::kLogError, "Conf_%d: invalid active speaker info, confId=%u", _callIndex,
                static_cast<unsigned>(param.confId));
    return;
  }
  if (isPreLayoutEnabled()) {
    _preLayout.onActiveSpeakerChanged(param.sessionId, param.ssrc);
  } else {
    _layoutAdaptor.onActiveSpeakerChanged(param.sessionId, param.ssrc);
  }
}

void Conference::handleUdpConfParam(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  KZPLAT::log(confRosterLogTag, KZPLAT::kLogInfo, "Conference: handle ConfParam");
  UdpConfParamReceivedParam param;
  if (!readEventParam(event, &param)) return;
  // Type 4 sets the flag when value1 is exactly 1 and clears it for any other value. Other types
  // leave it as it was.
  if (param.type == 4) _confParamFlag = param.value1 == 1;
}

// ---- Conference management and solo audio ------------------------------------------------

ConfMgmtInfo Conference::confMgmtInfo() const {
  // Translates the stored state into the record that both layout engines take. The layout mode and
  // duration become the polling mode and time, and the pids are converted to unsigned.
  ConfMgmtInfo info;
  info.chairmanRole = _confMgmtState.role;
  info.isChairmanMode = _confMgmtState.isChairmanMode;
  info.chairmanUri = _confMgmtState.chairmanUri;
  info.pollingMode = _confMgmtState.layoutMode;
  info.pollingTime = _confMgmtState.layoutDuration;
  info.isRollCall = _confMgmtState.isRollCall;
  info.rollCallUri = _confMgmtState.rollCallUri;
  info.rollCallPid = static_cast<uint32_t>(_confMgmtState.rollCallPi);
  info.isCheckVenue = _confMgmtState.isCheckVenue;
  info.venueUri = _confMgmtState.venueUri;
  info.venuePid = static_cast<uint32_t>(_confMgmtState.venuePi);
  return info;
}

// The state is stored first because soloRequest and confMgmtInfo both read it from the member. The
// solo request is evaluated on each call, even if the state is unchanged.
void Conference::setConfMgmtState(const ConfMgmtState& state) {
  _confMgmtState = state;
  soloRequest();
  if (isPreLayoutEnabled()) {
    _preLayout.onConfInfoChanged(confMgmtInfo());
  } else {
    _layoutAdaptor.updateLayoutManagerWithConfMgmtInfo(confMgmtInfo());
  }
}

// Finds whose audio should be heard alone. A target exists only in chairman mode, with conference
// mode "tutor" and a role other than 0. Without one the result is 0. On the path without
// pre-layout, -1 means that a target is named but isn't in the roster.
int32_t Conference::soloParticipantId() const {
  std::string target = _confMgmtState.isChairmanMode ? _confMgmtState.chairmanUri : std::string();
  if (_confMgmtState.conferenceMode != "tutor" || _confMgmtState.role == 0) target.clear();
  if (target.empty()) return 0;
  if (isPreLayoutEnabled()) return static_cast<int32_t>(_preLayout.getPidByCallUri(target));
  int32_t found = -1;
  for (const auto& entry : _rosterInfo.peopleElements) {
    // The loop doesn't stop at a match, so if several entries share the URI the last one in map
    // order wins.
    if (entry.second.callUri == target) found = static_cast<int32_t>(entry.second.pid);
  }
  return found;
}

void Conference::soloRequest() {
  KZPLAT::log(confRosterLogTag, KZPLAT::kLogInfo, "traySendSoloReq cm=%d,cu=%s,cm=%s,r=%d",
              _confMgmtState.isChairmanMode ? 1 : 0, _confMgmtState.chairmanUri.c_str(),
              _confMgmtState.conferenceMode.c_str(), _confMgmtState.role);
  const int32_t pid = soloParticipantId();
  // A target that can't be found sends nothing, which leaves the previous request in force. A
  // result of 0 is not an error and is sent on like any pid.
  if (pid < 0) return;
  KZPLAT::log(confRosterLogTag, KZPLAT::kLogInfo, "send solo req %d", pid);
  setForceAudioSolo(pid, 0);
}

// ---- Recording targets and accessories ---------------------------------------------------

void Conference::requestStartRecording(int32_t callIndex, const std::string& uri, bool mustBePresent) {
  // Assignment overwrites the flag of a target already listed, unlike addRecordTarget. The flag
  // decides whether onParticipantsChanged ends the recording when the URI leaves the people list.
  _epRecordTargets[uri] = mustBePresent;
  if (_controller) _controller->recordCtrlStart(callIndex, uri, mustBePresent);
}

void Conference::requestStopRecording(int32_t callIndex, const std::string& uri) {
  // Forgotten before the controller is asked to stop, so a later roster change doesn't end the
  // same recording a second time.
  _epRecordTargets.erase(uri);
  if (_controller) _controller->recordCtrlStop(callIndex, uri);
}

// Only adds to the bookkeeping and sends nothing to the controller. mustBePresent is used for
// endpoint targets alone, as room targets are checked against the people list in any case.
void Conference::addRecordTarget(const std::string& uri, bool fromRoom, bool mustBePresent) {
  if (fromRoom) {
    _roomRecordTargets.insert(uri);
  } else {
    // emplace keeps an existing entry, so a target already listed retains its earlier
    // mustBePresent flag.
    _epRecordTargets.emplace(uri, mustBePresent);
  }
}

// An endpoint and a room target may share a URI; fromRoom chooses which one is removed. Removing
// an absent URI has no effect.
void Conference::removeRecordTarget(const std::string& uri, bool fromRoom) {
  if (fromRoom) {
    _roomRecordTargets.erase(uri);
  } else {
    _epRecordTargets.erase(uri);
  }
}

// Applies the changes in order, so the last one for an id decides. A connected accessory is added
// or replaces its former state, and a disconnected one is erased. An unknown id is only logged and
// doesn't stop the rest.
void Conference::updateAccessaryState(const std::vector<AccessoryState>& changes) {
  for (const AccessoryState& change : changes) {
    if (change.connected) {
      _accessories[change.id] = change;
    } else if (_accessories.erase(change.id) == 0) {
      KZPLAT::log(confRosterLogTag, KZPLAT::kLogWarning, "Conf_%d: disconnected accessory %s is not found",
                  _callIndex, change.id.c_str());
    }
  }
}

}  // namespace KZSERVICE
