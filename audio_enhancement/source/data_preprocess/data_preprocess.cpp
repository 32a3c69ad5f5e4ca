/*
 * Takes timestamped microphone and speaker buffers, converts both to float at one processing rate,
 * queues them, and hands them out as frames that carry five frames of history. Input goes through
 * ppHandleInput, which repairs timestamps, resamples block by block, fills the stream's queue and
 * feeds its clock statistics. DataPreprocess_Align works on what is queued, so it belongs before
 * the frame reads: it corrects the speaker side and updates the drift and echo counters. It uses
 * the state last given to DataPreprocess_SetCoreState, and its counters decide
 * DataPreprocess_GetResetRequest. Both streams share the delay bookkeeping, the frame counter and
 * the elapsed microphone time, which only microphone calls advance.
 */
#include "audio_enhancement/source/data_preprocess/data_preprocess.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/QueueManager.h"
#include "audio_enhancement/source/Resampler.h"
#include "audio_enhancement/source/data_preprocess/preprocess_common.h"

namespace {

// Timestamps count in units of 100 ns, so a second is 10^7 ticks and a millisecond 10^4.
const int64_t kPreprocessTicksPerSecond = 10000000;
const int64_t kPreprocessTicksPerMs = 10000;
const float kPreprocessQueueSeconds = 1.5f;
// Marks a statistic that has not been measured yet; DataPreprocess_Align treats only values below
// it as known.
const double kPreprocessUnknown = 1.0e10;
// Multiplies the standard deviation of the timestamp noise to give the noise level that is held
// and logged.
const double kPreprocessNoiseSpread = 2.45;
// A buffer closer than this to the previous one carries a broken timestamp.
const int64_t kPreprocessMinSpacing = 20000;
// Resampler output timestamps further apart than this are logged.
const int64_t kPreprocessMaxOutputStep = 1000000;
// Statistics start once the microphone ran this long.
const double kPreprocessStatsStart = 0.1;
// The input resampler's extra delay the first microphone buffer makes up for.
const int kPreprocessFirstBufferLead = 5;
// Speaker blocks are queued 10 ms earlier than their render timestamps, so
// the reference is read out 10 ms ahead of the echo it explains.
const int kPreprocessSpkBaseOffsetMs = -10;
// Queue fill to milliseconds at 48 kHz, used at every rate.
const int kPreprocessSamplesPerMs48k = 48;
// Start value of the shortest interval, large enough that a real frame count falls below it.
const int kPreprocessEdsNoInterval = 100000000;

// Timestamps come from devices and callers: sums wrap instead of being
// undefined.
int64_t ppAdd(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }

// Duration of `frames` at `rate` in 100 ns; 64-bit all the way (a 10-ms
// buffer's frames x 10^7 already passes 32 bits).
int64_t ppTicks(int64_t frames, int rate) { return frames * kPreprocessTicksPerSecond / rate; }

// The clamp to +-2e9 keeps the value inside int, because converting an out-of-range double is
// undefined.
int ppRoundHalfAway(double x) { return int(std::max(-2e9, std::min(2e9, preprocessRoundHalfAway(x)))); }

// A stream without a queue, such as the speaker of a microphone-only instance, counts as empty.
int ppQueued(const QueueManager* q) {
  int queued = 0;
  if (q) QM_GetState(q, nullptr, &queued, nullptr);
  return queued;
}

// Builds the parts in order and returns at the first failure with the earlier ones still held by
// the stream; DataPreprocess_Create then releases them through DataPreprocess_Free.
HRESULT ppCreateStream(DataPreprocessStream* s, const PCMFormat& inFormat, int channels, int sampleRate,
                       int frameSamples, int capacity, bool stats) {
  s->inFormat = inFormat;
  s->channels = channels;
  s->internalFormat = PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, uint32_t(sampleRate), uint32_t(channels));
  s->lastCheckedTs = -1;
  s->lastBackwardTs = -1;
  HRESULT result = AudioResample_Create(&s->resampler, &s->inFormat, &s->internalFormat,
                                        AUDIO_RESAMPLE_QUALITY_MEDIUM, AUDIO_RESAMPLE_FLOAT32);
  if (result != S_OK) return result;
  // The resampler's output block holds 100 ms at the processing rate, 1600 frames at 16000 Hz.
  // ppHandleInput also uses this size as the free queue space it requires before each pass.
  s->blockFrames = std::max(1, sampleRate / 10);
  s->block = static_cast<float*>(AlignedMalloc(sizeof(float) * size_t(s->blockFrames) * size_t(channels), 16));
  if (!s->block) return E_OUTOFMEMORY;
  // capacity - frameSamples is positive because DataPreprocess_Create refuses a capacity that does
  // not exceed one frame.
  result = QM_Create(&s->queue, kPreprocessQueueSeconds, channels, sampleRate, capacity - frameSamples, capacity);
  if (result != S_OK) return result;
  // Only timestamp processing asks for statistics, so s->stats stays null otherwise and its users
  // test for that. The sample period passed here starts from the nominal device rate.
  if (stats) {
    const int rate = int(inFormat.sampleRate);
    result = TsStats_Create(&s->stats, rate, 1.0f / float(rate), false, false, 0);
  }
  return result;
}

// Also runs on a stream whose creation stopped halfway, and on the unused speaker stream.
void ppFreeStream(DataPreprocessStream* s) {
  AudioResample_Destroy(&s->resampler);
  AlignedFree(s->block);
  s->block = nullptr;
  QM_Destroy(s->queue);
  s->queue = nullptr;
  TsStats_Destroy(&s->stats);
}

// The unknown consistencies keep statsValid false in DataPreprocess_Align until both devices have
// been measured. The zero rate makes ppDeviceRate fall back to the nominal one.
void ppClearDeviceStats(DataPreprocessDeviceStats* d) {
  *d = DataPreprocessDeviceStats{};
  d->noise = kPreprocessUnknown;
  d->coveredTime = 0;
  d->driftConsistency = kPreprocessUnknown;
  d->noiseConsistency = kPreprocessUnknown;
}

// Forgets counts and timestamps but leaves the resampler, the queue and the statistics object
// alone; DataPreprocess_Reset resets those separately. A timestamp of -1 means that none has been
// seen.
void ppClearStreamCounters(DataPreprocessStream* s) {
  s->lastCheckedTs = -1;
  s->lastCheckedFrames = 0;
  s->lastBackwardTs = -1;
  s->totalFrames = 0;
  s->measuredFrames = 0;
  s->framesRead = 0;
  ppClearDeviceStats(&s->device);
}

// Inserts zeros at the front of a queue, or drops samples from it.
void ppMoveFront(DataPreprocessStream* s, int count) {
  int moved = 0;
  // A positive count drops samples and a negative one inserts zeros. How many were really moved is
  // not reported to the caller.
  if (count != 0) QM_Skip(s->queue, count, &moved, nullptr, true);
}

// The initial delay: by timestamps, by queue padding, or as a pending
// compensation.
void ppApplyInitDelay(DataPreprocess* dp) {
  // Needs the queues to exist already, since the driven case writes zeros into them.
  // DataPreprocess_Reset calls it again because emptying the queues loses those zeros.
  if (dp->initDelay == 0) return;
  if (dp->timestampProcess) {
    // Moves no samples: ppHandleInput adds externMisalignMs to the timestamps of speaker blocks
    // queued from now on.
    dp->externMisalignMs = preprocessClampInt(int64_t(dp->externMisalignMs) + dp->initDelay);
    dp->cumulativeDelayMs = dp->initDelay;
  } else if (dp->driven) {
    // A delay of 30 ms at 16000 Hz becomes 480 zeros. A positive delay puts them before the
    // speaker data, a negative one before the microphone data.
    const int zeros = int(int64_t(abs(dp->initDelay)) * dp->sampleRate / 1000);
    if (dp->initDelay <= 0) {
      ppMoveFront(&dp->mic, -zeros);
    } else if (dp->useSpeaker) {
      ppMoveFront(&dp->spk, -zeros);
      dp->cumulativeDelayMs = dp->initDelay;
    }
  } else {
    // The sign flips because a positive pending count drops speaker samples: -20 ms at 16000 Hz
    // gives 320 samples to drop. ppCompensate does the work later, from DataPreprocess_Align.
    dp->pendingSamples = int(-int64_t(dp->initDelay) * dp->sampleRate / 1000);
  }
}

