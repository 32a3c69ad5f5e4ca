#pragma once

// The capture stage of a device source without enhancement (a media file or
// another source that needs none): each frame is converted to the chain's
// 48 kHz mono 16-bit format when it is not already in it and passed on at
// once under its producer name.
//
// Threads: runs on the thread that hands the frame in (the capture thread),
// serialized by the base's processing lock; no queue of its own.

#include <string>

#include "audio_enhancement/source/audio_enhancement.h"
#include "media_engine/include/Processor.h"

namespace KZAF {

class EmptyAEProcessor : public KZME::NoneThreadProcessor {
 public:
  explicit EmptyAEProcessor(std::string name);
  ~EmptyAEProcessor() override;

  // Always true.
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;

 private:
  AudioResample* _resampler = nullptr;
  // The input format the resampler was built for.
  PCMFormat _resamplerInput{};
  const PCMFormat _outputFormat;
};

}  // namespace KZAF
