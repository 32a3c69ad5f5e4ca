/*
 * Rebuilds codec frames from packets. For video, collect gathers packets in the order they arrive
 * until one carries the marker, then assembleNal or assembleH263 writes their payloads into one
 * new sample through a bounded writer and empties the collection, whether or not the frame
 * succeeds. Nothing is reordered here, so the caller must hand in packets in sequence. The plain
 * and audio paths skip the collection and copy one packet into one frame.
 */
#include "media_engine/src/Transport/KZPacketUnPacker.h"

#include <algorithm>
#include <cstring>

#include "kzplat/src/Log.h"
#include "kzplat/src/SampleAllocator.h"
#include "media_engine/include/MediaSample.h"

namespace KZNW {

namespace {

constexpr uint8_t kUnPackStartCode[4] = {0, 0, 0, 1};
constexpr int kUnPackStapA = 24;
constexpr int kUnPackFuA = 28;
// Room per packet beyond its used size. A single unit grows by a 4-byte start code and a first
// fragment by 3 bytes net; an aggregate gains 2 bytes per unit, so one with many tiny units relies
// on the writer's limit.
constexpr uint32_t kUnPackNalSlack = 32;
constexpr uint32_t kUnPackH263Slack = 100;
constexpr uint8_t kUnPackH263PlusType = 96;
constexpr uint8_t kUnPackH263Type = 34;

// Bounded writer into a frame sample; once anything would pass the end it
// refuses the rest, and the frame is dropped.
class UnPackFrameWriter {
 public:
  UnPackFrameWriter(uint8_t* out, uint32_t room) : _out(out), _room(room) {}
  bool put(const void* data, uint32_t length) {
    if (!fits(length)) return false;
    if (length > 0) std::memcpy(_out + _used, data, length);
    _used += length;
    return true;
  }
  bool putByte(uint8_t byte) { return put(&byte, 1); }
  bool fits(uint32_t length) {
    // _used never exceeds _room, so the subtraction cannot wrap, as a sum of _used and length
    // could. The failure sticks: a later, smaller write is refused too, which keeps a gap out of
    // the frame.
    if (length > _room - _used) _failed = true;
    return !_failed;
  }
  bool failed() const { return _failed; }
  uint32_t used() const { return _used; }

