/*
 * Pins down the bit layout of the private packet header by writing through the kzPkt functions and
 * looking at raw bytes, and by parsing raw bytes laid out by hand. A packet is a 12-byte header,
 * an optional 4-byte extra id, an optional extension, then a descriptor at offset D and the
 * payload at offset V. Flags in the header and descriptor decide where later fields lie, so they
 * have to be in place before a setter runs. The remaining tests cover table parsing, allocation
 * sizes and the refusal of packets that announce more than they hold.
 */
#include "media_engine/src/Transport/KZPktHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "media_engine/src/Network/PktParser.h"

namespace private_header_test {

using namespace KZNW;
using Bytes = std::vector<uint8_t>;

// `extra` is spare room behind the bytes and not part of the used size, so length checks see
// exactly the bytes given.
KZPktPtr packetOf(const Bytes& bytes, uint32_t extra = 32) {
  auto packet = std::make_shared<KZPLAT::Sample>(uint32_t(bytes.size()) + extra, kKZRtpParamSize, kKZPktHeadroom);
  if (!bytes.empty()) packet->writeData(0, bytes.data(), uint32_t(bytes.size()));
  return packet;
}

Bytes usedBytes(const KZPktPtr& p) { return Bytes(p->getData(), p->getData() + p->getUsedSize()); }

// A packet of random bytes laid out as asked: the flags that decide where
// fields lie are forced, every other bit is noise that setters must keep.
struct Layout {
  bool extraId;
  uint8_t extensionLength;  // 0: no header extension
  bool extraByte;
  bool resolution;
};

// An extension costs its length byte plus its content. With the extra id and 7 extension bytes D
// is 16 + 1 + 7 = 24.
uint32_t descriptorOffset(const Layout& l) {
  const uint32_t h = l.extraId ? 16 : 12;
  return l.extensionLength ? h + 1 + l.extensionLength : h;
}

// Eighty bytes are enough for the largest layout used here, whose payload starts at 35.
Bytes randomPacket(const Layout& l, std::mt19937& rng) {
  Bytes bytes(80);
  for (uint8_t& b : bytes) b = uint8_t(rng());
  const uint32_t h = l.extraId ? 16 : 12;
  bytes[0] = uint8_t((bytes[0] & 0x7F) | (l.extraId ? 0x80 : 0));
  bytes[1] = uint8_t((bytes[1] & ~0x08) | (l.extensionLength ? 0x08 : 0));
  // The length byte sits directly behind the header, at 12 or 16. It has to be forced, because a
  // random value would move the descriptor away from d.
  if (l.extensionLength) bytes[h] = l.extensionLength;
  const uint32_t d = descriptorOffset(l);
  bytes[d] &= 0x7F;  // no descriptor extension
  // The top bit of descriptor byte 1 announces the extra byte, and the lowest bit of descriptor
  // byte 4 the resolution.
  bytes[d + 1] = uint8_t((bytes[d + 1] & 0x7F) | (l.extraByte ? 0x80 : 0));
  bytes[d + 4] = uint8_t((bytes[d + 4] & 0xFE) | (l.resolution ? 1 : 0));
  return bytes;
}

// One row of the accessor table: where a field lies, which bits belong to it, and how to write and
// read it. `offset` counts from the packet start or from D, and the mask has one byte for each
// byte the field covers.
struct Field {
  const char* name;
  // Byte offset: absolute, or from D when fromDescriptor.
  bool fromDescriptor;
  uint32_t offset;
  Bytes mask;  // bits the setter may change, from offset on
  uint32_t value;  // written, and read back
  std::function<void(const KZPktPtr&, uint32_t)> set;
  std::function<uint32_t(const KZPktPtr&)> get;
  // Present only under this flag of the layout (null: always).
  bool Layout::*presentWith;
};

TEST(PrivateHeaderAccessors, EachSetterWritesOnlyItsBitsAndReadsBack) {
  // Rows may overlap: audioValue covers the upper seven bits of the byte in which video keeps key
  // frame, layer, rotation and frame flag. That works because each round writes a single field
  // into a new packet.
  const std::vector<Field> fields = {
      {"payloadType", false, 0, {0x7F}, 99, [](auto& p, uint32_t v) { kzPktSetPayloadType(p, uint8_t(v)); },
       [](auto& p) -> uint32_t { return kzPktGetPayloadType(p); }, nullptr},
      {"cipher", false, 1, {0x03}, 2, [](auto& p, uint32_t v) { kzPktSetCipher(p, uint8_t(v)); },
       [](auto& p) -> uint32_t { return kzPktGetCipher(p); }, nullptr},
      {"marker", false, 1, {0x04}, 1, [](auto& p, uint32_t v) { kzPktSetMarker(p, v != 0); },
       [](auto& p) -> uint32_t { return kzPktGetMarker(p); }, nullptr},
      {"timestamp", false, 4, {0xFF, 0xFF, 0xFF, 0xFF}, 0x89ABCDEF,
       [](auto& p, uint32_t v) { kzPktSetTimestamp(p, v); }, [](auto& p) { return kzPktGetTimestamp(p); }, nullptr},
      {"ssrc", false, 8, {0xFF, 0xFF, 0xFF, 0xFF}, 0x01020304, [](auto& p, uint32_t v) { kzPktSetSsrc(p, v); },
       [](auto& p) { return kzPktGetSsrc(p); }, nullptr},
      {"extraId", false, 12, {0xFF, 0xFF, 0xFF, 0xFF}, 0xCAFEF00D, [](auto& p, uint32_t v) { kzPktSetExtraId(p, v); },
       [](auto& p) { return kzPktGetExtraId(p); }, &Layout::extraId},
      {"descBit0", true, 0, {0x01}, 1, [](auto& p, uint32_t v) { kzPktSetDescBit0(p, v != 0); },
       [](auto& p) -> uint32_t { return kzPktGetDescBit0(p); }, nullptr},
      {"keyFrame", true, 0, {0x02}, 1, [](auto& p, uint32_t v) { kzPktSetKeyFrame(p, v != 0); },
       [](auto& p) -> uint32_t { return kzPktIsKeyFrame(p); }, nullptr},
      {"layer", true, 0, {0x0C}, 2, [](auto& p, uint32_t v) { kzPktSetPriority(p, uint8_t(v)); },
       [](auto& p) -> uint32_t { return kzPktGetPriority(p); }, nullptr},
      {"rotation", true, 0, {0x30}, 3, [](auto& p, uint32_t v) { kzPktSetRotation(p, uint8_t(v)); },
       [](auto& p) -> uint32_t { return kzPktGetRotation(p); }, nullptr},
      {"frameFlag", true, 0, {0x40}, 1, [](auto& p, uint32_t v) { kzPktSetFrameFlag(p, v != 0); },
       [](auto& p) -> uint32_t { return kzPktGetFrameFlag(p); }, nullptr},
      {"audioValue", true, 0, {0xFE}, 0x55, [](auto& p, uint32_t v) { kzPktSetAudioValue(p, uint8_t(v)); },
       [](auto& p) -> uint32_t { return kzPktGetAudioValue(p); }, nullptr},
      {"firstOfFrame", true, 1, {0x01}, 1, [](auto& p, uint32_t v) { kzPktSetFirstOfFrame(p, v != 0); },
       [](auto& p) -> uint32_t { return kzPktIsFirstOfFrame(p); }, nullptr},
      {"audioFlag", true, 1, {0x02}, 1, [](auto& p, uint32_t v) { kzPktSetAudioFlag(p, v != 0); },
       [](auto& p) -> uint32_t { return kzPktGetAudioFlag(p); }, nullptr},
      {"durationCount", true, 1, {0x1E}, 11, [](auto& p, uint32_t v) { kzPktSetDurationCount(p, uint8_t(v)); },
       [](auto& p) -> uint32_t { return kzPktGetDurationCount(p); }, nullptr},
      {"durationUnit", true, 1, {0x60}, 2, [](auto& p, uint32_t v) { kzPktSetDurationUnit(p, uint8_t(v)); },
       [](auto& p) -> uint32_t { return kzPktGetDurationUnit(p); }, nullptr},
      {"descSeq", true, 2, {0xFF, 0xFF}, 0xFEDC, [](auto& p, uint32_t v) { kzPktSetDescSeq(p, uint16_t(v)); },
       [](auto& p) -> uint32_t { return kzPktGetDescSeq(p); }, nullptr},
      {"extraByte", true, 6, {0xFF}, 0x5A, [](auto& p, uint32_t v) { kzPktSetExtraByte(p, uint8_t(v)); },
       [](auto& p) -> uint32_t { return kzPktGetExtraByte(p); }, &Layout::extraByte},
  };
  // The four layouts put D at 12, 16, 16 and 24 and use every combination of extra byte and
  // resolution.
  const Layout layouts[] = {
      {false, 0, false, false},
      {true, 0, true, false},
      {false, 3, false, true},
      {true, 7, true, true},
  };
  // A fixed seed makes a failure repeatable.
  std::mt19937 rng(1234);
  for (const Layout& layout : layouts) {
    const uint32_t d = descriptorOffset(layout);
    SCOPED_TRACE("D=" + std::to_string(d) + " extraByte=" + std::to_string(layout.extraByte) +
                 " resolution=" + std::to_string(layout.resolution));
    // The resolution follows the extra byte when there is one.
    const uint32_t res = 6 + (layout.extraByte ? 1 : 0);
    // Width and height are added per layout, since their offset depends on the extra byte: 6
    // without it, 7 with it.
    std::vector<Field> all = fields;
    all.push_back({"width", true, res, {0xFF, 0xFF}, 1920, [](auto& p, uint32_t v) { kzPktSetOrigWidth(p, uint16_t(v)); },
                   [](auto& p) -> uint32_t { return kzPktGetOrigWidth(p); }, &Layout::resolution});
    all.push_back({"height", true, res + 2, {0xFF, 0xFF}, 1080,
                   [](auto& p, uint32_t v) { kzPktSetOrigHeight(p, uint16_t(v)); },
                   [](auto& p) -> uint32_t { return kzPktGetOrigHeight(p); }, &Layout::resolution});
    for (const Field& f : all) {
      SCOPED_TRACE(f.name);
      for (int round = 0; round < 4; ++round) {
        const Bytes before = randomPacket(layout, rng);
        auto packet = packetOf(before);
        // A field without a flag is present in all layouts; otherwise the member pointer picks the
        // layout flag that decides.
        const bool present = f.presentWith == nullptr || layout.*f.presentWith;
        f.set(packet, f.value);
        const Bytes after = usedBytes(packet);
        const uint32_t at = (f.fromDescriptor ? d : 0) + f.offset;
        for (size_t i = 0; i < after.size(); ++i) {
          // An absent field gets a mask of 0 everywhere, so its setter must leave all 80 bytes
          // alone. For the timestamp, the bytes 4 to 7 may change and no others.
          const uint8_t mask = present && i >= at && i < at + f.mask.size() ? f.mask[i - at] : 0;
          EXPECT_EQ(after[i] & ~mask & 0xFF, before[i] & ~mask & 0xFF) << "byte " << i;
        }
        // Reading an absent field gives 0 and not the noise at the place where it would be.
        EXPECT_EQ(f.get(packet), present ? f.value : 0u);
      }
    }
    // The layout flags themselves read as forced.
    auto packet = packetOf(randomPacket(layout, rng));
    EXPECT_EQ(kzPktHasExtraId(packet), layout.extraId);
    EXPECT_EQ(kzPktGetExtensionLength(packet), layout.extensionLength);
    // The header length stops at D; the descriptor counts towards the body.
    EXPECT_EQ(kzPktGetHeaderLength(packet), d);
    EXPECT_EQ(kzPktGetDescriptor(packet), packet->getData() + d);
    EXPECT_EQ(kzPktGetBodyLength(packet), 80 - d);
    // In the last layout V is 24 + 6 + 1 + 4 = 35, which leaves 80 - 35 = 45 payload bytes.
    EXPECT_EQ(kzPktGetPayloadOffset(packet), d + res + (layout.resolution ? 4 : 0));
    EXPECT_EQ(kzPktGetPayloadLength(packet), 80 - kzPktGetPayloadOffset(packet));
  }
}

// Reading gives (count + 1) steps of the unit. 495 still fits unit 0 with count 15 and reads 16 *
// 33 = 528; 496 moves to unit 1 with count 4 and reads 5 * 100 = 500. Count 15 in unit 3 is the
// ceiling, so 7000 and the largest 32-bit value both read 6400.
TEST(PrivateHeaderAccessors, DurationCodeRoundsUpToTheSmallestUnitThatHoldsIt) {
  struct Case {
    uint32_t written, count, unit, read;
  };
  const Case cases[] = {
      {0, 0, 0, 33},     {495, 15, 0, 528},  {496, 4, 1, 500},
      {6000, 15, 3, 6400}, {7000, 15, 3, 6400}, {0xFFFFFFFF, 15, 3, 6400},
  };
  auto packet = kzPktAllocateVideo(100);
  ASSERT_TRUE(packet && kzPktInitVideoDescriptor(packet, 0, false, false, false, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    kzPktSetDuration(packet, c.written);
    EXPECT_EQ(kzPktGetDurationCount(packet), c.count);
    EXPECT_EQ(kzPktGetDurationUnit(packet), c.unit);
    EXPECT_EQ(kzPktGetDuration(packet), c.read);
  }
}

// V is D plus 6 descriptor bytes, plus 1 for the extra byte, 4 for the resolution, and 1 + n for a
// descriptor extension of n bytes. The last case gives D = 12 + 4 + 1 + 3 = 20 and V = 20 + 6 + 1
// + 4 + 1 + 2 = 34.
TEST(PrivateHeaderInit, OffsetsFollowTheHeaderAndTheDescriptorFlags) {
  struct Case {
    uint8_t extension;
    bool extraId, extraByte, resolution;
    uint8_t descExt;
    uint32_t d, v;
  };
  const Case cases[] = {
      {0, false, false, false, 0, 12, 18}, {0, true, false, false, 0, 16, 22}, {3, false, false, false, 0, 16, 22},
      {0, false, true, true, 0, 12, 23},   {0, false, true, false, 5, 12, 25}, {3, true, true, true, 2, 20, 34},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "D=" << c.d << " V=" << c.v);
    auto packet = kzPktAllocateVideo(64);
    ASSERT_TRUE(packet);
    ASSERT_TRUE(kzPktInitVideoDescriptor(packet, c.extension, c.extraId, c.extraByte, c.resolution, c.descExt));
    EXPECT_EQ(packet->getUsedSize(), c.v);
    EXPECT_EQ(kzPktGetHeaderLength(packet), c.d);
    EXPECT_EQ(kzPktGetPayloadOffset(packet), c.v);
    EXPECT_EQ(kzPktGetPayloadLength(packet), 0u);
    EXPECT_TRUE(kzPktIsWellFormed(packet));
    // A fresh descriptor.
    EXPECT_EQ(kzPktGetPayloadType(packet), 0);
    EXPECT_EQ(kzPktGetPriority(packet), 1);
    EXPECT_FALSE(kzPktIsKeyFrame(packet) || kzPktIsFirstOfFrame(packet) || kzPktGetMarker(packet));
    EXPECT_EQ(kzPktGetDuration(packet), 33u);
    EXPECT_EQ(kzPktGetDescSeq(packet), 0);
    EXPECT_EQ(kzPktGetDescExtLength(packet), c.descExt);
    // These setters run in every case, including those whose descriptor lacks the field. The used
    // size and the check word afterwards show that nothing was written beyond the packet.
    kzPktSetExtraByte(packet, 0x77);
    kzPktSetOrigWidth(packet, 640);
    kzPktSetOrigHeight(packet, 360);
    const uint8_t* desc = packet->getData() + c.d;
    if (c.extraByte) {
      EXPECT_EQ(desc[6], 0x77);
    }
    if (c.resolution) {
      // The resolution is big-endian: 640 is 02 80 and 360 is 01 68.
      const uint32_t at = c.extraByte ? 7 : 6;
      EXPECT_EQ(Bytes(desc + at, desc + at + 4), (Bytes{0x02, 0x80, 0x01, 0x68}));
    }
    EXPECT_EQ(packet->getUsedSize(), c.v);
    EXPECT_TRUE(packet->isCheckWordIntact());
  }

  // A bare header: the keep-alive, 12 zero bytes.
  auto keepAlive = kzPktAllocateVideo(0);
  ASSERT_TRUE(keepAlive);
  // Dirty memory first, so that the zeros found afterwards must come from kzPktInitHeader.
  memset(keepAlive->getData(), 0xFF, 16);
  ASSERT_TRUE(kzPktInitHeader(keepAlive, 0, false));
  EXPECT_EQ(usedBytes(keepAlive), Bytes(12, 0));
  // With 12 bytes there is no room for a descriptor, so a bare header does not count as
  // well-formed.
  EXPECT_FALSE(kzPktIsWellFormed(keepAlive));

  // The audio descriptor: n entries of 2 bytes, payload behind them.
  auto audio = kzPktAllocateAudio(30, 3);
  ASSERT_TRUE(audio);
  ASSERT_TRUE(kzPktInitAudioDescriptor(audio, 3, 0, true));
  // 16 header bytes with the extra id, 2 fixed descriptor bytes and 3 entries of 2 bytes make 24,
  // which is also the payload offset.
  EXPECT_EQ(audio->getUsedSize(), 16u + 2 + 6);
  EXPECT_EQ(kzPktGetAudioEntryCount(audio), 3);
  EXPECT_EQ(kzPktGetAudioPayloadOffset(audio), 24u);
  // The second descriptor byte holds the entry count times four: 3 * 4 = 12.
  EXPECT_EQ(audio->getData()[17], 12);

  // No room: refused, the sample keeps its used size.
  auto small = std::make_shared<KZPLAT::Sample>(20, kKZRtpParamSize, 0);
  // This layout needs D = 20 plus 11 descriptor bytes, 31 in all, and the sample has room for 20.
  EXPECT_FALSE(kzPktInitVideoDescriptor(small, 3, true, true, true, 0));
  EXPECT_EQ(small->getUsedSize(), 0u);
}

// The sizes are lower bounds, so an allocator may round up. The audio room grows by 2 bytes per
// entry and the AI room by 14 per face: 5 * 2 = 10 and 4 * 14 = 56.
TEST(PrivateHeaderInit, PacketSamplesHaveTheirRoomHeadroomAndAFreshParameter) {
  struct Case {
    KZPktPtr packet;
    uint32_t atLeast;
  };
  const Case cases[] = {
      {kzPktAllocateVideo(1000), 1164},
      {kzPktAllocateAudio(300, 5), 300 + 78 + 10},
      {kzPktAllocateAiInfo(4), 168 + 56},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.packet);
    EXPECT_GE(c.packet->getSize(), c.atLeast);
    EXPECT_EQ(c.packet->getOffsetSize(), 100u);
    EXPECT_GE(c.packet->getParamSize(), sizeof(KZRtpBufferParam));
    auto* param = c.packet->getParam<KZRtpBufferParam>();
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(param->receiveTimeMs, 0u);
    EXPECT_EQ(param->channelId, 0);
    EXPECT_EQ(param->priority, 0);
  }
}

