/*
 * Feeds hand-made packets to the frame builders and compares the frames that come out with
 * expected bytes and parameters. opusPacket and svcPacket write header, descriptor and payload the
 * way a sender would; the packet then goes to build, which appends finished frames to a
 * KZFrameList. The audio builder answers within one call, while the kind-1 builder holds state
 * between calls and needs its packets in sequence. The expected numbers are derived from the
 * constants in the two packet helpers, so changing those changes the assertions too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <typeinfo>
#include <vector>

#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Transport/KZFrameBuilder.h"
#include "media_engine/src/Transport/KZPacketPacker.h"

namespace private_frame_builder_test {

using namespace KZNW;
using Bytes = std::vector<uint8_t>;

// Values count up from `first` and wrap at 256, so two runs with different starts can be told
// apart: filled(38, 100) holds 100 to 137.
Bytes filled(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}

Bytes frameBytes(const KZPktPtr& frame) { return Bytes(frame->getData(), frame->getData() + frame->getUsedSize()); }

// The frame must carry an AudioSampleParam, and the reference is valid only as long as the frame
// that owns it.
const KZME::AudioSampleParam& audioOf(const KZPktPtr& frame) {
  return *dynamic_cast<const KZME::AudioSampleParam*>(frame->getParam());
}

// An Opus packet (payload type 99, sequence 300, timestamp 5000, extra id
// 0xE1) with the given entry table and `body` behind it.
KZPktPtr opusPacket(const std::vector<KZAudioBlock>& entries, const Bytes& body) {
  KZPktPtr p = kzPktAllocateAudio(uint32_t(body.size()), uint32_t(entries.size()));
  // The final `true` reserves the extra id and makes the header 16 bytes long. Without it the
  // kzPktSetExtraId call below would change nothing.
  EXPECT_TRUE(kzPktInitAudioDescriptor(p, uint8_t(entries.size()), 0, true));
  kzPktSetPayloadType(p, 99);
  kzPktSetSeq(p, 300);
  kzPktSetTimestamp(p, 5000);
  kzPktSetSsrc(p, 0x1234);
  kzPktSetExtraId(p, 0xE1);
  kzPktSetDescBit0(p, true);
  kzPktSetAudioValue(p, 77);
  kzPktSetFirstOfFrame(p, true);
  kzPktSetAudioFlag(p, true);
  EXPECT_TRUE(kzPktSetAudioBlocks(p, entries));
  if (!body.empty()) {
    EXPECT_TRUE(p->writeData(body.data(), uint32_t(body.size())));
  }
  // Bit 32 is set on purpose: the frame's rxTs keeps the low 32 bits, so 0x100000123 has to arrive
  // as 0x123.
  p->getParam<KZRtpBufferParam>()->receiveTimeMs = 0x100000123ull;
  return p;
}

// `data` is not set, because writing the table needs just length, offset and kind.
KZAudioBlock entry(uint32_t length, uint8_t seqOffset, uint8_t kind) {
  KZAudioBlock b;
  b.length = length;
  b.seqOffset = seqOffset;
  b.kind = kind;
  return b;
}

TEST(PrivateFrameBuilder, CreatesTheBuilderOfEachKind) {
  // The position in this array is the kind number passed to create, so the order matters.
  const std::type_info* expected[] = {&typeid(KZFrameBuilder),         &typeid(KZFrameBuilderSVC),
                                      &typeid(KZFrameBuilderAVC),      &typeid(KZFrameBuilderAudio),
                                      &typeid(KZFrameBuilderStdAudio), &typeid(KZFrameBuilderH263)};
  for (int kind = 0; kind < 6; ++kind) {
    std::unique_ptr<IKZFrameBuilder> builder = IKZFrameBuilder::create(kind);
    ASSERT_NE(nullptr, builder) << kind;
    // typeid on a reference to a polymorphic object yields the dynamic type, which is what tells
    // the builders apart.
    const IKZFrameBuilder& made = *builder;
    EXPECT_EQ(*expected[kind], typeid(made)) << kind;
  }
  EXPECT_EQ(nullptr, IKZFrameBuilder::create(6));
  EXPECT_EQ(nullptr, IKZFrameBuilder::create(-1));
}

TEST(PrivateFrameBuilder, OpusRedundantFrameComesBeforeItsPrimary) {
  const Bytes primaryBytes = filled(40, 1);
  const Bytes redundantBytes = filled(38, 100);
  Bytes body = primaryBytes;
  body.insert(body.end(), redundantBytes.begin(), redundantBytes.end());
  // The third entry has length 0 and must yield no frame, so three entries give two frames.
  KZPktPtr packet = opusPacket({entry(40, 0, KZAudioBlock::kPrimary), entry(38, 1, KZAudioBlock::kRedundant),
                                entry(0, 2, KZAudioBlock::kRedundant)},
                               body);

  KZFrameBuilderAudio builder;
  KZFrameList frames;
  builder.build(packet, frames);
  ASSERT_EQ(2u, frames.size());

  const KZME::AudioSampleParam& redundant = audioOf(frames[0]);
  EXPECT_EQ(redundantBytes, frameBytes(frames[0]));
  // An offset of one packet means 20 ms earlier: 5000 - 1 * 20 = 4980. The original sequence goes
  // back likewise, 300 - 1 = 299, while seqAux stays at the carrying packet's 300.
  EXPECT_EQ(4980u, redundant.pts_ms);
  EXPECT_EQ(299, redundant.oriSeq);
  EXPECT_EQ(300, redundant.seqAux);
  EXPECT_EQ(1, redundant.isRdt);
  EXPECT_EQ(-1, redundant.auxIndex);
  EXPECT_EQ(0x1234u, redundant.ssrc);
  EXPECT_EQ(0xE1u, redundant.csrc[0]);

  const KZME::AudioSampleParam& primary = audioOf(frames[1]);
  EXPECT_EQ(primaryBytes, frameBytes(frames[1]));
  EXPECT_EQ(99, primary.type);
  EXPECT_EQ(5000u, primary.pts_ms);
  EXPECT_EQ(5000u, primary.txTs);
  EXPECT_EQ(0x123u, primary.rxTs);
  EXPECT_EQ(300, primary.oriSeq);
  EXPECT_EQ(300, primary.seqAux);
  EXPECT_EQ(0, primary.isRdt);
  EXPECT_EQ(1, primary.auxIndex);
  EXPECT_EQ(0x1234u, primary.ssrc);
  EXPECT_EQ(0xE1u, primary.csrc[0]);
  EXPECT_EQ(1, primary.frameFlag);
  EXPECT_EQ(77u, primary.energy);
  EXPECT_EQ(1, primary.audioFlag);
  EXPECT_EQ(1, primary.vad);
}

TEST(PrivateFrameBuilder, OpusEdgesOfTheEntryTable) {
  KZFrameBuilderAudio builder;
  KZFrameList frames;

  // No entries: one empty primary frame.
  builder.build(opusPacket({}, {}), frames);
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(0u, frames[0]->getUsedSize());
  EXPECT_EQ(0, audioOf(frames[0]).auxIndex);
  EXPECT_EQ(300, audioOf(frames[0]).oriSeq);

  // Blocks that run past the packet's end: no frame at all.
  struct Case {
    const char* name;
    std::vector<KZAudioBlock> entries;
    size_t bodyBytes;
  } overruns[] = {
      {"primary past the end", {entry(40, 0, KZAudioBlock::kPrimary)}, 39},
      {"redundant past the end",
       {entry(40, 0, KZAudioBlock::kPrimary), entry(38, 1, KZAudioBlock::kRedundant)},
       40 + 37},
  };
  // The bodies are one byte short: 39 for 40, and 77 for 40 + 38 = 78. In the second case the
  // primary block would fit, yet it is not delivered either.
  for (const Case& c : overruns) {
    frames.clear();
    builder.build(opusPacket(c.entries, filled(c.bodyBytes, 1)), frames);
    EXPECT_TRUE(frames.empty()) << c.name;
  }

  // A table that claims more entries than the packet holds.
  KZPktPtr cut = opusPacket({entry(4, 0, KZAudioBlock::kPrimary), entry(4, 1, KZAudioBlock::kSecondary)}, filled(8, 1));
  // Leaves 16 + 3 = 19 bytes: the two fixed descriptor bytes and one byte of a table that needs
  // four.
  cut->setUsedSize(kzPktGetHeaderLength(cut) + 3);
  frames.clear();
  builder.build(cut, frames);
  EXPECT_TRUE(frames.empty());
}

// A kind-1 packet with a fresh descriptor and `payload`.
KZPktPtr svcPacket(const Bytes& payload, uint16_t seq, bool first, bool marker) {
  KZPktPtr p = KZPacketPacker::createVideoPacket(uint32_t(payload.size()), 0, false, false, false, 0);
  // The new packet's used size ends behind the descriptor, so it is the payload offset. The copy
  // alone does not extend the packet; setUsedSize makes the bytes count.
  const uint32_t v = p->getUsedSize();
  std::memcpy(p->getData() + v, payload.data(), payload.size());
  p->setUsedSize(v + uint32_t(payload.size()));
  kzPktSetPayloadType(p, 106);
  kzPktSetSeq(p, seq);
  kzPktSetTimestamp(p, 9000);
  kzPktSetPriority(p, 0);
  kzPktSetKeyFrame(p, true);
  kzPktSetFirstOfFrame(p, first);
  kzPktSetMarker(p, marker);
  return p;
}

TEST(PrivateFrameBuilder, KindOneFrameComesOutOnItsMarkerPacket) {
  // An IDR unit (header 0x65) as FU-A start, middle and end.
  const Bytes start = {0x7C, 0x85, 1, 2, 3};
  const Bytes middle = {0x7C, 0x05, 4, 5, 6};
  const Bytes end = {0x7C, 0x45, 7, 8};
  std::unique_ptr<IKZFrameBuilder> builder = IKZFrameBuilder::create(1);
  KZFrameList frames;
  builder->build(svcPacket(start, 20, true, false), frames);
  EXPECT_TRUE(frames.empty());
  builder->build(svcPacket(middle, 21, false, false), frames);
  EXPECT_TRUE(frames.empty());
  builder->build(svcPacket(end, 22, false, true), frames);
  ASSERT_EQ(1u, frames.size());
  // The FU indicator and FU header are dropped from each fragment, and the unit header is rebuilt
  // from them: (0x7C & 0xE0) | (0x85 & 0x1F) = 0x65.
  EXPECT_EQ((Bytes{0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5, 6, 7, 8}), frameBytes(frames[0]));
  const auto* param = dynamic_cast<const KZME::VideoSampleParam*>(frames[0]->getParam());
  ASSERT_NE(nullptr, param);
  EXPECT_EQ(1, param->isKeyFrame);
  // The frame reports the sequence of its last packet, 22, not that of its first, 20.
  EXPECT_EQ(22, param->seq);
  EXPECT_EQ(9000u, param->pts_ms);
}

}  // namespace private_frame_builder_test
