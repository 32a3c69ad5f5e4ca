/*
 * Measures how a stream's timestamps run against its sample counts, and publishes the rate, noise
 * and glitches found. TsStats_Update computes each deviation, logs it in the 10-ms ring, and
 * either accepts the entry into the current block's sums or treats it as a glitch. Accepted
 * entries lead to a judgement over the blocks in use, which widens the window and tunes the
 * threshold until it converges. Results then come from the blocks through TsStats_Publish; before
 * that, TsStats_SummarizeErrors can give an early one from the ring. TsStats_Init must run first,
 * since updates need the ring it allocates.
 */
#include "audio_enhancement/source/TsStats.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "audio_enhancement/source/AlignedMemory.h"

namespace {

const double kTsTicksPerSecond = 1e7;
const float kTsAdaptiveThresholdStart = 0.004f;
// Bounds in seconds for the adapted threshold; a threshold given by the caller is not held to
// them.
const float kTsThresholdMax = 0.02f;
const float kTsThresholdMin = 0.002f;
const float kTsFixedThreshold = 100.0f;
const float kTsWindowStart = 2.0f;
const float kTsWindowMax = 16.0f;
const double kTsWindowGrowth = 1.259921;  // 2^(1/3)
const float kTsUnknownConsistency = 1e10f;
const int kTsBlockSeconds = 4;
const int kTsCleanBlockEntries = 100;
const int kTsMinSummarySlots = 100;
const double kTsSummaryStreamTime = 9.6;
// 2.45 standard deviations of a timestamp's own jitter (the deviation of
// two consecutive timestamps has twice its variance).
const double kTsNoiseSpread = 2.45;

// Least-squares slope of y over x, or false when it is undefined: fewer than
// two entries, or positions that do not differ (chunks of no samples).
bool tsFitSlope(double n, double sumX, double sumY, double sumXX, double sumXY, double* slope) {
  if (n < 2) return false;
  const double spread = sumXX - sumX * sumX / n;
  // The tolerance is relative to sumXX because subtracting two large, nearly equal sums leaves
  // rounding residue. Written with a negation so that NaN is rejected too. Entries (0, 0), (160,
  // 0.01) and (320, 0.02) give a spread of 51200 and a slope of 3.2 / 51200 = 1 / 16000.
  if (!(spread > sumXX * 1e-12)) return false;
  *slope = (sumXY - sumY * sumX / n) / spread;
  return isfinite(*slope);
}

bool tsBlockSlope(const TsStatsBlock& b, double* slope) {
  return tsFitSlope(b.entries, b.sumX, b.sumY, b.sumXX, b.sumXY, slope);
}

double tsNoiseLevel(double sumE, double sumEE, double n, bool noiseInSamples, int rate, double* variance) {
  const double mean = sumE / n;
  // Rounding can push the variance of near-constant deviations slightly below zero, which sqrt
  // would turn into NaN.
  const double v = std::max(0.0, (sumEE / n - mean * mean) * 0.5);
  if (variance) *variance = v;
  const double level = kTsNoiseSpread * sqrt(v);
  // Only the level is scaled; the variance handed back stays in the units of the deviations.
  return noiseInSamples ? level / rate : level;
}

// Blocks in use, oldest first: the i-th is tsBlockAt(s, i).
TsStatsBlock& tsBlockAt(TsStats* s, int i) {
  // Adding TSSTATS_BLOCKS keeps the dividend from going negative. With block 1 current and all 5
  // in use, i = 0 gives block 2, the oldest, and i = 4 gives block 1.
  return s->blocks[(s->currentBlock - s->blocksInUse + 1 + i + TSSTATS_BLOCKS) % TSSTATS_BLOCKS];
}

bool tsBlockIsClean(const TsStatsBlock& b) { return b.glitches == 0 && b.entries > kTsCleanBlockEntries; }

int tsCountCleanBlocks(TsStats* s) {
  int clean = 0;
  for (int i = 0; i < s->blocksInUse; ++i) clean += tsBlockIsClean(tsBlockAt(s, i));
  return clean;
}

// Turns chunks of varying length into fixed slots. The first new slot takes the deviation and the
// rest are marked empty; leftover counts samples by which the last slot reaches past the chunk.
// With step 160, a 400-sample chunk fills 3 slots and leaves 80; a following 50-sample chunk fits
// in those, so its deviation is not recorded and leftover drops to 30.
void tsRecordDeviation(TsStats* s, double e, int samples) {
  if (samples <= s->leftover) {
    s->leftover -= samples;
    return;
  }
  const int64_t uncovered = int64_t(samples) - s->leftover;
  const int64_t slots = (uncovered + s->step - 1) / s->step;
  // Of a chunk longer than the whole record only its last slots stay.
  const int64_t overwritten = std::max<int64_t>(0, slots - TSSTATS_RECORD_SLOTS);
  // Skips the slots that later ones of the same chunk would overwrite anyway, which bounds the
  // loop to one pass over the ring.
  s->recordWrite = int((s->recordWrite + overwritten) % TSSTATS_RECORD_SLOTS);
  for (int64_t i = overwritten; i < slots; ++i) {
    s->record[s->recordWrite] = i == 0 ? float(e) : TSSTATS_NO_MEASUREMENT;
    s->recordWrite = (s->recordWrite + 1) % TSSTATS_RECORD_SLOTS;
  }
  s->recordFill = int(std::min<int64_t>(TSSTATS_RECORD_SLOTS, s->recordFill + slots));
  s->leftover = int(slots * s->step - uncovered);
}

// Closes the current block when it holds 4 s of samples and opens the next.
void tsCloseBlock(TsStats* s, bool noiseInSamples, bool published) {
  TsStatsBlock& b = s->blocks[s->currentBlock];
  b.noise = b.entries > 0 ? tsNoiseLevel(b.sumE, b.sumEE, b.entries, noiseInSamples, s->rate, nullptr) : 0.0;
  double slope = 0;
  if (tsBlockSlope(b, &slope) && (s->nominalPeriod == 0 || slope != 0)) {
    // The slope is seconds per sample, so this is the measured rate over the nominal one: a slope
    // of 1 / 15984 at 16000 Hz gives 0.999. A zero slope was excluded above because it would
    // divide by zero here.
    b.rate = s->nominalPeriod != 0 ? 1.0 / (slope * s->rate) : slope;
  } else {
    b.rate = NAN;  // no fit: left out of the consistencies
  }
  if (s->blocksInUse > 1 && published) {
    double noiseMin = INFINITY, noiseMax = -INFINITY, rateMin = INFINITY, rateMax = -INFINITY;
    int fitted = 0;
    for (int i = 0; i < s->blocksInUse; ++i) {
      const TsStatsBlock& u = tsBlockAt(s, i);
      if (isnan(u.rate)) continue;
      ++fitted;
      noiseMin = std::min(noiseMin, u.noise);
      noiseMax = std::max(noiseMax, u.noise);
      rateMin = std::min(rateMin, u.rate);
      rateMax = std::max(rateMax, u.rate);
    }
    // A spread needs at least two fitted blocks; otherwise the earlier consistencies stand.
    if (fitted > 1) {
      s->noiseConsistency = float(noiseMax - noiseMin);
      s->driftConsistency = float(rateMax - rateMin);
    }
  }
  const int next = (s->currentBlock + 1) % TSSTATS_BLOCKS;
  // Once the ring is full, the next block is the oldest. Its counts leave the totals before it is
  // cleared, so the totals keep matching the blocks in use.
  if (s->blocksInUse == TSSTATS_BLOCKS) {
    s->totalEntries -= s->blocks[next].entries;
    s->totalGlitches -= s->blocks[next].glitches;
  } else {
    ++s->blocksInUse;
  }
  s->blocks[next] = TsStatsBlock{};
  s->blocks[next].start = s->position;
  s->currentBlock = next;
  s->blockSamples = 0;
  // Recomputed from the oldest remaining block, as the previous oldest may just have been dropped.
  // This also discards rounding gathered by the float additions in tsAccept.
  s->positionTime = float((s->position - tsBlockAt(s, 0).start) / s->rate);
}

// The judgement once the window is filled. 1: keep accumulating; 0: judged
// (converged before or now); -1: a glitch while the threshold was growing
// reset everything.
int tsJudge(TsStats* s, bool noiseInSamples, int* status) {
  double n = 0, sumX = 0, sumY = 0, sumXX = 0, sumXY = 0, sumE = 0, sumEE = 0;
  for (int i = 0; i < s->blocksInUse; ++i) {
    const TsStatsBlock& b = tsBlockAt(s, i);
    n += b.entries;
    sumX += b.sumX;
    sumY += b.sumY;
    sumXX += b.sumXX;
    sumXY += b.sumXY;
    sumE += b.sumE;
    sumEE += b.sumEE;
  }
  s->cleanBlocks = tsCountCleanBlocks(s);
  double slope = 0;
  // Without a defined slope there is nothing to judge yet; a NaN or infinite
  // estimate must never be published.
  if (!tsFitSlope(n, sumX, sumY, sumXX, sumXY, &slope)) return 1;
  double variance = 0;
  const double noise = tsNoiseLevel(sumE, sumEE, n, noiseInSamples, s->rate, &variance);
  s->slope = slope;
  s->noiseVariance = variance;
  // After convergence the slope and variance keep following the blocks, but the threshold and
  // window are frozen.
  if (s->converged) return 0;

  if (!s->fixedMode && !s->thresholdGiven) {
    // The threshold aims at four times the noise level. With a threshold of 0.004 and noise of
    // 0.0015, o is 0.006, which beats 1.4 * 0.004 = 0.0056 and becomes the new threshold.
    const float o = float(4 * noise);
    if (o > kTsThresholdMax) s->glitchThreshold = kTsThresholdMax;
    if (o >= s->glitchThreshold && s->glitchThreshold < kTsThresholdMax) {
      s->glitchThreshold = std::min(kTsThresholdMax, std::max(1.4f * s->glitchThreshold, o));
      // Glitches judged against a threshold that was too low are not glitches.
      if (s->totalGlitches > 0) {
        // TsStats_Reset leaves glitchThreshold alone, so the restart runs with the raised value.
        TsStats_Reset(s);
        return -1;
      }
    }
    // Halves at most once per judgement and stops at the minimum, so a single quiet judgement
    // cannot collapse the threshold.
    if (s->glitchThreshold > 2 * o && s->glitchThreshold > kTsThresholdMin) {
      s->glitchThreshold = std::max(s->glitchThreshold / 2, kTsThresholdMin);
    }
  }

  // Noisier timestamps need a longer window. Noise of 0.001 s asks for 4 s: a 2 s window fails the
  // test, since 2.52 is below 4, and grows to 4 s; if the noise holds, the next judgement sees
  // 5.04 above 4 and converges. The maximum window ends the growth for very noisy streams.
  const double p = std::max(2.0, 4 * pow(1000 * noise, 2.0 / 3.0));
  if (s->window * kTsWindowGrowth > p || s->window >= kTsWindowMax) {
    s->converged = true;
    const HRESULT published = TsStats_Publish(s);
    if (published == 0) *status = TSSTATS_STATUS_BLOCKS;
    return published;
  }
  s->window = float(std::min(p, double(kTsWindowMax)));
  return 1;
}

HRESULT tsAccept(TsStats* s, int64_t relative, double e, bool noiseInSamples, int samples, double streamTime,
                 int* status) {
  TsStatsBlock& b = s->blocks[s->currentBlock];
  const int previous = s->pending;
  // A timestamp closes the chunk before it, so that chunk's samples are added now and the new
  // chunk waits in pending. This keeps x and y describing the same instant.
  s->blockSamples += previous;
  s->position += previous;
  const double x = s->position;
  const double y = relative / kTsTicksPerSecond;
  b.sumX += x;
  b.sumY += y;
  b.sumXX += x * x;
  b.sumYY += y * y;
  b.sumXY += x * y;
  b.sumE += e;
  b.sumEE += e * e;
  ++b.entries;
  ++s->totalEntries;
  s->lastRelative = relative;
  s->pending = samples;
  s->positionTime += float(previous) / s->rate;

  HRESULT result = 1;
  // Position counts from the last reset, so once the window is filled each accepted entry is
  // judged until the window grows.
  if (x >= double(s->window) * s->rate) {
    result = tsJudge(s, noiseInSamples, status);
    // The blocks were just cleared and firstEntry set; going on would close a block of a record
    // that has not restarted.
    if (result == -1) return 1;
    if (result < 0) return result;
  }
  // An early estimate for streams that have not converged in time. The status check limits it to
  // streams with no result reported since the last reset.
  if (streamTime >= kTsSummaryStreamTime && s->status == 0 && *status == 0 && !s->fixedMode && !s->noRebase) {
    const HRESULT summary = TsStats_SummarizeErrors(s);
    if (summary < 0) return summary;
    if (summary == 0) {
      *status = TSSTATS_STATUS_SUMMARY;
      result = 0;
    }
  }
  if (s->blockSamples >= int64_t(kTsBlockSeconds) * s->rate) {
    // Published before the block closes, because closing can drop the oldest block and its counts
    // from the totals. Before convergence this returns 1 and the block closes without updating the
    // consistencies.
    const HRESULT published = TsStats_Publish(s);
    if (published < 0) return published;
    tsCloseBlock(s, noiseInSamples, published == 0 || *status == TSSTATS_STATUS_BLOCKS);
    if (published == 0) {
      *status = TSSTATS_STATUS_BLOCKS;
      result = 0;
    }
  }
  return result;
}

}  // namespace

