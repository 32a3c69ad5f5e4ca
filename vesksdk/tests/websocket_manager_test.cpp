// The websocket channel: the process-wide manager on its own queue and its
// clients, against the testbed's websocket peer (a real server library, ws
// and wss) and against the raw scripted peer for what a server library will
// not do. Every listener call is recorded as a line of text.

#include "vesksdk/src/WebsocketManager.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "vesksdk/tests/RawWsPeer.h"

namespace {

using VeskSDK::WebsocketClient;
using VeskSDK::WebsocketManager;
using VeskSDK::test::RawWsPeer;
using VeskSDK::test::wsFrame;

std::string hexOf(const char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Records every call but onWsSend (writes happen at the library's pace) as
// "connect <address>", "message <kind> <hex>", "error <code>", "close <retry>".
class RecordingListener : public VeskSDK::WebsocketListener {
 public:
  void onWsMessage(int32_t kind, const char* payload, int32_t length) override {
    add("message " + std::to_string(kind) + " " + hexOf(payload, static_cast<size_t>(length)));
  }
  void onWsClose(bool retry) override { add(std::string("close ") + (retry ? "true" : "false")); }
  void onWsError(int32_t code) override { add("error " + std::to_string(code)); }
  void onWsConnect(const std::string& address) override { add("connect " + address); }
  void onWsSend() override { _sends.fetch_add(1); }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(_m);
    return _calls;
  }
  size_t count(const std::string& call) const {
    std::lock_guard<std::mutex> lock(_m);
    size_t n = 0;
    for (const std::string& c : _calls) n += c == call ? 1 : 0;
    return n;
  }
  // Waits (real time, bounded) until the call was made.
  bool waitFor(const std::string& call, std::chrono::seconds bound = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> lock(_m);
    return _cv.wait_for(lock, bound, [&] {
      for (const std::string& c : _calls) {
        if (c == call) return true;
      }
      return false;
    });
  }

 private:
  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(_m);
    _calls.push_back(call);
    _cv.notify_all();
  }

  mutable std::mutex _m;
  mutable std::condition_variable _cv;
  std::vector<std::string> _calls;
  std::atomic<int> _sends{0};
};

class WebsocketManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    WebsocketManager::resetForTest();
    el_set_hosts_file(nullptr);
    el_set_nameserver(nullptr);
    unsetenv("SSL_CERT_FILE");
  }
  WebsocketManager* manager() { return WebsocketManager::getInstance(); }
  // Destroys the client and waits until the manager dropped it.
  void destroy(WebsocketClient* client) {
    manager()->destroyConnection(client);
    manager()->flushForTest();
  }
};

// --- Against the testbed's websocket peer ---------------------------------

class WebsocketTestbed : public WebsocketManagerTest {
 protected:
  // Starts the peer with the scripts given as JSON; its port, 0 on failure.
  int startPeer(bool tls, const std::string& scripts) {
    std::ofstream(_dir.file("scripts.json")) << scripts;
    std::vector<std::string> args{"/usr/bin/python3",
                                  KZPLAT::test::sourceTreePath(__FILE__, "../../testbed/websocket_peer.py"),
                                  "--script", _dir.file("scripts.json")};
    if (tls) {
      if (!KZPLAT::test::testCa().ok) return 0;
      args.insert(args.end(), {"--cert", KZPLAT::test::testCa().cert, "--key", KZPLAT::test::testCa().key});
      setenv("SSL_CERT_FILE", KZPLAT::test::testCa().ca.c_str(), 1);
      el_set_hosts_file(KZPLAT::test::testCa().hosts.c_str());
    }
    std::string line;
    if (!_peer.start(args) || !_peer.readLine(&line)) return 0;
    return std::atoi(line.c_str());
  }
  std::string url(bool tls, int port, const std::string& path) const {
    return std::string(tls ? "wss://" : "ws://") + (tls ? KZPLAT::test::kTestPeerHost : "127.0.0.1") + ":" +
           std::to_string(port) + path;
  }

  KZPLAT::test::TempDir _dir{"vesk-wsm"};
  KZPLAT::test::ChildProcess _peer;
};

