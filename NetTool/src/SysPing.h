#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "NetTool/src/Ping.h"

namespace NNT {

// What one output line of the system's ping command is.
enum class SysPingLineKind {
  // Too short to mean anything (a blank line).
  kIgnore,
  // A banner or a per-request failure: logged, nothing else.
  kInfo,
  // The command could not resolve the target.
  kUnknownHost,
  // One reply: address, size, sequence, TTL and round trip are set.
  kReply,
  // Anything else.
  kError,
};

struct SysPingLine {
  // The line without its line end.
  std::string text;
  std::string address;
  int32_t size = 0;
  int32_t sequence = 0;
  int32_t ttl = 0;
  // Microseconds.
  int32_t rtt = 0;
};

// Reads one line of the command's output, its line feed included when it had
// one. Reply lines read "<bytes> bytes from <address>: icmp_seq=<n> ttl=<n>
// time=<ms> ms"; a host name may stand before the address in parentheses.
// Pure; any thread.
SysPingLineKind parseSysPingLine(const std::string& line, SysPingLine* parsed);

// Runs the system's ping command toward the target and reads its replies
// from the command's output until stopped; the command is killed and reaped
// when the run ends.
class SysPing : public Ping {
 public:
  // `program` stands for "ping" in tests.
  SysPing(const PingParams& params, IPingResultHandler* handler, const std::string& program = "ping");
  // Stops the run (and with it the command). Owner's thread.
  ~SysPing() override;

  // Ping thread.
  void run(const std::string& target, int32_t dataSize, int32_t interval) override;

  // The process id of the last command started, 0 before the first. Any
  // thread.
  pid_t lastChildPid() const { return _childPid.load(); }

 private:
  // True to go on reading.
  bool handleLine(const std::string& line, bool* dnsError);
  // The command's process id, -1 when it could not be started.
  pid_t spawnCommand(const std::vector<std::string>& arguments, int* outputFd);

  std::string _program;
  std::atomic<pid_t> _childPid;
};

}  // namespace NNT
