#pragma once

// The input stage of an audio enhancement instance: accepts microphone and
// speaker (far-end reference) buffers of any size, rate and sample type with
// their capture or render timestamps, converts them to the processing
// format, queues them, and keeps the two streams aligned so that the echo in
// a microphone frame and its speaker reference are read out together. It
// watches both devices' timestamps, repairs implausible ones, judges device
// health, applies the initial delay and later corrections, and decides when
// the whole instance should be reset.
//
// No lock: every call on one stage comes from the instance's calling thread.
// Everything is allocated at creation; nothing per buffer or frame.

#include <stdint.h>

#include "audio_enhancement/source/PcmFormat.h"
#include "audio_enhancement/source/data_preprocess/timestamp_process.h"
#include "compat/src/WinTypes.h"

struct AELog;
struct AudioResample;
struct QueueManager;

extern "C" {

enum { DATA_PREPROCESS_MAX_CHANNELS = 8 };

// Results beyond the common HRESULTs.
enum {
  DATA_PREPROCESS_S_NO_SPEAKER = 1,  // a speaker buffer for an instance without speaker path
  DATA_PREPROCESS_S_QUEUE_FULL = 2,  // the rest of the buffer was dropped
  DATA_PREPROCESS_S_NOT_READY = 1,   // alignment: a queue holds less than one frame
};

// Device health.
enum {
  DATA_PREPROCESS_HEALTH_GOOD = 0,
  DATA_PREPROCESS_HEALTH_DRIFTING = 1,
  DATA_PREPROCESS_HEALTH_BAD = 2,
};

typedef struct DataPreprocessSettings {
  int frameLen;  // ms
  int capacity;  // samples per channel of a frame's reading window (6 x N)
  bool useSpeaker;
  int micChannels;  // internal microphone channels
  int spkChannels;  // internal speaker channels (1)
  int sampleRate;   // processing rate
  bool timestampProcess;
  int streamAlign;  // 0 off, 1 continuous, 2 once
  bool driven;
  int initDelay;  // ms
  PCMFormat micFormat;  // the caller's input formats
  PCMFormat spkFormat;
  bool spkRateGiven;
  int spkSampleRate;  // measured speaker rate in 1/100 Hz
  bool resetAEbyQS;
  int forthDelay;
  int backDelay;
  int hitCountThresQS;
  int weightQS;
  bool resetAEbyEDS;
  int hitCountTimesEDS;
} DataPreprocessSettings;

// A device's timestamp statistics as the alignment accepted them.
typedef struct DataPreprocessDeviceStats {
  bool newPosition;  // the statistics published since the last alignment step
  double position;   // covered time of the last publication (s)
  bool accepted;
  double noise;        // 2.45 x sqrt(variance), seconds
  double coveredTime;  // seconds
  int glitches;
  double rate;  // estimated samples per second
  double driftConsistency;
  double noiseConsistency;
  int health;          // DATA_PREPROCESS_HEALTH_*
  int reportedHealth;  // as reported: long drifting counts as bad
  int healthCounter;   // consecutive frames drifting
} DataPreprocessDeviceStats;

// One stream's path from the caller's buffers to its queue.
typedef struct DataPreprocessStream {
  PCMFormat inFormat;
  PCMFormat internalFormat;
  int channels;
  AudioResample* resampler;
  float* block;  // 100 ms of the internal format
  int blockFrames;
  QueueManager* queue;
  TsStats* stats;  // with timestamp processing
  DataPreprocessDeviceStats device;
  int64_t lastCheckedTs;  // -1: no buffer yet
  int lastCheckedFrames;
  int64_t lastBackwardTs;
  int64_t totalFrames;     // input frames consumed
  int64_t measuredFrames;  // input frames of the measured-rate clock
  int64_t framesRead;
} DataPreprocessStream;

// What the last alignment step reports.
typedef struct DataPreprocessReport {
  int convergence;
  int glitchFlag;
  int adjustment;  // samples a tracking adjustment moved the speaker queue
  int recoveryFrames;
  int micHealth;
  int spkHealth;
  bool echoHandled;  // an echo-path delay was detected and compensated this frame
} DataPreprocessReport;

typedef struct DataPreprocess {
  int frameLen;
  int frameSamples;  // N
  int capacity;
  int sampleRate;
  bool useSpeaker;
  bool timestampProcess;
  int streamAlign;
  bool driven;
  bool firstBuffer;
  DataPreprocessStream mic;
  DataPreprocessStream spk;
  int spkBaseOffsetMs;  // -10 with a speaker path
  int externMisalignMs;
  int pendingSamples;
  double cumulativeDelayMs;
  bool coreEchoDetected;  // handed in by the core for the next alignment step
  int coreEchoDelayMs;
  bool coreFarEndStrong;
  bool initDelayApplied;
  int initDelay;
  int64_t lastRawMicTs;
  int64_t lastOutputTs;  // of AE_Process
  int64_t lastMicResamplerTs;
  double elapsedMicTime;  // seconds
  bool spkRateGiven;
  int spkRate;  // 1/100 Hz
  int64_t firstMicTs;
  int64_t firstSpkTs;
  int64_t spkGapOffset;
  bool statsValid;
  TsDeviceSummary summary;
  TsProcess* tracker;
  DataPreprocessReport report;
  // Queue-delay tracker.
  bool qsEnabled;
  int qsWeight;
  int qsForth;
  int qsBack;
  int qsHitThreshold;
  int qsSteady;
  int qsLast;
  int qsHits;  // -1: no steady delay yet
  int qsStable;
  bool qsAfterReset;
  int qsAverageSum;
  int qsAverageCount;
  bool qsReseed;
  // Echo-detect statistic.
  bool edsEnabled;
  int edsTimes;
  int edsHits;
  double edsAverage;
  int edsMin;
  int edsMax;
  int edsIntervals;
  int edsLastFrame;
  bool edsSeen;
  bool edsEvent;
  int frameCounter;  // frames read
  AELog* logger;     // not owned
} DataPreprocess;

// E_POINTER without `out` or settings, E_INVALIDARG for sizes, channel
// counts or formats it cannot take, E_OUTOFMEMORY, or a resampler's or
// queue's error; on success *out belongs to the caller (DataPreprocess_Free).
HRESULT DataPreprocess_Create(DataPreprocess** out, const DataPreprocessSettings* settings);
// Frees everything and clears *stage; null is ignored.
void DataPreprocess_Free(DataPreprocess** stage);
// Attaches the instance's logger (null detaches); not owned.
void DataPreprocess_SetLogger(DataPreprocess* stage, AELog* logger);

// One microphone buffer of `frames` interleaved frames in the microphone
// input format, stamped `timestamp` (100 ns). *accepted gets the input
// frames consumed. 0, DATA_PREPROCESS_S_QUEUE_FULL when the queue filled up
// and the rest was dropped, E_POINTER, or a resampler's or queue's error.
HRESULT DataPreprocess_HandleMicInput(DataPreprocess* stage, const void* data, uint32_t frames, int64_t timestamp,
                                      uint32_t* accepted);
// The same for the speaker; DATA_PREPROCESS_S_NO_SPEAKER without a speaker
// path, whatever the arguments.
HRESULT DataPreprocess_HandleSpkInput(DataPreprocess* stage, const void* data, uint32_t frames, int64_t timestamp,
                                      uint32_t* accepted);
// Whether each queue holds a frame (the speaker one always without a speaker path).
void DataPreprocess_QueuesReady(const DataPreprocess* stage, bool* micReady, bool* spkReady);
// The per-frame alignment step. E_FAIL when nothing is to be aligned,
// DATA_PREPROCESS_S_NOT_READY when a queue holds less than a frame, a
// tracker error, else 0; the report tells what happened.
HRESULT DataPreprocess_Align(DataPreprocess* stage);
// What the core found in its last frame, for the next alignment step.
void DataPreprocess_SetCoreState(DataPreprocess* stage, bool farEndStrong, bool echoDetected, int echoDelayMs);
// Reads one frame: per channel, 6 x N samples (the N new ones after the
// 5 x N before them) into channelBuffers[c], and the frame's timestamp.
// E_INVALIDARG for another channel count, frame or history size,
// QM_S_NOT_ENOUGH (3) when less than a frame is queued, a queue error.
HRESULT DataPreprocess_ReadMicFrame(DataPreprocess* stage, float* const* channelBuffers, int channels,
                                    int frameSamples, int historySamples, int64_t* timestamp);
HRESULT DataPreprocess_ReadSpkFrame(DataPreprocess* stage, float* const* channelBuffers, int channels,
                                    int frameSamples, int historySamples, int64_t* timestamp);
// Back to the just-created state (queues, resamplers, statistics, trackers).
void DataPreprocess_Reset(DataPreprocess* stage);
// The devices share one clock (see TS_SetSameClock); nothing without tracker.
void DataPreprocess_SetSameClock(DataPreprocess* stage, bool sameClock);
// True when a tracker asks for the instance to be reset.
bool DataPreprocess_GetResetRequest(DataPreprocess* stage);
// Queued samples per channel (0 for a missing queue).
void DataPreprocess_GetQueueFill(const DataPreprocess* stage, int* micSamples, int* spkSamples);

}  // extern "C"
