/*
 * Runs one echo, noise and gain processing instance behind a C handle. Creation copies and adjusts
 * the settings, then builds an optional output converter, the input preprocessor and the
 * processing core, in that order. Callers push microphone and speaker buffers into the
 * preprocessor's queues; each process call aligns those queues, takes one frame from them, runs
 * the core and stamps the output. The handle owns all these parts and the logger they share. The
 * learned speaker delay is written to a small text file on deletion and can be read back at the
 * next creation.
 */
#include "audio_enhancement/source/audio_enhancement_api.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "audio_enhancement/source/AELog.h"
#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/Drc.h"
#include "audio_enhancement/source/EchoSuppressor.h"
#include "audio_enhancement/source/HowlingDetector.h"
#include "audio_enhancement/source/MicSelector.h"
#include "audio_enhancement/source/NoiseSuppressor.h"
#include "audio_enhancement/source/Resampler.h"
#include "audio_enhancement/source/audio_enhancement_impl.h"
#include "audio_enhancement/source/data_preprocess/data_preprocess.h"


namespace {

constexpr const char* kAudioConfigKey = "InitDelay";
constexpr size_t kAudioConfigPathLimit = 255;
// Float input beyond this magnitude is a broken buffer, not audio.
constexpr float kInputMagnitudeBound = 16.0f;

// Energies at or below 1e-12 give -120 dB, which is also the value of the formula at that point,
// so the scale has no jump and zero never reaches the logarithm. An energy of 0.01 gives -20 dB.
float apiDb(float energy) { return energy > 1e-12f ? 10.0f * log10f(energy) : -120.0f; }

// The extremes start crossed over, minimum high and maximum low, so the first energy between the
// two bounds replaces both.
void apiResetEnergyStats(AudioEnhancementHandle* h) {
  h->micEnergyMin = h->spkEnergyMin = 10000.0f;
  h->micEnergyMax = h->spkEnergyMax = -10000.0f;
  h->micEnergySum = h->spkEnergySum = 0.0f;
}

// A NaN or infinity would stay in the DC estimate and the adaptive filters
// for good: such samples become silence, huge ones are bounded.
void apiRepairFloatInput(const PCMFormat& format, const AudioEnhancementBuffer* buffer) {
  // Integer samples cannot hold a NaN or an infinity, so only float input is scanned. The buffer
  // pointer itself is dereferenced here; both callers check it first.
  if (format.formatType != PCM_FORMAT_IEEE_FLOAT || !buffer->data) return;
  float* x = static_cast<float*>(buffer->data);
  const size_t count = size_t(buffer->frameCount) * format.numChannels;
  for (size_t i = 0; i < count; ++i) {
    const float v = x[i];
    // This test has to come before the bounds: a NaN compares false with both of them and would
    // pass through unchanged.
    if (!std::isfinite(v)) {
      x[i] = 0.0f;
    } else if (v > kInputMagnitudeBound) {
      x[i] = kInputMagnitudeBound;
    } else if (v < -kInputMagnitudeBound) {
      x[i] = -kInputMagnitudeBound;
    }
  }
}

// Tracks a slowly moving mean for each channel across calls and subtracts it in place from the
// caller's buffer. The caller guarantees non-null data and at least one frame, since the sum is
// divided by the frame count.
void apiRemoveDc(AudioEnhancementHandle* h, const AudioEnhancementBuffer* buffer) {
  const PCMFormat& f = h->micFormat;
  const uint32_t channels = std::min<uint32_t>(f.numChannels, AE_MAX_MIC_CHANNELS);
  const uint32_t stride = f.numChannels;
  const uint32_t frames = buffer->frameCount;
  const float a = h->dcSmoothing;
  for (uint32_t c = 0; c < channels; ++c) {
    if (f.formatType == PCM_FORMAT_IEEE_FLOAT) {
      float* x = static_cast<float*>(buffer->data);
      float sum = 0.0f;
      for (uint32_t i = 0; i < frames; ++i) sum += x[size_t(i) * stride + c];
      if (fabsf(sum) < 1e-6f) break;
      float& est = h->dcEstimate[c];
      // The estimate is updated before it is subtracted, so this buffer already counts. With a =
      // 0.92, an old estimate of 0.10 and a buffer mean of 0.20, the new one is 0.20 * 0.08 + 0.10
      // * 0.92 = 0.108.
      est = (sum / float(frames)) * (1.0f - a) + a * est;
      for (uint32_t i = 0; i < frames; ++i) x[size_t(i) * stride + c] -= est;
    } else {
      int16_t* x = static_cast<int16_t*>(buffer->data);
      float sum = 0.0f;
      for (uint32_t i = 0; i < frames; ++i) sum += float(x[size_t(i) * stride + c]);
      if (fabsf(sum) < 1e-6f) continue;
      float& est = h->dcEstimate[c];
      est = (sum / float(frames)) * (1.0f - a) + a * est;
      // The conversion drops the fraction towards zero: an estimate of 0.9 removes nothing, one of
      // -3.7 adds 3 to each sample.
      const int32_t offset = int32_t(est);
      for (uint32_t i = 0; i < frames; ++i) {
        const int32_t v = int32_t(x[size_t(i) * stride + c]) - offset;
        // Without the clamp a sample near full scale would wrap to the opposite sign: -32768 less
        // an offset of 10 is -32778, which is stored as -32768.
        x[size_t(i) * stride + c] = int16_t(std::max(-32768, std::min(32767, v)));
      }
    }
  }
}

// "audio.config" in `folder`, joined with one "/" (no path beyond the limit).
bool apiAudioConfigPath(const char* folder, std::string* path) {
  *path = folder;
  // The folder must not be empty, because back() needs a character; both callers test for that.
  // "/a" and "/a/" both give "/a/audio.config".
  if (path->back() != '/') path->push_back('/');
  path->append("audio.config");
  return path->size() <= kAudioConfigPathLimit;
}

// Compares only the leading characters and ignores case, so "initdelay 20" matches, and so does
// any longer word that starts with the key. A line with leading blanks does not match.
bool apiIsKeyLine(const char* line) { return strncasecmp(line, kAudioConfigKey, strlen(kAudioConfigKey)) == 0; }

// Whole lines of any length, stray NUL bytes included (nullptr at the end);
// `buffer` grows as needed and is freed by the caller.
const char* apiReadLine(FILE* file, char** buffer, size_t* size, size_t* length = nullptr) {
  // The length comes from getline and not from strlen, so a NUL inside a line does not cut it
  // short. At end of file the length is 0 and the result null, which ends the callers' loops.
  const ssize_t got = getline(buffer, size, file);
  if (length) *length = got > 0 ? size_t(got) : 0;
  return got >= 0 ? *buffer : nullptr;
}

// Shared by deletion and by a creation that failed part way. It leaves the handle's own memory and
// the logger to the caller.
void apiFreeParts(AudioEnhancementHandle* h) {
  AudioResample_Destroy(&h->converter);
  AlignedFree(h->converterBuffer);
  h->converterBuffer = nullptr;
  DataPreprocess_Free(&h->preprocess);
  AudioEnhancementImpl_Free(h->core);
  h->core = nullptr;
}

// The preprocessor and the core keep their own copies of the logger pointer, so this must run
// after each change of h->logger, or they would go on using a freed one.
void apiAttachLogger(AudioEnhancementHandle* h) {
  DataPreprocess_SetLogger(h->preprocess, h->logger);
  if (h->core) h->core->logger = h->logger;
}

// The format and its arguments are macros so that the same text goes to both the instance's logger
// and the process-wide route. The arguments are matched to the format by position alone: a new
// setting has to be added at the same place in both.
void apiLogConfig(AudioEnhancementHandle* h) {
  const AudioEnhancementConfig& c = h->config;
#define AE_CONFIG_FORMAT                                                                                              \
  "AE config: sampleRate:%d, frameLen:%d, Echo cancellation:%d, Echo suppression:%d, ES DT mode:%d, Timestamp "      \
  "Process:%d, stream align:%d, initDelay:%d, Digital AGC:%d, DRC:%d, micFixedGain:%d, Analog AGC:%d, Noise "        \
  "suppression:%d, Noise control:%d, Array Processing mode:0x%x, param:%d, Howling control:%d, loggingPath:(%s), "   \
  "Clock drift:%d, spkSampleRate:%d,longEchoLength:%d, spkHistoryLen:%d,forthDelay:%d, backDelay:%d,resetAEbyQS:%d, " \
  "hitCountThresQS:%d, weightQS:%d,resetAEbyEDS:%d, hitCountTimesEDS:%d"
#define AE_CONFIG_ARGS                                                                                                 \
  c.sampleRate, c.frameLen, c.echoCancellation, int(c.echoSuppression), int(c.esDtMode), int(c.timestampProcess),    \
      c.streamAlign, c.initDelay, int(c.digitalAgc), int(c.drc), c.micFixedGain, int(c.analogAgc),                    \
      int(c.noiseSuppression), int(c.noiseControl), unsigned(c.arrayProcessingMode), c.arrayProcessingParam,          \
      int(c.howlingControl), c.loggingPath, int(c.clockDrift), c.spkSampleRate, int(c.longEchoLength),               \
      c.spkHistoryLen, c.forthDelay, c.backDelay, int(c.resetAEbyQS), c.hitCountThresQS, c.weightQS,                  \
      int(c.resetAEbyEDS), c.hitCountTimesEDS
  AELOG_TEXT(h->logger, AELOG_STATE, 2, AE_CONFIG_FORMAT, AE_CONFIG_ARGS);
  AE_LOG_ROUTE(1, AE_CONFIG_FORMAT, AE_CONFIG_ARGS);
#undef AE_CONFIG_FORMAT
#undef AE_CONFIG_ARGS
}

PCMFormat apiFloatFormat(int32_t rate, uint32_t channels) {
  return PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, uint32_t(rate), channels);
}

}  // namespace

