// Send-side packetisation: H.264 into single-unit and FU-A packets (with and
// without the video extension), H.263 in both header forms, one-packet
// payloads, and audio frames with their redundancy blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/Network/AudioPktParser.h"
#include "media_engine/src/Network/PacketPacker.h"
#include "media_engine/src/Network/PacketUnpacker.h"
#include "media_engine/src/Network/PktBuilder.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace {

using namespace KZNW;
using Bytes = std::vector<uint8_t>;
using SamplePtr = std::shared_ptr<KZPLAT::Sample>;

// One NAL unit of the given type and length behind a four-byte start code;
// its bytes count up so that a moved or lost byte shows.
void appendNal(Bytes& out, uint8_t type, uint32_t length, uint8_t seed = 0) {
  // The length given to this helper counts the NAL header byte but not these four bytes, so a unit
  // of length 1200 adds 1204 bytes to the buffer.
  out.insert(out.end(), {0, 0, 0, 1});
  out.push_back(static_cast<uint8_t>(0x60 | type));
  // The values run from 0x10 to 0xD7 and so are never zero. That matters because a run of zeros
  // inside a unit could pass for a start code and split it. Different seeds keep units of one
  // frame distinguishable.
  for (uint32_t i = 1; i < length; ++i) out.push_back(static_cast<uint8_t>(0x10 + (i + seed) % 200));
}

SamplePtr videoFrame(const Bytes& data, int type = 109) {
  // The spare byte keeps the requested size above zero for the empty frame, which is built with no
  // data written at all.
  SamplePtr frame = KZME::createVideoSample(static_cast<uint32_t>(data.size()) + 1);
  if (!data.empty()) frame->writeData(data.data(), static_cast<uint32_t>(data.size()));
  auto* param = frame->getParam<KZME::VideoSampleParam>();
  param->type = type;
  // Wider than 32 bits on purpose: the RTP timestamp holds 32, so the header test expects only the
  // low part, 0x123.
  param->pts_ms = 0x100000123ull;
  param->rxTs = 777;
  param->ssrc = 0xABCD;
  param->csrc.clear();
  return frame;
}

// Copies the bytes behind the RTP header and any extension, so the result can be compared after
// the packet is gone.
Bytes payloadOf(const SamplePtr& packet) {
  const uint8_t* p = PktParser::getPayload(packet);
  return Bytes(p, p + PktParser::getPayloadLength(packet));
}

std::vector<uint32_t> payloadSizes(const SampleList& packets) {
  std::vector<uint32_t> sizes;
  for (const auto& p : packets) sizes.push_back(PktParser::getPayloadLength(p));
  return sizes;
}

