#include "service/src/common/AudioDiagnose.h"

namespace KZSERVICE {

AudioDiagnose::AudioDiagnose() : _queue("AUDIO_DIAGNOSE") { _queue.start(1); }

AudioDiagnose::~AudioDiagnose() { _queue.stop(); }

void AudioDiagnose::audioDiagnoseProcess(std::string wavPath, bool isReverbEn, bool isClockDriftEn,
                                         bool isInitDelayEn) {
  (void)wavPath, (void)isReverbEn, (void)isClockDriftEn, (void)isInitDelayEn;
}

void AudioDiagnose::audioDiagnoseProcessCommon(std::string micPath, std::string spkPath, bool isReverbEn,
                                               bool isClockDriftEn, bool isInitDelayEn) {
  (void)micPath, (void)spkPath, (void)isReverbEn, (void)isClockDriftEn, (void)isInitDelayEn;
}

}  // namespace KZSERVICE