// Returns the stored delay in milliseconds, or 0 when there is none. As 0 is also a valid stored
// value, `found` tells the two apart.
int AudioConfig_ReadInitDelay(FILE* stream, bool* found) {
  if (found) *found = false;
  char* buffer = nullptr;
  size_t size = 0;
  int result = 0;
  while (const char* line = apiReadLine(stream, &buffer, &size)) {
    if (!apiIsKeyLine(line)) continue;
    int value = 0;
    // The first word is skipped and the number after it read: "InitDelay 37" gives 37, while
    // "InitDelay 120" is out of range and leaves 0 and not found.
    if (sscanf(line, "%*s %d", &value) == 1 && value >= -49 && value <= 99) {
      result = value;
      if (found) *found = true;
    }
    // The first key line decides, even if its value was rejected; later ones are not looked at.
    break;
  }
  // getline allocated this buffer, so it is released with free even when no line was read.
  free(buffer);
  return result;
}

// Collects all lines except the key lines, so the file can be rewritten with one fresh key line
// and the rest preserved.
void AudioConfig_KeptLines(FILE* stream, std::string* kept) {
  kept->clear();
  char* buffer = nullptr;
  size_t size = 0;
  size_t length = 0;
  // Unrelated lines are kept whole, whatever their length or bytes.
  while (const char* line = apiReadLine(stream, &buffer, &size, &length)) {
    if (!apiIsKeyLine(line)) kept->append(line, length);
  }
  free(buffer);
  // A last line without a newline gets one; otherwise the key line written after it would be
  // joined to it and not be found again.
  if (!kept->empty() && kept->back() != '\n') kept->push_back('\n');
}

