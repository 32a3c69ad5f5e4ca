/*
 * Writes blocks of audio samples to one WAV file per level, each paired with a file of timestamps,
 * in the folder "audiodump" under a base path. Files open on a level's first block, which is
 * converted, optionally scrambled and written; once one level's samples reach their limit, the
 * open levels are closed and their files renamed together, and the next blocks open new ones.
 * Saving closes the set and renames the whole folder aside. A text log in the same folder opens on
 * its first message. Nothing here locks, so calls on one dumper must not overlap.
 */
#include "audio_enhancement/source/AudioDumper.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/AudioUtil.h"
#include "audio_enhancement/source/Interleave.h"
#include "audio_enhancement/source/WavFile.h"

namespace {

// Indexed by level number; the name becomes part of the file names, so the order must follow the
// level constants.
const char* const kDumpLevelNames[AUDIO_DUMP_MAX + 1] = {"mic", "spk", "out", "max"};
const char kDumpSeparator = '/';
// The WAV header's RIFF size (file length - 8) must stay below 4 GB: the
// 18-byte format's header counts 38 bytes, and one more block may follow the
// rotation check.
const uint64_t kDumpMaxRiffSize = 0xFFFFFFFFull;
const uint64_t kDumpRiffOverhead = 20 + sizeof(WAVEFORMATEX);
// Each rotation walks the numbered files one by one; a configuration line
// must not make that walk endless.
const int32_t kDumpMinFileCount = 1;
const int32_t kDumpMaxFileCount = 1000;

}  // namespace

// One dump level's files and formats.
struct AudioDumperLevel {
  const char* name;
  // Size of sample data at which a rotation is due, worked out again at each opening from the
  // output format.
  uint64_t bytesPerFile;
  uint64_t bytesPerSecond;
  uint32_t bytesPerFrame;
  PCMFormat format;  // output format; invalid until set
  WavFileIO wfio;
  // Receives one 12-byte record per block, alongside the samples in `wfio`.
  FILE* fpTs;
  uint8_t* buffer;  // one second of output
  // A failing disk fails every block: reported once per set of files.
  bool writeFailureLogged;
};

// Holds a std::string and needs its initialisers to run, so it is made with new and released with
// delete, never as raw memory.
struct AudioDumper {
  std::string basePath;
  int32_t secondsPerFile = 0;
  int32_t fileCount = 0;
  bool encrypt = false;
  std::string dumpFolder;
  // Samples and timestamp records of the levels together since the last rotation or save; the text
  // log is not counted.
  uint64_t bytesWritten = 0;
  // Zeroed so that each level starts with no file, no buffer and no valid format.
  AudioDumperLevel info[AUDIO_DUMP_MAX] = {};
  FILE* fpText = nullptr;
  // A failing disk fails every rotation: reported once per set of files.
  bool moveFailureLogged = false;
};

namespace {

// The WAV handle alone stands for the level being open; a level found closed is opened by its next
// block.
bool wfioIsOpened(const WavFileIO* wfio) { return wfio->file != nullptr; }

int32_t dumpClampFileCount(int32_t fileCount) {
  return std::min(std::max(fileCount, kDumpMinFileCount), kDumpMaxFileCount);
}

// The conversion handles samples only as int16_t or float, so PCM must be 16 bits in a 16-bit
// container, and any other type must fill a 32-bit one.
bool dumpSupportedType(const PCMFormat* f) {
  if (!ValidatePCMFormat(f)) return false;
  if (f->formatType == PCM_FORMAT_PCM) return f->bitsPerSample == 16 && f->containerSize == 16;
  return f->containerSize == 32;
}

const char* dumpTypeName(uint32_t formatType) { return formatType == PCM_FORMAT_IEEE_FLOAT ? "float" : "pcm"; }

std::string dumpPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into the stack buffer first; a text of 512 characters or more does not fit there and is
// formatted again into a string of the measured length. The second pass needs its own copy of the
// arguments because the first one uses them up. A formatting error gives an empty string.
std::string dumpPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char stackText[512];
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(stackText, sizeof(stackText), format, args);
  va_end(args);
  std::string text;
  if (length < 0) {
    va_end(again);
    return text;
  }
  if (size_t(length) < sizeof(stackText)) {
    text.assign(stackText, size_t(length));
  } else {
    // One extra character makes room for the terminator vsnprintf writes; the next resize drops it
    // again.
    text.resize(size_t(length) + 1);
    vsnprintf(&text[0], text.size(), format, again);
    text.resize(size_t(length));
  }
  va_end(again);
  return text;
}

