// RTP header, profile flags, the audio and video extensions, padding, the
// payload-type tables, and the receive screen against cut and malformed
// packets (every sample is sized exactly, so AddressSanitizer sees any read
// past a packet).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "media_engine/src/Network/AudioPktParser.h"
#include "media_engine/src/Network/MeUtil.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace {

using namespace KZNW;
using Bytes = std::vector<uint8_t>;

// A sample holding exactly `bytes` (plus `spare` unused bytes).
RtpPacketPtr rtpMakePacket(const Bytes& bytes, uint32_t spare = 0) {
  const uint32_t size = static_cast<uint32_t>(bytes.size()) + spare;
  // An empty packet without spare still gets one byte of storage, so a test that wants a used size
  // of zero sets it itself.
  auto packet = std::make_shared<KZPLAT::Sample>(size == 0 ? 1 : size, 0, 0);
  // The write starts at offset 0 and is skipped for an empty vector, whose data pointer may be
  // null.
  if (!bytes.empty()) packet->writeData(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return packet;
}

Bytes rtpUsedBytes(const RtpPacketPtr& packet) {
  // Spare capacity is left out, so comparisons also check the used size.
  return Bytes(packet->getData(), packet->getData() + packet->getUsedSize());
}

// Builds raw packets for the screen table.
struct RtpTestBytes {
  // The builder methods append at the end, so they are chained in wire order: ext, then payload,
  // then pad, with cut and set last to damage the finished packet.
  Bytes b;
  explicit RtpTestBytes(uint8_t pt, uint8_t cc = 0) {
    // Version 2 with the CSRC count in the low four bits, then payload type, sequence number 1,
    // timestamp 2 and SSRC 3. A type below 128 leaves the marker clear.
    b = {static_cast<uint8_t>(0x80 | cc), pt, 0x00, 0x01, 0, 0, 0, 2, 0, 0, 0, 3};
    for (uint8_t i = 0; i < cc; ++i) b.insert(b.end(), {0xC0, 0, 0, i});
  }
  // Extension of `words` words; `data` fills its start (the audio layout
  // puts primaryLength at 6 and the slots from 8).
  RtpTestBytes& ext(uint16_t words, uint8_t flags0 = 0, Bytes data = {}) {
    b[0] |= 0x10;
    // Two flag bytes, then the length in 32-bit words, high byte first. The length leaves out
    // these four bytes: ext(3) declares 3 and adds 16 bytes in all.
    b.insert(b.end(), {flags0, 0, static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)});
    // Short data is filled with zeros and long data is cut, so the declared length matches the
    // bytes present. Cases that need a mismatch make it afterwards with cut or set.
    data.resize(4u * words, 0);
    b.insert(b.end(), data.begin(), data.end());
    return *this;
  }
  RtpTestBytes& payload(size_t n) {
    b.insert(b.end(), n, 0x55);
    return *this;
  }
  RtpTestBytes& pad(uint8_t count) {
    b[0] |= 0x20;
    // The count includes the count byte itself: pad(5) adds four zeros and a 5. It must be at
    // least 1, since 0 - 1u wraps to a huge length.
    b.insert(b.end(), count - 1u, 0);
    b.push_back(count);
    return *this;
  }
  RtpTestBytes& cut(size_t n) {
    // Shortens the bytes but leaves the header as it was, so the header still declares what has
    // been cut off.
    b.resize(n);
    return *this;
  }
  RtpTestBytes& set(size_t i, uint8_t v) {
    // Overwrites a byte that must already exist; b[i] does no range check.
    b[i] = v;
    return *this;
  }
};

// Audio extension data: sendTime, oriSeq, primaryLength, then slots.
Bytes rtpAudioData(uint8_t primary, std::vector<std::pair<uint8_t, uint8_t>> slots = {}) {
  // Eight fixed bytes fill two extension words, and two slots of two bytes fill another. A slot is
  // a length byte followed by a byte that carries the distance, so {3, 1} is a 3-byte block one
  // frame back.
  Bytes d = {0, 0, 0, 0, 0, 0, primary, 0};
  for (auto& s : slots) d.insert(d.end(), {s.first, s.second});
  return d;
}