TEST(PacketPackerTest, FindStartCodeKnowsOnlyFourByteCodes) {
  struct Case {
    Bytes bytes;
    int expected;  // offset behind the code, -1 none
  };
  const Case cases[] = {
      {{0, 0, 0, 1, 0x65}, 4},
      {{0x55, 0, 0, 0, 1}, 5},  // a code in the last four bytes
      {{0, 0, 1, 0x65, 0, 0, 1, 0x41}, -1},
      {{0, 0, 0, 0, 0, 1, 9}, 6},
      {{0, 0, 0}, -1},
      {{}, -1},
  };
  for (const Case& c : cases) {
    // A code that ends the buffer gives a pointer one past the last byte: {0x55, 0, 0, 0, 1}
    // yields offset 5, equal to the size. Such a pointer may be compared or subtracted but not
    // read. Extra leading zeros are passed over, so five zeros and a one give offset 6.
    const uint8_t* found = findStartCode(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    EXPECT_EQ(c.expected, found ? static_cast<int>(found - c.bytes.data()) : -1);
  }
}

TEST(PacketPackerTest, LongUnitsBecomeFuAFragmentsThatJoinToTheUnit) {
  struct Case {
    uint32_t nalLength;
    std::vector<uint32_t> payloads;
  };
  // A unit of up to 1200 bytes goes whole. A longer one loses its header byte, and the rest is cut
  // into pieces of 1198, each behind two FU-A bytes. 1201 leaves 1200 bytes, cut 1198 + 2, hence
  // payloads of 1200 and 4; 2597 leaves 2596, cut 1198 + 1198 + 200.
  const Case cases[] = {
      {1200, {1200}},
      {1201, {1200, 4}},
      {2597, {1200, 1200, 202}},
  };
  for (const Case& c : cases) {
    // Both modes must give the same payload sizes: the header extension of the second one is not
    // taken out of the 1200 bytes.
    for (int mode : {PacketPacker::kPackAvc, PacketPacker::kPackSvc}) {
      SCOPED_TRACE(testing::Message() << "length " << c.nalLength << " mode " << mode);
      Bytes data;
      appendNal(data, 5, c.nalLength);
      SamplePtr frame = videoFrame(data);
      SampleList packets;
      createPktBuilder(mode == PacketPacker::kPackAvc ? kPayloadSimpleVideo : kPayloadVideo)
          ->build(packets, frame, 109);
      // Has to stop the test on a mismatch, since the checks below choose their branch and index
      // the list by the number of packets.
      ASSERT_EQ(c.payloads, payloadSizes(packets));
      for (const auto& p : packets) {
        EXPECT_TRUE(PktParser::screenRtp(p));
        EXPECT_EQ(mode == PacketPacker::kPackSvc, PktParser::hasExtension(p));
      }
      if (packets.size() == 1) {
        EXPECT_EQ(Bytes(data.begin() + 4, data.end()), payloadOf(packets[0]));
        continue;
      }
      // The fragments do not carry the unit's header byte among their data, so the joined unit
      // starts with it here. The two masks together cover the whole byte, 0x65 for type 5.
      Bytes joined{static_cast<uint8_t>((data[4] & 0xE0) | (data[4] & 0x1F))};
      for (size_t i = 0; i < packets.size(); ++i) {
        const Bytes payload = payloadOf(packets[i]);
        // The first FU-A byte keeps the top three bits of the unit's header and puts type 28 in
        // the low five: 0x65 becomes 0x7C.
        EXPECT_EQ((data[4] & 0xE0) | 28, payload[0]);
        // The second FU-A byte holds the real unit type with 0x80 on the first fragment and 0x40
        // on the last, so three fragments of type 5 read 0x85, 0x05, 0x45.
        const uint8_t expectedHeader =
            static_cast<uint8_t>(5 | (i == 0 ? 0x80 : 0) | (i + 1 == packets.size() ? 0x40 : 0));
        EXPECT_EQ(expectedHeader, payload[1]) << "fragment " << i;
        joined.insert(joined.end(), payload.begin() + 2, payload.end());
      }
      EXPECT_EQ(Bytes(data.begin() + 4, data.end()), joined);
    }
  }
}

TEST(PacketPackerTest, UnitsDroppedPerModeAndFramesWithoutCodes) {
  Bytes data;
  // At 20 bytes each unit fits in a single packet, so the first payload byte is the unit's own
  // header and its low five bits tell which units got through, and in what order.
  for (uint8_t type : {7, 6, 13, 14, 25, 5, 1}) appendNal(data, type, 20);
  struct Case {
    int kind;
    std::vector<int> types;
  };
  const Case cases[] = {
      {kPayloadSimpleVideo, {7, 5, 1}},
      {kPayloadVideo, {7, 6, 13, 25, 5, 1}},
  };
  for (const Case& c : cases) {
    SampleList packets;
    createPktBuilder(c.kind)->build(packets, videoFrame(data), 109);
    std::vector<int> types;
    for (const auto& p : packets) types.push_back(PktParser::getPayload(p)[0] & 0x1F);
    EXPECT_EQ(c.types, types) << "kind " << c.kind;
  }

  // Three-byte codes are not recognised; a frame without parameters packs
  // to nothing; neither does an empty one.
  const Bytes threeByte = {0, 0, 1, 0x65, 1, 2, 3, 0, 0, 1, 0x41, 4, 5};
  // One list serves all the calls below. Builders append to it, so a packet from any one of them
  // would make the final check fail.
  SampleList packets;
  for (int kind : {kPayloadSimpleVideo, kPayloadVideo}) {
    createPktBuilder(kind)->build(packets, videoFrame(threeByte), 109);
    createPktBuilder(kind)->build(packets, videoFrame({}), 109);
  }
  SamplePtr bare = KZME::createSample(64);
  // These 40 bytes hold a complete type 7 unit (24 bytes with its start code), which the simple
  // builder would pack. Only the missing video parameters keep the list empty.
  bare->writeData(data.data(), 40);
  createPktBuilder(kPayloadSimpleVideo)->build(packets, bare, 109);
  EXPECT_TRUE(packets.empty());
}

TEST(PacketPackerTest, HeaderFieldsMarkerAndTheKeyFrameExtension) {
  Bytes data;
  appendNal(data, 7, 10);
  // Gives three packets in all: the type 7 unit whole, then 1499 bytes behind the header cut into
  // 1198 + 301.
  appendNal(data, 5, 1500);
  // The frame says 127 while build() is given 106. The packets must carry 106, so here the
  // argument decides the payload type and not the frame.
  SamplePtr frame = videoFrame(data, 127);
  auto* param = frame->getParam<KZME::VideoSampleParam>();
  param->frameType = 1;
  param->rotation = 2;
  param->auxFlag2 = 0x5A;
  param->idrQueueTimeValid = 1;
  param->csrc.push_back(0x2222);

  for (bool key : {false, true}) {
    SCOPED_TRACE(key ? "key frame" : "delta frame");
    param->isKeyFrame = key ? 1 : 0;
    param->orig_w = 1920;
    param->orig_h = 1080;
    SampleList packets;
    createPktBuilder(kPayloadVideo)->build(packets, frame, 106);
    ASSERT_EQ(3u, packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      const SamplePtr& p = packets[i];
      EXPECT_TRUE(PktParser::screenRtp(p));
      EXPECT_EQ(106, PktParser::getPayloadType(p));
      EXPECT_EQ(0x123u, PktParser::getTimestamp(p));
      EXPECT_EQ(0xABCDu, PktParser::getSsrc(p));
      ASSERT_EQ(1, PktParser::getCsrcCount(p));
      EXPECT_EQ(0x2222u, PktParser::getCsrc(p, 0));
      // The receive time travels beside the packet as a sample parameter, not as an RTP header
      // field.
      EXPECT_EQ(777u, p->getParam<KZME::TimestampParam>()->timestamp);
      EXPECT_EQ(i == 2, PktParser::getMarker(p));
      // First and last are counted per frame, not per NAL unit: packet 1 starts the second unit
      // and is still not marked as first.
      EXPECT_EQ(i == 0, VideoPktParser::isFirst(p));
      EXPECT_EQ(i == 0, PktParser::getFrameFlag(p));
      EXPECT_EQ(1, VideoPktParser::getPriority(p));
      EXPECT_EQ(key, VideoPktParser::isIdr(p));
      EXPECT_EQ(2, VideoPktParser::getRotation(p));
      EXPECT_EQ(0x5A, VideoPktParser::getFrameAttr(p));
      // Extension length counts 32-bit words. The fourth word brings the original width and
      // height, and only the first packet of a key frame pays for it.
      const bool extended = key && i == 0;
      EXPECT_EQ(extended ? 4 : 3, PktParser::getExtensionLength(p));
      EXPECT_EQ(extended, VideoPktParser::isExtended(p));
      if (extended) {
        EXPECT_EQ(1920, VideoPktParser::getOrigWidth(p));
        EXPECT_EQ(1080, VideoPktParser::getOrigHeight(p));
      }
    }
  }
  // A key frame without its original size keeps three words.
  param->orig_h = 0;
  // The frame is still a key frame from the last round and its width is still 1920, so one zero
  // dimension is enough to drop the fourth word.
  SampleList packets;
  createPktBuilder(kPayloadVideo)->build(packets, frame, 106);
  EXPECT_EQ(3, PktParser::getExtensionLength(packets[0]));

  // A one-packet frame carries the marker too; no CSRC list, no CSRC.
  param->csrc.clear();
  Bytes small;
  appendNal(small, 1, 30);
  // Needed because build() appends: the three packets of the frame before would otherwise still be
  // in the list.
  packets.clear();
  createPktBuilder(kPayloadSimpleVideo)->build(packets, videoFrame(small), 109);
  ASSERT_EQ(1u, packets.size());
  EXPECT_TRUE(PktParser::getMarker(packets[0]));
  EXPECT_EQ(0, PktParser::getCsrcCount(packets[0]));
}

TEST(PacketPackerTest, PackedFrameRebuildsThroughTheDepacketiser) {
  Bytes data;
  appendNal(data, 7, 12, 1);
  appendNal(data, 8, 4, 2);
  // 4999 bytes behind the header make five fragments, four of 1198 and one of 207. With the three
  // units that go whole, the unpacker has to put eight packets together.
  appendNal(data, 5, 5000, 3);
  appendNal(data, 5, 1199, 4);
  SampleList packets;
  createPktBuilder(kPayloadSimpleVideo)->build(packets, videoFrame(data), 109);
  PacketUnpacker unpacker;
  for (const auto& p : packets) unpacker.collect(p);
  SamplePtr rebuilt = unpacker.buildFrame(false);
  ASSERT_NE(nullptr, rebuilt);
  // The comparison includes the four-byte start codes. They are not sent, so the unpacker must
  // write one back before each unit.
  EXPECT_EQ(data, Bytes(rebuilt->getData(), rebuilt->getData() + rebuilt->getUsedSize()));
}

// Picture start code at 0, group-of-blocks codes at 500 and 900, no other
// zero bytes.
Bytes h263Frame() {
  Bytes data(2500, 0x55);
  for (size_t at : {0, 500, 900}) {
    data[at] = 0;
    data[at + 1] = 0;
    // Division binds before the bitwise or, giving 0x80, 0x85 and 0x89. The set top bit after two
    // zero bytes is what completes an H.263 start code; the low bits tell the three places apart.
    data[at + 2] = static_cast<uint8_t>(0x80 | at / 100);
  }
  return data;
}

TEST(PacketPackerTest, H263CutsAtTheStartCodeNearestTheChunkStart) {
  struct Expected {
    uint8_t header0;
    // A half-open range: the byte at "to" belongs to the next packet. With the two-byte header,
    // the gap between one "to" and the next "from" is the pair of zero bytes left out.
    size_t from, to;  // frame bytes carried
  };
  struct Case {
    int frameType;
    uint32_t headerLength;
    std::vector<Expected> packets;
  };
  // From 0 both the codes at 500 and 900 lie within reach, and the cut falls at 500. Behind 900
  // there is no further code, so the chunk is filled: 902 + 1198 = 2100 with the two-byte header,
  // 900 + 1196 = 2096 with the four-byte one. Either way header and data make 1200 bytes.
  const Case cases[] = {
      // RFC 4629: a leading start code sets P and its two zero bytes go.
      {96, 2, {{0x04, 2, 500}, {0x04, 502, 900}, {0x04, 902, 2100}, {0x00, 2100, 2500}}},
      // The 4-byte zero header keeps every byte and cuts 1196-byte chunks.
      {34, 4, {{0, 0, 500}, {0, 500, 900}, {0, 900, 2096}, {0, 2096, 2500}}},
  };
  const Bytes data = h263Frame();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frameType);
    SampleList packets;
    // The payload type argument is 96 in both cases; the header form follows the type stored in
    // the frame, 96 or 34.
    createPktBuilder(kPayloadOther)->build(packets, videoFrame(data, c.frameType), 96);
    ASSERT_EQ(c.packets.size(), packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      const Bytes payload = payloadOf(packets[i]);
      // Guards the header loop and the iterator arithmetic below, which would run outside a
      // shorter payload.
      ASSERT_GE(payload.size(), c.headerLength);
      EXPECT_LE(payload.size(), 1200u);
      EXPECT_EQ(c.packets[i].header0, payload[0]) << "packet " << i;
      for (uint32_t h = 1; h < c.headerLength; ++h) EXPECT_EQ(0, payload[h]);
      EXPECT_EQ(Bytes(data.begin() + c.packets[i].from, data.begin() + c.packets[i].to),
                Bytes(payload.begin() + c.headerLength, payload.end()))
          << "packet " << i;
      EXPECT_EQ(i + 1 == packets.size(), PktParser::getMarker(packets[i]));
      EXPECT_FALSE(PktParser::hasExtension(packets[i]));
    }
  }
}

