#include "audio_enhancement/source/WavFile.h"

#include <string.h>

#include <algorithm>

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"

namespace {

const uint32_t kWavMinFormatBytes = sizeof(WAVEFORMATEX);
const uint32_t kWavExtensibleBytes = sizeof(WAVEFORMATEXTENSIBLE);
// No real wave format comes near this; a larger fmt body is a broken file.
const uint32_t kWavMaxFormatBytes = 1024;
// The RIFF size field counts the whole file but its first 8 bytes.
const uint64_t kWavMaxRiffSize = 0xFFFFFFFFull;

void wavPut16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void wavPut32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint16_t wavGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t wavGet32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void wavPutGuid(uint8_t* p, const GUID& g) {
  wavPut32(p, g.Data1);
  wavPut16(p + 4, g.Data2);
  wavPut16(p + 6, g.Data3);
  memcpy(p + 8, g.Data4, 8);
}

GUID wavGetGuid(const uint8_t* p) {
  GUID g;
  g.Data1 = wavGet32(p);
  g.Data2 = wavGet16(p + 4);
  g.Data3 = wavGet16(p + 6);
  memcpy(g.Data4, p + 8, 8);
  return g;
}

// The wave format in memory (`bytes` of it) to its file bytes.
void wavEncodeFormat(const WAVEFORMATEX* wfx, uint32_t bytes, uint8_t* out) {
  wavPut16(out + 0, wfx->wFormatTag);
  wavPut16(out + 2, wfx->nChannels);
  wavPut32(out + 4, wfx->nSamplesPerSec);
  wavPut32(out + 8, wfx->nAvgBytesPerSec);
  wavPut16(out + 12, wfx->nBlockAlign);
  wavPut16(out + 14, wfx->wBitsPerSample);
  wavPut16(out + 16, wfx->cbSize);
  uint32_t done = kWavMinFormatBytes;
  if (wfx->wFormatTag == WAVE_FORMAT_EXTENSIBLE && bytes >= kWavExtensibleBytes) {
    const WAVEFORMATEXTENSIBLE* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wfx);
    wavPut16(out + 18, ext->Samples.wValidBitsPerSample);
    wavPut32(out + 20, ext->dwChannelMask);
    wavPutGuid(out + 24, ext->SubFormat);
    done = kWavExtensibleBytes;
  }
  memcpy(out + done, reinterpret_cast<const uint8_t*>(wfx) + done, bytes - done);
}

// File bytes (`bytes` >= 18, and >= 40 when extensible) to the format in memory.
void wavDecodeFormat(const uint8_t* in, uint32_t bytes, WAVEFORMATEX* wfx) {
  memcpy(wfx, in, bytes);  // trailing bytes beyond the known fields stay as they are
  wfx->wFormatTag = wavGet16(in + 0);
  wfx->nChannels = wavGet16(in + 2);
  wfx->nSamplesPerSec = wavGet32(in + 4);
  wfx->nAvgBytesPerSec = wavGet32(in + 8);
  wfx->nBlockAlign = wavGet16(in + 12);
  wfx->wBitsPerSample = wavGet16(in + 14);
  wfx->cbSize = wavGet16(in + 16);
  if (wfx->wFormatTag == WAVE_FORMAT_EXTENSIBLE && bytes >= kWavExtensibleBytes) {
    WAVEFORMATEXTENSIBLE* ext = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(wfx);
    ext->Samples.wValidBitsPerSample = wavGet16(in + 18);
    ext->dwChannelMask = wavGet32(in + 20);
    ext->SubFormat = wavGetGuid(in + 24);
  }
}

