/*
 * Runs the per-frame signal chain of one stream: analysis into frequency bins, echo, array and
 * noise stages, synthesis back to samples. AudioEnhancementImpl_Create checks the settings and has
 * coreBuild make just the stages they ask for; AudioEnhancementImpl_Process then runs them in a
 * fixed order, and AudioEnhancementImpl_Free releases even a half-built instance. Stages hand data
 * on through the core's shared arrays: procSpec is changed in place, inSpec keeps the input, and
 * slot 0 carries the main channel towards the output. Several decisions reach into the next frame,
 * such as bestChannel, agcActive and the frame marks of the analog gain control.
 */
#include "audio_enhancement/source/audio_enhancement_impl.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "audio_enhancement/source/AELog.h"
#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/Beamformer.h"
#include "audio_enhancement/source/DigitalAgc.h"
#include "audio_enhancement/source/Drc.h"
#include "audio_enhancement/source/EchoCanceller.h"
#include "audio_enhancement/source/EchoDelayEstimator.h"
#include "audio_enhancement/source/EchoSuppressor.h"
#include "audio_enhancement/source/FilterBank.h"
#include "audio_enhancement/source/HowlingDetector.h"
#include "audio_enhancement/source/LevelWindow.h"
#include "audio_enhancement/source/MicSelector.h"
#include "audio_enhancement/source/NoiseControl.h"
#include "audio_enhancement/source/NoiseEstimator.h"
#include "audio_enhancement/source/NoiseSuppressor.h"
#include "audio_enhancement/source/SourceLocalizer.h"
#include "audio_enhancement/source/Wpe.h"

