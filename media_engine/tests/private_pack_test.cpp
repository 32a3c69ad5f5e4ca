/*
 * Checks how frames are cut into packets and put together again. The first tests compare
 * packFrame, packRaw, the builders and the AI packet code with payloads and fields worked out by
 * hand. The peer tests then encode clips with ffmpeg, send them through packer and unpacker, and
 * require the same bytes back before ffprobe counts the frames. The packer leaves sequence numbers
 * at 0, so whoever feeds the kind-1 unpacker has to number the packets first.
 */
#include "media_engine/src/Transport/KZPacketPacker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/Network/PacketPacker.h"
#include "media_engine/src/Transport/KZPacketUnPacker.h"
#include "media_engine/src/Transport/KZPktBuilder.h"

namespace private_pack_test {

using namespace KZNW;
using Bytes = std::vector<uint8_t>;

// Takes the left side by value, so a chain such as kStart + sps + kStart appends to temporaries
// and leaves the named constants untouched.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes payloadOf(const KZPktPtr& p) {
  const uint8_t* at = kzPktGetPayload(p);
  return Bytes(at, at + kzPktGetPayloadLength(p));
}

// A NAL unit of `length` bytes with the given header byte.
Bytes nal(uint8_t header, size_t length) {
  // The body values run from 0x10 to 0xD7 and are never 0, so no start code can appear inside a
  // unit by accident. The length must be at least 1 for the header byte.
  Bytes b(length);
  b[0] = header;
  for (size_t i = 1; i < length; ++i) b[i] = uint8_t(0x10 + i % 200);
  return b;
}

const Bytes kStart = {0, 0, 0, 1};

KZME::VideoSampleParam frameParam() {
  KZME::VideoSampleParam param;
  // Wider than 32 bits, so the tests can see that the packet timestamp takes the low half,
  // 0x22334455.
  param.pts_ms = 0x1122334455ull;
  param.rxTs = 4242;
  return param;
}

// Copies the list into a vector so that the tests can index packets and recognise the last one.
std::vector<KZPktPtr> pack(const Bytes& data, int kind, const KZME::VideoSampleParam& param, uint8_t pt = 109) {
  KZPktList list = KZPacketPacker::packFrame(data.data(), uint32_t(data.size()), kind, &param, pt, 0xCAFE);
  return std::vector<KZPktPtr>(list.begin(), list.end());
}

TEST(PrivatePacker, NalUnitsIntoPackets) {
  const Bytes sps = nal(0x67, 12), pps = nal(0x68, 4), sei = nal(0x06, 20), idr = nal(0x65, 300);
  // The two bytes before the first start code belong to no unit and must not turn up in a payload.
  const Bytes au = Bytes{9, 9} + kStart + sps + kStart + pps + kStart + sei + kStart + idr;
  struct Case {
    const char* name;
    Bytes data;
    int kind;
    std::vector<Bytes> payloads;
  } cases[] = {
      {"kind 2 drops the SEI", au, 2, {sps, pps, idr}},
      {"kind 1 keeps it", au, 1, {sps, pps, sei, idr}},
      {"1200 bytes go whole", kStart + nal(0x65, 1200), 2, {nal(0x65, 1200)}},
      {"three-byte codes are no boundary", kStart + Bytes{0x41, 0, 0, 1, 0x41, 7}, 2, {{0x41, 0, 0, 1, 0x41, 7}}},
      {"no start code, no packet", Bytes{0, 0, 1, 0x65, 1, 2}, 2, {}},
      {"only skipped units", kStart + sei + kStart + nal(0x0E, 3), 2, {}},
      {"prefix units are skipped with layers too", kStart + nal(0x0E, 3) + kStart + idr, 1, {idr}},
  };
  for (const Case& c : cases) {
    const std::vector<KZPktPtr> packets = pack(c.data, c.kind, frameParam());
    // The count is asserted first, since the loop below indexes both lists with the same i.
    ASSERT_EQ(c.payloads.size(), packets.size()) << c.name;
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(c.payloads[i], payloadOf(packets[i])) << c.name << " " << i;
  }
}

