/*
 * Examines a microphone recording, and for the start delay also a speaker recording, for clipping,
 * reverberation time, clock drift and delay, and reports the findings as JSON text. Opening checks
 * the files and creates the analysers and buffers asked for; AudioDiagnose_Run then reads 10-ms
 * blocks once and feeds each analyser in its part of the timeline. Clipping and delay follow the
 * block number, while drift and reverberation are counted from the block where the tone is found.
 * The two process calls open, run, report and free in one go; AudioDiagnose only opens and leaves
 * the other steps to the caller.
 */
#include "audio_enhancement/source/AudioDiagnose.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/ClockDrift.h"
#include "audio_enhancement/source/DiagnosisAnalysers.h"
#include "audio_enhancement/source/PcmFormat.h"
#include "audio_enhancement/source/WavFile.h"

namespace {

// The timeline, in 10-ms blocks.
constexpr uint32_t kDiagLoudestBlocks = 60;
constexpr uint32_t kDiagClipFrom = 50;
// The comparison is strict, so the delay phase covers blocks 61 to 632, after the loudest channel
// has been chosen at block 60.
constexpr uint32_t kDiagDelayFrom = 60;
constexpr uint32_t kDiagDelayMicBlocks = 572;
constexpr uint32_t kDiagDelaySpkBlocks = 500;
// Speaker storage starts 22 blocks after microphone storage: its 500 blocks are delay blocks 23 to
// 522, which leaves 50 later microphone blocks.
constexpr int32_t kDiagDelayOffsetBlocks = -22;
// 480 samples in 10 ms are 48000 a second, whatever the rates of the two files.
constexpr uint32_t kDiagDelayBlock = 480;
constexpr uint32_t kDiagToneFrom = 1350;
constexpr uint32_t kDiagToneByDelayFrom = 1380;
// Both ends are excluded, so 149 to 151 crossings match: in 10 ms that is 14.9 to 15.1 kHz, around
// the pilot frequency below.
constexpr uint32_t kDiagToneCrossingsLow = 148, kDiagToneCrossingsHigh = 152;
// Counted from the tone block: drift takes blocks 48 to 1047, which are the 10 seconds its
// estimator is created for, and reverberation starts at 1098.
constexpr uint32_t kDiagDriftFirst = 48, kDiagDriftBlocks = 1000, kDiagReverbStart = 1098;
constexpr uint32_t kDiagReverbBlocks = 500;
constexpr uint32_t kDiagRt60LowMs = 1, kDiagRt60HighMs = 1499, kDiagReverberantMs = 550;
constexpr float kDiagPilotHz = 15000.0f;
constexpr float kDiagDriftSeconds = 10.0f;
constexpr uint32_t kDiagMaxChannels = 8;  // what the clipping and clock-drift analysers take
constexpr int32_t kDiagDelayStatusFloor = -200;

}  // namespace

// Owns both files, the analysers and the buffers. Pointers of analyses that are off or could not
// be created stay null, and AudioDiagnose_Run skips those.
struct AudioDiagnoseRecord {
  WavFileIO mic;
  WavFileIO spk;
  PCMFormat micFormat;
  PCMFormat spkFormat;
  bool spkInUse;
  // Set by the first run; the files are read to their end, so a second run would have nothing to
  // analyse.
  bool ran;
  ClipDetector* clip;
  Rt60Meter* rt60;
  ClockDrift* drift;
  InitDelayDetector* delay;
  uint8_t* micBlock;    // one block of the microphone file
  uint8_t* spkBlock;    // one block of the speaker file
  uint8_t* monoBlock;   // the loudest microphone channel of a block
  float* delayMic;      // 572 delay blocks at the detector's rate
  float* delaySpk;      // 500 of them
  float* convertedMic;  // one block each at the detector's rate
  float* convertedSpk;
  uint8_t* reverb;      // the 500 blocks of the reverberation phase
  AudioDiagnoseResults results;
};

