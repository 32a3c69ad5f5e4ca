// Event-loop library: buffers, address parsing, dispatch, and TCP/UDP client
// connections against peers on loopback.

#include "vesksdk/src/evloop.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kzplat/tests/TestSupport.h"

namespace {

// What a connection's user handler saw.
struct CoreEvents {
  // Kept in arrival order, because several tests check which event came last or compare the whole
  // sequence.
  std::vector<int> events;
  // Holds one entry per EL_EV_CONNECT, so a non-empty vector means the attempt has ended, well or
  // badly. 0 is success; the tests here also see ECONNREFUSED and -1.
  std::vector<int> connect_errors;
  // The int that came with each EL_EV_SEND. After a write that worked it is the number of bytes
  // written.
  std::vector<int> send_results;
  std::string received;
  bool closed = false;
  // When false, the bytes stay in recv_buf, so the buffer keeps growing from one read to the next.
  bool consume = true;
  uint32_t max_recv_len = 0;
  // Queued and flagged when the connect succeeds.
  std::string send_on_connect;
  uint32_t flags_on_connect = 0;
  int count(int ev) const { return static_cast<int>(std::count(events.begin(), events.end(), ev)); }
};

// Relies on user_data pointing at a live CoreEvents, which CoreLoop::connect sets up through the
// options. For EL_EV_CONNECT and EL_EV_SEND the data pointer is read as an int.
void coreHandler(el_connection* nc, int ev, void* data) {
  CoreEvents* r = static_cast<CoreEvents*>(nc->user_data);
  r->events.push_back(ev);
  switch (ev) {
    case EL_EV_CONNECT:
      r->connect_errors.push_back(*static_cast<int*>(data));
      if (*static_cast<int*>(data) == 0) {
        // Queuing and flagging inside the same event means the output is already in place when
        // EL_F_SEND_AND_CLOSE takes effect. A failed connect skips both.
        if (!r->send_on_connect.empty()) el_send_bytes(nc, r->send_on_connect.data(), r->send_on_connect.size());
        nc->flags |= r->flags_on_connect;
      }
      break;
    case EL_EV_RECV:
      // Measured before the bytes are taken out; after the removal below the length would read 0.
      r->max_recv_len = std::max(r->max_recv_len, nc->recv_buf.len);
      if (r->consume) {
        r->received.append(nc->recv_buf.buf, nc->recv_buf.len);
        el_buffer_remove(&nc->recv_buf, nc->recv_buf.len);
      }
      break;
    case EL_EV_SEND:
      r->send_results.push_back(*static_cast<int*>(data));
      break;
    case EL_EV_CLOSE:
      r->closed = true;
      break;
    default:
      break;
  }
}

// A manager for one test; declare the CoreEvents it reports to before it.
struct CoreLoop {
  el_manager mgr;
  CoreLoop() { el_manager_init(&mgr, nullptr); }
  // Freeing the manager still raises EL_EV_CLOSE on open connections, and the handler then writes
  // to their CoreEvents. Locals are destroyed in reverse order, so events declared earlier are
  // still alive here.
  ~CoreLoop() { el_manager_free(&mgr); }

  // Returns null when the attempt cannot even start, with the reason in *error if the caller
  // passed one. Later failures arrive as events instead.
  el_connection* connect(const std::string& address, CoreEvents* events, const char** error = nullptr) {
    el_connect_opts opts;
    // Options not set below must read as zero or null, not as stack leftovers.
    memset(&opts, 0, sizeof(opts));
    opts.user_data = events;
    opts.error_string = error;
    return el_connect_address_opt(&mgr, address.c_str(), coreHandler, opts);
  }

