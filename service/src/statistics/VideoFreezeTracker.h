#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "service/src/common/KZServiceType.h"

namespace KZSERVICE {

// Follows each remote participant's video through the call: how long it was
// shown (layout state 6), how long the layout waited for it (state 3) and how
// long its picture stood still while shown. Feeds the call record's
// "video_freeze" list and, every statistics cycle, the largest freeze
// increases. Entries are made only by layout results and never removed, so
// the map holds at most the participants the server put into a layout.
// Owned by the call's AV session manager; "KZSRV_PROC" only, no lock.
class VideoFreezeTracker {
 public:
  struct Entry {
    int32_t previousState = 0;
    int32_t state = 0;
    uint64_t requestingSince = 0;  // monotonic ms
    uint64_t receivedSince = 0;    // monotonic ms
    uint64_t lastFrameTime = 0;    // the stream's last-frame time at the previous check, 0 none
    uint64_t lastCheck = 0;        // monotonic ms of the previous check, 0 none
    uint64_t videoTime = 0;        // ms in state 6
    uint64_t layoutFreezeTime = 0;  // ms in state 3
    uint64_t otherFreezeTime = 0;   // ms frozen while in state 6
  };

  // Every merged layout result of the call: participants missing from it
  // fall back to state 0, and intervals that began or ended are accounted.
  void updateLayout(const UILayoutResult& result);
  // Every statistics cycle, for every received video stream: its CSRC (the
  // participant id in all but the six low bits) and the time of its last
  // frame. A picture that stayed the same for more than 2 s while shown
  // counts as frozen from the previous check on.
  void updateFrameTime(uint32_t csrc, uint64_t lastFrameTime);
  // The largest layout-freeze and other-freeze increases since the previous
  // call; the caller zeroes both first and they stay as given when nothing
  // grew. Takes the snapshot the next call compares with.
  void takeMaxFreezeDeltas(uint64_t* layoutFreeze, uint64_t* otherFreeze);
  // Ends every open interval now (all states to 0), then one "video_freeze"
  // entry per participant in ascending id order. Meant for the call's end.
  std::vector<KZPLAT::GenericMap> buildFreezeList();

  // Read-only view for tests.
  const std::map<uint32_t, Entry>& entries() const { return _entries; }

 private:
  // Step one of a layout update: every state becomes the previous one and 0.
  void resetStates();
  // Opens and closes the intervals whose state changed, at now.
  void accountIntervals(uint64_t now);

  std::map<uint32_t, Entry> _entries;
  std::map<uint32_t, Entry> _snapshot;
};

}  // namespace KZSERVICE
