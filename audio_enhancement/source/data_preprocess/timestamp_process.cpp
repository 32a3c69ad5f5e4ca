/*
 * Keeps the speaker queue in step with the microphone by turning the timestamp difference of each
 * frame into a move of that queue. TS_process computes the error in samples, looks for jumps while
 * locked, updates the fixed offset, checks for drift, then either moves the queue by the whole
 * error (unlocked) or by small smoothed steps (locked). The steps talk through TsProcess: clearing
 * locked or setting glitchFlag in one step decides what the later ones do in the same frame, so
 * their order matters. totalAdjust sums the moves, so the statistics can see the clocks' drift
 * underneath the corrections. The moving average at the end supplies the small-glitch test.
 */
#include "audio_enhancement/source/data_preprocess/timestamp_process.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/QueueManager.h"
#include "audio_enhancement/source/data_preprocess/preprocess_common.h"

namespace {

const double kTrackerTicksPerSecond = 1e7;
// Consistency figures at or above this mean that none has been measured yet; the accepted figures
// start here.
const double kTrackerUnknownConsistency = 1e10;
// Seconds, as are all glitch thresholds; at 16 kHz this is a jump of 64 samples between two
// frames.
const double kTrackerStartGlitchThreshold = 0.004;
const double kTrackerStartSmallGlitchThreshold = 0.0004;
// 2.45 standard deviations of the timestamp jitter.
const double kTrackerNoiseSpread = 2.45;
// Below this many samples the smoothing lag is not worth an offset.
const double kTrackerMinFixedOffset = 3;
const int kTrackerSameClockErrorThreshold = 2;

// Doubles from timestamps and statistics may be anything; integers are made
// from them only after clamping in floating point.
int trackerToInt(double x, double lo, double hi) {
  // The negated comparison is also true for NaN, which becomes 0 instead of reaching the int
  // conversion, where it would be undefined. The upper bound is applied last, so it wins if lo
  // exceeds hi.
  if (!(x >= lo)) x = isnan(x) ? 0 : lo;
  if (x > hi) x = hi;
  return int(x);
}

// The argument order decides what NaN becomes: std::min returns its first argument when the
// comparison fails, so NaN yields hi.
double trackerClamp(double x, double lo, double hi) { return std::max(lo, std::min(hi, x)); }

// Sample counters add queue moves; garbage timestamps can ask for moves
// frame after frame, so the sums saturate instead of overflowing.
void trackerAccumulate(int* counter, int moved) {
  *counter = preprocessClampInt(int64_t(*counter) + moved);
}

// Integer division drops the fraction: 16000 Hz with 256-sample frames gives 62, and a tenth of a
// second is then 6 frames.
int trackerFramesPerSecond(const TsProcess* ts) { return ts->sampleRate / ts->frameSamples; }

// The offset is dropped when the consistency test fails.
void trackerDropOffset(TsProcess* ts) {
  // Unlocking makes TS_process realign by the whole raw error in this same frame, and the flag
  // makes it log the event and tells the drift check to start a new fit.
  ts->fixedOffsetState = TS_OFFSET_NONE;
  ts->fixedOffset = 0;
  ts->locked = false;
  ts->glitchFlag = TS_GLITCH_OFFSET_CHANGE;
  AELOG_TEXT_AND_ROUTE(ts->logger, AELOG_TIMESTAMP, 2, 1,
                       "TS_Event FixedOffset updated - Consistency test failed. Reset to zero. Frame: %d", ts->frame);
}

void trackerClearRegression(TsProcess* ts) {
  ts->regressionCount = 0;
  ts->sumY = ts->sumX = ts->sumXY = ts->sumYY = ts->sumXX = 0;
}

// Steps c and d: the joint statistics of the corrected error and the
// fixed-offset step on newly accepted figures.
void trackerJointStep(TsProcess* ts, const TsDeviceSummary& summary, double streamTime) {
  const int fs = ts->sampleRate;
  TsStats* joint = ts->jointStats;
  int status = 0;
  // The error in samples is scaled as if it were seconds, so the statistics come back in samples:
  // the variance is in samples squared, and noise needs the division by fs to become seconds. The
  // clamp stays just inside the int64_t range.
  const double ticks = trackerClamp(ts->correctedError * kTrackerTicksPerSecond, -9.2e18, 9.2e18);
  TsStats_Update(joint, int64_t(ticks), true, ts->frameSamples, streamTime, &status);
  if (status != 0) {
    AELOG_TEXT(ts->logger, AELOG_TIMESTAMP, 3,
               "TS_process: New joint TsStats Normal Update - frame: %d, Status: %d, TsPosition: %.3f(sec), "
               "TsEntryCount: %d, GlitchCount: %d, NoiseLevel: %.3e(ms), DriftRate: %.3e, NoiseConsistency: "
               "%.4fms, DriftConsistency: %.4e",
               ts->frame, status, joint->outPositionTime, joint->outEntries, joint->outGlitches,
               kTrackerNoiseSpread * sqrt(std::max(0.0, joint->outNoiseVariance)) * 1000.0 / fs, joint->outRate,
               joint->noiseConsistency, joint->driftConsistency);
  }
  // New figures replace the accepted ones only if they cover nearly as much time, so a short run
  // after a reset cannot displace a longer one. With 5 s accepted, 4.9 s is needed; with 20 s
  // accepted, the cap of 8 s lowers the demand to 7.84 s.
  if (status == TSSTATS_STATUS_BLOCKS &&
      joint->outPositionTime >= 0.98 * std::min(ts->acceptedCoveredTime, 8.0)) {
    ts->accepted = true;
    ts->acceptedEntries = joint->outEntries;
    ts->acceptedCoveredTime = joint->outPositionTime;
    ts->acceptedNoise = kTrackerNoiseSpread * sqrt(std::max(0.0, joint->outNoiseVariance)) / fs;
    ts->acceptedDrift = joint->outRate;
    ts->acceptedNoiseConsistency = joint->noiseConsistency;
    ts->acceptedDriftConsistency = joint->driftConsistency;
    TS_CheckQuality(ts, ts->acceptedNoise);
    TsMA_Start(ts->movingAverage, joint->outNoiseVariance);
    if (!ts->sameClock) {
      // Half the noise, held between 0.1 and 0.5 ms, is the bar that the drift consistency must
      // stay below before the drift is believed. Noise of 0.6 ms gives a bar of 0.3 ms.
      const double b = trackerClamp(0.5 * ts->acceptedNoise, 1e-4, 5e-4);
      if (ts->acceptedDriftConsistency < kTrackerUnknownConsistency) {
        if (b > ts->acceptedDriftConsistency) {
          // The state is confirmed only when the update reports success. A tentative offset that
          // fails the consistency test is dropped below, while a confirmed one is kept.
          if (TS_UpdateFixedOffset(ts, ts->acceptedDrift, ts->acceptedNoise)) {
            ts->fixedOffsetState = TS_OFFSET_CONFIRMED;
          }
        } else if (ts->fixedOffsetState == TS_OFFSET_TENTATIVE && ts->fixedOffset != 0) {
          trackerDropOffset(ts);
        }
      } else if (!summary.completed && ts->fixedOffsetState == TS_OFFSET_NONE && ts->quality <= 1 &&
                 TS_UpdateFixedOffset(ts, ts->acceptedDrift, ts->acceptedNoise)) {
        // With no consistency figure yet, low noise alone earns only a tentative offset, and only
        // until the device summary is completed. Later figures either confirm it or drop it.
        ts->fixedOffsetState = TS_OFFSET_TENTATIVE;
      }
    }
  }
}

// Step 3: glitch detection, joint statistics and the fixed-offset steps.
void trackerLockedStep(TsProcess* ts, const TsDeviceSummary& summary, double streamTime) {
  const int fs = ts->sampleRate;
  // Both errors are in samples and the threshold is in seconds, hence the factor fs. The
  // comparison is with the previous frame, so slow drift passes and only a jump counts.
  if (fabs(ts->rawError - ts->lastError) > fs * ts->glitchThreshold) {
    ts->glitchFlag = TS_GLITCH_LARGE;
  } else if (ts->smallGlitchEnabled && TsMA_IsReady(ts->movingAverage) &&
             fabs(TsMA_GetChange(ts->movingAverage)) > fs * ts->smallGlitchThreshold) {
    ts->glitchFlag = TS_GLITCH_SMALL;
  }
  if (ts->glitchFlag == TS_GLITCH_LARGE || ts->glitchFlag == TS_GLITCH_SMALL) {
    ++ts->glitchCount;
    // Unlocking hands the jump to the realignment later in this frame. The joint statistics
    // restart because values from before and after a jump do not lie on one line.
    ts->locked = false;
    // The last complete figures survive the reset.
    if (ts->glitchFlag == TS_GLITCH_LARGE) TsStats_Publish(ts->jointStats);
    TsStats_Reset(ts->jointStats);
    const double delta = ts->rawError - ts->lastError;
    AELOG_TEXT_AND_ROUTE(ts->logger, AELOG_TIMESTAMP, 2, 1,
                         "TS_Event Glitch happened. Frame: %d, eGlitchFlag: %d, dRawError %.3f (%.3f ms)", ts->frame,
                         ts->glitchFlag, delta, delta * 1000.0 / fs);
    if (ts->glitchFlag == TS_GLITCH_SMALL) {
      // Without emptying the average, its old means would differ from the new ones and report the
      // same shift again.
      TsMA_Reset(ts->movingAverage);
      ts->filteredOffset = ts->offsetCandidate;
    }
    return;
  }
  // The first tenth of a second is kept out of the joint statistics, since TS_process forces a
  // realignment at the end of it.
  if (ts->frame > trackerFramesPerSecond(ts) / 10) trackerJointStep(ts, summary, streamTime);

  // Second route to a confirmed offset, from the two devices' own statistics. The lock is tested
  // again because the joint step may just have changed or dropped the offset, which unlocks.
  if (ts->locked && !ts->sameClock && ts->fixedOffsetState != TS_OFFSET_CONFIRMED && summary.completed) {
    const double u = trackerClamp(0.5 * summary.combinedNoise, 1e-4, 5e-4);
    if (u > summary.micDriftConsistency && u > summary.spkDriftConsistency) {
      if (summary.micGlitchRate <= 1 && summary.spkGlitchRate <= 1 &&
          TS_UpdateFixedOffset(ts, summary.rateMismatch, summary.combinedNoise)) {
        ts->fixedOffsetState = TS_OFFSET_CONFIRMED;
      }
    } else if (ts->fixedOffsetState == TS_OFFSET_TENTATIVE && ts->fixedOffset != 0) {
      trackerDropOffset(ts);
    }
  }
}

// Step 6: a straight line through the corrected error of the first two locked
// seconds; an uncorrected change beyond the fit's spread re-aligns.
void trackerDriftCheck(TsProcess* ts) {
  if (!ts->locked) {
    // While unlocked, each frame moves the reference along, so the fit starts from the last error
    // before the lock.
    ts->regressionReference = ts->correctedError;
    trackerClearRegression(ts);
    // A finished fit stays finished through a forced realignment, including the one this check
    // asks for itself; other causes of unlocking start a new fit.
    if (ts->glitchFlag != TS_GLITCH_REALIGN) ts->regressionDone = false;
    return;
  }
  if (ts->regressionDone) return;
  // Remembers the moves made before the fit, so that those made during it can be subtracted from
  // the fitted change.
  if (ts->regressionCount == 0) ts->regressionAdjustStart = ts->totalAdjust;
  const double x = ts->regressionCount;
  const double y = ts->correctedError - ts->regressionReference;
  ts->sumX += x;
  ts->sumY += y;
  ts->sumXX += x * x;
  ts->sumYY += y * y;
  ts->sumXY += x * y;
  ++ts->regressionCount;
  if (ts->regressionCount < ts->regressionLength) return;
  const double n = ts->regressionCount;
  const double spread = n * ts->sumXX - ts->sumX * ts->sumX;
  const double slope = spread != 0 ? (n * ts->sumXY - ts->sumX * ts->sumY) / spread : 0;
  const double intercept = (ts->sumY - slope * ts->sumX) / n;
  // Value of the line at the last frame, less what tracking already moved meanwhile. If the line
  // rises by 12 samples and the queue moved by 5, 7 remain to be corrected.
  const double w = slope * (n - 1) + intercept + ts->regressionAdjustStart - ts->totalAdjust;
  // Mean squared distance of the points from the line, expanded into the running sums so that no
  // samples have to be stored.
  const double residual = (ts->sumYY - 2 * slope * ts->sumXY + slope * slope * ts->sumXX - 2 * intercept * ts->sumY +
                           2 * slope * intercept * ts->sumX) /
                              n +
                          intercept * intercept;
  // Rounding can leave a perfect fit slightly negative.
  const double limit = std::max(2.0, kTrackerNoiseSpread * sqrt(std::max(0.0, residual) / n));
  if (fabs(w) > limit) {
    // The realignment moves the queue by rawError, so the fitted remainder takes the place of this
    // frame's noisy single reading.
    ts->rawError = w;
    ts->locked = false;
    ts->glitchFlag = TS_GLITCH_REALIGN;
  }
  ts->regressionDone = true;
}

// Step 8 while unlocked: one queue move by the whole error.
void trackerRealign(TsProcess* ts, QueueManager* spkQueue, int* recoveryFrames) {
  const int fs = ts->sampleRate;
  AELOG_TEXT_AND_ROUTE(ts->logger, AELOG_TIMESTAMP, 2, 1,
                       "TS_Event Mic-Speak out of sync. Frame: %d, dRawError %.3f (%.3fms)", ts->frame, ts->rawError,
                       ts->rawError * 1000.0 / fs);
  const double wanted = preprocessRoundHalfAway(ts->rawError);
  // An error under half a sample needs no move, so the tracker locks at once and the glitch flag
  // is withdrawn.
  if (wanted == 0) {
    ts->glitchFlag = TS_GLITCH_NONE;
    ts->locked = true;
    return;
  }
  // Garbage timestamps can ask for any amount: no more than the queue can
  // move is attempted, and the tracker stays unlocked until all of it moved.
  int maxQueued = 0, queued = 0;
  QM_GetState(spkQueue, &maxQueued, &queued, nullptr);
  // A positive move is limited by what is queued, a negative one by the free room. With a capacity
  // of 1000 and 300 queued, d stays between -700 and 300.
  const int d = trackerToInt(wanted, -double(maxQueued - queued), queued);
  int moved = 0;
  int64_t spkTime = ts->spkTime;
  QM_Skip(spkQueue, d, &moved, &spkTime, true);
  ts->spkTime = spkTime;
  AELOG_TEXT_AND_ROUTE(ts->logger, AELOG_TIMESTAMP, 2, 1,
                       "TS_Event Speaker queue adjustment for glitch. Frame: %d, Attempted: %d (%.2f ms), Finished: "
                       "%d (%.2f ms)",
                       ts->frame, d, d * 1000.0 / fs, moved, moved * 1000.0 / fs);
  trackerAccumulate(&ts->totalAdjust, moved);
  // Both start from the error left after the move. Keeping the old value in lastError would make
  // the corrected jump look like a new glitch in the next frame.
  ts->lastError = ts->filteredError = ts->rawError - moved;
  // A move in frame 0 enters totalAdjust but is not counted as a glitch correction.
  if ((ts->glitchFlag == TS_GLITCH_SMALL || ts->glitchFlag == TS_GLITCH_LARGE) && ts->frame > 0) {
    trackerAccumulate(&ts->glitchCorrectionSamples, moved);
    ++ts->glitchCorrections;
  }
  if (double(moved) == wanted) ts->locked = true;
  // Whole frames covered by a backward move, plus one: d of -400 with 160-sample frames gives 2 +
  // 1 = 3.
  if (ts->glitchFlag == TS_GLITCH_LARGE && wanted < 0) *recoveryFrames = -d / ts->frameSamples + 1;
}

// Step 8 while locked: small moves once the smoothed error reaches the
// threshold.
void trackerTrack(TsProcess* ts, QueueManager* spkQueue, int* adjustment) {
  ts->lastError = ts->rawError;
  const double target = ts->fixedOffset + ts->rawError;
  // The fixed offset is added to the target to cancel the lag of this slow filter behind a
  // steadily drifting error.
  ts->filteredError = (1 - ts->alpha) * ts->filteredError + target * ts->alpha;
  ts->filteredOffset = (1 - ts->beta) * ts->filteredOffset + target * ts->beta;
  const int d = trackerToInt(ts->filteredError, -2e9, 2e9);
  // With a threshold of 3 and a filtered error of 4.6, d is 4, the move is 4 - 2 = 2 samples and
  // 2.6 stay in the filter. At exactly the threshold one sample moves.
  if (abs(d) >= ts->errorThreshold) {
    // A residue of errorThreshold - 1 samples stays.
    const int attempted = d > 0 ? d - (ts->errorThreshold - 1) : d + (ts->errorThreshold - 1);
    int maxQueued = 0, queued = 0;
    QM_GetState(spkQueue, &maxQueued, &queued, nullptr);
    // Both limits are strict, so a move can neither empty the queue nor fill it up. When it does
    // not fit, filteredError is left alone and the next frame tries again.
    if (attempted < queued && -int64_t(attempted) < int64_t(maxQueued) - queued) {
      int moved = 0;
      int64_t spkTime = ts->spkTime;
      QM_Skip(spkQueue, attempted, &moved, &spkTime, false);
      ts->spkTime = spkTime;
      AELOG_TEXT(ts->logger, AELOG_TIMESTAMP, 3, "TS_Event Speaker queue adjustment. Frame: %d, Attempted: %d, Finished: %d",
                 ts->frame, attempted, moved);
      if (moved != 0) {
        *adjustment = moved;
        trackerAccumulate(&ts->totalAdjust, moved);
        trackerAccumulate(&ts->trackingAdjustSamples, moved);
        ++ts->trackingAdjustments;
        // Takes the completed move out of the filter, which would otherwise keep asking for it
        // while it slowly follows the raw error.
        ts->filteredError -= moved;
      }
    } else {
      AELOG_TEXT_AND_ROUTE(ts->logger, AELOG_TIMESTAMP, 2, 2,
                           "TS_Event Speaker queue adjustment failed. Frame: %d, Attempted: %d, Finished: %d",
                           ts->frame, attempted, 0);
    }
  }
  // The average is fed only under a confirmed offset, so small-glitch detection cannot become
  // ready before one exists.
  if (ts->fixedOffsetState == TS_OFFSET_CONFIRMED) TsMA_Update(ts->movingAverage, ts->rawError);
}

}  // namespace