  // Polls until pred holds, at most `bound` of real time; `each` runs
  // between passes (a peer's side of the conversation).
  template <class Pred, class Each>
  bool pollUntil(Pred pred, Each each, std::chrono::seconds bound = std::chrono::seconds(10)) {
    // A steady clock keeps the bound right even if the system time is changed during the run.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The predicate is tested before the first pass, so a condition that already holds costs no
    // polling and raises no further events.
    while (!pred()) {
      // The deadline is looked at only between passes, so `each` must not block or the bound no
      // longer holds.
      if (std::chrono::steady_clock::now() > deadline) return false;
      el_manager_poll(&mgr, 5);
      each();
    }
    return true;
  }
  template <class Pred>
  bool pollUntil(Pred pred) {
    return pollUntil(pred, [] {});
  }
};


// A TCP peer: listens on loopback, accepts with a bound.
struct CoreListener {
  int fd = -1;
  uint16_t port = 0;
  CoreListener() {
    // Fills in the port the socket was bound to. Tests take it from here, so no fixed port number
    // is needed.
    fd = KZPLAT::test::bindLoopback(SOCK_STREAM, &port);
  }
  ~CoreListener() {
    if (fd >= 0) close(fd);
  }
  // Carries no scheme, which the address parser takes as TCP.
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  // The accepted socket (non-blocking), or -1 after 10 s.
  int accept() {
    pollfd p{fd, POLLIN, 0};
    // Anything but 1 is a timeout (0) or an error (-1); going on to accept on a blocking listener
    // could then hang the test.
    if (poll(&p, 1, 10000) != 1) return -1;
    // SOCK_NONBLOCK matters to coreDrain, which calls recv without flags and counts on EAGAIN to
    // stop.
    const int peer = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    return peer;
  }
};

// Owns one descriptor for a scope. A negative value is skipped on destruction, so it can wrap a
// failed accept, and a test that closes early sets fd to -1 to prevent a second close.
struct CoreFd {
  int fd;
  explicit CoreFd(int f) : fd(f) {}
  ~CoreFd() {
    if (fd >= 0) close(fd);
  }
};

// Reads what is there without blocking; true at end of stream.
bool coreDrain(int fd, std::string* into) {
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      into->append(buf, static_cast<size_t>(n));
      continue;
    }
    // Only "nothing to read now" returns false. Other errors, such as a reset, count as the end,
    // so a caller polling for it does not wait for bytes that cannot come.
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// ---------------------------------------------------------------------------

TEST(EvloopBuffer, InsertAppendRemove) {
  el_buffer b;
  el_buffer_init(&b, 0);
  // 5 bytes are needed and half of 5 is 2, hence the size of 7 below.
  EXPECT_EQ(5u, el_buffer_append(&b, "hello", 5));
  // Growth takes half the needed size again.
  EXPECT_EQ(7u, b.size);
  EXPECT_EQ(6u, el_buffer_append(&b, " world", 6));
  // 11 bytes are needed and half of 11 is 5, giving 16.
  EXPECT_EQ(16u, b.size);
  // The 12th byte fits in the 16 already there; the tail " world" has to move up by one.
  EXPECT_EQ(1u, el_buffer_insert(&b, 5, ",", 1));
  EXPECT_EQ("hello, world", std::string(b.buf, b.len));
  // A null source only reserves room at the offset.
  EXPECT_EQ(2u, el_buffer_insert(&b, 0, nullptr, 2));
  EXPECT_EQ(14u, b.len);
  // The two reserved bytes hold no promised value, so the comparison starts after them.
  EXPECT_EQ("hello, world", std::string(b.buf + 2, b.len - 2));

  struct RemoveCase {
    size_t n;
    const char* left;
  };
  // The rows build on each other. Removing 0 changes nothing, and 100 is more than the 12 bytes
  // held, so it is ignored rather than emptying the buffer. Then 7 takes "hello, " and 5 takes the
  // rest.
  const RemoveCase cases[] = {{0, "hello, world"}, {100, "hello, world"}, {7, "world"}, {5, ""}};
  // Drops the two reserved bytes so that the first row starts from the plain text.
  el_buffer_remove(&b, 2);
  for (const RemoveCase& c : cases) {
    el_buffer_remove(&b, c.n);
    EXPECT_EQ(c.left, std::string(b.buf, b.len)) << "remove " << c.n;
  }
  // An offset past the end is a programming error; release builds refuse it.
  EXPECT_DEBUG_DEATH(EXPECT_EQ(0u, el_buffer_insert(&b, b.len + 1, "x", 1)), "off <= a->len");
  // Holds in both builds: a debug build dies in a child process, leaving this copy untouched, and
  // a release build returns 0 without inserting.
  EXPECT_EQ(0u, b.len);
  el_buffer_free(&b);
  EXPECT_EQ(nullptr, b.buf);
  EXPECT_EQ(0u, b.size);
}

TEST(EvloopBuffer, RefusesToGrowPast32Bits) {
  // The length is forged: the insert must refuse before touching the bytes.
  char bytes[16] = {};
  // Length and size are equal, so there is no spare room and the append has to grow. 4294967287 +
  // 10 would wrap to 1 in 32 bits and look like a tiny request. The bytes live on the stack, so
  // this buffer must not be freed.
  el_buffer b{bytes, UINT32_MAX - 8, UINT32_MAX - 8};
  EXPECT_EQ(0u, el_buffer_append(&b, "0123456789", 10));
  EXPECT_EQ(UINT32_MAX - 8, b.len);
  EXPECT_EQ(bytes, b.buf);
}

TEST(EvloopBuffer, AdoptResizeTrim) {
  el_buffer b;
  el_buffer_init(&b, 32);
  EXPECT_EQ(32u, b.size);
  // Adopted chunks must come from malloc, since ownership passes to the buffer; the test frees
  // neither chunk itself.
  char* first = static_cast<char*>(malloc(4));
  memcpy(first, "abcd", 4);
  // An empty buffer takes the chunk itself.
  EXPECT_EQ(4u, el_buffer_adopt(&b, first, 4));
  // Pointer equality shows that nothing was copied: the 32-byte allocation gave way to the chunk,
  // and the size fell to 4.
  EXPECT_EQ(first, b.buf);
  EXPECT_EQ(4u, b.size);
  char* second = static_cast<char*>(malloc(2));
  memcpy(second, "ef", 2);
  // The buffer already holds data, so these bytes are joined to the end instead of replacing the
  // block.
  EXPECT_EQ(2u, el_buffer_adopt(&b, second, 2));
  EXPECT_EQ("abcdef", std::string(b.buf, b.len));

  EXPECT_EQ(-1, el_buffer_resize(&b, 3));  // would lose bytes in use
  EXPECT_EQ(0, el_buffer_resize(&b, 64));
  EXPECT_EQ(64u, b.size);
  // Gives back the unused room: size 64 with 6 bytes in use becomes 6.
  el_buffer_trim(&b);
  EXPECT_EQ(6u, b.size);
  EXPECT_EQ("abcdef", std::string(b.buf, b.len));
  el_buffer_free(&b);
}

TEST(EvloopAddress, ParsesEveryForm) {
  KZPLAT::test::TempDir dir("evloop");
  ASSERT_TRUE(dir.ok());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the parser can read it.
  std::ofstream(dir.file("hosts")) << "# comment 10.9.9.9 commented\n"
                                      "10.0.0.7\talpha beta # gamma\n"
                                      "::1 sixer\n";
  el_set_hosts_file(dir.file("hosts").c_str());

  // The defaults let a failing row give only its text and result; the other members are not
  // checked for it.
  struct Case {
    const char* text;
    int result;  // 1: > 0 with the address, 0: DNS, -1: failure
    const char* ip = nullptr;
    int port = 0;
    int proto = SOCK_STREAM;
    const char* host = "";
  };
  const Case cases[] = {
      {"1.2.3.4:80", 1, "1.2.3.4", 80, SOCK_STREAM, "1.2.3.4"},
      {"tcp://10.0.0.1:65535", 1, "10.0.0.1", 65535, SOCK_STREAM, "10.0.0.1"},
      {"udp://127.0.0.1:53", 1, "127.0.0.1", 53, SOCK_DGRAM, "127.0.0.1"},
      {"1.2.3.4:80,rest", 1, "1.2.3.4", 80, SOCK_STREAM, "1.2.3.4"},
      {"1.2.3.4:80 rest", 1, "1.2.3.4", 80, SOCK_STREAM, "1.2.3.4"},
      {"alpha:8080", 1, "10.0.0.7", 8080, SOCK_STREAM, "alpha"},
      {"udp://beta:9", 1, "10.0.0.7", 9, SOCK_DGRAM, "beta"},
      {":8080", 1, "0.0.0.0", 8080, SOCK_STREAM, ""},
      {"8080", 1, "0.0.0.0", 8080, SOCK_STREAM, ""},
      {"example.test:443", 0, nullptr, 443, SOCK_STREAM, "example.test"},
      {"Alpha:1", 0, nullptr, 1, SOCK_STREAM, "Alpha"},    // hosts names compare exactly
      {"gamma:1", 0, nullptr, 1, SOCK_STREAM, "gamma"},    // after a comment
      {"sixer:1", 0, nullptr, 1, SOCK_STREAM, "sixer"},    // IPv6 lines give nothing
      {"commented:1", 0, nullptr, 1, SOCK_STREAM, "commented"},
      {"300.example:80", 0, nullptr, 80, SOCK_STREAM, "300.example"},
      {"1.2.3.4.example:80", 0, nullptr, 80, SOCK_STREAM, "1.2.3.4.example"},
      {"1.2.3.4:65536", -1},
      {"1.2.3.4:80x", -1},
      {"1.2.3.4:-1", -1},
      {"1.2.3.4", -1},
      {"256.1.1.1:80", -1},
      {"1.2.3.4444:80", -1},
      {"example.test:70000", -1},
      {"example.test:80/path", -1},
      {"example.test", -1},
      {"exa mple:80", -1},
      {"", -1},
      {"udp://", -1},
  };
  for (const Case& c : cases) {
    sockaddr_in sa;
    // Starts at a value no row expects, so a parser that leaves it unset fails the check.
    int proto = -1;
    char host[200];
    const int rc = el_parse_socket_address(c.text, &sa, &proto, host, sizeof(host));
    SCOPED_TRACE(c.text);
    if (c.result < 0) {
      EXPECT_EQ(-1, rc);
      continue;
    }
    if (c.result == 0) {
      // The IP is unknown until the lookup, but port, protocol and host must already be filled in,
      // so the checks after this branch still apply.
      EXPECT_EQ(0, rc);
    } else {
      EXPECT_GT(rc, 0);
      char ip[INET_ADDRSTRLEN];
      EXPECT_STREQ(c.ip, inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof(ip)));
    }
    EXPECT_EQ(c.port, ntohs(sa.sin_port));
    EXPECT_EQ(c.proto, proto);
    EXPECT_STREQ(c.host, host);
  }
  // The count of characters read stops at the separator.
  sockaddr_in sa;
  int proto;
  EXPECT_EQ(10, el_parse_socket_address("1.2.3.4:80,x", &sa, &proto, nullptr, 0));
  const std::string long_name = std::string(200, 'a') + ":80";
  // The overlong name is refused although no host buffer was passed, so the refusal does not
  // depend on the caller's buffer size.
  EXPECT_EQ(-1, el_parse_socket_address(long_name.c_str(), &sa, &proto, nullptr, 0));
  // The path is not tied to any manager, so without this reset later tests would still be pointed
  // at this test's file.
  el_set_hosts_file(nullptr);
}

