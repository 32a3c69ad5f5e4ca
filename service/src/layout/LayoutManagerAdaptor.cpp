/*
 * Runs the layout of a whole call: it creates one manager per session, passes call events and host
 * requests to them, and collects their results. Most events record something and then request a
 * change run, so events close together can share one. That run calculates every manager's layout,
 * splits the receive bandwidth and then generates the results, which return through
 * onSessionResultChanged and start the result timer. The roster generator is fed alongside the
 * managers and reports through the adaptor. _sessions must hold a session's type for as long as
 * its manager lives, because an unknown session counts as type 0.
 */
#include "service/src/layout/LayoutManagerAdaptor.h"
#include "service/src/layout/ReceiveStreams.h"

#include <algorithm>
#include <cinttypes>
#include <iterator>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

const char* const adaptorLogTag = "KZSRV";
const char* const adaptorVersion = "1.0.2";

// Milliseconds. The change delay gathers events before a calculation, and the result delay gathers
// the managers' reports before the next step. Waiting for streams is far longer, at five seconds.
constexpr uint32_t changeTimerDelayMs = 50;
constexpr uint32_t resultTimerDelayMs = 40;
constexpr uint32_t waitStreamTimerDelayMs = 5000;

// The texts follow the order start, stop, handle, reset. The wait stream timer has no reset text
// and passes null in that place.
const LayoutRunTimer::Texts adaptorChangeTimerTexts{
    "LMA: start changeProcTimer %ld", "LMA: stop changeProcTimer %ld", "LMA: handle changeProcTimer %ld",
    "LMA: changeProcTimer != 0 and timer span > 1000, reset timer."};
const LayoutRunTimer::Texts adaptorResultTimerTexts{
    "LMA: start resultProcTimer %ld", "LMA: stop resultProcTimer %ld", "LMA: handle resultProcTimer %ld",
    "LMA: resultProcTimer != 0 and timer span > 1000, reset timer."};
const LayoutRunTimer::Texts adaptorWaitStreamTimerTexts{"LMA: start wait stream timer %ld",
                                                        "LMA: stop wait stream %ld",
                                                        "LMA: handle wait stream timer %ld", nullptr};

// Read from the settings on each call, so reloadSettings picks up a changed system type.
int32_t systemType() { return SDKSettingsManager::getInstance().settings().get<int>(SettingsKey::KEY_SYS_TYPE); }

}  // namespace

// The roster generator receives this while the adaptor is still being built, and the three timers
// share the work queue the managers will use.
LayoutManagerAdaptor::LayoutManagerAdaptor(int32_t callIndex, KZPLAT::WorkQueue* workQueue,
                                           ILayoutManagerAdaptorCallback* callback)
    : _rosterGenerator(callIndex, this),
      _workQueue(workQueue),
      _changeTimer(workQueue, "&LayoutManagerAdaptor::handleProcessChangeTimer", changeTimerDelayMs,
                   adaptorChangeTimerTexts),
      _resultTimer(workQueue, "&LayoutManagerAdaptor::handleProcessResultTimer", resultTimerDelayMs,
                   adaptorResultTimerTexts),
      _waitStreamTimer(workQueue, "&LayoutManagerAdaptor::waitStreamTimeout", waitStreamTimerDelayMs,
                       adaptorWaitStreamTimerTexts),
      _callback(callback) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::construct(), %p, version: %s", static_cast<void*>(this), adaptorVersion);
  // The system type and the UI resources are the two values reloadSettings reads again; the rest
  // of this setup happens once.
  _sysType = systemType();
  _uiResources = getLayoutUIResources();
  _callMode = 0;
  _bandwidthTables = BandwidthTableSet::getInstance();
}

