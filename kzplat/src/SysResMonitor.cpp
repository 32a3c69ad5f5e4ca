#include "kzplat/src/SysResMonitor.h"

#include <errno.h>
#include <sched.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Runnable.h"

namespace KZPLAT {

namespace {

// Largest time a single /proc field may convert to (about 1,800 CPU-years):
// keeps every sum and product below 64 bits, so garbage cannot overflow.
constexpr uint64_t kSysResMaxTime100ns = 1ull << 59;
constexpr size_t kSysResMaxProcText = 1 << 20;

// Cursor over one line of text; every step checks what is left first.
struct SysResCursor {
  const char* p;
  const char* end;

  void skipBlanks() {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
  }
  // A run of decimal digits that fits 64 bits; false on anything else.
  bool number(uint64_t* out) {
    // On failure the cursor stays where it was.
    const char* q = p;
    while (q < end && (*q == ' ' || *q == '\t')) ++q;
    const char* start = q;
    uint64_t value = 0;
    while (q < end && *q >= '0' && *q <= '9') {
      const uint64_t digit = static_cast<uint64_t>(*q - '0');
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
      ++q;
    }
    if (q == start) return false;
    // The number must end at a blank or at the end of the line.
    if (q < end && *q != ' ' && *q != '\t') return false;
    p = q;
    *out = value;
    return true;
  }
  bool atEnd() {
    skipBlanks();
    return p == end;
  }
};

bool sysResTicksTo100ns(uint64_t ticks, uint64_t ticksPerSecond, uint64_t* out) {
  if (ticksPerSecond == 0) return false;
  const unsigned __int128 value = static_cast<unsigned __int128>(ticks) * 10000000u / ticksPerSecond;
  if (value > kSysResMaxTime100ns) return false;
  *out = static_cast<uint64_t>(value);
  return true;
}

// The first line of `text`, which must be complete (end with a line feed).
bool sysResFirstLine(const std::string& text, const char** begin, const char** end) {
  const char* nl = static_cast<const char*>(std::memchr(text.data(), '\n', text.size()));
  if (!nl) return false;
  *begin = text.data();
  *end = nl;
  return true;
}

// The whole of a /proc file; these report size 0, so read until the end.
bool sysResReadText(const char* path, std::string* out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char chunk[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<size_t>(n) > kSysResMaxProcText) {
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  if (ok) out->swap(text);
  return ok;
}

uint64_t sysResTicksPerSecond() {
  const long hz = sysconf(_SC_CLK_TCK);
  return hz > 0 ? static_cast<uint64_t>(hz) : 100u;
}

// The processors this process may run on, when that is fewer than the
// machine has online; false when it may run on all of them.
bool sysResAllowedProcessors(std::vector<bool>* processors) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return false;
  const int allowed = CPU_COUNT(&set);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (allowed <= 0 || online <= 0 || allowed >= online) return false;
  processors->assign(CPU_SETSIZE, false);
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) (*processors)[static_cast<size_t>(i)] = true;
  }
  return true;
}

class ProcSysResSource : public SysResSource {
 public:
  // A process pinned to some of the processors is loaded when those are:
  // the idle rest of the machine is no capacity it can use.
  bool readSystemTimes(SysCpuTimes* out) override {
    if (!sysResReadText("/proc/stat", &_text)) return false;
    if (!sysResAllowedProcessors(&_processors)) return parseProcStatCpu(_text, _hz, out);
    return parseProcStatCpuSet(_text, _hz, _processors, out);
  }
  bool readProcessTimes(uint64_t* out100ns) override {
    return sysResReadText("/proc/self/stat", &_text) && parseProcSelfStatTimes(_text, _hz, out100ns);
  }
  bool readWorkingSetBytes(uint64_t* outBytes) override {
    return sysResReadText("/proc/self/status", &_text) && parseProcStatusWorkingSet(_text, outBytes);
  }

 private:
  const uint64_t _hz = sysResTicksPerSecond();
  std::string _text;
  std::vector<bool> _processors;
};

