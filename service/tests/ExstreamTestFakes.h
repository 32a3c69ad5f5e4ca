/*
 * The fakes write short strings into one shared Events log, so a test can check the order of calls
 * across objects as well as their arguments. SessionHarness builds a real ExstreamSession on a
 * work queue and gives it factories that create the fakes on demand. Bytes go in by a direct
 * onData call on that queue, while answers come back over a socket pair and are decoded by a
 * MessageAssembler. Client speaks the same framing over loopback TCP, for tests that run a
 * listening server. Both build their outgoing messages with clientFrame.
 */
#pragma once

// Recording stand-ins for what an external stream session talks to: its
// relay hosts and previews, the render source it forwards on, its server,
// and a client at the other end of a socket pair or of a TCP connection.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/TCPClientSock.h"
#include "kzplat/src/Utils.h"
#include "kzplat/src/WorkQueue.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/IExStreamHost.h"
#include "media_engine/include/IExStreamPreview.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "service/src/exstream/ExstreamSession.h"
#include "service/src/exstream/MessageAssembler.h"

namespace KZSERVICE {
namespace exstreamtest {

// One ordered record of the calls of every fake, across threads.
class Events {
 public:
  // Fakes may call this while holding their own lock. That nests without deadlock because no
  // method here calls out while it holds the log's lock.
  void add(const std::string& event) {
    std::lock_guard<std::mutex> lock(_mutex);
    _list.push_back(event);
  }
  // Returns a copy, so a test can walk the record while other threads go on adding to it.
  std::vector<std::string> list() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _list;
  }
  // Position of the first event starting with the prefix, -1 when none.
  int find(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(_mutex);
    for (size_t i = 0; i < _list.size(); ++i) {
      // Matches by prefix, so "rs.register:" finds a registration of whatever source. A number at
      // the end is not delimited: "mgr.started:1" also matches "mgr.started:12".
      if (_list[i].compare(0, prefix.size(), prefix) == 0) return static_cast<int>(i);
    }
    return -1;
  }
  bool has(const std::string& prefix) const { return find(prefix) >= 0; }
  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _list.clear();
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::string> _list;
};

class FakeVideoHost : public KZME::IExStreamVideoHost {
 public:
  explicit FakeVideoHost(Events& events) : _events(events) {}
  // Shares the lock with emit, so clearing the callback waits for a running emit, and no later
  // emit reaches the old one.
  void setCallback(KZME::IExStreamVideoHostCallback* callback) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _callback = callback;
  }
  void start(const KZME::ExStreamVideoHostParam& param) override {
    std::lock_guard<std::mutex> lock(_mutex);
    started = param;
    _events.add("vhost.start");
  }
  void update(const KZME::ExStreamVideoHostParam& param) override {
    std::lock_guard<std::mutex> lock(_mutex);
    updated = param;
    _events.add("vhost.update");
  }
  // Leaves the callback and the stored parameters alone, so a test can still read them after the
  // stop.
  void stop() override { _events.add("vhost.stop"); }
  void requestStream(KZME::IVideoPutHandler*, const KZME::ExStreamVideoRequest&) override {}
  void releaseStream(KZME::IVideoPutHandler*) override {}
  void requestIDR(KZME::IVideoPutHandler*) override {}
  void setClientMaxStreamCount(int32_t count) override { _events.add("vhost.count:" + std::to_string(count)); }
  // What the host does when its receivers' wishes change: the callback
  // runs under the host's lock, on the caller's thread.
  void emit(const KZME::ExStreamVideoHostParam& param) {
    // The mutex is not recursive: a callback must not call start, update or setCallback on this
    // host, nor wait for a thread that does.
    std::lock_guard<std::mutex> lock(_mutex);
    if (_callback) _callback->onStreamListChanged(param);
  }
  // Hands out a copy taken under the lock, since start may run on another thread than the test's.
  KZME::ExStreamVideoHostParam startedParam() {
    std::lock_guard<std::mutex> lock(_mutex);
    return started;
  }
  KZME::ExStreamVideoHostParam updatedParam() {
    std::lock_guard<std::mutex> lock(_mutex);
    return updated;
  }

 private:
  // Held by reference, so the log has to outlive the fake.
  Events& _events;
  std::mutex _mutex;
  KZME::IExStreamVideoHostCallback* _callback = nullptr;
  KZME::ExStreamVideoHostParam started;
  KZME::ExStreamVideoHostParam updated;
};