void ppInitQueueDelayTracker(DataPreprocess* dp) {
  dp->qsSteady = 0;
  dp->qsLast = 0;
  // -1 means that no steady delay is known yet; ppQueueDelayTracker then takes one before it
  // counts deviations.
  dp->qsHits = -1;
  dp->qsStable = 0;
  dp->qsAverageSum = 0;
  dp->qsAverageCount = 0;
  dp->qsReseed = false;
}

// Intervals are measured between two detections, so with edsSeen false the first detection only
// sets the starting point.
void ppInitEchoDetectStatistic(DataPreprocess* dp) {
  dp->edsHits = 0;
  dp->edsAverage = 0;
  dp->edsMin = kPreprocessEdsNoInterval;
  dp->edsMax = -1;
  dp->edsIntervals = 0;
  dp->edsLastFrame = 0;
  dp->edsSeen = false;
  dp->edsEvent = false;
}

// The measured rate in Hz once ppAcceptDeviceStats has stored one, else the nominal rate.
double ppDeviceRate(const DataPreprocessStream& s) {
  return s.device.rate > 0 ? s.device.rate : double(s.inFormat.sampleRate);
}

// A device's measured rate relative to its nominal one. Devices may run at
// different nominal rates (a 48 kHz microphone beside a 44.1 kHz speaker):
// only the departure from the nominal rate is clock drift.
double ppDeviceRateRatio(const DataPreprocessStream& s) {
  return s.inFormat.sampleRate > 0 ? ppDeviceRate(s) / double(s.inFormat.sampleRate) : 1.0;
}

// Speaker clock over microphone clock, minus one.
double ppRateMismatch(const DataPreprocess* dp) {
  // A speaker with nominal rate 44100 that measures 44144.1 has the ratio 1.001; beside a
  // microphone exactly on its nominal 48000 the mismatch is 0.001.
  return ppDeviceRateRatio(dp->spk) / ppDeviceRateRatio(dp->mic) - 1;
}

// Collects both devices' accepted statistics for the tracker. Until both have been accepted the
// summary stays cleared apart from its flags, so no figure comes from one device alone.
void ppBuildSummary(DataPreprocess* dp) {
  TsDeviceSummary& m = dp->summary;
  const DataPreprocessDeviceStats& mic = dp->mic.device;
  const DataPreprocessDeviceStats& spk = dp->spk.device;
  m = TsDeviceSummary{};
  m.valid = mic.accepted && spk.accepted;
  m.completed = m.valid && dp->statsValid;
  if (!m.valid) return;
  // The two noise levels add as independent errors, by the root of the sum of their squares.
  m.combinedNoise = sqrt(mic.noise * mic.noise + spk.noise * spk.noise);
  m.rateMismatch = ppRateMismatch(dp);
  // Four times the combined noise, held between 2 and 20 ms. Two devices at 1 ms each combine to
  // about 1.41 ms and give about 5.7 ms.
  m.tolerance = std::max(0.002, std::min(0.02, 4 * m.combinedNoise));
  m.micCoveredTime = mic.coveredTime;
  m.spkCoveredTime = spk.coveredTime;
  m.micGlitches = mic.glitches;
  m.spkGlitches = spk.glitches;
  // Glitches per second of covered time; with nothing covered the rate is 0 instead of a division
  // by zero.
  m.micGlitchRate = mic.coveredTime > 0 ? mic.glitches / mic.coveredTime : 0;
  m.spkGlitchRate = spk.coveredTime > 0 ? spk.glitches / spk.coveredTime : 0;
  m.glitchRate = m.micGlitchRate + m.spkGlitchRate;
  m.micDriftConsistency = mic.driftConsistency;
  m.spkDriftConsistency = spk.driftConsistency;
  // The worse device decides. Before the statistics are valid both fields keep the zero from the
  // clearing above, so readers have to look at completed first.
  if (dp->statsValid) {
    m.driftConsistency = std::max(mic.driftConsistency, spk.driftConsistency);
    m.noiseConsistency = std::max(mic.noiseConsistency, spk.noiseConsistency);
  }
}

// Takes a device's new statistics unless they look worse than those held.
void ppAcceptDeviceStats(DataPreprocessStream* s) {
  DataPreprocessDeviceStats& d = s->device;
  const TsStats* t = s->stats;
  if (!t) return;
  // ppHandleInput sets this flag when TsStats_Update reports a nonzero status. Clearing it here
  // makes each such result be judged once.
  if (d.newPosition) {
    d.newPosition = false;
    const double covered = t->outPositionTime;
    const double held = d.coveredTime > 0 ? d.glitches / d.coveredTime : 0;
    const double fresh = covered > 0 ? t->outGlitches / covered : 0;
    // Taken when nothing is held, when it covers at least 98 % of the held time, or when its
    // glitch rate is at most the larger of 0.1 per second and the held rate. With 10 s at 0.05 per
    // second held, a result of 5 s with one glitch (0.2 per second) fails all three and is
    // dropped.
    if (!d.accepted || covered >= 0.98 * d.coveredTime || std::max(0.1, held) >= fresh) {
      d.accepted = true;
      d.noise = kPreprocessNoiseSpread * sqrt(std::max(0.0, t->outNoiseVariance));
      d.coveredTime = covered;
      d.glitches = t->outGlitches;
      // outRate is seconds per sample, so its reciprocal is the rate in Hz. A value whose
      // reciprocal is not finite leaves the earlier rate in place.
      if (t->outRate > 0 && isfinite(1.0 / t->outRate)) d.rate = 1.0 / t->outRate;
    }
  }
  // The consistencies are copied on every call, even when the position statistics above were
  // refused.
  d.driftConsistency = t->driftConsistency;
  d.noiseConsistency = t->noiseConsistency;
}

