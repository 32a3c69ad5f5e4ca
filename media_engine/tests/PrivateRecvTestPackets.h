/*
 * Builds packets in memory from plain field records, so that a test states only the fields it
 * cares about. The video and audio builders follow one order: allocate, write the descriptor,
 * append the payload at the used size the descriptor left, then set the header fields and the
 * receive time. The raw builder copies bytes as they are and sets no field. Each returns null when
 * its allocation fails, and the first two also when a descriptor step does.
 */
#pragma once

// Private media packets as the receive path's tests need them: every field
// set by name, the payload behind a video descriptor or an audio entry table.

#include <cstdint>
#include <cstring>
#include <vector>

#include "media_engine/src/Transport/KZPktHeader.h"

namespace kzrecvtest {

using Bytes = std::vector<uint8_t>;

struct VideoFields {
  uint8_t payloadType = 106;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  bool hasExtraId = false;
  uint32_t extraId = 0;
  bool marker = false;
  bool key = false;
  bool first = false;
  uint8_t layer = 0;
  uint16_t origin = 0;
  uint32_t durationMs = 33;
  Bytes payload = {0x41, 0x9A, 0x02, 0x03};
  uint64_t receiveMs = 0;
};

inline KZNW::KZPktPtr videoPacket(const VideoFields& f) {
  using namespace KZNW;
  KZPktPtr p = kzPktAllocateVideo(static_cast<uint32_t>(f.payload.size()));
  if (!p || !kzPktInitVideoDescriptor(p, 0, f.hasExtraId, false, false, 0)) return nullptr;
  // With the descriptor written, the used size is the payload's offset; taken earlier, the copy
  // would overwrite the descriptor.
  const uint32_t v = p->getUsedSize();
  if (!f.payload.empty()) std::memcpy(p->getData() + v, f.payload.data(), f.payload.size());
  p->setUsedSize(v + static_cast<uint32_t>(f.payload.size()));
  kzPktSetPayloadType(p, f.payloadType);
  kzPktSetSeq(p, f.seq);
  kzPktSetTimestamp(p, f.timestamp);
  kzPktSetSsrc(p, f.ssrc);
  // The id is set only if the descriptor was initialised with room for it.
  if (f.hasExtraId) kzPktSetExtraId(p, f.extraId);
  kzPktSetMarker(p, f.marker);
  kzPktSetKeyFrame(p, f.key);
  kzPktSetFirstOfFrame(p, f.first);
  kzPktSetPriority(p, f.layer);
  kzPktSetDescSeq(p, f.origin);
  // The reader's code, (n + 1) x unit: the writer's kzPktSetDuration is
  // no inverse of it.
  for (uint8_t k = 0; k < 4; ++k) {
    const uint32_t unit = kKZPktDurationUnits[k];
    // The count field holds 0 to 15 for 1 to 16 units, and the first unit that fits wins. For 33
    // ms, a unit of 1 fails as 33 exceeds 16, while a unit of 11 would store 2. A duration that no
    // unit fits leaves the fields as initialised.
    if (f.durationMs % unit == 0 && f.durationMs / unit >= 1 && f.durationMs / unit <= 16) {
      kzPktSetDurationUnit(p, k);
      kzPktSetDurationCount(p, static_cast<uint8_t>(f.durationMs / unit - 1));
      break;
    }
  }
  p->getParam<KZRtpBufferParam>()->receiveTimeMs = f.receiveMs;
  return p;
}

struct AudioBlockSpec {
  uint8_t length = 0;
  uint8_t seqOffset = 0;
  uint8_t kind = KZNW::KZAudioBlock::kPrimary;
};

struct AudioFields {
  uint8_t payloadType = 99;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  bool hasExtraId = false;
  uint32_t extraId = 0;
  std::vector<AudioBlockSpec> blocks = {{40, 0, KZNW::KZAudioBlock::kPrimary}};
  // Payload bytes behind the table; -1: exactly what the blocks need.
  int payloadBytes = -1;
  uint64_t receiveMs = 0;
};

inline KZNW::KZPktPtr audioPacket(const AudioFields& f) {
  using namespace KZNW;
  uint32_t need = 0;
  std::vector<KZAudioBlock> blocks;
  for (const AudioBlockSpec& b : f.blocks) {
    KZAudioBlock block;
    block.length = b.length;
    block.seqOffset = b.seqOffset;
    block.kind = b.kind;
    blocks.push_back(block);
    need += b.length;
  }
  const uint32_t bytes = f.payloadBytes < 0 ? need : static_cast<uint32_t>(f.payloadBytes);
  // Room for whichever is larger, so the payload may be shorter or longer than the table claims.
  // One 40-byte block with payloadBytes 10 allocates for 40 but marks only 10 bytes after the
  // table as used.
  KZPktPtr p = kzPktAllocateAudio(bytes > need ? bytes : need, static_cast<uint32_t>(blocks.size()));
  if (!p || !kzPktInitAudioDescriptor(p, static_cast<uint8_t>(blocks.size()), 0, f.hasExtraId)) return nullptr;
  if (!kzPktSetAudioBlocks(p, blocks)) return nullptr;
  const uint32_t a = p->getUsedSize();
  // The pattern 1, 8, 15 and so on repeats only after 256 bytes, so a block cut at a wrong offset
  // shows in its content.
  for (uint32_t i = 0; i < bytes; ++i) p->getData()[a + i] = static_cast<uint8_t>(i * 7 + 1);
  p->setUsedSize(a + bytes);
  kzPktSetPayloadType(p, f.payloadType);
  kzPktSetSeq(p, f.seq);
  kzPktSetTimestamp(p, f.timestamp);
  kzPktSetSsrc(p, f.ssrc);
  if (f.hasExtraId) kzPktSetExtraId(p, f.extraId);
  p->getParam<KZRtpBufferParam>()->receiveTimeMs = f.receiveMs;
  return p;
}

// A packet of these raw bytes (no descriptor written for it).
inline KZNW::KZPktPtr rawPacket(const Bytes& bytes) {
  // The spare 16 bytes keep the allocation above zero for empty input, which yields a packet with
  // used size 0.
  KZNW::KZPktPtr p = KZNW::kzPktAllocate(static_cast<uint32_t>(bytes.size()) + 16);
  if (!p) return nullptr;
  if (!bytes.empty()) std::memcpy(p->getData(), bytes.data(), bytes.size());
  p->setUsedSize(static_cast<uint32_t>(bytes.size()));
  return p;
}

}  // namespace kzrecvtest