// Signed difference of two counters that may also go backwards (the
// aggregate of /proc/stat drops when a processor goes offline).
int64_t sysResDelta(uint64_t current, uint64_t previous) {
  return current >= previous ? static_cast<int64_t>(current - previous)
                             : -static_cast<int64_t>(previous - current);
}

}  // namespace

namespace {

// The counters of one "cpu..." line from the cursor (just after the name) to
// the end of the line.
bool sysResCpuFields(SysResCursor cursor, uint64_t ticksPerSecond, SysCpuTimes* out) {
  // user nice system idle [iowait irq softirq steal]; later fields (guest
  // times, already inside user and nice, and whatever newer kernels add)
  // must be numbers but are not used.
  uint64_t field[8] = {};
  int count = 0;
  while (count < 8 && !cursor.atEnd()) {
    uint64_t ticks;
    if (!cursor.number(&ticks) || !sysResTicksTo100ns(ticks, ticksPerSecond, &field[count])) return false;
    ++count;
  }
  if (count < 4) return false;
  while (!cursor.atEnd()) {
    uint64_t further;
    if (!cursor.number(&further)) return false;
  }
  SysCpuTimes times;
  times.idle = field[3] + field[4];
  times.user = field[0] + field[1];
  // As on the system whose counters this mirrors, kernel time holds idle.
  times.kernel = field[2] + times.idle + field[5] + field[6] + field[7];
  *out = times;
  return true;
}

}  // namespace

bool parseProcStatCpu(const std::string& text, uint64_t ticksPerSecond, SysCpuTimes* out) {
  const char* begin;
  const char* end;
  if (!sysResFirstLine(text, &begin, &end)) return false;
  if (end - begin < 4 || std::memcmp(begin, "cpu", 3) != 0 || (begin[3] != ' ' && begin[3] != '\t')) return false;
  return sysResCpuFields(SysResCursor{begin + 3, end}, ticksPerSecond, out);
}

bool parseProcStatCpuSet(const std::string& text, uint64_t ticksPerSecond, const std::vector<bool>& processors,
                         SysCpuTimes* out) {
  SysCpuTimes sum;
  bool found = false;
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    const size_t nl = text.find('\n', lineStart);
    if (nl == std::string::npos) return false;  // truncated
    const char* begin = text.data() + lineStart;
    const char* end = text.data() + nl;
    lineStart = nl + 1;
    if (end - begin < 4 || std::memcmp(begin, "cpu", 3) != 0) continue;
    SysResCursor cursor{begin + 3, end};
    if (*cursor.p == ' ' || *cursor.p == '\t') continue;  // the aggregate line
    uint64_t index;
    if (!cursor.number(&index)) return false;
    if (index >= processors.size() || !processors[index]) continue;
    SysCpuTimes times;
    if (!sysResCpuFields(cursor, ticksPerSecond, &times)) return false;
    sum.idle += times.idle;
    sum.kernel += times.kernel;
    sum.user += times.user;
    found = true;
  }
  if (!found) return false;
  *out = sum;
  return true;
}

bool parseProcSelfStatTimes(const std::string& text, uint64_t ticksPerSecond, uint64_t* out100ns) {
  const char* begin;
  const char* end;
  if (!sysResFirstLine(text, &begin, &end)) return false;
  // The command name sits in parentheses and may itself hold blanks and
  // parentheses: the fields resume after the last ')'.
  const char* close = nullptr;
  for (const char* p = begin; p < end; ++p) {
    if (*p == ')') close = p;
  }
  if (!close) return false;
  SysResCursor cursor{close + 1, end};
  // Field 3 is the one-letter state; utime and stime are fields 14 and 15.
  cursor.skipBlanks();
  if (cursor.p == cursor.end) return false;
  ++cursor.p;
  if (cursor.p < cursor.end && *cursor.p != ' ') return false;
  uint64_t value = 0;
  for (int field = 4; field <= 13; ++field) {
    if (!cursor.number(&value)) {
      // ppid..cmajflt are plain numbers except tty_nr and tpgid, which may be
      // negative.
      cursor.skipBlanks();
      if (cursor.p < cursor.end && *cursor.p == '-') ++cursor.p;
      if (!cursor.number(&value)) return false;
    }
  }
  uint64_t utime;
  uint64_t stime;
  uint64_t user100ns;
  uint64_t system100ns;
  if (!cursor.number(&utime) || !cursor.number(&stime)) return false;
  if (!sysResTicksTo100ns(utime, ticksPerSecond, &user100ns) ||
      !sysResTicksTo100ns(stime, ticksPerSecond, &system100ns)) {
    return false;
  }
  *out100ns = user100ns + system100ns;
  return true;
}

