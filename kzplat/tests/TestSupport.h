#pragma once

// Helpers shared by the test suites (and benchmarks) of every component.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace KZPLAT {
namespace test {

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const char* prefix = "vesk") {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    const char* made = mkdtemp(pattern.data());
    _path = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!_path.empty()) std::filesystem::remove_all(_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + "/" + name; }
  bool ok() const { return !_path.empty(); }

 private:
  std::string _path;
};

// The whole file, empty when it cannot be read.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The whole file as bytes, empty when it cannot be read: one read of its
// size (a byte-wise iterator read of a raw video clip was most of some
// tests' run time in their unoptimised build).
inline std::vector<uint8_t> readBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? std::streamoff(in.tellg()) : 0;
  if (size <= 0) return bytes;
  bytes.resize(size_t(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  bytes.resize(size_t(in.gcount()));
  return bytes;
}

// A file or folder of the source tree, named relative to the test source
// `file` (pass __FILE__). __FILE__ is absolute in a plain build; a compiler
// cache may make it relative to the build folder, which is then found above
// the working directory or the test program. Gives the first candidate when
// nothing exists.
inline std::string sourceTreePath(const char* file, const std::string& relative) {
  namespace fs = std::filesystem;
  const fs::path wanted = fs::path(file).parent_path() / relative;
  if (wanted.is_absolute()) return wanted.lexically_normal().string();
  std::error_code ec;
  for (fs::path base : {fs::current_path(ec), fs::read_symlink("/proc/self/exe", ec).parent_path()}) {
    for (fs::path dir = base; !dir.empty(); dir = dir.parent_path()) {
      if (fs::exists(dir / wanted, ec)) return (dir / wanted).lexically_normal().string();
      if (dir == dir.root_path()) break;
    }
  }
  return wanted.string();
}

// Polls a condition that another thread makes true, for at most `bound`
// of real time; false when it never did. For conditions with nothing to
// wait on (files written by a writer thread, counters).
template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs a shell command (from /bin/sh); returns its exit status as pclose
// gives it, or -1 when it could not be started, and collects its standard
// output (append " 2>&1" to the command for its errors too).
inline int runCommand(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, got);
  const int status = pclose(pipe);
  if (output) *output = text;
  return status;
}

// True under CI (the environment variable CI set, and not to "false" or
// "0"). CI installs every tool a test needs, so there a missing one is a
// broken precondition, not a reason to pass quietly.
inline bool runningUnderCi() {
  const char* ci = getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string(ci) != "false" && std::string(ci) != "0";
}

// In a test body: a missing tool or element skips the test on a
// developer's machine and fails it under CI.
#define KZPLAT_TEST_MISSING_TOOL(what)                                   \
  do {                                                                   \
    if (KZPLAT::test::runningUnderCi()) GTEST_FAIL() << what << " (CI)"; \
    GTEST_SKIP() << what;                                                \
  } while (0)

// The standard output of a shell command (empty when it could not run).
inline std::string commandOutput(const std::string& command) {
  std::string output;
  runCommand(command, &output);
  return output;
}

// A socket of `type` bound to 127.0.0.1 on a port the system picked, its
// port in *port; TCP sockets listen when `listenTcp`. -1 on failure.
inline int bindLoopback(int type, uint16_t* port, bool listenTcp = true) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  if (type == SOCK_STREAM && listenTcp) ::listen(fd, 8);
  return fd;
}

// A loopback UDP port that was free a moment ago. The kernel may hand the
// same ephemeral port out again once it is closed, and a test usually takes
// two ports before binding either: a port handed out recently in this
// process is not handed out again.
inline uint16_t freeUdpPort() {
  static std::mutex lock;
  static std::deque<uint16_t> recent;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const int fd = bindLoopback(SOCK_DGRAM, &port);
    if (fd >= 0) ::close(fd);
    if (port == 0) return 0;
    std::lock_guard<std::mutex> guard(lock);
    if (std::find(recent.begin(), recent.end(), port) != recent.end()) continue;
    recent.push_back(port);
    if (recent.size() > 256) recent.pop_front();
    return port;
  }
  return port;
}

// A child process whose standard output the test reads line by line; killed
// and reaped when it goes. argv[0] is a path (no PATH search).
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { stop(); }

  bool start(const std::vector<std::string>& args) {
    stop();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    _out = out[0];
    _pending.clear();
    if (rc != 0) _pid = -1;
    return rc == 0;
  }

  // The next line of its output; false when none came within the bound.
  bool readLine(std::string* line, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const size_t nl = _pending.find('\n');
      if (nl != std::string::npos) {
        *line = _pending.substr(0, nl);
        _pending.erase(0, nl + 1);
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || _out < 0) return false;
      pollfd p{_out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(_out, buf, sizeof(buf));
      if (n <= 0) return false;
      _pending.append(buf, static_cast<size_t>(n));
    }
  }

  // Skips lines until one starts with `prefix`; false when none came within
  // the bound.
  bool readLineStartingWith(const std::string& prefix, std::string* line,
                            std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !readLine(line, left)) return false;
      if (line->compare(0, prefix.size(), prefix) == 0) return true;
    }
  }

  bool running() const { return _pid > 0; }

  void stop() {
    if (_pid > 0) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
      _pid = -1;
    }
    if (_out >= 0) ::close(_out);
    _out = -1;
  }

 private:
  pid_t _pid = -1;
  int _out = -1;
  std::string _pending;
};