LayoutManagerAdaptor::~LayoutManagerAdaptor() {
  KZPLAT::log(adaptorLogTag, 2, "LMA::destruct(), %p", static_cast<void*>(this));
  // Deleting a manager runs its clear, which reports through
  // onSessionResultChanged and starts the result timer: the managers go
  // first, while the results and the timers are still here; then the timers
  // stop and nothing queued for the adaptor is left to run.
  while (!_managers.empty()) {
    auto last = std::prev(_managers.end());
    // The map entry stays, holding null, while the manager is destroyed, and goes only after the
    // manager's last callbacks have returned. The map is therefore not being changed during those
    // callbacks.
    std::unique_ptr<LayoutManager> manager = std::move(last->second);
    manager.reset();
    _managers.erase(last);
  }
  _waitStreamTimer.stop();
  _changeTimer.stop();
  _resultTimer.stop();
  // Comes last because the managers' final reports may have queued work for the adaptor.
  if (_workQueue != nullptr) _workQueue->removeTasksOf(this);
}

void LayoutManagerAdaptor::willDestoried() {
  KZPLAT::log(adaptorLogTag, 2, "LMA::willDestoried(), %p", static_cast<void*>(this));
  // Silences the adaptor ahead of its destruction: timers first, then the roster generator. The
  // managers stay until the destructor.
  _waitStreamTimer.stop();
  _changeTimer.stop();
  _resultTimer.stop();
  _rosterGenerator.willDestoried();
}

LayoutManager* LayoutManagerAdaptor::managerOf(int32_t sessionId) const {
  // A plain lookup without a log line, for callers that word their own message. managerFor below
  // is for calls addressed to one session, where a missing manager is logged as an error.
  auto it = _managers.find(sessionId);
  return it != _managers.end() ? it->second.get() : nullptr;
}

LayoutManager* LayoutManagerAdaptor::managerFor(int32_t sessionId, const char* operation) const {
  LayoutManager* manager = managerOf(sessionId);
  if (manager == nullptr) KZPLAT::log(adaptorLogTag, 0, "LMA::%s() no manager for %d session", operation, sessionId);
  return manager;
}

// ---- Session life -----------------------------------------------------------------------

void LayoutManagerAdaptor::onAVSessionCreated(const SessionMuteState& session) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::onAVSessionCreated(), %p, sessioin:%s", static_cast<void*>(this),
              sessionMuteStateToString(session).c_str());
  // A repeated creation keeps the running manager and its layout; replacing it would lose both.
  if (_managers.count(session.sid) != 0) {
    KZPLAT::log(adaptorLogTag, 0, "LMA::onAVSessionCreated(), manager for session %d already created", session.sid);
    return;
  }
  // The session is known before its manager exists: building a manager may
  // already ask for its type.
  _sessions[session.sid] = session;
  // Type 0 gets a people manager and type 1 a content manager. Any other type is recorded without
  // a manager.
  if (session.sType == 0) {
    _managers[session.sid] = std::make_unique<PeopleLayoutManager>(session.sid, _workQueue, this);
  } else if (session.sType == 1) {
    _managers[session.sid] = std::make_unique<ContentLayoutManager>(session.sid, _workQueue, this);
  }
}

void LayoutManagerAdaptor::onAVSessionDestoried(int sessionId) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::onAVSessionDestoried(), %p, sessioinId:%d", static_cast<void*>(this), sessionId);
  auto it = _managers.find(sessionId);
  if (it == _managers.end()) {
    KZPLAT::log(adaptorLogTag, 0, "LMA::onAVSessionDestoried(), manager for session %d not found", sessionId);
    return;
  }
  // The manager's last (empty) result still arrives as this session's.
  it->second.reset();
  _managers.erase(sessionId);
  _sessions.erase(sessionId);
}

// ---- Call events --------------------------------------------------------------------------

void LayoutManagerAdaptor::onCallModeChanged(int callMode) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::onCallModeChanged(), %p, callmode:%s", static_cast<void*>(this),
              callModeToString(callMode));
  // Stored before the managers are told, and read again in onParticipantsChanged, where the
  // inactive mode stops the roster from reaching them.
  _callMode = callMode;
  _rosterGenerator.onCallModeChanged(callMode);
  for (auto& [sessionId, manager] : _managers) manager->updateCallMode(callMode);
  requestChangeRun(0);
}

