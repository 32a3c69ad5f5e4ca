#pragma once

// What a decoding stage tells the codec factory about the stream it needs a
// decoder for. A plain value.

#include <cstdint>

namespace KZME {
class IDXVAVideoRender;
}

namespace KZVF {

struct VideoDecoderParameter {
  int32_t width = 0;  // of the stream to decode
  int32_t height = 0;
  int32_t payloadType = 0;  // RTP payload type: 98 H.265, 105/106/109/110/111 H.264
  int32_t reserved = 0;
  // The renderer a hardware decoder draws into; not owned, may be null.
  KZME::IDXVAVideoRender* surface = nullptr;
};

}  // namespace KZVF
