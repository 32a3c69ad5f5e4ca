/*
 * Cuts encoded frames into RTP packets and fills in their header fields. packFrame picks the
 * packing by mode; the NAL and H.263 routines split the data and get each payload buffer from one
 * PackerFrameOutput, which appends the packet to the caller's list and takes the whole frame back
 * out if an allocation fails. Only when all packets of the frame exist does packFrame write the
 * fields that depend on the first or last packet, then those common to them all. packWhole
 * bypasses the splitting and puts its data into a single packet.
 */
#include "media_engine/src/Network/PacketPacker.h"

#include <algorithm>
#include <cstring>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/PacketUnpacker.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace KZNW {

namespace {

constexpr uint8_t kPackerFuA = 28;
constexpr uint8_t kPackerFuStart = 0x80;
constexpr uint8_t kPackerFuEnd = 0x40;
constexpr uint32_t kPackerFuHeaderLength = 2;
constexpr uint16_t kPackerVideoWords = 3;
constexpr uint16_t kPackerExtendedVideoWords = 4;
constexpr uint8_t kPackerH263PBit = 0x04;
// Compared with the frame's own type, not with the payload type written into the packets; a match
// selects the 2-byte H.263 header.
constexpr uint8_t kPackerH263PayloadType = 96;

// Collects one frame's packets; a packet that cannot be had drops the whole
// frame (a frame with a hole in it would only be thrown away by the peer).
class PackerFrameOutput {
 public:
  // words: the extension of every packet; firstWords: of the frame's first
  // packet (4 words on a key frame that carries its original size).
  PackerFrameOutput(SampleList& out, uint16_t words, uint16_t firstWords, uint32_t csrcCount)
      : _out(out), _first(out.size()), _words(words), _firstWords(firstWords), _csrcCount(csrcCount) {}

  // The payload of a packet with payloadLength free bytes, appended to the
  // frame; null once the frame failed.
  uint8_t* add(uint32_t payloadLength) {
    if (_failed) return nullptr;
    // The list may already hold other packets, so the frame's first packet is recognised by the
    // list still having its starting length.
    const uint16_t words = _out.size() == _first ? _firstWords : _words;
    std::shared_ptr<KZPLAT::Sample> packet = PacketPacker::newPacket(payloadLength, words, _csrcCount);
    if (!packet) {
      KZPLAT::log("ME", KZPLAT::kLogError, "PacketPacker: no packet of %u bytes, frame dropped", payloadLength);
      // Removes only this frame's packets; what the caller had in the list before stays.
      _out.resize(_first);
      _failed = true;
      return nullptr;
    }
    _out.push_back(std::move(packet));
    return PktParser::getPayload(_out.back());
  }
  bool failed() const { return _failed; }

