/*
 * Gathers audio frames until the packet time is reached, then sends them in one packet together
 * with secondary encodings of the same and of older frames. Each accepted frame enters both
 * histories; when enough time has accumulated, the add functions fill _blocks with pointers into
 * the kept frames, and build() sizes the packet, writes its header and entry table and copies the
 * bytes. The histories own the frames, so those pointers hold until the copy is done.
 */
#include "media_engine/src/Transport/KZPktBuilderAudio.h"

#include <algorithm>
#include <cstring>

#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Common/AudioRedundancySpacing.h"

namespace KZNW {

namespace {

// An entry's length is one byte.
constexpr uint32_t kMaxBlockLength = 255;

const KZME::AudioSampleParam* audioParamOf(const KZPktPtr& frame) {
  return frame ? dynamic_cast<const KZME::AudioSampleParam*>(frame->getParam()) : nullptr;
}

}  // namespace

KZPktBuilderAudio::KZPktBuilderAudio() { _blocks.reserve(kKZPktMaxAudioEntries); }

bool KZPktBuilderAudio::setPacketTime(uint32_t ms) {
  // The limit is what _primary can hold: at 180 ms nine frames would gather and the first would be
  // overwritten before it was sent.
  if (ms > kMaxPacketTimeMs) {
    KZPLAT::log("ME", KZPLAT::kLogError, "KZPktBuilderAudio::setPacketTime %u ms refused, at most %u", ms,
                kMaxPacketTimeMs);
    return false;
  }
  _packetTime = ms;
  return true;
}

// The cap is the entry table's limit, and the constructor reserved that many, so the vector never
// reallocates here.
void KZPktBuilderAudio::addBlock(const KZAudioBlock& block) {
  if (_blocks.size() < kKZPktMaxAudioEntries) _blocks.push_back(block);
}

bool KZPktBuilderAudio::secondaryOf(const KZPktPtr& frame, const char* who, KZAudioBlock* block) const {
  // Not checked for null: build() admits only frames with an audio parameter to the histories.
  const KZME::AudioSampleParam* param = audioParamOf(frame);
  if (param->secondaryLength == 0) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "%s secondaryPacketSize = 0 ", who);
    return false;
  }
  // The sum is taken in 64 bits, since in 32 an offset of 0xFFFFFFFF plus a length of 10 would
  // wrap to 9 and pass.
  if (param->secondaryLength > kMaxBlockLength ||
      uint64_t(param->secondaryOffset) + param->secondaryLength > frame->getUsedSize()) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "%s secondaryPacketSize = %u skipped", who, param->secondaryLength);
    return false;
  }
  block->data = frame->getData() + param->secondaryOffset;
  block->length = param->secondaryLength;
  return true;
}

void KZPktBuilderAudio::addPrimaryBlocks(uint32_t c, uint16_t s) {
  for (uint32_t j = 0; j < c && j < _primary.count; ++j) {
    // Walks from the newest frame back, so the first entry has sequence offset 0. The distance
    // survives wraparound: s = 2 and oriSeq = 65535 give 3.
    const KZPktPtr& frame = _primary.at(_primary.count - 1 - j);
    const KZME::AudioSampleParam* param = audioParamOf(frame);
    KZAudioBlock block;
    block.data = frame->getData();
    block.length = param->primaryLength;
    block.seqOffset = static_cast<uint8_t>(kzPktSeqDistance(s, param->oriSeq));
    block.kind = KZAudioBlock::kPrimary;
    addBlock(block);
  }
}

void KZPktBuilderAudio::addSecondaryBlocks(uint32_t c, uint16_t s) {
  if (_secondaryEnabled == 0) return;
  for (uint32_t j = 0; j < c && j < _history.count; ++j) {
    const KZPktPtr& frame = _history.at(_history.count - 1 - j);
    KZAudioBlock block;
    if (!secondaryOf(frame, "addSecondaryBlocks", &block)) continue;
    block.seqOffset = static_cast<uint8_t>(kzPktSeqDistance(s, audioParamOf(frame)->oriSeq));
    block.kind = KZAudioBlock::kSecondary;
    addBlock(block);
  }
}