TEST(PrivatePacker, FragmentsUnitsAboveTheLimit) {
  // A fragment carries 2 FU bytes and up to 1198 unit bytes, and the unit's header byte is not
  // sent as such. 1201 leaves 1200 bytes, split 1198 + 2. 2398 leaves 2397, so the last fragment
  // holds a single byte. 3595 leaves 3594 = 3 * 1198, which must not produce an empty fourth
  // fragment.
  for (size_t length : {size_t(1201), size_t(1199 + 1198 + 1), size_t(1199 + 1198 * 2)}) {
    const Bytes unit = nal(0x65, length);
    const std::vector<KZPktPtr> packets = pack(kStart + unit, 2, frameParam());
    // Starts with the unit header, because the fragments carry it spread over their two FU bytes.
    Bytes rebuilt = {unit[0]};
    for (size_t i = 0; i < packets.size(); ++i) {
      const Bytes payload = payloadOf(packets[i]);
      ASSERT_GE(payload.size(), 3u);
      EXPECT_EQ(0x7C, payload[0]);
      // Type 5 in the low bits, 0x80 on the first fragment and 0x40 on the last.
      const uint8_t expectedHeader = uint8_t(5 | (i == 0 ? 0x80 : 0) | (i + 1 == packets.size() ? 0x40 : 0));
      EXPECT_EQ(expectedHeader, payload[1]) << length << " " << i;
      EXPECT_LE(payload.size(), 1200u);
      rebuilt.insert(rebuilt.end(), payload.begin() + 2, payload.end());
    }
    EXPECT_EQ(unit, rebuilt) << length;
    if (length == 1201) {
      ASSERT_EQ(2u, packets.size());
      EXPECT_EQ(1200u, kzPktGetPayloadLength(packets[0]));
      // The 2 bytes left over plus the 2 FU bytes.
      EXPECT_EQ(4u, kzPktGetPayloadLength(packets[1]));
    }
  }
}

TEST(PrivatePacker, FrameFieldsFlagsAndResolution) {
  KZME::VideoSampleParam key = frameParam();
  key.isKeyFrame = 1;
  key.orig_w = 1280;
  key.orig_h = 720;
  key.frameType = 2;
  key.rotation = 1;
  key.idrQueueTimeValid = 1;
  key.auxFlag2 = 0x3C;
  // The two parameter sets take a packet each. The 2000-byte unit is split in two, 1198 + 801
  // bytes behind its header, which makes four packets.
  const Bytes three = kStart + nal(0x67, 8) + kStart + nal(0x68, 4) + kStart + nal(0x65, 2000);
  std::vector<KZPktPtr> packets = pack(three, 1, key, 98);
  ASSERT_EQ(4u, packets.size());
  for (size_t i = 0; i < packets.size(); ++i) {
    const KZPktPtr& p = packets[i];
    const bool first = i == 0, last = i + 1 == packets.size();
    // The original size travels once per frame, on its first packet.
    EXPECT_EQ(first, kzPktHasResolution(p)) << i;
    EXPECT_EQ(first, kzPktIsFirstOfFrame(p)) << i;
    EXPECT_EQ(first, kzPktGetFrameFlag(p)) << i;
    EXPECT_EQ(last, kzPktGetMarker(p)) << i;
    EXPECT_EQ(2, kzPktGetPriority(p));
    // The layer is kept in two places, the descriptor and the buffer parameter beside the packet,
    // and both have to agree.
    EXPECT_EQ(2, p->getParam<KZRtpBufferParam>()->priority);
    EXPECT_TRUE(kzPktIsKeyFrame(p));
    EXPECT_EQ(1, kzPktGetRotation(p));
    EXPECT_EQ(0x3C, kzPktGetExtraByte(p));
    EXPECT_EQ(98, kzPktGetPayloadType(p));
    EXPECT_EQ(0x22334455u, kzPktGetTimestamp(p));
    EXPECT_EQ(0xCAFEu, kzPktGetSsrc(p));
    EXPECT_EQ(4242u, p->getParam<KZRtpBufferParam>()->receiveTimeMs);
    EXPECT_EQ(12u, kzPktGetHeaderLength(p));
    // Numbering is left to a later step, so both sequence fields are still 0 here.
    EXPECT_EQ(0, kzPktGetSeq(p));
    EXPECT_EQ(0, kzPktGetDescSeq(p));
  }
  EXPECT_EQ(1280, kzPktGetOrigWidth(packets[0]));
  EXPECT_EQ(720, kzPktGetOrigHeight(packets[0]));
  EXPECT_EQ(nal(0x67, 8), payloadOf(packets[0]));

  // No resolution on a non-key frame, nor with a dimension of 0.
  struct Variant {
    uint8_t keyFrame;
    uint16_t w, h;
  } variants[] = {{0, 1280, 720}, {1, 0, 720}, {1, 1280, 0}};
  for (const Variant& v : variants) {
    KZME::VideoSampleParam param = key;
    param.isKeyFrame = v.keyFrame;
    param.orig_w = v.w;
    param.orig_h = v.h;
    for (const KZPktPtr& p : pack(three, 1, param)) EXPECT_FALSE(kzPktHasResolution(p));
  }
  // One packet: both flags. Kind 2 sets neither the first-packet flag nor
  // the layer fields but carries the extra byte.
  packets = pack(kStart + nal(0x41, 10), 1, key);
  ASSERT_EQ(1u, packets.size());
  EXPECT_TRUE(kzPktIsFirstOfFrame(packets[0]));
  EXPECT_TRUE(kzPktGetMarker(packets[0]));
  packets = pack(three, 2, key);
  for (const KZPktPtr& p : packets) {
    EXPECT_FALSE(kzPktIsFirstOfFrame(p));
    EXPECT_FALSE(kzPktHasResolution(p));
    // 1 is the value of a fresh descriptor: kind 2 does not take over the frame's layer of 2.
    EXPECT_EQ(1, kzPktGetPriority(p));
    EXPECT_EQ(0x3C, kzPktGetExtraByte(p));
  }
}

