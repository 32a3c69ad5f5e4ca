// The "audio.config" reader and the rewrite's line keeping on arbitrary
// text: no crash, a delay only within its range, no key line kept, and the
// kept text ending in a newline.
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "audio_enhancement/source/audio_enhancement_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text.push_back('\0');  // fmemopen wants a non-empty buffer
  FILE* stream = fmemopen(&text[0], size ? size : 1, "r");
  if (!stream) return 0;
  bool found = false;
  const int value = AudioConfig_ReadInitDelay(stream, &found);
  if (value < -49 || value > 99 || (!found && value != 0)) abort();
  rewind(stream);
  std::string kept;
  AudioConfig_KeptLines(stream, &kept);
  fclose(stream);
  if (!kept.empty() && kept.back() != '\n') abort();
  for (size_t pos = 0; pos < kept.size();) {
    if (strncasecmp(kept.c_str() + pos, "InitDelay", 9) == 0) abort();
    const size_t end = kept.find('\n', pos);
    pos = end == std::string::npos ? kept.size() : end + 1;
  }
  return 0;
}
