#pragma once

// The two records of the private control channel's send-stream negotiation:
// what the conference server asks this client to send (message 9) and what
// the client tells it about each stream it sends (message 7). The control
// messages carry them and the service's send-stream manager reads and fills
// them; they live here so that the engine carries them without depending on
// the service. Plain values, copied freely, used on any one thread at a time.

#include <cstdint>
#include <string>
#include <vector>

namespace KZSERVICE {

// What the server is told about one sent stream.
struct StreamAssignment {
  uint32_t ssrc = 0;
  // Cumulative kbps of temporal layers 0, 0..1 and 0..2; 0 where the layer
  // does not exist.
  uint16_t kbps[3] = {0, 0, 0};
  int32_t resolutionLevel = 0;  // 0..5
  int32_t frameRateLevel = 0;   // 1..6
  int32_t payloadType = 106;    // 106 H.264, 98 H.265

  bool operator==(const StreamAssignment& other) const {
    return ssrc == other.ssrc && kbps[0] == other.kbps[0] && kbps[1] == other.kbps[1] &&
           kbps[2] == other.kbps[2] && resolutionLevel == other.resolutionLevel &&
           frameRateLevel == other.frameRateLevel && payloadType == other.payloadType;
  }
  bool operator!=(const StreamAssignment& other) const { return !(*this == other); }
};

// One stream request of the server's stream-request message.
struct MCUStreamReq {
  // One requester group: the bandwidth it can take and how many it counts.
  struct Bandwidth {
    uint32_t kbps = 0;
    uint32_t weight = 0;
  };
  // One acceptable format: resolution level 0..5, frame-rate level 1..6,
  // payload type 106 (H.264) or 98 (H.265).
  struct Resolution {
    int32_t resolution = 0;
    int32_t frameRate = 0;
    int32_t payloadType = 0;
  };

  uint32_t ssrc = 0;  // carried on the wire, not read by the send-stream manager
  uint8_t mask = 0;   // bit 0: the stream is recorded; bit 1: no arbitrary resolution
  std::vector<Bandwidth> bandwidths;
  std::vector<Resolution> resolutions;

  // "mask:0[res:3,fr:5,pt:106] [bw:1200,wt:2] " (every bracket group ends
  // with a blank).
  std::string toString() const {
    std::string text = "mask:" + std::to_string(mask);
    for (const Resolution& r : resolutions) {
      text += "[res:" + std::to_string(r.resolution) + ",fr:" + std::to_string(r.frameRate) +
              ",pt:" + std::to_string(r.payloadType) + "] ";
    }
    for (const Bandwidth& b : bandwidths) {
      text += "[bw:" + std::to_string(b.kbps) + ",wt:" + std::to_string(b.weight) + "] ";
    }
    return text;
  }
};

}  // namespace KZSERVICE