void LayoutManagerAdaptor::onParticipantsChanged(const SessionParticipants& participants,
                                                 const SessionRosterSummaries& summaries, uint32_t sequence) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::onParticipantsChanged(), %p", static_cast<void*>(this));
  // The roster generator gets each roster, even in the inactive mode. The managers are skipped
  // then and keep their last participants.
  _rosterGenerator.onParticipantsChanged(participants, summaries, sequence);
  _rosterGenerator.onParticipantsChangedEx(participants, summaries, sequence);
  if (_callMode == CallMode_AV_Inactive) return;

  // These three are rebuilt from this roster, so content that has gone away is noticed without an
  // event of its own.
  _hasRecvContent = false;
  _contentSourceId = 0;
  _piCount = 0;
  for (const auto& [sessionId, list] : participants) {
    LayoutManager* manager = managerOf(sessionId);
    if (manager == nullptr) {
      KZPLAT::log(adaptorLogTag, 1, "LMA::onParticipantsChanged, not found layout manager for sessionId=%d",
                  sessionId);
      continue;
    }
    // Counted before the summary is looked up, so participants of a session without a summary are
    // included too.
    _piCount += static_cast<uint32_t>(list.size());
    auto summary = summaries.find(sessionId);
    if (summary == summaries.end()) {
      KZPLAT::log(adaptorLogTag, 1, "LMA::onParticipantsChanged, no roster summary for sessionId=%d", sessionId);
    } else {
      // A missing summary leaves the manager on its previous roster, since the participant number
      // cannot be judged without it.
      manager->updateParticipants(list, summary->second.hasValidNum, summary->second.participantNum);
    }
    if (isContentSession(sessionId) && !list.empty()) {
      _hasRecvContent = true;
      // The content source is named by the first participant's index plus one: index 6 gives
      // source 7.
      _contentSourceId = list.begin()->second.index + 1;
    }
  }
  const bool contentPresent = _hasRecvContent || _isSendingContent;
  KZPLAT::log(adaptorLogTag, 2, "LMA: updateStreamContentState %d, %u", contentPresent ? 1 : 0, _contentSourceId);
  // A second pass is needed because the content session may come after the people session in the
  // map. Telling managers in the first pass would give the earlier ones an unfinished content
  // state.
  for (const auto& [sessionId, list] : participants) {
    LayoutManager* manager = managerOf(sessionId);
    if (manager == nullptr) {
      KZPLAT::log(adaptorLogTag, 1, "LMA::onParticipantsChanged1, not found layout manager for sessionId=%d",
                  sessionId);
      continue;
    }
    manager->updateStreamContentState(contentPresent, _contentSourceId);
  }
  reportContentDirection();
  requestChangeRun(0);
}

void LayoutManagerAdaptor::reportContentDirection() {
  // Sending gives 1, receiving only gives -1 and neither gives 0. Sending wins when both are true.
  CodecResourceManager::getInstance()->setContentState(_isSendingContent ? 1 : (_hasRecvContent ? -1 : 0));
}

void LayoutManagerAdaptor::updateStreamContentState() {
  // Tells every manager, whereas the loop in onParticipantsChanged reaches only the sessions named
  // in the roster.
  const bool contentPresent = _hasRecvContent || _isSendingContent;
  KZPLAT::log(adaptorLogTag, 2, "LMA: updateStreamContentState %d, %u", contentPresent ? 1 : 0, _contentSourceId);
  for (auto& [sessionId, manager] : _managers) manager->updateStreamContentState(contentPresent, _contentSourceId);
}

