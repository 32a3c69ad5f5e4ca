// Arbitrary bytes into the external stream message assembler, cut into
// reads of fuzz-chosen sizes. Each record is a size byte (the read is that
// many bytes plus one) followed by the read's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "service/src/exstream/MessageAssembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KZSERVICE::MessageAssembler assembler;
  std::vector<KZPLAT::GenericMap> out;
  while (size > 0) {
    size_t chunk = static_cast<size_t>(data[0]) * 9 + 1;
    ++data;
    --size;
    if (chunk > size) chunk = size;
    const uint32_t held = assembler.heldBytes();
    const int32_t result = assembler.assemble(data, static_cast<uint32_t>(chunk), out);
    if (result == -1 && assembler.heldBytes() != held) abort();  // an overflow keeps what was held
    if (assembler.heldBytes() > KZSERVICE::MessageAssembler::kCapacity) abort();
    for (const KZPLAT::GenericMap& message : out) {
      if (message.getType("type") != KZPLAT::GenericMap::kTypeInteger) abort();
      // What arrived can be framed again.
      uint8_t frame[KZSERVICE::MessageAssembler::kCapacity * 2];
      uint32_t frameSize = sizeof frame;
      KZSERVICE::MessageAssembler::encodeMessage(message, frame, frameSize);
    }
    out.clear();
    data += chunk;
    size -= chunk;
  }
  return 0;
}
