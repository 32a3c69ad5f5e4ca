// The library logger's "aelog.config" parser on arbitrary text: no crash,
// and whatever it yields stays within the settings' ranges.
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "audio_enhancement/source/AELog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text.push_back('\0');  // fmemopen wants a non-empty buffer
  FILE* stream = fmemopen(&text[0], size ? size : 1, "r");
  if (!stream) return 0;
  AELogConfig config;
  const bool wanted = AELog_ParseConfig(stream, &config);
  fclose(stream);
  const uint64_t mb = uint64_t(1) << 20;
  if (config.maxLogSize < 512 * mb || config.maxLogSize > 32768 * mb) abort();
  bool levelSet = false;
  for (int level : config.levels) {
    if (level < -1 || level > 4) abort();
    levelSet = levelSet || level >= 0;
  }
  if (levelSet != config.textLog) abort();
  if (wanted && !(config.enabled && (config.dumpMask != 0 || config.textLog))) abort();
  return 0;
}
