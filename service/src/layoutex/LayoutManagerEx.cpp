/*
 * Runs the receive layout of a call in two timed stages on one work queue. Events update the
 * session layouts or the stored call state, and many of them arm the change timer; its run
 * recalculates the layouts, settles receive levels, splits the bandwidth and stores a new result
 * per session. The result timer then compares these latest results with the ones last reported,
 * hands the owner the differing receive parameters and stream requests, and merges the sessions
 * into one host result. A layout can also push a result by callback, which skips the first stage.
 * The latest/reported pairs are the shared state that decides what is sent, so a result becomes
 * reported only after its callbacks.
 */
#include "service/src/layoutex/LayoutManagerEx.h"

#include <algorithm>
#include <iterator>

#include "kzplat/src/Log.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/layout/LayoutResultMerge.h"
#include "service/src/layout/LayoutStatistics.h"
#include "service/src/layout/ReceiveBandwidth.h"
#include "service/src/layout/ReceiveStreams.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

const char* const layoutManagerExLogTag = "KZSRV";
const char* const layoutManagerExVersion = "1.0.2";

// The two short delays add up: a change waits 50 ms for the change run and its result another 40
// ms for the result run, so it reaches the owner about 90 ms later, plus the time the runs take.
constexpr uint32_t layoutExChangeDelayMs = 50;
constexpr uint32_t layoutExResultDelayMs = 40;
constexpr uint32_t layoutExWaitStreamDelayMs = 5000;
constexpr uint32_t layoutExLevelDelayMs = 1000;

const LayoutRunTimer::Texts layoutExChangeTimerTexts{
    "LayoutManagerEx: start changeProcTimer %ld", "LayoutManagerEx: stop changeProcTimer %ld",
    "LayoutManagerEx: handle changeProcTimer %ld",
    "LayoutManagerEx: changeProcTimer != 0 and timer span > 1000, reset timer."};
const LayoutRunTimer::Texts layoutExResultTimerTexts{
    "LayoutManagerEx: start resultProcTimer %ld", "LayoutManagerEx: stop resultProcTimer %ld",
    "LayoutManagerEx: handle resultProcTimer %ld",
    "LayoutManagerEx: resultProcTimer != 0 and timer span > 1000, reset timer."};
// The fourth text is the log line for resetting an overdue timer. It is null here and for the
// wait-stream timer, which are both started through startUnlessRunning, while the change and
// result timers go through arm.
const LayoutRunTimer::Texts layoutExLevelTimerTexts{"LayoutManagerEx: start receive level timer %ld",
                                                    "LayoutManagerEx: stop receive level timer %ld",
                                                    "LayoutManagerEx: handle receive level timer %ld", nullptr};
const LayoutRunTimer::Texts layoutExWaitStreamTimerTexts{"LayoutManagerEx: start wait stream timer %ld",
                                                         "LayoutManagerEx: stop wait stream %ld",
                                                         "LayoutManagerEx: handle wait stream timer %ld", nullptr};

// Read from the settings on each call; the constructor and reloadSettings keep the value in
// _sysType.
int32_t layoutExSystemType() {
  return SDKSettingsManager::getInstance().settings().get<int>(SettingsKey::KEY_SYS_TYPE);
}

}  // namespace

// Only sets up state: no layout exists until onAVSessionCreated, and no timer is started here. The
// timers share the given queue, so their handlers run in turn with the queue's other tasks.
LayoutManagerEx::LayoutManagerEx(int32_t, KZPLAT::WorkQueue* workQueue, RosterManager* rosterManager,
                                 ILayoutManagerExCallback* callback)
    : _workQueue(workQueue),
      _changeTimer(workQueue, "&LayoutManagerEx::handleProcessChangeTimer", layoutExChangeDelayMs,
                   layoutExChangeTimerTexts),
      _resultTimer(workQueue, "&LayoutManagerEx::handleProcessResultTimer", layoutExResultDelayMs,
                   layoutExResultTimerTexts),
      _waitStreamTimer(workQueue, "&LayoutManagerEx::waitStreamTimeout", layoutExWaitStreamDelayMs,
                       layoutExWaitStreamTimerTexts),
      _levelTimer(workQueue, "&LayoutManagerEx::handleLevelTimer", layoutExLevelDelayMs, layoutExLevelTimerTexts),
      _rosterManager(rosterManager),
      _callback(callback) {
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx::construct(), version: %s", layoutManagerExVersion);
  _sysType = layoutExSystemType();
  _uiResources = getLayoutUIResources();
  _bandwidthTables = BandwidthTableSet::getInstance();
}

