// The adaptive jitter buffer's signal kernels at 48 kHz on a 200 Hz tone:
// Expand with its signal analysis and continuing, Merge, and both time
// stretches over 1920 samples, with the allocations each call makes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "kzplat/tests/AllocationCounter.h"
#include "media_engine/src/ana/Expand.h"
#include "media_engine/src/ana/Merge.h"
#include "media_engine/src/ana/PcmBuffer.h"
#include "media_engine/src/ana/TimeStretch.h"

namespace {

// The period is 240 samples, 48000 / 200, and phase counts samples, so a phase of 60 starts a
// quarter period in, at the peak of 10000. A second of tone holds exactly 200 periods, so a tone
// made with phase 0 carries on from it without a jump.
std::vector<int16_t> anaBenchTone(size_t n, size_t phase = 0) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = int16_t(std::lround(10000.0 * std::sin(2 * 3.14159265358979 * double(i + phase) / 240.0)));
  return v;
}

// One second of tone, all of it played.
void anaFillPlayedTone(ANA::PcmBuffer& history) {
  const auto tone = anaBenchTone(48000);
  history.appendTyped(tone.data(), 48000, ANA::kSegmentDecoded);
  history.dropHead(48000);
}

template <class Work>
void anaRunCounted(benchmark::State& state, Work&& work) {
  // Where allocations can't be counted the work still runs and is timed, but no counter is
  // reported, so a missing figure isn't mistaken for zero.
  const bool counting = KZPLAT::test::canCountAllocations();
  uint64_t allocations = 0;
  uint64_t calls = 0;
  for (auto _ : state) {
    if (counting) {
      allocations += KZPLAT::test::allocationsOnThisThreadDuring(work);
    } else {
      work();
    }
    ++calls;
  }
  if (counting && calls) state.counters["allocs_per_call"] = double(allocations) / double(calls);
}

void BM_AnaExpandWithAnalysis(benchmark::State& state) {
  ANA::PcmBuffer history(240000, 480000);
  anaFillPlayedTone(history);
  ANA::Expand expand(history);
  ANA::PcmBuffer out(5760, 0);
  anaRunCounted(state, [&] {
    // Without the reset only the first pass would analyse the signal; later ones would measure
    // continuing.
    expand.reset();
    benchmark::DoNotOptimize(expand.process(out));
    // Emptied after each call so that output doesn't pile up over the iterations.
    out.clear();
  });
}
BENCHMARK(BM_AnaExpandWithAnalysis);

void BM_AnaExpandContinuing(benchmark::State& state) {
  ANA::PcmBuffer history(240000, 480000);
  anaFillPlayedTone(history);
  ANA::Expand expand(history);
  ANA::PcmBuffer out(5760, 0);
  // This first call does the analysis outside the timing. Nothing resets the expander afterwards,
  // so the loop measures continuing alone.
  expand.process(out);
  anaRunCounted(state, [&] {
    benchmark::DoNotOptimize(expand.process(out));
    out.clear();
  });
}
BENCHMARK(BM_AnaExpandContinuing);

void BM_AnaMerge(benchmark::State& state) {
  ANA::PcmBuffer history(240000, 480000);
  anaFillPlayedTone(history);
  ANA::Expand expand(history);
  ANA::Merge merge(expand, history);
  const auto input = anaBenchTone(960);
  const bool counting = KZPLAT::test::canCountAllocations();
  uint64_t allocations = 0;
  uint64_t calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Merge and Expand share this history, so every pass rebuilds the same starting state. It's
    // done with the timer paused and outside the allocation count, which is why this loop doesn't
    // use anaRunCounted.
    history.clear();
    expand.reset();
    expand.process(history);  // the expansion the merge ends
    state.ResumeTiming();
    // Set afresh on each pass because merge receives a pointer to it and could change it.
    int16_t mute = 8192;
    if (counting) {
      allocations += KZPLAT::test::allocationsOnThisThreadDuring([&] { merge.process(input.data(), input.size(), &mute); });
    } else {
      merge.process(input.data(), input.size(), &mute);
    }
    ++calls;
  }
  if (counting && calls) state.counters["allocs_per_call"] = double(allocations) / double(calls);
}
BENCHMARK(BM_AnaMerge);

template <class Stretch>
void anaStretchBench(benchmark::State& state) {
  Stretch stretch;
  const auto input = anaBenchTone(1920);
  // Room for 720 samples (15 ms) beyond the input, since PreemptiveExpand lengthens the signal
  // while Accelerate shortens it.
  std::vector<int16_t> out(1920 + 720);
  size_t outLength = 0;
  anaRunCounted(state, [&] {
    benchmark::DoNotOptimize(stretch.process(input.data(), input.size(), 0, out.data(), &outLength));
  });
}

void BM_AnaAccelerate1920(benchmark::State& state) { anaStretchBench<ANA::Accelerate>(state); }
BENCHMARK(BM_AnaAccelerate1920);

void BM_AnaPreemptiveExpand1920(benchmark::State& state) { anaStretchBench<ANA::PreemptiveExpand>(state); }
BENCHMARK(BM_AnaPreemptiveExpand1920);

}  // namespace
