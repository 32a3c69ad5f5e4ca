/*
 * Extends wrapping 32-bit stamps by adding the signed difference from the SSRC's previous stamp to
 * a 64-bit running time. A change of CSRC or payload type moves only the reference stamps, so the
 * running times carry on without a jump. Redundant copies are marked as having no times and add
 * nothing to them.
 */
#include "media_engine/src/ana/PacketPreProcessor.h"

#include "media_engine/src/ana/AnaLogger.h"
#include "media_engine/src/ana/PacketParam.h"

namespace ANA {

bool PacketPreProcessor::process(KZPLAT::Sample& packet) {
  PacketParam* param = packetParamOf(&packet);
  if (param == nullptr) return false;
  return process(*param);
}

bool PacketPreProcessor::process(PacketParam& packet) {
  auto it = _history.find(packet.ssrc);
  if (it == _history.end()) {
    // The scan over all streams runs only when a new SSRC meets a full map.
    if (_history.size() >= kMaxStreams) {
      auto oldest = _history.begin();
      for (auto scan = _history.begin(); scan != _history.end(); ++scan) {
        if (scan->second.lastUse < oldest->second.lastUse) oldest = scan;
      }
      ANA_LOG(1, "PacketPreProcessor too many streams, forget ssrc %u", oldest->first);
      _history.erase(oldest);
    }
    ANA_LOG(2, "construct PacketPreProcessor data map for ssrc %u, csrc %u", packet.ssrc, packet.csrc);
    History fresh;
    fresh.csrc = packet.csrc;
    fresh.payloadType = packet.payloadType;
    // Seeding with the packet's own stamps makes both differences below 0, so the first continuous
    // times equal the raw stamps.
    fresh.lastSendTs = packet.timestamp;
    fresh.sendTime = packet.timestamp;
    fresh.lastRecvTs = packet.netRecvTimestamp;
    fresh.recvTime = packet.netRecvTimestamp;
    it = _history.emplace(packet.ssrc, fresh).first;
  }
  History& h = it->second;
  h.lastUse = ++_useCounter;

  if (packet.csrc != h.csrc) {
    ANA_LOG(3, "PacketPreProcessor csrc change from %u to %u for ssrc %u", h.csrc, packet.csrc, packet.ssrc);
    h.csrc = packet.csrc;
    // The stamps may now come from another clock. With the difference forced to 0, this packet
    // gets the same continuous time as the one before it.
    h.lastSendTs = packet.timestamp;
    h.lastRecvTs = packet.netRecvTimestamp;
  }
  if (packet.payloadType != h.payloadType) {
    ANA_LOG(2, "PacketPreProcessor payload change from %u to %u for ssrc %u", unsigned(h.payloadType),
            unsigned(packet.payloadType), packet.ssrc);
    h.payloadType = packet.payloadType;
    h.lastSendTs = packet.timestamp;
    h.lastRecvTs = packet.netRecvTimestamp;
  }
  if (packet.isRdt) {
    packet.unwrappedSendAbsent = 1;
    packet.unwrappedRecvAbsent = 1;
    return true;
  }

  // Unsigned subtraction survives the wrap: from 4294967290 to 14 gives 20.
  const int32_t d = int32_t(packet.timestamp - h.lastSendTs);
  // Out-of-range steps are only logged; they are still added.
  if (d > 1000 || d < -200) {
    ANA_LOG(1, "PacketPreProcessor abnormal send ts last=%u, cur=%u, diff=%d, oriSeq=%u", h.lastSendTs,
            packet.timestamp, d, unsigned(packet.seq));
  }
  // Widening through int64_t keeps the sign, so a reordered packet with d = -40 lowers the running
  // time by 40.
  h.sendTime += uint64_t(int64_t(d));
  packet.unwrappedSendTime = h.sendTime;
  packet.unwrappedSendAbsent = 0;
  h.lastSendTs = packet.timestamp;

  const int32_t r = int32_t(packet.netRecvTimestamp - h.lastRecvTs);
  if (r > 1000 || r < 0) {
    ANA_LOG(1, "PacketPreProcessor abnormal recv ts last=%u, cru=%u, diff=%d, oriSeq=%u", h.lastRecvTs,
            packet.netRecvTimestamp, r, unsigned(packet.seq));
  }
  h.recvTime += uint64_t(int64_t(r));
  packet.unwrappedRecvTime = h.recvTime;
  packet.unwrappedRecvAbsent = 0;
  h.lastRecvTs = packet.netRecvTimestamp;
  return true;
}

// An unknown SSRC is left alone; after an erase, its next packet builds a fresh history.
void PacketPreProcessor::reset(uint32_t ssrc) {
  ANA_LOG(2, "PacketPreProcessor reset his for ssrc %d", int(ssrc));
  auto it = _history.find(ssrc);
  if (it == _history.end()) return;
  ANA_LOG(2, "PacketPreProcessor reset his for ssrc %d ok", int(ssrc));
  _history.erase(it);
}

}  // namespace ANA