TEST(PrivatePacker, AddResolutionCopiesTheDescriptor) {
  // The unit is a temporary that is gone after this statement, so the packet has to hold its own
  // copy. The `true` makes room for the extra byte, which is set to 0x77 below.
  KZPktPtr p = KZPacketPacker::packSingleNal(nal(0x41, 5).data(), 5, true);
  kzPktSetPayloadType(p, 98);
  kzPktSetSeq(p, 17);
  kzPktSetKeyFrame(p, true);
  kzPktSetPriority(p, 3);
  kzPktSetRotation(p, 2);
  kzPktSetFrameFlag(p, true);
  kzPktSetFirstOfFrame(p, true);
  kzPktSetDurationCount(p, 4);
  kzPktSetDurationUnit(p, 2);
  kzPktSetExtraByte(p, 0x77);
  kzPktSetDescSeq(p, 555);
  // The four resolution bytes lie between descriptor and payload, so the payload has to move. The
  // result is a separate packet, and `p` stays usable for the comparisons.
  KZPktPtr r = KZPacketPacker::addResolution(p, 640, 360);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(payloadOf(p), payloadOf(r));
  EXPECT_EQ(98, kzPktGetPayloadType(r));
  EXPECT_EQ(17, kzPktGetSeq(r));
  EXPECT_TRUE(kzPktIsKeyFrame(r));
  EXPECT_EQ(3, kzPktGetPriority(r));
  EXPECT_EQ(2, kzPktGetRotation(r));
  EXPECT_TRUE(kzPktGetFrameFlag(r));
  EXPECT_TRUE(kzPktIsFirstOfFrame(r));
  EXPECT_EQ(kzPktGetDuration(p), kzPktGetDuration(r));
  EXPECT_EQ(0x77, kzPktGetExtraByte(r));
  EXPECT_EQ(555, kzPktGetDescSeq(r));
  EXPECT_EQ(640, kzPktGetOrigWidth(r));
  EXPECT_EQ(360, kzPktGetOrigHeight(r));
  // Width and height, two bytes each, are the only growth.
  EXPECT_EQ(p->getUsedSize() + 4, r->getUsedSize());
}

// Picture bytes with no zero byte but where placed.
Bytes picture(size_t length) {
  Bytes b(length);
  for (size_t i = 0; i < length; ++i) b[i] = uint8_t(1 + i % 250);
  return b;
}

