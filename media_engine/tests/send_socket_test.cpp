// The send socket stage on loopback: destination and NAT moves with their
// key-frame requests, the type-of-service mark, the channel-id trailer, an
// external socket, and TCP switches while datagrams arrive.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/RTCSocketFactory.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/SendSocketProcessor.h"
#include "media_engine/tests/RtpTestPackets.h"

namespace {

using namespace KZNW;
using rtptest::Bytes;

// A plain UDP socket of the test on 127.0.0.x; reads the TOS of what it gets.
class UdpPeer {
 public:
  // Binds with port 0, so the kernel picks a free port and getsockname reads it back into _port.
  // IP_RECVTOS is set before the bind, so even the first datagram carries its TOS.
  explicit UdpPeer(const char* ip = "127.0.0.1") : _ip(ip) {
    _fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &address.sin_addr);
    socklen_t length = sizeof address;
    const int on = 1;
    ::setsockopt(_fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    EXPECT_EQ(0, ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
    _port = ntohs(address.sin_port);
  }
  ~UdpPeer() { ::close(_fd); }
  uint16_t port() const { return _port; }
  const std::string& ip() const { return _ip; }

  void sendTo(uint16_t port, const Bytes& bytes = Bytes(12, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    ::sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // One datagram within the bound; empty when none came.
  Bytes receive(int* tos = nullptr, int ms = 3000) {
    pollfd p{_fd, POLLIN, 0};
    // A timeout gives 0 and an error -1; both end as an empty result, so a comparison with
    // expected bytes fails instead of hanging.
    if (::poll(&p, 1, ms) != 1) return {};
    Bytes buffer(2048);
    char control[64];
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(_fd, &message, 0);
    if (n < 0) return {};
    // The loop is skipped when the caller passes no tos. If no TOS message came, *tos keeps the
    // caller's value, which is why the NAT test starts it at -1.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c && tos; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) *tos = *CMSG_DATA(c);
    }
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

 private:
  std::string _ip;
  int _fd = -1;
  uint16_t _port = 0;
};

// The counter is atomic, so a test can read it whichever thread makes the request.
struct CountingCallback : ISendSocketProcessorCallback {
  void requestIDR() override { ++idr; }
  std::atomic<int> idr{0};
};

KZME::SamplePtr packet(const Bytes& bytes) {
  KZME::SamplePtr sample = KZME::createSample(static_cast<uint32_t>(bytes.size()) + 8);
  sample->writeData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  return sample;
}

// The dscp value is expected on the wire as the whole TOS byte, unshifted: 0x88 here is 0x88 in
// receive(). Channel id 7 is set even though cidEnable is off; the trailer test turns that on.
KZME::BasicParam basicFor(uint16_t localPort, const UdpPeer& remote, bool nat) {
  KZME::BasicParam basic;
  basic.localIp = "127.0.0.1";
  basic.localPort = localPort;
  basic.remoteIp = remote.ip();
  basic.remotePort = remote.port();
  basic.remoteRtpChannelId = 7;
  basic.cidEnable = false;
  basic.enableNat = nat;
  basic.dscp = 0x88;
  basic.socketOption = true;
  return basic;
}

TEST(SendSocketTest, NatMoveFollowsTheSourceAndAsksOnceForAKeyFrame) {
  for (bool nat : {true, false}) {
    SCOPED_TRACE(nat ? "NAT on" : "NAT off");
    UdpPeer remote;
    UdpPeer moved("127.0.0.2");
    const uint16_t local = KZPLAT::test::freeUdpPort();
    CountingCallback callback;
    SendSocketProcessor proc("sock", nullptr);
    proc.setCallback(&callback);
    // This must come before update(), so that the callback is in place when the new socket asks
    // for its key frame. No destination is set yet, and the remote is expected to see the later
    // packet first.
    proc.putData(packet({0x80, 1, 2, 3}), "fec");  // runs the pending callback task
    const KZME::BasicParam basic = basicFor(local, remote, nat);
    proc.update(nullptr, &basic);
    ASSERT_NE(nullptr, proc.getSocket());
    EXPECT_EQ(1, callback.idr.load());
    proc.update(nullptr, &basic);  // same binding: the socket stays
    EXPECT_EQ(1, callback.idr.load());

    const Bytes first = {0x80, 0x60, 0, 1, 9, 9, 9, 9};
    proc.putData(packet(first), "fec");
    int tos = -1;
    EXPECT_EQ(first, remote.receive(&tos));
    EXPECT_EQ(0x88, tos);
    EXPECT_FALSE(proc.getStreamStatus().keepAliveSeen);

    // Both modes must notice these datagrams; only with NAT on may they change the destination.
    for (int i = 0; i < 3; ++i) moved.sendTo(local);
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return proc.getStreamStatus().keepAliveSeen; }));
    const Bytes second = {0x80, 0x60, 0, 2, 8, 8, 8, 8};
    // One arrival is enough, so the check holds whether the move takes effect on the first packet
    // or the second.
    for (int i = 0; i < 2; ++i) proc.putData(packet(second), "fec");
    UdpPeer& target = nat ? moved : remote;
    EXPECT_EQ(second, target.receive());
    // With NAT on, one request from the first update plus one for the move makes 2, although three
    // datagrams came from the new address.
    EXPECT_EQ(nat ? 2 : 1, callback.idr.load());
    EXPECT_EQ(nat ? "127.0.0.2" : "127.0.0.1", proc.getRemoteIp());
  }
}

TEST(SendSocketTest, ChannelIdTrailerAndExternalSocket) {
  UdpPeer remote;
  UdpPeer other;
  KZPLAT::RTCSocketParam param;
  param.localIP = "127.0.0.1";
  param.localPort = KZPLAT::test::freeUdpPort();
  param.recvWithMultipexId = true;
  KZPLAT::RTCSocket::RTCSocket* external = KZPLAT::RTCSocket::RTCSocketFactory::getInstance().makeSocket(param);
  ASSERT_NE(nullptr, external);
  external->setRemote(remote.ip(), remote.port());
  {
    KZME::SendSocketProcessorParam record;
    record.externalSocket = external;
    SendSocketProcessor proc("sock", &record);
    // The settings name a different port and peer on purpose. If the stage used them, the packet
    // would go to other and the wait on remote would come back empty.
    KZME::BasicParam basic = basicFor(KZPLAT::test::freeUdpPort(), other, true);
    basic.cidEnable = true;
    proc.update(nullptr, &basic);
    // No socket of its own; only the channel id is taken.
    EXPECT_EQ(nullptr, proc.getSocket());
    EXPECT_EQ(7, proc.getCid());
    EXPECT_TRUE(proc.getRemoteIp().empty());
    const Bytes bytes = {0x80, 0x60, 0, 1, 5, 5, 5, 5};
    proc.putData(packet(bytes), "fec");
    const Bytes got = remote.receive();
    // Stops here on a timeout, before an empty buffer reaches the trailer parser. The 8 payload
    // bytes must be what is left once the trailer is stripped.
    ASSERT_EQ(bytes.size() + KZPLAT::RTCSocket::kMultiplexTrailerSize, got.size());
    KZPLAT::Nullable<uint16_t> id;
    EXPECT_EQ(bytes.size(), KZPLAT::RTCSocket::stripMultiplexTrailer(got.data(), static_cast<uint32_t>(got.size()), &id));
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(7, id.value());
  }
  // The test made this socket and deletes it itself, after the inner scope has destroyed the
  // processor that was using it.
  KZPLAT::RTCSocket::RTCSocketFactory::getInstance().deleteSocket(external);
}

TEST(SendSocketTest, TcpSwitchesWhileDatagramsArrive) {
  UdpPeer remote;
  UdpPeer sender;
  const uint16_t local = KZPLAT::test::freeUdpPort();
  SendSocketProcessor proc("sock", nullptr);
  // NAT is off, so the flood from sender must not pull the destination away from remote.
  const KZME::BasicParam basic = basicFor(local, remote, false);
  proc.update(nullptr, &basic);
  std::atomic<bool> stop{false};
  std::thread datagrams([&] {
    while (!stop) sender.sendTo(local);
  });
  for (int i = 0; i < 5; ++i) {
    proc.useTcp(true);
    proc.putData(packet({0x80, 0x60, 0, 3, 1, 1, 1, 1}), "fec");
    proc.useTcp(false);
  }
  // Back on UDP the stage listens on its socket again.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return proc.getStreamStatus().keepAliveSeen; }));
  // Cleared to stop only after the wait, so datagrams keep coming for as long as it polls. The
  // thread uses locals by reference and has to be joined before they go.
  stop = true;
  datagrams.join();
  // These bytes differ from those sent in the loop, so a loop packet that did reach remote would
  // be read first and fail the comparison.
  const Bytes bytes = {0x80, 0x60, 0, 4, 2, 2, 2, 2};
  proc.putData(packet(bytes), "fec");
  // Packets sent while on TCP went nowhere; the UDP one arrives.
  EXPECT_EQ(bytes, remote.receive());
}

}  // namespace