 private:
  SampleList& _out;
  // Index in the list where this frame begins. It stays valid because the frame only appends
  // behind it.
  const size_t _first;
  const uint16_t _words;
  const uint16_t _firstWords;
  const uint32_t _csrcCount;
  bool _failed = false;
};

// A NAL unit of `length` bytes (header byte, then data) as FU-A fragments.
void packerFuA(PackerFrameOutput& output, const uint8_t* nal, uint32_t length) {
  // The unit's header byte is not copied as data. Its upper three bits travel in the first payload
  // byte and its type in the second, so the receiver can rebuild it.
  const uint8_t header = nal[0];
  const uint8_t* data = nal + 1;
  const uint32_t dataLength = length - 1;
  // Callers fragment only units above 1200 bytes, so there are at least two fragments and no
  // packet carries both the start and end bits. A 1201-byte unit has 1200 data bytes, sent as 1198
  // and 2.
  constexpr uint32_t chunkMax = PacketPacker::kMaxPayloadLength - kPackerFuHeaderLength;
  for (uint32_t offset = 0; offset < dataLength;) {
    const uint32_t left = dataLength - offset;
    const uint32_t chunk = std::min(left, chunkMax);
    uint8_t* payload = output.add(chunk + kPackerFuHeaderLength);
    if (payload == nullptr) return;
    // For header 0x65 the first byte is 0x7C; the second is 0x85 on the first fragment, 0x05 in
    // the middle and 0x45 on the last.
    payload[0] = static_cast<uint8_t>((header & 0xE0) | kPackerFuA);
    payload[1] = static_cast<uint8_t>((header & 0x1F) | (offset == 0 ? kPackerFuStart : 0) |
                                      (left <= chunkMax ? kPackerFuEnd : 0));
    std::memcpy(payload + kPackerFuHeaderLength, data + offset, chunk);
    offset += chunk;
  }
}

void packerNalUnits(PackerFrameOutput& output, const uint8_t* data, uint32_t length, bool withExtension) {
  const uint8_t* end = data + length;
  const uint8_t* unit = findStartCode(data, length);
  while (unit != nullptr && !output.failed()) {
    const uint8_t* next = findStartCode(unit, static_cast<uint32_t>(end - unit));
    // next points behind the following start code, so the unit ends four bytes earlier. In 00 00
    // 00 01 65 AA 00 00 00 01 41 the first unit starts at 4, next is 10 and the length is 2.
    const uint32_t unitLength = static_cast<uint32_t>((next ? next - 4 : end) - unit);
    // The length test must come first: two adjacent start codes, or one at the very end, leave an
    // empty unit with no header byte to read.
    if (unitLength > 0 && !PacketPacker::shouldDropNal(unit, withExtension)) {
      if (PacketPacker::needFragment(unitLength)) {
        packerFuA(output, unit, unitLength);
      } else if (uint8_t* payload = output.add(unitLength)) {
        std::memcpy(payload, unit, unitLength);
      }
    }
    unit = next;
  }
}

// Where a chunk of H.263 data that does not hold all that is left should end:
// at the picture or group-of-blocks start code (00 00, then a non-zero byte)
// nearest the chunk's start, found by walking two bytes at a time from the
// chunk's last byte down to its third; the whole chunk when there is none.
uint32_t packerH263Cut(const uint8_t* chunk, uint32_t chunkLength, uint32_t available) {
  uint32_t cut = chunkLength;
  // Steps of two suffice because one byte of any zero pair is visited; the two branches cover it
  // being the first or the second of the pair. With zeros at 600 and 601 and a non-zero byte at
  // 602, a 1198-byte chunk visits 601 and cuts at 600. The loop runs on after a match, so the
  // lowest position wins. The cut is never 0, so the caller always advances.
  for (uint32_t i = chunkLength - 1; i >= 2; i -= 2) {
    if (chunk[i] != 0) continue;
    // The bytes looked at may lie behind the chunk, so they are bounded by all that is left, not
    // by the chunk length.
    if (i + 2 < available && chunk[i + 1] == 0 && chunk[i + 2] != 0) {
      cut = i;
    } else if (i + 1 < available && chunk[i - 1] == 0 && chunk[i + 1] != 0) {
      cut = i - 1;
    }
  }
  return cut;
}

// RFC 4629 with the 2-byte header (P bit for a leading start code whose two
// zero bytes are then left out), or a 4-byte zero header.
void packerH263(PackerFrameOutput& output, const uint8_t* data, uint32_t length, bool shortHeader) {
  const uint32_t headerLength = shortHeader ? 2 : 4;
  const uint32_t chunkMax = PacketPacker::kMaxPayloadLength - headerLength;
  uint32_t pos = 0;
  while (pos < length && !output.failed()) {
    uint8_t first = 0;
    // Tested for every packet, so a chunk that was cut at a start code also has its two zeros
    // replaced by the P bit. Data starting 00 00 80, 3000 bytes long with no further start code,
    // goes out as chunks of 1198, 1198 and 602.
    if (shortHeader && length - pos >= 2 && data[pos] == 0 && data[pos + 1] == 0) {
      first = kPackerH263PBit;
      pos += 2;
    }
    const uint32_t left = length - pos;
    uint32_t chunk = std::min(left, chunkMax);
    if (left > chunk) chunk = packerH263Cut(data + pos, chunk, left);
    uint8_t* payload = output.add(headerLength + chunk);
    if (payload == nullptr) return;
    std::memset(payload, 0, headerLength);
    payload[0] = first;
    // Nothing is left to copy when the data ended in the two zeros just skipped; the packet then
    // holds only the header.
    if (chunk > 0) std::memcpy(payload + headerLength, data + pos, chunk);
    pos += chunk;
  }
}

}  // namespace

const uint8_t* findStartCode(const uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr || length < 4) return nullptr;
  for (uint32_t i = 0; i + 3 < length; ++i) {
    if (buffer[i + 2] != 0) {
      i += 2;  // a code at i, i + 1 or i + 2 would need this byte zero
      continue;
    }
    if (buffer[i] == 0 && buffer[i + 1] == 0 && buffer[i + 2] == 0 && buffer[i + 3] == 1) return buffer + i + 4;
  }
  return nullptr;
}

uint32_t totalBlockLength(const std::vector<RedundantBlock>& blocks) {
  uint32_t total = 0;
  for (const RedundantBlock& block : blocks) total += block.length;
  return total;
}

void copyBlocks(uint8_t* dest, const std::vector<RedundantBlock>& blocks) {
  for (const RedundantBlock& block : blocks) {
    // memcpy must not be given a null pointer, even for zero bytes.
    if (block.length == 0) continue;
    std::memcpy(dest, block.data, block.length);
    dest += block.length;
  }
}