// An audio packet: header of 12 (payload type 99), descriptor with the
// entries given, then `payload` bytes.
Bytes audioPacket(const std::vector<std::pair<uint8_t, uint8_t>>& entries, size_t payload) {
  // The last byte is the entry count in the upper six bits, which allows at most 63 entries. The
  // descriptor starts at byte 12 and the table at byte 14.
  Bytes bytes = {99, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x00, uint8_t(entries.size() * 4)};
  for (auto& e : entries) {
    bytes.push_back(e.first);
    bytes.push_back(e.second);
  }
  for (size_t i = 0; i < payload; ++i) bytes.push_back(uint8_t(i));
  return bytes;
}

// In the second byte of an entry the top two bits are the kind and the low four the sequence
// offset: 0x85 is kind 2 with offset 5, 0x41 is kind 1 with offset 1. Blocks lie behind each other
// in table order, so the start of a block is the sum of the lengths before it.
TEST(PrivateHeaderAudio, BlocksFollowTheTableAndOverrunsAreRefused) {
  // Entries: 3 bytes primary offset 0, an empty one, 2 bytes redundant
  // offset 5, 4 bytes secondary offset 1.
  const std::vector<std::pair<uint8_t, uint8_t>> entries = {{3, 0x00}, {0, 0x00}, {2, 0x85}, {4, 0x41}};
  auto packet = packetOf(audioPacket(entries, 9));
  ASSERT_TRUE(kzPktIsWellFormed(packet));
  std::vector<KZAudioBlock> blocks;
  ASSERT_TRUE(kzPktParseAudioBlocks(packet, blocks));
  const uint8_t* payload = kzPktGetAudioPayload(packet);
  ASSERT_EQ(payload, packet->getData() + 12 + 2 + 8);
  // Four entries give three blocks, because the empty entry is left out of the result.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].data, payload);
  EXPECT_EQ(blocks[0].length, 3u);
  EXPECT_EQ(blocks[1].data, payload + 3);  // the empty entry takes no bytes
  EXPECT_EQ(blocks[1].kind, KZAudioBlock::kRedundant);
  EXPECT_EQ(blocks[1].seqOffset, 5);
  EXPECT_EQ(blocks[2].data, payload + 5);
  EXPECT_EQ(blocks[2].kind, KZAudioBlock::kSecondary);
  EXPECT_EQ(blocks[2].seqOffset, 1);
  EXPECT_EQ(kzPktGetAudioDuration(packet), 20u);  // one primary of non-zero length
  EXPECT_EQ(kzPktGetFirstAudioBlockLength(packet), 3);
  // The sum of the table lengths, 3 + 0 + 2 + 4.
  EXPECT_EQ(kzPktGetAudioPayloadLength(packet), 9u);

  // Each packet is cut or announces more than it holds: no block comes out
  // and the list is left as it was.
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes tableCut = audioPacket(entries, 0);
  // Keeps 5 of the 8 table bytes, so the cut falls inside the third entry.
  tableCut.resize(12 + 2 + 5);
  Bytes noTable = audioPacket({}, 0);
  // Announces 63 entries, 126 bytes of table, in a packet that ends right where the table should
  // begin.
  noTable[13] = 63 * 4;
  const Case overruns[] = {
      {"blocks one byte short", audioPacket(entries, 8)},
      {"table past the end", tableCut},
      {"63 entries, no table", noTable},
      {"one block of 255", audioPacket({{255, 0}}, 254)},
  };
  for (const Case& c : overruns) {
    SCOPED_TRACE(c.name);
    auto bad = packetOf(c.bytes);
    // Starts with one element so that a parser that clears or fills the list before it has checked
    // everything is noticed.
    std::vector<KZAudioBlock> out(1);
    EXPECT_FALSE(kzPktParseAudioBlocks(bad, out));
    EXPECT_EQ(out.size(), 1u);
    // Only the table decides well-formedness; the blocks are the parser's.
    EXPECT_EQ(kzPktIsWellFormed(bad), kzPktGetAudioPayloadOffset(bad) <= bad->getUsedSize());
  }

  // Writing the table from records gives back the same entries.
  auto written = kzPktAllocateAudio(9, 4);
  ASSERT_TRUE(kzPktInitAudioDescriptor(written, 4, 0, false));
  // The last record has offset 17, which does not fit the four bits of the field. 17 & 0x0F = 1,
  // so it is written as 0x41, the same byte as in the table above.
  std::vector<KZAudioBlock> records = {{nullptr, 3, 0, 0}, {nullptr, 0, 0, 0}, {nullptr, 2, 5, 2}, {nullptr, 4, 17, 1}};
  ASSERT_TRUE(kzPktSetAudioBlocks(written, records));
  EXPECT_EQ(Bytes(written->getData() + 14, written->getData() + 22), (Bytes{3, 0x00, 0, 0x00, 2, 0x85, 4, 0x41}));
  // The descriptor was set up for four entries, and a fifth record would run into the payload.
  records.push_back({nullptr, 1, 0, 0});
  EXPECT_FALSE(kzPktSetAudioBlocks(written, records));
}

