// Arbitrary telephone-event packets: each record is an 8-byte timestamp, a
// length byte and that many payload bytes (0 to 15). The decoder reads no
// byte beyond a payload, reports at most one key per packet that carries an
// event, and keeps a bounded number of events waiting.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/DTMFDetector.h"

namespace {

void rfc2833Check(bool ok) {
  if (!ok) std::abort();
}

class KeyCounter : public KZAF::RFC2833DTMFDecoderCallback {
 public:
  void onDtmfKey(char key) override {
    rfc2833Check((key >= '0' && key <= '9') || key == '*' || key == '#');
    ++keys;
  }
  uint32_t keys = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  KeyCounter counter;
  // Without a queue no timer runs: only end packets report keys.
  KZAF::RFC2833DTMFDecoder decoder(&counter, nullptr);
  uint32_t packets = 0;
  size_t at = 0;
  while (at + 9 <= size) {
    uint64_t timestamp = 0;
    std::memcpy(&timestamp, data + at, 8);
    const uint32_t length = data[at + 8] & 0x0F;
    at += 9;
    if (at + length > size) break;
    // Exactly the payload's size, so that a read past it is caught.
    KZME::SamplePtr packet = KZME::createAudioSample(length);
    if (!packet) return 0;
    if (length > 0) packet->writeData(0, data + at, length);
    auto* param = packet->getParam<KZME::AudioSampleParam>();
    param->type = 119;
    param->pts_ms = timestamp;
    at += length;
    decoder.decode(packet);
    ++packets;
    rfc2833Check(decoder.pendingEventCount() <= KZAF::RFC2833DTMFDecoder::kMaxEvents);
    rfc2833Check(counter.keys <= packets);
    rfc2833Check(decoder.outputCount() == counter.keys);
  }
  return 0;
}
