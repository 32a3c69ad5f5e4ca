/*
 * Sends one echo request per interval until the run is stopped, its time is used up or a request's
 * destination cannot be resolved. Replies arrive on the same thread, from inside receive, and go
 * through onIcmpReply into the statistics of the base class.
 */
#include "NetTool/src/IcmpPing.h"

#include "kzplat/src/LocalAddress.h"
#include "kzplat/src/Log.h"

namespace NNT {

namespace {

constexpr const char* kIcmpPingTag = "NNT";
// Stands in for an interval of 0 or less, which would send without pause.
constexpr int32_t kIcmpPingDefaultInterval = 1000;

}  // namespace

IcmpPing::IcmpPing(const PingParams& params, IPingResultHandler* handler, IcmpSocket::Kind kind)
    : Ping(params, handler), _socket(std::make_unique<IcmpSocket>(this, kind)) {}

IcmpPing::~IcmpPing() { stop(); }

void IcmpPing::onIcmpReply(const std::string& address, int32_t size, int32_t rtt, int32_t sequence,
                           int32_t echoed, int32_t ttl) {
  onPingResult(address, size, rtt, sequence, echoed, ttl);
}

void IcmpPing::run(const std::string& target, int32_t dataSize, int32_t interval) {
  std::string address = target;
  if (params().useGateway) {
    const std::string gateway = KZPLAT::getGatewayIp();
    if (!gateway.empty()) {
      address = gateway;
      // Stored as well, so that the summary, which takes its target from the parameters, names the
      // gateway.
      params().target = gateway;
    } else if (target.empty()) {
      KZPLAT::log(kIcmpPingTag, KZPLAT::kLogError, "SysPing get gw error!");
      handler()->onPingError(kPingErrorNoGateway);
      return;
    } else {
      KZPLAT::log(kIcmpPingTag, KZPLAT::kLogError, "SysPing get gw error, use target ip %s", target.c_str());
    }
  }
  if (interval <= 0) interval = kIcmpPingDefaultInterval;
  KZPLAT::log(kIcmpPingTag, KZPLAT::kLogInfo, "Ping %s with %d bytes of data:\n", address.c_str(),
              static_cast<int>(dataSize));
  const int32_t maxRunTime = params().maxRunTime;
  uint64_t counter = 0;
  while (running()) {
    // Paces the loop: it lasts one interval, so the first request leaves an interval after the
    // start. It does not look at the stop flag, so a stop can take that long.
    _socket->receive(interval);
    if (_socket->sendEcho(address, static_cast<int32_t>(counter & 0xFFFF), dataSize, 0) != 0) {
      handler()->onPingError(kPingErrorNoReply);
      return;
    }
    counter += 1;
    // Counted in intervals, not read from a clock: at 1000 ms and a limit of 5 s, the sixth
    // request gives 6000 > 5000.
    const uint64_t runTimeMs = counter * static_cast<uint64_t>(interval);
    if (maxRunTime > 0 && runTimeMs > static_cast<uint64_t>(maxRunTime) * 1000) {
      KZPLAT::log(kIcmpPingTag, KZPLAT::kLogInfo, "Ping exit as timeout, run time=%llu",
                  static_cast<unsigned long long>(runTimeMs));
      return;
    }
  }
  reportSummary();
  clearRunning();
}

}  // namespace NNT
