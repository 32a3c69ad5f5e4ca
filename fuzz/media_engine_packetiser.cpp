// Arbitrary bytes as encoded frames for the send path's packet builders:
// H.264 with and without the video extension, H.263 in both header forms,
// and runs of audio frames with arbitrary block lengths, offsets and
// sequence jumps. Every packet must pass the receive screen and stay within
// the payload limit; H.263 packets must join back to the frame; audio
// packets must be tiled exactly by their primary and redundant blocks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/AudioPktParser.h"
#include "media_engine/src/Network/PktBuilder.h"

namespace {

using namespace KZNW;

void packetiserCheck(bool ok) {
  if (!ok) std::abort();
}

void packetiserCheckVideo(const SampleList& packets, bool h263, bool shortHeader, const uint8_t* data,
                          uint32_t length) {
  std::vector<uint8_t> joined;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    packetiserCheck(PktParser::screenRtp(p) && p->isCheckWordIntact());
    packetiserCheck(PktParser::getPayloadLength(p) <= PacketPacker::kMaxPayloadLength);
    packetiserCheck(PktParser::getMarker(p) == (i + 1 == packets.size()));
    if (!h263) continue;
    const uint8_t* payload = PktParser::getPayload(p);
    const uint32_t headerLength = shortHeader ? 2 : 4;
    packetiserCheck(PktParser::getPayloadLength(p) >= headerLength);
    if (shortHeader && (payload[0] & 0x04)) joined.insert(joined.end(), {0, 0});
    joined.insert(joined.end(), payload + headerLength, payload + PktParser::getPayloadLength(p));
  }
  if (h263) packetiserCheck(joined == std::vector<uint8_t>(data, data + length));
}

void packetiserCheckAudio(const SampleList& packets) {
  std::vector<RedundantBlock> blocks;
  for (const auto& p : packets) {
    packetiserCheck(PktParser::screenRtp(p) && p->isCheckWordIntact());
    blocks.clear();
    AudioPktParser::getRedundancyList(p, blocks);
    uint32_t covered = AudioPktParser::getPrimaryLength(p);
    for (const RedundantBlock& b : blocks) covered += b.length;
    packetiserCheck(covered == PktParser::getPayloadLength(p));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 65536) return 0;
  const uint8_t selector = data[0] % 5;
  const uint8_t flags = data[1];
  data += 2;
  size -= 2;
  SampleList packets;
  if (selector < 4) {
    static const int kinds[4] = {kPayloadSimpleVideo, kPayloadVideo, kPayloadOther, kPayloadOther};
    static const int types[4] = {109, 106, 96, 34};
    auto frame = KZME::createVideoSample(static_cast<uint32_t>(size));
    frame->writeData(data, static_cast<uint32_t>(size));
    auto* param = frame->getParam<KZME::VideoSampleParam>();
    param->type = types[selector];
    param->isKeyFrame = flags & 1;
    param->orig_w = (flags & 2) ? 1280 : 0;
    param->orig_h = 720;
    param->frameType = (flags >> 2) % 3;
    param->rotation = (flags >> 4) & 3;
    if (!(flags & 0x40)) param->csrc.clear();
    createPktBuilder(kinds[selector])->build(packets, frame, static_cast<uint16_t>(types[selector]));
    packetiserCheckVideo(packets, selector >= 2, selector == 2, data, static_cast<uint32_t>(size));
    return 0;
  }

  PktBuilderAudio builder;
  builder.setPacketDuration(20 * (1 + flags % 8));
  builder.setRedundancyLevel((flags >> 3) % 4);
  builder.setRedundancySpacing((flags >> 5) & 1);
  builder.setWithSecondary((flags >> 6) & 1);
  uint16_t oriSeq = 0;
  // Frame records: length, primary length, secondary offset, secondary
  // length (two bytes), sequence step, then the frame's bytes.
  while (size >= 6) {
    const uint32_t length = std::min<uint32_t>(data[0], static_cast<uint32_t>(size - 6));
    auto frame = KZME::createAudioSample(length + 1);
    if (length > 0) frame->writeData(data + 6, length);
    auto* param = frame->getParam<KZME::AudioSampleParam>();
    param->primaryLength = data[1] == 0xFF ? 256 : data[1];
    param->secondaryOffset = data[2];
    param->secondaryLength = static_cast<uint32_t>(data[3]) << 8 | data[4];
    oriSeq = static_cast<uint16_t>(oriSeq + data[5] % 20);
    param->oriSeq = oriSeq;
    packets.clear();
    builder.build(packets, frame, 99);
    packetiserCheckAudio(packets);
    data += 6 + length;
    size -= 6 + length;
  }
  return 0;
}
