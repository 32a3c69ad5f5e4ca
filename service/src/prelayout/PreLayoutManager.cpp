/*
 * Routes call events into the roster manager and the layout manager, and turns a layout request
 * into work for one runner. The runner calls back with roster windows and subscriptions, which go
 * out to the sessions unless they equal the cached ones. Layout results and conference information
 * also arrive as callbacks and are compared with the stored copy before the host hears of them. A
 * change of speaker or roster runs the current request again or refreshes the polling cycle. The
 * session map stands behind all of this, as it supplies the session types that decide who is sent
 * what.
 */
#include "service/src/prelayout/PreLayoutManager.h"

#include <string>

#include "kzplat/src/Log.h"
#include "service/src/layout/ReceiveStreams.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

const char* const preLayoutLogTag = "KZSRV";

}  // namespace

// Members are built in declaration order, so the runners receive the addresses of the roster and
// layout managers before those two exist. A runner's constructor may keep the pointers but must
// not call through them. Destruction runs the other way round: both managers are gone before the
// runners are.
PreLayoutManager::PreLayoutManager(int32_t callIndex, KZPLAT::WorkQueue* workQueue,
                                   IPreLayoutManagerCallback* callback)
    : _workQueue(workQueue),
      _callback(callback),
      _normalRunner(workQueue, &_rosterManager, &_layoutManagerEx, this),
      _autoPollingRunner(workQueue, &_rosterManager, &_layoutManagerEx, this),
      _manualPollingRunner(workQueue, &_rosterManager, &_layoutManagerEx, this),
      _pagingRunner(workQueue, &_rosterManager, &_layoutManagerEx, this),
      _rosterManager(workQueue, this),
      _layoutManagerEx(callIndex, workQueue, &_rosterManager, this) {
  _enablePreLayout = SDKSettingsManager::getInstance().settings().get<bool>(SettingsKey::enablePreLayout);
}

PreLayoutManager::~PreLayoutManager() {
  // The polling timers are bound to the runners, which outlive this body
  // only as members being torn down: they stop before anything else goes.
  _autoPollingRunner.stop();
  _manualPollingRunner.stop();
}

// Only mode 0 looks at the page: page 0 selects the normal runner, page 2 the paging runner and
// page -1 none. Modes 1 and 2 select their polling runner whatever the page index says.
int32_t PreLayoutManager::getRunnerType(const UILayoutReq& req) {
  switch (req.layoutMode) {
    case 0:
      if (req.pageIndex == 0) return kRunnerNormal;
      return req.pageIndex > 0 ? kRunnerPaging : kRunnerNone;
    case 1:
      return kRunnerAutoPolling;
    case 2:
      return kRunnerManualPolling;
    default:
      return kRunnerNone;
  }
}

// An unknown session reads as type 0, which the roster requests treat as a people session. A
// caller that needs the session to exist has to look in the map itself, as onRosterSubscribed
// does.
int32_t PreLayoutManager::sessionTypeOf(int32_t sessionId) const {
  auto it = _sessionIdParamMap.find(sessionId);
  return it != _sessionIdParamMap.end() ? it->second.sType : 0;
}

int32_t PreLayoutManager::getSessionType(int32_t sessionId) { return sessionTypeOf(sessionId); }

// ---- Call events ----------------------------------------------------------------------------

void PreLayoutManager::onAVSessionCreated(const SessionMuteState& session) {
  if (!_enablePreLayout) return;
  KZPLAT::log(preLayoutLogTag, 2, "PreLayoutManager: onAVSessionCreated, session:%s", sessionMuteStateToString(session).c_str());
  _layoutManagerEx.onAVSessionCreated(session);
  // The map is updated before the roster manager is told, because a roster report raised from
  // inside updateSessions looks up session types in it.
  _sessionIdParamMap[session.sid] = session;
  _rosterManager.updateSessions(_sessionIdParamMap);
}

void PreLayoutManager::onAVSessionDestoried(int32_t sessionId) {
  if (!_enablePreLayout) return;
  KZPLAT::log(preLayoutLogTag, 2, "PreLayoutManager::onAVSessionDestoried, sid:%d", sessionId);
  // The layout manager is told while the map still holds the session. A layout result reported
  // from inside this call then finds the session's real type; after the erase it would read as 0.
  _layoutManagerEx.onAVSessionDestoried(sessionId);
  _sessionIdParamMap.erase(sessionId);
  _rosterManager.updateSessions(_sessionIdParamMap);
}

