// The two concrete session layout managers: calculator choice, bandwidth
// shares and the people session's roster request.

#include <algorithm>
#include <cinttypes>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "service/src/layout/LayoutCalculators.h"
#include "service/src/layout/LayoutManager.h"
#include "service/src/layout/ReceiveBandwidth.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

const char* const layoutSessionLogTag = "KZSRV";

}  // namespace

// The pending speaker is synced and the history trimmed before calculationInput builds the
// parameters, so a call put later would miss this run. `content` picks the wording of the timing
// line and has no effect on the calculation. Without a calculator the run logs an error and leaves
// the layout uncalculated.
void LayoutManager::calculateExpectedLayoutFor(bool content) {
  const uint64_t start = KZPLAT::currentTimeMs();
  syncPendingActiveSpeaker();
  trimSpeakerHistory();
  const LayoutCalcParam input = calculationInput(false);
  KZPLAT::log(layoutSessionLogTag, 2, "LM: sessionId:%d calcparam: { %s }", _sessionId, input.toString().c_str());
  if (_calculator != nullptr) {
    runCalculator(input);
  } else {
    KZPLAT::log(layoutSessionLogTag, 0, "LM: uninitialized calculator!");
  }
  const unsigned long long used = KZPLAT::currentTimeMs() - start;
  if (content) {
    KZPLAT::log(layoutSessionLogTag, 2, "LM::calculateExpectedLayout() sessionId:%d used %llums", _sessionId, used);
  } else {
    KZPLAT::log(layoutSessionLogTag, 2, "LM::calculateExpectedLayout(), sessionId:%d, used %llums", _sessionId, used);
  }
}

// ---- People ---------------------------------------------------------------------------

PeopleLayoutManager::PeopleLayoutManager(int32_t sessionId, KZPLAT::WorkQueue* workQueue,
                                         LayoutManagerCallback* callback)
    : LayoutManager(sessionId, 0, workQueue, callback) {
  init();
}

PeopleLayoutManager::~PeopleLayoutManager() { clear(); }

void PeopleLayoutManager::init() {
  // loadSettings comes first because the lines after it build on _calcParam: the history limit is
  // twice _visableNum (9 gives 18), and createCalculator reads the custom flag, the layout mode
  // and the system type.
  _isContent = false;
  _calcParam.loadSettings();
  _calcParam._ignoreContent = false;
  _speakerHistoryLimit = 2 * _calcParam._visableNum;
  createCalculator();
}

// The choice has an order of precedence. A custom layout returns at once, so neither the mode nor
// the system type can override it; otherwise the switch picks by mode and the two tests after it
// may replace that pick.
void PeopleLayoutManager::createCalculator() {
  _calculator.reset();
  LayoutCalcParam& p = _calcParam;
  if (p._customLayout) {
    _calculator = std::make_unique<PeopleCustomLayoutCalculator>(this);
    return;
  }
  switch (p._layoutMode) {
    case 2:
      _calculator = std::make_unique<LayoutCalculatorForMulti720P>(this);
      break;
    case 3:
    case 4:
    case 6:
      _calculator = std::make_unique<LayoutCalculatorSymmetrical>(this);
      break;
    default:
      _calculator = std::make_unique<LayoutCalculatorNonSymmetrical>(this);
      break;
  }
  // System type 13 gets the room calculator whatever the mode was, and mode 4 is written back to
  // _calcParam, so later readers of the mode see 4 and not the configured value.
  if (p._sysType == 13) {
    _calculator = std::make_unique<LayoutCalculatorRoom>(this);
    p._layoutMode = 4;
  }
  // Mode 2 on system type 10 ends with the symmetrical calculator in place of the one built in the
  // switch, while _layoutMode stays 2.
  if (p._layoutMode == 2 && p._sysType == 10) _calculator = std::make_unique<LayoutCalculatorSymmetrical>(this);
}

void PeopleLayoutManager::calculateExpectedLayout() { calculateExpectedLayoutFor(false); }

std::vector<LayoutElement> PeopleLayoutManager::allocateBandwidth(std::vector<LayoutElement> tiles) {
  // The system type is read from the settings on each call, not from _calcParam; 13 selects the
  // plan that shares the rest by tile height.
  const bool weighted = SDKSettingsManager::getInstance().settings().get<int>(SettingsKey::KEY_SYS_TYPE) == 13;
  return allocateTileBandwidth(std::move(tiles), _calcParam._recvBandwidth, *this, peopleBandwidthPlan(weighted), "LM");
}

McuRosterReq PeopleLayoutManager::buildRosterRequest() {
  McuRosterReq request;
  const LayoutCalcParam& p = _calcParam;
  const std::string model =
      SDKSettingsManager::getInstance().settings().getString(SettingsKey::AndroidRoomSystemProductLine);
  // The first-character test keeps an empty constant from matching a device whose product line
  // setting is empty too.
  const bool exempt = kRosterRequestExemptModel[0] != '\0' && model == kRosterRequestExemptModel;
  if (!exempt && p._customLayout) {
    for (const CustomLayoutEntry& entry : p._customLayoutInfo.req) {
      // Custom layout entries are forced only while their participant is missing from
      // _participants. The three pids below are added without that check, with 0 standing for
      // none.
      if (_participants.count(entry.pid) == 0) request.forced.insert(entry.pid);
    }
  }
  if (p._forceTargetPid != 0) request.forced.insert(p._forceTargetPid);
  if (p._rollCall && p._rollCallPid != 0) request.forced.insert(p._rollCallPid);
  if (p._checkVenue && p._checkVenuePid != 0) request.forced.insert(p._checkVenuePid);
  request.start = static_cast<int32_t>(p._rosterStart);
  // The page is capped at the number of participants: 3 participants and a roster count of 50 ask
  // for 3.
  request.length = static_cast<int32_t>(std::min(p._participantNum, p._rosterCount));
  request.subscribed = p._subscribed;
  request.sequence = static_cast<int32_t>(p._subscribeSeq);
  return request;
}

// ---- Content --------------------------------------------------------------------------

ContentLayoutManager::ContentLayoutManager(int32_t sessionId, KZPLAT::WorkQueue* workQueue,
                                           LayoutManagerCallback* callback)
    : LayoutManager(sessionId, 1, workQueue, callback) {
  init();
}

ContentLayoutManager::~ContentLayoutManager() { clear(); }

void ContentLayoutManager::init() {
  _isContent = true;
  _calcParam.loadSettings();
  // Set after loadSettings so that a loaded value cannot survive: a content session shows one tile
  // and keeps a speaker history of one.
  _calcParam._visableNum = 1;
  _calcParam._ignoreContent = false;
  _speakerHistoryLimit = 1;
  createCalculator();
}

// Layout mode and system type play no part for content; the custom flag alone decides.
void ContentLayoutManager::createCalculator() {
  _calculator.reset();
  if (_calcParam._customLayout) {
    _calculator = std::make_unique<ContentCustomLayoutCalculator>(this);
  } else {
    _calculator = std::make_unique<LayoutCalculatorContent>(this);
  }
}

void ContentLayoutManager::calculateExpectedLayout() { calculateExpectedLayoutFor(true); }

std::vector<LayoutElement> ContentLayoutManager::allocateBandwidth(std::vector<LayoutElement> tiles) {
  // The content plan is not weighted, so what is left after the steps goes out in equal shares.
  return allocateTileBandwidth(std::move(tiles), _calcParam._recvBandwidth, *this, contentBandwidthPlan(), "LM");
}

}  // namespace KZSERVICE
