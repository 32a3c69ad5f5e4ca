// Event-loop library: TLS client connections against `openssl s_server` on
// loopback, with a CA and certificates made for the test. The test process
// trusts its CA through SSL_CERT_FILE, as the product's users would.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "vesksdk/src/evloop.h"

// Drives the event loop's TLS client against `openssl s_server` children and bare loopback
// sockets. The fixture makes two CAs and three server certificates, trusts one of the CAs,
// supplies its own hosts file and starts the manager. A test opens a connection, calls el_set_tls
// on it, queues bytes and then polls until its condition holds; the connection makes progress only
// while the test polls. The handler records what happened, and the tests judge the order of
// events, the connect status and the bytes that arrived.
extern char** environ;

namespace {

// What one connection reported. Each EL_EV_CONNECT adds its status to connect_errors, so the size
// of that list also tells how often a connect was reported.
struct TlsEvents {
  std::vector<int> events;  // EL_EV_POLL left out
  std::vector<int> connect_errors;
  std::string received;
  bool closed = false;
  // Set when a poll event arrives before the first connect event; a connection still in its
  // handshake must not look usable to the handler.
  bool poll_before_connect = false;
  int polls = 0;
};

void tlsHandler(el_connection* nc, int ev, void* data) {
  TlsEvents* r = static_cast<TlsEvents*>(nc->user_data);
  if (ev == EL_EV_POLL) {
    ++r->polls;
    if (r->connect_errors.empty()) r->poll_before_connect = true;
    return;
  }
  r->events.push_back(ev);
  // For EL_EV_CONNECT, data points to an int: 0 after a verified handshake, otherwise an error
  // number such as ETIMEDOUT.
  if (ev == EL_EV_CONNECT) r->connect_errors.push_back(*static_cast<int*>(data));
  if (ev == EL_EV_RECV) {
    r->received.append(nc->recv_buf.buf, nc->recv_buf.len);
    // The handler has to consume what it read; bytes left in recv_buf would be appended again at
    // the next receive event.
    el_buffer_remove(&nc->recv_buf, nc->recv_buf.len);
  }
  if (ev == EL_EV_CLOSE) r->closed = true;
}

// Owns a descriptor and closes it at the end of the scope. A negative value, as a failed accept4
// gives, is left alone.
struct TlsFd {
  int fd;
  explicit TlsFd(int f) : fd(f) {}
  ~TlsFd() {
    if (fd >= 0) close(fd);
  }
};


// `openssl s_server -www` on a free loopback port; killed and reaped at the end.
class TlsServer {
 public:
  // Makes up to five attempts, each on a new port, and stops at the first child that listens. A
  // failed start leaves _pid at or below 0, so running() is false and the tests assert on it
  // before they connect.
  TlsServer(const std::string& dir, const std::vector<std::string>& cert_args) {
    for (int attempt = 0; attempt < 5 && _pid <= 0; ++attempt) {
      uint16_t port = 0;
      {
        // The probe only finds a free port. It must be closed before the spawn, because s_server
        // binds the same port itself; if another process takes it in between, the child exits and
        // the loop tries another.
        TlsFd probe(KZPLAT::test::bindLoopback(SOCK_STREAM, &port));
      }
      _log = dir + "/s_server-" + std::to_string(port) + ".log";
      std::vector<std::string> args = {"/usr/bin/openssl", "s_server", "-accept",
                                       "127.0.0.1:" + std::to_string(port), "-www"};
      args.insert(args.end(), cert_args.begin(), cert_args.end());
      std::vector<char*> argv;
      // argv borrows the strings held by args, so args must stay unchanged until posix_spawn has
      // returned.
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, _log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // File actions run in the order they were added: descriptor 1 is the log by now, so the copy
      // sends error output to the same file.
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      pid_t pid = -1;
      const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) return;
      _pid = pid;
      _port = port;
      // The wait ends in one of two ways. If the child has exited, this waitpid has already reaped
      // it, so _pid goes back to -1 and stop() cannot signal a number that is no longer ours.
      // Otherwise the log shows ACCEPT, which s_server prints once it is listening. When neither
      // happens in time, the child is stopped and the loop goes on.
      const bool up = KZPLAT::test::waitUntil([&] {
        int status = 0;
        if (waitpid(_pid, &status, WNOHANG) == _pid) {
          _pid = -1;
          return true;
        }
        return KZPLAT::test::readFile(_log).find("ACCEPT") != std::string::npos;
      });
      if (!up) stop();
    }
  }
  ~TlsServer() { stop(); }
  bool running() const { return _pid > 0; }
  uint16_t port() const { return _port; }

