#pragma once

// Plays the mixed downlink audio on one render endpoint through a
// shared-mode, event-driven audio client in the endpoint's mix format as
// 32-bit float: whenever the endpoint has taken data and less than two of
// its 10 ms periods are queued (three once the device ran dry), the render
// thread ("Pro Audio", critical priority) asks the audio manager for 10 ms
// chunks written straight into the endpoint's buffer.
// Operations are called from the audio manager's thread; the owner stops
// the renderer before it destroys it.

#include "audio_enhancement/source/PcmFormat.h"
#include "compat/src/Com.h"
#include "compat/src/CoreAudio.h"
#include "compat/src/WinBase.h"
#include "winnmedia/src/AudioClientCallbacks.h"
#include "winnmedia/src/AudioEndpointControls.h"
#include "winnmedia/src/MediaDeviceInfo.h"

namespace WinNMedia {

class WASAPIRenderer : public IAudioEndpointVolumeCallback {
 public:
  WASAPIRenderer(int ordinal, IAudioClientCallbacks* callbacks, ISessionEventHandler* sessionHandler,
                 const GUID& eventContext);
  virtual ~WASAPIRenderer();
  WASAPIRenderer(const WASAPIRenderer&) = delete;
  WASAPIRenderer& operator=(const WASAPIRenderer&) = delete;

  // Stops, then keeps the endpoint and its record.
  void SetDevice(IMMDevice* device, const MediaDeviceInfo& info);
  bool IsStarted() const { return static_cast<bool>(simpleVolume_); }
  const PCMFormat& GetFormat() const { return format_; }
  MediaDeviceInfo GetDeviceInfo() const { return deviceInfo_; }
  compat::ComPtr<IAudioEndpointVolume> GetEndpointVolume() const { return endpointVolume_; }

  bool Initialize();
  bool Start();
  void Stop();
  void Shutdown();
  float GetPeakMeter();
  // Level 0..100 on the volume curve below.
  HRESULT SetSimpleVolume(int level);
  HRESULT GetSimpleVolume(int* level);

  HRESULT QueryInterface(REFIID iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;  // never deletes: the owner holds the object
  HRESULT OnNotify(PAUDIO_VOLUME_NOTIFICATION_DATA notify) override;

  // The volume curve: a straight line from the origin up to its tangent
  // point on 10^(x-1), then that exponential; and its inverse.
  static double VolumeToScalar(double x);
  static double ScalarToVolume(double y);

 private:
  static DWORD WINAPI RenderThreadProc(LPVOID self);
  DWORD RenderThread();
  UINT32 FillBuffer(BYTE* buffer, UINT32 frames);
  void EndThread();

  const int ordinal_;
  IAudioClientCallbacks* const callbacks_;
  const GUID eventContext_;
  AudioSessionEvents* sessionEvents_;
  MediaDeviceInfo deviceInfo_;

  compat::ComPtr<IMMDevice> device_;
  compat::ComPtr<IAudioClient> audioClient_;
  compat::ComPtr<IAudioRenderClient> renderClient_;
  compat::ComPtr<IAudioSessionControl> sessionControl_;
  compat::ComPtr<IAudioMeterInformation> meter_;
  compat::ComPtr<ISimpleAudioVolume> simpleVolume_;
  compat::ComPtr<IAudioEndpointVolume> endpointVolume_;

  HANDLE thread_ = nullptr;
  HANDLE shutdownEvent_ = nullptr;
  HANDLE samplesReadyEvent_ = nullptr;
  PCMFormat format_{};
  UINT32 bufferFrames_ = 0;
  volatile LONG refs_ = 1;
};

}  // namespace WinNMedia
