/*
 * Runs UDP and TCP sockets against each other on the loopback addresses of IPv4 and IPv6, and
 * checks address parsing, service marks, waits and local address lookup. Sockets bind to port 0
 * and the tests read back the port the system chose, so no fixed port has to be free. Most data
 * goes through a send, a bounded wait for the other side to become readable, and a receive whose
 * size argument carries the capacity in and the byte count out. Log output is part of what is
 * tested: a capture object collects the lines, and failures are expected to log a limited number
 * of times until a success starts the count again.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LocalAddress.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Socket.h"
#include "kzplat/src/TCPClientSock.h"
#include "kzplat/src/TCPServerSock.h"
#include "kzplat/src/UDPSocket.h"

namespace {

// Upper limit for waits on events that should come at once. A wait returns as soon as the socket
// is ready, so the full time is spent only when something failed.
constexpr int kWaitMs = 5000;

// A bound UDP socket on the loopback address of the family.
std::unique_ptr<KZPLAT::UDPSocket> boundUdp(const char* ip) {
  auto socket = std::make_unique<KZPLAT::UDPSocket>();
  // Port 0 lets the system pick a free port; callers ask getLocalPort for the result.
  EXPECT_TRUE(socket->open(ip, 0));
  EXPECT_NE(socket->getLocalPort(), 0);
  return socket;
}

int readTos(const KZPLAT::Socket& socket) {
  // Stays -1 if the option cannot be read, which matches none of the values the tests expect.
  int value = -1;
  socklen_t length = sizeof(value);
  if (socket.getFamily() == AF_INET6) {
    getsockopt(socket.getHandle(), IPPROTO_IPV6, IPV6_TCLASS, &value, &length);
  } else {
    getsockopt(socket.getHandle(), IPPROTO_IP, IP_TOS, &value, &length);
  }
  return value;
}

// A listening server, a non-blocking client connected to it and the
// accepted side, on the loopback address of the family.
struct TcpPair {
  KZPLAT::TCPServerSock server;
  KZPLAT::TCPClientSock client;
  std::unique_ptr<KZPLAT::TCPClientSock> accepted;

  // Only EXPECT is possible here, because the ASSERT macros return from the function and do not
  // compile in a constructor. Construction therefore goes on after a failure, and tests check
  // accepted for null before using it.
  explicit TcpPair(const char* ip) {
    const bool ipv4 = KZPLAT::Socket::isIPv4(ip);
    EXPECT_TRUE(server.open(ip, 0));
    EXPECT_TRUE(server.listen(4));
    EXPECT_TRUE(client.create(ipv4));
    // One thread plays both sides, so connect must not wait for accept. The listen queue lets the
    // system finish the handshake on its own, and accept then picks the connection up.
    EXPECT_EQ(client.setBlocking(false), 0);
    EXPECT_TRUE(client.connect(ip, server.getLocalPort()));
    accepted = server.accept();
    EXPECT_TRUE(accepted != nullptr);
    // Writable means the connect has finished; before that a send on the client could fail.
    EXPECT_EQ(client.waitWritable(kWaitMs), 0);
  }
};

}  // namespace

TEST(SocketAddress, TextChecksAndSocketAddresses) {
  // `made`: makeSockAddr builds an address from it (inet_pton takes no
  // leading zeros, so "010.1.1.1" is a dotted quad but no address to use).
  const struct {
    const char* text;
    bool v4;
    bool v6;
    bool made;
  } cases[] = {
      {"127.0.0.1", true, false, true},
      {"010.1.1.1", true, false, false},
      {"0.0.0.0", true, false, true},
      {"255.255.255.255", true, false, true},
      {"1.2.3", false, false, false},
      {"1.2.3.4.5", false, false, false},
      {"256.1.1.1", false, false, false},
      {"1..2.3", false, false, false},
      {"", false, false, false},
      {"1.2.3.4.", false, false, false},
      {".1.2.3", false, false, false},
      {"1.2.3.a", false, false, false},
      {" 1.2.3.4", false, false, false},
      {"1.2.3.99999999999", false, false, false},
      {"::1", false, true, true},
      {"2001:db8::5", false, true, true},
      {"::ffff:1.2.3.4", false, true, true},
      {"1::2::3", false, false, false},
      {"host.example", false, false, false},
  };
  // This socket is never opened: makeSockAddr works without a handle.
  KZPLAT::UDPSocket socket;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KZPLAT::Socket::isIPv4(c.text), c.v4);
    EXPECT_EQ(KZPLAT::Socket::isIPv6(c.text), c.v6);
    sockaddr_storage address;
    // A value that no address has, so a failed call must itself set the length to 0 and cannot
    // just leave it alone.
    socklen_t length = 99;
    const bool made = socket.makeSockAddr(c.text, 5004, &address, &length);
    EXPECT_EQ(made, c.made);
    if (!made) {
      EXPECT_EQ(length, 0u);
    } else if (c.v6) {
      EXPECT_EQ(length, sizeof(sockaddr_in6));
      // Ports sit in the address in network byte order, hence the htons on the expected side.
      EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port, htons(5004));
    } else {
      EXPECT_EQ(length, sizeof(sockaddr_in));
      EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&address)->sin_port, htons(5004));
    }
  }
}

TEST(UdpSocket, SendAndReceiveOnLoopback) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    auto receiver = boundUdp(ip);
    auto sender = boundUdp(ip);
    const uint16_t to = receiver->getLocalPort();
    EXPECT_EQ(receiver->getLocalIp(), ip);

    // An unbound sender gets its port on the first send.
    KZPLAT::UDPSocket unbound;
    // create makes the handle without binding it; the argument picks IPv4 when true and IPv6 when
    // false.
    ASSERT_TRUE(unbound.create(KZPLAT::Socket::isIPv4(ip)));

    // The order gives a repeated sender, a change of sender and a change back. All senders share
    // one address, so a sender remembered from the datagram before would show up as a wrong port.
    const struct {
      KZPLAT::UDPSocket* from;
      const char* payload;
    } sends[] = {{sender.get(), "first"}, {sender.get(), "second, same sender"}, {&unbound, "third, other sender"},
                 {sender.get(), "fourth, first sender again"}};
    for (const auto& s : sends) {
      uint32_t sent = 0;
      ASSERT_TRUE(s.from->sendTo(ip, to, s.payload, static_cast<uint32_t>(strlen(s.payload)), &sent));
      EXPECT_EQ(sent, strlen(s.payload));
      ASSERT_EQ(receiver->waitReadable(kWaitMs), 0);
      char buffer[256];
      // Goes in as the capacity of the buffer and comes out as the number of bytes received, so it
      // is set again for each datagram.
      int32_t size = sizeof(buffer);
      std::string fromIp;
      uint16_t fromPort = 0;
      ASSERT_TRUE(receiver->recvFrom(fromIp, fromPort, buffer, size));
      EXPECT_EQ(std::string(buffer, size), s.payload);
      EXPECT_EQ(fromIp, ip);
      // The port is asked for after the send, because the unbound socket has none before it.
      EXPECT_EQ(fromPort, s.from->getLocalPort());
    }
  }
}

TEST(UdpSocket, OneSenderAndOneReceiverThreadAtOnce) {
  // The socket sends to itself from one thread while another receives.
  auto socket = boundUdp("127.0.0.1");
  // Room for the 100 small datagrams to queue up if the receiving side falls behind, since UDP
  // drops what does not fit.
  ASSERT_EQ(socket->setBufferSize(1 << 20), 0);
  const uint16_t port = socket->getLocalPort();
  constexpr int kCount = 100;
  // Declared after the socket, so if an ASSERT returns early the future is destroyed first, and
  // its destructor waits for the thread while the socket still exists.
  auto sender = std::async(std::launch::async, [&] {
    int sent = 0;
    for (int i = 0; i < kCount; ++i) sent += socket->sendTo("127.0.0.1", port, &i, sizeof(i), nullptr) ? 1 : 0;
    return sent;
  });
  std::vector<bool> seen(kCount, false);
  int received = 0;
  // Ends at the full count or when nothing arrives for kWaitMs, so a lost datagram fails the count
  // below instead of hanging the test.
  while (received < kCount && socket->waitReadable(kWaitMs) == 0) {
    int value = -1;
    int32_t size = sizeof(value);
    std::string fromIp;
    uint16_t fromPort = 0;
    ASSERT_TRUE(socket->recvFrom(fromIp, fromPort, &value, size));
    ASSERT_EQ(size, static_cast<int32_t>(sizeof(value)));
    ASSERT_TRUE(value >= 0 && value < kCount);
    EXPECT_EQ(fromPort, port);
    seen[value] = true;
    ++received;
  }
  EXPECT_EQ(sender.get(), kCount);
  EXPECT_EQ(received, kCount);
}

TEST(UdpSocket, EmptyAndOversizeDatagrams) {
  KZPLAT::LogCapture capture;
  auto receiver = boundUdp("127.0.0.1");
  auto sender = boundUdp("127.0.0.1");
  const uint16_t to = receiver->getLocalPort();
  char buffer[16];
  std::string fromIp;
  uint16_t fromPort = 0;

  // An empty datagram: false, size 0, the sender known.
  ASSERT_TRUE(sender->sendTo("127.0.0.1", to, "", 0, nullptr));
  ASSERT_EQ(receiver->waitReadable(kWaitMs), 0);
  int32_t size = sizeof(buffer);
  EXPECT_FALSE(receiver->recvFrom(fromIp, fromPort, buffer, size));
  EXPECT_EQ(size, 0);
  EXPECT_EQ(fromIp, "127.0.0.1");
  EXPECT_EQ(fromPort, sender->getLocalPort());
  // The empty datagram is logged with the same text as a stream whose peer has closed.
  EXPECT_EQ(capture.count("sock closed: s="), 1u);

  // A datagram larger than the buffer is a failure, not a cut-off success.
  const std::string big(100, 'x');
  ASSERT_TRUE(sender->sendTo("127.0.0.1", to, big.data(), 100, nullptr));
  ASSERT_EQ(receiver->waitReadable(kWaitMs), 0);
  size = sizeof(buffer);
  // 100 bytes meet a buffer of 16. On Linux a plain recvfrom cuts such a datagram off without an
  // error, so a result of -1 with EMSGSIZE needs an explicit check for truncation.
  EXPECT_FALSE(receiver->recvFrom(fromIp, fromPort, buffer, size));
  EXPECT_EQ(size, -1);
  EXPECT_TRUE(capture.contains("error(recvfrom): socket=" + std::to_string(receiver->getHandle()) +
                               ", err=" + std::to_string(EMSGSIZE)));
}

TEST(UdpSocket, BadDestinationKeepsTheCachedOne) {
  KZPLAT::LogCapture capture;
  auto receiver = boundUdp("127.0.0.1");
  KZPLAT::UDPSocket sender;
  ASSERT_TRUE(sender.create(true));
  const uint16_t to = receiver->getLocalPort();

  // Nothing cached yet: an empty destination is a bad address, not a send to
  // an empty cache.
  EXPECT_FALSE(sender.sendTo("", 0, "x", 1, nullptr));
  EXPECT_TRUE(capture.contains("bad addr: ip=, port=0"));

  ASSERT_TRUE(sender.sendTo("127.0.0.1", to, "a", 1, nullptr));
  // Set to a non-zero value so that the failed send has to reset it.
  uint32_t sent = 7;
  EXPECT_FALSE(sender.sendTo("no.such.address", to, "b", 1, &sent));
  EXPECT_EQ(sent, 0u);
  EXPECT_TRUE(capture.contains("bad addr: ip=no.such.address, port=" + std::to_string(to)));
  // The same destination as for "a" must still work: the failed parse in between may not leave a
  // half-changed cached address behind.
  ASSERT_TRUE(sender.sendTo("127.0.0.1", to, "c", 1, nullptr));

  std::string received;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(receiver->waitReadable(kWaitMs), 0);
    char byte;
    // A one-byte datagram fills this buffer exactly and is a success; only a larger one counts as
    // oversize.
    int32_t size = 1;
    std::string fromIp;
    uint16_t fromPort;
    ASSERT_TRUE(receiver->recvFrom(fromIp, fromPort, &byte, size));
    received += byte;
  }
  // "b" must not have gone out to the cached destination, or the text would read "abc" or "ab".
  EXPECT_EQ(received, "ac");
}

TEST(UdpSocket, FailureLinesAreRateLimited) {
  KZPLAT::LogCapture capture;
  auto receiver = boundUdp("127.0.0.1");
  auto socket = boundUdp("127.0.0.1");
  ASSERT_EQ(socket->setBlocking(false), 0);
  const uint16_t to = receiver->getLocalPort();
  char buffer[8];
  std::string fromIp;
  uint16_t fromPort;

  // Sends: an IPv4 socket cannot reach an IPv6 destination. Receives: a
  // non-blocking socket without data fails at once.
  auto failSends = [&](int n) {
    for (int i = 0; i < n; ++i) EXPECT_FALSE(socket->sendTo("::1", to, "x", 1, nullptr));
  };
  auto failReceives = [&](int n) {
    for (int i = 0; i < n; ++i) {
      int32_t size = sizeof(buffer);
      EXPECT_FALSE(socket->recvFrom(fromIp, fromPort, buffer, size));
      EXPECT_EQ(size, -1);
    }
  };
  // Sends and receives have separate limits: 8 failed sends log 5 lines, and the 25 failed
  // receives after them still get their full 20.
  failSends(8);
  failReceives(25);
  EXPECT_EQ(capture.count("error(sendto): socket="), 5u);
  EXPECT_TRUE(capture.contains("to_ip=::1, to_port=" + std::to_string(to) + ", err=" + std::to_string(EAFNOSUPPORT)));
  EXPECT_EQ(capture.count("error(recvfrom): socket="), 20u);

  // A success on each side starts a new run of logged failures.
  ASSERT_TRUE(socket->sendTo("127.0.0.1", to, "x", 1, nullptr));
  ASSERT_TRUE(receiver->sendTo("127.0.0.1", socket->getLocalPort(), "y", 1, nullptr));
  ASSERT_EQ(socket->waitReadable(kWaitMs), 0);
  int32_t size = sizeof(buffer);
  ASSERT_TRUE(socket->recvFrom(fromIp, fromPort, buffer, size));
  // The counts are totals since the capture began. 8 more failed sends add 5 again, making 10; 3
  // failed receives stay under their limit and all log, making 23.
  failSends(8);
  failReceives(3);
  EXPECT_EQ(capture.count("error(sendto): socket="), 10u);
  EXPECT_EQ(capture.count("error(recvfrom): socket="), 23u);

  // With the log switch off the socket writes nothing.
  capture.clear();
  // The failure counts were re-armed above and the limits are only partly used on the receive
  // side, so silence here comes from the switch. It also covers the close and the send on the
  // closed socket.
  socket->setLogEnabled(false);
  failSends(1);
  failReceives(1);
  socket->close();
  EXPECT_FALSE(socket->sendTo("127.0.0.1", to, "x", 1, nullptr));
  EXPECT_TRUE(capture.lines().empty());
}

TEST(UdpSocket, ClosedAndMisusedSockets) {
  KZPLAT::LogCapture capture;
  KZPLAT::UDPSocket socket;
  char buffer[8];
  int32_t size = sizeof(buffer);
  std::string ip;
  uint16_t port;
  // Eight calls on a socket without a handle, from here to selectOne, give six log lines in total.
  EXPECT_FALSE(socket.sendTo("127.0.0.1", 9, "x", 1, nullptr));
  EXPECT_FALSE(socket.recvFrom(ip, port, buffer, size));
  // No handle, no buffers: a failure, not a success.
  EXPECT_EQ(socket.setBufferSize(65536), -1);
  EXPECT_EQ(socket.setBlocking(false), -1);
  EXPECT_EQ(socket.getLocalPort(), 0);
  EXPECT_EQ(socket.getLocalIp(), "");
  EXPECT_EQ(socket.waitReadable(0), -1);
  EXPECT_EQ(socket.selectOne(true, false, false, 0), -1);
  EXPECT_EQ(capture.count("err:sock is not open."), 6u);
  socket.close();  // closing a closed socket does nothing

  // A failed open leaves the object closed and usable, so the same socket can be opened with a
  // good address next.
  EXPECT_FALSE(socket.open("300.1.1.1", 0));
  EXPECT_TRUE(capture.contains("invalid addr: ip=300.1.1.1, port=0"));
  ASSERT_TRUE(socket.open("127.0.0.1", 0));
  EXPECT_EQ(socket.setBufferSize(65536), 0);
  // Built after open, since the port is known only then. The refusals below report this existing
  // address, not the arguments of the refused call.
  const std::string local = "ip=127.0.0.1, port=" + std::to_string(socket.getLocalPort());
  EXPECT_TRUE(capture.contains("sock created: " + local + ", succeeded=1, s=" + std::to_string(socket.getHandle())));
  EXPECT_FALSE(socket.open("127.0.0.1", 0));
  EXPECT_FALSE(socket.create(true));
  EXPECT_EQ(capture.count("sock already opened: " + local), 2u);

  // The port is taken: the bind fails.
  KZPLAT::UDPSocket second;
  // The handle made for the failed bind may not remain: the socket must count as closed
  // afterwards.
  EXPECT_FALSE(second.open("127.0.0.1", socket.getLocalPort()));
  EXPECT_TRUE(capture.contains("bind failed: err=" + std::to_string(EADDRINUSE)));
  EXPECT_FALSE(second.isOpen());

  // Read before close, so that the log line can be matched to the handle that was closed.
  const int handle = socket.getHandle();
  socket.close();
  EXPECT_TRUE(capture.contains("closing: s=" + std::to_string(handle)));
  EXPECT_FALSE(socket.isOpen());
}

TEST(SocketTos, MarkReadsBackAndIsTakenAway) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    KZPLAT::LogCapture capture;
    auto socket = boundUdp(ip);
    EXPECT_EQ(readTos(*socket), 0);

    // A non-zero result means a mark was set, and 0 means none is in place. 0xB8 is 1011 1000 in
    // binary: the upper six bits are the DSCP and the two ECN bits at the bottom are already 0.
    EXPECT_NE(socket->setTos(0xB8, ip), 0);
    EXPECT_EQ(readTos(*socket), 0xB8);
    EXPECT_FALSE(capture.contains("called twice"));

    // A second mark replaces the first; the ECN bits are not ours.
    EXPECT_NE(socket->setTos(0x2B, ip), 0);
    EXPECT_EQ(readTos(*socket), 0x28);
    EXPECT_EQ(capture.count("Socket::setTos is called twice for the win socket. close the old qosHandle."), 1u);

    // tos 0 takes the mark away and sets none.
    EXPECT_EQ(socket->setTos(0, ip), 0);
    EXPECT_EQ(readTos(*socket), 0);
    EXPECT_EQ(socket->setTos(0, ip), 0);
    EXPECT_EQ(capture.count("called twice"), 2u);

    // A destination that does not parse, or of the other family, gives no
    // flow to mark.
    const char* other = KZPLAT::Socket::isIPv4(ip) ? "::1" : "127.0.0.1";
    for (const char* destination : {"not.an.address", other}) {
      EXPECT_EQ(socket->setTos(0xB8, destination), 0);
      EXPECT_EQ(readTos(*socket), 0);
    }
    // The two bad destinations add one line of each kind apiece.
    EXPECT_EQ(capture.count("QOSAddSocketToFlow fialed=="), 2u);
    EXPECT_EQ(capture.count("QOSSetFlow fialed=="), 2u);
  }

  // Stream sockets, the accepted side included, are marked the same way.
  TcpPair pair("127.0.0.1");
  ASSERT_TRUE(pair.accepted != nullptr);
  // Each end gets a different value, so a mark that landed on the wrong handle would be noticed.
  EXPECT_NE(pair.client.setTos(0xB8, "127.0.0.1"), 0);
  EXPECT_EQ(readTos(pair.client), 0xB8);
  EXPECT_NE(pair.accepted->setTos(0x88, "127.0.0.1"), 0);
  EXPECT_EQ(readTos(*pair.accepted), 0x88);
}

TEST(TcpSocket, ConnectAcceptSendReceive) {
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    KZPLAT::LogCapture capture;
    TcpPair pair(ip);
    ASSERT_TRUE(pair.accepted != nullptr);
    EXPECT_TRUE(pair.client.isWritable());
    EXPECT_EQ(pair.client.getRemoteIp(), ip);
    EXPECT_EQ(pair.client.getRemotePort(), pair.server.getLocalPort());
    EXPECT_EQ(pair.accepted->getRemoteIp(), ip);
    EXPECT_EQ(pair.accepted->getRemotePort(), pair.client.getLocalPort());
    EXPECT_TRUE(capture.contains("set blocking mode: blocking=0, ret=0"));

    // A connected socket refuses a second connect and keeps its remote.
    EXPECT_FALSE(pair.client.connect(ip, 9));
    EXPECT_TRUE(capture.contains(std::string("already connected: target ip=") + ip));
    EXPECT_EQ(pair.client.getRemotePort(), pair.server.getLocalPort());

    const std::string request = "request bytes";
    uint32_t sent = 0;
    ASSERT_TRUE(pair.client.send(request.data(), static_cast<uint32_t>(request.size()), sent));
    EXPECT_EQ(sent, request.size());
    std::string received;
    // TCP is a byte stream without message borders, so one send may arrive in several pieces and
    // is collected until complete.
    while (received.size() < request.size()) {
      char buffer[64];
      int32_t size = sizeof(buffer);
      ASSERT_TRUE(pair.accepted->recv(buffer, size));
      received.append(buffer, size);
    }
    EXPECT_EQ(received, request);

    ASSERT_TRUE(pair.accepted->send("reply", 5, sent));
    // The client is non-blocking: without this wait, recv could run before the reply arrives and
    // fail.
    ASSERT_EQ(pair.client.waitReadable(kWaitMs), 0);
    char buffer[64];
    int32_t size = sizeof(buffer);
    ASSERT_TRUE(pair.client.recv(buffer, size));
    EXPECT_EQ(std::string(buffer, size), "reply");

    // The peer closes: a false receive that leaves the size alone.
    pair.accepted->close();
    EXPECT_EQ(pair.accepted->getRemoteIp(), "");
    // The end of the stream makes a socket readable too, so this wait returns although no data is
    // coming.
    ASSERT_EQ(pair.client.waitReadable(kWaitMs), 0);
    size = sizeof(buffer);
    EXPECT_FALSE(pair.client.recv(buffer, size));
    // Unlike the UDP receive, which sets the size to 0 or -1 when it returns false, the TCP one
    // does not write to it. Callers must go by the return value.
    EXPECT_EQ(size, static_cast<int32_t>(sizeof(buffer)));
    EXPECT_TRUE(capture.contains("sock closed: s=" + std::to_string(pair.client.getHandle())));

    pair.client.close();
    EXPECT_EQ(pair.client.getRemoteIp(), "");
    EXPECT_EQ(pair.client.getRemotePort(), 0);
  }
}

TEST(TcpSocket, RefusedOperations) {
  KZPLAT::LogCapture capture;
  KZPLAT::TCPClientSock client;
  KZPLAT::TCPServerSock server;
  char buffer[8];
  int32_t size = sizeof(buffer);
  uint32_t sent = 9;
  // Six calls on sockets that were never created, each logging one line.
  EXPECT_FALSE(client.connect("127.0.0.1", 9));
  EXPECT_FALSE(client.send("x", 1, sent));
  EXPECT_EQ(sent, 0u);
  EXPECT_FALSE(client.recv(buffer, size));
  EXPECT_FALSE(client.isWritable());
  EXPECT_FALSE(server.listen(1));
  EXPECT_TRUE(server.accept() == nullptr);
  EXPECT_EQ(capture.count("err:sock is not open."), 6u);
  // The stream socket has no buffer-size request of its own.
  EXPECT_EQ(client.setBufferSize(65536), -1);

  ASSERT_TRUE(client.create(true));
  EXPECT_FALSE(client.create(true));
  EXPECT_TRUE(capture.contains("socket already opened: ip="));
  // Needed for the successful connect further down, which runs in the same thread as the accept.
  ASSERT_EQ(client.setBlocking(false), 0);
  // The socket now exists but has no peer, which is a failure of its own with a different log
  // line.
  EXPECT_FALSE(client.send("x", 1, sent));
  EXPECT_FALSE(client.recv(buffer, size));
  EXPECT_EQ(capture.count("err:sock is not connected."), 2u);

  // None of these touches the socket: it can still connect afterwards.
  const struct {
    const char* ip;
    const char* line;
  } refusals[] = {{"", "ip string is empty."},
                  {"127.0.0.256", "connect: bad target address: ip=127.0.0.256, port=80"},
                  // The family of the socket cannot reach the address: refused at once, not
                  // reported as a connection under way.
                  {"::1", "connect failed: ip=::1, port=80, err="}};
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.ip);
    EXPECT_FALSE(client.connect(r.ip, 80));
    EXPECT_TRUE(capture.contains(r.line));
    // A refused connect may not record the target as the remote, or a later call would take the
    // socket for a connected one.
    EXPECT_EQ(client.getRemoteIp(), "");
    EXPECT_EQ(client.getRemotePort(), 0);
  }

  ASSERT_TRUE(server.open("127.0.0.1", 0));
  EXPECT_FALSE(server.open("127.0.0.1", 0));
  EXPECT_TRUE(capture.contains("sock already open: ip=127.0.0.1, port=" + std::to_string(server.getLocalPort())));
  ASSERT_TRUE(server.listen(1));
  // The same client that was refused three times now connects, which proves that none of the
  // attempts used up its handle.
  EXPECT_TRUE(client.connect("127.0.0.1", server.getLocalPort()));
  auto accepted = server.accept();
  ASSERT_TRUE(accepted != nullptr);
  EXPECT_EQ(client.waitWritable(kWaitMs), 0);

  // A non-blocking listener without a pending connection fails its accept.
  KZPLAT::TCPServerSock idle;
  ASSERT_TRUE(idle.open("127.0.0.1", 0));
  ASSERT_TRUE(idle.listen(1));
  const int flags = fcntl(idle.getHandle(), F_GETFL, 0);
  // In blocking mode the accept below would wait for a client that never comes.
  ASSERT_EQ(fcntl(idle.getHandle(), F_SETFL, flags | O_NONBLOCK), 0);
  EXPECT_TRUE(idle.accept() == nullptr);
  EXPECT_TRUE(capture.contains("error(accept): socket=" + std::to_string(idle.getHandle()) +
                               ", ip=127.0.0.1, port=" + std::to_string(idle.getLocalPort())));
}

// A server that must never wait on a client: a non-blocking listener and
// non-blocking accepted connections.
TEST(TcpSocket, NonBlockingListenerAndConnections) {
  KZPLAT::TCPServerSock server;
  ASSERT_TRUE(server.open("127.0.0.1", 0));
  ASSERT_TRUE(server.listen(1));
  // This governs the accept call itself, while the argument of accept sets the mode of the
  // connection it returns.
  ASSERT_EQ(server.setBlocking(false), 0);
  EXPECT_TRUE(server.accept(false) == nullptr);  // nothing waits, and it does not wait either
  KZPLAT::TCPClientSock client;
  ASSERT_TRUE(client.create(true));
  ASSERT_EQ(client.setBlocking(false), 0);
  ASSERT_TRUE(client.connect("127.0.0.1", server.getLocalPort()));
  // A listener becomes readable when a connection is waiting in its queue.
  ASSERT_EQ(server.waitReadable(kWaitMs), 0);
  auto accepted = server.accept(false);
  ASSERT_TRUE(accepted != nullptr);
  // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so the flag has to
  // be set on the new handle.
  EXPECT_NE(fcntl(accepted->getHandle(), F_GETFL, 0) & O_NONBLOCK, 0);
  char buffer[8];
  int32_t size = sizeof(buffer);
  EXPECT_FALSE(accepted->recv(buffer, size));  // nothing sent: fails at once
}

TEST(TcpSocket, FailureLinesAreRateLimitedAndAGonePeerRaisesNoSignal) {
  KZPLAT::LogCapture capture;
  TcpPair pair("127.0.0.1");
  ASSERT_TRUE(pair.accepted != nullptr);
  char buffer[8];

  // Nothing to read on a non-blocking socket: 25 failures, 20 lines.
  for (int i = 0; i < 25; ++i) {
    int32_t size = sizeof(buffer);
    EXPECT_FALSE(pair.client.recv(buffer, size));
    EXPECT_EQ(size, static_cast<int32_t>(sizeof(buffer)));
  }
  EXPECT_EQ(capture.count("error(recv): s="), 20u);
  // A success re-arms the lines.
  uint32_t sent = 0;
  ASSERT_TRUE(pair.accepted->send("z", 1, sent));
  ASSERT_EQ(pair.client.waitReadable(kWaitMs), 0);
  int32_t size = sizeof(buffer);
  ASSERT_TRUE(pair.client.recv(buffer, size));
  size = sizeof(buffer);
  EXPECT_FALSE(pair.client.recv(buffer, size));
  // The successful receive in between restarted the count, so this one failure logs: 20 + 1 = 21.
  EXPECT_EQ(capture.count("error(recv): s="), 21u);

  // The peer goes away. Sending into the reset connection must fail (and not
  // end the process with SIGPIPE).
  pair.accepted->close();
  // Waits until the close has reached the client, which shows as readable.
  ASSERT_EQ(pair.client.waitReadable(kWaitMs), 0);
  bool failed = false;
  // The first send after the peer has closed usually succeeds, because the system only queues the
  // bytes. The peer's reset comes back later and makes a following send fail, so the loop sends
  // again after a short wait.
  for (int i = 0; i < 100 && !failed; ++i) {
    failed = !pair.client.send("x", 1, sent);
    if (!failed) pair.client.waitReadable(1000);
  }
  ASSERT_TRUE(failed);
  // Together with the failure that ended the loop this makes 8 failed sends, of which 5 are
  // logged.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(pair.client.send("x", 1, sent));
  EXPECT_EQ(capture.count("error(send): s="), 5u);
}

TEST(SocketWait, SelectAndTimeOutsOnTheProcessClock) {
  auto a = boundUdp("127.0.0.1");
  auto b = boundUdp("::1");
  KZPLAT::UDPSocket closed;
  // With a time-out of 0 the socket is looked at once. The result 1 means the time ran out, 0
  // means ready and -1 means the socket is not open.
  EXPECT_EQ(a->waitReadable(0), 1);
  // A closed socket in the set is passed over and does not spoil the wait for the others.
  EXPECT_TRUE(KZPLAT::Socket::select({a.get(), b.get(), &closed}, 0).empty());

  // The datagram is never read, so b stays readable for the rest of the test.
  ASSERT_TRUE(b->sendTo("::1", b->getLocalPort(), "x", 1, nullptr));
  EXPECT_EQ(b->waitReadable(kWaitMs), 0);
  EXPECT_EQ(KZPLAT::Socket::select({a.get(), b.get(), &closed}, kWaitMs), std::set<KZPLAT::Socket*>{b.get()});

  // A waiting socket whose time-out runs on the manual clock: an hour passes
  // as soon as the clock is advanced by it, and not before.
  KZPLAT::ManualClock clock;
  const int hourMs = 3600 * 1000;
  EXPECT_EQ(b->waitReadable(hourMs), 0);  // ready at once, no clock needed
  auto wait = std::async(std::launch::async, [&] { return a->waitReadable(hourMs); });
  auto selected = std::async(std::launch::async, [&] { return KZPLAT::Socket::select({a.get()}, hourMs); });
  // This deadline runs on the real clock and limits the loop to about ten seconds if the waits do
  // not follow the manual one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // One advance is not enough: a thread may start its wait only after it and would then need a
  // further full hour. The clock is moved on until both waits have ended.
  while ((wait.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready ||
          selected.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) &&
         std::chrono::steady_clock::now() < deadline) {
    clock.advanceMs(hourMs);
  }
  // Both results are sampled before the datagram below is sent, because that would end the waits
  // as well and hide a failure.
  const bool waitEnded = wait.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  const bool selectEnded = selected.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  // Releases waits that missed the clock, so a failure does not hang here.
  a->sendTo("127.0.0.1", a->getLocalPort(), "w", 1, nullptr);
  EXPECT_TRUE(waitEnded);
  EXPECT_TRUE(selectEnded);
  EXPECT_EQ(wait.get(), 1);
  EXPECT_TRUE(selected.get().empty());
}

TEST(LocalAddress, SelectionRules) {
  auto adapter = [](int type, bool wireless, bool up, bool loopback, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    KZPLAT::AdapterAddress entry;
    entry.name = "if";
    entry.hardwareType = type;
    entry.wireless = wireless;
    entry.up = up;
    entry.loopback = loopback;
    entry.address[0] = a;
    entry.address[1] = b;
    entry.address[2] = c;
    entry.address[3] = d;
    return entry;
  };
  // Nine entries go in and five must come out in the same order. The trailing comments tell why an
  // entry is classified or dropped as it is.
  const std::vector<KZPLAT::AdapterAddress> adapters = {
      adapter(ARPHRD_ETHER, false, true, false, 192, 168, 1, 5),    // wired
      adapter(ARPHRD_ETHER, true, true, false, 10, 0, 0, 7),        // wireless
      adapter(ARPHRD_NONE, false, true, false, 10, 8, 0, 2),        // tun device
      adapter(ARPHRD_PPP, false, true, false, 100, 64, 0, 1),       // other kind
      adapter(ARPHRD_ETHER, false, false, false, 192, 168, 2, 5),   // down
      adapter(ARPHRD_LOOPBACK, false, true, true, 127, 0, 0, 1),    // loopback
      adapter(ARPHRD_ETHER, false, true, false, 127, 0, 0, 1),      // 127.0.0.x
      adapter(ARPHRD_ETHER, false, true, false, 169, 254, 10, 20),  // link-local
      adapter(ARPHRD_ETHER, false, true, false, 127, 1, 0, 1),      // kept
  };
  const auto selected = KZPLAT::selectLocalAddresses(adapters);
  std::vector<std::string> texts;
  // An adapter of another kind has an empty kind text, which is why its expected entry starts with
  // a blank.
  for (const auto& address : selected) texts.push_back(address.kind + " " + address.ip);
  EXPECT_EQ(texts, (std::vector<std::string>{"en0 192.168.1.5", "en1 10.0.0.7", "tunnel 10.8.0.2", " 100.64.0.1",
                                             "en0 127.1.0.1"}));
}

TEST(LocalAddress, SystemLookupsOnLoopback) {
  bool loopbackSeen = false;
  // Relies on the machine having its loopback device up with 127.0.0.1.
  for (const auto& adapter : KZPLAT::getAdapterAddresses()) {
    if (adapter.address[0] == 127 && adapter.address[1] == 0 && adapter.address[2] == 0 && adapter.address[3] == 1) {
      loopbackSeen = true;
      EXPECT_TRUE(adapter.loopback);
      EXPECT_TRUE(adapter.up);
      EXPECT_EQ(adapter.hardwareType, ARPHRD_LOOPBACK);
    }
  }
  EXPECT_TRUE(loopbackSeen);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test: a
  // result of 0 would mean that a 127.0.0.x address got through the selection.
  for (const auto& address : KZPLAT::getLocalAddresses()) EXPECT_NE(address.ip.rfind("127.0.0.", 0), 0u);

  // Address literals come back in their shortest form, so "0:0:0::1" gives "::1", and an empty
  // host gives an empty text.
  const struct {
    const char* host;
    const char* ip;
  } hosts[] = {{"127.0.0.1", "127.0.0.1"}, {"::1", "::1"}, {"0:0:0::1", "::1"}, {"", ""}};
  for (const auto& h : hosts) EXPECT_EQ(KZPLAT::getHostIpAddress(h.host), h.ip) << h.host;

  EXPECT_EQ(KZPLAT::getLocalIpToward("127.0.0.1", 9), "127.0.0.1");
  // Failure is reported as an empty text. That covers a target that does not parse and also "::1",
  // which is a valid address but not an IPv4 one.
  EXPECT_EQ(KZPLAT::getLocalIpToward("127.0.0.300", 9), "");
  EXPECT_EQ(KZPLAT::getLocalIpToward("::1", 9), "");
  EXPECT_EQ(KZPLAT::getGatewayIp(), "");
}
