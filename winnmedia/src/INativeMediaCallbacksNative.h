#pragma once

// The device layer's callbacks to its host: device arrivals and losses,
// capture errors, audio client events and notifications. The video manager
// calls them from its dispatcher thread (screen-capture state from the
// capture thread), the audio manager from its own threads.

#include <cstdint>
#include <string>

namespace KZME {
struct AudioDeviceInfo;
}

namespace WinNMedia {

// Device types: 0 audio capture, 1 audio render, 2 video capture, 4 port,
// 5 volume, 6 HID, 7 the capture cards' interface class, 8 USB. States:
// 0 arrived, 1 removed, 2 removed while a capture slot used it (the slot has
// been stopped), 3 default device changed.
struct DeviceStateRecord {
  int32_t deviceType = 0;
  int32_t captureSlotId = 0;  // 0 unless a slot is meant
  int32_t state = 0;
  std::wstring devicePath;
};

struct CaptureErrorRecord {
  int32_t deviceType = 2;
  int32_t captureSlotId = 0;
  int32_t code = 0;  // 1 device not found
};

struct NotificationRecord {
  int32_t value = 0;
  std::wstring text;
};

struct MicStatusRecord {
  int32_t channel = 0;
  int32_t status = 0;
};

class INativeMediaCallbacksNative {
 public:
  virtual void onAudioClientEvent(int32_t eventCode, int32_t dataFlow, int32_t ordinal, bool loopback) = 0;
  virtual void onAudioDeviceInfo(int32_t dataFlow, const KZME::AudioDeviceInfo* info) = 0;
  virtual void onAudioVolumeChanged(int32_t dataFlow, bool changedByThisProgram) = 0;
  virtual void onDeviceStateChanged(const DeviceStateRecord& record) = 0;
  virtual void onContentSignalChanged(bool live) = 0;
  virtual void onVideoCaptureError(const CaptureErrorRecord& record) = 0;
  virtual void onMicStatusChanged(const MicStatusRecord* record) = 0;
  virtual void onDeviceNotification(int32_t code, const NotificationRecord& record) = 0;
  virtual void onScreenCaptureState(bool first, bool second, bool third) = 0;
  virtual ~INativeMediaCallbacksNative() = default;
};

}  // namespace WinNMedia