namespace PacketPacker {

std::shared_ptr<KZPLAT::Sample> newPacket(uint32_t payloadLength, uint16_t extensionWords, uint32_t csrcCount) {
  std::shared_ptr<KZPLAT::Sample> packet = KZME::createTimestampSample(payloadLength + kPacketSlack);
  // The header has to be set up first, because the payload length is added to the used size it
  // leaves behind.
  if (!packet || !PktParser::initRtpHeader(packet, extensionWords > 0, extensionWords, csrcCount) ||
      !packet->setUsedSize(packet->getUsedSize() + payloadLength)) {
    return nullptr;
  }
  return packet;
}

bool canAggregatePrefixNal(const uint8_t* nal, uint32_t length, uint32_t nextLength) {
  // Summed in 64 bits, since a 32-bit sum could wrap to a small number and pass the limit.
  return (nal[0] & 0x1F) == 14 && uint64_t(length) + nextLength <= kMaxPayloadLength;
}

bool hasPrefixPair(const uint8_t* nal, const uint8_t* next) { return (nal[0] & 0x1F) == 14 && next != nullptr; }

// Reads the first byte, so the unit must not be empty.
bool shouldDropNal(const uint8_t* nal, bool withExtension) {
  const int type = nal[0] & 0x1F;
  if (withExtension) return type == 14;
  return type == 6 || type == 13 || type == 14 || type == 25;
}

SampleList& packFrame(SampleList& out, const uint8_t* data, uint32_t length, int mode,
                      const KZME::VideoSampleParam* frame, uint8_t payloadType, uint32_t ssrc,
                      KZPLAT::Nullable<uint32_t> csrc) {
  if (frame == nullptr || data == nullptr) return out;
  const size_t first = out.size();
  const uint32_t csrcCount = csrc.isEmpty() ? 0 : 1;
  if (mode == kPackAvc) {
    PackerFrameOutput output(out, 0, 0, csrcCount);
    packerNalUnits(output, data, length, false);
  } else if (mode == kPackSvc) {
    // Both dimensions must be set and the frame must be a key frame; only then does its first
    // packet get the fourth extension word that the writes below need.
    const bool originalSize = frame->orig_w != 0 && frame->orig_h != 0 && frame->isKeyFrame != 0;
    PackerFrameOutput output(out, kPackerVideoWords, originalSize ? kPackerExtendedVideoWords : kPackerVideoWords,
                             csrcCount);
    packerNalUnits(output, data, length, true);
    for (size_t i = first; i < out.size(); ++i) {
      const std::shared_ptr<KZPLAT::Sample>& packet = out[i];
      VideoPktParser::setPriority(packet, static_cast<uint8_t>(frame->frameType));
      VideoPktParser::setIdr(packet, frame->isKeyFrame != 0);
      VideoPktParser::setRotation(packet, static_cast<uint8_t>(frame->rotation & 0x03));
      VideoPktParser::setFrameAttr(packet, frame->auxFlag2);
    }
    // A failed frame, or one whose units were all dropped, has added nothing, and out[first] would
    // lie past the end.
    if (out.size() > first) {
      PktParser::setFrameFlag(out[first], frame->idrQueueTimeValid != 0);
      if (originalSize) {
        VideoPktParser::setExtended(out[first], true);
        VideoPktParser::setOrigWidth(out[first], frame->orig_w);
        VideoPktParser::setOrigHeight(out[first], frame->orig_h);
      }
    }
  } else if (mode == kPackH263) {
    PackerFrameOutput output(out, 0, 0, csrcCount);
    packerH263(output, data, length, frame->type == kPackerH263PayloadType);
  } else {
    KZPLAT_ASSERT(false && "unknown packing mode");
    return out;
  }
  // Without this return, out.back() could be the last packet of an earlier frame, which would then
  // get this frame's marker, or the list could be empty.
  if (out.size() == first) return out;
  if (mode == kPackSvc) VideoPktParser::setFirst(out[first], true);
  // A frame that fits one packet has its first and last packet in one, so in mode 1 that packet
  // carries both the first flag and the marker.
  PktParser::setMarker(out.back(), true);
  for (size_t i = first; i < out.size(); ++i) {
    const std::shared_ptr<KZPLAT::Sample>& packet = out[i];
    packet->getParam<KZME::TimestampParam>()->timestamp = frame->rxTs;
    PktParser::setPayloadType(packet, payloadType);
    PktParser::setTimestamp(packet, static_cast<uint32_t>(frame->pts_ms));
    PktParser::setSsrc(packet, ssrc);
    if (!csrc.isEmpty()) PktParser::setCsrc(packet, csrc.value(), 0);
  }
  return out;
}

std::shared_ptr<KZPLAT::Sample> packWhole(const uint8_t* data, uint32_t length, const KZME::MESampleParam* frame,
                                          uint8_t payloadType, uint32_t ssrc) {
  std::shared_ptr<KZPLAT::Sample> packet = newPacket(length, 0, 0);
  if (!packet) {
    KZPLAT::log("ME", KZPLAT::kLogError, "PacketPacker: no packet of %u bytes, sample dropped", length);
    return nullptr;
  }
  if (length > 0) std::memcpy(PktParser::getPayload(packet), data, length);
  PktParser::setPayloadType(packet, payloadType);
  // Without frame parameters the ssrc argument is not used either, and only the payload type is
  // written.
  if (frame != nullptr) {
    PktParser::setTimestamp(packet, static_cast<uint32_t>(frame->pts_ms));
    PktParser::setSsrc(packet, ssrc);
    if (payloadType == 119) PktParser::setMarker(packet, frame->prob);
  }
  return packet;
}

}  // namespace PacketPacker
}  // namespace KZNW
