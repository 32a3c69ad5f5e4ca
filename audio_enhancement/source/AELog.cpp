/*
 * Turns a small key/number file into a logger that writes a text log and binary signal dumps.
 * AELog_Init picks a folder, lets AELog_ParseConfig read the settings and fills one zeroed record;
 * it rotates once before opening the text log, because rotation sets and creates the dump folder.
 * Dump calls open their file on first use in the slot for type and port and add to a shared byte
 * count. When a WAV write takes that count past half the limit, the dump files are closed and
 * later calls reopen them in the other folder, while the text log stays where it was opened.
 */
#include "audio_enhancement/source/AELog.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/WavFile.h"

namespace {

// Folders and paths are held in fixed buffers of this size, terminator
// included; anything longer is refused rather than cut.
const size_t kAELogPathSize = 260;
const size_t kAELogLineLength = 255;
const uint64_t kAELogMegabyte = uint64_t(1) << 20;
const int kAELogDefaultSizeMb = 2048;
const int kAELogMinSizeMb = 512;
const int kAELogMaxSizeMb = 32768;
const int kAELogMaxLevel = 4;

struct AELogKey {
  const char* name;
  int level;  // level slot, or one of the settings below
};
// Negative, so they cannot collide with the level slots 0..7 that share the field and are used
// directly as indexes.
enum { kAELogKeyEnabled = -1, kAELogKeyDumpMask = -2, kAELogKeyMaxLogSize = -3 };
// Searched in order, first match wins. Only the key's own length is compared, so no name may be
// the beginning of another.
const AELogKey kAELogKeys[] = {
    {"Enabled", kAELogKeyEnabled}, {"DumpMask", kAELogKeyDumpMask}, {"MaxLogSize", kAELogKeyMaxLogSize},
    {"General", AELOG_GENERAL},    {"Config", AELOG_CONFIG},        {"Format", AELOG_FORMAT},
    {"Buffer", AELOG_BUFFER},      {"State", AELOG_STATE},          {"Timestamp", AELOG_TIMESTAMP},
    {"Perf", AELOG_PERF},          {"All", AELOG_ALL},
};
static_assert(sizeof(kAELogKeys) / sizeof(kAELogKeys[0]) == 3 + AELOG_LEVEL_COUNT, "one key per level");

}  // namespace

// The dump name matters only while a file is being opened: a call with another name for the same
// type and port goes on into the file already open.
struct AELogDumpPort {
  WavFileIO wav;  // closed when its file is null
  FILE* ts;
};

// The flags cover the whole type, so a failure on one port silences the other ports too; their
// files stay open until the next rotation or AELog_Free.
struct AELogDumpType {
  bool wavEnabled;
  bool tsEnabled;
  AELogDumpPort ports[AELOG_PORTS];
};

struct AELog {
  AELogConfig config;
  char homeFolder[kAELogPathSize];
  char dumpFolder[kAELogPathSize];
  // Even picks "aelogging", odd "aelogging-1"; the call from AELog_Init uses 0.
  int rotationCount;
  uint64_t bytesDumped;  // since the last rotation
  FILE* textLog;
  AELogDumpType dumps[AELOG_DUMP_TYPES];
};

namespace {

// folder + "/" + name, the separator added only when missing; false when
// the result does not fit.
bool aelogJoin(char (&out)[kAELogPathSize], const char* folder, const char* name) {
  const size_t folderLength = strlen(folder);
  const size_t nameLength = strlen(name);
  const size_t separator = folderLength > 0 && folder[folderLength - 1] != '/' ? 1 : 0;
  const size_t total = folderLength + separator + nameLength;
  // "/data" and "aelogging-1" give 5 + 1 + 11 = 17, and 259 is the largest total that leaves room
  // for the terminator. On refusal `out` is left untouched.
  if (total >= sizeof(out)) return false;
  memcpy(out, folder, folderLength);
  if (separator) out[folderLength] = '/';
  memcpy(out + folderLength + separator, name, nameLength);
  out[total] = '\0';
  return true;
}

bool aelogUsableFolder(const char* path) {
  if (!path || !*path || strlen(path) >= kAELogPathSize) return false;
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, R_OK | W_OK) == 0;
}

const char* aelogFallbackFolder() {
  const char* profile = getenv("USERPROFILE");
  if (profile && *profile) return profile;
  const char* home = getenv("HOME");
  return home && *home ? home : nullptr;
}

