/*
 * Holds what the kinds of ping share: the thread, the stop signal and the statistics. start
 * launches threadMain, which calls the kind's own run; that run feeds replies to onPingResult, and
 * reportSummary turns the totals into the final report. _running asks the run to end, while
 * _threadActive, guarded by _endLock, tells whether it has ended. The counters have no lock: start
 * resets them only after stop has waited for the previous thread.
 */
#include "NetTool/src/Ping.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>

#include "NetTool/src/IcmpPing.h"
#include "NetTool/src/SysPing.h"
#include "NetTool/src/UdpPing.h"
#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Runnable.h"

namespace NNT {

namespace {

constexpr const char* kPingTag = "NNT";
// Above the largest int32_t round trip (2147483647), so the first accepted reply always becomes
// the minimum.
constexpr uint64_t kPingInitialMinRtt = 4294967295ull;
// How often stop looks whether the run has ended (and clears the flag again).
constexpr uint64_t kPingStopPollMs = 10;

}  // namespace

std::unique_ptr<IPing> createPing(const PingParams& params, IPingResultHandler* handler) {
  switch (params.kind) {
    case kPingIcmp:
      return std::make_unique<IcmpPing>(params, handler);
    case kPingSystem:
      return std::make_unique<SysPing>(params, handler);
    case kPingUdp:
      return std::make_unique<UdpPing>(params, handler);
    default:
      return nullptr;
  }
}

Ping::Ping(const PingParams& params, IPingResultHandler* handler)
    : _running(false),
      _received(0),
      _lost(0),
      _totalRtt(0),
      _maxRtt(0),
      _minRtt(kPingInitialMinRtt),
      _lastSeq(-1),
      _resultHandler(handler),
      _param(params),
      _threadActive(false),
      _stopFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  KZPLAT_ASSERT(_resultHandler != NULL);
  if (_stopFd < 0) KZPLAT::log(kPingTag, KZPLAT::kLogError, "Ping: no stop event, err=%d", errno);
}

Ping::~Ping() {
  // Every kind has stopped its run in its own destructor: a run alive here
  // would call into a half-destroyed object.
  if (_stopFd >= 0) ::close(_stopFd);
}

void Ping::resetCounters() {
  _received = 0;
  _lost = 0;
  _totalRtt = 0;
  _maxRtt = 0;
  _minRtt = kPingInitialMinRtt;
  _lastSeq = -1;
  _rttList.clear();
}

// The parameter checks come before stop, so a refused start leaves a current run alone. A data
// size of 4999 passes, 5000 does not.
void Ping::start() {
  KZPLAT::log(kPingTag, KZPLAT::kLogDebug, "try start Ping");
  KZPLAT_ASSERT(_param.dataSize < MAX_SEND_SIZE);
  if (_param.dataSize >= MAX_SEND_SIZE) {
    KZPLAT::log(kPingTag, KZPLAT::kLogError, "Ping: data size %d too large, cancel ping",
                static_cast<int>(_param.dataSize));
    return;
  }
  if (_resultHandler == nullptr) return;
  if (_param.target.empty() && !_param.useGateway) {
    KZPLAT::log(kPingTag, KZPLAT::kLogInfo, "Ping target ip is empty, cancel ping");
    return;
  }
  stop();
  // A second run of the same object starts its statistics afresh, so that
  // its summary describes that run alone.
  resetCounters();
  if (_stopFd >= 0) {
    uint64_t drained = 0;
    // A read takes the whole count and the next one fails, as the descriptor does not block.
    // Without this, the signal of an earlier stop would still be pending in the new run.
    while (::read(_stopFd, &drained, sizeof(drained)) > 0) {
    }
  }
  // Both flags are set before the thread exists. Set afterwards, they could overwrite what a
  // quickly finished run had cleared, and stop would wait for an end that has already passed.
  _running.store(true);
  {
    std::lock_guard<std::mutex> lock(_endLock);
    _threadActive = true;
  }
  const bool started =
      _thread.start(KZPLAT::makeRunnable("thd", this, &Ping::threadMain, _param.target, _param.dataSize,
                                         _param.interval),
                    "pingThd", KZPLAT::kPriorityNormal);
  if (!started) {
    _running.store(false);
    std::lock_guard<std::mutex> lock(_endLock);
    _threadActive = false;
    return;
  }
  KZPLAT::log(kPingTag, KZPLAT::kLogDebug, "Ping started");
}