// Moves one device through good, drifting and bad, using its own drift consistency and the rate
// mismatch of the pair. Nothing changes until both devices are accepted and the statistics are
// valid.
void ppUpdateHealth(DataPreprocess* dp, DataPreprocessStream* s, bool isMic) {
  DataPreprocessDeviceStats& d = s->device;
  if (!dp->mic.device.accepted || !dp->spk.device.accepted || !dp->statsValid) return;
  const double c = d.driftConsistency;
  const double r = fabs(ppRateMismatch(dp));
  switch (d.health) {
    case DATA_PREPROCESS_HEALTH_GOOD:
      // The thresholds differ by direction so that the state does not flicker: good is left above
      // 0.004 but regained only below 0.002. At 0.003 a good device stays good and a drifting one
      // stays drifting.
      if (c > 0.004) d.health = r > 0.01 ? DATA_PREPROCESS_HEALTH_BAD : DATA_PREPROCESS_HEALTH_DRIFTING;
      break;
    case DATA_PREPROCESS_HEALTH_DRIFTING:
      if (c > 0.004 && r > 0.01) {
        d.health = DATA_PREPROCESS_HEALTH_BAD;
      } else if (c < 0.002) {
        d.health = DATA_PREPROCESS_HEALTH_GOOD;
      }
      break;
    default:
      // Leaving bad for drifting also needs the mismatch under 0.005, half the value that led to
      // bad. With consistency above 0.002 and a mismatch of 0.007 the device stays bad.
      if (c > 0.002 && r < 0.005) {
        d.health = DATA_PREPROCESS_HEALTH_DRIFTING;
      } else if (c < 0.002) {
        d.health = DATA_PREPROCESS_HEALTH_GOOD;
      }
      break;
  }
  d.healthCounter = d.health == DATA_PREPROCESS_HEALTH_DRIFTING ? d.healthCounter + 1 : 0;
  // 40 seconds expressed in frames: 16000 Hz with 160 samples per frame gives 4000. The counter
  // rises once per call, so this counts calls of DataPreprocess_Align that reach the health
  // update.
  const int longDrift = dp->sampleRate * 40 / dp->frameSamples;
  // A long drift is reported as bad while d.health itself remains drifting, so recovery still
  // follows the drifting rules.
  const int reported = d.health == DATA_PREPROCESS_HEALTH_DRIFTING && d.healthCounter > longDrift
                           ? DATA_PREPROCESS_HEALTH_BAD
                           : d.health;
  // Only a change of the reported state is stored and logged; otherwise the line would repeat on
  // every frame.
  if (reported == d.reportedHealth) return;
  d.reportedHealth = reported;
  const double driftRate = ppDeviceRateRatio(*s) - 1;
  const double glitchRate = d.coveredTime > 0 ? d.glitches / d.coveredTime : 0;
  if (isMic) {
    AELOG_TEXT_AND_ROUTE(dp->logger, AELOG_STATE, 3, 1,
                         "Data_Preprocessing: Mic device health state is %d - Time: %.4f, DriftRate: %.3e, NoiseLevel: "
                         "%.3f ms, GlitchRate: %.3f/sec, TsDriftConsistency: %.3e, MicSpkMismatchRate: %.3e",
                         reported, dp->elapsedMicTime, driftRate, d.noise * 1000, glitchRate, c, r);
  } else {
    AELOG_TEXT_AND_ROUTE(dp->logger, AELOG_STATE, 3, 1,
                         "Data_Preprocessing: Speaker device health state is %d - Time: %.4f, DriftRate: %.3e, "
                         "NoiseLevel: %.3f ms, GlitchRate: %.3f/sec, TsDriftConsistency: %.3e, MicSpkMismatchRate: %.3e",
                         reported, dp->elapsedMicTime, driftRate, d.noise * 1000, glitchRate, c, r);
  }
}

// Carries out pendingSamples, where a positive count moves the speaker reference earlier and a
// negative one delays it. cumulativeDelayMs goes down by whatever was really applied.
void ppCompensate(DataPreprocess* dp) {
  const int fs = dp->sampleRate;
  int p = dp->pendingSamples;
  if (dp->timestampProcess) {
    // With timestamps the correction is made in whole milliseconds on the offset of later speaker
    // blocks, and no queued sample moves. 480 pending samples at 16000 Hz lower externMisalignMs
    // by 30.
    const int m = ppRoundHalfAway(double(p) * 1000 / fs);
    dp->externMisalignMs = preprocessClampInt(int64_t(dp->externMisalignMs) - m);
    AELOG_TEXT_AND_ROUTE(dp->logger, AELOG_STATE, 2, 1,
                         "Data_Preprocessing: Extern Align Mismatch updated - Time: %.4f s,  misalign: %d ms",
                         dp->elapsedMicTime, dp->externMisalignMs);
    dp->cumulativeDelayMs -= m;
    // The request is fully used up here; the fraction of a millisecond lost in rounding is not
    // carried over.
    dp->pendingSamples = 0;
    AELOG_TEXT_AND_ROUTE(dp->logger, AELOG_STATE, 2, 2,
                         "Alignment: delay compenation via timestamp - Frame: %d, TS misalignment: %d ms, cumulative "
                         "delay: %.2f ms",
                         dp->frameCounter, dp->externMisalignMs, dp->cumulativeDelayMs);
    return;
  }
  // In driven mode the cumulative delay may not fall below zero. With 20 ms accumulated at 16000
  // Hz, a request for 480 samples (30 ms) is cut to 320.
  if (dp->driven && dp->cumulativeDelayMs - double(p) * 1000 / fs < 0) {
    AELOG_TEXT_AND_ROUTE(dp->logger, AELOG_STATE, 2, 2,
                         "Alignment: driven by mic delay compensation abnormal - Frame: %u, request: %.2f ms, "
                         "cumulative: %.2f ms",
                         unsigned(dp->frameCounter), double(p) * 1000 / fs, dp->cumulativeDelayMs);
    p = int(std::max(-2e9, std::min(2e9, dp->cumulativeDelayMs * fs / 1000)));
  }
  int done = 0;
  if (p != 0) QM_Skip(dp->spk.queue, p, &done, nullptr, false);
  // The queue may move fewer samples than asked. The rest stays pending, and the cumulative delay
  // counts only the completed part.
  dp->pendingSamples = preprocessClampInt(int64_t(p) - done);
  dp->cumulativeDelayMs -= double(done) * 1000 / fs;
  AELOG_TEXT_AND_ROUTE(dp->logger, AELOG_STATE, 2, 2,
                       "Alignment: delay compensation - Frame: %d, request samples: %d (%.2f ms), complete samples: "
                       "%d (%.2f ms), cumulative delay: %.2f ms",
                       dp->frameCounter, p, double(p) * 1000 / fs, done, double(done) * 1000 / fs,
                       dp->cumulativeDelayMs);
}

// Watches the difference between the speaker and microphone queue fills. Frames outside the
// allowed band around the steady delay raise qsHits, which DataPreprocess_GetResetRequest compares
// with its threshold.
void ppQueueDelayTracker(DataPreprocess* dp) {
  if (!dp->qsEnabled) return;
  const int frame = dp->frameCounter;
  // Speaker fill minus microphone fill: 4800 and 2400 queued samples give 100 - 50 = 50. At 16000
  // Hz one unit really lasts 3 ms, which matters when choosing the band limits.
  const int q = ppQueued(dp->spk.queue) / kPreprocessSamplesPerMs48k - ppQueued(dp->mic.queue) / kPreprocessSamplesPerMs48k;
  // DataPreprocess_Align asks for this after an echo detection: the present difference becomes the
  // new reference and earlier deviations are forgotten.
  if (dp->qsReseed) {
    if (q != dp->qsSteady) AE_LOG_ROUTE(1, "mic spk queue delay at %d: get new steady delay %dms by echo detect", frame, q);
    dp->qsSteady = dp->qsLast = q;
    dp->qsHits = 0;
    dp->qsStable = 0;
    dp->qsReseed = false;
  } else if (dp->qsHits < 0) {
    // Just after a reset a single value could be off while the queues refill, so the reference is
    // an average over a tenth of the hit threshold: 300 frames for a threshold of 3000, and at
    // least one.
    if (dp->qsAfterReset) {
      dp->qsAverageSum += q;
      if (++dp->qsAverageCount >= std::max(1, dp->qsHitThreshold / 10)) {
        dp->qsSteady = dp->qsAverageSum / dp->qsAverageCount;
        dp->qsAfterReset = false;
        dp->qsAverageSum = dp->qsAverageCount = 0;
        dp->qsHits = 0;
        AE_LOG_ROUTE(1, "mic spk queue delay at %d: get new steady delay %dms after reset", frame, dp->qsSteady);
      }
    } else {
      dp->qsSteady = q;
      dp->qsHits = 0;
      AE_LOG_ROUTE(1, "mic spk queue delay at %d: get new steady delay %dms for the first time", frame, q);
    }
  } else {
    // The band reaches from -qsForth to +qsBack around the steady delay. With a steady delay of
    // 50, qsForth 360 and qsBack 90, differences from -310 to 140 are accepted.
    const int delta = q - dp->qsSteady;
    const bool micGrew = delta < -dp->qsForth;
    if (micGrew || delta > dp->qsBack) {
      ++dp->qsHits;
      // Logs each tenth hit up to 100 and each hundredth after that, so that a lasting shift does
      // not flood the log.
      if ((dp->qsHits < 100 && dp->qsHits % 10 == 0) || dp->qsHits % 100 == 0) {
        if (micGrew) {
          AE_LOG_ROUTE(1, "mic spk queue delay at %d: mic data increases by %dms, hit %d", frame, -delta, dp->qsHits);
        } else {
          AE_LOG_ROUTE(1, "mic spk queue delay at %d: spk data increases by %dms, hit %d", frame, delta, dp->qsHits);
        }
      }
    } else if (delta != 0) {
      if (dp->qsHits > 10) {
        AE_LOG_ROUTE(1, "mic spk queue delay at %d: reset hit count %d to 0, delay diff %d", frame, dp->qsHits, delta);
      }
      dp->qsHits = 0;
      // Counts how long a value inside the band, but off the steady delay, repeats unchanged. Past
      // the threshold it becomes the steady delay, so a small permanent shift moves the reference
      // instead of causing a reset.
      dp->qsStable = q == dp->qsLast ? dp->qsStable + 1 : 0;
      if (dp->qsStable > dp->qsHitThreshold) {
        dp->qsSteady = q;
        dp->qsStable = 0;
        AE_LOG_ROUTE(1, "mic spk queue delay at %d: new steady delay %d", frame, q);
      }
    }
  }
  dp->qsLast = q;
}

