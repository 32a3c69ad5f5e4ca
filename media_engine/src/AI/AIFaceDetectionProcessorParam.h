#pragma once

// What the face-detection chain hands its face processor; the processor
// passes the detector settings on to the face recognizer (updateParam).
// Kept apart from the chain records so that they need not see the
// processor framework.

#include <cstdint>
#include <string>
#include <vector>

#include "media_engine/include/Processor.h"

namespace KZME {

struct AIFaceDetectionProcessorParam : public ProcessorParameter {
  float frameRate = 1.0f;  // the chain passes whole frames per second
  int32_t minFaceSize = 50;
  float scaleFactor = 0.5f;                       // pyramid step
  std::vector<float> thresholds{0.9f, 0.7f, 0.7f};  // stages 1, 2 and 3
  std::string extraText;                          // always empty
  bool preciseMode = true;
};

}  // namespace KZME