namespace {

constexpr float kCoreTwoPi = 6.2831853f;

float* coreFloats(size_t count) { return static_cast<float*>(AlignedMalloc(count * sizeof(float), 16)); }

// Sum of |X|^2 over [from, to) of interleaved complex bins.
float coreBinPower(const float* spectrum, int32_t from, int32_t to) {
  // The upper bound is exclusive, and an empty or reversed range gives 0, which callers rely on
  // when a frequency limit falls below lowBin.
  float sum = 0.0f;
  for (int32_t k = from; k < to; ++k)
    sum += spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
  return sum;
}

// Band energy brought to the scale of a mean square per sample by invN and windowNorm. The fixed
// thresholds elsewhere, such as 1e-4 and 0.025, are compared with energies on this scale.
float coreBandEnergy(const AudioEnhancementImpl* core, const float* spectrum) {
  return core->invN * core->windowNorm * coreBinPower(spectrum, core->lowBin, core->highBin);
}

// Writes only the entries of the processing band and leaves the rest of `power` as it was. The
// index is the absolute bin number, unlike noiseSpec, whose entry 0 belongs to lowBin.
void coreBandPower(const AudioEnhancementImpl* core, const float* spectrum, float* power) {
  for (int32_t k = core->lowBin; k < core->highBin; ++k) {
    power[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
  }
}

// Source and destination may be the same channel, for example when beam 0 is copied to the main
// spectrum; memcpy must not be given overlapping memory, so that case is skipped.
void coreCopySpectrum(const AudioEnhancementImpl* core, const float* from, float* to) {
  if (from != to) memcpy(to, from, size_t(core->bins) * 2 * sizeof(float));
}

// A bank of the instance's window: hop N, transform 2N, 6N taps.
FilterBank* coreBank(const AudioEnhancementImpl* core, bool isAnalysis) {
  return FilterBank_Create(uint32_t(core->n), uint32_t(2 * core->n), core->window, uint32_t(core->windowLen),
                           isAnalysis);
}

// Bits of arrayProcessingMode: 0 localization, 1 best microphone, 2 beamforming. Mode 5, for
// instance, has bits 0 and 2 set.
bool coreArrayBit(const AudioEnhancementImpl* core, int bit) { return (core->s.arrayProcessingMode >> bit) & 1; }

// Log lines that go to the instance's text log and to the callback.
#define CORE_LOG_BOTH(core, category, level, routeLevel, ...)  \
  do {                                                        \
    AELOG_TEXT((core)->logger, (category), (level), __VA_ARGS__); \
    AE_LOG_ROUTE((routeLevel), __VA_ARGS__);                  \
  } while (0)

// Rejects unsupported combinations before anything is allocated. coreBuild and the stages index
// their arrays by microphone without further checks, so the channel limit here also protects the
// fixed-size arrays.
HRESULT coreCheckSettings(const AudioEnhancementCoreSettings& s, int32_t micChannels) {
  const bool rateOk = s.sampleRate == 16000 || s.sampleRate == 24000 || s.sampleRate == 32000 || s.sampleRate == 48000;
  if (!rateOk || (s.frameLen != 10 && s.frameLen != 20)) return E_INVALIDARG;
  if (s.windowType < 0 || s.windowType > 2) return E_INVALIDARG;
  if (micChannels < 1 || micChannels > AE_MAX_MIC_CHANNELS) return E_INVALIDARG;
  if (s.arrayProcessingMode != 0 && micChannels < 2) return E_INVALIDARG;
  // Several microphones need a stage that merges them into one: an array mode or the multichannel
  // dereverberation.
  if (s.arrayProcessingMode == 0 && s.wpeMode != 2 && micChannels != 1) return E_INVALIDARG;
  const int32_t a = s.arrayProcessingMode;
  // Without an array mode the dereverberation setting is not restricted here. With one, mode 2
  // goes with best microphone alone or beamforming alone, and mode 1 with best microphone alone;
  // mode 3 (bits 0 and 1) is therefore refused together with either.
  const bool wpeOk = s.wpeMode == 0 || a == 0 || (s.wpeMode == 2 && (a == 2 || a == 4)) || (s.wpeMode == 1 && a == 2);
  return wpeOk ? S_OK : E_INVALIDARG;
}

// The far-end level: strong far end and the activity hangover.
void coreFarEndActivity(AudioEnhancementImpl* core) {
  // Only bins below 7 kHz count, at most the whole spectrum: with 50 Hz bins the sum ends before
  // bin 140.
  const int32_t top = std::min(int32_t(7000.0f / core->binHz), core->bins);
  const float e = core->invN * core->windowNorm * coreBinPower(core->spkSpec, core->lowBin, top);
  // The tracker takes in this frame's energy before its floor is read, so both tests below compare
  // against a floor that already knows the current frame.
  FloorTracker_Update(&core->floorTracker, e);
  const float f = FloorTracker_Floor(&core->floorTracker);
  // Strong means 20 times the floor and above an absolute minimum, so that a tiny floor in silence
  // does not turn faint noise into speech. This flag drives the canceller's phase; the weaker test
  // below drives the hangover.
  core->farEndStrong = e > 20.0f * f && e > 1e-4f;
  // The counter is set to 6 on each active frame and falls by one on each other frame, so it
  // reaches 0 on the sixth quiet frame, 60 ms with 10 ms frames. Later stages read 0 as "near end
  // only".
  if (e > 10.0f * f && e > 1e-5f) {
    core->farEndCounter = 6;
  } else if (core->farEndCounter > 0) {
    --core->farEndCounter;
  }
}

// Turns the current speaker spectrum by the clock drift accumulated so far,
// one step of a sixteenth of a sample per 16 kHz at a time.
void coreClockComp(AudioEnhancementImpl* core) {
  // The step grows with the rate: 0.01 at 16 kHz, 0.03 at 48 kHz. Shifts no larger than one step
  // leave the spectrum alone.
  const float c = float(core->s.sampleRate) * 0.01f / 16000.0f;
  // A reference, so the reduction below stays in the instance and carries over to the following
  // frames.
  float& d = core->clockShift;
  if (fabsf(d) <= c) return;
  // Truncation plus one away from zero gives the number of steps: 0.5 gives 1 and 2.3 gives 3,
  // with the sign of the shift. At 16 kHz a shift of 0.5 thus falls to 0.49 in this frame.
  const float step = d > 0 ? truncf(d) + 1.0f : truncf(d) - 1.0f;
  d -= step * c;
  const int32_t n = core->n;
  // A phase that grows linearly with the bin number delays the signal by d samples. It uses the
  // shift left after the reduction. Bins 0 and n are real-valued in a real signal's spectrum and
  // are not turned.
  for (int32_t i = 1; i < n; ++i) {
    const float phi = -kCoreTwoPi * d * float(i) / float(2 * n);
    const float cr = cosf(phi), ci = sinf(phi);
    float* x = core->spkSpec + 2 * i;
    const float re = x[0] * cr - x[1] * ci;
    const float im = x[0] * ci + x[1] * cr;
    x[0] = re;
    x[1] = im;
  }
  AELOG_TEXT(core->logger, AELOG_TIMESTAMP, 4,
             "ClockComp: Spk data adjusted for clock drift - Frame:%d, adjustStep:%.4f, cumulativeShift:%.4f",
             int(core->frameCounter), double(step * c), double(d));
}

// Looks for the echo delay between microphone and speaker spectra. It runs before cancellation and
// before this frame's microphone choice, so bestChannel is still the one the previous frame
// settled on.
void coreStreamAlign(AudioEnhancementImpl* core) {
  core->echoDetected = EDE_Process(core->delayEstimator, core->inSpec[core->bestChannel], core->spkSpec) != 0;
  if (!core->echoDetected) return;
  // The estimator counts in frames: 7 frames of 10 ms give 70 ms, so the delay has the resolution
  // of one frame.
  const float delayMs = float(EDE_GetDelayFrames(core->delayEstimator) * core->s.frameLen);
  core->echoDelayMs = int32_t(delayMs);
  // The delay is logged only when it changes. Creation sets the remembered value to the largest
  // float, so the first detection is logged whatever its delay.
  if (delayMs != core->lastLoggedDelayMs) {
    core->lastLoggedDelayMs = delayMs;
    AELOG_TEXT(core->logger, AELOG_STATE, 1,
               "Alignment: adaptive echo detect delay estimate - Frame: %lld, spk-mic delay: %.2fms, cumulative "
               "delay: %.2f ms",
               (long long)core->frameCounter, double(delayMs), core->cumulativeDelayMs);
    AE_LOG_ROUTE(2,
                 "Alignment: adaptive echo detect delay estimate - Frame: %lld, spk-mic delay: %.2fms, cumulative "
                 "delay: %.2f ms",
                 (long long)core->frameCounter, double(delayMs), core->cumulativeDelayMs);
  }
  // Mode 2 aligns once: the estimator is freed and its pointer cleared, and the mode is set to 0
  // in the instance's own settings. AudioEnhancementImpl_Process tests both before calling here,
  // so estimation ends for good and echoDetected stays false in later frames.
  if (core->s.streamAlign == 2) {
    EDE_Destroy(core->delayEstimator);
    core->delayEstimator = nullptr;
    core->s.streamAlign = 0;
    AELOG_TEXT(core->logger, AELOG_STATE, 3,
               "Alignment: adaptive echo detect mode change stream align mode form %d to %d, frameCount:%lld", 2, 0,
               (long long)core->frameCounter);
    AE_LOG_ROUTE(1, "Alignment: adaptive echo detect mode change stream align mode form %d to %d, frameCount:%lld", 2,
                 0, (long long)core->frameCounter);
  } else {
    // Mode 1 goes on after a detection with a reset estimator.
    EDE_Reset(core->delayEstimator);
  }
}

// Cancels the echo in place: procSpec is input and output of each canceller, whether they run one
// by one or through the parallel runner. The untouched input stays available in inSpec. Needs
// cancellers to exist and the speaker spectrum of this frame.
void coreEchoCancellation(AudioEnhancementImpl* core) {
  const int32_t count = core->cancellerCount;
  if (core->parallelRunner) {
    EC_ParallelProcess(core->parallelRunner, core->procSpec, core->spkSpec, core->procSpec);
  } else {
    for (int32_t i = 0; i < count; ++i)
      EC_Process(core->cancellers[i], core->procSpec[i], core->spkSpec, core->procSpec[i]);
  }
  const float scale = core->invN * core->windowNorm;
  for (int32_t i = 0; i < count; ++i) {
    // The power spectra must follow the cancelled signal, as noise estimation reads them next;
    // without this copy it would still see the echo.
    memcpy(core->power[i], EC_GetOutPower(core->cancellers[i]), size_t(core->bins) * sizeof(float));
    core->erleDb[i] = EC_GetErleDb(core->cancellers[i]);
    // The after-suppression energy starts out equal to the after-cancellation one, so it holds a
    // valid value when suppression is off.
    core->afterEcEnergy[i] = core->afterEsEnergy[i] = scale * EC_GetOutEnergy(core->cancellers[i]);
  }
  core->stageEnergy = core->afterEcEnergy[0];
  core->spkEnergy = scale * EC_GetRefEnergy(core->cancellers[0]);
  // The phase tells the suppressor how far the canceller has adapted. The countdown holds two
  // seconds' worth of frames, 200 at 16 kHz with 10 ms frames, and the first call only sets it up,
  // with phase 0.
  if (!core->ecStarted) {
    core->ecStarted = true;
    core->ecPhase = 0;
    core->ecCountdown = int32_t(lroundf(2.0f * float(core->s.sampleRate) / float(core->n)));
  } else if (core->farEndStrong) {
    // Only frames with a strong far end use up the countdown. From 200, 199 such frames run in
    // phase 2 and the next one switches to phase 3. Frames without a strong far end in between
    // show phase 1 and leave the count alone. Once it is 0 no branch applies, so phase 3 stays.
    if (core->ecCountdown >= 2) {
      core->ecPhase = 2;
      --core->ecCountdown;
    } else if (core->ecCountdown == 1) {
      core->ecCountdown = 0;
      core->ecPhase = 3;
    }
  } else if (core->ecCountdown > 0) {
    core->ecPhase = 1;
  }
}

void coreNoiseEstimation(AudioEnhancementImpl* core) {
  const float scale = core->invN * core->windowNorm;
  // One estimator per estimated channel, each with its own adaptive state. It reads the
  // absolute-indexed power spectrum and fills the band-relative noiseSpec; the returned sum is
  // scaled like the other energies.
  for (int32_t i = 0; i < core->estimatorCount; ++i) {
    core->noiseEnergy[i] = scale * NE_Process(core->estimators[i], core->power[i], core->noiseSpec[i]);
  }
  // The running noise level of the main channel. Later gains are applied to it as squares, so that
  // the noise control stage sees the noise as it stands in the output.
  core->residualNoise = core->noiseEnergy[0];
}

// Picks the microphone the chain goes on with and gathers its data in slot 0. Must follow
// cancellation and noise estimation, because the choice is made from their per-channel energies.
void coreArrayProc(AudioEnhancementImpl* core) {
  // True when no echo can disturb the comparison of the microphones: cancellation is off or the
  // far-end hangover has run out.
  const bool nearEndOnly = core->s.echoCancellation == 0 || core->farEndCounter == 0;
  const int32_t bins = core->bins;
  if (core->s.wpeMode == 2) {
    // Here only the channel number is chosen. The spectra must stay in their slots, since the
    // multichannel dereverberation still needs all of them; AudioEnhancementImpl_Process moves the
    // chosen one afterwards.
    core->bestChannel = MicSel_Update(core->selector, core->afterEcEnergy, core->noiseEnergy, nearEndOnly);
  } else if (coreArrayBit(core, 1)) {
    const int32_t previous = core->bestChannel;
    MicSel_Select(core->selector, core->procSpec, core->procSpec[0], core->afterEcEnergy, core->noiseEnergy,
                  nearEndOnly);
    const int32_t best = MicSel_GetBest(core->selector);
    // A negative answer means no choice yet, and the chain stays on microphone 0.
    core->bestChannel = best < 0 ? 0 : best;
    if (core->bestChannel != previous) {
      AELOG_TEXT(core->logger, AELOG_STATE, 3, "ArrayProc: Best mic select - Frame:%d, prev:%d, now:%d",
                 int(core->frameCounter), previous, core->bestChannel);
      AE_LOG_ROUTE(1, "ArrayProc: Best mic select - Frame:%d, prev:%d, now:%d", int(core->frameCounter), previous,
                   core->bestChannel);
    }
    const int32_t b = core->bestChannel;
    // The selector is given procSpec[0] as its destination, so the input spectrum, power and noise
    // of the same microphone must follow it into slot 0. Otherwise suppression would compare
    // spectra of different microphones.
    if (b != 0) {
      coreCopySpectrum(core, core->inSpec[b], core->inSpec[0]);
      memcpy(core->power[0], core->power[b], size_t(bins) * sizeof(float));
      memcpy(core->noiseSpec[0], core->noiseSpec[b], size_t(core->bandWidth) * sizeof(float));
    }
  } else {
    // Without a selection slot 0 keeps microphone 0, and the energy moves below are not needed.
    return;
  }
  // Scalar energies follow the chosen channel into slot 0. With channel 0 chosen these assignments
  // change nothing.
  const int32_t b = core->bestChannel;
  core->residualNoise = core->noiseEnergy[0] = core->noiseEnergy[b];
  core->inputEnergy[0] = core->inputEnergy[b];
  core->afterEcEnergy[0] = core->afterEsEnergy[0] = core->stageEnergy = core->afterEcEnergy[b];
}

// Removes the echo the cancellers left, using the speaker frame that lies the estimated delay
// back. Call it only when cancellation ran in this frame, as it reads delay and echo reduction
// from the cancellers.
void coreEchoSuppression(AudioEnhancementImpl* core) {
  const int32_t low = core->lowBin;
  const int32_t count = core->s.wpeMode == 2 ? 1 : core->suppressorCount;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t canceller = core->s.wpeMode == 2 ? core->bestChannel : i;
    EchoCanceller* ec = core->cancellers[canceller];
    const int32_t lag = EC_GetEchoDelayTap(ec);
    // The frame `lag` steps back in the ring. With 32 slots, index 3 and lag 5 this is (3 + 32 -
    // 5) % 32 = 30. The second addition and modulo keep the slot in range for a lag beyond index
    // plus size: lag 40 gives -5, then 27.
    const int32_t slot = ((core->ringIndex + core->ringSize - lag) % core->ringSize + core->ringSize) % core->ringSize;
    const float* speaker = core->spkRing + size_t(slot) * 2 * size_t(core->bins);
    // Spectra are passed from lowBin on, two floats per bin, while noiseSpec already starts there.
    // agcActive is the previous frame's value, because the gain control runs later in the chain.
    ES_Process(core->suppressors[i], core->inSpec[i] + 2 * low, speaker + 2 * low, core->procSpec[i] + 2 * low,
               core->noiseSpec[i], EC_GetErleDb(ec), lag, core->farEndCounter, core->agcActive, core->ecPhase);
    // Power and energy are measured again from the suppressed spectrum, so the stages after this
    // one do not work with the level before suppression.
    coreBandPower(core, core->procSpec[i], core->power[i]);
    core->afterEsEnergy[i] = coreBandEnergy(core, core->procSpec[i]);
  }
  // With a single suppressor the result sits in slot 0. With one per microphone, the energy of the
  // chosen channel is put there instead.
  const int32_t b = count == 1 ? 0 : core->bestChannel;
  core->stageEnergy = core->afterEsEnergy[0] = core->afterEsEnergy[b];
}

// Merges the microphones into procSpec[0] with whichever beamformer was built. If neither exists,
// channel 0 passes on as it is, and only the noise estimate is renewed.
void coreBeamforming(AudioEnhancementImpl* core) {
  if (core->bf0) {
    BF0_Process(core->bf0, core->procSpec, core->procSpec[0]);
  } else if (core->bf1) {
    const float* recent[AE_MAX_MIC_CHANNELS];
    // The second type also wants time samples: the pointer starts halfway into the 6n-sample
    // window, leaving 3n samples readable.
    for (int32_t i = 0; i < core->micChannels; ++i) recent[i] = core->micTime[i] + 3 * core->n;
    const int32_t beam = BF1_Process(core->bf1, core->procSpec, recent);
    // An index outside the microphones leaves both bestChannel and the main spectrum unchanged.
    if (beam >= 0 && beam < core->micChannels) {
      core->bestChannel = beam;
      // The beam's output sits in its microphone's spectrum; the chain goes
      // on with the main one.
      coreCopySpectrum(core, core->procSpec[beam], core->procSpec[0]);
    }
  }
  // A separate estimator serves this stage, so its adaptive state does not mix with that of the
  // per-microphone ones. It overwrites noiseSpec[0], which noise suppression reads next.
  core->residualNoise =
      core->invN * core->windowNorm * NE_Process(core->beamEstimator, core->power[0], core->noiseSpec[0]);
}

// Works out a request for a new hardware microphone gain from clipping, silence and speech level.
// It changes no samples; the result stays in the analogRequest fields. While the microphone is
// muted nothing is judged and the counters keep their values.
void coreAnalogAgc(AudioEnhancementImpl* core) {
  if (core->micState.endpointMute || core->micState.sessionMute) return;
  const float* main = core->procSpec[0];
  // Speech is looked for below 3 kHz only: with 50 Hz bins, up to bin 60 or the end of the band.
  const int32_t top = std::min(int32_t(3000.0f / core->binHz), core->highBin);
  float noise = 0.0f;
  for (int32_t k = core->lowBin; k < top; ++k) noise += core->noiseSpec[0][k - core->lowBin];
  // A frame counts as speech at 16 times the noise power, about 12 dB above it. The counter holds
  // frames in a row and falls to 0 at the first miss; the clipping counter works the same way.
  core->speechCounter = coreBinPower(main, core->lowBin, top) > 16.0f * noise ? core->speechCounter + 1 : 0;
  core->clipCounter = core->clipping ? core->clipCounter + 1 : 0;
  const int64_t frame = core->frameCounter;
  // Seconds since the last gain decision and since the last volume change reported by the device.
  // With 10 ms frames, 21 frames make 0.21 s, just past the 0.2 s wait for clipping.
  const float t = float(core->s.frameLen) * float(frame - core->lastGainChangeFrame) / 1000.0f;
  const float v = float(core->s.frameLen) * float(frame - core->lastVolumeChangeFrame) / 1000.0f;
  int32_t type = 0;
  float step = 0.0f;
  // Clipping must last two frames and reacts fastest. The waits give an earlier change time to
  // show in the signal before another one is requested. The speech level cases further down
  // replace a choice made here.
  if (core->clipCounter >= 2 && t > 0.2f) {
    type = 1;
    step = -3.0f;
  } else if (core->silence && t > 0.5f) {
    type = 2;
    step = 6.0f;
  }
  // Only speech of at least two frames without far-end activity enters the window, so echo and
  // single loud noises do not shift the average.
  if (core->farEndCounter == 0 && core->speechCounter >= 2) LevelWindow_Push(core->levelWindow, core->stageEnergy);
  const int32_t fill = LevelWindow_GetFill(core->levelWindow);
  float level = 0.0f;
  // The average counts only once more than half the window is filled: over 100 of its 200 entries
  // at 16 kHz with 10 ms frames. Until then `level` stays 0 and only clipping and silence can act.
  if (fill > LevelWindow_GetLength(core->levelWindow) / 2) {
    level = float(LevelWindow_GetSum(core->levelWindow) / fill);
    // An average below 1e-4 (-40 dB) is too quiet and one above 0.025 (about -16 dB) too loud.
    // Raising waits longer than lowering, and both also wait after a volume change from outside,
    // so the control does not fight the user.
    if (level < 1e-4f && t > 1.0f && v > 2.0f) {
      type = 3;
      step = 3.0f;
    } else if (level > 0.025f && t > 0.5f && v > 1.0f) {
      type = 4;
      step = -3.0f;
    }
  }
  if (type == 0) return;
  const float g = core->micState.endpointVolumeDb;
  // For the log only; -120 stands in when there is no average, as the logarithm of 0 is not
  // finite.
  const double voiceDb = level > 0.0f ? 10.0 * log10(double(level)) : -120.0;
  if (step > 0) {
    const float max = core->micInfo.maxVolumeDb;
    // Within 0.1 dB of the limit there is nothing left to ask for: the current gain is recorded,
    // but analogRequest is not raised here.
    if (fabsf(g - max) < 0.1f) {
      core->analogRequestGainDb = g;
      AELOG_TEXT(core->logger, AELOG_STATE, 1,
                 "AnalogAGC: gain reaches maximum gain - Frame:%d, attemped type:%d, current gain:%.3fdB, maximum "
                 "gain:%.3fdB, voice energy:%.2fdB",
                 int(frame), type, double(g), double(max), voiceDb);
      AE_LOG_ROUTE(2,
                   "AnalogAGC: gain reaches maximum gain - Frame:%d, attemped type:%d, current gain:%.3fdB, maximum "
                   "gain:%.3fdB, voice energy:%.2fdB",
                   int(frame), type, double(g), double(max), voiceDb);
    } else {
      core->analogRequest = true;
      core->analogRequestType = type;
      // The step is cut at the device's maximum: 28 dB plus 6 with a maximum of 30 gives 30.
      core->analogRequestGainDb = std::min(g + step, max);
      // The line's "current gain" has lost its conversion: the one value
      // printed after the type is the new gain.
      CORE_LOG_BOTH(core, AELOG_STATE, 2, 2,
                    "AnalogAGC: gain increased - Frame:%d, type:%d, current gain:.3fdB, new gain:%.3fdB", int(frame),
                    type, double(core->analogRequestGainDb));
    }
  } else {
    const float min = core->micInfo.minVolumeDb;
    // The same at the lower end; below, the reduced gain is held at the device's minimum.
    if (fabsf(g - min) < 0.1f) {
      core->analogRequestGainDb = g;
      AELOG_TEXT(core->logger, AELOG_STATE, 1,
                 "AnalogAGC: gain reaches minimum gain - Frame:%d, attemped type:%d, current gain:%.3fdB, minimum "
                 "gain:%.3fdB",
                 int(frame), type, double(g), double(min));
      AE_LOG_ROUTE(2,
                   "AnalogAGC: gain reaches minimum gain - Frame:%d, attemped type:%d, current gain:%.3fdB, minimum "
                   "gain:%.3fdB",
                   int(frame), type, double(g), double(min));
    } else {
      core->analogRequest = true;
      core->analogRequestType = type;
      core->analogRequestGainDb = std::max(g + step, min);
      CORE_LOG_BOTH(core, AELOG_STATE, 2, 2,
                    "AnalogAGC: gain decreased - Frame:%d, type:%d, current gain:%.3fdB, new gain:%.3fdB", int(frame),
                    type, double(g), double(core->analogRequestGainDb));
    }
  }
  // Set even when the limit was already reached. That restarts the waiting times, so an attempt
  // that cannot succeed is not repeated and logged on every frame.
  core->lastGainChangeFrame = frame;
}

// Applies the digital gain to the synthesized frame in `out` and returns whether level or pitch
// pointed to speech. Must run every frame, after the main synthesis: its own synthesis bank and
// the stored energy carry over from one frame to the next.
bool coreDigitalAgc(AudioEnhancementImpl* core, float* out) {
  // The start values describe an empty band, so nothing is copied if the analyzer reports none.
  // The limits are inclusive, hence the + 1 in the copy, and are clamped to the spectrum.
  int32_t lo = 0, hi = -1;
  Agc_GetAnalysisBand(core->agcAnalyzer, &lo, &hi);
  const int32_t bins = core->bins;
  memset(core->agcSpec, 0, size_t(bins) * 2 * sizeof(float));
  lo = std::max(lo, 0);
  hi = std::min(hi, bins - 1);
  if (hi >= lo) memcpy(core->agcSpec + 2 * lo, core->procSpec[0] + 2 * lo, size_t(hi - lo + 1) * 2 * sizeof(float));
  // A second, band-limited version of the frame, used only for the pitch check; the gain goes to
  // the full-band `out`.
  FilterBank_Synthesize(core->agcSynthesis, core->agcSpec, core->agcFrame);
  const int32_t n = core->n;
  float e = 0.0f;
  for (int32_t i = 0; i < n; ++i) e += out[i] * out[i];
  // Mean square over this frame and the one before, which smooths the level. The energy is stored
  // before the gain is applied, so the gain does not feed back into its own measurement.
  const float p = (core->agcPrevEnergy + e) / 2.0f / float(n);
  core->agcPrevEnergy = e;
  const bool levelOk = Agc_CheckLevel(core->agcAnalyzer, p, core->residualNoise, nullptr);
  bool pitch = false, harmonic = false;
  const bool pitchOk = Agc_CheckPitch(core->agcAnalyzer, core->agcFrame, &pitch, &harmonic);
  // Pitch and harmonic findings count only when the level check passed as well, so a periodic but
  // faint sound is not raised as speech.
  Agc_ApplyGain(core->agcGain, out, p, levelOk && pitch, levelOk && harmonic);
  const float g = Agc_GetGain(core->agcGain);
  // The noise is an energy, so an amplitude gain enters squared: a gain of 2 makes it 4 times as
  // large.
  core->residualNoise *= g * g;
  return levelOk || pitchOk;
}

}  // namespace

