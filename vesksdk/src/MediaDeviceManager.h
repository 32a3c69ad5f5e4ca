#pragma once

// The SDK's owner of the local media devices: it creates the device layer's
// video and audio managers and the windows that preview and rendering draw
// into, remembers the camera, microphone and speaker the host chose, turns
// the SDK's requests into device-layer calls and reports device losses to
// the host.
//
// The task operations run on the SDK work queue; the capture and playback
// requests arrive on the service thread or the SDK work queue; device
// callbacks arrive on the device layer's threads. The chosen ids and the
// render source id are guarded by a lock of their own, never held while the
// device layer or the host is called.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "compat/src/WinTypes.h"
#include "kzplat/src/Mutex.h"
#include "vesksdk/include/VeskSDK.h"
#include "winnmedia/src/INativeMediaCallbacksNative.h"
#include "winnmedia/src/MediaDeviceInfo.h"

namespace WinNMedia {
class BaseWnd;
class D3D9Renderer;
struct MonitorListEntry;
}  // namespace WinNMedia

namespace VeskSDK {

// The source id of the local camera preview.
extern const char kLocalPreviewSourceId[];  // "LocalPreviewID"

class MediaDeviceManager : public WinNMedia::INativeMediaCallbacksNative {
 public:
  // What the manager asks of the device layer's audio half, under the
  // layer's own names and meanings (data flow 1 capture, 0 render; posted
  // operations return at once). The real one is WinNMedia::AudioManager.
  class AudioDevices {
   public:
    virtual ~AudioDevices() = default;
    virtual HRESULT Init() = 0;
    virtual HRESULT GetDeviceList(int dataFlow, std::vector<WinNMedia::MediaDeviceInfo>& devices) = 0;
    virtual HRESULT ChooseRenderDev(const std::wstring& endpointId) = 0;
    virtual HRESULT ChooseCaptureDev(const std::wstring& endpointId, int ordinal) = 0;
    virtual HRESULT StartRender() = 0;
    virtual void StopRender() = 0;
    virtual HRESULT StartCapture(int ordinal) = 0;
    virtual void StopCapture(int ordinal) = 0;
    virtual void AddAudioStream(const std::string& sourceId, bool isContent, int sourceKey, int dataFlow) = 0;
    virtual void RemoveAudioStream(const std::string& sourceId, bool isContent, int sourceKey, int dataFlow) = 0;
    virtual void EnableListenerTest(int input, bool on) = 0;
    virtual void StartPlayWavfile(const std::string& filePath, int loopCount) = 0;
    virtual void StopPlayWavfile() = 0;
    virtual void SetSpeakerVolume(int level) = 0;
    virtual int GetSpeakerVolume() = 0;
    virtual float GetSpeakerPeakMeter() = 0;
    virtual float GetMicPeakMeter(int ordinal) = 0;
    virtual void SetMicVolumeScale(float scale) = 0;
  };
  // Makes the audio half for a manager; the callbacks are the manager itself.
  using AudioDevicesFactory =
      std::function<std::unique_ptr<AudioDevices>(WinNMedia::INativeMediaCallbacksNative* host)>;
  // For tests: the audio half of managers made after the call; an empty
  // factory puts the device layer's own back. Set while no manager is being
  // made.
  static void setAudioDevicesFactoryForTest(AudioDevicesFactory factory);

  // What the manager asks of the device layer's video half, under the
  // layer's own names and meanings (posted operations return at once,
  // waiting ones once the layer's thread has run them). The real one is
  // WinNMedia::VideoManager.
  class VideoDevices {
   public:
    virtual ~VideoDevices() = default;
    virtual int Init(HWND window1, HWND window2, HWND window3, HWND window4, HWND window5, bool createDxvaPool) = 0;
    virtual void GetCameraList(std::vector<WinNMedia::MediaDeviceInfo>& devices) = 0;
    virtual void ChooseCamera(int slotId, const std::wstring& devicePath) = 0;
    virtual int CreateRenderer(const std::vector<HWND>& windows) = 0;
    virtual int GetRenderers(std::map<HWND, WinNMedia::D3D9Renderer*>& renderers) = 0;
    virtual void AddVideoCapRequest(const std::string& sourceId, bool isContent, int width, int height,
                                    int frameRate) = 0;
    virtual void RemoveVideoCapRequest(const std::string& sourceId, bool isContent) = 0;
    virtual void StartCamera(int slotId) = 0;
    virtual void StopCamera(int slotId) = 0;
    virtual void StartScreenCapture() = 0;
    virtual void StopScreenCapture() = 0;
    virtual bool GetMonitorList(std::vector<WinNMedia::MonitorListEntry>& monitors) = 0;
    virtual void SelectCaptureMonitor(const std::string& deviceName) = 0;
  };
  // Makes the video half for a manager; the callbacks are the manager itself.
  using VideoDevicesFactory =
      std::function<std::unique_ptr<VideoDevices>(WinNMedia::INativeMediaCallbacksNative* host)>;
  // For tests: the video half of managers made after the call; an empty
  // factory puts the device layer's own back. Set while no manager is being
  // made.
  static void setVideoDevicesFactoryForTest(VideoDevicesFactory factory);

