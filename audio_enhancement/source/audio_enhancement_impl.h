#pragma once

// The processing core of an audio enhancement instance: every module the
// configuration asks for, built once at creation, and the per-frame driver
// that runs one aligned microphone frame (with its speaker reference)
// through them. Internal to the library; the handle (audio_enhancement_api)
// owns one core and calls it on the instance's thread only.

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "audio_enhancement/source/LevelFloorTracker.h"
#include "audio_enhancement/source/PcmFormat.h"
#include "audio_enhancement/source/audio_enhancement_api.h"
#include "compat/src/WinTypes.h"

struct AELog;
struct AudioResample;
struct DataPreprocess;
struct AgcAnalyzer;
struct AgcGain;
struct Drc;
struct EchoCanceller;
struct EchoCancellerParallel;
struct EchoDelayEstimator;
struct EchoSuppressor;
struct FilterBank;
struct HowlingDetector;
struct LevelWindow;
struct MicSelector;
struct NoiseControl;
struct NoiseEstimator;
struct NoiseSuppressor;
struct PhaseAlignBeamformer;
struct SourceLocalizer;
struct SwitchedBeamformer;
struct WpeState;

extern "C" {

// What the core takes from the configuration, after the creation-time
// adjustments.
typedef struct AudioEnhancementCoreSettings {
  int32_t sampleRate;
  int32_t frameLen;
  int32_t windowType;
  int32_t arrayOption;
  int32_t echoCancellation;  // 0, 1, 2 (2: off until an echo is detected)
  bool echoSuppression;      // echoCancellation >= 1 and the flag
  int32_t dtMode;            // 2 with echo suppression and esDtMode, else 0
  bool noiseSuppression;
  bool stereoOutput;
  bool lowCut;
  bool longEchoLength;
  int32_t spkHistoryLen;
  bool noiseControl;
  bool digitalAgc;
  bool analogAgc;
  bool drc;
  int32_t micFixedGain;
  bool howlingControl;
  int32_t arrayProcessingMode;
  int32_t streamAlign;
  int32_t arrayProcessingParam;
  int32_t beamformerType;
  int32_t arrayGeometry;
  const int32_t* arrayGeometryTable;
  int32_t wpeMode;  // 0 without dereverberation
  bool parallelEchoCancel;
  int32_t lowFreqHz;
  int32_t highFreqHz;
  int32_t forthDelay;
  int32_t backDelay;
} AudioEnhancementCoreSettings;

typedef struct AudioEnhancementImpl {
  PCMFormat micFormat, spkFormat, outFormat;  // internal, float
  AudioEnhancementCoreSettings s;
  int32_t micChannels;
  int32_t outChannels;
  bool useSpeaker;

  int32_t n;
  float invN;
  int32_t windowLen;
  int32_t fftSize;
  float binHz;
  int32_t lowBin, highBin, bandWidth;
  int32_t historyMs;
  int32_t bins;  // N + 1

  // Per microphone channel.
  float* micTime[AE_MAX_MIC_CHANNELS];    // 6N: 5N history, then the current N
  float* procSpec[AE_MAX_MIC_CHANNELS];   // N + 1 complex bins
  float* inSpec[AE_MAX_MIC_CHANNELS];     // unprocessed copy
  float* power[AE_MAX_MIC_CHANNELS];      // N + 1
  float* noiseSpec[AE_MAX_MIC_CHANNELS];  // band width
  float inputEnergy[AE_MAX_MIC_CHANNELS];
  float afterEcEnergy[AE_MAX_MIC_CHANNELS];
  float afterEsEnergy[AE_MAX_MIC_CHANNELS];
  float noiseEnergy[AE_MAX_MIC_CHANNELS];
  float erleDb[AE_MAX_MIC_CHANNELS];
  float* spkTime;  // 6N

  float* window;
  float windowNorm;  // 1 / sum window^2
  int32_t analysisCount, cancellerCount, estimatorCount, suppressorCount;
  FilterBank* analysis[AE_MAX_MIC_CHANNELS];
  FilterBank* synthesis[2];
  float* outTime[2];  // stereo output: one frame per channel

  // Speaker path.
  FilterBank* spkAnalysis;
  float* spkSpec;
  float* spkRing;  // ringSize spectra as analysed
  int32_t ringSize;
  int32_t ringIndex;
  LevelFloorTracker floorTracker;

  EchoDelayEstimator* delayEstimator;
  EchoCanceller* cancellers[AE_MAX_MIC_CHANNELS];
  EchoCancellerParallel* parallelRunner;
  NoiseEstimator* estimators[AE_MAX_MIC_CHANNELS];
  NoiseEstimator* beamEstimator;
  MicSelector* selector;
  PhaseAlignBeamformer* bf0;
  SwitchedBeamformer* bf1;
  SourceLocalizer* localizer;
  WpeState* wpe;
  EchoSuppressor* suppressors[AE_MAX_MIC_CHANNELS];
  LevelWindow* levelWindow;
  NoiseSuppressor* noiseSuppressor;
  NoiseControl* noiseControl;
  FilterBank* agcSynthesis;
  float* agcSpec;
  AgcAnalyzer* agcAnalyzer;
  AgcGain* agcGain;
  float* agcFrame;
  float agcPrevEnergy;
  Drc* drc;
  HowlingDetector* howlingMic;
  HowlingDetector* howlingSpk;
  bool howlingMicEnabled, howlingSpkEnabled;
  bool howlingMicFired, howlingSpkFired;
  float* eqTable;  // highBin gains
  bool eqPresent;

  // Per-frame state.
  float stageEnergy;
  float spkEnergy;
  float residualNoise;
  bool farEndStrong;
  int32_t farEndCounter;
  bool agcActive;
  int32_t ecPhase;
  int32_t ecCountdown;
  bool ecStarted;
  int32_t bestChannel;
  bool clipping;
  bool silence;
  int32_t speechCounter;
  int32_t clipCounter;
  int64_t lastGainChangeFrame;
  int64_t lastVolumeChangeFrame;
  bool analogRequest;
  int32_t analogRequestType;
  float analogRequestGainDb;
  bool echoDetected;
  int32_t echoDelayMs;
  float lastLoggedDelayMs;
  double cumulativeDelayMs;  // the input stage's, for the alignment log
  float clockShift;          // cumulative clock-drift shift, samples
  int64_t frameCounter;

  AudioEnhancementDeviceInfo micInfo, spkInfo;
  AudioEnhancementDeviceState micState, spkState;
  AELog* logger;  // not owned
} AudioEnhancementImpl;

// S_OK, E_INVALIDARG for settings the core cannot take, E_OUTOFMEMORY, or a
// module's error; on failure nothing is left allocated.
HRESULT AudioEnhancementImpl_Create(AudioEnhancementImpl** out, const PCMFormat* micFormat,
                                    const PCMFormat* spkFormat, const PCMFormat* outFormat,
                                    const AudioEnhancementCoreSettings* settings);
// Frees every part; null is ignored.
void AudioEnhancementImpl_Free(AudioEnhancementImpl* core);

// One frame: the microphone time buffers (core->micTime) and the speaker
// one hold their 6N samples; writes N frames of the internal output format.
void AudioEnhancementImpl_Process(AudioEnhancementImpl* core, float* output);

HRESULT AudioEnhancementImpl_SetEqualizer(AudioEnhancementImpl* core, const AudioEnhancementEqualizer* equalizer);
void AudioEnhancementImpl_SetDeviceInfo(AudioEnhancementImpl* core, const AudioEnhancementDeviceInfo* micInfo,
                                        const AudioEnhancementDeviceInfo* spkInfo, bool sameClock);
void AudioEnhancementImpl_OnDeviceEvent(AudioEnhancementImpl* core, const AudioEnhancementDeviceEvent* event);

}  // extern "C"

