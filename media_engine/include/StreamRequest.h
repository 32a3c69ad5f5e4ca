#pragma once

// One receive stream the conference server is asked for: the service's
// layout builds it, the private transport's control message carries it.
// Header-only so the engine carries it without depending on the service.

#include <cstdint>
#include <vector>

namespace KZSERVICE {

struct StreamRequest {
  // What the tile accepts: resolution level 0..5, frame-rate level 1..6 and
  // the payload type (106 H.264, 98 H.265).
  struct Level {
    int32_t resolution = 0;
    int32_t frameRate = 0;
    int32_t codec = 106;
    bool operator==(const Level& o) const {
      return resolution == o.resolution && frameRate == o.frameRate && codec == o.codec;
    }
    bool operator!=(const Level& o) const { return !(*this == o); }
  };

  uint32_t ssrc = 0;
  uint32_t pid = 0;
  uint16_t kbps = 0;
  bool anyCapability = false;
  bool reserved1 = false;
  bool reserved2 = false;
  std::vector<Level> levels;  // preferred first

  bool operator==(const StreamRequest& o) const {
    return ssrc == o.ssrc && pid == o.pid && kbps == o.kbps && anyCapability == o.anyCapability &&
           reserved1 == o.reserved1 && reserved2 == o.reserved2 && levels == o.levels;
  }
  bool operator!=(const StreamRequest& o) const { return !(*this == o); }
};

}  // namespace KZSERVICE