TEST(PrivatePacker, H263Cuts) {
  KZME::VideoSampleParam param = frameParam();
  // A 1000-byte H.263+ picture starting 00 00: one packet, P set.
  Bytes pic = picture(1000);
  // Payload type 96 replaces the leading 00 00 by the two header bytes 04 00, whose P bit tells
  // the receiver to put the zeros back. The payload length therefore stays 1000.
  pic[0] = pic[1] = 0;
  std::vector<KZPktPtr> packets = pack(pic, 5, param, 96);
  ASSERT_EQ(1u, packets.size());
  EXPECT_EQ((Bytes{0x04, 0x00} + Bytes(pic.begin() + 2, pic.end())), payloadOf(packets[0]));
  EXPECT_TRUE(kzPktGetMarker(packets[0]));
  EXPECT_FALSE(kzPktIsFirstOfFrame(packets[0]));

  // A group-of-blocks start inside the window moves the cut to it; the
  // lowest one wins.
  pic = picture(3000);
  pic[600] = pic[601] = 0;
  pic[1001] = pic[1002] = 0;
  // A chunk holds at most 1198 bytes here. The first window contains starts at 600 and 1001 and is
  // cut at 600. The next covers 602 to 1000, 399 bytes, the third 1003 to 2200, and the rest is
  // 2201 to 2999, 799 bytes.
  packets = pack(pic, 5, param, 96);
  ASSERT_EQ(4u, packets.size());
  // 600 bytes; 00 00 dropped behind P and 399 bytes; again, then 1198 and 799.
  const uint32_t plusLengths[] = {2 + 600, 2 + 399, 2 + 1198, 2 + 799};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(plusLengths[i], kzPktGetPayloadLength(packets[i])) << i;
  EXPECT_EQ((Bytes{0x04, 0x00, pic[602]}), Bytes(kzPktGetPayload(packets[1]), kzPktGetPayload(packets[1]) + 3));
  // H.263 keeps the zeros, and a start in the chunk's first two bytes is no cut.
  packets = pack(pic, 5, param, 34);
  ASSERT_EQ(4u, packets.size());
  // With a 4-byte header a chunk holds 1196 bytes. Nothing is dropped, so the parts add up to the
  // picture: 600 + 401 + 1196 + 803 = 3000.
  const uint32_t lengths[] = {4 + 600, 4 + 401, 4 + 1196, 4 + 803};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lengths[i], kzPktGetPayloadLength(packets[i])) << i;
  // Four header bytes of 0, then the two zeros of the start code, which this format keeps.
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0, 0}), Bytes(kzPktGetPayload(packets[1]), kzPktGetPayload(packets[1]) + 6));

  // One byte more than a chunk remains and its last two bytes are 00 00: the
  // byte behind the frame is not looked at, however it reads.
  struct Case {
    uint8_t pt;
    uint32_t chunk, header;
  } cases[] = {{96, 1198, 2}, {34, 1196, 4}};
  for (const Case& c : cases) {
    // The buffer is one byte longer than the frame. That byte is 0x80, which together with the two
    // zeros before it would read as a start code if the search went too far.
    Bytes buffer = picture(c.chunk + 2);
    buffer[c.chunk - 1] = buffer[c.chunk] = 0;
    buffer[c.chunk + 1] = 0x80;  // lies behind the frame
    KZPktList list = KZPacketPacker::packFrame(buffer.data(), c.chunk + 1, 5, &param, c.pt, 1);
    ASSERT_EQ(2u, list.size()) << int(c.pt);
    // The first packet is full, 1200 bytes with either header, and the one remaining byte goes
    // into the second.
    EXPECT_EQ(c.header + c.chunk, kzPktGetPayloadLength(list.front())) << int(c.pt);
  }
}

TEST(PrivatePacker, RawPacketsAndTheirRoundTrip) {
  KZPacketUnPacker unpacker;
  Bytes g711(160);
  for (size_t i = 0; i < g711.size(); ++i) g711[i] = uint8_t(0xD5 ^ i);
  KZME::AudioSampleParam audio;
  // Bit 32 is dropped on the way into the packet timestamp, which leaves 0x20.
  audio.pts_ms = 0x100000020ull;
  KZPktPtr packet = KZPacketPacker::packRaw(g711.data(), uint32_t(g711.size()), 4, &audio, 8, 0x1234);
  ASSERT_NE(nullptr, packet);
  EXPECT_EQ(8, kzPktGetPayloadType(packet));
  EXPECT_EQ(0x20u, kzPktGetTimestamp(packet));
  EXPECT_EQ(0x1234u, kzPktGetSsrc(packet));
  EXPECT_FALSE(kzPktGetMarker(packet));
  KZPktPtr frame = unpacker.unpackAudioPacket(packet);
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ(g711, Bytes(frame->getData(), frame->getData() + frame->getUsedSize()));

  // The probe payload type carries the probe flag in its marker.
  KZME::MESampleParam probe;
  // Both values are tried, so a marker that is constantly set or constantly clear fails.
  for (bool flag : {true, false}) {
    probe.prob = flag;
    packet = KZPacketPacker::packRaw(g711.data(), 10, 0, &probe, KZPacketPacker::kProbePayloadType, 1);
    EXPECT_EQ(flag, kzPktGetMarker(packet));
  }
  // No size limit applies.
  const Bytes big(5000, 0x55);
  // 5000 bytes stay in one packet although units above 1200 are fragmented. The null parameter is
  // accepted as well.
  packet = KZPacketPacker::packRaw(big.data(), uint32_t(big.size()), 0, nullptr, 127, 0);
  EXPECT_EQ(big, payloadOf(packet));
}

