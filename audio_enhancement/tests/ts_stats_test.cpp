#include <gtest/gtest.h>
#include <math.h>

#include <functional>
#include <memory>
#include <vector>

#include "audio_enhancement/source/TsStats.h"
#include "kzplat/tests/AllocationCounter.h"

namespace {

struct TsStatsDeleter {
  void operator()(TsStats* s) const { TsStats_Destroy(&s); }
};
using TsStatsPtr = std::unique_ptr<TsStats, TsStatsDeleter>;

TsStatsPtr makeStats(int rate, float nominalPeriod, bool fixedMode, bool noRebase, float threshold) {
  TsStats* s = nullptr;
  EXPECT_EQ(TsStats_Create(&s, rate, nominalPeriod, fixedMode, noRebase, threshold), S_OK);
  return TsStatsPtr(s);
}

const int kStatsRate = 48000;
const int kStatsChunk = 480;  // 10 ms

// Device statistics of a 48 kHz stream.
TsStatsPtr makeDeviceStats(float threshold = 0) { return makeStats(kStatsRate, 1.0f / kStatsRate, false, false, threshold); }

// Timestamps of exact 10-ms chunks, each moved by +d or -d seconds in turn:
// deviations alternate +-2d, a noise level of 2.45 * sqrt(2) * d.
int64_t alternatingTimestamp(int k, double d) {
  return int64_t(k) * 100000 + llround((k % 2 ? d : -d) * 1e7);
}

struct StatsFeed {
  HRESULT result;
  int status;
};

StatsFeed feedChunk(TsStats* s, int k, int64_t timestamp, int samples = kStatsChunk) {
  StatsFeed f{0, -1};
  f.result = TsStats_Update(s, timestamp, false, samples, k / 100.0, &f.status);
  return f;
}

// The newest 10-ms record slot.
float newestSlot(const TsStats* s) {
  return s->record[(s->recordWrite + TSSTATS_RECORD_SLOTS - 1) % TSSTATS_RECORD_SLOTS];
}

}  // namespace

TEST(TsStats, CreateAndInit) {
  TsStats* s = nullptr;
  EXPECT_EQ(TsStats_Create(nullptr, kStatsRate, 0, false, false, 0), E_POINTER);
  EXPECT_EQ(TsStats_Create(&s, 0, 0, false, false, 0), E_INVALIDARG);
  EXPECT_EQ(s, nullptr);

  struct Case {
    int rate;
    bool fixedMode, noRebase;
    float threshold;
    float expectThreshold;
    bool expectGiven, expectNoRebase;
    int expectStep;
  } cases[] = {
      {48000, false, false, 0, 0.004f, false, false, 480},
      {44100, false, true, 0.01f, 0.01f, true, true, 441},
      {16000, true, false, 0, 100.0f, true, true, 160},
  };
  for (const Case& c : cases) {
    TsStatsPtr stats = makeStats(c.rate, 1.0f / c.rate, c.fixedMode, c.noRebase, c.threshold);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->glitchThreshold, c.expectThreshold);
    EXPECT_EQ(stats->thresholdGiven, c.expectGiven);
    EXPECT_EQ(stats->noRebase, c.expectNoRebase);
    EXPECT_EQ(stats->step, c.expectStep);
    EXPECT_EQ(stats->window, 2.0f);
    EXPECT_EQ(stats->noiseConsistency, 1e10f);
    EXPECT_TRUE(stats->firstEntry);
    // The first entry only stores the base.
    const StatsFeed first = feedChunk(stats.get(), 0, 123456);
    EXPECT_EQ(first.result, 1);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(stats->baseTimestamp, 123456);
    EXPECT_EQ(stats->recordFill, 0);
  }

  TsStats* destroyed = makeStats(kStatsRate, 0, true, true, 0).release();
  TsStats_Destroy(&destroyed);
  EXPECT_EQ(destroyed, nullptr);
  TsStats_Destroy(nullptr);
}

