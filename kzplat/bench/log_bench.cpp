// The caller's cost of KZPLAT::log: a line under the level, a passing line
// with no log file open, and a passing line queued for the writer thread;
// beside it the same lines written straight to a file with fprintf.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Date.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/LogServer.h"
#include "kzplat/src/Logger.h"
#include "kzplat/src/Thread.h"
#include "kzplat/tests/TestSupport.h"

namespace log_bench {

using BenchLogDir = KZPLAT::test::TempDir;

// Lines per batch: the writer thread catches up between batches (untimed),
// so every timed call finds the queue as a program that logs in bursts
// does, not a backlog that only grows.
constexpr int kLogBenchBatch = 1000;

void BM_LogFiltered(benchmark::State& state) {
  const int saved = KZPLAT::getLogLevel();
  KZPLAT::setLogLevel(2);
  int i = 0;
  for (auto _ : state) KZPLAT::log("KZPLAT", 3, "filtered line %d of %s", ++i, "bench");
  KZPLAT::setLogLevel(saved);
}
BENCHMARK(BM_LogFiltered);

void BM_LogPassingNotOpen(benchmark::State& state) {
  KZPLAT::LogServer::getInstance().close();
  int i = 0;
  for (auto _ : state) KZPLAT::log("KZPLAT", 2, "passing line %d of %s", ++i, "bench");
}
BENCHMARK(BM_LogPassingNotOpen);

// ns per log call of a line that is queued for the file.
void BM_LogPassingOpen(benchmark::State& state) {
  BenchLogDir dir;
  const std::string path = dir.file("bench.log");
  KZPLAT::LogServer& server = KZPLAT::LogServer::getInstance();
  // Rotation keeps the disk use bounded however long the run.
  server.open(path, 10000000, 2);
  int i = 0;
  int inBatch = 0;
  for (auto _ : state) {
    KZPLAT::log("KZPLAT", 2, "passing line %d of %s", ++i, "bench");
    if (++inBatch == kLogBenchBatch) {
      state.PauseTiming();
      server.close();
      server.open(path, 10000000, 2);
      inBatch = 0;
      state.ResumeTiming();
    }
  }
  server.close();
}
BENCHMARK(BM_LogPassingOpen);

// The same lines (time stamp, level, thread, tag, message) written by the
// caller itself with fprintf: buffered (range 0), or flushed after every
// line as the log writer does (range 1).
void BM_FprintfLineToFile(benchmark::State& state) {
  const bool flushEach = state.range(0) != 0;
  BenchLogDir dir;
  FILE* file = fopen(dir.file("fprintf.log").c_str(), "w");
  if (!file) {
    state.SkipWithError("cannot open the file");
    return;
  }
  const int64_t offsetMs = static_cast<int64_t>(KZPLAT::Logger::hourOffset()) * 3600000;
  const unsigned long threadId = KZPLAT::Thread::currentThreadId();
  int i = 0;
  int inBatch = 0;
  for (auto _ : state) {
    const KZPLAT::Date d =
        KZPLAT::Date::fromMilliseconds(static_cast<uint64_t>(static_cast<int64_t>(KZPLAT::currentWallTimeMs()) + offsetMs));
    fprintf(file, "%02d-%02d %02d:%02d:%02d.%03d [%s] %lu [%s] - passing line %d of %s\n",
            static_cast<int>(d.getMonth()), static_cast<int>(d.getDay()), static_cast<int>(d.getHour()),
            static_cast<int>(d.getMinute()), static_cast<int>(d.getSecond()), static_cast<int>(d.getMillisecond()),
            KZPLAT::Logger::levelName(2), threadId, "KZPLAT", ++i, "bench");
    if (flushEach) fflush(file);
    if (++inBatch == 100 * kLogBenchBatch) {
      // Keep the file small: start it again now and then.
      state.PauseTiming();
      fflush(file);
      rewind(file);
      inBatch = 0;
      state.ResumeTiming();
    }
  }
  fclose(file);
}
BENCHMARK(BM_FprintfLineToFile)->Arg(0)->Arg(1);

}  // namespace log_bench