TEST(EvloopConnect, FailuresGiveTheirTextAndNoConnection) {
  CoreEvents events;
  CoreLoop loop;
  const char* error = nullptr;
  // 99999 is above the highest port, 65535, so parsing fails before any socket matters.
  EXPECT_EQ(nullptr, loop.connect("1.2.3.4:99999", &events, &error));
  EXPECT_STREQ("cannot parse address", error);
  // No query can carry a 64-byte label: the lookup cannot even start.
  error = nullptr;
  el_set_nameserver("udp://127.0.0.1:9");
  EXPECT_EQ(nullptr, loop.connect(std::string(64, 'x') + ".test:80", &events, &error));
  EXPECT_STREQ("cannot schedule DNS lookup", error);
  el_set_nameserver(nullptr);
  EXPECT_EQ(nullptr, loop.mgr.active_connections);
  // A failure reported through the null return raises no events, so callers must not wait for
  // EL_EV_CLOSE after it.
  EXPECT_TRUE(events.events.empty());
}

TEST(EvloopTcp, RoundTripIdlePollsAndPeerClose) {
  CoreListener listener;
  ASSERT_GE(listener.fd, 0);
  CoreEvents events;
  CoreLoop loop;
  el_connection* nc = loop.connect(listener.address(), &events);
  ASSERT_NE(nullptr, nc);
  EXPECT_TRUE(nc->flags & EL_F_CONNECTING);
  EXPECT_EQ(nc, loop.mgr.active_connections);
  // Waits for either outcome, so a failed connect shows up as a wrong error value below instead of
  // a timeout.
  ASSERT_TRUE(loop.pollUntil([&] { return !events.connect_errors.empty(); }));
  EXPECT_EQ(0, events.connect_errors[0]);
  EXPECT_FALSE(nc->flags & EL_F_CONNECTING);
  // Accepting this late works because the kernel completes the handshake for a listening socket on
  // its own.
  CoreFd peer(listener.accept());
  ASSERT_GE(peer.fd, 0);

  char text[256];
  // Without EL_SOCK_STRINGIFY_REMOTE the text describes the local end, which on loopback has the
  // same IP as the peer.
  el_connection_address_text(nc, text, sizeof(text), EL_SOCK_STRINGIFY_IP);
  EXPECT_STREQ("127.0.0.1", text);
  el_connection_address_text(nc, text, sizeof(text),
                             EL_SOCK_STRINGIFY_IP | EL_SOCK_STRINGIFY_PORT | EL_SOCK_STRINGIFY_REMOTE);
  EXPECT_EQ(listener.address(), text);
  el_connection_address_text(nc, text, sizeof(text), EL_SOCK_STRINGIFY_PORT | EL_SOCK_STRINGIFY_REMOTE);
  EXPECT_EQ(std::to_string(listener.port), text);
  el_connection_address_text(nc, nullptr, 0, EL_SOCK_STRINGIFY_IP);  // nothing to write into

  // Client to peer.
  const std::string hello = "hello peer";
  el_send_bytes(nc, hello.data(), hello.size());
  std::string at_peer;
  // el_send_bytes only queues; the polling passes do the writing while the peer's side reads
  // between them.
  ASSERT_TRUE(loop.pollUntil([&] { return at_peer.size() >= hello.size(); },
                             [&] { coreDrain(peer.fd, &at_peer); }));
  EXPECT_EQ(hello, at_peer);
  EXPECT_EQ(0u, nc->send_buf.len);
  ASSERT_FALSE(events.send_results.empty());
  EXPECT_EQ(static_cast<int>(hello.size()), events.send_results.back());

  // Peer to client, then idle passes raise EL_EV_POLL.
  ASSERT_EQ(5, send(peer.fd, "reply", 5, 0));
  ASSERT_TRUE(loop.pollUntil([&] { return events.received == "reply"; }));
  const int polls = events.count(EL_EV_POLL);
  // With a single connection, one pass adds exactly one EL_EV_POLL, hence the count taken just
  // before.
  el_manager_poll(&loop.mgr, 0);
  EXPECT_EQ(polls + 1, events.count(EL_EV_POLL));

  close(peer.fd);
  // The descriptor number may be reused once closed, so the destructor must not close it again.
  peer.fd = -1;
  ASSERT_TRUE(loop.pollUntil([&] { return events.closed; }));
  EXPECT_EQ(nullptr, loop.mgr.active_connections);
  EXPECT_EQ(EL_EV_CLOSE, events.events.back());
}