extern "C" AudioEnhancementHandle* AudioEnhancement_Create(const PCMFormat* micFormat, const PCMFormat* spkFormat,
                                                           const PCMFormat* outFormat,
                                                           const AudioEnhancementConfig* config) {
  if (!micFormat || !spkFormat || !outFormat || !config) return nullptr;
  // 1.
  AudioEnhancementHandle* h =
      static_cast<AudioEnhancementHandle*>(AlignedMalloc(sizeof(AudioEnhancementHandle), 16));
  if (!h) return nullptr;
  h->micFormat = *micFormat;
  h->spkFormat = *spkFormat;
  h->outFormat = *outFormat;
  // The settings are copied because the steps below, and later processing, change them; the
  // caller's structure stays as it was.
  h->config = *config;
  AudioEnhancementConfig& c = h->config;
  // The paths are fixed-size arrays filled by the caller. Forcing a final zero keeps later string
  // reads inside them.
  c.loggingPath[AE_PATH_CHARS - 1] = 0;
  c.configPath[AE_PATH_CHARS - 1] = 0;

  // The DC estimates and the core's per-channel arrays hold eight channels.
  const bool formatsOk = ValidatePCMFormat(micFormat) && ValidatePCMFormat(outFormat) &&
                         micFormat->numChannels <= AE_MAX_MIC_CHANNELS &&
                         int64_t(outFormat->sampleRate) == int64_t(c.sampleRate) && c.windowType >= 0 &&
                         c.windowType <= 2 && c.sampleRate > 0 && c.frameLen > 0;
  // Nothing but the handle exists yet, so it alone is freed. The output rate must equal the
  // processing rate: the output stage converts sample format and channel count, never the number
  // of frames.
  if (!formatsOk) {
    AE_LOG_ROUTE(2, "AudioEnhancement_Create: unsupported formats or settings\n");
    AlignedFree(h);
    return nullptr;
  }
  // 2. - 3.
  if (c.readInitDelay) c.initDelay = AudioEnhancement_GetAudioConfig(h, c.configPath, 0);
  // Mode 2 keeps echo cancellation waiting until alignment reports an echo. With stream alignment
  // off it is treated as disabled, and the next block then clears the settings that depend on it.
  if (c.streamAlign == 0 && c.echoCancellation == 2) c.echoCancellation = 0;
  if (c.echoCancellation == 0) {
    c.echoSuppression = 0;
    c.streamAlign = 0;
    c.timestampProcess = 0;
    c.driven = 0;
    c.initDelay = 0;
  }
  // 4.
  h->sampleRate = c.sampleRate;
  h->frameLen = c.frameLen;
  // Samples per frame: 16000 Hz and 10 ms give 160. The product is taken in 64 bits so that a high
  // rate with a long frame does not overflow before the division.
  h->n = int32_t(int64_t(c.sampleRate) * c.frameLen / 1000);
  h->queueCapacity = 6 * h->n;
  // All microphone channels are kept only for array processing or for a dereverberation mode other
  // than 1; otherwise the internal microphone signal has a single channel.
  const bool arrayInput = c.arrayProcessingMode > 0 || (c.wpeEnabled && c.wpeMode != 1);
  h->micInternal = apiFloatFormat(c.sampleRate, arrayInput ? micFormat->numChannels : 1);
  h->spkInternal = apiFloatFormat(c.sampleRate, 1);
  h->outInternal = apiFloatFormat(c.sampleRate, c.stereoOutput ? 2 : 1);
  // Fixed at creation. It decides whether speaker buffers are accepted and whether a speaker frame
  // is read in each process call.
  h->useSpeaker = c.howlingControl || c.echoCancellation != 0;
  HRESULT hr = S_OK;
  // The core produces interleaved float. A converter and a one-frame buffer exist only if the
  // caller asked for something else; a null converter later means that the core writes straight
  // into the caller's memory.
  if (!PcmFormat_Equal(&h->outInternal, outFormat)) {
    hr = AudioResample_Create(&h->converter, &h->outInternal, outFormat, AUDIO_RESAMPLE_QUALITY_MEDIUM,
                              AUDIO_RESAMPLE_FLOAT32);
    h->converterFrameBytes = uint32_t(h->n) * PcmFormat_BytesPerFrame(&h->outInternal);
    h->converterBuffer = static_cast<float*>(AlignedMalloc(h->converterFrameBytes, 16));
    if (hr == S_OK && !h->converterBuffer) hr = E_OUTOFMEMORY;
  }
  // 5.
  if (hr == S_OK) {
    DataPreprocessSettings ps{};
    ps.frameLen = c.frameLen;
    ps.capacity = h->queueCapacity;
    ps.useSpeaker = h->useSpeaker;
    ps.micChannels = int(h->micInternal.numChannels);
    ps.spkChannels = int(h->spkInternal.numChannels);
    ps.sampleRate = c.sampleRate;
    ps.timestampProcess = c.timestampProcess;
    ps.streamAlign = c.streamAlign;
    ps.driven = c.driven;
    ps.initDelay = c.initDelay;
    ps.micFormat = *micFormat;
    ps.spkFormat = *spkFormat;
    ps.spkRateGiven = c.spkSampleRate > 0;
    ps.spkSampleRate = c.spkSampleRate;
    ps.resetAEbyQS = c.resetAEbyQS;
    ps.forthDelay = c.forthDelay;
    ps.backDelay = c.backDelay;
    ps.hitCountThresQS = c.hitCountThresQS;
    ps.weightQS = c.weightQS;
    ps.resetAEbyEDS = c.resetAEbyEDS;
    ps.hitCountTimesEDS = c.hitCountTimesEDS;
    hr = DataPreprocess_Create(&h->preprocess, &ps);
  }
  // 6.
  if (hr == S_OK) {
    AudioEnhancementCoreSettings s{};
    s.sampleRate = c.sampleRate;
    s.frameLen = c.frameLen;
    s.windowType = c.windowType;
    s.arrayOption = c.arrayOption;
    s.echoCancellation = c.echoCancellation;
    // Suppression needs cancellation, and the double-talk mode below needs suppression.
    // Suppression requested with cancellation off therefore gives false here and a dtMode of 0.
    s.echoSuppression = c.echoCancellation >= 1 && c.echoSuppression;
    s.dtMode = s.echoSuppression && c.esDtMode ? 2 : 0;
    s.noiseSuppression = c.noiseSuppression;
    s.stereoOutput = c.stereoOutput;
    s.lowCut = c.lowCut;
    s.longEchoLength = c.longEchoLength;
    s.spkHistoryLen = c.spkHistoryLen;
    s.noiseControl = c.noiseControl;
    s.digitalAgc = c.digitalAgc;
    s.analogAgc = c.analogAgc;
    s.drc = c.drc;
    s.micFixedGain = c.micFixedGain;
    s.howlingControl = c.howlingControl;
    s.arrayProcessingMode = c.arrayProcessingMode;
    s.streamAlign = c.streamAlign;
    s.arrayProcessingParam = c.arrayProcessingParam;
    s.beamformerType = c.beamformerType;
    s.arrayGeometry = c.arrayGeometry;
    s.arrayGeometryTable = c.arrayGeometryTable;
    // A disabled dereverberation is passed on as mode 0, whatever mode was configured.
    s.wpeMode = c.wpeEnabled ? c.wpeMode : 0;
    s.parallelEchoCancel = c.parallelEchoCancel;
    s.lowFreqHz = c.lowFreqHz;
    s.highFreqHz = c.highFreqHz;
    s.forthDelay = c.forthDelay;
    s.backDelay = c.backDelay;
    hr = AudioEnhancementImpl_Create(&h->core, &h->micInternal, &h->spkInternal, &h->outInternal, &s);
  }
  // 7.
  if (hr != S_OK) {
    // The first failing stage skips the ones after it through hr, so a single exit releases
    // whatever had been built.
    AE_LOG_ROUTE(2, "AudioEnhancement_Create failed, hr:%08x\n", unsigned(hr));
    apiFreeParts(h);
    AlignedFree(h);
    return nullptr;
  }
  // 8.
  AE_LOG_ROUTE(1, "AudioEnhancement_Create done\n");
  // Scales the smoothing to the frame length so that the estimate moves at the same speed in time
  // when buffers are one frame long: 10 ms gives 0.92, 20 ms gives 0.92 squared, about 0.846.
  h->dcSmoothing = powf(0.92f, float(c.frameLen) / 10.0f);
  AudioEnhancement_EnableLogging(h, 1, c.loggingPath);
  apiLogConfig(h);
  apiResetEnergyStats(h);
  return h;
}

