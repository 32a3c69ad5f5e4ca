// The adaptor's result run: compare each session's newest result with the
// one last reported, tell the conference what changed, merge the sessions
// into the host's result and report it when it changed; the custom-layout
// ordering of that result.

#include <algorithm>
#include <cinttypes>

#include "kzplat/src/Log.h"
#include "service/src/layout/LayoutManagerAdaptor.h"
#include "service/src/layout/LayoutResultMerge.h"
#include "service/src/layout/ReceiveStreams.h"

namespace KZSERVICE {

namespace {

// Works from two copies of the per-session results, the latest and the last reported, and sends
// what differs through the callback. A timer run may first merge the old session results, then
// walks the sessions and overwrites their reported copies, and ends with a full merge into
// _uiResult, which is compared with _reportedUIResult. _forceUIReport links these steps: the walk
// can set it, a merge that reports clears it, and if it is still set at the end the result is sent
// even without a change, unless it is delayed.
const char* const adaptorResultLogTag = "KZSRV";

// Every 11th change of a forced-participant set replaces the remembered set
// instead of extending it.
constexpr uint32_t subscriptionResetPeriod = 11;

// The sequence alone is no change.
bool sameRosterRequest(const McuRosterReq& a, const McuRosterReq& b) {
  return a.start == b.start && a.length == b.length && a.forced == b.forced && a.subscribed == b.subscribed;
}

}  // namespace

// Tiles named by the custom layout move to the front in its order and the rest keep their relative
// order behind them: tiles A, B, C with entries C, A become C, A, B.
void orderByCustomLayout(std::vector<SDKLayoutElement>& elements, const CustomLayoutInfo& layout) {
  if (layout.req.empty()) return;
  std::vector<SDKLayoutElement> ordered;
  ordered.reserve(elements.size());
  std::vector<bool> taken(elements.size(), false);
  for (const CustomLayoutEntry& entry : layout.req) {
    for (size_t i = 0; i < elements.size(); ++i) {
      // Testing taken first keeps the comparison off elements already moved from. There is no
      // break, so tiles sharing sid and pid stay together.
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
  _resultTimer.fired();
  // Has to come before the loop, which overwrites the reported session results this merge reads.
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
    // Results withheld during a delay are stored as reported anyway, so the end of the delay has
    // to force a report rather than rely on a difference.
    if (reported.sdkResult.delayReport2UI && !latest.sdkResult.delayReport2UI) _forceUIReport = true;

    if (!sameReceiveStreams(latest.recvParam, reported.recvParam)) {
      _callback->onVrxParamChanged(sessionId, latest);
    } else if (isContentSession(sessionId)) {
      // While a content stream is still being requested, every run sends the
      // receive parameters again.
      if (hasRequestingStream(latest.recvParam)) {
        KZPLAT::log(adaptorResultLogTag, 2, "LMA: force update %d param", sessionId);
        _callback->onVrxParamChanged(sessionId, latest);
      }
    }

    const bool requestsChanged = !sameStreamRequests(latest.streamRequests, reported.streamRequests);
    if (requestsChanged) _callback->sendStreamRequest(sessionId, latest.streamRequests);
    // After the requests, so the session judges the new requests against
    // what the layout wanted.
    if (requestsChanged || !sameStreamRequests(latest.expectedStreamRequests, reported.expectedStreamRequests)) {
      _callback->updateExpectedRecvStreams(sessionId, latest.expectedStreamRequests);
    }

    // A reference into latest: participants added to the forced set below are also stored as
    // reported at the end of the loop.
    McuRosterReq& request = latest.rosterRequest;
    const McuRosterReq& previous = reported.rosterRequest;
    if (!sameRosterRequest(request, previous)) {
      const bool rangeChanged = request.start != previous.start || request.length != previous.length;
      bool forceChanged = request.forced != previous.forced && !request.forced.empty();
      if (forceChanged) {
        // At counts 0, 11, 22 the new set replaces the remembered one. In between it grows:
        // previous {1, 2} and a request for {3} give {1, 2, 3}, while a request for {1} gives {1,
        // 2} again, which is no force change if that is already remembered.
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

// Ends in one of three ways: nothing when the result is unchanged, a wait when it is a first tile
// without its stream, or a stored result that was reported or, under a delay, withheld.
void LayoutManagerAdaptor::mergeResultForCallback() {
  clearMergedResult(_uiResult, _hasRecvContent || _isSendingContent);
  bool delay = false;
  for (const auto& [sessionId, latest] : _latestResults) {
    delay = delay || latest.sdkResult.delayReport2UI;
    _uiResult.reason = latest.sdkResult.reason;
    mergeSessionResult(_uiResult, getSessionType(sessionId), latest.sdkResult);
  }
  orderByCustomLayout(_uiResult.participants, _customLayout);
  _uiResult.delayReport2UI = delay;

  if (_uiResult == _reportedUIResult) return;
  // _reportedUIResult stays as it is, so a later run with the same tile comes here again; the
  // running timer is not restarted and the wait does not stretch.
  if (isFirstRequestingTile(_reportedUIResult, _uiResult)) {
    _waitStreamTimer.startUnlessRunning(this, &LayoutManagerAdaptor::waitStreamTimeout);
    return;
  }
  _waitStreamTimer.stop();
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

// Merges the session results reported before this run with the current content state, working on a
// copy so that _uiResult is untouched. The delay comes from the latest results, and a delayed
// merge is dropped without being stored.
void LayoutManagerAdaptor::preMergeResultForCallback() {
  bool delay = false;
  for (const auto& [sessionId, latest] : _latestResults) delay = delay || latest.sdkResult.delayReport2UI;
  SDKLayoutResult merged = _reportedUIResult;
  clearMergedResult(merged, _hasRecvContent || _isSendingContent);
  merged.delayReport2UI = delay;
  // Every session that is not content counts as people here.
  for (const auto& [sessionId, reported] : _reportedResults) {
    mergeSessionResult(merged, getSessionType(sessionId) == 1 ? 1 : 0, reported.sdkResult);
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

// Sends the held-back result as last merged. In the two ignored modes nothing is stored, so the
// next merge still compares against the older reported result.
void LayoutManagerAdaptor::waitStreamTimeout() {
  _waitStreamTimer.fired();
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