TEST(EvloopTcp, SendAndCloseDrainsBeforeClosing) {
  CoreListener listener;
  CoreEvents events;
  // Large enough to need several writes.
  events.send_on_connect = std::string(3 * 1024 * 1024, 'z');
  events.flags_on_connect = EL_F_SEND_AND_CLOSE;
  CoreLoop loop;
  ASSERT_NE(nullptr, loop.connect(listener.address(), &events));
  ASSERT_TRUE(loop.pollUntil([&] { return !events.connect_errors.empty(); }));
  CoreFd peer(listener.accept());
  std::string at_peer;
  bool eof = false;
  // Waits for the peer's end of stream, not for the client's close event, because bytes may still
  // sit in the socket after the client has closed. Reading between passes also frees room for the
  // next write.
  ASSERT_TRUE(loop.pollUntil([&] { return eof; }, [&] { eof = coreDrain(peer.fd, &at_peer); }));
  EXPECT_TRUE(events.closed);
  EXPECT_EQ(events.send_on_connect.size(), at_peer.size());
  EXPECT_EQ(events.send_on_connect, at_peer);
}

TEST(EvloopTcp, RefusedConnectReportsErrorThenClose) {
  uint16_t port = 0;
  // Keeping the socket bound reserves the port, so no other process can start listening there
  // while the connect is refused. It is closed only after the polling ends.
  const int fd = KZPLAT::test::bindLoopback(SOCK_STREAM, &port, false);  // bound, not listening
  ASSERT_GE(fd, 0);
  CoreEvents events;
  CoreLoop loop;
  // The refusal is not known yet at this point: the call returns a connection, and the error comes
  // through EL_EV_CONNECT.
  ASSERT_NE(nullptr, loop.connect("127.0.0.1:" + std::to_string(port), &events));
  ASSERT_TRUE(loop.pollUntil([&] { return events.closed; }));
  close(fd);
  ASSERT_EQ(1u, events.connect_errors.size());
  EXPECT_EQ(ECONNREFUSED, events.connect_errors[0]);
  EXPECT_EQ(EL_EV_CLOSE, events.events.back());
  EXPECT_EQ(1, events.count(EL_EV_CLOSE));
}