void LayoutManagerAdaptor::onActiveSpeakerChanged(int sessionId, uint32_t pid) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::onActiveSpeakerChanged(), %p, session:%d, pid:%u", static_cast<void*>(this),
              sessionId, pid);
  // The roster generator follows speakers of type 0 sessions only, so a speaker in a content
  // session does not reach it.
  if (getSessionType(sessionId) == 0) _rosterGenerator.onActiveSpeakerChanged(pid);
  // A speaker reported for session 0 goes to every manager; one from another session goes to that
  // session's manager alone. If that manager is missing, no change run is requested.
  if (sessionId == 0) {
    for (auto& [id, manager] : _managers) manager->onActiveSpeakerChanged(pid);
  } else {
    LayoutManager* manager = managerFor(sessionId, "onActiveSpeakerChanged");
    if (manager == nullptr) return;
    manager->onActiveSpeakerChanged(pid);
  }
  requestChangeRun(0);
}

void LayoutManagerAdaptor::onMajorSessionChanged(int sessionId, const std::string& callUrl, int majorSessionId) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::onMajorSessionChanged() sid=%d, callUrl=%s, majsid=%d", sessionId,
              callUrl.c_str(), majorSessionId);
  // Only session 0 may name the major session; the same message from elsewhere is logged and
  // dropped.
  if (sessionId != 0) {
    KZPLAT::log(adaptorLogTag, 0, "LMA::onMajorSessionChanged() ignore from session %d", sessionId);
    return;
  }
  const uint32_t pid = _rosterGenerator.findParticipantByCallUrl(callUrl);
  // Pid 0 is the answer for "not found", so nothing is changed for an unknown URL.
  if (pid == 0) {
    KZPLAT::log(adaptorLogTag, 1, "LMA::onMajorSessionChanged() not found the participant for '%s'", callUrl.c_str());
    return;
  }
  _rosterGenerator.onMajorSessionChanged(pid, majorSessionId);
  if (getSessionType(0) == 0) {
    // Exactly the managers with another id receive false. With sessions 0, 1 and 2 and major
    // session 2, the participant is major in 2 and not major in 0 and 1, which
    // syncPendingActiveSpeaker later uses to place the speaker mark.
    for (auto& [id, manager] : _managers) manager->changeMajorSession(pid, id == majorSessionId);
  }
  requestChangeRun(0);
}

void LayoutManagerAdaptor::onRecvBandwidthChanged(uint32_t bandwidth) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::onRecvBandwidthChanged(), %p, bw:%u -> %u", static_cast<void*>(this),
              _recvBandwidth, bandwidth);
  // Only stored here. The managers are not told directly; the change run calls splitRecvBandwidth
  // before the results are generated.
  _recvBandwidth = bandwidth;
  requestChangeRun(0);
}

void LayoutManagerAdaptor::onContentSendingPipelingStarted(bool started) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::onContentSendingPipelingStarted(), %p, started:%d", static_cast<void*>(this),
              started ? 1 : 0);
  _isSendingContent = started;
  reportContentDirection();
  // Content sent from this side has no received source, so the id is cleared before the managers
  // are told.
  if (started) _contentSourceId = 0;
  updateStreamContentState();
  requestChangeRun(0);
}

void LayoutManagerAdaptor::onVideoSinkRequested(int session, const std::string& sourceId, uint32_t pid,
                                                uint32_t width, uint32_t height) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::onVideoSinkRequested(), %p, session:%d, sid:%s, pid:%u, %ux%u",
              static_cast<void*>(this), session, sourceId.c_str(), pid, width, height);
  LayoutManager* manager = managerFor(session, "onVideoSinkRequested");
  if (manager == nullptr) return;
  VideoSinkRequestedParam request;
  request.id = sourceId;
  request.pid = static_cast<int32_t>(pid);
  // Sizes above INT32_MAX are capped. A plain cast would make them negative, and the manager would
  // then turn them into 0.
  request.width = static_cast<int32_t>(std::min<uint32_t>(width, INT32_MAX));
  request.height = static_cast<int32_t>(std::min<uint32_t>(height, INT32_MAX));
  // No change run follows: the manager updates its tiles and reports straight away, and that
  // report starts the result timer.
  manager->onVideoSinkRequested(request);
}

