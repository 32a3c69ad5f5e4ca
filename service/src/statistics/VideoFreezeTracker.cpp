/*
 * Turns layout changes and frame times into per-participant totals of shown, waiting and frozen
 * time. Each layout update shifts the current state into the previous one, writes the new states
 * and then compares the two to open or close intervals. Frame checks add frozen time only while a
 * participant is shown. The totals leave in two ways: as the largest increase since the last
 * request, or as a complete list that first closes what is still open.
 */
#include "service/src/statistics/VideoFreezeTracker.h"

#include <algorithm>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "service/src/statistics/CDRBuilder.h"

namespace KZSERVICE {

namespace {

constexpr const char* videoFreezeLogTag = "KZSRV";
// The participant id is the CSRC without its stream bits.
constexpr uint32_t videoFreezeStreamBits = 0x3Fu;
// A last-frame time older than this, unchanged between two checks, is a
// frozen picture.
constexpr uint64_t videoFreezeThresholdMs = 2000;

}  // namespace

// accountIntervals must follow once the new states are written. A second reset before it would
// lose the previous state, and with it the end of an open interval.
void VideoFreezeTracker::resetStates() {
  for (auto& item : _entries) {
    item.second.previousState = item.second.state;
    item.second.state = kLayoutStateIdle;
  }
}

// Time is added only when a state is left. A participant requesting from 1000 to 1800 gains 800 ms
// of layout freeze at 1800; updates in between that repeat the state change neither the start nor
// the total.
void VideoFreezeTracker::accountIntervals(uint64_t now) {
  for (auto& item : _entries) {
    Entry& e = item.second;
    const bool wasRequesting = e.previousState == kLayoutStateRequesting;
    const bool isRequesting = e.state == kLayoutStateRequesting;
    const bool wasReceived = e.previousState == kLayoutStateReceived;
    const bool isReceived = e.state == kLayoutStateReceived;
    if (isRequesting && !wasRequesting) e.requestingSince = now;
    if (wasRequesting && !isRequesting) e.layoutFreezeTime += now - e.requestingSince;
    if (isReceived && !wasReceived) e.receivedSince = now;
    if (wasReceived && !isReceived) e.videoTime += now - e.receivedSince;
  }
}

void VideoFreezeTracker::updateLayout(const UILayoutResult& result) {
  resetStates();
  // The lookup creates an entry for a new participant with both states idle, so its first
  // requesting or received state opens an interval at once. If an id appears twice, the later
  // state wins.
  for (const UILayoutInfo& info : result.layoutInfos) _entries[info.pid].state = info.layoutState;
  accountIntervals(KZPLAT::currentTimeMs());
}

void VideoFreezeTracker::updateFrameTime(uint32_t csrc, uint64_t lastFrameTime) {
  // Clearing the six low bits maps every stream of a participant to one entry: 0x1045 becomes
  // 0x1040.
  const auto it = _entries.find(csrc & ~videoFreezeStreamBits);
  if (it == _entries.end()) {
    KZPLAT::log(videoFreezeLogTag, KZPLAT::kLogWarning, "incorrect csrc for video freeze clc");
    return;
  }
  Entry& e = it->second;
  // Forgetting the last check here means the first check after the picture returns only records
  // values, so the time it was not shown never counts as frozen.
  if (e.state != kLayoutStateReceived) {
    e.lastFrameTime = 0;
    e.lastCheck = 0;
    return;
  }
  const uint64_t now = KZPLAT::currentTimeMs();
  // The frame time must come from the same clock as now and not lie ahead of it, since the
  // subtraction is unsigned.
  if (lastFrameTime == e.lastFrameTime && e.lastFrameTime != 0 && now - lastFrameTime > videoFreezeThresholdMs) {
    // Only the time since the previous check is added. With the last frame at 10000 and checks at
    // 11900 and 12400, the first finds an age of 1900 and adds nothing; the second finds 2400 and
    // adds 500.
    e.otherFreezeTime += now - e.lastCheck;
  }
  e.lastFrameTime = lastFrameTime;
  e.lastCheck = now;
}

void VideoFreezeTracker::takeMaxFreezeDeltas(uint64_t* layoutFreeze, uint64_t* otherFreeze) {
  // Entries are never removed, so an entry past the snapshot's count is one
  // the snapshot cannot hold: its whole time is the increase.
  size_t position = 0;
  for (const auto& item : _entries) {
    ++position;
    const Entry& e = item.second;
    uint64_t layoutDelta = 0;
    uint64_t otherDelta = 0;
    bool counted = false;
    if (position > _snapshot.size()) {
      layoutDelta = e.layoutFreezeTime;
      otherDelta = e.otherFreezeTime;
      counted = true;
    } else {
      const auto previous = _snapshot.find(item.first);
      if (previous != _snapshot.end()) {
        // Totals only grow, so the difference cannot wrap. A layout freeze still in progress gives
        // 0 here and appears in full once it ends.
        layoutDelta = e.layoutFreezeTime - previous->second.layoutFreezeTime;
        otherDelta = e.otherFreezeTime - previous->second.otherFreezeTime;
        counted = true;
      }
    }
    if (counted) {
      // The caller's value takes part in the maximum, and a null pointer skips that figure.
      if (layoutFreeze) *layoutFreeze = std::max(*layoutFreeze, layoutDelta);
      if (otherFreeze) *otherFreeze = std::max(*otherFreeze, otherDelta);
    }
  }
  // Taken even when both pointers are null, so every call uses up the increases seen so far.
  _snapshot = _entries;
}

std::vector<KZPLAT::GenericMap> VideoFreezeTracker::buildFreezeList() {
  // With no new states written in between, every participant becomes idle and its open interval
  // ends now. A second call straight after adds nothing, as the previous states are idle too.
  resetStates();
  accountIntervals(KZPLAT::currentTimeMs());
  std::vector<KZPLAT::GenericMap> list;
  list.reserve(_entries.size());
  for (const auto& item : _entries) {
    KZPLAT::GenericMap entry;
    entry.setInteger(CDRKey::participantId, item.first);
    entry.setInteger(CDRKey::videoTime, static_cast<int64_t>(item.second.videoTime));
    entry.setInteger(CDRKey::layoutFreezeTime, static_cast<int64_t>(item.second.layoutFreezeTime));
    entry.setInteger(CDRKey::otherFreezeTime, static_cast<int64_t>(item.second.otherFreezeTime));
    list.push_back(entry);
  }
  return list;
}

}  // namespace KZSERVICE
