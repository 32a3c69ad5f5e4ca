/*
 * Turns received RTP packets into media samples, with one builder class per payload kind chosen by
 * createFrameBuilder. The two video builders collect packets in an unpacker and emit a frame when
 * the marker bit arrives or endFrame is called; the AVC one also filters the frame's NAL units by
 * type. FrameBuilderAudio makes one sample for each block of a single packet, and the remaining
 * two builders make at most one sample per packet. Results are appended to the caller's list, and
 * a packet or frame that cannot be used adds nothing.
 */
#include "media_engine/src/Network/FrameBuilder.h"

#include <algorithm>
#include <cstring>

#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"

namespace KZNW {

namespace {

constexpr uint32_t kAudioBuilderBlockSlack = 64;
constexpr int kAudioBuilderFrameMs = 20;

// In H.264 these are non-IDR slices (1), IDR slices (5), SPS (7) and PPS (8). Others, such as SEI
// (6) or access unit delimiters (9), are dropped.
bool frameBuilderKeepsNal(int type) { return type == 1 || type == 5 || type == 7 || type == 8; }

}  // namespace

std::unique_ptr<IFrameBuilder> createFrameBuilder(int kind) {
  switch (kind) {
    case kPayloadUnknown:
      return std::make_unique<FrameBuilder>();
    case kPayloadVideo:
      return std::make_unique<FrameBuilderSVC>();
    case kPayloadSimpleVideo:
      return std::make_unique<FrameBuilderAVC>();
    case kPayloadAudio:
      return std::make_unique<FrameBuilderAudio>();
    case kPayloadSimpleAudio:
      return std::make_unique<FrameBuilderStdAudio>();
    // Kinds without a builder, kPayloadOther among them, give null, which the caller has to check.
    default:
      return nullptr;
  }
}

void FrameBuilder::build(const RtpPacketPtr& packet, SampleList& out) {
  if (auto sample = makeSample(packet)) out.push_back(std::move(sample));
}

void FrameBuilderStdAudio::build(const RtpPacketPtr& packet, SampleList& out) {
  if (auto sample = makeStdAudioSample(packet)) out.push_back(std::move(sample));
}

void FrameBuilderSVC::build(const RtpPacketPtr& packet, SampleList& out) {
  _unpacker.collect(packet);
  // The marker bit is set on the last packet of a frame; until then packets only pile up in the
  // unpacker.
  if (!PktParser::getMarker(packet)) return;
  endFrame(out);
}

void FrameBuilderSVC::endFrame(SampleList& out) {
  // With nothing collected this does nothing, so calling it again after a frame was emitted is
  // harmless.
  if (_unpacker.collected() == 0) return;
  if (auto frame = _unpacker.buildFrame(true)) out.push_back(std::move(frame));
}

void FrameBuilderAVC::build(const RtpPacketPtr& packet, SampleList& out) {
  _unpacker.collect(packet);
  if (!PktParser::getMarker(packet)) return;
  endFrame(out);
}

void FrameBuilderAVC::endFrame(SampleList& out) {
  if (_unpacker.collected() == 0) return;
  std::shared_ptr<KZPLAT::Sample> frame = _unpacker.buildFrame(false);
  if (!frame) return;
  if (auto kept = checkAndDropInvNalType(frame)) out.push_back(std::move(kept));
}

// Has three outcomes: null when no unit is kept, the same frame without a copy when all are, and
// otherwise a new sample holding the kept units back to back in their old order. The units point
// into the old frame, which has to stay alive until the copying is done.
std::shared_ptr<KZPLAT::Sample> FrameBuilderAVC::checkAndDropInvNalType(const std::shared_ptr<KZPLAT::Sample>& frame) {
  _units.clear();
  KZVF::splitH264NalUnits(frame->getData(), frame->getUsedSize(), _units);
  size_t kept = 0;
  for (const KZVF::NalUnit& unit : _units) {
    if (frameBuilderKeepsNal(unit.type)) {
      ++kept;
    } else {
      KZPLAT::log("ME", KZPLAT::kLogWarning,
                  "FrameBuilderAVC::checkAndDropInvNalType drop invalid nal unit, nalType=%d  len=%d", unit.type,
                  unit.size);
    }
  }
  if (kept == 0) return nullptr;
  if (kept == _units.size()) return frame;

  const auto* param = dynamic_cast<const KZME::VideoSampleParam*>(frame->getParam());
  // The new sample gets the old capacity and is made from the old parameters; a frame without
  // video parameters cannot be rebuilt and is dropped.
  std::shared_ptr<KZPLAT::Sample> filtered =
      param != nullptr ? KZME::createVideoSampleFrom(frame->getSize(), param) : nullptr;
  if (!filtered) {
    KZPLAT::log("ME", KZPLAT::kLogError, "FrameBuilder: no sample for a filtered frame, dropped");
    return nullptr;
  }
  uint8_t* out = filtered->getData();
  const uint32_t room = filtered->getSize();
  uint32_t offset = 0;
  for (const KZVF::NalUnit& unit : _units) {
    if (!frameBuilderKeepsNal(unit.type)) continue;
    const uint32_t size = static_cast<uint32_t>(unit.size);
    // Kept units are part of the old frame, which fits the same capacity.
    if (size > room - offset) return nullptr;
    std::memcpy(out + offset, unit.start, size);
    offset += size;
  }
  filtered->setUsedSize(offset);
  // The description's text is built only when the line is wanted.
  if (KZPLAT::getLogLevel() >= KZPLAT::kLogDebug) {
    KZPLAT::log("ME", KZPLAT::kLogDebug, "FrameBuilderAVC::checkAndDropInvNalType newBuf param=%s",
                param->toString().c_str());
  }
  KZPLAT::log("ME", KZPLAT::kLogDebug, "FrameBuilderAVC::checkAndDropInvNalType oldFrameLen=%d, newFrameLen=%d",
              static_cast<int>(frame->getUsedSize()), static_cast<int>(offset));
  return filtered;
}

FrameBuilderAudio::FrameBuilderAudio() { _blocks.reserve(AudioPktParser::kMaxRedundancySlots); }

// Works in two passes: the whole block table is checked before any sample is made, then the
// samples are built. The primary's parameters are filled first because each redundant sample is
// made from them.
void FrameBuilderAudio::build(const RtpPacketPtr& packet, SampleList& out) {
  if (!PktParser::hasExtension(packet)) return;
  const uint8_t* payload = PktParser::getPayload(packet);
  const uint32_t payloadLength = PktParser::getPayloadLength(packet);
  const uint8_t* const payloadEnd = payload + payloadLength;
  const uint32_t primaryLength = AudioPktParser::getPrimaryLength(packet);
  _blocks.clear();
  AudioPktParser::getRedundancyList(packet, _blocks);
  // Every block is copied below: a block table that points past the
  // payload refuses the whole packet.
  if (primaryLength > payloadLength) return;
  for (const RedundantBlock& block : _blocks) {
    // The pointer is compared with the end first, so the subtraction is never negative when cast.
    // With a payload of 100 and a primary of 60, a block at 70 may be 30 bytes long but not 31;
    // one starting at 59 overlaps the primary and is refused.
    if (block.data < payload + primaryLength || block.data > payloadEnd ||
        block.length > static_cast<uint32_t>(payloadEnd - block.data)) {
      return;
    }
  }

  // Remembers where this packet's samples begin, so that a failure halfway removes them and leaves
  // those of earlier packets in the list.
  const size_t firstNew = out.size();
  std::shared_ptr<KZPLAT::Sample> primary = KZME::createAudioSample(primaryLength + kAudioBuilderBlockSlack);
  auto* param = primary ? dynamic_cast<KZME::AudioSampleParam*>(primary->getParam()) : nullptr;
  if (param == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogError, "FrameBuilder: no audio sample, packet dropped");
    return;
  }
  if (primaryLength > 0) primary->writeData(0, payload, primaryLength);
  param->type = PktParser::getPayloadType(packet);
  param->pts_ms = PktParser::getTimestamp(packet);
  param->frameFlag = PktParser::getFrameFlag(packet) ? 1 : 0;
  param->primaryLength = primaryLength;
  param->ssrc = PktParser::getSsrc(packet);
  copyCsrcList(packet, param->csrc);
  // Without contributing sources the sender's own SSRC takes their place, so the list is never
  // empty.
  if (param->csrc.empty()) param->csrc.push_back(param->ssrc);
  param->audioFlag = AudioPktParser::getAudioFlag(packet) ? 1 : 0;
  param->energy = AudioPktParser::getEnergy(packet);
  param->vad = AudioPktParser::getVad(packet) ? 1 : 0;
  param->oriSeq = AudioPktParser::getOriSeq(packet);
  param->seqAux = PktParser::getSequenceNumber(packet);
  param->txTs = AudioPktParser::getSendTime(packet);
  param->prob = PktParser::isProbe(packet);
  param->rxTs = static_cast<uint32_t>(getPacketReceiveTime(packet));
  // The primary's auxIndex tells how many frames back the packet's redundancy reaches, and is 0
  // when there is none; redundant samples carry -1 instead.
  uint32_t largestDistance = 0;
  for (const RedundantBlock& block : _blocks) largestDistance = std::max(largestDistance, block.distance);
  param->auxIndex = static_cast<int32_t>(largestDistance);