 private:
  uint8_t* _out;
  uint32_t _room;
  uint32_t _used = 0;
  bool _failed = false;
};

// One packet's H.264 payload as Annex B; false for a malformed payload.
bool unpackNalPayload(UnPackFrameWriter& out, const uint8_t* payload, uint32_t length) {
  if (length == 0) return false;
  const int type = payload[0] & 0x1F;
  if (type == kUnPackStapA) {
    uint32_t pos = 1;
    while (pos < length) {
      // Both length bytes must be there; this also keeps the subtraction in the next check from
      // wrapping.
      if (length - pos < 2) return false;
      // The unit length is big-endian: bytes 0x01 0x2C mean 300, and pos then moves on by 302.
      const uint32_t unit = (uint32_t(payload[pos]) << 8) | payload[pos + 1];
      if (unit > length - pos - 2) return false;
      if (!out.put(kUnPackStartCode, 4) || !out.put(payload + pos + 2, unit)) return false;
      pos += 2 + unit;
    }
    return true;
  }
  if (type == kUnPackFuA) {
    if (length < 2) return false;
    // Start bit set, end and reserved bits clear: the first fragment. Its unit header is rebuilt
    // from both bytes, so 0x7C 0x85 gives 0x60 | 0x05 = 0x65. Other fragments are appended bare,
    // continuing the bytes already written.
    if ((payload[1] & 0xE0) == 0x80) {
      if (!out.put(kUnPackStartCode, 4)) return false;
      if (!out.putByte(static_cast<uint8_t>((payload[0] & 0xE0) | (payload[1] & 0x1F)))) return false;
    }
    return out.put(payload + 2, length - 2);
  }
  return out.put(kUnPackStartCode, 4) && out.put(payload, length);
}

// The fields every rebuilt frame takes from a packet.
void unpackCommon(const KZPktPtr& packet, KZME::MESampleParam& param) {
  param.ssrc = kzPktGetSsrc(packet);
  if (kzPktHasExtraId(packet)) {
    // A new parameter may have an empty list, and the index below needs an element.
    if (param.csrc.empty()) param.csrc.push_back(0);
    param.csrc[0] = kzPktGetExtraId(packet);
  }
  param.type = kzPktGetPayloadType(packet);
  param.pts_ms = kzPktGetTimestamp(packet);
  param.dts = static_cast<int64_t>(param.pts_ms);
}

uint32_t unpackReceiveTime(const KZPktPtr& packet) {
  // A packet without this parameter counts as time 0, which then wins the minimum taken in
  // assembleNal.
  const auto* param = packet->getParam<KZRtpBufferParam>();
  return param != nullptr ? static_cast<uint32_t>(param->receiveTimeMs) : 0;
}

template <class T>
T* unpackFrameParam(const KZPktPtr& frame) {
  // Null covers both a failed allocation and a parameter of another type, so callers need one
  // check.
  return frame ? dynamic_cast<T*>(frame->getParam()) : nullptr;
}

KZPktPtr unpackPlainSample(uint32_t size) {
  KZPktPtr sample = KZPLAT::SampleAllocator::allocate(size, static_cast<uint32_t>(sizeof(KZME::MESampleParam)), 0);
  if (!sample || !sample->getData() || sample->emplaceParam<KZME::MESampleParam>() == nullptr) return nullptr;
  return sample;
}

// A single-packet frame: its payload (from V) into a sample of the packet's
// used size made by `create`.
template <class T, class Create>
KZPktPtr unpackSingle(const KZPktPtr& packet, int kind, Create create) {
  if (!kzPktIsWellFormed(packet, kind)) return nullptr;
  const uint32_t length = kzPktGetPayloadLength(packet);
  KZPktPtr frame = create(std::max<uint32_t>(packet->getUsedSize(), 1));
  T* param = unpackFrameParam<T>(frame);
  KZPLAT_ASSERT(param != nullptr);
  if (param == nullptr) return nullptr;
  // An empty payload is valid and gives a frame of used size 0.
  if (length > 0 && !frame->writeData(0, kzPktGetPayload(packet), length)) return nullptr;
  frame->setUsedSize(length);
  unpackCommon(packet, *param);
  return frame;
}

}  // namespace

KZPacketUnPacker::KZPacketUnPacker() { _packets.reserve(256); }

bool KZPacketUnPacker::collect(const KZPktPtr& packet, int kind) {
  if (!kzPktIsWellFormed(packet, kind)) return false;
  // A lost marker would otherwise let the collection grow without end. The packet in hand is kept
  // and starts the next collection.
  if (_packets.size() >= kMaxCollected) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "KZPacketUnPacker: %u packets without a marker dropped",
                static_cast<unsigned>(_packets.size()));
    _packets.clear();
  }
  _packets.push_back(packet);
  return kzPktGetMarker(packet);
}

KZPktPtr KZPacketUnPacker::unpackAvc(const KZPktPtr& packet) {
  return collect(packet, kPayloadSimpleVideo) ? assembleNal(false) : nullptr;
}

KZPktPtr KZPacketUnPacker::unpackSvc(const KZPktPtr& packet) {
  return collect(packet, kPayloadVideo) ? assembleNal(true) : nullptr;
}

KZPktPtr KZPacketUnPacker::unpackH263(const KZPktPtr& packet) {
  return collect(packet, kPayloadOther) ? assembleH263() : nullptr;
}