// Also used for an instance whose build stopped halfway, so stages that were never made arrive
// here as null pointers and each release function has to accept null. The logger is not released
// here.
extern "C" void AudioEnhancementImpl_Free(AudioEnhancementImpl* core) {
  if (!core) return;
  for (int32_t i = 0; i < AE_MAX_MIC_CHANNELS; ++i) {
    AlignedFree(core->micTime[i]);
    AlignedFree(core->procSpec[i]);
    AlignedFree(core->inSpec[i]);
    AlignedFree(core->power[i]);
    AlignedFree(core->noiseSpec[i]);
    FilterBank_Destroy(core->analysis[i]);
    NE_Destroy(core->estimators[i]);
    ES_Destroy(core->suppressors[i]);
  }
  // The runner points at the cancellers: it goes first.
  EC_ParallelDestroy(core->parallelRunner);
  for (EchoCanceller* ec : core->cancellers) EC_Destroy(ec);
  for (int32_t i = 0; i < 2; ++i) {
    FilterBank_Destroy(core->synthesis[i]);
    AlignedFree(core->outTime[i]);
  }
  AlignedFree(core->spkTime);
  AlignedFree(core->window);
  FilterBank_Destroy(core->spkAnalysis);
  AlignedFree(core->spkSpec);
  AlignedFree(core->spkRing);
  EDE_Destroy(core->delayEstimator);
  NE_Destroy(core->beamEstimator);
  MicSel_Destroy(core->selector);
  BF0_Destroy(core->bf0);
  BF1_Destroy(core->bf1);
  SL_Destroy(core->localizer);
  WPE_Destroy(core->wpe);
  LevelWindow_Destroy(core->levelWindow);
  NS_Destroy(core->noiseSuppressor);
  NC_Destroy(core->noiseControl);
  FilterBank_Destroy(core->agcSynthesis);
  AlignedFree(core->agcSpec);
  Agc_DestroyAnalyzer(core->agcAnalyzer);
  Agc_DestroyGain(core->agcGain);
  AlignedFree(core->agcFrame);
  Drc_Free(core->drc);
  HD_Destroy(core->howlingMic);
  HD_Destroy(core->howlingSpk);
  AlignedFree(core->eqTable);
  AlignedFree(core);
}

