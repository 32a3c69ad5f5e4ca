/*
 * Runs the real ExstreamManager server on loopback TCP, with fake video and audio hosts supplied
 * through a relay factory, and checks what clients, callbacks and the log get to see. A test takes
 * a fresh singleton from the fixture, starts it on a free port and connects clients; the manager's
 * reports land in a mutex-guarded recorder that the test thread polls. Results come from other
 * threads, so tests wait for a log line, a reported state or an answer frame before they check
 * what follows from it. The relays have to be set before the server starts, and the manager is
 * torn down while the recorder and the fakes still exist.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "service/src/exstream/ExstreamManager.h"
#include "service/src/exstream/MessageAssembler.h"
#include "service/tests/ExstreamTestFakes.h"

namespace KZSERVICE {
namespace {

using exstreamtest::clientFrame;
using exstreamtest::Client;
using exstreamtest::exsFreePort;
using exstreamtest::Events;
using exstreamtest::FakeAudioHost;
using exstreamtest::FakeVideoHost;
using KZPLAT::test::waitUntil;

// A type 0 frame asks for a stream to be forwarded. This one describes no audio and leaves
// srtpEnable false, so it needs no key fields.
const std::string exsForwardRequest =
    R"({"type":0,"senderIP":"127.0.0.1","senderPayload":96,"senderRtpPort":5004,"senderRtpChannel":21,)"
    R"("senderRtcpPort":5005,"senderRtcpChannel":22,"srtpEnable":false})";

// Keeps the reports in arrival order. They are written while the test thread reads, so all access
// goes through one mutex and the readers return copies, never references into the vectors.
class RecordingCallbacks : public IExStreamVideoManagerCallbacks {
 public:
  void onExStreamStateChanged(const ExStreamState& state) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _states.push_back(state);
  }
  void onExStreamVideoReceived(const ExStreamVideoInfo& info) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _received.push_back(info);
  }
  void onExStreamVideoRemoved(const ExStreamVideoInfo& info) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _removed.push_back(info);
  }
  // Counts reports, not sessions. Zero proves that a callbacks object was never told a state,
  // which is how the refused second start is checked.
  size_t stateCount() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _states.size();
  }
  // The ids (and names) of the last report by id, "0:a,1:," style; "-"
  // without one. Reports list sessions in no fixed order.
  std::string lastState() const {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_states.empty()) return "-";
    // Sorts a copy, so the recorded report keeps the order it came in. A report without sessions
    // gives the empty string, which differs from "-".
    std::vector<ExStreamState::Session> sessions = _states.back().sessions;
    std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::string text;
    for (const auto& s : sessions) text += std::to_string(s.id) + ":" + s.name + ",";
    return text;
  }
  std::vector<ExStreamVideoInfo> received() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _received;
  }
  std::vector<ExStreamVideoInfo> removed() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _removed;
  }

 private:
  mutable std::mutex _mutex;
  std::vector<ExStreamState> _states;
  std::vector<ExStreamVideoInfo> _received;
  std::vector<ExStreamVideoInfo> _removed;
};

// The lambdas in relays capture this fixture, so a manager that uses them has to be gone before
// the members are destroyed. TearDown sees to that, also after a failed ASSERT in the test body.
class ExstreamManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps each host it makes, so that a test can later compare the hosts created with the hosts
    // stopped.
    relays.videoHost = [this](const std::string&) {
      auto host = std::make_shared<FakeVideoHost>(events);
      std::lock_guard<std::mutex> lock(hostsMutex);
      videoHosts.push_back(host);
      return host;
    };
    relays.audioHost = [this](const std::string&) { return std::make_shared<FakeAudioHost>(events); };
    // The pair (0, 3) names the source that tests look up themselves, so a handler registered
    // there by a test shows up in this manager's callbacks.
    relays.videoRenderSource = KZME::getVideoRenderSource(0, 3);
  }
  void TearDown() override { resetManager(); }

  // A fresh manager on fake relays; under a manual clock, made after it.
  ExstreamManager& freshManager() {
    // A new instance numbers its sessions from 0, which expected texts such as "0:cam," rely on.
    ExstreamManager::resetInstanceForTest();
    ExstreamManager& manager = ExstreamManager::getInstance();
    // Must come before start(), so that the very first client already gets fake hosts.
    manager.setRelayFactoryForTest(relays);
    return manager;
  }
  // The server thread's wait only ends when a manual clock moves: keep it
  // moving while the manager shuts down.
  void resetManager() {
    // The ticker has to run before the reset begins and be joined after it ends: the reset waits
    // for the server thread, and destroying a std::thread that is still joinable ends the process.
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      while (!done.load()) {
        // Without a manual clock the loop only sleeps. With one, 50 ms per turn of about 2 ms
        // means that a wait of, say, 1000 ms is over after 20 turns, some 40 ms of real time.
        if (clock) clock->advanceMs(50);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    ExstreamManager::resetInstanceForTest();
    done.store(true);
    ticker.join();
  }
  uint16_t startServer(ExstreamManager& manager, const std::string& address = "127.0.0.1") {
    const uint16_t port = exsFreePort();
    manager.start(address, port, &callbacks);
    EXPECT_TRUE(log.waitFor("listen on 127.0.0.1:" + std::to_string(port) + " success"));
    return port;
  }
  std::string state() const { return callbacks.lastState(); }
  // Looks at the last report only, so a state that is replaced quickly can slip by between two
  // polls. Wait for states that last.
  bool stateIs(const std::string& expected) {
    return waitUntil([&] { return callbacks.lastState() == expected; });
  }

  // Members are destroyed in reverse order, so the log and the event list outlive the hosts that
  // record into them.
  KZPLAT::LogCapture log;
  // Null in tests that run on real time; resetManager moves it when it is set.
  std::unique_ptr<KZPLAT::ManualClock> clock;
  Events events;
  ExstreamRelayFactory relays;
  // Guards videoHosts, which the factory fills while the test thread may be reading it.
  std::mutex hostsMutex;
  std::vector<std::shared_ptr<FakeVideoHost>> videoHosts;
  RecordingCallbacks callbacks;
};

// Ids run 0, 1 and, after client 1 has left, 2 for the next client, so the last report reads
// "0:cam,2:,".
TEST_F(ExstreamManagerTest, SessionsComeAndGoWithReportsAndIdsNeverReused) {
  ExstreamManager& manager = freshManager();
  const uint16_t port = startServer(manager);

  Client first(port);
  ASSERT_TRUE(first.connected);
  first.handshake();
  // Type 7 is the answer to the name. The name itself becomes visible in the next report.
  first.send(6, R"({"type":6,"displayName":"cam"})");
  EXPECT_EQ(first.nextType(), 7);
  ASSERT_TRUE(stateIs("0:cam,"));

  // A second client stops the first one's stream; the first stays.
  Client second(port);
  // Connecting is enough to stop the first stream: the second client has sent nothing yet, and its
  // name in the report is still empty.
  EXPECT_EQ(first.nextType(), 2);
  ASSERT_TRUE(stateIs("0:cam,1:,"));
  EXPECT_TRUE(first.heartbeatAnswered());

  second.close();
  // The text stops at the colon because the client's own port differs from run to run.
  EXPECT_TRUE(log.waitFor("ExstreamManager: dropped connection from 127.0.0.1:"));
  ASSERT_TRUE(stateIs("0:cam,"));
  Client third(port);
  EXPECT_TRUE(stateIs("0:cam,2:,"));

  // Bytes the log shows stop after the frame header: the bodies carry keys.
  EXPECT_TRUE(log.contains("ExstreamManager: receiver buffer:\n0A 00 "));
  EXPECT_TRUE(log.contains("bytes masked)"));
  // Base64 turns the opening {"t of {"type": into eyJ0, which is 65 79 4A 30 in hex, so these
  // bytes in the log would mean that a body was written out.
  EXPECT_FALSE(log.contains("65 79 4A 30"));  // "eyJ0", how every body starts
}

TEST_F(ExstreamManagerTest, StartStopAndAddresses) {
  ExstreamManager& manager = freshManager();
  // A port held by another listener, then ports outside the 16-bit range.
  uint16_t busy = 0;
  // The holder keeps the port taken until the failure has been logged. Closed any sooner, it could
  // let the manager's bind succeed.
  const int holder = KZPLAT::test::bindLoopback(SOCK_STREAM, &busy, true);
  ASSERT_GE(holder, 0);
  manager.start("127.0.0.1", busy, &callbacks);
  EXPECT_TRUE(log.waitFor("create server socket 127.0.0.1:" + std::to_string(busy) + " failed"));
  ::close(holder);
  // Counts the server threads that have ended. Each failed start has to be over before the next
  // one, since a start is refused while a server runs.
  size_t ended = 1;
  EXPECT_TRUE(waitUntil([&] { return log.count("ExstreamManager: server proc stopped") == ended; }));
  // Cut to 16 bits, 65616 would pass as port 80 and -1 as 65535. The log has to show the whole
  // 32-bit value instead, and for -1 that is 4294967295.
  const struct {
    int32_t port;
    const char* shown;
  } outOfRange[] = {{65536 + 80, "65616"}, {-1, "4294967295"}};
  for (const auto& c : outOfRange) {
    manager.start("127.0.0.1", c.port, &callbacks);
    EXPECT_TRUE(log.waitFor(std::string("create server socket 127.0.0.1:") + c.shown + " failed")) << c.port;
    ++ended;
    EXPECT_TRUE(waitUntil([&] { return log.count("ExstreamManager: server proc stopped") == ended; }));
  }
  // Has to precede startServer, which waits for a line with this very word.
  EXPECT_FALSE(log.contains("success"));

  // No address: loopback only, as the system holds the listener.
  const uint16_t port = startServer(manager, "");
  char local[32];
  std::snprintf(local, sizeof local, ":%04X 00000000:0000 0A", port);
  const std::string table = KZPLAT::test::commandOutput("cat /proc/net/tcp");
  EXPECT_NE(table.find(std::string("0100007F") + local), std::string::npos) << table;
  EXPECT_EQ(table.find(std::string("00000000") + local), std::string::npos);

  RecordingCallbacks other;
  // A second start is refused even on another port: the first port goes on serving, and reports
  // still go to the first callbacks object.
  manager.start("127.0.0.1", exsFreePort(), &other);
  EXPECT_TRUE(log.waitFor("ExstreamManager: server already started"));
  Client client(port);
  ASSERT_TRUE(client.connected);
  EXPECT_TRUE(stateIs("0:,"));
  EXPECT_EQ(other.stateCount(), 0u);

  manager.stop();
  EXPECT_TRUE(client.closedByServer());
  EXPECT_TRUE(log.waitFor("ExstreamManager: stopped"));
  manager.stop();
  EXPECT_TRUE(log.waitFor("ExstreamManager: server already stopped"));
}

TEST_F(ExstreamManagerTest, StopActiveStreamEndsTheStreamAndItsConnection) {
  ExstreamManager& manager = freshManager();
  const uint16_t port = startServer(manager);
  // With no active stream the call drops nobody. The wait comes first, so that the missing drop is
  // checked only after the call was logged.
  manager.stopActiveStream();
  EXPECT_TRUE(log.waitFor("ExstreamManager::stopActiveStream()"));
  EXPECT_FALSE(log.contains("ExstreamManager: dropped connection"));

  Client client(port);
  client.handshake();
  client.send(0, exsForwardRequest);
  EXPECT_EQ(client.nextType(), 1);
  ASSERT_TRUE(waitUntil([&] { return manager.getActiveSession() != nullptr; }));
  EXPECT_EQ(manager.getActiveSession()->getId(), 0u);

  // Forwarded into the call without views: render source (0, 3) reports it.
  ASSERT_TRUE(waitUntil([&] { return callbacks.received().size() == 1; }));
  // received() returns a temporary vector, so the element is copied; a reference to it would
  // dangle after this line.
  const ExStreamVideoInfo shown = callbacks.received()[0];
  EXPECT_EQ(shown.sid, 0);
  EXPECT_EQ(shown.sourceKey, 3);
  EXPECT_EQ(shown.viewId, nullptr);
  // The 12 characters compared hold the session id, here 0, between underscores. What follows them
  // is left open.
  EXPECT_EQ(shown.sourceId.compare(0, 12, "exvstream_0_"), 0);

  manager.stopActiveStream();
  // The client is told first and then disconnected, unlike a stream replaced by a newcomer, whose
  // connection stays open.
  EXPECT_EQ(client.nextType(), 2);
  EXPECT_TRUE(client.closedByServer());
  EXPECT_TRUE(log.waitFor("ExstreamManager: dropped connection"));
  EXPECT_EQ(manager.getActiveSession(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return callbacks.removed().size() == 1; }));
  EXPECT_EQ(callbacks.removed()[0].sourceId, shown.sourceId);
  EXPECT_EQ(callbacks.removed()[0].sid, 0);
  EXPECT_TRUE(events.has("vhost.stop"));
  EXPECT_TRUE(stateIs(""));
}

TEST_F(ExstreamManagerTest, PreviewThreadSinksCarryTheFirstViewAndStoredSid) {
  ExstreamManager& manager = freshManager();
  startServer(manager);
  int views[2];
  ExStreamUIResource resource;
  // Two views are offered, but both callbacks must carry the first one.
  resource.views = {&views[0], &views[1]};
  manager.setUIResource(resource);
  // The resource is handled on another thread. Without this wait the sink below could register
  // before the views are known.
  ASSERT_TRUE(log.waitFor("ExstreamManager::handleSetUIResource()"));
  struct NoFrames : KZME::IVideoGetHandler {
    bool onGetData(const std::string&, std::shared_ptr<KZPLAT::Sample>&) override { return false; }
  } handler;
  KZME::VideoRenderSource* source = KZME::getVideoRenderSource(0, 3);
  std::thread preview([&] {
    // Unregistering passes only the name, so the sid 41 in the removal has to be remembered from
    // here. The size is not kept: the removal reports width 0. The counts are checked without
    // polling, so both callbacks have to run within these two calls.
    source->registerHandler("preview_9", &handler, 41, 640, 360, 0, 0, 0);
    source->unRegisterHandler("preview_9");
  });
  preview.join();
  ASSERT_EQ(callbacks.received().size(), 1u);
  EXPECT_EQ(callbacks.received()[0].viewId, &views[0]);
  EXPECT_EQ(callbacks.received()[0].width, 640);
  EXPECT_EQ(callbacks.received()[0].height, 360);
  ASSERT_EQ(callbacks.removed().size(), 1u);
  EXPECT_EQ(callbacks.removed()[0].sid, 41);
  EXPECT_EQ(callbacks.removed()[0].width, 0);
  EXPECT_EQ(callbacks.removed()[0].viewId, &views[0]);
}

TEST_F(ExstreamManagerTest, BadClientsCloseOnlyThemselves) {
  ExstreamManager& manager = freshManager();
  const uint16_t port = startServer(manager);
  Client good(port);
  good.handshake();

  // A frame longer than the assembler holds.
  Client overlong(port);
  ASSERT_TRUE(stateIs("0:,1:,"));
  // The length field reads 0xFFFF, 65535 bytes, so the frame is still incomplete when the 3000
  // bytes sent here have overfilled the assembler.
  std::vector<uint8_t> bytes = {8, 0, 0xFF, 0xFF};
  bytes.resize(3000, 'A');
  overlong.sendBytes(bytes);
  EXPECT_TRUE(overlong.closedByServer());
  EXPECT_TRUE(log.waitFor("ExstreamManager: destory session 1 for error: -1"));
  EXPECT_TRUE(good.heartbeatAnswered());
  EXPECT_TRUE(stateIs("0:,"));

  // The readiness query takes the listener and 62 clients; more are
  // closed at once.
  std::vector<std::unique_ptr<Client>> many;
  // With the good client these make 62; the overlong one has already gone. Each session adds one
  // comma to the state text, so counting commas counts sessions.
  for (int i = 0; i < 61; ++i) many.emplace_back(new Client(port));
  ASSERT_TRUE(waitUntil([&] {
    const std::string s = state();
    return std::count(s.begin(), s.end(), ',') == 62;
  }));
  Client extra(port);
  EXPECT_TRUE(extra.closedByServer());
  EXPECT_TRUE(log.waitFor("ExstreamManager: too many clients"));
  EXPECT_TRUE(good.heartbeatAnswered());
}

TEST_F(ExstreamManagerTest, SilentClientIsClosedAtTheSecondSweep) {
  // Made before the manager, so that the server takes its time from this clock from the start.
  clock.reset(new KZPLAT::ManualClock());
  ExstreamManager& manager = freshManager();
  const uint16_t port = startServer(manager);
  Client silent(port);
  Client talking(port);
  talking.handshake();
  ASSERT_TRUE(stateIs("0:,1:,"));
  // First sweep: both have a count (a new session starts with one).
  clock->advanceMs(6000);
  ASSERT_TRUE(log.waitFor("ExstreamSession(1): heartbeat"));
  EXPECT_FALSE(log.contains("heartbeat timeout"));
  // Gives the talking client a count for the second sweep, while the silent one has used up its
  // first.
  EXPECT_TRUE(talking.heartbeatAnswered());
  // The silent client must still be open 5500 ms after the first sweep and closed at 6000 ms, so
  // the last 500 ms decide.
  clock->advanceMs(5000);
  clock->advanceMs(500);
  EXPECT_FALSE(silent.closedByServer(100));
  clock->advanceMs(500);
  EXPECT_TRUE(silent.closedByServer());
  EXPECT_TRUE(log.waitFor("ExstreamManager: clean zombie session 0"));
  EXPECT_TRUE(stateIs("1:,"));
  EXPECT_TRUE(talking.heartbeatAnswered());
}

TEST_F(ExstreamManagerTest, IndependentPythonClientHandshakes) {
  ExstreamManager& manager = freshManager();
  const uint16_t port = startServer(manager);
  // Builds frames without the tests' own helper, so an error shared by helper and server would
  // show here. A frame is a type byte, a zero byte, a big-endian 16-bit length and the base64
  // text. For {"type": 8}, 11 bytes of JSON become 16 of base64, and the header is 08 00 00 10.
  const std::string script =
      "import socket,struct,base64,json\n"
      "s=socket.create_connection((\"127.0.0.1\"," + std::to_string(port) + "))\n"
      "def send(t,m):\n"
      " b=base64.b64encode(json.dumps(m).encode())\n"
      " s.sendall(struct.pack(\">BBH\",t,0,len(b))+b)\n"
      "def recv():\n"
      " h=b\"\"\n"
      " while len(h)<4: h+=s.recv(4-len(h))\n"
      " t,_,n=struct.unpack(\">BBH\",h)\n"
      " b=b\"\"\n"
      " while len(b)<n: b+=s.recv(n-len(b))\n"
      " return json.loads(base64.b64decode(b))\n"
      "send(10,{\"type\":10,\"clientVersion\":\"1.0.0\"})\n"
      "a=recv()\n"
      "send(8,{\"type\":8})\n"
      "print(a[\"type\"],a[\"errorCode\"],recv()[\"type\"])\n";
  // The shell gets the script in single quotes, so the script itself may use only double quotes.
  const std::string out = KZPLAT::test::commandOutput("/usr/bin/python3 -c '" + script + "'");
  EXPECT_EQ(out, "11 0 9\n");
}

TEST_F(ExstreamManagerTest, RestartsAfterShutdown) {
  ExstreamManager& manager = freshManager();
  uint16_t port = startServer(manager);
  Client client(port);
  ASSERT_TRUE(stateIs("0:,"));
  manager.shutdown();
  EXPECT_TRUE(client.closedByServer());
  // Checked without waiting: shutdown() has to return only after the server has stopped.
  EXPECT_TRUE(log.contains("ExstreamManager: stopped"));
  manager.shutdown();  // already down: returns at once

  // Keeps messages of the first run from satisfying the waits of the second.
  log.clear();
  port = startServer(manager);
  Client again(port);
  again.handshake();
  // The same manager goes on counting after a restart, so the newcomer is 1 and not 0.
  EXPECT_TRUE(stateIs("1:,"));
}

// Threads: the server, the queue and callers reading the active session.
class ExstreamManagerThreadsTest : public ExstreamManagerTest {};

// A client that sends but never reads must not hold up the queue every
// client shares: its answers wait up to a bound, then its connection goes,
// while another client is answered throughout and shutdown stays quick.
TEST_F(ExstreamManagerThreadsTest, ClientThatStopsReadingIsDroppedWhileOthersAreServed) {
  ExstreamManager& manager = freshManager();
  const uint16_t port = startServer(manager);
  Client good(port);
  good.handshake();
  Client flooder(port, 4096);
  flooder.handshake();
  ASSERT_TRUE(stateIs("0:,1:,"));

  std::atomic<bool> stopFlood{false};
  std::atomic<bool> dropped{false};
  std::atomic<bool> floodEnded{false};
  std::thread flood([&] {
    // The bound on the flooder's unread answers fills in 10-15 s under the
    // thread sanitizer alone; a busy machine takes twice that and more.
    dropped = flooder.floodHeartbeats(stopFlood, 90000);
    // Set after the result is stored, and whatever the result is, so the loop below ends in either
    // case.
    floodEnded = true;
  });
  int answered = 0;
  bool served = true;
  // Ends with the flood or at the first heartbeat of the good client that gets no answer.
  while (!floodEnded.load() && served) {
    served = good.heartbeatAnswered();
    answered += served ? 1 : 0;
  }
  // Unblocks a server stuck on the flooder, so that a failure ends here.
  stopFlood = true;
  flood.join();
  flooder.close();
  EXPECT_TRUE(served) << "after " << answered << " answers";
  EXPECT_TRUE(dropped.load());
  EXPECT_TRUE(log.contains("ExstreamSession(1): closing the connection: its unread messages overflow"));
  EXPECT_TRUE(stateIs("0:,"));
  EXPECT_TRUE(good.heartbeatAnswered());

  const auto start = std::chrono::steady_clock::now();
  manager.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(good.closedByServer());
}

TEST_F(ExstreamManagerThreadsTest, ShutdownWithStreamsRunningWhileReadersLoop) {
  ExstreamManager& manager = freshManager();
  const uint16_t port = startServer(manager);
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    while (!done.load()) {
      // The shared pointer keeps the session alive during the call, even if the manager lets go of
      // it at that moment.
      std::shared_ptr<ExstreamSession> session = manager.getActiveSession();
      if (session && session->getClientMaxStreamCount() > 0) seen.fetch_add(1);
    }
  });
  for (int round = 0; round < 5; ++round) {
    Client client(port);
    client.handshake();
    client.send(0, exsForwardRequest);
    // Reading the answer makes sure that the request was handled before the client disconnects at
    // the end of the round.
    EXPECT_EQ(client.nextType(), 1);
  }
  std::vector<std::unique_ptr<Client>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.emplace_back(new Client(port));
    kept.back()->handshake();
    kept.back()->send(0, exsForwardRequest);
  }
  // Five rounds used the ids 0 to 4 and the kept clients have 5 to 7. Each new stream replaces the
  // last, so 7 ends up active.
  ASSERT_TRUE(waitUntil([&] { return manager.getActiveSession() && manager.getActiveSession()->getId() == 7u; }));
  EXPECT_TRUE(waitUntil([&] { return seen.load() > 0; }));
  // The reader is stopped only afterwards, so it keeps asking for the active session all through
  // the shutdown.
  manager.shutdown();
  done.store(true);
  reader.join();
  for (auto& client : kept) EXPECT_TRUE(client->closedByServer());
  // Every host that was created has been stopped.
  std::lock_guard<std::mutex> lock(hostsMutex);
  // A host may be stopped more than once, so the number of hosts is a lower bound for the stops.
  size_t stops = 0;
  for (const std::string& e : events.list()) stops += e == "vhost.stop";
  EXPECT_GE(stops, videoHosts.size());
  EXPECT_EQ(manager.getActiveSession(), nullptr);
}

}  // namespace
}  // namespace KZSERVICE
