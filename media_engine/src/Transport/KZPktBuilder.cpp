/*
 * Turns one media frame into the packets that carry it, with the builder chosen by payload kind.
 * After create() has picked a builder, build() checks the frame's parameter, hands the payload to
 * KZPacketPacker and returns the resulting list. The three video builders share one helper and
 * differ only in the kind they pass, apart from the SVC builder's extra packet. The builders
 * defined here keep no frame between calls.
 */
#include "media_engine/src/Transport/KZPktBuilder.h"

#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/Transport/KZPktBuilderAudio.h"

namespace KZNW {

namespace {

KZPktList builderPackVideo(const KZPktPtr& frame, int kind) {
  const auto* param = frame ? dynamic_cast<const KZME::VideoSampleParam*>(frame->getParam()) : nullptr;
  if (param == nullptr) return {};
  // The mask keeps the seven payload type bits, because bit 7 of that header byte is the extra-id
  // flag: 0xE3 becomes 0x63.
  return KZPacketPacker::packFrame(frame->getData(), frame->getUsedSize(), kind, param,
                                   static_cast<uint8_t>(param->type & 0x7F), param->ssrc);
}

}  // namespace

KZPktPtr IKZPktBuilder::buildExtra(const KZPktPtr& /*frame*/) { return nullptr; }

std::unique_ptr<IKZPktBuilder> IKZPktBuilder::create(int payloadKind) {
  switch (payloadKind) {
    // One class serves both kinds, so it is told which one to pass on to packRaw.
    case 0:
    case 4:
      return std::make_unique<KZPktBuilder>(payloadKind);
    case 1:
      return std::make_unique<KZPktBuilderSVC>();
    case 2:
      return std::make_unique<KZPktBuilderAVC>();
    case 3:
      return std::make_unique<KZPktBuilderAudio>();
    case 5:
      return std::make_unique<KZPktBuilderH263P>();
    default:
      return nullptr;
  }
}

KZPktList KZPktBuilder::build(const KZPktPtr& frame) {
  const auto* param = frame ? dynamic_cast<const KZME::MESampleParam*>(frame->getParam()) : nullptr;
  if (param == nullptr) return {};
  KZPktList packets;
  KZPktPtr packet = KZPacketPacker::packRaw(frame->getData(), frame->getUsedSize(), _kind, param,
                                            static_cast<uint8_t>(param->type & 0x7F), param->ssrc);
  if (packet) {
    // Must come before the move below, which leaves packet empty.
    packet->getParam<KZRtpBufferParam>()->receiveTimeMs = param->rxTs;
    packets.push_back(std::move(packet));
  }
  return packets;
}

KZPktList KZPktBuilderSVC::build(const KZPktPtr& frame) { return builderPackVideo(frame, 1); }

KZPktPtr KZPktBuilderSVC::buildExtra(const KZPktPtr& frame) {
  const auto* param = frame ? dynamic_cast<const KZME::VideoSampleParam*>(frame->getParam()) : nullptr;
  // A frame without AI information gets no extra packet; the test also guards the dereference
  // below.
  if (param == nullptr || !param->aiParam) return nullptr;
  return KZAIPacketParser::build(*param->aiParam);
}

KZPktList KZPktBuilderAVC::build(const KZPktPtr& frame) { return builderPackVideo(frame, 2); }

KZPktList KZPktBuilderH263P::build(const KZPktPtr& frame) { return builderPackVideo(frame, 5); }

}  // namespace KZNW
