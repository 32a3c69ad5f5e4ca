// The RTCP codec: every packet type and feedback subtype round-trips, the
// byte-exact goldens, malformed packets are refused without reading past
// them, and an independent dissector (tshark) reads our packets with our
// values.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Network/RtcpPacket.h"

namespace {

using namespace KZNW;
using Bytes = std::vector<uint8_t>;

// Checks the RTCP codec from both sides: packets are serialized and parsed back, compared with
// fixed bytes, cut or mislabelled and refused, and finally read by tshark. RtcpStandardSet
// supplies the same packets to the round trip and to the dissector test, so the values expected
// there must change together with it. Writers append to a byte vector and return the packet's
// length or -1; parsers return the bytes consumed or -1. For the dissector, the packets are
// wrapped in UDP, IPv4 and Ethernet headers, saved as a pcap file and read back as text columns.
RTCPReportBlock rtcpReportBlock(uint32_t ssrc, uint8_t fraction, int32_t lost) {
  RTCPReportBlock b;
  b.ssrc = ssrc;
  b.fractionLost = fraction;
  b.cumulativeLost = lost;
  b.extendedHighestSeq = 0x00010005;
  b.jitter = 77;
  b.lastSr = 0x12345678;
  b.delaySinceLastSr = 0x9ABC;
  return b;
}

void rtcpExpectBlocksEqual(const std::vector<RTCPReportBlock>& a, const std::vector<RTCPReportBlock>& b) {
  // A fatal check leaves just this helper, which keeps the loop from indexing past the shorter
  // list; the calling test goes on.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].ssrc, b[i].ssrc);
    EXPECT_EQ(a[i].fractionLost, b[i].fractionLost);
    EXPECT_EQ(a[i].cumulativeLost, b[i].cumulativeLost);
    EXPECT_EQ(a[i].extendedHighestSeq, b[i].extendedHighestSeq);
    EXPECT_EQ(a[i].jitter, b[i].jitter);
    EXPECT_EQ(a[i].lastSr, b[i].lastSr);
    EXPECT_EQ(a[i].delaySinceLastSr, b[i].delaySinceLastSr);
  }
}

// Takes the wire fields as they are, without computing a bitrate. The rate is mantissa times 2 to
// the exponent: 1953 with exponent 10 means 1,999,872 bit/s.
RTCPTmmbEntry rtcpTmmb(uint32_t ssrc, uint32_t exponent, uint32_t mantissa, uint32_t overhead) {
  RTCPTmmbEntry e;
  e.ssrc = ssrc;
  e.exponent = exponent;
  e.mantissa = mantissa;
  e.overhead = overhead;
  return e;
}

// Our SR, RR, SDES, BYE, NACK, TMMBR, TMMBN and FIR, one packet each, for
// the round trip and the dissector.
struct RtcpStandardSet {
  SenderReportMessagePacket sr;
  ReceiverReportMessagePacket rr;
  SourceDescriptionMessagePacket sdes;
  ByeMessagePacket bye;
  GenericNACKMessagePacket nack;
  TMMBRMessagePacket tmmbr;
  TMMBNMessagePacket tmmbn;
  FIRMessagePacket fir;

  RtcpStandardSet() {
    // Filled by position: SSRC, NTP high word, NTP low word, RTP timestamp, packet count, octet
    // count. High bits are set in the NTP words so that a signed read would show.
    sr.senderInfo = {0x01020304, 0xE1E2E3E4, 0x80000000, 0x33333333, 1234, 567890};
    sr.reportBlocks = {rtcpReportBlock(0xAABBCCDD, 0x40, 12345), rtcpReportBlock(0x0A0B0C0D, 3, -3)};
    rr.ssrc = 0x05060708;
    // Both values sit at the edge of their fields: 0xFF fills the fraction byte and -8388608 is
    // the lowest signed 24-bit number.
    rr.reportBlocks = {rtcpReportBlock(0x11223344, 0xFF, -8388608)};
    sdes.chunks = {{0x01020304, "alice@example"}, {0x0A0B0C0D, "bob"}};
    bye.ssrcs = {0x01020304, 0x0A0B0C0D};
    nack.senderSsrc = 0x01020304;
    nack.mediaSsrc = 0x0A0B0C0D;
    // Each pair is a first sequence number and a mask in which bit n stands for that number + n +
    // 1. So {117, 0x8001} means 117, 118 and 133.
    nack.pairs = {{100, 0x0001}, {117, 0x8001}};
    tmmbr.senderSsrc = 0x01020304;
    // The dissector shows only the low 8 bits of the 9-bit overhead; the
    // golden test covers bit 8.
    tmmbr.entries = {rtcpTmmb(0x0A0B0C0D, 10, 1953, 200), rtcpTmmb(0x11223344, 3, 131071, 255)};
    tmmbn.senderSsrc = 0x05060708;
    tmmbn.entries = {rtcpTmmb(0x0A0B0C0D, 10, 1953, 300)};
    fir.senderSsrc = 0x01020304;
    fir.entries = {{0x0A0B0C0D, 7}, {0x11223344, 255}};
  }
};

