/*
 * Turns received RTP packets back into samples: whole H.264 frames from a run of collected
 * packets, and single packets into plain or audio samples. It also writes and parses a small
 * face-rectangle payload. Video packets are gathered in call order, then one build walks them
 * twice, first to measure and then to write, and empties the collection. The frame counter and
 * last original sequence number outlive a build, so each frame can be judged against the one
 * before it. Samples that carry a packet payload get their times, SSRC and CSRC list from one
 * shared helper.
 */
#include "media_engine/src/Network/PacketUnpacker.h"

#include <algorithm>
#include <cstring>

#include "kzplat/src/Log.h"
#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/SampleAllocator.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace KZME {

// Null covers a failed allocation, a sample without data and a parameter that could not be placed,
// so a caller needs only one check. The parameter area is at least 8 bytes even if TimestampParam
// is smaller.
std::shared_ptr<KZPLAT::Sample> createTimestampSample(uint32_t size) {
  constexpr uint32_t paramSize = sizeof(TimestampParam) > 8 ? static_cast<uint32_t>(sizeof(TimestampParam)) : 8;
  std::shared_ptr<KZPLAT::Sample> sample = KZPLAT::SampleAllocator::allocate(size, paramSize, 0);
  if (!sample || !sample->getData() || sample->emplaceParam<TimestampParam>() == nullptr) return nullptr;
  return sample;
}

}  // namespace KZME

