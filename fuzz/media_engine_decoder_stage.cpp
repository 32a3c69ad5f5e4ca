// Arbitrary frames through the video decoding stage into the real software
// decoders, run synchronously on the fuzzing thread. Each record:
// [payload type index][flags][csrc count][4-byte csrcs][2-byte length][bytes]
// flags: bit 0 jitter-drop mark, bits 1-2 rotation, bits 3-7 pts step.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "fuzz/FuzzBytes.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/DecoderProcessor.h"

namespace {

// Cuts the input into at most 64 records and feeds each as one frame to a single decoding stage,
// changing payload type, CSRC list and marks from frame to frame while the SSRC stays the same.
// The owner receives the stage's callbacks and aborts if a reported picture size has a zero side.
class DecoderStageOwner : public KZVF::DecoderProcessorCallback {
 public:
  void onVideoStreamInfoUpdated(KZME::VideoStreamInfo info) override {
    if (info.width == 0 || info.height == 0) std::abort();
  }
  void onRequestIDR(uint32_t) override {}
  void onDecoderDelay(int) override {}
};

const int kPayloadTypes[] = {105, 98, 106, 109, 110, 111, 97, 34};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // Declared before the stage, so it outlives the stage that holds a pointer to it.
  DecoderStageOwner owner;
  auto param = std::make_unique<KZME::VideoDecoderProcessorParam>();
  param->width = 640;
  param->height = 360;
  KZVF::AsyncDecoderProcessor stage(std::move(param), "fuzz_vDec");
  stage.setCallback(&owner);
  FuzzBytes in{data, size};
  uint64_t pts = 1000;
  for (int frames = 0; in.size > 0 && frames < 64; ++frames) {
    const int pt = kPayloadTypes[in.take(1) % 8];
    const uint32_t flags = in.take(1);
    const uint32_t csrcCount = in.take(1) % 4;
    uint32_t csrcs[4] = {};
    for (uint32_t i = 0; i < csrcCount; ++i) csrcs[i] = in.take(4);
    uint32_t length = in.take(2);
    // A length beyond the input is cut to what is left, so the last record may be short but never
    // reads past the end.
    if (length > in.size) length = uint32_t(in.size);
    auto frame = KZME::createVideoSample(length ? length : 1);
    auto* p = frame->getParam<KZME::VideoSampleParam>();
    p->csrc.clear();
    for (uint32_t i = 0; i < csrcCount; ++i) p->csrc.push_back(csrcs[i]);
    if (length) frame->writeData(in.data, length);
    in.data += length;
    in.size -= length;
    p->type = pt;
    p->ssrc = 0x1234;
    p->jitterDrop = flags & 1;
    p->rotation = (flags >> 1) & 3;
    // Steps run from 0 to 31 * 40 = 1240 ms, so timestamps may repeat but never go back. Flags
    // 0x0B mean drop mark set, rotation 1 and a step of 40 ms.
    pts += (flags >> 3) * 40;
    p->pts_ms = pts;
    stage.onProcessData(frame, "fuzz");
  }
  stage.getStatistics();
  return 0;
}