TEST_F(WebsocketTestbed, ServerActionsReachTheListener) {
  const std::string big = [] {
    std::string b(1, '\x01');
    for (int i = 0; i < 70000 - 1; ++i) b += static_cast<char>(i & 0xff);
    return b;
  }();
  struct Case {
    const char* script;
    const char* actions;
    std::vector<std::string> calls;  // after "connect 127.0.0.1"
    const char* logLine;             // a line the case must log, or none
    bool ends;                       // the connection ends
  };
  const Case cases[] = {
      {"kinds",
       R"([["send","01aa"],["send","02bbcc"],["send","14"],["send","63dd"]])",
       {"message 1 01aa", "message 2 02bbcc", "message 20 14", "message 99 63dd"},
       "get WS_MESSAGE_BIND message ",
       false},
      {"big", R"([["sendsize",70000,1]])", {"message 1 " + hexOf(big.data(), big.size())}, nullptr, false},
      {"conflict",
       R"([["close",4001,"sn taken"]])",
       {"error 4001", "close false"},
       "sn conflict, quit process!!! errorcode 4001, message sn taken",
       true},
      {"normal", R"([["close",1000,"bye"]])", {"error 1000", "close true"}, nullptr, true},
      // A ping whose payload reads like a conflict code ends nothing.
      {"ping", R"([["ping","0fa1"],["send","01ee"]])", {"error 0", "message 1 01ee"}, nullptr, false},
  };
  std::string scripts = "{";
  for (const Case& c : cases) scripts += std::string(scripts.size() > 1 ? "," : "") + "\"" + c.script + "\":" + c.actions;
  scripts += "}";

  for (bool tls : {false, true}) {
    const int port = startPeer(tls, scripts);
    ASSERT_GT(port, 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tls ? "wss " : "ws ") + c.script);
      KZPLAT::LogCapture log;
      RecordingListener listener;
      WebsocketClient* client = manager()->createConnection(url(tls, port, std::string("/script/") + c.script), &listener);
      ASSERT_NE(client, nullptr);
      std::vector<std::string> want{"connect 127.0.0.1"};
      want.insert(want.end(), c.calls.begin(), c.calls.end());
      ASSERT_TRUE(listener.waitFor(want.back()));
      if (c.ends) {
        // The library's close comes after the close frame's handling.
        ASSERT_TRUE(log.waitFor("EL_EV_CLOSE"));
      }
      manager()->flushForTest();
      EXPECT_EQ(listener.calls(), want);
      if (c.logLine != nullptr) {
      EXPECT_TRUE(log.contains(c.logLine));
    }
      destroy(client);
      // A client already closed sends nothing and reports nothing more.
      const size_t closes = listener.count("close false") + listener.count("close true");
      EXPECT_EQ(closes, 1u);
      std::string line;
      ASSERT_TRUE(_peer.readLineStartingWith("gone ", &line));
    }
    _peer.stop();
  }
}

TEST_F(WebsocketTestbed, SendWaitsForTheHandshakeThenLeavesAsOneBinaryFrame) {
  const int port = startPeer(false, R"({"hold":[]})");
  ASSERT_GT(port, 0);
  RecordingListener listener;
  WebsocketClient* client = manager()->createConnection(url(false, port, "/script/hold"), &listener);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(listener.waitFor("connect 127.0.0.1"));
  const std::string bytes("\x01sig\x00nal", 8);
  EXPECT_TRUE(client->sendMessage(bytes.data(), static_cast<int32_t>(bytes.size())));
  std::string line;
  ASSERT_TRUE(_peer.readLineStartingWith("recv ", &line));
  EXPECT_EQ(line, "recv binary " + hexOf(bytes.data(), bytes.size()));
  destroy(client);
  // The close frame carries the normal-closure code before its reason.
  ASSERT_TRUE(_peer.readLineStartingWith("gone ", &line));
  EXPECT_EQ(line, "gone 1000");
}