TEST(RtcpPacketTest, StandardPacketsRoundTrip) {
  RtcpStandardSet set;
  Bytes wire;
  // The packets are appended to one buffer, which makes the compound packet walked below. The
  // parse order further down must match this order.
  const int srLength = set.sr.serialize(wire);
  const int rrLength = set.rr.serialize(wire);
  const int sdesLength = set.sdes.serialize(wire);
  const int byeLength = set.bye.serialize(wire);
  const int nackLength = set.nack.serialize(wire);
  const int tmmbrLength = set.tmmbr.serialize(wire);
  const int tmmbnLength = set.tmmbn.serialize(wire);
  const int firLength = set.fir.write(wire);
  // A 4-byte header and 24 bytes of sender info, then two report blocks of 24 bytes each.
  EXPECT_EQ(28 + 48, srLength);
  EXPECT_EQ(8 + 24, rrLength);
  // The first chunk has 4 bytes of SSRC, 2 of item header, 13 of text and 1 zero, which makes 20.
  // The second has 4 + 2 + 3 = 9 and takes three zeros to reach 12.
  EXPECT_EQ(4 + 20 + 12, sdesLength);
  EXPECT_EQ(12, byeLength);
  EXPECT_EQ(20, nackLength);
  // Feedback packets start with 12 bytes: header, sender SSRC and media SSRC. Each TMMBR entry
  // adds 8, while a NACK pair adds 4.
  EXPECT_EQ(28, tmmbrLength);
  EXPECT_EQ(20, tmmbnLength);
  EXPECT_EQ(28, firLength);

  // Walk the compound packet as a receiver does: header, then the parser
  // of its type, moving on by what the parser consumed.
  const uint8_t* p = wire.data();
  size_t left = wire.size();
  // Shares p and left by reference, so each call starts where the previous one stopped. A failed
  // ASSERT returns from the lambda alone and leaves both unmoved, so the calls after it fail as
  // well.
  auto next = [&](RTCPMessagePacket& packet, int expected, uint8_t type, uint8_t count) {
    RTCPHeader header;
    ASSERT_EQ(4, header.parse(p, left));
    EXPECT_EQ(type, header.packetType);
    EXPECT_EQ(count, header.count);
    EXPECT_EQ(2, header.version);
    // The parsed length is in bytes and includes the header, not the word count minus one that is
    // on the wire.
    EXPECT_EQ(static_cast<uint32_t>(expected), header.length);
    // The parser is given all the bytes that remain, with later packets among them, so it has to
    // stop at its own declared length.
    ASSERT_EQ(expected, packet.parse(p, left));
    p += expected;
    left -= expected;
  };
  SenderReportMessagePacket sr;
  next(sr, srLength, 200, 2);
  EXPECT_EQ(0x01020304u, sr.senderInfo.ssrc);
  EXPECT_EQ(0xE1E2E3E4u, sr.senderInfo.ntpMsw);
  EXPECT_EQ(0x80000000u, sr.senderInfo.ntpLsw);
  EXPECT_EQ(0x33333333u, sr.senderInfo.rtpTimestamp);
  EXPECT_EQ(1234u, sr.senderInfo.packetCount);
  EXPECT_EQ(567890u, sr.senderInfo.octetCount);
  rtcpExpectBlocksEqual(set.sr.reportBlocks, sr.reportBlocks);
  ReceiverReportMessagePacket rr;
  next(rr, rrLength, 201, 1);
  EXPECT_EQ(0x05060708u, rr.ssrc);
  rtcpExpectBlocksEqual(set.rr.reportBlocks, rr.reportBlocks);
  SourceDescriptionMessagePacket sdes;
  next(sdes, sdesLength, 202, 2);
  ASSERT_EQ(2u, sdes.chunks.size());
  EXPECT_EQ(0x01020304u, sdes.chunks[0].ssrc);
  EXPECT_EQ("alice@example", sdes.chunks[0].cname);
  EXPECT_EQ("bob", sdes.chunks[1].cname);
  ByeMessagePacket bye;
  next(bye, byeLength, 203, 2);
  EXPECT_EQ(set.bye.ssrcs, bye.ssrcs);
  GenericNACKMessagePacket nack;
  // In feedback packets the count field carries the format number, so the last argument is 1 for
  // NACK, 3 for TMMBR and 4 for TMMBN, however many entries there are.
  next(nack, nackLength, 205, 1);
  EXPECT_EQ(0x01020304u, nack.senderSsrc);
  EXPECT_EQ(0x0A0B0C0Du, nack.mediaSsrc);
  EXPECT_EQ((std::vector<uint16_t>{100, 101, 117, 118, 133}), expandNackPairs(nack.pairs));
  TMMBRMessagePacket tmmbr;
  next(tmmbr, tmmbrLength, 205, 3);
  ASSERT_EQ(2u, tmmbr.entries.size());
  // The set never assigns a media SSRC here, so zero is what must come back.
  EXPECT_EQ(0u, tmmbr.mediaSsrc);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(set.tmmbr.entries[i].ssrc, tmmbr.entries[i].ssrc);
    EXPECT_EQ(set.tmmbr.entries[i].exponent, tmmbr.entries[i].exponent);
    EXPECT_EQ(set.tmmbr.entries[i].mantissa, tmmbr.entries[i].mantissa);
    EXPECT_EQ(set.tmmbr.entries[i].overhead, tmmbr.entries[i].overhead);
  }
  TMMBNMessagePacket tmmbn;
  next(tmmbn, tmmbnLength, 205, 4);
  ASSERT_EQ(1u, tmmbn.entries.size());
  EXPECT_EQ(1953u, tmmbn.entries[0].mantissa);
  FIRMessagePacket fir;
  // Parsed directly instead of through the lambda, so the header fields are checked on the
  // packet's own header member.
  ASSERT_EQ(firLength, fir.parse(p, left));
  EXPECT_EQ(206, fir.header.packetType);
  EXPECT_EQ(4, fir.header.count);
  ASSERT_EQ(2u, fir.entries.size());
  EXPECT_EQ(0x11223344u, fir.entries[1].ssrc);
  EXPECT_EQ(255, fir.entries[1].sequence);
  // This parse did not move the cursor, so what is left must be exactly the FIR packet; otherwise
  // an earlier parser consumed too much or too little.
  EXPECT_EQ(static_cast<size_t>(firLength), left);
}