// Measures the frames between echo detections and, since the last one, counts the frames with a
// strong far end. DataPreprocess_GetResetRequest compares that count with the average interval.
void ppEchoDetectStatistic(DataPreprocess* dp) {
  if (!dp->edsEnabled) return;
  const int frame = dp->frameCounter;
  if (dp->edsEvent) {
    if (!dp->edsSeen) {
      dp->edsSeen = true;
      AE_LOG_ROUTE(1, "echo detect status at %d: detect for the first time", frame);
    } else {
      const int interval = frame - dp->edsLastFrame;
      if (interval > dp->edsMax) {
        dp->edsMax = interval;
      } else if (interval < dp->edsMin) {
        dp->edsMin = interval;
      }
      // Running mean without a stored history: an average of 100 over one interval and a new
      // interval of 200 give (100 * 1 + 200) / 2 = 150.
      dp->edsAverage = (dp->edsAverage * dp->edsIntervals + interval) / (dp->edsIntervals + 1);
      ++dp->edsIntervals;
      AE_LOG_ROUTE(1, "echo detect status at %d: interval:%d, max:%d, min:%d, avg:%.2f, hit:%d", frame, interval,
                   dp->edsMax, dp->edsMin, dp->edsAverage, dp->edsHits);
      // Cleared after the log line so that the line still shows how many far-end frames passed
      // before this detection.
      dp->edsHits = 0;
    }
    dp->edsEvent = false;
    dp->edsLastFrame = frame;
  } else if (dp->coreFarEndStrong) {
    ++dp->edsHits;
  }
}

// Measured speaker rate mode: buffer timestamps follow the measured rate
// from the first buffer on, with render gaps kept in whole 20 ms steps.
int64_t ppMeasuredSpkTimestamp(DataPreprocess* dp, int64_t ts, uint32_t frames) {
  DataPreprocessStream& s = dp->spk;
  const int inRate = int(s.inFormat.sampleRate);
  if (dp->firstSpkTs == -1) dp->firstSpkTs = ts;
  // Where this buffer should start by the nominal rate: the first timestamp, plus the gaps found
  // so far, plus the frames already counted.
  const int64_t expected = ppAdd(ppAdd(dp->firstSpkTs, dp->spkGapOffset), ppTicks(s.measuredFrames, inRate));
  const double late = double(ts) - double(expected);
  // A buffer more than 40 ms late is taken for a render gap. At 50 ms late, floor(50 / 20) = 2
  // steps add 40 ms to the offset. The cap on steps keeps the conversion to 64 bits in range.
  if (late > 40 * kPreprocessTicksPerMs) {
    const double steps = floor(late / kPreprocessTicksPerMs / 20);
    dp->spkGapOffset = ppAdd(dp->spkGapOffset, int64_t(std::min(steps, 4e11)) * 20 * kPreprocessTicksPerMs);
  }
  const double span = double(expected) - double(dp->firstSpkTs);
  // spkRate is in hundredths of a hertz, hence the factor 100. With 48000 nominal and 4800480
  // measured, a nominal span of 10 s shrinks to about 9.999 s.
  const double scaled = span * inRate * 100.0 / dp->spkRate;
  s.measuredFrames += frames;
  return ppAdd(dp->firstSpkTs, int64_t(std::max(-9e18, std::min(9e18, scaled))));
}

