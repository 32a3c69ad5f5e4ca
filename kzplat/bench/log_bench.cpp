// The caller's cost of KZPLAT::log: a line under the level, a passing line
// with no log file open, and a passing line queued for the writer thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "kzplat/src/Log.h"
#include "kzplat/src/LogServer.h"
#include "kzplat/tests/TestSupport.h"

namespace log_bench {

using BenchLogDir = KZPLAT::test::TempDir;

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

void BM_LogPassingOpen(benchmark::State& state) {
  BenchLogDir dir;
  // Rotation keeps the disk use bounded however long the run.
  KZPLAT::LogServer::getInstance().open(dir.file("bench.log"), 10000000, 2);
  int i = 0;
  for (auto _ : state) KZPLAT::log("KZPLAT", 2, "passing line %d of %s", ++i, "bench");
  // Lines the writer has not reached yet are dropped by the close.
  KZPLAT::LogServer::getInstance().close();
}
BENCHMARK(BM_LogPassingOpen);

}  // namespace log_bench