TEST(RtpPacketTest, HeaderFieldsAreWrittenInPlaceAndReadBack) {
  auto packet = rtpMakePacket({}, 64);
  ASSERT_TRUE(PktParser::initRtpHeader(packet, true, 3, 1));
  // 12 fixed bytes, 4 for one CSRC, 4 of extension header and 3 words of 4 bytes make 32. The
  // setters below write inside this area and do not extend it.
  EXPECT_EQ(32u, packet->getUsedSize());
  PktParser::setPayloadType(packet, 98);
  PktParser::setMarker(packet, true);
  PktParser::setSequenceNumber(packet, 0xBEEF);
  PktParser::setTimestamp(packet, 0x01020304);
  PktParser::setSsrc(packet, 0xA1B2C3D4);
  PktParser::setCsrc(packet, 0x11223344, 0);
  // Marker and payload type share the second byte: 98 is 0x62, and 0xE2 with the marker. Clearing
  // and setting it again shows that the low seven bits survive.
  PktParser::setMarker(packet, false);  // keeps the payload type
  PktParser::setMarker(packet, true);
  const Bytes payload = {1, 2, 3, 4, 5};
  // Without an offset the data goes after the used bytes, so the header has to be in place first;
  // the used size grows from 32 to 37.
  packet->writeData(payload.data(), 5);

  // 0x91 is version 2 (0x80), the extension bit (0x10) and one CSRC. The extension words read zero
  // although nothing here wrote them, so initRtpHeader clears them.
  const Bytes expected = {0x91, 0xE2, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04, 0xA1, 0xB2, 0xC3, 0xD4,
                          0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00, 0x03, 0,    0,    0,    0,
                          0,    0,    0,    0,    0,    0,    0,    0,    1,    2,    3,    4,    5};
  EXPECT_EQ(expected, rtpUsedBytes(packet));
  EXPECT_EQ(98, PktParser::getPayloadType(packet));
  EXPECT_TRUE(PktParser::getMarker(packet));
  EXPECT_EQ(0xBEEF, PktParser::getSequenceNumber(packet));
  EXPECT_EQ(0x01020304u, PktParser::getTimestamp(packet));
  EXPECT_EQ(0xA1B2C3D4u, PktParser::getSsrc(packet));
  EXPECT_EQ(std::vector<uint32_t>{0x11223344}, PktParser::getCsrcList(packet));
  EXPECT_EQ(3, PktParser::getExtensionLength(packet));
  // The extension starts behind the CSRC, at 12 + 4 = 16, and its data four bytes later.
  EXPECT_EQ(packet->getData() + 16, PktParser::getExtensionHeader(packet));
  EXPECT_EQ(packet->getData() + 20, PktParser::getExtensionData(packet));
  EXPECT_EQ(32u, PktParser::getHeaderLength(packet));
  EXPECT_EQ(5u, PktParser::getPayloadLength(packet));
  EXPECT_EQ(packet->getData() + 32, PktParser::getPayload(packet));
  EXPECT_TRUE(PktParser::screenRtp(packet));
}