// Builds a tracker that the caller releases with TS_Destroy; on failure *out stays null. Only
// fields with a nonzero start are written, so the counters, sums and flags count on AlignedMalloc
// returning zeroed memory.
extern "C" HRESULT TS_Create(TsProcess** out, int sampleRate, int frameSamples) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (sampleRate < 1 || frameSamples < 1) return E_INVALIDARG;
  TsProcess* ts = static_cast<TsProcess*>(AlignedMalloc(sizeof(TsProcess), 16));
  if (!ts) return E_OUTOFMEMORY;
  ts->sampleRate = sampleRate;
  ts->frameSamples = frameSamples;
  const double framesPerSecond = double(sampleRate) / frameSamples;
  HRESULT result = TsMA_Create(&ts->movingAverage, std::max(1, int(lround(framesPerSecond))));
  if (result == S_OK) result = TsStats_Create(&ts->jointStats, sampleRate, 0, true, true, 0);
  if (result != S_OK) {
    TS_Destroy(&ts);
    return result;
  }
  ts->lastFrame = -1;
  // Tracking from the first frame: a wild first error is a glitch and is
  // corrected at once.
  ts->locked = true;
  // The smoothing factors scale with the frame duration to keep the time constants equal. At 100
  // frames per second alpha is 0.00125 and beta 0.00625.
  ts->alpha = 62.5 / framesPerSecond * 0.002;
  ts->beta = 62.5 / framesPerSecond * 0.01;
  ts->glitchThreshold = kTrackerStartGlitchThreshold;
  ts->smallGlitchThreshold = kTrackerStartSmallGlitchThreshold;
  ts->errorThreshold = 1;
  ts->minErrorThreshold = 1;
  // 0.625 ms in samples, rounded up: 10 at 16 kHz, 30 at 48 kHz.
  ts->maxErrorThreshold = int(ceil(sampleRate * 0.625 / 1000));
  ts->acceptedNoise = ts->acceptedNoiseConsistency = ts->acceptedDriftConsistency = kTrackerUnknownConsistency;
  // Two seconds of frames: 200 for 160-sample frames at 16 kHz.
  ts->regressionLength = std::max(1, 2 * sampleRate / frameSamples);
  *out = ts;
  return S_OK;
}

