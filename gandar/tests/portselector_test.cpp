// Local media ports on the loopback address.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "gandar/source/CapsSet.h"
#include "gandar/source/PortSelector.h"
#include "gandar/tests/FakeCalls.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"

namespace {

using namespace Gandar;

const std::string loopback = "127.0.0.1";

TEST(PortSelectorTest, PairsFollowEachOtherAndGoBack) {
  const uint16_t first = PortSelector::allocateUdpPair(loopback, 20000, 29999);
  ASSERT_NE(first, 0);
  const uint16_t second = PortSelector::allocateUdpPair(loopback, 20000, 29999);
  EXPECT_EQ(second, first + 2);

  // A pair given back frees both of its ports.
  PortSelector::releasePort(first, true, true);
  EXPECT_EQ(PortSelector::allocateUdpPort(loopback, first, first + 1, false), first);
  EXPECT_EQ(PortSelector::allocateUdpPort(loopback, first, first + 1, false), first + 1);

  // An unknown port changes nothing: the book still holds the others.
  PortSelector::releasePort(first + 100, true, true);
  KZPLAT::LogCapture log;
  EXPECT_EQ(PortSelector::allocateUdpPort(loopback, first, first + 3, false), 0);
  EXPECT_TRUE(log.contains("allocate port 0"));
  EXPECT_TRUE(log.contains("print out UDP map:"));
  EXPECT_TRUE(log.contains("Gandar::PortSelector::dumpPortMap, " + std::to_string(first + 3)));

  PortSelector::releasePort(first, true, true);
  PortSelector::releasePort(second, true, true);
}

// A socket bound on loopback whose next port was free a moment ago: the
// selector is to step past the held port onto the next one, which another
// process's ephemeral socket may hold while tests run side by side.
int bindWithFreeNextPort(int type, uint16_t* held) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = KZPLAT::test::bindLoopback(type, held);
    if (fd < 0) return -1;
    if (*held < 65535 && PortSelector::portTryBind(loopback, static_cast<uint16_t>(*held + 1), type == SOCK_DGRAM)) {
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

TEST(PortSelectorTest, PortsHeldElsewhereAreSkipped) {
  uint16_t held = 0;
  const int udp = bindWithFreeNextPort(SOCK_DGRAM, &held);
  ASSERT_GE(udp, 0);
  ASSERT_LT(held, 65535);
  EXPECT_FALSE(PortSelector::portTryBind(loopback, held, true));
  const uint16_t udpPort = PortSelector::allocateUdpPort(loopback, held, static_cast<uint16_t>(held + 1), false);
  EXPECT_EQ(udpPort, held + 1);
  ::close(udp);
  PortSelector::releasePort(udpPort, false, true);

  uint16_t heldTcp = 0;
  const int tcp = bindWithFreeNextPort(SOCK_STREAM, &heldTcp);
  ASSERT_GE(tcp, 0);
  ASSERT_LT(heldTcp, 65535);
  const uint16_t tcpPort = PortSelector::allocateTcpPort(loopback, heldTcp, static_cast<uint16_t>(heldTcp + 1));
  EXPECT_EQ(tcpPort, heldTcp + 1);
  ::close(tcp);
  PortSelector::releasePort(tcpPort, false, false);
}

// A call never takes its fixed media port from the book, so its end must
// leave another owner's reservation of that port alone.
TEST(PortSelectorTest, AnEndingCallKeepsOthersReservations) {
  // An address of the loopback net that nothing else here binds.
  const std::string address = "127.0.87.1";
  ASSERT_EQ(PortSelector::allocateUdpPair(address, 5000, 5000), 5000);
  {
    gandartest::RecordingCall call(1, Gandar::CALL_STATE_CONNECTED);
    ASSERT_TRUE(call.allocateLocalPorts(address, Gandar::CapsSet(), {}));
  }
  EXPECT_EQ(PortSelector::allocateUdpPort(address, 5000, 5001, false), 0);
  PortSelector::releasePort(5000, true, true);
}

TEST(PortSelectorTest, RangeEdges) {
  // The scan ends at 65535 instead of wrapping, and no pair starts there.
  EXPECT_EQ(PortSelector::allocateUdpPair(loopback, 65535, 65535), 0);
  EXPECT_EQ(PortSelector::allocateTcpPair(loopback, 65535, 65535), 0);
  const uint16_t pair = PortSelector::allocateUdpPair(loopback, 65520, 65535);
  EXPECT_LE(pair, 65534);
  if (pair != 0) PortSelector::releasePort(pair, true, true);

  // No even port in 10001..10001.
  EXPECT_EQ(PortSelector::allocateUdpPort(loopback, 10001, 10001, true), 0);
  // An empty range.
  EXPECT_EQ(PortSelector::allocateUdpPort(loopback, 30010, 30000, false), 0);
  // Not an address.
  EXPECT_FALSE(PortSelector::portTryBind("not-an-address", 30000, true));
}

}  // namespace