TEST(RtpPacketTest, VideoExtensionLayout) {
  auto packet = rtpMakePacket({}, 64);
  // Four words are needed here because the original width and height fill the fourth one.
  ASSERT_TRUE(PktParser::initRtpHeader(packet, true, 4, 0));
  PktParser::setPayloadType(packet, 98);
  PktParser::setProbe(packet, true);
  PktParser::setEncryptKeyFlag(packet, 1);
  PktParser::setProbing(packet, true);
  PktParser::setFrameFlag(packet, true);
  VideoPktParser::setExtended(packet, true);
  VideoPktParser::setRotation(packet, 2);
  VideoPktParser::setIdr(packet, true);
  VideoPktParser::setFirst(packet, true);
  VideoPktParser::setRetransmitted(packet, true);
  VideoPktParser::setPriority(packet, 2);
  VideoPktParser::setRedundantDuration(packet, 500);
  VideoPktParser::setFrameAttr(packet, 0xA5);
  VideoPktParser::setOriSeq(packet, 0x1234);
  VideoPktParser::setHop(packet, 0x5678);
  VideoPktParser::setPr0OriSeq(packet, 0x9ABC);
  VideoPktParser::setVideoSendTime(packet, 0xDEADBEEF);
  VideoPktParser::setOrigWidth(packet, 1920);
  VideoPktParser::setOrigHeight(packet, 1080);

  // With no CSRC the extension begins right after the 12 fixed bytes and takes 4 + 4 * 4 = 20
  // bytes.
  const Bytes extension(packet->getData() + 12, packet->getData() + 32);
  // The first byte holds rotation 2 in bits 5-6 (0x40), the extended flag (0x10), the frame flag
  // (0x08) and three low flag bits. The second holds priority 2 (0x10) above the retransmitted,
  // first and IDR bits. 0x15 is the redundant duration as unit 1 and count 5, and the last four
  // bytes are 1920 and 1080.
  const Bytes expected = {0x5F, 0x17, 0x00, 0x04, 0x15, 0xA5, 0x12, 0x34, 0x56, 0x78,
                          0x9A, 0xBC, 0xDE, 0xAD, 0xBE, 0xEF, 0x07, 0x80, 0x04, 0x38};
  EXPECT_EQ(expected, extension);
  EXPECT_TRUE(PktParser::isProbe(packet));
  EXPECT_EQ(1, PktParser::getEncryptKeyFlag(packet));
  EXPECT_TRUE(PktParser::isProbing(packet));
  EXPECT_TRUE(PktParser::getFrameFlag(packet));
  EXPECT_TRUE(VideoPktParser::isExtended(packet));
  EXPECT_EQ(2, VideoPktParser::getRotation(packet));
  EXPECT_TRUE(VideoPktParser::isIdr(packet));
  EXPECT_TRUE(VideoPktParser::isFirst(packet));
  EXPECT_TRUE(VideoPktParser::isRetransmitted(packet));
  EXPECT_EQ(2, VideoPktParser::getPriority(packet));
  // Written as 500 and read back as 600: the duration is stored in steps, and the getter returns
  // the end of the step.
  EXPECT_EQ(600u, VideoPktParser::getRedundantDuration(packet));
  EXPECT_EQ(0xA5, VideoPktParser::getFrameAttr(packet));
  EXPECT_EQ(0x1234, VideoPktParser::getOriSeq(packet));
  EXPECT_EQ(0x5678, VideoPktParser::getHop(packet));
  // Both fields sit at bytes 4-5 of the extension data, so code must know the media kind before it
  // reads either.
  EXPECT_EQ(0x5678, AudioPktParser::getOriSeq(packet));  // the same bytes
  EXPECT_EQ(0x9ABC, VideoPktParser::getPr0OriSeq(packet));
  EXPECT_EQ(0xDEADBEEFu, VideoPktParser::getVideoSendTime(packet));
  EXPECT_EQ(1920, VideoPktParser::getOrigWidth(packet));
  EXPECT_EQ(1080, VideoPktParser::getOrigHeight(packet));

  // Clearing flags leaves their neighbours.
  PktParser::setProbe(packet, false);
  VideoPktParser::setRotation(packet, 1);
  VideoPktParser::setPriority(packet, 0);
  // From 0x5F, rotation 2 to 1 turns 0x40 into 0x20 and the probe bit 0x01 goes, which gives 0x3E.
  // In the second byte priority 0 removes 0x10 and leaves 0x07.
  EXPECT_EQ(0x3E, packet->getData()[12]);
  EXPECT_EQ(0x07, packet->getData()[13]);
}

TEST(RtpPacketTest, RedundantDurationPicksTheSmallestUnit) {
  struct Case {
    uint32_t ms;
    uint8_t unit, count;
    uint32_t readBack;
  };
  // The steps are 33, 100, 200 and 400 ms with a count of 0 to 15, and the value read back is
  // (count + 1) * step. 495 / 33 = 15 still fits unit 0, while 500 moves to unit 1 as 500 / 100 =
  // 5, read as 600. 10000 exceeds the largest unit, so the count stops at 15 and 6400 comes back.
  const Case cases[] = {{0, 0, 0, 33}, {50, 0, 1, 66}, {495, 0, 15, 528}, {500, 1, 5, 600},
                        {3000, 2, 15, 3200}, {6000, 3, 15, 6400}, {10000, 3, 15, 6400}};
  for (const Case& c : cases) {
    auto packet = rtpMakePacket({}, 32);
    ASSERT_TRUE(PktParser::initRtpHeader(packet, true, 3, 0));
    VideoPktParser::setRedundantDuration(packet, c.ms);
    EXPECT_EQ(c.unit, VideoPktParser::getDurationUnit(packet)) << c.ms;
    EXPECT_EQ(c.count, VideoPktParser::getDurationCount(packet)) << c.ms;
    EXPECT_EQ(c.readBack, VideoPktParser::getRedundantDuration(packet)) << c.ms;
  }
}

