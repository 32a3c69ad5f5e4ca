// The WAV reader on arbitrary file bytes: no crash and no read outside the
// file's data chunk; an accepted file has a usable format (one container per
// channel in a frame) and reads whole frames (but for the end of a data chunk
// that ends inside a frame), never more than its data size.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio_enhancement/source/audio_enhancement.h"

namespace {

char g_fuzzWavPath[64];

void fuzzWavCleanup() { unlink(g_fuzzWavPath); }

const char* fuzzWavPath() {
  static const bool named = [] {
    snprintf(g_fuzzWavPath, sizeof(g_fuzzWavPath), "/tmp/fuzz_ae_wav_reader_%d.wav", int(getpid()));
    return atexit(fuzzWavCleanup) == 0;
  }();
  (void)named;
  return g_fuzzWavPath;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fresh file each time: truncating one in place makes ext4 flush it on close.
  unlink(fuzzWavPath());
  FILE* file = fopen(fuzzWavPath(), "wb");
  if (!file) return 0;
  fwrite(data, 1, size, file);
  fclose(file);

  WavFileIO* wav = WavFile_Create();
  if (!wav) return 0;
  if (WavFile_Open(wav, fuzzWavPath(), nullptr, 0, WAVFILE_MODE_READ) == 0) {
    const WAVEFORMATEX* wfx = WavFile_GetFormat(wav);
    if (!wfx || wfx->nBlockAlign == 0) abort();
    if (wfx->nBlockAlign != uint32_t(wfx->nChannels) * wfx->wBitsPerSample / 8) abort();
    PCMFormat format;
    PcmFormat_FromWaveFormat(wfx, &format);
    ValidatePCMFormat(&format);
    const uint64_t dataSize = WavFile_GetDataSize(wav);
    if (dataSize > size) abort();
    std::vector<uint8_t> buffer(257);
    uint64_t total = 0;
    for (;;) {
      const int32_t got = WavFile_Read(wav, buffer.data(), uint32_t(buffer.size()));
      if (got < 0) abort();
      if (got == 0) break;
      total += uint32_t(got);
      // Only a data chunk that ends inside a frame ends with part of one.
      if (uint32_t(got) % wfx->nBlockAlign != 0 && total != dataSize) abort();
    }
    if (total > dataSize) abort();
  }
  WavFile_Destroy(wav);
  return 0;
}
