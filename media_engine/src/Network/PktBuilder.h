#pragma once

// Packet builders of the send path: one per payload kind (PktParser.h), each
// turning one encoded sample into the RTP packets that carry it. A send
// session owns one and calls it on its queue for every frame; only the audio
// builder keeps state between frames.

#include <cstdint>
#include <memory>
#include <vector>

#include "kzplat/src/CircularQueue.h"
#include "kzplat/src/Sample.h"
#include "media_engine/src/Network/AudioPktParser.h"
#include "media_engine/src/Network/PacketPacker.h"

namespace KZNW {

class IPktBuilder {
 public:
  virtual ~IPktBuilder() = default;
  // Appends the frame's packets to out and returns it. Sequence numbers are
  // left to the caller.
  virtual SampleList& build(SampleList& out, const std::shared_ptr<KZPLAT::Sample>& frame,
                            uint16_t payloadType) = 0;
  // A packet that goes with the frame besides its media (the analysis
  // record of a video frame); the default has none.
  virtual std::shared_ptr<KZPLAT::Sample>& buildExtra(std::shared_ptr<KZPLAT::Sample>& out,
                                                      const std::shared_ptr<KZPLAT::Sample>& frame);
};

// Kinds 0 and 4: the whole sample in one packet.
class PktBuilder : public IPktBuilder {
 public:
  SampleList& build(SampleList& out, const std::shared_ptr<KZPLAT::Sample>& frame, uint16_t payloadType) override;
};

// Kind 1: NAL units with the video extension.
class PktBuilderSVC : public IPktBuilder {
 public:
  SampleList& build(SampleList& out, const std::shared_ptr<KZPLAT::Sample>& frame, uint16_t payloadType) override;
  // The analysis record the frame carries, as its own packet; empty without.
  std::shared_ptr<KZPLAT::Sample>& buildExtra(std::shared_ptr<KZPLAT::Sample>& out,
                                              const std::shared_ptr<KZPLAT::Sample>& frame) override;
};

// Kind 2: NAL units, no extension.
class PktBuilderAVC : public IPktBuilder {
 public:
  SampleList& build(SampleList& out, const std::shared_ptr<KZPLAT::Sample>& frame, uint16_t payloadType) override;
};

// Kind 5: H.263.
class PktBuilderH263P : public IPktBuilder {
 public:
  SampleList& build(SampleList& out, const std::shared_ptr<KZPLAT::Sample>& frame, uint16_t payloadType) override;
};

// Kind 3: audio frames of 20 ms (samples with a KZME::AudioSampleParam whose
// payload holds the primary encoding, and the secondary one at
// secondaryOffset), collected into packets of packetDuration with the
// secondary encodings of the packet's own frames and of earlier packets as
// redundancy. A block the extension cannot describe (empty, longer than 255
// bytes, further than 15 frames back, or outside its frame's bytes) is left
// out; a frame whose own primary block cannot be described gives no packet.
class PktBuilderAudio : public IPktBuilder {
 public:
  static constexpr int32_t kFrameMs = 20;
  static constexpr size_t kRecentFrames = 8;
  static constexpr size_t kHistoryFrames = 40;

  PktBuilderAudio();

  SampleList& build(SampleList& out, const std::shared_ptr<KZPLAT::Sample>& frame, uint16_t payloadType) override;

  void setPacketDuration(int32_t ms) { _packetDuration = ms; }  // 20 to 160
  void setRedundancyLevel(int32_t level) { _redundancyLevel = level; }
  // 1: levels three packets apart; anything else: one (see
  // KZME::audioRedundancyPacketsApart).
  void setRedundancySpacing(uint8_t spacing) { _redundancySpacing = spacing; }
  void setWithSecondary(int32_t withSecondary) { _withSecondary = withSecondary; }

 private:
  // Appends the block when the extension can describe it; false otherwise.
  bool addBlock(const std::shared_ptr<KZPLAT::Sample>& frame, uint16_t currentOriSeq, bool secondary,
                uint32_t kind);

  int32_t _packetDuration = kFrameMs;
  int32_t _redundancyLevel = 0;
  uint8_t _redundancySpacing = 0;
  int32_t _withSecondary = 1;
  KZPLAT::CircularQueue<std::shared_ptr<KZPLAT::Sample>> _recentFrames;
  KZPLAT::CircularQueue<std::shared_ptr<KZPLAT::Sample>> _history;
  int32_t _accumulated = 0;
  std::vector<RedundantBlock> _blocks;  // reused for every packet
  uint32_t _leftOutBlocks = 0;          // for the throttled log line
};

// The builder of a payload kind, or null for a kind without one.
std::unique_ptr<IPktBuilder> createPktBuilder(int payloadKind);

}  // namespace KZNW