// The entry stays in the map, holding null, while its layout is destroyed, and is erased
// afterwards. Sessions go from the highest id down. _sessions is left alone, so getSessionType
// still answers during the callbacks.
LayoutManagerEx::~LayoutManagerEx() {
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx::destruct()");
  // Nothing else deletes the session layouts. Deleting one runs its clear,
  // which reports through onSessionResultChanged and starts the result
  // timer: the layouts go first, while the results and timers are still
  // here; then the timers stop and nothing queued for the manager is left.
  while (!_layouts.empty()) {
    auto last = std::prev(_layouts.end());
    std::unique_ptr<LayoutBase> layout = std::move(last->second);
    layout.reset();
    _layouts.erase(last);
  }
  _waitStreamTimer.stop();
  _levelTimer.stop();
  _changeTimer.stop();
  _resultTimer.stop();
  if (_workQueue != nullptr) _workQueue->removeTasksOf(this);
}

// For operations aimed at one session. The result still belongs to _layouts and is valid only
// until that session is destroyed; callers must handle null, which they do by skipping the
// operation.
LayoutBase* LayoutManagerEx::layoutFor(int32_t sessionId, const char* operation) const {
  auto it = _layouts.find(sessionId);
  if (it != _layouts.end()) return it->second.get();
  KZPLAT::log(layoutManagerExLogTag, 0, "LayoutManagerEx::%s() no manager for %d session", operation, sessionId);
  return nullptr;
}

// An unknown session yields 0, which is also the type that gets a LayoutPeople. A caller that must
// tell the two apart has to look in _sessions itself.
int32_t LayoutManagerEx::getSessionType(int32_t sessionId) const {
  auto it = _sessions.find(sessionId);
  return it != _sessions.end() ? it->second.sType : 0;
}

// ---- Session life -------------------------------------------------------------------------

void LayoutManagerEx::onAVSessionCreated(const SessionMuteState& session) {
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx::onAVSessionCreated(), sessioin:%s",
              sessionMuteStateToString(session).c_str());
  // A repeated creation keeps the existing layout and the session state stored with it; the new
  // state is dropped before _sessions is touched.
  if (_layouts.count(session.sid) != 0) {
    KZPLAT::log(layoutManagerExLogTag, 0, "LayoutManagerEx::onAVSessionCreated(), manager for session %d already created",
                session.sid);
    return;
  }
  // Stored before the layout is built, so that a type lookup made through the callbacks already
  // finds the session. A type other than 0 or 1 is recorded here but gets no layout.
  _sessions[session.sid] = session;
  if (session.sType == 0) {
    _layouts[session.sid] =
        std::make_unique<LayoutPeople>(session.sid, session.sType, _workQueue, _rosterManager, this);
  } else if (session.sType == 1) {
    _layouts[session.sid] =
        std::make_unique<LayoutContent>(session.sid, session.sType, _workQueue, _rosterManager, this);
  }
}

void LayoutManagerEx::onAVSessionDestoried(int32_t sessionId) {
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx::onAVSessionDestoried(), sessioinId:%d", sessionId);
  auto it = _layouts.find(sessionId);
  if (it == _layouts.end()) {
    KZPLAT::log(layoutManagerExLogTag, 0, "LayoutManagerEx::onAVSessionDestoried(), manager for session %d not found",
                sessionId);
    return;
  }
  // The layout's last (empty) result still arrives as this session's.
  it->second.reset();
  // _sessions is erased last because the layout's final callback may still need the session's
  // type. The result stored by that callback stays in _latestResults, so the next result run
  // compares it with the reported one and tells the owner that the streams are gone.
  _layouts.erase(sessionId);
  _sessions.erase(sessionId);
}

// ---- Call events ----------------------------------------------------------------------------

void LayoutManagerEx::onCallModeChanged(int32_t callMode) {
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx::onCallModeChanged(), callmode:%s",
              callModeToString(callMode));
  // Kept here as well as in the layouts, because waitStreamTimeout checks the mode when it fires.
  _callMode = callMode;
  for (auto& [id, layout] : _layouts) layout->updateCallMode(callMode);
  armChangeTimer();
}

