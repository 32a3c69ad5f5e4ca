#pragma once
// The WAV files of the adaptive jitter buffer's optional dumps: 48 kHz mono
// 16-bit PCM.

#include <string>

struct WavFileIO;

namespace ANA {

// An open writer for the path, or null when the file cannot be opened.
WavFileIO* openDumpWav(const std::string& path);
// Closes (header patched) and frees; null is ignored.
void closeDumpWav(WavFileIO* wav);

}  // namespace ANA
