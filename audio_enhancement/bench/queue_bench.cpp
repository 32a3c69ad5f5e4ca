// The input stage's per-frame bookkeeping at 48 kHz stereo: a 10-ms write
// into the sample queue (16-bit or float), a read reaching back five frames
// and its commit; and one timestamp-statistics update per buffer. Reported
// as frames per second.
#include <benchmark/benchmark.h>

#include <vector>

#include "audio_enhancement/source/QueueManager.h"
#include "audio_enhancement/source/TsStats.h"

namespace {

void BM_QueueFrame(benchmark::State& state) {
  const int format = int(state.range(0));
  QueueManager* q = nullptr;
  QM_Create(&q, 1.5f, 2, 48000, 2400, 2880);
  std::vector<int16_t> pcm(960, 100);
  std::vector<float> flt(960, 0.25f);
  const void* data = format == QM_FORMAT_FLOAT ? static_cast<const void*>(flt.data()) : pcm.data();
  float* ch[2];
  int64_t ts = 0;
  // Five frames of history first, as the reader expects.
  for (int i = 0; i < 5; ++i, ts += 100000) QM_Write(q, data, format, 2, 480, ts, true);
  int moved = 0;
  QM_Skip(q, 2400, &moved, nullptr, false);
  for (auto _ : state) {
    QM_Write(q, data, format, 2, 480, ts, true);
    ts += 100000;
    QM_ReadBegin(q, ch, 480, -2400, 2, nullptr);
    benchmark::DoNotOptimize(ch[1][479]);
    QM_ReadEnd(q, 480);
  }
  state.SetItemsProcessed(state.iterations());
  QM_Destroy(q);
}
BENCHMARK(BM_QueueFrame)->Arg(QM_FORMAT_INT16)->Arg(QM_FORMAT_FLOAT);

void BM_TsStatsUpdate(benchmark::State& state) {
  TsStats* s = nullptr;
  TsStats_Create(&s, 48000, 1.0f / 48000, false, false, 0);
  int64_t k = 0;
  for (auto _ : state) {
    int status = 0;
    benchmark::DoNotOptimize(TsStats_Update(s, k * 100000 + (k % 2 ? 2000 : -2000), false, 480, k / 100.0, &status));
    ++k;
  }
  state.SetItemsProcessed(state.iterations());
  TsStats_Destroy(&s);
}
BENCHMARK(BM_TsStatsUpdate);

}  // namespace
