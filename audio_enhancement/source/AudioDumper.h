#pragma once

// Debug recorder of the audio enhancement stage: rotating WAV files with a
// timestamp file per stream (microphone, speaker, output) under
// <base>/audiodump, a text log, optional scrambling, and a save that moves the
// set aside to <base>/audiodump.save. Settings may be overridden by
// <base>/audiodump.config. A dumper is used by one thread at a time (the
// enhancement stage's processing thread).

#include <stdint.h>
#include <stdio.h>

#include "audio_enhancement/source/PcmFormat.h"

extern "C" {

// Dump levels; the names in files are "mic", "spk" and "out".
enum {
  AUDIO_DUMP_MIC = 0,
  AUDIO_DUMP_SPK = 1,
  AUDIO_DUMP_OUT = 2,
  AUDIO_DUMP_MAX = 3,
};

typedef struct AudioDumper AudioDumper;

// Null when `basePath` is not readable and writable or the dump folder cannot
// be made. Any existing dump folder is deleted first. The file count is kept
// within 1..1000. The pipeline passes 60, 5 and encrypt on.
AudioDumper* AudioDumper_Create(const char* basePath, int32_t secondsPerFile, int32_t fileCount,
                                bool encrypt);
// The level's output format (its rate is replaced by the input's when the
// level's file opens). An invalid format means "as the input".
void AudioDumper_SetFormat(AudioDumper* dumper, uint32_t level, const PCMFormat* format);
// Writes one block of at most one second of output; a bad level, an
// over-long block or files that cannot be opened skip the block with a log
// line. Write failures and failed file moves of the rotation are logged once
// per set of files. Nothing without a handle.
void AudioDumper_Write(AudioDumper* dumper, uint32_t level, const PCMFormat* inFormat,
                       const void* samples, uint32_t frames, int64_t timestamp);
// Closes the current set and moves it to <base>/audiodump.save (replacing an
// older one); the next write starts a fresh set.
void AudioDumper_Save(AudioDumper* dumper);
// Bytes that reached the WAV and timestamp files since creation, the last
// save or the last rotation; 0 without a handle.
uint64_t AudioDumper_GetBytesWritten(const AudioDumper* dumper);
// Closes every file (WAV sizes patched) and frees; null is ignored.
void AudioDumper_Free(AudioDumper* dumper);
// Appends a line to <base>/audiodump/aedump.log, which starts with the
// dumper's settings. Nothing without a handle.
void AudioDumper_Log(AudioDumper* dumper, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The settings an "audiodump.config" stream can change.
typedef struct AudioDumperSettings {
  int32_t secondsPerFile;
  int32_t fileCount;
  bool encrypt;
} AudioDumperSettings;

// Applies the lines of a configuration stream to `settings`, logging to
// `logTo` (may be null). Values below 1 are ignored; a file count above 1000
// becomes 1000. `name` is only logged.
void AudioDumper_ParseConfig(FILE* stream, const char* name, AudioDumperSettings* settings,
                             AudioDumper* logTo);

}  // extern "C"