TEST(EvloopTcp, ResetByPeerClosesTheConnection) {
  CoreListener listener;
  CoreEvents events;
  CoreLoop loop;
  el_connection* nc = loop.connect(listener.address(), &events);
  ASSERT_TRUE(loop.pollUntil([&] { return !events.connect_errors.empty(); }));
  {
    CoreFd peer(listener.accept());
    // Linger switched on with a zero timeout makes close send a reset instead of an orderly end of
    // stream. The enclosing block ends right after, which triggers that close.
    linger hard{1, 0};
    setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  }
  // Whichever of the read and the write meets the reset first, the
  // connection closes and pending output is not retried forever.
  const std::string data(1 << 20, 'r');
  // No polling pass runs between the connect event and this call, so the loop has not yet acted on
  // the reset and nc is still usable.
  el_send_bytes(nc, data.data(), data.size());
  ASSERT_TRUE(loop.pollUntil([&] { return events.closed; }));
  for (int r : events.send_results) EXPECT_NE(0, r);
}

TEST(EvloopTcp, ReceiveBufferIsCapped) {
  CoreListener listener;
  CoreEvents events;
  events.consume = false;  // the handler never takes the bytes
  CoreLoop loop;
  ASSERT_NE(nullptr, loop.connect(listener.address(), &events));
  ASSERT_TRUE(loop.pollUntil([&] { return !events.connect_errors.empty(); }));
  CoreFd peer(listener.accept());
  const std::vector<char> block(256 * 1024, 'c');
  size_t sent = 0;
  ASSERT_TRUE(loop.pollUntil([&] { return events.closed; },
                             [&] {
                               // The client closes while the peer is still sending; without
                               // MSG_NOSIGNAL that write could raise SIGPIPE and end the test
                               // process. When the socket is full, send returns -1 and the next
                               // pass tries again.
                               const ssize_t n = send(peer.fd, block.data(), block.size(), MSG_NOSIGNAL);
                               if (n > 0) sent += static_cast<size_t>(n);
                             },
                             std::chrono::seconds(60)));
  EXPECT_GT(sent, static_cast<size_t>(EL_MAX_RECV_BUFFER_SIZE));
  EXPECT_LE(events.max_recv_len, EL_MAX_RECV_BUFFER_SIZE);
  // Together with the upper limit this pins the close to the last 1 MiB below the cap, so a
  // connection dropped much too early fails as well.
  EXPECT_GT(events.max_recv_len, EL_MAX_RECV_BUFFER_SIZE - 1024 * 1024);
}