TEST(PrivatePacker, BuildersByKind) {
  struct Case {
    int kind;
    bool made;
  } cases[] = {{0, true}, {1, true}, {2, true}, {3, true}, {4, true}, {5, true}, {6, false}, {-1, false}};
  for (const Case& c : cases) EXPECT_EQ(c.made, IKZPktBuilder::create(c.kind) != nullptr) << c.kind;

  const Bytes au = kStart + nal(0x67, 8) + kStart + nal(0x06, 8) + kStart + nal(0x65, 50);
  auto frame = KZME::createVideoSample(uint32_t(au.size()));
  frame->writeData(0, au.data(), uint32_t(au.size()));
  auto* param = frame->getParam<KZME::VideoSampleParam>();
  // The top bit does not fit into the 7-bit payload type field, so 109 remains.
  param->type = 0x80 | 109;  // the packet takes the low 7 bits
  param->ssrc = 99;
  // Kind 2 drops the SEI unit and sends two packets; kind 1 below sends all three.
  EXPECT_EQ(2u, IKZPktBuilder::create(2)->build(frame).size());
  auto svc = IKZPktBuilder::create(1);
  KZPktList packets = svc->build(frame);
  ASSERT_EQ(3u, packets.size());
  EXPECT_EQ(109, kzPktGetPayloadType(packets.front()));
  EXPECT_EQ(99u, kzPktGetSsrc(packets.front()));
  EXPECT_EQ(nullptr, svc->buildExtra(frame));
  // The extra packet depends on this pointer: the call above returned null because the same frame
  // had no AI data yet.
  param->aiParam = std::make_shared<KZME::AIParam>();
  param->aiParam->faces.resize(2);
  KZPktPtr ai = svc->buildExtra(frame);
  ASSERT_NE(nullptr, ai);
  EXPECT_EQ(35, kzPktGetPayloadType(ai));
  // The frame still carries its AI data here, so the null result comes from the kind and not from
  // missing input.
  EXPECT_EQ(nullptr, IKZPktBuilder::create(2)->buildExtra(frame));
  EXPECT_TRUE(IKZPktBuilder::create(2)->build(nullptr).empty());
}

TEST(PrivatePacker, PrefixPairAndSkippedUnits) {
  // One header byte is enough for these checks. The low five bits give the types 14, 5, 6, 13 and
  // 25.
  const Bytes prefix = {0x6E}, idr = {0x65}, sei = {0x06}, t13 = {0x0D}, t25 = {0x19};
  EXPECT_TRUE(PacketPacker::hasPrefixPair(prefix.data(), idr.data()));
  EXPECT_FALSE(PacketPacker::hasPrefixPair(prefix.data(), nullptr));
  // The order matters: the prefix unit has to come before the slice it describes.
  EXPECT_FALSE(PacketPacker::hasPrefixPair(idr.data(), prefix.data()));
  for (const Bytes* unit : {&prefix, &sei, &t13, &t25}) {
    EXPECT_TRUE(KZPacketPacker::isSkippedNal(unit->data(), false)) << int((*unit)[0]);
    // With the second argument set, the prefix unit is the only one of the four that is still
    // skipped.
    EXPECT_EQ(unit == &prefix, KZPacketPacker::isSkippedNal(unit->data(), true)) << int((*unit)[0]);
  }
  EXPECT_FALSE(KZPacketPacker::isSkippedNal(idr.data(), false));
}

KZME::AIParam aiRecord(size_t faces) {
  KZME::AIParam record;
  record.type = 1;
  record.seq = 200;
  for (size_t i = 0; i < faces; ++i) {
    KZME::AIFaceRect face;
    // Ids start at -1, so a negative value also crosses the wire. The coordinates differ from each
    // other, which exposes swapped fields.
    face.id = int32_t(i) - 1;
    face.left = uint16_t(100 * i);
    face.top = uint16_t(100 * i + 1);
    face.right = uint16_t(9000 + i);
    face.bottom = uint16_t(9500 + i);
    record.faces.push_back(face);
  }
  return record;
}