namespace {

bool fileExists(const char* path) { return path && access(path, F_OK) == 0; }
// Write permission is required too, so a read-only recording is refused although it is opened only
// for reading.
bool fileUsable(const char* path) { return access(path, R_OK | W_OK) == 0; }

uint32_t sampleBytes(const PCMFormat& f) { return f.containerSize / 8; }

// The analysis takes 16-bit integer or float data at 1000 Hz or more (10-ms
// blocks of at least 10 frames, a non-zero ms conversion of RT60 slopes).
bool analysableFormat(const PCMFormat& f) {
  // sampleOf knows just these two layouts, so a format added here needs a branch there as well.
  const bool pcm16 = f.formatType == PCM_FORMAT_PCM && f.bitsPerSample == 16 && f.containerSize == 16;
  const bool flt = f.formatType == PCM_FORMAT_IEEE_FLOAT && f.bitsPerSample == 32 && f.containerSize == 32;
  return (pcm16 || flt) && f.numChannels >= 1 && f.numChannels <= kDiagMaxChannels && f.sampleRate >= 1000 &&
         f.sampleRate <= 192000;
}

// Opens one file and logs its format; `label` picks the microphone's or the
// speaker's lines.
bool openWav(WavFileIO* wav, PCMFormat* format, const char* path, bool speaker, bool withSize) {
  if (WavFile_Open(wav, path, nullptr, 0, WAVFILE_MODE_READ) != WAVFILE_OK) {
    AE_LOG_ROUTE(3, speaker ? "AudioDiagnose: wavSpk file(%s) can not be opened\n"
                            : "AudioDiagnose: wav file(%s) can not be opened\n",
                 path);
    return false;
  }
  AE_LOG_ROUTE(1, speaker ? "Open wavSpk file(%s)\n" : "Open wav file(%s)\n", path);
  PcmFormat_FromWaveFormat(WavFile_GetFormat(wav), format);
  const int rate = int(format->sampleRate), bits = int(format->bitsPerSample), channels = int(format->numChannels),
            type = int(format->formatType), size = int(WavFile_GetDataSize(wav));
  if (speaker && withSize) {
    AE_LOG_ROUTE(1,
                 "WavFormatSpk: sampleRateSpk = %d, bitperSampleSpk = %d, channelNumSpk = %d, formatTypeSpk = %d, "
                 "size = %d\n",
                 rate, bits, channels, type, size);
  } else if (speaker) {
    AE_LOG_ROUTE(1, "WavFormatSpk: sampleRateSpk = %d, bitperSampleSpk = %d, channelNumSpk = %d, formatTypeSpk = %d\n",
                 rate, bits, channels, type);
  } else if (withSize) {
    AE_LOG_ROUTE(1, "WavFormat: sampleRate = %d, bitperSample = %d, channelNum = %d, formatType = %d, size = %d\n",
                 rate, bits, channels, type, size);
  } else {
    AE_LOG_ROUTE(1, "WavFormat: sampleRate = %d, bitperSample = %d, channelNum = %d, formatType = %d\n", rate, bits,
                 channels, type);
  }
  // The file is still open on this path; the caller closes it through AudioDiagnose_Free.
  if (!analysableFormat(*format)) {
    AE_LOG_ROUTE(3, speaker ? "AudioDiagnose: wavSpk file(%s) has a format the analysis cannot take\n"
                            : "AudioDiagnose: wav file(%s) has a format the analysis cannot take\n",
                 path);
    return false;
  }
  return true;
}

// Shared by both entry points: the process one checks and opens the
// speaker file whatever the flags and logs the formats without sizes.
AudioDiagnoseRecord* openDiagnosis(const char* micPath, const char* spkPath, bool isReverbEn, bool isClockDriftEn,
                                   bool isInitDelayEn, bool speakerAlways) {
  // With speakerAlways the file must exist and be valid, but its blocks are read only if the delay
  // detector is created.
  const bool needSpk = speakerAlways || isInitDelayEn;
  const char* mic = micPath ? micPath : "";
  const char* spk = spkPath ? spkPath : "";
  if (!fileExists(micPath)) {
    AE_LOG_ROUTE(3, "AudioDiagnose: wav file(%s) dose not exist\n", mic);
    return nullptr;
  }
  if (needSpk && !fileExists(spkPath)) {
    AE_LOG_ROUTE(3, "AudioDiagnose: wavSpk file(%s) dose not exist\n", spk);
    return nullptr;
  }
  if (!fileUsable(mic)) {
    AE_LOG_ROUTE(3, "AudioDiagnose: wav file(%s) can not be read & write\n", mic);
    return nullptr;
  }
  if (needSpk && !fileUsable(spk)) {
    AE_LOG_ROUTE(3, "AudioDiagnose: wavSpk file(%s) can not be read & write\n", spk);
    return nullptr;
  }
  auto* d = static_cast<AudioDiagnoseRecord*>(PlainMalloc(sizeof(AudioDiagnoseRecord)));
  if (!d) return nullptr;
  // PlainMalloc does not clear memory, and AudioDiagnose_Free may get this record half filled, so
  // unset pointers have to be null.
  memset(d, 0, sizeof(*d));
  // These values stay, and are reported, if the recording ends before the delay phase does.
  d->results.gccInitDelayMs = INIT_DELAY_NONE;
  d->results.adaptiveInitDelayMs = INIT_DELAY_NONE;
  const bool withSize = !speakerAlways;
  if (!openWav(&d->mic, &d->micFormat, mic, false, withSize) ||
      (needSpk && !openWav(&d->spk, &d->spkFormat, spk, true, withSize))) {
    AudioDiagnose_Free(d);
    return nullptr;
  }
  const uint32_t micFrames = d->micFormat.sampleRate / 100;
  const uint32_t micFrameBytes = PcmFormat_BytesPerFrame(&d->micFormat);
  bool ok = true;
  if (isInitDelayEn) {
    AE_LOG_ROUTE(1, "isInitDelayEn = true\n");
    d->delay = InitDelay_Create(&d->micFormat, &d->spkFormat);
    // A detector that cannot be created only drops this analysis, whereas a failed buffer below
    // ends the whole diagnosis.
    if (d->delay) {
      d->spkInUse = true;
      d->spkBlock = static_cast<uint8_t*>(
          PlainMalloc(size_t(d->spkFormat.sampleRate / 100) * PcmFormat_BytesPerFrame(&d->spkFormat)));
      d->monoBlock = static_cast<uint8_t*>(PlainMalloc(size_t(micFrames) * sampleBytes(d->micFormat)));
      d->delayMic = static_cast<float*>(PlainMalloc(sizeof(float) * kDiagDelayBlock * kDiagDelayMicBlocks));
      d->delaySpk = static_cast<float*>(PlainMalloc(sizeof(float) * kDiagDelayBlock * kDiagDelaySpkBlocks));
      d->convertedMic = static_cast<float*>(PlainMalloc(sizeof(float) * kDiagDelayBlock));
      d->convertedSpk = static_cast<float*>(PlainMalloc(sizeof(float) * kDiagDelayBlock));
      ok = d->spkBlock && d->monoBlock && d->delayMic && d->delaySpk && d->convertedMic && d->convertedSpk;
    }
  }
  if (ok && isReverbEn) {
    AE_LOG_ROUTE(1, "isReverbEn = true\n");
    d->rt60 = Rt60_Create(&d->micFormat, true);
    if (d->rt60) {
      // Holds all channels of 5 seconds: at 48 kHz, 16-bit mono that is 480 * 2 * 500 = 480000
      // bytes.
      d->reverb = static_cast<uint8_t*>(PlainMalloc(size_t(micFrames) * micFrameBytes * kDiagReverbBlocks));
      ok = d->reverb != nullptr;
    }
  }
  if (ok && isClockDriftEn) {
    AE_LOG_ROUTE(1, "isClockDriftEn = true\n");
    // Null when the estimator cannot be made for this rate: the speaker
    // rate then stays unmeasured.
    d->drift = ClockDrift_Create(&d->micFormat, kDiagDriftSeconds, kDiagPilotHz, true);
  }
  if (ok) {
    d->clip = Clip_Create(&d->micFormat, 5);
    d->micBlock = static_cast<uint8_t*>(PlainMalloc(size_t(micFrames) * micFrameBytes));
    // The clip detector is not part of the test: without it the run goes on and counts no clipped
    // blocks.
    ok = d->micBlock != nullptr;
  }
  if (!ok) {
    AudioDiagnose_Free(d);
    return nullptr;
  }
  return d;
}

// `i` counts interleaved samples, so callers pass frame * channels + channel. memcpy is used
// because a byte buffer may not be read as another type directly. 16-bit values scale to -1.0 up
// to just under 1.0, for example 16384 to 0.5.
float sampleOf(const uint8_t* block, const PCMFormat& f, size_t i) {
  if (f.formatType == PCM_FORMAT_PCM) {
    int16_t v;
    memcpy(&v, block + i * 2, 2);
    return float(v) * (1.0f / 32768.0f);
  }
  float v;
  memcpy(&v, block + i * 4, 4);
  return v;
}

// Downward zero crossings (x >= 0 followed by x < 0) of one channel.
uint32_t downwardCrossings(const uint8_t* block, const PCMFormat& f, uint32_t frames, uint32_t channel) {
  // A tone crosses downward once per period, so the count times 100 is its frequency: 150 means 15
  // kHz. A crossing that falls between two blocks is not seen, so a steady tone can come out one
  // short.
  uint32_t count = 0;
  const uint32_t channels = f.numChannels;
  bool wasNonNegative = sampleOf(block, f, channel) >= 0.0f;
  for (uint32_t i = 1; i < frames; ++i) {
    const bool nonNegative = sampleOf(block, f, size_t(i) * channels + channel) >= 0.0f;
    count += wasNonNegative && !nonNegative;
    wasNonNegative = nonNegative;
  }
  return count;
}

// Writes `text` into out at *len, as far as it fits.
void append(char* out, size_t capacity, size_t* len, const char* text) {
  if (!out || capacity == 0) return;
  const int n = snprintf(out + *len, capacity - *len, "%s", text);
  // snprintf returns the length it wanted, so after a cut *len is pinned to the terminator. With
  // capacity 8 and *len 5, "abcd" writes "ab" and sets 7; later calls then add nothing.
  if (n > 0) *len = *len + size_t(n) < capacity ? *len + size_t(n) : capacity - 1;
}

void setEmptyResult(char* result) {
  if (result) snprintf(result, AUDIO_DIAGNOSE_RESULT_SIZE, "{}");
}

// Takes over `d` and frees it. `result` may be null, otherwise it needs AUDIO_DIAGNOSE_RESULT_SIZE
// bytes. True means that the files were opened and analysed, not that they were long enough for
// each phase.
bool finish(AudioDiagnoseRecord* d, char* result, bool isReverbEn, bool isClockDriftEn, bool isInitDelayEn) {
  if (!d) {
    setEmptyResult(result);
    return false;
  }
  AudioDiagnose_Run(d);
  char report[AUDIO_DIAGNOSE_RESULT_SIZE];
  AudioDiagnose_BuildReport(&d->results, isReverbEn, isClockDriftEn, isInitDelayEn, report, sizeof(report));
  AudioDiagnose_Free(d);
  if (result) memcpy(result, report, strlen(report) + 1);
  AE_LOG_ROUTE(1, "AudioDiagnose: %s\n", report);
  return true;
}

}  // namespace