extern "C" void TS_Destroy(TsProcess** tracker) {
  if (!tracker || !*tracker) return;
  TsStats_Destroy(&(*tracker)->jointStats);
  TsMA_Destroy(&(*tracker)->movingAverage);
  AlignedFree(*tracker);
  *tracker = nullptr;
}

// One-way switch: false is ignored. A shared clock has no drift to compensate, so
// TS_UpdateFixedOffset then refuses to act, and the higher minimum threshold makes tracking less
// eager.
extern "C" void TS_SetSameClock(TsProcess* tracker, bool sameClock) {
  if (!tracker || !sameClock) return;
  tracker->sameClock = true;
  tracker->minErrorThreshold = kTrackerSameClockErrorThreshold;
  tracker->errorThreshold = std::max(tracker->errorThreshold, kTrackerSameClockErrorThreshold);
}

// Runs once per frame and needs all pointers, including the queue and the summary. recoveryFrames
// is set after a large backward jump, adjustment only by a tracking move; both are 0 otherwise.
extern "C" HRESULT TS_process(TsProcess* ts, const TsProcessInput* in, int* recoveryFrames, int* adjustment) {
  if (!ts || !in || !recoveryFrames || !adjustment || !in->spkQueue || !in->summary) return E_POINTER;
  const TsDeviceSummary& summary = *in->summary;
  const int fs = ts->sampleRate;
  ts->glitchFlag = TS_GLITCH_NONE;
  *recoveryFrames = 0;
  *adjustment = 0;
  ts->frame = in->frame;
  ts->micTime = in->micTime;
  ts->spkTime = in->spkTime;
  // Converting before subtracting avoids int64_t overflow when the timestamps are far apart.
  const double errorSec = (double(in->micTime) - double(in->spkTime)) / kTrackerTicksPerSecond;
  if (fabs(errorSec) > 1) {
    AELOG_TEXT_AND_ROUTE(ts->logger, AELOG_TIMESTAMP, 2, 1,
                         "TS_Event Threshold update. Frame: %d, ts diff is over 1s, dTsOffset: %d s, micTs: %lld ms, "
                         "spkTs: %lld ms",
                         ts->frame, trackerToInt(errorSec, -2e9, 2e9), (long long)(in->micTime / 10000000),
                         (long long)(in->spkTime / 10000000));
  }
  ts->rawError = fs * errorSec;
  // Adding back all earlier moves gives the error as it would be without corrections, which is
  // what the drift estimates need.
  ts->correctedError = ts->totalAdjust + ts->rawError;
  AELOG_TEXT(ts->logger, AELOG_TIMESTAMP, 4, "TS_Inputs Frame: %d,  MicInTs: %lld,  SpkInTs: %lld, TsError: %.2f (ms)",
             ts->frame, (long long)in->micTime, (long long)in->spkTime, errorSec * 1000);

  // Runs once, at the first valid summary, and replaces the start thresholds with ones fitted to
  // the devices.
  if (summary.valid && !ts->thresholdsSet) {
    const double threshold = summary.tolerance;
    // A wider tolerance means that jumps now tolerated may have cut the earlier statistics short,
    // so they and the drift fit start again.
    if (threshold > ts->glitchThreshold) {
      TsStats_Reset(ts->jointStats);
      ts->regressionDone = false;
    }
    ts->glitchThreshold = threshold;
    // An eighth of the combined noise in samples: 1 ms at 16 kHz gives 2.
    ts->errorThreshold = trackerToInt(preprocessRoundHalfAway(trackerClamp(summary.combinedNoise * 0.125 * fs, -1e9, 1e9)),
                                      ts->minErrorThreshold, ts->maxErrorThreshold);
    // Changes the result only when the minimum exceeds the maximum, as a shared clock can cause at
    // very low rates; the minimum then wins.
    ts->errorThreshold = std::max(ts->minErrorThreshold, std::min(ts->maxErrorThreshold, ts->errorThreshold));
    AELOG_TEXT_AND_ROUTE(ts->logger, AELOG_TIMESTAMP, 2, 1,
                         "TS_Event Threshold update. Frame: %d, Glitch threshold: %.3f ms, Error threshold: %d ms",
                         ts->frame, ts->glitchThreshold * 1000, ts->errorThreshold);
    if (ts->quality == 0) TS_CheckQuality(ts, summary.combinedNoise);
    ts->thresholdsSet = true;
  }

  if (ts->locked) trackerLockedStep(ts, summary, in->streamTime);

  // Decided once and never revised here. A tentative offset or a shared clock already counts as
  // good; a completed device summary without either counts as bad.
  if (ts->convergence == TS_CONVERGENCE_UNDECIDED) {
    if (ts->fixedOffsetState != TS_OFFSET_NONE || ts->sameClock) {
      ts->convergence = TS_CONVERGENCE_GOOD;
      AELOG_TEXT_AND_ROUTE(ts->logger, AELOG_TIMESTAMP, 2, 1,
                           "TS_Event Timestamp process converged to a good status at frame %d", ts->frame);
    } else if (summary.completed) {
      ts->convergence = TS_CONVERGENCE_BAD;
      AELOG_TEXT_AND_ROUTE(ts->logger, AELOG_TIMESTAMP, 2, 1,
                           "TS_Event Timestamp process converged to a bad status at frame %d", ts->frame);
    }
  }

  // One forced realignment after a tenth of a second removes what is left of the starting error
  // before the joint statistics begin.
  if (ts->frame == trackerFramesPerSecond(ts) / 10) {
    ts->locked = false;
    ts->glitchFlag = TS_GLITCH_REALIGN;
  }

  trackerDriftCheck(ts);

  if (ts->glitchFlag == TS_GLITCH_REALIGN || ts->glitchFlag == TS_GLITCH_OFFSET_CHANGE) {
    AELOG_TEXT_AND_ROUTE(ts->logger, AELOG_TIMESTAMP, 2, 1, "TS_Event Glitch happened. Frame: %d, eGlitchFlag: %d, dRawError %.3f",
                         ts->frame, ts->glitchFlag, ts->rawError);
  }

  if (!ts->locked) {
    // Every step above that cleared the lock ends here in the same frame. While locked, a repeated
    // frame number is skipped so that it does not enter the filters twice.
    trackerRealign(ts, in->spkQueue, recoveryFrames);
  } else if (ts->frame > ts->lastFrame) {
    trackerTrack(ts, in->spkQueue, adjustment);
  }

  const TsStats* joint = ts->jointStats;
  AELOG_TEXT(ts->logger, AELOG_TIMESTAMP, 4,
             "TS_Process Frame: %d, RawError: %.6f, FltError: %.6f, FltOffset: %.6f, TtlAdjust: %d, MAError: %.6f, "
             "MAAccumERror: %.6f, FixedOffset: %.6f, DriftRate: %1.3e, TsNoise: %.6f",
             ts->frame, ts->rawError, ts->filteredError, ts->filteredOffset, ts->totalAdjust,
             TsMA_GetMean(ts->movingAverage), TsMA_GetChange(ts->movingAverage), ts->fixedOffset, joint->outRate,
             kTrackerNoiseSpread * sqrt(std::max(0.0, joint->outNoiseVariance)));
  ts->lastFrame = ts->frame;
  return S_OK;
}