// The formats both directions accept. Zero channels or bits would later
// divide by zero; a block align other than one container per channel would
// read frames that are not whole samples of every channel.
bool wavFormatAccepted(const WAVEFORMATEX* wfx, uint32_t bytes) {
  if (bytes < kWavMinFormatBytes || bytes > kWavMaxFormatBytes) return false;
  if (wfx->nChannels == 0) return false;
  if (wfx->wBitsPerSample == 0 || wfx->wBitsPerSample % 8 != 0) return false;
  if (wfx->nBlockAlign != uint32_t(wfx->nChannels) * wfx->wBitsPerSample / 8) return false;
  switch (wfx->wFormatTag) {
    case WAVE_FORMAT_PCM:
    case WAVE_FORMAT_IEEE_FLOAT:
      return true;
    case WAVE_FORMAT_EXTENSIBLE: {
      if (bytes < kWavExtensibleBytes) return false;
      const GUID subFormat = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wfx)->SubFormat;
      return subFormat == KSDATAFORMAT_SUBTYPE_PCM || subFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    }
    default:
      return false;
  }
}

bool wavReadExact(FILE* file, void* buffer, size_t bytes) { return fread(buffer, 1, bytes, file) == bytes; }

bool wavWriteExact(FILE* file, const void* buffer, size_t bytes) {
  return fwrite(buffer, 1, bytes, file) == bytes;
}

// By the RIFF rule a chunk of odd size is followed by one pad byte.
uint64_t wavPadBytes(uint64_t chunkSize) { return chunkSize & 1; }

// Skips a chunk body and its pad byte.
bool wavSkipChunk(FILE* file, uint32_t size) {
  return fseeko(file, off_t(size) + off_t(wavPadBytes(size)), SEEK_CUR) == 0;
}

int wavOpenWriter(WavFileIO* wav, const char* path, const WAVEFORMATEX* format, uint32_t formatBytes) {
  if (!format || !wavFormatAccepted(format, formatBytes)) return WAVFILE_ERR_ARG;
  wav->m_pFormat = static_cast<WAVEFORMATEX*>(AlignedMalloc(formatBytes, 16));
  if (!wav->m_pFormat) return WAVFILE_ERR_ARG;
  memcpy(wav->m_pFormat, format, formatBytes);
  // The fmt chunk holds exactly the bytes handed over: its cbSize says so
  // (22 for the extensible format), whatever the caller's record held.
  // Readers size the format extension by it.
  wav->m_pFormat->cbSize = static_cast<WORD>(formatBytes - kWavMinFormatBytes);
  wav->formatBytes = formatBytes;
  wav->file = fopen(path, "wb");
  if (!wav->file) return WAVFILE_ERR_ARG;
  wav->mode = WAVFILE_MODE_WRITE;

  uint8_t header[8 + 4 + 8 + kWavMaxFormatBytes + 8];
  size_t at = 0;
  memcpy(header + at, "RIFF", 4);
  wavPut32(header + at + 4, 0);  // patched on close
  memcpy(header + at + 8, "WAVE", 4);
  memcpy(header + at + 12, "fmt ", 4);
  wavPut32(header + at + 16, formatBytes);
  at = 20;
  wavEncodeFormat(wav->m_pFormat, formatBytes, header + at);
  at += formatBytes;
  memcpy(header + at, "data", 4);
  wavPut32(header + at + 4, 0);  // patched on close
  at += 8;
  if (!wavWriteExact(wav->file, header, at)) return WAVFILE_ERR_WRITE;
  wav->riffSizePos = 4;
  wav->dataSizePos = 24 + formatBytes;
  wav->dataStart = 28 + formatBytes;
  wav->dataBytes = 0;
  return WAVFILE_OK;
}

