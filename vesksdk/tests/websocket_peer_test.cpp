// The websocket client against a real peer: a python3-websockets server
// (testbed/websocket_peer.py) on loopback, over ws and wss. The wss peer's
// certificate comes from a CA made by the test with the openssl command line;
// the client trusts it through SSL_CERT_FILE.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "vesksdk/src/evloop.h"
#include "vesksdk/src/evloop_http.h"


namespace {

// The peer script beside this source.
std::string peerTScript() { return KZPLAT::test::sourceTreePath(__FILE__, "../../testbed/websocket_peer.py"); }

// One recorded callback. Only EL_EV_CONNECT fills code, and only the frame, control-frame and pong
// events fill data and flags; for other events those fields stay zero or empty, so test ev before
// reading them.
struct PeerTEvent {
  int ev;
  int code;
  std::string data;
  unsigned flags;
};

// Declared ahead of the fixture because open() passes it by name, and a friend declaration alone
// does not make a name visible to ordinary lookup.
void peerTHandler(el_connection* nc, int ev, void* data);

// Fixture that owns the event loop, the peer process and the list of what the client reported.
// Tests turn the loop themselves through pollUntil(); peerTHandler finds the fixture through the
// manager's user_data and appends to _events, which the assertions then read.
class WebsocketPeer : public ::testing::Test {
  friend void peerTHandler(el_connection* nc, int ev, void* data);

 protected:
  void SetUp() override { el_manager_init(&_mgr, this); }
  // The manager is freed here, while _events still exists, so an event raised during the freeing
  // still has a list to go into. The hosts file is set without naming a manager, so it is cleared
  // to keep it from reaching the next test.
  void TearDown() override {
    el_manager_free(&_mgr);
    el_set_hosts_file(nullptr);
  }

  // Starts the peer (TLS with the test CA's certificate when asked) and
  // returns its port, 0 on failure.
  int startPeer(bool tls) {
    std::vector<std::string> args{"/usr/bin/python3", peerTScript()};
    if (tls) {
      if (!KZPLAT::test::testCa().ok) return 0;
      args.insert(args.end(), {"--cert", KZPLAT::test::testCa().cert, "--key", KZPLAT::test::testCa().key});
    }
    std::string line;
    // The first line the peer prints is its port number.
    if (!_peer.start(args) || !_peer.readLine(&line)) return 0;
    // atoi gives 0 for text that is not a number, which matches the failure value the callers test
    // with ASSERT_GT(port, 0).
    return std::atoi(line.c_str());
  }

  // Keeps the connection for send(). _nc is not cleared when the connection closes, so call send()
  // only while it is open; the next open() replaces it.
  el_connection* open(const std::string& url) {
    _nc = el_connect_websocket(&_mgr, peerTHandler, url.c_str());
    return _nc;
  }
  // Opens ws:// (or wss:// through the test host name) to the peer's path
  // and waits for the handshake.
  bool openAndWait(int port, const std::string& path, bool tls = false) {
    // Both settings have to be in place before open() starts the connection that depends on them.
    if (tls) {
      setenv("SSL_CERT_FILE", KZPLAT::test::testCa().ca.c_str(), 1);
      el_set_hosts_file(KZPLAT::test::testCa().hosts.c_str());
    }
    const std::string url =
        std::string(tls ? "wss://" : "ws://") + (tls ? KZPLAT::test::kTestPeerHost : "127.0.0.1") + ":" + std::to_string(port) + path;
    if (open(url) == nullptr) return false;
    // Waiting for the close as well lets a refused connection fail at once instead of using up the
    // whole timeout; the second check then tells the two outcomes apart.
    return pollUntil([&] { return has(EL_EV_WEBSOCKET_HANDSHAKE_DONE) || has(EL_EV_CLOSE); }) &&
           has(EL_EV_WEBSOCKET_HANDSHAKE_DONE);
  }

