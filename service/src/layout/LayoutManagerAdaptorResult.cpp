// The adaptor's result run: compare each session's newest result with the
// one last reported, tell the conference what changed, merge the sessions
// into the host's result and report it when it changed; the custom-layout
// ordering of that result.

#include <algorithm>
#include <cinttypes>

#include "kzplat/src/Log.h"
#include "service/src/layout/LayoutManagerAdaptor.h"

namespace KZSERVICE {

namespace {

const char* const adaptorResultLogTag = "KZSRV";

constexpr uint32_t waitStreamTimerDelayMs = 5000;
// Every 11th change of a forced-participant set replaces the remembered set
// instead of extending it.
constexpr uint32_t subscriptionResetPeriod = 11;

long resultTimerIdText(KZPLAT::WorkQueue::TimerId id) { return static_cast<long>(reinterpret_cast<intptr_t>(id)); }

// The two bytes the request carries for the transport take no part.
bool sameStreamRequests(const std::vector<StreamRequest>& a, const std::vector<StreamRequest>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].ssrc != b[i].ssrc || a[i].pid != b[i].pid || a[i].kbps != b[i].kbps ||
        a[i].anyCapability != b[i].anyCapability || a[i].levels != b[i].levels) {
      return false;
    }
  }
  return true;
}

// The sequence alone is no change.
bool sameRosterRequest(const McuRosterReq& a, const McuRosterReq& b) {
  return a.start == b.start && a.length == b.length && a.forced == b.forced && a.subscribed == b.subscribed;
}

bool isFirstRequestingTile(const SDKLayoutResult& reported, const SDKLayoutResult& merged) {
  return reported.participants.empty() && merged.participants.size() == 1 &&
         merged.participants.front().layoutState == kLayoutStateRequesting;
}

// Adds one session's result to a merged one: content tiles in front,
// people tiles behind with their count; other session types add nothing
// but their content flags.
void mergeSession(SDKLayoutResult& merged, int sessionType, const SDKLayoutResult& session) {
  merged.showContent = merged.showContent || session.showContent;
  merged.hasContent = merged.hasContent || session.hasContent;
  if (sessionType == 1) {
    merged.participants.insert(merged.participants.begin(), session.participants.begin(), session.participants.end());
  } else if (sessionType == 0) {
    merged.participantsCount += session.participantsCount;
    merged.participants.insert(merged.participants.end(), session.participants.begin(), session.participants.end());
  }
}

// The merged result starts over from the content state of the call.
void clearMerged(SDKLayoutResult& merged, bool hasVideoContent) {
  merged.hasContent = false;
  merged.showContent = false;
  merged.participantsCount = 0;
  merged.participants.clear();
  merged.hasVideoContent = hasVideoContent;
}

}  // namespace

void orderByCustomLayout(std::vector<SDKLayoutElement>& elements, const CustomLayoutInfo& layout) {
  if (layout.req.empty()) return;
  std::vector<SDKLayoutElement> ordered;
  ordered.reserve(elements.size());
  std::vector<bool> taken(elements.size(), false);
  for (const CustomLayoutEntry& entry : layout.req) {
    for (size_t i = 0; i < elements.size(); ++i) {
      if (!taken[i] && elements[i].sid == entry.sid && elements[i].pid == entry.pid) {
        taken[i] = true;
        ordered.push_back(std::move(elements[i]));
      }
    }
  }
  for (size_t i = 0; i < elements.size(); ++i) {
    if (!taken[i]) ordered.push_back(std::move(elements[i]));
  }
  elements = std::move(ordered);
}

void LayoutManagerAdaptor::handleProcessResultTimer() {
  if (_resultTimerId != nullptr) {
    KZPLAT::log(adaptorResultLogTag, 2, "LMA: handle resultProcTimer %ld", resultTimerIdText(_resultTimerId));
    stopResultTimer();
  }
  if (_sysType == 14) preMergeResultForCallback();

  for (auto& [sessionId, latest] : _latestResults) {
    SessionLayoutResult& reported = _reportedResults[sessionId];
    if (latest.sdkResult != reported.sdkResult) {
      if (latest.sdkResult.delayReport2UI) {
        KZPLAT::log(adaptorResultLogTag, 2, "LMA: delayReport2UI is true, not report layout changed event to UI");
      } else {
        _callback->onSessionLayoutResultChanged(sessionId, latest.sdkResult);
      }
    }
    if (reported.sdkResult.delayReport2UI && !latest.sdkResult.delayReport2UI) _forceUIReport = true;

    if (latest.recvParam != reported.recvParam) {
      _callback->onVrxParamChanged(sessionId, latest);
    } else if (isContentSession(sessionId)) {
      // While a content stream is still being requested, every run sends the
      // receive parameters again.
      const bool requesting = std::any_of(latest.recvParam.subParams.begin(), latest.recvParam.subParams.end(),
                                          [](const KZME::VideoRecvSubParam& sub) { return sub.isrequesting; });
      if (requesting) {
        KZPLAT::log(adaptorResultLogTag, 2, "LMA: force update %d param", sessionId);
        _callback->onVrxParamChanged(sessionId, latest);
      }
    }

    if (!sameStreamRequests(latest.streamRequests, reported.streamRequests)) {
      _callback->sendStreamRequest(sessionId, latest.streamRequests);
    }

    McuRosterReq& request = latest.rosterRequest;
    const McuRosterReq& previous = reported.rosterRequest;
    if (!sameRosterRequest(request, previous)) {
      const bool rangeChanged = request.start != previous.start || request.length != previous.length;
      bool forceChanged = request.forced != previous.forced && !request.forced.empty();
      if (forceChanged) {
        if (_subscriptionChanges % subscriptionResetPeriod == 0) {
          _subscribedPids = request.forced;
        } else {
          // The server keeps forcing what it was told; extend the set rather
          // than let participants drop out between resets.
          request.forced.insert(previous.forced.begin(), previous.forced.end());
          if (request.forced == _subscribedPids) {
            forceChanged = false;
          } else {
            _subscribedPids = request.forced;
          }
        }
        ++_subscriptionChanges;
      }
      const bool subscribeChanged =
          request.subscribed != previous.subscribed || request.sequence != previous.sequence;
      _callback->sendMcuRosterReq(sessionId, request, rangeChanged, forceChanged, subscribeChanged);
    }
    reported = latest;
  }

  mergeResultForCallback();
  KZPLAT::log(adaptorResultLogTag, 2, "LMA: piCount %u -> %u", _lastPiCount, _piCount);
  if (_forceUIReport || (_lastPiCount > 0 && _piCount == 0)) {
    if (_uiResult.delayReport2UI) {
      KZPLAT::log(adaptorResultLogTag, 2, "LMA: delayReport2UI it true, not report result.");
    } else {
      _callback->onLayoutResultChanged(_uiResult);
    }
    _forceUIReport = false;
  }
  _lastPiCount = _piCount;
  KZPLAT::log(adaptorResultLogTag, 2, "LMA: process result finished");
}