 private:
  // Does nothing without a running child, so the destructor may call it after a failed start. The
  // wait blocks until the child is gone, which leaves no zombie behind.
  void stop() {
    if (_pid <= 0) return;
    kill(_pid, SIGTERM);
    int status = 0;
    waitpid(_pid, &status, 0);
    _pid = -1;
  }
  pid_t _pid = -1;
  uint16_t _port = 0;
  std::string _log;
};

class EvloopTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(_dir.ok());
    const std::string d = _dir.path();
    // Five keys are made for each test, and EC keys are quick to generate. With -nodes they stay
    // unencrypted, so s_server does not ask for a passphrase.
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    auto run = [](const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; };
    auto make_ca = [&](const std::string& name) {
      return run("openssl req -x509 " + ec + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
                 ".pem -days 2 -subj /CN=" + name);
    };
    // Makes a key and a request, then has the named CA sign it. The subject alternative names go
    // through the .ext file, since signing does not take extensions from the request by default.
    // The result is true only if both commands succeed.
    auto make_cert = [&](const std::string& name, const std::string& ca, const std::string& san) {
      std::ofstream(d + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
      return run("openssl req " + ec + " -keyout " + d + "/" + name + ".key -out " + d + "/" + name +
                 ".csr -subj /CN=" + name) &&
             run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d +
                 "/" + ca + ".key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem -extfile " + d + "/" +
                 name + ".ext");
    };
    ASSERT_TRUE(make_ca("testca"));
    ASSERT_TRUE(make_ca("rogueca"));
    // Served without SNI or for an unknown name; valid for 127.0.0.1.
    ASSERT_TRUE(make_cert("default", "testca", "DNS:default.test,IP:127.0.0.1"));
    // Served only to a client that sends "server.test" as SNI.
    ASSERT_TRUE(make_cert("sni", "testca", "DNS:server.test"));
    // Names and address both fit here, so a refusal can only come from the CA, which is not in the
    // trust file.
    ASSERT_TRUE(make_cert("rogue", "rogueca", "DNS:server.test,IP:127.0.0.1"));
    // Set before the first TLS context of the process reads the trust store.
    const char* previous = getenv("SSL_CERT_FILE");
    // An unset variable and an empty one are different, so TearDown needs this flag besides the
    // old value.
    _had_cert_file = previous != nullptr;
    if (_had_cert_file) _previous_cert_file = previous;
    setenv("SSL_CERT_FILE", (d + "/testca.pem").c_str(), 1);
    // Both names lead to loopback without DNS. No certificate lists other.test, which makes it the
    // wrong-name case.
    std::ofstream(d + "/hosts") << "127.0.0.1 server.test other.test\n";
    el_set_hosts_file((d + "/hosts").c_str());
    el_manager_init(&_mgr, nullptr);
  }
  void TearDown() override {
    el_manager_free(&_mgr);
    el_set_hosts_file(nullptr);
    if (_had_cert_file) {
      setenv("SSL_CERT_FILE", _previous_cert_file.c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
  }

  std::vector<std::string> goodServerArgs() const {
    const std::string d = _dir.path();
    return {"-cert", d + "/default.pem", "-key", d + "/default.key", "-servername", "server.test",
            "-cert2", d + "/sni.pem", "-key2", d + "/sni.key"};
  }

  // Zeroing opts leaves everything but user_data at zero. The handler writes through events, so
  // that record must live until the connection has closed.
  el_connection* connect(const std::string& address, TlsEvents* events) {
    el_connect_opts opts;
    memset(&opts, 0, sizeof(opts));
    opts.user_data = events;
    return el_connect_address_opt(&_mgr, address.c_str(), tlsHandler, opts);
  }

  // Polls in short steps until pred holds and returns false after ten seconds. The limit uses
  // std::chrono, so it still works in a test that holds a ManualClock. pred is tested first, so a
  // condition that is already true costs no poll.
  template <class Pred>
  bool pollUntil(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      el_manager_poll(&_mgr, 5);
    }
    return true;
  }

  KZPLAT::test::TempDir _dir{"evloop-tls"};
  el_manager _mgr;
  bool _had_cert_file = false;
  std::string _previous_cert_file;
};