void PreLayoutManager::onActiveSpeakerChanged(int32_t sessionId, uint32_t pid) {
  if (!_enablePreLayout) return;
  KZPLAT::log(preLayoutLogTag, 2, "PreLayoutManager: onActiveSpeakerChanged, sid:%d, pid:%d", sessionId,
              static_cast<int>(pid));
  // Speakers in sessions of any other type change neither the speaker history nor the layout.
  if (sessionTypeOf(sessionId) != 0) return;
  _rosterManager.onActiveSpeakerChanged(sessionId, pid);
  rerunLayout();
}

void PreLayoutManager::onCallModeChanged(int32_t callMode) {
  if (!_enablePreLayout) return;
  KZPLAT::log(preLayoutLogTag, 2, "PreLayoutManager::onCallModeChanged, callmode:%s", callModeToString(callMode));
  _layoutManagerEx.onCallModeChanged(callMode);
}

void PreLayoutManager::onParticipantsChanged(const RosterManager::EndpointMaps& endpoints,
                                             const RosterManager::EndpointStates& states, uint32_t sequence) {
  if (!_enablePreLayout) return;
  KZPLAT::log(preLayoutLogTag, 2, "PreLayoutManager: onParticipantsChanged");
  // The roster manager takes in the change first, so that the run below works from the new roster.
  _rosterManager.onParticipantsChanged(endpoints, states, sequence);
  rerunLayout();
}

void PreLayoutManager::rerunLayout() {
  // A polling cycle keeps its window and its timer: run as a new request it
  // would start again at its first window, and with roster or speaker
  // changes coming faster than the polling period it would never move on.
  if (_runnerType == kRunnerAutoPolling) {
    _autoPollingRunner.refresh();
    return;
  }
  if (_runnerType == kRunnerManualPolling) {
    _manualPollingRunner.refresh();
    return;
  }
  // A copy: the run stores the request it is given over _layoutReq. Its
  // text was logged when the host gave it; again at every change of speaker
  // it was 1 KB a second in an 8-party call.
  const UILayoutReq req = _layoutReq;
  KZPLAT::log(preLayoutLogTag, 2, "PreLayoutManager: requestLayout req: the last one again");
  runLayoutRequest(req);
}

void PreLayoutManager::onVideoSinkRequested(int32_t sessionId, const std::string& sourceId, uint32_t pid,
                                            uint32_t width, uint32_t height, uint32_t sinkWidth,
                                            uint32_t sinkHeight) {
  if (!_enablePreLayout) return;
  _layoutManagerEx.onVideoSinkRequested(sessionId, sourceId, pid, width, height, sinkWidth, sinkHeight);
}

void PreLayoutManager::onVideoSinkReleased(int32_t sessionId, const std::string& sourceId) {
  if (!_enablePreLayout) return;
  _layoutManagerEx.onVideoSinkReleased(sessionId, sourceId);
}

uint32_t PreLayoutManager::getContentSenderPid() const {
  if (!_enablePreLayout) return 0;
  RosterKey key;
  return _rosterManager.getContentSender(key) ? key.pid : 0;
}

uint32_t PreLayoutManager::getPidByCallUri(const std::string& callUri) const {
  if (!_enablePreLayout) return 0;
  uint32_t pid = 0;
  return _rosterManager.getPidByCallUri(callUri, pid) ? pid : 0;
}

bool PreLayoutManager::getPidByCallUri(const std::string& callUri, uint32_t& pid) const {
  return _rosterManager.getPidByCallUri(callUri, pid);
}

std::string PreLayoutManager::getCallUriByPid(int32_t pid) const { return _rosterManager.getCallUriByPid(pid); }

void PreLayoutManager::onDecoderResoruceChanged() {
  if (_enablePreLayout) _layoutManagerEx.onDecoderResoruceChanged();
}

void PreLayoutManager::setMaxRxCapRestriction(const VideoCapability& cap) {
  if (_enablePreLayout) _layoutManagerEx.setMaxRxCapRestriction(cap);
}

void PreLayoutManager::onContentSendingPipelingStarted(bool started) {
  if (_enablePreLayout) _layoutManagerEx.onContentSendingPipelingStarted(started);
}

void PreLayoutManager::onRecvBandwidthChanged(uint32_t bw) {
  if (_enablePreLayout) _layoutManagerEx.onRecvBandwidthChanged(bw);
}

void PreLayoutManager::onReinviteSuccess() {
  if (_enablePreLayout) _layoutManagerEx.onReinviteSuccess();
}