extern "C" HRESULT TsStats_Create(TsStats** out, int rate, float nominalPeriod, bool fixedMode, bool noRebase,
                                  float glitchThreshold) {
  if (!out) return E_POINTER;
  *out = nullptr;
  TsStats* s = static_cast<TsStats*>(AlignedMalloc(sizeof(TsStats), 16));
  if (!s) return E_OUTOFMEMORY;
  const HRESULT result = TsStats_Init(s, rate, nominalPeriod, fixedMode, noRebase, glitchThreshold);
  if (result != S_OK) {
    // *out is still null here, so the caller has nothing to release after a failure.
    TsStats_Destroy(&s);
    return result;
  }
  *out = s;
  return S_OK;
}

extern "C" HRESULT TsStats_Init(TsStats* stats, int rate, float nominalPeriod, bool fixedMode, bool noRebase,
                                float glitchThreshold) {
  if (!stats) return E_POINTER;
  // Zeroing comes before the rate check, so a rejected record has a null ring and TsStats_Update
  // answers E_POINTER.
  memset(stats, 0, sizeof(*stats));
  if (rate < 1) return E_INVALIDARG;
  stats->rate = rate;
  stats->nominalPeriod = nominalPeriod;
  stats->fixedMode = fixedMode;
  stats->noRebase = noRebase || fixedMode;
  if (fixedMode) {
    stats->glitchThreshold = kTsFixedThreshold;
    stats->thresholdGiven = true;
  } else if (glitchThreshold == 0) {
    stats->glitchThreshold = kTsAdaptiveThresholdStart;
  } else {
    stats->glitchThreshold = glitchThreshold;
    stats->thresholdGiven = true;
  }
  // Below 50 Hz a 10-ms slot would round to no sample.
  stats->step = std::max(1, int(lround(rate * 0.01)));
  // Taken from the rounded step, not from 0.01, so slot length and sample count agree: 11025 Hz
  // gives 110 samples and about 9.977 ms.
  stats->stepDuration = float(stats->step) / rate;
  stats->record = static_cast<float*>(AlignedMalloc(sizeof(float) * TSSTATS_RECORD_SLOTS, 16));
  if (!stats->record) return E_OUTOFMEMORY;
  return TsStats_Reset(stats);
}