namespace {

// Makes buffers and stages in order of dependence: window before banks, cancellers before their
// runner. On an error it returns at once and leaves what exists in the core for the caller to
// free.
HRESULT coreBuild(AudioEnhancementImpl* core) {
  const AudioEnhancementCoreSettings& s = core->s;
  const int32_t n = core->n, bins = core->bins, m = core->micChannels;
  const size_t spectrumFloats = size_t(bins) * 2;
  if (s.howlingControl) {
    core->howlingMic = HD_Create(s.frameLen, 2 * n, core->binHz, core->lowBin, core->highBin);
    core->howlingSpk = HD_Create(s.frameLen, 2 * n, core->binHz, core->lowBin, core->highBin);
    if (!core->howlingMic || !core->howlingSpk) return E_OUTOFMEMORY;
    core->howlingMicEnabled = core->howlingSpkEnabled = true;
  }
  // Buffers are made for every microphone, even if later stages handle only the first; the stage
  // counts below never exceed this number.
  for (int32_t i = 0; i < m; ++i) {
    if (!(core->micTime[i] = coreFloats(size_t(core->windowLen)))) return E_OUTOFMEMORY;
    if (!(core->procSpec[i] = coreFloats(spectrumFloats)) || !(core->inSpec[i] = coreFloats(spectrumFloats)) ||
        !(core->power[i] = coreFloats(size_t(bins))) || !(core->noiseSpec[i] = coreFloats(size_t(core->bandWidth)))) {
      return E_OUTOFMEMORY;
    }
  }
  if (core->useSpeaker && !(core->spkTime = coreFloats(size_t(core->windowLen)))) return E_OUTOFMEMORY;

  // How many channels each stage handles. Best microphone needs analysis, cancellation and noise
  // estimates for all, but one suppressor after the choice. Beamforming and multichannel
  // dereverberation need everything per microphone. Localization needs only the analysis. With 4
  // microphones, mode 1 gives 4, 1, 1, 1 and mode 3 gives 4, 4, 4, 1.
  int32_t a = 1, c = 1, e = 1, sCount = 1;
  if (coreArrayBit(core, 1)) a = c = e = m;
  if (coreArrayBit(core, 2) || s.wpeMode == 2) a = c = e = sCount = m;
  if (coreArrayBit(core, 0)) a = m;
  core->analysisCount = a;
  core->cancellerCount = c;
  core->estimatorCount = e;
  core->suppressorCount = sCount;

  core->window = FilterBank_CreateWindow(uint32_t(core->windowLen), s.windowType);
  if (!core->window) return E_INVALIDARG;
  core->windowNorm = FilterBank_WindowNorm(core->window, uint32_t(core->windowLen));
  for (int32_t i = 0; i < a; ++i) {
    core->analysis[i] = coreBank(core, true);
    if (!core->analysis[i]) return E_OUTOFMEMORY;
  }
  for (int32_t i = 0; i < core->outChannels; ++i) {
    core->synthesis[i] = coreBank(core, false);
    if (!core->synthesis[i]) return E_OUTOFMEMORY;
  }

  if (core->useSpeaker) {
    // Whole frames of speaker history: 320 ms make 32 slots of 10 ms or 16 of 20 ms; a remainder
    // is dropped.
    core->ringSize = core->historyMs / s.frameLen;
    if (core->ringSize < 2) return E_INVALIDARG;
    core->spkSpec = coreFloats(spectrumFloats);
    core->spkAnalysis = coreBank(core, true);
    core->spkRing = coreFloats(spectrumFloats * size_t(core->ringSize));
    if (!core->spkSpec || !core->spkAnalysis || !core->spkRing) return E_OUTOFMEMORY;
    // The index is advanced before each write, so the first frame lands in slot 0.
    core->ringIndex = -1;
    FloorTracker_Init(&core->floorTracker, 9.3132e-5f, 9.3132e-8f, 100, 0.25f);
  }
  if (s.streamAlign != 0) {
    core->delayEstimator = EDE_Create(s.frameLen, s.sampleRate, s.forthDelay, s.backDelay);
    if (!core->delayEstimator) return E_INVALIDARG;
  }
  // Cancellers are built for the automatic setting 2 as well, though the frame loop runs them only
  // while the setting is 1. They are thus ready when it changes.
  if (s.echoCancellation != 0) {
    for (int32_t i = 0; i < c; ++i) {
      core->cancellers[i] = EC_Create(s.frameLen, bins, core->binHz, core->lowBin, core->highBin, core->historyMs);
      if (!core->cancellers[i]) return E_INVALIDARG;
    }
    if (s.parallelEchoCancel) {
      core->parallelRunner = EC_ParallelCreate(core->cancellers, c);
      if (!core->parallelRunner) return E_OUTOFMEMORY;
    }
  }
  for (int32_t i = 0; i < e; ++i) {
    core->estimators[i] = NE_Create(s.sampleRate, s.frameLen, core->binHz, core->lowBin, core->highBin);
    if (!core->estimators[i]) return E_INVALIDARG;
  }
  if (coreArrayBit(core, 2)) {
    core->beamEstimator = NE_Create(s.sampleRate, s.frameLen, core->binHz, core->lowBin, core->highBin);
    if (!core->beamEstimator) return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  if (s.arrayProcessingMode != 0 || s.wpeMode == 2) {
    hr = MicSel_Create(&core->selector, s.arrayProcessingMode, s.arrayProcessingParam, m, s.sampleRate, n,
                       core->bandWidth, core->lowBin);
    if (hr != S_OK) return hr;
  }
  if (coreArrayBit(core, 2)) {
    hr = Beamformer_CreateOfType(s.beamformerType, m, n, core->bandWidth, core->lowBin, s.sampleRate, core->binHz,
                                 &core->bf0, &core->bf1);
    // An unknown type is logged and leaves the array without beamformer.
    if (hr != S_OK && (s.beamformerType == 0 || s.beamformerType == 1)) return hr;
  }
  if (coreArrayBit(core, 0)) {
    AE_LOG_ROUTE(1, "Source localization: create source localization instance");
    hr = SL_Create(&core->localizer, m, n, core->bandWidth, core->lowBin, s.sampleRate, s.arrayOption,
                   s.arrayGeometry, s.arrayGeometryTable, s.windowType);
    if (hr != S_OK) return hr;
  }
  if (s.wpeMode != 0) {
    AE_LOG_ROUTE(1, "Dereverberation by WPE: create dereverberation instance");
    hr = WPE_Create(&core->wpe, s.wpeMode == 2 ? m : 1, n, core->lowBin, core->bandWidth, s.sampleRate, false, 4,
                    s.wpeMode == 2);
    if (hr != S_OK) return hr;
  }
  if (s.echoSuppression) {
    AE_LOG_ROUTE(1, "dt mode %d", s.dtMode);
    for (int32_t i = 0; i < sCount; ++i) {
      hr = ES_Create(&core->suppressors[i], s.sampleRate, s.frameLen, core->lowBin, core->highBin, core->binHz,
                     s.dtMode);
      if (hr != S_OK) return hr;
    }
    ComfortNoise_Init();
  }
  // Two seconds of frames. Built regardless of the settings, because
  // AudioEnhancementImpl_SetDeviceInfo can switch the analog gain control on later.
  hr = LevelWindow_Create(&core->levelWindow, 2 * s.sampleRate / n);
  if (hr != S_OK) return hr;
  if (s.noiseSuppression && !(core->noiseSuppressor = NS_Create(s.sampleRate, s.frameLen, core->bandWidth))) {
    return E_INVALIDARG;
  }
  if (s.noiseControl && !(core->noiseControl = NC_Create(s.sampleRate, s.frameLen))) return E_INVALIDARG;
  if (s.digitalAgc) {
    core->agcSynthesis = coreBank(core, false);
    core->agcSpec = coreFloats(spectrumFloats);
    core->agcAnalyzer = Agc_CreateAnalyzer(s.sampleRate, core->binHz, s.frameLen);
    core->agcGain = Agc_CreateGain(s.sampleRate, s.frameLen);
    core->agcFrame = coreFloats(size_t(n));
    if (!core->agcSynthesis || !core->agcSpec || !core->agcAnalyzer || !core->agcGain || !core->agcFrame) {
      return E_OUTOFMEMORY;
    }
  }
  if (s.stereoOutput) {
    for (int32_t i = 0; i < 2; ++i) {
      if (!(core->outTime[i] = coreFloats(size_t(n)))) return E_OUTOFMEMORY;
    }
  }
  // The dynamics stage runs on the single main channel before interleaving, so it gets the output
  // format with one channel.
  PCMFormat mono = core->outFormat;
  mono.numChannels = 1;
  mono.channelMask = PcmFormat_DefaultChannelMask(1);
  // The fixed gain has precedence over the plain preset: 6 dB becomes a factor of about 2. The
  // preset applies when digital gain control is on or the fixed gain lies outside 20 dB either
  // way. In both cases AudioEnhancementImpl_Process uses the object only if the drc setting is on.
  if (abs(s.micFixedGain) <= 20 && !s.digitalAgc) {
    core->drc = Drc_Create(&mono, powf(10.0f, float(s.micFixedGain) / 20.0f), 0.99f);
    if (!core->drc) return E_OUTOFMEMORY;
  } else if (s.drc) {
    core->drc = Drc_Create(&mono, 1.2f, 0.5f);
    if (!core->drc) return E_OUTOFMEMORY;
  }
  // One factor per bin below highBin, always allocated since an equalizer may be set at any time.
  // It is not read until eqPresent is set.
  if (!(core->eqTable = coreFloats(size_t(core->highBin)))) return E_OUTOFMEMORY;
  return S_OK;
}

}  // namespace

// Sets *out to null before checking the settings and fills it only when the whole build succeeded.
// The formats and settings are copied, but the geometry table inside the settings is copied only
// as a pointer.
extern "C" HRESULT AudioEnhancementImpl_Create(AudioEnhancementImpl** out, const PCMFormat* micFormat,
                                               const PCMFormat* spkFormat, const PCMFormat* outFormat,
                                               const AudioEnhancementCoreSettings* settings) {
  if (!out || !micFormat || !spkFormat || !outFormat || !settings) return E_POINTER;
  *out = nullptr;
  const AudioEnhancementCoreSettings& s = *settings;
  HRESULT hr = coreCheckSettings(s, int32_t(micFormat->numChannels));
  if (hr != S_OK) return hr;
  // Samples per frame, and the transform covers two frames: 16 kHz and 10 ms give n = 160 and bins
  // of 50 Hz. At 20 ms the bins are 25 Hz wide, whatever the rate.
  const int32_t n = s.sampleRate * s.frameLen / 1000;
  const float binHz = float(s.sampleRate) / float(2 * n);
  // The band is [lowBin, highBin): 100 to 7000 Hz with 50 Hz bins is 2 up to but not including
  // 140. Capping at n keeps the topmost bin, n, out of the band.
  const int32_t lowBin = int32_t(float(s.lowFreqHz) / binHz);
  const int32_t highBin = std::min(int32_t(float(s.highFreqHz) / binHz), n);
  if (s.lowFreqHz < 0 || highBin <= lowBin) return E_INVALIDARG;
  const int32_t historyMs = s.spkHistoryLen == -1 ? (s.longEchoLength ? 400 : 320) : s.spkHistoryLen;
  // The speaker signal is needed for howling control or cancellation only. Delay estimation alone
  // does not bring in the speaker path and then does not run.
  const bool useSpeaker = s.howlingControl || s.echoCancellation != 0;
  if (useSpeaker && historyMs < 2 * s.frameLen) return E_INVALIDARG;

  // No constructor runs and only some fields are set below. The code relies on the others starting
  // as zero: the counters, the flags, and above all the pointers that AudioEnhancementImpl_Free
  // walks after a failed build.
  AudioEnhancementImpl* core = static_cast<AudioEnhancementImpl*>(AlignedMalloc(sizeof(AudioEnhancementImpl), 16));
  if (!core) return E_OUTOFMEMORY;
  core->micFormat = *micFormat;
  core->spkFormat = *spkFormat;
  core->outFormat = *outFormat;
  core->s = s;
  core->micChannels = int32_t(micFormat->numChannels);
  core->outChannels = s.stereoOutput ? 2 : 1;
  core->useSpeaker = useSpeaker;
  core->n = n;
  core->invN = 1.0f / float(n);
  core->windowLen = 6 * n;
  core->fftSize = 2 * n;
  core->binHz = binHz;
  core->lowBin = lowBin;
  core->highBin = highBin;
  core->bandWidth = highBin - lowBin;
  core->historyMs = historyMs;
  // Bins 0 to n inclusive, the non-redundant half of a 2n-point transform of real samples.
  core->bins = n + 1;
  core->lastLoggedDelayMs = 3.4028235e38f;
  hr = coreBuild(core);
  if (hr != S_OK) {
    AudioEnhancementImpl_Free(core);
    return hr;
  }
  *out = core;
  return S_OK;
}

// Processes the frame whose window samples already stand in micTime and spkTime. `output` needs
// room for n floats, or 2n with stereo output. The step order matters, as most steps overwrite
// procSpec or the energies that the next ones read.
extern "C" void AudioEnhancementImpl_Process(AudioEnhancementImpl* core, float* output) {
  const AudioEnhancementCoreSettings& s = core->s;
  const int32_t n = core->n, bins = core->bins, low = core->lowBin, high = core->highBin;

  // 1. Input analysis.
  const int32_t lowCutTop = std::min(int32_t(200.0f / core->binHz), n);
  // Covers the analysed channels, which can be fewer than the microphones.
  for (int32_t i = 0; i < core->analysisCount; ++i) {
    float* x = core->procSpec[i];
    FilterBank_Analyze(core->analysis[i], core->micTime[i], x);
    if (s.lowCut) {
      // With 50 Hz bins these are bins 0 to 4, the 200 Hz bin included; a factor of 0.25 is about
      // -12 dB.
      for (int32_t k = 0; k <= lowCutTop; ++k) {
        x[2 * k] *= 0.25f;
        x[2 * k + 1] *= 0.25f;
      }
    }
    coreBandPower(core, x, core->power[i]);
    // The energies after cancellation and suppression are preset to the input energy, so they stay
    // meaningful in frames where those stages do not run.
    core->inputEnergy[i] = core->afterEcEnergy[i] = core->afterEsEnergy[i] = coreBandEnergy(core, x);
    core->erleDb[i] = 0.0f;
    // Bins outside the band are cleared, since later stages work only inside it and would pass the
    // rest unprocessed to the synthesis. The copy to inSpec comes after that and before any stage
    // changes the spectrum in place.
    memset(x, 0, size_t(low) * 2 * sizeof(float));
    memset(x + 2 * high, 0, size_t(bins - high) * 2 * sizeof(float));
    coreCopySpectrum(core, x, core->inSpec[i]);
  }
  core->stageEnergy = core->inputEnergy[0];

  // 2. Source localization on the input spectra.
  if (core->localizer) SL_Process(core->localizer, core->procSpec);

  // 3. Speaker analysis, history, clock compensation, far-end activity.
  if (core->useSpeaker) {
    // The history takes the spectrum before the drift correction, which turns only spkSpec.
    // Cancellation, delay estimation and the speaker howling detector read the corrected one.
    FilterBank_Analyze(core->spkAnalysis, core->spkTime, core->spkSpec);
    core->ringIndex = (core->ringIndex + 1) % core->ringSize;
    memcpy(core->spkRing + size_t(core->ringIndex) * 2 * size_t(bins), core->spkSpec, size_t(bins) * 2 * sizeof(float));
    coreClockComp(core);
    coreFarEndActivity(core);
  }

  // 4. Echo-path delay estimation.
  core->echoDetected = false;
  if (s.streamAlign != 0 && core->delayEstimator && core->useSpeaker) coreStreamAlign(core);

  // 5. Echo cancellation.
  const bool ecOn = s.echoCancellation == 1 && core->cancellers[0];
  if (ecOn) coreEchoCancellation(core);

  // 6. The second output channel: echo-cancelled only.
  float* out = output;
  // Taken right after cancellation, before later stages change procSpec[0]. The main channel is
  // then built in outTime[0], as `output` is filled with both channels interleaved at the end.
  if (s.stereoOutput) {
    FilterBank_Synthesize(core->synthesis[1], core->procSpec[0], core->outTime[1]);
    out = core->outTime[0];
  }

  // 7. - 11.
  coreNoiseEstimation(core);
  coreArrayProc(core);
  // Suppression depends on the cancellers' results of this frame, hence the test of ecOn too.
  if (ecOn && s.echoSuppression) coreEchoSuppression(core);
  if (s.wpeMode == 1) {
    WPE_ProcessSingle(core->wpe, core->procSpec, core->procSpec[0], bins);
  } else if (s.wpeMode == 2) {
    WPE_ProcessMulti(core->wpe, core->procSpec, core->procSpec, bins);
  }
  if (coreArrayBit(core, 2)) {
    coreBeamforming(core);
  } else if (s.wpeMode == 2) {
    // The move that the array step put off: after the multichannel dereverberation the chosen
    // microphone's spectrum and noise go to slot 0, where the remaining stages expect them.
    const int32_t b = core->bestChannel;
    if (b != 0) {
      memcpy(core->noiseSpec[0], core->noiseSpec[b], size_t(core->bandWidth) * sizeof(float));
      coreCopySpectrum(core, core->procSpec[b], core->procSpec[0]);
    }
  }

  // 12. Noise suppression.
  if (core->noiseSuppressor) {
    // The noise left in the output is estimated from the suppressor's lowest gain, squared because
    // it is an energy: 0.1 leaves a hundredth. The stage energy is measured again for the analog
    // gain control that follows.
    NS_Process(core->noiseSuppressor, core->procSpec[0] + 2 * low, core->noiseSpec[0]);
    const float floorGain = NS_GetFloorGain(core->noiseSuppressor);
    core->residualNoise *= floorGain * floorGain;
    core->stageEnergy = coreBandEnergy(core, core->procSpec[0]);
  }

  // 13. - 14.
  if (core->s.analogAgc) coreAnalogAgc(core);
  // A detector that is missing or stopped is not fed and reports false. It reads the spectrum
  // before the equalizer changes it.
  core->howlingMicFired =
      core->howlingMic && core->howlingMicEnabled && HD_Process(core->howlingMic, core->procSpec[0]);
  core->howlingSpkFired =
      core->howlingSpk && core->howlingSpkEnabled && core->useSpeaker && HD_Process(core->howlingSpk, core->spkSpec);

  // 15. - 16.
  if (core->eqPresent) {
    // Stops at the end of the band, which is also the length of eqTable.
    float* x = core->procSpec[0];
    for (int32_t k = 0; k < high; ++k) {
      x[2 * k] *= core->eqTable[k];
      x[2 * k + 1] *= core->eqTable[k];
    }
  }
  FilterBank_Synthesize(core->synthesis[0], core->procSpec[0], out);

  // 17. - 19.
  core->agcActive = core->agcAnalyzer ? coreDigitalAgc(core, out) : false;
  // Compares the RMS of the finished frame, after the digital gain, with the RMS of the remaining
  // noise. The lower bound of 0 keeps a slightly negative estimate from turning the square root
  // into NaN.
  if (core->noiseControl) {
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) sum += out[i] * out[i];
    NC_Process(core->noiseControl, out, sqrtf(sum * core->invN), sqrtf(std::max(core->residualNoise, 0.0f)));
  }
  if (s.drc && core->drc) Drc_Process(core->drc, out, uint32_t(n));

