#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/Thread.h"

namespace KZPLAT {

// Processor times of the machine, in 100-nanosecond units summed over the
// processors (those the process may run on, when it is pinned to some). `kernel` includes `idle`, so kernel + user is all time.
struct SysCpuTimes {
  uint64_t idle = 0;
  uint64_t kernel = 0;
  uint64_t user = 0;
  uint64_t total() const { return kernel + user; }
};

// Pure readers of /proc text, so that they can be checked on fixtures. Each
// returns false, leaving *out untouched, on text that is truncated (a missing
// line end), malformed, or holds a number too large to convert.
// `ticksPerSecond` is the kernel's clock-tick rate (sysconf(_SC_CLK_TCK)).
//
// /proc/stat: the aggregate "cpu " line.
bool parseProcStatCpu(const std::string& text, uint64_t ticksPerSecond, SysCpuTimes* out);
// /proc/stat: the sum of the per-processor lines ("cpuN") whose N is set in
// `processors`; false also when none of them is there.
bool parseProcStatCpuSet(const std::string& text, uint64_t ticksPerSecond, const std::vector<bool>& processors,
                         SysCpuTimes* out);
// /proc/self/stat: user + system time of the process.
bool parseProcSelfStatTimes(const std::string& text, uint64_t ticksPerSecond, uint64_t* out100ns);
// /proc/self/status: the resident set ("VmRSS:") in bytes.
bool parseProcStatusWorkingSet(const std::string& text, uint64_t* outBytes);
// The process's resident set and its peak ("VmHWM:") from /proc/self/status,
// in KiB; 0 for what cannot be read.
void readProcessMemoryKiB(uint64_t* workingSet, uint64_t* peak);

// Percent of `part` in `whole`, truncating, clamped to 0..100 (readings
// taken a moment apart can disagree slightly); 0 when whole <= 0.
int32_t cpuSharePercent(int64_t part, int64_t whole);
// Busy share of the machine between two readings. False, computing nothing,
// when no time passed between them (or the counters went backwards); else
// also gives the elapsed total, the base of the process share.
bool systemCpuPercent(const SysCpuTimes& before, const SysCpuTimes& after, int32_t* percent, int64_t* dTotal);
// The process's share of the whole machine's capacity over `dTotal`.
int32_t processCpuPercent(uint64_t before, uint64_t after, int64_t dTotal);

// Where the monitor takes its readings; the default reads /proc. Called only
// on the monitor's thread.
class SysResSource {
 public:
  virtual ~SysResSource() = default;
  virtual bool readSystemTimes(SysCpuTimes* out) = 0;
  // User + kernel time of the own process, 100-nanosecond units.
  virtual bool readProcessTimes(uint64_t* out100ns) = 0;
  virtual bool readWorkingSetBytes(uint64_t* outBytes) = 0;
};

std::unique_ptr<SysResSource> makeProcSysResSource();

// Samples machine and process processor use and the process's working set
// once a second (on the process-wide clock) on its own thread, and keeps the
// latest values for readers on any thread.
class SysResMonitor {
 public:
  static constexpr uint64_t kPeriodMs = 1000;

  // The process-wide monitor, created and started on first use. Any thread.
  static SysResMonitor& getInstance();

  // Starts sampling from `source` (the /proc reader when null). Tests make
  // their own instances with a scripted source.
  explicit SysResMonitor(std::unique_ptr<SysResSource> source);
  virtual ~SysResMonitor();
  SysResMonitor(const SysResMonitor&) = delete;
  SysResMonitor& operator=(const SysResMonitor&) = delete;

  // True at once when running; false while a stop is pending on another
  // thread; else starts the thread "Resource Monitor". Any thread but the
  // monitor's own.
  bool start();
  // Requests the stop and joins the thread; always true. Any thread but the
  // monitor's own.
  bool stop();

  // The latest sample; zeros until the first pass, a period after the start.
  // Any thread.
  void getUsage(int32_t* systemPercent, int32_t* processPercent, int32_t* workingSetKiB);
  // Always 0. Any thread.
  int32_t getExtraValue();

 private:
  void loop();
  // Waits on the process-wide clock until `deadlineMs`; false when a stop
  // came first.
  bool waitForPass(uint64_t deadlineMs);

  Thread _thread;
  Mutex _lock;
  int32_t _systemPercent = 0;
  int32_t _processPercent = 0;
  int32_t _workingSetKiB = 0;
  int32_t _extraValue = 0;

  std::unique_ptr<SysResSource> _source;

  // Start and stop bookkeeping, and the wake-up of the sleeping loop. Lock
  // order: _startLock, then _controlLock.
  std::mutex _startLock;
  std::mutex _controlLock;
  std::condition_variable _wake;
  bool _quit = false;
  int _stopsPending = 0;
  // First pass deadline, taken by start() on the caller's thread so that a
  // clock advance made right after start() is never missed.
  uint64_t _firstDueMs = 0;
};

}  // namespace KZPLAT
