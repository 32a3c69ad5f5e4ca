#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "NetTool/src/IPing.h"
#include "kzplat/src/Thread.h"

namespace NNT {

// What the three kinds share: the run's thread, its reply statistics and the
// summary. The counters and the round-trip list belong to the ping thread
// while a run lives; start and stop touch them only when no run lives.
class Ping : public IPing {
 public:
  Ping(const PingParams& params, IPingResultHandler* handler);
  // Derived kinds stop the run in their own destructors, before their
  // members go.
  ~Ping() override;

  void start() override;
  void stop() override;
  bool isRunning() override;
  void onPingResult(const std::string& address, int32_t size, int32_t rtt, int32_t sequence, int32_t echoed,
                    int32_t ttl) override;

 protected:
  // False once stop was called: the run leaves its loop when it sees it.
  bool running() const { return _running.load(); }
  void clearRunning() { _running.store(false); }
  // Readable once stop was called; a run that waits on descriptors adds it
  // to its wait so that stop needs no polling period. Ping thread.
  int stopEventFd() const { return _stopFd; }
  // Reports the end of a stopped run: the summary, or kPingErrorNoReply when
  // nothing came. Ping thread.
  void reportSummary();
  const PingParams& params() const { return _param; }
  PingParams& params() { return _param; }
  IPingResultHandler* handler() const { return _resultHandler; }

 private:
  void threadMain(std::string target, int32_t dataSize, int32_t interval);
  void resetCounters();

  KZPLAT::Thread _thread;
  std::atomic<bool> _running;
  uint64_t _received;
  int64_t _lost;
  // Microseconds.
  uint64_t _totalRtt;
  uint64_t _maxRtt;
  uint64_t _minRtt;
  int32_t _lastSeq;
  IPingResultHandler* _resultHandler;
  PingParams _param;
  // Accepted round trips in milliseconds.
  std::vector<double> _rttList;

  // True from start until the run's body returned.
  std::mutex _endLock;
  std::condition_variable _endCv;
  bool _threadActive;
  int _stopFd;
};

}  // namespace NNT
