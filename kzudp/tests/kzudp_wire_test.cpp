/*
 * Checks the wire formats of a UDP transport octet by octet: the packet header, the transport
 * messages carried behind it, and the trailers that sign a datagram or name its channel. It also
 * covers the per-packet parameter area and the chain of processing stages. Most cases build a
 * sample from literal octets, run one library call on it and compare the octets left in use, so a
 * refused call can be shown to have changed nothing. The tests share no state beyond small helpers
 * and can run in any order. The signature test needs the openssl command, whose output is the
 * independent reference.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/RTCSocket.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"
#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZProcessor.h"
#include "kzudp/src/KZUDPMessage.h"
#include "kzudp/src/KZUDPPacket.h"

namespace kzudp_wire_test {

using Bytes = std::vector<uint8_t>;
using KZPLAT::Sample;

// The 64 octets beyond the payload leave space behind it, where the trailer tests append. The
// headroom in front is what a header is prepended into, so a test that wants this to fail passes a
// smaller one. Empty input skips the write, since data() of an empty vector may be null.
std::shared_ptr<Sample> wireSample(const Bytes& bytes, uint32_t headroom = 100) {
  auto sample = std::make_shared<Sample>(static_cast<uint32_t>(bytes.size()) + 64, KZUDP::kKZUDPParamSize, headroom);
  if (!bytes.empty()) sample->writeData(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return sample;
}

// Returns a copy, so a result taken before a strip or append can still be compared afterwards.
Bytes usedBytes(const std::shared_ptr<Sample>& sample) {
  return Bytes(sample->getData(), sample->getData() + sample->getUsedSize());
}

// --- KZUDP header.

TEST(KZUDPHeader, LengthHonoursTheExtensionAndRefusesShortBytes) {
  struct Case {
    Bytes bytes;
    // Octets up to the payload, or -1 when the header is refused.
    int length;
  };
  // Bit 0x20 of octet 4 announces an extension: one length octet at offset 8, then that many
  // octets. With length 3 the header is 8 + 1 + 3 = 12, and with length 0 it is still 9 because
  // the length octet itself counts.
  const Case cases[] = {
      {{0, 0, 0, 1, 0x00, 0, 0, 0}, 8},
      {{0, 0, 0, 1, 0x1F, 0, 0, 0, 0xAA}, 8},  // flags 0-4 do not change it
      {{0, 0, 0, 1, 0x20, 0, 0, 0, 3, 1, 2, 3}, 12},
      {{0, 0, 0, 1, 0x20, 0, 0, 0, 0}, 9},
      {{0, 0, 0, 1, 0x20, 0, 0, 0, 3, 1, 2}, -1},  // extension runs past the end
      {{0, 0, 0, 1, 0x20, 0, 0, 0}, -1},           // length byte missing
      {{0, 0, 0, 1, 0x00, 0, 0}, -1},
      {{}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(KZUDP::kzudpHeaderLength(c.bytes.empty() ? nullptr : c.bytes.data(), uint32_t(c.bytes.size())),
              c.length);
    auto sample = wireSample(c.bytes);
    EXPECT_EQ(KZUDP::kzudpGetHeaderLength(sample), c.length);
    // A header with nothing behind it still has a payload pointer, just past its last octet; null
    // is kept for a refused header.
    EXPECT_EQ(KZUDP::kzudpGetPayload(sample), c.length < 0 ? nullptr : sample->getData() + c.length);
  }
  // Every truncation of a header with an extension is refused.
  const Bytes full = {0, 0, 0x12, 0x34, 0x20, 0, 0, 0, 3, 1, 2, 3};
  // Cuts 0-7 break the fixed part, cut 8 lacks the length octet, and cuts 9-11 hold fewer than the
  // three announced octets.
  for (size_t cut = 0; cut < full.size(); ++cut) {
    EXPECT_EQ(KZUDP::kzudpHeaderLength(full.data(), uint32_t(cut)), -1) << cut;
  }
}

TEST(KZUDPHeader, InitPrependsAZeroHeaderAndFieldsKeepTheirNeighbours) {
  const Bytes payload = {0xDE, 0xAD, 0xBE, 0xEF};
  auto sample = wireSample(payload);
  ASSERT_TRUE(KZUDP::kzudpInitHeader(sample, 0));
  EXPECT_EQ(usedBytes(sample), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(KZUDP::kzudpGetPayload(sample), sample->getData() + 8);

  KZUDP::kzudpSetSeq(sample, 0xBEEF);
  KZUDP::kzudpSetSendTime(sample, 0x12345678ull);
  KZUDP::kzudpSetFec(sample, true);
  KZUDP::kzudpSetMsg(sample, true);
  // Set and then cleared, to show that clearing one flag leaves the two set before it alone.
  KZUDP::kzudpSetProbeCopy(sample, true);
  KZUDP::kzudpSetProbeCopy(sample, false);
  // The 0x12 in octet 4 is the flags octet, the FEC and message bits together, and not the top
  // octet of the time passed in. Only the low 24 bits of 0x12345678 are stored, in octets 5-7, so
  // the time reads back as 0x345678.
  EXPECT_EQ(usedBytes(sample), (Bytes{0, 0, 0xBE, 0xEF, 0x12, 0x34, 0x56, 0x78, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(KZUDP::kzudpGetSeq(sample), 0xBEEF);
  EXPECT_EQ(KZUDP::kzudpGetSendTime(sample), 0x345678u);
  EXPECT_TRUE(KZUDP::kzudpIsFec(sample) && KZUDP::kzudpIsMsg(sample));
  EXPECT_FALSE(KZUDP::kzudpIsRetrans(sample) || KZUDP::kzudpIsProbe(sample) || KZUDP::kzudpIsProbeCopy(sample));

  // The send time wraps every 2^24 ms.
  KZUDP::kzudpSetSendTime(sample, (1ull << 24) + 5);
  EXPECT_EQ(KZUDP::kzudpGetSendTime(sample), 5u);
  KZUDP::kzudpSetSendTime(sample, (1ull << 24) - 1);
  EXPECT_EQ(KZUDP::kzudpGetSendTime(sample), 0xFFFFFFu);
  // The time is now all ones, yet the flags are still 0x12: the time setter stays inside its three
  // octets.
  EXPECT_EQ(KZUDP::kzudpGetFlags(sample), 0x12);

  auto extended = wireSample(payload);
  ASSERT_TRUE(KZUDP::kzudpInitHeader(extended, 3));
  EXPECT_EQ(KZUDP::kzudpGetHeaderLength(extended), 12);
  // Asking for an extension of 3 sets bit 0x20 and writes the length octet; the three extension
  // octets start as zero.
  EXPECT_EQ(usedBytes(extended), (Bytes{0, 0, 0, 0, 0x20, 0, 0, 0, 3, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF}));

  // One octet less headroom than the 8-octet header needs. The refusal must leave the sample as it
  // was.
  auto noRoom = wireSample(payload, 7);
  EXPECT_FALSE(KZUDP::kzudpInitHeader(noRoom, 0));
  EXPECT_EQ(usedBytes(noRoom), payload);
}

// --- Transport messages.

TEST(KZUDPMessageHeader, ReadsWritesAndRefusesShortOrOverlongHeaders) {
  KZUDP::KZUDPMsgHeader header;
  // The id is big-endian in octets 0-1 and the index is octet 2. Octet 3 packs the rest: 0x1A is
  // type 1 from bit 4 up, 0x08 for needAck and 0x02 for last.
  const Bytes plain = {0x01, 0x02, 0x07, 0x1A};
  ASSERT_EQ(KZUDP::readMsgHeader(plain.data(), 4, &header), 4);
  EXPECT_EQ(header.msgId, 0x0102);
  EXPECT_EQ(header.index, 7);
  EXPECT_EQ(header.type, 1);
  EXPECT_TRUE(header.needAck);
  EXPECT_FALSE(header.isAck);
  EXPECT_TRUE(header.last);
  EXPECT_EQ(KZUDP::msgHeaderLength(header), 4);
  uint8_t out[4] = {};
  EXPECT_EQ(KZUDP::writeMsgHeader(header, out, 4), 4);
  EXPECT_EQ(Bytes(out, out + 4), plain);
  EXPECT_EQ(KZUDP::writeMsgHeader(header, out, 3), -1);

  // A header built for sending: type 0, id 0, index 0, last.
  EXPECT_EQ(KZUDP::writeMsgHeader(KZUDP::KZUDPMsgHeader(), out, 4), 4);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0, 0, 0, 0x02}));

  // The extension count includes its own byte: the header is 4 + that count.
  const Bytes extended = {0, 9, 0, 0x23, 3, 0xEE, 0xEE, 0x55};
  // 0x23 is type 2, last, and bit 0x01 for an extension. The count of 3 gives 4 + 3 = 7, so the
  // final 0x55 is body and not part of the returned length.
  ASSERT_EQ(KZUDP::readMsgHeader(extended.data(), int32_t(extended.size()), &header), 7);
  EXPECT_EQ(header.type, 2);
  EXPECT_EQ(KZUDP::msgHeaderLength(header), 7);
  for (int cut = 0; cut < 7; ++cut) {
    EXPECT_EQ(KZUDP::readMsgHeader(extended.data(), cut, &header), -1) << cut;
  }
  // A count that includes its own octet is at least 1, so 0 is malformed even though enough octets
  // follow.
  const Bytes zeroCount = {0, 9, 0, 0x23, 0, 0};
  EXPECT_EQ(KZUDP::readMsgHeader(zeroCount.data(), int32_t(zeroCount.size()), &header), -1);
  for (int cut = 0; cut < 4; ++cut) EXPECT_EQ(KZUDP::readMsgHeader(plain.data(), cut, &header), -1) << cut;
}

TEST(KZUDPMessageBody, KnownEncodingsRoundTripAndEveryTruncationIsRefused) {
  KZUDP::KZRetransReqMessage retrans;
  retrans.seqList = {0x0102, 0xFFFE};
  KZUDP::KZProbeReqMessage probe;
  probe.seq = 0x1234;
  probe.bitrate = 0x0800;
  probe.duration = 300;
  probe.flag = true;
  probe.subtype = 2;
  KZUDP::KZTMMBRMessage tmmbr;
  tmmbr.bitrate = 0x000F4240;
  tmmbr.contLost = 3;
  struct Case {
    const KZUDP::KZUDPMessage* message;
    Bytes encoding;
    // Makes a fresh message for each read, so fields left from an earlier read cannot hide one
    // that the reader failed to set.
    std::unique_ptr<KZUDP::KZUDPMessage> (*make)();
  };
  // Octet 0 is zero when no body extension follows; the fields come after it, big-endian. In the
  // probe request 300 is 0x012C, and the last octet 0x05 is the flag in bit 0 plus subtype 2
  // shifted left by one.
  const Case cases[] = {
      {&retrans, {0x00, 0x01, 0x02, 0xFF, 0xFE},
       [] { return std::unique_ptr<KZUDP::KZUDPMessage>(new KZUDP::KZRetransReqMessage); }},
      {&probe, {0x00, 0x12, 0x34, 0x08, 0x00, 0x01, 0x2C, 0x05},
       [] { return std::unique_ptr<KZUDP::KZUDPMessage>(new KZUDP::KZProbeReqMessage); }},
      {&tmmbr, {0x00, 0x00, 0x0F, 0x42, 0x40, 0x00, 0x03},
       [] { return std::unique_ptr<KZUDP::KZUDPMessage>(new KZUDP::KZTMMBRMessage); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message->type);
    EXPECT_TRUE(c.message->overwrite);
    EXPECT_FALSE(c.message->reliable);
    ASSERT_EQ(c.message->size(), int(c.encoding.size()));
    // The fill value makes an octet the writer skipped show up in the comparison.
    Bytes out(c.encoding.size(), 0xCC);
    ASSERT_EQ(c.message->write(out.data(), int32_t(out.size())), int(out.size()));
    EXPECT_EQ(out, c.encoding);
    EXPECT_EQ(c.message->write(out.data(), int32_t(out.size()) - 1), -1);

    auto read = c.make();
    ASSERT_EQ(read->read(c.encoding.data(), int32_t(c.encoding.size())), int(c.encoding.size()));
    // Writing the message back and comparing octets checks all the fields that travel, without
    // naming them per type.
    Bytes again(c.encoding.size());
    read->write(again.data(), int32_t(again.size()));
    EXPECT_EQ(again, c.encoding);

    // A body extension is skipped; one announced past the end is refused.
    Bytes withExtension = {0x01, 2, 0xAA, 0xBB};
    // The encoding's own first octet is left out because 0x01 replaces it. Unlike in the message
    // header, the count here leaves out its own octet: 2 stands for 0xAA and 0xBB.
    withExtension.insert(withExtension.end(), c.encoding.begin() + 1, c.encoding.end());
    auto extended = c.make();
    EXPECT_EQ(extended->read(withExtension.data(), int32_t(withExtension.size())), int(withExtension.size()));
    EXPECT_EQ(extended->extLength, 2);
    // The rewritten form has no extension, so an extension that was read is not carried on.
    Bytes canonical(c.encoding.size());
    extended->write(canonical.data(), int32_t(canonical.size()));
    EXPECT_EQ(canonical, c.encoding);
    const Bytes overlong = {0x01, 9, 0, 0, 0, 0, 0, 0, 0, 0};
    // The reader is told of 2 octets although the array holds more, so it must judge the announced
    // 9 against the length it was given.
    EXPECT_EQ(c.make()->read(overlong.data(), 2), -1);

    // Only a request list cut after a whole number still reads (that many).
    for (size_t cut = 0; cut < c.encoding.size(); ++cut) {
      // One leading octet plus two per number makes the good cuts odd. Cut 3 holds one number and
      // reads; cut 1 holds none and is refused.
      const bool wholeNumbers = c.message->type == KZUDP::kKZUDPMsgRetransReq && cut >= 3 && cut % 2 == 1;
      const int expected = wholeNumbers ? int(cut) : -1;
      EXPECT_EQ(c.make()->read(c.encoding.data(), int32_t(cut)), expected) << "cut " << cut;
    }
    for (size_t cut = 0; cut < withExtension.size(); ++cut) {
      // The prefix is now four octets, so good cuts are even and the first is 6.
      const bool wholeNumbers = c.message->type == KZUDP::kKZUDPMsgRetransReq && cut >= 6 && cut % 2 == 0;
      EXPECT_EQ(c.make()->read(withExtension.data(), int32_t(cut)), wholeNumbers ? int(cut) : -1) << "cut " << cut;
    }
  }
}

// --- Trailers.

// The first four digest bytes as openssl prints them.
std::string opensslTag(const char* digest, const Bytes& bytes) {
  KZPLAT::test::TempDir dir("kzudp-auth");
  const std::string path = dir.file("input.bin");
  // The stream is a temporary: it is destroyed at the end of this statement, which flushes and
  // closes the file before openssl reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  const std::string out = KZPLAT::test::commandOutput(std::string("openssl dgst -") + digest + " -r " + path);
  // With -r the hex digest comes first on the line, so eight characters are four octets. If the
  // command printed nothing the result is empty, and the caller's length check stops the test
  // there.
  return out.substr(0, 8);
}

std::string hex32(uint32_t value) {
  char text[9];
  // Padding to eight lower-case digits matches openssl's text when the tag starts with zeros.
  snprintf(text, sizeof text, "%08x", value);
  return text;
}

TEST(KZUDPTrailers, AuthenticationTagEqualsOpensslOverPacketAndKey) {
  const std::string key = "call-key-\x01\x02";
  Bytes packet = {0, 0, 0x00, 0x2A, 0x10, 0x01, 0x02, 0x03, 'p', 'a', 'y', 'l', 'o', 'a', 'd'};
  // The key is appended to the packet before hashing and is not itself sent; both ends must
  // already hold it.
  Bytes packetAndKey = packet;
  packetAndKey.insert(packetAndKey.end(), key.begin(), key.end());
  struct Mode {
    uint32_t mode;
    const char* digest;
  };
  for (const Mode& m : {Mode{KZUDP::KZUDPAuthenticator::kModeSha1, "sha1"}, Mode{KZUDP::KZUDPAuthenticator::kModeSm3, "sm3"}}) {
    SCOPED_TRACE(m.digest);
    KZUDP::KZUDPAuthenticator auth(m.mode, key);
    const std::string expected = opensslTag(m.digest, packetAndKey);
    ASSERT_EQ(expected.size(), 8u);
    EXPECT_EQ(hex32(auth.tag(packet.data(), uint32_t(packet.size()))), expected);

    auto sample = wireSample(packet);
    ASSERT_TRUE(auth.append(sample));
    const Bytes sent = usedBytes(sample);
    ASSERT_EQ(sent.size(), packet.size() + 4);
    char trailer[9];
    // The packet is 15 octets, so the trailer sits at 15-18, in the same order as the digest.
    snprintf(trailer, sizeof trailer, "%02x%02x%02x%02x", sent[15], sent[16], sent[17], sent[18]);
    EXPECT_EQ(trailer, expected);

    EXPECT_TRUE(auth.checkAndStrip(sample));
    EXPECT_EQ(usedBytes(sample), packet);

    // One bit changed anywhere, or another key, fails and leaves the bytes.
    Bytes tampered = sent;
    tampered[6] ^= 0x01;
    auto bad = wireSample(tampered);
    EXPECT_FALSE(auth.checkAndStrip(bad));
    // The trailer is still there too: a failed check strips nothing.
    EXPECT_EQ(usedBytes(bad), tampered);
    KZUDP::KZUDPAuthenticator otherKey(m.mode, "other");
    EXPECT_FALSE(otherKey.checkAndStrip(wireSample(sent)));
    // Three octets cannot hold the four-octet trailer.
    EXPECT_FALSE(auth.checkAndStrip(wireSample({1, 2, 3})));
  }

  // Any other mode signs nothing, and only an all-zero trailer passes.
  KZUDP::KZUDPAuthenticator none(3, key);
  EXPECT_FALSE(none.append(wireSample(packet)));
  Bytes zeroTrailer = packet;
  zeroTrailer.insert(zeroTrailer.end(), 4, 0);
  auto zero = wireSample(zeroTrailer);
  EXPECT_TRUE(none.checkAndStrip(zero));
  EXPECT_EQ(usedBytes(zero), packet);
  zeroTrailer.back() = 1;
  EXPECT_FALSE(none.checkAndStrip(wireSample(zeroTrailer)));
}

// Signing and checking a datagram sets up one digest per tag: SHA-1 keeps
// its state and allocates nothing, SM3 (through OpenSSL's provider
// interface) allocates its state once per tag.
TEST(KZUDPTrailers, TagsSetUpOneDigestEach) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  struct Mode {
    uint32_t mode;
    uint64_t perDatagram;  // append and check
  };
  for (const Mode& m : {Mode{KZUDP::KZUDPAuthenticator::kModeSha1, 0}, Mode{KZUDP::KZUDPAuthenticator::kModeSm3, 2}}) {
    SCOPED_TRACE(m.mode);
    KZUDP::KZUDPAuthenticator sender(m.mode, "call-key");
    KZUDP::KZUDPAuthenticator receiver(m.mode, "call-key");
    auto sample = wireSample(Bytes(1200, 0x5A));
    // The check strips what the append added, so the sample returns to its starting size and can
    // be reused without growing. The lambda returns nothing, as ASSERT_TRUE requires.
    auto once = [&] { ASSERT_TRUE(sender.append(sample) && receiver.checkAndStrip(sample)); };
    // One uncounted round first, so that one-time setup does not enter the count.
    once();
    constexpr int kDatagrams = 50;
    EXPECT_EQ(KZPLAT::test::allocationsOnThisThreadDuring([&] {
                for (int i = 0; i < kDatagrams; ++i) once();
              }),
              m.perDatagram * kDatagrams);
  }
}

TEST(KZUDPTrailers, ChannelTrailerIsThePlatformSocketsAndChecksSeq) {
  const Bytes datagram = {0, 0, 0x12, 0x34, 0, 0, 0, 9, 'x', 'y', 0xA1, 0xA2, 0xA3, 0xA4};
  auto sample = wireSample(datagram);
  ASSERT_TRUE(KZUDP::kzudpAppendChannelTrailer(sample, 0x0102));
  uint8_t platform[4];
  // The platform socket's own writer is the reference here, so the two implementations must agree
  // on the trailer.
  KZPLAT::RTCSocket::writeMultiplexTrailer(datagram.data(), uint32_t(datagram.size()), 0x0102, platform);
  Bytes expected = datagram;
  expected.insert(expected.end(), platform, platform + 4);
  EXPECT_EQ(usedBytes(sample), expected);
  // The channel id closes the trailer, high octet first.
  EXPECT_EQ(expected[expected.size() - 2], 0x01);
  EXPECT_EQ(expected.back(), 0x02);

  uint16_t channel = 0;
  EXPECT_TRUE(KZUDP::kzudpCheckChannelTrailer(expected.data(), uint32_t(expected.size()), &channel));
  EXPECT_EQ(channel, 0x0102);

  // The same trailer behind a datagram of another seq is refused.
  Bytes otherSeq = expected;
  // Octet 3 is the low half of the seq, so 0x1234 becomes 0x1235 while the trailer stays the same.
  otherSeq[3] ^= 0x01;
  auto other = wireSample(otherSeq);
  EXPECT_FALSE(KZUDP::kzudpStripChannelTrailer(other, &channel));
  EXPECT_EQ(usedBytes(other), otherSeq);

  // Cleared so that the value from the earlier check cannot satisfy the comparison below.
  channel = 0;
  ASSERT_TRUE(KZUDP::kzudpStripChannelTrailer(sample, &channel));
  EXPECT_EQ(channel, 0x0102);
  EXPECT_EQ(usedBytes(sample), datagram);

  // Too short to hold bytes 2-3 beside the trailer.
  const Bytes tiny = {0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(KZUDP::kzudpCheckChannelTrailer(tiny.data(), uint32_t(tiny.size()), &channel));
  EXPECT_FALSE(KZUDP::kzudpAppendChannelTrailer(wireSample({1, 2, 3}), 1));
}

// --- Packet parameter and stage base.

TEST(KZUDPBufferParam, FreshAndResetReadZeroAndFitTheStageParameterArea) {
  static_assert(KZUDP::kKZUDPParamSize >= 64 && KZUDP::kKZUDPParamSize >= sizeof(KZUDP::KZBufferParam),
                "the stage parameter area holds the parameter");
  auto sample = std::make_shared<Sample>(16, KZUDP::kKZUDPParamSize, 0);
  // A recycled area full of old bytes must not show through.
  memset(sample->getData() - KZUDP::kKZUDPParamSize, 0xA5, KZUDP::kKZUDPParamSize);
  KZUDP::KZBufferParam* param = sample->emplaceParam<KZUDP::KZBufferParam>();
  ASSERT_NE(param, nullptr);
  auto expectZero = [](const KZUDP::KZBufferParam& p) {
    EXPECT_EQ(p.seq, 0);
    EXPECT_FALSE(p.isRetrans || p.isFec || p.isProbe || p.isProbeCopy || p.isMsg || p.framed);
    EXPECT_EQ(p.time, 0u);
    EXPECT_EQ(p.channelId, 0);
    EXPECT_EQ(p.priority, 0);
    EXPECT_EQ(p.socketId, 0u);
    EXPECT_STREQ(p.getIp(), "");
    EXPECT_EQ(p.port, 0);
  };
  expectZero(*param);

  param->seq = 7;
  // Each field gets a non-zero value, so one that reset() forgot would show.
  param->isRetrans = param->isFec = param->isProbe = param->isProbeCopy = param->isMsg = param->framed = true;
  param->time = 9;
  param->channelId = param->priority = param->port = 3;
  param->socketId = 4;
  param->setIp("2001:db8::1");
  EXPECT_STREQ(param->getIp(), "2001:db8::1");
  param->reset();
  expectZero(*param);
  // A text longer than the field is cut to leave room for the terminator.
  param->setIp(std::string(80, '9').c_str());
  EXPECT_EQ(strlen(param->getIp()), KZUDP::KZBufferParam::kIpTextSize - 1);
}

// Logs "stage<-sender" before passing the packet on, so the log shows the order in which stages
// are entered. The log belongs to the test and must outlive the stages.
struct RecordingStage : KZUDP::KZProcessor {
  RecordingStage(const char* name, std::vector<std::string>* calls)
      : KZProcessor(KZUDP::KZProcessorParameter(name, 5), nullptr, nullptr), calls(calls) {}
  void handleData(KZProcessor* from, const std::shared_ptr<Sample>& packet) override {
    calls->push_back(getName() + "<-" + (from ? from->getName() : "none"));
    deliver(packet);
  }
  std::vector<std::string>* calls;
};

TEST(KZUDPProcessor, DeliverReachesEachDownstreamOnceInInsertionOrder) {
  std::vector<std::string> calls;
  RecordingStage head("head", &calls), a("a", &calls), b("b", &calls), tail("tail", &calls);
  head.addDownstream(&a);
  head.addDownstream(&b);
  // A repeated stage and a null one are both ignored, which is why two downstream stages remain.
  head.addDownstream(&a);
  head.addDownstream(nullptr);
  a.addDownstream(&tail);
  EXPECT_EQ(head.getDownstream().size(), 2u);
  EXPECT_EQ(head.getSocketId(), 5u);

  head.handleData(nullptr, wireSample({1}));
  // Delivery is a nested call: a passes the packet to tail before head moves on to b, so tail
  // comes before b.
  EXPECT_EQ(calls, (std::vector<std::string>{"head<-none", "a<-head", "tail<-a", "b<-head"}));
}

}  // namespace kzudp_wire_test
