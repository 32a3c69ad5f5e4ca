/*
 * Fills a single page of views from the sorted roster and hands the result to the custom layout. A
 * request picks the mode, is stored, and then has its pinned and listed call URIs looked up in the
 * roster, with missing ones subscribed. A roster change repeats the layout from the stored request
 * and mode, which is how views get filled whose participants were not there at first. Both layout
 * paths read a fresh set of keys on each run, so nothing about earlier placements is kept.
 */
#include "service/src/prelayout/PreLayoutRunnerNormal.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "kzplat/src/Log.h"
#include "service/src/prelayout/RosterManager.h"

namespace KZSERVICE {

namespace {

const char* const normalRunnerLogTag = "KZSRV";

// Moves the first key that matches out of keys into *taken; false when none does.
template <class Match>
bool takeFirstKey(std::vector<RosterKey>& keys, Match match, RosterKey* taken) {
  auto it = std::find_if(keys.begin(), keys.end(), match);
  if (it == keys.end()) return false;
  *taken = std::move(*it);
  // Erasing keeps the remaining keys in their sorted order, which the later passes rely on, and a
  // key once taken cannot fill a second view.
  keys.erase(it);
  return true;
}

}  // namespace

void PreLayoutRunnerNormal::requestLayout(const UILayoutReq& req) {
  if (req.layoutMode != 0 || req.pageIndex != 0) {
    // With no mode set, onRosterUpdated() lays nothing out until a valid request arrives; _req
    // still holds the last accepted one.
    _mode = kModeNone;
    KZPLAT::log(normalRunnerLogTag, 0, "PreLayoutManager: PreLayoutRunnerNormal requestLayout parameter error.");
    return;
  }
  // Mode and request are stored before the early return below, because the roster change that ends
  // the wait runs from these two fields.
  _mode = req.commonReq.callUriOrderListByConfMgmt.empty() ? kModeAuto : kModeOrderList;
  _req = req;

  SessionCallUriMap forced;
  buildForcedCallUriMap(_req.commonReq.reqList, forced);
  if (!forced.empty() && !_rosterManager->checkRosterExist(forced)) {
    // The views are filled when the subscribed participants arrive.
    KZPLAT::log(normalRunnerLogTag, 2, "PreLayoutManager: UI force calluri list not exist in roster, subscribe it.");
    subscribeCallUris(forced);
    return;
  }

  SessionCallUriMap ordered = forced;
  const std::vector<std::string>& orderList = _req.commonReq.callUriOrderListByConfMgmt;
  if (!orderList.empty()) {
    // The order list names no sessions, so its call URIs are looked up under session 0, after the
    // URIs already pinned there.
    std::vector<std::string>& uris = ordered[0];
    uris.insert(uris.end(), orderList.begin(), orderList.end());
  }
  if (!_rosterManager->checkRosterExist(ordered)) {
    KZPLAT::log(normalRunnerLogTag, 2, "PreLayoutManager: calluri order list not exist in roster, subscribe it.");
    // Unlike a missing pinned URI, a missing listed one does not hold up the layout: it runs now
    // and again on the roster change.
    subscribeCallUris(ordered);
  }

  const int64_t views = static_cast<int64_t>(_req.commonReq.reqList.size());
  if (views > static_cast<int64_t>(_rosterManager->getRosterCount())) {
    // The window is capped by the people count: 9 views with 4 roster entries and 6 people ask for
    // 0 to 6.
    requestRosterRange(0, std::min<int64_t>(views, _rosterManager->getPeopleCount()));
  }

  if (_mode == kModeAuto) {
    runInAuto();
  } else {
    runInOrderList();
  }
}

void PreLayoutRunnerNormal::onRosterUpdated() {
  if (_mode == kModeAuto) {
    runInAuto();
  } else if (_mode == kModeOrderList) {
    runInOrderList();
  }
}

void PreLayoutRunnerNormal::runInAuto() {
  KZPLAT::log(normalRunnerLogTag, 2, "PreLayoutManager: PreLayoutRunnerNormal runInAuto.");
  SessionCallUriMap forced;
  buildForcedCallUriMap(_req.commonReq.reqList, forced);
  std::vector<RosterKey> keys;
  _rosterManager->getSortedRosterKeys(forced, keys);
  std::vector<CustomLayoutEntry> entries;
  buildEntriesByReqList(_req.commonReq.reqList, keys, entries);
  applyCustomLayout(std::move(entries));
}

void PreLayoutRunnerNormal::runInOrderList() {
  KZPLAT::log(normalRunnerLogTag, 2, "PreLayoutManager: PreLayoutRunnerNormal runInOrderList.");
  const std::vector<UICommonReqElement>& views = _req.commonReq.reqList;
  SessionCallUriMap forced;
  buildForcedCallUriMap(views, forced);
  std::vector<RosterKey> keys;
  _rosterManager->getSortedRosterKeys(forced, keys);

  // There is one entry per view, at the view's own index, so both passes below can fill entries
  // out of order.
  std::vector<CustomLayoutEntry> entries(views.size());
  RosterKey key;
  for (size_t i = 0; i < views.size(); ++i) {
    const std::string& uri = views[i].callUri;
    if (uri.empty()) continue;
    // The view's own session is not asked for here.
    if (takeFirstKey(keys, [&uri](const RosterKey& k) { return k.callUri == uri; }, &key)) {
      makeEntry(views[i].uiSubViewInfo, key, entries[i]);
    }
  }

  std::vector<RosterKey> ordered;
  std::vector<RosterKey> speakers;
  std::vector<RosterKey> others;
  // Sorts the keys left by the pinned views into the order free views take them. With content C,
  // latest speaker S, people P and Q, and Q on the order list, ordered becomes C, S, Q and others
  // keeps P; two free views then show C and S.
  for (RosterKey& k : keys) {
    if (k.sessionType == 1) {
      ordered.push_back(std::move(k));
    } else if (_rosterManager->isLatestActiveSpeaker(k)) {
      speakers.push_back(std::move(k));
    } else {
      others.push_back(std::move(k));
    }
  }
  ordered.insert(ordered.end(), std::make_move_iterator(speakers.begin()), std::make_move_iterator(speakers.end()));
  // A listed participant already taken as the speaker is no longer in others, so it is not placed
  // twice.
  for (const std::string& uri : _req.commonReq.callUriOrderListByConfMgmt) {
    if (takeFirstKey(
            others, [&uri](const RosterKey& k) { return k.callUri == uri && k.sessionType == 0; }, &key)) {
      ordered.push_back(std::move(key));
    }
  }

  size_t nextOrdered = 0;
  size_t nextOther = 0;
  for (size_t i = 0; i < views.size(); ++i) {
    // A pinned view whose URI was not found is skipped too: it stays empty instead of taking
    // another participant.
    if (!views[i].callUri.empty()) continue;
    if (nextOrdered < ordered.size()) {
      makeEntry(views[i].uiSubViewInfo, ordered[nextOrdered++], entries[i]);
    } else if (nextOther < others.size()) {
      makeEntry(views[i].uiSubViewInfo, others[nextOther++], entries[i]);
    }
  }
  // Views left without a participant are sent as they are.
  applyCustomLayout(std::move(entries));
}

}  // namespace KZSERVICE