  // Turns the loop until pred holds, or gives up after ten seconds. pred is tested before the
  // first poll, so a condition that already holds returns without touching the network. The
  // deadline uses steady_clock, so a test that moves a ManualClock does not shorten it.
  bool pollUntil(const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      el_manager_poll(&_mgr, 5);
    }
    return true;
  }
  bool has(int ev) const { return count(ev) > 0; }
  size_t count(int ev) const {
    size_t n = 0;
    for (const PeerTEvent& e : _events) n += e.ev == ev ? 1 : 0;
    return n;
  }
  // Returns copies in arrival order, so a result stays valid while later polls add to _events.
  std::vector<PeerTEvent> of(int ev) const {
    std::vector<PeerTEvent> out;
    for (const PeerTEvent& e : _events) {
      if (e.ev == ev) out.push_back(e);
    }
    return out;
  }
  // Events from the handshake on, without the I/O ones.
  std::vector<int> protocolEvents() const {
    std::vector<int> out;
    for (const PeerTEvent& e : _events) {
      // Relies on the numbering of the event constants: those from the handshake upwards are kept
      // by comparison, and EL_EV_CLOSE has to be named separately.
      if (e.ev >= EL_EV_WEBSOCKET_HANDSHAKE_DONE || e.ev == EL_EV_CLOSE) out.push_back(e.ev);
    }
    return out;
  }
  void send(int op, const std::string& payload) { el_websocket_send_frame(_nc, op, payload.data(), payload.size()); }

  el_manager _mgr{};
  el_connection* _nc = nullptr;
  KZPLAT::test::ChildProcess _peer;
  std::vector<PeerTEvent> _events;
};

void peerTHandler(el_connection* nc, int ev, void* data) {
  // These would only fill the list with entries that no test looks at.
  if (ev == EL_EV_POLL || ev == EL_EV_RECV || ev == EL_EV_SEND) return;
  auto* self = static_cast<WebsocketPeer*>(nc->mgr->user_data);
  PeerTEvent e{ev, 0, "", 0};
  if (ev == EL_EV_CONNECT) {
    // For this event data points to an int status: 0 when connected, anything else on failure.
    e.code = *static_cast<int*>(data);
  } else if (ev == EL_EV_WEBSOCKET_FRAME || ev == EL_EV_WEBSOCKET_CONTROL_FRAME || ev == EL_EV_WEBSOCKET_PONG) {
    auto* wm = static_cast<websocket_message*>(data);
    // Copied by size, since a payload may hold zero bytes and the record is read after the
    // callback has returned.
    e.data = std::string(reinterpret_cast<char*>(wm->data), wm->size);
    e.flags = wm->flags;
  }
  self->_events.push_back(e);
}

// Byte i is (i * 31 + seed) mod 256, so seed 3 gives 3, 34, 65 and so on. As 31 is odd, the
// pattern repeats only after 256 bytes, which exposes most lost or shifted bytes; a different seed
// tells messages of equal content length apart.
std::string peerTPattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xff);
  return s;
}

TEST_F(WebsocketPeer, EchoesEveryLengthFormIntact) {
  const int port = startPeer(false);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(openAndWait(port, "/echo"));
  // The sizes sit on the edges of the WebSocket length encodings: up to 125 fits the 7-bit field,
  // 126 to 65535 takes the 16-bit form, and 65536 upwards takes the 64-bit form.
  const size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 200000};
  for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
    send(WEBSOCKET_OP_BINARY, peerTPattern(sizes[i], static_cast<unsigned>(i)));
  }
  send(WEBSOCKET_OP_TEXT, "text stays text");
  // Seven binary messages plus the text one.
  ASSERT_TRUE(pollUntil([&] { return count(EL_EV_WEBSOCKET_FRAME) == 8; }));
  const std::vector<PeerTEvent> frames = of(EL_EV_WEBSOCKET_FRAME);
  for (size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(sizes[i]);
    // 0x80 is the final-fragment bit and 2 the binary opcode; the text frame below has opcode 1,
    // hence 0x81.
    EXPECT_EQ(frames[i].flags, 0x82u);
    EXPECT_EQ(frames[i].data.size(), sizes[i]);
    EXPECT_TRUE(frames[i].data == peerTPattern(sizes[i], static_cast<unsigned>(i)));
  }
  EXPECT_EQ(frames[7].flags, 0x81u);
  EXPECT_EQ(frames[7].data, "text stays text");
  EXPECT_FALSE(has(EL_EV_CLOSE));
}

TEST_F(WebsocketPeer, ThreeFragmentsArriveAsOneMessage) {
  const int port = startPeer(false);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(openAndWait(port, "/fragments"));
  ASSERT_TRUE(pollUntil([&] { return has(EL_EV_WEBSOCKET_FRAME); }));
  // A further message shows that reassembly has ended and the next frame starts a message of its
  // own. The count must be exactly 2, so fragments reported separately would not pass.
  send(WEBSOCKET_OP_BINARY, "after");
  ASSERT_TRUE(pollUntil([&] { return count(EL_EV_WEBSOCKET_FRAME) == 2; }));
  const std::vector<PeerTEvent> frames = of(EL_EV_WEBSOCKET_FRAME);
  // The literal is split because a hex escape takes every hex digit that follows: "\x01f" would be
  // the single byte 0x1f.
  EXPECT_EQ(frames[0].data,
            "\x01"
            "frag-one,frag-two,frag-three");
  EXPECT_EQ(frames[0].flags, 0x82u);
  EXPECT_EQ(frames[1].data, "after");
}