extern "C" HRESULT TsStats_Update(TsStats* stats, int64_t timestamp, bool noiseInSamples, int samples,
                                  double streamTime, int* status) {
  int localStatus = 0;
  if (!status) status = &localStatus;
  *status = 0;
  if (!stats || !stats->record) return E_POINTER;
  if (samples < 0) return E_INVALIDARG;
  stats->glitchFlag = false;
  stats->lastGlitchDeviation = 0;
  // The first chunk only sets the time origin; there is no earlier timestamp to compare it with.
  if (stats->firstEntry) {
    stats->baseTimestamp = timestamp;
    stats->pending = samples;
    stats->lastRelative = 0;
    stats->blocksInUse = 1;
    memset(stats->blocks, 0, sizeof(stats->blocks));
    stats->firstEntry = false;
    return 1;
  }
  // Wrapping difference: a wild timestamp gives a wild deviation, never
  // undefined arithmetic.
  const int64_t relative = int64_t(uint64_t(timestamp) - uint64_t(stats->baseTimestamp));
  // Elapsed time since the last accepted entry minus the nominal time of the pending samples. With
  // 160 samples pending at 16000 Hz, an advance of 103000 ticks gives 0.0103 - 0.01 = 0.0003 s. A
  // nominal period of 0 leaves the whole advance as the deviation.
  const double e = double(int64_t(uint64_t(relative) - uint64_t(stats->lastRelative))) / kTsTicksPerSecond -
                   double(stats->nominalPeriod) * stats->pending;
  // Logged before the glitch decision, so the ring holds jumps as well; TsStats_SummarizeErrors
  // sorts them out by threshold.
  tsRecordDeviation(stats, e, samples);

  HRESULT result;
  if (stats->fixedMode || fabs(e) <= stats->glitchThreshold) {
    result = tsAccept(stats, relative, e, noiseInSamples, samples, streamTime, status);
  } else {
    stats->glitchFlag = true;
    stats->lastGlitchDeviation = float(e);
    if (stats->noRebase) {
      // The reset does not touch glitchFlag or the deviation, so the caller still sees the glitch.
      // The next chunk becomes the new origin.
      TsStats_Reset(stats);
      return 1;
    }
    // Absorb the jump: later deviations are measured from the new timing.
    const double shift = std::max(-9.2e18, std::min(9.2e18, e * kTsTicksPerSecond));
    // The clamp above keeps the cast within int64_t. After a jump of 0.5 s the base moves by
    // 5000000 ticks, so the following on-time chunk deviates by about zero again.
    stats->baseTimestamp = int64_t(uint64_t(stats->baseTimestamp) + uint64_t(int64_t(shift)));
    ++stats->blocks[stats->currentBlock].glitches;
    ++stats->totalGlitches;
    // lastRelative stays at the last accepted entry, so the samples since then must add up here.
    // Two 160-sample chunks leave 320 pending, matching the 0.02 s that the next difference spans.
    stats->pending = int(std::min<int64_t>(INT32_MAX, int64_t(stats->pending) + samples));
    result = 0;
  }
  if (*status != 0) stats->status = *status;
  return result;
}

