#pragma once

// The owning wrapper around one audio enhancement library instance: created
// from the microphone, speaker and output formats and a configuration
// record, it feeds microphone and speaker frames (timestamps in 100 ns),
// pulls enhanced 10 ms frames, forwards the control calls, keeps an optional
// debug dumper of the three streams and rate-limits its progress and failure
// lines. A wrapper whose library instance could not be made ignores every
// call (neutral answers), so the owner needs no check before each one.
//
// Threads: used only on the enhancement stage's queue; no lock.

#include <cstdint>
#include <string>

#include "audio_enhancement/source/audio_enhancement.h"
#include "kzplat/src/NoCopy.h"

namespace KZAF {

// The library calls the wrapper makes, as a table so that tests can script
// the library; real() is the linked library.
struct AudioEnhancementLibrary {
  decltype(&AudioEnhancement_SetLogCallback) setLogCallback = nullptr;
  decltype(&AudioEnhancement_Create) create = nullptr;
  decltype(&AudioEnhancement_Delete) destroy = nullptr;
  decltype(&AudioEnhancement_PutMicData) putMicData = nullptr;
  decltype(&AudioEnhancement_PutSpkData) putSpkData = nullptr;
  decltype(&AE_Process) process = nullptr;
  decltype(&AudioEnhancement_Reset) reset = nullptr;
  decltype(&AudioEnhancement_SetAudioInDRCParam) setAudioInDRCParam = nullptr;
  decltype(&AudioEnhancement_SetEchoSuppressLevel) setEchoSuppressLevel = nullptr;
  decltype(&AudioEnhancement_SetNoiseSuppressLevel) setNoiseSuppressLevel = nullptr;
  decltype(&AudioEnhancement_SetEqualizer) setEqualizer = nullptr;
  decltype(&AudioEnhancement_StartHowlingDetect) startHowlingDetect = nullptr;
  decltype(&AudioEnhancement_StopHowlingDetect) stopHowlingDetect = nullptr;
  decltype(&AudioEnhancement_SetDeviceInfo) setDeviceInfo = nullptr;
  decltype(&AudioEnhancement_OnDeviceEvent) onDeviceEvent = nullptr;
  decltype(&AudioEnhancement_GetAnalogGain) getAnalogGain = nullptr;
  decltype(&AudioEnhancement_GetMicArrayBestChannel) getMicArrayBestChannel = nullptr;
  decltype(&AudioEnhancement_IsEchoDetected) isEchoDetected = nullptr;
  decltype(&AudioEnhancement_GetHowlingState) getHowlingState = nullptr;
  decltype(&AudioEnhancement_GetMicEnergyDb) getMicEnergyDb = nullptr;
  decltype(&AudioEnhancement_GetSpkEnergyDb) getSpkEnergyDb = nullptr;
  decltype(&AudioEnhancement_GetPreprocessState) getPreprocessState = nullptr;

  static const AudioEnhancementLibrary& real();
};

class AudioEnhancement : public KZPLAT::NoCopy {
 public:
  // A library log line is cut at this many characters.
  static constexpr uint32_t kLogBufferChars = 10240;

  // Copies the record and the formats, installs the library's log route and
  // creates the instance (none on failure, logged). library must outlive the
  // wrapper.
  AudioEnhancement(const PCMFormat& micFormat, const PCMFormat& spkFormat, const PCMFormat& outFormat,
                   const AudioEnhancementConfig& config,
                   const AudioEnhancementLibrary& library = AudioEnhancementLibrary::real());
  ~AudioEnhancement();

  bool hasInstance() const { return _instance != nullptr; }
  const AudioEnhancementConfig& getConfig() const { return _config; }
  bool needsSpeakerData() const { return _needsSpeakerData; }
  bool resetsOnQueueStatus() const { return _resetOnQueueStatus; }
  bool isMicHowlingOn() const { return _micHowlingOn; }
  bool isSpkHowlingOn() const { return _spkHowlingOn; }

  // One microphone / speaker buffer in its creation format; bytes are whole
  // frames. putSpkData does nothing when the instance needs no speaker data.
  void putMicData(const void* data, uint32_t bytes, int64_t timestamp100ns);
  void putSpkData(const void* data, uint32_t bytes, int64_t timestamp100ns);
  // Fills whole 10 ms output frames while they fit `capacity`; used is the
  // byte count, timestamp that of the last frame (untouched when none).
  void getOutData(void* buffer, uint32_t capacity, uint32_t& used, int64_t& timestamp100ns);

  void enableAEDumper(const std::string& path);
  void disableAEDumper();
  void markAEDumper();
  bool hasDumper() const { return _dumper != nullptr; }

  void enableMicHowling(bool enable);
  void enableSpkHowling(bool enable);
  // True, with the gain in dB, when the library holds a microphone gain
  // change not yet handed out.
  bool getMicGainRequest(float& gainDb);
  bool isEchoDetected();
  // Bit 0 microphone howling, bit 1 speaker howling.
  int getHowlingFlags();
  int getMicArrayBestChannel();
  int getMicEnergyDb();
  int getSpkEnergyDb();
  bool needsQueueReset();
  void resetAE();
  void setAudioInDRCParam(int gain);
  void setDeviceInfo(const AudioEnhancementDeviceInfo& mic, const AudioEnhancementDeviceInfo& spk,
                     bool sameContainer);
  void onDeviceEvent(const AudioEnhancementDeviceEvent& event);
  void setEchoSuppressLevel(int level);
  void setNoiseSuppressLevel(int level);
  void setEqualizer(const AudioEnhancementEqualizer& equalizer);

  // The library's log route: level 0..3 become debug, info, warning, error
  // under "ME"; other levels are dropped. Any thread.
  static int logRoute(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  // A log line of one kind at most once per interval, counting the events
  // in between.
  struct RateLimit {
    bool everLogged = false;
    uint64_t lastMs = 0;
    uint64_t count = 0;
    // Counts the event; true (with the count and span for the line) when
    // the line is due.
    bool due(uint64_t intervalMs, uint64_t& times, uint64_t& spanMs);
  };

  const AudioEnhancementLibrary& _library;
  AudioEnhancementHandle* _instance = nullptr;
  AudioDumper* _dumper = nullptr;
  AudioEnhancementConfig _config;
  PCMFormat _micFormat;
  PCMFormat _spkFormat;
  PCMFormat _outFormat;
  bool _needsSpeakerData = false;
  bool _micHowlingOn = false;
  bool _spkHowlingOn = false;
  RateLimit _micPutFailure;
  RateLimit _spkPutFailure;
  RateLimit _micPutSuccess;
  RateLimit _spkPutSuccess;
  RateLimit _outSuccess;
  bool _resetOnQueueStatus = false;
};

}  // namespace KZAF