// Common path for both devices. The timestamp is settled first, the audio is then resampled and
// queued, and the statistics and counters are updated last, only if some input was consumed.
HRESULT ppHandleInput(DataPreprocess* dp, bool isMic, const void* data, uint32_t frames, int64_t ts,
                      uint32_t* accepted) {
  DataPreprocessStream& s = isMic ? dp->mic : dp->spk;
  const int port = isMic ? 0 : 1;
  const int inRate = int(s.inFormat.sampleRate);
  const uint32_t bytesPerFrame = PcmFormat_BytesPerFrame(&s.inFormat);
  // Computed in 64 bits because frames times the frame size can pass 32 bits; the dump length is
  // capped separately.
  const uint64_t inputBytes = uint64_t(frames) * bytesPerFrame;
  const uint32_t dumpBytes = uint32_t(std::min<uint64_t>(inputBytes, UINT32_MAX));

  AELog_DumpTsRecord(dp->logger, AELOG_DUMP_IN, port, isMic ? "MicIn.Ts" : "SpkIn.Ts", ts, dumpBytes);
  AELog_DumpWav(dp->logger, AELOG_DUMP_IN, port, isMic ? "MicIn.wav" : "SpkIn.wav", &s.inFormat, data, dumpBytes);
  if (isMic) {
    AELOG_TEXT(dp->logger, AELOG_BUFFER, 4,
               "Data_Preprocessing: Mic input - Time: %.4fs,  Timestamp: %lldhns,  TimeLen: %lldhns,  nSamples: %d",
               dp->elapsedMicTime, (long long)ts, (long long)ppTicks(frames, inRate), int(frames));
    dp->lastRawMicTs = ts;
  } else {
    AELOG_TEXT(dp->logger, AELOG_BUFFER, 4,
               "Data_Preprocessing: Spk input - Time: %.4f,  Timestamp: %lld,  TimeLen: %lld,  nSamples: %d",
               dp->elapsedMicTime, (long long)ts, (long long)ppTicks(frames, inRate), int(frames));
  }

  // With a given speaker rate the microphone's own timestamps are used only once. Later ones
  // follow from the first one and the number of frames received, which removes device jitter.
  if (dp->spkRateGiven) {
    if (isMic) {
      if (dp->firstMicTs == -1) dp->firstMicTs = ts;
      ts = ppAdd(dp->firstMicTs, ppTicks(s.measuredFrames, inRate));
      s.measuredFrames += frames;
    } else {
      ts = ppMeasuredSpkTimestamp(dp, ts, frames);
    }
  }

  // Less than 2 ms after the previous timestamp, or before it, the value is replaced. With input
  // and processing both at 48000 Hz and a previous buffer of 480 frames (10 ms), the new value
  // lies 8 ms after the previous one.
  if (dp->timestampProcess && s.lastCheckedTs != -1 && ts < ppAdd(s.lastCheckedTs, kPreprocessMinSpacing)) {
    // The previous buffer's length at the processing rate, in whole ms,
    // times 0.8.
    const int64_t revised =
        ppAdd(s.lastCheckedTs, int64_t(s.lastCheckedFrames) * 1000 / dp->sampleRate * 8000);
    if (isMic) {
      AELOG_TEXT_AND_ROUTE(dp->logger, AELOG_TIMESTAMP, 2, 2,
                           "TS_EVENT, abnormal ts received, recv %lld, privious: %lld revised %lld", (long long)ts,
                           (long long)s.lastCheckedTs, (long long)revised);
    } else {
      AELOG_TEXT_AND_ROUTE(dp->logger, AELOG_TIMESTAMP, 2, 2,
                           "TS_EVENT, abnormal spk ts received, recv %lld, privious: %lld revised %lld",
                           (long long)ts, (long long)s.lastCheckedTs, (long long)revised);
    }
    ts = revised;
  }
  // The corrected value is remembered, so a run of broken timestamps keeps advancing from the last
  // corrected one.
  s.lastCheckedTs = ts;
  s.lastCheckedFrames = int(std::min<uint32_t>(frames, INT32_MAX));
  // Kept apart because ts moves forward through the loop, while the checks and statistics
  // afterwards need the start of the buffer.
  const int64_t bufferTs = ts;

  const char* src = static_cast<const char*>(data);
  uint64_t remaining = frames;
  uint64_t consumedFrames = 0;
  int64_t producedFrames = 0;
  HRESULT status = S_OK;
  const uint32_t blockBytes = uint32_t(s.blockFrames) * uint32_t(s.channels) * sizeof(float);
  // The resampler takes at most this much per call; the output block bounds
  // the work anyway.
  const uint64_t maxChunkFrames = std::max<uint64_t>(1, (1u << 30) / std::max<uint32_t>(1, bytesPerFrame));
  // Each pass stamps, resamples and queues at most one output block, until the input is used up
  // and the resampler has no further full block to give.
  for (;;) {
    int maxQueued = 0, queued = 0;
    QM_GetState(s.queue, &maxQueued, &queued, nullptr);
    // Room for a whole block is required before the resampler runs, because samples it has
    // produced could not be put back. What was queued earlier stays, and *accepted tells the
    // caller how much that was.
    if (maxQueued - queued < s.blockFrames) {
      if (isMic) {
        AELOG_TEXT(dp->logger, AELOG_BUFFER, 1,
                   "Data_Preprocessing: DataPreprocess_HandleMicInput Incomplete - Mic queue is full, Timestamp: "
                   "%lld, %d mic input samples dropped",
                   (long long)ts, int(std::min<uint64_t>(remaining, INT32_MAX)));
      } else {
        AELOG_TEXT(dp->logger, AELOG_BUFFER, 1,
                   "Data_Preprocessing: DataPreprocess_HandleSpkInput Incomplete - Spk queue is full, Timestamp: "
                   "%lld, %d spk input samples dropped",
                   (long long)ts, int(std::min<uint64_t>(remaining, INT32_MAX)));
      }
      status = DATA_PREPROCESS_S_QUEUE_FULL;
      break;
    }
    // The input timestamp has to be set first: the output timestamp read next belongs to the block
    // that this pass will produce.
    AudioResample_SetInputTimestamp(s.resampler, ts);
    const int64_t outTs = AudioResample_GetOutputTimestamp(s.resampler);
    if (isMic) {
      if (dp->timestampProcess && dp->frameCounter != 0) {
        // The subtraction is unsigned so that extreme timestamps wrap. Frame 0 is left out because
        // there may be no earlier output timestamp to compare with.
        const int64_t step = int64_t(uint64_t(outTs) - uint64_t(dp->lastMicResamplerTs));
        if (!(step > 0 && step <= kPreprocessMaxOutputStep)) {
          AE_LOG_ROUTE(2, "DataPreprocess_HandleMicInput mic timestamp error - frame: %d, LastmicTS: %lld,  micTS: %lld",
                       dp->frameCounter, (long long)dp->lastMicResamplerTs, (long long)outTs);
        }
      }
      dp->lastMicResamplerTs = outTs;
    }
    const uint64_t chunk = std::min(remaining, maxChunkFrames);
    uint32_t consumedBytes = 0, producedBytes = 0;
    // Once the input is used up, passes with chunk 0 draw out what the resampler still holds;
    // s.block then only stands in as a non-null input pointer for zero bytes.
    const HRESULT result = AudioResample_Process(s.resampler, chunk ? static_cast<const void*>(src) : s.block, uint32_t(chunk * bytesPerFrame),
                                                 &consumedBytes, s.block, blockBytes, &producedBytes);
    if (result < 0) return result;
    const uint32_t consumed = bytesPerFrame ? consumedBytes / bytesPerFrame : 0;
    const int produced = int(producedBytes / (uint32_t(s.channels) * sizeof(float)));
    if (produced > 0) {
      // Only speaker blocks are shifted. A base offset of -10 ms and a misalignment of 30 ms stamp
      // the block 20 ms, or 200000 ticks, later.
      const int64_t queueTs =
          isMic ? outTs
                : ppAdd(outTs, (int64_t(dp->spkBaseOffsetMs) + dp->externMisalignMs) * kPreprocessTicksPerMs);
      AELog_DumpTsRecord(dp->logger, AELOG_DUMP_C1, port, isMic ? "MicIn_L2.Ts" : "SpkRef_L2.Ts", queueTs,
                         producedBytes);
      AELog_DumpWav(dp->logger, AELOG_DUMP_C1, port, isMic ? "MicIn_L2.wav" : "SpkRef_L2.wav", &s.internalFormat,
                    s.block, producedBytes);
      const HRESULT written = QM_Write(s.queue, s.block, QM_FORMAT_FLOAT, s.channels, produced, queueTs, true);
      if (written < 0) return written;
      if (isMic) {
        AELOG_TEXT(dp->logger, AELOG_BUFFER, 4,
                   "Data_Preprocessing: DataPreprocess_HandleMicInput Succeeded, Timestamp: %lld, nSamples (after "
                   "SRC) accepted: %d",
                   (long long)queueTs, produced);
      } else {
        AELOG_TEXT(dp->logger, AELOG_BUFFER, 4,
                   "Data_Preprocessing: DataPreprocess_HandleSpkInput Succeeded, Timestamp: %lld, nSamples (after "
                   "SRC) accepted: %d",
                   (long long)queueTs, produced);
      }
    }
    src += consumedBytes;
    remaining -= consumed;
    consumedFrames += consumed;
    producedFrames += produced;
    // The next pass starts where the consumed input ended, so its timestamp moves by the duration
    // of those frames at the input rate.
    ts = ppAdd(ts, ppTicks(consumed, inRate));
    // A full block may mean that more output is waiting, so the loop goes on even without input; a
    // short one means the resampler has been drained.
    if (remaining == 0 && produced < s.blockFrames) break;
    // A resampler that neither takes nor gives would loop for ever.
    if (consumed == 0 && produced == 0) break;
  }

  // Nothing was taken, so the counters, the statistics and the first-buffer handling stay as if
  // the call had not happened.
  if (consumedFrames == 0) return status;

  // This check only logs; the samples are already in the queue. A microphone timestamp equal to
  // the previous one is worded as repeated, an earlier one as going backward.
  if (dp->tracker) {
    if (s.totalFrames > 0 && bufferTs <= s.lastBackwardTs) {
      if (!isMic) {
        AELOG_TEXT_AND_ROUTE(dp->logger, AELOG_BUFFER, 1, 2,
                             "Data_Preprocessing: spk timestamp going backward - Time: %.4f,  PrevTS: %lld,  CurrTS: "
                             "%lld",
                             dp->elapsedMicTime, (long long)s.lastBackwardTs, (long long)bufferTs);
      } else if (bufferTs < s.lastBackwardTs) {
        AELOG_TEXT_AND_ROUTE(dp->logger, AELOG_BUFFER, 1, 2,
                             "Data_Preprocessing: Mic timestamp going backward - Time: %.4fs,  PrevTS: %lldhms,  "
                             "CurrTS: %lldhns",
                             dp->elapsedMicTime, (long long)s.lastBackwardTs, (long long)bufferTs);
      } else {
        AELOG_TEXT_AND_ROUTE(dp->logger, AELOG_BUFFER, 1, 2,
                             "Data_Preprocessing: Mic timestamp going repeated - Time: %.4fs,  PrevTS: %lldhms,  "
                             "CurrTS: %lldhns",
                             dp->elapsedMicTime, (long long)s.lastBackwardTs, (long long)bufferTs);
      }
    }
    s.lastBackwardTs = bufferTs;
  }

  // Microphone time drives the start for both streams, so speaker buffers are not measured either
  // until the microphone has delivered 0.1 s.
  if (dp->timestampProcess && s.stats && dp->elapsedMicTime > kPreprocessStatsStart) {
    int tsStatus = 0;
    TsStats* t = s.stats;
    TsStats_Update(t, bufferTs, false, int(std::min<uint64_t>(consumedFrames, INT32_MAX)), dp->elapsedMicTime,
                   &tsStatus);
    DataPreprocessDeviceStats& d = s.device;
    // A nonzero status marks a new result, which ppAcceptDeviceStats picks up at the next
    // DataPreprocess_Align.
    if (tsStatus != 0) {
      d.newPosition = true;
      d.position = t->outPositionTime;
    }
    const double noiseMs = kPreprocessNoiseSpread * sqrt(std::max(0.0, t->outNoiseVariance)) * 1000;
    const double rate = t->outRate != 0 ? 1.0 / t->outRate : 0;
    // The microphone and speaker lines differ only in the device word.
    const char* device = isMic ? "Mic" : "Spk";
    if (tsStatus != 0) {
      AELOG_TEXT(dp->logger, AELOG_TIMESTAMP, 3,
                 "Data_Preprocessing: New %s TsStats Update - time: %.3f, Status: %d, TsPosition: %.3f, "
                 "TsEntryCount: %4d, GlitchCount: %d, GlitchThreshold: %.2fms, NoiseLevel: %.4fms, SamplingRate: "
                 "%.4f, NoiseConsistency: %.4ems, DriftConsistency: %.4e",
                 device, dp->elapsedMicTime, tsStatus, d.position, t->outEntries, t->outGlitches,
                 t->glitchThreshold * 1000.0, noiseMs, rate, t->noiseConsistency, t->driftConsistency);
    } else if (d.position > 0) {
      AELOG_TEXT(dp->logger, AELOG_TIMESTAMP, 4,
                 "Data_Preprocessing: Frame %s TsStats Update - time: %.3f, Status: %d, TsPosition: %.3f, "
                 "TsEntryCount: %4d, GlitchCount: %d, GlitchThreshold: %.2fms, NoiseLevel: %.4fms, SamplingRate: "
                 "%.4f",
                 device, dp->elapsedMicTime, tsStatus, d.position, t->outEntries, t->outGlitches,
                 t->glitchThreshold * 1000.0, noiseMs, rate);
    }
  }

  // A resampler may return less than the nominal length for its first input. For 480 frames from
  // 48000 to 16000 Hz, 160 are expected; if 150 came out, k = 150 - 160 - 5 = -15 and 15 zeros go
  // in front, leaving 165.
  if (isMic && dp->firstBuffer) {
    if (inRate != dp->sampleRate) {
      const int64_t expected = int64_t(frames) * dp->sampleRate / inRate;
      const int64_t k = producedFrames - expected - kPreprocessFirstBufferLead;
      ppMoveFront(&s, preprocessClampInt(k));
    }
    dp->firstBuffer = false;
  }

  s.totalFrames += int64_t(consumedFrames);
  // Updated last, so the log lines and statistics of this call still use the time before this
  // buffer.
  if (isMic) dp->elapsedMicTime = double(s.totalFrames) / inRate;
  *accepted = uint32_t(consumedFrames);
  return status;
}