TEST(EvloopDispatch, UserHandlerChangesOnlyItsBits) {
  struct Case {
    uint32_t set;
    uint32_t clear;
    uint32_t kept_set;
  };
  // Only user bits, the close bits, the websocket bits and the chunk bit stick.
  const Case cases[] = {
      {EL_F_UDP | EL_F_USER_3, 0, EL_F_USER_3},
      {EL_F_SSL_HANDSHAKE_DONE | EL_F_CLOSE_IMMEDIATELY, 0, EL_F_CLOSE_IMMEDIATELY},
      {EL_F_IS_WEBSOCKET | EL_F_DELETE_CHUNK | EL_F_LISTENING, 0, EL_F_IS_WEBSOCKET | EL_F_DELETE_CHUNK},
      {EL_F_SEND_AND_CLOSE | EL_F_WEBSOCKET_NO_DEFRAG | EL_F_WANT_READ, 0,
       EL_F_SEND_AND_CLOSE | EL_F_WEBSOCKET_NO_DEFRAG},
      {0, EL_F_CONNECTING | EL_F_USER_1, 0},
  };
  for (const Case& c : cases) {
    el_connection nc;
    memset(&nc, 0, sizeof(nc));
    // One bit the user handler may not touch and one it may, so each row shows both what is
    // restored and what is kept.
    nc.flags = EL_F_CONNECTING | EL_F_USER_1;
    // Static because a lambda that captures nothing is needed to convert to a plain function
    // pointer, yet it must see the current row.
    static uint32_t set_bits, clear_bits;
    set_bits = c.set;
    clear_bits = c.clear;
    nc.handler = [](el_connection* conn, int, void*) { conn->flags = (conn->flags | set_bits) & ~clear_bits; };
    // A null handler makes the dispatcher pick the connection's own.
    el_dispatch_event(&nc, nullptr, EL_EV_POLL, nullptr);
    const uint32_t expected_user1 = (c.clear & EL_F_USER_1) ? 0 : EL_F_USER_1;
    // In the first row EL_F_UDP is dropped and EL_F_USER_3 stays beside the two starting bits. In
    // the last row both are cleared by the handler, but EL_F_CONNECTING comes back, leaving it
    // alone.
    EXPECT_EQ(EL_F_CONNECTING | expected_user1 | c.kept_set, nc.flags) << std::hex << c.set;
  }
}