TEST_F(WebsocketTestbed, UnreachableServersAskForAReconnect) {
  // A bound port that does not listen refuses the connection.
  uint16_t refused = 0;
  const int bound = KZPLAT::test::bindLoopback(SOCK_STREAM, &refused, false);
  ASSERT_GE(bound, 0);
  // A name server that knows no name.
  uint16_t dnsPort = 0;
  const int dns = KZPLAT::test::bindLoopback(SOCK_DGRAM, &dnsPort);
  ASSERT_GE(dns, 0);
  el_set_nameserver(("udp://127.0.0.1:" + std::to_string(dnsPort)).c_str());
  const auto answerNxdomain = [dns] {
    unsigned char query[512];
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t n =
        recvfrom(dns, query, sizeof(query), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 12) return;
    query[2] = 0x81;  // answer, recursion desired
    query[3] = 0x83;  // recursion available, no such name
    sendto(dns, query, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
  };
  const int port = startPeer(true, "{}");
  ASSERT_GT(port, 0);
  setenv("SSL_CERT_FILE", KZPLAT::test::testCa().otherCa.c_str(), 1);

  const struct {
    const char* name;
    std::string url;
  } cases[] = {
      {"refused port", "ws://127.0.0.1:" + std::to_string(refused) + "/"},
      {"unknown host", "ws://no-such-host.vesk.test:80/"},
      {"untrusted certificate", url(true, port, "/echo")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingListener listener;
    WebsocketClient* client = manager()->createConnection(c.url, &listener);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
      answerNxdomain();
      return listener.count("close true") > 0;
    }));
    manager()->flushForTest();
    EXPECT_EQ(listener.calls(), std::vector<std::string>{"close true"});
    destroy(client);
    EXPECT_EQ(listener.calls(), std::vector<std::string>{"close true"});
  }
  close(bound);
  close(dns);
}

// A listener whose close callback holds the manager's thread at its gate.
class HoldingListener : public RecordingListener {
 public:
  void onWsClose(bool retry) override {
    RecordingListener::onWsClose(retry);
    gate.pass();
  }
  KZPLAT::test::Gate gate;
};

// The manager goes while a destroy still waits on its queue: the stop drops
// that task, and the manager frees the client itself (LeakSanitizer checks).
TEST_F(WebsocketManagerTest, ADestroyStillQueuedWhenTheManagerGoesLeaksNothing) {
  uint16_t refused = 0;
  const int bound = KZPLAT::test::bindLoopback(SOCK_STREAM, &refused, false);
  ASSERT_GE(bound, 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(refused) + "/";
  RecordingListener closedListener;
  WebsocketClient* closed = manager()->createConnection(url, &closedListener);
  ASSERT_NE(closed, nullptr);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return closedListener.count("close true") > 0; }));
  HoldingListener holding;
  ASSERT_NE(manager()->createConnection(url, &holding), nullptr);
  ASSERT_TRUE(holding.gate.waitEntered());
  manager()->destroyConnection(closed);  // queued behind the held callback
  std::thread reset([] { WebsocketManager::resetForTest(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  holding.gate.open();
  reset.join();
  close(bound);
}

TEST_F(WebsocketManagerTest, UnusableUrlsGiveNoClient) {
  RecordingListener listener;
  KZPLAT::LogCapture log;
  EXPECT_EQ(manager()->createConnection("", &listener), nullptr);
  EXPECT_FALSE(log.contains("connect url failed"));
  EXPECT_EQ(manager()->createConnection("ws://", &listener), nullptr);
  EXPECT_TRUE(log.contains("WebsocketManager::createConnection, connect url failed"));
  EXPECT_EQ(manager()->flushForTest(), 0u);
  EXPECT_TRUE(listener.calls().empty());
}

// --- Against the raw scripted peer ----------------------------------------

class WebsocketRawPeer : public WebsocketManagerTest {
 protected:
  void SetUp() override { ASSERT_TRUE(_peer.ok()); }
  // Pumps the peer until pred holds (real time, bounded).
  template <class Pred>
  bool until(Pred pred) {
    return KZPLAT::test::waitUntil([&] {
      _peer.pump();
      return pred();
    });
  }
  void sendPeer(const std::string& bytes) {
    size_t off = 0;
    ASSERT_TRUE(until([&] { return _peer.sendSome(bytes, &off); }));
  }
  // Answers the client's upgrade request.
  void handshake() {
    std::string key;
    ASSERT_TRUE(until([&] { return _peer.requestKey(&key); }));
    sendPeer(RawWsPeer::acceptAnswer(key));
  }

  RawWsPeer _peer;
  RecordingListener _listener;
};

TEST_F(WebsocketRawPeer, SendBeforeTheHandshakeIsDropped) {
  KZPLAT::LogCapture log;
  RecordingListener listener;
  WebsocketClient* client = manager()->createConnection(_peer.url("/"), &listener);
  ASSERT_NE(client, nullptr);
  std::string key;
  ASSERT_TRUE(until([&] { return _peer.requestKey(&key); }));
  EXPECT_TRUE(client->sendMessage("\x01" "early", 6));
  ASSERT_TRUE(log.waitFor("websocket connect is closed "));
  sendPeer(RawWsPeer::acceptAnswer(key));
  ASSERT_TRUE(listener.waitFor("connect 127.0.0.1"));
  EXPECT_TRUE(client->sendMessage("\x01late", 5));
  ASSERT_TRUE(until([&] { return !_peer.clientFrames().empty(); }));
  const auto frames = _peer.clientFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].flags, 0x82u);
  EXPECT_EQ(frames[0].payload, "\x01late");
  destroy(client);
}