// The caller goes on with AudioDiagnose_Run, reads the results and ends with AudioDiagnose_Free.
// The speaker path matters only with isInitDelayEn.
extern "C" AudioDiagnoseRecord* AudioDiagnose(const char* micPath, const char* spkPath, bool isReverbEn,
                                              bool isClockDriftEn, bool isInitDelayEn) {
  return openDiagnosis(micPath, spkPath, isReverbEn, isClockDriftEn, isInitDelayEn, false);
}

extern "C" void AudioDiagnose_Free(AudioDiagnoseRecord* d) {
  if (!d) return;
  WavFile_Close(&d->mic);
  WavFile_Close(&d->spk);
  Clip_Destroy(d->clip);
  Rt60_Destroy(d->rt60);
  ClockDrift_Free(d->drift);
  InitDelay_Destroy(d->delay);
  PlainFree(d->micBlock);
  PlainFree(d->spkBlock);
  PlainFree(d->monoBlock);
  PlainFree(d->delayMic);
  PlainFree(d->delaySpk);
  PlainFree(d->convertedMic);
  PlainFree(d->convertedSpk);
  PlainFree(d->reverb);
  PlainFree(d);
}

// Points into the record, so it is valid until AudioDiagnose_Free; before the run it shows the
// starting values.
extern "C" const AudioDiagnoseResults* AudioDiagnose_GetResults(const AudioDiagnoseRecord* d) {
  return d ? &d->results : nullptr;
}

