#pragma once

// The polyphase resampler behind every sample-rate and channel-count change
// of the audio paths: a windowed-sinc polyphase FIR over interleaved 16-bit
// or float PCM, with input and output channel mapping, state carried from
// block to block and timestamps in 100-ns units.
//
// One instance is used by one thread at a time; different instances are
// independent. Nothing is allocated after AudioResample_Create.

#include <stdint.h>

#include "audio_enhancement/source/PcmFormat.h"
#include "compat/src/WinTypes.h"

extern "C" {

// Internal sample type of the filter.
enum {
  AUDIO_RESAMPLE_FLOAT32 = 0,
  AUDIO_RESAMPLE_INT16 = 1,
};

// Quality selectors: filter half-length factor 5, 10 or 20 and the kept
// fraction of the Nyquist band 0.86, 0.93 or 0.955. Audio paths use 1.
enum {
  AUDIO_RESAMPLE_QUALITY_LOW = 0,
  AUDIO_RESAMPLE_QUALITY_MEDIUM = 1,
  AUDIO_RESAMPLE_QUALITY_HIGH = 2,
};

// The library's name for success in its checks of these results.
#define HR_S_OK S_OK

typedef struct AudioResample AudioResample;

// Builds a resampler from `inFormat` to `outFormat` (each 16/16-bit integer
// or 32/32-bit float). E_INVALIDARG for absent pointers, unsupported formats,
// a quality outside 0..2, a data type other than the two above, or a rate
// ratio whose reduced terms exceed 1024; E_OUTOFMEMORY when an allocation
// fails. Once the first allocation succeeded, *handle holds the instance even
// on failure, and the caller frees it with AudioResample_Destroy.
HRESULT AudioResample_Create(AudioResample** handle, const PCMFormat* inFormat, const PCMFormat* outFormat,
                             uint32_t quality, uint32_t dataType);
// Frees everything and clears *handle; null (or *handle null) is ignored.
void AudioResample_Destroy(AudioResample** handle);
// Back to the freshly created state: silence in the filter, positions,
// totals and timestamps cleared; formats and filter kept.
void AudioResample_Reset(AudioResample* handle);

// Consumes as much of `input` as fits and produces as much output as both
// `outputCapacityBytes` and the buffered input allow. Unconsumed input
// (*consumedBytes < inputBytes) must be presented again. The output lags the
// input by half the filter length in input frames. E_POINTER for an absent
// handle, buffer or count pointer; E_INVALIDARG when the input bytes or the
// capacity are not whole frames.
HRESULT AudioResample_Process(AudioResample* handle, const void* input, uint32_t inputBytes,
                              uint32_t* consumedBytes, void* output, uint32_t outputCapacityBytes,
                              uint32_t* producedBytes);

// Output frames one process call with `inputFrames` more input frames would
// produce (given room); 0 without a handle.
int32_t AudioResample_GetOutputSize(const AudioResample* handle, int32_t inputFrames);

// Timestamp (100 ns) of the input about to be processed. The first call
// after a reset anchors the output clock; later calls accumulate the jitter
// against the duration of the input consumed since.
void AudioResample_SetInputTimestamp(AudioResample* handle, int64_t timestamp100ns);
// Timestamp of the next output frame: anchor + accumulated drift + produced
// frames at the output rate, without correction for the filter delay.
// 0 without a handle.
int64_t AudioResample_GetOutputTimestamp(const AudioResample* handle);

}  // extern "C"
