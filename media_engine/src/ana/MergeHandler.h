#pragma once
// Smooths the seams of the waiting audio before every output frame: leading
// comfort noise goes, audio fades out into and in from comfort noise, and
// real audio after an expansion is cross-faded into it. Used on the owning
// audio process's getData thread only.

#include <cstdint>
#include <vector>

#include "kzplat/src/NoCopy.h"
#include "media_engine/src/ana/PcmBuffer.h"

namespace ANA {

class MergeHandler : public KZPLAT::NoCopy {
 public:
  static constexpr int32_t kFadeSamples = 960;
  static constexpr int32_t kCrossFadeSamples = 100;

  explicit MergeHandler(PcmBuffer& pcm) : _pcm(pcm) {}

  void process();

  // Multiplies samples [start, end) (from the read position) by a gain that
  // starts at `gain` and moves by `step` per sample, stopping once it has
  // reached 0 (falling) or 1 (rising).
  static void ramp(PcmBuffer& pcm, int32_t start, int32_t end, double gain, double step);

 private:
  void removeLeadingComfortNoise();
  void fadeOutToComfortNoise();
  void fadeInFromComfortNoise();
  void crossFadeAfterExpand();
  void fadeInAfterInnerComfortNoise();

  PcmBuffer& _pcm;
  std::vector<Segment> _segments;
  // Holds the audio moved during a cross-fade; grows to the longest seen.
  std::vector<int16_t> _moved;
};

}  // namespace ANA