void PreLayoutManager::reset(int32_t sessionId) {
  if (_enablePreLayout) _layoutManagerEx.reset(sessionId);
}

void PreLayoutManager::onWhiteboardStateChanged(bool start) {
  if (_enablePreLayout) _layoutManagerEx.onWhiteboardStateChanged(start);
}

void PreLayoutManager::updateDecoderParam(int32_t sessionId, VideoRecvParamEx& param) {
  if (_enablePreLayout) _layoutManagerEx.updateDecoderParam(sessionId, param);
}

void PreLayoutManager::updatePeerURI(const std::string&) {}

void PreLayoutManager::reloadSettings() {
  if (!_enablePreLayout) return;
  _rosterManager.reloadSettings();
  _layoutManagerEx.reloadSettings();
}

std::string PreLayoutManager::dumpLayoutStatistics(const StatisticsSnapshot& statistics) const {
  return _layoutManagerEx.dumpLayoutStatistics(statistics);
}

std::map<std::string, double> PreLayoutManager::onStatisticsUpdated(const StatisticsSnapshot& statistics) const {
  return _layoutManagerEx.onStatisticsUpdated(statistics);
}

// ---- Layout requests ----------------------------------------------------------------------

void PreLayoutManager::requestLayout(const UILayoutReq& req) {
  KZPLAT::log(preLayoutLogTag, 2, "PreLayoutManager: requestLayout req:%s", toString(req).c_str());
  runLayoutRequest(req);
}

void PreLayoutManager::runLayoutRequest(const UILayoutReq& req) {
  if (!_enablePreLayout) return;
  // Stored before the type is judged, so a request that selects no runner also replaces the
  // previous one. Re-runs then end in the error line below until a request with a valid mode and
  // page arrives.
  _layoutReq = req;
  const int32_t type = getRunnerType(req);
  // A request of the current type skips the stops, so a running poller is handed its new request
  // without being stopped here.
  if (type != kRunnerNone && type != _runnerType) {
    // Every polling runner but the new one stops, not only the current
    // one: a request of type 0 in between leaves no runner current, and
    // the polling timer from before it would go on laying out.
    if (type != kRunnerAutoPolling) _autoPollingRunner.stop();
    if (type != kRunnerManualPolling) _manualPollingRunner.stop();
  }
  // Set before the runner is called: a roster report or a re-run raised from inside its
  // requestLayout is then steered by the new type, not the old one.
  _runnerType = type;
  switch (type) {
    case kRunnerNormal:
      _normalRunner.requestLayout(req);
      break;
    case kRunnerPaging:
      _pagingRunner.requestLayout(req);
      break;
    case kRunnerAutoPolling:
      _autoPollingRunner.requestLayout(req);
      break;
    case kRunnerManualPolling:
      _manualPollingRunner.requestLayout(req);
      break;
    default:
      KZPLAT::log(preLayoutLogTag, 0, "PreLayoutManager: requestLayout param error");
      break;
  }
}

// ---- Roster requests ----------------------------------------------------------------------

void PreLayoutManager::resetRosterCache() {
  // These are also the values the cache starts with, so after a reset a window of start 0 and
  // length 0 counts as already sent.
  _cachedStartIndex = 0;
  _cachedLength = 0;
  _cachedSessionCalluriArrayMap.clear();
}

void PreLayoutManager::onRosterRequested(int32_t startIndex, int32_t length) {
  KZPLAT::log(preLayoutLogTag, 2, "PreLayoutManager::onRosterRequested, startIndex:%d, length:%d", startIndex, length);
  // Subscriptions are not compared here. A plain request for start 0, length 20 is ignored even
  // when the cached request for that window carried subscriptions as well.
  if (startIndex == _cachedStartIndex && length == _cachedLength) {
    KZPLAT::log(preLayoutLogTag, 2, "PreLayoutManager::onRosterRequested, param same with cached, ignore it");
    return;
  }
  McuRosterReq request;
  request.start = startIndex;
  request.length = length;
  // The loop walks a copy because the callback may re-enter and add or remove sessions, which
  // could invalidate an iterator into the member map.
  const std::map<int32_t, SessionMuteState> sessions = _sessionIdParamMap;
  for (const auto& [sessionId, session] : sessions) {
    if (sessionTypeOf(sessionId) == 0) _callback->sendMcuRosterReq(sessionId, request, true, false, false);
  }
  // This also forgets the subscriptions, so a later request to subscribe to the same URIs is sent
  // again.
  resetRosterCache();
  _cachedStartIndex = startIndex;
  _cachedLength = length;
}