TEST(PacketPackerTest, WholeSamplePacketsAndTheProbeType) {
  struct Case {
    int frameType;
    bool prob;
    uint8_t expectedType;
    bool expectedMarker;
  };
  // A type set in the frame wins over the 8 passed to build(); type 0 falls back to that 8. The
  // marker needs the probe flag together with type 119: neither is enough alone.
  const Case cases[] = {
      {119, true, 119, true},
      {119, false, 119, false},
      {0, true, 8, false},
  };
  for (const Case& c : cases) {
    // 5000 bytes is far beyond the 1200 at which video is cut, yet this builder must give a single
    // packet.
    SamplePtr frame = KZME::createAudioSample(5000);
    Bytes data(5000, 0x33);
    frame->writeData(data.data(), 5000);
    auto* param = frame->getParam<KZME::AudioSampleParam>();
    param->type = c.frameType;
    param->prob = c.prob;
    param->pts_ms = 160;
    param->ssrc = 0x99;
    param->rxTs = 5;
    SampleList packets;
    createPktBuilder(kPayloadSimpleAudio)->build(packets, frame, 8);
    ASSERT_EQ(1u, packets.size());
    const SamplePtr& p = packets[0];
    EXPECT_EQ(c.expectedType, PktParser::getPayloadType(p));
    EXPECT_EQ(c.expectedMarker, PktParser::getMarker(p));
    EXPECT_EQ(data, payloadOf(p));
    EXPECT_EQ(160u, PktParser::getTimestamp(p));
    EXPECT_EQ(0x99u, PktParser::getSsrc(p));
    EXPECT_EQ(0, PktParser::getCsrcCount(p));
    EXPECT_FALSE(PktParser::hasExtension(p));
    // Unlike the video packets, these do not pass on the receive time: the frame had 5 and the
    // packet shows 0.
    EXPECT_EQ(0u, p->getParam<KZME::TimestampParam>()->timestamp);
  }
  // A kind without a builder gives null, so a caller with an unchecked kind has to test the result
  // before using it.
  EXPECT_EQ(nullptr, createPktBuilder(6));
}

