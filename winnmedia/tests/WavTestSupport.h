#pragma once

// WAV files for the audio tests: a canonical 44-byte header (PCM or IEEE
// float) followed by the samples as given.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "audio_enhancement/source/PcmFormat.h"

namespace wavtest {

// A WAV file of the given format holding `data` as its samples.
inline void writeWav(const std::string& path, const PCMFormat& f, const void* data, uint32_t bytes) {
  const uint16_t tag = f.formatType == PCM_FORMAT_IEEE_FLOAT ? 3 : 1;
  const uint16_t channels = uint16_t(f.numChannels), bits = uint16_t(f.containerSize);
  const uint16_t align = uint16_t(channels * bits / 8);
  const uint32_t rate = f.sampleRate, byteRate = rate * align, fmtSize = 16, riffSize = 36 + bytes;
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fwrite("RIFF", 1, 4, file);
  fwrite(&riffSize, 4, 1, file);
  fwrite("WAVEfmt ", 1, 8, file);
  fwrite(&fmtSize, 4, 1, file);
  fwrite(&tag, 2, 1, file);
  fwrite(&channels, 2, 1, file);
  fwrite(&rate, 4, 1, file);
  fwrite(&byteRate, 4, 1, file);
  fwrite(&align, 2, 1, file);
  fwrite(&bits, 2, 1, file);
  fwrite("data", 1, 4, file);
  fwrite(&bytes, 4, 1, file);
  fwrite(data, 1, bytes, file);
  fclose(file);
}

}  // namespace wavtest