TEST(PrivateAiPacket, BuildsAndParses) {
  KZPktPtr packet = KZAIPacketParser::build(aiRecord(3));
  ASSERT_NE(nullptr, packet);
  // 12 header bytes, 6 descriptor bytes, 4 bytes of record header and 3 faces of 14 bytes make 64.
  EXPECT_EQ(64u, packet->getUsedSize());
  EXPECT_EQ(35, kzPktGetPayloadType(packet));
  EXPECT_EQ(1, kzPktGetPriority(packet));
  EXPECT_EQ(0u, kzPktGetTimestamp(packet));
  const Bytes payload = payloadOf(packet);
  // Type, sequence, face count and a zero byte, then the first face in big-endian order: id -1 as
  // FF FF FF FF, left 0, top 1, right 9000 = 23 28, bottom 9500 = 25 1C, and two zero bytes.
  EXPECT_EQ((Bytes{1, 200, 3, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 0x23, 0x28, 0x25, 0x1C, 0, 0}),
            Bytes(payload.begin(), payload.begin() + 18));
  KZME::AIParam parsed;
  ASSERT_TRUE(KZAIPacketParser::parse(packet, parsed));
  EXPECT_EQ(aiRecord(3), parsed);

  // The source is the extra id without its low 6 bits.
  KZPktPtr withId = kzPktAllocateAiInfo(0);
  ASSERT_TRUE(kzPktInitVideoDescriptor(withId, 0, true, false, false, 0));
  kzPktSetExtraId(withId, 0x12345);
  // A face count of 0 is valid, so four payload bytes are the shortest packet that parses.
  withId->writeData(Bytes{0, 0, 0, 0}.data(), 4);
  ASSERT_TRUE(KZAIPacketParser::parse(withId, parsed));
  // 0x12345 with its low six bits cleared is 0x12340.
  EXPECT_EQ(0x12340, parsed.tagIndex);
  EXPECT_TRUE(parsed.faces.empty());
  // At most 255 records go out.
  KZPktPtr many = KZAIPacketParser::build(aiRecord(300));
  ASSERT_TRUE(KZAIPacketParser::parse(many, parsed));
  // The count is a single byte, so of 300 faces the builder sends 255.
  EXPECT_EQ(255u, parsed.faces.size());
}

// The logged size counts from the descriptor on, so it is the bytes kept minus the 12 of the
// header: 18 kept gives 6, and 21 gives 9. In the last case 49 - 12 = 37 bytes hold one whole face
// record and 13 of the 14 bytes of the second.
TEST(PrivateAiPacket, TruncatedPacketsFail) {
  const KZPktPtr whole = KZAIPacketParser::build(aiRecord(2));
  const uint32_t v = kzPktGetPayloadOffset(whole);
  struct Case {
    const char* name;
    uint32_t keep;      // bytes of the whole packet kept
    bool resolution;    // the descriptor claims a resolution it lacks
    const char* log;
  } cases[] = {
      {"bare header", 12, false, "KZAIPacketParser rtp size 0"},
      {"descriptor only", v, false, "KZAIPacketParser rtp size 6"},
      {"three payload bytes", v + 3, false, "KZAIPacketParser rtp size 9"},
      {"descriptor past the end", v + 3, true, "KZAIPacketParser rtp size 9"},
      {"records cut short", v + 4 + 14 + 13, false, "KZAIPacketParser file size 1 37"},
  };
  for (const Case& c : cases) {
    KZPktPtr p = kzPktAllocate(200);
    p->writeData(0, whole->getData(), c.keep);
    // Sets the resolution flag after the copy. V becomes 12 + 6 + 4 = 22, one more than the 21
    // bytes kept.
    if (c.resolution) p->getData()[kzPktGetHeaderLength(p) + 4] |= 1;
    // The capture has to exist before parse runs, because the messages are written during that
    // call.
    KZPLAT::LogCapture log;
    KZME::AIParam parsed;
    EXPECT_FALSE(KZAIPacketParser::parse(p, parsed)) << c.name;
    EXPECT_TRUE(log.contains(c.log)) << c.name;
  }
}