TEST(RtcpPacketTest, OwnFeedbackRoundTrips) {
  Bytes wire;
  ARRRequestFeedbackPacket request;
  request.senderSsrc = 1;
  request.mediaSsrc = 2;
  request.count = 3;
  // The values run across byte borders. Byte 13 is 011 (count 3), 1111 (main level 15) and the top
  // bit of 9, giving 0x7F. Byte 14 is 001, 111 (7) and 10 (2), giving 0x3E. The extra level 3
  // fills the top two bits of byte 15, giving 0xC0.
  request.mainPkgLevel = 15;
  request.redundantPkgLevel = 9;
  request.maxRedundantNum = 7;
  request.ptimeLevel = 2;
  request.extraLevel = 3;
  ASSERT_EQ(16, request.write(wire));
  // redundantPkgLevel 9 = 1001: bit 3 at the bottom of byte 13, 001 on top of
  // byte 14.
  EXPECT_EQ((Bytes{0x8F, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0x7F, 0x3E, 0xC0}), wire);
  ARRRequestFeedbackPacket requestBack;
  ASSERT_EQ(16, requestBack.parse(wire.data(), wire.size()));
  EXPECT_EQ(kAppFeedbackArrRequest, requestBack.subType);
  EXPECT_EQ(3, requestBack.count);
  EXPECT_EQ(15, requestBack.mainPkgLevel);
  EXPECT_EQ(9, requestBack.redundantPkgLevel);
  EXPECT_EQ(7, requestBack.maxRedundantNum);
  EXPECT_EQ(2, requestBack.ptimeLevel);
  EXPECT_EQ(3, requestBack.extraLevel);

  // Writers append, and the parse below starts at the first byte, so the previous packet has to go
  // first.
  wire.clear();
  ARRAckFeedbackPacket ack;
  ack.count = 2;
  ack.mainPkgLevel = 4;
  ack.redundantPkgLevel = 5;
  ack.maxRedundantNum = 1;
  ASSERT_EQ(16, ack.write(wire));
  ARRAckFeedbackPacket ackBack;
  ASSERT_EQ(16, ackBack.parse(wire.data(), wire.size()));
  EXPECT_EQ(kAppFeedbackArrAck, ackBack.subType);
  EXPECT_EQ(2, ackBack.count);
  EXPECT_EQ(4, ackBack.mainPkgLevel);
  EXPECT_EQ(5, ackBack.redundantPkgLevel);
  EXPECT_EQ(1, ackBack.maxRedundantNum);

  wire.clear();
  DBRFeedbackPacket dbr;
  dbr.dbrType = 5;
  dbr.flag = true;
  dbr.sequence = 0xABCD;
  dbr.bitrate = 2048;
  dbr.duration = 300;
  ASSERT_EQ(20, dbr.write(wire));
  // Pins the packed byte itself, because a round trip also succeeds when writer and reader share
  // the same wrong layout.
  EXPECT_EQ(0xA8, wire[13]);
  DBRFeedbackPacket dbrBack;
  ASSERT_EQ(20, dbrBack.parse(wire.data(), wire.size()));
  EXPECT_EQ(5, dbrBack.dbrType);
  EXPECT_TRUE(dbrBack.flag);
  EXPECT_EQ(0xABCD, dbrBack.sequence);
  EXPECT_EQ(2048, dbrBack.bitrate);
  EXPECT_EQ(300, dbrBack.duration);

  struct TimeSyncCase {
    uint8_t type;
    int length;
  };
  // The type decides the body after a 16-byte head: type 0 adds one word, type 1 three words, type
  // 2 a value and 8 bytes for each of its three pairs (16 + 4 + 24 = 44), and type 5 nothing.
  for (const TimeSyncCase& c : {TimeSyncCase{0, 20}, TimeSyncCase{1, 28}, TimeSyncCase{2, 44}, TimeSyncCase{5, 16}}) {
    wire.clear();
    TimeSyncFeedbackPacket sync;
    sync.timeSyncType = c.type;
    sync.identifier = 0x1234;
    sync.t0 = 1000;
    sync.sendTime = 2000;
    sync.holdTime = 30;
    sync.value = 0xCAFE;
    // Given out of order on purpose. The container is a std::map, so the pairs are written by
    // ascending key, which the byte check below relies on.
    if (c.type == 2) sync.syncMap = {{30, 3}, {10, 1}, {20, 2}};
    ASSERT_EQ(c.length, sync.write(wire)) << int(c.type);
    TimeSyncFeedbackPacket back;
    ASSERT_EQ(c.length, back.parse(wire.data(), wire.size())) << int(c.type);
    EXPECT_EQ(c.type, back.timeSyncType);
    EXPECT_EQ(0x1234, back.identifier);
    // The writer was given all the fields, but only those that the type carries are compared after
    // parsing.
    if (c.type <= 1) {
      EXPECT_EQ(1000u, back.t0);
    }
    if (c.type == 1) {
      EXPECT_EQ(2000u, back.sendTime);
      EXPECT_EQ(30u, back.holdTime);
    }
    if (c.type == 2) {
      EXPECT_EQ(0xCAFEu, back.value);
      EXPECT_EQ((std::map<uint32_t, uint32_t>{{10, 1}, {20, 2}, {30, 3}}), back.syncMap);
      EXPECT_EQ((Bytes{0, 0, 0, 10, 0, 0, 0, 1}), Bytes(wire.begin() + 20, wire.begin() + 28));  // ascending keys
    }
  }

  wire.clear();
  RetransReqFeedbackPacket retrans;
  // Exercises the 16-bit wrap: bit 0 after 65535 gives 0 and bit 15 gives 65535 + 16 - 65536 = 15.
  // The expected list follows the order of the pairs and is not sorted.
  retrans.pairs = {{65535, 0x8001}, {7, 0}};
  ASSERT_EQ(24, retrans.write(wire));
  RetransReqFeedbackPacket retransBack;
  ASSERT_EQ(24, retransBack.parse(wire.data(), wire.size()));
  EXPECT_EQ((std::vector<uint16_t>{65535, 0, 15, 7}), expandNackPairs(retransBack.pairs));

  wire.clear();
  MediaSyncFeedbackPacket media;
  media.mediaSsrc = 9;
  media.value = 0xFFFFFF38;  // -200
  media.byteValue = 0x5A;
  ASSERT_EQ(24, media.write(wire));
  MediaSyncFeedbackPacket mediaBack;
  ASSERT_EQ(24, mediaBack.parse(wire.data(), wire.size()));
  EXPECT_EQ(kAppFeedbackMediaSync, mediaBack.subType);
  EXPECT_EQ(9u, mediaBack.mediaSsrc);
  EXPECT_EQ(0xFFFFFF38u, mediaBack.value);
  EXPECT_EQ(0x5A, mediaBack.byteValue);
  // A 20-byte media sync has no byte.
  Bytes shortSync(wire.begin(), wire.begin() + 20);
  // The length field counts words minus one, so 4 declares 20 bytes. Left at 5, the header would
  // still claim the 24 bytes that were cut.
  shortSync[3] = 4;
  ASSERT_EQ(20, mediaBack.parse(shortSync.data(), shortSync.size()));
  // The same object held 0x5A from the parse before, so this also shows that the parser clears a
  // field the packet does not carry.
  EXPECT_EQ(0, mediaBack.byteValue);
}

