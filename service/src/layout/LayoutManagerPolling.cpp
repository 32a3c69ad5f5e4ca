// Chairman-directed polling, roll call and venue check of a session's layout.

#include <cinttypes>
#include <climits>
#include <cstdlib>

#include "kzplat/src/Log.h"
#include "service/src/layout/LayoutCalculatorBase.h"
#include "service/src/layout/LayoutManager.h"

namespace KZSERVICE {

namespace {

// Conference information is stored in the calculation parameters, and from these two timers are
// run. updatePollingMode works out the page size and period but leaves the timer alone;
// updatePollingTimer must follow for them to take effect, and a tick then recalculates the layout.
// Roll call and venue check suppress both shown content and polling. The second timer is a single
// two-second wait during which tiles still requesting their stream are kept out of the SDK result.
const char* const layoutPollingLogTag = "KZSRV";

long timerText(KZPLAT::WorkQueue::TimerId id) { return static_cast<long>(reinterpret_cast<intptr_t>(id)); }

// A decimal integer as strtol reads it, saturated to 64 bits.
int64_t readDecimal(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

namespace {

// Roll call and venue check name one participant the same way.
void takeCalledOn(bool on, uint32_t pid, bool& flag, uint32_t& current, uint32_t& previous) {
  flag = on;
  // previous must be taken before current is overwritten: with 7 current, calling 9 leaves
  // previous 7 and current 9. Switching off clears both.
  previous = on ? current : 0;
  current = on ? pid : 0;
}

}  // namespace

void LayoutManager::updateRollCall(const ConfMgmtInfo& info) {
  takeCalledOn(info.isRollCall, info.rollCallPid, _calcParam._rollCall, _calcParam._rollCallPid,
               _calcParam._lastRollCallPid);
  KZPLAT::log(layoutPollingLogTag, 2, "LM: %d, rollcall(%d, %u, %s)", _sessionId, info.isRollCall ? 1 : 0,
              _calcParam._rollCallPid, info.rollCallUri.c_str());
}

void LayoutManager::updateCheckVenue(const ConfMgmtInfo& info) {
  takeCalledOn(info.isCheckVenue, info.venuePid, _calcParam._checkVenue, _calcParam._checkVenuePid,
               _calcParam._lastCheckVenuePid);
  KZPLAT::log(layoutPollingLogTag, 2, "LM: %d, checkvenue(%d, %u, %s)", _sessionId, info.isCheckVenue ? 1 : 0,
              _calcParam._checkVenuePid, info.venueUri.c_str());
}

void LayoutManager::updatePollingMode(const ConfMgmtInfo& info) {
  LayoutCalcParam& p = _calcParam;
  p._chairmanMode = info.isChairmanMode && !info.chairmanUri.empty();
  p._chairmanPolling = p._chairmanMode && info.chairmanRole == 0;
  p._chairmanUri = info.chairmanUri;
  if (!p._chairmanMode || !p._chairmanPolling) return;

  int64_t a = 0;
  int64_t b = 0;
  const size_t x = info.pollingMode.find('X');
  bool valid = x != std::string::npos;
  if (valid) {
    a = readDecimal(info.pollingMode.substr(0, x));
    b = readDecimal(info.pollingMode.substr(x + 1));
  }
  // The server's text and time are taken apart in 64 bits: a negative
  // factor, a page or a period that does not fit would otherwise wrap into
  // a huge page or reach the timer as a non-positive interval.
  const int64_t time = info.pollingTime;
  // The factors are bounded before they are multiplied, so the product fits in 64 bits. "2X3" with
  // a time of 10 gives a count of 6 and 10000 ms; text without digits reads as 0, and a count of 0
  // stops the polling.
  if (valid && (a < 0 || b < 0 || a > INT32_MAX || b > INT32_MAX || a * b > INT32_MAX || time < 0 ||
                time > INT32_MAX / 1000)) {
    valid = false;
  }
  if (!valid) {
    KZPLAT::log(layoutPollingLogTag, 0, "LM: %d, invalid polling mode: %s", _sessionId, info.pollingMode.c_str());
    a = 0;
    b = 0;
  }
  p._pollingCount = static_cast<uint32_t>(a * b);
  p._pollingInterval = valid ? static_cast<uint32_t>(time * 1000) : 0;
  // For this type the product is replaced by 1; an invalid mode still gives 0 and so no polling.
  if (p._sysType == 5) p._pollingCount = valid ? 1 : 0;
}

// A change is passed on to updatePollingTimer because polling beside shown content depends on the
// screen count. Ignored content, roll call and venue check each hide it.
void LayoutManager::updateContentShowState() {
  LayoutCalcParam& p = _calcParam;
  bool show = p._ignoreContent ? false : (p._contentPipeline || p._hasVideoContent);
  if (p._rollCall || p._checkVenue) show = false;
  if (show == p._contentShow) return;
  p._contentShow = show;
  updatePollingTimer();
}

void LayoutManager::cancelPollingTimer() {
  if (_pollingTimer != nullptr && _workQueue != nullptr) _workQueue->cancelTimer(_pollingTimer);
  _pollingTimer = nullptr;
  _pollingPeriod = 0;
}

void LayoutManager::cancelRollCallTimer() {
  if (_rollCallTimer != nullptr && _workQueue != nullptr) _workQueue->cancelTimer(_rollCallTimer);
  _rollCallTimer = nullptr;
}

void LayoutManager::updatePollingTimer() {
  LayoutCalcParam& p = _calcParam;
  if (p._customLayout || (p._sysType != 13 && p._sysType != 5)) return;
  bool want = p._chairmanMode && p._chairmanPolling && p._pollingCount > 0 && p._pollingInterval > 0;
  if (p._contentShow) want = want && p._screenNum >= 2;
  if (p._rollCall || p._checkVenue) want = false;

  // The timer is started or stopped only when the wanted state flips, and both ways the roster
  // window goes back to start 0.
  if (want != p._pollingMode) {
    p._pollingMode = want;
    if (want) {
      _pollingTimer = KZPLAT_POST_TIMER(*_workQueue, p._pollingInterval, true, this, &LayoutManager::handlePollingTimer);
      _pollingPeriod = static_cast<int32_t>(p._pollingInterval);
      p._rosterStart = 0;
      p._rosterCount = p._pollingCount;
      KZPLAT::log(layoutPollingLogTag, 2, "LM: %d, start polling timer", _sessionId);
    } else {
      cancelPollingTimer();
      p._rosterStart = 0;
      p._rosterCount = 0;
      KZPLAT::log(layoutPollingLogTag, 2, "LM: %d, stop polling timer", _sessionId);
    }
  }
  if (!p._pollingMode) return;
  p._rosterCount = p._pollingCount;
  // An unchanged period must not restart the timer, or frequent updates would keep pushing the
  // next tick away. A timer started above already has the matching period.
  if (static_cast<int64_t>(p._pollingInterval) != _pollingPeriod) {
    const int32_t old = _pollingPeriod;
    if (_pollingTimer != nullptr) _workQueue->cancelTimer(_pollingTimer);
    _pollingTimer = KZPLAT_POST_TIMER(*_workQueue, p._pollingInterval, true, this, &LayoutManager::handlePollingTimer);
    KZPLAT::log(layoutPollingLogTag, 2, "LM: %d, restart polling timer, %d -> %d", _sessionId, old,
                static_cast<int>(p._pollingInterval));
    _pollingPeriod = static_cast<int32_t>(p._pollingInterval);
  }
}

void LayoutManager::handlePollingTimer() {
  KZPLAT::log(layoutPollingLogTag, 2, "LM::handlePollingTimer(), %d", _sessionId);
  if (_calculator == nullptr) return;
  const LayoutCalcParam input = calculationInput(true);
  KZPLAT::log(layoutPollingLogTag, 2, "LM: %d calcparam: { %s }", _sessionId, input.toString().c_str());
  runCalculator(input);
  generateResult(0);
}

// Takes one tile out and marks the result as delayed. A running wait is not restarted, so tiles
// held back later share its two seconds. After the call index names the next tile, and references
// to the removed tile or those behind it are invalid.
void LayoutManager::holdBack(SDKLayoutResult& result, size_t index) {
  if (_rollCallTimer == nullptr) {
    _rollCallTimer = KZPLAT_POST_TIMER(*_workQueue, 2000, false, this, &LayoutManager::handleRollCallTimer);
    KZPLAT::log(layoutPollingLogTag, 2, "LM: Roll call mode start wait stream timer %ld", timerText(_rollCallTimer));
  }
  result.delayReport2UI = true;
  KZPLAT::log(layoutPollingLogTag, 2, "LM: Roll call mode, remove requesting item. pid: %d.",
              static_cast<int>(result.participants[index].pid));
  result.participants.erase(result.participants.begin() + static_cast<std::ptrdiff_t>(index));
}

void LayoutManager::applyRollCall(SDKLayoutResult& result) {
  result.delayReport2UI = false;
  const LayoutCalcParam& p = _calcParam;
  if (p._rollCall) {
    for (size_t i = 0; i < result.participants.size(); ++i) {
      const SDKLayoutElement& e = result.participants[i];
      // Tiles of extra devices are passed over; the first other tile of the called participant
      // decides.
      if (!e.exDeviceId.empty() || e.pid != p._rollCallPid) continue;
      if (e.layoutState == kLayoutStateRequesting) holdBack(result, i);
      break;
    }
  } else if (p._manualPolling && p._sysType == 13) {
    // No step after a removal: with two requesting tiles in front, both are removed at index 0
    // before i moves on.
    for (size_t i = 0; i < result.participants.size();) {
      if (result.participants[i].layoutState == kLayoutStateRequesting) {
        holdBack(result, i);
      } else {
        ++i;
      }
    }
  }
  if (!result.delayReport2UI && _rollCallTimer != nullptr) {
    KZPLAT::log(layoutPollingLogTag, 2, "LM: Roll call mode stop wait stream %ld", timerText(_rollCallTimer));
    cancelRollCallTimer();
  }
}

// The wait is over: the SDK result is rebuilt from the current layout, which brings back tiles
// that were held back, and goes out without a delay. The reason is saved first because
// buildSDKLayoutResult sets it to 0.
void LayoutManager::handleRollCallTimer() {
  KZPLAT::log(layoutPollingLogTag, 2, "LM::handleRollCallTimer(), %d", _sessionId);
  KZPLAT::log(layoutPollingLogTag, 2, "LM: Roll call mode stop wait stream %ld", timerText(_rollCallTimer));
  cancelRollCallTimer();
  const int32_t reason = _result.sdkResult.reason;
  _result.sdkResult = buildSDKLayoutResult(_currentLayout);
  _result.sdkResult.reason = reason;
  _result.sdkResult.delayReport2UI = false;
  reportResult();
}

}  // namespace KZSERVICE
