#include <gtest/gtest.h>
#include <stdarg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_enhancement/source/audio_enhancement.h"
#include "audio_enhancement/tests/AeLogCapture.h"

namespace {

// Two recorders of which logger's which line reached them. Lines are
// "<logger> <sequence>".
struct RouteRecord {
  std::mutex mutex;
  std::vector<std::vector<int>> seen;  // per logger, the sequence numbers
};
RouteRecord g_routeRecords[2];

// The callback of recorder `Which`.
template <int Which>
int routeRecord(int, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int logger = va_arg(args, int);
  const int sequence = va_arg(args, int);
  va_end(args);
  RouteRecord& record = g_routeRecords[Which];
  std::lock_guard<std::mutex> lock(record.mutex);
  if (size_t(logger) >= record.seen.size()) record.seen.resize(logger + 1);
  record.seen[logger].push_back(sequence);
  return 0;
}

}  // namespace

TEST(AELogRoute, ProcessWideCallback) {
  // The default drops lines; an installed callback gets the formatted call.
  AE_LOG_ROUTE(1, "dropped %d\n", 1);
  {
    aetest::AeLogCapture log;
    AE_LOG_ROUTE(2, "value %d %s\n", 5, "x");
    AudioEnhancement_SetLogCallback(nullptr);
    AE_LOG_ROUTE(1, "dropped again\n");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"2:value 5 x\n"});
  }
}

// Threads log numbered lines while the callback is swapped between two
// recorders: swaps happen while lines are on their way, and every line
// reaches exactly one of the two, exactly once.
TEST(AELogRouteConcurrency, EveryLineReachesOneCallbackOnce) {
  constexpr int kLoggers = 4;
  for (RouteRecord& record : g_routeRecords) record.seen.assign(kLoggers, {});
  AudioEnhancement_SetLogCallback(&routeRecord<0>);
  std::atomic<bool> stop{false};
  std::atomic<int> inFlight{0};
  std::vector<int> sent(kLoggers, 0);
  std::vector<std::thread> loggers;
  for (int t = 0; t < kLoggers; ++t) {
    loggers.emplace_back([&, t] {
      int sequence = 0;
      while (!stop.load()) {
        inFlight.fetch_add(1);
        AE_LOG_ROUTE(1, "%d %d\n", t, sequence);
        inFlight.fetch_sub(1);
        ++sequence;
      }
      sent[t] = sequence;
    });
  }
  // Swap until many swaps met a line on its way and both recorders had lines
  // from every logger (bounded).
  auto bothHeardEveryone = [] {
    for (RouteRecord& record : g_routeRecords) {
      std::lock_guard<std::mutex> lock(record.mutex);
      for (const std::vector<int>& seen : record.seen) {
        if (seen.empty()) return false;
      }
    }
    return true;
  };
  int swaps = 0, swapsDuringLines = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((swapsDuringLines < 1000 || !bothHeardEveryone()) && std::chrono::steady_clock::now() < deadline) {
    const bool busy = inFlight.load() > 0;
    AudioEnhancement_SetLogCallback(++swaps % 2 ? &routeRecord<1> : &routeRecord<0>);
    swapsDuringLines += busy && inFlight.load() > 0;
  }
  stop.store(true);
  for (std::thread& logger : loggers) logger.join();
  AudioEnhancement_SetLogCallback(nullptr);

  EXPECT_GE(swapsDuringLines, 1000);
  ASSERT_TRUE(bothHeardEveryone());
  for (int t = 0; t < kLoggers; ++t) {
    std::vector<int> all = g_routeRecords[0].seen[t];
    all.insert(all.end(), g_routeRecords[1].seen[t].begin(), g_routeRecords[1].seen[t].end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), size_t(sent[t])) << "logger " << t;
    for (int i = 0; i < sent[t]; ++i) ASSERT_EQ(all[i], i) << "logger " << t;
  }
}