void KZPktBuilderAudio::addRedundantBlocks(uint32_t c, uint16_t s) {
  const int64_t spacing = KZME::audioRedundancyPacketsApart(_redundantMode);
  for (uint32_t i = 0; i < _redundantLevels; ++i) {
    for (uint32_t j = 0; j < c; ++j) {
      // Each level steps back c * spacing frames from the one before. With 40 frames kept, c = 2
      // and spacing 3, level 0 takes indices 33 and 32 and level 1 takes 27 and 26. Signed
      // arithmetic lets a short history show up as a negative index.
      const int64_t index = int64_t(_history.count) - 1 - j - int64_t(i + 1) * c * spacing;
      if (index < 0) break;
      const KZPktPtr& frame = _history.at(static_cast<uint32_t>(index));
      KZAudioBlock block;
      if (!secondaryOf(frame, "addRedundantBlocks", &block)) continue;
      block.seqOffset = static_cast<uint8_t>(kzPktSeqDistance(s, audioParamOf(frame)->oriSeq));
      block.kind = KZAudioBlock::kRedundant;
      addBlock(block);
    }
  }
}

KZPktList KZPktBuilderAudio::build(const KZPktPtr& frame) {
  const KZME::AudioSampleParam* param = audioParamOf(frame);
  if (param == nullptr || frame->getData() == nullptr) return {};
  // Zero is refused because kzPktParseAudioBlocks skips entries of zero length. A refused frame
  // also adds nothing to the accumulated time.
  if (param->primaryLength < 1 || param->primaryLength > kMaxBlockLength ||
      param->primaryLength > frame->getUsedSize()) {
    KZPLAT::log("ME", KZPLAT::kLogError, "KZPktBuilderAudio::build primary length %u refused",
                param->primaryLength);
    return {};
  }
  _primary.push(frame);
  _history.push(frame);

  _accumulatedMs += kFrameMs;
  // At a packet time of 50 ms the third frame reaches 60 and sends, so c is 3.
  if (_accumulatedMs < _packetTime) return {};
  // The frames gathered since the last packet, so that an uneven or lowered
  // packet time sends every frame once.
  const uint32_t c = std::min(_accumulatedMs / kFrameMs, kPrimaryHistory);
  _accumulatedMs = 0;
  const uint16_t s = param->oriSeq;

  _blocks.clear();
  // At spacing 1, eight frames give at most 8 primary, 8 secondary and 40 - 8 = 32 redundant
  // entries: 48, within the table's 63.
  addPrimaryBlocks(c, s);
  addSecondaryBlocks(c, s);
  addRedundantBlocks(c, s);

  uint32_t total = 0;
  for (const KZAudioBlock& block : _blocks) total += block.length;
  const uint8_t entries = static_cast<uint8_t>(_blocks.size());
  KZPktPtr packet = kzPktAllocateAudio(total, entries);
  // Sets the entry count that kzPktSetAudioBlocks checks against, and the extra-id flag without
  // which kzPktSetExtraId writes nothing. Two entries put the payload at 16 + 2 + 4 = 22.
  if (!packet || !kzPktInitAudioDescriptor(packet, entries, 0, true)) return {};
  const uint32_t payloadOffset = packet->getUsedSize();
  if (!packet->setUsedSize(payloadOffset + total)) return {};

  packet->getParam<KZRtpBufferParam>()->receiveTimeMs = param->rxTs;
  kzPktSetPayloadType(packet, static_cast<uint8_t>(param->type & 0x7F));
  kzPktSetSsrc(packet, param->ssrc);
  kzPktSetExtraId(packet, param->ssrc);
  kzPktSetTimestamp(packet, static_cast<uint32_t>(param->pts_ms));
  kzPktSetDescBit0(packet, param->frameFlag != 0);
  // Clamped before the setter shifts it left by one: an energy of 200 would otherwise lose its top
  // bit and read back as 72.
  kzPktSetAudioValue(packet, static_cast<uint8_t>(std::min<uint32_t>(param->energy, 0x7F)));
  // In an audio descriptor this bit carries the audio frame flag; the entry count in the same byte
  // is kept.
  kzPktSetFirstOfFrame(packet, param->audioFlag != 0);
  kzPktSetAudioFlag(packet, param->vad >= 1);
  kzPktSetSeq(packet, s);
  if (!kzPktSetAudioBlocks(packet, _blocks)) return {};

  uint8_t* out = packet->getData() + payloadOffset;
  // Must follow the order of the entry table, as the parser finds each block by adding up the
  // lengths before it.
  for (const KZAudioBlock& block : _blocks) {
    std::memcpy(out, block.data, block.length);
    out += block.length;
  }
  KZPktList packets;
  packets.push_back(std::move(packet));
  return packets;
}

}  // namespace KZNW