TEST(PacketPackerTest, AnalysisRecordGoesAsItsOwnPacket) {
  Bytes data;
  appendNal(data, 1, 30);
  SamplePtr frame = videoFrame(data);
  auto builder = createPktBuilder(kPayloadVideo);
  SamplePtr extra;
  // Without a record attached to the frame there is nothing to build, and null is the normal
  // answer, not an error.
  EXPECT_EQ(nullptr, builder->buildExtra(extra, frame));
  auto record = std::make_shared<KZME::AIParam>();
  record->type = 1;
  // Five different values, so that two fields swapped in writing or parsing would show.
  record->faces.push_back(KZME::AIFaceRect{3, 10, 20, 30, 40});
  frame->getParam<KZME::VideoSampleParam>()->aiParam = record;
  ASSERT_NE(nullptr, builder->buildExtra(extra, frame));
  EXPECT_EQ(35, PktParser::getPayloadType(extra));
  KZME::AIParam parsed;
  EXPECT_TRUE(AIPacketParser::parse(extra, parsed));
  EXPECT_EQ(record->faces, parsed.faces);
  // The record is still attached here. The simple video builder gives null all the same, so the
  // result depends on the kind of builder as well as on the frame.
  EXPECT_EQ(nullptr, createPktBuilder(kPayloadSimpleVideo)->buildExtra(extra, frame));
}

