/*
 * Maps a page number to a stretch of the people roster, makes sure a window covering it has been
 * requested, and lays the page out from the keys held. Small rosters and early pages use a window
 * starting at 0; later pages use one that starts at the page itself and serves following pages
 * until they run past its end. The window last requested is remembered, because runInPaging()
 * needs its start to turn a roster position into an index among the keys. Roster changes lay out
 * the stored request again.
 */
#include "service/src/prelayout/PreLayoutRunnerPaging.h"

#include <algorithm>
#include <cinttypes>
#include <utility>
#include <vector>

#include "kzplat/src/Log.h"
#include "service/src/prelayout/RosterManager.h"

namespace KZSERVICE {

namespace {

const char* const pagingRunnerLogTag = "KZSRV";

}  // namespace

int64_t PreLayoutRunnerPaging::pageStart(const UILayoutReq& req) {
  if (req.pageIndex <= 1) return 0;
  // With 9 views per page, page 2 starts at 8 and page 3 at 17. The cast comes before the
  // multiplication so that the product is formed in 64 bits.
  return (static_cast<int64_t>(req.pageIndex) - 1) * req.maxViewCountPerPage - 1;
}

void PreLayoutRunnerPaging::requestWindow(uint32_t start, uint32_t length) {
  requestRosterRange(start, length);
  _rangeStart = start;
  _rangeLength = length;
}

void PreLayoutRunnerPaging::requestLayout(const UILayoutReq& req) {
  const bool hasViews = !req.commonReq.reqList.empty();
  const bool pageValid = req.layoutMode == 0 && req.pageIndex >= 1 && req.maxViewCountPerPage >= 1;
  if (pageValid && !hasViews) {
    KZPLAT::log(pagingRunnerLogTag, 0, "PreLayoutManager: requestLayout parameter error.");
  }
  if (!pageValid || !hasViews) {
    KZPLAT::log(pagingRunnerLogTag, 0, "PreLayoutManager: PreLayoutRunnerPaging requestLayout parameter error.");
    return;
  }
  _req = req;

  const std::vector<std::string>& orderList = _req.commonReq.callUriOrderListByConfMgmt;
  if (!orderList.empty()) {
    const SessionCallUriMap ordered{{0, orderList}};
    if (!_rosterManager->checkRosterExist(ordered)) {
      KZPLAT::log(pagingRunnerLogTag, 2, "PreLayoutManager: calluri order list not exist in roster, subscribe it.");
      subscribeCallUris(ordered);
    }
  }

  int64_t views = static_cast<int64_t>(_req.commonReq.reqList.size());
  const int64_t start = pageStart(_req);
  const int64_t people = _rosterManager->getPeopleCount();
  // A start equal to the people count passes here and ends as an empty page in runInPaging(). The
  // request is already stored, so a later roster change tries the same page again.
  if (start > people) {
    KZPLAT::log(pagingRunnerLogTag, 0,
                "PreLayoutManager: startIndex > totalPeopleCount, startIndex=%" PRId64 ", totalPeopleCount=%d", start,
                static_cast<int>(people));
    return;
  }
  // From here on 0 <= start <= people, which fits 32 bits.
  if (people <= kMaxRosterWindow) {
    // The whole roster fits one window. The layout runs at once with the keys already held, and
    // the roster change repeats it if a window had to be requested.
    if (!_rosterManager->checkRosterRangeExist(0, static_cast<uint32_t>(people))) {
      requestWindow(0, static_cast<uint32_t>(people));
    }
    runInPaging();
    return;
  }
  // Pages that end within the first 128 entries share the window at 0, so moving between them
  // needs no new request once it is held.
  if (start + views <= kMaxRosterWindow) {
    if (!_rosterManager->checkRosterRangeExist(0, kMaxRosterWindow)) requestWindow(0, kMaxRosterWindow);
    runInPaging();
    return;
  }
  // The last page may hold fewer people than views; without this cut its end would lie past every
  // window and be requested again each time.
  if (start + views > people) views = people - start;
  const int64_t windowEnd = static_cast<int64_t>(_rangeStart) + _rangeLength;
  // With 300 people and 9 views, page 16 starts at 134 and ends at 143, past a window of 0 to 128,
  // so 134 to 262 is requested. Page 17, from 143 to 152, then needs no request.
  if (start < _rangeStart || start + views > windowEnd) {
    // The page is laid out when the window arrives.
    requestWindow(static_cast<uint32_t>(start),
                  static_cast<uint32_t>(std::min<int64_t>(people - start, kMaxRosterWindow)));
    return;
  }
  runInPaging();
}

void PreLayoutRunnerPaging::onRosterUpdated() { runInPaging(); }

void PreLayoutRunnerPaging::runInPaging() {
  std::vector<RosterKey> keys;
  _rosterManager->getSortedRosterKeys(SessionCallUriMap(), keys);
  // Page positions count people, so content keys must go before any index is taken.
  keys.erase(std::remove_if(keys.begin(), keys.end(), [](const RosterKey& k) { return k.sessionType == 1; }),
             keys.end());

  const std::vector<std::string>& orderList = _req.commonReq.callUriOrderListByConfMgmt;
  if (!orderList.empty()) {
    std::vector<RosterKey> pinned;
    for (const std::string& uri : orderList) {
      // The partition moves the matching keys to the tail and keeps both groups in order. The tail
      // is then cut off, so a URI listed twice finds nothing the second time.
      auto moved = std::stable_partition(keys.begin(), keys.end(), [&uri](const RosterKey& k) { return k.callUri != uri; });
      pinned.insert(pinned.end(), std::make_move_iterator(moved), std::make_move_iterator(keys.end()));
      keys.erase(moved, keys.end());
    }
    if (!pinned.empty()) keys.insert(keys.begin(), std::make_move_iterator(pinned.begin()), std::make_move_iterator(pinned.end()));
  }

  // The keys cover the requested window.
  int64_t start = pageStart(_req);
  // Turns the roster position into an index among the window's keys: start 143 in a window from
  // 134 gives 9.
  if (start >= _rangeStart) start -= _rangeStart;
  const int64_t count = static_cast<int64_t>(keys.size());
  const int64_t views = static_cast<int64_t>(_req.commonReq.reqList.size());
  std::vector<RosterKey> page;
  if (start >= 0 && start < count) {
    // The end is clamped to the keys held, so a partly arrived window yields a shorter page.
    page.assign(keys.begin() + start, keys.begin() + std::min(count, start + views));
  }
  // Returning here leaves the previous layout in place instead of applying an empty one.
  if (page.empty()) {
    KZPLAT::log(pagingRunnerLogTag, 0, "PreLayoutManager: runInPaging error, roster is not enough for paging.");
    return;
  }
  std::vector<CustomLayoutEntry> entries;
  buildEntriesByReqList(_req.commonReq.reqList, page, entries);
  applyCustomLayout(std::move(entries));
}

}  // namespace KZSERVICE
