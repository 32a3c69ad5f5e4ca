// Both stream buffer builders on arbitrary encoder output: the sample never
// outgrows its buffer and holds only 4-byte start codes and input bytes.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/StreamBufferBuilder.h"

namespace {

void buildersCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  KZME::VideoSampleParam source;
  source.frameType = 1;
  KZVF::H264StreamBufferBuilder h264;
  KZVF::H265StreamBufferBuilder h265;
  for (KZVF::StreamBufferBuilder* builder : {static_cast<KZVF::StreamBufferBuilder*>(&h264),
                                             static_cast<KZVF::StreamBufferBuilder*>(&h265)}) {
    std::shared_ptr<KZPLAT::Sample> sample = builder->build(data, static_cast<uint32_t>(size), source);
    buildersCheck(sample != nullptr);
    buildersCheck(sample->getUsedSize() <= sample->getSize() && sample->isCheckWordIntact());
    // Each written unit adds 4 bytes of start code to at most its own bytes.
    buildersCheck(sample->getUsedSize() <= size + 4 * (size / 3 + 1));
    const auto* param = dynamic_cast<const KZME::VideoSampleParam*>(sample->getParam());
    buildersCheck(param != nullptr && param->frameType < 8);
  }
  return 0;
}