  for (const RedundantBlock& block : _blocks) {
    std::shared_ptr<KZPLAT::Sample> redundant = KZME::createAudioSampleFrom(block.length + kAudioBuilderBlockSlack, param);
    auto* copy = redundant ? dynamic_cast<KZME::AudioSampleParam*>(redundant->getParam()) : nullptr;
    if (copy == nullptr) {
      KZPLAT::log("ME", KZPLAT::kLogError, "FrameBuilder: no audio sample, packet dropped");
      out.resize(firstNew);
      return;
    }
    if (block.length > 0) redundant->writeData(0, block.data, block.length);
    // RTP timestamps wrap in 32 bits; so does the block's.
    copy->pts_ms = static_cast<uint32_t>(static_cast<uint32_t>(param->pts_ms) - kAudioBuilderFrameMs * block.distance);
    // The sequence number wraps in 16 bits: 1 with distance 2 gives 65535.
    copy->oriSeq = static_cast<uint16_t>(param->oriSeq - block.distance);
    copy->isRdt = (block.kind == 1 || block.kind == 2) ? 1 : 0;
    copy->auxIndex = -1;
    out.push_back(std::move(redundant));
  }
  // The primary goes last, behind the redundant samples, which stand for earlier frames.
  out.push_back(std::move(primary));
}

}  // namespace KZNW