TEST(RtpPacketTest, AudioExtensionAndRedundancyList) {
  // Three blocks: primary of 10 bytes, then 7 (one frame back, plain) and 5
  // (two frames back, redundancy-coded): 3 words, two used slots.
  auto packet = rtpMakePacket({}, 64);
  // Two words hold the eight fixed bytes and the third holds two slots of two bytes each.
  ASSERT_TRUE(PktParser::initRtpHeader(packet, true, 3, 0));
  PktParser::setPayloadType(packet, 99);
  AudioPktParser::setAudioVersion(packet, 1);
  AudioPktParser::setAudioFlag(packet, true);
  PktParser::setFrameFlag(packet, true);
  AudioPktParser::setEnergy(packet, 100);
  AudioPktParser::setVad(packet, true);
  AudioPktParser::setSendTime(packet, 0x01020304);
  AudioPktParser::setOriSeq(packet, 0x0506);
  AudioPktParser::setPrimaryLength(packet, 10);
  // The extension data starts at 16 and the slots at 24, so byte 25 is the second byte of the
  // first slot.
  packet->getData()[25] = 0x30;  // bits 4-5 of a slot survive setRedundancyList
  // Entry 0 stands for the primary block and gets no slot; its length is set separately by
  // setPrimaryLength. The slots are filled from entry 1 on.
  std::vector<RedundantBlock> written(3);
  written[1].length = 7;
  written[1].distance = 1;
  written[2].length = 5;
  written[2].distance = 2;
  written[2].kind = 1;
  ASSERT_TRUE(AudioPktParser::setRedundancyList(packet, written));
  // 10 + 7 + 5 bytes, exactly what the primary length and the two slots declare; with one byte
  // fewer the screen would refuse the packet.
  Bytes payload(22);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i);
  packet->writeData(payload.data(), 22);

  const Bytes extension(packet->getData() + 12, packet->getData() + 28);
  // 0xE4 is the voice flag 0x80 with energy 100 (0x64). In the slots, 0x31 is the preset 0x30 with
  // distance 1, and 0x42 is kind 1 at bit 6 with distance 2.
  const Bytes expected = {0x98, 0xE4, 0x00, 0x03, 0x01, 0x02, 0x03, 0x04,
                          0x05, 0x06, 10,   0x00, 7,    0x31, 5,    0x42};
  EXPECT_EQ(expected, extension);
  EXPECT_EQ(1, AudioPktParser::getAudioVersion(packet));
  EXPECT_TRUE(AudioPktParser::getAudioFlag(packet));
  EXPECT_EQ(100, AudioPktParser::getEnergy(packet));
  EXPECT_TRUE(AudioPktParser::getVad(packet));
  EXPECT_EQ(0x01020304u, AudioPktParser::getSendTime(packet));
  EXPECT_EQ(0x0506, AudioPktParser::getOriSeq(packet));
  EXPECT_EQ(10, AudioPktParser::getPrimaryLength(packet));
  EXPECT_EQ(2u, AudioPktParser::getRedundancyCount(packet));
  // 20 ms for the primary and 20 ms for the one plain block.
  EXPECT_EQ(40u, AudioPktParser::getAudioDuration(packet));  // the coded block does not count
  EXPECT_TRUE(PktParser::screenRtp(packet));

  std::vector<RedundantBlock> read;
  ASSERT_TRUE(AudioPktParser::getRedundancyList(packet, read));
  // The list read back holds the redundant blocks without the primary, so it is one entry shorter
  // than the list written.
  ASSERT_EQ(2u, read.size());
  uint8_t* body = PktParser::getPayload(packet);
  // Blocks point into the packet and are not copies, so they are valid only while its data stays
  // in place. Their offsets are running sums: 10 after the primary, then 10 + 7 = 17.
  EXPECT_EQ(body + 10, read[0].data);
  EXPECT_EQ(7u, read[0].length);
  EXPECT_EQ(1u, read[0].distance);
  EXPECT_EQ(0u, read[0].kind);
  EXPECT_EQ(body + 17, read[1].data);
  EXPECT_EQ(5u, read[1].length);
  EXPECT_EQ(2u, read[1].distance);
  EXPECT_EQ(1u, read[1].kind);

  // Two blocks in the same 3 words: one used slot, one empty.
  auto two = rtpMakePacket({}, 64);
  ASSERT_TRUE(PktParser::initRtpHeader(two, true, 3, 0));
  // The first of the two equal entries takes the primary's place, so one slot is written; the
  // other stays zero and ends the list.
  ASSERT_TRUE(AudioPktParser::setRedundancyList(two, std::vector<RedundantBlock>(2, written[1])));
  EXPECT_EQ(1u, AudioPktParser::getRedundancyCount(two));
  EXPECT_EQ(40u, AudioPktParser::getAudioDuration(two));
}

