#pragma once

// What the motion chain hands its motion stage and its exposure object.
// Kept apart from the chain records so that they need not see the processor
// framework.

#include <cstdint>

#include "media_engine/include/Processor.h"

namespace KZME {

struct AIMotionDetectionProcessorParam : public ProcessorParameter {
  // Frames per second the stage is fed; sets the learning window (x 10) and
  // the hold-back after motion (x 5). Never 0.
  uint32_t frameRate = 5;
};

// The exposure object has no settings of its own.
struct AIAutoExploureProcessorParam : public ProcessorParameter {};

}  // namespace KZME