  // 20. - 22.
  if (core->localizer)
    SL_UpdateStatistics(core->localizer, float(n) * core->stageEnergy / core->windowNorm, core->agcActive);
  // `out` still holds the main channel alone at this point, so the dump is described as mono even
  // with stereo output.
  if (core->logger) {
    PCMFormat mono = core->outFormat;
    mono.numChannels = 1;
    mono.channelMask = PcmFormat_DefaultChannelMask(1);
    AELog_DumpWav(core->logger, AELOG_DUMP_OUT, 0, "MicOut.wav", &mono, out, uint32_t(n) * sizeof(float));
  }
  // Advanced last, so the stages and log lines above share one number for the frame, starting at
  // 0.
  ++core->frameCounter;

  // 23. Interleave the two channels.
  if (s.stereoOutput) {
    // Even samples carry the fully processed channel, odd ones the channel that was only
    // echo-cancelled.
    for (int32_t i = 0; i < n; ++i) {
      output[2 * i] = core->outTime[0][i];
      output[2 * i + 1] = core->outTime[1][i];
    }
  }
}

// Rebuilds the per-bin gain table by linear interpolation in dB between neighbouring points. Bins
// outside the points keep a gain of 1. With fewer than two points there is no segment and the
// table is flat.
extern "C" HRESULT AudioEnhancementImpl_SetEqualizer(AudioEnhancementImpl* core,
                                                     const AudioEnhancementEqualizer* equalizer) {
  if (!core || !equalizer) return E_POINTER;
  if (equalizer->count > 0 && !equalizer->points) return E_POINTER;
  AE_LOG_ROUTE(1, "AudioEnhancementImpl_SetEqualizer, point: %d.\n", int(equalizer->count));
  const int32_t size = core->highBin;
  for (int32_t k = 0; k < size; ++k) core->eqTable[k] = 1.0f;
  // Exact despite the cast, since bins are 25 or 50 Hz wide for the accepted frame lengths.
  const uint32_t binHz = uint32_t(core->binHz);
  // Written as p + 1 < count because count - 1 would wrap around for an empty list.
  for (uint32_t p = 0; p + 1 < equalizer->count; ++p) {
    const AudioEnhancementEqPoint& a = equalizer->points[p];
    const AudioEnhancementEqPoint& b = equalizer->points[p + 1];
    float slope = 0.0f, intercept = 0.0f;
    // Two points at one frequency would divide by 0; line and offset then stay 0, which is 0 dB.
    // Otherwise 0 dB at 100 Hz and 6 dB at 200 Hz give slope 0.06 and offset -6, so 150 Hz gets 3
    // dB, a factor of about 1.41 in bin 3.
    if (b.frequency != a.frequency) {
      slope = (b.gain - a.gain) / (float(b.frequency) - float(a.frequency));
      intercept = a.gain - float(a.frequency) * slope;
    }
    // 64-bit so that a top point near the 32-bit limit still ends the walk.
    for (uint64_t f = a.frequency; f <= b.frequency; f += binHz) {
      const uint64_t bin = f / binHz;
      // Frequencies only rise within a segment, so the rest of it lies beyond the table as well.
      if (bin >= uint64_t(size)) break;
      core->eqTable[bin] = powf(10.0f, (float(f) * slope + intercept) / 20.0f);
    }
  }
  core->eqPresent = true;
  return S_OK;
}