void LayoutManagerAdaptor::onVideoSinkReleased(int session, const std::string& sourceId) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::onVideoSinkReleased(), %p, session:%d, sid:%s", static_cast<void*>(this),
              session, sourceId.c_str());
  LayoutManager* manager = managerFor(session, "onVideoSinkReleased");
  if (manager == nullptr) return;
  VideoSinkReleasedParam release;
  release.id = sourceId;
  manager->onVideoSinkReleased(release);
}

void LayoutManagerAdaptor::onDecoderResoruceChanged() {
  KZPLAT::log(adaptorLogTag, 2, "LMA::onDecoderResoruceChanged(), %p", static_cast<void*>(this));
  // Each manager recalculates its expected layout inside this call; the change run requested below
  // then brings bandwidth and results up to date.
  for (auto& [id, manager] : _managers) manager->onDecoderResoruceChanged();
  requestChangeRun(0);
}

void LayoutManagerAdaptor::onRecordingProcChainStateChanged(bool started) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::onRecordingProcChainStateChanged(), %p, started:%d", static_cast<void*>(this),
              started ? 1 : 0);
  for (auto& [id, manager] : _managers) manager->updateRecordingProcChainState(started);
  requestChangeRun(0);
}

void LayoutManagerAdaptor::onWhiteboardStateChanged(bool start) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::onWhiteboardStateChanged(), %p, start:%d", static_cast<void*>(this),
              start ? 1 : 0);
  for (auto& [id, manager] : _managers) manager->updateWhiteboardState(start);
  requestChangeRun(0);
}

void LayoutManagerAdaptor::updateDecoderParam(int sessionId, VideoRecvParamEx& param) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::updateDecoderParam(), %p, session:%d", static_cast<void*>(this), sessionId);
  LayoutManager* manager = managerFor(sessionId, "updateDecoderParam");
  if (manager == nullptr) return;
  // param is both input and output. The manager merges it and reports within this call when it has
  // a calculator, so _latestResults already holds the merged values when they are copied back
  // below.
  manager->updateDecoderParam(param);
  requestChangeRun(0);
  // The chain opens with the newest parameters but only the streams the
  // conference has already been told of.
  std::vector<KZME::VideoRecvSubParam> reported = _reportedResults[sessionId].recvParam.subParams;
  param = _latestResults[sessionId].recvParam;
  param.subParams = std::move(reported);
}

void LayoutManagerAdaptor::updatePeerURI(const std::string& uri) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::updatePeerURI(), %p, peeruri:%s", static_cast<void*>(this), uri.c_str());
  for (auto& [id, manager] : _managers) manager->updatePeerURI(uri);
  requestChangeRun(0);
}

void LayoutManagerAdaptor::setMaxRxCapRestriction(const VideoCapability& cap) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::setMaxRxCapRestriction(), %p, cap:%s", static_cast<void*>(this),
              cap.toString().c_str());
  for (auto& [id, manager] : _managers) {
    // The restriction applies to type 0 sessions only; a content manager keeps its limit.
    if (getSessionType(id) == 0) manager->setMaxRxCapRestriction(cap);
  }
  requestChangeRun(0);
}

void LayoutManagerAdaptor::updateLayoutManagerWithConfMgmtInfo(const ConfMgmtInfo& info) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::updateLayoutManagerWithConfMgmtInfo(), %p, info:%s", static_cast<void*>(this),
              confMgmtInfoToString(info).c_str());
  // Conference control such as roll call and polling goes to type 0 sessions only.
  for (auto& [id, manager] : _managers) {
    if (getSessionType(id) == 0) manager->updateConfMgmtInfo(info);
  }
  requestChangeRun(0);
}

