// Arbitrary bytes as a private packet into the face-information stage of a
// received video stream: a decoded record never holds more faces than the
// packet carries, a face packet never goes downstream, anything else goes
// downstream untouched.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kzplat/src/Sample.h"
#include "media_engine/src/AI/AIFaceRecvProcessor.h"

namespace {

void faceRecvCheck(bool ok) {
  if (!ok) std::abort();
}

struct Downstream : KZME::Processor {
  Downstream() : Processor("downstream") {}
  void putData(const KZME::SamplePtr& sample, const std::string&) override { last = sample; }
  KZME::SamplePtr last;
};

struct Records : KZNW::IAIFaceRecvProcessorCallback {
  void onAiFaceRecv(KZME::AIParam& param) override { faces += param.faces.size(); ++calls; }
  size_t faces = 0;
  int calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  auto packet = std::make_shared<KZPLAT::Sample>(static_cast<uint32_t>(size) + 1, 0, 0);
  if (size > 0) packet->writeData(0, data, static_cast<uint32_t>(size));
  Records records;
  Downstream downstream;
  KZNW::AIFaceRecvProcessor stage("fuzz_vKzAIX", &records);
  stage.addDownstream(&downstream);
  stage.putData(packet, "fuzz");
  stage.removeDownstream(&downstream);
  const bool face = size > 0 && (data[0] & 0x7F) == KZNW::AIFaceRecvProcessor::kFacePayloadType;
  faceRecvCheck(records.calls <= 1 && records.faces * 10 <= size);
  if (size == 0 || face) {
    faceRecvCheck(downstream.last == nullptr);
  } else {
    faceRecvCheck(downstream.last == packet && packet->getUsedSize() == size &&
                  std::memcmp(packet->getData(), data, size) == 0);
  }
  return 0;
}