KZPktPtr KZPacketUnPacker::assembleNal(bool layered) {
  KZPLAT_ASSERT(!_packets.empty());
  if (_packets.empty()) return nullptr;
  uint64_t capacity = 0;
  // Summed in 64 bits, so that the total cannot wrap before it is compared with the limit and
  // narrowed.
  for (const KZPktPtr& p : _packets) capacity += uint64_t(p->getUsedSize()) + kUnPackNalSlack;
  KZPktPtr frame;
  if (capacity < KZPLAT::Sample::kMaxCapacity) frame = KZME::createVideoSample(static_cast<uint32_t>(capacity));
  auto* param = unpackFrameParam<KZME::VideoSampleParam>(frame);
  KZPLAT_ASSERT(param != nullptr);
  if (param == nullptr) {
    _packets.clear();
    return nullptr;
  }

  // The room asked for bounds the output, whatever the pool handed out.
  UnPackFrameWriter out(frame->getData(), std::min<uint32_t>(frame->getSize(), static_cast<uint32_t>(capacity)));
  uint32_t firstReceive = UINT32_MAX;
  for (const KZPktPtr& p : _packets) {
    firstReceive = std::min(firstReceive, unpackReceiveTime(p));
    if (!unpackNalPayload(out, kzPktGetPayload(p), kzPktGetPayloadLength(p))) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "KZPacketUnPacker: malformed H.264 payload, %u packets dropped",
                  static_cast<unsigned>(_packets.size()));
      _packets.clear();
      return nullptr;
    }
  }
  frame->setUsedSize(out.used());

  // References into _packets: the collection may be cleared only after the last field is read.
  const KZPktPtr& first = _packets.front();
  const KZPktPtr& last = _packets.back();
  unpackCommon(last, *param);
  param->seq = kzPktGetSeq(last);
  param->fmt = KZME::kPixelFormatH264;
  // Every kind keeps its arrival: the receive session measures waiting by it.
  param->rxTs = firstReceive;
  if (layered) {
    // Layer, key-frame and rotation fields come from the last packet; duration, extra byte, frame
    // flag and resolution come from the first.
    param->frameType = kzPktGetPriority(last);
    param->isKeyFrame = kzPktIsKeyFrame(last) ? 1 : 0;
    param->rotation = kzPktGetRotation(last);
    param->captureFlag = 0;
    param->txTs = kzPktGetTimestamp(last);
    param->idrQueueTime = kzPktGetDuration(first);
    param->auxFlag2 = kzPktGetExtraByte(first);
    param->idrQueueTimeValid = kzPktGetFrameFlag(first) ? 1 : 0;
    if (kzPktHasResolution(first)) {
      param->orig_w = kzPktGetOrigWidth(first);
      param->orig_h = kzPktGetOrigHeight(first);
    }
    // The cast makes the sequence wrap, so a frame starting at 0 follows one that ended at 65535.
    // A dropped frame does not get this far and leaves _lastFrameEnd alone, so the next frame
    // normally shows a gap and restarts the count at 0.
    if (_hasLastFrameEnd && kzPktGetSeq(first) == static_cast<uint16_t>(_lastFrameEnd + 1)) {
      ++_consecutiveFrames;
    } else {
      _consecutiveFrames = 0;
    }
    param->frameIndex = _consecutiveFrames;
    _hasLastFrameEnd = true;
    _lastFrameEnd = kzPktGetSeq(last);
  }
  _packets.clear();
  return frame;
}

