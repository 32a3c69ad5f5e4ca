#pragma once

// The audio enhancement library's public interface: C-style handles and
// functions, reachable from this one header. Other components include only
// this file.

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/AudioDumper.h"
#include "audio_enhancement/source/AudioDiagnose.h"
#include "audio_enhancement/source/AudioUtil.h"
#include "audio_enhancement/source/ClockDrift.h"
#include "audio_enhancement/source/DigitalAgc.h"
#include "audio_enhancement/source/DiagnosisAnalysers.h"
#include "audio_enhancement/source/Drc.h"
#include "audio_enhancement/source/EchoCanceller.h"
#include "audio_enhancement/source/EchoDelayEstimator.h"
#include "audio_enhancement/source/EchoSuppressor.h"
#include "audio_enhancement/source/FilterBank.h"
#include "audio_enhancement/source/HowlingDetector.h"
#include "audio_enhancement/source/Interleave.h"
#include "audio_enhancement/source/LevelFloorTracker.h"
#include "audio_enhancement/source/LevelWindow.h"
#include "audio_enhancement/source/MicSelector.h"
#include "audio_enhancement/source/NoiseControl.h"
#include "audio_enhancement/source/NoiseEstimator.h"
#include "audio_enhancement/source/NoiseSuppressor.h"
#include "audio_enhancement/source/ParallelProcessing.h"
#include "audio_enhancement/source/PcmFormat.h"
#include "audio_enhancement/source/PitchDetector.h"
#include "audio_enhancement/source/RealFft.h"
#include "audio_enhancement/source/Resampler.h"
#include "audio_enhancement/source/Vad.h"
#include "audio_enhancement/source/WavFile.h"
