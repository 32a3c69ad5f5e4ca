/*
 * Checks how private packets turn back into media frames: sequence comparison, start code search,
 * and the unpacker that joins payloads into H.264, layered and H.263 frames or takes one packet as
 * a whole frame. Packets are built in memory and passed straight to the unpacker, with no network
 * or thread involved. The video calls return null while a frame is still open and hand it out on
 * the packet with the marker bit. What is collected lives in the unpacker between calls, so the
 * order of calls within a test matters, and a count of 0 afterwards shows that nothing leaks into
 * the next frame.
 */
#include "media_engine/src/Transport/KZPacketUnPacker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/PacketPacker.h"
#include "media_engine/src/Transport/KZPacketPacker.h"
#include "media_engine/src/Transport/KZSeqComparer.h"

namespace private_unpack_test {

using namespace KZNW;
using Bytes = std::vector<uint8_t>;

// With the defaults a packet has sequence 0 and no marker, so it leaves its frame open. Several
// tests send a whole frame with every sequence at 0, and the bytes then come out in call order.
struct PacketFields {
  uint8_t payloadType = 109;
  bool marker = false;
  uint16_t seq = 0;
  uint64_t receiveMs = 0;
};

// A private video packet carrying `payload` behind a fresh descriptor.
KZPktPtr videoPacket(const Bytes& payload, const PacketFields& fields = {}) {
  // The new packet's used size already covers the header and descriptor, so it is read first as
  // the offset where the payload goes, and raised afterwards. An empty payload skips the copy
  // because its data pointer may be null, which memcpy does not allow even for zero bytes.
  KZPktPtr p = KZPacketPacker::createVideoPacket(uint32_t(payload.size()), 0, false, false, false, 0);
  const uint32_t v = p->getUsedSize();
  if (!payload.empty()) std::memcpy(p->getData() + v, payload.data(), payload.size());
  p->setUsedSize(v + uint32_t(payload.size()));
  kzPktSetPayloadType(p, fields.payloadType);
  kzPktSetMarker(p, fields.marker);
  kzPktSetSeq(p, fields.seq);
  p->getParam<KZRtpBufferParam>()->receiveTimeMs = fields.receiveMs;
  return p;
}

// The marker is what makes the unpacker close the frame, so this has to be the last packet passed
// in for it.
KZPktPtr lastOf(const Bytes& payload, uint8_t payloadType = 109) {
  PacketFields fields;
  fields.payloadType = payloadType;
  fields.marker = true;
  return videoPacket(payload, fields);
}

Bytes frameBytes(const KZPktPtr& frame) { return Bytes(frame->getData(), frame->getData() + frame->getUsedSize()); }

// The left side is taken by value and extended, so chained sums leave their named operands
// unchanged. Bytes is an alias of a std type, so argument-dependent lookup would not find this
// operator from another namespace.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Consecutive values make a lost, repeated or swapped byte show up in a comparison; a plain fill
// would hide it.
Bytes filled(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}

const Bytes kStart = {0, 0, 0, 1};

// Sequences are 16 bits wide and compared by forward distance: 3 against 65533 is 6 ahead and so
// newer. The cases pin the edge, with 5539 against 5 (distance 5534) still newer and 5540
// (distance 5535) already older.
TEST(PrivateSeqCompare, WrapRuleAndSources) {
  struct Case {
    uint16_t value, reference;
    int op;
    bool expected;
  } cases[] = {
      {10, 5, KZSeqComparer::kNewer, true},        {5, 10, KZSeqComparer::kOlder, true},
      {3, 65533, KZSeqComparer::kNewer, true},     {5540, 5, KZSeqComparer::kOlder, true},
      {5539, 5, KZSeqComparer::kNewer, true},      {5540, 5, KZSeqComparer::kNewerOrEqual, false},
      {7, 7, KZSeqComparer::kEqual, true},         {7, 7, KZSeqComparer::kOlderOrEqual, true},
      {7, 7, KZSeqComparer::kNotEqual, false},     {8, 7, KZSeqComparer::kNotEqual, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, KZSeqComparer(KZSeqComparer::kValue, c.reference, c.op).compare(c.value))
        << c.value << " op " << c.op << " against " << c.reference;
  }
  // The packet forms read their own sequence and leave the other alone.
  KZPktPtr p = videoPacket({0x65});
  // The two sequences differ on purpose, so reading the wrong one cannot pass.
  kzPktSetSeq(p, 100);
  kzPktSetDescSeq(p, 900);
  EXPECT_TRUE(KZSeqComparer(KZSeqComparer::kHeaderSeq, 100, KZSeqComparer::kEqual).compare(p));
  EXPECT_TRUE(KZSeqComparer(KZSeqComparer::kOriginSeq, 900, KZSeqComparer::kEqual).compare(p));
  EXPECT_FALSE(KZSeqComparer(KZSeqComparer::kOriginSeq, 100, KZSeqComparer::kEqual).compare(p));
  // The wrong form for a mode answers false.
  EXPECT_FALSE(KZSeqComparer(KZSeqComparer::kValue, 100, KZSeqComparer::kEqual).compare(p));
  EXPECT_FALSE(KZSeqComparer(KZSeqComparer::kHeaderSeq, 100, KZSeqComparer::kEqual).compare(uint16_t(100)));
}

// The position returned is the one just behind the code, and a three-byte code does not count. In
// {0, 0, 1, 0, 0, 0, 1} the search passes over the first three bytes and answers 7.
TEST(PrivateStartCode, FourByteCodesOnly) {
  struct Case {
    Bytes bytes;
    int expected;  // offset of the returned position, -1 for none
  } cases[] = {
      {{0, 0, 0, 1, 0x65}, 4}, {{0, 0, 1, 0x65}, -1},       {{0, 0, 0}, -1},
      {{0, 0, 0, 1}, 4},       {{7, 0, 0, 0, 0, 1, 9}, 6},   {{0, 0, 1, 0, 0, 0, 1}, 7},
      {{1, 0, 0, 0, 2, 0, 0, 0, 1}, 9},
  };
  for (const Case& c : cases) {
    // When the code ends the buffer, the result equals the end of the data, as with offset 4 of 4
    // bytes, so it must be checked against the size before it is read.
    const uint8_t* found = findStartCode(c.bytes.data(), uint32_t(c.bytes.size()));
    EXPECT_EQ(c.expected, found ? int(found - c.bytes.data()) : -1) << ::testing::PrintToString(c.bytes);
  }
  EXPECT_EQ(nullptr, findStartCode(nullptr, 8));
}

TEST(PrivateUnPacker, RebuildsSingleAggregatedAndFragmentedUnits) {
  KZPacketUnPacker unpacker;
  const Bytes sps = {0x67, 1, 2, 3, 4};
  const Bytes pps = {0x68, 5, 6, 7, 8, 9, 10};
  // An aggregation packet (type 24 in 0x78) puts a two-byte big-endian length before each unit,
  // here 5 for sps and 7 for pps.
  const Bytes stap = Bytes{0x78, 0, 5} + sps + Bytes{0, 7} + pps;
  const Bytes body = filled(30, 1);
  // FU-A of an IDR unit (header 0x65): start, middle, end with the marker.
  const Bytes fuStart = Bytes{0x7C, 0x85} + Bytes(body.begin(), body.begin() + 10);
  // The second byte carries the start bit 0x80, the end bit 0x40 and the unit type 5. The unit's
  // own header is not sent; it is rebuilt from the top three bits of 0x7C and that type: 0x60 |
  // 0x05 = 0x65.
  const Bytes fuMiddle = Bytes{0x7C, 0x05} + Bytes(body.begin() + 10, body.begin() + 20);
  const Bytes fuEnd = Bytes{0x7C, 0x45} + Bytes(body.begin() + 20, body.end());
  const Bytes sei = {0x06, 0xAA, 0xBB};

  EXPECT_EQ(nullptr, unpacker.unpackAvc(videoPacket(stap)));
  EXPECT_EQ(nullptr, unpacker.unpackAvc(videoPacket(sei)));
  EXPECT_EQ(nullptr, unpacker.unpackAvc(videoPacket(fuStart)));
  EXPECT_EQ(nullptr, unpacker.unpackAvc(videoPacket(fuMiddle)));
  KZPktPtr frame = unpacker.unpackAvc(lastOf(fuEnd));
  ASSERT_NE(nullptr, frame);
  // Each unit gets one start code, the three fragments together just one, and the units keep their
  // order of arrival.
  EXPECT_EQ(kStart + sps + kStart + pps + kStart + sei + kStart + Bytes{0x65} + body, frameBytes(frame));
  EXPECT_EQ(0u, unpacker.collected());
  auto* param = frame->getParam<KZME::VideoSampleParam>();
  ASSERT_NE(nullptr, param);
  EXPECT_EQ(KZME::kPixelFormatH264, param->fmt);
  EXPECT_EQ(109, param->type);
}

// Payloads a peer can send that do not describe a frame: the frame and what
// was collected with it are dropped, and the next frame comes out whole.
TEST(PrivateUnPacker, MalformedNalPayloadDropsTheFrame) {
  // A hundred units of length 0 take 201 payload bytes, yet their start codes alone would need 400
  // bytes of output.
  Bytes manyEmptyUnits = {0x78};
  for (int i = 0; i < 100; ++i) manyEmptyUnits.insert(manyEmptyUnits.end(), {0, 0});
  struct Case {
    const char* name;
    Bytes payload;
  } cases[] = {
      {"aggregated unit past the payload", {0x78, 0, 5, 1, 2, 3}},
      {"aggregation with a lone length byte", {0x78, 0, 1, 0x41, 0}},
      {"fragment without its header", {0x7C}},
      {"empty payload", {}},
      {"output past the frame's room", manyEmptyUnits},
  };
  for (const Case& c : cases) {
    KZPacketUnPacker unpacker;
    // A good packet goes in first, so that there is something collected for the bad one to take
    // down with it.
    EXPECT_EQ(nullptr, unpacker.unpackAvc(videoPacket({0x41, 1, 2})));
    EXPECT_EQ(nullptr, unpacker.unpackAvc(lastOf(c.payload))) << c.name;
    EXPECT_EQ(0u, unpacker.collected()) << c.name;
    KZPktPtr next = unpacker.unpackAvc(lastOf({0x41, 9}));
    ASSERT_NE(nullptr, next) << c.name;
    EXPECT_EQ((kStart + Bytes{0x41, 9}), frameBytes(next)) << c.name;
  }
}

TEST(PrivateUnPacker, RefusesPacketsThatFailTheHeaderCheck) {
  KZPacketUnPacker unpacker;
  // The keep-alive: the bare 12-byte header, with the marker bit set.
  KZPktPtr keepAlive = KZPacketPacker::createPacket(0);
  // With the marker set, a null result cannot be explained by a frame still waiting for its last
  // packet.
  kzPktSetMarker(keepAlive, true);
  EXPECT_EQ(nullptr, unpacker.unpackAvc(keepAlive));
  EXPECT_EQ(nullptr, unpacker.unpackSvc(keepAlive));
  EXPECT_EQ(nullptr, unpacker.unpackH263(keepAlive));
  EXPECT_EQ(nullptr, unpacker.unpackPacket(keepAlive));
  EXPECT_EQ(nullptr, unpacker.unpackAudioPacket(keepAlive));
  EXPECT_EQ(0u, unpacker.collected());
  // A descriptor that announces a resolution the packet does not hold.
  KZPktPtr cut = lastOf({});
  // Bit 0 of the descriptor's byte 4 announces the resolution fields. The packet ends without
  // them, so reading them would run past its used size.
  cut->getData()[kzPktGetHeaderLength(cut) + 4] |= 1;
  EXPECT_EQ(nullptr, unpacker.unpackAvc(cut));
  EXPECT_EQ(nullptr, unpacker.unpackAvc(nullptr));
}

// No packet here has the marker, so the collection only grows. Ending at 3 shows that it is
// emptied at the limit and starts over; dropping just the oldest would keep it at the limit.
TEST(PrivateUnPacker, CollectionIsBounded) {
  KZPacketUnPacker unpacker;
  for (size_t i = 0; i < KZPacketUnPacker::kMaxCollected + 3; ++i) unpacker.unpackAvc(videoPacket({0x41}));
  EXPECT_EQ(3u, unpacker.collected());
}

TEST(PrivateUnPacker, LayeredFrameFieldsAndContinuity) {
  KZPacketUnPacker unpacker;
  // Sequence 10 stands for the packet that opens the frame: it alone gets the frame flag and the
  // fifth argument of createVideoPacket.
  auto layered = [](uint16_t seq, bool last, uint64_t receiveMs) {
    PacketFields fields;
    fields.payloadType = 98;
    fields.seq = seq;
    fields.marker = last;
    fields.receiveMs = receiveMs;
    KZPktPtr p = KZPacketPacker::createVideoPacket(1, 0, false, true, seq == 10, 0);
    const uint32_t v = p->getUsedSize();
    p->getData()[v] = 0x41;
    p->setUsedSize(v + 1);
    kzPktSetPayloadType(p, fields.payloadType);
    kzPktSetMarker(p, last);
    kzPktSetSeq(p, seq);
    kzPktSetTimestamp(p, 0x12345678);
    kzPktSetSsrc(p, 77);
    kzPktSetPriority(p, 2);
    kzPktSetKeyFrame(p, true);
    kzPktSetRotation(p, 3);
    kzPktSetDurationCount(p, 2);
    kzPktSetDurationUnit(p, 1);
    kzPktSetExtraByte(p, 0x5A);
    kzPktSetFrameFlag(p, seq == 10);
    kzPktSetOrigWidth(p, 1280);
    kzPktSetOrigHeight(p, 720);
    p->getParam<KZRtpBufferParam>()->receiveTimeMs = receiveMs;
    return p;
  };
  // The first packet carries the later receive time, 0x500 against 0x400 in the low bits, so
  // taking the time of the first packet would fail the check below.
  EXPECT_EQ(nullptr, unpacker.unpackSvc(layered(10, false, 0x100000500ull)));
  KZPktPtr frame = unpacker.unpackSvc(layered(11, true, 0x100000400ull));
  ASSERT_NE(nullptr, frame);
  auto* param = frame->getParam<KZME::VideoSampleParam>();
  // The frame takes its sequence from the last packet, while its priority of 2 appears as
  // frameType.
  EXPECT_EQ(11, param->seq);
  EXPECT_EQ(2u, param->frameType);
  EXPECT_EQ(1, param->isKeyFrame);
  EXPECT_EQ(3, param->rotation);
  EXPECT_EQ(0x12345678u, param->pts_ms);
  EXPECT_EQ(0x12345678, param->dts);
  EXPECT_EQ(0x12345678u, param->txTs);
  EXPECT_EQ(0x400u, param->rxTs);  // the smallest, low 32 bits
  EXPECT_EQ(77u, param->ssrc);
  EXPECT_EQ(300u, param->idrQueueTime);  // (2 + 1) x 100 ms, from the first packet
  EXPECT_EQ(1, param->idrQueueTimeValid);
  EXPECT_EQ(0x5A, param->auxFlag2);
  EXPECT_EQ(1280, param->orig_w);
  EXPECT_EQ(720, param->orig_h);
  EXPECT_EQ(0u, param->frameIndex);

  // Header sequences that join count up; a gap starts again at 0.
  struct Step {
    // The frame before ended at 11, so 12 joins it and counts 1, and 13 to 15 counts 2. Sequence
    // 16 never comes, so 17 restarts at 0 and 18 counts 1.
    uint16_t first, last;
    uint32_t continuity;
  } steps[] = {{12, 12, 1}, {13, 15, 2}, {17, 17, 0}, {18, 18, 1}};
  for (const Step& s : steps) {
    for (uint16_t seq = s.first; seq < s.last; ++seq) unpacker.unpackSvc(layered(seq, false, 0));
    frame = unpacker.unpackSvc(layered(s.last, true, 0));
    ASSERT_NE(nullptr, frame);
    EXPECT_EQ(s.continuity, frame->getParam<KZME::VideoSampleParam>()->frameIndex) << s.first;
  }
  // Kind 2 leaves the layer fields and the continuity alone.
  KZPacketUnPacker plain;
  // This is the same opening packet that gave the layered frame its values, so the zeros come from
  // unpackAvc not filling them in.
  frame = plain.unpackAvc(layered(10, true, 0));
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ(0u, frame->getParam<KZME::VideoSampleParam>()->frameType);
  EXPECT_EQ(0, frame->getParam<KZME::VideoSampleParam>()->orig_w);
}

TEST(PrivateUnPacker, H263PlusHeaders) {
  KZPacketUnPacker unpacker;
  // The first sets P: two zero bytes restored; the second skips V and PLEN (1 + 3 bytes).
  const Bytes first = {0x04, 0x00, 0x80, 0x02};
  // PLEN is the low bit of the first byte followed by the top five of the second: 0x18 >> 3 = 3.
  // With the two header bytes and the V byte, six bytes are skipped and 0x11 is the first one
  // kept.
  const Bytes second = {0x02, 0x18, 0xEE, 0xEE, 0xEE, 0xEE, 0x11, 0x22};
  EXPECT_EQ(nullptr, unpacker.unpackH263(videoPacket(first, PacketFields{96})));
  KZPktPtr frame = unpacker.unpackH263(lastOf(second, 96));
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ((Bytes{0, 0, 0x80, 0x02, 0x11, 0x22}), frameBytes(frame));
  EXPECT_EQ(96, frame->getParam<KZME::VideoSampleParam>()->type);

  // Headers that claim more than the payload holds abandon the frame.
  for (const Bytes& bad : {Bytes{0x00}, Bytes{0x02, 0x00}, Bytes{0x01, 0xF8, 1, 2, 3}}) {
    // The bad headers are, in turn, one byte instead of two, a V bit without its byte, and a PLEN
    // of 32 + 31 = 63 with three bytes left.
    EXPECT_EQ(nullptr, unpacker.unpackH263(videoPacket({0x04, 0x00, 0x80}, PacketFields{96})));
    EXPECT_EQ(nullptr, unpacker.unpackH263(lastOf(bad, 96))) << ::testing::PrintToString(bad);
    EXPECT_EQ(0u, unpacker.collected());
  }
}

TEST(PrivateUnPacker, H263BitMergingAndAbandonedFrames) {
  // Mode A headers: SBIT in b0 bits 3-5, EBIT in bits 0-2, SRC in b1's top 3.
  auto modeA = [](uint8_t sbit, uint8_t ebit, const Bytes& data) {
    // 0x40 gives SRC the value 2; a mode A header with SRC 0 and R set is among the refused cases
    // below.
    return Bytes{uint8_t((sbit << 3) | ebit), 0x40, 0, 0} + data;
  };
  {
    KZPacketUnPacker unpacker;
    // EBIT 3 says that the low three bits of 0xAF are unused, so 0xAF & 0xF8 = 0xA8 is held back
    // and only 0x11 is complete.
    EXPECT_EQ(nullptr, unpacker.unpackH263(videoPacket(modeA(0, 3, {0x11, 0xAF}), PacketFields{34})));
    // Five bits pending (0xA8); the next packet starts at bit 5.
    KZPktPtr frame = unpacker.unpackH263(lastOf(modeA(5, 2, {0xF3, 0x44, 0x5F}), 34));
    ASSERT_NE(nullptr, frame);
    // 0xA8 | (0xF3 & 0x07); the last byte's top six bits written at the marker.
    EXPECT_EQ((Bytes{0x11, 0xAB, 0x44, 0x5C}), frameBytes(frame));
  }
  // The bits left by one packet and those skipped by the next must fill one byte: EBIT 3 needs
  // SBIT 5, and 3 + 3 is refused. Mode B needs an 8-byte header and gets 6 bytes, mode C needs 12
  // and gets 11.
  struct Case {
    const char* name;
    Bytes first, second;
  } cases[] = {
      {"SBIT 3 after 5 pending bits", modeA(0, 3, {0x11, 0xAF}), modeA(3, 0, {0x22})},
      {"SBIT with nothing pending", modeA(0, 0, {0x11}), modeA(2, 0, {0x22})},
      {"mode B header past the payload", modeA(0, 0, {0x11}), {0x80, 0, 0, 0, 1, 2}},
      {"mode C header past the payload", modeA(0, 0, {0x11}), {0xC0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}},
      {"short header", modeA(0, 0, {0x11}), {0x00, 0x40}},
      {"mode A, SRC 0 and R set", modeA(0, 0, {0x11}), {0x00, 0x01, 0, 0, 0x22}},
      {"pending bits and an empty packet", modeA(0, 3, {0x11, 0xAF}), modeA(5, 0, {})},
  };
  for (const Case& c : cases) {
    KZPacketUnPacker unpacker;
    EXPECT_EQ(nullptr, unpacker.unpackH263(videoPacket(c.first, PacketFields{34})));
    EXPECT_EQ(nullptr, unpacker.unpackH263(lastOf(c.second, 34))) << c.name;
    EXPECT_EQ(0u, unpacker.collected()) << c.name;
    // SBIT 0 fits only if no bits are pending, so this frame also shows that the held-back bits
    // went with the abandoned one.
    KZPktPtr next = unpacker.unpackH263(lastOf(modeA(0, 0, {0x33}), 34));
    ASSERT_NE(nullptr, next) << c.name;
    EXPECT_EQ(Bytes{0x33}, frameBytes(next)) << c.name;
  }
}

// These calls need neither a marker nor a second packet: each returns its frame at once and
// collects nothing. The header timestamp goes into pts_ms unscaled, and the one header sequence
// fills both seqAux and oriSeq.
TEST(PrivateUnPacker, SinglePacketFramesTakeThePayloadBehindTheDescriptor) {
  KZPacketUnPacker unpacker;
  const Bytes g711 = filled(160, 0x30);
  KZPktPtr audio = KZPacketPacker::packRaw(g711.data(), uint32_t(g711.size()), 4, nullptr, 8, 0);
  kzPktSetSeq(audio, 4321);
  kzPktSetTimestamp(audio, 999);
  kzPktSetSsrc(audio, 0xABCD);
  KZPktPtr frame = unpacker.unpackAudioPacket(audio);
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ(g711, frameBytes(frame));
  auto* a = frame->getParam<KZME::AudioSampleParam>();
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(8, a->type);
  EXPECT_EQ(999u, a->pts_ms);
  EXPECT_EQ(999, a->dts);
  EXPECT_EQ(0xABCDu, a->ssrc);
  EXPECT_EQ(4321, a->seqAux);
  EXPECT_EQ(4321, a->oriSeq);

  KZPktPtr other = KZPacketPacker::packRaw(g711.data(), 5, 0, nullptr, 127, 0);
  frame = unpacker.unpackPacket(other);
  ASSERT_NE(nullptr, frame);
  EXPECT_EQ(Bytes(g711.begin(), g711.begin() + 5), frameBytes(frame));
  EXPECT_NE(nullptr, dynamic_cast<KZME::MESampleParam*>(frame->getParam()));
  EXPECT_EQ(127, frame->getParam<KZME::MESampleParam>()->type);
}

}  // namespace private_unpack_test
