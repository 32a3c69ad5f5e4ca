#pragma once

// The audio enhancement instance behind its C interface: one handle per
// microphone stream. The caller feeds microphone and speaker (far-end
// reference) buffers with their timestamps as they arrive and pulls one
// enhanced frame per AE_Process call.
//
// Threads: the library starts none and takes no lock. Every call on one
// handle must come from one thread at a time (the caller's processing
// thread); separate handles are independent. The log callback is process-wide
// (AudioEnhancement_SetLogCallback, AELogCallback.h) and is installed before any
// handle is created.
//
// Results: HRESULTs plus the positive statuses below, which are not errors.

#include <stdint.h>

#include "audio_enhancement/source/PcmFormat.h"
#include "compat/src/WinTypes.h"

extern "C" {

enum {
  AE_S_NO_SPEAKER = 1,     // PutSpkData on an instance without speaker path
  AE_S_QUEUE_FULL = 2,     // an input queue filled up, the rest of the buffer was dropped
  AE_S_NOT_READY = 3,      // AE_Process: less than one frame queued
  AE_MAX_MIC_CHANNELS = 8,
  AE_PATH_CHARS = 512,
  AE_DEVICE_NAME_CHARS = 516,
  // The echo suppression type (AudioEnhancement_SetEchoSuppressLevel) to
  // run with double-talk detection (esDtMode) where the near end must come
  // through while both ends talk: the lightest level. With detection it
  // keeps a near-end talker at the echo's level within 3 dB, still takes
  // far-end echo alone down by 35 dB or more and follows a change of the
  // echo path within a second; the stronger levels cost the near end more.
  AE_ECHO_SUPPRESS_TYPE_RECOMMENDED = 0,
};

// Creation settings; the caller fills every field and the library copies the
// record (8-bit fields are flags, nonzero = on).
typedef struct AudioEnhancementConfig {
  int32_t sampleRate;      // processing rate: 16000, 24000, 32000 or 48000 Hz
  int32_t frameLen;        // 10 or 20 ms
  int32_t windowType;      // filter-bank window table 0, 1 or 2
  int32_t echoCancellation;  // 0 off, 1 on, 2 automatic (on once an echo is detected)
  uint8_t echoSuppression;
  uint8_t esDtMode;
  uint8_t timestampProcess;
  uint8_t stereoOutput;    // second output channel: echo-cancelled main channel only
  uint8_t lowCut;          // input bins up to 200 Hz attenuated to a quarter
  uint8_t longEchoLength;  // default speaker history 400 ms instead of 320 ms
  int32_t spkHistoryLen;   // ms, -1 = default
  int32_t streamAlign;     // 0 off, 1 continuous, 2 once
  uint8_t driven;
  uint8_t readInitDelay;   // initDelay from "audio.config" in configPath
  int32_t initDelay;       // ms
  uint8_t noiseSuppression;
  uint8_t noiseControl;
  uint8_t digitalAgc;
  uint8_t drc;
  uint8_t analogAgc;       // follows the microphone's hardware-gain flag once device info arrives
  int32_t micFixedGain;    // dB, used within +-20
  int32_t arrayOption;     // microphone spacing in mm
  int32_t arrayProcessingMode;  // bit 0 source localization, bit 1 best microphone, bit 2 beamforming
  int32_t arrayProcessingParam;  // preferred microphone channel, -1 for none
  int32_t beamformerType;  // 0 or 1
  int32_t arrayGeometry;   // 0 line array, 1 circular array
  const int32_t* arrayGeometryTable;  // microphone spacings in mm, or null; read at creation
  uint8_t dcRemoval;
  uint8_t howlingControl;
  uint8_t clockDrift;      // logged only
  int32_t spkSampleRate;   // measured speaker rate in 1/100 Hz; <= 0: not given
  uint8_t wpeEnabled;
  int32_t wpeMode;         // 1 single-channel, 2 multichannel
  uint8_t parallelEchoCancel;
  char loggingPath[AE_PATH_CHARS];
  char configPath[AE_PATH_CHARS];
  int32_t lowFreqHz;       // processing band
  int32_t highFreqHz;
  int32_t forthDelay;
  int32_t backDelay;
  uint8_t resetAEbyQS;
  int32_t hitCountThresQS;
  int32_t weightQS;
  uint8_t resetAEbyEDS;
  int32_t hitCountTimesEDS;
} AudioEnhancementConfig;

// An input or output buffer: timestamp in 100 ns, frames (one sample per
// channel) and interleaved samples in the format that applies.
typedef struct AudioEnhancementBuffer {
  int64_t timestamp;
  uint32_t frameCount;
  void* data;
} AudioEnhancementBuffer;

typedef struct AudioEnhancementDeviceInfo {
  char name[AE_DEVICE_NAME_CHARS];  // zero-terminated
  uint8_t hardwareGain;             // the device has an analog volume the library may steer
  float minVolumeDb;
  float maxVolumeDb;
  float volumeStepDb;
} AudioEnhancementDeviceInfo;

typedef struct AudioEnhancementDeviceState {
  uint8_t endpointMute;
  uint8_t sessionMute;
  float endpointVolume;    // scalar 0..1
  float endpointVolumeDb;
  float sessionVolume;
} AudioEnhancementDeviceState;

typedef struct AudioEnhancementDeviceEvent {
  uint8_t changeMask;  // bit 0: mic valid, bit 1: spk valid
  AudioEnhancementDeviceState mic;
  AudioEnhancementDeviceState spk;
} AudioEnhancementDeviceEvent;

typedef struct AudioEnhancementEqPoint {
  uint32_t frequency;  // Hz, ascending
  float gain;          // dB
} AudioEnhancementEqPoint;

typedef struct AudioEnhancementEqualizer {
  const AudioEnhancementEqPoint* points;
  uint32_t count;
} AudioEnhancementEqualizer;

typedef struct AudioEnhancementHandle AudioEnhancementHandle;

// Builds an instance; the four records are copied. Null for an unsupported
// rate, frame length, window, channel combination (more than 8 microphone
// channels included), a speaker history under two frames, an output format
// at another rate, or exhausted memory; nothing half-built survives.
AudioEnhancementHandle* AudioEnhancement_Create(const PCMFormat* micFormat, const PCMFormat* spkFormat,
                                                const PCMFormat* outFormat, const AudioEnhancementConfig* config);
// Stores the measured delay into "audio.config", then frees everything.
// Null is ignored.
void AudioEnhancement_Delete(AudioEnhancementHandle* handle);

// Microphone data. Float samples that are not finite become 0 and
// magnitudes far above full scale are bounded, in the caller's buffer, as is
// the DC removal when configured. 0, AE_S_QUEUE_FULL, E_POINTER or a queue
// error.
HRESULT AudioEnhancement_PutMicData(AudioEnhancementHandle* handle, const AudioEnhancementBuffer* buffer);
// Speaker data (the same repair of float samples); AE_S_NO_SPEAKER without a
// speaker path.
HRESULT AudioEnhancement_PutSpkData(AudioEnhancementHandle* handle, const AudioEnhancementBuffer* buffer);
// One output frame into out->data (room for one frame in the output
// format): sets frame count N and the timestamp. AE_S_NOT_READY (output
// untouched) while a queue holds less than a frame, a negative error when
// reading a queue or converting failed, else 0.
HRESULT AE_Process(AudioEnhancementHandle* handle, AudioEnhancementBuffer* out);
// Resets the input stage only; the processing keeps its adaptive state.
void AudioEnhancement_Reset(AudioEnhancementHandle* handle);

void AudioEnhancement_SetAudioInDRCParam(AudioEnhancementHandle* handle, int gain);
// type 0, 1, 2 -> level 1, 2, 3; other types level 0 (pass-through). E_ABORT
// when echo suppression is off.
HRESULT AudioEnhancement_SetEchoSuppressLevel(AudioEnhancementHandle* handle, int type);
// type 0, 1, 2 -> level 1, 2, 3; other types E_INVALIDARG. E_ABORT when
// noise suppression is off.
HRESULT AudioEnhancement_SetNoiseSuppressLevel(AudioEnhancementHandle* handle, int type);
// Replaces the equalizer's gain table; E_POINTER for a non-zero count
// without points.
HRESULT AudioEnhancement_SetEqualizer(AudioEnhancementHandle* handle, const AudioEnhancementEqualizer* equalizer);
// mask bit 0: microphone-path howling detector, bit 1: speaker-path one.
void AudioEnhancement_StartHowlingDetect(AudioEnhancementHandle* handle, int mask);
void AudioEnhancement_StopHowlingDetect(AudioEnhancementHandle* handle, int mask);
HRESULT AudioEnhancement_SetDeviceInfo(AudioEnhancementHandle* handle, const AudioEnhancementDeviceInfo* micInfo,
                                       const AudioEnhancementDeviceInfo* spkInfo, bool sameClock);
HRESULT AudioEnhancement_OnDeviceEvent(AudioEnhancementHandle* handle, const AudioEnhancementDeviceEvent* event);
// Replaces the instance's logger: 0, or 1 when logging was asked for and
// could not start (the instance is then left without a logger).
int AudioEnhancement_EnableLogging(AudioEnhancementHandle* handle, int enable, const char* path);

// "audio.config" in `folder`: the stored initial delay (type 0), 0 when
// there is none or it is out of range.
int AudioEnhancement_GetAudioConfig(AudioEnhancementHandle* handle, const char* folder, int type);
// Stores the measured delay (type 0), keeping the file's other lines.
void AudioEnhancement_SetAudioConfig(AudioEnhancementHandle* handle, const char* folder, int type);

// Queries of what the last AE_Process left.
bool AudioEnhancement_GetAnalogGain(AudioEnhancementHandle* handle, float* gainDb);
HRESULT AudioEnhancement_GetMicArrayBestChannel(AudioEnhancementHandle* handle, int* channel);
bool AudioEnhancement_IsEchoDetected(AudioEnhancementHandle* handle);
int AudioEnhancement_GetHowlingState(AudioEnhancementHandle* handle);
float AudioEnhancement_GetMicEnergyDb(AudioEnhancementHandle* handle);
float AudioEnhancement_GetSpkEnergyDb(AudioEnhancementHandle* handle);
int AudioEnhancement_GetPreprocessState(AudioEnhancementHandle* handle);

}  // extern "C"
