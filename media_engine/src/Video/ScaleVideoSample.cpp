#include "media_engine/src/Video/ScaleVideoSample.h"

namespace KZVF {

std::vector<uint8_t> scaleVideoSample(const std::string& sourceId) {
  (void)sourceId;
  return {};
}

}  // namespace KZVF