TEST(EvloopDispatch, ProtocolHandlerComesFirstAndIsTrusted) {
  el_connection nc;
  memset(&nc, 0, sizeof(nc));
  static std::vector<std::string> calls;
  // The vector is static and outlives the test body, so a repeated run would otherwise begin with
  // old entries.
  calls.clear();
  nc.handler = [](el_connection*, int ev, void*) { calls.push_back("user " + std::to_string(ev)); };
  nc.proto_handler = [](el_connection* conn, int ev, void* data) {
    calls.push_back("proto " + std::to_string(ev));
    conn->flags |= EL_F_SSL_HANDSHAKE_DONE;  // the library's own handlers may
    // Passing the event on is the protocol handler's job. The dispatcher does not call the user
    // handler again afterwards, as the two-entry list below shows.
    el_dispatch_event(conn, conn->handler, ev, data);
  };
  el_dispatch_event(&nc, nullptr, EL_EV_RECV, nullptr);
  EXPECT_EQ((std::vector<std::string>{"proto 3", "user 3"}), calls);
  EXPECT_TRUE(nc.flags & EL_F_SSL_HANDSHAKE_DONE);
  // An explicit handler is called as given.
  el_dispatch_event(&nc, nc.handler, EL_EV_SEND, nullptr);
  EXPECT_EQ("user 4", calls.back());
}