int wavOpenReader(WavFileIO* wav, const char* path) {
  wav->file = fopen(path, "rb");
  if (!wav->file) return WAVFILE_ERR_ARG;
  wav->mode = WAVFILE_MODE_READ;
  FILE* file = wav->file;

  uint8_t riff[12];
  if (!wavReadExact(file, riff, sizeof(riff))) return WAVFILE_ERR_TRUNCATED;
  if (memcmp(riff, "RIFF", 4) != 0 || memcmp(riff + 8, "WAVE", 4) != 0) return WAVFILE_ERR_ARG;

  uint8_t chunk[8];
  // Chunks before "fmt " (a "data" chunk included) are skipped.
  for (;;) {
    if (!wavReadExact(file, chunk, sizeof(chunk))) return WAVFILE_ERR_TRUNCATED;
    if (memcmp(chunk, "fmt ", 4) == 0) break;
    if (!wavSkipChunk(file, wavGet32(chunk + 4))) return WAVFILE_ERR_TRUNCATED;
  }
  const uint32_t fmtSize = wavGet32(chunk + 4);
  if (fmtSize > kWavMaxFormatBytes) return WAVFILE_ERR_ARG;
  const uint32_t formatBytes = std::max(fmtSize, kWavMinFormatBytes);
  uint8_t body[kWavMaxFormatBytes] = {};  // a 16-byte PCM body reads with cbSize 0
  if (!wavReadExact(file, body, fmtSize)) return WAVFILE_ERR_TRUNCATED;
  if (wavPadBytes(fmtSize) && fseeko(file, 1, SEEK_CUR) != 0) return WAVFILE_ERR_TRUNCATED;
  wav->m_pFormat = static_cast<WAVEFORMATEX*>(AlignedMalloc(formatBytes, 16));
  if (!wav->m_pFormat) return WAVFILE_ERR_ARG;
  wav->formatBytes = formatBytes;
  wavDecodeFormat(body, formatBytes, wav->m_pFormat);
  if (!wavFormatAccepted(wav->m_pFormat, formatBytes)) return WAVFILE_ERR_ARG;
  if (wav->m_pFormat->wFormatTag == WAVE_FORMAT_PCM) wav->m_pFormat->cbSize = 0;

  for (;;) {
    if (!wavReadExact(file, chunk, sizeof(chunk))) return WAVFILE_ERR_TRUNCATED;
    if (memcmp(chunk, "data", 4) == 0) break;
    if (!wavSkipChunk(file, wavGet32(chunk + 4))) return WAVFILE_ERR_TRUNCATED;
  }
  wav->dataStart = ftello(file);
  if (wav->dataStart < 0) return WAVFILE_ERR_TRUNCATED;
  // Streamed writers leave the size at 0xFFFFFFFF and broken files overstate
  // it: reads never go past the file's end.
  if (fseeko(file, 0, SEEK_END) != 0) return WAVFILE_ERR_TRUNCATED;
  const int64_t fileSize = ftello(file);
  if (fileSize < wav->dataStart || fseeko(file, wav->dataStart, SEEK_SET) != 0) return WAVFILE_ERR_TRUNCATED;
  wav->dataBytes = std::min<uint64_t>(wavGet32(chunk + 4), uint64_t(fileSize - wav->dataStart));
  return WAVFILE_OK;
}

}  // namespace

extern "C" WavFileIO* WavFile_Create(void) {
  return static_cast<WavFileIO*>(AlignedMalloc(sizeof(WavFileIO), 16));
}

extern "C" void WavFile_Destroy(WavFileIO* wav) {
  if (!wav) return;
  WavFile_Close(wav);
  AlignedFree(wav);
}

extern "C" int WavFile_Open(WavFileIO* wav, const char* path, const WAVEFORMATEX* format, uint32_t formatBytes,
                            uint32_t mode) {
  if (!wav || wav->file || !path) return WAVFILE_ERR_ARG;
  const int status = mode == WAVFILE_MODE_WRITE ? wavOpenWriter(wav, path, format, formatBytes)
                                                : wavOpenReader(wav, path);
  if (status != WAVFILE_OK) {
    wav->mode = WAVFILE_MODE_READ;  // nothing to patch on this close
    WavFile_Close(wav);
  }
  return status;
}