// Runs a program found on PATH with its output discarded and waits for it;
// its exit status, -1 when it could not start or did not exit.
inline int runProgram(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Host name of the test peers that serve TLS; a hosts file of the test's
// maps it to loopback.
constexpr char kTestPeerHost[] = "peer.vesk.test";

// A test certificate authority made with the openssl command line: the CA,
// a server certificate for kTestPeerHost and 127.0.0.1 signed by it, a
// second CA that signed nothing, and the hosts file. Made once per process
// (testCa()); clients trust `ca` through SSL_CERT_FILE.
struct TestCa {
  TempDir dir{"vesk-ca"};
  bool ok = false;
  std::string ca, otherCa, cert, key, hosts;

  TestCa() {
    ca = dir.file("ca.pem");
    otherCa = dir.file("other-ca.pem");
    cert = dir.file("server.pem");
    key = dir.file("server.key");
    hosts = dir.file("hosts");
    std::ofstream(dir.file("ext.cnf")) << "subjectAltName=DNS:" << kTestPeerHost
                                       << ",IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
    std::ofstream(hosts) << "# test peers\n127.0.0.1 " << kTestPeerHost << "\n";
    auto makeCa = [&](const std::string& pem, const std::string& k, const char* cn) {
      return runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", k, "-out", pem, "-days", "2", "-subj", std::string("/CN=") + cn,
                         "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"}) == 0;
    };
    ok = dir.ok() && makeCa(ca, dir.file("ca.key"), "Vesk Test CA") &&
         makeCa(otherCa, dir.file("other-ca.key"), "Vesk Other CA") &&
         runProgram({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", key, "-out", dir.file("server.csr"), "-subj", std::string("/CN=") + kTestPeerHost}) ==
             0 &&
         runProgram({"openssl", "x509", "-req", "-in", dir.file("server.csr"), "-CA", ca, "-CAkey", dir.file("ca.key"),
                     "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", dir.file("ext.cnf")}) == 0;
  }
};

inline const TestCa& testCa() {
  static TestCa made;
  return made;
}

// Holds a task (or thread) at a known point: the task calls pass(), the
// test waits for it there with waitEntered() and lets it go with open().
// Every wait is bounded (10 s); pass() says whether it was let go in time.
class Gate {
 public:
  bool pass() {
    std::unique_lock<std::mutex> lock(_m);
    _entered = true;
    _cv.notify_all();
    return _cv.wait_for(lock, std::chrono::seconds(10), [this] { return _open; });
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(_m);
    return _cv.wait_for(lock, std::chrono::seconds(10), [this] { return _entered; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(_m);
    _open = true;
    _cv.notify_all();
  }

 private:
  std::mutex _m;
  std::condition_variable _cv;
  bool _entered = false;
  bool _open = false;
};

// danted in the foreground on a free loopback port, relaying UDP on
// loopback, with the given SOCKS method ("none" or "username"); stopped with
// its children when it goes.
class SocksDanteServer {
 public:
  explicit SocksDanteServer(const std::string& method) : _dir("socks-dante") {
    for (int attempt = 0; attempt < 5 && _pid <= 0; ++attempt) {
      _port = 0;
      const int probe = bindLoopback(SOCK_STREAM, &_port, false);
      if (probe >= 0) ::close(probe);
      const std::string conf = _dir.file("danted.conf");
      {
        std::ofstream out(conf);
        out << "logoutput: " << _dir.file("danted.log") << "\n"
            << "internal: 127.0.0.1 port = " << _port << "\n"
            << "external: 127.0.0.1\n"
            << "socksmethod: " << method << "\n"
            << "clientmethod: none\n";
        if (::geteuid() == 0) out << "user.privileged: root\nuser.unprivileged: nobody\n";
        out << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
            << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: udpassociate }\n"
            << "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
      }
      const std::vector<std::string> args = {"/usr/sbin/danted", "-f", conf, "-N", "1", "-p", _dir.file("danted.pid")};
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, _dir.file("danted.out").c_str(), O_WRONLY | O_CREAT, 0644);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
      // Its own process group, so that its children go with it.
      posix_spawnattr_t attributes;
      posix_spawnattr_init(&attributes);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
      posix_spawnattr_setpgroup(&attributes, 0);
      pid_t pid = -1;
      const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attributes);
      if (spawned != 0) return;
      _pid = pid;
      if (!ready()) stop();
    }
  }
  ~SocksDanteServer() { stop(); }
  SocksDanteServer(const SocksDanteServer&) = delete;
  SocksDanteServer& operator=(const SocksDanteServer&) = delete;

  bool running() const { return _pid > 0; }
  uint16_t port() const { return _port; }
  std::string log() const { return readFile(_dir.file("danted.out")) + readFile(_dir.file("danted.log")); }

 private:
  // Accepts a connection within a bounded time, and has not exited.
  bool ready() {
    return waitUntil([&] {
      int status = 0;
      if (::waitpid(_pid, &status, WNOHANG) == _pid) {
        _pid = -1;
        return true;
      }
      const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(_port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool accepted =
          probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
      if (probe >= 0) ::close(probe);
      return accepted;
    }) && _pid > 0;
  }
  void stop() {
    if (_pid <= 0) return;
    ::kill(-_pid, SIGTERM);
    int status = 0;
    ::waitpid(_pid, &status, 0);
    _pid = -1;
  }

  TempDir _dir;
  pid_t _pid = -1;
  uint16_t _port = 0;
};

}  // namespace test
}  // namespace KZPLAT
