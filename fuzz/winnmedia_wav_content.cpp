// Arbitrary bytes as a ring-tone WAV file, loaded and converted to the
// render format (48 kHz stereo float): no crash, no read or write outside
// the buffers, nothing kept beyond what the file holds, and converted data
// of whole output frames.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "winnmedia/src/WavFileContent.h"
#include "winnmedia/src/WinNLog.h"

namespace {

char g_wavPath[64];

void fuzzWavContentCleanup() { unlink(g_wavPath); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    snprintf(g_wavPath, sizeof(g_wavPath), "/tmp/fuzz_wnm_wav_%d.wav", int(getpid()));
    WinNMedia::LogCallback = nullptr;
    WinNMedia::LogCallbackW = nullptr;
    return atexit(fuzzWavContentCleanup) == 0;
  }();
  (void)ready;
  FILE* file = fopen(g_wavPath, "wb");
  if (!file) return 0;
  fwrite(data, 1, size, file);
  fclose(file);

  WinNMedia::WavFileContent* content = WinNMedia::WavFileContent_new(g_wavPath);
  if (!content) return 0;
  if (content->dataBytes > size) abort();  // more than the file held
  const PCMFormat target{PCM_FORMAT_IEEE_FLOAT, 48000, 2, 0x3, 32, 32};
  if (WinNMedia::WavFileContent_resample(content, &target)) {
    if (content->convertedBytes % 8 != 0) abort();
    volatile float sink = 0;
    const auto* samples = reinterpret_cast<const float*>(content->convertedData);
    for (uint32_t i = 0; i < content->convertedBytes / 4; ++i) sink = sink + samples[i];
  }
  WinNMedia::WavFileContent_free(content);
  return 0;
}