namespace KZNW {

namespace {

constexpr uint8_t kUnpackerStartCode[4] = {0, 0, 0, 1};
constexpr int kUnpackerStapA = 24;
constexpr int kUnpackerFuA = 28;
// Room the frame sample keeps per packet beyond its bytes.
constexpr uint32_t kUnpackerPerPacketSlack = 32;

// Calls emit(startCode, header, data, length) for every piece of an H.264
// frame one RTP payload holds: a unit (or the start of a fragmented one)
// behind a start code, and, when header >= 0, a rebuilt one-byte NAL header
// before the data. Nothing outside [payload, payload + length) is read; a
// STAP-A unit that runs past the payload ends the packet, and an FU-A needs
// its two header bytes.
template <class Emit>
void unpackerWalkPayload(const uint8_t* payload, uint32_t length, Emit&& emit) {
  // The type is read from the first byte, so an empty payload has to leave before that and emits
  // nothing.
  if (length == 0) return;
  const int type = payload[0] & 0x1F;
  if (type == kUnpackerStapA) {
    uint32_t pos = 1;
    // Each unit has a two-byte big-endian length in front. In a 10-byte payload whose first unit
    // is 3 bytes long, pos goes from 1 to 6; if the next length then reads 5, only 10 - 6 - 2 = 2
    // bytes remain and the walk stops, keeping the first unit.
    while (pos + 2 <= length) {
      const uint32_t unitLength = (uint32_t(payload[pos]) << 8) | payload[pos + 1];
      // The loop condition guarantees pos + 2 <= length, so this subtraction cannot wrap; adding
      // unitLength to pos is left until after the check.
      if (unitLength > length - pos - 2) break;
      // An empty unit is skipped, otherwise a bare start code would land in the frame; pos still
      // moves past its length field.
      if (unitLength > 0) emit(true, -1, payload + pos + 2, unitLength);
      pos += 2 + unitLength;
    }
  } else if (type == kUnpackerFuA) {
    if (length < 2) return;
    const uint8_t fuHeader = payload[1];
    // Only start-set, end-clear, reserved-clear opens a unit; a fragment
    // with start and end both set is appended like a middle one.
    if ((fuHeader & 0xE0) == 0x80) {
      // The original NAL header was split over two bytes: the top three bits come from the first,
      // the type from the second. Bytes 0x7C 0x85 give 0x60 | 0x05 = 0x65.
      emit(true, (payload[0] & 0xE0) | (fuHeader & 0x1F), payload + 2, length - 2);
    } else {
      // No start code and no header: these bytes continue whatever was emitted last, so the result
      // is right only if packets are walked in sequence order.
      emit(false, -1, payload + 2, length - 2);
    }
  } else {
    // Any other type is taken as one complete unit whose first byte is already its NAL header.
    emit(true, -1, payload, length);
  }
}

// Null for a null sample and also when the sample carries a parameter of another type.
template <class T>
T* unpackerParam(const std::shared_ptr<KZPLAT::Sample>& sample) {
  return sample ? dynamic_cast<T*>(sample->getParam()) : nullptr;
}

// rxTs: the receive time of the (first) packet; every kind carries it, the
// receive session measures how long frames wait by it.
void unpackerFillCommon(const RtpPacketPtr& packet, KZME::MESampleParam& param) {
  param.rxTs = static_cast<uint32_t>(getPacketReceiveTime(packet));
  param.type = PktParser::getPayloadType(packet);
  param.pts_ms = PktParser::getTimestamp(packet);
  param.dts = PktParser::getTimestamp(packet);
  param.ssrc = PktParser::getSsrc(packet);
  copyCsrcList(packet, param.csrc);
}

// A sample of the packet's used size holding its payload, with T in place.
template <class T>
std::shared_ptr<KZPLAT::Sample> unpackerPayloadSample(const RtpPacketPtr& packet) {
  const uint32_t used = PktParser::getUsedSize(packet);
  const uint32_t payloadLength = PktParser::getPayloadLength(packet);
  // The sample is sized by the used size, so a payload longer than that could not fit.
  if (used < payloadLength) return nullptr;
  std::shared_ptr<KZPLAT::Sample> sample =
      KZPLAT::SampleAllocator::allocate(used == 0 ? 1 : used, static_cast<uint32_t>(sizeof(T)), 0);
  if (!sample || !sample->getData()) return nullptr;
  T* param = sample->emplaceParam<T>();
  if (param == nullptr) return nullptr;
  // An empty payload skips the write and still yields a sample with its parameter filled.
  if (payloadLength > 0 && !sample->writeData(0, PktParser::getPayload(packet), payloadLength)) return nullptr;
  unpackerFillCommon(packet, *param);
  return sample;
}

}  // namespace

// Zero stands for unknown: a null packet, or one whose parameter is not the socket's receive
// parameter.
uint64_t getPacketReceiveTime(const RtpPacketPtr& packet) {
  const auto* param = packet ? dynamic_cast<const KZPLAT::RTCSocket::RtpBufferParam*>(packet->getParam()) : nullptr;
  return param != nullptr ? param->recvTime : 0;
}

// The old content is dropped first, and sources beyond the list's capacity are left out.
void copyCsrcList(const RtpPacketPtr& packet, KZME::CsrcList& list) {
  list.clear();
  const uint8_t count = PktParser::getCsrcCount(packet);
  for (uint8_t i = 0; i < count && i < KZME::CsrcList::kCapacity; ++i) list.push_back(PktParser::getCsrc(packet, i));
}

PacketUnpacker::PacketUnpacker() { _packets.reserve(256); }

// Call order becomes byte order in the frame, and the first and last packets supply its metadata,
// so packets must arrive here already sorted.
void PacketUnpacker::collect(const RtpPacketPtr& packet) {
  if (packet) _packets.push_back(packet);
}

// Returns null when nothing was collected or no frame could be allocated. Either way the
// collection is empty afterwards, so the next frame starts fresh.
std::shared_ptr<KZPLAT::Sample> PacketUnpacker::buildFrame(bool extensionAware) {
  if (_packets.empty()) return nullptr;

  // The frame is sized for what will be written: a run of tiny STAP-A units
  // grows by their start codes beyond the packets' own bytes.
  uint64_t slackSize = 0;
  uint64_t writtenSize = 0;
  for (const RtpPacketPtr& packet : _packets) {
    slackSize += uint64_t(PktParser::getUsedSize(packet)) + kUnpackerPerPacketSlack;
    unpackerWalkPayload(PktParser::getPayload(packet), PktParser::getPayloadLength(packet),
                        [&](bool startCode, int header, const uint8_t*, uint32_t length) {
                          // This sum must mirror what the writing pass below stores per piece; a
                          // change to one needs the same change in the other.
                          writtenSize += (startCode ? sizeof(kUnpackerStartCode) : 0) + (header >= 0 ? 1 : 0) + length;
                        });
  }
  // Take one STAP-A of 100 one-byte units behind a 12-byte RTP header: the packet is 12 + 1 + 300
  // = 313 bytes, 345 with slack, but 100 start codes plus units need 500, so the second sum
  // decides.
  const uint64_t capacity = std::max(slackSize, writtenSize);
  std::shared_ptr<KZPLAT::Sample> frame;
  // Compared in 64 bits before the narrowing cast; a refused size leaves the frame null and falls
  // into the error path below.
  if (capacity < KZPLAT::Sample::kMaxCapacity) frame = KZME::createVideoSample(static_cast<uint32_t>(capacity));
  auto* param = unpackerParam<KZME::VideoSampleParam>(frame);
  if (param == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogError, "PacketUnpacker: no frame of %llu bytes, %u packets dropped",
                static_cast<unsigned long long>(capacity), static_cast<unsigned>(_packets.size()));
    _packets.clear();
    return nullptr;
  }

