#pragma once

// What the video decoding stage reports about a received stream when its
// picture size or source changes. A plain value, copied freely; every field
// is filled by the decoding stage.

#include <cstdint>

namespace KZME {

struct VideoStreamInfo {
  uint32_t ssrc = 0;
  uint32_t csrc = 0;
  uint32_t sourceId = 0;  // csrc with its six low bits cleared: the participant
  uint16_t width = 0;     // of the decoded picture, turned by the stream's rotation
  uint16_t height = 0;
  uint16_t origWidth = 0;  // size the sender encoded, turned likewise
  uint16_t origHeight = 0;

  bool operator==(const VideoStreamInfo& o) const {
    return ssrc == o.ssrc && csrc == o.csrc && sourceId == o.sourceId && width == o.width && height == o.height &&
           origWidth == o.origWidth && origHeight == o.origHeight;
  }
  bool operator!=(const VideoStreamInfo& o) const { return !(*this == o); }
};

}  // namespace KZME