extern "C" void AudioEnhancement_Delete(AudioEnhancementHandle* h) {
  if (!h) return;
  // Must come before the parts are freed, because the delay it saves is read from the
  // preprocessor.
  AudioEnhancement_SetAudioConfig(h, h->config.configPath, 0);
  AE_LOG_ROUTE(2, "AudioEnhancement_EnableLogging enabled: %d, path: %s", 0, "(null)");
  AELog_Free(h->logger);
  h->logger = nullptr;
  // Hands the null logger to the preprocessor and the core before they are torn down, so neither
  // can write to the logger just freed.
  apiAttachLogger(h);
  apiFreeParts(h);
  AlignedFree(h);
  AE_LOG_ROUTE(1, "AudioEnhancement_Delete done!\n");
}

extern "C" HRESULT AudioEnhancement_PutMicData(AudioEnhancementHandle* h, const AudioEnhancementBuffer* buffer) {
  if (!h || !buffer) return E_POINTER;
  // The repair runs before DC removal, since one NaN in the sum would make the channel's estimate
  // NaN in this and all later buffers.
  apiRepairFloatInput(h->micFormat, buffer);
  if (h->config.dcRemoval && buffer->data && buffer->frameCount > 0) apiRemoveDc(h, buffer);
  uint32_t accepted = 0;
  return DataPreprocess_HandleMicInput(h->preprocess, buffer->data, buffer->frameCount, buffer->timestamp, &accepted);
}