// Annex B with every start code four bytes long.
Bytes normaliseStartCodes(const Bytes& in) {
  Bytes out;
  out.reserve(in.size() + in.size() / 64);
  for (size_t i = 0; i < in.size(); ++i) {
    // A code that already follows a zero byte is four bytes long and is copied as it is. Otherwise
    // 00 00 01 becomes 00 00 00 01, and i skips the three bytes read, two here and one in the loop
    // header.
    if (i + 2 < in.size() && in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1 && (out.size() < 1 || out.back() != 0)) {
      out.insert(out.end(), {0, 0, 0, 1});
      i += 2;
      continue;
    }
    out.push_back(in[i]);
  }
  return out;
}

Bytes readFile(const std::string& path) { return KZPLAT::test::readBytes(path); }

bool writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

// Access units of a normalised stream: each begins at an access unit
// delimiter (type 9), which the clip is made with.
std::vector<Bytes> accessUnits(const Bytes& stream) {
  // A unit runs from the start code of one delimiter to that of the next, hence the `at - 4`.
  // Bytes before the first delimiter are left out, and the last unit is closed after the loop.
  std::vector<Bytes> units;
  const uint8_t* const begin = stream.data();
  const uint8_t* const end = begin + stream.size();
  const uint8_t* au = nullptr;
  for (const uint8_t* at = findStartCode(begin, uint32_t(stream.size())); at != nullptr;
       at = findStartCode(at, uint32_t(end - at))) {
    if (at < end && (*at & 0x1F) == 9) {
      if (au != nullptr) units.emplace_back(au, at - 4);
      au = at - 4;
    }
  }
  if (au != nullptr) units.emplace_back(au, end);
  return units;
}

Bytes withoutUnits(const Bytes& au, bool (*drop)(uint8_t)) {
  Bytes out;
  const uint8_t* const end = au.data() + au.size();
  for (const uint8_t* at = findStartCode(au.data(), uint32_t(au.size())); at != nullptr;) {
    const uint8_t* next = findStartCode(at, uint32_t(end - at));
    const uint8_t* stop = next ? next - 4 : end;
    // `drop` sees the unit's header byte, and the length test before it makes sure that there is
    // one.
    if (stop > at && !drop(*at)) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), at, stop);
    }
    at = next;
  }
  return out;
}

// Numbers the packets through `seq`, which the caller keeps so that the sequence continues from
// one access unit to the next. Only the result of the last packet is kept, so a frame that comes
// out too early or not at all gives empty bytes and fails the comparison.
Bytes roundTrip(KZPacketUnPacker& unpacker, const Bytes& au, int kind, uint16_t* seq) {
  KZME::VideoSampleParam param = frameParam();
  KZPktList packets = KZPacketPacker::packFrame(au.data(), uint32_t(au.size()), kind, &param, 109, 1);
  KZPktPtr frame;
  for (const KZPktPtr& p : packets) {
    kzPktSetSeq(p, (*seq)++);
    frame = kind == 1 ? unpacker.unpackSvc(p) : unpacker.unpackAvc(p);
  }
  return frame ? Bytes(frame->getData(), frame->getData() + frame->getUsedSize()) : Bytes();
}

TEST(PrivatePackerPeer, X264ClipCrossesBothKindsByteExact) {
  if (KZPLAT::test::runCommand("command -v ffmpeg >/dev/null 2>&1") != 0) KZPLAT_TEST_MISSING_TOOL("no ffmpeg");
  KZPLAT::test::TempDir dir("privpack");
  const std::string clip = dir.file("clip.h264");
  // One second at 30 fps gives the 30 units expected below. The bitstream filter adds the
  // delimiters that accessUnits splits on.
  ASSERT_EQ(0, KZPLAT::test::runCommand("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=30 "
                                        "-t 1 -c:v libx264 -preset ultrafast -bsf:v h264_metadata=aud=insert " +
                                        clip));
  const std::vector<Bytes> units = accessUnits(normaliseStartCodes(readFile(clip)));
  ASSERT_EQ(30u, units.size());
  // Each kind has its own unpacker and counter, as both keep state over the whole clip.
  KZPacketUnPacker svc, avc;
  uint16_t svcSeq = 0, avcSeq = 0;
  Bytes rebuilt;
  for (const Bytes& au : units) {
    // Kind 1 must return every unit, SEI and delimiters included; for kind 2 the SEI units are
    // removed from the expected bytes.
    ASSERT_EQ(au, roundTrip(svc, au, 1, &svcSeq));
    const Bytes sent = withoutUnits(au, [](uint8_t h) { return (h & 0x1F) == 6; });
    const Bytes back = roundTrip(avc, au, 2, &avcSeq);
    ASSERT_EQ(sent, back);
    rebuilt.insert(rebuilt.end(), back.begin(), back.end());
  }
  // The first of the 30 frames has no predecessor to be consecutive to.
  EXPECT_EQ(29u, svc.consecutiveFrames());
  const std::string out = dir.file("rebuilt.h264");
  ASSERT_TRUE(writeFile(out, rebuilt));
  // Decoding the rebuilt stream with another program shows that it is still playable H.264 and not
  // just equal to our own expectation.
  EXPECT_EQ("30", KZPLAT::test::commandOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                              "stream=nb_read_frames -of csv=p=0 -f h264 " + out + " | tr -d '\\n'"));
}

