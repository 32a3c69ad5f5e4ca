#pragma once

// The library's internal module headers beside its public one, for its own
// tests, benchmarks and fuzz targets, which drive the modules one by one.

#include "audio_enhancement/source/AELogRoute.h"
#include "audio_enhancement/source/AlignedMemory.h"
#include "audio_enhancement/source/AudioUtil.h"
#include "audio_enhancement/source/Beamformer.h"
#include "audio_enhancement/source/ClockDrift.h"
#include "audio_enhancement/source/DiagnosisAnalysers.h"
#include "audio_enhancement/source/DigitalAgc.h"
#include "audio_enhancement/source/EchoCanceller.h"
#include "audio_enhancement/source/EchoDelayEstimator.h"
#include "audio_enhancement/source/EchoSuppressor.h"
#include "audio_enhancement/source/FilterBank.h"
#include "audio_enhancement/source/HowlingDetector.h"
#include "audio_enhancement/source/LevelFloorTracker.h"
#include "audio_enhancement/source/LevelWindow.h"
#include "audio_enhancement/source/MicSelector.h"
#include "audio_enhancement/source/NoiseControl.h"
#include "audio_enhancement/source/NoiseEstimator.h"
#include "audio_enhancement/source/NoiseSuppressor.h"
#include "audio_enhancement/source/ParallelProcessing.h"
#include "audio_enhancement/source/PitchDetector.h"
#include "audio_enhancement/source/SourceLocalizer.h"
#include "audio_enhancement/source/Wpe.h"
#include "audio_enhancement/source/audio_enhancement.h"