KZPktPtr KZPacketUnPacker::assembleH263() {
  uint64_t capacity = 0;
  for (const KZPktPtr& p : _packets) capacity += uint64_t(p->getUsedSize()) + kUnPackH263Slack;
  KZPktPtr frame;
  if (capacity < KZPLAT::Sample::kMaxCapacity) frame = KZME::createVideoSample(static_cast<uint32_t>(capacity));
  auto* param = unpackFrameParam<KZME::VideoSampleParam>(frame);
  KZPLAT_ASSERT(param != nullptr);
  if (param == nullptr) {
    _packets.clear();
    return nullptr;
  }
  std::memset(frame->getData(), 0, frame->getSize());

  UnPackFrameWriter out(frame->getData(), std::min<uint32_t>(frame->getSize(), static_cast<uint32_t>(capacity)));
  uint8_t pendingByte = 0;
  uint32_t pendingBits = 0;
  bool abandoned = false;
  for (const KZPktPtr& p : _packets) {
    const uint8_t* payload = kzPktGetPayload(p);
    const uint32_t length = kzPktGetPayloadLength(p);
    const uint8_t type = kzPktGetPayloadType(p);
    if (type == kUnPackH263PlusType) {
      if (length < 2) {
        abandoned = true;
        break;
      }
      // Two fixed bytes, one more if bit 0x02 is set, and a 6-bit length of an extra header split
      // over both bytes: 0x05 0x08 gives 2 + 0 + 32 + 1 = 35.
      const uint32_t skip = 2 + ((payload[0] & 0x02) ? 1 : 0) + (payload[0] & 0x01) * 32 + (payload[1] >> 3);
      // A header longer than the payload leaves nothing to copy: the frame
      // cannot be rebuilt.
      if (skip > length) {
        abandoned = true;
        break;
      }
      // Bit 0x04 says that the two zero bytes opening a start code were left out of the payload;
      // the first two bytes of the array put them back.
      if ((payload[0] & 0x04) && !out.put(kUnPackStartCode, 2)) break;
      if (!out.put(payload + skip, length - skip)) break;
    } else if (type == kUnPackH263Type) {
      // The fields below read up to payload[3].
      if (length < 4) {
        abandoned = true;
        break;
      }
      const uint8_t b0 = payload[0];
      const bool f = (b0 & 0x80) != 0;
      const bool pBit = (b0 & 0x40) != 0;
      // The header takes 4, 8 or 12 bytes, depending on the two top bits of the first byte.
      const uint32_t header = !f ? 4 : (pBit ? 12 : 8);
      const uint32_t r = !f ? ((payload[1] & 1) * 8 + (payload[2] >> 5)) : (payload[3] & 3);
      // sbit counts the bits to ignore at the front of the first data byte, ebit those at the end
      // of the last one.
      const uint32_t sbit = (b0 >> 3) & 7;
      const uint32_t ebit = b0 & 7;
      const uint32_t src = payload[1] >> 5;
      if (header > length || ((b0 & 0xF8) == 0 && (src == 0 || src > 5) && r != 0)) {
        abandoned = true;
        break;
      }
      const uint8_t* data = payload + header;
      uint32_t rest = length - header;
      if (pendingBits != 0 || sbit != 0) {
        // Packets may split a byte between them, and the halves must fit. After ebit 3, five high
        // bits are pending, so the next packet needs sbit 5; its low three bits (mask 0x07)
        // complete the byte.
        if (sbit != pendingBits || rest == 0) {
          abandoned = true;
          break;
        }
        if (!out.putByte(static_cast<uint8_t>(pendingByte | (data[0] & (0xFF >> sbit))))) break;
        pendingByte = 0;
        pendingBits = 0;
        ++data;
        --rest;
      }
      // The test for rest also protects rest - 1 below: the merge above may have used up the only
      // data byte.
      if (ebit == 0 || rest == 0) {
        if (!out.put(data, rest)) break;
      } else {
        if (!out.put(data, rest - 1)) break;
        // The shared last byte is held back, its ignored bits cleared, so that the next packet's
        // bits can be merged into it.
        pendingByte = static_cast<uint8_t>(data[rest - 1] & (0xFF << ebit));
        pendingBits = 8 - ebit;
      }
      // No packet follows the marker, so the held byte goes out with zeros in its low bits.
      if (kzPktGetMarker(p) && pendingBits != 0) {
        if (!out.putByte(pendingByte)) break;
        pendingByte = 0;
        pendingBits = 0;
      }
    }
  }
  // A refused write leaves the loop without setting abandoned, so the writer is asked as well.
  if (abandoned || out.failed()) {
    _packets.clear();
    return nullptr;
  }
  frame->setUsedSize(out.used());
  const KZPktPtr& last = _packets.back();
  param->type = kzPktGetPayloadType(last);
  param->pts_ms = kzPktGetTimestamp(last);
  param->ssrc = kzPktGetSsrc(last);
  if (kzPktHasExtraId(last)) {
    if (param->csrc.empty()) param->csrc.push_back(0);
    param->csrc[0] = kzPktGetExtraId(last);
  }
  _packets.clear();
  return frame;
}

KZPktPtr KZPacketUnPacker::unpackPacket(const KZPktPtr& packet) {
  return unpackSingle<KZME::MESampleParam>(packet, kPayloadUnknown,
                                           [](uint32_t size) { return unpackPlainSample(size); });
}

KZPktPtr KZPacketUnPacker::unpackAudioPacket(const KZPktPtr& packet) {
  KZPktPtr frame = unpackSingle<KZME::AudioSampleParam>(packet, kPayloadSimpleAudio,
                                                         [](uint32_t size) { return KZME::createAudioSample(size); });
  // Null when no frame was made, in which case the null frame is returned as it is.
  if (auto* param = unpackFrameParam<KZME::AudioSampleParam>(frame)) {
    param->seqAux = kzPktGetSeq(packet);
    param->oriSeq = param->seqAux;
  }
  return frame;
}

}  // namespace KZNW