extern "C" HRESULT AudioEnhancement_PutSpkData(AudioEnhancementHandle* h, const AudioEnhancementBuffer* buffer) {
  if (!h) return E_POINTER;
  // Tested before the buffer, so an instance without a speaker path answers AE_S_NO_SPEAKER even
  // for a null buffer.
  if (!h->useSpeaker) return AE_S_NO_SPEAKER;
  if (!buffer) return E_POINTER;
  apiRepairFloatInput(h->spkFormat, buffer);
  uint32_t accepted = 0;
  return DataPreprocess_HandleSpkInput(h->preprocess, buffer->data, buffer->frameCount, buffer->timestamp, &accepted);
}

// Produces one frame of n samples per channel. `out->data` must have room for n frames in the
// output format. Negative results abort the call; positive ones are logged and processing goes on.
// The frame counter moves only when a call reaches the end.
extern "C" HRESULT AE_Process(AudioEnhancementHandle* h, AudioEnhancementBuffer* out) {
  if (!h || !out || !out->data) return E_POINTER;
  DataPreprocess* dp = h->preprocess;
  AudioEnhancementImpl* core = h->core;
  AudioEnhancementConfig& c = h->config;
  const uint64_t frame = h->frameCounter;
  const int32_t n = h->n;

  // 1.
  if (frame % 1000 == 0) {
    int micFill = 0, spkFill = 0;
    DataPreprocess_GetQueueFill(dp, &micFill, &spkFill);
    AE_LOG_ROUTE(2, "AE_Process: micQueuelength = %dms, spkQueuelength = %dms - Frame: %d", micFill / 48, spkFill / 48,
                 int(frame));
  }
  // 2. Alignment.
  bool micReady = false, spkReady = false;
  DataPreprocess_QueuesReady(dp, &micReady, &spkReady);
  if ((c.timestampProcess || c.streamAlign != 0) && micReady && spkReady) {
    // The two echo values come from the preprocessor itself and are handed back as they are; only
    // the far-end flag is fresh. The core's own echo results are passed in step 11, after
    // processing.
    DataPreprocess_SetCoreState(dp, core->farEndStrong, dp->coreEchoDetected, dp->coreEchoDelayMs);
    const HRESULT aligned = DataPreprocess_Align(dp);
    if (aligned < 0) return aligned;
    // Once the preprocessor has ended its alignment and has no samples pending, the setting is
    // cleared here too. Unless timestamp processing is on, later calls then skip this whole step.
    if (dp->pendingSamples == 0 && dp->streamAlign == 0) c.streamAlign = 0;
    core->cumulativeDelayMs = dp->cumulativeDelayMs;
    // Mode 2 becomes active cancellation at the first reported echo. The test on the core's own
    // setting makes this switch, and its log line, happen once.
    if (dp->report.echoHandled && c.echoCancellation == 2 && core->s.echoCancellation != 1) {
      core->s.echoCancellation = 1;
      AELOG_TEXT(h->logger, AELOG_STATE, 1,
                 "AE_Process: Echo is detected. Echo cancellation is now enabled - Frame: %lld", (long long)frame);
      AE_LOG_ROUTE(2, "AE_Process: Echo is detected. Echo cancellation is now enabled - Frame: %lld", (long long)frame);
    }
    // The core's clock shift adds up the queue adjustments, leaving out those reported together
    // with a glitch.
    if (dp->report.glitchFlag == 0 && dp->report.adjustment != 0) core->clockShift += float(dp->report.adjustment);
  }
  // 3.
  DataPreprocess_QueuesReady(dp, &micReady, &spkReady);
  // Leaves before anything is read from the queues or written to `out`, so the caller can add data
  // and call again for the same frame number.
  if (!micReady || !spkReady) {
    AELOG_TEXT(h->logger, AELOG_STATE, 1,
               "AE_Process: mic or spk queue is not ready, micQueueReady %d, spkQueueReady %d - Frame: %lld",
               int(micReady), int(spkReady), (long long)frame);
    return AE_S_NOT_READY;
  }
  // 4. - 6.
  int64_t t = 0;
  // The time buffers hold older samples first, and the new frame goes in at offset 5 * n. With n =
  // 160 it occupies samples 800 to 959, which the level check below reads.
  HRESULT status = DataPreprocess_ReadMicFrame(dp, core->micTime, core->micChannels, n, 5 * n, &t);
  if (status != S_OK) {
    AE_LOG_ROUTE(2, "AE_Process: DataPreprocess_ReadMicFrame failed, ar:%08x - Frame: %lld", unsigned(status),
                 (long long)frame);
    if (status < 0) return status;
  }
  float power = 0.0f;
  core->clipping = false;
  for (int32_t ch = 0; ch < core->micChannels; ++ch) {
    const float* x = core->micTime[ch] + 5 * n;
    int loud = 0;
    for (int32_t i = 0; i < n; ++i) {
      loud += fabsf(x[i]) > 0.96f;
      power += x[i] * x[i];
    }
    // Six or more samples above 0.96 within one channel count as clipping; a few isolated peaks do
    // not. One such channel sets the flag for the whole frame.
    if (loud > 5) core->clipping = true;
  }
  if (core->clipping) AELOG_TEXT(h->logger, AELOG_STATE, 3, "Mic signal: mic clipping happend. Frame :%d", int(frame));
  // The mean square over all channels is compared with 1e-8, which is -80 dB relative to a
  // full-scale value of 1.
  core->silence = power / float(core->micChannels * n) < 1e-8f;
  if (h->useSpeaker) {
    int64_t spkTs = 0;
    float* spk[1] = {core->spkTime};
    status = DataPreprocess_ReadSpkFrame(dp, spk, 1, n, 5 * n, &spkTs);
    if (status != S_OK) {
      AE_LOG_ROUTE(2, "AE_Process: DataPreprocess_ReadSpkFrame failed, ar:%08x - Frame: %lld", unsigned(status),
                   (long long)frame);
      if (status < 0) return status;
    }
  }
  // 7.
  if (h->converter) {
    AudioEnhancementImpl_Process(core, h->converterBuffer);
    uint32_t consumed = 0, produced = 0;
    // Input and output rates are equal, so n frames go in and the space offered is exactly n
    // frames of the output format.
    status = AudioResample_Process(h->converter, h->converterBuffer, h->converterFrameBytes, &consumed, out->data,
                                   uint32_t(n) * PcmFormat_BytesPerFrame(&h->outFormat), &produced);
    if (status != S_OK) {
      AE_LOG_ROUTE(2, "AE_Process: AudioResampleProcess failed, ar:%08x - Frame: %lld", unsigned(status),
                   (long long)frame);
      if (status < 0) return status;
    }
  } else {
    AudioEnhancementImpl_Process(core, static_cast<float*>(out->data));
  }
  // 8. - 10. Timestamps.
  out->frameCount = uint32_t(n);
  // Timestamps count 100 ns units, 10000 to the millisecond. The output is dated one frame before
  // the microphone frame: 160 samples at 16000 Hz are 10 ms, or 100000 units.
  int64_t ts = t - int64_t(n * 1000 / h->sampleRate) * 10000;
  const int64_t previous = dp->lastOutputTs;
  // With a given speaker rate the time is derived anew from the last raw microphone timestamp,
  // less what still waits in the queue. 320 queued samples at 16000 Hz take off 200000 units, or
  // 20 ms.
  if (c.spkSampleRate > 0) {
    int micFill = 0;
    DataPreprocess_GetQueueFill(dp, &micFill, nullptr);
    // 64-bit: the fill times 10^7 does not fit 32 bits.
    ts = dp->lastRawMicTs - int64_t(micFill) * 10000000 / h->sampleRate;
    if (ts <= previous) {
      AE_LOG_ROUTE(2,
                   "AE_Process: mic out timestamp error, currTs = %lld, preTs = %lld, micQueueLen = %dms - Frame: %lld",
                   (long long)ts, (long long)previous, micFill, (long long)frame);
      // Keeps output time moving forward in this mode: a time that stands still or goes back is
      // replaced by the previous one plus 1 ms.
      ts = previous + 10000;
    }
  }
  // Only reports a step that is not forward or exceeds 100 ms; the timestamp is used unchanged.
  // The first two frames are exempt because they have little or no history to compare with.
  if (c.timestampProcess && (ts <= previous || ts - previous > 1000000) && frame > 1) {
    AE_LOG_ROUTE(2,
                 "AudioEnhancement_ProcessStream mic timestamp error line = %d, Frame: %lld, LastmicTS: %lld,  micTS: "
                 "%lld",
                 600, (long long)frame, (long long)previous, (long long)ts);
  }
  out->timestamp = ts;
  dp->lastOutputTs = ts;
  // 11.
  if (c.streamAlign == 1 || c.streamAlign == 2) {
    // Gives the preprocessor this frame's echo results for use by the next alignment.
    DataPreprocess_SetCoreState(dp, core->farEndStrong, core->echoDetected, core->echoDelayMs);
  }
  // 12.
  ++h->frameCounter;
  // The statistics follow the first microphone channel alone, also with several microphones.
  const float micEnergy = core->inputEnergy[0];
  const float spkEnergy = core->spkEnergy;
  h->micEnergyMin = std::min(h->micEnergyMin, micEnergy);
  h->micEnergyMax = std::max(h->micEnergyMax, micEnergy);
  h->micEnergySum += micEnergy;
  h->spkEnergyMin = std::min(h->spkEnergyMin, spkEnergy);
  h->spkEnergyMax = std::max(h->spkEnergyMax, spkEnergy);
  h->spkEnergySum += spkEnergy;
  // The counter has already been advanced, so exactly 1000 energies lie in each sum, which is why
  // the averages divide by 1000. Calls that returned early added neither a count nor an energy.
  if (h->frameCounter % 1000 == 0) {
    AE_LOG_ROUTE(2,
                 "AE_Process: micEnergyMin = %.2f, micEnergyMax = %.2f, micEnergyAvg = %.2f, spkEnergyMin = %.2f, "
                 "spkEnergyMax = %.2f, spkEnergyAvg = %.2f, Frame: %d",
                 double(apiDb(h->micEnergyMin)), double(apiDb(h->micEnergyMax)), double(apiDb(h->micEnergySum / 1000)),
                 double(apiDb(h->spkEnergyMin)), double(apiDb(h->spkEnergyMax)), double(apiDb(h->spkEnergySum / 1000)),
                 int(h->frameCounter));
    apiResetEnergyStats(h);
  }
  // 13.
  return status;
}