  // Opens the device layer; the listener is not owned and must outlive the
  // manager.
  explicit MediaDeviceManager(IVeskSDKListener* listener);
  ~MediaDeviceManager() override;
  MediaDeviceManager(const MediaDeviceManager&) = delete;
  MediaDeviceManager& operator=(const MediaDeviceManager&) = delete;

  // Tasks on the SDK work queue.
  void startCamera();
  void stopCamera();
  void getMonitorList(std::vector<SDKMonitorInfo>* monitors);  // replaced
  void getDevList(_SDKMediaDevType type, std::vector<SDKMediaDevInfo>* devices);  // replaced
  void getAudioPeakMeters(std::vector<SDKAudioMeterInfo>* meters);  // appended to
  void chooseDev(_SDKMediaDevType type, const std::string& deviceId);  // UTF-8 id
  void setSpeakerVolume(int32_t level);
  void startPlayWavFile(const std::string& filePath, int32_t loopCount);
  void stopPlayWavfile();
  void enableListnerTest(bool on);
  void setMicVolumeScale(float scale);

  // Direct operations (service thread or SDK work queue). Data-source key 2
  // is the content (screen) source, 0 the camera.
  void requestVideoCapture(const std::string& sourceId, int32_t key, int32_t width, int32_t height, float frameRate);
  void releaseVideoCapture(const std::string& sourceId, int32_t key);
  void requestAudioCapture(const std::string& sourceId, int32_t key);
  void releaseAudioCapture(const std::string& sourceId, int32_t key);
  void requestAudioRender(const std::string& sourceId, int32_t key);
  void releaseAudioRender(const std::string& sourceId, int32_t key);
  void startAudioCapture();
  void stopAudioCapture();
  void startAudioRender();
  void stopAudioRender();
  void startContentCapture();
  void stopContentCapture();

  // Readings on the caller's thread, 0 to 100.
  int32_t getSpeakerVolume();
  int32_t getSpeakerPeakLevel();
  int32_t getMicPeakLevel();

  // The host listener of a later start-up (the manager outlives a
  // shut-down); device events after the call go to it.
  void setListener(IVeskSDKListener* listener) { _listener = listener; }

  // At the SDK's shut-down, once its work queue and service are gone: stops
  // the camera, screen capture, ring tone, microphone and speaker and
  // returns once they are stopped (a host expects its camera light off and
  // its microphone closed). The manager, its windows and the host's device
  // choices stay.
  void stopStreams();
  // At the next start-up: opens the microphone and speaker again, as the
  // first start-up did; the camera and screen capture wait to be asked.
  void restartStreams();

  // The first preview window: where the local preview is drawn.
  HWND getLocalPreviewRender() const;

  // WinNMedia::INativeMediaCallbacksNative, on the device layer's threads.
  void onAudioClientEvent(int32_t eventCode, int32_t dataFlow, int32_t ordinal, bool loopback) override {}
  void onAudioDeviceInfo(int32_t dataFlow, const KZME::AudioDeviceInfo* info) override {}
  void onAudioVolumeChanged(int32_t dataFlow, bool changedByThisProgram) override {}
  void onDeviceStateChanged(const WinNMedia::DeviceStateRecord& record) override;
  void onContentSignalChanged(bool live) override {}
  void onVideoCaptureError(const WinNMedia::CaptureErrorRecord& record) override {}
  void onMicStatusChanged(const WinNMedia::MicStatusRecord* record) override {}
  void onDeviceNotification(int32_t code, const WinNMedia::NotificationRecord& record) override {}
  void onScreenCaptureState(bool first, bool second, bool third) override {}

 private:
  std::wstring chosenId(_SDKMediaDevType type);
  std::string renderSourceId();

  std::atomic<IVeskSDKListener*> _listener;
  std::unique_ptr<AudioDevices> _audioManager;
  std::unique_ptr<VideoDevices> _videoManager;
  std::unique_ptr<WinNMedia::BaseWnd> _hiddenWindow;

  KZPLAT::Mutex _choiceMutex;  // the four texts below
  std::string _renderSourceId;
  std::wstring _chosenCamera;
  std::wstring _chosenMicrophone;
  std::wstring _chosenSpeaker;

  std::map<HWND, WinNMedia::D3D9Renderer*> _renderers;
  std::vector<std::unique_ptr<WinNMedia::BaseWnd>> _renderWindows;
  std::vector<std::unique_ptr<WinNMedia::BaseWnd>> _previewWindows;
};

// Strict UTF-8 to wide text (no overlong forms, surrogates or values above
// U+10FFFF); false for malformed input and for the empty text.
bool utf8ToWide(const std::string& text, std::wstring* out);

// The device layer's log sinks while a device manager exists: one log line
// each, the text written as it is (never used as a format); wide texts go
// out as UTF-8.
void narrowLogForwarder(int level, std::string tag, const char* text);
void wideLogForwarder(int level, const wchar_t* tag, const wchar_t* text);

}  // namespace VeskSDK
