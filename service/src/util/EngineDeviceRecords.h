#pragma once

// Device records of the media engine that the service's settings manager
// holds, declared here only until the media engine component declares them
// (the audio device record itself is the engine's KZME::AudioDeviceInfo).
// Their owner is the media engine (media_engine/): when it has them, this
// file goes and its users include the engine's header instead. Only what the
// service uses today.

#include <cstdint>
#include <string>
#include <tuple>

namespace KZME {

// Which audio device a record belongs to: 0 is the microphone; every other
// value counts as the speaker.
enum AudioDeviceType : int32_t {
  kAudioDeviceCapture = 0,
  kAudioDeviceRender = 1,
};

// An external video device of a media session (an empty device id: none).
struct ExVideoDeviceSource {
  std::string deviceId;
  int32_t cid = -1;          // the device's source index; its streams' scene id
  int32_t codecType = 0;     // 1 H.264, 2 H.265, 3 both
  int32_t maxHeight = 0;     // largest picture height it sends
  float maxFrameRate = 0.0f;  // largest frame rate it sends

  bool operator==(const ExVideoDeviceSource& other) const {
    return deviceId == other.deviceId && cid == other.cid && codecType == other.codecType &&
           maxHeight == other.maxHeight && maxFrameRate == other.maxFrameRate;
  }
  bool operator!=(const ExVideoDeviceSource& other) const { return !(*this == other); }
};

// A device identity; ordered by device id, then cid.
struct ExDeviceSource {
  std::string deviceId;
  int32_t cid = -1;

  bool operator<(const ExDeviceSource& other) const {
    return std::tie(deviceId, cid) < std::tie(other.deviceId, other.cid);
  }
  bool operator==(const ExDeviceSource& other) const {
    return deviceId == other.deviceId && cid == other.cid;
  }
  bool operator!=(const ExDeviceSource& other) const { return !(*this == other); }
};

}  // namespace KZME
