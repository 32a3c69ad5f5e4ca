#pragma once

// The payload builder of private audio streams: gathers 20 ms frames into
// one packet of the chosen packet time and adds, behind the frames' own
// (primary) encodings, their secondary encodings and the secondary
// encodings of older frames as redundant blocks, so that a receiver can
// conceal losses without retransmission. Each frame sample holds its
// encodings in its payload and a KZME::AudioSampleParam:
//   audio sequence       oriSeq
//   primary length       primaryLength (the first bytes of the payload)
//   secondary length     secondaryLength (0: none)
//   secondary offset     secondaryOffset (from the payload's start)
//   audio mark flag      frameFlag
//   audio frame value    energy (7 bits, larger values sent as 127)
//   audio frame flag     audioFlag
//   audio state flag     vad (sent as 1 when at least 1)
//
// Frames are kept (shared) in two histories, the last 8 for primary blocks
// and the last 40 for secondary and redundant blocks. One builder belongs to
// one send session, on the send processor's queue thread. Steady state
// allocates only the packet itself.

#include <array>
#include <cstdint>
#include <vector>

#include "media_engine/src/Transport/KZPktBuilder.h"

namespace KZNW {

class KZPktBuilderAudio : public IKZPktBuilder {
 public:
  static constexpr uint32_t kFrameMs = 20;
  static constexpr uint32_t kPrimaryHistory = 8;
  static constexpr uint32_t kBlockHistory = 40;
  static constexpr uint32_t kMaxPacketTimeMs = kFrameMs * kPrimaryHistory;

  KZPktBuilderAudio();

  // Zero or one packet. A frame with no audio parameter, or whose primary
  // length is outside 1..255 or beyond its payload, gives none and is not
  // kept.
  KZPktList build(const KZPktPtr& frame) override;

  // Takes effect at the next frame; frames already waiting are not lost.
  // Above 160 ms is refused with a log line (the last value stays).
  bool setPacketTime(uint32_t ms);
  void setRedundantLevels(uint8_t levels) { _redundantLevels = levels; }
  // 1 spaces redundant groups three packet times apart, any other one (see
  // KZME::audioRedundancyPacketsApart).
  void setRedundantMode(uint8_t mode) { _redundantMode = mode; }
  void setSecondaryEnabled(uint32_t enabled) { _secondaryEnabled = enabled; }
  uint32_t getPacketTime() const { return _packetTime; }

 private:
  // A fixed ring of frame samples, oldest first when indexed.
  template <uint32_t N>
  struct History {
    std::array<KZPktPtr, N> slots;
    uint32_t head = 0;  // index of the oldest
    uint32_t count = 0;
    void push(const KZPktPtr& frame) {
      if (count == N) {
        slots[head] = frame;
        head = (head + 1) % N;
      } else {
        slots[(head + count) % N] = frame;
        ++count;
      }
    }
    // 0 is the oldest, count - 1 the newest.
    const KZPktPtr& at(uint32_t i) const { return slots[(head + i) % N]; }
  };

  // The secondary encoding of a frame, or false (logged with `who`) when it
  // has none or one that cannot fit an entry.
  bool secondaryOf(const KZPktPtr& frame, const char* who, KZAudioBlock* block) const;
  void addBlock(const KZAudioBlock& block);
  void addPrimaryBlocks(uint32_t c, uint16_t s);
  void addSecondaryBlocks(uint32_t c, uint16_t s);
  void addRedundantBlocks(uint32_t c, uint16_t s);

  uint32_t _packetTime = kFrameMs;
  uint32_t _redundantLevels = 0;
  uint8_t _redundantMode = 0;
  uint32_t _secondaryEnabled = 1;
  History<kPrimaryHistory> _primary;
  History<kBlockHistory> _history;
  uint32_t _accumulatedMs = 0;
  std::vector<KZAudioBlock> _blocks;
};

}  // namespace KZNW