TEST(RtcpPacketTest, Goldens) {
  // SR with one block: header, sender info, block with the cumulative lost
  // written as signed 24 bits.
  SenderReportMessagePacket sr;
  sr.senderInfo = {0x01020304, 0x11111111, 0x22222222, 0x33333333, 10, 1000};
  sr.reportBlocks = {rtcpReportBlock(0xAABBCCDD, 0x40, -3)};
  Bytes wire;
  ASSERT_EQ(52, sr.serialize(wire));
  // Length 0x0C is 12, which means 13 words or 52 bytes. In the block, 0x40 is the fraction lost
  // and FF FF FD after it is -3 in 24 bits.
  const Bytes expected = {0x81, 200,  0x00, 0x0C, 1,    2,    3,    4,    0x11, 0x11, 0x11, 0x11, 0x22,
                          0x22, 0x22, 0x22, 0x33, 0x33, 0x33, 0x33, 0,    0,    0,    10,   0,    0,
                          0x03, 0xE8, 0xAA, 0xBB, 0xCC, 0xDD, 0x40, 0xFF, 0xFF, 0xFD, 0x00, 0x01, 0x00,
                          0x05, 0,    0,    0,    77,   0x12, 0x34, 0x56, 0x78, 0,    0,    0x9A, 0xBC};
  EXPECT_EQ(expected, wire);

  // Cumulative lost is clamped to 24 signed bits and read back sign-extended.
  struct LostCase {
    int32_t written;
    Bytes wire;
    int32_t read;
  };
  // The limits are 2^23 - 1 = 8388607 and -2^23 = -8388608. Clamping keeps a huge loss from
  // wrapping round to the opposite sign.
  for (const LostCase& c : {LostCase{10000000, {0x7F, 0xFF, 0xFF}, 8388607},
                            LostCase{-10000000, {0x80, 0x00, 0x00}, -8388608}, LostCase{-1, {0xFF, 0xFF, 0xFF}, -1},
                            LostCase{5, {0, 0, 5}, 5}}) {
    ReceiverReportMessagePacket rr;
    rr.reportBlocks = {rtcpReportBlock(1, 0, c.written)};
    Bytes out;
    ASSERT_EQ(32, rr.serialize(out));
    // The block starts at byte 8, after header and SSRC. Its own SSRC takes four bytes and the
    // fraction one, so the cumulative lost is in bytes 13 to 15.
    EXPECT_EQ(c.wire, Bytes(out.begin() + 13, out.begin() + 16)) << c.written;
    ReceiverReportMessagePacket back;
    ASSERT_EQ(32, back.parse(out.data(), out.size()));
    EXPECT_EQ(c.read, back.reportBlocks[0].cumulativeLost) << c.written;
  }

  // SDES chunks: an empty CNAME is the SSRC and four zero bytes; "abc" is
  // SSRC, 1, 3, the text and three zero bytes.
  SourceDescriptionMessagePacket sdes;
  sdes.chunks = {{0x01020304, ""}, {0x05060708, "abc"}};
  wire.clear();
  ASSERT_EQ(24, sdes.serialize(wire));
  // Length 5 declares 6 words: 4 bytes of header, 8 for the empty chunk and 12 for "abc", whose 4
  // + 2 + 3 = 9 bytes are padded.
  EXPECT_EQ((Bytes{0x82, 202, 0, 5, 1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 1, 3, 'a', 'b', 'c', 0, 0, 0}), wire);
  // A CNAME of 255 bytes or more fills its length byte; a longer one is cut.
  sdes.chunks = {{1, std::string(300, 'x')}};
  wire.clear();
  // Header 4, SSRC 4, item header 2 and text 255 make 265 bytes, and three zeros bring the packet
  // to 268, a multiple of four.
  ASSERT_EQ(4 + 4 + 2 + 255 + 3, sdes.serialize(wire));
  SourceDescriptionMessagePacket sdesBack;
  ASSERT_EQ(268, sdesBack.parse(wire.data(), wire.size()));
  EXPECT_EQ(std::string(255, 'x'), sdesBack.chunks[0].cname);
  // Items other than CNAME are skipped; a chunk without one has no CNAME.
  const Bytes items = {0x82, 202, 0, 6, 0, 0, 0, 1, 2, 2, 'n', 'm', 1, 2, 'c', 'n',
                       0,    0,   0, 0, 0, 0, 0, 2, 3, 1, 'e', 0};
  // The first chunk's items end at byte 16, already on a word border, yet the list still needs its
  // end mark, so a whole word of zeros follows. The second chunk ends with a single zero.
  ASSERT_EQ(28, sdesBack.parse(items.data(), items.size()));
  // The object still held the long CNAME from the parse before; a size of two shows that parsing
  // replaces the chunks and does not add to them.
  ASSERT_EQ(2u, sdesBack.chunks.size());
  EXPECT_EQ("cn", sdesBack.chunks[0].cname);
  EXPECT_EQ("", sdesBack.chunks[1].cname);

  // TMMBR of 2,000,000 bit/s as the session sends it: exponent 10, mantissa
  // 1953; overhead 300 spills into byte 6.
  TMMBRMessagePacket tmmbr;
  // Integer division gives 1953, so the rate on the wire is 1,999,872 bit/s, slightly below the
  // 2,000,000 asked for.
  tmmbr.entries = {rtcpTmmb(0x0A0B0C0D, 10, 2000000 / 1024, 300)};
  wire.clear();
  ASSERT_EQ(20, tmmbr.serialize(wire));
  // The last word is 10 << 26 | 1953 << 9 | 300, that is 0x28000000 + 0xF4200 + 0x12C =
  // 0x280F432C. Bit 8 of the overhead therefore lands in the third byte of the word.
  EXPECT_EQ((Bytes{0x83, 205, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0x28, 0x0F, 0x43, 0x2C}), wire);

  // BYE lists its SSRCs in order; a reason text is skipped by the length.
  const Bytes bye = {0x82, 203, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 3, 'b', 'y', 'e', 0, 0, 0, 0};
  ByeMessagePacket byeBack;
  // The SSRCs end at byte 12 and the reason at byte 16, but the result is the declared 20 bytes,
  // so a caller moves on to the true start of the next packet.
  ASSERT_EQ(20, byeBack.parse(bye.data(), bye.size()));
  EXPECT_EQ((std::vector<uint32_t>{1, 2}), byeBack.ssrcs);

  // An acknowledgement whose first body byte is 0xFF is taken as count 4.
  KZPLAT::LogCapture capture;
  const Bytes ack = {0x8F, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 1, 0xFF, 0, 0};
  ARRAckFeedbackPacket ackBack;
  // The capture was created before this call, so the log line checked below can come from this
  // parse.
  ASSERT_EQ(16, ackBack.parse(ack.data(), ack.size()));
  EXPECT_EQ(4, ackBack.count);
  EXPECT_TRUE(capture.contains("dump error rtcp: "));

  // A sync map over 31 pairs goes out with the 31 smallest keys only, so the
  // peer's walk of "count" pairs ends where the packet ends.
  TimeSyncFeedbackPacket map;
  map.timeSyncType = 2;
  for (uint32_t k = 0; k < 40; ++k) map.syncMap[k] = k * 10;
  wire.clear();
  // 40 pairs do not fit, because the pair count has five bits and ends at 31. The packet is
  // therefore 20 + 248 = 268 bytes.
  ASSERT_EQ(20 + 8 * 31, map.write(wire));
  // Type 2 is in the top three bits (0x40) and the pair count in the low five.
  EXPECT_EQ(0x40 | 31, wire[13]);
  RTCPHeader header;
  ASSERT_EQ(4, header.parse(wire.data(), wire.size()));
  EXPECT_EQ(wire.size(), header.length);
  TimeSyncFeedbackPacket mapBack;
  ASSERT_EQ(20 + 8 * 31, mapBack.parse(wire.data(), wire.size()));
  ASSERT_EQ(31u, mapBack.syncMap.size());
  // The largest key kept is 30, with value 300. Had the largest keys been kept instead, this would
  // be 390.
  EXPECT_EQ(300u, mapBack.syncMap.rbegin()->second);
}

