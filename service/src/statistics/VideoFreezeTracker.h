#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "service/src/common/KZServiceType.h"

namespace KZSERVICE {

// The call's video-freeze accounting per remote participant. So far it
// only keeps which participants' video it has seen and lists them with
// zero figures; the call-record work adds the freeze accounting itself.
// Runs on "KZSRV_PROC".
class VideoFreezeTracker {
 public:
  // Every merged layout result of the call.
  void updateLayout(const UILayoutResult& result) { (void)result; }
  // Every statistics cycle, for every received video stream.
  void updateFrameTime(uint32_t csrc, uint64_t lastFrameTime) { _lastFrame[csrc] = lastFrameTime; }
  // The largest layout-freeze and other-freeze increases since the previous
  // call; the caller zeroes both first and they stay as given when nothing grew.
  void takeMaxFreezeDeltas(uint64_t* layoutFreeze, uint64_t* otherFreeze) { (void)layoutFreeze, (void)otherFreeze; }
  // One "video_freeze" entry per participant in ascending id order.
  std::vector<KZPLAT::GenericMap> buildFreezeList() const {
    std::vector<KZPLAT::GenericMap> list;
    list.reserve(_lastFrame.size());
    for (const auto& entry : _lastFrame) {
      KZPLAT::GenericMap item;
      item.setInteger("participant_id", entry.first);
      item.setInteger("video_time", 0);
      item.setInteger("layout_freeze_time", 0);
      item.setInteger("other_freeze_time", 0);
      list.push_back(item);
    }
    return list;
  }

 private:
  std::map<uint32_t, uint64_t> _lastFrame;
};

}  // namespace KZSERVICE
