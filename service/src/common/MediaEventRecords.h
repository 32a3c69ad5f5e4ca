#pragma once

// The records of the events that the engine callback proxy publishes for
// the media chains and RTCP sessions of an AV session (the ones not shared
// with other publishers, which live in EventArgRecords.h). Each is stored in
// the event's argument bag under the event's own name, except the bulk
// roster (see kMsgUdpBulkRosterReceived). Plain values: default-constructible
// and copyable, lists copied deep. confId, sessionId and sType are the
// publishing proxy's identifiers.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/StreamAssignment.h"
#include "media_engine/include/ControlMessageRecords.h"
#include "service/src/common/ParticipantInfo.h"

namespace KZNW {
class IRTCPSession;
}

namespace KZSERVICE {

inline constexpr char kMsgRequestKeyFrame[] = "kMsgRequestKeyFrame";
inline constexpr char kMsgVideoRecvError[] = "kMsgVideoRecvError";
inline constexpr char kMsgBandwidthChange[] = "kMsgBandwidthChange";
inline constexpr char kMsgActiveSpeakerChanged[] = "kMsgActiveSpeakerChanged";
inline constexpr char kMsgAudioPaylaodChanged[] = "kMsgAudioPaylaodChanged";
inline constexpr char kMsgDTMFDetected[] = "kMsgDTMFDetected";
inline constexpr char kMsgFeccRequestReceived[] = "kMsgFeccRequestReceived";
inline constexpr char kMsgUdpRosterReceived[] = "kMsgUdpRosterReceived";
// Its record is stored under kMsgUdpRosterReceived, where its subscribers read it.
inline constexpr char kMsgUdpBulkRosterReceived[] = "kMsgUdpBulkRosterReceived";
inline constexpr char kMsgUdpMcuStreamRequestReceived[] = "kMsgUdpMcuStreamRequestReceived";
inline constexpr char kMsgUdpConfParamReceived[] = "kMsgUdpConfParamReceived";
inline constexpr char kMsgUdpSetSessionResourceReceived[] = "kMsgUdpSetSessionResourceReceived";
inline constexpr char kMsgRtcpReportReceived[] = "kMsgRtcpReportReceived";
// Carries a TMMBRReceivedParam.
inline constexpr char kMsgTMMBNReceived[] = "kMsgTMMBNReceived";

// Video send chain: the encoder is asked for a key frame.
struct RequestKeyFrameParam {
  int32_t confId = 0;
  int32_t sType = 0;
  uint32_t value = 0;
  bool flag = false;
};

struct VideoRecvErrorParam {
  int32_t confId = 0;
  int32_t sessionId = 0;
  int32_t sType = 0;
  uint32_t first = 0;
  uint32_t second = 0;
};

// Audio send chain: the estimated bandwidth of one direction changed.
struct BandwidthChangeParam {
  int32_t confId = 0;
  int32_t sessionId = 0;
  int32_t direction = 0;  // 0 up link, 1 down link
  uint32_t bandwidth = 0;
};

struct ActiveSpeakerChangedParam {
  int32_t confId = 0;
  int32_t sessionId = 0;
  int32_t sType = 0;
  uint32_t ssrc = 0;  // the six low bits cleared: the speaker's stream group
};

struct AudioPayloadChangedParam {
  int32_t confId = 0;
  int32_t sessionId = 0;
  int32_t sType = 0;
  uint32_t payloadType = 0;
};

struct DTMFDetectedParam {
  char digit = 0;
};

// H.224 chain: a far-end camera control request.
struct FeccRequestReceivedParam {
  int32_t confId = 0;
  int32_t sessionId = 0;
  int32_t sType = 0;
  uint32_t ssrc = 0;  // 2010 for a standard H.281 request
  uint32_t action = 0;
  uint32_t value = 0;
  uint32_t timeout = 0;
  bool flag = false;
};

// An endpoint map of the control channel, one ParticipantInfo per endpoint
// in message order.
struct UdpRosterParam {
  int32_t confId = 0;
  int32_t sessionId = 0;
  int32_t sType = 0;
  std::vector<ParticipantInfo> entries;
  uint32_t total = 0;
  uint32_t subSeq = 0;
};

// One participant of a bulk roster.
struct UdpBulkRosterEntry {
  uint32_t pid = 0;
  int32_t deviceType = 0;  // -1 for a device-type text nobody knows
  std::string deviceId;
  std::string displayName;
  std::string alias;
  bool audioMute = false;
  bool videoMute = false;
};

struct UdpBulkRosterParam {
  int32_t confId = 0;
  int32_t sessionId = 0;
  bool isFull = false;
  uint32_t total = 0;
  std::vector<UdpBulkRosterEntry> added;
  std::vector<UdpBulkRosterEntry> changed;
  std::vector<uint32_t> deleted;  // participant ids
};

struct UdpMcuStreamRequestReceivedParam {
  int32_t confId = 0;
  int32_t sessionId = 0;
  int32_t sType = 0;
  std::vector<MCUStreamReq> requests;
};

struct UdpConfParamReceivedParam {
  int32_t confId = 0;
  int32_t sessionId = 0;
  int32_t sType = 0;
  uint16_t type = 0;
  uint16_t value1 = 0;
  uint16_t value2 = 0;
};

struct UdpSetSessionResourceReceivedParam {
  int32_t confId = 0;
  KZME::SessionResource resource;
};

// An RTCP report: the session's statistics maps in the order the session
// gave them. rtcpSession is the session that raised it (not owned, only
// compared).
struct RtcpReportReceivedParam {
  int32_t confId = 0;
  int32_t sessionId = 0;
  int32_t sType = 0;
  KZNW::IRTCPSession* rtcpSession = nullptr;
  std::map<uint32_t, KZME::RTPStreamStatistics> sendStatistics;
  std::map<uint32_t, KZME::RTPStreamStatistics> recvStatistics;
};

}  // namespace KZSERVICE