TEST(RtpPacketTest, AppendingPaddingReplacesThePadding) {
  auto packet = rtpMakePacket(RtpTestBytes(96).payload(10).pad(8).b, 32);
  EXPECT_EQ(8, PktParser::getPadLength(packet));
  // The old padding goes before the new is written: 12 + 10 + 8 = 30 bytes become 26, not 34.
  // Otherwise the old padding would be read as payload.
  ASSERT_TRUE(PktParser::appendRtpPadding(packet, 4));
  EXPECT_EQ(12u + 10 + 4, packet->getUsedSize());
  EXPECT_EQ((Bytes{0, 0, 0, 4}), Bytes(packet->getData() + 22, packet->getData() + 26));
  EXPECT_TRUE(PktParser::hasPadding(packet));
  EXPECT_TRUE(PktParser::isValidRtp(packet));
  PktParser::removePadding(packet);
  // Removing the padding must also clear the flag, or the last payload byte would be taken for a
  // padding count.
  EXPECT_EQ(22u, packet->getUsedSize());
  EXPECT_FALSE(PktParser::hasPadding(packet));
  // No room: refused, the packet unchanged.
  auto full = rtpMakePacket(RtpTestBytes(96).payload(4).b);
  // In a debug build the call runs in a child process that has to die, so this process's packet is
  // not touched. With NDEBUG it runs in place and must return false, and the size check below then
  // tests the refusal.
  EXPECT_DEBUG_DEATH(EXPECT_FALSE(PktParser::appendRtpPadding(full, 4)), "");
  EXPECT_EQ(16u, full->getUsedSize());
}

TEST(RtpPacketTest, PayloadTypeTables) {
  struct Case {
    uint8_t pt;
    PayloadMediaType kind;
    // Ticks per millisecond, so 8 for 8 kHz audio and 90 for the 90 kHz video clock; -1 marks a
    // type whose lookup must fail. Kind and clock come from separate functions: type 35 is video
    // and yet has no clock.
    int clock;
  };
  const Case cases[] = {
      {0, kPayloadSimpleAudio, 8},   {8, kPayloadSimpleAudio, 8},     {9, kPayloadSimpleAudio, 16},
      {34, kPayloadOther, -1},       {35, kPayloadVideo, -1},         {96, kPayloadOther, -1},
      {98, kPayloadVideo, 90},       {99, kPayloadAudio, 48},         {100, kPayloadUnknown, 1},
      {105, kPayloadVideo, 90},      {106, kPayloadVideo, 90},        {109, kPayloadSimpleVideo, 90},
      {110, kPayloadSimpleVideo, -1}, {111, kPayloadSimpleVideo, 90}, {113, kPayloadSimpleAudio, 32},
      {114, kPayloadSimpleAudio, 32}, {115, kPayloadSimpleAudio, 32}, {127, kPayloadVideo, -1},
      {1, kPayloadUnknown, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.kind, PktParser::getPayloadMediaType(c.pt)) << int(c.pt);
    if (c.clock > 0) {
      EXPECT_EQ(c.clock, MeUtil::getSampleRateByPt(c.pt)) << int(c.pt);
    } else {
      // The capture has to exist before the lookup, whose log line is checked below.
      KZPLAT::LogCapture capture;
      // In a debug build the lookup runs in a child process and this variable keeps its 0, which
      // is why the result is checked under NDEBUG alone.
      int clock = 0;
      EXPECT_DEBUG_DEATH(clock = MeUtil::getSampleRateByPt(c.pt), "");
#ifdef NDEBUG
      EXPECT_EQ(-1, clock) << int(c.pt);
      EXPECT_TRUE(capture.contains("get sample rate fail, pt " + std::to_string(c.pt) + " is unknow"));
#endif
      (void)clock;
    }
  }
  // The distance wraps at 16 bits: 65534 to 2 passes 65535, 0 and 1, which makes 4 steps.
  EXPECT_EQ(4, PktParser::seqDistance(2, 65534));
  EXPECT_EQ(0, PktParser::seqDistance(5, 5));
  EXPECT_EQ(32u, PktParser::getNetworkOverhead());
}