// "%*s %d": the number after the first word; false without one.
bool aelogLineValue(const char* line, int* value) {
  // "Enabled 1" stops at the blank, which strtol then skips. "Enabled=1" has no blank, so the scan
  // reaches the end and no number is found.
  const char* p = line;
  while (*p && !isspace(static_cast<unsigned char>(*p))) ++p;
  char* end = nullptr;
  const long parsed = strtol(p, &end, 10);
  if (end == p) return false;
  *value = parsed > INT_MAX ? INT_MAX : parsed < INT_MIN ? INT_MIN : int(parsed);
  return true;
}

void aelogCloseDumps(AELog* logger) {
  for (AELogDumpType& type : logger->dumps) {
    for (AELogDumpPort& port : type.ports) {
      if (port.wav.file) WavFile_Close(&port.wav);
      if (port.ts) fclose(port.ts);
      port.ts = nullptr;
    }
  }
}

// Closing comes first: the emptied slots are what makes the next dump call open its file in the
// new folder.
void aelogRotate(AELog* logger) {
  aelogCloseDumps(logger);
  // Init checked that the longer of the two names fits.
  aelogJoin(logger->dumpFolder, logger->homeFolder, logger->rotationCount % 2 == 0 ? "aelogging" : "aelogging-1");
  if (mkdir(logger->dumpFolder, 0755) != 0 && errno != EEXIST) {
    // Only logged, since a missing folder makes the later opens fail, and those switch their own
    // output off.
    AE_LOG_ROUTE(2, "AELog: cannot create %s (errno %d)\n", logger->dumpFolder, errno);
  }
  logger->bytesDumped = 0;
  ++logger->rotationCount;
}

bool aelogDumpAllowed(const AELog* logger, int type, int port, const char* name) {
  // The range checks must pass before a caller indexes dumps[type].ports[port].
  return logger && type >= 0 && type < AELOG_DUMP_TYPES && port >= 0 && port < AELOG_PORTS &&
         logger->config.dumpMask != 0 && name;
}

}  // namespace

extern "C" bool AELog_ParseConfig(FILE* stream, AELogConfig* config) {
  if (!config) return false;
  memset(config, 0, sizeof(*config));
  config->maxLogSize = uint64_t(kAELogDefaultSizeMb) * kAELogMegabyte;
  // Zero is a real level, so the slots cleared by memset need -1 to admit nothing.
  for (int& level : config->levels) level = -1;
  if (!stream) return false;

  char line[kAELogLineLength + 1];
  bool continuation = false;  // the rest of an over-long line
  while (fgets(line, sizeof(line), stream)) {
    const size_t length = strlen(line);
    const bool complete = length > 0 && line[length - 1] == '\n';
    const bool skip = continuation;
    // A full buffer without a newline means the line goes on, so the next piece must not be
    // matched as a key. At end of file a last line without a newline is complete.
    continuation = !complete && !feof(stream);
    if (skip || line[0] == '#') continue;
    for (const AELogKey& key : kAELogKeys) {
      if (strncasecmp(line, key.name, strlen(key.name)) != 0) continue;
      int value = 0;
      if (!aelogLineValue(line, &value)) break;
      if (key.level == kAELogKeyEnabled) {
        // Ends the parse at once, even after an earlier non-zero "Enabled"; what was read before
        // stays in `config`.
        if (value == 0) {
          config->enabled = false;
          return false;
        }
        config->enabled = true;
      } else if (key.level == kAELogKeyDumpMask) {
        config->dumpMask = uint32_t(value);
      } else if (key.level == kAELogKeyMaxLogSize) {
        int mb = value;
        // 0 asks for the largest size: 0 and 40000 give 32768 MB, while 100 and negative numbers
        // give 512 MB.
        if (mb == 0 || mb > kAELogMaxSizeMb) {
          mb = kAELogMaxSizeMb;
        } else if (mb < kAELogMinSizeMb) {
          mb = kAELogMinSizeMb;
        }
        config->maxLogSize = uint64_t(mb) * kAELogMegabyte;
      } else if (value >= 0 && value <= kAELogMaxLevel) {
        // A level outside 0..4 never gets here, so it neither changes the slot nor turns the text
        // log on.
        config->levels[key.level] = value;
        config->textLog = true;
      }
      break;
    }
  }
  return config->enabled && (config->dumpMask != 0 || config->textLog);
}

