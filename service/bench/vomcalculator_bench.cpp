// The send-stream calculator's worst cases: 10 and 11 prepared requests
// (the bandwidth reduction works up to 10), six H.264 and six H.265
// capabilities, and candidate pools of 20 (level-by-level search) and 21
// (depth-first search). The calculator runs on the service queue, so the
// time of one call is what every other service task waits. Counters: the
// candidates a call creates (the reduction adds some while it searches) and
// the pool size, and the most heap a call held above what it started with
// (peak_MB). The _FullSearch rows explore every combination the search
// reaches, without the bound: the yardstick for the bounded search.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <vector>

#include "kzplat/src/Log.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/vom/VomCalculator.h"

namespace {

// Live and peak heap bytes of the program, counted by its operator new.
std::atomic<int64_t> g_vomBenchLiveBytes{0};
std::atomic<int64_t> g_vomBenchPeakBytes{0};

}  // namespace

void* operator new(size_t size) {
  void* block = std::malloc(size ? size : 1);
  if (!block) throw std::bad_alloc();
  const int64_t live = g_vomBenchLiveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(block))) +
                       static_cast<int64_t>(malloc_usable_size(block));
  int64_t peak = g_vomBenchPeakBytes.load(std::memory_order_relaxed);
  while (live > peak && !g_vomBenchPeakBytes.compare_exchange_weak(peak, live)) {
  }
  return block;
}
void operator delete(void* block) noexcept {
  if (!block) return;
  g_vomBenchLiveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)));
  std::free(block);
}
void operator delete(void* block, size_t) noexcept { operator delete(block); }

namespace {

using KZSERVICE::SendStreamRequest;

const std::vector<int32_t> kVomBenchCaps = {34, 29, 28, 22, 16, 9};

// `count` distinct requests; ids drawn from `cellCount` of the table's
// cells (fewer cells give fewer candidates and so smaller pools).
std::set<SendStreamRequest> vomBenchRequests(uint32_t seed, int count, int cellCount = 9) {
  static const int cells[] = {9, 15, 16, 21, 22, 27, 28, 29, 34};
  std::mt19937 random(seed);
  std::set<SendStreamRequest> requests;
  while (static_cast<int>(requests.size()) < count) {
    requests.insert(SendStreamRequest(cells[9 - cellCount + random() % cellCount],
                                      cells[9 - cellCount + random() % cellCount],
                                      100000 + static_cast<int>(random() % 80) * 100000,
                                      1 + static_cast<int>(random() % 4)));
  }
  return requests;
}

// The first request set (by seed) that prepares into `requestCount`
// requests and a pool of `poolSize` candidates.
struct VomBenchCase {
  std::set<SendStreamRequest> requests;
  bool found = false;
};

// Searching runs whole calculations (a pool of at most 20 takes the level
// search, which may be slow), so the search is bounded in time.
VomBenchCase vomBenchFind(KZSERVICE::VOMCalculator& calculator, int requestCount, size_t poolSize) {
  VomBenchCase found;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (uint32_t seed = 1; seed < 5000 && std::chrono::steady_clock::now() < deadline; ++seed) {
    for (int cellCount = 4; cellCount <= 6; ++cellCount) {
      std::set<SendStreamRequest> requests = vomBenchRequests(seed, requestCount + 1, cellCount);
      std::set<KZSERVICE::Stream> out;
      int32_t expected = 0;
      calculator.calculate(8000000, 0, requests, out, expected);
      if (static_cast<int>(calculator.getPreparedRequests().size()) == requestCount &&
          calculator.getPoolSize() == poolSize) {
        found.requests = requests;
        found.found = true;
        return found;
      }
    }
  }
  return found;
}

void vomBenchCalculate(benchmark::State& state, bool bounded) {
  static const bool prepared = [] {
    KZPLAT::setLogLevel(KZPLAT::kLogError);
    KZSERVICE::BandwidthTableSet::createInstance();
    return true;
  }();
  (void)prepared;
  KZSERVICE::BandwidthTableSet* tables = KZSERVICE::BandwidthTableSet::getInstance();
  KZSERVICE::VOMCalculator calculator(tables->getSendTable(0), tables->getSend265Table(0));
  calculator.setCapabilities(kVomBenchCaps, kVomBenchCaps);
  const int requestCount = static_cast<int>(state.range(0));
  const size_t poolSize = static_cast<size_t>(state.range(1));
  VomBenchCase bench = vomBenchFind(calculator, requestCount, poolSize);
  if (!bench.found) {
    state.SkipWithError("no request set gives this pool");
    return;
  }
  // The same case for both searches: found with the bounded one.
  calculator.setBoundedSearchForTest(bounded);
  if (!bounded) calculator.setSearchBudgetForTest(0);
  std::set<KZSERVICE::Stream> out;
  int32_t expected = 0;
  // What one calculation holds at most, on a calculator that has not yet
  // grown its lists (later calls reuse them).
  int64_t peakBytes = 0;
  {
    const int64_t before = g_vomBenchLiveBytes.load();
    g_vomBenchPeakBytes.store(before);
    KZSERVICE::VOMCalculator fresh(tables->getSendTable(0), tables->getSend265Table(0));
    fresh.setCapabilities(kVomBenchCaps, kVomBenchCaps);
    fresh.setBoundedSearchForTest(bounded);
    if (!bounded) fresh.setSearchBudgetForTest(0);
    fresh.calculate(8000000, 0, bench.requests, out, expected);
    peakBytes = g_vomBenchPeakBytes.load() - before;
  }
  for (auto _ : state) {
    calculator.calculate(8000000, 0, bench.requests, out, expected);
    benchmark::DoNotOptimize(out);
  }
  state.counters["candidates"] = static_cast<double>(calculator.getCandidateCount());
  state.counters["pool"] = static_cast<double>(calculator.getPoolSize());
  state.counters["streams"] = static_cast<double>(out.size());
  state.counters["peak_MB"] = static_cast<double>(peakBytes) / (1024.0 * 1024.0);
}

void BM_VomCalculate(benchmark::State& state) { vomBenchCalculate(state, true); }
void BM_VomCalculate_FullSearch(benchmark::State& state) { vomBenchCalculate(state, false); }

BENCHMARK(BM_VomCalculate_FullSearch)->Args({10, 20})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_VomCalculate)
    ->Args({10, 20})
    ->Args({10, 21})
    ->Args({11, 20})
    ->Args({11, 21})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.2);