// Takes both records by value; neither pointer may be null. sameClock is only logged.
extern "C" void AudioEnhancementImpl_SetDeviceInfo(AudioEnhancementImpl* core,
                                                   const AudioEnhancementDeviceInfo* micInfo,
                                                   const AudioEnhancementDeviceInfo* spkInfo, bool sameClock) {
  core->micInfo = *micInfo;
  core->spkInfo = *spkInfo;
  // The names are printed with %s below, so a terminator is forced in the copies in case the
  // caller's array is full.
  core->micInfo.name[AE_DEVICE_NAME_CHARS - 1] = 0;
  core->spkInfo.name[AE_DEVICE_NAME_CHARS - 1] = 0;
  // The device decides here: the flag from creation is replaced, and gain control starts or stops
  // with the next frame.
  core->s.analogAgc = micInfo->hardwareGain != 0;
  const AudioEnhancementDeviceInfo& m = core->micInfo;
  const AudioEnhancementDeviceInfo& k = core->spkInfo;
  CORE_LOG_BOTH(core, AELOG_STATE, 2, 1,
                "Device Info (mic): name: %s, hardware gain: %d, min volume: %.2fdB, max volum: %.2fdB, volume step: "
                "%.4fdB",
                m.name, int(m.hardwareGain), double(m.minVolumeDb), double(m.maxVolumeDb), double(m.volumeStepDb));
  CORE_LOG_BOTH(core, AELOG_STATE, 2, 1,
                "Device Info (spk): name: %s, hardware gain: %d, min volume: %.2fdB, max volum: %.4fdB, volume step: "
                "%.4fdB",
                k.name, int(k.hardwareGain), double(k.minVolumeDb), double(k.maxVolumeDb), double(k.volumeStepDb));
  CORE_LOG_BOTH(core, AELOG_STATE, 2, 1, "Device Info: speaker-mic on same clock: %d", int(sameClock));
}