TEST(PrivateHeaderCheck, ReceivedPacketsMustHoldWhatTheirHeaderAnnounces) {
  // The basic valid video packet: 12 header bytes, 6 descriptor bytes and 1 payload byte. Payload
  // type 98 selects the video descriptor and 99 the audio one.
  Bytes video = {98, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x04, 0x00, 0, 0, 0, 0, 0xAB};
  // Bit 0x08 of byte 1 announces the extension; length 2 and two bytes follow, so the descriptor
  // starts at 15.
  Bytes withExtension = {98, 0x08, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 2, 0xE1, 0xE2, 0x04, 0x00, 0, 0, 0, 0};
  // Claims 200 extension bytes, which would place the descriptor far behind the end.
  Bytes extensionPastEnd = {98, 0x08, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 200, 0x04, 0x00, 0, 0, 0, 0};
  Bytes extraIdShort(15, 0);
  // The flag asks for a 16-byte header, one byte more than there is.
  extraIdShort[0] = 0x80 | 98;
  Bytes flagsAnnounceMore = video;
  flagsAnnounceMore[13] = 0x80;  // extra byte
  flagsAnnounceMore[16] = 0x01;  // resolution: V = 12 + 11
  // The top bit of 0x84 announces a descriptor extension. Its length byte says 9 while two bytes
  // follow, so V would be 12 + 6 + 1 + 9 = 28 in a packet of 21.
  Bytes descExtPastEnd = {98, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x84, 0x00, 0, 0, 0, 0, 9, 1, 2};
  Bytes audio = audioPacket({{1, 0}, {2, 0}}, 3);
  Bytes audioTableCut = audio;
  // Leaves 3 of the 4 table bytes.
  audioTableCut.resize(12 + 2 + 3);
  struct Case {
    const char* name;
    Bytes bytes;
    bool wellFormed;
  };
  const Case cases[] = {
      {"video", video, true},
      {"video with header extension", withExtension, true},
      {"header extension past the end", extensionPastEnd, false},
      {"11 bytes", Bytes(video.begin(), video.begin() + 11), false},
      {"extra id flag with 15 bytes", extraIdShort, false},
      {"descriptor cut", Bytes(video.begin(), video.begin() + 17), false},
      {"extra byte and resolution past the end", flagsAnnounceMore, false},
      {"descriptor extension past the end", descExtPastEnd, false},
      {"audio", audio, true},
      {"audio table cut", audioTableCut, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet = packetOf(c.bytes);
    EXPECT_EQ(kzPktIsWellFormed(packet), c.wellFormed);
    // Whatever the verdict, no reader leaves the packet (ASan would tell).
    EXPECT_LE(kzPktGetPayloadLength(packet) + (kzPktGetPayload(packet) ? kzPktGetPayloadOffset(packet) : 0),
              packet->getUsedSize());
  }
  // This check looks at the header alone: 12 bytes, or 16 when the extra id flag is set. It says
  // nothing about the descriptor.
  EXPECT_FALSE(kzPktIsLengthValid(packetOf(Bytes(11, 0))));
  EXPECT_TRUE(kzPktIsLengthValid(packetOf(Bytes(12, 0))));
  EXPECT_FALSE(kzPktIsLengthValid(packetOf(extraIdShort)));
  // A kind given by the caller decides the descriptor: an audio table read
  // as video needs six descriptor bytes.
  EXPECT_FALSE(kzPktIsWellFormed(packetOf(Bytes(audio.begin(), audio.begin() + 16)), kPayloadVideo));
  // The whole audio packet has 21 bytes, and its table bytes happen to set none of the optional
  // video flags, so the 18 bytes a plain video packet needs are there.
  EXPECT_TRUE(kzPktIsWellFormed(packetOf(audio), kPayloadVideo));
}

// The distance is first minus second, taken modulo 65536 and not signed: 2 - 65534 gives 4 across
// the wrap, while the reverse gives 65532 rather than -4.
TEST(PrivateHeaderAccessors, SequenceDistanceIsModulo65536) {
  EXPECT_EQ(kzPktSeqDistance(2, 65534), 4);
  EXPECT_EQ(kzPktSeqDistance(65534, 2), 65532);
  EXPECT_EQ(kzPktSeqDistance(7, 7), 0);
}

}  // namespace private_header_test