void LayoutManagerAdaptor::onReinviteSuccess() {
  KZPLAT::log(adaptorLogTag, 2, "LMA::onReinviteSuccess(), %p", static_cast<void*>(this));
  // Sends again what was last reported for each session, without a new calculation. Changes still
  // waiting for a timer are not included.
  for (const auto& [sessionId, reported] : _reportedResults) _callback->sendStreamRequest(sessionId, reported.streamRequests);
}

// ---- Host requests -------------------------------------------------------------------------

void LayoutManagerAdaptor::requestLayoutInfo() {
  KZPLAT::log(adaptorLogTag, 2, "LMA::requestLayoutInfo(), %p", static_cast<void*>(this));
  // Answers with the last reported UI result at once, so the host may get a layout that a pending
  // run is about to replace.
  _callback->onLayoutResultChanged(_reportedUIResult);
}

void LayoutManagerAdaptor::requestRoster(uint32_t start, uint32_t length) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::requestRoster(), %p, start:%u, len:%u", static_cast<void*>(this), start, length);
  for (auto& [id, manager] : _managers) {
    manager->requestRoster(static_cast<int32_t>(start), static_cast<int32_t>(length));
  }
  // Asking for the same range again goes to the roster generator directly, so the host gets an
  // answer although no range has changed. A new range is stored and left to the change run.
  if (start == _rosterStart && length == _rosterLength) {
    _rosterGenerator.requestRoster();
  } else {
    _rosterStart = start;
    _rosterLength = length;
  }
  requestChangeRun(0);
}

void LayoutManagerAdaptor::subscribeRoster(const RosterSubscription& subscription) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::subscribeRoster(), %p", static_cast<void*>(this));
  for (auto& [id, manager] : _managers) manager->subscribeRoster(subscription);
  _rosterGenerator.subscribeRoster();
  requestChangeRun(0);
}

void LayoutManagerAdaptor::toggleCustomLayout(bool enabled, bool needRoster) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::toggleCustomLayout(), %p, enabled:%d, needRoster:%d", static_cast<void*>(this),
              enabled ? 1 : 0, needRoster ? 1 : 0);
  // The roster generator learns whether it is needed before the managers switch and build new
  // calculators.
  _rosterGenerator.update(needRoster);
  for (auto& [id, manager] : _managers) manager->toggleCustomLayout(enabled);
  requestChangeRun(0);
}

void LayoutManagerAdaptor::customLayout(const CustomLayoutInfo& info) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::customLayout(), %p, layoutInfo: %s", static_cast<void*>(this),
              toString(info).c_str());
  // Each manager gets the complete request here; customLayoutEx splits it by session.
  for (auto& [id, manager] : _managers) manager->customLayout(info);
  // The custom id travels as the run's reason and ends up in sdkResult.reason, which lets the host
  // match a result to its request. With id 7 and no run pending, the result carries 7; a run
  // already pending keeps its own reason.
  requestChangeRun(static_cast<uint32_t>(info.customId));
}

void LayoutManagerAdaptor::customLayoutEx(const CustomLayoutInfo& info) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::customLayoutEx(), %p, layoutInfo: %s", static_cast<void*>(this),
              toString(info).c_str());
  // Set before the run is requested. The full request is kept next to it, because the managers
  // receive only their own parts.
  _forceUIReport = true;
  _customLayout = info;
  std::map<int32_t, std::vector<CustomLayoutEntry>> bySession;
  // Keeps the host's order of entries within each session.
  for (const CustomLayoutEntry& entry : info.req) bySession[entry.sid].push_back(entry);
  for (auto& [id, manager] : _managers) {
    CustomLayoutInfo part = info;
    auto group = bySession.find(id);
    // A manager without entries still gets the request with an empty list, so tiles from the
    // previous custom layout do not linger there.
    part.req = group != bySession.end() ? group->second : std::vector<CustomLayoutEntry>();
    if (isContentSession(id)) {
      // The host may name a content tile by the participant's own (even) id.
      for (CustomLayoutEntry& entry : part.req) {
        // Content ids are odd: 10 becomes 11, while 11 is already a content id and stays.
        if (entry.pid % 2 == 0) entry.pid += 1;
      }
    }
    manager->customLayout(part);
  }
  requestChangeRun(static_cast<uint32_t>(info.customId));
}

