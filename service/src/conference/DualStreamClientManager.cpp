/*
 * Answers the host's requests to start or stop sending content and passes the accepted ones to the
 * conference manager as queued tasks. Outcomes come back as events, which are reported to the
 * listener and update the record of the pending start: _bSent, _currentCallIndex and _currentMode.
 * An accepted start fills that record, a stop must name the recorded call, and an idle event
 * clears it. The last report is kept too, because a no-bandwidth event is answered from it. With
 * support switched off, requests are refused and events dropped.
 */
#include "service/src/conference/DualStreamClientManager.h"

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "service/src/common/IKZServiceListener.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/conference/CallInfo.h"
#include "service/src/conference/Conference.h"
#include "service/src/conference/ConferenceManager.h"

namespace KZSERVICE {

namespace {

constexpr const char* kDualStreamTag = "KZSRV";
constexpr int32_t kContentIdle = 0;
constexpr int32_t kContentAcquiring = 1;
constexpr int32_t kContentSending = 2;
constexpr int32_t kContentUnsupported = 3;
constexpr int32_t kContentNoBandwidth = 4;
constexpr int32_t kCallConnected = 4;
// Reasons sent along with a state. A missing call and a collision are both reported as
// kContentIdle, so the reason is what tells the two apart.
constexpr char kReasonDisabled[] = "SIG:4450";
constexpr char kReasonNoCall[] = "SIG:430";
constexpr char kReasonCollision[] = "SIG:4443";
constexpr char kReasonNoBandwidth[] = "SIG:4451";

bool isConnected(const Conference* conference) {
  return conference && conference->getCallInfoRecord().callState == kCallConnected;
}

}  // namespace

DualStreamClientManager::DualStreamClientManager(KZMessageProcessor* processor, IKZServiceListener* listener,
                                                 ConferenceManager* conferenceManager)
    : _processor(processor), _listener(listener), _conferenceManager(conferenceManager) {
  KZPLAT_ASSERT(processor != nullptr);
  KZPLAT_ASSERT(listener != nullptr);
  if (!_processor) return;
  _processor->registerHandler(this, kMsgDualStreamStateChanged, &DualStreamClientManager::handleDualStreamStateChanged);
  _processor->registerHandler(this, kMsgDualStreamNoBandwidth, &DualStreamClientManager::handleDualStreamNoBandwidth);
}

DualStreamClientManager::~DualStreamClientManager() {
  if (!_processor) return;
  // Handlers go first, so that no event can reach the object once its queued tasks are being
  // removed.
  _processor->unregisterHandlers(this);
  _processor->getWorkQueue()->removeTasksOf(this);
}

// Returns true when the caller must give up. The event handlers pass report as false with
// placeholder arguments: nothing is then sent to the listener and _lastReport stays as it was.
bool DualStreamClientManager::refusedBySupport(int32_t callIndex, DualStreamMode mode, DualStreamType type,
                                               bool report) {
  if (_supported) return false;
  KZPLAT::log(kDualStreamTag, KZPLAT::kLogWarning, "dual stream is not supported by configuration");
  if (report) reportDualStreamState(callIndex, kContentUnsupported, mode, kReasonDisabled, type);
  return true;
}

void DualStreamClientManager::releaseStaleRequest() {
  if (!_bSent) return;
  // The recorded call is looked up by index, not taken from the active conference, so a start
  // pending on a connected call that is no longer active keeps its claim. A null conference
  // manager finds no call, and the record is released.
  const Conference* current = _conferenceManager ? _conferenceManager->findConference(_currentCallIndex) : nullptr;
  if (isConnected(current)) return;
  _bSent = false;
  _currentCallIndex = -1;
  _currentMode = DualStreamMode{};
}

void DualStreamClientManager::dualStreamStart(int32_t callIndex, DualStreamMode mode, DualStreamType type,
                                              bool enableAnnotation) {
  KZPLAT::log(kDualStreamTag, KZPLAT::kLogDebug,
              "receive dual stream start command, callIndex: %d, mode: %d, type: %d, bEnableAnnotation=%d", callIndex,
              static_cast<int32_t>(mode), static_cast<int32_t>(type), enableAnnotation);
  _lastType = type;
  if (refusedBySupport(callIndex, mode, type, true)) return;
  Conference* conference = _conferenceManager ? _conferenceManager->getActiveConference() : nullptr;
  if (!conference || conference->getCallIndex() != callIndex || !isConnected(conference)) {
    KZPLAT::log(kDualStreamTag, KZPLAT::kLogWarning, "only connected active call can send dual stream");
    reportDualStreamState(callIndex, kContentIdle, mode, kReasonNoCall, type);
    return;
  }
  const bool disabled = conference->getConfMgmtState().dcontent;
  const bool onHold = conference->isOnHold();
  if (disabled || onHold) {
    KZPLAT::log(kDualStreamTag, KZPLAT::kLogWarning, "content is not allowed, contentIsDisabled:%d, holdMode:%d",
                disabled, onHold);
    return;
  }
  const int32_t state = conference->getCallInfoRecord().contentStatus;
  if (state == kContentAcquiring || state == kContentSending) {
    KZPLAT::log(kDualStreamTag, KZPLAT::kLogError, "client has started dual stream");
    return;
  }
  // Must come before _bSent is tested: a start left over from a dead call would otherwise turn
  // this request into a collision.
  releaseStaleRequest();
  KZPLAT::log(kDualStreamTag, KZPLAT::kLogDebug, "start dual stream process, dual stream state:%d, _bSent:%d", state,
              _bSent);
  if (state != kContentIdle) return;
  // The start is queued, so contentStatus can still read idle when the next request arrives;
  // _bSent covers that gap.
  if (!_bSent) {
    forwardStart(callIndex, mode, enableAnnotation);
    _bSent = true;
    _currentCallIndex = callIndex;
    _currentMode = mode;
  } else if (mode == _currentMode) {
    // Same mode: the earlier call gets the collision report and the new one takes over the record,
    // with no second forward. With call 1 pending and a start for call 2, the listener hears about
    // call 1 and _currentCallIndex becomes 2.
    reportDualStreamState(_currentCallIndex, kContentIdle, mode, kReasonCollision, type);
    _currentCallIndex = callIndex;
    _currentMode = mode;
  } else {
    // Another mode: the pending start keeps its place and the newcomer gets the report.
    reportDualStreamState(callIndex, kContentIdle, mode, kReasonCollision, type);
  }
}

void DualStreamClientManager::dualStreamStop(int32_t callIndex, DualStreamMode mode, DualStreamType type) {
  KZPLAT::log(kDualStreamTag, KZPLAT::kLogDebug, "receive dual stream stop command, callIndex: %d, mode: %d, type: %d",
              callIndex, static_cast<int32_t>(mode), static_cast<int32_t>(type));
  if (refusedBySupport(callIndex, mode, type, true)) return;
  // _currentCallIndex outlives _bSent: it stays set while content is being sent, so that a stop
  // can be matched with its start.
  if (callIndex != _currentCallIndex) {
    KZPLAT::log(kDualStreamTag, KZPLAT::kLogWarning, "not current call(%d) for dual stream stop", _currentCallIndex);
    return;
  }
  Conference* conference = _conferenceManager ? _conferenceManager->getActiveConference() : nullptr;
  if (!isConnected(conference)) {
    KZPLAT::log(kDualStreamTag, KZPLAT::kLogWarning, "only connected active call can stop dual stream");
    reportDualStreamState(callIndex, kContentIdle, mode, kReasonNoCall, type);
    return;
  }
  const int32_t state = conference->getCallInfoRecord().contentStatus;
  if (state == kContentIdle) {
    KZPLAT::log(kDualStreamTag, KZPLAT::kLogError, "dual stream status(%d) is not sending", state);
    return;
  }
  _bSent = false;
  forwardStop(callIndex, mode);
}

void DualStreamClientManager::setDualStreamSupport(bool supported) {
  KZPLAT::log(kDualStreamTag, KZPLAT::kLogDebug, "setDualStreamSupport: %d", supported);
  _supported = supported;
}

void DualStreamClientManager::handleDualStreamStateChanged(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  if (refusedBySupport(-1, DualStreamMode{}, DualStreamType{}, false)) return;
  EventDualStreamStateChangedParam param;
  if (!readEventParam(event, &param)) return;
  KZPLAT::log(kDualStreamTag, KZPLAT::kLogDebug, "receive dual stream state changed event, call index: %d, reason: %s, state: %d",
              param.callIndex, param.reason.c_str(), param.state);
  reportDualStreamState(param.callIndex, param.state, param.mode, param.reason, param.type);
  // Acquiring keeps _bSent set, since the start is still under way. Sending ends the pending phase
  // but keeps call and mode for a later stop; idle clears all three.
  if (param.state == kContentIdle || param.state == kContentSending) _bSent = false;
  if (param.state == kContentIdle) {
    _currentCallIndex = -1;
    _currentMode = DualStreamMode{};
  }
}

void DualStreamClientManager::handleDualStreamNoBandwidth(const KZPLAT::Event& event, KZPLAT::EvtArgument*) {
  if (refusedBySupport(-1, DualStreamMode{}, DualStreamType{}, false)) return;
  EventDualStreamNoBandwidthParam param;
  if (!readEventParam(event, &param)) return;
  KZPLAT::log(kDualStreamTag, KZPLAT::kLogInfo, "receive dual stream no bandwidth event, call index: %d", param.confId);
  // Mode and type are taken from the last report, so an event for another call is dropped. The
  // listener is called directly, not through reportDualStreamState, so _lastReport keeps its
  // earlier state and reason.
  if (param.confId != _lastReport.callIndex || !_listener) return;
  _listener->onDualStreamStateChanged(_lastReport.callIndex, kContentNoBandwidth, static_cast<int32_t>(_lastReport.mode),
                                      std::string(kReasonNoBandwidth), static_cast<int32_t>(_lastReport.type));
}

void DualStreamClientManager::reportDualStreamState(int32_t callIndex, int32_t state, DualStreamMode mode,
                                                    const std::string& reason, DualStreamType type) {
  // Stored even without a listener, and for refusals too: after a refused start for call 5, a
  // no-bandwidth event must name call 5 to be passed on.
  _lastReport.callIndex = callIndex;
  _lastReport.state = state;
  _lastReport.reason = reason;
  _lastReport.mode = mode;
  _lastReport.type = type;
  if (_listener) {
    _listener->onDualStreamStateChanged(callIndex, state, static_cast<int32_t>(mode), reason,
                                        static_cast<int32_t>(type));
  }
}

void DualStreamClientManager::forwardStart(int32_t callIndex, DualStreamMode mode, bool enableAnnotation) {
  if (!_conferenceManager) return;
  // Runs after the current task, so dualStreamStart has filled in the pending record before the
  // conference manager acts.
  _processor->getWorkQueue()->post("&ConferenceManager::dualStreamStart", true, _conferenceManager,
                                   &ConferenceManager::dualStreamStart, callIndex, mode, enableAnnotation);
}

void DualStreamClientManager::forwardStop(int32_t callIndex, DualStreamMode mode) {
  if (!_conferenceManager) return;
  _processor->getWorkQueue()->post("&ConferenceManager::dualStreamStop", true, _conferenceManager,
                                   &ConferenceManager::dualStreamStop, callIndex, mode);
}

}  // namespace KZSERVICE