extern "C" AELog* AELog_Init(const char* path) {
  const char* folder = aelogUsableFolder(path) ? path : aelogFallbackFolder();
  if (!folder) return nullptr;
  AE_LOG_ROUTE(1, "AELog_Init: pHomeFolder:%s\n", folder);
  char probe[kAELogPathSize];
  // Tests the longer folder name now, so that later rotations cannot fail on length.
  if (strlen(folder) >= kAELogPathSize || !aelogJoin(probe, folder, "aelogging-1")) {
    AE_LOG_ROUTE(2, "AELog_Init: folder too long (%s)\n", folder);
    return nullptr;
  }
  char configPath[kAELogPathSize];
  if (!aelogJoin(configPath, folder, "aelog.config")) return nullptr;
  FILE* configFile = fopen(configPath, "r");
  if (!configFile) return nullptr;
  AELogConfig config;
  const bool wanted = AELog_ParseConfig(configFile, &config);
  fclose(configFile);
  if (!wanted) return nullptr;
  AE_LOG_ROUTE(1, "AELog_Init: logEnabled:%d, dumpMask:0x%x\n", config.textLog ? 1 : 0, config.dumpMask);

  // The zeroed block matters: null files, cleared flags and a rotation count of 0 are the state
  // that the code below starts from.
  AELog* logger = static_cast<AELog*>(AlignedMalloc(sizeof(AELog), 16));
  if (!logger) return nullptr;
  logger->config = config;
  memcpy(logger->homeFolder, folder, strlen(folder) + 1);  // checked above to fit
  // Mask 5 (binary 101) turns on types 0 and 2. A mask configured as a negative number turns on
  // none.
  if (int32_t(config.dumpMask) > 0) {
    for (int type = 0; type < AELOG_DUMP_TYPES; ++type) {
      const bool on = (config.dumpMask >> type) & 1u;
      logger->dumps[type].wavEnabled = on;
      logger->dumps[type].tsEnabled = on;
    }
  }
  aelogRotate(logger);
  if (logger->config.textLog) {
    char textPath[kAELogPathSize] = "";
    // Mode "w" drops the text of an earlier run. If the path does not fit, textPath stays empty
    // for the message below.
    logger->textLog = aelogJoin(textPath, logger->dumpFolder, "audio_enhancement.log") ? fopen(textPath, "w")
                                                                                       : nullptr;
    if (!logger->textLog) {
      AE_LOG_ROUTE(2, "AELog_Init: open text log (%s) failed\n", textPath);
      logger->config.textLog = false;
    }
  }
  // With no dumps asked for and the text log failed, nothing is left to write.
  if (logger->config.dumpMask == 0 && !logger->config.textLog) {
    AELog_Free(logger);
    return nullptr;
  }
  return logger;
}

extern "C" void AELog_Free(AELog* logger) {
  if (!logger) return;
  aelogCloseDumps(logger);
  if (logger->textLog) fclose(logger->textLog);
  AlignedFree(logger);
}

