#pragma once

// An instance's diagnostic output, present only when "aelog.config" in the
// logging folder asks for it: "audio_enhancement.log" with per-category
// verbosity, and WAV plus ".Ts" dumps of the signal at four points of the
// chain, in a dump folder that alternates between "aelogging" and
// "aelogging-1" as the dumped bytes pass half the size limit. Every file
// problem only switches that output off. A logger belongs to one instance
// and is used only on that instance's calling thread; without a logger every
// call returns at once.

#include <stdint.h>
#include <stdio.h>

#include "audio_enhancement/source/PcmFormat.h"

extern "C" {

// Text-log categories, and the level slot that admits every category.
enum {
  AELOG_GENERAL = 0,
  AELOG_CONFIG = 1,
  AELOG_FORMAT = 2,
  AELOG_BUFFER = 3,
  AELOG_STATE = 4,
  AELOG_TIMESTAMP = 5,
  AELOG_PERF = 6,
  AELOG_ALL = 7,
  AELOG_LEVEL_COUNT = 8,
};

// Dump types (dump-mask bit 1 << type) and ports (0 microphone, 1 speaker).
enum {
  AELOG_DUMP_IN = 0,   // buffers as received
  AELOG_DUMP_OUT = 1,  // output frames
  AELOG_DUMP_C1 = 2,   // converted blocks as queued
  AELOG_DUMP_C2 = 3,   // frames as read from the queues
  AELOG_DUMP_TYPES = 4,
  AELOG_PORTS = 8,
};

// What "aelog.config" asks for.
typedef struct AELogConfig {
  bool enabled;         // an "Enabled" line with a non-zero value was read
  bool textLog;         // some level was set
  uint32_t dumpMask;
  uint64_t maxLogSize;  // bytes; dumps rotate after half of it
  int levels[AELOG_LEVEL_COUNT];  // -1 (nothing) or 0..4
} AELogConfig;

// Reads "aelog.config" lines from `stream` into `config`, which it first
// sets to the defaults (no text log, no dumps, 2048 MB, every level -1).
// True when the file yields settings: "Enabled" non-zero, never 0, and a
// dump mask or a level. Keys match case-insensitively at the start of a
// line; lines beginning with "#", unknown lines, lines without a number and
// the rest of a line longer than 255 characters are ignored.
bool AELog_ParseConfig(FILE* stream, AELogConfig* config);

typedef struct AELog AELog;

// The logger `path` (or, when it is missing, too long or not a readable and
// writable folder, $USERPROFILE, else $HOME) asks for; null when it asks for
// nothing or nothing can be written. Release with AELog_Free.
AELog* AELog_Init(const char* path);
// Closes the dumps and the text log and frees; null is ignored.
void AELog_Free(AELog* logger);

// One text-log line: the formatted message, then " -- <base name of
// sourceFile>(<line>)". Written when `level` is at or below the category's
// level or the All level; categories above 6 are ignored.
void AELog_Write(AELog* logger, const char* sourceFile, int line, int category, int level, const char* format, ...)
    __attribute__((format(printf, 6, 7)));
#define AELOG_TEXT(logger, category, level, ...) \
  AELog_Write((logger), __FILE__, __LINE__, (category), (level), __VA_ARGS__)

// Appends `bytes` of `format` samples to the WAV dump `name` of (type, port),
// opening it in the dump folder at the first write. A file that cannot be
// opened or written (also at the WAV size limit) switches WAV dumps of the
// type off.
void AELog_DumpWav(AELog* logger, int type, int port, const char* name, const PCMFormat* format, const void* data,
                   uint32_t bytes);
// Appends `bytes` to the timestamp dump `name` of (type, port); a ".Ts"
// record is the buffer's 8-byte timestamp, then its 4-byte byte count, both
// little-endian, written as two calls. A file problem switches timestamp
// dumps of the type off.
void AELog_DumpTs(AELog* logger, int type, int port, const char* name, const void* data, uint32_t bytes);
// Writes one ".Ts" record through AELog_DumpTs.
void AELog_DumpTsRecord(AELog* logger, int type, int port, const char* name, int64_t timestamp, uint32_t bytes);

// The settings in force (text-log flag cleared when its file failed); null
// without a logger.
const AELogConfig* AELog_GetConfig(const AELog* logger);
// The folder dumps currently go to; null without a logger.
const char* AELog_GetDumpFolder(const AELog* logger);
// Tests only: the size limit in bytes (dumps rotate after half of it).
void AELog_SetMaxLogSizeForTest(AELog* logger, uint64_t bytes);

}  // extern "C"