// Index 0 is the file being written, such as "mic.wav"; higher indexes are older files, such as
// "2-mic.wav".
std::string dumpWavPath(const AudioDumper* d, int index, const char* name, const char* ext) {
  if (index == 0) return dumpPrintf("%s%c%s.%s", d->dumpFolder.c_str(), kDumpSeparator, name, ext);
  return dumpPrintf("%s%c%d-%s.%s", d->dumpFolder.c_str(), kDumpSeparator, index, name, ext);
}

// Also cleans up after a partly failed opening, so each part is checked on its own. The format is
// kept and serves the next opening.
void dumpCloseLevel(AudioDumperLevel* level) {
  if (wfioIsOpened(&level->wfio)) WavFile_Close(&level->wfio);
  if (level->fpTs) fclose(level->fpTs);
  level->fpTs = nullptr;
  AlignedFree(level->buffer);
  level->buffer = nullptr;
}

// Closes the text log too; the next logged message creates it anew in the dump folder, with its
// heading.
void dumpCloseAll(AudioDumper* d) {
  for (AudioDumperLevel& level : d->info) dumpCloseLevel(&level);
  d->bytesWritten = 0;
  if (d->fpText) fclose(d->fpText);
  d->fpText = nullptr;
}

// Prepares a level from the block about to be written: settles the output format, sizes the file
// limit, then opens both files and the buffer. On failure the level is left closed, so the next
// block tries again.
bool dumpOpenLevel(AudioDumper* pThis, uint32_t level, const PCMFormat* inFormat) {
  AudioDumperLevel* info = &pThis->info[level];
  info->name = kDumpLevelNames[level];
  // Without a format set by the caller, the first input's format is adopted and kept for later
  // openings. The sample rate is always taken from the input, since no resampling takes place.
  if (!ValidatePCMFormat(&info->format)) info->format = *inFormat;
  info->format.sampleRate = inFormat->sampleRate;
  if (!dumpSupportedType(&info->format)) {
    AE_LOG_ROUTE(2, "AudioDumper: unsupported output format for %s, block skipped\n", info->name);
    return false;
  }
  // Stereo float gives 2 * 32 / 8 = 8 bytes per frame, or 384000 bytes per second at 48000 Hz.
  info->bytesPerFrame = info->format.numChannels * info->format.containerSize / 8;
  info->bytesPerSecond = uint64_t(info->format.sampleRate) * info->bytesPerFrame;
  info->bytesPerFile = uint64_t(std::max(pThis->secondsPerFile, 1)) * info->bytesPerSecond;
  // The second held back covers a block that starts just below the limit, as a block may last up
  // to one second. For stereo float at 48000 Hz the ceiling is 4294967295 - 38 - 384000 =
  // 4294583257 bytes, reached with a `secondsPerFile` above 11183.
  info->bytesPerFile = std::min(info->bytesPerFile, kDumpMaxRiffSize - kDumpRiffOverhead - info->bytesPerSecond);

  WAVEFORMATEX wfx;
  PcmFormat_ToWaveFormat(&info->format, &wfx);
  const std::string wavPath = dumpWavPath(pThis, 0, info->name, "wav");
  const std::string tsPath = dumpWavPath(pThis, 0, info->name, "ts");
  const int status = WavFile_Open(&info->wfio, wavPath.c_str(), &wfx, sizeof(wfx), WAVFILE_MODE_WRITE);
  info->fpTs = fopen(tsPath.c_str(), "wb");
  AE_ASSERT(wfioIsOpened(&pThis->info[level].wfio));
  AE_ASSERT(pThis->info[level].fpTs != NULL);
  info->buffer = static_cast<uint8_t*>(AlignedMalloc(info->bytesPerSecond, 16));
  if (status != WAVFILE_OK || !info->fpTs || !info->buffer) {
    AE_LOG_ROUTE(2, "AudioDumper: cannot open %s (status %d), block skipped\n", wavPath.c_str(), status);
    dumpCloseLevel(info);
    return false;
  }
  AudioDumper_Log(pThis, "file name: %s\n", info->name);
  AudioDumper_Log(pThis,
                  "input format: formatType(%s), sampleRate(%u), numChannels(%u), bitsPerSample(%u), "
                  "containerSize(%u)\n",
                  dumpTypeName(inFormat->formatType), inFormat->sampleRate, inFormat->numChannels,
                  inFormat->bitsPerSample, inFormat->containerSize);
  AudioDumper_Log(pThis,
                  "output format: formatType(%s), sampleRate(%u), numChannels(%u), bitsPerSample(%u), "
                  "containerSize(%u)\n",
                  dumpTypeName(info->format.formatType), info->format.sampleRate, info->format.numChannels,
                  info->format.bitsPerSample, info->format.containerSize);
  return true;
}