void LayoutManagerEx::onContentSendingPipelingStarted(bool started) {
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx::onContentSendingPipelingStarted(), started:%d",
              started ? 1 : 0);
  _isSendingContent = started;
  // The codec resources learn of the sending state before the layouts do, and well before the
  // change run that recalculates with it.
  CodecResourceManager::getInstance()->setContentState(_isSendingContent ? 1 : 0);
  // Only the local sending state: received content reaches the layouts
  // through the runners' custom layout.
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx: updateStreamContentState %d, %u", _isSendingContent ? 1 : 0,
              0u);
  for (auto& [id, layout] : _layouts) layout->updateStreamContentState(_isSendingContent, 0);
  armChangeTimer();
}

void LayoutManagerEx::onDecoderResoruceChanged() {
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx::onDecoderResoruceChanged()");
  for (auto& [id, layout] : _layouts) layout->onDecoderResoruceChanged();
  armChangeTimer();
}

void LayoutManagerEx::onRecvBandwidthChanged(uint32_t bw) {
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx::onRecvBandwidthChanged(), bw:%u -> %u", _recvBandwidth, bw);
  // Only stored: the new value is used by adaptReceiveLevels and splitRecvBandwidth in the next
  // change run, so several estimates arriving before that run cost one calculation and the last
  // one counts.
  _recvBandwidth = bw;
  armChangeTimer();
}

// Sends the requests again without comparing, since a comparison would find nothing changed. It
// uses the reported set and not the latest one: newer requests still waiting for the result timer
// go out through that run.
void LayoutManagerEx::onReinviteSuccess() {
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx::onReinviteSuccess()");
  for (const auto& [sessionId, reported] : _reportedResults) {
    _callback->sendStreamRequest(sessionId, reported.streamRequests);
  }
}

// Passed straight to the session's layout without arming the change timer here; a result that the
// layout reports in response arrives through onSessionResultChanged and needs only the result run.
void LayoutManagerEx::onVideoSinkReleased(int32_t sessionId, const std::string& sourceId) {
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx::onVideoSinkReleased(), session:%d, sid:%s", sessionId,
              sourceId.c_str());
  LayoutBase* layout = layoutFor(sessionId, "onVideoSinkReleased");
  if (layout != nullptr) layout->onVideoSinkReleased(sourceId);
}

void LayoutManagerEx::onVideoSinkRequested(int32_t sessionId, const std::string& sourceId, uint32_t pid,
                                           uint32_t width, uint32_t height, uint32_t sinkWidth, uint32_t sinkHeight) {
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx::onVideoSinkRequested(), session:%d, sid:%s, pid:%u, %ux%u",
              sessionId, sourceId.c_str(), pid, width, height);
  LayoutBase* layout = layoutFor(sessionId, "onVideoSinkRequested");
  if (layout != nullptr) layout->onVideoSinkRequested(sourceId, pid, width, height, sinkWidth, sinkHeight);
}

void LayoutManagerEx::onWhiteboardStateChanged(bool start) {
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx::onWhiteboardStateChanged(), start:%d", start ? 1 : 0);
  for (auto& [id, layout] : _layouts) layout->updateWhiteboardState(start);
  armChangeTimer();
}

// The manager's own copies are refreshed before the layouts are initialised again, so a UI
// resource requested during init is already picked from the new list.
void LayoutManagerEx::reloadSettings() {
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx::reloadSettings()");
  _sysType = layoutExSystemType();
  _uiResources = getLayoutUIResources();
  for (auto& [id, layout] : _layouts) layout->init();
}

void LayoutManagerEx::reset(int32_t sessionId) {
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx::reset(), sessionId:%d", sessionId);
  LayoutBase* layout = layoutFor(sessionId, "reset");
  if (layout != nullptr) layout->clear();
}

void LayoutManagerEx::setMaxRxCapRestriction(const VideoCapability& cap) {
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx::setMaxRxCapRestriction(), cap:%s", cap.toString().c_str());
  for (auto& [id, layout] : _layouts) {
    // The restriction applies to sessions of type 0 only; content layouts keep their own limits.
    // The change run is armed even if no such session exists.
    if (getSessionType(id) == 0) layout->setMaxRxCapRestriction(cap);
  }
  armChangeTimer();
}