TEST_F(WebsocketRawPeer, DestroyingAnOpenClientSendsCloseOnce) {
  RecordingListener listener;
  WebsocketClient* client = manager()->createConnection(_peer.url("/"), &listener);
  ASSERT_NE(client, nullptr);
  handshake();
  ASSERT_TRUE(listener.waitFor("connect 127.0.0.1"));
  destroy(client);
  ASSERT_TRUE(until([&] { return _peer.clientClosed(); }));
  const auto frames = _peer.clientFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].flags, 0x88u);
  EXPECT_EQ(frames[0].payload, std::string("\x03\xE8" "close"));
  manager()->flushForTest();
  EXPECT_EQ(listener.calls(), (std::vector<std::string>{"connect 127.0.0.1", "close false"}));
}

TEST_F(WebsocketRawPeer, PeerDroppingWhileThreadsSendClosesOnce) {
  // The fixture keeps the listener, so the manager is reset before it goes
  // even when an assertion ends the test early.
  RecordingListener& listener = _listener;
  WebsocketClient* client = manager()->createConnection(_peer.url("/"), &listener);
  ASSERT_NE(client, nullptr);
  handshake();
  ASSERT_TRUE(listener.waitFor("connect 127.0.0.1"));
  // The peer goes while four threads are still sending: their tasks meet a
  // connection the library has freed.
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([client] {
      const std::string payload(300, '\x01');
      for (int i = 0; i < 150; ++i) client->sendMessage(payload.data(), static_cast<int32_t>(payload.size()));
    });
  }
  const bool sending = until([&] { return _peer.clientFrames().size() >= 4; });
  _peer.dropClient();
  for (std::thread& t : senders) t.join();
  ASSERT_TRUE(sending);
  // Every send is a task with a log line: under a sanitizer on a loaded
  // machine the backlog takes a while to drain before the close is reported.
  ASSERT_TRUE(listener.waitFor("close true", std::chrono::seconds(60)));
  manager()->flushForTest();
  EXPECT_EQ(listener.count("close true"), 1u);
  EXPECT_EQ(listener.count("close false"), 0u);
  destroy(client);
  EXPECT_EQ(listener.count("close false"), 0u);
}

// Frames the client sent, read as they come: sequence numbers from the
// first ten bytes of each payload.
class WsSequenceReader {
 public:
  explicit WsSequenceReader(const RawWsPeer& peer) : _peer(peer) {}
  // Takes in the whole frames that arrived since the last call.
  void take() {
    const std::string& bytes = _peer.fromClient();
    if (_offset == 0) {
      const size_t head = bytes.find("\r\n\r\n");
      if (head == std::string::npos) return;
      _offset = head + 4;
    }
    size_t used = 0;
    for (const auto& frame : VeskSDK::test::readFrames(reinterpret_cast<const unsigned char*>(bytes.data()) + _offset,
                                                       bytes.size() - _offset, &used)) {
      seen.push_back(static_cast<uint32_t>(std::strtoul(frame.payload.substr(0, 10).c_str(), nullptr, 10)));
    }
    _offset += used;
  }
  std::vector<uint32_t> seen;

 private:
  const RawWsPeer& _peer;
  size_t _offset = 0;
};