// Input frames to the level's output type and channel count in its buffer.
void dumpConvert(const AudioDumperLevel* level, const PCMFormat* in, const void* samples, uint32_t frames) {
  const uint32_t inChannels = in->numChannels;
  const uint32_t outChannels = level->format.numChannels;
  // Surplus input channels are dropped: four channels into a stereo file keep the first two. Going
  // frame by frame is needed because the two sides may step by different widths.
  const uint32_t channels = std::min(inChannels, outChannels);
  const bool inFloat = in->formatType == PCM_FORMAT_IEEE_FLOAT;
  const bool outFloat = level->format.formatType == PCM_FORMAT_IEEE_FLOAT;
  for (uint32_t f = 0; f < frames; ++f) {
    const size_t inAt = size_t(f) * inChannels;
    const size_t outAt = size_t(f) * outChannels;
    if (outFloat) {
      float* out = reinterpret_cast<float*>(level->buffer) + outAt;
      if (inFloat) {
        memcpy(out, static_cast<const float*>(samples) + inAt, channels * sizeof(float));
      } else {
        Interleave_Int16ToFloat(out, static_cast<const int16_t*>(samples) + inAt, channels, false);
      }
    } else {
      int16_t* out = reinterpret_cast<int16_t*>(level->buffer) + outAt;
      if (inFloat) {
        Interleave_FloatToInt16(out, static_cast<const float*>(samples) + inAt, channels, false);
      } else {
        memcpy(out, static_cast<const int16_t*>(samples) + inAt, channels * sizeof(int16_t));
      }
    }
  }
}

// Pairs the first `frames` samples from both ends into half sums and half
// differences, so the dump is not plain speech.
void dumpScramble(AudioDumperLevel* level, uint32_t frames) {
  if (level->format.formatType == PCM_FORMAT_IEEE_FLOAT) {
    float* b = reinterpret_cast<float*>(level->buffer);
    for (uint32_t j = 0; j < frames / 2; ++j) {
      // Samples 0.6 and 0.2 become 0.4 and 0.2; their sum and difference give the pair back. With
      // an odd count the middle sample stays as it is.
      const float a = b[j], c = b[frames - 1 - j];
      b[j] = a / 2 + c / 2;
      b[frames - 1 - j] = a / 2 - c / 2;
    }
  } else {
    uint16_t* b = reinterpret_cast<uint16_t*>(level->buffer);
    for (uint32_t j = 0; j < frames / 2; ++j) {
      // Halving before adding keeps the sum within 16 bits, at the cost of each sample's lowest
      // bit. Samples 100 and 40 become 50 + 20 = 70 and 50 - 20 = 30, from which 70 + 30 and 70 -
      // 30 return the pair. Unsigned arithmetic lets a negative difference wrap without losing it.
      const uint16_t a = b[j] >> 1, c = b[frames - 1 - j] >> 1;
      b[j] = static_cast<uint16_t>(a + c);
      b[frames - 1 - j] = static_cast<uint16_t>(a - c);
    }
  }
}

// A file system operation of the rotation or the save failed (a missing
// file is no failure: numbered files appear one rotation at a time).
void dumpMoveFailed(AudioDumper* d, const char* what, const std::string& path) {
  // Relies on errno, so it has to be called directly after the failing operation.
  if (errno == ENOENT || d->moveFailureLogged) return;
  d->moveFailureLogged = true;
  AE_LOG_ROUTE(2, "AudioDumper: cannot %s %s (errno %d); further failures not reported\n", what, path.c_str(),
               errno);
}

