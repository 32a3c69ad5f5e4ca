// The offline diagnosis on a fuzzed pair of recordings: no crash, no read
// outside either file, and a JSON object (or "{}") as the result. Input:
// one flag byte (bit 0 reverberation, 1 clock drift, 2 initial delay), two
// bytes of little-endian microphone file length, the microphone file, then
// the speaker file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "audio_enhancement/source/audio_enhancement.h"

namespace {

char g_micPath[64];
char g_spkPath[64];

void fuzzDiagnosisCleanup() {
  unlink(g_micPath);
  unlink(g_spkPath);
}

void writeFile(const char* path, const uint8_t* data, size_t size) {
  unlink(path);
  FILE* file = fopen(path, "wb");
  if (!file) return;
  fwrite(data, 1, size, file);
  fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool named = [] {
    snprintf(g_micPath, sizeof(g_micPath), "/tmp/fuzz_ae_diag_mic_%d.wav", int(getpid()));
    snprintf(g_spkPath, sizeof(g_spkPath), "/tmp/fuzz_ae_diag_spk_%d.wav", int(getpid()));
    return atexit(fuzzDiagnosisCleanup) == 0;
  }();
  (void)named;
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  size_t micBytes = size_t(data[1]) | size_t(data[2]) << 8;
  data += 3;
  size -= 3;
  if (micBytes > size) micBytes = size;
  writeFile(g_micPath, data, micBytes);
  writeFile(g_spkPath, data + micBytes, size - micBytes);

  char result[AUDIO_DIAGNOSE_RESULT_SIZE];
  memset(result, 0x55, sizeof(result));
  AudioDiagnose_ProcessCommon(g_micPath, g_spkPath, result, flags & 1, flags & 2, flags & 4);
  const size_t length = strnlen(result, sizeof(result));
  if (length == sizeof(result) || length < 2 || result[0] != '{' || result[length - 1] != '}') abort();
  return 0;
}
