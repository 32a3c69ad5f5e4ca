/*
 * Checks that IPv4 and IPv6 addresses survive the trip from text to bytes and back, and that
 * closing a socket reports its outcome. Parsing gives 1 on success and -1 on failure, while
 * formatting gives back the caller's buffer or null. The failure cases cover malformed text,
 * unknown families, null pointers and a buffer one byte too short.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>

#include <string>

#include "kzplat/src/SocketUtil.h"

TEST(SocketUtil, AddressRoundTrips) {
  const struct {
    int family;
    const char* text;
    size_t bytes;
  } cases[] = {
      {AF_INET, "192.168.1.20", 4},
      {AF_INET, "0.0.0.0", 4},
      {AF_INET, "255.255.255.255", 4},
      {AF_INET6, "2001:db8::1", 16},
      {AF_INET6, "::1", 16},
      {AF_INET6, "fe80::1:2:3:4", 16},
      {23, "2001:db8:0:1:2:3:4:5", 16},  // the stored IPv6 family value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t address[16] = {};
    ASSERT_EQ(KZPLAT::stringToAddress(c.family, c.text, address), 1);
    char text[64];
    // Two pointers are compared here, so the call must return the very buffer it was given; the
    // text itself is checked on the next line.
    ASSERT_EQ(KZPLAT::addressToString(c.family, address, text, sizeof(text)), text);
    EXPECT_EQ(std::string(text), c.text);
  }
  uint8_t v4[4];
  ASSERT_EQ(KZPLAT::stringToAddress(AF_INET, "10.1.2.3", v4), 1);
  EXPECT_EQ(v4[0], 10);  // network order
  EXPECT_EQ(v4[3], 3);
}

TEST(SocketUtil, AddressFailures) {
  uint8_t address[16] = {};
  for (const char* bad : {"", "1.2.3", "1.2.3.256", "::1", "host.example", "1.2.3.4 "}) {
    EXPECT_EQ(KZPLAT::stringToAddress(AF_INET, bad, address), -1) << bad;
  }
  for (const char* bad : {"", "1.2.3.4", "1::2::3", "gggg::1"}) {
    EXPECT_EQ(KZPLAT::stringToAddress(AF_INET6, bad, address), -1) << bad;
  }
  EXPECT_EQ(KZPLAT::stringToAddress(99, "1.2.3.4", address), -1);
  EXPECT_EQ(KZPLAT::stringToAddress(AF_INET, nullptr, address), -1);

  // "255.255.255.255" needs 16 bytes with its terminator.
  ASSERT_EQ(KZPLAT::stringToAddress(AF_INET, "255.255.255.255", address), 1);
  char text[16];
  EXPECT_EQ(KZPLAT::addressToString(AF_INET, address, text, 15), nullptr);
  EXPECT_EQ(KZPLAT::addressToString(AF_INET, address, text, 16), text);
  EXPECT_EQ(KZPLAT::addressToString(99, address, text, sizeof(text)), nullptr);
  EXPECT_EQ(KZPLAT::addressToString(AF_INET, address, nullptr, 16), nullptr);
}

TEST(SocketUtil, CloseSocketReportsFailure) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(KZPLAT::closeSocket(fd));
  EXPECT_FALSE(KZPLAT::closeSocket(-1));
  // Read straight after the failed close, since a later call could replace the error.
  EXPECT_EQ(KZPLAT::getLastSocketError(), EBADF);
}