// Moves the open levels on together, whichever of them reached its limit, so equally numbered
// files cover the same stretch of time. Levels that were not open keep their files in place.
void dumpRotate(AudioDumper* d) {
  bool wasOpen[AUDIO_DUMP_MAX];
  for (uint32_t i = 0; i < AUDIO_DUMP_MAX; ++i) {
    // Must be noted before closing, since the renaming below depends on which levels were open.
    wasOpen[i] = wfioIsOpened(&d->info[i].wfio);
    if (wasOpen[i]) dumpCloseLevel(&d->info[i]);
  }
  d->bytesWritten = 0;
  for (uint32_t l = 0; l < AUDIO_DUMP_MAX; ++l) {
    if (!wasOpen[l]) continue;
    for (const char* ext : {"wav", "ts"}) {
      // Runs from the oldest file down so that no rename lands on a file still to be moved. With a
      // count of 3, "2-mic.wav" is removed, "1-mic.wav" becomes "2-mic.wav" and "mic.wav" becomes
      // "1-mic.wav". With a count of 1 nothing is moved and the next opening uses the same path
      // again.
      for (int i = d->fileCount - 2; i >= 0; --i) {
        const std::string source = dumpWavPath(d, i, kDumpLevelNames[l], ext);
        const std::string target = dumpWavPath(d, i + 1, kDumpLevelNames[l], ext);
        if (i + 2 == d->fileCount && remove(target.c_str()) != 0) dumpMoveFailed(d, "remove", target);
        if (rename(source.c_str(), target.c_str()) != 0) dumpMoveFailed(d, "move", source);
      }
    }
  }
}

// Text without a leading number gives 0, which the callers reject as below 1. The limits are
// applied while the value is still a long, because a plain cast could change a large number into
// an unrelated one.
int32_t dumpParseInt(const char* text) {
  const long value = strtol(text, nullptr, 10);
  return static_cast<int32_t>(std::min<long>(std::max<long>(value, INT32_MIN), INT32_MAX));
}

}  // namespace

// Returns null when the base path is not readable and writable or the folder cannot be created. An
// earlier "audiodump" folder is deleted, so a set worth keeping must have been saved first. The
// folder has to exist before the configuration is read, because parsing already writes to the log
// inside it.
extern "C" AudioDumper* AudioDumper_Create(const char* basePath, int32_t secondsPerFile, int32_t fileCount,
                                           bool encrypt) {
  if (!basePath || access(basePath, R_OK | W_OK) != 0) return nullptr;
  AudioDumper* d = new AudioDumper();
  d->basePath = basePath;
  d->dumpFolder = d->basePath + kDumpSeparator + "audiodump";
  DeleteDirectoryRecursive(d->dumpFolder.c_str());
  if (mkdir(d->dumpFolder.c_str(), 0755) != 0) {
    AE_LOG_ROUTE(2, "AudioDumper: cannot create %s (errno %d)\n", d->dumpFolder.c_str(), errno);
    delete d;
    return nullptr;
  }
  d->secondsPerFile = secondsPerFile;
  d->fileCount = dumpClampFileCount(fileCount);
  d->encrypt = encrypt;
  const std::string configPath = d->basePath + kDumpSeparator + "audiodump.config";
  if (access(configPath.c_str(), F_OK) == 0) {
    FILE* config = fopen(configPath.c_str(), "r");
    if (!config) {
      AudioDumper_Log(d, "open aedump config file:%s failed\n", configPath.c_str());
    } else {
      // Starts from the caller's values, so a key that is missing or has a rejected value leaves
      // them in force.
      AudioDumperSettings settings = {d->secondsPerFile, d->fileCount, d->encrypt};
      AudioDumper_ParseConfig(config, configPath.c_str(), &settings, d);
      fclose(config);
      d->secondsPerFile = settings.secondsPerFile;
      d->fileCount = settings.fileCount;
      d->encrypt = settings.encrypt;
    }
  }
  return d;
}

extern "C" void AudioDumper_SetFormat(AudioDumper* dumper, uint32_t level, const PCMFormat* format) {
  if (!dumper) return;
  if (level >= AUDIO_DUMP_MAX) {
    AE_LOG_ROUTE(2, "AudioDumper_SetFormat: level %u out of range\n", level);
    return;
  }
  if (format) {
    dumper->info[level].format = *format;
  } else {
    // A zeroed format counts as not set, so the next opening adopts the format of its input.
    memset(&dumper->info[level].format, 0, sizeof(PCMFormat));
  }
}