extern "C" HRESULT TsStats_Reset(TsStats* stats) {
  if (!stats) return E_POINTER;
  stats->firstEntry = true;
  stats->converged = false;
  stats->window = kTsWindowStart;
  stats->status = 0;
  stats->noiseConsistency = kTsUnknownConsistency;
  stats->driftConsistency = kTsUnknownConsistency;
  stats->baseTimestamp = 0;
  stats->lastRelative = 0;
  stats->pending = 0;
  stats->position = 0;
  stats->currentBlock = 0;
  stats->blocksInUse = 0;
  // blocksInUse stays 0 until the first chunk opens a block, so loops over the blocks find nothing
  // meanwhile.
  stats->blockSamples = 0;
  memset(stats->blocks, 0, sizeof(stats->blocks));
  stats->totalEntries = 0;
  stats->totalGlitches = 0;
  stats->cleanBlocks = 0;
  stats->positionTime = 0;
  return S_OK;
}

extern "C" HRESULT TsStats_Publish(TsStats* stats) {
  if (!stats) return E_POINTER;
  if (!stats->converged) return 1;
  double a = stats->slope;
  stats->cleanBlocks = tsCountCleanBlocks(stats);
  if (!stats->fixedMode && stats->totalGlitches > 0 && stats->cleanBlocks > 0) {
    // Blocks untouched by glitches give the better estimate.
    double sum = 0;
    int count = 0;
    for (int i = 0; i < stats->blocksInUse; ++i) {
      const TsStatsBlock& b = tsBlockAt(stats, i);
      double slope = 0;
      if (tsBlockIsClean(b) && tsBlockSlope(b, &slope)) {
        sum += slope;
        ++count;
      }
    }
    if (count > 0) {
      const double mean = sum / count;
      // Two or more clean blocks replace the overall slope outright. A single one does so only if
      // it differs by more than 0.1 percent.
      if (count >= 2 || fabs(mean - a) > 0.001 * fabs(a)) a = mean;
    }
  }
  stats->outRate = a;
  stats->outNoiseVariance = stats->noiseVariance;
  stats->outEntries = stats->totalEntries;
  stats->outPositionTime = stats->positionTime;
  stats->outGlitches = stats->totalGlitches;
  return S_OK;
}

