// The dumper's "audiodump.config" parser on arbitrary text: no crash, and the
// settings it leaves are the ones it started with or values of at least 1,
// the file count at most 1000.
#include <stdio.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "audio_enhancement/tests/AeInternals.h"

namespace {

// One dumper for the process, so that parse lines also go through its log;
// saving now and then keeps the log small.
char g_fuzzConfigDir[] = "/tmp/fuzz_ae_dump_config_XXXXXX";
AudioDumper* g_fuzzConfigDumper = nullptr;

void fuzzConfigCleanup() {
  AudioDumper_Free(g_fuzzConfigDumper);
  DeleteDirectoryRecursive(g_fuzzConfigDir);
}

AudioDumper* fuzzConfigDumper() {
  static const bool made = [] {
    if (!mkdtemp(g_fuzzConfigDir)) return false;
    g_fuzzConfigDumper = AudioDumper_Create(g_fuzzConfigDir, 60, 5, false);
    atexit(fuzzConfigCleanup);
    return true;
  }();
  return made ? g_fuzzConfigDumper : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned runs = 0;
  AudioDumper* dumper = fuzzConfigDumper();
  if (dumper && ++runs % 1000 == 0) AudioDumper_Save(dumper);

  std::string text(reinterpret_cast<const char*>(data), size);
  text.push_back('\0');  // fmemopen wants a non-empty buffer
  FILE* stream = fmemopen(&text[0], size ? size : 1, "r");
  if (!stream) return 0;
  AudioDumperSettings settings = {60, 5, false};
  AudioDumper_ParseConfig(stream, "audiodump.config", &settings, dumper);
  fclose(stream);
  if (settings.secondsPerFile < 1 || settings.fileCount < 1 || settings.fileCount > 1000) abort();
  return 0;
}