extern "C" void TS_CheckQuality(TsProcess* ts, double noise) {
  if (!ts) return;
  const double x = noise < 0 ? ts->acceptedNoise : noise;
  ts->quality = x <= 2e-4 ? 1 : x <= 0.001 ? 2 : x <= 0.002 ? 3 : x <= 0.004 ? 4 : 5;
  AELOG_TEXT_AND_ROUTE(ts->logger, AELOG_TIMESTAMP, 2, 1, "TS_Event Check TS quality. Qualty flag = %d", ts->quality);
  if (!ts->smallGlitchEnabled && ts->quality <= 3) {
    ts->smallGlitchEnabled = true;
    ts->smallGlitchThreshold = ts->quality == 3 ? 8e-4 : 4e-4;
    AELOG_TEXT_AND_ROUTE(ts->logger, AELOG_TIMESTAMP, 2, 1,
                         "TS_Event small glitch detection is enabled. Small glitch threshold: %.3fms",
                         ts->smallGlitchThreshold * 1000);
  } else if (ts->smallGlitchEnabled && ts->quality > 3) {
    ts->smallGlitchEnabled = false;
    AELOG_TEXT_AND_ROUTE(ts->logger, AELOG_TIMESTAMP, 2, 1,
                         "TS_Event small glitch detection is disabled due to high timestamp noise level.");
  }
}