extern "C" void AudioDiagnose_Run(AudioDiagnoseRecord* d) {
  if (!d || d->ran) return;
  d->ran = true;
  const PCMFormat& f = d->micFormat;
  const uint32_t frames = f.sampleRate / 100, channels = f.numChannels;
  // For 48 kHz 16-bit stereo this is 480 * 4 = 1920 bytes.
  const uint32_t blockBytes = frames * PcmFormat_BytesPerFrame(&f);
  const uint32_t spkBlockBytes = d->spkInUse ? d->spkFormat.sampleRate / 100 * PcmFormat_BytesPerFrame(&d->spkFormat) : 0;
  // The tone search and the RT60 measurement look at no more than the first two channels.
  const uint32_t firstChannels = channels < 2 ? channels : 2;
  double energy[kDiagMaxChannels] = {};
  uint32_t loudest = 0;
  bool spkEnded = false, delayDone = d->delay == nullptr, toneFound = false, reverbBegun = false;
  uint32_t delayBlocks = 0, spkStored = 0, sinceTone = 0, sinceReverb = 0;
  AudioDiagnoseResults& res = d->results;

  for (uint32_t r = 0;; ++r) {
    // A short read ends the run, so an incomplete last block is never analysed.
    if (WavFile_Read(&d->mic, d->micBlock, blockBytes) != int32_t(blockBytes)) break;
    if (d->spkInUse && !spkEnded && WavFile_Read(&d->spk, d->spkBlock, spkBlockBytes) != int32_t(spkBlockBytes))
      spkEnded = true;
    // A speaker file shorter than the microphone's therefore freezes the results at this block,
    // including those that need only the microphone.
    if (spkEnded) continue;  // without speaker blocks the rest is only read

    if (r < kDiagLoudestBlocks) {
      for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) {
          // Sums squares per channel over blocks 0 to 59, the first 600 ms.
          const double x = sampleOf(d->micBlock, f, size_t(i) * channels + c);
          energy[c] += x * x;
        }
    } else if (r == kDiagLoudestBlocks) {
      // The strict comparison keeps the lower channel on a tie.
      for (uint32_t c = 1; c < channels; ++c)
        if (energy[c] > energy[loudest]) loudest = c;
    }

    // Counts blocks and not samples, from block 51 up to the one where the reverberation phase
    // begins.
    if (r > kDiagClipFrom && !reverbBegun && d->clip && Clip_Check(d->clip, d->micBlock, frames)) ++res.clippedBlocks;

    if (!delayDone && r > kDiagDelayFrom) {
      // Counts from 1, hence the c - 1 in the offset below.
      const uint32_t c = ++delayBlocks;
      const uint32_t bytes = sampleBytes(f);
      for (uint32_t i = 0; i < frames; ++i)
        memcpy(d->monoBlock + size_t(i) * bytes, d->micBlock + (size_t(i) * channels + loudest) * bytes, bytes);
      // The detector gets one microphone channel but the whole speaker block. Adaptation runs on
      // each pair of blocks, while the correlation needs the stored series and runs once at the
      // end.
      InitDelay_ConvertBlocks(d->delay, d->monoBlock, d->spkBlock, d->convertedMic, d->convertedSpk);
      InitDelay_Adapt(d->delay, d->convertedMic, d->convertedSpk);
      memcpy(d->delayMic + size_t(c - 1) * kDiagDelayBlock, d->convertedMic, sizeof(float) * kDiagDelayBlock);
      // First true at c = 23, which lines the stored speaker series up with the offset of -22
      // given to InitDelay_Correlate.
      if (c > uint32_t(-kDiagDelayOffsetBlocks) && spkStored < kDiagDelaySpkBlocks)
        memcpy(d->delaySpk + size_t(spkStored++) * kDiagDelayBlock, d->convertedSpk, sizeof(float) * kDiagDelayBlock);
      if (c == kDiagDelayMicBlocks) {
        res.gccInitDelayMs = InitDelay_Correlate(d->delay, d->delayMic, d->delaySpk, kDiagDelayBlock, kDiagDelayMicBlocks,
                                                 kDiagDelaySpkBlocks, kDiagDelayOffsetBlocks);
        res.adaptiveInitDelayMs = InitDelay_GetAdaptiveDelay(d->delay);
        res.initDelayStatus = res.adaptiveInitDelayMs >= kDiagDelayStatusFloor;
        // Must be set here: block 573 would be written past the end of delayMic.
        delayDone = true;
      }
    }

    if (!toneFound) {
      if (r > kDiagToneFrom) {
        for (uint32_t c = 0; c < firstChannels && !toneFound; ++c) {
          const uint32_t n = downwardCrossings(d->micBlock, f, frames, c);
          toneFound = n > kDiagToneCrossingsLow && n < kDiagToneCrossingsHigh;
        }
      }
      // Second way to start the later phases: from block 1381 on, two positive delays are enough
      // even if no channel shows the tone.
      if (r > kDiagToneByDelayFrom && res.gccInitDelayMs > 0 && res.adaptiveInitDelayMs > 0) toneFound = true;
    }

    if (toneFound && !reverbBegun) {
      // j is 0 in the block where the tone was found, because this code runs in the same pass.
      const uint32_t j = sinceTone++;
      if (j >= kDiagDriftFirst && j < kDiagDriftFirst + kDiagDriftBlocks && d->drift)
        ClockDrift_Process(d->drift, d->micBlock, frames, CLOCKDRIFT_METHOD_FFT);
      if (j == kDiagDriftFirst + kDiagDriftBlocks && d->drift) {
        const double rate = ClockDrift_GetSampleRate(d->drift);
        // Kept in hundredths of a hertz, rounded down: 48000.5 Hz becomes 4800050. A rate of zero
        // or below becomes 0.
        res.spkSampleRate100 = uint32_t(floor((rate > 0.0 ? rate : 0.0) * 100.0));
      }
      // Set before the test below, so this same block is the first one stored. With the tone at
      // block 1351, the earliest possible, storage covers blocks 2449 to 2948, so RT60 needs about
      // 29.5 seconds of recording.
      if (j == kDiagReverbStart) reverbBegun = true;
    }

    if (reverbBegun && d->rt60 && sinceReverb < kDiagReverbBlocks) {
      const uint32_t k = sinceReverb++;
      memcpy(d->reverb + size_t(k) * blockBytes, d->micBlock, blockBytes);
      // Reached once, when the buffer holds its 500th block; sinceReverb then stops further
      // copies.
      if (k == kDiagReverbBlocks - 1) {
        uint32_t sum = 0, count = 0;
        for (uint32_t c = 0; c < firstChannels; ++c) {
          // A negative result wraps to a huge unsigned number, so the upper limit below rejects it
          // as well.
          const uint32_t ms = uint32_t(lroundf(Rt60_Measure(d->rt60, d->reverb, kDiagReverbBlocks * frames, c)));
          if (ms >= kDiagRt60LowMs && ms <= kDiagRt60HighMs) {
            sum += ms;
            ++count;
          }
        }
        // Averages only the channels in range: 500 and 620 give 560, while 500 and 1600 give 500.
        // With none in range the result is 0.
        res.rt60Ms = count ? sum / count : 0;
      }
    }
  }
}

