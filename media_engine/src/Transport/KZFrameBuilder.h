#pragma once

// The frame builders of the private receive sessions: one per payload kind,
// fed the packets that the session's ordering stage released, one at a time
// and in order, and giving back the frames those packets complete. Video
// builders collect a frame up to its marker packet and rebuild the bitstream
// through KZPacketUnPacker; the audio builders turn each packet into frames
// at once. No locks: a builder lives as long as its session and runs on the
// session's queue.
//
// Every packet handed in should have passed kzPktIsWellFormed for the
// builder's kind; one that does not yields no frame.
//
// Audio frames carry the packet's fields in KZME::AudioSampleParam:
//   audio sequence         oriSeq (the header sequence; redundant frames
//                          count back by their block's sequence offset)
//   second sequence        seqAux (the header sequence)
//   redundancy offset      auxIndex (primary: the largest sequence offset of
//                          its redundant blocks, 0 without; redundant: -1)
//   redundant-copy flag    isRdt
//   audio mark flag        frameFlag
//   audio frame value      energy
//   audio frame flag       audioFlag
//   audio state flag       vad
//   extra id               csrc[0] (only with the extra-id flag)
//   timestamp              pts_ms and txTs; rxTs the low 32 bits of the
//                          packet's KZRtpBufferParam::receiveTimeMs

#include <cstdint>
#include <memory>
#include <vector>

#include "media_engine/src/Transport/KZPacketUnPacker.h"
#include "media_engine/src/Transport/KZPktHeader.h"

namespace KZNW {

// Frames a build call completes. The caller keeps one list and clears it
// between calls, so that steady state allocates nothing for the list.
using KZFrameList = std::vector<KZPktPtr>;

class IKZFrameBuilder {
 public:
  virtual ~IKZFrameBuilder() = default;

  // Appends to `frames` (not cleared first) the frames this packet
  // completes, in order; possibly none. A frame sample of 0 bytes is
  // appended like any other.
  virtual void build(const KZPktPtr& packet, KZFrameList& frames) = 0;

  // The builder of a payload kind: 0 KZFrameBuilder, 1 KZFrameBuilderSVC,
  // 2 KZFrameBuilderAVC, 3 KZFrameBuilderAudio, 4 KZFrameBuilderStdAudio,
  // 5 KZFrameBuilderH263; null for any other kind.
  static std::unique_ptr<IKZFrameBuilder> create(int payloadKind);
};

// Kind 0: each packet's payload is one frame.
class KZFrameBuilder : public IKZFrameBuilder {
 public:
  void build(const KZPktPtr& packet, KZFrameList& frames) override;

 private:
  KZPacketUnPacker _unpacker;
};

// Kind 1: an H.264 frame with the descriptor's layer fields per marker packet.
class KZFrameBuilderSVC : public IKZFrameBuilder {
 public:
  void build(const KZPktPtr& packet, KZFrameList& frames) override;
  size_t collected() const { return _unpacker.collected(); }

 private:
  KZPacketUnPacker _unpacker;
};

// Kind 2: an H.264 frame per marker packet.
class KZFrameBuilderAVC : public IKZFrameBuilder {
 public:
  void build(const KZPktPtr& packet, KZFrameList& frames) override;
  size_t collected() const { return _unpacker.collected(); }

 private:
  KZPacketUnPacker _unpacker;
};

// Kind 3 (Opus): the redundant blocks of a packet as frames of their own,
// older ones first in table order, then the primary frame. A packet whose
// entry table or blocks run past its end yields nothing.
class KZFrameBuilderAudio : public IKZFrameBuilder {
 public:
  // Milliseconds one block covers: a redundant frame's time lies its
  // sequence offset times this before the primary's.
  static constexpr uint32_t kBlockMs = 20;
  // Room beyond a block's bytes in each audio sample.
  static constexpr uint32_t kFrameSlack = 64;

  KZFrameBuilderAudio();
  void build(const KZPktPtr& packet, KZFrameList& frames) override;

 private:
  std::vector<KZAudioBlock> _blocks;  // reused per packet
};

// Kind 4: each packet's payload is one audio frame.
class KZFrameBuilderStdAudio : public IKZFrameBuilder {
 public:
  void build(const KZPktPtr& packet, KZFrameList& frames) override;

 private:
  KZPacketUnPacker _unpacker;
};

// Kind 5: an H.263 (payload type 34) or H.263+ (96) picture per marker packet.
class KZFrameBuilderH263 : public IKZFrameBuilder {
 public:
  void build(const KZPktPtr& packet, KZFrameList& frames) override;

 private:
  KZPacketUnPacker _unpacker;
};

}  // namespace KZNW