// Resets the input side alone. The core, the frame counter, the energy statistics and the settings
// are not touched here.
extern "C" void AudioEnhancement_Reset(AudioEnhancementHandle* h) {
  if (h) DataPreprocess_Reset(h->preprocess);
}

extern "C" void AudioEnhancement_SetAudioInDRCParam(AudioEnhancementHandle* h, int gain) {
  if (!h) return;
  if (!h->config.drc || !h->core->drc) {
    AE_LOG_ROUTE(2, "AudioEnhancement_SetAudioInDRCParam bad state(DRC is disabled)!\n");
    return;
  }
  Drc_SetLevel(h->core->drc, gain);
  AE_LOG_ROUTE(1, "AudioEnhancement_SetAudioInDRCParam gain = %d", gain);
}

// Types 0 to 2 become levels 1 to 3, and any other type selects level 0. The level is set on one
// suppressor after another; if one fails, those before it keep the new level.
extern "C" HRESULT AudioEnhancement_SetEchoSuppressLevel(AudioEnhancementHandle* h, int type) {
  if (!h) return E_POINTER;
  AudioEnhancementImpl* core = h->core;
  if (!core->s.echoSuppression) {
    AE_LOG_ROUTE(2, "AudioEnhancement_SetEchoSuppressLevel bad state(echoSuppression is disabled)!\n");
    return E_ABORT;
  }
  const uint32_t level = type >= 0 && type <= 2 ? uint32_t(type) + 1 : 0;
  AE_LOG_ROUTE(1, "AudioEnhancement_SetEchoSuppressLevel suppressLevel=%d!", int(level));
  for (int32_t i = 0; i < core->suppressorCount; ++i) {
    const HRESULT hr = ES_SetLevel(core->suppressors[i], level);
    if (hr != S_OK) return hr;
  }
  return S_OK;
}

