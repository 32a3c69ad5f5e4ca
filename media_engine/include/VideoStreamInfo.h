#pragma once

// What the video receive chain reports about a received stream. A plain
// value, copied freely; only the fields its readers use so far.

#include <cstdint>

namespace KZME {

struct VideoStreamInfo {
  uint32_t pid = 0;  // participant id of the stream
  uint16_t orig_w = 0;  // size the sender encoded
  uint16_t orig_h = 0;
};

}  // namespace KZME