// Checks the block, opens the level if needed, then writes the timestamp record and the samples.
// Unusable blocks are skipped whole, before either file is touched.
extern "C" void AudioDumper_Write(AudioDumper* dumper, uint32_t level, const PCMFormat* inFormat,
                                  const void* samples, uint32_t frames, int64_t timestamp) {
  if (!dumper) return;
  if (level >= AUDIO_DUMP_MAX) {
    AE_LOG_ROUTE(2, "AudioDumper_Write: level %u out of range, block skipped\n", level);
    return;
  }
  if (!dumpSupportedType(inFormat) || (!samples && frames > 0)) {
    AE_LOG_ROUTE(2, "AudioDumper_Write: unsupported input for level %u, block skipped\n", level);
    return;
  }
  AudioDumperLevel* info = &dumper->info[level];
  if (!wfioIsOpened(&info->wfio) && !dumpOpenLevel(dumper, level, inFormat)) return;
  // Counted in the output format, whose sizes are known only once the level is open; the buffer
  // holds one second of it.
  const uint64_t bytes = uint64_t(frames) * info->bytesPerFrame;
  if (bytes > info->bytesPerSecond) {
    AE_LOG_ROUTE(2, "AudioDumper_Write: block of %u frames is over one second, skipped\n", frames);
    return;
  }

  uint8_t record[12];
  // The record is little-endian on any host: 8 bytes of timestamp, then 4 bytes with the block's
  // size in the WAV file. A block of 480 stereo 16-bit frames has 1920 bytes, stored as 80 07 00
  // 00. The sizes let a reader find the block boundaries, which undoing the scrambling requires.
  for (int i = 0; i < 8; ++i) record[i] = static_cast<uint8_t>(uint64_t(timestamp) >> (8 * i));
  for (int i = 0; i < 4; ++i) record[8 + i] = static_cast<uint8_t>(bytes >> (8 * i));
  // A stream that failed once keeps failing (a write may seem to succeed
  // into its buffer).
  const bool recordWritten =
      fwrite(record, 1, sizeof(record), info->fpTs) == sizeof(record) && !ferror(info->fpTs);

  dumpConvert(info, inFormat, samples, frames);
  // Works in place on the converted samples, so it must come between conversion and writing.
  if (dumper->encrypt) dumpScramble(info, frames);
  const bool samplesWritten = WavFile_Write(&info->wfio, info->buffer, static_cast<uint32_t>(bytes)) >= 0;
  // Only what reached the files counts.
  if (recordWritten) dumper->bytesWritten += sizeof(record);
  if (samplesWritten) dumper->bytesWritten += bytes;
  if ((!recordWritten || !samplesWritten) && !info->writeFailureLogged) {
    info->writeFailureLogged = true;
    AE_LOG_ROUTE(2, "AudioDumper_Write: writing the %s %s failed (errno %d); further failures not reported\n",
                 info->name, recordWritten ? "samples" : "timestamps", errno);
  }
  // Checked after the write, so a block is never split between two files, and a file may pass its
  // limit by part of a block.
  if (WavFile_GetDataSize(&info->wfio) >= info->bytesPerFile) dumpRotate(dumper);
}

// Keeps one saved set, in "audiodump.save", and leaves an empty folder for the next blocks. Files
// are closed first so that nothing goes on writing into the renamed folder.
extern "C" void AudioDumper_Save(AudioDumper* dumper) {
  if (!dumper) return;
  dumpCloseAll(dumper);
  // A fresh set: its failures are news again.
  for (AudioDumperLevel& level : dumper->info) level.writeFailureLogged = false;
  dumper->moveFailureLogged = false;
  const std::string saved = dumper->dumpFolder + ".save";
  // A rename onto a folder that still has content would fail, so the previous saved set goes
  // first.
  DeleteDirectoryRecursive(saved.c_str());
  if (rename(dumper->dumpFolder.c_str(), saved.c_str()) != 0) dumpMoveFailed(dumper, "move", dumper->dumpFolder);
  // The folder still exists if the rename failed; dumping then continues in it.
  if (mkdir(dumper->dumpFolder.c_str(), 0755) != 0 && errno != EEXIST) {
    AE_LOG_ROUTE(2, "AudioDumper: cannot create %s (errno %d)\n", dumper->dumpFolder.c_str(), errno);
  }
}

extern "C" uint64_t AudioDumper_GetBytesWritten(const AudioDumper* dumper) {
  return dumper ? dumper->bytesWritten : 0;
}

extern "C" void AudioDumper_Free(AudioDumper* dumper) {
  if (!dumper) return;
  dumpCloseAll(dumper);
  delete dumper;
}

