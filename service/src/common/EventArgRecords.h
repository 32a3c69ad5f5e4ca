#pragma once

// The typed records that service events carry. A publisher builds a
// KZPLAT::Event named by one of the event names below, stores one record in
// its argument bag under that same name and posts it through the message
// processor; handlers read the record back on "KZSRV_PROC". Every record is a
// plain value: default-constructible and copyable, texts and lists copied deep.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Event.h"
#include "kzplat/src/EventReport.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Sample.h"
#include "service/src/common/ForeignRecords.h"
#include "service/src/common/KZServiceType.h"

namespace KZNW {
class IRTCPSession;
}

namespace KZSERVICE {

// Event names (process-lifetime texts, as events keep only the pointer).
inline constexpr char kMsgHowlingDetected[] = "kMsgHowlingDetected";
inline constexpr char kMsgBestMicChangeRequest[] = "kMsgBestMicChangeRequest";
inline constexpr char kMsgSetMicVolumeRequest[] = "kMsgSetMicVolumeRequest";
inline constexpr char kMsgMicClippingDetected[] = "kMsgMicClippingDetected";
inline constexpr char kMsgMicOutEnergyReport[] = "kMsgMicOutEnergyReport";
inline constexpr char kMsgContentSceneChanged[] = "kMsgContentSceneChanged";
inline constexpr char kMsgVideoInputException[] = "kMsgVideoInputException";
inline constexpr char kMsgAudioInputException[] = "kMsgAudioInputException";
inline constexpr char kMsgVideoSourceRequested[] = "kMsgVideoSourceRequested";
inline constexpr char kMsgVideoSourceReleased[] = "kMsgVideoSourceReleased";
inline constexpr char kMsgVideoSinkRequested[] = "kMsgVideoSinkRequested";
inline constexpr char kMsgVideoSinkReleased[] = "kMsgVideoSinkReleased";
inline constexpr char kMsgAudioSourceRequested[] = "kMsgAudioSourceRequested";
inline constexpr char kMsgAudioSourceReleased[] = "kMsgAudioSourceReleased";
inline constexpr char kMsgAudioSinkRequested[] = "kMsgAudioSinkRequested";
inline constexpr char kMsgAudioSinkReleased[] = "kMsgAudioSinkReleased";
inline constexpr char kMsgActiveAudioDeviceSrcChanged[] = "kMsgActiveAudioDeviceSrcChanged";
inline constexpr char kMsgAiFaceRecv[] = "kMsgAiFaceRecv";
inline constexpr char kMsgAIFaceDetectionResult[] = "kMsgAIFaceDetectionResult";
inline constexpr char kMsgAIMotionDetectionResult[] = "kMsgAIMotionDetectionResult";
inline constexpr char kMsgAISilenceSignResult[] = "kMsgAISilenceSignResult";
inline constexpr char kMsgBroadcastRecv[] = "kMsgBroadcastRecv";
inline constexpr char kMsgUnicastRecv[] = "kMsgUnicastRecv";
inline constexpr char kMsgNetCauseMute[] = "kMsgNetCauseMute";
inline constexpr char kMsgDualStreamNoBandwidth[] = "kMsgDualStreamNoBandwidth";
inline constexpr char kMsgVTXStatusChange[] = "kMsgVTXStatusChange";
inline constexpr char kMsgEventReport[] = "kMsgEventReport";
inline constexpr char kMsgEventReportNew[] = "kMsgEventReportNew";
inline constexpr char kMsgInfoReport[] = "kMsgInfoReport";
inline constexpr char kMsgCDRReport[] = "kMsgCDRReport";
inline constexpr char kMsgVideoStreamInfo[] = "kMsgVideoStreamInfo";
inline constexpr char kMsgTMMBRReceived[] = "kMsgTMMBRReceived";
inline constexpr char kMsgDBRReceived[] = "kMsgDBRReceived";
inline constexpr char kMsgSFRReceived[] = "kMsgSFRReceived";
inline constexpr char kMsgSendARR[] = "kMsgSendARR";
// Published by an AV session when no media arrives: every processing-chain
// manager moves its chains to TCP.
inline constexpr char kMsgNoMediaUseTcp[] = "kMsgNoMediaUseTcp";
// Published by a conference when the MCU's demand for local face detection
// changes; the AI module starts or stops face detection for it.
inline constexpr char kMsgAIFaceDetectEnableReport[] = "kMsgAIFaceDetectEnableReport";
// Published when a recording chain starts or stops; the call's receive
// layout keeps its recording streams in step.
inline constexpr char kMsgRecordingProcChainStateChanged[] = "kMsgRecordingProcChainStateChanged";

// The record of kMsgRecordingProcChainStateChanged.
struct RecordingProcChainStateParam {
  bool started = false;
};

// The record of kMsgNoMediaUseTcp.
struct kMsgNoMediaUseTcpParam {
  bool useTcp = false;
};

// Published by an AV session when neither media nor RTCP has arrived for
// longer than 15 s; the conference manager ends the call.
inline constexpr char kMsgNoMediaException[] = "kMsgNoMediaException";
// Published by an AV session to ask the conference server for another
// media server.
inline constexpr char kMsgChangeMcuReq[] = "kMsgChangeMcuReq";

// The record of kMsgNoMediaException.
struct EventNoMediaExceptionParam {
  int32_t confIndex = 0;
  int32_t sid = 0;
  int32_t durationMs = 0;
  bool noRtcp = false;  // no RTCP packet arrived since the silence began
};

// The record of kMsgChangeMcuReq; command is a JSON text.
struct EventChangeMcuReqParam {
  int32_t confIndex = 0;
  int32_t sid = 0;
  std::string command;
};

// Audio send chain of a media session.
struct HowlingDetectedParam {
  int32_t sessionId = 0;
  int32_t sType = 0;
  bool detected = false;
};

struct BestMicChangeRequestParam {
  int32_t sessionId = 0;
  int32_t sType = 0;
  int32_t bestMic = 0;
};

struct MicVolumeRequestParam {
  int32_t sessionId = 0;
  int32_t sType = 0;
  int32_t volumeDB = 0;
};

struct MicClippingDetectedParam {
  int32_t sessionId = 0;
};

struct MicOutEnergyReport {
  int32_t sessionId = 0;
  int32_t energy = 0;
};

// Video send chain of a media session.
struct ContentSceneChangedParam {
  uint32_t scene = 0;
  uint32_t ssrc = 0;
};

// Capture source callbacks of the provider.
struct VideoInputExceptionParam {
  int32_t key = 0;
  bool exception = false;
};

// Raised by the provider's audio capture callback (key, exception) and by
// the audio send chain (session, exception); the fourth member is the
// exception flag either way.
struct AudioInputExceptionParam {
  int32_t sessionId = 0;
  int32_t sType = 0;
  int32_t key = 0;
  int32_t exception = 0;
};

struct VideoSourceRequestedParam {
  std::string id;
  int32_t key = 0;
  int32_t width = 0;
  int32_t height = 0;
  float frameRate = 0.0f;
};

struct VideoSourceReleasedParam {
  std::string id;
  int32_t key = 0;
};

// Render source callback of the provider: the source key, then the stream's
// size, the size of the host's sink and the participant id.
struct VideoSinkRequestedParam {
  std::string id;
  int32_t key = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t sinkWidth = 0;
  int32_t sinkHeight = 0;
  int32_t pid = 0;
};

struct VideoSinkReleasedParam {
  std::string id;
  int32_t key = 0;
};

struct AudioSourceRequestedParam {
  std::string id;
  int32_t key = 0;
};

struct AudioSourceReleasedParam {
  std::string id;
  int32_t key = 0;
};

struct AudioSinkRequestedParam {
  std::string id;
  int32_t key = 0;
};

struct AudioSinkReleasedParam {
  std::string id;
  int32_t key = 0;
};

// Device decision of the audio send chain.
struct ActiveAudioDeviceSrcChanged {
  int32_t sessionId = 0;
  KZME::AudioDeviceSource source;
  uint32_t value = 0;
};

// The analysis result of one video frame, as the engine's AI chains give it.
struct AI_FaceDetectionResult {
  std::string tag;  // replaced by the participant's roster text before reporting
  int32_t tagIndex = 0;  // participant id
  uint8_t type = 0;
  uint8_t seq = 0;  // tracking sequence, wraps at 256
  std::vector<KZME::AIFaceRect> faces;
};

// Video receive chain: a face result received with a participant's video.
struct AiFaceRecvParam {
  int32_t confId = 0;
  int32_t sessionId = 0;
  int32_t sType = 0;
  AI_FaceDetectionResult result;
};

struct AI_MotionDetectionResult {
  bool motion = false;
  int32_t lumaLevel = 0;  // mean luma of the frame
  std::shared_ptr<KZPLAT::Sample> frame;  // shared, not copied
};

// The record of kMsgAIFaceDetectEnableReport.
struct AIFaceDetectEnableReport {
  int32_t callIndex = 0;
  bool enable = false;  // the MCU wants face detection
};

// Message chain of a media session.
struct BroadcastRecvParam {
  int32_t confId = 0;
  int32_t sessionId = 0;
  int32_t sType = 0;
  uint32_t type = 0;  // 0 reaches the host as base64 text
  std::string msg;
};

struct UnicastRecvParam {
  int32_t confId = 0;
  std::string shortString;
  std::string longString;  // JSON text
};

// Send-stream manager: a mute caused by the network.
struct EventNetCauseMuteParam {
  int32_t confId = 0;
  bool mute = false;
  int32_t media = 0;
};

// Send-stream adaptor: content has had too little bandwidth for a while.
struct EventDualStreamNoBandwidthParam {
  int32_t confId = 0;
};

// AV session: video send status. The host gets procId, value and streams.
struct VTXStatusChangeParam {
  int32_t procId = 0;
  int32_t sid = 0;
  int32_t value = 0;
  std::vector<KZPLAT::GenericMap> streams;
};

// RTCP session of a media session: a TMMBR from the peer. The session's
// identifiers come first; rtcpSession is the session that received it (not
// owned, only compared).
struct TMMBRReceivedParam {
  int32_t confId = 0;
  int32_t sessionId = 0;
  int32_t sType = 0;
  KZNW::IRTCPSession* rtcpSession = nullptr;
  uint32_t ssrc = 0;
  uint32_t bitrate = 0;   // bit/s
  uint16_t overhead = 0;  // carried unchanged; the bandwidth adaptation reads it as a loss percentage
};

// RTCP session of a media session: a DBR from the peer, fields as on the wire.
struct DBRReceivedParam {
  int32_t confId = 0;
  int32_t sessionId = 0;
  int32_t sType = 0;
  KZNW::IRTCPSession* rtcpSession = nullptr;
  uint8_t subtype = 0;
  uint16_t seq = 0;
  uint16_t bitrate = 0;  // units of 1024 bit/s
  uint16_t duration = 0;  // ms
  uint8_t flag = 0;
};

// RTCP session of a media session: the peer's SFR figure (how many earlier
// frames it wants repeated in each audio packet).
struct SFRReceivedParam {
  int32_t confId = 0;
  int32_t sessionId = 0;
  int32_t sType = 0;
  KZNW::IRTCPSession* rtcpSession = nullptr;
  uint32_t ssrc = 0;
  uint8_t number = 0;
};

// Audio send chain: the peer's audio redundancy request.
struct SendARRParam {
  int32_t confId = 0;
  int32_t sessionId = 0;
  int32_t sType = 0;
  uint32_t num = 0;
  uint32_t repeat = 0;
};

// Event report manager callbacks of the provider.
struct EventReportParam {
  std::string report;
};

struct EventReportNewParam {
  std::vector<KZPLAT::EventSummary> summaries;
};

// Call control events: the conference manager handles them.
inline constexpr char kMsgDropCall[] = "kMsgDropCall";
inline constexpr char kMsgDummyKeyFrameRequest[] = "kMsgDummyKeyFrameRequest";
// The content (dual stream) state of a call; the content managers act on it.
inline constexpr char kMsgDualStreamStateChanged[] = "kMsgDualStreamStateChanged";

struct DropCallParam {
  int32_t callIndex = 0;
  std::string reason;
};

struct EventDummyKeyFrameRequestParam {
  int32_t value = 0;
};

struct EventDualStreamStateChangedParam {
  int32_t callIndex = -1;
  int32_t state = 0;
  DualStreamMode mode = DualStreamMode{};
  std::string reason = "STATE:200";
  DualStreamType type = DualStreamType{};
};

// Builds an event of the given name carrying one record under that name.
template <class T>
KZPLAT::Event makeServiceEvent(const char* name, const T& record) {
  KZPLAT::Event event(name);
  event.args.setParam(name ? name : "", record);
  return event;
}

// Logs "get %s param failed" (error, tag "KZSRV") for the event. Any thread.
void logEventParamFailed(const KZPLAT::Event& event);

// Reads the record stored under the event's own name. False, with the
// error line written, when the event carries none; the handler then drops
// the event.
template <class T>
bool readEventParam(const KZPLAT::Event& event, T* out) {
  const char* name = event.getName();
  if (!event.args.getParam(name ? name : "", out)) {
    logEventParamFailed(event);
    return false;
  }
  return true;
}

}  // namespace KZSERVICE