// Copies 6N samples per channel, 5N of history and then N new ones, but consumes only the new N.
// The next call therefore sees them again as history.
HRESULT ppReadFrame(DataPreprocess* dp, bool isMic, float* const* buffers, int channels, int frameSamples,
                    int historySamples, int64_t* timestamp) {
  if (!dp || !buffers) return E_POINTER;
  DataPreprocessStream& s = isMic ? dp->mic : dp->spk;
  const int n = dp->frameSamples;
  // The history length is fixed at five frames, and each output buffer has to hold 6N floats;
  // other layouts are refused before the queue is touched.
  if (!s.queue || channels != s.channels || frameSamples != n || historySamples != 5 * n) return E_INVALIDARG;
  float* window[DATA_PREPROCESS_MAX_CHANNELS];
  int64_t frameTs = 0;
  const HRESULT result = QM_ReadBegin(s.queue, window, n, -5 * n, channels, &frameTs);
  if (result != S_OK) return result;
  for (int c = 0; c < channels; ++c) memcpy(buffers[c], window[c], sizeof(float) * size_t(6 * n));
  // The copy above has to come first, because the window pointers belong to the read that ends
  // here.
  QM_ReadEnd(s.queue, n);
  s.framesRead += n;
  if (timestamp) *timestamp = frameTs;
  const int port = isMic ? 0 : 1;
  const PCMFormat mono = PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, uint32_t(dp->sampleRate), 1);
  const uint32_t bytes = uint32_t(sizeof(float) * size_t(n));
  AELog_DumpTsRecord(dp->logger, AELOG_DUMP_C2, port, isMic ? "MicIn_L3.Ts" : "SpkRef_L3.Ts", frameTs, bytes);
  // Only the newest N samples of the first channel are dumped; dumping the history too would
  // repeat each sample.
  AELog_DumpWav(dp->logger, AELOG_DUMP_C2, port, isMic ? "MicIn_L3.wav" : "SpkRef_L3.wav", &mono,
                buffers[0] + 5 * n, bytes);
  // Microphone reads define the frame number used by the alignment, the trackers and the logs;
  // speaker reads leave it alone.
  if (isMic) ++dp->frameCounter;
  return S_OK;
}

}  // namespace