class FakeAudioHost : public KZME::IExStreamAudioHost {
 public:
  explicit FakeAudioHost(Events& events) : _events(events) {}
  void setCallback(KZME::IExStreamAudioHostCallback*) override {}
  void start(const KZME::BasicParam& param) override {
    // Unlike in the video host, no lock guards this copy. Read it once the call to start is known
    // to have finished.
    started = param;
    _events.add("ahost.start");
  }
  void update(const KZME::BasicParam&) override {}
  void stop() override { _events.add("ahost.stop"); }
  void updatePreview(KZME::IAudioPutHandler*) override {}
  void updateSender(KZME::IAudioPutHandler*) override {}
  KZME::BasicParam started;

 private:
  Events& _events;
};

class FakeVideoPreview : public KZME::IExStreamVideoPreview {
 public:
  explicit FakeVideoPreview(Events& events) : _events(events) {}
  void start(const KZME::ExStreamVideoPreviewParam& param) override {
    started = param;
    _events.add("vpreview.start");
  }
  void stop() override { _events.add("vpreview.stop"); }
  void setPtsSource(KZME::IPtsSource*) override {}
  KZME::ExStreamVideoPreviewParam started;

 private:
  Events& _events;
};

class FakeAudioPreview : public KZME::IExStreamAudioPreview {
 public:
  explicit FakeAudioPreview(Events& events) : _events(events) {}
  void start(const KZME::ExStreamAudioPreviewParam& param) override {
    started = param;
    _events.add("apreview.start");
  }
  void stop() override { _events.add("apreview.stop"); }
  // Code under test gets no timestamp source from this preview and has to cope with null.
  KZME::IPtsSource* getPtsSource() override { return nullptr; }
  KZME::ExStreamAudioPreviewParam started;

 private:
  Events& _events;
};

class FakeRenderSource : public KZME::VideoRenderSource {
 public:
  explicit FakeRenderSource(Events& events) : _events(events) {}
  bool getData(const std::string&, std::shared_ptr<KZPLAT::Sample>&) override { return false; }
  void putFrame(const std::string&, const std::shared_ptr<KZPLAT::Sample>&) override {}
  bool registerHandler(const std::string& sourceId, KZME::IVideoGetHandler*, int32_t v1, int32_t v2, int32_t v3,
                       int32_t v4, int32_t v5, int32_t v6) override {
    // The six numbers follow the source id in argument order: source "a" with 1 to 6 gives
    // "rs.register:a:1,2,3,4,5,6". The handler pointer is dropped, so this fake never calls it.
    _events.add("rs.register:" + sourceId + ":" + std::to_string(v1) + "," + std::to_string(v2) + "," +
                std::to_string(v3) + "," + std::to_string(v4) + "," + std::to_string(v5) + "," +
                std::to_string(v6));
    return true;
  }
  bool unRegisterHandler(const std::string& sourceId) override {
    _events.add("rs.unregister:" + sourceId);
    return true;
  }
  void setCallback(KZME::IVideoRenderSourceCallback*) override {}

 private:
  Events& _events;
};

class FakeView : public IExStreamView {
 public:
  explicit FakeView(Events& events) : _events(events) {}
  void clear(int32_t a, int32_t b, int32_t c) override {
    // The three values are joined without separators: clear(0, 1, 0) is recorded as
    // "view.clear:010".
    _events.add("view.clear:" + std::to_string(a) + std::to_string(b) + std::to_string(c));
  }

 private:
  Events& _events;
};

class FakeManager : public IExStreamVideoSessionCallbacks {
 public:
  explicit FakeManager(Events& events) : _events(events) {}
  void onSessionChanged(uint32_t id) override { _events.add("mgr.changed:" + std::to_string(id)); }
  void onStreamStarted(uint32_t id) override { _events.add("mgr.started:" + std::to_string(id)); }
  void onStreamStopped(uint32_t id) override { _events.add("mgr.stopped:" + std::to_string(id)); }
  void onSessionError(uint32_t id, int32_t error) override {
    _events.add("mgr.error:" + std::to_string(id) + ":" + std::to_string(error));
  }
  // Offers the first view without removing it, so repeated calls give the same one until setViews
  // changes the list. With an empty list it returns false and leaves *view untouched.
  bool getPreviewSurface(void** view) override {
    std::lock_guard<std::mutex> lock(_mutex);
    if (views.empty()) return false;
    *view = views.front();
    return true;
  }
  void setViews(std::vector<void*> list) {
    std::lock_guard<std::mutex> lock(_mutex);
    views = std::move(list);
  }

 private:
  Events& _events;
  std::mutex _mutex;
  std::vector<void*> views;
};

// Runs a function as a task of a queue and waits for it.
struct QueueRunner {
  // Exists because the posting macro takes an object and a member function, which a bare lambda is
  // not.
  void run(std::function<void()> fn) { fn(); }
};

