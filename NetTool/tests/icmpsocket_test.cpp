#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "NetTool/src/IcmpSocket.h"

namespace {

using NNT::IcmpParse;
using NNT::IcmpReplyFields;
using NNT::IcmpSocket;

constexpr uint32_t kId = 0xA1B2C3D4u;
constexpr uint64_t kSendTime = 0x0102030405060708ull;

// An echo reply as a peer sends it back: our request with type 0.
std::vector<uint8_t> echoReply(int32_t sequence, uint32_t identifier, int32_t dataSize = 0, uint8_t type = 0) {
  std::vector<uint8_t> message = IcmpSocket::buildEchoRequest(sequence, kSendTime, 7, identifier, dataSize);
  message[0] = type;
  return message;
}

// The message behind an IPv4 header of `words` 32-bit words (options 0x01).
std::vector<uint8_t> withIpHeader(const std::vector<uint8_t>& icmp, int words = 5, uint8_t protocol = 1,
                                  const uint8_t (&source)[4] = {127, 0, 0, 2}) {
  // Sized once: a header grown by the message made g++ -O3 see a copy past
  // the header's buffer.
  const size_t header = static_cast<size_t>(words) * 4;
  std::vector<uint8_t> datagram(header + icmp.size(), 0x01);
  datagram[0] = static_cast<uint8_t>(0x40 | (words & 0x0F));
  datagram[8] = 61;
  datagram[9] = protocol;
  std::memcpy(&datagram[12], source, 4);
  std::copy(icmp.begin(), icmp.end(), datagram.begin() + static_cast<std::ptrdiff_t>(header));
  return datagram;
}

// Parses the first `length` bytes from a heap block of exactly that size, so
// AddressSanitizer reports any read past what the parser was given.
IcmpParse parseExact(const std::vector<uint8_t>& bytes, size_t length, const NNT::IcmpDatagramInfo* info,
                     IcmpReplyFields* fields) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[length == 0 ? 1 : length]);
  if (length > 0) std::memcpy(exact.get(), bytes.data(), length);
  return IcmpSocket::parseReply(exact.get(), length, info, kId, fields);
}

}  // namespace

TEST(IcmpChecksum, Rfc1071ExamplesInMemoryOrder) {
  const struct {
    std::vector<uint8_t> data;
    uint8_t first;
    uint8_t second;
  } cases[] = {
      {{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x22, 0x0D},
      {{0x01, 0x02, 0x03}, 0xFB, 0xFD},  // odd last byte is the high byte of a word
      {{}, 0xFF, 0xFF},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 0x00, 0x00},
  };
  for (const auto& c : cases) {
    const uint16_t sum = IcmpSocket::checksum(c.data.data(), c.data.size());
    uint8_t bytes[2];
    std::memcpy(bytes, &sum, sizeof(sum));
    EXPECT_EQ(bytes[0], c.first) << c.data.size();
    EXPECT_EQ(bytes[1], c.second) << c.data.size();
  }
}

