#pragma once

// Device records of the engine that the service holds and hands back to the
// engine: which audio device a record is about, the external devices of a
// media session, and the audio device state changes the enhancement stages
// follow. Plain values; no lock.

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

// A change of an audio device's state: endpoint mute, system mute, and the
// endpoint volume (scalar and dB) and system volume.
struct AudioDeviceEvent {
  bool em = false;
  bool sm = false;
  float evs = 0.0f;
  float evd = 0.0f;
  float svs = 0.0f;
};

}  // namespace KZME
