#pragma once

// WAV files as the library reads and writes them: ring tones and wave
// playback, offline diagnosis input, the library's and the dumper's dumps.
// One WavFileIO is used by one thread at a time.

#include <stdint.h>
#include <stdio.h>

#include "compat/src/WinTypes.h"

extern "C" {

enum {
  WAVFILE_MODE_READ = 0,
  WAVFILE_MODE_WRITE = 1,
};

// Status codes of WavFile_Open and WavFile_Close (0 is success).
enum {
  WAVFILE_OK = 0,
  WAVFILE_ERR_ARG = 1,        // bad argument, unopenable path or unaccepted format
  WAVFILE_ERR_TRUNCATED = 17, // the file ended (or a read fell short) before the data chunk
  WAVFILE_ERR_WRITE = 18,     // a header write failed
};

// One open WAV file. Zeroed means closed; it may also be embedded in a
// zeroed record and used without WavFile_Create (WavFile_Close releases it).
typedef struct WavFileIO {
  uint32_t mode;             // WAVFILE_MODE_READ or WAVFILE_MODE_WRITE
  FILE* file;                // null when closed
  int64_t riffSizePos;       // position of the RIFF size field (4)
  int64_t dataSizePos;       // position of the data chunk's size field
  WAVEFORMATEX* m_pFormat;   // the file's wave-format bytes (>= 18; 40 when extensible), owned
  uint32_t formatBytes;      // size of m_pFormat
  uint64_t dataBytes;        // reader: data chunk size (clamped to the file); writer: bytes so far
  int64_t dataStart;         // position of the first sample byte
} WavFileIO;

// A zeroed record, null on allocation failure.
WavFileIO* WavFile_Create(void);
// Closes (writer: header patched) and frees; null is ignored.
void WavFile_Destroy(WavFileIO* wav);

// mode WAVFILE_MODE_WRITE: creates `path` and writes the header with the
// `formatBytes` wave-format bytes of `format` (at least 18; 40 for the
// extensible format), their cbSize written as formatBytes - 18; any other
// mode: opens `path` for reading (format arguments unused) and parses the
// header. Accepted formats: PCM, IEEE float, and extensible with the PCM or
// IEEE-float sub-format, with non-zero channels, bits a non-zero multiple of
// 8 and a block align of channels x bits / 8; a fmt body of at most 1024
// bytes, at least 40 when extensible. Status 0, 1, 17 or 18; on failure the
// record is closed.
int WavFile_Open(WavFileIO* wav, const char* path, const WAVEFORMATEX* format, uint32_t formatBytes,
                 uint32_t mode);
// Writer: patches the RIFF and data sizes (WavFile_UpdateHeader). Then closes
// the stream and frees the format copy. 0, or 18 when the header update
// failed (the stream is closed all the same).
int WavFile_Close(WavFileIO* wav);
// Writer only: writes the current RIFF and data sizes into the header and,
// after an odd number of data bytes, the pad byte that ends the chunk (the
// RIFF size counts it; a later write goes over it). Leaves the file at the
// end of the data. 0, 1 without an open writer, 18 on failure.
int WavFile_UpdateHeader(WavFileIO* wav);
// Reader: up to `bytes` rounded down to whole frames, never past the data
// chunk. Bytes read, 0 at the end, -1 without handle, file or buffer, on a
// writer, or on a stream error.
int32_t WavFile_Read(WavFileIO* wav, void* buffer, uint32_t bytes);
// Writer: appends `cbBuf` bytes (whole frames). The count, or -1 without
// handle or samples, when not an open writer, on a stream error, or when the
// file would pass the 4 GB limit of its RIFF size field.
int32_t WavFile_Write(WavFileIO* pwfio, const void* samples, uint32_t cbBuf);
// The file's wave format (at least 18 bytes; the extensible record when the
// tag is WAVE_FORMAT_EXTENSIBLE); null without handle or before a successful
// open. Convert it with PcmFormat_FromWaveFormat.
const WAVEFORMATEX* WavFile_GetFormat(const WavFileIO* wav);
// Data bytes (reader: of the data chunk; writer: written so far); 0 without handle.
uint32_t WavFile_GetDataSize(const WavFileIO* wav);

}  // extern "C"