// Types 0 to 2 become levels 1 to 3 as for echo suppression, but here any other type is refused
// and the current level stays.
extern "C" HRESULT AudioEnhancement_SetNoiseSuppressLevel(AudioEnhancementHandle* h, int type) {
  if (!h) return E_POINTER;
  if (!h->core->noiseSuppressor) {
    AE_LOG_ROUTE(2, "AudioEnhancement_SetNoiseSuppressLevel bad state(noiseSuppression is disabled)!\n");
    return E_ABORT;
  }
  if (type < 0 || type > 2) {
    AE_LOG_ROUTE(1, "AudioEnhancement_SetNoiseSuppressLevel failed, unsupprted level=%d!\n", type);
    return E_INVALIDARG;
  }
  AE_LOG_ROUTE(1, "AudioEnhancement_SetNoiseSuppressLevel suppressLevel=%d!", type + 1);
  NS_SetLevel(h->core->noiseSuppressor, uint32_t(type) + 1);
  return S_OK;
}

extern "C" HRESULT AudioEnhancement_SetEqualizer(AudioEnhancementHandle* h,
                                                 const AudioEnhancementEqualizer* equalizer) {
  if (!h) return E_POINTER;
  return AudioEnhancementImpl_SetEqualizer(h->core, equalizer);
}

namespace {

// Bit 1 of the mask selects the microphone detector and bit 2 the speaker detector, so 3 switches
// both. A detector that was not created is passed over without an error. Switching off also clears
// the detector, so a later start does not continue from old history.
void apiHowlingSwitch(AudioEnhancementHandle* h, int mask, bool enable) {
  AudioEnhancementImpl* core = h->core;
  if ((mask & 1) && core->howlingMic) {
    core->howlingMicEnabled = enable;
    if (!enable) HD_Clear(core->howlingMic);
  }
  if ((mask & 2) && core->howlingSpk) {
    core->howlingSpkEnabled = enable;
    if (!enable) HD_Clear(core->howlingSpk);
  }
}

}  // namespace

extern "C" void AudioEnhancement_StartHowlingDetect(AudioEnhancementHandle* h, int mask) {
  if (!h) return;
  AE_LOG_ROUTE(1, "AudioEnhancement_StartHowlingDetect, mask %d", mask);
  apiHowlingSwitch(h, mask, true);
}

extern "C" void AudioEnhancement_StopHowlingDetect(AudioEnhancementHandle* h, int mask) {
  if (!h) return;
  AE_LOG_ROUTE(1, "AudioEnhancement_StopHowlingDetect, mask %d", mask);
  apiHowlingSwitch(h, mask, false);
}

extern "C" HRESULT AudioEnhancement_SetDeviceInfo(AudioEnhancementHandle* h, const AudioEnhancementDeviceInfo* micInfo,
                                                  const AudioEnhancementDeviceInfo* spkInfo, bool sameClock) {
  if (!h || !micInfo || !spkInfo) return E_POINTER;
  DataPreprocess_SetSameClock(h->preprocess, sameClock);
  // Analog gain control follows the device: a microphone without hardware gain turns the setting
  // off.
  h->config.analogAgc = micInfo->hardwareGain != 0;
  AudioEnhancementImpl_SetDeviceInfo(h->core, micInfo, spkInfo, sameClock);
  return S_OK;
}

extern "C" HRESULT AudioEnhancement_OnDeviceEvent(AudioEnhancementHandle* h, const AudioEnhancementDeviceEvent* event) {
  if (!h || !h->core || !event) return E_POINTER;
  AudioEnhancementImpl_OnDeviceEvent(h->core, event);
  return S_OK;
}