// Does nothing without a dumper, which lets the parser run with no log target.
extern "C" void AudioDumper_Log(AudioDumper* pThis, const char* format, ...) {
  if (!pThis || !format) return;
  if (!pThis->fpText) {
    const std::string path = pThis->dumpFolder + kDumpSeparator + "aedump.log";
    pThis->fpText = fopen(path.c_str(), "w");
    AE_ASSERT(pThis->fpText != NULL);
    if (!pThis->fpText) {
      AE_LOG_ROUTE(2, "AudioDumper_Log: cannot open %s\n", path.c_str());
      return;
    }
    fprintf(pThis->fpText, "AE Dumper Basic Info:\n");
    fprintf(pThis->fpText, "    path: %s\n", pThis->basePath.c_str());
    // These are the values at the time the log is opened. While Create is still parsing, they are
    // the caller's own; a log opened after a save shows the configured ones.
    fprintf(pThis->fpText, "    secondsPerFile:%ds\n", pThis->secondsPerFile);
    fprintf(pThis->fpText, "    fileCount:%d\n", pThis->fileCount);
    fprintf(pThis->fpText, "    encrypt:%d\n", pThis->encrypt ? 1 : 0);
    fprintf(pThis->fpText, "\n");
  }
  va_list args;
  va_start(args, format);
  vfprintf(pThis->fpText, format, args);
  va_end(args);
  // Flushed on every call so that the messages are in the file even if the process ends abruptly.
  fflush(pThis->fpText);
}

// Reads lines of the form key, separator, value, where the separator is any run of spaces and
// equals signs. "fileCount = 5 # keep five" splits into "fileCount" and "5". Only accepted values
// reach `settings`; the stream stays open for the caller to close.
extern "C" void AudioDumper_ParseConfig(FILE* stream, const char* name, AudioDumperSettings* settings,
                                        AudioDumper* logTo) {
  if (!stream || !settings) return;
  AudioDumper_Log(logTo, "begin parse config file: %s\n", name ? name : "");
  char line[512];
  while (fgets(line, sizeof(line), stream)) {
    // Text mode on the original platform folded CRLF; do the same.
    size_t length = strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) line[--length] = '\0';
    AudioDumper_Log(logTo, "parse line:%s\n", line);
    if (line[0] == '\0' || line[0] == '#') {
      AudioDumper_Log(logTo, "skip config file comment line or empty line(%s)\n", line);
      continue;
    }
    char key[sizeof(line)];
    // Splitting writes terminators into the text, so it works on a copy and `line` stays whole for
    // the message about unknown parameters.
    memcpy(key, line, length + 1);
    char* p = key;
    while (*p && *p != ' ' && *p != '=') ++p;
    if (*p) *p++ = '\0';
    while (*p == ' ' || *p == '=') ++p;
    char* value = p;
    while (*p && *p != ' ' && *p != '#') ++p;
    *p = '\0';

    // Keys match by their first letters, whatever the case, so "Encryption" also selects this
    // setting.
    if (strncasecmp(key, "encrypt", 7) == 0) {
      if (strcasecmp(value, "true") == 0 || strcmp(value, "1") == 0) {
        settings->encrypt = true;
        AudioDumper_Log(logTo, "encrypt value:%d\n", 1);
      } else if (strcasecmp(value, "false") == 0 || strcmp(value, "0") == 0) {
        settings->encrypt = false;
        AudioDumper_Log(logTo, "encrypt value%d\n", 0);
      } else {
        AudioDumper_Log(logTo, "unknown encrypt value:%s\n", value);
      }
    } else if (strncasecmp(key, "secondsperfile", 8) == 0) {
      const int32_t seconds = dumpParseInt(value);
      AudioDumper_Log(logTo, "seconds per file value: %d\n", seconds);
      // Zero or negative seconds would rotate on every block.
      if (seconds >= 1) settings->secondsPerFile = seconds;
    } else if (strncasecmp(key, "filecount", 9) == 0) {
      const int32_t count = dumpParseInt(value);
      AudioDumper_Log(logTo, "file count value: %d\n", count);
      if (count >= 1) settings->fileCount = dumpClampFileCount(count);
    } else {
      AudioDumper_Log(logTo, "unknown config parameter, line:%s\n", line);
    }
  }
  AudioDumper_Log(logTo, "end parse config file\n\n");
}
