#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KZVF {

// The latest frame of the named video render source as a picture, 360 lines
// high; empty when the source has no frame. The picture encoding comes with
// the video pipeline's snapshot work: until then no source has a frame here.
std::vector<uint8_t> scaleVideoSample(const std::string& sourceId);

}  // namespace KZVF
