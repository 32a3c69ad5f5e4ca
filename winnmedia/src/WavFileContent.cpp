/*
 * Loads the samples of a WAV file into memory and keeps beside them one copy converted to a
 * requested format. The original data is never changed, so each new target is converted from the
 * file's own samples and not from an earlier conversion. Asking again for the same format reuses
 * the copy, while another format replaces it. The content owns both buffers until it is freed, and
 * as no lock guards them, calls on one content must not overlap.
 */
#include "winnmedia/src/WavFileContent.h"

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "audio_enhancement/source/PcmFormat.h"
#include "audio_enhancement/source/Resampler.h"
#include "audio_enhancement/source/WavFile.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {

namespace {

constexpr const char* kWavTag = "AudioManager";

// Clears pointer, size and format together, since the reuse test in WavFileContent_resample relies
// on the pointer and format agreeing.
void dropConverted(WavFileContent* content) {
  free(content->convertedData);
  content->convertedData = nullptr;
  content->convertedBytes = 0;
  memset(&content->convertedFormat, 0, sizeof(content->convertedFormat));
}

// Bytes of the file after the start of its samples: the most its data chunk
// can hold, whatever the header says.
uint64_t bytesAfterDataStart(const WavFileIO& wav) {
  struct stat st;
  // Any failure counts as no bytes, which makes WavFileContent_new give up rather than trust the
  // header.
  if (!wav.file || fstat(fileno(wav.file), &st) != 0 || st.st_size < wav.dataStart) return 0;
  return uint64_t(st.st_size - wav.dataStart);
}

}  // namespace

WavFileContent* WavFileContent_new(const char* path) {
  WavFileIO wav{};
  if (!path || WavFile_Open(&wav, path, nullptr, 0, WAVFILE_MODE_READ) != WAVFILE_OK) {
    WriteLog(0, kWavTag, "WavFileContent_new open wav file(%s) failed\n", path ? path : "(null)");
    return nullptr;
  }
  PCMFormat format{};
  PcmFormat_FromWaveFormat(WavFile_GetFormat(&wav), &format);
  if (!ValidatePCMFormat(&format)) {
    WriteLog(0, kWavTag, "WavFileContent_new invalid file format\n");
    WavFile_Close(&wav);
    return nullptr;
  }
  // A header may claim any size: what is allocated is bounded by the file.
  uint64_t dataBytes = WavFile_GetDataSize(&wav);
  const uint64_t held = bytesAfterDataStart(wav);
  // A header claiming 4000000000 bytes in a file with 1000 left after the data start leads to an
  // allocation of 1000.
  if (dataBytes > held) dataBytes = held;
  auto* content = static_cast<WavFileContent*>(calloc(1, sizeof(WavFileContent)));
  // An empty data chunk leaves this null and takes the failure path below. The buffer is zeroed,
  // so bytes a short read does not reach are defined.
  uint8_t* data = dataBytes ? static_cast<uint8_t*>(calloc(1, size_t(dataBytes))) : nullptr;
  if (!content || !data) {
    WriteLog(0, kWavTag, "WavFileContent_new malloc data buffer failed\n");
    free(content);
    free(data);
    WavFile_Close(&wav);
    return nullptr;
  }
  const int32_t read = WavFile_Read(&wav, data, uint32_t(dataBytes));
  WavFile_Close(&wav);
  if (read <= 0) {
    WriteLog(0, kWavTag, "WavFileContent_new read wav data failed, dataSize=%u, ret=%d\n", unsigned(dataBytes),
             int(read));
    free(data);
    free(content);
    return nullptr;
  }
  content->fileFormat = format;
  content->dataBytes = uint32_t(dataBytes);
  content->data = data;
  return content;
}

bool WavFileContent_resample(WavFileContent* content, const PCMFormat* target) {
  if (!content || !content->data || content->dataBytes == 0 || !target || !ValidatePCMFormat(target)) {
    WriteLog(0, kWavTag, "WavFileContent_resample bad parameters, pContent=%p", static_cast<void*>(content));
    return false;
  }
  if (content->convertedData && PcmFormat_Equal(&content->convertedFormat, target)) return true;
  // Dropped before the new conversion is tried, so after a failure there is no converted data, not
  // even the previous one.
  dropConverted(content);
  if (PcmFormat_Equal(&content->fileFormat, target)) {
    // Copied rather than shared, even though the formats match: both pointers are freed
    // separately.
    content->convertedData = static_cast<uint8_t*>(malloc(content->dataBytes));
    if (!content->convertedData) {
      WriteLog(0, kWavTag, "WavFileContent_resample malloc resampled buffer failed");
      return false;
    }
    memcpy(content->convertedData, content->data, content->dataBytes);
    content->convertedBytes = content->dataBytes;
    content->convertedFormat = *target;
    return true;
  }
  AudioResample* resampler = nullptr;
  HRESULT hr = AudioResample_Create(&resampler, &content->fileFormat, target, AUDIO_RESAMPLE_QUALITY_MEDIUM,
                                    AUDIO_RESAMPLE_FLOAT32);
  if (FAILED(hr)) {
    WriteLog(0, kWavTag, "WavFileContent_resample creat resampler for ringtone failed, hr=0x%x", unsigned(hr));
    AudioResample_Destroy(&resampler);
    return false;
  }
  const uint32_t inFrameBytes = PcmFormat_BytesPerFrame(&content->fileFormat);
  const uint32_t outFrameBytes = PcmFormat_BytesPerFrame(target);
  // Cuts a partial frame off the end: 1003 bytes of 4-byte frames are passed on as 250 frames,
  // 1000 bytes.
  const uint32_t inBytes = content->dataBytes / inFrameBytes * inFrameBytes;
  const int32_t outFrames = AudioResample_GetOutputSize(resampler, int32_t(content->dataBytes / inFrameBytes));
  // Twice the frames the conversion should make, as room for its rounding.
  const uint64_t capacity = uint64_t(outFrames > 0 ? outFrames : 0) * 2 * outFrameBytes;
  uint8_t* out = capacity && capacity <= UINT32_MAX ? static_cast<uint8_t*>(malloc(size_t(capacity))) : nullptr;
  if (!out) {
    WriteLog(0, kWavTag, "WavFileContent_resample creat resampler out buffer failed, size=%d", int(capacity));
    AudioResample_Destroy(&resampler);
    return false;
  }
  uint32_t consumed = 0, produced = 0;
  hr = AudioResample_Process(resampler, content->data, inBytes, &consumed, out, uint32_t(capacity), &produced);
  AudioResample_Destroy(&resampler);
  if (FAILED(hr)) {
    WriteLog(0, kWavTag, "WavFileContent_resample resample failed, hr=0x%x, size=%d", unsigned(hr), int(capacity));
    free(out);
    return false;
  }
  content->convertedData = out;
  // The size is what the resampler reports as produced, not the larger capacity of the buffer.
  content->convertedBytes = produced;
  content->convertedFormat = *target;
  return true;
}

void WavFileContent_free(WavFileContent* content) {
  if (!content) return;
  free(content->data);
  free(content->convertedData);
  free(content);
}

}  // namespace WinNMedia