// Replaces the logger; creation uses it too. Returns 0 on success and 1 without a handle or when
// the new logger cannot be set up. In that last case the old logger is already gone and the parts
// are left with none.
extern "C" int AudioEnhancement_EnableLogging(AudioEnhancementHandle* h, int enable, const char* path) {
  AE_LOG_ROUTE(2, "AudioEnhancement_EnableLogging enabled: %d, path: %s", enable, path ? path : "(null)");
  if (!h) return 1;
  AELog_Free(h->logger);
  h->logger = nullptr;
  int result = 0;
  if (enable) {
    h->logger = AELog_Init(path);
    if (!h->logger) result = 1;
  }
  apiAttachLogger(h);
  return result;
}

// The handle is not used, which lets creation call this before the preprocessor exists. A missing
// folder, an unknown type, an unreadable file and an absent key all give 0.
extern "C" int AudioEnhancement_GetAudioConfig(AudioEnhancementHandle*, const char* folder, int type) {
  AE_LOG_ROUTE(1, "AudioEnhancement_GetAudioConfig, path: %s, type = %d", folder ? folder : "(null)", type);
  if (!folder || !*folder || type != 0) return 0;
  std::string path;
  if (!apiAudioConfigPath(folder, &path)) return 0;
  FILE* file = fopen(path.c_str(), "r");
  if (!file) return 0;
  bool found = false;
  const int value = AudioConfig_ReadInitDelay(file, &found);
  fclose(file);
  if (found) AE_LOG_ROUTE(1, "AudioEnhancement_GetAudioConfig succed, type = %d, value = %d", type, value);
  return value;
}

extern "C" void AudioEnhancement_SetAudioConfig(AudioEnhancementHandle* h, const char* folder, int type) {
  AE_LOG_ROUTE(1, "AudioEnhancement_SetAudioConfig, path: %s, type = %d", folder ? folder : "(null)", type);
  if (!h || !folder || !*folder || type != 0) return;
  const double delay = h->preprocess ? h->preprocess->cumulativeDelayMs : 0.0;
  // The fraction is cut, then the value is held to -50 to 100. The reader accepts -49 to 99 only,
  // so a delay that reaches either end is stored but counts as not found later: 250.7 is written
  // as 100 and read as 0.
  const double clamped = std::max(-50.0, std::min(100.0, std::trunc(delay)));
  const int value = int(clamped);
  AE_LOG_ROUTE(1, "AudioEnhancement_SetAudioConfig, spkDelay = %f, configVal = %d", delay, value);
  std::string path;
  if (!apiAudioConfigPath(folder, &path)) return;
  std::string kept;
  // The old content has to be collected first, because opening the file for writing below empties
  // it. A file that does not exist yet simply leaves nothing to keep.
  if (FILE* file = fopen(path.c_str(), "r")) {
    AudioConfig_KeptLines(file, &kept);
    fclose(file);
  }
  FILE* file = fopen(path.c_str(), "w");
  if (!file) return;
  // The kept text may hold NUL bytes: written as bytes, then the key line.
  fwrite(kept.data(), 1, kept.size(), file);
  fprintf(file, "%s %d\n", kAudioConfigKey, value);
  fclose(file);
}

// Hands out a pending gain request once: the flag is cleared, so the next call returns false until
// the core raises a new request. `gainDb` is left alone when the result is false.
extern "C" bool AudioEnhancement_GetAnalogGain(AudioEnhancementHandle* h, float* gainDb) {
  if (!h || !gainDb || !h->core->analogRequest) return false;
  *gainDb = h->core->analogRequestGainDb;
  h->core->analogRequest = false;
  return true;
}

// Without a microphone selector the answer is E_NOTIMPL. If the selector has no choice,
// E_UNEXPECTED is returned and `channel` holds -1.
extern "C" HRESULT AudioEnhancement_GetMicArrayBestChannel(AudioEnhancementHandle* h, int* channel) {
  if (!h || !h->core || !channel) return E_POINTER;
  if (!h->core->selector) return E_NOTIMPL;
  *channel = MicSel_GetBest(h->core->selector);
  return *channel == -1 ? E_UNEXPECTED : S_OK;
}

extern "C" bool AudioEnhancement_IsEchoDetected(AudioEnhancementHandle* h) {
  return h && h->preprocess && h->preprocess->report.echoHandled;
}

// The microphone detector contributes 1 and the speaker detector 2, the same bits as in the start
// and stop masks; 3 means both have fired.
extern "C" int AudioEnhancement_GetHowlingState(AudioEnhancementHandle* h) {
  if (!h) return 0;
  return (h->core->howlingMicFired ? 1 : 0) | (h->core->howlingSpkFired ? 2 : 0);
}

// Level of the first microphone channel as the core last stored it. A null handle gives -120, the
// same as silence.
extern "C" float AudioEnhancement_GetMicEnergyDb(AudioEnhancementHandle* h) {
  return h ? apiDb(h->core->inputEnergy[0]) : -120.0f;
}

extern "C" float AudioEnhancement_GetSpkEnergyDb(AudioEnhancementHandle* h) {
  return h ? apiDb(h->core->spkEnergy) : -120.0f;
}

extern "C" int AudioEnhancement_GetPreprocessState(AudioEnhancementHandle* h) {
  return h && DataPreprocess_GetResetRequest(h->preprocess) ? 1 : 0;
}