void LayoutManagerAdaptor::ignoreContent(bool ignore) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::ignoreContent(), %p, %d", static_cast<void*>(this), ignore ? 1 : 0);
  for (auto& [id, manager] : _managers) manager->ignoreContent(ignore);
  requestChangeRun(0);
}

void LayoutManagerAdaptor::setContentMode(bool thumbnail) {
  // An unchanged mode returns early and so costs no recalculation.
  if (thumbnail == _contentThumbnail) return;
  KZPLAT::log(adaptorLogTag, 2, "LMA::setContentMode(), %p, thumb:%d", static_cast<void*>(this), thumbnail ? 1 : 0);
  _contentThumbnail = thumbnail;
  for (auto& [id, manager] : _managers) manager->setContentThumbnailMode(thumbnail);
  requestChangeRun(0);
}

void LayoutManagerAdaptor::setLayoutForceTarget(uint32_t pid) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::setLayoutForceTarget(), %p, pid:%u", static_cast<void*>(this), pid);
  // An odd id names the content of participant pid - 1.
  const bool content = pid % 2 == 1;
  for (auto& [id, manager] : _managers) {
    const bool contentManager = isContentSession(id);
    // Zero clears the target, so forcing one kind of tile releases the other. Pid 11 gives the
    // content managers 10 and the others 0; pid 10 gives the others 10 and the content managers 0.
    uint32_t target = 0;
    if (content && contentManager) target = pid - 1;
    if (!content && !contentManager) target = pid;
    manager->setLayoutForceTarget(target);
  }
  requestChangeRun(0);
}

void LayoutManagerAdaptor::setLayoutOffset(uint32_t offset) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::setLayoutOffset(), %p, offset:%u", static_cast<void*>(this), offset);
  if (_hasRecvContent || _isSendingContent) {
    // Reported as the caller's error; the offset is dropped and the call
    // goes on.
    KZPLAT::assertFailed("service/src/layout/LayoutManagerAdaptor", 524);
  } else {
    for (auto& [id, manager] : _managers) {
      // Meant for type 0 sessions only, and reached only while no content is sent or received.
      if (getSessionType(id) == 0) manager->setLayoutOffset(static_cast<int32_t>(offset), 0);
    }
  }
  requestChangeRun(0);
}

void LayoutManagerAdaptor::setManualPollingMode(bool manual) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::setManualPollingMode(), %p, %d", static_cast<void*>(this), manual ? 1 : 0);
  for (auto& [id, manager] : _managers) manager->setManualPollingMode(manual);
  requestChangeRun(0);
}

void LayoutManagerAdaptor::reset(int sessionId) {
  KZPLAT::log(adaptorLogTag, 2, "LMA::reset(), %p, sessionId:%d", static_cast<void*>(this), sessionId);
  LayoutManager* manager = managerFor(sessionId, "reset");
  if (manager == nullptr) return;
  // The session and its manager stay. clear drops the calculator and reports an empty result,
  // which starts the result timer, so no change run is requested here.
  manager->clear();
}

void LayoutManagerAdaptor::reloadSettings() {
  KZPLAT::log(adaptorLogTag, 2, "LMA::reloadSettings(), %p", static_cast<void*>(this));
  _sysType = systemType();
  _uiResources = getLayoutUIResources();
  // The adaptor's own values are renewed before the managers initialise again, so any call back
  // from init finds the new UI resources.
  for (auto& [id, manager] : _managers) manager->init();
}

