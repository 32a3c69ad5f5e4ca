/*
 * Rotates participants through the polled views and sends each step as one custom layout together
 * with the fixed views. In automatic polling over the roster, a tick only moves the window and
 * requests it, and the layout follows when the roster change comes back. Polling over call URI
 * lists needs no window, so the list and manual timers lay out directly. The position of the cycle
 * lives in the runner, apart from the request, which lets refresh() repeat the current step
 * without advancing it and lets a paused automatic cycle resume where it was.
 */
#include "service/src/prelayout/PreLayoutRunnerPolling.h"

#include <utility>
#include <vector>

#include "kzplat/src/Log.h"
#include "service/src/prelayout/RosterManager.h"

namespace KZSERVICE {

namespace {

const char* const pollingRunnerLogTag = "KZSRV";

// The values of pollingCommand in an automatic polling request; manual polling does not read it.
enum PollingCommand : int32_t { kPollingStart = 0, kPollingStop = 1, kPollingPause = 2, kPollingResume = 3 };

// The polled entries first, then the fixed views.
std::vector<CustomLayoutEntry> pollingEntries(std::vector<CustomLayoutEntry> polled,
                                              const std::vector<CustomLayoutEntry>& fixed) {
  polled.insert(polled.end(), fixed.begin(), fixed.end());
  return polled;
}

}  // namespace

// ---- Automatic polling --------------------------------------------------------------------

PreLayoutRunnerAutoPolling::~PreLayoutRunnerAutoPolling() {
  cancelTimer(_allTimer);
  cancelTimer(_listTimer);
  // Cancelling comes first so that no new tick is queued; a task still waiting for this runner
  // would otherwise run on a destroyed object.
  _workQueue->removeTasksOf(this);
}

void PreLayoutRunnerAutoPolling::requestLayout(const UILayoutReq& req) {
  if (req.layoutMode != 1) {
    KZPLAT::log(pollingRunnerLogTag, 0, "PreLayoutManager: requestLayout parameter error, autoPolling mode error.");
    return;
  }
  // The interval is later cast to unsigned for the timer, so zero and negative values must stop
  // here. A refused request leaves the current polling and its stored request untouched.
  if (req.autoPolling.pollingInterval <= 0 || req.autoPolling.reqList.empty()) {
    KZPLAT::log(pollingRunnerLogTag, 0,
                "PreLayoutManager: requestLayout parameter error, autoPolling parameter error.");
    return;
  }
  _req = req;
  // One kind polls at a time: the other kind's timer would otherwise go on
  // asking for windows or laying out its list between this kind's steps.
  if (_req.autoPolling.pollingCallUriList.empty()) {
    cancelTimer(_listTimer);
    _pollingKind = kPollingAll;
    runInAll();
  } else {
    cancelTimer(_allTimer);
    _pollingKind = kPollingList;
    runInList();
  }
}

void PreLayoutRunnerAutoPolling::stop() {
  cancelTimer(_allTimer);
  cancelTimer(_listTimer);
  // With no kind set, later roster changes and refreshes lay nothing out.
  _pollingKind = kPollingNone;
}

void PreLayoutRunnerAutoPolling::onRosterUpdated() {
  if (_pollingKind != kPollingAll) return;
  // Nothing is laid out until the whole current window is held, so the previous step stays on
  // screen while the next one is on its way.
  if (_rosterManager->checkRosterRangeExist(_allStartIndex, _allStartIndex + _allLength)) runAllLayout();
}

void PreLayoutRunnerAutoPolling::refresh() {
  if (_pollingKind == kPollingAll) {
    onRosterUpdated();
  } else if (_pollingKind == kPollingList && _listCount > 0 && _listPosition >= _listCount) {
    // runListLayout has moved past the window it showed.
    layListWindow(_listPosition - _listCount, _listCount);
  }
}

void PreLayoutRunnerAutoPolling::runInAll() {
  const uint32_t period = static_cast<uint32_t>(_req.autoPolling.pollingInterval);
  switch (_req.autoPolling.pollingCommand) {
    case kPollingStart: {
      // The timer is armed before the first window is handled, so the first tick moves on to the
      // second window.
      startTimer(_allTimer, "&PreLayoutRunnerAutoPolling::handleInAllTimer", period, this,
                 &PreLayoutRunnerAutoPolling::handleInAllTimer);
      SessionCallUriMap forced;
      buildForcedCallUriMap(_req.commonReq.reqList, forced);
      _allStartIndex = 0;
      _allLength = polledViewCount();
      // A window the roster lacks (or pinned views to subscribe) is asked
      // for, and the layout follows with the roster change; a window the
      // roster holds is laid out at once.
      if (!_rosterManager->checkRosterRangeExist(0, _allLength) || !forced.empty()) {
        requestRosterRangeAndSubscribe(0, _allLength, forced);
      } else {
        runAllLayout();
      }
      break;
    }
    case kPollingStop:
      cancelTimer(_allTimer);
      _allStartIndex = 0;
      _allLength = 0;
      // Besides resetting its own figures, stopping asks for an empty window; stopping the list
      // kind makes no roster request.
      requestRosterRange(0, 0);
      break;
    case kPollingPause:
      // The window's start and length are kept, so polling can go on from here.
      cancelTimer(_allTimer);
      break;
    case kPollingResume:
      // Nothing is laid out at once: the next window is requested one period later, when the timer
      // first fires.
      startTimer(_allTimer, "&PreLayoutRunnerAutoPolling::handleInAllTimer", period, this,
                 &PreLayoutRunnerAutoPolling::handleInAllTimer);
      break;
    default:
      break;
  }
}

void PreLayoutRunnerAutoPolling::handleInAllTimer() {
  const int64_t people = _rosterManager->getPeopleCount();
  const int64_t start = static_cast<int64_t>(_allStartIndex) + _allLength;
  // With 10 people and 4 polled views the windows are 0 to 4, 4 to 8 and 8 to 10; the next start
  // of 10 wraps to 0. The length is set anew there because the last window had been cut to 2.
  if (start >= people) {
    _allStartIndex = 0;
    _allLength = polledViewCount();
  } else {
    _allStartIndex = static_cast<uint32_t>(start);
    if (start + _allLength > people) _allLength = static_cast<uint32_t>(people - start);
  }
  // The layout follows with the roster change.
  requestRosterRange(_allStartIndex, _allLength);
}

void PreLayoutRunnerAutoPolling::runAllLayout() {
  SessionCallUriMap forced;
  buildForcedCallUriMap(_req.commonReq.reqList, forced);
  std::vector<RosterKey> window;
  std::vector<RosterKey> others;
  // The keys come back in two groups: those of the window fill the polled views in order, the
  // others serve the fixed views.
  _rosterManager->getSortedRosterKeys(_allStartIndex, _allLength, forced, window, others);
  std::vector<CustomLayoutEntry> polled;
  std::vector<CustomLayoutEntry> fixed;
  buildEntriesFromKeys(_req.autoPolling.reqList, window, polled);
  buildEntriesByReqList(_req.commonReq.reqList, others, fixed);
  applyCustomLayout(pollingEntries(std::move(polled), fixed));
}

void PreLayoutRunnerAutoPolling::runInList() {
  const uint32_t period = static_cast<uint32_t>(_req.autoPolling.pollingInterval);
  switch (_req.autoPolling.pollingCommand) {
    case kPollingStart: {
      startTimer(_listTimer, "&PreLayoutRunnerAutoPolling::handleInListTimer", period, this,
                 &PreLayoutRunnerAutoPolling::handleInListTimer);
      SessionCallUriMap forced;
      buildForcedCallUriMap(_req.commonReq.reqList, forced);
      const std::vector<std::string>& list = _req.autoPolling.pollingCallUriList;
      // The polled call URIs carry no session, so they join those pinned in session 0; the index
      // creates that entry when no view is pinned there.
      std::vector<std::string>& uris = forced[0];
      uris.insert(uris.end(), list.begin(), list.end());
      subscribeCallUris(forced);
      _listPosition = 0;
      _listCount = polledViewCount();
      // The first step is laid out without waiting for the subscription, from whatever the roster
      // holds; refresh() can fill it in later.
      runListLayout();
      break;
    }
    case kPollingStop:
      cancelTimer(_listTimer);
      // A count of 0 also keeps refresh() from laying out a list window after the stop.
      _listPosition = 0;
      _listCount = 0;
      break;
    case kPollingPause:
      // Position and count stay, so refresh() still repeats the step on show while paused.
      cancelTimer(_listTimer);
      break;
    case kPollingResume:
      // The position already points past the window last shown, so the first tick after resuming
      // shows the next one.
      startTimer(_listTimer, "&PreLayoutRunnerAutoPolling::handleInListTimer", period, this,
                 &PreLayoutRunnerAutoPolling::handleInListTimer);
      break;
    default:
      break;
  }
}

void PreLayoutRunnerAutoPolling::handleInListTimer() { runListLayout(); }

void PreLayoutRunnerAutoPolling::runListLayout() {
  const std::vector<std::string>& list = _req.autoPolling.pollingCallUriList;
  const uint64_t n = list.size();
  if (_listPosition >= n) {
    // A new cycle shows as many call URIs as there are polled views again,
    // as the roster window does.
    _listPosition = 0;
    _listCount = polledViewCount();
  }
  // The last window of a cycle may be shorter: 5 call URIs in 2 views give 0 to 2, 2 to 4 and 4 to
  // 5. The sum is taken in 64 bits so that it cannot wrap.
  if (static_cast<uint64_t>(_listPosition) + _listCount > n) _listCount = static_cast<uint32_t>(n - _listPosition);
  layListWindow(_listPosition, _listCount);
  // The position moves only after the layout, and refresh() depends on that: it subtracts the
  // count to find the window on show.
  _listPosition += _listCount;
}

void PreLayoutRunnerAutoPolling::layListWindow(uint32_t position, uint32_t count) {
  const std::vector<std::string>& list = _req.autoPolling.pollingCallUriList;
  // A pause or resume request replaces the list but keeps the position, so a refresh may ask for a
  // window that a shorter list no longer has.
  if (static_cast<uint64_t>(position) + count > list.size()) return;
  const std::vector<std::string> window(list.begin() + position, list.begin() + position + count);

  SessionCallUriMap forced;
  buildForcedCallUriMap(_req.commonReq.reqList, forced);
  std::vector<RosterKey> listed;
  std::vector<RosterKey> others;
  // The keys of the listed call URIs are separated from the rest, so the fixed views are filled
  // only from the others.
  _rosterManager->getSortedRosterKeys(window, forced, listed, others);
  std::vector<CustomLayoutEntry> polled;
  std::vector<CustomLayoutEntry> fixed;
  buildEntriesFromKeys(_req.autoPolling.reqList, listed, polled);
  buildEntriesByReqList(_req.commonReq.reqList, others, fixed);
  applyCustomLayout(pollingEntries(std::move(polled), fixed));
}

// ---- Manual polling -------------------------------------------------------------------------

PreLayoutRunnerManualPolling::~PreLayoutRunnerManualPolling() {
  cancelTimer(_timer);
  // As in automatic polling, waiting tasks must go before the object does.
  _workQueue->removeTasksOf(this);
}

void PreLayoutRunnerManualPolling::requestLayout(const UILayoutReq& req) {
  const std::vector<UIManualPollingElement>& entries = req.manualPolling.reqList;
  bool valid = req.layoutMode == 2 && !entries.empty();
  // An empty list must be refused, because runLayout() divides by each list's size to find the
  // current call URI.
  for (const UIManualPollingElement& entry : entries) valid = valid && !entry.pollingCallUriList.empty();
  // The queue accepts only positive timer periods.
  valid = valid && entries.front().pollingInterval > 0;
  if (!valid) {
    KZPLAT::log(pollingRunnerLogTag, 0, "PreLayoutManager: PreLayoutRunnerManualPolling requestLayout parameter error.");
    return;
  }
  _req = req;
  SessionCallUriMap forced;
  buildForcedCallUriMap(_req.commonReq.reqList, forced);
  std::vector<std::string>& uris = forced[0];
  // The URIs of every step are subscribed up front, so a tick only has to look up keys and makes
  // no request of its own.
  for (const UIManualPollingElement& entry : _req.manualPolling.reqList) {
    uris.insert(uris.end(), entry.pollingCallUriList.begin(), entry.pollingCallUriList.end());
  }
  subscribeCallUris(forced);
  // One timer steps all the lists, and its period is the first entry's; the intervals of the other
  // entries are not read.
  startTimer(_timer, "&PreLayoutRunnerManualPolling::handleManualPollingTimer",
             static_cast<uint32_t>(_req.manualPolling.reqList.front().pollingInterval), this,
             &PreLayoutRunnerManualPolling::handleManualPollingTimer);
  runLayout();
}

void PreLayoutRunnerManualPolling::stop() {
  cancelTimer(_timer);
  _tickCount = 0;
}

void PreLayoutRunnerManualPolling::refresh() {
  // The timer tells whether polling is on, so nothing is laid out before the first accepted
  // request or after stop().
  if (_timer != nullptr) runLayout();
}

void PreLayoutRunnerManualPolling::handleManualPollingTimer() {
  // A tick lays out before it counts: the request and the first tick both
  // show the lists' first call URIs.
  runLayout();
  ++_tickCount;
}

void PreLayoutRunnerManualPolling::runLayout() {
  std::vector<std::string> current;
  current.reserve(_req.manualPolling.reqList.size());
  for (const UIManualPollingElement& entry : _req.manualPolling.reqList) {
    // Each list wraps at its own length: at count 4 a list of two is back at index 0 while a list
    // of three is at index 1.
    current.push_back(entry.pollingCallUriList[_tickCount % entry.pollingCallUriList.size()]);
  }
  SessionCallUriMap forced;
  buildForcedCallUriMap(_req.commonReq.reqList, forced);
  std::vector<RosterKey> listed;
  std::vector<RosterKey> others;
  _rosterManager->getSortedRosterKeys(current, forced, listed, others);
  std::vector<CustomLayoutEntry> polled;
  std::vector<CustomLayoutEntry> fixed;
  // The polled views' requests are the automatic-polling part's.
  buildEntriesFromKeys(_req.autoPolling.reqList, listed, polled);
  buildEntriesByReqList(_req.commonReq.reqList, others, fixed);
  applyCustomLayout(pollingEntries(std::move(polled), fixed));
}

}  // namespace KZSERVICE
