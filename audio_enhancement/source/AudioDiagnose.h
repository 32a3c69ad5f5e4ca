#pragma once
// The offline audio diagnosis: reads a microphone recording (and the speaker
// signal played meanwhile) made during a device test and reports in one
// JSON text whether the microphone clips, how reverberant the room is,
// whether the speaker's clock drifts (with its measured rate) and the
// initial speaker-to-microphone delay. Runs on the caller's thread; shares
// only the process-wide log route with live instances.
#include <stddef.h>
#include <stdint.h>

extern "C" {

// Bytes `result` must hold: the longest report with its terminator fits.
#define AUDIO_DIAGNOSE_RESULT_SIZE 256

// Analyses folder + "mic.wav" against folder + "spk.wav" (plain
// concatenation: `folder` ends with its separator); both files must exist
// and be readable and writable whatever the flags. Writes the JSON report
// into `result` (AUDIO_DIAGNOSE_RESULT_SIZE bytes) and logs it at level 1.
// False when a file is missing, inaccessible, unreadable or of a format the
// analysis cannot take (16-bit integer or float, 1..8 channels, 1000 to
// 192000 Hz): the reason is logged at level 3 and `result` holds "{}".
bool AudioDiagnose_Process(const char* folder, char* result, bool isReverbEn, bool isClockDriftEn,
                           bool isInitDelayEn);
// As AudioDiagnose_Process with explicit paths; the speaker file is needed,
// opened and used only with `isInitDelayEn` (`spkPath` may then be null).
bool AudioDiagnose_ProcessCommon(const char* micPath, const char* spkPath, char* result, bool isReverbEn,
                                 bool isClockDriftEn, bool isInitDelayEn);

// What one analysis found.
typedef struct AudioDiagnoseResults {
  uint32_t clippedBlocks;
  uint32_t rt60Ms;             // 0 when not measured
  uint32_t spkSampleRate100;   // speaker rate x 100, 0 when not measured
  int32_t gccInitDelayMs;      // -220 when not measured
  int32_t adaptiveInitDelayMs; // -220 when not measured
  bool initDelayStatus;        // adaptive delay >= -200
} AudioDiagnoseResults;

// One diagnosis: its files, analysers and results.
typedef struct AudioDiagnoseRecord AudioDiagnoseRecord;

// Checks and opens the files and creates the analysers, as
// AudioDiagnose_ProcessCommon does; null (after the level-3 line) when a
// file cannot be used.
AudioDiagnoseRecord* AudioDiagnose(const char* micPath, const char* spkPath, bool isReverbEn, bool isClockDriftEn,
                                   bool isInitDelayEn);
// Runs the block timeline to the end of the microphone file (once).
void AudioDiagnose_Run(AudioDiagnoseRecord* record);
// The results so far; null without a record.
const AudioDiagnoseResults* AudioDiagnose_GetResults(const AudioDiagnoseRecord* record);
// Frees the record, its readers and analysers; null is ignored.
void AudioDiagnose_Free(AudioDiagnoseRecord* record);

// The JSON report of `results` for the enabled parts, into `out` of
// `capacity` bytes (AUDIO_DIAGNOSE_RESULT_SIZE suffices). The length written.
size_t AudioDiagnose_BuildReport(const AudioDiagnoseResults* results, bool isReverbEn, bool isClockDriftEn,
                                 bool isInitDelayEn, char* out, size_t capacity);

}  // extern "C"