// Builds a four-byte header and a base64 body. The header is the type, a zero byte and the body
// length, high byte first: a body of 300 characters gives 1 and 44. The length counts encoded
// characters, not JSON bytes, and must fit in 16 bits, so at most 65535.
inline std::vector<uint8_t> clientFrame(uint8_t type, const std::string& json) {
  const std::string body = KZPLAT::base64Encode(json.data(), json.size());
  std::vector<uint8_t> frame = {type, 0, static_cast<uint8_t>(body.size() >> 8),
                                static_cast<uint8_t>(body.size() & 0xFF)};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// A session on its own "ExstreamManager" queue, with recording relays and
// server, connected over a socket pair to a client end the test drives.
class SessionHarness {
 public:
  explicit SessionHarness(uint32_t id = 7, bool withRelays = true)
      : manager(events), renderSource(events), queue("ExstreamManager") {
    int fds[2] = {-1, -1};
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    socket.reset(new KZPLAT::TCPClientSock(fds[0], "127.0.0.1", 40000));
    socket->setBlocking(false);  // as the server accepts them
    client = fds[1];
    // Has to come before the first onQueue, which waits for a task that a running queue must carry
    // out.
    queue.start(1);
    ExstreamRelayFactory relays;
    if (withRelays) {
      // The harness keeps its own reference beside the one it returns, so a test can inspect the
      // fake even after the session has released it. The member stays null until the session asks
      // for a host, and a second request replaces it.
      relays.videoHost = [this](const std::string& name) {
        events.add("create:" + name);
        videoHost = std::make_shared<FakeVideoHost>(events);
        return videoHost;
      };
      relays.audioHost = [this](const std::string& name) {
        events.add("create:" + name);
        audioHost = std::make_shared<FakeAudioHost>(events);
        return audioHost;
      };
      // Unlike the host factories, the preview ones log no "create:" event; the first trace of a
      // preview is its start.
      relays.videoPreview = [this](uint32_t) {
        videoPreview = std::make_shared<FakeVideoPreview>(events);
        return videoPreview;
      };
      relays.audioPreview = [this](uint32_t) {
        audioPreview = std::make_shared<FakeAudioPreview>(events);
        return audioPreview;
      };
      relays.videoRenderSource = &renderSource;
    }
    // The session receives raw pointers to members of the harness, which therefore must outlive
    // it. Capturing by reference is fine because onQueue returns after the task has run.
    onQueue([&] { session.reset(new ExstreamSession(id, socket.get(), &manager, &queue, relays)); });
  }
  ~SessionHarness() {
    // The session is destroyed on its own queue, so this must precede queue.stop(). The client end
    // is closed last, so the session does not see its peer vanish while it shuts down.
    onQueue([&] { session.reset(); });
    queue.stop();
    if (client >= 0) ::close(client);
  }

  void onQueue(std::function<void()> fn) {
    QueueRunner runner;
    KZPLAT_POST_AND_WAIT(queue, false, &runner, &QueueRunner::run, std::move(fn));
  }
  void deliver(const std::vector<uint8_t>& bytes) {
    // Bypasses the socket, so the test decides exactly how bytes are cut: half a frame, or several
    // frames in one call.
    onQueue([&] { session->onData(bytes.data(), static_cast<uint32_t>(bytes.size())); });
  }
  void send(uint8_t type, const std::string& json) { deliver(clientFrame(type, json)); }

  // The next message the client receives; a map without "type" when none
  // came within the bound or the framing broke.
  KZPLAT::GenericMap next(int boundMs = 5000) {
    // One read may bring several messages; the extra ones wait in pending and are returned by
    // later calls without polling. A partial frame leaves pending empty and polls again with the
    // full bound, so the total wait can exceed boundMs.
    while (pending.empty()) {
      pollfd p = {client, POLLIN, 0};
      if (::poll(&p, 1, boundMs) <= 0) return {};
      // Never more than the assembler can hold beside a partial frame.
      uint8_t buffer[1024];
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return {};
      // Counts the bytes of the last read, not of a frame: two frames read together are counted
      // together, and a message taken from pending leaves the value as it was.
      lastFrameBytes = static_cast<size_t>(n);
      if (clientAssembler.assemble(buffer, static_cast<uint32_t>(n), pending) != 0) return {};
    }
    KZPLAT::GenericMap message = pending.front();
    pending.erase(pending.begin());
    return message;
  }
  int64_t nextType(int boundMs = 5000) {
    const KZPLAT::GenericMap m = next(boundMs);
    // Gives -1 for a timeout, a closed socket and broken framing alike; Client::nextType tells a
    // closed connection apart.
    return m.hasKey("type") ? m.getInteger("type") : -1;
  }
  void handshake() {
    send(10, R"({"type":10,"clientVersion":"1.0.0"})");
    // Takes the answer off the stream, so that the test's next read sees what follows the
    // handshake. Its type is not checked here.
    next();
  }

  // Declared first and so destroyed last, since the fakes below refer to it. Socket and queue
  // likewise precede the session that uses them.
  Events events;
  FakeManager manager;
  FakeRenderSource renderSource;
  std::shared_ptr<FakeVideoHost> videoHost;
  std::shared_ptr<FakeAudioHost> audioHost;
  std::shared_ptr<FakeVideoPreview> videoPreview;
  std::shared_ptr<FakeAudioPreview> audioPreview;
  std::unique_ptr<KZPLAT::TCPClientSock> socket;
  int client = -1;
  KZPLAT::WorkQueue queue;
  std::unique_ptr<ExstreamSession> session;
  MessageAssembler clientAssembler;
  std::vector<KZPLAT::GenericMap> pending;
  size_t lastFrameBytes = 0;
};

// A plain blocking TCP client speaking the framing.
class Client {
 public:
  // `receiveBuffer` > 0: that small a receive buffer, so that unread
  // answers back up to the server soon.
  explicit Client(uint16_t port, int receiveBuffer = 0) {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, because TCP settles its window scaling during the connection
    // handshake.
    if (receiveBuffer > 0) ::setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failure is kept for the test to check rather than asserted here.
    connected = ::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { close(); }
  void close() {
    if (_fd >= 0) ::close(_fd);
    // Makes a second close harmless: the destructor would otherwise close a descriptor number that
    // may have been reused.
    _fd = -1;
  }
  void sendBytes(const std::vector<uint8_t>& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end the
    // test process.
    ASSERT_EQ(::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void send(uint8_t type, const std::string& json) { sendBytes(clientFrame(type, json)); }
  // Type of the next message; -1 when none came in time, -2 when the
  // server closed the connection.
  int64_t nextType(int boundMs = 5000) {
    while (_pending.empty()) {
      pollfd p = {_fd, POLLIN, 0};
      if (::poll(&p, 1, boundMs) <= 0) return -1;
      uint8_t buffer[1024];
      const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
      // Covers an orderly close (0) as well as a receive error such as a reset.
      if (n <= 0) return -2;
      if (_assembler.assemble(buffer, static_cast<uint32_t>(n), _pending) != 0) return -1;
    }
    const KZPLAT::GenericMap message = _pending.front();
    _pending.erase(_pending.begin());
    return message.hasKey("type") ? message.getInteger("type") : -1;
  }
  // True once the server closed the connection (messages before it skipped).
  bool closedByServer(int boundMs = 5000) {
    // The bound applies to each wait for a message, not to the whole loop.
    for (;;) {
      const int64_t type = nextType(boundMs);
      if (type == -2) return true;
      if (type == -1) return false;
    }
  }
  // Sends a heartbeat; true once its answer came (other messages skipped).
  bool heartbeatAnswered() {
    send(8, R"({"type":8})");
    for (;;) {
      const int64_t type = nextType();
      if (type == 9) return true;
      if (type < 0) return false;
    }
  }
  void handshake() {
    send(10, R"({"type":10,"clientVersion":"1.0.0"})");
    // A fatal assertion leaves this function but not the calling test, which goes on unless it
    // checks for the failure.
    ASSERT_EQ(nextType(), 11);
  }
  // Sends heartbeats and never reads their answers, until the server ends
  // the connection (true), `stop` is set or the bound passes (false).
  bool floodHeartbeats(const std::atomic<bool>& stop, int boundMs) {
    const std::vector<uint8_t> frame = clientFrame(8, R"({"type":8})");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    size_t offset = 0;
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
      pollfd p = {_fd, POLLOUT, 0};
      // Waits in slices of 100 ms, so that `stop` and the deadline are still noticed when the
      // server has ceased reading and the send buffer stays full.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::send(_fd, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return true;
      // A non-blocking send may take part of a frame, and the rest must follow to keep the framing
      // intact. If 15 of 20 bytes go out, offset becomes 15; the next send offers the last 5 and,
      // once they are taken, offset returns to 0.
      if (n > 0) offset = (offset + static_cast<size_t>(n)) % frame.size();
    }
    return false;
  }

  bool connected = false;

 private:
  int _fd = -1;
  MessageAssembler _assembler;
  std::vector<KZPLAT::GenericMap> _pending;
};

// Binds a socket to learn a port number, then closes it so the server under test can bind the
// number itself. Nothing reserves the port in between.
inline uint16_t exsFreePort() {
  uint16_t port = 0;
  const int fd = KZPLAT::test::bindLoopback(SOCK_STREAM, &port, false);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace exstreamtest
}  // namespace KZSERVICE