// Names the parser for a row of the malformed-packet table; a new value also needs its case in
// rtcpParseAs.
enum class RtcpParser { kHeader, kSr, kRr, kSdes, kBye, kNack, kTmmbr, kTmmbn, kFir, kApp, kArr, kArrAck, kDbr, kTimeSync,
                    kRetrans, kMediaSync };

// Parses with a fresh temporary each time, so nothing from an earlier row can affect the result,
// and returns the parser's own result unchanged.
int rtcpParseAs(RtcpParser parser, const uint8_t* data, size_t size) {
  switch (parser) {
    case RtcpParser::kHeader: return RTCPHeader().parse(data, size);
    case RtcpParser::kSr: return SenderReportMessagePacket().parse(data, size);
    case RtcpParser::kRr: return ReceiverReportMessagePacket().parse(data, size);
    case RtcpParser::kSdes: return SourceDescriptionMessagePacket().parse(data, size);
    case RtcpParser::kBye: return ByeMessagePacket().parse(data, size);
    case RtcpParser::kNack: return GenericNACKMessagePacket().parse(data, size);
    case RtcpParser::kTmmbr: return TMMBRMessagePacket().parse(data, size);
    case RtcpParser::kTmmbn: return TMMBNMessagePacket().parse(data, size);
    case RtcpParser::kFir: return FIRMessagePacket().parse(data, size);
    case RtcpParser::kApp: return AppFeedbackMessagePacket().parse(data, size);
    case RtcpParser::kArr: return ARRRequestFeedbackPacket().parse(data, size);
    case RtcpParser::kArrAck: return ARRAckFeedbackPacket().parse(data, size);
    case RtcpParser::kDbr: return DBRFeedbackPacket().parse(data, size);
    case RtcpParser::kTimeSync: return TimeSyncFeedbackPacket().parse(data, size);
    case RtcpParser::kRetrans: return RetransReqFeedbackPacket().parse(data, size);
    case RtcpParser::kMediaSync: return MediaSyncFeedbackPacket().parse(data, size);
  }
  // Reached only with a value outside the enumerators. The table expects -1 or a positive length,
  // so -2 cannot pass for either.
  return -2;
}

// A packet of `words` + 1 declared words, type and count as given, padded
// with zeros to `actual` bytes.
Bytes rtcpTestBytes(uint8_t type, uint8_t count, uint16_t words, size_t actual, uint8_t byte13 = 0) {
  Bytes b(actual, 0);
  // 0x80 is version 2 with no padding flag. The guards on size allow a buffer shorter than the
  // header itself.
  if (actual > 0) b[0] = static_cast<uint8_t>(0x80 | count);
  if (actual > 1) b[1] = type;
  if (actual > 3) {
    // The declared size is (words + 1) * 4 bytes and is independent of the buffer: 99 words
    // declare 400 bytes even when just 60 exist.
    b[2] = static_cast<uint8_t>(words >> 8);
    b[3] = static_cast<uint8_t>(words);
  }
  // For time sync this byte chooses type and pair count: 0x20 is type 1, 0x43 is type 2 with three
  // pairs and 0xE0 is type 7.
  if (actual > 13) b[13] = byte13;
  return b;
}

