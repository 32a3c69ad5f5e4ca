#pragma once

// Records one endpoint through a shared-mode audio client and hands every
// packet with its QPC timestamp to the audio manager: a microphone
// (event-driven, OnCaptureData) or, in loopback mode, the render endpoint
// (polled on a 10 ms waitable timer, OnLoopbackData, the echo reference).
// The stream is opened in the endpoint's mix format as 32-bit float with a
// 200 ms buffer; the capture thread runs in the "Pro Audio" class at
// critical priority. Operations are called from the audio manager's thread;
// the capture thread runs beside it. The owner stops the client before it
// destroys it.

#include <atomic>
#include <string>
#include <vector>

#include "audio_enhancement/source/PcmFormat.h"
#include "compat/src/Com.h"
#include "compat/src/CoreAudio.h"
#include "compat/src/WinBase.h"
#include "winnmedia/src/AudioClientCallbacks.h"
#include "winnmedia/src/AudioEndpointControls.h"
#include "winnmedia/src/MediaDeviceInfo.h"

namespace WinNMedia {

class WASAPICapture : public IAudioEndpointVolumeCallback {
 public:
  WASAPICapture(int ordinal, IAudioClientCallbacks* callbacks, ISessionEventHandler* sessionHandler, bool loopback);
  virtual ~WASAPICapture();
  WASAPICapture(const WASAPICapture&) = delete;
  WASAPICapture& operator=(const WASAPICapture&) = delete;

  // Stops, then keeps the endpoint, its record and the raw-mode wish.
  void SetDevice(IMMDevice* device, const MediaDeviceInfo& info, bool rawMode);
  bool IsStarted() const { return micControl_ != nullptr; }
  MediaDeviceInfo GetDeviceInfo() const { return deviceInfo_; }
  void SetMute(bool mute);
  compat::ComPtr<IAudioEndpointVolume> GetMicEndpointVolume() const;

  bool Initialize();
  bool Start();
  void Stop();
  void Shutdown();
  float GetPeakMeter();
  const PCMFormat& GetFormat() const { return format_; }

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;  // never deletes: the owner holds the object
  HRESULT OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA notify) override;

 private:
  static DWORD WINAPI CaptureThreadProc(LPVOID self);
  DWORD CaptureThread();
  void CaptureLoop();
  int LoopbackCaptureLoop();
  void CheckTimestamp(uint64_t qpc);
  void DeliverBuffer(const BYTE* data, UINT32 frames, DWORD flags, uint64_t timestamp);
  void EndThread();

  const int ordinal_;
  const bool loopback_;
  IAudioClientCallbacks* const callbacks_;
  AudioSessionEvents* sessionEvents_;
  MediaDeviceInfo deviceInfo_;
  std::string deviceInstanceId_;
  bool rawMode_ = true;
  float micVolume_ = 0.0f;

  compat::ComPtr<IMMDevice> device_;
  compat::ComPtr<IAudioClient> audioClient_;
  compat::ComPtr<IAudioCaptureClient> captureClient_;
  compat::ComPtr<IAudioSessionControl> sessionControl_;
  compat::ComPtr<IAudioMeterInformation> meter_;
  MicControl* micControl_ = nullptr;

  HANDLE thread_ = nullptr;
  HANDLE shutdownEvent_ = nullptr;
  HANDLE samplesReadyEvent_ = nullptr;
  HANDLE timer_ = nullptr;
  PCMFormat format_{};
  UINT32 bufferFrames_ = 0;
  // Zeros handed on in place of a packet flagged silent, whose bytes mean
  // nothing; sized for the whole endpoint buffer at Initialize.
  std::vector<uint8_t> silence_;
  uint64_t lastTimestamp_ = 0;
  volatile LONG refs_ = 1;
};

}  // namespace WinNMedia
