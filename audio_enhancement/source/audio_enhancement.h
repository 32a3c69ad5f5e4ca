#pragma once

// The audio enhancement library's public interface, the one header other
// components include: the instance behind its C handle, the offline
// diagnosis, the process-wide log callback, and the audio utilities that
// other subsystems call (PCM formats and interleaving, WAV files, the
// resampler, the real FFT, dynamic range control, voice activity detection,
// the audio dumper). The processing modules inside an instance (echo
// cancellation and suppression, filter banks, noise and gain control, array
// processing, the input stage) are internal: their headers are included
// only by the library itself and by its own tests.

#include "audio_enhancement/source/AELogCallback.h"
#include "audio_enhancement/source/AudioDiagnose.h"
#include "audio_enhancement/source/AudioDumper.h"
#include "audio_enhancement/source/Drc.h"
#include "audio_enhancement/source/Interleave.h"
#include "audio_enhancement/source/PcmFormat.h"
#include "audio_enhancement/source/RealFft.h"
#include "audio_enhancement/source/Resampler.h"
#include "audio_enhancement/source/Vad.h"
#include "audio_enhancement/source/WavFile.h"
#include "audio_enhancement/source/audio_enhancement_api.h"
