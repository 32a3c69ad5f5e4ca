#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KZVF {

// The current frame of the named source of the render-source registry
// (selector 0, key 0) as a JPEG at quality 100, turned upright and scaled to
// 360 lines with the frame's aspect; empty when the source has no frame or
// the picture cannot be made. The caller's thread.
std::vector<uint8_t> scaleVideoSample(const std::string& sourceId);

}  // namespace KZVF
