#pragma once

// Encoder output to access-unit samples: Annex-B NAL units behind 4-byte
// start codes, without SEI, access-unit delimiters and SVC prefix units,
// carrying the input frame's timing and geometry. Stateless; one encoder
// thread per instance.

#include <cstdint>
#include <memory>

#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"

namespace KZVF {

class StreamBufferBuilder {
 public:
  virtual ~StreamBufferBuilder() = default;
  // A new sample (format 11) of length + 4 x NAL count + 128 bytes; empty
  // when it cannot be allocated. `data` may use 3- or 4-byte start codes.
  virtual std::shared_ptr<KZPLAT::Sample> build(const uint8_t* data, uint32_t length,
                                                const KZME::VideoSampleParam& source) = 0;
};

// Key flag = an IDR is present; temporal layer (frameType) = the source's,
// or that of the last SVC prefix unit; a key frame is layer 0.
class H264StreamBufferBuilder : public StreamBufferBuilder {
 public:
  std::shared_ptr<KZPLAT::Sample> build(const uint8_t* data, uint32_t length,
                                        const KZME::VideoSampleParam& source) override;
};

// Key flag = an IDR_W_RADL is present; temporal layer = that of the last unit
// written.
class H265StreamBufferBuilder : public StreamBufferBuilder {
 public:
  std::shared_ptr<KZPLAT::Sample> build(const uint8_t* data, uint32_t length,
                                        const KZME::VideoSampleParam& source) override;
};

}  // namespace KZVF