void LayoutManagerEx::updateDecoderParam(int32_t sessionId, VideoRecvParamEx& param) {
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx::updateDecoderParam(), session:%d", sessionId);
  LayoutBase* layout = layoutFor(sessionId, "updateDecoderParam");
  if (layout == nullptr) return;
  layout->updateDecoderParam(param);
  armChangeTimer();
  // The chain opens with the newest parameters but only the streams the
  // owner has already been told of.
  std::vector<KZME::VideoRecvSubParam> reported = _reportedResults[sessionId].recvParam.subParams;
  param = _latestResults[sessionId].recvParam;
  param.subParams = std::move(reported);
}

void LayoutManagerEx::customLayout(const CustomLayoutInfo& info) {
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx::customLayout(), layoutInfo: %s", toString(info).c_str());
  // Set before the layouts are called, and cleared by the next merge that reports, whether the
  // merged result changed or not.
  _forceUIReport = true;
  std::map<int32_t, std::vector<CustomLayoutEntry>> bySession;
  for (const CustomLayoutEntry& entry : info.req) bySession[entry.sid].push_back(entry);
  // Every layout is called, also one without entries, whose empty list replaces its former
  // request. With entries for sessions 1, 1 and 2 and layouts 1, 2 and 3, the layouts get two, one
  // and no entries. Entries keep their order within a session, and those naming a session without
  // a layout are not passed on.
  for (auto& [id, layout] : _layouts) {
    CustomLayoutInfo part = info;
    auto group = bySession.find(id);
    part.req = group != bySession.end() ? std::move(group->second) : std::vector<CustomLayoutEntry>();
    layout->customLayout(part);
  }
  armChangeTimer();
}

// ---- Statistics ------------------------------------------------------------------------------

std::string LayoutManagerEx::dumpLayoutStatistics(const StatisticsSnapshot& statistics) const {
  std::string out = "========== Layout Statistics: TotalRxBw:" + std::to_string(_recvBandwidth) +
                    ", TotalRxBwExp:" + std::to_string(_expectedMinBandwidth) + "~" +
                    std::to_string(_expectedMaxBandwidth) + " ===========\n";
  for (const auto& [sessionId, layout] : _layouts) {
    // The statistics are keyed by the session id in decimal text. A session without receive
    // statistics adds nothing to the dump.
    auto session = statistics.videoRx.find(std::to_string(sessionId));
    if (session != statistics.videoRx.end()) out += layout->dumpStatistics(session->second.streams);
  }
  return out;
}

std::map<std::string, double> LayoutManagerEx::onStatisticsUpdated(const StatisticsSnapshot& statistics) const {
  std::map<std::string, double> quality;
  for (const auto& [sessionId, layout] : _layouts) {
    const std::string key = std::to_string(sessionId);
    auto session = statistics.videoRx.find(key);
    LayoutQuality rates;
    if (session != statistics.videoRx.end()) rates = layout->getLayoutQuality(session->second.bySsrc);
    auto reported = _reportedResults.find(sessionId);
    // Null stands for what is missing: no receive statistics for the session, or no result run yet
    // that reported it. Lookups use find because this method must not create entries in the maps.
    // Each layout's session gets a value, even with both pointers null.
    quality[key] = sessionLayoutQuality(session != statistics.videoRx.end() ? &rates : nullptr,
                                        reported != _reportedResults.end() ? &reported->second.sdkResult : nullptr);
  }
  return quality;
}

// ---- Layout callbacks -----------------------------------------------------------------------

void LayoutManagerEx::onSessionResultChanged(int32_t sessionId, const SessionLayoutResultEx& result) {
  // Replaces the session's previous result, so of several reports before the result run only the
  // last is compared and sent. Nothing is sent from here, which keeps the owner's callbacks out of
  // the layout's own call.
  _latestResults[sessionId] = result;
  armResultTimer();
}

std::vector<int32_t> LayoutManagerEx::allocateUIResources(int32_t sessionId, uint32_t startSsrc, uint32_t ssrc) {
  const uint32_t count = static_cast<uint32_t>(_uiResources.size());
  // Every content session takes the last UI resource.
  const uint32_t offset = getSessionType(sessionId) == 1 && count > 0 ? count - 1 : 0;
  return pickUIResource(_uiResources, _usedUIResources, startSsrc, ssrc,
                        UIResourcePickRules{"LayoutManagerEx", offset, true});
}

