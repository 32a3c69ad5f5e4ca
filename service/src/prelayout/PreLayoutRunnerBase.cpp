/*
 * Holds the steps the layout runners share: passing roster windows and subscriptions up to the
 * callback, and turning views and roster keys into custom layout entries. Entries are made either
 * by position, pairing the first view with the first key, or by matching a request list against
 * the keys. Both ways fill each entry through makeEntry, and applyCustomLayout hands the finished
 * list to the layout manager.
 */
#include "service/src/prelayout/PreLayoutRunnerBase.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "service/src/layoutex/LayoutManagerEx.h"

namespace KZSERVICE {

namespace {

struct ResolutionPreset {
  uint32_t width;
  uint32_t height;
};

// Indexed by the view request's resolution.
constexpr ResolutionPreset runnerResolutionPresets[] = {{160, 90},   {320, 180},   {640, 360},
                                                        {1280, 720}, {1920, 1080}, {3840, 2160}};

// The result does not rise with the input: 1 gives 200, 2 gives 100, and any other value, 0 and
// negative ones included, gives 300.
int32_t qualityPreset(int32_t quality) {
  switch (quality) {
    case 1:
      return 200;
    case 2:
      return 100;
    default:
      return 300;
  }
}

// Roster windows are counted in 32 bits on the wire; a runner's figures are
// bounded by the people count, but never wrap on the way there.
int32_t rosterFigure(int64_t value) {
  // A value of 2147483648 becomes 2147483647 here, where a bare cast would make it negative.
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

PreLayoutRunnerBase::PreLayoutRunnerBase(KZPLAT::WorkQueue* workQueue, RosterManager* rosterManager,
                                         LayoutManagerEx* layoutManagerEx, IPreLayoutRunnerCallback* callback)
    : _callback(callback), _layoutManagerEx(layoutManagerEx), _rosterManager(rosterManager), _workQueue(workQueue) {}

void PreLayoutRunnerBase::requestRosterRange(int64_t startIndex, int64_t length) {
  _callback->onRosterRequested(rosterFigure(startIndex), rosterFigure(length));
}

void PreLayoutRunnerBase::requestRosterRangeAndSubscribe(int64_t startIndex, int64_t length,
                                                         const SessionCallUriMap& forced) {
  _callback->onRosterRequested(rosterFigure(startIndex), rosterFigure(length), forced);
}

void PreLayoutRunnerBase::subscribeCallUris(const SessionCallUriMap& forced) { _callback->onRosterSubscribed(forced); }

void PreLayoutRunnerBase::applyCustomLayout(std::vector<CustomLayoutEntry> entries) {
  CustomLayoutInfo info;
  info.customId = 0;
  info.immediate = false;
  info.layoutMode = "1+N";
  // An empty list is passed on like any other; nothing here holds it back.
  info.req = std::move(entries);
  _layoutManagerEx->customLayout(info);
}

// The caller's handle is nulled through the reference, so a second call does nothing and cannot
// cancel a stale id.
void PreLayoutRunnerBase::cancelTimer(KZPLAT::WorkQueue::TimerId& timer) {
  if (timer == nullptr) return;
  _workQueue->cancelTimer(timer);
  timer = nullptr;
}

// Groups the named URIs by session in request order, keeping duplicates. Requests for "a" in
// session 1, an empty URI in session 1 and "b" in session 2 give session 1 the list "a" and
// session 2 the list "b".
void PreLayoutRunnerBase::buildForcedCallUriMap(const std::vector<UICommonReqElement>& reqList,
                                                SessionCallUriMap& map) {
  map.clear();
  for (const UICommonReqElement& req : reqList) {
    if (!req.callUri.empty()) map[req.sid].push_back(req.callUri);
  }
}

void PreLayoutRunnerBase::makeEntry(const UIViewBasicInfo& view, const RosterKey& key, CustomLayoutEntry& entry) {
  entry = CustomLayoutEntry();
  entry.reqFace = view.reqFace;
  entry.ed = view.renderDeviceId;
  entry.q = qualityPreset(view.quality);
  entry.p = 200;
  // Valid indexes are 0 to 5, and 3 gives 1280 by 720. For anything else the size stays as a fresh
  // entry has it. The table size is cast to signed so that the comparison stays signed.
  if (view.resolution >= 0 && view.resolution < static_cast<int32_t>(std::size(runnerResolutionPresets))) {
    entry.w = runnerResolutionPresets[view.resolution].width;
    entry.h = runnerResolutionPresets[view.resolution].height;
  }
  entry.sid = key.sessionId;
  entry.pid = key.pid;
}

void PreLayoutRunnerBase::buildEntriesFromKeys(const std::vector<UIViewBasicInfo>& views,
                                               const std::vector<RosterKey>& keys,
                                               std::vector<CustomLayoutEntry>& entries) {
  entries.clear();
  // The shorter list decides: nine views and four keys give four entries.
  const size_t n = std::min(views.size(), keys.size());
  entries.resize(n);
  for (size_t i = 0; i < n; ++i) makeEntry(views[i], keys[i], entries[i]);
}

// Views that name a call URI choose first and unnamed views share what remains, so an unnamed view
// cannot take a participant whom a later view asks for. With keys "a" and "b" in session 1, an
// unnamed view followed by one naming "a" get "b" and "a".
void PreLayoutRunnerBase::buildEntriesByReqList(const std::vector<UICommonReqElement>& reqList,
                                                const std::vector<RosterKey>& keys,
                                                std::vector<CustomLayoutEntry>& entries) {
  entries.clear();
  if (reqList.empty()) return;
  // Each key is removed from this copy once used, so it fills one view at most.
  std::vector<RosterKey> left = keys;
  // One slot per request up front keeps the entries in request order although two passes fill
  // them.
  entries.resize(reqList.size());

  for (size_t i = 0; i < reqList.size(); ++i) {
    const UICommonReqElement& req = reqList[i];
    if (req.callUri.empty()) continue;
    auto key = std::find_if(left.begin(), left.end(), [&req](const RosterKey& k) {
      return k.callUri == req.callUri && k.sessionId == req.sid;
    });
    if (key == left.end()) continue;
    makeEntry(req.uiSubViewInfo, *key, entries[i]);
    left.erase(key);
  }

  for (size_t i = 0; i < reqList.size(); ++i) {
    const UICommonReqElement& req = reqList[i];
    if (!req.callUri.empty()) continue;
    if (left.empty()) break;
    // Remainders keep the dividend's sign: a view of session -1 takes no key
    // of session 1.
    auto key = std::find_if(left.begin(), left.end(),
                            [&req](const RosterKey& k) { return k.sessionId % 2 == req.sid % 2; });
    // Goes on instead of stopping, since a later view whose session has the other parity may still
    // find a key.
    if (key == left.end()) continue;
    makeEntry(req.uiSubViewInfo, *key, entries[i]);
    left.erase(key);
  }

  // Slots that found no key are recognised by participant id 0 and removed; the others close up
  // without changing order.
  entries.erase(std::remove_if(entries.begin(), entries.end(), [](const CustomLayoutEntry& e) { return e.pid == 0; }),
                entries.end());
}

}  // namespace KZSERVICE
