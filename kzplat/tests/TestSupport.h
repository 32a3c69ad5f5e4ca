#pragma once

// Helpers shared by the test suites (and benchmarks) of every component.

#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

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

}  // namespace test
}  // namespace KZPLAT