// Stores the reported states; mask bits 0 and 1 say which record is valid, and an unmarked one is
// not read.
extern "C" void AudioEnhancementImpl_OnDeviceEvent(AudioEnhancementImpl* core,
                                                   const AudioEnhancementDeviceEvent* event) {
  if (event->changeMask & 1) {
    const AudioEnhancementDeviceState& m = event->mic;
    // Compared before the old state is overwritten. A changed volume restarts the wait in
    // coreAnalogAgc, so an adjustment from outside is not answered at once; a change of mute alone
    // does not.
    if (m.endpointVolume != core->micState.endpointVolume || m.endpointVolumeDb != core->micState.endpointVolumeDb ||
        m.sessionVolume != core->micState.sessionVolume) {
      core->lastVolumeChangeFrame = core->frameCounter;
    }
    core->micState = m;
    CORE_LOG_BOTH(core, AELOG_STATE, 2, 2,
                  "Device Event: mic volume change - Frame:%d, endpoint mute: %d, session mute: %d, endpoint volume: "
                  "%.3f(scalar) %.3f(dB), session volume: %.3f",
                  int(core->frameCounter), int(m.endpointMute), int(m.sessionMute), double(m.endpointVolume),
                  double(m.endpointVolumeDb), double(m.sessionVolume));
  }
  // The speaker state is kept without a frame mark, since the gain control waits on microphone
  // changes only.
  if (event->changeMask & 2) {
    const AudioEnhancementDeviceState& k = event->spk;
    core->spkState = k;
    CORE_LOG_BOTH(core, AELOG_STATE, 2, 2,
                  "Device Event: spk volume change - Frame:%d, endpoint mute: %d, session mute: %d, endpoint volume: "
                  "%.3f(scalar) %.3f(dB), session volume: %.3f",
                  int(core->frameCounter), int(k.endpointMute), int(k.sessionMute), double(k.endpointVolume),
                  double(k.endpointVolumeDb), double(k.sessionVolume));
  }
}
