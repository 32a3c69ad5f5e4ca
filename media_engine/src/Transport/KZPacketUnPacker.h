#pragma once

// From private media packets back to codec frames: the packets of one video
// frame become an Annex B H.264 access unit (single units, STAP-A, FU-A) or
// an H.263 / H.263+ picture; a single packet becomes a plain or an audio
// frame. The four-byte start-code search both packetisers use is
// KZNW::findStartCode (PacketPacker.h).
//
// Every packet handed in must have passed kzPktIsWellFormed for its kind;
// one that does not is dropped. Payload bytes are not trusted: a unit or
// header that runs past its payload, or output that would pass the frame's
// allocation, drops the whole frame with its collected packets, and nothing
// outside the packets or the frame is touched. The collection is bounded.
// No locks: an unpacker belongs to one frame builder on one queue.

#include <cstdint>
#include <memory>
#include <vector>

#include "media_engine/src/Network/PacketPacker.h"
#include "media_engine/src/Transport/KZPktHeader.h"

namespace KZNW {

class KZPacketUnPacker {
 public:
  // Packets one frame may collect before it is given up: well above a
  // 4K key frame at 1200-byte packets.
  static constexpr size_t kMaxCollected = 4096;

  KZPacketUnPacker();

  // Each returns the frame the packet completes, or null (still collecting,
  // or the frame was dropped).
  // Payload kind 2: the H.264 frame with the common fields.
  KZPktPtr unpackAvc(const KZPktPtr& packet);
  // Payload kind 1: also the layer fields of the descriptor and continuity.
  KZPktPtr unpackSvc(const KZPktPtr& packet);
  // Payload kind 5: payload type 96 as RFC 4629, 34 as RFC 2190.
  KZPktPtr unpackH263(const KZPktPtr& packet);
  // Payload kind 0: the payload (from V) with a plain media parameter.
  KZPktPtr unpackPacket(const KZPktPtr& packet);
  // Payload kind 4: the payload (from V) with an audio parameter.
  KZPktPtr unpackAudioPacket(const KZPktPtr& packet);

  size_t collected() const { return _packets.size(); }
  // How many kind-1 frames in a row began right after the previous one.
  uint32_t consecutiveFrames() const { return _consecutiveFrames; }

 private:
  // Appends a well-formed packet; true when it has the marker.
  bool collect(const KZPktPtr& packet, int kind);
  KZPktPtr assembleNal(bool layered);
  KZPktPtr assembleH263();

  std::vector<KZPktPtr> _packets;  // reserved once, cleared per frame
  bool _hasLastFrameEnd = false;
  uint16_t _lastFrameEnd = 0;
  uint32_t _consecutiveFrames = 0;
};

}  // namespace KZNW