void readProcessMemoryKiB(uint64_t* workingSet, uint64_t* peak) {
  *workingSet = 0;
  *peak = 0;
  FILE* file = std::fopen("/proc/self/status", "r");
  if (!file) return;
  char line[256];
  while (std::fgets(line, sizeof(line), file)) {
    unsigned long long value = 0;
    if (std::sscanf(line, "VmRSS: %llu", &value) == 1) *workingSet = value;
    if (std::sscanf(line, "VmHWM: %llu", &value) == 1) *peak = value;
  }
  std::fclose(file);
}

bool parseProcStatusWorkingSet(const std::string& text, uint64_t* outBytes) {
  static const char kKey[] = "VmRSS:";
  const size_t keyLength = sizeof kKey - 1;
  size_t lineStart = 0;
  while (lineStart < text.size()) {
    const size_t nl = text.find('\n', lineStart);
    if (nl == std::string::npos) return false;  // truncated before the line was found
    if (nl - lineStart >= keyLength && text.compare(lineStart, keyLength, kKey) == 0) {
      SysResCursor cursor{text.data() + lineStart + keyLength, text.data() + nl};
      uint64_t kib;
      if (!cursor.number(&kib)) return false;
      cursor.skipBlanks();
      if (cursor.end - cursor.p != 2 || std::memcmp(cursor.p, "kB", 2) != 0) return false;
      if (kib > (kSysResMaxTime100ns >> 10)) return false;
      *outBytes = kib << 10;
      return true;
    }
    lineStart = nl + 1;
  }
  return false;
}

int32_t cpuSharePercent(int64_t part, int64_t whole) {
  if (whole <= 0 || part <= 0) return 0;
  if (part >= whole) return 100;
  return static_cast<int32_t>(static_cast<__int128>(part) * 100 / whole);
}

bool systemCpuPercent(const SysCpuTimes& before, const SysCpuTimes& after, int32_t* percent, int64_t* dTotal) {
  const int64_t total = sysResDelta(after.total(), before.total());
  if (total <= 0) return false;
  *percent = cpuSharePercent(total - sysResDelta(after.idle, before.idle), total);
  *dTotal = total;
  return true;
}

int32_t processCpuPercent(uint64_t before, uint64_t after, int64_t dTotal) {
  return cpuSharePercent(sysResDelta(after, before), dTotal);
}

std::unique_ptr<SysResSource> makeProcSysResSource() { return std::make_unique<ProcSysResSource>(); }

SysResMonitor& SysResMonitor::getInstance() {
  static SysResMonitor instance(nullptr);
  return instance;
}

SysResMonitor::SysResMonitor(std::unique_ptr<SysResSource> source)
    : _source(source ? std::move(source) : makeProcSysResSource()) {
  start();
}

SysResMonitor::~SysResMonitor() { stop(); }