// ---------------------------------------------------------------------------
// Audio

// Frame k: primary bytes all k, secondary bytes all 0x80 | k (behind it).
SamplePtr audioFrame(uint16_t k, uint32_t primaryLength = 10, uint32_t secondaryLength = 6) {
  SamplePtr frame = KZME::createAudioSample(primaryLength + secondaryLength + 1);
  Bytes bytes(primaryLength, static_cast<uint8_t>(k));
  // The top bit keeps the two fills apart for the small frame numbers used here: frame 3 has 0x03
  // as primary and 0x83 as secondary. A block's bytes thus reveal both its frame and its kind.
  bytes.insert(bytes.end(), secondaryLength, static_cast<uint8_t>(0x80 | (k & 0x7F)));
  if (!bytes.empty()) frame->writeData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  auto* param = frame->getParam<KZME::AudioSampleParam>();
  param->oriSeq = k;
  param->primaryLength = primaryLength;
  param->secondaryOffset = primaryLength;
  param->secondaryLength = secondaryLength;
  param->pts_ms = 20u * k;
  param->rxTs = 1000u + k;
  param->ssrc = 0x5555;
  param->energy = 40;
  param->vad = 2;
  param->audioFlag = 1;
  param->frameFlag = 1;
  return frame;
}

// A block as the tests see it. Distance counts frames back from the packet's newest frame. Kind 0
// is the primary of an older frame in the same packet, kind 1 the secondary of a frame in this
// packet, kind 2 a secondary repeated from an earlier packet.
struct Block {
  uint32_t distance;
  uint32_t kind;
  bool operator==(const Block& o) const { return distance == o.distance && kind == o.kind; }
};
// Lets gtest print a failed comparison as {distance,kind} pairs instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Block& b) { return os << "{" << b.distance << "," << b.kind << "}"; }

