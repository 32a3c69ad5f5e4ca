#pragma once

// The result of one silence-sign request: filled by the engine's
// silence-sign stage, carried by the service's events to the host. The
// engine owns the record (the service gathers it with the engine's other
// records); a plain value.

#include <cstdint>
#include <string>
#include <vector>

namespace KZSERVICE {

struct AI_SilenceSignResult {
  std::vector<int32_t> faceIds;  // recognised user ids, in the answer's order
  std::string imageId;           // the server's id of the photo; empty on failure
  bool last = false;             // the last sign-in request of a series
};

}  // namespace KZSERVICE
