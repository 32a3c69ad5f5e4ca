/*
 * Pings a host by running the system's ping program as a child process and turning its text output
 * into results. run builds the argument list, spawnCommand starts the child with its output on a
 * pipe, and the read loop cuts that stream into lines for handleLine, which acts on what
 * parseSysPingLine makes of them. A false from handleLine ends the reading, as do a stop, the end
 * of output and a failed poll. After the loop the child is killed and reaped before any summary
 * goes out.
 */
#include "NetTool/src/SysPing.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kzplat/src/SocketUtil.h"
#include "kzplat/src/LocalAddress.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Utils.h"

extern char** environ;

namespace NNT {

namespace {

constexpr const char* kSysPingTag = "NNT";
constexpr const char* kSysPingOpenFail = "Ping: open system ping fail!";
// Lines shorter than this (line feed included) carry nothing.
constexpr size_t kSysPingMinLine = 4;
// A line is read up to this many characters; the rest of a longer one is
// dropped.
constexpr size_t kSysPingMaxLine = 1024;
// Poll period for the stop flag when no stop event could be made.
constexpr int kSysPingFallbackPollMs = 100;

bool sysPingStartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool sysPingEndsWith(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Takes the whole text or nothing: "64" gives 64, while "64ms", an empty text or a number outside
// 32 bits gives false and leaves *value alone.
bool sysPingInt(const std::string& text, int32_t* value) {
  if (text.empty()) return false;
  // strtol sets errno only on failure, so an old value would look like an overflow here.
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

// Converts milliseconds with a fraction to whole microseconds, rounded: "0.045" gives 45.
bool sysPingMs(const std::string& text, int32_t* microseconds) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double ms = std::strtod(text.c_str(), &end);
  // The range is checked before the cast: the largest accepted value is 2147483.647 ms, which is
  // INT32_MAX microseconds.
  if (errno != 0 || *end != '\0' || !std::isfinite(ms) || ms < 0 || ms * 1000.0 > INT32_MAX) return false;
  *microseconds = static_cast<int32_t>(std::llround(ms * 1000.0));
  return true;
}

}  // namespace

// On kError some of the numbers may already be set, since they are filled in one after another;
// only the text is meant for use then.
SysPingLineKind parseSysPingLine(const std::string& line, SysPingLine* parsed) {
  SysPingLine& p = *parsed;
  p = SysPingLine();
  if (line.size() < kSysPingMinLine) return SysPingLineKind::kIgnore;
  p.text = line;
  while (!p.text.empty() && (p.text.back() == '\n' || p.text.back() == '\r')) p.text.pop_back();
  // "From <router> icmp_seq=<n> Destination Host Unreachable" is how this
  // command reports a lost request, where BSD's says "Request timeout".
  if (sysPingStartsWith(p.text, "PING") || sysPingStartsWith(p.text, "Request timeout") ||
      sysPingStartsWith(p.text, "From ")) {
    return SysPingLineKind::kInfo;
  }
  // BSD's wording, then this command's ("ping: <host>: Name or service not
  // known").
  if (sysPingEndsWith(p.text, "Unknown host") || sysPingEndsWith(p.text, "Name or service not known")) {
    return SysPingLineKind::kUnknownHost;
  }
  std::vector<std::string> parts = KZPLAT::splitString(p.text, " =", false, false);
  // A target given by name is answered as "from <name> (<address>):".
  if (parts.size() == 12 && parts[3].back() != ':' && parts[4].size() > 3 && parts[4].front() == '(' &&
      sysPingEndsWith(parts[4], "):")) {
    parts[4] = parts[4].substr(1, parts[4].size() - 3) + ":";
    parts.erase(parts.begin() + 3);
  }
  if (parts.size() != 11 || parts[3].size() < 2 || parts[3].back() != ':') return SysPingLineKind::kError;
  if (!sysPingInt(parts[0], &p.size) || !sysPingInt(parts[5], &p.sequence) || !sysPingInt(parts[7], &p.ttl) ||
      !sysPingMs(parts[9], &p.rtt)) {
    return SysPingLineKind::kError;
  }
  p.address = parts[3].substr(0, parts[3].size() - 1);
  return SysPingLineKind::kReply;
}

SysPing::SysPing(const PingParams& params, IPingResultHandler* handler, const std::string& program)
    : Ping(params, handler), _program(program), _childPid(0) {}

SysPing::~SysPing() { stop(); }

// On success the caller owns both the read end in *outputFd and the child, which it must reap. On
// failure *outputFd is untouched and no descriptor stays open.
pid_t SysPing::spawnCommand(const std::vector<std::string>& arguments, int* outputFd) {
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of started programs; a stray copy of the
  // write end would hold back the end of output. The duplicates made for the child's 1 and 2 do
  // not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // The replies are parsed, so their numbers must not come in a local form.
  std::vector<std::string> environment{"LC_ALL=C"};
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!sysPingStartsWith(*entry, "LC_ALL=")) environment.emplace_back(*entry);
  }
  // Pointers are taken only once the list is complete, because a growing vector may move its
  // strings.
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Error messages such as an unknown host arrive on standard error, so it shares the pipe and
  // reaches the parser too.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The command starts with default signal handling and nothing blocked,
  // whatever this thread inherited.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // The result is an error number, not -1 with errno. The parent's write end is closed afterwards
  // in either case, or read would never see the end of output.
  const int rc = ::posix_spawnp(&pid, _program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    KZPLAT::log(kSysPingTag, KZPLAT::kLogDebug, "Ping: start of %s failed, err=%d", _program.c_str(), rc);
    return -1;
  }
  *outputFd = fds[0];
  // Not reset when the child is reaped, so the id may outlive the process.
  _childPid.store(pid);
  return pid;
}

