// Typed reads of the service settings store from 1 to 8 threads at once:
// every read takes the store's one lock and parses the stored text, so the
// per-read cost shows how readers on the service, media and layout threads
// contend. Each thread reads an integer, a flag and a text in turn.
#include <benchmark/benchmark.h>

#include <string>

#include "service/src/util/SDKSettingsManager.h"

namespace {

// Registers the provider's keys once, before any thread reads them.
void ssbPrepare() {
  static const bool prepared = [] {
    KZSERVICE::SDKSettingsManager::getInstance().applyProviderDefaults(KZSERVICE::ProviderSettingValues());
    return true;
  }();
  (void)prepared;
}

void BM_SettingsTypedReads(benchmark::State& state) {
  ssbPrepare();
  const KZSERVICE::SDKSettings& settings = KZSERVICE::SDKSettingsManager::getInstance().settings();
  int64_t sum = 0;
  for (auto _ : state) {
    sum += settings.get<int>("maxRecvVideo");
    sum += settings.get<bool>("enableRtpRetrans") ? 1 : 0;
    sum += static_cast<int64_t>(settings.getString("layoutMode").size());
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_SettingsTypedReads)->ThreadRange(1, 8)->MinTime(0.1)->UseRealTime();

// The same with one JSON load every 1000 reads of the first thread, as
// settings updates arrive while calls run.
void BM_SettingsReadsWithWriter(benchmark::State& state) {
  ssbPrepare();
  KZSERVICE::SDKSettings& settings = KZSERVICE::SDKSettingsManager::getInstance().settings();
  int64_t sum = 0;
  int64_t count = 0;
  for (auto _ : state) {
    if (state.thread_index() == 0 && ++count % 1000 == 0) {
      settings.loadFromJson(R"({"maxRecvVideo":9,"layoutMode":"MxN","uiNeedRoster":true})");
    }
    sum += settings.get<int>("maxRecvVideo");
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingsReadsWithWriter)->ThreadRange(1, 8)->MinTime(0.1)->UseRealTime();

}  // namespace
