#pragma once

// Frame builders: each receive session owns one, chosen by its payload
// kind, and feeds it the packets it releases, in order. A builder appends
// the media samples that are complete (coded video frames or audio blocks)
// to the caller's list. No locks: a builder runs on its session's queue.

#include <cstdint>
#include <memory>
#include <vector>

#include "media_engine/src/Network/AudioPktParser.h"
#include "media_engine/src/Network/PacketUnpacker.h"
#include "media_engine/src/Video/BitstreamUtil.h"

namespace KZNW {

class IFrameBuilder {
 public:
  virtual ~IFrameBuilder() = default;
  // Appends zero or more samples to `out` (which is not cleared first).
  virtual void build(const RtpPacketPtr& packet, SampleList& out) = 0;
  // The packets handed in since the last frame are a whole frame although
  // the last one lacks the marker bit (a sender that never sets it; the
  // next packet carries another timestamp): appends it. Builders of one
  // sample per packet have nothing waiting.
  virtual void endFrame(SampleList&) {}
};

// Kinds: 0 FrameBuilder, 1 FrameBuilderSVC, 2 FrameBuilderAVC,
// 3 FrameBuilderAudio, 4 FrameBuilderStdAudio; null for any other kind.
std::unique_ptr<IFrameBuilder> createFrameBuilder(int kind);

// One sample per packet.
class FrameBuilder : public IFrameBuilder {
 public:
  void build(const RtpPacketPtr& packet, SampleList& out) override;
};

// One audio sample per packet.
class FrameBuilderStdAudio : public IFrameBuilder {
 public:
  void build(const RtpPacketPtr& packet, SampleList& out) override;
};

// Video with the header extension: a frame per marker packet, with the
// extension's description fields.
class FrameBuilderSVC : public IFrameBuilder {
 public:
  void build(const RtpPacketPtr& packet, SampleList& out) override;
  void endFrame(SampleList& out) override;

 private:
  PacketUnpacker _unpacker;
};

// Plain H.264: a frame per marker packet, keeping only slices, IDR slices,
// SPS and PPS (decoders downstream take nothing else).
class FrameBuilderAVC : public IFrameBuilder {
 public:
  void build(const RtpPacketPtr& packet, SampleList& out) override;
  void endFrame(SampleList& out) override;

 private:
  // The frame itself, a filtered copy, or null when nothing is left.
  std::shared_ptr<KZPLAT::Sample> checkAndDropInvNalType(const std::shared_ptr<KZPLAT::Sample>& frame);

  PacketUnpacker _unpacker;
  std::vector<KZVF::NalUnit> _units;  // reused per frame
};

// Opus with the audio extension: the redundant blocks (oldest first, as
// listed) and then the primary block, each its own sample. A packet whose
// blocks do not lie inside its payload yields nothing.
class FrameBuilderAudio : public IFrameBuilder {
 public:
  FrameBuilderAudio();
  void build(const RtpPacketPtr& packet, SampleList& out) override;

 private:
  std::vector<RedundantBlock> _blocks;  // reused per packet
};

}  // namespace KZNW