extern "C" HRESULT TsStats_SummarizeErrors(TsStats* stats) {
  if (!stats || !stats->record) return E_FAIL;
  if (stats->recordFill < kTsMinSummarySlots) return 1;
  const double threshold = stats->glitchThreshold;
  double sum = 0, sumSquares = 0, all = 0;
  int measured = 0, outliers = 0;
  // Index of the oldest filled slot: write position 150 with 150 filled gives 0, and 20 with 1000
  // filled gives 20.
  int at = (stats->recordWrite - stats->recordFill + TSSTATS_RECORD_SLOTS) % TSSTATS_RECORD_SLOTS;
  for (int i = 0; i < stats->recordFill; ++i, at = (at + 1) % TSSTATS_RECORD_SLOTS) {
    const float raw = stats->record[at];
    // The exact comparison works because the marker is stored as this same float constant. An
    // empty slot counts as zero deviation, making it an inlier but not a measurement.
    const double v = raw == TSSTATS_NO_MEASUREMENT ? 0.0 : raw;
    if (fabs(v) < threshold) {
      if (raw != TSSTATS_NO_MEASUREMENT) {
        ++measured;
        sum += v;
        sumSquares += v * v;
      }
    } else {
      ++outliers;
    }
    // Outliers are included, so the covered time reflects the jumps that the rate leaves out.
    all += v;
  }
  const int inliers = stats->recordFill - outliers;
  // Averaged over all inlier slots, empty ones too, because a chunk's deviation is spread over the
  // slots it covers. If 50 of 100 slots hold 0.0001 s, the mean is 0.00005 and a 10-ms step of 160
  // samples gives 0.01005 / 160 seconds per sample.
  const double mean = sum / (inliers > 0 ? inliers : 1);
  const double n = std::max(measured, 1);
  stats->outRate = (stats->stepDuration + mean) / stats->step;
  // The mean square distance from mean, expanded, over measured slots only. It is halved for the
  // same reason as in tsNoiseLevel.
  stats->outNoiseVariance = (sumSquares / n - 2 * mean * sum / n + mean * mean) * 0.5;
  stats->outEntries = stats->recordFill;
  stats->outGlitches = outliers;
  stats->outPositionTime = float(stats->recordFill * double(stats->stepDuration) + all);
  return S_OK;
}

extern "C" void TsStats_Destroy(TsStats** stats) {
  if (!stats || !*stats) return;
  // The ring goes first, while the record holding its pointer still exists.
  TsStats_FreeRing(*stats);
  AlignedFree(*stats);
  *stats = nullptr;
}

extern "C" void TsStats_FreeRing(TsStats* stats) {
  if (!stats) return;
  AlignedFree(stats->record);
  // Cleared so that later updates and summaries fail cleanly instead of using freed memory.
  stats->record = nullptr;
}
