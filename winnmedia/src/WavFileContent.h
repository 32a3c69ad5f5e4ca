#pragma once

// One WAV file in memory, played as a ring tone: its samples as read and,
// once asked for, converted to the render format.

#include <cstdint>

#include "audio_enhancement/source/PcmFormat.h"

namespace WinNMedia {

struct WavFileContent {
  PCMFormat fileFormat;
  uint32_t dataBytes;
  uint8_t* data;
  PCMFormat convertedFormat;  // all zero while there is no converted data
  uint32_t convertedBytes;
  uint8_t* convertedData;
};

// Reads the whole data chunk, never more than the file holds whatever its
// header claims. Null (logged, tag "AudioManager") when the file cannot be
// opened, its format is not valid PCM, memory runs out or nothing could be
// read.
WavFileContent* WavFileContent_new(const char* path);
// Converts the data to `target` (a copy when the formats are equal), keeping
// the result until another format is asked for. False (logged) on bad
// arguments or a failed conversion, which leaves no converted data.
bool WavFileContent_resample(WavFileContent* content, const PCMFormat* target);
// Null is ignored.
void WavFileContent_free(WavFileContent* content);

}  // namespace WinNMedia