void LayoutManagerAdaptor::mergeResultForCallback() {
  clearMerged(_uiResult, _hasRecvContent || _isSendingContent);
  bool delay = false;
  for (const auto& [sessionId, latest] : _latestResults) {
    delay = delay || latest.sdkResult.delayReport2UI;
    _uiResult.reason = latest.sdkResult.reason;
    mergeSession(_uiResult, getSessionType(sessionId), latest.sdkResult);
  }
  orderByCustomLayout(_uiResult.participants, _customLayout);
  _uiResult.delayReport2UI = delay;

  if (_uiResult == _reportedUIResult) return;
  if (isFirstRequestingTile(_reportedUIResult, _uiResult)) {
    if (_waitStreamTimerId == nullptr) {
      _waitStreamTimerId = _workQueue->postTimer("&LayoutManagerAdaptor::waitStreamTimeout", waitStreamTimerDelayMs,
                                                 false, this, &LayoutManagerAdaptor::waitStreamTimeout);
      KZPLAT::log(adaptorResultLogTag, 2, "LMA: start wait stream timer %ld", resultTimerIdText(_waitStreamTimerId));
    }
    return;
  }
  stopWaitStreamTimer();
  if (delay) {
    KZPLAT::log(adaptorResultLogTag, 2,
                "LMA: mergeResultForCallback delayReport2UI is true, not report layout changed event to UI");
  } else {
    KZPLAT::log(adaptorResultLogTag, 2, "LMA: mergeResultForCallback layout result changed");
    _callback->onLayoutResultChanged(_uiResult);
    _forceUIReport = false;
  }
  _reportedUIResult = _uiResult;
}

void LayoutManagerAdaptor::preMergeResultForCallback() {
  bool delay = false;
  for (const auto& [sessionId, latest] : _latestResults) delay = delay || latest.sdkResult.delayReport2UI;
  SDKLayoutResult merged = _reportedUIResult;
  clearMerged(merged, _hasRecvContent || _isSendingContent);
  merged.delayReport2UI = delay;
  // Every session that is not content counts as people here.
  for (const auto& [sessionId, reported] : _reportedResults) {
    mergeSession(merged, getSessionType(sessionId) == 1 ? 1 : 0, reported.sdkResult);
  }
  orderByCustomLayout(merged.participants, _customLayout);
  if (merged == _reportedUIResult || isFirstRequestingTile(_reportedUIResult, merged)) return;
  if (delay) {
    KZPLAT::log(adaptorResultLogTag, 2,
                "LMA: preMergeResultForCallback delayReport2UI is true, not report layout changed event to UI");
    return;
  }
  KZPLAT::log(adaptorResultLogTag, 2, "LMA: preMergeResultForCallback layout result changed");
  _callback->onLayoutResultChanged(merged);
  _reportedUIResult = std::move(merged);
  _forceUIReport = false;
}

void LayoutManagerAdaptor::waitStreamTimeout() {
  KZPLAT::log(adaptorResultLogTag, 2, "LMA: handle wait stream timer %ld", resultTimerIdText(_waitStreamTimerId));
  stopWaitStreamTimer();
  if (_callMode == CallMode_AV_Inactive) {
    KZPLAT::log(adaptorResultLogTag, 2, "LMA: ignore wait stream timeout for AV_INACTIVE mode");
    return;
  }
  if (_callMode == CallMode_DeviceDetection) {
    KZPLAT::log(adaptorResultLogTag, 2, "LMA: ignore wait stream timeout for DEVICE_DETECTION mode");
    return;
  }
  _callback->onLayoutResultChanged(_uiResult);
  _reportedUIResult = _uiResult;
}

}  // namespace KZSERVICE