TEST(IcmpEchoRequest, LayoutLengthAndChecksum) {
  const struct {
    int32_t dataSize;
    size_t length;
  } cases[] = {{0, 43}, {-5, 43}, {16, 43}, {17, 44}, {100, 127}, {4999, 5026}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> m = IcmpSocket::buildEchoRequest(65537, kSendTime, 0x11223344, kId, c.dataSize);
    ASSERT_EQ(m.size(), c.length) << c.dataSize;
    EXPECT_EQ(m[0], 8);
    EXPECT_EQ(m[1], 0);
    EXPECT_EQ(m[4], 0);
    EXPECT_EQ(m[5], 0);
    // Sequence: low 16 bits, little-endian.
    EXPECT_EQ(m[6], 1);
    EXPECT_EQ(m[7], 0);
    const std::vector<uint8_t> fields(m.begin() + 8, m.begin() + 24);
    const std::vector<uint8_t> expected{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                        0x44, 0x33, 0x22, 0x11, 0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(fields, expected);
    for (size_t i = 24; i < m.size(); ++i) ASSERT_EQ(m[i], 0) << i;
    // A correct checksum makes the whole message sum to zero.
    EXPECT_EQ(IcmpSocket::checksum(m.data(), m.size()), 0);
  }
}

// Every length a truncated reply can have, in both forms: nothing is read
// past the datagram, and only a datagram that holds all fields is a reply.
TEST(IcmpReplyParse, EveryLengthUpToTheFieldsInBothForms) {
  const std::vector<uint8_t> raw = withIpHeader(echoReply(5, kId));
  const std::vector<uint8_t> bare = echoReply(5, kId);
  NNT::IcmpDatagramInfo info;
  info.source[0] = 127;
  info.source[3] = 2;
  info.ttl = 64;
  for (size_t length = 0; length <= 44; ++length) {
    IcmpReplyFields fields;
    IcmpParse expected = IcmpParse::kReply;
    if (length <= 3) {
      expected = IcmpParse::kTooShort;
    } else if (length < 20) {
      expected = IcmpParse::kBadIpHeader;
    } else if (length < 44) {
      expected = IcmpParse::kBadIcmpLength;
    }
    EXPECT_EQ(parseExact(raw, length, nullptr, &fields), expected) << "raw " << length;

    if (length > bare.size()) continue;
    expected = length <= 3 ? IcmpParse::kTooShort : length < 24 ? IcmpParse::kBadIcmpLength : IcmpParse::kReply;
    EXPECT_EQ(parseExact(bare, length, &info, &fields), expected) << "datagram " << length;
    if (expected == IcmpParse::kReply) {
      EXPECT_EQ(fields.source, "127.0.0.2");
      EXPECT_EQ(fields.ttl, 64);
      EXPECT_EQ(fields.sequence, 5);
      EXPECT_EQ(fields.icmpOffset, 0u);
    }
  }
}

// The ICMP message starts where the header length field says, options or not.
TEST(IcmpReplyParse, HeaderLengthFieldPlacesTheMessage) {
  const std::vector<uint8_t> reply = echoReply(300, kId, 0);
  const struct {
    int words;
    size_t cut;  // bytes removed from the end
    IcmpParse expected;
  } cases[] = {
      {5, 0, IcmpParse::kReply},
      {6, 0, IcmpParse::kReply},
      {15, 0, IcmpParse::kReply},
      {15, 43 - 24, IcmpParse::kReply},          // exactly the fields behind 60 header bytes
      {15, 43 - 23, IcmpParse::kBadIcmpLength},  // one byte short of them
      {15, 43, IcmpParse::kBadIcmpLength},       // header alone
      {4, 0, IcmpParse::kBadIpHeader},           // below the shortest header
      {0, 0, IcmpParse::kBadIpHeader},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> datagram = withIpHeader(reply, c.words < 5 ? 5 : c.words);
    datagram[0] = static_cast<uint8_t>(0x40 | c.words);
    datagram.resize(datagram.size() - c.cut);
    IcmpReplyFields fields;
    ASSERT_EQ(parseExact(datagram, datagram.size(), nullptr, &fields), c.expected) << c.words << "/" << c.cut;
    if (c.expected != IcmpParse::kReply) continue;
    EXPECT_EQ(fields.icmpOffset, static_cast<size_t>(c.words) * 4);
    EXPECT_EQ(fields.source, "127.0.0.2");
    EXPECT_EQ(fields.ttl, 61);
    EXPECT_EQ(fields.sequence, 300);
    EXPECT_EQ(fields.sendTimeUs, kSendTime);
    EXPECT_EQ(fields.echoed, 7);
    EXPECT_EQ(fields.identifier, kId);
  }

  // A header length beyond the datagram is refused, not followed.
  std::vector<uint8_t> shortOfHeader = withIpHeader(reply, 5);
  shortOfHeader.resize(40);
  shortOfHeader[0] = 0x4F;
  IcmpReplyFields fields;
  EXPECT_EQ(parseExact(shortOfHeader, shortOfHeader.size(), nullptr, &fields), IcmpParse::kBadIpHeader);
}

TEST(IcmpReplyParse, ForeignMessagesAreSkipped) {
  const uint8_t local[4] = {127, 0, 0, 1};
  const struct {
    const char* name;
    std::vector<uint8_t> datagram;
    IcmpParse expected;
  } cases[] = {
      {"ours", withIpHeader(echoReply(1, kId)), IcmpParse::kReply},
      {"echo request", withIpHeader(echoReply(1, kId, 0, 8)), IcmpParse::kNotEchoReply},
      {"unreachable", withIpHeader(echoReply(1, kId, 0, 3)), IcmpParse::kNotEchoReply},
      {"not icmp", withIpHeader(echoReply(1, kId), 5, 17), IcmpParse::kNotIcmp},
      {"local source", withIpHeader(echoReply(1, kId), 5, 1, local), IcmpParse::kLocalSource},
      {"other socket", withIpHeader(echoReply(1, kId ^ 1)), IcmpParse::kWrongIdentifier},
  };
  for (const auto& c : cases) {
    IcmpReplyFields fields;
    EXPECT_EQ(parseExact(c.datagram, c.datagram.size(), nullptr, &fields), c.expected) << c.name;
  }
  IcmpReplyFields fields;
  const std::vector<uint8_t> other = withIpHeader(echoReply(1, kId ^ 1));
  parseExact(other, other.size(), nullptr, &fields);
  EXPECT_EQ(fields.identifier, kId ^ 1);

  // The datagram form has no protocol field; its source is the sender's.
  NNT::IcmpDatagramInfo info;
  std::memcpy(info.source, local, 4);
  const std::vector<uint8_t> bare = echoReply(1, kId);
  EXPECT_EQ(parseExact(bare, bare.size(), &info, &fields), IcmpParse::kLocalSource);
}