TEST_F(WebsocketPeer, PingsBothWays) {
  const int port = startPeer(false);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(openAndWait(port, "/ping"));
  // The peer sends "pong-received" only after our pong carried its payload.
  ASSERT_TRUE(pollUntil([&] { return has(EL_EV_WEBSOCKET_FRAME); }));
  const std::vector<PeerTEvent> controls = of(EL_EV_WEBSOCKET_CONTROL_FRAME);
  ASSERT_EQ(controls.size(), 1u);
  // Final bit 0x80 plus the ping opcode 9.
  EXPECT_EQ(controls[0].flags, 0x89u);
  EXPECT_EQ(controls[0].data, "server-ping");
  EXPECT_EQ(of(EL_EV_WEBSOCKET_FRAME)[0].data, "pong-received");

  send(WEBSOCKET_OP_PING, "client-ping");
  ASSERT_TRUE(pollUntil([&] { return has(EL_EV_WEBSOCKET_PONG); }));
  const std::vector<int> evs = protocolEvents();
  ASSERT_GE(evs.size(), 2u);
  // An incoming pong is reported twice, first as a control frame and then as EL_EV_WEBSOCKET_PONG,
  // and this order is part of what is tested.
  EXPECT_EQ(evs[evs.size() - 2], EL_EV_WEBSOCKET_CONTROL_FRAME);
  EXPECT_EQ(evs.back(), EL_EV_WEBSOCKET_PONG);
  EXPECT_EQ(of(EL_EV_WEBSOCKET_PONG)[0].data, "client-ping");
  EXPECT_EQ(of(EL_EV_WEBSOCKET_PONG)[0].flags, 0x8au);
}

TEST_F(WebsocketPeer, IdleConnectionPingsAfterThirtySeconds) {
  // Created before the connection opens, so that the idle time is measured on the clock the test
  // moves from the start.
  KZPLAT::ManualClock clock;
  const int port = startPeer(false);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(openAndWait(port, "/echo"));
  clock.advanceMs(30000);
  // Exactly 30000 ms is still within the limit, so several turns of the loop must send nothing.
  // The next step brings the total to 32000 ms, and a single ping is due.
  for (int i = 0; i < 5; ++i) el_manager_poll(&_mgr, 5);
  EXPECT_FALSE(has(EL_EV_WEBSOCKET_PING_SENT));
  clock.advanceMs(2000);
  ASSERT_TRUE(pollUntil([&] { return has(EL_EV_WEBSOCKET_PONG); }));
  EXPECT_EQ(count(EL_EV_WEBSOCKET_PING_SENT), 1u);
  EXPECT_EQ(of(EL_EV_WEBSOCKET_PONG)[0].data, "");
}

TEST_F(WebsocketPeer, ServerCloseCodesAreDeliveredAndAnswered) {
  const int port = startPeer(false);
  ASSERT_GT(port, 0);
  for (int code : {4001, 1000}) {
    SCOPED_TRACE(code);
    // Without this the close event from the first code would satisfy the waits of the second
    // round.
    _events.clear();
    ASSERT_TRUE(openAndWait(port, "/close/" + std::to_string(code)));
    ASSERT_TRUE(pollUntil([&] { return has(EL_EV_CLOSE); }));
    const std::vector<PeerTEvent> controls = of(EL_EV_WEBSOCKET_CONTROL_FRAME);
    ASSERT_EQ(controls.size(), 1u);
    EXPECT_EQ(controls[0].flags, 0x88u);
    // Guards the two byte reads and the substr(2) below, as a close frame may carry no payload at
    // all.
    ASSERT_GE(controls[0].data.size(), 2u);
    // The code comes first, high byte first: 4001 arrives as 0x0f 0xa1, and 15 * 256 + 161 = 4001.
    // The casts matter where char is signed, since 0xa1 would otherwise count as negative.
    EXPECT_EQ(static_cast<uint8_t>(controls[0].data[0]) * 256 + static_cast<uint8_t>(controls[0].data[1]), code);
    EXPECT_EQ(controls[0].data.substr(2), "bye " + std::to_string(code));
    EXPECT_EQ(protocolEvents().back(), EL_EV_CLOSE);
    // The peer saw its closing handshake completed with its own code.
    std::string line;
    ASSERT_TRUE(_peer.readLineStartingWith("closed ", &line));
    EXPECT_EQ(line, "closed " + std::to_string(code));
  }
}