// Clean timing converges at the first judgement (2 s of samples) and
// publishes the real seconds per sample, or the drift of a joint error.
TEST(TsStats, MeasuresRateAndDrift) {
  struct Case {
    const char* name;
    float nominalPeriod;
    bool fixedMode;
    std::function<int64_t(int)> timestamp;
    double expectEstimate;  // published
    double expectBlockRate; // of each closed block
  } cases[] = {
      {"exact nominal timing", 1.0f / kStatsRate, false, [](int k) { return int64_t(k) * 100000; }, 1.0 / kStatsRate, 1.0},
      {"device 100 ppm fast", 1.0f / kStatsRate, false,
       [](int k) { return llround(k * kStatsChunk / (kStatsRate * 1.0001) * 1e7); }, 1.0 / (kStatsRate * 1.0001), 1.0001},
      // The joint error grows by 1e-5 samples per sample, fed as samples x 10^7.
      {"joint drift", 0.0f, true, [](int k) { return llround(k * kStatsChunk * 1e-5 * 1e7); }, 1e-5, 1e-5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TsStatsPtr s = makeStats(kStatsRate, c.nominalPeriod, c.fixedMode, c.fixedMode, 0);
    ASSERT_TRUE(s);
    int publishedAt = -1;
    for (int k = 0; k <= 1300; ++k) {
      const StatsFeed f = feedChunk(s.get(), k, c.timestamp(k));
      if (f.status == TSSTATS_STATUS_BLOCKS && publishedAt < 0) {
        publishedAt = k;
        EXPECT_EQ(f.result, 0);
        EXPECT_NEAR(s->outRate / c.expectEstimate, 1.0, 1e-6);
        EXPECT_NEAR(s->outNoiseVariance, 0.0, 1e-14);
        EXPECT_EQ(s->outEntries, 200);
        EXPECT_EQ(s->outGlitches, 0);
        EXPECT_NEAR(s->outPositionTime, 2.0, 1e-4);
      }
    }
    EXPECT_EQ(publishedAt, 200);
    EXPECT_TRUE(s->converged);
    EXPECT_EQ(s->status, TSSTATS_STATUS_BLOCKS);
    // 13 s: three blocks closed, each measuring the same rate.
    ASSERT_EQ(s->blocksInUse, 4);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(s->blocks[i].rate / c.expectBlockRate, 1.0, 1e-6) << i;
    EXPECT_LT(s->driftConsistency, 1e-6 * c.expectBlockRate);
    EXPECT_LT(s->noiseConsistency, 1e-6f);
    EXPECT_NEAR(s->outRate / c.expectEstimate, 1.0, 1e-6);
  }
}

TEST(TsStats, GlitchIsAbsorbedOrResets) {
  for (const bool noRebase : {false, true}) {
    SCOPED_TRACE(noRebase ? "no rebase" : "rebase");
    TsStatsPtr s = makeStats(kStatsRate, 1.0f / kStatsRate, false, noRebase, 0);
    ASSERT_TRUE(s);
    auto timestamp = [](int k) { return int64_t(k) * 100000 + (k >= 50 ? 300000 : 0); };  // +30 ms from chunk 50
    for (int k = 0; k < 50; ++k) feedChunk(s.get(), k, timestamp(k));
    const StatsFeed jump = feedChunk(s.get(), 50, timestamp(50));
    EXPECT_TRUE(s->glitchFlag);
    EXPECT_NEAR(s->lastGlitchDeviation, 0.03, 1e-6);
    if (noRebase) {
      EXPECT_EQ(jump.result, 1);
      EXPECT_TRUE(s->firstEntry);
      EXPECT_EQ(s->totalEntries, 0);
      continue;
    }
    EXPECT_EQ(jump.result, 0);
    EXPECT_EQ(s->totalGlitches, 1);
    EXPECT_EQ(s->blocks[0].glitches, 1);
    for (int k = 51; k < 300; ++k) {
      feedChunk(s.get(), k, timestamp(k));
      EXPECT_FALSE(s->glitchFlag) << k;
      ASSERT_LT(fabs(newestSlot(s.get())), 1e-6) << k;
    }
    EXPECT_TRUE(s->converged);
    EXPECT_EQ(s->outGlitches, 1);
    EXPECT_NEAR(s->outRate * kStatsRate, 1.0, 1e-6);
    // No noise: the threshold halves towards its floor.
    EXPECT_FLOAT_EQ(s->glitchThreshold, 0.002f);
  }
}

// With noise the adaptive threshold grows at the first judgement; a glitch
// counted against the lower threshold throws the statistics away.
TEST(TsStats, GlitchWhileThresholdGrowsResets) {
  TsStatsPtr s = makeDeviceStats();
  ASSERT_TRUE(s);
  const double d = 0.0005;  // noise level 0.0017 s: 4N = 0.0069 > 0.004
  auto timestamp = [d](int k) { return alternatingTimestamp(k, d) + (k >= 50 ? 300000 : 0); };
  StatsFeed f{};
  int k = 0;
  for (; k <= 200; ++k) {
    f = feedChunk(s.get(), k, timestamp(k));
    if (s->firstEntry) break;
  }
  EXPECT_EQ(k, 200);  // the first judgement
  EXPECT_EQ(f.result, 1);
  EXPECT_EQ(f.status, 0);
  EXPECT_TRUE(s->firstEntry);
  EXPECT_EQ(s->totalEntries, 0);
  EXPECT_EQ(s->totalGlitches, 0);
  EXPECT_NEAR(s->glitchThreshold, 4 * 2.45 * sqrt(2.0) * d, 1e-5);
  EXPECT_FALSE(s->converged);
}

// Noise level 0.001 s: the window grows to 4 s at the first judgement and
// passes the growth test at the next one.
TEST(TsStats, WindowGrowsWithNoiseThenConverges) {
  TsStatsPtr s = makeDeviceStats();
  ASSERT_TRUE(s);
  const double d = 0.001 / (2.45 * sqrt(2.0));
  int convergedAt = -1;
  for (int k = 0; k <= 450 && convergedAt < 0; ++k) {
    const StatsFeed f = feedChunk(s.get(), k, alternatingTimestamp(k, d));
    if (k == 200) {
      EXPECT_EQ(f.result, 1);
      EXPECT_NEAR(s->window, 4.0f, 0.01f);
      EXPECT_FALSE(s->converged);
    }
    if (f.status == TSSTATS_STATUS_BLOCKS) convergedAt = k;
  }
  EXPECT_EQ(convergedAt, 400);
  EXPECT_NEAR(2.45 * sqrt(s->outNoiseVariance), 0.001, 1e-6);
  EXPECT_NEAR(s->outRate * kStatsRate, 1.0, 1e-5);
}

TEST(TsStats, TenMillisecondRecord) {
  TsStatsPtr s = makeDeviceStats();
  ASSERT_TRUE(s);
  struct Step {
    int samples;
    int expectFill;
    int expectLeftover;
  } steps[] = {
      {1200, 0, 0},    // first entry: nothing recorded
      {1200, 3, 240},  // 25 ms: one deviation, two markers, 240 samples left over
      {200, 3, 40},    // fits in the leftover
      {480, 4, 40},    // 440 uncovered: one slot
      {0, 4, 40},
  };
  int64_t ts = 0;
  int previous = 0;
  for (const Step& step : steps) {
    ts += int64_t(previous) * 10000000 / kStatsRate;
    TsStats_Update(s.get(), ts, false, step.samples, 0, nullptr);
    previous = step.samples;
    EXPECT_EQ(s->recordFill, step.expectFill) << step.samples;
    EXPECT_EQ(s->leftover, step.expectLeftover) << step.samples;
  }
  EXPECT_LT(fabs(s->record[0]), 1e-6);
  EXPECT_EQ(s->record[1], TSSTATS_NO_MEASUREMENT);
  EXPECT_EQ(s->record[2], TSSTATS_NO_MEASUREMENT);

  // A chunk longer than the whole record leaves only its markers.
  ts += int64_t(previous) * 10000000 / kStatsRate;
  TsStats_Update(s.get(), ts, false, 1500 * kStatsChunk, 0, nullptr);
  EXPECT_EQ(s->recordFill, TSSTATS_RECORD_SLOTS);
  EXPECT_EQ(s->leftover, 40);
  EXPECT_EQ(s->recordWrite, (4 + 1500) % TSSTATS_RECORD_SLOTS);
  for (int i = 0; i < TSSTATS_RECORD_SLOTS; ++i) ASSERT_EQ(s->record[i], TSSTATS_NO_MEASUREMENT) << i;
}

// Noise that keeps the window growing: at 9.6 s of stream the 10-ms record
// is summarised instead, once.
TEST(TsStats, SummaryAfterNinePointSixSeconds) {
  TsStatsPtr s = makeDeviceStats(0.05f);  // a given threshold does not adapt
  ASSERT_TRUE(s);
  const double d = 0.0025;  // noise level 0.0087 s: the window goes to 16 s
  int summarisedAt = -1;
  for (int k = 0; k <= 1100; ++k) {
    const StatsFeed f = feedChunk(s.get(), k, alternatingTimestamp(k, d));
    if (f.status == TSSTATS_STATUS_SUMMARY) {
      EXPECT_EQ(summarisedAt, -1) << "summarised twice";
      summarisedAt = k;
      EXPECT_EQ(f.result, 0);
      EXPECT_EQ(s->outEntries, 960);
      EXPECT_EQ(s->outGlitches, 0);
      EXPECT_NEAR(s->outRate * kStatsRate, 1.0, 1e-5);
      EXPECT_NEAR(s->outNoiseVariance, 2 * d * d, 1e-8);
      EXPECT_NEAR(s->outPositionTime, 9.6, 0.01);
    }
  }
  EXPECT_EQ(summarisedAt, 960);
  EXPECT_EQ(s->window, 16.0f);
  EXPECT_FALSE(s->converged);

  TsStats empty{};
  EXPECT_EQ(TsStats_SummarizeErrors(&empty), E_FAIL);
  EXPECT_EQ(TsStats_SummarizeErrors(nullptr), E_FAIL);
}

// Chunks without samples leave every position equal: the fit is undefined
// and nothing may be published.
TEST(TsStats, UndefinedFitKeepsAccumulating) {
  TsStatsPtr s = makeDeviceStats();
  ASSERT_TRUE(s);
  const int big = 200000;  // over 4 s of samples
  const int64_t after = int64_t(big) * 10000000 / kStatsRate;
  EXPECT_EQ(TsStats_Update(s.get(), 0, false, big, 0, nullptr), 1);
  for (int i = 0; i < 3; ++i) {
    int status = -1;
    EXPECT_EQ(TsStats_Update(s.get(), after, false, 0, 5, &status), 1) << i;
    EXPECT_EQ(status, 0);
  }
  EXPECT_FALSE(s->converged);
  EXPECT_FALSE(isnan(s->slope));
  EXPECT_EQ(TsStats_Publish(s.get()), 1);
  EXPECT_EQ(s->noiseConsistency, 1e10f);
}

TEST(TsStats, ResetKeepsRecordAndPublishedOutput) {
  TsStatsPtr s = makeDeviceStats();
  ASSERT_TRUE(s);
  for (int k = 0; k <= 250; ++k) feedChunk(s.get(), k, int64_t(k) * 100000);
  ASSERT_TRUE(s->converged);
  const double published = s->outRate;
  const int fill = s->recordFill;
  EXPECT_EQ(TsStats_Reset(s.get()), S_OK);
  EXPECT_TRUE(s->firstEntry);
  EXPECT_FALSE(s->converged);
  EXPECT_EQ(s->status, 0);
  EXPECT_EQ(s->totalEntries, 0);
  EXPECT_EQ(s->position, 0.0);
  EXPECT_EQ(s->driftConsistency, 1e10f);
  EXPECT_EQ(s->outRate, published);
  EXPECT_EQ(s->recordFill, fill);
  EXPECT_EQ(TsStats_Publish(s.get()), 1);

  // Embedded records release only their ring.
  TsStats embedded{};
  ASSERT_EQ(TsStats_Init(&embedded, kStatsRate, 1.0f / kStatsRate, false, false, 0), S_OK);
  ASSERT_NE(embedded.record, nullptr);
  TsStats_FreeRing(&embedded);
  EXPECT_EQ(embedded.record, nullptr);
}

TEST(TsStats, UpdatesAllocateNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  TsStatsPtr s = makeDeviceStats();
  ASSERT_TRUE(s);
  // Judgements, block closes, a summary and a glitch all come by in 15 s.
  const uint64_t allocations = KZPLAT::test::allocationsOnThisThreadDuring([&] {
    for (int k = 0; k <= 1500; ++k) feedChunk(s.get(), k, alternatingTimestamp(k, 0.0003) + (k > 700 ? 300000 : 0));
  });
  EXPECT_EQ(allocations, 0u);
  EXPECT_TRUE(s->converged);
}