TEST(RtcpPacketTest, MalformedPacketsAreRefused) {
  struct Case {
    const char* name;
    RtcpParser parser;
    Bytes bytes;
    // The bytes consumed when the packet is accepted, or -1 when it is refused.
    int result;
  };
  // Two limits are tested: the datagram and the declared length. A BYE with count 5 needs 24
  // bytes, but words 1 declares 8, so it is refused although the buffer has 40. A sync map with
  // three pairs needs 20 + 24 = 44 bytes: words 8 declares 36 and fails, words 10 declares 44 and
  // passes. Rows that exactly fill their length catch a limit that is too strict by one.
  const Case cases[] = {
      {"3-byte datagram", RtcpParser::kHeader, {0x80, 200, 0}, -1},
      {"100 words in 60 bytes: BYE", RtcpParser::kBye, rtcpTestBytes(203, 1, 99, 60), -1},
      {"100 words in 60 bytes: NACK", RtcpParser::kNack, rtcpTestBytes(205, 1, 99, 60), -1},
      {"100 words in 60 bytes: TMMBR", RtcpParser::kTmmbr, rtcpTestBytes(205, 3, 99, 60), -1},
      {"100 words in 60 bytes: TMMBN", RtcpParser::kTmmbn, rtcpTestBytes(205, 4, 99, 60), -1},
      {"100 words in 60 bytes: FIR", RtcpParser::kFir, rtcpTestBytes(206, 4, 99, 60), -1},
      {"100 words in 60 bytes: app feedback", RtcpParser::kApp, rtcpTestBytes(206, 15, 99, 60), -1},
      {"BYE count past its length", RtcpParser::kBye, rtcpTestBytes(203, 5, 1, 40), -1},
      {"BYE count fills its length", RtcpParser::kBye, rtcpTestBytes(203, 1, 1, 40), 8},
      {"NACK shorter than its fixed part", RtcpParser::kNack, rtcpTestBytes(205, 1, 1, 40), -1},
      {"NACK of the fixed part only", RtcpParser::kNack, rtcpTestBytes(205, 1, 2, 40), 12},
      {"TMMBR shorter than its fixed part", RtcpParser::kTmmbr, rtcpTestBytes(205, 3, 0, 40), -1},
      {"TMMBN shorter than its fixed part", RtcpParser::kTmmbn, rtcpTestBytes(205, 4, 1, 40), -1},
      {"FIR shorter than its fixed part", RtcpParser::kFir, rtcpTestBytes(206, 4, 1, 40), -1},
      {"SR sender info cut", RtcpParser::kSr, rtcpTestBytes(200, 0, 6, 27), -1},
      {"SR blocks past its length", RtcpParser::kSr, rtcpTestBytes(200, 2, 12, 200), -1},
      {"SR block cut by the datagram", RtcpParser::kSr, rtcpTestBytes(200, 1, 12, 51), -1},
      {"SR, no blocks", RtcpParser::kSr, rtcpTestBytes(200, 0, 6, 28), 28},
      {"RR without SSRC", RtcpParser::kRr, rtcpTestBytes(201, 0, 1, 7), -1},
      {"RR blocks past its length", RtcpParser::kRr, rtcpTestBytes(201, 1, 1, 100), -1},
      {"RR block cut by the datagram", RtcpParser::kRr, rtcpTestBytes(201, 1, 7, 31), -1},
      {"SDES chunk without SSRC", RtcpParser::kSdes, rtcpTestBytes(202, 1, 1, 7), -1},
      {"SDES chunk without end", RtcpParser::kSdes, Bytes{0x81, 202, 0, 2, 0, 0, 0, 1, 1, 1, 'a'}, -1},
      {"SDES item value cut", RtcpParser::kSdes, Bytes{0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'}, -1},
      {"SDES padding cut", RtcpParser::kSdes, Bytes{0x81, 202, 0, 2, 0, 0, 0, 1, 0, 0}, -1},
      {"app feedback shorter than its head", RtcpParser::kApp, rtcpTestBytes(206, 15, 2, 40), -1},
      {"ARR request shorter than its head", RtcpParser::kArr, rtcpTestBytes(206, 15, 2, 40), -1},
      {"DBR body past its length", RtcpParser::kDbr, rtcpTestBytes(206, 15, 3, 40, 0), -1},
      {"time sync request body past its length", RtcpParser::kTimeSync, rtcpTestBytes(206, 15, 3, 40, 0x00), -1},
      {"time sync response body past its length", RtcpParser::kTimeSync, rtcpTestBytes(206, 15, 4, 40, 0x20), -1},
      {"time sync map pairs past its length", RtcpParser::kTimeSync, rtcpTestBytes(206, 15, 8, 80, 0x43), -1},
      {"time sync map pairs fill its length", RtcpParser::kTimeSync, rtcpTestBytes(206, 15, 10, 80, 0x43), 44},
      {"time sync of unknown type", RtcpParser::kTimeSync, rtcpTestBytes(206, 15, 3, 40, 0xE0), 16},
      {"retransmission request shorter than its fixed part", RtcpParser::kRetrans, rtcpTestBytes(206, 15, 2, 40), -1},
      {"media sync without its value", RtcpParser::kMediaSync, rtcpTestBytes(206, 15, 3, 40), -1},
  };
  for (const Case& c : cases) {
    // Exactly sized, so a read past the datagram trips AddressSanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.bytes.size()]);
    std::copy(c.bytes.begin(), c.bytes.end(), exact.get());
    // Not fatal, so one wrong row does not hide the rows after it.
    EXPECT_EQ(c.result, rtcpParseAs(c.parser, exact.get(), c.bytes.size())) << c.name;
  }
}

TEST(RtcpPacketTest, InvalidHeadersAreNotWritten) {
  RTCPHeader header;
  header.length = 8;
  Bytes out(8, 0);
  // The second argument is the offset to write at. Offset 4 leaves exactly the four bytes a header
  // needs in the 8-byte buffer, and offset 5 leaves three.
  EXPECT_EQ(4, header.serialize(out, 4));
  EXPECT_EQ(-1, header.serialize(out, 5));  // no room
  header.version = 1;
  EXPECT_EQ(-1, header.serialize(out, 0));
  // The previous bad value is put right before the next one is set, so each refusal has a single
  // cause.
  header.version = 2;
  header.count = 32;
  EXPECT_EQ(-1, header.serialize(out, 0));
  header.count = 31;
  // The wire field counts whole words, so a length of 10 bytes cannot be expressed.
  header.length = 10;
  EXPECT_EQ(-1, header.serialize(out, 0));
  // 0x40004 bytes are 65537 words, and one less is 65536, which overflows the 16-bit field.
  // 0x40000 bytes give 65535 and are the largest that fit.
  header.length = 0x40004;
  EXPECT_EQ(-1, header.serialize(out, 0));
  header.length = 0x40000;
  // Succeeds with an 8-byte buffer, because room is needed for the header alone and not for the
  // length it declares.
  EXPECT_EQ(4, header.serialize(out, 0));
  EXPECT_EQ((Bytes{0x9F, 0, 0xFF, 0xFF}), Bytes(out.begin(), out.begin() + 4));

  // A writer whose packet cannot have a valid header appends nothing.
  Bytes wire = {1, 2, 3};
  SenderReportMessagePacket sr;
  // The count field has five bits, so 31 blocks are the most one report can carry.
  sr.reportBlocks.assign(32, rtcpReportBlock(1, 0, 0));
  EXPECT_EQ(-1, sr.serialize(wire));
  sr.reportBlocks.resize(31);
  EXPECT_EQ(28 + 24 * 31, sr.serialize(wire));
  // Counts from the three bytes already there, so leftovers of the refused 32-block attempt would
  // show as well.
  EXPECT_EQ(3u + 28 + 24 * 31, wire.size());
  RetransReqFeedbackPacket retrans;
  // 70000 pairs take 280,000 bytes, more than the 262,144 a header can declare, so the length is
  // what refuses this packet and not a count.
  retrans.pairs.assign(70000, RTCPNackPair{});
  wire.resize(3);
  EXPECT_EQ(-1, retrans.write(wire));
  EXPECT_EQ(3u, wire.size());
}

// ---- the dissector's view

void rtcpLe16(Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void rtcpLe32(Bytes& b, uint32_t v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}); }
// Big-endian, for the network headers; the pcap fields use the little-endian helpers above.
void rtcpBe16(Bytes& b, uint16_t v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }

// Adds 16-bit big-endian words without folding. The sum parameter lets one range continue another,
// but an odd last byte counts as the high half of a word, so only the final range may have an odd
// length.
uint32_t rtcpSumWords(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
  if (n % 2) sum += uint32_t(p[n - 1]) << 8;
  return sum;
}

// Folding repeats because adding the carry can produce another: 0x1FFFF becomes 0x10000 and then
// 1, so the result is 0xFFFE.
uint16_t rtcpFoldChecksum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Ethernet, IPv4 and UDP from 127.0.0.1:srcPort to 127.0.0.1:dstPort, with
// both checksums.
Bytes rtcpUdpFrame(const Bytes& payload, uint16_t srcPort, uint16_t dstPort) {
  // Destination and source MAC addresses, then EtherType 0x0800 for IPv4.
  Bytes frame = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
  const size_t ip = frame.size();
  const uint16_t udpLength = static_cast<uint16_t>(8 + payload.size());
  frame.insert(frame.end(), {0x45, 0});
  rtcpBe16(frame, static_cast<uint16_t>(20 + udpLength));
  frame.insert(frame.end(), {0, 1, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
  // The checksum bytes are still zero here, as the calculation requires; the result is stored over
  // them afterwards.
  const uint16_t ipSum = rtcpFoldChecksum(rtcpSumWords(&frame[ip], 20));
  frame[ip + 10] = uint8_t(ipSum >> 8);
  frame[ip + 11] = uint8_t(ipSum);
  const size_t udp = frame.size();
  rtcpBe16(frame, srcPort);
  rtcpBe16(frame, dstPort);
  rtcpBe16(frame, udpLength);
  rtcpBe16(frame, 0);
  frame.insert(frame.end(), payload.begin(), payload.end());
  // UDP also covers a pseudo header: the two addresses at byte 12 of the IP header, protocol 17
  // and the UDP length. The eight address bytes are an even count, so the sum can go on over the
  // segment.
  uint32_t sum = rtcpSumWords(&frame[ip + 12], 8) + 17 + udpLength;
  uint16_t udpSum = rtcpFoldChecksum(rtcpSumWords(&frame[udp], udpLength, sum));
  // In UDP over IPv4 a zero checksum means that none was computed, so a computed zero is sent as
  // 0xFFFF, its equal in one's complement.
  if (udpSum == 0) udpSum = 0xFFFF;
  frame[udp + 6] = uint8_t(udpSum >> 8);
  frame[udp + 7] = uint8_t(udpSum);
  return frame;
}

void rtcpWritePcap(const std::string& path, const std::vector<Bytes>& datagrams, uint16_t port) {
  Bytes file;
  // The classic pcap header: magic, version 2.4, time zone, accuracy, snap length and link type.
  // The reader learns the byte order from the magic, so the fields after it must be little-endian
  // too.
  rtcpLe32(file, 0xA1B2C3D4);
  rtcpLe16(file, 2);
  rtcpLe16(file, 4);
  rtcpLe32(file, 0);
  rtcpLe32(file, 0);
  rtcpLe32(file, 65535);
  rtcpLe32(file, 1);  // Ethernet
  uint32_t second = 1700000000;
  for (const Bytes& datagram : datagrams) {
    const Bytes frame = rtcpUdpFrame(datagram, static_cast<uint16_t>(port - 1), port);
    rtcpLe32(file, second++);
    rtcpLe32(file, 0);
    // Captured length and original length are the same, since no frame is cut.
    rtcpLe32(file, static_cast<uint32_t>(frame.size()));
    rtcpLe32(file, static_cast<uint32_t>(frame.size()));
    file.insert(file.end(), frame.begin(), frame.end());
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before tshark opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                              static_cast<std::streamsize>(file.size()));
}


// One line per frame; per field, its values joined by commas.
std::vector<std::vector<std::string>> rtcpTsharkFields(const std::string& pcap, uint16_t port,
                                                   const std::vector<std::string>& fields) {
  // The -d option forces the RTCP dissector on this port, and the two -o options turn on checksum
  // checking, without which the status columns would not confirm anything. Tabs separate fields
  // and commas separate repeated values within one.
  std::string command = "tshark -n -r " + pcap + " -d udp.port==" + std::to_string(port) +
                        ",rtcp -o udp.check_checksum:TRUE -o ip.check_checksum:TRUE -T fields -E separator=/t"
                        " -E occurrence=a -E aggregator=,";
  for (const std::string& field : fields) command += " -e " + field;
  command += " 2>/dev/null";
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(KZPLAT::test::commandOutput(command));
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> row;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) row.push_back(cell);
    // getline yields no cell after a trailing tab, so a row with an empty last field comes out
    // short. Padding it makes an index from the field list valid in each row.
    row.resize(fields.size());
    rows.push_back(row);
  }
  return rows;
}

TEST(RtcpPacketTest, DissectorReadsOurPackets) {
  if (KZPLAT::test::commandOutput("command -v tshark").empty()) KZPLAT_TEST_MISSING_TOOL("tshark is not installed");
  RtcpStandardSet set;
  // One packet per datagram, so frame n of the capture is element n here, and the frame numbers in
  // the checks below depend on this order.
  std::vector<Bytes> datagrams(8);
  ASSERT_GT(set.sr.serialize(datagrams[0]), 0);
  ASSERT_GT(set.rr.serialize(datagrams[1]), 0);
  ASSERT_GT(set.sdes.serialize(datagrams[2]), 0);
  ASSERT_GT(set.bye.serialize(datagrams[3]), 0);
  ASSERT_GT(set.nack.serialize(datagrams[4]), 0);
  ASSERT_GT(set.tmmbr.serialize(datagrams[5]), 0);
  ASSERT_GT(set.tmmbn.serialize(datagrams[6]), 0);
  ASSERT_GT(set.fir.write(datagrams[7]), 0);
  KZPLAT::test::TempDir dir("rtcp-pcap");
  ASSERT_TRUE(dir.ok());
  const std::string pcap = dir.file("rtcp.pcap");
  const uint16_t port = 5005;
  rtcpWritePcap(pcap, datagrams, port);

  const std::vector<std::string> fields = {
      "ip.checksum.status", "udp.checksum.status", "_ws.expert.severity", "rtcp.pt",
      "rtcp.rc", "rtcp.length", "rtcp.senderssrc", "rtcp.mediassrc",
      "rtcp.timestamp.ntp.msw", "rtcp.timestamp.ntp.lsw", "rtcp.timestamp.rtp", "rtcp.sender.packetcount",
      "rtcp.sender.octetcount", "rtcp.ssrc.identifier", "rtcp.ssrc.fraction", "rtcp.ssrc.cum_nr",
      "rtcp.ssrc.ext_high", "rtcp.ssrc.jitter", "rtcp.ssrc.lsr", "rtcp.ssrc.dlsr",
      "rtcp.sdes.type", "rtcp.sdes.text", "rtcp.rtpfb.fmt", "rtcp.rtpfb.nack_pid",
      "rtcp.rtpfb.nack_blp", "rtcp.rtpfb.tmmbr.fci.ssrc", "rtcp.rtpfb.tmmbr.fci.exp",
      "rtcp.rtpfb.tmmbr.fci.mantissa", "rtcp.rtpfb.tmmbr.fci.measuredoverhead", "rtcp.psfb.fmt",
      "rtcp.psfb.fir.fci.ssrc", "rtcp.psfb.fir.fci.csn", "rtcp.sc", "rtcp.length_check"};
  const auto rows = rtcpTsharkFields(pcap, port, fields);
  ASSERT_EQ(8u, rows.size());
  // Finds a column by name, so fields can be added or reordered in the list without touching the
  // checks. An unlisted name gives "?", which equals none of the expected values.
  auto field = [&](size_t frame, const std::string& name) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] == name) return rows[frame][i];
    }
    return std::string("?");
  };
  for (size_t frame = 0; frame < rows.size(); ++frame) {
    SCOPED_TRACE("frame " + std::to_string(frame + 1));
    EXPECT_EQ("1", field(frame, "ip.checksum.status"));
    EXPECT_EQ("1", field(frame, "udp.checksum.status"));
    EXPECT_EQ("1", field(frame, "rtcp.length_check"));  // the packet fills its datagram
    // No warnings or errors of the dissector (malformed, length mismatch).
    EXPECT_EQ(std::string::npos, field(frame, "_ws.expert.severity").find("6291456"));
    // Expert severities are numbers: 6291456 is 0x600000 for a warning and 8388608 is 0x800000 for
    // an error. The search is for a substring, because one frame can list several, joined by
    // commas.
    EXPECT_EQ(std::string::npos, field(frame, "_ws.expert.severity").find("8388608"));
  }
  // SR
  EXPECT_EQ("200", field(0, "rtcp.pt"));
  EXPECT_EQ("2", field(0, "rtcp.rc"));
  // The raw wire field: the SR has 76 bytes, which is 19 words, minus one.
  EXPECT_EQ("18", field(0, "rtcp.length"));
  EXPECT_EQ("0x01020304", field(0, "rtcp.senderssrc"));
  // tshark prints this in decimal; it is 0xE1E2E3E4 from the set. The other numbers of this frame
  // convert likewise, such as 0x00010005 to 65541.
  EXPECT_EQ("3789743076", field(0, "rtcp.timestamp.ntp.msw"));
  EXPECT_EQ("2147483648", field(0, "rtcp.timestamp.ntp.lsw"));
  EXPECT_EQ("858993459", field(0, "rtcp.timestamp.rtp"));
  EXPECT_EQ("1234", field(0, "rtcp.sender.packetcount"));
  EXPECT_EQ("567890", field(0, "rtcp.sender.octetcount"));
  EXPECT_EQ("0xaabbccdd,0x0a0b0c0d", field(0, "rtcp.ssrc.identifier"));
  EXPECT_EQ("64,3", field(0, "rtcp.ssrc.fraction"));
  EXPECT_EQ("12345,-3", field(0, "rtcp.ssrc.cum_nr"));
  EXPECT_EQ("65541,65541", field(0, "rtcp.ssrc.ext_high"));
  EXPECT_EQ("77,77", field(0, "rtcp.ssrc.jitter"));
  EXPECT_EQ("305419896,305419896", field(0, "rtcp.ssrc.lsr"));
  EXPECT_EQ("39612,39612", field(0, "rtcp.ssrc.dlsr"));
  // RR
  EXPECT_EQ("201", field(1, "rtcp.pt"));
  EXPECT_EQ("0x05060708", field(1, "rtcp.senderssrc"));
  EXPECT_EQ("0x11223344", field(1, "rtcp.ssrc.identifier"));
  EXPECT_EQ("255", field(1, "rtcp.ssrc.fraction"));
  EXPECT_EQ("-8388608", field(1, "rtcp.ssrc.cum_nr"));
  // SDES
  EXPECT_EQ("202", field(2, "rtcp.pt"));
  EXPECT_EQ("2", field(2, "rtcp.sc"));
  EXPECT_EQ("0x01020304,0x0a0b0c0d", field(2, "rtcp.ssrc.identifier"));
  // Each chunk shows two items: type 1, the CNAME, and type 0, the end mark.
  EXPECT_EQ("1,0,1,0", field(2, "rtcp.sdes.type"));
  EXPECT_EQ("alice@example,bob", field(2, "rtcp.sdes.text"));
  // BYE
  EXPECT_EQ("203", field(3, "rtcp.pt"));
  EXPECT_EQ("2", field(3, "rtcp.sc"));
  EXPECT_EQ("0x01020304,0x0a0b0c0d", field(3, "rtcp.ssrc.identifier"));
  // NACK
  EXPECT_EQ("205", field(4, "rtcp.pt"));
  EXPECT_EQ("1", field(4, "rtcp.rtpfb.fmt"));
  EXPECT_EQ("0x01020304", field(4, "rtcp.senderssrc"));
  EXPECT_EQ("0x0a0b0c0d", field(4, "rtcp.mediassrc"));
  EXPECT_EQ("100,101,117,118,133", field(4, "rtcp.rtpfb.nack_pid"));  // expanded
  EXPECT_EQ("0x0001,0x8001", field(4, "rtcp.rtpfb.nack_blp"));
  // TMMBR, TMMBN
  EXPECT_EQ("3", field(5, "rtcp.rtpfb.fmt"));
  EXPECT_EQ("0x0a0b0c0d,0x11223344", field(5, "rtcp.rtpfb.tmmbr.fci.ssrc"));
  EXPECT_EQ("10,3", field(5, "rtcp.rtpfb.tmmbr.fci.exp"));
  EXPECT_EQ("1953,131071", field(5, "rtcp.rtpfb.tmmbr.fci.mantissa"));
  EXPECT_EQ("200,255", field(5, "rtcp.rtpfb.tmmbr.fci.measuredoverhead"));
  EXPECT_EQ("4", field(6, "rtcp.rtpfb.fmt"));
  EXPECT_EQ("0x05060708", field(6, "rtcp.senderssrc"));
  // The dissector reports TMMBN entries under the TMMBR field names, so the same columns serve
  // both frames.
  EXPECT_EQ("1953", field(6, "rtcp.rtpfb.tmmbr.fci.mantissa"));
  // FIR
  EXPECT_EQ("206", field(7, "rtcp.pt"));
  EXPECT_EQ("4", field(7, "rtcp.psfb.fmt"));
  EXPECT_EQ("0x0a0b0c0d,0x11223344", field(7, "rtcp.psfb.fir.fci.ssrc"));
  EXPECT_EQ("7,255", field(7, "rtcp.psfb.fir.fci.csn"));
}

}  // namespace