void PreLayoutManager::onRosterRequested(int32_t startIndex, int32_t length,
                                         const SessionCallUriMap& sessionCalluriArrayMap) {
  KZPLAT::log(preLayoutLogTag, 2, "PreLayoutManager::onRosterRequested, startIndex:%d, length:%d, sessionCalluriArrayMap",
              startIndex, length);
  if (startIndex == _cachedStartIndex && length == _cachedLength &&
      sessionCalluriArrayMap == _cachedSessionCalluriArrayMap) {
    KZPLAT::log(preLayoutLogTag, 2, "PreLayoutManager::onRosterRequested, param same with cached, ignore it");
    return;
  }
  // The callback may re-enter; the map is the caller's.
  const SessionCallUriMap map = sessionCalluriArrayMap;
  const std::map<int32_t, SessionMuteState> sessions = _sessionIdParamMap;
  for (const auto& [sessionId, session] : sessions) {
    // People sessions get the window, listed sessions get their subscription, and a session that
    // is both gets the two in one request. With session 1 of type 0, session 2 of type 1 and URIs
    // given for session 2 alone, session 1 is sent the window with only rangeChanged set, and
    // session 2 is sent its URIs with only subscribeChanged set. A session of another type with no
    // URIs listed is sent nothing.
    const bool people = sessionTypeOf(sessionId) == 0;
    auto uris = map.find(sessionId);
    McuRosterReq request;
    if (uris != map.end()) {
      request.subscribed = uris->second;
      if (people) {
        request.start = startIndex;
        request.length = length;
      }
      _callback->sendMcuRosterReq(sessionId, request, people, false, true);
    } else if (people) {
      request.start = startIndex;
      request.length = length;
      _callback->sendMcuRosterReq(sessionId, request, true, false, false);
    }
  }
  resetRosterCache();
  _cachedStartIndex = startIndex;
  _cachedLength = length;
  _cachedSessionCalluriArrayMap = map;
}

void PreLayoutManager::onRosterSubscribed(const SessionCallUriMap& sessionCalluriArrayMap) {
  KZPLAT::log(preLayoutLogTag, 2, "PreLayoutManager::onRosterSubscribed, sessionCalluriArrayMap");
  // Subscriptions that already went out together with a window are in the cache too and are not
  // repeated. An empty map equals an empty cache and sends nothing.
  if (sessionCalluriArrayMap == _cachedSessionCalluriArrayMap) {
    KZPLAT::log(preLayoutLogTag, 2,
                "PreLayoutManager::onRosterSubscribed, sessionCalluriArrayMap same with cached, ignore it.");
    return;
  }
  const SessionCallUriMap map = sessionCalluriArrayMap;
  for (const auto& [sessionId, uris] : map) {
    // The caller's map drives this loop, not the session map, so an id without a session can turn
    // up. It is passed over and the remaining sessions still get their requests.
    if (_sessionIdParamMap.count(sessionId) == 0) {
      KZPLAT::log(preLayoutLogTag, 0, "PreLayoutManager::onRosterSubscribed, sid=%d not exist in _sessionIdParamMap",
                  sessionId);
      continue;
    }
    McuRosterReq request;
    request.subscribed = uris;
    _callback->sendMcuRosterReq(sessionId, request, false, false, true);
  }
  // Forgetting the window has an effect on the next window request: if start 0, length 20 was sent
  // before this subscription, asking for it again afterwards sends it again.
  resetRosterCache();
  _cachedSessionCalluriArrayMap = map;
}

// ---- Results for the host -----------------------------------------------------------------

void PreLayoutManager::onExpectedRecvBandwidthChanged(uint32_t min, uint32_t max) {
  _callback->onExpectedRecvBandwidthChanged(min, max);
}

void PreLayoutManager::onVrxParamChanged(int32_t sessionId, const SessionLayoutResultEx& result) {
  _callback->onVrxParamChanged(sessionId, result);
}

void PreLayoutManager::sendStreamRequest(int32_t sessionId, const std::vector<StreamRequest>& streams) {
  _callback->sendStreamRequest(sessionId, streams);
}