// The packet's redundant blocks, after checking that primary and blocks
// tile the payload exactly and that each block holds the bytes of the
// frame its distance names.
std::vector<Block> checkedBlocks(const SamplePtr& packet) {
  std::vector<Block> out;
  // The checks in here are EXPECT and not ASSERT because gtest's ASSERT macros return without a
  // value and do not compile in a function that returns one.
  EXPECT_TRUE(PktParser::screenRtp(packet));
  std::vector<RedundantBlock> blocks;
  AudioPktParser::getRedundancyList(packet, blocks);
  const uint16_t current = AudioPktParser::getOriSeq(packet);
  // Runs along the payload as the offset where the next block must begin. It starts behind the
  // primary and must end at the payload length, so gaps, overlaps and leftover bytes all fail.
  uint32_t covered = AudioPktParser::getPrimaryLength(packet);
  const uint8_t* payload = PktParser::getPayload(packet);
  EXPECT_EQ(Bytes(covered, static_cast<uint8_t>(current)), Bytes(payload, payload + covered));
  for (const RedundantBlock& b : blocks) {
    EXPECT_EQ(payload + covered, b.data);
    // The cast keeps the subtraction in 16 bits, so a distance reaching back across sequence
    // number 0 wraps as the sequence numbers do.
    const uint16_t source = static_cast<uint16_t>(current - b.distance);
    const uint8_t fill = b.kind == 0 ? static_cast<uint8_t>(source) : static_cast<uint8_t>(0x80 | (source & 0x7F));
    EXPECT_EQ(Bytes(b.length, fill), Bytes(b.data, b.data + b.length));
    covered += b.length;
    out.push_back({b.distance, b.kind});
  }
  EXPECT_EQ(PktParser::getPayloadLength(packet), covered);
  // Two fixed words plus the block list at two entries per word, rounded up: no blocks give 2
  // words, one or two give 3, three give 4.
  EXPECT_EQ(static_cast<uint16_t>(out.size() + 1) / 2 + 2, PktParser::getExtensionLength(packet));
  return out;
}

