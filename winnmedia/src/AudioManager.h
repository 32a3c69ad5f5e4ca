#pragma once

// The audio half of the device layer: capture and render endpoints, the
// audio streams of the media engine's sources, test sounds and volumes.
// Operations marked posted run on the manager's dispatcher thread and return
// at once; the others wait for it. Data flow 1 is capture, 0 render.
//
// The manager's clients, notification client and dispatcher live in an
// object of their own (AudioManager::Core, AudioManager.cpp), which also
// takes the reports of those parts; this class only holds it and has no
// virtual functions of its own.
// Destroying the manager with its streams running stops them first.

#include <string>
#include <vector>

#include "compat/src/WinTypes.h"
#include "winnmedia/src/MediaDeviceInfo.h"

namespace WinNMedia {

class INativeMediaCallbacksNative;

class AudioManager {
 public:
  explicit AudioManager(INativeMediaCallbacksNative* host);
  ~AudioManager();
  AudioManager(const AudioManager&) = delete;
  AudioManager& operator=(const AudioManager&) = delete;

  HRESULT Init();  // 0 on success
  HRESULT GetDeviceList(int dataFlow, std::vector<MediaDeviceInfo>& devices);
  HRESULT ChooseRenderDev(const std::wstring& endpointId);
  HRESULT ChooseCaptureDev(const std::wstring& endpointId, int ordinal);
  HRESULT StartRender();
  void StopRender();
  HRESULT StartCapture(int ordinal);
  void StopCapture(int ordinal);
  void AddAudioStream(const std::string& sourceId, bool isContent, int sourceKey, int dataFlow);     // posted
  void RemoveAudioStream(const std::string& sourceId, bool isContent, int sourceKey, int dataFlow);  // posted
  void EnableListenerTest(int input, bool on);                                                    // posted
  void StartPlayWavfile(const std::string& filePath, int loopCount);                              // posted
  void StopPlayWavfile();                                                                          // posted
  void SetSpeakerVolume(int level);  // 0..100
  int GetSpeakerVolume();
  float GetSpeakerPeakMeter();  // 0..1
  float GetMicPeakMeter(int ordinal);
  void SetMicVolumeScale(float scale);  // 0..1
  void SetMicMute(bool mute);
  // How a source of microphone connection status reports (channel 0 or 1,
  // status 0 unknown, 1 disconnected, 2 mute, 3 normal): logged on the
  // caller's thread, the host told from the dispatcher.
  void OnMicConnectionStatusChanged(int channel, int status);

  class Core;

 private:
  Core* _core = nullptr;
};

}  // namespace WinNMedia