extern "C" size_t AudioDiagnose_BuildReport(const AudioDiagnoseResults* res, bool isReverbEn, bool isClockDriftEn,
                                            bool isInitDelayEn, char* out, size_t capacity) {
  if (!res || !out || capacity == 0) return 0;
  size_t len = 0;
  out[0] = '\0';
  // The longest piece is the adaptive delay: 21 characters of text, up to 11 for the number, and
  // the terminator.
  char number[48];
  append(out, capacity, &len, res->clippedBlocks ? "{\"isClipping\":true" : "{\"isClipping\":false");
  if (isReverbEn) {
    // An RT60 that was never measured is 0 and so reads as no reverberation. From 550 on the value
    // itself is added.
    if (res->rt60Ms < kDiagReverberantMs) {
      append(out, capacity, &len, ",\"isReverberation\":false");
    } else {
      snprintf(number, sizeof(number), "%u", res->rt60Ms);
      append(out, capacity, &len, ",\"isReverberation\":true,\"Rt60\":");
      append(out, capacity, &len, number);
    }
  }
  if (isClockDriftEn) {
    // No drift means a whole multiple of 100 Hz: 4800000 leaves 0, 4800050 leaves 50. An
    // unmeasured rate of 0 also reads as no drift, with a spkSampleRate of 0.
    append(out, capacity, &len,
           res->spkSampleRate100 % 10000 != 0 ? ",\"isClockDrift\":true" : ",\"isClockDrift\":false");
    snprintf(number, sizeof(number), ",\"spkSampleRate\":%u", res->spkSampleRate100);
    append(out, capacity, &len, number);
  }
  if (isInitDelayEn) {
    // Repeats the caller's flag, so it is true even when the detector could not be created.
    append(out, capacity, &len, ",\"isInitDelayEn\":true,\"initDelayStatus\":");
    append(out, capacity, &len, res->initDelayStatus ? "true" : "false");
    snprintf(number, sizeof(number), ",\"gccInitDelay\":%d", res->gccInitDelayMs);
    append(out, capacity, &len, number);
    snprintf(number, sizeof(number), ",\"adaptiveInitDelay\":%d", res->adaptiveInitDelayMs);
    append(out, capacity, &len, number);
  }
  // If the buffer is too small the text is cut and this brace is lost; the return value is then
  // capacity - 1.
  append(out, capacity, &len, "}");
  return len;
}

// A failed open needs no check here: finish accepts null, writes "{}" and returns false.
extern "C" bool AudioDiagnose_ProcessCommon(const char* micPath, const char* spkPath, char* result, bool isReverbEn,
                                            bool isClockDriftEn, bool isInitDelayEn) {
  AudioDiagnoseRecord* d = AudioDiagnose(micPath, spkPath, isReverbEn, isClockDriftEn, isInitDelayEn);
  return finish(d, result, isReverbEn, isClockDriftEn, isInitDelayEn);
}

extern "C" bool AudioDiagnose_Process(const char* folder, char* result, bool isReverbEn, bool isClockDriftEn,
                                      bool isInitDelayEn) {
  const std::string base = folder ? folder : "";
  // The names are appended directly, so `folder` must end with a separator: "/rec/" gives
  // "/rec/mic.wav", but "/rec" gives "/recmic.wav". A null folder means the working directory.
  const std::string mic = base + "mic.wav", spk = base + "spk.wav";
  AudioDiagnoseRecord* d = openDiagnosis(mic.c_str(), spk.c_str(), isReverbEn, isClockDriftEn, isInitDelayEn, true);
  return finish(d, result, isReverbEn, isClockDriftEn, isInitDelayEn);
}
