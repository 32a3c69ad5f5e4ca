#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The ping tool: reachability and round-trip times toward one address,
// measured on a thread of its own and reported to a result handler.
namespace NNT {

// Largest data size a ping may ask for (exclusive).
constexpr int32_t MAX_SEND_SIZE = 5000;

// Kinds of ping (PingParams::kind).
enum PingKind { kPingIcmp = 0, kPingSystem = 1, kPingUdp = 2 };

// Error codes of IPingResultHandler::onPingError.
enum PingError {
  // The system ping reports an unknown host.
  kPingErrorUnknownHost = 1,
  // No reply at all during the run, or the destination cannot be resolved.
  kPingErrorNoReply = 2,
  // The gateway is wanted but unknown and no target is set.
  kPingErrorNoGateway = 3,
};

// Filled by the caller.
struct PingParams {
  // IPv4 address text or host name.
  std::string target;
  // Requested data size; must be below MAX_SEND_SIZE.
  int32_t dataSize = 0;
  // Milliseconds between echo requests.
  int32_t interval = 1000;
  // PingKind.
  int32_t kind = kPingIcmp;
  // Ping the default gateway instead of the target.
  bool useGateway = false;
  // Milliseconds; slower replies are ignored.
  int32_t replyTimeout = 3000;
  // Seconds; 0 or less means unlimited.
  int32_t maxRunTime = 0;
};

// One reply.
struct PingReply {
  std::string address;
  // Bytes of the received datagram including its IP header.
  int32_t size = 0;
  // Round trip in microseconds.
  int32_t rtt = 0;
  // Bytes 16 to 19 of the echo reply.
  int32_t echoed = 0;
  int32_t ttl = 0;
  int32_t sequence = 0;
};

// End of a run.
struct PingSummary {
  std::string target;
  int32_t interval = 0;
  int32_t received = 0;
  // Percent.
  double loss = 0;
  // Milliseconds.
  double avgRtt = 0;
  double minRtt = 0;
  double maxRtt = 0;
  double stdDev = 0;
  // Empty unless the run could not start.
  std::string error;
  bool useGateway = false;
};

// Implemented by the ping's user. Every call comes on the ping thread and must
// not block it for long; none may stop or delete the ping.
class IPingResultHandler {
 public:
  virtual ~IPingResultHandler() = default;
  virtual void onPingFinished(const PingSummary& summary) = 0;
  // code: PingError.
  virtual void onPingError(int code) = 0;
  virtual void onPingReply(const PingReply& reply) = 0;
};

class IPing {
 public:
  // Stops a run and waits for its thread.
  virtual ~IPing() = default;
  // Owner's thread. Starts a run (ending a previous one first).
  virtual void start() = 0;
  // Owner's thread, never the handler. Ends the run and waits for its thread.
  virtual void stop() = 0;
  // Any thread. True while the ping thread has not ended.
  virtual bool isRunning() = 0;
  // Ping thread. Accounts one reply (round trip in microseconds).
  virtual void onPingResult(const std::string& address, int32_t size, int32_t rtt, int32_t sequence,
                            int32_t echoed, int32_t ttl) = 0;
  // The thread body.
  virtual void run(const std::string& target, int32_t dataSize, int32_t interval) = 0;
};

// A new ping of the kind the parameters name (kPingIcmp, kPingSystem,
// kPingUdp), null for any other kind. The handler is not owned and must
// outlive the ping. Any thread.
std::unique_ptr<IPing> createPing(const PingParams& params, IPingResultHandler* handler);

}  // namespace NNT