  uint8_t* const out = frame->getData();
  const uint32_t room = frame->getSize();
  uint32_t offset = 0;
  uint64_t firstReceive = UINT64_MAX;
  for (const RtpPacketPtr& packet : _packets) {
    firstReceive = std::min(firstReceive, getPacketReceiveTime(packet));
    unpackerWalkPayload(PktParser::getPayload(packet), PktParser::getPayloadLength(packet),
                        [&](bool startCode, int header, const uint8_t* data, uint32_t length) {
                          const uint32_t need = (startCode ? 4u : 0u) + (header >= 0 ? 1u : 0u) + length;
                          // offset never passes room, so the subtraction cannot wrap. A piece that
                          // does not fit is dropped whole, start code included.
                          if (need > room - offset) return;
                          if (startCode) {
                            std::memcpy(out + offset, kUnpackerStartCode, sizeof(kUnpackerStartCode));
                            offset += 4;
                          }
                          if (header >= 0) out[offset++] = static_cast<uint8_t>(header);
                          if (length > 0) std::memcpy(out + offset, data, length);
                          offset += length;
                        });
  }
  frame->setUsedSize(offset);

  const RtpPacketPtr& first = _packets.front();
  const RtpPacketPtr& last = _packets.back();
  unpackerFillCommon(last, *param);
  // Must follow the common fill, which has just stored the last packet's receive time; the frame
  // carries the earliest one.
  param->rxTs = static_cast<uint32_t>(firstReceive);
  param->seq = PktParser::getSequenceNumber(last);
  param->fmt = KZME::kPixelFormatH264;
  // Without the extension on both end packets, the sequence tracking below is left untouched as
  // well.
  if (extensionAware && PktParser::hasExtension(last) && PktParser::hasExtension(first)) {
    param->frameType = VideoPktParser::getPriority(last);
    param->isKeyFrame = VideoPktParser::isIdr(last) ? 1 : 0;
    param->rotation = VideoPktParser::getRotation(last);
    param->captureFlag = 0;
    param->txTs = VideoPktParser::getVideoSendTime(last);
    param->idrQueueTime = VideoPktParser::getRedundantDuration(first);
    param->idrQueueTimeValid = PktParser::getFrameFlag(first) ? 1 : 0;
    param->auxFlag2 = VideoPktParser::getFrameAttr(first);
    if (VideoPktParser::isExtended(first)) {
      param->orig_w = VideoPktParser::getOrigWidth(first);
      param->orig_h = VideoPktParser::getOrigHeight(first);
    }
    const uint16_t firstOriSeq = VideoPktParser::getOriSeq(first);
    if (_lastOriSeq.isEmpty()) {
      // The cast keeps the comparison in 16 bits, so 65535 is followed by 0. If the previous frame
      // ended at 41, a frame starting at 42 raises the index, and one starting at 44 resets it to
      // 0.
      _frameIndex = 0;
    } else if (static_cast<uint16_t>(_lastOriSeq.value() + 1) == firstOriSeq) {
      ++_frameIndex;
    } else {
      _frameIndex = 0;
    }
    param->frameIndex = _frameIndex;
    _lastOriSeq = VideoPktParser::getOriSeq(last);
  }
  // first and last refer into this container, so it may be cleared only after their final use.
  _packets.clear();
  return frame;
}

std::shared_ptr<KZPLAT::Sample> makeSample(const RtpPacketPtr& packet) {
  return unpackerPayloadSample<KZME::MESampleParam>(packet);
}

std::shared_ptr<KZPLAT::Sample> makeStdAudioSample(const RtpPacketPtr& packet) {
  std::shared_ptr<KZPLAT::Sample> sample = unpackerPayloadSample<KZME::AudioSampleParam>(packet);
  auto* param = unpackerParam<KZME::AudioSampleParam>(sample);
  if (param == nullptr) return nullptr;
  // A packet without contributing sources lists its own SSRC, so the source can be read from the
  // list in both cases.
  if (param->csrc.empty()) param->csrc.push_back(param->ssrc);
  param->seqAux = PktParser::getSequenceNumber(packet);
  param->oriSeq = param->seqAux;
  return sample;
}