// ---- Runs ----------------------------------------------------------------------------------------

void LayoutManagerEx::armChangeTimer() { _changeTimer.arm(this, &LayoutManagerEx::handleProcessChangeTimer); }

void LayoutManagerEx::armResultTimer() { _resultTimer.arm(this, &LayoutManagerEx::handleProcessResultTimer); }

// Divides the receive bandwidth over the expected tiles of all sessions, stores the call's
// expected range, and hands each layout its allocation. It must follow adaptReceiveLevels, since a
// level decides which tiles a layout expects.
void LayoutManagerEx::splitRecvBandwidth() {
  std::vector<SplitSession> sessions;
  sessions.reserve(_layouts.size());
  for (auto& [sessionId, layout] : _layouts) {
    SplitSession& session = sessions.emplace_back();
    session.sessionId = sessionId;
    session.sessionType = getSessionType(sessionId);
    session.tiles = layout->getExpectedLayout();
    // A stepped-down layout expects less than it wants, so the sum over its full calculated layout
    // is passed along as well. Negative upper bandwidths count as 0: tiles of 500000, -1 and
    // 300000 give 800000. At level 0 wantedMax keeps its initial value.
    if (layout->receiveLevel() > 0) {
      for (const LayoutElement& tile : layout->getCalculatedLayout()) {
        session.wantedMax += static_cast<uint32_t>(std::max(tile._expected.upperBandwidth, 0));
      }
    }
  }
  std::function<void(uint32_t, uint32_t)> report;
  if (_callback != nullptr) {
    // The lambda captures this and is used only within the split call below. Without a callback it
    // stays empty.
    report = [this](uint32_t min, uint32_t max) { _callback->onExpectedRecvBandwidthChanged(min, max); };
  }
  splitReceiveBandwidth(_recvBandwidth, sessions, SplitRules{"LayoutManagerEx", false}, _bandwidthTables,
                        _expectedMinBandwidth, _expectedMaxBandwidth, report);
  // The sessions were collected from _layouts just above, so the index operator finds an existing
  // layout here and does not insert a null one.
  for (const SplitSession& session : sessions) _layouts[session.sessionId]->updateRecvBandwidth(session.allocation);
}

void LayoutManagerEx::adaptReceiveLevels() {
  // Each level follows the share its session could have with every tile it
  // wants: the share of a stepped-down layout is capped by what it asks.
  std::vector<SplitSession> sessions;
  sessions.reserve(_layouts.size());
  for (auto& [sessionId, layout] : _layouts) {
    SplitSession& session = sessions.emplace_back();
    session.sessionId = sessionId;
    session.sessionType = getSessionType(sessionId);
    session.tiles = layout->getCalculatedLayout();
  }
  // A trial split: the range goes into locals and no report function is given, so neither the
  // stored expected range nor the owner is affected. Only the allocations are used, to let each
  // layout choose its level.
  uint32_t min = 0;
  uint32_t max = 0;
  SplitRules rules{"LayoutManagerEx", false};
  rules.quiet = true;
  splitReceiveBandwidth(_recvBandwidth, sessions, rules, _bandwidthTables, min, max, nullptr);
  for (const SplitSession& session : sessions) _layouts[session.sessionId]->adaptToShare(session.allocation);
}

void LayoutManagerEx::handleProcessChangeTimer() {
  _changeTimer.fired();
  // The order of the steps matters: expected layouts first, then the levels derived from a trial
  // split, then the real split, and the results last, when each layout knows its bandwidth.
  for (auto& [id, layout] : _layouts) layout->calculateExpectedLayout();
  adaptReceiveLevels();
  splitRecvBandwidth();
  bool pending = false;
  for (auto& [id, layout] : _layouts) pending = pending || layout->receiveLevelPending();
  // The estimate may stand still while a step waits (it holds at the
  // expected minimum): the step is taken by a run of its own.
  if (pending) _levelTimer.startUnlessRunning(this, &LayoutManagerEx::handleLevelTimer);
  // Each run hands out the UI resources afresh; without this, the picks of the previous run would
  // still count as used. The layouts then generate their results in ascending session id, so a
  // lower id picks first.
  _usedUIResources.clear();
  for (auto& [id, layout] : _layouts) {
    SessionLayoutResultEx result;
    layout->generateResult(result);
    _latestResults[id] = std::move(result);
  }
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx: process change finished");
  armResultTimer();
}