// Derives the offset from the drift, in samples per sample, and returns true when the caller may
// raise the offset's state. A large enough change also unlocks, so the queue is realigned in this
// frame.
extern "C" bool TS_UpdateFixedOffset(TsProcess* ts, double drift, double noise) {
  if (!ts || ts->sameClock) return false;
  const int fs = ts->sampleRate;
  // The steady lag of the filtered error behind a drifting raw error.
  const double d = (1 - ts->alpha) / ts->alpha * drift * ts->frameSamples;
  // At 100 frames of 160 samples per second the lag is 799 frames of drift. A drift of 5e-5 gives
  // 6.4 samples and is used; 1e-5 gives 1.3 and counts as 0.
  const double e = fabs(d) >= kTrackerMinFixedOffset ? d : 0;
  bool changed = false;
  bool set = false;
  if (ts->glitchFlag == TS_GLITCH_NONE) {
    if (ts->fixedOffsetState == TS_OFFSET_CONFIRMED || !ts->locked) {
      // A confirmed offset is hard to move: at 16 kHz with 1 ms noise the change must exceed 32
      // samples, against 4 for an unconfirmed one below.
      const double limit = std::max(0.002 * fs, 0.25 * fs * noise);
      if (fabs(e - ts->fixedOffset) > limit) set = true;
    } else {
      const double limit = std::max(std::max(1.0, 6.25e-5 * fs), 0.25 * fs * noise);
      if (fabs(e - ts->fixedOffset) > limit) {
        set = true;
      } else {
        // The present offset already agrees with the new estimate. Returning true without touching
        // it lets the caller confirm it, even when it is 0.
        changed = true;
        AELOG_TEXT(ts->logger, AELOG_TIMESTAMP, 2, "TS_Event FixedOffset updated. Frame: %d,  FixedOffset: %.10f (%.3f ms)",
                   ts->frame, ts->fixedOffset, ts->fixedOffset * 1000.0 / fs);
        AE_LOG_ROUTE(1, "TS_Event FixedOffset updated. Frame: %d,  FixedOffset: %.5f (%.3f ms)", ts->frame,
                     ts->fixedOffset, ts->fixedOffset * 1000.0 / fs);
      }
    }
    if (set) {
      ts->locked = false;
      ts->glitchFlag = TS_GLITCH_OFFSET_CHANGE;
    }
  } else if (ts->glitchFlag == TS_GLITCH_SMALL || ts->glitchFlag == TS_GLITCH_LARGE) {
    // In a frame already marked as a glitch the offset may change, but the flag is left as it is.
    set = ts->locked && fabs(e - ts->fixedOffset) > 1;
  }
  if (set) {
    ts->fixedOffset = ts->filteredOffset = e;
    changed = true;
    AELOG_TEXT(ts->logger, AELOG_TIMESTAMP, 2, "TS_Event FixedOffset updated. Frame: %d,  FixedOffset: %.10f (%.3f ms)",
               ts->frame, ts->fixedOffset, ts->fixedOffset * 1000.0 / fs);
    AE_LOG_ROUTE(1, "TS_Event FixedOffset updated. Frame: %d,  FixedOffset: %.5f (%.3f ms)", ts->frame,
                 ts->fixedOffset, ts->fixedOffset * 1000.0 / fs);
  }
  if (ts->glitchFlag == TS_GLITCH_OFFSET_CHANGE) {
    // Keeps the lag before the minimum was applied; a later small glitch restarts filteredOffset
    // from it.
    ts->offsetCandidate = d;
    ts->locked = false;
  }
  return changed;
}

