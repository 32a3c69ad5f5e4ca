// Arbitrary bytes as a received private media packet. The well-formedness
// check, every getter and the audio block parser run on them; nothing may be
// read past the packet (the bytes sit in an exact-size sample, so
// AddressSanitizer reports any read beyond them). A packet the check passes
// keeps its promises: the descriptor and payload lie inside it, every audio
// block lies inside the payload, and writing back what a getter read
// leaves the bytes as they were.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kzplat/src/Sample.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Transport/KZPktHeader.h"

namespace {

void privateHeaderCheck(bool ok) {
  if (!ok) std::abort();
}

// Sums every getter so none is optimised away.
uint64_t readEveryField(const KZNW::KZPktPtr& p) {
  using namespace KZNW;
  uint64_t sum = kzPktHasExtraId(p) + kzPktGetExtraId(p) + kzPktGetPayloadType(p) + kzPktGetCipher(p) +
                 kzPktGetMarker(p) + kzPktGetSeq(p) + kzPktGetTimestamp(p) + kzPktGetSsrc(p) +
                 kzPktGetExtensionLength(p) + kzPktGetHeaderLength(p) + kzPktIsLengthValid(p) +
                 (kzPktGetDescriptor(p) != nullptr) + kzPktGetBodyLength(p) + kzPktGetPayloadOffset(p) +
                 (kzPktGetPayload(p) != nullptr) + kzPktGetPayloadLength(p) + kzPktGetDescExtOffset(p) +
                 kzPktGetDescExtLength(p) + kzPktGetDescBit0(p) + kzPktIsKeyFrame(p) + kzPktGetPriority(p) +
                 kzPktGetRotation(p) + kzPktGetFrameFlag(p) + kzPktIsFirstOfFrame(p) + kzPktGetDurationCount(p) +
                 kzPktGetDurationUnit(p) + kzPktGetDuration(p) + kzPktHasExtraByte(p) + kzPktGetExtraByte(p) +
                 kzPktGetDescSeq(p) + kzPktHasResolution(p) + kzPktGetOrigWidth(p) + kzPktGetOrigHeight(p) +
                 kzPktGetAudioValue(p) + kzPktGetAudioFlag(p) + kzPktGetAudioEntryCount(p) +
                 kzPktGetFirstAudioBlockLength(p) + (kzPktGetAudioPayload(p) != nullptr) +
                 kzPktGetAudioPayloadLength(p) + kzPktGetAudioDuration(p);
  const uint8_t* payload = kzPktGetPayload(p);
  if (payload && kzPktGetPayloadLength(p)) sum += payload[kzPktGetPayloadLength(p) - 1];
  const uint8_t* audio = kzPktGetAudioPayload(p);
  if (audio && kzPktGetAudioPayloadLength(p)) sum += audio[kzPktGetAudioPayloadLength(p) - 1];
  return sum;
}

// Every setter given what its getter reads leaves the bytes unchanged.
void writeBackVideoFields(const KZNW::KZPktPtr& p, const std::vector<uint8_t>& original) {
  using namespace KZNW;
  kzPktSetExtraId(p, kzPktGetExtraId(p));
  kzPktSetPayloadType(p, kzPktGetPayloadType(p));
  kzPktSetCipher(p, kzPktGetCipher(p));
  kzPktSetMarker(p, kzPktGetMarker(p));
  kzPktSetSeq(p, kzPktGetSeq(p));
  kzPktSetTimestamp(p, kzPktGetTimestamp(p));
  kzPktSetSsrc(p, kzPktGetSsrc(p));
  kzPktSetDescExtLength(p, kzPktGetDescExtLength(p));
  kzPktSetDescBit0(p, kzPktGetDescBit0(p));
  kzPktSetKeyFrame(p, kzPktIsKeyFrame(p));
  kzPktSetPriority(p, kzPktGetPriority(p));
  kzPktSetRotation(p, kzPktGetRotation(p));
  kzPktSetFrameFlag(p, kzPktGetFrameFlag(p));
  kzPktSetFirstOfFrame(p, kzPktIsFirstOfFrame(p));
  kzPktSetDurationCount(p, kzPktGetDurationCount(p));
  kzPktSetDurationUnit(p, kzPktGetDurationUnit(p));
  kzPktSetExtraByteFlag(p, kzPktHasExtraByte(p));
  kzPktSetExtraByte(p, kzPktGetExtraByte(p));
  kzPktSetDescSeq(p, kzPktGetDescSeq(p));
  kzPktSetOrigWidth(p, kzPktGetOrigWidth(p));
  kzPktSetOrigHeight(p, kzPktGetOrigHeight(p));
  kzPktSetAudioValue(p, kzPktGetAudioValue(p));
  kzPktSetAudioFlag(p, kzPktGetAudioFlag(p));
  privateHeaderCheck(memcmp(p->getData(), original.data(), original.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace KZNW;
  if (size == 0 || size > 4096) return 0;
  const uint32_t length = static_cast<uint32_t>(size);
  // Capacity exactly the packet: the check word sits right behind it.
  auto packet = std::make_shared<KZPLAT::Sample>(length, kKZRtpParamSize, 0);
  packet->writeData(0, data, length);
  const std::vector<uint8_t> original(data, data + size);

  volatile uint64_t sink = readEveryField(packet);
  (void)sink;

  std::vector<KZAudioBlock> blocks;
  if (kzPktParseAudioBlocks(packet, blocks)) {
    const uint8_t* begin = packet->getData();
    for (const KZAudioBlock& block : blocks) {
      privateHeaderCheck(block.length > 0 && block.data >= begin + kzPktGetAudioPayloadOffset(packet) &&
                         block.data + block.length <= begin + length);
    }
  } else {
    privateHeaderCheck(blocks.empty());
  }

  for (int kind = -1; kind <= kPayloadOther; ++kind) {
    if (!kzPktIsWellFormed(packet, kind)) continue;
    privateHeaderCheck(kzPktGetHeaderLength(packet) <= length);
    const int effective = kind >= 0 ? kind : PktParser::getPayloadMediaType(kzPktGetPayloadType(packet));
    if (effective == kPayloadAudio) {
      privateHeaderCheck(kzPktGetAudioPayload(packet) != nullptr &&
                         kzPktGetAudioPayloadOffset(packet) + kzPktGetAudioPayloadLength(packet) == length);
    } else {
      privateHeaderCheck(kzPktGetPayload(packet) != nullptr &&
                         kzPktGetPayloadOffset(packet) + kzPktGetPayloadLength(packet) == length);
      writeBackVideoFields(packet, original);
    }
  }
  privateHeaderCheck(packet->isCheckWordIntact());
  return 0;
}
