/*
 * Turns packets into frames, with one builder class per payload kind, picked by
 * IKZFrameBuilder::create. All builders except KZFrameBuilderAudio hand the packet to their own
 * KZPacketUnPacker and append the frame it returns, if there is one. KZFrameBuilderAudio works
 * from the packet's block table instead: it fills the primary frame first, derives the redundant
 * frames from it, and appends the primary last.
 */
#include "media_engine/src/Transport/KZFrameBuilder.h"

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/PktParser.h"

namespace KZNW {

namespace {

// A null frame means the packet completed nothing; dropping it here keeps null entries out of the
// caller's list.
void appendBuiltFrame(KZPktPtr frame, KZFrameList& frames) {
  if (frame) frames.push_back(std::move(frame));
}

// Gives null for a null frame as well as for a missing or different parameter type, so callers
// that test the result first may then use the frame itself.
KZME::AudioSampleParam* builtAudioParam(const KZPktPtr& frame) {
  return frame ? dynamic_cast<KZME::AudioSampleParam*>(frame->getParam()) : nullptr;
}

}  // namespace

std::unique_ptr<IKZFrameBuilder> IKZFrameBuilder::create(int payloadKind) {
  switch (payloadKind) {
    case kPayloadUnknown:
      return std::make_unique<KZFrameBuilder>();
    case kPayloadVideo:
      return std::make_unique<KZFrameBuilderSVC>();
    case kPayloadSimpleVideo:
      return std::make_unique<KZFrameBuilderAVC>();
    case kPayloadAudio:
      return std::make_unique<KZFrameBuilderAudio>();
    case kPayloadSimpleAudio:
      return std::make_unique<KZFrameBuilderStdAudio>();
    case kPayloadOther:
      return std::make_unique<KZFrameBuilderH263>();
    default:
      return nullptr;
  }
}

void KZFrameBuilder::build(const KZPktPtr& packet, KZFrameList& frames) {
  appendBuiltFrame(_unpacker.unpackPacket(packet), frames);
}

void KZFrameBuilderSVC::build(const KZPktPtr& packet, KZFrameList& frames) {
  appendBuiltFrame(_unpacker.unpackSvc(packet), frames);
}

void KZFrameBuilderAVC::build(const KZPktPtr& packet, KZFrameList& frames) {
  appendBuiltFrame(_unpacker.unpackAvc(packet), frames);
}

void KZFrameBuilderStdAudio::build(const KZPktPtr& packet, KZFrameList& frames) {
  appendBuiltFrame(_unpacker.unpackAudioPacket(packet), frames);
}

void KZFrameBuilderH263::build(const KZPktPtr& packet, KZFrameList& frames) {
  appendBuiltFrame(_unpacker.unpackH263(packet), frames);
}

KZFrameBuilderAudio::KZFrameBuilderAudio() { _blocks.reserve(kKZPktMaxAudioEntries); }

void KZFrameBuilderAudio::build(const KZPktPtr& packet, KZFrameList& frames) {
  if (!kzPktIsWellFormed(packet, kPayloadAudio)) return;
  // Entries of the previous packet must go first, or they would be turned into frames again; the
  // capacity stays.
  _blocks.clear();
  // Entries are lengths the peer wrote: one that runs past the packet's end
  // would make the frames copy bytes beyond it, so such a packet gives none.
  if (!kzPktParseAudioBlocks(packet, _blocks)) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "KZFrameBuilderAudio: block table runs past the packet, seq=%u dropped",
                static_cast<unsigned>(kzPktGetSeq(packet)));
    return;
  }

  // The first entry is the primary block even when its length is 0; the
  // parse has checked that it lies inside the packet.
  const uint32_t primaryLength = kzPktGetFirstAudioBlockLength(packet);
  // A primary of 80 bytes gets a sample of 144. With length 0 a sample of 64 bytes is still
  // requested, so an empty primary becomes a frame too.
  KZPktPtr primary = KZME::createAudioSample(primaryLength + kFrameSlack);
  KZME::AudioSampleParam* param = builtAudioParam(primary);
  KZPLAT_ASSERT(param != nullptr && primary->getData() != nullptr);
  if (param == nullptr || primary->getData() == nullptr) return;
  if (primaryLength > 0) primary->writeData(0, kzPktGetAudioPayload(packet), primaryLength);
  primary->setUsedSize(primaryLength);

  const uint16_t seq = kzPktGetSeq(packet);
  param->type = kzPktGetPayloadType(packet);
  param->pts_ms = kzPktGetTimestamp(packet);
  param->ssrc = kzPktGetSsrc(packet);
  if (kzPktHasExtraId(packet)) {
    // Makes sure index 0 exists before it is assigned; further entries, if there are any, are left
    // alone.
    if (param->csrc.empty()) param->csrc.push_back(0);
    param->csrc[0] = kzPktGetExtraId(packet);
  }
  param->frameFlag = kzPktGetDescBit0(packet) ? 1 : 0;
  param->energy = kzPktGetAudioValue(packet);
  param->audioFlag = kzPktIsFirstOfFrame(packet) ? 1 : 0;
  param->vad = kzPktGetAudioFlag(packet) ? 1 : 0;
  param->oriSeq = seq;
  param->seqAux = seq;
  param->txTs = kzPktGetTimestamp(packet);
  const auto* bufferParam = dynamic_cast<const KZRtpBufferParam*>(packet->getParam());
  // A packet without a KZRtpBufferParam still gives frames, with a receive time of 0.
  param->rxTs = bufferParam != nullptr ? static_cast<uint32_t>(bufferParam->receiveTimeMs) : 0;
  param->auxIndex = 0;

  // Starts at 1 because entry 0 is the primary. param must be complete by now, since each
  // redundant sample is created from it and then only the differing fields are set.
  for (size_t i = 1; i < _blocks.size(); ++i) {
    const KZAudioBlock& block = _blocks[i];
    KZPktPtr redundant = KZME::createAudioSampleFrom(block.length + kFrameSlack, param);
    KZME::AudioSampleParam* copy = builtAudioParam(redundant);
    KZPLAT_ASSERT(copy != nullptr && redundant->getData() != nullptr);
    // Only this redundant frame is lost; the others and the primary still go out, and auxIndex
    // does not count the skipped offset.
    if (copy == nullptr || redundant->getData() == nullptr) continue;
    redundant->writeData(0, block.data, block.length);
    redundant->setUsedSize(block.length);
    // The timestamp is 32 bits on the wire; the older frame's wraps with it.
    copy->pts_ms = static_cast<uint32_t>(static_cast<uint32_t>(param->pts_ms) - block.seqOffset * kBlockMs);
    // The cast wraps in 16 bits: header sequence 2 with offset 3 gives 65535. The time above works
    // alike in 32 bits: timestamp 1000 with offset 2 gives 960, and timestamp 10 with offset 1
    // gives 4294967286.
    copy->oriSeq = static_cast<uint16_t>(seq - block.seqOffset);
    copy->isRdt = (block.kind == KZAudioBlock::kSecondary || block.kind == KZAudioBlock::kRedundant) ? 1 : 0;
    copy->auxIndex = -1;
    // Raises the primary's value to the largest offset seen: blocks with offsets 2 and 1 leave it
    // at 2.
    if (static_cast<int32_t>(block.seqOffset) > param->auxIndex) param->auxIndex = block.seqOffset;
    frames.push_back(std::move(redundant));
  }
  // Moved out only after the loop, which still reads and updates the primary's parameters through
  // param.
  frames.push_back(std::move(primary));
}

}  // namespace KZNW
