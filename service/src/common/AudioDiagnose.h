#pragma once

// One audio diagnosis request: its own queue "AUDIO_DIAGNOSE" runs the
// enhancement library's analysis and keeps the result text. The analysis
// and its log route come with the diagnosis work.

#include <string>

#include "kzplat/src/WorkQueue.h"

namespace KZSERVICE {

class AudioDiagnose {
 public:
  AudioDiagnose();
  // Stops the queue.
  virtual ~AudioDiagnose();
  AudioDiagnose(const AudioDiagnose&) = delete;
  AudioDiagnose& operator=(const AudioDiagnose&) = delete;

  KZPLAT::WorkQueue* getWorkQueue() { return &_queue; }
  const std::string& getResult() const { return _result; }

  // Tasks on "AUDIO_DIAGNOSE".
  virtual void audioDiagnoseProcess(std::string wavPath, bool isReverbEn, bool isClockDriftEn, bool isInitDelayEn);
  virtual void audioDiagnoseProcessCommon(std::string micPath, std::string spkPath, bool isReverbEn,
                                          bool isClockDriftEn, bool isInitDelayEn);

 protected:
  std::string _result;
  KZPLAT::WorkQueue _queue;
};

}  // namespace KZSERVICE