TEST_F(WebsocketRawPeer, StalledPeerKeepsTheNewestFramesWithinTheBound) {
  KZPLAT::LogCapture log;
  WebsocketClient* client = manager()->createConnection(_peer.url("/"), &_listener);
  ASSERT_NE(client, nullptr);
  handshake();
  ASSERT_TRUE(_listener.waitFor("connect 127.0.0.1"));
  auto frame = [](uint32_t sequence, size_t size) {
    char number[16];
    std::snprintf(number, sizeof number, "%010u", sequence);
    std::string payload(size, 'x');
    payload.replace(0, 10, number);
    return payload;
  };
  auto send = [&](const std::string& payload) {
    EXPECT_TRUE(client->sendMessage(payload.data(), static_cast<int32_t>(payload.size())));
  };
  WsSequenceReader reader(_peer);
  // A burst as a call makes it, sent at once while the peer reads: all of it
  // arrives, in order.
  uint32_t sent = 0;
  for (int i = 0; i < 200; ++i) send(frame(sent++, 2048));
  ASSERT_TRUE(until([&] {
    reader.take();
    return reader.seen.size() == 200;
  }));
  EXPECT_EQ(client->droppedFramesForTest(), 0u);

  // The peer stops reading: once the socket and the library's buffer are
  // full, frames wait in the client up to the bound, then the oldest go.
  while (client->droppedFramesForTest() == 0 && sent < 3000) send(frame(sent++, 32 * 1024));
  ASSERT_GT(client->droppedFramesForTest(), 0u) << "no frame dropped after " << sent;
  for (int i = 0; i < 400; ++i) send(frame(sent++, 32 * 1024));
  EXPECT_LE(client->queuedFramesForTest() * 32 * 1024, WebsocketClient::kMaxQueuedBytes);
  EXPECT_TRUE(log.contains("websocket send queue full, oldest frame dropped (1 so far)"));
  EXPECT_LT(log.count("oldest frame dropped"), 1 + client->droppedFramesForTest() / 100 + 1);

  // Reading again: every frame arrives in order or was counted as dropped,
  // and the newest arrive.
  ASSERT_TRUE(KZPLAT::test::waitUntil(
      [&] {
        _peer.pump();
        reader.take();
        return !reader.seen.empty() && reader.seen.back() == sent - 1;
      },
      std::chrono::seconds(60)));
  for (size_t i = 1; i < reader.seen.size(); ++i) ASSERT_LT(reader.seen[i - 1], reader.seen[i]) << i;
  EXPECT_EQ(reader.seen.size() + client->droppedFramesForTest(), sent);
  EXPECT_EQ(client->queuedFramesForTest(), 0u);
  destroy(client);
}

TEST_F(WebsocketRawPeer, UnansweredIdlePingClosesOnTheTestClock) {
  WebsocketManager::resetForTest();
  KZPLAT::ManualClock clock;
  KZPLAT::LogCapture log;
  RecordingListener listener;
  // Polls only run when the clock moves: a step is 20 ms, then the queue's
  // due timers run.
  const auto step = [&](uint64_t ms) {
    clock.advanceMs(ms);
    manager()->flushForTest();
    _peer.pump();
  };
  WebsocketClient* client = manager()->createConnection(_peer.url("/"), &listener);
  ASSERT_NE(client, nullptr);
  std::string key;
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    step(20);
    return _peer.requestKey(&key);
  }));
  size_t off = 0;
  const std::string answer = RawWsPeer::acceptAnswer(key);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    step(20);
    return _peer.sendSome(answer, &off) && listener.count("connect 127.0.0.1") > 0;
  }));
  // Idle past the ping time: the client pings, and the peer never answers.
  step(31000);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    step(20);
    return !_peer.clientFrames().empty();
  }));
  EXPECT_EQ(_peer.clientFrames()[0].flags, 0x89u);
  EXPECT_TRUE(log.contains("EL_EV_WEBSOCKET_PING_SENT"));
  manager()->flushForTest();
  EXPECT_FALSE(log.contains("websocket pong timeout"));
  step(10000);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    step(20);
    return _peer.clientClosed();
  }));
  EXPECT_TRUE(log.contains("websocket pong timeout"));
  const auto frames = _peer.clientFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].flags, 0x88u);
  EXPECT_EQ(frames[1].payload, std::string("\x03\xE8" "close"));
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] {
    step(20);
    return log.contains("EL_EV_CLOSE");
  }));
  manager()->flushForTest();
  EXPECT_EQ(listener.calls(), (std::vector<std::string>{"connect 127.0.0.1", "close true"}));
  destroy(client);
  WebsocketManager::resetForTest();
}

TEST(WebsocketManagerExit, ProcessExitWithTheQueueRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        RawWsPeer peer;
        struct Quiet : VeskSDK::WebsocketListener {
          void onWsMessage(int32_t, const char*, int32_t) override {}
          void onWsClose(bool) override {}
          void onWsError(int32_t) override {}
          void onWsConnect(const std::string&) override {}
          void onWsSend() override {}
        };
        static Quiet quiet;
        WebsocketManager::getInstance()->createConnection(peer.url("/"), &quiet);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
