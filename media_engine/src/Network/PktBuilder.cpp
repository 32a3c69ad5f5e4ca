/*
 * Turns one encoded sample into RTP packets appended to the caller's list. The plain and video
 * builders keep nothing between calls: they look up the sample's parameter and hand its bytes to
 * PacketPacker. The audio builder queues its frames, and once a packet's duration has come in it
 * gathers primary, secondary and older blocks, sizes a packet for them, writes the header and then
 * the fields and payload. It must see its frames in order, since redundancy is found by queue
 * position.
 */
#include "media_engine/src/Network/PktBuilder.h"

#include <algorithm>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/Common/AudioRedundancySpacing.h"
#include "media_engine/src/Network/PacketUnpacker.h"

namespace KZNW {

namespace {

// The longest block and the furthest distance a redundancy-list entry holds.
constexpr uint32_t kAudioBlockMaxLength = 255;
constexpr uint32_t kAudioBlockMaxDistance = 15;
// Room an audio packet keeps beyond its payload and extension words: fixed
// header and extension header, then the authentication tag and padding.
constexpr uint32_t kAudioPacketSlack = 80;
constexpr uint8_t kAudioVersion = 1;
constexpr uint8_t kAudioMaxEnergy = 127;
constexpr uint8_t kProbePayloadType = 119;

template <class Param>
const Param* builderFrameParam(const std::shared_ptr<KZPLAT::Sample>& frame) {
  return frame ? dynamic_cast<const Param*>(frame->getParam()) : nullptr;
}

// The three video builders differ only in mode. Just the first CSRC is handed on, in line with the
// parser's header check, which refuses more than one.
SampleList& builderPackVideo(SampleList& out, const std::shared_ptr<KZPLAT::Sample>& frame, uint16_t payloadType,
                             int mode) {
  const KZME::VideoSampleParam* param = builderFrameParam<KZME::VideoSampleParam>(frame);
  if (param == nullptr) return out;
  KZPLAT::Nullable<uint32_t> csrc;
  if (!param->csrc.empty()) csrc = param->csrc.front();
  return PacketPacker::packFrame(out, frame->getData(), frame->getUsedSize(), mode, param,
                                 static_cast<uint8_t>(payloadType), param->ssrc, csrc);
}

}  // namespace

std::shared_ptr<KZPLAT::Sample>& IPktBuilder::buildExtra(std::shared_ptr<KZPLAT::Sample>& out,
                                                         const std::shared_ptr<KZPLAT::Sample>&) {
  // Cleared so that a packet left by an earlier call is not taken for this frame's.
  out.reset();
  return out;
}

// A sample without a parameter is accepted here, with SSRC 0. One already marked 119 keeps that
// type whatever the caller passes.
SampleList& PktBuilder::build(SampleList& out, const std::shared_ptr<KZPLAT::Sample>& frame, uint16_t payloadType) {
  if (!frame) return out;
  const KZME::MESampleParam* param = builderFrameParam<KZME::MESampleParam>(frame);
  const uint8_t type = param != nullptr && param->type == kProbePayloadType ? kProbePayloadType
                                                                           : static_cast<uint8_t>(payloadType);
  std::shared_ptr<KZPLAT::Sample> packet =
      PacketPacker::packWhole(frame->getData(), frame->getUsedSize(), param, type, param ? param->ssrc : 0);
  if (packet) out.push_back(std::move(packet));
  return out;
}

SampleList& PktBuilderSVC::build(SampleList& out, const std::shared_ptr<KZPLAT::Sample>& frame,
                                 uint16_t payloadType) {
  return builderPackVideo(out, frame, payloadType, PacketPacker::kPackSvc);
}

std::shared_ptr<KZPLAT::Sample>& PktBuilderSVC::buildExtra(std::shared_ptr<KZPLAT::Sample>& out,
                                                           const std::shared_ptr<KZPLAT::Sample>& frame) {
  out.reset();
  const KZME::VideoSampleParam* param = builderFrameParam<KZME::VideoSampleParam>(frame);
  if (param != nullptr && param->aiParam) out = AIPacketParser::build(*param->aiParam);
  return out;
}

SampleList& PktBuilderAVC::build(SampleList& out, const std::shared_ptr<KZPLAT::Sample>& frame,
                                 uint16_t payloadType) {
  return builderPackVideo(out, frame, payloadType, PacketPacker::kPackAvc);
}

SampleList& PktBuilderH263P::build(SampleList& out, const std::shared_ptr<KZPLAT::Sample>& frame,
                                   uint16_t payloadType) {
  return builderPackVideo(out, frame, payloadType, PacketPacker::kPackH263);
}

PktBuilderAudio::PktBuilderAudio() : _recentFrames(kRecentFrames), _history(kHistoryFrames) {
  // Primary and secondary blocks of the longest packet, then every earlier
  // frame of the history as redundancy.
  _blocks.reserve(2 * kRecentFrames + kHistoryFrames);
}

// The block points into the frame's own bytes, so the queues must keep the frame alive until
// copyBlocks has run. The parameter is used unchecked because only frames that passed build's cast
// enter the queues.
bool PktBuilderAudio::addBlock(const std::shared_ptr<KZPLAT::Sample>& frame, uint16_t currentOriSeq,
                               bool secondary, uint32_t kind) {
  const auto* param = frame->getParam<KZME::AudioSampleParam>();
  const uint64_t offset = secondary ? param->secondaryOffset : 0;
  const uint32_t length = secondary ? param->secondaryLength : param->primaryLength;
  // The 16-bit cast survives sequence wrap: current 2 and block 65535 give 3. A frame numbered
  // after the current one gives a huge distance and is refused.
  const uint32_t distance = static_cast<uint16_t>(currentOriSeq - param->oriSeq);
  if (length == 0 || length > kAudioBlockMaxLength || distance > kAudioBlockMaxDistance ||
      offset + length > frame->getUsedSize()) {
    // The list entry has one byte for the length (0 ends the list) and four
    // bits for the distance: such a block would garble what the peer reads.
    if (_leftOutBlocks++ % 500 == 0) {
      KZPLAT::log("ME", KZPLAT::kLogWarning,
                  "PktBuilderAudio: block left out, len=%u, off=%llu, dist=%u, kind=%u, size=%u (%u so far)", length,
                  static_cast<unsigned long long>(offset), distance, kind, frame->getUsedSize(), _leftOutBlocks);
    }
    return false;
  }
  _blocks.push_back(RedundantBlock{frame->getData() + offset, length, distance, kind});
  return true;
}

SampleList& PktBuilderAudio::build(SampleList& out, const std::shared_ptr<KZPLAT::Sample>& frame,
                                   uint16_t payloadType) {
  const KZME::AudioSampleParam* param = builderFrameParam<KZME::AudioSampleParam>(frame);
  if (param == nullptr) return out;
  if (_recentFrames.isFull()) _recentFrames.pop();
  _recentFrames.push(frame);
  if (_history.isFull()) _history.pop();
  _history.push(frame);

  // With a duration of 60 the first two calls return without a packet; the third brings the sum to
  // 60, resets it and packs three frames.
  _accumulated += kFrameMs;
  if (_accumulated < _packetDuration) return out;
  _accumulated = 0;
  const int64_t frames = std::max<int64_t>(1, std::min<int64_t>(_packetDuration / kFrameMs, kRecentFrames));
  const int64_t count = static_cast<int64_t>(_history.size());
  const uint16_t oriSeq = param->oriSeq;

  _blocks.clear();
  // The packet's own frames, newest first: the first is the primary block.
  const int64_t recent = static_cast<int64_t>(_recentFrames.size());
  for (int64_t j = 0; j < std::min(frames, recent); ++j) {
    const bool added = addBlock(_recentFrames.at(static_cast<size_t>(recent - 1 - j)), oriSeq, false, 0);
    // The newest frame's distance is 0, so only its length or used size can have refused it. A
    // missing older primary merely shortens the packet, but the primary length field must describe
    // this one.
    if (j == 0 && !added) {
      KZPLAT_ASSERT(param->primaryLength >= 1 && param->primaryLength <= kAudioBlockMaxLength);
      return out;
    }
  }
  if (_withSecondary != 0) {
    for (int64_t j = 0; j < std::min(frames, count); ++j) {
      addBlock(_history.at(static_cast<size_t>(count - 1 - j)), oriSeq, true, 1);
    }
  }
  // Redundancy from earlier packets, one or three packets apart per level.
  const int64_t step = KZME::audioRedundancyPacketsApart(_redundancySpacing);
  for (int64_t level = 0; level < _redundancyLevel; ++level) {
    for (int64_t j = 0; j < frames; ++j) {
      // Steps back over this packet's frames, then over whole packets. With 40 frames queued, 3
      // per packet and step 1, level 0 takes positions 36, 35, 34 and level 1 takes 33, 32, 31;
      // step 3 starts level 0 at 30. addBlock turns down what lies more than 15 sequence numbers
      // back.
      const int64_t pos = count - 1 - j - frames * (step * level + step);
      if (pos < 0) break;
      addBlock(_history.at(static_cast<size_t>(pos)), oriSeq, true, 2);
    }
  }

  // Two words hold the fixed fields, the rest two bytes per block after the primary. One block
  // gives 2 words; two give 3, with a spare slot whose 0 ends the list; three also give 3, with
  // both slots taken.
  const uint16_t words = static_cast<uint16_t>(_blocks.size() / 2 + 2);
  const uint32_t payloadLength = totalBlockLength(_blocks);
  std::shared_ptr<KZPLAT::Sample> packet =
      KZME::createTimestampSample(payloadLength + 4u * words + kAudioPacketSlack);
  KZPLAT_ASSERT(packet != nullptr);
  // initRtpHeader leaves the used size at the header alone. The payload must be added before
  // getPayload's bytes are filled, and its start depends on the extension words already written.
  if (!packet || !PktParser::initRtpHeader(packet, true, words, 0) ||
      !packet->setUsedSize(packet->getUsedSize() + payloadLength)) {
    return out;
  }
  packet->getParam<KZME::TimestampParam>()->timestamp = param->rxTs;
  PktParser::setPayloadType(packet, static_cast<uint8_t>(payloadType));
  PktParser::setSsrc(packet, param->ssrc);
  PktParser::setTimestamp(packet, static_cast<uint32_t>(param->pts_ms));
  AudioPktParser::setAudioFlag(packet, param->audioFlag != 0);
  // Clipped before the narrowing cast: 300 becomes 127, where the cast alone would give 44.
  AudioPktParser::setEnergy(packet, static_cast<uint8_t>(std::min<uint32_t>(param->energy, kAudioMaxEnergy)));
  PktParser::setFrameFlag(packet, param->frameFlag != 0);
  AudioPktParser::setVad(packet, param->vad >= 1);
  AudioPktParser::setOriSeq(packet, param->oriSeq);
  AudioPktParser::setAudioVersion(packet, kAudioVersion);
  AudioPktParser::setPrimaryLength(packet, static_cast<uint8_t>(param->primaryLength));
  AudioPktParser::setRedundancyList(packet, _blocks);
  copyBlocks(PktParser::getPayload(packet), _blocks);
  out.push_back(std::move(packet));
  return out;
}

// A payload type that getPayloadMediaType does not list, such as 119, counts as kPayloadUnknown
// and gets the whole-sample builder.
std::unique_ptr<IPktBuilder> createPktBuilder(int payloadKind) {
  switch (payloadKind) {
    case kPayloadUnknown:
    case kPayloadSimpleAudio:
      return std::make_unique<PktBuilder>();
    case kPayloadVideo:
      return std::make_unique<PktBuilderSVC>();
    case kPayloadSimpleVideo:
      return std::make_unique<PktBuilderAVC>();
    case kPayloadAudio:
      return std::make_unique<PktBuilderAudio>();
    case kPayloadOther:
      return std::make_unique<PktBuilderH263P>();
    default:
      return nullptr;
  }
}

}  // namespace KZNW