bool SysPing::handleLine(const std::string& line, bool* dnsError) {
  SysPingLine parsed;
  switch (parseSysPingLine(line, &parsed)) {
    case SysPingLineKind::kIgnore:
      return true;
    case SysPingLineKind::kInfo:
      KZPLAT::log(kSysPingTag, KZPLAT::kLogInfo, "Ping %s", parsed.text.c_str());
      return true;
    case SysPingLineKind::kUnknownHost:
      KZPLAT::log(kSysPingTag, KZPLAT::kLogInfo, "Ping dns error: %s", parsed.text.c_str());
      handler()->onPingError(kPingErrorUnknownHost);
      *dnsError = true;
      return false;
    case SysPingLineKind::kReply:
      onPingResult(parsed.address, parsed.size, parsed.rtt, parsed.sequence, 0, parsed.ttl);
      return true;
    case SysPingLineKind::kError:
      break;
  }
  // dnsError stays false on this path, so run still reports a summary after the reading ends.
  KZPLAT::log(kSysPingTag, KZPLAT::kLogError, "Ping pase input error: %s", parsed.text.c_str());
  KZPLAT::log(kSysPingTag, KZPLAT::kLogInfo, "Ping: stop system ping as error");
  return false;
}

void SysPing::run(const std::string& target, int32_t dataSize, int32_t interval) {
  KZPLAT::log(kSysPingTag, KZPLAT::kLogInfo, "Ping %s with %d bytes of data:", target.c_str(),
              static_cast<int>(dataSize));
  // The command text is what the log shows; the command itself is started
  // from the argument list, without a shell, so no target text can reach one.
  std::string command = "ping";
  std::vector<std::string> arguments{_program};
  // The interval is in milliseconds and the option takes seconds: 500 becomes 0.5. Zero or less
  // leaves the command's default.
  if (interval > 0) {
    const std::string seconds = KZPLAT::toString(static_cast<double>(interval) / 1000.0);
    command += " -i " + seconds;
    arguments.insert(arguments.end(), {"-i", seconds});
  }
  if (dataSize > 0) {
    const std::string size = KZPLAT::intToString(dataSize);
    command += " -s " + size;
    arguments.insert(arguments.end(), {"-s", size});
  }
  std::string host = target;
  if (params().useGateway) {
    const std::string gateway = KZPLAT::getGatewayIp();
    if (gateway.empty()) {
      handler()->onPingError(kPingErrorNoGateway);
      KZPLAT::log(kSysPingTag, KZPLAT::kLogError, "SysPing get gw error!");
      return;
    }
    // Stored in the parameters as well, so that a summary built from them names the host really
    // pinged.
    params().target = gateway;
    KZPLAT::log(kSysPingTag, KZPLAT::kLogDebug, "SysPing get gw=%s", gateway.c_str());
    host = gateway;
  }
  // The redirection is log text only; spawnCommand joins the two outputs itself.
  command += " " + host + " 2>&1";
  // "--": a target that begins with "-" is a host, never an option.
  arguments.insert(arguments.end(), {"--", host});
  KZPLAT::log(kSysPingTag, KZPLAT::kLogInfo, "ping cmd is: %s", command.c_str());

  int output = -1;
  const pid_t pid = spawnCommand(arguments, &output);
  if (pid < 0) {
    KZPLAT::log(kSysPingTag, KZPLAT::kLogError, "%s", kSysPingOpenFail);
    PingSummary summary;
    summary.target = params().target;
    summary.error = kSysPingOpenFail;
    summary.useGateway = params().useGateway;
    handler()->onPingFinished(summary);
    clearRunning();
    return;
  }

  bool dnsError = false;
  // Lives across reads, since a line may be split between two chunks.
  std::string pending;
  bool skipping = false;
  char chunk[512];
  bool reading = true;
  while (reading && running()) {
    pollfd entries[2] = {};
    entries[0].fd = output;
    entries[0].events = POLLIN;
    entries[1].fd = stopEventFd();
    entries[1].events = POLLIN;
    const int ready = KZPLAT::pollOnClock(entries, 2, stopEventFd() >= 0 ? -1 : kSysPingFallbackPollMs);
    if (ready < 0) break;
    // Stop was called: the loop condition sees it.
    if (ready == 0 || entries[1].revents != 0) continue;
    const ssize_t n = ::read(output, chunk, sizeof(chunk));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of output: the command has ended by itself.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && reading; ++i) {
      const char c = chunk[i];
      if (skipping) {
        skipping = c != '\n';
        continue;
      }
      pending.push_back(c);
      // Without a line feed in the first 1024 characters, those are handled as a line and skipping
      // drops the rest, so that the tail is not parsed as a line of its own.
      if (c != '\n' && pending.size() < kSysPingMaxLine) continue;
      skipping = c != '\n';
      reading = handleLine(pending, &dnsError);
      pending.clear();
    }
  }
  // The kill must come before the wait: the command is given no request count, so it may never end
  // by itself, and after the wait its id may belong to another process.
  KZPLAT::log(kSysPingTag, KZPLAT::kLogInfo, "Ping: stop system ping");
  ::kill(pid, SIGKILL);
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(output);
  KZPLAT::log(kSysPingTag, KZPLAT::kLogInfo, "Ping: stop system ping done");
  // The handler has its answer already when the host was unknown.
  if (!dnsError) reportSummary();
  // Needed when the loop ended without a stop, as the flag is then still set.
  clearRunning();
}

}  // namespace NNT