extern "C" HRESULT TsMA_Create(TsMovingAverage** out, int framesPerSecond) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (framesPerSecond < 1) return E_INVALIDARG;
  TsMovingAverage* ma = static_cast<TsMovingAverage*>(AlignedMalloc(sizeof(TsMovingAverage), 16));
  if (!ma) return E_OUTOFMEMORY;
  ma->rate = framesPerSecond;
  ma->window = 2 * framesPerSecond;
  ma->minWindow = framesPerSecond;
  // Both rings are allocated for the longest window, so TsMA_Start can change the window without
  // allocating.
  ma->maxWindow = 10 * framesPerSecond;
  ma->values = static_cast<double*>(AlignedMalloc(sizeof(double) * size_t(ma->maxWindow), 16));
  ma->means = static_cast<double*>(AlignedMalloc(sizeof(double) * size_t(ma->maxWindow), 16));
  if (!ma->values || !ma->means) {
    TsMA_Destroy(&ma);
    return E_OUTOFMEMORY;
  }
  *out = ma;
  return S_OK;
}

extern "C" void TsMA_Destroy(TsMovingAverage** average) {
  if (!average || !*average) return;
  AlignedFree((*average)->values);
  AlignedFree((*average)->means);
  AlignedFree(*average);
  *average = nullptr;
}

