#pragma once

// Stream formats shared by the WASAPI renderer and capture: both open their
// stream in the endpoint's mix format as 32-bit float.

#include "audio_enhancement/source/PcmFormat.h"
#include "compat/src/WinTypes.h"

namespace WinNMedia {

// The mix format's rate, channels and mask with 32-bit float samples; logs
// the result under `tag`.
PCMFormat FloatStreamFormat(const char* tag, const WAVEFORMATEX* mix);
// The wave format to open the stream with (extensible where the format
// needs it, which 32-bit samples always do).
WAVEFORMATEXTENSIBLE DeviceWaveFormat(const PCMFormat& format);
// Logs the fields of a wave format, one line each, at level 2.
void DumpWaveFormat(const char* tag, const WAVEFORMATEX* format);

}  // namespace WinNMedia