struct RtpScreenCase {
  // No row has screen true with valid false: isValidRtp judges the header, padding and extension
  // bounds, and screenRtp adds what the payload type demands.
  const char* name;
  Bytes bytes;
  bool valid;   // isValidRtp
  bool screen;  // screenRtp
};

TEST(RtpPacketTest, ScreenRefusesWhatCannotBeReadSafely) {
  // Limits are tried from both sides. At most one CSRC and 50 extension words pass, even when the
  // bytes for more are present. Audio with primary 4 and blocks of 3 and 2 needs 9 payload bytes,
  // so 8 fail. An empty slot ends the list, so the 200 behind it does not count. Three 255-byte
  // lengths add up to 765 and must not wrap to a value below 700.
  const RtpScreenCase cases[] = {
      {"empty", {}, false, false},
      {"cut fixed header", RtpTestBytes(96).cut(11).b, false, false},
      {"version 1", RtpTestBytes(96).payload(4).set(0, 0x40).b, false, false},
      {"one CSRC", RtpTestBytes(96, 1).payload(4).b, true, true},
      {"two CSRCs", RtpTestBytes(96, 2).payload(4).b, false, false},
      {"CSRC cut", RtpTestBytes(96, 1).cut(14).b, false, false},
      {"padding fits", RtpTestBytes(96).payload(3).pad(5).b, true, true},
      {"padding byte past payload", RtpTestBytes(96).payload(2).pad(3).set(16, 6).b, false, false},
      {"padding byte in header only", RtpTestBytes(96).set(0, 0xA0).set(11, 1).b, false, false},
      {"extension of 50 words", RtpTestBytes(96).ext(50).payload(4).b, true, true},
      {"extension of 51 words", RtpTestBytes(96).ext(51).payload(4).b, false, false},
      {"extension header cut", RtpTestBytes(96).ext(2).cut(14).b, false, false},
      {"extension data cut", RtpTestBytes(96).ext(3).cut(24).b, false, false},
      {"extension declared past end", RtpTestBytes(96).ext(1).set(15, 40).b, false, false},
      {"simple video without extension", RtpTestBytes(109).payload(8).b, true, true},
      {"video without extension", RtpTestBytes(98).payload(8).b, true, false},
      {"video, 2 words", RtpTestBytes(98).ext(2).payload(8).b, true, false},
      {"video, 3 words", RtpTestBytes(98).ext(3).payload(8).b, true, true},
      {"video, empty payload", RtpTestBytes(127).ext(3).b, true, true},
      {"extended video, 3 words", RtpTestBytes(98).ext(3, 0x10).payload(8).b, true, false},
      {"extended video, 4 words", RtpTestBytes(98).ext(4, 0x10).payload(8).b, true, true},
      {"audio without extension", RtpTestBytes(99).payload(8).b, true, false},
      {"audio, 1 word", RtpTestBytes(99).ext(1).payload(8).b, true, false},
      {"audio, empty payload", RtpTestBytes(99).ext(2).b, true, true},
      {"audio, empty payload, primary declared", RtpTestBytes(99).ext(2, 0, rtpAudioData(5)).b, true, false},
      {"audio, empty payload, block declared", RtpTestBytes(99).ext(3, 0, rtpAudioData(0, {{3, 1}})).b, true,
       false},
      {"audio, primary 0", RtpTestBytes(99).ext(2, 0, rtpAudioData(0)).payload(5).b, true, false},
      {"audio, primary past payload", RtpTestBytes(99).ext(2, 0, rtpAudioData(6)).payload(5).b, true, false},
      {"audio, primary only", RtpTestBytes(99).ext(2, 0, rtpAudioData(5)).payload(5).b, true, true},
      {"audio, blocks fill payload", RtpTestBytes(99).ext(3, 0, rtpAudioData(4, {{3, 1}, {2, 2}})).payload(9).b, true,
       true},
      {"audio, block past payload", RtpTestBytes(99).ext(3, 0, rtpAudioData(4, {{3, 1}, {2, 2}})).payload(8).b, true,
       false},
      {"audio, list ends at empty slot",
       RtpTestBytes(99).ext(4, 0, rtpAudioData(4, {{3, 1}, {0, 0}, {200, 0}})).payload(7).b, true, true},
      {"audio, 255-byte blocks", RtpTestBytes(99).ext(3, 0, rtpAudioData(255, {{255, 1}, {255, 2}})).payload(700).b, true,
       false},
  };
  for (const RtpScreenCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet = rtpMakePacket(c.bytes);
    // The sample behind an empty packet has one byte of storage, so its used size is set
    // explicitly.
    if (c.bytes.empty()) packet->setUsedSize(0);
    EXPECT_EQ(c.valid, PktParser::isValidRtp(packet));
    EXPECT_EQ(c.screen, PktParser::screenRtp(packet));
    // Header getters never leave the used bytes, whatever the packet.
    const uint32_t used = packet->getUsedSize();
    // Holds for refused packets too: a header that declares more than is there must not yield
    // lengths reaching past the used bytes. Padding can make the sum smaller than the used size.
    EXPECT_LE(PktParser::getHeaderLength(packet) + PktParser::getPayloadLength(packet), used);
    (void)PktParser::getSequenceNumber(packet);
    (void)PktParser::getTimestamp(packet);
    (void)PktParser::getSsrc(packet);
    (void)PktParser::getCsrcList(packet);
    (void)PktParser::getPadLength(packet);
    // The getters below rely on the extension sizes that screenRtp has checked, so a refused
    // packet must not reach them, nor one without an extension.
    if (!c.screen || !PktParser::hasExtension(packet)) continue;
    // A screened packet's extension fields and blocks lie inside it.
    (void)PktParser::isProbe(packet);
    if (PktParser::getPayloadMediaType(PktParser::getPayloadType(packet)) == kPayloadVideo) {
      (void)VideoPktParser::getVideoSendTime(packet);
      // The height lies in the fourth word, which the screen requires only when the extended flag
      // is set.
      if (VideoPktParser::isExtended(packet)) (void)VideoPktParser::getOrigHeight(packet);
    }
    if (PktParser::getPayloadMediaType(PktParser::getPayloadType(packet)) == kPayloadAudio) {
      std::vector<RedundantBlock> blocks;
      AudioPktParser::getRedundancyList(packet, blocks);
      const uint8_t* end = packet->getData() + used;
      // Being equal to the end is allowed, as when the primary or the last block fills the payload
      // exactly.
      EXPECT_LE(PktParser::getPayload(packet) + AudioPktParser::getPrimaryLength(packet), end);
      for (const RedundantBlock& block : blocks) EXPECT_LE(block.data + block.length, end);
    }
  }

  // Capturing starts after the table loop, so the message has to come from the call below and not
  // from an earlier row.
  KZPLAT::LogCapture capture;
  EXPECT_FALSE(PktParser::isValidRtp(rtpMakePacket(RtpTestBytes(96).ext(51).payload(4).b)));
  EXPECT_TRUE(capture.contains("PktParser:: RtpHeaderExtension is invalid"));
}

}  // namespace