// The slowest of 200 random sets of 10 and 11 requests against the full
// capabilities: a bound for what the service queue may wait.
void BM_VomCalculateSlowestOfRandom(benchmark::State& state) {
  KZSERVICE::BandwidthTableSet::createInstance();
  KZPLAT::setLogLevel(KZPLAT::kLogError);
  KZSERVICE::BandwidthTableSet* tables = KZSERVICE::BandwidthTableSet::getInstance();
  KZSERVICE::VOMCalculator calculator(tables->getSendTable(0), tables->getSend265Table(0));
  calculator.setCapabilities(kVomBenchCaps, kVomBenchCaps);
  std::set<SendStreamRequest> slowest;
  double slowestSeconds = 0;
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::set<SendStreamRequest> requests = vomBenchRequests(seed, static_cast<int>(state.range(0)));
    std::set<KZSERVICE::Stream> out;
    int32_t expected = 0;
    auto start = std::chrono::steady_clock::now();
    calculator.calculate(8000000, 0, requests, out, expected);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds > slowestSeconds) {
      slowestSeconds = seconds;
      slowest = requests;
    }
  }
  std::set<KZSERVICE::Stream> out;
  int32_t expected = 0;
  for (auto _ : state) {
    calculator.calculate(8000000, 0, slowest, out, expected);
    benchmark::DoNotOptimize(out);
  }
  state.counters["candidates"] = static_cast<double>(calculator.getCandidateCount());
  state.counters["pool"] = static_cast<double>(calculator.getPoolSize());
}
BENCHMARK(BM_VomCalculateSlowestOfRandom)->Arg(10)->Arg(11)->Unit(benchmark::kMillisecond)->MinTime(0.2);

}  // namespace