// "audio.config" text. The stored initial delay: the number after the first
// line that begins with "InitDelay" (any case), when it lies in -49 ... 99;
// else 0. *found (may be null) tells whether such a value was read.
int AudioConfig_ReadInitDelay(FILE* stream, bool* found);
// Every line that does not begin with the key, in order and whole, ending
// in a newline when there is any.
void AudioConfig_KeptLines(FILE* stream, std::string* kept);

// The instance behind the opaque handle (internal; tests read it).
struct AudioEnhancementHandle {
  PCMFormat micFormat, spkFormat, outFormat;                  // the caller's
  PCMFormat micInternal, spkInternal, outInternal;            // float at the processing rate
  AudioResample* converter;  // internal output -> caller's output, when they differ
  uint32_t converterFrameBytes;
  float* converterBuffer;  // one frame of the internal output format
  AudioEnhancementConfig config;
  bool useSpeaker;
  int32_t sampleRate;
  int32_t frameLen;
  int32_t n;
  int32_t queueCapacity;
  DataPreprocess* preprocess;
  AudioEnhancementImpl* core;
  float dcEstimate[AE_MAX_MIC_CHANNELS];
  float dcSmoothing;
  uint64_t frameCounter;
  float micEnergyMin, micEnergyMax, micEnergySum;
  float spkEnergyMin, spkEnergyMax, spkEnergySum;
  AELog* logger;
};