extern "C" int WavFile_UpdateHeader(WavFileIO* wav) {
  if (!wav || !wav->file || wav->mode != WAVFILE_MODE_WRITE) return WAVFILE_ERR_ARG;
  const uint64_t pad = wavPadBytes(wav->dataBytes);
  const int64_t dataEnd = wav->dataStart + int64_t(wav->dataBytes);
  uint8_t size[4];
  wavPut32(size, static_cast<uint32_t>(20 + wav->formatBytes + wav->dataBytes + pad));
  if (fseeko(wav->file, wav->riffSizePos, SEEK_SET) != 0 || !wavWriteExact(wav->file, size, 4))
    return WAVFILE_ERR_WRITE;
  wavPut32(size, static_cast<uint32_t>(wav->dataBytes));
  if (fseeko(wav->file, wav->dataSizePos, SEEK_SET) != 0 || !wavWriteExact(wav->file, size, 4))
    return WAVFILE_ERR_WRITE;
  // An odd-sized data chunk is followed by a pad byte, which the RIFF size
  // counts. The next write starts on it, so it only ever ends the file.
  static const uint8_t kPad = 0;
  if (pad && (fseeko(wav->file, dataEnd, SEEK_SET) != 0 || !wavWriteExact(wav->file, &kPad, 1)))
    return WAVFILE_ERR_WRITE;
  if (fseeko(wav->file, dataEnd, SEEK_SET) != 0) return WAVFILE_ERR_WRITE;
  return WAVFILE_OK;
}

extern "C" int WavFile_Close(WavFileIO* wav) {
  if (!wav) return WAVFILE_ERR_ARG;
  int status = WAVFILE_OK;
  if (wav->file) {
    if (wav->mode == WAVFILE_MODE_WRITE) status = WavFile_UpdateHeader(wav);
    // A writer's buffered header and samples reach the file only here.
    if (fclose(wav->file) != 0 && wav->mode == WAVFILE_MODE_WRITE) status = WAVFILE_ERR_WRITE;
    wav->file = nullptr;
  }
  AlignedFree(wav->m_pFormat);
  wav->m_pFormat = nullptr;
  wav->formatBytes = 0;
  wav->dataBytes = 0;
  wav->dataStart = 0;
  wav->riffSizePos = 0;
  wav->dataSizePos = 0;
  wav->mode = WAVFILE_MODE_READ;
  return status;
}

extern "C" int32_t WavFile_Read(WavFileIO* wav, void* buffer, uint32_t bytes) {
  if (!wav || !wav->file || !buffer || wav->mode == WAVFILE_MODE_WRITE) return -1;
  const int64_t position = ftello(wav->file);
  if (position < 0) return -1;
  const int64_t end = wav->dataStart + int64_t(wav->dataBytes);
  if (position >= end) return 0;
  const uint32_t blockAlign = wav->m_pFormat->nBlockAlign;
  uint64_t want = std::min<uint64_t>(bytes, INT32_MAX);
  want -= want % blockAlign;
  want = std::min<uint64_t>(want, uint64_t(end - position));
  if (want == 0) return 0;
  const size_t got = fread(buffer, 1, want, wav->file);
  if (ferror(wav->file)) return -1;
  return static_cast<int32_t>(got);
}

extern "C" int32_t WavFile_Write(WavFileIO* pwfio, const void* samples, uint32_t cbBuf) {
  if (!pwfio || !samples || !pwfio->file || pwfio->mode != WAVFILE_MODE_WRITE) return -1;
  AE_ASSERT(cbBuf % pwfio->m_pFormat->nBlockAlign == 0);
  if (cbBuf > INT32_MAX) return -1;
  const uint64_t dataBytes = pwfio->dataBytes + cbBuf;
  if (20 + uint64_t(pwfio->formatBytes) + dataBytes + wavPadBytes(dataBytes) > kWavMaxRiffSize) {
    AE_LOG_ROUTE(2, "WavFile_Write: file would pass 4 GB, %u bytes refused\n", cbBuf);
    return -1;
  }
  if (!wavWriteExact(pwfio->file, samples, cbBuf) || ferror(pwfio->file)) return -1;
  pwfio->dataBytes += cbBuf;
  return static_cast<int32_t>(cbBuf);
}

extern "C" const WAVEFORMATEX* WavFile_GetFormat(const WavFileIO* wav) { return wav ? wav->m_pFormat : nullptr; }

extern "C" uint32_t WavFile_GetDataSize(const WavFileIO* wav) {
  return wav ? static_cast<uint32_t>(wav->dataBytes) : 0;
}