// Keeps a running mean over the window and compares it with the mean one full window earlier. With
// a window of 200 the first mean appears at update 200, and the first change at update 400,
// comparing two adjacent blocks of 200 values.
extern "C" void TsMA_Update(TsMovingAverage* ma, double x) {
  if (!ma) return;
  if (ma->count < ma->window) {
    ma->sum += x;
    ma->values[ma->index] = x;
    ma->index = (ma->index + 1) % ma->window;
    if (++ma->count < ma->window) return;
  } else {
    // Swapping the oldest value for the new one in the sum keeps the cost per frame constant
    // whatever the window.
    ma->sum += x - ma->values[ma->index];
    ma->values[ma->index] = x;
    ma->index = (ma->index + 1) % ma->window;
  }
  ma->mean = ma->sum / ma->window;
  // The slot about to be overwritten holds the mean of one window earlier.
  if (ma->meanCount >= ma->window) ma->change = fabs(ma->mean - ma->means[ma->meanIndex]);
  ma->means[ma->meanIndex] = ma->mean;
  ma->meanIndex = (ma->meanIndex + 1) % ma->window;
  if (ma->meanCount < ma->window) ++ma->meanCount;
}

extern "C" void TsMA_Reset(TsMovingAverage* ma) {
  if (!ma) return;
  ma->index = ma->count = ma->meanIndex = ma->meanCount = 0;
  ma->sum = ma->mean = ma->change = 0;
}

// Sizes the window from the noise variance, once only; started survives TsMA_Reset. At 100 frames
// per second a variance of 30 gives 600 frames, within limits of 100 and 1000.
extern "C" void TsMA_Start(TsMovingAverage* ma, double variance) {
  if (!ma || ma->started) return;
  ma->started = true;
  // The rings wrap at window, so contents stored under the old size must go before it changes.
  TsMA_Reset(ma);
  ma->window = trackerToInt(trackerClamp(20 * variance, ma->minWindow, ma->maxWindow), ma->minWindow, ma->maxWindow);
}

extern "C" bool TsMA_IsReady(const TsMovingAverage* ma) { return ma && ma->meanCount >= ma->window; }

// Returns 0 until a full window has been collected, so callers need no check of their own.
extern "C" double TsMA_GetMean(const TsMovingAverage* ma) { return ma && ma->count >= ma->window ? ma->mean : 0; }

extern "C" double TsMA_GetChange(const TsMovingAverage* ma) { return TsMA_IsReady(ma) ? ma->change : 0; }
