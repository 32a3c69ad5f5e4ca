// Arbitrary access units through the hardware decoder's key-frame gate and
// bitstream buffer, over the scripted Media SDK session. The input is a run
// of records [status byte][repeat byte][2-byte length][bytes]: the unit is
// the bytes repeated (repeat + 1) times, so that units reach the size of the
// bitstream buffer, and the status byte picks what the session answers to
// its decode calls (some leave the data buffered). Overruns show as ASan
// reports; the decoder must stay usable and draw no more than it was given.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/FuzzBytes.h"
#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/IntelDecoder.h"
#include "media_engine/tests/FakeMfxSession.h"

namespace {

void intelDecoderFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

class IntelDecoderFuzzStage : public KZVF::AsyncVideoDecoderCallback {
 public:
  void onDecodedData(std::shared_ptr<KZPLAT::Sample>) override {}
  void onDecodedDataReady(void*) override {}
  void onRequestIDR(uint32_t) override {}
  void onDataAvailableWithoutRender(void*) override {}
  void getInputStatus(KZVF::DecoderInputStatus* out) override { out->lastInputPtsMs = 0; }
  bool isProcessorStarted() override { return false; }  // ends any wait for a surface at once
  void onDecoderDelay(int) override {}
};

const mfxStatus kIntelDecoderFuzzStatuses[] = {
    MFX_ERR_NONE,        MFX_ERR_MORE_DATA,           MFX_WRN_DEVICE_BUSY,         MFX_ERR_INCOMPATIBLE_VIDEO_PARAM,
    MFX_ERR_DEVICE_LOST, MFX_ERR_INVALID_VIDEO_PARAM, MFX_WRN_VIDEO_PARAM_CHANGED, MFX_ERR_MORE_SURFACE,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  mfxtest::FakeDxvaRenderer renderer;
  IntelDecoderFuzzStage stage;
  auto* session = new mfxtest::FakeMfxSession;
  session->consumeOnMoreData = false;
  session->width = 64;  // small surfaces: restarts allocate them anew
  session->height = 64;
  KZVF::VideoDecoderParameter param;
  param.payloadType = 105;
  size_t units = 0;
  {
    KZVF::IntelDecoder decoder(param, &renderer, std::unique_ptr<KZVF::IMfxSession>(session));
    decoder.setCallback(&stage);
    FuzzBytes in{data, size};
    std::vector<uint8_t> unit;
    while (in.size > 0 && units < 64) {
      const uint32_t status = in.take(1);
      const uint32_t repeat = in.take(1) % 40 + 1;
      uint32_t length = in.take(2);
      if (length > in.size) length = uint32_t(in.size);
      unit.clear();
      for (uint32_t r = 0; r < repeat; ++r) unit.insert(unit.end(), in.data, in.data + length);
      in.data += length;
      in.size -= length;
      session->defaults["decodeFrameAsync"] =
          kIntelDecoderFuzzStatuses[status %
                                    (sizeof(kIntelDecoderFuzzStatuses) / sizeof(kIntelDecoderFuzzStatuses[0]))];
      auto sample =
          std::make_shared<KZPLAT::Sample>(uint32_t(unit.size() + 1), uint32_t(sizeof(KZME::VideoSampleParam)), 0);
      sample->emplaceParam<KZME::VideoSampleParam>()->pts_ms = 1000 + 33 * units;
      if (!unit.empty()) sample->writeData(unit.data(), uint32_t(unit.size()));
      decoder.decode(sample);
      ++units;
      intelDecoderFuzzCheck(decoder.isUsable());
    }
    decoder.setCallback(nullptr);
  }
  intelDecoderFuzzCheck(renderer.renderCount() <= units);
  return 0;
}
