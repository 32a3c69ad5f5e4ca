/*
 * Runs the enhancement library's analysis of recorded audio on a private queue and keeps its
 * report as text. Each operation installs the log callback, passes the paths and switches to the
 * library, and copies the filled buffer into the shared result. That string has no lock, so a
 * caller must wait for the posted task before reading it.
 */
#include "service/src/common/AudioDiagnose.h"

#include <cstdarg>
#include <cstdio>

#include "audio_enhancement/source/audio_enhancement.h"
#include "kzplat/src/Log.h"

namespace KZSERVICE {

namespace {
constexpr char audioDiagnoseTag[] = "KZSRV";
constexpr char audioDiagnoseLibraryTag[] = "AUDIO_DIAGNOSE:";

const char* audioDiagnoseFlag(bool value) { return value ? "true" : "false"; }
}  // namespace

AudioDiagnoseLibrary AudioDiagnoseLibrary::real() {
  AudioDiagnoseLibrary library;
  library.process = &AudioDiagnose_Process;
  library.processCommon = &AudioDiagnose_ProcessCommon;
  library.setLogCallback = &AudioEnhancement_SetLogCallback;
  return library;
}

AudioDiagnose::AudioDiagnose() : AudioDiagnose(AudioDiagnoseLibrary::real()) {}

AudioDiagnose::AudioDiagnose(const AudioDiagnoseLibrary& library) : _library(library), _queue("AUDIO_DIAGNOSE") {
  _queue.start(1);
}

// Stopping comes before the members are destroyed, because tasks on the queue use the library
// table and the result.
AudioDiagnose::~AudioDiagnose() { _queue.stop(); }

int AudioDiagnose::logSink(int level, const char* format, ...) {
  int platformLevel = -1;
  switch (level) {
    case 0: platformLevel = KZPLAT::kLogDebug; break;
    case 1: platformLevel = KZPLAT::kLogInfo; break;
    case 2: platformLevel = KZPLAT::kLogWarning; break;
    case 3: platformLevel = KZPLAT::kLogError; break;
    default: return 0;
  }
  if (!format) return 0;
  char buffer[kLogBufferSize];
  va_list args;
  va_start(args, format);
  // vsnprintf returns the full length even when it cuts the text: a message of 12000 characters
  // logs its first 10239 but returns 12000.
  const int length = vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (length < 0) return 0;
  // The text goes through "%s" so that percent signs in it are not taken as format directives.
  KZPLAT::log(audioDiagnoseLibraryTag, platformLevel, "%s", buffer);
  return length;
}

void AudioDiagnose::audioDiagnoseProcess(std::string wavPath, bool isReverbEn, bool isClockDriftEn,
                                         bool isInitDelayEn) {
  // The callback is process-wide, but it is a static function that uses no object state, so it
  // stays valid after this object is deleted.
  _library.setLogCallback(&AudioDiagnose::logSink);
  KZPLAT::log(audioDiagnoseTag, KZPLAT::kLogInfo,
              "AudioDiagnose::audioDiagnoseProcess  wavPath = %s, isReverbEn = %s, isClockDriftEn = %s, "
              "isInitDelayEn = %s",
              wavPath.c_str(), audioDiagnoseFlag(isReverbEn), audioDiagnoseFlag(isClockDriftEn),
              audioDiagnoseFlag(isInitDelayEn));
  // Zero-filled, so the result is an empty string if the library writes nothing.
  char result[AUDIO_DIAGNOSE_RESULT_SIZE] = {};
  _library.process(wavPath.c_str(), result, isReverbEn, isClockDriftEn, isInitDelayEn);
  result[sizeof(result) - 1] = '\0';
  _result = result;
}

void AudioDiagnose::audioDiagnoseProcessCommon(std::string micPath, std::string spkPath, bool isReverbEn,
                                               bool isClockDriftEn, bool isInitDelayEn) {
  _library.setLogCallback(&AudioDiagnose::logSink);
  KZPLAT::log(audioDiagnoseTag, KZPLAT::kLogInfo,
              "AudioDiagnose::audioDiagnoseProcessCommon  micPath = %s, spkPath = %s, isReverbEn = %s, "
              "isClockDriftEn = %s, isInitDelayEn = %s",
              micPath.c_str(), spkPath.c_str(), audioDiagnoseFlag(isReverbEn), audioDiagnoseFlag(isClockDriftEn),
              audioDiagnoseFlag(isInitDelayEn));
  char result[AUDIO_DIAGNOSE_RESULT_SIZE] = {};
  _library.processCommon(micPath.c_str(), spkPath.c_str(), result, isReverbEn, isClockDriftEn, isInitDelayEn);
  // Forces an end to the text even if the library filled the whole buffer; the assignment below
  // reads up to the first zero byte.
  result[sizeof(result) - 1] = '\0';
  _result = result;
}

}  // namespace KZSERVICE