TEST(AudioPacketBuilderTest, BlocksPerDurationLevelAndSpacing) {
  struct Case {
    const char* name;
    int32_t duration;
    int32_t level;
    // A code and not a distance: in the cases below 2 places the repeated blocks one packet apart
    // and 1 places them three apart.
    uint8_t spacing;
    // Governs the secondaries of the packet's own frames only. The last case has it at 0 and still
    // carries kind 2 blocks from the packet before.
    int32_t withSecondary;
    // Blocks behind the primary of the packet that frame k completes (k from
    // 0); frames that complete no packet are absent.
    std::vector<std::pair<uint16_t, std::vector<Block>>> packets;
  };
  // For "two levels, three apart", frame 5 looks back to frames 2 and -1, so only distance 3
  // appears; frame 6 reaches 3 and 0 and gets both. In "40 ms, one level", frame 3 closes a packet
  // with frame 2 as a kind 0 block, and the previous packet adds frames 1 and 0 at distances 2 and
  // 3.
  const Case cases[] = {
      {"20 ms", 20, 0, 0, 1, {{0, {{0, 1}}}, {1, {{0, 1}}}}},
      {"no secondary", 20, 0, 0, 0, {{0, {}}, {1, {}}}},
      {"40 ms", 40, 0, 0, 1, {{1, {{1, 0}, {0, 1}, {1, 1}}}, {3, {{1, 0}, {0, 1}, {1, 1}}}}},
      {"two levels, one apart",
       20,
       2,
       2,
       1,
       {{0, {{0, 1}}}, {1, {{0, 1}, {1, 2}}}, {2, {{0, 1}, {1, 2}, {2, 2}}}, {3, {{0, 1}, {1, 2}, {2, 2}}}}},
      {"two levels, three apart",
       20,
       2,
       1,
       1,
       {{2, {{0, 1}}}, {3, {{0, 1}, {3, 2}}}, {5, {{0, 1}, {3, 2}}}, {6, {{0, 1}, {3, 2}, {6, 2}}}}},
      {"40 ms, one level",
       40,
       1,
       2,
       0,
       {{1, {{1, 0}}}, {3, {{1, 0}, {2, 2}, {3, 2}}}, {5, {{1, 0}, {2, 2}, {3, 2}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A builder remembers earlier frames for the repeated blocks, so each case needs a new one,
    // and within a case the frames must go through the same one in order.
    PktBuilderAudio builder;
    builder.setPacketDuration(c.duration);
    builder.setRedundancyLevel(c.level);
    builder.setRedundancySpacing(c.spacing);
    builder.setWithSecondary(c.withSecondary);
    uint16_t last = 0;
    for (const auto& expected : c.packets) last = std::max(last, expected.first);
    size_t next = 0;
    for (uint16_t k = 0; k <= last; ++k) {
      SampleList packets;
      builder.build(packets, audioFrame(k), 99);
      const bool wanted = next < c.packets.size() && c.packets[next].first == k;
      if (!wanted) {
        // An unlisted frame is checked only at 40 ms, where even frames must wait for their
        // partner. At 20 ms it is built for the builder's history and its packet is not looked at,
        // such as frames 0, 1 and 4 of the case three apart.
        if (c.duration == 40) {
          EXPECT_EQ(k % 2 == 0, packets.empty()) << "frame " << k;
        }
        continue;
      }
      ASSERT_EQ(1u, packets.size()) << "frame " << k;
      EXPECT_EQ(c.packets[next].second, checkedBlocks(packets[0])) << "frame " << k;
      ++next;
    }
    // Catches a table whose frames are not in ascending order: the index would stick at the
    // misplaced entry and its checks would silently be skipped.
    EXPECT_EQ(c.packets.size(), next);
  }
}

TEST(AudioPacketBuilderTest, HeaderFieldsOfAPacket) {
  PktBuilderAudio builder;
  SampleList packets;
  // No setter has been called, so this also pins the defaults: one frame completes a packet, and
  // its secondary goes along as the single block.
  builder.build(packets, audioFrame(7), 99);
  ASSERT_EQ(1u, packets.size());
  const SamplePtr& p = packets[0];
  EXPECT_EQ(99, PktParser::getPayloadType(p));
  EXPECT_EQ(0x5555u, PktParser::getSsrc(p));
  EXPECT_EQ(140u, PktParser::getTimestamp(p));
  EXPECT_FALSE(PktParser::getMarker(p));
  EXPECT_EQ(0, PktParser::getCsrcCount(p));
  EXPECT_EQ(1007u, p->getParam<KZME::TimestampParam>()->timestamp);
  EXPECT_EQ(1, AudioPktParser::getAudioVersion(p));
  EXPECT_EQ(40, AudioPktParser::getEnergy(p));
  EXPECT_TRUE(AudioPktParser::getVad(p));
  EXPECT_TRUE(AudioPktParser::getAudioFlag(p));
  EXPECT_TRUE(PktParser::getFrameFlag(p));
  EXPECT_EQ(7, AudioPktParser::getOriSeq(p));
  EXPECT_EQ(10, AudioPktParser::getPrimaryLength(p));
  EXPECT_EQ(1u, AudioPktParser::getRedundancyCount(p));
  // Room behind the packet for the authentication tag and padding.
  EXPECT_GE(p->getSize() - p->getUsedSize(), 64u);
}

TEST(AudioPacketBuilderTest, BlocksTheListCannotDescribeAreLeftOut) {
  KZPLAT::LogCapture log;
  PktBuilderAudio builder;
  // The spacing stays unset. The frames below rely on the repeated block then coming from two
  // packets back: frame 0 for frame 2, and frame 3 for frame 24.
  builder.setRedundancyLevel(1);
  SampleList packets;
  // Frame 0's secondary is too long for a list entry, frame 1 has none,
  // frame 2's secondary runs past its bytes.
  builder.build(packets, audioFrame(0, 10, 300), 99);
  builder.build(packets, audioFrame(1, 10, 0), 99);
  SamplePtr broken = audioFrame(2);
  // 12 + 6 ends at 18, past the 16 bytes the frame holds.
  broken->getParam<KZME::AudioSampleParam>()->secondaryOffset = 12;
  builder.build(packets, broken, 99);
  // A block that cannot be used costs only itself; the packet with its primary still goes out.
  ASSERT_EQ(3u, packets.size());
  EXPECT_EQ(std::vector<Block>{}, checkedBlocks(packets[0]));
  EXPECT_EQ(std::vector<Block>{}, checkedBlocks(packets[1]));
  EXPECT_EQ(std::vector<Block>{}, checkedBlocks(packets[2]));  // frame 0's secondary is still too long
  EXPECT_TRUE(log.contains("PktBuilderAudio: block left out"));

  // A frame 20 sequence numbers on: frame 3, two packets back, is 21
  // frames back, more than a list entry holds.
  packets.clear();
  builder.build(packets, audioFrame(3), 99);
  builder.build(packets, audioFrame(4), 99);
  builder.build(packets, audioFrame(24), 99);
  ASSERT_EQ(3u, packets.size());
  // The extra parentheses keep the preprocessor from splitting the macro arguments at the commas
  // inside the braces.
  EXPECT_EQ((std::vector<Block>{{0, 1}}), checkedBlocks(packets[2]));

  // A primary block the packet cannot describe gives no packet.
  for (uint32_t length : {0u, 256u}) {
    packets.clear();
    // Without this the assert text logged for length 0 would also satisfy the check for 256.
    log.clear();
    builder.build(packets, audioFrame(25, length, 4), 99);
    EXPECT_TRUE(packets.empty()) << length;
    EXPECT_TRUE(log.contains("assert at file")) << length;
  }
  // A primary longer than the frame's bytes neither.
  SamplePtr shortFrame = audioFrame(26);
  // The frame holds 16 bytes, 10 primary and 6 secondary, so a primary of 40 would read far past
  // them.
  shortFrame->getParam<KZME::AudioSampleParam>()->primaryLength = 40;
  packets.clear();
  builder.build(packets, shortFrame, 99);
  EXPECT_TRUE(packets.empty());
}

}  // namespace
