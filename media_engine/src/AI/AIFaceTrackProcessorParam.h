#pragma once

// What the face-tracking chain hands its track processor: the rate the chain
// runs at and the tracking size every frame is brought to. Kept apart from
// the chain records so that they need not see the processor framework.

#include <cstdint>

#include "media_engine/include/Processor.h"

namespace KZME {

struct AIFaceTrackProcessorParam : public ProcessorParameter {
  float frameRate = 1.0f;  // never 0
  int32_t width = 640;
  int32_t height = 360;
};

}  // namespace KZME