bool SysResMonitor::start() {
  // _startLock keeps a stop from slipping in between the checks and the
  // thread's start. _controlLock is not held across Thread::start: its wait
  // registers with the clock, whose advance takes the registry and then
  // _controlLock (the loop waits on it).
  std::lock_guard<std::mutex> starting(_startLock);
  {
    std::lock_guard<std::mutex> control(_controlLock);
    if (_stopsPending > 0) return false;
  }
  if (!_thread.isStopped()) return true;
  {
    std::lock_guard<std::mutex> control(_controlLock);
    _quit = false;
    _firstDueMs = currentTimeMs() + kPeriodMs;
  }
  return _thread.start(makeRunnable("thd", this, &SysResMonitor::loop), "Resource Monitor", kPriorityNormal);
}

bool SysResMonitor::stop() {
  {
    std::lock_guard<std::mutex> starting(_startLock);
    std::lock_guard<std::mutex> control(_controlLock);
    ++_stopsPending;
    _quit = true;
    _wake.notify_all();
  }
  _thread.requestStop();
  _thread.join();
  std::lock_guard<std::mutex> control(_controlLock);
  --_stopsPending;
  return true;
}

void SysResMonitor::getUsage(int32_t* systemPercent, int32_t* processPercent, int32_t* workingSetKiB) {
  AutoLock lock(&_lock);
  *systemPercent = _systemPercent;
  *processPercent = _processPercent;
  *workingSetKiB = _workingSetKiB;
}

int32_t SysResMonitor::getExtraValue() {
  AutoLock lock(&_lock);
  return _extraValue;
}

bool SysResMonitor::waitForPass(uint64_t deadlineMs) {
  std::unique_lock<std::mutex> control(_controlLock);
  // waitUntilClock also returns when a manual clock comes or goes.
  while (!_quit && currentTimeMs() < deadlineMs) {
    waitUntilClock(control, _wake, deadlineMs, [this] { return _quit; });
  }
  return !_quit;
}

void SysResMonitor::loop() {
  uint64_t dueMs;
  {
    std::lock_guard<std::mutex> control(_controlLock);
    dueMs = _firstDueMs;
  }
  // A reading that failed leaves no baseline: the next good one becomes the
  // baseline instead of a difference against zero (an average since boot).
  SysCpuTimes previousSystem;
  bool systemValid = _source->readSystemTimes(&previousSystem);
  uint64_t previousProcess = 0;
  bool processValid = _source->readProcessTimes(&previousProcess);

  while (waitForPass(dueMs)) {
    bool haveSystemPercent = false;
    bool haveProcessPercent = false;
    bool haveWorkingSet = false;
    int32_t systemPercent = 0;
    int32_t processPercent = 0;
    int32_t workingSetKiB = 0;

    SysCpuTimes system;
    if (_source->readSystemTimes(&system)) {
      int64_t dTotal = 0;
      if (systemValid && systemCpuPercent(previousSystem, system, &systemPercent, &dTotal)) {
        haveSystemPercent = true;
        uint64_t process;
        if (_source->readProcessTimes(&process)) {
          if (processValid) {
            // A share of the whole machine: 0 to 100 whatever the number of
            // processors.
            processPercent = processCpuPercent(previousProcess, process, dTotal);
            haveProcessPercent = true;
          }
          previousProcess = process;
          processValid = true;
        }
      }
      previousSystem = system;
      systemValid = true;
    }

    uint64_t workingSetBytes;
    if (_source->readWorkingSetBytes(&workingSetBytes)) {
      const uint64_t kib = workingSetBytes >> 10;
      workingSetKiB = kib > INT32_MAX ? INT32_MAX : static_cast<int32_t>(kib);
      haveWorkingSet = true;
    }

    {
      AutoLock lock(&_lock);
      if (haveSystemPercent) _systemPercent = systemPercent;
      if (haveProcessPercent) _processPercent = processPercent;
      if (haveWorkingSet) _workingSetKiB = workingSetKiB;
    }

    // Next pass a period later; after a long stall, a period from now rather
    // than a burst of passes to catch up.
    dueMs += kPeriodMs;
    const uint64_t now = currentTimeMs();
    if (dueMs <= now) dueMs = now + kPeriodMs;
  }
}

}  // namespace KZPLAT
