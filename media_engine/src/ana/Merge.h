#pragma once
// Joins newly decoded audio to the end of an expansion at the best-matching
// pitch position, so that leaving concealment has no seam. One thread at a
// time (the owning audio process's getData thread).

#include <cstddef>
#include <cstdint>

#include "kzplat/src/NoCopy.h"
#include "media_engine/src/ana/PcmBuffer.h"

namespace ANA {

class Expand;

class Merge : public KZPLAT::NoCopy {
 public:
  // Longest input merged in one call; longer input is merged up to this.
  static constexpr size_t kMaxInput = 5760;

  // `expand` and `buffer` (the audio process's PCM buffer) must outlive the merge.
  Merge(Expand& expand, PcmBuffer& buffer, int32_t fs = 48000);
  virtual ~Merge() = default;

  // Replaces the buffer's waiting (expanded) samples from the best-matching
  // position on by an extension of the expansion (labelled expanded), a
  // cross-fade into input[0 .. n) (merged) and the rest of the input
  // (decoded).
  // *muteFactor (Q14) is the gain carried into the new audio. An expansion
  // longer than 1260 samples is first trimmed to that; the result is the
  // growth of the buffer from there.
  virtual int process(const int16_t* input, size_t n, int16_t* muteFactor);
  virtual int requiredFutureSamples() const { return _fs / 100 * _channels; }

 private:
  int32_t _fs;
  int _channels = 1;
  int _fsMult;
  int _timestampsPerCall;
  Expand& _expand;
  PcmBuffer& _buffer;
  int16_t _downsampledExpanded[100] = {};
  int16_t _downsampledInput[40] = {};
  PcmBuffer _expandedBuffer;

  // Work areas, kept here so a merge allocates nothing.
  static constexpr size_t kExpandedCapacity = 4096;
  int16_t _expanded[kExpandedCapacity] = {};
  int16_t _input[kMaxInput] = {};
  int16_t _output[kExpandedCapacity + kMaxInput] = {};
};

}  // namespace ANA
