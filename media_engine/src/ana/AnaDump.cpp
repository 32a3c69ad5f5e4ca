/*
 * Creates and opens WAV writers for AudioProcess's action dump; each returned writer must go back
 * through closeDumpWav.
 */
#include "media_engine/src/ana/AnaDump.h"

#include "audio_enhancement/source/audio_enhancement.h"

namespace ANA {

WavFileIO* openDumpWav(const std::string& path) {
  WavFileIO* wav = WavFile_Create();
  if (wav == nullptr) return nullptr;
  WAVEFORMATEX format = {};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 1;
  format.nSamplesPerSec = 48000;
  // Rate times block size: 48000 samples of 2 bytes make 96000 bytes per second.
  format.nAvgBytesPerSec = 96000;
  format.nBlockAlign = 2;
  format.wBitsPerSample = 16;
  format.cbSize = 0;
  if (WavFile_Open(wav, path.c_str(), &format, sizeof(format), WAVFILE_MODE_WRITE) != WAVFILE_OK) {
    // The object exists even when opening fails, so it is freed here.
    WavFile_Destroy(wav);
    return nullptr;
  }
  return wav;
}

void closeDumpWav(WavFileIO* wav) { WavFile_Destroy(wav); }

}  // namespace ANA