const char kTlsRequest[] = "GET / HTTP/1.0\r\n\r\n";

TEST_F(EvloopTls, VerifiedHandshakeSendsSniAndCarriesData) {
  TlsServer server(_dir.path(), goodServerArgs());
  ASSERT_TRUE(server.running());
  // "server.test" gets the certificate naming it only through SNI.
  for (const char* host : {"server.test", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    TlsEvents events;
    el_connection* nc = connect(std::string(host) + ":" + std::to_string(server.port()), &events);
    ASSERT_NE(nullptr, nc);
    // Null means success; on failure el_set_tls returns a text that names the reason.
    EXPECT_EQ(nullptr, el_set_tls(nc, nullptr, nullptr));
    // Queued before the handshake, as the upgrade request is.
    el_send_bytes(nc, kTlsRequest, strlen(kTlsRequest));
    ASSERT_TRUE(pollUntil([&] { return events.closed; }));
    EXPECT_EQ((std::vector<int>{0}), events.connect_errors);
    EXPECT_EQ(EL_EV_CONNECT, events.events.front());
    EXPECT_FALSE(events.poll_before_connect);
    // Position 0 means the decrypted stream starts with the status line, with nothing in front of
    // it.
    EXPECT_EQ(0u, events.received.find("HTTP/1.0 200 ok")) << events.received.substr(0, 200);
  }
}

TEST_F(EvloopTls, NameResolvedByDnsGetsItsSocketAttachedLater) {
  TlsServer server(_dir.path(), goodServerArgs());
  ASSERT_TRUE(server.running());
  uint16_t dns_port = 0;
  TlsFd dns(KZPLAT::test::bindLoopback(SOCK_DGRAM, &dns_port));
  // With no entry in the hosts file the name has to go to the nameserver, which is the UDP socket
  // opened above.
  el_set_hosts_file("/dev/null");
  el_set_nameserver(("udp://127.0.0.1:" + std::to_string(dns_port)).c_str());
  TlsEvents events;
  el_connection* nc = connect("server.test:" + std::to_string(server.port()), &events);
  ASSERT_NE(nullptr, nc);
  EXPECT_TRUE(nc->flags & EL_F_RESOLVING);
  // No socket yet: TLS is set up now and bound to the socket once it exists.
  EXPECT_EQ(nullptr, el_set_tls(nc, nullptr, nullptr));
  el_send_bytes(nc, kTlsRequest, strlen(kTlsRequest));
  bool answered = false;
  ASSERT_TRUE(pollUntil([&] {
    unsigned char q[512];
    sockaddr_in from;
    socklen_t from_len = sizeof(from);
    // The test plays the DNS server on the same thread that drives the loop, so this receive must
    // not block. With no query waiting it returns -1 and the length check skips the reply.
    const ssize_t n = recvfrom(dns.fd, q, sizeof(q), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n > 12) {
      // The reply starts as a copy of the query, so its id and question match what the resolver
      // asked. Only the flags and the answer count are patched before the answer, which ends in
      // the loopback address, is appended.
      std::vector<unsigned char> reply(q, q + n);
      reply[2] = 0x81;
      reply[3] = 0x80;
      reply[7] = 1;
      const unsigned char answer[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
      reply.insert(reply.end(), answer, answer + sizeof(answer));
      sendto(dns.fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      answered = true;
    }
    return events.closed;
  }));
  // TearDown restores the hosts file but not the nameserver, so it is cleared here; later lookups
  // would otherwise go to a socket that is closed.
  el_set_nameserver(nullptr);
  EXPECT_TRUE(answered);
  EXPECT_EQ((std::vector<int>{0}), events.connect_errors);
  EXPECT_EQ(0u, events.received.find("HTTP/1.0 200 ok")) << events.received.substr(0, 200);
}

TEST_F(EvloopTls, RefusesWrongHostNameAndUntrustedCertificate) {
  TlsServer good(_dir.path(), goodServerArgs());
  const std::string d = _dir.path();
  TlsServer rogue(d, {"-cert", d + "/rogue.pem", "-key", d + "/rogue.key"});
  ASSERT_TRUE(good.running());
  ASSERT_TRUE(rogue.running());
  // Each case breaks one rule only. For other.test the good server falls back to its default
  // certificate, whose CA is trusted but whose names do not match. The two rogue cases match by
  // name and by address, and only the CA is unknown.
  const std::string cases[] = {
      "other.test:" + std::to_string(good.port()),    // certificate for other names
      "server.test:" + std::to_string(rogue.port()),  // right name, unknown CA
      "127.0.0.1:" + std::to_string(rogue.port()),
  };
  for (const std::string& address : cases) {
    SCOPED_TRACE(address);
    TlsEvents events;
    el_connection* nc = connect(address, &events);
    ASSERT_NE(nullptr, nc);
    EXPECT_EQ(nullptr, el_set_tls(nc, nullptr, nullptr));
    el_send_bytes(nc, kTlsRequest, strlen(kTlsRequest));
    ASSERT_TRUE(pollUntil([&] { return events.closed; }));
    ASSERT_EQ(1u, events.connect_errors.size());
    EXPECT_NE(0, events.connect_errors[0]);
    // A refusal is a failed connect followed by the close. No receive event may show up, so the
    // handler never sees data from a peer that was not verified.
    EXPECT_EQ((std::vector<int>{EL_EV_CONNECT, EL_EV_CLOSE}), events.events);
    EXPECT_EQ(0, events.polls);
  }
}

TEST_F(EvloopTls, FailedSetUpNeverFallsBackToClearText) {
  uint16_t tcp_port = 0, udp_port = 0;
  TlsFd listener(KZPLAT::test::bindLoopback(SOCK_STREAM, &tcp_port));
  TlsFd udp_peer(KZPLAT::test::bindLoopback(SOCK_DGRAM, &udp_port));
  struct Case {
    std::string address;
    const char* ca_file;
    const char* failure;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(tcp_port), "/nonexistent/ca.pem", "Invalid CA cert"},
      {"udp://127.0.0.1:" + std::to_string(udp_port), nullptr, "SSL for UDP is not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    TlsEvents events;
    el_connection* nc = connect(c.address, &events);
    ASSERT_NE(nullptr, nc);
    EXPECT_STREQ(c.failure, el_set_tls(nc, nullptr, c.ca_file));
    // Acts as a caller that ignores the error text and sends anyway; these bytes must not leave in
    // the clear.
    el_send_bytes(nc, "secret", 6);
    ASSERT_TRUE(pollUntil([&] { return events.closed; }));
    ASSERT_EQ(1u, events.connect_errors.size());
    EXPECT_NE(0, events.connect_errors[0]);
  }
  // Nothing reached either peer.
  TlsFd peer(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(peer.fd, 0);
  char buf[16];
  // The kernel completed the TCP connection, so there is a peer to accept. A result of 0 is end of
  // stream: the client closed without sending a byte.
  EXPECT_EQ(0, recv(peer.fd, buf, sizeof(buf), 0));
  // UDP has no end of stream, so silence shows as a receive that finds nothing and returns at
  // once.
  EXPECT_EQ(-1, recv(udp_peer.fd, buf, sizeof(buf), MSG_DONTWAIT));
}

TEST_F(EvloopTls, StalledHandshakeTimesOut) {
  // Takes the place of real time for the loop's timeout. It is in force before the connection is
  // made, so the start and the limit are measured on the same clock.
  KZPLAT::ManualClock clock;
  uint16_t port = 0;
  TlsFd listener(KZPLAT::test::bindLoopback(SOCK_STREAM, &port));  // accepts in the kernel, never answers
  TlsEvents events;
  el_connection* nc = connect("127.0.0.1:" + std::to_string(port), &events);
  ASSERT_NE(nullptr, nc);
  ASSERT_EQ(nullptr, el_set_tls(nc, nullptr, nullptr));
  // The client hello goes out and the handshake waits for an answer.
  ASSERT_TRUE(pollUntil([&] { return (nc->flags & EL_F_WANT_READ) != 0; }));
  // One millisecond short of the limit nothing may be reported; the single millisecond added below
  // reaches it exactly and must end the connection.
  clock.advanceMs(EL_CONNECT_TIMEOUT_SECONDS * 1000 - 1);
  el_manager_poll(&_mgr, 0);
  EXPECT_TRUE(events.events.empty());
  clock.advanceMs(1);
  el_manager_poll(&_mgr, 0);
  EXPECT_EQ((std::vector<int>{ETIMEDOUT}), events.connect_errors);
  EXPECT_EQ((std::vector<int>{EL_EV_CONNECT, EL_EV_CLOSE}), events.events);
}

}  // namespace