namespace AIPacketParser {

namespace {
constexpr uint8_t kAiPayloadType = 35;
constexpr uint16_t kAiExtensionWords = 3;
constexpr uint32_t kAiHeaderRoom = 168;
constexpr uint32_t kAiPayloadHeader = 4;
}  // namespace

// Writes a four-byte head and then fixed-size entries in big-endian order; out must have room for
// all of them. Faces beyond kMaxEntries are cut off, and since the count travels in one byte that
// limit must not exceed 255.
uint32_t writePayload(uint8_t* out, const KZME::AIParam& record) {
  const uint32_t count = static_cast<uint32_t>(std::min(record.faces.size(), kMaxEntries));
  out[0] = record.type;
  out[1] = record.seq;
  out[2] = static_cast<uint8_t>(count);
  out[3] = 0;
  out += kAiPayloadHeader;
  for (uint32_t i = 0; i < count; ++i, out += kEntrySize) {
    const KZME::AIFaceRect& face = record.faces[i];
    putU32BE(out, static_cast<uint32_t>(face.id));
    putU16BE(out + 4, face.left);
    putU16BE(out + 6, face.top);
    putU16BE(out + 8, face.right);
    putU16BE(out + 10, face.bottom);
    out[12] = 0;
    out[13] = 0;
  }
  return count;
}

// Does no bounds check: the caller has to make sure that count entries are readable.
void readEntries(const uint8_t* in, uint32_t count, KZME::AIParam& record) {
  record.faces.resize(count);
  for (uint32_t i = 0; i < count; ++i, in += kEntrySize) {
    KZME::AIFaceRect& face = record.faces[i];
    face.id = static_cast<int32_t>(readU32BE(in));
    face.left = readU16BE(in, 4);
    face.top = readU16BE(in, 6);
    face.right = readU16BE(in, 8);
    face.bottom = readU16BE(in, 10);
  }
}

std::shared_ptr<KZPLAT::Sample> build(const KZME::AIParam& record) {
  const uint32_t count = static_cast<uint32_t>(std::min(record.faces.size(), kMaxEntries));
  std::shared_ptr<KZPLAT::Sample> packet = KZME::createTimestampSample(count * kEntrySize + kAiHeaderRoom);
  if (!packet) {
    KZPLAT::log("ME", KZPLAT::kLogError, "AiPktParser: no sample for %u entries", count);
    return nullptr;
  }
  // The header comes first because its resulting size is where the payload starts.
  if (!PktParser::initRtpHeader(packet, true, kAiExtensionWords, 0)) return nullptr;
  const uint32_t header = packet->getUsedSize();
  // The used size is extended before the payload is written, and a refusal ends the build with
  // nothing written past the header.
  if (!packet->setUsedSize(header + payloadLength(count))) return nullptr;
  PktParser::setPayloadType(packet, kAiPayloadType);
  VideoPktParser::setPriority(packet, 0);
  writePayload(packet->getData() + header, record);
  return packet;
}

bool parse(const RtpPacketPtr& packet, KZME::AIParam& record) {
  const uint32_t length = PktParser::getPayloadLength(packet);
  if (length < kAiPayloadHeader) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "AIPacketParser rtp size %d", static_cast<int>(length));
    return false;
  }
  const uint8_t* payload = PktParser::getPayload(packet);
  const uint32_t source = PktParser::getCsrcCount(packet) > 0 ? PktParser::getCsrc(packet, 0) : PktParser::getSsrc(packet);
  // Clears the low six bits, so sources differing only there share one tag: 0x1234567B becomes
  // 0x12345640.
  record.tagIndex = static_cast<int32_t>(source & 0xFFFFFFC0u);
  record.type = payload[0];
  record.seq = payload[1];
  const uint32_t count = payload[2];
  record.faces.resize(count);
  // Bytes after the last entry are tolerated; only a shortfall is refused. By then record already
  // has its new tag, type, sequence and face count, so its content counts only when true is
  // returned.
  if (length < count * kEntrySize + kAiPayloadHeader) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "AIPacketParser file size 1 %d", static_cast<int>(length));
    return false;
  }
  readEntries(payload + kAiPayloadHeader, count, record);
  return true;
}

}  // namespace AIPacketParser
}  // namespace KZNW