// Pictures of an H.263 stream: each begins at a picture start code, which
// the encoder byte-aligns (00 00 then 1000 00xx).
std::vector<Bytes> h263Pictures(const Bytes& stream) {
  std::vector<Bytes> pictures;
  size_t start = 0;
  // Starts at 1, because the code at offset 0 opens the first picture and would otherwise cut off
  // an empty one.
  for (size_t i = 1; i + 2 < stream.size(); ++i) {
    // The mask leaves the two lowest bits open, so 0x80 to 0x83 are accepted as the third byte.
    if (stream[i] == 0 && stream[i + 1] == 0 && (stream[i + 2] & 0xFC) == 0x80) {
      pictures.emplace_back(stream.begin() + long(start), stream.begin() + long(i));
      start = i;
    }
  }
  // The last picture has no start code behind it and runs to the end of the stream.
  pictures.emplace_back(stream.begin() + long(start), stream.end());
  return pictures;
}

TEST(PrivatePackerPeer, H263ClipsRoundTripByteExact) {
  if (KZPLAT::test::runCommand("command -v ffmpeg >/dev/null 2>&1") != 0) KZPLAT_TEST_MISSING_TOOL("no ffmpeg");
  KZPLAT::test::TempDir dir("privh263");
  struct Case {
    const char* codec;
    uint8_t pt;
  } cases[] = {{"h263", 34}, {"h263p", 96}};
  for (const Case& c : cases) {
    const std::string clip = dir.file(std::string(c.codec) + ".raw");
    // 3 Mbit/s at 25 fps is about 15000 bytes a picture, far more than one chunk, so the pictures
    // have to be cut.
    ASSERT_EQ(0, KZPLAT::test::runCommand("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=704x576:rate=25 "
                                          "-t 1 -b:v 3M -c:v " + std::string(c.codec) + " -f h263 " + clip));
    const Bytes stream = readFile(clip);
    const std::vector<Bytes> pictures = h263Pictures(stream);
    ASSERT_EQ(25u, pictures.size()) << c.codec;
    KZPacketUnPacker unpacker;
    Bytes rebuilt;
    size_t packetCount = 0;
    for (const Bytes& pic : pictures) {
      KZME::VideoSampleParam param = frameParam();
      KZPktList packets = KZPacketPacker::packFrame(pic.data(), uint32_t(pic.size()), 5, &param, c.pt, 1);
      packetCount += packets.size();
      KZPktPtr frame;
      // As in roundTrip, the frame has to come out on the last packet, since earlier results are
      // overwritten.
      for (const KZPktPtr& p : packets) frame = unpacker.unpackH263(p);
      ASSERT_NE(nullptr, frame) << c.codec;
      rebuilt.insert(rebuilt.end(), frame->getData(), frame->getData() + frame->getUsedSize());
    }
    EXPECT_GT(packetCount, pictures.size()) << c.codec;  // some pictures were cut
    // Joining the pictures again must give the whole stream, which also shows that h263Pictures
    // lost nothing while splitting.
    EXPECT_EQ(stream, rebuilt) << c.codec;
    const std::string out = dir.file(std::string(c.codec) + ".back");
    ASSERT_TRUE(writeFile(out, rebuilt));
    EXPECT_EQ("25", KZPLAT::test::commandOutput("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                                "stream=nb_read_frames -of csv=p=0 -f h263 " + out + " | tr -d '\\n'"))
        << c.codec;
  }
}

}  // namespace private_pack_test
