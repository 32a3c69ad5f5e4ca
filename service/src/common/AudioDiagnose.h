#pragma once

// One audio diagnosis request: its own queue "AUDIO_DIAGNOSE" runs the
// enhancement library's analysis of recorded files and keeps the result
// text. The command facade makes one per request, posts one operation,
// waits for it, takes the result and deletes the object.

#include <string>

#include "kzplat/src/WorkQueue.h"

namespace KZSERVICE {

// The enhancement library's calls the diagnosis makes: the library's own by
// default; tests put recording doubles in their place.
struct AudioDiagnoseLibrary {
  // folder + "mic.wav" against folder + "spk.wav"; the JSON report into result.
  bool (*process)(const char* folder, char* result, bool isReverbEn, bool isClockDriftEn, bool isInitDelayEn);
  bool (*processCommon)(const char* micPath, const char* spkPath, char* result, bool isReverbEn,
                        bool isClockDriftEn, bool isInitDelayEn);
  // Installs the library's process-wide log callback.
  void (*setLogCallback)(int (*callback)(int level, const char* format, ...));

  static AudioDiagnoseLibrary real();
};

class AudioDiagnose {
 public:
  // Creates and starts "AUDIO_DIAGNOSE" at normal priority.
  AudioDiagnose();
  explicit AudioDiagnose(const AudioDiagnoseLibrary& library);
  // Stops the queue. Not on "AUDIO_DIAGNOSE".
  virtual ~AudioDiagnose();
  AudioDiagnose(const AudioDiagnose&) = delete;
  AudioDiagnose& operator=(const AudioDiagnose&) = delete;

  KZPLAT::WorkQueue* getWorkQueue() { return &_queue; }
  // The library's JSON report; empty before an analysis ran.
  const std::string& getResult() const { return _result; }

  // Tasks on "AUDIO_DIAGNOSE". The first takes the folder holding "mic.wav"
  // and "spk.wav" (ending with its separator).
  virtual void audioDiagnoseProcess(std::string wavPath, bool isReverbEn, bool isClockDriftEn, bool isInitDelayEn);
  virtual void audioDiagnoseProcessCommon(std::string micPath, std::string spkPath, bool isReverbEn,
                                          bool isClockDriftEn, bool isInitDelayEn);

  // The library's log callback: formats into 10240 bytes (longer messages
  // are cut) and logs with the tag "AUDIO_DIAGNOSE:" at the mirrored level
  // (library 0..3 to platform 3..0); other levels are dropped. Any thread.
  static int logSink(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

 protected:
  static constexpr size_t kLogBufferSize = 10240;

  AudioDiagnoseLibrary _library;
  std::string _result;
  KZPLAT::WorkQueue _queue;
};

}  // namespace KZSERVICE