void PreLayoutManager::onLayoutResultChanged(const SDKLayoutResult& result) {
  // The participants are logged once, as the host is given them below: the
  // layout's own text of them doubled a line of 2 KB at every change of
  // speaker in an 8-party call.
  KZPLAT::log(preLayoutLogTag, 2, "LayoutManagerEX: layout result changed: %zu participants",
              result.participants.size());
  UILayoutResult ui;
  ui.layoutInfos.reserve(result.participants.size());
  for (const SDKLayoutElement& e : result.participants) {
    UILayoutInfo& info = ui.layoutInfos.emplace_back(toUILayoutInfo(e, sessionTypeOf(e.sid)));
    // Content carries no audio of its own; the speaker is the roster's.
    if (info.sType == 1) info.aMute = false;
    info.activeSpeaker = _rosterManager.isLatestActiveSpeaker(e.sid, e.pid);
  }
  // Compared only after mute state and speaker flag are filled in, so the check sees the views as
  // the host would receive them.
  if (ui == _uiResult) return;
  // Must be worked out before the move below, which replaces the stored views and leaves ui
  // without its own. If the stored views have pids 7, 8, 9 and the same views now come as 9, 7, 8,
  // this is true and only the pids are logged.
  const bool reordered = sameInAnyOrder(ui.layoutInfos, _uiResult.layoutInfos,
                                        [](const UILayoutInfo& a, const UILayoutInfo& b) { return a == b; });
  _uiResult = std::move(ui);
  if (reordered) {
    // The same views in a new order (the speaker moved to the front), once
    // a second in an 8-party call: their order is news, their 2 KB text not.
    std::string pids;
    for (const UILayoutInfo& info : _uiResult.layoutInfos) pids += " " + std::to_string(info.pid);
    KZPLAT::log(preLayoutLogTag, 2, "PreLayoutManager: onLayoutResultChanged _uiResult: the same views, pids%s",
                pids.c_str());
  } else {
    KZPLAT::log(preLayoutLogTag, 2, "PreLayoutManager: onLayoutResultChanged _uiResult:%s",
                toString(_uiResult).c_str());
  }
  // The new result is already stored at this point, so a further result raised from inside the
  // callback is compared with this one and not with its predecessor.
  _callback->onVideoStreamChanged(_uiResult);
}

// The chairman is named only while chairman mode is on and the roster holds the URI; otherwise the
// text is empty. As the answer depends on both, it is worked out anew on roster changes and on
// conference management changes.
std::string PreLayoutManager::chairmanUrl() const {
  if (_confMgmtInfo.isChairmanMode && _rosterManager.hasCallUri(_confMgmtInfo.chairmanUri)) {
    return _confMgmtInfo.chairmanUri;
  }
  return std::string();
}

void PreLayoutManager::reportConfInfo(const ConfInfo& info) {
  if (info == _confInfo) return;
  KZPLAT::log(preLayoutLogTag, 2, "PreLayoutManager: onConfInfoChanged confInfo:%s", toString(info).c_str());
  _callback->onConfInfoChanged(info);
  _confInfo = info;
}

void PreLayoutManager::onRosterInfoChanged(const RosterSummary& summary) {
  // Built from nothing on each roster report, so a session that has left the summary also leaves
  // the list given to the host.
  ConfInfo info;
  info.chairManUrl = chairmanUrl();
  info.participantCount = summary.pidNum;
  info.isAnnotationEnable = summary.annotationEnabled;
  for (const auto& [sessionId, session] : summary.sessions) {
    ConfInfo::SessionInfo& entry = info.sessionInfos.emplace_back();
    entry.sid = sessionId;
    entry.sType = sessionTypeOf(sessionId);
    entry.endpointCount = session.getEndpointCount();
  }
  reportConfInfo(info);
  // The host gets the conference information before the runner reacts to the roster. Manual
  // polling has no case here and takes the default branch; it picks up roster and speaker changes
  // through refresh in rerunLayout.
  switch (_runnerType) {
    case kRunnerNormal:
      _normalRunner.onRosterUpdated();
      break;
    case kRunnerPaging:
      _pagingRunner.onRosterUpdated();
      break;
    case kRunnerAutoPolling:
      _autoPollingRunner.onRosterUpdated();
      break;
    default:
      break;
  }
}

void PreLayoutManager::onConfInfoChanged(const ConfMgmtInfo& info) {
  if (!_enablePreLayout) return;
  _confMgmtInfo = info;
  // Management data affects the chairman alone, so everything else is carried over from the last
  // report. If that gave 5 participants, the host gets 5 again beside the new chairman, and an
  // unchanged chairman leads to no report.
  ConfInfo updated = _confInfo;
  updated.chairManUrl = chairmanUrl();
  reportConfInfo(updated);
}

}  // namespace KZSERVICE
