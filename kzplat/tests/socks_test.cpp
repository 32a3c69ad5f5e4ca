/*
 * Exercises SOCKS5 support from single messages up to datagrams relayed by a real danted server.
 * The wire tests feed byte arrays to the parsers and builders. The socket tests drive a
 * SocksSocket on the test thread: socksPump() alternates its poll() with the scripted proxy's
 * service() until a condition holds, and a manual clock triggers the timeouts. The manager tests
 * run the proxy on its own thread and wait for results, so the helpers they share with other
 * threads lock a mutex. The last tests need danted, and one of them also needs root.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/MediaSource.h"
#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/RTCSocketFactory.h"
#include "kzplat/src/Sample.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/src/SharedPool.h"
#include "kzplat/src/SocksSocket.h"
#include "kzplat/src/SocksSocketManager.h"
#include "kzplat/tests/TestSupport.h"

// Handed to posix_spawn() so that started programs inherit the environment of the test process.
extern char** environ;

namespace {

using KZPLAT::Nullable;
using KZPLAT::RTCSocket::SocksParse;
using KZPLAT::RTCSocket::SocksReply;
using KZPLAT::RTCSocket::SocksSocket;
using KZPLAT::RTCSocket::SocksSocketManager;
using KZPLAT::test::waitUntil;
using SocksBytes = std::vector<uint8_t>;
// Reply k answers the client's k-th message on a connection (an empty reply
// closes the connection); after the last one the proxy stays silent.
using SocksScript = std::vector<SocksBytes>;

// These strings are compared with getErrorName() and with the results of a validation, so renaming
// an error in the library makes the tests fail.
const std::string kSocksOk = "OK";
const std::string kSocksNetwork = "SOCK_ERROR_NETWORK";
const std::string kSocksAuthMethod = "SOCK_ERROR_AUTH_METHOD";
const std::string kSocksUserPassword = "SOCK_ERROR_USER_PASSWORD";
const std::string kSocksRefused = "SOCK_ERROR_SERVER_REFUSED";

// Owns one descriptor and closes it on destruction; -1 means there is none. Copying is deleted
// because two owners would close the same number twice, and by the second time it might belong to
// another file.
class SocksFd {
 public:
  explicit SocksFd(int fd = -1) : fd(fd) {}
  ~SocksFd() {
    if (fd >= 0) ::close(fd);
  }
  SocksFd(const SocksFd&) = delete;
  SocksFd& operator=(const SocksFd&) = delete;
  int fd;
};

sockaddr_in socksLoopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}


// A loopback TCP port nobody listens on (it was free a moment ago).
uint16_t socksFreeTcpPort() {
  uint16_t port = 0;
  // The probe is closed when the function returns, after the port has been copied into the result.
  // A connect to that port then finds no listener.
  SocksFd probe(KZPLAT::test::bindLoopback(SOCK_STREAM, &port, false));
  return port;
}

// Stands for the manager's wake-up: always readable, so that a test driving
// poll itself never blocks in the socket's waits (they measure the manual
// clock, which only the test moves).
class SocksWake {
 public:
  // The counter starts at 1, which makes the descriptor readable at once, and nothing in this
  // class reads it back to 0.
  SocksWake() : _fd(::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  int fd() const { return _fd.fd; }

 private:
  SocksFd _fd;
};

// The datagram that arrives on a UDP socket within a generous bound.
bool socksReceive(int fd, SocksBytes* bytes, uint16_t* fromPort = nullptr) {
  pollfd entry{fd, POLLIN, 0};
  // Waits up to ten seconds. A timeout (0) and a poll error (-1) both count as nothing received.
  if (::poll(&entry, 1, 10000) != 1) return false;
  uint8_t buffer[2048];
  sockaddr_in from{};
  socklen_t length = sizeof(from);
  const ssize_t n = ::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
  // A result of 0 is an empty datagram and counts as received; on UDP it does not mean the end of
  // a connection.
  if (n < 0) return false;
  bytes->assign(buffer, buffer + n);
  if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
  return true;
}

// ASSERT_EQ needs a function returning void, and a failure leaves this helper alone: the calling
// test is marked failed but runs on.
void socksSendTo(int fd, uint16_t port, const SocksBytes& bytes) {
  const sockaddr_in to = socksLoopback(port);
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
            ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
}

// Waits for a datagram without taking it, so the socket's own receive() afterwards still finds it.
bool socksReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 10000) == 1;
}

// Builds the ten bytes of an IPv4 command reply: version, reply code, reserved byte, address type
// 1, four address bytes and the port with its high byte first. Port 0x1F90 becomes 0x1F, 0x90, as
// the cast keeps the low eight bits.
SocksBytes socksAssociateReply(uint8_t rep, const uint8_t (&ip)[4], uint16_t port) {
  return {5, rep, 0, 1, ip[0], ip[1], ip[2], ip[3], static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

SocksBytes socksLoopbackRelay(uint16_t port) { return socksAssociateReply(0, {127, 0, 0, 1}, port); }

// Takes `a` by value, so the caller's vector stays as it was and the copy is extended and
// returned.
SocksBytes socksConcat(SocksBytes a, const SocksBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A SOCKS5 server played from a script on 127.0.0.1. It splits what each
// client sends into messages (method request, then user name and password
// or command requests) and answers message k with the script's reply k.
// The test either calls service() itself or lets a thread do it.
class SocksScriptedProxy {
 public:
  explicit SocksScriptedProxy(int backlog = 16) : _listener(-1), _stopFd(::eventfd(0, EFD_CLOEXEC)) {
    // Bound in the body and not in the initializer list: `_port` is declared after `_listener`, so
    // its own initializer would set the number written by bindLoopback() back to 0.
    _listener.fd = KZPLAT::test::bindLoopback(SOCK_STREAM, &_port, false);
    if (_listener.fd >= 0) {
      ::fcntl(_listener.fd, F_SETFL, ::fcntl(_listener.fd, F_GETFL) | O_NONBLOCK);
      ::listen(_listener.fd, backlog);
    }
  }
  ~SocksScriptedProxy() {
    // The thread sleeps in poll() without a time limit, so it has to be woken through `_stopFd`.
    // It must be joined before the connections are closed, because it still uses their
    // descriptors.
    if (_thread.joinable()) {
      const uint64_t one = 1;
      EXPECT_EQ(8, ::write(_stopFd.fd, &one, sizeof(one)));
      _thread.join();
    }
    // Connections that have ended are closed here too, as `closed` merely records the end of input
    // and leaves the descriptor open.
    for (Connection& c : _connections) ::close(c.fd);
  }

  uint16_t port() const { return _port; }

  // Connection i plays scripts[i], the last script for any later one.
  void setScripts(std::vector<SocksScript> scripts) {
    std::lock_guard<std::mutex> lock(_mutex);
    // Each connection copies its script when it is accepted, so a new list affects later
    // connections and not those already open.
    _scripts = std::move(scripts);
  }

  // Accepts, reads and answers what is there, without waiting.
  void service() {
    std::lock_guard<std::mutex> lock(_mutex);
    for (;;) {
      // The listener is non-blocking, so the loop ends when no connection request is waiting.
      const int fd = ::accept4(_listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      Connection c;
      c.fd = fd;
      // The new connection is not in the list yet, so the list's size is its index. With two
      // scripts, the third connection takes min(2, 1) = 1, the last one. The check for an empty
      // list keeps size() - 1 from wrapping around.
      if (!_scripts.empty()) c.script = _scripts[std::min(_connections.size(), _scripts.size() - 1)];
      _connections.push_back(std::move(c));
    }
    for (Connection& c : _connections) {
      while (!c.closed) {
        uint8_t buffer[1024];
        // Reads until nothing is left. EAGAIN and EINTR leave the loop with the connection still
        // open, and any other error counts as closed, just like an end of input.
        const ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
          c.received.insert(c.received.end(), buffer, buffer + n);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          c.closed = true;
        } else {
          break;
        }
      }
      // One read may bring several messages or a part of one. Whole messages are taken one after
      // another, and an incomplete rest stays in `received` for the next call.
      for (size_t length; (length = nextMessage(c)) > 0;) {
        c.parsed += length;
        // The message is counted even when the script has no reply left, which is how the proxy
        // goes silent. For example, {5, 2, 0, 2} advances `parsed` by 4, gets script[0] as its
        // answer and makes `messages` 1.
        if (c.messages < c.script.size()) sendLocked(c, c.script[c.messages]);
        ++c.messages;
      }
    }
  }

  // service() on a thread of its own until the proxy goes.
  void startThread() {
    _thread = std::thread([this] {
      for (;;) {
        // Rebuilt for each round because service() may have accepted new connections. The lock is
        // released before poll(), or the test could not call received() or send() while the thread
        // sleeps.
        std::vector<pollfd> entries{{_stopFd.fd, POLLIN, 0}, {_listener.fd, POLLIN, 0}};
        {
          std::lock_guard<std::mutex> lock(_mutex);
          // A connection at its end stays readable for good, so polling it would turn this loop
          // into a busy one.
          for (const Connection& c : _connections)
            if (!c.closed) entries.push_back({c.fd, POLLIN, 0});
        }
        ::poll(entries.data(), entries.size(), -1);
        // The stop event is left unread, since the thread ends here and nothing else waits for it.
        if (entries[0].revents != 0) return;
        service();
      }
    });
  }

  size_t connectionCount() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _connections.size();
  }
  // Returns a copy, because the proxy's thread may extend the bytes as soon as the lock is
  // released. An index without a connection gives an empty result, so a test can wait for data
  // before the client has connected.
  SocksBytes received(size_t i) {
    std::lock_guard<std::mutex> lock(_mutex);
    return i < _connections.size() ? _connections[i].received : SocksBytes();
  }
  bool peerClosed(size_t i) {
    std::lock_guard<std::mutex> lock(_mutex);
    return i < _connections.size() && _connections[i].closed;
  }
  // Sends outside the script and leaves the message count alone, so scripted replies keep their
  // places. Empty `bytes` shut the connection down, as they do in a script.
  void send(size_t i, const SocksBytes& bytes) {
    std::lock_guard<std::mutex> lock(_mutex);
    ASSERT_LT(i, _connections.size());
    sendLocked(_connections[i], bytes);
  }

 private:
  // The first `parsed` bytes of `received` have been split into `messages` whole messages, so
  // `parsed` cannot exceed the size of `received`. The descriptor is a plain number here because
  // the vector moves these objects as it grows.
  struct Connection {
    int fd = -1;
    SocksBytes received;
    size_t parsed = 0;
    size_t messages = 0;
    bool closed = false;
    SocksScript script;
  };

  // The caller must hold `_mutex`; taking it here again would deadlock, as service() and send()
  // call this with it held.
  static void sendLocked(Connection& c, const SocksBytes& bytes) {
    // The connection is shut down but not closed, so the descriptor stays valid for the next
    // recv(), which reports the end, and is closed once, in the destructor.
    if (bytes.empty()) {
      ::shutdown(c.fd, SHUT_RDWR);
      return;
    }
    // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE and end the
    // whole test program; this way the expectation fails instead.
    EXPECT_EQ(static_cast<ssize_t>(bytes.size()), ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
  }

  // Length of the next whole client message, 0 while it is incomplete.
  static size_t nextMessage(const Connection& c) {
    const uint8_t* p = c.received.data() + c.parsed;
    const size_t n = c.received.size() - c.parsed;
    size_t length;
    // Every kind of message needs its second byte to work out a length, so nothing is decided
    // before two bytes are there.
    if (n < 2) return 0;
    // The first message is known by its place in the connection and not by its first byte. Later
    // ones start with 1 for user name and password, or else are taken as commands.
    if (c.messages == 0) {
      length = 2 + size_t(p[1]);  // version, method count, methods
    } else if (p[0] == 1) {
      // The password's length stands behind the user name, so it must have arrived before it is
      // read. For {1, 3, 'b', 'o', 'b', 2, 'p', 'w'} six bytes are needed to reach p[5] = 2, and
      // the message is 3 + 3 + 2 = 8 bytes long.
      if (n < 3 + size_t(p[1])) return 0;
      length = 3 + size_t(p[1]) + p[2 + p[1]];  // user name and password
    } else {
      // Four bytes of head, four of address and two of port. A command with another address type
      // would be split in the wrong place.
      length = 10;  // an IPv4 command
    }
    return n >= length ? length : 0;
  }

  SocksFd _listener;
  uint16_t _port = 0;
  SocksFd _stopFd;
  // Guards `_scripts` and `_connections`, which the proxy's thread and the test both use. The
  // listener, its port and the stop descriptor are set in the constructor and then just read.
  std::mutex _mutex;
  std::vector<SocksScript> _scripts;
  std::vector<Connection> _connections;
  std::thread _thread;
};

// Runs the socket's negotiation on the test thread, as the manager would,
// until the condition holds (the manual clock does not move meanwhile).
template <class Pred>
bool socksPump(SocksSocket& socket, SocksScriptedProxy& proxy, const SocksWake& wake, Pred pred) {
  // The socket moves first and the proxy answers after it, so a reply sent in one round is read by
  // the socket in the next. The condition therefore sees the state before the latest reply has
  // been processed.
  return waitUntil([&] {
    socket.poll(wake.fd());
    proxy.service();
    return pred();
  });
}

// Records what the socket delivers. The lock is there for the factory test, which waits on seen()
// without calling receive() itself, so delivery happens on another thread.
class SocksCollector : public KZPLAT::DataReceiver<std::shared_ptr<KZPLAT::Sample>> {
 public:
  struct Seen {
    SocksBytes bytes;
    std::string ip;
    uint16_t port;
    Nullable<uint16_t> id;
  };
  bool onDataReady(const std::shared_ptr<KZPLAT::Sample>& sample, const std::string& ip, uint16_t port,
                   const Nullable<uint16_t>& id) override {
    std::lock_guard<std::mutex> lock(_mutex);
    // The bytes are copied out, so the collector holds no reference to the sample after the
    // callback.
    _seen.push_back(Seen{SocksBytes(sample->getData(), sample->getData() + sample->getUsedSize()), ip, port, id});
    return true;
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _seen;
  }

 private:
  std::mutex _mutex;
  std::vector<Seen> _seen;
};

// Keeps each result in order and not just the last one, so a comparison with a list of one element
// also proves that the callback did not come twice.
class SocksResult : public KZPLAT::RTCSocket::ISocksSocketManagerCallback {
 public:
  void onSocksProxyValidateCompleted(const std::string& result) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _results.push_back(result);
  }
  std::vector<std::string> results() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _results;
  }
  bool done() { return !results().empty(); }

 private:
  std::mutex _mutex;
  std::vector<std::string> _results;
};

// Exit status of a program run to its end, its output to `logFile`, its
// input from `inputFile` ("" for none); -1 when it could not start.
int socksRun(const std::vector<std::string>& args, const std::string& logFile, const std::string& inputFile = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order they are added. Standard output must be opened on the log before
  // descriptor 2 is made a copy of it. O_APPEND lets several programs write one after another to
  // the same log.
  if (!inputFile.empty()) posix_spawn_file_actions_addopen(&actions, 0, inputFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which outlive the call, and posix_spawn() needs
  // the null pointer at the end of the list.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn() does not search PATH, so args[0] has to be a full path. It returns an error
  // number and not -1, hence the comparison with 0.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // A program ended by a signal has no exit status and is reported as -1 too.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A system account for the proxy's user name and password check (dante
// checks the password database); removed again at the end. Needs root.
class SocksSystemUser {
 public:
  explicit SocksSystemUser(const KZPLAT::test::TempDir& dir)
      : _name("kzsocks" + std::to_string(::getpid())), _password("Pw-" + std::to_string(::getpid())),
        _log(dir.file("user.log")) {
    // The result is ignored, because the account normally does not exist and userdel then fails.
    socksRun({"/usr/sbin/userdel", _name}, _log);  // left over by a crashed run
    if (socksRun({"/usr/sbin/useradd", "-M", "-N", "-s", "/usr/sbin/nologin", _name}, _log) != 0) return;
    // Set before the password is given, so that the destructor removes the account even when
    // chpasswd fails.
    _created = true;
    const std::string input = dir.file("chpasswd.in");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before chpasswd reads it.
    std::ofstream(input) << _name << ':' << _password << '\n';
    _ok = socksRun({"/usr/sbin/chpasswd"}, _log, input) == 0;
  }
  ~SocksSystemUser() {
    if (_created) socksRun({"/usr/sbin/userdel", _name}, _log);
  }
  bool ok() const { return _ok; }
  const std::string& name() const { return _name; }
  const std::string& password() const { return _password; }
  std::string log() const { return KZPLAT::test::readFile(_log); }

 private:
  std::string _name;
  std::string _password;
  std::string _log;
  bool _created = false;
  bool _ok = false;
};

}  // namespace

// ------------------------------------------------------------ wire format

TEST(SocksWire, UdpHeaderBothWays) {
  uint8_t header[10];
  ASSERT_TRUE(KZPLAT::RTCSocket::writeSocksUdpHeader("10.0.0.5", 5004, header));
  // Two reserved bytes, fragment number 0, address type 1, the address and the port: 5004 is
  // 0x138C, sent as 0x13, 0x8C.
  EXPECT_EQ(SocksBytes({0, 0, 0, 1, 0x0A, 0, 0, 5, 0x13, 0x8C}), SocksBytes(header, header + 10));
  EXPECT_FALSE(KZPLAT::RTCSocket::writeSocksUdpHeader("::1", 5004, header));
  EXPECT_FALSE(KZPLAT::RTCSocket::writeSocksUdpHeader("example.test", 5004, header));

  std::string ip;
  uint16_t port = 0;
  const SocksBytes incoming = {0, 0, 0, 1, 0xC0, 0xA8, 1, 2, 4, 0, 0xAA};
  // The result is the offset of the payload: of these eleven bytes ten are header and 0xAA is the
  // payload. The port bytes 4, 0 give 4 * 256 = 1024.
  EXPECT_EQ(10u, KZPLAT::RTCSocket::parseSocksUdpHeader(incoming.data(), incoming.size(), &ip, &port));
  EXPECT_EQ("192.168.1.2", ip);
  EXPECT_EQ(1024, port);

  const struct {
    const char* what;
    SocksBytes bytes;
  } dropped[] = {
      {"shorter than a header", {0, 0, 0, 1, 127, 0, 0, 1, 4}},
      {"a fragment", {0, 0, 1, 1, 127, 0, 0, 1, 4, 0, 0xAA}},
      {"an IPv6 peer", {0, 0, 0, 4, 127, 0, 0, 1, 4, 0, 0xAA}},
      {"reserved bytes set", {0, 1, 0, 1, 127, 0, 0, 1, 4, 0, 0xAA}},
  };
  for (const auto& c : dropped) {
    // A result of 0 means the datagram is to be dropped. It cannot be mistaken for a payload
    // offset, since an accepted header takes ten bytes.
    EXPECT_EQ(0u, KZPLAT::RTCSocket::parseSocksUdpHeader(c.bytes.data(), c.bytes.size(), &ip, &port)) << c.what;
  }
}

TEST(SocksWire, RepliesAreWholeOnlyWithTheirLastByte) {
  using Parser = SocksParse (*)(const uint8_t*, size_t, SocksReply*);
  const Parser method = KZPLAT::RTCSocket::parseSocksMethodReply;
  const Parser auth = KZPLAT::RTCSocket::parseSocksAuthReply;
  const Parser command = KZPLAT::RTCSocket::parseSocksCommandReply;
  // The 9 is the length of the name that follows, so the whole reply is 5 + 9 + 2 = 16 bytes.
  SocksBytes domain = {5, 0, 0, 3, 9};
  const std::string name = "relay.one";
  domain.insert(domain.end(), name.begin(), name.end());
  domain.insert(domain.end(), {0x1F, 0x90});
  SocksBytes ipv6 = {5, 0, 0, 4};
  // Fifteen zero bytes, and the 1 added next completes the sixteen bytes of ::1. With the port the
  // reply is 22 bytes long.
  ipv6.resize(4 + 15, 0);
  ipv6.insert(ipv6.end(), {1, 0x1F, 0x90});

  const struct {
    const char* what;
    Parser parse;
    SocksBytes bytes;
    uint8_t code;
    std::string address;
    uint16_t port;
  } whole[] = {
      {"method", method, {5, 2}, 2, "", 0},
      {"auth", auth, {1, 0}, 0, "", 0},
      {"IPv4 relay", command, socksAssociateReply(0, {10, 1, 2, 3}, 0x1F90), 0, "10.1.2.3", 0x1F90},
      {"IPv6 relay", command, ipv6, 0, "::1", 0x1F90},
      {"domain relay", command, domain, 0, "relay.one", 0x1F90},
      // A refusal is known from its head; the server closes after it.
      {"refusal", command, {5, 2, 0, 1}, 2, "", 0},
  };
  for (const auto& c : whole) {
    SocksReply reply;
    // Tries every shorter prefix, the empty one included. A parser that reads a length or address
    // byte too early, or settles for a reply without its port, fails here.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      EXPECT_EQ(SocksParse::kIncomplete, c.parse(c.bytes.data(), n, &reply)) << c.what << " cut at " << n;
    }
    // Extra bytes behind a reply are not part of it.
    SocksBytes more = socksConcat(c.bytes, {0xEE});
    ASSERT_EQ(SocksParse::kComplete, c.parse(more.data(), more.size(), &reply)) << c.what;
    // The length tells the caller how many bytes to consume, so it must leave out the extra 0xEE.
    EXPECT_EQ(c.bytes.size(), reply.length) << c.what;
    EXPECT_EQ(c.code, reply.code) << c.what;
    EXPECT_EQ(c.address, reply.address) << c.what;
    EXPECT_EQ(c.port, reply.port) << c.what;
  }

  const struct {
    const char* what;
    Parser parse;
    SocksBytes bytes;
  } malformed[] = {
      {"method reply of SOCKS4", method, {4}},
      {"auth reply of another version", auth, {5, 0}},
      {"command reply of SOCKS4", command, {0, 90, 0, 0, 0, 0, 0, 0}},
      {"unknown address type", command, {5, 0, 0, 2, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : malformed) {
    SocksReply reply;
    // Some of these are rejected before a full reply could have arrived: a single 4 is enough for
    // the method parser. Answering kIncomplete would leave the socket waiting for bytes that
    // cannot mend the reply.
    EXPECT_EQ(SocksParse::kMalformed, c.parse(c.bytes.data(), c.bytes.size(), &reply)) << c.what;
  }
}

TEST(SocksWire, RequestsAsSent) {
  uint8_t method[4];
  KZPLAT::RTCSocket::writeSocksMethodRequest(method);
  // Version 5 and two offered methods: 0 for no authentication and 2 for user name and password.
  EXPECT_EQ(SocksBytes({5, 2, 0, 2}), SocksBytes(method, method + 4));

  uint8_t associate[10];
  KZPLAT::RTCSocket::writeSocksAssociateRequest("192.168.1.20", 5004, associate);
  EXPECT_EQ(SocksBytes({5, 3, 0, 1, 192, 168, 1, 20, 0x13, 0x8C}), SocksBytes(associate, associate + 10));
  // What cannot be said in IPv4 is sent as "not known".
  KZPLAT::RTCSocket::writeSocksAssociateRequest("::", -1, associate);
  EXPECT_EQ(SocksBytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), SocksBytes(associate, associate + 10));

  SocksBytes auth;
  ASSERT_TRUE(KZPLAT::RTCSocket::buildSocksAuthRequest("bob", "pw", &auth));
  EXPECT_EQ(SocksBytes({1, 3, 'b', 'o', 'b', 2, 'p', 'w'}), auth);
  // Each length travels in one byte, so 255 is the limit. The largest request has 3 + 255 + 255 =
  // 513 bytes, with the password's length at index 2 + 255 = 257.
  const std::string longest(255, 'x');
  const std::string tooLong(256, 'x');
  ASSERT_TRUE(KZPLAT::RTCSocket::buildSocksAuthRequest(longest, longest, &auth));
  EXPECT_EQ(513u, auth.size());
  EXPECT_EQ(255, auth[1]);
  EXPECT_EQ(255, auth[257]);
  EXPECT_FALSE(KZPLAT::RTCSocket::buildSocksAuthRequest(tooLong, "pw", &auth));
  EXPECT_FALSE(KZPLAT::RTCSocket::buildSocksAuthRequest("bob", tooLong, &auth));
  EXPECT_EQ(513u, auth.size()) << "a refused request leaves the buffer alone";
}

// ------------------------------------------- negotiation, driven by the test

class SocksSocketTest : public ::testing::Test {
 protected:
  // The setting is not tied to the fixture object, so TearDown() has to turn it off again. It does
  // so whatever the value was before the test.
  void SetUp() override { KZPLAT::setSamplePoolEnabled(true); }
  void TearDown() override { KZPLAT::setSamplePoolEnabled(false); }
};

TEST_F(SocksSocketTest, NoAuthAssociatesAndCarriesDatagramsBothWays) {
  // Declared first so that it outlives the socket, whose timeouts follow this clock although it is
  // not passed in.
  KZPLAT::ManualClock clock;
  SocksWake wake;
  // No script is set, so the proxy records what arrives and stays silent. The test sends each
  // reply by hand and can check the state between two steps.
  SocksScriptedProxy proxy;
  uint16_t relayPort = 0;
  SocksFd relay(KZPLAT::test::bindLoopback(SOCK_DGRAM, &relayPort, false));
  SocksSocket socket("127.0.0.1", 0, false, "127.0.0.1", proxy.port(), "", "");
  const SocksBytes payload(100, 0x5A);

  ASSERT_TRUE(socksPump(socket, proxy, wake, [&] { return proxy.received(0).size() >= 4; }));
  EXPECT_EQ(SocksBytes({5, 2, 0, 2}), proxy.received(0));
  EXPECT_EQ(SocksSocket::kStateMethodSent, socket.getState());
  EXPECT_EQ(0, socket.sendTo(payload.data(), 100, "10.0.0.5", 5004, {})) << "nothing goes out before the relay is known";

  // "No authentication" goes straight to the UDP ASSOCIATE for the local address.
  proxy.send(0, {5, 0});
  // Four bytes of method request and ten of ASSOCIATE make 14.
  ASSERT_TRUE(socksPump(socket, proxy, wake, [&] { return proxy.received(0).size() >= 14; }));
  const int32_t localPort = socket.getLocalPort();
  // The request names port 0, although the socket already has a real local port, the one its
  // datagrams are later seen to come from.
  EXPECT_EQ(socksConcat({5, 2, 0, 2}, {5, 3, 0, 1, 127, 0, 0, 1, 0, 0}), proxy.received(0));
  proxy.send(0, socksLoopbackRelay(relayPort));
  ASSERT_TRUE(socksPump(socket, proxy, wake, [&] { return socket.getState() == SocksSocket::kStateEstablished; }));
  EXPECT_EQ("127.0.0.1", socket.getRelayIp());
  EXPECT_EQ(relayPort, socket.getRelayPort());
  EXPECT_EQ(kSocksOk, socket.getErrorName());
  EXPECT_EQ(1, socket.getAttempts());
  EXPECT_FALSE(socket.poll(wake.fd())) << "an established socket has nothing left to negotiate";

  // Out: the header names the destination in front of the payload.
  EXPECT_EQ(100, socket.sendTo(payload.data(), 100, "10.0.0.5", 5004, {}));
  SocksBytes datagram;
  uint16_t from = 0;
  ASSERT_TRUE(socksReceive(relay.fd, &datagram, &from));
  EXPECT_EQ(localPort, from);
  // The relay receives 110 bytes where sendTo() reported 100: the return value counts the payload
  // without the header.
  EXPECT_EQ(socksConcat({0, 0, 0, 1, 0x0A, 0, 0, 5, 0x13, 0x8C}, payload), datagram);
  EXPECT_EQ(-1, socket.sendTo(payload.data(), 100, "fe80::1", 5004, {})) << "no IPv6 destinations";

  // In: the header names the peer; fragments and stubs are dropped.
  SocksCollector collector;
  socket.addReceiver(&collector);
  const SocksBytes inner(20, 0x33);
  const uint16_t to = static_cast<uint16_t>(localPort);
  // The two bad datagrams go first, so the third also shows that the socket carries on after
  // dropping them.
  socksSendTo(relay.fd, to, socksConcat({0, 0, 1, 1, 0xC0, 0xA8, 1, 2, 4, 0}, inner));
  socksSendTo(relay.fd, to, {0, 0, 0, 1, 0xC0});
  socksSendTo(relay.fd, to, socksConcat({0, 0, 0, 1, 0xC0, 0xA8, 1, 2, 4, 0}, inner));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(socksReadable(socket.getSocket()->getHandle()));
    // Each receive() takes one datagram and returns false for a dropped one, so i = 0 and i = 1
    // give false and i = 2 gives true.
    EXPECT_EQ(i == 2, socket.receive()) << "datagram " << i;
  }
  const auto seen = collector.seen();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ(inner, seen[0].bytes);
  EXPECT_EQ("192.168.1.2", seen[0].ip);
  EXPECT_EQ(1024, seen[0].port);
  // The collector was declared after the socket and is destroyed before it, so it has to be
  // removed while it still exists.
  socket.removeReceiver(&collector);
}

TEST_F(SocksSocketTest, OnlyTheRelayDeliversDatagrams) {
  KZPLAT::ManualClock clock;
  KZPLAT::LogCapture capture;
  SocksWake wake;
  SocksScriptedProxy proxy;
  uint16_t relayPort = 0;
  SocksFd relay(KZPLAT::test::bindLoopback(SOCK_DGRAM, &relayPort, false));
  proxy.setScripts({{{5, 0}, socksLoopbackRelay(relayPort)}});
  SocksSocket socket("127.0.0.1", 0, false, "127.0.0.1", proxy.port(), "", "");
  SocksCollector collector;
  socket.addReceiver(&collector);
  const uint16_t to = static_cast<uint16_t>(socket.getLocalPort());
  const SocksBytes datagram = socksConcat({0, 0, 0, 1, 0xC0, 0xA8, 1, 2, 4, 0}, SocksBytes(20, 0x33));

  // Senders that are not the relay: another port on its address, and its
  // port number on another local address.
  uint16_t otherPort = 0;
  SocksFd otherPortSender(KZPLAT::test::bindLoopback(SOCK_DGRAM, &otherPort, false));
  SocksFd otherAddressSender(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in otherAddress = socksLoopback(relayPort);
  otherAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
  ASSERT_EQ(0, ::bind(otherAddressSender.fd, reinterpret_cast<const sockaddr*>(&otherAddress), sizeof(otherAddress)));

  struct Case {
    const char* what;
    int fd;
    bool delivered;
  };
  // Compares the counters with their values before the datagram, so a case does not depend on
  // those played earlier. An ASSERT in here leaves just the lambda.
  auto play = [&](const Case& c) {
    const size_t before = collector.seen().size();
    const uint32_t strays = socket.getStrayCount();
    socksSendTo(c.fd, to, datagram);
    ASSERT_TRUE(socksReadable(socket.getSocket()->getHandle())) << c.what;
    EXPECT_EQ(c.delivered, socket.receive()) << c.what;
    EXPECT_EQ(before + (c.delivered ? 1 : 0), collector.seen().size()) << c.what;
    EXPECT_EQ(strays + (c.delivered ? 0 : 1), socket.getStrayCount()) << c.what;
  };

  // Nobody is the relay before the association stands.
  play({"the relay-to-be, before the association", relay.fd, false});
  ASSERT_TRUE(socksPump(socket, proxy, wake, [&] { return socket.getState() == SocksSocket::kStateEstablished; }));
  for (const Case& c : {Case{"the relay", relay.fd, true}, Case{"another port", otherPortSender.fd, false},
                        Case{"another address", otherAddressSender.fd, false}, Case{"the relay again", relay.fd, true}}) {
    play(c);
  }
  // One datagram came before the association, one from another port and one from another address;
  // the relay's own two are not counted.
  EXPECT_EQ(3u, socket.getStrayCount());
  EXPECT_EQ(3u, capture.count("SOCKS datagram not from the relay dropped"));
  for (const auto& seen : collector.seen()) {
    EXPECT_EQ("192.168.1.2", seen.ip);
    EXPECT_EQ(1024, seen.port);
  }
  socket.removeReceiver(&collector);
}

TEST_F(SocksSocketTest, UserPasswordWithEveryReplyInPieces) {
  KZPLAT::ManualClock clock;
  KZPLAT::LogCapture capture;
  SocksWake wake;
  SocksScriptedProxy proxy;
  SocksSocket socket("127.0.0.1", 0, false, "127.0.0.1", proxy.port(), "alice", "secret");
  const std::string incomplete = "SOCKS reply incomplete";
  // Each piece is sent only after the socket has read the one before.
  auto sendInPieces = [&](const SocksBytes& reply, std::vector<size_t> cuts) {
    // Turns cut positions into pieces: a reply of ten bytes with cuts {1, 4, 9} goes out as 1, 3,
    // 5 and 1 bytes. The full size is appended as the last cut.
    size_t from = 0;
    cuts.push_back(reply.size());
    for (size_t cut : cuts) {
      // Counted before the piece is sent, so the wait below ends on a new log line and not on an
      // old one.
      const size_t before = capture.count(incomplete);
      proxy.send(0, SocksBytes(reply.begin() + from, reply.begin() + cut));
      from = cut;
      // The last piece completes the reply, so no further "incomplete" line is logged and waiting
      // for one would fail.
      if (cut == reply.size()) break;
      ASSERT_TRUE(socksPump(socket, proxy, wake, [&] { return capture.count(incomplete) > before; }));
    }
  };

  ASSERT_TRUE(socksPump(socket, proxy, wake, [&] { return proxy.received(0).size() >= 4; }));
  sendInPieces({5, 2}, {1});
  const SocksBytes authRequest = {1, 5, 'a', 'l', 'i', 'c', 'e', 6, 's', 'e', 'c', 'r', 'e', 't'};
  ASSERT_TRUE(socksPump(socket, proxy, wake, [&] { return proxy.received(0).size() >= 4 + authRequest.size(); }));
  EXPECT_EQ(socksConcat({5, 2, 0, 2}, authRequest), proxy.received(0));
  sendInPieces({1, 0}, {1});
  ASSERT_TRUE(socksPump(socket, proxy, wake, [&] { return proxy.received(0).size() >= 4 + authRequest.size() + 10; }));
  sendInPieces(socksAssociateReply(0, {127, 0, 0, 1}, 40000), {1, 4, 9});
  ASSERT_TRUE(socksPump(socket, proxy, wake, [&] { return socket.getState() == SocksSocket::kStateEstablished; }));
  EXPECT_EQ("127.0.0.1", socket.getRelayIp());
  EXPECT_EQ(40000, socket.getRelayPort());
  // One line for each piece but the last: 1 for the method reply, 1 for the authentication reply
  // and 3 for the relay.
  EXPECT_EQ(5u, capture.count(incomplete));
}

TEST_F(SocksSocketTest, RefusalsFailTheAttemptAndTheRetryStartsAfresh) {
  // Both replies are well formed and report success: 4 + 16 + 2 = 22 bytes here, a name with port
  // 0x9C40 = 40000 below. The attempt fails because the relay is not given as an IPv4 address,
  // hence the network error and not "refused".
  const SocksBytes ipv6Relay = socksConcat({5, 0, 0, 4}, SocksBytes(18, 1));
  const SocksBytes domainRelay = {5, 0, 0, 3, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0x9C, 0x40};
  const struct {
    const char* what;
    // In the last case `{{}}` is a script with one empty reply, which closes the connection. A
    // script without any replies would leave the proxy silent.
    SocksScript refusal;
    std::string error;
  } cases[] = {
      {"no acceptable method", {{5, 0xFF}}, kSocksAuthMethod},
      {"wrong password", {{5, 2}, {1, 1}}, kSocksUserPassword},
      {"command refused", {{5, 0}, socksAssociateReply(2, {0, 0, 0, 0}, 0)}, kSocksRefused},
      {"IPv6 relay", {{5, 0}, ipv6Relay}, kSocksNetwork},
      {"domain relay", {{5, 0}, domainRelay}, kSocksNetwork},
      {"relay port 0", {{5, 0}, socksLoopbackRelay(0)}, kSocksNetwork},
      {"SOCKS4 answer", {{0, 91}}, kSocksNetwork},
      {"connection closed", {{}}, kSocksNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KZPLAT::ManualClock clock;
    SocksWake wake;
    SocksScriptedProxy proxy;
    // The second connection gets a proxy that accepts, with a relay at 0.0.0.0
    // (meaning the proxy's own address).
    proxy.setScripts({c.refusal, {{5, 2}, {1, 0}, socksAssociateReply(0, {0, 0, 0, 0}, 9000)}});
    SocksSocket socket("127.0.0.1", 0, true, "127.0.0.1", proxy.port(), "bob", "pw");
    // The failure can be observed because the poll() that meets it does not start the next attempt
    // itself. The retry begins in a later poll(), without the clock having to move.
    ASSERT_TRUE(socksPump(socket, proxy, wake, [&] { return socket.getState() == SocksSocket::kStateFailed; }));
    EXPECT_EQ(c.error, socket.getErrorName());
    EXPECT_EQ(1, socket.getAttempts());
    ASSERT_TRUE(socksPump(socket, proxy, wake, [&] { return proxy.peerClosed(0); }))
        << "a failed attempt closes its control connection";
    ASSERT_TRUE(socksPump(socket, proxy, wake, [&] { return socket.getState() == SocksSocket::kStateEstablished; }));
    EXPECT_EQ(2, socket.getAttempts());
    EXPECT_EQ(kSocksOk, socket.getErrorName()) << "success clears the failure of the earlier attempt";
    EXPECT_EQ("127.0.0.1", socket.getRelayIp());
    EXPECT_EQ(2u, proxy.connectionCount());
  }
}

TEST_F(SocksSocketTest, SilentProxyTimesOutInEveryWaitingStateAndGivesUpAfterThreeAttempts) {
  const struct {
    int32_t state;
    SocksScript script;
  } cases[] = {
      {SocksSocket::kStateMethodSent, {}},
      {SocksSocket::kStateAuthSent, {{5, 2}}},
      {SocksSocket::kStateAssociateSent, {{5, 0}}},
  };
  // The length of the script decides where the socket gets stuck: no reply leaves it after the
  // method request, {5, 2} after the credentials and {5, 0} after the ASSOCIATE.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    KZPLAT::ManualClock clock;
    SocksWake wake;
    SocksScriptedProxy proxy;
    // A single script serves all connections, so each retry gets stuck in the same state.
    proxy.setScripts({c.script});
    SocksSocket socket("127.0.0.1", 0, false, "127.0.0.1", proxy.port(), "carol", "pw");
    for (int32_t attempt = 1; attempt <= 3; ++attempt) {
      ASSERT_TRUE(socksPump(socket, proxy, wake, [&] { return socket.getState() == c.state; }));
      EXPECT_EQ(attempt, socket.getAttempts());
      // One millisecond before the limit the socket must still be waiting; the next one, exactly
      // at the limit, ends the attempt.
      clock.advanceMs(SocksSocket::kReplyTimeoutMs - 1);
      EXPECT_TRUE(socket.poll(wake.fd()));
      EXPECT_EQ(c.state, socket.getState());
      clock.advanceMs(1);
      // poll() returns true while there is more to do, so after the first and second failure a
      // retry is due and after the third none is.
      EXPECT_EQ(attempt < 3, socket.poll(wake.fd()));
      EXPECT_EQ(SocksSocket::kStateFailed, socket.getState());
      EXPECT_EQ(kSocksNetwork, socket.getErrorName());
    }
    // Given up: no fourth connection, nothing sent, until the settings change.
    clock.advanceMs(60000);
    EXPECT_FALSE(socket.poll(wake.fd()));
    proxy.service();
    EXPECT_EQ(3u, proxy.connectionCount());
    EXPECT_EQ(0, socket.sendTo("abcd", 4, "10.0.0.5", 5004, {}));
    socket.updateProxy("127.0.0.1", proxy.port(), "carol", "pw");
    // New settings set the attempt count back to 0, without which the socket would stay given up
    // and make no fourth connection.
    EXPECT_EQ(0, socket.getAttempts());
    ASSERT_TRUE(socksPump(socket, proxy, wake, [&] { return proxy.connectionCount() == 4; }));
  }
}

TEST_F(SocksSocketTest, ConnectionThatNeverCompletesTimesOut) {
  KZPLAT::ManualClock clock;
  SocksWake wake;
  // A listener whose accept queue is full drops further connection requests,
  // so the socket's connect stays pending.
  SocksScriptedProxy proxy(0);
  SocksFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in address = socksLoopback(proxy.port());
  // Takes the place in the accept queue. The test does not call service(), so this connection is
  // not accepted and the queue stays full.
  ASSERT_EQ(0, ::connect(filler.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
  SocksSocket socket("127.0.0.1", 0, false, "127.0.0.1", proxy.port(), "", "");

  EXPECT_TRUE(socket.poll(wake.fd()));
  ASSERT_EQ(SocksSocket::kStateConnecting, socket.getState());
  clock.advanceMs(SocksSocket::kConnectTimeoutMs - 1);
  EXPECT_TRUE(socket.poll(wake.fd()));
  EXPECT_EQ(SocksSocket::kStateConnecting, socket.getState());
  clock.advanceMs(1);
  socket.poll(wake.fd());
  EXPECT_EQ(SocksSocket::kStateFailed, socket.getState());
  EXPECT_EQ(kSocksNetwork, socket.getErrorName());
}

TEST_F(SocksSocketTest, RefusedConnectionGivesUpAfterThreeAttempts) {
  KZPLAT::ManualClock clock;
  SocksWake wake;
  SocksSocket socket("127.0.0.1", 0, false, "127.0.0.1", socksFreeTcpPort(), "", "");
  // There is no proxy to serve, so poll() is called by itself. The clock stands still, which shows
  // that refused connections are retried without a delay.
  ASSERT_TRUE(waitUntil([&] { return !socket.poll(wake.fd()); }));
  EXPECT_EQ(SocksSocket::kStateFailed, socket.getState());
  EXPECT_EQ(3, socket.getAttempts());
  EXPECT_EQ(kSocksNetwork, socket.getErrorName());
}

TEST_F(SocksSocketTest, CredentialsLongerThan255BytesAreRefusedBeforeSending) {
  const std::string longest(255, 'u');
  const std::string tooLong(256, 'u');
  const struct {
    std::string user;
    std::string password;
    bool sent;
  } cases[] = {
      {longest, longest, true},
      {tooLong, "pw", false},
      {"dave", tooLong, false},
  };
  for (const auto& c : cases) {
    // Packs both lengths into one number for the failure message: 256 and 2 give 256002, 4 and 256
    // give 4256.
    SCOPED_TRACE(c.user.size() * 1000 + c.password.size());
    KZPLAT::ManualClock clock;
    SocksWake wake;
    SocksScriptedProxy proxy;
    proxy.setScripts({{{5, 2}}});
    SocksSocket socket("127.0.0.1", 0, false, "127.0.0.1", proxy.port(), c.user, c.password);
    if (c.sent) {
      // The four bytes of the method request and the largest possible authentication request of
      // 513.
      ASSERT_TRUE(socksPump(socket, proxy, wake, [&] { return proxy.received(0).size() >= 4 + 513; }));
      EXPECT_EQ(SocksSocket::kStateAuthSent, socket.getState());
      continue;
    }
    ASSERT_TRUE(socksPump(socket, proxy, wake, [&] { return socket.getState() == SocksSocket::kStateFailed; }));
    EXPECT_EQ(kSocksUserPassword, socket.getErrorName());
    ASSERT_TRUE(socksPump(socket, proxy, wake, [&] { return proxy.peerClosed(0); }));
    EXPECT_EQ(SocksBytes({5, 2, 0, 2}), proxy.received(0)) << "nothing but the method request went out";
  }
}

// ------------------------------------------------------------------ manager

TEST(SocksManager, StuckValidationEndsAndTheNextOneRuns) {
  KZPLAT::ManualClock clock;
  KZPLAT::LogCapture capture;
  SocksScriptedProxy proxy;
  // Three connections that never hear back after the method request, then a
  // proxy that accepts.
  proxy.setScripts({{}, {}, {}, {{5, 0}, socksLoopbackRelay(9000)}});
  // The manager negotiates on a thread of its own, so the proxy must answer without help from the
  // test.
  proxy.startThread();
  SocksSocketManager manager("127.0.0.1", proxy.port(), "", "");
  ASSERT_TRUE(manager.isEnabled());

  SocksResult first;
  SocksResult ignored;
  manager.startValidation(&first);
  manager.startValidation(&ignored);
  EXPECT_TRUE(capture.contains("SOCKS Socket Mannger is already in validating, ignore"));
  EXPECT_TRUE(manager.isValidating());
  ASSERT_TRUE(waitUntil(
      [&] {
        // Timeouts follow the manual clock, so it has to be moved in every round or the silent
        // proxy would never time out.
        clock.advanceMs(100);
        return first.done();
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(std::vector<std::string>{kSocksNetwork}, first.results());
  // The proxy's thread may accept the third connection after the manager has given up, so the
  // count is waited for first and then checked to be no more than 3.
  EXPECT_TRUE(waitUntil([&] { return proxy.connectionCount() >= 3; }));
  EXPECT_EQ(3u, proxy.connectionCount());
  EXPECT_FALSE(manager.isValidating());
  EXPECT_EQ(0u, manager.getSocketCount()) << "the validation socket is gone";

  SocksResult second;
  manager.startValidation(&second);
  ASSERT_TRUE(waitUntil([&] {
    // Steps of 10 instead of 100 give the proxy's thread ten times as many rounds to answer within
    // the same timeout.
    clock.advanceMs(10);
    return second.done();
  }));
  EXPECT_EQ(std::vector<std::string>{kSocksOk}, second.results());
  // The callback turned away during the first validation is not queued, so it hears nothing from
  // the second one either.
  EXPECT_TRUE(ignored.results().empty());
}

TEST(SocksManager, UpdateRenegotiatesEverySocketAndDisableStopsTheThread) {
  SocksScriptedProxy first;
  SocksScriptedProxy second;
  // The two proxies name different relay ports, so the port shows which of them the socket has
  // negotiated with. No datagrams are sent, so nothing needs to listen on 9001 or 9002.
  first.setScripts({{{5, 0}, socksLoopbackRelay(9001)}});
  second.setScripts({{{5, 2}, {1, 0}, socksLoopbackRelay(9002)}});
  first.startThread();
  second.startThread();
  SocksSocketManager manager("127.0.0.1", first.port(), "", "");
  SocksSocket* socket = manager.createSocket("127.0.0.1", 0, false);
  ASSERT_NE(nullptr, socket);
  ASSERT_TRUE(waitUntil([&] { return socket->getRelayPort() == 9001; }));

  manager.update(true, "127.0.0.1", second.port(), "erin", "pw");
  ASSERT_TRUE(waitUntil([&] { return socket->getRelayPort() == 9002; }));
  EXPECT_EQ(SocksSocket::kStateEstablished, socket->getState());
  // The count starts over with the new settings: one attempt at the second proxy, with the one at
  // the first no longer included.
  EXPECT_EQ(1, socket->getAttempts());

  manager.update(false, "", 0, "", "");
  EXPECT_FALSE(manager.isEnabled());
  // The same settings again: the thread comes back, nothing renegotiates.
  manager.update(true, "127.0.0.1", second.port(), "erin", "pw");
  EXPECT_TRUE(manager.isEnabled());
  EXPECT_EQ(SocksSocket::kStateEstablished, socket->getState());
  // Still a single connection to the second proxy, which shows that the association outlived the
  // pause.
  EXPECT_EQ(1u, second.connectionCount());

  // This socket lives on the stack and was not made by the manager, so releaseSocket() must leave
  // it alone: deleting it would corrupt memory, and the count has to stay at 1.
  SocksSocket stranger("127.0.0.1", 0, false, "127.0.0.1", first.port(), "", "");
  manager.releaseSocket(&stranger);
  EXPECT_EQ(1u, manager.getSocketCount());
  // Ends the manager's hold on the socket, so the pointer must not be used after this call.
  manager.releaseSocket(socket);
  EXPECT_EQ(0u, manager.getSocketCount());
}

// -------------------------------------------------------- through danted

class SocksDante : public SocksSocketTest {};

TEST_F(SocksDante, DatagramRoundTripThroughTheFactory) {
  // Declared before the factory and therefore destroyed after it, so the proxy is still running
  // while the factory is taken down.
  KZPLAT::test::SocksDanteServer dante("none");
  ASSERT_TRUE(dante.running()) << dante.log();
  uint16_t echoPort = 0;
  SocksFd echo(KZPLAT::test::bindLoopback(SOCK_DGRAM, &echoPort, false));
  KZPLAT::RTCSocket::RTCSocketFactory factory;
  factory.setSocksProxy(true, "127.0.0.1", dante.port(), "", "");
  KZPLAT::RTCSocketParam param;
  param.localIP = "127.0.0.1";
  param.recvWithMultipexId = true;
  param.useSocks = true;
  KZPLAT::RTCSocket::RTCSocket* made = factory.makeSocket(param);
  ASSERT_NE(nullptr, made);
  auto* socks = dynamic_cast<SocksSocket*>(made);
  ASSERT_NE(nullptr, socks);
  // Nothing is pumped here: the negotiation runs behind the factory, and the test just watches the
  // state.
  ASSERT_TRUE(waitUntil([&] { return socks->getState() == SocksSocket::kStateEstablished; }))
      << socks->getErrorName() << "\n"
      << dante.log();
  SocksCollector collector;
  made->addReceiver(&collector);

  SocksBytes payload(40);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 3);
  EXPECT_EQ(40, made->sendTo(payload.data(), 40, "127.0.0.1", echoPort, Nullable<uint16_t>(7)));
  // The peer sees the datagram without the SOCKS header, trailer included,
  // coming from the relay; it answers the relay.
  SocksBytes arrived;
  uint16_t relayPort = 0;
  ASSERT_TRUE(socksReceive(echo.fd, &arrived, &relayPort)) << dante.log();
  // The 40 bytes of payload and a trailer of four, which carries the id 7 because
  // recvWithMultipexId is set.
  ASSERT_EQ(44u, arrived.size());
  EXPECT_EQ(payload, SocksBytes(arrived.begin(), arrived.begin() + 40));
  // The echo returns all 44 bytes, as the receiving side needs the trailer to recover the id and
  // strips it from the payload.
  socksSendTo(echo.fd, relayPort, arrived);

  ASSERT_TRUE(waitUntil([&] { return !collector.seen().empty(); })) << dante.log();
  const auto seen = collector.seen();
  EXPECT_EQ(payload, seen[0].bytes);
  EXPECT_EQ("127.0.0.1", seen[0].ip);
  EXPECT_EQ(echoPort, seen[0].port);
  EXPECT_EQ(Nullable<uint16_t>(7), seen[0].id);
  made->removeReceiver(&collector);
  factory.deleteSocket(made);
}

TEST_F(SocksDante, UserPasswordValidation) {
  if (::geteuid() != 0) GTEST_SKIP() << "the proxy checks system accounts; making one needs root";
  KZPLAT::test::TempDir dir("socks-user");
  // The order of these declarations matters for the clean-up: the server stops first, then the
  // account is deleted, and last the directory goes, in which userdel still writes its log.
  SocksSystemUser user(dir);
  ASSERT_TRUE(user.ok()) << user.log();
  KZPLAT::test::SocksDanteServer dante("username");
  ASSERT_TRUE(dante.running()) << dante.log();

  SocksSocketManager manager("127.0.0.1", dante.port(), user.name(), user.password() + "-wrong");
  SocksResult wrong;
  manager.startValidation(&wrong);
  // No manual clock is used here, so the validation runs in real time and gets a longer limit of
  // 30 seconds.
  ASSERT_TRUE(waitUntil([&] { return wrong.done(); }, std::chrono::seconds(30))) << dante.log();
  EXPECT_EQ(std::vector<std::string>{kSocksUserPassword}, wrong.results()) << dante.log();

  // Replaces the password in the existing manager, so the second validation also shows that the
  // earlier failure does not stick.
  manager.update(true, "127.0.0.1", dante.port(), user.name(), user.password());
  SocksResult right;
  manager.startValidation(&right);
  ASSERT_TRUE(waitUntil([&] { return right.done(); }, std::chrono::seconds(30))) << dante.log();
  EXPECT_EQ(std::vector<std::string>{kSocksOk}, right.results()) << dante.log();
}
