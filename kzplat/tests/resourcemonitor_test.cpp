/*
 * Tests the processor and memory usage monitor in two layers. The parsers and percentage functions
 * run on fixed text and counter values, where failed parses must leave the output alone. The
 * monitor itself runs its own thread against a scripted source: a test queues the readings for a
 * pass, advances a manual clock by one period and waits until the published usage matches. The
 * script is shared by both threads and guarded by its lock. The last test uses the real source and
 * the process-wide monitor.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kzplat/src/Clock.h"
#include "kzplat/src/SysResMonitor.h"
#include "kzplat/tests/TestSupport.h"

namespace KZPLAT {
namespace {

// 100 ns units per tick at the usual 100 ticks a second.
constexpr uint64_t kSysResTick = 100000;
// One processor-second in 100 ns units.
constexpr uint64_t kSysResCpuSecond = 10000000;

// Expected values are in ticks and are scaled by kSysResTick when compared. Idle adds the fourth
// and fifth fields, user the first two, and kernel the third to eighth, so idle time is counted
// inside kernel time.
struct ProcStatCase {
  const char* name;
  std::string text;
  bool ok;
  uint64_t idleTicks, kernelTicks, userTicks;
};

TEST(SysResParseTest, ProcStatCpuLine) {
  // In the row of twelve fields, idle is 4 + 5 = 9, kernel is 3 + 9 + 6 + 7 + 8 = 33 and user is 1
  // + 2 = 3; fields from the ninth on are left out. The row beyond any machine parses as a number,
  // but 10^14 ticks of 100000 units make 10^19, which is more than a signed 64-bit value holds.
  const ProcStatCase cases[] = {
      {"current kernel", "cpu  828600 7 220710 601363 788 3 4501 9 5 6\ncpu0 98888 0 27907 79581 69 0 2020 0 0 0\n",
       true, 601363 + 788, 220710 + 601363 + 788 + 3 + 4501 + 9, 828600 + 7},
      {"four fields", "cpu 10 20 30 40\n", true, 40, 70, 30},
      {"later fields ignored", "cpu 1 2 3 4 5 6 7 8 9 10 11 12\n", true, 9, 3 + 9 + 6 + 7 + 8, 3},
      {"truncated mid-line", "cpu  828600 0 2207", false, 0, 0, 0},
      {"too few fields", "cpu 1 2 3\n", false, 0, 0, 0},
      {"per-processor line first", "cpu0 1 2 3 4\ncpu 1 2 3 4\n", false, 0, 0, 0},
      {"letter in a number", "cpu 1 2x 3 4\n", false, 0, 0, 0},
      {"negative number", "cpu -1 2 3 4\n", false, 0, 0, 0},
      {"trailing garbage", "cpu 1 2 3 4 abc\n", false, 0, 0, 0},
      {"number over 64 bits", "cpu 99999999999999999999 1 2 3\n", false, 0, 0, 0},
      {"time beyond any machine", "cpu 100000000000000 0 0 0\n", false, 0, 0, 0},
      {"garbage", "\x01\x02garbage\n", false, 0, 0, 0},
      {"empty", "", false, 0, 0, 0},
      {"bare cpu", "cpu\n", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SysCpuTimes times;
    // An arbitrary marker that shows whether a failed parse wrote to the output.
    times.idle = 77;
    EXPECT_EQ(parseProcStatCpu(c.text, 100, &times), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(times.idle, c.idleTicks * kSysResTick) << c.name;
      EXPECT_EQ(times.kernel, c.kernelTicks * kSysResTick) << c.name;
      EXPECT_EQ(times.user, c.userTicks * kSysResTick) << c.name;
    } else {
      EXPECT_EQ(times.idle, 77u) << c.name << ": output untouched on failure";
    }
  }
  SysCpuTimes times;
  // A rate of 0 gives no tick length to convert with, so even a well-formed line must be refused.
  EXPECT_FALSE(parseProcStatCpu("cpu 10 20 30 40\n", 0, &times)) << "no tick rate";
}

TEST(SysResParseTest, ProcStatCpuSetSumsTheAllowedProcessors) {
  // Processors 0 and 1 are busy, 2 and 3 idle: a process pinned to the first
  // two sees them full, not the half-idle machine.
  const std::string text =
      "cpu  200 0 0 200 0 0 0 0\ncpu0 100 0 0 0 0 0 0 0\ncpu1 100 0 0 0 0 0 0 0\ncpu2 0 0 0 100 0 0 0 0\n"
      "cpu3 0 0 0 100 0 0 0 0\nintr 5 6\n";
  SysCpuTimes times;
  // The mask is indexed by processor number, and the total line at the top is not used.
  ASSERT_TRUE(parseProcStatCpuSet(text, 100, {true, true, false, false}, &times));
  EXPECT_EQ(times.user, 200 * kSysResTick);
  EXPECT_EQ(times.idle, 0u);
  // The mask is shorter than the machine: cpu3 has no entry and counts as not allowed. That leaves
  // cpu1 with 100 user ticks and cpu2 with 100 idle ticks, 200 in total.
  ASSERT_TRUE(parseProcStatCpuSet(text, 100, {false, true, true}, &times));
  EXPECT_EQ(times.user, 100 * kSysResTick);
  EXPECT_EQ(times.idle, 100 * kSysResTick);
  EXPECT_EQ(times.total(), 200 * kSysResTick);

  // The first row lists only cpu2 while the mask allows 0 and 1, so it must fail instead of
  // falling back on the total line.
  struct Case {
    const char* name;
    std::string text;
  } bad[] = {
      {"no allowed processor online", "cpu  1 0 0 1\ncpu2 1 0 0 1\n"},
      {"truncated", "cpu  1 0 0 1\ncpu0 1 0 0"},
      {"bad number on an allowed line", "cpu0 1 x 0 1\n"},
      {"bad processor number", "cpuX 1 0 0 1\n"},
  };
  for (const Case& c : bad) {
    times.idle = 77;
    EXPECT_FALSE(parseProcStatCpuSet(c.text, 100, {true, true}, &times)) << c.name;
    EXPECT_EQ(times.idle, 77u) << c.name;
  }
}

// The process time is the sum of the eleventh and twelfth numbers after the state letter, such as
// 250 + 75 = 325 ticks. The name may itself hold blanks and parentheses, so the fields can be
// counted only from the last closing parenthesis: in the second row the name is "a) b (c)" and the
// sum is 11 + 12 = 23.
TEST(SysResParseTest, ProcSelfStatTimes) {
  const struct {
    const char* name;
    std::string text;
    bool ok;
    uint64_t ticks;
  } cases[] = {
      {"typical", "4242 (kzplat_tests) S 1 4242 4242 0 -1 4194560 1500 0 0 0 250 75 0 0 20 0 3 0 100 9 9\n", true,
       325},
      {"name with blanks and parentheses", "4242 (a) b (c)) R 1 2 3 -4 -5 6 7 8 9 10 11 12\n", true, 23},
      {"truncated before stime", "4242 (x) R 1 2 3 4 5 6 7 8 9 10 11", false, 0},
      {"line ends before stime", "4242 (x) R 1 2 3 4 5 6 7 8 9 10 11\n", false, 0},
      {"no name", "4242 x R 1 2 3 4 5 6 7 8 9 10 11 12\n", false, 0},
      {"nothing after the name", "4242 (x)\n", false, 0},
      {"letters in place of numbers", "4242 (x) R a b c d e f g h i j k l\n", false, 0},
      {"garbage", "((((\n", false, 0},
      {"empty", "", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t time = 77;
    EXPECT_EQ(parseProcSelfStatTimes(c.text, 100, &time), c.ok) << c.name;
    EXPECT_EQ(time, c.ok ? c.ticks * kSysResTick : 77u) << c.name;
  }
}

TEST(SysResParseTest, ProcStatusWorkingSet) {
  const std::string status =
      "Name:\tkzplat_tests\nUmask:\t0022\nState:\tS (sleeping)\nVmPeak:\t   12345 kB\n"
      "VmRSS:\t    2076 kB\nRssAnon:\t     500 kB\nThreads:\t3\n";
  // The result is in bytes, so 2076 kB gives 2125824. The truncated row cuts the number to "20",
  // which must not pass for a complete 20 kB.
  const struct {
    const char* name;
    std::string text;
    bool ok;
    uint64_t bytes;
  } cases[] = {
      {"typical", status, true, 2076u * 1024},
      {"first line", "VmRSS:\t 1 kB\n", true, 1024},
      {"truncated inside the line", status.substr(0, status.find("2076") + 2), false, 0},
      {"truncated before the line", "Name:\tx\nVmPe", false, 0},
      {"missing", "Name:\tx\nVmSize:\t 100 kB\n", false, 0},
      {"no unit", "VmRSS:\t 100\n", false, 0},
      {"other unit", "VmRSS:\t 100 MB\n", false, 0},
      {"not a number", "VmRSS:\t abc kB\n", false, 0},
      {"empty", "", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t bytes = 77;
    EXPECT_EQ(parseProcStatusWorkingSet(c.text, &bytes), c.ok) << c.name;
    EXPECT_EQ(bytes, c.ok ? c.bytes : 77u) << c.name;
  }
}

// Builds a reading from an idle time and a total. The total is kernel plus user time, so it comes
// out right even for idle > total: the unsigned difference wraps and the sum wraps back. The
// clamping and backwards rows below rely on this.
SysCpuTimes sysResTimes(uint64_t idle, uint64_t total) {
  SysCpuTimes t;
  t.idle = idle;
  t.kernel = idle;  // kernel time holds idle time
  t.user = total - idle;
  return t;
}

TEST(SysResParseTest, CpuPercentBetweenTwoReadings) {
  // A large starting value, so that using the counters themselves instead of their differences
  // would give wrong percentages.
  const uint64_t base = 1000 * kSysResCpuSecond;
  // In the first row the total grows by 40000000 units and idle by 30000000, which leaves 25
  // percent busy; the process gained 10000000, also 25 percent. Truncation shows with 2 busy units
  // out of 3, giving 66. A process gain of 11 against 10 would be 110 and is clamped to 100, and a
  // negative gain gives 0.
  const struct {
    const char* name;
    uint64_t idle0, total0, idle1, total1, process0, process1;
    bool computed;
    int32_t system, process;
  } cases[] = {
      {"one of four processors busy in this process", base, base, base + 3 * kSysResCpuSecond, base + 4 * kSysResCpuSecond, 5,
       5 + kSysResCpuSecond, true, 25, 25},
      {"all idle", base, base, base + 4 * kSysResCpuSecond, base + 4 * kSysResCpuSecond, 5, 5, true, 0, 0},
      {"all busy, half of it here", base, base, base, base + 2 * kSysResCpuSecond, 0, kSysResCpuSecond, true, 100, 50},
      {"truncates", 0, 0, 1, 3, 0, 2, true, 66, 66},
      {"no time passed", base, base, base, base, 0, 0, false, 0, 0},
      {"counters went backwards", base, base, base - 10, base - 20, 0, 0, false, 0, 0},
      {"more idle than time clamps to 0", base, base, base + 9, base + 4, 0, 0, true, 0, 0},
      {"process above the machine clamps to 100", base, base, base, base + 10, 0, 11, true, 100, 100},
      {"process counter went backwards", base, base, base, base + 10, 9, 4, true, 100, 0},
  };
  for (const auto& c : cases) {
    int32_t system = -1;
    int64_t dTotal = -1;
    ASSERT_EQ(systemCpuPercent(sysResTimes(c.idle0, c.total0), sysResTimes(c.idle1, c.total1), &system, &dTotal),
              c.computed)
        << c.name;
    if (!c.computed) {
      EXPECT_EQ(system, -1) << c.name;
      // Without a positive time difference there is nothing to divide the process time by.
      continue;
    }
    EXPECT_EQ(system, c.system) << c.name;
    // The process share is computed from this same difference, so both percentages refer to one
    // interval.
    EXPECT_EQ(dTotal, static_cast<int64_t>(c.total1 - c.total0)) << c.name;
    EXPECT_EQ(processCpuPercent(c.process0, c.process1, dTotal), c.process) << c.name;
  }
}

// Readings handed out in order, one per call; a missing or empty one is a
// failed read. Shared with the test so that it can add readings later.
struct SysResScript {
  // Guards the queues and the thread name, which the test thread and the monitor's thread both
  // use.
  std::mutex lock;
  std::deque<std::optional<SysCpuTimes>> system;
  std::deque<std::optional<uint64_t>> process;
  std::deque<std::optional<uint64_t>> memory;
  std::string threadName;

  // The caller must hold the lock. The output is written only on success.
  template <class T>
  static bool take(std::deque<std::optional<T>>& readings, T* out) {
    if (readings.empty()) return false;
    std::optional<T> next = readings.front();
    // Removed before it is examined, so a scripted failure uses up its place and the next call
    // gets the following reading.
    readings.pop_front();
    if (!next) return false;
    *out = *next;
    return true;
  }
  // The readings taken at the start, before the first period (the working
  // set is not read then: nothing would use it).
  void addFirst(std::optional<SysCpuTimes> s, std::optional<uint64_t> p) {
    std::lock_guard<std::mutex> guard(lock);
    system.push_back(s);
    process.push_back(p);
  }
  void add(std::optional<SysCpuTimes> s, std::optional<uint64_t> p, std::optional<uint64_t> m) {
    std::lock_guard<std::mutex> guard(lock);
    system.push_back(s);
    // Only the skip marker is withheld; an empty optional is queued as a failed read. Queuing an
    // entry for a pass that does not read the process would shift the later process readings by
    // one pass.
    if (p != std::optional<uint64_t>(kSkip)) process.push_back(p);
    memory.push_back(m);
  }
  // Marks a pass in which the process is not read (no time passed, or no
  // system reading).
  static constexpr uint64_t kSkip = ~0ull;
};

// The monitor owns this source, while the script is held jointly, so the test can still fill and
// inspect it after handing the source over.
class ScriptedSysResSource : public SysResSource {
 public:
  explicit ScriptedSysResSource(std::shared_ptr<SysResScript> script) : _script(std::move(script)) {}
  bool readSystemTimes(SysCpuTimes* out) override {
    std::lock_guard<std::mutex> guard(_script->lock);
    char name[32] = {};
    // Runs on the calling thread, so the script records the name of the thread that does the
    // sampling.
    pthread_getname_np(pthread_self(), name, sizeof name);
    _script->threadName = name;
    return SysResScript::take(_script->system, out);
  }
  bool readProcessTimes(uint64_t* out) override {
    std::lock_guard<std::mutex> guard(_script->lock);
    return SysResScript::take(_script->process, out);
  }
  bool readWorkingSetBytes(uint64_t* out) override {
    std::lock_guard<std::mutex> guard(_script->lock);
    return SysResScript::take(_script->memory, out);
  }

 private:
  std::shared_ptr<SysResScript> _script;
};

using SysResUsage = std::array<int32_t, 3>;

// The order is system percent, process percent, working set in KiB.
SysResUsage sysResUsage(SysResMonitor& monitor) {
  SysResUsage u;
  monitor.getUsage(&u[0], &u[1], &u[2]);
  return u;
}

::testing::AssertionResult sysResReaches(SysResMonitor& monitor, const SysResUsage& expected) {
  // The monitor publishes from its own thread, so the values are polled rather than read once
  // after the clock moves.
  if (test::waitUntil([&] { return sysResUsage(monitor) == expected; })) return ::testing::AssertionSuccess();
  const SysResUsage u = sysResUsage(monitor);
  return ::testing::AssertionFailure() << "usage stayed at " << u[0] << "/" << u[1] << "/" << u[2];
}

constexpr uint64_t kSysResMiB = 1 << 20;

TEST(SysResMonitorTest, SamplesOncePerPeriodAndKeepsValuesItCouldNotCompute) {
  ManualClock clock;
  auto script = std::make_shared<SysResScript>();
  // Queued before the monitor is built, because it starts running on construction and takes its
  // baseline from these.
  script->addFirst(sysResTimes(0, 0), 0);
  SysResMonitor monitor(std::make_unique<ScriptedSysResSource>(script));
  EXPECT_EQ(sysResUsage(monitor), (SysResUsage{0, 0, 0}));
  EXPECT_EQ(monitor.getExtraValue(), 0);

  const uint64_t s = kSysResCpuSecond;
  // Four processors; each pass changes at least one value, so reaching the
  // expected usage proves the pass ran. Times are cumulative.
  const struct {
    // In the third pass the total goes from 4 s to 12 s and idle from 3 s to 7 s, so 4 of 8 s are
    // busy: 50 percent. The process went from 1 s to 3 s: 25 percent. In the last pass the process
    // gained 0.6 s since its reading in the third pass, set against the 4 s of machine time since
    // the fifth: 15 percent. The odd 1023 bytes are dropped by the division to KiB.
    const char* name;
    std::optional<SysCpuTimes> system;
    std::optional<uint64_t> process;
    std::optional<uint64_t> memory;
    SysResUsage expected;
  } passes[] = {
      {"one of four busy in this process", sysResTimes(3 * s, 4 * s), 1 * s, 2 * kSysResMiB, {25, 25, 2048}},
      {"system read fails", std::nullopt, SysResScript::kSkip, 3 * kSysResMiB, {25, 25, 3072}},
      {"two periods against the last good reading", sysResTimes(7 * s, 12 * s), 3 * s, 4 * kSysResMiB, {50, 25, 4096}},
      {"no time passed", sysResTimes(7 * s, 12 * s), SysResScript::kSkip, 5 * kSysResMiB, {50, 25, 5120}},
      {"process and memory reads fail", sysResTimes(7 * s, 16 * s), std::nullopt, std::nullopt, {100, 25, 5120}},
      {"process share spans back to its last reading", sysResTimes(11 * s, 20 * s), 3 * s + s / 2 + s / 10,
       6 * kSysResMiB + 1023, {0, 15, 6144}},
  };
  for (const auto& pass : passes) {
    // The readings have to be in place before the clock moves; otherwise the pass would find empty
    // queues and count as failed reads.
    script->add(pass.system, pass.process, pass.memory);
    clock.advanceMs(SysResMonitor::kPeriodMs);
    // Fatal, since a pass that ran late would mix its readings with those of the next one.
    ASSERT_TRUE(sysResReaches(monitor, pass.expected)) << pass.name;
  }
  EXPECT_EQ(monitor.getExtraValue(), 0);
  std::lock_guard<std::mutex> guard(script->lock);
  // Empty queues show that no scripted reading was left unused.
  EXPECT_TRUE(script->system.empty() && script->process.empty() && script->memory.empty());
  EXPECT_EQ(script->threadName, "Resource Monito");  // the kernel keeps 15 characters
}

TEST(SysResMonitorTest, StartsAgainAfterStopFromAFreshBaseline) {
  ManualClock clock;
  auto script = std::make_shared<SysResScript>();
  script->addFirst(sysResTimes(0, 0), 0);
  SysResMonitor monitor(std::make_unique<ScriptedSysResSource>(script));
  EXPECT_TRUE(monitor.start()) << "already running";
  // The total grows by 2 s with 1 s idle and 1 s used by the process, hence 50 and 50.
  script->add(sysResTimes(kSysResCpuSecond, 2 * kSysResCpuSecond), kSysResCpuSecond, kSysResMiB);
  clock.advanceMs(SysResMonitor::kPeriodMs);
  ASSERT_TRUE(sysResReaches(monitor, (SysResUsage{50, 50, 1024})));

  EXPECT_TRUE(monitor.stop());
  EXPECT_TRUE(monitor.stop()) << "a second stop is harmless";
  EXPECT_EQ(sysResUsage(monitor), (SysResUsage{50, 50, 1024})) << "values outlive the stop";

  // The restart's baseline is its own first reading, not the pass before the
  // stop (against which this would read 8 / 0).
  script->addFirst(sysResTimes(100 * kSysResCpuSecond, 100 * kSysResCpuSecond), 0);
  // The new baseline is queued after the stop and before this start, so it goes to the restarted
  // run.
  ASSERT_TRUE(monitor.start());
  // Against the fresh baseline all 10 s are busy and the process used 2 s: 100 and 20. Against the
  // earlier pass it would be 9 busy seconds out of 108, and 1 s of process time.
  script->add(sysResTimes(100 * kSysResCpuSecond, 110 * kSysResCpuSecond), 2 * kSysResCpuSecond, 2 * kSysResMiB);
  clock.advanceMs(SysResMonitor::kPeriodMs);
  ASSERT_TRUE(sysResReaches(monitor, (SysResUsage{100, 20, 2048})));
}

TEST(SysResMonitorTest, ReadsThisMachineAndProcess) {
  auto source = makeProcSysResSource();
  SysCpuTimes times;
  ASSERT_TRUE(source->readSystemTimes(&times));
  EXPECT_GT(times.total(), 0u);
  // Holds because kernel time includes idle time.
  EXPECT_LE(times.idle, times.kernel);
  uint64_t process = 0;
  EXPECT_TRUE(source->readProcessTimes(&process));
  uint64_t bytes = 0;
  ASSERT_TRUE(source->readWorkingSetBytes(&bytes));
  EXPECT_GT(bytes, 0u);
  uint64_t residentKiB = 0, peakKiB = 0;
  readProcessMemoryKiB(&residentKiB, &peakKiB);
  EXPECT_GT(residentKiB, 0u);
  EXPECT_GE(peakKiB, residentKiB);

  // The process-wide monitor runs from its first use and reports the
  // working set after one period.
  ManualClock clock;
  SysResMonitor& monitor = SysResMonitor::getInstance();
  EXPECT_EQ(&monitor, &SysResMonitor::getInstance());
  EXPECT_TRUE(monitor.start());
  clock.advanceMs(SysResMonitor::kPeriodMs);
  // Only the working set is checked, because either processor share may truthfully be 0.
  EXPECT_TRUE(test::waitUntil([&] { return sysResUsage(monitor)[2] > 0; }));
  // The process-wide monitor outlives the local clock, so its sampling is stopped before the clock
  // is destroyed.
  EXPECT_TRUE(monitor.stop());
}

}  // namespace
}  // namespace KZPLAT
