// Arbitrary bytes as a received Opus packet: when the receive screen passes
// it, the audio frame builder copies only bytes of its payload (every block
// sample holds exactly its block), in the order redundant blocks then the
// primary, or refuses the packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/AudioPktParser.h"
#include "media_engine/src/Network/FrameBuilder.h"

namespace {

void audioFrameCheck(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace KZNW;
  if (size == 0 || size > 4096) return 0;
  auto packet = std::make_shared<KZPLAT::Sample>(static_cast<uint32_t>(size), 0, 0);
  packet->writeData(0, data, static_cast<uint32_t>(size));
  // The builder runs only on packets its session took as Opus.
  if (PktParser::getPayloadType(packet) != 99 || !PktParser::screenRtp(packet)) return 0;
  FrameBuilderAudio builder;
  SampleList out;
  builder.build(packet, out);
  if (out.empty()) return 0;
  std::vector<RedundantBlock> blocks;
  AudioPktParser::getRedundancyList(packet, blocks);
  audioFrameCheck(out.size() == blocks.size() + 1);
  const uint8_t* payload = PktParser::getPayload(packet);
  const uint32_t primary = AudioPktParser::getPrimaryLength(packet);
  audioFrameCheck(out.back()->getUsedSize() == primary &&
                  (primary == 0 || std::memcmp(out.back()->getData(), payload, primary) == 0));
  for (size_t i = 0; i < blocks.size(); ++i) {
    audioFrameCheck(out[i]->getUsedSize() == blocks[i].length && out[i]->isCheckWordIntact());
    audioFrameCheck(blocks[i].length == 0 || std::memcmp(out[i]->getData(), blocks[i].data, blocks[i].length) == 0);
  }
  return 0;
}
