#pragma once

// Sample-type and channel-layout conversions of interleaved PCM, used by the
// resampler's input and output stages and by the dumper. "count" counts
// samples, "frames" counts frames; strides are channel counts. Plain C
// functions without state; any thread; none allocates.

#include <stdint.h>

#include "audio_enhancement/source/PcmFormat.h"

extern "C" {

// Float to 16-bit, x * 32768. Fast path: rounded to nearest and saturated in
// groups of 8, the last count % 8 samples clamped and truncated toward zero.
// Plain path: every sample clamped to [-32768, 32767] and truncated toward
// zero. NaN gives 0 on both paths.
void Interleave_FloatToInt16(int16_t* dst, const float* src, uint32_t count, bool fast);
// 16-bit to float, x / 32768 (both paths alike).
void Interleave_Int16ToFloat(float* dst, const int16_t* src, uint32_t count, bool fast);

// One sample per frame: float (ch0 + ch1) * 0.5, 16-bit (ch0 + ch1) >> 1.
// A mono input is copied.
void Interleave_FloatToMono(float* dst, const float* src, uint32_t frames, uint32_t inChannels);
void Interleave_Int16ToMono(int16_t* dst, const int16_t* src, uint32_t frames, uint32_t inChannels);
// Channels 0 and 1 of each input frame (inChannels >= 2).
void Interleave_FloatToStereo(float* dst, const float* src, uint32_t frames, uint32_t inChannels);
void Interleave_Int16ToStereo(int16_t* dst, const int16_t* src, uint32_t frames, uint32_t inChannels);
// The first min(in, out) channels of each frame; other output channels are
// not written.
void Interleave_CopyChannelsInt16(int16_t* dst, const int16_t* src, uint32_t frames,
                                  uint32_t inChannels, uint32_t outChannels);
void Interleave_CopyChannelsFloat(float* dst, const float* src, uint32_t frames,
                                  uint32_t inChannels, uint32_t outChannels);

// Mono (or stereo) input into channels 0 and 1 of each output frame of
// `outChannels` channels; channels 2 and up keep what the caller's buffer
// held. `dst` holds samples of `outFormatType` (PCM_FORMAT_PCM: 16-bit,
// PCM_FORMAT_IEEE_FLOAT: float); when that differs from the input type the
// input is converted first into `scratch` (frames * input channels samples of
// the output type) with the fast or plain path.
void Interleave_MonoFloatToMulti(void* dst, const float* src, void* scratch, uint32_t frames,
                                 uint32_t outChannels, uint32_t outFormatType, bool fast);
void Interleave_MonoInt16ToMulti(void* dst, const int16_t* src, void* scratch, uint32_t frames,
                                 uint32_t outChannels, uint32_t outFormatType, bool fast);
void Interleave_StereoFloatToMulti(void* dst, const float* src, void* scratch, uint32_t frames,
                                   uint32_t outChannels, uint32_t outFormatType, bool fast);
void Interleave_StereoInt16ToMulti(void* dst, const int16_t* src, void* scratch, uint32_t frames,
                                   uint32_t outChannels, uint32_t outFormatType, bool fast);

// Both formats valid and each 16-bit integer (16/16) or 32-bit float (32/32).
bool Interleave_IsSupportedPair(const PCMFormat* in, const PCMFormat* out);

// What the resampler's output stage needs to know of its resampler: the
// resampler keeps one of these next to its own fields.
typedef struct InterleaveOutputStage {
  uint32_t inChannels;          // I: the resampler's input channels
  uint32_t outChannels;         // O: its output channels
  uint32_t internalFormatType;  // PCM_FORMAT_PCM (16-bit) or PCM_FORMAT_IEEE_FLOAT kernel output
  uint32_t outFormatType;       // PCM_FORMAT_PCM (16-bit) or PCM_FORMAT_IEEE_FLOAT caller output
  void* scratch;                // conversion scratch: frames * max(I, O) * 4 bytes
} InterleaveOutputStage;

// The resampler's output stage: `src` holds `frames` frames of P = min(I, O)
// channels of the internal type; `dst` receives `frames` frames of O channels
// of the output type. O > I: channel expansion (plain-path conversion;
// channels beyond the copied ones keep the caller's values). O <= I: copy or
// fast-path conversion.
void Interleave_ConvertOutput(void* dst, const void* src, const InterleaveOutputStage* stage,
                              uint32_t frames);

}  // extern "C"