// ---- Callbacks -------------------------------------------------------------------------------

void LayoutManagerAdaptor::onSessionResultChanged(int32_t sessionId, const SessionLayoutResult& result) {
  SessionLayoutResult& latest = _latestResults[sessionId];
  // The changes below are made to this copy. The manager keeps the unshifted ids in its own
  // result, so reporting it again does not add another one.
  latest = result;
  if (isContentSession(sessionId)) {
    // The content of participant p is shown as p + 1.
    for (SDKLayoutElement& element : latest.sdkResult.participants) {
      // Content entries are marked as content and shown without audio mute. Participant 10 appears
      // to the host as 11, which matches the odd ids accepted by setLayoutForceTarget and
      // customLayoutEx.
      element.content = true;
      element.aMute = false;
      element.pid += 1;
    }
  }
  // Only asks for the result run. Several managers report during one change run, and the delay
  // lets their results be handled together.
  requestResultRun();
}

std::vector<int32_t> LayoutManagerAdaptor::allocateUIResources(int32_t sessionId, uint32_t startSsrc, uint32_t ssrc) {
  const uint32_t count = static_cast<uint32_t>(_uiResources.size());
  // Received content takes the last UI resource.
  const uint32_t offset = _hasRecvContent && isContentSession(sessionId) && count > 0 ? count - 1 : 0;
  // The record of used resources is shared by all managers, so a choice made for one session is
  // known when the next one asks.
  return pickUIResource(_uiResources, _usedUIResources, startSsrc, ssrc, UIResourcePickRules{"LMA", offset, false});
}

// The roster generator's three reports are handed to the host directly, without waiting for the
// result timer.
void LayoutManagerAdaptor::onRosterChanged(const RosterInfo& info) { _callback->onRosterChanged(info); }

void LayoutManagerAdaptor::onRosterExChanged(const RosterInfoEx& info) { _callback->onRosterExChanged(info); }

void LayoutManagerAdaptor::onRosterNotice(int32_t participantsNum) { _callback->onRosterNotice(participantsNum); }

int LayoutManagerAdaptor::getSessionType(int sessionId) {
  auto it = _sessions.find(sessionId);
  // Type 0 is the fallback, so a content session missing from _sessions would be handled as a
  // people session. That is why sessions are added before their manager and removed after it.
  return it != _sessions.end() ? it->second.sType : 0;
}

// ---- Timers ---------------------------------------------------------------------------------

void LayoutManagerAdaptor::requestChangeRun(uint32_t reason) {
  // The pending run takes this change too, with the reason it has.
  _changeTimer.arm(this, &LayoutManagerAdaptor::handleProcessChangeTimer, reason);
}

// Takes no reason, because each manager's result already carries the one from its change run.
void LayoutManagerAdaptor::requestResultRun() { _resultTimer.arm(this, &LayoutManagerAdaptor::handleProcessResultTimer); }

void LayoutManagerAdaptor::handleProcessChangeTimer(uint32_t reason) {
  // Reported to the timer before the work starts, because the managers called below may lead back
  // into the adaptor.
  _changeTimer.fired();
  // All layouts are calculated before the bandwidth is split, and the split is done before the
  // first generateResult, where tiles get their bandwidth. Handling one manager completely before
  // the next would give the first ones results based on an old split.
  for (auto& [id, manager] : _managers) manager->calculateExpectedLayout();
  splitRecvBandwidth();
  // Emptied once per run and not per manager: resources from the last run become free, while those
  // taken earlier in this run stay marked for the remaining managers.
  _usedUIResources.clear();
  // Each call reports through onSessionResultChanged, so every manager's latest result is stored
  // by the end of this loop.
  for (auto& [id, manager] : _managers) manager->generateResult(static_cast<int32_t>(reason));
  KZPLAT::log(adaptorLogTag, 2, "LMA: process change finished");
}

}  // namespace KZSERVICE
