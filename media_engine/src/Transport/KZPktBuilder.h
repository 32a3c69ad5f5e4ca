#pragma once

// The payload builders of the private send sessions: one per payload kind,
// each turning one frame sample (payload = the encoded frame, parameter =
// its KZME::VideoSampleParam or KZME::MESampleParam) into its packets, in
// sending order. Stateless; any thread, one frame at a time per builder.

#include <memory>

#include "media_engine/src/Transport/KZPacketPacker.h"

namespace KZNW {

class IKZPktBuilder {
 public:
  virtual ~IKZPktBuilder() = default;
  // Empty when the frame has no parameter or yields no packet.
  virtual KZPktList build(const KZPktPtr& frame) = 0;
  // A packet sent beside the frame's, or null.
  virtual KZPktPtr buildExtra(const KZPktPtr& frame);

  // The builder of a payload kind: 0 and 4 one packet per frame, 1 SVC,
  // 2 AVC, 3 audio (KZPktBuilderAudio), 5 H.263. Null for any other kind.
  static std::unique_ptr<IKZPktBuilder> create(int payloadKind);
};

// Kinds 0 and 4: the frame in one packet.
class KZPktBuilder : public IKZPktBuilder {
 public:
  explicit KZPktBuilder(int payloadKind) : _kind(payloadKind) {}
  KZPktList build(const KZPktPtr& frame) override;

 private:
  int _kind;
};

// Kind 1; its extra packet is the far-end AI information of the frame.
class KZPktBuilderSVC : public IKZPktBuilder {
 public:
  KZPktList build(const KZPktPtr& frame) override;
  KZPktPtr buildExtra(const KZPktPtr& frame) override;
};

class KZPktBuilderAVC : public IKZPktBuilder {
 public:
  KZPktList build(const KZPktPtr& frame) override;
};

class KZPktBuilderH263P : public IKZPktBuilder {
 public:
  KZPktList build(const KZPktPtr& frame) override;
};

}  // namespace KZNW