TEST_F(WebsocketPeer, SecureEchoWithVerifiedCertificate) {
  ASSERT_TRUE(KZPLAT::test::testCa().ok);
  const int port = startPeer(true);
  ASSERT_GT(port, 0);
  ASSERT_TRUE(openAndWait(port, "/echo", true));
  // A TLS record carries at most 16384 bytes of plaintext, so this message has to be put together
  // from several records.
  send(WEBSOCKET_OP_BINARY, peerTPattern(65536, 3));
  send(WEBSOCKET_OP_BINARY, "\x01small");
  ASSERT_TRUE(pollUntil([&] { return count(EL_EV_WEBSOCKET_FRAME) == 2; }));
  EXPECT_TRUE(of(EL_EV_WEBSOCKET_FRAME)[0].data == peerTPattern(65536, 3));
  EXPECT_EQ(of(EL_EV_WEBSOCKET_FRAME)[1].data, "\x01small");
  EXPECT_EQ(of(EL_EV_CONNECT)[0].code, 0);
}

TEST_F(WebsocketPeer, UntrustedCertificateFailsTheConnection) {
  ASSERT_TRUE(KZPLAT::test::testCa().ok);
  const int port = startPeer(true);
  ASSERT_GT(port, 0);
  // Trusts a CA other than the one that signed the peer's certificate. The test calls open()
  // directly because openAndWait() would set the matching CA again.
  setenv("SSL_CERT_FILE", KZPLAT::test::testCa().otherCa.c_str(), 1);
  el_set_hosts_file(KZPLAT::test::testCa().hosts.c_str());
  ASSERT_NE(open(std::string("wss://") + KZPLAT::test::kTestPeerHost + ":" + std::to_string(port) + "/echo"), nullptr);
  ASSERT_TRUE(pollUntil([&] { return has(EL_EV_CLOSE); }));
  ASSERT_TRUE(has(EL_EV_CONNECT));
  EXPECT_NE(of(EL_EV_CONNECT)[0].code, 0);
  EXPECT_FALSE(has(EL_EV_WEBSOCKET_HANDSHAKE_DONE));
}

TEST_F(WebsocketPeer, SecureUrlNeverFallsBackToClearText) {
  // A plain TCP peer: the handshake cannot succeed, and the upgrade request
  // must not leave unencrypted.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // The port was left at 0 in bind(), so the kernel chose one; this reads it back for the URL.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  ASSERT_NE(open("wss://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/echo"), nullptr);

  int peer = -1;
  std::string received;
  bool answered = false;
  // The predicate also plays the server: between turns of the client's loop it accepts, reads and
  // replies on the same thread. That is why both sockets are non-blocking; a call with nothing to
  // do fails and is tried again on the next turn.
  ASSERT_TRUE(pollUntil([&] {
    if (peer < 0) peer = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (peer >= 0) {
      char buf[4096];
      const ssize_t n = recv(peer, buf, sizeof(buf), 0);
      if (n > 0) received.append(buf, static_cast<size_t>(n));
      if (!received.empty() && !answered) {
        const char reply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        // The :: is needed because the fixture's own send() hides the socket call. sizeof - 1
        // leaves out the terminating zero, and MSG_NOSIGNAL turns a write to a closed connection
        // into an error instead of a SIGPIPE.
        answered = ::send(peer, reply, sizeof(reply) - 1, MSG_NOSIGNAL) > 0;
      }
    }
    return has(EL_EV_CLOSE);
  }));
  ASSERT_TRUE(has(EL_EV_CONNECT));
  EXPECT_NE(of(EL_EV_CONNECT)[0].code, 0);
  EXPECT_FALSE(has(EL_EV_WEBSOCKET_HANDSHAKE_DONE));
  // The clear-text 400 reply must not be taken for an HTTP answer on a connection that asked for
  // TLS.
  EXPECT_FALSE(has(EL_EV_HTTP_REPLY));
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(static_cast<uint8_t>(received[0]), 0x16);  // a TLS handshake record
  EXPECT_EQ(received.find("GET "), std::string::npos);
  EXPECT_EQ(received.find("Sec-WebSocket-Key"), std::string::npos);
  if (peer >= 0) close(peer);
  close(listener);
}

}  // namespace
