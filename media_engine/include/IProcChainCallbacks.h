#pragma once

// The callback interfaces through which the processing chains report to
// their owner (the service's AV session proxy). A chain calls them on its own
// processor threads or queue, several possibly at once; an implementation
// must not block and must accept calls from any thread. The chain does not
// own the callback object, which outlives it. Arguments passed by reference
// belong to the caller and are valid during the call only.

#include <cstdint>
#include <string>
#include <vector>

#include "media_engine/include/AudioDeviceSource.h"
#include "media_engine/include/StreamAssignment.h"
#include "media_engine/include/VideoStreamInfo.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/include/ControlMessageRecords.h"

namespace KZME {

class IVideoSendProcChainCallbacks {
 public:
  virtual ~IVideoSendProcChainCallbacks() = default;
  virtual void onContentSceneChanged(uint32_t ssrc, uint32_t scene) = 0;
  virtual void onRequestKeyFrame(uint32_t value, bool flag) = 0;
};

class IVideoRecvProcChainCallbacks {
 public:
  virtual ~IVideoRecvProcChainCallbacks() = default;
  virtual void onVideoRecvError(uint32_t first, uint32_t second) = 0;
  // The face record received with a participant's video.
  virtual void onAiFaceRecv(const AIParam& face) = 0;
  // The callee may change the record (the proxy numbers participants from 1
  // in some sessions).
  virtual void onVideoStreamInfo(VideoStreamInfo& info) = 0;
};

class IAudioSendProcChainCallbacks {
 public:
  virtual ~IAudioSendProcChainCallbacks() = default;
  virtual void onHowlingDetected(bool detected) = 0;
  virtual void onMicClippingDetected() = 0;
  virtual void onSetMicVolumeRequest(float volumeDB) = 0;
  virtual void onBestMicChangeRequest(uint32_t bestMic) = 0;
  virtual void onAudioInputException(uint8_t exception) = 0;
  virtual void onMicOutEnergyReport(uint32_t energy) = 0;
  virtual void onActiveAudioDeviceSrcChanged(const AudioDeviceSource& source, uint32_t value) = 0;
  virtual void onUpLinkBandwidthChange(uint32_t bandwidth) = 0;
  virtual void onDownLinkBandwidthChange(uint32_t bandwidth) = 0;
};

class IAudioRecvProcChainCallbacks {
 public:
  virtual ~IAudioRecvProcChainCallbacks() = default;
  virtual void onActiveSpeakerChanged(uint32_t ssrc) = 0;
  virtual void onSendARR(uint32_t num, uint32_t repeat) = 0;
  virtual void onAudioPayloadChanged(uint32_t payloadType) = 0;
  virtual void onDTMFDetected(char digit) = 0;
};

// The H.224 control-message chain. Called on the chain's thread and on the
// control message manager's queue.
class IMessageProcChainCallbacks {
 public:
  virtual ~IMessageProcChainCallbacks() = default;
  virtual void onFeccRequestReceived(uint32_t ssrc, uint32_t action, uint32_t value, uint32_t timeout,
                                     bool flag) = 0;
  virtual void onEPMapReceived(std::vector<KZME::RosterInfo> endpoints, uint32_t total) = 0;
  virtual void onBulkRosterReceived(bool isFull, const std::vector<KZME::RosterInfo>& added,
                                    const std::vector<KZME::RosterInfo>& changed,
                                    const std::vector<uint32_t>& deleted, uint32_t total) = 0;
  virtual void onMcuStreamRequestReceived(std::vector<KZSERVICE::MCUStreamReq> requests) = 0;
  // Parameter type, first value, second value.
  virtual void onConfParamReceived(uint16_t type, uint16_t value1, uint16_t value2) = 0;
  virtual void onBroadcastRecv(uint32_t type, const std::string& msg) = 0;
  virtual void onSetSessionResourceReceived(const SessionResource& resource) = 0;
  virtual void onUnicastRecv(const std::string& shortString, const std::string& longString) = 0;
};

}  // namespace KZME