TEST(EvloopUdp, RoundTripAcceptsOnlyThePeer) {
  uint16_t port = 0, stranger_port = 0;
  CoreFd peer(KZPLAT::test::bindLoopback(SOCK_DGRAM, &port));
  CoreFd stranger(KZPLAT::test::bindLoopback(SOCK_DGRAM, &stranger_port));
  ASSERT_GE(peer.fd, 0);
  CoreEvents events;
  CoreLoop loop;
  el_connection* nc = loop.connect("udp://127.0.0.1:" + std::to_string(port), &events);
  ASSERT_NE(nullptr, nc);
  EXPECT_TRUE(nc->flags & EL_F_UDP);
  // UDP has no handshake, yet EL_EV_CONNECT is still delivered, so handlers can treat both
  // transports alike.
  ASSERT_TRUE(loop.pollUntil([&] { return !events.connect_errors.empty(); }));
  EXPECT_EQ(0, events.connect_errors[0]);

  el_send_bytes(nc, "ping", 4);
  char buf[64];
  sockaddr_in from;
  socklen_t from_len = sizeof(from);
  ssize_t n = -1;
  ASSERT_TRUE(loop.pollUntil([&] { return n > 0; }, [&] {
    // Also records the client's address, which the two sendto calls below need as their
    // destination. MSG_DONTWAIT keeps the loop running while nothing has arrived.
    n = recvfrom(peer.fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
  }));
  EXPECT_EQ("ping", std::string(buf, static_cast<size_t>(n)));

  // A datagram from anyone but the peer never arrives.
  sendto(stranger.fd, "forged", 6, 0, reinterpret_cast<sockaddr*>(&from), from_len);
  sendto(peer.fd, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), from_len);
  ASSERT_TRUE(loop.pollUntil([&] { return !events.received.empty(); }));
  // Gives a late datagram further passes to arrive before the text is compared.
  for (int i = 0; i < 5; ++i) el_manager_poll(&loop.mgr, 10);
  EXPECT_EQ("pong", events.received);
}

TEST(EvloopManager, FreeClosesEveryConnection) {
  CoreListener listener;
  uint16_t port = 0;
  CoreFd udp_peer(KZPLAT::test::bindLoopback(SOCK_DGRAM, &port));
  uint16_t silent_port = 0;
  // Bound but never read or answered, so the lookup below is still pending when the manager is
  // freed.
  CoreFd silent_dns(KZPLAT::test::bindLoopback(SOCK_DGRAM, &silent_port));
  el_set_nameserver(("udp://127.0.0.1:" + std::to_string(silent_port)).c_str());
  // Declared outside the inner block because the close events are raised by the loop's destructor
  // at its end.
  CoreEvents tcp_events, udp_events, resolving_events;
  {
    CoreLoop loop;
    ASSERT_NE(nullptr, loop.connect(listener.address(), &tcp_events));
    ASSERT_NE(nullptr, loop.connect("udp://127.0.0.1:" + std::to_string(port), &udp_events));
    // Not in the list while resolving; it ends with its lookup.
    ASSERT_NE(nullptr, loop.connect("pending.test:80", &resolving_events));
  }
  el_set_nameserver(nullptr);
  EXPECT_TRUE(tcp_events.closed);
  EXPECT_TRUE(udp_events.closed);
  // Even an unfinished lookup reports its failed connect first and then the close, so a handler
  // sees the same order as for a refused connection.
  EXPECT_EQ((std::vector<int>{EL_EV_CONNECT, EL_EV_CLOSE}), resolving_events.events);
  EXPECT_EQ((std::vector<int>{-1}), resolving_events.connect_errors);
  el_manager_free(nullptr);
}

TEST(EvloopSend, FormattedTextOfAnyLength) {
  CoreListener listener;
  CoreEvents events;
  CoreLoop loop;
  el_connection* nc = loop.connect(listener.address(), &events);
  ASSERT_NE(nullptr, nc);
  EXPECT_EQ(9, el_send_formatted(nc, "%s %d", "short", 123));
  const std::string long_text(300, 'L');
  // 1 + 300 + 1 + 3 = 305: the return value is the full formatted length, with 7 padded to 007.
  EXPECT_EQ(305, el_send_formatted(nc, "<%s>%03d", long_text.c_str(), 7));
  // No pass has run, so both texts still wait in send_buf, in call order, although the connection
  // is not yet established.
  EXPECT_EQ("short 123<" + long_text + ">007", std::string(nc->send_buf.buf, nc->send_buf.len));
}

}  // namespace