extern "C" void AELog_Write(AELog* logger, const char* sourceFile, int line, int category, int level,
                            const char* format, ...) {
  // AELOG_ALL is a level slot and not a category, so it is refused here.
  if (!logger || !logger->textLog || !logger->config.textLog || category < 0 || category > AELOG_PERF || !format) {
    return;
  }
  const int categoryLevel = logger->config.levels[category];
  const int allLevel = logger->config.levels[AELOG_ALL];
  // With the category at 2 and All at -1, level 2 is written and level 3 is not. The >= 0 tests
  // keep an unset slot from admitting a negative level.
  if (!(categoryLevel >= 0 && level <= categoryLevel) && !(allLevel >= 0 && level <= allLevel)) return;
  va_list args;
  va_start(args, format);
  vfprintf(logger->textLog, format, args);
  va_end(args);
  const char* base = sourceFile ? sourceFile : "";
  for (const char* p = base; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  fprintf(logger->textLog, " -- %s(%d)\n", base, line);
  // Hands the line to the system at once, so it survives if the process then dies.
  fflush(logger->textLog);
}

extern "C" void AELog_DumpWav(AELog* logger, int type, int port, const char* name, const PCMFormat* format,
                              const void* data, uint32_t bytes) {
  if (!aelogDumpAllowed(logger, type, port, name) || !format || !logger->dumps[type].wavEnabled || !data) return;
  AELogDumpPort& dump = logger->dumps[type].ports[port];
  if (!dump.wav.file) {
    char path[kAELogPathSize];
    int status = WAVFILE_ERR_ARG;
    if (aelogJoin(path, logger->dumpFolder, name)) {
      // The size passed to WavFile_Open differs with the header type, so each branch opens with
      // its own structure.
      if (PcmFormat_NeedsExtensible(format->containerSize, format->numChannels)) {
        WAVEFORMATEXTENSIBLE wfx;
        PcmFormat_ToWaveFormatExtensible(format, &wfx);
        status = WavFile_Open(&dump.wav, path, &wfx.Format, sizeof(wfx), WAVFILE_MODE_WRITE);
      } else {
        WAVEFORMATEX wfx;
        PcmFormat_ToWaveFormat(format, &wfx);
        status = WavFile_Open(&dump.wav, path, &wfx, sizeof(wfx), WAVFILE_MODE_WRITE);
      }
    }
    if (status != WAVFILE_OK) {
      AE_LOG_ROUTE(2, "AELog: cannot open WAV dump %s, dump type %d off\n", name, type);
      logger->dumps[type].wavEnabled = false;
      return;
    }
  }
  const int32_t written = WavFile_Write(&dump.wav, data, bytes);
  if (written < 0) {
    // Also the writer's refusal at the 4 GB RIFF limit: the file is closed
    // with a valid header and stays as it is.
    AE_LOG_ROUTE(2, "AELog: writing WAV dump %s failed, dump type %d off\n", name, type);
    WavFile_Close(&dump.wav);
    logger->dumps[type].wavEnabled = false;
    return;
  }
  logger->bytesDumped += uint32_t(written);
  // Tested after the write, so a folder can exceed its half by the last block. At 2048 MB rotation
  // comes once more than 1024 MB are counted.
  if (logger->bytesDumped > logger->config.maxLogSize / 2) aelogRotate(logger);
}

extern "C" void AELog_DumpTs(AELog* logger, int type, int port, const char* name, const void* data,
                             uint32_t bytes) {
  if (!aelogDumpAllowed(logger, type, port, name) || !logger->dumps[type].tsEnabled || (!data && bytes > 0)) return;
  AELogDumpPort& dump = logger->dumps[type].ports[port];
  if (!dump.ts) {
    char path[kAELogPathSize];
    dump.ts = aelogJoin(path, logger->dumpFolder, name) ? fopen(path, "wb") : nullptr;
    if (!dump.ts) {
      AE_LOG_ROUTE(2, "AELog: cannot open timestamp dump %s, dump type %d off\n", name, type);
      logger->dumps[type].tsEnabled = false;
      return;
    }
  }
  // A call with zero bytes still creates the file.
  const size_t written = bytes ? fwrite(data, 1, bytes, dump.ts) : 0;
  // Counted towards rotation but not tested here, so the two writes of one record cannot be split
  // between folders.
  logger->bytesDumped += written;
  if (written != bytes) {
    AE_LOG_ROUTE(2, "AELog: writing timestamp dump %s failed, dump type %d off\n", name, type);
    fclose(dump.ts);
    dump.ts = nullptr;
    logger->dumps[type].tsEnabled = false;
  }
}

extern "C" void AELog_DumpTsRecord(AELog* logger, int type, int port, const char* name, int64_t timestamp,
                                   uint32_t bytes) {
  if (!logger) return;
  uint8_t time[8];
  uint8_t size[4];
  // Shifting the unsigned value fixes the byte order on any machine: a count of 1920 (0x780) is
  // stored as 80 07 00 00.
  for (int i = 0; i < 8; ++i) time[i] = static_cast<uint8_t>(uint64_t(timestamp) >> (8 * i));
  for (int i = 0; i < 4; ++i) size[i] = static_cast<uint8_t>(bytes >> (8 * i));
  AELog_DumpTs(logger, type, port, name, time, sizeof(time));
  // If the timestamp write failed, the type is already off and this call writes nothing, so no
  // count follows a broken timestamp.
  AELog_DumpTs(logger, type, port, name, size, sizeof(size));
}

extern "C" const AELogConfig* AELog_GetConfig(const AELog* logger) { return logger ? &logger->config : nullptr; }

// Points into the logger, so the text changes at a rotation and the pointer dies with AELog_Free.
extern "C" const char* AELog_GetDumpFolder(const AELog* logger) { return logger ? logger->dumpFolder : nullptr; }

extern "C" void AELog_SetMaxLogSizeForTest(AELog* logger, uint64_t bytes) {
  // Skips the 512 MB floor of the configuration and takes effect at the next WAV write.
  if (logger) logger->config.maxLogSize = bytes;
}