// Checks the settings, builds both streams and then derives the thresholds. *out is set only on
// success, and a failure frees everything built so far.
extern "C" HRESULT DataPreprocess_Create(DataPreprocess** out, const DataPreprocessSettings* settings) {
  if (!out || !settings) return E_POINTER;
  *out = nullptr;
  const DataPreprocessSettings& c = *settings;
  // Samples per frame, computed in 64 bits: 16000 Hz and 10 ms give 160. A frame shorter than one
  // sample is refused below.
  const int64_t n = int64_t(c.sampleRate) * c.frameLen / 1000;
  if (c.sampleRate < 1000 || c.frameLen < 1 || n < 1 || c.capacity <= n || c.capacity > c.sampleRate ||
      c.micChannels < 1 || c.micChannels > DATA_PREPROCESS_MAX_CHANNELS ||
      (c.useSpeaker && (c.spkChannels < 1 || c.spkChannels > DATA_PREPROCESS_MAX_CHANNELS)) ||
      !ValidatePCMFormat(&c.micFormat) || (c.useSpeaker && !ValidatePCMFormat(&c.spkFormat)) ||
      (c.spkRateGiven && c.spkSampleRate <= 0)) {
    return E_INVALIDARG;
  }
  // Relies on AlignedMalloc returning zeroed memory: the logger, the tracker and the stream
  // pointers are read before anything here has set them, for example when a failed creation is
  // freed.
  DataPreprocess* dp = static_cast<DataPreprocess*>(AlignedMalloc(sizeof(DataPreprocess), 16));
  if (!dp) return E_OUTOFMEMORY;
  dp->frameLen = c.frameLen;
  dp->frameSamples = int(n);
  dp->capacity = c.capacity;
  dp->sampleRate = c.sampleRate;
  dp->useSpeaker = c.useSpeaker;
  dp->timestampProcess = c.timestampProcess;
  dp->streamAlign = c.streamAlign;
  dp->driven = c.driven;
  dp->firstBuffer = true;
  dp->initDelay = c.initDelay;
  dp->firstMicTs = dp->firstSpkTs = -1;
  dp->mic.lastCheckedTs = dp->spk.lastCheckedTs = -1;
  HRESULT result = ppCreateStream(&dp->mic, c.micFormat, c.micChannels, c.sampleRate, int(n), c.capacity,
                                  c.timestampProcess);
  if (result == S_OK && c.useSpeaker) {
    result = ppCreateStream(&dp->spk, c.spkFormat, c.spkChannels, c.sampleRate, int(n), c.capacity,
                            c.timestampProcess);
  }
  // The tracker compares two clocks, so it exists only with timestamp processing and a speaker;
  // users of dp->tracker test for null.
  if (result == S_OK && c.timestampProcess && c.useSpeaker) result = TS_Create(&dp->tracker, c.sampleRate, int(n));
  if (result != S_OK) {
    DataPreprocess_Free(&dp);
    return result;
  }
  dp->spkBaseOffsetMs = c.useSpeaker ? kPreprocessSpkBaseOffsetMs : 0;
  ppClearStreamCounters(&dp->mic);
  ppClearStreamCounters(&dp->spk);

  // Comes after both queues exist, since a driven instance puts its initial zeros into them.
  ppApplyInitDelay(dp);
  AELOG_TEXT_AND_ROUTE(dp->logger, AELOG_STATE, 3, 1, "Data_Preprocessing: Initial delay is set %d ms", dp->initDelay);

  dp->spkRateGiven = c.spkRateGiven;
  // Kept in hundredths of a hertz, so the nominal rate is multiplied by 100 when no measured one
  // is given.
  dp->spkRate = c.spkRateGiven ? c.spkSampleRate : int(c.useSpeaker ? c.spkFormat.sampleRate * 100 : 0);

  dp->qsEnabled = c.resetAEbyQS;
  // A percentage applied to both band limits; zero or less selects 90, and more than 100 is cut to
  // 100.
  dp->qsWeight = c.weightQS <= 0 ? 90 : std::min(100, c.weightQS);
  // A forthDelay of 200 at weight 90 gives 180. Without a configured value the limit is 4 * 90 =
  // 360, and the backward one below is 90.
  dp->qsForth = c.forthDelay > 0 ? c.forthDelay * dp->qsWeight / 100 : 4 * dp->qsWeight;
  dp->qsBack = c.backDelay > 0 ? dp->qsWeight * c.backDelay / 100 : dp->qsWeight;
  // By default 30 seconds of frames: 30000 / 10 = 3000 for 10 ms frames.
  dp->qsHitThreshold = c.hitCountThresQS > 0 ? c.hitCountThresQS : 30000 / c.frameLen;
  ppInitQueueDelayTracker(dp);
  AE_LOG_ROUTE(1, "mic spk queue status initialization, enable:%d, weight:%d, forth:%d, back:%d, threshold:%d",
               dp->qsEnabled, dp->qsWeight, dp->qsForth, dp->qsBack, dp->qsHitThreshold);
  dp->edsEnabled = c.resetAEbyEDS;
  dp->edsTimes = c.hitCountTimesEDS > 0 ? c.hitCountTimesEDS : 5;
  ppInitEchoDetectStatistic(dp);
  AE_LOG_ROUTE(1, "echo detect analysis initialization, enable:%d, times:%d", dp->edsEnabled, dp->edsTimes);
  *out = dp;
  return S_OK;
}

// Takes the address of the caller's pointer and clears it, so a second call does nothing. The
// logger is not freed here.
extern "C" void DataPreprocess_Free(DataPreprocess** stage) {
  if (!stage || !*stage) return;
  DataPreprocess* dp = *stage;
  TS_Destroy(&dp->tracker);
  ppFreeStream(&dp->mic);
  ppFreeStream(&dp->spk);
  AlignedFree(dp);
  *stage = nullptr;
}

extern "C" void DataPreprocess_SetLogger(DataPreprocess* stage, AELog* logger) {
  if (!stage) return;
  stage->logger = logger;
  // The tracker keeps its own copy of the pointer, so both have to change together.
  if (stage->tracker) stage->tracker->logger = logger;
}

extern "C" HRESULT DataPreprocess_HandleMicInput(DataPreprocess* stage, const void* data, uint32_t frames,
                                                 int64_t timestamp, uint32_t* accepted) {
  if (!stage || !data || !accepted) return E_POINTER;
  *accepted = 0;
  if (frames == 0) return S_OK;
  return ppHandleInput(stage, true, data, frames, timestamp, accepted);
}

extern "C" HRESULT DataPreprocess_HandleSpkInput(DataPreprocess* stage, const void* data, uint32_t frames,
                                                 int64_t timestamp, uint32_t* accepted) {
  if (!stage) return E_POINTER;
  // Without a speaker path any buffer, even a missing one, is turned away.
  if (!stage->useSpeaker) {
    if (accepted) *accepted = 0;
    return DATA_PREPROCESS_S_NO_SPEAKER;
  }
  if (!data || !accepted) return E_POINTER;
  *accepted = 0;
  if (frames == 0) return S_OK;
  return ppHandleInput(stage, false, data, frames, timestamp, accepted);
}

extern "C" void DataPreprocess_QueuesReady(const DataPreprocess* stage, bool* micReady, bool* spkReady) {
  if (!stage) return;
  if (micReady) *micReady = ppQueued(stage->mic.queue) >= stage->frameSamples;
  // Without a speaker queue the speaker counts as ready, so a microphone-only instance does not
  // wait for it. A null stage leaves both results untouched.
  if (spkReady) *spkReady = !stage->spk.queue || ppQueued(stage->spk.queue) >= stage->frameSamples;
}

// Only stores the values; the next DataPreprocess_Align acts on them, so the core's findings take
// effect one call later.
extern "C" void DataPreprocess_SetCoreState(DataPreprocess* stage, bool farEndStrong, bool echoDetected,
                                            int echoDelayMs) {
  if (!stage) return;
  stage->coreFarEndStrong = farEndStrong;
  stage->coreEchoDetected = echoDetected;
  stage->coreEchoDelayMs = echoDelayMs;
}