// Goes through the change timer instead of calculating directly, so the waiting step shares a run
// with other changes that are due. It is therefore taken about 1000 + 50 ms after the run that
// found it pending.
void LayoutManagerEx::handleLevelTimer() {
  _levelTimer.fired();
  armChangeTimer();
}

void LayoutManagerEx::handleProcessResultTimer() {
  _resultTimer.fired();
  for (auto& [sessionId, latest] : _latestResults) {
    // A session seen for the first time gets an empty reported result here, so its first streams
    // and requests show up as differences and are sent.
    SessionLayoutResultEx& reported = _reportedResults[sessionId];
    if (!sameReceiveStreams(latest.recvParam, reported.recvParam)) {
      _callback->onVrxParamChanged(sessionId, latest);
    } else if (getSessionType(sessionId) == 1 && hasRequestingStream(latest.recvParam)) {
      // While a content stream is still being requested, every run sends the
      // receive parameters again.
      KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx: force update %d param", sessionId);
      _callback->onVrxParamChanged(sessionId, latest);
    }
    // Compared separately from the receive parameters: a session can need new requests without new
    // parameters, or the reverse. When both changed, the receive parameters go to the owner first.
    if (!sameStreamRequests(latest.streamRequests, reported.streamRequests)) {
      _callback->sendStreamRequest(sessionId, latest.streamRequests);
    }
    // Committed after both comparisons, and also when nothing was sent, because the whole result
    // is kept: onStatisticsUpdated reads its sdkResult and onReinviteSuccess its stream requests.
    reported = latest;
  }
  mergeResultForCallback();
  KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx: process result finished");
}

void LayoutManagerEx::mergeResultForCallback() {
  // The merged result is rebuilt from nothing on each run and includes the sessions whose streams
  // did not change, so a session that now reports an empty result drops out of it.
  clearMergedResult(_uiResult, _isSendingContent);
  for (const auto& [sessionId, latest] : _latestResults) {
    mergeSessionResult(_uiResult, getSessionType(sessionId), latest.sdkResult);
  }
  if (_uiResult != _reportedUIResult) {
    // This report also satisfies a pending customLayout request; leaving the flag set would send
    // the same result a second time below.
    _forceUIReport = false;
    _callback->onLayoutResultChanged(_uiResult);
    // While the result is uncommitted, _reportedUIResult still holds the older one, so each
    // further result run that differs from it reports again. The wait is started only once and is
    // not prolonged by these runs: it ends 5000 ms after the first.
    if (isFirstRequestingTile(_reportedUIResult, _uiResult)) {
      // Reported, but committed only when its stream comes or the wait ends,
      // so that the next result is compared with nothing shown yet.
      _waitStreamTimer.startUnlessRunning(this, &LayoutManagerEx::waitStreamTimeout);
    } else {
      // Reached when the changed result is no longer a first tile still being requested, so the
      // timeout has nothing left to commit.
      _waitStreamTimer.stop();
      _reportedUIResult = _uiResult;
    }
  }
  if (_forceUIReport) {
    // Reported once: the host asked for the layout, it did not change.
    _forceUIReport = false;
    _callback->onLayoutResultChanged(_uiResult);
  }
}

void LayoutManagerEx::waitStreamTimeout() {
  _waitStreamTimer.fired();
  // In the two modes below the result is neither reported nor committed when the wait ends. It
  // remains different from _reportedUIResult, so a later result run still treats it as changed.
  if (_callMode == CallMode_AV_Inactive) {
    KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx: ignore wait stream timeout for AV_INACTIVE mode");
    return;
  }
  if (_callMode == CallMode_DeviceDetection) {
    KZPLAT::log(layoutManagerExLogTag, 2, "LayoutManagerEx: ignore wait stream timeout for DEVICE_DETECTION mode");
    return;
  }
  // Reports the current merged result, which may be newer than the one that started the wait, and
  // commits it. Later runs then compare with it, and an identical result is no longer reported
  // unless customLayout forces it.
  _callback->onLayoutResultChanged(_uiResult);
  _reportedUIResult = _uiResult;
}

}  // namespace KZSERVICE