void Ping::threadMain(std::string target, int32_t dataSize, int32_t interval) {
  run(target, dataSize, interval);
  _running.store(false);
  std::lock_guard<std::mutex> lock(_endLock);
  _threadActive = false;
  _endCv.notify_all();
}

void Ping::stop() {
  KZPLAT::log(kPingTag, KZPLAT::kLogDebug, "try stop Ping");
  {
    std::unique_lock<std::mutex> lock(_endLock);
    // Only threadMain clears this flag once a run is under way, after run returns. A handler
    // calling stop on the ping thread would therefore wait for itself.
    while (_threadActive) {
      _running.store(false);
      if (_stopFd >= 0) {
        const uint64_t one = 1;
        (void)!::write(_stopFd, &one, sizeof(one));
      }
      // The run's end notifies, so a manual clock that stands still does not
      // hold this wait; the period only re-clears the flag.
      KZPLAT::waitUntilClock(lock, _endCv, KZPLAT::currentTimeMs() + kPingStopPollMs,
                             [this] { return !_threadActive; });
    }
  }
  _running.store(false);
  _thread.join();
  KZPLAT::log(kPingTag, KZPLAT::kLogDebug, "Ping stopped");
}

bool Ping::isRunning() {
  std::lock_guard<std::mutex> lock(_endLock);
  return _threadActive;
}

void Ping::onPingResult(const std::string& address, int32_t size, int32_t rtt, int32_t sequence, int32_t echoed,
                        int32_t ttl) {
  if (!_running.load()) return;
  // Counts the numbers skipped: 7 after 4 adds 7 - 4 - 1 = 2. A repeated or lower number adds
  // nothing, nor does the wrap from 65535 to 0.
  if (_received > 0 && sequence > _lastSeq) {
    _lost += static_cast<int64_t>(sequence) - _lastSeq - 1;
  }
  // A negative round trip (a send time from the future) is no measurement.
  if (rtt < 0) return;
  // Whole milliseconds are compared: with a limit of 3000, 3000999 microseconds still pass and
  // 3001000 do not.
  if (rtt / 1000 > _param.replyTimeout) return;
  const uint64_t roundTrip = static_cast<uint64_t>(rtt);
  _received += 1;
  _totalRtt += roundTrip;
  if (roundTrip > _maxRtt) _maxRtt = roundTrip;
  if (roundTrip < _minRtt) _minRtt = roundTrip;
  _rttList.push_back(static_cast<double>(roundTrip) / 1000.0);
  _lastSeq = sequence;

  PingReply reply;
  reply.address = address;
  reply.size = size;
  reply.rtt = rtt;
  reply.echoed = echoed;
  reply.ttl = ttl;
  reply.sequence = sequence;
  _resultHandler->onPingReply(reply);
}

void Ping::reportSummary() {
  // Also keeps the divisions below from dividing by zero and the initial minimum out of a summary.
  if (_received == 0) {
    _resultHandler->onPingError(kPingErrorNoReply);
    return;
  }
  const double received = static_cast<double>(_received);
  PingSummary summary;
  summary.target = _param.target;
  summary.interval = _param.interval;
  summary.received = static_cast<int32_t>(_received);
  summary.avgRtt = (static_cast<double>(_totalRtt) / 1000.0) / received;
  summary.minRtt = static_cast<double>(_minRtt) / 1000.0;
  summary.maxRtt = static_cast<double>(_maxRtt) / 1000.0;
  // 8 received and 2 lost give 200 / 10 = 20 percent.
  summary.loss = static_cast<double>(_lost) * 100.0 / (static_cast<double>(_lost) + received);
  double squares = 0;
  // Deviation over all replies, in milliseconds: 10, 20 and 30 average 20, the squares sum to 200,
  // and the root of 200 / 3 is about 8.16.
  for (double rtt : _rttList) squares += (rtt - summary.avgRtt) * (rtt - summary.avgRtt);
  summary.stdDev = std::sqrt(squares / received);
  summary.useGateway = _param.useGateway;
  _resultHandler->onPingFinished(summary);
}

}  // namespace NNT