// Corrects the speaker stream against the microphone. It needs a full frame in both queues and
// consumes none, so a caller that gets the not-ready status can add input and call again.
extern "C" HRESULT DataPreprocess_Align(DataPreprocess* dp) {
  if (!dp) return E_POINTER;
  // Fails when there is nothing to align: no speaker queue, or neither timestamps, stream
  // alignment nor a pending correction.
  if ((!dp->timestampProcess && dp->streamAlign == 0 && dp->pendingSamples == 0) || !dp->spk.queue) return E_FAIL;
  bool micReady = false, spkReady = false;
  DataPreprocess_QueuesReady(dp, &micReady, &spkReady);
  if (!micReady || !spkReady) return DATA_PREPROCESS_S_NOT_READY;

  if (dp->timestampProcess) {
    ppAcceptDeviceStats(&dp->mic);
    ppAcceptDeviceStats(&dp->spk);
    const DataPreprocessDeviceStats& m = dp->mic.device;
    const DataPreprocessDeviceStats& s = dp->spk.device;
    // All four consistencies have to be measured; one unknown value keeps the summary incomplete
    // and the health states frozen.
    dp->statsValid = m.driftConsistency < kPreprocessUnknown && m.noiseConsistency < kPreprocessUnknown &&
                     s.driftConsistency < kPreprocessUnknown && s.noiseConsistency < kPreprocessUnknown;
    if (dp->tracker) {
      // The order matters: the statistics accepted above feed the summary, the tracker reads the
      // summary, and the health update and report then describe the same frame.
      ppBuildSummary(dp);
      TsProcessInput in{};
      in.frame = dp->frameCounter;
      in.micTime = QM_GetTimestamp(dp->mic.queue);
      in.spkTime = QM_GetTimestamp(dp->spk.queue);
      in.streamTime = dp->elapsedMicTime;
      in.spkQueue = dp->spk.queue;
      in.summary = &dp->summary;
      int recovery = 0, adjustment = 0;
      const HRESULT result = TS_process(dp->tracker, &in, &recovery, &adjustment);
      if (result < 0) return result;
      ppUpdateHealth(dp, &dp->mic, true);
      ppUpdateHealth(dp, &dp->spk, false);
      dp->report.convergence = dp->tracker->convergence;
      dp->report.glitchFlag = dp->tracker->glitchFlag;
      dp->report.adjustment = adjustment;
      dp->report.recoveryFrames = recovery;
      dp->report.micHealth = dp->mic.device.reportedHealth;
      dp->report.spkHealth = dp->spk.device.reportedHealth;
    }
  }

  // Set anew on each call that gets this far, so the flag refers to this call alone.
  dp->report.echoHandled = false;
  // Both counters learn of the detection here, before the block below may clear the flag.
  if (dp->coreEchoDetected) {
    AE_LOG_ROUTE(2, "mic spk queue delay at %d: reset status by echo detect, previous steady delay %dms",
                 dp->frameCounter, dp->qsSteady);
    if (dp->qsEnabled) dp->qsReseed = true;
    if (dp->edsEnabled) dp->edsEvent = true;
  }

  // With timestamps, delay corrections wait until the tracker has locked, so that they do not work
  // against its own adjustments.
  const bool locked = !dp->timestampProcess || (dp->tracker && dp->tracker->locked);
  if ((dp->streamAlign != 0 || dp->pendingSamples > 0) && locked) {
    // An unfinished correction goes first. A detection that arrives meanwhile keeps its flag and
    // is handled by a later call, if the core has not replaced it by then.
    if (dp->pendingSamples != 0) {
      ppCompensate(dp);
    } else if (dp->coreEchoDetected) {
      const int d = dp->coreEchoDelayMs;
      // A delay from 10 to 70 ms is left alone; others are moved to 40 ms. At 16000 Hz a delay of
      // 100 ms gives 16 * (40 - 100) = -960 samples, delaying the reference by 60 ms, and 5 ms
      // gives +560, which drops 35 ms.
      if (d < 10 || d > 70) {
        const int64_t pending = int64_t(dp->sampleRate) * (40 - int64_t(d)) / 1000;
        dp->pendingSamples = preprocessClampInt(pending);
      }
      dp->coreEchoDetected = false;
      dp->report.echoHandled = true;
      if (dp->pendingSamples != 0) ppCompensate(dp);
      // Mode 2 aligns on a single detection and then turns itself off; other nonzero modes stay
      // active.
      if (dp->streamAlign == 2) dp->streamAlign = 0;
    }
  }

  // Runs after the compensation, so the tracker sees the queue fills as the corrections have left
  // them.
  ppQueueDelayTracker(dp);
  ppEchoDetectStatistic(dp);
  return S_OK;
}

extern "C" HRESULT DataPreprocess_ReadMicFrame(DataPreprocess* stage, float* const* channelBuffers, int channels,
                                               int frameSamples, int historySamples, int64_t* timestamp) {
  return ppReadFrame(stage, true, channelBuffers, channels, frameSamples, historySamples, timestamp);
}

extern "C" HRESULT DataPreprocess_ReadSpkFrame(DataPreprocess* stage, float* const* channelBuffers, int channels,
                                               int frameSamples, int historySamples, int64_t* timestamp) {
  return ppReadFrame(stage, false, channelBuffers, channels, frameSamples, historySamples, timestamp);
}

// Returns both streams to the start of a recording. The formats, thresholds and configured delay
// survive, so no new creation is needed.
extern "C" void DataPreprocess_Reset(DataPreprocess* dp) {
  if (!dp) return;
  AE_LOG_ROUTE(1, "Data_Preprocessing: reset");
  dp->frameCounter = 0;
  dp->elapsedMicTime = 0;
  dp->externMisalignMs = 0;
  dp->firstMicTs = dp->firstSpkTs = -1;
  dp->spkGapOffset = 0;
  dp->statsValid = false;
  dp->summary = TsDeviceSummary{};
  dp->report = DataPreprocessReport{};
  dp->firstBuffer = true;
  DataPreprocessStream* streams[] = {&dp->mic, &dp->spk};
  for (DataPreprocessStream* s : streams) {
    ppClearStreamCounters(s);
    if (s->resampler) AudioResample_Reset(s->resampler);
    if (s->queue) QM_Reset(s->queue);
    if (s->stats) TsStats_Reset(s->stats);
  }
  // The tracker's frame numbers, adjustments and statistics belong to the
  // queues just emptied: it starts over, keeping the devices' clock setting.
  if (dp->tracker) {
    const bool sameClock = dp->tracker->sameClock;
    TS_Destroy(&dp->tracker);
    // If the new tracker cannot be created the pointer is not used further here, and
    // DataPreprocess_Align skips its tracker steps when it is null.
    if (TS_Create(&dp->tracker, dp->sampleRate, dp->frameSamples) == S_OK) {
      dp->tracker->logger = dp->logger;
      TS_SetSameClock(dp->tracker, sameClock);
    }
  }
  dp->initDelayApplied = false;
  ppInitQueueDelayTracker(dp);
  // Makes ppQueueDelayTracker average its new steady delay instead of taking the first value it
  // sees.
  dp->qsAfterReset = true;
  AE_LOG_ROUTE(1, "mic spk queue delay triggers reset, initdelay %d, ts %d, driven %d", dp->initDelay,
               dp->timestampProcess, dp->driven);
  // The queues have been emptied above, so the initial delay has to be put in again.
  // initDelayApplied makes sure it goes in once even when both reset sources are enabled.
  if (dp->qsEnabled && !dp->initDelayApplied) {
    ppApplyInitDelay(dp);
    dp->initDelayApplied = true;
  }
  ppInitEchoDetectStatistic(dp);
  AE_LOG_ROUTE(1, "echo detect statistic triggers reset, initdelay %d, ts %d, driven %d", dp->initDelay,
               dp->timestampProcess, dp->driven);
  if (dp->edsEnabled && !dp->initDelayApplied) {
    ppApplyInitDelay(dp);
    dp->initDelayApplied = true;
  }
  dp->initDelayApplied = false;
}

extern "C" void DataPreprocess_SetSameClock(DataPreprocess* stage, bool sameClock) {
  // The setting lives in the tracker alone, so without one there is nothing to store.
  if (!stage || !stage->tracker) return;
  TS_SetSameClock(stage->tracker, sameClock);
}

// Only tells whether a reset is due; the caller has to perform it with DataPreprocess_Reset, which
// clears the counters tested here.
extern "C" bool DataPreprocess_GetResetRequest(DataPreprocess* dp) {
  if (!dp) return false;
  if (dp->qsEnabled && dp->qsHits > dp->qsHitThreshold) {
    AE_LOG_ROUTE(2, "mic spk queue delay triggers reset");
    return true;
  }
  // Too many far-end frames have passed without a detection. With an average interval of 100 and
  // edsTimes 5 the limit is floor(5 * 101) = 505, so the 506th hit asks for a reset. A positive
  // average needs at least two detections.
  if (dp->edsEnabled && dp->edsSeen && dp->edsAverage > 0 &&
      floor(dp->edsTimes * (dp->edsAverage + 1)) < dp->edsHits) {
    AE_LOG_ROUTE(2, "echo detect statistic triggers reset");
    return true;
  }
  return false;
}

// Fills are in samples at the processing rate; a null stage reads as two empty queues.
extern "C" void DataPreprocess_GetQueueFill(const DataPreprocess* stage, int* micSamples, int* spkSamples) {
  if (micSamples) *micSamples = stage ? ppQueued(stage->mic.queue) : 0;
  if (spkSamples) *spkSamples = stage ? ppQueued(stage->spk.queue) : 0;
}
