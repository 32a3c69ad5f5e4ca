#pragma once

// The one record that describes a PCM stream everywhere in the system, and its
// conversions to and from the wave-format records. Plain C functions without
// shared state; any thread. None allocates.

#include <stdint.h>

#include "compat/src/WinTypes.h"

extern "C" {

enum {
  PCM_FORMAT_PCM = 0,         // integer samples
  PCM_FORMAT_IEEE_FLOAT = 1,  // 32-bit float samples, full scale +-1.0
};

// Samples are little-endian and interleaved frame by frame.
typedef struct PCMFormat {
  uint32_t formatType;     // PCM_FORMAT_PCM or PCM_FORMAT_IEEE_FLOAT
  uint32_t sampleRate;     // frames per second
  uint32_t numChannels;    // channels per frame
  uint32_t channelMask;    // speaker mask (dwChannelMask bits)
  uint32_t bitsPerSample;  // valid bits of one sample
  uint32_t containerSize;  // bits of the container of one sample
} PCMFormat;

// Tag 1/3 or extensible with the PCM or IEEE-float sub-format (the caller
// guarantees the extensible part is there when the tag says so);
// wBitsPerSample a non-zero multiple of 8. A violated precondition gives an
// all-zero (invalid) format.
void PcmFormat_FromWaveFormat(const WAVEFORMATEX* wfx, PCMFormat* out);
// Plain WAVEFORMATEX (tag 1 or 3, cbSize 0); bitsPerSample a multiple of 8.
void PcmFormat_ToWaveFormat(const PCMFormat* pFormat, WAVEFORMATEX* out);
// WAVEFORMATEXTENSIBLE with wBitsPerSample = wValidBitsPerSample = containerSize.
void PcmFormat_ToWaveFormatExtensible(const PCMFormat* format, WAVEFORMATEXTENSIBLE* out);
// True when a device format needs the extensible record: more than 2
// channels, more than 16 bits, or bits not a multiple of 8.
bool PcmFormat_NeedsExtensible(uint32_t bitsPerSample, uint32_t numChannels);
// The validity rule: type 0 or 1; 1..16 channels; 1..384000 Hz; bits >= 1;
// container >= bits, non-zero, multiple of 8; float means 32 bits. Null is invalid.
bool ValidatePCMFormat(const PCMFormat* format);
// All six fields equal.
bool PcmFormat_Equal(const PCMFormat* a, const PCMFormat* b);
// containerSize * numChannels / 8.
uint32_t PcmFormat_BytesPerFrame(const PCMFormat* format);
// Default speaker mask for 0..8 channels; 0 beyond.
uint32_t PcmFormat_DefaultChannelMask(uint32_t numChannels);
// 32-bit float for PCM_FORMAT_IEEE_FLOAT, else 16-bit integer, with the
// default channel mask.
PCMFormat PcmFormat_Make(uint32_t formatType, uint32_t sampleRate, uint32_t numChannels);

}  // extern "C"
